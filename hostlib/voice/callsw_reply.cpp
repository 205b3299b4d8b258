// The readers of the call switch's IP answers (see callsw_reply.h).
//
// Address tags carry an IPv4 address as its 32-bit number, four bytes
// little-endian (LOCAL_IP and the other IPv4 tags: 10.1.2.3 is 03 02 01 0A
// on the wire), or an IPv6 address as sixteen bytes (the
// _IPV6 tags); a tag of another length is not an address and is passed
// over. Port tags carry the port as an integer. In the IPv4 form an
// address or a port sets the IPv4 record's family to 2; in the IPv6 form
// the IPv6-capable record takes them, an IPv4 address setting family 2 and
// a port family 10, so the tag that comes last decides the family (the
// board sends each port before the address of the same record).
#include "callsw_reply.h"

#include <cstring>
#include <initializer_list>

#include "tovk_telctrl_vocab.h"

namespace pyrn::telctrl {

namespace {

bool ng_used(const tovk_ipng_addr &a) { return a.family != 0; }

// One record of each form: the IPv4 record and the IPv6-capable one.
struct Rec {
    tovk_ip4_addr *v4;
    tovk_ipng_addr *ng;
};

void put_addr4(Rec r, bool ipv6, const unsigned char *b)
{
    // The records keep the address in network order (a.b.c.d in order).
    const uint8_t a[4] = {b[3], b[2], b[1], b[0]};
    if (ipv6) {
        r.ng->family = 2;
        std::memcpy(r.ng->sin_addr, a, 4);
    } else {
        r.v4->sin_family = 2;
        std::memcpy(r.v4->sin_addr, a, 4);
    }
}

void put_port(Rec r, bool ipv6, uint16_t port)
{
    if (ipv6) {
        r.ng->family = 10;
        r.ng->port = port;
    } else {
        r.v4->sin_family = 2;
        r.v4->sin_port = port;
    }
}

void put_addr6(tovk_ipng_addr *ng, const unsigned char *b)
{
    ng->family = 10;
    std::memcpy(ng->sin6_addr, b, 16);
}

enum class What { addr4, port, addr6 };

}  // namespace

bool ipv6_form(const tovk_udptl_opts &o)
{
    return ng_used(o.remoteAddrNg) || ng_used(o.localAddrNg) || ng_used(o.remoteRTCPAddrNg) ||
           ng_used(o.localRTCPAddrNg);
}

bool ipv6_form(const tovk_rtp_opts &o)
{
    return ng_used(o.remoteRTPAddrNg) || ng_used(o.localRTPAddrNg) || ng_used(o.remoteRTCPAddrNg) ||
           ng_used(o.localRTCPAddrNg);
}

void reply_tag(const args_packet &t, tovk_udptl_opts *u, tovk_rtp_opts *p, bool ipv6, int *values)
{
    // Which records of the UDPTL and RTP options the tag fills (null: none).
    Rec ur{nullptr, nullptr}, pr{nullptr, nullptr};
    What what;
    switch (t.tag_id) {
    case CALLSW_TAG_LOCAL_IP:
    case CALLSW_TAG_LOCAL_PORT:
        if (u != nullptr)
            ur = {&u->localAddr, &u->localAddrNg};
        what = t.tag_id == CALLSW_TAG_LOCAL_IP ? What::addr4 : What::port;
        break;
    case CALLSW_TAG_REMOTE_IP:
    case CALLSW_TAG_REMOTE_PORT:
        if (u != nullptr)
            ur = {&u->remoteAddr, &u->remoteAddrNg};
        what = t.tag_id == CALLSW_TAG_REMOTE_IP ? What::addr4 : What::port;
        break;
    case CALLSW_TAG_LOCAL_RTP_IP:
    case CALLSW_TAG_LOCAL_RTP_PORT:
        if (p != nullptr)
            pr = {&p->localRTPAddr, &p->localRTPAddrNg};
        what = t.tag_id == CALLSW_TAG_LOCAL_RTP_IP ? What::addr4 : What::port;
        break;
    case CALLSW_TAG_REMOTE_RTP_IP:
    case CALLSW_TAG_REMOTE_RTP_PORT:
        if (p != nullptr)
            pr = {&p->remoteRTPAddr, &p->remoteRTPAddrNg};
        what = t.tag_id == CALLSW_TAG_REMOTE_RTP_IP ? What::addr4 : What::port;
        break;
    case CALLSW_TAG_LOCAL_RTCP_IP:
    case CALLSW_TAG_LOCAL_RTCP_PORT:
        if (u != nullptr)
            ur = {&u->localRTCPAddr, &u->localRTCPAddrNg};
        if (p != nullptr)
            pr = {&p->localRTCPAddr, &p->localRTCPAddrNg};
        what = t.tag_id == CALLSW_TAG_LOCAL_RTCP_IP ? What::addr4 : What::port;
        break;
    case CALLSW_TAG_REMOTE_RTCP_IP:
    case CALLSW_TAG_REMOTE_RTCP_PORT:
        if (u != nullptr)
            ur = {&u->remoteRTCPAddr, &u->remoteRTCPAddrNg};
        if (p != nullptr)
            pr = {&p->remoteRTCPAddr, &p->remoteRTCPAddrNg};
        what = t.tag_id == CALLSW_TAG_REMOTE_RTCP_IP ? What::addr4 : What::port;
        break;
    case CALLSW_TAG_LOCAL_IPV6:
        if (u != nullptr)
            ur.ng = &u->localAddrNg;
        what = What::addr6;
        break;
    case CALLSW_TAG_REMOTE_IPV6:
        if (u != nullptr)
            ur.ng = &u->remoteAddrNg;
        what = What::addr6;
        break;
    case CALLSW_TAG_LOCAL_RTP_IPV6:
        if (p != nullptr)
            pr.ng = &p->localRTPAddrNg;
        what = What::addr6;
        break;
    case CALLSW_TAG_REMOTE_RTP_IPV6:
        if (p != nullptr)
            pr.ng = &p->remoteRTPAddrNg;
        what = What::addr6;
        break;
    case CALLSW_TAG_LOCAL_RTCP_IPV6:
        if (u != nullptr)
            ur.ng = &u->localRTCPAddrNg;
        if (p != nullptr)
            pr.ng = &p->localRTCPAddrNg;
        what = What::addr6;
        break;
    case CALLSW_TAG_REMOTE_RTCP_IPV6:
        if (u != nullptr)
            ur.ng = &u->remoteRTCPAddrNg;
        if (p != nullptr)
            pr.ng = &p->remoteRTCPAddrNg;
        what = What::addr6;
        break;
    default:
        return;  // scope ids and every other tag: neither stored nor counted
    }
    switch (what) {
    case What::addr4:
        if (t.tag_data_len != 4 || t.tag_data_ptr == nullptr)
            return;
        for (Rec r : {ur, pr})
            if (r.v4 != nullptr)
                put_addr4(r, ipv6, t.tag_data_ptr);
        break;
    case What::addr6:
        if (t.tag_data_len != CALLSW_IPV6_ADDR_LEN || t.tag_data_ptr == nullptr)
            return;
        for (tovk_ipng_addr *ng : {ur.ng, pr.ng})
            if (ng != nullptr)
                put_addr6(ng, t.tag_data_ptr);
        break;
    case What::port: {
        args_packet v = t;
        const uint16_t port = static_cast<uint16_t>(TovkIntParseTaggedValueInt(&v));
        for (Rec r : {ur, pr})
            if (r.v4 != nullptr)
                put_port(r, ipv6, port);
        break;
    }
    }
    ++*values;
}

namespace {

bool is_list(const args_packet &t) { return (t.tag_type & TOVK_TYPE_SIZE_MASK) == TOVK_TYPE_LIST; }

uint32_t int_of(const args_packet &t)
{
    args_packet v = t;
    return TovkIntParseTaggedValueInt(&v);
}

}  // namespace

ConnRead read_conn_list(args_packet *cmd, args_tel_ctrl_call_sw *args, bool line_ipv6)
{
    ConnRead r{0, 0, 0, false};
    bool selected = false;
    const auto refuse = [&](uint32_t code) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, code);
        r.ret = -1;
        return r;
    };
    while (TovkIntGetTaggedValues(cmd) == 1) {
        if (cmd->tag_id == CALLSW_TAG_CONN_MODE) {
            args->conn_mode = int_of(*cmd);
            ++r.values;
            continue;
        }
        const bool src = cmd->tag_id == CALLSW_TAG_PCM_CONN_SOURCE;
        if (!src && cmd->tag_id != CALLSW_TAG_PCM_CONN_DEST)
            continue;
        if (!is_list(*cmd))
            return refuse(APIERR_INVALID_BOARD_PARAM);
        uint32_t *type = src ? &args->src_port_type : &args->dest_port_type;
        uint32_t *unit = src ? &args->src_port_unit : &args->dest_port_unit;
        uint32_t *stream = src ? &args->src_stream : &args->dest_stream;
        uint32_t *slot = src ? &args->src_slot : &args->dest_slot;
        uint32_t *cls = src ? &args->src_port_class : &args->dest_port_class;
        tovk_ip_opts &opts = src ? args->srcOptions : args->destOptions;
        // The IP options the endpoint's class selects, for the tags after it.
        tovk_udptl_opts *u = nullptr;
        tovk_rtp_opts *p = nullptr;
        args_packet in;
        std::memset(&in, 0, sizeof(in));
        in.verb = cmd->verb;
        in.tag_ptr = cmd->tag_data_ptr;
        in.tags_left = cmd->tag_data_len;
        while (TovkIntGetTaggedValues(&in) == 1) {
            switch (in.tag_id) {
            case CALLSW_TAG_PORT_TYPE: *type = int_of(in); ++r.values; break;
            case CALLSW_TAG_PORT_UNIT: *unit = int_of(in); ++r.values; break;
            case CALLSW_TAG_PORT_STREAM: *stream = int_of(in); ++r.values; break;
            case CALLSW_TAG_PORT_STREAM_SLOT: *slot = int_of(in); ++r.values; break;
            case CALLSW_TAG_PORT_CLASS:
                *cls = int_of(in);
                ++r.values;
                if (*cls == CALLSW_CLASS_UDPTL || *cls == CALLSW_CLASS_RTP) {
                    if (selected)
                        return refuse(APIERR_PACKET_PARSE);  // both endpoints IP
                    selected = true;
                    r.kind = *cls;
                    if (*cls == CALLSW_CLASS_UDPTL)
                        u = &opts.UDPTLopts;
                    else
                        p = &opts.RTPopts;
                    if (src)
                        r.ipv6 = line_ipv6 && (u != nullptr ? ipv6_form(*u) : ipv6_form(*p));
                }
                break;
            default: reply_tag(in, u, p, r.ipv6, &r.values); break;
            }
        }
        if (in.res.status != ZQ_STATUS_OK) {
            args->res = in.res;
            r.ret = -1;
            return r;
        }
    }
    if (cmd->res.status != ZQ_STATUS_OK) {
        args->res = cmd->res;
        r.ret = -1;
        return r;
    }
    const int need = r.kind == CALLSW_CLASS_UDPTL ? 12 : r.kind == CALLSW_CLASS_RTP ? 14 : 11;
    r.ret = r.values >= need ? 1 : 0;
    return r;
}

}  // namespace pyrn::telctrl
