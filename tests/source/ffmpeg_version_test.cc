// The RTSP socket timeout option follows the FFmpeg version: "stimeout" on FFmpeg 4.x
// (libavformat 58, where "timeout" on an RTSP input means "listen"), "timeout" from FFmpeg 5 on.
#include "source/ffmpeg_version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/support/process.h"

namespace velkor {
namespace {

const char kFfmpeg44[] =
    "ffprobe version 4.4.2-0ubuntu0.22.04.1 Copyright (c) 2007-2021 the FFmpeg developers\n"
    "built with gcc 11 (Ubuntu 11.2.0-19ubuntu1)\n"
    "configuration: --prefix=/usr --extra-version=0ubuntu0.22.04.1 --enable-libavformat\n"
    "libavutil      56. 70.100 / 56. 70.100\n"
    "libavcodec     58.134.100 / 58.134.100\n"
    "libavformat    58. 76.100 / 58. 76.100\n";
const char kFfmpeg51[] =
    "ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2026 the FFmpeg developers\n"
    "libavutil      57. 28.100 / 57. 28.100\n"
    "libavformat    59. 27.100 / 59. 27.100\n";
const char kFfmpeg61[] = "ffmpeg version n6.1\nlibavformat    60. 16.100 / 60. 16.100\n";

struct VersionCase {
  const char* name;
  const char* text;
  int major;
  const char* option;
};

class FfmpegVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(FfmpegVersion, ChoosesTheSocketTimeoutOptionOfThatVersion) {
  const VersionCase& c = GetParam();
  EXPECT_EQ(LibavformatMajorFromVersionText(c.text), c.major);
  EXPECT_STREQ(RtspSocketTimeoutOption(c.major), c.option);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, FfmpegVersion,
    ::testing::Values(VersionCase{"ffmpeg44", kFfmpeg44, 58, "stimeout"},
                      VersionCase{"ffmpeg51", kFfmpeg51, 59, "timeout"},
                      VersionCase{"ffmpeg61", kFfmpeg61, 60, "timeout"},
                      // The configure line names libavformat too, but not at a line start.
                      VersionCase{"noversionline", "configuration: --enable-libavformat 58.\n", -1,
                                  "timeout"},
                      VersionCase{"empty", "", -1, "timeout"}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

// The program is asked for its version: a tool built on FFmpeg 4.x is recognised as such.
TEST(FfmpegVersionOfTool, AsksTheProgramItself) {
  testing_support::TempDir dir;
  const std::string tool = dir.File("ffprobe-4.4");
  {
    std::ofstream script(tool);
    script << "#!/bin/sh\ncat <<'EOF'\n" << kFfmpeg44 << "EOF\n";
  }
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  EXPECT_EQ(ToolLibavformatMajor(tool), 58);
  EXPECT_EQ(ToolLibavformatMajor(dir.File("no-such-tool")), -1);
}

}  // namespace
}  // namespace velkor
