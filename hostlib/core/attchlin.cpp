// Line sessions: attach a line (open the device, check the driver's
// interface, create a driver session, associate it with a board channel and
// register for the termination notification of the board module) and detach
// it again. Every failure unwinds what was acquired, in reverse order.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "compat_call.h"
#include "tovk_cc.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "tovk_telctrl.h"

namespace {

// Release text of the library, traced at every attach.
constexpr const char *kReleaseText = "0.1.0";
constexpr unsigned kBuildNumber = 2;

// The wildcard byte depends on the packet version, so callers ask here at run time instead of
// using one constant.
uint8_t wildcard() { return _tovk_pkt_version == 0 ? TOVK_ADDR_WILDCARD_V0 : TOVK_ADDR_WILDCARD; }

// In version 0 the top bit of an address byte marks that another byte follows, which leaves seven
// bits of value. Other versions use the whole byte, so the mask changes nothing there.
uint8_t addr_mask() { return _tovk_pkt_version == 0 ? 0x7F : 0xFF; }

// Strips the version 0 continuation bits, so addresses kept in the line hold plain values: 0x81
// becomes 0x01 in version 0 and stays 0x81 otherwise. Code that hands such an address back to the
// driver in version 0 form has to set the bits again, as the termination notification step does.
m_tovk_addr masked(m_tovk_addr a)
{
    const uint8_t m = addr_mask();
    return m_tovk_addr{uint8_t(a.mm_bFacility & m), uint8_t(a.mm_bChannel & m), uint8_t(a.mm_bModule & m),
                       uint8_t(a.mm_bMachine & m)};
}

// The unit has to be the one given to _tovk_alloc_func for this block, which is why callers pass
// it explicitly.
void free_line(LINE_STRUCT *line, int unit) { _tovk_free_func(line, unit, TOVK_ALLOC_LINE); }

// Detaches a line whose attach failed; the attach's own result stands.
void unwind_session(LINE_STRUCT *line)
{
    // A separate zeroed block serves two ends: its null async_lp gets past the detach's
    // asynchronous check, and whatever the detach reports lands here instead of overwriting the
    // attach's error. The line must already hold its driver and session handles, because the
    // detach destroys and closes what it finds there, and the line is freed on return.
    args_line_admin tmp;
    std::memset(&tmp, 0, sizeof(tmp));
    TovkIntSessionDetach(line, &tmp);
}

// Only records the error, traces the exit and returns null. It releases nothing, so a caller that
// has acquired something must undo that first.
LINE_STRUCT *fail(args_line_admin *args, uint32_t code)
{
    tovk_res_set(&args->res, ZQ_STATUS_ERROR, code);
    _tovk_debug_func_exit(nullptr, "ZfkSessionAttach", &args->res, "ret=0x%lX", 0ul);
    return nullptr;
}

void trace_addr(LINE_STRUCT *line, int mask, const char *fmt, m_tovk_addr a)
{
    _tovk_debug(line, mask, fmt, a.mm_bFacility, a.mm_bChannel, a.mm_bModule, a.mm_bMachine);
}

} // namespace

extern "C" {

// Returns the new line, or null with the reason in args->res. Until the driver session exists, a
// failure closes the driver handle and frees the block directly; after that, it goes through
// unwind_session, which runs the normal detach. On success args->local_addr is overwritten with
// the address the driver gave the session.
PYRN_API LINE_STRUCT *TovkIntSessionAttach(args_line_admin *args)
{
    _tovk_debug_func_entry(nullptr, "ZfkSessionAttach",
                           "unit=%d,dest_addr=%02X.%02X.%02X.%02X,present=%u,unique=%u,mode=%u", args->unit,
                           args->dest_addr.mm_bFacility, args->dest_addr.mm_bChannel, args->dest_addr.mm_bModule,
                           args->dest_addr.mm_bMachine, args->present, args->unique, args->mode);
    // Refused before anything is acquired, so there is nothing to unwind.
    if (args->async_lp)
        return fail(args, APIERR_ASYNC_LP_ERR);

    const m_tovk_addr req_dest = args->dest_addr;
    // Without a module byte, facility and channel form one 16-bit unit number, high byte first:
    // facility 1 and channel 2 give 1 * 256 + 2 = 258. With a module byte the address names a
    // board channel directly and the unit is -1, which also passes the range check below.
    const int unit = req_dest.mm_bModule ? -1 : (int(req_dest.mm_bFacility) << 8) | req_dest.mm_bChannel;
    _tovk_debug(nullptr, TOVK_DBG_INFO, "API Version %s (Build %u)", kReleaseText, kBuildNumber);
    if (unit >= TOVK_MAX_UNITS) {
        _tovk_debug(nullptr, TOVK_DBG_ERROR, "TovkSessionAttach: Ordinal channel number exceeds max allowed.");
        return fail(args, APIERR_BADPARAMETER);
    }

    // The line: one flat block, zeroed.
    auto *line = static_cast<LINE_STRUCT *>(_tovk_alloc_func(sizeof(LINE_STRUCT), unit, TOVK_ALLOC_LINE));
    if (!line) {
        _tovk_debug(nullptr, TOVK_DBG_ERROR, "TovkSessionAttach: Out of memory");
        return fail(args, APIERR_MEMORY);
    }
    // The detach tests or frees pointers found in this block, such as async_stack and post_dial.
    // Zeroing lets it run on a line that was attached only part of the way.
    std::memset(static_cast<void *>(line), 0, sizeof(*line));
    line->unit = unit;  // the free below uses the unit the block was allocated with

    // Driver access.
    int fd = -1;
    tovk_ver ver;
    int acc = _tovk_establish_driver_access(&fd, &ver);
    if (acc != 0) {
        free_line(line, unit);
        // A result of 1 is reported as a failure to open the driver, any other nonzero result as a
        // version error.
        return fail(args, acc == 1 ? APIERR_DRV_OPEN_ERR : APIERR_VERSION);
    }
    line->driver_handle = fd;
    line->driver_version = ver;

    // Session.
    uint32_t options = 0;
    if (args->reset_on_close)
        options |= TOVK_SESSION_OPT_RESET_ON_CLOSE;
    if (args->unique)
        options |= TOVK_SESSION_OPT_EXCLUSIVE;
    if (args->mode == TOVK_SESSION_MODE_VM_RECEIVE)
        options |= TOVK_SESSION_OPT_VM_RECEIVE;
    if (args->mode == TOVK_SESSION_MODE_VM_SEND)
        options |= TOVK_SESSION_OPT_VM_SEND;
    m_tovk_addr own = args->local_addr;
    if (_tovk_pkt_version == 0) {
        // 7-bit address form: every byte but the last announces another.
        if (own.mm_bFacility)
            own.mm_bFacility |= 0x80;
        // A zero byte is left unmarked, so an unset part of the address stays zero, while 0x05
        // becomes 0x85. The machine byte comes last and never gets the bit.
        if (own.mm_bChannel)
            own.mm_bChannel |= 0x80;
        if (own.mm_bModule)
            own.mm_bModule |= 0x80;
    }
    tovk_session_create_destroy sc;
    std::memset(&sc, 0, sizeof(sc));
    sc.our_addr = own;
    sc.options = options;
    sc.buf_size = args->buf_size;
    sc.vol_mon_upper_thresh = args->vol_mon_upper_thresh;
    sc.vol_mon_lower_thresh = args->vol_mon_lower_thresh;
    bool created = false;
    // Failure shows in two places: a negative return means the request itself failed and errno
    // tells why, while a completed request can still carry the driver's refusal in sc.err. Both
    // have to be checked before sc.hSession is used.
    if (tovk_ioctl(fd, TOVK_SESSION_CREATE, &sc) < 0) {
        _tovk_debug(nullptr, TOVK_DBG_ERROR, "SESSION_CREATE: %s", _tovk_sysdep_get_perror_msg(errno));
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_DRV_IOCTL_ERR);
    } else if (sc.err != GDI_STS_OK) {
        _tovk_debug(nullptr, TOVK_DBG_ERROR, "Error creating session %s", _tovk_gdi_sts_name(sc.err));
        _tovk_set_res_gdi_sts_int(&args->res, sc.err);
    } else {
        created = true;
    }
    // No session exists yet, so unwind_session would be wrong here: it would ask the driver to
    // destroy a session that was never created.
    if (!created) {
        _tovk_destroy_driver_access(&fd);
        free_line(line, unit);
        _tovk_debug_func_exit(nullptr, "ZfkSessionAttach", &args->res, "ret=0x%lX", 0ul);
        return nullptr;
    }
    // Has to be stored before the first unwind_session below, since the detach takes the handle to
    // destroy from the line.
    line->session_handle = sc.hSession;
    line->session_addr = masked(sc.our_addr);
    {
        const uint8_t m = addr_mask();
        _tovk_debug(line, TOVK_DBG_INFO, "Session %X created: %02X.%02X.%02X.%02X", sc.hSession,
                    sc.our_addr.mm_bFacility & m, sc.our_addr.mm_bChannel & m, sc.our_addr.mm_bModule & m,
                    sc.our_addr.mm_bMachine & m);
    }

    // Association with the board channel.
    m_tovk_addr board;
    if (args->mode == TOVK_SESSION_MODE_LINE) {
        board = req_dest;
        // The unit is -1 only when the caller gave a module byte; the channel is then found by
        // module, and the facility is left open with the wildcard.
        if (unit == -1)
            board.mm_bFacility = wildcard();
        tovk_addr_assoc aa;
        std::memset(&aa, 0, sizeof(aa));
        aa.hSession = sc.hSession;
        aa.assoc_addr = board;
        if (tovk_ioctl(fd, TOVK_ADDRESS_ASSOC, &aa) < 0) {
            _tovk_debug(line, TOVK_DBG_ERROR, "ADDRESS_ASSOC: %s", _tovk_sysdep_get_perror_msg(errno));
            unwind_session(line);
            return fail(args, APIERR_DRV_IOCTL_ERR);
        }
        // "Not found" and "in use" are failures only if the caller asked for present or unique.
        // Otherwise the attach goes on with the address the driver filled in, so a session can
        // exist without a board channel behind it or share one.
        switch (aa.err) {
        case GDI_STS_OK:
            board = aa.assoc_addr;
            break;
        case GDI_STS_NODATA:
            trace_addr(line, TOVK_DBG_INFO, "Addr %02X.%02X.%02X.%02X not found", board);
            if (args->present) {
                unwind_session(line);
                return fail(args, APIERR_INVALID_DEST_ADDR);
            }
            // The driver still resolved the unit and the machine byte.
            board = aa.assoc_addr;
            break;
        case GDI_STS_ADDRESS_IN_USE:
            trace_addr(line, TOVK_DBG_INFO, "Addr %02X.%02X.%02X.%02X already in use", board);
            if (args->unique) {
                unwind_session(line);
                return fail(args, APIERR_BUSY);
            }
            board = aa.assoc_addr;
            break;
        default:
            _tovk_debug(line, TOVK_DBG_ERROR, "Error checking for addr %02X.%02X.%02X.%02X: %s", board.mm_bFacility,
                        board.mm_bChannel, board.mm_bModule, board.mm_bMachine, _tovk_gdi_sts_name(aa.err));
            unwind_session(line);
            // The status is translated into args->res directly, as fail() takes only a ready-made
            // API code.
            _tovk_set_res_gdi_sts_int(&args->res, aa.err);
            _tovk_debug_func_exit(nullptr, "ZfkSessionAttach", &args->res, "ret=0x%lX", 0ul);
            return nullptr;
        }
    } else {
        // A virtual-module session is addressed by its own address.
        board = own;
    }

    // Masking comes first so that it cannot alter the wildcard, which then replaces the facility
    // in both modes, whatever the driver resolved.
    board = masked(board);
    board.mm_bFacility = wildcard();
    line->dest_addr = board;
    line->src_addr = line->session_addr;
    args->local_addr = line->session_addr;
    trace_addr(line, TOVK_DBG_INFO, "Communicating with address: %02X.%02X.%02X.%02X", line->dest_addr);

    // Termination notification of the board module.
    if (args->err_on_deact) {
        line->term_notify = 1;
        // The notification concerns the module, not the line's own channel, so facility and
        // channel are fixed at 1 and only module and machine come from the board address. That
        // address was masked above, so version 0 needs the continuation bits put back: module 3 is
        // sent as 0x83, and the machine byte, being last, stays as it is.
        m_tovk_addr mod{1, 1, board.mm_bModule, board.mm_bMachine};
        if (_tovk_pkt_version == 0)
            mod = m_tovk_addr{0x81, 0x81, uint8_t(board.mm_bModule | 0x80), board.mm_bMachine};
        if (_tovk_setup_term_notification(line, mod, &args->res) != 0) {
            unwind_session(line);
            _tovk_debug_func_exit(nullptr, "ZfkSessionAttach", &args->res, "ret=0x%lX", 0ul);
            return nullptr;
        }
    }

    InitSystemLoadMonitor();
    tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
    _tovk_debug_func_exit(line, "ZfkSessionAttach", &args->res, "ret=0x%lX,local_addr=%02X %02X %02X %02X",
                          (unsigned long)(uintptr_t)line, args->local_addr.mm_bFacility,
                          args->local_addr.mm_bChannel, args->local_addr.mm_bModule, args->local_addr.mm_bMachine);
    return line;
}

PYRN_API LINE_STRUCT *TovkSessionAttach(args_line_admin *args)
{
    // The lambda works on the block it is handed, not on the captured args, so the wrapper decides
    // which block the attach sees. The line argument is null because no line exists yet.
    return pyrn::compat::call(args_line_admin_compat_info, nullptr, args, nullptr, static_cast<LINE_STRUCT *>(nullptr), pyrn::compat::Exit::full, [&](args_line_admin *a) { return TovkIntSessionAttach(a); });
}

// Attaches one given unit, or searches for a free one when args->unit is negative. The address and
// the option fields set in attach_unit are overwritten in the caller's block; the other fields,
// mode among them, reach the session attach as the caller set them.
PYRN_API LINE_STRUCT *TovkIntLineAttach(args_line_admin *args)
{
    _tovk_debug_func_entry(nullptr, "ZfkLineAttach", "unit=%d", args->unit);
    if (args->async_lp) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
        _tovk_debug_func_exit(nullptr, "ZfkLineAttach", &args->res, "ret=0x%p", (void *)nullptr);
        return nullptr;
    }
    // Splits the unit into the two bytes that the session attach joins again: 258 becomes facility
    // 1, channel 2. The zero module byte is what makes it read them as a unit. Setting present and
    // unique turns a missing or occupied channel into an error, and the search below depends on
    // that to tell a free unit from a busy one.
    auto attach_unit = [args](int u) {
        args->dest_addr = m_tovk_addr{uint8_t(u >> 8), uint8_t(u), 0, 0};
        args->present = 1;
        args->unique = 1;
        args->reset_on_close = 1;
        args->err_on_deact = 1;
        tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
        return TovkIntSessionAttach(args);
    };
    LINE_STRUCT *line = nullptr;
    if (args->unit > 0xFFFF) {
        // A unit travels as the facility and channel bytes of the address:
        // one that does not fit in them names no unit at all (cut to 16
        // bits it would attach some other unit).
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_INVALID_DEST_ADDR);
    } else if (args->unit >= 0) {
        line = attach_unit(args->unit);
    } else {
        // The first unit that is free. Units at and above TOVK_MAX_UNITS
        // cannot be attached, so the search ends there.
        bool busy_only = false;
        for (int u = 0; u < TOVK_MAX_UNITS; ++u) {
            line = attach_unit(u);
            if (line)
                break;
            // Only a busy unit lets the search move on; any other error ends it and stays in
            // args->res. If unit 0 is busy and unit 1 is not found, the caller gets
            // APIERR_INVALID_DEST_ADDR, not APIERR_BUSY.
            busy_only = args->res.status == ZQ_STATUS_ERROR && args->res.code == APIERR_BUSY;
            if (!busy_only)
                break;
        }
        if (!line && busy_only)
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BUSY);
    }
    _tovk_debug_func_exit(line, "ZfkLineAttach", &args->res, "ret=0x%p", (void *)line);
    return line;
}

PYRN_API LINE_STRUCT *TovkLineAttach(args_line_admin *args)
{
    return pyrn::compat::call(args_line_admin_compat_info, nullptr, args, nullptr, static_cast<LINE_STRUCT *>(nullptr), pyrn::compat::Exit::full, [&](args_line_admin *a) { return TovkIntLineAttach(a); });
}

// The answers kept by port listings the caller left unfinished.
PYRN_API void _tovk_telctrl_release_kept(LINE_STRUCT *line)
{
    for (int k : {TOVK_TELCTRL_KEPT_TELEPH, TOVK_TELCTRL_KEPT_CALLSW}) {
        if (void *p = tovk_telctrl_kept(line, k))
            _tovk_free_func(p, line->unit, TOVK_ALLOC_WORK);
        // Clearing the slot means a second call finds null and does not free the same block again.
        tovk_telctrl_set_kept(line, k, nullptr);
    }
}

// Apart from the two refusals at the top, the line is gone on return even if args->res reports an
// error, so the caller must not use it or detach it again. This function writes args->res only on
// failure; on success it leaves the result as it came in.
PYRN_API void TovkIntSessionDetach(LINE_STRUCT *line, args_line_admin *args)
{
    _tovk_debug_func_entry(line, "ZfkSessionDetach", nullptr);
    if (args->async_lp) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
        _tovk_debug_func_exit(line, "ZfkSessionDetach", &args->res, nullptr);
        return;
    }
    if (!line) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        _tovk_debug_func_exit(nullptr, "ZfkSessionDetach", &args->res, nullptr);
        return;
    }
    // Runs first, while the session exists, the driver handle is open and the asynchronous stack
    // is still allocated.
    _tovk_line_release_async(line);
    tovk_session_create_destroy sd;
    std::memset(&sd, 0, sizeof(sd));
    sd.hSession = line->session_handle;
    // A failure here is recorded but does not stop the detach; returning early would leak the
    // driver handle and everything the line still owns.
    if (tovk_ioctl(line->driver_handle, TOVK_SESSION_DESTROY, &sd) < 0) {
        _tovk_debug(line, TOVK_DBG_ERROR, "SESSION_DESTROY: %s", _tovk_sysdep_get_perror_msg(errno));
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_DRV_IOCTL_ERR);
    } else if (sd.err != GDI_STS_OK) {
        _tovk_debug(line, TOVK_DBG_ERROR, "Error destroying session %s", _tovk_gdi_sts_name(sd.err));
        _tovk_set_res_gdi_sts_int(&args->res, sd.err);
    }
    int fd = line->driver_handle;
    _tovk_destroy_driver_access(&fd);
    const int unit = line->unit;
    _tovk_line_release_held(line);
    _tovk_telctrl_release_kept(line);
    if (line->async_stack)
        _tovk_free_func(line->async_stack, unit, TOVK_ALLOC_ASYNC_STACK);
    // Post-dial digits of a call that never proceeded (kept by call control).
    std::free(tovk_cc_ws_of(line)->post_dial);
    // Font names of a configuration the final call never ended.
    _tovk_free_user_config_values(line);
    _tovk_debug_func_exit(nullptr, "ZfkSessionDetach", &args->res, nullptr);
    // Must stay last, because the steps above read their pointers and handles out of this block.
    free_line(line, unit);
}

PYRN_API void TovkSessionDetach(LINE_STRUCT *line, args_line_admin *args)
{
    (void)pyrn::compat::call(args_line_admin_compat_info, line, args, nullptr, 0, pyrn::compat::Exit::full, [&](args_line_admin *a) { TovkIntSessionDetach(line, a);
        return 0; });
}

} // extern "C"
