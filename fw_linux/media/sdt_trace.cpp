// The trace commands of the signal detection facility: the entry that
// routes "cp", "cid" and "td" to their machines and anything else to the
// facility's own flags, and the option parser all of them share. Trace
// lines go to the board's trace print hook.
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "fwutil.h"
#include "sdt_int.h"

namespace {

// Parses trace commands into a channel and a set of flag bits, and stores the bits in the channel
// records, where the command handlers test them before printing. SDT_TraceSet looks at the first
// word: a machine's name sends the remaining arguments to that machine, anything else leaves them
// whole for SDF_SetTrace. The parser takes its option table and channel range as parameters, so it
// holds no state between calls.
int print_nothing(const char *, ...) { return 0; }

struct TraceHandler {
    const char *name;
    int (*handler)(int argc, char **argv);
};
const TraceHandler TraceHandlerTable[] = {
    {"cp", CP_SetTrace},
    {"cid", CID_SetTrace},
    {"td", TD_SetTrace},
};

// "all" is "ev" and "rq" together (0x0002 | 0x0004) and leaves out the bit of "ex".
const SdfTraceOption SDFTraceOptionTable[] = {
    {"ex", 0x8000},
    {"ev", 0x0002},
    {"rq", 0x0004},
    {"all", 0x0006},
};

// A decimal channel number; false for text that is no number.
bool parse_channel(const char *text, long *out)
{
    if (!text || !*text)
        return false;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    // The whole text must be used up: "12x" stops at the x and is refused. A number too large for
    // a long comes back clamped, which the caller's range check then turns down.
    if (*end != 0 || end == text)
        return false;
    *out = v;
    return true;
}

} // namespace

extern "C" {

// Calls go through this pointer without a null test, so it starts at a function that does nothing.
VtPrintFn vt_print = print_nothing;

// Expects a channel or "all" (returned as 0xFFFF), then pairs of option name and value. The
// channel must be at least lowest and below count. The outputs are written only on success, and
// either pointer may be null.
int SDF_ParseTraceOptions(int argc, char **argv, const SdfTraceOption *options, int optionCount, int lowest,
                          int count, uint16_t *channel, uint16_t *flags)
{
    if (argc < 1 || !argv || !argv[0]) {
        vt_print("Expected Arguments: <Channel> <TraceOption 0|1>\n");
        vt_print("    Set <Channel> to \"all\" to set trace level to all devices\n");
        return -1;
    }
    uint16_t ch;
    if (strcmp(argv[0], "all") == 0) {
        ch = 0xFFFF;
    } else {
        long v = 0;
        if (!parse_channel(argv[0], &v) || v < lowest || v >= count) {
            vt_print("Error parsing channel number \"%s\"\n", argv[0]);
            return -1;
        }
        ch = uint16_t(v);
    }
    // The bits start from 0, so a command replaces the earlier setting instead of amending it.
    // Pairs apply in order: "3 all 1 rq 0" yields 0x0006, then 0x0002.
    uint16_t bits = 0;
    for (int i = 1; i < argc; i += 2) {
        const SdfTraceOption *o = nullptr;
        for (int k = 0; k < optionCount && argv[i]; k++)
            if (strcmp(argv[i], options[k].name) == 0)
                o = &options[k];
        if (!o) {
            vt_print("Invalid option \"%s\"\n", argv[i] ? argv[i] : "");
            return -1;
        }
        if (i + 1 >= argc || !argv[i + 1]) {
            vt_print("Missing trace value\n");
            return -1;
        }
        if (atox(argv[i + 1]))
            bits = uint16_t(bits | o->bits);
        else
            bits = uint16_t(bits & ~o->bits);
    }
    if (channel)
        *channel = ch;
    if (flags)
        *flags = bits;
    return 0;
}

int SDF_SetTrace(int argc, char **argv)
{
    SDFacilityData *f = SDT_Facility();
    // With no facility the count is 0, so the parser refuses every channel number.
    int count = f ? f->channelCount : 0;
    uint16_t ch = 0, flags = 0;
    if (SDF_ParseTraceOptions(argc, argv, SDFTraceOptionTable, int(std::size(SDFTraceOptionTable)), 1, count, &ch,
                              &flags) != 0) {
        vt_print("SDF: Invalid option\n");
        return -1;
    }
    // Any tracing at all brings the exception bit with it; flags of 0 stay 0, so tracing can be
    // switched off completely.
    if (flags)
        flags |= SDT_TRACE_EXCEPTIONS;
    if (ch == 0xFFFF) {
        for (int c = 1; c < count; c++)
            SDT_ChannelRecord(c)->traceFlags = flags;
        vt_print("SDT Ch=01-%02d traceLevel=%04X\n", count - 1, flags);
    } else {
        SDT_ChannelRecord(ch)->traceFlags = flags;
        vt_print("SDT Ch=%02d traceLevel=%04X\n", ch, flags);
    }
    return 0;
}

int SDT_TraceSet(int argc, char **argv)
{
    if (argc < 1 || !argv || !argv[0]) {
        vt_print("Expected Arguments: <module ID> <module-specific arguments>\n");
        vt_print("    <module ID> is \"cp\" or \"cid\"\n");
        vt_print("    if no module ID is specified, trace applies to the main Signal Detector Routers\n");
        return -1;
    }
    for (const TraceHandler &t : TraceHandlerTable)
        if (strcmp(argv[0], t.name) == 0)
            return t.handler(argc - 1, argv + 1);
    return SDF_SetTrace(argc, argv);
}

} // extern "C"
