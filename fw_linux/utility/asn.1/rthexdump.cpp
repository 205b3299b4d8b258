// Hex dumps of octets: lines of 16 octets shown as elements of 1, 2 or 4
// octets in the machine's order with an ASCII column, to a stdio stream or
// into a text buffer; and the dump of what a context has encoded so far.
#include <cstdio>
#include <cstring>

#include "asn1rt.h"

namespace {

// Columns of one line: 48 hex characters and 16 ASCII ones.
struct HexLine {
    // Sized for the widest layout: 16 one-octet cells of 3 characters make 48. Elements of 2
    // octets need 40 and those of 4 need 36.
    char hex[49];
    char ascii[17];
    void reset()
    {
        memset(hex, ' ', 48);
        hex[48] = 0;
        memset(ascii, ' ', 16);
        ascii[16] = 0;
    }
};

// Elements of 8 octets are shown as pairs of 4.
uint32_t normalise(uint32_t elemSize) { return elemSize == 8 ? 4 : elemSize; }

// Calls out(line) for each line; returns false when out refuses one.
template <typename Out>
bool dump_lines(const uint8_t *data, uint32_t count, uint32_t elemSize, Out out)
{
    elemSize = normalise(elemSize);
    uint32_t perLine = 16 / elemSize;
    // Octets that do not fill a last element are not shown: 7 octets in elements of 4 give one
    // element.
    uint32_t elems = count / elemSize;
    HexLine l;
    l.reset();
    uint32_t inLine = 0;
    for (uint32_t e = 0; e < elems; e++) {
        const uint8_t *p = data + size_t(e) * elemSize;
        uint64_t v = 0;
        if (elemSize == 1) {
            v = p[0];
        } else if (elemSize == 2) {
            // Copied out because data may not be aligned for the wider type. On a little-endian
            // machine the octets 12 34 show as 3412.
            uint16_t x;
            memcpy(&x, p, 2);
            v = x;
        } else {
            uint32_t x;
            memcpy(&x, p, 4);
            v = x;
        }
        char cell[12];
        snprintf(cell, sizeof cell, "%0*llx ", int(elemSize * 2), static_cast<unsigned long long>(v));
        // The cell is copied without its terminator, which would otherwise end the line early.
        // With 2-octet elements the third cell starts at 10.
        memcpy(l.hex + inLine * (elemSize * 2 + 1), cell, elemSize * 2 + 1);
        // The ASCII column follows memory order, even where the hex value shows the octets
        // swapped.
        for (uint32_t k = 0; k < elemSize; k++)
            l.ascii[inLine * elemSize + k] = rtIsPrint(p[k]) ? char(p[k]) : '.';
        inLine++;
        if (inLine == perLine) {
            char line[80];
            snprintf(line, sizeof line, "%48s %16s\n", l.hex, l.ascii);
            if (!out(line))
                return false;
            inLine = 0;
            if (e + 1 < elems)
                l.reset();
        }
    }
    if (inLine) {
        // Only a partly filled last line is trimmed; spaces that end the data go with the padding.
        strTrim(l.ascii);
        char line[80];
        snprintf(line, sizeof line, "%48s %s\n", l.hex, l.ascii);
        return out(line);
    }
    return true;
}

} // namespace

extern "C" {

void rtHexDumpToFileEx(FILE *stream, const uint8_t *data, uint32_t count, uint32_t elemSize)
{
    if (!stream || !data || (elemSize != 1 && elemSize != 2 && elemSize != 4 && elemSize != 8))
        return;
    if (count < normalise(elemSize))
        return;
    dump_lines(data, count, elemSize, [stream](const char *line) {
        fputs(line, stream);
        return true;
    });
}

void rtHexDumpToFile(FILE *stream, const uint8_t *data, uint32_t count) { rtHexDumpToFileEx(stream, data, count, 1); }
void rtHexDump(const uint8_t *data, uint32_t count) { rtHexDumpToFileEx(stdout, data, count, 1); }
void rtHexDumpEx(const uint8_t *data, uint32_t count, uint32_t elemSize)
{
    rtHexDumpToFileEx(stdout, data, count, elemSize);
}

int rtHexDumpToStringEx(const uint8_t *data, uint32_t count, char *buffer, size_t offset, size_t size,
                        uint32_t elemSize)
{
    // Stricter than the stream version: a count that is not a whole number of elements is refused.
    // The 0 returned then means that nothing was written.
    if (count == 0 || !data || !buffer || (elemSize != 1 && elemSize != 2 && elemSize != 4 && elemSize != 8) ||
        count % normalise(elemSize) != 0)
        return 0;
    // Writing starts at offset, but size counts the buffer from its beginning.
    size_t pos = offset;
    int last = 0;
    bool ok = dump_lines(data, count, elemSize, [&](const char *line) {
        size_t n = strlen(line);
        // A line goes in whole with its terminator or ends the dump; the lines before it stay in
        // the buffer.
        if (pos + n + 1 > size)
            return false;
        memcpy(buffer + pos, line, n + 1);
        pos += n;
        last = int(n);
        return true;
    });
    // Returns the length of the last line, not the total: 66 after a full line of 16 octets, -1 if
    // a line did not fit.
    return ok ? last : -1;
}

int rtHexDumpToString(const uint8_t *data, uint32_t count, char *buffer, size_t offset, size_t size)
{
    return rtHexDumpToStringEx(data, count, buffer, offset, size, 1);
}

void pu_hexdump(RtContext *ctx)
{
    if (!ctx || !ctx->data)
        return;
    uint32_t n = pu_getMsgLen(ctx);
    printf("\nHEX                                              ASCII\n");
    char hex[49], ascii[17];
    memset(hex, ' ', 48);
    hex[48] = 0;
    memset(ascii, ' ', 16);
    ascii[16] = 0;
    // Each octet has a fixed cell of 3 characters, so octet 18 lands at column 6 of the second
    // line.
    for (uint32_t i = 0; i < n; i++) {
        uint8_t c = ctx->data[i];
        char cell[4];
        snprintf(cell, sizeof cell, "%02x ", c);
        memcpy(hex + (i % 16) * 3, cell, 3);
        ascii[i % 16] = (c < 0x20 || c > 0x7F) ? '.' : char(c);
        if (i % 16 == 15) {
            printf("%48s %16s\n", hex, ascii);
            memset(hex, ' ', 48);
            memset(ascii, ' ', 16);
        }
    }
    // A last line with fewer than 16 octets keeps its padding, so its columns stay aligned.
    if (n % 16)
        printf("%48s %16s\n", hex, ascii);
}

} // extern "C"
