// InputReader: reads the packet source on a thread of its own, so that the video loop keeps
// its pace while the source waits (a reconnect pause, a camera that does not answer) and can
// publish pictures of its own meanwhile. Packets wait in a short queue; the reader waits when
// it is full (the video loop sets the pace, as a local file's real-time read does).
//
// Lifecycle: construct -> Start -> Pop ... -> Stop (or destroy). After a failed read the reader
// hands over one failed item and ends. Threading: Start, Pop and Stop on the video loop's
// thread; the source is used by the reader's thread alone between Start and Stop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

#include "common/media_types.h"
#include "common/thread_annotations.h"
#include "source/input_source.h"

namespace velkor {

struct InputItem {
  CompressedPacket packet;
  InputSnapshot input;
  bool failed = false;  // the read failed; `error` says why, and nothing follows
  std::string error;
};

class InputReader {
 public:
  static constexpr size_t kCapacity = 8;

  explicit InputReader(IInputSource* source) : source_(source) {}
  ~InputReader() { Stop(); }
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;

  void Start();
  // The next item, waiting at most `timeout_ms`; false when none came.
  bool Pop(InputItem* item, int64_t timeout_ms);
  // Interrupts the source's waiting and joins the thread; safe to call twice.
  void Stop();

 private:
  void Loop();

  IInputSource* const source_;
  std::thread thread_;
  Mutex mutex_;
  std::condition_variable changed_;
  std::deque<InputItem> items_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
};

}  // namespace velkor
