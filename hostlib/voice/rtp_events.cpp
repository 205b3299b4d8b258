// RTP stream notifications of a board: enabling them per kind for a
// channel (the board sends them to the session the caller names),
// receiving one (statistics, or an RTCP report that may come in several
// pieces), and adding an SDES item or an APP packet to the RTCP reports
// the board sends. All of it on the board-notify service of the
// administration facility, channel 1 of the line's module.
#include <cstring>

#include "compat_call.h"
#include "tovk_debug.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "tovk_rtpevent.h"

namespace {

constexpr uint32_t kModeBoardNotify = 5;
constexpr uint32_t kEvBoardNotify = 16, kEvNotifyStarted = 20, kEvNotifyFinished = 21;
constexpr uint32_t kReqRtcpReport = 18, kEvRtcpReportRequested = 27;
constexpr uint32_t kTagNotifyType = 46, kTagUnitNum = 79, kTagContinuation = 117, kTagReportData = 205;
constexpr uint32_t kTagPackets = 207, kTagOctets = 208, kTagLost = 209, kTagTxDelay = 210, kTagJitter = 211;
constexpr uint32_t kTagEventDest = 232, kTagRtcpReport = 276, kTagRtcpReportType = 277;
constexpr uint32_t kWaitConfigured = 0xFFFFFFFFu;
constexpr int kMaxPieces = 64;  // pieces of one notification taken before it is refused

// event_type bit -> the board's notification kind, and the RTCP packet
// type a notification of that kind sets (0 none, -1 its first packet's).
struct Kind {
    uint32_t bit;
    uint32_t board;
    int rtcp;
};
// The table is searched both ways, by bit when a kind is switched on or off and by board when a
// notification arrives, so both columns must stay free of duplicates. Each bit is a single one,
// since callers combine them in a mask.
constexpr Kind kKinds[] = {
    {0x001, 13, -1}, {0x002, 14, 200}, {0x004, 15, 202}, {0x008, 16, 203}, {0x010, 17, 204}, {0x020, 10, 0},
    {0x040, 8, 0},   {0x080, 11, 0},   {0x100, 12, 0},   {0x200, 18, 0},   {0x400, 161, 0},
};

// TovkIntFormSendCmd takes its tags in groups of id, type, length and value, ended by a 0. A plain
// number travels in the pointer itself with length 0; a block of bytes goes by address with its
// real length.
void *val(uint32_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }

// The same block shape serves for sending a command and for waiting for its event; only verb and
// specifier differ. Fields not set here stay zero.
args_packet admin(uint32_t verb, uint32_t specifier)
{
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_FAC_ADMIN;
    pa.verb = verb;
    pa.specifier = specifier;
    pa.incoming_flag = 2;
    pa.timeout = kWaitConfigured;
    pa.use_alt_chan = 1;
    return pa;
}

// The second half of every command here: takes what the send returned, then waits for the event
// with which the board confirms it. The result is in res on each path, so callers only turn the
// bool into 0 or -1.
bool step(LINE_STRUCT *line, args_packet *pa, int sent, uint32_t event, RES *res)
{
    if ((sent & TOVK_SEND_FAILED) != 0 || pa->res.status != ZQ_STATUS_OK) {
        *res = pa->res;
        // A send can be flagged as failed while its status still reads OK; without this the caller
        // would get -1 together with a good status.
        if (res->status == ZQ_STATUS_OK)
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_PACKET_SEND);
        return false;
    }
    args_packet w = admin(TOVK_VERB_EVENT, event);
    if (TovkIntWaitCmd(line, &w) != 1 || w.res.status != ZQ_STATUS_OK) {
        *res = w.res;
        // The same for the wait: no event and no error of its own is reported as a timeout.
        if (res->status == ZQ_STATUS_OK)
            tovk_res_set(res, ZQ_STATUS_TIMEOUT, 0);
        return false;
    }
    tovk_res_set(res, ZQ_STATUS_OK, 0);
    return true;
}

// One tag into buf at *at (within end); false when it does not fit.
bool put_tag(unsigned char **at, unsigned char *end, uint32_t id, uint32_t type, uint32_t len, const void *data)
{
    args_packet t;
    std::memset(&t, 0, sizeof(t));
    t.verb = TOVK_VERB_START;
    t.tag_ptr = *at;
    t.tag_id = id;
    t.tag_type = type;
    t.tag_data_len = len;
    t.tag_data_ptr = static_cast<unsigned char *>(const_cast<void *>(data));
    // The tag block carries no buffer size, so the room has to be checked before the tag is
    // formed. A tag is counted as 6 bytes plus its data, or plus 4 when len is 0: one data byte
    // needs 7 free bytes.
    if (static_cast<size_t>(end - *at) < 6 + (len == 0 ? 4 : len))
        return false;
    if (TovkIntFormTag(&t) <= 0 || t.res.status != ZQ_STATUS_OK)
        return false;
    *at += t.tag_len;
    // The position moves only after success, so a tag that failed is not counted in the list's
    // length.
    return true;
}

const Kind *kind_by_board(uint32_t board)
{
    for (const Kind &k : kKinds)
        if (k.board == board)
            return &k;
    return nullptr;
}

int fail(args_rtp_event_control *args, uint32_t code)
{
    tovk_res_set(&args->res, ZQ_STATUS_ERROR, code);
    return -1;
}

// The tags of one BOARD_NOTIFY command; false (res set) on an unknown kind.
bool read_notification(LINE_STRUCT *line, args_packet *c, args_rtp_event_control *args, uint32_t source_module,
                       bool *more)
{
    *more = false;
    // Values are parsed from the copy v, so nothing the parser writes into its block disturbs c,
    // which the loop steps from tag to tag.
    while (TovkIntGetTaggedValues(c) == 1) {
        args_packet v = *c;
        switch (c->tag_id) {
        case kTagNotifyType: {
            // Kind 161 does not fit a signed byte. Should it come back sign-extended, as
            // 0xFFFFFFA1, the mask restores 0xA1, which is 161 and matches the table.
            const uint32_t t = TovkIntParseTaggedValueInt(&v) & 0xFF;
            const Kind *k = kind_by_board(t);
            if (k == nullptr) {
                _tovk_debug(line, TOVK_DBG_ERROR,
                            "%s invalid TOVK_FACILITY_ADMINISTRATION ADMIN_BOARD_NOTIFY_TYPE_PAR tag_value 0x%x",
                            "ZfkRtpEventGet", t);
                tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_DATA);
                return false;
            }
            // The report data case below reads event_type, so the kind has to come before the data
            // in the command; otherwise the test there sees the value left from before.
            args->event_type = k->bit;
            // Kinds with 0 or -1 leave rtcp_type alone; for -1 it is taken from the report's own
            // bytes.
            if (k->rtcp > 0)
                args->rtcp_type = k->rtcp;
            break;
        }
        case kTagUnitNum:
            // The cast to 16 bits keeps the sign: 0xFFFF becomes -1, the value event_get also sets
            // before any unit is known.
            args->unit = int32_t(int16_t(TovkIntParseTaggedValueInt(&v)));
            args->module = int32_t(source_module & 0x7F);
            break;
        case kTagContinuation: *more = TovkIntParseTaggedValueInt(&v) != 0; break;
        case kTagReportData: {
            const uint32_t n = c->tag_data_len;
            const int32_t held = args->report_len < 0 ? 0 : args->report_len;
            // The block's report length is kept from before: a block used
            // again starts with it cleared.
            if (held == 0) {
                // Only the first piece sets the read position. Later pieces are appended behind it
                // and just raise report_len: pieces of 400 and 100 bytes, if they fit, lie at
                // offsets 0 and 400 and give a length of 500.
                if (n >= 1 && n <= TOVK_RTCP_REPORT_MAX) {
                    std::memcpy(args->report, c->tag_data_ptr, n);
                    args->report_len = int32_t(n);
                    args->report_pos = args->report;
                    // The packet type is the second octet of an RTCP header, so a piece of a
                    // single byte has none and gives 0.
                    if (args->event_type == TOVK_RTP_EV_RTCP_RR || args->event_type == TOVK_RTP_EV_RTCP_SR)
                        args->rtcp_type = n >= 2 ? c->tag_data_ptr[1] : 0;
                }
            } else if (uint32_t(held) + n <= TOVK_RTCP_REPORT_MAX) {
                std::memcpy(args->report + held, c->tag_data_ptr, n);
                args->report_len = held + int32_t(n);
            } else {
                // What is already held stays as it was, and the remaining tags are still read.
                _tovk_debug(line, TOVK_DBG_ERROR, "RTCP report piece of %u bytes dropped: %d of %d bytes held",
                            unsigned(n), int(held), TOVK_RTCP_REPORT_MAX);
            }
            break;
        }
        case kTagPackets: args->packets = int32_t(TovkIntParseTaggedValueInt(&v)); break;
        case kTagOctets: args->octets = int32_t(TovkIntParseTaggedValueInt(&v)); break;
        case kTagLost: args->packets_lost = int32_t(TovkIntParseTaggedValueInt(&v)); break;
        case kTagTxDelay: args->avg_tx_delay = int32_t(TovkIntParseTaggedValueInt(&v)); break;
        case kTagJitter: args->jitter = int32_t(TovkIntParseTaggedValueInt(&v)); break;
        default: break;
        }
    }
    return true;
}

// Each pass takes one packet and walks its commands; the first command without a continuation mark
// completes the notification. The statistics fields are not reset here, so those the board does
// not send keep the caller's values.
int event_get(LINE_STRUCT *line, args_rtp_event_control *args)
{
    args->unit = -1;
    args->module = -1;
    args->rtcp_type = 0;
    for (int piece = 0; piece < kMaxPieces; ++piece) {
        unsigned char buf[TOVK_PKT_MAX_SIZE];
        args_packet a;
        std::memset(&a, 0, sizeof(a));
        a.pkt_buf = buf;
        a.pkt_len = sizeof(buf);
        // The timeout applies to each packet, not to the whole notification: one spread over three
        // packets may wait up to three times as long.
        a.timeout = args->timeout;
        if (TovkIntReceivePkt(line, &a) != TOVK_RCV_TAKEN) {
            args->res = a.res;
            if (args->res.status == ZQ_STATUS_OK)
                tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_PACKET_RECEIVE);
            return -1;
        }
        a.cmd_ptr = nullptr;
        bool more = false;
        while (TovkIntGetCmdFromPkt(&a) == 1) {
            // Reading the tags works on a copy, so that a keeps its place among the packet's
            // commands. Any command other than a board notification fails the whole call.
            args_packet c = a;
            if (TovkIntParseCmd(&c) != 0 || c.facility != TOVK_FAC_ADMIN || c.verb != TOVK_VERB_EVENT ||
                c.specifier != kEvBoardNotify)
                return fail(args, APIERR_DATA);
            if (!read_notification(line, &c, args, a.reply.mm_bModule, &more))
                return -1;
            if (!more) {
                // The first packet is parsed for the caller. A report the
                // parser refuses as running past its packet or the data
                // (it then drops the position) is the notification's
                // failure, not a success with an empty body; nothing to
                // parse, or a packet type not decoded here, is not.
                if (TovkIntRtcpReportParse(line, args) != 0 && args->res.code == APIERR_DATA &&
                    args->report_pos == nullptr)
                    return -1;
                // This replaces what the parser left in res. A statistics notification with no
                // report position, for example, comes back from it with APIERR_INSUFF_BUFFER,
                // which is no failure of the notification.
                tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
                return 0;
            }
        }
        if (!more)
            return fail(args, APIERR_DATA);  // no notification in the packet
    }
    _tovk_debug(line, TOVK_DBG_ERROR, "RTP event continued beyond %d pieces", kMaxPieces);
    return fail(args, APIERR_DATA);
}

// The item is laid out in data first, then wrapped with its type byte into a tag list, which
// travels as the value of one outer tag. event_type and rtcp_type must name the same kind, or
// nothing is sent.
int report_send(LINE_STRUCT *line, args_rtp_event_control *args)
{
    unsigned char data[TOVK_RTCP_APP_MAX + 16];
    uint32_t len = 0, type = 0;
    if (args->event_type == TOVK_RTP_EV_RTCP_SDES && args->rtcp_type == TOVK_RTCP_SDES) {
        const unsigned char *text = args->body.send.data;
        // The length is bounded by the array, so a text that fills it without a terminating null
        // is still measured correctly.
        const size_t n = strnlen(reinterpret_cast<const char *>(text), sizeof(args->body.send.data));
        // The item's length travels in one byte with the ten bytes around
        // the text: longer texts would wrap.
        if (n > 245) {
            _tovk_debug(line, TOVK_DBG_ERROR, "SDES text of %u bytes too long", unsigned(n));
            return fail(args, APIERR_BADPARAMETER);
        }
        // Layout: value, length, text, then eight zero bytes. A text of 5 bytes makes 15, and the
        // longest allowed, 245, makes 255.
        std::memset(data, 0, n + 10);
        data[0] = uint8_t(args->body.send.value);
        data[1] = uint8_t(n);
        std::memcpy(data + 2, text, n);
        len = uint32_t(n + 10);
        type = 255;
    } else if (args->event_type == TOVK_RTP_EV_RTCP_APP && args->rtcp_type == TOVK_RTCP_APP) {
        const uint32_t n = args->body.send.value;
        if (n > TOVK_RTCP_APP_MAX) {
            _tovk_debug(line, TOVK_DBG_ERROR, "APP packet of %u bytes beyond the block", n);
            return fail(args, APIERR_BADPARAMETER);
        }
        // Layout: the length in four bytes, four zero bytes, the data from offset 8, then eight
        // zero bytes, n + 16 in all. This is why data is 16 bytes larger than the largest APP
        // packet.
        std::memset(data, 0, n + 16);
        // Lowest byte first, whatever the host's byte order: 300 is written as 0x2C, 0x01, 0, 0.
        for (int i = 0; i < 4; ++i)
            data[i] = uint8_t(n >> (8 * i));
        std::memcpy(data + 8, args->body.send.data, n);
        len = n + 16;
        type = 254;
    } else {
        _tovk_debug(line, TOVK_DBG_ERROR, "invalid event_type %d", int(args->event_type));
        return fail(args, APIERR_BADPARAMETER);
    }
    unsigned char list[TOVK_PKT_MAX_SIZE];
    unsigned char *at = list;
    // put_tag takes the address of the data, so the type needs a variable of one byte; the address
    // of the 32-bit type would give its low byte only on a little-endian host.
    const uint8_t type_byte = uint8_t(type);
    if (!put_tag(&at, list + sizeof(list), kTagRtcpReportType, TOVK_TYPE_BYTE, 1, &type_byte) ||
        !put_tag(&at, list + sizeof(list), kTagReportData, TOVK_TYPE_BYTE, len, data))
        return fail(args, APIERR_PACKET_CREATION);
    args_packet pa = admin(TOVK_VERB_REQUEST, kReqRtcpReport);
    const int r = TovkIntFormSendCmd(line, &pa, kTagRtcpReport, int(TOVK_TYPE_LIST), int(at - list), list, 0);
    return step(line, &pa, r, kEvRtcpReportRequested, &args->res) ? 0 : -1;
}

}  // namespace

extern "C" {

const tovk_compat_entry args_rtp_event_control_compat_info[] = {{0, 0, nullptr, nullptr}};

// Handles exactly one kind per call. The match is on the whole value, so a mask of two bits such
// as 0x003 finds no entry and is refused; TovkIntRtpEventControl splits masks before calling here.
int RtpEventControl(LINE_STRUCT *line, args_rtp_event_control *args)
{
    const Kind *k = nullptr;
    for (const Kind &e : kKinds)
        if (e.bit == args->event_type)
            k = &e;
    if (k == nullptr) {
        _tovk_debug(line, TOVK_DBG_ERROR, "invalid event_type 0x%x", args->event_type);
        return fail(args, APIERR_BADPARAMETER);
    }
    const bool on = args->event_enable != 0;
    // The destination is eight bytes: the source address of the receiving session, then the board
    // address of this line. Without dest_lp the line itself receives the notifications.
    const LINE_STRUCT *dest = args->dest_lp != nullptr ? args->dest_lp : line;
    unsigned char where[8];
    std::memcpy(where, &dest->src_addr, 4);
    std::memcpy(where + 4, &line->dest_addr, 4);
    args_packet pa = admin(on ? TOVK_VERB_START : TOVK_VERB_FINISH, kModeBoardNotify);
    const int r = TovkIntFormSendCmd(line, &pa, kTagNotifyType, int(TOVK_TYPE_BYTE | TOVK_TYPE_SIGNED), 0,
                                     val(k->board & 0xFF), kTagUnitNum, int(TOVK_TYPE_SHORT | TOVK_TYPE_SIGNED), 0,
                                     val(line->dest_addr.mm_bChannel), kTagEventDest, int(TOVK_TYPE_BYTE), 8, where,
                                     0);
    return step(line, &pa, r, on ? kEvNotifyStarted : kEvNotifyFinished, &args->res) ? 0 : -1;
}

// Sends one command per set bit, lowest first, and stops at the first failure. With 0x006, kind
// 0x002 is confirmed before 0x004 is tried; if the second fails, the first stays in force and the
// caller gets the second's error.
int TovkIntRtpEventControl(LINE_STRUCT *line, args_rtp_event_control *args)
{
    static const char *const name = "ZfkRtpEventControl";
    _tovk_debug_func_entry(line, name, "dest_lp=0x%p,event_enable=%d,event_type=%d",
                           static_cast<void *>(args->dest_lp), int(args->event_enable), int(args->event_type));
    int r = 0;
    // Lines in asynchronous mode are refused here, as in the two functions below, before anything
    // is sent or received.
    if (line->async_max_depth != 0) {
        r = fail(args, APIERR_ASYNC_LP_ERR);
    } else if (args->event_type == 0) {
        r = fail(args, APIERR_BADPARAMETER);
    } else {
        tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
        for (uint32_t bit = 1; bit <= TOVK_RTP_EV_BIT_LAST && r == 0; bit <<= 1) {
            if ((args->event_type & bit) == 0)
                continue;
            // The block is large: only the fields the step reads.
            args_rtp_event_control one;
            // The rest of this block is uninitialised. If RtpEventControl comes to read another
            // field, it has to be copied here too.
            one.dest_lp = args->dest_lp;
            one.event_enable = args->event_enable;
            one.event_type = bit;
            tovk_res_set(&one.res, ZQ_STATUS_OK, 0);
            if (RtpEventControl(line, &one) != 0) {
                args->res = one.res;
                r = -1;
            }
        }
    }
    _tovk_debug_func_exit(line, name, &args->res, "ret=%d", r);
    return r;
}

int TovkIntRtpEventGet(LINE_STRUCT *line, args_rtp_event_control *args)
{
    static const char *const name = "ZfkRtpEventGet";
    _tovk_debug_func_entry(line, name, "timeout=%u", args->timeout);
    const int r = line->async_max_depth != 0 ? fail(args, APIERR_ASYNC_LP_ERR) : event_get(line, args);
    _tovk_debug_func_exit(line, name, &args->res, "ret=%d", r);
    return r;
}

int TovkIntRtcpReportSend(LINE_STRUCT *line, args_rtp_event_control *args)
{
    static const char *const name = "ZfkRtcpReportSend";
    _tovk_debug_func_entry(line, name, "event_type=%d,rtcp_type=%d", int(args->event_type), int(args->rtcp_type));
    const int r = line->async_max_depth != 0 ? fail(args, APIERR_ASYNC_LP_ERR) : report_send(line, args);
    _tovk_debug_func_exit(line, name, &args->res, "ret=%d", r);
    return r;
}

// Defines the public entry for an operation: RtpEventGet gives TovkRtpEventGet, which runs
// TovkIntRtpEventGet through the compat layer. The lambda must use the block a it is handed, not
// args.
#define PYRN_RTP_WRAPPER(op)                                                                                  \
    int Tovk##op(LINE_STRUCT *line, args_rtp_event_control *args)                                             \
    {                                                                                                         \
        return pyrn::compat::call(args_rtp_event_control_compat_info, line, args, nullptr, -1,                \
                                  pyrn::compat::Exit::full,                                                   \
                                  [&](args_rtp_event_control *a) { return TovkInt##op(line, a); });           \
    }
// Each use expands to a complete function definition, so no semicolon follows.
PYRN_RTP_WRAPPER(RtpEventControl)
PYRN_RTP_WRAPPER(RtpEventGet)
PYRN_RTP_WRAPPER(RtcpReportParse)
PYRN_RTP_WRAPPER(RtcpReportSend)
#undef PYRN_RTP_WRAPPER

}  // extern "C"
