// RtspSource when the FFmpeg libraries cannot be loaded: the camera is read through the ffmpeg
// pipe. The library names are replaced before the first load, so this runs in its own binary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/logger.h"
#include "source/libav_api.h"
#include "source/libav_demux_testing.h"
#include "source/rtsp_source.h"
#include "tests/source/source_test_util.h"
#include "tests/support/media.h"

namespace velkor {
namespace {

TEST(LibavUnavailable, CameraIsReadThroughTheFfmpegPipeAfterTheWarnLine) {
  SetLibavLibraryNamesForTesting({"libtesmora-no-such-avformat.so"},
                                 {"libtesmora-no-such-avcodec.so"},
                                 {"libtesmora-no-such-avutil.so"});
  Logger::Instance().SetVerbose(true);
  testing_support::RtspTestServer server;
  ASSERT_TRUE(server.Start());
  AppConfigV2 config;
  config.source = kRtsp;
  config.rtsp_input_url = server.Url();
  RtspSource source(config);

  testing_support::LogCapture capture;
  ASSERT_TRUE(source.Open()) << source.LastError();
  std::string log = capture.Stop();
  EXPECT_NE(log.find("[WARN]"), std::string::npos);
  EXPECT_NE(log.find("libavformat backend unavailable, fallback to ffmpeg pipe. "
                     "detail=Unable to load libavformat shared library"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("backend=ffmpeg-pipe"), std::string::npos) << log;
  EXPECT_EQ(source.backend(), RtspSource::kBackendPipe);
  EXPECT_EQ(source.OutputCodec(), brannik::InputCodec::kH264);

  std::vector<unsigned char> stream;
  for (int i = 0; i < 400 && stream.size() < 4 * 65536; ++i) {
    CompressedPacket packet;
    ASSERT_TRUE(source.ReadPacket(&packet)) << source.LastError();
    EXPECT_GT(packet.size, 0u);
    EXPECT_LE(packet.size, 65536u) << "pipe chunks are at most 64 KiB";
    EXPECT_EQ(packet.holder, nullptr);
    stream.insert(stream.end(), packet.data, packet.data + packet.size);
  }
  ASSERT_GE(stream.size(), 4u);
  EXPECT_EQ(stream[0], 0);
  EXPECT_EQ(stream[1], 0);
  testing_support::TempDir dir;
  ASSERT_TRUE(testing_support::WriteBytes(dir.path() + "/pipe.h264", stream));
  EXPECT_GE(testing_support::ProbeVideo(dir.path() + "/pipe.h264", {"-f", "h264"}).frames, 5);

  source.Close();
  EXPECT_TRUE(testing_support::ChildProcesses(server.pid()).empty()) << "ffmpeg outlived Close";
  EXPECT_TRUE(testing_support::CaptureFilesOf(getpid()).empty());
  Logger::Instance().SetVerbose(false);

  // Without the library, error codes are only numbered.
  EXPECT_EQ(LibavErrorText(-541478725), "ffmpeg error -541478725");
}

TEST(LibavUnavailable, MissingEntryPointIsNamed) {
  SetLibavLibraryNamesForTesting({"libavformat.so.59", "libavformat.so"},
                                 {"libavcodec.so.59", "libavcodec.so"}, {"libz.so.1"});
  AppConfigV2 config;
  config.source = kRtsp;
  config.rtsp_input_url = "rtsp://127.0.0.1:1/none";
  RtspSource source(config);
  EXPECT_FALSE(source.StartLibavInput());
  EXPECT_EQ(source.LastError(), "Missing symbol: av_strerror");
  // A failed load is retried at the next start.
  EXPECT_FALSE(source.StartLibavInput());
  EXPECT_EQ(source.LastError(), "Missing symbol: av_strerror");
}

// Every local user can read a command line. With the FFmpeg libraries missing, a protected
// camera is probed by ffprobe and read by ffmpeg, which find its address (credentials and all)
// in a list they read from a descriptor: on their command lines there is no password.
TEST(LibavUnavailable, CredentialsReachTheToolsOffTheirCommandLines) {
  SetLibavLibraryNamesForTesting({"libtesmora-no-such-avformat.so"},
                                 {"libtesmora-no-such-avcodec.so"},
                                 {"libtesmora-no-such-avutil.so"});
  const std::string password = "Pa55-w0rd'x";
  testing_support::RtspTestServer server;
  ASSERT_TRUE(server.Start(0, {"--user", "admin", "--password", password}));
  testing_support::ToolRecorder recorder;
  AppConfigV2 config;
  config.source = kRtsp;
  config.rtsp_input_url = server.Url();
  config.rtsp_username = "admin";
  config.rtsp_password = password;
  RtspSource source(config);
  ASSERT_TRUE(source.Open()) << source.LastError();
  EXPECT_EQ(source.backend(), RtspSource::kBackendPipe);
  EXPECT_EQ(source.OutputWidth(), 320) << "ffprobe read the protected camera";
  CompressedPacket packet;
  ASSERT_TRUE(source.ReadPacket(&packet)) << source.LastError();
  EXPECT_GT(packet.size, 0u);
  source.Close();

  const std::string lines = recorder.CommandLines();
  EXPECT_NE(lines.find("ffprobe"), std::string::npos) << lines;
  EXPECT_NE(lines.find("ffmpeg"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("Pa55"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("rtsp://"), std::string::npos) << "the address goes in the list: " << lines;
}

}  // namespace
}  // namespace velkor
