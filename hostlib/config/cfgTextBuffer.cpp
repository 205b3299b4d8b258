/* Text buffers: lines with their line-end kinds, and the buffer's
 * open/create/close life cycle over its hooks. */
#include "cfgTextBuffer.h"

#include <string.h>

// Holds text as two parallel arrays, one of lines and one of line-end kinds, and drives the
// virtual hooks that move it to and from storage. Opening fills the arrays through readHook;
// closing runs closeHook and then empties them. The mode set on the way in decides whether
// closeHook of cfgTextFile writes the lines out.
cfgTextBuffer::cfgTextBuffer()
    : m_readPosition(0), m_opened(false), m_created(false), m_mode(modeRead) {}

cfgTextBuffer::cfgTextBuffer(const cfgString& name)
    : m_name(name), m_readPosition(0), m_opened(false), m_created(false), m_mode(modeRead) {}

cfgTextBuffer::~cfgTextBuffer() {}

cfgString cfgTextBuffer::eol(cfgTextFileType type) {
  switch (type) {
    case typeNone:
      return cfgString();
    case typeUnix:
      return cfgString("\n");
    case typeDos:
      return cfgString("\r\n");
  }
  throw "unknown platform: eol undefined.";
}

cfgString cfgTextBuffer::translate(const cfgString& text, cfgTextFileType type) {
  if (type == typeNone || text.empty()) return text;
  cfgString end = eol(type);
  cfgString out;
  const char* s = text.c_str();
  unsigned long len = text.length();
  // A carriage return is held until the next character settles it: for typeUnix, "a\rb\r\n"
  // becomes "a\rb\n".
  bool heldCR = false;
  for (unsigned long i = 0; i < len; ++i) {
    char c = s[i];
    if (heldCR) {
      heldCR = false;
      /* a lone carriage return survives; one before a line end merges */
      if (c != '\n' && c != '\r') out.append('\r');
    }
    if (c == '\r') {
      heldCR = true;
    } else if (c == '\n') {
      out.append(end);
    } else {
      out.append(c);
    }
  }
  return out;
}

bool cfgTextBuffer::create() { return create(m_name); }

bool cfgTextBuffer::create(const cfgString& name) {
  m_name = name;
  // Set before any hook runs, since an overriding closeHook consults mode().
  m_mode = modeWrite;
  if (exists()) {
    m_created = true;
    return false; /* an existing target is rewritten only on close */
  }
  m_created = openHook(m_name, modeWrite);
  if (!m_created) return false;
  closeHook();
  return true;
}

bool cfgTextBuffer::open() { return open(m_name); }

bool cfgTextBuffer::open(const cfgString& name) {
  m_name = name;
  // Must precede closeHook below, which in cfgTextFile would write the buffer over the file in
  // modeWrite.
  m_mode = modeRead;
  if (!openHook(m_name, modeRead)) return false;
  m_opened = readHook();
  closeHook();
  return m_opened;
}

bool cfgTextBuffer::close() {
  // Runs before the arrays are cleared, because cfgTextFile writes the lines from inside this
  // hook.
  bool closed = closeHook();
  bool wasWriting = m_mode == modeWrite;
  m_lines.clear();
  m_types.clear();
  m_readPosition = 0;
  m_opened = false;
  m_created = false;
  /* a target that could not be written is reported, not passed as done */
  return wasWriting ? closed : true;
}

bool cfgTextBuffer::read(cfgString& text, cfgTextFileType type) {
  m_mode = modeRead;
  cfgString end = eol(type);
  // With an empty line end, start could not advance past a match, so the whole text becomes one
  // line.
  if (end.empty()) {
    addLine(text, typeUnix);
    text = cfgString();
    return true;
  }
  unsigned long start = 0;
  for (;;) {
    unsigned long at = text.find(end, start);
    if (at == cfgString::npos) break;
    addLine(text.substr(start, at - start), typeUnix);
    start = at + end.length();
  }
  cfgString rest = text.substr(start);
  // The rest is added even when empty: "a\n" gives the lines "a" and "".
  addLine(rest, typeUnix);
  text = rest;
  return true;
}

cfgTextFileType cfgTextBuffer::guessType() const {
  long n = static_cast<long>(lineCount());
  long t = n / 3;
  long s = t > 30 ? 10 : t / 3;
  long lf = 0, crlf = 0;
  auto sample = [&](long from, long to) {
    for (long i = from; i < to; ++i) {
      long type = m_types.item(static_cast<unsigned long>(i));
      if (type == typeUnix)
        ++lf;
      else if (type == typeDos)
        ++crlf;
      else
        throw "unknown line terminator";
    }
  };
  sample(0, s);
  sample((t - s) / 2, (t + s) / 2);
  sample(t - s, t);
  // A tie gives typeUnix, as do fewer than nine lines: for 8, t is 2 and s is 0, so nothing is
  // sampled.
  return crlf > lf ? typeDos : typeUnix;
}

// Both arrays grow together, so one index serves line() and lineType().
void cfgTextBuffer::addLine(const cfgString& text, cfgTextFileType type) {
  m_lines.add(text);
  m_types.add(static_cast<long>(type));
}
