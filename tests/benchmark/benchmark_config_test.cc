// pellam's command line, its tables and selection rules, and where it looks for files.
#include "benchmark/benchmark_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "benchmark/benchmark_report.h"
#include "tests/support/process.h"

namespace pellam {
namespace {

using testing_support::TempDir;

// Parses `args` (without the program name) into a default configuration.
bool ParseArgs(std::vector<std::string> args, BenchmarkConfig* config) {
  // args is a by-value copy, so the program name can go in front and arg.data() can hand out
  // writable char pointers without touching the caller's strings. The insert must come before the
  // pointers are taken, since it moves the strings.
  args.insert(args.begin(), "pellam");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  // argv ends with a null entry as in a real main, but the count passed to Parse is args.size(),
  // which leaves that entry out. For {"-f", "5"} argc is 3 and argv holds four pointers.
  argv.push_back(nullptr);
  testing_support::LogCapture quiet;
  return BenchmarkConfig::Parse(static_cast<int>(args.size()), argv.data(), config);
}

// An empty list here means that no choice was made. The selection functions later turn it into the
// whole table, so these two fields must stay empty and not be filled with names by default.
TEST(BenchmarkConfig, DefaultsMatchTheOptionTable) {
  BenchmarkConfig config;
  ASSERT_TRUE(ParseArgs({}, &config));
  EXPECT_EQ(config.output_dir, "benchmark_results");
  EXPECT_EQ(config.model_dir, "");
  EXPECT_TRUE(config.resolutions.empty());
  EXPECT_TRUE(config.models.empty());
  EXPECT_EQ(config.fps, 30);
  EXPECT_EQ(config.codec_warmup, 20);
  EXPECT_EQ(config.codec_frames, 120);
  EXPECT_EQ(config.infer_warmup, 20);
  EXPECT_EQ(config.infer_frames, 200);
  EXPECT_FALSE(config.detail_info);
  EXPECT_FALSE(config.help);
}

// Each long option is paired with its short form, and both lists must give the same values. All
// numbers differ from the defaults and from each other, so an option that stored into the wrong
// field would show up.
TEST(BenchmarkConfig, LongAndShortOptionsFillTheSameFields) {
  const std::vector<std::vector<std::string>> forms = {
      {"--output-dir", "/tmp/b", "--model-dir", "models", "--resolutions", "4K,720p", "--models",
       "yolov8m", "--fps", "60", "--codec-warmup", "3", "--codec-frames", "7", "--infer-warmup",
       "4", "--infer-frames", "9", "--detail-info"},
      {"-o", "/tmp/b", "-m", "models", "-r", "4K,720p", "-M", "yolov8m", "-f", "60", "-w", "3",
       "-c", "7", "-W", "4", "-i", "9", "-d"},
  };
  for (const auto& args : forms) {
    BenchmarkConfig config;
    ASSERT_TRUE(ParseArgs(args, &config)) << args[0];
    EXPECT_EQ(config.output_dir, "/tmp/b");
    EXPECT_EQ(config.model_dir, "models");
    // The list was given as "4K,720p". Names are stored in lower case and in the order given.
    EXPECT_EQ(config.resolutions, (std::vector<std::string>{"4k", "720p"}));
    EXPECT_EQ(config.models, (std::vector<std::string>{"yolov8m"}));
    EXPECT_EQ(config.fps, 60);
    EXPECT_EQ(config.codec_warmup, 3);
    EXPECT_EQ(config.codec_frames, 7);
    EXPECT_EQ(config.infer_warmup, 4);
    EXPECT_EQ(config.infer_frames, 9);
    EXPECT_TRUE(config.detail_info);
  }
}

// A bad number is no parse error. Text is read up to the first character that is not part of a
// number, the result is limited to the int32 range, and then raised to the option's minimum: 1 for
// fps and the frame counts, 0 for the warm-ups.
TEST(BenchmarkConfig, NumbersAreClampedNeverRefused) {
  struct Case {
    std::vector<std::string> args;
    int32_t fps, codec_warmup, codec_frames, infer_warmup, infer_frames;
  };
  // The expected values stand in the order of the fields in Case, and an option missing from a row
  // must keep its default. In the third row "abc" reads as 0 and becomes fps 1, "12frames" reads
  // as 12, and "x" becomes 1 frame. In the fourth, 99999999999 stops at 2147483647 and the large
  // negative warm-up ends at 0.
  const Case cases[] = {
      {{"-f", "0", "-w", "-5", "-c", "0", "-W", "-1", "-i", "0"}, 1, 0, 1, 0, 1},
      {{"-f", "-30", "-c", "-2", "-i", "-7"}, 1, 20, 1, 20, 1},
      {{"-f", "abc", "-w", "12frames", "-c", "x"}, 1, 12, 1, 20, 200},
      {{"-f", "99999999999", "-w", "-99999999999"}, 2147483647, 0, 120, 20, 200},
      {{"-f", "1", "-w", "0"}, 1, 0, 120, 20, 200},
  };
  for (const Case& c : cases) {
    BenchmarkConfig config;
    // args[1] is the first option's value and labels the failing row, so each row needs at least
    // one option with its value.
    ASSERT_TRUE(ParseArgs(c.args, &config)) << c.args[1];
    EXPECT_EQ(config.fps, c.fps) << c.args[1];
    EXPECT_EQ(config.codec_warmup, c.codec_warmup) << c.args[1];
    EXPECT_EQ(config.codec_frames, c.codec_frames) << c.args[1];
    EXPECT_EQ(config.infer_warmup, c.infer_warmup) << c.args[1];
    EXPECT_EQ(config.infer_frames, c.infer_frames) << c.args[1];
  }
}

// A repeated list option does not add to the earlier one, and the long and short forms share this
// rule: 720p and 1080p are gone once 8k is given.
TEST(BenchmarkConfig, LaterListReplacesEarlierOne) {
  BenchmarkConfig config;
  ASSERT_TRUE(ParseArgs({"-r", "720p,1080p", "--resolutions", "8k"}, &config));
  EXPECT_EQ(config.resolutions, std::vector<std::string>{"8k"});
}

// Help counts as success, so a caller has to look at config.help as well as the return value. The
// unknown option behind -h would fail the parse if it were read.
TEST(BenchmarkConfig, HelpStopsAtOnceAndErrorsFail) {
  BenchmarkConfig help;
  EXPECT_TRUE(ParseArgs({"-h", "--bogus", "-f", "5"}, &help));
  EXPECT_TRUE(help.help);
  EXPECT_EQ(help.fps, 30) << "nothing after --help is read";

  // Two kinds of error are covered: options that do not exist, and options standing last without
  // their value. In the final list the valid "-f 5" does not save the dangling -o.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--bogus"}, {"-x"}, {"--fps"}, {"-f", "5", "-o"}}) {
    BenchmarkConfig config;
    EXPECT_FALSE(ParseArgs(args, &config)) << args.back();
    EXPECT_FALSE(config.help);
  }
  // With no arguments and null pointers Parse has to return false before it reads argv or writes
  // to the configuration.
  EXPECT_FALSE(BenchmarkConfig::Parse(0, nullptr, nullptr));
}

// One unknown name refuses the whole command line, even next to valid ones or when another list is
// fine. Names must match in full: 4K60 is not taken as 4k.
TEST(BenchmarkConfig, NamesInNoTableAreRefusedWhateverTheirNeighbours) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--models", "yolov8n,unknown_name"},
                                             {"-M", "yolov9"},
                                             {"--resolutions", "1080p,1440p"},
                                             {"-r", "4K60"},
                                             {"-M", "yolov8n", "-r", "720p,8K,16k"}}) {
    BenchmarkConfig config;
    EXPECT_FALSE(ParseArgs(args, &config)) << args[1];
  }
  BenchmarkConfig known;
  // Names are checked after the list has been split and lowered, so spaces, capitals and the empty
  // items left by trailing commas do not count as unknown names.
  EXPECT_TRUE(ParseArgs({"--models", " YOLOv8M ,yolov8n,,", "-r", "8K,720p"}, &known));
  EXPECT_EQ(known.models, (std::vector<std::string>{"yolov8m", "yolov8n"}));
}

// White space is removed inside an item as well as around it, so "7 2\t0p" becomes 720p. Repeated
// names stay, because selection later honours them as repeats.
TEST(BenchmarkConfig, SplitListStripsLowersAndDropsEmptyItems) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {" 1080P , 4k ,,", {"1080p", "4k"}},
      {"", {}},
      {",,, ,", {}},
      {"7 2\t0p", {"720p"}},
      {"YoloV8N,yolov8n", {"yolov8n", "yolov8n"}},
      {"8k,", {"8k"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitList(c.in), c.out) << "'" << c.in << "'";
}

// Reduces profiles to their names, keeping order and repeats, so that a whole selection can be
// compared with one list. The overload below does the same for models.
std::vector<std::string> Names(const std::vector<ResolutionProfile>& profiles) {
  std::vector<std::string> names;
  for (const auto& p : profiles) names.push_back(p.name);
  return names;
}
std::vector<std::string> Names(const std::vector<InferenceModelProfile>& profiles) {
  std::vector<std::string> names;
  for (const auto& p : profiles) names.push_back(p.name);
  return names;
}

// The order of the tables matters, since it is the order used when nothing is selected. The name
// and size checks are ASSERTs because the lines after them index into the tables, and a shorter
// table would be read past its end.
TEST(BenchmarkConfig, TablesHoldTheBuiltInProfiles) {
  const auto& table = ResolutionTable();
  ASSERT_EQ(Names(table), (std::vector<std::string>{"720p", "1080p", "2k", "4k", "8k"}));
  EXPECT_EQ(table[0].width, 1280);
  EXPECT_EQ(table[0].height, 720);
  EXPECT_EQ(table[0].mjpeg_bitrate, 20000000);
  EXPECT_EQ(table[2].width, 2560);
  EXPECT_EQ(table[2].height, 1440);
  EXPECT_EQ(table[2].h264_bitrate, 16000000);
  EXPECT_EQ(table[4].width, 7680);
  EXPECT_EQ(table[4].height, 4320);
  EXPECT_EQ(table[4].mjpeg_bitrate, 90000000);
  EXPECT_EQ(table[4].h265_bitrate, 64000000);
  ASSERT_EQ(ModelTable().size(), 3u);
  EXPECT_EQ(ModelTable()[1].file_name, "yolov8s_rk3588.rknn");
  ASSERT_EQ(VideoCodecs().size(), 3u);
  EXPECT_EQ(VideoCodecs()[0].name, "mjpg");
  EXPECT_EQ(VideoCodecs()[2].name, "h265");
}

// An empty request selects the whole table, but a request holding only unknown names selects
// nothing, as the last row shows. The two must not be confused, or a mistyped name would start
// every benchmark.
TEST(BenchmarkConfig, SelectionKeepsRequestOrderAndRepeats) {
  struct Case {
    std::vector<std::string> resolutions;
    std::vector<std::string> models;
    std::vector<std::string> want_resolutions;
    std::vector<std::string> want_models;
  };
  // In the third row "8K" has not been through SplitList and still matches, so selection ignores
  // case itself. The unknown name between the two is dropped silently and 8k comes out twice.
  const Case cases[] = {
      {{}, {}, {"720p", "1080p", "2k", "4k", "8k"}, {"yolov8n", "yolov8s", "yolov8m"}},
      {SplitList(" 1080P , 4k ,,"),
       {"yolov8m", "yolov8n"},
       {"1080p", "4k"},
       {"yolov8m", "yolov8n"}},
      {{"8K", "unknown", "8k"}, {"yolov8n", "yolov8n"}, {"8k", "8k"}, {"yolov8n", "yolov8n"}},
      {{"1440p", "4k60"}, {"yolov9"}, {}, {}},
  };
  for (const Case& c : cases) {
    BenchmarkConfig config;
    // The fields are set directly because Parse would refuse the unknown names before selection
    // could see them.
    config.resolutions = c.resolutions;
    config.models = c.models;
    EXPECT_EQ(Names(SelectResolutions(config)), c.want_resolutions);
    EXPECT_EQ(Names(SelectModels(config)), c.want_models);
  }
}

// A slash is added when both parts are non-empty and the first does not end in one. The second
// part is not looked at for a leading slash, so "a" and "/b" give "a//b". If either part is empty
// the other comes back unchanged.
TEST(BenchmarkConfig, JoinPathAddsOnlyTheMissingSlash) {
  struct Case {
    std::string a, b, out;
  };
  const Case cases[] = {
      {"", "x", "x"},    {"a", "", "a"},   {"", "", ""},        {"a/", "b", "a/b"},
      {"a", "b", "a/b"}, {"/", "b", "/b"}, {"a", "/b", "a//b"}, {"a/b", "c/d", "a/b/c/d"},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.out) << c.a << " + " << c.b;
}

// Runs the rest of a test inside `dir` as working directory.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) {
    // An empty string marks that the old directory is unknown, and the destructor then makes no
    // attempt to go back.
    if (getcwd(old_, sizeof(old_)) == nullptr) old_[0] = '\0';
    ok_ = chdir(dir.c_str()) == 0;
  }
  ~InDirectory() {
    // The negation and the cast discard chdir's result without a warning; a destructor has no way
    // to report the failure to the test.
    if (old_[0] != '\0') (void)!chdir(old_);
  }
  bool ok() const { return ok_; }

 private:
  char old_[4096];
  bool ok_ = false;
};

TEST(BenchmarkConfig, OutputDirectoryIsMadeAbsolute) {
  TempDir dir;
  // Declared after dir and so destroyed before it: the process is back in its old directory by the
  // time the temporary one is given up.
  InDirectory in(dir.path());
  ASSERT_TRUE(in.ok());
  // Read after the change of directory, and from the program's own function, so the expected paths
  // do not depend on how dir.path() spells the same place.
  const std::string cwd = CurrentWorkingDirectory();
  EXPECT_EQ(ResolveOutputDirectory("/tmp/b"), "/tmp/b");
  EXPECT_EQ(ResolveOutputDirectory("out"), cwd + "/out");
  // The path is joined to the working directory and not normalised, so the "./" stays in the
  // result. An empty name falls back to the default folder name.
  EXPECT_EQ(ResolveOutputDirectory("./out/x"), cwd + "/./out/x");
  EXPECT_EQ(ResolveOutputDirectory(""), cwd + "/benchmark_results");
}

TEST(BenchmarkConfig, ModelIsSearchedInGivenDirectoryThenModelThenBesideExecutable) {
  const std::vector<std::string> order = ModelSearchDirectories("given");
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], "given");
  EXPECT_EQ(order[1], "model");
  EXPECT_EQ(order[2], ExecutableDirectory() + "/../model");
  EXPECT_EQ(ModelSearchDirectories("").size(), 2u) << "an empty model directory is no candidate";

  TempDir dir;
  // The "given" and "model" candidates are relative paths, so the search below depends on the
  // working directory being the empty temporary one.
  InDirectory in(dir.path());
  ASSERT_TRUE(in.ok());
  const std::string name = "yolov8n_rk3588.rknn";
  EXPECT_EQ(FindModelFile("given", name), "") << "nothing exists yet";

  ASSERT_TRUE(EnsureDirectoryExists("model"));
  ASSERT_TRUE(WriteTextFile("model/" + name, "x"));
  EXPECT_EQ(FindModelFile("", name), "model/" + name);
  EXPECT_EQ(FindModelFile("given", name), "model/" + name) << "a missing given copy falls through";

  // This also creates "given" as a parent. The first candidate path now exists but is a directory,
  // so a search that tested for mere existence would stop there.
  ASSERT_TRUE(EnsureDirectoryExists("given/" + name)) << "a directory of that name is no model";
  EXPECT_EQ(FindModelFile("given", name), "model/" + name);

  ASSERT_TRUE(EnsureDirectoryExists("given2"));
  ASSERT_TRUE(WriteTextFile("given2/" + name, "x"));
  // Both given2 and model hold the file at this point, which is what proves the order. The
  // trailing slash in the argument is kept and not doubled.
  EXPECT_EQ(FindModelFile("given2/", name), "given2/" + name) << "the given directory comes first";
}

TEST(BenchmarkConfig, UsageTextIsExact) {
  testing::internal::CaptureStdout();
  BenchmarkConfig::PrintUsage("./pellam");
  // Reading the captured text also ends the capture, so it has to happen before the comparison for
  // a failure message to reach the terminal.
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "Usage: ./pellam [options]\n"
            "  --output-dir <path>         结果输出目录，默认 ./benchmark_results\n"
            "  --model-dir <path>          模型目录，默认自动搜索 ./model 和 ../model\n"
            "  --resolutions <items>       分辨率列表，逗号分隔: 720p,1080p,2k,4k,8k\n"
            "  --models <items>            模型列表，逗号分隔: yolov8n,yolov8s,yolov8m\n"
            "  --fps <value>               目标帧率，默认 30\n"
            "  --codec-warmup <value>      编解码预热帧数，默认 20\n"
            "  --codec-frames <value>      编解码测量帧数，默认 120\n"
            "  --infer-warmup <value>      推理预热帧数，默认 20\n"
            "  --infer-frames <value>      推理测量帧数，默认 200\n"
            "  --detail-info               打开详细日志\n"
            "  --help                      显示帮助\n"
            "  --version                   显示程序名与版本\n"
            "\n"
            "Examples:\n"
            "  ./pellam --output-dir ./benchmark_results\n"
            "  ./pellam --resolutions 1080p,4k --models yolov8n,yolov8m\n");
}

}  // namespace
}  // namespace pellam
