// Test helpers: run a program with a bound on its time and collect its output, make scratch
// folders, find free TCP ports.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

struct ProcessResult {
  int exit_code = -1;  // exit status, or 128 + signal when killed by a signal
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up in PATH) with no standard input and returns when it exits or after
// `timeout_ms`, when it is killed (SIGKILL to its process group) and `timed_out` is set.
ProcessResult RunProcess(const std::vector<std::string>& argv, int timeout_ms,
                         const std::vector<std::string>& extra_env = {});

// A child left running in its own process group, its stdout/stderr going to files.
class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  ~BackgroundProcess();  // kills the group if still running
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool Start(const std::vector<std::string>& argv, const std::string& out_path,
             const std::string& err_path, const std::vector<std::string>& extra_env = {});
  // Waits up to `timeout_ms` for the exit; returns the status as in ProcessResult, or -1.
  int Wait(int timeout_ms);
  void Kill(int signal_number);
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A fresh folder under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// ffprobe's view of the first video stream of a file or URL, with its frames counted.
struct StreamInfo {
  std::string codec;  // empty when ffprobe failed
  int width = 0;
  int height = 0;
  int frames = 0;
};
// `options` go before the location (for example {"-f", "mjpeg"}).
StreamInfo ProbeVideo(const std::string& location, const std::vector<std::string>& options = {},
                      int timeout_ms = 60000);
// Reads `seconds` of an RTSP stream over `transport` ("tcp" or "udp").
StreamInfo ProbeRtsp(const std::string& url, int seconds, const std::string& transport = "tcp");

int FreeTcpPort();
std::string ReadFile(const std::string& path);
bool WaitFor(int timeout_ms, const std::function<bool()>& condition);

}  // namespace testing_support
