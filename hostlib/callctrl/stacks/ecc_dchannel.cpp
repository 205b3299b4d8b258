// Trunk-port call control base: construction, the protocol classes' common
// initialisation, the base behaviour of the virtual hooks, packets, the
// session watch of a B-channel and per-call timers.
#include "ecc_dchannel.h"

#include <cstdlib>
#include <cstring>
#include <thread>

#include "ecc_module.h"
#include "ecc_packet.h"
#include "ecc_tables.h"
#include "ecc_timer.h"
#include "ecc_trace.h"

namespace {

constexpr uint32_t kTagPortId = ECCTAG_PORT_ID;
constexpr uint32_t kHostCtrlTermNotify = 2;
constexpr uint32_t kHostCtrlCancel = 6;
constexpr uint32_t kTagContextId = 3;
constexpr uint32_t kTagSessionAddress = 4;
constexpr uint32_t kTagHandle = 10;
// Bounds the wait in ecc_lock_port, so that two threads that each hold their own module and want
// the other's give up instead of waiting forever.
constexpr uint32_t kCrossModuleWaitMs = 1000;

// The one group id of the QSIG ports of a module (transfer type 4).
std::mutex g_qsig_group_mutex;
// The module that the current group id was made for. Both values are read and written under the
// mutex above.
CECC_Module *g_qsig_group_module = nullptr;
uint32_t g_qsig_group_id = 0;

}  // namespace

// Returns zero-filled memory, or null when none is left; the new expression then yields null and
// runs no constructor. The memory comes from malloc, so both delete forms have to use free.
void *CECC_DChannel::operator new(size_t size, const std::nothrow_t &) noexcept
{
    void *p = std::malloc(size);
    if (p != nullptr)
        std::memset(p, 0, size);
    return p;
}
void CECC_DChannel::operator delete(void *p) noexcept { std::free(p); }
// The language calls this form when a constructor throws inside a nothrow new.
void CECC_DChannel::operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }

CECC_DChannel::CECC_DChannel()
{
    // Null arrays let the destructor run on a port whose initialisation stopped early, since
    // delete[] on null does nothing.
    records_ = nullptr;
    bchans_ = nullptr;
    transfer_variant_ = 0;
    transfer_group_ = 0;
    caller_id_flag_ = 0;
    network_error_ = 0;
    network_alarm_ = 0;
    layer1_ = false;
    static_rd_mode_ = true;
}

CECC_DChannel::~CECC_DChannel()
{
    delete[] records_;
    delete[] bchans_;
}

// ---- Base behaviour of the hooks ----------------------------------------------------

bool CECC_DChannel::VSMIInitialise(LINE_STRUCT *, const QZxPortInfo *, QZxLineEncoding, uint32_t, uint32_t, uint32_t,
                                   const char *, CECC_Module *, bool)
{
    // The base cannot bring up a port of either kind, so a protocol class has to override the form
    // that suits its line.
    return false;
}
bool CECC_DChannel::HostInitialise(LINE_STRUCT *, uint32_t, uint32_t, uint32_t, uint32_t, const QZxEthernetInfo *,
                                   CECC_Module *, bool, uint32_t)
{
    return false;
}
void CECC_DChannel::Process_L3L4m(L3_to_L4_struct *) {}
bool CECC_DChannel::ProcessIPEvent(args_packet *, int) { return false; }
void CECC_DChannel::ProcessPSTNEvent(args_packet *, int) {}
void CECC_DChannel::ProcessPSTNRequest(args_packet *, int) {}
void CECC_DChannel::ProcessPSTNData(args_packet *) {}
void CECC_DChannel::ProcessSigDetEvent(args_packet *, int) {}
void CECC_DChannel::ProcessSigGenEvent(args_packet *, int) {}
void CECC_DChannel::SetTracing(bool) {}
void CECC_DChannel::PreReleaseCallRecord(int) {}
void CECC_DChannel::ProcessStart() {}
bool CECC_DChannel::CheckPortConfig() { return true; }
// By default the protocol follows the line state, off on failure and on again at recovery.
// CECC_AnalogDID overrides the failure hook with nothing because its line counts as always up.
void CECC_DChannel::NotifyLayer1Fail() { DisableProtocol(); }
void CECC_DChannel::NotifyLayer1Recover() { EnableProtocol(); }
void CECC_DChannel::ReactivatePort() {}
bool CECC_DChannel::StopCallActivity(int32_t) { return true; }
bool CECC_DChannel::CallDiversionEnable() { return false; }
bool CECC_DChannel::MakeCallEx(int32_t *cref, int bchannel, const char *called, const char *calling,
                               uint8_t presentation, uint8_t screening, bool flag, bool enquiry, int32_t call_type,
                               int32_t ie_count, int32_t ie_length, const uint8_t *ie_data, int *err,
                               const NAME_INFO *name, uint8_t a, uint8_t b, uint8_t c, uint8_t d,
                               uint32_t call_protocol, uint8_t, int32_t, int32_t, uint32_t, uint8_t)
{
    // The last five arguments are dropped here. A protocol class that needs them has to override
    // this form instead of MakeCall.
    return MakeCall(cref, bchannel, called, calling, presentation, screening, flag, enquiry, call_type, ie_count,
                    ie_length, ie_data, err, name, a, b, c, d, call_protocol);
}
bool CECC_DChannel::DropCallEx(int32_t cref, uint32_t cause, int *err, uint32_t)
{
    return DropCall(cref, cause, err);
}
bool CECC_DChannel::ResetCall(int32_t cref, uint32_t cause, int *err, uint32_t subcause)
{
    // Reset falls through to DropCallEx and from there to DropCall, so a class that overrides only
    // DropCall handles all three. The subcause gets as far as DropCallEx.
    return DropCallEx(cref, cause, err, subcause);
}
bool CECC_DChannel::AnswerCallEx(int32_t cref, int bchannel, uint32_t answer, int *err, const NAME_INFO *name,
                                 const CONNECTED_NUM *connected, uint8_t)
{
    return AnswerCall(cref, bchannel, answer, err, name, connected);
}
// In this group false means that the line type lacks the feature. SetActive and EnableRingDetect
// answer true instead, so callers carry on as if the step were done.
bool CECC_DChannel::SendFlashHook(int32_t, uint32_t) { return false; }
bool CECC_DChannel::SendHold(int32_t, int) { return false; }
bool CECC_DChannel::SendRetrieve(int32_t, int) { return false; }
bool CECC_DChannel::SendCompleteTransfer(int32_t, const channel_info *) { return false; }
bool CECC_DChannel::SetActive(int32_t, int) { return true; }
bool CECC_DChannel::EnableRingDetect(int32_t, int, uint8_t, uint8_t, int *) { return true; }
bool CECC_DChannel::SendDivertCall(int32_t, int, const channel_info *) { return false; }

bool CECC_DChannel::NegotiateMedia(int32_t cref, int bchannel, uint32_t, uint32_t, uint32_t)
{
    // The requested media type and the T.38 and CED arguments are ignored: with a valid channel
    // and an existing call record, the same media type and notification follow whatever was asked
    // for.
    if (!IsValidBchan(bchannel))
        return false;
    if (GetCallRecord(cref) == nullptr) {
        EccTrace(ECC_TRACE_L4L3, ECC_TRACE_ERROR, "Unable to find call record cref:0x%X", cref);
        return false;
    }
    SetMediaType(cref, 3);
    NotifyLP(cref, 7);
    return true;
}
bool CECC_DChannel::NegotiateMediaEx(int32_t cref, int bchannel, uint32_t media_type, uint32_t t38_connect,
                                     uint32_t generate_ced, const QZxT38Info *)
{
    return NegotiateMedia(cref, bchannel, media_type, t38_connect, generate_ced);
}
bool CECC_DChannel::SetCapabilities(int32_t, const QZxRTPInfo *, const QZxT38Info *) { return false; }
void CECC_DChannel::InitialiseProtocol() {}
void CECC_DChannel::TerminateProtocol() { DisableProtocol(); }
bool CECC_DChannel::NeedsDDIDetection() { return false; }
int CECC_DChannel::GetDIDOffset() { return 0; }
// The DID hooks belong to the protocol classes that collect DID digits:
// the base asks for none.
void CECC_DChannel::GetDDIparameters(bool *needed, int *max_digits, int *timeout, bool *reject_incomplete)
{
    if (needed != nullptr)
        *needed = false;
    if (max_digits != nullptr)
        *max_digits = 0;
    if (timeout != nullptr)
        *timeout = 0;
    if (reject_incomplete != nullptr)
        *reject_incomplete = false;
}
void CECC_DChannel::GetDDIparametersEx(int *mode, int *format, int *encoding, char *dnis_prefix, int *dnis_digits,
                                       char *ani_prefix, int *ani_digits, char *termination)
{
    // The numbers become 0 and the texts empty, and any pointer may be null. Only the first byte
    // of each text is written, while the trunk override fills all 16.
    for (int *p : {mode, format, encoding, dnis_digits, ani_digits})
        if (p != nullptr)
            *p = 0;
    for (char *t : {dnis_prefix, ani_prefix, termination})
        if (t != nullptr)
            t[0] = '\0';
}
bool CECC_DChannel::IsValidDDINumber(const char *) { return true; }
bool CECC_DChannel::GetDisableAlerting() { return false; }
TransferVariant CECC_DChannel::QueryTransferVariant() { return 0; }
bool CECC_DChannel::ProcessTransferInfoRequest(const channel_info *, channel_info *, int *err)
{
    // A refusal gives error 5 along with false; the reply structure is not filled in.
    if (err != nullptr)
        *err = 5;
    return false;
}
bool CECC_DChannel::ProcessTransferInfo(int32_t, const transfer_info *, uint32_t, int *err)
{
    if (err != nullptr)
        *err = 5;
    return false;
}
uint32_t CECC_DChannel::GetIdleGuardTime() { return 0; }
bool CECC_DChannel::SetUserSIPHeaders(int32_t, int, int, const USER_SIP_HEADER *) { return true; }
void CECC_DChannel::SetDChannelParameters() {}


// ---- Initialisation -----------------------------------------------------------------------

bool CECC_DChannel::InitialiseBase(LINE_STRUCT *lp, const QZxPortInfo *config, QZxLineEncoding law, uint32_t module,
                                   uint32_t port, uint32_t num_dsp, CECC_Module *parent, bool static_ring_detect)
{
    // The configuration is copied first because CheckPortConfig and the hooks called further down
    // may read config_. A null pointer leaves config_ as it was.
    if (config != nullptr)
        config_ = *config;
    module_ = module;
    port_ = port;
    StaticRingDetectEnableMode(static_ring_detect);
    SetParent(parent);
    SetNum_DSP(num_dsp);
    SetPCM_Law(law);
    SetOutOfService();
    SetLP(lp);
    // A rejected configuration ends here, before the protocol is initialised and before the call
    // records are set up.
    if (!CheckPortConfig())
        return false;
    InitialiseProtocol();
    // The variant has to be stored before InitTransferGroup, which picks the kind of group through
    // TransferType().
    SetTransferVariant(QueryTransferVariant());
    InitTransferGroup();
    return InitCallRecords();
}

// Reduces the protocol variant to the kind of transfer. InitTransferGroup gives types 2, 3 and 4 a
// group id, while type 1 and the unknown variants (0) get group 0. The hookflash variant 8 of the
// CAS lines is type 1.
int CECC_DChannel::TransferType() const
{
    switch (transfer_variant_) {
    case 1:  // etsi_exp_link
    case 2:  // etsi_imp_link
    case 3:  // dpnss
    case 6:  // tbct
        return 3;
    case 4:  // ntt
    case 5:  // ntt_mp
    case 8:  // hookflash
        return 1;
    case 7:  // rlt
        return 2;
    case 9:  // qsig
        return 4;
    default:
        return 0;
    }
}

void CECC_DChannel::InitTransferGroup()
{
    const int type = TransferType();
    if (type == 2 || type == 3) {
        // Each port of these types asks for an id of its own.
        transfer_group_ = static_cast<uint32_t>(GetUniqueTransferGroupID(transfer_variant_));
    } else if (type == 4) {
        // One group per board module.
        std::lock_guard<std::mutex> lk(g_qsig_group_mutex);
        // The first QSIG port of a module makes the id, and the next port of the same module finds
        // its module stored and takes the same id. A port without a parent never matches, so it
        // gets a new id.
        if (g_qsig_group_module != parent_ || g_qsig_group_module == nullptr) {
            g_qsig_group_module = parent_;
            g_qsig_group_id = static_cast<uint32_t>(GetUniqueTransferGroupID(transfer_variant_));
        }
        transfer_group_ = g_qsig_group_id;
    } else {
        transfer_group_ = 0;
    }
}

void CECC_DChannel::ProcessDStart()
{
    // The parameters go first, so that they are in place when the protocol class starts.
    SetDChannelParameters();
    ProcessStart();
}

void CECC_DChannel::Terminate() { TerminateProtocol(); }

// ---- Packets ----------------------------------------------------------------------------

bool CECC_DChannel::SendPacket(m_tovk_addr from, m_tovk_addr to, args_packet *pa, bool prio, bool reply_fac)
{
    // PORT_ID (a byte tag: its length, id, type and value) behind the
    // formed command.
    constexpr uint32_t kPortIdTag = 4;
    // Room is checked for the 4 tag bytes as well as the command, so the appends below stay inside
    // cmd and the packet header still fits.
    if (pa->cmd_ptr == nullptr || pa->cmd_len + kPortIdTag > TOVK_PKT_MAX_SIZE - TOVK_PKT_HDR_LEN) {
        tovk_res_set(&pa->res, ZQ_STATUS_ERROR, APIERR_PACKET_CREATION);
        return false;
    }
    // The tag is added to a local copy, which leaves the caller's command unchanged and free to be
    // sent again.
    unsigned char cmd[TOVK_PKT_MAX_SIZE];
    std::memcpy(cmd, pa->cmd_ptr, pa->cmd_len);
    uint32_t len = pa->cmd_len;
    // The tag's length byte counts the id, type and value after it, which makes 3. The port number
    // is cut to one byte.
    cmd[len++] = 3;
    cmd[len++] = static_cast<unsigned char>(kTagPortId);
    cmd[len++] = static_cast<unsigned char>(TOVK_TYPE_BYTE);
    cmd[len++] = static_cast<unsigned char>(port_);
    // The command's length field counts what follows it.
    const uint32_t body = len - 2;
    // The length is stored low byte first. A formed command of 20 bytes grows to 24, so body is 22
    // and the first two bytes become 22 and 0.
    cmd[0] = static_cast<unsigned char>(body);
    cmd[1] = static_cast<unsigned char>(body >> 8);
    unsigned char *saved = pa->cmd_ptr;
    const uint32_t saved_len = pa->cmd_len;
    // pa borrows the local buffer for the send. Both fields have to be put back before returning,
    // or pa would point into a dead stack frame.
    pa->cmd_ptr = cmd;
    pa->cmd_len = len;
    EccSendFlags flags;
    flags.prio = prio;
    flags.reply_fac = reply_fac;
    bool ok;
    // With a hook installed, the complete packet, header first and command behind it, goes to the
    // hook instead of the normal send path.
    if (send_hook_ != nullptr) {
        unsigned char pkt[TOVK_PKT_MAX_SIZE];
        pa->dest = to;
        pa->reply = from;
        pa->pkt_flags = prio ? TOVK_PKT_FLAG_PRIO : 0;
        pa->reply_fac = reply_fac ? 1 : 0;
        pa->pkt_buf = pkt;
        const int hdr = TovkIntFormPktHeader(pa);
        ok = hdr > 0;
        if (ok) {
            std::memcpy(pkt + hdr, cmd, len);
            ok = send_hook_(send_hook_ctx_, this, pkt, uint32_t(hdr) + len);
        }
        // pkt ends with this block, so pa must not keep pointing to it.
        pa->pkt_buf = nullptr;
    } else {
        ok = ecc_send_formed(lp_, from, to, pa, 0, flags);
    }
    pa->cmd_ptr = saved;
    pa->cmd_len = saved_len;
    return ok;
}

bool CECC_DChannel::SendFormed(m_tovk_addr to, args_packet *pa, uint32_t timeout, int *stage)
{
    const m_tovk_addr from = ecc_session_addr(lp_);
    // Without a hook, the timeout and the stage are handled by ecc_send_formed. The hook path
    // below waits for nothing and adds no port tag, unlike SendPacket. It writes through stage
    // without a check, so stage must not be null there.
    if (send_hook_ == nullptr)
        return ecc_send_formed(lp_, from, to, pa, timeout, {}, stage);
    *stage = 0;
    if (pa->cmd_ptr == nullptr || pa->cmd_len == 0 || pa->cmd_len > TOVK_PKT_MAX_SIZE - TOVK_PKT_HDR_LEN) {
        tovk_res_set(&pa->res, ZQ_STATUS_ERROR, APIERR_PACKET_CREATION);
        *stage = -1;
        return false;
    }
    unsigned char pkt[TOVK_PKT_MAX_SIZE];
    pa->dest = to;
    pa->reply = from;
    pa->pkt_flags = 0;
    pa->reply_fac = 0;
    pa->pkt_buf = pkt;
    // Stage -1 reports that no packet could be formed, and -2 further down that the hook refused
    // it. Stage 0 with true means it was handed over.
    const int hdr = TovkIntFormPktHeader(pa);
    pa->pkt_buf = nullptr;
    if (hdr <= 0) {
        *stage = -1;
        return false;
    }
    std::memcpy(pkt + hdr, pa->cmd_ptr, pa->cmd_len);
    if (!send_hook_(send_hook_ctx_, this, pkt, uint32_t(hdr) + pa->cmd_len)) {
        tovk_res_set(&pa->res, ZQ_STATUS_ERROR, APIERR_PACKET_CREATION);
        *stage = -2;
        return false;
    }
    return true;
}

EccPortRef CECC_DChannel::GetDChannel(uint32_t module, uint32_t port)
{
    // A port of the same module comes with an empty lock, so it has only the protection the caller
    // already holds. The lookup through the parent may also find no port, so the result has to be
    // tested.
    if (module == module_ && port == port_)
        return EccPortRef(this, {});
    if (module == module_ && parent_ != nullptr)
        return EccPortRef(parent_->GetDChannel(port), {});
    return ecc_lock_port(module, port);
}

EccPortRef ecc_lock_port(uint32_t module, uint32_t port)
{
    // The range is checked before the number is used as an index into the module table.
    if (module >= static_cast<uint32_t>(ECC_MAX_MODULES))
        return {};
    CECC_Module *m = g_pModules[module];
    if (m == nullptr)
        return {};
    // The bounded wait polls try_lock on the steady clock rather than using
    // try_lock_for: libstdc++ takes the latter through pthread_mutex_clocklock,
    // which ThreadSanitizer does not see, so every lock taken that way would
    // look unheld to it and the module's data unguarded.
    std::unique_lock<std::recursive_timed_mutex> lk(m->Mutex(), std::defer_lock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCrossModuleWaitMs);
    // The mutex is recursive, so a thread that already holds this module gets it at the first try.
    // Otherwise it tries about every 200 microseconds until the second is over, then returns an
    // empty reference.
    while (!lk.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return {};
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    CECC_DChannel *p = m->GetDChannel(port);
    // Leaving here releases the module, because lk unlocks when it goes out of scope.
    if (p == nullptr)
        return {};
    // The lock moves into the reference, so the module stays locked after this function returns.
    // Keep the reference only as long as the port is being used.
    return EccPortRef(p, std::move(lk));
}

// ---- Application session bookkeeping ---------------------------------------------------

void CECC_DChannel::CheckAppSessionAddress(int bchannel, m_tovk_addr address)
{
    bchannel_record *b = GetBChannelRecord(bchannel);
    if (b == nullptr)
        return;
    // An unchanged address needs no new watch, so repeated calls for the same session send
    // nothing.
    if (std::memcmp(&b->context_addr, &address, sizeof(address)) == 0)
        return;
    const m_tovk_addr own = ecc_session_addr(lp_);
    const uint32_t context = GetBChannelContextID(static_cast<uint32_t>(bchannel));
    // The old watch is cancelled at the machine of the old address, which is why context_addr is
    // replaced only at the very end. The handle is the one ProcessHostSessionAck stored.
    if (b->context_handle != 0) {
        unsigned char cmd[64];
        args_packet pa;
        std::memset(&pa, 0, sizeof(pa));
        pa.verb = TOVK_VERB_REQUEST;
        pa.specifier = kHostCtrlCancel;
        const uint32_t handle = static_cast<uint32_t>(b->context_handle);
        if (ecc_form_cmd(&pa, cmd, sizeof(cmd), int(kTagContextId), int(TOVK_TYPE_LONG), 0,
                         reinterpret_cast<void *>(uintptr_t(context)), int(kTagHandle), int(TOVK_TYPE_LONG), 0,
                         reinterpret_cast<void *>(uintptr_t(handle)), 0, 0, 0, static_cast<void *>(nullptr)) > 0)
            (void)SendPacket(own, m_tovk_addr{TOVK_FAC_HOST_CTRL, 1, 1, b->context_addr.mm_bMachine}, &pa, false);
        // The handle is dropped even when the cancel could not be formed or sent, so it is not
        // cancelled twice.
        b->context_handle = 0;
    }
    // Machine 0 means there is no session to watch. The old watch is still cancelled and the new
    // address stored, but no request goes out.
    if (address.mm_bMachine != 0) {
        unsigned char cmd[64];
        args_packet pa;
        std::memset(&pa, 0, sizeof(pa));
        pa.verb = TOVK_VERB_REQUEST;
        pa.specifier = kHostCtrlTermNotify;
        m_tovk_addr watched = address;
        if (ecc_form_cmd(&pa, cmd, sizeof(cmd), int(kTagContextId), int(TOVK_TYPE_LONG), 0,
                         reinterpret_cast<void *>(uintptr_t(context)), int(kTagSessionAddress), int(TOVK_TYPE_BYTE),
                         4, static_cast<void *>(&watched), 0, 0, 0, static_cast<void *>(nullptr)) > 0)
            (void)SendPacket(own, m_tovk_addr{TOVK_FAC_HOST_CTRL, 1, 1, address.mm_bMachine}, &pa, false);
    }
    b->context_addr = address;
}

void CECC_DChannel::ProcessHostSessionAck(int bchannel, uint64_t handle)
{
    // This channel number stands for the watch of the port itself, so its handle must not be
    // looked up as a B-channel's.
    if (bchannel == kPortWatchBChannel) {
        ProcessPortSessionAck(handle);
        return;
    }
    if (bchannel_record *b = GetBChannelRecord(bchannel))
        b->context_handle = handle;
}

// ---- Per-call timers ------------------------------------------------------------------------

void CECC_DChannel::SetTimer(int32_t cref, uint32_t duration_ms)
{
    call_record *r = GetCallRecord(cref);
    if (r == nullptr)
        return;
    // A call has at most one timer, so setting a new one replaces the old. A duration therefore
    // counts from the latest call.
    ClearTimer(cref);
    EccTrace(ECC_TRACE_L4L3, ECC_TRACE_VERBOSE, "Schedule Timer (%d)", int(duration_ms));
    CEccTimer *t = CEccTimer::Instance();
    if (t == nullptr)
        return;
    // The expiry comes back from the service's session: the module's
    // event thread takes it from there.
    if (parent_ != nullptr)
        parent_->NoteTimerService(t);
    // The call reference travels with the timer, and ProcessTimerEvt uses it to find the record
    // again. The id kept below is what it compares with the one that expired.
    const uint32_t id = t->CreateTimer(duration_ms, port_, module_, ecc_session_addr(lp_), static_cast<uint32_t>(cref));
    // A failed arming keeps no id: 0 and the failure answer name no timer.
    r->timer_id = (id == 0 || id == ECC_TIMER_NO_MEMORY) ? 0 : id;
}

void CECC_DChannel::ClearTimer(int32_t cref)
{
    call_record *r = GetCallRecord(cref);
    if (r == nullptr || r->timer_id == 0)
        return;
    EccTrace(ECC_TRACE_L4L3, ECC_TRACE_VERBOSE, "Cancel Timer");
    // Without a timer service there is nothing to delete, but the id is still cleared below.
    if (CEccTimer *t = CEccTimer::Current())
        (void)t->DeleteTimer(r->timer_id);
    // Clearing the id also covers an expiry already on its way: ProcessTimerEvt finds no match and
    // ignores it.
    r->timer_id = 0;
}

void CECC_DChannel::ProcessPortTimer(uint32_t) {}

void CECC_DChannel::ProcessTimerEvt(int32_t cref, uint32_t timer_id)
{
    // Reference 0 names no call, so the expiry belongs to the port and goes to the protocol
    // class's own hook.
    if (cref == 0) {
        ProcessPortTimer(timer_id);
        return;
    }
    const call_record *r = GetCallRecord(cref);
    if (r == nullptr) {
        EccTrace(ECC_TRACE_L4L3, ECC_TRACE_ERROR, "Unable to find call record cref:0x%X", cref);
        return;
    }
    // Call references name records, and a released record is the first
    // one handed out again: an expiry of the call that had it before, or
    // of a timer since cancelled, would end the wrong call.
    if (!r->in_use || timer_id == 0 || r->timer_id != timer_id) {
        EccTrace(ECC_TRACE_L3L4, ECC_TRACE_VERBOSE, "Stale timer event ignored, cref:0x%X", cref);
        return;
    }
    EccTrace(ECC_TRACE_L3L4, ECC_TRACE_VERBOSE, "Timer event");
    ProcessTimer(cref);
}

bool CECC_DChannel::EndRefusedCall(int32_t cref)
{
    call_record *r = GetCallRecord(cref);
    // Applies only to a live record that is already being cleared. False tells ProcessTimer to go
    // on with its normal handling.
    if (r == nullptr || !r->in_use || !r->clearing)
        return false;
    const bchannel_record *b = GetBChannelRecord(r->bchannel);
    // A call that its B-channel still lists is not a refused one, and its release takes the usual
    // path. A missing channel record counts as not listed.
    if (b != nullptr && (b->our_cref[0] == cref || b->our_cref[1] == cref))
        return false;
    EccTrace(ECC_TRACE_L3L4, ECC_TRACE_ERROR,
             "No release for refused call cref:0x%X (board reference 0x%X), record freed, port %d, module 0x%X", cref,
             unsigned(r->stack_cref), int(port_), module_);
    // No cancel is needed when ProcessTimer calls this, because the timer has already fired.
    r->timer_id = 0;
    r->state = VSMI_IDLE;
    // The record is detached from the channel before it is cleared, since the check above showed
    // that the channel does not list this call and may be serving another.
    r->bchannel = -1;
    ClearCall(cref);
    return true;
}

// A timer that fires after the call moved on is ignored: only states 12 and
// 13 act on it, and the timer of a refused call that never got its release.
void CECC_DChannel::ProcessTimer(int32_t cref)
{
    call_record *r = GetCallRecord(cref);
    // True from EndRefusedCall means that the record has been freed, so r must not be used any
    // further.
    if (r == nullptr || EndRefusedCall(cref))
        return;
    r->timer_id = 0;
    // The channel number and the values below are copied before ClearCall gives up the record, so
    // that the rearming does not depend on what is left afterwards.
    const int b = r->bchannel;
    if (r->state == VSMI_IDLE_ON_TIMER) {
        bchannel_record *br = GetBChannelRecord(b);
        const uint32_t dsp = br != nullptr ? br->dsp_channel : 0;
        const uint8_t fax = br != nullptr ? br->fax_passthrough : 0;
        const uint8_t ipv6 = br != nullptr ? br->ipv6_supported : 0;
        // The state is already idle when the upper layer is notified, so code that looks at the
        // call from there sees it as ended.
        r->state = VSMI_IDLE;
        NotifyLP(cref, 1);
        ClearCall(cref);
        // Only a channel set for static ring detection is made ready for the next call; other
        // channels stay idle.
        if (br != nullptr && br->static_rd_action)
            RearmStaticRingDetect(b, dsp, fax, ipv6);
    } else if (r->state == VSMI_WAIT_FOR_SERVICE) {
        r->state = VSMI_IDLE;
        // The cause is stored before the notification, so it can be read while that is handled.
        if (bchannel_record *br = GetBChannelRecord(b))
            br->idle_cause = 1000;
        NotifyLP(cref, 3);
        ClearCall(cref);
    }
}

void CECC_DChannel::RearmStaticRingDetect(int bchannel, uint32_t dsp, uint8_t fax_passthrough, uint8_t ipv6)
{
    bchannel_record *b = GetBChannelRecord(bchannel);
    if (b == nullptr)
        return;
    b->reject = false;
    // The channel record is filled in before EnableRingDetect is called, so a protocol class that
    // reads the record there finds the values for the next call.
    b->ring_detection_active = true;
    b->dsp_channel = dsp;
    b->fax_passthrough = fax_passthrough;
    b->ipv6_supported = ipv6;
    // The length is that of number, so static_rd_address has to be at least as long.
    std::memcpy(b->number, b->static_rd_address, sizeof(b->number));
    int err = 0;
    // A failure is only logged and not passed on, because this runs from a timer with no caller
    // waiting for an answer. The base EnableRingDetect returns true, so it logs nothing.
    if (!EnableRingDetect(b->GetOurCRef(ECC_ACTIVE_CALL), bchannel, fax_passthrough, ipv6, &err))
        EccTrace(ECC_TRACE_L4L3, ECC_TRACE_ERROR, "Unable to enable ring detection, port %d, module 0x%X", int(port_),
                 module_);
}
