// Tracing of the host API library. A trace line goes, independently, to the
// trace client (under the library's "ZFK" filter, whose settings the trace
// server controls) and to the local sink chosen by the application:
// standard output, one file, two alternating files with a size limit, a
// function of the application, or nowhere. The level bits of a call decide
// whether a line is produced at all; the local debug mode enables the local
// sink. Also here: entry and exit traces of the public operations, packet
// traces, and remote changes of these settings (HOST_CTRL EXT_DEBUG).
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <sys/time.h>
#include <unistd.h>

#include "compat_call.h"
#include "neighbours.h"
#include "pktcodec.h"
#include "tovk_admin.h"
#include "tovk_debug.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "tovk_res.h"

namespace {

constexpr size_t kFmtMax = 800;            // entry/exit format
// A name tag of 303 bytes or more is cut to 303, which leaves room for the terminator.
constexpr size_t kExtDebugName = 304;      // name buffers of an EXT_DEBUG request
constexpr uint32_t kTagDebugOptions = 17, kTagDebugMode = 18, kTagFname1 = 19, kTagFname2 = 20,
                   kTagFileLimit = 21, kTagCcLevel = 22, kTagCcFile = 23, kTagFuncOpts = 24;

enum class Sink { stdout_, one_file, two_files, function, none };

// The process's trace settings (one library instance per process). The
// local settings change only inside critical section 0.
struct TraceState {
    // Besides marking that registration was done, this member's address serves as the process's
    // filter id, so it must not move while the client knows the filter.
    std::atomic<int> started{0};
    // Atomic because trace calls test it without entering the section; a line nobody wants then
    // costs no lock.
    std::atomic<int> debug_mode{0};
    std::atomic<uint32_t> func_dbg_opts{0};
    Sink sink = Sink::stdout_;
    TOVK_DEBUG_FUNC func = nullptr;
    // True while an application function is installed. File settings are refused for as long as it
    // holds.
    bool custom = false;
    char fname[2][TOVK_DEBUG_FNAME_MAX] = {};
    // Index into fname of the file in use, 0 or 1. It is flipped when the size limit is reached.
    int active = 0;
    FILE *file = nullptr;
    // Size in bytes at which two_files switches over; 0 means it never switches.
    uint32_t limit = 0;
    std::string ext_dir;
    std::atomic<const tovk_trace_client_ops *> client{nullptr};
    std::atomic<TOVK_TRACE_SINK> test_sink{nullptr};
};

TraceState &state()
{
    static TraceState s;
    return s;
}

// The low 32 bits of a static object's address: the value stays the same for the life of the
// process and needs no registry.
uint32_t filter_id() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&state().started)); }

// ---- Trace client seam -----------------------------------------------------

int tc_initialized() { auto *c = state().client.load(); return c && c->initialized ? c->initialized() : 0; }
// Without a client, or without its is_interested entry, the answer is 0, so callers need no check
// of their own.
int tc_interested(uint32_t key)
{
    auto *c = state().client.load();
    return c && c->is_interested ? c->is_interested(filter_id(), key) : 0;
}
void tc_log(uint32_t key, const char *text)
{
    auto *c = state().client.load();
    if (c && c->log_msg)
        c->log_msg(filter_id(), key, text, " ", 0);
}

// The keys are the same bits that callers pass as a trace mask, which lets interest_key ask the
// client about a mask bit directly.
struct SettingRow {
    uint32_t key;
    const char *name;
    int initial;
};
const SettingRow kZfkSettings[] = {
    {0x01, "DEBUG_PRINT_CMD", 1},  {0x02, "DEBUG_PRINT_INTR", 1}, {0x04, "DEBUG_MON", 1},
    {0x08, "DEBUG_ERR", 1},        {0x10, "DEBUG_DEBUG", 1},      {0x20, "DEBUG_ZUMELIB", 1},
    {0x40, "DEBUG_ENTRY_EXIT", 1}, {0x80, "DEBUG_ENTRY_EXIT_ARGS", 0},
};

// Registers the filter on the first trace call. The early load keeps later calls cheap; the
// exchange under the lock lets a single thread do the registration. A client installed after that
// is not registered until tracer_fini clears the flag and another trace call arrives, so it has to
// be set before tracing begins.
void setup_tracing()
{
    TraceState &st = state();
    if (st.started.load(std::memory_order_acquire))
        return;
    // The lock covers other processes as well, while started is private to this one. If the lock
    // cannot be had (negative), registration goes ahead and the unlock below is skipped.
    const int lock = _tovk_sysdep_lock_across_procs("Qelt_Zfk_Trace_Mutex");
    int expected = 0;
    if (st.started.compare_exchange_strong(expected, 1)) {
        const tovk_trace_client_ops *c = st.client.load();
        if (c != nullptr) {
            if (!tc_initialized() && c->init)
                (void)c->init("Varnel", nullptr, nullptr, 1);
            void *f = c->filter_new ? c->filter_new("ZFK", "ZFK", 1, 0, nullptr, nullptr) : nullptr;
            if (f != nullptr) {
                // The settings must be in the filter before it is handed to the client, and the
                // filter object is deleted last, after the hand-over.
                for (const SettingRow &r : kZfkSettings)
                    if (c->filter_add_setting)
                        (void)c->filter_add_setting(f, r.key, r.name, r.initial);
                if (c->add_filter)
                    (void)c->add_filter(filter_id(), f);
                if (c->filter_delete)
                    c->filter_delete(f);
            }
        }
    }
    if (lock >= 0)
        _tovk_sysdep_unlock_across_procs("Qelt_Zfk_Trace_Mutex", lock);
}

// ---- Local sinks -----------------------------------------------------------

// Expands "%p" to the process id; "%" before any other character stands for
// that character.
std::string expand_name(const char *name)
{
    // With process id 42, "t%p.log" becomes "t42.log" and "a%%b" becomes "a%b".
    std::string out;
    for (const char *p = name; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        // A single "%" at the end is dropped. Stepping over it would put p on the terminator, and
        // the loop's own increment would then run past the string.
        if (p[1] == '\0')
            break;
        ++p;
        if (*p == 'p')
            out += std::to_string(static_cast<long>(getpid()));
        else
            out += *p;
    }
    return out;
}

// Inside the trace section. False (mode 0, sink none) when it cannot open.
bool open_file(TraceState &st)
{
    const std::string path = expand_name(st.fname[st.active]);
    // With two files the one being opened is emptied, so switching back to a file discards its old
    // lines; a single file is appended to and keeps what earlier runs wrote.
    st.file = std::fopen(path.c_str(), st.sink == Sink::two_files ? "w" : "a");
    if (st.file == nullptr) {
        // Clearing the mode as well stops the callers from formatting local lines that would have
        // nowhere to go.
        st.debug_mode.store(0);
        st.sink = Sink::none;
        return false;
    }
    return true;
}

// Harmless when nothing is open. Resetting the pointer is what makes to_sink skip writing and lets
// the settings code see that a file must be opened.
void close_file(TraceState &st)
{
    if (st.file != nullptr)
        std::fclose(st.file);
    st.file = nullptr;
}

// Writes one finished line. The section is held for the whole write, so lines of different threads
// do not mix and the sink cannot be changed or its file closed halfway through.
void to_sink(const char *text)
{
    TraceState &st = state();
    void *cs = _tovk_sysdep_enter_crit_sec(TOVK_CRIT_SEC_TRACE);
    switch (st.sink) {
    case Sink::stdout_:
        std::fprintf(stdout, "%s\n", text);
        std::fflush(stdout);
        break;
    case Sink::one_file:
        if (st.file != nullptr) {
            std::fseek(st.file, 0, SEEK_END);
            std::fprintf(st.file, "%s\n", text);
            std::fflush(st.file);
        }
        break;
    case Sink::two_files:
        if (st.file != nullptr) {
            std::fseek(st.file, 0, SEEK_END);
            // The size is tested before writing, so a file may pass the limit by one line: with a
            // limit of 1000 and 990 bytes present, a 50-byte line still goes in, and the next line
            // goes to the other file.
            if (st.limit != 0 && static_cast<unsigned long>(std::ftell(st.file)) >= st.limit) {
                close_file(st);
                st.active ^= 1;
                // open_file has already set the sink to none, and st.file is null here, so going
                // on to the write would use a null stream.
                if (!open_file(st))
                    break;  // the line is dropped
            }
            std::fprintf(st.file, "%s\n", text);
            std::fflush(st.file);
        }
        break;
    case Sink::function:
        // The application's function runs inside the trace section; until it returns, other
        // threads' local lines and setting changes wait.
        if (st.func != nullptr)
            (void)st.func(text);
        break;
    case Sink::none:
        break;
    }
    _tovk_sysdep_leave_crit_sec(cs);
}

// The line's identity: "<unit>[<module>,<channel>] " or "[0,0] ".
int identity(LINE_STRUCT *line, char *buf, size_t size)
{
    // Returns what snprintf returns: the length the text would need, which may be more than size.
    // Callers that add it to a position must clamp it first.
    if (line == nullptr)
        return std::snprintf(buf, size, "[0,0] ");
    // A negative unit number leaves this part empty. Unit 3, module 0x41, channel 10 gives
    // "3[41,A] ".
    char unit[16] = "";
    if (line->unit >= 0)
        std::snprintf(unit, sizeof(unit), "%d", line->unit);
    return std::snprintf(buf, size, "%s[%X,%X] ", unit, line->dest_addr.mm_bModule, line->dest_addr.mm_bChannel);
}

// Formats the line once and hands it to up to three receivers. The time stamp is put in front only
// for the local sink; the client and the test sink get the text from the identity onwards. The
// argument list is used up here, so a caller that needs it again must pass a copy.
void emit(LINE_STRUCT *line, int mask, uint32_t key, bool local, const char *fmt, va_list ap)
{
    char text[TOVK_TRACE_LINE_MAX];
    size_t pos = 0;
    if (local) {
        // The stamp is 17 characters, so with the blank added below the common text starts at
        // offset 18.
        _tovk_lbolt_time(nullptr, text);
        pos = std::strlen(text);
        text[pos++] = ' ';
        text[pos] = '\0';
    }
    const size_t body = pos;
    int n = identity(line, text + pos, sizeof(text) - pos);
    // The clamp keeps pos at or below the last byte of the buffer, so the size given to vsnprintf
    // never reaches zero or wraps.
    if (n > 0)
        pos += std::min(static_cast<size_t>(n), sizeof(text) - pos - 1);
    std::vsnprintf(text + pos, sizeof(text) - pos, fmt, ap);  // a longer line is cut
    if (key != 0)
        tc_log(key, text + body);
    // The test sink gets the line whether or not the client wanted it, together with the caller's
    // mask rather than the chosen key.
    if (TOVK_TRACE_SINK ts = state().test_sink.load())
        ts(line, mask, text + body);
    if (local)
        to_sink(text);
}

// Returns the lowest bit of the mask that the client wants, or 0. With mask 0x18 and a client that
// wants only 0x10, the result is 0x10. Mask bits above 0x80 are not offered to the client, though
// they can still match the local mode.
uint32_t interest_key(int mask)
{
    for (uint32_t b = 0x01; b <= 0x80; b <<= 1)
        if ((static_cast<uint32_t>(mask) & b) && tc_interested(b))
            return b;
    return 0;
}

// Accepts 1 to TOVK_DEBUG_FNAME_MAX - 1 characters without "/" or "..". The test for ".." looks
// anywhere in the name, so "a..b" is refused too. strnlen stops at the size of the request's name
// buffer.
bool bare_name(const char *name)
{
    const size_t n = strnlen(name, kExtDebugName);
    return n > 0 && n < TOVK_DEBUG_FNAME_MAX && std::strchr(name, '/') == nullptr &&
           std::strstr(name, "..") == nullptr;
}

}  // namespace

// ---- Remote changes: the settings sent to other processes ---------------------

namespace {

constexpr size_t kRemoteBuf = 512;             // the command's and the packet's buffers
// Together 0x5F0. Bit 0x200 is left out because the IP modules are addressed in a pass of their
// own; the file bit 0x400 goes along with either pass.
constexpr uint32_t kCcBits = 0x010 | 0x020 | 0x040 | 0x080 | 0x100 | 0x400;
constexpr uint32_t kIpCcBit = 0x200;
constexpr uint32_t kCcFileBit = 0x400;
constexpr uint32_t kReqExtDebug = 9;
constexpr uint32_t kTagCcTraceLevel = 22, kTagCcTraceFile = 23;

// One EXT_DEBUG request to a session address: the tags of the block that
// the options ask for. A request that does not fit its buffers is refused
// with (2, 20) and nothing is sent.
bool send_ext_debug(LINE_STRUCT *line, m_tovk_addr to, const args_debug_mode *m, uint32_t options, bool cc,
                    RES *res)
{
    // The command is built by itself first, then copied behind a packet header, because the header
    // needs the finished command length.
    unsigned char cmd[kRemoteBuf];
    args_packet c;
    std::memset(&c, 0, sizeof(c));
    c.verb = TOVK_VERB_REQUEST;
    c.specifier = kReqExtDebug;
    c.cmd_ptr = cmd;
    const unsigned char *const end = cmd + sizeof(cmd);
    // Appends one tag and reports whether it fitted. The calls below are chained with &&, so the
    // first tag that does not fit ends the building.
    auto add = [&](uint32_t id, uint32_t type, uint32_t len, const void *value) {
        c.tag_id = id;
        c.tag_type = type;
        c.tag_data_len = len;
        c.tag_data_ptr = static_cast<unsigned char *>(const_cast<void *>(value));
        return pyrn::pkt::form_add_tag(&c, end) >= 0;
    };
    // Numbers travel in the pointer field itself; there is no memory behind such a pointer, and
    // the tag length stays 0.
    auto by_value = [](uint32_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); };
    const uint32_t text = TOVK_TYPE_BYTE | TOVK_TYPE_UNIT(TOVK_UNIT_CHAR);
    bool ok = pyrn::pkt::form_cmd(&c, end, nullptr) >= 0 && add(kTagDebugOptions, TOVK_TYPE_LONG, 0, by_value(options));
    if (ok && !cc) {
        if (options & TOVK_DBGOPT_MODE)
            ok = add(kTagDebugMode, TOVK_TYPE_LONG, 0, by_value(static_cast<uint32_t>(m->debug_mode)));
        // Text lengths include the terminator: "ab" is sent as 3 bytes.
        if (ok && m->debug_fname1 != nullptr)
            ok = add(kTagFname1, text, static_cast<uint32_t>(std::strlen(m->debug_fname1) + 1), m->debug_fname1);
        // The second name and the limit go together or not at all, since the receiver uses two
        // files only when it has both.
        if (ok && m->debug_fname2 != nullptr && m->debug_file_limit != 0)
            ok = add(kTagFname2, text, static_cast<uint32_t>(std::strlen(m->debug_fname2) + 1), m->debug_fname2) &&
                 add(kTagFileLimit, TOVK_TYPE_LONG, 0, by_value(m->debug_file_limit));
        if (ok && (options & TOVK_DBGOPT_FUNC_OPTS))
            ok = add(kTagFuncOpts, TOVK_TYPE_LONG, 0, by_value(m->func_dbg_opts));
    } else if (ok) {
        // A call-control request carries the level and perhaps the file name; mode, trace file
        // names and function options stay out of it.
        ok = add(kTagCcTraceLevel, TOVK_TYPE_LONG, 0, by_value(m->cc_trace_level));
        if (ok && (options & kCcFileBit) && m->cc_trace_file != nullptr)
            ok = add(kTagCcTraceFile, text, static_cast<uint32_t>(std::strlen(m->cc_trace_file) + 1),
                     m->cc_trace_file);
    }
    if (!ok) {
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_PACKET_CREATION);
        return false;
    }
    unsigned char pkt[kRemoteBuf];
    args_packet p;
    std::memset(&p, 0, sizeof(p));
    p.pkt_buf = pkt;
    p.dest = to;
    p.reply = m_tovk_addr{TOVK_FAC_HOST_CTRL, 0, 0, 0};
    p.reply_fac = 1;
    p.cmd_len = c.cmd_len;
    // The command may fill its own 512-byte buffer and still be too long once the header is added,
    // so the sum is checked before the copy below.
    if (pyrn::pkt::form_pkt_header(&p, pkt + sizeof(pkt)) < 0 || TOVK_PKT_HDR_LEN + c.cmd_len > sizeof(pkt)) {
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_PACKET_CREATION);
        return false;
    }
    std::memcpy(pkt + TOVK_PKT_HDR_LEN, cmd, c.cmd_len);
    p.pkt_len = TOVK_PKT_HDR_LEN + c.cmd_len;
    p.timeout = 0xFFFFFFFFu;
    p.dest_buf = 1;
    if (TovkIntSendPkt(line, &p) & TOVK_SEND_SENT)
        return true;
    *res = p.res;
    return false;
}

// The applications' sessions: one address, one ordinal, or every ordinal
// until the driver knows no more.
void remote_applications(LINE_STRUCT *line, const args_debug_mode *m, uint32_t options, RES *res)
{
    // A non-zero low byte means a session address was given; its four bytes are used as they lie
    // and the driver is not asked.
    if (m->target_addr & 0xFF) {
        m_tovk_addr to;
        std::memcpy(&to, &m->target_addr, 4);
        (void)send_ext_debug(line, to, m, options, false, res);
        return;
    }
    // An index of 0 or more names one ordinal. A negative one starts at 0 and counts up.
    const bool single = m->target_index >= 0;
    for (int32_t ordinal = single ? m->target_index : 0;; ++ordinal) {
        tovk_addr_assoc a;
        std::memset(&a, 0, sizeof(a));
        a.hSession = 0xFFFFFFFFu;
        // Without a unit address the ordinal is split over the first two address bytes, high byte
        // first: 300 is sent as 1 and 44.
        if (m->target_unit_addr & 0xFF)
            std::memcpy(&a.assoc_addr, &m->target_unit_addr, 4);
        else
            a.assoc_addr = m_tovk_addr{static_cast<uint8_t>(ordinal >> 8), static_cast<uint8_t>(ordinal), 0, 0};
        // Kept for the error message, because the driver call works on the structure that holds
        // the address.
        const m_tovk_addr asked = a.assoc_addr;
        if (tovk_ioctl(line->driver_handle, TOVK_ADDRESS_ASSOC, &a) < 0) {
            _tovk_debug(line, DEBUG_ERR, "ADDRESS_ASSOC: %s", _tovk_sysdep_get_perror_msg(errno));
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_DRV_IOCTL_ERR);
            return;
        }
        // In a walk this is the normal end and leaves res untouched. For a single ordinal it falls
        // through to the error below and is reported as an invalid address.
        if (a.err == GDI_STS_NODATA && !single)
            return;  // past the last ordinal
        if (a.err == GDI_STS_PORTNOTEXIST) {
            if (single)
                return;
            continue;  // nobody attached there
        }
        if (a.err != GDI_STS_OK) {
            _tovk_debug(line, DEBUG_ERR, "Error checking for addr %02X.%02X.%02X.%02X: %s", asked.mm_bFacility,
                        asked.mm_bChannel, asked.mm_bModule, asked.mm_bMachine, _tovk_gdi_sts_name(a.err));
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_INVALID_DEST_ADDR);
            return;
        }
        // A failed send ends the walk with its error in res, and the sessions after it are not
        // told.
        if (!send_ext_debug(line, a.assoc_addr, m, options, false, res) || single ||
            (m->target_unit_addr & 0xFF))
            return;
    }
}

// Call control's servers: the first board module that has one, and every IP
// call-control module.
bool remote_call_control(LINE_STRUCT *line, const args_debug_mode *m, RES *res)
{
    const uint32_t cc = m->debug_options & kCcBits;
    // The file bit alone asks for no trace, so it does not start a search for a server.
    if (cc & ~kCcFileBit) {
        const uint32_t last = _tovk_pkt_version == 0 ? 125 : 253;
        for (uint32_t mod = 2; mod <= last; ++mod) {
            args_addr_info a;
            std::memset(&a, 0, sizeof(a));
            a.m_addr = m_tovk_addr{TOVK_FAC_ECC, 1, static_cast<uint8_t>(mod), line->session_addr.mm_bMachine};
            // A failed check ends the whole operation with its error; a check that works but finds
            // nothing there just moves on to the next module.
            TovkIntCheckAddress(line, &a);
            if (a.res.status != ZQ_STATUS_OK) {
                *res = a.res;
                return false;
            }
            if (!a.exists)
                continue;
            if (!send_ext_debug(line, a.m_addr, m, cc, true, res))
                return false;
            // One server is enough here, unlike the IP modules below, where the loop runs on
            // through 143.
            break;
        }
        // The same settings are applied in this process too, even when no module had a server. A
        // copy is used so that the caller's options stay as they were.
        args_debug_mode local = *m;
        local.debug_options = cc;
        _tovk_handle_ecc_dbg_options(&local);
    }
    if (m->debug_options & kIpCcBit) {
        const uint32_t bits = kIpCcBit | (m->debug_options & kCcFileBit);
        // Modules 129 to 143, fifteen in all, are each checked, and those that exist get the
        // request. An error stops the loop before the rest are reached.
        for (uint32_t mod = 129; mod <= 143; ++mod) {
            args_addr_info a;
            std::memset(&a, 0, sizeof(a));
            a.m_addr = m_tovk_addr{TOVK_FAC_IP_CC, 1, static_cast<uint8_t>(mod), line->session_addr.mm_bMachine};
            TovkIntCheckAddress(line, &a);
            if (a.res.status != ZQ_STATUS_OK) {
                *res = a.res;
                return false;
            }
            if (a.exists && !send_ext_debug(line, a.m_addr, m, bits, true, res))
                return false;
        }
        args_debug_mode local = *m;
        local.debug_options = kIpCcBit;
        _tovk_handle_ecc_dbg_options(&local);
    }
    return true;
}

void remote_changes(args_debug_mode *args)
{
    // A session is attached just for sending and detached at the end; when the attach fails,
    // nothing is sent and its result goes to the caller.
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.dest_addr = m_tovk_addr{0, 0, 1, 0};
    LINE_STRUCT *line = TovkIntSessionAttach(&la);
    if (line == nullptr) {
        args->res = la.res;
        return;
    }
    // The remote bit would ask the receiver to pass the request on, and a function pointer means
    // nothing in another process, so neither is sent.
    const uint32_t options = args->debug_options & ~uint32_t(TOVK_DBGOPT_REMOTE | TOVK_DBGOPT_FUNC);
    RES res{};
    if ((options & ~kCcBits & ~kIpCcBit) != 0)
        remote_applications(line, args, options & ~kCcBits & ~kIpCcBit, &res);
    if (res.status != ZQ_STATUS_OK)
        args->res = res;
    // Call control is told even if the applications' part failed. It has a result of its own, and
    // if both fail the caller sees this later one.
    RES cres{};
    if (!remote_call_control(line, args, &cres))
        args->res = cres;
    // Cleared for its second use. The result of the detach is not passed on, so it cannot hide an
    // earlier error.
    std::memset(&la, 0, sizeof(la));
    TovkIntSessionDetach(line, &la);
}

}  // namespace

extern "C" {

// Only the pointer is kept, so the table must outlive its use. It should be set before the first
// trace call, which is when the filter is registered.
void tovk_debug_set_trace_client(const tovk_trace_client_ops *ops) { state().client.store(ops); }
uint32_t tovk_debug_filter_id(void) { return filter_id(); }
void tovk_trace_set_sink(TOVK_TRACE_SINK sink) { state().test_sink.store(sink); }

// A null dir clears the folder; names from remote requests are then used without one and so land
// in the working directory.
void tovk_debug_set_trace_dir(const char *dir)
{
    void *cs = _tovk_sysdep_enter_crit_sec(TOVK_CRIT_SEC_TRACE);
    state().ext_dir = dir ? dir : "";
    _tovk_sysdep_leave_crit_sec(cs);
}

// Writes text such as "03/09 14:05:07.25" into buf, which must hold at least 18 bytes. The last
// field is hundredths of a second: 257000 microseconds give 25.
char *_tovk_lbolt_time(void *ignored, char *buf)
{
    (void)ignored;
    struct timeval tv {};
    if (gettimeofday(&tv, nullptr) != 0)
        tv = {};
    struct tm tm {};
    const time_t t = tv.tv_sec;
    localtime_r(&t, &tm);
    // Holds each field to 0..99, so it prints as two digits and the stamp always has the length
    // the buffer was sized for.
    const auto two = [](long v) { return static_cast<unsigned>(v < 0 ? 0 : v % 100); };
    std::snprintf(buf, 18, "%02u/%02u %02u:%02u:%02u.%02u", two(tm.tm_mon + 1), two(tm.tm_mday), two(tm.tm_hour),
                  two(tm.tm_min), two(tm.tm_sec), two(tv.tv_usec / 10000));
    return buf;
}

// Stamps come straight from the clock and nothing is kept between calls, so there is nothing to
// reset.
void _tovk_lbolt_reset(void) {}

// For callers that have already decided the line is wanted: neither the client's interest nor the
// mode's single bits are tested, and any non-zero mode sends it to the local sink. A key of 0
// leaves the client out.
void _tovk_vdebug(LINE_STRUCT *line, const char *fmt, va_list ap, uint32_t key)
{
    emit(line, static_cast<int>(key), key, state().debug_mode.load() != 0, fmt, ap);
}

void _tovk_debug(LINE_STRUCT *line, int mask, const char *fmt, ...)
{
    setup_tracing();
    const uint32_t key = interest_key(mask);
    // The mode is matched bit by bit here: mask 0x08 under mode 0x10 does not make a local line on
    // its own.
    const bool local = (mask & state().debug_mode.load()) != 0;
    // Once produced, a line reaches the local sink whenever a mode bit is set.
    if (key == 0 && !local && state().test_sink.load() == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    // If the client wanted the line, any non-zero mode is enough for the local sink as well. A
    // line produced for the test sink alone stays out of it.
    emit(line, mask, key, state().debug_mode.load() != 0 && (key != 0 || local), fmt, ap);
    va_end(ap);
}

namespace {

void entry_exit(LINE_STRUCT *line, const char *name, bool is_exit, RES *res, const char *fmt, va_list ap)
{
    setup_tracing();
    TraceState &st = state();
    // The setting with arguments wins over the plain one, since the key chosen here also decides
    // how much build writes.
    uint32_t key = tc_interested(DEBUG_ENTRY_EXIT) ? DEBUG_ENTRY_EXIT : 0;
    if (tc_interested(DEBUG_ENTRY_EXIT_ARGS))
        key = DEBUG_ENTRY_EXIT_ARGS;
    const uint32_t opts = st.func_dbg_opts.load();
    // Bit 0x1 of the function options turns these local lines on and bit 0x2 adds the arguments.
    // The mode merely has to be non-zero; its bits are not compared.
    const bool local = st.debug_mode.load() != 0 && (opts & 0x1);
    const bool test = st.test_sink.load() != nullptr;
    if (key == 0 && !local && !test)
        return;
    // Builds a format, not the final text: name "Foo" with "id=%d" gives "Foo: Called (id=%d)",
    // and the number is filled in later from the argument list. A name must therefore contain no
    // "%".
    auto build = [&](bool args, char *out) {
        if (!is_exit) {
            if (args)
                std::snprintf(out, kFmtMax, fmt ? "%s: Called (%s)" : "%s: Called ()", name, fmt ? fmt : "");
            else
                std::snprintf(out, kFmtMax, "%s: Called", name);
            return;
        }
        if (!args) {
            std::snprintf(out, kFmtMax, "%s: Return", name);
            return;
        }
        // The result is turned into digits here, because the caller's argument list holds no
        // values for it.
        char rtext[64] = "";
        if (res != nullptr)
            std::snprintf(rtext, sizeof(rtext), "res.status=%u,res.line_status=%u", res->status, res->code);
        if (fmt && res)
            std::snprintf(out, kFmtMax, "%s: Return (%s,%s)", name, fmt, rtext);
        else if (fmt || res)
            std::snprintf(out, kFmtMax, "%s: Return (%s)", name, fmt ? fmt : rtext);
        else
            std::snprintf(out, kFmtMax, "%s: Return ()", name);
    };
    char format[kFmtMax];
    // The argument formats come from the library's own calls, never from outside.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (key != 0 || test) {
        build(key == DEBUG_ENTRY_EXIT_ARGS, format);
        va_list cp;
        // The list may be needed a second time for the local line below, and a list that has been
        // walked cannot be used again.
        va_copy(cp, ap);
        // The local flag is false because the local line is built separately, with its own choice
        // of showing arguments.
        emit(line, DEBUG_ENTRY_EXIT, key, false, format, cp);
        va_end(cp);
    }
    if (local) {
        build((opts & 0x2) != 0, format);
        va_list cp;
        va_copy(cp, ap);
        char text[TOVK_TRACE_LINE_MAX - 96];  // room for time and identity
        std::vsnprintf(text, sizeof(text), format, cp);
        va_end(cp);
        char tm[20];
        char idn[64];
        identity(line, idn, sizeof(idn));
        char full[TOVK_TRACE_LINE_MAX];
        std::snprintf(full, sizeof(full), "%s %s%s", _tovk_lbolt_time(nullptr, tm), idn, text);
        to_sink(full);
    }
#pragma GCC diagnostic pop
}

}  // namespace

void _tovk_debug_func_entry(LINE_STRUCT *line, const char *name, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    entry_exit(line, name, false, nullptr, fmt, ap);
    va_end(ap);
}

void _tovk_debug_func_exit(LINE_STRUCT *line, const char *name, RES *res, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    entry_exit(line, name, true, res, fmt, ap);
    va_end(ap);
}

void _tovk_debug_pkt(LINE_STRUCT *line, const unsigned char *pkt, unsigned len, int sent)
{
    setup_tracing();
    // A coarse test to avoid walking the packet for nothing; _tovk_debug still decides on each
    // line by its mask.
    if (!tc_interested(DEBUG_PRINT_INTR) && state().debug_mode.load() == 0 && state().test_sink.load() == nullptr)
        return;
    const char *dir = sent ? ">" : "<";
    // The flag byte is read only when the packet is long enough to contain it.
    const char *prio = len > TOVK_PKT_OFF_FLAGS && (pkt[TOVK_PKT_OFF_FLAGS] & TOVK_PKT_FLAG_PRIO) ? "+" : "";
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.pkt_buf = const_cast<unsigned char *>(pkt);
    a.pkt_len = len;
    a.fac_from_dest = sent ? 1u : 0u;
    a.no_flush = 1;
    char text[TOVK_TRACE_LINE_MAX];
    // Bounds the walk at 1024 commands even if the packet reader keeps reporting another one.
    for (int guard = 0; guard < 1024; ++guard) {
        const int r = TovkIntGetCmdFromPkt(&a);
        if (r != 1) {
            // A negative result means the rest could not be read as a command, which is worth a
            // line; 0 is the ordinary end and passes silently.
            if (r < 0)
                _tovk_debug(line, DEBUG_PRINT_CMD, "%s TRUNC", dir);
            break;
        }
        int trunc = 0;
        // Bytes from the command's start to the end of the packet, given to the printer beside the
        // command's stated length.
        const uint32_t avail = static_cast<uint32_t>(pkt + len - a.cmd_ptr);
        if (_tovk_print_cmd_info(text, sizeof(text), a.facility, a.cmd_ptr, a.cmd_len, avail, 1, 0, 0, &trunc))
            _tovk_debug(line, DEBUG_PRINT_INTR, "%s%s %s", dir, prio, text);
        // Nothing after a cut command is printed, as it already ran out of packet.
        if (trunc)
            break;
    }
}

// Passes a non-zero capability result through unchanged. For a missing capability it also fills
// res and traces the name, so callers can simply return on 0.
int line_has_cap_int(LINE_STRUCT *line, int cap, const char *name, RES *res)
{
    const int r = TovkLineCapCheck(line, cap);
    if (r != 0)
        return r;
    tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BOARDCAPABILITY);
    _tovk_debug(line, DEBUG_ERR, "Capability %s not supported.", name);
    return 0;
}

// Applies the parts that the option bits select, in a fixed order: function, mode, files, function
// options. An error in the files part returns at once; what was done before it stays, and what
// follows is skipped.
void TovkIntDebugModeSetAdv(args_debug_mode *args)
{
    setup_tracing();
    TraceState &st = state();
    // A remote request does not touch this process's sink, mode or files.
    if (args->debug_options & TOVK_DBGOPT_REMOTE) {
        remote_changes(args);
        return;
    }
    void *cs = _tovk_sysdep_enter_crit_sec(TOVK_CRIT_SEC_TRACE);
    const uint32_t opt = args->debug_options;
    // Handled before the files, so one request can drop the function with a null pointer and name
    // a file. With a real function, the files part of the same request fails with APIERR_BADSTATE.
    if (opt & TOVK_DBGOPT_FUNC) {
        st.func = args->debug_func;
        st.custom = args->debug_func != nullptr;
        st.sink = st.custom ? Sink::function : Sink::stdout_;
        close_file(st);
    }
    // The old mode comes back in the same field that brought the new one.
    if (opt & TOVK_DBGOPT_MODE)
        args->debug_mode = st.debug_mode.exchange(args->debug_mode);
    if (opt & TOVK_DBGOPT_FILES) {
        if (st.custom) {
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADSTATE);
            _tovk_sysdep_leave_crit_sec(cs);
            return;
        }
        // No first name means back to standard output, and the stored names are forgotten.
        if (args->debug_fname1 == nullptr) {
            st.sink = Sink::stdout_;
            st.fname[0][0] = st.fname[1][0] = '\0';
            close_file(st);
        } else {
            // A second name without a limit is ignored and the first is used as a single file.
            const bool two = args->debug_fname2 != nullptr && args->debug_file_limit != 0;
            // With unchanged names the open file is kept and just the limit is renewed, so
            // repeating a request does not empty the files. Going to a single file while the
            // second one is in use does need a reopen. The names are compared before "%p" is
            // expanded.
            const bool reopen = st.file == nullptr || std::strcmp(args->debug_fname1, st.fname[0]) != 0 ||
                                (two && std::strcmp(args->debug_fname2, st.fname[1]) != 0) ||
                                (!two && st.active == 1);
            std::snprintf(st.fname[0], sizeof(st.fname[0]), "%s", args->debug_fname1);
            if (two) {
                st.sink = Sink::two_files;
                std::snprintf(st.fname[1], sizeof(st.fname[1]), "%s", args->debug_fname2);
                st.limit = args->debug_file_limit;
            } else {
                st.sink = Sink::one_file;
                st.fname[1][0] = '\0';
            }
            if (reopen) {
                close_file(st);
                // Must be reset before opening, because open_file picks the name by this index.
                st.active = 0;
                if (!open_file(st)) {
                    tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FILEIO);
                    _tovk_sysdep_leave_crit_sec(cs);
                    return;
                }
            }
        }
    }
    if (opt & TOVK_DBGOPT_FUNC_OPTS)
        st.func_dbg_opts.store(args->func_dbg_opts);
    // The section is left before call control is told, so that call does not hold up other
    // threads' trace lines.
    _tovk_sysdep_leave_crit_sec(cs);
    // The call-control trace bits belong to call control.
    if (opt & (TOVK_DBGOPT_CC_MASK))
        _tovk_handle_ecc_dbg_options(args);
}

void TovkDebugModeSetAdv(args_debug_mode *args)
{
    (void)pyrn::compat::call(args_debug_mode_compat_info, nullptr, args, "ZfkDebugModeSetAdv", 0,
                             pyrn::compat::Exit::full, [&](args_debug_mode *a) {
                                 TovkIntDebugModeSetAdv(a);
                                 return 0;
                             });
}

// Returns the mode that was in force before, which the call below leaves in the structure.
int TovkDebugModeSet(int mode)
{
    args_debug_mode a;
    std::memset(&a, 0, sizeof(a));
    a.debug_options = TOVK_DBGOPT_MODE;
    a.debug_mode = mode;
    TovkIntDebugModeSetAdv(&a);
    return a.debug_mode;
}

// A null function removes the installed one and returns to standard output; the mode is not
// changed, so a mode of 0 still yields no ordinary local lines.
void TovkDebugFuncSet(TOVK_DEBUG_FUNC func)
{
    args_debug_mode a;
    std::memset(&a, 0, sizeof(a));
    a.debug_options = TOVK_DBGOPT_FUNC;
    a.debug_func = func;
    TovkIntDebugModeSetAdv(&a);
}

// Collects all tags first and applies them in one call at the end, so their order in the packet
// does not matter. If a tag is repeated, the last one counts.
void _tovk_handle_ext_dbg_req(LINE_STRUCT *line, struct args_packet *args)
{
    args_debug_mode m;
    std::memset(&m, 0, sizeof(m));
    char names[3][kExtDebugName] = {};
    bool have[3] = {};
    int refused = 0;
    for (int guard = 0; guard < 256 && TovkIntGetTaggedValues(args) == 1; ++guard) {
        const uint32_t id = args->tag_id;
        if (id == kTagFname1 || id == kTagFname2 || id == kTagCcFile) {
            const int i = id == kTagFname1 ? 0 : id == kTagFname2 ? 1 : 2;
            const uint32_t n = args->tag_data_len < kExtDebugName - 1 ? args->tag_data_len : kExtDebugName - 1;
            if (args->tag_data_ptr != nullptr)
                std::memcpy(names[i], args->tag_data_ptr, n);
            names[i][n] = '\0';
            have[i] = true;
            continue;
        }
        // The value is parsed on a copy, which leaves the walk's own state in args as it was.
        args_packet v = *args;
        const uint32_t value = TovkIntParseTaggedValueInt(&v);
        switch (id) {
        case kTagDebugOptions: m.debug_options = value; break;
        case kTagDebugMode: m.debug_mode = static_cast<int32_t>(value); break;
        case kTagFileLimit: m.debug_file_limit = value; break;
        case kTagCcLevel: m.cc_trace_level = value; break;
        case kTagFuncOpts: m.func_dbg_opts = value; break;
        default: break;
        }
    }
    // A request from another process never sets the local sink function nor
    // starts remote changes of its own.
    m.debug_options &= ~uint32_t(TOVK_DBGOPT_REMOTE | TOVK_DBGOPT_FUNC);
    // File names from a packet: only bare names, placed in the trace folder.
    std::string dir;
    {
        // The folder is copied out so that the section is not held while the paths are built and
        // refusals are traced.
        void *cs = _tovk_sysdep_enter_crit_sec(TOVK_CRIT_SEC_TRACE);
        dir = state().ext_dir;
        _tovk_sysdep_leave_crit_sec(cs);
    }
    std::string paths[3];
    for (int i = 0; i < 3; ++i) {
        if (!have[i])
            continue;
        // The call-control trace file (i == 2) is refused on its own.
        if (!bare_name(names[i])) {
            // Adds 1 for the two trace files and 0 for the call-control file, whose refusal is
            // dealt with further down.
            refused += i < 2;
            continue;
        }
        paths[i] = dir.empty() ? std::string(names[i]) : dir + "/" + names[i];
        // The folder can make an acceptable name too long. Such a path is refused here, since the
        // settings code would otherwise store it cut short.
        if (paths[i].size() >= TOVK_DEBUG_FNAME_MAX) {
            refused += i < 2;
            paths[i].clear();
        }
    }
    if (refused != 0) {
        _tovk_debug(line, DEBUG_ERR, "EXT_DEBUG: trace file name refused (only a bare file name is accepted)");
        // One refused name drops the whole files option. Were the bit left on, a null first name
        // would switch this process to standard output. Mode and the other settings still apply.
        m.debug_options &= ~uint32_t(TOVK_DBGOPT_FILES);
    }
    // These pointers lead into paths, which lives until this function returns and so covers the
    // call that uses them.
    m.debug_fname1 = have[0] && !paths[0].empty() ? paths[0].c_str() : nullptr;
    m.debug_fname2 = have[1] && !paths[1].empty() ? paths[1].c_str() : nullptr;
    if (have[2] && paths[2].empty()) {
        _tovk_debug(line, DEBUG_ERR,
                    "EXT_DEBUG: call-control trace file name refused (only a bare file name is accepted)");
        // Just the file bit is cleared; the requested call-control trace bits and level still go
        // through.
        m.debug_options &= ~uint32_t(kCcFileBit);
    }
    m.cc_trace_file = have[2] && !paths[2].empty() ? paths[2].c_str() : nullptr;
    TovkIntDebugModeSetAdv(&m);
}

// Clears the flag under the same lock as the registration, so the next trace call registers again.
// The mode, the sink and an open file are left as they are.
void tracer_fini(void)
{
    TraceState &st = state();
    if (!st.started.load())
        return;
    const int lock = _tovk_sysdep_lock_across_procs("Qelt_Zfk_Trace_Mutex");
    st.started.store(0);
    if (lock >= 0)
        _tovk_sysdep_unlock_across_procs("Qelt_Zfk_Trace_Mutex", lock);
}

}  // extern "C"
