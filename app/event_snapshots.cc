/*
 * Turns a track event into a stored JPEG. OnEvent asks IsMoment whether the score calls for a
 * picture, has Take copy, outline and encode the frame, then stores the result and remembers the
 * score. The score is remembered only after a successful encode, so a failed picture leaves the
 * track's next update eligible.
 */
#include "app/event_snapshots.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/logger.h"
#include "http/jpeg_snapshots.h"
#include "output/nv12_picture.h"
#include "output/stream_tap.h"

namespace velkor {

bool EventSnapshots::IsMoment(const TrackEvent& event) const {
  if (event.type == TrackEventType::kNew) return true;
  if (event.type != TrackEventType::kUpdate) return false;
  const auto taken = taken_score_.find(event.public_id());
  // No remembered score means the track has no picture yet, so any update qualifies. Otherwise the
  // score must be strictly higher: after 0.80, another 0.80 takes nothing and 0.81 does.
  return taken == taken_score_.end() || event.top_score > taken->second;
}

std::shared_ptr<const JpegBytes> EventSnapshots::OnEvent(const brannik::DecodedFrame& frame,
                                                         int32_t analysed_width,
                                                         int32_t analysed_height,
                                                         TrackEvent* event) {
  std::shared_ptr<const JpegBytes> jpeg;
  if (IsMoment(*event)) {
    std::string error;
    jpeg = Take(frame, analysed_width, analysed_height, event->box, &error);
    if (jpeg) {
      taken_score_[event->public_id()] = event->top_score;
      store_->Put(event->public_id(), jpeg);
    } else if (LogThinned(++failures_, 3, 100)) {
      LogMessage(Logger::kWarn, "EVENTS") << "no snapshot of track " << event->id << ": " << error
                                          << " [" << failures_ << " so far]\n";
    }
  }
  if (event->type == TrackEventType::kEnd) taken_score_.erase(event->public_id());
  // Asked of the store, not deduced from `jpeg`, so an event that takes no picture still reports
  // an earlier one that the store holds.
  event->has_snapshot = store_->Has(event->public_id());
  return jpeg;
}

std::shared_ptr<const JpegBytes> EventSnapshots::Take(const brannik::DecodedFrame& frame,
                                                      int32_t analysed_width,
                                                      int32_t analysed_height, const TrackBox& box,
                                                      std::string* error) {
  // The JPEG coder takes even sizes only: an odd picture loses its last column or row.
  const int width = frame.width & ~1;
  const int height = frame.height & ~1;
  // A side of 1 pixel rounds down to 0 and stops here, before the clamps below would get an upper
  // bound of -1.
  if (frame.virt_addr == nullptr || width <= 0 || height <= 0) {
    *error = "the picture has no CPU address";
    return nullptr;
  }
  Nv12Snapshot picture;
  picture.width = width;
  picture.height = height;
  picture.stride = width;
  // NV12 needs a full Y plane and a half-size UV plane: 1280 x 720 takes 1382400 bytes.
  picture.data.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2);
  if (!brannik::CopySemiPlanarToNv12(frame.virt_addr, frame.hor_stride, frame.ver_stride,
                                     frame.format, picture.data.data(), picture.stride, height,
                                     width, height)) {
    *error = "the picture's format " + std::to_string(frame.format & 0xFFFFF) + " is not copied";
    return nullptr;
  }

  // The box in the frame's pixels; the outline is drawn inside its edges.
  const double sx = analysed_width > 0 ? double(frame.width) / analysed_width : 1.0;
  const double sy = analysed_height > 0 ? double(frame.height) / analysed_height : 1.0;
  // With a 640-wide analysed picture and a 1920-wide frame, x1 = 100 lands on 300. Left stays
  // below width, so the range for right, left to width, is never inverted, which std::clamp
  // requires.
  const int left = std::clamp(static_cast<int>(std::lround(box.x1 * sx)), 0, width - 1);
  const int top = std::clamp(static_cast<int>(std::lround(box.y1 * sy)), 0, height - 1);
  const int right = std::clamp(static_cast<int>(std::lround(box.x2 * sx)), left, width);
  const int bottom = std::clamp(static_cast<int>(std::lround(box.y2 * sy)), top, height);
  const int t = BoxThickness(height);
  const brannik::YuvColor color = brannik::RgbToYuvColor(kBoxRgb[0], kBoxRgb[1], kBoxRgb[2]);
  uint8_t* y_plane = picture.data.data();
  uint8_t* uv_plane = y_plane + static_cast<size_t>(picture.stride) * height;
  const auto fill = [&](int x0, int y0, int x1, int y1) {
    brannik::FillRectNv12(y_plane, uv_plane, picture.stride, width, height, x0, y0, x1, y1, color);
  };
  // The min and max keep each strip inside a box thinner than the outline: with top 10, bottom 13
  // and t 4, both horizontal strips cover rows 10 to 13.
  fill(left, top, right, std::min(top + t, bottom));
  fill(left, std::max(bottom - t, top), right, bottom);
  fill(left, top, std::min(left + t, right), bottom);
  fill(std::max(right - t, left), top, right, bottom);

  auto jpeg = std::make_shared<JpegBytes>();
  if (!EncodeJpeg(&encoder_, picture, jpeg.get(), error)) return nullptr;
  return jpeg;
}

}  // namespace velkor
