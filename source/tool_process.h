// ToolProcess runs one external tool (ffmpeg, ffprobe) through the shell with its standard
// output on a pipe, its standard error into a given descriptor, and keeps the process id, so that the tool can be stopped rather than
// waited for: reads wait in short slices with a deadline and give up when a stop is requested,
// and Stop ends the tool (SIGTERM, then SIGKILL after a bound) and reaps it. The tool runs in
// its own process group, so a Ctrl-C at the terminal reaches tesmora only, which then stops it;
// it is killed by the system when tesmora dies (SIGKILL included), so it never outlives it.
//
// Threading: one thread uses an instance. Not copyable; the destructor stops the tool.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/unique_fd.h"

namespace velkor {

// The descriptor number at which a tool finds ToolFds::input_fd ("/dev/fd/3").
constexpr int kToolInputFd = 3;

// Descriptors handed to a tool; -1 for none. Borrowed: the caller keeps and closes them.
struct ToolFds {
  int stderr_fd = -1;  // the tool's standard error (/dev/null when -1)
  int input_fd = -1;   // opened as kToolInputFd in the tool
};

class ToolProcess {
 public:
  enum class ReadResult { kData, kEnd, kTimeout, kStopped, kError };

  ToolProcess() = default;
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  // Starts `/bin/sh -c "exec <command>"` with `fds`; the command's own redirections stay in
  // effect. Must be called on the thread that later stops the tool (see the .cc). False when
  // the pipe or the process cannot be made (errno kept).
  bool Start(const std::string& command, const ToolFds& fds = ToolFds());
  // Reads up to `capacity` bytes, waiting until some arrive, the output ends, `deadline_ms`
  // (velkor::MonotonicMs; 0: none) passes, or a stop is requested. `*count` gets the bytes
  // read for kData.
  ReadResult Read(uint8_t* buffer, size_t capacity, int64_t deadline_ms, size_t* count);
  // Closes the pipe, asks the tool to end (SIGTERM to its group) unless it has already, waits
  // up to one second, then kills it (SIGKILL), and reaps it. Returns its wait status, or -1
  // when nothing ran. Safe to repeat.
  int Stop();
  // Waits for the tool to end by itself after its output ended (bounded like Stop).
  int Wait();

  bool running() const { return pid_ > 0; }

 private:
  int Reap(bool ask_to_end);

  pid_t pid_ = -1;
  UniqueFd fd_;
};

}  // namespace velkor
