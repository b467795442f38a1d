// Files that hold secrets: the RTSP input password (--rtsp-password-file), the viewers'
// credentials of the published streams (--rtsp-auth-file) and the token of the metrics
// (--metrics-token-file). Secrets kept in a file stay off the
// command line, which every local user can read.
//
// A secrets file is read only when it is a regular file (or a link to one) of at most
// kMaxSecretFileBytes that no other user can change or read: no write bit for group and
// others, no read bit for others (mode 0600 or 0640 do). Otherwise it is refused with a reason
// and nothing from it is used. Texts returned by these functions never contain a password.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velkor {

constexpr size_t kMaxSecretFileBytes = 1 << 20;

// One viewer of the published streams.
struct RtspCredential {
  std::string user;
  std::string password;
};

// Reads the whole secrets file at `path` into `text`; false with `error` set when it is
// refused or cannot be read.
bool ReadSecretFile(const std::string& path, std::string* text, std::string* error);

// The first line of `text` without its line end; false with `error` when it is empty.
bool FirstLineSecret(const std::string& text, std::string* secret, std::string* error);

constexpr size_t kMinTokenLength = 16;

// The metrics token: the first line of `text`, without its line end, of at least kMinTokenLength
// characters that a Bearer token may hold (letters, digits, "-._~+/", "=" at the end only), so
// that it goes into an Authorization header as it is. False with `error` otherwise.
bool ParseBearerToken(const std::string& text, std::string* token, std::string* error);

// Parses credential lines "user:password" (the user ends at the first ':'; the password is the
// rest of the line, ':' included; a trailing '\r' is dropped). Empty lines and lines starting
// with '#' are skipped. A user name must be non-empty and hold no white space or control
// characters, a password must be non-empty and hold no control characters, and a user may
// appear once. At least one viewer is needed. False with `error` naming the first bad line.
bool ParseCredentials(const std::string& text, std::vector<RtspCredential>* viewers,
                      std::string* error);

}  // namespace velkor
