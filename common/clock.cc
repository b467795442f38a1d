#include "common/clock.h"

#include <cerrno>
#include <ctime>

namespace velkor {

void SleepMs(int64_t ms) {
  if (ms <= 0) return;
  // nanosleep rejects a nanosecond part of 1000000000 or more, so 1500 ms becomes 1 s plus
  // 500000000 ns.
  timespec request{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  timespec remaining{};
  while (nanosleep(&request, &remaining) == -1 && errno == EINTR) request = remaining;
}

}  // namespace velkor
