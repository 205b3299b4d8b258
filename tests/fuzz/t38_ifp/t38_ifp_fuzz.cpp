// The T.38 engine's reception on arbitrary IFPs: the first octets choose
// the engine's state, V.8 step, role and receive options, the rest is
// decoded as an IFP in both syntaxes and, when it decodes, handed to
// T38D_ProcessIFP; the rings are read back now and then. No data mover and
// no transport: what the engine would send is dropped.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "asn1rt.h"
#include "fvlist.h"
#include "fwutil.h"
#include "llist.h"
#include "ods.h"
#include "oss.h"
#include "t38_coder.h"
#include "t38r.h"
#include "udptl.h"

namespace {

int f_schedule(void *, DmJobFn, int) { return 0; }
int f_urgent(void *, DmJobFn, int) { return 0; }
uint32_t f_time(void) { return 1; }
int f_event(int, int, int, int, const uint16_t *) { return 0; }
int f_send(OSS_QueueId, const void *, int) { return 0; }
void f_log(int, uint32_t) {}
void f_text(int, const char *) {}
const T38Services kQuiet = {f_schedule, f_urgent, f_time, f_event, f_send, f_log, f_text};

T38Resource *make()
{
    if (ODS_Init(100) != 0 || OSS_init() != 0)
        return nullptr;
    initializeMemoryManager();
    LIST_Init();
    fvlist_Init();
    tl_init_channels(1);
    if (zqasn_init_channels(1) != 0)
        return nullptr;
    T38R_SetServices(&kQuiet);
    T38R_init_channels(1);
    return T38R_GetObj(2);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static T38Resource *r = make();
    if (!r || size < 4 || size > 1500)
        return 0;
    uint8_t buf[1500];
    memcpy(buf, data + 4, size - 4);
    for (const T38Coder *c : {t38_1998, t38_2002}) {
        r->state = data[0] % 10;
        r->v8Step = data[1] % 8;
        r->v34Role = data[1] >> 7;
        r->rxOptions1 = uint16_t(data[2] << 1);
        r->rxModulation = data[3] % 9;
        r->finishCheckPending = uint16_t(data[3] >> 7); // a transmit finish check on the schedule
        r->holdStart = 0;
        IfpNode *n = tl_node_data_fetch();
        if (!n)
            return 0;
        pu_setBuffer(n->ctx, buf, uint32_t(size - 4), 1);
        if (c->decodeIfp(n->ctx, n->ifp) == 0)
            T38D_ProcessIFP(r, n->ifp);
        tl_node_data_free(n);
        if (data[2] & 1) {
            uint8_t out[600];
            T38D_readECMData(r, 37, out);
            T38D_readHDLC(r, out, 64);
            T38D_readNonECMData(r, 300, out);
        }
    }
    return 0;
}
