// RtspSource on local files: probing, the ffmpeg pipe readers, looping, capture files, bad
// input and shell safety. Media are made with ffmpeg at test time.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include <string>
#include <vector>

#include "common/clock.h"
#include "common/logger.h"
#include "common/shell_quote.h"
#include "source/rtsp_source.h"
#include "tests/source/source_test_util.h"
#include "tests/support/media.h"

namespace velkor {
namespace {

using brannik::InputCodec;

// Lavfi makes clips of 15 pictures (rate 15 for 1 second), and this constant must match: it is
// compared with the number of MJPEG packets in a pass and with the number of frames decoded from
// the dumped stream. Change the rate or duration there and this value has to follow.
constexpr int kClipFrames = 15;

// Makes (once per build tree) a test clip and returns its path.
std::string Media(const std::string& name, const std::string& ffmpeg_args) {
  // The name picks the cached clip, so callers that share a name, as the "h264.mp4" tests do, must
  // pass the same ffmpeg arguments; otherwise the clip depends on which test ran first. The
  // callback reports success from ffmpeg's exit code, and the tests take an empty path to mean
  // that the clip could not be made.
  return testing_support::CachedMedia("source_" + name, [&](const std::string& path) {
    return testing_support::RunShell("ffmpeg -nostdin -y -v error " + ffmpeg_args + " '" + path +
                                     "'")
               .exit_code == 0;
  });
}

// The result ends in a space so that callers can append encoder options directly. Those options
// follow the input and therefore apply to the output file.
std::string Lavfi(const std::string& size) {
  // kClipFrames pictures: one second at 15 per second.
  return "-f lavfi -i testsrc=size=" + size + ":rate=15:duration=1 ";
}

AppConfigV2 LocalConfig(const std::string& path) {
  AppConfigV2 config;
  config.source = kLocalVideo;
  config.localvideo = path;
  config.rtsp_reconnect_ms = 5000;  // a wrongful pause on end of file would show
  return config;
}

// Reads one pass of the file through the active pipe reader until it reports the end.
std::vector<CompressedPacket> ReadOnePass(RtspSource* source) {
  std::vector<CompressedPacket> packets;
  // The bound ends the loop even if a reader keeps returning packets without reporting the end.
  for (int i = 0; i < 10000; ++i) {
    CompressedPacket packet;
    // The reader is called directly because ReadPacket restarts a local file at its end. Stopping
    // here leaves LastError and IsLocalVideoEof describing the end of the first pass, which the
    // clip test checks before it asks for the restart.
    const bool ok = source->OutputCodec() == InputCodec::kMjpeg
                        ? source->ReadMjpegPacket(&packet)
                        : source->ReadElementaryPacket(&packet);
    if (!ok) break;
    packets.push_back(std::move(packet));
  }
  return packets;
}

// One clip and what reading it must give. The size string serves three purposes: it sets the
// generated picture size, is parsed into the expected width and height, and is searched for in the
// log. codec_text is the spelling in the log line, while decode_format is the ffmpeg format name
// used to decode the dumped stream.
struct ClipCase {
  const char* name;
  const char* file;
  const char* make;  // ffmpeg arguments after the video source
  const char* size;
  InputCodec codec;
  const char* codec_text;
  const char* decode_format;
  const char* eof_text;
};

// GoogleTest finds this by argument-dependent lookup. Without it, a parameter would be printed as
// the raw bytes of its struct, pointers included.
void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.file; }

// Verbosity belongs to the one Logger instance that the whole process shares, so it is switched
// back after each case. TearDown also runs when an ASSERT leaves the test body early.
class LocalVideoClips : public ::testing::TestWithParam<ClipCase> {
 protected:
  void SetUp() override { Logger::Instance().SetVerbose(true); }
  void TearDown() override { Logger::Instance().SetVerbose(false); }
};

// Follows one source through its whole life: open, one full pass to the end, the restart, then
// Close. The order matters, since the bytes gathered in the first pass are the reference against
// which the chunk after the restart is compared.
TEST_P(LocalVideoClips, ProbesReadsDecodesAndLoopsFromTheFirstChunk) {
  const ClipCase& c = GetParam();
  const std::string path = Media(c.file, Lavfi(c.size) + c.make);
  ASSERT_FALSE(path.empty()) << "ffmpeg could not make " << c.file;
  int width = 0;
  int height = 0;
  // "320x240" gives 320 and 240, and sscanf returns 2 for the two numbers converted.
  ASSERT_EQ(sscanf(c.size, "%dx%d", &width, &height), 2);

  RtspSource source(LocalConfig(path));
  testing_support::LogCapture capture;
  ASSERT_TRUE(source.Open()) << source.LastError();
  std::string log = capture.Stop();
  EXPECT_EQ(source.OutputCodec(), c.codec);
  EXPECT_EQ(source.OutputWidth(), width);
  EXPECT_EQ(source.OutputHeight(), height);
  EXPECT_EQ(source.backend(), RtspSource::kBackendPipe);
  EXPECT_NE(log.find("Local video source opened: path=" + path + " codec=" + c.codec_text +
                     " size=" + c.size + " backend=ffmpeg-pipe"),
            std::string::npos)
      << log;
  EXPECT_GE(source.stderr_capture_fd(), 0) << "one capture per ffmpeg run";
  EXPECT_TRUE(testing_support::CaptureFilesOf(getpid()).empty())
      << "a capture has no name under /tmp";

  std::vector<CompressedPacket> pass = ReadOnePass(&source);
  ASSERT_FALSE(pass.empty());
  // The text differs between the MJPEG and the elementary reader, so it also shows which of them
  // served the clip.
  EXPECT_EQ(source.LastError(), c.eof_text);
  EXPECT_TRUE(source.IsLocalVideoEof());
  EXPECT_TRUE(testing_support::CaptureFilesOf(getpid()).empty())
      << "capture file left after the end";

  std::vector<unsigned char> stream;
  for (const CompressedPacket& p : pass) {
    ASSERT_FALSE(p.Empty());
    // The packets have been handed into a vector that may have regrown since, so this checks that
    // data still points into each packet's own bytes and not into a buffer left behind.
    EXPECT_EQ(p.data, p.bytes.data());
    EXPECT_EQ(p.size, p.bytes.size());
    EXPECT_EQ(p.holder, nullptr);
    EXPECT_GT(p.pts_ms, 0u);
    if (c.codec == InputCodec::kMjpeg) {
      // An MJPEG packet must be one whole JPEG picture, from the start marker FF D8 to the end
      // marker FF D9. The size is checked first because the lines below index both ends of the
      // data.
      ASSERT_GE(p.size, 4u);
      EXPECT_EQ(p.data[0], 0xFF);
      EXPECT_EQ(p.data[1], 0xD8);
      EXPECT_EQ(p.data[p.size - 2], 0xFF);
      EXPECT_EQ(p.data[p.size - 1], 0xD9);
    } else {
      // Elementary chunks are cut by size and not at picture borders, so their number says nothing
      // about frames. That is why the packet count below is checked for MJPEG alone.
      EXPECT_LE(p.size, 65536u);
    }
    stream.insert(stream.end(), p.data, p.data + p.size);
  }
  if (c.codec == InputCodec::kMjpeg) {
    EXPECT_EQ(pass.size(), static_cast<size_t>(kClipFrames));
  }
  testing_support::TempDir dir;
  const std::string dump = dir.path() + "/stream.bin";
  ASSERT_TRUE(testing_support::WriteBytes(dump, stream));
  // Joined in order, the chunks must decode to all 15 pictures, so data lost at a chunk border or
  // at the end of the pipe would show up as missing frames.
  EXPECT_EQ(testing_support::ProbeVideo(dump, {"-f", c.decode_format}).frames, kClipFrames);

  // The next request finds the end again, restarts without a pause and returns the first chunk.
  testing_support::LogCapture loop_capture;
  CompressedPacket again;
  ASSERT_TRUE(source.ReadPacket(&again)) << source.LastError();
  log = loop_capture.Stop();
  EXPECT_NE(log.find("Local video reached EOF, restart from beginning"), std::string::npos) << log;
  EXPECT_EQ(log.find("reopening after read failure"), std::string::npos) << log;
  EXPECT_EQ(source.Reconnects(), 0u) << "a file starting again is no reconnect";
  EXPECT_EQ(again.codec, c.codec);
  // Chunks are what the pipe holds at the time of reading, so their sizes vary from run to
  // run; the first one after the restart must be the beginning of the file again.
  ASSERT_FALSE(again.bytes.empty());
  // std::equal reads as many bytes from stream as the new chunk holds, so this length check has to
  // come first and has to be an ASSERT.
  ASSERT_LE(again.bytes.size(), stream.size());
  EXPECT_TRUE(std::equal(again.bytes.begin(), again.bytes.end(), stream.begin()))
      << "the restart did not begin at the start of the file";

  source.Close();
  EXPECT_FALSE(source.opened());
  EXPECT_TRUE(testing_support::CaptureFilesOf(getpid()).empty()) << "capture file left after Close";
  EXPECT_TRUE(testing_support::ChildProcesses().empty()) << "ffmpeg still running after Close";
}

// The sizes differ between codecs, so a fixed or leftover geometry would not pass every case. The
// last clip adds a sine track as a second input: the probe must still report H.264, and the dumped
// stream must still decode to the 15 pictures.
INSTANTIATE_TEST_SUITE_P(
    Files, LocalVideoClips,
    ::testing::Values(
        ClipCase{"H264Mp4", "h264.mp4", "-c:v libx264 -pix_fmt yuv420p -g 5", "320x240",
                 InputCodec::kH264, "h264", "h264", "ffmpeg elementary pipe reached EOF"},
        ClipCase{"H265Mkv", "h265.mkv",
                 "-c:v libx265 -pix_fmt yuv420p -x265-params log-level=error:keyint=5", "352x288",
                 InputCodec::kH265, "hevc", "hevc", "ffmpeg elementary pipe reached EOF"},
        ClipCase{"MjpegAvi", "mjpeg.avi", "-c:v mjpeg -pix_fmt yuvj420p -q:v 4", "176x144",
                 InputCodec::kMjpeg, "mjpeg", "mjpeg", "ffmpeg mjpeg pipe reached EOF"},
        ClipCase{"H264WithAudioMp4", "h264_aac.mp4",
                 "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -map 0:v -map 1:a "
                 "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest",
                 "320x240", InputCodec::kH264, "h264", "h264",
                 "ffmpeg elementary pipe reached EOF"}),
    [](const ::testing::TestParamInfo<ClipCase>& info) { return std::string(info.param.name); });

TEST(LocalVideoSource, EmptyPathFailsToOpen) {
  RtspSource source(LocalConfig(""));
  EXPECT_FALSE(source.Open());
  EXPECT_EQ(source.LastError(), "Local video path is empty");
  CompressedPacket packet;
  EXPECT_FALSE(source.ReadPacket(&packet));
  EXPECT_EQ(source.LastError(), "Local video path is empty");
}

// The file does not exist either, yet the error must name the pointer.
TEST(LocalVideoSource, NullPacketIsRefused) {
  RtspSource source(LocalConfig("/nonexistent.mp4"));
  EXPECT_FALSE(source.ReadPacket(nullptr));
  EXPECT_EQ(source.LastError(), "packet pointer is null");
}

TEST(LocalVideoSource, CloseIsHarmlessInAnyStateAndReadAfterCloseReopens) {
  const std::string path =
      Media("h264.mp4", Lavfi("320x240") + "-c:v libx264 -pix_fmt yuv420p -g 5");
  ASSERT_FALSE(path.empty());
  RtspSource source(LocalConfig(path));
  source.Close();
  source.Close();
  CompressedPacket packet;
  // No Open call comes before this read. ReadPacket opens the source itself, here when it was
  // closed without ever being opened and again below after a real Close.
  ASSERT_TRUE(source.ReadPacket(&packet)) << source.LastError();
  EXPECT_TRUE(source.opened());
  source.Close();
  source.Close();
  ASSERT_TRUE(source.ReadPacket(&packet)) << source.LastError();
  EXPECT_FALSE(packet.Empty());
  EXPECT_EQ(packet.codec, InputCodec::kH264);
}

// The name is more than a label: the test body compares it to decide which input to prepare, and
// any name it does not recognise keeps the path of a missing file.
struct BadInputCase {
  const char* name;
  const char* detail;  // expected part of the probe failure text
};

void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class LocalVideoBadInput : public ::testing::TestWithParam<BadInputCase> {};

// Open succeeds on all these inputs, because a failed probe falls back to H.264 at the configured
// size and the pipe still starts. The failure surfaces at the first ReadPacket, which reopens
// three times and then gives up.
TEST_P(LocalVideoBadInput, FallsBackThenFailsAfterThreeReopens) {
  const BadInputCase& c = GetParam();
  testing_support::TempDir dir;
  std::string path = dir.path() + "/missing.mp4";
  const std::string name = c.name;
  if (name == "TextRenamedMp4") {
    path = dir.path() + "/notes.mp4";
    ASSERT_EQ(
        testing_support::RunShell("echo 'these are meeting notes, not a video' > '" + path + "'")
            .exit_code,
        0);
  } else if (name == "Vp9Webm") {
    // This is a playable video whose codec the probe does not accept. Its 160x120 size differs
    // from the configured 640x360, so the size checks below show that the fallback geometry was
    // used.
    path = Media("vp9.webm", Lavfi("160x120") + "-c:v libvpx-vp9");
    ASSERT_FALSE(path.empty());
  }
  AppConfigV2 config = LocalConfig(path);
  // Replaces the 5000 ms from LocalConfig, so that the three reopens do not pause. It is also the
  // wait_ms=0 expected in the log.
  config.rtsp_reconnect_ms = 0;
  config.camera_width = 640;
  config.camera_height = 360;
  RtspSource source(config);

  testing_support::LogCapture capture;
  ASSERT_TRUE(source.Open()) << "the probe falls back and the pipe starts: " << source.LastError();
  EXPECT_EQ(source.OutputCodec(), InputCodec::kH264);
  EXPECT_EQ(source.OutputWidth(), 640);
  EXPECT_EQ(source.OutputHeight(), 360);
  // Although Open returned true, LastError still holds the reason the probe failed. It must be
  // checked before ReadPacket, which replaces it with the retry budget text.
  EXPECT_NE(source.LastError().find(c.detail), std::string::npos) << source.LastError();
  CompressedPacket packet;
  EXPECT_FALSE(source.ReadPacket(&packet));
  const std::string log = capture.Stop();
  EXPECT_EQ(source.LastError(), "RTSP reconnect exceeded retry budget");
  EXPECT_NE(log.find("Local video probe failed, fallback to configured geometry and default "
                     "H264. detail="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" fallback_size=640x360"), std::string::npos) << log;
  EXPECT_EQ(testing_support::CountOccurrences(
                log, "Local video source reopening after read failure, wait_ms=0"),
            3u)
      << log;
  EXPECT_EQ(log.find("Local video reached EOF"), std::string::npos)
      << "a failing ffmpeg is not an end of file: " << log;
  EXPECT_TRUE(packet.Empty());

  source.Close();
  EXPECT_TRUE(testing_support::CaptureFilesOf(getpid()).empty());
  EXPECT_TRUE(testing_support::ChildProcesses().empty());
}

INSTANTIATE_TEST_SUITE_P(Files, LocalVideoBadInput,
                         ::testing::Values(BadInputCase{"MissingFile", "No such file or directory"},
                                           BadInputCase{"TextRenamedMp4", "Invalid data found"},
                                           BadInputCase{"Vp9Webm",
                                                        "Unsupported codec from ffprobe: vp9"}),
                         [](const ::testing::TestParamInfo<BadInputCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(LocalVideoSource, HostilePathIsPassedIntactAndRunsNothing) {
  const std::string clip =
      Media("h264.mp4", Lavfi("320x240") + "-c:v libx264 -pix_fmt yuv420p -g 5");
  ASSERT_FALSE(clip.empty());
  testing_support::TempDir dir;
  // The shell of every command runs in this process's working directory: that is where an
  // injected `touch` would leave its marker.
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // Each marker stands behind a different piece of shell syntax: both forms of command
  // substitution, the separators ; & and |, and for m6 a single quote that would close a quoted
  // string. There is no slash, so the whole text is one valid file name.
  const std::string name =
      "it's a \"clip\" $(touch m1) `touch m2`; touch m3 & touch m4 | touch m5 ' ; touch m6 '.mp4";
  const std::string path = dir.path() + "/" + name;
  ASSERT_EQ(testing_support::RunShell("cp '" + clip + "' " + ShellEscape(path)).exit_code, 0);

  RtspSource source(LocalConfig(path));
  ASSERT_TRUE(source.Open()) << source.LastError();
  EXPECT_EQ(source.OutputCodec(), InputCodec::kH264);
  EXPECT_EQ(source.OutputWidth(), 320);
  std::vector<CompressedPacket> pass = ReadOnePass(&source);
  EXPECT_EQ(source.LastError(), "ffmpeg elementary pipe reached EOF");
  source.Close();
  const std::string listing = testing_support::RunShell("ls -A").out;
  // The working directory belongs to the process, so it is restored before the results are judged
  // and before TempDir goes out of scope.
  ASSERT_EQ(chdir(old_cwd), 0);
  EXPECT_FALSE(pass.empty());
  for (const char* marker : {"m1", "m2", "m3", "m4", "m5", "m6"}) {
    // The clip's own name also contains "m1" to "m6", but none of them is followed by a line break
    // there. Searching with the "\n" therefore matches a marker file and not the clip.
    EXPECT_EQ(listing.find(std::string(marker) + "\n"), std::string::npos)
        << "a command hidden in the path ran: " << marker;
  }
}

TEST(CaptureFiles, PlantedLinksUnderTmpAreNeitherFollowedNorReplaced) {
  testing_support::TempDir dir;
  const std::string victim = dir.path() + "/victim.txt";
  ASSERT_EQ(testing_support::RunShell("printf 'precious' > '" + victim + "'").exit_code, 0);
  // Plant links at the names a named capture file would take.
  std::vector<std::string> planted;
  // The names carry the process id and a monotonic millisecond, so a run of them is covered: a
  // start of 1000 plants 1000 to 1039.
  const uint64_t now = MonotonicMs();
  for (uint64_t ms = now; ms < now + 40; ++ms) {
    const std::string link =
        "/tmp/rk3588_rtsp_ffprobe_" + std::to_string(getpid()) + "_" + std::to_string(ms) + ".log";
    // symlink fails if the name already exists. Recording just the links made here keeps the
    // cleanup below from removing files that belong to something else.
    if (symlink(victim.c_str(), link.c_str()) == 0) planted.push_back(link);
  }
  ASSERT_FALSE(planted.empty());

  AppConfigV2 config = LocalConfig(dir.path() + "/missing.mp4");
  RtspSource source(config);
  // Called directly, ahead of the probe, so that the test holds the descriptor and can inspect the
  // file behind it with fstat.
  const int capture = source.PrepareStderrCapture("ffprobe");
  ASSERT_GE(capture, 0);
  struct stat info {};
  ASSERT_EQ(fstat(capture, &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode)) << "the capture file must be a new regular file";
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 0);
  EXPECT_EQ(info.st_nlink, 0u) << "the capture file must have no name that could be left behind";
  source.ProbeStreamInfo();
  EXPECT_NE(source.LastError().find("No such file or directory"), std::string::npos)
      << "the tool's standard error is still captured: " << source.LastError();

  EXPECT_EQ(testing_support::ReadFile(victim), "precious");
  for (const std::string& link : planted) {
    // lstat looks at the link itself. stat would follow it and report the victim, a regular file,
    // even where the link is intact.
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << link;
    unlink(link.c_str());
  }
  source.Close();
  EXPECT_TRUE(testing_support::CaptureFilesOf(getpid()).empty());
}

TEST(CaptureFiles, ProbeLeavesNoCaptureFileBehind) {
  const std::string clip =
      Media("h264.mp4", Lavfi("320x240") + "-c:v libx264 -pix_fmt yuv420p -g 5");
  ASSERT_FALSE(clip.empty());
  RtspSource source(LocalConfig(clip));
  // The probe runs without Open, so no reading pipe is started. A descriptor still held at the end
  // would therefore come from the probe, unlike in the clip test, where an open source keeps one
  // for its running ffmpeg.
  source.ProbeStreamInfo();
  EXPECT_EQ(source.OutputCodec(), InputCodec::kH264);
  EXPECT_TRUE(testing_support::CaptureFilesOf(getpid()).empty());
  EXPECT_LT(source.stderr_capture_fd(), 0);
}

}  // namespace
}  // namespace velkor
