// The progress line: silent when disabled, one redrawn line when enabled.
#include "benchmark/progress_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace pellam {
namespace {

// Everything written to a memory stream by `use`.
template <typename Use>
std::string Captured(bool enabled, Use use) {
  char* data = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&data, &size);
  {
    // The progress line is destroyed at the end of this scope, before fclose, so what its
    // destructor writes is captured too.
    ProgressLine progress(out, enabled);
    use(progress);
  }
  std::fclose(out);
  // open_memstream has filled in data and size by the time fclose returns; the buffer is malloc'ed
  // and the caller frees it.
  std::string text(data, size);
  free(data);
  return text;
}

TEST(ProgressLine, DisabledWritesNothing) {
  const std::string text = Captured(false, [](ProgressLine& p) {
    for (int i = 0; i < 10; ++i) p.Update("[encode]", "720p h264", i, 10);
    p.Clear();
  });
  EXPECT_EQ(text, "");
}

TEST(ProgressLine, ShowsFirstAndLastFrameAndClearsAtTheEnd) {
  const std::string text = Captured(true, [](ProgressLine& p) {
    for (int i = 0; i < 140; ++i) p.Update("[encode]", "4k h265", i, 140);
  });
  // rfind with position 0 tests for a prefix; index 0 is shown as frame 1.
  EXPECT_EQ(text.rfind("\r\033[K[encode] 4k h265  frame 1/140", 0), 0u) << text;
  EXPECT_NE(text.find("\r\033[K[encode] 4k h265  frame 140/140"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 4), "\r\033[K") << "the destructor erases the line";
  EXPECT_EQ(text.find('\n'), std::string::npos) << "never scrolls the terminal";
  // The limit is 800 bytes; 140 redraws of at least 33 bytes would take 4620.
  EXPECT_LT(text.size(), 40u * 20) << "redraws are thinned, not one per frame";
}

}  // namespace
}  // namespace pellam
