// The record printer of the driver's trace history: every record with its
// time of day, device requests by name, texts, debug bytes, and each board
// packet copy as bytes and command by command; the raw dumps; the time
// synchronisation that maps the driver's ticks to the host's clock.
//
// The bytes come from the driver or from a saved file: outside input. The
// walk reads nothing past the bytes it was given: a record whose length,
// data length or packet length passes what is there prints what lies
// inside, then "TRUNC", and ends the walk.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>

#include "tovk_debug.h"
#include "tovk_hist.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

// The process clock's rate, used when the driver reports none.
constexpr uint32_t kDefaultHz = 1000;

time_t SystemNow() { return time(nullptr); }
void SystemSleep(unsigned ms) { usleep(ms * 1000u); }

struct DumpState {
    time_t zero_time = 0;
    uint32_t zero_ticks = 0;
    uint32_t hz = kDefaultHz;
    bool adjusted = false;
    uint8_t module_map[256] = {};
    char date[32] = {};
    tovk_hist_clock clock{SystemNow, SystemSleep};
};

DumpState &State()
{
    static DumpState s;
    return s;
}

uint32_t Le16(const unsigned char *p) { return p[0] | (p[1] << 8); }
uint32_t Le32(const unsigned char *p) { return Le16(p) | (Le16(p + 2) << 16); }

// Name of a device request by the low byte of its code.
const char *RequestName(uint32_t number)
{
    struct Row {
        const char *name;
        uint32_t code;
    };
#define TOVK_HIST_ROW_(name, code, rec) {#name, code},
    static const Row rows[] = {TOVK_IOCTL_LIST(TOVK_HIST_ROW_)};
#undef TOVK_HIST_ROW_
    for (const Row &r : rows)
        if ((r.code & 0xFFu) == number)
            return r.name;
    return nullptr;
}

void PrintTime(FILE *out, uint32_t ticks, uint32_t entry)
{
    DumpState &s = State();
    const uint32_t hz = s.hz ? s.hz : kDefaultHz;
    if (!s.adjusted && static_cast<int32_t>(ticks - s.zero_ticks) < 0) {
        // The first record from before the zero point moves it back, once.
        const uint32_t back = (s.zero_ticks - ticks) / hz + 1;
        s.zero_time -= back;
        s.zero_ticks -= back * hz;
        s.adjusted = true;
    }
    const uint32_t d = ticks - s.zero_ticks;
    const time_t t = s.zero_time + static_cast<time_t>(d / hz);
    const uint32_t hundredths = (d % hz) * 100u / hz;
    char c[32];
    const char *text = ctime_r(&t, c);
    std::fprintf(out, "%.8s.%02u.%08X ", text ? text + 11 : "??:??:??", hundredths, entry);
}

void PrintDebugBytes(FILE *out, const unsigned char *p, uint32_t n)
{
    std::fputs("Debug: ", out);
    if (n > 12)
        std::fputc('\n', out);
    for (uint32_t i = 0; i < n; i++) {
        if (n > 12 && i % 24 == 0)
            std::fputs("        ", out);
        std::fprintf(out, "%02X", p[i]);
        if ((i + 1) % 24 == 0)
            std::fputc('\n', out);
        else if (i + 1 < n)
            std::fputc(' ', out);
    }
    std::fputc('\n', out);
}

void PrintIoctl(FILE *out, const unsigned char *p, uint32_t n)
{
    if (n < 3) {
        std::fputs("Ioctl\n", out);
        return;
    }
    const uint32_t count = Le16(p), number = p[2];
    const char *name = RequestName(number);
    if (name)
        std::fprintf(out, "Ioctl %s #%X", name, count);
    else
        std::fprintf(out, "Ioctl %u #%X", number, count);
    // Details only when the record holds them.
    if ((number == 0x01 || number == 0x02) && n >= 7)
        std::fprintf(out, " Port %X Value %04X", Le16(p + 3), Le16(p + 5));
    else if ((number == 0x03 || number == 0x04) && n >= 7)
        std::fprintf(out, " Port %X Value %02X", Le16(p + 3), Le16(p + 5));
    else if (number == 0x10 && n >= 3 + sizeof(tovk_direct_xfer)) {
        tovk_direct_xfer x;
        std::memcpy(&x, p + 3, sizeof(x));
        std::fprintf(out, " M%X %s %X size %X", x.mod_num, x.direction ? "read from" : "write to", x.mod_addr,
                     x.buf_len);
    }
    std::fputc('\n', out);
}

void PrintPacketBytes(FILE *out, const unsigned char *p, uint32_t n)
{
    std::fputs("  Pkt bytes:    ", out);
    for (uint32_t i = 0; i < n; i++) {
        if (i && i % 16 == 0)
            std::fputs("                ", out);
        std::fprintf(out, "%02X", p[i]);
        if ((i + 1) % 16 == 0)
            std::fputc('\n', out);
        else if (i + 1 < n)
            std::fputc(' ', out);
    }
    std::fputc('\n', out);
}

// Decodes a packet copy command by command; false when it ended in TRUNC.
bool PrintPacketDecoded(FILE *out, const unsigned char *pkt, uint32_t n, uint32_t code)
{
    unsigned char *cur = const_cast<unsigned char *>(pkt);
    uint32_t length = 0, flags = 0;
    m_tovk_addr dest{}, reply{};
    if (!_tovk_parsepktheader(&cur, n, &length, &flags, &dest, &reply)) {
        std::fputs("TRUNC\n", out);
        return false;
    }
    uint32_t facility;
    if (_tovk_pkt_version != 0) {
        facility = (flags & TOVK_PKT_FLAG_REPLY_FAC) ? reply.mm_bFacility : dest.mm_bFacility;
    } else {
        // Packet version 0: the record's direction bit and the module map
        // tell which address carries the facility.
        int hint = (code & 0x80u) ? 0 : 1;
        const uint8_t *d = &dest.mm_bFacility;
        if ((d[0] & TOVK_ADDR_MORE) && (d[1] & TOVK_ADDR_MORE) && State().module_map[d[2] & TOVK_ADDR_7BIT_MASK])
            hint = 0;
        facility = (((flags & TOVK_PKT_FLAG_REPLY_FAC) || !hint) ? reply.mm_bFacility : dest.mm_bFacility) &
                   TOVK_ADDR_7BIT_MASK;
    }
    const unsigned char *p = cur, *end = pkt + n;
    static thread_local char text[TOVK_TRACE_LINE_MAX];
    while (p < end) {
        const uint32_t avail = static_cast<uint32_t>(end - p);
        const uint32_t clen = avail >= 2 ? Le16(p) + 2u : 0;
        int trunc = 0;
        if (avail >= 2 && clen <= avail) {
            _tovk_print_cmd_info(text, sizeof(text), facility, p, clen, clen, 1, 1, 1, &trunc);
            std::fprintf(out, "  %s\n", text);
            if (trunc)
                return false;
            p += clen;
            continue;
        }
        if (avail > 10) {
            // The part present, as a command of that length.
            unsigned char part[TOVK_PKT_MAX_SIZE + 2];
            const uint32_t k = avail < sizeof(part) ? avail : static_cast<uint32_t>(sizeof(part));
            std::memcpy(part, p, k);
            part[0] = static_cast<unsigned char>(k - 2);
            part[1] = static_cast<unsigned char>((k - 2) >> 8);
            _tovk_print_cmd_info(text, sizeof(text), facility, part, k, k, 1, 1, 1, &trunc);
            // A tag cut inside the part ends the printer's text in its own
            // mark; the line says it once.
            const size_t tl = std::strlen(text);
            if (tl >= 6 && std::strcmp(text + tl - 6, "\nTRUNC") == 0)
                text[tl - 6] = 0;
            std::fprintf(out, "  %s  TRUNC\n", text);
            return false;
        }
        std::fputs("TRUNC\n", out);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

const tovk_compat_entry args_dh_compat_info[] = {{0, 0, nullptr, nullptr}};

PYRN_API void tovk_hist_set_clock(const tovk_hist_clock *clock)
{
    DumpState &s = State();
    s.clock.now = clock && clock->now ? clock->now : SystemNow;
    s.clock.sleep_ms = clock && clock->sleep_ms ? clock->sleep_ms : SystemSleep;
}

PYRN_API void tovk_hist_reset(void)
{
    DumpState &s = State();
    s.zero_time = 0;
    s.zero_ticks = 0;
    s.hz = kDefaultHz;
    s.adjusted = false;
    std::memset(s.module_map, 0, sizeof(s.module_map));
    s.date[0] = 0;
}

// Time synchronisation: the zero time is the start of the next second, the
// zero ticks the driver's tick count then (fd -1: the device is opened for
// the clock when it can be).
void _tovk_hist_time_sync(int fd)
{
    DumpState &s = State();
    const time_t first = s.clock.now();
    time_t t = first;
    // Bounded: 150 pauses of 10 ms at most.
    for (int i = 0; i < 150 && t == first; i++) {
        t = s.clock.now();
        if (t == first)
            s.clock.sleep_ms(10);
    }
    s.zero_time = t;
    s.zero_ticks = _tovk_do_times_x(fd);
    s.hz = _tovk_driver_hz ? _tovk_driver_hz : kDefaultHz;
    char c[32];
    if (ctime_r(&first, c)) {
        c[strcspn(c, "\n")] = 0;
        std::snprintf(s.date, sizeof(s.date), "%s", c);
    } else {
        s.date[0] = 0;
    }
}

const char *_tovk_hist_date(void) { return State().date; }

void _tovk_hist_sleep_ms(unsigned ms) { State().clock.sleep_ms(ms); }

void _tovk_hist_module_map_set(const uint8_t *map)
{
    DumpState &s = State();
    if (map)
        std::memcpy(s.module_map, map, sizeof(s.module_map));
    else
        std::memset(s.module_map, 0, sizeof(s.module_map));
}

PYRN_API void _tovk_print_history_records(FILE *out, const unsigned char *buf, uint32_t size)
{
    uint32_t pos = 0;
    while (pos + 2 <= size) {
        const uint32_t len = Le16(buf + pos);
        if (len == 0)
            return;
        const uint32_t rec_end = pos + 2 + len;
        const bool cut = rec_end > size;
        const uint32_t end = cut ? size : rec_end;
        const unsigned char *r = buf + pos;
        if (end - pos < 11) {
            std::fputs("TRUNC\n", out);
            return;
        }
        const uint32_t code = r[10];
        if (code == 0) {
            if (cut) {
                std::fputs("TRUNC\n", out);
                return;
            }
            pos = rec_end;
            continue;
        }
        PrintTime(out, Le32(r + 2), Le32(r + 6));
        if (end - pos < 12) {
            std::fputs("TRUNC\n", out);
            return;
        }
        uint32_t n = r[11];
        const uint32_t data = pos + 12;
        const bool n_cut = data + n > end;
        if (n_cut)
            n = end - data;
        const unsigned char *d = buf + data;
        switch (code & 0x7Fu) {
        case TOVK_HIST_KIND_DEBUG:
            PrintDebugBytes(out, d, n);
            break;
        case TOVK_HIST_KIND_STRING: {
            uint32_t k = 0;
            while (k < n && d[k])
                k++;
            std::fprintf(out, "\"%.*s\"\n", static_cast<int>(k), reinterpret_cast<const char *>(d));
            break;
        }
        case TOVK_HIST_KIND_INIT:
            std::fputs("Init done\n", out);
            break;
        case TOVK_HIST_KIND_OPEN:
            std::fputs("Open syscall\n", out);
            break;
        case TOVK_HIST_KIND_CLOSE:
            std::fputs("Close syscall\n", out);
            break;
        case TOVK_HIST_KIND_IOCTL:
            PrintIoctl(out, d, n);
            break;
        case TOVK_HIST_KIND_IOCTL_RET:
            if (n >= 2)
                std::fprintf(out, "Ioctl ret #%X\n", Le16(d));
            else
                std::fputs("Ioctl ret\n", out);
            break;
        default:
            std::fprintf(out, "<unknown history code %d>\n", static_cast<int>(code & 0x7Fu));
            break;
        }
        const uint32_t lpos = data + n;
        if (n_cut || lpos + 2 > end) {
            std::fputs("TRUNC\n", out);
            return;
        }
        uint32_t L = Le16(buf + lpos);
        const uint32_t pkt = lpos + 2;
        const bool l_cut = pkt + L > end;
        if (l_cut)
            L = end - pkt;
        if (L) {
            PrintPacketBytes(out, buf + pkt, L);
            // A malformed packet ends in its own TRUNC; the walk goes on.
            PrintPacketDecoded(out, buf + pkt, L, code);
        }
        if (l_cut || cut) {
            std::fputs("TRUNC\n", out);
            return;
        }
        pos = rec_end;
    }
}

PYRN_API void _tovk_print_history_raw(FILE *out, const unsigned char *buf, uint32_t size, int raw_mode)
{
    if (raw_mode >= 2) {
        std::fwrite(buf, 1, size, out);
        return;
    }
    for (uint32_t off = 0; off < size; off += 16) {
        const uint32_t k = size - off < 16 ? size - off : 16;
        char chars[17];
        std::fprintf(out, "%08X:  ", off);
        for (uint32_t i = 0; i < k; i++) {
            const unsigned char c = buf[off + i];
            std::fprintf(out, "%02X ", c);
            chars[i] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
        }
        chars[k] = 0;
        std::fprintf(out, "   %s\n", chars);
    }
}

PYRN_API void _tovk_dump_hist_file(FILE *in, long offset, FILE *out, int set_version, uint32_t pkt_version)
{
    _tovk_hist_time_sync(-1);
    if (set_version)
        _tovk_pkt_version = pkt_version;
    if (in == nullptr || std::fseek(in, 0, SEEK_END) != 0) {
        std::fputs("Error reading file\n", out);
        return;
    }
    const long size = std::ftell(in);
    if (size < 0 || offset < 0 || offset > size) {
        std::fputs("Error reading file\n", out);
        return;
    }
    unsigned char *buf = static_cast<unsigned char *>(_tovk_alloc_func(static_cast<unsigned long>(size ? size : 1), 0, 2));
    if (buf == nullptr) {
        std::fputs("Out of memory\n", out);
        return;
    }
    const size_t tail = static_cast<size_t>(size - offset);
    bool ok = std::fseek(in, offset, SEEK_SET) == 0 && std::fread(buf, 1, tail, in) == tail;
    if (ok && offset)
        ok = std::fseek(in, 0, SEEK_SET) == 0 &&
             std::fread(buf + tail, 1, static_cast<size_t>(offset), in) == static_cast<size_t>(offset);
    if (!ok) {
        std::fputs("Error reading file\n", out);
        _tovk_free_func(buf, 0, 2);
        return;
    }
    if (_tovk_pkt_version == 0) {
        uint8_t map[256] = {};
        for (int m = 2; m <= 31; m++)
            map[m] = 1;
        _tovk_hist_module_map_set(map);
    }
    _tovk_print_history_records(out, buf, static_cast<uint32_t>(size));
    _tovk_free_func(buf, 0, 2);
}

}  // extern "C"
