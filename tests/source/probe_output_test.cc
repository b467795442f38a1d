#include "source/probe_output.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

struct LineCase {
  const char* text;
  const char* codec;
  const char* width;
  const char* height;
  const char* pixel_format;
  double frame_rate;
};

class ProbeLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ProbeLine, SplitsTheFieldsAndReadsTheRate) {
  const LineCase& c = GetParam();
  const ProbedStream s = ParseProbeLine(c.text);
  EXPECT_EQ(s.codec, c.codec);
  EXPECT_EQ(s.width, c.width);
  EXPECT_EQ(s.height, c.height);
  EXPECT_EQ(s.pixel_format, c.pixel_format);
  EXPECT_DOUBLE_EQ(s.frame_rate, c.frame_rate);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ProbeLine,
    ::testing::Values(
        LineCase{"h264,1920,1080,yuv420p,25/1,25/1\n", "h264", "1920", "1080", "yuv420p", 25.0},
        // No average rate (typical of RTSP): the base rate counts.
        LineCase{"hevc,640,480,yuv420p10le,30000/1001,0/0\r\n", "hevc", "640", "480", "yuv420p10le",
                 30000.0 / 1001.0},
        // A base rate no input plays at (the 90 kHz clock) is no rate.
        LineCase{"h264,320,240,yuvj420p,90000/1,0/0", "h264", "320", "240", "yuvj420p", 0.0},
        LineCase{"mjpeg,,\n", "mjpeg", "", "", "", 0.0}, LineCase{"", "", "", "", "", 0.0},
        LineCase{"h264\nsecond,line", "h264", "", "", "", 0.0},
        LineCase{"h264,1,2,nv12,-25/1,25/-1", "h264", "1", "2", "nv12", 0.0}));

TEST(FrameRateText, AcceptsOnlyRatesThatInputsPlayAt) {
  EXPECT_DOUBLE_EQ(ParseFrameRate("25/1"), 25.0);
  EXPECT_DOUBLE_EQ(ParseFrameRate("60"), 60.0);
  for (const char* text :
       {"0/0", "1/0", "241/1", "1/2", "abc", "25/1x", "", "/", "99999999999999999999/1"}) {
    EXPECT_EQ(ParseFrameRate(text), 0.0) << text;
  }
}

TEST(PixelFormat, MoreThanEightBitsPerSampleIsHighBitDepth) {
  for (const char* name :
       {"yuv420p10le", "yuv420p10be", "p010le", "p016le", "gray10le", "yuv444p12le", "yuva420p9"}) {
    EXPECT_TRUE(IsHighBitDepthPixelFormat(name)) << name;
  }
  for (const char* name :
       {"yuv420p", "yuvj420p", "yuvj422p", "nv12", "nv16", "nv24", "gray", "", "rgb24"}) {
    EXPECT_FALSE(IsHighBitDepthPixelFormat(name)) << name;
  }
}

}  // namespace
}  // namespace velkor
