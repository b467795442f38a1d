// The decoder diagnostics reporter: switch, settings file, record format, the curl command line
// (through a recording stand-in for curl on PATH) and a real post to a local collector.
#include "codec/mpp_debug_report.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/mpp_decoder.h"
#include "tests/support/codec_media.h"
#include "tests/support/process.h"

namespace brannik {
namespace {

using testing_support::ReadFile;

// One curl run as the recording stand-in saw it: its arguments.
using CurlCall = std::vector<std::string>;

// The reporter takes its switch from the environment, its settings from a path relative to the
// working directory and curl from PATH. All of these belong to the whole process, so the fixture
// saves them, moves to a temporary directory and restores them afterwards.
class DebugReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    old_cwd_ = cwd;
    const char* path = std::getenv("PATH");
    old_path_ = path == nullptr ? "" : path;
    const char* sw = std::getenv("RK3588_MPP_DEBUG_REPORT");
    // Remembers whether the variable existed at all, because unset and set to an empty string have
    // to be restored differently.
    had_switch_ = sw != nullptr;
    old_switch_ = had_switch_ ? sw : "";
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    // A curl that records its arguments, one per line, and a separator per run.
    bin_ = dir_.File("bin");
    mkdir(bin_.c_str(), 0755);
    std::ofstream script(bin_ + "/curl");
    // Quoting "$@" keeps an argument with spaces on one line. An argument containing a raw line
    // break would spill onto a line without the ARG prefix, which Calls() ignores.
    script << "#!/bin/sh\n"
              "for a in \"$@\"; do printf 'ARG %s\\n' \"$a\" >> \"$FAKE_CURL_LOG\"; done\n"
              "echo END >> \"$FAKE_CURL_LOG\"\n";
    // Closing flushes the script and gives up the write handle; Linux refuses to execute a file
    // that is still open for writing.
    script.close();
    chmod((bin_ + "/curl").c_str(), 0755);
    log_ = dir_.File("curl.log");
    setenv("FAKE_CURL_LOG", log_.c_str(), 1);
    unsetenv("RK3588_MPP_DEBUG_REPORT");
  }

  void TearDown() override {
    // Leaves the temporary directory before the dir_ member is destroyed, which happens after
    // TearDown.
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    setenv("PATH", old_path_.c_str(), 1);
    if (had_switch_) {
      setenv("RK3588_MPP_DEBUG_REPORT", old_switch_.c_str(), 1);
    } else {
      unsetenv("RK3588_MPP_DEBUG_REPORT");
    }
    unsetenv("FAKE_CURL_LOG");
  }

  // Puts the recording script ahead of the real curl and keeps the rest of PATH. Tests that do not
  // call this reach the installed curl.
  void UseFakeCurl() { setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1); }

  void WriteSettings(const std::string& text) {
    mkdir(".dbg", 0755);
    // The temporary stream is destroyed at the end of the statement, so the file is complete
    // before the reporter can read it.
    std::ofstream(".dbg/mpp-decode-hang.env") << text;
  }

  std::vector<CurlCall> Calls() {
    std::vector<CurlCall> calls;
    // If curl never ran, the log does not exist, reading fails at once and the list stays empty.
    std::ifstream in(log_);
    std::string line;
    CurlCall current;
    while (std::getline(in, line)) {
      if (line == "END") {
        calls.push_back(current);
        current.clear();
      } else if (line.compare(0, 4, "ARG ") == 0) {
        current.push_back(line.substr(4));
      }
    }
    return calls;
  }

  testing_support::TempDir dir_;
  std::string bin_;
  std::string log_;
  std::string old_cwd_;
  std::string old_path_;
  bool had_switch_ = false;
  std::string old_switch_;
};

TEST_F(DebugReportTest, StartsNoProcessUnlessSwitchedOn) {
  UseFakeCurl();
  // SetUp removed the variable, so this first event covers the unset case before the loop tries
  // values that do not count as on.
  ReportDebugEvent("A", "mpp_decoder:test", "unset", "{}");
  for (const char* value : {"0", "off", "enabled", "", "2", "no"}) {
    setenv("RK3588_MPP_DEBUG_REPORT", value, 1);
    ReportDebugEvent("A", "mpp_decoder:test", value, "{}");
  }
  EXPECT_TRUE(Calls().empty()) << ReadFile(log_);
}

TEST_F(DebugReportTest, AcceptsTheFourWordsInAnyLetterCase) {
  UseFakeCurl();
  const std::vector<std::string> words = {"1", "ON", "True", "yes", "on", "YES"};
  for (const std::string& value : words) {
    // The value changes between events of one process, so the switch has to be read anew for each
    // event.
    setenv("RK3588_MPP_DEBUG_REPORT", value.c_str(), 1);
    ReportDebugEvent("A", "mpp_decoder:test", value, "{}");
  }
  // The log is read right after the last event, so the count is right only if each event waits for
  // its curl to finish.
  EXPECT_EQ(Calls().size(), words.size());
}

TEST_F(DebugReportTest, BuildsTheCommandWithTheRecordInOrderAndEscaped) {
  UseFakeCurl();
  setenv("RK3588_MPP_DEBUG_REPORT", "1", 1);
  // The apostrophe and the space in the address must survive the shell as one argument, and the
  // quotes in the session name must be escaped for JSON. The unrelated first line has to be
  // skipped.
  WriteSettings(
      "OTHER=1\nDEBUG_SERVER_URL=http://127.0.0.1:9/it's here\nDEBUG_SESSION_ID=run \"7\"\n");
  // The message goes through JSON escaping, while the last argument is already JSON and is
  // inserted as it stands.
  ReportDebugEvent("B", "mpp_decoder:info-change", "say \"hi\"\nbye\t\\ok\r",
                   "{\"n\":1,\"ok\":true}");
  const std::vector<CurlCall> calls = Calls();
  ASSERT_EQ(calls.size(), 1u) << ReadFile(log_);
  const CurlCall expected = {
      "-s",
      "-X",
      "POST",
      "http://127.0.0.1:9/it's here",
      "-H",
      "Content-Type: application/json",
      "--data",
      "{\"sessionId\":\"run \\\"7\\\"\",\"runId\":\"pre-fix\",\"hypothesisId\":\"B\","
      "\"location\":\"mpp_decoder:info-change\",\"msg\":\"say \\\"hi\\\"\\nbye\\t\\\\ok\\r\","
      "\"data\":{\"n\":1,\"ok\":true}}"};
  EXPECT_EQ(calls[0], expected);
}

TEST_F(DebugReportTest, WithoutTheFileUsesTheLoopbackDefaults) {
  UseFakeCurl();
  setenv("RK3588_MPP_DEBUG_REPORT", "on", 1);
  ReportDebugEvent("A", "x", "m", "{}");
  const std::vector<CurlCall> calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  // In the fixed argument order the address is at index 3 and the record at index 7, the last one.
  EXPECT_EQ(calls[0][3], "http://127.0.0.1:7777/event");
  EXPECT_NE(calls[0][7].find("\"sessionId\":\"mpp-decode-hang\""), std::string::npos);
}

TEST_F(DebugReportTest, SettingsLinesMatchOnlyAtTheirStart) {
  EXPECT_EQ(LoadDebugEnvValue("DEBUG_SESSION_ID", "dflt"), "dflt");  // no file
  WriteSettings(
      "  DEBUG_SESSION_ID=indented\nDEBUG_SESSION_IDX=longer\nDEBUG_SESSION_ID=first\r\n"
      "DEBUG_SESSION_ID=second\nEMPTY=\n");
  // The indented line and the longer key do not match, and the first exact key wins over the
  // second. Only the line feed ends a line, so the carriage return stays in the value.
  EXPECT_EQ(LoadDebugEnvValue("DEBUG_SESSION_ID", "dflt"), "first\r");
  // A key that is present with nothing after the equals sign gives an empty value, not the
  // default.
  EXPECT_EQ(LoadDebugEnvValue("EMPTY", "dflt"), "");
  EXPECT_EQ(LoadDebugEnvValue("MISSING", "dflt"), "dflt");
}

TEST(DebugReportEscapeTest, EscapesJsonAndShellText) {
  EXPECT_EQ(EscapeForJson("a\tb\nc\rd\"e\\f/g"), "a\\tb\\nc\\rd\\\"e\\\\f/g");
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and opens the string again.
  EXPECT_EQ(EscapeForShellSingleQuotes("it's 'x'"), "it'\\''s '\\''x'\\''");
  EXPECT_EQ(EscapeForShellSingleQuotes("plain"), "plain");
}

// Accepts one HTTP request on a loopback port and keeps its body.
class Collector {
 public:
  bool Start() {
    fd_ = testing_support::ListenOnFreePort(&port_);
    if (fd_ < 0) return false;
    // The socket is already listening and the port known before the thread starts, so a client may
    // connect as soon as Start returns.
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  ~Collector() {
    if (thread_.joinable()) {
      // Wakes the thread if it still waits in accept, since the join would otherwise block when no
      // client ever came. The descriptor is closed only after the join, so the thread cannot use a
      // number that has been reused.
      shutdown(fd_, SHUT_RDWR);
      thread_.join();
    }
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  // Valid after the thread ended (join through Finish).
  std::string Finish() {
    // The thread writes request_ without a lock; joining it first is what makes the read below
    // valid.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void Serve() {
    const int client = accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    std::string data;
    char buf[4096];
    size_t body_at = std::string::npos;
    size_t want = 0;
    for (;;) {
      const ssize_t n = recv(client, buf, sizeof(buf), 0);
      if (n <= 0) break;
      data.append(buf, size_t(n));
      if (body_at == std::string::npos) {
        // The end of the headers can be split between two reads, so the search runs over
        // everything received so far. The body length is then taken from the 16 characters of
        // "Content-Length: " onwards, or is 0 without that header.
        body_at = data.find("\r\n\r\n");
        if (body_at != std::string::npos) {
          body_at += 4;
          const size_t cl = data.find("Content-Length: ");
          want = cl == std::string::npos ? 0 : size_t(std::atol(data.c_str() + cl + 16));
        }
      }
      // The client keeps the connection open while it waits for the reply, so the loop must stop
      // by length; waiting for the end of the stream would block both sides.
      if (body_at != std::string::npos && data.size() >= body_at + want) break;
    }
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // The length leaves out the terminating zero, and MSG_NOSIGNAL keeps a client that has already
    // gone from ending the test process with SIGPIPE.
    send(client, reply, sizeof(reply) - 1, MSG_NOSIGNAL);
    close(client);
    request_ = data;
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

TEST_F(DebugReportTest, PostsTheRecordToARealCollector) {
  Collector collector;
  ASSERT_TRUE(collector.Start());
  setenv("RK3588_MPP_DEBUG_REPORT", "yes", 1);
  WriteSettings("DEBUG_SERVER_URL=http://127.0.0.1:" + std::to_string(collector.port()) +
                "/event?tag='q'\nDEBUG_SESSION_ID=s1\n");
  ReportDebugEvent("C", "mpp_decoder:frame-output", "line1\nline \"2\"", "{\"frame_count\":3}");
  const std::string request = collector.Finish();
  // Compares the first 23 characters, up to "HTT", which shows that the quotes in the address
  // arrived unchanged without fixing the HTTP version.
  EXPECT_EQ(request.compare(0, 23, "POST /event?tag='q' HTT"), 0) << request;
  EXPECT_NE(request.find("Content-Type: application/json"), std::string::npos);
  const std::string body = request.substr(request.find("\r\n\r\n") + 4);
  EXPECT_EQ(body,
            "{\"sessionId\":\"s1\",\"runId\":\"pre-fix\",\"hypothesisId\":\"C\","
            "\"location\":\"mpp_decoder:frame-output\",\"msg\":\"line1\\nline \\\"2\\\"\","
            "\"data\":{\"frame_count\":3}}");
}

TEST_F(DebugReportTest, DecoderReportsItsEventsWhenSwitchedOn) {
  ASSERT_TRUE(
      testing_support::Ffmpeg({"-f", "lavfi", "-i", testing_support::Source(64, 48, 3), "-c:v",
                               "libx264", "-pix_fmt", "yuv420p", "-f", "h264", "s.h264"}));
  const std::vector<uint8_t> stream = testing_support::ReadBytes("s.h264");
  UseFakeCurl();
  setenv("RK3588_MPP_DEBUG_REPORT", "1", 1);
  int pictures = 0;
  MppDecoder decoder;
  ASSERT_TRUE(decoder.Open(InputCodec::kH264, 25, 0, 0, [&](const DecodedFrame&) { ++pictures; }));
  // The whole three-picture file goes in as one packet marked as the end of the stream, which is
  // why the records below show a packet count of 1.
  ASSERT_TRUE(decoder.Decode(stream.data(), stream.size(), true, 5));
  EXPECT_EQ(pictures, 3);
  std::vector<std::string> records;
  // The record is the last argument of each curl run.
  for (const CurlCall& call : Calls()) records.push_back(call.back());
  auto has = [&](const std::string& text) {
    for (const std::string& r : records) {
      if (r.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(
      has("\"hypothesisId\":\"C\",\"location\":\"mpp_decoder:decode-entry\","
          "\"msg\":\"[DEBUG] decode packet accepted by benchmark path\","
          "\"data\":{\"packet_count\":1,\"size\":" +
          std::to_string(stream.size()) + ",\"pts_ms\":5,\"eos\":true,\"codec\":\"h264\"}"));
  // The buffer size is that of a 64x48 picture at 12 bits per pixel: 64 * 48 * 3 / 2 = 4608.
  EXPECT_TRUE(
      has("\"location\":\"mpp_decoder:info-change\",\"msg\":\"[DEBUG] decoder info change "
          "acknowledged\",\"data\":{\"packet_count\":1,\"width\":64,\"height\":48,"
          "\"hor_stride\":64,\"ver_stride\":48,\"buf_size\":4608,"
          "\"use_external_group\":true}"));
  EXPECT_TRUE(has("\"location\":\"mpp_decoder:frame-output\""));
  EXPECT_TRUE(has("\"location\":\"mpp_decoder:decode-put-packet\""));
  for (const std::string& r : records) EXPECT_EQ(r.find('\n'), std::string::npos) << r;
}

}  // namespace
}  // namespace brannik
