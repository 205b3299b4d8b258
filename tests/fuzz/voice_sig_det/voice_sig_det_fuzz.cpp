// Fuzz target of what a line keeps from the board's reports: the input's
// first byte sets the line's detection modes, the rest is one command's
// tag bytes, taken as a signal-detection report (call-progress results,
// digits, tone ends) and as a release with its clearing cause. The tone
// buffer and the call-progress queue must stay within their rings, and
// every queued entry must be readable.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "neighbours.h"
#include "tovk_cc.h"
#include "tovk_pkt.h"
#include "tovk_tel.h"
#include "voice_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > TOVK_PKT_MAX_SIZE)
        return 0;
    std::unique_ptr<LINE_STRUCT> line(new LINE_STRUCT());
    line->cp_det_mode = data[0] & 0x3F;
    line->Tonedetect_state = (data[0] & 0x40) != 0 ? 0x80 | 16 : 16;
    line->Cur_mode = (data[0] & 0x80) != 0 ? 2 : 255;
    std::vector<unsigned char> tags(data + 1, data + size);
    args_packet pkt;
    std::memset(&pkt, 0, sizeof(pkt));
    pkt.facility = TOVK_FAC_SIG_DET;
    pkt.verb = TOVK_VERB_EVENT;
    pkt.specifier = 6;
    pkt.tag_ptr = tags.data();
    pkt.tags_left = static_cast<uint32_t>(tags.size());
    (void)_tovk_process_sig_det_event(line.get(), &pkt);
    if (line->Tone_buffer_in < 0 || line->Tone_buffer_in >= TOVK_TONE_BUFFER_SIZE || line->Tone_buffer_out != 0)
        __builtin_trap();
    const tovk_cc_ws *ws = tovk_cc_ws_of(line.get());
    if (ws->cp_queue_write >= TOVK_CP_QUEUE_SIZE || (ws->cp_queue_write & 1) != 0)
        __builtin_trap();
    uint8_t kind, value;
    int taken = 0;
    while (taken < TOVK_CP_QUEUE_SIZE && pyrn::voice::cp_queue_take(line.get(), &kind, &value))
        ++taken;
    if (!pyrn::voice::cp_queue_empty(line.get()) || taken > 63)
        __builtin_trap();  // a queue holds at most 63 pairs

    // The digits and tone ends come out of gets that do not wait (the line
    // has no device: a get that finds nothing fails at its receive).
    line->driver_handle = -1;
    int digits = 0;
    for (; digits < 60; ++digits) {
        args_tone g;
        std::memset(&g, 0, sizeof(g));
        if (TovkIntToneGet(line.get(), &g) < 0 && g.res.status != ZQ_STATUS_OK)
            break;
    }
    if (digits > TOVK_TONE_BUFFER_SIZE - 1 || line->Tone_buffer_in != line->Tone_buffer_out)
        __builtin_trap();  // the ring holds at most 49 and a get empties it

    args_packet rel;
    std::memset(&rel, 0, sizeof(rel));
    rel.facility = TOVK_FAC_ECC;
    rel.verb = TOVK_VERB_EVENT;
    rel.specifier = 16;
    rel.tag_ptr = tags.data();
    rel.tags_left = static_cast<uint32_t>(tags.size());
    _tovk_keep_release_cause(line.get(), &rel);
    if (ws->release_kept != 1)
        __builtin_trap();
    return 0;
}
