// Bit search, hexadecimal parsers and case-insensitive comparison.
#include <cctype>

#include "fwutil.h"

namespace {

// Turns hexadecimal text into numbers, stopping at the first character that is no digit, and
// compares strings through uppercased characters.
int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The cast matters: toupper is undefined for negative char values.
int upper(const char *s) { return toupper(static_cast<unsigned char>(*s)); }

} // namespace

extern "C" {

int FindFirstSetBitFromLeft(uint32_t word)
{
    // Counts from bit 0, so 0x50 gives 6; 0 and 1 both give 0.
    return word ? 31 - __builtin_clz(word) : 0;
}

uint32_t atox(const char *text)
{
    uint32_t v = 0;
    if (!text)
        return 0;
    // Beyond eight digits the leading ones shift out: "123456789" gives 0x23456789.
    for (int d; (d = hexval(*text)) >= 0; text++)
        v = v << 4 | static_cast<uint32_t>(d);
    return v;
}

uint32_t _atox(const char *text)
{
    if (text && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text += 2;
    return atox(text);
}

uint32_t _atolx(const char *text) { return _atox(text); }

int StringCompare(const char *a, const char *b)
{
    if (!a || !b)
        return -1;
    for (;; a++, b++) {
        int d = upper(a) - upper(b);
        // With d at 0, the end of a is also the end of b.
        if (d != 0 || *a == '\0')
            return d;
    }
}

int StringCompareN(const char *a, const char *b, int n)
{
    if (!a || !b || n < 1)
        return -1;
    for (; n > 0; n--, a++, b++) {
        int d = upper(a) - upper(b);
        if (d != 0 || *a == '\0')
            return d;
    }
    return 0;
}

} // extern "C"
