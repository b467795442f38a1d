#include "events/json_lines_sink.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "common/logger.h"
#include "common/unique_fd.h"

namespace velkor {

bool JsonLinesSink::Open(const std::string& path, std::string* error) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    *error = "cannot open events file " + path + ": " + std::strerror(errno);
    return false;
  }
  file_.reset(fdopen(fd.get(), "a"));
  if (!file_) {
    *error = "cannot open events file " + path + ": " + std::strerror(errno);
    return false;
  }
  fd.release();  // the stream closes it now
  path_ = path;
  return true;
}

void JsonLinesSink::OnEvent(const TrackEvent& event) {
  if (!file_) return;
  const std::string line = TrackEventJson(event, camera_) + "\n";
  if (std::fwrite(line.data(), 1, line.size(), file_.get()) == line.size() &&
      std::fflush(file_.get()) == 0) {
    return;
  }
  // A full disk must not stop the video; say so now and then.
  if (LogThinned(++write_failures_)) {
    LogMessage(Logger::kWarn, "EVENTS")
        << "cannot write events file " << path_ << ": " << std::strerror(errno)
        << " (failures=" << write_failures_ << ")\n";
  }
  std::clearerr(file_.get());
}

void JsonLinesSink::Close() { file_.reset(); }

}  // namespace velkor
