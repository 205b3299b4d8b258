/*
 * Brings one host module up inside the test process and takes it down again. Start makes the
 * module, opens its session and task, hands it the timer singleton, serves it as number 1, then
 * creates the facility and a client for the module's id. It returns at the first failure with the
 * earlier pieces still in place; Stop, which the destructor also runs, releases whatever is there.
 * LibraryModuleRecord fills the record that Start takes.
 */
#include "ipcc_host.h"

#include <cstdio>
#include <cstring>

#include "ecc_timer.h"
#include "host_ipcc.h"
#include "host_module.h"
#include "host_service.h"

namespace pyrn::testing {

namespace {

QZxHostModuleKey text_key(const std::string &name, const std::string &value)
{
    QZxHostModuleKey k;
    // Every byte after the text stays zero; snprintf cuts a text too long for its array but still
    // ends it.
    std::memset(&k, 0, sizeof k);
    std::snprintf(k.name, sizeof k.name, "%s", name.c_str());
    std::snprintf(reinterpret_cast<char *>(k.value), sizeof k.value, "%s", value.c_str());
    return k;
}

bool fail(std::string *why, const std::string &what)
{
    if (why != nullptr)
        *why = what;
    return false;
}

}  // namespace

void ModuleKeys::Set(const std::string &name, const std::string &value)
{
    for (QZxHostModuleKey &k : keys_)
        if (name == k.name) {
            k = text_key(name, value);
            return;
        }
    keys_.push_back(text_key(name, value));
}

void ModuleKeys::Bind(QZxHostModuleInfo *rec)
{
    rec->keys = keys_.data();
    rec->key_count = int32_t(keys_.size());
}

void LibraryModuleRecord(QZxHostModuleInfo *rec, ModuleKeys *keys, const std::string &library, uint16_t sip_port,
                         int max_sessions)
{
    std::memset(rec, 0, sizeof *rec);
    rec->module_id = 1;
    rec->inbound_call_timeout = 20000;
    keys->Set("module_library", library);
    keys->Set("sip_max_sessions", std::to_string(max_sessions));
    keys->Set("sip_Contact", "127.0.0.1:" + std::to_string(sip_port));
    keys->Set("sip_From", "fax@127.0.0.1");
    keys->Set("sip_ip_preference", "ipv4_only");
    // Bound last: a Set that appends may move the array the record points to.
    keys->Bind(rec);
}

IpccHost::IpccHost() = default;
IpccHost::~IpccHost() { Stop(); }

bool IpccHost::Start(const QZxHostModuleInfo &rec, OrdinalQuery ordinals, bool parse_codecs, std::string *why)
{
    hm_.reset(new CHostModule);
    if (!hm_->SetSettings(rec))
        return fail(why, "the module refused its settings");
    if (parse_codecs)
        (void)hm_->ParseRtpCodecs();  // as the host service does: PCMU, PCMA
    if (!hm_->OpenMainSession() || !hm_->StartTask())
        return fail(why, "the module's session or task did not start");
    timer_ = CEccTimer::Instance();
    hm_->SetTimerService(timer_);
    CHostService::Serve(1, hm_.get());
    // Stop unserves only when this is set, so a Start that failed earlier removes no entry.
    served_ = true;
    f_ = new CHostIPCC;
    f_->SetOrdinalQuery(ordinals, nullptr);
    if (!f_->Create(hm_.get(), 1)) {
        // Deleted directly; with f_ null, Stop skips CHostFacility::Destroy.
        delete f_;
        f_ = nullptr;
        return fail(why, "the IP call-control facility was not made");
    }
    client_.reset(new IpccClient(uint8_t(hm_->GetModule())));
    if (!client_->ok())
        return fail(why, "the IP_CC client has no driver session");
    return true;
}

bool IpccHost::Stop(std::string *why)
{
    // Failures are collected while the teardown goes on, so one failed step does not keep the
    // later ones from running.
    std::string reasons;
    client_.reset();
    if (f_ != nullptr) {
        if (!CHostFacility::Destroy(f_))
            reasons += "the facility did not end; ";
        f_ = nullptr;
        // Counted only after Destroy, so a timer still armed here was not ended with the facility.
        if (timer_ != nullptr && timer_->ArmedCount() != 0)
            reasons += "a call timer outlived the facility; ";
    }
    if (served_) {
        CHostService::Unserve(1, hm_.get());
        served_ = false;
    }
    if (hm_)
        hm_->SetTimerService(nullptr);
    hm_.reset();
    if (timer_ != nullptr)
        CEccTimer::CloseSingleton();
    timer_ = nullptr;
    if (why != nullptr)
        *why = reasons;
    return reasons.empty();
}

}  // namespace pyrn::testing
