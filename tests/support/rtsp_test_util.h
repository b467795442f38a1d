// Helpers of the RTSP publishing tests: H.264 test streams made by ffmpeg, split into access
// units, ffprobe clients that read a whole stream, and a minimal RTSP client over TCP.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "platform/annexb/annexb.h"
#include "tests/support/media.h"
#include "tests/support/process.h"

namespace testing_support {

// An Annex-B H.264 stream of `frames` pictures (testsrc2, no B-frames, an IDR every `gop`
// pictures), split into access units; the first unit carries SPS/PPS. Empty on failure.
inline std::vector<std::vector<uint8_t>> MakeH264Units(int width, int height, int frames, int gop,
                                                       int fps = 30) {
  std::ostringstream name;
  name << "testsrc_" << width << "x" << height << "_" << frames << "f_g" << gop << "_" << fps
       << ".h264";
  const std::string path = CachedMedia(name.str(), [&](const std::string& out) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::string g = std::to_string(gop);
    return Ffmpeg({"-f",
                   "lavfi",
                   "-i",
                   "testsrc2=size=" + size + ":rate=" + std::to_string(fps),
                   "-frames:v",
                   std::to_string(frames),
                   "-c:v",
                   "libx264",
                   "-preset",
                   "ultrafast",
                   "-tune",
                   "zerolatency",
                   "-bf",
                   "0",
                   "-g",
                   g,
                   "-keyint_min",
                   g,
                   "-sc_threshold",
                   "0",
                   "-pix_fmt",
                   "yuv420p",
                   "-f",
                   "h264",
                   out});
  });
  if (path.empty()) return {};
  const std::vector<uint8_t> bytes = ReadBytes(path);
  return annexb::SplitAccessUnits(bytes.data(), bytes.size());
}

inline bool IsIdrUnit(const std::vector<uint8_t>& unit) {
  for (const auto& nal : annexb::FindNalUnits(unit.data(), unit.size())) {
    if (nal.type == annexb::kNalIdr) return true;
  }
  return false;
}

// ffprobe reading the whole stream at `url` and reporting codec, size and decoded frames, and
// with `frame_times` each decoded picture's presentation time ("pts_time=" lines). `timeout`
// bounds it even if the test that started it dies.
inline std::vector<std::string> ProbeArgs(const std::string& url, const std::string& transport,
                                          bool frame_times = false) {
  return {"timeout",
          "-s",
          "KILL",
          "60",
          "ffprobe",
          "-v",
          "error",
          "-rtsp_transport",
          transport,
          "-timeout",
          "10000000",
          "-select_streams",
          "v:0",
          "-count_frames",
          "-show_entries",
          "stream=codec_name,width,height,nb_read_frames" +
              std::string(frame_times ? ":frame=pts_time" : ""),
          "-of",
          "default=nw=1",
          url};
}

// The SPS/PPS of `unit` on their own (an encoder's stream header).
inline std::vector<uint8_t> ParameterSets(const std::vector<uint8_t>& unit) {
  std::vector<uint8_t> header;
  for (const auto& nal : annexb::FindNalUnits(unit.data(), unit.size())) {
    if (nal.type == annexb::kNalSps || nal.type == annexb::kNalPps) {
      header.insert(header.end(), {0, 0, 0, 1});
      header.insert(header.end(), unit.begin() + nal.offset, unit.begin() + nal.offset + nal.size);
    }
  }
  return header;
}

// `unit` without its SPS/PPS, as an encoder that sends its header separately delivers it.
inline std::vector<uint8_t> WithoutParameterSets(const std::vector<uint8_t>& unit) {
  std::vector<uint8_t> out;
  for (const auto& nal : annexb::FindNalUnits(unit.data(), unit.size())) {
    if (nal.type == annexb::kNalSps || nal.type == annexb::kNalPps) continue;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin() + nal.offset, unit.begin() + nal.offset + nal.size);
  }
  return out;
}

// An RTSP client (ffprobe) reading a whole stream; Finish() waits for its end and parses the
// codec, size and decoded picture count it reports.
class StreamReader {
 public:
  StreamReader(const std::string& url, const std::string& transport, bool frame_times = false) {
    process_.Start(ProbeArgs(url, transport, frame_times));
  }

  bool Finish(int timeout_ms = 20000) {
    if (process_.Wait(timeout_ms) < 0) return false;
    values_ = ParseKeyValues(process_.output());
    return true;
  }
  std::string codec() const { return Get("codec_name"); }
  std::string size() const { return Get("width") + "x" + Get("height"); }
  int frames() const {
    std::string text = Get("nb_read_frames");
    return text.empty() ? -1 : std::atoi(text.c_str());
  }
  const std::string& output() const { return process_.output(); }

  // Presentation times in seconds of the decoded pictures, in output order (frame_times only).
  std::vector<double> frame_times() const {
    std::vector<double> times;
    std::istringstream in(process_.output());
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, 9, "pts_time=") == 0) times.push_back(std::atof(line.c_str() + 9));
    }
    return times;
  }

 private:
  std::string Get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
  }
  ChildProcess process_;
  std::map<std::string, std::string> values_;
};

// A minimal RTSP client over TCP-interleaved transport. Used as a client that stops reading
// (with a tiny receive buffer, so that the server's sending to it stalls) and to time how soon
// the first IDR picture arrives.
class RawRtspClient {
 public:
  explicit RawRtspClient(int receive_buffer = 0) : receive_buffer_(receive_buffer) {}
  ~RawRtspClient() {
    if (fd_ >= 0) close(fd_);
  }

  // Reads interleaved RTP until a packet that starts an IDR picture (single NAL, STAP-A holding
  // one, or the first FU-A fragment of one). True when it came before `timeout`.
  bool WaitForIdr(int timeout_ms) {
    const int64_t deadline = velkor::MonotonicMs() + timeout_ms;
    for (;;) {
      while (pending_.size() >= 4 && pending_[0] != '$') pending_.erase(0, 1);
      if (pending_.size() >= 4) {
        size_t length =
            (static_cast<uint8_t>(pending_[2]) << 8) | static_cast<uint8_t>(pending_[3]);
        if (pending_.size() >= 4 + length) {
          const bool rtp_channel = pending_[1] == 0;  // interleaved=0-1: 0 RTP, 1 RTCP
          std::string packet = pending_.substr(4, length);
          pending_.erase(0, 4 + length);
          if (rtp_channel && StartsIdr(packet)) return true;
          continue;
        }
      }
      if (!ReadSome(&pending_, deadline)) return false;
    }
  }

  // DESCRIBE, SETUP (interleaved), PLAY. True when PLAY was answered with 200.
  bool Play(uint16_t port, const std::string& path) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer_ > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_, sizeof(receive_buffer_));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/" + path;
    std::string sdp;
    if (!Request("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n",
                 nullptr, &sdp)) {
      return false;
    }
    std::string control = url + "/stream=0";
    size_t at = sdp.find("a=control:stream");
    if (at != std::string::npos) {
      size_t end = sdp.find_first_of("\r\n", at);
      control = url + "/" + sdp.substr(at + 10, end - at - 10);
    }
    std::string headers;
    if (!Request("SETUP " + control +
                     " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1"
                     "\r\n\r\n",
                 &headers, nullptr)) {
      return false;
    }
    size_t session_at = headers.find("Session: ");
    if (session_at == std::string::npos) return false;
    std::string session = headers.substr(session_at + 9);
    session = session.substr(0, session.find_first_of(";\r\n"));
    return Request(
        "PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\nRange: npt=0-\r\n\r\n",
        nullptr, nullptr);
  }

 private:
  static bool StartsIdr(const std::string& rtp) {
    if (rtp.size() < 14) return false;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(rtp.data());
    size_t header = 12 + 4 * (p[0] & 0x0f);
    if (p[0] & 0x10) {  // extension
      if (rtp.size() < header + 4) return false;
      header += 4 + 4 * ((p[header + 2] << 8) | p[header + 3]);
    }
    if (rtp.size() <= header + 1) return false;
    const uint8_t* payload = p + header;
    size_t size = rtp.size() - header;
    uint8_t type = payload[0] & 0x1f;
    if (type == 5) return true;
    if (type == 28) return (payload[1] & 0x80) && (payload[1] & 0x1f) == 5;  // FU-A start
    if (type == 24) {  // STAP-A: 16-bit size, NAL, ...
      for (size_t at = 1; at + 3 <= size;) {
        size_t nal_size = (payload[at] << 8) | payload[at + 1];
        if ((payload[at + 2] & 0x1f) == 5) return true;
        at += 2 + nal_size;
      }
    }
    return false;
  }

  // Sends `request`, reads one response; true for status 200.
  bool Request(const std::string& request, std::string* headers, std::string* body) {
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return false;
    }
    std::string data;
    const int64_t deadline = velkor::MonotonicMs() + 10000;
    size_t header_end;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadSome(&data, deadline)) return false;
    }
    std::string head = data.substr(0, header_end + 4);
    size_t length = 0;
    size_t cl = head.find("Content-Length: ");
    if (cl != std::string::npos) length = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
    while (data.size() < header_end + 4 + length) {
      if (!ReadSome(&data, deadline)) return false;
    }
    if (headers != nullptr) *headers = head;
    if (body != nullptr) *body = data.substr(header_end + 4, length);
    pending_ = data.substr(header_end + 4 + length);  // interleaved data after the response
    return head.compare(0, 12, "RTSP/1.0 200") == 0;
  }

  bool ReadSome(std::string* data, int64_t deadline) {
    const int wait_ms = static_cast<int>(deadline - velkor::MonotonicMs());
    if (wait_ms <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, wait_ms) <= 0) return false;
    char buffer[2048];
    ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    data->append(buffer, static_cast<size_t>(n));
    return true;
  }

  int receive_buffer_ = 0;
  int fd_ = -1;
  std::string pending_;
};

}  // namespace testing_support
