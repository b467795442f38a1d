#include "source/probe_output.h"

#include <cctype>
#include <cstdlib>
#include <vector>

namespace velkor {
namespace {

constexpr double kMaxFrameRate = 240.0;

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t begin = 0;
  for (;;) {
    const size_t comma = line.find(',', begin);
    if (comma == std::string::npos) {
      fields.push_back(line.substr(begin));
      return fields;
    }
    fields.push_back(line.substr(begin, comma - begin));
    begin = comma + 1;
  }
}

// A non-negative decimal number, digits only (no sign, exponent or blanks); false otherwise.
bool ParseDecimal(const std::string& text, double* value) {
  if (text.empty() || text.size() > 18) return false;
  double result = 0.0;
  for (const char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    result = result * 10.0 + (c - '0');
  }
  *value = result;
  return true;
}

}  // namespace

ProbedStream ParseProbeLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  ProbedStream stream;
  if (line.empty()) return stream;
  const std::vector<std::string> fields = SplitFields(line);
  const auto field = [&](size_t i) { return i < fields.size() ? fields[i] : std::string(); };
  stream.codec = field(0);
  stream.width = field(1);
  stream.height = field(2);
  stream.pixel_format = field(3);
  // The average rate is what a file plays at; the base rate covers streams without one.
  stream.frame_rate = ParseFrameRate(field(5));
  if (stream.frame_rate == 0.0) stream.frame_rate = ParseFrameRate(field(4));
  return stream;
}

double ParseFrameRate(const std::string& text) {
  const size_t slash = text.find('/');
  double numerator = 0.0;
  double denominator = 1.0;
  if (!ParseDecimal(text.substr(0, slash), &numerator)) return 0.0;
  if (slash != std::string::npos && !ParseDecimal(text.substr(slash + 1), &denominator)) return 0.0;
  if (denominator <= 0.0) return 0.0;
  const double rate = numerator / denominator;
  return rate >= 1.0 && rate <= kMaxFrameRate ? rate : 0.0;
}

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

bool IsHighBitDepthPixelFormat(const std::string& name) {
  std::string base = name;
  if (base.size() > 2 && (base.compare(base.size() - 2, 2, "le") == 0 ||
                          base.compare(base.size() - 2, 2, "be") == 0)) {
    base.resize(base.size() - 2);
  }
  // "nv12", "nv16", "nv24" name a layout, not a depth: 8 bits.
  if (base.compare(0, 2, "nv") == 0) return false;
  size_t digits = 0;
  while (digits < base.size() &&
         std::isdigit(static_cast<unsigned char>(base[base.size() - 1 - digits])))
    ++digits;
  if (digits == 0 || digits > 3) return false;
  const int depth = std::atoi(base.c_str() + base.size() - digits);
  // "p010" carries its depth as "010"; a trailing "420"/"444" would be chroma, not depth, but
  // such names always end in a letter ("yuv420p").
  return depth > 8 && depth <= 16;
}

}  // namespace velkor
