// The media call logs: every call of a media resource or the UDPTL transport
// is logged with its code and a copy of its record while recording is on.
// The lookups are weak definitions, which tests may replace.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>

#include "fwutil.h"
#include "media_svc.h"
#include "vb_start.h"

#define VB_WEAK __attribute__((weak))

namespace {

std::mutex g_logLock;
std::atomic<int> g_recording{0};
// Never destroyed: the logs stay reachable until the process is gone.
std::map<const void *, MediaLog *> &logs()
{
    static auto *m = new std::map<const void *, MediaLog *>;
    return *m;
}

void log_call(const void *object, uint32_t code, const void *record, size_t length)
{
    std::lock_guard<std::mutex> g(g_logLock);
    MediaLog *&l = logs()[object];
    if (!l)
        l = static_cast<MediaLog *>(calloc(1, sizeof(MediaLog)));
    if (!l)
        return;
    MediaLogEntry &e = l->entries[l->count % MEDIA_LOG_ENTRIES];
    e.code = code;
    e.length = uint32_t(length < MEDIA_LOG_BYTES ? length : MEDIA_LOG_BYTES);
    if (record && e.length)
        memcpy(e.record, record, e.length);
    l->count++;
}

} // namespace

extern "C" {

void MediaLog_Record(const void *object, uint32_t code, const void *record, size_t length)
{
    log_call(object, code, record, length);
}

void MediaLog_SetRecording(int on) { g_recording.store(on ? 1 : 0, std::memory_order_relaxed); }
int MediaLog_Recording(void) { return g_recording.load(std::memory_order_relaxed); }

VB_WEAK const MediaLog *MediaLog_Of(const void *object)
{
    std::lock_guard<std::mutex> g(g_logLock);
    auto it = logs().find(object);
    return it == logs().end() ? nullptr : it->second;
}

VB_WEAK void MediaLog_Clear(const void *object)
{
    std::lock_guard<std::mutex> g(g_logLock);
    auto it = logs().find(object);
    if (it != logs().end())
        memset(it->second, 0, sizeof(MediaLog));
}

} // extern "C"
