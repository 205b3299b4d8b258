// Fuzz target of the readers of the call switch's IP answers: the first
// byte picks the line's IPv6 capability, which IP options of the record
// already hold an IPv6-capable address (the IPv6 form), and whether the
// rest is read as a CONN_LIST event of the connection listing or as the
// destination block of a connect reply; the rest is the command. The
// reader must end with 1, 0 or -1 (-1 with the result block set) and
// never read past the command.
#include <cstdint>
#include <cstring>
#include <vector>

#include "callsw_reply.h"
#include "tovk_pkt.h"
#include "tovk_telctrl_vocab.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > TOVK_PKT_MAX_SIZE)
        return 0;
    const uint8_t flags = data[0];
    // The command in a buffer of its own size.
    std::vector<unsigned char> cmd(data + 1, data + size);
    args_tel_ctrl_call_sw args;
    std::memset(&args, 0, sizeof(args));
    if (flags & 0x02)
        args.srcOptions.UDPTLopts.localAddrNg.family = 10;
    if (flags & 0x04)
        args.srcOptions.RTPopts.remoteRTCPAddrNg.family = 2;
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.cmd_ptr = cmd.data();
    a.cmd_len = static_cast<uint32_t>(cmd.size());
    if (cmd.empty() || TovkIntParseCmd(&a) != 0)
        return 0;
    if (flags & 0x08) {
        // A connect reply: each destination block into both options.
        int values = 0;
        while (TovkIntGetTaggedValues(&a) == 1) {
            if (a.tag_id != CALLSW_TAG_PCM_CONN_DEST || (a.tag_type & TOVK_TYPE_SIZE_MASK) != TOVK_TYPE_LIST)
                continue;
            args_packet in;
            std::memset(&in, 0, sizeof(in));
            in.verb = a.verb;
            in.tag_ptr = a.tag_data_ptr;
            in.tags_left = a.tag_data_len;
            while (TovkIntGetTaggedValues(&in) == 1)
                pyrn::telctrl::reply_tag(in, &args.destOptions.UDPTLopts, &args.destOptions.RTPopts,
                                         (flags & 0x01) != 0, &values);
        }
        if (values < 0)
            __builtin_trap();
        return 0;
    }
    const pyrn::telctrl::ConnRead r = pyrn::telctrl::read_conn_list(&a, &args, (flags & 0x01) != 0);
    if (r.ret < -1 || r.ret > 1 || (r.ret == -1 && args.res.status == 0))
        __builtin_trap();
    if (r.kind != 0 && r.kind != CALLSW_CLASS_UDPTL && r.kind != CALLSW_CLASS_RTP)
        __builtin_trap();
    return 0;
}
