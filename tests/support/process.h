// Test helpers for programs and the machine: run a program with a bound on its time and collect
// its output, keep a child running beside a test, scratch folders, free TCP ports, bounded waits,
// file contents, log capture, and the bookkeeping that checks a component left nothing behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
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
// `extra_env` entries (NAME=value) are added to, or replace, this process's environment.
ProcessResult RunProcess(const std::vector<std::string>& argv, int timeout_ms,
                         const std::vector<std::string>& extra_env = {});
// Runs `command` through /bin/sh, as RunProcess.
ProcessResult RunShell(const std::string& command, int timeout_ms = 60000);

// How a ChildProcess that captures its output is started.
struct ChildOptions {
  std::vector<std::string> extra_env;  // NAME=value, as for RunProcess
  bool capture_stderr = false;         // into output() too; otherwise the test's own stderr
  // Standard input is a pipe held open until the child is killed: a child that ends at end of
  // file of its input then never outlives a test that crashes.
  bool stdin_pipe = false;
};

// A child left running beside the test, in a process group of its own, with no standard input
// unless asked. Its output goes to files, or is captured in memory (collected by Wait and Drain).
// The destructor stops the group (SIGTERM, SIGKILL after 5 s) and reaps the child, so that no test
// leaves a process, or a file the program would have deleted on a clean stop, behind.
// Started once; used from the test's thread only.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Output captured in memory.
  bool Start(const std::vector<std::string>& argv, const ChildOptions& options = ChildOptions());
  // Standard output and error written to these files.
  bool Start(const std::vector<std::string>& argv, const std::string& out_path,
             const std::string& err_path, const std::vector<std::string>& extra_env = {});

  // Collects output until the child exits or `timeout_ms` passes. Returns its status as in
  // ProcessResult, or -1 while it still runs.
  int Wait(int timeout_ms);
  // Reads the captured output that is available, waiting up to `wait_ms` for the first bytes.
  void Drain(int wait_ms);
  // Signals the child's process group.
  void Kill(int signal_number);
  // Writes `text` to the child's standard input (started with stdin_pipe); false when it cannot.
  bool WriteInput(const std::string& text);

  // True from a successful Start until Wait has seen the child exit.
  bool running() const { return pid_ > 0 && exit_code_ < 0; }
  pid_t pid() const { return pid_; }
  int exit_code() const { return exit_code_; }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int exit_code_ = -1;
  int out_fd_ = -1;    // read end of the captured output
  int stdin_fd_ = -1;  // write end of the child's stdin pipe
  std::string output_;
};

// A fresh folder under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A TCP port that was free on every address a moment ago, nothing listening on it, and outside
// the range the kernel takes the local ports of outgoing connections from (so that no client of
// a test running beside can take it before the server binds it); -1 when none could be had.
int FreeTcpPort();
// A TCP socket listening on 127.0.0.1 at a port the system picked (stored in `*port`), or -1. The
// caller closes it.
int ListenOnFreePort(int* port);
// True when something accepts TCP connections on 127.0.0.1:port.
bool PortAccepts(int port);

// Polls `condition` until it holds (true) or `timeout_ms` passes (false).
bool WaitFor(int timeout_ms, const std::function<bool()>& condition);
// The factor every WaitFor bound is multiplied by: TESMORA_TEST_TIME_SCALE (a whole number, at
// least 1; default 1). Slow hosts such as an emulated CPU set it instead of each test raising
// its own bounds.
int TimeScale();

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
std::vector<uint8_t> ReadBytes(const std::string& path);
// The names in a folder, sorted, without "." and "..". Empty when it cannot be read.
std::vector<std::string> ListDir(const std::string& dir);
// Replaces the file; true when every byte was written.
bool WriteFile(const std::string& path, const std::string& text);
bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// How many times `needle` starts in `text` (overlapping matches count).
size_t CountOccurrences(const std::string& text, const std::string& needle);

// Entries in a /proc/self directory ("task" for threads, "fd" for descriptors), -1 on failure.
int CountProcEntries(const char* what);
// Pids of the live children of this process, except `ignore`.
std::vector<pid_t> ChildProcesses(pid_t ignore = -1);
// Capture files that the sources' external tools (ffmpeg) of process `pid` keep under /tmp.
std::vector<std::string> CaptureFilesOf(pid_t pid);

// Captures everything written to stdout and stderr (the logger's output) between construction
// and Stop, which returns it (stdout first) and, called again, returns the same text.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string Stop();

 private:
  bool stopped_ = false;
  std::string text_;
};

}  // namespace testing_support
