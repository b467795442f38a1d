#include "source/tool_input.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/logger.h"
#include "common/shell_quote.h"
#include "source/tool_process.h"

namespace velkor {
namespace {

// What the concat demuxer may open on behalf of the list: the list itself and a network
// camera's protocols, nothing else (no http, no further lists).
constexpr char kListArguments[] =
    "-f concat -safe 0 -protocol_whitelist file,rtsp,rtsps,rtp,srtp,tcp,udp,tls,crypto ";

bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

// One token of the list, quoted as the list's reader (av_get_token) reads it back: single
// quotes, an embedded quote written as '\'' as for the shell.
std::string ListToken(const std::string& text) { return ShellEscape(text); }

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void ToolInput::Close() { fd_.reset(); }

bool ToolInput::MakeList(const std::string& location, const ToolOptions& options,
                         std::string* list) {
  if (HasLineBreak(location)) return false;
  *list = "ffconcat version 1.0\nfile " + ListToken(location) + "\n";
  for (const auto& [name, value] : options) {
    if (HasLineBreak(name) || HasLineBreak(value)) return false;
    *list += "option " + ListToken(name) + " " + ListToken(value) + "\n";
  }
  return true;
}

void ToolInput::Prepare(const std::string& location, const ToolOptions& options, bool hide,
                        const char* tool, const char* input_flag) {
  Close();
  if (hide) {
    std::string list;
    const char* reason = nullptr;
    if (!MakeList(location, options, &list)) {
      reason = "the address holds a line break";
    } else {
      fd_.reset(memfd_create("tesmora-input", MFD_CLOEXEC));
      if (!fd_.valid() || !WriteAll(fd_.get(), list)) {
        reason = std::strerror(errno);
        Close();
      }
    }
    if (fd_.valid()) {
      arguments_ =
          kListArguments + std::string(input_flag) + "/dev/fd/" + std::to_string(kToolInputFd);
      return;
    }
    LogMessage(Logger::kWarn, "APP")
        << "Cannot keep the RTSP credentials off the " << tool << " command line (" << reason
        << "): other local users can read them in the process list while " << tool << " runs\n";
  }
  arguments_.clear();
  for (const auto& [name, value] : options)
    arguments_ += "-" + name + " " + ShellEscape(value) + " ";
  arguments_ += input_flag + ShellEscape(location);
}

std::vector<ToolOptions> InputAttempts(bool local_file, const ToolOptions& options) {
  if (local_file) return {ToolOptions()};
  ToolOptions tcp = options;
  tcp.emplace_back("rtsp_transport", "tcp");
  return {tcp, options};
}

}  // namespace velkor
