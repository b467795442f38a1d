// Addresses a client can open for a server of this host: the address the server is bound to, or,
// for a server on every interface, one of the host's own. Used for the stream addresses the web
// interface lists and the page address it logs.
//
// Pure functions apart from reading the host's interfaces (getifaddrs); any thread.
#pragma once

#include <string>

namespace velkor {

// The host part for a URL of a server bound to `bind` ("" for every interface, as --rtsp-bind):
// a specific address as it is ("[...]" around IPv6); for every interface ("", "0.0.0.0", "::")
// the first IPv4 address of an interface that is up and not loopback, then the first such IPv6
// one, then 127.0.0.1.
std::string ClientHost(const std::string& bind);

// "rtsp://HOST:PORT/APP/STREAM" with ClientHost(bind).
std::string ClientRtspUrl(const std::string& bind, int port, const std::string& app,
                          const std::string& stream);

}  // namespace velkor
