// A bounded FIFO that makes room by dropping its oldest item: the back-pressure policy of the
// stream branches, the detection worker and the MQTT publisher. It holds no lock of its own; the
// owner guards it with the mutex that also guards what goes with it (stop flags, counters).
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

namespace velkor {

template <typename T>
class DropOldestQueue {
 public:
  // Capacity 0 means unbounded.
  explicit DropOldestQueue(size_t capacity) : capacity_(capacity) {}

  // Appends `item`; true when the oldest waiting item was dropped to make room for it.
  bool Push(T item) {
    bool dropped = false;
    if (capacity_ > 0 && items_.size() >= capacity_) {
      items_.pop_front();
      dropped = true;
    }
    items_.push_back(std::move(item));
    return dropped;
  }

  // The oldest item, removed; the queue must not be empty.
  T Pop() {
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Everything waiting, oldest first; the queue is left empty.
  std::deque<T> TakeAll() {
    std::deque<T> all;
    all.swap(items_);
    return all;
  }

  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  size_t capacity_;
  std::deque<T> items_;
};

}  // namespace velkor
