/*
 * Wraps text in single quotes, where the shell expands nothing: it's becomes 'it'\''s' and reads
 * back unchanged.
 */
#include "common/shell_quote.h"

namespace velkor {

std::string ShellEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace velkor
