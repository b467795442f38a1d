// The events as a JSON-lines file: one object per line, appended, each line written whole with one
// write, so that a reader (tail -f, a log shipper) sees whole events at once. A line that does
// not fit (a full disk) is taken back; the file holds whole lines or nothing. A FIFO works when
// its reader has it open at start; lines its reader cannot take at once are dropped, never
// waited for. Threading: as EventSink.
#pragma once

#include <atomic>

#include <sys/types.h>

#include <string>

#include "common/thread_annotations.h"
#include "common/unique_fd.h"
#include "events/event_sink.h"

namespace velkor {

class JsonLinesSink : public EventSink {
 public:
  explicit JsonLinesSink(std::string camera) : camera_(std::move(camera)) {}

  // Opens `path` for appending (created 0644 if missing). False with `error` set when it cannot,
  // and for a FIFO that nobody reads.
  bool Open(const std::string& path, std::string* error);
  void OnEvent(const TrackEvent& event) override;
  void OnInputState(bool up, double time) override;
  void Close() override;
  // Lines that could not be written (a full disk, a reader that does not keep up); any thread.
  uint64_t dropped() const { return write_failures_.load(); }

 private:
  // Appends `line` (ending in a newline) whole or not at all.
  void WriteLine(const std::string& line) EXCLUDES(mutex_);
  // One write to a FIFO, its reader's going away an error of the write (EPIPE).
  ssize_t WriteToPipe(const std::string& line);

  std::string camera_;
  std::string path_;
  Mutex mutex_;  // one line at a time: events and input changes come from two threads
  UniqueFd fd_;
  bool regular_ = false;  // a regular file, whose size a half-written line can be cut back to
  std::atomic<uint64_t> write_failures_{0};
};

}  // namespace velkor
