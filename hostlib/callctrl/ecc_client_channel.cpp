// Which trunk port and B-channel serve a line: the line's DSP channel is
// connected by the board's switch to a B-channel of a trunk port (or to an
// IP connection); the first lookup asks the board, later ones take the
// channel record of the process. And the send of a formed call-control
// request to the call control of the line's module.
#include <cstring>

#include "ecc_client.h"
#include "ecc_tables.h"
#include "ecc_trace.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

// Call-switch facility (7): the GET of a channel's connection and the
// switch's single-connection query.
constexpr uint32_t kCsTagDchan = 37;
// Each tag value here is read by QuerySingleConn or QueryMediaConnection in the walk over the
// board's answer, and the same numbers name the tags in the request, so a change has to suit both
// directions.
constexpr uint32_t kCsTagBchan = 38;
constexpr uint32_t kCsTagMediaType = 39;
constexpr uint32_t kCsReqQuerySingleConn = 6;
constexpr uint32_t kCsEvtSingleConn = 5;
constexpr uint32_t kCsTagConnMode = 3;
constexpr uint32_t kCsTagSource = 4;
constexpr uint32_t kCsTagPortType = 5;
constexpr uint32_t kCsTagPortUnit = 6;
constexpr uint32_t kCsTagPortStream = 7;
constexpr uint32_t kCsTagStreamSlot = 8;
constexpr uint32_t kCsTagDest = 9;
constexpr uint32_t kCsTagPortClass = 16;
constexpr uint32_t kCsMediaIp = 11;      // an IP connection made by the switch
// One connection mode, plus type, unit, stream, slot and class for the source and the same five
// for the destination: 1 + 5 + 5 = 11. QuerySingleConn counts tags as they come, so this number
// must move together with its switch cases.
constexpr int kNeededElements = 11;

constexpr uint32_t kTypeU8 = 0x00, kTypeU16 = 0x01;
// Compared with the low byte of tag_type only; the readers mask with 0xFF first.
constexpr uint32_t kTypeList = 0x03;

uint8_t dsp_channel(LINE_STRUCT *line) { return line->dest_addr.mm_bChannel; }

// A null res is allowed, so callers can pass on their own optional res unchecked.
void set(RES *res, uint32_t status, uint32_t code)
{
    if (res != nullptr)
        tovk_res_set(res, status, code);
}

// The tags of a list tag as a packet block of their own.
args_packet nested(const args_packet &outer)
{
    // The block points into the outer tag's data and copies nothing, so it lasts only as long as
    // the outer packet's memory. It has its own position, so walking it leaves the outer walk
    // where it was.
    args_packet n;
    std::memset(&n, 0, sizeof(n));
    n.tag_ptr = outer.tag_data_ptr;
    n.tags_left = outer.tag_data_len;
    return n;
}

}  // namespace

int GetModuleNum(LINE_STRUCT *line) { return line->dest_addr.mm_bModule; }

// Sends a GET for three tags and waits for the answer; true only when all three came back. Each
// output is -1 until its tag is read, so a false return can leave some of them filled. When a tag
// is missing, res keeps the error with code 0 set at the top.
bool QueryMediaConnection(LINE_STRUCT *line, int *media_type, int *port, int *bchannel, RES *res)
{
    set(res, ZQ_STATUS_ERROR, 0);
    *media_type = *port = *bchannel = -1;
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_FAC_CALL_SW;
    pa.verb = TOVK_VERB_GET;
    pa.no_hangup = 1;
    pa.timeout = 0xFFFFFFFFu;
    // A typed pointer, because a bare 0 in a variable argument list would be passed as an int and
    // not as a pointer.
    void *const none = nullptr;
    // The arguments after the packet go in fours (id, type, length, value) and a final 0 ends the
    // list. The result is a set of bits, hence the test with & instead of a comparison.
    if (!(TovkIntFormSendCmd(line, &pa, int(kCsTagMediaType), int(kTypeU8), 0, none, int(kCsTagDchan), int(kTypeU8),
                             0, none, int(kCsTagBchan), int(kTypeU8), 0, none, 0) &
          TOVK_SEND_SENT)) {
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Unable to get media type. status %d, line_status %d",
                   int(pa.res.status), int(pa.res.code));
        if (res != nullptr)
            *res = pa.res;
        return false;
    }
    args_packet w;
    std::memset(&w, 0, sizeof(w));
    w.facility = TOVK_FAC_CALL_SW;
    w.verb = TOVK_VERB_EVENT;
    w.specifier = TOVK_COM_EVENT_GET_RSP;
    w.timeout = 1000;
    w.no_hangup = 1;
    w.ignore_data = 1;
    w.no_flush = 1;
    if (TovkIntWaitCmd(line, &w) != 1) {
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Error waiting for media type. status %d, line_status %d",
                   int(w.res.status), int(w.res.code));
        if (res != nullptr)
            *res = w.res;
        return false;
    }
    // Flags rather than a test against -1, so that whatever value the board sends counts as an
    // answer.
    bool got_port = false, got_b = false, got_media = false;
    while (TovkIntGetTaggedValues(&w) == 1) {
        // A list holds further tags and not one integer, so it is passed over before the value is
        // parsed.
        if ((w.tag_type & 0xFF) == kTypeList)
            continue;
        const int v = static_cast<int>(TovkIntParseTaggedValueInt(&w));
        // The value of tag 37 becomes the port and that of tag 38 the B-channel.
        // GetChannelConnectionInfo keeps both for an IP connection and replaces them where it
        // works out or queries the trunk port.
        if (w.tag_id == kCsTagDchan) {
            *port = v;
            got_port = true;
        } else if (w.tag_id == kCsTagBchan) {
            *bchannel = v;
            got_b = true;
        } else if (w.tag_id == kCsTagMediaType) {
            *media_type = v;
            got_media = true;
        }
    }
    if (!(got_port && got_b && got_media))
        return false;
    set(res, ZQ_STATUS_OK, 0);
    return true;
}

// Asks the switch for the connection of the line's DSP channel and checks that the reply names
// that channel as destination. The port, bchannel and port_class outputs are written only at the
// very end, so a false return leaves them untouched.
bool QuerySingleConn(LINE_STRUCT *line, int *port, int *bchannel, int *port_class, RES *res)
{
    set(res, ZQ_STATUS_ERROR, 0);
    const uint32_t unit = dsp_channel(line);
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_FAC_CALL_SW;
    pa.verb = TOVK_VERB_REQUEST;
    pa.specifier = kCsReqQuerySingleConn;
    pa.incoming_flag = 2;
    pa.no_hangup = 1;
    pa.use_alt_chan = 1;
    pa.timeout = 0xFFFFFFFFu;
    // Packs the integer itself into the pointer-sized value argument, the same way
    // EccRequest::integer does; no address is passed.
    const auto val = [](uint32_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); };
    // The port asked about is class 0, unit the DSP channel, stream 0, slot 0. The check at the
    // end expects that class and unit back as the destination.
    if (!(TovkIntFormSendCmd(line, &pa, int(kCsTagPortClass), int(kTypeU8), 0, val(0), int(kCsTagPortUnit),
                             int(kTypeU16), 0, val(unit), int(kCsTagPortStream), int(kTypeU16), 0, val(0),
                             int(kCsTagStreamSlot), int(kTypeU16), 0, val(0), 0) &
          TOVK_SEND_SENT)) {
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Unable to query switch res %d", int(pa.res.status));
        if (res != nullptr)
            *res = pa.res;
        return false;
    }
    args_packet w;
    std::memset(&w, 0, sizeof(w));
    w.facility = TOVK_FAC_CALL_SW;
    w.verb = TOVK_VERB_EVENT;
    w.specifier = kCsEvtSingleConn;
    w.timeout = 0xFFFFFFFFu;
    w.no_hangup = 1;
    w.ignore_data = 1;
    w.no_flush = 1;
    const int r = TovkIntWaitCmd(line, &w);
    if (r != 1) {
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, r == -1 ? "Unable to parse switch response res %d"
                                                                  : "Unable to get switch response res %d",
                   int(w.res.status));
        if (res != nullptr)
            *res = w.res;
        return false;
    }
    // The tag numbers below have their meaning only within this event, so the kind of command is
    // confirmed before any tag is read.
    if (w.facility != TOVK_FAC_CALL_SW || w.verb != TOVK_VERB_EVENT || w.specifier != kCsEvtSingleConn) {
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Unable to parse switch response");
        return false;
    }
    int elements = 0;
    // The -1 start values match no valid destination: a reply without the destination's class or
    // unit fails the last check.
    int src_unit = -1, src_slot = -1, src_class = -1, dst_unit = -1, dst_class = -1;
    int t;
    // The walk gives 1 for each tag and 0 at the end. Any other value means unreadable data, which
    // is why t is kept and tested after the loop, and nt likewise for the inner list.
    while ((t = TovkIntGetTaggedValues(&w)) == 1) {
        if (w.tag_id == kCsTagConnMode) {
            ++elements;
            continue;
        }
        if (w.tag_id != kCsTagSource && w.tag_id != kCsTagDest)
            continue;
        const bool source = w.tag_id == kCsTagSource;
        // Both ends of the connection must be lists; the bytes of a plain value would otherwise be
        // walked as if they were tags.
        if ((w.tag_type & 0xFF) != kTypeList) {
            EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR,
                       source ? "CALL_SW_PCM_CONN_SOURCE_PAR has wrong type (%d)"
                              : "CALL_SW_PCM_CONN_DEST_PAR has wrong type (%d)",
                       int(w.tag_type));
            return false;
        }
        args_packet n = nested(w);
        int nt;
        while ((nt = TovkIntGetTaggedValues(&n)) == 1) {
            const int v = static_cast<int>(TovkIntParseTaggedValueInt(&n));
            // Type and stream are only counted. The slot is kept for the source alone, because the
            // destination is checked by class and unit.
            switch (n.tag_id) {
            case kCsTagPortType:
            case kCsTagPortStream:
                ++elements;
                break;
            case kCsTagStreamSlot:
                ++elements;
                if (source)
                    src_slot = v;
                break;
            case kCsTagPortUnit:
                ++elements;
                (source ? src_unit : dst_unit) = v;
                break;
            case kCsTagPortClass:
                ++elements;
                (source ? src_class : dst_class) = v;
                break;
            default:
                break;
            }
        }
        if (nt != 0) {
            EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR,
                       source ? "Unable to get Source CALL_SW_PORT information"
                              : "Unable to get Destination CALL_SW_PORT information");
            return false;
        }
    }
    if (t != 0) {
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Unable to parse switch response res %d", int(w.res.status));
        if (res != nullptr)
            *res = w.res;
        return false;
    }
    // A reply with the mode and a full source but no destination counts 6 and is refused here,
    // before a -1 could reach the caller as a port.
    if (elements < kNeededElements) {
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR,
                   "Not enough connection information.  Got %d elements and %d are needed", elements,
                   kNeededElements);
        return false;
    }
    // For DSP channel 5 the destination must be class 0, unit 5. Only then is the source taken:
    // its unit counts from 0 and ports from 1, so unit 0 is port 1, while the slot is the
    // B-channel unchanged.
    if (dst_class != 0 || dst_unit != static_cast<int>(unit)) {
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Destination class(%d) or bChannel(%d) are incorrect",
                   dst_class, dst_unit);
        return false;
    }
    *bchannel = src_slot;
    *port = src_unit + 1;
    *port_class = src_class;
    set(res, ZQ_STATUS_OK, 0);
    return true;
}

// The media query comes first for every kind of module, since an IP connection overrides the port
// that the module's kind would give. What follows depends on the kind: arithmetic on index, a
// refusal, or the switch query.
bool GetChannelConnectionInfo(LINE_STRUCT *line, int module, int index, int *port, int *bchannel, int *port_class,
                              RES *res)
{
    int media = -1;
    if (!QueryMediaConnection(line, &media, port, bchannel, res))
        return false;
    if (media == static_cast<int>(kCsMediaIp)) {
        *port_class = 15;
        return true;
    }
    // Needed before g_module_type is indexed; the IP answer above does not use the table.
    if (module < 0 || module >= ECC_MAX_MODULES) {
        set(res, ZQ_STATUS_ERROR, APIERR_INVALID_DEST_ADDR);
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Bad module number %d", module);
        return false;
    }
    switch (g_module_type[module]) {
    // Two B-channels to a port: index 5 gives B-channel 5 % 2 = 1 on port 5 / 2 + 1 = 3.
    case ECC_KIND_BRI:
        *bchannel = index % 2;
        *port = index / 2 + 1;
        *port_class = 11;
        return true;
    // One channel to a port: index 5 is port 6, B-channel 0.
    case ECC_KIND_ANALOG:
        *bchannel = 0;
        *port = index + 1;
        *port_class = 12;
        return true;
    case ECC_KIND_VIRTUAL:
        set(res, ZQ_STATUS_ERROR, APIERR_INVALID_DEST_ADDR);
        return false;
    default:
        set(res, ZQ_STATUS_OK, 0);
        return QuerySingleConn(line, port, bchannel, port_class, res);
    }
}

// Answers from the channel record when it is in use, otherwise asks the board and stores the
// answer. With refresh the record is bypassed, and overwritten on success. A false return means
// port -1, with the reason in cc when one was given; bchannel and port_class then hold nothing to
// rely on.
bool GetChannelInfo(LINE_STRUCT *line, bool refresh, int *port, int *bchannel, int *port_class, args_cc *cc)
{
    *port = -1;
    RES *res = cc != nullptr ? &cc->res : nullptr;
    if (!g_initialised.load()) {
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Call control is not initialised !");
        set(res, ZQ_STATUS_ERROR, APIERR_NOTCONNECTED);
        return false;
    }
    const int module = GetModuleNum(line);
    // The range comes before the kind and VSMI checks because those index their tables by module.
    if (module >= ECC_MAX_MODULES) {
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Bad module number %d", module);
        set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return false;
    }
    if (g_module_type[module] == ECC_KIND_NONE) {
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Invalid Channel Handle");
        set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return false;
    }
    if (g_module_vsmi[module] != 0) {
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Module configured for VSMI API");
        set(res, ZQ_STATUS_ERROR, APIERR_BADSTATE);
        return false;
    }
    // Record 0 belongs to DSP channel 2, so channel 7 uses record 5. Channels 0 and 1 give a
    // negative index and get no record; they are looked up on the board at each call.
    const int index = static_cast<int>(dsp_channel(line)) - 2;
    ecc_channel_record *rec = nullptr;
    if (index >= 0 && index < g_num_channels[module] && g_channel_info[module] != nullptr)
        rec = &g_channel_info[module][index];
    bool found;
    if (rec != nullptr && !refresh && rec->used != 0) {
        *port = static_cast<int>(rec->port);
        *bchannel = static_cast<int>(rec->bchannel);
        *port_class = static_cast<int>(rec->flags);
        found = true;
    } else {
        RES r{};
        found = GetChannelConnectionInfo(line, module, index, port, bchannel, port_class, &r);
        // A failed refresh leaves the old record in place, and a later call without refresh still
        // answers from it. The field flags holds the port class.
        if (found && rec != nullptr) {
            rec->port = static_cast<uint32_t>(*port);
            rec->bchannel = static_cast<uint32_t>(*bchannel);
            rec->flags = static_cast<uint32_t>(*port_class);
            rec->used = 1;
        }
        // The media query may have written a port before a later step failed, so it is taken back
        // to -1.
        if (!found) {
            *port = -1;
            if (res != nullptr)
                *res = r;
        }
    }
    if (found)
        set(res, ZQ_STATUS_OK, 0);
    else
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Unable to lookup board/port/bchan");

    // Once per line: the application learns when the module's call control
    // (its master process) goes away.
    tovk_cc_ws *ws = tovk_cc_ws_of(line);
    if (line->term_notify != 0 && ws->ecc_notified == 0) {
        // Marked before the setup is tried, and the setup's result is dropped: while the mark
        // stands there is no second attempt. This also runs after a failed lookup, and nres keeps
        // its outcome apart from the lookup's.
        ws->ecc_notified = 1;
        m_tovk_addr cc_addr{TOVK_FAC_ECC, 1, line->dest_addr.mm_bModule, line->dest_addr.mm_bMachine};
        // With packet version 0 the top bit is set in facility, channel and module, so channel 1
        // becomes 0x81; the machine number stays as it is.
        if (_tovk_pkt_version == 0) {
            cc_addr.mm_bFacility |= 0x80;
            cc_addr.mm_bChannel |= 0x80;
            cc_addr.mm_bModule |= 0x80;
        }
        RES nres{};
        (void)_tovk_setup_term_notification(line, cc_addr, &nres);
    }
    return found;
}

// On false *err is 4 when the module is out of range or has no address, and 3 when the packet
// could not be built or sent. With 4, pkt->res is not touched, so callers fill in an error
// themselves. On success *err keeps its value.
bool SendToModule(LINE_STRUCT *line, args_packet *pkt, int *err)
{
    const int module = GetModuleNum(line);
    if (module >= ECC_MAX_MODULES) {
        EccTraceLP(line, ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Bad module number %d", module);
        *err = 4;
        return false;
    }
    if (g_module_addr[module].mm_bMachine == 0) {
        EccTraceLP(line, ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Invalid Channel Handle");
        *err = 4;
        return false;
    }
    // The header in front of a copy of the formed command, into a packet
    // buffer of our own; the send waits for the driver to take the packet,
    // at most 100 ms.
    if (pkt->cmd_ptr == nullptr || pkt->cmd_len == 0 || pkt->cmd_len > TOVK_PKT_MAX_SIZE - TOVK_PKT_HDR_LEN) {
        tovk_res_set(&pkt->res, ZQ_STATUS_ERROR, APIERR_PACKET_CREATION);
        *err = 3;
        return false;
    }
    // This buffer ends with the function, so pkt_buf is set back to null on each way out from
    // here; the caller's packet would otherwise keep a pointer to dead stack memory.
    unsigned char buf[TOVK_PKT_MAX_SIZE];
    pkt->dest = g_module_addr[module];
    pkt->reply = line->src_addr;
    pkt->pkt_buf = buf;
    const int hdr = TovkIntFormPktHeader(pkt);
    if (hdr < 0 || pkt->res.status != ZQ_STATUS_OK) {
        pkt->pkt_buf = nullptr;
        *err = 3;
        return false;
    }
    std::memcpy(buf + hdr, pkt->cmd_ptr, pkt->cmd_len);
    pkt->pkt_len = static_cast<uint32_t>(hdr) + pkt->cmd_len;
    pkt->timeout = 100;
    pkt->incoming_flag = 0;
    (void)TovkIntSendPkt(line, pkt);
    pkt->pkt_buf = nullptr;
    // Success is judged by the status in res, not by what the send returned.
    if (pkt->res.status != ZQ_STATUS_OK) {
        *err = 3;
        return false;
    }
    return true;
}

// Returns 0 whatever the lookup finds. Its lasting effect is what GetChannelInfo leaves behind: a
// filled channel record and the termination notice for the line. pkt is read only for the trace
// and may be null.
extern "C" PYRN_API int CheckForAlert(LINE_STRUCT *line, args_packet *pkt)
{
    EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "Entering CheckForAlert");
    int port = -1, bchannel = -1, port_class = -1;
    args_cc cc;
    std::memset(&cc, 0, sizeof(cc));
    (void)GetChannelInfo(line, false, &port, &bchannel, &port_class, &cc);
    EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "Leaving CheckForAlert. res.status = %d, res.line_status = %d",
               pkt != nullptr ? int(pkt->res.status) : 0, pkt != nullptr ? int(pkt->res.code) : 0);
    return 0;
}
