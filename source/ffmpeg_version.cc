#include "source/ffmpeg_version.h"

#include <cctype>
#include <map>
#include <mutex>

#include "source/rtsp_source.h"
#include "source/tool_process.h"

namespace velkor {
namespace {

// Bound on asking a tool for its version (it answers at once when it runs at all).
constexpr uint64_t kVersionQueryMs = 5000;

}  // namespace

const char* RtspSocketTimeoutOption(int libavformat_major) {
  return libavformat_major >= 0 && libavformat_major < 59 ? "stimeout" : "timeout";
}

int LibavformatMajorFromVersionText(const std::string& text) {
  static const std::string kName = "libavformat";
  for (size_t at = text.find(kName); at != std::string::npos; at = text.find(kName, at + 1)) {
    // Only the name at the start of a line, followed by blanks and the number.
    if (at != 0 && text[at - 1] != '\n') continue;
    size_t i = at + kName.size();
    if (i >= text.size() || (text[i] != ' ' && text[i] != '\t')) continue;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    int value = 0;
    size_t digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 6) {
      value = value * 10 + (text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits > 0 && i < text.size() && text[i] == '.') return value;
  }
  return -1;
}

int ToolLibavformatMajor(const std::string& tool) {
  static std::mutex mutex;
  static std::map<std::string, int>* known = new std::map<std::string, int>();
  std::lock_guard<std::mutex> lock(mutex);
  const auto found = known->find(tool);
  if (found != known->end()) return found->second;
  ToolProcess process;
  std::string text;
  if (process.Start(ShellEscape(tool) + " -hide_banner -version 2>/dev/null")) {
    const uint64_t deadline = MonotonicMs() + kVersionQueryMs;
    uint8_t buffer[1024];
    size_t count = 0;
    while (process.Read(buffer, sizeof(buffer), deadline, &count) == ToolProcess::ReadResult::kData) {
      text.append(reinterpret_cast<const char*>(buffer), count);
    }
    process.Stop();
  }
  const int major = LibavformatMajorFromVersionText(text);
  (*known)[tool] = major;
  return major;
}

}  // namespace velkor
