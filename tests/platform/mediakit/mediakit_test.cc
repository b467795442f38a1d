#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/mediakit/mk_test_control.h"
#include "tests/support/rtsp_test_util.h"
#include <mk_mediakit.h>

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::WaitFor;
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
      ASSERT_NE(
          mk_media_input_h264(media, units[i].data(), static_cast<int>(units[i].size()), pts, pts),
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
  const Units units = testing_support::MakeH264Units(320, 240, 75, 30);
  ASSERT_EQ(units.size(), 75u);
  uint16_t port = StartServer();
  mk_media media = Publish("live", "camera", 320, 240);

  Push(media, units, 0, 10);  // nobody watching yet
  testing_support::StreamReader reader(Url(port, "live/camera"), GetParam(), /*frame_times=*/true);
  ASSERT_TRUE(WaitFor(10000, [] { return mk_test_client_count("live", "camera") >= 1; }))
      << "the client never set up the stream";
  Push(media, units, 10, units.size(), 5ms);  // faster than real time: timing comes from pts
  Release(media);

  ASSERT_TRUE(reader.Finish()) << "the client did not see the end of the stream";
  EXPECT_EQ(reader.codec(), "h264") << reader.output();
  EXPECT_EQ(reader.size(), "320x240");
  EXPECT_EQ(reader.frames(), 75) << reader.output();
  // Pictures keep the pusher's spacing, the cached ones included.
  std::vector<double> times = reader.frame_times();
  ASSERT_EQ(times.size(), 75u);
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_NEAR(times[i] - times[i - 1], kFrameMs / 1000.0, 0.0015) << "picture " << i;
  }

  // The path is gone.
  ChildProcess late;
  ASSERT_TRUE(late.Start(testing_support::ProbeArgs(Url(port, "live/camera"), GetParam())));
  ASSERT_GE(late.Wait(20000), 0);
  EXPECT_NE(late.exit_code(), 0) << late.output();
}

TEST_F(MediakitTest, RejectsBadCallsWithoutServingAnything) {
  const uint8_t idr[] = {0, 0, 0, 1, 0x65, 0x88, 0x84};
  // Names.
  for (const char* name : {"", "a/b", "a b", "a?b"}) {
    EXPECT_EQ(mk_media_create("__defaultVhost__", "live", name, 0, 0, 0), nullptr) << name;
  }
  EXPECT_EQ(mk_media_create("__defaultVhost__", nullptr, "camera", 0, 0, 0), nullptr);
  // A taken path.
  mk_media media = Publish("live", "camera", 320, 240);
  EXPECT_EQ(mk_media_create("__defaultVhost__", "live", "camera", 0, 0, 0), nullptr);
  EXPECT_EQ(mk_test_media_count(), 1);

  // Track descriptions.
  mk_media fresh = mk_media_create("__defaultVhost__", "live", "other", 0, 0, 0);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(mk_media_init_video(fresh, 1, 320, 240, 30.0f, 1000000), 0) << "H.265 is not served";
  EXPECT_EQ(mk_media_init_video(fresh, MK_CODEC_H264, 0, 240, 30.0f, 1000000), 0);
  EXPECT_EQ(mk_media_init_video(fresh, MK_CODEC_H264, 320, -1, 30.0f, 1000000), 0);
  EXPECT_EQ(mk_media_init_video(nullptr, MK_CODEC_H264, 320, 240, 30.0f, 1000000), 0);
  // Input before the description is complete, then bad input on a live media.
  EXPECT_EQ(mk_media_input_h264(fresh, idr, sizeof(idr), 0, 0), 0);
  mk_media_release(fresh);
  EXPECT_EQ(mk_media_input_h264(nullptr, idr, sizeof(idr), 0, 0), 0);
  EXPECT_EQ(mk_media_input_h264(media, nullptr, 7, 0, 0), 0);
  EXPECT_EQ(mk_media_input_h264(media, idr, 0, 0, 0), 0);
  EXPECT_EQ(mk_media_input_h264(media, idr, -5, 0, 0), 0);
  EXPECT_EQ(mk_media_input_h264(media, idr + 4, sizeof(idr) - 4, 0, 0), 0) << "no start code";
  EXPECT_NE(mk_media_input_h264(media, idr, sizeof(idr), 0, 0), 0);
  mk_media_release(nullptr);  // ignored

  // TLS is not offered; a second server is refused while one runs.
  EXPECT_EQ(mk_rtsp_server_start(0, 1), 0);
  uint16_t port = StartServer();
  EXPECT_EQ(mk_rtsp_server_start(0, 0), 0);
  EXPECT_EQ(mk_test_server_port(), port);
}

INSTANTIATE_TEST_SUITE_P(Transports, MediakitTransportTest, ::testing::Values("tcp", "udp"));

// Like a camera, the server listens on every interface (0.0.0.0), not only on loopback.
TEST_F(MediakitTest, ListensOnAllInterfaces) {
  uint16_t port = StartServer();
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  bool listening_on_any = false;
  char wanted[32];
  std::snprintf(wanted, sizeof(wanted), "00000000:%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == wanted && state == "0A") listening_on_any = true;  // 0A: LISTEN
  }
  EXPECT_TRUE(listening_on_any) << "no listening socket on 0.0.0.0:" << port;
}

// Start/stop cycles with clients connected leave no thread, descriptor or port behind, and a
// media created while no server runs is served once one starts.
TEST_F(MediakitTest, StopAndRestartLeaveNothingBehind) {
  const Units units = testing_support::MakeH264Units(320, 240, 20, 10);
  ASSERT_EQ(units.size(), 20u);
  int threads_after_first = -1;
  int fds_after_first = -1;
  // GLib keeps up to two idle worker threads for reuse; a leak of one thread per cycle shows
  // beyond that margin after the fourth cycle.
  constexpr int kIdleThreadMargin = 2;
  for (int cycle = 0; cycle < 5; ++cycle) {
    mk_media media = Publish("live", "camera", 320, 240);  // before the server starts
    Push(media, units, 0, 10);
    uint16_t port = StartServer();
    testing_support::StreamReader tcp_reader(Url(port, "live/camera"), "tcp");
    testing_support::StreamReader udp_reader(Url(port, "live/camera"), "udp");
    ASSERT_TRUE(WaitFor(10000, [] { return mk_test_client_count("live", "camera") >= 2; }));
    Push(media, units, 10, 20, 5ms);
    Release(media);
    mk_stop_all_server();
    EXPECT_FALSE(testing_support::PortAccepts(port)) << "cycle " << cycle;
    ASSERT_TRUE(tcp_reader.Finish());
    ASSERT_TRUE(udp_reader.Finish());
    EXPECT_EQ(tcp_reader.frames(), 20) << "cycle " << cycle << "\n" << tcp_reader.output();
    EXPECT_EQ(udp_reader.frames(), 20) << "cycle " << cycle << "\n" << udp_reader.output();

    // Pipelines wind down asynchronously; wait for the counts to settle.
    int threads = 0;
    int fds = 0;
    WaitFor(3000, [&] {
      int t = testing_support::CountProcEntries("task");
      int f = testing_support::CountProcEntries("fd");
      bool settled = (t == threads && f == fds);
      threads = t;
      fds = f;
      return settled &&
             (threads_after_first < 0 ||
              (threads <= threads_after_first + kIdleThreadMargin && fds <= fds_after_first));
    });
    if (cycle == 0) {
      threads_after_first = threads;
      fds_after_first = fds;
    } else {
      EXPECT_LE(threads, threads_after_first + kIdleThreadMargin) << "threads grow with each cycle";
      EXPECT_LE(fds, fds_after_first) << "descriptors grow with each cycle";
    }
  }
  EXPECT_EQ(mk_test_media_count(), 0);
}

// Stopping the server ends its clients but not the media: the next server serves it again,
// with the cached pictures.
TEST_F(MediakitTest, LiveMediaIsServedAgainByTheNextServer) {
  const Units units = testing_support::MakeH264Units(320, 240, 20, 10);
  ASSERT_EQ(units.size(), 20u);
  mk_media media = Publish("live", "camera", 320, 240);
  uint16_t port = StartServer();
  Push(media, units, 0, 5);
  testing_support::StreamReader first(Url(port, "live/camera"), "tcp");
  ASSERT_TRUE(WaitFor(10000, [] { return mk_test_client_count("live", "camera") >= 1; }));
  Push(media, units, 5, 10, 5ms);
  mk_stop_all_server();
  ASSERT_TRUE(first.Finish()) << "a client outlived the server";
  EXPECT_FALSE(testing_support::PortAccepts(port));
  EXPECT_TRUE(WaitFor(5000, [] { return mk_test_client_count("live", "camera") == 0; }));

  Push(media, units, 10, 15);  // the second group of pictures, nobody connected
  port = StartServer();
  testing_support::StreamReader second(Url(port, "live/camera"), "udp");
  ASSERT_TRUE(WaitFor(10000, [] { return mk_test_client_count("live", "camera") >= 1; }));
  Push(media, units, 15, 20, 5ms);
  Release(media);
  ASSERT_TRUE(second.Finish());
  EXPECT_EQ(second.frames(), 10) << "cached units 10..14 and live units 15..19\n"
                                 << second.output();
}

// Pushes units in real time on its own thread, looping over the stream with increasing pts,
// and records the longest mk_media_input_h264 call.
class RealTimePusher {
 public:
  RealTimePusher(mk_media media, const Units* units, std::chrono::milliseconds period)
      : media_(media), units_(units), period_(period), thread_([this] { Run(); }) {}
  ~RealTimePusher() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t pushed() const { return pushed_.load(); }
  std::chrono::microseconds longest_push() const {
    return std::chrono::microseconds(longest_us_.load());
  }
  bool all_accepted() const { return !rejected_.load(); }

 private:
  void Run() {
    auto next = std::chrono::steady_clock::now();
    for (uint64_t i = 0; !stop_; ++i) {
      const auto& unit = (*units_)[i % units_->size()];
      uint64_t pts = 1000 + i * kFrameMs;
      auto t0 = std::chrono::steady_clock::now();
      if (mk_media_input_h264(media_, unit.data(), static_cast<int>(unit.size()), pts, pts) == 0) {
        rejected_ = true;
      }
      auto took = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - t0);
      if (took.count() > longest_us_.load()) longest_us_ = took.count();
      pushed_ = i + 1;
      next += period_;
      std::this_thread::sleep_until(next);
    }
  }

  mk_media media_;
  const Units* units_;
  std::chrono::milliseconds period_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> rejected_{false};
  std::atomic<uint64_t> pushed_{0};
  std::atomic<int64_t> longest_us_{0};
  std::thread thread_;
};

// A client joining in the middle of a long group of pictures gets the cached IDR picture and
// the pictures after it at once, so it shows a picture long before the next IDR is pushed.
TEST_F(MediakitTest, MidStreamClientDecodesBeforeTheNextIdrPicture) {
  constexpr int kGop = 150;  // 5 s at 30 fps
  const Units units = testing_support::MakeH264Units(320, 240, kGop, kGop);
  ASSERT_EQ(units.size(), static_cast<size_t>(kGop));
  uint16_t port = StartServer();
  mk_media media = Publish("live", "camera", 320, 240);
  RealTimePusher pusher(media, &units, 33ms);
  ASSERT_TRUE(WaitFor(5000, [&] { return pusher.pushed() >= 15; }));

  for (const char* transport : {"tcp", "udp"}) {
    auto t0 = std::chrono::steady_clock::now();
    ChildProcess client;
    ASSERT_TRUE(client.Start({"timeout", "-s", "KILL", "20", "ffmpeg", "-nostdin", "-v", "error",
                              "-rtsp_transport", transport, "-i", Url(port, "live/camera"),
                              "-frames:v", "1", "-f", "null", "-"}));
    ASSERT_GE(client.Wait(15000), 0);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    uint64_t pushed_at_exit = pusher.pushed();
    EXPECT_EQ(client.exit_code(), 0) << transport << ": " << client.output();
    EXPECT_LT(pushed_at_exit, static_cast<uint64_t>(kGop))
        << transport << ": the client needed the next IDR picture";
    RecordProperty(std::string("first_picture_ms_") + transport, static_cast<int>(took.count()));
    std::printf("first picture over %s after %lld ms (joined at unit %llu of a %d-unit GOP)\n",
                transport, static_cast<long long>(took.count()),
                static_cast<unsigned long long>(pushed_at_exit), kGop);
  }
  pusher.Stop();
  EXPECT_TRUE(pusher.all_accepted());
}

// Ten clients play one path while others vanish without a word; the survivors get every
// picture and the pusher never waits.
TEST_F(MediakitTest, TenClientsPlayWhileOthersDisconnectAbruptly) {
  const Units units = testing_support::MakeH264Units(320, 240, 90, 30);
  ASSERT_EQ(units.size(), 90u);
  uint16_t port = StartServer();
  mk_media media = Publish("live", "camera", 320, 240);
  Push(media, units, 0, 5);

  std::vector<std::unique_ptr<testing_support::StreamReader>> readers;
  for (int i = 0; i < 10; ++i) {
    readers.push_back(std::make_unique<testing_support::StreamReader>(Url(port, "live/camera"),
                                                                      i % 2 == 0 ? "tcp" : "udp"));
  }
  std::vector<std::unique_ptr<ChildProcess>> victims;
  for (int i = 0; i < 3; ++i) {
    victims.push_back(std::make_unique<ChildProcess>());
    ASSERT_TRUE(victims.back()->Start({"ffmpeg", "-nostdin", "-v", "quiet", "-rtsp_transport",
                                       "tcp", "-i", Url(port, "live/camera"), "-f", "null", "-"}));
  }
  ASSERT_TRUE(WaitFor(20000, [] { return mk_test_client_count("live", "camera") >= 13; }))
      << mk_test_client_count("live", "camera") << " clients playing";

  auto longest = 0us;
  for (size_t i = 5; i < units.size(); ++i) {
    if (i == 30) {
      for (auto& victim : victims) victim->Kill(SIGKILL);
    }
    auto t0 = std::chrono::steady_clock::now();
    Push(media, units, i, i + 1);
    longest = std::max(longest, std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - t0));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(WaitFor(10000, [] { return mk_test_client_count("live", "camera") == 10; }))
      << "the vanished clients are still fed: " << mk_test_client_count("live", "camera");
  Release(media);

  for (size_t i = 0; i < readers.size(); ++i) {
    ASSERT_TRUE(readers[i]->Finish()) << "client " << i;
    EXPECT_EQ(readers[i]->frames(), 90) << "client " << i << "\n" << readers[i]->output();
  }
  // A hang detector, not a speed figure: a push that waited for a client would take seconds.
  EXPECT_LT(longest, 500ms);
  std::printf("longest push with 13 clients: %lld us\n", static_cast<long long>(longest.count()));
}

// A client that stops reading makes the server's sending to it stall; its queue fills, it
// skips to later IDR pictures, and neither the pusher nor the other client is held up.
TEST_F(MediakitTest, StalledClientSkipsAheadWithoutHoldingUpOthers) {
  constexpr int kUnits = 60;
  const Units units = testing_support::MakeH264Units(640, 480, kUnits, 10);
  ASSERT_EQ(units.size(), static_cast<size_t>(kUnits));
  mk_test_set_client_queue_limit(256 * 1024);
  uint16_t port = StartServer();
  mk_media media = Publish("live", "camera", 640, 480);
  Push(media, units, 0, 1);

  testing_support::RawRtspClient stalled(4096);
  ASSERT_TRUE(stalled.Play(port, "live/camera"));
  testing_support::StreamReader reader(Url(port, "live/camera"), "tcp");
  ASSERT_TRUE(WaitFor(10000, [] { return mk_test_client_count("live", "camera") >= 2; }));

  auto longest = 0us;
  int rounds = 0;
  for (; rounds < 60 && mk_test_dropped_units("live", "camera") == 0; ++rounds) {
    const int round = rounds;
    for (size_t i = round == 0 ? 1 : 0; i < units.size(); ++i) {
      auto t0 = std::chrono::steady_clock::now();
      uint64_t pts = 1000 + (round * kUnits + i) * kFrameMs;
      ASSERT_NE(
          mk_media_input_h264(media, units[i].data(), static_cast<int>(units[i].size()), pts, pts),
          0);
      longest = std::max(longest, std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - t0));
      std::this_thread::sleep_for(2ms);  // a pace the reading client can follow
    }
  }
  EXPECT_GT(mk_test_dropped_units("live", "camera"), 0)
      << "the stalled client never fell behind; the test pushed too little";
  EXPECT_LT(longest, 500ms);
  std::printf(
      "stalled client fell behind after %d rounds (%lld units skipped), longest push %lld us\n",
      rounds, static_cast<long long>(mk_test_dropped_units("live", "camera")),
      static_cast<long long>(longest.count()));
  Release(media);
  ASSERT_TRUE(reader.Finish(30000));
  EXPECT_EQ(reader.size(), "640x480");
  EXPECT_EQ(reader.frames(), rounds * kUnits)
      << "the reading client lost pictures: " << reader.output();
}

}  // namespace

namespace {

// The hooks of the next test: realm "cams" for /live/*, none elsewhere; user "plain" answered
// with its password, "hashed" with MD5(user:realm:password), any other user not answered.
void RealmOfLive(const mk_media_info, const mk_rtsp_get_realm_invoker invoker, const mk_sock_info) {
  mk_rtsp_get_realm_invoker_do(invoker, "cams");
}

void PasswordOf(const mk_media_info, const char* realm, const char* user, int must_no_encrypt,
                const mk_rtsp_auth_invoker invoker, const mk_sock_info) {
  EXPECT_STREQ(realm, "cams");
  EXPECT_EQ(must_no_encrypt, 0) << "only Digest is offered";
  const std::string name = user;
  if (name == "plain") {
    mk_rtsp_auth_invoker_do(invoker, 0, "pw-1");
  } else if (name == "hashed") {
    mk_rtsp_auth_invoker_do(invoker, 1,
                            "b979a067a7905d8d4bd08e34146ff8b1");  // MD5("hashed:cams:pw-2")
  }
}

bool ClientPlays(const std::string& url) {
  ChildProcess client;
  if (!client.Start({"timeout", "-s", "KILL", "20", "ffmpeg", "-nostdin", "-v", "error",
                     "-rtsp_transport", "tcp", "-i", url, "-frames:v", "1", "-f", "null", "-"})) {
    return false;
  }
  return client.Wait(25000) == 0;
}

}  // namespace

// The event hooks decide who may watch: Digest against a plain password or its MD5 form; a
// wrong password, an unknown (unanswered) user and no credentials are refused.
TEST_F(MediakitTest, EventHooksDecideWhoMayWatchWithDigest) {
  mk_events events{};
  events.on_mk_rtsp_get_realm = RealmOfLive;
  events.on_mk_rtsp_auth = PasswordOf;
  mk_events_listen(&events);
  const Units units = testing_support::MakeH264Units(320, 240, 30, 30);
  const uint16_t port = StartServer();
  mk_media media = Publish("live", "camera", 320, 240);
  RealTimePusher pusher(media, &units, 33ms);
  const std::string where = "127.0.0.1:" + std::to_string(port) + "/live/camera";
  EXPECT_TRUE(ClientPlays("rtsp://plain:pw-1@" + where));
  EXPECT_TRUE(ClientPlays("rtsp://hashed:pw-2@" + where));
  EXPECT_FALSE(ClientPlays("rtsp://plain:pw-2@" + where));
  EXPECT_FALSE(ClientPlays("rtsp://nobody:pw-1@" + where));
  EXPECT_FALSE(ClientPlays("rtsp://" + where));
  mk_events_listen(nullptr);
  EXPECT_TRUE(ClientPlays("rtsp://" + where)) << "open again once the hooks are gone";
  pusher.Stop();
}
