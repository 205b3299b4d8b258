// The V34_INFO reports of the board: whether V.34 is in use and at which
// speed, and the V.8 messages of the start-up (traced).
#include <cstdio>
#include <cstring>

#include "tovk_debug.h"
#include "tovk_fax.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

// A V.8 message above this size is not taken: the length check in _tovk_process_v34_info skips the
// copy and leaves m as it was.
constexpr unsigned kMaxV8 = 300;

void v8_trace(LINE_STRUCT *line, int dir, unsigned kind, const unsigned char *data, unsigned m)
{
    static const char *const kinds[] = {"??", "CM", "JM", "CJ"};
    char text[64];
    size_t at = size_t(std::snprintf(text, sizeof(text), "V.8 message %c %s ", dir < 0 ? '<' : '>',
                                     kinds[kind <= 3 ? kind : 0]));
    for (unsigned i = 0; i < m; ++i) {
        // With more than six bytes the middle is left out: m = 10 prints bytes 0 to 2, the dots
        // once at i = 3, then bytes 7 to 9.
        if (m > 6 && i >= 3 && i < m - 3) {
            if (i == 3)
                at += size_t(std::snprintf(text + at, sizeof(text) - at, "... "));
            continue;
        }
        at += size_t(std::snprintf(text + at, sizeof(text) - at, "%02x ", data[i]));
    }
    _tovk_debug(line, DEBUG_PRINT_INTR | DEBUG_MON, "%s", text);
}

}  // namespace

// Walks the tags of one packet and applies status and speed to the line at once. Direction, kind
// and data of a V.8 message are separate tags, so they are collected first and traced after the
// loop.
extern "C" int _tovk_process_v34_info(LINE_STRUCT *line, args_packet *args)
{
    if (line == nullptr || args == nullptr)
        return -1;
    tovk_fax_ws *ws = tovk_fax_ws_of(line);
    int dir = 0;
    unsigned kind = 0, m = 0;
    unsigned char v8[kMaxV8];
    while (TovkIntGetTaggedValues(args) > 0) {
        switch (args->tag_id) {
        case FAXTAG_V34_STATUS:
            switch (TovkIntParseTaggedValueInt(args)) {
            case 1:
                _tovk_debug(line, DEBUG_MON, "ANSam detected, V.8 in use.");
                break;
            case 2:
                dir = 1;
                break;
            case 3:
                dir = -1;
                break;
            case 4:
                _tovk_debug(line, DEBUG_MON, "V.34 mode selected.");
                line->v34_in_use = 1;
                if (ws->media_type == 0 || ws->media_type == 1)
                    ws->ppr_allowance = 1;
                break;
            case 6:
                _tovk_debug(line, DEBUG_MON, "V.34 fallback.");
                break;
            case 7:
                _tovk_debug(line, DEBUG_MON, "V.34 mode deselected.");
                line->v34_in_use = 0;
                line->dcs[TOVK_DCS_RATE] = 0;
                ws->ppr_allowance = 0;
                break;
            default:
                break;
            }
            break;
        case FAXTAG_V8_DATA:
            if (args->tag_data_ptr != nullptr && args->tag_data_len <= kMaxV8) {
                m = args->tag_data_len;
                std::memcpy(v8, args->tag_data_ptr, m);
            }
            break;
        case FAXTAG_V34_SPEED: {
            // The board's codes 1 and 2 are swapped against the speed order.
            uint32_t v = TovkIntParseTaggedValueInt(args);
            // Code 1 becomes 2 and is traced as (2 + 1) * 2400 = 7200; code 2 becomes 1, traced as
            // 4800. The line keeps the swapped value plus 10, here 12 and 11.
            if (v == 1)
                v = 2;
            else if (v == 2)
                v = 1;
            line->v34_speed = v + 10;
            line->dcs[TOVK_DCS_RATE] = uint8_t(v + 10);
            _tovk_debug(line, DEBUG_MON, "V.34 speed selection %u.", (v + 1) * 2400);
            break;
        }
        case FAXTAG_V8_COMMAND:
            kind = TovkIntParseTaggedValueInt(args);
            break;
        default:
            break;
        }
    }
    if (dir != 0 && m != 0)
        v8_trace(line, dir, kind, v8, m);
    return 0;
}
