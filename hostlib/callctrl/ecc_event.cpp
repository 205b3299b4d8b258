// The event thread of a master board module: board notifications, timer
// expiries and session events of host control, and the module-level
// requests of the call-control protocol (slave connection, module
// information, port status monitoring), each handled under the module's
// mutex. The thread blocks in the driver's receive; StopBoard wakes it
// with a host-control ALERT on channel 0xBBBB.
#include <chrono>
#include <cstring>

#include "ecc_dchannel.h"
#include "ecc_module.h"
#include "ecc_packet.h"
#include "ecc_timer.h"
#include "ecc_trace.h"
#include "tovk_line.h"
#include "tovk_pkt.h"

namespace {

// Administration (facility 1): board notifications.
constexpr uint32_t kAdmModeBoardNotify = 5;
constexpr uint32_t kAdmEvtBoardNotifyStarted = 20;
constexpr uint32_t kAdmTagBoardNotifyType = 46;
constexpr uint32_t kNotifyAlarms = 1, kNotifyErrors = 2, kNotifyEthernet = 6;

// Host control (facility 11).
constexpr uint32_t kHcEvtAlert = 2;
constexpr uint32_t kHcEvtSessionTerm = 4;
constexpr uint32_t kHcTagContextId = 3;
constexpr uint32_t kHcTagChannel = 14;
constexpr uint32_t kHcTagStatusList = 11;
constexpr uint32_t kStopChannel = 0xBBBB;

// Call-control protocol (facility 18).
constexpr uint32_t kEccMonitorStatus = 2;
constexpr uint32_t kEccReqSlaveConnect = 7;
constexpr uint32_t kEccReqModuleInfo = 8;
constexpr uint32_t kEccEvtCommandError = 2;
constexpr uint32_t kEccEvtMasterReady = 5;
constexpr uint32_t kEccEvtStatusMonitorStarted = 6;
constexpr uint32_t kEccEvtStatusMonitorFinished = 7;
constexpr uint32_t kEccEvtStatusUpdate = 8;
constexpr uint32_t kEccEvtModuleInfo = 9;
constexpr uint32_t kEccTagModuleId = 1;
constexpr uint32_t kEccTagChannelId = 13;
constexpr uint32_t kEccTagErrorCode = 15;
constexpr uint32_t kEccTagPortId = 18;
constexpr uint32_t kEccTagBchannelId = 19;
constexpr uint32_t kEccTagLayer1State = 30;
constexpr uint32_t kEccTagLayer2State = 31;
constexpr uint32_t kEccTagStartBchannel = 34;
constexpr uint32_t kEccTagEndBchannel = 35;
constexpr uint32_t kEccTagNetworkAlarm = 47;
constexpr uint32_t kEccTagNetworkError = 48;
constexpr uint32_t kEccTagMonitorFacility = 56;
constexpr uint32_t kEccTagMonitorChannel = 57;
constexpr uint32_t kEccTagMonitorModule = 58;
constexpr uint32_t kEccTagMonitorMachine = 59;
constexpr int kErrInvalidState = 6;

constexpr uint32_t kReplyTimeout = 100;
constexpr uint32_t kRunReceiveMs = 1800000;  // 30 minutes: StopBoard wakes the thread
constexpr uint32_t kDrainReceiveMs = 500;
constexpr int kMaxCommands = 64;

bool same(m_tovk_addr a, m_tovk_addr b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

void *ival(uint32_t v) { return reinterpret_cast<void *>(uintptr_t(v)); }

// Integer value of the current tag.
uint32_t tag_int(args_packet *pa)
{
    args_packet v = *pa;
    return static_cast<uint32_t>(TovkIntParseTaggedValueInt(&v));
}

}  // namespace

bool CECC_Module::VerifyCapabilities()
{
    // Every configured section counts: the board's own port count is not
    // learnt yet.
    for (int p = 0; p < 9; ++p) {
        if (config_.ports[p].port_config >= 3) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Port %d invalid, module 0x%X", p, module_);
            return false;
        }
    }
    // The trunk-port and IP-port classes are not part of this build: a
    // module configured with them is refused rather than run without them.
    if (config_.host_cc_count > 0) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "IP ports not available, module 0x%X", module_);
        return false;
    }
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Configuration verified OK, module 0x%X", module_);
    return true;
}

bool CECC_Module::StartBoard()
{
    stop_requested_ = false;
    {
        std::lock_guard<std::mutex> lk(start_mutex_);
        start_signalled_ = false;
    }
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (...) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to start event thread, module 0x%X", module_);
        return false;
    }
    {
        std::unique_lock<std::mutex> lk(start_mutex_);
        start_cv_.wait(lk, [this] { return start_signalled_; });
    }
    if (stop_requested_) {
        thread_.join();
        return false;
    }
    return true;
}

bool CECC_Module::StopBoard()
{
    not_running_ = true;
    stop_requested_ = true;
    if (!thread_.joinable())
        return true;
    // The thread blocks in a 30-minute receive: a timer expiry to the
    // module's own session wakes it. Without the timer service (or when
    // the timer cannot be armed) the same ALERT is sent at once, from a
    // session of its own: the driver takes one request at a time on a
    // session, and the module session is in the thread's receive.
    const m_tovk_addr own = ecc_session_addr(session_);
    CEccTimer *t = CEccTimer::Current();
    uint32_t id = 0;
    if (t != nullptr && t->GetLP() != nullptr)
        id = t->CreateTimer(100, kStopChannel, module_, own, 0);
    if (id == 0 || id == 0xFFFFFFFFu) {
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        la.unit = -1;
        la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, static_cast<uint8_t>(module_), 0};
        LINE_STRUCT *lp = TovkIntSessionAttach(&la);
        unsigned char cmd[32];
        args_packet pa;
        std::memset(&pa, 0, sizeof(pa));
        pa.verb = TOVK_VERB_EVENT;
        pa.specifier = kHcEvtAlert;
        bool sent = false;
        if (lp != nullptr &&
            ecc_form_cmd(&pa, cmd, sizeof(cmd), int(kHcTagContextId), int(TOVK_TYPE_SHORT), 0, ival(0),
                         int(kHcTagChannel), int(TOVK_TYPE_SHORT), 0, ival(kStopChannel), 0, 0, 0,
                         static_cast<void *>(nullptr)) > 0) {
            m_tovk_addr from = ecc_session_addr(lp);
            from.mm_bFacility = TOVK_FAC_HOST_CTRL;
            EccSendFlags flags;
            flags.reply_fac = true;
            sent = ecc_send_formed(lp, from, own, &pa, 0, flags);
        }
        if (lp != nullptr)
            TovkIntSessionDetach(lp, &la);
        if (!sent)
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to wake the event thread, module 0x%X", module_);
    }
    thread_.join();
    return true;
}

bool CECC_Module::GetNextVarnelMessage(args_packet *pa, unsigned char *buf, size_t size, uint32_t timeout_ms)
{
    std::memset(pa, 0, sizeof(*pa));
    pa->pkt_buf = buf;
    pa->pkt_len = static_cast<uint32_t>(size);
    pa->timeout = timeout_ms;
    pa->no_hangup = 1;
    if (TovkIntReceivePkt(session_, pa) == 1)
        return true;
    if (pa->res.status != ZQ_STATUS_TIMEOUT) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "TovkReceivePkt error (rc:%d, status:%d, line_status:%d), module 0x%X", 0, int(pa->res.status),
                 int(pa->res.code), module_);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return false;
}

void CECC_Module::Run()
{
    static thread_local unsigned char buf[TOVK_PKT_MAX_SIZE];
    args_packet pa;
    bool failed = !StartBoardNotification();
    if (failed) {
        stop_requested_ = true;
    } else {
        for (CECC_DChannel *d : slots_)
            if (d != nullptr)
                d->ProcessDStart();
        not_running_ = false;
    }
    {
        std::lock_guard<std::mutex> lk(start_mutex_);
        start_signalled_ = true;
    }
    start_cv_.notify_all();
    while (!stop_requested_) {
        if (GetNextVarnelMessage(&pa, buf, sizeof(buf), kRunReceiveMs)) {
            std::lock_guard<std::recursive_timed_mutex> lk(mutex_);
            ProcessVarnelMessage(&pa);
        }
    }
    if (!failed) {
        {
            std::lock_guard<std::recursive_timed_mutex> lk(mutex_);
            for (CECC_DChannel *d : slots_)
                if (d != nullptr)
                    d->Terminate();
        }
        while (GetNextVarnelMessage(&pa, buf, sizeof(buf), kDrainReceiveMs)) {
            std::lock_guard<std::recursive_timed_mutex> lk(mutex_);
            ProcessVarnelMessage(&pa);
        }
    }
    StopBoardNotification();
}

bool CECC_Module::SendBoardNotify(uint32_t verb, uint32_t type, uint32_t timeout)
{
    unsigned char cmd[32];
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.verb = verb;
    pa.specifier = kAdmModeBoardNotify;
    if (ecc_form_cmd(&pa, cmd, sizeof(cmd), int(kAdmTagBoardNotifyType), int(TOVK_TYPE_BYTE), 0, ival(type), 0, 0,
                     0, static_cast<void *>(nullptr)) < 0)
        return false;
    const m_tovk_addr own = ecc_session_addr(session_);
    const m_tovk_addr to{TOVK_FAC_ADMIN, 1, static_cast<uint8_t>(module_), own.mm_bMachine};
    return ecc_send_formed(session_, own, to, &pa, timeout);
}

bool CECC_Module::StartBoardNotification()
{
    if (notification_started_)
        return true;
    notification_stage_ = 4;
    if (has_trunk_ports_) {
        (void)SendBoardNotify(TOVK_VERB_START, kNotifyAlarms, 1000);
        notification_stage_ = 1;
    } else if (has_host_channels_) {
        (void)SendBoardNotify(TOVK_VERB_START, kNotifyEthernet, 1000);
        notification_stage_ = 3;
    }
    notification_started_ = true;
    return true;
}

void CECC_Module::StopBoardNotification()
{
    if (!notification_started_)
        return;
    if (has_trunk_ports_) {
        (void)SendBoardNotify(TOVK_VERB_FINISH, kNotifyAlarms, 1000);
        (void)SendBoardNotify(TOVK_VERB_FINISH, kNotifyErrors, 1000);
    }
    if (has_host_channels_)
        (void)SendBoardNotify(TOVK_VERB_FINISH, kNotifyEthernet, 1000);
    notification_started_ = false;
}

void CECC_Module::ProcessVarnelMessage(args_packet *pa)
{
    for (int n = 0; n < kMaxCommands && TovkIntGetCmdFromPkt(pa) == 1; ++n) {
        if (TovkIntParseCmd(pa) != 0)
            break;
        switch (pa->facility) {
        case TOVK_FAC_ADMIN: ProcessAdminMessage(pa); break;
        case TOVK_FAC_HOST_CTRL: ProcessHostMessage(pa); break;
        case TOVK_FAC_ECC: ProcessEccMessage(pa); break;
        default: break;  // the ports' facilities come with their classes
        }
    }
}

void CECC_Module::ProcessAdminMessage(args_packet *pa)
{
    if (pa->verb != TOVK_VERB_EVENT || pa->specifier != kAdmEvtBoardNotifyStarted || !notification_started_)
        return;
    switch (notification_stage_) {
    case 1:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "{%X,0} < Network Alarms enabled", module_);
        (void)SendBoardNotify(TOVK_VERB_START, kNotifyErrors, 1000);
        notification_stage_ = 2;
        break;
    case 2:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "{%X,0} < Network Errors enabled", module_);
        if (has_host_channels_) {
            (void)SendBoardNotify(TOVK_VERB_START, kNotifyEthernet, 1000);
            notification_stage_ = 3;
        } else {
            notification_stage_ = 4;
        }
        break;
    case 3:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "{%X,0} < ethernet errors enabled", module_);
        notification_stage_ = 4;
        break;
    default: break;
    }
}

void CECC_Module::ProcessHostMessage(args_packet *pa)
{
    if (pa->verb != TOVK_VERB_EVENT)
        return;
    if (pa->specifier == kHcEvtAlert) {
        uint32_t context = 0xFFFFFFFFu, channel = 255;
        while (TovkIntGetTaggedValues(pa) == 1) {
            if (pa->tag_id == kHcTagContextId)
                context = tag_int(pa);
            else if (pa->tag_id == kHcTagChannel)
                channel = tag_int(pa);
        }
        if (channel == kStopChannel) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "Module 0x%X Processing Stop", module_);
        } else if (channel < ECC_DCHANNEL_SLOTS && context != 0xFFFFFFFFu && slots_[channel] != nullptr) {
            slots_[channel]->ProcessTimerEvt(static_cast<int32_t>(context));
        }
        return;
    }
    if (pa->specifier == kHcEvtSessionTerm) {
        // The driver ends the module's own registration (context 1): the
        // event thread stops.
        while (TovkIntGetTaggedValues(pa) == 1) {
            if (pa->tag_id != kHcTagStatusList)
                continue;
            unsigned char *cur = pa->tag_data_ptr;
            uint32_t left = pa->tag_data_len, len = 0, id = 0, type = 0, vlen = 0;
            unsigned char *val = nullptr;
            while (left > 0 &&
                   _tovk_gettaggedvalues(&cur, &left, &len, &id, &type, &vlen, &val, TOVK_VERB_EVENT) == 1) {
                uint32_t taken = 0, v = 0;
                if (id == kHcTagContextId && _tovk_parsetaggedvalueint(&val, &vlen, type, &taken, &v) == 0 && v == 1)
                    stop_requested_ = true;
            }
        }
    }
}

void CECC_Module::ProcessEccMessage(args_packet *pa)
{
    int channel = -1, port = -1, bchannel = -1;
    unsigned char *const tags = pa->tag_ptr;
    const uint32_t tags_left = pa->tags_left;
    while (TovkIntGetTaggedValues(pa) == 1) {
        if (pa->tag_id == kEccTagChannelId)
            channel = static_cast<int>(tag_int(pa));
        else if (pa->tag_id == kEccTagPortId)
            port = static_cast<int>(tag_int(pa));
        else if (pa->tag_id == kEccTagBchannelId)
            bchannel = static_cast<int>(tag_int(pa));
    }
    // The handler reads the tags from the start again.
    pa->tag_ptr = tags;
    pa->tags_left = tags_left;
    if (port < 0) {
        if (pa->verb == TOVK_VERB_START || pa->verb == TOVK_VERB_FINISH)
            ProcessEccModuleMonitor(pa, pa->verb == TOVK_VERB_START);
        else if (pa->verb == TOVK_VERB_REQUEST)
            ProcessEccModuleRequest(pa);
        return;
    }
    CECC_DChannel *d = port < ECC_DCHANNEL_SLOTS ? slots_[port] : nullptr;
    if (d != nullptr && bchannel >= 0 && channel >= 0) {
        UpdateChannelData(channel, d, bchannel);
        return;  // the ports' request handlers come with their classes
    }
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
             "CECC_Module::ProcessEccMessage(): ERROR: invalid state., module 0x%X, port 0x%X", module_,
             static_cast<unsigned>(port));
    (void)SendEccError(pa->reply, kErrInvalidState, port, bchannel);
}

bool CECC_Module::Reply(args_packet *request, uint32_t event)
{
    // Replies come from the call-control address: the receiver takes the
    // facility (18) from it.
    unsigned char cmd[16];
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.verb = TOVK_VERB_EVENT;
    pa.specifier = event;
    if (ecc_form_cmd(&pa, cmd, sizeof(cmd), 0, 0, 0, static_cast<void *>(nullptr)) < 0)
        return false;
    m_tovk_addr from = ecc_session_addr(session_);
    from.mm_bFacility = TOVK_FAC_ECC;
    EccSendFlags flags;
    flags.reply_fac = true;
    return ecc_send_formed(session_, from, request->reply, &pa, kReplyTimeout, flags);
}

bool CECC_Module::SendEccError(m_tovk_addr to, int error, int port, int bchannel)
{
    unsigned char cmd[32];
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.verb = TOVK_VERB_EVENT;
    pa.specifier = kEccEvtCommandError;
    if (ecc_form_cmd(&pa, cmd, sizeof(cmd), int(kEccTagPortId), int(TOVK_TYPE_BYTE), 0, ival(uint32_t(port) & 0xFF),
                     int(kEccTagBchannelId), int(TOVK_TYPE_BYTE), 0, ival(uint32_t(bchannel) & 0xFF),
                     int(kEccTagErrorCode), 0x20, 0, ival(uint32_t(error)), 0, 0, 0,
                     static_cast<void *>(nullptr)) < 0)
        return false;
    m_tovk_addr from = ecc_session_addr(session_);
    from.mm_bFacility = TOVK_FAC_ECC;
    EccSendFlags flags;
    flags.reply_fac = true;
    return ecc_send_formed(session_, from, to, &pa, kReplyTimeout, flags);
}

void CECC_Module::ProcessEccModuleMonitor(args_packet *pa, bool start)
{
    if (pa->specifier != kEccMonitorStatus)
        return;
    m_tovk_addr client{};
    while (TovkIntGetTaggedValues(pa) == 1) {
        const auto b = static_cast<uint8_t>(tag_int(pa));
        switch (pa->tag_id) {
        case kEccTagMonitorFacility: client.mm_bFacility = b; break;
        case kEccTagMonitorChannel: client.mm_bChannel = b; break;
        case kEccTagMonitorModule: client.mm_bModule = b; break;
        case kEccTagMonitorMachine: client.mm_bMachine = b; break;
        default: break;
        }
    }
    if (start)
        AddClientToStatusList(client);
    else
        RemoveClientFromStatusList(client);
    if (!Reply(pa, start ? kEccEvtStatusMonitorStarted : kEccEvtStatusMonitorFinished))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, "Unable to send id to slave module 0x%X.", module_);
    // Each port then reports its status: that comes with the port classes.
}

void CECC_Module::ProcessEccModuleRequest(args_packet *pa)
{
    if (pa->specifier == kEccReqSlaveConnect) {
        if (not_running_)
            return;
        if (!Reply(pa, kEccEvtMasterReady))
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, "Unable to send id to slave module 0x%X.", module_);
        return;
    }
    if (pa->specifier == kEccReqModuleInfo) {
        // No port objects yet: the module number alone.
        unsigned char cmd[64];
        args_packet r;
        std::memset(&r, 0, sizeof(r));
        r.verb = TOVK_VERB_EVENT;
        r.specifier = kEccEvtModuleInfo;
        m_tovk_addr from = ecc_session_addr(session_);
        from.mm_bFacility = TOVK_FAC_ECC;
        EccSendFlags flags;
        flags.reply_fac = true;
        if (ecc_form_cmd(&r, cmd, sizeof(cmd), int(kEccTagModuleId), int(TOVK_TYPE_SHORT), 0, ival(module_), 0, 0, 0,
                         static_cast<void *>(nullptr)) < 0 ||
            !ecc_send_formed(session_, from, pa->reply, &r, kReplyTimeout, flags))
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, "Unable to send module info module 0x%X.", module_);
    }
}

void CECC_Module::UpdatePortStatus(int port, int first_b, int last_b, int state)
{
    CECC_DChannel *d = port >= 0 && port < ECC_DCHANNEL_SLOTS ? slots_[port] : nullptr;
    m_tovk_addr from = ecc_session_addr(session_);
    from.mm_bFacility = TOVK_FAC_ECC;
    for (auto it = status_clients_.begin(); it != status_clients_.end();) {
        unsigned char cmd[64];
        args_packet pa;
        std::memset(&pa, 0, sizeof(pa));
        pa.verb = TOVK_VERB_EVENT;
        pa.specifier = kEccEvtStatusUpdate;
        int n;
        if (first_b == -1)
            n = ecc_form_cmd(&pa, cmd, sizeof(cmd), int(kEccTagModuleId), int(TOVK_TYPE_SHORT), 0, ival(module_),
                             int(kEccTagLayer1State), int(TOVK_TYPE_BYTE), 0, ival(uint32_t(state)),
                             int(kEccTagPortId), int(TOVK_TYPE_SHORT), 0, ival(uint32_t(port)),
                             int(kEccTagNetworkAlarm), int(TOVK_TYPE_BYTE), 0,
                             ival(d != nullptr ? d->GetNetworkAlarm() : 0), int(kEccTagNetworkError),
                             int(TOVK_TYPE_SHORT), 0, ival(d != nullptr ? d->GetNetworkError() : 0), 0, 0, 0,
                             static_cast<void *>(nullptr));
        else
            n = ecc_form_cmd(&pa, cmd, sizeof(cmd), int(kEccTagModuleId), int(TOVK_TYPE_SHORT), 0, ival(module_),
                             int(kEccTagLayer2State), int(TOVK_TYPE_BYTE), 0, ival(uint32_t(state)),
                             int(kEccTagPortId), int(TOVK_TYPE_SHORT), 0, ival(uint32_t(port)),
                             int(kEccTagStartBchannel), int(TOVK_TYPE_SHORT), 0, ival(uint32_t(first_b)),
                             int(kEccTagEndBchannel), int(TOVK_TYPE_SHORT), 0, ival(uint32_t(last_b)), 0, 0, 0,
                             static_cast<void *>(nullptr));
        if (n < 0) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "UpdatePortStatus: Error forming packet: module 0x%X, status %d",
                     module_, int(pa.res.status));
            return;
        }
        // From the call-control address: the receiver takes the facility
        // (18) from it.
        EccSendFlags flags;
        flags.reply_fac = true;
        if (!ecc_send_formed(session_, from, *it, &pa, kReplyTimeout, flags)) {
            uint32_t a = 0;
            std::memcpy(&a, &*it, sizeof(a));
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "UpdatePortStatus: Error sending packet: module 0x%X, address 0x%X",
                     module_, a);
            it = status_clients_.erase(it);
            continue;
        }
        ++it;
    }
}

void CECC_Module::AddClientToStatusList(m_tovk_addr address)
{
    RemoveClientFromStatusList(address);
    status_clients_.push_front(address);
}

void CECC_Module::RemoveClientFromStatusList(m_tovk_addr address)
{
    for (auto it = status_clients_.begin(); it != status_clients_.end(); ++it)
        if (same(*it, address)) {
            status_clients_.erase(it);
            return;
        }
}
