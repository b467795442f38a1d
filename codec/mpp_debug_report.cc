/*
 * Turns a decoder event into a JSON text and posts it by running curl through the shell.
 * ReportDebugEvent checks the environment switch first, so a disabled call reads no settings file
 * and starts no process. It then looks up the URL and session and escapes in two layers: JSON for
 * the string fields, then shell quoting for the finished record.
 */
#include "codec/mpp_debug_report.h"

#include <cctype>
#include <cstdlib>
#include <fstream>

#include "common/shell_quote.h"

namespace brannik {
namespace {

constexpr const char* kSwitchVariable = "RK3588_MPP_DEBUG_REPORT";
constexpr const char* kSettingsFile = ".dbg/mpp-decode-hang.env";
constexpr const char* kDefaultUrl = "http://127.0.0.1:7777/event";
constexpr const char* kDefaultSession = "mpp-decode-hang";

bool ReportingEnabled() {
  const char* value = std::getenv(kSwitchVariable);
  if (value == nullptr) return false;
  std::string lower(value);
  // The cast matters because tolower is undefined for a negative char other than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

}  // namespace

std::string EscapeForJson(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string EscapeForShellSingleQuotes(const std::string& text) {
  // The command template supplies the surrounding quotes: only the inside of the quoted word.
  const std::string quoted = velkor::ShellEscape(text);
  // Relies on ShellEscape putting exactly one quote character at each end, which is cut off here.
  return quoted.substr(1, quoted.size() - 2);
}

std::string LoadDebugEnvValue(const char* key, const char* default_value) {
  if (default_value == nullptr) default_value = "";
  if (key == nullptr) return default_value;
  std::ifstream file(kSettingsFile);
  if (!file) return default_value;
  const std::string prefix = std::string(key) + "=";
  std::string line;
  while (std::getline(file, line)) {
    // The prefix includes "=", so a longer key that merely begins with this one doesn't match. A
    // line "key=" yields an empty string, not the default, and "key=a=b" yields "a=b".
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  }
  return default_value;
}

void ReportDebugEvent(const char* hypothesis_id, const char* location, const std::string& message,
                      const std::string& data_json) {
  if (!ReportingEnabled()) return;
  // Building a std::string from a null pointer is undefined, so null arguments become empty text
  // before they are escaped.
  if (hypothesis_id == nullptr) hypothesis_id = "";
  if (location == nullptr) location = "";
  const std::string url = LoadDebugEnvValue("DEBUG_SERVER_URL", kDefaultUrl);
  const std::string session = LoadDebugEnvValue("DEBUG_SESSION_ID", kDefaultSession);
  std::string record = "{\"sessionId\":\"" + EscapeForJson(session) + "\",\"runId\":\"pre-fix\"" +
                       ",\"hypothesisId\":\"" + EscapeForJson(hypothesis_id) + "\"" +
                       ",\"location\":\"" + EscapeForJson(location) + "\"" + ",\"msg\":\"" +
                       EscapeForJson(message) + "\"" + ",\"data\":" + data_json + "}";
  // Shell escaping comes last because it must cover every quote in the whole record, including
  // those inside data_json.
  const std::string command = "curl -s -X POST '" + EscapeForShellSingleQuotes(url) +
                              "' -H 'Content-Type: application/json' --data '" +
                              EscapeForShellSingleQuotes(record) + "' >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  (void)status;  // the collector is best effort: its failures change nothing here
}

}  // namespace brannik
