// Who may watch, secrets off command lines, and stops at any moment: the real tesmora with real
// clients (ffprobe with and without credentials, curl, promtool and a real Prometheus scraping
// the metrics with a token), a silent camera, signals at start, and scans of every process's
// command line while tesmora starts. Every wait is bounded.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/tesmora_e2e_fixture.h"
#include "tests/http/http_test_util.h"

namespace {

using testing_support::ChildProcess;
using testing_support::FreeTcpPort;
using testing_support::kTesmora;
using testing_support::ProcessesWith;
using testing_support::MakeClip;
using testing_support::ProbeRtsp;
using testing_support::ReadFile;
using testing_support::RunProcess;
using testing_support::WaitFor;
using testing_support::WriteFile;

class TesmoraSecurityE2E : public testing_support::TesmoraTest {
 protected:
  // A 320x240 H.264 clip of `seconds`, looped by tesmora.
  std::string Clip(int seconds = 2) {
    return MakeClip(dir_, "clip.mp4", "libx264", "320x240", seconds);
  }
  // A secrets file of mode 0600.
  std::string SecretFile(const std::string& name, const std::string& text) {
    const std::string path = dir_.File(name);
    EXPECT_TRUE(WriteFile(path, text));
    EXPECT_EQ(chmod(path.c_str(), 0600), 0);
    return path;
  }
  // Starts tesmora on a camera that accepts the connection and never says anything, and waits
  // until its ffprobe child is probing it. Returns the camera's address ("" on failure).
  std::string StartOnSilentCamera() {
    silent_ = testing_support::ListenOnFreePort(&silent_port_);
    EXPECT_GE(silent_, 0);
    const std::string camera = "rtsp://127.0.0.1:" + std::to_string(silent_port_) + "/cam";
    if (silent_ < 0 || !StartTesmora({"--source", "rtsp", "--rtsp-input-url", camera,
                                      "--rtsp-timeout-ms", "60000"})) {
      return std::string();
    }
    EXPECT_TRUE(WaitFor(20000, [&] { return ProcessesWith(camera) > 1; }))
        << "ffprobe should be probing";
    return camera;
  }
  void TearDown() override {
    if (silent_ >= 0) close(silent_);
  }
  std::string UrlAs(const std::string& credentials, const std::string& stream,
                    const std::string& host = "127.0.0.1") const {
    return "rtsp://" + credentials + host + ":" + std::to_string(port_) + "/live/" + stream;
  }

  int silent_ = -1;  // the silent camera's listening socket
  int silent_port_ = 0;
};

// ffprobe's error text for a stream it cannot open.
std::string ProbeError(const std::string& url) {
  const auto r = RunProcess({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", url}, 30000);
  return r.exit_code == 0 ? std::string() : r.err;
}

TEST_F(TesmoraSecurityE2E, AuthFileMakesEveryStreamAskForDigestCredentials) {
  const std::string viewers =
      SecretFile("viewers", "# who may watch\nviewer:Gr33n-Tea:42\nother:x\n");
  ASSERT_TRUE(StartTesmora({"--localvideo", Clip(), "--camera-width", "320", "--camera-height",
                            "240", "--streams", "main,sub", "--rtsp-auth-file", viewers}));
  const std::string good = UrlAs("viewer:Gr33n-Tea:42@", "camera");
  ASSERT_TRUE(WaitFor(20000, [&] { return ProbeRtsp(good, 1).width > 0; })) << Out() << Err();
  EXPECT_EQ(ProbeRtsp(good, 1).width, 1280);
  EXPECT_EQ(ProbeRtsp(UrlAs("other:x@", "camera_sub"), 1).width, 640)
      << "every viewer sees every stream";

  for (const std::string& url :
       {UrlAs("", "camera"), UrlAs("", "camera_sub"), UrlAs("viewer:wrong@", "camera"),
        UrlAs("nobody:Gr33n-Tea:42@", "camera"), UrlAs("viewer:@", "camera")}) {
    const std::string error = ProbeError(url);
    EXPECT_NE(error.find("401 Unauthorized"), std::string::npos) << url << ": " << error;
  }
  const std::string err = Err();
  EXPECT_NE(err.find("refused (401 Unauthorized)"), std::string::npos) << err;
  EXPECT_NE(err.find("from 127.0.0.1:"), std::string::npos) << err;
  EXPECT_EQ(err.find("Gr33n-Tea"), std::string::npos) << "a password reached the log";
  EXPECT_EQ(Out().find("Gr33n-Tea"), std::string::npos) << "a password reached the log";
}

// Without an auth file the streams stay open, as before.
TEST_F(TesmoraSecurityE2E, WithoutAuthFileStreamsNeedNoCredentials) {
  ASSERT_TRUE(StartTesmora({"--localvideo", Clip(), "--camera-width", "320", "--camera-height",
                            "240", "--streams", "main"}));
  ASSERT_TRUE(WaitPublished("camera")) << Out() << Err();
  EXPECT_EQ(ProbeRtsp(Url("camera"), 1).width, 1280);
}

TEST_F(TesmoraSecurityE2E, AuthFileOthersCanChangeIsRefusedAtStart) {
  const std::string viewers = SecretFile("viewers", "viewer:pw\n");
  ASSERT_EQ(chmod(viewers.c_str(), 0666), 0);
  const auto r = RunProcess({kTesmora, "--rtsp-port", std::to_string(port_), "--localvideo",
                             Clip(1), "--rtsp-auth-file", viewers},
                            30000);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "--rtsp-auth-file " + viewers + ": other users can change it (chmod go-w)\n");
}

// Viewers make every path of the web interface ask for Digest credentials, which Prometheus
// does not speak; with a metrics token it scrapes /metrics by Bearer authentication, configured
// as the README shows. A real Prometheus finds the target up and holds tesmora's metrics,
// promtool accepts what the token fetched, and the token reaches no log.
TEST_F(TesmoraSecurityE2E, PrometheusScrapesTheMetricsWithATokenWhileViewersNeedDigest) {
  const std::string token = "Mt-" + std::to_string(getpid()) + "-0123456789abcdef";
  const std::string viewers = SecretFile("viewers", "viewer:Gr33n-Tea:42\n");
  const std::string token_file = SecretFile("metrics-token", token + "\n");
  const int http_port = FreeTcpPort();
  const std::string metrics = "http://127.0.0.1:" + std::to_string(http_port) + "/metrics";
  ASSERT_TRUE(
      StartTesmora({"--localvideo", Clip(), "--camera-width", "320", "--camera-height", "240",
                    "--streams", "main", "--rtsp-auth-file", viewers, "--metrics-token-file",
                    token_file, "--http-port", std::to_string(http_port)}));
  const std::vector<std::string> bearer = {"-H", "Authorization: Bearer " + token};
  testing_support::HttpReply scraped;
  ASSERT_TRUE(WaitFor(20000,
                      [&] {
                        scraped = testing_support::CurlGet(metrics, bearer, 2);
                        return scraped.status == 200;
                      }))
      << Out() << Err();
  ASSERT_TRUE(WriteFile(dir_.File("metrics.txt"), scraped.body));
  const auto promtool =
      testing_support::RunShell("promtool check metrics < " + dir_.File("metrics.txt") + " 2>&1");
  EXPECT_EQ(promtool.exit_code, 0) << promtool.out;
  EXPECT_EQ(testing_support::CurlGet(metrics).status, 401);
  EXPECT_EQ(
      testing_support::CurlGet(metrics, {"-H", "Authorization: Bearer wrong-0123456789abc"}).status,
      401);
  EXPECT_EQ(testing_support::CurlGet(metrics, {"--digest", "-u", "viewer:Gr33n-Tea:42"}).status,
            200)
      << "a viewer reads the metrics too";
  EXPECT_EQ(testing_support::CurlGet("http://127.0.0.1:" + std::to_string(http_port) + "/api/stats",
                                     bearer)
                .status,
            401)
      << "the token opens the metrics only";

  // Prometheus with the scrape configuration of the README, its token in a file of its own.
  const std::string credentials = SecretFile("tesmora-token", token + "\n");
  const int prometheus_port = FreeTcpPort();
  ASSERT_TRUE(WriteFile(dir_.File("prometheus.yml"),
                        "global:\n"
                        "  scrape_interval: 1s\n"
                        "scrape_configs:\n"
                        "  - job_name: tesmora\n"
                        "    authorization:\n"
                        "      credentials_file: " +
                            credentials +
                            "\n"
                            "    static_configs:\n"
                            "      - targets: ['127.0.0.1:" +
                            std::to_string(http_port) + "']\n"));
  ChildProcess prometheus;
  ASSERT_TRUE(
      prometheus.Start({"prometheus", "--config.file=" + dir_.File("prometheus.yml"),
                        "--storage.tsdb.path=" + dir_.File("prometheus-data"),
                        "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)},
                       dir_.File("prometheus.out"), dir_.File("prometheus.err")));
  const std::string api = "http://127.0.0.1:" + std::to_string(prometheus_port) + "/api/v1/";
  nlohmann::json target;
  EXPECT_TRUE(WaitFor(60000 * testing_support::TimeScale(),
                      [&] {
                        const auto reply = testing_support::CurlGet(api + "targets", {}, 2);
                        const auto answer = nlohmann::json::parse(reply.body, nullptr, false);
                        if (answer.is_discarded() || answer["data"]["activeTargets"].empty())
                          return false;
                        target = answer["data"]["activeTargets"][0];
                        return target["health"] == "up";
                      }))
      << "Prometheus's target: " << target.dump() << "\n"
      << ReadFile(dir_.File("prometheus.err"));
  nlohmann::json result;
  EXPECT_TRUE(WaitFor(30000 * testing_support::TimeScale(),
                      [&] {
                        const auto reply = testing_support::CurlGet(
                            api + "query?query=tesmora_build_info%7Bjob%3D%22tesmora%22%7D");
                        const auto answer = nlohmann::json::parse(reply.body, nullptr, false);
                        if (answer.is_discarded()) return false;
                        result = answer["data"]["result"];
                        return result.size() == 1;
                      }))
      << "Prometheus holds no tesmora_build_info: " << result.dump();

  const std::string logs = Out() + Err();
  EXPECT_NE(logs.find("refused (401 Unauthorized): wrong token"), std::string::npos) << logs;
  EXPECT_EQ(logs.find(token), std::string::npos) << "the token reached the log";
}

// A metrics token file that others can read, or a token too short to be one, stops the start.
TEST_F(TesmoraSecurityE2E, MetricsTokenFileThatCannotBeTrustedIsRefusedAtStart) {
  struct Case {
    std::string text;
    mode_t mode;
    std::string error;
  };
  const Case cases[] = {
      {"0123456789abcdef0123\n", 0644, "every user can read it (chmod o-r)"},
      {"0123456789abcdef0123\n", 0620, "other users can change it (chmod go-w)"},
      {"short\n", 0600, "the token is shorter than 16 characters"},
  };
  for (const Case& c : cases) {
    const std::string path = SecretFile("token", c.text);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    const auto r = RunProcess({kTesmora, "--rtsp-port", std::to_string(port_), "--localvideo",
                               Clip(1), "--metrics-token-file", path},
                              30000);
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_EQ(r.err, "--metrics-token-file " + path + ": " + c.error + "\n");
  }
}

// The web page on the RTSP port would fail only once the first picture opens the RTSP server,
// after the start looked fine: refused at start instead.
TEST_F(TesmoraSecurityE2E, TheWebPageOnTheRtspPortIsRefusedAtStart) {
  const auto r = RunProcess({kTesmora, "--rtsp-port", std::to_string(port_), "--http-port",
                             std::to_string(port_), "--localvideo", Clip(1)},
                            30000);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "--http-port must differ from --rtsp-port: " + std::to_string(port_) + "\n");
}

TEST_F(TesmoraSecurityE2E, BindAddressIsTheOnlyOneServed) {
  ASSERT_TRUE(StartTesmora({"--localvideo", Clip(), "--camera-width", "320", "--camera-height",
                            "240", "--streams", "main", "--rtsp-bind", "127.0.0.2"}));
  ASSERT_TRUE(
      WaitFor(20000, [&] { return ProbeRtsp(UrlAs("", "camera", "127.0.0.2"), 1).width > 0; }))
      << Out() << Err();
  EXPECT_NE(ProbeError(UrlAs("", "camera", "127.0.0.1")).find("Connection refused"),
            std::string::npos);
}

// Every command line of the machine that holds `secret`, as other local users can read them.
std::vector<std::string> CommandLinesWith(const std::string& secret) {
  std::vector<std::string> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string line = ReadFile(std::string("/proc/") + entry->d_name + "/cmdline");
    for (char& c : line) {
      if (c == '\0') c = ' ';
    }
    if (line.find(secret) != std::string::npos) found.push_back(line);
  }
  closedir(proc);
  return found;
}

// A second tesmora publishes with an auth file; the one under test reads it with a password
// from a file. While both start and run, no command line of the machine shows the password.
TEST_F(TesmoraSecurityE2E, InputPasswordFromAFileAppearsOnNoCommandLine) {
  const std::string secret = "Zx9-" + std::to_string(getpid()) + "-pw";
  const std::string viewers = SecretFile("viewers", "cam:" + secret + "\n");
  const std::string password = SecretFile("password", secret + "\n");
  const int upstream_port = FreeTcpPort();
  ChildProcess upstream;
  ASSERT_TRUE(upstream.Start({kTesmora, "--rtsp-port", std::to_string(upstream_port),
                              "--localvideo", Clip(), "--camera-width", "320", "--camera-height",
                              "240", "--streams", "main", "--rtsp-auth-file", viewers},
                             dir_.File("up.out"), dir_.File("up.err")));
  const std::string upstream_url =
      "rtsp://127.0.0.1:" + std::to_string(upstream_port) + "/live/camera";
  ASSERT_TRUE(WaitFor(20000, [&] {
    return ProbeRtsp("rtsp://cam:" + secret + "@127.0.0.1:" + std::to_string(upstream_port) +
                         "/live/camera",
                     1)
               .width > 0;
  }));
  // The probe above was the test's own client, with the password in its address.
  std::atomic<bool> scanning{true};
  std::vector<std::string> seen;
  std::thread scanner([&] {
    while (scanning) {
      for (const std::string& line : CommandLinesWith(secret)) seen.push_back(line);
      usleep(2000);
    }
  });
  const bool published =
      StartTesmora({"--source", "rtsp", "--rtsp-input-url", upstream_url, "--rtsp-username", "cam",
                    "--rtsp-password-file", password, "--streams", "main"}) &&
      WaitPublished("camera");
  scanning = false;
  scanner.join();
  ASSERT_TRUE(published) << Out() << Err();
  EXPECT_TRUE(seen.empty()) << "the password was on a command line: " << seen.front();
  EXPECT_EQ(Out().find(secret), std::string::npos);
  EXPECT_EQ(Err().find(secret), std::string::npos);
}

// A password given on the command line is overwritten there as soon as it is read.
// The input's password given on the command line, as its own option or inside the address, is
// overwritten in the process list once read; the rest of the address stays readable there.
struct CommandLinePassword {
  const char* name;
  bool in_url;
};

class TesmoraCommandLinePassword : public TesmoraSecurityE2E,
                                   public ::testing::WithParamInterface<CommandLinePassword> {};

TEST_P(TesmoraCommandLinePassword, IsOverwrittenOnceRead) {
  const std::string secret = "Qw7-" + std::to_string(getpid()) + "-pw";
  const std::string address = "127.0.0.1:" + std::to_string(FreeTcpPort()) + "/cam";
  std::vector<std::string> args = {"--source", "rtsp", "--rtsp-reconnect-ms", "5000",
                                   "--rtsp-input-url"};
  if (GetParam().in_url) {
    args.insert(args.end(), {"rtsp://u:" + secret + "@" + address});
  } else {
    args.insert(args.end(),
                {"rtsp://" + address, "--rtsp-username", "u", "--rtsp-password", secret});
  }
  ASSERT_TRUE(StartTesmora(args));
  const std::string proc_cmdline = "/proc/" + std::to_string(process_.pid()) + "/cmdline";
  std::string cmdline;
  EXPECT_TRUE(WaitFor(20000,
                      [&] {
                        cmdline = ReadFile(proc_cmdline);
                        return cmdline.find("--rtsp-input-url") != std::string::npos &&
                               cmdline.find(secret) == std::string::npos;
                      }))
      << "the password stayed in the process list: " << cmdline;
  EXPECT_NE(cmdline.find(address), std::string::npos)
      << "the rest of the address is readable: " << cmdline;
  EXPECT_TRUE(process_.running()) << "tesmora is still opening its camera";
}

INSTANTIATE_TEST_SUITE_P(Ways, TesmoraCommandLinePassword,
                         ::testing::Values(CommandLinePassword{"OwnOption", false},
                                           CommandLinePassword{"InsideTheAddress", true}),
                         [](const ::testing::TestParamInfo<CommandLinePassword>& info) {
                           return std::string(info.param.name);
                         });

// One raw RTSP reader's summary line (tools/rtsp_reader).
struct ReaderResult {
  long long bytes = -1, pictures = -1, lag_ms = -1, max_lag_ms = -1, closed = -1, open_ms = -1;
};

ReaderResult ParseReader(const std::string& line) {
  ReaderResult r;
  std::sscanf(line.c_str(),
              "bytes=%lld pictures=%lld lag_ms=%lld max_lag_ms=%lld closed=%lld open_ms=%lld",
              &r.bytes, &r.pictures, &r.lag_ms, &r.max_lag_ms, &r.closed, &r.open_ms);
  return r;
}

// Three viewers of a 1080p stream at 4 Mbit/s (about 500 KB/s on the wire, key pictures of about
// 40 KB every 2 s) read at their own pace for 30 s: as fast as it comes, at 250 KB/s and at
// 20 KB/s. What may wait for a slow viewer, in the server's queue and in its connection's send
// buffer together, is bounded: the 250 KB/s one skips to live again and again and stays open and
// near live; the 20 KB/s one is closed soon, or kept as near live; the fast one is held up by
// neither. Before, the slowest fell some 18 s behind and was closed only then, most of that lag
// sitting in the kernel's send buffers, which the server's queue does not see.
TEST_F(TesmoraSecurityE2E, SlowViewersSkipToLiveOrAreClosedWithoutHoldingUpOthers) {
  constexpr int kSeconds = 30;
  constexpr int kFps = 30;  // MakeClip's rate
  const std::string clip = MakeClip(dir_, "hd.mp4", "libx264", "1920x1080", 4);
  ASSERT_TRUE(StartTesmora({"--localvideo", clip, "--camera-width", "1920", "--camera-height",
                            "1080", "--streams", "main", "--bitrate", "4000000"}));
  ASSERT_TRUE(WaitPublished("camera")) << Out() << Err();
  const std::string reader = std::string(TESMORA_BINARY_DIR) + "/tools/rtsp_reader";
  const char* const rates[] = {"0", "250000", "20000"};
  ChildProcess readers[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(readers[i].Start(
        {reader, Url("camera"), "--rate", rates[i], "--seconds", std::to_string(kSeconds)}));
  }
  ReaderResult results[3];
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(readers[i].Wait((kSeconds + 30) * 1000), 0) << rates[i];
    results[i] = ParseReader(readers[i].output());
    ASSERT_GE(results[i].open_ms, 0)
        << "no summary from the reader at " << rates[i] << ": " << readers[i].output();
    std::printf("reader at %s B/s: %s", rates[i], readers[i].output().c_str());
  }
  const ReaderResult& fast = results[0];
  const ReaderResult& middle = results[1];
  const ReaderResult& slow = results[2];
  // Lags are counted from each viewer's first picture, which may be a cached one.
  EXPECT_EQ(fast.closed, 0);
  EXPECT_LE(fast.max_lag_ms, 1000) << "the fast viewer was held up";
  EXPECT_GE(fast.pictures, kFps * kSeconds * 9 / 10) << "the fast viewer lost pictures";
  EXPECT_EQ(middle.closed, 0) << "the 250 KB/s viewer can be served by skipping";
  EXPECT_LE(middle.lag_ms, 5000) << "the 250 KB/s viewer is too far behind live";
  EXPECT_GT(middle.pictures, kFps * kSeconds / 10) << "the 250 KB/s viewer got next to nothing";
  if (slow.closed == 1) {
    EXPECT_LE(slow.open_ms, 15000) << "the 20 KB/s viewer was closed too late";
  } else {
    EXPECT_LE(slow.lag_ms, 5000) << "the 20 KB/s viewer was kept, but far behind live";
  }
  const std::string err = Err();
  EXPECT_NE(err.find("is behind live: it skips to the next IDR picture"), std::string::npos) << err;
  if (slow.closed == 1) {
    EXPECT_NE(err.find("behind live for"), std::string::npos) << err;
  }
}

struct StopCase {
  int signal_number;
  const char* name;
};

class TesmoraStopAtStartE2E : public TesmoraSecurityE2E,
                              public ::testing::WithParamInterface<StopCase> {};

// A camera that accepts the connection and never answers holds tesmora in the opening of its
// input; a signal then is a clean stop.
TEST_P(TesmoraStopAtStartE2E, SignalWhileTheInputOpensIsACleanStop) {
  ASSERT_FALSE(StartOnSilentCamera().empty());
  process_.Kill(GetParam().signal_number);
  EXPECT_EQ(process_.Wait(10000), 0) << Out() << Err();
  EXPECT_EQ(Err().find("tesmora exited with failure"), std::string::npos) << Err();
}

// A killed tesmora cannot stop its children itself: the system ends them with it. The probe
// of a silent camera would otherwise wait out its whole timeout.
TEST_F(TesmoraSecurityE2E, KilledTesmoraTakesItsToolChildWithIt) {
  const std::string camera = StartOnSilentCamera();
  ASSERT_FALSE(camera.empty());
  ASSERT_EQ(kill(process_.pid(), SIGKILL), 0);
  EXPECT_EQ(process_.Wait(10000), 128 + SIGKILL);
  EXPECT_TRUE(WaitFor(5000, [&] { return ProcessesWith(camera) == 0; }))
      << "the probe outlived tesmora";
}

INSTANTIATE_TEST_SUITE_P(Signals, TesmoraStopAtStartE2E,
                         ::testing::Values(StopCase{SIGTERM, "SIGTERM"}, StopCase{SIGINT, "SIGINT"},
                                           StopCase{SIGHUP, "SIGHUP"}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
