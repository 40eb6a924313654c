#include "client/cli/tar.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace peekfs::cli {
namespace {

constexpr size_t kBlock = 512;

// Writes `value` as `width - 1` octal digits and a NUL (the low digits of a
// value too large for the field, which the callers never pass).
void octal(char* field, size_t width, uint64_t value) {
  field[width - 1] = '\0';
  for (size_t i = width - 1; i > 0; --i) {
    field[i - 1] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
}

}  // namespace

void TarArchive::header(std::string_view name, char type, uint32_t mode, uint64_t size) {
  char h[kBlock] = {};
  std::memcpy(h, name.data(), std::min(name.size(), size_t{99}));
  octal(h + 100, 8, mode);
  octal(h + 108, 8, 0);  // uid
  octal(h + 116, 8, 0);  // gid
  octal(h + 124, 12, size);
  octal(h + 136, 12, 0);  // mtime
  h[156] = type;
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memcpy(h + 265, "root", 4);
  std::memcpy(h + 297, "root", 4);
  // The checksum is taken with its own field as blanks.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  octal(h + 148, 7, sum);  // six digits and a NUL; the blank after stays
  h[155] = ' ';
  data_.append(h, kBlock);
}

void TarArchive::addDirectory(std::string_view name) {
  header(std::string(name) + "/", '5', 0755, 0);
}

Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::System(errno, "cannot read " + path);
  std::string contents;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Status::System(err, "cannot read " + path);
    }
    if (n == 0) break;
    contents.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return contents;
}

Status TarArchive::addFile(std::string_view name, const std::string& source, uint32_t mode) {
  Result<std::string> contents = readWholeFile(source);
  if (!contents.ok()) return std::move(contents).status();
  header(name, '0', mode, contents->size());
  data_ += *contents;
  data_.append((kBlock - contents->size() % kBlock) % kBlock, '\0');
  return Status::Ok();
}

std::string TarArchive::finish() && {
  data_.append(2 * kBlock, '\0');
  return std::move(data_);
}

}  // namespace peekfs::cli
