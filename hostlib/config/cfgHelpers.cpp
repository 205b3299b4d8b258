/* Free helpers of the configuration library. */
#include "cfgHelpers.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* ---- formatting ---- */

int cfg_vsnprintf(char* buf, int size, const char* format, va_list args) {
  // Without a usable buffer this just measures: the answer is the length the full text would have.
  if (!buf || size <= 0) return vsnprintf(nullptr, 0, format, args);
  if (size == 1) {
    // vsnprintf would be given a size of 0 below and write nothing, so the terminator is set by
    // hand.
    buf[0] = 0;
    return vsnprintf(nullptr, 0, format, args);
  }
  // One byte less than the buffer is offered: with size 10, at most 8 characters and the
  // terminator are written. The return value is still the untruncated length, so a caller can
  // detect a cut.
  return vsnprintf(buf, static_cast<size_t>(size - 1), format, args);
}

int cfg_snprintf(char* buf, int size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = cfg_vsnprintf(buf, size, format, ap);
  va_end(ap);
  return n;
}

cfgString cfg_format(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  cfgString r = cfg_formatV(format, ap);
  va_end(ap);
  return r;
}

cfgString cfg_formatV(const char* format, va_list args, bool* overflowed) {
  if (overflowed) *overflowed = false;
  if (!format) return cfgString();
  char first[2048];
  va_list ap;
  // A va_list is used up by one vsnprintf call, so each attempt works on its own copy and args
  // stays fresh for the next.
  va_copy(ap, args);
  int n = vsnprintf(first, sizeof first, format, ap);
  va_end(ap);
  // n excludes the terminator, so 2047 characters still fit the stack buffer and 2048 do not.
  if (n >= 0 && static_cast<unsigned long>(n) < sizeof first)
    return cfgString(first, static_cast<unsigned long>(n));

  // A text of 5000 characters arrives here with n 5000, gets a block of 5001 and returns in the
  // first round. After an error the sizes run 4096, 8192 and so on.
  unsigned long size = sizeof first;
  for (;;) {
    /* a length that does not fit: exactly that size; a formatting error:
     * twice the previous size; both up to the limit */
    unsigned long next = n >= 0 ? static_cast<unsigned long>(n) + 1 : size * 2;
    bool capped = false;
    if (next > cfgFormatLimit) {
      next = cfgFormatLimit;
      capped = true;
    }
    // An error that persists at the limit ends the loop; doubling again would repeat the same size
    // for ever.
    if (n < 0 && size >= cfgFormatLimit) break;
    char* buf = static_cast<char*>(malloc(next));
    if (!buf) break;
    va_copy(ap, args);
    int m = vsnprintf(buf, next, format, ap);
    va_end(ap);
    if (m >= 0 && static_cast<unsigned long>(m) < next) {
      cfgString r(buf, static_cast<unsigned long>(m));
      free(buf);
      return r;
    }
    // The text is longer than the limit allows: what fits is returned, and overflowed tells the
    // caller that it was cut.
    if (m >= 0 && capped) {
      cfgString r(buf, next - 1);
      free(buf);
      if (overflowed) *overflowed = true;
      return r;
    }
    free(buf);
    size = next;
    n = m;
  }
  // Reached when memory ran out or formatting kept failing; the empty result is told apart from a
  // truly empty text by overflowed.
  if (overflowed) *overflowed = true;
  return cfgString();
}

/* ---- comparison and case ---- */

int cfg_strcmpi(const char* a, const char* b) {
  // A null never equals anything, not even another null.
  if (!a || !b) return -1;
  for (;; ++a, ++b) {
    // The cast matters because tolower is undefined for negative values other than EOF, which a
    // plain char above 127 may be.
    int ca = tolower(static_cast<unsigned char>(*a));
    int cb = tolower(static_cast<unsigned char>(*b));
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
}

// Compares at most n characters and stops early where both strings end, so "abcX" and "ABCY" are
// equal for n 3.
int cfg_strncmpi(const char* a, const char* b, unsigned long n) {
  if (!a || !b) return -1;
  for (unsigned long i = 0; i < n; ++i, ++a, ++b) {
    int ca = tolower(static_cast<unsigned char>(*a));
    int cb = tolower(static_cast<unsigned char>(*b));
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
  return 0;
}

namespace {
cfgString convertCase(const cfgString& text, int (*conv)(int)) {
  cfgString r(text.c_str(), text.length()); /* a private copy: never touches shared text */
  for (unsigned long i = 0; i < r.length(); ++i)
    r[i] = static_cast<char>(conv(static_cast<unsigned char>(r[i])));
  return r;
}
}  // namespace

cfgString cfg_str2lower(const cfgString& text) { return convertCase(text, tolower); }
cfgString cfg_str2upper(const cfgString& text) { return convertCase(text, toupper); }

/* ---- conversions ---- */

bool cfg_str2bool(const cfgString& text) {
  const char* t = text.c_str();
  // Everything not listed is true, including "00" and a lone space. The two words match in either
  // case, the zeros exactly as written.
  return !(text.empty() || cfg_strcmpi(t, "false") == 0 || cfg_strcmpi(t, "no") == 0 ||
           strcmp(t, "0") == 0 || strcmp(t, "0.0") == 0);
}

namespace {
// These are the bases strtol accepts; 0 lets the prefix choose, so "0x10" reads as 16 and "010" as
// 8.
bool validBase(int base) { return base == 0 || (base >= 2 && base <= 36); }
}  // namespace

// Parsing stops at the first character that does not fit: "12abc" gives 12, and text without
// leading digits gives 0. Values out of range are clamped to the limits of long.
long cfg_str2long(const cfgString& text, int base) {
  if (!validBase(base)) return 0;
  return strtol(text.c_str(), nullptr, base);
}
// The result is not narrowed: "300" comes back as 300, and range checks are up to the caller.
long cfg_str2char(const cfgString& text, int base) { return cfg_str2long(text, base); }
long cfg_str2int(const cfgString& text, int base) { return cfg_str2long(text, base); }

unsigned long cfg_str2ulong(const cfgString& text, int base) {
  if (!validBase(base)) return 0;
  return strtoul(text.c_str(), nullptr, base);
}
unsigned long cfg_str2uchar(const cfgString& text, int base) { return cfg_str2ulong(text, base); }
unsigned long cfg_str2uint(const cfgString& text, int base) { return cfg_str2ulong(text, base); }

double cfg_str2double(const cfgString& text) { return strtod(text.c_str(), nullptr); }

// Reads numbers joined by '|' and ors them: with base 0, "1|4 | 0x10" gives 1, then 5, then 21. A
// term without digits counts as 0, and a trailing '|' is accepted.
long cfg_strbitoredexp2long(const cfgString& text, int base) {
  if (!validBase(base)) return 0;
  const char* p = text.c_str();
  unsigned long result = 0;
  while (*p) {
    char* end = nullptr;
    // strtoul does not clear errno on success, so an old ERANGE would otherwise be taken for this
    // term's.
    errno = 0;
    unsigned long v = strtoul(p, &end, base);
    bool rangeError = errno == ERANGE;
    const char* q = end;
    while (*q == ' ') ++q;
    bool more = false;
    if (*q == '|') {
      ++q;
      more = true;
    } else if (*q != 0) {
      return 0; /* anything else spoils the whole expression */
    }
    // A term too large for unsigned long ends the reading and keeps the bits gathered so far. The
    // syntax test above comes first, so bad text after such a term still gives 0.
    if (rangeError) break;
    result |= v;
    p = q;
    if (!more) break;
  }
  return static_cast<long>(result);
}

/* ---- continuation and expansion ---- */

bool cfg_continuation_line(const cfgString& text) {
  unsigned long n = 0;
  for (unsigned long i = text.length(); i-- > 0 && text[i] == '\\';) ++n;
  // Pairs of backslashes are escaped ones, so just an odd number leaves one over to continue the
  // line: one or three do, two do not.
  return (n & 1) != 0;
}

namespace {
bool isNameChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }
}  // namespace

cfgString cfg_transliterate(const cfgString& text) {
  const char* s = text.c_str();
  unsigned long len = text.length();
  /* most values hold no reference: hand the shared text back untouched */
  if (!memchr(s, '$', len) && !memchr(s, '\\', len)) return text;
  cfgString out;
  unsigned long i = 0;
  while (i < len) {
    char c = s[i];
    // The backslash is dropped before '$' or '%' and the character is taken literally; before
    // anything else, or at the very end, it is copied like ordinary text.
    if (c == '\\' && i + 1 < len && (s[i + 1] == '$' || s[i + 1] == '%')) {
      out.append(s[i + 1]);
      i += 2;
      continue;
    }
    if (c != '$') {
      out.append(c);
      ++i;
      continue;
    }
    unsigned long j = i + 1;
    char open = 0, close = 0;
    if (j < len && (s[j] == '(' || s[j] == '{')) {
      open = s[j];
      close = open == '(' ? ')' : '}';
      ++j;
    }
    // With HOME set to /root, "$(HOME)/x" has its name at 2 to 5; the value goes out, the bracket
    // is skipped and "/x" follows, giving "/root/x". A value is not scanned again, so a '$' inside
    // it stays.
    unsigned long nameStart = j;
    while (j < len && isNameChar(s[j])) ++j;
    cfgString name(s + nameStart, j - nameStart);
    /* secure_getenv: a set-user-id or privileged process takes no values
     * from its caller's environment (library paths among them). */
    const char* value = name.empty() ? nullptr : secure_getenv(name.c_str());
    if (value)
      out.append(value);
    else
      out.append(s + i, j - i); /* '$', the bracket and the name as written */
    // A closing bracket is consumed here in both cases, but written just when no value was found,
    // so an unset "$(HOME)" comes out unchanged.
    if (open && j < len && s[j] == close) {
      if (!value) out.append(close);
      ++j;
    }
    i = j;
  }
  return out;
}

/* ---- number tests ---- */

namespace {
// Accepts optional white space, a sign if allowed, at least one digit and white space again: " 42
// " passes, "4 2" and "+" fail.
bool holdsNumber(const cfgString& text, bool signAllowed, int (*isDigit)(int)) {
  const char* p = text.c_str();
  if (!*p) return false;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '+' || *p == '-') {
    if (!signAllowed) return false;
    ++p;
  }
  const char* digits = p;
  while (*p && isDigit(static_cast<unsigned char>(*p))) ++p;
  if (p == digits) return false;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  // The length comparison refuses text with an embedded zero byte, where the scan would stop
  // early.
  return *p == 0 && static_cast<unsigned long>(p - text.c_str()) == text.length();
}
}  // namespace

bool cfg_str_holds_number(const cfgString& text, bool signAllowed) {
  // Hexadecimal digits count but a prefix does not: "ff" passes and "0x10" fails at the x.
  return holdsNumber(text, signAllowed, isxdigit);
}

bool cfg_str_holds_decimal_number(const cfgString& text, bool signAllowed) {
  return holdsNumber(text, signAllowed, isdigit);
}

/* ---- IPv4 addresses ---- */

namespace {
/* One dotted part: a decimal number without sign below 256. */
bool addressPart(const cfgString& part, unsigned char& out) {
  // This test is needed because strtoul alone would take "12abc" or "-1". A huge number is clamped
  // by strtoul and so fails the range test below.
  if (!cfg_str_holds_decimal_number(part, false)) return false;
  unsigned long v = cfg_str2ulong(part, 10);
  if (v >= 256) return false;
  out = static_cast<unsigned char>(v);
  return true;
}
}  // namespace

bool cfg_str2ipv4address(const cfgString& text, unsigned char& a, unsigned char& b,
                         unsigned char& c, unsigned char& d) {
  cfgStringArray parts;
  if (cfg_tokenize(text, parts, ".", false) != 4) return false;
  unsigned char v[4];
  for (int i = 0; i < 4; ++i)
    if (!addressPart(parts[i], v[i])) return false;
  // The outputs are written after all four parts have passed, so on failure the caller's values
  // stay untouched.
  a = v[0];
  b = v[1];
  c = v[2];
  d = v[3];
  return true;
}

bool cfg_str2ipv4addrport(const cfgString& text, unsigned char& a, unsigned char& b,
                          unsigned char& c, unsigned char& d, long& port) {
  bool ok = true;
  cfgString address = text;
  port = 0;
  unsigned long colon = text.rfind(':');
  if (colon != cfgString::npos) {
    cfgString p = text.substr(colon + 1);
    // A colon with nothing after it fails here, whereas text without a colon is accepted with port
    // 0.
    if (cfg_str_holds_decimal_number(p, false) && cfg_str2ulong(p, 10) < 65536)
      port = static_cast<long>(cfg_str2ulong(p, 10));
    else
      ok = false;
    address = text.substr(0, colon);
  }
  unsigned char v[4] = {0, 0, 0, 0};
  cfgStringArray parts;
  if (cfg_tokenize(address, parts, ".", false) == 4) {
    for (int i = 0; i < 4; ++i) {
      if (!addressPart(parts[i], v[i])) {
        v[i] = 0;
        ok = false;
      }
    }
  } else {
    ok = false;
  }
  a = v[0];
  b = v[1];
  c = v[2];
  d = v[3];
  return ok;
}

/* ---- tokenising ---- */

unsigned long cfg_tokenize(const cfgString& text, cfgStringArray& tokens, const char* delimiters,
                           bool keepDelimiters) {
  if (text.empty() || !delimiters) return 0;
  const char* s = text.c_str();
  unsigned long len = text.length();
  unsigned long dl = strlen(delimiters);
  unsigned long start = 0;
  // Running one step past the last character flushes the final token. For "a,,b" split at ',', i 1
  // adds "a", i 2 adds nothing as start is 2 too, and i 4 adds "b".
  for (unsigned long i = 0; i <= len; ++i) {
    bool atEnd = i == len;
    // The end test comes first so that the terminator is never looked up as a delimiter. With no
    // delimiters the whole text is one token.
    bool isDelim = !atEnd && dl && memchr(delimiters, s[i], dl) != nullptr;
    if (atEnd || isDelim) {
      if (i > start) tokens.add(cfgString(s + start, i - start));
      if (isDelim && keepDelimiters) tokens.add(cfgString(s + i, 1));
      start = i + 1;
    }
  }
  // Tokens are added to those already present and the total is returned, so a caller that wants
  // the number found must pass an empty array.
  return tokens.count();
}

/* ---- paths and files ---- */

bool cfg_file_exists(const cfgString& path) {
  struct stat st;
  // stat follows links, so a link whose target is missing counts as absent.
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool is_path_separator(int c) { return c == '/' || c == '\\'; }

bool cfg_ends_with_path_separator(const cfgString& text) {
  return !text.empty() && is_path_separator(static_cast<unsigned char>(text[text.length() - 1]));
}

bool cfg_dir_exists(const cfgString& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

cfgString cfg_path_only(const cfgString& path) {
  unsigned long pos = path.find_last_of("/\\");
  // A separator at position 0 gives an empty result, as does none at all: "/etc" and "name" both
  // yield "", while "/a/b" yields "/a".
  if (pos == cfgString::npos || pos == 0) return cfgString();
  return path.substr(0, pos);
}

cfgString cfg_os_name(bool& isUnix, bool& isOther) {
  isUnix = true;
  isOther = false;
  return cfgString("Unix");
}

namespace {

cfgString replaceChar(const cfgString& path, char from, char to) {
  cfgString r(path.c_str(), path.length());
  for (unsigned long i = 0; i < r.length(); ++i)
    if (r[i] == from) r[i] = to;
  return r;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // write may take fewer bytes than asked, so the loop moves on by what was taken and retries
    // after a signal. A result of 0 counts as failure, since it would otherwise loop for ever.
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

/* Creates a new, empty temporary file beside `destination`, exclusively and
 * without following links; answers its descriptor and name. */
int createBeside(const cfgString& destination, cfgString& tmpName) {
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  unsigned long seed = static_cast<unsigned long>(ts.tv_nsec) ^
                       (static_cast<unsigned long>(getpid()) << 20) ^
                       reinterpret_cast<unsigned long>(&ts);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The seed just spreads the names; it is O_EXCL below that guarantees the file is new. Each
    // attempt moves the seed on, so a collision leads to another name.
    seed = seed * 6364136223846793005UL + 1442695040888963407UL;
    cfgString name = destination;
    name.append(".tmp");
    // The low bits of such a generator repeat with short periods, so the higher ones are used.
    // Digits come out lowest first: v 37 would give "11000000".
    unsigned long v = seed >> 16;
    for (int k = 0; k < 8; ++k, v /= 36) name.append(digits[v % 36]);
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      tmpName = name;
      return fd;
    }
    // A name already in use is worth another try; other errors, such as a missing directory, would
    // just recur.
    if (errno != EEXIST) return -1;
  }
  return -1;
}

/* Puts tmp in place of destination: atomically replacing it, or, with
 * noReplace, only when no destination exists by then. */
bool putInPlace(const cfgString& tmp, const cfgString& destination, bool noReplace) {
  if (!noReplace) return rename(tmp.c_str(), destination.c_str()) == 0;
  /* a hard link fails when the destination exists, with no window between
   * the test and the creation */
  if (link(tmp.c_str(), destination.c_str()) != 0) return false;
  // Both names now refer to the same file, so removing the temporary one leaves the destination
  // complete.
  unlink(tmp.c_str());
  return true;
}

}  // namespace

// The data goes to a temporary file in the destination's directory, which keeps the final rename
// or link within one file system, and the destination name changes hands only once the copy is
// complete.
bool cfg_copy_file(const cfgString& source, const cfgString& destination, bool failIfExists) {
  if (source.empty() || destination.empty()) return false;
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  if (fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(in);
    return false;
  }
  struct stat dst;
  // An early exit that spares a useless copy; the binding decision is the link in putInPlace.
  // lstat makes a dangling link count as existing.
  if (failIfExists && lstat(destination.c_str(), &dst) == 0) {
    close(in);
    return false;
  }
  cfgString tmp;
  int out = createBeside(destination, tmp);
  if (out < 0) {
    close(in);
    return false;
  }
  // The file was created with mode 0600 and now takes the source's permissions regardless of the
  // umask. The mask leaves out the set-id and sticky bits.
  bool ok = fchmod(out, st.st_mode & 0777) == 0;
  char block[4096];
  while (ok) {
    ssize_t r = read(in, block, sizeof block);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ok = false;
    // A result of 0 is the end of the source and leaves ok true; an error has just cleared it.
    if (r <= 0) break;
    ok = writeAll(out, block, static_cast<size_t>(r));
  }
  // The contents are flushed before the name is switched, and close is checked because a delayed
  // write error may first show there.
  if (ok && fsync(out) != 0) ok = false;
  if (close(out) != 0) ok = false;
  if (close(in) != 0) ok = false;
  if (ok) ok = putInPlace(tmp, destination, failIfExists);
  // Each failure after the temporary file was created ends here, so no partial copy stays behind
  // under its name.
  if (!ok) unlink(tmp.c_str());
  return ok;
}

cfgString cfg_unix2dos_name(const cfgString& path) { return replaceChar(path, '/', '\\'); }
cfgString cfg_dos2unix_name(const cfgString& path) { return replaceChar(path, '\\', '/'); }
