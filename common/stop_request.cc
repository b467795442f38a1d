#include "common/stop_request.h"

#include <signal.h>

#include <algorithm>
#include <atomic>

#include "common/clock.h"

namespace velkor {
namespace {

// Longest slice of SleepUnlessStopped, so that a stop is seen within this time.
constexpr int64_t kStopCheckMs = 50;

std::atomic<bool> g_stop_requested{false};
std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

void OnStopSignal(int signal_number) {
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, signal_number);
  if (g_stop_requested.exchange(true)) {
    // Second signal: the user does not want to wait for the clean stop.
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
  }
}

}  // namespace

void InstallStopSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls resume: the loops poll the flag in short slices instead of relying
  // on EINTR, which would reach an arbitrary thread anyway.
  action.sa_flags = SA_RESTART;
  // SIGHUP (the terminal or the session went away) ends the run as cleanly as the others.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
}

bool StopRequested() { return g_stop_requested.load(); }

int StopSignal() { return g_stop_signal.load(); }

void RequestStop() { g_stop_requested.store(true); }

void ClearStopRequest() {
  g_stop_requested.store(false);
  g_stop_signal.store(0);
}

void SleepUnlessStopped(int64_t ms) {
  const int64_t end = MonotonicMs() + ms;
  for (int64_t now = MonotonicMs(); now < end && !StopRequested(); now = MonotonicMs()) {
    SleepMs(std::min(end - now, kStopCheckMs));
  }
}

}  // namespace velkor
