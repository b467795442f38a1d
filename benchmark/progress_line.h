// Progress of a long benchmark for the person watching it: one line on a terminal, rewritten in
// place, naming the phase, the item and the frame ("[encode] 4k h265  frame 37/140").
//
// Disabled, it writes nothing at all; pellam enables it only when standard error is a terminal,
// so redirected logs and the report files stay exactly as they are without it. Redraws are
// limited to one per 100 ms (and the last frame of an item), so that drawing costs nothing
// measurable inside the timed loops. Clear() before any other output on the terminal.
// Main thread only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace pellam {

class ProgressLine {
 public:
  ProgressLine(std::FILE* out, bool enabled) : out_(out), enabled_(enabled && out != nullptr) {}
  ~ProgressLine() { Clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // `frame` counts from 0; shown as frame + 1 of `total`.
  void Update(const std::string& phase, const std::string& item, int64_t frame, int64_t total);
  // Erases the line when one is shown.
  void Clear();

  bool enabled() const { return enabled_; }
  static bool StderrIsTerminal();

 private:
  std::FILE* out_;
  bool enabled_;
  bool shown_ = false;
  int64_t last_draw_ms_ = 0;  // velkor::MonotonicMs of the last redraw
};

}  // namespace pellam
