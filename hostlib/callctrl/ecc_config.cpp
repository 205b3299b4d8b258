// Board configuration of a master board module before its event thread:
// the hardware type of every telephony port, the trunk-port objects, and
// for virtual boards the trace configuration file and FIPS mode.
#include <cstring>

#include "ccc_sysdep.h"
#include "ecc_dchannel.h"
#include "ecc_module.h"
#include "ecc_packet.h"
#include "ecc_tables.h"
#include "ecc_trace.h"
#include "tovk_line.h"
#include "tovk_net.h"
#include "tovk_pkt.h"
#include "tovk_res.h"
#include "tovk_telctrl.h"

namespace {

// Administration (facility 1) requests and tags of the virtual board.
constexpr uint32_t kAdmReqTraceConfig = 19;
constexpr uint32_t kAdmReqFipsEnable = 20;
constexpr uint32_t kAdmEvtFipsEnableResponse = 28;
constexpr uint32_t kAdmTagTraceConfigFile = 281;
constexpr uint32_t kAdmTagFirmwarePath = 282;
constexpr uint32_t kTagResultCode = 120;
constexpr int kTextType = 0x10;
constexpr uint32_t kFipsWaitMs = 5000;

// Interface bits of a port's hardware type that make it the module's bus.
constexpr uint64_t kHwMvip = 0x4;
constexpr uint64_t kHwH1x0 = 0x20;

constexpr int kMaxPorts = 9;

void detach(LINE_STRUCT *lp)
{
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    TovkIntSessionDetach(lp, &la);
}

void *text(const char *s) { return const_cast<char *>(s); }

}  // namespace

// Hardware type of each listed port unit 0 to 8, and the number of ports
// the board lists, into the module's copy of the configuration.
bool CECC_Module::ReadPortHardware()
{
    args_tel_ctrl_call_sw t;
    std::memset(&t, 0, sizeof(t));
    int64_t listed = 0;
    int r;
    while ((r = TovkIntTelephGetInfo(session_, &t)) == 1) {
        if (t.src_port_unit < kMaxPorts)
            config_.ports[t.src_port_unit].port_capabilities = t.port_type;
        ++listed;
    }
    if (r < 0) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to get telephony info. module 0x%X", module_);
        return false;
    }
    config_.port_count = listed;
    // The module's own line takes the user's preferences; the board's
    // telephony side is configured by ConfigPorts, not by the reset.
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.config_file_name = config_.preference_file[0] != '\0' ? config_.preference_file : nullptr;
    la.skip_teleph = 1;
    la.no_init = 1;
    (void)TovkIntLineReset(session_, &la);
    return true;
}

bool CECC_Module::HasEthernetPort()
{
    // A hardware module with an Ethernet port reports its interface's MAC
    // address.
    if (session_ == nullptr)
        return false;
    args_network_config n;
    std::memset(&n, 0, sizeof(n));
    n.unit = 1;
    (void)TovkIntNetworkConfigGet(session_, &n);
    if (n.res.status != ZQ_STATUS_OK)
        return false;
    for (uint8_t b : n.MAC)
        if (b != 0)
            return true;
    return false;
}

bool CECC_Module::VerifyCapabilities()
{
    QZxPortInfo *ports = config_.ports;
    if (ports[0].port_capabilities == 0)
        ports[0].port_config = 0;
    // IP ports: one per host_cc entry with channels, in slots 10 to 18, on
    // a module with an Ethernet port (a virtual board has one) whose port 1
    // is configured. The configuration keeps section host_cc.n (1 to 9) in
    // entry n, entry 0 unused: host_cc.n is the port in slot 9 + n.
    if (config_.host_cc_count > 0) {
        if (kind_ == ECC_KIND_VIRTUAL || HasEthernetPort()) {
            const QZxEthernetInfo &eth = config_.ethernet[1];
            // Only a virtual board's media run on this host's own stack; a
            // board with an Ethernet port of its own can never be reached on
            // a loopback address (the file gave no model to refuse it by).
            if (kind_ != ECC_KIND_VIRTUAL && eth.address_count > 0) {
                const char *refused = nullptr;
                if (CECC_SysDep::IsLoopbackIPAddress(eth.primary_address))
                    refused = eth.primary_address;
                else if (eth.address_count == 2 && CECC_SysDep::IsLoopbackIPAddress(eth.secondary_address))
                    refused = eth.secondary_address;
                if (refused != nullptr) {
                    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                             "module.%x/ethernet.1 ip_address %s refused: a loopback address serves only a "
                             "virtual board, module 0x%X has an Ethernet port of its own",
                             module_, refused, module_);
                    return false;
                }
            }
            for (int i = 0; i < kMaxPorts && eth.address_count > 0; ++i) {
                const QZxHostCCInfo &h = config_.host_cc[i + 1];
                if (h.number_of_channels < 1)
                    continue;
                const int slot = ECC_FIRST_HOST_SLOT + i;
                CECC_DChannel *d = CECC_DChannel::NewHostDChannel();
                if (d == nullptr)
                    return false;
                slots_[slot] = d;
                if (!d->HostInitialise(session_, module_, static_cast<uint32_t>(slot),
                                       static_cast<uint32_t>(h.host_module), static_cast<uint32_t>(h.number_of_channels),
                                       &eth, this, config_.static_ring_detect_enable != 0,
                                       static_cast<uint32_t>(h.did_offset))) {
                    delete d;
                    slots_[slot] = nullptr;
                    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Port %d initialisation failed, module 0x%X", slot,
                             module_);
                    return false;
                }
                has_host_channels_ = true;
            }
        } else {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "No ethernet port detected, failed to create host module 0x%X",
                     module_);
        }
    }
    const int count = config_.port_count < kMaxPorts ? static_cast<int>(config_.port_count) : kMaxPorts;
    for (int p = 0; p < count; ++p) {
        const uint64_t hw = ports[p].port_capabilities;
        // A bus port is what the hardware says it is.
        if (hw & kHwMvip)
            ports[p].port_config = 1;
        else if (hw & kHwH1x0)
            ports[p].port_config = 2;
        if (ports[p].port_config < 3)
            continue;
        CECC_DChannel *d = NewDChannel(ports[p].port_config, hw);
        if (d == nullptr) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Port %d invalid, module 0x%X", p, module_);
            return false;
        }
        slots_[p] = d;
        if (!d->VSMIInitialise(session_, &ports[p], config_.pcm_law, module_, static_cast<uint32_t>(p),
                               static_cast<uint32_t>(num_dsp_channels_), config_.preference_file, this,
                               config_.static_ring_detect_enable != 0)) {
            delete d;
            slots_[p] = nullptr;
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Port %d initialisation failed, module 0x%X", p, module_);
            return false;
        }
        has_trunk_ports_ = true;
    }
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Configuration verified OK, module 0x%X", module_);
    return true;
}

LINE_STRUCT *CECC_Module::tmp_lp_get(uint32_t module, RES *res)
{
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.unit = -1;
    la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, static_cast<uint8_t>(module), 0};
    LINE_STRUCT *lp = TovkIntSessionAttach(&la);
    if (lp == nullptr) {
        if (res != nullptr)
            *res = la.res;
        return nullptr;
    }
    args_line_admin ra;
    std::memset(&ra, 0, sizeof(ra));
    ra.no_init = 2;
    if (TovkIntLineReset(lp, &ra) != 0) {
        if (res != nullptr)
            *res = ra.res;
        detach(lp);
        return nullptr;
    }
    return lp;
}

// The board takes its trace configuration only from the session that owns
// the module's configuration (or the router): the master's own session, at
// the module's call-control address, which the driver binds to this
// process's open file. Sent from any other line, the board drops it and
// says nothing back (the request has no answer), so it goes on that
// session; a slave holds none and sends nothing.
bool CECC_Module::SetTraceConfigFile(const char *config_file, const char *firmware_dir)
{
    if (session_ == nullptr || slave_)
        return false;
    const char *file = config_file != nullptr ? config_file : "";
    const char *dir = firmware_dir != nullptr ? firmware_dir : "";
    unsigned char cmd[TOVK_PKT_MAX_SIZE - TOVK_PKT_HDR_LEN];
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.verb = TOVK_VERB_REQUEST;
    pa.specifier = kAdmReqTraceConfig;
    const m_tovk_addr own = ecc_session_addr(session_);
    const m_tovk_addr to{TOVK_FAC_ADMIN, 1, static_cast<uint8_t>(module_), own.mm_bMachine};
    const bool sent =
        ecc_form_cmd(&pa, cmd, sizeof(cmd), int(kAdmTagTraceConfigFile), kTextType, int(std::strlen(file) + 1),
                     text(file), int(kAdmTagFirmwarePath), kTextType, int(std::strlen(dir) + 1), text(dir), 0, 0, 0,
                     static_cast<void *>(nullptr)) >= 0 &&
        ecc_send_formed(session_, own, to, &pa, 0xFFFFFFFFu);
    if (!sent) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR,
                 "SetTraceConfigFile:TovkSendCmd failure: status=%d, line_status=%d, module=0x%x", int(pa.res.status),
                 int(pa.res.code), module_);
        return false;
    }
    return true;
}

bool CECC_Module::SetFipsMode()
{
    if (session_ == nullptr)
        return false;
    RES res{};
    LINE_STRUCT *lp = tmp_lp_get(module_, &res);
    if (lp == nullptr) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR,
                 "SetFipsMode: LineAttach failure: status=%d, line_status=%d, module=0x%x", int(res.status),
                 int(res.code), module_);
        return false;
    }
    char err[256];
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_FAC_ADMIN;
    pa.verb = TOVK_VERB_REQUEST;
    pa.specifier = kAdmReqFipsEnable;
    pa.timeout = 0xFFFFFFFFu;
    pa.no_hangup = 1;
    bool on = false;
    if (TovkIntSendSimpleCmd(lp, &pa) & TOVK_SEND_FAILED) {
        TovkIntErrorMessage(lp, &pa, err, sizeof(err));
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR,
                 "SetFipsMode: TovkSendSimpleCmd failure: %s: status=%d, line_status=%d, module=0x%x", err,
                 int(pa.res.status), int(pa.res.code), module_);
    } else {
        args_packet wa;
        std::memset(&wa, 0, sizeof(wa));
        wa.facility = TOVK_FAC_ADMIN;
        wa.verb = TOVK_VERB_EVENT;
        wa.specifier = kAdmEvtFipsEnableResponse;
        wa.timeout = kFipsWaitMs;
        wa.no_hangup = 1;
        if (TovkIntWaitCmd(lp, &wa) != 1) {
            TovkIntErrorMessage(lp, &wa, err, sizeof(err));
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR,
                     wa.res.status == ZQ_STATUS_TIMEOUT
                         ? "SetFipsMode: TovkWaitCmd timeout: %s: status=%d, line_status=%d, module=0x%x"
                         : "SetFipsMode: TovkWaitCmd failure: %s: status=%d, line_status=%d, module=0x%x",
                     err, int(wa.res.status), int(wa.res.code), module_);
        } else {
            int r;
            while ((r = TovkIntGetTaggedValues(&wa)) == 1) {
                if (wa.tag_id == kTagResultCode) {
                    args_packet v = wa;
                    on = TovkIntParseTaggedValueInt(&v) != 0;
                }
            }
            if (r < 0) {
                on = false;
                TovkIntErrorMessage(lp, &wa, err, sizeof(err));
                EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR,
                         "SetFipsMode: TovkGetTaggedValues failure: %s: status=%d, line_status=%d, module=0x%x", err,
                         int(wa.res.status), int(wa.res.code), module_);
            }
        }
    }
    detach(lp);
    return on;
}
