// Fax transmission: a document of information-packet records goes out page
// by page. Per page the board gets an optional XMIT_STRIP_START naming the
// strip format, the page image as bulk data (the driver cuts it into DATA
// commands), and an XMIT_EOP that ends the page and, for every page but the
// last, describes the next one (T.30 phase C and the post-message command
// of phase D are the board's business). Board events that arrive meanwhile
// (PAGE_COMPLETE, CONFIRMATION, XMIT_RCV_FINISHED) are handled by the
// host core's command dispatcher; the operations here read the line.
#include <cstring>

#include "config.h"
#include "fax_pages.h"
#include "tiff_handle.h"
#include "tovk_debug.h"
#include "tovk_fax.h"
#include "tovk_infopkt.h"
#include "tovk_os.h"
#include "tovk_rawfax.h"
#include "tovk_tiff.h"

using pyrn::fax::async_refused;
using pyrn::fax::TagList;

namespace {

// Hangup code that wait_session_end also accepts as the outcome of its own abort; it then puts
// kHangupNoLoopCurrent back, so the caller sees the cause and not the abort.
constexpr int kHangupAbort = 2;           // HNG_ABORT
constexpr int kHangupNoLoopCurrent = 3;   // HNG_NO_LOOP_CURRENT
constexpr int kHangupXmitdRtnDcn = 45;    // HNG_XMITD_RTN_DCN
// Text records are sent with this format and image records never are: TovkIntFaxSendPage turns a
// current format of 8 into 0 before it sends an image record.
constexpr int kTextFormat = 8;
// Differs from the text format, so a text record after a nested document compares 8 with 255 in
// TovkIntFaxSendData and is not taken for a continuation of the same strip.
constexpr uint8_t kAfterDocumentFile = 255;  // Last_fmt after a nested TIFF or DCX file
// Packets dispatched without waiting while the driver holds a bulk send.
constexpr int kMaxDrain = 1024;

// Only the top bit of overlay_page marks the mode; the lower bits play no part in the test. With
// the bit set, _tovk_do_eop sends no XMIT_EOP and TovkIntFaxSend skips the remote info and
// training steps.
bool overlay_mode(const LINE_STRUCT *line) { return (line->overlay_page & 0x80) != 0; }

void ips_null(LINE_STRUCT *line, RES *res)
{
    _tovk_debug(line, DEBUG_ERR, "Ips NULL");
    tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
}

// Puts a record back so that the next get on the stream returns it again. The page operations use
// it to hand over the record at a page boundary: the one that finds it does not consume it.
bool unget(InfopktStream *ips, InfopktRecord *rec, RES *res)
{
    args_infopkt u{};
    u.ips = ips;
    u.ip = rec;
    if (TovkIntInfopktUnget(&u) == 0)
        return true;
    *res = u.res;
    return false;
}

// Packets for the line while the driver held a send: dispatched without
// waiting until none is left (a receive that times out at once).
bool drain(LINE_STRUCT *line, RES *res)
{
    // The cap keeps a steady flow of packets from holding the sender here for good.
    for (int i = 0; i < kMaxDrain; ++i) {
        args_packet in;
        // Cleared on every round, so that neither the status nor any field left by the previous
        // packet reaches the next receive.
        std::memset(&in, 0, sizeof(in));
        in.timeout = 0;
        TovkIntRcvProcessPkt(line, &in);
        if (in.res.status == ZQ_STATUS_OK)
            continue;
        // A timeout is the normal way out here: with a zero timeout it means that no packet is
        // waiting. Any other status but OK is a real failure and goes to the caller.
        if (in.res.status == ZQ_STATUS_TIMEOUT)
            return true;
        *res = in.res;
        return false;
    }
    // Reaching the cap counts as success. Packets still waiting are not lost: if the driver holds
    // the next send too, _tovk_fax_send_data_int comes back here.
    return true;
}

// Runs the strip operation on a block of its own, so the fields of the caller's args_fax stay as
// they are and only a failing status is copied out. Fields not given here are zero.
bool strip_params(LINE_STRUCT *line, RES *res, uint32_t fmt, int resolution, uint32_t width)
{
    args_fax_strip_params s;
    std::memset(&s, 0, sizeof(s));
    s.fmt = fmt;
    s.resolution = resolution;
    s.width = width;
    TovkIntFaxStripParams(line, &s);
    if (s.res.status == 0)
        return true;
    *res = s.res;
    return false;
}

// Reads consecutive 16-bit fields at even offsets of the record. PAGE_PARAMETERS has four of them;
// PAGE_PARAMETERS_2 has seven, the last three at offsets 8, 10 and 12. For the short record the
// image fields stay zero from the memset, and nothing is read past its end.
bool page_params(LINE_STRUCT *line, RES *res, const InfopktRecord *r, bool all_seven)
{
    args_fax_page_params p;
    std::memset(&p, 0, sizeof(p));
    p.top_margin = int32_t(tovk_infopkt_u16(r, 0));
    p.bottom_margin = int32_t(tovk_infopkt_u16(r, 2));
    p.length = int32_t(tovk_infopkt_u16(r, 4));
    p.ascii_pad = int32_t(tovk_infopkt_u16(r, 6));
    if (all_seven) {
        p.image_pad = int32_t(tovk_infopkt_u16(r, 8));
        p.image_break = int32_t(tovk_infopkt_u16(r, 10));
        p.image_margin = int32_t(tovk_infopkt_u16(r, 12));
    }
    TovkIntFaxPageParams(line, &p);
    if (p.res.status == 0)
        return true;
    *res = p.res;
    return false;
}

// The record holds one byte of placement, one byte of insert mode and then the label text. A
// payload of 7 bytes thus gives a 5-character label, while a payload of 2 bytes gives the empty
// string. The label points into the record and is not copied here.
bool page_header(LINE_STRUCT *line, RES *res, const InfopktRecord *r)
{
    args_fax h;
    std::memset(&h, 0, sizeof(h));
    h.placement = int32_t(tovk_infopkt_u8(r, 0));
    h.insert_mode = int32_t(tovk_infopkt_u8(r, 1));
    // The stream ends every record it hands out with a NUL.
    h.label = r->length > INFOPKT_HDR_LEN + 2 ? reinterpret_cast<const char *>(r->data + 2) : "";
    TovkIntFaxHeader(line, &h);
    if (h.res.status == 0)
        return true;
    *res = h.res;
    return false;
}

// Records that belong to a page's content. TIFF_FILE and DCX_FILE are left out on purpose:
// TovkIntFaxNextPage tests for them separately, since they act as data and as page set-up at once.
bool is_data_record(unsigned type)
{
    switch (type) {
    case FAX_DATA: case ZQG3_DATA: case TEXT_DATA: case STRIP_PARAMETERS: case TEXT_STRIP_PARAMETERS:
    case FAX_DATA_FILE: case ZQG3_FILE: case TEXT_FILE: case SPACE:
        return true;
    default:
        return false;
    }
}

// Records that close the current page: TovkIntFaxSendPage stops at the first of them and puts it
// back. A type added here needs a case in TovkIntFaxNextPage as well, which otherwise skips it as
// unknown.
bool is_setup_record(unsigned type)
{
    switch (type) {
    case PAGE_PARAMETERS: case T30_PARAMETERS: case NEW_PAGE: case DOCUMENT_PARAMETERS: case PAGE_HEADER:
    case PAGE_PARAMETERS_2: case BFT: case OVERLAY: case PAGE_TYPE:
        return true;
    default:
        return false;
    }
}

// The pages of a TIFF Class F file named by a record.
void send_tiff_file(LINE_STRUCT *line, const char *name, args_fax *args)
{
    args_tiff t;
    std::memset(&t, 0, sizeof(t));
    t.fname = name;
    t.fmode = "r";
    TOVK_TIFF *tp = TovkIntTiffOpen(&t);
    if (tp == nullptr) {
        args->res = t.res;
        return;
    }
    // The nested file borrows the caller's s_tp and combine fields. Both are put back after the
    // loop, whichever way it ends, so the caller never keeps a handle that is closed below.
    void *saved = args->s_tp;
    const int32_t combine = args->combine;
    // Combine is 1 for the file's first page and 0 for each later one. A failed page send leaves a
    // status in args->res, which ends the loop before another page is announced.
    for (int first = 1; args->res.status == 0; first = 0) {
        args->s_tp = tp;
        args->combine = first;
        // Zero or less covers both the end of the file and a failure; args->res tells them apart,
        // and fax_send_infopkt turns it into its return value.
        if (TovkIntFaxNextPageTiff(line, args) <= 0)
            break;
        TovkIntFaxSendPageTiff(line, args);
    }
    args->s_tp = saved;
    args->combine = combine;
    t.tp = tp;
    TovkIntTiffClose(&t);
}

// The pages of a DCX file named by a record.
void send_dcx_file(LINE_STRUCT *line, const char *name, args_fax *args)
{
    // The file is opened before any field of args changes, so a failed open can return at once
    // with nothing to restore.
    FILE *f = std::fopen(name, "r");
    if (f == nullptr) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FILEIO);
        return;
    }
    FILE *saved = args->fp;
    const int32_t combine = args->combine;
    // Same scheme as for TIFF files: combine is 1 only for the first page, and the loop ends on a
    // failing status or when no page is left.
    for (int first = 1; args->res.status == 0; first = 0) {
        args->fp = f;
        args->combine = first;
        if (TovkIntFaxNextPageDCX(line, args) <= 0)
            break;
        TovkIntFaxSendPageDCX(line, args);
    }
    args->fp = saved;
    args->combine = combine;
    std::fclose(f);
}

// The caller's data fields while a record is sent: the record's text lives
// in the stream's buffer, which the next longer record or the stream's
// close frees, so nothing may be left pointing into it afterwards.
class DataFields {
public:
    explicit DataFields(args_fax *args)
        : args_(args), fname_(args->fname), buf_(args->buf), size_(args->size), fmt_(args->fmt), zqg3_(args->zqg3)
    {
    }
    ~DataFields()
    {
        args_->fname = fname_;
        args_->buf = buf_;
        args_->size = size_;
        args_->fmt = fmt_;
        args_->zqg3 = zqg3_;
    }
    // A copy would restore the same fields a second time, perhaps after they had been set for
    // another record.
    DataFields(const DataFields &) = delete;
    DataFields &operator=(const DataFields &) = delete;
    // The caller's value as it was on entry, unaffected by what is written to args->zqg3 while the
    // record is sent.
    int32_t zqg3() const { return zqg3_; }

private:
    args_fax *args_;
    const char *fname_;
    void *buf_;
    uint32_t size_;
    int32_t fmt_;
    int32_t zqg3_;
};

// One data record of a page: 1, or -1 with the result block set.
int fax_send_infopkt(LINE_STRUCT *line, InfopktRecord *rec, int fmt, args_fax *args)
{
    // The record length counts its header, so the payload is what remains. The length must be at
    // least INFOPKT_HDR_LEN, since the subtraction is unsigned.
    const uint32_t n = rec->length - INFOPKT_HDR_LEN;
    const DataFields caller(args);
    switch (rec->type) {
    case FAX_DATA:
    case TEXT_DATA:
        args->buf = rec->data;
        args->size = n;
        args->fmt = fmt;
        TovkIntFaxSendData(line, args);
        break;
    case ZQG3_DATA: {
        // A zqg3 header in front of the data: its resolution and width
        // become strip parameters when asked for; it is never sent.
        unsigned char *data = rec->data;
        uint32_t size = n;
        if (_tovk_check_zqg3(data, size)) {
            // The header is cut off below whether or not its values are used. The strip parameters
            // must be set before the data goes out, and a failure here returns before any of it is
            // sent.
            if (args->zqg3 != 0 &&
                !strip_params(line, &args->res, line->Last_fmt, _tovk_get_res_from_zqg3(data),
                              uint32_t(_tovk_get_width_from_zqg3(data))))
                return -1;
            data += TOVK_ZQG3_HEADER_SIZE;
            size -= TOVK_ZQG3_HEADER_SIZE;
        }
        args->buf = data;
        args->size = size;
        args->fmt = fmt;
        TovkIntFaxSendData(line, args);
        break;
    }
    case FAX_DATA_FILE:
    case ZQG3_FILE:
    case TEXT_FILE: {
        const int32_t zqg3 = caller.zqg3();
        args->fname = reinterpret_cast<const char *>(rec->data);
        args->fmt = fmt;
        // A zqg3 file must reach the send with a nonzero zqg3 even if the caller left it 0, and
        // other files must not inherit the caller's value. A caller's 0 becomes -1 for ZQG3_FILE
        // and a 2 stays 2, while FAX_DATA_FILE and TEXT_FILE get 0 in both cases.
        args->zqg3 = rec->type == ZQG3_FILE ? (zqg3 != 0 ? zqg3 : -1) : 0;
        TovkIntFaxSendFile(line, args);
        break;
    }
    case TIFF_FILE:
        send_tiff_file(line, reinterpret_cast<const char *>(rec->data), args);
        break;
    case DCX_FILE:
        send_dcx_file(line, reinterpret_cast<const char *>(rec->data), args);
        break;
    default:
        break;
    }
    return args->res.status == 0 ? 1 : -1;
}

// ---- The TIFF resolution peek -----------------------------------------------------

struct Peek {
    uint32_t *resolution;
    uint32_t *width;
    tovk_ifd_entry x;
    bool have_x;
};

// Maps a pixel width to the code used for page widths. The two lists give 1 and 2 and everything
// else gives 0: 2048 becomes 1, 2432 becomes 2, and 1728, in neither list, becomes 0.
int width_code(uint32_t pixels)
{
    switch (pixels) {
    case 1024: case 2048: case 3072: case 4096: case 6144: case 12288:
        return 1;
    case 1216: case 2432: case 3648: case 4864: case 7296: case 14592:
        return 2;
    default:
        return 0;
    }
}

// Called with the directory entries one by one. TIFF sorts them by ascending tag, so XRESOLUTION
// (282) comes before YRESOLUTION (283), and the resolution can be worked out as soon as the second
// is seen.
int tpr_func(TOVK_TIFF *tp, void *entry, void *arg)
{
    auto *peek = static_cast<Peek *>(arg);
    if (entry == nullptr)
        return 0;
    const auto *e = static_cast<const tovk_ifd_entry *>(entry);
    switch (e->tag) {
    case TIFFTAG_XRESOLUTION:
        // Copied by value, so it does not matter whether the entry still exists when the vertical
        // resolution is read.
        peek->x = *e;
        peek->have_x = true;
        break;
    case TIFFTAG_YRESOLUTION: {
        args_tiff r;
        std::memset(&r, 0, sizeof(r));
        r.tp = tp;
        // A null horizontal field tells the read that the file gave no XRESOLUTION before this
        // entry.
        r.horiz_ifd_field = peek->have_x ? &peek->x : nullptr;
        r.vert_ifd_field = const_cast<tovk_ifd_entry *>(e);
        const int code = TovkIntTiffReadRes(&r);
        // A negative code leaves the resolution as it was, which is 0 from
        // _tovk_tiff_peek_resolution, and the nonzero return reports the failure.
        if (code < 0)
            return 1;
        *peek->resolution = uint32_t(code);
        break;
    }
    case TIFFTAG_IMAGEWIDTH:
        *peek->width = uint32_t(width_code(uint32_t(e->type == TIFF_TYPE_SHORT ? e->value & 0xFFFF : e->value)));
        break;
    default:
        break;
    }
    return 0;
}

}  // namespace

namespace pyrn::fax {

// One blocking step of the event loop: waits for a packet, has it dispatched and reports only a
// failure. Callers loop on a line field that the dispatch changes, such as line_state or Confirm,
// and test it again after each packet.
bool receive_one(LINE_STRUCT *line, RES *res, bool no_hangup)
{
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.timeout = kDefaultTimeout;
    a.no_hangup = no_hangup ? 1 : 0;
    TovkIntRcvProcessPkt(line, &a);
    if (a.res.status == 0)
        return true;
    *res = a.res;
    return false;
}

// Waits until the line is in state 0 (ended) or 7 (turned around by the remote). If it ended with
// no loop current, the session is aborted once and waited for again. Returns false only when a
// receive or the abort failed; how the call ended is left in line_state and Disconnect for the
// caller to judge.
bool wait_session_end(LINE_STRUCT *line, args_fax *args)
{
    bool aborted = false;
    for (;;) {
        while (line->line_state != 0 && line->line_state != 7)
            if (!receive_one(line, &args->res, true))
                return false;
        if (line->line_state == 0 && line->Disconnect == kHangupNoLoopCurrent && !aborted) {
            // The call is gone but the board's session is not: end it.
            line->line_state = 5;
            line->Disconnect = 0;
            args_fax z;
            std::memset(&z, 0, sizeof(z));
            TovkIntFaxAbort(line, &z);
            if (z.res.status != 0) {
                args->res = z.res;
                return false;
            }
            // Limits the abort to one try. If the second wait ends with no loop current again, the
            // loop is left and that code stands.
            aborted = true;
            continue;
        }
        break;
    }
    // After an abort, state 7 is no turnaround and an abort code is not the cause. Both become
    // state 0 with no loop current, which TovkIntFaxEndOfDocument reports as a failure; state 7
    // left as it was would pass for success.
    if (aborted && (line->line_state == 7 || line->Disconnect == kHangupAbort)) {
        line->line_state = 0;
        line->Disconnect = kHangupNoLoopCurrent;
    }
    return true;
}

void trace_fax_res_exit(LINE_STRUCT *line, const char *name, args_fax *args)
{
    const fax_res &f = args->fax_res;
    // The remote id need not end with a NUL in the result record, so it is copied into a buffer
    // with room for one before it is printed as a string.
    char remote[22];
    std::memcpy(remote, f.remote_id, sizeof(f.remote_id));
    remote[21] = '\0';
    _tovk_debug_func_exit(line, name, &args->res,
                          "fax_res=(num_pages=%u,bad_pages=%u,remote_id=%s,duration=%lu,res_hd=0x%p,res_tl=0x%p,"
                          "initial_bit_rate=%u,ffom=%u,time_t1=%u,time_t38=%u,termination_phase=%u,count_RTP=%u,"
                          "count_RTN=%u,count_CRP=%u,count_CTC=%u,media_type=%u)",
                          f.num_pages, f.bad_pages, remote, static_cast<unsigned long>(f.duration),
                          static_cast<void *>(f.res_hd), static_cast<void *>(f.res_tl), f.initial_bit_rate, f.ffom,
                          f.time_t1, f.time_t38, f.termination_phase, f.count_RTP, f.count_RTN, f.count_CRP,
                          f.count_CTC, f.media_type);
}

// Zero makes TovkIntFaxSend leave Fax_result unset, and _tovk_process_fom then has no record to
// fill in.
int max_pagelist(LINE_STRUCT *line) { return pyrn::config::of(line).max_pagelist; }
int allow_zero_lines(LINE_STRUCT *line) { return pyrn::config::of(line).allow_zero_lines; }

}  // namespace pyrn::fax

extern "C" {

// Puts the session's overall mark into the result record. The base is the workspace's ffom_state,
// raised from 1 to 2 if an RTN was counted; a changed bit rate then adds 3. A state of 1 with one
// RTN and a lower final rate thus gives 2 + 3 = 5, and without the RTN 1 + 3 = 4.
void _tovk_process_fom(LINE_STRUCT *line)
{
    auto *fr = static_cast<fax_res *>(line->Fax_result);
    if (fr == nullptr)
        return;
    fr->ffom = tovk_fax_ws_of(line)->ffom_state;
    if (fr->ffom == 1 && fr->count_RTN != 0)
        fr->ffom = 2;
    // A rate that fell back during the session (T.30 fallback after a
    // failed training or an RTN) marks it as harder going.
    if (line->iaf_mode == 0 && fr->initial_bit_rate != line->dcs[TOVK_DCS_RATE])
        fr->ffom += 3;
}

// Ends the current page. For every page but the last, Resolution_file and Width_file must already
// hold the values of the page to come, which is why TovkIntFaxNextPageRaw stores them before it
// calls here. On failure Need_end_of_page stays set, so the page still counts as open.
void _tovk_do_eop(LINE_STRUCT *line, int last, args_fax *args)
{
    if (!overlay_mode(line)) {
        TagList t;
        t.add(FAXTAG_IS_LAST_PAGE, FAXTYPE_BOOL, last ? 1 : 0);
        if (!last) {
            t.add(FAXTAG_XMIT_PG_RES, FAXTYPE_U8, line->Resolution_file);
            t.add(FAXTAG_XMIT_PG_WIDTH, FAXTYPE_U8, line->Width_file);
            t.add(FAXTAG_EFF_PAGE_TYPE, FAXTYPE_U32, uint32_t(args->eff_page_type));
            t.add(FAXTAG_FORCE_EOM, FAXTYPE_BOOL, args->force_eom != 0 ? 1 : 0);
            // The page parameters go out only after they were set anew, and the flag is cleared so
            // that later pages do not repeat them.
            if (line->page_params_set) {
                line->page_params_set = 0;
                t.add(FAXTAG_XMIT_PG_TOP_MAR, FAXTYPE_U8, line->page_top_margin & 0xFF);
                t.add(FAXTAG_XMIT_PG_BOT_MAR, FAXTYPE_U8, line->page_bot_margin & 0xFF);
                t.add(FAXTAG_XMIT_PG_LEN, FAXTYPE_U16, line->page_len & 0xFFFF);
                // The board's flag has the opposite sense to the line's field: an ascii_pad of 0
                // is sent as 1, any other value as 0.
                t.add(FAXTAG_XMIT_PG_PAD, FAXTYPE_BOOL, line->page_ascii_pad == 0 ? 1 : 0);
                // Three switches packed into one byte: margin is 1, pad is 2 and break is 4.
                // Margin and break without pad give 5.
                t.add(FAXTAG_XMIT_PG_IMAGE_LIMITS, FAXTYPE_U8,
                      (line->page_image_margin ? 1u : 0u) | (line->page_image_pad ? 2u : 0u) |
                          (line->page_image_break ? 4u : 0u));
                t.add(FAXTAG_XMIT_PG_BREAK, FAXTYPE_BOOL, 1);
            }
        }
        if (!pyrn::fax::send_cmd(line, &args->res, TOVK_VERB_REQUEST, FAXREQ_XMIT_EOP, t))
            return;
    }
    if (!last && args->wait_confirm) {
        // Cleared before the wait so that a confirmation left from an earlier page does not count
        // for this one. The wait also ends when the line leaves state 5, since no confirmation
        // need follow then.
        line->Confirm = 0;
        while (line->Confirm == 0 && line->line_state == 5)
            if (!pyrn::fax::receive_one(line, &args->res))
                return;
    }
    line->Need_end_of_page = 0;
}

// Sends the whole buffer, in as many bulk sends as the driver needs. Each round offers all that is
// left and advances by what was taken; packets that hold up the send are dispatched in between.
// Returns 0 when everything is gone, else -1.
int _tovk_fax_send_data_int(LINE_STRUCT *line, uint32_t size, const void *data, args_fax *args)
{
    if (async_refused(line, args->async_lp, &args->res))
        return -1;
    auto *p = static_cast<unsigned char *>(const_cast<void *>(data));
    uint32_t left = size;
    while (left > 0) {
        // The state is tested on every round because the packets dispatched below can end the
        // session in the middle of the data. No status is set here; TovkIntFaxSendData supplies
        // one.
        if (line->line_state != 5)
            return -1;
        args_packet a;
        std::memset(&a, 0, sizeof(a));
        a.pkt_buf = p;
        a.pkt_len = left;
        // The bit count saturates instead of wrapping. Up to 536870911 bytes it is exact
        // (4294967288 bits); for anything longer it is UINT32_MAX.
        a.data_bits = left <= UINT32_MAX / 8 ? left * 8 : UINT32_MAX;
        a.var_value = 0;  // stream 0
        a.bulk = 1;
        a.dest = line->dest_addr;
        a.dest.mm_bFacility = TOVK_FAX_FACILITY;
        a.reply = line->src_addr;
        a.timeout = pyrn::fax::kDefaultTimeout;
        a.incoming_flag = 3;
        const int r = TovkIntSendPktProcess(line, &a);
        if (a.res.status != 0) {
            args->res = a.res;
            return -1;
        }
        // Bytes count as taken only if the driver reports a send, and never more than were
        // offered, so that left cannot wrap below zero.
        const uint32_t taken = (r & TOVK_SEND_SENT) ? (a.hdr_len < left ? a.hdr_len : left) : 0;
        p += taken;
        left -= taken;
        // Being held is not a lack of progress: even with nothing taken, the loop goes on once the
        // waiting packets are dispatched. This test must therefore come before the no-progress
        // test.
        if (r & (TOVK_SEND_HELD | TOVK_SEND_DISPATCHED)) {
            // Packets for the line came first (a page report, say): they
            // are dispatched before the rest of the data goes.
            if (!drain(line, &args->res))
                return -1;
            continue;
        }
        if (taken == 0 && left > 0) {
            // The driver neither took a byte nor held the send: trying
            // again would only loop.
            _tovk_debug(line, DEBUG_ERR, "Data send made no progress, %u bytes left", left);
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_PACKET_SEND);
            return -1;
        }
    }
    return 0;
}

void TovkIntFaxSendData(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxSendData", "buf=0x%p,size=%u,fmt=0x%X", args->buf, args->size,
                           uint32_t(args->fmt));
    RES *res = &args->res;
    do {
        if (async_refused(line, args->async_lp, res))
            break;
        // Marks the page as open before anything goes out. TovkIntFaxNextPageRaw relies on it to
        // know that an XMIT_EOP is due before the next page.
        line->Need_end_of_page = 1;
        line->Cur_mode = 1;
        const int board = _tovk_fax_format_map(line, uint32_t(args->fmt), res, 99);
        if (board < 0)
            break;
        // A strip start is sent only when the format changes. Last_fmt is 0 at the start of a
        // page, so data in format 0 needs none, while text (8) does. In a BFT mode or with an
        // effective page type set no strip start is sent, and Last_fmt stays as it is.
        if (uint32_t(args->fmt) != line->Last_fmt && line->Cur_bft_mode == 0 && line->cur_eff_page_type == 0) {
            line->Last_fmt = static_cast<uint8_t>(args->fmt);
            TagList t;
            t.add(FAXTAG_XMIT_STRIP_FORMAT, FAXTYPE_U8, uint32_t(board));
            if (!pyrn::fax::send_cmd(line, res, TOVK_VERB_REQUEST, FAXREQ_XMIT_STRIP_START, t))
                break;
        }
        if (_tovk_fax_send_data_int(line, args->size, args->buf, args) != 0) {
            // The send can fail without a status when the line has left state 5, so one is set
            // here. A status that is already there is more exact and is kept.
            if (res->status == 0)
                tovk_res_set(res, ZQ_STATUS_ERROR, line->line_state != 5 ? APIERR_BADSTATE : 0);
        } else if (line->Cur_bft_file) {
            line->last_pg_total = uint16_t(line->last_pg_total + args->size);
        }
    } while (false);
    _tovk_debug_func_exit(line, "ZfkFaxSendData", res, nullptr);
}

// Closes the open page and announces the next one from args->resolution, width, eff_page_type and
// bft_file. With no page open only Last_fmt is reset and those fields are not used.
void TovkIntFaxNextPageRaw(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxNextPageRaw", "resolution=%u,width=%u,eff_page_type=0x%lX,force_eom=%d",
                           args->resolution, args->width, static_cast<unsigned long>(args->eff_page_type),
                           args->force_eom);
    RES *res = &args->res;
    do {
        if (async_refused(line, args->async_lp, res))
            break;
        if (line->Need_end_of_page != 1) {
            // The first page was announced when the session began.
            line->Last_fmt = 0;
            break;
        }
        const uint32_t r = args->resolution;
        // Resolutions 0 and 1 need no capability check; every higher value does, and a refusal
        // leaves the current page open.
        if (r > 1 && !line_has_cap_int(line, CAP_FAX_2x4_3x3_4x4, "CAP_FAX_2x4_3x3_4x4", res))
            break;
        if ((args->eff_page_type & 1) && r != 1 && r != 3 && r != 4 && r != 5 && r != 6 && r != 10) {
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
            break;
        }
        // Must be stored before _tovk_do_eop, which reads them from the line to describe the
        // coming page.
        line->Resolution_file = static_cast<uint8_t>(r);
        line->Width_file = static_cast<uint8_t>(args->width);
        _tovk_do_eop(line, 0, args);
        if (res->status != 0)
            break;
        line->Cur_bft_file = static_cast<uint8_t>(args->bft_file);
        // The new page starts in format 0 again, so its first data record decides afresh whether a
        // strip start is needed.
        line->Last_fmt = 0;
    } while (false);
    _tovk_debug_func_exit(line, "ZfkFaxNextPageRaw", res, nullptr);
}

// Reads the set-up records in front of a page, applies them and puts the first data record back
// for TovkIntFaxSendPage. Returns 1 when a page follows, 0 at the end of the document and -1 on
// failure. For DOCUMENT_PARAMETERS (1, 2) followed by FAX_DATA, the first record is consumed, the
// page is announced with resolution 1 and width 2, and the FAX_DATA record is read again by the
// page send.
int TovkIntFaxNextPage(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxNextPage", "s_ips=0x%p,force_eom=%d", static_cast<void *>(args->s_ips),
                           args->force_eom);
    RES *res = &args->res;
    int ret = -1;
    // Start from the previous page's values, so a page whose set-up names no resolution or width
    // keeps them. These variables stand before the first goto because C++ does not allow a jump
    // past an initialization.
    uint32_t resolution = line->Resolution_file, width = line->Width_file, bft = 0;
    uint64_t page_type = 0;
    bool setup = false, data = false;
    if (async_refused(line, args->async_lp, res))
        goto out;
    if (args->s_ips == nullptr) {
        ips_null(line, res);
        goto out;
    }
    for (;;) {
        args_infopkt g{};
        g.ips = args->s_ips;
        g.i_mode = INFOPKT_MODE_USER;
        InfopktRecord *r = TovkIntInfopktGet(&g);
        if (r == nullptr) {
            if (g.res.status != 0) {
                *res = g.res;
                goto out;
            }
            break;
        }
        const unsigned type = r->type;
        if (is_data_record(type) || type == TIFF_FILE || type == DCX_FILE) {
            if (type == TIFF_FILE) {
                setup = true;
                // Replaces both values, including any from a DOCUMENT_PARAMETERS record earlier in
                // the same set-up. A DCX file below fixes only the resolution and keeps the width.
                _tovk_tiff_peek_resolution(reinterpret_cast<const char *>(r->data), &resolution, &width);
            } else if (type == DCX_FILE) {
                setup = true;
                resolution = 1;
            }
            // Done only after the peek, because the file name lies in the record's own data.
            if (!unget(args->s_ips, r, res))
                goto out;
            data = true;
            break;
        }
        switch (type) {
        case PAGE_PARAMETERS:
        case PAGE_PARAMETERS_2:
            setup = true;
            if (!page_params(line, res, r, type == PAGE_PARAMETERS_2))
                goto out;
            break;
        case T30_PARAMETERS:
        case NEW_PAGE:
            setup = true;
            break;
        case DOCUMENT_PARAMETERS:
            setup = true;
            resolution = tovk_infopkt_u8(r, 0);
            width = tovk_infopkt_u8(r, 1);
            break;
        case PAGE_HEADER:
            setup = true;
            if (!page_header(line, res, r))
                goto out;
            break;
        case BFT:
            setup = true;
            bft = tovk_infopkt_u8(r, 0);
            break;
        case OVERLAY: {
            setup = true;
            const int32_t saved_n = args->overlay_number, saved_a = args->action;
            // The byte is read as a signed number: 0xFF becomes -1. Number and action are only
            // lent to the overlay call and are put back before its result is tested, so a failure
            // leaves the caller's values intact too.
            args->overlay_number = static_cast<int8_t>(tovk_infopkt_u8(r, 0));
            args->action = 3;
            const int o = TovkIntFaxOverlay(line, args);
            args->overlay_number = saved_n;
            args->action = saved_a;
            if (o == -1)
                goto out;
            break;
        }
        case PAGE_TYPE:
            setup = true;
            page_type = tovk_infopkt_u32(r, 0);
            break;
        default:
            _tovk_debug(line, DEBUG_MON, "Skipping infopkt of type %u", type);
            break;
        }
    }
    // Any set-up record makes a new page, even if the stream ends right after it.
    // TovkIntFaxSendPage then finds no data and reports the file format error.
    if (setup) {
        args->resolution = resolution;
        args->width = width;
        args->bft_file = bft;
        args->eff_page_type = page_type;
        TovkIntFaxNextPageRaw(line, args);
        ret = 1;
    } else if (line->Need_end_of_page) {
        // A page is open and the stream is used up: that is the regular end of the document, and
        // TovkIntFaxSend goes on to TovkIntFaxEndOfDocument.
        if (!data) {
            ret = 0;
        } else {
            // A new page must begin with a set-up record.
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_FILEFORMAT);
        }
    } else if (data) {
        ret = 1;  // the first page, announced when the session began
    } else {
        // No page open, no set-up and no data: the document is empty.
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_FILEFORMAT);
    }
out:
    _tovk_debug_func_exit(line, "ZfkFaxNextPage", res, "ret=%d", ret);
    return ret;
}

// Sends the records of one page until the stream ends or a set-up record appears. Returns 0 if at
// least one record with image or text content went out, else -1. The page is left open: its
// XMIT_EOP comes from the next TovkIntFaxNextPage or from TovkIntFaxEndOfDocument.
int TovkIntFaxSendPage(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxSendPage", "s_ips=0x%p,zqg3=%d,force_eom=%d",
                           static_cast<void *>(args->s_ips), args->zqg3, args->force_eom);
    RES *res = &args->res;
    int ret = -1;
    bool seen = false;
    uint32_t sent = 0;
    if (async_refused(line, args->async_lp, res))
        goto out;
    if (args->s_ips == nullptr) {
        ips_null(line, res);
        goto out;
    }
    for (;;) {
        args_infopkt g{};
        g.ips = args->s_ips;
        g.i_mode = INFOPKT_MODE_USER;
        InfopktRecord *r = TovkIntInfopktGet(&g);
        if (r == nullptr) {
            if (g.res.status != 0) {
                *res = g.res;
                goto out;
            }
            break;
        }
        const unsigned type = r->type;
        if (is_setup_record(type)) {
            // The record belongs to the next page, whose TovkIntFaxNextPage must see it; without
            // the unget its settings would be lost.
            if (!unget(args->s_ips, r, res))
                goto out;
            break;
        }
        // Image records carry no format of their own and continue in the current one, unless that
        // is text.
        int fmt = line->Last_fmt;
        switch (type) {
        case FAX_DATA: case ZQG3_DATA: case FAX_DATA_FILE: case ZQG3_FILE:
            seen = true;
            if (fmt == kTextFormat)
                fmt = 0;
            if (fax_send_infopkt(line, r, fmt, args) < 0)
                goto out;
            break;
        case TEXT_DATA: case TEXT_FILE:
            seen = true;
            if (fax_send_infopkt(line, r, kTextFormat, args) < 0)
                goto out;
            break;
        case TIFF_FILE: case DCX_FILE: {
            seen = true;
            const int k = fax_send_infopkt(line, r, fmt, args);
            // Set before the result is tested, so it holds after a failure as well. The nested
            // pages were sent by other operations, and the format before them says nothing about
            // the line now.
            line->Last_fmt = kAfterDocumentFile;
            if (k < 0)
                goto out;
            break;
        }
        // Strip parameters and spacing do not count as content: a page made of these alone ends in
        // a file format error.
        case STRIP_PARAMETERS:
            if (!strip_params(line, res, tovk_infopkt_u16(r, 0), int(tovk_infopkt_u16(r, 2)),
                              tovk_infopkt_u16(r, 4)))
                goto out;
            break;
        case TEXT_STRIP_PARAMETERS: {
            args_fax_strip_params s;
            std::memset(&s, 0, sizeof(s));
            s.fmt = kTextFormat;
            s.resolution = int32_t(tovk_infopkt_u16(r, 0));
            s.width = tovk_infopkt_u16(r, 2);
            s.eof_char = tovk_infopkt_u16(r, 4);
            s.font_no = tovk_infopkt_u16(r, 6);
            s.left_margin = tovk_infopkt_u16(r, 8);
            s.right_margin = tovk_infopkt_u16(r, 10);
            s.line_spacing = tovk_infopkt_u16(r, 12);
            TovkIntFaxStripParams(line, &s);
            if (s.res.status != 0) {
                *res = s.res;
                goto out;
            }
            break;
        }
        case SPACE:
            // Read as signed 16 bits, so 0xFFF6 means -10 and not 65526.
            args->spacing = static_cast<int16_t>(tovk_infopkt_u16(r, 0));
            args->units = int32_t(tovk_infopkt_u8(r, 2));
            TovkIntFaxSpace(line, args);
            if (res->status != 0)
                goto out;
            break;
        default:
            _tovk_debug(line, DEBUG_ERR, "Skipping infopkt of type %u", type);
            break;
        }
        // The running total serves the debug output only. It counts whole payloads, a stripped
        // zqg3 header included, and leaves out records that name a file.
        if (type == FAX_DATA || type == ZQG3_DATA || type == TEXT_DATA) {
            sent += r->length - INFOPKT_HDR_LEN;
            _tovk_debug(line, DEBUG_MON, "xmit %d", int(sent));
        }
    }
    if (seen)
        ret = 0;
    else
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_FILEFORMAT);
out:
    if (ret == 0)
        _tovk_debug_func_exit(line, "ZfkFaxSendPage", res, "ret=0");
    else
        _tovk_debug_func_exit(line, "ZfkFaxSendPage", res, "ret=%d", ret);
    return ret;
}

// Ends the last page, waits for the session to finish and turns the way it ended into a result: 0
// for success, -1 with the result block set otherwise. An overlay has its own rules, because there
// the end must have been asked for through overlay_stop.
int TovkIntFaxEndOfDocument(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxEndOfDocument", nullptr);
    RES *res = &args->res;
    int ret = -1;
    if (async_refused(line, args->async_lp, res))
        goto out;
    _tovk_do_eop(line, 1, args);
    if (res->status != 0)
        goto out;
    _tovk_debug(line, DEBUG_MON, "flush");
    _tovk_debug(line, DEBUG_MON, "xmit done");
    if (overlay_mode(line)) {
        tovk_fax_ws *ws = tovk_fax_ws_of(line);
        bool received = true;
        // An overlay has ended only in state 0; unlike wait_session_end, this loop does not accept
        // state 7.
        while (line->line_state != 0)
            if (!(received = pyrn::fax::receive_one(line, res, true)))
                break;
        if (received && ws->overlay_stop != 0 && line->Play_rec_coding_fmt == 0) {
            line->Disconnect = 0;
            ret = 0;
        } else if (received) {
            // The overlay did not end as asked: a failure, even when the
            // session ended without a hangup code to report.
            _tovk_set_res_hangup_int(line, 0, res);
            if (res->status == 0)
                tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_NON_SUPPORTED_FEATURE);
        }
        // Overlay mode ends with the document.
        line->line_state = ws->overlay_saved_state;
        line->overlay_page = 0;
        _tovk_process_fom(line);
        goto out;
    }
    if (!pyrn::fax::wait_session_end(line, args))
        goto out;
    // In state 0 any nonzero hangup code other than kHangupXmitdRtnDcn is a failure. State 7
    // passes whatever the code is, which is why wait_session_end moves an aborted session out of
    // it.
    if (line->line_state == 0 && line->Disconnect != 0 && line->Disconnect != kHangupXmitdRtnDcn) {
        _tovk_set_res_hangup_int(line, 0, res);
        goto out;
    }
    // Finished normally, after an RTN the sender ended with DCN (the page
    // is counted bad), or turned around by the remote (state 7).
    line->Disconnect = 0;
    _tovk_process_fom(line);
    ret = 0;
out:
    if (ret == 0)
        _tovk_debug_func_exit(line, "ZfkFaxEndOfDocument", res, "ret=0");
    else
        _tovk_debug_func_exit(line, "ZfkFaxEndOfDocument", res, "ret=%d", ret);
    return ret;
}

// Runs a whole transmission on a connected line (state 2): begin, remote id, training, then page
// by page until TovkIntFaxNextPage finds the end of the document. Every step reports through
// args->res, and each break leads to the common exit.
void TovkIntFaxSend(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxSend", "s_ips=0x%p,local_id=%s,xmit_mode=%d,zqg3=%d,force_eom=%d,ecm_override=%d",
                           static_cast<void *>(args->s_ips), args->local_id != nullptr ? args->local_id : "(NULL)",
                           int(args->xmit_mode), args->zqg3, args->force_eom, args->ecm_override);
    RES *res = &args->res;
    do {
        if (async_refused(line, args->async_lp, res))
            break;
        if (line->line_state != 2) {
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_NOTCONNECTED);
            break;
        }
        // From here the line points into the caller's block, so the pointer must be cleared before
        // this function returns. The single exit below the loop does that.
        if (pyrn::fax::max_pagelist(line) != 0)
            line->Fax_result = &args->fax_res;
        if (args->local_id != nullptr && (TovkIntFaxSetLocalId(line, args) < 0 || res->status != 0))
            break;
        TovkIntFaxBeginSend(line, args);
        if (res->status != 0)
            break;
        if (!overlay_mode(line)) {
            // The remote id is fetched into args->rem_id first and then copied into the result
            // record, before the training is waited for.
            TovkIntFaxGetRemoteInfo(line, args);
            if (res->status != 0)
                break;
            std::memcpy(args->fax_res.remote_id, args->rem_id, sizeof(args->fax_res.remote_id));
            TovkIntFaxWaitForTraining(line, args);
            if (res->status != 0)
                break;
        }
        for (;;) {
            const int next = TovkIntFaxNextPage(line, args);
            if (next == 1) {
                // A failed page ends the transmission without TovkIntFaxEndOfDocument; the status
                // is already set by the page send.
                if (TovkIntFaxSendPage(line, args) == -1)
                    break;
                continue;
            }
            if (next == 0)
                TovkIntFaxEndOfDocument(line, args);
            else
                tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_FILEFORMAT);
            break;
        }
    } while (false);
    line->Fax_result = nullptr;
    pyrn::fax::trace_fax_res_exit(line, "ZfkFaxSend", args);
}

// Reads resolution and width codes from a TIFF file's directory without sending anything. Both
// outputs are zeroed first, so a file that cannot be opened or lacks the tags gives 0 and 0. No
// error is reported; an unreadable file shows up when its record is sent.
void _tovk_tiff_peek_resolution(const char *fname, uint32_t *resolution, uint32_t *width)
{
    *resolution = 0;
    *width = 0;
    args_tiff t;
    std::memset(&t, 0, sizeof(t));
    t.fname = fname;
    t.fmode = "r";
    TOVK_TIFF *tp = TovkIntTiffOpen(&t);
    if (tp == nullptr)
        return;
    // The callback reads the current entry layout whatever the
    // application's API version.
    tp->flags |= TOVK_TIFF_FLAG_LONG_ENTRIES;
    // Holds the caller's pointers, so the callback writes the results directly and nothing has to
    // be copied after the read.
    Peek peek{resolution, width, {}, false};
    t.tp = tp;
    t.func = tpr_func;
    t.arg = &peek;
    TovkIntTiffReadIFD(&t);
    TovkIntTiffClose(&t);
}

// ---- Compatibility wrappers ----------------------------------------------------

#define PYRN_FAX_SEND_WRAP_VOID(name, exit)                                                                   \
    void TovkFax##name(LINE_STRUCT *line, args_fax *args)                                                      \
    {                                                                                                          \
        (void)pyrn::fax::call(args_fax_compat_info, line, args, 0, pyrn::compat::Exit::exit, true,            \
                              [&](args_fax *a) {                                                               \
                                  TovkIntFax##name(line, a);                                                   \
                                  return 0;                                                                    \
                              });                                                                              \
    }
// For operations that return a value: the wrapper passes it on and gives -1 as the failure value,
// the same one the wrapped operations use, where the void form gives 0.
#define PYRN_FAX_SEND_WRAP_INT(name)                                                                          \
    int TovkFax##name(LINE_STRUCT *line, args_fax *args)                                                       \
    {                                                                                                          \
        return pyrn::fax::call(args_fax_compat_info, line, args, -1, pyrn::compat::Exit::res_only, true,      \
                               [&](args_fax *a) { return TovkIntFax##name(line, a); });                        \
    }
// One argument builds both names: NextPage defines TovkFaxNextPage, which runs TovkIntFaxNextPage
// on the block that the adapter hands to the lambda.
PYRN_FAX_SEND_WRAP_INT(NextPage)
PYRN_FAX_SEND_WRAP_VOID(NextPageRaw, res_only)
PYRN_FAX_SEND_WRAP_INT(SendPage)
PYRN_FAX_SEND_WRAP_VOID(SendData, res_only)
PYRN_FAX_SEND_WRAP_INT(EndOfDocument)
#undef PYRN_FAX_SEND_WRAP_VOID
#undef PYRN_FAX_SEND_WRAP_INT

int _tovk_fax_send_data(LINE_STRUCT *line, uint32_t size, const void *data, args_fax *args)
{
    // Size and data travel beside the argument block and reach the send unchanged; only args goes
    // through the adapter.
    return pyrn::fax::call(args_fax_compat_info, line, args, -1, pyrn::compat::Exit::res_only, true,
                           [&](args_fax *a) { return _tovk_fax_send_data_int(line, size, data, a); });
}

// The whole transmission shows the session's record in the application's
// own block: the line points at the converted block's record, and the
// application's record (inside its block) is what callbacks see.
void TovkFaxSend(LINE_STRUCT *line, args_fax *args)
{
    pyrn::fax::call_session(line, args, [&](args_fax *a) { TovkIntFaxSend(line, a); });
}

}  // extern "C"
