/* Regular expressions in the classic "re_comp/re_exec" dialect: a pattern
 * is compiled into a small program of operations, each an operation code
 * and its operands, matched by backtracking over closures. */
#include "cipi_regex.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

#include "cipi_sysdep.h"

namespace {

// Turns a pattern into a byte program and runs that program over a text. The compiler walks the
// pattern once, appending operations for each element and remembering where the previous one
// starts, so that a closure sign can wrap it afterwards. The matcher runs the operations from one
// given position; the exec step moves that position along the text unless the pattern is anchored,
// and records the whole match. A program is initialised before its first use, and its group
// pointers refer into the caller's text. The validators and the library calls share one program
// under one mutex.
enum Op : uint8_t { END = 0, CHR, ANY, CCL, BOL, EOL, BOT, EOT, BOW, EOW, REF, CLO };

constexpr int kGroups = 10;
constexpr size_t kSetBytes = 16;

// Sixteen bytes give one bit for each of 128 codes: 'A' is 65, so byte 8, bit 1. Higher bytes are
// folded onto their low seven bits.
bool in_set(const uint8_t* set, unsigned char c) {
  c &= 0x7f;
  return (set[c >> 3] & (1u << (c & 7))) != 0;
}

void add_set(uint8_t* set, unsigned char c) {
  c &= 0x7f;
  set[c >> 3] |= static_cast<uint8_t>(1u << (c & 7));
}

bool is_word(unsigned char c) {
  c &= 0x7f;
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

unsigned char escape(unsigned char c) {
  switch (c) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return c;
  }
}

/* Reports an operation the compiler never produces; the value being
 * checked is then invalid. The process is left running. */
int bad_nfa(const char* what, int op) {
  fprintf(stderr, "%s [opcode %o]\n", what, op);
  return -1;
}

/* Matches the program at lp; the end of the match, null for no match.
 * *fault is set on an impossible operation. */
const char* pmatch(CipiRegex* re, const char* lp, const uint8_t* ap, bool* fault) {
  // Plain operations move lp and ap on within this loop; only a closure recurses, starting past
  // itself, so the recursion goes no deeper than the number of closures.
  for (;;) {
    /* closures backtrack: the work of one match is capped */
    if (re->budget == 0) {
      *fault = true;
      return nullptr;
    }
    --re->budget;
    uint8_t op = *ap++;
    switch (op) {
      case END:
        return lp;
      case CHR:
        // No compiled character is zero, so the text's terminator mismatches here and lp is not
        // used after stepping past it.
        if (*lp++ != static_cast<char>(*ap++)) return nullptr;
        break;
      case ANY:
        if (*lp++ == '\0') return nullptr;
        break;
      case CCL:
        if (*lp == '\0' || !in_set(ap, static_cast<unsigned char>(*lp))) return nullptr;
        ++lp;
        ap += kSetBytes;
        break;
      case BOL:
        if (lp != re->bol) return nullptr;
        break;
      case EOL:
        if (*lp != '\0') return nullptr;
        break;
      case BOT:
        re->bopat[*ap++] = lp;
        break;
      case EOT:
        re->eopat[*ap++] = lp;
        break;
      case BOW:
        // The test against bol comes first because at the start of the text lp[-1] would read in
        // front of it.
        if ((lp != re->bol && is_word(static_cast<unsigned char>(lp[-1]))) ||
            !is_word(static_cast<unsigned char>(*lp)))
          return nullptr;
        break;
      case EOW:
        if (lp == re->bol || !is_word(static_cast<unsigned char>(lp[-1])) ||
            is_word(static_cast<unsigned char>(*lp)))
          return nullptr;
        break;
      case REF: {
        int n = *ap++;
        const char* bp = re->bopat[n];
        const char* ep = re->eopat[n];
        if (bp == nullptr || ep == nullptr) return nullptr;
        while (bp < ep)
          if (*bp++ != *lp++) return nullptr;
        break;
      }
      case CLO: {
        // Greedy: the element takes all the text it can, then the rest of the program is tried
        // from there and from one character less each time. For "a*ab" on "aaab" the closure takes
        // three and the rest fails; with two it matches.
        const char* are = lp;
        int n;
        switch (*ap) {
          case ANY:
            while (*lp) ++lp;
            n = 1;
            break;
          case CHR: {
            char c = static_cast<char>(ap[1]);
            while (*lp && *lp == c) ++lp;
            n = 2;
            break;
          }
          case CCL:
            while (*lp && in_set(ap + 1, static_cast<unsigned char>(*lp))) ++lp;
            n = 1 + kSetBytes;
            break;
          default:
            bad_nfa("closure: bad nfa.", *ap);
            *fault = true;
            return nullptr;
        }
        ap += n + 1; /* the element and its END */
        while (lp >= are) {
          const char* e = pmatch(re, lp, ap, fault);
          if (*fault) return nullptr;
          if (e != nullptr) return e;
          --lp;
        }
        return nullptr;
      }
      default:
        bad_nfa("re_exec: bad nfa.", op);
        *fault = true;
        return nullptr;
    }
  }
}

}  // namespace

void CipiRegexInit(CipiRegex* re) {
  memset(re, 0, sizeof *re);
  re->nfa[0] = END;
}

const char* CipiRegexCompile(CipiRegex* re, const char* pat) {
  if (pat == nullptr || *pat == '\0') return re->valid ? nullptr : "No previous regular expression";
  re->valid = false;
  uint8_t* mp = re->nfa;
  uint8_t* const limit = re->nfa + sizeof re->nfa - 1; /* room for END */
  uint8_t* lp = nullptr;  /* start of the previous element */
  uint8_t* sp = nullptr;  /* start of the previous element */
  int tagstk[kGroups];
  int tagi = 0;
  int tagc = 1;
  // A failed compile may leave half a program in nfa; END in front makes a later exec return 0
  // instead of running it.
  auto fail = [&](const char* msg) {
    re->nfa[0] = END;
    return msg;
  };
  auto room = [&](size_t n) { return mp + n <= limit; };

  for (const char* p = pat; *p; ++p) {
    lp = mp;
    switch (*p) {
      case '.':
        if (!room(1)) return fail("Pattern too long");
        *mp++ = ANY;
        break;
      case '^':
        // The sign is an anchor only at the very start of the pattern; in "a^b" it is an ordinary
        // character.
        if (p == pat) {
          if (!room(1)) return fail("Pattern too long");
          *mp++ = BOL;
        } else {
          if (!room(2)) return fail("Pattern too long");
          *mp++ = CHR;
          *mp++ = '^';
        }
        break;
      case '$':
        if (p[1] == '\0') {
          if (!room(1)) return fail("Pattern too long");
          *mp++ = EOL;
        } else {
          if (!room(2)) return fail("Pattern too long");
          *mp++ = CHR;
          *mp++ = '$';
        }
        break;
      case '[': {
        if (!room(1 + kSetBytes)) return fail("Pattern too long");
        uint8_t set[kSetBytes] = {};
        *mp++ = CCL;
        bool negate = false;
        ++p;
        if (*p == '^') {
          negate = true;
          ++p;
        }
        // Right after the opening, a hyphen or closing bracket is an ordinary member, so "[]a]"
        // holds ']' and 'a'.
        if (*p == '-') add_set(set, *p++);
        if (*p == ']') add_set(set, *p++);
        while (*p && *p != ']') {
          unsigned char c = static_cast<unsigned char>(*p);
          if (c == '\\' && p[1] != '\0') {
            add_set(set, escape(static_cast<unsigned char>(p[1])));
            p += 2;
          } else if (p[1] == '-' && p[2] != '\0' && p[2] != ']') {
            // x is wider than a character so that a range ending at 255 still terminates. A
            // reversed range adds nothing, and in "[a-]" the hyphen is a plain member.
            for (unsigned x = c; x <= static_cast<unsigned char>(p[2]); ++x)
              add_set(set, static_cast<unsigned char>(x));
            p += 3;
          } else {
            add_set(set, c);
            ++p;
          }
        }
        if (*p == '\0') return fail("Missing ]");
        for (size_t i = 0; i < kSetBytes; ++i) *mp++ = negate ? static_cast<uint8_t>(~set[i]) : set[i];
        if (negate) mp[-static_cast<int>(kSetBytes)] &= static_cast<uint8_t>(~1u); /* never NUL */
        break;
      }
      case '*':
      case '+': {
        if (sp == nullptr) return fail("Empty closure");
        lp = sp; /* the previous element */
        if (*lp == CLO) break; /* after a closure: ignored */
        // Only a character, ANY or a set can be repeated, because the matcher's closure branch
        // knows just these elements.
        if (*lp == BOL || *lp == BOT || *lp == EOT || *lp == BOW || *lp == EOW || *lp == REF)
          return fail("Illegal closure");
        size_t len = static_cast<size_t>(mp - lp);
        // One or more is a plain copy followed by a zero-or-more closure on a second copy: "a+"
        // becomes CHR a, CLO CHR a END.
        if (*p == '+') {
          if (!room(len)) return fail("Pattern too long");
          memcpy(mp, lp, len);
          lp = mp;
          mp += len;
        }
        if (!room(2)) return fail("Pattern too long");
        // The element moves up one byte so that CLO can stand in front; the matcher skips the END
        // behind it with its n + 1.
        memmove(lp + 1, lp, len);
        *lp = CLO;
        mp = lp + 1 + len;
        *mp++ = END;
        break;
      }
      case '\\': {
        ++p;
        switch (*p) {
          case '(':
            if (tagc >= kGroups) return fail("Too many \\(\\) pairs");
            if (!room(2)) return fail("Pattern too long");
            // Open groups form a stack, so a closing sign gets the number of the innermost open
            // one. Numbers run from 1 to 9; slot 0 is kept for the whole match.
            tagstk[tagi++] = tagc;
            *mp++ = BOT;
            *mp++ = static_cast<uint8_t>(tagc++);
            break;
          case ')':
            if (sp != nullptr && *sp == BOT) return fail("Null pattern inside \\(\\)");
            if (tagi == 0) return fail("Unmatched \\)");
            if (!room(2)) return fail("Pattern too long");
            *mp++ = EOT;
            *mp++ = static_cast<uint8_t>(tagstk[--tagi]);
            break;
          case '<':
            if (!room(1)) return fail("Pattern too long");
            *mp++ = BOW;
            break;
          case '>':
            if (sp != nullptr && *sp == BOW) return fail("Null pattern inside \\<\\>");
            if (!room(1)) return fail("Pattern too long");
            *mp++ = EOW;
            break;
          case '1': case '2': case '3': case '4': case '5':
          case '6': case '7': case '8': case '9': {
            int n = *p - '0';
            if (tagi > 0 && tagstk[tagi - 1] == n) return fail("Cyclical reference");
            if (tagc > n) {
              if (!room(2)) return fail("Pattern too long");
              *mp++ = REF;
              *mp++ = static_cast<uint8_t>(n);
            } else {
              return fail("Undetermined reference");
            }
            break;
          }
          case '\0':
            /* a lone backslash at the end stands for itself */
            if (!room(2)) return fail("Pattern too long");
            *mp++ = CHR;
            *mp++ = '\\';
            // The loop's increment then lands on the terminator again instead of beyond it.
            --p;
            break;
          default:
            if (!room(2)) return fail("Pattern too long");
            *mp++ = CHR;
            *mp++ = escape(static_cast<unsigned char>(*p));
        }
        break;
      }
      default:
        if (!room(2)) return fail("Pattern too long");
        *mp++ = CHR;
        *mp++ = static_cast<uint8_t>(*p);
    }
    sp = lp;
  }
  if (tagi > 0) return fail("Unmatched \\(");
  *mp = END;
  re->valid = true;
  return nullptr;
}

int CipiRegexExec(CipiRegex* re, const char* lp) {
  if (lp == nullptr) return 0;
  for (int i = 0; i < kGroups; ++i) re->bopat[i] = re->eopat[i] = nullptr;
  re->bol = lp;
  // One allowance covers all start positions of this call together.
  re->budget = 1000000;
  const uint8_t* ap = re->nfa;
  bool fault = false;
  const char* ep = nullptr;
  switch (*ap) {
    case END:
      return 0;
    case BOL:
      ep = pmatch(re, lp, ap, &fault);
      break;
    case CHR: {
      // A match must begin with this character, so earlier text is skipped: for "bc" in "aabc" the
      // first try is at index 2. A starred character starts with CLO and does not come here.
      char c = static_cast<char>(ap[1]);
      while (*lp && *lp != c) ++lp;
      if (*lp == '\0') return 0;
    }
      /* try from the first occurrence on */
      [[fallthrough]];
    default:
      // Testing after the try lets the terminator's position be tried too, which is how "x*"
      // matches an empty text.
      do {
        ep = pmatch(re, lp, ap, &fault);
        if (ep != nullptr || fault) break;
      } while (*lp++);
      break;
  }
  if (fault || ep == nullptr) return 0;
  re->bopat[0] = lp;
  re->eopat[0] = ep;
  return 1;
}

namespace {
std::mutex g_re_lock;
CipiRegex g_re = [] {
  CipiRegex r;
  CipiRegexInit(&r);
  return r;
}();

int validate_pattern(const char* value, const char* pattern) {
  if (value == nullptr || value[0] == '\0') return 1;
  // One hold spans compile and exec, so no other caller can swap the program in between. re_comp
  // takes this same non-recursive mutex and so cannot be called here. The validator's pattern
  // replaces whatever re_comp had compiled.
  std::lock_guard<std::mutex> hold(g_re_lock);
  if (CipiRegexCompile(&g_re, pattern) != nullptr) return 0;
  return CipiRegexExec(&g_re, value);
}
}  // namespace

const char* re_comp(const char* pattern) {
  std::lock_guard<std::mutex> hold(g_re_lock);
  return CipiRegexCompile(&g_re, pattern);
}

int re_exec(const char* text) {
  std::lock_guard<std::mutex> hold(g_re_lock);
  return CipiRegexExec(&g_re, text);
}

extern "C" {

int validate_sip_uri(const char* value) {
  return validate_pattern(value, "^[A-Za-z]+://\\([^/\r\n]+\\)");
}

int validate_sip_phone(const char* value) { return validate_pattern(value, "\\+*[0-9\\-]$"); }

int validate_sip_email(const char* value) {
  return validate_pattern(value, "^[A-Za-z0-9_]+@\\([^/\r\n]+\\)");
}

int validate_ip_interface(const char* value) {
  char buf[256];
  // Only the success of the lookup counts; whatever it leaves in buf is dropped.
  return ConvertAdapterNameToIpAddress(value != nullptr ? value : "", buf, sizeof buf, 2) == 0;
}

int validate_ip_interfaceV6(const char* value) {
  char buf[256];
  return ConvertAdapterNameToIpAddress(value != nullptr ? value : "", buf, sizeof buf, 10) == 0;
}

int cipi_not_empty(const char* value) { return value != nullptr && value[0] != '\0'; }

}  // extern "C"
