// Debug lines on standard error, the error report to the host, the short
// diagnostic texts for the admin facility, and memory dumps.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "fwutil.h"
#include "ods.h"
#include "oss.h"
#include "vb_start.h"

namespace {

std::atomic<DbgShowFn> g_show{nullptr};

// One write per line, so lines of different tasks never mix.
void write_line(const char *text, size_t len)
{
    char line[DBG_LINE_MAX + 2];
    if (len > DBG_LINE_MAX)
        len = DBG_LINE_MAX;
    memcpy(line, text, len);
    if (len > 0 && line[len - 1] != '\n')
        line[len++] = '\n';
    if (len == 0)
        return;
    ssize_t rc;
    do {
        rc = write(STDERR_FILENO, line, len);
    } while (rc < 0 && errno == EINTR);
    fflush(stderr);
}

void vdbg(const char *fmt, va_list ap)
{
    char text[DBG_LINE_MAX + 1];
    vksnprintf(text, sizeof text, fmt, ap);
    write_line(text, strlen(text));
}

void vcrash(int hostLinkVariant, const char *fmt, va_list ap)
{
    char text[DBG_LINE_MAX + 1];
    vksnprintf(text, sizeof text, fmt, ap);
    write_line(text, strlen(text));
    PH_SendCrashEvent(text, hostLinkVariant);
}

} // namespace

extern "C" {

void dbg_msg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vdbg(fmt, ap);
    va_end(ap);
}

void dbg_setShow(DbgShowFn fn) { g_show.store(fn); }

void dbg_show(const char *fmt, ...)
{
    DbgShowFn fn = g_show.load();
    if (!fn)
        return;
    char text[DBG_LINE_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    vksnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fn(text);
}

// Time prefix of a clock chosen at first use: the time of day (hours taken
// modulo 24), else the monotonic clock, else the process CPU time. The
// prefix has a C library format; the text the board's.
void trc_msg(const char *fmt, ...)
{
    static std::atomic<int> chosen{-1};
    static const clockid_t order[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_PROCESS_CPUTIME_ID};
    if (chosen.load() < 0) {
        int pick = 0;
        for (int i = 0; i < 3; i++) {
            struct timespec r;
            if (clock_getres(order[i], &r) == 0) {
                pick = i;
                break;
            }
        }
        chosen.store(pick);
    }
    char text[DBG_LINE_MAX + 1];
    size_t used = 0;
    struct timespec ts;
    int which = chosen.load();
    if (clock_gettime(order[which], &ts) == 0) {
        unsigned long secs = static_cast<unsigned long>(ts.tv_sec);
        unsigned long hours = secs / 3600;
        if (which == 0)
            hours %= 24;
        int n = snprintf(text, sizeof text, "%2.2lu:%2.2lu:%2.2lu.%6.6lu : ", hours, (secs / 60) % 60, secs % 60,
                         static_cast<unsigned long>(ts.tv_nsec / 1000));
        used = n > 0 ? static_cast<size_t>(n) : 0;
    } else {
        perror("clock_gettime");
    }
    va_list ap;
    va_start(ap, fmt);
    vksnprintf(text + used, sizeof text - used, fmt, ap);
    va_end(ap);
    write_line(text, strlen(text));
}

void dbg_dump(const void *data, int length, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vdbg(fmt, ap);
    va_end(ap);
    dbg_msg("Address     0           4           8           12       15");
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (int off = 0; p && off < length; off += 16) {
        char line[120];
        int n = snprintf(line, sizeof line, "0x%08lx  ", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p + off)));
        int cnt = length - off < 16 ? length - off : 16;
        for (int i = 0; i < 16; i++)
            n += i < cnt ? snprintf(line + n, sizeof line - n, "%02X ", p[off + i])
                         : snprintf(line + n, sizeof line - n, "   ");
        for (int i = 0; i < cnt; i++)
            line[n++] = isalnum(p[off + i]) ? static_cast<char>(p[off + i]) : '.';
        line[n] = '\0';
        dbg_msg("%s", line);
    }
}

void crash(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vcrash(0, fmt, ap);
    va_end(ap);
}

void crash_Move2Host(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vcrash(1, fmt, ap);
    va_end(ap);
}

// The admin facility reports these texts to the host as diagnostics; until
// its queue exists the send fails.
int sendBuriedMsg(uint32_t kind, const char *fmt, ...)
{
    uintptr_t q = 0;
    if (ODS_Lookup("/ADMIN/MsgQ", ODS_queue, &q) != 0)
        return OSS_BADQUEUE;
    ZqDebugText msg;
    memset(&msg, 0, sizeof msg);
    msg.source = ZQ_SRC_DEBUG_TEXT;
    msg.kind = kind;
    va_list ap;
    va_start(ap, fmt);
    vksnprintf(msg.text, sizeof msg.text, fmt, ap);
    va_end(ap);
    return OSS_SendMessage(static_cast<OSS_QueueId>(q), &msg, sizeof msg, 0);
}

void setbreak(void) {}
void setinstbreak(void) {}
void ecrash(void) {}
void kwo_assert(void) {}

} // extern "C"
