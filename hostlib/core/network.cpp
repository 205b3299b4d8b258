// Network configuration of a board's Ethernet interfaces: set, read and save
// the IP configuration of a network unit and query its interface
// statistics, each as one TELE_CTRL request to channel 1 of the line's
// module answered by one event.
//
// The board's answer is outside input: every value is bounded by the field
// it fills, and a length the field cannot hold is refused with
// APIERR_INVALID_BOARD_PARAM.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "compat_call.h"
#include "tovk_debug.h"
#include "tovk_net.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

// TELE_CTRL vocabulary.
constexpr uint32_t kReqConfigSet = 10;
// Requests and events are numbered separately, so values repeat: 12 is the save request and also
// the event that answers a set. A number has meaning only together with the verb given to Prepare.
constexpr uint32_t kReqConfigGet = 11;
constexpr uint32_t kReqConfigSave = 12;
constexpr uint32_t kReqQuery = 13;
constexpr uint32_t kEvtConfigDone = 12;
constexpr uint32_t kEvtConfigInfo = 13;
constexpr uint32_t kEvtConfigSaved = 14;
constexpr uint32_t kEvtQueryResponse = 15;
constexpr int kTagUnit = 63;
constexpr int kTagAddressFamily = 64;
constexpr int kTagLocalAddress = 65;
constexpr int kTagNetmask = 66;
constexpr int kTagGateway1 = 67;
constexpr int kTagSpeed = 68;
constexpr int kTagDuplex = 69;
constexpr int kTagFlowCtrl = 70;
constexpr int kTagMacAddr = 71;
constexpr int kTagArpTimeout = 72;
constexpr int kTagFlushArp = 73;
constexpr int kTagReportMask = 74;
constexpr uint32_t kTagIfPhysAddress = 103;
constexpr uint32_t kTagAtPhysAddress = 110;
constexpr uint32_t kTagAtNetAddress = 111;
constexpr uint32_t kTagArpTable = 112;
constexpr uint32_t kTagArpEntry = 113;
constexpr uint32_t kTagResultCode = 120;
constexpr int kTypeMs32 = 0x42;      // 32-bit, unit milliseconds
constexpr int kTypeBoolean = 0x20;   // one byte, boolean unit

constexpr int kCapNetworkConfig = 70;
constexpr int kCapNetworkQuery = 71;
constexpr uint32_t kConfiguredTimeout = 0xFFFFFFFFu;
// A query must ask for at least one of these bits, 0x71 together. A mask of 0x02 is refused, while
// 0x12 passes and is sent unchanged, bit 0x02 included.
constexpr uint32_t kQueryMaskGroups = 0x01 | 0x10 | 0x20 | 0x40;

// Carries a plain number through a pointer parameter. The result is no address and must not be
// dereferenced; the calls here pair it with a length of 0, while tags of length 4 pass a real
// pointer.
void *val(uint32_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }

// Clears the whole block before filling it, so anything a caller wants to add, such as cmd_ptr or
// no_flush, must be set after this call or it is lost.
void Prepare(args_packet *pa, uint32_t verb, uint32_t specifier)
{
    std::memset(pa, 0, sizeof(*pa));
    pa->facility = TOVK_FAC_TELE_CTRL;
    pa->verb = verb;
    pa->specifier = specifier;
    pa->incoming_flag = 2;
    pa->no_hangup = 1;
    pa->use_alt_chan = 1;
    pa->timeout = kConfiguredTimeout;
}

// Waits for the answering event, leaving the rest of its packet to us.
bool WaitEvent(LINE_STRUCT *line, args_packet *wa, uint32_t event, RES *res)
{
    // The same block serves for waiting and for reading the answer. On success wa is positioned at
    // the event, and the caller goes on to read its tags from it.
    Prepare(wa, TOVK_VERB_EVENT, event);
    wa->no_flush = 1;
    // Any result other than 1 is a failure. The reason lies in the wait's own block and must be
    // copied out, because wa is usually a local of the caller.
    if (TovkIntWaitCmd(line, wa) != 1) {
        *res = wa->res;
        return false;
    }
    return true;
}

// Processes what is left in the answer's packet; false on a failed step.
bool Drain(LINE_STRUCT *line, args_packet *wa, RES *res)
{
    // With a timeout of 0 the loop takes what is already there and does not wait for more. It
    // receives into wa, so the tags of the event must have been read before this.
    wa->timeout = 0;
    while (TovkIntRcvCmds(line, wa) == 1) {
    }
    // Running out of commands ends the loop with a timeout status, which is the expected end here
    // and not an error.
    if (wa->res.status == ZQ_STATUS_OK || wa->res.status == ZQ_STATUS_TIMEOUT)
        return true;
    *res = wa->res;
    return false;
}

// Reads the value of the tag wa currently stands on, so it belongs after a TovkIntGetTaggedValues
// that returned 1 and before the next one.
uint32_t Int(args_packet *wa) { return TovkIntParseTaggedValueInt(wa); }

void TraceAddr(char *out, size_t size, const char *name, const tovk_sockaddr_in &a)
{
    // snprintf cuts a text that is too long and still ends it, so a longer name can shorten the
    // trace but not overrun the caller's buffer.
    std::snprintf(out, size, "%s=(sin_fam=%d,sin_port=%u,sin_addr=(%u,%u,%u,%u))", name, a.sin_family, a.sin_port,
                  a.sin_addr[0], a.sin_addr[1], a.sin_addr[2], a.sin_addr[3]);
}

// A request with a result code answered by `event`: sends, waits, reads the
// result and drains. -1 on a failed step (RES set), else the result code.
int ResultExchange(LINE_STRUCT *line, args_packet *pa, uint32_t event, RES *res, int sendBits)
{
    // The caller sends inside the argument list, so the send is over before this body starts, and
    // pa->res already holds its outcome.
    if (sendBits & TOVK_SEND_FAILED) {
        *res = pa->res;
        return -1;
    }
    args_packet wa;
    if (!WaitEvent(line, &wa, event, res))
        return -1;
    // An answer without a result tag counts as 0, which the callers take as success. If the tag
    // came more than once, the last value would win.
    uint32_t result = 0;
    while (TovkIntGetTaggedValues(&wa) == 1)
        if (wa.tag_id == kTagResultCode)
            result = Int(&wa);
    // A failed drain turns the whole exchange into -1, even though a result code has been read by
    // then.
    if (!Drain(line, &wa, res))
        return -1;
    return static_cast<int>(result);
}

}  // namespace

extern "C" {

const tovk_compat_entry args_network_config_compat_info[] = {{0, 0, nullptr, nullptr}};
const tovk_compat_entry args_network_query_compat_info[] = {{0, 0, nullptr, nullptr}};

// Returns 0 when the board accepted the settings, the board's positive code when it refused them,
// and -1 when a check or a step of the exchange failed. For anything but 0 the reason is in
// args->res.
PYRN_API int TovkIntNetworkConfigSet(LINE_STRUCT *line, args_network_config *args)
{
    char a[128], b[128], c[128];
    TraceAddr(a, sizeof(a), "localNetmask", args->localNetmask);
    TraceAddr(b, sizeof(b), "gateway1", args->gateway1);
    TraceAddr(c, sizeof(c), "localAddr", args->localAddr);
    _tovk_debug_func_entry(line, "ZfkNetworkConfigSet", "unit=%u,set_localNetmask=%u,%s", args->unit,
                           args->set_localNetmask, a);
    _tovk_debug(line, TOVK_DBG_INFO, "set_gateway1=%u,%s,set_localAddr=%u,%s", args->set_gateway1, b,
                args->set_localAddr, c);
    _tovk_debug(line, TOVK_DBG_INFO,
                "set_speed=%u,speed=%u,set_duplex=%u,duplex=%u,set_flowControl=%u,flowControl=%u,set_ARPTimeout=%u,"
                "ARPTimeout=%u,ARPflush=%u",
                args->set_speed, args->speed, args->set_duplex, args->duplex, args->set_flowControl,
                args->flowControl, args->set_ARPTimeout, args->ARPTimeout, args->ARPflush);
    int ret = -1;
    if (!line_has_cap_int(line, kCapNetworkConfig, "CAP_NETWORK_CONFIG", &args->res))
        goto out;
    if (args->unit == 0) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        goto out;
    }
    // Callers count units from 1 while the number sent counts from 0, so unit 1 goes out as 0 and
    // 0 had to be refused first. The block passed in is itself changed, so it needs its unit set
    // again before another call.
    args->unit--;
    // Every value is checked before anything is sent.
    if (args->set_localAddr && args->localAddr.sin_family != TOVK_AF_INET) {
        _tovk_debug(line, TOVK_DBG_ERROR, "Bad network address family value %d.\n", args->localAddr.sin_family);
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        goto out;
    }
    // A value is checked just when its set flag is on, so leftovers in unused fields do no harm.
    // Speed may be 0 to 2, duplex 1 or 2, flow control 0 to 3: duplex 0 is refused with set_duplex
    // on and ignored with it off.
    if ((args->set_speed && args->speed > 2) || (args->set_duplex && (args->duplex < 1 || args->duplex > 2)) ||
        (args->set_flowControl && args->flowControl > 3)) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        goto out;
    }
    {
        // The braces matter: C++ forbids a goto that jumps forward past an initialised variable in
        // the same scope. Keeping these locals in a block of their own lets the checks above jump
        // to out.
        unsigned char cmd[128];
        args_packet pa;
        Prepare(&pa, TOVK_VERB_REQUEST, kReqConfigSet);
        // The buffer has to be attached after Prepare, which zeroes the pointer, and before the
        // first tag is formed. It must also outlive the send, which is why it is declared beside
        // pa.
        pa.cmd_ptr = cmd;
        // Each tag takes four arguments, id, type, length and data, and a group of zeros closes
        // the list. The unit tag is sent unconditionally, even if no setting is switched on.
        if (TovkIntFormCmd(&pa, kTagUnit, int(TOVK_TYPE_BYTE), 0, val(args->unit), 0, 0, 0, val(0)) < 0) {
            args->res = pa.res;
            goto out;
        }
        struct Tag {
            bool on;
            int id, type;
            uint32_t len;
            void *data;
        };
        uint16_t family = args->localAddr.sin_family;
        // One row for each optional tag, sent in this order. The local address needs two rows
        // under the same flag, family first and then the four bytes. Rows of length 4 point into
        // args; the others carry their value through val.
        const Tag tags[] = {
            {args->set_localNetmask != 0, kTagNetmask, int(TOVK_TYPE_BYTE), 4, args->localNetmask.sin_addr},
            {args->set_gateway1 != 0, kTagGateway1, int(TOVK_TYPE_BYTE), 4, args->gateway1.sin_addr},
            {args->set_localAddr != 0, kTagAddressFamily, int(TOVK_TYPE_SHORT), 0, val(family)},
            {args->set_localAddr != 0, kTagLocalAddress, int(TOVK_TYPE_BYTE), 4, args->localAddr.sin_addr},
            {args->set_speed != 0, kTagSpeed, int(TOVK_TYPE_BYTE), 0, val(args->speed)},
            {args->set_duplex != 0, kTagDuplex, int(TOVK_TYPE_BYTE), 0, val(args->duplex)},
            {args->set_flowControl != 0, kTagFlowCtrl, int(TOVK_TYPE_BYTE), 0, val(args->flowControl)},
            {args->set_ARPTimeout != 0, kTagArpTimeout, kTypeMs32, 0, val(args->ARPTimeout)},
            {args->ARPflush != 0, kTagFlushArp, kTypeBoolean, 0, val(1)},
        };
        for (const Tag &t : tags) {
            if (!t.on)
                continue;
            // The tags are collected before the send, so a tag that cannot be added ends the call
            // with nothing sent and no half-made configuration on the board.
            if (TovkIntFormAddTags(&pa, t.id, t.type, int(t.len), t.data, 0, 0, 0, val(0)) < 0) {
                args->res = pa.res;
                goto out;
            }
        }
        const int result = ResultExchange(line, &pa, kEvtConfigDone, &args->res, TovkIntSendCmd(line, &pa));
        if (result < 0)
            goto out;
        // A refusal by the board is not a failed step, so ResultExchange has not set res and it is
        // done here. The code is also kept on the line, where err_context 10 marks a failed set
        // and 9 a failed save.
        if (result != 0) {
            _tovk_debug(line, TOVK_DBG_ERROR, "Network configuration setup error %d.", result);
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FIRMWARE_ERR_DETECTED);
            line->err_context = 10;
            line->err_value = static_cast<uint32_t>(result);
        }
        ret = result;
    }
out:
    _tovk_debug_func_exit(line, "ZfkNetworkConfigSet", &args->res, "ret=%d", ret);
    return ret;
}

// Returns 1 when the answer held at least one known setting, 0 when it held none, and -1 on
// failure. Fields are filled as the tags arrive, so after -1 some may already be new; settings the
// board did not send keep the caller's values.
PYRN_API int TovkIntNetworkConfigGet(LINE_STRUCT *line, args_network_config *args)
{
    _tovk_debug_func_entry(line, "ZfkNetworkConfigGet", "unit=%u", args->unit);
    int ret = -1, used = 0;
    args_packet pa, wa;
    if (args->unit == 0) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        goto out;
    }
    args->unit--;
    Prepare(&pa, TOVK_VERB_REQUEST, kReqConfigGet);
    // The return value is a set of bits, so the failure bit is masked out instead of comparing the
    // whole value.
    if (TovkIntFormSendCmd(line, &pa, kTagUnit, int(TOVK_TYPE_BYTE), 0, val(args->unit), 0, 0, 0, val(0)) &
        TOVK_SEND_FAILED) {
        args->res = pa.res;
        goto out;
    }
    if (!WaitEvent(line, &wa, kEvtConfigInfo, &args->res))
        goto out;
    while (TovkIntGetTaggedValues(&wa) == 1) {
        // Reset for each tag. The three address cases merely choose a target, and the length check
        // and copy below the switch are shared. A case that leaves it null has done its own
        // storing and counting.
        tovk_sockaddr_in *addr = nullptr;
        switch (wa.tag_id) {
        case kTagAddressFamily: {
            const uint32_t f = Int(&wa);
            // Stored before the check, so the exit trace shows the family received even if it is
            // refused. The comparison uses the full 32-bit value: one that matches just in its low
            // 16 bits is still rejected.
            args->localAddr.sin_family = static_cast<uint16_t>(f);
            if (f != TOVK_AF_INET) {
                tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_INVALID_BOARD_PARAM);
                goto out;
            }
            used++;
            break;
        }
        case kTagLocalAddress:
            addr = &args->localAddr;
            break;
        case kTagNetmask:
            addr = &args->localNetmask;
            break;
        case kTagGateway1:
            addr = &args->gateway1;
            break;
        case kTagSpeed:
            args->speed = Int(&wa);
            used++;
            break;
        case kTagDuplex:
            args->duplex = Int(&wa);
            used++;
            break;
        case kTagFlowCtrl:
            args->flowControl = Int(&wa);
            used++;
            break;
        case kTagArpTimeout:
            args->ARPTimeout = Int(&wa);
            used++;
            break;
        case kTagMacAddr:
            // The length must match exactly. A shorter address would leave old bytes at its end,
            // and a longer one would not fit.
            if (wa.tag_data_len != sizeof(args->MAC)) {
                tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_INVALID_BOARD_PARAM);
                goto out;
            }
            std::memcpy(args->MAC, wa.tag_data_ptr, sizeof(args->MAC));
            used++;
            break;
        // Unknown tags are passed over without being counted, so a board may send more than is
        // handled here. An answer made up of nothing else gives 0.
        default:
            break;
        }
        if (addr) {
            // The address holds 4 bytes: a longer tag is refused, not
            // copied over the fields behind it.
            if (wa.tag_data_len > sizeof(addr->sin_addr)) {
                tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_INVALID_BOARD_PARAM);
                goto out;
            }
            // A tag shorter than four bytes is accepted and replaces just the leading ones: with
            // two bytes, sin_addr[2] and sin_addr[3] keep what the caller passed.
            std::memcpy(addr->sin_addr, wa.tag_data_ptr, wa.tag_data_len);
            used++;
        }
    }
    if (!Drain(line, &wa, &args->res))
        goto out;
    ret = used ? 1 : 0;
out:
    {
        char a[128], b[128], c[128];
        TraceAddr(a, sizeof(a), "localNetmask", args->localNetmask);
        TraceAddr(b, sizeof(b), "localAddr", args->localAddr);
        TraceAddr(c, sizeof(c), "gateway1", args->gateway1);
        _tovk_debug_func_exit(line, "ZfkNetworkConfigGet", &args->res,
                              "ret=%d,%s,%s,%s,speed=%u,duplex=%u,flowControl=%u,ARPTimeout=%u,"
                              "MAC=(%02X %02X %02X %02X %02X %02X)",
                              ret, a, b, c, args->speed, args->duplex, args->flowControl, args->ARPTimeout,
                              args->MAC[0], args->MAC[1], args->MAC[2], args->MAC[3], args->MAC[4], args->MAC[5]);
    }
    return ret;
}

// The request has no tags, so args->unit is neither read nor changed, and the block serves mainly
// to carry res back. The return values are those of the set call: 0, a positive board code, or -1.
PYRN_API int TovkIntNetworkConfigSave(LINE_STRUCT *line, args_network_config *args)
{
    _tovk_debug_func_entry(line, "ZfkNetworkConfigSave", nullptr);
    int ret = -1;
    if (line_has_cap_int(line, kCapNetworkConfig, "CAP_NETWORK_CONFIG", &args->res)) {
        args_packet pa;
        Prepare(&pa, TOVK_VERB_REQUEST, kReqConfigSave);
        ret = ResultExchange(line, &pa, kEvtConfigSaved, &args->res, TovkIntSendSimpleCmd(line, &pa));
        // With -1 the failed step has already filled res, and overwriting it would hide the cause.
        // Just a positive code from the board still needs to be turned into an error.
        if (ret > 0) {
            _tovk_debug(line, TOVK_DBG_ERROR, "Network config parameter save error, result code %d", ret);
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FIRMWARE_ERR_DETECTED);
            line->err_context = 9;
            line->err_value = static_cast<uint32_t>(ret);
        }
    }
    _tovk_debug_func_exit(line, "ZfkNetworkConfigSave", &args->res, "ret=%d", ret);
    return ret;
}

namespace {

// The counters of a query by their TELE_CTRL tags.
struct CounterRow {
    uint32_t id;
    // The byte offset of the counter inside args_network_query. QueryCounter writes four bytes
    // there, so a member named in the table must be at least that wide.
    size_t offset;
};
// A new counter needs just a row here, as the query loop finds its target through this table. The
// order is free because the search goes row by row, but an id must appear once, since the first
// match wins. Ids without a row, such as 91, are left to the caller.
const CounterRow kCounters[] = {
    {92, offsetof(args_network_query, ifHighSpeed)},
    {93, offsetof(args_network_query, ifHCInOctets)},
    {97, offsetof(args_network_query, ifHCInErrors)},
    {98, offsetof(args_network_query, ifInUnknownProtos)},
    {99, offsetof(args_network_query, ifHCOutOctets)},
    {94, offsetof(args_network_query, ifInUcastPkts)},
    {96, offsetof(args_network_query, ifInMulticastPkts)},
    {95, offsetof(args_network_query, ifInBroadcastPkts)},
    {100, offsetof(args_network_query, ifOutUcastPkts)},
    {102, offsetof(args_network_query, ifOutMulticastPkts)},
    {101, offsetof(args_network_query, ifOutBroadcastPkts)},
    {76, offsetof(args_network_query, dot3ExcessiveCollisions)},
    {77, offsetof(args_network_query, dot3LateCollisions)},
    {78, offsetof(args_network_query, dot3InternalMacTransmitErrors)},
    {79, offsetof(args_network_query, dot3CarrierSenseErrors)},
    {80, offsetof(args_network_query, dot3DeferredTransmissions)},
    {81, offsetof(args_network_query, dot3SingleCollisionFrames)},
    {82, offsetof(args_network_query, dot3FCSErrors)},
    {83, offsetof(args_network_query, dot3AlignmentErrors)},
    {84, offsetof(args_network_query, dot3InternalMacReceiveErrors)},
    {85, offsetof(args_network_query, dot3xTxGoodFrames)},
    {90, offsetof(args_network_query, dot3xTxFlowControls)},
    {87, offsetof(args_network_query, dot3xRxGoodFrames)},
    {88, offsetof(args_network_query, dot3xRxResourceErrors)},
    {89, offsetof(args_network_query, dot3xRxShortFrameErrors)},
    {86, offsetof(args_network_query, dot3xRxFlowControls)},
    {105, offsetof(args_network_query, udpInDatagrams)},
    {106, offsetof(args_network_query, udpNoPorts)},
    {107, offsetof(args_network_query, udpInErrors)},
    {108, offsetof(args_network_query, udpOutDatagrams)},
};

// Stores a counter the tag names; false when the tag names none.
bool QueryCounter(args_network_query *q, uint32_t id, uint32_t value)
{
    for (const CounterRow &r : kCounters)
        if (r.id == id) {
            // Copying bytes to a computed offset lets one loop serve all the counters, and memcpy
            // avoids writing through a pointer of another type.
            std::memcpy(reinterpret_cast<unsigned char *>(q) + r.offset, &value, sizeof(value));
            return true;
        }
    return false;
}

// The tags of a list, read with a block of their own.
bool ListTags(const args_packet &list, args_packet *inner)
{
    // Makes a list's content readable with the same tag functions as a packet: the data pointer
    // becomes the start and the data length becomes what is left to read. Nothing is copied, so
    // inner must be used up before the outer packet is received into again. The outer block keeps
    // its own position.
    std::memset(inner, 0, sizeof(*inner));
    inner->verb = list.verb;
    inner->tag_ptr = list.tag_data_ptr;
    inner->tags_left = list.tag_data_len;
    // A list without data gives false, and the caller must then not read from inner.
    return inner->tag_ptr != nullptr;
}

// Reads two levels of lists: the table holds entries, and each entry holds its fields. Each level
// has a block of its own, so reading the fields of one entry does not disturb the position in the
// table.
void ArpTable(LINE_STRUCT *line, args_network_query *q, const args_packet &table)
{
    args_packet entries;
    if (!ListTags(table, &entries))
        return;
    uint32_t n = 0;
    bool told = false;
    while (TovkIntGetTaggedValues(&entries) == 1) {
        // Elements that are not entry lists are skipped before the count, so they do not use up a
        // place in the array.
        if (entries.tag_id != kTagArpEntry || (entries.tag_type & TOVK_TYPE_SIZE_MASK) != TOVK_TYPE_LIST)
            continue;
        // n counts from 1 and the entry goes to arp[n - 1], so the entry numbered
        // TOVK_NET_ARP_ENTRIES still fits and the next does not. Surplus entries are skipped and
        // reported once, by means of told, however many follow.
        if (++n > TOVK_NET_ARP_ENTRIES) {
            if (!told)
                _tovk_debug(line, TOVK_DBG_ERROR, "Too many arp entries");
            told = true;
            continue;
        }
        tovk_net_arp_entry &e = q->arp[n - 1];
        args_packet fields;
        // An entry without data has already been counted, so its place in the array is passed over
        // and keeps its former content.
        if (!ListTags(entries, &fields))
            continue;
        while (TovkIntGetTaggedValues(&fields) == 1) {
            // The physical address must have exactly the size of its field, while the network
            // address may be shorter. A field of the wrong length is left out silently, and the
            // rest of the entry is still taken.
            if (fields.tag_id == kTagAtPhysAddress && fields.tag_data_len == sizeof(e.phys_addr))
                std::memcpy(e.phys_addr, fields.tag_data_ptr, sizeof(e.phys_addr));
            else if (fields.tag_id == kTagAtNetAddress && fields.tag_data_len <= sizeof(e.net_addr))
                std::memcpy(e.net_addr, fields.tag_data_ptr, fields.tag_data_len);
        }
    }
}

}  // namespace

// Returns 0 on success and -1 otherwise. Counters go into args as their tags arrive, so a counter
// the board does not send keeps the value the caller put there; clearing the block beforehand
// makes the two cases distinguishable.
PYRN_API int TovkIntNetworkQuery(LINE_STRUCT *line, args_network_query *args)
{
    _tovk_debug_func_entry(line, "ZfkNetworkQuery", "unit=%u,report_mask=0x%X", args->unit, args->report_mask);
    int ret = -1;
    args_packet pa, wa;
    if (!line_has_cap_int(line, kCapNetworkQuery, "CAP_NETWORK_QUERY", &args->res))
        goto out;
    if (!(args->report_mask & kQueryMaskGroups) || args->unit == 0) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        goto out;
    }
    args->unit--;
    Prepare(&pa, TOVK_VERB_REQUEST, kReqQuery);
    // Two tags go out in this request, the unit and the report mask, followed by the closing
    // zeros.
    if (TovkIntFormSendCmd(line, &pa, kTagUnit, int(TOVK_TYPE_BYTE), 0, val(args->unit), kTagReportMask,
                           int(TOVK_TYPE_SHORT), 0, val(args->report_mask), 0, 0, 0, val(0)) &
        TOVK_SEND_FAILED) {
        args->res = pa.res;
        goto out;
    }
    if (!WaitEvent(line, &wa, kEvtQueryResponse, &args->res))
        goto out;
    while (TovkIntGetTaggedValues(&wa) == 1) {
        // The first call merely asks whether the tag is a counter, and the 0 it stores is replaced
        // on the next line. Reading the value first would treat addresses and lists as integers.
        if (QueryCounter(args, wa.tag_id, 0)) {
            QueryCounter(args, wa.tag_id, Int(&wa));
        } else if (wa.tag_id == kTagIfPhysAddress) {
            // A physical address that is too long is cut to the field, not refused as the MAC
            // address is when the configuration is read. A shorter one fills just the leading
            // bytes.
            const uint32_t k = wa.tag_data_len < sizeof(args->ifPhysAddress) ? wa.tag_data_len
                                                                             : uint32_t(sizeof(args->ifPhysAddress));
            std::memcpy(args->ifPhysAddress, wa.tag_data_ptr, k);
        } else if (wa.tag_id == kTagArpTable) {
            // An ARP table of the wrong type is traced and skipped. The query goes on, so the
            // counters are still delivered and the call can return 0.
            if ((wa.tag_type & TOVK_TYPE_SIZE_MASK) != TOVK_TYPE_LIST)
                _tovk_debug(line, TOVK_DBG_ERROR, "Expecting type %X, got %X", 3u, wa.tag_type);
            else
                ArpTable(line, args, wa);
        }
    }
    // The tags point into the received packet, so ArpTable and the copies above must be finished
    // before this receives again.
    if (!Drain(line, &wa, &args->res))
        goto out;
    ret = 0;
out:
    // On success the trace names the groups instead of printing the values, so the counters have
    // to be read from args.
    if (ret == 0)
        _tovk_debug_func_exit(line, "ZfkNetworkQuery", &args->res,
                              "ret=0,[ethernet],[intrf],[ip],[icmp],[routing],[arp],[udp]");
    else
        _tovk_debug_func_exit(line, "ZfkNetworkQuery", &args->res, "ret=%d", ret);
    return ret;
}

// ---- the public forms ----

PYRN_API int TovkNetworkConfigSet(LINE_STRUCT *line, args_network_config *args)
{
    // The lambda must work on a, the block call hands it, and not on args, or it would go round
    // the compatibility step. The -1 matches the failure value of the internal function.
    return pyrn::compat::call(args_network_config_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::full,
                              [&](args_network_config *a) { return TovkIntNetworkConfigSet(line, a); });
}

PYRN_API int TovkNetworkConfigGet(LINE_STRUCT *line, args_network_config *args)
{
    return pyrn::compat::call(args_network_config_compat_info, line, args, nullptr, 0, pyrn::compat::Exit::full,
                              [&](args_network_config *a) { return TovkIntNetworkConfigGet(line, a); });
}

PYRN_API int TovkNetworkConfigSave(LINE_STRUCT *line, args_network_config *args)
{
    return pyrn::compat::call(args_network_config_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::full,
                              [&](args_network_config *a) { return TovkIntNetworkConfigSave(line, a); });
}

PYRN_API int TovkNetworkQuery(LINE_STRUCT *line, args_network_query *args)
{
    // The query has an argument block of its own type, hence its own table and a lambda parameter
    // that differs from the three configuration calls.
    return pyrn::compat::call(args_network_query_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::full,
                              [&](args_network_query *a) { return TovkIntNetworkQuery(line, a); });
}

}  // extern "C"
