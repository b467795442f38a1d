// The events as a JSON-lines file: one object per line, appended, each line flushed to the file
// as it is written, so that a reader (tail -f, a log shipper) sees whole events at once.
// Threading: as EventSink.
#pragma once

#include <string>

#include "common/unique_file.h"
#include "events/event_sink.h"

namespace velkor {

class JsonLinesSink : public EventSink {
 public:
  explicit JsonLinesSink(std::string camera) : camera_(std::move(camera)) {}

  // Opens `path` for appending (created 0644 if missing). False with `error` set when it cannot.
  bool Open(const std::string& path, std::string* error);
  void OnEvent(const TrackEvent& event) override;
  void Close() override;

 private:
  std::string camera_;
  std::string path_;
  UniqueFile file_;
  uint64_t write_failures_ = 0;
};

}  // namespace velkor
