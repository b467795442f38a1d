// ToolCapture: the file that receives an external tool's standard error (ffprobe, ffmpeg), one
// at a time. Preparing a new capture discards the previous one; reading a capture discards it.
// The file lives under /tmp without a name (O_TMPFILE, mode 0600), and the tool gets it as an
// open descriptor: nothing is left behind whatever ends the process (a second signal, SIGKILL),
// and a file or link planted under /tmp is never truncated, followed or read. Where /tmp
// cannot hold nameless files, the file is created as "/tmp/rk3588_rtsp_<tool>_<pid>_<ms>.log",
// exclusively and without following links, and unlinked at once, before any tool starts.
//
// The tools echo the location they were given: a location carrying credentials is replaced by
// its masked form in every text read back (SetMask).
//
// Threading: one thread uses an instance. The destructor deletes a leftover file.
#pragma once

#include <string>

#include "common/unique_fd.h"
#include "source/tool_process.h"

namespace velkor {

class ToolCapture {
 public:
  ToolCapture() = default;
  ~ToolCapture() { Delete(); }
  ToolCapture(const ToolCapture&) = delete;
  ToolCapture& operator=(const ToolCapture&) = delete;

  // Texts read back show `shown` wherever `secret` appears; an empty `secret` masks nothing.
  void SetMask(std::string secret, std::string shown);

  // Creates a fresh, empty capture file for `tool` after discarding the previous one and
  // returns its descriptor (owned by the capture); -1 (with a WARN line) when none could be
  // created.
  int Prepare(const char* tool);
  // Reads the current capture, discards it; trailing line ends removed, the secret masked.
  // Empty when there is no capture.
  std::string ReadAndClear();
  // Discards the current capture, if any.
  void Delete();
  // Runs `command` through the shell with its standard error captured into a fresh file for
  // `tool` (discarded when no file could be made) and `input_fd` as the tool's kToolInputFd;
  // false when the shell could not be started.
  bool Launch(const std::string& command, const char* tool, ToolProcess* process,
              int input_fd = -1);

  // The current capture's descriptor, -1 when there is none.
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::string secret_;
  std::string shown_;
};

}  // namespace velkor
