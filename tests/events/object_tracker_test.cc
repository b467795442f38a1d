// The tracker on scenes written as detections per result: which events come out, in which
// order, with which ids, and whether the boxes follow the objects.
#include "events/object_tracker.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/detections.h"

namespace velkor {
namespace {

constexpr double kStart = 1.7e9;   // seconds since the epoch
constexpr double kInterval = 0.1;  // ten results a second

DetectionBox Box(int x, int y, int w = 40, int h = 40, const char* label = "tv",
                 float score = 0.8f) {
  return testing_support::DetectionAt(x, y, w, h, label, score);
}

// A scene: the detections of result k (k from 0), for `results` results.
struct Scene {
  const char* name;
  int results;
  std::function<std::vector<DetectionBox>(int)> detections;
  // What must come out: the "new" events and "end" events per id, in the order of ids.
  int expected_tracks;
  int expected_ends_before_stop;
};

struct SceneRun {
  std::vector<TrackEvent> events;
  std::vector<TrackEvent> stop_events;
};

SceneRun Play(const Scene& scene, ObjectTracker* tracker) {
  SceneRun run;
  for (int k = 0; k < scene.results; ++k)
    tracker->Update(scene.detections(k), kStart + k * kInterval, &run.events);
  tracker->EndAll(kStart + scene.results * kInterval, &run.stop_events);
  return run;
}

std::vector<uint64_t> IdsOf(const std::vector<TrackEvent>& events, TrackEventType type) {
  std::vector<uint64_t> ids;
  for (const TrackEvent& e : events) {
    if (e.type == type) ids.push_back(e.id);
  }
  return ids;
}

class TrackerScenes : public ::testing::TestWithParam<Scene> {};

TEST_P(TrackerScenes, EachObjectKeepsOneIdFromNewToEnd) {
  const Scene& scene = GetParam();
  ObjectTracker tracker;
  const SceneRun run = Play(scene, &tracker);

  const std::vector<uint64_t> news = IdsOf(run.events, TrackEventType::kNew);
  EXPECT_EQ(static_cast<int>(news.size()), scene.expected_tracks) << scene.name;
  EXPECT_EQ(static_cast<int>(IdsOf(run.events, TrackEventType::kEnd).size()),
            scene.expected_ends_before_stop)
      << scene.name;
  // Every confirmed track ends exactly once, at the latest when the run stops.
  std::vector<TrackEvent> all = run.events;
  all.insert(all.end(), run.stop_events.begin(), run.stop_events.end());
  std::multiset<uint64_t> ends;
  for (uint64_t id : IdsOf(all, TrackEventType::kEnd)) ends.insert(id);
  for (uint64_t id : news) EXPECT_EQ(ends.count(id), 1u) << scene.name << " id " << id;
  EXPECT_EQ(ends.size(), news.size()) << scene.name;

  // Per id: new first, end last with its end time, updates at most once a second in between.
  std::map<uint64_t, std::vector<const TrackEvent*>> by_id;
  for (const TrackEvent& e : all) by_id[e.id].push_back(&e);
  for (const auto& [id, events] : by_id) {
    ASSERT_EQ(events.front()->type, TrackEventType::kNew) << scene.name << " id " << id;
    ASSERT_EQ(events.back()->type, TrackEventType::kEnd) << scene.name << " id " << id;
    EXPECT_GE(events.back()->end_time, events.back()->start_time);
    double last_report = events.front()->frame_time;
    for (size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i]->type, TrackEventType::kUpdate) << scene.name;
      EXPECT_GE(events[i]->frame_time - last_report, 1.0 - 1e-6)
          << scene.name << " updates too often";
      EXPECT_LT(events[i]->end_time, 0.0);
      last_report = events[i]->frame_time;
    }
    for (const TrackEvent* e : events) EXPECT_DOUBLE_EQ(e->start_time, events.front()->start_time);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, TrackerScenes,
    ::testing::Values(
        Scene{"StillObject", 30, [](int) { return std::vector<DetectionBox>{Box(100, 100)}; }, 1,
              0},
        // Two of one label cross: A goes right along y=100, B left along y=105, each 20 px a
        // result; in the middle a box overlaps the other object's last box more than its own.
        Scene{"TwoCrossing", 40,
              [](int k) {
                return std::vector<DetectionBox>{Box(20 + 20 * k, 100), Box(820 - 20 * k, 105)};
              },
              2, 0},
        // Missing for four results (0.4 s, below the end time), then back further along its way.
        Scene{"MissingThenBack", 40,
              [](int k) {
                return k >= 15 && k < 19 ? std::vector<DetectionBox>{}
                                         : std::vector<DetectionBox>{Box(10 + 5 * k, 50)};
              },
              1, 0},
        // Leaves after 10 results; the end comes once it has been unseen for more than a second.
        Scene{"Leaves", 40,
              [](int k) {
                return k < 10 ? std::vector<DetectionBox>{Box(100 + 3 * k, 80)}
                              : std::vector<DetectionBox>{};
              },
              1, 1},
        Scene{"SingleStray", 20,
              [](int k) {
                return k == 5 ? std::vector<DetectionBox>{Box(300, 200)}
                              : std::vector<DetectionBox>{};
              },
              0, 0},
        // Another label at the same place is another object.
        Scene{"LabelsDoNotMix", 10,
              [](int) {
                return std::vector<DetectionBox>{Box(100, 100), Box(100, 100, 40, 40, "person")};
              },
              2, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ObjectTracker, CrossingObjectsKeepTheirOwnIds) {
  ObjectTracker tracker;
  std::vector<TrackEvent> events;
  for (int k = 0; k < 40; ++k) {
    tracker.Update({Box(20 + 20 * k, 100), Box(820 - 20 * k, 105)}, kStart + k * kInterval,
                   &events);
  }
  // After crossing, the track that started on the left is on the right, moving right.
  const std::vector<TrackedObject> tracks = tracker.ConfirmedTracks();
  ASSERT_EQ(tracks.size(), 2u);
  for (const TrackedObject& t : tracks) {
    const TrackBox box = t.BoxAt(t.time);
    if (t.id == 1) {
      EXPECT_NEAR(box.x1, 20 + 20 * 39, 3);
      EXPECT_NEAR(box.y1, 100, 1);
      EXPECT_GT(t.axes[0].rate, 100.0);
    } else {
      EXPECT_NEAR(box.x1, 820 - 20 * 39, 3);
      EXPECT_NEAR(box.y1, 105, 1);
      EXPECT_LT(t.axes[0].rate, -100.0);
    }
  }
}

TEST(ObjectTracker, IdsAreNeverReused) {
  ObjectTracker tracker;
  std::vector<TrackEvent> events;
  double t = kStart;
  // Three visits of an object at the same place, each long enough to be confirmed, with gaps
  // long enough to end the track in between.
  for (int visit = 0; visit < 3; ++visit) {
    for (int k = 0; k < 5; ++k, t += kInterval) tracker.Update({Box(100, 100)}, t, &events);
    for (int k = 0; k < 15; ++k, t += kInterval) tracker.Update({}, t, &events);
  }
  EXPECT_EQ(IdsOf(events, TrackEventType::kNew), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(IdsOf(events, TrackEventType::kEnd), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(tracker.live_tracks(), 0u);
}

TEST(ObjectTracker, PredictionFollowsSteadyMotionBetweenDetections) {
  ObjectTracker tracker;
  std::vector<TrackEvent> events;
  // 150 px/s to the right, detected every 0.3 s (a slow detector).
  for (int k = 0; k < 8; ++k)
    tracker.Update({Box(50 + 45 * k, 60, 80, 60)}, kStart + 0.3 * k, &events);
  const std::vector<TrackedObject> tracks = tracker.ConfirmedTracks();
  ASSERT_EQ(tracks.size(), 1u);
  for (double ahead : {0.1, 0.3, 0.5}) {
    const double t = kStart + 0.3 * 7 + ahead;
    const double x = 50 + 150.0 * (0.3 * 7 + ahead);
    EXPECT_GT(BoxIou(tracks[0].BoxAt(t), TrackBox{x, 60, x + 80, 120}), 0.8) << ahead << " s ahead";
  }
}

TEST(ObjectTracker, UpdatesOnlyWhenTheBoxMovedOrTheScoreRose) {
  ObjectTracker tracker;
  std::vector<TrackEvent> still, moving, better;
  for (int k = 0; k < 30; ++k) tracker.Update({Box(100, 100)}, kStart + k * kInterval, &still);
  EXPECT_TRUE(IdsOf(still, TrackEventType::kUpdate).empty())
      << "a still object with a steady score is news once";

  ObjectTracker mover;
  for (int k = 0; k < 30; ++k)
    mover.Update({Box(100 + 8 * k, 100)}, kStart + k * kInterval, &moving);
  EXPECT_EQ(IdsOf(moving, TrackEventType::kUpdate).size(), 2u)
      << "at 1.1 s and 2.1 s of a 3 s walk";

  ObjectTracker scorer;
  for (int k = 0; k < 30; ++k) {
    scorer.Update({Box(100, 100, 40, 40, "tv", k < 15 ? 0.5f : 0.9f)}, kStart + k * kInterval,
                  &better);
  }
  const std::vector<uint64_t> updates = IdsOf(better, TrackEventType::kUpdate);
  ASSERT_EQ(updates.size(), 1u);
  for (const TrackEvent& e : better) {
    if (e.type == TrackEventType::kUpdate) {
      EXPECT_FLOAT_EQ(e.top_score, 0.9f);
    }
  }
}

TEST(ObjectTracker, EndTimeIsAtLeastTwoDetectionIntervals) {
  TrackerSettings settings;
  settings.end_after_s = 0.5;
  ObjectTracker tracker(settings);
  std::vector<TrackEvent> events;
  // A detector that needs 0.8 s a pass: a track missing one result must survive, though the
  // setting alone would end it.
  for (int k = 0; k < 6; ++k) {
    tracker.Update(k == 3 ? std::vector<DetectionBox>{} : std::vector<DetectionBox>{Box(100, 100)},
                   kStart + 0.8 * k, &events);
  }
  EXPECT_GE(tracker.EndAfter(), 1.6 - 1e-6);
  EXPECT_TRUE(IdsOf(events, TrackEventType::kEnd).empty());
  EXPECT_EQ(IdsOf(events, TrackEventType::kNew), std::vector<uint64_t>{1});
}

TEST(ObjectTracker, LiveCountsCountConfirmedTracksPerLabel) {
  ObjectTracker tracker;
  std::vector<TrackEvent> events;
  tracker.Update({Box(0, 0), Box(200, 0), Box(0, 200, 40, 40, "person")}, kStart, &events);
  EXPECT_TRUE(tracker.LiveCounts().empty()) << "nothing is confirmed after one result";
  tracker.Update({Box(0, 0), Box(200, 0), Box(0, 200, 40, 40, "person")}, kStart + kInterval,
                 &events);
  EXPECT_EQ(tracker.LiveCounts(), (std::map<std::string, int>{{"person", 1}, {"tv", 2}}));
}

TEST(TrackEventJson, CarriesEveryFieldWithNullEndTimeUntilTheEnd) {
  TrackEvent e;
  e.type = TrackEventType::kUpdate;
  e.id = 7;
  e.label = "tv";
  e.score = 0.8125f;
  e.top_score = 0.9f;
  e.box = {10.4, 20.6, 110, 220};
  e.start_time = 1700000000.25;
  e.frame_time = 1700000001.5;
  EXPECT_EQ(TrackEventJson(e, "front"),
            "{\"type\":\"update\",\"id\":7,\"track\":7,\"camera\":\"front\",\"label\":\"tv\",\"score\":0.813,"
            "\"top_score\":0.9,\"box\":[10,21,110,220],\"start_time\":1700000000.25,\"end_time\":null,"
            "\"frame_time\":1700000001.5,\"zones\":[],\"entered_zones\":[],\"has_snapshot\":false}");
  // The id that goes out holds the run's: unique across restarts; the track's number stays.
  e.run_id = 1700000000000000;
  EXPECT_NE(TrackEventJson(e, "front").find("\"id\":1700000000000007,\"track\":7,"),
            std::string::npos);
  e.has_snapshot = true;
  EXPECT_NE(TrackEventJson(e, "front").find("\"has_snapshot\":true}"), std::string::npos);
  e.type = TrackEventType::kEnd;
  e.end_time = 1700000002.0;
  EXPECT_NE(TrackEventJson(e, "front").find("\"type\":\"end\""), std::string::npos);
  EXPECT_NE(TrackEventJson(e, "front").find("\"end_time\":1700000002.0"), std::string::npos);
}

}  // namespace
}  // namespace velkor
