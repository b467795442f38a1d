// Decoder diagnostics: small JSON records about what happens inside MppDecoder::Decode, posted
// to an HTTP collector by running `curl` and waiting for it. Off unless the environment variable
// RK3588_MPP_DEBUG_REPORT is "1", "true", "yes" or "on" (any letter case); the collector's URL
// and the session name come from the optional file ".dbg/mpp-decode-hang.env" (relative to the
// working directory), read anew for every record. Nothing is reported back: a missing file
// gives the defaults and an unreachable collector only makes `curl` fail quietly.
// Runs on the decoder's thread; each record costs one process start while switched on.
#pragma once

#include <string>

namespace brannik {

// Posts one record {"sessionId","runId","hypothesisId","location","msg","data"}; `data_json` is
// inserted verbatim and must be a JSON object.
void ReportDebugEvent(const char* hypothesis_id, const char* location, const std::string& message,
                      const std::string& data_json);
// Value of the first line "key=value" of the settings file, or `default_value`.
std::string LoadDebugEnvValue(const char* key, const char* default_value);
std::string EscapeForJson(const std::string& text);
// Every single quote becomes '\'' ; no surrounding quotes are added.
std::string EscapeForShellSingleQuotes(const std::string& text);

}  // namespace brannik
