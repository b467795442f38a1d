// Process-wide line logger. Code writes one message per statement through a LogMessage
// temporary: stream the text into it and its destructor hands it to Logger::Log, which stamps
// local time, level, thread and tag and writes the whole line (stderr for ERROR, stdout
// otherwise) under one mutex, so lines from different threads never interleave.
//
// `verbose` is set once by main before any other thread exists; without it INFO is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/thread_annotations.h"

namespace velkor {

class Logger {
 public:
  enum Level : int32_t {
    kDebug = 0,
    kInfo = 1,
    kWarn = 2,
    kError = 3,
  };

  static Logger& Instance();
  static const char* ToString(Level level);  // "DEBUG" ... "ERROR", "UNKNOWN" otherwise
  // Local time as "YYYY-MM-DD HH:MM:SS.mmm".
  static std::string FormatTimestamp(std::chrono::system_clock::time_point when);

  // Writes "YYYY-MM-DD HH:MM:SS.mmm [LEVEL][tid=N][tag] text" and a newline. The text is used
  // as given, so a text ending in "\n" leaves an empty line after it.
  void Log(Level level, const std::string& tag, const std::string& text);

  void SetVerbose(bool verbose) { verbose_.store(verbose, std::memory_order_relaxed); }
  bool verbose() const { return verbose_.load(std::memory_order_relaxed); }

 private:
  Logger() = default;

  Mutex mutex_;  // serialises the writing of whole lines
  // Written once by main before other threads start; atomic so tests may flip it safely.
  std::atomic<bool> verbose_{false};
};

// One message: LogMessage(Logger::kWarn, "APP") << "text " << 42 << "\n";
class LogMessage {
 public:
  LogMessage(Logger::Level level, std::string tag, bool force = false);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostringstream& stream() { return stream_; }

  template <typename T>
  LogMessage& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }

 private:
  Logger::Level level_;
  std::string tag_;
  bool enabled_;
  std::ostringstream stream_;
};

// Thinning of a line that repeats: true for occurrences 1 to `first`, then every `every`th
// (`n` counts from 1). The default suits failures that may pass: the first five, then every
// hundredth.
inline bool LogThinned(uint64_t n, uint64_t first = 5, uint64_t every = 100) {
  return n <= first || (every > 0 && n % every == 0);
}

}  // namespace velkor
