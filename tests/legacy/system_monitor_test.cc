// SystemMonitor against kernel files served from a temporary directory (its root seam), and its
// CPU figure from the real /proc/stat.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "legacy/system_monitor.h"
#include "tests/support/process.h"

namespace {

using brannik::ResourceSnapshot;
using brannik::SystemMonitor;
using testing_support::TempDir;

// Absolute kernel paths, in front of which the monitor and KernelFiles put the root.
// kGpuLoadSecond is used when kGpuLoad gives no value, and the busy and total counters when no
// percentage file does.
constexpr char kGpuLoad[] = "/sys/class/devfreq/fb000000.gpu/load";
constexpr char kGpuLoadSecond[] = "/sys/class/devfreq/fb000000.gpu/device/load";
constexpr char kGpuBusy[] = "/sys/class/devfreq/fb000000.gpu/device/busy_time";
constexpr char kGpuTotal[] = "/sys/class/devfreq/fb000000.gpu/device/total_time";
constexpr char kVpuLoad[] = "/sys/kernel/debug/mpp_service/load";
constexpr char kVpuBusy[] = "/sys/kernel/debug/vcodec_service/busy_time";
constexpr char kVpuTotal[] = "/sys/kernel/debug/vcodec_service/total_time";

// A fake kernel tree: Write("/proc/stat", ...) creates <root>/proc/stat with its folders.
class KernelFiles {
 public:
  const std::string& root() const { return dir_.path(); }
  // The path must start with a slash. The search begins behind it, so "/proc/stat" creates
  // <root>/proc and then the file. The result of mkdir is ignored because on a rewrite the folders
  // already exist.
  void Write(const std::string& path, const std::string& content) const {
    for (size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; ++pos) {
      mkdir((dir_.path() + path.substr(0, pos)).c_str(), 0755);
    }
    // The temporary stream is closed at the end of this statement, so the new content is in place
    // before the next Sample reads it.
    std::ofstream(dir_.path() + path, std::ios::trunc) << content;
  }

 private:
  TempDir dir_;
};

TEST(SystemMonitorTest, PercentFileParsingRules) {
  struct Case {
    std::string content;
    bool ok;
    double value;
  };
  // A single number up to 100 is a percentage. From there up to 1000 it counts tenths: 456 gives
  // 45.6 and 1000 gives 100, while 1500 would be 150 and is refused. Two numbers are a part and
  // its total, so "30 120" gives 25 and a total of 0 is refused before dividing.
  const std::vector<Case> cases = {
      {"37%\n", true, 37.0},
      {"456", true, 45.6},
      {"30 120", true, 25.0},
      {"1500", false, 0},
      {"-3", false, 0},
      {" \t\n ", false, 0},
      {"", false, 0},
      {"busy", false, 0},
      {"0", true, 0.0},
      {"100", true, 100.0},
      {"1000", true, 100.0},
      {"30 0", false, 0},
      {"50@800000000", true, 50.0 * 100.0 / 800000000.0},
      {"12,48", true, 25.0},
      // Found by fuzzing: "a of b" beyond 100 % or below 0 is no share.
      {"200 100", false, 0},
      {"-5 100", false, 0},
  };
  KernelFiles files;
  SystemMonitor monitor(files.root());
  for (const Case& c : cases) {
    files.Write("/load", c.content);
    double value = -1.0;
    // ParsePercentFile takes the path as it is, so the root is added here, unlike the fixed paths
    // that Sample looks up below the root itself.
    EXPECT_EQ(monitor.ParsePercentFile(files.root() + "/load", &value), c.ok)
        << "'" << c.content << "'";
    if (c.ok) {
      EXPECT_DOUBLE_EQ(value, c.value) << "'" << c.content << "'";
    }
  }
  double value = 0;
  EXPECT_FALSE(monitor.ParsePercentFile(files.root() + "/missing", &value));
}

TEST(SystemMonitorTest, FirstUsablePercentFileGivesTheValueAndItsPath) {
  KernelFiles files;
  files.Write(kGpuLoad, "   \n");  // whitespace only: skipped
  files.Write(kGpuLoadSecond, "456");
  files.Write(kVpuLoad, "37%");
  SystemMonitor monitor(files.root());
  ResourceSnapshot s;
  // This tree has no /proc/stat, yet Sample succeeds: a missing figure shows in its valid flag,
  // not in the return value. Only the null pointer below makes it return false.
  ASSERT_TRUE(monitor.Sample(&s));
  EXPECT_TRUE(s.gpu_valid);
  EXPECT_DOUBLE_EQ(s.gpu_percent, 45.6);
  EXPECT_EQ(s.gpu_source, files.root() + kGpuLoadSecond);
  EXPECT_TRUE(s.vpu_valid);
  EXPECT_DOUBLE_EQ(s.vpu_percent, 37.0);
  EXPECT_EQ(s.vpu_source, files.root() + kVpuLoad);
  EXPECT_FALSE(monitor.Sample(nullptr));
}

TEST(SystemMonitorTest, CounterPairGivesBusyShareFromTheSecondReading) {
  KernelFiles files;
  files.Write(kGpuBusy, "100\n");
  files.Write(kGpuTotal, "1000\n");
  files.Write(kVpuBusy, "7");
  files.Write(kVpuTotal, "70");
  SystemMonitor monitor(files.root());
  ResourceSnapshot first;
  // Counters only grow, so one reading says nothing about the current load; it becomes the base
  // for the next.
  ASSERT_TRUE(monitor.Sample(&first));
  EXPECT_FALSE(first.gpu_valid) << "no previous reading yet";
  EXPECT_EQ(first.gpu_source, "");
  EXPECT_FALSE(first.vpu_valid);

  files.Write(kGpuBusy, "350");
  files.Write(kGpuTotal, "2000");
  ResourceSnapshot second;
  ASSERT_TRUE(monitor.Sample(&second));
  EXPECT_TRUE(second.gpu_valid);
  // Busy grew by 250 and total by 1000, which gives 25 %. The VPU files were not rewritten, so
  // their total grew by 0 and there is nothing to divide by.
  EXPECT_DOUBLE_EQ(second.gpu_percent, 25.0);
  EXPECT_EQ(second.gpu_source, "fb000000.gpu busy/total");
  EXPECT_FALSE(second.vpu_valid) << "total did not advance";

  // A counter that went backwards (driver reset) gives no value, then counts from there.
  files.Write(kGpuBusy, "10");
  files.Write(kGpuTotal, "100");
  ResourceSnapshot reset;
  ASSERT_TRUE(monitor.Sample(&reset));
  EXPECT_FALSE(reset.gpu_valid);
  files.Write(kGpuBusy, "60");
  files.Write(kGpuTotal, "200");
  ResourceSnapshot after;
  ASSERT_TRUE(monitor.Sample(&after));
  // Counted from the reading after the reset: (60 - 10) of (200 - 100) is 50 %. Had the old base
  // of 350 and 2000 been kept, this sample would have no value either.
  EXPECT_DOUBLE_EQ(after.gpu_percent, 50.0);

  // A percentage file, once present, wins over the counters.
  files.Write(kGpuLoad, "12");
  ResourceSnapshot percent;
  ASSERT_TRUE(monitor.Sample(&percent));
  EXPECT_DOUBLE_EQ(percent.gpu_percent, 12.0);
  EXPECT_EQ(percent.gpu_source, files.root() + kGpuLoad);
}

// Found by fuzzing: readings that would give a share outside 0..100 % only re-base.
TEST(SystemMonitorTest, ReadingsThatCannotBeASharePassWithoutAValue) {
  struct Case {
    const char* name;
    const char* stat_before;
    const char* stat_after;
    const char* busy_after;  // GPU counters before: busy 100, total 1000; total after: 2000
  };
  // Row one: the CPU total falls from 140 to 130. Row two: total grows by 200 but idle by 300, so
  // busy would be negative. Row three: GPU busy grows by 4900 while total grows by 1000, and the
  // CPU stands still. Row four: the first field is the largest 64-bit value, so adding the others
  // would wrap to a small sum.
  for (const Case& c : {Case{"cpu total went back", "cpu  10 0 50 80 0 0 0 0 0 0\n",
                             "cpu  20 0 20 90 0 0 0 0\n", "150"},
                        Case{"cpu idle grew more than total", "cpu  100 0 100 100 0 0 0 0\n",
                             "cpu  50 0 50 400 0 0 0 0\n", "150"},
                        Case{"gpu busy grew more than total", "cpu  1 1 1 1 0 0 0 0\n",
                             "cpu  1 1 1 1 0 0 0 0\n", "5000"},
                        Case{"cpu fields whose sum does not fit", "cpu  1 1 1 1 0 0 0 0\n",
                             "cpu  18446744073709551615 0 2 80 0 0 0 0\n", "150"}}) {
    KernelFiles files;
    files.Write("/proc/stat", c.stat_before);
    files.Write(kGpuBusy, "100");
    files.Write(kGpuTotal, "1000");
    SystemMonitor monitor(files.root());
    ResourceSnapshot s;
    monitor.Sample(&s);
    files.Write("/proc/stat", c.stat_after);
    files.Write(kGpuBusy, c.busy_after);
    files.Write(kGpuTotal, "2000");
    monitor.Sample(&s);
    EXPECT_FALSE(s.cpu_valid) << c.name << " " << s.cpu_percent;
    // Busy 150 means 50 of 1000, a valid 5 %, so a GPU value may appear beside the refused CPU
    // one. The bound matters for the row with 5000, where the share would be 490 %.
    if (s.gpu_valid) {
      EXPECT_LE(s.gpu_percent, 100.0) << c.name;
    }
  }
}

TEST(SystemMonitorTest, MalformedCountersAreNotUsed) {
  // Empty, not a number, negative, and too large for 64 bits. Only the total advances between the
  // samples, so a busy text taken as 0 would produce a believable 0 %; the valid flag has to stay
  // false instead.
  for (const char* busy : {"", "abc", "-5", "99999999999999999999999"}) {
    KernelFiles files;
    files.Write(kGpuBusy, busy);
    files.Write(kGpuTotal, "1000");
    SystemMonitor monitor(files.root());
    ResourceSnapshot s;
    monitor.Sample(&s);
    files.Write(kGpuTotal, "2000");
    monitor.Sample(&s);
    EXPECT_FALSE(s.gpu_valid) << "busy='" << busy << "'";
  }
}

TEST(SystemMonitorTest, CpuLoadFromStatDifferences) {
  KernelFiles files;
  // user nice system idle iowait irq softirq steal: idle+iowait 500 of total 1000.
  files.Write("/proc/stat", "cpu  200 0 300 400 100 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8\n");
  SystemMonitor monitor(files.root());
  ResourceSnapshot first;
  monitor.Sample(&first);
  EXPECT_FALSE(first.cpu_valid) << "the first sample never has a CPU value";
  // +600 busy, +200 idle, +200 iowait: 600 of 1000 busy.
  files.Write("/proc/stat", "cpu  500 0 600 600 300 0 0 0 0 0\n");
  ResourceSnapshot second;
  monitor.Sample(&second);
  EXPECT_TRUE(second.cpu_valid);
  // Time waiting for I/O counts as idle; were it counted as busy, the result would be 80.
  EXPECT_DOUBLE_EQ(second.cpu_percent, 60.0);
  ResourceSnapshot unchanged;
  monitor.Sample(&unchanged);
  EXPECT_FALSE(unchanged.cpu_valid) << "total did not change";

  // Has eight numbers like a proper line, so only its first word can rule it out.
  files.Write("/proc/stat", "intr 1 2 3 4 5 6 7 8\n");
  ResourceSnapshot wrong_word;
  monitor.Sample(&wrong_word);
  EXPECT_FALSE(wrong_word.cpu_valid);
  files.Write("/proc/stat", "cpu 1 2 3\n");
  monitor.Sample(&wrong_word);
  EXPECT_FALSE(wrong_word.cpu_valid) << "fewer than eight fields";
}

TEST(SystemMonitorTest, RealProcStatGivesCpuLoadFromTheSecondSample) {
  SystemMonitor monitor;
  ResourceSnapshot first;
  monitor.Sample(&first);
  EXPECT_FALSE(first.cpu_valid);
  ResourceSnapshot later;
  // The counters move in clock ticks; wait (bounded) for the next one.
  ASSERT_TRUE(testing_support::WaitFor(5000, [&] {
    // Each call also becomes the base for the next, so this compares two readings one poll apart
    // and yields no value until the counters have moved.
    monitor.Sample(&later);
    return later.cpu_valid;
  }));
  EXPECT_GE(later.cpu_percent, 0.0);
  EXPECT_LE(later.cpu_percent, 100.0);
}

TEST(SystemMonitorTest, WorkerSamplesPeriodicallyUntilStopped) {
  KernelFiles files;
  files.Write(kVpuLoad, "40");
  SystemMonitor monitor(files.root());
  // The callback runs on the monitor's worker thread, so every access to seen takes this lock
  // while the worker may be running.
  std::mutex mutex;
  std::vector<ResourceSnapshot> seen;
  ASSERT_TRUE(monitor.Start(10, [&](const ResourceSnapshot& s) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(s);
  }));
  EXPECT_TRUE(monitor.running());
  ASSERT_TRUE(testing_support::WaitFor(5000, [&] {
    std::lock_guard<std::mutex> lock(mutex);
    // Three samples show that the worker repeats; a single one could come from Start alone.
    return seen.size() >= 3;
  }));
  // A second Start keeps the running worker, its period and its callback.
  std::atomic<int> other_calls{0};
  // Returns true although it changes nothing: the period stays at 10 ms and the new callback is
  // never called. To change either, stop the worker first.
  EXPECT_TRUE(monitor.Start(5000, [&](const ResourceSnapshot&) { ++other_calls; }));
  EXPECT_EQ(monitor.period_ms(), 10);
  monitor.Stop();
  EXPECT_FALSE(monitor.running());
  size_t count;
  {
    // Released again before the sleep: a worker still running would otherwise block in its
    // callback and add nothing, and the check after the pause would prove nothing.
    std::lock_guard<std::mutex> lock(mutex);
    count = seen.size();
    EXPECT_TRUE(seen[0].vpu_valid);
    EXPECT_DOUBLE_EQ(seen[0].vpu_percent, 40.0);
  }
  // Five periods of 10 ms, enough for a worker that ignored Stop to add another sample.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(seen.size(), count) << "no sample after Stop";
  EXPECT_EQ(other_calls.load(), 0);
}

TEST(SystemMonitorTest, RestartForgetsPreviousReadingsAndZeroPeriodMeansOneSecond) {
  KernelFiles files;
  files.Write("/proc/stat", "cpu  200 0 300 400 100 0 0 0\n");
  files.Write(kGpuBusy, "100");
  files.Write(kGpuTotal, "1000");
  SystemMonitor monitor(files.root());
  std::mutex mutex;
  std::vector<ResourceSnapshot> seen;
  auto collect = [&](const ResourceSnapshot& s) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(s);
  };
  // Readings taken before Start are forgotten by it.
  ResourceSnapshot before;
  // Leaves a base of CPU total 1000 and GPU total 1000. If Start kept it, the first sample would
  // report 600 of 1000 = 60 % for the CPU and 0 of 1000 = 0 % for the GPU, both marked valid.
  monitor.Sample(&before);
  files.Write("/proc/stat", "cpu  500 0 600 600 300 0 0 0\n");
  files.Write(kGpuTotal, "2000");

  ASSERT_TRUE(monitor.Start(0, collect));
  EXPECT_EQ(monitor.period_ms(), 1000);
  // The limit of 5 s leaves room for the one-second period that a zero stands for.
  ASSERT_TRUE(testing_support::WaitFor(5000, [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !seen.empty();
  }));
  monitor.Stop();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_FALSE(seen.empty());
  EXPECT_FALSE(seen[0].cpu_valid);
  EXPECT_FALSE(seen[0].gpu_valid);
}

}  // namespace
