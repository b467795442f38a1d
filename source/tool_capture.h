// ToolCapture: the file that receives an external tool's standard error (ffprobe, ffmpeg), one
// at a time. Preparing a new capture deletes the previous file; reading a capture deletes it.
// Names are "/tmp/rk3588_rtsp_<tool>_<pid>_<monotonic ms>.log"; each file is created here,
// exclusively and without following links, before the shell redirects into it, so a file or
// link planted under /tmp is never truncated, followed or read, and only this user can read it.
//
// The tools echo the location they were given: a location carrying credentials is replaced by
// its masked form in every text read back (SetMask).
//
// Threading: one thread uses an instance. The destructor deletes a leftover file.
#pragma once

#include <string>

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

  // Creates a fresh, empty capture file for `tool` (mode 0600) after deleting the previous one,
  // remembers it and returns its path; empty (with a WARN line) when none could be created.
  std::string Prepare(const char* tool);
  // Reads the current capture file, deletes it and forgets it; trailing line ends removed,
  // the secret masked. Empty when there is no capture.
  std::string ReadAndClear();
  // Deletes the current capture file, if any.
  void Delete();
  // Runs `command` through the shell with its standard error captured into a fresh file for
  // `tool` (discarded when no file could be made); false when the shell could not be started.
  bool Launch(const std::string& command, const char* tool, ToolProcess* process);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string secret_;
  std::string shown_;
};

}  // namespace velkor
