#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/users.h"
#include "log.h"
#include "test_support.h"

namespace {

using testing_support::read_file;
using testing_support::temp_dir;
using testing_support::write_file;

// Points standard error at a message-preserving socket for its lifetime, so
// that every write(2) made to descriptor 2 arrives as one datagram.
class stderr_writes {
 public:
  stderr_writes() {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_) != 0) ADD_FAILURE() << strerror(errno);
    int size = 1 << 20;
    setsockopt(fds_[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    saved_ = dup(2);
    dup2(fds_[1], 2);
  }
  ~stderr_writes() {
    dup2(saved_, 2);
    close(saved_);
    close(fds_[0]);
    close(fds_[1]);
  }
  // Every write made so far, one element per write.
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fds_[0], buf, sizeof buf, MSG_DONTWAIT)) >= 0) out.emplace_back(buf, n);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

// The header every line starts with, for this process and the given tag.
std::string header_pattern(const char* tag) {
  char pid[32];
  snprintf(pid, sizeof pid, "%5d", static_cast<int>(getpid()));
  return std::string(R"(^\d\d:\d\d:\d\d \d{4}-\d\d-\d\d \[)") + pid + R"(\] \[)" + tag + R"(\] )";
}

// Text of one line without its header and newline; fails the test when the header is wrong.
std::string line_text(const std::string& line, const char* tag = "dbg") {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, std::regex(header_pattern(tag)))) << line.substr(0, 60);
  EXPECT_EQ('\n', line.back());
  return line.substr(m.length(), line.size() - m.length() - 1);
}

// A text whose every 4000-byte piece differs, so lost or repeated pieces show.
std::string numbered_text(size_t length) {
  std::string s;
  for (size_t i = 0; i < length; ++i) s += static_cast<char>('a' + (i / 4000) % 26);
  return s;
}

TEST(Log, LongTextsSplitIntoWholeLinesOneWriteEach) {
  struct {
    size_t length;
    std::vector<size_t> pieces;
  } cases[] = {
      {0, {0}}, {1, {1}}, {4000, {4000}}, {4001, {4000, 1}}, {8000, {4000, 4000}}, {10000, {4000, 4000, 2000}},
  };
  StderrLog logger;
  logger.set_level(LEVEL_DEBUG);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string text = numbered_text(c.length);
    stderr_writes capture;
    logger.log(LEVEL_DEBUG, text);
    std::vector<std::string> lines = capture.writes();
    ASSERT_EQ(c.pieces.size(), lines.size());
    size_t offset = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(text.substr(offset, c.pieces[i]), line_text(lines[i]));
      offset += c.pieces[i];
    }
  }
}

// The cases of tests/data/escape_cases.txt, which root's escaper (deploy/velk_root.py)
// is held to as well: (input, what is shown) pairs.
std::vector<std::pair<std::string, std::string>> escape_cases() {
  std::vector<std::pair<std::string, std::string>> cases;
  std::istringstream table(read_file(VELK_SOURCE_DIR "/tests/data/escape_cases.txt"));
  for (std::string line; std::getline(table, line);) {
    const std::size_t arrow = line.find(" => ");
    if (line.empty() || line[0] == '#') continue;
    if (arrow == std::string::npos) {
      ADD_FAILURE() << "not a case: " << line;
      continue;
    }
    std::istringstream hex(line.substr(0, arrow));
    std::string input;
    for (unsigned byte; hex >> std::hex >> byte;) input += static_cast<char>(byte);
    cases.emplace_back(input, line.substr(arrow + 4));
  }
  return cases;
}

TEST(Log, ControlBytesAreEscapedAsTheSharedTableSays) {
  const auto cases = escape_cases();
  ASSERT_GT(cases.size(), 20u);
  StderrLog logger;
  stderr_writes capture;
  for (const auto& c : cases) {
    if (c.first.find('\0') == std::string::npos) logger.log(LEVEL_ERROR, c.first);
  }
  std::vector<std::string> lines = capture.writes();
  auto line = lines.begin();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    EXPECT_EQ(c.second, escape_control_bytes(c.first));
    if (c.first.find('\0') != std::string::npos) continue;
    ASSERT_NE(lines.end(), line);
    EXPECT_EQ(c.second, line_text(*line++, "err"));
  }
  EXPECT_EQ(lines.end(), line);
}

TEST(Log, TextStopsAtNul) {
  StderrLog logger;
  stderr_writes capture;
  logger.log(LEVEL_ERROR, std::string("abc\0d\nef", 8));
  std::vector<std::string> lines = capture.writes();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("abc", line_text(lines[0], "err"));
}

// Long texts are cut at the same 4000 bytes of the caller's text as any other,
// so an escape never spans two lines; a line grows by the escapes alone.
TEST(Log, EscapesNeverSpanTwoLines) {
  StderrLog logger;
  stderr_writes capture;
  logger.log(LEVEL_ERROR, std::string(3999, 'a') + "\n" + std::string(4000, '\x01') + "\r");
  std::vector<std::string> lines = capture.writes();
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(std::string(3999, 'a') + "\\n", line_text(lines[0], "err"));
  std::string escaped;
  for (int i = 0; i < 4000; ++i) escaped += "\\x01";
  EXPECT_EQ(escaped, line_text(lines[1], "err"));
  EXPECT_EQ("\\r", line_text(lines[2], "err"));
}

// A character is never cut in two at the 4000th byte (its halves would print
// as broken bytes); the piece ends before it. The widest escapes, four
// characters a byte, still fit one line.
TEST(Log, PiecesEndBetweenCharacters) {
  StderrLog logger;
  stderr_writes capture;
  logger.log(LEVEL_ERROR, std::string(3999, 'a') + "\xE2\x82\xAC" + std::string(3997, 'b') + "\xF0\x9F\x98\x80");
  std::string c1;
  for (int i = 0; i < 2000; ++i) c1 += "\xC2\x9B";
  logger.log(LEVEL_ERROR, c1 + std::string(4000, '\x9B'));
  std::vector<std::string> lines = capture.writes();
  ASSERT_EQ(5u, lines.size());
  EXPECT_EQ(std::string(3999, 'a'), line_text(lines[0], "err"));
  EXPECT_EQ("\xE2\x82\xAC" + std::string(3997, 'b'), line_text(lines[1], "err"));
  EXPECT_EQ("\xF0\x9F\x98\x80", line_text(lines[2], "err"));
  std::string escaped;
  for (int i = 0; i < 2000; ++i) escaped += "\\xC2\\x9B";
  EXPECT_EQ(escaped, line_text(lines[3], "err"));
  escaped.clear();
  for (int i = 0; i < 4000; ++i) escaped += "\\x9B";
  EXPECT_EQ(escaped, line_text(lines[4], "err"));
}

// A caller's text cannot write lines of its own into the log: the login of a
// lookup carries a forged line, and every line of the file is still the logger's.
TEST(FileLog, ForgedLoginStaysInsideItsLine) {
  temp_dir dir;
  const std::string path = dir.file("velk.log");
  const std::string forged = "00:00:00 2026-01-01 [    1] [EMG] FORGED";
  {
    std::unique_ptr<Log> file(new FileLog(path));
    file->set_level(LEVEL_DEBUG);
    set_logger(std::move(file));
    testing_support::database_request request;
    EXPECT_THROW(get_user_id(request.ctx, "mallory\n" + forged + "\r\n" + forged), no_such_user);
    set_logger(std::make_unique<StderrLog>());
  }
  const std::string content = read_file(path);
  const std::regex ours(header_pattern("(dbg|inf|err)") + "[^\r\n]*$");
  size_t lines = 0, forged_lines = 0;
  for (size_t at = 0, nl; (nl = content.find('\n', at)) != std::string::npos; at = nl + 1, ++lines) {
    const std::string line = content.substr(at, nl - at);
    EXPECT_TRUE(std::regex_search(line, ours)) << line;
    if (line.find("FORGED") != std::string::npos) ++forged_lines;
  }
  EXPECT_EQ(content.size(), content.rfind('\n') + 1);
  EXPECT_GT(lines, 1u);
  EXPECT_GT(forged_lines, 0u);
  EXPECT_NE(std::string::npos,
            content.find("Get user id for: mallory\\n" + forged + "\\r\\n" + forged + "\n"))
      << content;
}

TEST(Log, LevelThresholdAndTags) {
  StderrLog logger;  // threshold 4 by default
  stderr_writes capture;
  for (int level = LEVEL_EMERGENCY; level <= LEVEL_DEBUG; ++level)
    logger.log(static_cast<log_level_t>(level), "x");
  logger.set_level(LEVEL_INFO);
  logger.log(LEVEL_DEBUG, "hidden");
  logger.log(LEVEL_INFO, "shown");
  logger.set_level(LEVEL_EMERGENCY);
  logger.log(LEVEL_EMERGENCY, "always");
  std::vector<std::string> lines = capture.writes();
  const char* tags[] = {"EMG", "alr", "cri", "err", "wrn"};
  ASSERT_EQ(7u, lines.size());
  for (int i = 0; i < 5; ++i) EXPECT_EQ("x", line_text(lines[i], tags[i]));
  EXPECT_EQ("shown", line_text(lines[5], "inf"));
  EXPECT_EQ("always", line_text(lines[6], "EMG"));
}

// What callers ask before formatting a line must agree with what gets written.
TEST(Log, EnabledFollowsTheProcessLoggersThreshold) {
  std::unique_ptr<Log> logger(new StderrLog());
  logger->set_level(LEVEL_INFO);
  set_logger(std::move(logger));
  EXPECT_TRUE(log_enabled(LEVEL_ERROR));
  EXPECT_TRUE(log_enabled(LEVEL_INFO));
  EXPECT_FALSE(log_enabled(LEVEL_DEBUG));
  set_logger(std::make_unique<StderrLog>());
  EXPECT_TRUE(log_enabled(LEVEL_WARNING));
  EXPECT_FALSE(log_enabled(LEVEL_NOTICE));
}

TEST(FileLog, NewFileModeFollowsUmask) {
  temp_dir dir;
  struct {
    mode_t mask, expected;
  } cases[] = {{022, 0640}, {077, 0600}, {0, 0640}};
  for (const auto& c : cases) {
    std::string path = dir.file("log-" + std::to_string(c.mask));
    mode_t old = umask(c.mask);
    { FileLog logger(path); }
    umask(old);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(c.expected, st.st_mode & 07777) << std::oct << c.mask;
  }
}

TEST(FileLog, AppendsToExistingFile) {
  temp_dir dir;
  std::string path = dir.file("velk.log");
  write_file(path, "earlier line\n");
  for (const char* text : {"first", "second"}) {
    FileLog logger(path);
    logger.log(LEVEL_WARNING, text);
  }
  std::string content = read_file(path);
  ASSERT_EQ(0u, content.find("earlier line\n"));
  std::regex line(header_pattern("wrn") + "(first|second)$");
  std::vector<std::string> lines;
  for (size_t at = 13, nl; (nl = content.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(content.substr(at, nl - at));
  ASSERT_EQ(2u, lines.size());
  EXPECT_TRUE(std::regex_search(lines[0], line)) << lines[0];
  EXPECT_TRUE(std::regex_search(lines[1], line)) << lines[1];
  EXPECT_NE(std::string::npos, lines[1].find("second"));
}

TEST(FileLog, MissingDirectoryIsReportedWithErrno) {
  temp_dir dir;
  std::string path = dir.file("missing/velk.log");
  try {
    FileLog logger(path);
    FAIL() << "opened " << path;
  } catch (const system_error& e) {
    EXPECT_EQ("Unable to open log file " + path + ": " + strerror(ENOENT), e.what());
    EXPECT_EQ(ENOENT, e.saved_errno);
  }
}

TEST(FileLog, FailingCloseInDestructorIsSwallowed) {
  temp_dir dir;
  std::string path = dir.file("velk.log");
  auto logger = std::make_unique<FileLog>(path);
  // Close the logger's descriptor behind its back so that its own close fails.
  bool closed = false;
  for (int fd = 3; fd < 1024 && !closed; ++fd) {
    char link[PATH_MAX];
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
    if (n > 0 && std::string(link, n) == path) closed = close(fd) == 0;
  }
  ASSERT_TRUE(closed);
  logger.reset();  // must neither throw nor end the process
}

// Records its own destruction so the replacement can be observed.
class tracked_log : public LevelLog {
 public:
  explicit tracked_log(bool* destroyed) : destroyed_(destroyed) {}
  ~tracked_log() override { *destroyed_ = true; }
  void log_unconditionally(log_level_t, const std::string&) override {}

 private:
  bool* destroyed_;
};

TEST(Log, SetLoggerDestroysThePreviousOneAndRedirects) {
  temp_dir dir;
  std::string path = dir.file("velk.log");
  bool destroyed = false;
  set_logger(std::make_unique<tracked_log>(&destroyed));
  log(LEVEL_ERROR, "to nowhere");
  std::unique_ptr<Log> file(new FileLog(path));
  file->set_level(LEVEL_DEBUG);
  set_logger(std::move(file));
  EXPECT_TRUE(destroyed);
  {
    stderr_writes capture;
    log(LEVEL_DEBUG, boost::format("to the %1% only") % "file");
    EXPECT_TRUE(capture.writes().empty());
  }
  set_logger(std::make_unique<StderrLog>());
  EXPECT_EQ("to the file only", line_text(read_file(path)));
}

TEST(SystemError, KeepsErrnoAndItsText) {
  errno = EACCES;
  system_error e("Unable to close log file x");
  EXPECT_EQ(EACCES, e.saved_errno);
  EXPECT_EQ(std::string("Unable to close log file x: ") + strerror(EACCES), e.what());
}

}  // namespace
