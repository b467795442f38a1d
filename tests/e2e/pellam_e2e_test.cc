// Starts the real pellam and checks its exit status, its summary lines and the files it writes.
// Runs are kept small: one resolution, a few frames.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

using testing_support::ProcessResult;
using testing_support::ReadFile;
using testing_support::RunProcess;
using testing_support::TempDir;

// The executable comes from the build folder, whose path is given by a macro at compile time.
const std::string kPellam = std::string(TESMORA_BINARY_DIR) + "/pellam";
// Five minutes in milliseconds, for the runs that really encode and infer.
constexpr int kRunTimeoutMs = 300000;

// Runs `program` with `args` from the working directory `cwd` (coreutils' env changes it).
ProcessResult RunIn(const std::string& cwd, const std::string& program,
                    const std::vector<std::string>& args) {
  // The change of folder happens in the child through env, so the working directory of the test
  // process stays as it is.
  std::vector<std::string> argv = {"env", "-C", cwd, program};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, kRunTimeoutMs);
}

// A copy of pellam in <dir>/bin, so that "../model" beside it is <dir>/model and never the
// source tree's model folder.
std::string CopyPellam(const TempDir& dir) {
  const std::string bin = dir.File("bin");
  mkdir(bin.c_str(), 0755);
  const ProcessResult r = RunProcess({"cp", kPellam, bin + "/pellam"}, 30000);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return bin + "/pellam";
}

// CSV rows split into fields (double-quoted fields with doubled quotes, as pellam writes them).
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  // Reads character by character with one state flag. Within quotes, commas and line feeds are
  // ordinary text; outside them, a comma ends the field and a line feed ends the field and the
  // row. For example, "a""b",c gives the two fields a"b and c.
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Two quotes in a row stand for one, so the second is skipped; otherwise it would be taken
      // for the closing quote.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field.push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(field);
      field.clear();
    } else if (c == '\n') {
      row.push_back(field);
      rows.push_back(row);
      row.clear();
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  // A row is stored only at a line feed, so anything left over here is a last row that was cut
  // off.
  EXPECT_TRUE(field.empty() && row.empty()) << "the document ends with a line feed";
  return rows;
}

// Text that is not a number gives 0, so the checks for figures above 0 also fail on an empty or
// garbled field.
double Number(const std::string& field) { return std::strtod(field.c_str(), nullptr); }

TEST(PellamCli, HelpPrintsUsageAndExitsZeroWhateverFollows) {
  // The options after --help are wrong on purpose: help must be answered before they are looked
  // at.
  const ProcessResult r = RunProcess({kPellam, "--help", "--bogus", "-r", "nothing"}, 10000);
  EXPECT_EQ(r.exit_code, 0);
  // rfind with position 0 can match only at the very start, so this tests that the output begins
  // with the usage line.
  EXPECT_EQ(r.out.rfind("Usage: " + kPellam + " [options]\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  --resolutions <items>       分辨率列表，逗号分隔: 720p,1080p,2k,4k,8k\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("  " + kPellam + " --resolutions 1080p,4k --models yolov8n,yolov8m\n"),
            std::string::npos);
  EXPECT_EQ(r.err, "");
  // The short form is held to exactly the same text as the long one.
  EXPECT_EQ(RunProcess({kPellam, "-h"}, 10000).out, r.out);
}

TEST(PellamCli, BadOptionsPrintUsageAndExitOne) {
  // An unknown long option, an unknown short one, and a known one without its value.
  const std::vector<std::vector<std::string>> cases = {{"--bogus"}, {"-x"}, {"--fps"}};
  for (const auto& args : cases) {
    std::vector<std::string> argv = {kPellam};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = RunProcess(argv, 10000);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.out.rfind("Usage: " + kPellam + " [options]\n", 0), 0u) << args[0] << r.out;
    EXPECT_NE(r.err, "") << "getopt names the problem for " << args[0];
  }
}

TEST(PellamCli, UnknownNamesAreRefusedAtStartWithTheKnownOnes) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Names are refused one at a time: the second row has two unknown resolutions and only the first
  // is reported. Both rows expect the complete error text, including the list of known names.
  const Case cases[] = {
      {{"--models", "yolov8n,unknown_name"},
       "Unknown name in --models: unknown_name (known: yolov8n,yolov8s,yolov8m)\n"},
      {{"--resolutions", "1440p,4K60"},
       "Unknown name in --resolutions: 1440p (known: 720p,1080p,2k,4k,8k)\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> argv = {kPellam, "-o", dir.File("out")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult r = RunProcess(argv, 30000);
    EXPECT_EQ(r.exit_code, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    struct stat st {};
    // stat must fail, which shows that the output folder was not even created before the names
    // were checked.
    EXPECT_NE(stat(dir.File("out").c_str(), &st), 0) << "nothing ran, nothing was written";
  }
}

// Ctrl-C after the first steps: the reports of the steps measured are written and say that the
// run was cut short, and the exit status is that of a failure.
TEST(PellamRun, InterruptWritesTheStepsMeasuredMarkedCutShort) {
  TempDir dir;
  testing_support::ChildProcess pellam;
  testing_support::ChildOptions options;
  options.capture_stderr = true;
  // Many small steps: the stop comes long before the last of them.
  ASSERT_TRUE(
      pellam.Start({kPellam, "-r", "720p,720p,720p,720p,720p,720p", "-M", "yolov8n", "--model-dir",
                    PELLAM_MODEL_DIR, "-o", dir.File("out"), "-w", "1", "-c", "4", "--detail-info"},
                   options));
  // Waits for the second encode to begin, so that one step is finished and another is under way
  // when the signal is sent. The wait also ends if pellam exits early; otherwise such a failure
  // would use up the whole timeout.
  ASSERT_TRUE(testing_support::WaitFor(kRunTimeoutMs, [&] {
    pellam.Drain(100);
    return pellam.output().find("[encode] start 720p codec=h264") != std::string::npos ||
           !pellam.running();
  })) << pellam.output();
  // The wait can end for two reasons; this rules out the one where pellam is already gone.
  ASSERT_TRUE(pellam.running()) << pellam.output();
  kill(pellam.pid(), SIGINT);
  // An exit status of 1 also shows that pellam ended by itself after writing its reports, instead
  // of being killed by the signal.
  ASSERT_EQ(pellam.Wait(kRunTimeoutMs), 1) << pellam.output();
  const std::string& out = pellam.output();
  // The text stops before the number of steps, which depends on how far the run got before the
  // signal took effect.
  EXPECT_NE(out.find("Benchmark cut short: stopped by SIGINT after "), std::string::npos) << out;
  EXPECT_EQ(out.find("Benchmark completed."), std::string::npos) << out;
  EXPECT_NE(out.find("Markdown summary: " + dir.File("out/benchmark_summary.md") + "\n"),
            std::string::npos)
      << out;

  const std::string md = ReadFile(dir.File("out/benchmark_summary.md"));
  EXPECT_EQ(md.rfind("# RK3588 Benchmark Summary\n\n- platform: ", 0), 0u) << md;
  // The platform the build runs on: the stand-ins on a PC, the board's libraries in a board build.
  const std::string platform = std::string(TESMORA_PLATFORM_NAME) == "board"
                                   ? "- platform: RK3588 board libraries"
                                   : "- platform: PC with software stand-ins";
  EXPECT_NE(md.find(platform), std::string::npos) << md;
  EXPECT_NE(md.find("\n- cut_short: stopped by SIGINT after "), std::string::npos) << md;
  EXPECT_NE(md.find("| 720p | 1280x720 | mjpg | "), std::string::npos) << md;
  EXPECT_NE(md.find("| 720p | 1280x720 | h264 | "), std::string::npos)
      << "the step under way when the signal came is finished: " << md;
  EXPECT_NE(md.find("## Notices"), std::string::npos) << md;

  // The CSV holds the steps measured, each a whole one, and no more than the run had.
  const auto video = ParseCsv(ReadFile(dir.File("out/video_codec_benchmark.csv")));
  ASSERT_GE(video.size(), 3u) << "header, then at least the mjpg and h264 encodes";
  // A full run would have a header and 6 * 4 = 24 rows, so 25 in total; fewer means that steps
  // were left out.
  EXPECT_LT(video.size(), 1u + 6 * 4) << "the run stopped before its end";
  for (size_t i = 1; i < video.size(); ++i) {
    ASSERT_EQ(video[i].size(), 22u);
    // Column 6 carries the outcome of an encode row only; decode rows have theirs in column 11 and
    // are passed over here.
    if (video[i][0] == "encode") {
      EXPECT_EQ(video[i][6], "true") << video[i][20];
    }
  }
  const auto infer = ParseCsv(ReadFile(dir.File("out/yolov8_inference_benchmark.csv")));
  // Only the header is there: the model comes after the video steps, which were cut short.
  EXPECT_EQ(infer.size(), 1u) << "the model's step never began";
  EXPECT_NE(ReadFile(dir.File("out/benchmark_summary.svg")).find("cut short"), std::string::npos);
  // The line counts the steps: done of all (6 resolutions x 4, and the model).
  const size_t at = md.find("- cut_short: stopped by SIGINT after ");
  ASSERT_NE(at, std::string::npos);
  // atoi reads the digits after the label and stops at the space before "of". With two steps done
  // the line says 2 and the CSV has three lines, header included.
  const int done =
      std::atoi(md.c_str() + at + std::strlen("- cut_short: stopped by SIGINT after "));
  EXPECT_EQ(static_cast<size_t>(done), video.size() - 1) << md;
  EXPECT_NE(md.find(" of 25 steps", at), std::string::npos) << md;
}

TEST(PellamRun, WithoutAnyModelFileTheCodecRunsAndTheModelIsReportedMissing) {
  TempDir dir;
  // Running a copy outside the build folder keeps models lying near the original executable from
  // being found.
  const std::string pellam = CopyPellam(dir);
  const std::string work = dir.File("work");
  mkdir(work.c_str(), 0755);
  // The resolution list has spaces, a capital letter and empty items, and still has to come out as
  // the single 720p. The output folder is relative to the working directory, while the summary is
  // expected to print it as a full path.
  const ProcessResult r = RunIn(work, pellam,
                                {"-r", " 720P ,,", "-M", "yolov8n", "-o", "out", "-w", "1", "-c",
                                 "3", "-W", "0", "-i", "1", "--detail-info"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "") << "no progress line when standard error is not a terminal";
  const std::string out_dir = work + "/out";
  const std::string summary =
      "Benchmark completed.\n"
      "Markdown summary: " +
      out_dir +
      "/benchmark_summary.md\n"
      "Video CSV: " +
      out_dir +
      "/video_codec_benchmark.csv\n"
      "Inference CSV: " +
      out_dir +
      "/yolov8_inference_benchmark.csv\n"
      "Chart: " +
      out_dir + "/benchmark_summary.svg\n";
  // Guards the subtraction below: the sizes are unsigned, so a shorter output would wrap round to
  // a huge offset.
  ASSERT_GE(r.out.size(), summary.size());
  // Compares the tail of the output, so nothing may be printed after the summary.
  EXPECT_EQ(r.out.substr(r.out.size() - summary.size()), summary);
  for (const char* line :
       {"[BENCH] Benchmark output dir: ", "[BENCH] [video] start 720p (1280x720)",
        "[BENCH] [encode] start 720p codec=mjpg", "[BENCH] [encode] start 720p codec=h265",
        "[BENCH] [infer] start yolov8n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }

  const auto video = ParseCsv(ReadFile(out_dir + "/video_codec_benchmark.csv"));
  ASSERT_EQ(video.size(), 5u) << "header, three encodes, one decode";
  for (const auto& row : video) ASSERT_EQ(row.size(), 22u);
  for (size_t i = 1; i <= 3; ++i) {
    const auto& row = video[i];
    EXPECT_EQ(row[0], "encode");
    EXPECT_EQ(row[6], "true") << row[4] << ": " << row[20];
    // The figures of an encode row, each of which has to be measured and so above 0; the header
    // row supplies the column's name when one fails.
    for (int column : {7, 8, 9, 10, 19})
      EXPECT_GT(Number(row[column]), 0.0) << row[4] << " " << video[0][column];
  }
  EXPECT_EQ(video[1][4], "mjpg");
  EXPECT_EQ(video[2][4], "h264");
  EXPECT_EQ(video[3][4], "h265");
  const auto& decode = video[4];
  EXPECT_EQ(decode[0], "decode");
  EXPECT_EQ(decode[11], "true") << decode[21];
  EXPECT_EQ(decode[12], "false");
  EXPECT_EQ(decode[13], "3");
  // Both counts must equal the 3 given with -c.
  EXPECT_EQ(decode[14], "3");
  for (int column : {15, 16, 17, 18}) EXPECT_GT(Number(decode[column]), 0.0) << video[0][column];

  // The whole file is compared. A missing model leaves the path empty, success false, the figures
  // 0 and a reason in the last column, while the run as a whole still exits with 0.
  EXPECT_EQ(ReadFile(out_dir + "/yolov8_inference_benchmark.csv"),
            "model_name,model_path,success,infer_fps,infer_avg_ms,infer_p95_ms,preprocess_avg_ms,"
            "npu_avg_ms,error\n"
            "yolov8n,,false,0,0,0,0,0,Model file not found\n");
  const std::string md = ReadFile(out_dir + "/benchmark_summary.md");
  EXPECT_NE(md.find("| yolov8n | - | 0.0 | 0.0 | 0.0 | 0.0 | 0.0 | Model file not found |\n"),
            std::string::npos)
      << md;
  EXPECT_NE(md.find("| 720p | 1280x720 | 3/3 |"), std::string::npos) << md;

  // The chart is a document an SVG renderer accepts.
  const ProcessResult png = RunProcess(
      {"rsvg-convert", "-o", dir.File("chart.png"), out_dir + "/benchmark_summary.svg"}, 60000);
  EXPECT_EQ(png.exit_code, 0) << png.err;
  // A PNG file begins with one non-text byte followed by the letters PNG, hence the offset of 1.
  EXPECT_EQ(ReadFile(dir.File("chart.png")).substr(1, 3), "PNG");
}

TEST(PellamRun, ModelBesideTheExecutableIsUsedWhenNoOtherIsFound) {
  TempDir dir;
  const std::string pellam = CopyPellam(dir);
  // This folder is a sibling of bin, which is where "../model" leads from the copied executable.
  mkdir(dir.File("model").c_str(), 0755);
  // Not a model: loading fails, but the file found is the one recorded.
  std::ofstream(dir.File("model/yolov8s_rk3588.rknn")) << "not-a-model\n";
  const std::string work = dir.File("work");
  mkdir(work.c_str(), 0755);
  // No model folder is passed and the working directory is an empty one, so the place beside the
  // executable is what remains.
  const ProcessResult r = RunIn(work, pellam,
                                {"-r", "720p", "-M", "yolov8s", "-o", dir.File("out"), "-w", "0",
                                 "-c", "1", "-W", "0", "-i", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto rows = ParseCsv(ReadFile(dir.File("out/yolov8_inference_benchmark.csv")));
  ASSERT_EQ(rows.size(), 2u);
  // The path is recorded as it was put together, with "/../" left in and not resolved.
  EXPECT_EQ(rows[1][1], dir.File("bin") + "/../model/yolov8s_rk3588.rknn");
  EXPECT_EQ(rows[1][2], "false");
  // The error must differ from the one for a missing file: this file was found and then could not
  // be loaded.
  EXPECT_NE(rows[1][8], "Model file not found");
  EXPECT_NE(rows[1][8], "");
}

TEST(PellamRun, ProgressLineAppearsOnATerminalOnly) {
  TempDir dir;
  // script(1) gives pellam a terminal; what it wrote there comes back on our standard output.
  const std::string command = "'" + kPellam + "' -r 720p -M yolov8n -w 0 -c 2 -W 0 -i 1 -m '" +
                              dir.path() + "' -o '" + dir.File("out") + "'";
  // With -e script passes on the exit status of the command, without which the next check would
  // say nothing about pellam. -q leaves out script's own messages, and /dev/null takes the
  // recording it would otherwise keep.
  const ProcessResult r = RunProcess({"script", "-qec", command, "/dev/null"}, kRunTimeoutMs);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The carriage return goes to the start of the line and ESC[K erases the rest, so a new progress
  // text replaces the old one without leftovers.
  EXPECT_NE(r.out.find("\r\033[K[encode] 720p h265  frame 2/2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r\033[K[decode] 720p mjpg  frame 2/2"), std::string::npos) << r.out;
  // The terminal turns a line feed into carriage return and line feed, which is why "\r\n" is
  // expected here and a plain "\n" in the other tests.
  EXPECT_NE(r.out.find("\r\033[KBenchmark completed.\r\n"), std::string::npos)
      << "the line is erased before the summary: " << r.out;
  // The control codes are meant for the terminal and must not get into the report files.
  EXPECT_EQ(ReadFile(dir.File("out/video_codec_benchmark.csv")).find('\033'), std::string::npos);
}

TEST(PellamRun, Yolov8nModelRunsEndToEndWithEveryFigureMeasured) {
  TempDir dir;
  const ProcessResult r = RunProcess(
      {kPellam, "--resolutions", "720p", "--models", "yolov8n", "--model-dir", PELLAM_MODEL_DIR,
       "-o", dir.File("out"), "-w", "1", "-c", "2", "-W", "1", "-i", "3"},
      kRunTimeoutMs);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Markdown summary: " + dir.File("out/benchmark_summary.md") + "\n"),
            std::string::npos)
      << r.out;

  const auto video = ParseCsv(ReadFile(dir.File("out/video_codec_benchmark.csv")));
  // One resolution gives three encode rows and one decode row under the header.
  ASSERT_EQ(video.size(), 5u) << "header, three encodes, one decode";
  for (const auto& row : video) ASSERT_EQ(row.size(), 22u);
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(video[i][6], "true") << video[i][4] << ": " << video[i][20];
    for (int column : {7, 8, 9, 10, 19}) {
      EXPECT_GT(Number(video[i][column]), 0.0) << video[i][4] << " " << video[0][column];
    }
  }
  // Decode rows keep their outcome in column 11 and print column 21 when it is not true, where
  // encode rows use 6 and 20.
  EXPECT_EQ(video[4][11], "true") << video[4][21];
  for (int column : {15, 16, 17, 18}) EXPECT_GT(Number(video[4][column]), 0.0) << video[0][column];

  const auto infer = ParseCsv(ReadFile(dir.File("out/yolov8_inference_benchmark.csv")));
  ASSERT_EQ(infer.size(), 2u);
  for (const auto& row : infer) ASSERT_EQ(row.size(), 9u);
  const auto& row = infer[1];
  EXPECT_EQ(row[0], "yolov8n");
  // The path starts with the folder given on the command line, so the model did not come from some
  // other place that is searched.
  EXPECT_EQ(row[1], std::string(PELLAM_MODEL_DIR) + "/yolov8n_rk3588.rknn");
  EXPECT_EQ(row[2], "true") << row[8];
  // Columns 3 to 7 are the rate and the four times. A stage that was not timed would leave a 0 and
  // fail here.
  for (int column = 3; column <= 7; ++column) {
    EXPECT_GT(Number(row[column]), 0.0) << infer[0][column];
  }
  EXPECT_EQ(row[8], "");
  const std::string md = ReadFile(dir.File("out/benchmark_summary.md"));
  // The report has this section only when something failed, so its absence covers the codec and
  // the model together.
  EXPECT_EQ(md.find("## Failure Details"), std::string::npos) << md;
  // Looks for the model's name as the end of a text element, so it is drawn as a label in the
  // chart and not merely mentioned somewhere in the file.
  EXPECT_NE(ReadFile(dir.File("out/benchmark_summary.svg")).find(">yolov8n</text>"),
            std::string::npos);
}

}  // namespace
