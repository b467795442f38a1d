#include "legacy/system_monitor.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "common/clock.h"

namespace brannik {
namespace {

// False when the file cannot be opened; otherwise its complete content.
bool ReadWholeFile(const std::string& path, std::string* content) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return false;
  std::ostringstream text;
  // Streams up to end of file instead of asking for a size first, because /proc files report a
  // size of 0. An empty file still counts as read and gives an empty string, which the parsers
  // then reject.
  text << in.rdbuf();
  *content = text.str();
  return true;
}

// Narrows a half-open range from both ends: " 37\n" leaves begin 1 and end 3, so "37". Text of
// whitespace alone ends with begin equal to end and gives an empty string.
std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// The whole-number prefix of `text` as an unsigned 64-bit decimal; false without a leading digit
// or out of range.
bool ParseUnsigned(const std::string& text, uint64_t* value) {
  // The digit check keeps out a minus sign, which strtoull would accept and wrap: "-1" would
  // become the largest 64-bit value.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE would
  // make a good number look out of range.
  errno = 0;
  const unsigned long long parsed = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  *value = parsed;
  return true;
}

}  // namespace

// The lists are filled here as well as in Start, so Sample and the readers work on a monitor that
// was never started.
SystemMonitor::SystemMonitor(std::string root) : root_(std::move(root)) { BuildSourceLists(); }

// The worker uses this object's members, and destroying a std::thread that is still joinable ends
// the process, so it is joined first.
SystemMonitor::~SystemMonitor() { Stop(); }

void SystemMonitor::BuildSourceLists() {
  gpu_percent_paths_ = {Path("/sys/class/devfreq/fb000000.gpu/load"),
                        Path("/sys/class/devfreq/fb000000.gpu/device/load"),
                        Path("/sys/devices/platform/fb000000.gpu/load"),
                        Path("/sys/devices/platform/fb000000.gpu/devfreq/fb000000.gpu/load"),
                        Path("/sys/kernel/debug/gpu/utilisation")};
  gpu_counter_files_ = {
      {Path("/sys/class/devfreq/fb000000.gpu/device/busy_time"),
       Path("/sys/class/devfreq/fb000000.gpu/device/total_time"), "fb000000.gpu busy/total"},
      {Path("/sys/class/devfreq/fb000000.gpu/busy_time"),
       Path("/sys/class/devfreq/fb000000.gpu/total_time"), "fb000000.gpu busy/total"}};
  vpu_percent_paths_ = {
      Path("/sys/kernel/debug/mpp_service/load"), Path("/sys/kernel/debug/vcodec_service/load"),
      Path("/sys/kernel/debug/rkvdec/load"), Path("/sys/kernel/debug/rkvenc/load")};
  vpu_counter_files_ = {
      {Path("/sys/kernel/debug/mpp_service/busy_time"),
       Path("/sys/kernel/debug/mpp_service/total_time"), "mpp_service busy/total"},
      {Path("/sys/kernel/debug/vcodec_service/busy_time"),
       Path("/sys/kernel/debug/vcodec_service/total_time"), "vcodec_service busy/total"}};
}

bool SystemMonitor::Start(int64_t period_ms, Callback callback) {
  if (worker_.joinable()) return true;
  period_ms_ = period_ms < 1 ? kDefaultPeriodMs : period_ms;
  callback_ = std::move(callback);
  BuildSourceLists();
  // Forgetting the old readings keeps the first share after a restart from covering the time the
  // monitor stood still.
  has_previous_cpu_ = false;
  previous_cpu_ = CpuTimes{};
  previous_gpu_busy_ = previous_gpu_total_ = 0;
  previous_vpu_busy_ = previous_vpu_total_ = 0;
  // Must be set before the thread exists: a worker that saw false would leave its loop without a
  // single sample.
  running_.store(true);
  worker_ = std::thread([this] { ThreadMain(); });
  return true;
}

void SystemMonitor::Stop() {
  // The flag has to fall before the join, or the worker would loop on and the join would not
  // return. Without a worker the call changes nothing else.
  running_.store(false);
  if (worker_.joinable()) worker_.join();
}

void SystemMonitor::ThreadMain() {
  while (running_.load()) {
    if (callback_) {
      ResourceSnapshot snapshot;
      // Sample succeeds even when no source gave a value, so the callback still runs once per
      // round and has to look at the valid flags.
      if (Sample(&snapshot)) callback_(snapshot);
    }
    // The pause follows the work, so samples lie one period plus the sampling and callback time
    // apart.
    velkor::SleepMs(period_ms_);
  }
}

bool SystemMonitor::Sample(ResourceSnapshot* snapshot) {
  if (snapshot == nullptr) return false;
  *snapshot = ResourceSnapshot{};
  snapshot->cpu_valid = ReadCpuPercent(&snapshot->cpu_percent);
  snapshot->gpu_valid = ReadGpuPercent(&snapshot->gpu_percent, &snapshot->gpu_source);
  snapshot->vpu_valid = ReadVpuPercent(&snapshot->vpu_percent, &snapshot->vpu_source);
  if (!snapshot->cpu_valid) snapshot->cpu_percent = 0.0;
  if (!snapshot->gpu_valid) snapshot->gpu_percent = 0.0;
  if (!snapshot->vpu_valid) snapshot->vpu_percent = 0.0;
  return true;
}

bool SystemMonitor::ReadCpuTimes(CpuTimes* times) const {
  std::string content;
  return ReadWholeFile(Path("/proc/stat"), &content) && ParseCpuTimesText(content, times);
}

// Expects "cpu" and then user, nice, system, idle, iowait, irq, softirq and steal. The guest
// fields behind them are left out because the kernel already counts them in user and nice. "cpu
// 100 0 50 800 50 0 0 0" gives idle 850 and total 1000. On false, `times` may be partly written
// and must not be used.
bool SystemMonitor::ParseCpuTimesText(const std::string& text, CpuTimes* times) {
  std::istringstream in(text);
  std::string word;
  uint64_t fields[8];
  if (!(in >> word)) return false;
  for (uint64_t& field : fields) {
    if (!(in >> field)) return false;
  }
  // An exact match, so a per-core line such as "cpu0" is not taken for the aggregate.
  if (word != "cpu") return false;
  // Sums that do not fit are no reading (a kernel's jiffies never come near).
  if (__builtin_add_overflow(fields[3], fields[4], &times->idle)) return false;
  times->total = 0;
  for (uint64_t field : fields) {
    if (__builtin_add_overflow(times->total, field, &times->total)) return false;
  }
  return true;
}

bool SystemMonitor::CpuShare(const CpuTimes& before, const CpuTimes& now, double* value) {
  // Equal totals mean no time has passed, and the division below would be by zero.
  if (now.total == before.total) return false;
  // Counters that went backwards (a CPU taken offline leaves the aggregate line) or an idle time
  // that grew more than the total give no share; the sample only re-bases.
  if (now.total < before.total || now.idle < before.idle ||
      now.idle - before.idle > now.total - before.total) {
    return false;
  }
  // From idle 850, total 1000 to idle 950, total 1200: 200 jiffies passed, 100 of them idle, so
  // the share is 50.
  const double total = static_cast<double>(now.total) - static_cast<double>(before.total);
  const double idle = static_cast<double>(now.idle) - static_cast<double>(before.idle);
  // Rounding of large counters may step an ulp past the ends.
  *value = std::min(100.0, std::max(0.0, (total - idle) * 100.0 / total));
  return true;
}

bool SystemMonitor::ReadCpuPercent(double* value) {
  CpuTimes now;
  if (!ReadCpuTimes(&now)) return false;
  if (!has_previous_cpu_) {
    previous_cpu_ = now;
    has_previous_cpu_ = true;
    return false;
  }
  const CpuTimes before = previous_cpu_;
  // The baseline moves even when CpuShare then refuses the pair, so one bad reading does not spoil
  // the samples after it.
  previous_cpu_ = now;
  return CpuShare(before, now, value);
}

bool SystemMonitor::ReadGpuPercent(double* value, std::string* source) {
  source->clear();
  if (ReadPercentFromPaths(gpu_percent_paths_, value, source)) return true;
  return ReadCounterFromFiles(gpu_counter_files_, &previous_gpu_busy_, &previous_gpu_total_, value,
                              source);
}

bool SystemMonitor::ReadVpuPercent(double* value, std::string* source) {
  source->clear();
  if (ReadPercentFromPaths(vpu_percent_paths_, value, source)) return true;
  return ReadCounterFromFiles(vpu_counter_files_, &previous_vpu_busy_, &previous_vpu_total_, value,
                              source);
}

bool SystemMonitor::ReadPercentFromPaths(const std::vector<std::string>& paths, double* value,
                                         std::string* source) const {
  source->clear();
  for (const std::string& path : paths) {
    if (ParsePercentFile(path, value)) {
      *source = path;
      return true;
    }
  }
  return false;
}

bool SystemMonitor::ParsePercentFile(const std::string& path, double* value) const {
  std::string content;
  return ReadWholeFile(path, &content) && ParsePercentText(content, value);
}

bool SystemMonitor::ParsePercentText(const std::string& content, double* value) {
  std::string text = Trim(content);
  if (text.empty()) return false;
  // Separators become spaces so that the stream can pull out up to two numbers: "30,120" reads as
  // 30 and 120 and gives 25.
  for (char& c : text) {
    if (c == '%' || c == '@' || c == ',') c = ' ';
  }
  std::istringstream in(text);
  double first = 0.0;
  if (!(in >> first)) return false;
  double second = 0.0;
  if (!(in >> second)) {
    // A lone number up to 100 is a percentage, and above that up to 1000 per mille: 100 stays 100,
    // while 101 becomes 10.1. Negative or larger numbers give no value.
    if (first >= 0.0 && first <= 100.0) {
      *value = first;
      return true;
    }
    if (first > 100.0 && first <= 1000.0) {
      *value = first / 10.0;
      return true;
    }
    return false;
  }
  // "a of b": a share only when 0 <= a <= b.
  if (second <= 0.0 || first < 0.0 || first > second) return false;
  *value = std::min(100.0, first * 100.0 / second);
  return true;
}

bool SystemMonitor::ReadCounterFromFiles(const std::vector<CounterFile>& files,
                                         uint64_t* previous_busy, uint64_t* previous_total,
                                         double* value, std::string* source) const {
  source->clear();
  for (const CounterFile& file : files) {
    if (ParseCounterFile(file, previous_busy, previous_total, value)) {
      *source = file.label;
      return true;
    }
  }
  return false;
}

bool SystemMonitor::ParseCounterFile(const CounterFile& file, uint64_t* previous_busy,
                                     uint64_t* previous_total, double* value) const {
  std::string busy_text;
  std::string total_text;
  if (!ReadWholeFile(file.busy_path, &busy_text) || !ReadWholeFile(file.total_path, &total_text))
    return false;
  uint64_t busy = 0;
  uint64_t total = 0;
  if (!ParseCounterText(busy_text, &busy) || !ParseCounterText(total_text, &total)) return false;
  const uint64_t old_busy = *previous_busy;
  const uint64_t old_total = *previous_total;
  *previous_busy = busy;
  *previous_total = total;
  return CounterShare(old_busy, old_total, busy, total, value);
}

bool SystemMonitor::ParseCounterText(const std::string& text, uint64_t* value) {
  return ParseUnsigned(Trim(text), value);
}

bool SystemMonitor::CounterShare(uint64_t old_busy, uint64_t old_total, uint64_t busy,
                                 uint64_t total, double* value) {
  if (old_total == 0) return false;
  if (total == old_total) return false;
  // Counters that went backwards (a driver reset) would give a meaningless share through the
  // unsigned differences; such a sample only re-bases the previous values.
  if (total < old_total || busy < old_busy) return false;
  if (busy - old_busy > total - old_total) return false;  // more busy time than time passed
  *value = std::min(
      100.0, static_cast<double>(busy - old_busy) * 100.0 / static_cast<double>(total - old_total));
  return true;
}

}  // namespace brannik
