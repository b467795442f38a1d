/*
 * Runs ReadJpegPictureSize on a small hand-made JPEG header that each case either cuts short or
 * changes in one byte. A single parameterised test body builds the bytes from the case, calls the
 * reader and checks both the result and the two outputs.
 */
#include "codec/jpeg_header.h"

#include <gtest/gtest.h>

#include <vector>

namespace brannik {
namespace {

// SOI, an APP0 segment, fill bytes, a restart marker, then a baseline frame header of 1920x1080.
const std::vector<uint8_t> kHeader = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00, 0xFF,
                                      0xFF, 0xFF, 0xD0, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x04,
                                      0x38, 0x07, 0x80, 0x01, 0x01, 0x11, 0x00};

// Offsets count from the start of kHeader: the frame marker's code is byte 13, the height is bytes
// 17 and 18 (0x0438 = 1080) and the width bytes 19 and 20 (0x0780 = 1920). Keeping 20 bytes
// therefore cuts the width in half.
struct HeaderCase {
  const char* name;
  size_t keep;      // leading bytes of kHeader kept
  size_t patch_at;  // byte replaced by `patch` (0: none)
  uint8_t patch;
  bool ok;
};

class JpegHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(JpegHeader, ReadsTheFrameSizeOrRefuses) {
  const HeaderCase& c = GetParam();
  std::vector<uint8_t> bytes(kHeader.begin(), kHeader.begin() + static_cast<long>(c.keep));
  if (c.patch_at != 0) bytes[c.patch_at] = c.patch;
  // A refusal must leave both outputs untouched, which -1 makes visible.
  int width = -1;
  int height = -1;
  EXPECT_EQ(ReadJpegPictureSize(bytes.data(), bytes.size(), &width, &height), c.ok) << c.name;
  EXPECT_EQ(width, c.ok ? 1920 : -1) << c.name;
  EXPECT_EQ(height, c.ok ? 1080 : -1) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JpegHeader,
    ::testing::Values(HeaderCase{"whole", kHeader.size(), 0, 0, true},
                      HeaderCase{"frame header cut short", 20, 0, 0, false},
                      HeaderCase{"no SOI", kHeader.size(), 1, 0xD9, false},
                      HeaderCase{"scan before frame", kHeader.size(), 13, 0xDA, false},
                      HeaderCase{"segment length past the end", kHeader.size(), 4, 0x7F, false},
                      HeaderCase{"table segment is not a frame", kHeader.size(), 13, 0xC4, false},
                      HeaderCase{"only SOI", 2, 0, 0, false}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) {
      // Test names in gtest cannot contain spaces.
      std::string name = info.param.name;
      for (char& ch : name) {
        if (ch == ' ') ch = '_';
      }
      return name;
    });

}  // namespace
}  // namespace brannik
