#include "source/tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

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

bool ToolProcess::Start(const std::string& command, const ToolFds& fds) {
  Stop();
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  UniqueFd read_end(out[0]);
  UniqueFd write_end(out[1]);
  // Everything the child needs is made before fork: between fork and exec only
  // async-signal-safe calls are allowed (this process has other threads).
  const std::string script = "exec " + command;
  char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                        const_cast<char*>(script.c_str()), nullptr};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return false;  // the pipe closes, errno kept
  if (pid == 0) {
    // The tool dies with this process, however it ends (SIGKILL included): it never outlives
    // tesmora. The flag is tied to the thread that forked, which is the thread that owns this
    // instance and stops the tool anyway before it goes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the parent died before the flag was set
    setpgid(0, 0);
    // Default signal handling and an empty mask, whatever this process installed.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(signal_number, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0 ||
        dup2(write_end.get(), STDOUT_FILENO) < 0 ||
        dup2(fds.stderr_fd >= 0 ? fds.stderr_fd : null_fd, STDERR_FILENO) < 0) {
      _exit(127);
    }
    if (fds.input_fd >= 0) {
      // dup2 onto itself would keep the close-on-exec flag.
      if (fds.input_fd == kToolInputFd ? fcntl(kToolInputFd, F_SETFD, 0) < 0
                                       : dup2(fds.input_fd, kToolInputFd) < 0) {
        _exit(127);
      }
    }
    execve("/bin/sh", argv, environ);
    _exit(127);
  }
  write_end.reset();
  setpgid(pid, pid);  // also here, so that Stop can signal the group at once
  pid_ = pid;
  fd_ = std::move(read_end);
  return true;
}

ToolProcess::ReadResult ToolProcess::Read(uint8_t* buffer, size_t capacity, int64_t deadline_ms,
                                          size_t* count) {
  *count = 0;
  if (!fd_.valid()) return ReadResult::kError;
  for (;;) {
    if (StopRequested()) return ReadResult::kStopped;
    int wait_ms = kSliceMs;
    if (deadline_ms != 0) {
      const int64_t now = MonotonicMs();
      if (now >= deadline_ms) return ReadResult::kTimeout;
      wait_ms = static_cast<int>(std::min<int64_t>(deadline_ms - now, kSliceMs));
    }
    pollfd entry{fd_.get(), POLLIN, 0};
    const int ready = poll(&entry, 1, wait_ms);
    if (ready < 0 && errno != EINTR) return ReadResult::kError;
    if (ready <= 0) continue;
    const ssize_t n = read(fd_.get(), buffer, capacity);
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
  fd_.reset();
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
