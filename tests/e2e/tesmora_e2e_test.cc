// Starts the real tesmora on local files and RTSP input and reads its streams with ffprobe and
// ffmpeg. Every wait is bounded.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/tesmora_e2e_fixture.h"

namespace {

using testing_support::ChildProcess;
using testing_support::CountOccurrences;
using testing_support::Ffmpeg;
using testing_support::FreeTcpPort;
using testing_support::kTesmora;
using testing_support::ProcessesWith;
using testing_support::MakeClip;
using testing_support::ProbeRtsp;
using testing_support::ReadFile;
using testing_support::RunProcess;
using testing_support::StreamInfo;
using testing_support::TempDir;
using testing_support::WaitFor;
using testing_support::WriteFile;

class TesmoraE2E : public testing_support::TesmoraTest {};

TEST_F(TesmoraE2E, LocalH264PublishesThreeStreamsAtProfileSizes) {
  const std::string clip = MakeClip(dir_, "in.mp4", "libx264", "640x360", 4);
  ASSERT_TRUE(StartTesmora({"--localvideo", clip, "--camera-width", "640", "--camera-height", "360",
                            "--output-width", "480", "--output-height", "320", "--sub-width", "320",
                            "--sub-height", "240"}));
  ASSERT_TRUE(WaitPublished("camera")) << Out() << Err();

  ExpectStreamsPlay({{"camera", 480, 320}, {"camera_sub", 320, 240}, {"camera_ai", 640, 360}});
  const StreamInfo udp = ProbeRtsp(Url("camera"), 2, "udp");
  EXPECT_EQ(udp.width, 480) << "UDP transport";
  EXPECT_TRUE(process_.running());
}

TEST_F(TesmoraE2E, FrameLimitEndsRunWithStatusZero) {
  const std::string clip = MakeClip(dir_, "in.mp4", "libx264", "320x240", 2);
  ASSERT_TRUE(StartTesmora({"--localvideo", clip, "--camera-width", "320", "--camera-height", "240",
                            "--frame-limit", "5", "--streams", "sub"}));
  const int status = process_.Wait(60000);
  EXPECT_EQ(status, 0) << Out() << Err();
  const std::string out = Out();
  EXPECT_NE(out.find("Input packet #5 "), std::string::npos) << out;
  EXPECT_EQ(out.find("Input packet #6 "), std::string::npos) << "limit counts input packets";
  EXPECT_NE(out.find("  main stream : (disabled)\n"), std::string::npos);
  EXPECT_NE(out.find("  ai stream   : (disabled)\n"), std::string::npos);
}

// Luma of the first picture of an RTSP stream, as ffmpeg decodes it.
std::vector<uint8_t> FirstPictureLuma(const std::string& url, int width, int height) {
  const auto pictures =
      testing_support::ReadRtspPictures(url, "gray", static_cast<size_t>(width) * height, 1);
  if (pictures.empty()) return {};
  return std::vector<uint8_t>(pictures[0].begin(), pictures[0].end());
}

int CountBrightPixels(const std::vector<uint8_t>& luma, int width, int x0, int x1, int y0, int y1) {
  int count = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) count += luma[static_cast<size_t>(y) * width + x] > 150 ? 1 : 0;
  }
  return count;
}

// On a dark grey input the only bright pixels near the top-left corner are the clock's glyphs:
// the main and ai streams carry it, the sub stream does not.
TEST_F(TesmoraE2E, ClockIsDrawnOnMainAndAiStreamsOnly) {
  const std::string clip = dir_.File("grey.mp4");
  std::string error;
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "color=c=0x303030:size=640x360:rate=30:duration=3",
                      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip},
                     &error))
      << error;
  ASSERT_TRUE(
      StartTesmora({"--localvideo", clip, "--camera-width", "640", "--camera-height", "360"}));
  ASSERT_TRUE(WaitPublished("camera")) << Out() << Err();

  struct Expect {
    std::string stream;
    int width, height;
    bool clock;
  };
  for (const Expect& e : {Expect{"camera", 1280, 720, true}, Expect{"camera_sub", 640, 480, false},
                          Expect{"camera_ai", 640, 360, true}}) {
    const std::vector<uint8_t> luma = FirstPictureLuma(Url(e.stream), e.width, e.height);
    ASSERT_FALSE(luma.empty()) << e.stream;
    // The clock text "YYYY-MM-DD HH:MM:SS" sits in a box at (24, 24).
    const int glyphs = CountBrightPixels(luma, e.width, 24, 24 + 19 * 6, 24, 48);
    if (e.clock) {
      EXPECT_GT(glyphs, 80) << e.stream << " shows no clock";
    } else {
      EXPECT_EQ(glyphs, 0) << e.stream << " should carry no text";
    }
    EXPECT_EQ(CountBrightPixels(luma, e.width, e.width / 2, e.width, e.height / 2, e.height), 0)
        << e.stream << ": bright pixels away from the clock";
  }
}

struct CodecCase {
  const char* file;
  const char* encoder;
};

class TesmoraCodecE2E : public TesmoraE2E, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(TesmoraCodecE2E, ProbePicksCodecAndStreamsPlay) {
  const std::string clip = MakeClip(dir_, GetParam().file, GetParam().encoder, "640x360", 3);
  ASSERT_TRUE(StartTesmora({"--localvideo", clip, "--camera-width", "640", "--camera-height", "360",
                            "--streams", "main"}));
  ASSERT_TRUE(WaitPublished("camera")) << Out() << Err();
  ExpectStreamsPlay({{"camera", 1280, 720}});
}

INSTANTIATE_TEST_SUITE_P(Codecs, TesmoraCodecE2E,
                         ::testing::Values(CodecCase{"in.mkv", "libx265"},
                                           CodecCase{"in.avi", "mjpeg"}));

TEST_F(TesmoraE2E, StreamsOptionBuildsOnlyThoseBranches) {
  const std::string clip = MakeClip(dir_, "in.mp4", "libx264", "320x240", 3);
  ASSERT_TRUE(StartTesmora({"--localvideo", clip, "--camera-width", "320", "--camera-height", "240",
                            "--streams", "main,ai"}));
  ASSERT_TRUE(WaitPublished("camera")) << Out() << Err();
  EXPECT_EQ(ProbeRtsp(Url("camera_ai"), 1).width, 320);
  EXPECT_EQ(ProbeRtsp(Url("camera_sub"), 1).width, 0) << "sub was not asked for";
  EXPECT_NE(Out().find("  sub stream  : (disabled)\n"), std::string::npos);
}

struct BadInputCase {
  std::string name;
  std::vector<std::string> args;
  std::string err_contains;
};

TEST_F(TesmoraE2E, BadInputEndsWithStatusOneAndMessage) {
  // A text file that claims to be a video.
  const std::string fake = dir_.File("fake.mp4");
  ASSERT_TRUE(WriteFile(fake, "this is not a video\n"));
  const std::string clip = MakeClip(dir_, "in.mp4", "libx264", "320x240", 1);
  const std::string deep = dir_.File("deep.mp4");
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=1", "-c:v",
                      "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le", deep}));

  const std::vector<BadInputCase> cases =
      {
          // 10-bit pictures cannot come out of the decoder: said once, at start.
          {
              "10-bit",
              {"--localvideo", deep},
              "Failed to open compressed input source: Unsupported pixel format yuv420p10le: the decoder delivers "
              "8-bit pictures only"},
          // The ffmpeg pipe starts, delivers nothing and is restarted until the budget is spent.
          {"missing file",
           {"--localvideo", dir_.File("missing.mp4"), "--rtsp-reconnect-ms", "10"},
           "Compressed packet read failed: RTSP reconnect exceeded retry budget"},
          {"not a video",
           {"--localvideo", fake, "--rtsp-reconnect-ms", "10"},
           "Compressed packet read failed: RTSP reconnect exceeded retry budget"},
          {"missing model",
           {"--localvideo", clip, "--model", dir_.File("none.rknn")},
           "Failed to load model: Model file does not exist yet: " + dir_.File("none.rknn")},
          {"garbage model", {"--localvideo", clip, "--model", fake}, "Failed to load model: rknn_init failed, ret=-"},
          // The runtime says why on a line of its own first, as the board's does.
          {"garbage model's reason",
           {"--localvideo", clip, "--model", fake},
           "E RKNN: rknn_init: "},
          {"model folder",
           {"--localvideo", clip, "--model", dir_.path()},
           "Failed to load model: Model path is not a regular file: " + dir_.path()},
      };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kTesmora, "--rtsp-port", std::to_string(port_)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = RunProcess(argv, 60000);
    EXPECT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("tesmora exited with failure"), std::string::npos) << c.name;
  }
}

// A second tesmora publishes a clip; the one under test reads it over RTSP with the in-process
// demuxer and republishes it.
TEST_F(TesmoraE2E, RtspInputIsRepublishedAndLossOfUpstreamEndsTheRun) {
  const std::string clip = MakeClip(dir_, "in.mp4", "libx264", "640x360", 3);
  const int upstream_port = FreeTcpPort();
  ChildProcess upstream;
  ASSERT_TRUE(
      upstream.Start({kTesmora, "--rtsp-port", std::to_string(upstream_port), "--localvideo", clip,
                      "--camera-width", "640", "--camera-height", "360", "--streams", "ai"},
                     dir_.File("up.out"), dir_.File("up.err")));
  const std::string upstream_url =
      "rtsp://127.0.0.1:" + std::to_string(upstream_port) + "/live/camera_ai";
  ASSERT_TRUE(WaitFor(20000, [&] { return ProbeRtsp(upstream_url, 1).width > 0; }));

  ASSERT_TRUE(StartTesmora({"--source", "rtsp", "--rtsp-input-url", upstream_url, "--streams",
                            "main,sub", "--rtsp-reconnect-ms", "200"}));
  ASSERT_TRUE(WaitPublished("camera")) << Out() << Err();
  ExpectStreamsPlay({{"camera_sub", 640, 480}});
  EXPECT_NE(Out().find("backend=libavformat"), std::string::npos) << Out();

  upstream.Kill(SIGKILL);
  upstream.Wait(10000);
  EXPECT_TRUE(testing_support::CaptureFilesOf(upstream.pid()).empty())
      << "a killed tesmora left a capture file";
  const int status = process_.Wait(60000);
  EXPECT_EQ(status, 1) << Out() << Err();
  EXPECT_NE(Err().find("Compressed packet read failed: RTSP reconnect exceeded retry budget"),
            std::string::npos)
      << Err();
  EXPECT_NE(Out().find("RTSP source reconnecting after read failure, wait_ms=200"),
            std::string::npos);
}

TEST_F(TesmoraE2E, PortInUseEndsTheRunAtStartWithStatusOne) {
  // Another tesmora holds the port: this one can never publish, so it ends at its first picture
  // with one clear message instead of failing every frame for ever.
  const std::string clip = MakeClip(dir_, "in.mp4", "libx264", "320x240", 2);
  ASSERT_TRUE(StartTesmora({"--localvideo", clip, "--camera-width", "320", "--camera-height", "240",
                            "--streams", "main"}));
  ASSERT_TRUE(WaitPublished("camera")) << Out() << Err();
  const auto r = RunProcess({kTesmora, "--rtsp-port", std::to_string(port_), "--localvideo", clip,
                             "--streams", "main,sub"},
                            60000);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("mk_rtsp_server_start failed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[V2][main] stream camera cannot be published, ending the run"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("tesmora exited with failure"), std::string::npos) << r.err;
  EXPECT_LE(CountOccurrences(r.err, "failed to generate branch stream"), 2u)
      << "one picture, not one failure per frame: " << r.err;
}

// A board with its models installed: a model file under ./model is loaded without --model and
// the detection worker runs on it.
TEST_F(TesmoraE2E, ModelFileUnderModelDirectoryIsLoadedWithoutTheOption) {
  const std::string clip = MakeClip(dir_, "in.mp4", "libx264", "320x240", 1);
  ASSERT_EQ(RunProcess({"mkdir", "-p", dir_.File("model")}, 10000).exit_code, 0);
  ASSERT_EQ(RunProcess({"ln", "-s", std::string(TESMORA_RANDOM_MODEL_DIR) + "/yolov8n_rk3588.rknn",
                        dir_.File("model/yolov8n_rk3588.rknn")},
                       10000)
                .exit_code,
            0);
  const auto r = RunTesmoraInScratchFolder(
      {"--detail-info", "--streams", "ai", "--localvideo", "in.mp4", "--camera-width", "320",
       "--camera-height", "240", "--frame-limit", "5"},
      120000);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(
      r.out.find(
          "Prepared YOLOv8 model: model/yolov8n_rk3588.rknn input=640x640 | inputs=1 outputs=9 "
          "input_fmt=NHWC input_type=UINT8 input_dims=640x640x3"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[AI] frame #1 input=640x640 "), std::string::npos) << r.out;
}

// A cut-short picture in an MJPEG file is dropped and counted; the run goes on to its limit.
TEST_F(TesmoraE2E, CutShortMjpegPictureInAFileIsDroppedAndTheRunGoesOn) {
  const std::string pictures = dir_.File("pictures.mjpg");
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", "1",
                      "-c:v", "mjpeg", "-f", "mjpeg", pictures}));
  const std::string picture = ReadFile(pictures);
  ASSERT_GT(picture.size(), 100u);
  const std::string path = dir_.File("cut.mjpg");
  ASSERT_TRUE(WriteFile(path, testing_support::MjpegWithCutShortPicture(picture, 5, 10)));

  const auto r = RunProcess(
      {kTesmora, "--rtsp-port", std::to_string(port_), "--localvideo", path, "--camera-width",
       "320", "--camera-height", "240", "--streams", "main", "--frame-limit", "12"},
      60000);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(
      r.err.find(
          "MJPEG decoder returned an invalid frame errinfo=1 discard=0, picture dropped (1 so far)"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("MPP decode failed"), std::string::npos) << r.err;
}

// Published times come from the input's own frame rate, evenly spaced and strictly increasing,
// also across the loops of a local file (here a 25 fps clip of one second, read for three).
TEST_F(TesmoraE2E, PublishedTimesAreEvenAtTheInputRateAcrossLoops) {
  const std::string clip = dir_.File("in25.mp4");
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=1", "-c:v",
                      "libx264", "-g", "25", "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip}));
  ASSERT_TRUE(StartTesmora({"--localvideo", clip, "--camera-width", "320", "--camera-height", "240",
                            "--streams", "main"}));
  ASSERT_TRUE(WaitPublished("camera")) << Out() << Err();
  const auto r =
      RunProcess({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-read_intervals", "%+3",
                  "-select_streams", "v:0", "-show_entries", "packet=dts_time:stream=r_frame_rate",
                  "-of", "csv=p=0", Url("camera")},
                 30000);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<double> times;
  std::string rate;
  size_t begin = 0;
  while (begin < r.out.size()) {
    size_t end = r.out.find('\n', begin);
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(begin, end - begin);
    begin = end + 1;
    if (line.find('/') != std::string::npos) {
      rate = line;
    } else if (!line.empty() && line != "N/A") {
      times.push_back(std::atof(line.c_str()));
    }
  }
  ASSERT_GT(times.size(), 50u) << r.out;
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_NEAR(times[i] - times[i - 1], 0.040, 0.0015) << "packet " << i << " of " << r.out;
  }
  EXPECT_EQ(rate, "25/1");
  EXPECT_EQ(r.err.find("non monotonically increasing dts"), std::string::npos) << r.err;
}

// Recording a stream as an NVR does, without decoding (`ffmpeg -c copy`): every picture carries
// its time from the server, first key picture included, and the recording's times rise
// steadily. ffmpeg 5.1's H.264 parser gives the first picture of any stream it reads without byte
// positions (RTSP, RTP) no time stamp, whatever the server sends; "-copyts" and the setts filter
// below restore it (0: rtpdec counts from the first RTP packet, which is that picture), as the
// README's recording line does.
TEST_F(TesmoraE2E, EachStreamRecordsWithStreamCopyWithoutTimestampWarnings) {
  const std::string clip = MakeClip(dir_, "rec_in.mp4", "libx264", "640x360", 3);
  ASSERT_TRUE(StartTesmora({"--localvideo", clip, "--camera-width", "640", "--camera-height", "360",
                            "--output-width", "480", "--output-height", "320", "--sub-width", "320",
                            "--sub-height", "240"}));
  ASSERT_TRUE(WaitPublished("camera")) << Out() << Err();
  for (const std::string stream : {"camera", "camera_sub", "camera_ai"}) {
    // What the server sends: the depacketised units of the first picture carry time 0.
    const auto raw = RunProcess(
        {"ffprobe", "-v", "error", "-fflags", "+noparse", "-rtsp_transport", "tcp",
         "-read_intervals", "%+0.5", "-show_entries", "packet=pts", "-of", "csv=p=0", Url(stream)},
        30000);
    ASSERT_EQ(raw.exit_code, 0) << raw.err;
    EXPECT_EQ(raw.out.rfind("0\n", 0), 0u)
        << stream << ": the first unit has no time: " << raw.out.substr(0, 80);
    EXPECT_EQ(raw.out.find("N/A"), std::string::npos) << stream << ": " << raw.out.substr(0, 200);

    const std::string recording = dir_.File(stream + ".mp4");
    const auto r =
        RunProcess({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-rtsp_transport",
                    "tcp", "-i", Url(stream), "-copyts", "-c", "copy", "-bsf:v",
                    "setts=pts=if(eq(PTS\\,NOPTS)\\,0\\,PTS):dts=if(eq(DTS\\,NOPTS)\\,0\\,DTS)",
                    "-t", "2", "-y", recording},
                   30000);
    ASSERT_EQ(r.exit_code, 0) << stream << ": " << r.err;
    EXPECT_EQ(r.err.find("Timestamps are unset"), std::string::npos) << stream << ": " << r.err;
    EXPECT_EQ(r.err.find("Non-monotonous DTS"), std::string::npos) << stream << ": " << r.err;

    const auto packets = RunProcess({"ffprobe", "-v", "error", "-show_entries",
                                     "packet=pts,dts,flags", "-of", "csv=p=0", recording},
                                    30000);
    ASSERT_EQ(packets.exit_code, 0) << packets.err;
    std::vector<long long> dts;
    size_t begin = 0;
    bool first_key = false;
    while (begin < packets.out.size()) {
      size_t end = packets.out.find('\n', begin);
      if (end == std::string::npos) end = packets.out.size();
      const std::string line = packets.out.substr(begin, end - begin);
      begin = end + 1;
      if (line.empty()) continue;
      long long p = 0, d = 0;
      char flags[8] = {};
      ASSERT_EQ(std::sscanf(line.c_str(), "%lld,%lld,%7s", &p, &d, flags), 3)
          << stream << ": " << line;
      EXPECT_EQ(p, d) << stream << ": no reordering, so presentation and decoding times agree";
      if (dts.empty()) first_key = flags[0] == 'K';
      dts.push_back(d);
    }
    ASSERT_GT(dts.size(), 20u) << stream << ": " << packets.out;
    EXPECT_TRUE(first_key) << stream << ": the recording starts with a key picture";
    for (size_t i = 1; i < dts.size(); ++i) {
      ASSERT_GT(dts[i], dts[i - 1]) << stream << ": packet " << i << " of\n" << packets.out;
    }
  }
}

// A line written is a line a pipe (a journal, a log collector) has at once, not when a buffer
// fills or the run ends: the warning that no model was found (run from the scratch folder, whose
// model/ is empty) is read while tesmora goes on streaming.
TEST_F(TesmoraE2E, LogLinesReachAPipeWhileTheRunGoesOn) {
  const std::string clip = MakeClip(dir_, "pipe_in.mp4", "libx264", "320x240", 2);
  ChildProcess tesmora;
  testing_support::ChildOptions options;
  options.capture_stderr = true;
  ASSERT_TRUE(tesmora.Start({"sh", "-c",
                             "cd '" + dir_.path() + "' && exec '" + kTesmora + "' --rtsp-port " +
                                 std::to_string(port_) + " --http-port 0 --localvideo '" + clip +
                                 "' --camera-width 320 --camera-height 240 --streams main,ai"},
                            options));
  ASSERT_TRUE(WaitPublished("camera"));
  EXPECT_TRUE(WaitFor(5000,
                      [&] {
                        tesmora.Drain(100);
                        return tesmora.output().find("[WARN]") != std::string::npos &&
                               tesmora.output().find("No detection model") != std::string::npos;
                      }))
      << "the warning did not reach the pipe while running: '" << tesmora.output() << "'";
  EXPECT_TRUE(tesmora.running()) << "the clip loops: the run goes on";
}

struct SignalCase {
  int signal_number;
  const char* name;
  int status;  // tesmora's exit status
};

class TesmoraSignalE2E : public TesmoraE2E, public ::testing::WithParamInterface<SignalCase> {};

// SIGINT, SIGTERM and SIGHUP stop the run as the end of the input does: clients get the end of
// the stream, the ffmpeg child goes, and the status is 0. Whatever ends tesmora, SIGKILL
// included, its ffmpeg child goes with it and no capture file is left under /tmp (they never
// have a name there).
TEST_P(TesmoraSignalE2E, SignalStopsCleanlyAndLeavesNothingBehind) {
  const std::string clip = MakeClip(dir_, "signal_in.mp4", "libx264", "320x240", 2);
  ASSERT_TRUE(StartTesmora({"--localvideo", clip, "--camera-width", "320", "--camera-height", "240",
                            "--streams", "main"}));
  ASSERT_TRUE(WaitPublished("camera")) << Out() << Err();
  ChildProcess client;
  const std::string received = dir_.File("client.h264");
  ASSERT_TRUE(client.Start({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i",
                            Url("camera"), "-c", "copy", "-f", "h264", received},
                           dir_.File("client.out"), dir_.File("client.err")));
  ASSERT_TRUE(WaitFor(20000, [&] { return ReadFile(received).size() > 1000; }))
      << ReadFile(dir_.File("client.err"));
  ASSERT_GT(ProcessesWith(clip), 0u) << "tesmora reads the clip through an ffmpeg child";
  const int pid = process_.pid();
  EXPECT_EQ(testing_support::CaptureFilesOf(pid).size(), 0u)
      << "a capture file has a name under /tmp";

  // The signal goes to tesmora alone (its group holds its ffmpeg child too).
  ASSERT_EQ(kill(pid, GetParam().signal_number), 0);
  const int status = process_.Wait(10000);
  EXPECT_EQ(status, GetParam().status) << Out() << Err();
  EXPECT_EQ(testing_support::CaptureFilesOf(pid).size(), 0u) << "capture files left behind";
  EXPECT_TRUE(WaitFor(5000, [&] { return ProcessesWith(clip) == 0u; }))
      << "the ffmpeg child outlived tesmora";
  // The client sees the end of the stream, not a dropped connection.
  if (GetParam().status == 0) {
    EXPECT_EQ(client.Wait(20000), 0) << ReadFile(dir_.File("client.err"));
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, TesmoraSignalE2E,
                         ::testing::Values(SignalCase{SIGINT, "SIGINT", 0},
                                           SignalCase{SIGTERM, "SIGTERM", 0},
                                           SignalCase{SIGHUP, "SIGHUP", 0},
                                           SignalCase{SIGKILL, "SIGKILL", 128 + SIGKILL}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
