// Fuzz target of a board module's event-thread dispatch: arbitrary bytes as
// one packet on the module's call-control session, every command handed to
// its facility's handler (board notifications, tone events through the
// DSP-channel map, host-control session events and timer expiries,
// layer-3 messages, PSTN and IP call-control references, call-control
// requests and module-level answers). The module holds trunk ports in a
// few slots and has no driver session, so its answers go nowhere.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ecc_dchannel.h"
#include "ecc_module.h"
#include "ecc_tables.h"
#include "inert_port.h"
#include "tovk_pkt.h"

namespace {

using FuzzPort = pyrn::testing::InertPort<30>;

// A host-control EXT_DEBUG request changes this process's debug settings
// and may name trace files: such inputs are passed over so that no run
// writes files.
bool names_ext_debug(std::vector<unsigned char> pkt)
{
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.pkt_buf = pkt.data();
    a.pkt_len = static_cast<uint32_t>(pkt.size());
    for (int n = 0; n < 64 && TovkIntGetCmdFromPkt(&a) == 1; ++n) {
        if (TovkIntParseCmd(&a) != 0)
            break;
        if (a.facility == TOVK_FAC_HOST_CTRL && a.verb == TOVK_VERB_REQUEST && a.specifier == 9)
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > TOVK_PKT_MAX_SIZE)
        return 0;
    std::vector<unsigned char> pkt(data, data + size);
    if (names_ext_debug(pkt))
        return 0;
    CECC_Module m;
    m.SetModuleNumberForTest(2);
    m.SetBoardForTest(ECC_KIND_VIRTUAL, 8);
    for (uint32_t slot : {1u, 2u, 11u})
        m.SetDChannelForTest(slot, ecc_construct_port<FuzzPort>());
    m.UpdateChannelData(3, m.GetDChannel(1), 4);
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.pkt_buf = pkt.data();
    pa.pkt_len = static_cast<uint32_t>(pkt.size());
    m.DispatchForTest(&pa);
    return 0;
}
