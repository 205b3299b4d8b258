// Demonstration of the host API core: a line attached to the scripted
// device (an in-memory double of the board driver), one GET sent to the fax
// facility of a board channel, the board's GET_RSP answer received, and both
// packets decoded.
//
// No board driver is present yet: the scripted device stands in for it and
// answers the GET itself.
#include <cstdio>
#include <cstring>
#include <vector>

#include "scripted_device.h"
#include "tovk_line.h"
#include "tovk_pkt.h"

using pyrn::testing::addr;
using pyrn::testing::Bytes;
using pyrn::testing::ScriptedDevice;

namespace {

const char *facility_name(unsigned fac)
{
    if (fac < TOVK_NUM_FACILITY_SLOTS && facility_list[fac].name)
        return facility_list[fac].name;
    return "?";
}

const char *tag_name(unsigned fac, unsigned id)
{
    const tovk_fac_names &f = facility_list[fac < TOVK_NUM_FACILITY_SLOTS ? fac : 0];
    if (f.tag_names && int(id) < f.num_tags && f.tag_names[id])
        return f.tag_names[id];
    if (com_fac.tag_names && int(id) < com_fac.num_tags && com_fac.tag_names[id])
        return com_fac.tag_names[id];
    return "";
}

void print_addr(const char *what, m_tovk_addr a)
{
    std::printf("  %s %02X.%02X.%02X.%02X\n", what, a.mm_bFacility, a.mm_bChannel, a.mm_bModule,
                a.mm_bMachine);
}

// Walks a packet with the library's reader and prints every command and tag.
void decode(const char *title, const Bytes &pkt)
{
    std::printf("%s (%zu bytes):", title, pkt.size());
    for (uint8_t b : pkt)
        std::printf(" %02X", b);
    std::printf("\n");

    std::vector<uint8_t> buf(pkt);
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.pkt_buf = buf.data();
    a.pkt_len = uint32_t(buf.size());
    int r;
    bool first = true;
    while ((r = TovkIntGetCmdFromPkt(&a)) == 1) {
        if (first) {
            std::printf("  flags 0x%02X, facility %u %s\n", a.pkt_flags, a.facility,
                        facility_name(a.facility));
            print_addr("destination", a.dest);
            print_addr("reply      ", a.reply);
            first = false;
        }
        if (TovkIntParseCmd(&a) != 0) {
            std::printf("  malformed command\n");
            return;
        }
        std::printf("  command %s", a.verb < TOVK_VERB_COUNT ? verb_list[a.verb] : "?");
        if (a.verb == TOVK_VERB_START || a.verb == TOVK_VERB_FINISH || a.verb == TOVK_VERB_EVENT ||
            a.verb == TOVK_VERB_REQUEST)
            std::printf(" specifier %u", a.specifier);
        std::printf("\n");
        while (TovkIntGetTaggedValues(&a) == 1) {
            std::printf("    tag %u %s", a.tag_id, tag_name(a.facility, a.tag_id));
            if (a.verb != TOVK_VERB_GET && (a.tag_type & 3) != 3 && a.tag_data_len) {
                uint32_t v = TovkIntParseTaggedValueInt(&a);
                std::printf(" type 0x%02X value %u", a.tag_type, v);
            }
            std::printf("\n");
        }
    }
    if (r < 0)
        std::printf("  malformed packet\n");
}

}  // namespace

int main()
{
    ScriptedDevice &dev = ScriptedDevice::instance();
    dev.install();
    const m_tovk_addr board = addr(0, 3, 2, 0);  // channel 3 of module 2
    dev.add_unit(0, board);

    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.unit = 0;
    LINE_STRUCT *line = TovkSessionAttach(&la);
    if (!line) {
        std::printf("attach failed: RES (%u, %u)\n", la.res.status, la.res.code);
        return 1;
    }
    std::printf("line attached to unit 0 (session address %02X.%02X.%02X.%02X), packet version %u\n",
                line->src_addr.mm_bFacility, line->src_addr.mm_bChannel, line->src_addr.mm_bModule,
                line->src_addr.mm_bMachine, _tovk_pkt_version);

    // The board: answers a GET of the fax facility with GET_RSP, tag 5 = 1000.
    Bytes sent, answer;
    dev.set_send_hook([&](const pyrn::testing::SentPacket &p) {
        sent = p.bytes;
        m_tovk_addr to = line->src_addr;
        to.mm_bFacility = TOVK_FAC_FAX;
        m_tovk_addr from = board;
        from.mm_bFacility = TOVK_FAC_FAX;
        answer = ScriptedDevice::packet(
            to, from, 0,
            {ScriptedDevice::command(TOVK_VERB_EVENT, TOVK_COM_EVENT_GET_RSP,
                                     {ScriptedDevice::tag_u32(5, 1000)})},
            dev.pkt_version());
        dev.push_receive(answer);
    });

    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.facility = TOVK_FAC_FAX;
    a.tag_id = 5;
    a.timeout = 1000;
    TovkIntGetVar(line, &a);
    decode("sent", sent);
    decode("received", answer);
    std::printf("GET of fax tag 5: RES (%u, %u), value %u\n", a.res.status, a.res.code, a.var_value);

    std::memset(&la, 0, sizeof(la));
    TovkSessionDetach(line, &la);
    std::printf("line detached: RES (%u, %u)\n", la.res.status, la.res.code);
    dev.uninstall();
    return a.res.status <= 1 ? 0 : 1;
}
