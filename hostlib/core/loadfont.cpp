// Font download to a module's FAX facility: START FONT_DOWNLOAD with the
// font number, the font's bytes as DATA commands of at most 1,006 bytes,
// FINISH with the board's result code. A download runs across any number of
// chunk calls; meanwhile the line is in state 2 and marked as downloading.
#include <cstdio>
#include <cstring>

#include "compat_call.h"
#include "tovk_admin.h"
#include "tovk_fax.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

// Loads a font into a fax module and tells whether a font is already there.
// _tovk_download_font_file reads a file block by block and hands each to _tovk_download_font_data,
// which opens the download on its first call, sends bytes on this and later calls, and closes it
// when given a null buffer. Progress between calls is kept in the line's Play_rec_state, so one
// download must stay on one line and end with the null-buffer call. The Tovk functions wrap both
// for the fax argument block.
constexpr uint32_t kConfigured = 0xFFFFFFFFu;
constexpr uint32_t kModeFontDownload = 3;
constexpr uint32_t kEvtFontStarted = 9;
constexpr uint32_t kEvtFontFinished = 10;
constexpr int kTagFontNum = 30;
constexpr uint32_t kTagFontDownloaded = 57;
constexpr size_t kChunk = 1006;
constexpr int kDefaultFont = 255;
constexpr int kLineStateDownload = 2;
constexpr int32_t kDownloadMark = 0x100;  // second byte of Play_rec_state

bool downloading(const LINE_STRUCT *line) { return (line->Play_rec_state & kDownloadMark) != 0; }

args_packet fax_block(uint32_t verb, uint32_t specifier, uint32_t mode)
{
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_FAC_FAX;
    pa.verb = verb;
    pa.specifier = specifier;
    pa.incoming_flag = mode;
    pa.timeout = kConfigured;
    return pa;
}

// Clears the block first, so the caller can copy its res when the wait fails. keep_rest sets
// no_flush; only the FINISH step asks for it, because it goes on to read the event's tags and to
// receive further commands.
bool wait_event(LINE_STRUCT *line, args_packet *pa, uint32_t event, bool keep_rest)
{
    std::memset(pa, 0, sizeof(*pa));
    pa->facility = TOVK_FAC_FAX;
    pa->verb = TOVK_VERB_EVENT;
    pa->specifier = event;
    pa->timeout = kConfigured;
    pa->no_flush = keep_rest ? 1 : 0;
    return TovkIntWaitCmd(line, pa) == 1;
}

// Turns away a line that has an async depth before any command is sent. The error is already in
// res, so callers only return their own failure value.
bool refused(LINE_STRUCT *line, RES *res)
{
    if (line->async_max_depth == 0)
        return false;
    tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
    return true;
}

}  // namespace

extern "C" {

// Tests one bit of a mask read from the module. A return of 0 can mean not loaded, bad number or
// failed query; res is filled in for the failed query and for an async line, but not for a bad
// number.
int _tovk_font_downloaded(LINE_STRUCT *line, int font_no, RES *res)
{
    if (refused(line, res))
        return 0;
    // Fonts 0 to 30 use the bit of their own number, which leaves bit 31 for the default font: 255
    // becomes 31, while 31 itself is rejected.
    if (font_no == kDefaultFont)
        font_no = 31;
    else if (font_no < 0 || font_no > 30)
        return 0;
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_FAC_FAX;
    pa.tag_id = kTagFontDownloaded;
    pa.use_alt_chan = 1;
    TovkIntGetVar(line, &pa);
    if (pa.res.status != ZQ_STATUS_OK) {
        *res = pa.res;
        return 0;
    }
    return (pa.var_value >> font_no) & 1;
}

// One call can do two steps: open the download if the line is not marked, then send the bytes or,
// with a null buffer, finish. font_no is checked and sent only when opening; later calls merely
// trace it. A non-null buffer of size 0 opens the download and sends no data.
int _tovk_download_font_data(LINE_STRUCT *line, const unsigned char *buf, uint32_t size, int font_no, RES *res)
{
    _tovk_debug_func_entry(line, "ZfkFaxDownloadFontData", "buf=0x%p,size=%u,font_no=%d",
                           static_cast<const void *>(buf), size, font_no);
    // Reason bits are added to those already in Reset_status; passing 0 leaves it unchanged.
    auto fail = [&](uint32_t bits) {
        line->Reset_status |= bits;
        _tovk_debug_func_exit(line, "ZfkFaxDownloadFontData", res, "ret=%d", -1);
        return -1;
    };
    if (refused(line, res))
        return fail(0);
    args_packet pa;
    if (!downloading(line)) {
        if (line->dest_addr.mm_bChannel != 1) {
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BOARDCAPABILITY);
            return fail(TOVK_RS_FONT_DOWNLOAD);
        }
        // A null buffer means finish, so it is refused while no download is open.
        if (font_no < 0 || (font_no > 30 && font_no != kDefaultFont) || buf == nullptr) {
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
            return fail(TOVK_RS_FONT_DOWNLOAD);
        }
        // The query writes to a local result: if it fails, the font counts as not loaded and the
        // download goes on without an error left in res.
        RES q{};
        if (_tovk_font_downloaded(line, font_no, &q)) {
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BUSY);
            return fail(TOVK_RS_FONT_LOADED);
        }
        line->Play_rec_stopped = 0;
        line->last_pg_total = 0;
        pa = fax_block(TOVK_VERB_START, kModeFontDownload, 2);
        // The number itself travels in the pointer argument, not an address. The started event is
        // awaited only if START was sent, and pa.res then holds the outcome of whichever step
        // failed.
        if (!(TovkIntFormSendCmd(line, &pa, kTagFontNum, int(TOVK_TYPE_BYTE), 0,
                                 reinterpret_cast<void *>(static_cast<uintptr_t>(font_no)), 0) &
              TOVK_SEND_SENT) ||
            !wait_event(line, &pa, kEvtFontStarted, false)) {
            *res = pa.res;
            return fail(0);
        }
        // The old state must be saved before it is overwritten: a line in state 1 gives 0x101,
        // from which finishing takes back the low byte, 1.
        line->Play_rec_state = kDownloadMark | (line->line_state & 0xFF);
        line->line_state = kLineStateDownload;
    }
    if (buf != nullptr) {
        uint32_t done = 0;
        while (done < size) {
            // Opening set state 2, so a 0 here means the state was changed since, and no more data
            // is sent.
            if (line->line_state == 0)
                return fail(TOVK_RS_FONT_DOWNLOAD);
            // For 2,500 bytes the chunks are 1,006, 1,006 and 488.
            const uint32_t n = size - done < kChunk ? size - done : uint32_t(kChunk);
            unsigned char cmd[kChunk + TOVK_DATA_HEAD_LEN];
            pa = fax_block(TOVK_VERB_DATA, 0, 3);
            pa.cmd_ptr = cmd;
            pa.tag_ptr = const_cast<unsigned char *>(buf + done);
            // The length is given in bits: a full chunk is 8,048.
            pa.data_bits = 8 * n;
            if (TovkIntFormCmd(&pa, 0) < 0 || !(TovkIntSendCmd(line, &pa) & TOVK_SEND_SENT)) {
                *res = pa.res;
                return fail(TOVK_RS_FONT_DOWNLOAD);
            }
            done += n;
        }
        _tovk_debug_func_exit(line, "ZfkFaxDownloadFontData", res, "ret=%d", 0);
        return 0;
    }
    pa = fax_block(TOVK_VERB_FINISH, kModeFontDownload, 2);
    uint32_t result = 0;
    if (TovkIntSendSimpleCmd(line, &pa) & TOVK_SEND_SENT) {
        if (wait_event(line, &pa, kEvtFontFinished, true)) {
            while (TovkIntGetTaggedValues(&pa) == 1) {
                if (pa.tag_id == TOVK_COM_RESULT_CODE) {
                    // Parsing a copy keeps the block that the loop goes on reading tags from
                    // unchanged. If the code appears more than once, the last one counts.
                    args_packet v = pa;
                    result = TovkIntParseTaggedValueInt(&v);
                }
            }
            // Takes further commands with a timeout of 0 until one call returns something other
            // than TOVK_RCV_TAKEN. The status test below accepts a timeout as well as OK.
            pa.timeout = 0;
            while (TovkIntRcvCmds(line, &pa) == TOVK_RCV_TAKEN) {
            }
        }
    }
    if (pa.res.status != ZQ_STATUS_OK && pa.res.status != ZQ_STATUS_TIMEOUT) {
        *res = pa.res;
        return fail(TOVK_RS_FONT_DOWNLOAD);
    }
    // The state is restored and the mark removed before the result code is judged, so a font that
    // the board rejects still leaves the line ready for a new START.
    line->line_state = line->Play_rec_state & 0xFF;
    line->Play_rec_state &= ~kDownloadMark;
    if (result != 0) {
        _tovk_debug(line, TOVK_DBG_ERROR, "Font Download error, result code %d", static_cast<int>(result));
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_FIRMWARE_ERR_DETECTED);
        line->err_context = 6;
        line->err_value = result;
        return fail(TOVK_RS_DOWNLOAD_FAILED);
    }
    _tovk_debug_func_exit(line, "ZfkFaxDownloadFontData", res, "ret=%d", 0);
    return 0;
}

int _tovk_download_font_file(LINE_STRUCT *line, const char *fname, int font_no, RES *res)
{
    _tovk_debug_func_entry(line, "ZfkFaxDownloadFont", "fname=%s,font_no=%d", fname ? fname : "(null)", font_no);
    if (refused(line, res))
        return -1;
    FILE *f = fname ? std::fopen(fname, "rb") : nullptr;
    if (f == nullptr) {
        _tovk_debug(line, TOVK_DBG_INFO, "download_font: file open error %s", fname ? fname : "(null)");
        line->Reset_status |= TOVK_RS_FONT_OPEN;
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_FILEIO);
        _tovk_debug_func_exit(line, "ZfkFaxDownloadFont", res, "ret=%d", -1);
        return -1;
    }
    // The buffer is one chunk long, so each block read goes out as a single DATA command.
    unsigned char buf[kChunk];
    int r = 0;
    unsigned long total = 0;
    size_t n;
    while (r == 0 && (n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
        r = _tovk_download_font_data(line, buf, static_cast<uint32_t>(n), font_no, res);
        total += n;
        _tovk_debug(line, TOVK_DBG_INFO, "download_font %lu", total);
    }
    // fread returns 0 for an error as well as for the end of the file; ferror tells them apart and
    // has to be asked before fclose.
    const bool read_error = std::ferror(f) != 0;
    std::fclose(f);
    if (read_error) {
        _tovk_debug(line, TOVK_DBG_ERROR, "Font download: file read error.");
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_FILEIO);
        r = -1;
    } else if (r == 0) {
        // Closes the download. With an empty file and none open, this call finds nothing to finish
        // and fails with APIERR_BADPARAMETER.
        r = _tovk_download_font_data(line, nullptr, 0, font_no, res);
    }
    _tovk_debug_func_exit(line, "ZfkFaxDownloadFont", res, "ret=%d", r);
    return r;
}

// ---- The forms on the fax argument block --------------------------------------

namespace {

// Font downloads have no resumable form.
bool async_context(args_fax *args)
{
    if (args->async_lp == nullptr)
        return false;
    tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
    return true;
}

}  // namespace

int TovkIntFaxDownloadFont(LINE_STRUCT *line, args_fax *args)
{
    if (async_context(args))
        return -1;
    return _tovk_download_font_file(line, args->fname, args->font_no, &args->res);
}

int TovkIntFaxDownloadFontData(LINE_STRUCT *line, args_fax *args)
{
    if (async_context(args))
        return -1;
    return _tovk_download_font_data(line, static_cast<const unsigned char *>(args->buf), args->size, args->font_no,
                                    &args->res);
}

// The implementations trace under their own names.
int TovkFaxDownloadFont(LINE_STRUCT *line, args_fax *args)
{
    return pyrn::compat::call(args_fax_compat_info, line, args, static_cast<const char *>(nullptr), -1,
                              pyrn::compat::Exit::res_only,
                              [&](args_fax *a) { return TovkIntFaxDownloadFont(line, a); });
}

int TovkFaxDownloadFontData(LINE_STRUCT *line, args_fax *args)
{
    return pyrn::compat::call(args_fax_compat_info, line, args, static_cast<const char *>(nullptr), -1,
                              pyrn::compat::Exit::res_only,
                              [&](args_fax *a) { return TovkIntFaxDownloadFontData(line, a); });
}

// args may be null: the query then uses a throwaway result, and the caller sees a 0 without its
// cause.
int TovkLineFontDownloaded(LINE_STRUCT *line, int font_no, args_fax *args)
{
    if (args == nullptr) {
        RES res{};
        return _tovk_font_downloaded(line, font_no, &res);
    }
    return pyrn::compat::call(args_fax_compat_info, line, args, static_cast<const char *>(nullptr), 0,
                              pyrn::compat::Exit::res_only, [&](args_fax *a) {
                                  if (async_context(a))
                                      return 0;
                                  return _tovk_font_downloaded(line, font_no, &a->res);
                              });
}

}  // extern "C"
