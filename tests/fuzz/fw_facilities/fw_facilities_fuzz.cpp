// Arbitrary packets through the call switch's and the telephony facility's
// command tables. The first input byte picks the facility and the channel;
// the rest is the packet. The board's stages are built without starting its
// tasks, so only the dispatch runs; the replies are taken as the host would
// take them, which gives their credits back.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "callsw.h"
#include "fwutil.h"
#include "gni.h"
#include "llist.h"
#include "ods.h"
#include "oss.h"
#include "pkt.h"
#include "telephony.h"
#include "timer_svc.h"
#include "udp.h"

namespace {

bool setup()
{
    if (ODS_Init(100) != 0 || OSS_init() != 0 || OSS_InitQueues(42) != 0)
        return false;
    initializeMemoryManager();
    LIST_Init();
    PH_SetPoolSizes(64 * PKT_SLOT_SIZE + 128, 0, 1);
    if (PH_InitStart() != 0 || PH_InitFinish() != 0)
        return false;
    TimerTask_InitStart();
    TimerTask_InitFinish();
    if (OBP_StaticInit() != 0 || UDP_Init() != 0)
        return false;
    if (CALLSWITCH_InitStart() != 0 || CALLSWITCH_InitFinish() != 0)
        return false;
    if (Telephony_InitStart() != 0 || Telephony_InitFinish() != 0)
        return false;
    PH_DivideThePie();
    preT38ResourceStartUp();
    return true;
}

void drain()
{
    while (uint8_t *p = PH_FetchHostPacket())
        PH_Delivered(p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = setup();
    if (!ready || size < 1)
        return 0;
    uint8_t *p = PH_AllocPacketAnon(0);
    if (!p)
        return 0;
    memset(p, 0, PKT_BUF_SIZE);
    size_t n = size - 1 < PKT_BUF_SIZE ? size - 1 : PKT_BUF_SIZE;
    memcpy(p, data + 1, n);
    bool telephony = data[0] & 0x80;
    p[3] = telephony ? 8 : 7;
    p[4] = uint8_t(1 + (data[0] & 3)); // channels 1 to 4
    if (telephony)
        TEL_DispatchPacket(p);
    else
        CSW_DispatchPacket(p);
    PH_FreePacket(p);
    drain();
    return 0;
}
