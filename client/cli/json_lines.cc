/*
 * Turns listing entries and failures into JSON Lines. Each public writer fills a plain record
 * struct, and writeLine encodes it through that struct's json::Record specialisation. Entries and
 * totals share fill and entryMembers, so both carry the same basic members. The specialisations
 * belong to peekfs::json and must be declared before the writers instantiate the encoder, which is
 * why cli is closed and reopened around them.
 */
#include "client/cli/json_lines.h"

#include <stdio.h>
#include <time.h>

#include "client/cli/format.h"
#include "client/cli/output.h"
#include "protocol/json.h"

namespace peekfs::cli {
namespace {

struct JsonEntry {
  std::optional<uint64_t> Dev;
  std::optional<uint32_t> Gid;
  std::optional<uint64_t> Ino;
  bool InvalidUtf8 = false;
  uint32_t Mode = 0;
  std::string ModeString;
  std::string Mtime;  // "2001-09-09T01:46:40.123456789Z"
  int64_t MtimeNs = 0;
  int64_t MtimeS = 0;  // whole seconds: exact in a double, as jq reads numbers
  std::string Name;
  std::optional<uint64_t> Nlink;
  std::string Path;
  int64_t Size = 0;
  uint32_t StMode = 0;  // the POSIX st_mode: file type and permission bits
  std::optional<std::string> Target;
  std::string Type;
  std::optional<uint32_t> Uid;
};

// Inherits the entry's fields so that fill can set them on either record.
struct JsonTotal : JsonEntry {
  int64_t TotalSize = 0;
};

struct JsonError {
  std::string Errno;
  std::string Error;
  std::string Path;
};

// R is the record being encoded, so JsonTotal can list the fields it inherits. A new field needs
// the 17 raised as well.
template <class R>
constexpr std::array<json::Member<R>, 17> entryMembers() {
  return {json::field<R, &R::Dev>("dev"),        json::field<R, &R::Gid>("gid"),
          json::field<R, &R::Ino>("ino"),        json::field<R, &R::InvalidUtf8>("invalid_utf8"),
          json::field<R, &R::Mode>("mode"),      json::field<R, &R::ModeString>("mode_string"),
          json::field<R, &R::Mtime>("mtime"),    json::field<R, &R::MtimeNs>("mtime_ns"),
          json::field<R, &R::MtimeS>("mtime_s"), json::field<R, &R::Name>("name"),
          json::field<R, &R::Nlink>("nlink"),    json::field<R, &R::Path>("path"),
          json::field<R, &R::Size>("size"),      json::field<R, &R::StMode>("st_mode"),
          json::field<R, &R::Target>("target"),  json::field<R, &R::Type>("type"),
          json::field<R, &R::Uid>("uid")};
}

// RFC 3339 in UTC with nanoseconds, which every JSON tool keeps as it is.
std::string utcText(int64_t ns, int64_t& seconds) {
  seconds = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  // Division truncates towards zero, so times before 1970 need a borrow: -1 ns gives 0 s and -1
  // ns, corrected to -1 s and 999999999 ns, which prints as 1969-12-31T23:59:59.999999999Z.
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  time_t t = static_cast<time_t>(seconds);
  struct tm utc {};
  // On failure the text is empty, but `seconds` is already set.
  if (gmtime_r(&t, &utc) == nullptr) return "";
  char date[64];
  strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
  char out[96];
  snprintf(out, sizeof out, "%s.%09lldZ", date, static_cast<long long>(nanos));
  return out;
}

// True when the codec has to replace bytes of `s` that are not UTF-8.
bool needsReplacement(std::string_view s) {
  // Quotes the string as the codec would and searches for the escape it writes in place of a bad
  // byte.
  std::string quoted;
  json::detail::appendQuoted(quoted, s);
  return quoted.find("\\ufffd") != std::string::npos;
}

// `s` with each byte that is not part of valid UTF-8 replaced by U+FFFD: a
// JSON line holds text (names that are not UTF-8 are flagged, not kept).
std::string validUtf8(std::string_view s) {
  std::string quoted;
  json::detail::appendQuoted(quoted, s);
  std::string text;
  // Quoting replaced the bad bytes, so undoing the escapes leaves clean text; substr drops the two
  // surrounding quotes first.
  json::detail::appendUnescaped(text, std::string_view(quoted).substr(1, quoted.size() - 2));
  return text;
}

template <class R>
void fill(R& r, std::string_view path, std::string_view name, const listEntry& meta) {
  r.Path = validUtf8(path);
  r.Name = validUtf8(name);
  // Tests the original path, since r.Path has had its bad bytes replaced by now. U+FFFD already
  // present and raw invalid bytes both count, and a bad parent directory flags the entries below
  // it too.
  r.InvalidUtf8 = hasReplacementCharacter(path) || needsReplacement(path);
  r.Mode = meta.Mode;
  r.ModeString = modeString(meta.Mode);
  r.MtimeNs = meta.MtimeNs;
  // Also sets r.MtimeS, through the reference parameter.
  r.Mtime = utcText(meta.MtimeNs, r.MtimeS);
  r.Size = meta.Size;
  r.StMode = static_cast<uint32_t>(toStMode(meta.Mode));
  r.Type = meta.Type;
  r.Dev = meta.Dev;
  r.Gid = meta.Gid;
  r.Ino = meta.Ino;
  r.Nlink = meta.Nlink;
  r.Uid = meta.Uid;
}

template <class R>
void writeLine(Output& out, const R& record) {
  std::string line = json::encode(record);
  line.push_back('\n');
  out.text(line);
}

}  // namespace
}  // namespace peekfs::cli

namespace peekfs::json {

template <>
struct Record<cli::JsonEntry> {
  using R = cli::JsonEntry;
  [[maybe_unused]] static constexpr std::string_view name = "entry";
  static constexpr auto members = json::members<R>(cli::entryMembers<R>());
};

template <>
struct Record<cli::JsonTotal> {
  using R = cli::JsonTotal;
  [[maybe_unused]] static constexpr std::string_view name = "total";
  static constexpr auto members =
      json::members<R>(cli::entryMembers<R>(), field<R, &R::TotalSize>("total_size"));
};

template <>
struct Record<cli::JsonError> {
  using R = cli::JsonError;
  [[maybe_unused]] static constexpr std::string_view name = "error";
  static constexpr auto members = json::members<R>(
      field<R, &R::Errno>("errno"), field<R, &R::Error>("error"), field<R, &R::Path>("path"));
};

}  // namespace peekfs::json

namespace peekfs::cli {

bool hasReplacementCharacter(std::string_view s) {
  return s.find("\xEF\xBF\xBD") != std::string_view::npos;
}

void writeJsonEntry(Output& out, std::string_view path, std::string_view name,
                    const listEntry& meta, const std::optional<std::string>& target) {
  JsonEntry r;
  fill(r, path, name, meta);
  // fill leaves Target unset, so without a target the member stays absent.
  if (target) r.Target = validUtf8(*target);
  writeLine(out, r);
}

void writeJsonTotal(Output& out, std::string_view path, std::string_view name,
                    const listEntry& meta, int64_t totalSize) {
  JsonTotal r;
  fill(r, path, name, meta);
  r.TotalSize = totalSize;
  writeLine(out, r);
}

// Error records have no invalid_utf8 member, so a path with replaced bytes is not flagged here.
void writeJsonError(Output& out, std::string_view path, const client::Error& error) {
  writeLine(out, JsonError{error.errnoName(), error.message(), std::string(path)});
}

// The empty errno tells these lines from failures that carry the helper's error name.
void writeJsonProblem(Output& out, std::string_view path, std::string_view message) {
  writeLine(out, JsonError{"", std::string(message), std::string(path)});
}

}  // namespace peekfs::cli
