#include "tests/source/source_test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velkor {
namespace test {

const char kCameraLaunch[] =
    "( videotestsrc is-live=true pattern=snow ! video/x-raw,width=320,height=240,framerate=30/1 "
    "! openh264enc bitrate=4000000 gop-size=30 ! h264parse ! rtph264pay name=pay0 pt=96 "
    "config-interval=1 "
    "audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=8000,channels=1 ! alawenc "
    "! rtppcmapay name=pay1 pt=8 )";

TempDir::TempDir() {
  std::string base = std::string(TESMORA_BINARY_DIR) + "/tests/source/scratch";
  Run("mkdir -p '" + base + "'");
  std::string pattern = base + "/t.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
}

TempDir::~TempDir() {
  if (!path_.empty()) Run("rm -rf '" + path_ + "'");
}

bool Run(const std::string& command) {
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string RunOutput(const std::string& command) {
  std::string out;
  FILE* stream = popen(command.c_str(), "r");
  if (stream == nullptr) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), stream)) > 0) out.append(buffer, n);
  pclose(stream);
  return out;
}

int DecodedFrameCount(const std::string& path, const std::string& format) {
  const std::string out = RunOutput(
      "ffprobe -v error -f " + format +
      " -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 '" +
      path + "' 2>/dev/null");
  if (out.empty()) return -1;
  return std::atoi(out.c_str());
}

bool WriteFile(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

std::vector<std::string> CaptureFilesOfThisProcess() {
  std::vector<std::string> files;
  const std::string marker = "_" + std::to_string(getpid()) + "_";
  DIR* dir = opendir("/tmp");
  if (dir == nullptr) return files;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind("rk3588_rtsp_", 0) == 0 && name.find(marker) != std::string::npos) {
      files.push_back("/tmp/" + name);
    }
  }
  closedir(dir);
  return files;
}

std::vector<pid_t> ChildProcesses(pid_t ignore) {
  std::vector<pid_t> children;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return children;
  const pid_t self = getpid();
  while (dirent* entry = readdir(dir)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0 || pid == ignore) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream fields(text.substr(close_paren + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == self) children.push_back(pid);
  }
  closedir(dir);
  return children;
}

size_t CountOccurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

LogCapture::LogCapture() {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
}

LogCapture::~LogCapture() { Stop(); }

std::string LogCapture::Stop() {
  if (!active_) return std::string();
  active_ = false;
  std::string out = testing::internal::GetCapturedStdout();
  out += testing::internal::GetCapturedStderr();
  return out;
}

ToolRecorder::ToolRecorder() {
  old_path_ = getenv("PATH") != nullptr ? getenv("PATH") : "";
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    const std::string real = RunOutput(std::string("command -v ") + tool);
    const std::string wrapper = dir_.path() + "/" + tool;
    std::ofstream file(wrapper);
    file << "#!/bin/sh\nprintf '%s\\n' \"$0 $*\" >> \"$(dirname \"$0\")/commands\"\nexec "
         << real.substr(0, real.find('\n')) << " \"$@\"\n";
    file.close();
    chmod(wrapper.c_str(), 0755);
  }
  setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
}

ToolRecorder::~ToolRecorder() { setenv("PATH", old_path_.c_str(), 1); }

std::string ToolRecorder::CommandLines() const {
  return RunOutput("cat '" + dir_.path() + "/commands' 2>/dev/null");
}

bool RtspTestServer::Start(int port, const std::vector<std::string>& extra_args,
                           const std::string& launch) {
  Stop();
  int to_child[2];
  int from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0) return false;
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return false;
  }
  std::vector<std::string> args = {std::string(TESMORA_BINARY_DIR) +
                                       "/tests/source/rtsp_test_server",
                                   "--port", std::to_string(port), "--launch", launch};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  if (pid < 0) {
    close(to_child[1]);
    close(from_child[0]);
    return false;
  }
  pid_ = pid;
  stdin_fd_ = to_child[1];

  // Wait for "READY <port>", at most 20 s.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{from_child[0], POLLIN, 0};
    if (poll(&fd, 1, 200) <= 0) continue;
    char buffer[64];
    const ssize_t n = read(from_child[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  close(from_child[0]);
  if (line.rfind("READY ", 0) != 0) {
    Stop();
    return false;
  }
  port_ = std::atoi(line.c_str() + 6);
  return port_ > 0;
}

void RtspTestServer::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

std::string RtspTestServer::Url(const std::string& path) const {
  return "rtsp://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace test
}  // namespace velkor
