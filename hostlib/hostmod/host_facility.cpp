#include "host_facility.h"

#include <cstring>

#include "ecc_trace.h"
#include "host_module.h"
#include "host_msg_factory.h"
#include "tovk_os.h"

namespace {
// The host-control reply address of an external debug request comes from
// a module other than the host's own (254; 126 in packet version 0).
constexpr uint8_t kHostOwnModule = 254, kHostOwnModuleV0 = 126;
// A packet to an application is built in the application session's own
// receive pool (destination-buffer send), which holds some ten kilobytes.
// One inbound call is announced by a SETUP_IND and a packet per SIP
// header, so a burst of a few calls fills that pool before the
// application's reader has run: the send waits, bounded, for the reader to
// free room rather than dropping the event (a lost SETUP_IND leaves its
// call unanswered). An application that has gone fails at once; one that
// has stopped reading costs the bound once (see Stalled).
constexpr uint32_t kApplicationRoomWaitMs = 500;

uint32_t packed(m_tovk_addr a)
{
    return uint32_t(a.mm_bFacility) | uint32_t(a.mm_bChannel) << 8 | uint32_t(a.mm_bModule) << 16 |
           uint32_t(a.mm_bMachine) << 24;
}
}  // namespace

bool CHostFacility::Stalled(uint32_t to)
{
    std::lock_guard<std::mutex> g(stalled_lock_);
    for (const StalledSlot &s : stalled_)
        if (s.used && s.to == to)
            return true;
    return false;
}

void CHostFacility::MarkStalled(uint32_t to, bool stalled)
{
    std::lock_guard<std::mutex> g(stalled_lock_);
    StalledSlot *free_slot = nullptr;
    for (StalledSlot &s : stalled_) {
        if (s.used && s.to == to) {
            s.used = stalled;
            return;
        }
        if (!s.used && free_slot == nullptr)
            free_slot = &s;
    }
    if (!stalled)
        return;
    if (free_slot == nullptr) {
        free_slot = &stalled_[stalled_next_];
        stalled_next_ = uint8_t((stalled_next_ + 1) % kStalledSlots);
    }
    *free_slot = StalledSlot{to, true};
}

CHostFacility::CHostFacility(uint32_t facility) : facility_(facility) {}

CHostFacility::~CHostFacility()
{
    // Packets still queued (processing was disabled) go back.
    CHostMsgFactory *f = CHostMsgFactory::Instance();
    while (queue_head_ != nullptr) {
        CPyrnPacket *p = queue_head_;
        queue_head_ = p->next();
        p->next(nullptr);
        if (f != nullptr)
            f->ReturnPacket(p);
    }
}

void CHostFacility::ProcessInternalEvent(uint32_t, void *, uint32_t) {}
void CHostFacility::ProcessTimer(void *, uint32_t) {}
bool CHostFacility::Shutdown() { return true; }
void CHostFacility::ProcessStartCmd(uint32_t, args_packet *) {}
void CHostFacility::ProcessFinishCmd(uint32_t, args_packet *) {}
void CHostFacility::ProcessData(args_packet *) {}
void CHostFacility::ProcessSet(args_packet *) {}
void CHostFacility::ProcessGet(args_packet *) {}
void CHostFacility::ProcessLet(args_packet *) {}
void CHostFacility::ProcessRestore(args_packet *) {}
void CHostFacility::ProcessRequest(uint32_t, args_packet *) {}
void CHostFacility::ProcessIndirect(uint32_t, args_packet *) {}
void CHostFacility::ProcessEvent(uint32_t, args_packet *) {}
void CHostFacility::ProcessHostControlEvent(uint32_t, args_packet *) {}

bool CHostFacility::Create(CHostModule *module, uint32_t channel)
{
    module_ = module;
    channel_ = channel;
    if (module == nullptr || !Initialise())
        return false;
    return Attach();
}

bool CHostFacility::Destroy(CHostFacility *facility)
{
    if (facility == nullptr)
        return false;
    const bool detached = facility->Detach();
    const bool shut = facility->Shutdown();
    delete facility;
    return detached && shut;
}

bool CHostFacility::Attach() { return module_ != nullptr && module_->AttachFacility(this); }
bool CHostFacility::Detach() { return module_ != nullptr && module_->DetatchFacility(this); }

void CHostFacility::ProcessNewPacket(CPyrnPacket *packet)
{
    packet->next(nullptr);
    if (queue_tail_ != nullptr)
        queue_tail_->next(packet);
    else
        queue_head_ = packet;
    queue_tail_ = packet;
    // A packet that arrives while the loop below runs (a facility handing
    // itself a packet) is taken by that loop.
    if (in_loop_)
        return;
    in_loop_ = true;
    while (queue_head_ != nullptr && processing_) {
        CPyrnPacket *p = queue_head_;
        ProcessOne(p);
        queue_head_ = p->next();
        if (queue_head_ == nullptr)
            queue_tail_ = nullptr;
        p->next(nullptr);
        if (CHostMsgFactory *f = CHostMsgFactory::Instance())
            f->ReturnPacket(p);
    }
    in_loop_ = false;
}

void CHostFacility::ProcessOne(CPyrnPacket *packet)
{
    args_packet *pa = packet->GetPacket();
    // The packet path parsed the first command already: parse it again on
    // a copy, so the facility reads its tags from the start.
    args_packet a = *pa;
    a.cmd_ptr = nullptr;
    a.cmd_len = 0;
    if (TovkIntGetCmdFromPkt(&a) != 1 || TovkIntParseCmd(&a) != 0) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "[%X,%X] packet without a command that parses, returned",
                 module_ != nullptr ? module_->GetModule() : 0u, channel_);
        return;
    }
    const uint8_t own = _tovk_pkt_version == 0 ? kHostOwnModuleV0 : kHostOwnModule;
    // The driver's host control answers from channel 1 of module 1 of this
    // machine; its events are no debug request.
    const uint8_t mask = _tovk_pkt_version == 0 ? 0x7F : 0xFF;
    if (a.verb == TOVK_VERB_EVENT && a.reply.mm_bFacility == TOVK_FAC_HOST_CTRL &&
        (a.reply.mm_bChannel & mask) == 1 && (a.reply.mm_bModule & mask) == 1 && module_ != nullptr &&
        (a.reply.mm_bMachine & mask) == (module_->GetMachine() & mask)) {
        ProcessHostControlEvent(a.specifier, &a);
        return;
    }
    if (a.reply.mm_bFacility == TOVK_FAC_HOST_CTRL && a.reply.mm_bModule != own) {
        _tovk_handle_ext_dbg_req(module_ != nullptr ? module_->GetMainSession() : nullptr, &a);
        if (module_ != nullptr)
            module_->DebugRequestHandled();
        return;
    }
    switch (a.verb) {
    case TOVK_VERB_START: ProcessStartCmd(a.specifier, &a); break;
    case TOVK_VERB_FINISH: ProcessFinishCmd(a.specifier, &a); break;
    case TOVK_VERB_DATA: ProcessData(&a); break;
    case TOVK_VERB_SET: ProcessSet(&a); break;
    case TOVK_VERB_LET: ProcessLet(&a); break;
    case TOVK_VERB_GET: ProcessGet(&a); break;
    case TOVK_VERB_RESTORE: ProcessRestore(&a); break;
    case TOVK_VERB_EVENT: ProcessEvent(a.specifier, &a); break;
    case TOVK_VERB_INDIRECT: ProcessIndirect(a.specifier, &a); break;
    case TOVK_VERB_REQUEST: ProcessRequest(a.specifier, &a); break;
    default: break;
    }
}

bool CHostFacility::SendPacket(m_tovk_addr to, args_packet *pa, bool to_application)
{
    if (module_ == nullptr || pa == nullptr || pa->cmd_ptr == nullptr || pa->cmd_len == 0 ||
        pa->cmd_len > CPyrnPacket::kBufferSize)
        return false;
    unsigned char pkt[CPyrnPacket::kBufferSize];
    pa->dest = to;
    pa->reply = m_tovk_addr{static_cast<uint8_t>(facility_), static_cast<uint8_t>(channel_),
                            static_cast<uint8_t>(module_->GetModule()), module_->GetMachine()};
    pa->reply_fac = to_application ? 1 : 0;
    pa->pkt_flags = 0;
    pa->pkt_buf = pkt;
    const int hdr = TovkIntFormPktHeader(pa);
    if (hdr < 0 || pa->res.status != ZQ_STATUS_OK || static_cast<uint32_t>(hdr) + pa->cmd_len > sizeof(pkt)) {
        pa->pkt_buf = nullptr;
        return false;
    }
    std::memcpy(pkt + hdr, pa->cmd_ptr, pa->cmd_len);
    pa->pkt_len = static_cast<uint32_t>(hdr) + pa->cmd_len;
    const uint32_t key = packed(to);
    const bool waits = to_application && !Stalled(key);
    pa->timeout = waits ? kApplicationRoomWaitMs : 0;
    pa->dest_buf = to_application ? 1 : 0;
    const bool ok = module_->SendPacket(pa);
    pa->pkt_buf = nullptr;
    if (to_application && ok != waits)
        MarkStalled(key, !ok);  // a wait that found no room; or the first send through after one
    return ok;
}

bool CHostFacility::SendInternalMessage(uint32_t code, const void *data, uint32_t length)
{
    return module_ != nullptr && module_->EnqueueInternalEvent(facility_, channel_, code, data, length);
}
