// Plays detections that another detector made on a video through tesmora's detection side: the
// tracker, the zones and lines, the events (file, broker) and the event pictures, exactly as a run
// with --zone, --line, --events-file, --mqtt-url, --snapshot-dir and the rest would, but with each
// result read from a file instead of computed by the engine. For the tests that hold the counts of
// zones and lines on real footage against the detections of an independent real detector.
//
//   replay_detections DETECTIONS FPS [tesmora options ...] < PICTURES.nv12
//
// DETECTIONS: one line per analysed picture, "FRAME" then a tab and "label,score,x1,y1,x2,y2"
// (the picture's pixels) per box, tab-separated; FRAME is the picture's number in the video, and
// its time is FRAME / FPS seconds. Standard input holds the analysed pictures themselves, in the
// same order, NV12 of --camera-width x --camera-height each (the event pictures are cut from them).
// First {"time_of_frame_0": T}: the events' times are T + FRAME / FPS. After each picture one JSON
// line goes to standard output:
//   {"frame": N, "counts": {"zones": {zone: {label: objects}}, "lines": {line: {label:
//   {"in": I, "out": O}}}}}, the counts as /api/stats gives them,
// and at the end {"pictures": N, "snapshots": kept, "snapshot_bytes": B, "rss_kib": R,
// "peak_rss_kib": P}. Exit status 0, or 1 with the reason on standard error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/detection_side.h"
#include "common/app_config.h"
#include "http/status_report.h"

namespace {

int Fail(const std::string& text) {
  std::fprintf(stderr, "replay_detections: %s\n", text.c_str());
  return 1;
}

struct Picture {
  uint64_t frame = 0;
  std::vector<velkor::DetectionBox> boxes;
};

bool ParseLine(const std::string& line, Picture* picture, std::string* error) {
  std::istringstream fields(line);
  std::string field;
  if (!std::getline(fields, field, '\t') || field.empty()) {
    *error = "a line without a frame number";
    return false;
  }
  picture->frame = std::strtoull(field.c_str(), nullptr, 10);
  while (std::getline(fields, field, '\t')) {
    std::istringstream parts(field);
    std::string label;
    double score = 0, x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    char c1 = 0, c2 = 0, c3 = 0, c4 = 0, c5 = 0;
    if (!std::getline(parts, label, ',') || label.empty() ||
        !(parts >> score >> c1 >> x1 >> c2 >> y1 >> c3 >> x2 >> c4 >> y2) || c1 != ',' ||
        c2 != ',' || c3 != ',' || c4 != ',' || (parts >> c5)) {
      *error =
          "frame " + std::to_string(picture->frame) + ": not label,score,x1,y1,x2,y2: " + field;
      return false;
    }
    velkor::DetectionBox box;
    box.label = label;
    box.score = static_cast<float>(score);
    box.x = static_cast<int32_t>(x1 + 0.5);
    box.y = static_cast<int32_t>(y1 + 0.5);
    box.width = static_cast<int32_t>(x2 - x1 + 0.5);
    box.height = static_cast<int32_t>(y2 - y1 + 0.5);
    picture->boxes.push_back(box);
  }
  return true;
}

long StatusKib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(status, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Fail("usage: replay_detections DETECTIONS FPS [tesmora options ...]");
  const double fps = std::atof(argv[2]);
  if (!(fps > 0)) return Fail("FPS must be above 0");
  std::ifstream detections(argv[1]);
  if (!detections) return Fail(std::string("cannot read ") + argv[1]);

  std::vector<char*> options = {argv[0]};
  for (int i = 3; i < argc; ++i) options.push_back(argv[i]);
  options.push_back(nullptr);
  velkor::AppConfigV2 config;
  if (!velkor::AppConfigV2::Parse(static_cast<int>(options.size()) - 1, options.data(), &config))
    return 1;
  if (!config.enable_ai) return Fail("the settings have no ai stream: nothing is analysed");
  const int width = config.camera_width;
  const int height = config.camera_height;

  velkor::Yolov8Engine engine;  // never loaded: the results come from the file
  velkor::DetectionSide side(config, &engine, std::make_shared<velkor::WebStatus>());
  std::mutex mutex;
  velkor::DetectionFrame next;
  side.SetInferFunctionForTesting(
      [&](const brannik::DecodedFrame&, velkor::DetectionFrame* result, std::string*) {
        std::lock_guard<std::mutex> lock(mutex);
        *result = next;
        return true;
      });
  if (!side.Prepare() || !side.Start()) return Fail("the detection side did not start");

  std::printf("{\"time_of_frame_0\": %.6f}\n", side.FrameTime(0));
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3 / 2);
  std::string line;
  uint64_t pictures = 0;
  while (std::getline(detections, line)) {
    if (line.empty()) continue;
    Picture picture;
    std::string error;
    if (!ParseLine(line, &picture, &error)) return Fail(error);
    if (!std::cin.read(reinterpret_cast<char*>(pixels.data()),
                       static_cast<std::streamsize>(pixels.size()))) {
      return Fail("standard input ended before the picture of frame " +
                  std::to_string(picture.frame));
    }
    brannik::DecodedFrame frame;
    frame.width = width;
    frame.height = height;
    frame.hor_stride = width;
    frame.ver_stride = height;
    frame.format = 0;  // NV12
    frame.virt_addr = pixels.data();
    frame.pts_ms = static_cast<uint64_t>(static_cast<double>(picture.frame) * 1000.0 / fps + 0.5);
    {
      std::lock_guard<std::mutex> lock(mutex);
      next = velkor::DetectionFrame();
      next.pts_ms = frame.pts_ms;
      next.frame_width = width;
      next.frame_height = height;
      next.input_width = width;
      next.input_height = height;
      next.boxes = picture.boxes;
    }
    const uint64_t done = side.ai_success() + side.ai_failures();
    side.Offer(frame);
    // One result at a time, as a detector slower than the video gives them.
    while (side.ai_success() + side.ai_failures() == done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ++pictures;
    std::printf("{\"frame\": %llu, \"counts\": %s}\n",
                static_cast<unsigned long long>(picture.frame),
                velkor::ZoneCountsJson(side.ZoneCountsNow()).c_str());
  }
  side.Stop();
  side.Finish();
  const auto& store = side.snapshot_store();
  std::printf(
      "{\"pictures\": %llu, \"snapshots\": %zu, \"snapshot_bytes\": %zu, \"rss_kib\": %ld, "
      "\"peak_rss_kib\": %ld}\n",
      static_cast<unsigned long long>(pictures), store ? store->size() : 0,
      store ? store->bytes() : 0, StatusKib("VmRSS"), StatusKib("VmHWM"));
  return side.ai_failures() == 0 ? 0 : Fail("some results were not taken");
}
