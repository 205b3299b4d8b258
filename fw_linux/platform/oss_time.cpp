// Clocks, sleeping and the system log of the operating services. Times in
// ms and us are 32-bit and wrap; differences are taken in unsigned 32-bit
// arithmetic, so a stamp that wrapped in between still gives the right
// difference.
#include <ctime>
#include <syslog.h>

#include "ods.h"
#include "oss.h"
#include "vbclock.h"

extern "C" {

// The monotonic clock is preferred, so a step of the time of day moves no
// timer and no timed wait.
int OSS_init(void)
{
    if (vbclock_choose() != 0)
        return OSS_BADQUEUE;
    int rc = ODS_Mkdir("/OSS", 16);
    if (rc != 0)
        return rc;
    return ODS_Mkdir("/TIMERINFO", 16);
}

uint32_t OSS_TimeInMsec(void)
{
    struct timespec ts;
    if (vbclock_now(&ts) != 0)
        return 0;
    return static_cast<uint32_t>(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

uint32_t OSS_TimeInMicroSec(void)
{
    struct timespec ts;
    if (vbclock_now(&ts) != 0)
        return 0;
    return static_cast<uint32_t>(uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u);
}

uint32_t OSS_TimeStamp(void) { return OSS_TimeInMicroSec(); }

uint32_t OSS_ElapsedMicro(uint32_t a, uint32_t b) { return b - a; }
uint32_t OSS_ElapsedMilli(uint32_t a, uint32_t b) { return (b - a) / 1000u; }
uint32_t OSS_ElapsedSecs(uint32_t a, uint32_t b) { return (b - a) / 1000000u; }

uint32_t OSS_TimeInTicks(uint32_t ms) { return ms; }

void OSS_Sleep(uint32_t ms) { vbclock_ops()->sleep_ms(ms); }

// Local time of day; year from 1900, month from 0.
int OSS_TimeGet(int *year, int *month, int *day, int *hour, int *minute, int *second, int *millisecond)
{
    struct timespec ts;
    struct tm tm = {};
    int ms = 0;
    if (vbclock_ops()->gettime(VB_CLOCK_WALL, &ts) == 0) {
        time_t t = ts.tv_sec;
        if (localtime_r(&t, &tm))
            ms = static_cast<int>(ts.tv_nsec / 1000000);
        else
            tm = {};
    } else {
        tm.tm_mday = 0;
    }
    int *out[] = {year, month, day, hour, minute, second, millisecond};
    int val[] = {tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms};
    for (int i = 0; i < 7; i++)
        if (out[i])
            *out[i] = val[i];
    return 0;
}

int OSS_TimeGet2(uint32_t *date, uint32_t *time, int *millisecond)
{
    int y, mo, d, h, mi, s, ms;
    OSS_TimeGet(&y, &mo, &d, &h, &mi, &s, &ms);
    if (date)
        *date = uint32_t(y) << 16 | uint32_t(mo) << 8 | uint32_t(d);
    if (time)
        *time = uint32_t(h) << 16 | uint32_t(mi) << 8 | uint32_t(s);
    if (millisecond)
        *millisecond = ms;
    return 0;
}

int OSS_TimeSet(void) { return 0; }

void OSS_LogMsg(const char *text, int error)
{
    openlog("QZ770", 0, LOG_DAEMON);
    syslog(error ? LOG_ERR : LOG_WARNING, "%s\n", text ? text : "");
    closelog();
}

} // extern "C"
