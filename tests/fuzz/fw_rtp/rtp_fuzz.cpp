// RTPd_Recv and RTCPd_Recv on arbitrary bytes. The first byte chooses: bit
// 0 RTCP rather than RTP, bit 1 reordering in the jitter buffer; the rest
// is the datagram. Accepted RTP frames go through the jitter buffer, which
// then plays a few periods; every node and descriptor must come back.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "jbd.h"
#include "llist.h"
#include "rtcpd.h"
#include "rtpd.h"

namespace {

constexpr uint32_t kDescriptors = 300;

struct World {
    LList *descriptors;
    JBNode *pool;
    JitterBuffer jb;
    RtpInboundCells cells;
    RTPStream rtp;
    RTCPControl rtcp;
    RtcpPools pools;
};

void report(void *, RtcpReportContext *x, uint16_t) { RTCPd_ReleaseReport(x); }

World *world()
{
    static World *w = [] {
        LIST_Init();
        World *n = new World{};
        n->descriptors = llist_newFreeList(kDescriptors, 0, 36);
        n->pool = JBd_StaticInit(1);
        JBd_Init(&n->jb, n, n->pool);
        n->jb.descriptors = n->descriptors;
        n->jb.out = &n->cells;
        JBd_Allocate(&n->jb, 1);
        RTPd_Init(&n->rtp, n);
        n->rtp.descriptors = n->descriptors;
        n->rtp.jb = &n->jb;
        RtpStreamProfile p = {};
        p.frameMs = 20;
        p.framesPerPacket = 1;
        p.eventPayloadType = 101;
        RTPd_Profile(&n->rtp, &p);
        RTCPd_StaticInit(&n->pools, 1);
        RTCPd_Init(&n->rtcp, n);
        n->rtcp.rtp = &n->rtp;
        n->rtcp.pools = &n->pools;
        n->rtcp.report = report;
        for (uint32_t code = 13; code <= 17; code++) {
            uint32_t on = 1;
            RTCPd_Ioctl(&n->rtcp, code, &on);
        }
        return n;
    }();
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > NET_DATA_SIZE + 1)
        return 0;
    World *w = world();
    NetBuffer *b = nullptr;
    if (NET_Alloc(&b, NET_DATA_SIZE) != 0)
        return 0;
    memcpy(b->data, data + 1, size - 1);
    NET_SetPayloadLength(b, uint32_t(size - 1));
    if (data[0] & 1) {
        RTCPd_Recv(&w->rtcp, b);
        return 0;
    }
    w->jb.reordering = (data[0] >> 1) & 1;
    ListNode *chain = nullptr;
    int rc = RTPd_Recv(&w->rtp, b, &chain);
    if (rc != 0) {
        JBNode *nodes = JBd_NewJBList(&w->jb, b, chain);
        JBd_Enqueue(&w->jb, nodes);
    }
    for (int i = 0; i < 3; i++)
        JBd_Dequeue(&w->jb);
    if ((data[0] & 0x80) != 0) {
        JBd_Flush(&w->jb);
        if (llist_GetNodeCount(w->descriptors) != kDescriptors || w->jb.freeCount != JB_NODES_PER_BUFFER)
            __builtin_trap();
    }
    return 0;
}
