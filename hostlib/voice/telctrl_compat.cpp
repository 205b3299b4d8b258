// The layouts of args_tel_ctrl_call_sw that applications of older
// interfaces use. The record keeps its first 240 bytes in every layout;
// from 4.9 on two IP option blocks follow (the source's, then the
// destination's), each the UDPTL options then the RTP options, and both
// grew at their ends: the UDPTL options from 92 bytes (the T.38 fields) to
// 132 (the RTCP addresses), 136 (the T.38 type of service) and 652 (the
// IPv6-capable addresses); the RTP options from 80 bytes (four IPv4
// addresses) to 596 (the IPv6-capable addresses) and 616 (codec to type of
// service). keep_ip_port_open closes the current layout.
#include "tovk_telctrl.h"

namespace {

#define PYRN_END {0, 0, 0, 0, nullptr}

// One options block: UDPTL then RTP (the first IP layout has no RTP part).
#define PYRN_OPTS(udptl, rtp) {{0, udptl, 1, 0, nullptr}, {udptl, rtp, 1, 0, nullptr}, PYRN_END}
const tovk_emb_array opts_49[] = {{0, 92, 1, 0, nullptr}, PYRN_END};
const tovk_emb_array opts_50[] = PYRN_OPTS(132, 80);
const tovk_emb_array opts_61[] = PYRN_OPTS(136, 80);
const tovk_emb_array opts_62[] = PYRN_OPTS(652, 596);
const tovk_emb_array opts_64[] = PYRN_OPTS(652, 616);
#undef PYRN_OPTS

// The two blocks, the source's at 240 and the destination's after it.
#define PYRN_BLOCKS(size, list) {{240, size, 1, 0, list}, {240 + (size), size, 1, 0, list}, PYRN_END}
const tovk_emb_array blocks_49[] = PYRN_BLOCKS(92, opts_49);
const tovk_emb_array blocks_50[] = PYRN_BLOCKS(212, opts_50);
const tovk_emb_array blocks_61[] = PYRN_BLOCKS(216, opts_61);
const tovk_emb_array blocks_62[] = PYRN_BLOCKS(1248, opts_62);
const tovk_emb_array blocks_64[] = PYRN_BLOCKS(1268, opts_64);
#undef PYRN_BLOCKS
#undef PYRN_END

}  // namespace

extern "C" {

const tovk_compat_entry args_tel_ctrl_call_sw_compat_info[] = {
    {104800, 240, nullptr, nullptr},    {104900, 424, blocks_49, nullptr},  {5000, 664, blocks_50, nullptr},
    {2706100, 672, blocks_61, nullptr}, {2806200, 2736, blocks_62, nullptr}, {3206401, 2780, blocks_64, nullptr},
    {0, 0, nullptr, nullptr},
};

}  // extern "C"
