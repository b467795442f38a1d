#include "source/tool_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/clock.h"
#include "common/logger.h"
#include "common/shell_quote.h"

namespace velkor {
namespace {

// Attempts at a free capture-file name before giving up (the name carries a millisecond
// counter, which is advanced on each collision).
constexpr int kCaptureNameAttempts = 64;

}  // namespace

void ToolCapture::SetMask(std::string secret, std::string shown) {
  secret_ = std::move(secret);
  shown_ = std::move(shown);
}

std::string ToolCapture::Prepare(const char* tool) {
  Delete();
  const std::string prefix =
      std::string("/tmp/rk3588_rtsp_") + tool + "_" + std::to_string(getpid()) + "_";
  const int64_t now_ms = MonotonicMs();
  int last_errno = 0;
  for (int i = 0; i < kCaptureNameAttempts; ++i) {
    std::string path = prefix + std::to_string(now_ms + i) + ".log";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      path_ = path;
      return path;
    }
    last_errno = errno;
    if (last_errno != EEXIST) break;
  }
  LogMessage(Logger::kWarn, "APP") << "Unable to create capture file for " << tool
                                   << " stderr under /tmp: " << std::strerror(last_errno)
                                   << "\n";
  return std::string();
}

std::string ToolCapture::ReadAndClear() {
  if (path_.empty()) return std::string();
  std::string text;
  const int fd = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[4096];
    while (true) {
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    close(fd);
  }
  Delete();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!secret_.empty()) {
    // These texts reach last_error and the log, where only the masked form may appear.
    for (size_t at = text.find(secret_); at != std::string::npos;
         at = text.find(secret_, at + shown_.size())) {
      text.replace(at, secret_.size(), shown_);
    }
  }
  return text;
}

void ToolCapture::Delete() {
  if (path_.empty()) return;
  std::remove(path_.c_str());
  path_.clear();
}

bool ToolCapture::Launch(const std::string& command, const char* tool, ToolProcess* process) {
  const std::string capture = Prepare(tool);
  const std::string redirect = capture.empty() ? "/dev/null" : ShellEscape(capture);
  return process->Start(command + " 2>" + redirect);
}

}  // namespace velkor
