// Conversions of ASN.1 values to short texts, and between digit strings and
// packed binary-coded decimal (two digits an octet, the first in the low
// half-octet, 0xF filling an odd count).
#include <cstdio>
#include <cstring>

#include "asn1rt.h"

namespace {

// Turns integers, bit and octet strings, object identifiers and tags into short texts in a
// caller's buffer, and packs and unpacks digit strings. The integer functions share one helper
// that formats into a local array and copies what fits. The string and identifier functions build
// their text piece by piece through Appender, which refuses a piece that does not fit, so a short
// buffer ends up with a terminated prefix. Nothing is allocated and no state is kept between
// calls.
char *cut_format(char *buffer, size_t size, const char *fmt, unsigned long long v, bool isSigned)
{
    if (!buffer || size == 0)
        return buffer;
    // The text takes at most 32 octets with its terminator, however large size is. A size of 4
    // cuts -1234 to "-12".
    size_t room = size < 32 ? size : 32;
    char t[40];
    // Both kinds of value arrive as unsigned long long, so a signed one is cast back to match its
    // %lld.
    if (isSigned)
        snprintf(t, sizeof t, fmt, static_cast<long long>(v));
    else
        snprintf(t, sizeof t, fmt, v);
    size_t n = strlen(t);
    if (n > room - 1)
        n = room - 1;
    memcpy(buffer, t, n);
    buffer[n] = 0;
    return buffer;
}

// Appends c while room remains for it and the terminator.
struct Appender {
    char *buffer;
    size_t size;
    size_t pos = 0;
    bool add(char c)
    {
        // One octet stays reserved for the terminator: a size of 4 takes three characters.
        if (pos + 1 >= size)
            return false;
        buffer[pos++] = c;
        buffer[pos] = 0;
        return true;
    }
    bool add(const char *s)
    {
        // A string goes in whole or not at all; copying n + 1 octets brings its terminator along.
        size_t n = strlen(s);
        if (pos + n + 1 > size)
            return false;
        memcpy(buffer + pos, s, n + 1);
        pos += n;
        return true;
    }
};

} // namespace

extern "C" {

const char *rtBoolToString(int value) { return value ? "TRUE" : "FALSE"; }

char *rtIntToString(int32_t value, char *buffer, size_t size)
{
    // Widened with its sign, so -1 crosses the unsigned parameter as 2^64 - 1 and comes back as
    // -1.
    return cut_format(buffer, size, "%lld", static_cast<unsigned long long>(static_cast<long long>(value)), true);
}

char *rtUIntToString(uint32_t value, char *buffer, size_t size) { return cut_format(buffer, size, "%llu", value, false); }

char *rtInt64ToString(long long value, char *buffer, size_t size)
{
    return cut_format(buffer, size, "%lld", static_cast<unsigned long long>(value), true);
}

char *rtUInt64ToString(unsigned long long value, char *buffer, size_t size)
{
    return cut_format(buffer, size, "%llu", value, false);
}

char *rtBitStrToString(uint32_t numbits, const uint8_t *data, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return buffer;
    buffer[0] = 0;
    Appender a{buffer, size};
    if (!a.add('\''))
        return buffer;
    // Bits are taken from the top of each octet down: 0xA0 with numbits 3 gives '101'B.
    for (uint32_t i = 0; i < numbits; i++)
        if (!a.add((data[i / 8] & (0x80u >> (i % 8))) ? '1' : '0'))
            return buffer;
    // Dropped whole when it does not fit, so a text without this ending was cut.
    a.add("'B");
    return buffer;
}

char *rtOctStrToString(uint32_t numocts, const uint8_t *data, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return buffer;
    buffer[0] = 0;
    Appender a{buffer, size};
    if (!a.add('\''))
        return buffer;
    static const char kHex[] = "0123456789abcdef";
    for (uint32_t i = 0; i < numocts; i++)
        if (!a.add(kHex[data[i] >> 4]) || !a.add(kHex[data[i] & 15]))
            return buffer;
    a.add("'H");
    return buffer;
}

char *rtOIDToString(uint32_t count, const uint32_t *arcs, char *buffer, size_t size)
{
    // Six octets are just enough for one single-digit arc, "{ 1 }" and its terminator. A smaller
    // buffer gives null here, not the buffer itself.
    if (!buffer || size < 6)
        return nullptr;
    buffer[0] = 0;
    Appender a{buffer, size};
    a.add("{ ");
    for (uint32_t i = 0; i < count; i++) {
        char t[16];
        // Number and space are added as one piece, so a cut falls between arcs and not inside a
        // number.
        snprintf(t, sizeof t, "%u ", arcs[i]);
        if (!a.add(t))
            return buffer;
    }
    a.add("}");
    return buffer;
}

char *rtOID64ToString(uint32_t count, const uint64_t *arcs, char *buffer, size_t size)
{
    if (!buffer || size < 6)
        return nullptr;
    buffer[0] = 0;
    Appender a{buffer, size};
    a.add("{ ");
    for (uint32_t i = 0; i < count; i++) {
        // Room for 20 digits, the space and the terminator.
        char t[24];
        snprintf(t, sizeof t, "%llu ", static_cast<unsigned long long>(arcs[i]));
        if (!a.add(t))
            return buffer;
    }
    a.add("}");
    return buffer;
}

char *rtTagToString(uint32_t tag, char *buffer, size_t size)
{
    static const char *const kForms[4] = {"[UNIVERSAL %d]", "[APPLICATION %d]", "[%d]", "[PRIVATE %d]"};
    if (!buffer || size == 0)
        return buffer;
    char t[40];
    // The top two bits choose the form: 0x80000005 has 2 there and gives "[5]".
    snprintf(t, sizeof t, kForms[tag >> 30], int(tag & 0x1FFF));
    size_t room = size < 32 ? size : 32;
    size_t n = strlen(t);
    if (n > room - 1)
        n = room - 1;
    memcpy(buffer, t, n);
    buffer[n] = 0;
    return buffer;
}

char *strTrim(char *text)
{
    if (!text)
        return text;
    size_t n = strlen(text);
    while (n > 0 && text[n - 1] == ' ')
        text[--n] = 0;
    return text;
}

int rtStringToPackedDecimal(const char *text, uint8_t *buffer, size_t size)
{
    if (!text || !buffer || size == 0)
        return 0;
    // Filling with 0xFF first leaves 0xF in the high half of the last octet when the digit count
    // is odd.
    memset(buffer, 0xFF, size);
    size_t digits = 0;
    // Stops at the first character outside 0-9 and A-E; F is refused because 0xF is the filler.
    // "123" becomes 0x21 0xF3.
    for (; digits < 2 * size && text[digits]; digits++) {
        char c = text[digits];
        uint8_t v;
        if (c >= '0' && c <= '9')
            v = uint8_t(c - '0');
        else if (c >= 'A' && c <= 'E')
            v = uint8_t(c - 'A' + 10);
        else if (c >= 'a' && c <= 'e')
            v = uint8_t(c - 'a' + 10);
        else
            break;
        uint8_t &o = buffer[digits / 2];
        if (digits % 2 == 0)
            o = uint8_t((o & 0xF0) | v);
        else
            o = uint8_t((o & 0x0F) | (v << 4));
    }
    // Octets used, rounded up: three digits give 2.
    return int((digits + 1) / 2);
}

char *rtPackedDecimalToString(uint32_t numocts, const uint8_t *data, char *buffer, size_t size)
{
    if (!data || !buffer || numocts == 0 || size == 0)
        return nullptr;
    size_t max = size < size_t(2) * numocts ? size : size_t(2) * numocts;
    size_t n = 0;
    for (; n < max; n++) {
        uint8_t h = (n % 2 == 0) ? (data[n / 2] & 0x0F) : (data[n / 2] >> 4);
        if (h == 0xF)
            break;
        buffer[n] = char(h < 10 ? '0' + h : 'A' + (h - 10));
    }
    // Digits that fill the buffer exactly get no terminator, so size should be one more than the
    // digits expected.
    if (n < size)
        buffer[n] = 0;
    return buffer;
}

} // extern "C"
