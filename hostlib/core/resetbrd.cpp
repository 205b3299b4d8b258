// Line reset: the line's asynchronous chain is cancelled and its state
// cleared, the board channel is reset (collecting the firmware version
// records the channel reports with CHANNEL_RESET_DONE), and the
// configuration is read and sent to the board.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "compat_call.h"
#include "config.h"
#include "tovk_admin.h"
#include "tovk_debug.h"
#include "tovk_cc.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "tovk_telctrl.h"

namespace {

constexpr uint32_t kConfigured = 0xFFFFFFFFu;
constexpr uint32_t kReqChannelReset = 6;
constexpr uint32_t kEvtChannelResetDone = 8;
constexpr uint32_t kResetWaitMs = 10000;
constexpr uint32_t kTagBootRomVer = 28;
constexpr uint32_t kTagCtrlProcVer = 29;
constexpr uint32_t kTagDspVer = 30;
// MAJOR to BUILD have to stay consecutive and in this order, because parse_version_tags subtracts
// kTagMajor from the tag to index its tables.
constexpr uint32_t kTagMajor = 31, kTagMiddle = 32, kTagMinor = 33, kTagBuild = 34, kTagDate = 35,
                   kTagComment = 36, kTagAutoNum = 255, kTagDspLoadMask = 212;
constexpr size_t kMaxLoadMask = 512;
constexpr int kLineStateReset = 8;

// Works on a copy because the parser takes a non-const packet; the cursor of the caller's tag loop
// is left as it was.
uint32_t tag_int(const args_packet &t)
{
    args_packet v = t;
    return TovkIntParseTaggedValueInt(&v);
}

// A version text into its field: cut to the field less its end.
void copy_text(char *out, size_t size, const args_packet &t)
{
    // With size 8, a 10-byte tag is cut to 7 bytes and the end goes to out[7]; a 3-byte tag is
    // copied whole and ends at out[3]. size must be at least 1, or size - 1 would wrap.
    const size_t n = t.tag_data_len < size - 1 ? t.tag_data_len : size - 1;
    std::memcpy(out, t.tag_data_ptr, n);
    out[n] = '\0';
}

// Only the size bits of the type are compared, so unit and other bits don't affect the answer.
bool size_is(const args_packet &t, uint32_t size_class) { return (t.tag_type & TOVK_TYPE_SIZE_MASK) == size_class; }

}  // namespace

extern "C" {

// Reads the version list at the current tag of cmd into rec; *mask and
// *mask_len receive a DSP load mask when the list has one.
void parse_version_tags(LINE_STRUCT *line, args_packet *cmd, tovk_fw_ver *rec, const unsigned char **mask,
                        uint32_t *mask_len)
{
    // A second cursor walks the nested list, bounded by the data length of cmd's current tag. cmd
    // itself is not advanced, so the caller's loop goes on with the tag after the list.
    args_packet t;
    std::memset(&t, 0, sizeof(t));
    t.verb = TOVK_VERB_SET;
    t.tag_ptr = cmd->tag_data_ptr;
    t.tags_left = cmd->tag_data_len;
    // mask and mask_len go together: pass both or neither. Clearing them first lets the caller
    // read a null *mask as "the list named no mask".
    if (mask) {
        *mask = nullptr;
        *mask_len = 0;
    }
    while (TovkIntGetTaggedValues(&t) == 1) {
        switch (t.tag_id) {
        case kTagMajor:
        case kTagMiddle:
        case kTagMinor:
        case kTagBuild: {
            static const char *const names[] = {"MAJOR", "MIDDLE", "MINOR", "BUILD"};
            // A wrong size is only logged here; the value is still stored, unlike the text tags
            // below, which are skipped.
            if (!size_is(t, TOVK_TYPE_BYTE))
                _tovk_debug(line, TOVK_DBG_INFO, "Warning - %s parameter size should be BYTE.",
                            names[t.tag_id - kTagMajor]);
            // Only the low 8 bits are kept, so a value of 300 would be stored as 44.
            const uint8_t v = static_cast<uint8_t>(tag_int(t));
            // Same order as names: MIDDLE is 32, 32 - 31 = 1, which picks rec->middle.
            uint8_t *f[] = {&rec->major, &rec->middle, &rec->minor, &rec->build};
            *f[t.tag_id - kTagMajor] = v;
            break;
        }
        case kTagDate:
        case kTagComment: {
            const char *what = t.tag_id == kTagDate ? "DATE" : "COMMENT";
            // The text is copied as raw bytes, so data of another size or unit is dropped and the
            // field keeps what it held. The break leaves the switch only; the remaining tags are
            // still read.
            if (!size_is(t, TOVK_TYPE_BYTE)) {
                _tovk_debug(line, TOVK_DBG_INFO, "Warning - %s parameter size should be BYTE.", what);
                break;
            }
            if (((t.tag_type & TOVK_TYPE_UNIT_MASK) >> TOVK_TYPE_UNIT_SHIFT) != TOVK_UNIT_CHAR) {
                _tovk_debug(line, TOVK_DBG_INFO, "Warning - %s parameter should be CHARACTER.", what);
                break;
            }
            if (t.tag_id == kTagDate)
                copy_text(rec->date, sizeof(rec->date), t);
            else
                copy_text(rec->comment, sizeof(rec->comment), t);
            break;
        }
        case kTagAutoNum:
            if (!size_is(t, TOVK_TYPE_SHORT))
                _tovk_debug(line, TOVK_DBG_INFO, "Warning - AUTO_NUM parameter size should be SHORT.");
            rec->auto_num = static_cast<uint16_t>(tag_int(t));
            break;
        case kTagDspLoadMask:
            if (!size_is(t, TOVK_TYPE_BYTE))
                _tovk_debug(line, TOVK_DBG_INFO, "Warning - DSP_LOAD_MASK parameter size should be BYTE.");
            // The mask is not copied: it points into the packet's data, so the caller must use it
            // before that packet is reused. The length is capped at 512 bytes, that is 4096 mask
            // bits.
            if (mask) {
                *mask = t.tag_data_ptr;
                *mask_len = t.tag_data_len < kMaxLoadMask ? t.tag_data_len : uint32_t(kMaxLoadMask);
            }
            break;
        default:
            break;
        }
    }
}

namespace {

// Files one version record under each DSP whose bit is set in mask, or under slot 0 when the list
// had no mask.
void store_dsp(LINE_STRUCT *line, const tovk_fw_ver &rec, const unsigned char *mask, uint32_t mask_len)
{
    if (mask == nullptr) {
        line->dsp_ver[0] = rec;
        line->Num_dsp_vers = 1;
        return;
    }
    for (uint32_t byte = 0; byte < mask_len; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            // Bits count from the lowest of each byte: bit 2 of byte 1 is DSP 1 * 8 + 2 = 10. Bits
            // beyond the dsp_ver array are skipped, which keeps a long mask from writing past its
            // end.
            const uint32_t n = byte * 8 + static_cast<uint32_t>(bit);
            if (!(mask[byte] & (1u << bit)) || n >= TOVK_MAX_DSP_VERS)
                continue;
            line->dsp_ver[n] = rec;
            // Num_dsp_vers is the highest used slot plus one, not a count of records. A mask with
            // only bits 0 and 10 set raises it to 11, and the slots between stay as they were.
            if (line->Num_dsp_vers < static_cast<int32_t>(n + 1))
                line->Num_dsp_vers = static_cast<int32_t>(n + 1);
        }
    }
}

// Common failure exit. Reset_status flags must be set before the call, since they are copied to
// the caller here. A res that still says OK is turned into an error so that -1 never comes with a
// good status.
int fail(LINE_STRUCT *line, args_line_admin *args, const RES &res)
{
    args->res = res;
    if (args->res.status == ZQ_STATUS_OK)
        args->res.status = ZQ_STATUS_ERROR;
    args->reset_status = line->Reset_status;
    return -1;
}

// Resets the board channel: 0, or -1 with RES set.
int reset_channel(LINE_STRUCT *line, args_line_admin *args)
{
    _tovk_debug(line, DEBUG_PRINT_CMD, "Reset channel");
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    TovkIntClearInput(line, &pa);
    if (pa.res.status != ZQ_STATUS_OK)
        return fail(line, args, pa.res);
    // The packet is zeroed before each use so that no field or result of the previous call carries
    // over.
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_ADDR_WILDCARD;
    TovkIntClearOutput(line, &pa);
    if (pa.res.status != ZQ_STATUS_OK)
        return fail(line, args, pa.res);
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_FAC_ADMIN;
    pa.verb = TOVK_VERB_REQUEST;
    pa.specifier = kReqChannelReset;
    pa.timeout = kConfigured;
    // The return value is a set of flags, so the sent bit is tested rather than the whole value.
    if (!(TovkIntSendSimpleCmd(line, &pa) & TOVK_SEND_SENT))
        return fail(line, args, pa.res);
    // Set only once the request is out; it goes back to 0 when the last event has been handled,
    // and stays at this value if a later step fails.
    line->line_state = kLineStateReset;
    // One pass per CHANNEL_RESET_DONE event. An event with a continuation tag asks for another
    // pass, so two such events followed by a plain one make three passes. The wait of kResetWaitMs
    // starts afresh each time.
    for (;;) {
        args_packet w;
        std::memset(&w, 0, sizeof(w));
        w.facility = TOVK_FAC_ADMIN;
        w.verb = TOVK_VERB_EVENT;
        w.specifier = kEvtChannelResetDone;
        w.timeout = kResetWaitMs;
        w.no_flush = 1;
        if (TovkIntWaitCmd(line, &w) != 1) {
            // The timeout flag is raised before fail, which copies Reset_status out.
            if (w.res.status == ZQ_STATUS_TIMEOUT)
                line->Reset_status |= TOVK_RS_RESET_TIMEOUT;
            return fail(line, args, w.res);
        }
        bool continuation = false;
        uint32_t result = 0;
        while (TovkIntGetTaggedValues(&w) == 1) {
            switch (w.tag_id) {
            case kTagBootRomVer:
            case kTagCtrlProcVer:
            case kTagDspVer: {
                if (!size_is(w, TOVK_TYPE_LIST)) {
                    _tovk_debug(line, TOVK_DBG_INFO, "Warning - version parameter size should be LIST.");
                    break;
                }
                if (w.tag_id == kTagBootRomVer) {
                    parse_version_tags(line, &w, &line->boot_rom_ver, nullptr, nullptr);
                } else if (w.tag_id == kTagCtrlProcVer) {
                    parse_version_tags(line, &w, &line->ctrl_proc_ver, nullptr, nullptr);
                } else {
                    // DSP records go through a zeroed scratch record because the slots are known
                    // only after the whole list, mask included, is parsed. Fields the list leaves
                    // out are therefore stored as zero.
                    tovk_fw_ver rec;
                    std::memset(&rec, 0, sizeof(rec));
                    const unsigned char *mask;
                    uint32_t mask_len;
                    parse_version_tags(line, &w, &rec, &mask, &mask_len);
                    store_dsp(line, rec, mask, mask_len);
                }
                break;
            }
            case TOVK_COM_CONTINUATION:
                continuation = true;
                break;
            case TOVK_COM_RESULT_CODE:
                result = tag_int(w);
                break;
            default:
                break;
            }
        }
        // Takes whatever is left without waiting, after the tags of w have been read. With a zero
        // timeout, running into TIMEOUT is the normal end, which is why it is accepted below along
        // with OK.
        args_packet rest = w;
        rest.timeout = 0;
        while (TovkIntRcvCmds(line, &rest) == TOVK_RCV_TAKEN) {
        }
        // Checked after the drain, so a refused reset leaves through fail with the remaining input
        // already taken. The board's code is passed on in res.
        if (result != 0) {
            line->Reset_status |= TOVK_RS_RESET_RESULT;
            RES r{ZQ_STATUS_ERROR, result};
            return fail(line, args, r);
        }
        if (rest.res.status != ZQ_STATUS_OK && rest.res.status != ZQ_STATUS_TIMEOUT)
            return fail(line, args, rest.res);
        if (!continuation) {
            line->line_state = 0;
            return 0;
        }
    }
}

}  // namespace

int TovkIntLineReset(LINE_STRUCT *line, args_line_admin *args)
{
    _tovk_debug_func_entry(line, "ZfkLineReset", "config_file_name=%s,use_config_lines=%d,tovk_load_fonts=%d,"
                           "skip_teleph=%d,no_init=%d",
                           args->config_file_name ? args->config_file_name : "(null)", int(args->use_config_lines),
                           int(args->tovk_load_fonts), int(args->skip_teleph), int(args->no_init));
    // 1. The line's asynchronous chain is cancelled and its frames dropped.
    if (line->async_max_depth != 0) {
        tovk_async_cancel c;
        std::memset(&c, 0, sizeof(c));
        c.hSession = line->session_handle;
        // A failed cancel does not return at once: the releases and the clearing below still run,
        // and the error left in args->res then stops the board reset and the configuration step.
        // The status is copied to args here, ahead of the clearing.
        if (_tovk_sysdep_ioctl(line, TOVK_ASYNC_CANCEL, &c) < 0) {
            line->last_errno = errno;
            _tovk_p_e(line, "ASYNC_CANCEL");
            line->Reset_status |= TOVK_RS_IOCTL_FAILED;
            args->reset_status = line->Reset_status;
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_DRV_IOCTL_ERR);
        }
        line->async_max_depth = 0;
    }
    _tovk_line_release_async(line);
    _tovk_line_release_held(line);
    _tovk_telctrl_release_kept(line);
    _tovk_free_user_config_values(line);
    // Post-dial digits of a call that never proceeded (kept by call
    // control) would be lost with the line's state below.
    std::free(tovk_cc_ws_of(line)->post_dial);
    tovk_cc_ws_of(line)->post_dial = nullptr;
    // 2. Everything from line_state on is cleared (the asynchronous stack
    // itself stays, empty).
    const size_t from = offsetof(LINE_STRUCT, line_state);
    // Fields that must outlive a reset, such as dest_addr, which is read below, have to be
    // declared ahead of line_state. Pointers behind it must be released before this point, or
    // their memory is lost.
    std::memset(reinterpret_cast<unsigned char *>(line) + from, 0, sizeof(LINE_STRUCT) - from);
    line->async_stack_cur = line->async_stack;
    int ret = 0;
    // An asynchronous call is refused, but only after the line's state has been cleared. A status
    // that is already bad, from the cancel above or from the caller, also ends the reset here.
    if (args->async_lp != nullptr) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
        ret = -1;
    } else if (args->res.status != ZQ_STATUS_OK) {
        ret = -1;
    } else if (line->dest_addr.mm_bChannel > 1 && args->no_init == 0) {
        ret = reset_channel(line, args);
    }
    // Without a channel reset there are no version events, so the boot version comes from the
    // module information instead. If that query fails, the record stays cleared and the reset
    // still goes on.
    if (ret == 0 && (line->dest_addr.mm_bChannel <= 1 || args->no_init != 0)) {
        args_addr_info m;
        std::memset(&m, 0, sizeof(m));
        m.mod_num = line->dest_addr.mm_bModule;
        TovkIntModuleInfo(line, &m);
        if (m.res.status == ZQ_STATUS_OK) {
            tovk_fw_ver &b = line->boot_rom_ver;
            b.major = m.boot_ver_major;
            b.middle = m.boot_ver_middle;
            b.minor = m.boot_ver_minor;
            b.build = m.boot_ver_build;
            b.auto_num = m.boot_ver_auto_num;
            // The whole field is copied and its last byte overwritten, so the text is ended even
            // if the source fills it.
            std::memcpy(b.date, m.boot_ver_date, sizeof(b.date));
            b.date[sizeof(b.date) - 1] = '\0';
            std::memcpy(b.comment, m.boot_ver_comment, sizeof(b.comment));
            b.comment[sizeof(b.comment) - 1] = '\0';
        }
    }
    if (ret == 0) {
        (void)_tovk_read_config_file(line, args);
        args->reset_status = line->Reset_status;
        // The outcome is taken from args->res, not from the return value dropped above.
        ret = args->res.status != ZQ_STATUS_OK ? -1 : 0;
    }
    _tovk_debug_func_exit(line, "ZfkLineReset", &args->res, "ret=%d,reset_status=0x%lX", ret,
                          static_cast<unsigned long>(args->reset_status));
    return ret;
}

int TovkLineReset(LINE_STRUCT *line, args_line_admin *args)
{
    // The lambda works on the structure that the compat layer hands it, so code inside must use a
    // and not args.
    return pyrn::compat::call(args_line_admin_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::full,
                              [&](args_line_admin *a) { return TovkIntLineReset(line, a); });
}

}  // extern "C"
