// Count, sum and maximum of one timed stage over a reporting window, and its text in the
// performance lines ("avg=<sum/count>us max=<max>us"). A plain value: the owner guards it.
#pragma once

#include <cstdint>
#include <string>

namespace brannik {

struct PerfAccumulator {
  uint64_t count = 0;
  uint64_t sum_us = 0;
  uint64_t max_us = 0;

  void Add(uint64_t us);
  void Clear() { *this = PerfAccumulator{}; }
};

// "avg=<sum/count>us max=<max>us" (integer division), or "avg=N/A max=N/A" without samples.
std::string FormatPerfAccumulator(const PerfAccumulator& accumulator);

}  // namespace brannik
