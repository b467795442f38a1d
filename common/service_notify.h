// What a service manager is told about the run (systemd's notification protocol, through
// libsystemd where the build found it; nothing where it did not, or where no manager listens):
// that the program is ready (its servers listen), that its video loop is alive (the watchdog),
// and that it is stopping. A manager that restarts a service whose watchdog went quiet then
// restarts a tesmora whose decoder or encoder hangs with the process alive.
//
// Threads: the calls come from the main thread; none blocks.
#pragma once

#include <cstdint>

namespace velkor {

class ServiceNotifier {
 public:
  ServiceNotifier();

  // The servers listen: the service is up.
  void Ready();
  // The video loop went round once more. Sends at most one message per half watchdog period, and
  // none when the manager set no watchdog.
  void Alive();
  void Stopping();

  // True when the manager asked for watchdog messages (WATCHDOG_USEC for this process).
  bool watchdog_enabled() const { return watchdog_us_ > 0; }

 private:
  uint64_t watchdog_us_ = 0;
  int64_t last_alive_ms_ = 0;
};

}  // namespace velkor
