// Host module 1 served in this process on the SIP library its record
// names, with its IP call-control facility, the timer service, and the
// scripted IP_CC client attached: the host side of the tests that call
// through the real library. Started from a record, stopped in reverse
// order; each step's failure is said.
#ifndef PYRN_TESTS_IPCC_HOST_H
#define PYRN_TESTS_IPCC_HOST_H

#include <memory>
#include <string>
#include <vector>

#include "ccconf.h"
#include "ipcc_client.h"
#include "tovk_admin.h"

class CEccTimer;
class CHostIPCC;
class CHostModule;

namespace pyrn::testing {

// The module's settings as the configuration gives them: text keys, a
// later one of a name replacing the earlier.
class ModuleKeys {
public:
    void Set(const std::string &name, const std::string &value);
    // The record's keys are these (valid while this object lives unchanged).
    void Bind(QZxHostModuleInfo *rec);

private:
    std::vector<QZxHostModuleKey> keys_;
};

// The record of host module 1 on the SIP library at path: its contact
// 127.0.0.1:sip_port, known as fax@127.0.0.1, IPv4 only, max_sessions
// sessions; an inbound call waits 20 s for a channel. Everything else is
// zero (no routing rule, no T.38 setting); the keys are bound to it.
void LibraryModuleRecord(QZxHostModuleInfo *rec, ModuleKeys *keys, const std::string &library, uint16_t sip_port,
                         int max_sessions);

class IpccHost {
public:
    // The driver's answer about a module's channel ordinals.
    using OrdinalQuery = void (*)(void *, args_addr_info *);

    IpccHost();
    ~IpccHost();
    IpccHost(const IpccHost &) = delete;
    IpccHost &operator=(const IpccHost &) = delete;

    // The module from the record (its RTP codecs parsed as the host service
    // does when parse_codecs), its task, the timer service, the service's
    // table entry, the facility asking ordinals of the query, the client.
    bool Start(const QZxHostModuleInfo &rec, OrdinalQuery ordinals, bool parse_codecs, std::string *why = nullptr);
    // The client, the facility, the service entry, the module, the timer
    // service; false with the reason when the facility did not end or a
    // call timer outlived it. Nothing to do when not started.
    bool Stop(std::string *why = nullptr);

    IpccClient &client() { return *client_; }
    CHostModule &module() { return *hm_; }
    CHostIPCC &facility() { return *f_; }
    CEccTimer &timer() { return *timer_; }

private:
    std::unique_ptr<CHostModule> hm_;
    bool served_ = false;
    CHostIPCC *f_ = nullptr;
    CEccTimer *timer_ = nullptr;
    std::unique_ptr<IpccClient> client_;
};

}  // namespace pyrn::testing

#endif
