/*
 * Runs a tool with "-version", gathers its output until the read loop ends, and keeps the parsed
 * major version in a process-wide map keyed by tool name.
 */
#include "source/ffmpeg_version.h"

#include <map>

#include "common/clock.h"
#include "common/shell_quote.h"
#include "common/thread_annotations.h"
#include "source/tool_process.h"

namespace velkor {
namespace {

// Bound on asking a tool for its version (it answers at once when it runs at all).
constexpr int64_t kVersionQueryMs = 5000;

}  // namespace

int ToolLibavformatMajor(const std::string& tool) {
  static Mutex mutex;
  static std::map<std::string, int>* known GUARDED_BY(mutex) = new std::map<std::string, int>();
  // Held through the whole query, so a concurrent caller, even for another tool, waits instead of
  // starting a second process.
  MutexLock lock(mutex);
  const auto found = known->find(tool);
  if (found != known->end()) return found->second;
  ToolProcess process;
  std::string text;
  if (process.Start(ShellEscape(tool) + " -hide_banner -version 2>/dev/null")) {
    const int64_t deadline = MonotonicMs() + kVersionQueryMs;
    uint8_t buffer[1024];
    size_t count = 0;
    while (process.Read(buffer, sizeof(buffer), deadline, &count) ==
           ToolProcess::ReadResult::kData) {
      text.append(reinterpret_cast<const char*>(buffer), count);
    }
    process.Stop();
  }
  // Empty text, as after a failed start, gives -1; that is stored too, so failures are not
  // retried.
  const int major = LibavformatMajorFromVersionText(text);
  (*known)[tool] = major;
  return major;
}

}  // namespace velkor
