// The decoder's diagnostic events (mpp_debug_report.h) and the JSON data they carry.
#include "codec/mpp_debug_report.h"
#include "codec/mpp_decoder_internal.h"

namespace brannik {
namespace decoder_internal {

// The numbers are written unquoted as JSON numbers; each call returns the object so that pairs can
// be chained.
JsonData& JsonData::Num(const char* key, long long value) {
  Key(key);
  text_ << value;
  return *this;
}

JsonData& JsonData::UNum(const char* key, unsigned long long value) {
  Key(key);
  text_ << value;
  return *this;
}

JsonData& JsonData::Bool(const char* key, bool value) {
  Key(key);
  text_ << (value ? "true" : "false");
  return *this;
}

JsonData& JsonData::Str(const char* key, const std::string& value) {
  Key(key);
  text_ << '"' << EscapeForJson(value) << '"';
  return *this;
}

// The separator depends on first_: the first key opens the object, later ones follow a comma, so
// Num("a", 1).Bool("b", true) ends as {"a":1,"b":true}. Keys are not escaped and must be plain
// text.
void JsonData::Key(const char* key) {
  text_ << (first_ ? "{" : ",") << '"' << key << "\":";
  first_ = false;
}

void Event(const char* letter, const char* name, const char* message, const JsonData& data) {
  ReportDebugEvent(letter, (std::string("mpp_decoder:") + name).c_str(), message, data.Done());
}

}  // namespace decoder_internal
}  // namespace brannik
