// Application requests on a trunk port: an application line controls the
// calls of a B-channel with call-control packets (facility 18) that the
// module's event thread hands to the port. Each handler reads its tags,
// checks the channel and call state, calls the protocol's hooks, keeps what
// must be remembered on the B-channel record and answers.
#include <cstring>

#include "ecc_module.h"
#include "ecc_packet.h"
#include "ecc_trace.h"
#include "ecc_dchannel.h"

namespace {

constexpr uint32_t kU8 = ECCTYPE_U8, kU16 = ECCTYPE_U16;
// The cause given to DropCall when ring detection is switched off while a call is still bound to
// the channel; see ProcessRingDetectRequestInternal.
constexpr uint32_t kCauseBusy = 34;

uint32_t tag_int(const args_packet *pa)
{
    // Parses a copy, so that whatever the parser writes into the packet structure cannot disturb
    // the walk over the tags that the caller is in the middle of with TovkIntGetTaggedValues.
    args_packet v = *pa;
    return TovkIntParseTaggedValueInt(&v);
}

// A text tag, cut to max characters and to the room of out, ending at the
// value's own NUL if it has one.
void tag_text(const args_packet *pa, char *out, size_t size, size_t max)
{
    // The length is cut twice: first to the limit of the field, then to the buffer less one byte
    // for the NUL. With max 10 and size 8, a 12-byte tag becomes 10 and then 7, and the NUL goes
    // to out[7]. size must be at least 1, because size - 1 is unsigned and would wrap at 0.
    size_t n = pa->tag_data_len;
    if (n > max)
        n = max;
    if (n > size - 1)
        n = size - 1;
    size_t i = 0;
    const unsigned char *p = pa->tag_data_ptr;
    // A tag without data (null pointer) stops the loop at once and leaves an empty string. The
    // value need not carry a NUL of its own, since n bounds the reads.
    while (i < n && p != nullptr && p[i] != '\0') {
        out[i] = static_cast<char>(p[i]);
        ++i;
    }
    out[i] = '\0';
}

// The four tags naming the other leg of a transfer or divert.
void read_leg(args_packet *pa, channel_info *leg)
{
    // Tags that are absent leave the caller's values alone, so the caller must fill leg
    // beforehand; the transfer and divert handlers preset it with their own module, port and
    // B-channel. The leg's call reference is not taken from a tag.
    while (TovkIntGetTaggedValues(pa) == 1) {
        const int32_t v = static_cast<int32_t>(tag_int(pa));
        switch (pa->tag_id) {
        case ECCTAG_SECOND_CHANNEL_ID: leg->channel = v; break;
        case ECCTAG_SECOND_MODULE_ID: leg->module = v; break;
        case ECCTAG_SECOND_PORT_ID: leg->port = v; break;
        case ECCTAG_SECOND_BCHANNEL_ID: leg->bchannel = v; break;
        default: break;
        }
    }
}

}  // namespace

// ---- Answers ---------------------------------------------------------------------------------

// The module form answers the requesting session directly.
void CECC_DChannel::SendModuleError(args_packet *request, uint32_t code, int error, int bchannel)
{
    // Needs no B-channel record and no running monitor, because the answer goes to the reply
    // address of the request itself. The channel number is masked to 8 bits to fit its tag, so -1
    // would go out as 255.
    EccCmd c(TOVK_VERB_EVENT, ECCEV_COMMAND_ERROR);
    c.Int(ECCTAG_BCHANNEL_ID, kU8, uint32_t(bchannel) & 0xFF)
        .Int(ECCTAG_COMMAND_ID, kU8, code)
        .Int(ECCTAG_ERROR_CODE, ECCTYPE_BOOL, uint32_t(error));
    // The sender is the port's own session address with its facility set to ECC, and the receiver
    // is the session that made the request.
    m_tovk_addr from = ecc_session_addr(lp_);
    from.mm_bFacility = TOVK_FAC_ECC;
    if (!c.ok() || !SendPacket(from, request->reply, c.pa(), false, true))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send ecc error %d, unable to send packet, port %d, module 0x%X",
                 int(ECCEV_COMMAND_ERROR), int(port_), module_);
}

// Reports an error to the line that monitors the B-channel, where SendModuleError answers the
// requester. Without a monitor (notify channel 0, or an address with machine 0) the error is
// dropped silently. The alerting and media handlers use this form.
void CECC_DChannel::SendEccError(int bchannel, uint32_t request, int error)
{
    bchannel_record *b = GetBChannelRecord(bchannel);
    if (b == nullptr || b->notify_channel == 0 || b->notify_addr.mm_bMachine == 0)
        return;
    EccCmd c(TOVK_VERB_EVENT, ECCEV_COMMAND_ERROR);
    c.Int(ECCTAG_BCHANNEL_ID, kU8, uint32_t(bchannel))
        .Int(ECCTAG_COMMAND_ID, kU8, request)
        .Int(ECCTAG_ERROR_CODE, ECCTYPE_BOOL | TOVK_TYPE_SIGNED, uint32_t(error));
    if (!c.ok() || !SendTo(b->notify_addr, c.pa()))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send ecc error %d, unable to send packet, port %d, module 0x%X",
                 int(ECCEV_COMMAND_ERROR), int(port_), module_);
}

// Sends an event that the protocol has already built to the line monitoring the B-channel. The
// packet must hold a formed command, because a tag is appended to it here; a null cmd_ptr is
// refused. The caller's packet is changed by this: its current tag fields are overwritten, and
// sending it a second time would add the channel tag again. False means that there was no monitor,
// or that adding the tag or sending failed.
bool CECC_DChannel::SendEccEvent(int bchannel, args_packet *packet)
{
    bchannel_record *b = GetBChannelRecord(bchannel);
    if (b == nullptr || b->notify_channel == 0 || b->notify_addr.mm_bMachine == 0 || packet->cmd_ptr == nullptr)
        return false;
    // BCHANNEL_ID behind the protocol's command.
    packet->tag_id = ECCTAG_BCHANNEL_ID;
    packet->tag_type = kU8;
    packet->tag_data_len = 0;
    // The number itself is placed in the pointer field, with a data length of 0, instead of the
    // address of a buffer. The pointer must therefore not be followed.
    packet->tag_data_ptr = reinterpret_cast<unsigned char *>(uintptr_t(bchannel));
    // The order matters: if the tag cannot be added, the packet is not sent, so the line does not
    // get an event that lacks its channel number.
    const bool ok = TovkIntFormAddTag(packet) >= 0 && SendTo(b->notify_addr, packet);
    if (!ok)
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send ecc event %d, unable to send packet, port %d, module 0x%X",
                 int(packet->specifier), int(port_), module_);
    return ok;
}

// ---- Entry points -------------------------------------------------------------------------------

void CECC_DChannel::ProcessEccRequest(args_packet *pa, int bchannel)
{
    // Several handlers below use the result of GetBChannelRecord without testing it for null, so
    // they depend on this check having turned away channel numbers that have no record.
    if (!IsValidBchan(bchannel))
        return;  // no answer: the line's wait ends by its time-out
    using Handler = void (CECC_DChannel::*)(args_packet *, int);
    // Indexed by request code, so the position of an entry is its meaning: a new request must
    // stand at exactly its code, below ECCREQ_END_. Slots not filled at the end are null and count
    // as unsupported. Codes 1 and 18 share one handler, which tells them apart by the packet's
    // specifier.
    static const Handler handlers[ECCREQ_END_] = {
        nullptr,
        &CECC_DChannel::ProcessRingDetectRequest,         // 1 RING_DETECT
        &CECC_DChannel::ProcessMakeCallRequest,           // 2 MAKE_CALL
        &CECC_DChannel::ProcessAnswerCallRequest,         // 3 ANSWER_CALL
        nullptr,                                          // 4 DROP_CALL (answers a bool)
        &CECC_DChannel::ProcessBChannelStateRequest,      // 5 BCHANNEL_STATE
        &CECC_DChannel::ProcessSetActiveRequest,          // 6 SET_ACTIVE
        nullptr,                                          // 7 SLAVE_CONNECT: the module's
        nullptr,                                          // 8 MODULE_INFO: the module's
        &CECC_DChannel::ProcessFlashHookRequest,          // 9 FLASH_HOOK
        &CECC_DChannel::ProcessHoldCallRequest,           // 10 HOLD_CALL
        &CECC_DChannel::ProcessRetrieveCallRequest,       // 11 RETRIEVE_CALL
        &CECC_DChannel::ProcessCompleteTransferRequest,   // 12 COMPLETE_TRANSFER
        &CECC_DChannel::ProcessGetCapabilitiesRequest,    // 13 GET_CAPABILITIES
        &CECC_DChannel::ProcessGetProtocolRequest,        // 14 GET_PROTOCOL
        &CECC_DChannel::ProcessDivertCallRequest,         // 15 DIVERT_CALL
        &CECC_DChannel::ProcessForwardDivertRequest,      // 16 FORWARD_DIVERT
        &CECC_DChannel::ProcessSendAlertingRequest,       // 17 SEND_ALERTING
        &CECC_DChannel::ProcessRingDetectRequest,         // 18 STATIC_RING_DETECT
        &CECC_DChannel::ProcessNegotiateMediaRequest,     // 19 NEGOTIATE_MEDIA
        &CECC_DChannel::ProcessEventFilterRequest,        // 20 EVENT_FILTER
        &CECC_DChannel::ProcessSetCapabilitiesRequest,    // 21 SET_CAPABILITIES
        &CECC_DChannel::ProcessSetUserSIPHeadersRequest,  // 22 SET_USER_SIP_HEADERS
        &CECC_DChannel::ProcessGetSIPHeadersRequest,      // 23 GET_SIP_HEADERS
    };
    const uint32_t code = pa->specifier;
    // The range test must come first, since the code is taken from the packet and indexes the
    // table. DROP_CALL is let through although its slot is null, because its handler returns bool
    // and does not fit the Handler type. Code 7, for example, has a null slot and is not
    // DROP_CALL, so it is answered with ECCERR_UNSUPPORTED.
    const bool known = code < ECCREQ_END_ && (handlers[code] != nullptr || code == ECCREQ_DROP_CALL);
    if (!known) {
        SendModuleError(pa, code, ECCERR_UNSUPPORTED, bchannel);
        return;
    }
    // Done before the handler runs, as ProcessEccStart also does before it registers a monitor.
    // Unsupported codes have returned by now and do not reach it.
    CheckAppSessionAddress(bchannel, pa->reply);
    if (code == ECCREQ_DROP_CALL)
        (void)ProcessDropCallRequest(pa, bchannel);
    else
        (this->*handlers[code])(pa, bchannel);
}

// Starts the event monitor of a line on this B-channel. It stores where events are to go and then
// answers with a snapshot of the channel, so that a line joining in the middle of a call knows the
// state from which later events continue. Modes other than the event monitor get no further than
// the session address check.
void CECC_DChannel::ProcessEccStart(args_packet *pa, int bchannel)
{
    bchannel_record *b = GetBChannelRecord(bchannel);
    if (b == nullptr)
        return;
    CheckAppSessionAddress(bchannel, pa->reply);
    if (pa->specifier != ECCMODE_EVENT_MONITOR)
        return;
    // These defaults hold when a tag is absent: no automatic reset, and remote answer on. A
    // missing channel stays 0 and ends the start without an answer, because the senders of events
    // read notify channel 0 as no monitor.
    uint32_t channel = 0;
    bool auto_reset = false, remote_answer = true;
    while (TovkIntGetTaggedValues(pa) == 1) {
        switch (pa->tag_id) {
        case ECCTAG_CHANNEL_ID: channel = tag_int(pa); break;
        case ECCTAG_AUTO_RESET: auto_reset = tag_int(pa) != 0; break;
        case ECCTAG_SD_REMOTE_ANSWER_HACK: remote_answer = tag_int(pa) != 0; break;
        default: break;
        }
    }
    if (channel == 0)
        return;
    b->SetNotifyAddr(&pa->reply, static_cast<int32_t>(channel), auto_reset, remote_answer);
    const int32_t state = b->GetState();
    EccCmd c(TOVK_VERB_EVENT, ECCEV_EVENT_MONITOR_STARTED);
    c.Int(ECCTAG_BCHANNEL_ID, kU8, uint32_t(bchannel))
        .Int(ECCTAG_BCHANNEL_STATE, kU8, uint32_t(state))
        .Int(ECCTAG_BCHANNEL_ENABLED, ECCTYPE_BOOL, b->IncomingEnabled() ? 1 : 0)
        .Int(ECCTAG_NEEDS_CALL_PROGRESS, kU8, uint32_t(NeedsCallProgressAnalysis(bchannel)))
        .Int(ECCTAG_CALLS_ON_HOLD, ECCTYPE_U32, uint32_t(b->calls_on_hold));
    // On a channel without a call, the snapshot tells how the last one ended: the causes kept on
    // the record and the advice-of-charge values. They read zero after
    // ProcessRingDetectRequestInternal has dropped a call while disabling detection.
    if (state == VSMI_IDLE || state == VSMI_OUT_OF_SERVICE) {
        c.Int(ECCTAG_IDLE_CAUSE, kU16, b->idle_cause)
            .Int(ECCTAG_IDLE_SUBCAUSE, kU16, b->idle_subcause)
            .Int(ECCTAG_IDLE_CAUSE_LOCATION, kU16, b->idle_location)
            .Int(ECCTAG_AOC_TYPE, kU8, b->aoc.type)
            .Int(ECCTAG_AOC_CURRENCY_MULTI, kU8, b->aoc.currency_multiplier)
            .Int(ECCTAG_AOC_CHARGE, ECCTYPE_U32, uint32_t(b->aoc.charge));
    } else if (state == VSMI_INCOMING_STARTED || state == VSMI_INCOMING_ALERTING) {
        // A call is already coming in, so the line missed the event that announced it. The
        // numbers, redirection data and transport are therefore taken from the call's own record
        // and sent along with the state.
        const int32_t active = b->GetOurCRef(ECC_ACTIVE_CALL);
        call_record *r = GetCallRecord(active);
        if (r == nullptr) {
            EccTrace(ECC_TRACE_L4L3, ECC_TRACE_ERROR, "Unable to find call record cref:0x%08X", active);
            return;
        }
        const call_info &i = r->info;
        c.Text(ECCTAG_CALLED_PARTY, i.called, ECC_MAX_NUMBER)
            .Text(ECCTAG_CALLING_PARTY, i.calling, ECC_MAX_NUMBER)
            .Text(ECCTAG_ORIGINAL_PARTY, i.orig_called, ECC_MAX_NUMBER)
            .Text(ECCTAG_REDIRECT_PARTY, i.redirecting, ECC_MAX_NUMBER)
            .Text(ECCTAG_CALLED_PARTY_SUB_ADDR, i.called_sub, ECC_MAX_NUMBER)
            .Text(ECCTAG_CALLING_PARTY_SUB_ADDR, i.calling_sub, ECC_MAX_NUMBER)
            .Int(ECCTAG_PRESENTATION, kU8, i.presentation)
            .Int(ECCTAG_SCREENING, kU8, i.screening)
            .Int(ECCTAG_REDIRECT_REASON, kU8, uint32_t(i.redirect_reason))
            .Int(ECCTAG_REDIRECT_ORIGINAL_REASON, kU8, uint32_t(i.redirect_orig_reason))
            .Int(ECCTAG_REDIRECT_COUNTER, kU8, uint32_t(i.redirect_counter))
            .Text(ECCTAG_REFERRED_ID, i.referred_by, ECC_MAX_REFERRED_ID)
            .Int(ECCTAG_TRANSPORT_TYPE, kU16, uint32_t(i.transport))
            .Int(ECCTAG_FAX_MEDIA_FEATURE_TAG, ECCTYPE_I16, uint32_t(i.fax_media_feature_tag));
    }
    if (!c.ok()) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "Unable to send start monitor, unable to form command, port %d, module 0x%X", int(port_), module_);
        return;
    }
    if (!SendTo(pa->reply, c.pa()))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "Unable to send start monitor, unable to send command, port %d, module 0x%X", int(port_), module_);
}

// Ends the event monitor. The CHANNEL_ID tag must be present and non-zero, but its value is not
// used for anything else.
void CECC_DChannel::ProcessEccFinish(args_packet *pa, int bchannel)
{
    bchannel_record *b = GetBChannelRecord(bchannel);
    if (b == nullptr || pa->specifier != ECCMODE_EVENT_MONITOR)
        return;
    uint32_t channel = 0;
    while (TovkIntGetTaggedValues(pa) == 1)
        if (pa->tag_id == ECCTAG_CHANNEL_ID)
            channel = tag_int(pa);
    if (channel == 0)
        return;
    // The registration goes first, so from here on SendEccEvent and SendEccError find no monitor.
    // That is why the confirmation below is sent to the request's reply address and not to the
    // address on the record.
    b->SetNotifyAddr(nullptr, 0, false, false);
    EccCmd c(TOVK_VERB_EVENT, ECCEV_EVENT_MONITOR_FINISHED);
    c.Int(ECCTAG_BCHANNEL_ID, kU8, uint32_t(bchannel));
    if (!c.ok()) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "Unable to send finish monitor, unable to form command, port %d, module 0x%X", int(port_), module_);
        return;
    }
    if (!SendTo(pa->reply, c.pa()))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "Unable to send finish monitor, unable to send command, port %d, module 0x%X", int(port_), module_);
}

// Cleans up a B-channel when the application session that used it has gone away. The number
// kPortWatchBChannel stands for the port's watcher and takes its own path. For other channels the
// address must match the stored one byte for byte, so the closing of some other session leaves the
// call and the ring detection here untouched.
void CECC_DChannel::ProcessHostSessionClose(int bchannel, m_tovk_addr address)
{
    if (bchannel == kPortWatchBChannel) {
        ProcessPortSessionClose(address);
        return;
    }
    bchannel_record *b = GetBChannelRecord(bchannel);
    if (b == nullptr || std::memcmp(&b->context_addr, &address, sizeof(address)) != 0)
        return;
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "Client disconnect detected. Module 0x%X, Port 0x%X, BChannel 0x%X",
             module_, port_, unsigned(bchannel));
    // The owner is forgotten first, then the call is reset, ring detection is disabled and the
    // monitor is removed. The reset gets no packet and so uses cause and subcause 0. Disabling
    // detection also drops a call that is still bound to the channel after the reset.
    b->context_handle = 0;
    std::memset(&b->context_addr, 0, sizeof(b->context_addr));
    ProcessResetCallRequest(nullptr, bchannel);
    int err = 0;
    (void)ProcessRingDetectRequestInternal(0, true, "", bchannel, ECCREQ_RING_DETECT, 0, 0, &err);
    b->SetNotifyAddr(nullptr, 0, false, false);
}

// ---- Ring detection -------------------------------------------------------------------------------

void CECC_DChannel::ProcessRingDetectRequest(args_packet *pa, int bchannel)
{
    // Reads the options of both the normal and the static form. Without a RING_MODE tag detection
    // is enabled; only a RING_MODE of 0 disables it. Success is not answered here, and a failure
    // goes back to the requester.
    char address[kText] = "";
    bool disable = false;
    uint32_t dsp = 0;
    uint8_t fax = 0, ipv6 = 0;
    while (TovkIntGetTaggedValues(pa) == 1) {
        switch (pa->tag_id) {
        case ECCTAG_CALLED_PARTY: tag_text(pa, address, sizeof(address), ECC_MAX_NUMBER); break;
        case ECCTAG_RING_MODE: disable = tag_int(pa) == 0; break;
        case ECCTAG_CHANNEL_ID: dsp = tag_int(pa); break;
        case ECCTAG_FAX_PASSTHROUGH: fax = static_cast<uint8_t>(tag_int(pa)); break;
        case ECCTAG_IPV6_SUPPORTED: ipv6 = static_cast<uint8_t>(tag_int(pa)); break;
        default: break;
        }
    }
    // Preset because the internal routine can return false without writing an error, as it does
    // when the channel has no record.
    int err = ECCERR_INVALID_STATE;
    if (!ProcessRingDetectRequestInternal(dsp, disable, address, bchannel, pa->specifier, fax, ipv6, &err))
        SendModuleError(pa, pa->specifier, err, bchannel);
}

// Switches detection on or off for one B-channel. ProcessRingDetectRequest uses it for requests,
// and ProcessHostSessionClose uses it to disable detection without a packet, which is why it
// returns its error instead of sending it.
bool CECC_DChannel::ProcessRingDetectRequestInternal(uint32_t dsp, bool disable, const char *address, int bchannel,
                                                     uint32_t request, uint8_t fax, uint8_t ipv6, int *err)
{
    bchannel_record *b = GetBChannelRecord(bchannel);
    if (b == nullptr)
        return false;
    b->reject = disable;
    const int32_t active = b->GetOurCRef(ECC_ACTIVE_CALL);
    // Disabling also ends static mode and wipes the divert data, so the redirect counter and the
    // original reason that ProcessDivertCallRequestInternal builds up start again from zero.
    if (disable) {
        b->number[0] = '\0';
        b->static_rd_address[0] = '\0';
        b->fax_passthrough = 0;
        b->ring_detection_active = false;
        b->redirect_number[0] = '\0';
        b->redir_reason = b->redir_orig_reason = b->redir_counter = 0;
        b->static_rd_action = false;
        if (active != 0) {
            int e = 0;
            (void)DropCall(active, kCauseBusy, &e);
            // These are values that ProcessEccStart reports for an idle channel. They are cleared
            // after the drop, so that what the channel holds from earlier calls is not carried
            // into the next monitor start.
            std::memset(&b->aoc, 0, sizeof(b->aoc));
            b->idle_cause = b->idle_subcause = b->idle_location = 0;
            b->media_type = 0;
        }
        b->dsp_channel = 0;
        return true;
    }
    // The number is cut to the field less one byte, which leaves room for the NUL written at index
    // n.
    const size_t n = strnlen(address != nullptr ? address : "", sizeof(b->number) - 1);
    std::memcpy(b->number, address, n);
    b->number[n] = '\0';
    b->fax_passthrough = fax;
    b->ipv6_supported = ipv6;
    b->dsp_channel = dsp;
    bool ok = true;
    // static_rd_action still has its value from earlier requests here, since it is set further
    // down. A first static request therefore calls EnableRingDetect. A repeat during a call skips
    // it and only renews the stored values, while a repeat with no call on the channel enables it
    // again.
    if (!(b->static_rd_action && active != 0))
        ok = EnableRingDetect(active, bchannel, fax, ipv6, err);
    // This test does no more than trace. By now the number, the DSP channel and the fax and IPv6
    // options of the new request have replaced the old ones.
    if (b->ring_detection_active)
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING,
                 "Double enable of ring detection (ignored), bchannel %d, port %d, module 0x%X", bchannel, int(port_),
                 module_);
    b->ring_detection_active = true;
    // Static mode sticks: once set, a later plain RING_DETECT does not clear it, only a disable
    // does. With static_rd_mode_ on, a plain request turns it on as well.
    if (request == ECCREQ_STATIC_RING_DETECT || static_rd_mode_)
        b->static_rd_action = true;
    // A copy of its own is needed because ProcessMakeCallRequest stores the called number in
    // b->number too. An outbound call thus replaces b->number but leaves the static detection
    // address as it was.
    if (b->static_rd_action)
        std::memcpy(b->static_rd_address, b->number, sizeof(b->static_rd_address));
    return ok;
}

// ---- Outbound calls ------------------------------------------------------------------------------------

void CECC_DChannel::ProcessMakeCallRequest(args_packet *pa, int bchannel)
{
    // Starts an outbound call, or parks it while the port is out of service. The state is checked
    // before the tags are read, the call is made or parked next, and the call parameters are
    // stored on the record after that has worked.
    bchannel_record *b = GetBChannelRecord(bchannel);
    int err = ECCERR_INVALID_STATE;
    const int32_t active = b->GetOurCRef(ECC_ACTIVE_CALL);
    // Tested ahead of the general state check, so that a line calling again too soon learns that
    // the old call is still clearing, instead of getting the plain invalid state error.
    if (active != 0 && IsClearing(active)) {
        SendModuleError(pa, pa->specifier, ECCERR_CALL_CLEARING, bchannel);
        return;
    }
    const int32_t state = b->GetState();
    // Out of service is accepted only when a waiting time is configured. With a timeout of 0 the
    // request fails at once with ECCERR_INVALID_STATE.
    const bool delayed = state == VSMI_OUT_OF_SERVICE && config_.wait_for_service_timeout != 0;
    if (state != VSMI_IDLE && !delayed) {
        SendModuleError(pa, pa->specifier, err, bchannel);
        return;
    }
    char called[kText] = "", calling[kText] = "", name[ECC_MAX_NAME + 1] = "";
    uint8_t presentation = 0, screening = 0, fax = 0, retry = 0;
    bool enquiry = false;
    uint32_t protocol = 1, fallback = 0;
    // name_set starts at -1 so that an absent character set tag can be told from a character set
    // numbered 0. ProcessAnswerCallRequest presets its own name in the same way.
    int32_t call_type = 0, ie_count = 0, ie_length = 0, transport = 0, tag = 0, name_set = -1;
    uint8_t ie[sizeof(b->ie_data)] = {};
    uint8_t ovr[4] = {};
    while (TovkIntGetTaggedValues(pa) == 1) {
        switch (pa->tag_id) {
        case ECCTAG_CALLED_PARTY: tag_text(pa, called, sizeof(called), ECC_MAX_NUMBER); break;
        case ECCTAG_CALLING_PARTY: tag_text(pa, calling, sizeof(calling), ECC_MAX_NUMBER); break;
        case ECCTAG_PRESENTATION: presentation = static_cast<uint8_t>(tag_int(pa)); break;
        case ECCTAG_SCREENING: screening = static_cast<uint8_t>(tag_int(pa)); break;
        case ECCTAG_ENQUIRY: enquiry = tag_int(pa) != 0; break;
        case ECCTAG_CALL_PROTOCOL: protocol = tag_int(pa); break;
        case ECCTAG_CALL_TYPE: call_type = static_cast<int32_t>(tag_int(pa)); break;
        // Written straight to the record, unlike the other values, which wait in locals until the
        // call is accepted. MakeCallEx has no parameter for it.
        case ECCTAG_CHANNEL_ID: b->dsp_channel = tag_int(pa); break;
        case ECCTAG_IE_COUNT: ie_count = static_cast<int32_t>(tag_int(pa)); break;
        case ECCTAG_IE_DATA: {
            // Longer data is cut to the local buffer, whose size is taken from the record's
            // ie_data, so the copy into the record at the end fits as well. ie_length is the
            // length after the cut.
            const uint32_t n = pa->tag_data_len < sizeof(ie) ? pa->tag_data_len : uint32_t(sizeof(ie));
            if (pa->tag_data_ptr != nullptr)
                std::memcpy(ie, pa->tag_data_ptr, n);
            ie_length = static_cast<int32_t>(n);
            break;
        }
        case ECCTAG_NAME_IDENT: tag_text(pa, name, sizeof(name), ECC_MAX_NAME); break;
        case ECCTAG_NAME_CHAR_SET: name_set = static_cast<int32_t>(tag_int(pa)); break;
        case ECCTAG_OVERRIDE_CALLING_PLAN: ovr[0] = static_cast<uint8_t>(tag_int(pa)); break;
        case ECCTAG_OVERRIDE_CALLING_TYPE: ovr[1] = static_cast<uint8_t>(tag_int(pa)); break;
        case ECCTAG_OVERRIDE_CALLED_PLAN: ovr[2] = static_cast<uint8_t>(tag_int(pa)); break;
        case ECCTAG_OVERRIDE_CALLED_TYPE: ovr[3] = static_cast<uint8_t>(tag_int(pa)); break;
        case ECCTAG_FAX_PASSTHROUGH: fax = static_cast<uint8_t>(tag_int(pa)); break;
        case ECCTAG_TRANSPORT_TYPE: transport = static_cast<int32_t>(tag_int(pa)); break;
        // Goes through a signed 16-bit type so that negative values survive: 0xFFFF is kept as -1
        // and not as 65535. ProcessEccStart sends the tag back with a signed 16-bit type too.
        case ECCTAG_FAX_MEDIA_FEATURE_TAG: tag = static_cast<int16_t>(tag_int(pa)); break;
        case ECCTAG_FALLBACK_RTP_REINVITE: fallback = tag_int(pa); break;
        case ECCTAG_RETRY_NUMBER: retry = static_cast<uint8_t>(tag_int(pa)); break;
        default: break;
        }
    }
    NAME_INFO ni{};
    std::memcpy(ni.name, name, sizeof(name));
    ni.char_set = name_set;
    bool ok;
    if (!delayed) {
        int32_t cref = 0;
        ok = MakeCallEx(&cref, bchannel, called, calling, presentation, screening, true, enquiry, call_type, ie_count,
                        ie_length, ie, &err, &ni, ovr[0], ovr[1], ovr[2], ovr[3], protocol, fax, transport, tag,
                        fallback, retry);
    } else {
        // Delayed make call: the call waits (the channel shows it as
        // outgoing started) until the layers come back or its time runs out.
        ReactivatePort();
        // A placeholder call that holds the channel: it has a reference, a state and a timer, but
        // nothing has been dialled. CompleteDelayedMakeCallRequest later removes it and makes the
        // real call from the values stored below. If no reference is free, err still holds
        // ECCERR_INVALID_STATE.
        const int32_t cref = GetNewCall();
        ok = cref != 0;
        if (ok) {
            BindCall(cref, bchannel);
            SetCallState(cref, VSMI_WAIT_FOR_SERVICE);
            // The configured value is multiplied by 1000 for the timer, so a setting of 30 gives
            // 30000.
            SetTimer(cref, static_cast<uint32_t>(config_.wait_for_service_timeout) * 1000u);
        }
    }
    if (!ok) {
        SendModuleError(pa, pa->specifier, err, bchannel);
        return;
    }
    // From here on the parameters are kept for both paths, as CompleteDelayedMakeCallRequest and
    // RedialOutbound dial again from them without a packet. A parameter added to MakeCallEx has to
    // be stored here too, or those two would call with a stale value. The local text buffers must
    // be at least as large as the record's fields, because whole fields are copied.
    b->call_protocol = protocol;
    std::memcpy(b->number, called, sizeof(b->number));
    std::memcpy(b->calling, calling, sizeof(b->calling));
    b->screening = screening;
    b->presentation = presentation;
    b->flag = 1;
    b->enquiry = enquiry ? 1 : 0;
    b->call_type = call_type;
    b->ie_count = ie_count;
    b->ie_length = ie_length;
    std::memcpy(b->ie_data, ie, sizeof(b->ie_data));
    std::memcpy(b->name, name, sizeof(b->name));
    b->name_char_set = name_set;
    b->override_calling_plan = ovr[0];
    b->override_calling_type = ovr[1];
    b->override_called_plan = ovr[2];
    b->override_called_type = ovr[3];
    b->fax_passthrough = fax;
    b->transport = transport;
    b->fax_media_feature_tag = tag;
    b->fallback_rtp_reinvite = fallback;
    b->retry_number = retry;
}

namespace {

// Rebuilds the name structure for MakeCallEx from the record. It is returned by value, so the
// callers hold their own copy while the call is being made.
NAME_INFO kept_name(const CECC_DChannel::bchannel_record *b)
{
    NAME_INFO ni{};
    std::memcpy(ni.name, b->name, sizeof(b->name));
    ni.char_set = b->name_char_set;
    return ni;
}

}  // namespace

// Makes the call that ProcessMakeCallRequest parked, using the parameters kept on the record. It
// must not run before they have been stored, since it has no packet to read them from.
void CECC_DChannel::CompleteDelayedMakeCallRequest(int bchannel)
{
    bchannel_record *b = GetBChannelRecord(bchannel);
    if (b == nullptr)
        return;
    const int32_t waiting = b->GetOurCRef(ECC_ACTIVE_CALL);
    if (call_record *r = GetCallRecord(waiting)) {
        // The placeholder is taken down before the real call is made. Its timer stops first, so it
        // cannot run out for a call that is gone. Then the link is cut on both sides, on the
        // channel and in the call record, and the call is cleared last. r must not be used after
        // ClearCall.
        ClearTimer(waiting);
        b->ClearOurCRef(waiting);
        r->bchannel = -1;
        ClearCall(waiting);
    }
    const NAME_INFO ni = kept_name(b);
    int32_t cref = 0;
    int err = 0;
    if (!MakeCallEx(&cref, bchannel, b->number, b->calling, b->presentation, b->screening, true, b->enquiry != 0,
                    b->call_type, b->ie_count, b->ie_length, b->ie_data, &err, &ni, b->override_calling_plan,
                    b->override_calling_type, b->override_called_plan, b->override_called_type, b->call_protocol,
                    b->fax_passthrough, b->transport, b->fax_media_feature_tag, b->fallback_rtp_reinvite,
                    b->retry_number)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "Unable to makecall after service recover, bchannel %d, port %d, module 0x%X", bchannel, int(port_),
                 module_);
        // No request is left to answer at this point, so the failure reaches the line as a channel
        // notification. The cause is stored first, so that it is in place when the notification is
        // made.
        b->idle_cause = 1001;
        NotifyBChannel(bchannel, 1);
    }
}

// Dials the channel's last outbound call again from the values ProcessMakeCallRequest kept. It
// does nothing unless the channel is idle, so it cannot disturb a call in progress. A failure is
// passed on as a channel notification, because there is no request to answer.
void CECC_DChannel::RedialOutbound(int bchannel)
{
    bchannel_record *b = GetBChannelRecord(bchannel);
    if (b == nullptr || b->GetState() != VSMI_IDLE)
        return;
    const NAME_INFO ni = kept_name(b);
    int32_t cref = 0;
    int err = 0;
    // Takes the place of the stored call type for this attempt. b->call_type itself keeps the
    // value that the application asked for.
    constexpr int32_t kRedialCallType = 100;
    if (!MakeCallEx(&cref, bchannel, b->number, b->calling, b->presentation, b->screening, true, b->enquiry != 0,
                    kRedialCallType, b->ie_count, b->ie_length, b->ie_data, &err, &ni, b->override_calling_plan,
                    b->override_calling_type, b->override_called_plan, b->override_called_type, b->call_protocol,
                    b->fax_passthrough, b->transport, b->fax_media_feature_tag, b->fallback_rtp_reinvite,
                    b->retry_number))
        NotifyBChannel(bchannel, 1);
}

// ---- Answer, drop, reset, alerting ------------------------------------------------------------------------

void CECC_DChannel::ProcessAnswerCallRequest(args_packet *pa, int bchannel)
{
    // Answers an incoming call. The tags are read first and the state is judged afterwards, so the
    // order of the tags in the packet has no influence on the outcome, apart from a repeated tag,
    // where the last one counts.
    bchannel_record *b = GetBChannelRecord(bchannel);
    NAME_INFO ni{};
    ni.char_set = -1;
    CONNECTED_NUM cn{};
    uint8_t fax = 0;
    uint32_t answer = 0;
    while (TovkIntGetTaggedValues(pa) == 1) {
        switch (pa->tag_id) {
        case ECCTAG_NAME_IDENT: tag_text(pa, ni.name, sizeof(ni.name), ECC_MAX_NAME); break;
        case ECCTAG_NAME_CHAR_SET: ni.char_set = static_cast<int32_t>(tag_int(pa)); break;
        case ECCTAG_CONNECTED_NUM: tag_text(pa, cn.number, sizeof(cn.number), ECC_MAX_CONNECTED_NUM); break;
        case ECCTAG_CONNECTED_NUM_TYPE: cn.type = static_cast<uint8_t>(tag_int(pa)); break;
        case ECCTAG_CONNECTED_NUM_PLAN: cn.plan = static_cast<uint8_t>(tag_int(pa)); break;
        case ECCTAG_CONNECTED_NUM_PRESENTATION: cn.presentation = static_cast<uint8_t>(tag_int(pa)); break;
        case ECCTAG_CONNECTED_NUM_SCREENING: cn.screening = static_cast<uint8_t>(tag_int(pa)); break;
        case ECCTAG_FAX_PASSTHROUGH: fax = static_cast<uint8_t>(tag_int(pa)); break;
        case ECCTAG_ANSWER_CODE: answer = tag_int(pa); break;
        default: break;
        }
    }
    const int32_t state = b->GetState();
    const int32_t active = b->GetOurCRef(ECC_ACTIVE_CALL);
    // Passes an alerting incoming call or one that is already active, and in both cases demands a
    // call record that is not clearing. An active channel whose call is being cleared therefore
    // gets an error and not the silent return below.
    if ((state != VSMI_INCOMING_ALERTING && state != VSMI_ACTIVE) || GetCallRecord(active) == nullptr ||
        IsClearing(active)) {
        SendModuleError(pa, pa->specifier, ECCERR_INVALID_STATE, bchannel);
        return;
    }
    // A second answer to a call that is already up is no error: nothing is sent, and the requester
    // gets no error packet.
    if (state == VSMI_ACTIVE)
        return;
    if (GetDIDMode() == 1) {
        // Post-connect DID: the call was answered locally already.
        CALL_EVENT e;
        // The event is built here and handed to ProcessCallEvent, so the change to active takes
        // the path of call events and not a shortcut. Fields other than code and cref read as
        // zero. The name, connected number, fax option and answer code from the packet are not
        // used in this mode.
        std::memset(&e, 0, sizeof(e));
        e.code = VSMI_ACTIVE;
        e.cref = active;
        ProcessCallEvent(&e);
        return;
    }
    int err = ECCERR_INVALID_STATE;
    if (!AnswerCallEx(active, bchannel, answer, &err, &ni, &cn, fax))
        SendModuleError(pa, pa->specifier, err, bchannel);
}

// Ends the channel's call on request. It may be called with a null packet; then the causes are 0,
// no error is sent, and the return value alone tells the result. A missing record returns false
// without an answer.
bool CECC_DChannel::ProcessDropCallRequest(args_packet *pa, int bchannel)
{
    bchannel_record *b = GetBChannelRecord(bchannel);
    if (b == nullptr)
        return false;
    int err = 7;
    const int32_t state = b->GetState();
    const int32_t active = b->GetOurCRef(ECC_ACTIVE_CALL);
    bool ok = false;
    // There is nothing to drop in these states, so the request counts as done. An application can
    // thus drop without first checking whether the far end has already hung up.
    if (state == VSMI_IDLE || state == VSMI_INVALID || state == VSMI_OUT_OF_SERVICE) {
        ok = true;
    } else if (state == VSMI_IDLE_ON_TIMER) {
        if (GetCallRecord(active) != nullptr) {
            // The call is waiting out its timer on the way to idle, and the drop cuts that wait
            // short. Stop the timer, set idle and notify the line before clearing the call,
            // because those steps work through the call reference that ClearCall gives up.
            ClearTimer(active);
            SetCallState(active, VSMI_IDLE);
            NotifyLP(active, 1);
            ClearCall(active);
            ok = true;
        }
    } else if (GetCallRecord(active) != nullptr) {
        uint32_t cause = 0, subcause = 0;
        if (pa != nullptr)
            while (TovkIntGetTaggedValues(pa) == 1) {
                if (pa->tag_id == ECCTAG_IDLE_CAUSE)
                    cause = tag_int(pa);
                else if (pa->tag_id == ECCTAG_IDLE_SUBCAUSE)
                    subcause = tag_int(pa);
            }
        // The flag is set by ProcessSendAlertingRequest when the call moves from started to
        // alerting. Reporting success here leaves the new call ringing without sending the line an
        // error for its drop.
        if (state == VSMI_INCOMING_ALERTING && b->incoming_alerting_pending) {
            // The line has not yet seen this call: its drop was meant for
            // the call before.
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING,
                     "Ignoring DROP_CALL request due to pending incoming call, bchannel %d, port %d, module 0x%X",
                     bchannel, int(port_), module_);
            ok = true;
        } else {
            // The hang-up is marked as manual only when the drop was accepted, so a refused drop
            // leaves the flag as it was.
            ok = DropCallEx(active, cause, &err, subcause);
            if (ok)
                b->manual_hangup = true;
        }
    }
    if (!ok && pa != nullptr)
        SendModuleError(pa, ECCREQ_DROP_CALL, err, bchannel);
    return ok;
}

// Works like a drop but with fewer questions: the channel state is not looked at, a call record is
// enough, and the pending incoming call test is left out. Nothing is answered, whatever the
// result. ProcessHostSessionClose calls it with a null packet, which gives cause and subcause 0.
void CECC_DChannel::ProcessResetCallRequest(args_packet *pa, int bchannel)
{
    bchannel_record *b = GetBChannelRecord(bchannel);
    if (b == nullptr)
        return;
    const int32_t active = b->GetOurCRef(ECC_ACTIVE_CALL);
    if (GetCallRecord(active) == nullptr)
        return;
    uint32_t cause = 0, subcause = 0;
    if (pa != nullptr)
        while (TovkIntGetTaggedValues(pa) == 1) {
            if (pa->tag_id == ECCTAG_IDLE_CAUSE)
                cause = tag_int(pa);
            else if (pa->tag_id == ECCTAG_IDLE_SUBCAUSE)
                subcause = tag_int(pa);
        }
    int err = 0;
    if (ResetCall(active, cause, &err, subcause))
        b->manual_hangup = true;
}

// Moves an incoming call to alerting and tells the network. Errors go to the monitoring line
// through SendEccError, so without a monitor they appear only in the trace.
void CECC_DChannel::ProcessSendAlertingRequest(args_packet *pa, int bchannel)
{
    bchannel_record *b = GetBChannelRecord(bchannel);
    const int32_t active = b->GetOurCRef(ECC_ACTIVE_CALL);
    call_record *r = GetCallRecord(active);
    if (r == nullptr) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to Send Alerting (call active), port %d, module 0x%X",
                 int(port_), module_);
        SendEccError(bchannel, pa->specifier, ECCERR_INVALID_STATE);
        return;
    }
    // The pending flag is raised only on the step from started to alerting. A repeated request
    // finds the call already alerting and leaves the flag alone, so it does not make
    // ProcessDropCallRequest ignore drops again.
    if (r->state == VSMI_INCOMING_STARTED) {
        r->state = VSMI_INCOMING_ALERTING;
        b->incoming_alerting_pending = true;
    }
    // In this DID mode the call has been answered already, as ProcessAnswerCallRequest also
    // assumes, so the change of state above is all that happens and no alerting goes out.
    if (GetDIDMode() == 1)
        return;
    if (!SendAlerting(active, GetVSMIBChannel(bchannel))) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to Send Alerting, port %d, module 0x%X", int(port_),
                 module_);
        SendEccError(bchannel, pa->specifier, ECCERR_PROTOCOL);
    }
}

// ---- State and supplementary services -----------------------------------------------------------------------

void CECC_DChannel::ProcessBChannelStateRequest(args_packet *pa, int bchannel)
{
    (void)SendStateChangeEvent(pa->reply, bchannel);
}

// Lets the application declare an outgoing call connected while it is still alerting. On an active
// channel the request is accepted silently; in other states, or without a call, it is refused with
// ECCERR_INVALID_STATE.
void CECC_DChannel::ProcessSetActiveRequest(args_packet *pa, int bchannel)
{
    bchannel_record *b = GetBChannelRecord(bchannel);
    const int32_t state = b->GetState();
    const int32_t active = b->GetOurCRef(ECC_ACTIVE_CALL);
    if (state == VSMI_ACTIVE)
        return;
    if (state == VSMI_OUTGOING_ALERTING && active != 0) {
        const bool ok = SetActive(active, bchannel);
        // The record is looked up after the protocol hook has run and not before, so a record that
        // no longer exists by then is traced instead of being changed.
        if (GetCallRecord(active) == nullptr)
            EccTrace(ECC_TRACE_L4L3, ECC_TRACE_ERROR, "Unable to find call record cref:0x%08X", active);
        else
            SetCallState(active, VSMI_ACTIVE);
        if (!ok)
            SendModuleError(pa, pa->specifier, ECCERR_INVALID_STATE, bchannel);
        return;
    }
    SendModuleError(pa, pa->specifier, ECCERR_INVALID_STATE, bchannel);
}

// A flash hook needs an outgoing call that has at least started, or an active one. The protocol is
// asked only if the state fits, and a refusal by either gives the requester the same
// ECCERR_INVALID_STATE.
void CECC_DChannel::ProcessFlashHookRequest(args_packet *pa, int bchannel)
{
    bchannel_record *b = GetBChannelRecord(bchannel);
    const int32_t state = b->GetState();
    const int32_t active = b->GetOurCRef(ECC_ACTIVE_CALL);
    const bool fits = (state == VSMI_OUTGOING_ALERTING || state == VSMI_ACTIVE || state == VSMI_OUTGOING_STARTED) &&
                      active != 0;
    if (!fits || !SendFlashHook(active, 0))
        SendModuleError(pa, pa->specifier, ECCERR_INVALID_STATE, bchannel);
}

// Asks the protocol to hold the active call. The error code tells the requester who refused:
// ECCERR_INVALID_STATE means that there was no call, ECCERR_PROTOCOL that the protocol hook turned
// it down. Retrieve, transfer and forward divert follow the same pattern.
void CECC_DChannel::ProcessHoldCallRequest(args_packet *pa, int bchannel)
{
    const int32_t active = GetOurCrefFromBChannel(bchannel, ECC_ACTIVE_CALL);
    if (active == 0) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send Hold(no call), port %d, module 0x%X",
                 int(port_), module_);
        SendModuleError(pa, pa->specifier, ECCERR_INVALID_STATE, bchannel);
    } else if (!SendHold(active, bchannel)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send Hold, port %d, module 0x%X", int(port_),
                 module_);
        SendModuleError(pa, pa->specifier, ECCERR_PROTOCOL, bchannel);
    }
}

// The counterpart of hold. It works on the held call reference, so an active call on the same
// channel neither helps nor hinders it here.
void CECC_DChannel::ProcessRetrieveCallRequest(args_packet *pa, int bchannel)
{
    const int32_t held = GetOurCrefFromBChannel(bchannel, ECC_HELD_CALL);
    if (held == 0) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to retrieve(no call), port %d, module 0x%X",
                 int(port_), module_);
        SendModuleError(pa, pa->specifier, ECCERR_INVALID_STATE, bchannel);
    } else if (!SendRetrieve(held, bchannel)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send Retrieve, port %d, module 0x%X", int(port_),
                 module_);
        SendModuleError(pa, pa->specifier, ECCERR_PROTOCOL, bchannel);
    }
}

// Joins two calls. The other leg is preset to this very channel, so a packet without tags means
// the active and the held call of one B-channel, and a packet with tags names a leg elsewhere.
void CECC_DChannel::ProcessCompleteTransferRequest(args_packet *pa, int bchannel)
{
    channel_info leg{0, 0, int32_t(module_), int32_t(port_), bchannel};
    read_leg(pa, &leg);
    const int32_t active = GetOurCrefFromBChannel(bchannel, ECC_ACTIVE_CALL);
    const int32_t held = GetOurCrefFromBChannel(bchannel, ECC_HELD_CALL);
    // Picks the call to hand to the protocol. With active call 10 and held call 11, a leg on this
    // same channel gives 11, and a leg on another channel gives 10, or 11 if nothing is active. If
    // the leg is this channel and no call is held, the result is 0 and the request fails, even
    // with an active call.
    const bool same = leg.module == int32_t(module_) && leg.port == int32_t(port_) && leg.bchannel == bchannel;
    const int32_t call = same ? held : (active != 0 ? active : held);
    if (call == 0) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to Complete Transfer(no call), port %d, module 0x%X",
                 int(port_), module_);
        SendModuleError(pa, pa->specifier, ECCERR_INVALID_STATE, bchannel);
    } else if (!SendCompleteTransfer(call, &leg)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send Complete Transfer, port %d, module 0x%X",
                 int(port_), module_);
        SendModuleError(pa, pa->specifier, ECCERR_PROTOCOL, bchannel);
    }
}

// Diverts an existing call, the active one or else the held one, to the leg named in the tags. A
// missing call is reported before a missing diversion service, so a requester without a call gets
// ECCERR_INVALID_STATE even on ports that cannot divert.
void CECC_DChannel::ProcessForwardDivertRequest(args_packet *pa, int bchannel)
{
    channel_info leg{0, 0, int32_t(module_), int32_t(port_), bchannel};
    read_leg(pa, &leg);
    int32_t call = GetOurCrefFromBChannel(bchannel, ECC_ACTIVE_CALL);
    if (call == 0)
        call = GetOurCrefFromBChannel(bchannel, ECC_HELD_CALL);
    if (call == 0) {
        SendModuleError(pa, pa->specifier, ECCERR_INVALID_STATE, bchannel);
    } else if (!CallDiversionEnable()) {
        SendModuleError(pa, pa->specifier, ECCERR_UNSUPPORTED, bchannel);
    } else if (!SendDivertCall(call, bchannel, &leg)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send Forward Divert, port %d, module 0x%X",
                 int(port_), module_);
        SendModuleError(pa, pa->specifier, ECCERR_PROTOCOL, bchannel);
    }
}

// Takes the redirect number and reason from the packet and leaves the work to the internal form.
// No call is looked up here and no protocol send is made directly, in contrast to
// ProcessForwardDivertRequest.
void CECC_DChannel::ProcessDivertCallRequest(args_packet *pa, int bchannel)
{
    char called[kText] = "", number[kText] = "";
    uint32_t reason = 0;
    while (TovkIntGetTaggedValues(pa) == 1) {
        switch (pa->tag_id) {
        case ECCTAG_CALLED_PARTY: tag_text(pa, called, sizeof(called), ECC_MAX_NUMBER); break;
        case ECCTAG_CHANNEL_ID: break;
        case ECCTAG_REDIRECT_PARTY: tag_text(pa, number, sizeof(number), ECC_MAX_NUMBER); break;
        case ECCTAG_REDIRECT_REASON: reason = tag_int(pa); break;
        default: break;
        }
    }
    int err = ECCERR_INVALID_STATE;
    if (!ProcessDivertCallRequestInternal(bchannel, number, reason, &err)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to Divert Call (call active), port %d, module 0x%X",
                 int(port_), module_);
        SendModuleError(pa, pa->specifier, err, bchannel);
    }
}

// Records a diversion on the B-channel: the number, the latest reason, the first reason and how
// often it was diverted. The values stay until ring detection is disabled on the channel. Except
// for a missing record, each refusal writes its error code to err.
bool CECC_DChannel::ProcessDivertCallRequestInternal(int bchannel, const char *number, uint32_t reason, int *err)
{
    bchannel_record *b = GetBChannelRecord(bchannel);
    if (b == nullptr)
        return false;
    if (!CallDiversionEnable()) {
        *err = ECCERR_UNSUPPORTED;
        return false;
    }
    // The counter stops at 255, the largest value that fits in 8 bits. At 254 one more diversion
    // is accepted and makes it 255; the one after that is refused before anything is changed.
    if (b->redir_counter >= 255) {
        *err = ECCERR_INVALID_STATE;
        return false;
    }
    RedirNumber(bchannel, number);
    b->redir_reason = reason;
    ++b->redir_counter;
    // The first non-zero reason is kept as the original one. Diverting with reason 2 and then with
    // reason 4 leaves the reason at 4, the original reason at 2 and, from a fresh start, the
    // counter at 2.
    if (b->redir_orig_reason == 0)
        b->redir_orig_reason = reason;
    return true;
}

// Tells the requester which transfers the port offers, from the protocol's own TransferType and
// TransferGroup. The answer goes to the reply address, so no monitor has to be running. If the
// command cannot be formed, the failure is only traced.
void CECC_DChannel::ProcessGetCapabilitiesRequest(args_packet *pa, int bchannel)
{
    EccCmd c(TOVK_VERB_EVENT, ECCEV_CAPABILITIES);
    c.Int(ECCTAG_BCHANNEL_ID, kU8, uint32_t(bchannel))
        .Int(ECCTAG_TRANSFER_TYPE, kU8, uint32_t(TransferType()))
        .Int(ECCTAG_TRANSFER_GROUP, ECCTYPE_U32, TransferGroup());
    if (!c.ok()) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "Unable to send capabilities, unable to form command, port %d, module 0x%X", int(port_), module_);
        return;
    }
    if (!SendTo(pa->reply, c.pa()))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "Unable to send capabilities, unable to send packet, port %d, module 0x%X", int(port_), module_);
}

void CECC_DChannel::ProcessGetProtocolRequest(args_packet *pa, int bchannel)
{
    (void)SendGetProtocolEvent(pa->reply, bchannel);
}

// Answers with the port configuration to an address passed in, so it can be used without a request
// packet. A false result has already been traced here, which is why ProcessGetProtocolRequest can
// ignore it.
bool CECC_DChannel::SendGetProtocolEvent(m_tovk_addr to, int bchannel)
{
    EccCmd c(TOVK_VERB_EVENT, ECCEV_PORT_CONFIG);
    c.Int(ECCTAG_PORT_CONFIG, kU16, uint32_t(GetPortConfig(bchannel)));
    // From the port's own session (facility 18): the driver takes a reply
    // address only when it names a session of the sending process, so an
    // answer from {18, 0, 0, 0} never reached the asking line, which then
    // waited for it without end.
    if (!c.ok() || !SendTo(to, c.pa())) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "Unable to send protocol request, unable to send command, port %d, module 0x%X", int(port_), module_);
        return false;
    }
    return true;
}

// ---- IP call requests ----------------------------------------------------------------------------------------

void CECC_DChannel::ProcessNegotiateMediaRequest(args_packet *pa, int bchannel)
{
    // Starts a media change on the active call. The tags are gathered into locals and a zeroed
    // T.38 record, so a setting that is absent reaches the protocol as 0, apart from the media
    // type, which defaults to 2.
    const int32_t active = GetOurCrefFromBChannel(bchannel, ECC_ACTIVE_CALL);
    uint32_t media = 2, t38 = 0, ced = 0;
    // The T.38 record carries the IAF setting as its literal values (the
    // IAF datagram and bit rate in an offer).
    QZxT38Info info;
    std::memset(&info, 0, sizeof(info));
    while (TovkIntGetTaggedValues(pa) == 1) {
        switch (pa->tag_id) {
        case ECCTAG_MEDIA_TYPE: media = tag_int(pa); break;
        case ECCTAG_T38_CONNECT: t38 = tag_int(pa); break;
        case ECCTAG_GENERATE_CED: ced = tag_int(pa); break;
        case ECCTAG_IAF_SUPPORTED: info.literal_values = static_cast<int32_t>(tag_int(pa)); break;
        case ECCTAG_IAF_MAX_BIT_RATE:
            info.literal_bit_rate = static_cast<int32_t>(tag_int(pa));
            break;
        case ECCTAG_FALLBACK_RTP_REINVITE:
            info.g711_fallback_rtp_reinvite = static_cast<int32_t>(tag_int(pa));
            break;
        default: break;
        }
    }
    // Without a call the protocol is not asked. Both failures give the same code, and it goes to
    // the monitoring line and not to the reply address.
    if (active == 0 || !NegotiateMediaEx(active, bchannel, media, t38, ced, &info)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to Negotiate Media port %d, module 0x%X", int(port_),
                 module_);
        SendEccError(bchannel, pa->specifier, ECCERR_INVALID_STATE);
    }
}

// Switches bits of the channel's event filter on or off, leaving the others as they are. With a
// filter of 5, enabling 2 gives 7, and disabling 4 after that gives 3. If the enable tag is
// missing, the bits are switched off. Without an active call the request is ignored and not
// answered.
void CECC_DChannel::ProcessEventFilterRequest(args_packet *pa, int bchannel)
{
    bchannel_record *b = GetBChannelRecord(bchannel);
    if (b->GetOurCRef(ECC_ACTIVE_CALL) == 0)
        return;
    uint32_t bits = 0;
    bool enable = false;
    while (TovkIntGetTaggedValues(pa) == 1) {
        if (pa->tag_id == ECCTAG_EVENT_FILTER)
            bits = tag_int(pa);
        else if (pa->tag_id == ECCTAG_EVENT_FILTER_ENABLE)
            enable = tag_int(pa) != 0;
    }
    if (enable)
        b->event_filter |= bits;
    else
        b->event_filter &= ~bits;
}

// Passes capabilities for the active call to the protocol. Only the IAF setting is read from the
// packet; the RTP record and the rest of the T.38 record go down zeroed. A request without a call
// ends silently, and a refusal is only traced, so the requester is not told of either.
void CECC_DChannel::ProcessSetCapabilitiesRequest(args_packet *pa, int bchannel)
{
    const int32_t active = GetOurCrefFromBChannel(bchannel, ECC_ACTIVE_CALL);
    if (active == 0)
        return;
    QZxT38Info t38;
    std::memset(&t38, 0, sizeof(t38));
    QZxRTPInfo rtp;
    std::memset(&rtp, 0, sizeof(rtp));
    while (TovkIntGetTaggedValues(pa) == 1)
        if (pa->tag_id == ECCTAG_IAF_SUPPORTED)
            t38.literal_values = static_cast<int32_t>(tag_int(pa));
    if (!SetCapabilities(active, &rtp, &t38))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to Set Capabilities on port %d, module 0x%X", int(port_),
                 module_);
}

// Collects name and value pairs and hands them to the protocol for the active call. The tags must
// come in the order name, value, name, value, because both are written to the slot at count, and
// it is the value that moves on to the next slot.
void CECC_DChannel::ProcessSetUserSIPHeadersRequest(args_packet *pa, int bchannel)
{
    USER_SIP_HEADER headers[ECC_MAX_USER_SIP_HEADERS];
    std::memset(headers, 0, sizeof(headers));
    int count = 0;
    int channel = 0;
    while (TovkIntGetTaggedValues(pa) == 1) {
        if (pa->tag_id == ECCTAG_CHANNEL_ID) {
            channel = static_cast<int>(tag_int(pa));
        } else if (count < ECC_MAX_USER_SIP_HEADERS && pa->tag_id == ECCTAG_SIP_HEADER_NAME) {
            tag_text(pa, headers[count].name, sizeof(headers[count].name), ECC_MAX_SIP_HEADER_NAME);
        } else if (count < ECC_MAX_USER_SIP_HEADERS && pa->tag_id == ECCTAG_SIP_HEADER_VALUE) {
            tag_text(pa, headers[count].value, sizeof(headers[count].value), ECC_MAX_SIP_HEADER_VALUE);
            ++count;  // a value completes a pair
        }
    }
    // The array lives on this function's stack, so pointers into it are valid only during this
    // call. count can be 0 if the packet held no complete pair.
    if (!SetUserSIPHeaders(GetOurCrefFromBChannel(bchannel, ECC_ACTIVE_CALL), channel, count, headers))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to Set User SIP Headers #1, port %d, module 0x%X",
                 int(port_), module_);
}

// Hands out the stored SIP headers of the active call one block per request, with the position
// kept in the table between requests. With three entries, requests one to three return them in
// order, the fourth returns the empty last block, and the fifth starts again at the first.
void CECC_DChannel::ProcessGetSIPHeadersRequest(args_packet *pa, int bchannel)
{
    const int32_t active = GetOurCrefFromBChannel(bchannel, ECC_ACTIVE_CALL);
    if (active == 0)
        return;
    call_record *r = GetCallRecord(active);
    if (r == nullptr) {
        EccTrace(ECC_TRACE_L4L3, ECC_TRACE_ERROR, "Unable to find call record cref:0x%X", active);
        return;
    }
    EccCmd c(TOVK_VERB_EVENT, ECCEV_BCHANNEL_STATE_CHANGE);
    c.Int(ECCTAG_BCHANNEL_ID, kU8, uint32_t(bchannel));
    SipHeaderTable *t = r->sip_headers.get();
    // A separate state tells the line that the call has no headers at all, as opposed to the empty
    // last block, which marks the end of a list that has been read through.
    if (t == nullptr || t->count == 0) {
        c.Int(ECCTAG_BCHANNEL_STATE, kU8, uint32_t(ECC_STATE_NO_SIP_HEADERS));
    } else if (t->read_pos >= t->count) {
        // The end of the stored headers: an empty block flagged last, and
        // the next request starts again at the first.
        c.Int(ECCTAG_BCHANNEL_STATE, kU8, VSMI_SIP_HEADER)
            .Int(ECCTAG_SIP_HEADER_DATA_LEN, kU16, 0)
            .Int(ECCTAG_SIP_HEADER_DATA_FLAGS, kU16, ECC_SIP_HEADER_LAST)
            .Bytes(ECCTAG_SIP_HEADER_DATA, nullptr, 0);
        t->read_pos = 0;
    } else {
        const SipHeaderEntry &h = t->entries[t->read_pos < 0 ? 0 : t->read_pos];
        // The block is cut to the largest size a packet may carry, and the length tag reports the
        // size after the cut, so that it agrees with the bytes that follow.
        const uint32_t n = h.length < ECC_SIP_HEADER_DATA ? h.length : uint32_t(ECC_SIP_HEADER_DATA);
        c.Int(ECCTAG_BCHANNEL_STATE, kU8, VSMI_SIP_HEADER)
            .Int(ECCTAG_SIP_HEADER_DATA_LEN, kU16, n)
            .Int(ECCTAG_SIP_HEADER_DATA_FLAGS, kU16, h.flags)
            .Bytes(ECCTAG_SIP_HEADER_DATA, h.data, n);
        ++t->read_pos;
    }
    if (!c.ok() || !SendTo(pa->reply, c.pa()))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "Unable to send status request, unable to send command, port %d, module 0x%X", int(port_), module_);
}

// ---- Transfer information between ports -------------------------------------------------------------------------

bool CECC_DChannel::RequestTransferInfo(int32_t cref, int *err)
{
    *err = 0;
    // Asks the port at the other end of a transfer for its call information. The call's
    // transfer_leg must already name that module and port. False with err still 0 means that this
    // call itself was not found.
    call_record *r = GetCallRecord(cref);
    if (r == nullptr) {
        EccTrace(ECC_TRACE_L4L3, ECC_TRACE_ERROR, "Unable to find call record cref:0x%X", cref);
        return false;
    }
    const channel_info other = r->transfer_leg;
    // The other leg's port: this one, one of this module, or another
    // module's through that module's lock.
    EccPortRef port = GetDChannel(static_cast<uint32_t>(other.module), static_cast<uint32_t>(other.port));
    if (!port) {
        *err = 5;
        return false;
    }
    // The other port names its call in our record's leg, so that its
    // answer (SendTransferInfo) finds it.
    const channel_info requester{cref, 0, int32_t(module_), int32_t(port_), r->bchannel};
    // The other port is given a pointer to the leg inside our record, not to the local copy, since
    // a reference written to the copy would be lost on return and SendTransferInfo reads it from
    // the record.
    return port->ProcessTransferInfoRequest(&requester, &r->transfer_leg, err);
}

// Delivers transfer information to the port on the other leg. The leg must hold the other side's
// call reference by now, because other.cref is the only thing that tells that port which of its
// calls is meant.
bool CECC_DChannel::SendTransferInfo(int32_t cref, const transfer_info *info, uint32_t value, int *err)
{
    *err = 0;
    call_record *r = GetCallRecord(cref);
    if (r == nullptr) {
        EccTrace(ECC_TRACE_L4L3, ECC_TRACE_ERROR, "Unable to find call record cref:0x%X", cref);
        return false;
    }
    const channel_info other = r->transfer_leg;
    EccPortRef port = GetDChannel(static_cast<uint32_t>(other.module), static_cast<uint32_t>(other.port));
    if (!port) {
        *err = 5;
        return false;
    }
    return port->ProcessTransferInfo(other.cref, info, value, err);
}
