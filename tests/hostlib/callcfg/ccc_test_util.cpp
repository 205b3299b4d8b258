/*
 * Backs the configuration tests with message capture, scratch files and dump capture. A live
 * collector registers itself in a file-wide pointer, CollectingCallback appends each report to it
 * behind a severity prefix, and tests search the stored text. The pointer has no lock, and a
 * report reaches a test only if its collector exists before the call that raises it.
 */
#include "ccc_test_util.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {
MessageCollector* g_collector = nullptr;
}

MessageCollector::MessageCollector() { g_collector = this; }
MessageCollector::~MessageCollector() { g_collector = nullptr; }

bool MessageCollector::contains(const std::string& text) const {
  for (const std::string& m : messages)
    if (m.find(text) != std::string::npos) return true;
  return false;
}

std::string MessageCollector::all() const {
  std::string s;
  for (const std::string& m : messages) s += m + "\n";
  return s;
}

int CollectingCallback(cfg_callback_reason reason, cfg_context* context) {
  // Reports that come while no collector is alive are dropped and still answered with 0.
  if (g_collector == nullptr || context == nullptr) return 0;
  const char* kind = reason == cfg_reason_warning ? "warning: "
                     : reason == cfg_reason_error ? "error: "
                     : reason == cfg_reason_info  ? "info: "
                                                  : "trace: ";
  g_collector->messages.push_back(std::string(kind) +
                                  (context->report_text ? context->report_text : ""));
  return 0;
}

ScratchDir::ScratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "callcfg-XXXXXX").string();
  // mkdtemp fills in the X's in the string's own buffer and returns that buffer, so m_dir takes a
  // copy before tmpl ends.
  char* made = mkdtemp(&tmpl[0]);
  m_dir = made ? made : tmpl;
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(m_dir, ec);
}

std::string ScratchDir::write(const std::string& name, const std::string& text) const {
  std::string p = path(name);
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string DumpToString(int (*dump)(ccc_handle*, FILE*), ccc_handle* h) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  dump(h, f);
  // buf and len are dependable only after a flush or close, so the stream is closed before the
  // copy.
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}
