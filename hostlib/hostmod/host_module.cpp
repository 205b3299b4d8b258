#include "host_module.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <ace/Guard_T.h>

#include "ecc_packet.h"
#include "ecc_timer.h"
#include "ecc_trace.h"
#include "host_facility.h"
#include "host_ipcc.h"
#include "host_msg_factory.h"
#include "tovk_line.h"
#include "tovk_pkt.h"

namespace {

// The driver's wildcard facility: a facility session is associated with
// {wildcard, 1, module, 0}.
constexpr uint8_t kWildcardFacility = 240;
// The host-control alert that ends a driver-receive thread.
constexpr uint32_t kAlertSpecifier = 2, kAlertValueTag = 2, kStopAlertValue = 254;
// The receive thread's pause after an error that is not a time-out.
constexpr auto kErrorPause = std::chrono::seconds(1);

constexpr uint32_t kTypeSigned = 1, kTypeUnsigned = 2, kTypeLongText = 5;

const char *const kCodecNames[] = {"pcmu", "pcma"};

// The value of a key as text, into out (at most size bytes with its zero);
// the length of the whole text.
size_t key_text(const QZxHostModuleKey &k, char *scratch, size_t scratch_size, const char **text)
{
    switch (k.type) {
    case kTypeSigned: {
        int32_t v;
        std::memcpy(&v, k.value, sizeof(v));
        std::snprintf(scratch, scratch_size, "%d", int(v));
        *text = scratch;
        break;
    }
    case kTypeUnsigned: {
        uint32_t v;
        std::memcpy(&v, k.value, sizeof(v));
        std::snprintf(scratch, scratch_size, "%u", unsigned(v));
        *text = scratch;
        break;
    }
    case kTypeLongText: {
        const char *p = nullptr;
        std::memcpy(&p, k.value, sizeof(p));
        *text = p != nullptr ? p : "";
        break;
    }
    default: {
        // a text of the value bytes, ended within them
        const void *end = std::memchr(k.value, 0, sizeof(k.value));
        *text = reinterpret_cast<const char *>(k.value);
        return end != nullptr ? static_cast<size_t>(static_cast<const unsigned char *>(end) - k.value)
                              : sizeof(k.value);
    }
    }
    return std::strlen(*text);
}

char *copy_text(const char *s)
{
    if (s == nullptr)
        return nullptr;
    const size_t n = std::strlen(s);
    char *c = new (std::nothrow) char[n + 1];
    if (c != nullptr)
        std::memcpy(c, s, n + 1);
    return c;
}

}  // namespace

CHostModule::CHostModule() : module_lock_(new ACE_Recursive_Thread_Mutex(ACE_TEXT("MbMessageContainer")))
{
    std::memset(codecs_, 0xFF, sizeof(codecs_));
    factory_held_ = CHostMsgFactory::Acquire() != nullptr;
}

CHostModule::~CHostModule()
{
    Shutdown();
    FreeSettings();
    delete module_lock_;
    if (factory_held_)
        CHostMsgFactory::CloseSingleton();
}

void CHostModule::Shutdown()
{
    // No timer of the module is delivered from here on.
    if (timer_ != nullptr)
        timer_->ForgetHostModule(this);
    // Receive threads end first (each facility detached), then the task,
    // then the facility objects go; a message still queued to the task is
    // processed before its facility is destroyed. The stopped task object
    // outlives the facilities: a facility's own thread (the SIP library's
    // event thread of IP call control) may still queue to it until the
    // facility's shutdown ends that thread, and is refused by the stopped
    // queue then, where a freed task would be a use after free.
    CHostFacility *gone[kFacilities * kChannels];
    size_t n = 0;
    for (uint32_t f = 0; f < kFacilities; ++f)
        for (uint32_t c = 0; c < kChannels; ++c)
            if (CHostFacility *fo = facilities_[f][c]) {
                (void)fo->Detach();
                gone[n++] = fo;
            }
    // A receive thread whose stop alert could not be sent is tried once
    // more; one that still cannot be stopped is left to itself.
    for (uint32_t f = 0; f < kFacilities; ++f)
        for (uint32_t c = 0; c < kChannels; ++c)
            if (threads_[f][c].joinable()) {
                if (StopDriverEventThread(f, c)) {
                    threads_[f][c].join();
                } else {
                    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR,
                             "Receive thread of facility %u channel %u not stopped, module=0x%x", f, c, module_);
                    if (receivers_[f][c]) {
                        std::lock_guard<std::mutex> g(receivers_[f][c]->lock);
                        receivers_[f][c]->module = nullptr;
                    }
                    threads_[f][c].detach();
                }
                receivers_[f][c].reset();
            }
    if (task_ != nullptr)
        (void)task_->Stop();
    for (size_t i = 0; i < n; ++i) {
        (void)gone[i]->Shutdown();
        delete gone[i];
    }
    delete task_;
    task_ = nullptr;
    if (main_ != nullptr) {
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        TovkIntSessionDetach(main_, &la);
        main_ = nullptr;
    }
}

void CHostModule::FreeSettings()
{
    if (keys_ != nullptr) {
        for (int32_t i = 0; i < key_count_; ++i)
            if (keys_[i].type == int32_t(kTypeLongText)) {
                char *p = nullptr;
                std::memcpy(&p, keys_[i].value, sizeof(p));
                if (p != nullptr) {
                    // key material may sit in a long text: wiped before it goes
                    volatile char *w = p;
                    for (size_t k = 0; p[k] != 0; ++k)
                        w[k] = 0;
                }
                delete[] p;
            }
        delete[] keys_;
        keys_ = nullptr;
    }
    key_count_ = 0;
    delete[] rtp_.rtp_codec;
    rtp_.rtp_codec = nullptr;
    delete srtp_;
    srtp_ = nullptr;
    if (tls_ != nullptr) {
        volatile unsigned char *w = reinterpret_cast<unsigned char *>(tls_);
        for (size_t i = 0; i < sizeof(*tls_); ++i)
            w[i] = 0;
    }
    delete tls_;
    tls_ = nullptr;
    delete[] rules_;
    rules_ = nullptr;
}

int CHostModule::Create(QZxHostModuleInfo *record, ccc_handle *)
{
    if (record == nullptr)
        return 0;
    module_ = static_cast<uint32_t>(record->module_id) + 128;
    // The driver refuses the address as in use (busy) when another session
    // already holds it: that session is the host service's. Any other
    // failure (no driver, a refused request) says nothing about who serves
    // the module and is reported as what it is.
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.unit = -1;
    la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, static_cast<uint8_t>(module_), 0};
    la.local_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, static_cast<uint8_t>(module_), 0};
    LINE_STRUCT *lp = TovkIntSessionAttach(&la);
    if (lp == nullptr) {
        if (la.res.status == ZQ_STATUS_ERROR && la.res.code == APIERR_BUSY) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "Host module 0x%X running in another process.", module_);
            return 1;
        }
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR,
                 "Error starting host module 0x%X -- driver session not attached (status=%u, code=%u)", module_,
                 unsigned(la.res.status), unsigned(la.res.code));
        return 0;
    }
    TovkIntSessionDetach(lp, &la);
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR,
             "Error starting host module -- Varnel Host Service required for 64-bit applications");
    return 0;
}

bool CHostModule::InitQSIG()
{
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
             "Error starting QSIG -- Varnel Host Service required for 64-bit applications");
    return false;
}

uint8_t CHostModule::GetMachine() const
{
    if (main_ == nullptr)
        return 0;
    const m_tovk_addr *own = TovkLineSrcAddrAccess(main_);
    return own != nullptr ? own->mm_bMachine : 0;
}

void CHostModule::StartTLS()
{
    if (ipcc_ != nullptr)
        ipcc_->StartTLS();
}

void CHostModule::StartSRTP()
{
    if (ipcc_ != nullptr)
        ipcc_->StartSRTP();
}

void CHostModule::DebugRequestHandled()
{
    if (ipcc_ != nullptr)
        ipcc_->set_trace();
}

void CHostModule::WipeTlsPasswords()
{
    if (tls_ == nullptr)
        return;
    volatile char *a = tls_->local_rsa_private_key_password;
    volatile char *b = tls_->local_dss_private_key_password;
    for (size_t i = 0; i < sizeof(tls_->local_rsa_private_key_password); ++i)
        a[i] = 0;
    for (size_t i = 0; i < sizeof(tls_->local_dss_private_key_password); ++i)
        b[i] = 0;
}

int32_t CHostModule::GetFaxTransportProtocol() const { return t38_.fax_transport_protocol; }
bool CHostModule::GetRtpCedEnable() const { return t38_.rtp_ced_enable != 0; }

// ---- Settings --------------------------------------------------------------------------

namespace {

bool all_zero(const QZxSRTPInfo &r)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&r);
    for (size_t i = 0; i < sizeof r; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

}  // namespace

bool CHostModule::SetSettings(const QZxHostModuleInfo &record)
{
    FreeSettings();
    module_ = static_cast<uint32_t>(record.module_id) + 128;
    inbound_call_timeout_ = record.inbound_call_timeout > 0 ? uint32_t(record.inbound_call_timeout) : 5000;
    media_use_unique_port_ = record.media_use_unique_port != 0;
    std::snprintf(module_library_, sizeof(module_library_), "%.*s", int(sizeof(record.module_library)),
                  record.module_library);
    t38_ = record.t38;
    rtp_ = record.rtp;
    rtp_.rtp_codec = nullptr;
    bool ok = true;
    if (record.rtp.rtp_codec != nullptr) {
        rtp_.rtp_codec = copy_text(record.rtp.rtp_codec);
        ok = ok && rtp_.rtp_codec != nullptr;
    }
    if (record.key_count > 0 && record.keys != nullptr) {
        keys_ = new (std::nothrow) QZxHostModuleKey[size_t(record.key_count)];
        if (keys_ == nullptr)
            return false;
        key_count_ = record.key_count;
        for (int32_t i = 0; i < key_count_; ++i) {
            keys_[i] = record.keys[i];
            if (keys_[i].type == int32_t(kTypeLongText)) {
                const char *p = nullptr;
                std::memcpy(&p, record.keys[i].value, sizeof(p));
                char *c = copy_text(p);
                ok = ok && (p == nullptr || c != nullptr);
                std::memcpy(keys_[i].value, &c, sizeof(c));
            }
        }
    }
    // A secure-RTP record of nothing but zeros (what a configuration without
    // a secure-RTP file hands over) is no settings: offers then carry no
    // RFC 4568 crypto line, rather than one with an empty suite.
    if (record.srtp != nullptr && !all_zero(*record.srtp)) {
        srtp_ = new (std::nothrow) QZxSRTPInfo(*record.srtp);
        ok = ok && srtp_ != nullptr;
    }
    if (record.tls != nullptr) {
        tls_ = new (std::nothrow) QZxTLSInfo(*record.tls);
        ok = ok && tls_ != nullptr;
    }
    if (record.routing_rule_count > 0) {
        rules_ = new (std::nothrow) QZxRoutingRule[101];
        if (rules_ != nullptr)
            std::memcpy(rules_, record.routing_rules, sizeof(record.routing_rules));
        ok = ok && rules_ != nullptr;
    }
    // The audio codecs the offers list come from the settings: without
    // them an audio offer would list none and every audio call be refused.
    (void)ParseRtpCodecs();
    return ok;
}

int CHostModule::QueryConfigKey(const char *name, uint32_t *size, char *text) const
{
    if (name == nullptr || size == nullptr)
        return 0;
    for (int32_t i = 0; i < key_count_; ++i) {
        if (std::strncmp(keys_[i].name, name, sizeof(keys_[i].name)) != 0)
            continue;
        char scratch[16];
        const char *value = nullptr;
        const size_t len = key_text(keys_[i], scratch, sizeof(scratch), &value);
        const uint32_t need = static_cast<uint32_t>(len + 1);
        if (text == nullptr || *size < need) {
            *size = need;
            return -1;
        }
        std::memcpy(text, value, len);
        text[len] = 0;
        *size = need;
        return 1;
    }
    *size = 0;
    return 0;
}

int CHostModule::ParseRtpCodecs()
{
    codec_count_ = 0;
    std::memset(codecs_, 0xFF, sizeof(codecs_));
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, "ParseRtpCodecs:start:%s",
             rtp_.rtp_codec != nullptr ? rtp_.rtp_codec : "");
    // The codec text is split on a copy: the settings keep it whole, so a
    // second parse lists the same codecs.
    std::string list = rtp_.rtp_codec != nullptr ? rtp_.rtp_codec : "";
    char *save = nullptr;
    for (char *tok = strtok_r(list.data(), "\n ", &save); tok != nullptr && codec_count_ < kMaxCodecs;
         tok = strtok_r(nullptr, "\n ", &save)) {
        for (int idx = 0; idx < 2; ++idx) {
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, "ParseRtpCodecs:compare:%s,%s", tok, kCodecNames[idx]);
            if (strcasecmp(tok, kCodecNames[idx]) != 0)
                continue;
            bool listed = false;
            for (int k = 0; k < codec_count_; ++k)
                listed = listed || codecs_[k] == idx;
            if (listed) {
                EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "ParseRtpCodecs:duplicate:%s,%s", tok,
                         kCodecNames[idx]);
            } else {
                EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, "ParseRtpCodecs:add:%s", kCodecNames[idx]);
                codecs_[codec_count_++] = idx;
            }
            break;
        }
    }
    if (codec_count_ == 0) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, "ParseRtpCodecs:default");
        codecs_[codec_count_++] = 0;
        codecs_[codec_count_++] = 1;
    }
    return codec_count_;
}

const char *CHostModule::GetRtpCodec(int row) const
{
    if (row < 0 || row >= codec_count_ || codecs_[row] < 0 || codecs_[row] > 1)
        return nullptr;
    return kCodecNames[codecs_[row]];
}

const QZxRoutingRule *CHostModule::GetRoutingRule(int number) const
{
    if (rules_ == nullptr || number < 1 || number > 100)
        return nullptr;
    return &rules_[number];
}

// ---- Sessions, facilities and receive threads -------------------------------------------

LINE_STRUCT *CHostModule::OpenSession(uint32_t facility, uint32_t channel)
{
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.unit = -1;
    la.dest_addr = m_tovk_addr{kWildcardFacility, 1, static_cast<uint8_t>(module_), 0};
    if (facility != 0 && channel != 0)
        la.local_addr = m_tovk_addr{static_cast<uint8_t>(facility), static_cast<uint8_t>(channel),
                                    static_cast<uint8_t>(module_), 0};
    la.buf_size = kSessionBuffer;
    return TovkIntSessionAttach(&la);
}

bool CHostModule::OpenMainSession()
{
    if (main_ != nullptr)
        return true;
    main_ = OpenSession(0, 0);
    if (main_ == nullptr)
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "OpenSession() failed, module=0x%x", module_);
    return main_ != nullptr;
}

bool CHostModule::StartTask()
{
    if (task_ == nullptr)
        task_ = new (std::nothrow) CPyrnTask(this);
    return task_ != nullptr && task_->Activate();
}

CHostFacility *CHostModule::GetFacilityObject(uint32_t facility, uint32_t channel) const
{
    return facility < kFacilities && channel < kChannels ? facilities_[facility][channel] : nullptr;
}

bool CHostModule::HasReceiveThread(uint32_t facility, uint32_t channel) const
{
    return facility < kFacilities && channel < kChannels && threads_[facility][channel].joinable();
}

bool CHostModule::AttachFacility(CHostFacility *fo)
{
    if (fo == nullptr)
        return false;
    const uint32_t f = fo->GetFacility(), c = fo->GetChannel();
    if (f >= kFacilities || c >= kChannels || facilities_[f][c] != nullptr || threads_[f][c].joinable())
        return false;
    // Only the main session can send the alert that ends a receive thread:
    // without it the thread could never be stopped.
    if (main_ == nullptr) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "AttachFacility: no main session, module=0x%x", module_);
        return false;
    }
    LINE_STRUCT *session = OpenSession(f, c);
    if (session == nullptr) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "OpenSession() failed, module=0x%x", module_);
        return false;
    }
    {
        ACE_Guard<ACE_Recursive_Thread_Mutex> g(*module_lock_);
        facilities_[f][c] = fo;
    }
    bool started = false;
    try {
        std::shared_ptr<ReceiveArg> arg = std::make_shared<ReceiveArg>();
        arg->module = this;
        arg->session = session;
        threads_[f][c] = std::thread(ReceiveLoop, arg);
        receivers_[f][c] = std::move(arg);
        started = true;
    } catch (...) {
        started = false;
    }
    if (!started) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "Unable to start driver event thread, module=0x%x", module_);
        // Nothing reads the session: it goes. The slot is freed too: the
        // caller deletes the object it could not attach.
        {
            ACE_Guard<ACE_Recursive_Thread_Mutex> g(*module_lock_);
            facilities_[f][c] = nullptr;
        }
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        TovkIntSessionDetach(session, &la);
        return false;
    }
    return true;
}

bool CHostModule::DetatchFacility(CHostFacility *fo)
{
    if (fo == nullptr)
        return false;
    const uint32_t f = fo->GetFacility(), c = fo->GetChannel();
    if (f >= kFacilities || c >= kChannels)
        return false;
    {
        // Under the module lock, which the task holds while it hands a
        // message to a facility: once the slot is clear, no message reaches
        // the object any more and none is being processed by it.
        ACE_Guard<ACE_Recursive_Thread_Mutex> g(*module_lock_);
        if (facilities_[f][c] != fo)
            return false;
        facilities_[f][c] = nullptr;
    }
    if (!threads_[f][c].joinable() || !StopDriverEventThread(f, c))
        return false;
    threads_[f][c].join();
    receivers_[f][c].reset();
    return true;
}

bool CHostModule::StopDriverEventThread(uint32_t facility, uint32_t channel)
{
    if (main_ == nullptr)
        return false;
    unsigned char cmd[16];
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.verb = TOVK_VERB_EVENT;
    pa.specifier = kAlertSpecifier;
    if (ecc_form_cmd(&pa, cmd, sizeof(cmd), int(kAlertValueTag), int(TOVK_TYPE_BYTE), 0,
                     reinterpret_cast<void *>(uintptr_t(kStopAlertValue)), 0, 0, 0, static_cast<void *>(nullptr)) < 0)
        return false;
    // The alert comes from the host-control facility of the channel it
    // stops: the driver takes a reply address only of a session of this
    // process.
    const uint8_t machine = GetMachine();
    const m_tovk_addr from{TOVK_FAC_HOST_CTRL, static_cast<uint8_t>(channel), static_cast<uint8_t>(module_), machine};
    const m_tovk_addr to{static_cast<uint8_t>(facility), static_cast<uint8_t>(channel), static_cast<uint8_t>(module_),
                         machine};
    EccSendFlags flags;
    flags.reply_fac = true;
    pa.dest_buf = 1;
    return ecc_send_formed(main_, from, to, &pa, 0, flags);
}

void CHostModule::ReceiveLoop(std::shared_ptr<ReceiveArg> arg)
{
    LINE_STRUCT *session = arg->session;
    for (;;) {
        args_packet pa;
        std::memset(&pa, 0, sizeof(pa));
        pa.timeout = 0xFFFFFFFFu;
        const bool taken = TovkIntReceivePkt(session, &pa) == TOVK_RCV_TAKEN;
        {
            std::lock_guard<std::mutex> g(arg->lock);
            if (arg->module == nullptr)
                break;  // the module let go of this thread
        }
        if (!taken) {
            if (pa.res.status != ZQ_STATUS_TIMEOUT)
                std::this_thread::sleep_for(kErrorPause);
            continue;
        }
        const args_packet received = pa;
        args_packet cmd = pa;
        bool stop = false;
        // Only the module's own stop alert ends the thread: it comes from the
        // host-control address of this channel (StopDriverEventThread); the
        // same alert from another session is passed on as any packet.
        const m_tovk_addr *own = TovkLineSrcAddrAccess(session);
        if (TovkIntGetCmdFromPkt(&cmd) == 1 && TovkIntParseCmd(&cmd) == 0 && cmd.facility == TOVK_FAC_HOST_CTRL &&
            cmd.specifier == kAlertSpecifier && own != nullptr && cmd.reply.mm_bFacility == TOVK_FAC_HOST_CTRL &&
            cmd.reply.mm_bChannel == own->mm_bChannel && cmd.reply.mm_bModule == own->mm_bModule &&
            cmd.reply.mm_bMachine == own->mm_bMachine) {
            while (!stop && TovkIntGetTaggedValues(&cmd) == 1)
                stop = cmd.tag_id == kAlertValueTag && TovkIntParseTaggedValueInt(&cmd) == kStopAlertValue;
        }
        if (stop)
            break;
        std::lock_guard<std::mutex> g(arg->lock);
        if (arg->module == nullptr)
            break;
        (void)arg->module->EnqueueVarnelPacket(&received);
    }
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    TovkIntSessionDetach(session, &la);
}

// ---- Messages to the task ---------------------------------------------------------------

bool CHostModule::EnqueueVarnelPacket(const args_packet *received)
{
    CHostMsgFactory *f = CHostMsgFactory::Instance();
    CPyrnPacket *p = f != nullptr ? f->GetPacket() : nullptr;
    if (p == nullptr)
        return false;
    if (!p->Copy(received) || task_ == nullptr || !task_->EnqueuePacket(p)) {
        f->ReturnPacket(p);
        // A full queue drops every packet until the task catches up: said
        // once for the run, not once a packet.
        if (task_ != nullptr && task_->IsRunning() && !dropping_.exchange(true))
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR,
                     "EnqueueVarnelPacket: task queue full, packets dropped, module=0x%x", module_);
        return false;
    }
    dropping_.store(false);
    return true;
}

bool CHostModule::EnqueueInternalEvent(uint32_t facility, uint32_t channel, uint32_t code, const void *data,
                                       uint32_t length)
{
    CPyrnInternalEventRecord *r = CPyrnInternalEventRecord::Create(facility, channel, code, data, length);
    if (r == nullptr)
        return false;
    if (task_ == nullptr || !task_->EnqueueInternalEvent(r)) {
        CPyrnInternalEventRecord::Free(r);
        return false;
    }
    return true;
}

void CHostModule::EnqueueTimerEvent(uint32_t facility, uint32_t channel, void *context, uint32_t timer_id)
{
    CHostMsgFactory *f = CHostMsgFactory::Instance();
    CPyrnTimerRecord *t = f != nullptr ? f->GetTimer() : nullptr;
    if (t == nullptr)
        return;
    t->SetTarget(facility, channel);
    t->SetID(timer_id);
    t->SetContext(context);
    if (task_ == nullptr || !task_->EnqueueTimer(t))
        f->ReturnTimer(t);
}

bool CHostModule::ProcessPacket(CPyrnPacket *packet)
{
    args_packet a = *packet->GetPacket();
    a.cmd_ptr = nullptr;  // from the packet's first command
    a.cmd_len = 0;
    if (TovkIntGetCmdFromPkt(&a) != 1 || TovkIntParseCmd(&a) != 0) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "ProcessPacket: first command does not parse, module=0x%x",
                 module_);
        return true;
    }
    uint32_t f = a.dest.mm_bFacility;
    const uint32_t c = a.dest.mm_bChannel;
    // Host control of a channel is served by its IP call-control facility.
    if (f == TOVK_FAC_HOST_CTRL)
        f = TOVK_FAC_IP_CC;
    ACE_Guard<ACE_Recursive_Thread_Mutex> g(*module_lock_);
    CHostFacility *fo = GetFacilityObject(f, c);
    if (fo == nullptr)
        return true;
    fo->ProcessNewPacket(packet);
    return false;
}

bool CHostModule::ProcessInternalEvent(CPyrnInternalEventRecord *r)
{
    ACE_Guard<ACE_Recursive_Thread_Mutex> g(*module_lock_);
    if (CHostFacility *fo = GetFacilityObject(r->GetFacility(), r->GetChannel()))
        fo->ProcessInternalEvent(r->GetCode(), r->GetData(), r->GetLength());
    return true;
}

bool CHostModule::ProcessTimer(CPyrnTimerRecord *r)
{
    uint32_t f = 0, c = 0;
    r->GetTarget(&f, &c);
    ACE_Guard<ACE_Recursive_Thread_Mutex> g(*module_lock_);
    if (CHostFacility *fo = GetFacilityObject(f, c))
        fo->ProcessTimer(r->GetContext(), r->GetID());
    return true;
}

bool CHostModule::SendPacket(args_packet *pa)
{
    if (main_ == nullptr) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "SendPacket:m_lp is 0:module=0x%x", module_);
        return false;
    }
    (void)TovkIntSendPkt(main_, pa);
    if (pa->res.status != ZQ_STATUS_OK) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR,
                 "SendPacket:TovkSendPkt failure:status=%d, line_status=%d, module=0x%x", int(pa->res.status),
                 int(pa->res.code), module_);
        return false;
    }
    return true;
}

uint32_t CHostModule::ScheduleTimer(uint32_t timeout_ms, uint32_t facility, uint32_t channel, void *context)
{
    return timer_ != nullptr ? timer_->CreateTimer(timeout_ms, facility, channel, this, context) : 0;
}

void CHostModule::CancelTimer(uint32_t timer_id)
{
    if (timer_ != nullptr)
        (void)timer_->DeleteTimer(timer_id);
}
