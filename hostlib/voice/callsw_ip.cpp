// IP call switching: a channel of the module connected through the call
// switch (facility 7) to a T.38 endpoint over UDPTL (port class 12) or an
// RTP endpoint (class 19), with its addresses, ports and media options,
// the addresses the board assigned read back from its reply; every IP
// connection of a unit ended (class 16 with the disconnect bit); and the
// connections in force listed one per call, circuit and IP alike.
//
// An endpoint's addresses come from its IPv4 records, or, when any of its
// IPv6-capable records has a family set (the IPv6 form, which needs the
// line's IPv6 switching capability), from those: family 10 as the IPv6
// address tags with their scope ids, any other family as the IPv4 tags.
#include <cstdio>
#include <cstring>

#include "callsw_reply.h"
#include "compat_call.h"
#include "telctrl_internal.h"
#include "tovk_line.h"

namespace {

using namespace pyrn::telctrl;

// Room for a destination list. The largest is an RTP endpoint in IPv6 form with its remote side:
// one port class plus four ends of port, address and scope id, thirteen tags. A tag that cannot be
// added makes the builders return false, and the connect then fails before sending.
constexpr size_t kIpBlock = 256;
// Size of every address text buffer. The two exported formatters write up to this many bytes
// without knowing the real size, so their callers must supply at least 256.
constexpr size_t kText = 256;
using IpBlock = Block<kIpBlock>;

int done(LINE_STRUCT *line, const char *name, args_tel_ctrl_call_sw *args, int ret)
{
    _tovk_debug_func_exit(line, name, &args->res, "ret=%d", ret);
    return ret;
}

// With this mode (the disconnect bit aside) only the local side is sent.
bool remote_left_out(uint32_t mode) { return (mode & ~uint32_t(CALLSW_CONN_DISCONNECT)) == 2; }

// In the IPv6 form the port comes from the newer record whatever its family is, so an IPv4 address
// given there brings its own port along.
uint16_t port_of(const tovk_ip4_addr &v4, const tovk_ipng_addr &ng, bool ipv6) { return ipv6 ? ng.port : v4.sin_port; }

// An IPv4 address tag carries the address as its 32-bit number (a.b.c.d
// is a << 24 | b << 16 | c << 8 | d), little-endian like every u32 tag:
// the board's call switch reads it so, and the host modules send it so.
uint32_t ip4_number(const uint8_t a[4])
{
    return uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | uint32_t(a[3]);
}

// A port, then its address (and, for an IPv6 address, its scope).
bool add_end(IpBlock *b, uint32_t port_tag, uint32_t tag4, uint32_t tag6, uint32_t scope_tag, const tovk_ip4_addr &v4,
             const tovk_ipng_addr &ng, bool ipv6)
{
    // The port goes out in both forms; only the address tags after it differ.
    if (!b->add_int(port_tag, CALLSW_TYPE_U16, port_of(v4, ng, ipv6)))
        return false;
    if (!ipv6)
        return b->add_int(tag4, CALLSW_TYPE_U32, ip4_number(v4.sin_addr));
    // Each end is decided by its own family, so one call can mix them: a local record of family 2
    // is sent with the IPv4 tag while a remote record of family 10 is sent with the IPv6 tag and
    // its scope id.
    if (ng.family == 10)
        return b->add(tag6, CALLSW_TYPE_BYTE, CALLSW_IPV6_ADDR_LEN, ng.sin6_addr) &&
               b->add_int(scope_tag, CALLSW_TYPE_U32, ng.sin6_scope_id);
    // Reached in the IPv6 form for every family other than 10, including 0. The IPv4 address is
    // then read from the newer record, not from v4.
    return b->add_int(tag4, CALLSW_TYPE_U32, ip4_number(ng.sin_addr));
}

bool udptl_block(IpBlock *b, const tovk_udptl_opts &o, bool ipv6, bool remote)
{
    // The port class leads the list, then the local end, then the remote end if it is wanted. The
    // chain stops at the first tag that cannot be added, and the caller must then drop the
    // half-built block.
    return b->add_int(CALLSW_TAG_PORT_CLASS, CALLSW_TYPE_BYTE, CALLSW_CLASS_UDPTL) &&
           add_end(b, CALLSW_TAG_LOCAL_PORT, CALLSW_TAG_LOCAL_IP, CALLSW_TAG_LOCAL_IPV6, CALLSW_TAG_LOCAL_SCOPEID,
                   o.localAddr, o.localAddrNg, ipv6) &&
           (!remote || add_end(b, CALLSW_TAG_REMOTE_PORT, CALLSW_TAG_REMOTE_IP, CALLSW_TAG_REMOTE_IPV6,
                               CALLSW_TAG_REMOTE_SCOPEID, o.remoteAddr, o.remoteAddrNg, ipv6));
}

bool rtp_block(IpBlock *b, const tovk_rtp_opts &o, bool ipv6, bool remote)
{
    // RTP and RTCP are separate ends with their own records: the RTCP port is sent as given and
    // not derived from the RTP port. Leaving out the remote side drops both of its ends together.
    return b->add_int(CALLSW_TAG_PORT_CLASS, CALLSW_TYPE_BYTE, CALLSW_CLASS_RTP) &&
           add_end(b, CALLSW_TAG_LOCAL_RTP_PORT, CALLSW_TAG_LOCAL_RTP_IP, CALLSW_TAG_LOCAL_RTP_IPV6,
                   CALLSW_TAG_LOCAL_RTP_SCOPEID, o.localRTPAddr, o.localRTPAddrNg, ipv6) &&
           add_end(b, CALLSW_TAG_LOCAL_RTCP_PORT, CALLSW_TAG_LOCAL_RTCP_IP, CALLSW_TAG_LOCAL_RTCP_IPV6,
                   CALLSW_TAG_LOCAL_RTCP_SCOPEID, o.localRTCPAddr, o.localRTCPAddrNg, ipv6) &&
           (!remote || (add_end(b, CALLSW_TAG_REMOTE_RTP_PORT, CALLSW_TAG_REMOTE_RTP_IP, CALLSW_TAG_REMOTE_RTP_IPV6,
                                CALLSW_TAG_REMOTE_RTP_SCOPEID, o.remoteRTPAddr, o.remoteRTPAddrNg, ipv6) &&
                        add_end(b, CALLSW_TAG_REMOTE_RTCP_PORT, CALLSW_TAG_REMOTE_RTCP_IP,
                                CALLSW_TAG_REMOTE_RTCP_IPV6, CALLSW_TAG_REMOTE_RTCP_SCOPEID, o.remoteRTCPAddr,
                                o.remoteRTCPAddrNg, ipv6)));
}

bool udptl_options_ok(const tovk_udptl_opts &o)
{
    // The limits are inclusive: bit rate 0 to 13, buffer 64 to 65535, send datagram 1 to 65535,
    // service type 0 to 63. A receive datagram of 0 passes, one of 0 for sending does not. Passing
    // here does not mean a size is sent unchanged, since add_udptl_options lowers the large ones.
    if (o.t38_max_bit_rate > 13 || (o.t38_fax_rate_management != 8 && o.t38_fax_rate_management != 9) ||
        o.t38_fax_max_buffer < 64 || o.t38_fax_max_buffer > 65535 || o.t38_fax_max_datagram_recv > 65535 ||
        o.t38_fax_max_datagram_send < 1 || o.t38_fax_max_datagram_send > 65535 ||
        (o.t38_fax_udp_EC != 6 && o.t38_fax_udp_EC != 7) || o.t38_type_of_service >= 64)
        return false;
    // Redundancy depths count only with redundancy as the error correction.
    return o.t38_fax_udp_EC != 6 ||
           (o.t38_UDPTL_redundancy_depth_image <= 2 && o.t38_UDPTL_redundancy_depth_control <= 5);
}

bool rtp_options_ok(const tovk_rtp_opts &o)
{
    // Codec, frame duration and silence control accept just the two listed values each; the
    // playout delay may be 0 to 500 and the service type 0 to 63.
    return (o.codec == 0 || o.codec == 8) && (o.frame_duration == 20 || o.frame_duration == 30) &&
           (o.silence_control == 236 || o.silence_control == 237) && o.playout_delay <= 500 &&
           o.type_of_service < 64;
}

// Returns sent, not limit, for a value above limit. The callers pass sent as limit + 1, which
// makes it a plain cap: with 8191 and 8192, a buffer of 8191 stays, 8192 stays, and 65535 becomes
// 8192.
uint32_t at_most(uint32_t v, uint32_t limit, uint32_t sent) { return v > limit ? sent : v; }

bool add_udptl_options(Command &c, const tovk_udptl_opts &o, uint32_t keep)
{
    // These tags go into the command itself, beside the endpoint lists and not inside the
    // destination block. The two datagram sizes are easy to swap: the send size travels as
    // MAX_DATAGRAM, the receive size as PACKET_SIZE, each capped at 1024. Any non-zero keep is
    // sent as 1.
    return c.add_int(CALLSW_TAG_T38_VERSION, CALLSW_TYPE_BYTE, o.t38_version) &&
           c.add_int(CALLSW_TAG_MAX_BIT_RATE, CALLSW_TYPE_BYTE, o.t38_max_bit_rate) &&
           c.add_int(CALLSW_TAG_FILL_BIT_REMOVAL, CALLSW_TYPE_BYTE, o.t38_fax_fill_bit_removal) &&
           c.add_int(CALLSW_TAG_MMR_TRANSCODING, CALLSW_TYPE_BYTE, o.t38_fax_transcoding_MMR) &&
           c.add_int(CALLSW_TAG_JBIG_TRANSCODING, CALLSW_TYPE_BYTE, o.t38_fax_transcoding_JBIG) &&
           c.add_int(CALLSW_TAG_DATA_RATE_MANAGEMENT, CALLSW_TYPE_BYTE, o.t38_fax_rate_management) &&
           c.add_int(CALLSW_TAG_MAX_BUFFER, CALLSW_TYPE_U16, at_most(o.t38_fax_max_buffer, 8191, 8192)) &&
           c.add_int(CALLSW_TAG_MAX_DATAGRAM, CALLSW_TYPE_U16, at_most(o.t38_fax_max_datagram_send, 1023, 1024)) &&
           c.add_int(CALLSW_TAG_ERROR_CORRECTION_TYPE, CALLSW_TYPE_BYTE, o.t38_fax_udp_EC) &&
           c.add_int(CALLSW_TAG_PACKET_SIZE, CALLSW_TYPE_U16, at_most(o.t38_fax_max_datagram_recv, 1023, 1024)) &&
           c.add_int(CALLSW_TAG_REDUNDANCY_CTRL, CALLSW_TYPE_BYTE, o.t38_UDPTL_redundancy_depth_control) &&
           c.add_int(CALLSW_TAG_REDUNDANCY_IMAGE, CALLSW_TYPE_BYTE, o.t38_UDPTL_redundancy_depth_image) &&
           c.add_int(CALLSW_TAG_T38T30_FASTNOTIFY, CALLSW_TYPE_BYTE, o.t38_t30_fast_notify) &&
           c.add_int(CALLSW_TAG_T38_TOS, CALLSW_TYPE_BYTE, o.t38_type_of_service) &&
           c.add_int(CALLSW_TAG_KEEP_IP_PORT_OPEN, CALLSW_TYPE_BOOLEAN, keep != 0 ? 1 : 0);
}

bool add_rtp_options(Command &c, const tovk_rtp_opts &o, uint32_t keep)
{
    // Reordering and frame replacement are always sent as 0, as the options record is not
    // consulted for them. The playout delay travels as the jitter depth.
    return c.add_int(CALLSW_TAG_CODEC, CALLSW_TYPE_BYTE, o.codec) &&
           c.add_int(CALLSW_TAG_FRAME_DURATION, CALLSW_TYPE_U16, o.frame_duration) &&
           c.add_int(CALLSW_TAG_JITTER_DEPTH, CALLSW_TYPE_U32, o.playout_delay) &&
           c.add_int(CALLSW_TAG_REORDER_ENABLE, CALLSW_TYPE_BOOLEAN, 0) &&
           c.add_int(CALLSW_TAG_FRAME_REPLACEMENT, CALLSW_TYPE_BYTE, 0) &&
           c.add_int(CALLSW_TAG_SILENCE_CTRL, CALLSW_TYPE_BYTE, o.silence_control) &&
           c.add_int(CALLSW_TAG_TOS, CALLSW_TYPE_BYTE, o.type_of_service) &&
           c.add_int(CALLSW_TAG_KEEP_IP_PORT_OPEN, CALLSW_TYPE_BOOLEAN, keep != 0 ? 1 : 0);
}

// The records the reply fills, cleared before it arrives.
void clear_reply_records(tovk_udptl_opts *u, tovk_rtp_opts *p)
{
    // Only address records are cleared; the media options next to them keep the caller's values.
    // Without the clearing, an address missing from the reply would still show what the caller had
    // asked for, as if the board had assigned it.
    if (u != nullptr) {
        std::memset(&u->remoteAddr, 0, sizeof(u->remoteAddr));
        std::memset(&u->localAddr, 0, sizeof(u->localAddr));
        std::memset(&u->remoteAddrNg, 0, sizeof(u->remoteAddrNg));
        std::memset(&u->localAddrNg, 0, sizeof(u->localAddrNg));
    }
    if (p != nullptr) {
        // Clears four records through the first one. This needs the remote and local RTP and RTCP
        // records to lie next to each other with remoteRTPAddr in front, in the IPv4 and the
        // IPv6-capable group alike; a field moved or inserted there would break it.
        std::memset(&p->remoteRTPAddr, 0, 4 * sizeof(tovk_ip4_addr));
        std::memset(&p->remoteRTPAddrNg, 0, 4 * sizeof(tovk_ipng_addr));
    }
}

// The address text of an endpoint record of the call's form.
const char *text_of(const tovk_ip4_addr &v4, const tovk_ipng_addr &ng, bool ipv6, char *buf)
{
    // Both formatters return buf, so the result can stand directly as a "%s" argument. buf must
    // hold kText characters.
    return ipv6 ? GetNgFormattedIPAddress(&ng, buf) : GetFormattedIPAddress(&v4, buf);
}

void trace_udptl(LINE_STRUCT *line, const char *prefix, const tovk_udptl_opts &o, bool ipv6, char (*t)[kText])
{
    // Each address needs its own row of t, because all texts must exist at once when the trace
    // call formats them. The prefix is empty for the request and "ret=N," for the reply.
    _tovk_debug(line, DEBUG_ENTRY_EXIT_ARGS, "%sdestOptions.UDPTLopts=(remoteAddr=(%s),localAddr=(%s))", prefix,
                text_of(o.remoteAddr, o.remoteAddrNg, ipv6, t[0]), text_of(o.localAddr, o.localAddrNg, ipv6, t[1]));
}

void trace_rtp(LINE_STRUCT *line, const char *prefix, const tovk_rtp_opts &o, bool ipv6, char (*t)[kText])
{
    // Uses all four rows of t, so the caller's array must have at least four.
    _tovk_debug(line, DEBUG_ENTRY_EXIT_ARGS,
                "%sdestOptions.RTPopts=(remoteRTPAddr=(%s),localRTPAddr=(%s),remoteRTCPAddr=(%s),localRTCPAddr=(%s))",
                prefix, text_of(o.remoteRTPAddr, o.remoteRTPAddrNg, ipv6, t[0]),
                text_of(o.localRTPAddr, o.localRTPAddrNg, ipv6, t[1]),
                text_of(o.remoteRTCPAddr, o.remoteRTCPAddrNg, ipv6, t[2]),
                text_of(o.localRTCPAddr, o.localRTCPAddrNg, ipv6, t[3]));
}

}  // namespace

extern "C" {

PYRN_API char *GetFormattedIPAddress(const tovk_ip4_addr *addr, char *buf)
{
    if (addr == nullptr || buf == nullptr)
        return nullptr;
    // The family is printed but not checked, and the port is printed as the stored number with no
    // change of byte order.
    std::snprintf(buf, kText, "sin_family=%d, sin_port=%u, sin_addr=(%u,%u,%u,%u)", int(addr->sin_family),
                  unsigned(addr->sin_port), addr->sin_addr[0], addr->sin_addr[1], addr->sin_addr[2],
                  addr->sin_addr[3]);
    return buf;
}

PYRN_API char *GetNgFormattedIPAddress(const tovk_ipng_addr *addr, char *buf)
{
    if (addr == nullptr || buf == nullptr)
        return nullptr;
    // Families 2 and 10 are the Linux values of AF_INET and AF_INET6. The family selects which
    // address field of the record is read.
    const unsigned family = addr->family;
    if (family == 2) {
        std::snprintf(buf, kText, "sin_family=%d, sin_port=%u, sin_addr=(%u,%u,%u,%u)", int(family),
                      unsigned(addr->port), addr->sin_addr[0], addr->sin_addr[1], addr->sin_addr[2],
                      addr->sin_addr[3]);
    } else if (family == 10) {
        const uint8_t *a = addr->sin6_addr;
        // All eight groups are written in full, without the "::" shortening: the loopback address
        // appears as seven groups of 0000 and a last one of 0001.
        std::snprintf(buf, kText,
                      "sin6_family=%d, sin6_port=%u, sin6_addr=[%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:"
                      "%02x%02x:%02x%02x], sin6_scope_id=%u",
                      int(family), unsigned(addr->port), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                      a[10], a[11], a[12], a[13], a[14], a[15], unsigned(addr->sin6_scope_id));
    } else {
        // A record that was cleared before the reply and not filled by it has family 0 and shows
        // up in the trace as "Unknown IP Family Type: 0".
        std::snprintf(buf, kText, "Unknown IP Family Type: %u", family);
    }
    return buf;
}

PYRN_API int SetIPConnection(LINE_STRUCT *line)
{
    // Switches the line's media type to IP. Unlike the connect functions it returns 1 for success
    // and 0 for failure, and the command's result stays in the local res, so a failure here does
    // not touch the args->res of the calling function.
    Command c(TOVK_FAC_CALL_SW, TOVK_VERB_SET, 0);
    RES res{};
    return c.add_int(CALLSW_TAG_MEDIA_TYPE, CALLSW_TYPE_BYTE, CALLSW_MEDIA_IP) && c.send(line, &res, true) ? 1 : 0;
}

PYRN_API int TovkIntCallSWConnectIP(LINE_STRUCT *line, args_tel_ctrl_call_sw *args)
{
    static const char *const name = "ZfkCallSWConnectIP";
    // Looked up here for the entry trace alone. The capability is demanded further down, and only
    // when the addresses turn out to be in the IPv6 form.
    const bool cap_ipv6 = TovkLineCapCheck(line, CAP_CALL_SWITCHING_IPV6) != 0;
    _tovk_debug_func_entry(line, name, "conn_mode=0x%X,src_port_unit=%u,dest_port_class=0x%X,LineCapIPv6=%s",
                           args->conn_mode, args->src_port_unit, args->dest_port_class, cap_ipv6 ? "TRUE" : "FALSE");
    if (!preamble(line, args, name, CAP_CALL_SWITCHING, "CAP_CALL_SWITCHING"))
        return -1;
    // At most one of the two is set, and both stay null for the class that stands for any IP
    // connection. They point into args, so the addresses read from the reply land directly in the
    // caller's structure.
    tovk_udptl_opts *u = nullptr;
    tovk_rtp_opts *p = nullptr;
    switch (args->dest_port_class) {
    case CALLSW_CLASS_UDPTL: u = &args->destOptions.UDPTLopts; break;
    case CALLSW_CLASS_RTP: p = &args->destOptions.RTPopts; break;
    case CALLSW_CLASS_IP_ANY: break;
    default: tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER); return done(line, name, args, -1);
    }
    // Decides the form once for the whole call: the address tags sent, the reading of the reply
    // and both traces use the same value. With neither record set it is false, so ending all IP
    // connections does not need the IPv6 capability.
    const bool ipv6 = (u != nullptr && ipv6_form(*u)) || (p != nullptr && ipv6_form(*p));
    if (ipv6 && !line_has_cap_int(line, CAP_CALL_SWITCHING_IPV6, "CAP_CALL_SWITCHING_IPV6", &args->res))
        return done(line, name, args, -1);
    char text[4][kText];
    // The options are traced before they are checked, so refused values can still be found in the
    // trace.
    if (u != nullptr) {
        trace_udptl(line, "", *u, ipv6, text);
        _tovk_debug(line, DEBUG_ENTRY_EXIT_ARGS,
                    "t38_version=%u,t38_max_bit_rate=%u,t38_fax_fill_bit_removal=%u,t38_fax_transcoding_MMR=%u,"
                    "t38_fax_transcoding_JBIG=%u,t38_fax_rate_management=%u,t38_fax_max_buffer=%u,"
                    "t38_fax_max_datagram_recv=%u,t38_fax_udp_EC=%u,t38_fax_max_datagram_send=%u,"
                    "t38_UDPTL_redundancy_depth_control=%u,t38_UDPTL_redundancy_depth_image=%u,"
                    "t38_t30_fast_notify=%u,t38_type_of_service=%u",
                    u->t38_version, u->t38_max_bit_rate, u->t38_fax_fill_bit_removal, u->t38_fax_transcoding_MMR,
                    u->t38_fax_transcoding_JBIG, u->t38_fax_rate_management, u->t38_fax_max_buffer,
                    u->t38_fax_max_datagram_recv, u->t38_fax_udp_EC, u->t38_fax_max_datagram_send,
                    u->t38_UDPTL_redundancy_depth_control, u->t38_UDPTL_redundancy_depth_image,
                    u->t38_t30_fast_notify, u->t38_type_of_service);
    } else if (p != nullptr) {
        trace_rtp(line, "", *p, ipv6, text);
        _tovk_debug(line, DEBUG_ENTRY_EXIT_ARGS, "codec=%u,frame_duration=%u,silence_control=%u,playout_delay=%u,type_of_service=%u",
                    p->codec, p->frame_duration, p->silence_control, p->playout_delay, p->type_of_service);
    }
    // The source is the channel itself; the destination by its class.
    Block<kTdmBlock> src;
    IpBlock dst;
    const bool remote = !remote_left_out(args->conn_mode);
    // Only src_port_unit is used from the caller's source fields. The class is fixed to the
    // channel, and stream and slot are sent as 0.
    bool formed = tdm_block(&src, CALLSW_CLASS_CHANNEL, args->src_port_unit, 0, 0);
    if (u != nullptr)
        formed = formed && udptl_block(&dst, *u, ipv6, remote);
    else if (p != nullptr)
        formed = formed && rtp_block(&dst, *p, ipv6, remote);
    else
        formed = formed && dst.add_int(CALLSW_TAG_PORT_CLASS, CALLSW_TYPE_BYTE, args->dest_port_class) &&
                 dst.add_int(CALLSW_TAG_PORT_UNIT, CALLSW_TYPE_U16, args->dest_port_unit) &&
                 dst.add_int(CALLSW_TAG_PORT_STREAM, CALLSW_TYPE_U16, args->dest_stream) &&
                 dst.add_int(CALLSW_TAG_PORT_STREAM_SLOT, CALLSW_TYPE_U16, args->dest_slot);
    // A block that cannot be formed ends the call before SetIPConnection, leaving the line's media
    // type as it was.
    if (!formed) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_PACKET_CREATION);
        return done(line, name, args, -1);
    }
    (void)SetIPConnection(line);
    // The options are checked with the media already set to IP (left so
    // when they are refused).
    const bool disconnect = (args->conn_mode & CALLSW_CONN_DISCONNECT) != 0;
    // A disconnect skips the option checks because it sends no options. Without the disconnect
    // bit, a destination with neither record is refused, so that class serves only for ending
    // connections. The callback below relies on this: when it gets past its disconnect test, one
    // of u and p is set.
    if (!disconnect && ((u != nullptr && !udptl_options_ok(*u)) || (p != nullptr && !rtp_options_ok(*p)) ||
                        (u == nullptr && p == nullptr))) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return done(line, name, args, -1);
    }
    const uint32_t keep = args->keep_ip_port_open;
    // The callback adds the media options to the command that carries the two endpoint lists. A
    // disconnect adds nothing; otherwise a tag that cannot be added makes the callback return
    // false.
    if (!send_pcm_conn(line, args, src.data(), src.size(), dst.data(), dst.size(), [&](Command &c) {
            if (disconnect)
                return true;
            return u != nullptr ? add_udptl_options(c, *u, keep) : add_rtp_options(c, *p, keep);
        }))
        return done(line, name, args, -1);
    // The order matters: the destination block already holds the requested addresses, so the
    // records can be reused for the assigned ones. Clearing after the send also means that a
    // failed send leaves the caller's addresses untouched.
    clear_reply_records(u, p);
    const int r = await_pcm_conn(line, args, [&](const args_packet &t) {
        // Only the destination list of the reply is of interest; every other tag, and a
        // destination tag that is not a list, is passed over.
        if (t.tag_id != CALLSW_TAG_PCM_CONN_DEST || (t.tag_type & TOVK_TYPE_SIZE_MASK) != TOVK_TYPE_LIST)
            return;
        args_packet in;
        // The list's content is walked as a packet of its own: a zeroed args_packet is pointed at
        // the list's bytes, and TovkIntGetTaggedValues steps through them as long as it returns 1.
        // Using a second packet leaves the position in the outer reply alone.
        std::memset(&in, 0, sizeof(in));
        in.verb = t.verb;
        in.tag_ptr = t.tag_data_ptr;
        in.tags_left = t.tag_data_len;
        // Needed as an argument of reply_tag; the count is not evaluated here.
        int values = 0;
        while (TovkIntGetTaggedValues(&in) == 1)
            reply_tag(in, u, p, ipv6, &values);
    });
    // Runs whatever r is, so after a failed reply the trace shows the records as cleared, plus
    // anything that was filled in before the failure.
    if (u != nullptr) {
        char prefix[32];
        std::snprintf(prefix, sizeof(prefix), "ret=%d,", r);
        trace_udptl(line, prefix, *u, ipv6, text);
    } else if (p != nullptr) {
        char prefix[32];
        std::snprintf(prefix, sizeof(prefix), "ret=%d,", r);
        trace_rtp(line, prefix, *p, ipv6, text);
    }
    return done(line, name, args, r);
}

PYRN_API int TovkIntCallSWGetConns(LINE_STRUCT *line, args_tel_ctrl_call_sw *args)
{
    static const char *const name = "ZfkCallSWGetConns";
    _tovk_debug_func_entry(line, name, nullptr);
    if (!preamble(line, args, name, CAP_CALL_SWITCHING, "CAP_CALL_SWITCHING"))
        return -1;
    // The number of the connection last asked for, kept in the pointer field.
    const uint64_t number = uint64_t(reinterpret_cast<uintptr_t>(args->iter_state)) + 1;
    args->iter_state = reinterpret_cast<void *>(static_cast<uintptr_t>(number));
    Command c(TOVK_FAC_CALL_SW, TOVK_VERB_REQUEST, CALLSW_REQ_QUERY_CONN);
    if (!c.add_int(CALLSW_TAG_CONN_NUMBER, CALLSW_TYPE_U16, uint32_t(number)) || !c.send(line, &args->res)) {
        // When add_int fails, send is not called and args->res can still say OK. The command's own
        // result is taken then, so that -1 does not come with an OK status.
        if (args->res.status == ZQ_STATUS_OK)
            args->res = c.res();
        args->iter_state = nullptr;
        return done(line, name, args, -1);
    }
    args_packet w;
    // A return of 0 is taken as the end of the list and reported as success with no connection,
    // not as an error.
    const int got = wait_event(line, &w, TOVK_FAC_CALL_SW, CALLSW_EV_CONN_LIST, 1000);
    if (got == 0) {
        // The board lists no more connections.
        args->iter_state = nullptr;
        tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
        return done(line, name, args, 0);
    }
    // Besides a failed wait, an event other than the connection list is refused. The failed wait
    // brings its own result in w.res; the unexpected event gets a board parameter error.
    if (got < 0 || w.facility != TOVK_FAC_CALL_SW || w.verb != TOVK_VERB_EVENT ||
        w.specifier != CALLSW_EV_CONN_LIST) {
        if (got < 0)
            args->res = w.res;
        else
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_INVALID_BOARD_PARAM);
        args->iter_state = nullptr;
        return done(line, name, args, -1);
    }
    // Set before the list is read, so that a result stored by read_conn_list is not overwritten:
    // the branch for a negative return passes args->res on as it is.
    tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
    const ConnRead r = read_conn_list(&w, args, TovkLineCapCheck(line, CAP_CALL_SWITCHING_IPV6) != 0);
    // Done before the outcome is examined, so that all the exits below leave the reply drained.
    drain(line, &w);
    if (r.ret < 0) {
        args->iter_state = nullptr;
        return done(line, name, args, -1);
    }
    // No connection could be taken from the reply. The caller sees the same 0 as at the end of the
    // list; the trace line tells the two apart when the reply did contain values.
    if (r.ret == 0) {
        args->iter_state = nullptr;
        if (r.values > 0)
            _tovk_debug(line, TOVK_DBG_ERROR, "Connection response contained incorrect elements.");
        return done(line, name, args, 0);
    }
    char t[4][kText];
    const auto &so = args->srcOptions, &dopt = args->destOptions;
    // The IP endpoint may be on either side, so its options are taken from the source when the
    // source class matches the kind that was read, and from the destination otherwise. For a
    // circuit connection neither branch below uses it.
    const tovk_ip_opts &ip = args->src_port_class == r.kind ? so : dopt;
    // Large enough for four texts of up to 255 characters and the 68 characters of labels in the
    // RTP form. It stays empty for circuit connections, so the trace ends after the port type.
    char addrs[4 * kText + 128] = "";
    if (r.kind == CALLSW_CLASS_UDPTL) {
        const tovk_udptl_opts &o = ip.UDPTLopts;
        std::snprintf(addrs, sizeof(addrs), ",remoteAddr=(%s),localAddr=(%s)",
                      text_of(o.remoteAddr, o.remoteAddrNg, r.ipv6, t[0]),
                      text_of(o.localAddr, o.localAddrNg, r.ipv6, t[1]));
    } else if (r.kind == CALLSW_CLASS_RTP) {
        const tovk_rtp_opts &o = ip.RTPopts;
        std::snprintf(addrs, sizeof(addrs), ",remoteRTPAddr=(%s),localRTPAddr=(%s),remoteRTCPAddr=(%s),localRTCPAddr=(%s)",
                      text_of(o.remoteRTPAddr, o.remoteRTPAddrNg, r.ipv6, t[0]),
                      text_of(o.localRTPAddr, o.localRTPAddrNg, r.ipv6, t[1]),
                      text_of(o.remoteRTCPAddr, o.remoteRTCPAddrNg, r.ipv6, t[2]),
                      text_of(o.localRTCPAddr, o.localRTCPAddrNg, r.ipv6, t[3]));
    }
    // Traces the exit itself instead of calling done, which could print only the return value.
    // iter_state keeps its number on this path, and that is what makes the next call move on.
    _tovk_debug_func_exit(line, name, &args->res,
                          "ret=1,conn_mode=0x%X,src_port_class=0x%X,src_port_unit=%u,src_stream=%u,src_slot=%u,"
                          "src_port_type=0x%X,dest_port_class=0x%X,dest_port_unit=%u,dest_stream=%u,dest_slot=%u,"
                          "dest_port_type=0x%X%s",
                          args->conn_mode, args->src_port_class, args->src_port_unit, args->src_stream,
                          args->src_slot, args->src_port_type, args->dest_port_class, args->dest_port_unit,
                          args->dest_stream, args->dest_slot, args->dest_port_type, addrs);
    return 1;
}

PYRN_API int TovkCallSWConnectIP(LINE_STRUCT *line, args_tel_ctrl_call_sw *args)
{
    return pyrn::compat::call(args_tel_ctrl_call_sw_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::full,
                              [&](args_tel_ctrl_call_sw *a) { return TovkIntCallSWConnectIP(line, a); });
}

PYRN_API int TovkCallSWGetConns(LINE_STRUCT *line, args_tel_ctrl_call_sw *args)
{
    // The connection number must survive from one call to the next, so the caller has to pass the
    // same structure again with iter_state unchanged.
    return pyrn::compat::call(args_tel_ctrl_call_sw_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::full,
                              [&](args_tel_ctrl_call_sw *a) { return TovkIntCallSWGetConns(line, a); });
}

}  // extern "C"
