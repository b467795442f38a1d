// The fixture of the tesmora end-to-end tests: the real program started on a free port, its
// output kept in files, and the check that its streams are published and decodable at the
// expected sizes, as a client (ffprobe) sees them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/media.h"
#include "tests/support/process.h"

namespace testing_support {

const std::string kTesmora = std::string(TESMORA_BINARY_DIR) + "/tesmora";

// One published stream and the picture size a client should decode from it.
struct ExpectedStream {
  std::string stream;  // camera (main), camera_sub or camera_ai
  int width, height;
};

// The first `count` pictures of an RTSP stream as ffmpeg decodes them, in `pix_fmt` ("gray",
// "rgb24"), `bytes` each. Fewer when the stream ends first; none when ffmpeg fails.
inline std::vector<std::string> ReadRtspPictures(const std::string& url, const std::string& pix_fmt,
                                                 size_t bytes, int count) {
  const ProcessResult r =
      RunProcess({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url,
                  "-frames:v", std::to_string(count), "-pix_fmt", pix_fmt, "-f", "rawvideo", "-"},
                 30000);
  std::vector<std::string> pictures;
  for (size_t at = 0; r.exit_code == 0 && at + bytes <= r.out.size(); at += bytes) {
    pictures.push_back(r.out.substr(at, bytes));
  }
  return pictures;
}

// Makes a short test clip with ffmpeg; `codec` is an ffmpeg encoder name.
inline std::string MakeClip(const TempDir& dir, const std::string& name, const std::string& codec,
                            const std::string& size, int seconds) {
  const std::string path = dir.File(name);
  std::vector<std::string> args = {
      "-f",       "lavfi",
      "-i",       "testsrc2=size=" + size + ":rate=30:duration=" + std::to_string(seconds),
      "-c:v",     codec,
      "-pix_fmt", codec == "mjpeg" ? "yuvj420p" : "yuv420p"};
  if (codec == "libx264" || codec == "libx265") {
    args.insert(args.end(), {"-g", "30", "-preset", "ultrafast"});
  }
  if (codec == "libx265") args.insert(args.end(), {"-x265-params", "log-level=error"});
  args.push_back(path);
  std::string error;
  EXPECT_TRUE(Ffmpeg(args, &error)) << error;
  return path;
}

// Processes whose command line holds `text` (pgrep never counts itself).
inline size_t ProcessesWith(const std::string& text) {
  const ProcessResult r = RunProcess({"pgrep", "-c", "-f", "--", text}, 10000);
  return static_cast<size_t>(std::atoi(r.out.c_str()));
}

// An MJPEG stream as a USB camera sends it now and then: `before` copies of the JPEG `picture`,
// one cut short at half its size (its end marker kept), then `after` whole copies.
inline std::string MjpegWithCutShortPicture(const std::string& picture, int before, int after) {
  std::string stream;
  for (int i = 0; i < before; ++i) stream += picture;
  stream += picture.substr(0, picture.size() / 2) + "\xFF\xD9";
  for (int i = 0; i < after; ++i) stream += picture;
  return stream;
}

class TesmoraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeTcpPort();
    ASSERT_GT(port_, 0);
  }

  std::string Url(const std::string& stream) const {
    return "rtsp://127.0.0.1:" + std::to_string(port_) + "/live/" + stream;
  }
  // tesmora on this test's port with --detail-info and `args`; without the web interface unless
  // `args` asks for it, so that runs side by side never compete for its port.
  std::vector<std::string> TesmoraArgv(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {kTesmora,        "--rtsp-port", std::to_string(port_),
                                     "--detail-info", "--http-port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // Runs tesmora on this test's port with `options` to its end, from the scratch folder, so that
  // the default model search looks in that folder's model/. The options may not hold a quote.
  ProcessResult RunTesmoraInScratchFolder(const std::vector<std::string>& options,
                                          int timeout_ms) const {
    std::string command =
        "cd '" + dir_.path() + "' && exec '" + kTesmora + "' --rtsp-port " + std::to_string(port_);
    for (const std::string& option : options) command += " '" + option + "'";
    return RunProcess({"sh", "-c", command}, timeout_ms);
  }
  // Starts it in the background, its output going to out.log and err.log (Out, Err).
  bool StartTesmora(const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env = {}) {
    return process_.Start(TesmoraArgv(args), dir_.File("out.log"), dir_.File("err.log"), extra_env);
  }
  // Waits until tesmora has published `stream` (its first frame reached the server).
  bool WaitPublished(const std::string& stream, int timeout_ms = 20000) const {
    return WaitFor(timeout_ms, [&] { return ProbeRtsp(Url(stream), 1).width > 0; });
  }
  // Each stream is H.264 at its size, and two seconds of it hold more than ten pictures (about
  // thirty are published a second).
  void ExpectStreamsPlay(const std::vector<ExpectedStream>& streams) const {
    for (const ExpectedStream& e : streams) {
      const StreamInfo info = ProbeRtsp(Url(e.stream), 2);
      EXPECT_EQ(info.codec, "h264") << e.stream;
      EXPECT_EQ(info.width, e.width) << e.stream;
      EXPECT_EQ(info.height, e.height) << e.stream;
      EXPECT_GT(info.frames, 10) << e.stream << " should deliver about 30 frames a second";
    }
  }

  std::string Out() const { return ReadFile(dir_.File("out.log")); }
  std::string Err() const { return ReadFile(dir_.File("err.log")); }

  TempDir dir_;
  int port_ = 0;
  ChildProcess process_;
};

}  // namespace testing_support
