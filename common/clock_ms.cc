#include "common/clock.h"

// In an object file of its own: a program that still links another definition of this reading
// (source/ keeps one) then takes only that one, and the other readings from clock.cc.
namespace velkor {

int64_t MonotonicMs() { return MonotonicNs() / 1000000; }

}  // namespace velkor
