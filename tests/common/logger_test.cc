/*
 * Checks the text that LogMessage and Logger put on the two standard streams, and the counting
 * rule in LogThinned. A logging test first points std::cout and std::cerr at string buffers, then
 * logs, then matches the start of the captured text against one shared pattern and compares what
 * follows it. Logger::Instance() is shared by the whole process, so the verbose switch outlives a
 * test unless the fixture turns it off. The LogThinned test needs neither capture nor fixture, as
 * it only passes numbers in.
 */
#include "common/logger.h"

#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velkor {
namespace {

// Captures std::cout and std::cerr for the lifetime of the object.
class CapturedStreams {
 public:
  CapturedStreams()
      : old_out_(std::cout.rdbuf(out_.rdbuf())), old_err_(std::cerr.rdbuf(err_.rdbuf())) {}
  // The old buffers go back before out_ and err_ are destroyed; otherwise std::cout and std::cerr
  // would keep pointing at freed buffers.
  ~CapturedStreams() {
    std::cout.rdbuf(old_out_);
    std::cerr.rdbuf(old_err_);
  }
  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

 private:
  // The two streams must stay declared above the saved pointers: members are initialised in
  // declaration order, and the constructor takes out_.rdbuf() and err_.rdbuf() while it fills
  // old_out_ and old_err_.
  std::ostringstream out_;
  std::ostringstream err_;
  std::streambuf* old_out_;
  std::streambuf* old_err_;
};

class LoggerTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a test that switched verbose on cannot change what the next
  // one sees.
  void TearDown() override { Logger::Instance().SetVerbose(false); }
};

// Group 1 is the level and group 2 the tag. The closing space belongs to the match, so
// match.length(0) is the offset at which the message text begins.
const std::
    regex
        kPrefix(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[(DEBUG|INFO|WARN|ERROR|UNKNOWN)\]\[tid=\d+\]\[([^\]]*)\] )");

TEST_F(LoggerTest, LevelTexts) {
  EXPECT_STREQ(Logger::ToString(Logger::kDebug), "DEBUG");
  EXPECT_STREQ(Logger::ToString(Logger::kInfo), "INFO");
  EXPECT_STREQ(Logger::ToString(Logger::kWarn), "WARN");
  EXPECT_STREQ(Logger::ToString(Logger::kError), "ERROR");
  EXPECT_STREQ(Logger::ToString(static_cast<Logger::Level>(7)), "UNKNOWN");
}

TEST_F(LoggerTest, TimestampPadsMilliseconds) {
  // A whole second plus 7 ms leaves a fraction of 7, which has to be padded to ".007". Only the
  // length and the fraction are compared, so the time zone of the machine does not matter.
  const auto when =
      std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(7);
  const std::string text = Logger::FormatTimestamp(when);
  // 10 characters of date, a space, 8 of time and 4 of fraction make 23, which puts the point at
  // index 19.
  ASSERT_EQ(text.size(), 23u) << text;
  EXPECT_EQ(text.substr(19), ".007");
}

TEST_F(LoggerTest, WarnGoesToStdoutWithPrefix) {
  CapturedStreams capture;
  // The temporary dies at the semicolon, and the line has to be out by then because the next
  // statement reads the capture.
  LogMessage(Logger::kWarn, "APP") << "value=" << 42;
  const std::string out = capture.out();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(out, match, kPrefix)) << out;
  EXPECT_EQ(match[1], "WARN");
  EXPECT_EQ(match[2], "APP");
  // The message carries no line end of its own; the one expected here is added by the logger.
  EXPECT_EQ(out.substr(match.length(0)), "value=42\n");
  EXPECT_TRUE(capture.err().empty());
}

TEST_F(LoggerTest, ErrorGoesToStderr) {
  CapturedStreams capture;
  LogMessage(Logger::kError, "V2") << "broken";
  EXPECT_TRUE(capture.out().empty());
  std::smatch match;
  const std::string err = capture.err();
  ASSERT_TRUE(std::regex_search(err, match, kPrefix)) << err;
  EXPECT_EQ(match[1], "ERROR");
  EXPECT_EQ(err.substr(match.length(0)), "broken\n");
}

TEST_F(LoggerTest, InfoDroppedUnlessVerboseEvenWhenForced) {
  CapturedStreams capture;
  // Forcing does not override the verbose switch: with verbose off, an info message is dropped
  // with or without it.
  LogMessage(Logger::kInfo, "APP", /*force=*/true) << "hidden";
  LogMessage(Logger::kInfo, "APP") << "hidden too";
  EXPECT_TRUE(capture.out().empty());
  EXPECT_TRUE(capture.err().empty());
}

TEST_F(LoggerTest, VerboseInfoWithTrailingNewlineLeavesEmptyLine) {
  Logger::Instance().SetVerbose(true);
  CapturedStreams capture;
  LogMessage(Logger::kInfo, "APP") << "x\n";
  const std::string out = capture.out();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(out, match, kPrefix)) << out;
  EXPECT_EQ(match[1], "INFO");
  // A line end in the message is kept and the logger still adds its own, hence two.
  EXPECT_EQ(out.substr(match.length(0)), "x\n\n");
}

TEST_F(LoggerTest, LevelOutsideTableStillLogs) {
  CapturedStreams capture;
  // Level 7 has no name, yet the line is written, and to standard output rather than standard
  // error.
  Logger::Instance().Log(static_cast<Logger::Level>(7), "T", "odd");
  std::smatch match;
  const std::string out = capture.out();
  ASSERT_TRUE(std::regex_search(out, match, kPrefix)) << out;
  EXPECT_EQ(match[1], "UNKNOWN");
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  CapturedStreams capture;
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // A body is one letter repeated 64 times, a different letter for each thread, so text from
      // two threads on one line shows up as mixed letters.
      const std::string body(64, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) LogMessage(Logger::kWarn, "T") << body;
    });
  }
  // The capture is read only after the joins, since a string stream may not be read while another
  // thread writes to it.
  for (auto& thread : threads) thread.join();

  std::istringstream lines(capture.out());
  std::string line;
  int count = 0;
  // One letter followed by 63 repeats of the same letter: a line broken up by another thread
  // cannot match.
  const std::regex whole(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[WARN\]\[tid=\d+\]\[T\] ([a-d])\1{63}$)");
  while (std::getline(lines, line)) {
    ASSERT_TRUE(std::regex_match(line, whole)) << "mixed line: " << line;
    ++count;
  }
  // The pattern cannot notice a line that is missing altogether; the count of 4 * 300 = 1200 does.
  EXPECT_EQ(count, kThreads * kLines);
}

// The thinning every repeated line goes through: which occurrences (counted from 1) are logged.
TEST(LogThinnedTest, LogsTheFirstOccurrencesThenEveryNth) {
  struct Case {
    uint64_t first;
    uint64_t every;
    std::vector<uint64_t> logged;  // among occurrences 1..250
  };
  // Multiples are counted from occurrence 1, not from the end of the first run: with 3 and 100 the
  // next line after 3 is 100, not 103. A period of 0 must switch the repeats off rather than be
  // used as a divisor.
  const Case cases[] = {
      {5, 100, {1, 2, 3, 4, 5, 100, 200}},  // the defaults
      {3, 100, {1, 2, 3, 100, 200}},
      {0, 50, {50, 100, 150, 200, 250}},
      {2, 0, {1, 2}},  // no every-Nth: only the first
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> logged;
    for (uint64_t n = 1; n <= 250; ++n) {
      if (LogThinned(n, c.first, c.every)) logged.push_back(n);
    }
    EXPECT_EQ(logged, c.logged) << "first=" << c.first << " every=" << c.every;
  }
  // Leaving both arguments out must give the same result as passing 5 and 100.
  std::vector<uint64_t> by_default;
  for (uint64_t n = 1; n <= 250; ++n) {
    if (LogThinned(n)) by_default.push_back(n);
  }
  EXPECT_EQ(by_default, cases[0].logged);
}

}  // namespace
}  // namespace velkor
