// Reads frames from arbitrary bytes and checks every outcome against a plain
// in-memory parse of the same bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/io.h"
#include "protocol/endian.h"
#include "protocol/frame.h"

using peekfs::Status;

namespace {

// What the parser must report for the rest of the input at `pos`.
Status::Code expectedEnd(const uint8_t* data, size_t size, size_t pos) {
  size_t left = size - pos;
  if (left == 0) return Status::Code::kEndOfInput;
  if (left < peekfs::frameHeaderSize) return Status::Code::kUnexpectedEnd;
  uint32_t length = peekfs::getU32BE(data + pos);
  if (length > peekfs::maxFramePayload) return Status::Code::kLimit;
  size_t payloadLeft = left - peekfs::frameHeaderSize;
  if (length != 0 && payloadLeft == 0) return Status::Code::kEndOfInput;
  return Status::Code::kUnexpectedEnd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("frames", MFD_CLOEXEC);
  if (fd < 0 || !peekfs::writeAll(fd, {data, size}).ok() || lseek(fd, 0, SEEK_SET) != 0) abort();
  peekfs::InputStream in(fd);
  // A small buffer exercises refills and direct reads with small inputs.
  peekfs::BufferedInput reader(in, 16);
  size_t pos = 0;
  for (;;) {
    auto frame = peekfs::readFrame(reader);
    if (!frame.ok()) {
      if (frame.status().code() != expectedEnd(data, size, pos)) abort();
      break;
    }
    if (size - pos < peekfs::frameHeaderSize) abort();
    uint32_t length = peekfs::getU32BE(data + pos);
    if (frame->Payload.size() != length || frame->RequestID != peekfs::getU64BE(data + pos + 4) ||
        frame->Opcode != data[pos + 12]) {
      abort();
    }
    pos += peekfs::frameHeaderSize;
    if (length != 0 && std::memcmp(frame->Payload.data(), data + pos, length) != 0) abort();
    pos += length;
  }
  return 0;
}
