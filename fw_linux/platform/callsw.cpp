// The call switch facility: task "CSW_" on queue "CLSW". All commands go
// to channel 1; the records of the line channels hold per-channel state
// only. An RTP connection (port class 19) binds the unit's RTP resource to
// the network and links it into the DSP as its inbound and outbound
// transport; a T.38 connection (class 12) binds one of the unit's UDPTL
// transport objects, attaches it to the T.38 resource and, once both
// directions are up, switches the channel's media interface to T.38. A T.38
// connection may take over the UDP port of a running RTP connection: that
// is how a voice call becomes a fax call on the same port.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <sys/socket.h>

#include "admin.h"
#include "callsw.h"
#include "fwutil.h"
#include "gni.h"
#include "media_svc.h"
#include "ods.h"
#include "oss.h"
#include "pkt.h"
#include "qzxlog.h"
#include "resreg.h"
#include "vb_start.h"

namespace {

// ---- vocabulary ----------------------------------------------------------------

enum : int {
    T_CONN_MODE = 3, T_PCM_CONN_SOURCE = 4, T_PORT_TYPE = 5, T_PORT_UNIT = 6, T_PORT_STREAM = 7,
    T_PORT_STREAM_SLOT = 8, T_PCM_CONN_DEST = 9, T_PCM_CONN_REPLY = 10, T_PORT_DESC = 12, T_UNIT = 13,
    T_STREAM = 14, T_SLOT = 15, T_PORT_CLASS = 16, T_CONN_NUMBER = 17, T_LOCAL_IP = 18, T_REMOTE_IP = 19,
    T_LOCAL_PORT = 22, T_REMOTE_PORT = 23, T_LOCAL_RTP_IP = 40, T_REMOTE_RTP_IP = 41, T_LOCAL_RTP_PORT = 42,
    T_REMOTE_RTP_PORT = 43, T_LOCAL_RTCP_IP = 44, T_REMOTE_RTCP_IP = 45, T_LOCAL_RTCP_PORT = 46,
    T_REMOTE_RTCP_PORT = 47, T_LOCAL_IPV6 = 58, T_REMOTE_IPV6 = 59, T_LOCAL_RTP_IPV6 = 60,
    T_REMOTE_RTP_IPV6 = 61, T_LOCAL_RTCP_IPV6 = 62, T_REMOTE_RTCP_IPV6 = 63, T_HOST_CONTEXT = 98,
    T_CAPABILITIES = 118,
};
enum : int { E_PCM_CONN_REPLY = 2, E_RESOURCE_LIST = 3, E_CONN_LIST = 4, E_CAPABILITIES_LIST = 126 };
enum : int {
    R_PCM_CONN = 2, R_RESOURCE_LIST = 3, R_CLEAR_CONNECTIONS = 4, R_QUERY_CONN = 5, R_QUERY_SINGLE_CONN = 6,
    R_GET_CAPABILITIES = 127,
};
// Port classes as the host sends them. pcm_conn takes class 0 as a line of the board and class 16
// as a wildcard that it accepts for disconnects, not for new connections.
constexpr int kClassT38 = 12, kClassRtp = 19, kClassRtcp = 23, kClassWild = 16;
constexpr int kReplyTries = 100;

// ---- records --------------------------------------------------------------------

struct Endpoint {
    // The tag table writes this field with a width of one byte, so the host's class lands in the
    // low byte on a little-endian machine. The upper three bytes have to stay zero for comparisons
    // such as portClass == 19 to hold; channel_defaults clears them.
    uint32_t portClass;
    uint32_t unused;
    uint16_t unit, stream, slot;
};

// One entry of a key list while it is being parsed. Tags 74 to 83 write here, and the
// post-function of the enclosing list (86 for transmit, 96 for receive) moves the entry into tx or
// rx. Key and salt lengths are in bits, the arrays in bytes.
struct KeyStaging {
    uint8_t keyNum;
    uint32_t lifeHigh, lifeLow, srtcpLife, mkiLength, mkiValue;
    uint32_t keyLength; // bits
    uint8_t key[32];
    uint32_t saltLength; // bits
    uint8_t salt[16];
};

// A key set as the host's tags fill it, laid out for the tag table. fill_key_set turns it into the
// record the RTP resource takes. numKeys is the host's byte as received and has to be checked
// before it bounds a loop.
struct KeySetFields {
    uint8_t numKeys;
    int32_t mode;
    SrtpKeySlot keys[SRTP_MAX_KEYS];
    int32_t cryptoSuite;
    uint16_t kdr, window;
    uint16_t unencSrtp, unencSrtcp, unauth;
    uint32_t lifetimeThreshold;
};

// One record per channel, addressed by the tag table through offsetof. Channel 1's record doubles
// as the current request, and its settings stay from one command to the next unless h_request
// resets them. The connection code uses a line channel's record for bypassReset, voiceTime and
// voiceFlag.
struct CswChannel {
    int queue;
    PhAddr own, reply;
    uint8_t connMode;
    uint16_t connNumber;
    // The port tags of a list all write to parsed; the list's own post-function then copies it to
    // source or dest. This lets the two lists share one set of table rows.
    Endpoint parsed, dest, source;
    uint32_t hostContext;
    // address staging
    uint32_t stScope;
    // Staging shared by all port tags, as stIpv4, stIpv6 and stScope are by the tags of their
    // kind. The post-function of a tag must move the value to its address before the next tag
    // overwrites it.
    uint16_t stPort;
    uint32_t stIpv4;
    uint8_t stIpv6[16];
    IPSockAddr remote, local, remoteRtcp, localRtcp;
    uint16_t channel;
    // T.38
    uint16_t packetSize, dchan, bchan, maxBuffer, maxDatagram;
    uint8_t maxBitRate, errorCorrection, redundancyImage, redundancyCtrl, t38Version, fillBitRemoval,
        mmrTranscoding, jbigTranscoding, dataRateManagement, mediaType, fastNotify;
    // RTP
    uint8_t codec;
    uint32_t debugControl, ipDebugLevel;
    uint16_t frameDuration;
    uint8_t silenceCtrl, frameReplacement, reorderEnable;
    uint32_t jitterDepth;
    uint8_t tos, t38Tos, bypassReset;
    uint32_t iafMaxDataRate;
    uint8_t dtmfPayloadType, srtpEnable;
    KeyStaging staging;
    KeySetFields tx, rx;
    // voice timing
    uint32_t voiceTime;
    // 1 while voiceTime holds the moment the line's RTP receive direction came up. A fax
    // connection reads the elapsed time and clears the flag, so the voice time is reported once.
    uint8_t voiceFlag;
    uint8_t zero[4]; // what a GET of a key answers
};

// The connections of one line. rtcp[i] belongs to rtp[i] and has no mode of its own that the code
// consults. A node is in use when its mode is not 0: bit 1 is transmit, bit 2 receive. t38Count
// counts the T.38 nodes that are up in both directions.
struct IpUnit {
    CswNode t38[2], rtp[2], rtcp[2];
    uint32_t t38Count;
};

// The facility's whole state. Unit u is line channel u + 2: with 4 channels the units are 0 to 3,
// the line channels 2 to 5, and channel 1 takes the commands, which is why rec needs 6 entries.
struct Facility {
    OSS_QueueId queue = 0;
    int channels = 0;
    CswChannel *rec = nullptr; // channels + 2 records, record 0 unused
    IpUnit *ip = nullptr;      // one per line unit
    uint32_t traceLevel = 0;
    // QUERY_CONN's cursor over the units
    int queryUnit = 0;
    // Held by the task while it handles a message, so a view taken from
    // another task sees the units' state between two changes.
    std::mutex stateLock;
};
Facility g;

// ---- debug hooks ------------------------------------------------------------------

enum Hook { H_GET, H_SET, H_REQ, H_GNI, H_PKT, H_GEN, H_STATS, H_COUNT };
// 0 silent, 1 the trace log, 2 standard error.
uint8_t g_hook[H_COUNT];

void dbg(Hook h, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void dbg(Hook h, const char *fmt, ...)
{
    // The hook is tested before any formatting, so a silent hook costs a call and a compare. Text
    // beyond 255 characters is cut.
    if (!g_hook[h])
        return;
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (g_hook[h] == 2)
        fprintf(stderr, "%s\n", line);
    else
        qzxlog_trace(0x100, g.traceLevel, "%s", line);
}

// Rewrites all seven hooks from one word: a bit that is not set silences its hook, and the top bit
// picks the target for the rest. For example 0x80000005 sends GET and REQ lines to standard error
// and turns the other five off.
void set_debug_hooks(uint32_t bits)
{
    static const struct {
        Hook h;
        uint32_t bit;
    } kBits[] = {{H_GET, 1}, {H_SET, 2}, {H_REQ, 4}, {H_GNI, 8}, {H_PKT, 16}, {H_GEN, 64}, {H_STATS, 128}};
    uint8_t target = (bits & 0x80000000u) ? 2 : 1;
    for (const auto &b : kBits)
        g_hook[b.h] = (bits & b.bit) ? target : 0;
    // Goes through the hooks just set, so the line appears when bit 64 is part of the new value.
    dbg(H_GEN, "set call switch debug level to %x", bits);
}

// Null before the records are allocated and for a channel outside 1 to channels + 1. Callers that
// take a channel from a message or packet rely on this check before they touch a record.
CswChannel *record_of(int channel)
{
    return g.rec && channel >= 1 && channel <= g.channels + 1 ? &g.rec[channel] : nullptr;
}

// The request being handled. The connection steps below read their parameters from here instead of
// taking them as arguments, so they give meaningful results only while a command on channel 1 or a
// release is being worked on.
CswChannel &request() { return g.rec[1]; }

// ---- tag table ---------------------------------------------------------------------

int post_source(void *r, uint8_t *)
{
    CswChannel *c = static_cast<CswChannel *>(r);
    // Has to run after the port tags of the list, because they are what fills parsed.
    c->source = c->parsed;
    return 0;
}
int post_dest(void *r, uint8_t *)
{
    CswChannel *c = static_cast<CswChannel *>(r);
    c->dest = c->parsed;
    return 0;
}
// Makes a post-function that sees the record as c and reports success. The body may hold several
// statements separated by semicolons, but a comma outside parentheses would split it into two
// macro arguments.
#define POST(name, body)                                                                                          \
    int name(void *r, uint8_t *)                                                                                  \
    {                                                                                                             \
        CswChannel *c = static_cast<CswChannel *>(r);                                                             \
        body;                                                                                                     \
        return 0;                                                                                                 \
    }
// These move a staged value into the address it belongs to. The family is set by the IP tags
// alone: a port or scope tag leaves it as it is, and as_given settles a family of 0 when the
// addresses are used.
POST(post_local_port, c->local.port = c->stPort)
POST(post_remote_port, c->remote.port = c->stPort)
POST(post_local_rtcp_port, c->localRtcp.port = c->stPort)
POST(post_remote_rtcp_port, c->remoteRtcp.port = c->stPort)
POST(post_local_ip, c->local.family = AF_INET; c->local.ipv4 = c->stIpv4)
POST(post_remote_ip, c->remote.family = AF_INET; c->remote.ipv4 = c->stIpv4)
POST(post_local_rtcp_ip, c->localRtcp.family = AF_INET; c->localRtcp.ipv4 = c->stIpv4)
POST(post_remote_rtcp_ip, c->remoteRtcp.family = AF_INET; c->remoteRtcp.ipv4 = c->stIpv4)
POST(post_local_ipv6, c->local.family = AF_INET6; memcpy(c->local.ipv6, c->stIpv6, 16))
POST(post_remote_ipv6, c->remote.family = AF_INET6; memcpy(c->remote.ipv6, c->stIpv6, 16))
POST(post_local_rtcp_ipv6, c->localRtcp.family = AF_INET6; memcpy(c->localRtcp.ipv6, c->stIpv6, 16))
POST(post_remote_rtcp_ipv6, c->remoteRtcp.family = AF_INET6; memcpy(c->remoteRtcp.ipv6, c->stIpv6, 16))
POST(post_local_scope, c->local.scope = c->stScope)
POST(post_remote_scope, c->remote.scope = c->stScope)
POST(post_local_rtcp_scope, c->localRtcp.scope = c->stScope)
POST(post_remote_rtcp_scope, c->remoteRtcp.scope = c->stScope)
POST(post_debug_control, set_debug_hooks(c->debugControl))
POST(post_ip_debug, IP_DebugLevel = c->ipDebugLevel)

// A slot holds 16 key bytes and 14 salt bytes: a longer key or salt, or a
// length that says so, is refused whole rather than cut.
int post_key_length(void *r, uint8_t *)
{
    CswChannel *c = static_cast<CswChannel *>(r);
    // 128 bits are the 16 bytes of a slot. The staged length is brought back to 128 before the
    // refusal, so no later step finds a length beyond the slot.
    if (c->staging.keyLength > 128) {
        c->staging.keyLength = 128;
        return VB_MALFORMED;
    }
    return 0;
}
int post_salt_length(void *r, uint8_t *)
{
    CswChannel *c = static_cast<CswChannel *>(r);
    // The same rule for the salt: 112 bits are its 14 bytes.
    if (c->staging.saltLength > 112) {
        c->staging.saltLength = 112;
        return VB_MALFORMED;
    }
    return 0;
}
int post_key(void *r, uint8_t *pkt)
{
    CswChannel *c = static_cast<CswChannel *>(r);
    // The staging array is 32 bytes, twice what a slot takes, so the length of the received value
    // is checked here. What was staged is wiped with the refusal, so that a later entry cannot
    // store part of a refused key.
    if (PH_Slot(pkt)->valLen > 16) {
        memset(c->staging.key, 0, sizeof c->staging.key);
        return VB_MALFORMED;
    }
    return 0;
}
int post_salt(void *r, uint8_t *pkt)
{
    CswChannel *c = static_cast<CswChannel *>(r);
    // The staging array has room for 16 bytes, a slot for 14: a salt of 15 or 16 bytes would fit
    // here and still be too long to store.
    if (PH_Slot(pkt)->valLen > 14) {
        memset(c->staging.salt, 0, sizeof c->staging.salt);
        return VB_MALFORMED;
    }
    return 0;
}

// The staged key and salt are wiped once stored: the next entry of a key
// list starts from zeros, not from this one's bytes.
void store_key(KeySetFields &set, KeyStaging &s)
{
    // keyNum indexes the set, so a number outside it stores nothing. The parse still goes on,
    // because the two post-functions that call this return 0 in any case.
    if (s.keyNum >= SRTP_MAX_KEYS)
        return;
    SrtpKeySlot &k = set.keys[s.keyNum];
    k.index = s.keyNum;
    k.lifetimeHigh = s.lifeHigh;
    k.lifetimeLow = s.lifeLow;
    k.srtcpLifetime = s.srtcpLife;
    k.mkiLength = s.mkiLength;
    k.mkiValue = s.mkiValue;
    k.keyLength = s.keyLength;
    k.saltLength = s.saltLength;
    memset(k.key, 0, sizeof k.key);
    memset(k.salt, 0, sizeof k.salt);
    // Lengths count bits and the copy counts whole bytes: 128 gives 16, while 100 would give 12
    // and leave the last 4 bytes zero. Copying here, when the list ends, lets the length and key
    // tags come in either order.
    memcpy(k.key, s.key, s.keyLength / 8 <= 16 ? s.keyLength / 8 : 16);
    memcpy(k.salt, s.salt, s.saltLength / 8 <= 14 ? s.saltLength / 8 : 14);
    // The secret bytes alone are cleared. Number, lengths, lifetimes and MKI stay staged, so a
    // following entry that leaves one of them out takes the value of this one.
    memset(s.key, 0, sizeof s.key);
    memset(s.salt, 0, sizeof s.salt);
}
POST(post_tx_key, store_key(c->tx, c->staging))
POST(post_rx_key, store_key(c->rx, c->staging))

#define ROW(id, type, field, post) {id, type, int32_t(offsetof(CswChannel, field)), nullptr, post, uint32_t(sizeof(((CswChannel *)0)->field))}
#define LIST(id, post) {id, 3, -1, nullptr, post, 0}

TPI_Entry callswitch_TPI[] = {
    ROW(T_CONN_MODE, 0, connMode, nullptr),
    LIST(T_PCM_CONN_SOURCE, post_source),
    LIST(T_PCM_CONN_DEST, post_dest),
    {T_PORT_CLASS, 0, int32_t(offsetof(CswChannel, parsed.portClass)), nullptr, nullptr, 1},
    ROW(T_PORT_UNIT, 1, parsed.unit, nullptr),
    ROW(T_PORT_STREAM, 1, parsed.stream, nullptr),
    ROW(T_PORT_STREAM_SLOT, 1, parsed.slot, nullptr),
    ROW(T_CONN_NUMBER, 1, connNumber, nullptr),
    ROW(T_LOCAL_PORT, 1, stPort, post_local_port),
    ROW(T_LOCAL_RTP_PORT, 1, stPort, post_local_port),
    ROW(T_REMOTE_PORT, 1, stPort, post_remote_port),
    ROW(T_REMOTE_RTP_PORT, 1, stPort, post_remote_port),
    ROW(T_LOCAL_RTCP_PORT, 1, stPort, post_local_rtcp_port),
    ROW(T_REMOTE_RTCP_PORT, 1, stPort, post_remote_rtcp_port),
    ROW(T_LOCAL_IP, 2, stIpv4, post_local_ip),
    ROW(T_LOCAL_RTP_IP, 2, stIpv4, post_local_ip),
    ROW(T_REMOTE_IP, 2, stIpv4, post_remote_ip),
    ROW(T_REMOTE_RTP_IP, 2, stIpv4, post_remote_ip),
    ROW(T_LOCAL_RTCP_IP, 2, stIpv4, post_local_rtcp_ip),
    ROW(T_REMOTE_RTCP_IP, 2, stIpv4, post_remote_rtcp_ip),
    ROW(T_LOCAL_IPV6, 0, stIpv6, post_local_ipv6),
    ROW(T_LOCAL_RTP_IPV6, 0, stIpv6, post_local_ipv6),
    ROW(T_REMOTE_IPV6, 0, stIpv6, post_remote_ipv6),
    ROW(T_REMOTE_RTP_IPV6, 0, stIpv6, post_remote_ipv6),
    ROW(T_LOCAL_RTCP_IPV6, 0, stIpv6, post_local_rtcp_ipv6),
    ROW(T_REMOTE_RTCP_IPV6, 0, stIpv6, post_remote_rtcp_ipv6),
    ROW(64, 2, stScope, post_local_scope),
    ROW(66, 2, stScope, post_local_scope),
    ROW(65, 2, stScope, post_remote_scope),
    ROW(67, 2, stScope, post_remote_scope),
    ROW(68, 2, stScope, post_local_rtcp_scope),
    ROW(69, 2, stScope, post_remote_rtcp_scope),
    ROW(T_HOST_CONTEXT, 2, hostContext, nullptr),
    ROW(24, 0, maxBitRate, nullptr),
    ROW(25, 1, packetSize, nullptr),
    ROW(26, 0, errorCorrection, nullptr),
    ROW(27, 0, redundancyCtrl, nullptr),
    ROW(28, 0, redundancyImage, nullptr),
    ROW(29, 0, t38Version, nullptr),
    ROW(30, 0, fillBitRemoval, nullptr),
    ROW(31, 0, mmrTranscoding, nullptr),
    ROW(32, 0, jbigTranscoding, nullptr),
    ROW(33, 0, dataRateManagement, nullptr),
    ROW(34, 1, maxBuffer, nullptr),
    ROW(35, 1, maxDatagram, nullptr),
    ROW(36, 0, fastNotify, nullptr),
    ROW(37, 1, dchan, nullptr),
    ROW(38, 1, bchan, nullptr),
    ROW(39, 0, mediaType, nullptr),
    ROW(72, 2, iafMaxDataRate, nullptr),
    ROW(48, 0, codec, nullptr),
    ROW(49, 1, frameDuration, nullptr),
    ROW(50, 0, silenceCtrl, nullptr),
    ROW(51, 0, frameReplacement, nullptr),
    ROW(53, 2, jitterDepth, nullptr),
    ROW(54, 0x20, reorderEnable, nullptr),
    ROW(55, 0, tos, nullptr),
    ROW(56, 0, t38Tos, nullptr),
    ROW(71, 0x20, bypassReset, nullptr),
    ROW(104, 0, dtmfPayloadType, nullptr),
    ROW(73, 0x20, srtpEnable, nullptr),
    ROW(119, 2, debugControl, post_debug_control),
    ROW(57, 2, ipDebugLevel, post_ip_debug),
    ROW(74, 0, staging.keyNum, nullptr),
    ROW(75, 2, staging.lifeHigh, nullptr),
    ROW(76, 2, staging.lifeLow, nullptr),
    ROW(77, 2, staging.srtcpLife, nullptr),
    ROW(78, 2, staging.mkiLength, nullptr),
    ROW(79, 2, staging.mkiValue, nullptr),
    ROW(80, 2, staging.keyLength, post_key_length),
    ROW(81, 0, staging.key, post_key),
    ROW(82, 2, staging.saltLength, post_salt_length),
    ROW(83, 0, staging.salt, post_salt),
    ROW(84, 0, tx.numKeys, nullptr),
    ROW(85, 6, tx.mode, nullptr),
    LIST(86, post_tx_key),
    ROW(87, 6, tx.cryptoSuite, nullptr),
    ROW(88, 1, tx.kdr, nullptr),
    ROW(89, 1, tx.window, nullptr),
    ROW(90, 1, tx.unencSrtp, nullptr),
    ROW(91, 1, tx.unencSrtcp, nullptr),
    ROW(92, 1, tx.unauth, nullptr),
    ROW(93, 2, tx.lifetimeThreshold, nullptr),
    ROW(94, 0, rx.numKeys, nullptr),
    ROW(95, 6, rx.mode, nullptr),
    LIST(96, post_rx_key),
    ROW(97, 6, rx.cryptoSuite, nullptr),
    ROW(99, 1, rx.kdr, nullptr),
    ROW(100, 1, rx.window, nullptr),
    ROW(101, 1, rx.unencSrtp, nullptr),
    ROW(102, 1, rx.unencSrtcp, nullptr),
    ROW(103, 1, rx.unauth, nullptr),
    TPI_END,
};
// Counts the end row too, which gives the GET table room for its own terminator.
constexpr int kRows = sizeof callswitch_TPI / sizeof callswitch_TPI[0];
// The GET table: the same rows without post-functions, the key bytes
// answered from a zero field.
TPI_Entry callswitchGet_TPI[kRows];

// Derives the GET table from the SET table, so a new row has to be added in one place. It must run
// before the task handles a GET; CALLSWITCH_InitFinish calls it before it registers the channels.
void build_get_table()
{
    int n = 0;
    for (int i = 0; i < kRows; i++) {
        TPI_Entry e = callswitch_TPI[i];
        if (e.id == 0)
            continue; // the end row, or the header of a sorted table
        // Reading a value must not have the effect of setting it: with the post-functions left in,
        // a GET of tag 119 would set the debug hooks again.
        e.post = nullptr;
        if (e.id == 81 || e.id == 83) {
            // Tags 81 and 83 are the key and the salt. Pointing them at a zero field of width 1
            // keeps the secret bytes out of the answer while the tags stay known to a GET.
            e.offset = int32_t(offsetof(CswChannel, zero));
            e.width = 1;
        }
        callswitchGet_TPI[n++] = e;
    }
    // Skipped rows only make n smaller, so the terminator fits in the array.
    callswitchGet_TPI[n] = TPI_END;
}

void channel_defaults(CswChannel &c, int channel)
{
    // The queue number is carried across the memset, so a record can be put back to its defaults
    // without losing its registration.
    int q = c.queue;
    memset(&c, 0, sizeof c);
    c.queue = q;
    c.channel = uint16_t(channel);
    c.packetSize = 125;
    c.maxBuffer = 8192;
    c.maxDatagram = 1024;
    c.errorCorrection = 6;
    c.dataRateManagement = 9;
    c.frameDuration = 30;
    c.silenceCtrl = 237;
    c.reorderEnable = 1;
    // rtp_connect divides this by 10 for the RTP resource, so the default reaches it as 10.
    c.jitterDepth = 100;
    c.dtmfPayloadType = 2;
    c.staging.lifeHigh = 0x10000;
    c.staging.srtcpLife = 0x80000000u;
    // The default lengths fill a slot exactly: 128 bits are 16 key bytes and 112 bits are 14 salt
    // bytes. A host that sends full-size keys can leave the length tags out.
    c.staging.keyLength = 128;
    c.staging.saltLength = 112;
    // Both directions start alike. numKeys stays 0 from the memset, so a set the host did not fill
    // copies no keys.
    for (KeySetFields *s : {&c.tx, &c.rx}) {
        s->mode = 1;
        s->cryptoSuite = 1;
        s->window = 64;
        s->lifetimeThreshold = 10;
        for (SrtpKeySlot &k : s->keys) {
            k.lifetimeHigh = 0x10000;
            k.srtcpLifetime = 0x80000000u;
            k.keyLength = 128;
            k.saltLength = 112;
        }
    }
}

// Puts the request's T.38 settings back after a fax connection ends, so the next one does not
// inherit them. The values repeat those of channel_defaults, where the zeros come from its memset:
// a default changed in one place has to be changed in the other. t38Tos, mediaType, dchan and
// bchan are left alone.
void t38_param_defaults(CswChannel &c)
{
    c.maxBitRate = 0;
    c.packetSize = 125;
    c.errorCorrection = 6;
    c.redundancyCtrl = 0;
    c.redundancyImage = 0;
    c.t38Version = 0;
    c.jbigTranscoding = 0;
    c.mmrTranscoding = 0;
    c.dataRateManagement = 9;
    c.maxBuffer = 8192;
    c.maxDatagram = 1024;
    c.fastNotify = 0;
    c.fillBitRemoval = 0;
    c.iafMaxDataRate = 0;
}

// ---- addresses ------------------------------------------------------------------------

const sockaddr *sa(const IPSockAddr &a) { return reinterpret_cast<const sockaddr *>(&a); }
// Looks at the address and not at the port: family 0, IPv4 address 0 and an all-zero IPv6 address
// each count as not given.
bool unspecified(const IPSockAddr &a)
{
    if (a.family == AF_INET6) {
        static const uint8_t zero[16] = {};
        return memcmp(a.ipv6, zero, 16) == 0;
    }
    return a.family == 0 || a.ipv4 == 0;
}
// CompareIPAddress answers 1 for a match, 0 for none and 255 for records of
// different families; where a nonzero answer counts, families that differ
// (an address the request did not give) match.
bool loose_port(const IPSockAddr &a, const IPSockAddr &b) { return CompareIPAddress(sa(a), sa(b), 0) != 0; }
// These three want a plain match, so the 255 for different families counts as no match here,
// unlike in loose_port. The last argument selects the comparison: 0 the port, 1 the address, 2
// both.
bool same_port(const IPSockAddr &a, const IPSockAddr &b) { return CompareIPAddress(sa(a), sa(b), 0) == 1; }
bool same_addr(const IPSockAddr &a, const IPSockAddr &b) { return CompareIPAddress(sa(a), sa(b), 1) == 1; }
bool same_both(const IPSockAddr &a, const IPSockAddr &b) { return CompareIPAddress(sa(a), sa(b), 2) == 1; }

// An address without a family takes that of its partner, so a request that names one end in IPv6
// does not have the other end treated as IPv4.
bool is_v6(const IPSockAddr &a, const IPSockAddr &partner)
{
    return a.family == AF_INET6 || (a.family == 0 && partner.family == AF_INET6);
}

// Returns a copy whose family is filled in. With a local address of family 0 and an IPv6 remote,
// the local one goes out as AF_INET6; with both at 0 the two go out as AF_INET.
IPSockAddr as_given(const IPSockAddr &a, const IPSockAddr &partner)
{
    IPSockAddr r = a;
    r.family = is_v6(a, partner) ? AF_INET6 : AF_INET;
    return r;
}

// ---- nodes ------------------------------------------------------------------------------

CswNode *node_of_class(IpUnit &u, int c)
{
    // Any class other than T.38 selects the RTP pair, so callers check the class first.
    CswNode *group = c == kClassT38 ? u.t38 : u.rtp;
    // A node in use on the request's local port comes before a free one, so a repeated request
    // reaches its own connection. Because loose_port accepts differing families, a request without
    // a local address finds the first node in use, whatever its port.
    for (int i = 0; i < 2; i++)
        if (group[i].mode && loose_port(group[i].local, request().local))
            return &group[i];
    // With t38[0] on port 5000 and a request for port 6000 of the same family, the first loop
    // finds nothing and this one returns t38[1] if it is free.
    for (int i = 0; i < 2; i++)
        if (!group[i].mode)
            return &group[i];
    // Both nodes are in use on other ports: the unit has no room for a third connection of this
    // kind.
    return nullptr;
}

// Tells which class holds the request's local port on this unit, or the requested class when
// nobody does. An answer that differs from the request is what makes tl_setup take the port over
// from RTP. T.38 nodes are asked first, so they win when both kinds match.
int owner_class(IpUnit &u, int requested)
{
    CswNode *order[] = {&u.t38[0], &u.t38[1], &u.rtp[0], &u.rtp[1]};
    for (CswNode *n : order)
        if (n->mode && loose_port(n->local, request().local))
            return n->cls;
    return requested;
}

// The transport object of a unit set up on a local port, else the first
// one not set up yet.
UdptlTransportLayer *tl_of(int unit, int c, const IPSockAddr &local)
{
    if (c != kClassT38) {
        dbg(H_PKT, "cs_ipGetTl(): ch x%x unsupport port class %d\n", unit + 2, c);
        return nullptr;
    }
    // The media side counts channels, not units, hence the offset of 2. Either object may be
    // missing, and both loops skip a null one.
    UdptlTransportLayer *objs[2] = {static_cast<UdptlTransportLayer *>(GNI_UdptlObject(unit + 2, 0)),
                                    static_cast<UdptlTransportLayer *>(GNI_UdptlObject(unit + 2, 1))};
    for (UdptlTransportLayer *t : objs)
        if (t && t->addrState && loose_port(t->local, local))
            return t;
    // Null is the answer when both objects are set up on other ports. The caller then fails the
    // request and changes neither.
    for (UdptlTransportLayer *t : objs)
        if (t && !t->addrState)
            return t;
    return nullptr;
}

// Translates a connect or disconnect mode into the value for transport control 105. A disconnect
// is passed with 0x80 added: dropping transmit (0x81) gives 4, dropping receive (0x82) gives 3,
// and dropping both (0x83) takes the default branch and gives 5.
uint32_t udptl_mode(int m)
{
    switch (m) {
    case 1: return 1;
    case 2: return 0;
    case 3: return 2;
    case 0x81: return 4;
    case 0x82: return 3;
    default: return (m & 0x80) ? 5 : 0xFF;
    }
}

// The RTP resource numbers its directions differently from the mode bits: mode 3 becomes 1,
// transmit alone (1) becomes 2, receive alone (2) becomes 3. 0 stays 0, which is what the
// disconnect path sends.
uint32_t rtp_direction(int m)
{
    switch (m & 3) {
    case 3: return 1;
    case 1: return 2;
    case 2: return 3;
    default: return 0;
    }
}

// ---- RTP -----------------------------------------------------------------------------------

struct RtpParts {
    GniHandle dsp;
    RtpResource *rtp;
};

// Fetches the two objects an RTP step works on, the DSP handle and the RTP resource. On false,
// neither may be used. The caller passes its own name for the log line.
bool rtp_fetch(int u, RtpParts *p, const char *who)
{
    int rc = GNI_FetchByType(u + 2, GNI_KIND_DSP, &p->dsp);
    // The resource is looked up only when the DSP handle was obtained, so a failed fetch shows up
    // as a null resource too.
    p->rtp = rc == 0 ? RTP_GetRes(u + 2) : nullptr;
    if (rc != 0 || !p->rtp) {
        dbg(H_PKT, "%s: failed to obtain rtp/GNI objects ret %d\r\n", who, rc);
        return false;
    }
    return true;
}

// Hands all four addresses of the current request to the RTP resource together with the direction.
// The resource's code is returned untranslated, because the connect and modify steps turn -3 into
// reply code 20.
int rtp_addresses(RtpResource *r, uint32_t direction)
{
    const CswChannel &q = request();
    RtpAddrRecord a;
    memset(&a, 0, sizeof a);
    a.direction = direction;
    // Each address is completed from the other end of the same pair: RTP local with RTP remote,
    // RTCP local with RTCP remote.
    a.local = as_given(q.local, q.remote);
    a.remote = as_given(q.remote, q.local);
    a.localRtcp = as_given(q.localRtcp, q.remoteRtcp);
    a.remoteRtcp = as_given(q.remoteRtcp, q.localRtcp);
    return RTPr_Ioctl(r, RTP_REQ_ADDRESSES, &a);
}

bool fill_key_set(SrtpKeySet &out, const KeySetFields &in)
{
    // numKeys is a byte from the host and can be up to 255, so it is tested before it bounds the
    // copy loop below.
    if (in.numKeys > SRTP_MAX_KEYS)
        return false;
    memset(&out, 0, sizeof out);
    out.numKeys = in.numKeys;
    out.mode = in.mode;
    for (int i = 0; i < in.numKeys; i++)
        out.keys[i] = in.keys[i];
    out.cryptoSuite = in.cryptoSuite;
    out.keyDerivationRate = in.kdr;
    out.windowSizeHint = in.window;
    out.unencryptedSrtp = in.unencSrtp;
    out.unencryptedSrtcp = in.unencSrtcp;
    out.unauthenticated = in.unauth;
    out.lifetimeThreshold = in.lifetimeThreshold;
    return true;
}

// The key sets, only with SRTP enabled. A set of more than 10 keys fails
// the step and nothing is sent.
bool rtp_srtp(RtpResource *r)
{
    const CswChannel &q = request();
    // Without SRTP the step succeeds and sends nothing. h_request clears the flag at the start of
    // each PCM_CONN, so a connection is encrypted only when its own request says so.
    if (!q.srtpEnable)
        return true;
    RtpSrtpRecord rec;
    if (!fill_key_set(rec.tx, q.tx) || !fill_key_set(rec.rx, q.rx))
        return false;
    bool ok = RTPr_Ioctl(r, RTP_REQ_SRTP, &rec) == 0;
    memset(&rec, 0, sizeof rec); // no key bytes left on the stack
    return ok;
}

// Brings up or extends an RTP connection: coder settings and keys, then addresses, then the links
// between the RTP resource and the DSP. Returns 0, 20 when the addresses are refused with -3, and
// 1 for other failures. The order matters: the keys are in place before the ports are opened, and
// the DSP is linked to a resource that is already configured.
int rtp_connect(CswNode &node, CswNode &rtcp, int u, int m)
{
    static const char kWho[] = "CS_rtpConn";
    dbg(H_PKT, "%s: ch %x m %d\r\n", kWho, u + 2, m);
    RtpParts p;
    if (!rtp_fetch(u, &p, kWho))
        return 1;
    CswChannel &q = request();
    node.remote = q.remote;
    node.local = q.local;
    node.cls = kClassRtp;
    rtcp.remote = q.remoteRtcp;
    rtcp.local = q.localRtcp;
    rtcp.cls = kClassRtcp;
    // The requester's address without its extension bits. release_owner compares against the same
    // form, so both sides must use the same mask.
    node.owner = (PH_AddrWord(q.reply) & ~PH_ExtMask());
    // The directions asked for that are not up yet. With mode 1 and a request for 3, addsRx is
    // true and addsTx false, so the inbound link is added and the running outbound link is not
    // made a second time.
    bool addsRx = (m & 2) && !(node.mode & 2);
    bool addsTx = (m & 1) && !(node.mode & 1);
    int rc;
    if (addsRx) {
        RtpProfileRecord prof = {};
        prof.codec = q.codec;
        // Packets are at least 20 long: a frame duration of 10 becomes 20, while the default of 30
        // passes unchanged.
        prof.packetTime = q.frameDuration < 20 ? 20 : q.frameDuration;
        prof.silenceCtrl = q.silenceCtrl;
        prof.fixed3 = 3;
        prof.tos = q.tos;
        prof.dtmfPayloadType = q.dtmfPayloadType;
        prof.jitterDepth = q.jitterDepth / 10;
        // The resource's coding differs from the tag's: a tag value of 0 becomes 2 and anything
        // else becomes 1.
        prof.frameReplacement = q.frameReplacement == 0 ? 2 : 1;
        prof.reorder = q.reorderEnable;
        if (RTPr_Ioctl(p.rtp, RTP_REQ_PROFILE, &prof) != 0) {
            dbg(H_PKT, "%s: RRTPIMROFILE failed \r\n", kWho);
            return 1;
        }
        if (!rtp_srtp(p.rtp)) {
            dbg(H_PKT, "%s: RRTPIMSRTP failed \r\n", kWho);
            return 1;
        }
    } else {
        // With no receive direction to add, the full profile is not sent again: the codec and the
        // DTMF payload type are updated one by one and the other profile settings, such as the
        // jitter depth, keep their values.
        RtpCoderRecord coder = {1, q.codec};
        if ((rc = RTPr_Ioctl(p.rtp, RTP_REQ_CODER, &coder)) != 0) {
            dbg(H_PKT, "%s: RRTPIMCODER err %d\r\n", kWho, rc);
            return 1;
        }
        uint32_t pt = q.dtmfPayloadType;
        if ((rc = RTPr_Ioctl(p.rtp, RTP_REQ_DTMF_PT, &pt)) != 0) {
            dbg(H_PKT, "%s: RRTPIMDTMFPAYLOADTYPE err %d\r\n", kWho, rc);
            return 1;
        }
        if (!rtp_srtp(p.rtp)) {
            dbg(H_PKT, "%s: RRTPIMSRTP failed \r\n", kWho);
            return 1;
        }
    }
    if ((rc = rtp_addresses(p.rtp, rtp_direction(m))) != 0) {
        dbg(H_PKT, "%s: RRTPIMADDR err %d\r\n", kWho, rc);
        // The RTP socket may be bound when the RTCP one failed: a unit that
        // had no connection keeps no port (the host retries elsewhere).
        if (!node.mode)
            (void)rtp_addresses(p.rtp, 0);
        // send_conn_reply answers code 20 together with the local port, so the host learns which
        // port was refused.
        return rc == -3 ? 20 : 1;
    }
    RtpBufferInterface *bif = nullptr;
    // The request fills in a pointer to the resource's buffers. It is tested for null as well as
    // for the return code, because the links below take addresses inside it.
    if ((rc = RTPr_Ioctl(p.rtp, RTP_REQ_BUFFER_IF, &bif)) != 0 || !bif) {
        dbg(H_PKT, "%s: RRTPIQBUFFER err %d\r\n", kWho, rc);
        return 1;
    }
    GniMediaParams mp = {bif, VB_DspHeartbeatMs(), q.codec ? 6u : 0u};
    if ((rc = GNI_Config(&p.dsp, 23, &mp)) != 0) {
        dbg(H_GNI, "%s: RO_CONFIG_TL_SET_MEDIA_PARAMS err %d\r\n", kWho, rc);
        return 1;
    }
    if (addsRx) {
        // The inbound link: the DSP gets the input buffer, its control block and the functions to
        // call, with the RTP resource as their context. Undone by configuration 22 in
        // rtp_disconnect.
        GniTransportLink in = {&bif->inBuffer, bif->inControl, RTPr_moveIn, RTPr_Ioctl, p.rtp};
        if ((rc = GNI_Config(&p.dsp, 20, &in)) != 0) {
            dbg(H_GNI, "%s RO_CONFIG_TL_LINK_IB_IF err %d\r\n", kWho, rc);
            return 1;
        }
    }
    if (addsTx) {
        // The outbound counterpart, undone by configuration 21.
        GniTransportLink out = {&bif->outPayload, bif->outControl, RTPr_moveOut, RTPr_Ioctl, p.rtp};
        if ((rc = GNI_Config(&p.dsp, 19, &out)) != 0) {
            dbg(H_GNI, "%s: RO_CONFIG_TL_LINK_OB_IF err %d\r\n", kWho, rc);
            return 1;
        }
    }
    if (addsRx) {
        // The voice timer lives in the line's record, not in the request's, because the fax
        // connection that reads it arrives as a later request.
        CswChannel &line = g.rec[u + 2];
        line.voiceFlag = 1;
        line.voiceTime = OSS_TimeInMsec();
    }
    // Set as the last step, so a failure return above leaves the node's mode as it was.
    node.mode = uint8_t(m & 3);
    return 0;
}

// Serves modes 0x41 to 0x43: new addresses and direction for an RTP connection. The links to the
// DSP, the codec and the node's mode stay as they are.
int rtp_modify(CswNode &node, CswNode &rtcp, int u, int m)
{
    RtpParts p;
    if (!rtp_fetch(u, &p, "CS_rtpModify"))
        return 1;
    CswChannel &q = request();
    node.remote = q.remote;
    node.local = q.local;
    rtcp.remote = q.remoteRtcp;
    rtcp.local = q.localRtcp;
    int rc = rtp_addresses(p.rtp, rtp_direction(m));
    if (rc != 0) {
        dbg(H_PKT, "%s: RRTPIMADDR err %d\r\n", "CS_rtpModify", rc);
        return rc == -3 ? 20 : 1;
    }
    return 0;
}

// Takes down the directions in m that are up. For example mode 3 with m = 1 removes the outbound
// link and leaves mode 2.
int rtp_disconnect(CswNode &node, int u, int m)
{
    static const char kWho[] = "CS_rtpDisconn";
    dbg(H_PKT, "%s: ch %x m %d\r\n", kWho, u + 2, m);
    RtpParts p;
    if (!rtp_fetch(u, &p, kWho))
        return 1;
    CswChannel &q = request();
    // The node takes the addresses of the releasing request, not those it was connected with. That
    // is why a search over the nodes has to look at mode before it trusts an address.
    node.remote = q.remote;
    node.local = q.local;
    node.cls = kClassRtp;
    node.owner = (PH_AddrWord(q.reply) & ~PH_ExtMask());
    // Both the request and the node must have the bit, so a link that does not exist is not
    // removed.
    if ((m & 1) && (node.mode & 1)) {
        GNI_Config(&p.dsp, 21, nullptr);
        node.mode &= uint8_t(~1u);
    }
    if ((m & 2) && (node.mode & 2)) {
        GNI_Config(&p.dsp, 22, nullptr);
        node.mode &= uint8_t(~2u);
    }
    int rc;
    // The statistics are read when the last direction is gone and before the addresses are
    // withdrawn below.
    if (!node.mode) {
        uint8_t rec[RTP_STATS_BYTES] = {};
        if ((rc = RTPr_Ioctl(p.rtp, RTP_REQ_STATS, rec)) != 0) {
            dbg(H_PKT, "%s: ADMIN_NOTIFY_PACKET_STATS_DEF err %d\r\n", kWho, rc);
            return 1;
        }
        // The words of the statistics record at their byte offsets.
        auto st = [&rec](int at) {
            int32_t v;
            // The offsets used, such as 10, 18 and 22, are not multiples of 4, so the words are
            // copied out instead of being read through an int pointer.
            memcpy(&v, rec + at, 4);
            return int(v);
        };
        dbg(H_STATS, "RTP STATS: cx 0x%x p %d lo %d ji %d oc %d d %d mis %d la %d of %d\r\n", q.hostContext,
            st(10), st(18), st(22), st(26), st(42), st(58), st(62), st(66));
    }
    if ((rc = rtp_addresses(p.rtp, 0)) != 0) {
        dbg(H_PKT, "%s: RTPr_Ioctl(RRTPIMADDR) err %d\r\n", kWho, rc);
        return 1;
    }
    return 0;
}

// ---- T.38 ------------------------------------------------------------------------------------

int t38_params(int u, int c)
{
    // Sends the request's fax settings to the line's T.38 resource. Used for a new connection and
    // also for a repeated request that may have changed the settings.
    dbg(H_PKT, "setting ConnType T.38 - unit x%x mode\n", u);
    if (c != kClassT38)
        return 0;
    const CswChannel &q = request();
    // Bytes that are not set below go out as zero. Two- and four-byte values are copied in the
    // machine's own byte order.
    uint8_t rec[GNI_T38_PARAMS_SIZE] = {};
    rec[100] = q.maxBitRate;
    memcpy(rec + 102, &q.packetSize, 2);
    rec[104] = q.errorCorrection;
    rec[105] = q.redundancyCtrl;
    rec[106] = q.redundancyImage;
    rec[107] = q.t38Version;
    rec[108] = q.fillBitRemoval;
    // The record has JBIG before MMR, the reverse of their order in CswChannel.
    rec[109] = q.jbigTranscoding;
    rec[110] = q.mmrTranscoding;
    rec[111] = q.dataRateManagement;
    memcpy(rec + 112, &q.maxBuffer, 2);
    memcpy(rec + 114, &q.maxDatagram, 2);
    rec[116] = q.fastNotify;
    memcpy(rec + 128, &q.iafMaxDataRate, 4);
    GniHandle h;
    if (GNI_FetchByType(u + 2, GNI_KIND_T38, &h) != 0) {
        dbg(H_PKT, "can not GNI fetch in cs_ConfigT38Params");
        // 44 tells a missing T.38 resource from a failed configuration, which gives 1.
        return 44;
    }
    dbg(H_PKT, "cs_ConfigT38Params(unit x%x) config'ing resource w/ t38 params", u);
    int rc = GNI_Config(&h, 8, rec);
    if (rc == 0)
        return 0;
    CswNode *node = node_of_class(g.ip[u], kClassT38);
    if (node) {
        // The resource refused the settings, so the directions this request had just added are
        // taken off the node again: mode 3 after a request for 3 goes back to 0.
        node->mode &= uint8_t(~q.connMode);
        dbg(H_GNI, "cs_ConfigT38Params() unit x%x got failed _Config, ConnType to DSP %d\n", u, rc);
    } else {
        dbg(H_GNI, "cs_ConfigT38Params(unit x%x) failed reset_IPNode %d", u, rc);
    }
    return 1;
}

// With a node given (the releases), that node and the transport object on
// its port; otherwise those that the request's local port names.
int t38_disconnect(int u, int c, int d, bool keepParams, CswNode *given = nullptr)
{
    CswNode *node = given ? given : node_of_class(g.ip[u], c);
    // With a given node the transport is looked up by that node's own port, since the request may
    // name a different port or none.
    UdptlTransportLayer *tl = node ? tl_of(u, c, given ? node->local : request().local) : nullptr;
    if (!tl || !node)
        return 1;
    uint8_t before = node->mode;
    // d holds the directions to drop. Mode 3 with d = 2 leaves 1.
    uint8_t after = uint8_t(before & ~d);
    // The fax on the T.38 resource ends before its transport stops: the
    // resource may hold an IFP the transport handed it.
    int finished = 0;
    // The fax ends when transmit does not remain. Dropping receive from mode 3 leaves 1 and the
    // resource runs on; dropping transmit leaves 2 and finishes it.
    if (c == kClassT38 && !(after & 1)) {
        GniHandle h;
        if (GNI_FetchByType(u + 2, GNI_KIND_T38, &h) != 0) {
            crash("no GNI interface in cs_IP_disconn_T38 ch %d", u + 2);
            finished = 1;
        } else {
            uint32_t fin[2] = {10, 0};
            finished = GNI_Finish(&h, fin) != 0 ? 1 : 0;
            // keepParams is set when an old connection makes way for the one being requested.
            // Resetting the settings then would wipe those that the new connection is about to
            // use.
            if (!finished && !keepParams)
                t38_param_defaults(request());
        }
    }
    if (tl->control) {
        uint32_t mode = udptl_mode(d | 0x80);
        tl->control(tl, 105, &mode);
    }
    // The mode is updated even if finishing the fax failed; the failure is returned further down,
    // once the count is right as well.
    node->mode = after;
    // The count is of connections up in both directions: one that loses a
    // direction leaves it now, not only when its last direction goes.
    if (before == 3 && node->mode != 3 && g.ip[u].t38Count)
        g.ip[u].t38Count--;
    if (finished)
        return 1;
    if (!node->mode) {
        dbg(H_PKT, "setting ConnType DSP %d - unit x%x\n", CONN_TYPE_DSP, u);
        // With no direction left the line goes back to voice. Clearing voiceFlag as well keeps the
        // old call's start time out of the next fax.
        GNI_SetConnType(u + 2, CONN_TYPE_DSP);
        g.rec[u + 2].voiceFlag = 0;
    }
    return 0;
}

// Starts the directions in m on a transport that tl_setup has already given its addresses. Returns
// 0, UDPTL_NO_SOCKET, the coder's code, 44, or 1 for other failures.
int t38_connect(int u, int c, int m)
{
    CswNode *node = node_of_class(g.ip[u], c);
    UdptlTransportLayer *tl = tl_of(u, c, request().local);
    if (!node || !tl)
        return 1;
    CswChannel &q = request();
    node->cls = uint8_t(c);
    node->owner = (PH_AddrWord(q.reply) & ~PH_ExtMask());
    // State 0 means the transport has no address yet, so starting it would have nothing to work
    // on.
    if (tl->addrState == 0) {
        dbg(H_PKT, "cs_IP_conn_cfg_TL(ch x%x) found net_addr.type %d", u + 2, int(tl->addrState));
        return 1;
    }
    uint32_t mode = udptl_mode(m);
    dbg(H_PKT, "cs_IP_conn_cfg_TL() ch x%x calls tl_control( _setup_conn, tl-mode %d )", u + 2, int(mode));
    uint32_t rc = tl->control(tl, 105, &mode);
    // UDPTL_NO_SOCKET is passed on as it is, because send_conn_reply turns it into code 20, the
    // same answer an RTP connection gives for a refused port.
    if (rc != 0)
        return rc == UDPTL_NO_SOCKET ? int(rc) : 1;
    UdptlAddresses pair = {};
    if ((rc = tl->control(tl, 106, &pair)) != 0) {
        dbg(H_PKT, "cs_IP_conn_cfg_TL(ch x%x) get_addr returns x%x", u + 2, rc);
        return 1;
    }
    if (tl->addrState != 1)
        return 1;
    // The node records the addresses the transport reports, not those of the request, and the
    // connect reply is built from the node.
    node->local = pair.local;
    node->remote = pair.remote;
    // Adds the request's own mode, not m, which may hold just the missing part. With transmit up
    // and a request for 3, m is 2 and the node ends at 3.
    node->mode |= q.connMode & 3;
    uint8_t tos = q.t38Tos, version = q.t38Version;
    tl->control(tl, 107, &tos);
    // Control 102 takes the version itself in the pointer argument, unlike 105 and 107, which take
    // the address of a value.
    uint32_t coder = tl->control(tl, 102, reinterpret_cast<void *>(uintptr_t(version)));
    dbg(H_PKT, "cs_IP_conn_cfg_TL(ch x%x) set ASN.1 coder %d returns x%x", u + 2, version, coder);
    UdptlTransportLayer *a = static_cast<UdptlTransportLayer *>(GNI_UdptlObject(u + 2, 0));
    UdptlTransportLayer *b = static_cast<UdptlTransportLayer *>(GNI_UdptlObject(u + 2, 1));
    // Once both transports of the unit are set up, each is told about the other. With one of them
    // idle there is nothing to pair and the step is left out.
    if (a && b && a->addrState && b->addrState && a->control && b->control) {
        a->control(a, 108, b);
        b->control(b, 108, a);
    }
    if (coder != 0)
        return int(coder);
    int r = t38_params(u, c);
    if (r != 0)
        return r;
    GniHandle h;
    if (GNI_FetchByType(u + 2, GNI_KIND_T38, &h) != 0) {
        dbg(H_PKT, "can not GNI fetch in cs_IP_conn_T38");
        return 44;
    }
    // The line switches to fax when both directions are up. A connection with one direction gets
    // its settings but leaves the connection type and the count alone.
    if (node->mode == 3) {
        g.ip[u].t38Count++;
        GNI_SetConnType(u + 2, CONN_TYPE_T38);
        CswChannel &line = g.rec[u + 2];
        uint32_t voice = 0;
        if (line.voiceFlag) {
            // How long the voice call ran before the fax: started at 10000 and switched at 25000
            // gives 15000 ms. The difference is kept in 32 unsigned bits, so a clock that wraps in
            // between does not spoil it. Without a preceding RTP receive direction the value sent
            // is 0.
            voice = OSS_TimeInMsec() - line.voiceTime;
            line.voiceFlag = 0;
        }
        uint8_t rec11[GNI_T38_PARAMS_SIZE] = {};
        memcpy(rec11 + GNI_VOICE_TIME_OFFSET, &voice, 4);
        GNI_Config(&h, 11, rec11);
    }
    dbg(H_PKT, "cs_IP_conn_T38(unit x%x) returns %d", u, 0);
    return 0;
}

// Gives a T.38 transport its addresses. h is the class that holds the local port now and c the
// class requested; when they differ, the port is first taken over from the RTP connection.
int tl_setup(int u, int h, int c)
{
    dbg(H_PKT, "cs_TL_setup() ch x%x orig class x%x, new class x%x", u + 2, h, c);
    UdptlTransportLayer *tl = tl_of(u, c, request().local);
    if (!tl) {
        dbg(H_PKT, "cs_TL_setup(ch x%x) no TL object - bad port class", u + 2);
        return 4;
    }
    if (h != c) {
        dbg(H_PKT, "cs_TL_setup(ch x%x) going into reuse_IP_port", u + 2);
        dbg(H_PKT, "cs_reuse_IP_port(): ch x%x src x%x dst x%x\n", u + 2, h, c);
        // The takeover goes one way: from RTP to T.38. The two log texts differ, the result is 1
        // for both.
        if (!(h == kClassRtp && c == kClassT38)) {
            if (h == kClassT38 && c == kClassRtp)
                dbg(H_PKT, "cs_reuse_IP_port() only RTP->UDPTL is supported\r\n");
            else
                dbg(H_PKT, "cs_reuse_IP_port() only RTP<->UDPTL is supported\r\n");
            return 1;
        }
        RtpResource *rtp = RTP_GetRes(u + 2);
        if (!rtp) {
            dbg(H_PKT, "cs_reuse_IP_port() RTPr_GetObj() is NULL\r\n");
            return 1;
        }
        // Static, so it is shared by all calls; it relies on the facility's task handling one
        // request at a time. Cleared before each use.
        static uint8_t rec[RTP_SOCKET_RECORD_SIZE];
        memset(rec, 0, sizeof rec);
        // The socket must be taken out before the RTP connection is closed, because the fax has to
        // go on with the same open port.
        if (RTPr_Ioctl(rtp, RTP_REQ_GIVE_SOCKET, rec) != 0) {
            dbg(H_PKT, "cs_reuse_IP_port RTPr_Ioctl() did not get back socket from rtp %d\n", u + 2);
            return 1;
        }
        tl->socket = reinterpret_cast<RtpSocketRecord *>(rec)->socket;
        CswNode &r0 = g.ip[u].rtp[0];
        // rtp_disconnect leaves the line's voiceFlag and voiceTime alone, so t38_connect can still
        // report how long the voice call lasted.
        if (rtp_disconnect(r0, u, r0.mode) != 0) {
            dbg(H_PKT, "cs_reuse_IP_port() CS_rtpDisconn failed \n");
            return 1;
        }
    } else if (c != kClassT38) {
        return 4;
    }
    UdptlAddrRecord rec = {1, request().local, request().remote};
    // An object that is already set up is not prepared again; it just gets the new addresses.
    if (tl->addrState == 0) {
        dbg(H_PKT, "cs_TL_setup(x%x) morphing tl", u + 2);
        udptl_morph(tl, u + 2);
    }
    dbg(H_PKT, "cs_TL_setup(ch x%x) calling tl-control w/ SET_ADDR", u + 2);
    // The transport's code goes back unchanged, so UDPTL_NO_SOCKET reaches the reply as a refused
    // port.
    uint32_t rc = tl->control(tl, 101, &rec);
    dbg(H_PKT, "cs_TL_setup() ch x%x returns x%x", u + 2, rc);
    return int(rc);
}

bool same_endpoint(const CswNode &n)
{
    const CswChannel &q = request();
    // A node that only receives is recognised by its local end; its remote address does not
    // matter. Without a local address in the request it counts as the same endpoint.
    if (n.mode == 2)
        return unspecified(q.local) || same_both(q.local, n.local);
    // With transmit up, the local port and the whole remote end must agree. The local address is
    // compared when the request gives one.
    return same_port(q.local, n.local) && same_both(q.remote, n.remote) &&
           (unspecified(q.local) || same_addr(q.local, n.local));
}

// Carries out one connection mode on a unit: 1 to 3 connect, 0x41 to 0x43 change addresses, 0x81
// to 0x83 disconnect. Answers 2 for another mode, 3 for a class that is not IP or a unit without a
// usable node, and 21 when there is nothing to disconnect; other codes come from the steps it
// calls.
int apply_mode(int u, int c, int m)
{
    if (c != kClassT38 && c != kClassRtp) {
        dbg(H_PKT, "cs_IP_conn_disconn - invalid dest class - unit x%x class x%x\n", u, c);
        return 3;
    }
    CswChannel &line = g.rec[u + 2];
    IpUnit &ip = g.ip[u];
    // Copied to the line's record, because a channel reset arrives later and reads it there, when
    // channel 1 may hold another request.
    line.bypassReset = request().bypassReset;
    CswNode *node = node_of_class(ip, c);
    if (!node) {
        dbg(H_PKT, "cs_IP_conn_disconn - idxNode NULL unit x%x class x%x\n", u, c);
        return 3;
    }
    // Determined before anything is closed. After a disconnect the port would have no owner, and
    // tl_setup could not tell that it has to be taken over.
    int h = owner_class(ip, c);
    dbg(H_PKT, "setting ConnType %d - unit x%x mode %d\n", c, u, m);
    int ch = u + 2;
    if (m >= 0x81 && m <= 0x83) {
        int d = m & 3;
        // A disconnect needs a node in use, of the requested class, with at least one of the named
        // directions up. Asking to drop transmit from a receive-only connection is answered with
        // 21.
        if ((node->mode && !(node->mode & d)) || node->cls != c || !node->mode) {
            dbg(H_PKT, "cs_IP_conn_disconn(ch x%x) no disco action %u %u %u\n", ch, node->mode, d, node->cls);
            return 21;
        }
        int rc;
        if (c == kClassRtp) {
            dbg(H_PKT, "cs_IP_conn_disconn(ch x%x) doing CS_rtpDisconn() w/ disco mode\n", ch);
            rc = rtp_disconnect(*node, u, d);
        } else {
            dbg(H_PKT, "cs_IP_conn_disconn(ch x%x) doing ip-disco %d\n", ch, d);
            // Limited to the directions that are up: 0x83 on a node with mode 2 drops 2.
            rc = t38_disconnect(u, c, d & node->mode, false);
        }
        dbg(H_PKT, "cs_IP_conn_disconn(ch x%x) disconnect mode finishes w/ err %d\n", ch, rc);
        // The bypass protects a connection from a channel reset, so it ends with the last
        // direction.
        if (!node->mode)
            line.bypassReset = 0;
        return rc;
    }
    if (m >= 0x41 && m <= 0x43) {
        int idx = node == &ip.rtp[1] ? 1 : 0;
        return rtp_modify(ip.rtp[idx], ip.rtcp[idx], u, m & ~0x40);
    }
    if (m < 1 || m > 3)
        return 2;
    if (node->mode) {
        dbg(H_PKT, "cs_IP_conn_disconn() ch x%x idxNode->mode != 0\n", ch);
        if (same_endpoint(*node)) {
            // A repeat of what is already running. For RTP nothing is done; for T.38 the settings
            // are sent again, as they may have changed. With the same endpoint and another mode,
            // control falls through to the connect steps, which add what is missing.
            if (node->mode == m && node->cls == c) {
                if (c == kClassRtp)
                    return 0;
                dbg(H_PKT, "Same connection. Possible update of parameters");
                return t38_params(u, c) != 0 ? 1 : 0;
            }
            dbg(H_PKT, "cs_IP_conn_disconn() ch x%x resuse port\n", ch);
        } else {
            int rc;
            // The node is in use for another endpoint. It is closed completely before the new
            // connection is made, and a failure to close it ends the request.
            if (h == kClassRtp) {
                dbg(H_PKT, "CS_rtpDisconn() closing existing conn ch x%x\n", ch);
                rc = rtp_disconnect(*node, u, node->mode);
            } else {
                // That connection itself, by its own local port: the request's
                // names the new one.
                dbg(H_PKT, "cs_IP_disconn_T38() closing existing conn ch x%x\n", ch);
                rc = t38_disconnect(u, node->cls, node->mode, true, node);
            }
            if (rc != 0)
                return rc;
        }
    }
    if (c == kClassRtp) {
        // The RTCP node has to be the one with the same index as the RTP node.
        int idx = node == &ip.rtp[1] ? 1 : 0;
        int rc = rtp_connect(*node, ip.rtcp[idx], u, m);
        if (rc != 0 && h != kClassRtp)
            dbg(H_PKT, "cs_IP_conn_disconn(ch x%x) err %d conn %d/ dest %d unchanged\n", ch, rc, m, c);
        return rc;
    }
    int rc = tl_setup(u, h, c);
    if (rc != 0)
        return rc;
    // tl_setup has refreshed the addresses; with all requested directions up there is nothing to
    // start.
    if ((node->mode & m) == m)
        return 0;
    if (!(node->mode & m))
        return t38_connect(u, c, m);
    // Reached when one direction is up and both are wanted. The line is about to become a fax
    // line, so a voice connection in rtp[0] is closed before the missing direction starts.
    if (m == 3 && ip.rtp[0].mode) {
        if ((rc = rtp_disconnect(ip.rtp[0], u, ip.rtp[0].mode)) != 0)
            return rc;
    }
    // Starts the missing direction alone: with mode 1 and a request for 3 this passes 2.
    rc = t38_connect(u, c, m & ~node->mode);
    return rc;
}

// Finds the unit for a disconnect that names addresses instead of a line. Remote address, remote
// port and local port must match, and the local address too when it is given. The lowest matching
// unit wins; -1 means none.
int find_unit()
{
    const CswChannel &q = request();
    for (int u = 0; u < g.channels; u++) {
        const IpUnit &ip = g.ip[u];
        const CswNode *nodes[] = {&ip.t38[0], &ip.t38[1], &ip.rtp[0], &ip.rtp[1]};
        // A free node keeps the addresses its release copied from that
        // request: only a connection in use is a match, or a wildcard
        // disconnect would act on a unit with nothing to disconnect.
        for (const CswNode *n : nodes)
            if (n->mode && same_addr(n->remote, q.remote) && (unspecified(q.local) || same_addr(n->local, q.local)) &&
                same_port(n->remote, q.remote) && same_port(n->local, q.local))
                return u;
    }
    return -1;
}

// Closes the connections of a unit, T.38 before RTP. A failure does not stop the rest from being
// closed; the first failure code is the result.
int release_unit(int u)
{
    IpUnit &ip = g.ip[u];
    int first = 0;
    for (int i = 0; i < 2; i++) {
        if (ip.t38[i].mode) {
            // The node is passed in because no request names its port here, as in a channel reset.
            // The 3 stands for both directions, whichever are up.
            int rc = t38_disconnect(u, kClassT38, 3, false, &ip.t38[i]);
            if (rc && !first)
                first = rc;
        }
    }
    for (int i = 0; i < 2; i++) {
        if (ip.rtp[i].mode) {
            int rc = rtp_disconnect(ip.rtp[i], u, ip.rtp[i].mode);
            if (rc && !first)
                first = rc;
        }
    }
    return first;
}

int release_all()
{
    for (int u = 0; u < g.channels; u++) {
        int rc = release_unit(u);
        // A unit that fails ends the walk, and its code becomes the answer to the host.
        if (rc)
            return rc;
    }
    return 0;
}

// Closes what one host address set up. The address must come without its extension bits, the form
// in which the connect steps store the owner.
void release_owner(uint32_t address)
{
    for (int u = 0; u < g.channels; u++) {
        IpUnit &ip = g.ip[u];
        for (int i = 0; i < 2; i++)
            if (ip.t38[i].mode && ip.t38[i].owner == address)
                t38_disconnect(u, kClassT38, 3, false, &ip.t38[i]);
        for (int i = 0; i < 2; i++)
            if (ip.rtp[i].mode && ip.rtp[i].owner == address)
                rtp_disconnect(ip.rtp[i], u, ip.rtp[i].mode);
        g.rec[u + 2].bypassReset = 0;
    }
}

// ---- events ----------------------------------------------------------------------------------

uint8_t *begin_reply(int code, int channel = 1)
{
    // The channel must be a valid one, since the record is used without a null check. Its own and
    // reply addresses are those h_request stored, so a reply can be built only after a request was
    // parsed.
    CswChannel &q = *record_of(channel);
    // The allocation waits for room while the requester reads its replies;
    // a requester that stopped reading gets none.
    uint8_t *p = PH_AllocPacketDelayed(channel, 0, &q.reply, &q.own, kReplyTries);
    // Null means no reply goes out; the callers return quietly, and what the command has already
    // done stays done.
    if (p)
        PB_AddCmd(p, 8, code);
    else
        dbg(H_PKT, "CALL-SW no packet for event %d to %08x", code, unsigned(PH_AddrWord(q.reply)));
    return p;
}

void send(uint8_t *p)
{
    // Closes the command before the packet leaves. If the packet is not accepted it still belongs
    // to this side and is freed here.
    PB_FinishCmd(p, 0);
    if (PH_PutPacket(p) != 0)
        PH_FreePacket(p);
}

// An IPv6 address is passed as 16 bytes by pointer, an IPv4 address by value. The partner decides
// the family when this end has none.
void add_addr(uint8_t *p, int v4tag, int v6tag, const IPSockAddr &a, const IPSockAddr &partner)
{
    if (is_v6(a, partner))
        PB_AddTag(p, v6tag, 0, 16, reinterpret_cast<uintptr_t>(a.ipv6));
    else
        PB_AddTag(p, v4tag, 2, 0, a.ipv4);
}

// Answers a PCM_CONN. u is the unit, or -1 when no single unit was resolved. listTag says whether
// the host had put the IP endpoint in the source or in the destination, so the addresses come back
// in the list it used.
void send_conn_reply(int result, int cls, int u, int listTag)
{
    uint8_t *p = begin_reply(E_PCM_CONN_REPLY);
    if (!p)
        return;
    const CswChannel &q = request();
    PB_AddTag(p, T_HOST_CONTEXT, 2, 0, q.hostContext);
    // Both transports report a refused port as 20: RTP has mapped its -3 already, the T.38 code is
    // mapped here.
    int code = uint32_t(result) == UDPTL_NO_SOCKET ? 20 : result;
    PB_AddTag(p, T_PCM_CONN_REPLY, 0, 0, uint8_t(code));
    if ((cls == kClassT38 || cls == kClassRtp) && code == 0 && u >= 0) {
        IpUnit &ip = g.ip[u];
        // Both nodes of the class are reported, including one that is free.
        for (int i = 0; i < 2; i++) {
            PB_AddTag(p, listTag, 3, 0, 0);
            if (cls == kClassT38) {
                const CswNode &n = ip.t38[i];
                PB_AddTag(p, T_LOCAL_PORT, 1, 0, n.local.port);
                add_addr(p, T_LOCAL_IP, T_LOCAL_IPV6, n.local, n.remote);
                PB_AddTag(p, T_REMOTE_PORT, 1, 0, n.remote.port);
                add_addr(p, T_REMOTE_IP, T_REMOTE_IPV6, n.remote, n.local);
            } else {
                const CswNode &n = ip.rtp[i], &r = ip.rtcp[i];
                PB_AddTag(p, T_LOCAL_RTP_PORT, 1, 0, n.local.port);
                add_addr(p, T_LOCAL_RTP_IP, T_LOCAL_RTP_IPV6, n.local, n.remote);
                PB_AddTag(p, T_LOCAL_RTCP_PORT, 1, 0, r.local.port);
                add_addr(p, T_LOCAL_RTCP_IP, T_LOCAL_RTCP_IPV6, r.local, r.remote);
                PB_AddTag(p, T_REMOTE_RTP_PORT, 1, 0, n.remote.port);
                add_addr(p, T_REMOTE_RTP_IP, T_REMOTE_RTP_IPV6, n.remote, n.local);
                PB_AddTag(p, T_REMOTE_RTCP_PORT, 1, 0, r.remote.port);
                add_addr(p, T_REMOTE_RTCP_IP, T_REMOTE_RTCP_IPV6, r.remote, r.local);
            }
        }
    } else if (code == 20) {
        // The port that could not be had, so that the host can retry with another.
        PB_AddTag(p, T_LOCAL_PORT, 1, 0, q.local.port);
    }
    send(p);
}

// One IP connection of a unit: a T.38 node with its addresses, or an RTP
// node and its RTCP node with the RTP and RTCP addresses in the tags the
// connect reply uses (the host reads an RTP endpoint's addresses from
// those).
void send_conn_list(int u, const CswNode *n, const CswNode *rtcp = nullptr)
{
    // With n null the event goes out without any connection in it, which tells the host that the
    // list is finished.
    uint8_t *p = begin_reply(E_CONN_LIST);
    if (!p)
        return;
    if (n) {
        PB_AddTag(p, T_CONN_MODE, 0, 0, 3);
        PB_AddTag(p, T_PCM_CONN_SOURCE, 3, 0, 0);
        PB_AddTag(p, T_PORT_CLASS, 0, 0, 0);
        // The line's end of the connection, given as the channel number the host knows: unit 0 is
        // reported as 2.
        PB_AddTag(p, T_PORT_UNIT, 1, 0, uint32_t(u + 2));
        PB_AddTag(p, T_PORT_STREAM, 1, 0, 0);
        PB_AddTag(p, T_PORT_STREAM_SLOT, 1, 0, 0);
        PB_AddTag(p, T_PORT_TYPE, 2, 0, 0);
        PB_FinishList(p);
        PB_AddTag(p, T_PCM_CONN_DEST, 3, 0, 0);
        PB_AddTag(p, T_PORT_CLASS, 0, 0, n->cls);
        // The RTCP node is given for RTP connections alone, so its presence also selects the set
        // of address tags.
        if (rtcp) {
            PB_AddTag(p, T_LOCAL_RTP_PORT, 1, 0, n->local.port);
            add_addr(p, T_LOCAL_RTP_IP, T_LOCAL_RTP_IPV6, n->local, n->remote);
            PB_AddTag(p, T_LOCAL_RTCP_PORT, 1, 0, rtcp->local.port);
            add_addr(p, T_LOCAL_RTCP_IP, T_LOCAL_RTCP_IPV6, rtcp->local, rtcp->remote);
            PB_AddTag(p, T_REMOTE_RTP_PORT, 1, 0, n->remote.port);
            add_addr(p, T_REMOTE_RTP_IP, T_REMOTE_RTP_IPV6, n->remote, n->local);
            PB_AddTag(p, T_REMOTE_RTCP_PORT, 1, 0, rtcp->remote.port);
            add_addr(p, T_REMOTE_RTCP_IP, T_REMOTE_RTCP_IPV6, rtcp->remote, rtcp->local);
        } else {
            add_addr(p, T_LOCAL_IP, T_LOCAL_IPV6, n->local, n->remote);
            PB_AddTag(p, T_LOCAL_PORT, 1, 0, n->local.port);
            add_addr(p, T_REMOTE_IP, T_REMOTE_IPV6, n->remote, n->local);
            PB_AddTag(p, T_REMOTE_PORT, 1, 0, n->remote.port);
        }
        PB_AddTag(p, T_PORT_TYPE, 2, 0, n->cls);
        PB_FinishList(p);
    }
    send(p);
}

// One unit's connections per QUERY_CONN; after them the cursor moves to the
// next unit, so each connection is listed once and an empty CONN_LIST ends
// the list.
void query_conn()
{
    const CswChannel &q = request();
    dbg(H_REQ, "CALL-SW mode CALL_SW_QUERY_CONN_REQUEST conn %d", q.connNumber);
    // Connection number 1 starts the list again. Other numbers go on from the cursor and are not
    // used to pick a unit.
    if (q.connNumber == 1)
        g.queryUnit = 0;
    dbg(H_REQ, "CALL-SW pstn query_conn");
    dbg(H_REQ, "CALL-SW doing IP query request");
    // With units 0 and 2 busy, the first query lists unit 0, the second unit 2 and the third gets
    // the empty list. The cursor then stays at the end, so further queries stay empty until number
    // 1 is asked for.
    for (; g.queryUnit < g.channels; g.queryUnit++) {
        IpUnit &ip = g.ip[g.queryUnit];
        const CswNode *t = ip.t38[0].mode ? &ip.t38[0] : ip.t38[1].mode ? &ip.t38[1] : nullptr;
        const int ri = ip.rtp[0].mode ? 0 : ip.rtp[1].mode ? 1 : -1;
        if (!t && ri < 0)
            continue;
        // A unit may hold both kinds of connection; one query then sends two events.
        if (t)
            send_conn_list(g.queryUnit, t);
        if (ri >= 0)
            send_conn_list(g.queryUnit, &ip.rtp[ri], &ip.rtcp[ri]);
        g.queryUnit++;
        return;
    }
    send_conn_list(-1, nullptr);
}

// ---- PCM_CONN ----------------------------------------------------------------------------------

int pcm_conn()
{
    // Works out which end of the request is the line and which the IP endpoint, applies the mode
    // to the unit and sends the reply. The parse result is 0 in any case: the outcome travels in
    // the reply.
    CswChannel &q = request();
    dbg(H_REQ, "CALL-SW mode CALL_SW_PCM_CONN_REQUEST");
    // Copies, because the swap below overwrites q.source while both ends are still needed.
    Endpoint s = q.source, d = q.dest;
    int m = q.connMode;
    int cls, unit, listTag = T_PCM_CONN_DEST;
    // -1 means undecided. A branch that can answer at once sets a code, and the unit checks
    // further down are then skipped.
    int result = -1;
    if (s.portClass == 0) {
        cls = int(d.portClass);
        unit = s.unit;
    } else if (s.portClass == kClassT38 || s.portClass == kClassRtp) {
        // The host named the IP endpoint first. With source class 12 and destination class 0, unit
        // 5, the request is handled as class 12 on channel 5, which is unit 3, and the reply uses
        // the source list.
        dbg(H_REQ, "CALL-SW switching dest lgcl chan %d with src %d", d.unit, s.unit);
        cls = int(s.portClass);
        unit = d.unit;
        q.source = d;
        listTag = d.portClass == 0 ? T_PCM_CONN_SOURCE : T_PCM_CONN_DEST;
    } else if (s.portClass == kClassWild) {
        cls = -1;
        unit = -1;
        // A wildcard cannot name a line to connect, so a mode without the disconnect bit is
        // refused, 0 excepted.
        if (m != 0 && !(m & 0x80)) {
            result = 4;
        } else if (d.portClass == kClassWild) {
            // Wildcard on both ends releases the connections of all units.
            result = release_all();
        } else if (d.portClass == kClassT38 || d.portClass == kClassRtp) {
            // One end is a wildcard and the other an IP endpoint: the unit is found by the
            // addresses of its running connection, and 21 says that none matches.
            int u = find_unit();
            if (u < 0) {
                result = 21;
            } else {
                dbg(H_REQ, "CALL-SW connecting wild unit %d to dest %d mode %d", u, int(d.portClass), m);
                result = apply_mode(u, int(d.portClass), m);
            }
        } else {
            result = 4;
        }
    } else if (s.portClass == 14 || s.portClass == 15) {
        cls = -1;
        unit = -1;
        uint32_t dc = d.portClass;
        // No such source is connected here; the destination class just picks the code. 0, 12, 14,
        // 15, 16 and 19 give 4, the others 3.
        result = dc == kClassRtp ? 4 : dc > 16 ? 3 : dc == kClassT38 ? 4 : (dc == 0 || dc == 14 || dc == 15 || dc == 16) ? 4 : 3;
    } else {
        cls = -1;
        unit = -1;
        result = 3;
    }
    int u = -1;
    if (result < 0) {
        if (cls == kClassT38 || cls == kClassRtp || cls == kClassWild) {
            u = unit - 2;
            // The host's unit is a channel number. With 4 channels 2 to 5 are accepted; 1 and 6
            // give code 6. u goes back to -1 so that the reply does not index a unit that does not
            // exist.
            if (unit < 2 || u >= g.channels) {
                result = 6;
                u = -1;
            } else if (cls == kClassWild) {
                dbg(H_REQ, "CALL-SW pstn conn lgcl %d rc %d", unit, 4);
                result = 4;
            } else {
                dbg(H_REQ, "CALL-SW begin ip conn lgcl %d class x%x/ mode x%x\n", unit, cls, m);
                result = apply_mode(u, cls, m);
                dbg(H_REQ, "CALL-SW ip connection lgcl %d class x%x/ mode x%x rc %d", unit, cls, m, result);
            }
        } else if (cls > 16) {
            result = 3;
        } else if (cls == 0 || cls == 14 || cls == 15) {
            result = 4;
        } else {
            result = 3;
        }
    }
    send_conn_reply(result, cls, u, listTag);
    return 0;
}

// ---- handlers --------------------------------------------------------------------------------

int h_set(void *r, uint8_t *pkt)
{
    CswChannel *c = static_cast<CswChannel *>(r);
    dbg(H_SET, "CALL-SW SET ch %d", c->channel);
    // Uses the table with the post-functions, so settings take effect while the packet is parsed
    // and stay in the channel's record for later requests.
    return PP_ParseAllTags(c, pkt, callswitch_TPI);
}

int h_get(void *r, uint8_t *pkt)
{
    CswChannel *c = static_cast<CswChannel *>(r);
    dbg(H_GET, "CALL-SW GET ch %d", c->channel);
    // Uses the derived table, which has no post-functions and hides the key bytes.
    return PP_ParseGetCmdNew(c, pkt, callswitchGet_TPI);
}

int h_request(void *r, uint8_t *pkt)
{
    CswChannel *c = static_cast<CswChannel *>(r);
    int code = PH_Slot(pkt)->spec;
    // The reply goes out from the address the request was sent to. Both are stored in the record
    // because begin_reply and the owner fields read them there.
    c->own = PP_Dest(pkt);
    c->reply = PP_Reply(pkt);
    // Values of the previous request must not show through in this one, so the staging fields
    // start from zero before the tags are parsed.
    c->hostContext = 0;
    c->stScope = 0;
    c->stPort = 0;
    c->stIpv4 = 0;
    memset(c->stIpv6, 0, sizeof c->stIpv6);
    dbg(H_REQ, "CALL-SW parsing call switch req cmds");
    // These two have to come with each connection request. Without the reset, a call could inherit
    // encryption or a DTMF payload type from the call before. The codec, the key sets and the T.38
    // settings are not reset here.
    if (code == R_PCM_CONN) {
        c->srtpEnable = 0;
        c->dtmfPayloadType = 2;
    }
    int rc = PP_ParseAllTags(c, pkt, callswitch_TPI);
    // A packet that does not parse carries out no request and sends no reply event from here.
    if (rc != 0)
        return rc;
    switch (code) {
    case R_PCM_CONN:
        if (c->channel != 1)
            return 0; // the IP steps read channel 1's record
        return pcm_conn();
    case R_RESOURCE_LIST: {
        dbg(H_REQ, "CALL-SW mode CALL_SW_RESOURCE_LIST_REQUEST");
        uint8_t *p = begin_reply(E_RESOURCE_LIST, c->channel);
        if (!p)
            return 0;
        uintptr_t ok = 0;
        // The port is listed when the Ethernet flag can be found and is not 0. Otherwise the event
        // goes out empty, so the host still gets an answer.
        if (ODS_Lookup("/IPS/EtherOk", ODS_int, &ok) == 0 && ok) {
            PB_AddTag(p, T_PORT_DESC, 3, 0, 0);
            PB_AddTag(p, T_PORT_CLASS, 0, 0, kClassT38);
            // The unit field carries the number of lines here, not the number of one line.
            PB_AddTag(p, T_UNIT, 1, 0, uint32_t(g.channels));
            PB_AddTag(p, T_STREAM, 1, 0, 0);
            PB_AddTag(p, T_SLOT, 1, 0, 0);
            // The port's type as a connection list gives an IP endpoint's:
            // its class. A host lists a port only with all five values.
            PB_AddTag(p, T_PORT_TYPE, 2, 0, kClassT38);
            PB_FinishList(p);
        }
        send(p);
        return 0;
    }
    case R_CLEAR_CONNECTIONS:
        // Releases everything and sends no event of its own; the result is not reported.
        release_all();
        return 0;
    case R_QUERY_CONN:
        query_conn();
        return 0;
    case R_QUERY_SINGLE_CONN:
        dbg(H_REQ, "CALL-SW doing query single conn request");
        return 0;
    case R_GET_CAPABILITIES: {
        dbg(H_REQ, "CALL-SW mode COMMON_GET_CAPABILITIES_REQUEST");
        uint8_t *p = begin_reply(E_CAPABILITIES_LIST, c->channel);
        if (!p)
            return 0;
        PB_AddTag(p, T_CAPABILITIES, 2, 0, 3);
        send(p);
        return 0;
    }
    default:
        return VB_DROPREST;
    }
}

// Indexed by command code: 4 is SET, 6 is GET and 10 is a request. The other rows have no handler.
const CPI_Entry callswitchCPI[CPI_ROWS] = {
    {0, nullptr}, {1, nullptr}, {2, nullptr}, {3, nullptr}, {4, h_set}, {5, nullptr},
    {6, h_get}, {7, nullptr}, {8, nullptr}, {9, nullptr}, {10, h_request},
};

void on_reset(const uint8_t *m)
{
    uint16_t channel, type;
    uint32_t word;
    // The word sits at offset 6 of the message, which is not a multiple of 4, so the fields are
    // copied out rather than read through a cast.
    memcpy(&channel, m + 2, 2);
    memcpy(&type, m + 4, 2);
    memcpy(&word, m + 6, 4);
    if (type == 0) {
        CswChannel *c = record_of(channel);
        int u = int(channel) - 2;
        // A line with bypassReset keeps its connections through a reset. Channel 1 gives u = -1
        // and has no unit to release.
        if (c && !c->bypassReset && u >= 0 && u < g.channels)
            release_unit(u);
        // Reported for bypassed lines and unknown channels too. The admin side keeps a reset
        // outstanding until its facilities have answered, so a missing answer would leave it
        // waiting. word is the facility bit it expects back.
        ADM_FacilityResetComplete(channel, word);
    } else if (type == 2) {
        // Type 2 carries a host address in the word instead of a facility bit. The mask brings it
        // to the form stored as owner.
        release_owner(word & ~PH_ExtMask());
    }
}

void callswitchTask(void *)
{
    for (;;) {
        ZQ_MSG msg;
        int len = 0;
        int rc = OSS_RecMessage(g.queue, &msg, sizeof msg, &len, 0);
        // A queue that no longer exists ends the task; after any other receive error it tries
        // again.
        if (rc == OSS_BADQUEUE)
            return;
        if (rc != 0)
            continue;
        const uint8_t *m = reinterpret_cast<const uint8_t *>(&msg);
        // Taken after the message has arrived, so the lock is not held while the task waits, and
        // let go at the end of each round.
        std::lock_guard<std::mutex> state(g.stateLock);
        switch (msg.source) {
        case ZQ_SRC_HOST_PACKET: {
            uint16_t channel, handle;
            memcpy(&channel, m + 2, 2);
            memcpy(&handle, m + 4, 2);
            if (CswChannel *c = record_of(channel))
                while (PH_DispatchGoesOn(PH_NextVarnelCmd(c, c->queue, callswitchCPI, 0))) {
                }
            break;
        }
        case ZQ_SRC_CHANNEL_RESET:
            on_reset(m);
            break;
        case ZQ_SRC_TASK_STOP:
            return;
        default:
            fprintf(stderr, "%s : Unexpected ZQ_MSG source (source = %d)\n", "/callsw", msg.source);
            break;
        }
    }
}

int stream_count() { return int(ResReg_GetNumResources(DEV_TELEPH_STREAM)); }

} // namespace

extern "C" {

void cswDebugGni(const char *fmt, ...)
{
    if (!g_hook[H_GNI])
        return;
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // The text is formatted here because dbg cannot take a va_list. Passing it through "%s" keeps
    // a percent sign in the finished text from being read as a format.
    dbg(H_GNI, "%s", line);
}

void cswEnableQZxLogging(uint32_t level)
{
    // Sends all hooks to the trace log, also those that set_debug_hooks had sent to standard
    // error.
    for (uint8_t &h : g_hook)
        h = 1;
    g.traceLevel = level;
}

// First half of the start: fixes the channel count, creates the queue and publishes the queue and
// the second half in the object directory. No record exists yet, so record_of answers null until
// CALLSWITCH_InitFinish has run.
int CALLSWITCH_InitStart(void)
{
    if (!ODS_AnchorValid())
        return ODS_BADANCHOR;
    g.channels = VB_ActiveChannels();
    int rc = ODS_Mkdir("/callsw", 8);
    if (rc != 0)
        return rc;
    int base = 32 * stream_count();
    // The queue is sized by the larger of 32 slots per stream and the line count. With no stream
    // and 4 lines this gives 4 * 5 + 100 = 120 messages.
    if (base < g.channels)
        base = g.channels;
    rc = OSS_CreateQueue("CLSW", base * 5 + 100, ZQ_MSG_SIZE, 0, &g.queue);
    if (rc != 0)
        return rc;
    rc = ODS_Create("/callsw/MsgQ", ODS_queue, g.queue);
    if (rc != 0)
        return rc;
    return ODS_Create("/callsw/InitFunc", ODS_function, reinterpret_cast<uintptr_t>(&CALLSWITCH_InitFinish));
}

// Second half: allocates and fills the records, registers the channels and starts the task. It
// depends on the channel count and the queue from CALLSWITCH_InitStart.
int CALLSWITCH_InitFinish(void)
{
    g.rec = static_cast<CswChannel *>(calloc(size_t(g.channels) + 2, sizeof(CswChannel)));
    g.ip = static_cast<IpUnit *>(calloc(size_t(g.channels) + 1, sizeof(IpUnit)));
    if (!g.rec || !g.ip)
        return -1;
    build_get_table();
    int first = 0;
    for (int c = 1; c <= g.channels + 1; c++) {
        // The defaults come first, because registration puts the queue number into the record.
        channel_defaults(g.rec[c], c);
        g.rec[c].queue = PH_RegisterFacilityChan(7, c, 50, 50, g.queue);
        // A channel that cannot be registered does not stop the others; the failure is remembered
        // and becomes the result at the end, ahead of the task's own code.
        if (g.rec[c].queue < 0 && !first)
            first = -1;
        ADM_FacilityResetRegister(7, c, g.queue);
        GNI_SetConnType(c, CONN_TYPE_DSP);
    }
    OSS_TaskId id;
    // Created after the records are filled. Messages that arrive before that wait in the queue.
    int rc = OSS_CreateTaskQ("CSW_", 100, 4096, g.queue, callswitchTask, nullptr, &id);
    if (rc == 0)
        rc = ODS_Create("/callsw/TaskId", ODS_task, uintptr_t(id));
    for (int u = 0; u < g.channels; u++) {
        for (CswNode &n : g.ip[u].t38)
            n.cls = kClassT38;
        for (CswNode &n : g.ip[u].rtp)
            n.cls = kClassRtp;
    }
    return first ? first : rc;
}

int CSW_View(int unit, CswUnitView *v)
{
    if (!v)
        return -1;
    // The same lock the task holds during a message, so the copy does not show a connection half
    // changed.
    std::lock_guard<std::mutex> state(g.stateLock);
    // Before the second half of the start has run there are no units, and the view fails with -1
    // like an unknown unit.
    if (!g.ip || unit < 0 || unit >= g.channels)
        return -1;
    const IpUnit &ip = g.ip[unit];
    memcpy(v->t38, ip.t38, sizeof v->t38);
    memcpy(v->rtp, ip.rtp, sizeof v->rtp);
    memcpy(v->rtcp, ip.rtcp, sizeof v->rtcp);
    v->t38Count = ip.t38Count;
    v->bypassReset = g.rec[unit + 2].bypassReset;
    return 0;
}

OSS_QueueId CSW_Queue(void) { return g.queue; }


// Runs every command of a packet in place through the facility's table, on
// the record of the channel the packet is addressed to: what the task does
// with a host packet, for the fuzz target. 0, or the first parse error.
int CSW_DispatchPacket(uint8_t *pkt)
{
    // The header has to be parsed first, since the destination channel is read from the slot that
    // it fills.
    if (PP_ParseHdr(pkt) != 0)
        return VB_MALFORMED;
    CswChannel *c = record_of(PH_Slot(pkt)->destChan);
    if (!c)
        return VB_MALFORMED;
    // Repeats while the parser reports a further command in the packet. Nothing here takes
    // stateLock, so the caller must not run it alongside the task.
    int r;
    do
        r = PP_ParseCmd(c, pkt, callswitchCPI);
    while (r == VB_MORE);
    return r;
}

} // extern "C"
