// The pictures of events: which events take one (a new track, a higher best score, never a lower
// one), what the events then say (has_snapshot), and what the picture shows (the scene, with the
// track's box drawn where the box is, in the frame's pixels when the box is measured in others).
#include "app/event_snapshots.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "output/nv12_picture.h"
#include "tests/support/media.h"

namespace velkor {
namespace {

using testing_support::DecodedJpeg;
using testing_support::DecodeJpeg;

// A grey NV12 picture of width x height with a blue square at (40, 24) of 16 x 16, rows padded
// to a stride of width + 32 and 8 rows more than the picture, as the decoder hands them out.
struct GreyFrame {
  GreyFrame(int width, int height) {
    const int stride = width + 32;
    const int rows = height + 8;
    pixels.assign(static_cast<size_t>(stride) * rows * 3 / 2, 0);
    uint8_t* y = pixels.data();
    uint8_t* uv = y + static_cast<size_t>(stride) * rows;
    for (int r = 0; r < height; ++r) {
      for (int c = 0; c < width; ++c) y[r * stride + c] = 126;
    }
    for (int r = 0; r < height / 2; ++r) {
      for (int c = 0; c < width; ++c) uv[r * stride + c] = 128;
    }
    const brannik::YuvColor blue = brannik::RgbToYuvColor(0, 0, 255);
    for (int r = 24; r < 40; ++r) {
      for (int c = 40; c < 56; ++c) y[r * stride + c] = blue.y;
    }
    for (int r = 12; r < 20; ++r) {
      for (int c = 20; c < 28; ++c) {
        uv[r * stride + 2 * c] = blue.u;
        uv[r * stride + 2 * c + 1] = blue.v;
      }
    }
    frame.width = width;
    frame.height = height;
    frame.hor_stride = stride;
    frame.ver_stride = rows;
    frame.format = 0;  // NV12
    frame.virt_addr = pixels.data();
  }
  std::vector<uint8_t> pixels;
  brannik::DecodedFrame frame;
};

TrackEvent Event(TrackEventType type, uint64_t id, float top_score) {
  TrackEvent e;
  e.type = type;
  e.id = id;
  e.label = "tv";
  e.score = top_score;
  e.top_score = top_score;
  e.box = {30, 16, 66, 48};
  return e;
}

TEST(EventSnapshotsTest, APictureIsTakenForANewTrackAndForEachHigherBestScoreOnly) {
  struct Step {
    TrackEvent event;
    bool taken;         // a picture of this moment
    bool has_snapshot;  // what the event says afterwards
  };
  const std::vector<Step> steps = {
      {Event(TrackEventType::kUpdate, 9, 0.9f), true, true},  // a track seen first by an update
      {Event(TrackEventType::kNew, 1, 0.6f), true, true},
      {Event(TrackEventType::kUpdate, 1, 0.6f), false, true},  // moved, same score
      {Event(TrackEventType::kUpdate, 1, 0.5f), false, true},  // lower
      {Event(TrackEventType::kUpdate, 1, 0.8f), true, true},   // higher
      {Event(TrackEventType::kUpdate, 1, 0.7f), false, true},  // below the best pictured
      {Event(TrackEventType::kEnd, 1, 0.8f), false, true},     // its picture stays
      {Event(TrackEventType::kEnd, 2, 0.9f), false, false},    // a track never pictured
      {Event(TrackEventType::kNew, 3, 0.4f), true, true},
  };
  auto store = std::make_shared<SnapshotStore>(10, "");
  EventSnapshots snapshots(store);
  GreyFrame grey(96, 64);
  std::shared_ptr<const JpegBytes> last_of_1;
  for (size_t i = 0; i < steps.size(); ++i) {
    TrackEvent event = steps[i].event;
    const std::shared_ptr<const JpegBytes> jpeg = snapshots.OnEvent(grey.frame, 0, 0, &event);
    EXPECT_EQ(jpeg != nullptr, steps[i].taken) << "step " << i;
    EXPECT_EQ(event.has_snapshot, steps[i].has_snapshot) << "step " << i;
    if (jpeg) {
      EXPECT_EQ(store->Find(event.id), jpeg) << "step " << i << ": not the one kept";
    }
    if (event.id == 1 && jpeg) last_of_1 = jpeg;
  }
  EXPECT_EQ(store->Find(1), last_of_1) << "the picture of the best score is not the one kept";
  EXPECT_EQ(store->size(), 3u);
}

TEST(EventSnapshotsTest, ATrackEndedAndSeenAgainUnderItsIdStartsFromNoScore) {
  auto store = std::make_shared<SnapshotStore>(10, "");
  EventSnapshots snapshots(store);
  GreyFrame grey(96, 64);
  TrackEvent first = Event(TrackEventType::kNew, 4, 0.9f);
  ASSERT_NE(snapshots.OnEvent(grey.frame, 0, 0, &first), nullptr);
  TrackEvent end = Event(TrackEventType::kEnd, 4, 0.9f);
  snapshots.OnEvent(grey.frame, 0, 0, &end);
  TrackEvent update = Event(TrackEventType::kUpdate, 4, 0.5f);
  EXPECT_NE(snapshots.OnEvent(grey.frame, 0, 0, &update), nullptr);
}

TEST(EventSnapshotsTest, ThePictureShowsTheSceneWithTheBoxDrawnWhereTheBoxIs) {
  struct Case {
    const char* name;
    int width, height;
    int32_t analysed_width, analysed_height;  // the box's pixel space; 0: the frame's
    double scale;                             // frame pixels per box pixel
  };
  const std::vector<Case> cases = {
      {"FrameSpace", 96, 64, 0, 0, 1.0},
      {"OddSize", 97, 65, 97, 65, 1.0},
      {"BoxOfAHalfSizePicture", 96, 64, 48, 32, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<SnapshotStore>(10, "");
    EventSnapshots snapshots(store);
    GreyFrame grey(c.width, c.height);
    TrackEvent event = Event(TrackEventType::kNew, 1, 0.7f);
    event.box = {30 / c.scale, 16 / c.scale, 66 / c.scale, 48 / c.scale};
    const auto jpeg = snapshots.OnEvent(grey.frame, c.analysed_width, c.analysed_height, &event);
    ASSERT_NE(jpeg, nullptr);
    DecodedJpeg picture;
    std::string error;
    ASSERT_TRUE(DecodeJpeg(*jpeg, &picture, &error)) << error;
    ASSERT_EQ(picture.width, c.width & ~1) << "the JPEG coder takes even sizes";
    ASSERT_EQ(picture.height, c.height & ~1);
    const auto is_red = [](const uint8_t* p) { return p[0] > 180 && p[1] < 80 && p[2] < 80; };
    const auto is_blue = [](const uint8_t* p) { return p[2] > 180 && p[0] < 80 && p[1] < 80; };
    const auto is_grey = [](const uint8_t* p) {
      return p[0] > 100 && p[0] < 160 && std::abs(p[0] - p[1]) < 20 && std::abs(p[0] - p[2]) < 20;
    };
    // The outline, its middle on each edge; inside, the blue object; outside, the grey scene.
    for (const auto& [x, y] :
         std::vector<std::pair<int, int>>{{48, 17}, {48, 46}, {31, 32}, {64, 32}})
      EXPECT_TRUE(is_red(picture.At(x, y))) << "no box edge at " << x << "," << y;
    EXPECT_TRUE(is_blue(picture.At(48, 32))) << "the object inside the box is gone";
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{10, 10}, {80, 56}, {48, 8}})
      EXPECT_TRUE(is_grey(picture.At(x, y))) << "the scene changed at " << x << "," << y;
  }
}

TEST(EventSnapshotsTest, APictureWithoutCpuAddressIsNoPictureAndTheEventSaysSo) {
  auto store = std::make_shared<SnapshotStore>(10, "");
  EventSnapshots snapshots(store);
  brannik::DecodedFrame no_address;
  no_address.width = 96;
  no_address.height = 64;
  TrackEvent event = Event(TrackEventType::kNew, 1, 0.7f);
  EXPECT_EQ(snapshots.OnEvent(no_address, 0, 0, &event), nullptr);
  EXPECT_FALSE(event.has_snapshot);
  GreyFrame grey(96, 64);
  TrackEvent later = Event(TrackEventType::kUpdate, 1, 0.7f);
  EXPECT_NE(snapshots.OnEvent(grey.frame, 0, 0, &later), nullptr)
      << "a failed picture counts as taken";
}

}  // namespace
}  // namespace velkor
