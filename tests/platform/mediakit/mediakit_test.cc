#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/mediakit/mk_mediakit.h"
#include "platform/mediakit/mk_test_control.h"
#include "tests/support/rtsp_test_util.h"

namespace {

using namespace std::chrono_literals;
using rtsp_test::ChildProcess;
using rtsp_test::WaitFor;
using Units = std::vector<std::vector<uint8_t>>;

constexpr uint64_t kFrameMs = 33;

class MediakitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mk_config config{};
    config.log_level = 3;
    config.log_mask = 1;
    mk_env_init(&config);
  }
  void SetUp() override { mk_test_reset(); }
  void TearDown() override {
    for (mk_media media : medias_) mk_media_release(media);
    mk_stop_all_server();
  }

  uint16_t StartServer() {
    uint16_t port = mk_rtsp_server_start(0, 0);
    EXPECT_NE(port, 0);
    return port;
  }

  mk_media Publish(const char* app, const char* stream, int width, int height) {
    mk_media media = mk_media_create("__defaultVhost__", app, stream, 0.0f, 0, 0);
    EXPECT_NE(media, nullptr);
    if (media == nullptr) return nullptr;
    EXPECT_NE(mk_media_init_video(media, MK_CODEC_H264, width, height, 30.0f, 1000000), 0);
    mk_media_init_complete(media);
    medias_.push_back(media);
    return media;
  }

  void Release(mk_media media) {
    mk_media_release(media);
    medias_.erase(std::remove(medias_.begin(), medias_.end(), media), medias_.end());
  }

  static std::string Url(uint16_t port, const std::string& path) {
    return "rtsp://127.0.0.1:" + std::to_string(port) + "/" + path;
  }

  static void Push(mk_media media, const Units& units, size_t begin, size_t end,
                   std::chrono::milliseconds pace = 0ms) {
    for (size_t i = begin; i < end; ++i) {
      uint64_t pts = 1000 + i * kFrameMs;
      ASSERT_NE(mk_media_input_h264(media, units[i].data(), static_cast<int>(units[i].size()),
                                    pts, pts),
                0)
          << "unit " << i;
      if (pace > 0ms) std::this_thread::sleep_for(pace);
    }
  }

  std::vector<mk_media> medias_;
};

// A client connecting after the first pictures gets them from the cache, then every later
// picture, and ends when the media is released: the decoded count equals what was pushed.
class MediakitTransportTest : public MediakitTest,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(MediakitTransportTest, ClientReadsEveryPushedPictureWithCodecAndSize) {
  const Units units = rtsp_test::MakeH264Units(320, 240, 75, 30);
  ASSERT_EQ(units.size(), 75u);
  uint16_t port = StartServer();
  mk_media media = Publish("live", "camera", 320, 240);

  Push(media, units, 0, 10);  // nobody watching yet
  ChildProcess probe(rtsp_test::ProbeCommand(Url(port, "live/camera"), GetParam()));
  ASSERT_TRUE(WaitFor([] { return mk_test_client_count("live", "camera") >= 1; }, 10s))
      << "the client never set up the stream";
  Push(media, units, 10, units.size(), 5ms);
  Release(media);

  ASSERT_TRUE(probe.Wait(20s)) << "the client did not see the end of the stream";
  auto values = rtsp_test::ParseKeyValues(probe.output());
  EXPECT_EQ(values["codec_name"], "h264") << probe.output();
  EXPECT_EQ(values["width"], "320");
  EXPECT_EQ(values["height"], "240");
  EXPECT_EQ(values["nb_read_frames"], "75") << probe.output();
}

INSTANTIATE_TEST_SUITE_P(Transports, MediakitTransportTest, ::testing::Values("tcp", "udp"));

}  // namespace
