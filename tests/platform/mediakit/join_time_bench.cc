// Measures how soon a client joining a live stream mid-way gets its first IDR picture, with
// the stand-in's cached group of pictures on and off. Not a test: prints a table.
//
//   mediakit_join_time [joins]
//
// Stream: 1280x720 testsrc2, 30 fps, an IDR picture every 60 pictures (2 s), pushed in real
// time. Each join happens at a different point of the group of pictures. Two figures per join:
//   rtsp  - from connecting to the first RTP packet of an IDR picture (raw TCP-interleaved
//           client: the server's own part)
//   ffmpeg - from starting `ffmpeg -rtsp_transport tcp ... -frames:v 1` to its exit after
//           decoding one picture (process start, RTSP set-up, probing and decoding included);
//           a first row gives ffmpeg's own cost on a local source for comparison
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/mediakit/mk_test_control.h"
#include "tests/support/rtsp_test_util.h"
#include <mk_mediakit.h>

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

struct Stats {
  std::vector<double> values;
  void Add(double v) { values.push_back(v); }
  double Mean() const {
    double sum = 0;
    for (double v : values) sum += v;
    return values.empty() ? 0 : sum / values.size();
  }
  double Max() const {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int joins = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6;
  constexpr int kGop = 60;
  const auto units = testing_support::MakeH264Units(1280, 720, kGop * 2, kGop);
  if (units.empty()) {
    std::fprintf(stderr, "cannot make the test stream with ffmpeg\n");
    return 1;
  }
  mk_config config{};
  config.log_level = 3;
  config.log_mask = 1;
  mk_env_init(&config);
  const uint16_t port = mk_rtsp_server_start(0, 0);
  mk_media media = mk_media_create("__defaultVhost__", "live", "camera", 0, 0, 0);
  if (port == 0 || media == nullptr ||
      mk_media_init_video(media, MK_CODEC_H264, 1280, 720, 30.0f, 4000000) == 0) {
    std::fprintf(stderr, "cannot publish\n");
    return 1;
  }
  mk_media_init_complete(media);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> pushed{0};
  std::thread pusher([&] {
    auto next = Clock::now();
    for (uint64_t i = 0; !stop; ++i) {
      const auto& unit = units[i % units.size()];
      uint64_t pts = i * 1000 / 30;
      mk_media_input_h264(media, unit.data(), static_cast<int>(unit.size()), pts, pts);
      pushed = i + 1;
      next += std::chrono::microseconds(33333);
      std::this_thread::sleep_until(next);
    }
  });

  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live/camera";
  std::printf("join time, 1280x720 30 fps, GOP %d pictures (%d ms), %d joins each\n", kGop,
              kGop * 1000 / 30, joins);
  std::printf("%-10s %-8s %12s %12s\n", "gop cache", "client", "mean ms", "max ms");
  // What starting ffmpeg and decoding one local picture costs, to read the ffmpeg rows against.
  Stats baseline;
  for (int j = 0; j < joins; ++j) {
    auto t0 = Clock::now();
    testing_support::ChildProcess local;
    local.Start({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720",
                 "-frames:v", "1", "-f", "null", "-"});
    if (local.Wait(15000) == 0) {
      baseline.Add(Ms(Clock::now() - t0).count());
    }
  }
  std::printf("%-10s %-8s %12.1f %12.1f  (%zu/%d, local source, no RTSP)\n", "-", "ffmpeg",
              baseline.Mean(), baseline.Max(), baseline.values.size(), joins);
  for (int cache = 1; cache >= 0; --cache) {
    mk_test_set_gop_cache(cache);
    Stats rtsp;
    Stats ffmpeg;
    for (int j = 0; j < joins; ++j) {
      // Spread the joins over the group of pictures.
      uint64_t target = pushed.load() + kGop + 7 + j * kGop / joins;
      while (pushed.load() % kGop != target % kGop)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      auto t0 = Clock::now();
      testing_support::RawRtspClient client;
      if (client.Play(port, "live/camera") && client.WaitForIdr(10000)) {
        rtsp.Add(Ms(Clock::now() - t0).count());
      }
      auto t1 = Clock::now();
      testing_support::ChildProcess probe;
      probe.Start({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url,
                   "-frames:v", "1", "-f", "null", "-"});
      if (probe.Wait(15000) == 0) {
        ffmpeg.Add(Ms(Clock::now() - t1).count());
      }
    }
    const char* label = cache ? "on" : "off";
    std::printf("%-10s %-8s %12.1f %12.1f  (%zu/%d)\n", label, "rtsp", rtsp.Mean(), rtsp.Max(),
                rtsp.values.size(), joins);
    std::printf("%-10s %-8s %12.1f %12.1f  (%zu/%d)\n", label, "ffmpeg", ffmpeg.Mean(),
                ffmpeg.Max(), ffmpeg.values.size(), joins);
  }
  stop = true;
  pusher.join();
  mk_media_release(media);
  mk_stop_all_server();
  return 0;
}
