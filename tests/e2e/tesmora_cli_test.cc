// Runs the real tesmora binary for its usage text, validation messages and exit codes, and both
// programs for their version.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

using testing_support::RunProcess;

// The full path matters beyond starting the program: the usage text and the option errors repeat
// the name it was started with, so the expected messages are built from this same string.
const std::string kTesmora = std::string(TESMORA_BINARY_DIR) + "/tesmora";
const std::string kPellam = std::string(TESMORA_BINARY_DIR) + "/pellam";

// The help test compares this text whole, spacing and line order included, so a changed option or
// default in the program has to be changed here as well. Each %s stands for the program name, once
// in the usage line and once in each of the five examples.
const char
    kUsage
        [] =
            "Usage: %s [options]\n"
            "  --source <v4l2|rtsp|localvideo>  输入源类型，默认 v4l2\n"
            "  --device <path>                  V4L2 设备节点，默认 /dev/video0\n"
            "  --rtsp-input-url <url>           RTSP 输入地址\n"
            "  --rtsp-username <value>          RTSP 用户名，可选\n"
            "  --rtsp-password <value>          RTSP 密码，可选\n"
            "  --localvideo <path>              本地视频文件路径，处理完毕后循环播放\n"
            "  --model <path>                   RKNN 模型路径\n"
            "  --camera-width <value>           输入宽度，默认 1920\n"
            "  --camera-height <value>          输入高度，默认 1080\n"
            "  --output-width <value>           主码流宽度，默认 1280\n"
            "  --output-height <value>          主码流高度，默认 720\n"
            "  --sub-width <value>              副码流宽度，默认 640\n"
            "  --sub-height <value>             副码流高度，默认 480\n"
            "  --ai-width <value>               AI 调试流宽度，默认跟随输入宽度\n"
            "  --ai-height <value>              AI 调试流高度，默认跟随输入高度\n"
            "  --fps <value>                    编码目标帧率，默认 30\n"
            "  --bitrate <value>                主码流码率，默认 4000000\n"
            "  --rtsp-port <value>              本地 RTSP 服务端口，默认 8554\n"
            "  --rtsp-app <value>               RTSP app 名称，默认 live\n"
            "  --rtsp-stream <value>            主码流名称，默认 camera\n"
            "  --sub-stream <value>             副码流名称，默认 camera_sub\n"
            "  --ai-stream <value>              AI 调试流名称，默认 camera_ai\n"
            "  --streams <items>                启用的输出流组合，逗号分隔: main,sub,ai\n"
            "  --dump-ai-input-dir <path>       导出送入 NPU 的 640x640 RGB 输入图目录\n"
            "  --dump-ai-input-every <value>    每隔 N 帧导出一张 AI 输入图，默认 0(关闭)\n"
            "  --rtsp-timeout-ms <value>        RTSP 读超时，默认 5000\n"
            "  --rtsp-reconnect-ms <value>      RTSP 重连间隔，默认 1000\n"
            "  --perf-interval-ms <value>       PERF 输出周期，默认 1000\n"
            "  --frame-limit <value>            处理 N 帧后退出，0 为不限制\n"
            "  --detail-info                    打印详细日志\n"
            "  --events-file <path>             跟踪事件追加写入该文件，每行一个 JSON，默认关闭\n"
            "  --mqtt-url <url>                 跟踪事件发布到 MQTT: mqtt://[user@]host[:port]，默认关闭\n"
            "  --mqtt-password-file <path>      MQTT 密码文件，仅属主可读\n"
            "  --mqtt-topic-prefix <value>      MQTT 主题前缀，默认 tesmora\n"
            "  --track-end-ms <value>           目标消失多久后结束跟踪，默认 1000\n"
            "  --overlay-tracks                 AI 调试流按跟踪预测位置画框并标注 id\n"
            "  --rtsp-password-file <path>      从文件首行读取 RTSP 输入密码\n"
            "  --rtsp-auth-file <path>          观看认证文件，每行 user:password，默认不认证\n"
            "  --rtsp-bind <addr>               本地 RTSP 服务监听地址，默认所有接口\n"
            "  --http-port <value>              网页与 HTTP 接口端口，默认 8080，0 为关闭\n"
            "  --help                           显示帮助\n"
            "  --version                        显示程序名与版本\n"
            "  --metrics-token-file <path>      /metrics 的 Bearer 令牌文件(首行)，默认不用令牌\n"
            "  --rtsp-reconnect-attempts <value> 输入断开后连续重连次数，默认 3，0 为一直重连\n"
            "  --zone <name=x1,y1;...>          区域多边形(输入画面像素)，3 到 32 个点，可重复，默认无\n"
            "  --line <name=x1,y1;x2,y2>        计数线段(输入画面像素)，可重复，默认无\n"
            "  --snapshot-keep <value>          保留最近 N 个事件的 JPEG 截图(1-1000)，默认 100\n"
            "  --snapshot-dir <path>            事件截图存为 <id>.jpg，只留最近 N 个，默认关闭\n"
            "\n"
            "Examples:\n"
            "  %s --source v4l2 --device /dev/video0 --model model/yolov8n_rk3588.rknn\n"
            "  %s --source rtsp --rtsp-input-url rtsp://192.168.1.64:554/live --rtsp-username admin --rtsp-password 908172\n"
            "  %s --source localvideo --localvideo ./videos/demo.mp4 --model model/yolov8n_rk3588.rknn\n"
            "  %s --source rtsp --rtsp-input-url rtsp://192.168.1.64:554/live --streams ai\n"
            "  %s --source rtsp --rtsp-input-url rtsp://192.168.1.64:554/live --streams main,ai\n";

// Builds the exact help output for a program started under the given name. It fills in the
// placeholders by plain replacement, so the text is never used as a printf format.
std::string ExpectedUsage(const std::string& program) {
  std::string text = kUsage;
  // Every round searches again from the start and ends when no %s is left. The program name must
  // therefore not contain %s itself, or the loop would keep finding it. The 2 is the length of the
  // placeholder.
  for (size_t pos; (pos = text.find("%s")) != std::string::npos;) text.replace(pos, 2, program);
  return text;
}

TEST(TesmoraCli, HelpPrintsUsageAndExitsZero) {
  // --source rtsp without an address is an error on its own, as the first case of the failure
  // table shows. Putting it before --help proves that help is printed without running that check.
  const auto r = RunProcess({kTesmora, "--source", "rtsp", "--help"}, 10000);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, ExpectedUsage(kTesmora));
  // Help that was asked for belongs on stdout, so stderr has to stay empty.
  EXPECT_TRUE(r.err.empty()) << r.err;
  // -Z gives the same text and status 0, whereas the unknown long option in the failure table ends
  // with status 1.
  const auto short_form = RunProcess({kTesmora, "-Z"}, 10000);
  EXPECT_EQ(short_form.exit_code, 0);
  EXPECT_EQ(short_form.out, ExpectedUsage(kTesmora));
}

// One rejected command line and the complaint it must cause.
struct CliFailure {
  // Options only; the test puts the program path in front.
  std::vector<std::string> args;
  std::string err_contains;  // exact messages are compared whole where the program owns them
  // True compares all of stderr, so an additional line fails the case too. False only looks for
  // the text somewhere in stderr, which suits cases that check just the start of a message.
  bool exact;
};

// Holds no state of its own; it only carries the parameter, and gtest runs the test body once for
// each row of the table below.
class TesmoraCliFailure : public ::testing::TestWithParam<CliFailure> {};

// Every row must be refused during start-up: status 1, the message on stderr and no usage text on
// stdout.
TEST_P(TesmoraCliFailure, ExitsOneWithMessageOnStderr) {
  std::vector<std::string> argv = {kTesmora};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  const auto r = RunProcess(argv, 10000);
  // Checked apart from the exit code, because a bad value that was accepted could leave the
  // program running until the 10 seconds are over, and this tells that apart from a wrong status.
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  if (GetParam().exact) {
    EXPECT_EQ(r.err, GetParam().err_contains);
  } else {
    EXPECT_NE(r.err.find(GetParam().err_contains), std::string::npos) << r.err;
  }
  // A mistyped option should leave a short message, not bury it under the whole help text, which
  // would appear on stdout.
  EXPECT_EQ(r.out.find("Usage:"), std::string::npos) << "no usage text on errors";
}

// Rows have no names, so gtest numbers them and a row inserted in the middle renumbers those after
// it. Several rows sit just past a rule: one unknown role rejects the whole list even though main
// is valid, and port 0 is in range for HTTP but not for RTSP. Points are counted from 1, and a
// trailing ';' opens an empty third point. The bounds follow the camera size, so x=700 fails at
// 640x360, while a row that gives no size is measured against 1920x1080.
INSTANTIATE_TEST_SUITE_P(
    Messages, TesmoraCliFailure,
    ::
        testing::
            Values(
                CliFailure{{"--source", "rtsp"}, "--source rtsp requires --rtsp-input-url\n", true},
                CliFailure{{"--source", "localvideo"},
                           "--source localvideo requires --localvideo\n",
                           true},
                CliFailure{{"--source", "file"}, "Unsupported source type: file\n", true},
                CliFailure{{"--streams", ","},
                           "--streams requires at least one valid role from: main,sub,ai\n",
                           true},
                CliFailure{{"--streams", "main,foo"},
                           "Unsupported stream role in --streams: foo (allowed: main,sub,ai)\n"
                           "--streams requires at least one valid role from: main,sub,ai\n",
                           true},
                CliFailure{
                    {"--dump-ai-input-every", "-3"}, "--dump-ai-input-every must be >= 0\n", true},
                CliFailure{
                    {"--rtsp-port", "70000"}, "--rtsp-port must be from 1 to 65535: 70000\n", true},
                CliFailure{
                    {"--http-port", "70000"}, "--http-port must be from 0 to 65535: 70000\n", true},
                CliFailure{{"--http-port", "80a"},
                           "--http-port must be a number from 0 to 65535: 80a\n",
                           true},
                CliFailure{
                    {"--rtsp-app", "a/b"},
                    "--rtsp-app must be a non-empty name without '/', '?', '#', '%', spaces or characters beyond ASCII: a/b\n",
                    true},
                CliFailure{{"--fps", "-5"}, "--fps must be from 1 to 240: -5\n", true},
                CliFailure{
                    {"--fps", "abc"}, "--fps must be from 1 to 240: abc (read as 0)\n", true},
                CliFailure{
                    {"--no-such-option"},
                    kTesmora +
                        ": unrecognized option '--no-such-option'\nTry '" + kTesmora + " --help' for the options.\n",
                    true},
                CliFailure{{"--zone", "door=1,1;5,5"},
                           "--zone door: a zone needs 3 to 32 points, 2 given\n",
                           true},
                CliFailure{{"--zone", "door=" +
                                          [] {
                                            // Builds the shortest list that is too long. This
                                            // first point plus the 32 added by the loop make 33,
                                            // one above the limit of 32.
                                            std::string points = "0,0";
                                            // The bound is inclusive, so the text runs
                                            // "0,0;1,9;2,9" and so on up to "32,9". The separator
                                            // goes in front of each added point, which avoids a
                                            // trailing ';' that would be read as an empty point.
                                            for (int i = 1; i <= 32; ++i)
                                              points += ";" + std::to_string(i) + ",9";
                                            // The expected message says "more given" without a
                                            // number, unlike the two-point case above, which
                                            // reports its count.
                                            return points;
                                          }()},
                           "--zone door: a zone needs 3 to 32 points, more given\n",
                           true},
                CliFailure{{"--camera-width", "640", "--camera-height", "360", "--zone",
                            "door=10,10;700,10;10,300"},
                           "--zone door: point 2 (700,10) is outside the 640x360 input picture "
                           "(--camera-width, --camera-height)\n",
                           true},
                CliFailure{{"--line", "gate=10,10;10,-1"},
                           "--line gate: point 2 (10,-1) is outside the 1920x1080 input picture "
                           "(--camera-width, --camera-height)\n",
                           true},
                CliFailure{{"--line", "a/b=0,0;9,9"},
                           "--line name must be non-empty, without '/', '+' or '#': a/b=0,0;9,9\n",
                           true},
                CliFailure{{"--zone", "=0,0;9,0;9,9"},
                           "--zone name must be non-empty, without '/', '+' or '#': =0,0;9,0;9,9\n",
                           true},
                CliFailure{{"--zone", "a#=0,0;9,0;9,9"}, "--zone name must be non-empty", false},
                CliFailure{{"--line", "a+=0,0;9,0"}, "--line name must be non-empty", false},
                CliFailure{{"--zone", "door=0,0;9,0;9,9", "--line", "door=0,0;9,9"},
                           "--line door: the name is already used by another zone or line\n",
                           true},
                CliFailure{{"--zone", "door=0,0;9,x;9,9"},
                           "--zone door: point 2 is not a pair of numbers x,y: '9,x'\n",
                           true},
                CliFailure{{"--line", "gate=0,0;9"},
                           "--line gate: point 2 is not a pair of numbers x,y: '9'\n",
                           true},
                CliFailure{{"--line", "gate=0,0;9,9;"},
                           "--line gate: point 3 is not a pair of numbers x,y: ''\n",
                           true},
                CliFailure{{"--line", "gate=0,0;9,9;5,5"},
                           "--line gate: a line needs 2 points, 3 given\n",
                           true},
                CliFailure{
                    {"--line", "gate=4,4;4,4"}, "--line gate: its two points are the same\n", true},
                CliFailure{{"--zone", "door"},
                           "--zone must be NAME=x1,y1;x2,y2;x3,y3[;...]: door\n",
                           true},
                CliFailure{{"--fps"},
                           kTesmora + ": option '--fps' requires an argument\nTry '" + kTesmora +
                               " --help' for the options.\n",
                           true}));

// One program and the options it is started with; the expected output follows from the program
// name and the values built into the test.
struct VersionCase {
  std::string program;  // the binary's file name, which is also the name it prints
  // Contains --version, alone or among other options that must not change the result.
  std::vector<std::string> args;
};

// Stateless like the fixture above, and shared by both programs, so they are held to the same
// output format.
class ProgramVersion : public ::testing::TestWithParam<VersionCase> {};

// One line: the name, the project's version and, in a git checkout, the commit built. Options
// before --version are read; the checks after the last option do not run (--source rtsp without
// an address would fail them), as after --help.
TEST_P(ProgramVersion, PrintsNameVersionAndCommitAndExitsZero) {
  std::vector<std::string> argv = {std::string(TESMORA_BINARY_DIR) + "/" + GetParam().program};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  const auto r = RunProcess(argv, 10000);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err;
  std::smatch parts;
  // Group 1 is the name, group 2 the version and group 3 the commit text. The bracketed part is
  // optional as a whole, so a build without git information still matches and leaves group 3
  // unmatched. For " (git 0a1b2c3-dirty)" group 3 is "0a1b2c3-dirty".
  const std::regex line("([a-z]+) ([0-9.]+)(?: \\(git ([^)]+)\\))?\n");
  // regex_match has to consume the entire output, newline included, so a second line or a missing
  // newline fails. It is fatal because the groups read below exist only after a match.
  ASSERT_TRUE(std::regex_match(r.out, parts, line)) << "not one version line: " << r.out;
  EXPECT_EQ(parts[1], GetParam().program);
  // The expected version is compiled into the test, so test and programs have to come from the
  // same configured build.
  EXPECT_EQ(parts[2], TESMORA_PROJECT_VERSION) << "the project's version in CMakeLists.txt";

  // Built from a git checkout: the commit is named (`git describe`: a tag and its distance, or
  // the abbreviated commit, "-dirty" when the tree had changes).
  const auto head = RunProcess({"git", "-C", TESMORA_SOURCE_DIR, "rev-parse", "HEAD"}, 10000);
  // The skip comes after the name and version checks on purpose. It leaves the test here, but a
  // failure already recorded above still counts as a failure.
  if (head.exit_code != 0) GTEST_SKIP() << "the source tree is no git checkout; version checked";
  // git ends the hash with a newline, which has to go before the comparison and the failure
  // message.
  const std::string commit = head.out.substr(0, head.out.find('\n'));
  // Once git knows the source tree, the optional part of the pattern becomes mandatory.
  ASSERT_TRUE(parts[3].matched) << "a git checkout, but no commit in: " << r.out;
  std::smatch abbreviated;
  // A named copy is needed because the match results keep iterators into the searched string; the
  // standard library refuses a temporary here.
  const std::string described = parts[3];
  // The hash stands either at the very start or after "-g", the two forms git describe produces.
  // "0a1b2c3-dirty" and "sometag-3-g0a1b2c3" both give 0a1b2c3, since matching stops at the first
  // character that isn't a hex digit. Requiring seven digits keeps short numbers, such as the
  // distance from the tag, from being taken for a hash.
  ASSERT_TRUE(std::regex_search(described, abbreviated, std::regex("(?:^|-g)([0-9a-f]{7,})")))
      << described;
  // The program prints a shortened hash, so only that many leading characters of the full one are
  // compared: seven printed digits are checked against the first seven of HEAD. A binary left over
  // from an earlier commit fails here.
  EXPECT_EQ(commit.compare(0, abbreviated[1].length(), abbreviated[1]), 0)
      << "names " << abbreviated[1] << ", built from " << commit;
}

// Each program runs once with --version alone and once among options that would fail without it.
// For tesmora these are the missing RTSP address and --fps -5, both rejected in the failure table;
// for pellam it is an unknown option placed after --version.
INSTANTIATE_TEST_SUITE_P(
    BothPrograms, ProgramVersion,
    ::testing::Values(VersionCase{"tesmora", {"--version"}},
                      VersionCase{"tesmora", {"--source", "rtsp", "--version", "--fps", "-5"}},
                      VersionCase{"pellam", {"--version"}},
                      VersionCase{"pellam", {"--fps", "10", "--version", "--no-such-option"}}),
    [](const ::testing::TestParamInfo<VersionCase>& info) {
      // gtest needs unique names made of letters, digits and underscores. The program name plus
      // this suffix is enough for one single-option and one mixed case per program; a second mixed
      // case for the same program would repeat a name.
      return info.param.program + (info.param.args.size() > 1 ? "AmongOptions" : "Alone");
    });

}  // namespace
