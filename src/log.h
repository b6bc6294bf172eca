#ifndef VELK_LOG_H
#define VELK_LOG_H

// Process-wide logging: one logger per process, one line (or several for long
// texts) per message, each line written with a single write(2) so that several
// processes appending to one file keep their lines whole. Control characters
// of a message (a login holding a line feed, say), bytes that are not UTF-8 and
// bidirectional controls are written escaped (escape_control_bytes), so every
// line of a log is one the logger formed and none acts on a terminal. A long
// text is cut into pieces of at most 4000 bytes, never inside a character.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/format.hpp>

enum log_level_t {
  LEVEL_EMERGENCY = 0,
  LEVEL_ALERT = 1,
  LEVEL_CRITICAL = 2,
  LEVEL_ERROR = 3,
  LEVEL_WARNING = 4,
  LEVEL_NOTICE = 5,
  LEVEL_INFO = 6,
  LEVEL_DEBUG = 7
};

// Tags indexed by level: "EMG", "alr", "cri", "err", "wrn", "ntc", "inf", "dbg".
extern const char level_str[8][10];

// Abstract logger.
class Log {
 public:
  virtual ~Log() {}
  virtual void set_level(log_level_t level) = 0;
  virtual void log(log_level_t level, const std::string& text) = 0;
  // Whether a message at `level` would be written at all.
  virtual bool enabled(log_level_t) const { return true; }
};

// A logger with a threshold: messages at or below `level` are written.
class LevelLog : public Log {
 public:
  LevelLog() : level(LEVEL_WARNING) {}
  ~LevelLog() override {}
  void set_level(log_level_t new_level) override { level = new_level; }
  void log(log_level_t msg_level, const std::string& text) override {
    if (is_loggable_level(msg_level)) log_unconditionally(msg_level, text);
  }
  virtual void log_unconditionally(log_level_t level, const std::string& text) = 0;
  bool enabled(log_level_t msg_level) const override { return is_loggable_level(msg_level); }
  bool is_loggable_level(log_level_t msg_level) const { return msg_level <= level; }

 protected:
  int level;
};

// Appends lines to a file opened once, created with mode 0640 (less umask).
// Throws system_error("Unable to open log file <path>: ...") when it cannot be opened.
class FileLog : public LevelLog {
 public:
  explicit FileLog(const std::string& path);
  // Closes the file; a failing close is swallowed (nothing may end the process here).
  ~FileLog() override;
  void log_unconditionally(log_level_t level, const std::string& text) override;
  // The sink: one write of the given bytes.
  void operator()(const char* data, int length) const;

 private:
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;
  static int open(const std::string& path);
  void close();

  std::string file_name;
  int fd;
};

// Writes lines to standard error.
class StderrLog : public LevelLog {
 public:
  StderrLog() {}
  ~StderrLog() override {}
  void log_unconditionally(log_level_t level, const std::string& text) override;
  void operator()(const char* data, int length) const;
};

// A runtime error carrying the text of errno as it was at construction:
// what() is "<text>: <strerror(errno)>".
class system_error : public std::runtime_error {
 public:
  explicit system_error(const std::string& text);
  ~system_error() override {}
  static std::string format_message(const std::string& text);
  int saved_errno;
};

// Write one message through the process-wide logger.
void log(log_level_t level, const std::string& text);
void log(log_level_t level, const boost::format& message);
// Whether the process-wide logger would write a message at `level`: a caller
// on a busy path asks first and skips formatting a line nobody will read.
bool log_enabled(log_level_t level);
// As log, followed by ": " and the strerror text of the current errno.
void log_errno(log_level_t level, const std::string& text);
void log_errno(log_level_t level, const boost::format& message);

// Length of the control character at the start of `text` (`length` bytes):
// 1 for a C0 control byte (below 0x20, the tab included) or DEL, 2 for a
// UTF-8-encoded C1 control (U+0080 to U+009F: C2 80 to C2 9F; U+009B is CSI),
// 0 for anything else.
std::size_t control_character_length(const char* text, std::size_t length);

// Length of the well-formed UTF-8 sequence (RFC 3629: no overlong form, no
// surrogate, nothing above U+10FFFF) at the start of `text`, or 0 when none
// starts there within `length` bytes.
std::size_t utf8_sequence_length(const char* text, std::size_t length);

// The text as a log line would carry it, so that printed it neither drives a
// terminal nor starts a line of its own: LF and CR become "\n" and "\r"; DEL,
// every other C0 control byte but the tab (NUL included), both bytes of a C1
// control and each byte that is not part of well-formed UTF-8 become "\xHH"
// (upper-case hex: U+009B is "\xC2\x9B"); a bidirectional embedding,
// override or isolate (U+202A to U+202E, U+2066 to U+2069) becomes "\uHHHH"
// ("\u202E"). Everything else, a backslash included, is kept, so a text
// without such characters comes back unchanged. For printing stored texts (a
// login, say).
std::string escape_control_bytes(const std::string& text);

// Replaces the process-wide logger (never with an empty pointer); the previous
// one is destroyed at once unless it is the same object.
void set_logger(std::unique_ptr<Log> logger);

#endif
