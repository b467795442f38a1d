// The resource monitor's parsers of /proc/stat and the GPU/VPU load files under /sys, on the
// texts such files could hold: the input is split at 0x00 bytes into two /proc/stat readings, a
// percentage file and two busy/total counter readings. Every value given must be a share.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "legacy/system_monitor.h"

using brannik::SystemMonitor;

namespace {

void ExpectShare(bool valid, double value) {
  if (valid && !(value >= 0.0 && value <= 100.0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(7);
  size_t part = 0;
  for (size_t i = 0; i < size && part < parts.size(); ++i) {
    if (data[i] == 0) {
      ++part;
    } else {
      parts[part].push_back(static_cast<char>(data[i]));
    }
  }
  SystemMonitor::CpuTimes before;
  SystemMonitor::CpuTimes now;
  double value = -1.0;
  if (SystemMonitor::ParseCpuTimesText(parts[0], &before) &&
      SystemMonitor::ParseCpuTimesText(parts[1], &now)) {
    ExpectShare(SystemMonitor::CpuShare(before, now, &value), value);
  }
  ExpectShare(SystemMonitor::ParsePercentText(parts[2], &value), value);
  uint64_t counters[4] = {};
  bool parsed = true;
  for (int i = 0; i < 4; ++i)
    parsed = SystemMonitor::ParseCounterText(parts[3 + i], &counters[i]) && parsed;
  if (parsed) {
    ExpectShare(
        SystemMonitor::CounterShare(counters[0], counters[1], counters[2], counters[3], &value),
        value);
  }
  return 0;
}
