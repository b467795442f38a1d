// The SVG chart: every result appears by name with its value, failures read "failed", and names
// cannot break the document.
#include "benchmark/benchmark_chart.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/process.h"

namespace pellam {
namespace {

using testing_support::CountOccurrences;

// Builds the report that the first two tests draw. Each of two resolutions gets three encodes and
// one decode, then come one successful and one failed inference. Only the 8k h265 encode fails, so
// five encodes succeed; the counts asserted below depend on this mix.
BenchmarkReport TwoResolutionReport() {
  BenchmarkReport report;
  const char* codecs[] = {"mjpg", "h264", "h265"};
  // 95.25 is exact in binary, so one-decimal printing meets a true tie, and the chart is expected
  // to show 95.2, the even neighbour. 8.04 must keep its zero as 8.0.
  const double fps[] = {412.3, 95.25, 8.04};
  for (const char* name : {"720p", "8k"}) {
    for (int i = 0; i < 3; ++i) {
      EncodeBenchmarkResult r;
      r.resolution_name = name;
      r.codec_name = codecs[i];
      r.success = !(std::string(name) == "8k" && i == 2);
      r.pure_encode_fps = r.success ? fps[i] : 0.0;
      report.encode_results.push_back(r);
    }
    DecodeBenchmarkResult d;
    d.resolution_name = name;
    d.success = true;
    d.partial = std::string(name) == "8k";
    d.pure_decode_fps = 250.0;
    // Rounds up across the integer digits: one decimal gives 200.0, not 199.9.
    d.decode_pipeline_fps = 199.96;
    report.decode_results.push_back(d);
  }
  InferenceBenchmarkResult n;
  n.model_name = "yolov8n";
  n.success = true;
  n.infer_fps = 17.5;
  report.inference_results.push_back(n);
  InferenceBenchmarkResult bad;
  // Holds all of <, &, " and >, the characters the escaping test looks for.
  bad.model_name = "<yolo&\"m\">";
  bad.error = "Model file not found";
  report.inference_results.push_back(bad);
  return report;
}

TEST(BenchmarkChart, ShowsEveryResultWithItsValue) {
  const std::string svg = BuildSvgChart(TwoResolutionReport());
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
  EXPECT_EQ(CountOccurrences(svg, ">720p</text>"), 2u) << "encode and decode panels";
  EXPECT_EQ(CountOccurrences(svg, ">8k</text>"), 2u);
  EXPECT_EQ(CountOccurrences(svg, ">yolov8n</text>"), 1u);
  for (const char* value : {">412.3<", ">95.2<", ">8.0<", ">250.0<", ">200.0<", ">17.5<"}) {
    EXPECT_NE(svg.find(value), std::string::npos) << value;
  }
  EXPECT_EQ(CountOccurrences(svg, ">failed</text>"), 2u) << "8k h265 and the missing model";
  // The 720p decode has the same 250.0 fps but is not partial, so one match shows that the mark
  // follows the flag.
  EXPECT_EQ(CountOccurrences(svg, "250.0 partial"), 1u);
  // Bars: 5 successful encodes, 4 decode bars, 1 inference bar.
  EXPECT_EQ(CountOccurrences(svg, "<rect class=\"bar\""), 10u);
}

TEST(BenchmarkChart, NamesAreEscaped) {
  const std::string svg = BuildSvgChart(TwoResolutionReport());
  EXPECT_EQ(svg.find("<yolo"), std::string::npos);
  EXPECT_NE(svg.find("&lt;yolo&amp;&quot;m&quot;&gt;"), std::string::npos);
}

// Two rounds of the same name must give two labels, so groups cannot be merged by resolution name.
TEST(BenchmarkChart, RepeatedResolutionGetsItsOwnGroup) {
  BenchmarkReport report;
  for (int round = 0; round < 2; ++round) {
    for (const char* codec : {"mjpg", "h264", "h265"}) {
      EncodeBenchmarkResult r;
      r.resolution_name = "720p";
      r.codec_name = codec;
      r.success = true;
      r.pure_encode_fps = 10;
      report.encode_results.push_back(r);
    }
  }
  const std::string svg = BuildSvgChart(report);
  EXPECT_EQ(CountOccurrences(svg, ">720p</text>"), 2u);
  EXPECT_EQ(CountOccurrences(svg, "no results"), 2u) << "empty decode and inference panels say so";
}

}  // namespace
}  // namespace pellam
