// The tone generation facility's trace command, an entry of the board's
// debug console: a channel number (1 to the active channel count - 1,
// record n being board channel n + 2) or "all", then pairs of option name
// and hexadecimal value. The bits given are added to the records' flags.
#include <cstring>
#include <iterator>

#include "sdt.h"
#include "tonegen.h"

int tgn_RecordCount();
TgnChannel *tgn_Record(int index);

namespace {

const SdfTraceOption kTgnOptions[] = {{"ex", 0x8000}, {"ev", 0x0002}, {"rq", 0x0004}};

void usage()
{
    vt_print("Expected Arguments: <Channel> <TraceOption> <value> ...\n");
    vt_print("    Set <Channel> to \"all\" to set trace level to all devices\n");
    vt_print("    options: \"ex\", \"ev\", \"rq\"\n");
}

} // namespace

extern "C" {

int TGN_SetTrace(int argc, char **argv)
{
    int count = tgn_RecordCount();
    uint16_t ch = 0, flags = 0;
    if (SDF_ParseTraceOptions(argc, argv, kTgnOptions, int(std::size(kTgnOptions)), 1, count, &ch, &flags) != 0) {
        vt_print("TGN: Invalid option\n");
        return -1;
    }
    if (flags)
        flags = uint16_t(flags | 0x8000);
    if (ch == 0xFFFF) {
        for (int n = 1; n < count; n++)
            tgn_Record(n)->traceFlags = uint16_t(tgn_Record(n)->traceFlags | flags);
        vt_print("TGN Ch=01-%02d traceLevel=%04X\n", count - 1, flags);
    } else {
        TgnChannel *c = tgn_Record(ch);
        c->traceFlags = uint16_t(c->traceFlags | flags);
        vt_print("TGN Ch=%02d traceLevel=%04X\n", ch, c->traceFlags);
    }
    return 0;
}

int TGN_RouteTraceCommands(int argc, char **argv)
{
    if (argc < 1 || !argv || !argv[0]) {
        usage();
        return -1;
    }
    // Reserved for module-specific routing, which tone generation has none of.
    if (strcmp(argv[0], "PLACE_HOLDER") == 0) {
        usage();
        return -1;
    }
    return TGN_SetTrace(argc, argv);
}

int TGN_TraceSet(int argc, char **argv) { return TGN_RouteTraceCommands(argc, argv); }

} // extern "C"
