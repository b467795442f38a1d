// EventSnapshots takes the picture of an event: when a track is confirmed ("new") and when its
// best score rises ("update" with a higher top_score than its last picture), the picture the
// detector saw, with the track's box drawn, is encoded as JPEG and kept in the SnapshotStore.
// Every event it sees says has_snapshot once a picture of its track is kept.
//
// Threads: the detection worker only (it owns the encoder and the scores); the store it fills is
// read by others. The picture is the worker's own copy, so the video thread never waits for an
// encode.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "codec/mpp_encoder.h"
#include "common/media_types.h"
#include "events/snapshot_store.h"
#include "events/track_event.h"

namespace velkor {

class EventSnapshots {
 public:
  explicit EventSnapshots(std::shared_ptr<SnapshotStore> store) : store_(std::move(store)) {}
  EventSnapshots(const EventSnapshots&) = delete;
  EventSnapshots& operator=(const EventSnapshots&) = delete;

  // Whether `event` is a moment for a picture: a new track, or an update whose top_score passes
  // that of the track's last picture. An end forgets the track's score and is no moment.
  bool IsMoment(const TrackEvent& event) const;
  // Takes the picture of `event` from `frame` when the event is such a moment; `analysed_width`
  // x `analysed_height` is the picture size the event's box is measured in (0: the frame's).
  // Sets event->has_snapshot and returns the JPEG taken, or null when none was (no moment, or
  // the picture could not be made: logged, thinned).
  std::shared_ptr<const JpegBytes> OnEvent(const brannik::DecodedFrame& frame,
                                           int32_t analysed_width, int32_t analysed_height,
                                           TrackEvent* event);

  // The outline's colour (red: neither the scene's objects nor the grey of a test scene).
  static constexpr uint8_t kBoxRgb[3] = {255, 0, 0};
  // How thick the outline is on a picture `height` rows high: 2 pixels per 540 rows, at least 2.
  static int BoxThickness(int height) { return height / 540 * 2 > 2 ? height / 540 * 2 : 2; }

 private:
  std::shared_ptr<const JpegBytes> Take(const brannik::DecodedFrame& frame, int32_t analysed_width,
                                        int32_t analysed_height, const TrackBox& box,
                                        std::string* error);

  const std::shared_ptr<SnapshotStore> store_;
  brannik::MppEncoder encoder_;
  std::map<uint64_t, float> taken_score_;  // the top_score of each live track's last picture
  uint64_t failures_ = 0;
};

}  // namespace velkor
