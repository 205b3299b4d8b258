// Module reset and reconfiguration through the board driver, as the board
// test and firmware downloads use them.
#include <cerrno>
#include <cstring>

#include "tovk_admin.h"
#include "tovk_os.h"

extern "C" {

// Two layers can fail here. The ioctl itself may not go through, or it may succeed while the
// driver puts its own status in r.err. Only an ioctl that went through with GDI_STS_OK returns 0;
// otherwise res is filled and the result is -1.
int _tovk_module_reset(LINE_STRUCT *line, RES *res)
{
    tovk_mod_reset r;
    std::memset(&r, 0, sizeof(r));
    r.mod_num = line->dest_addr.mm_bModule;
    if (_tovk_sysdep_ioctl(line, TOVK_MODULE_RESET, &r) < 0) {
        // errno is saved first because the trace call that follows may change it.
        line->last_errno = errno;
        _tovk_p_e(line, "MODULE_RESET");
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_DRV_IOCTL_ERR);
        return -1;
    }
    if (r.err == GDI_STS_OK)
        return 0;
    _tovk_debug(line, TOVK_DBG_ERROR, "Reset error %s", _tovk_gdi_sts_name(r.err));
    // Two driver statuses have API codes of their own; any other status goes through the general
    // conversion, so a new status still yields an error.
    if (r.err == GDI_STS_FAILED)
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_MODULE_RESET_FAILURE);
    else if (r.err == GDI_STS_INIT)
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_MODULE_I2O_FAILURE);
    else
        _tovk_set_res_gdi_sts_int(res, r.err);
    return -1;
}

// Works in the same two stages as _tovk_module_reset: ioctl result first, then r.err. config_spec
// is handed to the driver unchanged. Here only the timeout has its own API code.
int _tovk_module_reconfig(LINE_STRUCT *line, uint32_t config_spec, RES *res)
{
    tovk_mod_reconfig r;
    std::memset(&r, 0, sizeof(r));
    r.mod_num = line->dest_addr.mm_bModule;
    r.config_option = config_spec;
    if (_tovk_sysdep_ioctl(line, TOVK_MODULE_RECONFIG, &r) < 0) {
        line->last_errno = errno;
        _tovk_p_e(line, "MODULE_RECONFIG");
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_DRV_IOCTL_ERR);
        return -1;
    }
    if (r.err == GDI_STS_OK)
        return 0;
    _tovk_debug(line, TOVK_DBG_ERROR, "Reconfiguration error %s", _tovk_gdi_sts_name(r.err));
    if (r.err == GDI_STS_TIMEOUT)
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_MODULE_CONFIG_TIMEOUT);
    else
        _tovk_set_res_gdi_sts_int(res, r.err);
    return -1;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Firmware download: ADMIN START FIRMWARE_DOWNLOAD, the firmware as bulk
// data (the driver cuts it into DATA packets), FINISH with the board's
// result code.
// ---------------------------------------------------------------------------

#include <cstdio>

#include "compat_call.h"
#include "tovk_debug.h"
#include "tovk_line.h"
#include "tovk_pkt.h"

namespace {

constexpr uint32_t kConfigured = 0xFFFFFFFFu;
constexpr uint32_t kModeFirmwareDownload = 2;
constexpr uint32_t kEvtFwStarted = 2;
constexpr uint32_t kEvtFwFinished = 3;
constexpr int kTagDlType = 17;
constexpr int kTagDlDest = 18;
constexpr uint32_t kTagDownloadResult = 9;
constexpr size_t kFileChunk = 8048;
constexpr unsigned long kTraceStep = 51200;
// This bit lies just above the low byte of Play_rec_state, where start_download keeps the line
// state to go back to. While it is set, a download is open on the line. A line_state of 5 is
// stored as 0x105.
constexpr int32_t kDownloadMark = 0x100;
constexpr int kLineStateDownload = 2;
constexpr uint32_t kTypeCtrlProc = 2;
constexpr uint32_t kFlashUpdated = 11;  // the board wants a reset after the update

constexpr int kCapNoFirmware = 88;
struct TypeCap {
    int bit;
    const char *name;
};
// Indexed directly by dl_type, so the order of the entries matters: entry 2 must stay the one for
// kTypeCtrlProc. start_download rejects types above 3 before it indexes, and that limit has to
// follow the table's length.
constexpr TypeCap kTypeCaps[] = {{75, "CAP_FIRM_DYN_DSP_LDR"},
                                 {76, "CAP_FIRM_DYN_DSP_APP"},
                                 {74, "CAP_FIRM_DYN_CTRL_PROC_APP"},
                                 {73, "CAP_FIRM_FLASH"}};

// The download waits for the board's answers inside the call, so it is turned down when the block
// carries an async_lp or the line has an asynchronous depth set. Returns true when refused, with
// res filled.
bool fw_refused(LINE_STRUCT *line, args_download *args)
{
    if (args->async_lp == nullptr && line->async_max_depth == 0)
        return false;
    tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
    return true;
}

// START and FINISH are both built here, so they carry the same specifier. Fields not set stay zero
// from the memset.
args_packet admin_cmd(uint32_t verb)
{
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_FAC_ADMIN;
    pa.verb = verb;
    pa.specifier = kModeFirmwareDownload;
    pa.incoming_flag = 2;
    pa.timeout = kConfigured;
    return pa;
}

// Reuses the caller's packet and clears it first, so the RES of the preceding send is gone and
// pa->res afterwards describes the wait. With keep_rest the commands that follow the event are not
// flushed, and the caller has to take them itself. Any wait result other than 1 counts as failure.
bool wait_admin(LINE_STRUCT *line, args_packet *pa, uint32_t event, bool keep_rest)
{
    std::memset(pa, 0, sizeof(*pa));
    pa->facility = TOVK_FAC_ADMIN;
    pa->verb = TOVK_VERB_EVENT;
    pa->specifier = event;
    pa->timeout = kConfigured;
    pa->no_flush = keep_rest ? 1 : 0;
    return TovkIntWaitCmd(line, pa) == 1;
}

// Opens a download: checks the arguments and the board's capability, prepares the module, sends
// START and waits for the started event. A null buf is refused because it stands for the finish
// step, which makes no sense before a start. The download mark is set only at the very end, so
// after a failure the next call with data tries the start again.
int start_download(LINE_STRUCT *line, args_download *args)
{
    if (args->buf == nullptr || args->dl_type > 3) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return -1;
    }
    const TypeCap &need = kTypeCaps[args->dl_type];
    if (!line_has_cap_int(line, need.bit, need.name, &args->res))
        return -1;
    // For this type the module is reset and then reconfigured before START goes out. Either
    // failure ends the start with res already filled by the helper.
    if (args->dl_type == kTypeCtrlProc) {
        _tovk_debug(line, TOVK_DBG_INFO, "Pre ctrl proc firmware module reset");
        if (_tovk_module_reset(line, &args->res) != 0)
            return -1;
        _tovk_debug(line, TOVK_DBG_INFO, "Pre ctrl proc firmware module reconfig");
        if (_tovk_module_reconfig(line, args->config_spec_value, &args->res) != 0)
            return -1;
    }
    line->Play_rec_stopped = 0;
    line->last_pg_total = 0;
    args_packet pa = admin_cmd(TOVK_VERB_START);
    int bits;
    // The variable arguments are groups of tag, type, length and value, closed by a 0 tag; the
    // integers travel in the pointer-sized value. Without specify_type the command carries no
    // tags, yet dl_type still chooses the capability check and the module reset.
    if (args->specify_type)
        bits = TovkIntFormSendCmd(line, &pa, kTagDlType, int(TOVK_TYPE_BYTE), 0,
                                  reinterpret_cast<void *>(uintptr_t(args->dl_type)), kTagDlDest, int(TOVK_TYPE_LONG), 0,
                                  reinterpret_cast<void *>(uintptr_t(args->dl_dest)), 0);
    else
        bits = TovkIntSendSimpleCmd(line, &pa);
    // The short circuit matters for the RES: if the send fails, pa.res is still the send's, and if
    // the wait fails, wait_admin has replaced it with its own.
    if (!(bits & TOVK_SEND_SENT) || !wait_admin(line, &pa, kEvtFwStarted, false)) {
        args->res = pa.res;
        return -1;
    }
    // The old state must be saved before line_state is overwritten; finish_download restores it
    // from the low byte.
    line->Play_rec_state = kDownloadMark | (line->line_state & 0xFF);
    line->line_state = kLineStateDownload;
    return 0;
}

// Offers all that is left on each pass and advances by what was taken, until nothing remains. With
// 8048 bytes left and 2000 taken, p moves on by 2000 and 6048 remain. A size of 0 sends nothing
// and returns 0.
int send_data(LINE_STRUCT *line, args_download *args)
{
    const auto *p = static_cast<const unsigned char *>(args->buf);
    uint32_t left = args->size;
    while (left > 0) {
        // Tested on every pass because a send may first dispatch an incoming packet to the line.
        // This exit leaves args->res as it was.
        if (line->line_state == 0)
            return -1;
        args_packet pa;
        std::memset(&pa, 0, sizeof(pa));
        pa.bulk = 1;
        pa.pkt_buf = const_cast<unsigned char *>(p);
        pa.pkt_len = left;
        // The same length in bits: 8048 bytes give 64384.
        pa.data_bits = 8 * left;
        pa.dest = line->dest_addr;
        pa.dest.mm_bFacility = TOVK_FAC_ADMIN;
        pa.reply = line->src_addr;
        pa.incoming_flag = 3;
        pa.timeout = kConfigured;
        const int bits = TovkIntSendPktProcess(line, &pa);
        if (bits & TOVK_SEND_FAILED) {
            args->res = pa.res;
            return -1;
        }
        // Neither p nor left has moved, so the same bytes are offered again.
        if (!(bits & TOVK_SEND_SENT))
            continue;  // a packet for the line was dispatched first
        // After the send, hdr_len is read as the number of bytes taken. Capping it at left keeps
        // the unsigned subtraction below from wrapping.
        const uint32_t taken = pa.hdr_len < left ? pa.hdr_len : left;
        if (taken == 0) {
            // Nothing taken and no error: the download cannot progress.
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_PACKET_SEND);
            return -1;
        }
        p += taken;
        left -= taken;
    }
    return 0;
}

// Closes the download: sends FINISH, reads the board's result, puts the line state back and does
// the module work the type needs. Returns 0, -1 for a failed step, or the board's own result code,
// so callers must test for nonzero and not just for -1.
int finish_download(LINE_STRUCT *line, args_download *args)
{
    args_packet pa = admin_cmd(TOVK_VERB_FINISH);
    uint32_t result = 0;
    if (TovkIntSendSimpleCmd(line, &pa) & TOVK_SEND_SENT) {
        if (wait_admin(line, &pa, kEvtFwFinished, true)) {
            // The value is parsed from a copy, which leaves pa's place in the tag walk alone. If
            // the tag is absent, result stays 0 and counts as success.
            while (TovkIntGetTaggedValues(&pa) == 1) {
                if (pa.tag_id == kTagDownloadResult) {
                    args_packet v = pa;
                    result = TovkIntParseTaggedValueInt(&v);
                }
            }
            // wait_admin was told to keep what follows the event, so it is taken here. The zero
            // timeout lets the loop end as soon as nothing more is waiting.
            pa.timeout = 0;
            while (TovkIntRcvCmds(line, &pa) == TOVK_RCV_TAKEN) {
            }
        }
    }
    // A timeout is let through: result is then still 0 and the sequence goes on as after a good
    // finish.
    if (pa.res.status != ZQ_STATUS_OK && pa.res.status != ZQ_STATUS_TIMEOUT) {
        args->res = pa.res;
        return -1;
    }
    // Undoes the marking of start_download: 0x105 gives line_state 5 and leaves 0x05. With the
    // mark gone, the next call with data opens a new download.
    line->line_state = line->Play_rec_state & 0xFF;
    line->Play_rec_state &= ~kDownloadMark;
    // Only for this type does code 11 mean a reset instead of an error. Clearing result afterwards
    // lets the code go on to the reconfiguration below; for other types 11 is reported as a
    // failure.
    if (args->dl_type == kTypeCtrlProc && result == kFlashUpdated) {
        _tovk_debug(line, TOVK_DBG_INFO, "Post flash update module reset");
        if (_tovk_module_reset(line, &args->res) != 0)
            return -1;
        result = 0;
    }
    if (result != 0) {
        _tovk_debug(line, TOVK_DBG_ERROR, "Download error, result code %d", static_cast<int>(result));
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FIRMWARE_ERR_DETECTED);
        line->Reset_status |= TOVK_RS_DOWNLOAD_FAILED;
        line->err_context = 5;
        line->err_value = result;
        return static_cast<int>(result);
    }
    // The module is configured again with the same config_spec_value as before START.
    if (args->dl_type == kTypeCtrlProc) {
        _tovk_debug(line, TOVK_DBG_INFO, "Post ctrl proc firmware module reconfig, conf spec %d",
                    static_cast<int>(args->config_spec_value));
        if (_tovk_module_reconfig(line, args->config_spec_value, &args->res) != 0)
            return -1;
        _tovk_debug(line, TOVK_DBG_INFO, "Ctrl proc firmware download sequence done.");
    }
    return 0;
}

}  // namespace

extern "C" {

// One entry for all steps, chosen from the line's state and buf. A call without the download mark
// starts first, a non-null buf sends data, and a null buf finishes. Callers therefore pass chunk
// after chunk and end with a null buf. A line with capability 88 returns 0 and sends nothing.
int TovkIntFirmwareDownloadData(LINE_STRUCT *line, args_download *args)
{
    _tovk_debug_func_entry(line, "ZfkFirmwareDownloadData",
                           "buf=0x%lX,size=%u,specify_type=%d,dl_type=%u,dl_dest=0x%X,config_spec_value=%u",
                           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(args->buf)), args->size,
                           static_cast<int>(args->specify_type), args->dl_type, args->dl_dest,
                           args->config_spec_value);
    int r;
    if (fw_refused(line, args))
        r = -1;
    else if (TovkLineCapCheck(line, kCapNoFirmware))
        r = 0;
    else if ((line->Play_rec_state & kDownloadMark) == 0 && (r = start_download(line, args)) != 0)
        r = -1;
    else
        r = args->buf != nullptr ? send_data(line, args) : finish_download(line, args);
    _tovk_debug_func_exit(line, "ZfkFirmwareDownloadData", &args->res, "ret=%d", r);
    return r;
}

// Feeds the file to TovkIntFirmwareDownloadData in chunks of up to 8048 bytes, then calls it once
// more with a null buf to finish. For an empty file that last call is the first one, so
// start_download refuses it with a bad parameter, unless the line has capability 88.
int TovkIntFirmwareDownload(LINE_STRUCT *line, args_download *args)
{
    _tovk_debug_func_entry(line, "ZfkFirmwareDownload",
                           "fname=%s,specify_type=%d,dl_type=%u,dl_dest=0x%X,config_spec_value=%u",
                           args->fname ? args->fname : "(null)", static_cast<int>(args->specify_type), args->dl_type,
                           args->dl_dest, args->config_spec_value);
    if (fw_refused(line, args)) {
        _tovk_debug_func_exit(line, "ZfkFirmwareDownload", &args->res, "ret=%d", -1);
        return -1;
    }
    FILE *f = args->fname ? std::fopen(args->fname, "rb") : nullptr;
    if (f == nullptr) {
        _tovk_debug(line, TOVK_DBG_ERROR, "download: file open error");
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FILEIO);
        _tovk_debug_func_exit(line, "ZfkFirmwareDownload", &args->res, "ret=%d", -1);
        return -1;
    }
    // Static to keep the chunk off the stack, and per thread so that downloads on different
    // threads do not overwrite each other's data.
    static thread_local unsigned char chunk[kFileChunk];
    // Work is done on a copy so that buf and size can change for each chunk without touching the
    // caller's block.
    args_download d = *args;
    unsigned long total = 0, mark = kTraceStep, traced = 0;
    bool traced_any = false;
    int r = 0;
    size_t n;
    while (r == 0 && (n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) {
        d.buf = chunk;
        d.size = static_cast<uint32_t>(n);
        r = TovkIntFirmwareDownloadData(line, &d);
        total += n;
        // Progress is traced at chunk ends at least 51200 bytes apart. The first line comes after
        // seven chunks, at 56336, and moves the mark to 107536; the next comes at 112672.
        if (total >= mark) {
            _tovk_debug(line, TOVK_DBG_INFO, "download %d", static_cast<int>(total));
            traced = total;
            traced_any = true;
            mark = total + kTraceStep;
        }
    }
    const bool read_error = r == 0 && std::ferror(f) != 0;
    // Traces the final total unless the last progress line already showed it. traced_any is needed
    // for an empty file, where total and traced are both 0 although nothing was traced.
    if (!(traced_any && traced == total))
        _tovk_debug(line, TOVK_DBG_INFO, "download %d", static_cast<int>(total));
    std::fclose(f);
    if (read_error) {
        _tovk_debug(line, TOVK_DBG_ERROR, "Download: file read error");
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FILEIO);
        r = -1;
    } else if (r == 0) {
        d.buf = nullptr;
        d.size = 0;
        r = TovkIntFirmwareDownloadData(line, &d);
    }
    args->res = d.res;
    _tovk_debug_func_exit(line, "ZfkFirmwareDownload", &args->res, "ret=%d", r);
    return r;
}

// The wrappers copy only RES back.
int TovkFirmwareDownload(LINE_STRUCT *line, args_download *args)
{
    return pyrn::compat::call(args_download_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::res_only,
                              [&](args_download *a) { return TovkIntFirmwareDownload(line, a); });
}

// Callers of this form drive the sequence themselves and must end it with a call whose buf is
// null.
int TovkFirmwareDownloadData(LINE_STRUCT *line, args_download *args)
{
    return pyrn::compat::call(args_download_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::res_only,
                              [&](args_download *a) { return TovkIntFirmwareDownloadData(line, a); });
}

const tovk_compat_entry args_download_compat_info[] = {{0, 0, nullptr, nullptr}};

}  // extern "C"
