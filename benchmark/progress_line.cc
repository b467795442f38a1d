/*
 * Draws one status line and rewrites it in place; Update and Clear share shown_, so the erase
 * sequence goes out only while a line is on screen.
 */
#include "benchmark/progress_line.h"

#include <unistd.h>

#include "common/clock.h"

namespace pellam {

namespace {
constexpr int64_t kRedrawPeriodMs = 100;
}  // namespace

void ProgressLine::Update(const std::string& phase, const std::string& item, int64_t frame,
                          int64_t total) {
  if (!enabled_) return;
  const int64_t now = velkor::MonotonicMs();
  const bool last = frame + 1 >= total;
  // Clear resets shown_, so the next call draws at once; with total 140, frame 139 counts as last
  // and skips the wait too.
  if (shown_ && !last && now - last_draw_ms_ < kRedrawPeriodMs) return;
  last_draw_ms_ = now;
  // Carriage return and erase-to-end-of-line: the line is redrawn in place.
  std::fprintf(out_, "\r\033[K%s %s  frame %lld/%lld", phase.c_str(), item.c_str(),
               static_cast<long long>(frame + 1), static_cast<long long>(total));
  std::fflush(out_);
  shown_ = true;
}

void ProgressLine::Clear() {
  if (!enabled_ || !shown_) return;
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
  shown_ = false;
}

bool ProgressLine::StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace pellam
