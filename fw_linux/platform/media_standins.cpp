// Stand-ins for the board's T.38 resources, and the media call logs. The
// T.38 stand-in sends media buffers through its transport's UDP handle.
// Every call is logged with its code and a copy of its record (the UDPTL
// transport and the RTP resource log their controls here while recording is
// on). Weak definitions: the media resources replace them.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>

#include "fwutil.h"
#include "media_svc.h"
#include "vb_start.h"

#define VB_WEAK __attribute__((weak))

struct T38Resource {
    int channel;
    UdptlTransportLayer *tl;
    uint32_t voiceMs;
    uint8_t params[GNI_T38_PARAMS_SIZE];
};

namespace {

std::mutex g_logLock;
std::atomic<int> g_recording{0};
// Never destroyed: the logs stay reachable until the process is gone.
std::map<const void *, MediaLog *> &logs()
{
    static auto *m = new std::map<const void *, MediaLog *>;
    return *m;
}

void log_call(const void *object, uint32_t code, const void *record, size_t length)
{
    std::lock_guard<std::mutex> g(g_logLock);
    MediaLog *&l = logs()[object];
    if (!l)
        l = static_cast<MediaLog *>(calloc(1, sizeof(MediaLog)));
    if (!l)
        return;
    MediaLogEntry &e = l->entries[l->count % MEDIA_LOG_ENTRIES];
    e.code = code;
    e.length = uint32_t(length < MEDIA_LOG_BYTES ? length : MEDIA_LOG_BYTES);
    if (record && e.length)
        memcpy(e.record, record, e.length);
    l->count++;
}

T38Resource *g_t38 = nullptr;
int g_t38Count = 0;

} // namespace

extern "C" {

void MediaLog_Record(const void *object, uint32_t code, const void *record, size_t length)
{
    log_call(object, code, record, length);
}

void MediaLog_SetRecording(int on) { g_recording.store(on ? 1 : 0, std::memory_order_relaxed); }
int MediaLog_Recording(void) { return g_recording.load(std::memory_order_relaxed); }

VB_WEAK const MediaLog *MediaLog_Of(const void *object)
{
    std::lock_guard<std::mutex> g(g_logLock);
    auto it = logs().find(object);
    return it == logs().end() ? nullptr : it->second;
}

VB_WEAK void MediaLog_Clear(const void *object)
{
    std::lock_guard<std::mutex> g(g_logLock);
    auto it = logs().find(object);
    if (it != logs().end())
        memset(it->second, 0, sizeof(MediaLog));
}

// ---- T.38 ------------------------------------------------------------------------------

VB_WEAK int T38R_init(void)
{
    int n = VB_ActiveChannels();
    T38Resource *t = static_cast<T38Resource *>(calloc(size_t(n), sizeof(T38Resource)));
    if (!t) {
        crash("T38R_init: malloc failed");
        return 0;
    }
    for (int i = 0; i < n; i++)
        t[i].channel = i + 2;
    g_t38 = t;
    g_t38Count = n;
    return 0;
}

VB_WEAK T38Resource *T38R_GetObj(int channel)
{
    int i = channel - 2;
    return g_t38 && i >= 0 && i < g_t38Count ? &g_t38[i] : nullptr;
}

VB_WEAK void t38_attachtl(T38Resource *r, UdptlTransportLayer *tl)
{
    if (!r || !tl)
        return;
    r->tl = tl;
    tl->magic = UDPTL_MAGIC;
}

VB_WEAK UdptlTransportLayer *T38R_Transport(T38Resource *r) { return r ? r->tl : nullptr; }

VB_WEAK int T38R_Reset(void *r, int kind, int flags)
{
    int rec[2] = {kind, flags};
    log_call(r, 0x100, rec, sizeof rec);
    return 0;
}

VB_WEAK int T38R_Start(void *r, void *request)
{
    log_call(r, 0x200, request, request ? 4 : 0);
    return 0;
}

VB_WEAK int T38R_Finish(void *res, void *request)
{
    T38Resource *r = static_cast<T38Resource *>(res);
    log_call(r, 0x300, request, request ? 8 : 0);
    uint32_t code = request ? *static_cast<const uint32_t *>(request) : 0;
    if (code == 10 && r)
        makeFakeDspEvent(r->channel, 9, 3, 0); // end of fax to the fax facility
    return 0;
}

VB_WEAK int T38R_SendData(void *res, int kind, GniDataBuffer *b)
{
    T38Resource *r = static_cast<T38Resource *>(res);
    log_call(r, 0x400 | uint32_t(kind), b, b ? sizeof *b : 0);
    if (kind > 1 || !r || !b)
        return 0;
    UdptlTransportLayer *tl = r->tl;
    uint32_t bytes = (b->bits + 7) / 8;
    if (!tl || !tl->socket || !b->data || bytes > NET_DATA_SIZE)
        return 0;
    NetBuffer *nb = nullptr;
    if (UDP_Alloc(tl->socket, &nb, int(bytes)) != 0)
        return 1;
    memcpy(nb->data, b->data, bytes);
    NET_SetPayloadLength(nb, bytes);
    UDP_Send(tl->socket, &nb);
    return 0;
}

VB_WEAK int T38R_ReceiveData(void *r, int kind, GniDataBuffer *b)
{
    log_call(r, 0x500 | uint32_t(kind), b, b ? sizeof *b : 0);
    return 0;
}

VB_WEAK int T38R_Config(void *res, int code, void *data)
{
    T38Resource *r = static_cast<T38Resource *>(res);
    size_t size = code == 8 || code == 11 ? GNI_T38_PARAMS_SIZE : 0;
    log_call(r, 0x600 | uint32_t(code), data, data ? size : 0);
    if (!r)
        return 0;
    switch (code) {
    case 8:
        if (data)
            memcpy(r->params, data, sizeof r->params);
        return 0;
    case 11:
        if (data)
            memcpy(&r->voiceMs, static_cast<const uint8_t *>(data) + GNI_VOICE_TIME_OFFSET, 4);
        return 0;
    case 12:
        return int(r->voiceMs);
    case 15:
        return 512;
    case 16:
        makeFakeDspEvent(r->channel, 1, 1, 0);
        return 0;
    default:
        return 0;
    }
}

VB_WEAK int T38R_MediaControl(void *r, int code, void *)
{
    log_call(r, 0x700 | uint32_t(code), nullptr, 0);
    return 0;
}

VB_WEAK int T38R_StreamControl(void *r, int code, void *)
{
    log_call(r, 0x800 | uint32_t(code), nullptr, 0);
    return 0;
}

} // extern "C"
