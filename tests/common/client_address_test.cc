// The addresses given to clients: the bound address as it is, or one of the host's own that a
// client can really reach, never a placeholder.
#include "common/client_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace velkor {
namespace {

TEST(ClientAddress, ASpecificBindIsTheHostAndIPv6IsBracketed) {
  const std::pair<const char*, const char*> cases[] = {{"127.0.0.1", "127.0.0.1"},
                                                       {"192.168.1.20", "192.168.1.20"},
                                                       {"::1", "[::1]"},
                                                       {"fd00::5", "[fd00::5]"}};
  for (const auto& [bind, host] : cases) EXPECT_EQ(ClientHost(bind), host) << bind;
  EXPECT_EQ(ClientRtspUrl("127.0.0.1", 8554, "live", "camera_sub"),
            "rtsp://127.0.0.1:8554/live/camera_sub");
  EXPECT_EQ(ClientRtspUrl("::1", 9000, "app", "s"), "rtsp://[::1]:9000/app/s");
}

// For a server on every interface the host is one of this machine's addresses: a socket bound to
// it accepts a connection made to it.
TEST(ClientAddress, EveryInterfaceGivesAnAddressOfThisHostThatAcceptsConnections) {
  for (const char* bind : {"", "0.0.0.0", "::"}) {
    std::string host = ClientHost(bind);
    ASSERT_FALSE(host.empty()) << bind;
    EXPECT_EQ(host.find('<'), std::string::npos) << host;
    const bool v6 = host.front() == '[';
    if (v6) host = host.substr(1, host.size() - 2);
    const int family = v6 ? AF_INET6 : AF_INET;
    sockaddr_storage address{};
    socklen_t length = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, host.c_str(), &a->sin6_addr), 1) << host;
      length = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, host.c_str(), &a->sin_addr), 1) << host;
      length = sizeof(*a);
    }
    const int server = socket(family, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), length), 0)
        << host << " is not an address of this host";
    ASSERT_EQ(listen(server, 1), 0);
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int client = socket(family, SOCK_STREAM, 0);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), length), 0) << host;
    close(client);
    close(server);
  }
}

}  // namespace
}  // namespace velkor
