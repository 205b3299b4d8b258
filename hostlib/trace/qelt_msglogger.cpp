// Client-side trace log with numbered rollover.
#include "qelt_msglogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

std::unique_ptr<CMsgLogger> CMsgLogger::Create(const char *path, uint64_t max_size,
                                               uint64_t max_num, std::string *error) {
  std::string full = path ? path : "";
  if (!full.empty() && full.find_first_of("/\\") == std::string::npos) {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
      *error = "Failed to open " + full;
      return nullptr;
    }
    std::string dir = cwd;
    if (dir.empty() || (dir.back() != '/' && dir.back() != '\\')) dir += '/';
    full = (dir + full).substr(0, 255);
  }
  std::unique_ptr<CMsgLogger> logger(new CMsgLogger(full, max_size, max_num));
  // The folder is the part before the last '/'; a path without one (only
  // '\', which is an ordinary character here) lies in the working folder.
  const size_t slash = full.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : full.substr(0, slash);
  logger->name_ = slash == std::string::npos ? full : full.substr(slash + 1);
  if (!full.empty() && !logger->name_.empty())
    logger->dir_fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int rc = logger->dir_fd_ < 0 ? -21 : logger->OpenFile();
  if (rc != 0) {
    *error = "Failed to open " + full;
    if (rc == -22) *error += ": a link, or not a regular file of this user";
    return nullptr;
  }
  return logger;
}

CMsgLogger::CMsgLogger(std::string path, uint64_t max_size, uint64_t max_num)
    : path_(std::move(path)),
      max_size_(max_size),
      // The files are numbered by a 32-bit counter.
      max_num_(max_num > UINT32_MAX ? UINT32_MAX : max_num) {}

CMsgLogger::~CMsgLogger() {
  Close();
  if (dir_fd_ >= 0) close(dir_fd_);
}

int CMsgLogger::OpenFile() {
  if (path_.empty() || name_.empty() || dir_fd_ < 0) return -21;
  // O_NOFOLLOW: a link planted under the name fails with ELOOP instead of
  // being written through; O_NONBLOCK: a planted pipe does not block the
  // open.
  int fd = openat(dir_fd_, name_.c_str(),
                  O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  0640);
  if (fd < 0) return errno == ELOOP ? -22 : -21;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    return -22;
  }
  fd_ = fd;
  return 0;
}

int CMsgLogger::Open() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return fd_ >= 0 ? 0 : OpenFile();
}

void CMsgLogger::Close() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

int CMsgLogger::PrintMsg(const char *text) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (fd_ < 0 || !text) return 0;
  // O_APPEND: every write goes to the end, also after another writer.
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t n = write(fd_, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a full disk loses the rest of the line
    text += n;
    left -= static_cast<size_t>(n);
  }
  struct stat st;
  if (fstat(fd_, &st) != 0) return 0;
  // A maximum size of 0 means no rollover by size.
  if (max_size_ != 0 && st.st_size > 0 && static_cast<uint64_t>(st.st_size) > max_size_)
    RolloverLogFile();
  return 0;
}

void CMsgLogger::RolloverLogFile() {
  Close();
  if (max_num_ != 0) {
    ++counter_;
    const std::string numbered = name_ + "." + std::to_string(counter_);
    // Inside the opened folder; neither call follows a link: a link under
    // either name is removed or replaced itself. Failures are ignored:
    // writing goes on with whatever the name then opens.
    unlinkat(dir_fd_, numbered.c_str(), 0);
    renameat(dir_fd_, name_.c_str(), dir_fd_, numbered.c_str());
    if (counter_ == max_num_) counter_ = 0;
  }
  OpenFile();
}

std::string BuildLocalLogPath(const char *name, unsigned port) {
  std::string n = name ? name : "";
  std::string suffix = "_" + std::to_string(port);
  size_t dot = n.rfind('.');
  std::string path;
  if (dot != std::string::npos && dot != 0 && n.find_first_of("/\\", dot) == std::string::npos)
    path = n.substr(0, dot) + suffix + n.substr(dot);
  else
    path = n + suffix;
  return path.substr(0, kQeltLogPathMax);
}

bool IsBareLogFileName(const char *name) {
  if (!name || !*name) return false;
  if (strpbrk(name, "/\\")) return false;
  return strstr(name, "..") == nullptr;
}
