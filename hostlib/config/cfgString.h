/* Copy-on-write strings of the configuration library.
 *
 * A cfgString is one pointer to the characters of a cfgStringData record:
 * a small header (reference count, length, capacity) followed directly by
 * the characters and their terminating NUL. Copies share the record and
 * bump the count; every operation that changes characters first takes a
 * private record. Empty strings point at one shared, never-counted record.
 *
 * Buffers are sized in steps of 16 characters: a buffer made for n
 * characters has the capacity (n rounded down to a multiple of 16) + 19,
 * so appending character by character reallocates only every 16 steps.
 *
 * Reference counts are plain integers: strings that share a buffer stay on
 * one thread at a time.
 */
#ifndef CFG_STRING_H
#define CFG_STRING_H

#include <stddef.h>

#include "pyrn_export.h"

/* Header in front of a string's characters. */
struct PYRN_API cfgStringData {
  int refs;                  /* reference count; -1 marks the shared empty record */
  unsigned long length;      /* characters before the terminating NUL */
  unsigned long capacity;    /* characters the buffer holds before the NUL */

  char* data() { return reinterpret_cast<char*>(this + 1); }
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
  bool isShared() const { return refs > 1; }
  bool isEmpty() const { return refs == -1; }
  void lock() {
    if (refs != -1) ++refs;
  }
  void unlock();             /* count - 1, freeing the record at 0 */
};

/* The shared empty record: header and its lone NUL. */
struct cfgEmptyStringRecord {
  cfgStringData header;
  char text[8];
};

extern PYRN_API cfgEmptyStringRecord g_cfg_empty_string;
extern PYRN_API const char* const cfgEmptyString;

class PYRN_API cfgString {
 public:
  static const unsigned long npos = static_cast<unsigned long>(-1);

  cfgString();
  cfgString(const char* text);
  cfgString(const char* text, unsigned long n);
  cfgString(const cfgString& other);
  cfgString(const cfgString& other, unsigned long pos, unsigned long n = npos);
  cfgString(unsigned long n, char c);
  cfgString(cfgString&& other) noexcept;
  ~cfgString();

  cfgString& operator=(const cfgString& other);
  cfgString& operator=(cfgString&& other) noexcept;
  cfgString& operator=(const char* text);
  cfgString& operator=(char c);

  char operator[](unsigned long i) const { return m_chars[i]; }
  char& operator[](unsigned long i);

  unsigned long length() const { return header()->length; }
  unsigned long capacity() const { return header()->capacity; }
  const char* c_str() const { return m_chars; }
  bool empty() const { return header()->length == 0; }
  /* Whether this string shares its buffer with another one. */
  bool isShared() const { return header()->isShared(); }

  cfgString& append(const cfgString& s);
  cfgString& append(const char* text);
  cfgString& append(const char* text, unsigned long n);
  cfgString& append(const cfgString& s, unsigned long pos, unsigned long n);
  cfgString& append(char c);
  cfgString& append(unsigned long n, char c);
  cfgString& append(int v);
  cfgString& append(unsigned v);
  cfgString& append(long v);
  cfgString& append(unsigned long v);

  template <typename T>
  cfgString& operator+=(const T& v) { return append(v); }
  cfgString& operator+=(const char* text) { return append(text); }
  template <typename T>
  cfgString& operator<<(const T& v) { return append(v); }
  cfgString& operator<<(const char* text) { return append(text); }

  cfgString substr(unsigned long pos, unsigned long n = npos) const;
  cfgString& erase(unsigned long pos = 0, unsigned long n = npos);

  unsigned long find(const cfgString& s, unsigned long start = 0) const;
  unsigned long find(const char* text, unsigned long start, unsigned long n) const;
  unsigned long find(const char* text, unsigned long start = 0) const;
  unsigned long find(char c, unsigned long start = 0) const;

  unsigned long rfind(const cfgString& s, unsigned long start = npos) const;
  unsigned long rfind(const char* text, unsigned long start = npos) const;
  unsigned long rfind(char c, unsigned long start = npos) const;

  unsigned long find_first_of(const cfgString& set, unsigned long start = 0) const;
  unsigned long find_first_of(const char* set, unsigned long start = 0) const;
  unsigned long find_first_of(char c, unsigned long start = 0) const;
  unsigned long find_last_of(const cfgString& set, unsigned long start = npos) const;
  unsigned long find_last_of(const char* set, unsigned long start = npos) const;
  unsigned long find_last_of(char c, unsigned long start = npos) const;
  unsigned long find_first_not_of(const cfgString& set, unsigned long start = 0) const;
  unsigned long find_first_not_of(const char* set, unsigned long start = 0) const;
  unsigned long find_first_not_of(char c, unsigned long start = 0) const;
  unsigned long find_last_not_of(const cfgString& set, unsigned long start = npos) const;
  unsigned long find_last_not_of(const char* set, unsigned long start = npos) const;
  unsigned long find_last_not_of(char c, unsigned long start = npos) const;

  int compare(const cfgString& s) const;
  int compare(const char* text) const;
  int compare(unsigned long pos, unsigned long n, const cfgString& s) const;
  int compare(unsigned long pos, unsigned long n, const cfgString& s, unsigned long pos2,
              unsigned long n2) const;
  int compare(unsigned long pos, unsigned long n, const char* text, unsigned long n2) const;

 private:
  cfgStringData* header() const {
    return reinterpret_cast<cfgStringData*>(const_cast<char*>(m_chars)) - 1;
  }
  void initializeWith(const char* text, unsigned long n);
  void makePrivate();
  /* Appends n bytes that do not live inside this string's buffer. */
  cfgString& appendBytes(const char* bytes, unsigned long n);

  char* m_chars;
};

PYRN_API bool operator==(const cfgString& a, const cfgString& b);
PYRN_API bool operator==(const cfgString& a, const char* b);
PYRN_API bool operator==(const char* a, const cfgString& b);
PYRN_API bool operator!=(const cfgString& a, const cfgString& b);
PYRN_API bool operator!=(const cfgString& a, const char* b);
PYRN_API bool operator!=(const char* a, const cfgString& b);

PYRN_API cfgString operator+(const cfgString& a, const cfgString& b);
PYRN_API cfgString operator+(const cfgString& a, const char* b);
PYRN_API cfgString operator+(const char* a, const cfgString& b);
PYRN_API cfgString operator+(const cfgString& a, char b);
PYRN_API cfgString operator+(char a, const cfgString& b);

#endif
