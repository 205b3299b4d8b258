// The history operations of the host library: dumping a history of the
// driver (by line, unit or module and channel) once or continuously,
// clearing one, adding a text to the driver's history and switching the
// history off. The records are printed by dumphist.cpp.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "compat_call.h"
#include "tovk_hist.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

extern "C" {
// These are defined in dumphist.cpp and work on one state shared by the whole process. The sync
// sets the zero time, zero ticks, tick rate and date text, so it has to run before the date is
// asked for or a record is printed.
void _tovk_hist_time_sync(int fd);
const char *_tovk_hist_date(void);
void _tovk_hist_module_map_set(const uint8_t *map);
void _tovk_hist_sleep_ms(unsigned ms);
}

namespace {

// A GETHISTORY request; false when the device refused it.
bool GetHistory(int fd, gethistory_buf *rec)
{
    return tovk_ioctl(fd, TOVK_GETHISTORY, rec) >= 0 && rec->err == 0;
}

// Runs op on a device opened for the call; false when it cannot be opened.
template <typename Op>
bool WithDevice(Op &&op)
{
    int fd = -1;
    tovk_ver ver;
    // Nonzero covers both a failed open and a driver with another interface version. The callee
    // has closed its descriptor by then, so there is nothing to destroy on this path.
    if (_tovk_establish_driver_access(&fd, &ver) != 0)
        return false;
    op(fd, ver);
    _tovk_destroy_driver_access(&fd);
    return true;
}

// The body must work on the record it is handed, not on the caller's args. It reports through that
// record's res, which is why the wrapper itself returns 0.
template <typename F>
void Compat(LINE_STRUCT *line, args_dh *args, const char *name, F &&f)
{
    (void)pyrn::compat::call(args_dh_compat_info, line, args, name, 0, pyrn::compat::Exit::full, [&](args_dh *a) {
        f(a);
        return 0;
    });
}

}  // namespace

static_assert(TOVK_HIST_DRIVER_MODULE == VARNEL_HIST_MODULE_DRIVER, "the driver's own history");

extern "C" {

PYRN_API void _tovk_dump_history(int fd, FILE *out, uint32_t module, uint32_t channel, int unused,
                                 const tovk_ver *ver, int raw_mode, int continuous)
{
    (void)unused;
    _tovk_hist_time_sync(fd);
    // The packet decoder reads this global to choose the address that carries the facility, so it
    // must match this driver before any record is printed.
    _tovk_pkt_version = ver->pkt_ver;
    // From raw mode 2 on, the history bytes are written out unchanged, and a text header would end
    // up in front of them.
    if (raw_mode < 2) {
        std::fputs("Hist ", out);
        if (module == TOVK_HIST_DRIVER_MODULE)
            std::fputs("Driver hist", out);
        else if (module == 0)
            std::fprintf(out, "App/unit %d", static_cast<int>(channel));
        else if (module == TOVK_HIST_APP_MODULE)
            std::fprintf(out, "App hist %d", static_cast<int>(channel));
        else
            std::fprintf(out, "Mod %X/Chan %X", module, channel);
        std::fprintf(out, " %s, %s, V%d/B%d/P%d/I%d:\n", _tovk_hist_date(), "Linux", static_cast<int>(ver->driver_ver),
                     static_cast<int>(ver->build_num), static_cast<int>(ver->velr_ver),
                     static_cast<int>(ver->ioctl_interface_ver));
    }
    gethistory_buf rec;
    std::memset(&rec, 0, sizeof(rec));
    // The request carries 16-bit numbers, so higher bits are dropped: module 0x10002 asks for
    // module 2.
    rec.module = static_cast<uint16_t>(module);
    rec.channel = static_cast<uint16_t>(channel);
    // This first request has no buffer and a capacity of 0. It serves only to learn how large the
    // history is.
    if (!GetHistory(fd, &rec)) {
        std::fputs("GET_HISTORY err\n", out);
        return;
    }
    const uint32_t size = rec.historysize;
    if (size == 0) {
        std::fputs("Invalid module/channel.\n", out);
        return;
    }
    char *buf = static_cast<char *>(_tovk_alloc_func(size, 0, 2));
    if (buf == nullptr) {
        std::fputs("Out of memory\n", out);
        return;
    }
    rec.history = buf;
    rec.no_running_time = continuous ? 1 : 0;
    for (;;) {
        // The driver takes historysize as the buffer's capacity: an empty
        // read answers 0 and must not become the next capacity.
        rec.historysize = size;
        if (!GetHistory(fd, &rec)) {
            std::fputs("GET_HISTORY error\n", out);
            break;
        }
        // With packet version 0 the decoder also needs the module map, so the map is stored before
        // the records of this pass are printed. The setter copies 256 bytes from mod_info.
        if (_tovk_pkt_version == 0)
            _tovk_hist_module_map_set(reinterpret_cast<const uint8_t *>(rec.mod_info));
        // The answer is clamped so that the printers stay inside buf: with a size of 4096 and an
        // answer of 5000, got is 4096.
        const uint32_t got = rec.historysize < size ? rec.historysize : size;
        // Mode 0 decodes the records, mode 1 prints a hex dump with characters, and 2 or more
        // writes the bytes as they are.
        if (raw_mode == 0)
            _tovk_print_history_records(out, reinterpret_cast<const unsigned char *>(buf), got);
        else
            _tovk_print_history_raw(out, reinterpret_cast<const unsigned char *>(buf), got, raw_mode);
        if (!continuous)
            break;
        std::fflush(out);
        // The record is not cleared between passes, so whatever else the driver left in it goes
        // back with the next request.
        rec.use_start_pos = 1;
        // Only an empty read pauses. After a read with data the next request follows at once, so a
        // busy history is not held up. In continuous mode the loop ends only when a request fails.
        if (got == 0)
            _tovk_hist_sleep_ms(100);
    }
    _tovk_free_func(buf, 0, 2);
}

PYRN_API int _tovk_clear_history(int fd, uint32_t module, uint32_t channel)
{
    gethistory_buf rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.module = static_cast<uint16_t>(module);
    rec.channel = static_cast<uint16_t>(channel);
    // Nothing runs between the request and the return, so a caller that gets a negative result can
    // still read its errno.
    return tovk_ioctl(fd, TOVK_CLEAR_HISTORY, &rec);
}

PYRN_API void TovkIntHistoryDumpModChan(args_dh *args)
{
    _tovk_debug_func_entry(nullptr, "ZfkHistoryDumpModChan",
                           "fp=0x%p,continuous_output=%d,module=0x%X,channel=0x%X,raw_dump=%d",
                           static_cast<void *>(args->fp), args->continuous_output, args->module, args->channel,
                           args->raw_dump);
    FILE *out = args->fp ? args->fp : stdout;
    // The dump uses a device of its own and needs no line. Only a failure to get that device is
    // stored in res; errors during the dump appear as text in the output.
    if (!WithDevice([&](int fd, const tovk_ver &ver) {
            _tovk_dump_history(fd, out, args->module, args->channel, 0, &ver, args->raw_dump, args->continuous_output);
        }))
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_DRV_OPEN_ERR);
    _tovk_debug_func_exit(nullptr, "ZfkHistoryDumpModChan", &args->res, nullptr);
}

PYRN_API void TovkIntHistoryDumpUnit(args_dh *args)
{
    // A unit's history is addressed as module 0 with the unit as channel, so unit 3 becomes module
    // 0, channel 3. The caller's module and channel are overwritten.
    args->module = 0;
    args->channel = static_cast<uint32_t>(args->unit);
    TovkIntHistoryDumpModChan(args);
}

PYRN_API void TovkIntHistoryDump(LINE_STRUCT *line, args_dh *args)
{
    // A given line decides the unit and replaces the one in args; without a line, args must
    // already hold it.
    args->unit = line ? line->unit : args->unit;
    TovkIntHistoryDumpUnit(args);
}

PYRN_API void TovkIntHistoryClearModChan(args_dh *args)
{
    _tovk_debug_func_entry(nullptr, "ZfkIntHistoryClearModChan", "module=0x%X,channel=0x%X", args->module,
                           args->channel);
    WithDevice([&](int fd, const tovk_ver &) {
        if (_tovk_clear_history(fd, args->module, args->channel) < 0) {
            _tovk_debug(nullptr, TOVK_DBG_ALWAYS, "ioctl %s: %s", "CLEAR_HISTORY", _tovk_sysdep_get_perror_msg(errno));
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_DRV_IOCTL_ERR);
        }
    });
    _tovk_debug_func_exit(nullptr, "ZfkIntHistoryClearModChan", &args->res, nullptr);
}

PYRN_API void TovkIntHistoryClearUnit(args_dh *args)
{
    args->module = 0;
    args->channel = static_cast<uint32_t>(args->unit);
    TovkIntHistoryClearModChan(args);
}

PYRN_API void TovkIntHistoryClear(LINE_STRUCT *line, args_dh *args)
{
    args->unit = line ? line->unit : args->unit;
    TovkIntHistoryClearUnit(args);
}

PYRN_API void ZfkHistoryAddString(LINE_STRUCT *line, const char *fmt, ...)
{
    _tovk_debug_func_entry(line, "ZfkHistoryAddString", "lp=0x%p,fmt=%s", static_cast<void *>(line),
                           fmt ? fmt : "");
    char text[1024];
    // A null format leaves the text empty, and the request is still made, with a size of 1.
    text[0] = '\0';
    if (fmt != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        // Longer texts are cut to 1023 characters, and the terminator is always written.
        std::vsnprintf(text, sizeof(text), fmt, ap);
        va_end(ap);
    }
    auto add = [&](int fd) {
        gethistory_buf rec;
        std::memset(&rec, 0, sizeof(rec));
        rec.history = text;
        // The size counts the terminator: "abc" is sent as 4 bytes.
        rec.historysize = static_cast<uint32_t>(std::strlen(text) + 1);
        if (tovk_ioctl(fd, TOVK_ADDUSERHISTORY, &rec) < 0)
            _tovk_debug(line, TOVK_DBG_ALWAYS, "ioctl %s: %s", "ADDUSERHISTORY", _tovk_sysdep_get_perror_msg(errno));
    };
    // An open line lends its own descriptor, which stays open afterwards; otherwise a device is
    // opened just for this request.
    if (line)
        add(line->driver_handle);
    else
        WithDevice([&](int fd, const tovk_ver &) { add(fd); });
    _tovk_debug_func_exit(line, "ZfkHistoryAddString", nullptr, nullptr);
}

PYRN_API void ZfkHistoryDisable(LINE_STRUCT *line)
{
    _tovk_debug_func_entry(line, "ZfkHistoryDisable", "lp=0x%p", static_cast<void *>(line));
    auto off = [&](int fd) {
        // The request carries no record, so the line supplies only the descriptor. A failure is
        // logged and not returned.
        if (tovk_ioctl(fd, TOVK_DISABLEHISTORY, nullptr) < 0)
            _tovk_debug(line, TOVK_DBG_ALWAYS, "ioctl %s: %s", "DISABLEHISTORY", _tovk_sysdep_get_perror_msg(errno));
    };
    if (line)
        off(line->driver_handle);
    else
        WithDevice([&](int fd, const tovk_ver &) { off(fd); });
    _tovk_debug_func_exit(line, "ZfkHistoryDisable", nullptr, nullptr);
}

// ---- the public forms ----

PYRN_API void TovkHistoryDump(LINE_STRUCT *line, args_dh *args)
{
    Compat(line, args, "ZfkHistoryDump", [&](args_dh *a) { TovkIntHistoryDump(line, a); });
}

PYRN_API void TovkHistoryDumpUnit(args_dh *args)
{
    // There is no line to take the unit from, so it must be set in args.
    Compat(nullptr, args, "ZfkHistoryDumpUnit", [](args_dh *a) { TovkIntHistoryDumpUnit(a); });
}

PYRN_API void TovkHistoryDumpModChan(args_dh *args)
{
    Compat(nullptr, args, nullptr, [](args_dh *a) { TovkIntHistoryDumpModChan(a); });
}

PYRN_API void TovkHistoryClear(LINE_STRUCT *line, args_dh *args)
{
    Compat(line, args, "ZfkHistoryClear", [&](args_dh *a) { TovkIntHistoryClear(line, a); });
}

PYRN_API void TovkHistoryClearUnit(args_dh *args)
{
    Compat(nullptr, args, "ZfkHistoryClearUnit", [](args_dh *a) { TovkIntHistoryClearUnit(a); });
}

PYRN_API void TovkHistoryClearModChan(args_dh *args)
{
    Compat(nullptr, args, nullptr, [](args_dh *a) { TovkIntHistoryClearModChan(a); });
}

}  // extern "C"
