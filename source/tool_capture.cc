#include "source/tool_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/clock.h"
#include "common/logger.h"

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

namespace {

// The fallback for a /tmp that cannot hold nameless files: a fresh name, created exclusively
// without following links, and unlinked at once.
int CreateUnlinked(const char* tool, int* error) {
  const std::string prefix =
      std::string("/tmp/rk3588_rtsp_") + tool + "_" + std::to_string(getpid()) + "_";
  const int64_t now_ms = MonotonicMs();
  for (int i = 0; i < kCaptureNameAttempts; ++i) {
    const std::string path = prefix + std::to_string(now_ms + i) + ".log";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      unlink(path.c_str());
      return fd;
    }
    *error = errno;
    if (*error != EEXIST) break;
  }
  return -1;
}

}  // namespace

int ToolCapture::Prepare(const char* tool) {
  Delete();
  int error = 0;
  fd_.reset(open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd_.valid()) {
    error = errno;
    if (error == EOPNOTSUPP || error == EISDIR) fd_.reset(CreateUnlinked(tool, &error));
  }
  if (!fd_.valid()) {
    LogMessage(Logger::kWarn, "APP") << "Unable to create capture file for " << tool
                                     << " stderr under /tmp: " << std::strerror(error) << "\n";
  }
  return fd_.get();
}

std::string ToolCapture::ReadAndClear() {
  if (!fd_.valid()) return std::string();
  std::string text;
  char buffer[4096];
  for (off_t offset = 0;;) {
    const ssize_t n = pread(fd_.get(), buffer, sizeof(buffer), offset);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
      offset += n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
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

void ToolCapture::Delete() { fd_.reset(); }

bool ToolCapture::Launch(const std::string& command, const char* tool, ToolProcess* process,
                         int input_fd) {
  ToolFds fds;
  fds.stderr_fd = Prepare(tool);
  fds.input_fd = input_fd;
  return process->Start(command, fds);
}

}  // namespace velkor
