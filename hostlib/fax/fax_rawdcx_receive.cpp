// Fax reception into files: one page per call into a raw fax page file
// (optionally headed by a zqg3 header that records the page's resolution,
// width and line count) or as the next PCX page of a DCX file. Pages come
// through the block receive, 8048 bytes at a time.
#include <cstring>

#include "dcx_file.h"
#include "fax_pages.h"
#include "rawfax_file.h"
#include "tovk_debug.h"
#include "tovk_fax.h"
#include "tovk_rawfax.h"

using pyrn::fax::async_refused;

namespace {

constexpr uint32_t kBlock = 8048;
constexpr uint8_t kPcxFormat = 9;

void file_error(RES *res)
{
    // A file error never replaces an error already reported.
    if (res->status == ZQ_STATUS_OK)
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_FILEIO);
}

// One page into f from its current position (start: where the page's data
// begins when no header is written).
void receive_into(LINE_STRUCT *line, args_fax *args, FILE *f, long start)
{
    RES *res = &args->res;
    const bool header = args->zqg3 == 1;
    unsigned char block[kBlock];
    void *const saved_buf = args->buf;
    const uint32_t saved_size = args->size;
    long header_pos = -1, data_start = start;
    uint32_t total = 0;
    bool got_data = false;
    for (;;) {
        args->buf = block;
        args->size = kBlock;
        const int n = TovkIntFaxReceiveData(line, args);
        if (n <= 0)
            break;
        if (!got_data && header) {
            unsigned char h[TOVK_ZQG3_HEADER_SIZE];
            pyrn::rawfax::make_header(h, int(args->resolution), int(args->width));
            header_pos = std::ftell(f);
            if (header_pos < 0 || std::fwrite(h, 1, sizeof(h), f) != sizeof(h)) {
                file_error(res);
                header_pos = -1;
                break;
            }
            data_start = header_pos + TOVK_ZQG3_HEADER_SIZE;
        }
        got_data = true;
        if (std::fwrite(block, 1, size_t(n), f) != size_t(n)) {
            file_error(res);
            break;
        }
        total += uint32_t(n);
        _tovk_debug(line, DEBUG_MON, "recv'd data %d", int(total));
    }
    args->buf = saved_buf;
    args->size = saved_size;
    // The page written so far stays; its header and PCX line count are
    // completed whatever ended it.
    const bool pcx = line->Cur_rcv_fmt == kPcxFormat;
    const uint16_t lines = line->last_pg_total;
    if (pcx)
        line->last_pg_total = 0;
    pyrn::rawfax::finish_page(f, header_pos, data_start, lines, pcx, got_data, res);
}

}  // namespace

extern "C" {

void TovkIntFaxReceiveFile(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxReceiveFile", "fname=%s,use_open_file=%d,fp=0x%p,zqg3=%d",
                           args->fname != nullptr ? args->fname : "(NULL)", args->use_open_file,
                           static_cast<void *>(args->fp), args->zqg3);
    RES *res = &args->res;
    do {
        if (async_refused(line, args->async_lp, res))
            break;
        if (args->use_open_file) {
            if (args->fp == nullptr) {
                tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
                break;
            }
            const long at = std::ftell(args->fp);
            if (at < 0) {
                file_error(res);
                break;
            }
            receive_into(line, args, args->fp, at);
            break;
        }
        FILE *f = args->fname != nullptr ? std::fopen(args->fname, "w+") : nullptr;
        if (f == nullptr) {
            file_error(res);
            break;
        }
        receive_into(line, args, f, 0);
        if (std::fclose(f) != 0)
            file_error(res);
    } while (false);
    _tovk_debug_func_exit(line, "ZfkFaxReceiveFile", res,
                          "resolution=%u,width=%u,expect_another=%d,resolution_negot=%u,eff_page_type=0x%lX",
                          args->resolution, args->width, args->expect_another, args->resolution_negot,
                          static_cast<unsigned long>(args->eff_page_type));
}

int TovkIntFaxRcvPageDCX(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxRcvPageDCX", "fp=0x%p", static_cast<void *>(args->fp));
    RES *res = &args->res;
    int ret = -1;
    do {
        if (async_refused(line, args->async_lp, res))
            break;
        if (args->fp == nullptr) {
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
            break;
        }
        // A full table (1023 pages) is refused before anything is written.
        long entry;
        uint32_t page_offset;
        if (pyrn::dcx::add_page(args->fp, &entry, &page_offset, res) != 0)
            break;
        const int32_t use_open = args->use_open_file, zqg3 = args->zqg3;
        args->use_open_file = 1;
        args->zqg3 = 0;
        TovkIntFaxReceiveFile(line, args);
        args->use_open_file = use_open;
        args->zqg3 = zqg3;
        // A failed page keeps its table entry: the file lists whatever of
        // it was written.
        if (pyrn::dcx::end_page(args->fp, entry, res) != 0) {
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_FILEIO);
            break;
        }
        ret = res->status != 0 ? -1 : args->expect_another;
    } while (false);
    _tovk_debug_func_exit(line, "ZfkFaxRcvPageDCX", res, "ret=%d", ret);
    return ret;
}

// ---- Compatibility wrappers ----------------------------------------------------

void TovkFaxReceiveFile(LINE_STRUCT *line, args_fax *args)
{
    (void)pyrn::fax::call(args_fax_compat_info, line, args, 0, pyrn::compat::Exit::full, true,
                          [&](args_fax *a) {
                              TovkIntFaxReceiveFile(line, a);
                              return 0;
                          });
}

int TovkFaxRcvPageDCX(LINE_STRUCT *line, args_fax *args)
{
    return pyrn::fax::call(args_fax_compat_info, line, args, -1, pyrn::compat::Exit::res_only, true,
                           [&](args_fax *a) { return TovkIntFaxRcvPageDCX(line, a); });
}

}  // extern "C"
