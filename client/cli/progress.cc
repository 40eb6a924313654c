/*
 * Keeps a running byte count and shows it on standard error. On a smart terminal advance()
 * repaints one line, at most every 100 ms, and a successful finish() forces a last repaint;
 * otherwise nothing is written before the summary. Failed writes are ignored.
 */
#include "client/cli/progress.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "base/io.h"
#include "client/cli/format.h"
#include "client/lib/escape.h"

namespace peekfs::cli {
namespace {

using namespace std::chrono_literals;
constexpr auto kRedrawEvery = 100ms;

size_t terminalWidth() {
  winsize size{};
  // Fewer than 20 columns, or the 0 of a terminal that does not know its size, count as 80.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
  return 80;
}

void writeStderr(const std::string& s) {
  (void)writeAll(STDERR_FILENO, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// Exactly `width` columns: padded, or cut at the front where a path matters least.
std::string fitted(const std::string& text, size_t width) {
  std::string out;
  if (text.size() > width) {
    out.append("...");
    // With width 10, "/srv/data/file.txt" becomes "...ile.txt". The width must be at least 3 or
    // the subtraction wraps; draw() passes 10 or more.
    out.append(text, text.size() - (width - 3), std::string::npos);
  } else {
    out.append(text);
    out.append(width - text.size(), ' ');
  }
  return out;
}

// Joins by appending: g++ 12 warns falsely (-Wrestrict) about "literal" + string.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

}  // namespace

Progress::Progress(std::string label, uint64_t total, bool smart)
    : label_(std::move(label)),
      total_(total),
      smart_(smart),
      start_(std::chrono::steady_clock::now()),
      lastDraw_(start_) {}

bool Progress::smartTerminal() {
  return client::isSmartTerminal(STDERR_FILENO);
}

void Progress::advance(uint64_t bytes) {
  done_ += bytes;
  draw(false);
}

std::string Progress::rateText(std::chrono::steady_clock::time_point now) const {
  double seconds = std::chrono::duration<double>(now - start_).count();
  if (seconds <= 0) return "";
  return humanSize(static_cast<uint64_t>(static_cast<double>(done_) / seconds)) + "/s";
}

// "label  42% [########-----------] 12.3 MiB 45.6 MiB/s", as wide as the terminal.
void Progress::draw(bool force) {
  if (!smart_) return;
  auto now = std::chrono::steady_clock::now();
  // lastDraw_ begins as the start time, so a copy shorter than 100 ms is drawn only by finish().
  if (!force && now - lastDraw_ < kRedrawEvery) return;
  lastDraw_ = now;
  drawn_ = true;
  // The last column stays free: filling it can wrap the line on some terminals, and '\r' would
  // then return to the wrong row.
  size_t width = terminalWidth() - 1;
  std::string tail = concat({" ", humanSize(done_), " ", rateText(now)});
  std::string bar;
  if (total_ > 0) {
    // Capped at 1 because more bytes than expected may arrive: filled would pass cells, and cells
    // - filled would wrap to a huge length. At 42%, 8 of the 20 cells are filled.
    double fraction = std::min(1.0, static_cast<double>(done_) / static_cast<double>(total_));
    char percent[8];
    snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
    size_t cells = 20;
    auto filled = static_cast<size_t>(fraction * static_cast<double>(cells));
    bar = concat(
        {" ", percent, " [", std::string(filled, '#'), std::string(cells - filled, '-'), "]"});
  }
  std::string right = bar + tail;
  // The label takes what the right part leaves, but at least 10 columns. With width 79, a right
  // part of 50 leaves 29; with width 19 the label gets 10 and the right part is cut to 9.
  size_t labelWidth = width > right.size() + 10 ? width - right.size() : 10;
  writeStderr(concat({"\r", fitted(label_, labelWidth), right.substr(0, width - labelWidth)}));
}

void Progress::finish(bool succeeded) {
  if (smart_) {
    if (succeeded) draw(true);
    if (drawn_) writeStderr("\n");
    return;
  }
  if (!succeeded) return;
  auto now = std::chrono::steady_clock::now();
  char seconds[32];
  snprintf(seconds, sizeof seconds, "%.2f s", std::chrono::duration<double>(now - start_).count());
  writeStderr(label_ + ": " + humanSize(done_) + " in " + seconds + " (" + rateText(now) + ")\n");
}

}  // namespace peekfs::cli
