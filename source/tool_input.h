// ToolInput: how an external tool (ffprobe, ffmpeg) is told which input to read and with which
// input options. Normally both go on its command line. A location that carries credentials
// must not: every local user can read a command line (/proc/<pid>/cmdline). It then goes, with
// its options, into an ffconcat list in an anonymous file (memfd, never on disk) that the tool
// reads from its descriptor kToolInputFd ("/dev/fd/3"); the command line only says
// "-f concat ... -i /dev/fd/3". Where that cannot be done (a location holding a line break,
// no anonymous file), the location goes on the command line after a WARN line that says so.
//
// Threading: one thread uses an instance. Not copyable; the destructor closes the file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace velkor {

// Input options of a tool: name (without the leading '-') and value, in order.
using ToolOptions = std::vector<std::pair<std::string, std::string>>;

// The input options a tool is started with, one attempt after the other: a network input first
// over TCP (`options` and rtsp_transport tcp), then with `options` as they are; a local file
// once, without options.
std::vector<ToolOptions> InputAttempts(bool local_file, const ToolOptions& options);

class ToolInput {
 public:
  ToolInput() = default;
  ToolInput(const ToolInput&) = delete;
  ToolInput& operator=(const ToolInput&) = delete;

  // Prepares `location` with `options` for `tool` (named in the WARN line), hidden in a list
  // when `hide` is set. `input_flag` comes right before the location ("-i " for ffmpeg, "" for
  // ffprobe). Replaces an earlier preparation.
  void Prepare(const std::string& location, const ToolOptions& options, bool hide, const char* tool,
               const char* input_flag);

  // The command-line part that names the input, options first, quoted for the shell.
  const std::string& arguments() const { return arguments_; }
  // The list's descriptor to hand to the tool as kToolInputFd, or -1 when there is no list.
  int fd() const { return fd_.get(); }

  // The ffconcat list naming `location` with `options`; false when a value holds a line break,
  // which the list cannot carry.
  static bool MakeList(const std::string& location, const ToolOptions& options, std::string* list);

 private:
  void Close();

  std::string arguments_;
  UniqueFd fd_;
};

}  // namespace velkor
