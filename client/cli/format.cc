#include "client/cli/format.h"

#include <stdio.h>

#include <time.h>
#include <cmath>

#include "protocol/mode.h"

namespace peekfs::cli {

std::string octalMode(uint32_t m) {
  uint32_t value = m & modebit::kPermissions;
  if (m & modebit::kSetuid) value |= 04000;
  if (m & modebit::kSetgid) value |= 02000;
  if (m & modebit::kSticky) value |= 01000;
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
  double tenths = std::ceil(value * 10);
  if (tenths < 100) {
    snprintf(buf, sizeof buf, "%.1f%c", tenths / 10, units[unit]);
    return buf;
  }
  double whole = std::ceil(value);
  if (whole >= 1024 && unit + 1 < sizeof units) {
    snprintf(buf, sizeof buf, "1.0%c", units[unit + 1]);
  } else {
    snprintf(buf, sizeof buf, "%.0f%c", whole, units[unit]);
  }
  return buf;
}

}  // namespace peekfs::cli
