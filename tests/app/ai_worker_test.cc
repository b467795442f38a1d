// The detection worker of YoloRtspApplication: its queue of two that drops the oldest task, its
// stop, the private copy and descriptor of every task, and its reaction to failed inferences. A
// hand-written inference function stands in for the engine, so the worker can be held busy.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ai/yolov8_engine_testing.h"
#include "app/yolo_rtsp_application.h"
#include "codec/mpp_decoder.h"
#include "common/clock.h"
#include "common/logger.h"
#include "tests/support/detections.h"
#include "tests/support/media.h"
#include "tests/support/process.h"

namespace velkor {
namespace {

using testing_support::CountOccurrences;
using testing_support::CountProcEntries;
using testing_support::WaitFor;

// An inference that blocks on a gate while the gate is closed and records the pts it was given.
class GatedInference {
 public:
  // The returned function keeps a pointer to this object, so the object must outlive the worker
  // that calls it. The tests declare it before the application, which is therefore destroyed
  // first.
  DetectionSide::InferFunction Function() {
    return [this](const brannik::DecodedFrame& frame, DetectionFrame* result, std::string*) {
      std::unique_lock<std::mutex> lock(mutex_);
      seen_.push_back(frame.pts_ms);
      entered_.notify_all();
      // Waiting gives up the mutex, so Open, WaitUntilEntered and seen can all take it while a
      // call is held here.
      released_.wait(lock, [this] { return open_; });
      result->pts_ms = frame.pts_ms;
      return true;
    };
  }
  // Returns true once that many calls have begun, whether or not they have finished, and false
  // after ten seconds. An entered call means that its task has left the queue.
  bool WaitUntilEntered(size_t calls) {
    std::unique_lock<std::mutex> lock(mutex_);
    return entered_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= calls; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    released_.notify_all();
  }
  std::vector<uint64_t> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable entered_;
  std::condition_variable released_;
  // Never set back to false: one Open lets the held call go and lets later calls through without a
  // wait.
  bool open_ = false;
  std::vector<uint64_t> seen_;
};

// Sets only size and time. Strides, format, address and descriptor keep the defaults of the
// struct, so a task made from it carries no picture, which is enough for tests that look at order
// and counts.
brannik::DecodedFrame FrameAt(uint64_t pts) {
  brannik::DecodedFrame frame;
  frame.width = 64;
  frame.height = 48;
  frame.pts_ms = pts;
  return frame;
}

// Frame 1 is held inside the inference while 2 to 6 arrive. The queue goes [2], [2,3], [3,4],
// [4,5], [5,6], dropping 2, 3 and 4, and each enqueue still returns true because the new frame is
// accepted.
TEST(AiWorker, FiveFramesWhileBusyLeaveTwoWaitingAndDropThreeOldest) {
  Logger::Instance().SetVerbose(true);
  GatedInference inference;
  YoloRtspApplication app{AppConfigV2()};
  app.detection().SetInferFunctionForTesting(inference.Function());
  app.StartAiWorker();

  ASSERT_TRUE(app.EnqueueAiFrame(FrameAt(1)));
  // The worker must have taken frame 1 before the others are queued. Otherwise frame 1 could still
  // be waiting, be dropped as the oldest, and make the count four.
  ASSERT_TRUE(inference.WaitUntilEntered(1));
  ::testing::internal::CaptureStdout();
  for (uint64_t pts = 2; pts <= 6; ++pts) EXPECT_TRUE(app.EnqueueAiFrame(FrameAt(pts)));
  EXPECT_EQ(app.detection().QueueSize(), 2u);
  EXPECT_EQ(app.detection().ai_drops(), 3u);
  inference.Open();
  // Three successes are frames 1, 5 and 6. They have to finish before the stop, because a stop
  // discards the tasks still waiting.
  EXPECT_TRUE(WaitFor(10000, [&] { return app.detection().ai_success() == 3; }));
  app.StopAiWorker();
  const std::string out = ::testing::internal::GetCapturedStdout();
  Logger::Instance().SetVerbose(false);

  EXPECT_EQ(inference.seen(), (std::vector<uint64_t>{1, 5, 6})) << "the newest two frames wait";
  // The newline is part of each pattern, so the number must match as a whole and each count must
  // be logged once.
  for (const char* line : {"drop_count=1\n", "drop_count=2\n", "drop_count=3\n"}) {
    EXPECT_EQ(CountOccurrences(out, std::string("[AI] async queue dropped oldest frame, ") + line),
              1u)
        << line << " in:\n"
        << out;
  }
  EXPECT_EQ(CountOccurrences(out, "[AI] frame #"), 3u) << out;
  DetectionFrame matched;
  EXPECT_TRUE(app.TryGetMatchedDetection(6, &matched)) << "results reach the cache";
}

// A stop lets the inference in progress finish but starts none of the queued ones. Frames 2 and 3
// are waiting when it comes, and neither may show up in the list of seen frames.
TEST(AiWorker, StopWhileBusyRunsNoWaitingTaskAndRefusesNewOnes) {
  GatedInference inference;
  YoloRtspApplication app{AppConfigV2()};
  app.detection().SetInferFunctionForTesting(inference.Function());
  app.StartAiWorker();
  ASSERT_TRUE(app.EnqueueAiFrame(FrameAt(1)));
  ASSERT_TRUE(inference.WaitUntilEntered(1));
  ASSERT_TRUE(app.EnqueueAiFrame(FrameAt(2)));
  ASSERT_TRUE(app.EnqueueAiFrame(FrameAt(3)));

  // The stop needs its own thread: it waits for the worker, the worker waits for the gate, and the
  // gate is opened further down by this thread.
  std::thread stopper([&] { app.StopAiWorker(); });
  // Stop marks the queue closed before it waits for the busy worker.
  EXPECT_TRUE(WaitFor(10000, [&] { return !app.EnqueueAiFrame(FrameAt(4)); }));
  // Opened only after an enqueue has been refused. Were the gate opened earlier, the worker could
  // finish frame 1 and take a waiting task before the queue closed. Copies of frame 4 accepted
  // until then merely push out older tasks and are not run either.
  inference.Open();
  stopper.join();

  EXPECT_EQ(inference.seen(), std::vector<uint64_t>{1});
  // The held inference still counts as a success, although it ended after the stop had begun.
  EXPECT_EQ(app.detection().ai_success(), 1u);
  EXPECT_FALSE(app.EnqueueAiFrame(FrameAt(5)));
}

TEST(AiWorker, FailedInferencesAreLoggedFiveTimesAndTheWorkerGoesOn) {
  YoloRtspApplication app{AppConfigV2()};
  // Needs no lock because the inference function alone touches it.
  int calls = 0;  // worker thread only
  app.detection().SetInferFunctionForTesting(
      [&calls](const brannik::DecodedFrame& frame, DetectionFrame* result, std::string* error) {
        // Calls 1 to 7 fail and call 8 succeeds: two failures more than are logged, then proof
        // that the worker still runs.
        if (++calls <= 7) {
          *error = "rknn_run failed, ret=-3";
          return false;
        }
        result->pts_ms = frame.pts_ms;
        return true;
      });
  app.StartAiWorker();
  ::testing::internal::CaptureStderr();
  // Each frame is queued only after the previous one was counted as success or failure. The queue
  // of two therefore never drops one, and all eight reach the inference.
  for (uint64_t pts = 1; pts <= 8; ++pts) {
    ASSERT_TRUE(app.EnqueueAiFrame(FrameAt(pts)));
    ASSERT_TRUE(WaitFor(
        10000, [&] { return app.detection().ai_success() + app.detection().ai_failures() == pts; }))
        << "frame " << pts;
  }
  app.StopAiWorker();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOccurrences(err, "[AI] inference failed: rknn_run failed, ret=-3\n"), 5u) << err;
  // The log stops after five messages, but the counter goes on to seven.
  EXPECT_EQ(app.detection().ai_failures(), 7u);
  EXPECT_EQ(app.detection().ai_success(), 1u);
}

TEST(AiWorker, WithoutModelOrAiRoleNoWorkerStarts) {
  AppConfigV2 no_ai;
  no_ai.enable_ai = false;
  // The first config has neither a model nor an inference function. The second gets a function, so
  // that the switched-off AI role alone must keep the worker from starting.
  for (AppConfigV2 config : {AppConfigV2(), no_ai}) {
    YoloRtspApplication app(config);
    if (!config.enable_ai)
      app.detection().SetInferFunctionForTesting([](auto&&...) { return true; });
    // Having nothing to start is not an error: the call still returns true.
    EXPECT_TRUE(app.StartAiWorker());
    // Nothing takes tasks off the queue: a third enqueue drops the oldest.
    for (uint64_t pts = 1; pts <= 3; ++pts) EXPECT_TRUE(app.EnqueueAiFrame(FrameAt(pts)));
    EXPECT_EQ(app.detection().QueueSize(), 2u);
    EXPECT_EQ(app.detection().ai_success(), 0u);
  }
}

struct CopyCase {
  const char* name;
  uint32_t format;
  // The stride area is 16 * 8 = 128 bytes. That gives 192 at one and a half bytes per pixel, 256
  // at two, 384 at three and 512 at four. Zero marks a format that is not copied.
  size_t bytes_per_16x8;  // expected copy size for a 16x8 stride
};

class AiFrameTaskCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(AiFrameTaskCopy, CopiesExactlyThePictureOfItsFormat) {
  // Holds 576 bytes, 64 more than the largest expected copy of 512, so a copy of the whole buffer
  // or one of a wrong size shows up in the size check.
  std::vector<uint8_t> picture(16 * 8 * 4 + 64);
  // Multiplying by 7 runs through all 256 byte values before repeating, so a copy that starts a
  // few bytes off does not compare equal.
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 7);
  brannik::DecodedFrame frame = FrameAt(40);
  // The strides differ from the 64x48 size set by FrameAt on purpose: the expected sizes follow
  // from the strides, not from width and height.
  frame.hor_stride = 16;
  frame.ver_stride = 8;
  frame.format = GetParam().format;
  frame.virt_addr = picture.data();
  frame.decode_total_us = 1234;

  const auto task = YoloRtspApplication::MakeAiFrameTask(frame);
  // A format that cannot be copied still gives a task, only one with empty pixels and a null
  // address.
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->pixels.size(), GetParam().bytes_per_16x8);
  EXPECT_EQ(task->frame.pts_ms, 40u);
  EXPECT_EQ(task->frame.decode_total_us, 1234u);
  EXPECT_EQ(task->frame.fd, -1);
  EXPECT_EQ(task->owned_fd.get(), -1);
  if (GetParam().bytes_per_16x8 == 0) {
    EXPECT_EQ(task->frame.virt_addr, nullptr) << "nothing copied, nothing to point at";
  } else {
    // The address must point into the task's own copy, not at the source picture, which the task
    // does not own.
    ASSERT_EQ(task->frame.virt_addr, task->pixels.data());
    EXPECT_EQ(0, std::memcmp(task->pixels.data(), picture.data(), task->pixels.size()));
  }
}

// The case name becomes part of the test name, so it may hold only letters, digits and
// underscores. The case with high flag bits expects the same 192 bytes as format 0x0: those bits
// must not change how the format is read.
INSTANTIATE_TEST_SUITE_P(Formats, AiFrameTaskCopy,
                         ::testing::Values(CopyCase{"Nv12", 0x0, 192}, CopyCase{"Nv21", 0x5, 192},
                                           CopyCase{"Nv16", 0x2, 256}, CopyCase{"Nv61", 0x7, 256},
                                           CopyCase{"Rgb888", 0x10006, 384},
                                           CopyCase{"Rgba", 0x1000A, 512},
                                           CopyCase{"Abgr", 0x1000D, 512},
                                           CopyCase{"Nv12WithHighFlagBits", 0x0F00000, 192},
                                           CopyCase{"Yuv420p", 0x10000, 0},
                                           CopyCase{"Unknown", 0x3, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pictures from the decoder's pool, alternately dark and bright, each handed to the engine as a
// task hands it: a duplicate of the decoder's descriptor, closed when the task ends, so that
// the next task's duplicate usually has the same number for another buffer of the pool. Each
// picture must be read from its own buffer.
TEST(AiFrameTask, AlternatingPicturesFromTheDecodersPoolAreEachReadFromTheirOwnBuffer) {
  testing_support::TempDir dir;
  const std::string stream = dir.File("alternating.h264");
  // 0.4 s at 30 frames per second gives 12 pictures. Even ones have luma 16 and odd ones 235, and
  // without B-frames they are decoded in the order they are shown.
  ASSERT_TRUE(testing_support::Ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=320x240:r=30:d=0.4",
                                       "-vf", "geq=lum='if(mod(N\\,2)\\,235\\,16)':cb=128:cr=128",
                                       "-c:v", "libx264", "-bf", "0", "-g", "30", "-pix_fmt",
                                       "yuv420p", "-f", "h264", stream}));
  const std::vector<uint8_t> bytes = testing_support::ReadBytes(stream);
  ASSERT_FALSE(bytes.empty());

  // One engine reads all the pictures, so anything it remembered under a descriptor number would
  // carry over to the next picture.
  Yolov8Engine engine;
  std::vector<uint8_t> input;
  LetterboxInfo letterbox;
  std::vector<bool> read_bright;
  // Maps a descriptor number to the inodes seen behind it. The inode identifies the buffer itself,
  // whatever number a duplicate happens to get.
  std::map<int, std::set<ino_t>> buffers_by_number;
  std::set<ino_t> buffers;
  brannik::MppDecoder decoder;
  ASSERT_TRUE(decoder.Open(
      brannik::InputCodec::kH264, 30, 320, 240, [&](const brannik::DecodedFrame& frame) {
        const auto task = YoloRtspApplication::MakeAiFrameTask(frame);
        ASSERT_NE(task, nullptr);
        ASSERT_GE(task->frame.fd, 0) << "decoded pictures come in buffers with descriptors";
        struct stat st {};
        ASSERT_EQ(fstat(task->frame.fd, &st), 0);
        buffers_by_number[task->frame.fd].insert(st.st_ino);
        buffers.insert(st.st_ino);
        // A failed ASSERT leaves only this callback, not the test. The picture is then missing
        // from read_bright, which the check for 12 entries also reports.
        ASSERT_TRUE(Yolov8EngineTesting(engine).PrepareInputImage(task->frame, &input, &letterbox))
            << engine.last_error();
        // Takes the first channel of the pixel at row 320, column 320 of the 640-wide, three-byte
        // input. A 320x240 picture scaled to 640x480 covers that point, so it is picture and not
        // border. 128 lies between the dark 16 and the bright 235.
        read_bright.push_back(input[(static_cast<size_t>(320) * 640 + 320) * 3] > 128);
      }));
  ASSERT_TRUE(decoder.Decode(bytes.data(), bytes.size(), true, 0));
  decoder.Close();
  engine.UnloadModel();

  ASSERT_EQ(read_bright.size(), 12u);
  for (size_t i = 0; i < read_bright.size(); ++i) {
    EXPECT_EQ(read_bright[i], i % 2 == 1) << "picture " << i << " was read from another buffer";
  }
  EXPECT_GT(buffers.size(), 1u) << "the decoder's pool hands out several buffers";
  bool number_reused = false;
  for (const auto& [number, named] : buffers_by_number) number_reused |= named.size() > 1;
  // Checks the premise of the test: if no number ever named two buffers, an engine that mixed
  // buffers up by number would pass as well.
  EXPECT_TRUE(number_reused) << "one descriptor number should name several buffers, as in tesmora";
}

TEST(AiFrameTask, OwnsADuplicateDescriptorAndLeaksNoneAfterAThousandTasks) {
  const int memfd = memfd_create("ai-task-test", MFD_CLOEXEC);
  ASSERT_GE(memfd, 0);
  ASSERT_EQ(ftruncate(memfd, 4096), 0);
  brannik::DecodedFrame frame = FrameAt(7);
  frame.fd = memfd;

  {
    // The inner scope destroys this task, and with it the duplicate, before the open descriptors
    // are counted.
    const auto task = YoloRtspApplication::MakeAiFrameTask(frame);
    ASSERT_NE(task, nullptr);
    EXPECT_NE(task->owned_fd.get(), memfd);
    EXPECT_EQ(task->frame.fd, task->owned_fd.get());
    EXPECT_TRUE(task->pixels.empty());
    EXPECT_EQ(task->frame.virt_addr, nullptr);
  }

  // The memfd is open at both counts, so it cancels out. The application lives in the block
  // between them and has released its own descriptors by the second count.
  const int before = CountProcEntries("fd");
  {
    YoloRtspApplication app{AppConfigV2()};
    app.detection().SetInferFunctionForTesting([](const brannik::DecodedFrame& f,
                                                  DetectionFrame* result, std::string*) {
      result->pts_ms = f.pts_ms;
      return f.fd >= 0 && fcntl(f.fd, F_GETFD) >= 0;  // the descriptor is alive while the task runs
    });
    app.StartAiWorker();
    // The loop does not wait for the worker, so tasks may end by running, by being dropped from
    // the full queue or by the stop. The duplicate has to be closed on each of these paths.
    for (uint64_t pts = 1; pts <= 1000; ++pts) {
      frame.pts_ms = pts;
      ASSERT_TRUE(app.EnqueueAiFrame(frame));
    }
    app.StopAiWorker();
    // A descriptor closed too early makes the inference return false, which would be counted here.
    EXPECT_EQ(app.detection().ai_failures(), 0u);
  }
  EXPECT_EQ(CountProcEntries("fd"), before);

  close(memfd);
  frame.fd = memfd;  // closed: duplication fails and nothing is queued
  YoloRtspApplication app{AppConfigV2()};
  EXPECT_EQ(YoloRtspApplication::MakeAiFrameTask(frame), nullptr);
  EXPECT_FALSE(app.EnqueueAiFrame(frame));
  EXPECT_EQ(app.detection().QueueSize(), 0u);
}

// Tracking on the worker: each result goes through the tracker, its events reach every sink (the
// events file and another consumer), and the stop ends the live track and zeroes the count.
class RecordingSink : public EventSink {
 public:
  void OnEvent(const TrackEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The stream name equals rtsp_stream in the test that uses this sink, so the recorded lines
    // can be compared with the events file byte for byte.
    lines_.push_back(TrackEventJson(event, "front"));
    types_.push_back(event.type);
  }
  void OnCounts(const std::map<std::string, int>& counts) override {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.push_back(counts);
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  // Returns a copy under the lock, so a test can poll it while the worker is still delivering
  // events. The fields are read directly only after the worker has stopped.
  std::vector<TrackEventType> types() {
    std::lock_guard<std::mutex> lock(mutex_);
    return types_;
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<TrackEventType> types_;
  std::vector<std::map<std::string, int>> counts_;
  bool closed_ = false;
};

TEST(AiWorker, OverlayTracksPredictTheBoxForThePicturesTime) {
  AppConfigV2 config;
  config.overlay_tracks = true;
  YoloRtspApplication app{config};
  // 10 px to the right every 100 ms.
  app.detection().SetInferFunctionForTesting(
      [](const brannik::DecodedFrame& frame, DetectionFrame* result, std::string*) {
        result->pts_ms = frame.pts_ms;
        result->frame_width = frame.width;
        result->frame_height = frame.height;
        // x is 0 at 1000 ms and 50 at 1500 ms, the last result.
        const int x = static_cast<int>(frame.pts_ms - 1000) / 10;
        result->boxes.push_back(testing_support::DetectionAt(x, 8, 20, 16, "tv", 0.9f));
        return true;
      });
  ASSERT_TRUE(app.detection().Prepare());
  DetectionFrame predicted;
  EXPECT_FALSE(app.detection().DetectionsFor(1000, &predicted))
      << "nothing to draw before the first result";
  app.StartAiWorker();
  for (uint64_t pts = 1000; pts <= 1500; pts += 100) {
    ASSERT_TRUE(app.EnqueueAiFrame(FrameAt(pts)));
    // Holds once this frame's result is counted: 1000 needs one success (1100 > 1000), 1500 needs
    // six. Waiting each time keeps the queue from dropping a frame and leaving a gap in the track.
    ASSERT_TRUE(WaitFor(5000, [&] { return app.detection().ai_success() * 100 + 1000 > pts; }));
  }
  app.StopAiWorker();
  // Half an interval after the last result, where the object has gone on to x = 55.
  ASSERT_TRUE(app.detection().DetectionsFor(1550, &predicted));
  ASSERT_EQ(predicted.boxes.size(), 1u);
  // 50 at the last result plus 50 ms at 10 px per 100 ms gives 55.
  EXPECT_NEAR(predicted.boxes[0].x, 55, 2);
  EXPECT_NEAR(predicted.boxes[0].width, 20, 1);
  // The drawn label is the track's number followed by the class.
  EXPECT_EQ(predicted.boxes[0].label, "1 tv");
  EXPECT_EQ(predicted.frame_width, 64);
  // Half a second after it, the box has stopped two intervals (200 ms) past the last result: it
  // does not run on ahead of an object no pass has seen since.
  ASSERT_TRUE(app.detection().DetectionsFor(2000, &predicted));
  ASSERT_EQ(predicted.boxes.size(), 1u);
  // The prediction ends at 1500 + 200 = 1700 ms, where x is 50 + 20 = 70. Without that limit it
  // would be 100 at 2000 ms.
  EXPECT_NEAR(predicted.boxes[0].x, 70, 2);
}

// A track the latest pass did not match is not drawn: its object left (no detection) or jumped
// (a detection elsewhere, a new track that is drawn once confirmed).
TEST(AiWorker, OverlayTracksDrawOnlyTheTracksTheLatestPassMatched) {
  AppConfigV2 config;
  config.overlay_tracks = true;
  YoloRtspApplication app{config};
  // 1000..1300: an object moving right; 1400: nothing; 1500..1600: an object far away.
  app.detection().SetInferFunctionForTesting(
      [](const brannik::DecodedFrame& frame, DetectionFrame* result, std::string*) {
        result->pts_ms = frame.pts_ms;
        // Larger than the 64x48 of the queued frame, so that the far box at (300, 200) lies inside
        // the picture.
        result->frame_width = 400;
        result->frame_height = 300;
        if (frame.pts_ms <= 1300) {
          result->boxes.push_back(testing_support::DetectionAt(
              static_cast<int>(frame.pts_ms - 1000) / 10, 8, 20, 16, "tv", 0.9f));
        } else if (frame.pts_ms >= 1500) {
          result->boxes.push_back(testing_support::DetectionAt(300, 200, 20, 16, "tv", 0.9f));
        }
        return true;
      });
  ASSERT_TRUE(app.detection().Prepare());
  app.StartAiWorker();
  DetectionFrame predicted;
  // Queues one frame, waits until its result is counted, then asks for the boxes 50 ms later,
  // overwriting predicted. It uses EXPECT because ASSERT cannot be used in a function that returns
  // a value.
  auto result_at = [&](uint64_t pts) {
    EXPECT_TRUE(app.EnqueueAiFrame(FrameAt(pts)));
    EXPECT_TRUE(WaitFor(5000, [&] { return app.detection().ai_success() * 100 + 1000 > pts; }));
    return app.detection().DetectionsFor(pts + 50, &predicted);
  };
  for (uint64_t pts = 1000; pts <= 1300; pts += 100) ASSERT_TRUE(result_at(pts));
  ASSERT_EQ(predicted.boxes.size(), 1u);
  EXPECT_EQ(predicted.boxes[0].label, "1 tv");
  // A pass without detections still counts as a result: the call returns true with an empty list,
  // unlike the false given before the first result.
  ASSERT_TRUE(result_at(1400));
  EXPECT_TRUE(predicted.boxes.empty()) << "the object left: its track is not drawn while it waits";
  ASSERT_TRUE(result_at(1500));
  EXPECT_TRUE(predicted.boxes.empty()) << "one sighting elsewhere is not yet a track";
  ASSERT_TRUE(result_at(1600));
  ASSERT_EQ(predicted.boxes.size(), 1u);
  // The second sighting in the same place confirms the track. It gets a new number because the
  // jump was too far to continue track 1.
  EXPECT_EQ(predicted.boxes[0].label, "2 tv");
  EXPECT_NEAR(predicted.boxes[0].x, 300, 2);
  app.StopAiWorker();
}

TEST(AiWorker, TrackedResultsReachEverySinkAndTheStopEndsTheLiveTracks) {
  testing_support::TempDir dir;
  AppConfigV2 config;
  config.rtsp_stream = "front";
  config.events_file = dir.File("events.jsonl");
  YoloRtspApplication app{config};
  app.detection().SetInferFunctionForTesting(
      [](const brannik::DecodedFrame& frame, DetectionFrame* result, std::string*) {
        result->pts_ms = frame.pts_ms;
        result->frame_width = frame.width;
        result->frame_height = frame.height;
        result->boxes.push_back(testing_support::DetectionAt(10, 8, 20, 16, "tv", 0.9f));
        return true;
      });
  auto recorder = std::make_shared<RecordingSink>();
  // The test keeps its own reference to the sink, so the recording can still be read after the
  // detection side has finished with it.
  app.detection().AddSink(recorder);
  ASSERT_TRUE(app.detection().Prepare());
  app.StartAiWorker();
  for (uint64_t pts = 1000; pts < 1300; pts += 100) {
    ASSERT_TRUE(app.EnqueueAiFrame(FrameAt(pts)));
    ASSERT_TRUE(WaitFor(5000, [&] { return app.detection().ai_success() * 100 + 1000 > pts; }));
  }
  // Waits for the event itself, as the success counter does not show that the sinks have been
  // called.
  ASSERT_TRUE(WaitFor(5000, [&] { return !recorder->types().empty(); }));
  app.StopAiWorker();
  app.detection().Finish();

  // Three results with the same box make one track: one event when it is confirmed, none for
  // further matches, and one when the stop ends it.
  EXPECT_EQ(recorder->types_,
            (std::vector<TrackEventType>{TrackEventType::kNew, TrackEventType::kEnd}));
  // Counts are reported when they change, not for each result. The class stays in the last report
  // with zero, so a consumer sees it go down.
  EXPECT_EQ(recorder->counts_, (std::vector<std::map<std::string, int>>{{{"tv", 1}}, {{"tv", 0}}}));
  EXPECT_TRUE(recorder->closed_);
  std::string file_lines;
  for (const std::string& line : recorder->lines_) file_lines += line + "\n";
  EXPECT_EQ(testing_support::ReadFile(dir.File("events.jsonl")), file_lines)
      << "the file holds the same events";
  // Picture times (monotonic milliseconds) become seconds since the epoch.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(app.detection().FrameTime(static_cast<uint64_t>(MonotonicMs())), now, 1.0);
}

}  // namespace
}  // namespace velkor
