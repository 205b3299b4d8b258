#include "host_service.h"

#include "ccc_handle.h"
#include "ccc_parser.h"
#include "ecc_trace.h"
#include "ecc_tables.h"
#include "ecc_timer.h"
#include "host_admin.h"
#include "host_ipcc.h"
#include "host_pstn.h"
#include "rtconf.h"
#include "tovk_admin.h"
#include "tovk_pkt.h"

#include <cstring>
#include <mutex>

namespace {

constexpr uint32_t kServiceChannel = 1;
constexpr int kMaxId = 9;

// The served host modules of the process, by number.
std::mutex g_served_lock;
CHostModule *g_served[kMaxId + 1] = {};

// Creates a facility on the service channel; the object is the module's
// from then on (or gone when it could not be attached).
template <class Facility>
bool add(CHostModule *hm)
{
    Facility *f = new (std::nothrow) Facility;
    if (f == nullptr)
        return false;
    if (!f->Create(hm, kServiceChannel)) {
        delete f;
        return false;
    }
    return true;
}

// The routing file's reader checks each rule's channels against module
// tables; the host module's rules are read against one virtual board that
// holds every channel the key allows (0 to 512), so that a rule is never
// refused because its board has not started yet. A rule's channel is the
// driver's unit ordinal of a board channel; the IP call-control facility
// maps it to {module, channel} with the boards the driver has, reads them
// again when a board starts later, and traces a rule whose board is absent.
struct ModuleTables {
    int32_t type[RTC_MODULE_COUNT] = {};
    int32_t channels[RTC_MODULE_COUNT] = {};
    ModuleTables()
    {
        type[2] = ECC_KIND_VIRTUAL;
        channels[2] = 513;
    }
};

// The module's routing rules from the routing-table file its record names,
// into the record. A file that cannot be read leaves the module without
// rules (calls then go by the waiting channels' numbers), as call control
// does.
void read_routing_table(QZxHostModuleInfo *rec)
{
    if (rec->routing_table[0] == '\0')
        return;
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_BASIC, "Using Routing table configuration file \"%s\"",
             rec->routing_table);
    rtc_handle *rh = rtc_open(rec->routing_table, mytrace);
    if (rh == nullptr) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "Unable to open routing table configuration file \"%s\"",
                 rec->routing_table);
        return;
    }
    const ModuleTables tables;
    (void)rtc_set_module_tables(rh, tables.type, tables.channels);
    (void)rtc_read_routing_info_from_cfg(rh, rec);
    (void)rtc_set_module_tables(rh, nullptr, nullptr);
    rtc_close(rh);
    if (rec->routing_rule_count == 0)
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_WARNING, "WARNING: No Valid Routing Rules Found in \"%s\"",
                 rec->routing_table);
}

}  // namespace

bool CHostService::Start(int id, const char *config_file)
{
    Stop();
    if (id < 1 || id > 9 || config_file == nullptr) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "Host service: no host module %d", id);
        return false;
    }
    ccc_handle *config = ccc_open(config_file, 0, mytrace, 0);
    if (config == nullptr) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "Host service: unable to read \"%s\"", config_file);
        return false;
    }
    QZxHostModuleInfo *rec = ccc_get_host_mod(config, id, 0);
    if (rec == nullptr) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "Host service: \"%s\" has no host_module.%d", config_file, id);
        ccc_close(config, 0, 0);
        return false;
    }
    (void)ccc_read_host_module_parameters(config, id);
    read_routing_table(rec);
    std::unique_ptr<CHostModule> hm(new (std::nothrow) CHostModule);
    bool ok = hm != nullptr && hm->SetSettings(*rec);
    ccc_close(config, 0, 0);
    if (!ok) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "Host service: settings of host module %d not taken", id);
        return false;
    }
    if (!hm->OpenMainSession() || !hm->StartTask()) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "Host service: host module 0x%X not started", hm->GetModule());
        return false;
    }
    (void)hm->ParseRtpCodecs();
    // The process's timer service: made here when nobody runs it yet, and
    // then ended with the service.
    own_timer_ = CEccTimer::Current() == nullptr;
    if (CEccTimer *timer = CEccTimer::Instance())
        hm->SetTimerService(timer);
    if (!add<CHostAdmin>(hm.get()) || !add<CHostPSTN>(hm.get())) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR,
                 "Host service: facilities of host module 0x%X not attached (served elsewhere?)", hm->GetModule());
        hm.reset();  // the module's destructor undoes the rest
        if (own_timer_)
            CEccTimer::CloseSingleton();
        own_timer_ = false;
        return false;
    }
    // The library asks its configuration of the served module while the
    // IP call-control facility opens it.
    Serve(id, hm.get());
    id_ = id;
    // Without a usable SIP library the module serves on without IP call
    // control (the facility traced why).
    if (!add<CHostIPCC>(hm.get()))
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR,
                 "Host service: IP call control of host module 0x%X not started", hm->GetModule());
    hm->StartTLS();
    hm->StartSRTP();
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_BASIC, "Host service: host module 0x%X running", hm->GetModule());
    module_ = std::move(hm);
    return true;
}

void CHostService::Stop()
{
    if (id_ != 0)
        Unserve(id_, module_.get());
    id_ = 0;
    module_.reset();
    if (own_timer_)
        CEccTimer::CloseSingleton();
    own_timer_ = false;
}

CHostService::Held CHostService::Holding() const
{
    Held h;
    if (!module_)
        return h;
    if (CEccTimer *timer = CEccTimer::Current())
        h.timers = static_cast<long>(timer->ArmedCount());
    // the lists are the module task's: read under the module's lock
    module_->GetMutex().acquire();
    if (CHostIPCC *ipcc = module_->GetIPCC()) {
        h.active = ipcc->GetActiveList().GetSize();
        h.waiting = ipcc->GetWaitingList().GetSize();
        h.pending = ipcc->GetPendingList().GetSize();
    }
    module_->GetMutex().release();
    return h;
}

void CHostService::Serve(int id, CHostModule *module)
{
    if (id < 1 || id > kMaxId)
        return;
    std::lock_guard<std::mutex> g(g_served_lock);
    g_served[id] = module;
}

void CHostService::Unserve(int id, CHostModule *module)
{
    if (id < 1 || id > kMaxId)
        return;
    std::lock_guard<std::mutex> g(g_served_lock);
    if (g_served[id] == module)
        g_served[id] = nullptr;
}

int CHostService::QueryServedConfigKey(int id, const char *key, uint32_t *size, char *value)
{
    if (id < 1 || id > kMaxId)
        return 0;
    std::lock_guard<std::mutex> g(g_served_lock);
    return g_served[id] != nullptr ? g_served[id]->QueryConfigKey(key, size, value) : 0;
}
