// Client-side trace log with numbered rollover.
#include "qelt_msglogger.h"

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
  if (logger->OpenFile() != 0) {
    *error = "Failed to open " + full;
    return nullptr;
  }
  return logger;
}

CMsgLogger::CMsgLogger(std::string path, uint64_t max_size, uint64_t max_num)
    : path_(std::move(path)), max_size_(max_size), max_num_(max_num) {}

CMsgLogger::~CMsgLogger() { Close(); }

int CMsgLogger::OpenFile() {
  if (path_.empty()) return -21;
  file_ = fopen(path_.c_str(), "a+");
  return file_ ? 0 : -21;
}

int CMsgLogger::Open() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return file_ ? 0 : OpenFile();
}

void CMsgLogger::Close() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (file_) {
    fflush(file_);
    fclose(file_);
    file_ = nullptr;
  }
}

int CMsgLogger::PrintMsg(const char *text) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!file_) return 0;
  fseek(file_, 0, SEEK_END);
  fputs(text, file_);
  fflush(file_);
  long pos = ftell(file_);
  // A maximum size of 0 means no rollover by size.
  if (max_size_ != 0 && pos > 0 && static_cast<uint64_t>(pos) > max_size_) RolloverLogFile();
  return 0;
}

void CMsgLogger::RolloverLogFile() {
  Close();
  if (max_num_ != 0) {
    ++counter_;
    std::string numbered = path_ + "." + std::to_string(counter_);
    // Failures are ignored: writing goes on with whatever the path opens.
    remove(numbered.c_str());
    rename(path_.c_str(), numbered.c_str());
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
