// Stand-ins for the board's media resources: RTP resources and T.38
// resources. They code nothing (no RTP or SRTP) but do what the call switch
// and the media interface rely on: RTP binds and closes a real UDP handle on
// its local address, hands the socket over to a UDPTL transport, applies its
// type of service and sends what the DSP prepared as one datagram; the T.38
// resource sends media buffers through its transport's UDP handle. Every
// call is logged with its code and a copy of its record (the UDPTL
// transport logs its controls here while recording is on). Weak
// definitions: the media resources replace them.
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

struct RtpResource {
    uint32_t magic; // 0xbeadfeed
    int channel;
    OSS_CritRegion lock;
    UdpHandle *socket;
    bool handedOver;
    uint32_t direction;
    IPSockAddr remote;
    RtpBufferInterface buffers;
    uint32_t tos;
};

namespace {

constexpr uint32_t kRtpMagic = 0xbeadfeedu;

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

RtpResource *g_rtp = nullptr;
int g_rtpCount = 0;

void rtp_drop(IPSockAddr *, NetBuffer *b, void *) { NET_Free(b); }

size_t rtp_record_size(uint32_t code)
{
    switch (code) {
    case RTP_REQ_PROFILE: return sizeof(RtpProfileRecord);
    case RTP_REQ_CODER: return sizeof(RtpCoderRecord);
    case RTP_REQ_ADDRESSES: return sizeof(RtpAddrRecord);
    case RTP_REQ_SRTP: return sizeof(RtpSrtpRecord);
    case RTP_REQ_DTMF_PT: return sizeof(uint32_t);
    default: return 0;
    }
}

int rtp_addresses(RtpResource *r, const RtpAddrRecord *a)
{
    if (a->direction == 0) {
        if (r->socket && !r->handedOver)
            UDP_Close(&r->socket);
        r->socket = nullptr;
        r->handedOver = false;
        r->direction = 0;
        return 0;
    }
    if (!r->socket) {
        IPSockAddr local = a->local;
        int rc = UDP_Open(&r->socket, &local, rtp_drop, r);
        if (rc != 0) {
            r->socket = nullptr;
            return rc == -3 ? -3 : -1;
        }
        if (r->tos) {
            IpsTosArg t = {r->socket, 0, uint8_t(r->tos)};
            IPS_Ioctl(28, &t);
        }
    }
    UDP_Bind(r->socket, &a->remote);
    r->remote = a->remote;
    r->direction = a->direction;
    return 0;
}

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

// ---- RTP -----------------------------------------------------------------------

VB_WEAK void *RTP_StaticInit(void *block, int)
{
    // The statics of the stand-in are its own; it takes a word of the block.
    return static_cast<uint8_t *>(block) + 8;
}

VB_WEAK intptr_t RTP_ResourceInit(void *block, int channels)
{
    g_rtp = static_cast<RtpResource *>(calloc(size_t(channels), sizeof(RtpResource)));
    if (!g_rtp)
        return -1;
    g_rtpCount = channels;
    for (int i = 0; i < channels; i++) {
        g_rtp[i].magic = kRtpMagic;
        g_rtp[i].channel = i;
        OSS_CreateCriticalRegion(&g_rtp[i].lock);
    }
    return reinterpret_cast<intptr_t>(block) + 64;
}

VB_WEAK RtpResource *RTP_GetRes(int channel)
{
    return channel >= 0 && channel < g_rtpCount ? &g_rtp[channel] : nullptr;
}

VB_WEAK int RTPr_Ioctl(void *res, uint32_t code, void *data)
{
    RtpResource *r = static_cast<RtpResource *>(res);
    if (!r || r->magic != kRtpMagic)
        return -1;
    OSS_EnterCriticalRegion(&r->lock);
    log_call(r, code, data, data ? rtp_record_size(code) : 0);
    int rc = 0;
    switch (code) {
    case RTP_REQ_PROFILE: {
        const RtpProfileRecord *p = static_cast<const RtpProfileRecord *>(data);
        r->tos = p ? p->tos : 0;
        if (r->socket) {
            IpsTosArg t = {r->socket, 0, uint8_t(r->tos)};
            rc = IPS_Ioctl(28, &t) == 0 ? 0 : -1;
        }
        break;
    }
    case RTP_REQ_ADDRESSES:
        rc = data ? rtp_addresses(r, static_cast<const RtpAddrRecord *>(data)) : -1;
        break;
    case RTP_REQ_GIVE_SOCKET:
        if (!data || !r->socket) {
            rc = -1;
            break;
        }
        static_cast<RtpSocketRecord *>(data)->socket = r->socket;
        r->handedOver = true;
        break;
    case RTP_REQ_BUFFER_IF:
        if (data)
            *static_cast<RtpBufferInterface **>(data) = &r->buffers;
        else
            rc = -1;
        break;
    case RTP_REQ_STATS:
        if (data)
            memset(data, 0, RTP_STATS_WORDS * sizeof(uint32_t));
        break;
    case RTP_REQ_CODER: case RTP_REQ_SRTP: case RTP_REQ_DTMF_PT: case RTP_REQ_SR_255: case RTP_REQ_SR_254:
        break;
    default:
        // The notify types.
        rc = code <= 28 ? 0 : -1;
        break;
    }
    OSS_LeaveCriticalRegion(&r->lock);
    return rc;
}

VB_WEAK int RTPr_moveIn(void *res)
{
    RtpResource *r = static_cast<RtpResource *>(res);
    if (!r)
        return 0;
    OSS_EnterCriticalRegion(&r->lock);
    if (r->direction == 1 || r->direction == 3) {
        r->buffers.inControl = 1; // silence: nothing arrives here
        r->buffers.inLength = 0;
        r->buffers.inBuffer = nullptr;
    }
    OSS_LeaveCriticalRegion(&r->lock);
    return 0;
}

VB_WEAK int RTPr_moveOut(void *res)
{
    RtpResource *r = static_cast<RtpResource *>(res);
    if (!r)
        return 0;
    OSS_EnterCriticalRegion(&r->lock);
    int rc = 0;
    if (r->socket && (r->direction == 1 || r->direction == 2)) {
        if (r->buffers.outControl == 3 && r->buffers.outLength <= sizeof r->buffers.outBuffer) {
            NetBuffer *b = nullptr;
            if (UDP_Alloc(r->socket, &b, int(r->buffers.outLength)) == 0) {
                memcpy(b->data, r->buffers.outBuffer, r->buffers.outLength);
                NET_SetPayloadLength(b, r->buffers.outLength);
                UDP_Send(r->socket, &b);
            }
        }
        rc = 1;
    }
    OSS_LeaveCriticalRegion(&r->lock);
    return rc;
}

VB_WEAK UdpHandle *RTPr_Socket(RtpResource *r) { return r ? r->socket : nullptr; }
VB_WEAK RtpBufferInterface *RTPr_BufferInterface(RtpResource *r) { return r ? &r->buffers : nullptr; }

} // extern "C"
