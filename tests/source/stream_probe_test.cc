// ProbeStreamInfo's reading of ffprobe's answer, with a scripted ffprobe first on PATH that
// records its arguments and replays prepared answers (standard output, standard error, exit
// status) per invocation.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "common/logger.h"
#include "common/shell_quote.h"
#include "source/rtsp_source.h"
#include "tests/source/source_test_util.h"

namespace velkor {
namespace {

using brannik::InputCodec;

class ScriptedFfprobe {
 public:
  ScriptedFfprobe() {
    old_path_ = getenv("PATH") != nullptr ? getenv("PATH") : "";
    const std::string script = dir_.path() + "/ffprobe";
    testing_support::RunShell(
        "cat > '" + script +
        "' <<'EOF'\n"
        "#!/bin/sh\n"
        "d=$(dirname \"$0\")\n"
        // Asked for its version (which decides the timeout option): FFmpeg 5.
        "case \"$*\" in *-version*) echo 'libavformat    59. 27.100 / 59. 27.100'; exit 0;; esac\n"
        "n=$(cat \"$d/count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$d/count\"\n"
        "printf '%s\\n' \"$*\" >> \"$d/args\"\n"
        "r=\"$d/reply$n\"; [ -e \"$r.out\" ] || r=\"$d/reply\"\n"
        "[ -e \"$r.err\" ] && cat \"$r.err\" >&2\n"
        "[ -e \"$r.out\" ] && cat \"$r.out\"\n"
        "exit $(cat \"$r.status\" 2>/dev/null || echo 0)\n"
        "EOF\n"
        "chmod +x '" +
        script + "'");
    setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
  }
  ~ScriptedFfprobe() { setenv("PATH", old_path_.c_str(), 1); }

  // Answer of invocation `n` (1-based); n = 0 sets the answer of every other invocation.
  void Reply(int n, const std::string& out, const std::string& err = "", int status = 0) {
    const std::string base = dir_.path() + "/reply" + (n > 0 ? std::to_string(n) : "");
    testing_support::RunShell("printf '%s' " + ShellEscape(out) + " > '" + base + ".out'");
    if (!err.empty())
      testing_support::RunShell("printf '%s' " + ShellEscape(err) + " > '" + base + ".err'");
    testing_support::RunShell("echo " + std::to_string(status) + " > '" + base + ".status'");
  }
  std::string Args() const { return testing_support::ReadFile(dir_.File("args")); }
  int Calls() const { return std::atoi(testing_support::ReadFile(dir_.File("count")).c_str()); }

 private:
  testing_support::TempDir dir_;
  std::string old_path_;
};

AppConfigV2 Config(int source) {
  AppConfigV2 config;
  config.source = source;
  config.localvideo = "/videos/it's here.mp4";
  config.rtsp_input_url = "rtsp://127.0.0.1:9/cam";
  config.camera_width = 800;
  config.camera_height = 600;
  return config;
}

struct AnswerCase {
  const char* name;
  const char* output;
  InputCodec codec;
  int width;
  int height;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class ProbeAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ProbeAnswers, AnswerLineGivesCodecAndSize) {
  const AnswerCase& c = GetParam();
  ScriptedFfprobe ffprobe;
  ffprobe.Reply(0, c.output);
  RtspSource source(Config(kLocalVideo));
  EXPECT_TRUE(source.ProbeStreamInfo());
  EXPECT_EQ(source.OutputCodec(), c.codec);
  EXPECT_EQ(source.OutputWidth(), c.width);
  EXPECT_EQ(source.OutputHeight(), c.height);
  EXPECT_EQ(ffprobe.Calls(), 1);
  EXPECT_EQ(source.LastError(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProbeAnswers,
    ::testing::Values(AnswerCase{"H264", "h264,1920,1080\n", InputCodec::kH264, 1920, 1080},
                      AnswerCase{"Hevc", "hevc,640,480\r\n", InputCodec::kH265, 640, 480},
                      AnswerCase{"H265", "h265,640,480", InputCodec::kH265, 640, 480},
                      AnswerCase{"MjpegNoSizes", "mjpeg,,\n", InputCodec::kMjpeg, 800, 600},
                      AnswerCase{"ZeroSizes", "mjpeg,0,0\n", InputCodec::kMjpeg, 800, 600},
                      AnswerCase{"OnlyCodec", "h264\n", InputCodec::kH264, 800, 600},
                      AnswerCase{"TrailingText", "h264,1280x,720,9\n", InputCodec::kH264, 1280,
                                 720}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST(ProbeStreamInfo, UnsupportedCodecOnBothRtspCandidatesFallsBackWithWarn) {
  Logger::Instance().SetVerbose(false);
  ScriptedFfprobe ffprobe;
  ffprobe.Reply(0, "vp9,320,240\n");
  RtspSource source(Config(kRtsp));
  testing_support::LogCapture capture;
  EXPECT_TRUE(source.ProbeStreamInfo());
  const std::string log = capture.Stop();
  EXPECT_EQ(ffprobe.Calls(), 2);
  EXPECT_EQ(source.OutputCodec(), InputCodec::kH264);
  EXPECT_EQ(source.OutputWidth(), 800);
  EXPECT_EQ(source.OutputHeight(), 600);
  EXPECT_EQ(source.LastError(), "Unsupported codec from ffprobe: vp9");
  EXPECT_NE(log.find("[WARN]"), std::string::npos);
  EXPECT_NE(log.find("RTSP probe failed, fallback to configured geometry and default H264. "
                     "detail=Unsupported codec from ffprobe: vp9 fallback_size=800x600"),
            std::string::npos)
      << log;
}

TEST(ProbeStreamInfo, RtspTriesTcpFirstThenTheDefaultTransport) {
  ScriptedFfprobe ffprobe;
  ffprobe.Reply(1, "", "method SETUP failed: 461 Unsupported transport\n", 1);
  ffprobe.Reply(2, "h264,1280,720\n");
  RtspSource source(Config(kRtsp));
  EXPECT_TRUE(source.ProbeStreamInfo());
  EXPECT_EQ(source.OutputCodec(), InputCodec::kH264);
  EXPECT_EQ(source.OutputWidth(), 1280);
  const std::string base =
      "-v error -select_streams v:0 -show_entries "
      "stream=codec_name,width,height,pix_fmt,r_frame_rate,avg_frame_rate -of csv=p=0 ";
  // The read timeout (--rtsp-timeout-ms, 5000 by default) bounds each network probe.
  EXPECT_EQ(ffprobe.Args(), base + "-timeout 5000000 -rtsp_transport tcp rtsp://127.0.0.1:9/cam\n" +
                                base + "-timeout 5000000 rtsp://127.0.0.1:9/cam\n");
  EXPECT_TRUE(testing_support::CaptureFilesOf(getpid()).empty());
}

TEST(ProbeStreamInfo, WorkingTcpCandidateIsTheOnlyOneRun) {
  ScriptedFfprobe ffprobe;
  ffprobe.Reply(0, "hevc,3840,2160\n");
  RtspSource source(Config(kRtsp));
  EXPECT_TRUE(source.ProbeStreamInfo());
  EXPECT_EQ(ffprobe.Calls(), 1);
  EXPECT_EQ(source.OutputCodec(), InputCodec::kH265);
}

TEST(ProbeStreamInfo, FailureTextIsTheToolsStandardErrorThenItsOutput) {
  Logger::Instance().SetVerbose(false);
  {
    ScriptedFfprobe ffprobe;
    ffprobe.Reply(0, "", "first line\nsecond line\r\n\n", 1);
    RtspSource source(Config(kLocalVideo));
    testing_support::LogCapture capture;
    source.ProbeStreamInfo();
    const std::string log = capture.Stop();
    EXPECT_EQ(source.LastError(), "first line\nsecond line");
    EXPECT_NE(log.find("Local video probe failed, fallback to configured geometry and default "
                       "H264. detail=first line"),
              std::string::npos)
        << log;
  }
  {
    ScriptedFfprobe ffprobe;
    ffprobe.Reply(0, "h264,1,1\n", "", 3);  // output, but a failing exit status
    RtspSource source(Config(kLocalVideo));
    testing_support::LogCapture capture;
    source.ProbeStreamInfo();
    capture.Stop();
    EXPECT_EQ(source.OutputCodec(), InputCodec::kH264);
    EXPECT_EQ(source.OutputWidth(), 800);
    EXPECT_EQ(source.LastError(), "h264,1,1\n") << "the standard output as read";
  }
  {
    ScriptedFfprobe ffprobe;
    ffprobe.Reply(0, "");  // no video stream
    RtspSource source(Config(kLocalVideo));
    testing_support::LogCapture capture;
    source.ProbeStreamInfo();
    capture.Stop();
    EXPECT_EQ(source.LastError(), "ffprobe returned empty stream info");
  }
  EXPECT_TRUE(testing_support::CaptureFilesOf(getpid()).empty());
}

TEST(ProbeStreamInfo, LocalPathWithQuoteReachesTheToolIntact) {
  ScriptedFfprobe ffprobe;
  ffprobe.Reply(0, "h264,2,2\n");
  RtspSource source(Config(kLocalVideo));
  source.ProbeStreamInfo();
  EXPECT_EQ(ffprobe.Args(),
            "-v error -select_streams v:0 -show_entries "
            "stream=codec_name,width,height,pix_fmt,r_frame_rate,avg_frame_rate -of "
            "csv=p=0 /videos/it's here.mp4\n");
}

}  // namespace
}  // namespace velkor
