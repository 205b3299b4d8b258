// Stand-in for the board command dispatcher (TovkIntProcessCmd) while the
// dispatcher module is not linked in: the packet input hands every
// command it does not consume to TovkIntProcessCmd, and this weak definition
// answers until the real one is linked. It refuses DATA that is not to be
// ignored, as the dispatcher does, and passes every other command over.
//
// Remove this file when the dispatcher's own source joins this module: with
// both in one static archive the linker may pick this member for tests.
#include "pktcodec.h"

using namespace pyrn::pkt;

extern "C" {

__attribute__((weak)) int TovkIntProcessCmd(LINE_STRUCT *line, args_packet *args)
{
    if (TovkIntParseCmd(args) != 0) {
        line->Reset_status |= TOVK_RS_PARSE_ERROR;
        return 1;
    }
    if (args->verb == TOVK_VERB_DATA && !args->ignore_data) {
        set_res(args, ZQ_STATUS_ERROR, APIERR_DATA);
        line->Reset_status |= TOVK_RS_PKT_TOO_LONG;
        return 1;
    }
    return 0;
}

}  // extern "C"
