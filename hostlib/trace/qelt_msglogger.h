// Client-side trace log: a text file into which the trace client writes its
// trace lines instead of sending them, rolling over to numbered files by
// size ("trace_4021.log.1", ".2", ...).
#ifndef QELT_MSGLOGGER_H
#define QELT_MSGLOGGER_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

constexpr size_t kQeltLogPathMax = 1023;

class CMsgLogger {
 public:
  // Opens path for appending: a path with '/' or '\' as it stands, any
  // other behind the working directory. The folder is opened once and the
  // file inside it: the file is created with mode 0640, never through a
  // symbolic link, and an existing file is taken only when it is a regular
  // file of this process's user. Null with *error set to "Failed to open
  // <path>" (and the cause, when it is a refused file) otherwise.
  static std::unique_ptr<CMsgLogger> Create(const char *path, uint64_t max_size,
                                            uint64_t max_num, std::string *error);
  ~CMsgLogger();
  CMsgLogger(const CMsgLogger &) = delete;
  CMsgLogger &operator=(const CMsgLogger &) = delete;

  // Opens the file when it is not open; 0 or -21.
  int Open();
  void Close();
  // Writes text, then rolls over when the file grew beyond the maximum
  // size (0: never by size). Returns 0.
  int PrintMsg(const char *text);
  const std::string &Path() const { return path_; }
  uint32_t Counter() const { return counter_; }

 private:
  CMsgLogger(std::string path, uint64_t max_size, uint64_t max_num);
  // 0, -21 when the file cannot be opened, -22 when the name is a link or
  // not a regular file of this user.
  int OpenFile();
  void RolloverLogFile();

  std::string path_;
  std::string name_;  // the file's name inside its folder
  int dir_fd_ = -1;   // the folder; renames and reopening are relative to it
  int fd_ = -1;
  uint64_t max_size_;    // bytes; 0 no rollover by size
  uint64_t max_num_;     // numbered files kept; 0 none
  uint32_t counter_ = 0; // number of the last numbered file
  std::recursive_mutex lock_;
};

// The local log path for a file name from the server and the listener
// port: "trace.log" -> "trace_4021.log", "trace" -> "trace_4021",
// ".log" -> ".log_4021". At most 1023 characters.
std::string BuildLocalLogPath(const char *name, unsigned port);

// True for a plain file name that stays inside the log folder: not empty,
// no '/' or '\', no "..".
bool IsBareLogFileName(const char *name);

#endif
