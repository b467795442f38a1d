/*
 * Sends systemd readiness, watchdog and stopping messages through one helper, which does nothing
 * when libsystemd is not built in.
 */
#include "common/service_notify.h"

#include "common/clock.h"

#if defined(TESMORA_HAVE_SYSTEMD)
#include <systemd/sd-daemon.h>
#endif

namespace velkor {
namespace {

void Notify(const char* state) {
#if defined(TESMORA_HAVE_SYSTEMD)
  sd_notify(0, state);
#else
  (void)state;
#endif
}

}  // namespace

ServiceNotifier::ServiceNotifier() {
#if defined(TESMORA_HAVE_SYSTEMD)
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0) watchdog_us_ = usec;
#endif
}

void ServiceNotifier::Ready() { Notify("READY=1"); }

void ServiceNotifier::Alive() {
  if (!watchdog_enabled()) return;
  const int64_t now = MonotonicMs();
  // Half the period in milliseconds: 30000000 us give 15000 ms. A last_alive_ms_ of 0 means
  // nothing was sent yet, so the first call sends at once.
  const int64_t every_ms = static_cast<int64_t>(watchdog_us_ / 2000);
  if (last_alive_ms_ != 0 && now - last_alive_ms_ < every_ms) return;
  last_alive_ms_ = now;
  Notify("WATCHDOG=1");
}

void ServiceNotifier::Stopping() { Notify("STOPPING=1"); }

}  // namespace velkor
