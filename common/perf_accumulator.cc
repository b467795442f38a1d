#include "common/perf_accumulator.h"

#include <sstream>

namespace brannik {

void PerfAccumulator::Add(uint64_t us) {
  ++count;
  sum_us += us;
  if (us > max_us) max_us = us;
}

std::string FormatPerfAccumulator(const PerfAccumulator& accumulator) {
  if (accumulator.count == 0) return "avg=N/A max=N/A";
  std::ostringstream out;
  out << "avg=" << accumulator.sum_us / accumulator.count << "us max=" << accumulator.max_us
      << "us";
  return out.str();
}

}  // namespace brannik
