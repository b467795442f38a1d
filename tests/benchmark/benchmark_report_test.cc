// The three report documents byte for byte for a hand-made report, the CSV quoting rule, the
// file writer and the directory maker.
#include "benchmark/benchmark_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "tests/support/process.h"

namespace pellam {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;

// Fills in what all encode rows share and leaves success false and the measurements at their
// defaults. All three bitrates are set on each result, and the reports pick the one that belongs
// to the codec name: 20.0 Mbps for mjpg, 4.0 for h264, 4.5 for h265.
EncodeBenchmarkResult Encode(const std::string& name, int32_t w, int32_t h,
                             const std::string& codec) {
  EncodeBenchmarkResult r;
  r.resolution_name = name;
  r.width = w;
  r.height = h;
  r.mjpeg_bitrate = 20000000;
  r.h264_bitrate = 4000000;
  r.h265_bitrate = 4500000;
  r.codec_name = codec;
  return r;
}

// 720p: a failed MJPEG encode (its decode skipped), H.264 fine, H.265 fine.
// 1080p: MJPEG fine with a partial decode. yolov8n fine, yolov8s without a model file.
BenchmarkReport HandMadeReport() {
  // The values are chosen for how they print. The Markdown tables round to one decimal, while the
  // video CSV shows up to six significant digits, so many numbers here look different in the two
  // documents.
  BenchmarkReport report;
  EncodeBenchmarkResult mjpg = Encode("720p", 1280, 720, "mjpg");
  mjpg.error = "EncodeCurrentFrame failed at frame 3";
  // Half a MB, with 1048576 bytes to the MB. The size is still reported although the encode
  // failed.
  mjpg.encoded_bytes = 524288;
  report.encode_results.push_back(mjpg);

  EncodeBenchmarkResult h264 = Encode("720p", 1280, 720, "h264");
  h264.success = true;
  h264.pure_encode_fps = 29.97;
  h264.encode_pipeline_fps = 120.5;
  // Very small and very large values show the difference in number format: this one is 0.0 in
  // Markdown and 1.2e-05 in the CSV, and the next is 1234567.0 against 1.23457e+06.
  h264.pure_avg_ms = 0.000012;
  h264.pure_p95_ms = 1234567.0;
  h264.encoded_bytes = 12ull * 1048576;
  h264.measured_frames = 120;
  report.encode_results.push_back(h264);

  EncodeBenchmarkResult h265 = Encode("720p", 1280, 720, "h265");
  h265.success = true;
  h265.pure_encode_fps = 8.26;
  h265.encode_pipeline_fps = 7.96;
  h265.pure_avg_ms = 121.2121;
  h265.pure_p95_ms = 140;
  // Rounds down to 0.0 MB in Markdown, while the CSV keeps the exact 1000 bytes.
  h265.encoded_bytes = 1000;
  h265.measured_frames = 120;
  report.encode_results.push_back(h265);

  EncodeBenchmarkResult mjpg1080 = Encode("1080p", 1920, 1080, "mjpg");
  // Replaces the 20000000 set by the helper, so that the 1080p rows show 30.0 Mbps.
  mjpg1080.mjpeg_bitrate = 30000000;
  mjpg1080.success = true;
  mjpg1080.pure_encode_fps = 50;
  mjpg1080.encode_pipeline_fps = 40;
  mjpg1080.pure_avg_ms = 20;
  mjpg1080.pure_p95_ms = 25;
  mjpg1080.encoded_bytes = 3145728;
  report.encode_results.push_back(mjpg1080);

  // Both frame counts stay 0. The Markdown table then prints "-" in place of a count, while the
  // CSV prints the zeros.
  DecodeBenchmarkResult skipped;
  skipped.resolution_name = "720p";
  skipped.width = 1280;
  skipped.height = 720;
  skipped.mjpeg_bitrate = 20000000;
  skipped.error = "Skipped because MJPG encode benchmark failed";
  report.decode_results.push_back(skipped);

  DecodeBenchmarkResult partial;
  partial.resolution_name = "1080p";
  partial.width = 1920;
  partial.height = 1080;
  partial.mjpeg_bitrate = 30000000;
  partial.success = true;
  // A partial decode is a success that carries an error text. Its status reads "decode partial",
  // not OK, and its measurements are still shown.
  partial.partial = true;
  partial.error = "Decoded measured frame count mismatch, expected=120 actual=118";
  // Rounds up to 100.0 in the Markdown table and stays 99.95 in the CSV.
  partial.pure_decode_fps = 99.95;
  partial.decode_pipeline_fps = 80;
  partial.pure_avg_ms = 10.01;
  partial.pure_p95_ms = 12.5;
  partial.decoded_frames = 118;
  partial.expected_decoded_frames = 120;
  report.decode_results.push_back(partial);

  InferenceBenchmarkResult n;
  n.model_name = "yolov8n";
  n.model_path = "model/yolov8n_rk3588.rknn";
  n.success = true;
  n.infer_fps = 15.55;
  n.infer_avg_ms = 64.3;
  n.infer_p95_ms = 70.04;
  n.preprocess_avg_ms = 2.26;
  n.npu_avg_ms = 60;
  n.measured_count = 200;
  report.inference_results.push_back(n);

  InferenceBenchmarkResult s;
  // No path is set for the missing model; Markdown shows that as "-" and the CSV as an empty
  // field.
  s.model_name = "yolov8s";
  s.error = "Model file not found";
  report.inference_results.push_back(s);

  // The comma in the second notice must come through unchanged, since CSV quoting does not apply
  // to the Markdown list.
  report.notices = {"first notice", "second, with a comma"};
  return report;
}

BenchmarkConfig HandMadeConfig() {
  BenchmarkConfig config;
  // The frame rate and the inference warm-up differ from the defaults of 30 and 20, so a report
  // that ignored the configuration would be noticed.
  config.fps = 25;
  config.codec_warmup = 20;
  config.codec_frames = 120;
  config.infer_warmup = 5;
  config.infer_frames = 200;
  return config;
}

// The inverse of the local time conversion the report makes, so the expected date does not have to
// name a time zone. The calendar month is lowered by one and the year counted from 1900: March
// 2026 becomes 2 and 126.
std::time_t LocalTimeOf(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving time applies; 0 would state that
  // it does not and could shift the hour.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// A failed encode or inference puts its error straight into the status column, whereas a failed
// decode says "decode failed" and leaves the text to Failure Details. That section lists encodes,
// decodes and inferences in this order, each under a path such as encode/720p/mjpg. The platform
// line is taken from PlatformDescription, so the text need not be fixed here.
TEST(BenchmarkReport, MarkdownSummaryIsExact) {
  const std::
      string
          expected =
              "# RK3588 Benchmark Summary\n"
              "\n"
              "- platform: " +
              std::string(PlatformDescription()) +
              "\n"
              "- generated_at: 2026-03-04 05:06:07\n"
              "- target_fps: 25\n"
              "- codec_frames: warmup 20 + measured 120\n"
              "- infer_frames: warmup 5 + measured 200\n"
              "\n"
              "## Video Encode Benchmark (YUV420 -> MJPG / H264 / H265)\n"
              "\n"
              "| Resolution | Size | Codec | Bitrate(Mbps) | Pure Encode FPS | Pipeline FPS | Pure Avg(ms) | Pure P95(ms) | Encoded Size(MB) | Status |\n"
              "| --- | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | --- |\n"
              "| 720p | 1280x720 | mjpg | 20.0 | 0.0 | 0.0 | 0.0 | 0.0 | 0.5 | EncodeCurrentFrame failed at frame 3 |\n"
              "| 720p | 1280x720 | h264 | 4.0 | 30.0 | 120.5 | 0.0 | 1234567.0 | 12.0 | OK |\n"
              "| 720p | 1280x720 | h265 | 4.5 | 8.3 | 8.0 | 121.2 | 140.0 | 0.0 | OK |\n"
              "| 1080p | 1920x1080 | mjpg | 30.0 | 50.0 | 40.0 | 20.0 | 25.0 | 3.0 | OK |\n"
              "\n"
              "## Video Decode Benchmark (MJPG -> YUV420)\n"
              "\n"
              "| Resolution | Size | Decode Frames | Pure Decode FPS | Pipeline FPS | Pure Avg(ms) | Pure P95(ms) | Status |\n"
              "| --- | --- | --- | ---: | ---: | ---: | ---: | --- |\n"
              "| 720p | 1280x720 | - | 0.0 | 0.0 | 0.0 | 0.0 | decode failed |\n"
              "| 1080p | 1920x1080 | 118/120 | 100.0 | 80.0 | 10.0 | 12.5 | decode partial |\n"
              "\n"
              "## YOLOv8 640x640 Inference Benchmark\n"
              "\n"
              "| Model | Path | Infer FPS | Infer Avg(ms) | Infer P95(ms) | Preprocess Avg(ms) | NPU Avg(ms) | Status |\n"
              "| --- | --- | ---: | ---: | ---: | ---: | ---: | --- |\n"
              "| yolov8n | model/yolov8n_rk3588.rknn | 15.6 | 64.3 | 70.0 | 2.3 | 60.0 | OK |\n"
              "| yolov8s | - | 0.0 | 0.0 | 0.0 | 0.0 | 0.0 | Model file not found |\n"
              "\n"
              "## Failure Details\n"
              "\n"
              "- encode/720p/mjpg: EncodeCurrentFrame failed at frame 3\n"
              "- decode/720p/mjpg: Skipped because MJPG encode benchmark failed\n"
              "- decode/1080p/mjpg: Decoded measured frame count mismatch, expected=120 actual=118\n"
              "- infer/yolov8s: Model file not found\n"
              "\n"
              "## Notices\n"
              "\n"
              "- first notice\n"
              "- second, with a comma\n";
  EXPECT_EQ(
      BuildMarkdownReport(HandMadeConfig(), HandMadeReport(), LocalTimeOf(2026, 3, 4, 5, 6, 7)),
      expected);
}

// Encode and decode rows share one set of 22 columns, and the half that does not apply is filled
// with false and 0. The encode error and the decode error have columns of their own, so a row
// without errors ends in two empty fields. The mismatch message is quoted because it contains a
// comma.
TEST(BenchmarkReport, VideoCsvIsExact) {
  const std::
      string
          expected =
              "type,resolution,width,height,codec_name,bitrate_bps,encode_success,pure_encode_fps,"
              "encode_pipeline_fps,pure_encode_avg_ms,pure_encode_p95_ms,decode_success,decode_partial,"
              "decoded_frames,expected_decoded_frames,pure_decode_fps,decode_pipeline_fps,"
              "pure_decode_avg_ms,pure_decode_p95_ms,encoded_bytes,encode_error,decode_error\n"
              "encode,720p,1280,720,mjpg,20000000,false,0,0,0,0,false,false,0,0,0,0,0,0,524288,EncodeCurrentFrame failed at frame 3,\n"
              "encode,720p,1280,720,h264,4000000,true,29.97,120.5,1.2e-05,1.23457e+06,false,false,0,0,0,0,0,0,12582912,,\n"
              "encode,720p,1280,720,h265,4500000,true,8.26,7.96,121.212,140,false,false,0,0,0,0,0,0,1000,,\n"
              "encode,1080p,1920,1080,mjpg,30000000,true,50,40,20,25,false,false,0,0,0,0,0,0,3145728,,\n"
              "decode,720p,1280,720,mjpg,20000000,false,0,0,0,0,false,false,0,0,0,0,0,0,0,,Skipped because MJPG encode benchmark failed\n"
              "decode,1080p,1920,1080,mjpg,30000000,false,0,0,0,0,true,true,118,120,99.95,80,10.01,12.5,0,,\"Decoded measured frame count mismatch, expected=120 actual=118\"\n";
  EXPECT_EQ(BuildVideoCsv(HandMadeReport()), expected);
}

// A successful row ends in a comma because its error field is empty. The yolov8s row has two
// commas together where its missing path would be.
TEST(BenchmarkReport, InferenceCsvIsExact) {
  const std::string expected =
      "model_name,model_path,success,infer_fps,infer_avg_ms,infer_p95_ms,preprocess_avg_ms,"
      "npu_avg_ms,error\n"
      "yolov8n,model/yolov8n_rk3588.rknn,true,15.55,64.3,70.04,2.26,60,\n"
      "yolov8s,,false,0,0,0,0,0,Model file not found\n";
  EXPECT_EQ(BuildInferenceCsv(HandMadeReport()), expected);
}

TEST(BenchmarkReport, EveryCsvLineHasTheHeadersColumnCount) {
  // Counts columns the way a CSV reader does: commas outside quotes.
  auto columns = [](const std::string& line) {
    // Starts at 1 because a line with n separators has n + 1 fields.
    int count = 1;
    bool quoted = false;
    for (const char c : line) {
      // A doubled quote inside a quoted field flips the state twice and leaves it as it was, so
      // escaped quotes need no case of their own.
      if (c == '"') quoted = !quoted;
      if (c == ',' && !quoted) ++count;
    }
    return count;
  };
  // The widths are written out and not taken from the header, so the header line is checked
  // against them like the other lines.
  for (const auto& [csv, width] : {std::pair{BuildVideoCsv(HandMadeReport()), 22},
                                   std::pair{BuildInferenceCsv(HandMadeReport()), 9}}) {
    size_t start = 0;
    while (start < csv.size()) {
      // Cutting at each line feed is enough here because no text in the hand-made report contains
      // one; a quoted field with a line break would be split in two.
      const size_t end = csv.find('\n', start);
      ASSERT_NE(end, std::string::npos) << "the document ends with a line feed";
      const std::string line = csv.substr(start, end - start);
      EXPECT_EQ(columns(line), width) << line;
      start = end + 1;
    }
  }
}

// The partial decode is listed under Failure Details when other entries have failed, but does not
// bring up the section by itself. Once the outright failures are removed the heading must go too,
// and so must the Notices heading when there are no notices.
TEST(BenchmarkReport, PartialDecodeAloneHasNoFailureDetails) {
  BenchmarkReport report = HandMadeReport();
  report.encode_results.erase(report.encode_results.begin());  // the failed MJPEG encode
  report.decode_results.erase(report.decode_results.begin());  // its skipped decode
  report.inference_results.pop_back();                         // the missing model
  report.notices.clear();
  // The time does not matter here, as nothing below looks at the date line.
  const std::string md = BuildMarkdownReport(HandMadeConfig(), report, 0);
  EXPECT_EQ(md.find("## Failure Details"), std::string::npos) << md;
  EXPECT_EQ(md.find("## Notices"), std::string::npos) << md;
  EXPECT_NE(md.find("| 118/120 |"), std::string::npos) << md;
  EXPECT_EQ(md.back(), '\n');
  EXPECT_EQ(md.substr(md.size() - 2), "|\n") << "the inference table is the last thing written";
}

// A comma, a double quote or a line feed causes quoting; a carriage return alone does not. Quotes
// inside the text are doubled, so a single quote character becomes four: the opening one, the
// doubled pair and the closing one.
TEST(BenchmarkReport, CsvEscapeQuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"carriage\rreturn", "carriage\rreturn"},
      {"\"", "\"\"\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(CsvEscape(c.in), c.out) << c.in;
}

TEST(BenchmarkReport, WriteTextFileReplacesTheFileAndReportsFailure) {
  TempDir dir;
  const std::string path = dir.File("report.md");
  ASSERT_TRUE(WriteTextFile(path, "a much longer first text\n"));
  // The second text is shorter than the first, so leftover bytes would show if the file were not
  // truncated. The length of 12 is given because the string would otherwise end at the zero byte
  // after five characters.
  ASSERT_TRUE(WriteTextFile(path, std::string("short\0bytes\n", 12)));
  EXPECT_EQ(ReadFile(path), std::string("short\0bytes\n", 12));
  // The writer does not create a missing parent directory. Callers have to make it first with
  // EnsureDirectoryExists.
  EXPECT_FALSE(WriteTextFile(dir.File("missing/report.md"), "x"));
  EXPECT_FALSE(WriteTextFile(dir.path(), "x")) << "a directory is not a file";
}

// False both when the path does not exist and when it is something other than a directory. stat
// follows symbolic links, so a link to a directory counts as one.
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(BenchmarkReport, EnsureDirectoryExistsCreatesParentsAndRefusesFiles) {
  TempDir dir;
  EXPECT_FALSE(EnsureDirectoryExists(""));
  EXPECT_TRUE(EnsureDirectoryExists("."));

  // The ".", the doubled slash and the trailing slash must not yield components of their own; the
  // result is plain a/b/c.
  const std::string nested = dir.File("a/./b//c/");
  ASSERT_TRUE(EnsureDirectoryExists(nested));
  EXPECT_TRUE(IsDirectory(dir.File("a/b/c")));
  struct stat st {};
  ASSERT_EQ(stat(dir.File("a/b").c_str(), &st), 0);
  // The umask can be read only by setting it, so it is put back at once. The expected mode depends
  // on it: 0755 under a mask of 022, but 0700 under 077.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  EXPECT_TRUE(EnsureDirectoryExists(nested)) << "existing directories are fine";

  ASSERT_TRUE(WriteTextFile(dir.File("file"), "x"));
  // An existing name is accepted when it is a directory. A plain file is refused both as the
  // target itself and as a parent on the way to it.
  EXPECT_FALSE(EnsureDirectoryExists(dir.File("file")));
  EXPECT_FALSE(EnsureDirectoryExists(dir.File("file/below")));
  // Root may write into a directory whatever its mode bits say, so the refusal can be tested only
  // as another user.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(dir.File("a").c_str(), 0555), 0);
    EXPECT_FALSE(EnsureDirectoryExists(dir.File("a/new")));
    // Gives back the write permission, without which the entries below could not be deleted by
    // this user.
    chmod(dir.File("a").c_str(), 0755);
  }
}

TEST(BenchmarkReport, EnsureDirectoryExistsFollowsRelativePaths) {
  TempDir dir;
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // The result is kept and checked after the return to the old directory, so a failed check cannot
  // leave the following tests running in the temporary one.
  const bool made = EnsureDirectoryExists("./out/x");
  ASSERT_EQ(chdir(old_cwd), 0);
  EXPECT_TRUE(made);
  EXPECT_TRUE(IsDirectory(dir.File("out/x")));
}

}  // namespace
}  // namespace pellam
