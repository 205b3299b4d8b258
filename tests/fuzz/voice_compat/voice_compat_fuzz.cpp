// Fuzz target of the voice operations' compatibility wrappers as an older
// (or hostile) application calls them: the input picks the interface the
// application was built with (any layout of the telephony record's table,
// the current one, or one older than all), the line's state (capabilities,
// detection modes, the mode of the line) and the operation, fills the
// record in that layout with its bytes and the line's call-progress queue
// and tone buffer from the rest. The record lives in a buffer exactly as
// large as its layout, so a copy-in or copy-back past it is caught; the
// line has no device, so every board command fails as a lost board's
// would. Afterwards the queue and the tone buffer must still be rings.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "tovk_os.h"
#include "tovk_res.h"
#include "tovk_tel.h"
#include "voice_line.h"

namespace {

struct Reader {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
};

size_t table_len()
{
    size_t n = 0;
    while (args_telephone_compat_info[n].version != 0)
        ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192)
        return 0;
    Reader in{data, size};
    const uint32_t saved_version = _tovk_api_ver_compiled;
    const size_t layouts = table_len();
    const uint8_t pick = in.byte();
    size_t record_size = sizeof(args_telephone);
    if (pick % (layouts + 2) < layouts) {
        _tovk_api_ver_compiled = args_telephone_compat_info[pick % (layouts + 2)].version;
        record_size = args_telephone_compat_info[pick % (layouts + 2)].size;
    } else if (pick % (layouts + 2) == layouts) {
        _tovk_api_ver_compiled = 104700;  // older than every layout: refused
    } else {
        _tovk_api_ver_compiled = ZQ_API_VERSION;
    }

    // The line's end frees what a detach frees: the frame stack of the
    // asynchronous operations a peek or get may have started.
    struct LineEnd {
        void operator()(LINE_STRUCT *l) const
        {
            if (l->async_stack != nullptr)
                _tovk_free_func(l->async_stack, l->unit, TOVK_ALLOC_ASYNC_STACK);
            delete l;
        }
    };
    std::unique_ptr<LINE_STRUCT, LineEnd> line(new LINE_STRUCT());
    line->driver_handle = -1;
    const uint8_t caps = in.byte();
    if (caps & 1)
        line->capabilities[86 / 8] |= 1 << (86 % 8);
    if (caps & 2)
        line->capabilities[93 / 8] |= 1 << (93 % 8);
    if (caps & 4)
        line->capabilities[67 / 8] |= 1 << (67 % 8);
    line->cp_det_mode = in.byte();
    const uint8_t modes[] = {255, 2, 3, 4};
    line->Cur_mode = modes[(caps >> 3) & 3];
    line->Tonedetect_state = (caps & 0x20) != 0 ? 0x80 | 16 : 0;
    const uint8_t op = in.byte();

    // The queue and the tone buffer as the board's reports left them.
    for (uint8_t n = in.byte() & 0x7F; n > 0; --n) {
        const uint8_t kind = in.byte();
        (void)pyrn::voice::cp_queue_put(line.get(), kind % 8, in.byte());
    }
    for (uint8_t n = in.byte() & 0x3F; n > 0; --n)
        append_tonebuf(line.get(), in.byte());
    line->Tone_buffer_unget = static_cast<int8_t>(in.byte());

    if ((op & 7) < 4) {
        std::vector<uint8_t> rec(record_size);
        for (auto &b : rec)
            b = in.byte();
        auto *t = reinterpret_cast<args_telephone *>(rec.data());
        switch (op & 3) {
        case 0: (void)TovkDataCP(line.get(), t); break;
        case 1: (void)TovkLineCallProgressEnable(line.get(), t); break;
        case 2: TovkLineCallProgressDisable(line.get(), t); break;
        case 3:
            while (TovkDataCP(line.get(), t) == 0) {
            }
            break;
        }
    } else {
        std::vector<uint8_t> rec(sizeof(args_tone));
        for (auto &b : rec)
            b = in.byte();
        auto *t = reinterpret_cast<args_tone *>(rec.data());
        if ((op & 7) == 4 || (op & 7) == 5) {
            for (int i = 0; i < 60 && TovkTonePeek(line.get(), t) >= 0; ++i) {
                args_tone g = *t;
                g.millisecs = 0;
                if (TovkIntToneGet(line.get(), &g) < 0)
                    break;
            }
        } else {
            TovkTonePlay(line.get(), t);
        }
    }
    _tovk_api_ver_compiled = saved_version;

    if (line->Tone_buffer_in < 0 || line->Tone_buffer_in >= TOVK_TONE_BUFFER_SIZE || line->Tone_buffer_out < 0 ||
        line->Tone_buffer_out >= TOVK_TONE_BUFFER_SIZE)
        __builtin_trap();
    const tovk_cc_ws *ws = tovk_cc_ws_of(line.get());
    if (ws->cp_queue_write >= TOVK_CP_QUEUE_SIZE || (ws->cp_queue_write & 1) != 0 ||
        ws->cp_queue_read >= TOVK_CP_QUEUE_SIZE)
        __builtin_trap();
    return 0;
}
