#include "common/secret_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/unique_fd.h"

namespace velkor {
namespace {

// Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as a control
// character without the cast.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool HasControl(const std::string& text) {
  for (char c : text) {
    if (IsControl(c)) return true;
  }
  return false;
}

}  // namespace

bool ReadSecretFile(const std::string& path, std::string* text, std::string* error) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    *error = std::string("cannot open it: ") + std::strerror(errno);
    return false;
  }
  // The checks are made on the opened file, so that it cannot be swapped after them.
  struct stat info {};
  bool ok = false;
  if (fstat(fd.get(), &info) != 0) {
    *error = std::string("cannot read its mode: ") + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    *error = "not a regular file";
  } else if (info.st_uid != geteuid() && info.st_uid != 0) {
    // Its owner can change it whatever its mode: only ours, or root's, is trusted.
    *error = "owned by another user (uid " + std::to_string(info.st_uid) +
             "): it must belong to the user that runs tesmora, or to root";
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *error = "other users can change it (chmod go-w)";
  } else if ((info.st_mode & S_IROTH) != 0) {
    *error = "every user can read it (chmod o-r)";
  } else if (static_cast<size_t>(info.st_size) > kMaxSecretFileBytes) {
    *error = "larger than " + std::to_string(kMaxSecretFileBytes) + " bytes";
  } else {
    ok = true;
  }
  text->clear();
  char buffer[4096];
  while (ok) {
    const ssize_t n = read(fd.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("cannot read it: ") + std::strerror(errno);
      ok = false;
    } else if (n == 0) {
      break;
    } else if (text->size() + static_cast<size_t>(n) > kMaxSecretFileBytes) {
      *error = "larger than " + std::to_string(kMaxSecretFileBytes) + " bytes";
      ok = false;
    } else {
      text->append(buffer, static_cast<size_t>(n));
    }
  }
  if (!ok) text->clear();
  return ok;
}

bool FirstLineSecret(const std::string& text, std::string* secret, std::string* error) {
  // Without a line end, find() gives npos and substr takes the whole text.
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) {
    *error = "its first line is empty";
    return false;
  }
  if (HasControl(line)) {
    *error = "its first line holds a control character";
    return false;
  }
  *secret = line;
  return true;
}

bool ParseBearerToken(const std::string& text, std::string* token, std::string* error) {
  std::string line;
  if (!FirstLineSecret(text, &line, error)) return false;
  const size_t padding = line.find_last_not_of('=') + 1;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const bool allowed = i >= padding ? c == '='
                                      : std::isalnum(static_cast<unsigned char>(c)) ||
                                            std::strchr("-._~+/", c) != nullptr;
    if (!allowed || padding == 0) {
      *error =
          "its first line holds a character a Bearer token cannot (letters, digits, "
          "-._~+/ and = at the end)";
      return false;
    }
  }
  if (line.size() < kMinTokenLength) {
    *error = "the token is shorter than " + std::to_string(kMinTokenLength) + " characters";
    return false;
  }
  *token = line;
  return true;
}

bool ParseCredentials(const std::string& text, std::vector<RtspCredential>* viewers,
                      std::string* error) {
  viewers->clear();
  size_t number = 0;
  for (size_t begin = 0; begin < text.size();) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    // Steps over the line end; after a last line without one, begin is size + 1 and the loop ends.
    begin = end + 1;
    // Skipped lines count too, so that the number in an error matches the line in the file.
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
      *error = where + "no ':' between user and password";
      viewers->clear();
      return false;
    }
    // Only the first ':' splits: "ann:a:b" gives the user "ann" and the password "a:b".
    RtspCredential viewer{line.substr(0, colon), line.substr(colon + 1)};
    const char* problem = nullptr;
    if (viewer.user.empty()) {
      problem = "empty user name";
    } else if (viewer.user.find_first_of(" \t") != std::string::npos || HasControl(viewer.user)) {
      problem = "white space or a control character in the user name";
    } else if (viewer.password.empty()) {
      problem = "empty password";
    } else if (HasControl(viewer.password)) {
      problem = "a control character in the password";
    } else {
      for (const RtspCredential& seen : *viewers) {
        if (seen.user == viewer.user) problem = "the user is listed twice";
      }
    }
    if (problem != nullptr) {
      *error = where + problem;
      // One bad line rejects the whole list, so earlier good viewers are dropped as well.
      viewers->clear();
      return false;
    }
    viewers->push_back(std::move(viewer));
  }
  if (viewers->empty()) {
    *error = "no user:password line";
    return false;
  }
  return true;
}

}  // namespace velkor
