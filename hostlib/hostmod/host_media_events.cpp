// The media controller on the SIP library's media events: the dispatch, a
// re-INVITE that only refreshes the session (RFC 4028) or fits the running
// session, capability exchanges, the outbound secure-RTP keys, queries and
// authenticated retries.
#include <strings.h>

#include <cstring>
#include <memory>

#include "ccc_sysdep.h"
#include "ecc_trace.h"
#include "host_call_record.h"
#include "host_media_controller.h"
#include "host_media_record.h"
#include "host_media_stream.h"
#include "host_util.h"

#define HMC_TRACE(level, format, ...)                                                                          \
    EccTrace(ECC_TRACE_HOST_MODULE, level, "[%X,%X] " format, GetModuleNum(), GetChannelNum(), ##__VA_ARGS__)

namespace {

// Clamps a count to the array it indexes: with max 10, 12 gives 10 and -3 gives 0. Counts in
// received offers go through this before they drive a loop.
int bounded(int32_t n, int max) { return n < 0 ? 0 : (n > max ? max : n); }
bool is_class(const CIPI_single_offer &d, const char *cls) { return strncasecmp(d.media_class, cls, 50) == 0; }

}  // namespace

#define HMC_INVALID_RECORD(prefix)                                                                             \
    HMC_TRACE(ECC_TRACE_ERROR, prefix ":invalid media record: hcr=0x%p, hmc=0x%p, hmr=0x%p",                     \
              static_cast<void *>(m_call_record), static_cast<void *>(this),                                   \
              static_cast<void *>(m_active_media_record))

// Entry point for the events listed in the switch. Events for a call that is ending or inactive
// are dropped before any state changes, so m_current_media_event keeps its earlier value.
void CHostMediaController::ProcessCIPIMediaEvents(CIPI_evt *event)
{
    if (event == nullptr)
        return;
    if (m_call_record->IsCallTerminating() || m_call_record->IsCallInactive()) {
        HMC_TRACE(ECC_TRACE_BASIC, "ProcessCIPIMediaEvents: Call terminating:ignoring media events: hcr=0x%p, hmc=0x%p",
                  static_cast<void *>(m_call_record), static_cast<void *>(this));
        return;
    }
    // Stored before the dispatch because the T.38 negotiation picks its rules by the event being
    // handled. An event with no case below still becomes the current one.
    m_current_media_event = static_cast<CIPI_evt_id>(event->event);
    switch (event->event) {
    case Event_CIPI_MediaAcknowledged: ProcessCIPIMediaAcknowledged(event); break;
    case Event_CIPI_MediaRefused: ProcessCIPIMediaRefused(event); break;
    case Event_CIPI_MediaSelected: ProcessCIPIMediaSelected(event); break;
    case Event_CIPI_MediaOffer:
    case Event_CIPI_DelayedMediaOffer: ProcessCIPIMediaOffer(event); break;
    case Event_CIPI_MediaCapabilitiesOffer: ProcessCIPIMediaCapabilitiesOffer(event); break;
    case Event_CIPI_RemoteCapabilities: ProcessCIPIRemoteCapabilities(event); break;
    case Event_CIPI_InboundSrtpInitiated: ProcessCIPIInboundSrtpInitiated(event); break;
    case Event_CIPI_OutboundSrtpInitiated: ProcessCIPIOutboundSrtpInitiated(event); break;
    default: break;
    }
}

// Answers a re-INVITE that changes nothing. True means the event is finished with, either accepted
// or refused here; false leaves it unanswered for the caller to process. On acceptance the event's
// own offer is overwritten with the answer, so the remote offer can't be read from it afterwards.
bool CHostMediaController::ValidateSessionRefresh(CIPI_evt *event)
{
    CHostMediaRecord *r = m_active_media_record;
    HMC_TRACE(ECC_TRACE_VERBOSE, "ValidateSessionRefresh: hcr=0x%p, hmc=0x%p, hmr=0x%p",
              static_cast<void *>(m_call_record), static_cast<void *>(this), static_cast<void *>(r));
    if (event == nullptr)
        return true;
    if (!CHostMediaRecord::ValidMediaRecord(r)) {
        HMC_INVALID_RECORD("ValidateSessionRefresh");
        // The event is consumed here, so it is answered here: a re-INVITE
        // left without an answer would hang the far end's transaction.
        (void)m_call_record->RefuseMediaOffer(65, CIPI_REASON_NONE);
        return true;
    }
    // A re-INVITE without SDP asks this side to make the offer. On an active call the running
    // media is offered again, taken from the negotiated offers.
    if (event->event == Event_CIPI_DelayedMediaOffer && m_call_record->GetCallState() == CHostCallRecord::Active) {
        HMC_TRACE(ECC_TRACE_VERBOSE, "ValidateSessionRefresh: No SDP Payload");
        // The description is moved and the others wiped in a copy, so m_negotiated_offers stays as
        // negotiated.
        std::unique_ptr<CIPI_media_offer> copy(new CIPI_media_offer(m_negotiated_offers));
        int found = -1;
        // Port 0 marks a rejected description, so the first one with a real port is the media in
        // use. With ports 0, 0 and 4000, found becomes 2, that entry moves to slot 0, slots 1 to 9
        // are cleared and the count becomes 1.
        for (int i = 0; i < bounded(copy->count, 10) && found < 0; ++i)
            if (copy->offers[i].port != 0)
                found = i;
        // Nothing negotiated has a port, or nothing was negotiated, so there is no session to
        // repeat.
        if (found < 0)
            return false;
        if (found != 0)
            copy->offers[0] = copy->offers[found];
        copy->offers[0].continuation = 0;
        for (int i = 1; i < 10; ++i)
            std::memset(&copy->offers[i], 0, sizeof copy->offers[i]);
        copy->count = 1;
        event->u.offer = *copy;
        (void)m_call_record->SessionRefreshAccept(&event->u.offer);
        return true;
    }
    // The test for a positive count matters because m_remote_refresh_offers starts zeroed: an
    // empty offer would otherwise have an equal count before any session exists.
    if (event->event == Event_CIPI_MediaOffer && event->u.offer.count > 0 &&
        event->u.offer.count == m_remote_refresh_offers.count && EqualMediaOffer(&event->u.offer, &m_remote_refresh_offers)) {
        HMC_TRACE(ECC_TRACE_VERBOSE, "ValidateSessionRefresh: media offer match");
        // The same remote offer gets the stored local answer again, without a new negotiation.
        event->u.offer = m_local_refresh_offers;
        (void)m_call_record->SessionRefreshAccept(&event->u.offer);
        return true;
    }
    return false;
}

// Decides whether a new remote offer can be answered within the running session. It first compares
// the offer with the local capabilities, then looks for a description that matches the running
// one, and last picks a refusal. True means the event was answered here, by acceptance or refusal;
// false means that the caller should treat the offer as a new negotiation, or that the checks at
// the top did not pass.
bool CHostMediaController::ValidateCompatibleSession(CIPI_evt *event)
{
    CHostMediaRecord *r = m_active_media_record;
    HMC_TRACE(ECC_TRACE_VERBOSE,
              "ValidateCompatibleSession: hcr=0x%p, hmc=0x%p(offers=%d refresh offers=%d, made offers=%d), hmr=0x%p",
              static_cast<void *>(m_call_record), static_cast<void *>(this), int(m_media_offer.count),
              int(m_local_refresh_offers.count), int(m_negotiated_offers.count), static_cast<void *>(r));
    if (event == nullptr)
        return false;
    if (!CHostMediaRecord::ValidMediaRecord(r)) {
        HMC_INVALID_RECORD("ValidateCompatibleSession");
        return false;
    }
    m_current_media_event = static_cast<CIPI_evt_id>(event->event);
    if (event->event != Event_CIPI_MediaOffer || event->u.offer.count <= 0)
        return false;
    // CompareMediaOffer turns the remote offer it is given into an answer. Working on a copy keeps
    // the event's offer intact for the second search, which needs the addresses and ports as
    // received.
    std::unique_ptr<CIPI_media_offer> remote(new CIPI_media_offer(event->u.offer));
    std::unique_ptr<CIPI_media_offer> local(new CIPI_media_offer(m_media_offer));
    CIPI_media_offer *side = local.get();
    // For a secure-RTP offer with no local offer to compare, the stored refresh offers take its
    // place. They are passed directly, not as a copy, so whatever CompareMediaOffer writes into
    // them stays in the member.
    if (remote->offers[0].crypto_count > 0 && local->count == 0 && m_local_refresh_offers.count > 0)
        side = &m_local_refresh_offers;
    CIPI_single_offer *rm = nullptr, *lm = nullptr;
    int32_t kind = NoTelephoneEvents;
    unsigned payload = 0;
    CompareMediaOffer(remote.get(), &rm, side, &lm, &kind, &payload);
    // Stores the local copy with any changes the comparison made, whatever the outcome below. If
    // the refresh offers were compared instead, the copy is still empty and so is the stored
    // offer.
    SetMediaOffer(local.get());
    TraceSingleOffer("ValidateCompatibleSession, CURRENT session single media offer:", 0, r->GetMediaSingleOffer());
    TraceMediaOffer("ValidateCompatibleSession, LOCAL (m_media_offer) media offer:", local.get());
    TraceMediaOffer("ValidateCompatibleSession, REMOTE (received) media offer:", remote.get());
    // Also runs when nothing matched, before the offer is accepted or refused. The stream then
    // gets whatever the comparison left in kind and payload, which start as no telephone events
    // and 0.
    if (CHostMediaStream *audio = r->GetAudioMediaStream()) {
        audio->SetTelephoneEvent(kind);
        audio->SetTelephoneEventType(payload);
    }
    if (rm != nullptr) {
        HMC_TRACE(ECC_TRACE_VERBOSE,
                  "ValidateCompatibleSession: remote offer matches one of media capabilities acceptable in this state: "
                  "hcr=0x%p, hmc=0x%p, \n\t\tmedia class=%s, media port=%d.",
                  static_cast<void *>(m_call_record), static_cast<void *>(this), rm->media_class, int(rm->port));
        if (rm->connection_address[0] != 0 && CECC_SysDep::IsUnspecifiedIPAddress(rm->connection_address) != 0) {
            HMC_TRACE(ECC_TRACE_VERBOSE,
                      "ValidateCompatibleSession: Returning true: Yes, this remote offer is compatible with current "
                      "media (#1). hcr=0x%p, hmc=0x%p, hmr=0x%p",
                      static_cast<void *>(m_call_record), static_cast<void *>(this), static_cast<void *>(r));
            // rm points into the remote copy, so writing the host's address and port through it
            // makes that copy the answer passed to SetMediaStream. The cast through uint16_t keeps
            // a negative family from widening: -1 becomes 65535, not 0xFFFFFFFF.
            UpdateSingleOffer(rm, uint32_t(uint16_t(rm->ip_family)));
            SetOfferID(remote.get());
            (void)m_call_record->SetMediaStream(remote.get());
            return true;
        }
        HMC_TRACE(ECC_TRACE_VERBOSE,
                  "ValidateCompatibleSession: Returning false: No, this remote offer is not compatible with current "
                  "media. It will be processed as new offer negotiation: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  static_cast<void *>(m_call_record), static_cast<void *>(this), static_cast<void *>(r));
        return false;
    }
    HMC_TRACE(ECC_TRACE_VERBOSE,
              "ValidateCompatibleSession: remote media offer does not match any of media capabilities acceptable in "
              "this state: hcr=0x%p, hmc=0x%p",
              static_cast<void *>(m_call_record), static_cast<void *>(this));
    // From here on the event's own offer is edited in place and becomes the answer if a compatible
    // description is found.
    CIPI_media_offer &e = event->u.offer;
    const CIPI_single_offer *running = r->GetMediaSingleOffer();
    const int n = bounded(e.count, 10);
    int c = -1;
    // Takes the first description that is compatible with the running one and has the same address
    // and port. If the running media uses port 6000 and the offer lists ports 5000 and 6000 at the
    // same address, entry 0 fails on the port and c becomes 1, provided the other checks pass.
    for (int i = 0; i < n && c < 0; ++i)
        if (CompatibleSingleOffer(&e.offers[i], running) &&
            strncasecmp(e.offers[i].connection_address, running->connection_address,
                        sizeof running->connection_address) == 0 &&
            e.offers[i].port == running->port) {
            c = i;
            HMC_TRACE(ECC_TRACE_VERBOSE, "ValidateCompatibleSession: single offer %d is compatible: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                      i, static_cast<void *>(m_call_record), static_cast<void *>(this), static_cast<void *>(r));
        }
    if (c >= 0) {
        HMC_TRACE(ECC_TRACE_VERBOSE,
                  "ValidateCompatibleSession: no acceptable remote offers detected, but a compatible offer detected : "
                  "hcr=0x%p, hmc=0x%p",
                  static_cast<void *>(m_call_record), static_cast<void *>(this));
        CIPI_single_offer &d = e.offers[c];
        // T.38 attributes are renegotiated only for an image description, and only when the call's
        // GetT38Iaf value is set.
        if (is_class(d, "image") && m_call_record->GetT38Iaf()) {
            // Starts from the call's current values, then overlays those of the description.
            // SetT38Info comes last because ProcessOfferedT38Params still needs the call's earlier
            // settings as its second argument.
            QZxT38Info work = *GetT38Info();
            ConvertMediaOfferToT38Params(&work, &d);
            (void)ProcessOfferedT38Params(&work, GetT38Info());
            ConvertT38ParamsToMediaOffer(&d, &work);
            SetT38Info(&work);
        }
        // Must come before the loop and UpdateSingleOffer, which replace the far end's addresses
        // and ports with the answer's. ValidateSessionRefresh compares later offers with this
        // copy.
        SetRemoteRefreshOffers(&e);
        // A missing media address becomes an empty string, because printing a null pointer with %s
        // is undefined.
        const char *first = m_call_record->GetMediaIpAddress() != nullptr ? m_call_record->GetMediaIpAddress() : "";
        for (int i = 0; i < n; ++i) {
            if (i == c)
                continue;
            // An SDP answer needs one description for each one offered, so the others are declined
            // with port 0 rather than removed. With three descriptions and c equal to 1, entries 0
            // and 2 get port 0.
            e.offers[i].port = 0;
            std::snprintf(e.offers[i].connection_address, sizeof e.offers[i].connection_address, "%.255s", first);
        }
        HMC_TRACE(ECC_TRACE_VERBOSE,
                  "ValidateCompatibleSession: Returning true: Yes, this remote offer is compatible with current media "
                  "(#2). hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  static_cast<void *>(m_call_record), static_cast<void *>(this), static_cast<void *>(r));
        // The chosen description gets the host's address and port only now, after the search has
        // used the far end's values.
        UpdateSingleOffer(&d, uint32_t(uint16_t(d.ip_family)));
        SetOfferID(&e);
        (void)m_call_record->SetMediaStream(&e);
        return true;
    }
    HMC_TRACE(ECC_TRACE_VERBOSE,
              "ValidateCompatibleSession: This offer is not compatible with the current session. About to Refuse and "
              "return true. But check for possible RTP re-INVITE first: hcr=0x%p, hmc=0x%p, hmr=0x%p",
              static_cast<void *>(m_call_record), static_cast<void *>(this), static_cast<void *>(r));
    // Both flags would stay true for an empty offer, but the count was checked to be positive
    // above, so the loop tests at least one description.
    bool all_audio = true, all_image = true;
    for (int i = 0; i < n; ++i) {
        all_audio = all_audio && VerifyMediaForAudio(&e.offers[i]);
        all_image = all_image && is_class(e.offers[i], "image");
    }
    // A purely audio offer during an audio session, for example one with a new address or port, is
    // not refused. It goes back to the caller as a possible RTP re-INVITE.
    if (all_audio && is_class(*running, "audio")) {
        HMC_TRACE(ECC_TRACE_VERBOSE,
                  "ValidateCompatibleSession: Return false: No, this offer is not compatible with current media "
                  "session. This is audio offer AND currently active media is audio as well: \n\t\t => allow new "
                  "offer renegotiation: may be an acceptable RTP re-INVITE case. hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  static_cast<void *>(m_call_record), static_cast<void *>(this), static_cast<void *>(r));
        return false;
    }
    // The value 2 is the one GetFaxTransportProtocolName calls t38_never. Refusing here gives the
    // far end the specific reason instead of the general one below.
    if (all_image && m_call_record->GetFaxTransportProtocol() == 2) {
        HMC_TRACE(ECC_TRACE_VERBOSE,
                  "ValidateCompatibleSession: Refuse: This is T.38 only offer, but the fax transport protocol is set "
                  "to t38_never:\n\t\t => Refuse CIPI_REASON_NO_T38_SUPPORT. Return true as no further processing "
                  "required. hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  static_cast<void *>(m_call_record), static_cast<void *>(this), static_cast<void *>(r));
        (void)m_call_record->RefuseMediaOffer(65, CIPI_REASON_NO_T38_SUPPORT);
        return true;
    }
    // Reached by offers that mix audio and image, by audio offers while the session is not audio,
    // and by image offers when T.38 is not ruled out but nothing matched the running media.
    HMC_TRACE(ECC_TRACE_VERBOSE,
              "ValidateCompatibleSession: Refuse: Final case - This offer is not compatible with the current session. "
              "Also, it doesn't have any potentially acceptable offers:\n\t\t => Refuse "
              "CIPI_REASON_NO_SUPPORTED_MEDIA. Return true as no further processing required. hcr=0x%p, hmc=0x%p, "
              "hmr=0x%p",
              static_cast<void *>(m_call_record), static_cast<void *>(this), static_cast<void *>(r));
    (void)m_call_record->RefuseMediaOffer(65, CIPI_REASON_NO_SUPPORTED_MEDIA);
    return true;
}

// Answers a capabilities offer with what both sides support. The choice is made against the full
// set of device capabilities, not against m_media_offer, which stays unchanged.
void CHostMediaController::ProcessCIPIMediaCapabilitiesOffer(CIPI_evt *event)
{
    CHostMediaRecord *r = m_active_media_record;
    if (!CHostMediaRecord::ValidMediaRecord(r)) {
        HMC_INVALID_RECORD("ProcessCIPIMediaCapabilitiesOffer");
        return;
    }
    HMC_TRACE(ECC_TRACE_BASIC,
              "ProcessCIPIMediaCapabilitiesOffer: hcr=0x%p, hmc=0x%p, hmr=0x%p, dir=%d, call_protocol=%d, audio=%d, image=%d",
              static_cast<void *>(m_call_record), static_cast<void *>(this), static_cast<void *>(r),
              int(m_call_record->GetCallDirection()), int(m_call_record->GetCallProtocol()),
              is_class(*r->GetMediaSingleOffer(), "audio") ? 1 : 0, is_class(*r->GetMediaSingleOffer(), "image") ? 1 : 0);
    TraceMediaOffer("Media capabilities offer", &event->u.offer);
    std::unique_ptr<CIPI_media_offer> caps(new CIPI_media_offer), selected(new CIPI_media_offer);
    (void)QueryDeviceMediaCapabilities(caps.get(), "all");
    // A plain struct made with new and no parentheses holds indeterminate values. Zeroing it lets
    // a count of 0 afterwards mean that SelectMediaOffer found nothing in common.
    std::memset(selected.get(), 0, sizeof *selected);
    SelectMediaOffer(&event->u.offer, caps.get(), selected.get());
    // The far end still needs a reply when there is no common media, so the offer is refused
    // rather than dropped.
    if (selected->count == 0) {
        HMC_TRACE(ECC_TRACE_WARNING, "ProcessCIPIMediaCapabilitiesOffer: No common offers: hcr=0x%p, hmc=0x%p",
                  static_cast<void *>(m_call_record), static_cast<void *>(this));
        (void)m_call_record->RefuseMediaOffer(65, CIPI_REASON_NO_SUPPORTED_MEDIA);
        return;
    }
    (void)m_call_record->SetMediaStream(selected.get());
}

// Takes note of the far end's capabilities without sending a reply. Its one lasting effect on the
// offers is to reload m_media_offer for the other kind of media when the session is about to need
// it.
void CHostMediaController::ProcessCIPIRemoteCapabilities(CIPI_evt *event)
{
    CHostMediaRecord *r = m_active_media_record;
    if (!CHostMediaRecord::ValidMediaRecord(r)) {
        HMC_INVALID_RECORD("ProcessCIPIRemoteCapabilities");
        return;
    }
    // The class of the running description selects the reload: a session that is not audio loads
    // the audio capabilities, and an audio session loads the image ones only if the call's media
    // type is 2.
    const bool audio = is_class(*r->GetMediaSingleOffer(), "audio");
    HMC_TRACE(ECC_TRACE_BASIC,
              "ProcessCIPIRemoteCapabilities: hcr=0x%p, hmc=0x%p, hmr=0x%p, dir=%d, call_protocol=%d, audio=%d, image=%d",
              static_cast<void *>(m_call_record), static_cast<void *>(this), static_cast<void *>(r),
              int(m_call_record->GetCallDirection()), int(m_call_record->GetCallProtocol()), audio ? 1 : 0,
              is_class(*r->GetMediaSingleOffer(), "image") ? 1 : 0);
    TraceMediaOffer("Remote capabilities", &event->u.offer);
    TraceMediaOffer("local capabilities", &m_media_offer);
    std::unique_ptr<CIPI_media_offer> caps(new CIPI_media_offer), selected(new CIPI_media_offer);
    (void)QueryDeviceMediaCapabilities(caps.get(), "all");
    std::memset(selected.get(), 0, sizeof *selected);
    // The selection serves only as a test here: its count shows whether there is common media, and
    // its contents are then discarded.
    SelectMediaOffer(&event->u.offer, caps.get(), selected.get());
    // Without a local offer to replace, or without common media, the stored capabilities stay as
    // they are.
    if (m_media_offer.count <= 0 || selected->count == 0)
        return;
    // An audio session on an audio call keeps the capabilities it has.
    if (!audio)
        (void)QueryDeviceMediaCapabilities(&m_media_offer, "audio");
    else if (m_call_record->GetMediaType() == 2)
        (void)QueryDeviceMediaCapabilities(&m_media_offer, "image");
    else
        return;
    TraceMediaOffer("new capabilities", &m_media_offer);
}

// The event carries the outbound offer, which replaces the local one whole. The media record is
// looked up only for the trace, so the offer is stored even when there is no valid record.
void CHostMediaController::ProcessCIPIOutboundSrtpInitiated(CIPI_evt *event)
{
    CHostMediaRecord *r = m_active_media_record;
    HMC_TRACE(ECC_TRACE_BASIC, "HMC::ProcessCIPIOutboundSrtpInitiated: hcr=0x%p, hmc=0x%p, hmr=0x%p, hms=0x%p",
              static_cast<void *>(m_call_record), static_cast<void *>(this), static_cast<void *>(r),
              CHostMediaRecord::ValidMediaRecord(r) ? static_cast<void *>(r->GetAudioMediaStream()) : nullptr);
    // A direct assignment, unlike SetMediaOffer, does not update the remembered audio offer.
    m_media_offer = event->u.offer;
    TraceMediaOffer("Outbound media offer", &m_media_offer);
}

void CHostMediaController::ProcessCIPIQuerySelectedMedia(CIPI_evt *)
{
    // This handler and the three after it are not reached through the dispatch above, so each
    // makes its own check for an ending or inactive call.
    if (m_call_record->IsCallTerminating() || m_call_record->IsCallInactive())
        return;
    // Replies with the local refresh offers, the same ones that answer a matching session refresh,
    // and requires a valid active media record before it does.
    if (!CHostMediaRecord::ValidMediaRecord(m_active_media_record)) {
        HMC_INVALID_RECORD("ProcessCIPIQuerySelectedMedia");
        return;
    }
    (void)m_call_record->QuerySelectedMedia(&m_local_refresh_offers);
}

void CHostMediaController::ProcessCIPIQueryConfiguredMedia(CIPI_evt *)
{
    // Replies with the current local offer. No media record is needed, so the query can be
    // answered before one is active.
    if (m_call_record->IsCallTerminating() || m_call_record->IsCallInactive())
        return;
    (void)m_call_record->QueryConfiguredMedia(&m_media_offer);
}

void CHostMediaController::ProcessCIPIMakeCallAuthenticated(CIPI_evt *)
{
    // The repeated call set-up carries the stored local offer unchanged, so m_media_offer must
    // still hold what the first attempt offered.
    if (m_call_record->IsCallTerminating() || m_call_record->IsCallInactive())
        return;
    (void)m_call_record->MakeCallAuthenticated(&m_media_offer);
}

// Repeats a re-INVITE that the far end asked to have authenticated. It does so only for a call
// that is still running and has a valid media record with its own offer outstanding.
void CHostMediaController::ProcessCIPIRenegotiateMediaAuthenticated(CIPI_evt *)
{
    const bool terminating = m_call_record->IsCallTerminating(), inactive = m_call_record->IsCallInactive();
    HMC_TRACE(ECC_TRACE_VERBOSE,
              "ProcessCIPIRenegotiateMediaAuthenticated: hcr=0x%p, hmc=0x%p, call is terminating = %s, call is inactive = %s",
              static_cast<void *>(m_call_record), static_cast<void *>(this), terminating ? "yes" : "no",
              inactive ? "yes" : "no");
    if (terminating || inactive)
        return;
    CHostMediaRecord *r = m_active_media_record;
    if (!CHostMediaRecord::ValidMediaRecord(r)) {
        HMC_INVALID_RECORD("ProcessCIPIRenegotiateMediaAuthenticated");
        return;
    }
    // State 14 is kMediaOutOfferSent. In any other state no local offer is waiting for an answer,
    // so there is nothing to repeat.
    if (r->GetMediaState() != 14)
        return;
    TraceMediaOffer("Media offer being sent for re-invite with authentication", &m_media_offer);
    (void)m_call_record->MediaRenegotiate(&m_media_offer);
    // Written again after the request so that the record ends up waiting for the answer to the
    // repeated offer, even if the state changed during the call.
    r->SetMediaState(14);
}
