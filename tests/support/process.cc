/*
 * Runs programs for tests and answers questions about the files, ports and processes of the
 * machine. RunProcess and ChildProcess both start their child through Spawn, which gives it a
 * process group of its own, so a signal sent to the negated pid also reaches the helpers it
 * started there. RunProcess holds its pipes and reaps the child within one call. ChildProcess
 * keeps the pid, pipe ends and collected text between calls: one Start, then Wait, Drain or
 * WriteInput, with the destructor ending whatever still runs.
 */
#include "tests/support/process.h"

#include "common/clock.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

extern char** environ;

namespace testing_support {
namespace {

using velkor::MonotonicMs;

// Folds a wait status into one number: exit status 3 gives 3, death by SIGKILL gives 128 + 9 =
// 137. Neither result is negative, which lets ChildProcess use a negative code for "not exited
// yet".
int StatusToCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Forks and execs argv in a new process group. Standard input comes from `in_fd` (/dev/null when
// -1), output goes to `out_fd` and `err_fd` (inherited when -1).
pid_t Spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd,
            const std::vector<std::string>& extra_env) {
  // These pointers borrow the strings of `argv`, which must hold at least the program name because
  // args[0] is what gets executed.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The environment is built before fork: the child only calls async-signal-safe functions.
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    bool overridden = false;
    for (const auto& extra : extra_env) {
      const size_t eq = extra.find('=');
      // Comparing eq + 1 characters includes the '=': "PATH=/x" replaces PATH but leaves a
      // variable named PATHS alone. An entry without '=' replaces nothing.
      if (eq != std::string::npos && std::strncmp(*e, extra.c_str(), eq + 1) == 0)
        overridden = true;
    }
    if (!overridden) env.push_back(*e);
  }
  for (const auto& extra : extra_env) env.push_back(const_cast<char*>(extra.c_str()));
  env.push_back(nullptr);
  const pid_t pid = fork();
  // The parent returns here, also with -1 when fork failed; only the child goes on.
  if (pid != 0) return pid;
  // Makes the child's pid the id of its group, which every kill(-pid) in the callers relies on.
  setpgid(0, 0);
  // The copies dup2 makes do not carry close-on-exec, so the standard streams survive the exec
  // while the O_CLOEXEC pipe ends they came from are closed.
  dup2(in_fd >= 0 ? in_fd : open("/dev/null", O_RDONLY), STDIN_FILENO);
  if (out_fd >= 0) dup2(out_fd, STDOUT_FILENO);
  if (err_fd >= 0) dup2(err_fd, STDERR_FILENO);
  execvpe(args[0], args.data(), env.data());
  // Reached only when the exec failed. _exit skips the exit handlers and stdio buffers inherited
  // from the test; 127 is also the shell's code for a command not found.
  _exit(127);
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, int timeout_ms,
                         const std::vector<std::string>& extra_env) {
  ProcessResult result;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  const pid_t pid = Spawn(argv, -1, out_pipe[1], err_pipe[1], extra_env);
  // The parent's write ends have to go, or the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  const int64_t deadline = MonotonicMs() + timeout_ms;
  // Both pipes are polled together: a child blocked on a full stderr pipe would never finish if
  // only stdout were being read.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buffer[4096];
  // The loop ends when both pipes reach end of file, so a descendant that still holds one open
  // keeps it going until the deadline.
  while (open_fds > 0) {
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
    // An interrupted poll starts over with the time that is left.
    if (poll(fds, 2, static_cast<int>(left)) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up leads to a read as well, because data may still be in the pipe; the read that
      // returns 0 then closes it.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe can keep its place in the array.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = StatusToCode(status);
  return result;
}

ProcessResult RunShell(const std::string& command, int timeout_ms) {
  return RunProcess({"/bin/sh", "-c", command}, timeout_ms);
}

ChildProcess::~ChildProcess() {
  // A polite stop first, so that a program under test cleans up after itself (tesmora deletes
  // its tools' capture files under /tmp); whatever ignores it for 5 s is killed.
  if (running()) {
    kill(-pid_, SIGTERM);
    // Wait goes on draining the captured output, so a child blocked on a full pipe can still get
    // to its clean stop.
    if (Wait(5000) < 0) {
      kill(-pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (stdin_fd_ >= 0) close(stdin_fd_);
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const ChildOptions& options) {
  // pid_ is not reset after the child exits, so an object cannot be started a second time.
  if (pid_ > 0) return false;
  int out_pipe[2];
  // Without a stdin pipe both ends stay -1: Spawn then uses /dev/null and WriteInput returns
  // false.
  int in_pipe[2] = {-1, -1};
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  if (options.stdin_pipe && pipe2(in_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return false;
  }
  pid_ = Spawn(argv, in_pipe[0], out_pipe[1], options.capture_stderr ? out_pipe[1] : -1,
               options.extra_env);
  close(out_pipe[1]);
  if (in_pipe[0] >= 0) close(in_pipe[0]);
  out_fd_ = out_pipe[0];
  stdin_fd_ = in_pipe[1];
  // Drain reads until nothing is left, which would block on an open but empty pipe without
  // O_NONBLOCK.
  fcntl(out_fd_, F_SETFL, fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
  return pid_ > 0;
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& out_path,
                         const std::string& err_path, const std::vector<std::string>& extra_env) {
  if (pid_ > 0) return false;
  const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd >= 0 && err_fd >= 0) pid_ = Spawn(argv, -1, out_fd, err_fd, extra_env);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  return pid_ > 0;
}

int ChildProcess::Wait(int timeout_ms) {
  // Once the child is reaped its pid must not be waited for again, so the stored code is returned;
  // before a Start that is -1.
  if (!running()) return exit_code_;
  const int64_t deadline = MonotonicMs() + timeout_ms;
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = StatusToCode(status);
      // Picks up what the child wrote just before it exited.
      Drain(0);
      return exit_code_;
    }
    // Checked after waitpid, so a timeout of 0 still looks at the child once.
    if (MonotonicMs() >= deadline) return -1;
    if (out_fd_ >= 0) {
      // The wait inside Drain doubles as the pause between checks. After end of file out_fd_ is -1
      // and the sleep takes over, which keeps the loop from spinning.
      Drain(20);
    } else {
      velkor::SleepMs(20);
    }
  }
}

void ChildProcess::Drain(int wait_ms) {
  if (out_fd_ < 0) return;
  pollfd pfd{out_fd_, POLLIN, 0};
  if (poll(&pfd, 1, wait_ms) <= 0) return;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out_fd_, buffer, sizeof(buffer))) > 0)
    output_.append(buffer, static_cast<size_t>(n));
  // A negative result usually means the pipe is empty but still open, so the descriptor is kept
  // for the next call.
  if (n == 0) {  // end of file: nothing more will come
    close(out_fd_);
    out_fd_ = -1;
  }
}

void ChildProcess::Kill(int signal_number) {
  // Without the check, the initial pid_ of -1 would turn into a signal to process 1.
  if (running()) kill(-pid_, signal_number);
}

bool ChildProcess::WriteInput(const std::string& text) {
  if (stdin_fd_ < 0) return false;
  // write may take only part of the text, so the loop continues from where it stopped.
  for (size_t written = 0; written < text.size();) {
    const ssize_t n = write(stdin_fd_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tesmora-test-XXXXXX";
  // mkdtemp fills in the X characters in place. On failure path_ stays empty, and the destructor
  // then removes nothing.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  // The error_code overload reports failures without throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

namespace {

// An IPv4 socket address: `host` in host byte order (INADDR_LOOPBACK, INADDR_ANY), `port`.
sockaddr_in Ipv4Address(uint32_t host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(host);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// The lowest of the ports the kernel hands out as the local end of outgoing connections.
int LowestEphemeralPort() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  // Stays in force when the file cannot be opened.
  int low = 32768;
  range >> low;
  return low;
}

// Whether a listening socket can be bound at `port` on every address, as the servers under test
// bind their ports.
bool PortFree(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in addr = Ipv4Address(INADDR_ANY, port);
  const bool free = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return free;
}

}  // namespace

int ListenOnFreePort(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Port 0 lets the kernel choose; getsockname then reads the choice back.
  sockaddr_in addr = Ipv4Address(INADDR_LOOPBACK, 0);
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

int FreeTcpPort() {
  // A port the kernel could give to any outgoing connection (a client of another test running
  // at the same time) may be taken between this pick and the server's own bind: the pick is
  // made below that range, at random so that tests picking together seldom pick alike.
  const int low = LowestEphemeralPort();
  constexpr int kLowest = 10000;
  // With low at 32768 the picks run from 10000 to 32767. With low at 10500 only 500 ports would
  // remain, so the kernel's choice below is used instead.
  if (low - kLowest >= 1000) {
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<int> pick(kLowest, low - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int port = pick(random);
      if (PortFree(port)) return port;
    }
  }
  // Also reached when all 200 picks were taken.
  int port = -1;
  const int fd = ListenOnFreePort(&port);
  if (fd < 0) return -1;
  close(fd);
  return port;
}

bool PortAccepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in addr = Ipv4Address(INADDR_LOOPBACK, port);
  // The server under test sees this as a connection that opens and closes without sending
  // anything.
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

int TimeScale() {
  const char* text = std::getenv("TESMORA_TEST_TIME_SCALE");
  // atoi gives 0 for text that is not a number, which the next line turns into 1.
  const int scale = text != nullptr ? std::atoi(text) : 1;
  return scale >= 1 ? scale : 1;
}

bool WaitFor(int timeout_ms, const std::function<bool()>& condition) {
  // Widened before multiplying so that a large bound cannot overflow int; 5000 ms at scale 4 waits
  // up to 20000 ms.
  const int64_t deadline = MonotonicMs() + static_cast<int64_t>(timeout_ms) * TimeScale();
  for (;;) {
    // Tested before the deadline, so the condition is evaluated at least once even with a timeout
    // of 0.
    if (condition()) return true;
    if (MonotonicMs() >= deadline) return false;
    velkor::SleepMs(10);
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  const std::string text = ReadFile(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(file);
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  return WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

size_t CountOccurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  // Advancing by one character finds overlaps: "aa" occurs twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

int CountProcEntries(const char* what) {
  DIR* dir = opendir((std::string("/proc/self/") + what).c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - (std::string(what) == "fd" ? 1 : 0);  // the directory's own descriptor
}

std::vector<pid_t> ChildProcesses(pid_t ignore) {
  std::vector<pid_t> children;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return children;
  const pid_t self = getpid();
  while (dirent* entry = readdir(dir)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    // Names that are not numbers become 0 here and are skipped.
    if (pid <= 0 || pid == ignore) continue;
    const std::string text = ReadFile("/proc/" + std::string(entry->d_name) + "/stat");
    // The command name stands in parentheses and may itself contain spaces or ')', so parsing
    // starts after the last one: "12 (a) b) S 7" yields state S and parent 7. A process that
    // vanished meanwhile reads as empty text and is skipped.
    const size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream fields(text.substr(close_paren + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == self) children.push_back(pid);
  }
  closedir(dir);
  return children;
}

std::vector<std::string> CaptureFilesOf(pid_t pid) {
  std::vector<std::string> files;
  // The underscores on both sides keep pid 12 from matching a file of pid 123.
  const std::string marker = "_" + std::to_string(pid) + "_";
  DIR* dir = opendir("/tmp");
  if (dir == nullptr) return files;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind("rk3588_rtsp_", 0) == 0 && name.find(marker) != std::string::npos) {
      files.push_back("/tmp/" + name);
    }
  }
  closedir(dir);
  return files;
}

// googletest allows one capture per stream at a time, so two of these objects must not overlap.
LogCapture::LogCapture() {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
}

// Gives stdout and stderr back even when the test never called Stop.
LogCapture::~LogCapture() { Stop(); }

std::string LogCapture::Stop() {
  if (stopped_) return text_;
  // Each capture can be fetched only once, so later calls, including the destructor's, take the
  // early return.
  stopped_ = true;
  text_ = testing::internal::GetCapturedStdout();
  text_ += testing::internal::GetCapturedStderr();
  return text_;
}

}  // namespace testing_support
