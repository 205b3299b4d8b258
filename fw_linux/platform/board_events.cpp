// Board-event notification: host sessions register, per notify type and
// channel, for line alarms and errors of the stream ports, bus clock
// changes, temperature, board state, the Ethernet link and the RTP, RTCP and
// secure RTP events of a channel; the admin task turns internal reports into
// EVENT BOARD_NOTIFY packets and sends a copy to every registered address.
//
// At most eight addresses. The registrations are one bit per address, type
// and channel: block g of the table covers channels 8g + 2 to 8g + 9, and
// its byte a * 29 + t has bit (channel - 2) mod 8 set when address slot a
// is registered for type t on that channel.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admin.h"
#include "pkt.h"

extern "C" int IPS_Ioctl(int code, void *argument);

namespace {

constexpr int kSlots = 8;
constexpr int kTypes = 29; // notify types 0 to 28
constexpr int kBlock = kSlots * kTypes;
constexpr int kBusy = -105;

enum : int {
    T_UNIT = 47, T_NETWORK_ERROR = 48, T_NETWORK_ALARM = 49, T_H110_CLOCK_STATUS = 50, T_BOARD_NOTIFY_TYPE = 46,
    T_SPEED = 74, T_DUPLEX = 75, T_UNITNUM = 79, T_JITTER_DEPTH = 80, T_ENET_LINK_STATUS = 81,
    T_ENET_FAILOVER_UNIT = 82, T_CONTINUED = 116, T_CONTINUATION = 117, T_ERROR_MESSAGE = 126, T_ERROR_VALUE = 127,
    T_RTCP_REPORT_DATA = 205, T_RTP_RX_NEW_PAYLOAD = 206,
};
enum : int { E_BOARD_NOTIFY = 16, E_ERROR_REPORT = 127 };

// A part of an RTCP report in one event: what fits a packet with the
// event's other tags.
constexpr uint32_t kRtcpPart = 914;

struct Ben {
    int actChan = 0;            // benActChan: channel groups of 8
    uint8_t *table = nullptr;   // actChan blocks of kBlock bytes
    uint32_t addr[kSlots] = {}; // 0: free
    int addrCount[kSlots] = {}; // registrations of each address
    // Registrations of each type: changed on the admin task, asked for by
    // BEN_NotifyEnabled from any task.
    std::atomic<int> enabled[kTypes] = {};
    bool enetReporting = false;
    int lastLinkStatus = 0;
};
Ben g_ben;

int max_channel() { return 8 * g_ben.actChan + 1; }

bool in_range(int type, int channel)
{
    return g_ben.table && channel >= 2 && channel <= max_channel() && type >= 1 && type <= 28;
}

uint8_t &cell(int slot, int type, int channel)
{
    int g = (channel - 2) / 8;
    return g_ben.table[g * kBlock + slot * kTypes + type];
}

uint8_t bit_of(int channel) { return uint8_t(1u << ((channel - 2) % 8)); }

int slot_of(uint32_t address)
{
    for (int a = 0; a < kSlots; a++)
        if (g_ben.addr[a] == address)
            return a;
    return -1;
}

void send(uint8_t *p)
{
    PB_FinishCmd(p, 0);
    if (PH_PutPacket(p) != 0)
        PH_FreePacket(p);
}

// ERROR_REPORT to an address from the board's admin address, on admin
// channel 1's credit: ERROR_VALUE, and a message when given (no NUL).
void error_report(uint32_t address, int value, const char *message)
{
    PhAddr to = PH_WordAddr(address), from = PH_BoardAdminAddr();
    uint8_t *p = PH_AllocPacketRequired(1, 0, &to, &from);
    if (!p)
        return;
    PB_AddCmd(p, 8, E_ERROR_REPORT);
    PB_AddTag(p, T_ERROR_VALUE, 1, 0, uint32_t(value));
    if (message)
        PB_AddTag(p, T_ERROR_MESSAGE, 0x10, int(strlen(message)), reinterpret_cast<uintptr_t>(message));
    send(p);
}

// Forgets every registration of a slot and frees it.
void free_slot(int a)
{
    for (int g = 0; g < g_ben.actChan; g++)
        for (int t = 0; t < kTypes; t++) {
            uint8_t &c = g_ben.table[g * kBlock + a * kTypes + t];
            for (int b = 0; b < 8; b++)
                if (c & (1u << b))
                    g_ben.enabled[t]--;
            c = 0;
        }
    g_ben.addr[a] = 0;
    g_ben.addrCount[a] = 0;
}

uint16_t get16(const uint8_t *m, int at)
{
    uint16_t v;
    memcpy(&v, m + at, 2);
    return v;
}
uint32_t get32(const uint8_t *m, int at)
{
    uint32_t v;
    memcpy(&v, m + at, 4);
    return v;
}

// An EVENT BOARD_NOTIFY template on admin channel 1's credit from the
// board's admin address; its destination is set per registered address.
uint8_t *begin_notify(int type)
{
    PhAddr from = PH_BoardAdminAddr();
    uint8_t *p = PH_AllocPacketRequired(1, 0, &from, &from);
    if (!p)
        return nullptr;
    PB_AddCmd(p, 8, E_BOARD_NOTIFY);
    PB_AddTag(p, T_BOARD_NOTIFY_TYPE, 0, 0, uint32_t(type));
    return p;
}

void rtcp_report(const uint8_t *m)
{
    BenRtcpMessage msg;
    memcpy(&msg, m, sizeof msg);
    int count = msg.count > 10 ? 10 : msg.count;
    for (int i = 0; msg.entries && i < count; i++) {
        const BenRtcpEntry &e = msg.entries[i];
        for (uint32_t at = 0; at < e.length;) {
            uint32_t n = e.length - at > kRtcpPart ? kRtcpPart : e.length - at;
            uint8_t *p = begin_notify(e.type);
            if (!p)
                break; // the rest of this entry is skipped
            PB_AddTag(p, T_UNITNUM, 1, 0, msg.channel);
            if (at + n < e.length)
                PB_AddTag(p, T_CONTINUATION, 2, 0, 1);
            if (at > 0)
                PB_AddTag(p, T_CONTINUED, 2, 0, 1);
            PB_AddTag(p, T_RTCP_REPORT_DATA, 0, int(n), reinterpret_cast<uintptr_t>(e.data + at));
            PB_FinishCmd(p, 0);
            BEN_NotifyEvent(e.type, p, msg.channel);
            at += n;
        }
    }
    if (msg.release && msg.context)
        msg.release(msg.context);
}

} // namespace

extern "C" {

int BEN_TableInit(void)
{
    free(g_ben.table);
    g_ben.table = nullptr;
    memset(g_ben.addr, 0, sizeof g_ben.addr);
    memset(g_ben.addrCount, 0, sizeof g_ben.addrCount);
    for (std::atomic<int> &e : g_ben.enabled)
        e = 0;
    g_ben.enetReporting = false;
    g_ben.lastLinkStatus = 0;
    g_ben.actChan = (ADM_ActiveChannels() + 7) / 8;
    g_ben.table = static_cast<uint8_t *>(calloc(size_t(g_ben.actChan ? g_ben.actChan : 1), kBlock));
    // The registry holds no stream port and no bus on this board: the
    // port and bus lists stay empty.
    return g_ben.table ? 0 : -1;
}

int BEN_RegisterEvent(int type, uint32_t address, int channel)
{
    if (!in_range(type, channel) || address == 0) {
        fprintf(stderr, "Error:event notify, channel=%d\n", channel);
        return kBusy;
    }
    int a = slot_of(address);
    if (a < 0) {
        a = slot_of(0);
        if (a < 0) {
            error_report(address, 0x103, "Exceed Max # of App.");
            return kBusy;
        }
        g_ben.addr[a] = address;
    }
    uint8_t &c = cell(a, type, channel);
    if (!(c & bit_of(channel))) {
        c |= bit_of(channel);
        g_ben.addrCount[a]++;
        g_ben.enabled[type]++;
    }
    // Types 1 and 2 watch the stream ports and type 3 the buses: this board
    // has none, so there is no current state to send.
    if (type == 6)
        BEN_LinkStatusReq(1);
    return 0;
}

void BEN_UnregisterEvent(int type, uint32_t address, int channel)
{
    if (!in_range(type, channel) || address == 0)
        return;
    int a = slot_of(address);
    if (a < 0)
        return;
    uint8_t &c = cell(a, type, channel);
    if (!(c & bit_of(channel)))
        return;
    c &= uint8_t(~bit_of(channel));
    g_ben.enabled[type]--;
    if (--g_ben.addrCount[a] == 0)
        g_ben.addr[a] = 0;
    if (type == 6 && g_ben.enabled[6] == 0)
        BEN_LinkStatusReq(0);
}

void BEN_NotifyEvent(int type, uint8_t *event, int channel)
{
    if (!event)
        return;
    if (!in_range(type, channel)) {
        fprintf(stderr, "Error:event notify, channel=%d\n", channel);
        PH_FreePacket(event);
        return;
    }
    PhAddr from = PH_BoardAdminAddr();
    memcpy(event + 7, &from, 4);
    int len = PB_Length(event);
    for (int a = 0; a < kSlots; a++) {
        if (!g_ben.addr[a] || !(cell(a, type, channel) & bit_of(channel)))
            continue;
        PhAddr to = PH_WordAddr(g_ben.addr[a]);
        uint8_t *copy = PH_AllocDataPacket(1, 0, &to, &from);
        if (!copy) {
            // The address cannot be served: it loses its registrations and
            // hears why; nobody after it is served this time.
            uint32_t lost = g_ben.addr[a];
            free_slot(a);
            PH_FreePacket(event);
            error_report(lost, 6, nullptr);
            return;
        }
        memcpy(copy, event, size_t(len));
        memcpy(copy + 3, &to, 4);
        if (PH_PutPacket(copy) != 0)
            PH_FreePacket(copy);
    }
    PH_FreePacket(event);
}

int BEN_NotifyEnabled(int type) { return type >= 0 && type < kTypes ? g_ben.enabled[type].load() : 0; }

void BEN_DropAddr(uint32_t address)
{
    if (address == 0 || slot_of(address) < 0)
        return;
    for (int t = 1; t <= 28; t++)
        for (int c = 2; c <= ADM_ActiveChannels() + 1; c++)
            BEN_UnregisterEvent(t, address, c);
}

void BEN_LinkStatusReq(int on)
{
    struct {
        uint32_t unit, value;
    } arg = {0, uint32_t(on ? 1 : 0)};
    if (on) {
        g_ben.lastLinkStatus = !g_ben.lastLinkStatus;
        g_ben.enetReporting = true;
        IPS_Ioctl(20, &arg);
    } else {
        g_ben.enetReporting = false;
        IPS_Ioctl(20, &arg);
    }
}

int BEN_LinkReporting(void) { return g_ben.enetReporting ? 1 : 0; }

void BEN_ProcessBoardEventMsg(const uint8_t *m)
{
    uint32_t kind = get32(m, 2);
    uint16_t unit = get16(m, 6);
    if (kind < 6 || kind > 28 || (kind >= 14 && kind <= 17) || kind == 21)
        return;
    if (kind == 13) {
        rtcp_report(m);
        return;
    }
    uint8_t *p = begin_notify(int(kind));
    if (!p)
        return;
    int channel = unit;
    switch (kind) {
    case 6: {
        uint16_t status = get16(m, 8);
        PB_AddTag(p, T_ENET_LINK_STATUS, 0, 0, status);
        if (status == 2)
            PB_AddTag(p, T_ENET_FAILOVER_UNIT, 0, 0, get16(m, 10));
        if (status == 1) {
            PB_AddTag(p, T_SPEED, 0, 0, get16(m, 10));
            PB_AddTag(p, T_DUPLEX, 0, 0, get16(m, 12));
        }
        g_ben.lastLinkStatus = status;
        channel = 2;
        break;
    }
    case 7:
    case 11:
    case 12:
        PB_AddTag(p, T_JITTER_DEPTH, 2, 0, get32(m, 10));
        break;
    default:
        break;
    }
    PB_AddTag(p, T_UNITNUM, 1, 0, unit);
    if (kind == 18)
        PB_AddTag(p, T_RTP_RX_NEW_PAYLOAD, 2, 0, get32(m, 10));
    PB_FinishCmd(p, 0);
    BEN_NotifyEvent(int(kind), p, channel);
}

void BEN_ProcessBusClockingMsg(const uint8_t *m)
{
    if (!BEN_NotifyEnabled(3))
        return;
    uint8_t *p = begin_notify(3);
    if (!p)
        return;
    PB_AddTag(p, T_UNIT, 1, 0, 0);
    PB_AddTag(p, T_H110_CLOCK_STATUS, 2, 0, get32(m, 2));
    PB_FinishCmd(p, 0);
    BEN_NotifyEvent(3, p, 2);
}

void BEN_ProcessTelephStreamMsg(const uint8_t *)
{
    // Link-status messages name a stream port; the board has none in its
    // registry, so no message concerns a known port.
}

} // extern "C"
