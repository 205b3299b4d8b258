// Feeds arbitrary bytes to the T.30 frame decoder (as a run of frames, each
// behind a length byte and a direction byte) and to the V.34 report decoder
// (as one event's tags), on a line with a fax result and a page result.
// After every frame the log, the blocks and the remote information stay
// within their fields.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "tovk_fax.h"
#include "tovk_pkt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    auto line = std::make_unique<LINE_STRUCT>();
    std::memset(line.get(), 0, sizeof(LINE_STRUCT));
    fax_res res{};
    PAGE_RES page{};
    res.res_hd = res.res_tl = &page;
    line->Fax_result = &res;
    line->line_state = data[0] & 7;
    line->Confirm = (data[0] >> 3) & 3;
    line->v34_in_use = data[0] >> 7;
    tovk_fax_ws_of(line.get())->last_pps_block = 0xFFFF;
    size_t at = 1;
    while (at + 2 <= size) {
        const size_t n = data[at];
        const int sent = data[at + 1] & 1;
        at += 2;
        if (n == 0) {  // a V.34 report: the rest are its tags
            std::vector<unsigned char> tags(data + at, data + size);
            args_packet a;
            std::memset(&a, 0, sizeof(a));
            a.verb = TOVK_VERB_EVENT;
            a.tag_ptr = tags.empty() ? nullptr : tags.data();
            a.tags_left = uint32_t(tags.size());
            _tovk_process_v34_info(line.get(), &a);
            break;
        }
        const size_t take = n < size - at ? n : size - at;
        // The frame in a buffer of its own size: ASan sees any read past it.
        std::vector<unsigned char> frame(data + at, data + at + take);
        _tovk_process_fsk_data(line.get(), sent, frame.data(), unsigned(frame.size()));
        at += take;
        if (tovk_fsk_log_pos(line.get()) > TOVK_FSK_LOG_WRAP + 2 + TOVK_FSK_LOG_MAX_FRAME ||
            line->Nsf_nss_data_size > 254 ||
            std::memchr(line->Info_res_buf.remote_id, 0, sizeof(line->Info_res_buf.remote_id)) == nullptr ||
            std::memchr(line->Info_res_buf.password, 0, sizeof(line->Info_res_buf.password)) == nullptr)
            __builtin_trap();
        char text[TOVK_FSK_STR_SIZE];
        text[0] = '\0';
        get_fsk_str(frame.data(), unsigned(frame.size()), text);
        if (std::memchr(text, 0, sizeof(text)) == nullptr)
            __builtin_trap();
    }
    return 0;
}
