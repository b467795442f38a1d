// The zones and lines on tracks written as places per result: point in polygon, the inertia of
// entering and leaving, crossings in both directions, jitter on a line, and the counts per label.
#include "events/zone_counter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor {
namespace {

ZonePoint P(double x, double y) { return {x, y}; }

// A U open to the top: two arms 0..40 and 60..100 wide, joined below y 60.
const std::vector<ZonePoint> kU = {P(0, 0),  P(40, 0),  P(40, 60),   P(60, 60),
                                   P(60, 0), P(100, 0), P(100, 100), P(0, 100)};

// One point tested against kU, with the expected answer. The name becomes part of the test's name,
// so it must be unique and made of letters, digits or underscores.
struct PolygonCase {
  const char* name;
  ZonePoint point;
  bool inside;
};

class PointInPolygonTest : public ::testing::TestWithParam<PolygonCase> {};

TEST_P(PointInPolygonTest, TellsInsideFromOutsideOfAConcavePolygon) {
  EXPECT_EQ(PointInPolygon(kU, GetParam().point), GetParam().inside)
      << "(" << GetParam().point.x << "," << GetParam().point.y << ")";
}

// Points on an edge or a corner count as inside, so y 60 on the notch floor is in while a hair
// above it is out. The points level with y 60 are there for the ray method: a horizontal line at
// that height runs along the notch floor and through its corners (40, 60) and (60, 60), where a
// careless count of crossed edges gets the parity wrong.
INSTANTIATE_TEST_SUITE_P(
    Cases, PointInPolygonTest,
    ::testing::Values(PolygonCase{"LeftArm", P(20, 30), true},
                      PolygonCase{"RightArm", P(80, 30), true},
                      PolygonCase{"Base", P(50, 80), true},
                      PolygonCase{"InTheNotch", P(50, 30), false},
                      PolygonCase{"NotchLevelWithACorner", P(50, 60 - 1e-9), false},
                      PolygonCase{"RayThroughTwoCorners", P(-10, 60), false},
                      PolygonCase{"LevelWithTheNotchFloorInside", P(20, 60), true},
                      PolygonCase{"OnTheOuterEdge", P(0, 50), true},
                      PolygonCase{"OnTheNotchFloor", P(50, 60), true},
                      PolygonCase{"OnACorner", P(100, 100), true},
                      PolygonCase{"BelowTheBase", P(50, 100.5), false},
                      PolygonCase{"RightOfEverything", P(101, 50), false}),
    [](const auto& info) { return std::string(info.param.name); });

// The result is a distance in pixels, independent of the segment's length. For the first point the
// cross product has size 200 * 10 = 2000, and divided by the length 200 it gives 10.
TEST(SignedDistance, IsPositiveToTheWalkersLeftAsThePictureShowsIt) {
  // Walking right along y = 100, the left hand points up the picture (smaller y).
  EXPECT_DOUBLE_EQ(SignedDistance(P(0, 100), P(200, 100), P(50, 90)), 10.0);
  // y 130 lies 30 below the line, on the walker's right, hence the minus sign.
  EXPECT_DOUBLE_EQ(SignedDistance(P(0, 100), P(200, 100), P(50, 130)), -30.0);
  // Walking down the picture, the left hand points right (larger x).
  EXPECT_DOUBLE_EQ(SignedDistance(P(100, 0), P(100, 50), P(104, 20)), 4.0);
}

// One track's places, one result each, through a counter of `zones` and `lines`.
struct PathRun {
  std::vector<std::vector<std::string>> zones;  // ZonesOf after each result
  std::vector<LineCrossing> crossings;
  ZoneCounts counts;
};

// Feeds one track, always with id 7, through a fresh counter, so no state carries over between
// cases. Zones are noted after each result and line up with `path` by index; crossings pile up
// over the whole run, and the counts are taken once at the end.
PathRun RunPath(const std::vector<ZoneShape>& zones, const std::vector<ZoneShape>& lines,
                const std::vector<ZonePoint>& path, const std::string& label = "person") {
  ZoneCounter counter(zones, lines);
  PathRun run;
  for (const ZonePoint& place : path) {
    // The last field says that the result matched the track; here it always did.
    counter.Update({{7, label, place, true}}, &run.crossings);
    run.zones.push_back(counter.ZonesOf(7));
  }
  run.counts = counter.Counts();
  return run;
}

const ZoneShape kSquare = {"door", {P(100, 100), P(200, 100), P(200, 200), P(100, 200)}};
// Both places are 50 px from the nearest edge of the square, so the cases depend on the number of
// results and not on how edges are treated.
const ZonePoint kIn = P(150, 150);
const ZonePoint kOut = P(50, 150);

struct InertiaCase {
  const char* name;
  std::vector<ZonePoint> path;
  // Needs one entry per place in `path`, and at least one, because the test reads the last entry.
  std::vector<bool> inside;  // expected after each result
};

class ZoneInertiaTest : public ::testing::TestWithParam<InertiaCase> {};

TEST_P(ZoneInertiaTest, EntersAndLeavesOnlyAfterThreeResultsInARow) {
  const PathRun run = RunPath({kSquare}, {}, GetParam().path);
  // An ASSERT, since the loop below indexes `inside` by the size of `run.zones`.
  ASSERT_EQ(run.zones.size(), GetParam().inside.size());
  for (size_t i = 0; i < run.zones.size(); ++i) {
    EXPECT_EQ(!run.zones[i].empty(), GetParam().inside[i]) << "after result " << i;
  }
  // A label that never entered has no entry, and `at` would throw for it, so `count` is asked
  // first. A missing entry and a zero both mean nobody is inside. The zone itself must be listed
  // even when empty.
  EXPECT_EQ(
      run.counts.zones.at("door").count("person") ? run.counts.zones.at("door").at("person") : 0,
      GetParam().inside.back() ? 1 : 0);
}

// A change of side needs three results in a row, and the third already shows it: in "Enters" the
// places at index 1, 2 and 3 are inside and index 3 is the first true. In "FlickerOutStaysIn" the
// places at index 1, 3 and 4 are outside, three in all but never three running, so a counter that
// did not start again after a return would wrongly leave at index 4. A first sighting has no
// earlier side to hold on to and counts at once.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZoneInertiaTest,
    ::testing::Values(InertiaCase{"FirstSeenInsideIsInAtOnce", {kIn}, {true}},
                      InertiaCase{
                          "Enters", {kOut, kIn, kIn, kIn, kIn}, {false, false, false, true, true}},
                      InertiaCase{"Leaves", {kIn, kOut, kOut, kOut}, {true, true, true, false}},
                      InertiaCase{"FlickerOverTheEdgeStaysOut",
                                  {kOut, kIn, kIn, kOut, kIn, kIn, kOut},
                                  {false, false, false, false, false, false, false}},
                      InertiaCase{"FlickerOutStaysIn",
                                  {kIn, kOut, kIn, kOut, kOut, kIn},
                                  {true, true, true, true, true, true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZoneCounter, EnteredZonesKeepEveryZoneInOrderAndEndedTracksLeaveTheCount) {
  const ZoneShape left = {"left", {P(0, 0), P(100, 0), P(100, 100), P(0, 100)}};
  const ZoneShape right = {"right", {P(100, 0), P(200, 0), P(200, 100), P(100, 100)}};
  ZoneCounter counter({left, right}, {});
  std::vector<LineCrossing> crossings;
  // The dog is first seen in "right" and is in at once; its third result in a row at (50, 50)
  // moves it to "left". The cat stands still in "left" throughout.
  for (const ZonePoint place : {P(150, 50), P(50, 50), P(50, 50), P(50, 50)}) {
    counter.Update({{1, "dog", place, true}, {2, "cat", P(20, 20), true}}, &crossings);
  }
  EXPECT_EQ(counter.ZonesOf(1), std::vector<std::string>{"left"});
  // The entered zones are a history in order of entry, so "right" stays in the list after the dog
  // has left it.
  EXPECT_EQ(counter.EnteredZonesOf(1), (std::vector<std::string>{"right", "left"}));
  EXPECT_EQ(counter.Counts().zones.at("left"),
            (std::map<std::string, int>{{"cat", 1}, {"dog", 1}}));
  // A label that was once inside stays listed with 0, while the cat, never in "right", has no
  // entry there.
  EXPECT_EQ(counter.Counts().zones.at("right"), (std::map<std::string, int>{{"dog", 0}}));

  // A track the result did not match keeps its zone; one that ended leaves it at once, and its
  // zones are still there for its "end" event.
  counter.Update({{1, "dog", P(150, 50), false}}, &crossings);
  EXPECT_EQ(counter.ZonesOf(2), std::vector<std::string>{"left"});
  EXPECT_EQ(counter.Counts().zones.at("left"),
            (std::map<std::string, int>{{"cat", 0}, {"dog", 1}}));
  // The zones of an ended track last only until the next Update, so they have to be read for its
  // "end" event before another result is fed in.
  counter.Update({{1, "dog", P(150, 50), false}}, &crossings);
  EXPECT_TRUE(counter.ZonesOf(2).empty());
  EXPECT_TRUE(crossings.empty());
}

const ZoneShape kLine = {"gate", {P(0, 100), P(200, 100)}};  // walking right: "in" is up
// Signed distances from the line are +40 here and -40 for kBelow, and both places lie over the
// middle of the segment.
const ZonePoint kAbove = P(100, 60);
const ZonePoint kBelow = P(100, 140);

struct LineCase {
  const char* name;
  std::vector<ZonePoint> path;
  uint64_t in;
  uint64_t out;
};

class LineCrossingTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineCrossingTest, CountsEachCrossingOnceInItsDirection) {
  const PathRun run = RunPath({}, {kLine}, GetParam().path);
  const auto& labels = run.counts.lines.at("gate");
  // A label that never crossed has no entry, which counts as zero in both directions. The line
  // itself must be listed even without crossings.
  const LineTotals totals = labels.count("person") ? labels.at("person") : LineTotals{};
  EXPECT_EQ(totals.in, GetParam().in);
  EXPECT_EQ(totals.out, GetParam().out);
  // The events and the totals are two outputs of the same crossings and must agree: one event for
  // each count, none twice.
  ASSERT_EQ(run.crossings.size(), GetParam().in + GetParam().out);
  for (const LineCrossing& crossing : run.crossings) {
    EXPECT_EQ(crossing.line, "gate");
    EXPECT_EQ(crossing.id, 7u);
    EXPECT_EQ(crossing.label, "person");
  }
}

// As with zones, a new side counts only once it is held: two results below are not enough, three
// are. In "JitterOverTheLineCountsOnce" the distances swing +10, -10, +8, -8, -10, +4 before
// settling at -9, -12, -15, and the whole walk is one "out". In "RoundTheEndOfTheSegment" the
// track changes sides at x 250 to 260, past the end at x 200, so coming back under the segment at
// x 100 is no crossing either.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineCrossingTest,
    ::testing::Values(
        LineCase{"DownThePictureIsOut", {kAbove, P(100, 90), kBelow, kBelow, kBelow}, 0, 1},
        LineCase{"UpThePictureIsIn", {kBelow, P(100, 110), kAbove, kAbove, kAbove}, 1, 0},
        LineCase{"NotYetHeldLongEnough", {kAbove, kBelow, kBelow}, 0, 0},
        LineCase{"JitterInsideTheMargin",
                 {kAbove, P(100, 97), P(100, 103), P(100, 97), P(100, 103), P(100, 98), kAbove},
                 0,
                 0},
        LineCase{"JitterOverTheLineCountsOnce",
                 {kAbove, P(100, 90), P(100, 110), P(100, 92), P(100, 108), P(100, 110), P(100, 96),
                  P(100, 109), P(100, 112), P(100, 115), P(100, 103), P(100, 120)},
                 0,
                 1},
        LineCase{"CrossesTwice", {kAbove, kBelow, kBelow, kBelow, kAbove, kAbove, kAbove}, 1, 1},
        LineCase{"RoundTheEndOfTheSegment",
                 {P(250, 60), P(260, 140), P(260, 140), P(260, 140), P(100, 140)},
                 0,
                 0},
        LineCase{"FirstSeenBeyondTheLineIsNoCrossing", {kBelow, kBelow, kBelow, kBelow}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZoneCounter, CountsTwoLabelsOnOneLineApart) {
  ZoneCounter counter({}, {kLine});
  std::vector<LineCrossing> crossings;
  // A car and two people go down across the line; one of the people comes back up.
  const std::vector<std::vector<ZonePoint>> places = {
      {kAbove, kAbove, kAbove}, {kBelow, kBelow, kBelow}, {kBelow, kBelow, kBelow},
      {kBelow, kBelow, kBelow}, {kBelow, kBelow, kAbove}, {kBelow, kBelow, kAbove},
      {kBelow, kBelow, kAbove}};
  for (const auto& row : places) {
    // Each row is one result with the places of car, person 2 and person 3. Moving person 3 by 20
    // px keeps the two people apart and still over the segment.
    counter.Update({{1, "car", row[0], true},
                    {2, "person", row[1], true},
                    {3, "person", P(row[2].x + 20, row[2].y), true}},
                   &crossings);
  }
  const auto& gate = counter.Counts().lines.at("gate");
  // The fields are in, then out. The car goes down once; both people go down and person 3 returns,
  // which makes one in and two out for "person".
  EXPECT_EQ(gate.at("car"), (LineTotals{0, 1}));
  EXPECT_EQ(gate.at("person"), (LineTotals{1, 2}));
  ASSERT_EQ(crossings.size(), 4u);
  // Person 3 is above again from the fifth row on, so its "in" comes with the seventh, well after
  // the three "out" crossings of the fourth row.
  EXPECT_EQ(crossings.back().id, 3u);
  EXPECT_TRUE(crossings.back().in);
}

}  // namespace
}  // namespace velkor
