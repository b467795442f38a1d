#include "common/app_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace velkor {
namespace {

// Runs Parse over a command line and keeps what it wrote to stderr.
struct ParseResult {
  bool ok = false;
  AppConfigV2 config;
  std::string err;
};

ParseResult ParseArgs(std::initializer_list<const char*> args) {
  std::vector<std::string> words = {"tesmora"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  ParseResult result;
  ::testing::internal::CaptureStderr();
  result.ok = AppConfigV2::Parse(static_cast<int>(words.size()), argv.data(), &result.config);
  result.err = ::testing::internal::GetCapturedStderr();
  return result;
}

TEST(AppConfigParse, NoArgumentsKeepsDefaults) {
  const ParseResult r = ParseArgs({});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.config.source, kV4l2);
  EXPECT_EQ(r.config.device, "/dev/video0");
  EXPECT_TRUE(r.config.enable_main && r.config.enable_sub && r.config.enable_ai);
  EXPECT_EQ(r.config.streams, "main,sub,ai");
  EXPECT_EQ(r.config.output_width, 1280);
  EXPECT_EQ(r.config.bitrate, 4000000);
  EXPECT_EQ(r.config.rtsp_port, 8554);
  EXPECT_EQ(r.config.http_port, 8080);
  EXPECT_TRUE(r.err.empty());
}

TEST(AppConfigParse, NullConfigFails) {
  char name[] = "tesmora";
  char* argv[] = {name, nullptr};
  EXPECT_FALSE(AppConfigV2::Parse(1, argv, nullptr));
}

TEST(AppConfigParse, LongAndShortOptionsSetEveryField) {
  const ParseResult r = ParseArgs({"-S", "rtsp",    "-d", "/dev/video3", "-u", "rtsp://cam/live",
                                   "-U", "u",       "-A", "p",           "-m", "m.rknn",
                                   "-w", "1280",    "-h", "720",         "-W", "1920",
                                   "-H", "1080",    "-x", "320",         "-y", "240",
                                   "-X", "800",     "-Y", "600",         "-f", "25",
                                   "-b", "2000000", "-p", "9554",        "-a", "app",
                                   "-s", "main0",   "-q", "sub0",        "-i", "ai0",
                                   "-k", "sub",     "-I", "/tmp/d",      "-e", "5",
                                   "-t", "100",     "-r", "200",         "-P", "300",
                                   "-n", "50",      "-j", "a.mjpg",      "-o", "b.h264",
                                   "-D"});
  ASSERT_TRUE(r.ok) << r.err;
  const AppConfigV2& c = r.config;
  EXPECT_EQ(c.source, kRtsp);
  EXPECT_EQ(c.device, "/dev/video3");
  EXPECT_EQ(c.rtsp_input_url, "rtsp://cam/live");
  EXPECT_EQ(c.rtsp_username, "u");
  EXPECT_EQ(c.rtsp_password, "p");
  EXPECT_EQ(c.model, "m.rknn");
  EXPECT_EQ(c.camera_width, 1280);
  EXPECT_EQ(c.camera_height, 720);
  EXPECT_EQ(c.output_width, 1920);
  EXPECT_EQ(c.output_height, 1080);
  EXPECT_EQ(c.sub_width, 320);
  EXPECT_EQ(c.sub_height, 240);
  EXPECT_EQ(c.ai_width, 800);
  EXPECT_EQ(c.ai_height, 600);
  EXPECT_EQ(c.fps, 25);
  EXPECT_EQ(c.bitrate, 2000000);
  EXPECT_EQ(c.rtsp_port, 9554);
  EXPECT_EQ(c.rtsp_app, "app");
  EXPECT_EQ(c.rtsp_stream, "main0");
  EXPECT_EQ(c.sub_stream, "sub0");
  EXPECT_EQ(c.ai_stream, "ai0");
  EXPECT_TRUE(!c.enable_main && c.enable_sub && !c.enable_ai);
  EXPECT_EQ(c.dump_ai_input_dir, "/tmp/d");
  EXPECT_EQ(c.dump_ai_input_every, 5);
  EXPECT_EQ(c.rtsp_timeout_ms, 100);
  EXPECT_EQ(c.rtsp_reconnect_ms, 200);
  EXPECT_EQ(c.perf_interval_ms, 300);
  EXPECT_EQ(c.frame_limit, 50);
  EXPECT_TRUE(c.dump_mjpg);
  EXPECT_EQ(c.dump_mjpg_path, "a.mjpg");
  EXPECT_TRUE(c.dump_h264);
  EXPECT_EQ(c.dump_h264_path, "b.h264");
  EXPECT_TRUE(c.detail_info);
}

TEST(AppConfigParse, EventOptionsAreLongOnlyAndOffByDefault) {
  ParseResult r = ParseArgs({});
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.config.events_file.empty() && r.config.mqtt_url.empty() &&
              r.config.mqtt_password_file.empty());
  EXPECT_EQ(r.config.mqtt_topic_prefix, "tesmora");
  EXPECT_EQ(r.config.track_end_ms, 1000);
  EXPECT_FALSE(r.config.overlay_tracks);
  EXPECT_EQ(r.config.snapshot_keep, 100);
  EXPECT_TRUE(r.config.snapshot_dir.empty());
  r = ParseArgs({"--events-file", "e.jsonl", "--mqtt-url", "mqtt://cam@broker:1884",
                 "--mqtt-password-file", "pw", "--mqtt-topic-prefix", "site/a", "--track-end-ms",
                 "2500", "--overlay-tracks", "--snapshot-keep", "1000", "--snapshot-dir", "shots",
                 "-D"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.config.events_file, "e.jsonl");
  EXPECT_EQ(r.config.mqtt_url, "mqtt://cam@broker:1884");
  EXPECT_EQ(r.config.mqtt_password_file, "pw");
  EXPECT_EQ(r.config.mqtt_topic_prefix, "site/a");
  EXPECT_EQ(r.config.track_end_ms, 2500);
  EXPECT_TRUE(r.config.overlay_tracks);
  EXPECT_EQ(r.config.snapshot_keep, 1000);
  EXPECT_EQ(r.config.snapshot_dir, "shots");
  EXPECT_TRUE(r.config.detail_info) << "the short options around them still work";
}

// Zones and lines are read in the order given and checked against the picture size given after
// them; the border of the picture is inside it.
TEST(AppConfigParse, ZonesAndLinesAreRepeatableAndNoneByDefault) {
  ParseResult r = ParseArgs({});
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.config.zones.empty() && r.config.lines.empty());
  r = ParseArgs({"--zone", "door=0,0;640,0;641.5,360;0,360", "--line", "gate=10,20;30,40", "--zone",
                 "lot=1,2;3,4;5,6", "--camera-width", "642", "--camera-height", "360"});
  ASSERT_TRUE(r.ok) << r.err;
  ASSERT_EQ(r.config.zones.size(), 2u);
  EXPECT_EQ(r.config.zones[0].name, "door");
  ASSERT_EQ(r.config.zones[0].points.size(), 4u);
  EXPECT_DOUBLE_EQ(r.config.zones[0].points[2].x, 641.5);
  EXPECT_DOUBLE_EQ(r.config.zones[0].points[2].y, 360.0);
  EXPECT_EQ(r.config.zones[1].name, "lot");
  ASSERT_EQ(r.config.lines.size(), 1u);
  EXPECT_EQ(r.config.lines[0].name, "gate");
  EXPECT_DOUBLE_EQ(r.config.lines[0].points[1].y, 40.0);
}

TEST(AppConfigParse, LaterOptionsOverrideEarlier) {
  ParseResult r =
      ParseArgs({"--localvideo", "a.mp4", "--source", "rtsp", "--rtsp-input-url", "rtsp://x/y"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.config.source, kRtsp);
  r = ParseArgs({"--source", "rtsp", "--localvideo", "a.mp4"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.config.source, kLocalVideo);
  EXPECT_EQ(r.config.localvideo, "a.mp4");
}

struct NumberCase {
  const char* text;
  int32_t expected;
};

class NumericOption : public ::testing::TestWithParam<NumberCase> {};

// --perf-interval-ms takes any number (0 or less turns the periodic lines off), so it shows the
// conversion alone.
TEST_P(NumericOption, ConvertsWithoutChecks) {
  const ParseResult r = ParseArgs({"--perf-interval-ms", GetParam().text});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.config.perf_interval_ms, GetParam().expected);
  EXPECT_TRUE(r.err.empty()) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Values, NumericOption,
                         ::testing::Values(NumberCase{"abc", 0}, NumberCase{"25fps", 25},
                                           NumberCase{"-7", -7}, NumberCase{"", 0},
                                           NumberCase{"99999999999999999999", INT32_MAX},
                                           NumberCase{"-99999999999999999999", INT32_MIN}));

struct StreamsCase {
  const char* arg;
  bool ok;
  bool main, sub, ai;
  const char* err;
};

class StreamsOption : public ::testing::TestWithParam<StreamsCase> {};

TEST_P(StreamsOption, EnablesRolesOrFails) {
  const StreamsCase& c = GetParam();
  const ParseResult r = ParseArgs({"--streams", c.arg});
  EXPECT_EQ(r.ok, c.ok);
  EXPECT_EQ(r.err, c.err);
  if (c.ok) {
    EXPECT_EQ(r.config.enable_main, c.main);
    EXPECT_EQ(r.config.enable_sub, c.sub);
    EXPECT_EQ(r.config.enable_ai, c.ai);
    EXPECT_EQ(r.config.streams, c.arg);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, StreamsOption,
    ::testing::Values(
        StreamsCase{"ai", true, false, false, true, ""},
        StreamsCase{" Main , AI ", true, true, false, true, ""},
        StreamsCase{"main,,sub", true, true, true, false, ""},
        StreamsCase{"m a i n", true, true, false, false, ""},
        StreamsCase{",", false, false, false, false,
                    "--streams requires at least one valid role from: main,sub,ai\n"},
        StreamsCase{"main,foo", false, false, false, false,
                    "Unsupported stream role in --streams: foo (allowed: main,sub,ai)\n"
                    "--streams requires at least one valid role from: main,sub,ai\n"},
        StreamsCase{"Fo O", false, false, false, false,
                    "Unsupported stream role in --streams: foo (allowed: main,sub,ai)\n"
                    "--streams requires at least one valid role from: main,sub,ai\n"}));

struct FailureCase {
  std::vector<const char*> args;
  const char* err;
};

class ValidationMessage : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ValidationMessage, FailsWithExactMessage) {
  const FailureCase& c = GetParam();
  std::vector<std::string> words = {"tesmora"};
  for (const char* a : c.args) words.emplace_back(a);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  AppConfigV2 config;
  ::testing::internal::CaptureStderr();
  const bool ok = AppConfigV2::Parse(static_cast<int>(words.size()), argv.data(), &config);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ValidationMessage,
    ::testing::Values(
        FailureCase{{"--source", "rtsp"}, "--source rtsp requires --rtsp-input-url\n"},
        FailureCase{{"--source", "localvideo"}, "--source localvideo requires --localvideo\n"},
        FailureCase{{"--source", "RTSP"}, "Unsupported source type: RTSP\n"},
        FailureCase{{"--dump-ai-input-every", "-3"}, "--dump-ai-input-every must be >= 0\n"},
        // Settings that can never work: refused once here, not at every picture.
        FailureCase{{"--rtsp-port", "70000"}, "--rtsp-port must be from 1 to 65535: 70000\n"},
        FailureCase{{"--rtsp-port", "-1"}, "--rtsp-port must be from 1 to 65535: -1\n"},
        FailureCase{{"--rtsp-port", "0"}, "--rtsp-port must be from 1 to 65535: 0\n"},
        FailureCase{{"--http-port", "70000"}, "--http-port must be from 0 to 65535: 70000\n"},
        FailureCase{{"--http-port", "-1"}, "--http-port must be a number from 0 to 65535: -1\n"},
        FailureCase{{"--http-port", ""}, "--http-port must be a number from 0 to 65535: \n"},
        FailureCase{{"--camera-width", "1", "--camera-height", "1"},
                    "--camera-width must be an even number from 2 to 16384: 1\n"},
        FailureCase{{"--output-height", "721"},
                    "--output-height must be an even number from 2 to 16384: 721\n"},
        FailureCase{{"--output-width", "-640"},
                    "--output-width must be an even number from 2 to 16384: -640\n"},
        FailureCase{{"--sub-width", "0"},
                    "--sub-width must be an even number from 2 to 16384: 0\n"},
        FailureCase{{"--ai-height", "333"},
                    "--ai-height must be an even number from 2 to 16384: 333\n"},
        FailureCase{{"--ai-width", "16386"},
                    "--ai-width must be an even number from 2 to 16384: 16386\n"},
        FailureCase{
            {"--rtsp-app", "a/b"}, "--rtsp-app must be a non-empty name without '/', '?', '#', '%', spaces or characters beyond ASCII: a/b\n"},
        FailureCase{{"--sub-stream", ""},
                    "--sub-stream must be a non-empty name without '/', '?', '#', '%', spaces or characters beyond ASCII: \n"},
        FailureCase{{"--rtsp-stream", "cam era"}, "--rtsp-stream must be a non-empty name without '/', '?', '#', '%', spaces or characters beyond ASCII: cam era\n"},
        FailureCase{
            {"--ai-stream", "cam?ai"}, "--ai-stream must be a non-empty name without '/', '?', '#', '%', spaces or characters beyond ASCII: cam?ai\n"},
        FailureCase{{"--rtsp-app", "caf\xc3\xa9"},
                    "--rtsp-app must be a non-empty name without '/', '?', '#', '%', spaces or characters beyond ASCII: caf\xc3\xa9\n"},
        FailureCase{{"--ai-stream", "camera"},
                    "--ai-stream must differ from --rtsp-stream: camera\n"},
        FailureCase{{"--streams", "sub,ai", "--sub-stream", "x", "--ai-stream", "x"},
                    "--ai-stream must differ from --sub-stream: x\n"},
        FailureCase{{"--track-end-ms", "0"}, "--track-end-ms must be at least 1: 0\n"},
        FailureCase{{"--mqtt-password-file", "pw"}, "--mqtt-password-file requires --mqtt-url\n"},
        FailureCase{{"--snapshot-keep", "0"}, "--snapshot-keep must be from 1 to 1000: 0\n"},
        FailureCase{{"--snapshot-keep", "1001"}, "--snapshot-keep must be from 1 to 1000: 1001\n"},
        // The 2D engine scales by 1/16 to 16: a stream side must be within that of the input.
        FailureCase{{"--streams", "ai", "--ai-width", "2", "--ai-height", "2"},
                    "--ai-width must be from 120 to 16384 for --camera-width 1920 (the 2D engine scales by "
                    "1/16 to 16): 2\n"},
        FailureCase{{"--camera-width", "640", "--camera-height", "360", "--sub-height", "20"},
                    "--sub-height must be from 24 to 5760 for --camera-height 360 (the 2D engine scales by "
                    "1/16 to 16): 20\n"},
        FailureCase{
            {"--camera-width", "64", "--camera-height", "64"},
            "--output-width must be from 4 to 1024 for --camera-width 64 (the 2D engine scales by "
            "1/16 to 16): 1280\n"},
        // Negative and zero values that no part can use.
        FailureCase{{"--ai-width", "-2"},
                    "--ai-width must be an even number from 2 to 16384: -2\n"},
        FailureCase{{"--ai-height", "-1"},
                    "--ai-height must be an even number from 2 to 16384: -1\n"},
        FailureCase{{"--fps", "-5"}, "--fps must be from 1 to 240: -5\n"},
        // A number is read as the leading digits of what was typed; a refused one is shown as
        // typed, with the value read.
        FailureCase{{"--fps", "abc"}, "--fps must be from 1 to 240: abc (read as 0)\n"},
        FailureCase{{"-f", "300fps"}, "--fps must be from 1 to 240: 300fps (read as 300)\n"},
        FailureCase{{"--bitrate", "4M"},
                    "--bitrate must be from 2000 to 200000000: 4M (read as 4)\n"},
        FailureCase{{"--rtsp-port", "port"},
                    "--rtsp-port must be from 1 to 65535: port (read as 0)\n"},
        FailureCase{{"--camera-width", "99999999999"},
                    "--camera-width must be an even number from 2 to 16384: 99999999999 (read as "
                    "2147483647)\n"},
        FailureCase{{"--sub-width", "3e2"},
                    "--sub-width must be an even number from 2 to 16384: 3e2 (read as 3)\n"},
        FailureCase{{"--streams", "ai", "--ai-width", "64x"},
                    "--ai-width must be from 120 to 16384 for --camera-width 1920 (the 2D engine scales by "
                    "1/16 to 16): 64x (read as 64)\n"},
        FailureCase{{"--track-end-ms", "soon"},
                    "--track-end-ms must be at least 1: soon (read as 0)\n"},
        FailureCase{{"--frame-limit", "-1", "--fps", "25"},
                    "--frame-limit must be from 0 to 2147483647: -1\n"},
        // An option the program does not know: the scanner's diagnostic and where to look.
        FailureCase{{"--bogus"},
                    "tesmora: unrecognized option '--bogus'\n"
                    "Try 'tesmora --help' for the options.\n"},
        FailureCase{{"--fps"},
                    "tesmora: option '--fps' requires an argument\n"
                    "Try 'tesmora --help' for the options.\n"},
        FailureCase{{"-Q"},
                    "tesmora: invalid option -- 'Q'\n"
                    "Try 'tesmora --help' for the options.\n"},
        FailureCase{{"--bitrate", "-1"}, "--bitrate must be from 2000 to 200000000: -1\n"},
        FailureCase{{"--rtsp-timeout-ms", "-1"},
                    "--rtsp-timeout-ms must be from 0 to 2147483647: -1\n"},
        FailureCase{{"--rtsp-reconnect-ms", "-1"},
                    "--rtsp-reconnect-ms must be from 0 to 2147483647: -1\n"},
        FailureCase{{"--frame-limit", "-1"}, "--frame-limit must be from 0 to 2147483647: -1\n"},
        FailureCase{{"--rtsp-bind", "localhost"},
                    "--rtsp-bind must be an IPv4 or IPv6 address: localhost\n"},
        FailureCase{{"--rtsp-password", "p", "--rtsp-password-file", "/dev/null"},
                    "--rtsp-password and --rtsp-password-file exclude each other\n"},
        FailureCase{
            {"--rtsp-password-file", "/nonexistent/pw"},
            "--rtsp-password-file /nonexistent/pw: cannot open it: No such file or directory\n"}));

// Sizes and names of disabled roles are never used, so they are not refused; the ai stream's
// 0 follows the camera.
TEST(AppConfigParse, SettingsOfDisabledRolesAreNotChecked) {
  ParseResult r = ParseArgs({"--streams", "main", "--sub-width", "3", "--ai-stream", "camera"});
  EXPECT_TRUE(r.ok) << r.err;
  r = ParseArgs({"--ai-width", "0", "--ai-height", "0", "--rtsp-port", "65535"});
  EXPECT_TRUE(r.ok) << r.err;
  r = ParseArgs({"--streams", "main", "--ai-width", "-2"});
  EXPECT_TRUE(r.ok) << r.err;
}

TEST(AppConfigParse, DumpDirRaisesIntervalToOne) {
  ParseResult r = ParseArgs({"--dump-ai-input-dir", "/tmp/x"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.config.dump_ai_input_every, 1);
  r = ParseArgs({"--dump-ai-input-dir", "/tmp/x", "--dump-ai-input-every", "-3"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.config.dump_ai_input_every, 1);
  r = ParseArgs({"--dump-ai-input-dir", "/tmp/x", "-e", "4"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.config.dump_ai_input_every, 4);
}

TEST(AppConfigParse, HelpStopsBeforeChecks) {
  ::testing::internal::CaptureStdout();
  const ParseResult r = ParseArgs({"--source", "rtsp", "--help", "--bogus-after-help"});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.config.help);
  EXPECT_TRUE(r.err.empty()) << r.err;
  EXPECT_EQ(out.rfind("Usage: tesmora [options]\n", 0), 0u);
}

TEST(AppConfigParse, ShortHIsCameraHeightAndStrayWordsAreIgnored) {
  const ParseResult r = ParseArgs({"stray", "-h", "720", "another"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.config.camera_height, 720);
  EXPECT_FALSE(r.config.help);
}

TEST(AppConfigParse, RepeatedParsesStartFresh) {
  // A cluster of short options cut short by --help must not leak into the next scan.
  ::testing::internal::CaptureStdout();
  ParseResult r = ParseArgs({"-ZD"});
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok);
  r = ParseArgs({"-f", "12"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.config.fps, 12);
  EXPECT_FALSE(r.config.detail_info);
}

// The process list shows the argument memory: the password is overwritten there once read,
// whichever form gave it.
TEST(AppConfigParse, InputPasswordIsOverwrittenInTheArguments) {
  for (const std::vector<std::string>& form :
       {std::vector<std::string>{"--rtsp-password", "Hunter2secret"},
        std::vector<std::string>{"--rtsp-password=Hunter2secret"},
        std::vector<std::string>{"-AHunter2secret"}}) {
    std::vector<std::string> words = {"tesmora", "--source", "rtsp", "--rtsp-input-url",
                                      "rtsp://cam/x"};
    words.insert(words.end(), form.begin(), form.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    AppConfigV2 config;
    ASSERT_TRUE(AppConfigV2::Parse(static_cast<int>(words.size()), argv.data(), &config));
    EXPECT_EQ(config.rtsp_password, "Hunter2secret");
    for (const std::string& word : words) {
      EXPECT_EQ(std::string(word.c_str()).find("Hunter2"), std::string::npos) << word.c_str();
    }
  }
}

TEST(AppConfigParse, PasswordAndViewersComeFromFilesNoOtherUserCanChange) {
  testing_support::TempDir dir;
  const std::string password = dir.File("pw");
  const std::string viewers = dir.File("viewers");
  ASSERT_TRUE(testing_support::WriteFile(password, "s3 cr:et\nignored\n"));
  ASSERT_TRUE(testing_support::WriteFile(viewers, "alice:one\nbob:two\n"));
  ASSERT_EQ(chmod(password.c_str(), 0600), 0);
  ASSERT_EQ(chmod(viewers.c_str(), 0640), 0);
  ParseResult r = ParseArgs({"--rtsp-password-file", password.c_str(), "--rtsp-auth-file",
                             viewers.c_str(), "--rtsp-bind", "::1"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.config.rtsp_password, "s3 cr:et");
  ASSERT_EQ(r.config.rtsp_viewers.size(), 2u);
  EXPECT_EQ(r.config.rtsp_viewers[1].user, "bob");
  EXPECT_EQ(r.config.rtsp_viewers[1].password, "two");
  EXPECT_EQ(r.config.rtsp_bind, "::1");

  ASSERT_EQ(chmod(viewers.c_str(), 0666), 0);
  r = ParseArgs({"--rtsp-auth-file", viewers.c_str()});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, "--rtsp-auth-file " + viewers + ": other users can change it (chmod go-w)\n");
  ASSERT_EQ(chmod(viewers.c_str(), 0600), 0);
  ASSERT_TRUE(testing_support::WriteFile(viewers, "alice:one\nalice:two\n"));
  r = ParseArgs({"--rtsp-auth-file", viewers.c_str()});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, "--rtsp-auth-file " + viewers + ": line 2: the user is listed twice\n");
}

struct UrlCase {
  const char* url;
  const char* user;
  const char* password;
  const char* resolved;
  const char* display;
};

class RtspUrlRules : public ::testing::TestWithParam<UrlCase> {};

TEST_P(RtspUrlRules, ResolveAndMask) {
  AppConfigV2 c;
  c.rtsp_input_url = GetParam().url;
  c.rtsp_username = GetParam().user;
  c.rtsp_password = GetParam().password;
  EXPECT_EQ(c.ResolvedRtspInputUrl(), GetParam().resolved);
  EXPECT_EQ(c.DisplayRtspInputUrl(), GetParam().display);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtspUrlRules,
    ::testing::Values(
        UrlCase{"", "u", "p", "", ""},
        UrlCase{"rtsp://cam/live", "", "", "rtsp://cam/live", "rtsp://cam/live"},
        UrlCase{"rtsp://cam/live", "u", "p", "rtsp://u:p@cam/live", "rtsp://u:***@cam/live"},
        UrlCase{"rtsp://cam/live", "u", "", "rtsp://u@cam/live", "rtsp://***@cam/live"},
        UrlCase{"rtsp://a:b@cam/live", "u", "p", "rtsp://a:b@cam/live", "rtsp://a:***@cam/live"},
        UrlCase{"rtsp://a@cam/live", "", "", "rtsp://a@cam/live", "rtsp://***@cam/live"},
        UrlCase{"rtsp://a:b@cam", "", "", "rtsp://a:b@cam", "rtsp://a:***@cam"},
        UrlCase{"rtsp://cam/path@x", "u", "p", "rtsp://u:p@cam/path@x", "rtsp://u:***@cam/path@x"},
        UrlCase{"rtsp://cam/path@x", "", "", "rtsp://cam/path@x", "rtsp://cam/path@x"},
        UrlCase{"rtsps://a:b@cam/live", "u", "p", "rtsps://a:b@cam/live", "rtsps://a:b@cam/live"},
        UrlCase{"/videos/a.mp4", "u", "p", "/videos/a.mp4", "/videos/a.mp4"},
        // Passwords holding URL punctuation stay fully masked.
        UrlCase{"rtsp://cam:554/live", "u", "p@ss:w/rd", "rtsp://u:p@ss:w/rd@cam:554/live",
                "rtsp://u:***@cam:554/live"},
        UrlCase{"rtsp://a:p@ss@cam/live", "", "", "rtsp://a:p@ss@cam/live",
                "rtsp://a:***@cam/live"}));

}  // namespace
}  // namespace velkor
