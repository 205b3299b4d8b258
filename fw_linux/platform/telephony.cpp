// The telephony facility (facility 8): task "TELEPHONY_" on queue
// "TELEPHONYQ". Channel 1 is the board, channel 2 the bus, channel p + 3
// port p (one per stream resource). It answers the hardware list,
// controller resets, port and bus parameters, timed signalling-bit changes,
// signalling-bit monitors with per-listener subscriptions, line
// coefficients and the board's network configuration and statistics. The
// virtual board registers no stream and no bus, so in practice it has
// channels 1 and 2 and refuses what needs a port.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admin.h"
#include "fwutil.h"
#include "llist.h"
#include "mm.h"
#include "ods.h"
#include "oss.h"
#include "pkt.h"
#include "resreg.h"
#include "telephony.h"
#include "timer_svc.h"
#include "udp.h"
#include "vb_start.h"

namespace {

// Tag ids. The type that goes with them in the parse tables and in PB_AddTag sets the size of the
// value: 0 is one byte, 1 two bytes, 2 four bytes, and 3 opens a list that PB_FinishList closes.
enum : int {
    T_BUS_CLK = 3, T_MVIP_SEC8K = 4, T_LINE_TYPE = 5, T_CLK_CONFIG = 6, T_LINE_CODING = 7, T_LINE_LOOPBACK = 8,
    T_SIGNAL_MODE = 9, T_FACILITIES_DATA_LINK = 10, T_T1_SIGNAL_PROTOCOL = 11, T_T1_LINE_BUILD_OUT = 13,
    T_HARDWARE_DESC = 15, T_PORT_UNIT = 16, T_PORT_TYPES = 18, T_LINE_ENCODING = 19, T_PORT_TYPE = 20,
    T_BUS_SPEED = 21, T_SIG_STATE_OUT_0 = 31, T_SIG_DURATION_OUT_0 = 32, T_SIG_STATE_OUT_1 = 33,
    T_TIME_SLOT = 36, T_STREAM = 37, T_SIG_DURATION_IN_0 = 38, T_SIG_STATE_IN_1 = 39, T_SIG_STATE_IN_0 = 40,
    T_MONITOR_RX_BITS = 57, T_MONITOR_TX_BITS = 58, T_LINE_COEFFICIENTS = 59, T_BIT_RATE = 60,
    T_INPUT_GAIN = 61, T_OUTPUT_GAIN = 62, T_UNIT = 63, T_ADDRESS_FAMILY = 64, T_LOCAL_ADDRESS = 65,
    T_NETMASK = 66, T_GATEWAY1 = 67, T_SPEED = 68, T_DUPLEX = 69, T_FULLDUP_FLOW_CTRL = 70, T_ARP_TIMEOUT = 72,
    T_FLUSH_ARP = 73, T_REPORT_MASK = 74, T_DOT3X_INDEX = 75, T_IFXINDEX = 91, T_IFPHYSADDRESS = 103,
    T_ATPHYSADDRESS = 110, T_ATNETADDRESS = 111, T_ARP_TABLE = 112, T_ARP_ENTRY = 113, T_LINE_IMPEDANCE = 114,
    T_CAPABILITIES = 118, T_RESULT_CODE = 120,
};
// Event codes, sent as the command code of a reply. They do not run parallel to the request modes
// below: mode 7, for example, is answered with event 10 and mode 9 with event 11.
enum : int {
    E_HARDWARE_LIST = 2, E_CONTROLLER_RESET_DONE = 3, E_SIGNALING_DONE = 4, E_SIG_MON_STARTED = 6,
    E_SIG_MON_FINISHED = 7, E_SIG_STATE = 9, E_PARAMS_SAVED = 10, E_LINE_COEFFICIENTS = 11,
    E_NETWORK_CONFIG_DONE = 12, E_NETWORK_CONFIG_INFO = 13, E_NETWORK_CONFIG_SAVED = 14,
    E_NET_QUERY_RESPONSE = 15, E_CAPABILITIES_LIST = 126, E_ERROR_REPORT = 127,
};
// Request modes, which h_request reads from the spec of the command and uses to pick its case.
enum : int {
    R_RESOURCE_LIST = 2, R_RESET_CONTROLLER = 3, R_SIGNALING = 4, R_PARAMS_SAVE = 7, R_DOWNLOAD_COEFF = 8,
    R_UPLOAD_COEFF = 9, R_NETWORK_CONFIG_SET = 10, R_NETWORK_CONFIG_GET = 11, R_NETWORK_CONFIG_SAVE = 12,
    R_NET_QUERY = 13, R_GET_CAPABILITIES = 127,
};
// The one spec that h_start and h_finish accept; with another value they return VB_DROPREST.
constexpr int kSigMon = 2;
// Marks record 0, which stands for no channel; record_of refuses that index.
constexpr uint32_t kSentinel = 0xbeefbabeu;

// One subscriber of a port. The address is the key, so a host has at most one entry per channel
// and repeated starts only add bits to it. An entry whose two masks have both become 0 goes back
// to the free list.
struct Listener {
    uint32_t address;
    uint32_t tx; // bit n: B-channel n
    uint32_t rx;
};

#pragma pack(push, 1)
// Packed because the layout itself is used: IPS_Ioctl fills the struct directly, and its first 24
// bytes go to and from the stored network record. Those bytes run from localAddress through pad
// (offsets 0 to 21) plus the first two bytes of unit; flushArp at offset 26 is outside. Moving a
// field changes what an already stored record means.
struct NetConfig {
    uint32_t localAddress, netmask, gateway1, arpTimeout;
    uint16_t family;
    uint8_t speed, duplex, flowCtrl;
    uint8_t pad;
    uint32_t unit;
    uint8_t flushArp;
};
#pragma pack(pop)

// The state of one channel, and also the target of the tag parser: the tables below hold offsets
// into this struct, so a handler puts defaults into the fields, parses, and then reads them back.
// Records come from calloc and start out as all zeros.
struct TelChannel {
    int queue;
    // Taken from the packet by h_start, h_finish and h_request before they build a reply; begin
    // and begin_net address the outgoing packet with them.
    PhAddr own, reply;
    uint32_t channel;
    int32_t portIndex; // channel - 2
    void *resource;    // the bus for channel 2, the port's stream, none for channel 1
    uint32_t trace;
    // One timer per B-channel, null while no signalling request is running there. on_timer relies
    // on the null to ignore an expiry nobody waits for.
    TsTimer *timers[32];
    // The state each B-channel is to take when its timer expires.
    uint8_t pending[32];
    // Entries in use. A node moves between this list and the free list below and is in one of them
    // at a time.
    DLList *listeners;
    LList *freeListeners;
    // The union of the masks of all listeners: a bit is set exactly while the facility itself
    // monitors that B-channel in that direction. The add, remove and cancel functions keep it so.
    uint32_t rxMask, txMask;
    // One scratch cell shared by all port and bus parameters. That works because param_post hands
    // a value on before the next tag is parsed.
    uint32_t paramValue;
    NetConfig net;
    int16_t reportMask;
    uint32_t dot3xIndex, ifxIndex;
    // the request being parsed
    uint8_t timeSlot, sigOut0, sigOut1, monRx, monTx;
    uint32_t sigDuration;
    LineCoefficients coeff;
};

// The state shared by the whole facility. Telephony_InitStart sets the channel count and the
// queue, Telephony_InitFinish the rest; until then rec and map are null, which is why the lookups
// test for it.
struct Facility {
    OSS_QueueId queue = 0;
    int ports = 0;
    int channels = 0; // the board's media channels
    TelChannel *rec = nullptr; // ports + 3 records; 0 the sentinel
    BusResource *bus = nullptr;
    // Indexed by media channel number minus 2, giving the port and the B-channel on it; 255 in
    // both means that no port carries the channel.
    struct MapEntry {
        uint8_t port, bch;
    } *map = nullptr;
};
Facility g;

// A console line of the facility, formatted here: the board's own
// formatter ignores the zero flag that the channel numbers need.
void tel_show(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void tel_show(const char *fmt, ...)
{
    char line[DBG_LINE_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // The finished text goes through "%s" so that a percent sign in it is not taken for a format
    // again.
    dbg_show("%s", line);
}

// A host address as the listeners keep it: without the extension bits, as
// the admin facility's address drop names it.
uint32_t host_word(PhAddr a) { return PH_AddrWord(a) & ~PH_ExtMask(); }

// The bits are those of TEL_TraceSet: 0x8000 errors, 1 events, 2 requests, 4 configuration, 8
// monitor lists.
bool trace_on(const TelChannel *c, uint32_t bit) { return c && (c->trace & bit); }

// Turns a channel number from a message or packet into its record. Valid numbers are 1 to ports +
// 2, so with no port only 1 and 2 pass; others, and calls before the records exist, give null,
// which callers must test.
TelChannel *record_of(int channel)
{
    return g.rec && channel >= 1 && channel <= g.ports + 2 ? &g.rec[channel] : nullptr;
}

// Null for channels 1 and 2. The test matters because the resource of channel 2 is a bus, and the
// cast would turn it into a stream.
TelephStreamResource *port_of(const TelChannel *c)
{
    return c->channel >= 3 ? static_cast<TelephStreamResource *>(c->resource) : nullptr;
}

// The id of the tag being parsed.
int current_tag(uint8_t *pkt)
{
    // Two numbers stand at tagPos, each of one or two bytes. Bit 7 of the first byte says that a
    // second follows, and the low seven bits come first: 0x83 0x01 reads as 3 + (1 << 7) = 131.
    const PacketSlot *s = PH_Slot(pkt);
    int p = s->tagPos;
    auto ext = [&](void) {
        int v = pkt[p] & 0x7F;
        if (pkt[p++] & 0x80)
            v |= (pkt[p++] & 0x7F) << 7;
        return v;
    };
    // The first number is read only to step over it; its length varies, so the id cannot be found
    // at a fixed offset.
    ext();
    return ext();
}

// Names for the trace lines only. The bus flag is needed because one id has two names: 19 is
// "BusEncoding" on the bus and "LineEncoding" on a port.
const char *param_name(int id, bool bus)
{
    if (bus) {
        switch (id) {
        case 47: return "H110NetRefSource";
        case 46: return "H110NetRefDrive";
        case 45: return "H110MasterRefFallback";
        case 44: return "H110MasterReference";
        case 43: return "H110SlaveSource";
        case 42: return "H110MasterDrive";
        case T_BUS_SPEED: return "BusSpeed";
        case T_PORT_TYPE: return "BusPortType";
        case T_LINE_ENCODING: return "BusEncoding";
        case T_T1_SIGNAL_PROTOCOL: return "BusSignalProtocol";
        case T_SIGNAL_MODE: return "BusSignalMode";
        case T_MVIP_SEC8K: return "MVIP_Sec8k";
        case T_BUS_CLK: return "BusClock";
        default: return "?";
        }
    }
    switch (id) {
    case T_LINE_IMPEDANCE: return "LineImpedance";
    case T_OUTPUT_GAIN: return "OutputGain";
    case T_INPUT_GAIN: return "InputGain";
    case T_BIT_RATE: return "BitRate";
    case T_LINE_ENCODING: return "LineEncoding";
    case T_PORT_TYPE: return "PortType";
    case T_T1_LINE_BUILD_OUT: return "LineBuildOut";
    case T_T1_SIGNAL_PROTOCOL: return "PortSignalProtocol";
    case T_FACILITIES_DATA_LINK: return "FacDataLink";
    case T_SIGNAL_MODE: return "PortSignalMode";
    case T_LINE_LOOPBACK: return "LineLoopback";
    case T_LINE_CODING: return "LineCoding";
    case T_CLK_CONFIG: return "ClockConfig";
    case T_LINE_TYPE: return "PortLineType";
    default: return "?";
    }
}

// SET: the value goes to the resource under the tag id; GET: the pre
// function reads it from there into the parameter value.
int param_pre(void *r, uint8_t *pkt)
{
    TelChannel *c = static_cast<TelChannel *>(r);
    // Cleared first, since a parameter may be only one or two bytes wide and the cell is shared:
    // the rest must not keep bytes of the previous value.
    c->paramValue = 0;
    // Verb 6 is the get command, as the row of h_get in telephCPI shows. For a set there is
    // nothing to fetch, and param_post does the work.
    if (PH_Slot(pkt)->verb != 6)
        return 0;
    int id = current_tag(pkt);
    int rc = c->channel == 2 ? getBusConfiguration(static_cast<BusResource *>(c->resource), uint32_t(id), &c->paramValue)
                             : getPortConfiguration(port_of(c), uint32_t(id), &c->paramValue);
    if (rc != 0 && trace_on(c, 0x8000))
        tel_show("Ex: Bad tag or value. rc=:%d\n", rc);
    if (trace_on(c, 4))
        tel_show("Tel Ch=%02d %s:x%x\n", int(c->channel), param_name(id, c->channel == 2), c->paramValue);
    // A refused tag is only traced. Returning 0 lets the parser go on with the remaining tags, and
    // a get then carries whatever is in paramValue, 0 if nothing was stored there.
    return 0;
}

// The counterpart for the set command: the parser has put the value into paramValue, and it is
// passed on here under the id of its tag. A refusal is traced and does not stop the command.
int param_post(void *r, uint8_t *pkt)
{
    TelChannel *c = static_cast<TelChannel *>(r);
    if (PH_Slot(pkt)->verb == 6)
        return 0;
    int id = current_tag(pkt);
    int rc = c->channel == 2 ? setBusConfiguration(static_cast<BusResource *>(c->resource), uint32_t(id), c->paramValue)
                             : setPortConfiguration(port_of(c), uint32_t(id), c->paramValue);
    if (rc != 0 && trace_on(c, 0x8000))
        tel_show("Ex: Bad tag or value. rc=:%d\n", rc);
    if (trace_on(c, 4))
        tel_show("Tel Ch=%02d %s:x%x\n", int(c->channel), param_name(id, c->channel == 2), c->paramValue);
    return 0;
}

// A table row for a resource parameter: it goes through paramValue, and the two hooks move it from
// or to the bus or port. The width must agree with the type.
#define PARAM(id, type, width) {id, type, int32_t(offsetof(TelChannel, paramValue)), param_pre, param_post, width}
// A table row for a value kept in the channel record itself, without hooks; the width is that of
// the field, so the type must be chosen to fit it.
#define FIELD(id, type, f) {id, type, int32_t(offsetof(TelChannel, f)), nullptr, nullptr, uint32_t(sizeof(((TelChannel *)0)->f))}

TPI_Entry SetPortInfo_TPI[] = {
    PARAM(T_LINE_TYPE, 0, 1), PARAM(T_CLK_CONFIG, 0, 1), PARAM(T_LINE_CODING, 0, 1), PARAM(T_LINE_LOOPBACK, 0, 1),
    PARAM(T_SIGNAL_MODE, 0, 1), PARAM(T_FACILITIES_DATA_LINK, 0, 1), PARAM(T_T1_SIGNAL_PROTOCOL, 0, 1),
    PARAM(T_T1_LINE_BUILD_OUT, 0, 1), PARAM(T_LINE_ENCODING, 0, 1), PARAM(T_BIT_RATE, 0, 1),
    PARAM(T_LINE_IMPEDANCE, 0, 1), PARAM(T_PORT_TYPE, 2, 4), PARAM(T_INPUT_GAIN, 1, 2), PARAM(T_OUTPUT_GAIN, 1, 2),
    TPI_END,
};
// Has as many rows as the set table and is empty until Telephony_InitFinish copies that table in,
// so a parameter added above can be read as well.
TPI_Entry GetPortInfo_TPI[sizeof SetPortInfo_TPI / sizeof SetPortInfo_TPI[0]];
TPI_Entry SetBusInfo_TPI[] = {
    PARAM(T_BUS_CLK, 0, 1), PARAM(T_MVIP_SEC8K, 0, 1), PARAM(T_SIGNAL_MODE, 0, 1), PARAM(T_T1_SIGNAL_PROTOCOL, 0, 1),
    PARAM(T_LINE_ENCODING, 0, 1), PARAM(T_BUS_SPEED, 0, 1), PARAM(42, 0, 1), PARAM(43, 0, 1), PARAM(44, 0, 1),
    PARAM(45, 0, 1), PARAM(46, 0, 1), PARAM(47, 0, 1), PARAM(T_PORT_TYPE, 2, 4),
    TPI_END,
};
TPI_Entry GetBusInfo_TPI[sizeof SetBusInfo_TPI / sizeof SetBusInfo_TPI[0]];
// For R_SIGNALING: the state to set now, how long to hold it, and the state to set afterwards.
TPI_Entry ReqSignalBitCtrl_TPI[] = {
    FIELD(T_TIME_SLOT, 0, timeSlot), FIELD(T_SIG_STATE_OUT_0, 0, sigOut0), FIELD(T_SIG_STATE_OUT_1, 0, sigOut1),
    FIELD(T_SIG_DURATION_OUT_0, 2, sigDuration), TPI_END,
};
// Shared by starting and finishing a monitor; parse_monitor supplies the defaults.
TPI_Entry SignalBitMon_TPI[] = {
    FIELD(T_TIME_SLOT, 0, timeSlot), FIELD(T_MONITOR_RX_BITS, 0, monRx), FIELD(T_MONITOR_TX_BITS, 0, monTx), TPI_END,
};
// Runs once the bytes are stored and records how many there are, limited to the size of the
// buffer, so that length never goes beyond bytes.
int coeff_post(void *r, uint8_t *pkt)
{
    TelChannel *c = static_cast<TelChannel *>(r);
    uint32_t n = PH_Slot(pkt)->valLen;
    c->coeff.length = n < sizeof c->coeff.bytes ? n : uint32_t(sizeof c->coeff.bytes);
    return 0;
}
TPI_Entry DownloadLineCoefficients_TPI[] = {
    {T_LINE_COEFFICIENTS, 0, int32_t(offsetof(TelChannel, coeff.bytes)), nullptr, coeff_post, 250},
    TPI_END,
};
TPI_Entry telephNetCfg_TPI[] = {
    FIELD(T_UNIT, 2, net.unit), FIELD(T_ADDRESS_FAMILY, 1, net.family), FIELD(T_LOCAL_ADDRESS, 2, net.localAddress),
    FIELD(T_NETMASK, 2, net.netmask), FIELD(T_GATEWAY1, 2, net.gateway1), FIELD(T_SPEED, 0, net.speed),
    FIELD(T_DUPLEX, 0, net.duplex), FIELD(T_FULLDUP_FLOW_CTRL, 0, net.flowCtrl),
    FIELD(T_ARP_TIMEOUT, 2, net.arpTimeout), FIELD(T_FLUSH_ARP, 0, net.flushArp), TPI_END,
};
TPI_Entry telephNetQuery_TPI[] = {
    FIELD(T_REPORT_MASK, 1, reportMask), FIELD(T_DOT3X_INDEX, 2, dot3xIndex), FIELD(T_IFXINDEX, 2, ifxIndex), TPI_END,
};

void copy_table(TPI_Entry *to, const TPI_Entry *from, size_t n) { memcpy(to, from, n * sizeof(TPI_Entry)); }

// ---- replies -------------------------------------------------------------------

uint8_t *begin(TelChannel *c, int code, int tries = 500)
{
    uint8_t *p = PH_AllocPacketDelayed(int(c->channel), 0, &c->reply, &c->own, tries);
    if (p)
        PB_AddCmd(p, 8, code);
    return p;
}

// The network events: channel 1 waits up to 75 × 10 ms, the others not.
uint8_t *begin_net(TelChannel *c, int code)
{
    if (c->channel == 1)
        return begin(c, code, 75);
    uint8_t *p = PH_AllocPacketRequired(int(c->channel), 0, &c->reply, &c->own);
    if (p)
        PB_AddCmd(p, 8, code);
    return p;
}

// Closes the command and hands the packet over. If it cannot be queued it is freed here, so in
// both cases the caller must not touch it afterwards.
void send(uint8_t *p)
{
    PB_FinishCmd(p, 0);
    if (PH_PutPacket(p) != 0)
        PH_FreePacket(p);
}

// ---- listeners ------------------------------------------------------------------------

Listener *find_listener(TelChannel *c, uint32_t address, ListNode **node)
{
    for (ListNode *n = c->listeners ? c->listeners->head : nullptr; n; n = n->next) {
        Listener *l = static_cast<Listener *>(n->data);
        if (l->address == address) {
            if (node)
                *node = n;
            return l;
        }
    }
    return nullptr;
}

// The lookup goes by port_of, so for channels 1 and 2 it is made with a null port.
BChannelRecord *bch(TelChannel *c, int n) { return getBChannel(port_of(c), uint32_t(n)); }

// 0 added, 1 no free node.
int add_listener(TelChannel *c, uint32_t address, uint32_t rx, uint32_t tx)
{
    if (trace_on(c, 8))
        tel_show("Tel MonList Ch=%02d AddListener Addr=%08X rx=%08X tx=%08X\n", int(c->channel), address, rx, tx);
    Listener *l = find_listener(c, address, nullptr);
    // A known host extends its subscription: the new bits are added and the old ones stay.
    if (l) {
        l->rx |= rx;
        l->tx |= tx;
    } else {
        ListNode *n = llist_GetNode(c->freeListeners);
        // Leaves before a monitor is started or a mask changed, so a refused listener has no
        // effect on the channel.
        if (!n)
            return 1;
        l = static_cast<Listener *>(n->data);
        *l = Listener{address, tx, rx};
        dllist_PutNode(c->listeners, n);
    }
    // Monitoring is started only for bits that no listener had before. With rxMask 0b0101 and rx
    // 0b0110, only B-channel 1 is started, B-channel 2 is already running, and the mask becomes
    // 0b0111.
    for (int b = 0; b < 32; b++) {
        uint32_t bit = 1u << b;
        if ((rx & bit) && !(c->rxMask & bit)) {
            monitorBChannelRxSignalingState(bch(c, b), g.queue);
            c->rxMask |= bit;
        }
        if ((tx & bit) && !(c->txMask & bit)) {
            monitorBChannelTxSignalingState(bch(c, b), g.queue);
            c->txMask |= bit;
        }
    }
    return 0;
}

// Ends a host's subscription to one B-channel, in both directions at once, whatever was
// subscribed. The B-channel's monitoring stops only if nobody else wants it.
void remove_listener(TelChannel *c, uint32_t address, int b)
{
    if (trace_on(c, 8))
        tel_show("Tel MonList Ch=%02d RemoveListener Addr=%08X bChannel=%02d\n", int(c->channel), address, b);
    // h_finish passes the time slot as it came, up to 254; a shift by more than 31 would be
    // undefined.
    if (b < 0 || b > 31)
        return;
    uint32_t bit = 1u << b;
    bool otherRx = false, otherTx = false;
    ListNode *node = nullptr;
    Listener *mine = nullptr;
    // One walk finds the host's own entry and also gathers whether another host still needs the
    // bit; it must therefore run to the end of the list rather than stop at the match.
    for (ListNode *n = c->listeners->head; n; n = n->next) {
        Listener *l = static_cast<Listener *>(n->data);
        if (l->address == address) {
            mine = l;
            node = n;
        } else {
            otherRx |= (l->rx & bit) != 0;
            otherTx |= (l->tx & bit) != 0;
        }
    }
    // A host that never subscribed changes nothing, not even a mask bit.
    if (!mine)
        return;
    mine->rx &= ~bit;
    mine->tx &= ~bit;
    // An entry without bits would get no events but would still hold a node that another host
    // could use.
    if (!mine->rx && !mine->tx) {
        dllist_ExtractNode(c->listeners, node);
        llist_PutNode(c->freeListeners, node);
    }
    // Decided per direction: if another host listens to rx only, rx monitoring goes on while tx is
    // dropped.
    if (!otherRx && (c->rxMask & bit)) {
        dropBChannelRxSignalingStateMonitoring(bch(c, b), g.queue);
        c->rxMask &= ~bit;
    }
    if (!otherTx && (c->txMask & bit)) {
        dropBChannelTxSignalingStateMonitoring(bch(c, b), g.queue);
        c->txMask &= ~bit;
    }
}

// Removes a host from the channel with all its B-channels; TelephonyDropAddress calls it for each
// port.
void cancel_listener(TelChannel *c, uint32_t address)
{
    if (trace_on(c, 8))
        tel_show("Tel MonList Ch=%02d CancelListener Addr=%08X\n", int(c->channel), address);
    ListNode *node = nullptr;
    Listener *l = find_listener(c, address, &node);
    if (!l)
        return;
    // Saved before the node is given back, because from then on its contents belong to the free
    // list.
    uint32_t rx = l->rx, tx = l->tx;
    dllist_ExtractNode(c->listeners, node);
    llist_PutNode(c->freeListeners, node);
    // The union of those who remain decides what stops. If the host had rx 0b0110 and the others
    // have 0b0100, B-channel 1 is dropped, B-channel 2 goes on, and rxMask becomes 0b0100.
    uint32_t urx = 0, utx = 0;
    for (ListNode *n = c->listeners->head; n; n = n->next) {
        urx |= static_cast<Listener *>(n->data)->rx;
        utx |= static_cast<Listener *>(n->data)->tx;
    }
    for (int b = 0; b < 32; b++) {
        uint32_t bit = 1u << b;
        if ((rx & bit) && !(urx & bit))
            dropBChannelRxSignalingStateMonitoring(bch(c, b), g.queue);
        if ((tx & bit) && !(utx & bit))
            dropBChannelTxSignalingStateMonitoring(bch(c, b), g.queue);
    }
    c->rxMask = urx;
    c->txMask = utx;
}

// The tags of a signalling state, after the command has been added: IN_0 is the receive state now,
// IN_1 the one before it, and the duration belongs to that change.
void add_state_tags(uint8_t *p, int slot, uint8_t in0, int32_t duration, uint8_t in1, uint8_t out0)
{
    PB_AddTag(p, T_STREAM, 0, 0, 0);
    PB_AddTag(p, T_TIME_SLOT, 0, 0, uint32_t(slot));
    PB_AddTag(p, T_SIG_STATE_IN_0, 0, 0, in0);
    PB_AddTag(p, T_SIG_DURATION_IN_0, 2, 0, uint32_t(duration));
    PB_AddTag(p, T_SIG_STATE_IN_1, 0, 0, in1);
    PB_AddTag(p, T_SIG_STATE_OUT_0, 0, 0, out0);
}

// Sends a signalling change to each listener that subscribed to this B-channel in the direction
// that changed; direction 1 is receive, any other value counts as transmit.
void notify(TelChannel *c, const ZqSignalling &m)
{
    uint32_t bit = 1u << (m.bChannel & 31);
    for (ListNode *n = c->listeners->head; n; n = n->next) {
        const Listener *l = static_cast<const Listener *>(n->data);
        if (!((m.direction == 1 ? l->rx : l->tx) & bit))
            continue;
        PhAddr to = PH_WordAddr(l->address);
        uint8_t *p = PH_AllocPacketDelayed(int(c->channel), 0, &to, &c->own, 500);
        // No packet for one listener must not cost the others their event, so the walk goes on.
        if (!p)
            continue;
        PB_AddCmd(p, 8, E_SIG_STATE);
        add_state_tags(p, m.bChannel, m.newRx, m.elapsedMs, m.oldRx, m.newTx);
        send(p);
    }
}

// ---- network configuration -------------------------------------------------------------

int net_apply(const NetConfig &n)
{
    if (n.unit != 0)
        return -1;
    struct {
        uint32_t unit, value;
    } a = {n.unit, 0};
    uint32_t fromArp[4] = {n.arpTimeout, n.family, n.speed, n.duplex};
    int rc = IPS_Ioctl(3, fromArp);
    if (rc != 0)
        return rc;
    // Needs the address as well as the flag, as the call is keyed by the local address. It comes
    // before the new address is set below.
    if (n.flushArp && n.family == 2 && n.localAddress) {
        a.value = n.localAddress;
        if ((rc = IPS_Ioctl(0, &a)) != 0)
            return rc;
    }
    if (n.family == 2) {
        const struct {
            int code;
            uint32_t v;
        } steps[] = {{6, n.netmask}, {5, n.localAddress}, {8, n.gateway1}};
        // Runs in table order: netmask, local address, gateway. A zero means the host did not give
        // the value, and the present one stays.
        for (const auto &s : steps) {
            if (!s.v)
                continue;
            a.value = s.v;
            if ((rc = IPS_Ioctl(s.code, &a)) != 0)
                return rc;
        }
    }
    // 1 is passed on as 0 and 2 as 256; any other value leaves duplex alone.
    if (n.duplex == 1 || n.duplex == 2) {
        a.value = n.duplex == 1 ? 0 : 256;
        if ((rc = IPS_Ioctl(21, &a)) != 0)
            return rc;
    }
    // The setting is an index into the table, so 0 is a real choice (4608), and only a value above
    // 2, such as the preset 255, means not given.
    if (n.speed <= 2) {
        static const uint32_t kSpeed[3] = {4608, 0, 8192};
        a.value = kSpeed[n.speed];
        if ((rc = IPS_Ioctl(18, &a)) != 0)
            return rc;
    }
    // Works like speed. If it is skipped, rc is still 0 from the steps before, and that is the
    // result.
    if (n.flowCtrl <= 3) {
        static const uint32_t kFlow[4] = {12, 8, 4, 12};
        a.value = kFlow[n.flowCtrl];
        rc = IPS_Ioctl(24, &a);
    }
    return rc;
}

int net_read(NetConfig &n)
{
    if (n.unit != 0)
        return -1;
    IPS_Ioctl(4, &n);
    uint32_t a[2] = {n.unit, 0};
    IPS_Ioctl(22, a);
    IPS_Ioctl(25, a);
    // The inverse of kFlow in net_apply. Settings 0 and 3 both map to 12 there, so 12 comes back
    // as 3.
    switch (n.flowCtrl) {
    case 8: n.flowCtrl = 1; break;
    case 12: n.flowCtrl = 3; break;
    case 4: n.flowCtrl = 2; break;
    default: n.flowCtrl = 0; break;
    }
    return IPS_Ioctl(19, a);
}

// Answers a query in two stages: first each report asked for in the mask is fetched and its flag
// set on success, then the tags are added for the flags that are set.
void net_query(TelChannel *c, uint8_t *)
{
    // Remains if the mask has none of the four bits, so such a query is answered with the error
    // event. Otherwise rc is the result of the last report asked for, and that one chooses between
    // error and response.
    int rc = -99;
    uint32_t counters[32] = {};
    bool eth = false, ifc = false, arp = false, udp = false;
    if (c->reportMask & 0x01) {
        // Index 0 is the only interface; another index fails without a call.
        rc = c->dot3xIndex ? -1 : IPS_Ioctl(13, counters);
        eth = rc == 0;
    }
    if (c->reportMask & 0x40) {
        rc = c->ifxIndex ? -1 : IPS_Ioctl(12, counters);
        ifc = rc == 0;
    }
    if (c->reportMask & 0x10) {
        rc = IPS_Ioctl(4, counters);
        if (rc == 0)
            rc = IPS_Ioctl(1, counters);
        arp = rc == 0;
    }
    if (c->reportMask & 0x20) {
        rc = IPS_Ioctl(11, counters);
        udp = rc == 0;
    }
    uint8_t *p;
    if (rc != 0) {
        if ((p = begin_net(c, E_ERROR_REPORT)) != nullptr)
            send(p);
        return;
    }
    if (!(p = begin_net(c, E_NET_QUERY_RESPONSE)))
        return;
    PB_AddTag(p, T_REPORT_MASK, 1, 0, uint16_t(c->reportMask));
    // The virtual board keeps no counters: they all read 0.
    if (eth)
        for (int t = 76; t <= 90; t++)
            PB_AddTag(p, t, 2, 0, 0);
    if (ifc) {
        for (int t = 92; t <= 102; t++)
            PB_AddTag(p, t, 2, 0, 0);
        static const uint8_t mac[6] = {};
        // With a length other than 0 the last argument is the address of the bytes, not the value
        // itself.
        PB_AddTag(p, T_IFPHYSADDRESS, 0, 6, reinterpret_cast<uintptr_t>(mac));
    }
    if (udp)
        for (int t = 105; t <= 108; t++)
            PB_AddTag(p, t, 2, 0, 0);
    (void)arp; // an empty ARP table: no ARP_TABLE list
    send(p);
}

// ---- commands ---------------------------------------------------------------------------------

int h_set(void *r, uint8_t *pkt)
{
    TelChannel *c = static_cast<TelChannel *>(r);
    if (c->channel == 1)
        return 0;
    if (c->channel == 2)
        return g.bus ? PP_ParseAllTags(c, pkt, SetBusInfo_TPI) : 0;
    return PP_ParseAllTags(c, pkt, SetPortInfo_TPI);
}

int h_get(void *r, uint8_t *pkt)
{
    TelChannel *c = static_cast<TelChannel *>(r);
    if (c->channel == 1)
        return 0;
    if (c->channel == 2)
        return g.bus && g.ports ? PP_ParseGetCmdNew(c, pkt, GetBusInfo_TPI) : 0;
    return PP_ParseGetCmdNew(c, pkt, GetPortInfo_TPI);
}

// Parses the tags shared by start and finish. Both directions are on unless the host turns one
// off, but the time slot is mandatory: 255 marks it as missing, so a host that sends 255 gets the
// same error.
void parse_monitor(TelChannel *c, uint8_t *pkt, int *rc)
{
    c->timeSlot = 255;
    c->monRx = c->monTx = 1;
    *rc = PP_ParseAllTags(c, pkt, SignalBitMon_TPI);
    if (*rc == 0 && c->timeSlot == 255)
        *rc = VB_MALFORMED;
}

int h_start(void *r, uint8_t *pkt)
{
    TelChannel *c = static_cast<TelChannel *>(r);
    if (PH_Slot(pkt)->spec != kSigMon)
        return VB_DROPREST;
    // Must come before begin, which addresses the reply with these two.
    c->own = PP_Dest(pkt);
    c->reply = PP_Reply(pkt);
    int rc;
    parse_monitor(c, pkt, &rc);
    if (rc != 0)
        return rc;
    // Nothing to monitor: the command is accepted, but no event is sent. It also keeps an entry
    // without any bits out of the list.
    if (!c->monRx && !c->monTx)
        return 0;
    // The reply packet is obtained before the subscription is made, so a host is not subscribed
    // when no packet is left to tell it so.
    uint8_t *p = begin(c, E_SIG_MON_STARTED);
    if (!p)
        return 0;
    PB_AddTag(p, T_STREAM, 0, 0, 0);
    PB_AddTag(p, T_TIME_SLOT, 0, 0, c->timeSlot);
    BChannelRecord *b = bch(c, c->timeSlot);
    if (b) {
        uint32_t bit = 1u << (c->timeSlot & 31);
        // If the B-channel is unknown or no list node is free, the event still goes out but holds
        // only stream and time slot; the state tags appear only after a subscription.
        if (add_listener(c, host_word(c->reply), c->monRx ? bit : 0, c->monTx ? bit : 0) == 0) {
            uint8_t rx = getBChannelRxSignalingState(b);
            PB_AddTag(p, T_SIG_STATE_IN_0, 0, 0, rx);
            PB_AddTag(p, T_SIG_DURATION_IN_0, 2, 0, 0);
            // Nothing has changed yet, so the state before is given as the present one, with
            // duration 0.
            PB_AddTag(p, T_SIG_STATE_IN_1, 0, 0, rx);
            PB_AddTag(p, T_SIG_STATE_OUT_0, 0, 0, getBChannelTxSignalingState(b));
        }
    }
    send(p);
    return 0;
}

// The finished event is sent whether or not the host had a subscription, so finishing twice is
// harmless to the lists and is answered both times.
int h_finish(void *r, uint8_t *pkt)
{
    TelChannel *c = static_cast<TelChannel *>(r);
    if (PH_Slot(pkt)->spec != kSigMon)
        return VB_DROPREST;
    c->own = PP_Dest(pkt);
    c->reply = PP_Reply(pkt);
    int rc;
    parse_monitor(c, pkt, &rc);
    if (rc != 0)
        return rc;
    if (c->listeners)
        remove_listener(c, host_word(c->reply), c->timeSlot);
    uint8_t *p = begin(c, E_SIG_MON_FINISHED);
    if (!p)
        return 0;
    PB_AddTag(p, T_STREAM, 0, 0, 0);
    PB_AddTag(p, T_TIME_SLOT, 0, 0, c->timeSlot);
    send(p);
    return 0;
}

// Every mode works on the same record and reply addresses, so these are set once before the
// switch. Modes that change something mostly answer with an event of their own; a signalling
// request is answered later, from on_timer.
int h_request(void *r, uint8_t *pkt)
{
    TelChannel *c = static_cast<TelChannel *>(r);
    int mode = PH_Slot(pkt)->spec;
    if (trace_on(c, 2))
        tel_show("Tel Cmd Ch=%02d REQ mode=x%02X\n", int(c->channel), mode);
    c->own = PP_Dest(pkt);
    c->reply = PP_Reply(pkt);
    uint8_t *p = nullptr;
    int rc = 0;
    switch (mode) {
    case R_RESOURCE_LIST: {
        if (!(p = begin(c, E_HARDWARE_LIST)))
            return 0;
        // The bus is described first as unit 0, then the ports from unit 1 on: two ports give
        // units 0, 1 and 2. Each description is a list of its own and must be closed before the
        // next one opens.
        const uint32_t *caps = getBusCapabilities(g.bus);
        PB_AddTag(p, T_HARDWARE_DESC, 3, 0, 0);
        PB_AddTag(p, T_PORT_UNIT, 1, 0, 0);
        PB_AddTag(p, T_PORT_TYPES, 2, 0, caps ? *caps : 0);
        PB_FinishList(p);
        for (int port = 0; port < g.ports; port++) {
            const uint32_t *pc = getPortCapablilities(static_cast<TelephStreamResource *>(g.rec[port + 3].resource));
            PB_AddTag(p, T_HARDWARE_DESC, 3, 0, 0);
            PB_AddTag(p, T_PORT_UNIT, 1, 0, uint32_t(port + 1));
            PB_AddTag(p, T_PORT_TYPES, 2, 0, pc ? *pc : 0);
            PB_FinishList(p);
        }
        send(p);
        return 0;
    }
    case R_RESET_CONTROLLER: {
        int result;
        // The results used here are 0 for done, 2 for a failed commit and 3 for the board channel,
        // which has nothing to commit. Channel 2 without a bus counts as done.
        if (c->channel == 1)
            result = 3;
        else if (c->channel == 2)
            result = !g.bus || commitBusConfiguration(g.bus) == 0 ? 0 : 2;
        else
            result = commitPortConfig(port_of(c)) == 0 ? 0 : 2;
        if ((p = begin(c, E_CONTROLLER_RESET_DONE)) != nullptr) {
            PB_AddTag(p, T_RESULT_CODE, 0, 0, uint32_t(result));
            send(p);
        }
        return 0;
    }
    case R_SIGNALING: {
        // Defaults for tags that are left out; 255 marks a missing time slot, which is refused
        // below.
        c->timeSlot = 255;
        c->sigOut0 = c->sigOut1 = 0;
        c->sigDuration = 0;
        rc = PP_ParseAllTags(c, pkt, ReqSignalBitCtrl_TPI);
        BChannelRecord *b = rc == 0 && c->timeSlot != 255 ? bch(c, c->timeSlot) : nullptr;
        if (!b)
            return VB_MALFORMED;
        int n = c->timeSlot & 31;
        // For slot 5 with states 1 and 0 and a duration of 200, state 1 is set at once and 0 is
        // kept in pending[5]; after 200 ms on_timer sets 0 and sends E_SIGNALING_DONE.
        c->pending[n] = c->sigOut1;
        setBChannelSignalingState(b, c->sigOut0);
        // A new request replaces the one still timing: its timer goes first.
        if (c->timers[n]) {
            TS_DeleteTimer(c->timers[n]);
            c->timers[n] = nullptr;
        }
        c->timers[n] = TS_CreateTimer();
        // The slot goes along as the cookie and the channel as its own argument; from these two
        // on_timer finds the record and the timer again.
        if (c->timers[n])
            TS_SetTimer(c->timers[n], c->sigDuration, uint32_t(n), c->channel, g.queue);
        if (trace_on(c, 1))
            tel_show("Tel Ch=%02d SIGNALING slot %d for %d ms\n", int(c->channel), n, int(c->sigDuration));
        return 0;
    }
    case R_PARAMS_SAVE:
        if ((p = begin(c, E_PARAMS_SAVED)) != nullptr) {
            PB_AddTag(p, T_RESULT_CODE, 0, 0, 0);
            send(p);
        }
        return 0;
    case R_DOWNLOAD_COEFF:
        if (c->channel < 3) {
            if (trace_on(c, 0x8000))
                tel_show("Tel Ch=%02d line coefficients need a port\n", int(c->channel));
            return VB_DROPREST;
        }
        // Reset so that a command without the coefficient tag does not pass on the length of an
        // earlier one; coeff_post sets it when the tag is there.
        c->coeff.length = 0;
        rc = PP_ParseAllTags(c, pkt, DownloadLineCoefficients_TPI);
        if (rc != 0)
            return VB_MALFORMED;
        // For this id the value is the address of the coefficient block, not a number.
        setPortConfiguration(port_of(c), T_LINE_COEFFICIENTS, reinterpret_cast<uintptr_t>(&c->coeff));
        return 0;
    case R_UPLOAD_COEFF: {
        if (c->channel < 3)
            return VB_DROPREST;
        memset(&c->coeff, 0, sizeof c->coeff);
        rc = getPortConfiguration(port_of(c), T_LINE_COEFFICIENTS, reinterpret_cast<uint32_t *>(&c->coeff));
        if (rc != 0)
            return rc;
        // The length was filled in by the port, so it is limited to the buffer before that many
        // bytes are read from it.
        uint32_t n = c->coeff.length <= sizeof c->coeff.bytes ? c->coeff.length : uint32_t(sizeof c->coeff.bytes);
        if ((p = begin(c, E_LINE_COEFFICIENTS)) != nullptr) {
            PB_AddTag(p, T_LINE_COEFFICIENTS, 0, int(n), reinterpret_cast<uintptr_t>(c->coeff.bytes));
            PB_AddTag(p, T_PORT_UNIT, 1, 0, c->channel);
            send(p);
        }
        return 0;
    }
    case R_NETWORK_CONFIG_SET:
        memset(&c->net, 0, sizeof c->net);
        // Zero is a valid index for these two in net_apply, so "not given" needs a value outside
        // their tables. For the other fields the zero from memset serves that purpose.
        c->net.speed = 255;
        c->net.flowCtrl = 255;
        rc = PP_ParseAllTags(c, pkt, telephNetCfg_TPI);
        if ((p = begin_net(c, E_NETWORK_CONFIG_DONE)) != nullptr) {
            // The configuration is applied here, while the reply is built, and so only if a packet
            // was obtained. The result is cut to 16 bits: -1 reaches the host as 0xFFFF.
            PB_AddTag(p, T_RESULT_CODE, 1, 0, uint16_t(net_apply(c->net)));
            send(p);
        }
        return rc;
    case R_NETWORK_CONFIG_GET:
        rc = PP_ParseAllTags(c, pkt, telephNetCfg_TPI);
        net_read(c->net);
        if ((p = begin_net(c, E_NETWORK_CONFIG_INFO)) != nullptr) {
            PB_AddTag(p, T_LOCAL_ADDRESS, 2, 0, c->net.localAddress);
            PB_AddTag(p, T_NETMASK, 2, 0, c->net.netmask);
            PB_AddTag(p, T_GATEWAY1, 2, 0, c->net.gateway1);
            PB_AddTag(p, T_SPEED, 0, 0, c->net.speed);
            PB_AddTag(p, T_DUPLEX, 0, 0, c->net.duplex);
            PB_AddTag(p, T_FULLDUP_FLOW_CTRL, 0, 0, c->net.flowCtrl);
            PB_AddTag(p, T_ARP_TIMEOUT, 2, 0, c->net.arpTimeout);
            send(p);
        }
        return rc;
    case R_NETWORK_CONFIG_SAVE: {
        uint8_t record[NV_NETWORK_RECORD_SIZE] = {};
        // Stores what the last set or get left in this channel's record. The first four bytes of
        // the stored record stay 0, and TelephonyNetInit reads from the same offset, so the two
        // must change together.
        memcpy(record + 4, &c->net, 24);
        int result = NV_Write(0, NV_KEY_NETWORK, record, sizeof record, 1);
        if ((p = begin_net(c, E_NETWORK_CONFIG_SAVED)) != nullptr) {
            PB_AddTag(p, T_RESULT_CODE, 0, 0, uint32_t(result));
            send(p);
        }
        return 0;
    }
    case R_NET_QUERY:
        // The tags are optional, and the values of an earlier query must not carry over. A query
        // without a mask asks for nothing and gets the error event.
        c->reportMask = 0;
        c->dot3xIndex = c->ifxIndex = 0;
        rc = PP_ParseAllTags(c, pkt, telephNetQuery_TPI);
        if (rc != 0)
            return rc;
        net_query(c, pkt);
        return 0;
    case R_GET_CAPABILITIES:
        if ((p = begin(c, E_CAPABILITIES_LIST)) != nullptr) {
            PB_AddTag(p, T_CAPABILITIES, 2, 0, 1);
            send(p);
        }
        return 0;
    default:
        return VB_DROPREST;
    }
}

// The first number of a row is the verb, equal to its position. Verb 6 must stay the get command,
// because param_pre and param_post test for it.
const CPI_Entry telephCPI[CPI_ROWS] = {
    {0, nullptr}, {1, h_start}, {2, h_finish}, {3, nullptr}, {4, h_set}, {5, nullptr},
    {6, h_get}, {7, nullptr}, {8, nullptr}, {9, nullptr}, {10, h_request},
};

// The second half of a signalling request: sets the state kept in pending, reports completion and
// frees the slot's timer.
void on_timer(const ZqTimerExpiry &t)
{
    TelChannel *c = record_of(t.channel);
    // An expiry can still be waiting in the queue after its timer was deleted, so the slot may be
    // empty by now. The cookie is checked first because it indexes arrays of 32.
    if (!c || t.cookie > 31 || !c->timers[t.cookie])
        return;
    // A request that replaced the one this expiry timed has a timer of its
    // own (often the same record again, with a later generation).
    if (t.generation != TS_TimerGeneration(c->timers[t.cookie]))
        return;
    int n = int(t.cookie);
    if (BChannelRecord *b = bch(c, n))
        setBChannelSignalingState(b, c->pending[n]);
    if (uint8_t *p = begin(c, E_SIGNALING_DONE)) {
        PB_AddTag(p, T_RESULT_CODE, 0, 0, 0);
        send(p);
    }
    // Deleted last, since the generation test above still needs the timer; the null marks the slot
    // as idle for the next request.
    TS_DeleteTimer(c->timers[n]);
    c->timers[n] = nullptr;
}

// The task's loop: it takes one message at a time and goes by its source. It ends on a stop
// message or when the queue is gone; after other receive errors it tries again.
void TelephonyTask(void *)
{
    for (;;) {
        ZQ_MSG msg;
        int len = 0;
        int rc = OSS_RecMessage(g.queue, &msg, sizeof msg, &len, 0);
        if (rc == OSS_BADQUEUE)
            return;
        if (rc != 0)
            continue;
        const uint8_t *m = reinterpret_cast<const uint8_t *>(&msg);
        switch (msg.source) {
        case ZQ_SRC_TIMER: {
            ZqTimerExpiry t;
            // Message fields are copied out instead of being read through a cast, because offsets
            // such as 6 for a 32-bit word are not aligned.
            memcpy(&t, m, sizeof t);
            on_timer(t);
            break;
        }
        case ZQ_SRC_HOST_PACKET: {
            uint16_t channel;
            memcpy(&channel, m + 2, 2);
            if (TelChannel *c = record_of(channel))
                while (PH_DispatchGoesOn(PH_NextVarnelCmd(c, c->queue, telephCPI, 0))) {
                }
            break;
        }
        case ZQ_SRC_CHANNEL_RESET: {
            uint16_t channel, type;
            uint32_t word;
            memcpy(&channel, m + 2, 2);
            memcpy(&type, m + 4, 2);
            memcpy(&word, m + 6, 4);
            if (type == 0) {
                // The range test guards only the trace lookup; for type 0 the completion is
                // reported in any case, with the channel and word that came in.
                int unit = int(channel) - 2;
                if (unit >= 0 && unit < g.ports && trace_on(&g.rec[unit + 3], 1))
                    tel_show("Tel Ch=%02d RESET\n", unit + 3);
                ADM_FacilityResetComplete(channel, word);
            }
            break;
        }
        case ZQ_SRC_SIGNALLING: {
            ZqSignalling s;
            memcpy(&s, m, sizeof s);
            // Streams count from 0 and their channels from 3. A stream without a record is
            // ignored.
            if (TelChannel *c = record_of(int(s.stream) + 3))
                notify(c, s);
            break;
        }
        case ZQ_SRC_TASK_STOP:
            return;
        default:
            tel_show("Telephony Facility: Msg from Unknown source.\n");
            break;
        }
    }
}

// Numbers the B-channels of all ports one after another. With two ports of 24 and 50 media
// channels, entries 0 to 23 are port 0, 24 to 47 port 1, and 48 and 49 get 255. Without media
// channels it fails, and Telephony_InitFinish fails with it.
int build_map()
{
    if (g.channels <= 0)
        return -1;
    g.map = static_cast<Facility::MapEntry *>(calloc(size_t(g.channels), sizeof(Facility::MapEntry)));
    if (!g.map)
        return -1;
    int i = 0;
    for (int port = 0; port < g.ports && i < g.channels; port++) {
        uint32_t n = getNumBChannels(static_cast<TelephStreamResource *>(g.rec[port + 3].resource));
        for (uint32_t b = 0; b < n && i < g.channels; b++)
            g.map[i++] = {uint8_t(port), uint8_t(b)};
    }
    for (; i < g.channels; i++)
        g.map[i] = {255, 255};
    return 0;
}

// False when the bus reports no capabilities at all.
bool bus_caps_bit(uint32_t bit)
{
    const uint32_t *caps = getBusCapabilities(g.bus);
    return caps && (*caps & bit);
}

int stream_count() { return int(ResReg_GetNumResources(DEV_TELEPH_STREAM)); }

} // namespace

extern "C" {

// The first stage of start-up: creates the queue and publishes the second stage under "InitFunc".
// It must run first, since Telephony_InitFinish uses the queue and the channel count set here.
int Telephony_InitStart(void)
{
    if (!ODS_AnchorValid())
        return ODS_BADANCHOR;
    g.channels = VB_ActiveChannels();
    int rc = ODS_Mkdir("/TELEPHONY", 8);
    if (rc != 0)
        return rc;
    // The queue is sized by the larger of 32 per stream and the media channels. With no stream and
    // 30 channels that is 30 * 5 + 100 = 250 messages.
    int base = 32 * stream_count();
    if (base < g.channels)
        base = g.channels;
    rc = OSS_CreateQueue("TELEPHONYQ", base * 5 + 100, ZQ_MSG_SIZE, 0, &g.queue);
    if (rc != 0)
        return rc;
    rc = ODS_Create("/TELEPHONY/MsgQ", ODS_queue, g.queue);
    if (rc != 0)
        return rc;
    return ODS_Create("/TELEPHONY/InitFunc", ODS_function, reinterpret_cast<uintptr_t>(&Telephony_InitFinish));
}

// The second stage: looks up bus and streams, builds the records, registers the channels and
// starts the task. It reads the registry once, so resources have to be registered before it runs.
int Telephony_InitFinish(void)
{
    g.bus = static_cast<BusResource *>(ResReg_GetResource(DEV_BUS, 0));
    g.ports = stream_count();
    // Three more than the ports: the sentinel, the board and the bus. The last index is therefore
    // ports + 2.
    g.rec = static_cast<TelChannel *>(calloc(size_t(g.ports) + 3, sizeof(TelChannel)));
    if (!g.rec)
        return -1;
    // Has to happen before the task runs, as h_get parses with these copies.
    copy_table(GetPortInfo_TPI, SetPortInfo_TPI, sizeof SetPortInfo_TPI / sizeof SetPortInfo_TPI[0]);
    copy_table(GetBusInfo_TPI, SetBusInfo_TPI, sizeof SetBusInfo_TPI / sizeof SetBusInfo_TPI[0]);
    memcpy(&g.rec[0], &kSentinel, sizeof kSentinel);
    for (int ch = 1; ch <= g.ports + 2; ch++) {
        TelChannel &c = g.rec[ch];
        c.channel = uint32_t(ch);
        c.portIndex = ch - 2;
        c.resource = ch == 2 ? static_cast<void *>(g.bus)
                     : ch >= 3 ? ResReg_GetResource(DEV_TELEPH_STREAM, uint32_t(ch - 3)) : nullptr;
        c.listeners = dllist_new();
        c.freeListeners = llist_newFreeList(4, 0, sizeof(Listener));
        c.queue = PH_RegisterFacilityChan(8, ch, 50, 50, g.queue);
        if (c.queue < 0)
            return -1;
        ADM_FacilityResetRegister(8, ch, g.queue);
    }
    if (build_map() != 0)
        return -1;
    OSS_TaskId id;
    // Started last, so that records, lists and map are complete when the first message is taken
    // from the queue.
    int rc = OSS_CreateTaskQ("TELEPHONY_", 100, 4096, g.queue, TelephonyTask, nullptr, &id);
    if (rc == 0)
        rc = ODS_Create("/TELEPHONY/TaskId", ODS_task, uintptr_t(id));
    return rc;
}

// Forgets a host on every port. The address is masked exactly as host_word does it, otherwise it
// would not match the stored entries. Channels 1 and 2 are left out, as only ports have B-channels
// to monitor.
void TelephonyDropAddress(const PhAddr *address)
{
    if (!address || !g.rec)
        return;
    uint32_t a = PH_AddrWord(*address) & ~PH_ExtMask();
    for (int ch = 3; ch <= g.ports + 2; ch++)
        cancel_listener(&g.rec[ch], a);
}

int TelephIsLineTypeT1RBS(int) { return 0; }
int TelephLineHasNonlinearFiltering(int) { return 0; }

// Maps a media channel, counted from 2, to port and B-channel; either pointer may be null. Outside
// the range both become 255 and the result is -1. When the bus has capability 0x20 the result is 0
// and the outputs are left as they were.
int TelephVarnelChannelToBChannel(int channel, uint8_t *port, uint8_t *bChannel)
{
    int i = channel - 2;
    if (g.map && i >= 0 && i < g.channels) {
        if (bus_caps_bit(0x20))
            return 0;
        if (port)
            *port = g.map[i].port;
        if (bChannel)
            *bChannel = g.map[i].bch;
        return 0;
    }
    if (port)
        *port = 255;
    if (bChannel)
        *bChannel = 255;
    return -1;
}

// The way back, by arithmetic instead of the map: with 24 B-channels per port, port 1 and
// B-channel 3 give 24 + 3 + 2 = 29. It agrees with the map as long as all ports have the same
// number of B-channels.
int TelephCalculateVarnelChannel(int port, int bChannel)
{
    if (bus_caps_bit(0x20))
        return 0;
    if (port < 0 || port >= g.ports)
        return -1;
    int per = int(getNumBChannels(static_cast<TelephStreamResource *>(g.rec[port + 3].resource)));
    int ch = port * per + bChannel + 2;
    return ch - 2 >= 0 && ch - 2 < g.channels ? ch : -1;
}

void SetCompandingParameters(uint32_t lineEncoding, uint32_t bitRate)
{
    for (int p = 0; p < g.ports; p++) {
        TelephStreamResource *s = static_cast<TelephStreamResource *>(g.rec[p + 3].resource);
        setPortConfiguration(s, T_LINE_ENCODING, lineEncoding);
        setPortConfiguration(s, T_BIT_RATE, bitRate);
    }
}

// Applies the network configuration stored by R_NETWORK_CONFIG_SAVE. It returns 0 if there is no
// readable record and 1 if one was found, whatever net_apply made of it.
int TelephonyNetInit(void)
{
    uint8_t rec[NV_NETWORK_RECORD_SIZE] = {};
    if (NV_Read(0, NV_KEY_NETWORK, rec, sizeof rec, 1) != 0)
        return 0;
    NetConfig n;
    memset(&n, 0, sizeof n);
    memcpy(&n, rec + 4, 24);
    // The 24 bytes end in the middle of unit, so it is set to the one value net_apply accepts.
    // flushArp lies behind them and stays 0.
    n.unit = 0;
    net_apply(n);
    return 1;
}

// Arguments are a channel or "all", then pairs of option and value. All pairs are checked before a
// record is touched, so an error leaves the trace levels alone. With a channel only, it just
// prints the level.
int TEL_TraceSet(int argc, char **argv)
{
    if (argc < 1 || !g.rec) {
        tel_show("Expected Arguments: <Channel> <TraceOption 0|1>\n");
        tel_show("    Set <Channel> to \"all\" to set trace level to all devices\n");
        return -1;
    }
    bool all = StringCompare(argv[0], "all") == 0;
    int ch = all ? 0 : atoi(argv[0]);
    // Text that is not a number becomes 0 in atoi and is refused here as well.
    if (!all && (ch < 1 || ch > g.ports + 2)) {
        tel_show("Error parsing channel number \"%s\"\n", argv[0]);
        return -1;
    }
    static const struct {
        const char *name;
        uint32_t bit;
    } kOptions[] = {{"ex", 0x8000}, {"ev", 1}, {"rq", 2}, {"cfg", 4}, {"mon", 8}};
    // A zero value takes an option back out of this command only; options
    // set before stay set.
    uint32_t add = 0;
    bool any = false;
    for (int i = 1; i < argc; i += 2) {
        uint32_t bit = 0;
        for (const auto &o : kOptions)
            if (StringCompare(argv[i], o.name) == 0)
                bit = o.bit;
        if (!bit) {
            tel_show("Invalid option \"%s\"\n", argv[i]);
            tel_show("Tel: Invalid option\n");
            return -1;
        }
        if (i + 1 >= argc) {
            tel_show("Missing trace value\n");
            tel_show("Tel: Invalid option\n");
            return -1;
        }
        any = true;
        if (atox(argv[i + 1]))
            add |= bit;
        else
            add &= ~bit;
    }
    // Any option given also turns error tracing on: "3 rq 1 cfg 1" adds 2 + 4 + 0x8000 = 0x8006 to
    // channel 3.
    if (any)
        add |= 0x8000;
    int from = all ? 1 : ch, to = all ? g.ports + 2 : ch;
    for (int c = from; c <= to; c++)
        g.rec[c].trace |= add;
    if (all)
        tel_show("Tel Ch=01-%02d traceLevel=%04X\n", to, g.rec[1].trace);
    else
        tel_show("Tel Ch=%02d traceLevel=%04X\n", ch, g.rec[ch].trace);
    return 0;
}

OSS_QueueId TEL_Queue(void) { return g.queue; }


// Runs every command of a packet in place through the facility's table, on
// the record of the channel the packet is addressed to: what the task does
// with a host packet, for the fuzz target. 0, or the first parse error.
int TEL_DispatchPacket(uint8_t *pkt)
{
    if (PP_ParseHdr(pkt) != 0)
        return VB_MALFORMED;
    TelChannel *c = record_of(PH_Slot(pkt)->destChan);
    if (!c)
        return VB_MALFORMED;
    int r;
    // Only VB_MORE continues the loop; any other result ends it and is returned as it is.
    do
        r = PP_ParseCmd(c, pkt, telephCPI);
    while (r == VB_MORE);
    return r;
}

} // extern "C"
