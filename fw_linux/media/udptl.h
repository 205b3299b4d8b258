// The UDPTL transport of a virtual-board channel (ITU-T T.38 9.1): T.38 IFP
// packets carried over UDP in UDPTL datagrams of a 16-bit sequence number,
// the primary IFP and, for error recovery, copies of the IFPs sent before
// it. Outgoing IFPs are encoded with the channel's T.38 coder, given their
// redundancy and numbered; received datagrams are checked, decoded in place,
// queued in sequence order and handed out one IFP at a time, a lost IFP
// rebuilt from the copies a later datagram carries. Two transports of a
// channel may be linked as a relay, each forwarding what it receives to
// the other's far end.
//
// Every routine answers a u32 status whose top two bits give its class:
// 00 success or information, 01 warning, 10 error, 11 severe.
#ifndef UDPTL_H
#define UDPTL_H

#include <stddef.h>
#include <stdint.h>

#include "asn1rt.h"
#include "t38_coder.h"
#include "udp.h"

struct FvNode;

extern "C" {

#define UDPTL_MAGIC 0x3151997u

enum : uint32_t {
    UDPTL_OK = 0,
    UDPTL_RECOVERED = 0x10000002u, // trace only: delivered from a secondary IFP
    UDPTL_SKIPPED = 0x10000003u,   // trace only: skip moved to the queue head
    UDPTL_SKIP_EMPTY = 0x10000004u,
    UDPTL_QUEUE_EMPTY = 0x50000001u,
    UDPTL_WAITING = 0x50000002u,
    UDPTL_OVERFLOW = 0x50000003u,
    UDPTL_REPEAT = 0x50000004u,
    UDPTL_REFUSED = 0x90000001u,
    UDPTL_NO_BUFFER = 0x90000002u,
    UDPTL_NO_RECORD = 0x90000003u,
    UDPTL_BAD_ARG = 0x90000004u,
    UDPTL_NO_SOCKET = 0x90000005u,
    UDPTL_BAD_MODE = 0x90000006u,
    UDPTL_NO_ERR_BUFFER = 0x90000007u,
    UDPTL_NO_CODER = 0x90000008u,
    UDPTL_ENCODE_FAILED = 0xd0000001u,
    UDPTL_DECODE_FAILED = 0xd0000003u,
    UDPTL_IFP_DECODE_FAILED = 0xd0000004u,
    UDPTL_SEND_FAILED = 0xd0000005u,
    UDPTL_OUT_OF_WINDOW = 0xd0000006u,
    UDPTL_NO_CONTEXT = 0xd0000007u,
};

// Control codes.
enum : uint32_t {
    UDPTL_CTL_LOG_LEVEL = 100,
    UDPTL_CTL_SET_ADDR = 101,
    UDPTL_CTL_VERSION = 102,
    UDPTL_CTL_SKIP = 103,
    UDPTL_CTL_STATS = 104,
    UDPTL_CTL_CONNECT = 105,
    UDPTL_CTL_GET_ADDR = 106,
    UDPTL_CTL_TOS = 107,
    UDPTL_CTL_PARTNER = 108,
};
// Connect modes of control 105.
enum : int32_t {
    UDPTL_RX = 0,
    UDPTL_TX = 1,
    UDPTL_RXTX = 2,
    UDPTL_STOP_RX = 3,
    UDPTL_STOP_TX = 4,
    UDPTL_STOP = 5,
};

// Send flags of an IfpNode.
#define UDPTL_DEPTH_MASK 0xFu
#define UDPTL_DEPTH_REFUSED 0x8u
#define UDPTL_REPEAT_FLAG 0x8000u
#define UDPTL_MAX_DEPTH 7u
// Error-recovery buffers per channel: the history of the deepest send
// (UDPTL_MAX_DEPTH + 1) and the buffer of the IFP being sent.
#define UDPTL_ERR_BUFFERS_PER_CHANNEL (UDPTL_MAX_DEPTH + 2u)

#define UDPTL_TRACE_LINE 240
typedef void (*UdptlTraceSink)(int channel, const char *fmt, ...);
// Trace flags: bit 0 brief items, bit 1 detailed items, bit 2 write the line
// out when the operation's result is not 0, bit 3 after every operation.
//
// With neither bit 2 nor bit 3 a line is written out only after a severe
// result, so the items of an operation are held unformatted (format and
// arguments, string arguments copied) and formatted only when the line is
// written out: an operation that ends well formats no text.
#define UDPTL_TRACE_HELD 24
#define UDPTL_TRACE_HELD_ARGS 4
#define UDPTL_TRACE_HELD_TEXT 96
struct UdptlTrace;
struct UdptlHeldItem {
    // Formats the item into the line (tl_log_add with the arguments restored).
    void (*render)(struct UdptlTrace *trace, const struct UdptlHeldItem *item);
    const char *fmt;
    uint64_t args[UDPTL_TRACE_HELD_ARGS]; // a string argument: its offset in heldText
};
struct UdptlTrace {
    uint32_t flags;
    char line[UDPTL_TRACE_LINE];
    char previous[UDPTL_TRACE_LINE];
    uint32_t position;
    UdptlTraceSink sink;
    int argument; // the channel
    struct UdptlHeldItem held[UDPTL_TRACE_HELD];
    uint32_t heldCount;
    uint32_t heldTextUsed;
    char heldText[UDPTL_TRACE_HELD_TEXT];
    uint32_t formatted; // items formatted into the line since the trace began
};

// The counters (control 104): four u32, then u16.
struct UdptlStatistics {
    uint32_t rxOctets, rxIfpOctets, txOctets, txIfpOctets;
    uint16_t rxCalls, ifpsDelivered, queueEmpty, lateIfps, inOrderIfps, recoveredIfps, waits, ifpDecodeErrors;
    uint16_t marker1; // 7115 when read
    uint16_t datagramsReceived, outOfWindow, repeats, queueOverflows, datagramsQueued, udptlDecodeErrors;
    uint16_t marker2; // 0xBEEF when read
    uint16_t txCalls, ifpEncodeErrors, datagramsSent, refusedSends, udptlEncodeErrors, sendErrors;
    uint16_t recoveredInRuns, runsOfOne, runsOfTwoOrThree, longerRuns, currentRun, strayRtcp;
};
static_assert(sizeof(UdptlStatistics) == 72, "the statistics record is 36 halves");

struct UdptlMark {
    uint16_t high, low;
};
struct UdptlWatermarks {
    UdptlMark queueAtReceive;  // inbound queue length at each receive call
    UdptlMark queueAtInsert;   // inbound queue length after each insertion
    UdptlMark heapLeft;        // octets left in the PER heap just used
    UdptlMark errBuffersFree;  // at each send
    UdptlMark nodesFree;       // at each send and delivery
    UdptlMark recordsFree;     // at each reception
};
static_assert(sizeof(UdptlWatermarks) == 24, "six pairs of marks");

// Control 104's argument.
struct UdptlStatsRequest {
    UdptlStatistics *statistics;
    UdptlWatermarks *watermarks;
};

// Controls 101 and 106.
struct UdptlAddresses {
    uint32_t kind; // 1 when setting
    IPSockAddr local;
    IPSockAddr remote;
};
typedef UdptlAddresses UdptlAddrRecord;

typedef void (*UdptlReleaseFn)(void *argument);

// One IFP on its way out or in.
struct IfpNode {
    void *releaseArg;
    UdptlReleaseFn release;
    FvNode *link;
    IFPPacket *ifp;   // points at value
    RtContext *ctx;   // points at context
    uint32_t sendFlags;
    IFPPacket value;
    RtContext context;
    // A received IFP rebuilt from a secondary: its octets, copied out of the
    // later datagram that carried them, which stays queued and may be
    // released (queue cap, finish) while the node is held.
    uint8_t recovered[NET_DATA_SIZE];
};

// A received datagram waiting in the inbound queue.
struct InboundIfp {
    const uint8_t *primary;
    uint32_t primaryLength;
    RtContext ctx;
    UDPTLPacket packet;
    FvNode *link;
    NetBuffer *datagram;
    UdptlReleaseFn release;
    uint16_t seq;
    uint16_t secondaries;
};

#define UDPTL_IFP_BUFFER 1088
// An encoded IFP kept for redundancy.
struct ErrRecoveryBuffer {
    FvNode *link;
    uint32_t length;
    uint16_t inUse;
    uint8_t buffer[UDPTL_IFP_BUFFER];
};

struct UdptlTransportLayer {
    uint32_t (*start)(UdptlTransportLayer *tl);
    uint32_t (*finish)(UdptlTransportLayer *tl);
    uint32_t (*send)(UdptlTransportLayer *tl, IfpNode *node);
    uint32_t (*recv)(UdptlTransportLayer *tl, IfpNode **out);
    // The argument is a plain value for 100, 102 and 108, else a reference.
    uint32_t (*control)(UdptlTransportLayer *tl, uint32_t code, void *argument);
    uint32_t channel;
    uint32_t magic; // UDPTL_MAGIC while a live transport
    const T38Coder *coder;
    UdptlTrace rxTrace, txTrace, ctlTrace;
    uint32_t addrState; // 1 once control 101 set the addresses
    IPSockAddr local;
    IPSockAddr remote;
    UdpHandle *socket;
    UdpHandle *socket2;
    FvNode *inbound;  // InboundIfp records by sequence number
    FvNode *history;  // ErrRecoveryBuffer, newest first
    UdptlStatistics stats;
    UdptlWatermarks marks;
    uint16_t lastRxSeq, nextExpected, nextTxSeq;
    uint32_t connectFlags; // bit 0 receiving, bit 1 transmitting
    UdptlTransportLayer *partner;
    uint32_t relay;
};

// The queue's cap: a datagram arriving while more are queued makes the
// lowest-numbered go.
#define UDPTL_QUEUE_CAP 1536

uint32_t udptl_start(UdptlTransportLayer *tl);
uint32_t udptl_finish(UdptlTransportLayer *tl);
uint32_t udptl_send(UdptlTransportLayer *tl, IfpNode *node);
uint32_t udptl_recv(UdptlTransportLayer *tl, IfpNode **out);
uint32_t udptl_control(UdptlTransportLayer *tl, uint32_t code, void *argument);
void udptl_morph(UdptlTransportLayer *tl, int channel);
void io_set_log_level(UdptlTransportLayer *tl, uint32_t level);
void rx_callback(IPSockAddr *source, NetBuffer *buffer, void *transport);
void rx_stub_fn(IPSockAddr *source, NetBuffer *buffer, void *transport);

// Pools shared by every channel (tl_init makes them for the board's
// channels; tl_init_channels for a given count).
void tl_init(void);
void tl_init_channels(int channels);
IfpNode *tl_node_data_fetch(void);
void tl_node_data_free(IfpNode *node);
ErrRecoveryBuffer *tl_err_rcvry_fetch(void);
void tl_err_rcvry_free(ErrRecoveryBuffer *buffer);
InboundIfp *tl_ibifp_fetch(void);
void tl_ibifp_free(InboundIfp *record);
int tl_ibifp_sort(FvNode *a, FvNode *b);
void tl_ibifp_node_free(FvNode *node);
void tl_ifp_clear(UdptlReleaseFn release, void *argument, FvNode *record);
uint32_t tl_node_data_free_count(void);
uint32_t tl_err_rcvry_free_count(void);
uint32_t tl_ibifp_free_count(void);

void tl_log_init(UdptlTrace *trace, UdptlTraceSink sink, int argument);
void tl_log_add(UdptlTrace *trace, const char *fmt, ...);
void tl_log_out(UdptlTrace *trace);
// Formats the held items into the line, in the order they were added.
void tl_log_flush(UdptlTrace *trace);
// Empties the line and drops the held items.
void tl_log_discard(UdptlTrace *trace);

void udptlLock(void);
void udptlUnLock(void);

// 16-bit serial order (RFC 1982): a lies before b.
static inline int udptl_seq_before(uint16_t a, uint16_t b) { return (uint16_t(a - b) & 0x8000u) != 0; }

} // extern "C"

#endif
