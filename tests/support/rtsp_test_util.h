// Helpers of the RTSP publishing tests: H.264 test streams made by ffmpeg, child processes
// (ffprobe/ffmpeg clients) with bounded waits, key=value output parsing, free ports.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/mediakit/h264_annexb.h"

namespace rtsp_test {

inline std::string MediaDir() {
  std::string dir = std::string(TESMORA_BINARY_DIR) + "/test-media";
  mkdir(dir.c_str(), 0755);
  return dir;
}

// An Annex-B H.264 stream of `frames` pictures (testsrc2, no B-frames, an IDR every `gop`
// pictures), split into access units; the first unit carries SPS/PPS. Empty on failure.
inline std::vector<std::vector<uint8_t>> MakeH264Units(int width, int height, int frames,
                                                        int gop, int fps = 30) {
  std::ostringstream name;
  name << MediaDir() << "/testsrc_" << width << "x" << height << "_" << frames << "f_g" << gop
       << "_" << fps << ".h264";
  const std::string path = name.str();
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || info.st_size == 0) {
    std::ostringstream cmd;
    cmd << "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" << width << "x" << height
        << ":rate=" << fps << " -frames:v " << frames
        << " -c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -g " << gop
        << " -keyint_min " << gop << " -sc_threshold 0 -pix_fmt yuv420p -f h264 '" << path
        << ".tmp" << getpid() << "' && mv '" << path << ".tmp" << getpid() << "' '" << path << "'";
    // Test processes run in parallel: each writes its own temporary file and the rename is
    // atomic, so a reader sees either nothing or a whole stream.
    if (std::system(cmd.str().c_str()) != 0 && (stat(path.c_str(), &info) != 0 || info.st_size == 0)) {
      return {};
    }
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return mediakit::SplitAccessUnits(bytes.data(), bytes.size());
}

inline bool IsIdrUnit(const std::vector<uint8_t>& unit) {
  for (const auto& nal : mediakit::FindNalUnits(unit.data(), unit.size())) {
    if (nal.type == mediakit::kNalIdr) return true;
  }
  return false;
}

// A child process running `command` through /bin/sh (use "exec prog ..." so that the pid is
// the program's), its standard output captured (standard error too when asked).
class ChildProcess {
 public:
  explicit ChildProcess(const std::string& command, bool capture_stderr = false) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      if (capture_stderr) dup2(fds[1], STDERR_FILENO);
      int null_fd = open("/dev/null", O_RDONLY);
      dup2(null_fd, STDIN_FILENO);
      close(fds[0]);
      close(fds[1]);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    out_fd_ = fds[0];
    fcntl(out_fd_, F_SETFL, fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
  }
  ~ChildProcess() {
    Kill();
    Wait(std::chrono::seconds(5));
    if (out_fd_ >= 0) close(out_fd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !exited_; }

  // Collects output until the process exits or `timeout` passes. True when it exited.
  bool Wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && !exited_) {
      Drain(50);
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    Drain(0);
    return exited_;
  }

  // Reads what is available, waiting up to `wait_ms` for the first bytes.
  void Drain(int wait_ms) {
    if (out_fd_ < 0) return;
    pollfd pfd{out_fd_, POLLIN, 0};
    if (poll(&pfd, 1, wait_ms) <= 0) return;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out_fd_, buffer, sizeof(buffer))) > 0) output_.append(buffer, n);
  }

  void Kill(int signal_number = SIGKILL) {
    if (pid_ > 0 && !exited_) kill(pid_, signal_number);
  }

  const std::string& output() const { return output_; }
  int exit_code() const { return exit_code_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool exited_ = false;
  int exit_code_ = -1;
  std::string output_;
};

// "key=value" lines (ffprobe -of default=nw=1) as a map; later keys win.
inline std::map<std::string, std::string> ParseKeyValues(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// ffprobe reading the whole stream at `url` and reporting codec, size and decoded frames, and
// with `frame_times` each decoded picture's presentation time ("pts_time=" lines).
inline std::string ProbeCommand(const std::string& url, const std::string& transport,
                                bool frame_times = false) {
  return "exec timeout -s KILL 60 ffprobe -v error -rtsp_transport " + transport +
         " -timeout 10000000 -select_streams v:0 -count_frames -show_entries "
         "stream=codec_name,width,height,nb_read_frames" +
         std::string(frame_times ? ":frame=pts_time" : "") + " -of default=nw=1 '" + url + "'";
}

// A TCP port on 127.0.0.1 that was free a moment ago.
inline uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Polls `condition` every 10 ms until it holds or `timeout` passes.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace rtsp_test

namespace rtsp_test {

// The SPS/PPS of `unit` on their own (an encoder's stream header).
inline std::vector<uint8_t> ParameterSets(const std::vector<uint8_t>& unit) {
  std::vector<uint8_t> header;
  for (const auto& nal : mediakit::FindNalUnits(unit.data(), unit.size())) {
    if (nal.type == mediakit::kNalSps || nal.type == mediakit::kNalPps) {
      header.insert(header.end(), {0, 0, 0, 1});
      header.insert(header.end(), unit.begin() + nal.offset, unit.begin() + nal.offset + nal.size);
    }
  }
  return header;
}

// `unit` without its SPS/PPS, as an encoder that sends its header separately delivers it.
inline std::vector<uint8_t> WithoutParameterSets(const std::vector<uint8_t>& unit) {
  std::vector<uint8_t> out;
  for (const auto& nal : mediakit::FindNalUnits(unit.data(), unit.size())) {
    if (nal.type == mediakit::kNalSps || nal.type == mediakit::kNalPps) continue;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin() + nal.offset, unit.begin() + nal.offset + nal.size);
  }
  return out;
}

// An RTSP client (ffprobe) reading a whole stream; Finish() waits for its end and parses the
// codec, size and decoded picture count it reports.
class StreamReader {
 public:
  StreamReader(const std::string& url, const std::string& transport, bool frame_times = false)
      : process_(ProbeCommand(url, transport, frame_times)) {}

  bool Finish(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (!process_.Wait(timeout)) return false;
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

// True when something accepts TCP connections on 127.0.0.1:port.
inline bool PortAccepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

}  // namespace rtsp_test

namespace rtsp_test {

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
  bool WaitForIdr(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (pending_.size() >= 4 && pending_[0] != '$') pending_.erase(0, 1);
      if (pending_.size() >= 4) {
        size_t length = (static_cast<uint8_t>(pending_[2]) << 8) | static_cast<uint8_t>(pending_[3]);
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
    return Request("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session +
                       "\r\nRange: npt=0-\r\n\r\n",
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
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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

  bool ReadSome(std::string* data, std::chrono::steady_clock::time_point deadline) {
    int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now())
                                       .count());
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

// Entries in a /proc/self directory ("task" for threads, "fd" for descriptors).
inline int CountProcEntries(const char* what) {
  DIR* dir = opendir((std::string("/proc/self/") + what).c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - (std::string(what) == "fd" ? 1 : 0);  // the directory's own descriptor
}

}  // namespace rtsp_test
