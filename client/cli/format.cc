/*
 * Turns mode words, nanosecond times and byte counts into the text shown to the user, and a STAT
 * reply into a listing entry. The functions keep no state between calls, except for TimeText,
 * which remembers the last time it formatted.
 */
#include "client/cli/format.h"

#include <stdio.h>

#include <time.h>
#include <charconv>
#include <cmath>

#include "protocol/mode.h"

namespace peekfs::cli {

std::string octalMode(uint32_t m) {
  uint32_t value = m & modebit::kPermissions;
  // The special bits are moved from their places in the mode word to the usual octal ones: setuid
  // with 0755 gives "4755".
  if (m & modebit::kSetuid) value |= 04000;
  if (m & modebit::kSetgid) value |= 02000;
  if (m & modebit::kSticky) value |= 01000;
  char buf[8];
  snprintf(buf, sizeof buf, "%04o", value);
  return buf;
}

namespace {

// The whole seconds of a time in nanoseconds, rounded towards the past (for
// times before 1970), and the nanoseconds left.
int64_t wholeSeconds(int64_t ns, int64_t& nanos) {
  int64_t seconds = ns / 1000000000;
  nanos = ns % 1000000000;
  // -1500000000 ns divides to -1 and -500000000, which becomes second -2 and 500000000 ns.
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  return seconds;
}

}  // namespace

std::string formatTime(int64_t mtimeNs, bool precise) {
  int64_t nanos = 0;
  int64_t seconds = wholeSeconds(mtimeNs, nanos);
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

std::string_view TimeText::minutes(int64_t mtimeNs) {
  int64_t nanos = 0;
  int64_t second = wholeSeconds(mtimeNs, nanos);
  // valid_ is needed because second 0 is a real time. The view returned points into text_, so it
  // holds only until a call with another second.
  if (!valid_ || second != second_) {
    text_ = formatTime(mtimeNs, false);
    second_ = second;
    valid_ = true;
  }
  return text_;
}

size_t decimalWidth(int64_t n) {
  char buf[24];
  // The longest int64_t takes 20 characters with its sign, so the conversion cannot run out of
  // room.
  return static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, n).ptr - buf);
}

void appendDecimal(std::string& out, int64_t n) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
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

std::string humanSizeShort(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes);
  const char units[] = {'K', 'M', 'G', 'T', 'P', 'E'};
  size_t unit = 0;
  double value = static_cast<double>(bytes) / 1024;
  while (value >= 1024 && unit + 1 < sizeof units) {
    value /= 1024;
    ++unit;
  }
  char buf[32];
  // Rounded up to tenths: 1537 bytes is 1.501 KiB and shows as "1.6K". From 9.9 upwards the tenths
  // reach 100, so 10189 bytes shows as "10K".
  double tenths = std::ceil(value * 10);
  if (tenths < 100) {
    snprintf(buf, sizeof buf, "%.1f%c", tenths / 10, units[unit]);
    return buf;
  }
  double whole = std::ceil(value);
  // Rounding up can reach the next unit: 1048575 bytes is just under 1024 KiB and shows as "1.0M",
  // not "1024K".
  if (whole >= 1024 && unit + 1 < sizeof units) {
    snprintf(buf, sizeof buf, "1.0%c", units[unit + 1]);
  } else {
    snprintf(buf, sizeof buf, "%.0f%c", whole, units[unit]);
  }
  return buf;
}

listEntry entryOf(const statReply& st, std::string name) {
  // The braces fill listEntry's leading fields by position, so their order must match its
  // declaration.
  listEntry e{st.Mode, st.MtimeNs, std::move(name), st.Size, st.Type};
  e.Dev = st.Dev;
  e.Gid = st.Gid;
  e.Ino = st.Ino;
  e.Nlink = st.Nlink;
  e.Uid = st.Uid;
  return e;
}

}  // namespace peekfs::cli
