/* Helpers of the call-control configuration tests: a scratch folder, file
 * writing, and a message collector that the callback fills. */
#ifndef CCC_TEST_UTIL_H
#define CCC_TEST_UTIL_H

#include <string>
#include <vector>

#include "ccc_handle.h"

/* Collects the messages of the handles opened with CollectingCallback
 * while it is alive (one collector at a time, as the tests run serially). */
class MessageCollector {
 public:
  MessageCollector();
  ~MessageCollector();
  std::vector<std::string> messages; /* "warning: ...", "error: ...", "info: ..." */
  bool contains(const std::string& text) const;
  std::string all() const;
};

int CollectingCallback(cfg_callback_reason reason, cfg_context* context);

/* A fresh folder under the system's temporary folder, removed at exit. */
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  std::string path(const std::string& name) const { return m_dir + "/" + name; }
  std::string write(const std::string& name, const std::string& text) const;

 private:
  std::string m_dir;
};

std::string ReadFile(const std::string& path);
/* The output of a dump function into a string. */
std::string DumpToString(int (*dump)(ccc_handle*, FILE*), ccc_handle* h);

#endif
