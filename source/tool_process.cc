#include "source/tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/clock.h"
#include "common/stop_request.h"

extern char** environ;

namespace velkor {
namespace {

// Longest single wait, so that a stop request is seen within this time.
constexpr int kSliceMs = 100;
// How long a tool gets to end after SIGTERM before it is killed.
constexpr int64_t kEndGraceMs = 1000;

}  // namespace

ToolProcess::~ToolProcess() { Stop(); }

bool ToolProcess::Start(const std::string& command) {
  Stop();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  // The tool starts with default signal handling whatever this process installed.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  const std::string script = "exec " + command;
  char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                        nullptr};
  pid_t pid = -1;
  const int result = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(fds[1]);
  if (result != 0) {
    close(fds[0]);
    errno = result;
    return false;
  }
  pid_ = pid;
  fd_ = fds[0];
  return true;
}

ToolProcess::ReadResult ToolProcess::Read(uint8_t* buffer, size_t capacity, int64_t deadline_ms,
                                          size_t* count) {
  *count = 0;
  if (fd_ < 0) return ReadResult::kError;
  for (;;) {
    if (StopRequested()) return ReadResult::kStopped;
    int wait_ms = kSliceMs;
    if (deadline_ms != 0) {
      const int64_t now = MonotonicMs();
      if (now >= deadline_ms) return ReadResult::kTimeout;
      wait_ms = static_cast<int>(std::min<int64_t>(deadline_ms - now, kSliceMs));
    }
    pollfd entry{fd_, POLLIN, 0};
    const int ready = poll(&entry, 1, wait_ms);
    if (ready < 0 && errno != EINTR) return ReadResult::kError;
    if (ready <= 0) continue;
    const ssize_t n = read(fd_, buffer, capacity);
    if (n > 0) {
      *count = static_cast<size_t>(n);
      return ReadResult::kData;
    }
    if (n == 0) return ReadResult::kEnd;
    if (errno != EINTR && errno != EAGAIN) return ReadResult::kError;
  }
}

int ToolProcess::Stop() { return Reap(true); }

int ToolProcess::Wait() { return Reap(false); }

int ToolProcess::Reap(bool ask_to_end) {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == 0 && ask_to_end) kill(-pid_, SIGTERM);
  const int64_t give_up = MonotonicMs() + kEndGraceMs;
  while (done == 0 && MonotonicMs() < give_up) {
    SleepMs(5);
    done = waitpid(pid_, &status, WNOHANG);
  }
  if (done == 0) {
    kill(-pid_, SIGKILL);
    done = waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  return done > 0 ? status : -1;
}

}  // namespace velkor
