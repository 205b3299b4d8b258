/*
 * Gives the tests scratch folders, exact file bytes, a record of callback reports, and in-memory
 * buffers filled from and turned back into plain strings. The file helpers work in binary mode, so
 * line ends pass through unchanged.
 */
#include "cfg_test_util.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace cfgtest {

TempDir::TempDir() {
  // mkdtemp() writes the chosen name over the X characters, so this has to be a writable array.
  char tmpl[] = "/tmp/cfgtest.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  m_dir = tmpl;
}

TempDir::~TempDir() {
  std::string cmd = "rm -rf '" + m_dir + "'";
  // A failure is just printed, because throwing from a destructor would end the program.
  if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", m_dir.c_str());
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Recorder::callback(cfg_callback_reason reason, cfg_context* context) {
  // Works only if the configuration was given a Recorder as its user data.
  Recorder* self = static_cast<Recorder*>(context->user_data);
  // A std::string must not be built from a null pointer, so a report without text is stored as "".
  self->reports.push_back({reason, context->report_line, context->report_text ? context->report_text : ""});
  return self->answer;
}

bool Recorder::has(cfg_callback_reason reason, const std::string& text) const {
  for (const auto& r : reports)
    if (r.reason == reason && r.text == text) return true;
  return false;
}

size_t Recorder::count(cfg_callback_reason reason) const {
  size_t n = 0;
  for (const auto& r : reports)
    if (r.reason == reason) ++n;
  return n;
}

void fillBuffer(cfgTextBuffer& buffer, const std::string& text) {
  buffer.open(cfgString("memory"));
  if (text.empty()) return;
  cfgString t(text.c_str(), text.size());
  buffer.read(t, typeUnix);
}

std::string bufferBytes(const cfgTextBuffer& buffer) {
  std::string out;
  for (unsigned long i = 0; i < buffer.lineCount(); ++i) {
    out.append(buffer.line(i).c_str(), buffer.line(i).length());
    out.append(cfgTextBuffer::eol(buffer.lineType(i)).c_str());
  }
  return out;
}

}  // namespace cfgtest
