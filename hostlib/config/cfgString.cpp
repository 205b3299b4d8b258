/* Copy-on-write strings of the configuration library: buffer sizing,
 * sharing and the search and comparison operations. */
#include "cfgString.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Strings here are pointers into malloc'ed records, so copying one raises a count instead of
// copying characters. Constructors start at the shared empty record and move to a fresh one from
// newRecord when there is something to store. Edits go through makePrivate or appendBytes, which
// make sure that no other string sees the change, and then set length and NUL together. Searches
// and comparisons work on pointer and length pairs. When memory runs out, constructors,
// assignments and makePrivate throw a string literal, to be caught as const char*, while
// appendBytes returns with the string unchanged.
cfgEmptyStringRecord g_cfg_empty_string = {{-1, 0, 0}, {0}};
const char* const cfgEmptyString = g_cfg_empty_string.text;

namespace {

const unsigned long npos = cfgString::npos;

/* Capacity of a buffer made for n characters: n rounded down to a
 * multiple of 16, plus 19. */
unsigned long capacityFor(unsigned long n) { return (n & ~15UL) + 19; }

// The address just behind the static header, which is where text begins, so header() works on an
// empty string as on any other. The record has a constant initializer and is therefore ready
// before constructors of static objects run.
char* emptyChars() { return g_cfg_empty_string.header.data(); }

/* A new private record holding the n bytes (and room for capacityFor(want)
 * characters); nullptr when memory is exhausted. */
cfgStringData* newRecord(unsigned long want) {
  unsigned long cap = capacityFor(want);
  if (cap < want) return nullptr; /* overflow of the size rule */
  // The extra byte holds the NUL, which capacity does not count: a record for 5 characters has
  // capacity 19 and 20 bytes behind its header.
  void* p = malloc(sizeof(cfgStringData) + cap + 1);
  if (!p) return nullptr;
  cfgStringData* d = static_cast<cfgStringData*>(p);
  d->refs = 1;
  d->length = 0;
  d->capacity = cap;
  d->data()[0] = 0;
  return d;
}

bool inSet(char c, const char* set, unsigned long setLen) {
  return memchr(set, c, setLen) != nullptr;
}

// Orders by unsigned byte value, and when one text is a prefix of the other the shorter comes
// first: "ab" against "abc" gives -1.
int compareBytes(const char* a, unsigned long na, const char* b, unsigned long nb) {
  unsigned long n = na < nb ? na : nb;
  int r = n ? memcmp(a, b, n) : 0;
  if (r != 0) return r;
  if (na < nb) return -1;
  if (na > nb) return 1;
  return 0;
}

}  // namespace

// The static empty record must never reach free, hence the early return. After this call the
// caller may not touch the record unless it knows of another owner.
void cfgStringData::unlock() {
  if (refs == -1) return;
  if (--refs == 0) free(this);
}

/* ---- construction and assignment ---- */

cfgString::cfgString() : m_chars(emptyChars()) {}

cfgString::cfgString(const char* text) : m_chars(emptyChars()) {
  if (text) initializeWith(text, strlen(text));
}

// Takes n literally, embedded NULs included, so text must have n readable bytes; npos does not
// mean "up to the NUL" here, as it does in append.
cfgString::cfgString(const char* text, unsigned long n) : m_chars(emptyChars()) {
  if (text) initializeWith(text, n);
}

cfgString::cfgString(const cfgString& other) : m_chars(emptyChars()) {
  // Tests the static record, not the length: a string erased down to nothing still owns a counted
  // record, and that one is shared like any other.
  if (!other.header()->isEmpty()) {
    other.header()->lock();
    m_chars = other.m_chars;
  }
}

// A range past the end is clamped. If it covers the whole text the record is shared, otherwise the
// characters are copied.
cfgString::cfgString(const cfgString& other, unsigned long pos, unsigned long n)
    : m_chars(emptyChars()) {
  unsigned long len = other.length();
  if (pos > len) pos = len;
  if (n == npos || n > len - pos) n = len - pos;
  if (pos == 0 && n == len) {
    other.header()->lock();
    if (!other.header()->isEmpty()) m_chars = other.m_chars;
    return;
  }
  initializeWith(other.m_chars + pos, n);
}

cfgString::cfgString(unsigned long n, char c) : m_chars(emptyChars()) {
  if (n == 0) return;
  cfgStringData* d = newRecord(n);
  if (!d) throw "out of memory in cfgString::cfgString(size_t n, char c)";
  memset(d->data(), c, n);
  d->data()[n] = 0;
  d->length = n;
  m_chars = d->data();
}

// The reference passes from other to this string, so the count stays the same; other must be reset
// or its destructor would release the record a second time.
cfgString::cfgString(cfgString&& other) noexcept : m_chars(other.m_chars) {
  other.m_chars = emptyChars();
}

cfgString::~cfgString() { header()->unlock(); }

void cfgString::initializeWith(const char* text, unsigned long n) {
  if (n == 0) return;
  cfgStringData* d = newRecord(n);
  if (!d) throw "out of memory in cfgString.intializeWith";
  memcpy(d->data(), text, n);
  d->data()[n] = 0;
  d->length = n;
  cfgStringData* old = header();
  m_chars = d->data();
  old->unlock();
}

cfgString& cfgString::operator=(const cfgString& other) {
  // Strings already on the same record need no work, and the counts stay untouched.
  if (this == &other || m_chars == other.m_chars) return *this;
  cfgStringData* old = header();
  if (other.header()->isEmpty()) {
    m_chars = emptyChars();
  } else {
    other.header()->lock();
    m_chars = other.m_chars;
  }
  old->unlock();
  return *this;
}

cfgString& cfgString::operator=(cfgString&& other) noexcept {
  if (this != &other) {
    cfgStringData* old = header();
    m_chars = other.m_chars;
    other.m_chars = emptyChars();
    old->unlock();
  }
  return *this;
}

cfgString& cfgString::operator=(const char* text) {
  // The new text is complete before the old record is released, so text may point into this very
  // string, as in s = s.c_str() + 2. A null text gives an empty string.
  cfgString tmp(text);
  return *this = static_cast<cfgString&&>(tmp);
}

cfgString& cfgString::operator=(char c) {
  cfgStringData* d = newRecord(1);
  if (!d) throw "out of memory in cfgString::operator=(char)";
  d->data()[0] = c;
  d->data()[1] = 0;
  d->length = 1;
  cfgStringData* old = header();
  m_chars = d->data();
  old->unlock();
  return *this;
}

// Afterwards this string is the sole owner of a writable record. The static empty record counts as
// not private, because writing to it would change every empty string. The copy is sized by length,
// so spare room in the old buffer is not carried over.
void cfgString::makePrivate() {
  cfgStringData* h = header();
  if (!h->isEmpty() && !h->isShared()) return;
  cfgStringData* d = newRecord(h->length);
  if (!d) throw "out of memory in cfgString.intializeWith";
  memcpy(d->data(), h->data(), h->length + 1);
  d->length = h->length;
  m_chars = d->data();
  h->unlock();
}

// Even a read through a non-const string unshares the buffer. Use the reference at once: if the
// string is copied later, a write through it would show in the copy too, and an append may move
// the buffer. The index is not checked.
char& cfgString::operator[](unsigned long i) {
  makePrivate();
  return m_chars[i];
}

/* ---- appending ---- */

cfgString& cfgString::appendBytes(const char* bytes, unsigned long n) {
  if (n == 0) return *this;
  cfgStringData* h = header();
  unsigned long len = h->length;
  unsigned long want = len + n;
  if (want < len) return *this; /* length overflow: nothing appended */
  // Room in an unshared buffer is used in place. With capacity 19, 3 characters plus 16 fit; 3
  // plus 17 need 20 and get a buffer of capacity 16 + 19 = 35.
  if (!h->isEmpty() && !h->isShared() && want <= h->capacity) {
    memcpy(m_chars + len, bytes, n);
    m_chars[want] = 0;
    h->length = want;
    return *this;
  }
  cfgStringData* d;
  if (!h->isEmpty() && !h->isShared()) {
    unsigned long cap = capacityFor(want);
    if (cap < want) return *this;
    // Only a sole owner may do this, since realloc can move the record and would leave other
    // strings pointing at freed memory. Count, length and characters move along; h is dead from
    // here on.
    void* p = realloc(h, sizeof(cfgStringData) + cap + 1);
    if (!p) return *this; /* out of memory: the string stays as it was */
    d = static_cast<cfgStringData*>(p);
    d->capacity = cap;
  } else {
    d = newRecord(want);
    if (!d) return *this;
    memcpy(d->data(), h->data(), len);
    d->length = len;
    // Other owners keep the old record alive; for the static empty record this does nothing.
    h->unlock();
  }
  memcpy(d->data() + len, bytes, n);
  d->data()[want] = 0;
  d->length = want;
  m_chars = d->data();
  return *this;
}

cfgString& cfgString::append(const cfgString& s) {
  // For s.append(s) the extra reference also makes the buffer count as shared, so appendBytes
  // builds a new record and the source bytes outlive its unlock.
  cfgString keep(s); /* keeps the source alive if it is this very buffer */
  return appendBytes(keep.m_chars, keep.length());
}

cfgString& cfgString::append(const char* text) {
  if (!text) return *this;
  return append(text, strlen(text));
}

cfgString& cfgString::append(const char* text, unsigned long n) {
  if (!text) return *this;
  if (n == npos) n = strlen(text);
  cfgStringData* h = header();
  // Without the copy, a growing buffer could be moved by realloc while text still points into the
  // old one.
  if (text >= m_chars && text <= m_chars + h->capacity) {
    cfgString copy(text, n); /* the text lies inside this buffer */
    return appendBytes(copy.m_chars, copy.length());
  }
  return appendBytes(text, n);
}

cfgString& cfgString::append(const cfgString& s, unsigned long pos, unsigned long n) {
  cfgString keep(s);
  unsigned long len = keep.length();
  if (pos >= len) return *this;
  if (n == npos || n > len - pos) n = len - pos;
  return appendBytes(keep.m_chars + pos, n);
}

// c is a parameter, not a place in the buffer, so s.append(s[0]) is fine.
cfgString& cfgString::append(char c) { return appendBytes(&c, 1); }

cfgString& cfgString::append(unsigned long n, char c) {
  if (n == 0) return *this;
  cfgString fill(n, c);
  return appendBytes(fill.m_chars, n);
}

// Integers are appended as decimal digits: 65 adds "65", while the char overload adds 'A'.
cfgString& cfgString::append(int v) { return append(static_cast<long>(v)); }

cfgString& cfgString::append(unsigned v) { return append(static_cast<unsigned long>(v)); }

cfgString& cfgString::append(long v) {
  char buf[32];
  int n = snprintf(buf, sizeof buf, "%ld", v);
  return appendBytes(buf, static_cast<unsigned long>(n));
}

cfgString& cfgString::append(unsigned long v) {
  char buf[32];
  int n = snprintf(buf, sizeof buf, "%lu", v);
  return appendBytes(buf, static_cast<unsigned long>(n));
}

/* ---- substrings and erasing ---- */

cfgString cfgString::substr(unsigned long pos, unsigned long n) const {
  unsigned long len = length();
  if (pos >= len) return cfgString();
  if (n == npos || n > len - pos) n = len - pos;
  // The whole text is returned as a sharing copy, without allocating.
  if (pos == 0 && n == len) return *this;
  cfgString r;
  cfgStringData* d = newRecord(n);
  if (!d) throw "out of memory in cfgString::substr";
  memcpy(d->data(), m_chars + pos, n);
  d->data()[n] = 0;
  d->length = n;
  r.m_chars = d->data();
  return r;
}

cfgString& cfgString::erase(unsigned long pos, unsigned long n) {
  unsigned long len = length();
  if (pos > len) pos = len;
  if (n == npos || n > len - pos) n = len - pos;
  // Leaves before makePrivate, so erasing nothing does not unshare the buffer.
  if (n == 0) return *this;
  makePrivate();
  // The + 1 brings the NUL along: erasing 2 characters at 1 from "abcdef" moves the 4 bytes of
  // "def" and its NUL, giving "adef".
  memmove(m_chars + pos, m_chars + pos + n, len - pos - n + 1);
  header()->length = len - n;
  return *this;
}

/* ---- searching ---- */

unsigned long cfgString::find(const char* text, unsigned long start, unsigned long n) const {
  unsigned long len = length();
  // Testing start first keeps len - start from wrapping below zero. An empty needle is found at
  // start, even when start equals the length.
  if (!text || start > len || n > len - start) return npos;
  if (n == 0) return start;
  for (unsigned long i = start; i + n <= len; ++i) {
    if (m_chars[i] == text[0] && memcmp(m_chars + i, text, n) == 0) return i;
  }
  return npos;
}

unsigned long cfgString::find(const cfgString& s, unsigned long start) const {
  return find(s.m_chars, start, s.length());
}

unsigned long cfgString::find(const char* text, unsigned long start) const {
  if (!text) return npos;
  return find(text, start, strlen(text));
}

unsigned long cfgString::find(char c, unsigned long start) const {
  unsigned long len = length();
  if (start >= len) return npos;
  const void* p = memchr(m_chars + start, c, len - start);
  return p ? static_cast<unsigned long>(static_cast<const char*>(p) - m_chars) : npos;
}

namespace {
/* Last occurrence of needle that ends at or before `end`. */
unsigned long rfindBytes(const char* hay, unsigned long len, const char* needle, unsigned long n,
                         unsigned long end) {
  // end bounds the end of the match, not its beginning as in std::string: in "abcabc", "abc" with
  // end 5 is found at 0, and with end 6 at 3. An empty needle yields end itself.
  if (end == npos || end > len) end = len;
  if (n > end) return npos;
  // The index is tested before it is decremented, so position 0 is still tried and the unsigned
  // counter ends the loop correctly.
  for (unsigned long i = end - n + 1; i-- > 0;) {
    if (memcmp(hay + i, needle, n) == 0) return i;
  }
  return npos;
}
}  // namespace

unsigned long cfgString::rfind(const cfgString& s, unsigned long start) const {
  return rfindBytes(m_chars, length(), s.m_chars, s.length(), start);
}

unsigned long cfgString::rfind(const char* text, unsigned long start) const {
  if (!text) return npos;
  return rfindBytes(m_chars, length(), text, strlen(text), start);
}

unsigned long cfgString::rfind(char c, unsigned long start) const {
  unsigned long len = length();
  // start is exclusive: in "a/b/", rfind('/', 3) looks at positions 2 to 0 and returns 1.
  unsigned long end = (start == npos || start > len) ? len : start;
  for (unsigned long i = end; i-- > 0;) {
    if (m_chars[i] == c) return i;
  }
  return npos;
}

namespace {
// One scan serves both families: in = true stops at a character of the set, in = false at one
// outside it. With an empty set the first finds nothing and the second stops at start, if that
// lies inside the text.
unsigned long firstOf(const char* s, unsigned long len, const char* set, unsigned long setLen,
                      unsigned long start, bool in) {
  for (unsigned long i = start; i < len; ++i) {
    if (inSet(s[i], set, setLen) == in) return i;
  }
  return npos;
}
// Scans backwards from the character before start, so start itself is not examined; npos or a
// value past the end means the whole text.
unsigned long lastOf(const char* s, unsigned long len, const char* set, unsigned long setLen,
                     unsigned long start, bool in) {
  unsigned long end = (start == npos || start > len) ? len : start;
  for (unsigned long i = end; i-- > 0;) {
    if (inSet(s[i], set, setLen) == in) return i;
  }
  return npos;
}
}  // namespace

unsigned long cfgString::find_first_of(const cfgString& set, unsigned long start) const {
  return firstOf(m_chars, length(), set.m_chars, set.length(), start, true);
}
unsigned long cfgString::find_first_of(const char* set, unsigned long start) const {
  return set ? firstOf(m_chars, length(), set, strlen(set), start, true) : npos;
}
unsigned long cfgString::find_first_of(char c, unsigned long start) const {
  return firstOf(m_chars, length(), &c, 1, start, true);
}
unsigned long cfgString::find_last_of(const cfgString& set, unsigned long start) const {
  return lastOf(m_chars, length(), set.m_chars, set.length(), start, true);
}
unsigned long cfgString::find_last_of(const char* set, unsigned long start) const {
  return set ? lastOf(m_chars, length(), set, strlen(set), start, true) : npos;
}
unsigned long cfgString::find_last_of(char c, unsigned long start) const {
  return lastOf(m_chars, length(), &c, 1, start, true);
}
unsigned long cfgString::find_first_not_of(const cfgString& set, unsigned long start) const {
  return firstOf(m_chars, length(), set.m_chars, set.length(), start, false);
}
unsigned long cfgString::find_first_not_of(const char* set, unsigned long start) const {
  // A null set acts as an empty one, so any character qualifies.
  return firstOf(m_chars, length(), set ? set : "", set ? strlen(set) : 0, start, false);
}
unsigned long cfgString::find_first_not_of(char c, unsigned long start) const {
  return firstOf(m_chars, length(), &c, 1, start, false);
}
unsigned long cfgString::find_last_not_of(const cfgString& set, unsigned long start) const {
  return lastOf(m_chars, length(), set.m_chars, set.length(), start, false);
}
unsigned long cfgString::find_last_not_of(const char* set, unsigned long start) const {
  return lastOf(m_chars, length(), set ? set : "", set ? strlen(set) : 0, start, false);
}
unsigned long cfgString::find_last_not_of(char c, unsigned long start) const {
  return lastOf(m_chars, length(), &c, 1, start, false);
}

/* ---- comparison ---- */

int cfgString::compare(const cfgString& s) const {
  return compareBytes(m_chars, length(), s.m_chars, s.length());
}

int cfgString::compare(const char* text) const {
  if (!text) text = "";
  return compareBytes(m_chars, length(), text, strlen(text));
}

int cfgString::compare(unsigned long pos, unsigned long n, const cfgString& s) const {
  unsigned long len = length();
  // Clamping makes a range outside the text compare as empty instead of failing.
  if (pos > len) pos = len;
  if (n == npos || n > len - pos) n = len - pos;
  return compareBytes(m_chars + pos, n, s.m_chars, s.length());
}

int cfgString::compare(unsigned long pos, unsigned long n, const cfgString& s,
                       unsigned long pos2, unsigned long n2) const {
  unsigned long len = length();
  if (pos > len) pos = len;
  if (n == npos || n > len - pos) n = len - pos;
  unsigned long len2 = s.length();
  if (pos2 > len2) pos2 = len2;
  if (n2 == npos || n2 > len2 - pos2) n2 = len2 - pos2;
  return compareBytes(m_chars + pos, n, s.m_chars + pos2, n2);
}

int cfgString::compare(unsigned long pos, unsigned long n, const char* text,
                       unsigned long n2) const {
  unsigned long len = length();
  if (pos > len) pos = len;
  if (n == npos || n > len - pos) n = len - pos;
  if (!text) text = "";
  // Unlike n, a given n2 is not cut to the text's length, so the caller must supply that many
  // readable bytes.
  if (n2 == npos) n2 = strlen(text);
  return compareBytes(m_chars + pos, n, text, n2);
}

bool operator==(const cfgString& a, const cfgString& b) {
  // Comparing lengths first rejects most unequal pairs cheaply and keeps memcmp inside both
  // buffers.
  return a.length() == b.length() && memcmp(a.c_str(), b.c_str(), a.length()) == 0;
}
bool operator==(const cfgString& a, const char* b) { return strcmp(a.c_str(), b ? b : "") == 0; }
bool operator==(const char* a, const cfgString& b) { return strcmp(a ? a : "", b.c_str()) == 0; }
bool operator!=(const cfgString& a, const cfgString& b) { return !(a == b); }
bool operator!=(const cfgString& a, const char* b) { return !(a == b); }
bool operator!=(const char* a, const cfgString& b) { return !(a == b); }

/* ---- concatenation ---- */

namespace {
cfgString concat(const char* a, unsigned long na, const char* b, unsigned long nb) {
  cfgString r;
  if (na + nb == 0) return r;
  cfgString tmp;
  try {
    tmp = cfgString(a, na);
  } catch (const char*) {
    // Replaces the constructor's message so that the caller sees the operator that failed.
    throw "out of memory in cfgString::operator+";
  }
  unsigned long before = tmp.length();
  tmp.append(b, nb);
  // append reports a lack of memory only by leaving the length as it was, so the length is what
  // tells whether b arrived.
  if (tmp.length() != before + nb) throw "out of memory in cfgString::operator+";
  return tmp;
}
}  // namespace

cfgString operator+(const cfgString& a, const cfgString& b) {
  return concat(a.c_str(), a.length(), b.c_str(), b.length());
}
// A null operand counts as empty text, here and in the mirrored overload.
cfgString operator+(const cfgString& a, const char* b) {
  return concat(a.c_str(), a.length(), b ? b : "", b ? strlen(b) : 0);
}
cfgString operator+(const char* a, const cfgString& b) {
  return concat(a ? a : "", a ? strlen(a) : 0, b.c_str(), b.length());
}
cfgString operator+(const cfgString& a, char b) { return concat(a.c_str(), a.length(), &b, 1); }
cfgString operator+(char a, const cfgString& b) { return concat(&a, 1, b.c_str(), b.length()); }
