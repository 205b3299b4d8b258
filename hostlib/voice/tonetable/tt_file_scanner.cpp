// The tone-table file scanner's rules, one matcher per rule in rule order.
#include "tt_file_scanner.h"

#include <cstring>
#include <iterator>

namespace pyrn::pcpm {

namespace {

// Cuts a character range into tokens and turns number tokens into 32-bit values. Scanner::next
// offers the text at its cursor to each matcher in kRules, keeps the best length and moves the
// cursor past it. The matchers test against the end pointer before they read, so the text needs no
// terminating null. A Token only points into that text, which must outlive it. token_value relies
// on the matchers having checked the characters.
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Digits are not word characters, so "tab2" scans as an identifier and a decimal. The keyword
// "PcpmParam2_s" is found only because its own rule matches 12 characters against the identifier's
// 9.
bool word_char(char c) { return letter(c) || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex_digit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// A carriage return is not in this set and starts no other rule, so next() steps over it.
bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f'; }

// Each matcher gives the length of its rule's match at p (0: none).
using Matcher = size_t (*)(const char *p, const char *end);

template <size_t N>
size_t literal(const char *p, const char *end, const char (&text)[N])
{
    const size_t n = N - 1;
    // The length is compared first, so memcmp stays inside the text when it ends in the middle of
    // a keyword.
    return size_t(end - p) >= n && std::memcmp(p, text, n) == 0 ? n : 0;
}

size_t run(const char *p, const char *end, bool (*in)(char))
{
    const char *q = p;
    while (q < end && in(*q))
        ++q;
    return size_t(q - p);
}

size_t array_form(const char *p, const char *end, size_t word)
{
    // The brackets must follow the name directly: "ab[]" with word 2 gives 4, while "ab []" falls
    // apart into identifier, blank and two brackets.
    return word > 0 && size_t(end - p) >= word + 2 && p[word] == '[' && p[word + 1] == ']' ? word + 2 : 0;
}

struct Rule {
    Tok kind;
    Matcher match;
};

#define PCPM_CHAR(k, ch) {Tok::k, [](const char *p, const char *e) -> size_t { return p < e && *p == ch ? 1 : 0; }}
// Order settles ties: "struct" matches its keyword rule and the identifier rule with 6 characters
// each, and the keyword wins because it stands first.
const Rule kRules[] = {
    {Tok::kw_struct, [](const char *p, const char *e) { return literal(p, e, "struct"); }},
    {Tok::kw_filter1, [](const char *p, const char *e) { return literal(p, e, "Filter_s"); }},
    {Tok::kw_tone1, [](const char *p, const char *e) { return literal(p, e, "PCPMTone_s"); }},
    {Tok::kw_param1, [](const char *p, const char *e) { return literal(p, e, "PCPMParam_s"); }},
    {Tok::kw_param2, [](const char *p, const char *e) { return literal(p, e, "PcpmParam2_s"); }},
    {Tok::ident, [](const char *p, const char *e) { return run(p, e, word_char); }},
    {Tok::ident_array1,
     [](const char *p, const char *e) -> size_t { return p < e && letter(*p) ? array_form(p, e, 1) : 0; }},
    {Tok::ident_array,
     [](const char *p, const char *e) -> size_t {
         const size_t w = run(p, e, word_char);
         return w >= 2 ? array_form(p, e, w) : 0;
     }},
    {Tok::negative,
     [](const char *p, const char *e) -> size_t {
         if (p >= e || *p != '-')
             return 0;
         // A minus sign without a digit gives 0 here, and next() then skips it.
         const size_t d = run(p + 1, e, digit);
         return d > 0 ? d + 1 : 0;
     }},
    {Tok::decimal, [](const char *p, const char *e) { return run(p, e, digit); }},
    {Tok::hex,
     [](const char *p, const char *e) -> size_t {
         if (e - p < 3 || p[0] != '0' || (p[1] != 'x' && p[1] != 'X'))
             return 0;
         // "0x" with no hexadecimal digit after it is no match, so it scans as the decimal "0" and
         // the identifier "x".
         const size_t d = run(p + 2, e, hex_digit);
         return d > 0 ? d + 2 : 0;
     }},
    {Tok::blank, [](const char *p, const char *e) { return run(p, e, white); }},
    PCPM_CHAR(dot, '.'),
    PCPM_CHAR(equals, '='),
    PCPM_CHAR(lbracket, '['),
    PCPM_CHAR(rbracket, ']'),
    PCPM_CHAR(lbrace, '{'),
    PCPM_CHAR(rbrace, '}'),
    PCPM_CHAR(lparen, '('),
    PCPM_CHAR(rparen, ')'),
    PCPM_CHAR(hash, '#'),
    PCPM_CHAR(comma, ','),
    PCPM_CHAR(semicolon, ';'),
    {Tok::comment_start, [](const char *p, const char *e) { return literal(p, e, "/*"); }},
    {Tok::comment_end, [](const char *p, const char *e) { return literal(p, e, "*/"); }},
    PCPM_CHAR(star, '*'),
};
#undef PCPM_CHAR
static_assert(std::size(kRules) == size_t(Tok::count), "one rule per token kind");

}  // namespace

int Scanner::next(Token *t)
{
    while (p_ < end_) {
        size_t best = 0;
        Tok kind = Tok::count;
        for (const Rule &r : kRules) {
            const size_t n = r.match(p_, end_);
            // Strictly greater, so a later rule of equal length cannot displace an earlier one.
            if (n > best) {
                best = n;
                kind = r.kind;
            }
        }
        if (best == 0) {
            ++p_;  // a character no rule starts with
            continue;
        }
        // The cursor stays where it is, so a further call gives -1 again. Blanks count too: a run
        // of 100 fails, one of 99 passes.
        if (best > kMaxToken)
            return -1;
        const char *start = p_;
        p_ += best;
        if (kind == Tok::star)
            continue;
        *t = Token{kind, start, best};
        return 1;
    }
    return 0;
}

int32_t token_value(const Token &t)
{
    const char *p = t.text;
    const char *end = t.text + t.length;
    bool negative = false;
    if (t.kind == Tok::negative) {
        negative = true;
        ++p;
    }
    uint32_t v = 0;
    if (t.kind == Tok::hex) {
        for (p += 2; p < end; ++p) {
            const char c = *p;
            const uint32_t d = c <= '9' ? uint32_t(c - '0') : c <= 'F' ? uint32_t(c - 'A' + 10) : uint32_t(c - 'a' + 10);
            v = v * 16 + d;
        }
    } else if (p < end && *p == '0') {
        // "010" gives 8, and "089" gives 0 because the loop stops at the 8.
        for (++p; p < end && *p >= '0' && *p <= '7'; ++p)
            v = v * 8 + uint32_t(*p - '0');
    } else {
        for (; p < end; ++p)
            v = v * 10 + uint32_t(*p - '0');
    }
    // The negation is done unsigned, where wrapping is defined: "-1" becomes 0xFFFFFFFF and is
    // returned as -1.
    return int32_t(negative ? 0u - v : v);
}

}  // namespace pyrn::pcpm
