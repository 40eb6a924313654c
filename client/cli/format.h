// How file metadata looks on the terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/messages.h"
#include "protocol/mode.h"  // modeString: the mode word as ls shows it

namespace peekfs::cli {

// The permission and special bits as four octal digits: "0755", "4711".
std::string octalMode(uint32_t modeWord);
// Local time: "2024-01-02 15:04" or, with `precise`, "2024-01-02 15:04:05.123456789 +0100".
std::string formatTime(int64_t mtimeNs, bool precise);
// formatTime(mtimeNs, false) for many times, most of them in the same few
// seconds (a directory written at once): the text of the last second is kept.
class TimeText {
 public:
  std::string_view minutes(int64_t mtimeNs);

 private:
  bool valid_ = false;
  int64_t second_ = 0;
  std::string text_;
};
// The characters of `n` in decimal, and appending them.
size_t decimalWidth(int64_t n);
void appendDecimal(std::string& out, int64_t n);
// As du -h and ls -h write sizes: "512", "1.5K", "27M"; rounded up, with one
// decimal below 10.
std::string humanSizeShort(uint64_t bytes);
// "512 B", "1.5 KiB", "27.0 MiB"
std::string humanSize(uint64_t bytes);

// A STAT reply as the entry `name` of a listing, ids included.
listEntry entryOf(const statReply& st, std::string name);

}  // namespace peekfs::cli
