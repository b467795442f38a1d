// tesmora under a service manager, played by the test: a notification socket of the test's own
// (NOTIFY_SOCKET, WATCHDOG_USEC, as systemd sets them for a Type=notify unit with WatchdogSec).
// The service says it is ready and pets the watchdog while pictures flow; a decoder that hangs
// (a fault of the decoder stand-in) stops the pets, with the process still alive, which is what
// makes the manager restart it.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/tesmora_e2e_fixture.h"

namespace {

using testing_support::ChildProcess;
using testing_support::kTesmora;
using testing_support::MakeClip;

// The manager's end: a datagram socket at `path`.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  // The next message, or "" when none came within `timeout_ms`.
  std::string Receive(int timeout_ms) {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return std::string();
    char buffer[512];
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

struct ServiceCase {
  const char* name;
  const char* hang_after_packets;  // null: the decoder never hangs
};

class TesmoraService : public testing_support::TesmoraTest,
                       public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(TesmoraService, ReadyThenPetsTheWatchdogUntilTheVideoLoopHangs) {
  const std::string clip = MakeClip(dir_, "service_in.mp4", "libx264", "320x240", 2);
  NotifySocket manager(dir_.File("notify.sock"));
  ASSERT_TRUE(manager.bound());
  testing_support::ChildOptions options;
  options.extra_env = {"NOTIFY_SOCKET=" + dir_.File("notify.sock"), "WATCHDOG_USEC=1000000"};
  if (GetParam().hang_after_packets != nullptr) {
    options.extra_env.push_back(std::string("MPP_STANDIN_HANG_AFTER_PACKETS=") +
                                GetParam().hang_after_packets);
  }
  ChildProcess tesmora;
  ASSERT_TRUE(tesmora.Start(TesmoraArgv({"--localvideo", clip, "--camera-width", "320",
                                         "--camera-height", "240", "--streams", "main"}),
                            options));

  // READY comes first, once; pets follow about twice a watchdog period.
  std::vector<std::string> messages;
  for (std::string m; messages.size() < 3 && !(m = manager.Receive(20000)).empty();)
    messages.push_back(m);
  ASSERT_GE(messages.size(), 3u) << "the service went quiet at start";
  EXPECT_EQ(messages[0], "READY=1");
  EXPECT_EQ(messages[1], "WATCHDOG=1");
  EXPECT_EQ(messages[2], "WATCHDOG=1");

  // Then: pets go on while pictures flow (a clip loops for ever); a hung decoder stops them
  // for good, with the process alive. Five watchdog periods without a message is a silence.
  const bool hangs = GetParam().hang_after_packets != nullptr;
  bool silent = false;
  for (int waited = 0; waited < 8 && !silent; ++waited) {
    const std::string m = manager.Receive(5000);
    if (m.empty()) {
      silent = true;
    } else {
      EXPECT_EQ(m, "WATCHDOG=1");
    }
  }
  EXPECT_EQ(silent, hangs) << (hangs ? "the watchdog was petted by a hung video loop"
                                     : "a healthy video loop stopped petting the watchdog");
  tesmora.Drain(0);
  EXPECT_TRUE(tesmora.running()) << "the process is alive either way: " << tesmora.output();
}

INSTANTIATE_TEST_SUITE_P(Cases, TesmoraService,
                         ::testing::Values(ServiceCase{"Healthy", nullptr},
                                           ServiceCase{"DecoderHangs", "40"}),
                         [](const ::testing::TestParamInfo<ServiceCase>& info) {
                           return info.param.name;
                         });

}  // namespace
