// The host packet handler: two fixed pools of packet slots, the address
// map and its packet queues, routing, the channels' credits and host
// flow-control values, the host round robin and the command intake of the
// facilities. One recursive critical region guards all of it; nothing is
// allocated after the start.
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "fwutil.h"
#include "mm.h"
#include "ods.h"
#include "pkt.h"
#include "vb_start.h"

extern "C" {
void VCD_WakeMove2Host(void);
void adminSendHostAddress(PhAddr address);
}

namespace {

constexpr int kAnchor = PH_MAX_ADDRS; // the host ring's anchor record
constexpr int32_t kUnlimited = INT32_MAX;
// A host queue holds at most this many packets charged to a board-wide
// channel: a host session that stops reading holds no more of the credit
// every session shares. A line's packets are bounded by the line's own
// credit; the session that reads the line's events is the only one a stuck
// queue keeps waiting.
constexpr int kHostQueueCap = 16;
// A host queue none of whose packets the host took for this long, while it
// held some, belongs to a session that stopped reading. Until then a
// delayed allocation (a facility's reply) waits for room in it: a session
// that asks many things at once is slow, not stuck.
constexpr uint32_t kStuckMs = 2000;

// Channels 0 (the driver's) and 1 (the board's common channel) serve every
// host session; the others are lines.
inline bool shared_channel(int channel) { return channel >= 0 && channel <= 1; }

struct PhQueue {
    PacketSlot *nHead, *nTail, *nParse;
    PacketSlot *hHead, *hTail, *hParse;
    OSS_QueueId osq;
    int ringNext, ringPrev;
    int32_t credPkts, credBytes;
    uint32_t refusedAt;
    uint32_t addr;
    uint16_t channel;
    uint8_t changed, local, onRing, inUse;
    uint16_t chargedQueued; // packets charged to a shared channel waiting here
    uint8_t reportOut;      // a failure report waits here
    uint32_t movedAt;       // ms: the host last took a packet, or the first charged one came
};

struct Pool {
    uint8_t *base;
    int total;
    int freeCount;
    PacketSlot *head;
};

struct Handler {
    OSS_CritRegion lock = 0;
    bool built = false;
    Pool pools[2] = {}; // [0] main (handle -1), [1] second (handle -2)
    bool haveSecond = false;
    uint32_t mainBytes = 0;
    uint32_t mapAddr[PH_MAX_ADDRS];
    int16_t mapHandle[PH_MAX_ADDRS];
    int mapCount = 0;
    PhQueue queues[PH_MAX_ADDRS + 1];
    int queueCount = 0; // handles 0 .. queueCount-1 have been used
    int16_t freeHandles[PH_MAX_ADDRS];
    int freeCount = 0;
    int32_t credit[PH_MAX_CHANNELS];
    int32_t flowVal[PH_MAX_CHANNELS];
    int facLow[PH_MAX_FACILITY], facHigh[PH_MAX_FACILITY];
    uint8_t typeFlag[PH_MAX_FACILITY];
    int lowest = 10000, highest = 0;
    PhAddr defAddr = {1, 0, 127, 127};
    uint8_t addrFlags = 0x24;
    uint32_t extMask = 0;
    uint8_t addrTagType = 0;
    bool configSeen = false;
    bool flowActive = false;
    bool pieDone = false;
    int ringCur = kAnchor;
    uint32_t lastHost = 0;
    PhAddr hostAdmin = {0, 0, 0, 0};
    PhAddr boardAdmin = {1, 1, 127, 127};
    PacketSlot *crashSlot = nullptr;
    uint32_t setMain = 0, setSecond = 0;
    int setNoSecond = 0;
    uint8_t module = 0;
};
Handler g;

struct Guard {
    Guard() { OSS_EnterCriticalRegion(&g.lock); }
    ~Guard() { OSS_LeaveCriticalRegion(&g.lock); }
};

uint32_t now_ms()
{
    uint32_t t = OSS_TimeInMsec();
    return t ? t : 1;
}

PacketSlot *pool_take(int idx)
{
    Pool &p = g.pools[idx];
    PacketSlot *s = p.head;
    if (!s)
        return nullptr;
    p.head = s->next;
    p.freeCount--;
    memset(s, 0, offsetof(PacketSlot, buf));
    s->pool = int16_t(-1 - idx);
    s->charged = -1;
    s->fcHandle = -1;
    s->state = 1;
    return s;
}

void pool_put(PacketSlot *s)
{
    Pool &p = g.pools[s->pool == -2 ? 1 : 0];
    s->state = 0;
    s->next = p.head;
    p.head = s;
    p.freeCount++;
}

void carve(Pool &p, uint8_t *base, uint32_t bytes, int16_t handle)
{
    p.base = base;
    p.total = int(bytes / PKT_SLOT_SIZE);
    p.freeCount = 0;
    p.head = nullptr;
    for (int i = p.total - 1; i >= 0; i--) {
        PacketSlot *s = reinterpret_cast<PacketSlot *>(base + size_t(i) * PKT_SLOT_SIZE);
        s->pool = handle;
        pool_put(s);
    }
}

int map_find(uint32_t addr)
{
    int lo = 0, hi = g.mapCount - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if (g.mapAddr[mid] == addr)
            return mid;
        if (g.mapAddr[mid] < addr)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

int lookup(uint32_t addr)
{
    int i = map_find(addr);
    return i < 0 ? -1 : g.mapHandle[i];
}

int map_add(uint32_t addr)
{
    if (g.mapCount >= PH_MAX_ADDRS)
        return -1;
    int h;
    if (g.freeCount > 0)
        h = g.freeHandles[--g.freeCount];
    else if (g.queueCount < PH_MAX_ADDRS)
        h = g.queueCount++;
    else
        return -1;
    int i = g.mapCount;
    while (i > 0 && g.mapAddr[i - 1] > addr) {
        g.mapAddr[i] = g.mapAddr[i - 1];
        g.mapHandle[i] = g.mapHandle[i - 1];
        i--;
    }
    g.mapAddr[i] = addr;
    g.mapHandle[i] = int16_t(h);
    g.mapCount++;
    PhQueue &q = g.queues[h];
    memset(&q, 0, sizeof q);
    q.addr = addr;
    q.inUse = 1;
    q.credPkts = kUnlimited;
    q.credBytes = kUnlimited;
    return h;
}

void sort_map()
{
    for (int i = 1; i < g.mapCount; i++) {
        uint32_t a = g.mapAddr[i];
        int16_t h = g.mapHandle[i];
        int j = i;
        while (j > 0 && g.mapAddr[j - 1] > a) {
            g.mapAddr[j] = g.mapAddr[j - 1];
            g.mapHandle[j] = g.mapHandle[j - 1];
            j--;
        }
        g.mapAddr[j] = a;
        g.mapHandle[j] = h;
    }
}

bool valid_queue(int h) { return h >= 0 && h < g.queueCount && g.queues[h].inUse; }

void ring_insert(int h)
{
    PhQueue &q = g.queues[h];
    PhQueue &a = g.queues[kAnchor];
    q.ringNext = a.ringNext;
    q.ringPrev = kAnchor;
    g.queues[a.ringNext].ringPrev = h;
    a.ringNext = h;
    q.onRing = 1;
}

void ring_remove(int h)
{
    PhQueue &q = g.queues[h];
    if (!q.onRing)
        return;
    g.queues[q.ringPrev].ringNext = q.ringNext;
    g.queues[q.ringNext].ringPrev = q.ringPrev;
    if (g.ringCur == h)
        g.ringCur = q.ringPrev;
    q.onRing = 0;
}

void append(PhQueue &q, PacketSlot *s, bool hp)
{
    s->next = nullptr;
    s->state = 2;
    if (shared_channel(s->charged) && q.chargedQueued++ == 0)
        q.movedAt = now_ms();
    PacketSlot *&head = hp ? q.hHead : q.nHead;
    PacketSlot *&tail = hp ? q.hTail : q.nTail;
    if (tail)
        tail->next = s;
    else
        head = s;
    tail = s;
}

PacketSlot *dequeue(PhQueue &q, bool hp)
{
    PacketSlot *&head = hp ? q.hHead : q.nHead;
    PacketSlot *&tail = hp ? q.hTail : q.nTail;
    PacketSlot *s = head;
    if (!s)
        return nullptr;
    head = s->next;
    if (!head)
        tail = nullptr;
    s->next = nullptr;
    s->state = 3;
    if (shared_channel(s->charged) && q.chargedQueued)
        q.chargedQueued--;
    if (s->prio & 0x20)
        q.reportOut = 0;
    return s;
}

void free_slot(PacketSlot *s)
{
    if (s->state == 0)
        return; // already back in its pool
    if (s->charged >= 0 && s->charged < PH_MAX_CHANNELS)
        g.credit[s->charged]++;
    if (s->fcHandle >= 0 && valid_queue(s->fcHandle)) {
        PhQueue &q = g.queues[s->fcHandle];
        if (q.channel < PH_MAX_CHANNELS)
            g.flowVal[q.channel]++;
        q.changed = 1;
    }
    pool_put(s);
}

PacketSlot *alloc_on_credit(int channel, int reserve)
{
    if (channel < 0 || channel >= PH_MAX_CHANNELS || channel > g.highest || g.credit[channel] <= reserve)
        return nullptr;
    PacketSlot *s = pool_take(g.haveSecond ? 1 : 0);
    if (!s)
        return nullptr;
    g.credit[channel]--;
    s->charged = int16_t(channel);
    return s;
}

// An anonymous slot for a report the board makes of its own (failure and
// crash reports): never one of the last eighth of the main pool, which is
// kept for the packets the host sends.
PacketSlot *report_slot()
{
    Pool &p = g.pools[0];
    if (p.freeCount <= p.total / 8)
        return nullptr;
    return pool_take(0);
}

uint32_t header_dest(const uint8_t *p)
{
    uint32_t w;
    memcpy(&w, p + 3, 4);
    return w;
}

// The host queue of an address, -1 when it has none (or it is a facility's).
int host_queue(uint32_t dest)
{
    int h = lookup(dest);
    return h >= 0 && !g.queues[h].local ? h : -1;
}

// An allocation on a channel's credit for a destination: refused at once
// when the channel is a shared one and the destination's host queue is at
// its cap (*capped set, and *cappedQueue to that queue's handle when asked).
PacketSlot *alloc_for(int channel, int reserve, int flags, const PhAddr *dest, const PhAddr *reply, bool *capped,
                      int *cappedQueue = nullptr)
{
    *capped = false;
    PacketSlot *s = alloc_on_credit(channel, reserve);
    if (!s)
        return nullptr;
    PB_FormHeader(s->buf, flags, dest, reply);
    int h = shared_channel(channel) ? host_queue(header_dest(s->buf)) : -1;
    if (h >= 0 && g.queues[h].chargedQueued >= kHostQueueCap) {
        free_slot(s);
        *capped = true;
        if (cappedQueue)
            *cappedQueue = h;
        return nullptr;
    }
    return s;
}

// The failure report: the host learns that a board channel ran out of
// credit, or that its queue here is full, most likely because a host
// session stopped reading. One at a time waits on a host queue.
void failure_report(const PhAddr *to, const PhAddr *from)
{
    PacketSlot *s = report_slot();
    if (!s)
        return;
    uint8_t *p = s->buf;
    PB_FormHeader(p, 0x40, to, from);
    uint32_t dest = header_dest(p);
    int h = host_queue(dest);
    if (h >= 0 && g.queues[h].reportOut) {
        free_slot(s);
        return;
    }
    PB_AddCmd(p, 8, 127);
    PB_AddTag(p, 127, 1, 0, 6);
    static const char kText[] = "Apparently stuck host session queue.";
    PB_AddTag(p, 126, 0x10, sizeof kText, reinterpret_cast<uintptr_t>(kText));
    PB_FinishCmd(p, 0);
    if (PH_PutPacket(p) != 0) {
        free_slot(s);
        return;
    }
    // Still under the lock: the host send task has not taken it yet.
    if ((h = host_queue(dest)) >= 0) {
        s->prio |= 0x20;
        g.queues[h].reportOut = 1;
    }
}

bool is_local_module(uint8_t module)
{
    module &= 0x7F;
    return module == (g.defAddr.module & 0x7F) || (g.module && module == g.module);
}

} // namespace

extern "C" {

void PH_SetPoolSizes(uint32_t mainBytes, uint32_t secondBytes, int noSecond)
{
    g.setMain = mainBytes;
    g.setSecond = secondBytes;
    g.setNoSecond = noSecond;
}

void PH_Reset(void)
{
    OSS_CritRegion lock = g.lock;
    uint32_t m = g.setMain, s2 = g.setSecond;
    int ns = g.setNoSecond;
    g.~Handler();
    new (&g) Handler();
    g.lock = lock;
    g.setMain = m;
    g.setSecond = s2;
    g.setNoSecond = ns;
}

int PH_InitStart(void)
{
    if (!ODS_AnchorValid())
        return ODS_BADANCHOR;
    if (!g.lock && OSS_CreateCriticalRegion(&g.lock) != 0)
        return OSS_FAIL;
    int rc = ODS_Mkdir("/PktHandler", 16);
    if (rc == 0)
        rc = ODS_Create("/PktHandler/InitFunc", ODS_function, reinterpret_cast<uintptr_t>(&PH_InitFinish));
    return rc;
}

int PH_InitFinish(void)
{
    if (!g.lock && OSS_CreateCriticalRegion(&g.lock) != 0)
        return OSS_FAIL;
    Guard lock;
    if (g.built)
        PH_Reset();
    uint32_t mainBytes = g.setMain ? g.setMain : MM_GetSize(1);
    uint32_t secondBytes = g.setMain ? g.setSecond : MM_GetSize(3);
    uint8_t *mainBase = static_cast<uint8_t *>(MM_GetChunk(1, mainBytes, 1));
    if (!mainBase) {
        crash("\n PH_InitQueue: allocation of queues failed\n");
        return OSS_FAIL;
    }
    g.mainBytes = mainBytes;
    carve(g.pools[0], mainBase, mainBytes, -1);
    g.haveSecond = false;
    if (!g.setNoSecond && secondBytes) {
        uint8_t *b = static_cast<uint8_t *>(MM_GetChunk(3, secondBytes, 32));
        if (b) {
            carve(g.pools[1], b, secondBytes, -2);
            g.haveSecond = true;
        }
    }
    for (int f = 0; f < PH_MAX_FACILITY; f++) {
        g.facLow[f] = 10000;
        g.facHigh[f] = 0;
    }
    g.typeFlag[1] = g.typeFlag[2] = g.typeFlag[3] = g.typeFlag[9] = 1;
    g.credit[1] = 1;
    g.queues[kAnchor].ringNext = g.queues[kAnchor].ringPrev = kAnchor;
    g.ringCur = kAnchor;
    uint8_t id = 0;
    GetVbModuleIdOpt(&id);
    g.module = id;
    g.built = true;
    return 0;
}

void PH_DivideThePie(void)
{
    Guard lock;
    if (g.pieDone || !g.built)
        return;
    g.pieDone = true;
    int total = g.mainBytes > 128 ? int((g.mainBytes - 128) / PKT_SLOT_SIZE) : 0;
    if (g.highest >= g.lowest) {
        int n = g.highest - g.lowest + 1;
        int per = total / n;
        if (!g.haveSecond)
            per /= 2;
        for (int c = g.lowest; c <= g.highest && c < PH_MAX_CHANNELS; c++) {
            g.credit[c] = per;
            g.flowVal[c] = per * 6 / 10;
        }
        int rest = g.haveSecond ? total - n * per : (total - 2 * n * per) / 2;
        g.credit[1] += rest;
        if (g.credit[1] < g.highest)
            g.credit[1] = g.highest;
        g.flowVal[1] = 200;
    }
    for (int i = 0; i < g.mapCount; i++)
        if (g.queues[g.mapHandle[i]].local)
            g.queues[g.mapHandle[i]].changed = 1;
    g.crashSlot = pool_take(0);
}

uint8_t *PH_GetPacket(int handle)
{
    Guard lock;
    if (handle == -1 || handle == -2) {
        if (handle == -2 && !g.haveSecond)
            return nullptr;
        PacketSlot *s = pool_take(-1 - handle);
        return s ? s->buf : nullptr;
    }
    if (!valid_queue(handle))
        return nullptr;
    PhQueue &q = g.queues[handle];
    PacketSlot *s = dequeue(q, true);
    if (!s)
        s = dequeue(q, false);
    return s ? s->buf : nullptr;
}

uint8_t *PH_AllocPacketAnon(int)
{
    Guard lock;
    PacketSlot *s = pool_take(0);
    return s ? s->buf : nullptr;
}

uint8_t *PH_AllocFacilityPacket(int channel, int flags, const PhAddr *dest, const PhAddr *reply,
                                const PhAddr *report)
{
    Guard lock;
    bool capped;
    PacketSlot *s = alloc_for(channel, 0, flags, dest, reply, &capped);
    if (!s) {
        failure_report(report, reply);
        return nullptr;
    }
    return s->buf;
}

uint8_t *PH_AllocPacketRequired(int channel, int flags, const PhAddr *dest, const PhAddr *reply)
{
    return PH_AllocFacilityPacket(channel, flags, dest, reply, dest);
}

uint8_t *PH_AllocDataPacket(int channel, int flags, const PhAddr *dest, const PhAddr *reply)
{
    Guard lock;
    bool capped;
    PacketSlot *s = alloc_for(channel, 5, flags, dest, reply, &capped);
    return s ? s->buf : nullptr;
}

uint8_t *PH_AllocPacketDelayed(int channel, int flags, const PhAddr *dest, const PhAddr *reply, int tries)
{
    for (;;) {
        bool capped;
        {
            Guard lock;
            int h = -1;
            PacketSlot *s = alloc_for(channel, 0, flags, dest, reply, &capped, &h);
            if (s)
                return s->buf;
            // A full host queue empties as fast as its session reads: the
            // packet waits for room while the session takes packets, and
            // not at all once it took none for kStuckMs (waiting for it
            // would hold the facility back). The tries bound the wait for
            // credit only.
            if (capped && now_ms() - g.queues[h].movedAt >= kStuckMs)
                return nullptr;
        }
        if (!capped) {
            if (tries == 0)
                return nullptr;
            if (tries > 0)
                tries--;
        }
        OSS_Sleep(10);
    }
}

uint8_t *PH_AllocDriverPacket(void)
{
    PacketSlot *s;
    PhAddr to, from;
    {
        Guard lock;
        s = alloc_on_credit(0, -200);
        to = g.hostAdmin;
        from = g.boardAdmin;
        if (s)
            PB_FormHeader(s->buf, 0x40, &to, &from);
    }
    if (!s) {
        crash("Cannot allocate flow control packet\r\n");
        return nullptr;
    }
    return s->buf;
}

uint8_t *PH_AllocPacketNoWait(int, int handle)
{
    Guard lock;
    if (handle < 0 || handle >= g.queueCount)
        return nullptr;
    PacketSlot *s = alloc_on_credit(g.queues[handle].channel, 0);
    return s ? s->buf : nullptr;
}

int PH_QueryPacketCredit(int handle)
{
    Guard lock;
    if (handle < 0 || handle >= g.queueCount || g.queues[handle].channel >= PH_MAX_CHANNELS)
        return 0;
    return g.credit[g.queues[handle].channel];
}

int PH_ValidatePacket(uint8_t *pkt)
{
    for (int i = 0; i < 2; i++) {
        Pool &p = g.pools[i];
        if (!p.base || p.total == 0)
            continue;
        uintptr_t start = reinterpret_cast<uintptr_t>(p.base) + offsetof(PacketSlot, buf);
        uintptr_t at = reinterpret_cast<uintptr_t>(pkt);
        if (at < start)
            continue;
        uintptr_t x = at - start;
        if (x % PKT_SLOT_SIZE == 0 && x / PKT_SLOT_SIZE < uintptr_t(p.total))
            return 0;
    }
    crash("Invalid packet handle %8x x=%lu original=%lu PACKETSIZE=%d\n",
          unsigned(reinterpret_cast<uintptr_t>(pkt)), 0ul, 0ul, PKT_SLOT_SIZE);
    return -1;
}

// A packet's id: 1 + its slot's index over the main pool, then the second;
// 0 for a pointer that is no slot. The media interface carries it (a 32-bit
// buffer id) instead of the pointer.
int PH_PacketId(const uint8_t *pkt)
{
    int before = 0;
    for (int i = 0; i < 2; i++) {
        Pool &p = g.pools[i];
        if (p.base && p.total > 0) {
            uintptr_t start = reinterpret_cast<uintptr_t>(p.base) + offsetof(PacketSlot, buf);
            uintptr_t at = reinterpret_cast<uintptr_t>(pkt);
            if (at >= start) {
                uintptr_t x = at - start;
                if (x % PKT_SLOT_SIZE == 0 && x / PKT_SLOT_SIZE < uintptr_t(p.total))
                    return before + int(x / PKT_SLOT_SIZE) + 1;
            }
        }
        before += p.total;
    }
    return 0;
}

// The packet of an id, null when the id names no slot or a slot in its pool.
uint8_t *PH_PacketOfId(int id)
{
    if (id <= 0)
        return nullptr;
    int at = id - 1;
    for (int i = 0; i < 2; i++) {
        Pool &p = g.pools[i];
        if (at < p.total) {
            if (!p.base)
                return nullptr;
            PacketSlot *s = reinterpret_cast<PacketSlot *>(p.base + size_t(at) * PKT_SLOT_SIZE);
            return s->state == 0 ? nullptr : s->buf;
        }
        at -= p.total;
    }
    return nullptr;
}

void PH_FreePacket(uint8_t *pkt)
{
    if (!pkt)
        return;
    Guard lock;
    free_slot(PH_Slot(pkt));
}

int PH_PutPacket(uint8_t *pkt)
{
    Guard lock;
    PacketSlot *s = PH_Slot(pkt);
    bool hp = (pkt[2] & 0x40) != 0;
    uint32_t dest;
    memcpy(&dest, pkt + 3, 4);
    int h = lookup(dest);
    bool fromHost = !(s->prio & 0x40);
    if (h < 0 && !g.configSeen && fromHost) {
        pkt[5] = 127;
        pkt[6] = 127;
        if (!(pkt[2] & 0x04) && g.addrFlags != 0x20) {
            // A host without packet versions: legacy addressing for good.
            g.addrFlags = 0x20;
            g.extMask = 0x80808000u;
            g.addrTagType = 8;
        }
        if (g.extMask) {
            for (int i = 0; i < 3; i++)
                pkt[3 + i] &= 0x7F;
            for (int i = 0; i < 4; i++)
                pkt[7 + i] &= uint8_t(~(g.extMask >> (8 * i)));
        }
        memcpy(&dest, pkt + 3, 4);
        h = lookup(dest);
    }
    if (h < 0 && fromHost && is_local_module(pkt[5])) {
        // A host packet for a {facility, channel} nobody registered here:
        // queued back to the driver it would loop once the driver routes
        // whole facilities.
        return -3;
    }
    bool created = false;
    if (h < 0) {
        h = map_add(dest);
        if (h < 0)
            return -1;
        created = true;
    }
    PhQueue &q = g.queues[h];
    if (created && g.flowActive)
        adminSendHostAddress(PH_WordAddr(dest));
    if (!q.local && g.extMask) {
        for (int i = 0; i < 4; i++) {
            pkt[3 + i] |= uint8_t(g.extMask >> (8 * i));
            pkt[7 + i] |= uint8_t(g.extMask >> (8 * i));
        }
    }
    bool wasEmpty = hp ? q.hHead == nullptr : q.nHead == nullptr;
    s->prio = uint8_t((s->prio & 0xC0) | (hp ? 1 : 0));
    append(q, s, hp);
    if (!hp && q.local && s->charged < 0 && q.channel < PH_MAX_CHANNELS) {
        g.flowVal[q.channel]--;
        s->fcHandle = int16_t(h);
    }
    if (!q.local) {
        if (dest != PH_AddrWord(PhAddr{1, 1, 1, 1}))
            g.lastHost = dest;
        if (!q.onRing) {
            ring_insert(h);
            VCD_WakeMove2Host();
        }
    } else if (wasEmpty && q.osq) {
        uint16_t msg[4] = {ZQ_SRC_HOST_PACKET, q.channel, uint16_t(h), uint16_t(hp ? 1 : 0)};
        OSS_SendMessage(q.osq, msg, sizeof msg, 0);
    }
    return 0;
}

int PH_RegisterFacilityChan(int facility, int channel, int, int, OSS_QueueId osq)
{
    Guard lock;
    PhAddr a = {uint8_t(facility), uint8_t(channel), g.defAddr.module, g.defAddr.machine};
    uint32_t w = PH_AddrWord(a);
    if (lookup(w) >= 0)
        return -2;
    int h = map_add(w);
    if (h < 0)
        return -1;
    PhQueue &q = g.queues[h];
    q.local = 1;
    q.channel = uint16_t(channel);
    q.osq = osq;
    q.credPkts = q.credBytes = 0;
    if (channel < g.lowest)
        g.lowest = channel;
    if (channel > g.highest)
        g.highest = channel;
    if (facility >= 0 && facility < PH_MAX_FACILITY) {
        if (channel < g.facLow[facility])
            g.facLow[facility] = channel;
        if (channel > g.facHigh[facility])
            g.facHigh[facility] = channel;
    }
    return h;
}

int PH_NextVarnelCmd(void *record, int handle, const CPI_Entry *table, int hpOnly)
{
    {
        // Another task may be adding a queue (and the count) meanwhile.
        Guard lock;
        if (!valid_queue(handle) || !g.queues[handle].local)
            return -1;
    }
    PhQueue &q = g.queues[handle];
    for (;;) {
        PacketSlot *s = nullptr;
        PacketSlot **parse = nullptr;
        {
            Guard lock;
            for (int side = 0; side < 2 && !s; side++) {
                bool hp = side == 0;
                if (!hp && hpOnly)
                    return q.nHead || q.nParse ? VB_MORE : 0;
                parse = hp ? &q.hParse : &q.nParse;
                if (*parse) {
                    s = *parse;
                } else if ((s = dequeue(q, hp)) != nullptr) {
                    if (PP_ParseHdr(s->buf) != 0) {
                        // Dropped whole, nothing of it dispatched; the
                        // packets behind it are taken at once.
                        free_slot(s);
                        s = nullptr;
                        side--;
                        continue;
                    }
                    *parse = s;
                }
            }
            if (!s)
                return 0;
        }
        int r;
        do
            r = PP_ParseCmd(record, s->buf, table);
        while (r == VB_MORE);
        if (r == VB_KEPT) {
            // The handler took the packet (a DATA packet it consumes later,
            // or one it freed already): it is no longer this queue's.
            Guard lock;
            *parse = nullptr;
            continue;
        }
        if (r == 0 || r == VB_MALFORMED || r == VB_DROPREST) {
            Guard lock;
            *parse = nullptr;
            free_slot(s);
            continue;
        }
        // Held under parse, and nothing behind it taken: after -103 the
        // same command comes again at the next call, after -104 (a command
        // done that stops the channel's intake, as a play drain does) or a
        // handler's own code the command after it.
        return r;
    }
}

uint8_t *PH_FetchBadPacket(int handle)
{
    Guard lock;
    if (!valid_queue(handle) || !g.queues[handle].local)
        return nullptr;
    PhQueue &q = g.queues[handle];
    PacketSlot *s = q.hParse ? q.hParse : q.nParse;
    if (q.hParse)
        q.hParse = nullptr;
    else
        q.nParse = nullptr;
    return s ? s->buf : nullptr;
}

uint8_t *PH_FetchHostPacket(void)
{
    Guard lock;
    PhQueue &a = g.queues[kAnchor];
    if (a.ringNext == kAnchor) {
        g.ringCur = kAnchor;
        return nullptr;
    }
    uint32_t now = now_ms();
    // Once round the ring, starting after the current position.
    int count = 0;
    for (int h = a.ringNext; h != kAnchor; h = g.queues[h].ringNext)
        count++;
    int h = g.queues[g.ringCur].ringNext;
    for (int i = 0; i < count; i++) {
        if (h == kAnchor)
            h = a.ringNext;
        PhQueue &q = g.queues[h];
        int next = q.ringNext;
        if (q.refusedAt && now - q.refusedAt < 50) {
            h = next;
            continue;
        }
        q.refusedAt = 0;
        if (q.hHead) {
            g.ringCur = h;
            return q.hHead->buf;
        }
        if (q.nHead && q.credPkts != 0) {
            int need = PB_Length(q.nHead->buf);
            if (q.credBytes >= need) {
                g.ringCur = h;
                return q.nHead->buf;
            }
        }
        if (!q.hHead && !q.nHead)
            ring_remove(h);
        h = next;
    }
    g.ringCur = kAnchor;
    return nullptr;
}

void PH_Reject(void)
{
    Guard lock;
    if (g.ringCur != kAnchor)
        g.queues[g.ringCur].refusedAt = now_ms();
}

void PH_Delivered(uint8_t *pkt) { PH_Finished(pkt, 1); }

void PH_Finished(uint8_t *pkt, int delivered)
{
    Guard lock;
    PacketSlot *s = PH_Slot(pkt);
    PhQueue &q = g.queues[g.ringCur];
    bool hp;
    if (g.ringCur != kAnchor && q.hHead == s)
        hp = true;
    else if (g.ringCur != kAnchor && q.nHead == s)
        hp = false;
    else {
        crash("host pointer error p=%8x, hpque=%8x, npque=%8x", unsigned(reinterpret_cast<uintptr_t>(pkt)),
              unsigned(reinterpret_cast<uintptr_t>(q.hHead)), unsigned(reinterpret_cast<uintptr_t>(q.nHead)));
        return;
    }
    dequeue(q, hp);
    if (delivered)
        q.movedAt = now_ms();
    if (!delivered) {
        // Lost on the way: the host session got nothing, so its credits
        // stay; its queue rests as after a refusal.
        q.refusedAt = now_ms();
    } else if (!hp) {
        if (q.credPkts != kUnlimited)
            q.credPkts--;
        if (q.credBytes != kUnlimited)
            q.credBytes -= PB_Length(pkt);
    }
    free_slot(s);
}

void PH_WakeMove2Host(void) { VCD_WakeMove2Host(); }

uint32_t PH_GetQMap(int facility, int *highest, int *lowest)
{
    Guard lock;
    if (facility < 0 || facility >= PH_MAX_FACILITY)
        return 0;
    if (highest)
        *highest = g.facHigh[facility];
    if (lowest)
        *lowest = g.facLow[facility];
    return PH_AddrWord(PhAddr{uint8_t(facility), 255, g.defAddr.module, g.defAddr.machine}) | g.extMask;
}

uint32_t PH_GetQMap2(int restart, uint32_t *bytes, uint32_t *packets)
{
    static int cursor = 0;
    Guard lock;
    if (restart == 0)
        cursor = 0;
    for (; cursor < g.mapCount; cursor++) {
        PhQueue &q = g.queues[g.mapHandle[cursor]];
        if (!q.local || !q.changed || q.channel >= PH_MAX_CHANNELS || g.flowVal[q.channel] <= 0)
            continue;
        q.changed = 0;
        uint32_t n = uint32_t(g.flowVal[q.channel]);
        uint8_t fac = uint8_t(q.addr);
        if (fac < PH_MAX_FACILITY && !g.typeFlag[fac] && n > 4)
            n /= 2;
        if (packets)
            *packets = n;
        if (bytes)
            *bytes = n * 1024;
        cursor++;
        return q.addr | g.extMask;
    }
    return 0;
}

void PH_MarkChanged(uint32_t address)
{
    Guard lock;
    int h = lookup(address & ~g.extMask);
    if (h >= 0 && g.queues[h].local)
        g.queues[h].changed = 1;
}

void PH_FlowControlUpDate(uint32_t address, uint32_t bytes, uint32_t packets)
{
    Guard lock;
    int h = lookup(address);
    if (h < 0)
        return;
    g.queues[h].credBytes = bytes > uint32_t(INT32_MAX) ? INT32_MAX - 1 : int32_t(bytes);
    g.queues[h].credPkts = packets > uint32_t(INT32_MAX) ? INT32_MAX - 1 : int32_t(packets);
    if ((g.queues[h].nHead || g.queues[h].hHead) && !g.queues[h].local)
        VCD_WakeMove2Host();
}

int PH_DelQmap(uint32_t address)
{
    Guard lock;
    int i = map_find(address);
    if (i < 0) {
        fprintf(stderr, "No such Qmap: %X !\n", address);
        return 0;
    }
    int h = g.mapHandle[i];
    PhQueue &q = g.queues[h];
    if (h == g.ringCur)
        return -1;
    if (q.local)
        return 0; // a facility queue stays for the life of the board
    ring_remove(h);
    PacketSlot *lists[2] = {q.hHead, q.nHead};
    for (PacketSlot *s : lists)
        while (s) {
            PacketSlot *n = s->next;
            free_slot(s);
            s = n;
        }
    memmove(&g.mapAddr[i], &g.mapAddr[i + 1], size_t(g.mapCount - i - 1) * sizeof g.mapAddr[0]);
    memmove(&g.mapHandle[i], &g.mapHandle[i + 1], size_t(g.mapCount - i - 1) * sizeof g.mapHandle[0]);
    g.mapCount--;
    memset(&q, 0, sizeof q);
    g.freeHandles[g.freeCount++] = int16_t(h);
    return 0;
}

void PH_FCInit(void)
{
    Guard lock;
    g.flowActive = false;
    for (int i = g.mapCount - 1; i >= 0; i--) {
        if (i >= g.mapCount)
            continue;
        if (!g.queues[g.mapHandle[i]].local)
            PH_DelQmap(g.mapAddr[i]);
    }
}

void PH_FixQueues(uint8_t module, uint8_t machine)
{
    Guard lock;
    g.configSeen = true;
    g.defAddr.module = module;
    g.defAddr.machine = machine;
    for (int i = 0; i < g.mapCount; i++) {
        PhQueue &q = g.queues[g.mapHandle[i]];
        if (!q.local)
            continue;
        PhAddr a = PH_WordAddr(q.addr);
        a.module = module;
        a.machine = machine;
        q.addr = PH_AddrWord(a);
        g.mapAddr[i] = q.addr;
    }
    sort_map();
}

void PH_SetFlowActive(int on)
{
    Guard lock;
    g.flowActive = on != 0;
}

uint8_t PH_AddrFlags(void) { return g.addrFlags; }
uint32_t PH_ExtMask(void) { return g.extMask; }
uint8_t PH_AddrTagType(void) { return g.addrTagType; }
PhAddr PH_DefaultAddr(void) { return g.defAddr; }

void PH_SetAdminAddrs(PhAddr host, PhAddr board)
{
    Guard lock;
    g.hostAdmin = host;
    g.boardAdmin = board;
}
PhAddr PH_HostAdminAddr(void) { return g.hostAdmin; }
PhAddr PH_BoardAdminAddr(void) { return g.boardAdmin; }
uint32_t PH_LastHostSession(void) { return g.lastHost; }

void PH_GetStats(PhStats *st)
{
    Guard lock;
    st->mainFree = g.pools[0].freeCount + (g.crashSlot ? 1 : 0);
    st->secondFree = g.pools[1].freeCount;
    st->mainTotal = g.pools[0].total;
    st->secondTotal = g.haveSecond ? g.pools[1].total : 0;
}

// The credit and flow values change under the handler's lock as the host
// delivers packets; facility tasks read them under it too (the lock is
// recursive, so a caller that holds it already may ask).
int PH_Credit(int channel)
{
    if (channel < 0 || channel >= PH_MAX_CHANNELS)
        return 0;
    if (!g.lock)
        return g.credit[channel];
    Guard lock;
    return g.credit[channel];
}

int PH_FlowValue(int channel)
{
    if (channel < 0 || channel >= PH_MAX_CHANNELS)
        return 0;
    if (!g.lock)
        return g.flowVal[channel];
    Guard lock;
    return g.flowVal[channel];
}

int PH_HostCredit(uint32_t address, int *bytes)
{
    Guard lock;
    int h = lookup(address);
    if (h < 0)
        return -1;
    if (bytes)
        *bytes = g.queues[h].credBytes;
    return g.queues[h].credPkts;
}

int PH_HandleOf(uint32_t address)
{
    Guard lock;
    return lookup(address);
}

// The crash event: EVENT 127 with tag 127 = 255 and the text; the reserved
// slot goes out and a new one is reserved.
int PH_SendCrashEvent(const char *text, int hostLinkVariant)
{
    if (!g.lock)
        return -1;
    Guard lock;
    if (!g.built)
        return -1;
    PhAddr targets[2];
    int n = 0;
    uint32_t admin = PH_AddrWord(g.hostAdmin);
    bool otherSession = g.lastHost && g.lastHost != admin;
    if (admin && (!hostLinkVariant || otherSession))
        targets[n++] = g.hostAdmin;
    if (!hostLinkVariant && otherSession)
        targets[n++] = PH_WordAddr(g.lastHost);
    int sent = -1;
    for (int i = 0; i < n; i++) {
        if (!g.crashSlot)
            g.crashSlot = report_slot(); // one the reserve kept back before
        PacketSlot *s = g.crashSlot;
        if (!s)
            break;
        g.crashSlot = report_slot();
        uint8_t *p = s->buf;
        PB_FormHeader(p, 0x40, &targets[i], &g.boardAdmin);
        PB_AddCmd(p, 8, 127);
        PB_AddTag(p, 127, 1, 0, 255);
        size_t len = strlen(text) + 1;
        PB_AddTag(p, 126, 0x10, int(len), reinterpret_cast<uintptr_t>(text));
        PB_FinishCmd(p, 0);
        if (PH_PutPacket(p) != 0)
            free_slot(s);
        else
            sent = 0;
    }
    return sent;
}

} // extern "C"
