// The HTTP server on a free loopback port with a status fed by the test: paths, content types
// and 404s, JPEG pictures (one encode for many requests), live views and their bounds, bad
// requests, idle and slow-header connections, Digest authentication and its nonces under a flood.
// curl is the client (and a small Python Digest viewer that keeps its nonce as browsers do), raw
// connections where curl cannot do it.
#include "http/http_server.h"

#include "common/clock.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/jpeg_snapshots.h"
#include "tests/http/http_test_util.h"
#include "tests/support/media.h"
#include "tests/support/process.h"

namespace velkor {
namespace {

using testing_support::ConnectLoopback;
using testing_support::CurlGet;
using testing_support::HttpReply;
using testing_support::ReceiveResponse;
using testing_support::ReceiveUpTo;
using testing_support::SendAll;

constexpr int kWidth = 96;
constexpr int kHeight = 64;

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    status_ = std::make_shared<WebStatus>();
    camera_ = std::make_shared<StreamTap>("camera", "main", "rtsp://<board-ip>:8554/live/camera",
                                          kWidth, kHeight);
    status_->AddStream(camera_);
    events_ = std::make_shared<RecentEvents>("camera", 10);
    TrackEvent event;
    event.id = 7;
    event.label = "tv";
    events_->OnEvent(event);
    // A bright picture with a darker left half, padded as the encoder's are.
    picture_.assign(128 * 64 * 3 / 2, 128);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) picture_[y * 128 + x] = x < kWidth / 2 ? 60 : 200;
    }
  }
  void TearDown() override {
    StopFeeding();
    if (server_) server_->Stop();
  }

  bool StartServer(std::vector<RtspCredential> viewers = {}, std::string metrics_token = "") {
    port_ = testing_support::FreeTcpPort();
    HttpSettings settings;
    settings.bind = "127.0.0.1";
    settings.port = port_;
    settings.viewers = std::move(viewers);
    settings.metrics_token = std::move(metrics_token);
    server_ = std::make_unique<HttpServer>(settings, status_, events_);
    std::string error;
    const bool started = server_->Start(&error);
    EXPECT_TRUE(started) << error;
    return started;
  }
  // The video thread's part: a picture every 50 ms.
  void StartFeeding() {
    feeding_ = true;
    feeder_ = std::thread([this] {
      while (feeding_) {
        camera_->OfferPicture(Picture());
        camera_->CountIn();
        camera_->CountOut(1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  void StopFeeding() {
    feeding_ = false;
    if (feeder_.joinable()) feeder_.join();
  }
  brannik::EncoderPicture Picture() {
    brannik::EncoderPicture p;
    p.addr = picture_.data();
    p.width = kWidth;
    p.height = kHeight;
    p.hor_stride = 128;
    p.ver_stride = 64;
    return p;
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::shared_ptr<WebStatus> status_;
  std::shared_ptr<StreamTap> camera_;
  std::shared_ptr<RecentEvents> events_;
  std::unique_ptr<HttpServer> server_;
  std::vector<uint8_t> picture_;
  int port_ = 0;
  std::atomic<bool> feeding_{false};
  std::thread feeder_;
};

TEST_F(HttpServerTest, EveryPathAnswersWithItsContentTypeAndOthersGive404) {
  ASSERT_TRUE(StartServer());
  StartFeeding();
  struct Case {
    std::string path;
    int status;
    std::string type;
  };
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/api/stats", 200, "application/json"},
      {"/api/events", 200, "application/json"},
      {"/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"/api/camera/latest.jpg", 200, "image/jpeg"},
      {"/api/camera_ai/latest.jpg", 404, "text/plain; charset=utf-8"},
      {"/api/camera_ai/mjpeg", 404, "text/plain; charset=utf-8"},
      {"/api/camera/other", 404, "text/plain; charset=utf-8"},
      {"/api/camera/latest.jpg/x", 404, "text/plain; charset=utf-8"},
      {"/index.html", 404, "text/plain; charset=utf-8"},
      {"/api/camera/mjpeg?fps=0", 400, "text/plain; charset=utf-8"},
      {"/api/camera/mjpeg?fps=16", 400, "text/plain; charset=utf-8"},
      {"/api/camera/mjpeg?fps=2x", 400, "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    const HttpReply reply = CurlGet(Url(c.path));
    EXPECT_EQ(reply.status, c.status) << c.path << ": " << reply.body;
    EXPECT_EQ(reply.content_type, c.type) << c.path;
  }
  const HttpReply post = CurlGet(Url("/api/stats"), {"-X", "POST", "--data", "x=1"});
  EXPECT_EQ(post.status, 405);

  const auto events = nlohmann::json::parse(CurlGet(Url("/api/events")).body);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["id"], 7);
  const auto stats = nlohmann::json::parse(CurlGet(Url("/api/stats")).body);
  EXPECT_EQ(stats["streams"][0]["name"], "camera");
  EXPECT_GT(stats["streams"][0]["published"].get<int>(), 0);
  EXPECT_NE(CurlGet(Url("/")).body.find("/api/stats"), std::string::npos)
      << "the page asks for the stats";
}

TEST_F(HttpServerTest, ThePageIsServedByteForByteAsTheHtmlFileInTheTree) {
  // The page is compiled in from http/web_page.html: nothing may be cut, added or re-encoded.
  const std::string file =
      testing_support::ReadFile(std::string(TESMORA_SOURCE_DIR) + "/http/web_page.html");
  ASSERT_FALSE(file.empty());
  ASSERT_TRUE(StartServer());
  const HttpReply reply = CurlGet(Url("/"));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.size(), file.size());
  EXPECT_TRUE(reply.body == file) << "the served page differs from http/web_page.html";
}

TEST_F(HttpServerTest, LatestJpegShowsThePublishedPictureAtItsSizeToEveryClient) {
  ASSERT_TRUE(StartServer());
  // One picture only: every request must be served from the one encode.
  camera_->Want();
  camera_->OfferPicture(Picture());
  testing_support::TempDir dir;
  std::vector<std::thread> clients;
  std::vector<HttpReply> replies(8);
  for (size_t i = 0; i < replies.size(); ++i) {
    clients.emplace_back([&, i] { replies[i] = CurlGet(Url("/api/camera/latest.jpg")); });
  }
  for (auto& client : clients) client.join();
  for (const HttpReply& reply : replies) {
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, replies[0].body);
  }
  ASSERT_TRUE(testing_support::WriteFile(dir.File("latest.jpg"), replies[0].body));
  // Decoded by ffmpeg: the stream's size, dark left half, bright right half.
  const testing_support::ProcessResult gray =
      testing_support::RunProcess({"ffmpeg", "-v", "error", "-i", dir.File("latest.jpg"), "-f",
                                   "rawvideo", "-pix_fmt", "gray", "-"},
                                  30000);
  ASSERT_EQ(gray.out.size(), static_cast<size_t>(kWidth * kHeight)) << gray.err;
  EXPECT_NEAR(static_cast<uint8_t>(gray.out[kWidth * 32 + 10]), 60, 12);
  EXPECT_NEAR(static_cast<uint8_t>(gray.out[kWidth * 32 + 80]), 200, 12);
}

TEST_F(HttpServerTest, ManyRequestsForOnePictureCostOneEncode) {
  JpegSnapshots snapshots(camera_);
  camera_->Want();
  camera_->OfferPicture(Picture());
  std::vector<std::thread> readers;
  std::atomic<int> served{0};
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      std::string error;
      if (snapshots.Latest(1000, &error)) ++served;
      if (snapshots.Newer(0)) ++served;
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(served.load(), 16);
  EXPECT_EQ(snapshots.encodes(), 1u);
  EXPECT_EQ(snapshots.Newer(1), nullptr) << "no picture newer than the one encoded";
  // A newer picture after the cache's time is encoded again.
  std::this_thread::sleep_for(std::chrono::milliseconds(JpegSnapshots::kCacheMs + 10));
  camera_->OfferPicture(Picture());
  ASSERT_NE(snapshots.Newer(1), nullptr);
  EXPECT_EQ(snapshots.encodes(), 2u);
}

TEST_F(HttpServerTest, LatestJpegOfAStreamWithoutPicturesIs503AfterItsWait) {
  ASSERT_TRUE(StartServer());
  const HttpReply reply = CurlGet(Url("/api/camera/latest.jpg"));
  EXPECT_EQ(reply.status, 503);
  EXPECT_NE(reply.body.find("no picture"), std::string::npos) << reply.body;
}

// Requests for a picture that does not come (the input is away) wait without holding the threads
// that serve everyone: with eight of them waiting, more than the server has threads, the stats
// and the metrics are answered while all eight still wait, and each gets its 503 in the end.
TEST_F(HttpServerTest, WaitingPictureRequestsHoldNoThreadOthersNeed) {
  ASSERT_TRUE(StartServer());
  std::atomic<int> answered{0};
  std::vector<int> statuses(8, 0);
  std::vector<std::thread> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.emplace_back([&, i] {
      statuses[i] = CurlGet(Url("/api/camera/latest.jpg")).status;
      ++answered;
    });
  }
  // Until the eight are in: the server has taken more connections than it has threads.
  velkor::SleepMs(300);
  const HttpReply stats = CurlGet(Url("/api/stats"));
  const HttpReply metrics = CurlGet(Url("/metrics"));
  const int answered_before = answered.load();
  for (std::thread& t : waiting) t.join();
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(answered_before, 0) << "the stats waited for picture requests to give up their threads";
  for (int status : statuses) EXPECT_EQ(status, 503);
}

// Counts the JPEG parts in a multipart body.
size_t CountParts(const std::string& body) {
  size_t count = 0;
  for (size_t at = 0; (at = body.find("Content-Type: image/jpeg", at)) != std::string::npos; ++at)
    ++count;
  return count;
}

TEST_F(HttpServerTest, LiveViewSendsPicturesAtItsRateAndRefusesViewersBeyondTheBound) {
  ASSERT_TRUE(StartServer());
  StartFeeding();
  // Two seconds at 5 pictures a second: about ten parts (the feeder makes 20 a second).
  const HttpReply view = CurlGet(Url("/api/camera/mjpeg?fps=5"), {}, 2);
  EXPECT_NE(view.headers.find("multipart/x-mixed-replace; boundary=tesmoraframe"),
            std::string::npos)
      << view.headers;
  const size_t parts = CountParts(view.body);
  EXPECT_GE(parts, 3u) << "a live view delivers several pictures";
  EXPECT_LE(parts, 14u) << "the view keeps to its rate";

  // kMaxViewers views held open; the next one is refused; a closed one frees its place (curl's
  // view above too, once the server has noticed it is gone).
  std::vector<int> viewers;
  for (int i = 0; i < HttpServer::kMaxViewers; ++i) {
    const bool admitted = testing_support::WaitFor(5000, [&] {
      const int fd = ConnectLoopback(port_);
      if (fd < 0) return false;
      SendAll(fd, "GET /api/camera/mjpeg HTTP/1.1\r\nHost: x\r\n\r\n");
      if (ReceiveUpTo(fd, 12) == "HTTP/1.1 200") {
        viewers.push_back(fd);
        return true;
      }
      close(fd);
      return false;
    });
    ASSERT_TRUE(admitted) << "viewer " << i;
  }
  EXPECT_EQ(CurlGet(Url("/api/camera/mjpeg")).status, 503);
  close(viewers.back());
  viewers.pop_back();
  EXPECT_TRUE(testing_support::WaitFor(5000, [&] {
    return CurlGet(Url("/api/camera/mjpeg"), {}, 1).content_type.find("multipart") == 0;
  })) << "a closed view gives its place back";
  for (const int fd : viewers) close(fd);
}

TEST_F(HttpServerTest, OversizedRequestsAndIdleConnectionsAreBoundedAndTheServerGoesOn) {
  ASSERT_TRUE(StartServer());
  // A request line of a megabyte: refused, the connection closed.
  {
    const int fd = ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = ReceiveUpTo(fd, 12);
    EXPECT_EQ(answer, "HTTP/1.1 414") << "a request line beyond the limit";
    close(fd);
  }
  EXPECT_EQ(CurlGet(Url("/api/stats")).status, 200);

  // A thousand connections opened and left idle: every one is closed by the server within the
  // idle timeout (those beyond the limit per address at once), and the server answers afterwards.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 1200 && files.rlim_max >= 1200) {
    files.rlim_cur = 1200;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    const int fd = ConnectLoopback(port_, 1000);
    if (fd < 0) break;
    idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), 1000u);
  const auto start = std::chrono::steady_clock::now();
  const int bound_ms =
      (static_cast<int>(HttpServer::kIdleTimeoutS) + 10) * 1000 * testing_support::TimeScale();
  size_t closed = 0;
  for (const int fd : idle) {
    // Each read waits at most a second; an open connection is read again until the bound.
    for (;;) {
      char byte;
      const ssize_t n = recv(fd, &byte, 1, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ++closed;
        break;
      }
      if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(bound_ms)) break;
    }
    close(fd);
  }
  EXPECT_EQ(closed, idle.size()) << "idle connections must be closed by the server";
  EXPECT_EQ(CurlGet(Url("/api/stats")).status, 200);
}

TEST_F(HttpServerTest, WithViewersEveryPathNeedsDigestCredentials) {
  ASSERT_TRUE(StartServer({{"alice", "s3cret:pw"}}));
  StartFeeding();
  const HttpReply anonymous = CurlGet(Url("/api/stats"));
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_NE(anonymous.headers.find("WWW-Authenticate: Digest realm=\"tesmora\""), std::string::npos)
      << anonymous.headers;
  const std::string paths[] = {"/", "/api/stats", "/metrics", "/api/camera/latest.jpg"};
  for (const std::string& path : paths) {
    EXPECT_EQ(CurlGet(Url(path), {"--digest", "-u", "alice:s3cret:pw"}).status, 200) << path;
    EXPECT_EQ(CurlGet(Url(path), {"--digest", "-u", "alice:wrong"}).status, 401) << path;
    EXPECT_EQ(CurlGet(Url(path), {"--digest", "-u", "bob:s3cret:pw"}).status, 401) << path;
  }
  EXPECT_EQ(CurlGet(Url("/api/stats"), {"--basic", "-u", "alice:s3cret:pw"}).status, 401)
      << "Basic would send the password in the clear";
  EXPECT_EQ(CurlGet(Url("/nothing"), {"--digest", "-u", "alice:s3cret:pw"}).status, 404);
}

TEST_F(HttpServerTest, AnEventsPictureIsServedByItsIdBehindTheViewersCredentials) {
  auto store = std::make_shared<SnapshotStore>(10, "");
  // Not a real JPEG: the server hands the bytes over as they are, zeros and all.
  const JpegBytes picture = {0xFF, 0xD8, 0x00, 0x01, 0x00, 0x7F, 0xFF, 0xD9};
  store->Put(7, std::make_shared<JpegBytes>(picture));
  status_->SetEventSnapshots(store);
  ASSERT_TRUE(StartServer({{"alice", "s3cret:pw"}}));
  const std::vector<std::string> alice = {"--digest", "-u", "alice:s3cret:pw"};
  struct Case {
    std::string path;
    int status;
    std::string type;
  };
  const Case cases[] = {
      {"/api/events/7/snapshot.jpg", 200, "image/jpeg"},
      {"/api/events/7/snapshot.jpg?s=0.9", 200, "image/jpeg"},
      {"/api/events/8/snapshot.jpg", 404, "text/plain; charset=utf-8"},
      {"/api/events/07x/snapshot.jpg", 404, "text/plain; charset=utf-8"},
      {"/api/events//snapshot.jpg", 404, "text/plain; charset=utf-8"},
      {"/api/events/99999999999999999999/snapshot.jpg", 404, "text/plain; charset=utf-8"},
      {"/api/events/7/snapshot.png", 404, "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    const HttpReply reply = CurlGet(Url(c.path), alice);
    EXPECT_EQ(reply.status, c.status) << c.path << ": " << reply.body;
    EXPECT_EQ(reply.content_type, c.type) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, std::string(picture.begin(), picture.end())) << c.path;
    }
  }
  EXPECT_EQ(CurlGet(Url("/api/events/7/snapshot.jpg")).status, 401);
  EXPECT_EQ(CurlGet(Url("/api/events/7/snapshot.jpg"), {"--digest", "-u", "alice:wrong"}).status,
            401);
}

TEST_F(HttpServerTest, WithoutAStoreOfPicturesEveryEventPictureIs404) {
  ASSERT_TRUE(StartServer());
  EXPECT_EQ(CurlGet(Url("/api/events/1/snapshot.jpg")).status, 404);
}

// A metrics token opens /metrics to "Authorization: Bearer <token>", as Prometheus sends it,
// with or without viewers; it opens nothing else, a token that differs in any way is refused,
// viewers' Digest credentials still open /metrics, and the token never reaches the log. Without
// a token, a Bearer header opens nothing.
TEST_F(HttpServerTest, MetricsTokenOpensTheMetricsToBearerAuthenticationOnly) {
  const std::string token = "tok-0123456789abcdef";
  const std::vector<std::string> bearer = {"-H", "Authorization: Bearer " + token};
  const std::vector<std::string> digest = {"--digest", "-u", "alice:s3cret:pw"};
  struct Case {
    bool viewers;
    bool with_token;
    std::string path;
    std::vector<std::string> curl;
    int status;
    std::string challenge;  // part of the 401's headers
  };
  const Case cases[] = {
      {true, true, "/metrics", bearer, 200, ""},
      {true, true, "/metrics", {"-H", "Authorization: bearer  " + token}, 200, ""},
      {true,
       true,
       "/metrics",
       {"-H", "Authorization: Bearer " + token + "x"},
       401,
       "WWW-Authenticate: Bearer realm=\"tesmora\", error=\"invalid_token\""},
      {true,
       true,
       "/metrics",
       {"-H", "Authorization: Bearer " + token.substr(1)},
       401,
       "invalid_token"},
      {true, true, "/metrics", {"-H", "Authorization: Bearer "}, 401, "invalid_token"},
      {true, true, "/metrics", {}, 401, "WWW-Authenticate: Digest realm=\"tesmora\""},
      {true, true, "/metrics", digest, 200, ""},
      {true, true, "/api/stats", bearer, 401, "WWW-Authenticate: Digest"},
      {false, true, "/metrics", {}, 401, "WWW-Authenticate: Bearer realm=\"tesmora\"\r\n"},
      {false, true, "/metrics", bearer, 200, ""},
      {false, true, "/api/stats", {}, 200, ""},
      {true, false, "/metrics", bearer, 401, "WWW-Authenticate: Digest"},
  };
  testing_support::LogCapture log;
  for (const Case& c : cases) {
    std::vector<RtspCredential> viewers;
    if (c.viewers) viewers.push_back({"alice", "s3cret:pw"});
    ASSERT_TRUE(StartServer(viewers, c.with_token ? token : ""));
    const HttpReply reply = CurlGet(Url(c.path), c.curl);
    const std::string what = c.path + (c.viewers ? " with viewers" : " without viewers") +
                             (c.with_token ? ", token" : ", no token") +
                             (c.curl.empty() ? "" : ", " + c.curl.back());
    EXPECT_EQ(reply.status, c.status) << what;
    if (c.status == 200 && c.path == "/metrics") {
      EXPECT_NE(reply.body.find("tesmora_"), std::string::npos) << what;
    }
    EXPECT_NE(reply.headers.find(c.challenge), std::string::npos) << what << ":\n" << reply.headers;
    server_->Stop();
  }
  const std::string logged = log.Stop();
  EXPECT_NE(logged.find("wrong token"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(token.substr(4)), std::string::npos) << "the token reached the log";
}

// A viewer logged in by Digest keeps its nonce, as browsers do; a flood of requests without
// credentials, many more than the server keeps nonces, must not log it out: its next request
// is answered, or at worst told its nonce is stale (browsers then retry silently), and never
// asked for the password again. A wrong password still is.
TEST_F(HttpServerTest, AFloodWithoutCredentialsDoesNotLogAViewerOut) {
  ASSERT_TRUE(StartServer({{"alice", "s3cret:pw"}}));
  const std::string script = std::string(TESMORA_SOURCE_DIR) + "/tests/http/digest_viewer.py";
  testing_support::ChildOptions options;
  options.stdin_pipe = true;
  testing_support::ChildProcess viewer;
  ASSERT_TRUE(viewer.Start(
      {"python3", script, "127.0.0.1", std::to_string(port_), "alice", "s3cret:pw"}, options));
  // The viewer's answer for one more path.
  size_t lines_read = 0;
  auto visit = [&](const std::string& path) {
    EXPECT_TRUE(viewer.WriteInput(path + "\n"));
    nlohmann::json line;
    testing_support::WaitFor(30000, [&] {
      viewer.Drain(100);
      const std::string& out = viewer.output();
      size_t begin = 0;
      for (size_t i = 0; i < lines_read; ++i) begin = out.find('\n', begin) + 1;
      const size_t end = out.find('\n', begin);
      if (end == std::string::npos) return false;
      line = nlohmann::json::parse(out.substr(begin, end - begin));
      ++lines_read;
      return true;
    });
    return line;
  };
  const nlohmann::json login = visit("/api/stats");
  ASSERT_EQ(login.value("status", 0), 200) << login.dump();
  EXPECT_EQ(visit("/api/stats").value("first_status", 0), 200) << "the kept nonce is good";

  // 3000 requests without credentials on six keep-alive connections, each answered 401; each to
  // a path of its own, so that each challenge has a nonce of its own.
  std::atomic<int> challenged{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 6; ++t) {
    flood.emplace_back([&, t] {
      int fd = -1;
      for (int i = 0; i < 500; ++i) {
        if (fd < 0) fd = ConnectLoopback(port_);
        if (fd < 0) return;
        const std::string request = "GET /flood/" + std::to_string(t) + "/" + std::to_string(i) +
                                    " HTTP/1.1\r\nHost: x\r\n\r\n";
        const std::string answer = SendAll(fd, request) ? ReceiveResponse(fd) : "";
        if (answer.compare(0, 12, "HTTP/1.1 401") == 0) ++challenged;
        if (answer.empty()) {
          close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) close(fd);
    });
  }
  for (std::thread& t : flood) t.join();
  ASSERT_EQ(challenged.load(), 3000);

  const nlohmann::json after = visit("/api/stats");
  EXPECT_TRUE(after.value("first_status", 0) == 200 || after.value("first_stale", false))
      << "the flood made the viewer's nonce unknown without calling it stale: " << after.dump();
  EXPECT_FALSE(after.value("prompted", true)) << after.dump();
  EXPECT_EQ(after.value("status", 0), 200) << after.dump();
  EXPECT_EQ(visit("/api/stats").value("first_status", 0), 200) << "logged in again";

  // A wrong password is still asked for again, not retried silently without end.
  testing_support::ChildProcess wrong;
  ASSERT_TRUE(wrong.Start({"sh", "-c",
                           "printf '/api/stats\\n' | python3 '" + script + "' 127.0.0.1 " +
                               std::to_string(port_) + " alice wrong"}));
  ASSERT_EQ(wrong.Wait(30000), 0) << wrong.output();
  const nlohmann::json refused = nlohmann::json::parse(wrong.output());
  EXPECT_TRUE(refused.value("prompted", false)) << refused.dump();
  EXPECT_EQ(refused.value("status", 0), 401) << refused.dump();
}

// The sockets this process holds.
int OpenSockets() {
  int sockets = 0;
  for (const std::string& name : testing_support::ListDir("/proc/self/fd")) {
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + name;
    if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
        std::string(target).compare(0, 7, "socket:") == 0) {
      ++sockets;
    }
  }
  return sockets;
}

// Clients that send their request header a line every two seconds, 300 of them from five
// addresses (each under the limit per address, together more than the server's connections):
// a normal client is still answered while they hold their connections, each of them is closed
// once its header is late, and a live view open all the while goes on.
TEST_F(HttpServerTest, SlowHeaderClientsNeitherLockOthersOutNorStayForever) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2048 && files.rlim_max >= 2048) {
    files.rlim_cur = 2048;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  const int sockets_before = OpenSockets();
  ASSERT_TRUE(StartServer());
  StartFeeding();
  // The live view, read all the while: its parts counted, and whether the server closed it.
  std::atomic<int> view_parts{0};
  std::atomic<bool> view_closed{false};
  std::atomic<bool> reading{true};
  const int64_t view_opened_ms = velkor::MonotonicMs();
  const int view = ConnectLoopback(port_, 500);
  ASSERT_GE(view, 0);
  ASSERT_TRUE(SendAll(view, "GET /api/camera/mjpeg?fps=5 HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::thread view_reader([&] {
    std::string data;
    char buffer[4096];
    while (reading) {
      const ssize_t n = recv(view, buffer, sizeof(buffer), 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        view_closed = true;
        return;
      }
      if (n > 0) data.append(buffer, static_cast<size_t>(n));
      view_parts = static_cast<int>(CountParts(data));
    }
  });

  struct Slow {
    int fd;
    bool closed;
  };
  std::vector<Slow> slow;
  for (int i = 0; i < 300; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i % 5);
    const int fd = ConnectLoopback(port_, 1000, from);
    ASSERT_GE(fd, 0) << "slow client " << i << " from " << from;
    SendAll(fd, "GET /api/stats HTTP/1.1\r\n");
    slow.push_back({fd, false});
  }
  // Each sends one more header line every two seconds until the server closes it.
  std::mutex slow_mutex;
  std::atomic<bool> trickling{true};
  auto open_count = [&] {
    std::lock_guard<std::mutex> lock(slow_mutex);
    int open = 0;
    for (Slow& s : slow) {
      char byte;
      if (!s.closed) {
        const ssize_t n = recv(s.fd, &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) s.closed = true;
      }
      if (!s.closed) ++open;
    }
    return open;
  };
  std::thread trickler([&] {
    for (int line = 0; trickling; ++line) {
      {
        std::lock_guard<std::mutex> lock(slow_mutex);
        for (Slow& s : slow) {
          if (!s.closed && !SendAll(s.fd, "X-Line-" + std::to_string(line) + ": slow\r\n")) {
            s.closed = true;
          }
        }
      }
      for (int i = 0; i < 20 && trickling; ++i) velkor::SleepMs(100);
    }
  });

  velkor::SleepMs(500);
  const HttpReply reply = CurlGet(Url("/api/stats"), {}, 20);
  const int open_when_answered = open_count();
  EXPECT_EQ(reply.status, 200) << "a normal client was locked out: " << reply.headers;
  EXPECT_GT(open_when_answered, 0) << "it should be answered while slow clients still wait";

  const int bound_ms =
      (static_cast<int>(HttpServer::kHeaderDeadlineS) + 15) * 1000 * testing_support::TimeScale();
  EXPECT_TRUE(testing_support::WaitFor(bound_ms, [&] { return open_count() == 0; }))
      << open_count() << " slow clients still connected";
  // The view has lived well past the header deadline.
  const int64_t view_age_ms = velkor::MonotonicMs() - view_opened_ms;
  const int64_t past_deadline_ms = (HttpServer::kHeaderDeadlineS + 2) * 1000;
  if (view_age_ms < past_deadline_ms) velkor::SleepMs(past_deadline_ms - view_age_ms);
  const int parts_before = view_parts.load();
  EXPECT_TRUE(testing_support::WaitFor(5000, [&] { return view_parts.load() > parts_before; }))
      << "the live view stopped";
  EXPECT_FALSE(view_closed.load()) << "the live view was closed";

  trickling = false;
  trickler.join();
  reading = false;
  view_reader.join();
  close(view);
  for (const Slow& s : slow) close(s.fd);
  // The server closed every socket it had: the connections' and its own copies of them.
  server_->Stop();
  EXPECT_EQ(OpenSockets(), sockets_before);
}

// Query strings the server cannot hold get a status, not a closed connection.
TEST_F(HttpServerTest, ManyQueryParametersAreRefusedWithAStatus) {
  ASSERT_TRUE(StartServer());
  auto parameters = [](int count, const std::string& form) {
    std::string query;
    for (int i = 0; i < count; ++i) {
      query += (i == 0 ? "" : "&") +
               (form == "pairs" ? "a" + std::to_string(i) + "=" + std::to_string(i) : form);
    }
    return query;
  };
  struct Case {
    std::string target;
    std::string status_line;
  };
  const Case cases[] = {
      {"/api/stats?" + parameters(460, "pairs"), "HTTP/1.1 414"},
      {"/api/camera/mjpeg?fps=5&" + parameters(2000, "a"), "HTTP/1.1 414"},
      {"/api/stats?" + parameters(4000, ""), "HTTP/1.1 414"},
      {"/api/stats?" + parameters(20, "pairs"), "HTTP/1.1 200"},
  };
  for (const Case& c : cases) {
    const int fd = ConnectLoopback(port_, 10000);
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(ReceiveUpTo(fd, 12), c.status_line) << c.target.substr(0, 60) << "...";
    close(fd);
  }
  EXPECT_EQ(CurlGet(Url("/api/stats")).status, 200);
}

TEST(HttpServer, StartFailsWithAReasonWhenThePortIsTaken) {
  int port = 0;
  const int holder = testing_support::ListenOnFreePort(&port);
  ASSERT_GE(holder, 0);
  HttpSettings settings;
  settings.bind = "127.0.0.1";
  settings.port = port;
  HttpServer server(settings, std::make_shared<WebStatus>(), nullptr);
  std::string error;
  EXPECT_FALSE(server.Start(&error));
  EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << error;
  close(holder);
}

}  // namespace
}  // namespace velkor
