#include "common/logger.h"

#include <chrono>
#include <ctime>
#include <exception>
#include <iomanip>
#include <iostream>
#include <thread>

namespace velkor {

Logger& Logger::Instance() {
  // Built on first use, which C++ makes thread-safe.
  static Logger instance;
  return instance;
}

const char* Logger::ToString(Level level) {
  switch (level) {
    case kDebug:
      return "DEBUG";
    case kInfo:
      return "INFO";
    case kWarn:
      return "WARN";
    case kError:
      return "ERROR";
    default:
      return "UNKNOWN";
  }
}

std::string Logger::FormatTimestamp(std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  const std::time_t seconds = static_cast<std::time_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  std::ostringstream out;
  // Zero padding keeps the milliseconds three digits wide: 7 is written as .007.
  out << std::put_time(&local, "%Y-%m-%d %H:%M:%S") << '.' << std::setw(3) << std::setfill('0')
      << millis;
  return out.str();
}

void Logger::Log(Level level, const std::string& tag, const std::string& text) {
  if (level == kInfo && !verbose()) return;

  std::ostringstream line;
  line << FormatTimestamp(std::chrono::system_clock::now()) << " [" << ToString(level)
       << "][tid=" << std::this_thread::get_id() << "][" << tag << "] " << text << '\n';
  // One write per line: other writers of the same stream (a library printing whole lines of
  // its own) can then never land inside one of ours.
  const std::string composed = line.str();

  MutexLock lock(mutex_);
  std::ostream& out = level == kError ? std::cerr : std::cout;
  // Flushed at once: a pipe or a journal reading the output has each line when it is written,
  // and a crash loses none.
  out << composed << std::flush;
}

// A message built disabled stays so even if verbose changes later; its text is still streamed,
// then discarded.
LogMessage::LogMessage(Logger::Level level, std::string tag, bool force)
    : level_(level),
      tag_(std::move(tag)),
      enabled_(force || level != Logger::kInfo || Logger::Instance().verbose()) {}

LogMessage::~LogMessage() {
  if (!enabled_) return;
  // An exception must not leave a destructor, so a failed write ends the program.
  try {
    Logger::Instance().Log(level_, tag_, stream_.str());
  } catch (...) {
    std::terminate();
  }
}

}  // namespace velkor
