// Fax from and to TIFF Class F files, one page per call. Sending checks
// each page's IFD against what a fax session carries (TIFF Class F: group 3
// or group 4 coding, bilevel min-is-white, the fax widths) and derives the
// strip format, resolution code and width code from it; the image goes out
// block by block, and a strip that ends in an end code (RTC of T.4
// section 4.1.4, or EOFB of T.6 section 2.4.1.1) has the strip announced
// again before the next one. Receiving fills a fixed IFD for every page and
// keeps the page numbers of the whole file up to date (PageNumber, tag 297).
#include <cstdlib>
#include <cstring>

#include "fax_pages.h"
#include "tiff_handle.h"
#include "tovk_debug.h"
#include "tovk_fax.h"
#include "tovk_tiff.h"

using pyrn::fax::async_refused;

namespace {

constexpr uint32_t kBlock = 8048;
constexpr int kHoldupState = 9;

bool deferred(const LINE_STRUCT *line) { return (line->Holdup_mode & 1) && line->line_state != kHoldupState; }

uint32_t entry_number(const tovk_ifd_entry *e)
{
    return e->type == TIFF_TYPE_SHORT ? uint32_t(e->value & 0xFFFF) : uint32_t(e->value);
}

int send_width_code(uint32_t w)
{
    switch (w) {
    case 864: case 1728: case 2592: case 3456: case 5184: case 10368:
        return 0;
    case 1024: case 2048: case 3072: case 4096: case 6144: case 12288:
        return 1;
    case 1216: case 2432: case 3648: case 4864: case 7296: case 14592:
        return 2;
    default:
        return -1;
    }
}

// The state of the IFD check of a page to send.
struct SendCheck {
    LINE_STRUCT *line;
    int strip_format;
    int width_code;
    tovk_ifd_entry x, y, unit;
};

int check_entry(TOVK_TIFF *, void *entry, void *arg)
{
    auto *c = static_cast<SendCheck *>(arg);
    if (entry == nullptr)
        return 0;
    const auto *e = static_cast<const tovk_ifd_entry *>(entry);
    const uint32_t v = entry_number(e);
    switch (e->tag) {
    case TIFFTAG_IMAGEWIDTH:
        c->width_code = send_width_code(v);
        if (c->width_code < 0) {
            _tovk_debug(c->line, DEBUG_ERR, "Invalid image width %d", int(v));
            return 1;
        }
        break;
    case TIFFTAG_BITSPERSAMPLE:
        // One value per sample: more than one value is more than one
        // sample per pixel, whatever SamplesPerPixel says.
        if (e->count != 1) {
            _tovk_debug(c->line, DEBUG_ERR, "Invalid samples per pixel %d", int(e->count));
            return 1;
        }
        if (v != 1) {
            _tovk_debug(c->line, DEBUG_ERR, "Invalid bits per sample %d", int(v));
            return 1;
        }
        break;
    case TIFFTAG_SAMPLESPERPIXEL:
        if (v != 1) {
            _tovk_debug(c->line, DEBUG_ERR, "Invalid samples per pixel %d", int(v));
            return 1;
        }
        break;
    case TIFFTAG_PHOTOMETRIC:
        // The board sends the coded lines as they stand, and T.4 codes 0 as
        // white: a min-is-black page (1) would reach the far end inverted.
        if (v != 0) {
            _tovk_debug(c->line, DEBUG_ERR, "Invalid photometric interpretation %d", int(v));
            return 1;
        }
        break;
    case TIFFTAG_COMPRESSION:
        if (v != 3 && v != 4) {
            _tovk_debug(c->line, DEBUG_ERR, "Invalid compression type %d", int(v));
            return 1;
        }
        if (v == 4)
            c->strip_format += 16;
        break;
    case TIFFTAG_FILLORDER:
        if (v != 1 && v != 2) {
            _tovk_debug(c->line, DEBUG_ERR, "Invalid fill order %d", int(v));
            return 1;
        }
        if (v == 2)
            c->strip_format += 1;
        break;
    case TIFFTAG_XRESOLUTION:
    case TIFFTAG_YRESOLUTION:
        if (e->type != TIFF_TYPE_RATIONAL || e->value == 0) {
            _tovk_debug(c->line, DEBUG_ERR, e->tag == TIFFTAG_XRESOLUTION ? "Invalid x resolution field"
                                                                          : "Invalid y resolution field");
            return 1;
        }
        (e->tag == TIFFTAG_XRESOLUTION ? c->x : c->y) = *e;
        break;
    case TIFFTAG_T4OPTIONS:
        // Group 3 only: bit 0 two-dimensional coding, bit 2 fill bits
        // before EOL; uncompressed mode (bit 1) cannot be sent.
        if (c->strip_format < 4) {
            if (v & ~5u) {
                _tovk_debug(c->line, DEBUG_ERR, "Invalid group 3 options %d", int(v));
                return 1;
            }
            if (v & 1)
                c->strip_format += 4;
            if (v & 4)
                c->strip_format += 2;
        }
        break;
    case TIFFTAG_RESOLUTIONUNIT:
        if (v != 2 && v != 3) {
            _tovk_debug(c->line, DEBUG_ERR, "Invalid resolution unit %d", int(v));
            return 1;
        }
        c->unit = *e;
        break;
    default:
        break;
    }
    return 0;
}

// The next page's IFD of a file to send: 0 page ready, -1 no further
// page, 1 failure (result set).
int st_read_ifd(LINE_STRUCT *line, args_fax *args, tovk_tiff *tp)
{
    tp->resolution_code = 0;
    tp->width_code = 0;
    tp->strip_format = 0;
    SendCheck c{line, 0, 0, {}, {}, {}};
    args_tiff t;
    std::memset(&t, 0, sizeof(t));
    t.tp = tp;
    t.func = check_entry;
    t.arg = &c;
    tp->flags |= TOVK_TIFF_FLAG_LONG_ENTRIES;
    const int r = TovkIntTiffReadIFD(&t);
    tp->flags &= ~TOVK_TIFF_FLAG_LONG_ENTRIES;
    if (r == 0)
        return -1;
    if (r < 0) {
        _tovk_debug(line, DEBUG_ERR, "Error reading IFD");
        if (t.res.status == ZQ_STATUS_USER_TERMINATED)
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FILEFORMAT);
        else
            args->res = t.res;
        return 1;
    }
    args_tiff rr;
    std::memset(&rr, 0, sizeof(rr));
    rr.tp = tp;
    rr.horiz_ifd_field = &c.x;
    rr.vert_ifd_field = &c.y;
    rr.res_unit = c.unit.tag != 0 ? entry_number(&c.unit) : 2;
    const int code = TovkIntTiffReadRes(&rr);
    if (code < 0) {
        _tovk_debug(line, DEBUG_ERR, "Invalid resolution value");
        args->res = rr.res;
        return 1;
    }
    tp->resolution_code = code;
    tp->width_code = c.width_code;
    tp->strip_format = c.strip_format;
    return 0;
}

bool announce(LINE_STRUCT *line, args_fax *args, const tovk_tiff *tp)
{
    args_fax_strip_params s;
    std::memset(&s, 0, sizeof(s));
    s.fmt = uint32_t(tp->strip_format);
    s.resolution = tp->resolution_code;
    s.width = uint32_t(tp->width_code);
    TovkIntFaxStripParams(line, &s);
    if (s.res.status == 0)
        return true;
    args->res = s.res;
    return false;
}

// The end code at the end of a block (the strip's last bytes), with up to
// 15 bytes kept from the block before it.
class EndCode {
public:
    explicit EndCode(int format) : format_(format) {}

    // Whether the block ends in an end code; keeps its tail otherwise.
    bool check(const unsigned char *b, uint32_t n)
    {
        if (format_ >= 16 && format_ <= 19)
            return check_t6(b, n);
        if (format_ >= 0 && format_ <= 7)
            return check_g3(b, n);
        return false;
    }

private:
    // The bytes to examine: the block without its trailing zero bytes, the
    // kept bytes in front when few remain. w[0..len) holds them.
    uint32_t window(const unsigned char *b, uint32_t n, uint32_t few, unsigned char *w)
    {
        uint32_t m = n;
        while (m > 0 && b[m - 1] == 0)
            --m;
        uint32_t len = 0;
        if (m <= few) {
            std::memcpy(w, kept_, kept_len_);
            len = kept_len_;
        }
        const uint32_t take = m < 16 ? m : 16;
        std::memcpy(w + len, b + m - take, take);
        return len + take;
    }
    void keep(const unsigned char *b, uint32_t n, uint32_t most)
    {
        kept_len_ = n < most ? n : most;
        std::memcpy(kept_, b + n - kept_len_, kept_len_);
    }
    uint8_t byte(uint8_t v) const { return (format_ & 1) ? pyrn::tiff::reverse_bits(v) : v; }

    // EOFB: two EOLs, 000000000001 000000000001, on any bit position.
    bool check_t6(const unsigned char *b, uint32_t n)
    {
        unsigned char w[32];
        const uint32_t len = window(b, n, 3, w);
        uint32_t word = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t at = len >= 4 - i ? len - (4 - i) : UINT32_MAX;  // before the start: 0
            word = word << 8 | (at == UINT32_MAX ? 0u : byte(w[at]));
        }
        for (int shift = 0; shift < 8; ++shift) {
            if (((word >> shift) & 0xFFFFFF) == 0x001001) {
                kept_len_ = 0;
                return true;
            }
        }
        keep(b, n, 3);
        return false;
    }

    // RTC: six EOLs; three in a row (each 11 or more zero bits before its
    // 1, fill bits included) end the block.
    bool check_g3(const unsigned char *b, uint32_t n)
    {
        unsigned char w[32];
        const uint32_t len = window(b, n, 15, w);
        int gaps = 0;
        bool counting = false;
        uint32_t zeros = 0;
        for (uint32_t i = len; i-- > 0;) {
            const uint8_t v = byte(w[i]);
            for (int bit = 0; bit < 8; ++bit) {
                if ((v >> bit) & 1) {
                    if (counting) {
                        if (zeros < 11)
                            goto done;
                        if (++gaps == 3) {
                            kept_len_ = 0;
                            return true;
                        }
                    }
                    counting = true;
                    zeros = 0;
                } else if (counting) {
                    ++zeros;
                }
            }
        }
    done:
        keep(b, n, 15);
        return false;
    }

    int format_;
    unsigned char kept_[16] = {};
    uint32_t kept_len_ = 0;
};

// Entries of a received page's IFD (before the optional ones).
struct Template {
    uint16_t tag, type;
};
constexpr Template kReceiveIfd[] = {
    {TIFFTAG_NEWSUBFILETYPE, TIFF_TYPE_LONG}, {TIFFTAG_IMAGEWIDTH, TIFF_TYPE_LONG},
    {TIFFTAG_IMAGELENGTH, TIFF_TYPE_LONG},    {TIFFTAG_BITSPERSAMPLE, TIFF_TYPE_SHORT},
    {TIFFTAG_COMPRESSION, TIFF_TYPE_SHORT},   {TIFFTAG_PHOTOMETRIC, TIFF_TYPE_SHORT},
    {TIFFTAG_FILLORDER, TIFF_TYPE_SHORT},     {TIFFTAG_STRIPOFFSETS, TIFF_TYPE_LONG},
    {TIFFTAG_SAMPLESPERPIXEL, TIFF_TYPE_SHORT}, {TIFFTAG_ROWSPERSTRIP, TIFF_TYPE_LONG},
    {TIFFTAG_STRIPBYTECOUNTS, TIFF_TYPE_LONG}, {TIFFTAG_XRESOLUTION, TIFF_TYPE_RATIONAL},
    {TIFFTAG_YRESOLUTION, TIFF_TYPE_RATIONAL}, {TIFFTAG_T4OPTIONS, TIFF_TYPE_LONG},
    {TIFFTAG_RESOLUTIONUNIT, TIFF_TYPE_SHORT}, {TIFFTAG_PAGENUMBER, TIFF_TYPE_SHORT},
    {TIFFTAG_BADFAXLINES, TIFF_TYPE_SHORT},   {TIFFTAG_CLEANFAXDATA, TIFF_TYPE_SHORT},
};
static_assert(sizeof(kReceiveIfd) / sizeof(kReceiveIfd[0]) == 18, "18 entries of a received page");

// The lines of a received group-3 page counted from its data, for a page
// whose line count the board never gave (the session ended inside it, or
// it reported none): a line is data closed by an EOL (eleven or more zero
// bits and a one, T.4 section 4.1.2), so the EOLs of RTC, which close no
// data, and a last line cut short before its EOL are not counted. In
// two-dimensional coding the tag bit after each EOL is no data.
class LineCounter {
public:
    explicit LineCounter(int format)
        : group3_(format >= 0 && format <= 7), reversed_(format & 1), two_d_(format & 4)
    {
    }
    uint32_t lines() const { return lines_; }
    void add(const unsigned char *b, uint32_t n)
    {
        if (!group3_)
            return;
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t v = b[i];
            if (v == 0 && !tag_next_) {
                zeros_ = zeros_ + 8 > kEolZeros ? kEolZeros : zeros_ + 8;
                continue;
            }
            for (int k = 0; k < 8; ++k) {
                const bool one = reversed_ ? (v >> k) & 1 : (v >> (7 - k)) & 1;
                if (tag_next_) {
                    tag_next_ = false;
                    continue;
                }
                if (!one) {
                    if (zeros_ < kEolZeros)
                        ++zeros_;
                    continue;
                }
                if (zeros_ >= kEolZeros) {
                    if (data_ && lines_ < UINT16_MAX)
                        ++lines_;
                    data_ = false;
                    tag_next_ = two_d_;
                } else {
                    data_ = true;
                }
                zeros_ = 0;
            }
        }
    }

private:
    static constexpr uint32_t kEolZeros = 11;
    bool group3_, reversed_, two_d_;
    uint32_t zeros_ = 0;     // zero bits in a row, at most kEolZeros
    bool data_ = false;      // a one bit of line data since the last EOL
    bool tag_next_ = false;  // the next bit is the tag bit after an EOL
    uint32_t lines_ = 0;
};

// PageNumber's second value (pages in the document) in every IFD of the
// file. An IFD chain that comes back to an IFD already visited ends the
// rewrite as a failure.
bool rewrite_page_counts(tovk_tiff *tp)
{
    tovk_tiff walk;
    std::memset(&walk, 0, sizeof(walk));
    walk.file = tp->file;
    bool ok = true;
    uint64_t link = 4;
    for (;;) {
        uint32_t offset;
        if (!pyrn::tiff::seek(tp->file, link) || !pyrn::tiff::read_u32(&walk, &offset)) {
            ok = false;
            break;
        }
        if (offset == 0)
            break;
        uint16_t n;
        if (!pyrn::tiff::note_ifd(&walk, offset) || !pyrn::tiff::seek(tp->file, offset) ||
            !pyrn::tiff::read_u16(&walk, &n)) {
            ok = false;
            break;
        }
        bool found = false;
        for (uint32_t i = 0; i < n && ok; ++i) {
            const uint64_t pos = uint64_t(offset) + 2 + 12 * uint64_t(i);
            uint16_t tag;
            if (!pyrn::tiff::seek(tp->file, pos) || !pyrn::tiff::read_u16(&walk, &tag)) {
                ok = false;
                break;
            }
            if (tag == TIFFTAG_PAGENUMBER) {
                found = true;
                ok = pyrn::tiff::seek(tp->file, pos + 10) &&
                     pyrn::tiff::write_u16(tp->file, uint16_t(tp->pages_written));
                break;
            }
        }
        if (!ok || !found) {
            ok = false;
            break;
        }
        link = uint64_t(offset) + 2 + 12 * uint64_t(n);
    }
    std::free(walk.seen);
    if (std::fflush(tp->file) != 0 || std::fseek(tp->file, 0, SEEK_END) != 0)
        ok = false;
    return ok;
}

// Appends an optional entry; an ASCII text longer than 4 bytes goes into
// the file on an even offset.
bool add_optional(tovk_tiff *tp, const tovk_tiff_field &f)
{
    tovk_ifd_entry e{f.tag, f.type, f.count, f.value};
    if (f.type == TIFF_TYPE_ASCII) {
        const char *text = reinterpret_cast<const char *>(uintptr_t(f.value));
        if (text == nullptr)
            return false;
        const size_t len = std::strlen(text) + 1;
        if (len <= 4) {
            uint32_t v = 0;
            std::memcpy(&v, text, len);
            e.value = v;
        } else {
            const long at = pyrn::tiff::seek_end_aligned(tp->file);
            if (at < 0 || std::fwrite(text, 1, len, tp->file) != len)
                return false;
            e.value = uint64_t(at);
        }
    }
    args_tiff t;
    std::memset(&t, 0, sizeof(t));
    t.tp = tp;
    t.ifd_field = &e;
    return TovkIntTiffWriteIFD(&t) == 0;
}

}  // namespace

extern "C" {

void TovkIntFaxBeginSendTiff(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxBeginSendTiff", "s_tp=0x%p,xmit_mode=%u,ecm_override=%d", args->s_tp,
                           args->xmit_mode, args->ecm_override);
    RES *res = &args->res;
    auto *tp = static_cast<tovk_tiff *>(args->s_tp);
    do {
        if (async_refused(line, args->async_lp, res))
            break;
        if (tp == nullptr) {
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
            break;
        }
        if (!deferred(line)) {
            const int r = st_read_ifd(line, args, tp);
            if (r == -1)
                tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_FILEFORMAT);
            if (r != 0)
                break;
        }
        args->resolution = uint32_t(tp->resolution_code);
        args->width = uint32_t(tp->width_code);
        args->bft_file = 0;
        TovkIntFaxBeginSendRaw(line, args);
    } while (false);
    _tovk_debug_func_exit(line, "ZfkFaxBeginSendTiff", res, nullptr);
}

void TovkIntFaxBeginTiff(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxBeginTiff", "oa_flag=%d,s_tp=0x%p,r_tp=0x%p,xmit_mode=%u,rcv_mode=%u,ecm_override=%d",
                           args->oa_flag, args->s_tp, args->r_tp, args->xmit_mode, args->rcv_mode, args->ecm_override);
    RES *res = &args->res;
    auto *tp = static_cast<tovk_tiff *>(args->s_tp);
    do {
        if (async_refused(line, args->async_lp, res))
            break;
        uint32_t resolution = 0, width = 0;
        if (tp != nullptr && !deferred(line)) {
            const int r = st_read_ifd(line, args, tp);
            if (r == -1)
                tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_FILEFORMAT);
            if (r != 0)
                break;
            resolution = uint32_t(tp->resolution_code);
            width = uint32_t(tp->width_code);
        }
        args->resolution = resolution;
        args->width = width;
        args->can_send = tp != nullptr;
        args->can_receive = args->r_tp != nullptr;
        args->bft_file = 0;
        TovkIntFaxBeginRaw(line, args);
    } while (false);
    _tovk_debug_func_exit(line, "ZfkFaxBeginTiff", res, nullptr);
}

int TovkIntFaxNextPageTiff(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxNextPageTiff", "s_tp=0x%p,combine=%d,force_eom=%d", args->s_tp, args->combine,
                           args->force_eom);
    RES *res = &args->res;
    auto *tp = static_cast<tovk_tiff *>(args->s_tp);
    int ret = -1;
    do {
        if (async_refused(line, args->async_lp, res))
            break;
        if (tp == nullptr) {
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
            break;
        }
        if (line->Need_end_of_page == 0 && args->combine == 0) {
            ret = 1;  // the first page, read by the session's begin
            break;
        }
        if (args->combine == 0 || tp->resolution_code < 0) {
            const int r = st_read_ifd(line, args, tp);
            if (r != 0) {
                ret = r < 0 ? 0 : -1;
                break;
            }
        }
        if (args->combine == 0) {
            args->resolution = uint32_t(tp->resolution_code);
            args->width = uint32_t(tp->width_code);
            args->bft_file = 0;
            TovkIntFaxNextPageRaw(line, args);
            if (res->status != 0)
                break;
        }
        if (!announce(line, args, tp))
            break;
        ret = 1;
    } while (false);
    _tovk_debug_func_exit(line, "ZfkFaxNextPageTiff", res, "ret=%d", ret);
    return ret;
}

int TovkIntFaxSendPageTiff(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxSendPageTiff", "s_tp=0x%p", args->s_tp);
    RES *res = &args->res;
    auto *tp = static_cast<tovk_tiff *>(args->s_tp);
    int ret = -1;
    do {
        if (async_refused(line, args->async_lp, res))
            break;
        if (tp == nullptr) {
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
            break;
        }
        const int fmt = tp->strip_format;
        EndCode end(fmt);
        unsigned char block[kBlock];
        void *const saved_buf = args->buf;
        const uint32_t saved_size = args->size;
        uint32_t sent = 0;
        bool again = false, any = false;
        for (;;) {
            args_tiff t;
            std::memset(&t, 0, sizeof(t));
            t.tp = tp;
            t.buf = block;
            t.size = kBlock;
            const int n = TovkIntTiffReadImage(&t);
            if (n <= 0) {
                *res = t.res;
                break;
            }
            if (again) {
                again = false;
                if (!announce(line, args, tp))
                    break;
            }
            args->buf = block;
            args->size = uint32_t(n);
            args->fmt = fmt;
            TovkIntFaxSendData(line, args);
            if (res->status != 0)
                break;
            any = true;
            sent += uint32_t(n);
            _tovk_debug(line, DEBUG_MON, "xmit %d", int(sent));
            again = end.check(block, uint32_t(n));
        }
        args->buf = saved_buf;
        args->size = saved_size;
        tp->resolution_code = -1;
        tp->width_code = -1;
        if (!any && res->status == 0)
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_FILEFORMAT);  // a page without image data
        ret = res->status == 0 ? 0 : -1;
    } while (false);
    _tovk_debug_func_exit(line, "ZfkFaxSendPageTiff", res, "ret=%d", ret);
    return ret;
}

int TovkIntFaxRcvPageTiff(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxRcvPageTiff", "r_tp=0x%p,opt_tags=0x%p,num_opt_tags=%u,compat_width=%d",
                           args->r_tp, static_cast<void *>(args->opt_tags), args->num_opt_tags, args->compat_width);
    RES *res = &args->res;
    auto *tp = static_cast<tovk_tiff *>(args->r_tp);
    int ret = -1;
    do {
        if (async_refused(line, args->async_lp, res))
            break;
        if (tp == nullptr) {
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
            break;
        }
        // TIFF Class F holds group 3 with byte-aligned EOLs or group 4.
        int fmt = line->Cur_rcv_fmt;
        if ((fmt >= 9 && fmt <= 15) || fmt > 19)
            fmt = 2;
        else if (!(fmt & 2))
            fmt |= 2;
        if (fmt != line->Cur_rcv_fmt) {
            const int32_t saved_fmt = args->fmt, saved_force = args->force_res;
            const uint32_t saved_res = args->resolution;
            args->fmt = fmt;
            args->force_res = line->Resolution_file_rcv_force != 0;
            if (args->force_res)
                args->resolution = uint32_t(line->Resolution_file_rcv_force - 1);
            TovkIntFaxSetReceiveFmt(line, args);
            args->fmt = saved_fmt;
            args->force_res = saved_force;
            args->resolution = saved_res;
            if (res->status != 0)
                break;
        }
        line->last_pg_total = 0;
        line->last_pg_bad = 0;
        unsigned char block[kBlock];
        void *const saved_buf = args->buf;
        const uint32_t saved_size = args->size;
        uint32_t total = 0;
        bool failed = false;
        LineCounter counter(line->Cur_rcv_fmt);
        int n;
        for (;;) {
            args->buf = block;
            args->size = kBlock;
            n = TovkIntFaxReceiveData(line, args);
            tp->resolution_code = int(args->resolution);
            tp->width_code = int(args->width);
            if (n <= 0)
                break;
            total += uint32_t(n);
            counter.add(block, uint32_t(n));
            _tovk_debug(line, DEBUG_MON, "recv'd data %d", int(total));
            args_tiff w;
            std::memset(&w, 0, sizeof(w));
            w.tp = tp;
            w.buf = block;
            w.size = uint32_t(n);
            if (TovkIntTiffWriteImage(&w) != 0) {
                failed = true;
                if (res->status == 0)
                    tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_FILEIO);
                break;
            }
        }
        args->buf = saved_buf;
        args->size = saved_size;
        // A page without data is not completed, but the pages before it
        // get their counts below.
        bool complete = total != 0;
        if (!complete) {
            if (n == 0)
                tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_FILEIO);
            failed = true;
        }
        // ImageLength and RowsPerStrip are the page's lines, never 0 (no TIFF
        // reader takes a page of no rows): the board's count, else the lines
        // counted in a group-3 page's data. A page with neither is left out
        // of the file's pages, its bytes unreferenced.
        uint32_t lines = line->last_pg_total;
        if (complete && lines == 0)
            lines = counter.lines();
        if (complete && lines == 0) {
            pyrn::tiff::abandon_page(tp);
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_FILEFORMAT);
            failed = true;
            complete = false;
        }
        if (complete) {
            if (n < 0)
                failed = true;
            else if (!failed && line->last_pg_total == 0 && pyrn::fax::allow_zero_lines(line) != 1) {
                tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_FILEFORMAT);
                failed = true;
            }
            // Complete the page.
            const uint32_t rc = uint32_t(tp->resolution_code), wc = uint32_t(tp->width_code);
            uint32_t width = 1728;
            if (rc > 10)
                _tovk_debug(line, DEBUG_MON, "TIFF - invalid resolution %u on receive.\n", rc);
            else if (wc > 2)
                _tovk_debug(line, DEBUG_MON, "TIFF - invalid width %u on receive.\n", wc);
            else
                width = args->compat_width ? tovk_tiff_page_width(0, int(wc)) : tovk_tiff_page_width(int(rc), int(wc));
            args_tiff r;
            std::memset(&r, 0, sizeof(r));
            r.tp = tp;
            r.resolution = int32_t(rc <= 10 ? rc : 0);
            TovkIntTiffWriteRes(&r);
            bool written = r.res.status == 0;
            if (written) {
                const int f = line->Cur_rcv_fmt;
                const bool t6 = f >= 16 && f <= 19;
                const uint16_t pages = uint16_t(tp->pages_written);
                const uint64_t values[18] = {
                    2, width, lines, 1, t6 ? 4u : 3u, 0, (f & 1) ? 2u : 1u, 0, 1, lines, 0,
                    r.horiz_offset, r.vert_offset, t6 ? 0u : (f >= 4 && f <= 7) ? 5u : 4u, 2,
                    uint64_t(pages) | uint64_t(uint16_t(pages + 1)) << 16, line->last_pg_bad,
                    // Class F: 1 "regenerated" when the page had bad lines.
                    line->last_pg_bad != 0 ? 1u : 0u};
                for (size_t i = 0; written && i < 18; ++i) {
                    tovk_ifd_entry e{kReceiveIfd[i].tag, kReceiveIfd[i].type, 1, values[i]};
                    if (e.tag == TIFFTAG_PAGENUMBER)
                        e.count = 2;
                    if (e.tag == TIFFTAG_T4OPTIONS && t6)
                        e.tag = TIFFTAG_T6OPTIONS;
                    args_tiff a;
                    std::memset(&a, 0, sizeof(a));
                    a.tp = tp;
                    a.ifd_field = &e;
                    written = TovkIntTiffWriteIFD(&a) == 0;
                }
                for (uint32_t i = 0; written && args->opt_tags != nullptr && i < args->num_opt_tags; ++i)
                    written = add_optional(tp, args->opt_tags[i]);
                args_tiff a;
                std::memset(&a, 0, sizeof(a));
                a.tp = tp;
                if (written)
                    written = TovkIntTiffWriteIFD(&a) == 0;
            }
            if (!written) {
                failed = true;
                if (res->status == 0)
                    tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_FILEIO);
            }
        }
        if (failed || args->expect_another == 0) {
            if (!rewrite_page_counts(tp) && !failed) {
                failed = true;
                tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_FILEIO);
                rewrite_page_counts(tp);
            }
        }
        ret = failed ? -1 : args->expect_another;
    } while (false);
    _tovk_debug_func_exit(line, "ZfkFaxRcvPageTiff", res, "ret=%d", ret);
    return ret;
}

// ---- Compatibility wrappers ----------------------------------------------------

void TovkFaxBeginSendTiff(LINE_STRUCT *line, args_fax *args)
{
    (void)pyrn::fax::call(args_fax_compat_info, line, args, 0, pyrn::compat::Exit::res_only, true,
                          [&](args_fax *a) {
                              TovkIntFaxBeginSendTiff(line, a);
                              return 0;
                          });
}
void TovkFaxBeginTiff(LINE_STRUCT *line, args_fax *args)
{
    (void)pyrn::fax::call(args_fax_compat_info, line, args, 0, pyrn::compat::Exit::res_only, true,
                          [&](args_fax *a) {
                              TovkIntFaxBeginTiff(line, a);
                              return 0;
                          });
}
int TovkFaxNextPageTiff(LINE_STRUCT *line, args_fax *args)
{
    return pyrn::fax::call(args_fax_compat_info, line, args, -1, pyrn::compat::Exit::res_only, true,
                           [&](args_fax *a) { return TovkIntFaxNextPageTiff(line, a); });
}
int TovkFaxSendPageTiff(LINE_STRUCT *line, args_fax *args)
{
    return pyrn::fax::call(args_fax_compat_info, line, args, -1, pyrn::compat::Exit::res_only, true,
                           [&](args_fax *a) { return TovkIntFaxSendPageTiff(line, a); });
}
int TovkFaxRcvPageTiff(LINE_STRUCT *line, args_fax *args)
{
    return pyrn::fax::call(args_fax_compat_info, line, args, -1, pyrn::compat::Exit::res_only, true,
                           [&](args_fax *a) { return TovkIntFaxRcvPageTiff(line, a); });
}

}  // extern "C"
