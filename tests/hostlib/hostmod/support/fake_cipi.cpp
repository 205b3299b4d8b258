// A fake SIP call-control library: every entry point but CIPI_GetStats
// (fake_cipi_stats.cpp) answers from its script and records its arguments.
#include <cstdio>
#include <cstring>

#include "cipi_module.h"
#include "fake_cipi.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
FakeCipiScript g_script = {0, "fakestack", 0, 0, 0, {0, 0}, {}, {}, 83, 0};
}

FAKE_EXPORT FakeCipiScript *fake_cipi_script() { return &g_script; }

FAKE_EXPORT int32_t CIPI_OpenLibrary(CIPI_trace_callback, CIPI_config_callback, uintptr_t, char *version, char *build)
{
    ++g_script.calls;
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
    g_script.capability[1] = b;
    if (result != nullptr)
        *result = 7;
    return g_script.result;
}

FAKE_EXPORT int32_t CIPI_GetEvent(uint32_t timeout_ms, CIPI_evt *)
{
    ++g_script.calls;
    g_script.event_timeout = timeout_ms;
    return g_script.result;
}

FAKE_EXPORT int32_t CIPI_SendCommand(CIPI_cmd *)
{
    ++g_script.calls;
    return g_script.result;
}

FAKE_EXPORT int32_t CIPI_SetMediaConfig(const CIPI_RTPInfo *, const CIPI_T38Info *)
{
    ++g_script.calls;
    return g_script.result;
}

FAKE_EXPORT int32_t CIPI_SetTLSConfig(const CIPI_TLSConfig *tls)
{
    ++g_script.calls;
    g_script.tls = *tls;
    return g_script.result;
}

FAKE_EXPORT int32_t CIPI_SetSRTPConfig(const CIPI_SRTPConfig *srtp)
{
    ++g_script.calls;
    g_script.srtp = *srtp;
    return g_script.result;
}
