#include "client/cli/format.h"

#include <stdio.h>
#include <time.h>

namespace peekfs::cli {
namespace {

constexpr uint32_t kDirectory = 0x80000000;
constexpr uint32_t kSymlink = 0x08000000;
constexpr uint32_t kDevice = 0x04000000;
constexpr uint32_t kNamedPipe = 0x02000000;
constexpr uint32_t kSocket = 0x01000000;
constexpr uint32_t kSetUid = 0x00800000;
constexpr uint32_t kSetGid = 0x00400000;
constexpr uint32_t kCharDevice = 0x00200000;
constexpr uint32_t kSticky = 0x00100000;

char typeLetter(uint32_t m) {
  if (m & kDirectory) return 'd';
  if (m & kSymlink) return 'l';
  if (m & kDevice) return (m & kCharDevice) ? 'c' : 'b';
  if (m & kNamedPipe) return 'p';
  if (m & kSocket) return 's';
  return '-';
}

// The execute position of one triad, carrying its special bit.
char executeLetter(bool execute, bool special, char specialLetter) {
  if (!special) return execute ? 'x' : '-';
  return execute ? specialLetter : static_cast<char>(specialLetter - 'a' + 'A');
}

}  // namespace

std::string modeString(uint32_t m) {
  std::string s(10, '-');
  s[0] = typeLetter(m);
  const bool special[3] = {(m & kSetUid) != 0, (m & kSetGid) != 0, (m & kSticky) != 0};
  const char specialLetter[3] = {'s', 's', 't'};
  for (int triad = 0; triad < 3; ++triad) {
    uint32_t bits = (m >> (6 - 3 * triad)) & 7;
    size_t at = 1 + 3 * static_cast<size_t>(triad);
    if (bits & 4) s[at] = 'r';
    if (bits & 2) s[at + 1] = 'w';
    s[at + 2] = executeLetter((bits & 1) != 0, special[triad], specialLetter[triad]);
  }
  return s;
}

std::string octalMode(uint32_t m) {
  uint32_t value = m & 0777;
  if (m & kSetUid) value |= 04000;
  if (m & kSetGid) value |= 02000;
  if (m & kSticky) value |= 01000;
  char buf[8];
  snprintf(buf, sizeof buf, "%04o", value);
  return buf;
}

std::string formatTime(int64_t mtimeNs, bool precise) {
  int64_t seconds = mtimeNs / 1000000000;
  int64_t nanos = mtimeNs % 1000000000;
  if (nanos < 0) {  // times before 1970 round towards the past
    nanos += 1000000000;
    --seconds;
  }
  time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return std::to_string(mtimeNs) + "ns";
  char date[64];
  strftime(date, sizeof date, precise ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d %H:%M", &local);
  if (!precise) return date;
  char zone[16];
  strftime(zone, sizeof zone, "%z", &local);
  char out[112];
  snprintf(out, sizeof out, "%s.%09lld %s", date, static_cast<long long>(nanos), zone);
  return out;
}

std::string humanSize(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
  return buf;
}

}  // namespace peekfs::cli
