// SystemMonitor samples the board's load on a thread of its own at a fixed period: overall CPU
// load from /proc/stat, GPU and VPU load from the first of an ordered list of kernel files that
// gives a usable value (percentage files first, then busy/total counter pairs). Each sample is a
// ResourceSnapshot handed to a callback on the monitor's thread. Nothing is logged: a source that
// cannot be read or parsed simply does not count.
//
// Lifecycle: stopped -> Start (lists rebuilt, previous counters forgotten, worker started; the
// first sample is taken at once) -> Stop or destruction (joins the worker, which notices within
// one period plus one sample) -> stopped. Threading: Start and Stop from the owner's thread;
// Stop must not be called from the callback. `running_` is atomic; the period, callback and
// lists are written only by Start while no worker runs, and the previous-value state belongs to
// whichever thread runs Sample (the worker while it runs).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace brannik {

// One load sample. A value is meaningful only when its flag is set; a source is the percentage
// file path or the counter pair's label that gave the value, empty when none did.
struct ResourceSnapshot {
  bool cpu_valid = false;
  bool gpu_valid = false;
  bool vpu_valid = false;
  double cpu_percent = 0.0;  // 0-100
  double gpu_percent = 0.0;
  double vpu_percent = 0.0;
  std::string gpu_source;
  std::string vpu_source;
};

class SystemMonitor {
 public:
  using Callback = std::function<void(const ResourceSnapshot&)>;

  // Idle and busy jiffies of the aggregate "cpu" line: idle = idle + iowait, total = the sum of
  // the first eight fields.
  struct CpuTimes {
    uint64_t idle = 0;
    uint64_t total = 0;
  };
  struct CounterFile {
    std::string busy_path;
    std::string total_path;
    std::string label;
  };

  static constexpr int64_t kDefaultPeriodMs = 1000;

  // `root` is prepended to every kernel path (/proc/stat, /sys/...); empty for the real system.
  // It lets tests serve the files from a temporary directory.
  explicit SystemMonitor(std::string root = std::string());
  ~SystemMonitor();
  SystemMonitor(const SystemMonitor&) = delete;
  SystemMonitor& operator=(const SystemMonitor&) = delete;

  // True. A running monitor is left as it is (first period and callback kept). A period below
  // 1 ms means 1000 ms.
  bool Start(int64_t period_ms, Callback callback);
  void Stop();
  bool running() const { return running_.load(); }
  int64_t period_ms() const { return period_ms_; }

  // One sample (false only for a null snapshot). The first sample after Start has no CPU value
  // and no counter-based values: they need a previous reading.
  bool Sample(ResourceSnapshot* snapshot);
  bool ReadCpuTimes(CpuTimes* times) const;
  bool ReadCpuPercent(double* value);
  bool ReadGpuPercent(double* value, std::string* source);
  bool ReadVpuPercent(double* value, std::string* source);
  bool ReadPercentFromPaths(const std::vector<std::string>& paths, double* value,
                            std::string* source) const;
  // A percentage file: "37%" -> 37, "456" -> 45.6 (per mille), "30 120" -> 25 (a of b).
  bool ParsePercentFile(const std::string& path, double* value) const;
  bool ReadCounterFromFiles(const std::vector<CounterFile>& files, uint64_t* previous_busy,
                            uint64_t* previous_total, double* value, std::string* source) const;
  // Busy share between the previous reading and this one; stores this reading as the previous.
  bool ParseCounterFile(const CounterFile& file, uint64_t* previous_busy, uint64_t* previous_total,
                        double* value) const;

  // The parsing and arithmetic behind the file readers, on texts and numbers (no file access).
  // Each is false when the input gives no value; a value is always within 0..100.
  static bool ParseCpuTimesText(const std::string& text, CpuTimes* times);
  static bool CpuShare(const CpuTimes& before, const CpuTimes& now, double* value);
  static bool ParsePercentText(const std::string& text, double* value);
  static bool ParseCounterText(const std::string& text, uint64_t* value);
  static bool CounterShare(uint64_t old_busy, uint64_t old_total, uint64_t busy, uint64_t total,
                           double* value);

 private:
  void BuildSourceLists();
  void ThreadMain();
  std::string Path(const char* absolute) const { return root_ + absolute; }

  const std::string root_;
  int64_t period_ms_ = kDefaultPeriodMs;
  Callback callback_;
  std::thread worker_;
  std::atomic<bool> running_{false};
  CpuTimes previous_cpu_;
  bool has_previous_cpu_ = false;
  std::vector<std::string> gpu_percent_paths_;
  std::vector<CounterFile> gpu_counter_files_;
  std::vector<std::string> vpu_percent_paths_;
  std::vector<CounterFile> vpu_counter_files_;
  // Shared by all pairs of one list; 0 = no reading yet.
  uint64_t previous_gpu_busy_ = 0;
  uint64_t previous_gpu_total_ = 0;
  uint64_t previous_vpu_busy_ = 0;
  uint64_t previous_vpu_total_ = 0;
};

}  // namespace brannik
