// The viewers' file (user:password lines), the password file's first line and the metrics token,
// on arbitrary bytes: whatever is accepted holds only well-formed, distinct viewers, and a token
// only characters that go into an Authorization header as they are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/secret_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<velkor::RtspCredential> viewers;
  std::string error;
  if (velkor::ParseCredentials(text, &viewers, &error)) {
    if (viewers.empty() || !error.empty()) std::abort();
    for (size_t i = 0; i < viewers.size(); ++i) {
      const velkor::RtspCredential& v = viewers[i];
      if (v.user.empty() || v.password.empty()) std::abort();
      if (v.user.find(':') != std::string::npos) std::abort();
      for (char c : v.user + v.password) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
      }
      for (size_t j = 0; j < i; ++j) {
        if (viewers[j].user == v.user) std::abort();
      }
    }
  } else if (!viewers.empty() || error.empty()) {
    std::abort();
  }
  std::string secret;
  if (velkor::FirstLineSecret(text, &secret, &error)) {
    if (secret.empty() || secret.find('\n') != std::string::npos) std::abort();
  }
  std::string token;
  if (velkor::ParseBearerToken(text, &token, &error)) {
    if (token.size() < velkor::kMinTokenLength || token.front() == '=') std::abort();
    for (char c : token) {
      if (c <= ' ' || c == 0x7f || c == '"' || c == ',' || c == '\\') std::abort();
    }
  }
  return 0;
}
