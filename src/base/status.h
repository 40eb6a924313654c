// Error values. Every fallible operation returns a Status or a Result<T>;
// nothing on a protocol path throws.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace peekfs {

class [[nodiscard]] Status {
 public:
  enum class Code : uint8_t {
    kOk,
    kEndOfInput,     // the stream ended cleanly at a boundary
    kUnexpectedEnd,  // the stream ended inside a unit that had begun
    kSystem,         // a system call failed; sysErrno() tells which error
    kLimit,          // a size limit was exceeded
    kInvalid,        // malformed input (for example a JSON body that does not decode)
    kClosed,         // the object was closed
  };

  Status() = default;
  static Status Ok() { return Status(); }
  static Status EndOfInput() { return Status(Code::kEndOfInput, 0, "end of input"); }
  static Status UnexpectedEnd() {
    return Status(Code::kUnexpectedEnd, 0, "unexpected end of input");
  }
  static Status System(int err, std::string what) {
    return Status(Code::kSystem, err, std::move(what));
  }
  static Status Limit(std::string what) { return Status(Code::kLimit, 0, std::move(what)); }
  static Status Invalid(std::string what) { return Status(Code::kInvalid, 0, std::move(what)); }
  static Status Closed(std::string what) { return Status(Code::kClosed, 0, std::move(what)); }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  // The system error number for kSystem, else 0.
  int sysErrno() const { return errno_; }
  const std::string& message() const { return message_; }

 private:
  Status(Code code, int err, std::string message)
      : code_(code), errno_(err), message_(std::move(message)) {}

  Code code_ = Code::kOk;
  int errno_ = 0;
  std::string message_;
};

// A value or the Status that explains why there is none.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}         // NOLINT: implicit by design
  Result(Status status) : v_(std::move(status)) {}  // NOLINT: REQUIRES: !status.ok()

  bool ok() const { return v_.index() == 0; }
  // REQUIRES: ok()
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // REQUIRES: !ok()
  const Status& status() const& { return std::get<1>(v_); }
  Status&& status() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace peekfs
