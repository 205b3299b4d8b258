/* Text files on stdio: line splitting with line-end detection on reading,
 * and line-end restoration on writing. */
#include "cfgTextFile.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cfgHelpers.h"

cfgTextFile::cfgTextFile() : m_stream(nullptr), m_writeFailed(false), m_written(false) {}

cfgTextFile::cfgTextFile(const cfgString& path)
    : cfgTextBuffer(path), m_stream(nullptr), m_writeFailed(false), m_written(false) {}

cfgTextFile::~cfgTextFile() {
  if (m_stream) fclose(m_stream);
}

bool cfgTextFile::existsHook() const { return cfg_file_exists(nameString()); }

bool cfgTextFile::openHook(const cfgString& name, cfgTextBufferOpenMode mode) {
  if (mode != modeRead && mode != modeWrite) throw "unknown open mode in cfgTextFile::openHook";
  if (m_stream) {
    fclose(m_stream);
    m_stream = nullptr;
  }
  m_writeFailed = false;
  m_written = false;
  m_stream = fopen(name.c_str(), mode == modeRead ? "rb" : "wb");
  return m_stream != nullptr;
}

bool cfgTextFile::closeHook() {
  bool wrote = true;
  if (mode() == modeWrite) wrote = write(typeNone);
  if (!m_stream) return false;
  bool ok = fclose(m_stream) == 0;
  m_stream = nullptr;
  m_written = false;
  /* a write that did not complete makes the close a failure too */
  return ok && wrote && !m_writeFailed;
}

namespace {

/* The bytes of the line being collected, grown in 1024-byte steps. */
struct LineStore {
  char* bytes = nullptr;
  unsigned long size = 0;
  unsigned long used = 0;
  unsigned long firstNul = static_cast<unsigned long>(-1);
  ~LineStore() { free(bytes); }
  bool put(char c) {
    if (used == size) {
      void* p = realloc(bytes, size + 1024);
      if (!p) return false;
      bytes = static_cast<char*>(p);
      size += 1024;
    }
    if (c == 0 && firstNul == static_cast<unsigned long>(-1)) firstNul = used;
    bytes[used++] = c;
    return true;
  }
  /* The text up to the first NUL byte among the bytes, if any. */
  cfgString text() const {
    unsigned long n = firstNul < used ? firstNul : used;
    return cfgString(bytes ? bytes : "", n);
  }
  void reset() {
    used = 0;
    firstNul = static_cast<unsigned long>(-1);
  }
};

}  // namespace

bool cfgTextFile::readHook() {
  if (!m_stream) return false;
  LineStore store;
  if (!store.put(0)) return false; /* the first 1024 bytes */
  store.reset();
  bool sawCR = false;
  char block[1024];
  for (;;) {
    size_t got = fread(block, 1, sizeof block, m_stream);
    for (size_t i = 0; i < got; ++i) {
      char c = block[i];
      if (c == '\n') {
        addLine(store.text(), sawCR ? typeDos : typeUnix);
        store.reset();
        sawCR = false;
      } else if (c == '\r') {
        sawCR = true; /* carriage returns are never stored */
      } else if (!store.put(c)) {
        return false;
      }
    }
    if (got < sizeof block) {
      if (ferror(m_stream)) return false;
      break;
    }
  }
  if (store.used > 0) addLine(store.text(), typeNone);
  return true;
}

bool cfgTextFile::writeHook(cfgTextFileType type) {
  if (!m_stream) {
    m_stream = fopen(nameString().c_str(), "wb");
    if (!m_stream) {
      fprintf(stderr, "can't write buffer '%s' to disk.\n", name());
      return false;
    }
  } else if (m_written) {
    /* every write puts the whole buffer in the file: a second write (such
     * as the one of close after an explicit write) replaces the first */
    if (fflush(m_stream) != 0 || fseek(m_stream, 0, SEEK_SET) != 0 ||
        ftruncate(fileno(m_stream), 0) != 0) {
      m_writeFailed = true;
      return false;
    }
  }
  m_written = true;
  bool ok = true;
  for (unsigned long i = 0; i < lineCount(); ++i) {
    const cfgString& text = line(i);
    cfgTextFileType kind = type == typeNone ? lineType(i) : type;
    if (kind != typeNone && kind != typeUnix && kind != typeDos) eol(kind); /* throws */
    const char* end = kind == typeDos ? "\r\n" : kind == typeUnix ? "\n" : "";
    size_t endLen = strlen(end);
    if (text.length() && fwrite(text.c_str(), 1, text.length(), m_stream) != text.length())
      ok = false;
    if (endLen && fwrite(end, 1, endLen, m_stream) != endLen) ok = false;
  }
  if (fflush(m_stream) != 0) ok = false;
  if (!ok) m_writeFailed = true;
  return ok;
}
