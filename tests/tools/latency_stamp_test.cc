// The latency probe's stamp must read back exactly after what a pipeline does to a picture
// (scaling, letterbox, centre crop, coding noise), and must refuse pictures that carry no stamp
// or a damaged one. The probe's two programs must measure a live stream end to end.
#include "tools/latency_probe/stamp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/rtsp_test_util.h"

namespace {

using latency_probe::DrawStamp;
using latency_probe::ReadStamp;

struct Plane {
  int width;
  int height;
  std::vector<uint8_t> bytes;
  uint8_t at(int x, int y) const { return bytes[size_t(y) * width + x]; }
};

// Bilinear scale of the source rectangle (sx, sy, sw, sh) into a dw x dh picture placed at
// (ox, oy) of an out_w x out_h black canvas.
Plane Transform(const Plane& src, int sx, int sy, int sw, int sh, int out_w, int out_h, int ox,
                int oy, int dw, int dh) {
  Plane out{out_w, out_h, std::vector<uint8_t>(size_t(out_w) * out_h, 16)};
  for (int y = 0; y < dh; ++y) {
    const double fy = sy + (y + 0.5) * sh / dh - 0.5;
    const int y0 = std::clamp(int(fy), 0, src.height - 1);
    const int y1 = std::min(y0 + 1, src.height - 1);
    const double wy = std::clamp(fy - y0, 0.0, 1.0);
    for (int x = 0; x < dw; ++x) {
      const double fx = sx + (x + 0.5) * sw / dw - 0.5;
      const int x0 = std::clamp(int(fx), 0, src.width - 1);
      const int x1 = std::min(x0 + 1, src.width - 1);
      const double wx = std::clamp(fx - x0, 0.0, 1.0);
      const double v = (src.at(x0, y0) * (1 - wx) + src.at(x1, y0) * wx) * (1 - wy) +
                       (src.at(x0, y1) * (1 - wx) + src.at(x1, y1) * wx) * wy;
      out.bytes[size_t(oy + y) * out_w + ox + x] = uint8_t(v + 0.5);
    }
  }
  return out;
}

// Deterministic noise of +-amplitude, as lossy coding leaves behind.
void AddNoise(Plane* p, int amplitude) {
  uint32_t state = 12345;
  for (uint8_t& v : p->bytes) {
    state = state * 1664525u + 1013904223u;
    const int n = int(state >> 24) % (2 * amplitude + 1) - amplitude;
    v = uint8_t(std::clamp(int(v) + n, 0, 255));
  }
}

struct StampCase {
  const char* name;
  int src_w, src_h;
  // The pipeline's transform: source rectangle, output canvas, placement.
  int sx, sy, sw, sh, out_w, out_h, ox, oy, dw, dh;
  int noise;
};

class LatencyStampTest : public ::testing::TestWithParam<StampCase> {};

TEST_P(LatencyStampTest, ReadsBackTheStampAfterThePipelinesTransform) {
  const StampCase& c = GetParam();
  for (uint32_t ms : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0x5A5AA5A5u, 1734260000u}) {
    Plane src{c.src_w, c.src_h, std::vector<uint8_t>(size_t(c.src_w) * c.src_h)};
    DrawStamp(src.bytes.data(), c.src_w, c.src_w, c.src_h, ms);
    Plane out = Transform(src, c.sx, c.sy, c.sw, c.sh, c.out_w, c.out_h, c.ox, c.oy, c.dw, c.dh);
    AddNoise(&out, c.noise);
    uint32_t read = 0;
    ASSERT_TRUE(ReadStamp(out.bytes.data(), out.width, out.width, out.height, &read))
        << c.name << ": stamp " << ms << " not found";
    EXPECT_EQ(read, ms) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Transforms, LatencyStampTest,
    ::testing::Values(
        StampCase{"same_size", 1920, 1080, 0, 0, 1920, 1080, 1920, 1080, 0, 0, 1920, 1080, 0},
        StampCase{"main_720p", 1920, 1080, 0, 0, 1920, 1080, 1280, 720, 0, 0, 1280, 720, 12},
        // Letterbox of a 4:3 camera into 16:9.
        StampCase{"letterbox_4_3", 640, 480, 0, 0, 640, 480, 1280, 720, 160, 0, 960, 720, 12},
        // Sub stream: 1080p scaled to 853x480 and centre-cropped to 640x480.
        StampCase{"sub_crop", 1920, 1080, 240, 0, 1440, 1080, 640, 480, 0, 0, 640, 480, 12},
        StampCase{"odd_small", 1280, 720, 0, 0, 1280, 720, 333, 199, 0, 0, 333, 199, 8}),
    [](const ::testing::TestParamInfo<StampCase>& info) { return std::string(info.param.name); });

TEST(LatencyStampRefusalTest, RefusesPicturesWithoutAWellFormedStamp) {
  const int w = 640, h = 360;
  std::vector<uint8_t> plane(size_t(w) * h, 16);
  uint32_t read = 0;
  EXPECT_FALSE(ReadStamp(plane.data(), w, w, h, &read)) << "a black picture has no stamp";
  std::fill(plane.begin(), plane.end(), 235);
  EXPECT_FALSE(ReadStamp(plane.data(), w, w, h, &read)) << "a white picture has no stamp";

  // One data cell flipped: the parity cell no longer matches.
  DrawStamp(plane.data(), w, w, h, 0x12345678u);
  const int x0 = w / 4, x1 = w - w / 4;
  const int cell_a = x0 + (x1 - x0) * 5 / 35, cell_b = x0 + (x1 - x0) * 6 / 35;
  for (int y = 0; y < h; ++y) {
    for (int x = cell_a; x < cell_b; ++x) {
      uint8_t& v = plane[size_t(y) * w + x];
      v = v > 128 ? 16 : 235;
    }
  }
  EXPECT_FALSE(ReadStamp(plane.data(), w, w, h, &read)) << "a damaged stamp must be refused";
  EXPECT_FALSE(ReadStamp(nullptr, w, w, h, &read));
}

// The two programs together: a live stamped stream read back with plausible ages.
TEST(LatencyProbeTest, ReaderMeasuresTheSourcesLiveStream) {
  testing_support::TempDir dir;
  const std::string tools = std::string(TESMORA_BINARY_DIR) + "/tools/";
  const uint16_t port = testing_support::FreeTcpPort();
  testing_support::ChildProcess source;
  ASSERT_TRUE(source.Start(
      {tools + "stamp_source", "--port", std::to_string(port), "--width", "640", "--height", "360"},
      dir.File("source.out"), dir.File("source.err")));
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/stamp";
  // The server listens once it has said so.
  ASSERT_TRUE(testing_support::WaitFor(20000, [&] {
    FILE* f = std::fopen(dir.File("source.out").c_str(), "r");
    if (f == nullptr) return false;
    char line[128] = {0};
    const bool ok = std::fgets(line, sizeof(line), f) != nullptr &&
                    std::string(line).find("serving " + url) == 0;
    std::fclose(f);
    return ok;
  }));
  // The reader's own bound decides (scaled for a slow machine, an emulator); the process bound
  // lies beyond it, so that a slow run ends with the reader's message rather than a kill.
  const int reader_timeout_s = 60 * testing_support::TimeScale();
  const testing_support::ProcessResult r =
      testing_support::RunProcess({tools + "latency_reader", url, "--pictures", "30", "--skip", "5",
                                   "--timeout-s", std::to_string(reader_timeout_s)},
                                  (reader_timeout_s + 30) * 1000);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  int median = -1, p95 = -1, max = -1, pictures = -1, unreadable = -1;
  ASSERT_EQ(
      std::sscanf(r.out.c_str(), "latency_ms median=%d p95=%d max=%d pictures=%d unreadable=%d",
                  &median, &p95, &max, &pictures, &unreadable),
      5)
      << r.out;
  EXPECT_EQ(pictures, 30);
  EXPECT_EQ(unreadable, 0) << "every picture of the source carries a stamp";
  EXPECT_GE(median, 0);
  EXPECT_LE(median, p95);
  EXPECT_LE(p95, max);
  EXPECT_LT(max, reader_timeout_s * 1000);

  // A stream that does not exist is an error, not a result.
  const testing_support::ProcessResult missing = testing_support::RunProcess(
      {tools + "latency_reader", "rtsp://127.0.0.1:" + std::to_string(port) + "/nothing",
       "--timeout-s", "10"},
      30000);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("latency_reader: cannot open"), std::string::npos) << missing.err;
  source.Kill(SIGTERM);
  EXPECT_EQ(source.Wait(10000), 0) << "the source stops cleanly on SIGTERM";
}

}  // namespace
