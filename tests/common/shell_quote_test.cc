/*
 * Checks ShellEscape against fixed results, then by passing its output through a real shell. The
 * hostile texts try to create a marker file, so one look for that file after the loop covers them
 * together.
 */
#include "common/shell_quote.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/process.h"

namespace velkor {
namespace {

TEST(ShellEscape, QuotesAndEscapesEmbeddedQuotes) {
  EXPECT_EQ(ShellEscape(""), "''");
  EXPECT_EQ(ShellEscape("abc"), "'abc'");
  // A single quote cannot be escaped inside single quotes, so the text closes them, adds \' and
  // opens them again.
  EXPECT_EQ(ShellEscape("it's"), "'it'\\''s'");
}

TEST(ShellEscape, TheShellReadsBackExactlyTheTextAndRunsNothingElse) {
  testing_support::TempDir dir;
  // With an empty path the marker would be "/ran", outside the temporary folder.
  ASSERT_FALSE(dir.path().empty());
  const std::string marker = dir.path() + "/ran";
  const std::string texts[] = {
      "plain",
      "with space  and\ttab",
      "it's",
      "''''",
      "$(touch " + marker + ")",
      "`touch " + marker + "`",
      "; touch " + marker + " ;",
      "a\" && touch " + marker + " && \"b",
      "' ; touch " + marker + " ; '",
      "$HOME ${PATH} \\ * ? [a] ~ # ! | & < > \n newline",
  };
  for (const std::string& text : texts) {
    const std::string echoed = testing_support::RunShell("printf '%s' " + ShellEscape(text)).out;
    EXPECT_EQ(echoed, text);
  }
  EXPECT_NE(testing_support::RunShell("test -e '" + marker + "'").exit_code, 0)
      << "an escaped text ran a command";
}
}  // namespace
}  // namespace velkor
