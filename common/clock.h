// The monotonic clock and a plain sleep, for timing stages and pacing loops. Every reading but
// WallClockMs is CLOCK_MONOTONIC (steady_clock), so intervals never jump with the wall clock.
//
// The readings are inline, so that the board libraries' stand-ins, which link nothing of ours,
// read the same clock.
#pragma once

#include <cstdint>
#include <ctime>

namespace velkor {

inline int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
inline int64_t MonotonicUs() { return MonotonicNs() / 1000; }
inline int64_t MonotonicMs() { return MonotonicNs() / 1000000; }

// Milliseconds since the Unix epoch (CLOCK_REALTIME): for times shown to people, never for
// intervals.
inline int64_t WallClockMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Sleeps the whole of `ms` milliseconds, resuming after a signal with the time that is left.
// Zero or a negative value returns at once.
void SleepMs(int64_t ms);

}  // namespace velkor
