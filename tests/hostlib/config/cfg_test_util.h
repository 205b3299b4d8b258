/* Helpers of the configuration tests: temporary files and a report
 * recorder for the configuration's callback. */
#ifndef CFG_TEST_UTIL_H
#define CFG_TEST_UTIL_H

#include <string>
#include <vector>

#include "cfgConfiguration.h"

namespace cfgtest {

/* A temporary folder removed with everything in it at destruction. */
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string path(const std::string& name) const { return m_dir + "/" + name; }
  const std::string& dir() const { return m_dir; }

 private:
  std::string m_dir;
};

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

struct Report {
  cfg_callback_reason reason;
  long line;
  std::string text;
};

/* Collects every report; the callback answers `answer`. */
struct Recorder {
  std::vector<Report> reports;
  int answer = 0;
  static int callback(cfg_callback_reason reason, cfg_context* context);
  bool has(cfg_callback_reason reason, const std::string& text) const;
  size_t count(cfg_callback_reason reason) const;
};

/* An in-memory buffer opened for reading, holding the text split at line feeds. */
void fillBuffer(cfgTextBuffer& buffer, const std::string& text);
/* The lines of a buffer joined with their own line ends. */
std::string bufferBytes(const cfgTextBuffer& buffer);

}  // namespace cfgtest

#endif
