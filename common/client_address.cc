#include "common/client_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace velkor {
namespace {

std::string Bracketed(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

// The first address of `family` on an interface that is up and not loopback; "" when none.
std::string FirstOwnAddress(int family) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (const ifaddrs* entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* address =
        family == AF_INET ? static_cast<const void*>(
                                &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr)
                          : static_cast<const void*>(
                                &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
    if (family == AF_INET6 &&
        IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr)) {
      continue;  // needs a zone to be opened
    }
    if (inet_ntop(family, address, text, sizeof(text)) != nullptr) found = text;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

std::string ClientHost(const std::string& bind) {
  if (!bind.empty() && bind != "0.0.0.0" && bind != "::") return Bracketed(bind);
  std::string host = FirstOwnAddress(AF_INET);
  if (host.empty()) host = FirstOwnAddress(AF_INET6);
  return host.empty() ? "127.0.0.1" : Bracketed(host);
}

std::string ClientRtspUrl(const std::string& bind, int port, const std::string& app,
                          const std::string& stream) {
  return "rtsp://" + ClientHost(bind) + ":" + std::to_string(port) + "/" + app + "/" + stream;
}

}  // namespace velkor
