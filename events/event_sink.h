// Where track events go. The tracker's owner hands every event, and the live counts per label
// whenever they change, to one EventSink; EventFanout passes them on to any number of sinks
// (the event file, the MQTT publisher, a reader of recent events), each of which takes a copy.
//
// Threading: OnEvent, OnCounts and OnZoneCounts are called from one thread (the detection worker),
// OnInputState from the video loop's, then Close once from the thread that stops the run, after
// the last event. A sink must return
// quickly: a slow peer is the sink's own business (queue, drop, retry), never the caller's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "events/track_event.h"

namespace velkor {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void OnEvent(const TrackEvent& event) = 0;
  // The number of live confirmed tracks per label; a label that was counted before and has no
  // track now is present with 0.
  virtual void OnCounts(const std::map<std::string, int>& counts) { (void)counts; }
  // The zones' objects and the lines' crossings per label, whenever one of them changes (with
  // --zone or --line only). Every zone and line is present; a label once counted stays.
  virtual void OnZoneCounts(const ZoneCounts& counts) { (void)counts; }
  // The input came back (`up`) or was lost, at `time` (seconds since the epoch). Called from the
  // video loop's thread, beside the detection worker's calls: a sink that takes it locks.
  virtual void OnInputState(bool up, double time) {
    (void)up;
    (void)time;
  }
  // A JPEG picture of `event`'s track was kept (the detection worker, just before the event).
  virtual void OnSnapshot(const TrackEvent& event,
                          const std::shared_ptr<const std::vector<uint8_t>>& jpeg) {
    (void)event;
    (void)jpeg;
  }
  // The run stops cleanly: flush, say goodbye to peers.
  virtual void Close() {}
};

class EventFanout : public EventSink {
 public:
  void Add(std::shared_ptr<EventSink> sink) { sinks_.push_back(std::move(sink)); }
  bool empty() const { return sinks_.empty(); }

  void OnEvent(const TrackEvent& event) override {
    for (const auto& sink : sinks_) sink->OnEvent(event);
  }
  void OnCounts(const std::map<std::string, int>& counts) override {
    for (const auto& sink : sinks_) sink->OnCounts(counts);
  }
  void OnZoneCounts(const ZoneCounts& counts) override {
    for (const auto& sink : sinks_) sink->OnZoneCounts(counts);
  }
  void OnInputState(bool up, double time) override {
    for (const auto& sink : sinks_) sink->OnInputState(up, time);
  }
  void OnSnapshot(const TrackEvent& event,
                  const std::shared_ptr<const std::vector<uint8_t>>& jpeg) override {
    for (const auto& sink : sinks_) sink->OnSnapshot(event, jpeg);
  }
  void Close() override {
    for (const auto& sink : sinks_) sink->Close();
  }

 private:
  std::vector<std::shared_ptr<EventSink>> sinks_;  // added before the first event, then read only
};

}  // namespace velkor
