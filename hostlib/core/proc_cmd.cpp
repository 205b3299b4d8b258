// The board command dispatcher: every received command that the waiting
// operation does not consume comes here. It parses the command into a copy
// of the caller's block (the caller's cursor stays where it was), updates
// the line by facility, calls the other subsystems' handlers and the
// application's callbacks, and turns a pending hangup or alert into the
// operation's result.
#include <cstring>

#include "async.h"
#include "callback.h"
#include "compat_call.h"
#include "neighbours.h"
#include "pktcodec.h"
#include "tovk_admin.h"
#include "tovk_cc.h"
#include "tovk_debug.h"
#include "tovk_ipcc.h"
#include "tovk_line.h"
#include "tovk_res.h"

using namespace pyrn::pkt;

namespace {

// COMMON ERROR_REPORT values with a meaning of their own.
constexpr uint32_t kErrBugCheck = 255;
constexpr uint32_t kErrKeepState = 264;
constexpr uint32_t kErrNoTransport = 265;

constexpr int kHangupErrorIntr = 500;
constexpr int kHangupAlert = 900;
constexpr int kHangupNoLoopCurrent = 3;

constexpr size_t kErrorDataMax = 800;
constexpr size_t kErrorMessageMax = 799;

// Facility vocabularies read here.
constexpr uint32_t kAdminEvtBoardNotify = 16;
constexpr uint32_t kAdminEvtBoardTestStatus = 19;
constexpr uint32_t kSpeechEvtRecordFinished = 3;
constexpr uint32_t kSpeechEvtPlaybackFinished = 5;
constexpr uint32_t kSpeechEvtVadStarted = 16;
constexpr uint32_t kSpeechEvtVadEnded = 17;
constexpr uint32_t kSpeechTagBytesProcessed = 11;
constexpr uint32_t kSpeechTagSumChannel = 72;
constexpr uint32_t kSigDetEvtSignalDetection = 6;
constexpr uint32_t kSigGenEvtTonePatFinished = 7;
constexpr uint32_t kTeleEvtSigState = 9;
constexpr uint32_t kHostEvtAlert = 2;
constexpr uint32_t kHostTagAlertValue = 2;
constexpr uint32_t kEccEvtCommandError = 2;
constexpr uint32_t kEccEvtLoopCurLost = 16;
constexpr uint32_t kEccEvtConnect = 21;
constexpr uint32_t kEccTagErrorCode = 15;
constexpr uint32_t kEccTagCpValue = 76;
constexpr uint32_t kEccTagIdleCause = 11;
constexpr uint32_t kEccTagIdleCauseLocation = 45;
constexpr uint32_t kEccTagIdleSubcause = 69;
constexpr int kCurModeEccWait = 5;
constexpr uint32_t kSigDetTagCpValue = 5;
constexpr uint32_t kEccErrContext = 13;

// FAX vocabulary.
constexpr uint32_t kFaxEvtXmitRcvFinished = 3;
constexpr uint32_t kFaxEvtTrainingCompleted = 4;
constexpr uint32_t kFaxEvtFskData = 5;
constexpr uint32_t kFaxEvtPageComplete = 6;
constexpr uint32_t kFaxEvtConfirmation = 7;
constexpr uint32_t kFaxEvtDirectionChange = 8;
constexpr uint32_t kFaxEvtV34Info = 15;
constexpr uint32_t kFaxEvtT30Holdup = 16;
constexpr uint32_t kFaxEvtLineParam = 17;
constexpr uint32_t kFaxEvtT4AdaptInfo = 18;
constexpr uint32_t kFaxReqT30Continue = 5;
constexpr uint32_t kFaxTagCanXmit = 3;
constexpr uint32_t kFaxTagCanRcv = 4;
constexpr uint32_t kFaxTagXmitPgRes = 5;
constexpr uint32_t kFaxTagXmitPgWidth = 6;
constexpr uint32_t kFaxTagTerminationCode = 13;
constexpr uint32_t kFaxTagFskDir = 14;
constexpr uint32_t kFaxTagFskData = 15;
constexpr uint32_t kFaxTagConfVal = 21;
constexpr uint32_t kFaxTagEffPageType = 73;
constexpr uint32_t kFaxTagHoldupSection = 75;
constexpr uint32_t kFaxTagRcvMcfFsk = 82;
constexpr uint32_t kFaxTagSigLevel = 92;
constexpr uint32_t kFaxTagNoiseLevel = 93;
constexpr uint32_t kFaxTagSigQuality = 94;
constexpr uint32_t kFaxTagTimeTraining = 132;
constexpr uint32_t kFaxTagTimeT1 = 134;
constexpr uint32_t kFaxTagTimeT38 = 135;
constexpr uint32_t kFaxTagStatsFirst = 136;      // RTPRCVRPACKETS
constexpr uint32_t kFaxTagStatsLast = 152;       // T38RCVRLOSTPACKETS_N4
constexpr uint32_t kFaxTagLostOctets = 153;      // not stored
constexpr uint32_t kFaxTagOosPackets = 154;
constexpr uint32_t kFaxTagMaxClockSkew = 158;
constexpr uint32_t kFaxTagT4AdaptFirst = 172;
constexpr uint32_t kFaxTagT4AdaptLast = 175;

constexpr int kHoldupSectionEcm = 7;
constexpr int kHoldupSectionCaps = 5;
constexpr int kLineStateHoldup = 9;

// Byte positions in the fax result record and its page record.
constexpr size_t kFaxResT1 = 61;
constexpr size_t kFaxResT38 = 65;
constexpr size_t kFaxResStats = 93;
constexpr size_t kFaxResOos = 161;
constexpr size_t kFaxResMaxClockSkew = 177;
constexpr size_t kFaxResPageCount = 4;
constexpr size_t kFaxResPagePtr = 45;
constexpr size_t kPageWord12 = 12;
constexpr size_t kPageConfirm = 64;

// Frame codes of T.30 FSK frames and the IAF marks of DIS/DTC and DCS.
constexpr unsigned char kFcfDis = 0x80, kFcfDtc = 0x81, kFcfDcsA = 0x82, kFcfDcsB = 0x83;
constexpr size_t kDcsIafByte = 48;   // after the 47 named parameters

constexpr uint32_t kMediaT38 = 2;

// The two IP capability records; only their size matters to the dispatcher,
// and the IAF setting of the T.38 record (call control owns the layouts).
constexpr size_t kCapRecordSize = 256;
constexpr size_t kT38IafOffset = 0;

// Reads the integer of the current tag on a copy, so that the walk's cursor
// stays on the tag.
uint32_t tag_int(const args_packet &t)
{
    args_packet v = t;
    return TovkIntParseTaggedValueInt(&v);
}

// ---- The asynchronous twin --------------------------------------------------------

// A dispatch with an asynchronous context keeps a frame of its own on the
// line's stack. Its body runs like the synchronous one, with the chain out
// of sight so that the handlers and callbacks may use the line
// synchronously; the two commands that send or dispatch again (the fax
// holdup's T30_CONTINUE, an alert the application turned into another
// command) do that one level deeper as asynchronous operations, and when
// those go pending the frame keeps where the dispatch stood: the next call
// with TOVK_ASYNC_CONTINUE resumes them and then closes the dispatch.
enum TwinState : uint32_t {
    kTwinNew = 0,
    kTwinBody = 1,       // the body runs (or ran) in this call
    kTwinAbort = 5,      // the holdup's fax abort is being sent
    kTwinContinue = 6,   // the T30_CONTINUE is being sent
    kTwinChanged = 7,    // the changed alert command is being dispatched
};

struct TwinLocals {
    uint32_t state;
    int32_t saved_line_state;  // restored once the T30_CONTINUE is done
    uint32_t closing_due;      // the closing callback is still to run
    uint32_t pad;
    args_packet cmd;           // the command the dispatch closes with, or the changed one
    args_packet send;          // the T30_CONTINUE's own block
    unsigned char buf[128];    // the T30_CONTINUE command
    args_fax abort;            // the holdup's fax abort, zeroed
};
// The frame's size (header and locals) is the dispatcher's fixed share of
// the line's stack.
constexpr size_t kTwinFrameSize = 1632;
constexpr size_t kTwinLocalsSize = kTwinFrameSize - sizeof(pyrn::async::Frame);
static_assert(sizeof(TwinLocals) <= kTwinLocalsSize, "dispatcher frame");

struct Twin {
    LINE_STRUCT *line;
    pyrn::async::Frame *f;
    TwinLocals *L;
    args_packet *caller;  // the block of this call (its context)
    uint32_t depth = 0;   // the chain while hidden from the body
    bool pending = false;

    void hide()
    {
        depth = line->async_max_depth;
        line->async_max_depth = 0;
    }
    void show() { line->async_max_depth = depth; }
};

// Runs an inner asynchronous operation one level deeper on a block of the
// twin's frame, with the chain in sight.
template <typename Fn>
int twin_inner(Twin &tw, args_packet *blk, Fn &&fn)
{
    tw.show();
    blk->async_lp = tw.caller->async_lp;
    ++tw.line->async_cur_depth;
    tw.line->async_old_args = nullptr;
    const int r = fn(blk);
    --tw.line->async_cur_depth;
    tw.hide();
    return r;
}

// Sends (or goes on sending) the holdup's T30_CONTINUE; false when pending.
// A failure becomes the command's result unless it has one already.
bool twin_send_continue(Twin &tw, args_packet *body)
{
    tw.L->state = kTwinContinue;
    const int bits = twin_inner(tw, &tw.L->send, [&](args_packet *b) { return TovkIntSendCmd(tw.line, b); });
    if (pyrn::async::pending(&tw.L->send)) {
        tw.pending = true;
        return false;
    }
    if ((bits & TOVK_SEND_FAILED) && body->res.status == ZQ_STATUS_OK)
        body->res = tw.L->send.res;
    tw.line->line_state = tw.L->saved_line_state;
    tw.L->state = kTwinBody;
    return true;
}

// Sends (or goes on sending) the fax abort the holdup callback asked for,
// one level deeper with the caller's context; false when pending. Its
// result becomes the command's unless that has one already.
bool twin_abort(Twin &tw, args_packet *body)
{
    tw.L->state = kTwinAbort;
    args_fax *a = &tw.L->abort;
    tw.show();
    a->async_lp = tw.caller->async_lp;
    ++tw.line->async_cur_depth;
    tw.line->async_old_args = nullptr;
    TovkIntFaxAbort(tw.line, a);
    --tw.line->async_cur_depth;
    tw.hide();
    if (a->res.status == ZQ_STATUS_CONTINUING) {
        tw.pending = true;
        return false;
    }
    if (body->res.status == ZQ_STATUS_OK)
        body->res = a->res;
    tw.line->line_state = tw.L->saved_line_state;
    tw.L->state = kTwinBody;
    return true;
}

// Dispatches (or goes on dispatching) the command an alert was changed
// into; its result, or 0 when pending.
int twin_dispatch_changed(Twin &tw, args_packet *body)
{
    tw.L->state = kTwinChanged;
    const int r = twin_inner(tw, &tw.L->cmd, [&](args_packet *b) { return TovkIntProcessCmd(tw.line, b); });
    if (pyrn::async::pending(&tw.L->cmd)) {
        tw.pending = true;
        return 0;
    }
    body->res = tw.L->cmd.res;
    tw.L->state = kTwinBody;
    return r;
}

void put_u32(void *base, size_t off, uint32_t v) { std::memcpy(static_cast<unsigned char *>(base) + off, &v, 4); }

// ---- Application callbacks --------------------------------------------------

using pyrn::CallbackFrame;

void call_incoming(LINE_STRUCT *line, args_packet *cmd)
{
    if (line->Incoming_cmd_func == nullptr)
        return;
    CallbackFrame frame(line, true);
    (void)line->Incoming_cmd_func(line, cmd);
}

void call_page_complete(LINE_STRUCT *line, int kind)
{
    if (line->Page_complete_func == nullptr)
        return;
    CallbackFrame frame(line, true);
    (void)line->Page_complete_func(line, kind, line->Page_complete_arg);
}

// ---- COMMON ERROR_REPORT ----------------------------------------------------

void error_report(LINE_STRUCT *line, const args_packet &p, args_packet *caller)
{
    if (line->Disconnect == 0)
        line->Disconnect = kHangupErrorIntr;
    line->error_data_size = 0;
    line->error_message[0] = '\0';
    bool have_message = false;
    uint32_t value = 0;
    args_packet t = p;
    while (TovkIntGetTaggedValues(&t) == 1) {
        switch (t.tag_id) {
        case TOVK_COM_ERROR_DATA: {
            const size_t n = t.tag_data_len < kErrorDataMax ? t.tag_data_len : kErrorDataMax;
            std::memcpy(line->error_data, t.tag_data_ptr, n);
            line->error_data_size = static_cast<uint32_t>(n);
            break;
        }
        case TOVK_COM_ERROR_MESSAGE: {
            const size_t n = t.tag_data_len < kErrorMessageMax ? t.tag_data_len : kErrorMessageMax;
            std::memcpy(line->error_message, t.tag_data_ptr, n);
            line->error_message[n] = '\0';
            have_message = true;
            break;
        }
        case TOVK_COM_ERROR_VALUE:
            value = tag_int(t);
            line->Last_error_value = value;
            break;
        default:
            break;
        }
    }
    if (value != kErrKeepState)
        line->line_state = 0;
    if (value == kErrBugCheck) {
        // A firmware bug check is always worth a line, whatever the mode.
        const int saved = TovkDebugModeSet(-1);
        _tovk_debug(line, TOVK_DBG_ALWAYS, "BUG CHECK: %s",
                    have_message && line->error_message[0] ? line->error_message : "(no message)");
        TovkDebugModeSet(saved);
    } else if (value == kErrNoTransport) {
        if (line->Disconnect == kHangupErrorIntr)
            line->Disconnect = 0;
        line->error_data_size = 0;
        line->error_message[0] = '\0';
        set_res(caller, ZQ_STATUS_ERROR, APIERR_NO_TRANSPORT);
    }
}

// ---- FAX ------------------------------------------------------------------------

void fax_finished(LINE_STRUCT *line, const args_packet &p)
{
    line->line_state = 0;
    args_packet t = p;
    while (TovkIntGetTaggedValues(&t) == 1) {
        const uint32_t id = t.tag_id;
        if (id == kFaxTagTerminationCode) {
            if (line->Disconnect == 0)
                line->Disconnect = static_cast<int32_t>(tag_int(t));
            continue;
        }
        if (line->Fax_result == nullptr)
            continue;
        size_t off;
        if (id == kFaxTagTimeT1)
            off = kFaxResT1;
        else if (id == kFaxTagTimeT38)
            off = kFaxResT38;
        else if (id >= kFaxTagStatsFirst && id <= kFaxTagStatsLast)
            off = kFaxResStats + 4 * (id - kFaxTagStatsFirst);
        else if (id >= kFaxTagOosPackets && id < kFaxTagMaxClockSkew)
            off = kFaxResOos + 4 * (id - kFaxTagOosPackets);
        else if (id == kFaxTagMaxClockSkew)
            off = kFaxResMaxClockSkew;
        else
            continue;  // T38RCVRLOSTOCTETS (153) and the rest are not kept
        static_assert(kFaxTagLostOctets + 1 == kFaxTagOosPackets, "fax statistics tags");
        put_u32(line->Fax_result, off, tag_int(t));
    }
}

void fax_fsk(LINE_STRUCT *line, const args_packet &p, args_packet *caller)
{
    bool have_dir = false, have_frame = false;
    int received = 0;
    const unsigned char *frame = nullptr;
    uint32_t len = 0;
    args_packet t = p;
    while (TovkIntGetTaggedValues(&t) == 1) {
        if (t.tag_id == kFaxTagFskDir) {
            received = tag_int(t) == 0 ? 1 : 0;
            have_dir = true;
        } else if (t.tag_id == kFaxTagFskData) {
            frame = t.tag_data_ptr;
            len = t.tag_data_len;
            have_frame = true;
        }
    }
    if (have_dir && have_frame)
        _tovk_process_fsk_data(line, received, frame, len);
    // The frame code is the third byte; a shorter frame has none to check.
    if (!have_frame || len < 3)
        return;
    const unsigned char fcf = frame[2];
    if ((fcf == kFcfDis || fcf == kFcfDtc) && line->dis_dtc[sizeof(line->dis_dtc) - 1] == 1) {
        _tovk_debug(line, DEBUG_DEBUG, "FSK DIS/DTC Data Indicates IAF Support");
        alignas(8) unsigned char rtp[kCapRecordSize] = {};
        alignas(8) unsigned char t38[kCapRecordSize] = {};
        t38[kT38IafOffset] = 1;
        if (TovkSetCapabilities(line, rtp, t38) < 0)
            _tovk_debug(line, TOVK_DBG_ERROR, "Failure Attempting to Set IAF Capability");
    } else if ((fcf == kFcfDcsA || fcf == kFcfDcsB) && line->dcs[kDcsIafByte] == 1) {
        _tovk_debug(line, DEBUG_DEBUG, "FSK DCS Data Indicates IAF Support");
        if (line->iaf_negotiated == 1)
            return;
        args_media m;
        std::memset(&m, 0, sizeof(m));
        m.media_type = kMediaT38;
        m.t38_iaf_mode = 1;
        if (TovkIntNegotiateMedia(line, &m) < 0) {
            _tovk_debug(line, TOVK_DBG_ERROR, "Failure Attempting to Renegotiate to T.38 IAF mode (%d) ",
                        static_cast<int>(m.res.status));
            caller->res = m.res;
        } else {
            line->iaf_negotiated = 1;
            line->iaf_mode = 1;
        }
    }
}

void fax_confirmation(LINE_STRUCT *line, const args_packet &p)
{
    uint32_t conf = 0;
    args_packet t = p;
    while (TovkIntGetTaggedValues(&t) == 1)
        if (t.tag_id == kFaxTagConfVal)
            conf = tag_int(t);
    line->Confirm_value = static_cast<uint8_t>(conf);
    line->Confirm = 1;
    if (line->Cur_mode == 1 && line->Fax_result != nullptr) {
        unsigned char *res = static_cast<unsigned char *>(line->Fax_result);
        unsigned char *page;
        std::memcpy(&page, res + kFaxResPagePtr, sizeof(page));
        if (page != nullptr && page[kPageConfirm] == 0) {
            uint32_t w12;
            std::memcpy(&w12, page + kPageWord12, 4);
            static const uint32_t kGood[] = {0x4C, 0x4D, 0xCC, 0xCD, 0x2C, 0x2D, 0x1C, 0x1D};
            if (w12 == 0) {
                for (uint32_t g : kGood) {
                    if (conf == g) {
                        uint32_t count;
                        std::memcpy(&count, res + kFaxResPageCount, 4);
                        ++count;
                        std::memcpy(res + kFaxResPageCount, &count, 4);
                        break;
                    }
                }
            }
            page[kPageConfirm] = static_cast<unsigned char>(conf);
        }
    }
    call_page_complete(line, 2);
}

// The holdup: the application decides between continuing and aborting the
// fax. Returns a send failure or the abort's result in caller. With the
// twin the T30_CONTINUE is sent asynchronously (its capability tags as
// 32-bit values, with priority) and may go pending.
void fax_holdup(LINE_STRUCT *line, const args_packet &p, args_packet *caller, Twin *tw)
{
    if (line->Holdup_func == nullptr) {
        _tovk_debug(line, TOVK_DBG_ERROR | DEBUG_PRINT_INTR, "Holdup function NULL!");
        return;
    }
    int section = 0;
    line->fax_t30_rcv_mcf_fsk = 0;
    args_packet t = p;
    while (TovkIntGetTaggedValues(&t) == 1) {
        if (t.tag_id == kFaxTagHoldupSection)
            section = static_cast<int>(tag_int(t));
        else if (t.tag_id == kFaxTagRcvMcfFsk)
            line->fax_t30_rcv_mcf_fsk = static_cast<uint8_t>(tag_int(t));
    }
    // ECM error correction in progress: the board only wants to know.
    const size_t kDcsEcm = 10;  // Error_Correction_Mode: the tenth DCS parameter
    if (section == kHoldupSectionEcm && line->dcs[kDcsEcm] != 0 && line->last_fsk_fcf != 0) {
        line->Holdup_mode |= 0x80;
        return;
    }
    const int32_t saved_state = line->line_state;
    line->line_state = kLineStateHoldup;
    line->holdup_result = 0;
    int answer;
    {
        // The asynchronous dispatch presents the library's own fax result
        // record to the callback.
        CallbackFrame frame(line, tw == nullptr);
        answer = line->Holdup_func(line, line->Holdup_arg, section);
    }
    if (answer != 0 && tw != nullptr) {
        // The abort is resumable: it goes one level deeper with the
        // caller's context and may go pending like the continue.
        std::memset(&tw->L->abort, 0, sizeof(tw->L->abort));
        tw->L->saved_line_state = saved_state;
        if (!twin_abort(*tw, caller))
            return;  // pending: the line state is restored when it is sent
    } else if (answer != 0) {
        args_fax fax;
        std::memset(&fax, 0, sizeof(fax));
        TovkIntFaxAbort(line, &fax);
        caller->res = fax.res;
    } else if (tw != nullptr) {
        args_packet &s = tw->L->send;
        std::memset(&s, 0, sizeof(s));
        s.facility = TOVK_FAC_FAX;
        s.verb = TOVK_VERB_REQUEST;
        s.specifier = kFaxReqT30Continue;
        s.incoming_flag = 3;
        s.timeout = 0xFFFFFFFFu;
        s.prio = 1;
        s.cmd_ptr = tw->L->buf;
        int formed;
        if (section == kHoldupSectionCaps && line->holdup_result == 1) {
            formed = TovkIntFormCmd(&s, int(kFaxTagCanXmit), int(TOVK_TYPE_LONG), 0,
                                    (void *)(uintptr_t)line->can_xmit_cur, int(kFaxTagCanRcv), int(TOVK_TYPE_LONG), 0,
                                    (void *)(uintptr_t)line->can_rcv_cur, int(kFaxTagXmitPgRes), int(TOVK_TYPE_BYTE), 0,
                                    (void *)(uintptr_t)line->Resolution_file, int(kFaxTagXmitPgWidth),
                                    int(TOVK_TYPE_BYTE), 0, (void *)(uintptr_t)line->Width_file,
                                    int(kFaxTagEffPageType), int(TOVK_TYPE_LONG), 0,
                                    (void *)(uintptr_t)line->eff_pt_file, 0);
        } else {
            formed = TovkIntFormCmd(&s, 0);
        }
        if (formed < 0) {
            line->Reset_status |= TOVK_RS_PARSE_ERROR;
            if (caller->res.status == ZQ_STATUS_OK)
                caller->res = s.res;
        } else {
            tw->L->saved_line_state = saved_state;
            if (!twin_send_continue(*tw, caller))
                return;  // pending: the line state is restored when it is sent
        }
    } else {
        unsigned char cmd[64];
        args_packet s;
        std::memset(&s, 0, sizeof(s));
        s.facility = TOVK_FAC_FAX;
        s.verb = TOVK_VERB_REQUEST;
        s.specifier = kFaxReqT30Continue;
        s.incoming_flag = 3;
        s.timeout = 0xFFFFFFFFu;
        s.cmd_ptr = cmd;
        int bits;
        if (section == kHoldupSectionCaps && line->holdup_result == 1) {
            bits = TovkIntFormSendCmd(line, &s, int(kFaxTagCanXmit), int(TOVK_TYPE_BYTE), 0,
                                      (void *)(uintptr_t)line->can_xmit_cur, int(kFaxTagCanRcv), int(TOVK_TYPE_BYTE), 0,
                                      (void *)(uintptr_t)line->can_rcv_cur, int(kFaxTagXmitPgRes), int(TOVK_TYPE_BYTE),
                                      0, (void *)(uintptr_t)line->Resolution_file, int(kFaxTagXmitPgWidth),
                                      int(TOVK_TYPE_BYTE), 0, (void *)(uintptr_t)line->Width_file,
                                      int(kFaxTagEffPageType), int(TOVK_TYPE_LONG), 0,
                                      (void *)(uintptr_t)line->eff_pt_file, 0);
        } else {
            bits = TovkIntFormSendCmd(line, &s, 0);
        }
        if (bits & TOVK_SEND_FAILED)
            caller->res = s.res;
    }
    line->line_state = saved_state;
}

void fax_event(LINE_STRUCT *line, const args_packet &p, args_packet *caller, Twin *tw)
{
    args_packet t = p;
    switch (p.specifier) {
    case kFaxEvtXmitRcvFinished:
        fax_finished(line, p);
        break;
    case kFaxEvtTrainingCompleted:
        line->line_state = 5;
        line->fax_phase = 1;
        break;
    case kFaxEvtFskData:
        fax_fsk(line, p, caller);
        break;
    case kFaxEvtPageComplete: {
        line->Page_complete = 1;
        args_packet c = p;
        _tovk_prcss_page_break(line, &c);
        call_page_complete(line, 1);
        std::memset(&line->page_break_counters, 0, sizeof(line->page_break_counters));
        line->page_break_marker = 0xFFFF;
        break;
    }
    case kFaxEvtConfirmation:
        fax_confirmation(line, p);
        break;
    case kFaxEvtDirectionChange:
        line->line_state = 7;
        line->fax_phase = 0;
        break;
    case kFaxEvtV34Info: {
        args_packet c = p;
        _tovk_process_v34_info(line, &c);
        break;
    }
    case kFaxEvtT30Holdup:
        fax_holdup(line, p, caller, tw);
        break;
    case kFaxEvtLineParam:
        while (TovkIntGetTaggedValues(&t) == 1) {
            switch (t.tag_id) {
            case kFaxTagSigLevel: line->line_params[0] = tag_int(t); break;
            case kFaxTagNoiseLevel: line->line_params[1] = tag_int(t); break;
            case kFaxTagSigQuality: line->line_params[2] = tag_int(t); break;
            case kFaxTagTimeTraining: line->line_params[3] = tag_int(t); break;
            default: break;
            }
        }
        break;
    case kFaxEvtT4AdaptInfo:
        while (TovkIntGetTaggedValues(&t) == 1)
            if (t.tag_id >= kFaxTagT4AdaptFirst && t.tag_id <= kFaxTagT4AdaptLast)
                line->t4_adapt_info[t.tag_id - kFaxTagT4AdaptFirst] = tag_int(t);
        break;
    default:
        break;
    }
}

// ---- ECC ------------------------------------------------------------------------

void ecc_command_error(LINE_STRUCT *line, const args_packet &p, args_packet *caller)
{
    bool have = false;
    uint32_t code = 0;
    args_packet t = p;
    while (TovkIntGetTaggedValues(&t) == 1) {
        if (t.tag_id == kEccTagErrorCode) {
            code = tag_int(t);
            have = true;
        }
    }
    if (!have) {
        _tovk_debug(line, TOVK_DBG_ERROR, "Unspecified call control error");
        set_res(caller, ZQ_STATUS_ERROR, APIERR_CALL_CONTROL);
        line->err_context = kEccErrContext;
        line->err_value = 0;
        return;
    }
    _tovk_debug(line, TOVK_DBG_ERROR, "Call control error %d", static_cast<int>(code));
    switch (code) {
    case 10: set_res(caller, ZQ_STATUS_ERROR, APIERR_BADPARAMETER); break;
    case 9: set_res(caller, ZQ_STATUS_ERROR, APIERR_NON_SUPPORTED_FEATURE); break;
    case 6: set_res(caller, ZQ_STATUS_ERROR, APIERR_BADSTATE); break;
    case 8: set_res(caller, ZQ_STATUS_ERROR_DIAL, 266); break;
    default:
        set_res(caller, ZQ_STATUS_ERROR, APIERR_CALL_CONTROL);
        line->err_context = kEccErrContext;
        line->err_value = code;
        break;
    }
}

void ecc_event(LINE_STRUCT *line, const args_packet &p, args_packet *caller)
{
    switch (p.specifier) {
    case kEccEvtCommandError:
        ecc_command_error(line, p, caller);
        break;
    case kEccEvtLoopCurLost:
        // Inside its waits call control reads the release itself.
        if (line->Cur_mode != kCurModeEccWait)
            _tovk_keep_release_cause(line, &p);
        if (line->Cur_mode == 2) {
            line->line_state = 10;
        } else if (line->Cur_mode != 5) {
            line->line_state = 0;
            if (line->Disconnect == 0)
                line->Disconnect = kHangupNoLoopCurrent;
        }
        break;
    case kEccEvtConnect: {
        args_packet t = p;
        while (TovkIntGetTaggedValues(&t) == 1) {
            if (t.tag_id != kEccTagCpValue)
                continue;
            // The call-progress handler reads the SIG_DET vocabulary: the
            // copy stands on this tag, relabelled as SIG_DET's CP_VALUE.
            args_packet cp = t;
            cp.tag_id = kSigDetTagCpValue;
            (void)_tovk_process_cp_event(line, &cp);
        }
        break;
    }
    default:
        break;
    }
}

// ---- One command ----------------------------------------------------------------

int finish(LINE_STRUCT *line, args_packet *args, const args_packet &p)
{
    if (p.res.status == ZQ_STATUS_OK) {
        const bool failed = args->res.status != ZQ_STATUS_OK;
        const int hangup = _tovk_set_res_hangup_int(line, args->no_hangup, &args->res);
        return (hangup || failed) ? 1 : 0;
    }
    line->Reset_status |= (p.res.status == ZQ_STATUS_ERROR && p.res.code == APIERR_PACKET_PARSE)
                               ? TOVK_RS_PARSE_ERROR
                               : TOVK_RS_PKT_TOO_LONG;
    args->res = p.res;
    return 1;
}

// One command. tw: the asynchronous twin of this dispatch, or null.
int dispatch(LINE_STRUCT *line, args_packet *args, Twin *tw)
{
    if (line->async_max_depth != 0) {
        set_res(args, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
        return 1;
    }
    args_packet p = *args;
    if (!p.parsed && TovkIntParseCmd(&p) != 0) {
        line->Reset_status |= TOVK_RS_PARSE_ERROR;
        args->res = p.res;
        return 1;
    }
    p.parsed = 0;
    if (p.verb == TOVK_VERB_DATA) {
        if (p.ignore_data)
            return 0;
        set_res(args, ZQ_STATUS_ERROR, APIERR_DATA);
        line->Reset_status |= TOVK_RS_PKT_TOO_LONG;
        return 1;
    }
    // The command as it came, for the closing callback.
    args_packet closing = p;

    if (p.trace_cmd) {
        char text[TOVK_TRACE_LINE_MAX];
        int cut = 0;
        const unsigned char *end = p.pkt_buf != nullptr && p.cmd_ptr >= p.pkt_buf ? p.pkt_buf + p.pkt_len
                                                                                  : p.cmd_ptr + p.cmd_len;
        if (_tovk_print_cmd_info(text, sizeof(text), p.facility, p.cmd_ptr, p.cmd_len,
                                 static_cast<uint32_t>(end - p.cmd_ptr), 1, 1, 0, &cut) != nullptr)
            _tovk_debug(line, DEBUG_PRINT_INTR, "< %s", text);
    }

    if (p.verb == TOVK_VERB_EVENT && p.specifier == TOVK_COM_EVENT_ERROR_REPORT)
        error_report(line, p, args);

    bool closing_callback = true;
    switch (p.facility) {
    case TOVK_FAC_ADMIN:
        if (p.verb == TOVK_VERB_EVENT && p.specifier == kAdminEvtBoardNotify)
            _tovk_process_notification(line, &p);
        else if (p.verb == TOVK_VERB_EVENT && p.specifier == kAdminEvtBoardTestStatus)
            _tovk_process_test_status(line, &p);
        break;
    case TOVK_FAC_SPEECH:
        if (p.verb != TOVK_VERB_EVENT)
            break;
        if (p.specifier == kSpeechEvtRecordFinished || p.specifier == kSpeechEvtPlaybackFinished) {
            line->Play_rec_stopped = 1;
            line->play_rec_bytes_processed = 0;
            args_packet t = p;
            while (TovkIntGetTaggedValues(&t) == 1) {
                if (t.tag_id == kSpeechTagBytesProcessed)
                    line->play_rec_bytes_processed = tag_int(t);
                else if (t.tag_id == kSpeechTagSumChannel)
                    line->cache_status = tag_int(t);
            }
        } else if (p.specifier == kSpeechEvtVadStarted) {
            line->vad_state = 1;
            args_packet t = p;
            while (TovkIntGetTaggedValues(&t) == 1)
                if (t.tag_id == kSpeechTagBytesProcessed)
                    line->play_rec_bytes_processed = tag_int(t);
        } else if (p.specifier == kSpeechEvtVadEnded) {
            line->vad_state = 0;
        }
        break;
    case TOVK_FAC_SIG_DET:
        if (p.verb == TOVK_VERB_EVENT && p.specifier == kSigDetEvtSignalDetection) {
            args_packet c = p;
            (void)_tovk_process_sig_det_event(line, &c);
        }
        break;
    case TOVK_FAC_SIG_GEN:
        if (p.verb == TOVK_VERB_EVENT && p.specifier == kSigGenEvtTonePatFinished)
            line->Play_rec_stopped = 1;
        break;
    case TOVK_FAC_TELE_CTRL:
        if (p.verb == TOVK_VERB_EVENT && p.specifier == kTeleEvtSigState)
            _tovk_process_sigstate_event(line, &p);
        break;
    case TOVK_FAC_FAX:
        if (p.verb == TOVK_VERB_EVENT) {
            fax_event(line, p, args, tw);
            if (tw != nullptr && tw->pending) {
                // The dispatch closes when the T30_CONTINUE or the abort has gone.
                tw->L->cmd = closing;
                tw->L->closing_due = 1;
                return 0;
            }
        }
        break;
    case TOVK_FAC_HOST_CTRL:
        if (p.verb == TOVK_VERB_EVENT && p.specifier == kHostEvtAlert) {
            uint32_t value = 1;
            args_packet t = p;
            while (TovkIntGetTaggedValues(&t) == 1)
                if (t.tag_id == kHostTagAlertValue)
                    value = tag_int(t);
            if (value == 0)
                value = 1;
            _tovk_debug(line, DEBUG_MON | DEBUG_PRINT_INTR, "Alert occurred (%d).", static_cast<int>(value));
            const unsigned char *const cmd_before = p.cmd_ptr;
            if (line->Incoming_cmd_func != nullptr) {
                p.var_value = value;
                call_incoming(line, &p);
            }
            if (line->Incoming_cmd_func == nullptr ||
                (p.facility == TOVK_FAC_HOST_CTRL && p.verb == TOVK_VERB_EVENT && p.specifier == kHostEvtAlert &&
                 p.cmd_ptr == cmd_before)) {
                line->Send_alert = static_cast<uint8_t>(value);
                line->Alert_state = line->line_state;
                if (line->Disconnect == 0)
                    line->Disconnect = kHangupAlert;
                closing_callback = false;
            } else if (p.facility == 0) {
                _tovk_debug(line, DEBUG_MON | DEBUG_PRINT_INTR, "Alert cancelled.");
                return 0;
            } else {
                _tovk_debug(line, DEBUG_MON | DEBUG_PRINT_INTR, "Alert modified to incoming cmd.");
                if (p.cmd_ptr == cmd_before) {
                    p.parsed = 1;
                    p.trace_cmd = 1;
                }
                p.res = args->res;
                if (tw != nullptr) {
                    tw->L->cmd = p;
                    return twin_dispatch_changed(*tw, args);
                }
                const int r = dispatch(line, &p, nullptr);
                args->res = p.res;
                return r;
            }
        }
        _tovk_process_host_ctrl_cmd(line, &p);
        break;
    case TOVK_FAC_ECC:
        if (p.verb == TOVK_VERB_EVENT)
            ecc_event(line, p, args);
        break;
    case TOVK_FAC_IP_CC:
        if (p.verb != TOVK_VERB_EVENT)
            break;
        if (p.specifier == IP_CC_ERROR_EVENT) {
            uint32_t code = APIERR_BADPARAMETER;
            args_packet t = p;
            while (TovkIntGetTaggedValues(&t) == 1)
                if (t.tag_id == IP_CC_ERROR_CODE_TAG)
                    code = tag_int(t);
            set_res(&p, ZQ_STATUS_ERROR, code);
        } else if (p.specifier == IP_CC_HOST_STATUS_NOTIFY_EVENT ||
                   p.specifier == IP_CC_HOST_STATUS_CHANGE_NOTIFY_EVENT) {
            args_packet c = p;
            _tovk_process_ipcallcontrol_notification(line, &c);
        }
        break;
    default:
        break;
    }

    if (closing_callback)
        call_incoming(line, &closing);
    return finish(line, args, p);
}

// Resumes a dispatch whose holdup continue or changed alert went pending.
int resume(LINE_STRUCT *line, args_packet *body, Twin &tw)
{
    switch (tw.L->state) {
    case kTwinContinue:
        if (!twin_send_continue(tw, body))
            return 0;
        if (tw.L->closing_due)
            call_incoming(line, &tw.L->cmd);
        return finish(line, body, tw.L->cmd);
    case kTwinAbort:
        if (!twin_abort(tw, body))
            return 0;
        if (tw.L->closing_due)
            call_incoming(line, &tw.L->cmd);
        return finish(line, body, tw.L->cmd);
    case kTwinChanged:
        return twin_dispatch_changed(tw, body);
    default:
        // A frame of this dispatch that stopped nowhere it can go on from.
        set_res(body, ZQ_STATUS_ERROR, APIERR_BADSTATE);
        return 1;
    }
}

}  // namespace

// The cause fields of a release for the line's next release wait.
void _tovk_keep_release_cause(LINE_STRUCT *line, const args_packet *cmd)
{
    tovk_cc_ws *ws = tovk_cc_ws_of(line);
    ws->release_cause = ws->release_subcause = ws->release_location = 0;
    args_packet t = *cmd;
    while (TovkIntGetTaggedValues(&t) == 1) {
        if (t.tag_id == kEccTagIdleCause)
            ws->release_cause = tag_int(t);
        else if (t.tag_id == kEccTagIdleSubcause)
            ws->release_subcause = tag_int(t);
        else if (t.tag_id == kEccTagIdleCauseLocation)
            ws->release_location = tag_int(t);
    }
    ws->release_kept = 1;
}

extern "C" {

int TovkIntProcessCmd(LINE_STRUCT *line, args_packet *args)
{
    if (args->async_lp == nullptr)
        return dispatch(line, args, nullptr);
    static const char twin_id = 0;
    pyrn::async::Frame *f = pyrn::async::enter(line, args, &twin_id, kTwinLocalsSize, false);
    if (f == nullptr)
        return 1;
    Twin tw{line, f, reinterpret_cast<TwinLocals *>(f->locals), args};
    args_packet d = *f->args;
    d.async_lp = nullptr;
    tw.hide();
    int r;
    if (tw.L->state == kTwinNew) {
        tw.L->state = kTwinBody;
        r = dispatch(line, &d, &tw);
    } else {
        r = resume(line, &d, tw);
    }
    tw.show();
    f->args->res = d.res;
    if (tw.pending) {
        set_res(args, ZQ_STATUS_CONTINUING, 0);
        return 0;
    }
    return pyrn::async::complete(line, f, args, r);
}

int TovkProcessCmd(LINE_STRUCT *line, args_packet *args)
{
    return pyrn::compat::call(args_packet_compat_info, line, args, "ZfkProcessCmd", 1, pyrn::compat::Exit::full,
                              [&](args_packet *a) { return TovkIntProcessCmd(line, a); });
}

}  // extern "C"
