// The monotonic clock and a plain sleep, for timing stages and pacing loops. Every reading is
// CLOCK_MONOTONIC (steady_clock), so intervals never jump with the wall clock.
#pragma once

#include <cstdint>

namespace velkor {

int64_t MonotonicNs();
int64_t MonotonicUs();
int64_t MonotonicMs();

// Sleeps the whole of `ms` milliseconds, resuming after a signal with the time that is left.
// Zero or a negative value returns at once.
void SleepMs(int64_t ms);

}  // namespace velkor
