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

// The board modules as the routing file's reader counts them: by module
// number, the kind (4 a virtual board module, which the driver reports as
// bus type 3; other kinds do not matter to the rules) and the channels,
// which are the ordinals the driver gave the module. A rule's channel is
// then the driver's unit ordinal itself, the number a line of that
// channel is attached by and the facility maps back to {module, channel}.
struct ModuleTables {
    int32_t type[RTC_MODULE_COUNT] = {};
    int32_t channels[RTC_MODULE_COUNT] = {};
};

void read_driver_modules(ModuleTables *t)
{
    const int last = _tovk_pkt_version == 0 ? 126 : RTC_MODULE_COUNT - 1;
    for (int m = 2; m <= last; ++m) {
        args_addr_info info;
        std::memset(&info, 0, sizeof info);
        info.mod_num = uint32_t(m);
        TovkIntModuleInfo(nullptr, &info);
        if (info.res.status != ZQ_STATUS_OK || info.exists == 0)
            continue;
        t->type[m] = info.bus_type == 3 ? ECC_KIND_VIRTUAL : ECC_KIND_NONE;
        t->channels[m] = int32_t(info.num_ordinals);
    }
}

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
    ModuleTables tables;
    read_driver_modules(&tables);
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
