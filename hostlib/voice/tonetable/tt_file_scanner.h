// The tone-table file scanner: the text cut into tokens by a fixed table
// of rules, the longest match winning and, between matches of the same
// length, the earlier rule. Characters no rule starts with are skipped.
#ifndef PYRN_VOICE_TONETABLE_SCANNER_H
#define PYRN_VOICE_TONETABLE_SCANNER_H

#include <cstddef>
#include <cstdint>

namespace pyrn::pcpm {

enum class Tok : uint8_t {
    kw_struct,      // "struct"
    kw_filter1,     // "Filter_s"
    kw_tone1,       // "PCPMTone_s"
    kw_param1,      // "PCPMParam_s"
    kw_param2,      // "PcpmParam2_s"
    ident,          // letters and underscores
    ident_array1,   // one letter and "[]"
    ident_array,    // two or more letters or underscores and "[]"
    negative,       // "-" and decimal digits
    decimal,        // decimal digits (automatic base)
    hex,            // "0x" and hexadecimal digits
    blank,          // blanks, tabs, line feeds, vertical tabs, form feeds
    dot, equals, lbracket, rbracket, lbrace, rbrace, lparen, rparen, hash, comma, semicolon,
    comment_start,  // "/*"
    comment_end,    // "*/"
    star,           // "*" alone: ignored, not handed on
    count
};

// The longest token any rule may produce.
constexpr size_t kMaxToken = 99;

struct Token {
    Tok kind;
    const char *text;
    size_t length;
};

class Scanner {
public:
    Scanner(const char *text, size_t length) : p_(text), end_(text + length) {}
    // The next token: 1 one was read, 0 the end of the text, -1 a token
    // longer than kMaxToken (the scan ends there).
    int next(Token *t);

private:
    const char *p_;
    const char *end_;
};

// A number token's value: automatic base for decimals (a leading 0 is
// octal and the conversion stops at the first digit that is not octal),
// base 16 for hexadecimals; 32-bit, wrapping.
int32_t token_value(const Token &t);

}  // namespace pyrn::pcpm

#endif
