// Status texts and the error record of a PER context: the first failure's
// status and a trace of up to 8 {module, line} places, reported as text
// through a callback, to standard output or into the context's heap.
#include <cstdio>
#include <cstring>

#include "asn1rt.h"

namespace {

// Records the first failure of a context and turns it into a readable report. rtErrSetData keeps
// the first status and adds one place for each call while there is room; rtErrFmtMsg finds the
// text for that status in this table. The reporting functions then give status, message and trace,
// the last place added coming first, and clear the record so that the next failure can be recorded
// afresh. Failures are negative, and a status of 0 means that none is recorded.
const char *const g_status_text[] = {
    "Encode buffer overflow",
    "Unexpected end of buffer on decode",
    "Unexpected tag encountered: expected = %s, parsed = %s",
    "Invalid object identifier",
    "Invalid field length detected",
    "Enumerated value %s not in defined set",
    "Duplicate element in SET",
    "Missing required element in SET",
    "Element with tag %s not part of SET",
    "Max elements defined for SEQUENCE field exceeded",
    "Element with tag %s is an invalid option in choice",
    "No dynamic memory available",
    "Invalid string type",
    "Invalid hex string",
    "Invalid binary string",
    "Invalid real value",
    "Max items in sized BIT or OCTET STRING field exceeded",
    "Invalid value notation",
    "No definition found for referenced defined value",
    "No definition found for referenced defined type",
    "Invalid tag value",
    "Nesting level too deep",
    "Value constraint violation: field %s, value %s",
    "Value range error: lower bound is greater than upper",
    "Unexpected end of file detected",
    "Invalid UTF-8 character at index %d",
    "List error: concurrent modification attempt while iterating",
    "List error: illegal state for attempted operation",
    "Array index out of bounds",
    "Invalid parameter passed to function or method",
    "Invalid time string format",
    "Context is not initialized",
    "ASN.1 value will not fit in target variable",
    "Character is not within the defined character set",
    "Invalid XML state for attempted operation",
    "Error condition returned from XML parser:\n%s",
    "SEQUENCE elements not in correct order",
    "Invalid index for table constraint identifier",
    "Invalid value for relational table constraint fixed type field",
    "File not found",
    "File read error",
    "File write error",
    "Invalid Base64 string",
    "Socket error",
    "XML interface library not found",
    "Invalid XML interface library",
};
// Status -n uses entry n - 1, so -12 gives "No dynamic memory available". The order of the table
// therefore matters, and this check catches a wrong length but not a wrong order.
static_assert(sizeof g_status_text / sizeof g_status_text[0] == size_t(-RT_ERR_LAST), "one text per status");

// Only the counts and the status are reset; that is enough, since the stack is read up to
// stackCount.
void clear_after_report(RtErrInfo *e)
{
    e->parmCount = 0;
    e->status = 0;
    e->stackCount = 0;
}

} // namespace

extern "C" {

// Gives the raw text with its %s marks still in it, or null for 0, positive and out-of-range
// statuses.
const char *rtStatusText(int status)
{
    return status < 0 && status >= RT_ERR_LAST ? g_status_text[-status - 1] : nullptr;
}

// Hands the status back even without a record, so a caller can record a failure and return it in
// one statement.
int rtErrSetData(RtErrInfo *e, int status, const char *module, int line)
{
    if (!e)
        return status;
    // A later, different status adds its place to the trace but does not replace the first one.
    if (e->status == 0)
        e->status = status;
    // A full trace keeps its oldest places and drops new ones. The module pointer is stored, not
    // the text, so the string must outlive the record.
    if (e->stackCount < RT_ERR_STACK) {
        e->stack[e->stackCount].module = module;
        e->stack[e->stackCount].line = line;
        e->stackCount++;
    }
    return status;
}

// The status is replaced, while the places are added after those dst already holds, until its
// trace is full.
int rtErrCopyData(const RtErrInfo *src, RtErrInfo *dst)
{
    if (!src || !dst)
        return 0;
    dst->status = src->status;
    for (uint32_t i = 0; i < src->stackCount && dst->stackCount < RT_ERR_STACK; i++)
        dst->stack[dst->stackCount++] = src->stack[i];
    return src->status;
}

void rtErrReset(RtErrInfo *e)
{
    if (!e)
        return;
    e->stackCount = 0;
    e->status = 0;
    e->parmCount = 0;
}

// The trace stays, unlike after rtErrReset.
void rtErrFreeParms(RtErrInfo *e)
{
    if (!e)
        return;
    e->parmCount = 0;
    e->status = 0;
}

// Parameters are not kept: a message shows "?" in their place.
int rtErrAddIntParm(RtErrInfo *, int) { return 0; }
int rtErrAddUIntParm(RtErrInfo *, unsigned) { return 0; }
int rtErrAddStrParm(RtErrInfo *, const char *) { return 0; }
int rtErrAddTagParm(RtErrInfo *, uint32_t) { return 0; }

char *rtErrFmtMsg(const RtErrInfo *e, char *text, size_t size)
{
    if (!text || size == 0)
        return text;
    text[0] = 0;
    // A missing record reads as status 0 and gives the normal completion text.
    int status = e ? e->status : 0;
    if (status >= 0) {
        snprintf(text, size, "%s", "normal completion status");
        return text;
    }
    if (status < RT_ERR_LAST) {
        snprintf(text, size, "%s", "unrecognized completion status");
        return text;
    }
    const char *t = g_status_text[-status - 1];
    size_t o = 0;
    uint32_t parm = 0;
    for (const char *p = t; *p && o + 1 < size;) {
        if (p[0] == '%' && p[1] == 's') {
            // A mark without a stored parameter shows "?": status -6 gives "Enumerated value ? not
            // in defined set".
            const char *v = e && parm < e->parmCount && parm < RT_ERR_PARMS && e->parms[parm] ? e->parms[parm] : "?";
            parm++;
            for (; *v && o + 1 < size; v++)
                text[o++] = *v;
            p += 2;
        } else {
            text[o++] = *p++;
        }
    }
    text[o] = 0;
    return text;
}

char *rtErrGetText(RtContext *ctx)
{
    if (!ctx)
        return nullptr;
    RtErrInfo *e = &ctx->errInfo;
    // Allows 100 characters for each place, and 700 for the heading and the message, which is at
    // most 255 long.
    size_t size = size_t(e->stackCount) * 100 + 700;
    // The text belongs to the context's heap. If the allocation fails, the record is left
    // uncleared and can still be reported another way.
    char *text = static_cast<char *>(rtMemHeapAlloc(&ctx->heap, size));
    if (!text)
        return nullptr;
    char msg[256];
    rtErrFmtMsg(e, msg, sizeof msg);
    int o = snprintf(text, size, "ASN.1 ERROR: Status %d\n%s\nStack trace:", e->status, msg);
    // snprintf returns the length it wanted, so o can pass size; the loop test then stops before
    // size - o would wrap.
    for (uint32_t i = e->stackCount; i > 0 && o > 0 && size_t(o) < size; i--)
        o += snprintf(text + o, size - size_t(o), "  Module: %s, Line %d\n", e->stack[i - 1].module,
                      e->stack[i - 1].line);
    clear_after_report(e);
    return text;
}

void rtErrLogUsingCB(RtErrInfo *e, RtErrCallback cb, void *arg)
{
    if (!e || !cb)
        return;
    // One array serves every callback, so a callback that keeps a line must copy it.
    char line[300];
    snprintf(line, sizeof line, "ASN.1 ERROR: Status %d", e->status);
    cb(line, arg);
    rtErrFmtMsg(e, line, sizeof line);
    cb(line, arg);
    for (uint32_t i = e->stackCount; i > 0; i--) {
        snprintf(line, sizeof line, "  Module: %s, Line %d\n", e->stack[i - 1].module, e->stack[i - 1].line);
        cb(line, arg);
    }
    clear_after_report(e);
}

void rtErrPrint(RtErrInfo *e)
{
    if (!e)
        return;
    // Needs no heap, so it also works when the context's heap is used up.
    char msg[256];
    rtErrFmtMsg(e, msg, sizeof msg);
    printf("ASN.1 ERROR: Status %d\n%s\nStack trace:", e->status, msg);
    for (uint32_t i = e->stackCount; i > 0; i--)
        printf("  Module: %s, Line %d\n", e->stack[i - 1].module, e->stack[i - 1].line);
    clear_after_report(e);
}

} // extern "C"
