// Fax reception: pages arrive as DATA commands of the fax facility, block by
// block into the caller's buffer; the board reports the page end
// (PAGE_COMPLETE), the sender's post-message command (CONFIRMATION with the
// T.30 frame code: MPS, EOP or EOM, T.30 section 5.3.6.1.3) and the T.30
// frames around it. Every command but DATA goes to the host core's command
// dispatcher; the operations here decide from the line what follows a page.
//
// Also here: the end-of-page report the dispatcher calls for every
// PAGE_COMPLETE in either direction, which keeps the line's page counters
// and the fax result's list of page results.
#include <cstring>

#include "callback.h"
#include "fax_pages.h"
#include "tovk_debug.h"
#include "tovk_fax.h"
#include "tovk_infopkt.h"
#include "tovk_os.h"

using pyrn::fax::async_refused;

namespace {

constexpr uint32_t kRecordData = 8048;  // data bytes of one received FAX_DATA record
constexpr uint32_t kMinBuffer = 1024;
constexpr uint8_t kPcxFormat = 9;
constexpr int kHangupNormalRcv = 75;   // HNG_NORMAL_RCV
constexpr int kHoldupState = 9;
constexpr int kHoldupSectionPage = 7;  // the hold-up section after a received page

// Post-message commands (T.30 FCF with the X bit cleared).
constexpr uint8_t kMps = 0x4E, kPriMps = 0x5E, kEop = 0x2E, kPriEop = 0x3E, kEom = 0x8E, kPriEom = 0x9E;
// Fields of the DIS/DTC and DCS blocks the T.30 decoder keeps on the line.
constexpr size_t kDisDirection = 0, kDisTransmitterT4 = 1, kDisReceiverT4 = 2;
constexpr size_t kDcsDirection = 0, kDcsReceiverT4 = 1, kDcsWidth = 5;

void put16(unsigned char *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

bool put_record(InfopktStream *ips, InfopktRecord *rec, RES *res)
{
    args_infopkt p{};
    p.ips = ips;
    p.ip = rec;
    if (TovkIntInfopktPut(&p) == 0)
        return true;
    *res = p.res;
    return false;
}

// The set-up records in front of a page's first data record.
bool put_setup(LINE_STRUCT *line, args_fax *args)
{
    struct {
        InfopktRecord hdr;
        unsigned char more[16];
    } r;
    auto *rec = &r.hdr;
    std::memset(&r, 0, sizeof(r));
    if (line->Cur_bft_mode != 0) {
        rec->type = BFT;
        rec->length = 5;
        rec->data[0] = line->Cur_bft_mode;
        return put_record(args->r_ips, rec, &args->res);
    }
    if (line->cur_eff_page_type != 0) {
        rec->type = DOCUMENT_PARAMETERS;
        rec->length = 7;
        rec->data[0] = uint8_t(args->resolution);
        rec->data[1] = uint8_t(args->width);
        rec->data[2] = 0;
        if (!put_record(args->r_ips, rec, &args->res))
            return false;
        rec->type = PAGE_TYPE;
        rec->length = 8;
        const uint32_t t = line->cur_eff_page_type;
        std::memcpy(rec->data, &t, 4);
        return put_record(args->r_ips, rec, &args->res);
    }
    rec->type = STRIP_PARAMETERS;
    rec->length = 10;
    put16(rec->data, uint16_t(args->resolution));
    put16(rec->data + 2, uint16_t(args->width));
    put16(rec->data + 4, line->Cur_rcv_fmt);
    return put_record(args->r_ips, rec, &args->res);
}

// Rewrites up to n bytes of the record at *pos from offset at of its data
// and leaves *pos at the next record: the bytes written, or -1 with the
// result set.
int patch_record(InfopktStream *ips, int64_t *pos, uint32_t at, const unsigned char *bytes, uint32_t n, RES *res)
{
    args_infopkt s{};
    s.ips = ips;
    s.offset = *pos;
    s.origin = SEEK_SET;
    if (TovkIntInfopktFseek(&s) != 0) {
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_FILEIO);
        return -1;
    }
    args_infopkt g{};
    g.ips = ips;
    g.i_mode = INFOPKT_MODE_FOLLOW;
    InfopktRecord *r = TovkIntInfopktGet(&g);
    if (r == nullptr) {
        *res = g.res;
        if (res->status == 0)
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_FILEIO);
        return -1;
    }
    const uint32_t len = uint32_t(r->length - INFOPKT_HDR_LEN);
    uint32_t k = 0;
    while (k < n && at + k < len) {
        r->data[at + k] = bytes[k];
        ++k;
    }
    if (TovkIntInfopktFseek(&s) != 0) {
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_FILEIO);
        return -1;
    }
    if (!put_record(ips, r, res))
        return -1;
    *pos += r->length;
    return int(k);
}

// The T.30 hold-up after a received page: the application's function runs
// with the line in state 9, then the board continues the session.
bool run_holdups(LINE_STRUCT *line, args_fax *args)
{
    while (line->Holdup_mode & 0x80) {
        line->Holdup_mode = uint8_t(line->Holdup_mode & 0x7F);
        const int32_t saved = line->line_state;
        line->line_state = kHoldupState;
        int answer = 0;
        if (line->Holdup_func != nullptr) {
            pyrn::CallbackFrame frame(line, true);
            answer = line->Holdup_func(line, line->Holdup_arg, kHoldupSectionPage);
        }
        if (answer != 0) {
            args_fax z;
            std::memset(&z, 0, sizeof(z));
            TovkIntFaxAbort(line, &z);
            if (z.res.status != 0) {
                args->res = z.res;
                line->line_state = saved;
                return false;
            }
        }
        const bool ok = pyrn::fax::send_cmd(line, &args->res, TOVK_VERB_REQUEST, FAXREQ_T30_CONTINUE,
                                            pyrn::fax::TagList{});
        line->line_state = saved;
        tovk_fax_ws_of(line)->holdup_section = 0;
        if (!ok)
            return false;
    }
    return true;
}

// The page has ended (page complete): wait for the post-message command
// and decide whether another page follows. 0, or -1 with the result set.
int page_end(LINE_STRUCT *line, args_fax *args)
{
    RES *res = &args->res;
    for (;;) {
        if (!run_holdups(line, args))
            return -1;
        if (line->Confirm != 0)
            break;
        if (!pyrn::fax::receive_one(line, res))
            return -1;
    }
    switch (uint8_t(line->Confirm_value & ~1u)) {
    case kMps:
    case kPriMps:
        args->expect_another = 1;
        break;
    case kEop:
    case kPriEop:
        if (eop_check(line, args) < 0)
            return -1;
        break;
    case kEom:
    case kPriEom:
        if (eom_check(line, args) < 0)
            return -1;
        break;
    default:
        res->status = ZQ_STATUS_ERROR;
        return -1;
    }
    // Until the local side has answered the command.
    while (line->Confirm == 1)
        if (!pyrn::fax::receive_one(line, res))
            return -1;
    line->Page_complete = 0;
    line->Confirm = 0;
    return 0;
}

// One received packet: the DATA payload moved to the start of buf (its
// length, and the DATA's bit count), or 0 after every command went to the
// dispatcher. -1 with the result set.
int take_packet(LINE_STRUCT *line, args_fax *args, uint32_t *bits)
{
    unsigned char *buf = static_cast<unsigned char *>(args->buf);
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.timeout = pyrn::fax::kDefaultTimeout;
    a.pkt_buf = buf;
    a.pkt_len = args->size;
    a.bulk = 1;
    if (TovkIntReceivePkt(line, &a) != TOVK_RCV_TAKEN) {
        args->res = a.res;
        return -1;
    }
    if (a.bulk) {
        // The driver handed the DATA payload itself (perhaps of a packet
        // kept on the line, which lies in the line's own buffer).
        uint32_t n = a.pkt_len < args->size ? a.pkt_len : args->size;
        if (a.pkt_buf != buf)
            std::memmove(buf, a.pkt_buf, n);
        *bits = a.data_bits;
        return int(n);
    }
    const unsigned char *data = nullptr;
    uint32_t n = 0;
    a.cmd_ptr = nullptr;
    while (TovkIntGetCmdFromPkt(&a) == 1) {
        args_packet c = a;
        if (data == nullptr && c.facility == TOVK_FAX_FACILITY && TovkIntParseCmd(&c) == 0 &&
            c.verb == TOVK_VERB_DATA) {
            data = c.tag_ptr;
            n = c.tags_left;
            *bits = c.data_bits;
            continue;
        }
        if (TovkIntProcessCmd(line, &a) != 0)
            break;
    }
    if (a.res.status != 0 && !(a.res.status == ZQ_STATUS_ERROR && a.res.code == APIERR_DATA)) {
        args->res = a.res;
        return -1;
    }
    if (data == nullptr)
        return 0;
    if (n > args->size) {
        // Only a packet kept on the line (in the line's own buffer) can be
        // longer than the caller's buffer.
        _tovk_debug(line, DEBUG_ERR, "Warning: Data length is %u, buffer holds %u", n, args->size);
        n = args->size;
    }
    // The payload lies further on in the same buffer (or in the line's):
    // moving it to the front never overwrites bytes still to be read.
    std::memmove(buf, data, n);
    return int(n);
}

enum PageTag {
    kLinesSent, kLinesExchanged, kBadLines, kAsciiBytes, kContinuing, kConsecutive, kNs, kN23, kN4, kTimeT4,
    kIafInitial, kIafFinal, kPageTagCount
};
struct PageTagRow {
    uint32_t id;
    PageTag slot;
};
// The PAGE_COMPLETE tags the report reads; any other is ignored.
constexpr PageTagRow kPageTags[] = {
    {FAXTAG_NUM_LINES_SENT, kLinesSent},       {FAXTAG_NUM_LINES_EXCHANGED, kLinesExchanged},
    {FAXTAG_NUM_BAD_LINES, kBadLines},         {FAXTAG_NUM_ASCII_BYTES, kAsciiBytes},
    {FAXTAG_CONTINUING, kContinuing},          {FAXTAG_CONSECUTIVE_BADLINES, kConsecutive},
    {FAXTAG_BAD_LINES_NS, kNs},                {FAXTAG_BAD_LINES_N23, kN23},
    {FAXTAG_BAD_LINES_N4, kN4},                {FAXTAG_TIME_T4, kTimeT4},
    {FAXTAG_IAF_INITIAL_SPEED, kIafInitial},   {FAXTAG_IAF_FINAL_SPEED, kIafFinal},
};
static_assert(sizeof(kPageTags) / sizeof(kPageTags[0]) == kPageTagCount, "one row per page tag");

}  // namespace

extern "C" {

void _tovk_prcss_page_break(LINE_STRUCT *line, struct args_packet *cmd)
{
    uint32_t v[kPageTagCount] = {};
    while (TovkIntGetTaggedValues(cmd) == 1)
        for (const PageTagRow &row : kPageTags)
            if (row.id == cmd->tag_id)
                v[row.slot] = TovkIntParseTaggedValueInt(cmd);
    ++line->Page_ct;
    if (line->Cur_mode == 0)
        line->last_pg_total = uint16_t(v[kLinesExchanged]);
    line->last_pg_bad = uint16_t(v[kBadLines]);

    // Figure of merit (1 clean, 2 errors seen, 3 many errors): with ECM the
    // partial page requests of the page count, without it the bad lines.
    tovk_fax_ws *ws = tovk_fax_ws_of(line);
    if (line->dcs[TOVK_DCS_ECM] != 0) {
        if (ws->ppr_count > ws->ppr_allowance) {
            if (ws->ffom_state == 1)
                ws->ffom_state = 2;
            else if (ws->ffom_state == 2 && (ws->blocks_ppr1 > 11 || ws->blocks_ppr23 > 2 || ws->blocks_ppr4 != 0))
                ws->ffom_state = 3;
        }
    } else if (v[kBadLines] != 0) {
        if (ws->ffom_state == 1)
            ws->ffom_state = 2;
        else if (ws->ffom_state == 2 && (v[kNs] > 11 || v[kN23] > 2 || v[kN4] != 0))
            ws->ffom_state = 3;
    }
    const bool continuation = v[kContinuing] != 0;
    _tovk_debug(line, 6, "%spage complete ascii bytes %u bad %u total %u status %x", continuation ? "contin. " : "",
                v[kAsciiBytes], v[kBadLines], v[kLinesSent], 0u);

    auto *fr = static_cast<fax_res *>(line->Fax_result);
    const int max = pyrn::fax::max_pagelist(line);
    PAGE_RES *pr = nullptr;
    if (max >= 1 && fr != nullptr) {
        pr = static_cast<PAGE_RES *>(_tovk_alloc_func(sizeof(PAGE_RES), -1, TOVK_ALLOC_PAGE_BREAK));
        if (pr == nullptr) {
            _tovk_debug(line, DEBUG_ERR, "Out of memory allocating PAGE_RES structure");
        } else {
            std::memset(pr, 0, sizeof(*pr));
            ++fr->num_pages;
            if (fr->res_tl != nullptr)
                fr->res_tl->next = pr;
            else
                fr->res_hd = pr;
            fr->res_tl = pr;
        }
    }
    uint32_t cont_count = 0;
    if (continuation) {
        ++line->Cont_page_cnt;
    } else {
        cont_count = uint32_t(line->Cont_page_cnt);
        line->Cont_page_cnt = 0;
    }
    if (pr != nullptr) {
        // Only the newest pages are kept; num_pages goes on counting all.
        if (fr->num_pages > uint32_t(max) && fr->res_hd != nullptr && fr->res_hd != pr) {
            PAGE_RES *old = fr->res_hd;
            fr->res_hd = old->next;
            _tovk_free_func(old, -1, TOVK_ALLOC_PAGE_BREAK);
        }
        pr->kind = continuation ? 43 : 42;
        pr->cont_count = cont_count;
        pr->ascii_bytes = v[kAsciiBytes];
        pr->bad_lines = v[kBadLines];
        pr->lines_sent = v[kLinesSent];
        pr->lines_exchanged = v[kLinesExchanged];
        pr->bit_rate = line->dcs[TOVK_DCS_RATE];
        pr->sig_level = line->line_params[0] / 10;
        pr->noise_level = line->line_params[1] / 10;
        pr->sig_quality = line->line_params[2];
        pr->direction = uint32_t(line->Cur_mode);
        pr->resolution = line->dcs[TOVK_DCS_RESOLUTION];
        pr->width = line->dcs[kDcsWidth];
        pr->bft_mode = line->Cur_bft_mode;
        pr->eff_page_type = line->cur_eff_page_type;
        pr->bad_lines_ns = v[kNs];
        pr->bad_lines_n23 = v[kN23];
        pr->bad_lines_n4 = v[kN4];
        pr->ecm_frames = ws->ecm_frames;
        pr->ppr_count = ws->ppr_count;
        pr->blocks_ppr1 = ws->blocks_ppr1;
        pr->blocks_ppr23 = ws->blocks_ppr23;
        pr->blocks_ppr4 = ws->blocks_ppr4;
        pr->time_t4 = v[kTimeT4];
        pr->time_training = line->line_params[3];
        pr->iaf_initial_speed = v[kIafInitial];
        pr->iaf_final_speed = v[kIafFinal];
        pr->consecutive_badlines = v[kConsecutive];
        if (pr->bad_lines != 0)
            ++fr->bad_pages;
    }
    // The ECM counters are the page's: the next page starts from 0.
    ws->ppr_count = 0;
    ws->ecm_frames = 0;
    ws->blocks_ppr1 = 0;
    ws->blocks_ppr23 = 0;
    ws->blocks_ppr4 = 0;
    ws->last_pps_block = 0xFFFF;
}

int eop_check(LINE_STRUCT *line, args_fax *args)
{
    for (;;) {
        if (line->line_state != 5) {
            args->res.status = ZQ_STATUS_ERROR;
            return -1;
        }
        // MCF or DCN after RTN: the document ends; another command after
        // RTN: the sender tries the page again.
        if (line->Confirm == 2 || line->Confirm == 4) {
            args->expect_another = 0;
            return 0;
        }
        if (line->Confirm == 5) {
            args->expect_another = 1;
            return 1;
        }
        if (!pyrn::fax::receive_one(line, &args->res))
            return -1;
    }
}

int eom_check(LINE_STRUCT *line, args_fax *args)
{
    for (;;) {
        if (line->line_state != 5) {
            args->res.status = ZQ_STATUS_ERROR;
            return -1;
        }
        line->dis_dtc[kDisTransmitterT4] = 0;
        line->dis_dtc[kDisReceiverT4] = 0;
        line->dcs[kDcsReceiverT4] = 0;
        args_packet w = pyrn::fax::fax_packet(TOVK_VERB_EVENT, FAXEV_FSK_DATA);
        if (TovkIntWaitCmd(line, &w) != 1 || w.res.status != 0) {
            args->res = w.res;
            if (args->res.status == 0)
                tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_PACKET_RECEIVE);
            return -1;
        }
        // The wait leaves the FSK_DATA for the dispatcher to decode.
        TovkIntProcessCmd(line, &w);
        if (w.res.status != 0) {
            args->res = w.res;
            return -1;
        }
        if (line->dcs[kDcsDirection] == 0 && line->dcs[kDcsReceiverT4] != 0) {
            // A DCS from the remote: another document follows.
            args->expect_another = 1;
            return 1;
        }
        args->expect_another = 0;
        const bool from_remote = line->dis_dtc[kDisDirection] == 0;
        if (from_remote && (line->dis_dtc[kDisTransmitterT4] != 0 || line->dis_dtc[kDisReceiverT4] != 0))
            return 0;  // the remote offers to turn the session around
    }
}

int TovkIntFaxReceiveData(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxReceiveData", "buf=0x%p,size=%u", args->buf, args->size);
    RES *res = &args->res;
    int ret = -1;
    if (async_refused(line, args->async_lp, res))
        goto out;
    if (args->size < kMinBuffer || args->buf == nullptr) {
        _tovk_debug(line, DEBUG_ERR, "Buffer size too small.");
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_INSUFF_BUFFER);
        goto out;
    }
    args->resolution_negot = line->dcs[TOVK_DCS_RESOLUTION];
    args->resolution = line->Resolution_file_rcv_force != 0 ? uint32_t(line->Resolution_file_rcv_force - 1)
                                                           : args->resolution_negot;
    args->width = line->dcs[kDcsWidth];
    args->bft_file = line->Cur_bft_mode;
    args->eff_page_type = line->cur_eff_page_type;
    line->Cur_mode = 0;
    while (line->line_state == 5 || line->Page_complete) {
        // A page ends at the page report, a binary file transfer's too.
        if (line->Page_complete) {
            ret = page_end(line, args);
            goto out;
        }
        uint32_t bits = 0;
        const int n = take_packet(line, args, &bits);
        if (n < 0)
            goto out;
        if (n > 0) {
            if (bits % 8 != 0)
                _tovk_debug(line, DEBUG_MON, "Warning: Non-integral bytes specified, full bytes being returned.");
            if ((uint64_t(bits) + 7) / 8 * 8 != uint64_t(n) * 8)
                _tovk_debug(line, DEBUG_ERR, "Warning: Data length is %u, should be %u", uint32_t(n) * 8,
                            uint32_t((uint64_t(bits) + 7) / 8 * 8));
        }
        // A confirmation without a page report is not this page's.
        if (line->Confirm != 0 && !line->Page_complete)
            line->Confirm = 0;
        if (n > 0) {
            ret = n;
            goto out;
        }
    }
    // The session ended in the middle of the page.
    _tovk_set_res_hangup_int(line, 0, res);
    if (res->status < ZQ_STATUS_ERROR)
        res->status = ZQ_STATUS_ERROR;
out:
    if (ret == 0)
        _tovk_debug_func_exit(line, "ZfkFaxReceiveData", res,
                              "ret=0,resolution=%u,width=%u,expect_another=%d,resolution_negot=%u,eff_page_type=0x%lX",
                              args->resolution, args->width, args->expect_another, args->resolution_negot,
                              static_cast<unsigned long>(args->eff_page_type));
    else if (ret > 0)
        _tovk_debug_func_exit(line, "ZfkFaxReceiveData", res,
                              "ret=%d,resolution=%u,width=%u,expect_another=%d,resolution_negot=%u,eff_page_type=0x%lX",
                              ret, args->resolution, args->width, args->expect_another, args->resolution_negot,
                              static_cast<unsigned long>(args->eff_page_type));
    else
        _tovk_debug_func_exit(line, "ZfkFaxReceiveData", res, "ret=%d", ret);
    return ret;
}

int TovkIntFaxReceivePage(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxReceivePage", "r_ips=0x%p", static_cast<void *>(args->r_ips));
    RES *res = &args->res;
    int ret = -1;
    if (async_refused(line, args->async_lp, res))
        goto out;
    if (args->r_ips == nullptr) {
        _tovk_debug(line, DEBUG_ERR, "Ips NULL");
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        goto out;
    }
    {
        // One record buffer: the FAX_DATA header and the block behind it.
        struct TOVK_PACKED {
            uint16_t type;
            uint16_t length;
            unsigned char data[kRecordData];
        } rec;
        rec.type = FAX_DATA;
        void *const saved_buf = args->buf;
        const uint32_t saved_size = args->size;
        const bool pcx = line->Cur_rcv_fmt == kPcxFormat;
        uint32_t total = 0;
        // The record holding PCX byte 10 (the last-line field): its stream
        // position and the page bytes before it.
        int64_t pcx_pos = -1, next_pos = -1;
        uint32_t pcx_before = 0;
        auto tell = [&]() {
            args_infopkt t{};
            t.ips = args->r_ips;
            return TovkIntInfopktFtell(&t);
        };
        for (;;) {
            args->buf = rec.data;
            args->size = kRecordData;
            const int n = TovkIntFaxReceiveData(line, args);
            args->buf = saved_buf;
            args->size = saved_size;
            if (n < 0)
                goto out;
            if (n == 0)
                break;
            if (total == 0 && !put_setup(line, args))
                goto out;
            if (pcx && total <= 10)
                next_pos = tell();
            rec.length = uint16_t(n + INFOPKT_HDR_LEN);
            if (!put_record(args->r_ips, reinterpret_cast<InfopktRecord *>(&rec), res)) {
                _tovk_debug(line, DEBUG_ERR, "File write error");
                goto out;
            }
            if (pcx && pcx_pos < 0 && total + uint32_t(n) > 10) {
                pcx_pos = next_pos;
                pcx_before = total;
            }
            total += uint32_t(n);
            _tovk_debug(line, DEBUG_MON, "recv'd data %d", int(total));
        }
        if (pcx && pcx_pos >= 0) {
            // ZSoft PCX header: Ymax (the last line's number) at offset 10,
            // low byte first; when the record holding byte 10 ends there,
            // byte 11 is the next record's first.
            const uint16_t last = line->last_pg_total == 0 ? 0 : uint16_t(line->last_pg_total - 1);
            line->last_pg_total = 0;
            const int64_t here = tell();
            if (here < 0) {
                tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_FILEIO);
                goto out;
            }
            const unsigned char field[2] = {uint8_t(last), uint8_t(last >> 8)};
            uint32_t done = 0;
            int64_t pos = pcx_pos;
            uint32_t at = 10 - pcx_before;
            while (done < 2 && pos < here) {
                const int k = patch_record(args->r_ips, &pos, at, field + done, 2 - done, res);
                if (k < 0)
                    goto out;
                done += uint32_t(k);
                at = 0;
            }
            args_infopkt s{};
            s.ips = args->r_ips;
            s.offset = here;
            s.origin = SEEK_SET;
            if (TovkIntInfopktFseek(&s) != 0) {
                tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_FILEIO);
                goto out;
            }
        } else if (pcx) {
            _tovk_debug(line, DEBUG_ERR, "Warning, PCX header not received, not updated.");
        }
        ret = args->expect_another;
    }
out:
    _tovk_debug_func_exit(line, "ZfkFaxReceivePage", res, "ret=%d", ret);
    return ret;
}

int TovkIntFaxReceivePages(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxReceivePages", "r_ips=0x%p", static_cast<void *>(args->r_ips));
    int ret = -1;
    if (!async_refused(line, args->async_lp, &args->res)) {
        for (;;) {
            _tovk_debug(line, DEBUG_MON, "rcv page setup");
            const int r = TovkIntFaxReceivePage(line, args);
            if (r == 1)
                continue;
            if (r == 0 && TovkIntFaxEndReception(line, args) == 0) {
                _tovk_debug(line, DEBUG_MON, "rcv done");
                ret = 0;
            }
            break;
        }
    }
    _tovk_debug_func_exit(line, "ZfkFaxReceivePages", &args->res, nullptr);
    return ret;
}

void TovkIntFaxReceive(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxReceive",
                           "r_ips=0x%p,local_id=%s,rcv_mode=%d,ecm_override=%d,override_restrict_res=%d,restrict_res=%d,"
                           "override_eff_pt_caps=%d,eff_pt_caps=%d,override_max_width=%d,max_width=%d,v34_override=%d,"
                           "override_line_compression=%d,line_compression=%d",
                           static_cast<void *>(args->r_ips), args->local_id != nullptr ? args->local_id : "(NULL)",
                           int(args->rcv_mode), args->ecm_override, args->override_restrict_res, args->restrict_res,
                           args->override_eff_pt_caps, args->eff_pt_caps, args->override_max_width, args->max_width,
                           args->v34_override, args->override_line_compression, args->line_compression);
    RES *res = &args->res;
    do {
        if (async_refused(line, args->async_lp, res))
            break;
        if (line->line_state != 2) {
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_NOTCONNECTED);
            break;
        }
        if (pyrn::fax::max_pagelist(line) != 0)
            line->Fax_result = &args->fax_res;
        if (args->local_id != nullptr && (TovkIntFaxSetLocalId(line, args) < 0 || res->status != 0))
            break;
        if (TovkIntFaxBeginReceive(line, args) < 0)
            break;
        TovkIntFaxGetRemoteInfo(line, args);
        if (res->status != 0)
            break;
        std::memcpy(args->fax_res.remote_id, args->rem_id, sizeof(args->fax_res.remote_id));
        TovkIntFaxWaitForTraining(line, args);
        if (res->status != 0)
            break;
        TovkIntFaxReceivePages(line, args);
    } while (false);
    line->Fax_result = nullptr;
    pyrn::fax::trace_fax_res_exit(line, "ZfkFaxReceive", args);
}

void TovkIntFaxSetReceiveFmt(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxSetReceiveFmt", "fmt=0x%X,force_res=%d,resolution=%u", uint32_t(args->fmt),
                           args->force_res, args->resolution);
    RES *res = &args->res;
    do {
        if (async_refused(line, args->async_lp, res))
            break;
        if (_tovk_fax_format_map(line, uint32_t(args->fmt), res, 90) < 0)
            break;
        line->Cur_rcv_fmt = static_cast<uint8_t>(args->fmt);
        if (args->force_res == 0) {
            line->Resolution_file_rcv_force = 0;
            break;
        }
        if (!line_has_cap_int(line, CAP_FAX_FORCE_RES, "CAP_FAX_FORCE_RES", res))
            break;
        const int32_t r = int32_t(args->resolution);
        if ((args->fmt == kPcxFormat && r != 1) || r < 0 || r > 10) {
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
            break;
        }
        if (r >= 2 && r <= 4 && !line_has_cap_int(line, CAP_FAX_2x4_3x3_4x4, "CAP_FAX_2x4_3x3_4x4", res))
            break;
        if (r >= 5 && !line_has_cap_int(line, CAP_FAX_OTHER_RES_COMBOS, "CAP_FAX_OTHER_RES_COMBOS", res))
            break;
        line->Resolution_file_rcv_force = uint8_t(r + 1);
    } while (false);
    _tovk_debug_func_exit(line, "ZfkFaxSetReceiveFmt", res, nullptr);
}

int TovkIntFaxEndReception(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxEndReception", nullptr);
    RES *res = &args->res;
    int ret = -1;
    if (!async_refused(line, args->async_lp, res) && pyrn::fax::wait_session_end(line, args)) {
        if (line->line_state != 0 || line->Disconnect == kHangupNormalRcv) {
            line->Disconnect = 0;
            _tovk_process_fom(line);
            ret = 0;
        } else {
            // Code 0 (a normal send's end) is no normal end of a
            // reception either: the hangup result, even with no code.
            const int code = line->Disconnect;
            _tovk_set_res_hangup_int(line, 0, res);
            if (res->status == 0)
                tovk_res_set(res, ZQ_STATUS_ERROR_HANGUP, uint32_t(code));
        }
    }
    if (ret == 0)
        _tovk_debug_func_exit(line, "ZfkFaxEndReception", res, "ret=0");
    else
        _tovk_debug_func_exit(line, "ZfkFaxEndReception", res, "ret=%d", ret);
    return ret;
}

// ---- Compatibility wrappers ----------------------------------------------------

int TovkFaxReceivePages(LINE_STRUCT *line, args_fax *args)
{
    return pyrn::fax::call(args_fax_compat_info, line, args, -1, pyrn::compat::Exit::res_only, true,
                           [&](args_fax *a) { return TovkIntFaxReceivePages(line, a); });
}
int TovkFaxReceivePage(LINE_STRUCT *line, args_fax *args)
{
    return pyrn::fax::call(args_fax_compat_info, line, args, -1, pyrn::compat::Exit::res_only, true,
                           [&](args_fax *a) { return TovkIntFaxReceivePage(line, a); });
}
int TovkFaxReceiveData(LINE_STRUCT *line, args_fax *args)
{
    return pyrn::fax::call(args_fax_compat_info, line, args, -1, pyrn::compat::Exit::full, true,
                           [&](args_fax *a) { return TovkIntFaxReceiveData(line, a); });
}
void TovkFaxSetReceiveFmt(LINE_STRUCT *line, args_fax *args)
{
    (void)pyrn::fax::call(args_fax_compat_info, line, args, 0, pyrn::compat::Exit::res_only, false,
                          [&](args_fax *a) {
                              TovkIntFaxSetReceiveFmt(line, a);
                              return 0;
                          });
}
int TovkFaxEndReception(LINE_STRUCT *line, args_fax *args)
{
    return pyrn::fax::call(args_fax_compat_info, line, args, -1, pyrn::compat::Exit::res_only, true,
                           [&](args_fax *a) { return TovkIntFaxEndReception(line, a); });
}

void TovkFaxReceive(LINE_STRUCT *line, args_fax *args)
{
    pyrn::fax::call_session(line, args, [&](args_fax *a) { TovkIntFaxReceive(line, a); });
}

}  // extern "C"
