// Call records and B-channel records of a trunk port: the pool with its
// free and used lists, the accessor families, and the B-channel side of a
// call's end.
#include <cstring>

#include "ecc_dchannel.h"
#include "ecc_trace.h"

namespace {

// Copies at most max bytes of text (stopping at its end) and terminates.
void copy_text(char *dst, size_t dst_size, const char *src, size_t length, size_t max)
{
    // Even an empty string needs one byte for its terminator, so a destination of size 0 is left
    // untouched.
    if (dst_size == 0)
        return;
    size_t n = 0;
    if (src != nullptr) {
        // The smallest of three bounds wins, with one byte kept back for the terminator. With
        // length 8, max 50 and a 5-byte destination the limit is 4, so "abcdefgh" is stored as
        // "abcd".
        const size_t limit = std::min(std::min(length, max), dst_size - 1);
        while (n < limit && src[n] != '\0')
            ++n;
        std::memcpy(dst, src, n);
    }
    // A null source arrives here with n still 0 and so empties the destination.
    dst[n] = '\0';
}

}  // namespace

// ---- call_record ---------------------------------------------------------------

CECC_DChannel::call_record::call_record()
{
    // Clear leaves the links and the in-use flag alone, so a new record has to set them itself.
    next = prev = nullptr;
    Clear();
    in_use = false;
}

// Kept by Clear: the call reference, the count of the record's uses, the
// last SIP header, the remaining dial string, the tone-dial mode, the DDI
// count and termination, the links and the in-use flag.
void CECC_DChannel::call_record::Clear()
{
    // -1 marks a record that is not bound to a B-channel and has no stack reference yet. The
    // getters for both fields also give -1 for an unknown call.
    bchannel = -1;
    stack_cref = -1;
    dial_state = 5;
    state = 0;
    timer_id = 0;
    needs_call_progress = 0;
    clearing = establishing = false;
    aoc_invoke_id = 0;
    aoc_accepted = aoc_t2_set = false;
    aoc_cause = 0;
    hold_state = 0;
    request_id = 0;
    diversion_leg = 0;
    busy_tone_active = ddi_detect_active = cp_active = false;
    wait_transfer_complete = wait_diversion_complete = dial_tone_active = false;
    std::memset(&info, 0, sizeof(info));
    // The table is zeroed but stays allocated, so its count is back at 0 and the record's next
    // call reuses the memory.
    if (sip_headers) {
        std::memset(sip_headers.get(), 0, sizeof(SipHeaderTable));
    }
    std::memset(&transfer_leg, 0, sizeof(transfer_leg));
    std::memset(&other_diversion_leg, 0, sizeof(other_diversion_leg));
    std::memset(&call_id, 0, sizeof(call_id));
    std::memset(caller_id_name, 0, sizeof(caller_id_name));
}

// Stores one header, cut to ECC_SIP_HEADER_DATA bytes, both as the record's last header and as a
// new table entry. False means that it did not get into the table, which is either full or could
// not be allocated; the last-header copy is made in both cases.
bool CECC_DChannel::call_record::AddSipHeader(const uint8_t *data, uint32_t length, uint32_t flags)
{
    const uint32_t n = length < ECC_SIP_HEADER_DATA ? length : uint32_t(ECC_SIP_HEADER_DATA);
    // The header is always the record's last one, stored or not.
    last_sip_length = n;
    last_sip_flags = flags;
    if (n != 0 && data != nullptr)
        std::memcpy(last_sip_data, data, n);
    // The table is allocated with the record's first header, so records that never see one do not
    // pay for it.
    if (!sip_headers) {
        sip_headers.reset(new (std::nothrow) SipHeaderTable());
        if (!sip_headers)
            return false;
    }
    SipHeaderTable &t = *sip_headers;
    // The check has to come before count is raised below, as count is also the index of the next
    // free entry.
    if (t.count >= ECC_SIP_HEADER_MAX)
        return false;
    SipHeaderEntry &e = t.entries[t.count++];
    e.length = n;
    e.flags = flags;
    if (n != 0 && data != nullptr)
        std::memcpy(e.data, data, n);
    return true;
}

// ---- bchannel_record ----------------------------------------------------------

CECC_DChannel::bchannel_record::bchannel_record() = default;

// Puts the call into the first slot if that is empty, otherwise into the second. A channel can
// thus carry two calls, such as one held and one active. The slot number says nothing about which
// is which; GetOurCRef decides that from the hold state.
void CECC_DChannel::bchannel_record::SetOurCRef(int32_t cref)
{
    if (our_cref[0] == 0)
        our_cref[0] = cref;
    else
        our_cref[1] = cref;
    // Charges, clearing cause and media type belong to the channel, not to the call record. They
    // are zeroed here so that a new call does not show the values of the one before it.
    std::memset(&aoc, 0, sizeof(aoc));
    idle_cause = idle_subcause = idle_location = 0;
    media_type = 0;
}

// Frees the slot that holds this call; a reference found in neither slot changes nothing. The
// call's hold state is read from its record, so this has to run before that record is given to
// another call.
void CECC_DChannel::bchannel_record::ClearOurCRef(int32_t cref)
{
    // 0 marks an empty slot, so looking for it would match one and could lower the hold count for
    // no call.
    if (cref == 0)
        return;
    int slot = our_cref[0] == cref ? 0 : our_cref[1] == cref ? 1 : -1;
    if (slot < 0)
        return;
    our_cref[slot] = 0;
    if (parent != nullptr && parent->GetHoldState(cref) != 0 && calls_on_hold > 0)
        --calls_on_hold;
}

// Returns the first of the two calls whose hold state fits the index, or 0. Any non-zero hold
// state counts as held here. With slots 5 and 9 and call 5 in hold state 4, ECC_ACTIVE_CALL gives
// 9 and ECC_HELD_CALL gives 5.
int32_t CECC_DChannel::bchannel_record::GetOurCRef(CallRefIndex index) const
{
    for (int slot = 0; slot < 2; ++slot) {
        const int32_t c = our_cref[slot];
        if (c == 0 || parent == nullptr)
            continue;
        const bool held = parent->GetHoldState(c) != 0;
        if ((index == ECC_ACTIVE_CALL && !held) || (index == ECC_HELD_CALL && held))
            return c;
    }
    return 0;
}

// Takes one call off the channel and resets the channel's per-call flags. The charges and clearing
// cause are left alone, so they can still be read after the call has ended; SetOurCRef zeroes them
// when the next call is bound.
void CECC_DChannel::bchannel_record::ClearCall(int32_t cref)
{
    manual_hangup = false;
    // Monitoring ends with the channel's last call.
    const int calls = (our_cref[0] != 0) + (our_cref[1] != 0);
    // The calls were counted while this one still had its slot, so 1 means that it is the last.
    // With a second call on the channel the count is 2 and the notify address stays. Without
    // auto_reset it stays in either case.
    if (auto_reset && calls <= 1) {
        std::memset(&notify_addr, 0, sizeof(notify_addr));
        notify_channel = 0;
    }
    alert_flag = false;
    alert_kind = 0;
    incoming_alerting_pending = false;
    ClearOurCRef(cref);
    // While ring detection runs, the channel still needs its DSP channel, so the number outlives
    // the call.
    if (!ring_detection_active)
        dsp_channel = 0;
    call_protocol = 1;
}

// With layer 1 and layer 2 up, the channel has the state of its active call, or idle if there is
// none; a held call alone therefore reads as idle. With either layer down it is out of service,
// unless the active call is waiting for service, which reads as an outgoing call already started.
int32_t CECC_DChannel::bchannel_record::GetState() const
{
    const int32_t a = GetOurCRef(ECC_ACTIVE_CALL);
    const bool up = parent != nullptr && parent->GetLayer1() && layer2;
    if (up) {
        if (a == 0)
            return VSMI_IDLE;
        call_record *r = parent->GetCallRecord(a);
        if (r == nullptr) {
            EccTrace(ECC_TRACE_L4L3, ECC_TRACE_ERROR, "Unable to find call record cref:0x%X", a);
            return VSMI_INVALID;
        }
        return r->state;
    }
    return OutboundWaitForService() ? VSMI_OUTGOING_STARTED : VSMI_OUT_OF_SERVICE;
}

// True if the channel's active call is in the state VSMI_WAIT_FOR_SERVICE. GetState asks this when
// a layer is down, so that such a call is not reported as out of service.
bool CECC_DChannel::bchannel_record::OutboundWaitForService() const
{
    const int32_t a = GetOurCRef(ECC_ACTIVE_CALL);
    if (a == 0 || parent == nullptr)
        return false;
    call_record *r = parent->GetCallRecord(a);
    if (r == nullptr) {
        EccTrace(ECC_TRACE_L4L3, ECC_TRACE_ERROR, "Unable to find call record cref:0x%X", a);
        return false;
    }
    return r->state == VSMI_WAIT_FOR_SERVICE;
}

// Sets who is told about the channel's events; a null address ends the monitoring and leaves
// auto_reset and remote_answer as they were.
void CECC_DChannel::bchannel_record::SetNotifyAddr(const m_tovk_addr *address, int32_t channel, bool reset,
                                                   bool remote)
{
    if (address != nullptr) {
        notify_addr = *address;
        notify_channel = channel;
        auto_reset = reset;
        remote_answer = remote;
    } else {
        std::memset(&notify_addr, 0, sizeof(notify_addr));
        notify_channel = 0;
    }
    // Done in both cases, so that a new listener does not pick up an alert or an event filter left
    // from the previous one.
    alert_flag = false;
    alert_kind = 0;
    event_filter = 0;
}

// Reads and resets in one step: an alert is reported once, and further calls give 0 until the flag
// is raised again. The kind counts only while the flag is set.
uint32_t CECC_DChannel::bchannel_record::CheckClearAlert()
{
    const uint32_t k = alert_flag ? alert_kind : 0;
    alert_flag = false;
    alert_kind = 0;
    return k;
}

// Returns the former setting, which lets a caller put it back later.
bool CECC_DChannel::bchannel_record::SetReject(bool r)
{
    const bool old = reject;
    reject = r;
    return old;
}

// ---- The pool ---------------------------------------------------------------------

bool CECC_DChannel::InitCallRecords()
{
    // The count comes from the derived port, for example 30 for E1 R2, and the pool gets
    // kCallsPerBChannel records for each channel. Running this again replaces the pool, so
    // pointers to old records are no longer valid and old call references mean nothing.
    const int n = GetBChannelCount();
    if (n <= 0)
        return false;
    const int count = n * kCallsPerBChannel;
    call_record *recs = new (std::nothrow) call_record[count];
    bchannel_record *bchans = new (std::nothrow) bchannel_record[n];
    if (recs == nullptr || bchans == nullptr) {
        // One of the two allocations may have succeeded; delete[] accepts the null one. The port's
        // present pool has not been touched yet, so a failure leaves it in use.
        delete[] recs;
        delete[] bchans;
        return false;
    }
    delete[] records_;
    delete[] bchans_;
    records_ = recs;
    bchans_ = bchans;
    call_rec_count_ = count;
    bchan_count_ = n;
    for (int i = 0; i < count; ++i) {
        // References start at 1 so that 0 can mean "no call"; GetCallRecord takes the 1 off again.
        // The free list starts in this order, so the first call on a fresh pool gets reference 1.
        records_[i].cref = i + 1;
        records_[i].next = i + 1 < count ? &records_[i + 1] : nullptr;
        records_[i].prev = nullptr;
    }
    free_head_ = &records_[0];
    free_tail_ = &records_[count - 1];
    used_head_ = nullptr;
    for (int b = 0; b < n; ++b) {
        // The channel record needs its parent to look up call records, hold states and layer 1;
        // without one its lookups find no call.
        bchans_[b].index = static_cast<uint32_t>(b);
        bchans_[b].parent = this;
    }
    return true;
}

// Moves the head of the free list to the head of the used list and returns its reference, or 0 if
// no record is free. Since ReleaseCallRecord appends at the tail, a released reference comes back
// as late as possible: on a fresh pool, after call 1 is taken and released, the next call gets 2.
int32_t CECC_DChannel::GetNewCall()
{
    int steps = 0;
    // A record marked in use must not be handed out twice, so such heads are dropped from the
    // list. The step limit ends the walk even if the links form a loop.
    while (free_head_ != nullptr && free_head_->in_use) {
        EccTrace(ECC_TRACE_L4L3, ECC_TRACE_ERROR, "Used call record in free list");
        free_head_ = free_head_->next;
        if (++steps >= call_rec_count_) {
            EccTrace(ECC_TRACE_L4L3, ECC_TRACE_ERROR,
                     "All free call records were in use, unable to allocate call record. module 0x%X port %d",
                     module_, int(port_));
            free_head_ = nullptr;
            free_tail_ = nullptr;
            break;
        }
    }
    if (free_head_ == nullptr) {
        EccTrace(ECC_TRACE_L4L3, ECC_TRACE_ERROR, "Unable to allocate call record. module 0x%X port %d", module_,
                 int(port_));
        return 0;
    }
    call_record *r = free_head_;
    free_head_ = r->next;
    // The tail must become null along with the head, because ReleaseCallRecord looks at the tail
    // to tell whether the list is empty.
    if (free_head_ == nullptr)
        free_tail_ = nullptr;
    // Fields are cleared when a record is handed out, not when it is released, so an ended call's
    // values stay in its record until then.
    r->Clear();
    r->prev = nullptr;
    r->next = used_head_;
    if (used_head_ != nullptr)
        used_head_->prev = r;
    used_head_ = r;
    r->in_use = true;
    return r->cref;
}

// Takes a record out of the used list and appends it to the free list. ClearCall is the way to end
// a call, as it also stops the call's activity and frees its slot on the B-channel; this function
// does neither.
void CECC_DChannel::ReleaseCallRecord(call_record *r)
{
    if (r == nullptr)
        return;
    // Linking a record into the free list a second time would damage the list, so a repeated
    // release is traced and otherwise ignored.
    if (!r->in_use) {
        EccTrace(ECC_TRACE_L3L4, ECC_TRACE_ERROR, "Double Call Record Release Attempted");
        return;
    }
    // The hook runs first, while the record is still in the used list and marked in use.
    if (IsValidBchan(r->bchannel))
        PreReleaseCallRecord(r->bchannel);
    // A record without a predecessor is the list's head, so the head itself has to move on.
    if (r->prev != nullptr)
        r->prev->next = r->next;
    else
        used_head_ = r->next;
    if (r->next != nullptr)
        r->next->prev = r->prev;
    r->in_use = false;
    ++r->uses;
    r->prev = nullptr;
    r->next = nullptr;
    // A null tail means an empty free list, in which case the record becomes both head and tail.
    if (free_tail_ != nullptr)
        free_tail_->next = r;
    else
        free_head_ = r;
    free_tail_ = r;
}

// Ends a call on the host side. The timer, the channel's activity and the channel's slot are all
// dealt with while the record still belongs to this call; the release comes last because the
// record may be handed out again after it. An unknown reference does nothing.
void CECC_DChannel::ClearCall(int32_t cref)
{
    call_record *r = GetCallRecord(cref);
    if (r == nullptr)
        return;
    ClearTimer(cref);
    if (IsValidBchan(r->bchannel)) {
        (void)StopCallActivity(cref);
        bchans_[r->bchannel].ClearCall(cref);
    }
    ReleaseCallRecord(r);
}

void CECC_DChannel::ClearAllCalls()
{
    call_record *r = used_head_;
    for (int guard = 0; r != nullptr && guard < call_rec_count_; ++guard) {
        // ReleaseCallRecord sets the record's next link to null, so the successor has to be read
        // before the call is cleared.
        call_record *next = r->next;
        ClearCall(r->cref);
        r = next;
    }
}

// Clears the active call first and then looks up the held one afresh, since clearing the first has
// changed the channel's slots.
void CECC_DChannel::ResetBChannel(int bchannel)
{
    if (!IsValidBchan(bchannel))
        return;
    const int32_t active = bchans_[bchannel].GetOurCRef(ECC_ACTIVE_CALL);
    if (active != 0)
        ClearCall(active);
    const int32_t held = bchans_[bchannel].GetOurCRef(ECC_HELD_CALL);
    if (held != 0)
        ClearCall(held);
}

CECC_DChannel::call_record *CECC_DChannel::GetCallRecord(int32_t cref)
{
    // The one place where a reference becomes a record. The accessors below build on its null
    // result, which is why they accept an unknown reference.
    return IsValidCref(cref) ? &records_[cref - 1] : nullptr;
}

namespace {
int count_list(const CECC_DChannel::call_record *head, int limit)
{
    // The limit keeps the count finite should the links ever form a loop.
    int n = 0;
    for (; head != nullptr && n < limit; head = head->next)
        ++n;
    return n;
}
}  // namespace

// Each record has to be in one of the two lists, so their lengths must add up to the number
// created. With 60 created, 57 free and 2 used, one record has been lost and the result is false.
bool CECC_DChannel::ValidCallRecords()
{
    const int f = count_list(free_head_, call_rec_count_);
    const int u = count_list(used_head_, call_rec_count_);
    if (f + u == call_rec_count_)
        return true;
    EccTrace(ECC_TRACE_L4L3, ECC_TRACE_ERROR, "Call Records do not match; free(%d), used(%d), created(%d)", f, u,
             call_rec_count_);
    return false;
}

int CECC_DChannel::GetNumCalls() { return count_list(used_head_, call_rec_count_); }
int CECC_DChannel::CountFree() { return count_list(free_head_, call_rec_count_); }

// Links both ways: the record names its channel, which ClearCall and the accessors by call use,
// and the channel names the call, which the lookups by channel use. If either argument is invalid,
// neither side is changed.
void CECC_DChannel::BindCall(int32_t cref, int bchannel)
{
    call_record *r = GetCallRecord(cref);
    if (r == nullptr || !IsValidBchan(bchannel))
        return;
    r->bchannel = bchannel;
    bchans_[bchannel].SetOurCRef(cref);
}

// ---- Accessors ------------------------------------------------------------------------

#define ECC_REC_GET(name, type, member, invalid) \
    type CECC_DChannel::name(int32_t cref)        \
    {                                              \
        call_record *r = GetCallRecord(cref);      \
        return r != nullptr ? r->member : invalid; \
    }
// A setter for an unknown call does nothing and reports nothing, whereas a getter gives the
// fallback named in its line below.
#define ECC_REC_SET(name, type, member)        \
    void CECC_DChannel::name(int32_t cref, type v) \
    {                                          \
        if (call_record *r = GetCallRecord(cref)) \
            r->member = v;                     \
    }

// The fallback is not always the value of a cleared record. GetDialState gives 0 for an unknown
// call but 5 for a fresh one, and GetRequestID gives -1 and 0. Where getter and setter share a
// name, as with Establishing or DDICount, the second argument selects the setter.
ECC_REC_GET(GetBChannel, int32_t, bchannel, -1)
ECC_REC_GET(GetCallState, int32_t, state, -1)
ECC_REC_SET(SetCallState, int32_t, state)
ECC_REC_SET(SetVSMICref, int32_t, stack_cref)
ECC_REC_GET(GetVSMICref, int32_t, stack_cref, -1)
ECC_REC_GET(GetRedirReasonFromCallRecord, int32_t, info.redirect_reason, 0)
ECC_REC_SET(SetNameCharSet, int32_t, info.name_char_set)
ECC_REC_GET(GetNameCharSet, int32_t, info.name_char_set, -1)
ECC_REC_SET(SetConnectedType, uint8_t, info.connected_type)
ECC_REC_SET(SetConnectedPlan, uint8_t, info.connected_plan)
ECC_REC_SET(SetConnectedPresentation, uint8_t, info.connected_presentation)
ECC_REC_SET(SetConnectedScreening, uint8_t, info.connected_screening)
ECC_REC_GET(GetConnectedType, uint8_t, info.connected_type, 0)
ECC_REC_GET(GetConnectedPlan, uint8_t, info.connected_plan, 0)
ECC_REC_GET(GetConnectedPresentation, uint8_t, info.connected_presentation, 0)
ECC_REC_GET(GetConnectedScreening, uint8_t, info.connected_screening, 0)
ECC_REC_GET(IsClearing, bool, clearing, false)
ECC_REC_SET(Establishing, bool, establishing)
ECC_REC_GET(Establishing, bool, establishing, false)
ECC_REC_SET(SetAOCInvokeID, int32_t, aoc_invoke_id)
ECC_REC_GET(GetAOCInvokeID, int32_t, aoc_invoke_id, 0)
ECC_REC_SET(SetAOCAccepted, bool, aoc_accepted)
ECC_REC_GET(IsAOCAccepted, bool, aoc_accepted, false)
ECC_REC_SET(SetAOCT2Set, bool, aoc_t2_set)
ECC_REC_GET(IsAOCT2Set, bool, aoc_t2_set, false)
ECC_REC_SET(SetAOCCause, int32_t, aoc_cause)
ECC_REC_GET(GetAOCCause, int32_t, aoc_cause, 0)
ECC_REC_SET(SetToneDial, int32_t, tone_dial)
ECC_REC_SET(SetDialState, int32_t, dial_state)
ECC_REC_GET(GetDialState, int32_t, dial_state, 0)
ECC_REC_GET(GetHoldState, int32_t, hold_state, 0)
ECC_REC_SET(SetDDITermination, int32_t, ddi_termination)
ECC_REC_GET(GetDDITermination, int32_t, ddi_termination, 0)
ECC_REC_SET(DDICount, int32_t, ddi_count)
ECC_REC_GET(DDICount, int32_t, ddi_count, 0)
ECC_REC_SET(BusyToneActive, bool, busy_tone_active)
ECC_REC_GET(BusyToneActive, bool, busy_tone_active, false)
ECC_REC_SET(DialToneActive, bool, dial_tone_active)
ECC_REC_GET(DialToneActive, bool, dial_tone_active, false)
ECC_REC_SET(CPActive, bool, cp_active)
ECC_REC_GET(CPActive, bool, cp_active, false)
ECC_REC_SET(DDIDetectActive, bool, ddi_detect_active)
ECC_REC_GET(DDIDetectActive, bool, ddi_detect_active, false)
ECC_REC_SET(SetRequestID, int32_t, request_id)
ECC_REC_GET(GetRequestID, int32_t, request_id, -1)
ECC_REC_SET(SetDiversionLeg, int32_t, diversion_leg)
ECC_REC_GET(GetDiversionLeg, int32_t, diversion_leg, 0)
ECC_REC_SET(SetWaitForTransferComplete, bool, wait_transfer_complete)
ECC_REC_GET(GetWaitForTransferComplete, bool, wait_transfer_complete, false)
ECC_REC_SET(SetWaitForDiversionComplete, bool, wait_diversion_complete)
ECC_REC_GET(GetWaitForDiversionComplete, bool, wait_diversion_complete, false)
ECC_REC_GET(GetTimerID, uint32_t, timer_id, 0)

#undef ECC_REC_GET
#undef ECC_REC_SET

CECC_DChannel::call_info *CECC_DChannel::GetCallInfo(int32_t cref)
{
    // The pointer leads into the record itself, not to a copy. Once the call has ended and the
    // record is handed out again, it shows another call's data.
    call_record *r = GetCallRecord(cref);
    return r != nullptr ? &r->info : nullptr;
}
char *CECC_DChannel::GetCalledParty(int32_t cref)
{
    // The caller gets the record's own buffer and can write to it, within its size; null if the
    // call is unknown.
    call_record *r = GetCallRecord(cref);
    return r != nullptr ? r->info.called : nullptr;
}
char *CECC_DChannel::GetCallingParty(int32_t cref)
{
    call_record *r = GetCallRecord(cref);
    return r != nullptr ? r->info.calling : nullptr;
}
char *CECC_DChannel::GetRedirNumberFromCallRecord(int32_t cref)
{
    call_record *r = GetCallRecord(cref);
    return r != nullptr ? r->info.redirecting : nullptr;
}
char *CECC_DChannel::GetRemainingDialstring(int32_t cref)
{
    call_record *r = GetCallRecord(cref);
    return r != nullptr ? r->remaining_dial : nullptr;
}

void CECC_DChannel::SetNameIdentStr(int32_t cref, const char *text, size_t length)
{
    // Keeps at most 50 bytes, or fewer if the field is smaller; a null text empties the name.
    if (call_record *r = GetCallRecord(cref))
        copy_text(r->info.name, sizeof(r->info.name), text, length, 50);
}
const char *CECC_DChannel::GetNameIdentStr(int32_t cref)
{
    call_record *r = GetCallRecord(cref);
    return r != nullptr ? r->info.name : nullptr;
}
void CECC_DChannel::SetConnectedAddr(int32_t cref, const char *text, size_t length)
{
    if (call_record *r = GetCallRecord(cref))
        copy_text(r->info.connected, sizeof(r->info.connected), text, length, 255);
}
const char *CECC_DChannel::GetConnectedAddr(int32_t cref)
{
    call_record *r = GetCallRecord(cref);
    return r != nullptr ? r->info.connected : nullptr;
}

void CECC_DChannel::SetClearing(int32_t cref)
{
    // There is no argument to take the mark back: Clear resets it when the record is handed out
    // for a new call.
    if (call_record *r = GetCallRecord(cref))
        r->clearing = true;
}

int32_t CECC_DChannel::GetToneDial(int32_t cref)
{
    call_record *r = GetCallRecord(cref);
    if (r == nullptr)
        return 1;
    // A mode of 0 means that none was set and reads as 1, the same answer as for an unknown call.
    return r->tone_dial == 0 ? 1 : r->tone_dial;
}

// Stores the hold state and keeps the channel's count of held calls in step. The count changes on
// a transition, not on each call: going from 0 to 4 adds one, and setting 4 again adds nothing,
// because the old state is no longer within 0 to 3.
void CECC_DChannel::SetHoldState(int32_t cref, int32_t state)
{
    call_record *r = GetCallRecord(cref);
    if (r == nullptr)
        return;
    bchannel_record *b = GetBChannelRecord(r->bchannel);
    if (b != nullptr) {
        if (state == 4 && r->hold_state >= 0 && r->hold_state <= 3)
            ++b->calls_on_hold;
        else if (state == 0 && Held(r->hold_state) && b->calls_on_hold > 0)
            --b->calls_on_hold;
    }
    // Stored last, since the tests above compare the new state with the old one. It is stored even
    // if the call has no channel, in which case nothing is counted.
    r->hold_state = state;
}

void CECC_DChannel::SetTransferChannel(int32_t cref, const channel_info *leg)
{
    // A null leg is ignored and does not erase the stored one.
    call_record *r = GetCallRecord(cref);
    if (r != nullptr && leg != nullptr)
        r->transfer_leg = *leg;
}
// Fills in cref and channel one by one, whereas GetDiversionOtherLeg copies the whole structure.
// True says only that the call exists; if no leg was ever set, both values are 0.
bool CECC_DChannel::GetTransferChannel(int32_t cref, channel_info *out)
{
    call_record *r = GetCallRecord(cref);
    if (r == nullptr || out == nullptr)
        return false;
    out->cref = r->transfer_leg.cref;
    out->channel = r->transfer_leg.channel;
    return true;
}
int32_t CECC_DChannel::GetTransferChannelCallRefFromCallRecord(int32_t cref)
{
    // 0 stands both for an unknown call and for a call without a transfer leg.
    call_record *r = GetCallRecord(cref);
    return r != nullptr ? r->transfer_leg.cref : 0;
}
void CECC_DChannel::SetDiversionOtherLeg(int32_t cref, const channel_info *leg)
{
    call_record *r = GetCallRecord(cref);
    if (r != nullptr && leg != nullptr)
        r->other_diversion_leg = *leg;
}
bool CECC_DChannel::GetDiversionOtherLeg(int32_t cref, channel_info *out)
{
    call_record *r = GetCallRecord(cref);
    if (r == nullptr || out == nullptr)
        return false;
    *out = r->other_diversion_leg;
    return true;
}
void CECC_DChannel::SetCallIdStr(int32_t cref, const QISDN_CALL_ID *id)
{
    call_record *r = GetCallRecord(cref);
    if (r != nullptr && id != nullptr)
        r->call_id = *id;
}
// Returns 0 if the call exists and -1 if not, with the output zeroed in the second case so that no
// old identifier is left in it. With a null output it merely tests whether the call exists.
int32_t CECC_DChannel::GetCallIdStr(int32_t cref, QISDN_CALL_ID *out)
{
    call_record *r = GetCallRecord(cref);
    if (r == nullptr) {
        if (out != nullptr)
            std::memset(out, 0, sizeof(*out));
        return -1;
    }
    if (out != nullptr)
        *out = r->call_id;
    return 0;
}

// The name bytes of the caller-id record, located by its offset and length
// bytes; only bytes inside the record's text block are read.
void CECC_DChannel::SetCallerIdData(int32_t cref, const QISDN_CALLER_ID_DATA *data)
{
    call_record *r = GetCallRecord(cref);
    if (r == nullptr || data == nullptr)
        return;
    const size_t off = data->name_offset;
    size_t len = data->name_length;
    // The offset is tested first because the subtraction is unsigned and would wrap for an offset
    // beyond the block. In a block of 100 bytes, offset 90 with length 20 gives 10 bytes, and
    // offset 100 gives an empty name.
    if (off >= sizeof(data->text))
        len = 0;
    else if (len > sizeof(data->text) - off)
        len = sizeof(data->text) - off;
    copy_text(r->caller_id_name, sizeof(r->caller_id_name), data->text + off, len, sizeof(r->caller_id_name) - 1);
}
const char *CECC_DChannel::GetCallerIdName(int32_t cref)
{
    call_record *r = GetCallRecord(cref);
    return r != nullptr ? r->caller_id_name : nullptr;
}

int32_t CECC_DChannel::NeedsCallProgressAnalysis(int bchannel)
{
    bchannel_record *b = GetBChannelRecord(bchannel);
    if (b == nullptr)
        return 0;
    // Looks at the active call alone; a held call's setting is not considered.
    call_record *r = GetCallRecord(b->GetOurCRef(ECC_ACTIVE_CALL));
    return r != nullptr ? r->needs_call_progress : 0;
}

bool CECC_DChannel::StoreSipHeader(int32_t cref, const uint8_t *data, uint32_t length, uint32_t flags)
{
    call_record *r = GetCallRecord(cref);
    if (r == nullptr)
        return false;
    if (r->AddSipHeader(data, length, flags))
        return true;
    // Reached when the table is full and also when it could not be allocated; in the second case
    // the number of stored headers in the trace is 0. An unknown call has already returned false
    // without a trace.
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING,
             "More than %d SIP headers received. Only %d SIP headers will be stored", ECC_SIP_HEADER_MAX,
             r->sip_headers ? r->sip_headers->count : 0);
    return false;
}

int32_t CECC_DChannel::GetSipHeaderCount(int32_t cref)
{
    call_record *r = GetCallRecord(cref);
    return r != nullptr && r->sip_headers ? r->sip_headers->count : 0;
}

// ---- Port-level B-channel accessors ------------------------------------------------------

uint32_t CECC_DChannel::GetDSPChannel(int32_t cref)
{
    // Goes from the call to its channel and reads the value there. The accessors by call below
    // work the same way, so two calls on one channel share these values, and a call without a
    // channel gets the fallback.
    call_record *r = GetCallRecord(cref);
    bchannel_record *b = r != nullptr ? GetBChannelRecord(r->bchannel) : nullptr;
    return b != nullptr ? b->dsp_channel : 0;
}
void CECC_DChannel::SetAOC(int32_t cref, const AOC_INFO *aoc)
{
    call_record *r = GetCallRecord(cref);
    bchannel_record *b = r != nullptr ? GetBChannelRecord(r->bchannel) : nullptr;
    if (b != nullptr && aoc != nullptr)
        b->aoc = *aoc;
}
// The location comes before the subcause in the arguments. The values stay on the channel after
// the call has ended, until SetOurCRef binds the next one.
void CECC_DChannel::SetCauseCode(int32_t cref, uint32_t cause, uint32_t location, uint32_t subcause)
{
    call_record *r = GetCallRecord(cref);
    bchannel_record *b = r != nullptr ? GetBChannelRecord(r->bchannel) : nullptr;
    if (b == nullptr)
        return;
    b->idle_cause = cause;
    b->idle_location = location;
    b->idle_subcause = subcause;
}
void CECC_DChannel::SetMediaType(int32_t cref, uint32_t type)
{
    call_record *r = GetCallRecord(cref);
    bchannel_record *b = r != nullptr ? GetBChannelRecord(r->bchannel) : nullptr;
    if (b != nullptr)
        b->media_type = type;
}
uint32_t CECC_DChannel::GetMediaType(int32_t cref)
{
    call_record *r = GetCallRecord(cref);
    bchannel_record *b = r != nullptr ? GetBChannelRecord(r->bchannel) : nullptr;
    return b != nullptr ? b->media_type : 0;
}
bool CECC_DChannel::RingDetectionActive(int bchannel)
{
    bchannel_record *b = GetBChannelRecord(bchannel);
    return b != nullptr && b->ring_detection_active;
}
int32_t CECC_DChannel::GetBChannelState(int bchannel)
{
    bchannel_record *b = GetBChannelRecord(bchannel);
    // -1 is for an invalid channel number; a valid channel always gets its answer from GetState.
    return b != nullptr ? b->GetState() : -1;
}
uint32_t CECC_DChannel::CheckClearAlert(int bchannel)
{
    bchannel_record *b = GetBChannelRecord(bchannel);
    // Asking also takes the alert away, so a second caller gets 0.
    return b != nullptr ? b->CheckClearAlert() : 0;
}
const char *CECC_DChannel::RedirNumber(int bchannel)
{
    bchannel_record *b = GetBChannelRecord(bchannel);
    return b != nullptr ? b->redirect_number : nullptr;
}
// At most 255 characters, so that the text keeps its terminating zero.
void CECC_DChannel::RedirNumber(int bchannel, const char *text)
{
    // No length is passed in, so the text has to end with a zero unless it fills the whole limit.
    // A null text empties the number.
    bchannel_record *b = GetBChannelRecord(bchannel);
    if (b != nullptr)
        copy_text(b->redirect_number, sizeof(b->redirect_number), text, kText - 1, kText - 1);
}
uint32_t CECC_DChannel::RedirReason(int bchannel)
{
    // The redirection values are kept per channel. Neither binding a call nor clearing one resets
    // them, so they last until they are written again.
    bchannel_record *b = GetBChannelRecord(bchannel);
    return b != nullptr ? b->redir_reason : 0;
}
void CECC_DChannel::RedirReason(int bchannel, uint32_t v)
{
    if (bchannel_record *b = GetBChannelRecord(bchannel))
        b->redir_reason = v;
}
uint32_t CECC_DChannel::RedirCounter(int bchannel)
{
    bchannel_record *b = GetBChannelRecord(bchannel);
    return b != nullptr ? b->redir_counter : 0;
}
void CECC_DChannel::RedirCounter(int bchannel, uint32_t v)
{
    if (bchannel_record *b = GetBChannelRecord(bchannel))
        b->redir_counter = v;
}
uint32_t CECC_DChannel::RedirOrigReason(int bchannel)
{
    bchannel_record *b = GetBChannelRecord(bchannel);
    return b != nullptr ? b->redir_orig_reason : 0;
}
void CECC_DChannel::RedirOrigReason(int bchannel, uint32_t v)
{
    if (bchannel_record *b = GetBChannelRecord(bchannel))
        b->redir_orig_reason = v;
}
int32_t CECC_DChannel::GetOurCrefFromBChannel(int bchannel, CallRefIndex index)
{
    bchannel_record *b = GetBChannelRecord(bchannel);
    // 0 stands both for an invalid channel and for a channel without a call of the wanted kind.
    return b != nullptr ? b->GetOurCRef(index) : 0;
}
// Finds the host's reference for a call the stack knows by its own. The used list is searched from
// the newest call on, and the hold state has to fit the index as well: a match in hold state 2 is
// found as ECC_ACTIVE_CALL. Records start with a stack reference of -1, so -1 does not identify a
// call.
int32_t CECC_DChannel::GetOurCref(int32_t stack_cref, CallRefIndex index)
{
    call_record *r = used_head_;
    for (int guard = 0; r != nullptr && guard < call_rec_count_; ++guard, r = r->next) {
        if (r->stack_cref != stack_cref)
            continue;
        const bool held = Held(r->hold_state);
        const bool active = r->hold_state >= 0 && r->hold_state <= 3;
        if ((index == ECC_ACTIVE_CALL && active) || (index == ECC_HELD_CALL && held))
            return r->cref;
    }
    return 0;
}
const char *CECC_DChannel::GetBChannelDIDNum(int bchannel)
{
    // Gives the channel's own buffer, so the text changes when the channel's number does; a caller
    // that needs it for longer should copy it.
    bchannel_record *b = GetBChannelRecord(bchannel);
    return b != nullptr ? b->number : nullptr;
}
