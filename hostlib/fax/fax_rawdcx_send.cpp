// Fax transmission from files: raw fax page files (optionally headed by a
// zqg3 header that gives the page's resolution and width) and DCX files
// (PCX page images behind a table of page offsets). A file is read in
// blocks of 8048 bytes, each sent as one data block.
#include <cstring>

#include "dcx_file.h"
#include "fax_pages.h"
#include "tovk_debug.h"
#include "tovk_fax.h"
#include "tovk_rawfax.h"

using pyrn::fax::async_refused;

namespace {

constexpr uint32_t kBlock = 8048;
constexpr uint32_t kPcxFormat = 9;

// Overwrites whatever res held before, so an earlier error does not survive a call to this.
void file_error(RES *res) { tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_FILEIO); }

// The loop of the raw file send on an open stream: at most limit bytes
// (with limited), else to the end of the file.
void send_stream(LINE_STRUCT *line, args_fax *args, FILE *f, bool limited, uint32_t limit)
{
    RES *res = &args->res;
    // Cleared after the first block, because a header can stand only at the very start of the
    // data. With zqg3 at 0 no check is made and the leading bytes go out as page data.
    bool header = args->zqg3 != 0;
    uint32_t total = 0;
    unsigned char block[kBlock];
    // Each pass points args->buf and args->size at the local block. Every way out of the loop is a
    // break, so the restore below it is always reached and the caller never keeps a pointer into
    // this stack frame.
    void *const saved_buf = args->buf;
    const uint32_t saved_size = args->size;
    for (;;) {
        uint32_t want = kBlock;
        if (limited) {
            // total never exceeds limit, since each read is capped at the remainder, so the
            // unsigned subtraction cannot wrap. A limit of 20000 gives reads of 8048, 8048 and
            // 3904 bytes, then stops here; a limit of 0 sends nothing.
            if (limit - total == 0)
                break;
            if (limit - total < want)
                want = limit - total;
        }
        const size_t got = std::fread(block, 1, want, f);
        if (got == 0) {
            // A short read is still sent; only the empty read after it ends the loop. Plain end of
            // file is a normal end even when limit has not been reached, while a stream error is
            // reported.
            if (std::ferror(f) || !std::feof(f)) {
                _tovk_debug(line, DEBUG_ERR, "SendFile: file read error.");
                file_error(res);
            }
            break;
        }
        unsigned char *data = block;
        uint32_t size = uint32_t(got);
        if (header) {
            header = false;
            if (_tovk_check_zqg3(block, size)) {
                // A positive zqg3 applies the header's resolution and width before any data is
                // sent. A negative one drops the header bytes but leaves the line's strip
                // parameters as they are.
                if (args->zqg3 > 0) {
                    args_fax_strip_params s;
                    std::memset(&s, 0, sizeof(s));
                    s.fmt = uint32_t(args->fmt);
                    s.resolution = _tovk_get_res_from_zqg3(block);
                    s.width = uint32_t(_tovk_get_width_from_zqg3(block));
                    TovkIntFaxStripParams(line, &s);
                    if (s.res.status != 0) {
                        *res = s.res;
                        break;
                    }
                }
                // The header is skipped in memory rather than by another read, so the first data
                // block is shorter than the later ones by the header size.
                data += TOVK_ZQG3_HEADER_SIZE;
                size -= TOVK_ZQG3_HEADER_SIZE;
            }
        }
        args->buf = data;
        args->size = size;
        TovkIntFaxSendData(line, args);
        if (res->status != 0)
            break;
        // Counts the bytes read, header included, because limit measures the file and not the page
        // data sent.
        total += uint32_t(got);
        _tovk_debug(line, DEBUG_MON, "xmit %d", int(total));
    }
    args->buf = saved_buf;
    args->size = saved_size;
}

}  // namespace

extern "C" {

// Picks the stream and hands it to send_stream. A caller's open stream is read from its current
// position for at most open_file_size bytes and stays open; a named file is read to its end and
// closed here. Nothing is returned, so callers must look at args->res.
void TovkIntFaxSendFile(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxSendFile", "fname=%s,fmt=0x%X,use_open_file=%d,fp=0x%p,open_file_size=%lu,zqg3=%d",
                           args->fname != nullptr ? args->fname : "(NULL)", uint32_t(args->fmt), args->use_open_file,
                           static_cast<void *>(args->fp), static_cast<unsigned long>(args->open_file_size), args->zqg3);
    RES *res = &args->res;
    do {
        if (async_refused(line, args->async_lp, res))
            break;
        if (args->use_open_file) {
            if (args->fp == nullptr) {
                tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
                break;
            }
            send_stream(line, args, args->fp, true, uint32_t(uint64_t(args->open_file_size) & 0xFFFFFFFFu));
            break;
        }
        FILE *f = args->fname != nullptr ? std::fopen(args->fname, "r") : nullptr;
        if (f == nullptr) {
            file_error(res);
            break;
        }
        send_stream(line, args, f, false, 0);
        std::fclose(f);
    } while (false);
    _tovk_debug_func_exit(line, "ZfkFaxSendFile", res, nullptr);
}

// Moves on to the next page of the DCX table and prepares the line for it without sending image
// data; TovkIntFaxSendPageDCX does that. Returns 1 when a page is ready, or the zero or negative
// value of next_entry when there is none to prepare.
int TovkIntFaxNextPageDCX(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxNextPageDCX", "fp=0x%p,combine=%d,force_eom=%d", static_cast<void *>(args->fp),
                           args->combine, args->force_eom);
    RES *res = &args->res;
    int ret = -1;
    uint32_t offset = 0;
    do {
        if (async_refused(line, args->async_lp, res))
            break;
        if (args->fp == nullptr) {
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
            break;
        }
        const int e = pyrn::dcx::next_entry(args->fp, &offset, res);
        if (e <= 0) {
            ret = e;
            break;
        }
        // The page already on the line is closed only when one is pending and combine is 0.
        // Otherwise the next image follows without a page change. The three fields set here are
        // not restored, so the caller finds them changed.
        if (args->combine == 0 && line->Need_end_of_page) {
            args->resolution = 1;
            args->width = 0;
            args->bft_file = 0;
            TovkIntFaxNextPageRaw(line, args);
            if (res->status != 0)
                break;
        }
        // A separate zeroed structure carries the PCX settings, leaving the caller's args alone;
        // only a failed result is copied back.
        args_fax_strip_params s;
        std::memset(&s, 0, sizeof(s));
        s.fmt = kPcxFormat;
        s.resolution = 1;
        s.width = 0;
        TovkIntFaxStripParams(line, &s);
        if (s.res.status != 0) {
            *res = s.res;
            break;
        }
        ret = 1;
    } while (false);
    if (ret == 0 || ret == 1)
        _tovk_debug_func_exit(line, "ZfkFaxNextPageDCX", res, ret == 0 ? "ret=0" : "ret=1");
    else
        _tovk_debug_func_exit(line, "ZfkFaxNextPageDCX", res, "ret=%d", ret);
    return ret;
}

// Sends one page by lending the caller's args to TovkIntFaxSendFile as a limited send of length
// bytes. It sets no strip parameters itself, which is the job of TovkIntFaxNextPageDCX.
int TovkIntFaxSendPageDCX(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxSendPageDCX", "fp=0x%p", static_cast<void *>(args->fp));
    RES *res = &args->res;
    int ret = -1;
    do {
        if (async_refused(line, args->async_lp, res))
            break;
        if (args->fp == nullptr) {
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
            break;
        }
        // A table entry inside the table or past the file's end sends
        // nothing: (2, 2).
        uint32_t offset, length;
        long next;
        if (pyrn::dcx::page_extent(args->fp, &offset, &length, &next, res) != 0)
            break;
        // These fields are borrowed for the nested call and put back whether or not it succeeds,
        // so the same args can serve the next page.
        const int32_t fmt = args->fmt, use_open = args->use_open_file, zqg3 = args->zqg3;
        const int64_t open_size = args->open_file_size;
        args->fmt = int32_t(kPcxFormat);
        args->use_open_file = 1;
        args->open_file_size = length;
        // With zqg3 at 0 the image's first bytes are never tested for, or stripped as, a raw page
        // header.
        args->zqg3 = 0;
        TovkIntFaxSendFile(line, args);
        args->fmt = fmt;
        args->use_open_file = use_open;
        args->open_file_size = open_size;
        args->zqg3 = zqg3;
        // The send leaves the stream somewhere in or after the image data. It is moved to the
        // position page_extent gave, even after a failed send, and a failed seek makes the call
        // return -1.
        if (std::fseek(args->fp, next, SEEK_SET) != 0) {
            file_error(res);
            break;
        }
        ret = res->status == 0 ? 0 : -1;
    } while (false);
    if (ret == 0)
        _tovk_debug_func_exit(line, "ZfkFaxSendPageDCX", res, "ret=0");
    else
        _tovk_debug_func_exit(line, "ZfkFaxSendPageDCX", res, "ret=%d", ret);
    return ret;
}

// ---- Compatibility wrappers ----------------------------------------------------

void TovkFaxSendFile(LINE_STRUCT *line, args_fax *args)
{
    (void)pyrn::fax::call(args_fax_compat_info, line, args, 0, pyrn::compat::Exit::res_only, true,
                          [&](args_fax *a) {
                              // The work is done on the structure handed to the lambda, not on the
                              // captured args. The inner function returns nothing, so the 0 only
                              // satisfies the wrapper and is discarded.
                              TovkIntFaxSendFile(line, a);
                              return 0;
                          });
}

int TovkFaxNextPageDCX(LINE_STRUCT *line, args_fax *args)
{
    return pyrn::fax::call(args_fax_compat_info, line, args, -1, pyrn::compat::Exit::res_only, true,
                           [&](args_fax *a) { return TovkIntFaxNextPageDCX(line, a); });
}

int TovkFaxSendPageDCX(LINE_STRUCT *line, args_fax *args)
{
    // Unlike the file send, the inner return value is passed on here, with -1 given to the wrapper
    // as its failure value.
    return pyrn::fax::call(args_fax_compat_info, line, args, -1, pyrn::compat::Exit::res_only, true,
                           [&](args_fax *a) { return TovkIntFaxSendPageDCX(line, a); });
}

}  // extern "C"
