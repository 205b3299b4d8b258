// A fake SIP call-control library: every entry point but CIPI_GetStats
// (fake_cipi_stats.cpp) answers from its script and records its arguments.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "cipi_module.h"
#include "fake_cipi.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// The initialiser is positional: a field added to or moved in FakeCipiScript needs the same change
// here. The defaults answer 0 everywhere, describe 83 keys and leave the scripted mode off.
FakeCipiScript g_script = {0, "fakestack", 0, 0, 0, {0, 0}, {}, {}, 83, 0, {}, 0, {}, 0, 0, 0, 0};
// The event queue and the command log: the host's event thread and its
// task read and write them while the test does.
std::mutex g_lock;
std::condition_variable g_event_queued;
CIPI_evt g_events[16];
int g_event_count = 0;
// g_codes, g_channels and g_commands are filled at the same index, and g_command_count is the
// length of all three.
int32_t g_codes[64];
void *g_channels[64];
int g_command_count = 0;
// The whole commands of the log (each holds a media offer: kept apart).
CIPI_cmd g_commands[64];
int32_t g_results[16];
int g_result_count = 0;
}

// The copy is taken under the lock, so a command being logged at that moment is seen whole or not
// at all.
FAKE_EXPORT int fake_cipi_command_at(int index, CIPI_cmd *out)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (index < 0 || index >= g_command_count || index >= 64)
        return -1;
    std::memcpy(out, &g_commands[index], sizeof(*out));
    return 0;
}

// Only the counts are reset; the old entries stay in the arrays but can no longer be reached. The
// script itself, with its call count and its mode, is left as it was.
FAKE_EXPORT void fake_cipi_clear()
{
    std::lock_guard<std::mutex> g(g_lock);
    g_command_count = 0;
    g_event_count = 0;
    g_result_count = 0;
}

// A new list replaces what was left of the one before. With results {5, 0} and command_result 9,
// the next three commands are answered 5, 0 and 9.
FAKE_EXPORT void fake_cipi_results(const int32_t *results, int n)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_result_count = 0;
    for (int i = 0; i < n && i < 16; ++i)
        g_results[g_result_count++] = results[i];
}

FAKE_EXPORT FakeCipiScript *fake_cipi_script() { return &g_script; }

// The event is copied, so the caller's record may go at once. With 16 waiting the event is refused
// with -1 and nothing is overwritten.
FAKE_EXPORT int fake_cipi_push_event(const CIPI_evt *event)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (g_event_count >= 16)
        return -1;
    g_events[g_event_count++] = *event;
    g_event_queued.notify_all();
    return 0;
}

// Answers how many entries were written, the smaller of the log's length and max; both arrays need
// room for max.
FAKE_EXPORT int fake_cipi_commands(int32_t *codes, void **channels, int max)
{
    std::lock_guard<std::mutex> g(g_lock);
    int n = 0;
    for (; n < g_command_count && n < max; ++n) {
        codes[n] = g_codes[n];
        channels[n] = g_channels[n];
    }
    return n;
}

FAKE_EXPORT int32_t CIPI_OpenLibrary(CIPI_trace_callback, CIPI_config_callback config, uintptr_t, char *version,
                                     char *build)
{
    ++g_script.calls;
    // The callback runs inside this call, before the library counts as open. It gets the buffer's
    // full 256 bytes as the size and may change it, so the test can see both what it answered and
    // what size it left.
    if (config != nullptr && g_script.asked_key[0] != 0) {
        g_script.config_size = sizeof g_script.config_value;
        g_script.config_result = config(g_script.asked_key, &g_script.config_size, g_script.config_value);
    }
    if (version != nullptr)
        std::snprintf(version, 50, "%s", "1.0");
    if (build != nullptr)
        std::snprintf(build, 50, "%s", "test");
    return g_script.result;
}

FAKE_EXPORT int32_t CIPI_CloseLibrary(uintptr_t v)
{
    ++g_script.calls;
    g_script.close_value = static_cast<uint32_t>(v);
    return g_script.result;
}

FAKE_EXPORT int32_t CIPI_GetErrorString(int32_t code, uint32_t size, char *buffer)
{
    ++g_script.calls;
    if (buffer != nullptr && size > 0)
        std::snprintf(buffer, size, "error %d", int(code));
    return g_script.result;
}

// With keys at 83, indexes 0 to 82 get a name and 83 answers -1, which ends a caller's
// enumeration. A negative count never ends it. This entry point ignores the script's result and is
// not counted in calls.
FAKE_EXPORT int32_t CIPI_QueryConfigurationKeys(uint32_t index, CIPI_key_info *info)
{
    if (g_script.keys >= 0 && index >= uint32_t(g_script.keys))
        return -1;
    std::snprintf(info->name, sizeof info->name, "key_%u", unsigned(index));
    return 0;
}

FAKE_EXPORT void CIPI_QueryLibraryInfo(char *vendor, char *stack_name, char *stack_version)
{
    ++g_script.calls;
    std::snprintf(vendor, 50, "%s", "fake vendor");
    std::snprintf(stack_name, 50, "%s", g_script.stack_name);
    std::snprintf(stack_version, 50, "%s", "0.1");
}

FAKE_EXPORT int32_t CIPI_ReconfigureLibrary()
{
    ++g_script.calls;
    return g_script.result;
}

FAKE_EXPORT int32_t CIPI_SetTrace(uint32_t level)
{
    ++g_script.calls;
    g_script.trace_level = level;
    return g_script.result;
}

FAKE_EXPORT int32_t CIPI_CapabilityQuery(uintptr_t a, uintptr_t b, int32_t *result)
{
    ++g_script.calls;
    g_script.capability[0] = a;
    // The answer 7 is written even when the scripted result is an error, so a test can tell the
    // output value from the return code.
    g_script.capability[1] = b;
    if (result != nullptr)
        *result = 7;
    return g_script.result;
}

FAKE_EXPORT int32_t CIPI_GetEvent(uint32_t timeout_ms, CIPI_evt *event)
{
    // The acquire load pairs with a release store of the flag: fields the test set before that
    // store are then visible to this thread.
    if (__atomic_load_n(&g_script.scripted_events, __ATOMIC_ACQUIRE) == 0) {
        ++g_script.calls;
        g_script.event_timeout = timeout_ms;
        return g_script.result;
    }
    // As the library's own queue: the caller wakes with the first event
    // queued, or after a little while with the time-out.
    std::unique_lock<std::mutex> g(g_lock);
    // The wait gives up the lock while it sleeps, so an event can be pushed meanwhile, and it
    // returns at once if one is already queued. In this mode the caller's timeout_ms is not used.
    if (!g_event_queued.wait_for(g, std::chrono::milliseconds(100), [] { return g_event_count > 0; }))
        return 3;  // Error_CIPI_Timeout
    *event = g_events[0];
    // Moves the rest one place down to keep the order of arrival; with a single event left the
    // length is 0 and nothing moves.
    std::memmove(g_events, g_events + 1, sizeof(CIPI_evt) * size_t(g_event_count - 1));
    --g_event_count;
    return 0;
}

FAKE_EXPORT int32_t CIPI_SendCommand(CIPI_cmd *command)
{
    if (__atomic_load_n(&g_script.scripted_events, __ATOMIC_ACQUIRE) == 0) {
        ++g_script.calls;
        return g_script.result;
    }
    std::lock_guard<std::mutex> g(g_lock);
    // This comes before the logging below, so the log shows the channel the command ended up with,
    // not the null it came with.
    if (command->channel == nullptr && g_script.give_channel != 0)
        command->channel = reinterpret_cast<void *>(g_script.give_channel);
    // A command past the 64th is not logged, yet it is still answered and still uses up a queued
    // result.
    if (g_command_count < 64) {
        g_codes[g_command_count] = command->command;
        g_channels[g_command_count] = command->channel;
        std::memcpy(&g_commands[g_command_count], command, sizeof(*command));
        ++g_command_count;
    }
    if (g_result_count > 0) {
        const int32_t r = g_results[0];
        std::memmove(g_results, g_results + 1, sizeof(int32_t) * size_t(g_result_count - 1));
        --g_result_count;
        return r;
    }
    return g_script.command_result;
}

FAKE_EXPORT int32_t CIPI_SetMediaConfig(const CIPI_RTPInfo *, const CIPI_T38Info *)
{
    ++g_script.calls;
    return g_script.result;
}

FAKE_EXPORT int32_t CIPI_SetTLSConfig(const CIPI_TLSConfig *tls)
{
    ++g_script.calls;
    // Copied by value, so the test can look at the fields after the call; the record must not be
    // null.
    g_script.tls = *tls;
    return g_script.result;
}

FAKE_EXPORT int32_t CIPI_SetSRTPConfig(const CIPI_SRTPConfig *srtp)
{
    ++g_script.calls;
    g_script.srtp = *srtp;
    return g_script.result;
}
