// rtsp_reader: a raw RTSP client over TCP (interleaved RTP) that reads its socket at a chosen
// rate, like a viewer on a slow link, and says how far behind live its pictures fell.
//
//   rtsp_reader URL [--rate BYTES_PER_SECOND] [--seconds N]
//
// URL is rtsp://[user:password@]host:port/path; with credentials it answers a Digest
// challenge. --rate 0 (the default) reads as fast as the data comes. It reads for N seconds
// (default 10) or until the server closes the connection, and then prints one line:
//   bytes=B pictures=P lag_ms=L max_lag_ms=M closed=C open_ms=O
// where the lag is how much more wall time than stream time (RTP timestamps, 90 kHz) has passed
// since the first picture: a reader that keeps up stays near 0 whatever its rate, and one that
// falls behind grows by a second every second. C is 1 when the server closed the connection
// (or reset it), O is how long it was open after the PLAY.
// Exit status 0 after a PLAY that succeeded, 1 otherwise (with the reason on stderr).
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Url {
  std::string user, password, host, port = "554", path, base;  // base: rtsp://host:port/path
};

// Splits off the path first, then the credentials, then the port. The last '@' ends the
// credentials and the first ':' inside them ends the user name, so "u:a@b@cam:8554" gives user
// "u", password "a@b", host "cam" and port "8554". A missing path becomes "/", and a missing port
// keeps the default.
bool ParseUrl(const std::string& text, Url* url) {
  if (text.rfind("rtsp://", 0) != 0) return false;
  std::string rest = text.substr(7);
  const size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  url->path = slash == std::string::npos ? "/" : rest.substr(slash);
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    const std::string userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const size_t colon = userinfo.find(':');
    url->user = userinfo.substr(0, colon);
    if (colon != std::string::npos) url->password = userinfo.substr(colon + 1);
  }
  const size_t colon = authority.rfind(':');
  url->host = authority.substr(0, colon);
  if (colon != std::string::npos) url->port = authority.substr(colon + 1);
  // By now the authority has lost its credentials, so they don't appear in request lines.
  url->base = "rtsp://" + authority + url->path;
  return !url->host.empty();
}

// Tries the resolved addresses in order, IPv4 or IPv6, until one accepts. Returns a descriptor the
// caller must close, or -1 when the lookup or every attempt fails.
int Connect(const Url& url) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

std::string Md5(const std::string& text) {
  gchar* sum = g_compute_checksum_for_string(G_CHECKSUM_MD5, text.c_str(), -1);
  std::string hex = sum;
  g_free(sum);
  return hex;
}

// Returns the text between the quotes after name=, or an empty string when there is no such quoted
// parameter. In 'Digest realm="cam"' the name is at 7, so the value begins at 7 + 5 + 2 = 14 and
// ends before the quote at 17.
std::string Param(const std::string& header, const std::string& name) {
  const size_t at = header.find(name + "=\"");
  if (at == std::string::npos) return std::string();
  const size_t begin = at + name.size() + 2;
  return header.substr(begin, header.find('"', begin) - begin);
}

class Session {
 public:
  Session(int fd, Url url) : fd_(fd), url_(std::move(url)) {}

  // Sends a request and reads its response; answers one Digest challenge. The status code, or
  // -1 on a broken connection.
  int Request(const std::string& method, const std::string& uri, const std::string& headers) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string request = method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) +
                            "\r\nUser-Agent: tesmora-rtsp-reader\r\n" + headers;
      if (!realm_.empty()) {
        const std::string response = Md5(Md5(url_.user + ":" + realm_ + ":" + url_.password) + ":" +
                                         nonce_ + ":" + Md5(method + ":" + uri));
        request += "Authorization: Digest username=\"" + url_.user + "\", realm=\"" + realm_ +
                   "\", nonce=\"" + nonce_ + "\", uri=\"" + uri + "\", response=\"" + response +
                   "\"\r\n";
      }
      request += "\r\n";
      if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size()))
        return -1;
      const int status = ReadResponse();
      if (status == 401 && realm_.empty() && !url_.user.empty()) {
        const std::string challenge = Header("WWW-Authenticate");
        realm_ = Param(challenge, "realm");
        nonce_ = Param(challenge, "nonce");
        if (!realm_.empty()) continue;
      }
      return status;
    }
    return 401;
  }

  // Searches a lower-case copy but cuts the value from the original, whose offsets are the same,
  // so the value keeps its case. The leading line break in the pattern stops a name from matching
  // in the middle of a line.
  std::string Header(const std::string& name) const {
    std::string lower_head = head_;
    std::string lower_name = name + ":";
    std::transform(lower_head.begin(), lower_head.end(), lower_head.begin(), ::tolower);
    std::transform(lower_name.begin(), lower_name.end(), lower_name.begin(), ::tolower);
    const size_t at = lower_head.find("\r\n" + lower_name);
    if (at == std::string::npos) return std::string();
    size_t begin = at + 2 + lower_name.size();
    while (begin < head_.size() && head_[begin] == ' ') ++begin;
    return head_.substr(begin, head_.find("\r\n", begin) - begin);
  }
  const std::string& body() const { return body_; }
  // Bytes read past the last response (the first interleaved data).
  std::string TakeRest() { return std::move(rest_); }

 private:
  // Starts with the bytes left over from the previous response, reads up to the blank line, then
  // reads as many body bytes as Content-Length says; without that header the length is 0. Whatever
  // follows goes to rest_, because one recv may return the end of a response together with the
  // first media data.
  int ReadResponse() {
    std::string data = std::move(rest_);
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(&data)) return -1;
    }
    head_ = "\r\n" + data.substr(0, end);
    data.erase(0, end + 4);
    const size_t length = static_cast<size_t>(std::atol(Header("Content-Length").c_str()));
    while (data.size() < length) {
      if (!ReadMore(&data)) return -1;
    }
    body_ = data.substr(0, length);
    rest_ = data.substr(length);
    // The status code follows the first space: "RTSP/1.0 200 OK" yields 200, as atoi stops at the
    // next space.
    const size_t space = head_.find(' ');
    return space == std::string::npos ? -1 : std::atoi(head_.c_str() + space + 1);
  }
  // Appends whatever one recv returns. The ten-second limit applies to each wait, not to the whole
  // response; a timeout, an error and a close by the server all give false.
  bool ReadMore(std::string* data) {
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, 10000) <= 0) return false;
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    data->append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  Url url_;
  int cseq_ = 0;
  std::string realm_, nonce_, head_, body_, rest_;
};

int Fail(const std::string& why) {
  std::fprintf(stderr, "rtsp_reader: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("usage: rtsp_reader URL [--rate BYTES_PER_SECOND] [--seconds N]");
  Url url;
  if (!ParseUrl(argv[1], &url)) return Fail(std::string("bad URL ") + argv[1]);
  double rate = 0;
  double seconds = 10;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--rate") {
      rate = std::atof(argv[i + 1]);
    } else if (name == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else {
      return Fail("unknown option " + name);
    }
  }
  const int fd = Connect(url);
  if (fd < 0) return Fail("cannot connect to " + url.host + ":" + url.port);
  Session session(fd, url);
  int status = session.Request("DESCRIBE", url.base, "Accept: application/sdp\r\n");
  if (status != 200) return Fail("DESCRIBE answered " + std::to_string(status));
  std::string base = session.Header("Content-Base");
  if (base.empty()) base = url.base;
  if (base.back() != '/') base += "/";
  const std::string sdp = session.body();
  const size_t video = sdp.find("m=video");
  const size_t control_at = sdp.find("a=control:", video == std::string::npos ? 0 : video);
  if (control_at == std::string::npos) return Fail("no control attribute in the SDP");
  std::string control =
      sdp.substr(control_at + 10, sdp.find_first_of("\r\n", control_at) - control_at - 10);
  if (control.rfind("rtsp://", 0) != 0) control = base + control;
  status = session.Request("SETUP", control, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  if (status != 200) return Fail("SETUP answered " + std::to_string(status));
  std::string id = session.Header("Session");
  id = id.substr(0, id.find(';'));
  status = session.Request("PLAY", base, "Session: " + id + "\r\nRange: npt=0.000-\r\n");
  if (status != 200) return Fail("PLAY answered " + std::to_string(status));

  std::string pending = session.TakeRest();
  const Clock::time_point start = Clock::now();
  Clock::time_point first_picture;
  bool have_first = false;
  uint32_t first_ts = 0;
  uint32_t last_ts = 0;
  int64_t unwrapped = 0;  // stream time since the first picture, 90 kHz
  uint64_t bytes = pending.size();
  uint64_t pictures = 0;
  int64_t lag_ms = 0;
  int64_t max_lag_ms = 0;
  bool closed = false;
  char buffer[1024];
  while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
    // Interleaved frames: '$', channel, 16-bit length, RTP packet.
    while (pending.size() >= 4) {
      if (pending[0] != '$') {
        pending.erase(0, 1);
        continue;
      }
      const size_t length =
          (static_cast<uint8_t>(pending[2]) << 8) | static_cast<uint8_t>(pending[3]);
      if (pending.size() < 4 + length) break;
      if (pending[1] == 0 && length >= 12) {
        const uint8_t* rtp = reinterpret_cast<const uint8_t*>(pending.data()) + 4;
        const uint32_t ts =
            (uint32_t{rtp[4]} << 24) | (uint32_t{rtp[5]} << 16) | (uint32_t{rtp[6]} << 8) | rtp[7];
        const Clock::time_point now = Clock::now();
        if (!have_first) {
          have_first = true;
          first_ts = last_ts = ts;
          first_picture = now;
        }
        if (ts != last_ts) ++pictures;
        unwrapped += static_cast<int32_t>(ts - last_ts);
        last_ts = ts;
        const int64_t wall_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - first_picture).count();
        lag_ms = wall_ms - unwrapped / 90;
        max_lag_ms = std::max(max_lag_ms, lag_ms);
      }
      pending.erase(0, 4 + length);
    }
    (void)first_ts;
    size_t want = sizeof(buffer);
    if (rate > 0) {
      const double allowed = rate * std::chrono::duration<double>(Clock::now() - start).count();
      if (allowed <= static_cast<double>(bytes)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      want = std::min<size_t>(want, static_cast<size_t>(allowed - static_cast<double>(bytes)) + 1);
    }
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buffer, want, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    bytes += static_cast<uint64_t>(n);
    pending.append(buffer, static_cast<size_t>(n));
  }
  const long long open_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  close(fd);
  std::printf("bytes=%llu pictures=%llu lag_ms=%lld max_lag_ms=%lld closed=%d open_ms=%lld\n",
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(pictures),
              static_cast<long long>(lag_ms), static_cast<long long>(max_lag_ms), closed ? 1 : 0,
              open_ms);
  return 0;
}
