// The event thread of a master board module: it starts the board's ISDN
// signalling link and alarm notifications, then hands every command that
// reaches the module's call-control session to its handler by facility:
// board notifications, signal detection and generation events (to the port
// of the DSP channel), timer expiries and session events of host control,
// layer-3 messages of the board's signalling interface, the QSIG host
// stack's PSTN messages, the call-control protocol (module-level answers
// here, port requests to the port) and IP call control. Each packet is
// handled under the module's mutex. The thread blocks in the driver's
// receive; StopBoard wakes it with a host-control ALERT on channel 0xBBBB.
#include <atomic>
#include <chrono>
#include <cstring>

#include "tovk_os.h"

#include "ecc_dchannel.h"
#include "ecc_module.h"
#include "ecc_packet.h"
#include "ecc_timer.h"
#include "ecc_trace.h"
#include "tovk_ipcc.h"
#include "tovk_line.h"
#include "tovk_pkt.h"

namespace {

// Administration (facility 1): board notifications.
constexpr uint32_t kAdmModeBoardNotify = 5;
constexpr uint32_t kAdmEvtBoardNotify = 16;
constexpr uint32_t kAdmEvtBoardNotifyStarted = 20;
constexpr uint32_t kAdmEvtBoardNotifyFinished = 21;
constexpr uint32_t kAdmTagBoardNotifyType = 46;
constexpr uint32_t kAdmTagUnit = 47;
constexpr uint32_t kAdmTagNetworkError = 48;
constexpr uint32_t kAdmTagNetworkAlarm = 49;
constexpr uint32_t kAdmTagEnetLinkStatus = 81;
constexpr uint32_t kNotifyAlarms = 1, kNotifyErrors = 2, kNotifyEthernet = 6;
constexpr uint32_t kNotifyWaitMs = 1000;

// Common vocabulary of every facility.
constexpr uint32_t kComEvtDiagnosticReport = 125;

// The board's ISDN signalling link (facility 14).
constexpr uint32_t kIsdnReqReset = 2;
constexpr uint32_t kIsdnEvtReset = 4;
constexpr uint32_t kIsdnModeControlTxrx = 2;
constexpr uint32_t kIsdnEvtTxrxStarted = 2;
constexpr uint32_t kIsdnEvtTxrxFinished = 3;
constexpr uint32_t kIsdnTagVersion = 2;
constexpr uint32_t kIsdnTagEndian = 3;
constexpr uint32_t kIsdnTagInterfaceVersion = 4;
constexpr uint32_t kIsdnInterfaceVersion = 10;
constexpr uint32_t kIsdnWaitMs = 1000;
constexpr uint32_t kIsdnFinishTimeout = 5000;
// The firmware version call control speaks to: 7.0.80, least significant
// part first.
constexpr uint8_t kIsdnVersion[3] = {80, 0, 7};
constexpr size_t kL3L4Size = 512;
constexpr unsigned kL3L4MaxLine = 37;

// PSTN call control of the QSIG host stack (17) and IP call control (19):
// the user reference names the slot (high 16 bits) and the call.
constexpr uint32_t kPsTagUserRef = 1;

// Host control (facility 11).
constexpr uint32_t kHcEvtAlert = 2;
constexpr uint32_t kHcEvtReturnStatus = 3;
constexpr uint32_t kHcEvtSessionTerm = 4;
constexpr uint32_t kHcEvtSessionSusp = 7;
constexpr uint32_t kHcReqExtDebug = 9;
constexpr uint32_t kHcTagAlertValue = 2;
constexpr uint32_t kHcTagContextId = 3;
constexpr uint32_t kHcTagSessionAddress = 4;
constexpr uint32_t kHcTagContextIdPending = 10;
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
constexpr uint32_t kEccTagPortInfo = 32;
constexpr uint32_t kEccTagNumBchannel = 33;
constexpr uint32_t kEccTagPortConfig = 46;
constexpr uint32_t kEccTagLineEncoding = 50;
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
std::atomic<uint32_t> g_drain_limit_ms{2000};

bool same(m_tovk_addr a, m_tovk_addr b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

void *ival(uint32_t v) { return reinterpret_cast<void *>(uintptr_t(v)); }

// Integer value of the current tag.
uint32_t tag_int(args_packet *pa)
{
    args_packet v = *pa;
    return static_cast<uint32_t>(TovkIntParseTaggedValueInt(&v));
}

}  // namespace

void CECC_Module::SetDrainLimitForTest(uint32_t ms) { g_drain_limit_ms.store(ms); }

bool CECC_Module::StartBoard()
{
    stop_requested_ = false;
    // Timer expiries come from the timer service's session: the thread
    // accepts them from there only.
    NoteTimerService(CEccTimer::Current());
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
    const bool failed = !StartISDN() || !StartBoardNotification();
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
    // Ended by the driver (the module's registration terminated) as well as
    // by StopBoard: the module runs no more.
    not_running_ = true;
    {
        std::lock_guard<std::recursive_timed_mutex> lk(mutex_);
        for (CECC_DChannel *d : slots_) {
            if (d == nullptr)
                continue;
            if (failed)
                d->Layer1Fail();
            else
                d->Terminate();
        }
    }
    if (!failed) {
        // The queue is drained until it stays quiet for 500 ms, and for no
        // longer than the drain limit: peers that keep sending (applications
        // of other processes, a chatty board) cannot hold the stop, and
        // CallCtrlClose with it, for ever.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_drain_limit_ms.load());
        while (std::chrono::steady_clock::now() < end &&
               GetNextVarnelMessage(&pa, buf, sizeof(buf), kDrainReceiveMs)) {
            std::lock_guard<std::recursive_timed_mutex> lk(mutex_);
            ProcessVarnelMessage(&pa);
        }
    }
    StopBoardNotification();
    StopISDN();
}

// Waits on the module session for one event of a facility, at most wait_ms
// in all; other commands that come meanwhile are passed over (the event
// thread is not yet dispatching). The event's command is left in *out.
bool CECC_Module::WaitEvent(uint32_t facility, uint32_t specifier, uint32_t wait_ms, args_packet *out,
                            unsigned char *buf, size_t size)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
        std::memset(out, 0, sizeof(*out));
        out->pkt_buf = buf;
        out->pkt_len = static_cast<uint32_t>(size);
        out->timeout = static_cast<uint32_t>(left > 0 ? left : 1);
        out->no_hangup = 1;
        if (TovkIntReceivePkt(session_, out) != 1)
            return false;
        for (int n = 0; n < kMaxCommands && TovkIntGetCmdFromPkt(out) == 1; ++n) {
            if (TovkIntParseCmd(out) != 0)
                break;
            if (out->facility == facility && out->verb == TOVK_VERB_EVENT && out->specifier == specifier)
                return true;
        }
    }
}

bool CECC_Module::SendIsdn(uint32_t verb, uint32_t specifier, uint32_t timeout, bool with_tags)
{
    unsigned char cmd[32];
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.verb = verb;
    pa.specifier = specifier;
    uint8_t version[3] = {kIsdnVersion[0], kIsdnVersion[1], kIsdnVersion[2]};
    const int n =
        with_tags ? ecc_form_cmd(&pa, cmd, sizeof(cmd), int(kIsdnTagEndian), 0x20, 0, ival(0), int(kIsdnTagVersion),
                                 int(TOVK_TYPE_BYTE), 3, static_cast<void *>(version), int(kIsdnTagInterfaceVersion),
                                 int(TOVK_TYPE_BYTE), 0, ival(kIsdnInterfaceVersion), 0, 0, 0,
                                 static_cast<void *>(nullptr))
                  : ecc_form_cmd(&pa, cmd, sizeof(cmd), 0, 0, 0, static_cast<void *>(nullptr));
    if (n < 0)
        return false;
    const m_tovk_addr own = ecc_session_addr(session_);
    const m_tovk_addr to{TOVK_FAC_ISDN, 1, static_cast<uint8_t>(module_), own.mm_bMachine};
    return ecc_send_formed(session_, own, to, &pa, timeout);
}

bool CECC_Module::StartISDN()
{
    if (isdn_started_ || !has_trunk_ports_)
        return true;
    if (!SendIsdn(TOVK_VERB_REQUEST, kIsdnReqReset, 0xFFFFFFFFu, false)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to reset ISDN, module 0x%X", module_);
        return false;
    }
    static thread_local unsigned char buf[TOVK_PKT_MAX_SIZE];
    args_packet r;
    (void)WaitEvent(TOVK_FAC_ISDN, kIsdnEvtReset, kIsdnWaitMs, &r, buf, sizeof(buf));
    std::memset(isdn_version_, 0, sizeof(isdn_version_));
    if (SendIsdn(TOVK_VERB_START, kIsdnModeControlTxrx, 0xFFFFFFFFu, true) &&
        WaitEvent(TOVK_FAC_ISDN, kIsdnEvtTxrxStarted, kIsdnWaitMs, &r, buf, sizeof(buf))) {
        while (TovkIntGetTaggedValues(&r) == 1)
            if (r.tag_id == kIsdnTagVersion && r.tag_data_len == 3)
                std::memcpy(isdn_version_, r.tag_data_ptr, 3);
    }
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "Module 0x%X, ISDN Firmware Version %d.%d.%d", module_,
             isdn_version_[2], isdn_version_[1], isdn_version_[0]);
    isdn_started_ = true;
    if (std::memcmp(isdn_version_, kIsdnVersion, 3) != 0) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "Module 0x%X, ISDN Firmware Version Mismatch. Expected %d.%d.%d, found %d.%d.%d", module_,
                 kIsdnVersion[2], kIsdnVersion[1], kIsdnVersion[0], isdn_version_[2], isdn_version_[1],
                 isdn_version_[0]);
        StopISDN();
        return false;
    }
    return true;
}

void CECC_Module::StopISDN()
{
    if (!isdn_started_)
        return;
    static thread_local unsigned char buf[TOVK_PKT_MAX_SIZE];
    args_packet r;
    if (SendIsdn(TOVK_VERB_FINISH, kIsdnModeControlTxrx, kIsdnFinishTimeout, false))
        (void)WaitEvent(TOVK_FAC_ISDN, kIsdnEvtTxrxFinished, kIsdnWaitMs, &r, buf, sizeof(buf));
    isdn_started_ = false;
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
    static thread_local unsigned char buf[TOVK_PKT_MAX_SIZE];
    args_packet r;
    auto finish = [&](uint32_t type) {
        if (SendBoardNotify(TOVK_VERB_FINISH, type, 1000))
            (void)WaitEvent(TOVK_FAC_ADMIN, kAdmEvtBoardNotifyFinished, kNotifyWaitMs, &r, buf, sizeof(buf));
    };
    if (has_trunk_ports_) {
        finish(kNotifyAlarms);
        finish(kNotifyErrors);
    }
    if (has_host_channels_)
        finish(kNotifyEthernet);
    notification_started_ = false;
}

void CECC_Module::ProcessVarnelMessage(args_packet *pa)
{
    for (int n = 0; n < kMaxCommands && TovkIntGetCmdFromPkt(pa) == 1; ++n) {
        if (TovkIntParseCmd(pa) != 0)
            break;
        // Under packet version 0 a reply address of module 126 marks a
        // call-control command whose facility the header cannot carry.
        if (_tovk_pkt_version == 0 && pa->dest.mm_bFacility == TOVK_FAC_ECC && pa->reply.mm_bModule == 126)
            pa->facility = TOVK_FAC_ECC;
        switch (pa->facility) {
        case TOVK_FAC_ADMIN: ProcessAdminMessage(pa); break;
        case TOVK_FAC_SIG_DET:
        case TOVK_FAC_SIG_GEN: ProcessSignalMessage(pa); break;
        case TOVK_FAC_HOST_CTRL: ProcessHostMessage(pa); break;
        case TOVK_FAC_ISDN: ProcessVSMIMessage(pa); break;
        case TOVK_FAC_PS: ProcessPSTNMessage(pa); break;
        case TOVK_FAC_ECC: ProcessEccMessage(pa); break;
        case TOVK_FAC_IP_CC: ProcessIPCCMessage(pa); break;
        default: break;
        }
    }
}

void CECC_Module::ProcessAdminMessage(args_packet *pa)
{
    if (pa->verb != TOVK_VERB_EVENT || !FromBoard(pa))
        return;
    if (pa->specifier == kAdmEvtBoardNotify) {
        ProcessBoardNotifyMessage(pa);
        return;
    }
    if (pa->specifier != kAdmEvtBoardNotifyStarted || !notification_started_)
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

// The board module's commands carry its module number in their reply
// address: the driver accepts from a process only the module, channel and
// machine of a session it holds, and the board's module is the board's
// (a virtual board's process holds it whole), never an application's. So
// an alarm, an error or a layer-3 message from any other module is forged.
bool CECC_Module::FromBoard(const args_packet *pa) const
{
    const m_tovk_addr own = ecc_session_addr(session_);
    const uint8_t mask = _tovk_pkt_version == 0 ? 0x7F : 0xFF;
    if ((pa->reply.mm_bModule & mask) == (module_ & mask) && (pa->reply.mm_bMachine & mask) == (own.mm_bMachine & mask))
        return true;
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING,
             "Board command (facility %u, verb %u, specifier %u) from (%02X %02X %02X %02X) ignored, not the board, "
             "module 0x%X",
             unsigned(pa->facility), unsigned(pa->verb), unsigned(pa->specifier), pa->reply.mm_bFacility,
             pa->reply.mm_bChannel, pa->reply.mm_bModule, pa->reply.mm_bMachine, module_);
    return false;
}

// The driver sends its host-control events from the router's host-control
// session at {11, 1, 1, machine}; it accepts from a process only a reply
// address that process holds whole (another facility of a channel it holds
// only to a session of its own), and no application may hold one on
// module 1, channel 1. So those three identify the router, and any other
// sender of a SESSION_TERM, SESSION_SUSP or RETURN_STATUS is forging it.
bool CECC_Module::FromRouterHostControl(const args_packet *pa)
{
    const m_tovk_addr own = ecc_session_addr(session_);
    if (pa->reply.mm_bChannel == 1 && pa->reply.mm_bModule == 1 && pa->reply.mm_bMachine == own.mm_bMachine)
        return true;
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING,
             "Host control event %u from (%02X %02X %02X %02X) ignored, not the driver, module 0x%X",
             unsigned(pa->specifier), pa->reply.mm_bFacility, pa->reply.mm_bChannel, pa->reply.mm_bModule,
             pa->reply.mm_bMachine, module_);
    return false;
}

void CECC_Module::NoteTimerService(const CEccTimer *timer)
{
    if (timer == nullptr || timer->GetLP() == nullptr)
        return;
    const m_tovk_addr a = ecc_session_addr(timer->GetLP());
    uint32_t word = 0;
    std::memcpy(&word, &a, sizeof(word));
    timer_addr_.store(word, std::memory_order_relaxed);
}

// A timer expiry is sent by the timer service from the host-control
// facility of its own session's channel, module and machine. The driver
// lets no application session hold an address at the host-control facility
// and takes a reply address that is not the sender's whole own only on a
// packet to a session of the sender's own process; so that address reaches
// the module's session from this process's timer service alone.
bool CECC_Module::FromTimerService(const args_packet *pa)
{
    const uint32_t word = timer_addr_.load(std::memory_order_relaxed);
    m_tovk_addr t{};
    std::memcpy(&t, &word, sizeof(t));
    const uint8_t mask = _tovk_pkt_version == 0 ? 0x7F : 0xFF;
    if (word != 0 && (pa->reply.mm_bFacility & mask) == TOVK_FAC_HOST_CTRL && pa->reply.mm_bChannel == t.mm_bChannel &&
        pa->reply.mm_bModule == t.mm_bModule && pa->reply.mm_bMachine == t.mm_bMachine)
        return true;
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING,
             "Timer event from (%02X %02X %02X %02X) ignored, not the timer service, module 0x%X",
             pa->reply.mm_bFacility, pa->reply.mm_bChannel, pa->reply.mm_bModule, pa->reply.mm_bMachine, module_);
    return false;
}

void CECC_Module::ProcessHostMessage(args_packet *pa)
{
    if (pa->verb == TOVK_VERB_REQUEST && pa->specifier == kHcReqExtDebug) {
        _tovk_handle_ext_dbg_req(session_, pa);
        return;
    }
    if (pa->verb != TOVK_VERB_EVENT)
        return;
    if ((pa->specifier == kHcEvtReturnStatus || pa->specifier == kHcEvtSessionTerm ||
         pa->specifier == kHcEvtSessionSusp) &&
        !FromRouterHostControl(pa))
        return;
    if (pa->specifier == kHcEvtReturnStatus) {
        // The driver's answer to a port's session watch: the pending
        // request's handle for the B-channel named by the context.
        while (TovkIntGetTaggedValues(pa) == 1) {
            if (pa->tag_id != kHcTagStatusList)
                continue;
            unsigned char *cur = pa->tag_data_ptr;
            uint32_t left = pa->tag_data_len, len = 0, id = 0, type = 0, vlen = 0;
            unsigned char *val = nullptr;
            uint32_t context = 0, pending = 0;
            while (left > 0 &&
                   _tovk_gettaggedvalues(&cur, &left, &len, &id, &type, &vlen, &val, TOVK_VERB_EVENT) == 1) {
                uint32_t taken = 0, v = 0;
                if ((id == kHcTagContextId || id == kHcTagContextIdPending) &&
                    _tovk_parsetaggedvalueint(&val, &vlen, type, &taken, &v) == 0)
                    (id == kHcTagContextId ? context : pending) = v;
            }
            const int32_t port = CECC_DChannel::GetPortFromContextID(context);
            if (context != 0 && port >= 1 && port < ECC_DCHANNEL_SLOTS && slots_[port] != nullptr)
                slots_[port]->ProcessHostSessionAck(CECC_DChannel::GetBChannelFromContextID(context), pending);
        }
        return;
    }
    if (pa->specifier == kHcEvtAlert) {
        uint32_t context = 0xFFFFFFFFu, channel = 255, timer_id = 0;
        while (TovkIntGetTaggedValues(pa) == 1) {
            if (pa->tag_id == kHcTagContextId)
                context = tag_int(pa);
            else if (pa->tag_id == kHcTagChannel)
                channel = tag_int(pa);
            else if (pa->tag_id == kHcTagAlertValue)
                timer_id = tag_int(pa);
        }
        // The stop's wake-up only wakes the receive (StopBoard has set the
        // stop already), from whichever session StopBoard could send it.
        if (channel == kStopChannel) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "Module 0x%X Processing Stop", module_);
        } else if (!FromTimerService(pa)) {
            return;
        } else if (channel < ECC_DCHANNEL_SLOTS && context != 0xFFFFFFFFu && slots_[channel] != nullptr) {
            slots_[channel]->ProcessTimerEvt(static_cast<int32_t>(context), timer_id);
        }
        return;
    }
    if (pa->specifier == kHcEvtSessionTerm) {
        // The driver ends the module's own registration (context 1): the
        // event thread stops. Another context names a B-channel whose
        // watched application session ended.
        m_tovk_addr address{};
        bool have_context = false;
        uint32_t context = 0;
        while (TovkIntGetTaggedValues(pa) == 1) {
            if (pa->tag_id == kHcTagSessionAddress && pa->tag_data_len == 4) {
                std::memcpy(&address, pa->tag_data_ptr, 4);
                continue;
            }
            if (pa->tag_id != kHcTagStatusList)
                continue;
            unsigned char *cur = pa->tag_data_ptr;
            uint32_t left = pa->tag_data_len, len = 0, id = 0, type = 0, vlen = 0;
            unsigned char *val = nullptr;
            while (left > 0 &&
                   _tovk_gettaggedvalues(&cur, &left, &len, &id, &type, &vlen, &val, TOVK_VERB_EVENT) == 1) {
                uint32_t taken = 0, v = 0;
                if (id == kHcTagContextId && _tovk_parsetaggedvalueint(&val, &vlen, type, &taken, &v) == 0) {
                    context = v;
                    have_context = true;
                }
            }
        }
        if (!have_context)
            return;
        if (context == 1) {
            stop_requested_ = true;
            return;
        }
        const int32_t port = CECC_DChannel::GetPortFromContextID(context);
        if (port >= 1 && port < ECC_DCHANNEL_SLOTS && slots_[port] != nullptr)
            slots_[port]->ProcessHostSessionClose(CECC_DChannel::GetBChannelFromContextID(context), address);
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
        switch (pa->verb) {
        case TOVK_VERB_START: d->ProcessEccStart(pa, bchannel); break;
        case TOVK_VERB_FINISH: d->ProcessEccFinish(pa, bchannel); break;
        case TOVK_VERB_REQUEST: d->ProcessEccRequest(pa, bchannel); break;
        default: break;
        }
        return;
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
    if (!start)
        return;
    for (CECC_DChannel *d : slots_)
        if (d != nullptr)
            d->SendStatusUpdate();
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
    if (pa->specifier == kEccReqModuleInfo)
        ProcessModInfoRequest(pa);
}

void CECC_Module::ProcessModInfoRequest(args_packet *pa)
{
    // MODULE_ID, then one PORT_INFO list per trunk port (slots 0 to 8) and
    // per IP port (slots 10 to 18): at most 18 lists of five 16-bit tags,
    // well inside one packet.
    unsigned char cmd[TOVK_PKT_MAX_SIZE - TOVK_PKT_HDR_LEN];
    args_packet r;
    std::memset(&r, 0, sizeof(r));
    r.verb = TOVK_VERB_EVENT;
    r.specifier = kEccEvtModuleInfo;
    int n = ecc_form_cmd(&r, cmd, sizeof(cmd), int(kEccTagModuleId), int(TOVK_TYPE_SHORT), 0, ival(module_), 0, 0, 0,
                         static_cast<void *>(nullptr));
    for (int slot = 0; n >= 0 && slot < ECC_DCHANNEL_SLOTS; ++slot) {
        CECC_DChannel *d = slots_[slot];
        if (d == nullptr || slot == ECC_FIRST_HOST_SLOT - 1 || slot == ECC_DCHANNEL_SLOTS - 1)
            continue;
        const int count = d->GetBChannelCount();
        int64_t start = 0, num = count;
        uint32_t encoding = 0;
        if (slot < ECC_FIRST_HOST_SLOT) {
            encoding = static_cast<uint32_t>(config_.pcm_law);
            // A fractional trunk: the configured run, cut to the port.
            const QZxPortInfo &pc = d->PortConfig();
            if (pc.fractional_channel_count != -1) {
                const int64_t first = pc.fractional_start_channel < 0 ? 0 : pc.fractional_start_channel;
                if (first > count - 1) {
                    start = count;
                    num = 0;
                } else {
                    start = first;
                    num = pc.fractional_channel_count < count - first ? pc.fractional_channel_count : count - first;
                    if (num < 0)
                        num = 0;
                }
            }
        }
        unsigned char list[64];
        args_packet l;
        std::memset(&l, 0, sizeof(l));
        l.verb = TOVK_VERB_SET;  // a command head of three bytes
        const int len = ecc_form_cmd(&l, list, sizeof(list), int(kEccTagNumBchannel), int(TOVK_TYPE_SHORT), 0,
                                     ival(uint32_t(num)), int(kEccTagStartBchannel), int(TOVK_TYPE_SHORT), 0,
                                     ival(uint32_t(start)), int(kEccTagPortId), int(TOVK_TYPE_SHORT), 0,
                                     ival(uint32_t(slot)), int(kEccTagPortConfig), int(TOVK_TYPE_SHORT), 0,
                                     ival(uint32_t(d->GetPortConfig())), int(kEccTagLineEncoding),
                                     int(TOVK_TYPE_SHORT), 0, ival(encoding), 0, 0, 0, static_cast<void *>(nullptr));
        // The list's items: the tags behind the formed command's length and verb.
        constexpr int kCmdHead = 3;
        if (len <= kCmdHead || r.cmd_len + uint32_t(len) + 8 > sizeof(cmd)) {
            n = -1;
            break;
        }
        n = TovkIntFormAddTags(&r, int(kEccTagPortInfo), int(TOVK_TYPE_LIST), len - kCmdHead,
                               static_cast<void *>(list + kCmdHead), 0);
    }
    m_tovk_addr from = ecc_session_addr(session_);
    from.mm_bFacility = TOVK_FAC_ECC;
    EccSendFlags flags;
    flags.reply_fac = true;
    if (n < 0 || !ecc_send_formed(session_, from, pa->reply, &r, kReplyTimeout, flags))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, "Unable to send module info module 0x%X.", module_);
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

void CECC_Module::ProcessBoardNotifyMessage(args_packet *pa)
{
    uint32_t type = 0, unit = 255, value = 0;
    while (TovkIntGetTaggedValues(pa) == 1) {
        switch (pa->tag_id) {
        case kAdmTagBoardNotifyType: type = tag_int(pa); break;
        case kAdmTagUnit: unit = tag_int(pa); break;
        case kAdmTagNetworkError:
        case kAdmTagNetworkAlarm:
        case kAdmTagEnetLinkStatus: value = tag_int(pa); break;
        default: break;
        }
    }
    if (type == kNotifyEthernet) {
        // The Ethernet link serves every IP port; a lost link only traces,
        // the IP ports find out from their own traffic.
        for (int s = ECC_FIRST_HOST_SLOT; s < ECC_DCHANNEL_SLOTS - 1; ++s) {
            CECC_DChannel *d = slots_[s];
            if (d == nullptr)
                continue;
            if (value == 1) {
                EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "{%X,%X} < Layer 1 recover", module_,
                         s - ECC_FIRST_HOST_SLOT);
                d->Layer1Recover();
            } else {
                EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC,
                         "{%X,%X} < Layer 1 failure (alarm:ADMIN_ENET_LINK_DOWN_DEF)", module_,
                         s - ECC_FIRST_HOST_SLOT);
            }
        }
        return;
    }
    if (type != kNotifyAlarms && type != kNotifyErrors)
        return;
    CECC_DChannel *d = GetDChannel(unit);
    if (d == nullptr) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Invalid port: module %d, port %d", int(module_), int(unit));
        return;
    }
    // Ports are shown as letters: 'A' for port 1.
    const char letter = static_cast<char>(unit + 64);
    const int m = static_cast<int>(module_);
    if (type == kNotifyAlarms) {
        d->SetNetworkAlarm(value);
        if (value == 1) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "{%d,%c} < Layer 1 recover", m, letter);
            d->Layer1Recover();
        } else {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "{%d,%c} < Layer 1 failure (alarm:%d)", m, letter,
                     int(value));
            d->Layer1Fail();
        }
        return;
    }
    d->SetNetworkError(value);
    UpdatePortStatus(static_cast<int>(d->GetPort()), -1, -1, d->GetLayer1() ? 1 : 0);
    static const char *const kErrors[] = {
        "Error cleared",          "Framing error detected", "CRC error detected",     "Bi-polar violation detected",
        "Slip error detected",    "Q1 Power error detected", "Q2 Power error detected", "Q3 Power error detected",
        "Q4 Power error detected", "Q5 Power error detected", "Q6 Power error detected",
    };
    if (value >= 1 && value <= 11)
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "{%d,%c} < %s", m, letter, kErrors[value - 1]);
    else
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "{%d,%c} < Network error %d detected", m, letter, int(value));
}

void CECC_Module::ProcessSignalMessage(args_packet *pa)
{
    // Tone events name their DSP channel by the channel of their reply
    // address: the board's, or a port would hear of tones from any process
    // holding that channel number.
    if ((pa->verb != TOVK_VERB_EVENT && pa->verb != TOVK_VERB_DATA) || !FromBoard(pa))
        return;
    CECC_DChannel *d = nullptr;
    int b = 0;
    if (!GetChannelDataInt(pa->reply.mm_bChannel, &d, &b))
        return;
    if (pa->facility == TOVK_FAC_SIG_DET)
        d->ProcessSigDetEvent(pa, b);
    else
        d->ProcessSigGenEvent(pa, b);
}

CECC_DChannel *CECC_Module::GetDChannelFromL3L4(const unsigned char *message) const
{
    // Byte 0 is the board's line number times two.
    const unsigned b = message[0];
    return b <= kL3L4MaxLine ? GetDChannel(b / 2 + 1) : nullptr;
}

void CECC_Module::ProcessVSMIMessage(args_packet *pa)
{
    if (pa->verb == TOVK_VERB_EVENT) {
        if (pa->specifier != kComEvtDiagnosticReport)
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, "Unexpected VSMI message (verb:%d) module 0x%X",
                     int(pa->verb), module_);
        // The board's diagnostic reports are not kept.
        return;
    }
    if (pa->verb != TOVK_VERB_DATA || !FromBoard(pa))
        return;
    if (pa->tags_left != kL3L4Size || pa->data_bits != kL3L4Size * 8 || pa->tag_ptr == nullptr) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, "Bad size VSMI message, module 0x%X", module_);
        return;
    }
    // The message is handed on as a record of its own: the packet buffer
    // gives it no alignment.
    alignas(8) unsigned char msg[kL3L4Size];
    std::memcpy(msg, pa->tag_ptr, kL3L4Size);
    CECC_DChannel *d = GetDChannelFromL3L4(msg);
    if (d == nullptr) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, "Unidentified VSMI message, module 0x%X", module_);
        return;
    }
    d->Process_L3L4m(reinterpret_cast<L3_to_L4_struct *>(msg));
}

namespace {

// The first integer tag `id` of the command; the tags are read again from
// the start afterwards.
bool first_ref(args_packet *pa, uint32_t id, uint32_t *value)
{
    unsigned char *const tags = pa->tag_ptr;
    const uint32_t left = pa->tags_left;
    bool found = false;
    while (!found && TovkIntGetTaggedValues(pa) == 1) {
        if (pa->tag_id == id) {
            *value = tag_int(pa);
            found = true;
        }
    }
    pa->tag_ptr = tags;
    pa->tags_left = left;
    return found;
}

}  // namespace

void CECC_Module::ProcessPSTNMessage(args_packet *pa)
{
    uint32_t slot = ECC_DCHANNEL_SLOTS, ref = 0;
    if (pa->verb == TOVK_VERB_DATA) {
        slot = pa->specifier;
    } else {
        uint32_t v = 0;
        if (first_ref(pa, kPsTagUserRef, &v)) {
            slot = v >> 16;
            ref = v & 0xFFFF;
        }
    }
    CECC_DChannel *d = GetDChannel(slot);
    if (d == nullptr) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, "Unidentified PSTN message, module 0x%X", module_);
        return;
    }
    switch (pa->verb) {
    case TOVK_VERB_DATA: d->ProcessPSTNData(pa); break;
    case TOVK_VERB_EVENT: d->ProcessPSTNEvent(pa, static_cast<int>(ref)); break;
    case TOVK_VERB_REQUEST: d->ProcessPSTNRequest(pa, static_cast<int>(ref)); break;
    default:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, "Unable to demultiplex event on module 0x%X", module_);
        break;
    }
}

void CECC_Module::ProcessIPCCMessage(args_packet *pa)
{
    if (pa->verb != TOVK_VERB_EVENT && pa->verb != TOVK_VERB_DATA)
        return;
    uint32_t v = 0;
    if (!first_ref(pa, IP_CC_USER_REF_TAG, &v)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, "Unable to demultiplex event on module 0x%X", module_);
        return;
    }
    CECC_DChannel *d = GetDChannel(v >> 16);
    if (d == nullptr) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, "Unidentified IPCC message, module 0x%X", module_);
        return;
    }
    (void)d->ProcessIPEvent(pa, static_cast<int>(v & 0xFFFF));
}
