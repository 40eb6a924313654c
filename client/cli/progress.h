// The progress of a copy on standard error: a bar redrawn in place with '\r'
// on a terminal that can show one, one plain summary line otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace peekfs::cli {

class Progress {
 public:
  // `total` is the expected number of bytes (0 when unknown).
  Progress(std::string label, uint64_t total, bool smart);

  // True when standard error is a terminal and TERM names one that is not "dumb".
  static bool smartTerminal();

  void advance(uint64_t bytes);
  // More bytes to expect: a copy that finds its files as it goes.
  void expect(uint64_t bytes) { total_ += bytes; }
  // Completes the bar's line; on success a plain terminal gets the summary.
  void finish(bool succeeded);

 private:
  void draw(bool force);
  std::string rateText(std::chrono::steady_clock::time_point now) const;

  std::string label_;
  uint64_t total_;
  uint64_t done_ = 0;
  bool smart_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace peekfs::cli
