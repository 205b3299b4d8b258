// The host's load before a call set-up: ACE's CPU-load and memory-usage
// monitors, created once per process when the first line is attached and
// read (updated, then sampled) into the line's debug trace before each
// set-up or answer. They only inform: a loaded host never stops a call.
#include <new>

#include <ace/Monitor_Control/CPU_Load_Monitor.h>
#include <ace/Monitor_Control/Memory_Usage_Monitor.h>

#include "ecc_client.h"
#include "ecc_trace.h"
#include "tovk_os.h"

namespace {

using ACE_VERSIONED_NAMESPACE_NAME::ACE::Monitor_Control::CPU_Load_Monitor;
using ACE_VERSIONED_NAMESPACE_NAME::ACE::Monitor_Control::Memory_Usage_Monitor;

// The process's two monitors; they live until the process ends. Written and
// read only inside the core's critical section 2.
struct LoadMonitors {
    CPU_Load_Monitor *cpu = nullptr;
    Memory_Usage_Monitor *memory = nullptr;
    bool created = false;
};

LoadMonitors &monitors()
{
    static LoadMonitors m;
    return m;
}

class CritSec2 {
public:
    CritSec2() : h_(_tovk_sysdep_enter_crit_sec(TOVK_CRIT_SEC_LOAD_MONITOR)) {}
    ~CritSec2() { _tovk_sysdep_leave_crit_sec(h_); }
    CritSec2(const CritSec2 &) = delete;
    CritSec2 &operator=(const CritSec2 &) = delete;

private:
    void *h_;
};

}  // namespace

extern "C" PYRN_API void InitSystemLoadMonitor(void)
{
    CritSec2 cs;
    LoadMonitors &m = monitors();
    if (m.created)
        return;
    m.created = true;
    m.cpu = new (std::nothrow) CPU_Load_Monitor(CPU_Load_Monitor::default_name());
    if (m.cpu == nullptr)
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to create CPU load monitor.");
    m.memory = new (std::nothrow) Memory_Usage_Monitor(Memory_Usage_Monitor::default_name());
    if (m.memory == nullptr)
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to create memory usage monitor.");
}

int SystemLoadCheck(LINE_STRUCT *line)
{
    CritSec2 cs;
    LoadMonitors &m = monitors();
    if (m.cpu != nullptr) {
        m.cpu->update();
        _tovk_debug(line, TOVK_DBG_INFO, "CPU Load: %f%%", m.cpu->last_sample());
    }
    if (m.memory != nullptr) {
        m.memory->update();
        _tovk_debug(line, TOVK_DBG_INFO, "Memory Usage: %f%%", m.memory->last_sample());
    }
    return 0;
}
