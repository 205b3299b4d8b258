// Fax session set-up: the capability and parameter checks, the receive
// side's overrides, the format of received data, the time-zone offset, the
// ECM override, the media negotiation of IP calls, and the START XMIT_RCV
// command whose XMIT_RCV_STARTED the set-up awaits. The send stream's
// leading set-up records become settings before the session starts.
#include <cstring>

#include "fax_internal.h"
#include "tovk_debug.h"
#include "tovk_fax.h"
#include "tovk_infopkt.h"
#include "tovk_os.h"

using pyrn::fax::async_refused;
using pyrn::fax::set_var;
using pyrn::fax::TagList;

namespace {

// Values of oa_flag. The code below tests only for kAnswering, so a raw begin with some other
// value is set up as the originating side.
constexpr int kAnswering = 90;
constexpr int kOriginating = 99;
// The line_state in which a begin call only supplies send parameters to a session already under
// way; begin_raw then returns before the media negotiation and START.
constexpr int kHoldupState = 9;

// Tells whether this begin must leave the send parameters alone. With bit 0 set, the first begin
// gets true and skips them. The begin made from the hold-up function runs in state 9, gets false
// and supplies them.
bool deferred(const LINE_STRUCT *line)
{
    // Hold-up bit 0: the send parameters come later, from the hold-up function.
    return (line->Holdup_mode & 1) && line->line_state != kHoldupState;
}

// Checks the send resolution against the range 0 to 10, the board's capabilities and the page
// type, in that order. Resolutions 0 and 1 need no capability, 2 to 4 need one and 5 to 10
// another. On false the caller gives up the begin, with the reason in args->res.
bool resolution_ok(LINE_STRUCT *line, args_fax *args)
{
    // Read as signed, so that a caller's -1, which the unsigned field holds as 0xFFFFFFFF, is
    // refused and traced as -1.
    const int r = int32_t(args->resolution);
    if (r > 10 || r < 0) {
        _tovk_debug(line, DEBUG_ERR, "Invalid resolution %d.\n", r);
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return false;
    }
    if (r >= 2 && r <= 4 && !line_has_cap_int(line, CAP_FAX_2x4_3x3_4x4, "CAP_FAX_2x4_3x3_4x4", &args->res)) {
        _tovk_debug(line, DEBUG_ERR, "Unsupported resolution %d.\n", r);
        return false;
    }
    if (r >= 5 && !line_has_cap_int(line, CAP_FAX_OTHER_RES_COMBOS, "CAP_FAX_OTHER_RES_COMBOS", &args->res)) {
        _tovk_debug(line, DEBUG_ERR, "Unsupported resolution %d.\n", r);
        return false;
    }
    // Page type bit 0, the one session_caps ties to the JPEG capability, needs equal resolution
    // both ways. With that bit, resolution 3 passes once its capability is there, while 0 and 2
    // are refused.
    if ((args->eff_page_type & 1) && r != 1 && r != 3 && r != 4 && r != 5 && r != 6 && r != 10) {
        _tovk_debug(line, DEBUG_ERR, "Invalid resolution %d, must be square.\n", r);
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return false;
    }
    return true;
}

// Writes the caller's receive limits to the board, each only when its override flag is set; the
// others keep the value the board has. The first refused variable ends the begin, and the ones
// written before it stay written.
bool receive_overrides(LINE_STRUCT *line, args_fax *args)
{
    RES *res = &args->res;
    // The restriction goes out twice, as its low byte and as the full 32 bits: 0x0123 is sent as
    // 0x23 and then as 0x0123.
    if (args->override_restrict_res &&
        (!set_var(line, res, FAXTAG_RESTRICT_RES, FAXTYPE_U8, uint32_t(args->restrict_res) & 0xFF) ||
         !set_var(line, res, FAXTAG_EXTENDED_RESTRICT_RES, FAXTYPE_U32, uint32_t(args->restrict_res))))
        return false;
    if (args->override_eff_pt_caps && !set_var(line, res, FAXTAG_EFF_CAPS, FAXTYPE_U32, uint32_t(args->eff_pt_caps)))
        return false;
    if (args->override_max_width &&
        !set_var(line, res, FAXTAG_MAX_WIDTH, FAXTYPE_U8, uint32_t(args->max_width) & 0xFF))
        return false;
    // Three-way: 0 leaves V.34 as it is, a positive value turns it on, a negative one turns it
    // off.
    if (args->v34_override && !set_var(line, res, FAXTAG_V34_ENABLE, FAXTYPE_BOOL, args->v34_override > 0 ? 1 : 0))
        return false;
    if (args->override_line_compression &&
        !set_var(line, res, FAXTAG_LINE_COMPRESSION, FAXTYPE_U8, uint32_t(args->line_compression) & 0xFF))
        return false;
    return true;
}

// The capabilities every session and its page type need.
bool session_caps(LINE_STRUCT *line, args_fax *args)
{
    // Checked on each begin, also for a session that only receives and for the call from the
    // hold-up function.
    RES *res = &args->res;
    if (!line_has_cap_int(line, CAP_FAX_XMIT, "CAP_FAX_XMIT", res))
        return false;
    if (args->g3_pass_through && !line_has_cap_int(line, CAP_FAX_G3_PT, "CAP_FAX_G3_PT", res))
        return false;
    // The page type is a bit mask, so one value may need several capabilities: 0x101 needs both
    // JPEG and JBIG, and 0 needs none of the three.
    if ((args->eff_page_type & 0x1) && !line_has_cap_int(line, CAP_FAX_JPEG_PAGES, "CAP_FAX_JPEG_PAGES", res))
        return false;
    if ((args->eff_page_type & 0x100) && !line_has_cap_int(line, CAP_FAX_JBIG_PAGES, "CAP_FAX_JBIG_PAGES", res))
        return false;
    if ((args->eff_page_type & 0x400) &&
        !line_has_cap_int(line, CAP_FAX_LOSSLESS_COLOR, "CAP_FAX_LOSSLESS_COLOR", res))
        return false;
    return true;
}

// What the last session on the line learnt of its remote and of its
// negotiation. A line is kept across calls (a fax server attaches it once):
// each session starts without the last one's training flag, remote
// identification (TSI/CSI, NSF/NSS, SUB, PWD, SEP), DIS/DTC and DCS, page
// and confirmation reports, frame history and ECM counters, so that the
// waits of the new session wait for the new remote.
void clear_negotiation(LINE_STRUCT *line)
{
    // Must not run for a begin made in the hold-up state: that session is already negotiating, and
    // this would wipe the remote's DIS/DTC and identification in the middle of it. begin_raw calls
    // it only outside that state.
    line->fax_phase = 0;
    std::memset(&line->Info_res_buf, 0, sizeof(line->Info_res_buf));
    line->Nsf_nss_data_size = 0;
    line->Confirm = 0;
    line->Confirm_value = 0;
    line->Page_complete = 0;
    std::memset(line->dis_dtc, 0, sizeof(line->dis_dtc));
    std::memset(line->dcs, 0, sizeof(line->dcs));
    line->Cur_bft_mode = 0;
    line->last_fsk_fcf = 0;
    line->v34_in_use = 0;
    std::memset(line->line_params, 0, sizeof(line->line_params));
    tovk_fax_ws *ws = tovk_fax_ws_of(line);
    ws->ppr_allowance = 0;
    ws->ppr_count = 0;
    ws->ecm_frames = 0;
    ws->ppr_run = 0;
    ws->blocks_ppr1 = 0;
    ws->blocks_ppr23 = 0;
    ws->blocks_ppr4 = 0;
}

// Collects the session's settings into one tag list, sends it with START XMIT_RCV and blocks until
// the board reports XMIT_RCV_STARTED. Optional settings are left out of the list instead of being
// sent as 0. Returns false with args->res set when the command or the wait fails.
bool start_session(LINE_STRUCT *line, args_fax *args, uint32_t rcv_format)
{
    TagList t;
    t.add(FAXTAG_ORIG_ANS, FAXTYPE_U8, args->oa_flag == kAnswering ? 1 : 0);
    t.add(FAXTAG_RCV_FORMAT, FAXTYPE_U8, rcv_format & 0xFF);
    // The board is told to hold only when a hold-up function exists; without one nothing here
    // would answer the hold.
    if (line->Holdup_mode != 0 && line->Holdup_func != nullptr)
        t.add(FAXTAG_T30_HOLDUP_ENABLE, FAXTYPE_U8, line->Holdup_mode);
    t.add(FAXTAG_CAN_XMIT, FAXTYPE_BOOL, args->can_send != 0);
    t.add(FAXTAG_CAN_RCV, FAXTYPE_BOOL, args->can_receive != 0);
    // Taken from the line, not from args: begin_raw has just copied them there, except in a
    // deferred begin, which sends whatever the line already held.
    t.add(FAXTAG_XMIT_PG_RES, FAXTYPE_U8, line->Resolution_file);
    t.add(FAXTAG_XMIT_PG_WIDTH, FAXTYPE_U8, line->Width_file);
    t.add(FAXTAG_EFF_PAGE_TYPE, FAXTYPE_U32, uint32_t(args->eff_page_type));
    if (args->xmit_mode)
        t.add(FAXTAG_SEND_MODE, FAXTYPE_U8, 1);
    if (args->rcv_mode)
        t.add(FAXTAG_RCV_MODE, FAXTYPE_U8, 1);
    // The field holds the forced resolution plus one, so that 0 can mean not forced: a stored 1
    // sends resolution 0, a stored 3 sends 2.
    if (line->Resolution_file_rcv_force)
        t.add(FAXTAG_RCV_RES_FORCE, FAXTYPE_U8, uint32_t(line->Resolution_file_rcv_force - 1) & 0xFF);
    if (line->page_params_set) {
        // Page parameters serve one START: the flag is dropped here, so a later session on the
        // line does not repeat them unless they are set again.
        line->page_params_set = 0;
        t.add(FAXTAG_XMIT_PG_TOP_MAR, FAXTYPE_U8, line->page_top_margin & 0xFF);
        t.add(FAXTAG_XMIT_PG_BOT_MAR, FAXTYPE_U8, line->page_bot_margin & 0xFF);
        t.add(FAXTAG_XMIT_PG_LEN, FAXTYPE_U16, line->page_len & 0xFFFF);
        // The sense is inverted: the tag is 1 when page_ascii_pad is 0.
        t.add(FAXTAG_XMIT_PG_PAD, FAXTYPE_BOOL, line->page_ascii_pad == 0 ? 1 : 0);
        // Three flags in one byte: margin is 1, pad is 2, break is 4. Pad and margin without break
        // give 3.
        t.add(FAXTAG_XMIT_PG_IMAGE_LIMITS, FAXTYPE_U8,
              (line->page_image_pad ? 2u : 0u) | (line->page_image_break ? 4u : 0u) |
                  (line->page_image_margin ? 1u : 0u));
        t.add(FAXTAG_XMIT_PG_BREAK, FAXTYPE_BOOL, 1);
    }
    if (!pyrn::fax::send_cmd(line, &args->res, TOVK_VERB_START, FAXMODE_XMIT_RCV, t))
        return false;
    args_packet w = pyrn::fax::fax_packet(TOVK_VERB_EVENT, FAXEV_XMIT_RCV_STARTED);
    // Success needs both a return of 1 and a clean status in the event.
    if (TovkIntWaitCmd(line, &w) != 1 || w.res.status != 0) {
        args->res = w.res;
        // A wait can end without the event and without an error status. An error is filled in
        // then, because callers judge the begin by res.status alone and would take the session as
        // started.
        if (args->res.status == 0)
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_PACKET_RECEIVE);
        return false;
    }
    // The wait's packet now holds the event, and each call steps to its next tagged value. The bit
    // rate limit is kept for the session; other tags are passed over.
    while (TovkIntGetTaggedValues(&w) > 0)
        if (w.tag_id == FAXTAG_IAF_MAX_BIT_RATE)
            tovk_fax_ws_of(line)->iaf_max_bit_rate = TovkIntParseTaggedValueInt(&w);
    return true;
}

// The common core of the begin calls, run in one of three ways. A normal begin resets the line,
// stores the parameters, negotiates media and starts the session. A deferred begin does the same
// without the send parameters. A begin in the hold-up state only checks and stores the parameters.
// Failures are reported through args->res alone.
void begin_raw(LINE_STRUCT *line, args_fax *args)
{
    RES *res = &args->res;
    if (async_refused(line, args->async_lp, res) || !session_caps(line, args))
        return;
    // Read once, before anything changes, since both the reset below and the early return depend
    // on it.
    const bool in_holdup = line->line_state == kHoldupState;
    if (!in_holdup) {
        // A new session needs line_state 2, tested before the reset so that a refused begin leaves
        // the last session's data on the line intact.
        if (line->line_state != 2) {
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_NOTCONNECTED);
            return;
        }
        tovk_fsk_log_set_pos(line, 0);
        line->Cont_page_cnt = 0;
        line->Page_ct = 0;
        clear_negotiation(line);
        tovk_fax_ws *ws = tovk_fax_ws_of(line);
        ws->ffom_state = 1;
        ws->last_pps_block = 0xFFFF;
        if (line->Fax_result != nullptr)
            static_cast<fax_res *>(line->Fax_result)->ffom = 7;
        if (args->can_receive && !receive_overrides(line, args))
            return;
    }
    // Stays 0 in a deferred begin, and START then carries 0 as the receive format.
    int rcv_format = 0;
    if (!deferred(line)) {
        if (!resolution_ok(line, args))
            return;
        line->Need_end_of_page = 0;
        line->Last_fmt = 0;
        // Marks that the send parameters have been supplied; a deferred begin does not set it.
        tovk_fax_ws_of(line)->holdup_params_set = 1;
        rcv_format = _tovk_fax_format_map(line, line->Cur_rcv_fmt, res, args->oa_flag);
        if (rcv_format < 0)
            return;
        _tovk_set_header_time(line, args);
        if (res->status != 0)
            return;
        // The line keeps resolution, width and the BFT flag as single bytes. Only the resolution
        // has been range-checked here.
        line->Resolution_file = static_cast<uint8_t>(args->resolution);
        line->Width_file = static_cast<uint8_t>(args->width);
        line->Cur_bft_file = static_cast<uint8_t>(args->bft_file);
        line->eff_pt_file = static_cast<uint32_t>(args->eff_page_type);
        line->can_xmit_cur = uint32_t(args->can_send);
        line->can_rcv_cur = uint32_t(args->can_receive);
        if (in_holdup)
            return;  // the dispatcher's T30_CONTINUE carries them
    }
    // Must follow receive_overrides: a negative ecm_override also turns V.34 off, and being
    // written last it wins over a positive v34_override.
    _tovk_ecm_check(line, args);
    if (res->status != 0)
        return;
    // The media must be agreed before START. The request is zeroed first, so that fields not set
    // here go in as 0.
    args_media m;
    std::memset(&m, 0, sizeof(m));
    m.media_type = 2;
    m.t38_connect = 1;
    m.receive_fax = args->oa_flag == kAnswering ? 1 : 0;
    m.t38_iaf_mode = 0;
    m.fallback_rtp_reinvite = int32_t(args->fallback_rtp_reinvite);
    if (TovkIntNegotiateMedia(line, &m) < 0) {
        *res = m.res;
        return;
    }
    if (!start_session(line, args, uint32_t(rcv_format)))
        return;
    // Reached only once the board has confirmed the start; the returns above leave Disconnect as
    // it was.
    line->Info_res_buf.nsf_nss_frame[0] = 0;
    line->Nsf_nss_data_size = 0;
    line->Disconnect = 0;
}

// Puts a record back on the send stream, so that the code that sends the pages reads it as its
// first record.
bool unget(args_fax *args, InfopktRecord *rec)
{
    args_infopkt u{};
    u.ips = args->s_ips;
    u.ip = rec;
    return TovkIntInfopktUnget(&u) == 0;
}

}  // namespace

extern "C" {

// Applies ecm_override: 0 keeps the board's setting, positive turns ECM on, negative turns it off.
// It returns nothing, so callers must look at args->res.status.
void _tovk_ecm_check(LINE_STRUCT *line, args_fax *args)
{
    if (args->ecm_override == 0)
        return;
    // Turning ECM off turns V.34 off as well, because V.34 fax depends on ECM. If the first write
    // is refused, the second is not tried.
    if (!set_var(line, &args->res, FAXTAG_ECM_ENABLE, FAXTYPE_U8, args->ecm_override > 0 ? 1 : 0) ||
        (args->ecm_override < 0 && !set_var(line, &args->res, FAXTAG_V34_ENABLE, FAXTYPE_BOOL, 0)))
        _tovk_debug_func_exit(line, "unknown", &args->res, nullptr);
}

// Changes the line's overlay state without sending a board command itself. Action 1 opens an
// overlay for definition, action 3 selects one for use. Returns 0, or -1 with args->res set and
// the line unchanged.
int TovkIntFaxOverlay(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxOverlay", "overlay_number=%d,action=%d", args->overlay_number,
                           args->action);
    int ret = -1;
    if (line_has_cap_int(line, CAP_FAX_OVERLAY, "CAP_FAX_OVERLAY", &args->res)) {
        tovk_fax_ws *ws = tovk_fax_ws_of(line);
        switch (args->action) {
        // The line takes state 2 while the overlay is defined, and the real state is saved first
        // so that it can be put back. The page byte is the complement of the number: overlay 2 is
        // stored as 253, apart from the small values action 3 stores.
        case 1:
            ws->overlay_saved_state = line->line_state;
            line->line_state = 2;
            line->overlay_page = static_cast<uint8_t>(~args->overlay_number);
            line->Play_rec_coding_fmt = 0;
            ws->overlay_stop = 0;
            ret = 0;
            break;
        case 3:
            // Stored plus one, so that number -1 gives 0 and overlay 0 gives 1.
            line->overlay_page = static_cast<uint8_t>(args->overlay_number + 1);
            ret = 0;
            break;
        case 2:
            // No board command serves it: refused, nothing changed.
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BOARDCAPABILITY);
            break;
        default:
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
            break;
        }
    }
    _tovk_debug_func_exit(line, "ZfkFaxOverlay", &args->res, "ret=%d", ret);
    return ret;
}

// Reads the send stream up to its first page content and turns the records on the way into
// settings: some go into args for begin_raw, others straight to the line through the fax calls.
// The content record is put back for the sender. Returns 0 there or at the end of the stream, or
// -1 with args->res set.
int _tovk_init_send_params(LINE_STRUCT *line, args_fax *args)
{
    // The stream decides these four, so values the caller left in the block are dropped; what no
    // record sets stays 0.
    args->resolution = 0;
    args->width = 0;
    args->bft_file = 0;
    args->eff_page_type = 0;
    bool first = true;
    for (;;) {
        args_infopkt g{};
        g.ips = args->s_ips;
        g.i_mode = INFOPKT_MODE_USER;
        InfopktRecord *r = TovkIntInfopktGet(&g);
        if (r == nullptr) {
            // No record and no error is the end of the stream. An empty stream is therefore
            // accepted, with all four settings 0.
            if (g.res.status == 0)
                return 0;
            args->res = g.res;
            return -1;
        }
        bool end = false;
        switch (r->type) {
        case DOCUMENT_PARAMETERS:
            args->resolution = tovk_infopkt_u8(r, 0);
            args->width = tovk_infopkt_u8(r, 1);
            break;
        case T30_PARAMETERS: {
            // Fields the record is too short for stay 0.
            args_fax_t30_params p;
            std::memset(&p, 0, sizeof(p));
            p.bit_rate = tovk_infopkt_u8(r, 0);
            p.scan_time = tovk_infopkt_u8(r, 1);
            // The limits show that length counts 4 bytes more than the data: byte 3 needs 4 data
            // bytes, so 8; the 32-bit value in bytes 5 to 8 needs 9, so 13; byte 10 needs 11, so
            // 15.
            if (r->length >= 8)
                p.modulation_type = tovk_infopkt_u8(r, 3);
            if (r->length >= 9)
                p.line_compression = tovk_infopkt_u8(r, 4);
            if (r->length >= 13)
                p.iaf_bit_rate = tovk_infopkt_u32(r, 5);
            if (r->length >= 15) {
                // Levels are signed: the cast turns a byte of 0xF6 into -10, where the plain byte
                // would read 246.
                p.xmt_level = static_cast<int8_t>(tovk_infopkt_u8(r, 9));
                p.rcv_level = static_cast<int8_t>(tovk_infopkt_u8(r, 10));
            }
            TovkIntFaxT30Params(line, &p);
            break;
        }
        case PAGE_PARAMETERS:
        case PAGE_PARAMETERS_2: {
            args_fax_page_params p;
            std::memset(&p, 0, sizeof(p));
            p.top_margin = int32_t(tovk_infopkt_u16(r, 0));
            p.bottom_margin = int32_t(tovk_infopkt_u16(r, 2));
            p.length = int32_t(tovk_infopkt_u16(r, 4));
            p.ascii_pad = int32_t(tovk_infopkt_u16(r, 6));
            // The shorter record type ends after four 16-bit values; its image settings stay 0
            // from the memset.
            if (r->type == PAGE_PARAMETERS_2) {
                p.image_pad = int32_t(tovk_infopkt_u16(r, 8));
                p.image_break = int32_t(tovk_infopkt_u16(r, 10));
                p.image_margin = int32_t(tovk_infopkt_u16(r, 12));
            }
            TovkIntFaxPageParams(line, &p);
            if (p.res.status != 0) {
                args->res = p.res;
                return -1;
            }
            break;
        }
        case PAGE_HEADER: {
            args_fax h;
            std::memset(&h, 0, sizeof(h));
            h.placement = int32_t(tovk_infopkt_u8(r, 0));
            // Two data bytes come before the label, so with the 4 extra bytes in length a record
            // of 6 has no label and gets an empty string.
            h.insert_mode = int32_t(tovk_infopkt_u8(r, 1));
            // The reader ends every record with a NUL: the label never runs past it.
            h.label = r->length > 6 ? reinterpret_cast<const char *>(r->data + 2) : "";
            TovkIntFaxHeader(line, &h);
            if (h.res.status != 0) {
                args->res = h.res;
                return -1;
            }
            break;
        }
        case BFT:
            args->bft_file = tovk_infopkt_u8(r, 0);
            break;
        case OVERLAY: {
            args_fax o;
            std::memset(&o, 0, sizeof(o));
            // The number is a signed byte: 0xFF becomes -1, which action 3 stores as overlay page
            // 0.
            o.overlay_number = static_cast<int8_t>(tovk_infopkt_u8(r, 0));
            o.action = 3;
            if (TovkIntFaxOverlay(line, &o) < 0) {
                args->res = o.res;
                return -1;
            }
            break;
        }
        case PAGE_TYPE:
            args->eff_page_type = tovk_infopkt_u32(r, 0);
            break;
        // Carries no setting; reading goes on with the next record.
        case NEW_PAGE:
            break;
        case DCX_FILE:
            // DCX pages go at resolution 1; the session's begin stores the
            // block's resolution on the line, so both carry it.
            line->Resolution_file = 1;
            args->resolution = 1;
            unget(args, r);
            end = true;
            break;
        case TIFF_FILE:
        {
            uint32_t res, width;
            // The record's data is the file's name. Its resolution and width are needed now, as
            // START carries them before the first page is sent.
            _tovk_tiff_peek_resolution(reinterpret_cast<const char *>(r->data), &res, &width);
            args->resolution = res;
            args->width = width;
            unget(args, r);
        }
            end = true;
            break;
        // Page content of other kinds: the settings end here, and the resolution and width read so
        // far stand.
        case FAX_DATA:
        case ZQG3_DATA:
        case TEXT_DATA:
        case STRIP_PARAMETERS:
        case TEXT_STRIP_PARAMETERS:
        case FAX_DATA_FILE:
        case ZQG3_FILE:
        case TEXT_FILE:
        case SPACE:
            unget(args, r);
            end = true;
            break;
        default:
            _tovk_debug(line, DEBUG_MON, "Skipping infopkt of type %u", r->type);
            // Goes straight to the next record, past the first-record check, so an unknown record
            // ahead of DOCUMENT_PARAMETERS does not make the stream invalid.
            continue;
        }
        // Runs once, on the first record of a known type. A stream that opens directly with page
        // content, such as a TIFF_FILE, is refused here before the return for end is reached.
        if (first) {
            first = false;
            if (r->type != DOCUMENT_PARAMETERS && r->type != BFT) {
                _tovk_debug(line, DEBUG_ERR, "1st infopkt in stream not DOCUMENT_PARAMETERS or BFT");
                tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FILEFORMAT);
                return -1;
            }
        }
        if (end)
            return 0;
    }
}

// Begins a session from the parameters in args, without reading a record stream. The other begin
// calls end up here, so the trace shows their entries nested around this one.
void TovkIntFaxBeginRaw(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(
        line, "ZfkFaxBeginRaw",
        "oa_flag=%d,can_send=%d,can_receive=%d,resolution=%u,width=%u,xmit_mode=%u,rcv_mode=%u,eff_page_type=0x%lX,"
        "specify_tz_offset=%d,tz_offset=%u,fallback_rtp_reinvite=%u,ecm_override=%d,override_restrict_res=%d,"
        "restrict_res=%d,override_eff_pt_caps=%d,eff_pt_caps=%d,override_max_width=%d,max_width=%d,v34_override=%d,"
        "override_line_compression=%d,line_compression=%d",
        args->oa_flag, args->can_send, args->can_receive, args->resolution, args->width, args->xmit_mode,
        args->rcv_mode, static_cast<unsigned long>(args->eff_page_type), args->specify_tz_offset, args->tz_offset,
        args->fallback_rtp_reinvite, args->ecm_override, args->override_restrict_res, args->restrict_res,
        args->override_eff_pt_caps, args->eff_pt_caps, args->override_max_width, args->max_width,
        args->v34_override, args->override_line_compression, args->line_compression);
    begin_raw(line, args);
    _tovk_debug_func_exit(line, "ZfkFaxBeginRaw", &args->res, nullptr);
}

// Begins a session that may send, receive or both, depending on which streams are given.
void TovkIntFaxBegin(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxBegin",
                           "oa_flag=%d,s_ips=0x%p,r_ips=0x%p,xmit_mode=%u,rcv_mode=%u,ecm_override=%d,"
                           "override_restrict_res=%d,restrict_res=%d,override_eff_pt_caps=%d,eff_pt_caps=%d,"
                           "override_max_width=%d,max_width=%d,v34_override=%d,override_line_compression=%d,"
                           "line_compression=%d",
                           args->oa_flag, static_cast<void *>(args->s_ips), static_cast<void *>(args->r_ips),
                           args->xmit_mode, args->rcv_mode, args->ecm_override, args->override_restrict_res,
                           args->restrict_res, args->override_eff_pt_caps, args->eff_pt_caps,
                           args->override_max_width, args->max_width, args->v34_override,
                           args->override_line_compression, args->line_compression);
    // async_refused comes first so that a refused call takes no records off the stream. A deferred
    // begin does not read the stream either, leaving its records for the hold-up function's begin.
    // If the leading records are bad, the session is not started and args->res says why.
    if (!async_refused(line, args->async_lp, &args->res) &&
        (deferred(line) || args->s_ips == nullptr || _tovk_init_send_params(line, args) >= 0)) {
        // The streams decide the directions; what the caller put in these two fields is
        // overwritten.
        args->can_send = args->s_ips != nullptr;
        args->can_receive = args->r_ips != nullptr;
        TovkIntFaxBeginRaw(line, args);
    }
    _tovk_debug_func_exit(line, "ZfkFaxBegin", &args->res, nullptr);
}

// A raw begin fixed to the originating, send-only side, whatever the caller set in those three
// fields. can_receive being 0 also means that the receive overrides are not applied.
void TovkIntFaxBeginSendRaw(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxBeginSendRaw",
                           "resolution=%u,width=%u,xmit_mode=%u,eff_page_type=0x%lX,specify_tz_offset=%d,"
                           "tz_offset=%u,ecm_override=%d",
                           args->resolution, args->width, args->xmit_mode,
                           static_cast<unsigned long>(args->eff_page_type), args->specify_tz_offset, args->tz_offset,
                           args->ecm_override);
    args->oa_flag = kOriginating;
    args->can_send = 1;
    args->can_receive = 0;
    TovkIntFaxBeginRaw(line, args);
    _tovk_debug_func_exit(line, "ZfkFaxBeginSendRaw", &args->res, nullptr);
}

// Begins a send-only session from a record stream, which is required unless the parameters are
// deferred.
void TovkIntFaxBeginSend(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxBeginSend", "s_ips=0x%p,xmit_mode=%u,ecm_override=%d",
                           static_cast<void *>(args->s_ips), args->xmit_mode, args->ecm_override);
    if (!async_refused(line, args->async_lp, &args->res)) {
        // Tested before the null check, so a deferred begin may come without a stream.
        if (deferred(line)) {
            TovkIntFaxBeginSendRaw(line, args);
        } else if (args->s_ips == nullptr) {
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        } else if (_tovk_init_send_params(line, args) == 0) {
            TovkIntFaxBeginSendRaw(line, args);
        }
    }
    _tovk_debug_func_exit(line, "ZfkFaxBeginSend", &args->res, nullptr);
}

// A raw begin fixed to the answering, receive-only side. Unless deferred, the block's resolution
// still goes through resolution_ok, so callers must leave a valid value such as 0 there.
int TovkIntFaxBeginReceive(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxBeginReceive",
                           "rcv_mode=%u,fallback_rtp_reinvite=%u,ecm_override=%d,override_restrict_res=%d,"
                           "restrict_res=%d,override_eff_pt_caps=%d,eff_pt_caps=%d,override_max_width=%d,"
                           "max_width=%d,v34_override=%d,override_line_compression=%d,line_compression=%d",
                           args->rcv_mode, args->fallback_rtp_reinvite, args->ecm_override,
                           args->override_restrict_res, args->restrict_res, args->override_eff_pt_caps,
                           args->eff_pt_caps, args->override_max_width, args->max_width, args->v34_override,
                           args->override_line_compression, args->line_compression);
    args->oa_flag = kAnswering;
    args->can_send = 0;
    args->can_receive = 1;
    TovkIntFaxBeginRaw(line, args);
    // The raw begin returns nothing, so the result is derived from the status it left.
    const int ret = args->res.status == 0 ? 0 : -1;
    _tovk_debug_func_exit(line, "ZfkFaxBeginReceive", &args->res, "ret=%d", ret);
    return ret;
}

// ---- Compatibility wrappers ----------------------------------------------------

#define PYRN_FAX_BEGIN_WRAP(name)                                                                            \
    void TovkFax##name(LINE_STRUCT *line, args_fax *args)                                                    \
    {                                                                                                        \
        (void)pyrn::fax::call(args_fax_compat_info, line, args, 0, pyrn::compat::Exit::res_only, true,      \
                              [&](args_fax *a) {                                                             \
                                  TovkIntFax##name(line, a);                                                 \
                                  return 0;                                                                  \
                              });                                                                            \
    }
// These forward to calls that return nothing, so the lambda's 0 says nothing about success; the
// outcome is in the block's res. The inner call must use the block passed to the lambda, not the
// caller's args.
PYRN_FAX_BEGIN_WRAP(BeginRaw)
PYRN_FAX_BEGIN_WRAP(Begin)
PYRN_FAX_BEGIN_WRAP(BeginSend)
PYRN_FAX_BEGIN_WRAP(BeginSendRaw)
#undef PYRN_FAX_BEGIN_WRAP

int TovkFaxBeginReceive(LINE_STRUCT *line, args_fax *args)
{
    // Here the inner call has a result of its own, 0 or -1, and the lambda passes it on.
    return pyrn::fax::call(args_fax_compat_info, line, args, -1, pyrn::compat::Exit::res_only, true,
                           [&](args_fax *a) { return TovkIntFaxBeginReceive(line, a); });
}

int TovkFaxOverlay(LINE_STRUCT *line, args_fax *args)
{
    return pyrn::fax::call(args_fax_compat_info, line, args, -1, pyrn::compat::Exit::res_only, false,
                           [&](args_fax *a) { return TovkIntFaxOverlay(line, a); });
}

}  // extern "C"
