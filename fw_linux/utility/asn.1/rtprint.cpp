// Printing of primitive ASN.1 values with a dotted field name, to standard
// output or appended to a caller's text buffer (diagnostics only).
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "asn1rt.h"

extern "C" {

// Prints named values as "name = value", and strings as a count followed by a hex dump. The first
// half writes to standard output. The second half appends to text already in the caller's buffer,
// with every piece going through rtPrintToString, and dumps through rtHexDumpToStringEx. The
// buffer must therefore hold a terminated string before the first call, and successive calls build
// one longer text. These functions return 0, or -1 when something did not fit, in which case the
// pieces already added remain.
void rtPrintBoolean(const char *name, int value) { printf("%s = %s\n", name, value ? "TRUE" : "FALSE"); }
void rtPrintInteger(const char *name, int32_t value) { printf("%s = %d\n", name, value); }
void rtPrintUnsigned(const char *name, uint32_t value) { printf("%s = %u\n", name, value); }
void rtPrintInt64(const char *name, long long value) { printf("%s = %lld\n", name, value); }
void rtPrintUInt64(const char *name, unsigned long long value) { printf("%s = %llu\n", name, value); }
void rtPrintReal(const char *name, double value) { printf("%s = %g\n", name, value); }
// A null text prints as an empty pair of quotes.
void rtPrintCharStr(const char *name, const char *text) { printf("%s = '%s'\n", name, text ? text : ""); }

void rtPrintBitStr(const char *name, uint32_t numbits, const uint8_t *data, const char *sep)
{
    printf("%s%snumbits = %u\n", name, sep, numbits);
    printf("%s%sdata = \n", name, sep);
    // Bits are rounded up to whole octets: 9 bits dump 2 octets, the unused bits included.
    rtHexDump(data, (numbits + 7) / 8);
}

void rtPrintOctStr(const char *name, uint32_t numocts, const uint8_t *data, const char *sep)
{
    printf("%s%snumocts = %u\n", name, sep, numocts);
    printf("%s%sdata = \n", name, sep);
    rtHexDump(data, numocts);
}

void rtPrintOpenType(const char *name, uint32_t numocts, const uint8_t *data, const char *sep)
{
    rtPrintOctStr(name, numocts, data, sep);
}

// Each entry prints under the same name with "." as separator. A null list prints nothing, and
// entries without data are passed over.
void rtPrintOpenTypeExt(const char *name, const RtDList *list)
{
    for (RtDListNode *n = list ? list->head : nullptr; n; n = n->next) {
        const RtOctStr *o = static_cast<const RtOctStr *>(n->data);
        if (o)
            rtPrintOpenType(name, o->numocts, o->data, ".");
    }
}

void rtPrint16BitCharStr(const char *name, uint32_t nchars, const uint16_t *data, const char *sep)
{
    printf("%s%snchars = %u\n", name, sep, nchars);
    printf("%s%sdata = \n", name, sep);
    // Dumped in elements of 2, so each character shows as one value in the machine's order; the
    // count passed is in octets.
    rtHexDumpEx(reinterpret_cast<const uint8_t *>(data), nchars * 2, 2);
}

void rtPrint32BitCharStr(const char *name, uint32_t nchars, const uint32_t *data, const char *sep)
{
    printf("%s%snchars = %u\n", name, sep, nchars);
    printf("%s%sdata = \n", name, sep);
    // Four octets a character, shown as one value each.
    rtHexDumpEx(reinterpret_cast<const uint8_t *>(data), nchars * 4, 4);
}

void rtPrintOIDValue(const RtOID *oid)
{
    printf("{ \n");
    // The loop ends at numids or RT_OID_MAX, whichever is smaller, so an oversized count does not
    // run past the array. A null oid prints empty braces.
    for (uint32_t i = 0; oid && i < oid->numids && i < RT_OID_MAX; i++)
        printf("%d ", int(oid->subid[i]));
    printf("}\n");
}

void rtPrintOID(const char *name, const RtOID *oid)
{
    printf("%s = ", name);
    rtPrintOIDValue(oid);
}

void rtPrintOID64Value(const RtOID64 *oid)
{
    printf("{ \n");
    // Bounded in the same way as the 32-bit form.
    for (uint32_t i = 0; oid && i < oid->numids && i < RT_OID_MAX; i++)
        printf("%lld ", static_cast<long long>(oid->subid[i]));
    printf("}\n");
}

void rtPrintOID64(const char *name, const RtOID64 *oid)
{
    printf("%s = ", name);
    rtPrintOID64Value(oid);
}

// ---- into a text buffer ----------------------------------------------------------

int rtPrintToString(const char *text, char *buffer, size_t size)
{
    if (!text || !buffer || size == 0)
        return -1;
    // Finds where the existing text ends. If there is no terminator within size, used equals size
    // and the call is refused.
    size_t used = strnlen(buffer, size);
    size_t n = strlen(text);
    // Testing used first keeps the subtraction from reaching 0 or wrapping. With size 10 and 6
    // characters in use, at most 3 more fit beside the terminator.
    if (used >= size || n >= size - used)
        return -1;
    // Overwrites the old terminator and brings a new one.
    memcpy(buffer + used, text, n + 1);
    return 0;
}

int rtUitoa(uint32_t value, char *buffer, size_t size)
{
    // Enough for the ten digits of the largest value.
    char t[16];
    snprintf(t, sizeof t, "%u", value);
    return rtPrintToString(t, buffer, size);
}

namespace {

int pieces(char *buffer, size_t size, std::initializer_list<const char *> texts)
{
    // Stops at the first text that does not fit. Those before it are not taken back, so a caller
    // that needs all or nothing must note the old length and cut the buffer there itself.
    for (const char *t : texts)
        if (rtPrintToString(t, buffer, size) != 0)
            return -1;
    return 0;
}

int name_value(const char *name, const char *value, char *buffer, size_t size)
{
    return pieces(buffer, size, {name, " = ", value, "\n"});
}

// count is the number printed, in bits, octets or characters; bytes is the length dumped. They
// differ for bit strings and wide characters.
int counted_dump(const char *name, const char *sep, const char *word, uint32_t count, const uint8_t *data,
                 uint32_t bytes, uint32_t elemSize, char *buffer, size_t size)
{
    char n[16];
    snprintf(n, sizeof n, "%u", count);
    // With name "a", separator "." and 9 bits this appends "a.numbits = 9" and "a.data = " as two
    // lines.
    if (pieces(buffer, size, {name, sep, word, n, "\n", name, sep, "data = \n"}) != 0)
        return -1;
    // An empty value is complete with its heading, and data is not looked at.
    if (bytes == 0)
        return 0;
    // The dump needs the offset of the current terminator, so it is measured again after the
    // heading has been added.
    size_t used = strnlen(buffer, size);
    // Success is the length of the last line and not 0, so only a negative result counts as
    // failure.
    return rtHexDumpToStringEx(data, bytes, buffer, used, size, elemSize) < 0 ? -1 : 0;
}

} // namespace

int rtPrintToStringBoolean(const char *name, int value, char *buffer, size_t size)
{
    return name_value(name, value ? "TRUE" : "FALSE", buffer, size);
}

int rtPrintToStringInteger(const char *name, int32_t value, char *buffer, size_t size)
{
    char t[16];
    snprintf(t, sizeof t, "%d", value);
    return name_value(name, t, buffer, size);
}

int rtPrintToStringUnsigned(const char *name, uint32_t value, char *buffer, size_t size)
{
    char t[16];
    snprintf(t, sizeof t, "%u", value);
    return name_value(name, t, buffer, size);
}

int rtPrintToStringInt64(const char *name, long long value, char *buffer, size_t size)
{
    // Holds the longest value, 19 digits with a sign, and the terminator.
    char t[32];
    snprintf(t, sizeof t, "%lld", value);
    return name_value(name, t, buffer, size);
}

int rtPrintToStringUInt64(const char *name, unsigned long long value, char *buffer, size_t size)
{
    char t[32];
    snprintf(t, sizeof t, "%llu", value);
    return name_value(name, t, buffer, size);
}

int rtPrintToStringReal(const char *name, double value, char *buffer, size_t size)
{
    // %g keeps six significant digits: 0.1234567 appears as 0.123457.
    char t[48];
    snprintf(t, sizeof t, "%g", value);
    return name_value(name, t, buffer, size);
}

int rtPrintToStringCharStr(const char *name, const char *text, char *buffer, size_t size)
{
    // Does not use name_value because the quotes stand around the value; a null text gives ''.
    return pieces(buffer, size, {name, " = '", text ? text : "", "'\n"});
}

int rtPrintToStringBitStr(const char *name, uint32_t numbits, const uint8_t *data, const char *sep, char *buffer,
                          size_t size)
{
    // Prints the bit count but dumps whole octets: 12 bits give 2.
    return counted_dump(name, sep, "numbits = ", numbits, data, (numbits + 7) / 8, 1, buffer, size);
}

int rtPrintToStringOctStr(const char *name, uint32_t numocts, const uint8_t *data, const char *sep, char *buffer,
                          size_t size)
{
    return counted_dump(name, sep, "numocts = ", numocts, data, numocts, 1, buffer, size);
}

int rtPrintToStringOpenType(const char *name, uint32_t numocts, const uint8_t *data, const char *sep,
                            char *buffer, size_t size)
{
    return rtPrintToStringOctStr(name, numocts, data, sep, buffer, size);
}

int rtPrintToString16BitCharStr(const char *name, uint32_t nchars, const uint16_t *data, const char *sep,
                                char *buffer, size_t size)
{
    // Passing nchars * 2 keeps the length a multiple of the element size, which the dump requires:
    // 5 characters give 10 octets.
    return counted_dump(name, sep, "nchars = ", nchars, reinterpret_cast<const uint8_t *>(data), nchars * 2, 2,
                        buffer, size);
}

int rtPrintToString32BitCharStr(const char *name, uint32_t nchars, const uint32_t *data, const char *sep,
                                char *buffer, size_t size)
{
    // Here too the length is a whole number of elements, 4 octets for each character.
    return counted_dump(name, sep, "nchars = ", nchars, reinterpret_cast<const uint8_t *>(data), nchars * 4, 4,
                        buffer, size);
}

int rtPrintToStringOpenTypeExt(const char *name, const RtDList *list, char *buffer, size_t size)
{
    for (RtDListNode *n = list ? list->head : nullptr; n; n = n->next) {
        const RtOctStr *o = static_cast<const RtOctStr *>(n->data);
        // Entries without data are skipped; the first one that does not fit ends the walk, leaving
        // the earlier ones in the buffer.
        if (o && rtPrintToStringOctStr(name, o->numocts, o->data, ".", buffer, size) != 0)
            return -1;
    }
    return 0;
}

int rtPrintToStringOIDValue(const RtOID *oid, char *buffer, size_t size)
{
    if (rtPrintToString("{ \n", buffer, size) != 0)
        return -1;
    for (uint32_t i = 0; oid && i < oid->numids && i < RT_OID_MAX; i++) {
        // The space goes before each arc but the first, so arcs 1, 3 and 6 give "1 3 6" between
        // the braces.
        if (i && rtPrintToString(" ", buffer, size) != 0)
            return -1;
        if (rtUitoa(oid->subid[i], buffer, size) != 0)
            return -1;
    }
    // The closing space is added even without arcs, so a null oid gives an opening brace line and
    // then " }".
    return pieces(buffer, size, {" ", "}\n"});
}

int rtPrintToStringOID64Value(const RtOID64 *oid, char *buffer, size_t size)
{
    if (rtPrintToString("{ \n", buffer, size) != 0)
        return -1;
    for (uint32_t i = 0; oid && i < oid->numids && i < RT_OID_MAX; i++) {
        char t[24];
        // Separator and number form one piece and are added or refused together; 24 octets hold
        // the space, 20 digits and the terminator.
        snprintf(t, sizeof t, "%s%llu", i ? " " : "", static_cast<unsigned long long>(oid->subid[i]));
        if (rtPrintToString(t, buffer, size) != 0)
            return -1;
    }
    return pieces(buffer, size, {" ", "}\n"});
}

int rtPrintToStringOID(const char *name, const RtOID *oid, char *buffer, size_t size)
{
    // The name goes in first, so it remains in the buffer if the value then does not fit.
    if (pieces(buffer, size, {name, " = "}) != 0)
        return -1;
    return rtPrintToStringOIDValue(oid, buffer, size);
}

int rtPrintToStringOID64(const char *name, const RtOID64 *oid, char *buffer, size_t size)
{
    if (pieces(buffer, size, {name, " = "}) != 0)
        return -1;
    return rtPrintToStringOID64Value(oid, buffer, size);
}

} // extern "C"
