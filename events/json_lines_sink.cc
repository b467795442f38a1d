#include "events/json_lines_sink.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/logger.h"

namespace velkor {

bool JsonLinesSink::Open(const std::string& path, std::string* error) {
  // Never blocking: opening a FIFO nobody reads would wait for a reader for ever, and a write to
  // a full pipe would hold the detection worker (and with it the stop).
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644));
  if (!fd.valid()) {
    *error = "cannot open events file " + path + ": " +
             (errno == ENXIO ? std::string("a FIFO with no reader (start its reader first)")
                             : std::string(std::strerror(errno)));
    return false;
  }
  struct stat st {};
  regular_ = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  fd_ = std::move(fd);
  path_ = path;
  return true;
}

void JsonLinesSink::OnEvent(const TrackEvent& event) {
  WriteLine(TrackEventJson(event, camera_) + "\n");
}

void JsonLinesSink::OnInputState(bool up, double time) {
  WriteLine(InputStateJson(up, time, camera_) + "\n");
}

void JsonLinesSink::WriteLine(const std::string& line) {
  MutexLock lock(mutex_);
  if (!fd_.valid()) return;
  // Whole lines or nothing: a file that fills up (a full disk, a size limit) takes part of a
  // line; that part is cut off again, so that the next line does not continue it. A pipe takes
  // a line of up to PIPE_BUF bytes whole or not at all.
  const off_t end = regular_ ? lseek(fd_.get(), 0, SEEK_END) : -1;
  const ssize_t written = regular_ ? write(fd_.get(), line.data(), line.size()) : WriteToPipe(line);
  if (written == static_cast<ssize_t>(line.size())) return;
  const int reason = written < 0 ? errno : ENOSPC;
  if (written > 0 && end >= 0) {
    if (ftruncate(fd_.get(), end) != 0) {
      // Not even that: end the piece with a line break, so that only this line is lost.
      (void)!write(fd_.get(), "\n", 1);
    }
  }
  // A full disk or a reader that does not keep up must not stop the video; say so now and then.
  if (LogThinned(++write_failures_)) {
    LogMessage(Logger::kWarn, "EVENTS")
        << "cannot write events file " << path_ << ": " << std::strerror(reason)
        << " (failures=" << write_failures_.load() << ")\n";
  }
}

ssize_t JsonLinesSink::WriteToPipe(const std::string& line) {
  // A reader that went away raises SIGPIPE, which would end the process: it is held back for this
  // write and taken if it came, and the write fails with EPIPE instead.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  const ssize_t written = write(fd_.get(), line.data(), line.size());
  const int reason = errno;
  if (written < 0 && reason == EPIPE) {
    const timespec now{};
    sigtimedwait(&pipe_signal, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = reason;
  return written;
}

void JsonLinesSink::Close() {
  MutexLock lock(mutex_);
  fd_.reset();
}

}  // namespace velkor
