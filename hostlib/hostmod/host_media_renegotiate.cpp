// The media controller's move to T.38 fax on a running call: the media
// timer that waits for the far end's T.38 re-INVITE, the host's own T.38
// re-INVITE built from the negotiated offer (single, replace or append),
// the answer to a refused T.38 offer (a retry as T.38 version 0, then a
// G.711 re-INVITE), and the events that tell the board's call control
// about negotiated media, a detected CED and the CED tone it plays.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "ecc_trace.h"
#include "host_call_record.h"
#include "host_media_controller.h"
#include "host_media_record.h"
#include "host_module.h"
#include "host_util.h"
#include "tovk_ipcc.h"

// Each move is a re-offer, and the active media record's state tells how far it has got.
// SendMediaRenegotiate, reached from the timer or called directly, merges m_media_offer into a
// copy of m_negotiated_offers through EnableOffers and leaves the state at kOutOfferSent. A
// refusal met in that state may be answered with another offer; when no step remains, the state
// becomes kMediaFailed and the call is told. SendMediaNegotiated and SendTonePacket share
// m_tone_state, so negotiated media is not reported while a tone is starting, playing or stopping.
#define HMC_TRACE(level, format, ...)                                                                          \
    EccTrace(ECC_TRACE_HOST_MODULE, level, "[%X,%X] " format, GetModuleNum(), GetChannelNum(), ##__VA_ARGS__)

namespace {

// These numbers are compared with what the record's GetMediaState returns, so they must stay equal
// to the values used there; 19 is also CHostMediaStream::MediaConnected.
constexpr int32_t kInOfferAnswered = 12, kOutOfferSent = 14, kWaitRenegotiate = 17, kConnected = 19,
                  kMediaFailed = 22;

// Clamps a count before it is used to index a fixed array: with max 10, -3 gives 0 and 12 gives
// 10.
int bounded(int32_t n, int max) { return n < 0 ? 0 : (n > max ? max : n); }
bool is_image(const CIPI_single_offer &d) { return strncasecmp(d.media_class, "image", 50) == 0; }

// Overwrites the named parameter wherever it is already present, in every description of the
// offer; a description that lacks it does not gain it. Names match without regard to case, and the
// value is stored as decimal text.
void set_number_params(CIPI_media_offer *o, const char *name, uint32_t value)
{
    for (int i = 0; i < bounded(o->count, 10); ++i) {
        CIPI_single_offer &d = o->offers[i];
        for (int p = 0; p < bounded(d.parameter_count, 15); ++p)
            if (strncasecmp(d.parameters[p].name, name, 50) == 0)
                std::snprintf(d.parameters[p].value, sizeof d.parameters[p].value, "%u", value);
    }
}

}  // namespace

// SIP status codes: 415 is unsupported media type, 488 and 606 are not acceptable, 603 is decline.
// With another subcause, such as the 0 used for a null event, the caller sends no new offer.
bool CHostMediaController::T38RejectSubcauseTriggerG711Fallback(unsigned long subcause)
{
    return subcause == 415 || subcause == 488 || subcause == 603 || subcause == 606;
}

// The call's own setting wins, and 0 defers to the module: call 0 with module 2 gives true, call 1
// with module 2 gives false. Without a host module its setting counts as 0, so the call itself
// must then say 2.
bool CHostMediaController::G711FallbackRtpReinviteEnabled()
{
    CHostModule *hm = m_call_record->GetHostModule();
    const int32_t module = hm != nullptr ? hm->GetT38Info()->g711_fallback_rtp_reinvite : 0;
    const int32_t call = GetT38Info()->g711_fallback_rtp_reinvite;
    HMC_TRACE(ECC_TRACE_VERBOSE, "G711FallbackRtpReinviteEnabled: Module RTP reINVITE=%d, Channel RTP reINVITE=%d",
              int(module), int(call));
    return call == 2 || (call == 0 && module == 2);
}

// Takes one step for each refusal. A step that sends a new offer sets kOutOfferSent and returns,
// so that a refusal of that offer is handled here again; the other steps fall through to the
// failure at the end.
void CHostMediaController::ProcessCIPIMediaRefused(CIPI_evt *event)
{
    CHostMediaRecord *r = m_active_media_record;
    HMC_TRACE(ECC_TRACE_BASIC, "ProcessCIPIMediaRefused: hcr=0x%p, hmc=0x%p, hmr=0x%p",
              static_cast<void *>(m_call_record), static_cast<void *>(this), static_cast<void *>(r));
    if (!CHostMediaRecord::ValidMediaRecord(r)) {
        HMC_TRACE(ECC_TRACE_ERROR, "ProcessCIPIMediaRefused:invalid media record: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  static_cast<void *>(m_call_record), static_cast<void *>(this), static_cast<void *>(r));
        return;
    }
    const unsigned long subcause = event != nullptr ? static_cast<unsigned long>(event->u.cause.subcause) : 0;
    if (r->GetMediaState() == kOutOfferSent && m_media_offer.count > 0 && is_image(m_media_offer.offers[0]) &&
        T38RejectSubcauseTriggerG711Fallback(subcause)) {
        // A version above 0 means the retry is still open. The settings stored below carry version
        // 0, so a second refusal skips this block instead of sending the same retry again.
        if (GetT38Info()->t38_fax_version > 0) {
            QZxT38Info work = *GetT38Info();
            work.t38_max_bit_rate = 5;
            work.t38_fax_version = 0;
            std::unique_ptr<CIPI_media_offer> copy(new CIPI_media_offer(m_media_offer));
            ConvertT38ParamsToMediaOffer(&copy->offers[0], &work);
            m_media_offer = *copy;
            TraceMediaOffer("T.38 Version 0 Renegotiate Offer", &m_media_offer);
            SetT38Info(&work);
            // EnableOffers sets ports to 0 and replaces lines in its target, so it gets a copy;
            // m_negotiated_offers keeps the ports that the G.711 re-INVITE may need later.
            std::unique_ptr<CIPI_media_offer> negotiated(new CIPI_media_offer(m_negotiated_offers));
            EnableOffers(r, negotiated.get(), &m_media_offer);
            (void)m_call_record->MediaRenegotiate(negotiated.get());
            r->SetMediaState(kOutOfferSent);
            return;
        }
        if (m_call_record->GetFaxTransportProtocol() == 1) {
            // The flag is set once the G.711 re-INVITE has gone out. A refusal that finds it set
            // changes the media type and falls through to the failure, which keeps that re-INVITE
            // from being repeated.
            if (m_call_record->GetFallbackRtpReinviteSent()) {
                m_call_record->SetMediaType(1);
            } else if (G711FallbackRtpReinviteEnabled()) {
                std::unique_ptr<CIPI_media_offer> negotiated(new CIPI_media_offer(m_negotiated_offers));
                uint16_t port = 0;
                // A negotiated line may stand at port 0, which in SDP means disabled. The first
                // port other than 0 is given to every line: 0, 4000, 0 becomes 4000, 4000, 4000.
                for (int i = 0; i < bounded(negotiated->count, 10) && port == 0; ++i)
                    port = negotiated->offers[i].port;
                HMC_TRACE(ECC_TRACE_VERBOSE,
                          "ProcessCIPIMediaRefused: Setting All Media Offers to Port=%d for Fallback reINVITE",
                          int(port));
                for (int i = 0; i < bounded(negotiated->count, 10); ++i)
                    negotiated->offers[i].port = port;
                m_call_record->SetMediaType(3);
                (void)m_call_record->MediaRenegotiate(negotiated.get());
                m_call_record->SetFallbackRtpReinviteSent(true);
                r->SetMediaState(kOutOfferSent);
                return;
            } else {
                // With the re-INVITE turned off, the negotiated offers become the local refresh
                // offers, and the refusal is still reported below.
                SetLocalRefreshOffers(&m_negotiated_offers);
            }
        }
    }
    // In kInOfferAnswered the refusal changes neither the state nor the call.
    if (r->GetMediaState() != kInOfferAnswered) {
        r->SetMediaState(kMediaFailed);
        m_call_record->MediaRefused(65);
    }
}

// Keeps at most one timer per controller: m_timer_id is 0 while none is scheduled. A negative time
// schedules nothing, but 0 is still passed on to ScheduleTimer. Without a host module the id stays
// 0.
void CHostMediaController::StartMediaTimer(int32_t ms)
{
    HMC_TRACE(ECC_TRACE_VERBOSE, "StartMediaTimer: hcr=0x%p, hmc=0x%p, timeout=%d, call direction=%d",
              static_cast<void *>(m_call_record), static_cast<void *>(this), int(ms),
              int(m_call_record->GetCallDirection()));
    if (ms < 0)
        return;
    if (m_timer_id != 0) {
        HMC_TRACE(ECC_TRACE_WARNING, "StartMediaTimer:timer already scheduled: hcr=0x%p, hmc=0x%p, tid=%d",
                  static_cast<void *>(m_call_record), static_cast<void *>(this), int(m_timer_id));
        return;
    }
    if (CHostModule *hm = m_call_record->GetHostModule())
        // The expiry names the call by its reference, as the facility
        // looks its records up (never by address).
        m_timer_id = hm->ScheduleTimer(uint32_t(ms), 19, 1, reinterpret_cast<void *>(uintptr_t(m_call_record->Reference())));
}

void CHostMediaController::ProcessMediaTimerEvent(uint32_t timer_id)
{
    CHostMediaRecord *r = m_active_media_record;
    HMC_TRACE(ECC_TRACE_VERBOSE, "ProcessMediaTimerEvent: hcr=0x%p, hmc=0x%p, timer_id=%d",
              static_cast<void *>(m_call_record), static_cast<void *>(this), int(timer_id));
    if (!CHostMediaRecord::ValidMediaRecord(r)) {
        HMC_TRACE(ECC_TRACE_ERROR, "ProcessMediaTimerEvent:invalid media record: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  static_cast<void *>(m_call_record), static_cast<void *>(this), static_cast<void *>(r));
        return;
    }
    // An id of 0 means no timer is expected, so the expiry is ignored. The timer_id argument is
    // only traced, not compared.
    if (m_timer_id == 0)
        return;
    // Cleared before anything is sent, because StartMediaTimer refuses to schedule while an id is
    // set.
    m_timer_id = 0;
    CHostModule *hm = m_call_record->GetHostModule();
    // With an outbound delay of -1 the host does not send its own re-INVITE on expiry: a call
    // still waiting is marked failed and its media reported as type 3. In the other cases the host
    // makes the offer itself.
    if (m_call_record->GetCallDirection() == CHostCallRecord::Outbound && hm != nullptr &&
        hm->GetT38Info()->media_renegotiate_delay_outbound == -1 && r->GetMediaState() == kWaitRenegotiate) {
        r->SetMediaState(kMediaFailed);
        (void)SendMediaNegotiated(3);
        return;
    }
    SendMediaRenegotiate();
}

void CHostMediaController::SendMediaRenegotiate()
{
    CHostMediaRecord *r = m_active_media_record;
    HMC_TRACE(ECC_TRACE_VERBOSE, "SendMediaRenegotiate: hcr=0x%p, hmc=0x%p, hmr=0x%p",
              static_cast<void *>(m_call_record), static_cast<void *>(this), static_cast<void *>(r));
    if (!CHostMediaRecord::ValidMediaRecord(r)) {
        HMC_TRACE(ECC_TRACE_ERROR, "SendMediaRenegotiate:invalid media record: hmr=0x%p, hmc=0x%p, hmr=0x%p",
                  static_cast<void *>(m_call_record), static_cast<void *>(this), static_cast<void *>(r));
        return;
    }
    const QZxT38Info *t38 = GetT38Info();
    // The second way in, besides waiting in kWaitRenegotiate: an inbound call already connected,
    // whose prepared offer starts with an image and whose T.38 settings ask for literal values.
    const bool iaf = r->GetMediaState() == kConnected && m_call_record->GetCallDirection() == CHostCallRecord::Inbound &&
                     m_media_offer.count > 0 && is_image(m_media_offer.offers[0]) && t38->literal_values != 0;
    if (r->GetMediaState() != kWaitRenegotiate && !iaf)
        return;
    std::unique_ptr<CIPI_media_offer> negotiated(new CIPI_media_offer(m_negotiated_offers));
    EnableOffers(r, negotiated.get(), &m_media_offer);
    // This has to follow EnableOffers, which copies the new description in and would overwrite
    // these values. They go into the copy being sent, so m_media_offer keeps its own.
    if (iaf) {
        set_number_params(negotiated.get(), "T38MaxBitRate", uint32_t(t38->literal_bit_rate));
        set_number_params(negotiated.get(), "T38FaxMaxDatagram", uint32_t(t38->t38_fax_max_datagram_iaf));
    }
    TraceMediaOffer(iaf ? "T.38 IAF Media renegotiate offer" : "Media renegotiate offer", negotiated.get());
    (void)m_call_record->MediaRenegotiate(negotiated.get());
    // ProcessCIPIMediaRefused retries only from this state, so without it a refused T.38 offer
    // would fail at once.
    r->SetMediaState(kOutOfferSent);
}

// The re-INVITE keeps the media lines of the last negotiated offer (RFC
// 3264 section 8: a re-offer keeps their number and order, a removed
// stream stays with port 0). single and replace put the new stream in the
// place of the line it replaces (the image line, else the last enabled
// one) with every other line disabled; append adds it after them. With
// nothing negotiated the offer is the new stream alone.
void CHostMediaController::EnableOffers(CHostMediaRecord *, CIPI_media_offer *N, const CIPI_media_offer *M)
{
    if (N == nullptr || M == nullptr)
        return;
    const int32_t mode = GetT38Info()->t38_stream_renegotiation;
    HMC_TRACE(ECC_TRACE_VERBOSE,
              "EnableOffers: hcr=0x%p, hmc=0x%p, GetT38Info()->t38_stream_renegotiation=%d, call direction=%d",
              static_cast<void *>(m_call_record), static_cast<void *>(this), int(mode),
              int(m_call_record->GetCallDirection()));
    // With one object as both source and target, the loop below would set the new stream's own
    // port to 0.
    if (N == M)
        return;
    // This path takes all of M's descriptions; the paths below use its first one alone.
    if (mode != 1 && mode != 2 && bounded(N->count, 10) == 0) {
        // single with nothing negotiated to keep: the offer as it stands
        std::memcpy(N, M, sizeof *N);
        return;
    }
    N->session_id = M->session_id;
    N->session_version = M->session_version;
    const int n = bounded(N->count, 10);
    N->count = n;
    int index = -1;
    bool image_seen = false;
    // Finds the line to replace while disabling them all. The last image line wins even at port 0;
    // failing that, the last line with a port. For audio at 4000, image at 0 and audio at 5000,
    // index ends at 1. The port must be tested before it is cleared.
    for (int i = 0; i < n; ++i) {
        if (is_image(N->offers[i])) {
            index = i;
            image_seen = true;
        } else if (!image_seen && N->offers[i].port != 0) {
            index = i;
        }
        N->offers[i].port = 0;
    }
    // Appending needs a free entry: 8 lines become 9, while 9 or 10 lines fall through to
    // replacement. An existing image line is also replaced, so append does not produce a second
    // one.
    if (mode == 2 && !image_seen && n <= 8) {
        N->offers[n] = M->offers[0];
        N->count = n + 1;
        return;
    }
    // Only mode 1 gets here with n at 0: mode 2 has appended by now, and the other modes have
    // copied the whole offer.
    if (n == 0) {
        // Nothing negotiated to keep: the offer's first description alone.
        N->offers[0] = M->offers[0];
        N->count = 1;
        return;
    }
    if (index < 0)
        index = 0;  // no line was enabled: the first one carries the new media
    // Entries with continuation set belong to the one before them, so the new description must go
    // on the first entry of its group.
    while (index > 0 && N->offers[index].continuation != 0)
        --index;
    N->offers[index] = M->offers[0];
    int k = 0;
    // The old group's remaining entries would otherwise be read as part of the new stream. With n
    // 5, index 1 and entries 2 and 3 as continuations, k is 2: entry 4 moves to 2, entries 3 and 4
    // are zeroed and the count becomes 3.
    while (index + 1 + k < n && N->offers[index + 1 + k].continuation != 0)
        ++k;
    if (k >= 1 && k <= 9) {
        for (int i = index + 1; i + k < n; ++i)
            N->offers[i] = N->offers[i + k];
        for (int i = n - k; i < n; ++i)
            std::memset(&N->offers[i], 0, sizeof N->offers[i]);
        N->count = n - k;
    }
}

// Prepares a T.38 offer but does not send it. Only transport protocols 0 and 1 allow one, and a
// stream that is already an image just has media type 2 recorded.
void CHostMediaController::AllowT38Offers()
{
    CHostMediaRecord *r = m_active_media_record;
    if (!CHostMediaRecord::ValidMediaRecord(r) || r->GetActiveMediaStream() == nullptr)
        return;
    const int32_t protocol = m_call_record->GetFaxTransportProtocol();
    HMC_TRACE(ECC_TRACE_VERBOSE, "AllowT38Offers(): fax transport protocol: %s", GetFaxTransportProtocolName(protocol));
    if (protocol != 0 && protocol != 1)
        return;
    if (is_image(*r->GetMediaSingleOffer())) {
        m_call_record->SetMediaType(2);
        return;
    }
    std::unique_ptr<CIPI_media_offer> offer(new CIPI_media_offer);
    (void)QueryDeviceMediaCapabilitiesEx(offer.get(), "image", m_call_record->GetMediaIpFamilySelected());
    SetMediaOffer(offer.get());
}

// The media type is recorded even when false is returned. The event waits until the tone is
// Stopped and goes out only if still pending; clearing that flag first means another call does not
// send it twice.
bool CHostMediaController::SendMediaNegotiated(uint32_t type)
{
    m_call_record->SetMediaType(type);
    if (m_tone_state != Stopped || !m_call_record->IsMediaNegotiatePending())
        return false;
    m_call_record->SetMediaNegotiatePending(false);
    (void)m_call_record->SendEventPacket(IP_CC_MEDIA_NEGOTIATED_EVENT);
    return true;
}

// Signals a CED when the current stream is an image and the RTP settings let a T.38 offer count as
// one; otherwise nothing is sent.
void CHostMediaController::CheckForCEDDetection()
{
    CHostMediaRecord *r = m_active_media_record;
    if (!CHostMediaRecord::ValidMediaRecord(r) || m_call_record->GetRTPInfo()->t38_offer_as_ced == 0 ||
        !is_image(*r->GetMediaSingleOffer()))
        return;
    (void)m_call_record->SendEventPacket(IP_CC_CP_EVENT);
}

// Start is sent only from Stopped and finish only from Started, and the state advances only if the
// send returns 0, so a failed command can be tried again. A command out of turn also returns 0, so
// 0 does not prove that a packet went out. The steps to Started and back to Stopped are not made
// here.
int CHostMediaController::SendTonePacket(unsigned event)
{
    HMC_TRACE(ECC_TRACE_VERBOSE, "SendTonePacket:hcr=0x%p, hmc=0x%p, evt=%s(%d), state=%s(%d)",
              static_cast<void *>(m_call_record), static_cast<void *>(this), GetIpCcEventName(int(event)), int(event),
              GetToneStateName(int(m_tone_state)), int(m_tone_state));
    if (event == IP_CC_TONE_START_COMMAND_EVENT) {
        if (m_tone_state != Stopped)
            return 0;
        const int rc = m_call_record->SendEventPacket(event);
        if (rc == 0)
            m_tone_state = Starting;
        return rc;
    }
    if (event == IP_CC_TONE_FINISH_COMMAND_EVENT) {
        if (m_tone_state != Started)
            return 0;
        const int rc = m_call_record->SendEventPacket(event);
        if (rc == 0)
            m_tone_state = Stopping;
        return rc;
    }
    HMC_TRACE(ECC_TRACE_ERROR, "SendTonePacket:unexpected event");
    return 0;
}
