// Secrets files: which files are read at all, the password's first line, and the viewers'
// credential lines.
#include "common/secret_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace velkor {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

// One permission mode and the outcome expected for it; the error text is looked at only when the
// file is to be refused.
struct ModeCase {
  mode_t mode;
  bool accepted;
  const char* error;  // part of the refusal
};

class SecretFileMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(SecretFileMode, OnlyFilesNoOtherUserCanChangeOrReadAreRead) {
  TempDir dir;
  const std::string path = dir.File("secret");
  ASSERT_TRUE(WriteFile(path, "s3cret\n"));
  // The mode is set after the file is written because the umask can alter the mode a file is
  // created with, while chmod sets exactly the bits given.
  ASSERT_EQ(chmod(path.c_str(), GetParam().mode), 0);
  std::string text;
  std::string error;
  EXPECT_EQ(ReadSecretFile(path, &text, &error), GetParam().accepted) << error;
  if (GetParam().accepted) {
    EXPECT_EQ(text, "s3cret\n");
  } else {
    // A refusal must not hand out content, not even when the file could have been read.
    EXPECT_TRUE(text.empty());
    EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
  }
}

// Reading by the group is accepted (0640), but writing by the group (0620) or by others (0602) and
// reading by others (0604) are not. 0666 breaks both rules and is reported as changeable, so the
// write check decides the message.
INSTANTIATE_TEST_SUITE_P(Modes, SecretFileMode,
                         ::testing::Values(ModeCase{0600, true, ""}, ModeCase{0400, true, ""},
                                           ModeCase{0640, true, ""},
                                           ModeCase{0620, false, "other users can change it"},
                                           ModeCase{0602, false, "other users can change it"},
                                           ModeCase{0666, false, "other users can change it"},
                                           ModeCase{0604, false, "every user can read it"}));

// A file of another account is refused whatever its mode: its owner could change it at any time.
TEST(SecretFile, AFileOwnedByAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  TempDir dir;
  const std::string path = dir.File("secret");
  ASSERT_TRUE(WriteFile(path, "s3cret\n"));
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  std::string text;
  std::string error;
  // Reading the file successfully first shows that its mode and content are fine, so the later
  // refusal can come only from the change of owner.
  EXPECT_TRUE(ReadSecretFile(path, &text, &error)) << "root's own file: " << error;
  // A group of -1 tells chown to leave the group as it is; only the owner changes.
  ASSERT_EQ(chown(path.c_str(), 4242, static_cast<gid_t>(-1)), 0);
  // The successful read filled text, so it is emptied here to make the last check say something
  // about the refused read.
  text.clear();
  EXPECT_FALSE(ReadSecretFile(path, &text, &error));
  EXPECT_NE(error.find("owned by another user (uid 4242)"), std::string::npos) << error;
  EXPECT_TRUE(text.empty());
}

TEST(SecretFile, FoldersMissingFilesAndHugeFilesAreRefused) {
  TempDir dir;
  std::string text;
  std::string error;
  EXPECT_FALSE(ReadSecretFile(dir.path(), &text, &error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  EXPECT_FALSE(ReadSecretFile(dir.File("missing"), &text, &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  const std::string big = dir.File("big");
  // One byte over the limit, the smallest size that has to be refused.
  ASSERT_TRUE(WriteFile(big, std::string(kMaxSecretFileBytes + 1, 'x')));
  // A mode that is accepted elsewhere, so that the size is the only reason left for a refusal.
  ASSERT_EQ(chmod(big.c_str(), 0600), 0);
  EXPECT_FALSE(ReadSecretFile(big, &text, &error));
  EXPECT_NE(error.find("larger than"), std::string::npos) << error;
}

TEST(SecretFile, PasswordIsTheFirstLineWithoutItsLineEnd) {
  std::string secret;
  std::string error;
  // The cut is at the first line feed and takes the carriage return before it along. Spaces,
  // quotes, '@' and ':' inside the line belong to the password.
  ASSERT_TRUE(FirstLineSecret("p@ss:w 'rd\r\nsecond line\n", &secret, &error));
  EXPECT_EQ(secret, "p@ss:w 'rd");
  ASSERT_TRUE(FirstLineSecret("no line end", &secret, &error));
  EXPECT_EQ(secret, "no line end");
  // An empty first line is refused; the reader does not go on to look for a later line with text.
  EXPECT_FALSE(FirstLineSecret("\nsecond\n", &secret, &error));
  EXPECT_NE(error.find("empty"), std::string::npos);
  EXPECT_FALSE(FirstLineSecret("", &secret, &error));
  // A tab inside the password is refused, although a plain space is accepted above.
  EXPECT_FALSE(FirstLineSecret("a\tb\n", &secret, &error));
}

// The metrics token goes into an Authorization header as it is: the first line, long enough,
// of the characters a Bearer token holds.
TEST(SecretFile, MetricsTokenIsALongEnoughFirstLineOfTokenCharacters) {
  // A row either names the token expected or leaves it empty and gives a piece of the refusal; the
  // loop takes the expected outcome from whether the token is empty.
  struct Case {
    std::string text;
    std::string token;  // expected; empty: refused
    std::string error;  // part of the refusal
  };
  // The first row has exactly 16 characters, the shortest length accepted, and the third has 15.
  // '=' may stand only at the end and after other characters: in the middle, or as the whole line,
  // it is refused.
  const Case cases[] = {
      {"0123456789abcdef\n", "0123456789abcdef", ""},
      {"Ab-._~+/0123456789==\r\nsecond\n", "Ab-._~+/0123456789==", ""},
      {"0123456789abcde\n", "", "shorter than 16"},
      {"\n0123456789abcdef\n", "", "empty"},
      {"0123456789 abcdef\n", "", "a Bearer token cannot"},
      {"0123456789=abcdef\n", "", "a Bearer token cannot"},
      {"================\n", "", "a Bearer token cannot"},
      {"0123456789abcdef\"x\n", "", "a Bearer token cannot"},
  };
  for (const Case& c : cases) {
    // Starts with a text that no row expects, so a call that reports success without storing the
    // token fails the comparison.
    std::string token = "unchanged";
    std::string error;
    const bool ok = ParseBearerToken(c.text, &token, &error);
    EXPECT_EQ(ok, !c.token.empty()) << c.text << ": " << error;
    if (ok) {
      EXPECT_EQ(token, c.token);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
      // The refused rows that contain readable token text all contain these ten digits, so finding
      // them in the message would mean that the token was copied into it.
      EXPECT_EQ(error.find("0123456789"), std::string::npos) << "the refusal quotes the token";
    }
  }
}

// An empty viewers list stands for a refusal, so a file that parses to no viewers cannot be
// described as a success.
struct CredentialsCase {
  const char* text;
  std::vector<RtspCredential> viewers;  // expected; empty: refused
  const char* error;                    // part of the refusal
};

class CredentialLines : public ::testing::TestWithParam<CredentialsCase> {};

TEST_P(CredentialLines, ParseOrNameTheBadLine) {
  std::vector<RtspCredential> viewers;
  std::string error;
  const bool ok = ParseCredentials(GetParam().text, &viewers, &error);
  // Both sides are compared before the list is used: the refusal branch below relies on error
  // having been set by a failed parse.
  ASSERT_EQ(ok, !GetParam().viewers.empty()) << error;
  if (!ok) {
    // One bad line refuses the whole file: viewers read from good lines before it are not handed
    // out.
    EXPECT_TRUE(viewers.empty());
    EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
    return;
  }
  // Stops the test on a different count, because the loop below indexes both lists with the same
  // i.
  ASSERT_EQ(viewers.size(), GetParam().viewers.size());
  for (size_t i = 0; i < viewers.size(); ++i) {
    EXPECT_EQ(viewers[i].user, GetParam().viewers[i].user);
    EXPECT_EQ(viewers[i].password, GetParam().viewers[i].password);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, CredentialLines,
    ::testing::Values(
        CredentialsCase{"alice:one\nbob:t:w:o\r\n", {{"alice", "one"}, {"bob", "t:w:o"}}, ""},
        CredentialsCase{"# viewers\n\nalice:pass word\n", {{"alice", "pass word"}}, ""},
        CredentialsCase{"alice:one\nbob\n", {}, "line 2: no ':'"},
        CredentialsCase{":nouser\n", {}, "line 1: empty user name"},
        CredentialsCase{"alice:\n", {}, "line 1: empty password"},
        CredentialsCase{"al ice:x\n", {}, "white space"},
        CredentialsCase{"alice:a\x01"
                        "b\n",
                        {},
                        "control character in the password"},
        CredentialsCase{"alice:one\n\nalice:two\n", {}, "line 3: the user is listed twice"},
        CredentialsCase{"# nobody\n\n", {}, "no user:password line"},
        CredentialsCase{"", {}, "no user:password line"}));

TEST(CredentialLines, RefusalsNeverQuoteAPassword) {
  std::vector<RtspCredential> viewers;
  std::string error;
  // Naming the same user twice forces a refusal about a line that does hold a password.
  ASSERT_FALSE(ParseCredentials("alice:Hunter2\nalice:Hunter2\n", &viewers, &error));
  EXPECT_EQ(error.find("Hunter2"), std::string::npos) << error;
}

}  // namespace
}  // namespace velkor
