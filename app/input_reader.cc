/*
 * Runs a bounded queue between the reading thread (Loop) and the consumer (Pop). One condition
 * variable serves both waits, for room and for an item, so each side notifies after changing the
 * queue.
 */
#include "app/input_reader.h"

#include <chrono>
#include <utility>

namespace velkor {

void InputReader::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Loop(); });
}

void InputReader::Loop() {
  for (;;) {
    InputItem item;
    const bool ok = source_->ReadPacket(&item.packet);
    item.input = SnapshotOf(*source_);
    if (!ok) {
      item.failed = true;
      item.error = source_->LastError();
    }
    {
      // Locked only after the read, so a slow source never blocks Pop on the mutex.
      MutexLock lock(mutex_);
      while (!stopping_ && items_.size() >= kCapacity) lock.Wait(changed_);
      if (stopping_) return;
      items_.push_back(std::move(item));
    }
    changed_.notify_all();
    if (!ok) return;
  }
}

bool InputReader::Pop(InputItem* item, int64_t timeout_ms) {
  {
    MutexLock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (items_.empty()) {
      if (!lock.WaitUntil(changed_, deadline) && items_.empty()) return false;
    }
    *item = std::move(items_.front());
    items_.pop_front();
  }
  changed_.notify_all();
  return true;
}

void InputReader::Stop() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The notify wakes a reader waiting for room, the interrupt one inside ReadPacket; join comes
  // last because it needs Loop to return.
  source_->Interrupt();
  if (thread_.joinable()) thread_.join();
}

}  // namespace velkor
