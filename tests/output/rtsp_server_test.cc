/*
 * Pushes a short H.264 stream, made once with ffmpeg, into RtspServer instances and plays it back
 * with real clients over the loopback address. Tests start an instance, push the parameter sets
 * and then pictures, wait until the library reports a client, and stop the instance so that the
 * client sees the end and its frame count can be checked. Instances share one listening port,
 * which the first successful start opens and the last stop closes. Control calls of the media
 * library inject failures and expose its port, media and call counts. Each test must end with no
 * server running, since that state belongs to the process.
 */
#include "output/rtsp_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/app_config.h"
#include "platform/mediakit/mk_test_control.h"
#include "tests/support/rtsp_test_util.h"

namespace brannik {
namespace {

using namespace std::chrono_literals;
using testing_support::StreamReader;
using testing_support::WaitFor;
using Units = std::vector<std::vector<uint8_t>>;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
// Two groups of 30 pictures, so units 0 and 30 are the IDR pictures.
constexpr int kFrames = 60;
// Roughly 30 pictures per second in milliseconds, used for timestamps and not for the real pushing
// speed.
constexpr uint64_t kFrameMs = 33;

// What an encoder delivers: the parameter-set header once, then access units whose IDR
// pictures do not repeat the parameter sets.
struct EncodedStream {
  // Has to be pushed before the pictures, because the units below no longer contain the parameter
  // sets a decoder needs.
  std::vector<uint8_t> header;
  Units units;
};

// Built on the first call and then shared by the tests in this process, so ffmpeg encodes it only
// once.
const EncodedStream& TestStream() {
  static const EncodedStream stream = [] {
    EncodedStream s;
    Units units = testing_support::MakeH264Units(kWidth, kHeight, kFrames, 30);
    // An empty list marks the failure; the fixture's SetUp turns it into a test failure before any
    // unit is indexed.
    if (units.empty()) return s;
    // Taken from the first unit before the loop below strips the parameter sets.
    s.header = testing_support::ParameterSets(units[0]);
    for (const auto& unit : units) s.units.push_back(testing_support::WithoutParameterSets(unit));
    return s;
  }();
  return stream;
}

// Port 0 asks for any free port, which keeps tests from colliding with other programs; the chosen
// one is read back from the URL.
AppConfig StreamConfig(const std::string& stream, int32_t port) {
  AppConfig config;
  config.rtsp_app = "live";
  config.rtsp_stream = stream;
  config.rtsp_port = port;
  config.fps = 30;
  config.bitrate = 1000000;
  return config;
}

uint16_t PortOf(const RtspServer& server) {
  // "rtsp://<board-ip>:<port>/..."
  const std::string url = server.RtspUrl();
  const std::string prefix = "rtsp://<board-ip>:";
  // An empty URL, as returned by an instance that is not started, does not match the prefix and
  // gives 0.
  if (url.compare(0, prefix.size(), prefix) != 0) return 0;
  // The conversion stops at the slash after the port, so the path does not matter.
  return static_cast<uint16_t>(std::atoi(url.c_str() + prefix.size()));
}

// The host part of the server's own URL is fixed text that cannot be connected to, so clients get
// the loopback address with the same path.
std::string ClientUrl(uint16_t port, const std::string& stream) {
  return "rtsp://127.0.0.1:" + std::to_string(port) + "/live/" + stream;
}

// Pushes units [begin, end) of the test stream; pts follow the unit index.
void PushUnits(RtspServer* server, size_t begin, size_t end, std::chrono::milliseconds pace = 0ms) {
  const EncodedStream& s = TestStream();
  for (size_t i = begin; i < end; ++i) {
    // Unit 12 gets 5000 + 12 * 33 = 5396. Pushing the same units a second time repeats their
    // timestamps.
    uint64_t pts = 5000 + i * kFrameMs;
    // A failed push leaves this helper but not the calling test, which goes on to its later
    // checks.
    ASSERT_TRUE(server->PushH264(s.units[i].data(), s.units[i].size(), pts)) << "unit " << i;
    if (pace > 0ms) std::this_thread::sleep_for(pace);
  }
}

void PushHeader(RtspServer* server) {
  const EncodedStream& s = TestStream();
  // Uses the same timestamp as unit 0, which follows it.
  ASSERT_TRUE(server->PushH264(s.header.data(), s.header.size(), 5000));
}

class RtspServerTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so the tests can index the stream without checking
  // it again.
  void SetUp() override {
    ASSERT_FALSE(TestStream().units.empty()) << "ffmpeg could not make the test stream";
    // Clears the library's call counts, which later tests compare with exact numbers.
    mk_test_reset();
  }
  void TearDown() override {
    // Servers declared in a test body are destroyed before this runs, so a non-zero port means
    // that a stop did not close it.
    EXPECT_EQ(mk_test_server_port(), 0) << "a test left the RTSP server running";
  }
};

// ---- a real client plays what is pushed -------------------------------------------------

class RtspServerTransportTest : public RtspServerTest,
                                public ::testing::WithParamInterface<const char*> {};

// Runs once over TCP and once over UDP. The client must receive the pictures pushed before it
// connected as well as the live ones.
TEST_P(RtspServerTransportTest, ClientPlaysEveryPushedPictureAtTheStreamSize) {
  RtspServer server;
  ASSERT_TRUE(server.Start(StreamConfig("camera", 0), kWidth, kHeight));
  uint16_t port = PortOf(server);
  ASSERT_NE(port, 0) << server.RtspUrl();
  EXPECT_EQ(server.RtspUrl(), "rtsp://<board-ip>:" + std::to_string(port) + "/live/camera");

  // Without this the client would receive pictures it cannot decode.
  PushHeader(&server);
  PushUnits(&server, 0, 12);  // before anyone watches: kept for the first client
  StreamReader reader(ClientUrl(port, "camera"), GetParam());
  // Pushing continues only after the library counts the client, otherwise the pictures sent in
  // between would depend on timing.
  ASSERT_TRUE(WaitFor(10000, [] { return mk_test_client_count("live", "camera") >= 1; }))
      << "the client never set up the stream";
  PushUnits(&server, 12, kFrames, 5ms);
  // Stopping ends the stream, which is what lets the reader finish.
  server.Stop();

  ASSERT_TRUE(reader.Finish()) << "the client did not see the end of the stream";
  EXPECT_EQ(reader.codec(), "h264") << reader.output();
  EXPECT_EQ(reader.size(), "320x240");
  // 12 kept pictures plus 48 live ones make 60. The first 12 belong to one group that starts with
  // an IDR picture, so the client can decode from the beginning.
  EXPECT_EQ(reader.frames(), kFrames) << reader.output();
}

INSTANTIATE_TEST_SUITE_P(Transports, RtspServerTransportTest, ::testing::Values("tcp", "udp"));

// ---- the shared port ------------------------------------------------------------------------

TEST_F(RtspServerTest, InstancesShareTheFirstPortAndTheLastStopClosesIt) {
  // Held by pointer so that one instance can be stopped through its destructor in the middle of
  // the test.
  auto main_stream = std::make_unique<RtspServer>();
  auto sub_stream = std::make_unique<RtspServer>();
  auto ai_stream = std::make_unique<RtspServer>();
  ASSERT_TRUE(main_stream->Start(StreamConfig("camera", 0), kWidth, kHeight));
  const uint16_t port = PortOf(*main_stream);
  ASSERT_NE(port, 0);
  // Another configured port is ignored while the server runs.
  const uint16_t other_port = testing_support::FreeTcpPort();
  // The start succeeds even though the port differs; the URL and the closed port below show that
  // the running server's port was used.
  ASSERT_TRUE(sub_stream->Start(StreamConfig("camera_sub", other_port), kWidth, kHeight));
  ASSERT_TRUE(ai_stream->Start(StreamConfig("camera_ai", port), kWidth, kHeight));
  EXPECT_EQ(sub_stream->RtspUrl(),
            "rtsp://<board-ip>:" + std::to_string(port) + "/live/camera_sub");
  EXPECT_FALSE(testing_support::PortAccepts(other_port));
  // One media per instance, although the server is shared.
  EXPECT_EQ(mk_test_media_count(), 3);

  // Three paths served at once on the one port.
  std::vector<RtspServer*> all = {main_stream.get(), sub_stream.get(), ai_stream.get()};
  // Same order as the list of servers and the readers, which are addressed by index below.
  const std::vector<std::string> names = {"camera", "camera_sub", "camera_ai"};
  for (RtspServer* s : all) {
    PushHeader(s);
    PushUnits(s, 0, 5);
  }
  std::vector<std::unique_ptr<StreamReader>> readers;
  for (const auto& name : names) {
    readers.push_back(std::make_unique<StreamReader>(ClientUrl(port, name), "tcp"));
  }
  for (const auto& name : names) {
    // Each client must be connected before the remaining units are pushed, since the frame counts
    // below expect the complete stream.
    ASSERT_TRUE(WaitFor(10000, [&] { return mk_test_client_count("live", name.c_str()) >= 1; }))
        << name;
  }
  // Pushes one unit to each stream in turn, so the three streams are served in parallel.
  for (size_t i = 5; i < static_cast<size_t>(kFrames); ++i) {
    for (RtspServer* s : all) PushUnits(s, i, i + 1);
    std::this_thread::sleep_for(3ms);
  }

  // Stopping two keeps the server and the third stream.
  main_stream.reset();  // the destructor stops
  // The second way of stopping, after the destructor above. Neither may close the port while the
  // third stream is running.
  sub_stream->Stop();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(readers[i]->Finish()) << names[i];
    EXPECT_EQ(readers[i]->frames(), kFrames) << names[i] << "\n" << readers[i]->output();
  }
  EXPECT_EQ(mk_test_server_port(), port);
  EXPECT_TRUE(testing_support::PortAccepts(port));
  StreamReader late_reader(ClientUrl(port, "camera_ai"), "udp");
  // Two clients, because the first reader of this stream is still connected.
  ASSERT_TRUE(WaitFor(10000, [] { return mk_test_client_count("live", "camera_ai") >= 2; }));
  // The new client is connected by now, so it gets these 10 live in addition to what was cached.
  PushUnits(ai_stream.get(), 0, 10);  // a second round starting with an IDR picture

  ai_stream->Stop();
  ASSERT_TRUE(readers[2]->Finish());
  // This reader has been connected since the first group, so it receives the 60 pictures and the
  // 10 new ones.
  EXPECT_EQ(readers[2]->frames(), kFrames + 10) << readers[2]->output();
  ASSERT_TRUE(late_reader.Finish());
  // The cached group of pictures (units 30..59), then the new round.
  EXPECT_EQ(late_reader.frames(), 40) << late_reader.output();
  // The last instance has stopped, so the library must report no port and connections must be
  // refused.
  EXPECT_EQ(mk_test_server_port(), 0);
  EXPECT_FALSE(testing_support::PortAccepts(port)) << "the last Stop left the port open";
  EXPECT_EQ(ai_stream->RtspUrl(), "");

  // A new Start listens again, on its own configuration's port.
  RtspServer again;
  // Reuses the port that was just closed, so a listener left behind would make this start fail.
  ASSERT_TRUE(again.Start(StreamConfig("camera", port), kWidth, kHeight));
  EXPECT_EQ(PortOf(again), port);
  PushHeader(&again);
  PushUnits(&again, 0, 10);
  StreamReader reader(ClientUrl(port, "camera"), "tcp");
  ASSERT_TRUE(WaitFor(10000, [] { return mk_test_client_count("live", "camera") >= 1; }));
  PushUnits(&again, 10, 20);
  again.Stop();
  ASSERT_TRUE(reader.Finish());
  // 10 pictures pushed before the client came plus 10 after it.
  EXPECT_EQ(reader.frames(), 20) << reader.output();
}

// ---- failures -------------------------------------------------------------------------------

struct StartFailureCase {
  const char* name;
  // Arms a failure in the library for its next call; null means that the bad argument alone causes
  // the failure.
  void (*inject)();
  int width;
  const char* log_line;
  // True when the server was already listening at the moment of failure and the instance still
  // holds on to it.
  bool url_kept;  // the instance keeps its port after the failure
};

class RtspServerStartFailureTest : public RtspServerTest,
                                   public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(RtspServerStartFailureTest, FailsWithItsLogLineAndLeavesNoServerOnceStopped) {
  const StartFailureCase& c = GetParam();
  if (c.inject != nullptr) c.inject();
  RtspServer server;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(server.Start(StreamConfig("camera", 0), c.width, kHeight));
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The closing newline is part of the search, so extra text after the message would fail the
  // check.
  EXPECT_NE(log.find(std::string("[APP] ") + c.log_line + "\n"), std::string::npos) << log;
  EXPECT_EQ(mk_test_media_count(), 0) << "a failed Start left a media behind";
  EXPECT_EQ(server.RtspUrl().empty(), !c.url_kept) << server.RtspUrl();
  // A start code and the beginning of an IDR unit. The input is well formed, so the refusal comes
  // from the missing media.
  const uint8_t unit[] = {0, 0, 0, 1, 0x65, 0x88};
  EXPECT_FALSE(server.PushH264(unit, sizeof(unit), 0));
  // Needed where the instance kept its port: the failed start alone does not close the server in
  // that case.
  server.Stop();
  EXPECT_EQ(mk_test_server_port(), 0);

  // Nothing is left over: the next Start works.
  ASSERT_TRUE(server.Start(StreamConfig("camera", 0), kWidth, kHeight));
  EXPECT_NE(mk_test_server_port(), 0);
  server.Stop();
}

// The cases follow the order of a start: server, media, video track. A failed server start leaves
// nothing to keep, a failed media creation keeps the port until Stop, and a failed video setup
// gives up the port as well. A width of 0 reaches the same video failure without an injected one.
INSTANTIATE_TEST_SUITE_P(
    Table, RtspServerStartFailureTest,
    ::testing::Values(StartFailureCase{"ServerStart", mk_test_fail_next_server_start, kWidth,
                                       "mk_rtsp_server_start failed", false},
                      StartFailureCase{"MediaCreate", mk_test_fail_next_media_create, kWidth,
                                       "mk_media_create failed", true},
                      StartFailureCase{"InitVideo", mk_test_fail_next_init_video, kWidth,
                                       "mk_media_init_video failed", false},
                      StartFailureCase{"ZeroWidth", nullptr, 0, "mk_media_init_video failed",
                                       false}),
    [](const ::testing::TestParamInfo<StartFailureCase>& info) { return info.param.name; });

// Looks at the time between the failed start and Stop: the server is listening, and the instance
// reports its port although it has no media.
TEST_F(RtspServerTest, MediaCreateFailureKeepsTheServerUntilStop) {
  mk_test_fail_next_media_create();
  RtspServer server;
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(server.Start(StreamConfig("camera", 0), kWidth, kHeight));
  ::testing::internal::GetCapturedStderr();
  const uint16_t port = mk_test_server_port();
  EXPECT_NE(port, 0);
  EXPECT_EQ(PortOf(server), port);
  server.Stop();
  EXPECT_FALSE(testing_support::PortAccepts(port));
}

TEST_F(RtspServerTest, PortInUseFailsAndAFreedPortWorks) {
  int port = 0;
  // Holds a real listening socket, so the start fails on an occupied port and not on an injected
  // fault.
  const int blocker = testing_support::ListenOnFreePort(&port);
  ASSERT_GE(blocker, 0);

  RtspServer server;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(server.Start(StreamConfig("camera", port), kWidth, kHeight));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[APP] mk_rtsp_server_start failed\n"), std::string::npos) << log;
  EXPECT_EQ(server.RtspUrl(), "");
  EXPECT_EQ(mk_test_media_count(), 0);

  // Frees the port; the same instance with the same configuration must now succeed.
  close(blocker);
  ASSERT_TRUE(server.Start(StreamConfig("camera", port), kWidth, kHeight));
  EXPECT_EQ(PortOf(server), port);
  server.Stop();
}

// Three instances share the server and the third fails during video setup. The failure must
// release its own share without disturbing the other two.
TEST_F(RtspServerTest, InitVideoFailureLeavesTheOtherBranchesPublishing) {
  RtspServer main_stream;
  RtspServer sub_stream;
  RtspServer ai_stream;
  ASSERT_TRUE(main_stream.Start(StreamConfig("camera", 0), kWidth, kHeight));
  ASSERT_TRUE(sub_stream.Start(StreamConfig("camera_sub", 0), kWidth, kHeight));
  const uint16_t port = PortOf(main_stream);
  PushHeader(&main_stream);
  PushUnits(&main_stream, 0, 5);
  StreamReader reader(ClientUrl(port, "camera"), "tcp");
  ASSERT_TRUE(WaitFor(10000, [] { return mk_test_client_count("live", "camera") >= 1; }));

  // Armed after the first two starts, so it hits the third one.
  mk_test_fail_next_init_video();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ai_stream.Start(StreamConfig("camera_ai", 0), kWidth, kHeight));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[APP] mk_media_init_video failed\n"), std::string::npos) << log;
  EXPECT_EQ(ai_stream.RtspUrl(), "");
  // The failed media is gone and the two working ones remain.
  EXPECT_EQ(mk_test_media_count(), 2);
  EXPECT_EQ(mk_test_server_port(), port);

  PushUnits(&main_stream, 5, kFrames, 3ms);  // the client keeps playing
  main_stream.Stop();
  ASSERT_TRUE(reader.Finish());
  // The client was connected before the failure, so a full count of 60 means that its stream was
  // not interrupted.
  EXPECT_EQ(reader.frames(), kFrames) << reader.output();
  EXPECT_EQ(mk_test_server_port(), port) << "the sub stream is still publishing";
  // The failed start has already given up its share of the server, so this stop must not count a
  // second time and close the port under the sub stream.
  ai_stream.Stop();  // harmless on a failed instance
  EXPECT_EQ(mk_test_server_port(), port);
  // The last publishing instance stops, and now the port closes.
  sub_stream.Stop();
  EXPECT_EQ(mk_test_server_port(), 0);
}

TEST_F(RtspServerTest, PushRejectsMissingMediaAndEmptyInputWithoutCallingTheLibrary) {
  const uint8_t unit[] = {0, 0, 0, 1, 0x65, 0x88, 0x84};
  RtspServer idle;
  EXPECT_EQ(idle.RtspUrl(), "");
  // Never started, so there is no media to push to and the call just returns false.
  EXPECT_FALSE(idle.PushH264(unit, sizeof(unit), 0));

  RtspServer server;
  ASSERT_TRUE(server.Start(StreamConfig("camera", 0), kWidth, kHeight));
  EXPECT_FALSE(server.PushH264(nullptr, 10, 0));
  EXPECT_FALSE(server.PushH264(unit, 0, 0));
  // Both bad inputs were refused before reaching the library.
  EXPECT_EQ(mk_test_call_count("mk_media_input_h264"), 0u);

  // The library's own rejection comes back as false.
  const uint8_t not_annex_b[] = {0x65, 0x88, 0x84, 0x00};
  // There is no start code in front of the data, so the library refuses it. The call count of 1
  // shows that this check is the library's and not the server's.
  EXPECT_FALSE(server.PushH264(not_annex_b, sizeof(not_annex_b), 0));
  EXPECT_EQ(mk_test_call_count("mk_media_input_h264"), 1u);
  EXPECT_TRUE(server.PushH264(unit, sizeof(unit), 0));

  server.Stop();
  EXPECT_FALSE(server.PushH264(unit, sizeof(unit), 0));
  EXPECT_EQ(server.RtspUrl(), "");
  server.Stop();  // twice is harmless
  // Two stops but a single shutdown call, so the second one found nothing to release.
  EXPECT_EQ(mk_test_call_count("mk_stop_all_server"), 1u);
}

TEST_F(RtspServerTest, StartsTheEnvironmentOnceAndTheServerOncePerRun) {
  {
    // Leaving the block destroys both instances in reverse order, and the server closes with the
    // second destruction. The next start therefore begins a new run.
    RtspServer a;
    RtspServer b;
    ASSERT_TRUE(a.Start(StreamConfig("camera", 0), kWidth, kHeight));
    ASSERT_TRUE(b.Start(StreamConfig("camera_sub", 0), kWidth, kHeight));
  }  // destructors stop both
  RtspServer c;
  ASSERT_TRUE(c.Start(StreamConfig("camera", 0), kWidth, kHeight));
  c.Stop();
  EXPECT_LE(mk_test_call_count("mk_env_init"), 1u);  // 0 when an earlier test initialised it
  // One server start for the two instances in the block and one for the third. Shutdowns match at
  // 2, while media are released per instance, which makes 3.
  EXPECT_EQ(mk_test_call_count("mk_rtsp_server_start"), 2u);
  EXPECT_EQ(mk_test_call_count("mk_stop_all_server"), 2u);
  EXPECT_EQ(mk_test_call_count("mk_media_release"), 3u);
}

}  // namespace
}  // namespace brannik
