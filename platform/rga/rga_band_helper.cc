// The 2D-engine stand-in's second core: a helper thread that takes the lower band of a scale.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>

#include "platform/rga/rga_internal.h"

namespace rga_standin {
namespace {

// The second core of the engine: one helper thread that takes the lower band of a scale while
// the calling thread does the upper band, as the board's engine works beside the CPU. Callers
// that find it busy with another caller's band do both bands themselves, so no caller waits for
// another.
class BandHelper {
 public:
  BandHelper() : thread_([this] { Loop(); }) {}
  ~BandHelper() {
    {
      velkor::MutexLock lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  BandHelper(const BandHelper&) = delete;
  BandHelper& operator=(const BandHelper&) = delete;

  // Runs `lower` on the helper and `upper` on the caller; returns when both are done.
  void Run(const std::function<void()>& upper, const std::function<void()>& lower) {
    std::unique_lock<std::mutex> claim(claim_, std::try_to_lock);
    if (!claim.owns_lock()) {
      upper();
      lower();
      return;
    }
    {
      velkor::MutexLock lock(mutex_);
      job_ = &lower;
      done_ = false;
    }
    wake_.notify_all();
    upper();
    velkor::MutexLock lock(mutex_);
    while (!done_) lock.Wait(wake_);
  }

 private:
  void Loop() {
    velkor::MutexLock lock(mutex_);
    for (;;) {
      while (!stop_ && job_ == nullptr) lock.Wait(wake_);
      if (stop_) return;
      const std::function<void()>* job = job_;
      lock.Unlock();
      (*job)();
      lock.Lock();
      job_ = nullptr;
      done_ = true;
      wake_.notify_all();
    }
  }

  std::mutex claim_;  // held by the one caller whose band the helper runs; guards no field
  velkor::Mutex mutex_;
  std::condition_variable wake_;
  const std::function<void()>* job_ GUARDED_BY(mutex_) = nullptr;  // the band; the caller's
  bool done_ GUARDED_BY(mutex_) = false;
  bool stop_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // last: starts once the fields above exist
};

BandHelper& Helper() {
  static BandHelper helper;
  return helper;
}

}  // namespace

void RunInTwoBands(const std::function<void()>& upper, const std::function<void()>& lower) {
  Helper().Run(upper, lower);
}

int ExactSplitRow(int src_cols, int src_rows, int dst_cols, int dst_rows) {
  constexpr int64_t kMinSplitPixels = 64 * 1024;  // below this the hand-over costs more
  // The step between rows must be exact in libyuv's 16.16 fixed point too, or one pass would
  // drift from the band's start by its rounding.
  if (dst_rows > src_rows || dst_cols > src_cols ||
      int64_t{dst_cols} * dst_rows < kMinSplitPixels || (int64_t{src_rows} << 16) % dst_rows != 0) {
    return 0;
  }
  const int step = dst_rows / std::gcd(src_rows, dst_rows);  // rows between exact starts
  const int split = dst_rows / 2 / step * step;
  return split >= dst_rows / 4 ? split : 0;
}

}  // namespace rga_standin
