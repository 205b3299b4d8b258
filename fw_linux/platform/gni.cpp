// The media interface and the start-up of the media side: the facility queue
// table, the interface list, the UDPTL transport pool, the RTP statics, the
// null media resource and the synthetic DSP events by which resources
// without a real DSP report to facilities.
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "fwutil.h"
#include "gni.h"
#include "llist.h"
#include "media_svc.h"
#include "nhsp.h"
#include "ods.h"
#include "pkt.h"
#include "resreg.h"
#include "vb_start.h"

extern "C" void cswDebugGni(const char *fmt, ...);

// Indexed by facility number; 0 means the facility has no queue and post_event refuses it.
OSS_QueueId facMsgQId[16];

namespace {

std::atomic<uint8_t> g_connType[PH_MAX_CHANNELS];
// Runs during static initialisation, so a channel reads as CONN_TYPE_DSP until GNI_SetConnType
// changes it.
struct ConnTypeInit {
    ConnTypeInit()
    {
        for (auto &t : g_connType)
            t.store(CONN_TYPE_DSP, std::memory_order_relaxed);
    }
} g_connTypeInit;

// ---- the null media resource: one record per board channel ------------------

constexpr uint32_t kNullMagic = 0x4E554C4Cu; // "NULL"
struct NullResource {
    uint32_t magic;
    int channel;
};
NullResource g_null[PH_MAX_CHANNELS];

// Answers -1 for a null pointer or a record that GNI_FetchByType has not stamped yet, and the
// callers then post no event.
int null_channel(void *r)
{
    NullResource *n = static_cast<NullResource *>(r);
    return n && n->magic == kNullMagic ? n->channel : -1;
}

// No hardware will report the reset, so the completion event is posted from here, before the call
// returns.
int null_reset(void *r, int, int)
{
    int ch = null_channel(r);
    if (ch >= 0)
        makeFakeDspEvent(ch, 1, 2, 0); // reset done
    return 0;
}
int null_start(void *, void *) { return 0; }
int null_data(void *, int, GniDataBuffer *) { return 0; }
int null_config(void *r, int code, void *)
{
    int ch = null_channel(r);
    if (code == 16 && ch >= 0)
        makeFakeDspEvent(ch, 1, 1, 0); // the identity, all data 0
    return 0;
}
int null_ctrl(void *, int, void *) { return 0; }

// The entries are positional and must keep the member order of GniInterface.
const GniInterface kT38Interface = {T38R_Reset, T38R_Start, T38R_Finish, T38R_SendData,
                                    T38R_ReceiveData, T38R_Config, T38R_MediaControl, T38R_StreamControl};

// The interface list: entry 0 the DSP's, entry 1 T.38's. Entry 0 left at
// null is the built-in one: the software DSP resource's table for a channel
// that has a DSP resource, the null media resource's for one that has none.
std::atomic<const GniInterface *> g_list[2] = {{nullptr}, {&kT38Interface}};

const GniInterface *builtin_dsp(bool hasResource) { return hasResource ? &dsp_interface : &nullMediaInterface; }

uint8_t *g_tlPool = nullptr;
int g_tlPoolChannels = 0;
LList *g_obpControl = nullptr;
uint8_t *g_obpBlock = nullptr; // the RTP statics and resources, for the board's life

void fetch_debug(const char *fmt, int channel)
{
    cswDebugGni(fmt, channel);
}

int post_event(int channel, int facility, int event, int count, va_list ap)
{
    // A facility whose queue was not found has no queue to post to.
    if (facility < 0 || facility >= 16 || !facMsgQId[facility])
        return OSS_BADQUEUE;
    // Source 0, channel, event code, a word not written, then the data.
    ZQ_MSG m;
    // Clearing the message makes the unwritten word at body + 4 and the unused data words read as
    // 0.
    memset(&m, 0, sizeof m);
    m.source = ZQ_SRC_DSP_EVENT;
    uint16_t ch = uint16_t(channel), ev = uint16_t(event);
    memcpy(m.body, &ch, 2);
    memcpy(m.body + 2, &ev, 2);
    // Word 49 ends at body offset 6 + 2 * 49 = 104; a larger count would write past the message.
    if (count > 49)
        count = 49; // the data words that fit the 106-byte message
    for (int i = 0; i < count; i++) {
        // Variadic arguments arrive as int, and only the low 16 bits are sent: 70000 goes out as
        // 4464.
        uint16_t w = uint16_t(va_arg(ap, int));
        memcpy(m.body + 6 + 2 * i, &w, 2);
    }
    return OSS_SendMessage(facMsgQId[facility], &m, sizeof m, 0);
}

} // namespace

extern "C" {

const GniInterface nullMediaInterface = {null_reset, null_start, null_start, null_data,
                                         null_data, null_config, null_ctrl, null_ctrl};

int nullMR_MemSize(void) { return 4; }
// Nothing is constructed: the caller's own value comes back as the resource.
void nullMR_new(void *value, void **out)
{
    if (out)
        *out = value;
}

uint8_t GNI_ConnType(int channel)
{
    if (channel < 0 || channel >= PH_MAX_CHANNELS)
        return 0;
    return g_connType[channel].load(std::memory_order_relaxed);
}

void GNI_SetConnType(int channel, uint8_t type)
{
    if (channel >= 0 && channel < PH_MAX_CHANNELS)
        g_connType[channel].store(type, std::memory_order_relaxed);
}

void GNI_SetInterface(int entry, const GniInterface *iface)
{
    // Null is stored as it is for entry 0, so the built-in table is chosen anew at each fetch; for
    // entry 1 null puts the T.38 table back, so that entry is never null.
    if (entry == 0)
        g_list[0].store(iface);
    else if (entry == 1)
        g_list[1].store(iface ? iface : &kT38Interface);
}

const GniInterface *GNI_Interface(int entry)
{
    if (entry == 0) {
        const GniInterface *i = g_list[0].load();
        // Without a channel to go by, this asks whether the board has DSP resources at all;
        // GNI_FetchByType decides by the channel's own resource.
        return i ? i : builtin_dsp(ResReg_GetNumResources(DEV_DSP) > 0);
    }
    return entry == 1 ? g_list[1].load() : nullptr;
}

void *GNI_UdptlObject(int channel, int which)
{
    if (!g_tlPool || channel < 0 || channel >= g_tlPoolChannels || which < 0 || which > 1)
        return nullptr;
    // Two objects lie side by side for each channel: channel 3 with which 1 is object 7.
    return g_tlPool + (size_t(channel) * 2 + size_t(which)) * sizeof(UdptlTransportLayer);
}

int GNI_FetchByType(int channel, int kind, GniHandle *h)
{
    if (!h)
        return 1;
    if (kind == GNI_KIND_T38) {
        void *tl = GNI_UdptlObject(channel, 0);
        T38Resource *r = T38R_GetObj(channel);
        if (!tl || !r) {
            // No transport pool (reported at start) or no such channel.
            crash("unsupported connection type %d", GNI_ConnType(channel));
            return 1;
        }
        // The handle keeps the table loaded here, so a later GNI_SetInterface affects only handles
        // fetched after it.
        h->iface = g_list[1].load();
        h->resource = r;
        t38_attachtl(r, static_cast<UdptlTransportLayer *>(tl));
        fetch_debug("fetching t38 ch x%x", channel);
        return 0;
    }
    if (kind == GNI_KIND_DSP) {
        void *r = ResReg_GetResource(DEV_DSP, uint32_t(channel));
        const GniInterface *set = g_list[0].load();
        h->iface = set ? set : builtin_dsp(r != nullptr);
        // The record is stamped before the handle gets it, since the null functions check the
        // magic. A channel out of range keeps a null resource, which they accept.
        if (!r && channel >= 0 && channel < PH_MAX_CHANNELS) {
            g_null[channel].magic = kNullMagic;
            g_null[channel].channel = channel;
            r = &g_null[channel];
        }
        h->resource = r;
        fetch_debug("fetching dsp ch x%x", channel);
        return 0;
    }
    crash("unsupported connection type %d", GNI_ConnType(channel));
    return 1;
}

int GNI_Fetch(int channel, GniHandle *h)
{
    // Read once, so that both tests and the report see the same type even if another task changes
    // it meanwhile.
    uint8_t t = GNI_ConnType(channel);
    if (t == CONN_TYPE_T38)
        return GNI_FetchByType(channel, GNI_KIND_T38, h);
    if (t == CONN_TYPE_DSP)
        return GNI_FetchByType(channel, GNI_KIND_DSP, h);
    crash("unsupported connection type %d", t);
    return 1;
}

int GNI_Reset(GniHandle *h, int kind, int flags) { return h->iface->reset(h->resource, kind, flags); }
int GNI_Start(GniHandle *h, void *request) { return h->iface->start(h->resource, request); }
int GNI_Finish(GniHandle *h, void *request) { return h->iface->finish(h->resource, request); }
int GNI_SendData(GniHandle *h, int kind, GniDataBuffer *b) { return h->iface->sendData(h->resource, kind, b); }

int GNI_RecvData(GniHandle *h, int kind, GniDataBuffer *b)
{
    // A buffer whose owner is -1 is refused here and never reaches the resource.
    if (b && b->owner == -1)
        return 1;
    return h->iface->recvData(h->resource, kind, b);
}

int GNI_Config(GniHandle *h, int code, void *data) { return h->iface->config(h->resource, code, data); }
int GNI_MediaCtrl(GniHandle *h, int code, void *data) { return h->iface->mediaCtrl(h->resource, code, data); }
int GNI_StreamCtrl(GniHandle *h, int code, void *data) { return h->iface->streamCtrl(h->resource, code, data); }

void preT38ResourceStartUp(void)
{
    memset(facMsgQId, 0, sizeof facMsgQId);
    static const struct {
        const char *path;
        int facility;
    } kQueues[] = {{"/ADMIN/MsgQ", 1}, {"/FAX/MsgQ", 9}, {"/SDT/MsgQ", 5}, {"/TONEGEN/MsgQ", 6}, {"/VOICE/MsgQ", 2}};
    for (const auto &q : kQueues) {
        uintptr_t v = 0;
        // The first missing queue ends the search, so the entries listed after it stay 0 as well.
        if (ODS_Lookup(q.path, ODS_queue, &v) != 0)
            break;
        facMsgQId[q.facility] = OSS_QueueId(v);
    }
    // A repeated call keeps the existing pool, because resources may already be attached to its
    // objects.
    if (!g_tlPool) {
        int n = VB_ActiveChannels() + 2;
        g_tlPool = static_cast<uint8_t *>(calloc(size_t(n), 2 * sizeof(UdptlTransportLayer)));
        if (g_tlPool)
            g_tlPoolChannels = n;
        else
            crash("No Memory for tl in GNI_Init()");
    }
    T38R_init();
    tl_init();
    zqasn_init();
}

int OBP_StaticInit(void)
{
    int channels = VB_ActiveChannels() + 2;
    // With 30 active channels this is 32 * 1284 + 128 = 41216 bytes.
    size_t size = size_t(channels) * 1284 + 128;
    uint8_t *block = static_cast<uint8_t *>(calloc(1, size));
    if (!block)
        return -1;
    g_obpBlock = block;
    uint8_t *end = static_cast<uint8_t *>(RTP_StaticInit(block, channels));
    if (!end || end > block + size)
        return -1;
    // Rounds up to the next multiple of 32, so an end at 0x1005 becomes 0x1020.
    uintptr_t aligned = (reinterpret_cast<uintptr_t>(end) + 31) & ~uintptr_t(31);
    intptr_t resEnd = RTP_ResourceInit(reinterpret_cast<void *>(aligned), channels);
    // The result is an end address or -1. It is compared with the block's end because the
    // alignment step above also uses up room.
    if (resEnd == -1 || uintptr_t(resEnd) > reinterpret_cast<uintptr_t>(block + size))
        return -1;
    // The pool holds 100 nodes per channel, 3200 for 32 channels, shared by all of them.
    g_obpControl = llist_newFreeList(uint32_t(channels) * 100, 0, 36);
    return g_obpControl ? 0 : -1;
}

LList *OBP_ControlList(void) { return g_obpControl; }

int makeFakeDspEvent(int channel, int facility, int event, int count, ...)
{
    va_list ap;
    va_start(ap, count);
    int rc = post_event(channel, facility, event, count, ap);
    va_end(ap);
    return rc;
}

int makeFakeDspEventEx(int channel, int facility, int event, int count, ...)
{
    va_list ap;
    va_start(ap, count);
    int rc = post_event(channel, facility, event | 0x80, count, ap);
    // Bit 0x80 sets these events apart from those of makeFakeDspEvent: event 2 is sent as 0x82.
    va_end(ap);
    return rc;
}

} // extern "C"
