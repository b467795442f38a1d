// Helpers of the web interface's tests: curl as the client, and raw loopback connections for
// what curl cannot do (hold many connections, send a request line of a megabyte, read slowly).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testing_support {

struct HttpReply {
  int status = 0;
  std::string content_type;
  std::string body;
  std::string headers;
};

// GET `url` with curl (`extra` options before the address), at most `timeout_s` seconds.
inline HttpReply CurlGet(const std::string& url, const std::vector<std::string>& extra = {},
                         int timeout_s = 20) {
  const std::string headers = "/dev/stderr";
  std::vector<std::string> argv = {"curl",
                                   "-s",
                                   "-S",
                                   "--max-time",
                                   std::to_string(timeout_s),
                                   "-D",
                                   headers,
                                   "-w",
                                   "\n%{http_code} %{content_type}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  const ProcessResult r = RunProcess(argv, (timeout_s + 10) * 1000);
  HttpReply reply;
  reply.headers = r.err;
  const size_t last = r.out.rfind('\n');
  if (last == std::string::npos) return reply;
  reply.body = r.out.substr(0, last);
  const std::string tail = r.out.substr(last + 1);
  reply.status = std::atoi(tail.c_str());
  const size_t space = tail.find(' ');
  if (space != std::string::npos) reply.content_type = tail.substr(space + 1);
  return reply;
}

// A TCP connection to 127.0.0.1:`port` with `timeout_ms` on reads and writes; -1 on failure.
// `from` is the local address to connect from (another loopback address such as 127.0.0.2
// plays another client host); empty: the system's choice.
inline int ConnectLoopback(int port, int timeout_ms = 5000, const std::string& from = "") {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& data) {
  for (size_t sent = 0; sent < data.size();) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads until `bytes` are in, the peer closes or a read times out.
inline std::string ReceiveUpTo(int fd, size_t bytes) {
  std::string data;
  char buffer[4096];
  while (data.size() < bytes) {
    const ssize_t n = recv(fd, buffer, std::min(sizeof(buffer), bytes - data.size()), 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

// One whole response (head and a body of its Content-Length), "" when the peer closes or a read
// times out first.
inline std::string ReceiveResponse(int fd) {
  std::string data;
  char buffer[4096];
  size_t head_end = std::string::npos;
  size_t body = 0;
  for (;;) {
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      head_end += 4;
      const size_t length = data.find("Content-Length: ");
      if (length != std::string::npos && length < head_end) body = std::atol(&data[length + 16]);
    }
    if (head_end != std::string::npos && data.size() >= head_end + body) return data;
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return std::string();
    data.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace testing_support
