// Quoting of one word for /bin/sh: every variable part of a command line that this system hands
// to the shell (tool locations, capture-file paths, collector records) goes through it.
#pragma once

#include <string>

namespace velkor {

// `text` wrapped in single quotes, each single quote inside it written as '\'' (close, escaped
// quote, reopen). The empty text becomes ''. The shell reads the result back as exactly `text`,
// one word, with nothing expanded.
std::string ShellEscape(const std::string& text);

}  // namespace velkor
