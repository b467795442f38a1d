// The capture pipeline's "[PERF]" line: its text, its interval, and one print per interval when
// the capture thread and the monitor thread race for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "legacy/pipeline_perf.h"

namespace {

using brannik::FormatPerfAccumulator;
using brannik::PerfAccumulator;
using brannik::PipelinePerf;
using brannik::ResourceSnapshot;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The middle of a "[PERF]" line while none of the five stages has a timing. It starts with the
// space that separates it from the wait figure and has no line end, because either a newline or
// the load part follows.
constexpr char
    kNoStages
        [] =
            " process=avg=N/A max=N/A encode=avg=N/A max=N/A header=avg=N/A max=N/A rtsp_push=avg=N/A max=N/A "
            "e2e_submit=avg=N/A max=N/A";

// (10 + 5) / 2 is 7.5 and prints as 7. Without a single sample the text is N/A, so an idle stage
// cannot be mistaken for one that took 0 us.
TEST(PipelinePerfTest, AccumulatorTextTruncatesTheAverage) {
  PerfAccumulator a;
  EXPECT_EQ(FormatPerfAccumulator(a), "avg=N/A max=N/A");
  a.Add(10);
  a.Add(5);
  EXPECT_EQ(FormatPerfAccumulator(a), "avg=7us max=10us");
}

TEST(PipelinePerfTest, DecodeOnlyLineHasNoEncodedFramesAndNoLoadBeforeTheFirstSample) {
  PipelinePerf perf(1000);
  // Time points are passed in, so the tests step over whole intervals without sleeping.
  const Clock::time_point t0 = Clock::now();
  perf.StartInterval(t0);
  for (int i = 0; i < 3; ++i) perf.AddCaptured();
  // The first argument is the decode time, the second the wait. Waits of 1 and 2 average 1.5 and
  // print as 1. Captured and decoded are counted separately, hence 3/2/0.
  perf.AddDecoded(10, 1);
  perf.AddDecoded(5, 2);
  std::string line;
  // Exactly 1000 ms after the start already counts as a full interval.
  ASSERT_TRUE(perf.MaybePrint(t0 + milliseconds(1000), &line));
  EXPECT_EQ(line,
            std::string(
                "[PERF] frames cap/dec/enc=3/2/0 | decode=avg=7us max=10us wait=avg=1us max=2us") +
                kNoStages + "\n");
}

TEST(PipelinePerfTest, LoadPartFollowsOnceASampleArrived) {
  PipelinePerf perf(1000);
  const Clock::time_point t0 = Clock::now();
  perf.StartInterval(t0);
  ResourceSnapshot s;
  s.cpu_valid = true;
  s.cpu_percent = 12.5;
  s.vpu_valid = true;
  s.vpu_percent = 33.333;
  s.vpu_source = "mpp_service busy/total";
  perf.StoreSnapshot(s);
  std::string line;
  ASSERT_TRUE(perf.MaybePrint(t0 + milliseconds(1500), &line));
  EXPECT_NE(line
                .find(
                    "e2e_submit=avg=N/A max=N/A | CPU=12.5% GPU=N/A VPU=33.3% vpu_src=mpp_service busy/total\n"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find("gpu_src="), std::string::npos) << "an empty source is left out";

  // The valid flag decides between a number and N/A, so a GPU load of 0 prints as 0.0%. A source
  // is left out when its text is empty, even if the value is valid, as for the VPU here.
  s.gpu_valid = true;
  s.gpu_percent = 0;
  s.gpu_source = "/sys/class/devfreq/fb000000.gpu/load";
  s.vpu_source.clear();
  perf.StoreSnapshot(s);
  // The interval restarts at the last print, so after the line at 1500 ms the next one is due at
  // 2500 ms.
  ASSERT_TRUE(perf.MaybePrint(t0 + milliseconds(2500), &line));
  EXPECT_NE(
      line.find(" | CPU=12.5% GPU=0.0% VPU=33.3% gpu_src=/sys/class/devfreq/fb000000.gpu/load\n"),
      std::string::npos)
      << line;
}

TEST(PipelinePerfTest, AtMostOneLinePerIntervalAndTimingsRestartEachInterval) {
  velkor::Logger::Instance().SetVerbose(true);
  testing::internal::CaptureStdout();
  PipelinePerf perf(1000);
  const Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(perf.MaybePrint(t0)) << "the first call only starts the interval";
  std::vector<int> printed_at;
  // Steps of 33 ms print first at 1023. The next line is due at 2023, not 2000, so step 2013
  // prints nothing and 2046 does. Decode times are the step values: steps 1 to 31 average 16 * 33
  // = 528, steps 32 to 62 average 47 * 33 = 1551.
  for (int ms = 33; ms <= 2500; ms += 33) {
    perf.AddCaptured();
    perf.AddDecoded(static_cast<uint64_t>(ms), 0);
    // Records a duration only: the encoded total stays 0 in the lines below. Of 75 timings, 62
    // went into the two lines, which leaves 13.
    perf.AddTiming(PipelinePerf::kEncode, 100);
    if (perf.MaybePrint(t0 + milliseconds(ms))) printed_at.push_back(ms);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  velkor::Logger::Instance().SetVerbose(false);
  EXPECT_EQ(printed_at, (std::vector<int>{1023, 2046})) << "the first frame after each second";
  EXPECT_NE(out.find("[PERF] frames cap/dec/enc=31/31/0 | decode=avg=528us max=1023us"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[PERF] frames cap/dec/enc=62/62/0 | decode=avg=1551us max=2046us"),
            std::string::npos)
      << "totals stay, timings restart: " << out;
  EXPECT_EQ(perf.timing(PipelinePerf::kEncode).count, 13u) << "frames since the last print";
  EXPECT_EQ(perf.captured(), 75u);
}

TEST(PipelinePerfTest, IntervalZeroPrintsNothing) {
  PipelinePerf perf(0);
  const Clock::time_point t0 = Clock::now();
  perf.StartInterval(t0);
  EXPECT_FALSE(perf.MaybePrint(t0 + std::chrono::hours(1)));
}

TEST(PipelinePerfTest, CaptureAndMonitorThreadsNeverPrintOneIntervalTwice) {
  PipelinePerf perf(1000);
  const Clock::time_point t0 = Clock::now();
  perf.StartInterval(t0);
  std::atomic<int> printed{0};
  // Holds both threads back until both exist, so that their loops really overlap.
  std::atomic<bool> go{false};
  auto capture = [&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) {
      perf.AddCaptured();
      perf.AddDecoded(1, 1);
      // The integer division makes two steps: i below 1000 gives t0 + 1000 ms, the rest t0 + 2000
      // ms. A thread that lags behind may still pass the earlier time after the other has printed
      // at 2 s, and that must not print again.
      if (perf.MaybePrint(t0 + milliseconds(1000 + i / 1000 * 1000))) ++printed;
    }
  };
  auto monitor = [&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) {
      ResourceSnapshot s;
      s.cpu_valid = true;
      s.cpu_percent = i % 100;
      // The text changes on every pass, so formatting a line while a snapshot is being stored has
      // to be synchronised.
      s.gpu_source = "gpu" + std::to_string(i);
      perf.StoreSnapshot(s);
      if (perf.MaybePrint(t0 + milliseconds(1000 + i / 1000 * 1000))) ++printed;
    }
  };
  // Keeps the printed lines out of the test output; the check counts return values, not text.
  testing::internal::CaptureStdout();
  std::thread a(capture);
  std::thread b(monitor);
  go.store(true);
  a.join();
  b.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.load(), 2) << "one line at 1 s and one at 2 s, whoever comes first";
  EXPECT_EQ(perf.captured(), 2000u);
  EXPECT_EQ(perf.decoded(), 2000u);
}

}  // namespace
