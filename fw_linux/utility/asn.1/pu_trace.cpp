// The bit-level field trace of an encoding or decoding: while a context's
// trace flag is on, named field records {full name, bit offset, bit count}
// are kept in its field list (names from its name stack), and pu_bindump
// prints every field's bits, octets and characters, 32 bits to a line.
#include <cstdio>
#include <cstring>

#include "asn1rt.h"

namespace {

// Records where named fields lie in the bit stream and later prints them from the same buffer.
// Names are pushed and popped around nested elements, pu_newField joins them into a full name and
// notes the cursor, and pu_setFldBitCount closes the field once its bits have passed. The setters
// work on the last record in the list, so a field must be finished before the next is opened.
// Printing feeds bits one at a time into an RtDumpLine, which flushes itself after four octets.
bool tracing(const RtContext *ctx) { return ctx && (ctx->flags & RT_FLAG_TRACE); }

char *heap_copy(RtContext *ctx, const char *text)
{
    size_t n = strlen(text);
    char *p = static_cast<char *>(rtMemHeapAlloc(&ctx->heap, n + 1));
    if (p)
        memcpy(p, text, n + 1);
    return p;
}

RtFieldRecord *last_field(RtContext *ctx)
{
    return ctx->fieldList.tail ? static_cast<RtFieldRecord *>(ctx->fieldList.tail->data) : nullptr;
}

void line_reset(RtDumpLine *l)
{
    memset(l, 0, sizeof *l);
    l->mask = 0x80;
}

void print_line(RtDumpLine *l)
{
    // 35 columns hold 32 bit characters and the three blanks between four octets.
    printf("%-35.35s    %-8.8s    %-4.4s\n", l->bits, l->hex, l->ascii);
    line_reset(l);
}

void add_bit_char(RtDumpLine *l, char c)
{
    l->bits[l->bitColumn++] = c;
    l->bits[l->bitColumn] = 0;
}

// One whole octet's columns after its eighth bit character.
void octet_done(RtDumpLine *l, bool shown)
{
    // The last bit decides how the octet is shown: three '-' followed by five real bits still
    // print hex, with the top three bits as zero.
    if (shown) {
        snprintf(l->hex + l->hexCount, 3, "%02x", l->octet);
        l->ascii[l->asciiCount] = rtIsPrint(l->octet) ? char(l->octet) : '.';
    } else {
        l->hex[l->hexCount] = '-';
        l->hex[l->hexCount + 1] = '-';
        l->ascii[l->asciiCount] = '-';
    }
    l->hexCount += 2;
    l->asciiCount++;
    l->hex[l->hexCount] = 0;
    l->ascii[l->asciiCount] = 0;
    l->octet = 0;
    l->mask = 0x80;
    if (l->asciiCount == 4)
        print_line(l);
    else
        add_bit_char(l, ' ');
}

void add_char(RtDumpLine *l, char c, int bit, bool shown)
{
    add_bit_char(l, c);
    if (bit)
        l->octet |= l->mask;
    l->mask >>= 1;
    if (!l->mask)
        octet_done(l, shown);
}

} // namespace

extern "C" {

int pu_setTrace(RtContext *ctx, int on)
{
    // The former state is returned so that a caller can restore it.
    int was = (ctx->flags & RT_FLAG_TRACE) ? 1 : 0;
    if (on)
        ctx->flags |= RT_FLAG_TRACE;
    else
        ctx->flags &= uint16_t(~RT_FLAG_TRACE);
    return was;
}

int pu_pushName(RtContext *ctx, const char *name)
{
    if (!tracing(ctx))
        return 0;
    // The pointer itself is pushed, so the name must stay valid while it is on the stack.
    return rtStackPush(&ctx->nameStack, const_cast<char *>(name));
}

int pu_popName(RtContext *ctx)
{
    // Push and pop both do nothing while tracing is off, so switching the flag between the two
    // unbalances the stack.
    if (tracing(ctx))
        rtStackPop(&ctx->nameStack);
    return 0;
}

int pu_pushElemName(RtContext *ctx, int index)
{
    if (!tracing(ctx))
        return 0;
    char t[24];
    snprintf(t, sizeof t, "elem[%d]", index);
    // The text is in a local array, so a heap copy goes on the stack.
    char *p = heap_copy(ctx, t);
    return p ? rtStackPush(&ctx->nameStack, p) : RT_ERR_NOMEM;
}

char *pu_getFullName(RtContext *ctx, const char *name)
{
    if (!ctx)
        return nullptr;
    // Starts at 1 for the terminator; each name adds one for its separator. Names a and elem[3]
    // with field x give ".a.elem[3] x", 13 octets in all.
    size_t n = 1;
    for (uint32_t i = 0; i < ctx->nameStack.count; i++)
        n += strlen(static_cast<const char *>(ctx->nameStack.entries[i])) + 1;
    if (name)
        n += strlen(name) + 1;
    char *p = static_cast<char *>(rtMemHeapAlloc(&ctx->heap, n));
    if (!p)
        return nullptr;
    p[0] = 0;
    for (uint32_t i = 0; i < ctx->nameStack.count; i++) {
        strcat(p, ".");
        strcat(p, static_cast<const char *>(ctx->nameStack.entries[i]));
    }
    if (name) {
        strcat(p, " ");
        strcat(p, name);
    }
    return p;
}

RtFieldRecord *pu_newField(RtContext *ctx, const char *name)
{
    if (!tracing(ctx))
        return nullptr;
    RtFieldRecord *f = static_cast<RtFieldRecord *>(rtMemHeapAllocZ(&ctx->heap, sizeof(RtFieldRecord)));
    if (!f)
        return nullptr;
    f->name = pu_getFullName(ctx, name);
    f->bitOffset = pu_bitPosition(ctx);
    if (!f->name || !rtSListAppend(&ctx->fieldList, f))
        return nullptr;
    return f;
}

void pu_setFldBitCount(RtContext *ctx)
{
    RtFieldRecord *f = tracing(ctx) ? last_field(ctx) : nullptr;
    if (f)
        f->bitCount = pu_bitPosition(ctx) - f->bitOffset;
}

void pu_setFldBitOffset(RtContext *ctx)
{
    RtFieldRecord *f = tracing(ctx) ? last_field(ctx) : nullptr;
    // The start moves only while the field has no bits counted, for instance past padding written
    // after it was opened.
    if (f && f->bitCount == 0)
        f->bitOffset = pu_bitPosition(ctx);
}

void pu_insLenField(RtContext *ctx)
{
    RtFieldRecord *f = tracing(ctx) ? last_field(ctx) : nullptr;
    if (!f || !f->name)
        return;
    // Splits the open field in two. If it began at bit 16 and the cursor is at 24, the old record
    // becomes the 8-bit length and a new one with the plain name starts at 24.
    char *old = f->name;
    size_t n = strlen(old);
    char *withLen = static_cast<char *>(rtMemHeapAlloc(&ctx->heap, n + 8));
    RtFieldRecord *g = static_cast<RtFieldRecord *>(rtMemHeapAllocZ(&ctx->heap, sizeof(RtFieldRecord)));
    if (!withLen || !g)
        return;
    memcpy(withLen, old, n);
    // Eight octets take in the terminator.
    memcpy(withLen + n, " length", 8);
    f->name = withLen;
    f->bitCount = pu_bitPosition(ctx) - f->bitOffset;
    g->name = old;
    g->bitOffset = pu_bitPosition(ctx);
    rtSListAppend(&ctx->fieldList, g);
}

void fmtAndPrintBit(int bit, RtDumpLine *line) { add_char(line, bit ? '1' : '0', bit, true); }

void pu_dumpField(RtContext *ctx, const RtFieldRecord *field, const char *varname, uint32_t end, RtDumpLine *line)
{
    if (!ctx || !field)
        return;
    printf("%s%s\n", varname ? varname : "", field->name ? field->name : "");
    line_reset(line);
    // Bits of earlier fields sharing the first octet show as '-'.
    for (uint32_t i = field->bitOffset % 8; i > 0; i--)
        add_char(line, '-', 0, false);
    uint32_t limit = ctx->size * 8;
    for (uint32_t i = 0; i < field->bitCount && field->bitOffset + i < limit; i++) {
        uint32_t p = field->bitOffset + i;
        fmtAndPrintBit((ctx->data[p / 8] >> (7 - p % 8)) & 1, line);
    }
    // Bits between this field's end and the next field's start, such as padding, print as 'x' but
    // keep their real value in the hex column.
    uint32_t after = field->bitOffset + field->bitCount;
    for (uint32_t p = after; p < end && p < limit; p++)
        add_char(line, 'x', (ctx->data[p / 8] >> (7 - p % 8)) & 1, true);
    if (line->bitColumn) {
        // Fills the line with '-' up to four octets; the fourth prints and resets it, and the zero
        // bitColumn ends the loop.
        while (line->asciiCount < 4 && line->bitColumn)
            add_char(line, '-', 0, false);
        if (line->bitColumn)
            print_line(line);
    }
    printf("\n");
}

void pu_bindump(RtContext *ctx, const char *varname)
{
    if (!tracing(ctx))
        return;
    RtDumpLine line;
    for (RtSListNode *n = ctx->fieldList.head; n; n = n->next) {
        const RtFieldRecord *f = static_cast<const RtFieldRecord *>(n->data);
        // The last field has no successor, and an end of 0 means no 'x' bits are printed for it.
        uint32_t end = n->next ? static_cast<const RtFieldRecord *>(n->next->data)->bitOffset : 0;
        pu_dumpField(ctx, f, varname, end, &line);
    }
}

} // extern "C"
