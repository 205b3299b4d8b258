/*
 * Keeps the media data of one call: whole-record offers copied in and out, the tone state, and two
 * timers run by the host module through the call record. The offer setters go through copy_offer,
 * where a null source clears the target. SetMediaOffer also remembers the last all-audio offer,
 * which RtpReinviteProcessingStarts hands back, and the processing flag between start and end
 * freezes that copy. SendPacket arms the switch timer for each request sent, and a timer id of 0
 * means that no timer runs.
 */
#include "host_media_controller.h"

#include <strings.h>

#include <cstring>
#include <new>

#include "ecc_trace.h"
#include "host_call_record.h"
#include "host_media_record.h"
#include "host_module.h"

// Calls GetModuleNum and GetChannelNum unqualified, so it works only inside the controller's
// non-static methods.
#define HMC_TRACE(level, format, ...)                                                                          \
    EccTrace(ECC_TRACE_HOST_MODULE, level, "[%X,%X] " format, GetModuleNum(), GetChannelNum(), ##__VA_ARGS__)

CHostMediaController::CHostMediaController(CHostCallRecord *record) : m_call_record(record)
{
    // The offers have no member initialisers. Zeroing them gives a count of 0, which the rest of
    // the class reads as no offer.
    std::memset(&m_media_offer, 0, sizeof(m_media_offer));
    std::memset(&m_local_refresh_offers, 0, sizeof(m_local_refresh_offers));
    std::memset(&m_remote_refresh_offers, 0, sizeof(m_remote_refresh_offers));
    std::memset(&m_remote_srtp_offers, 0, sizeof(m_remote_srtp_offers));
    std::memset(&m_negotiated_offers, 0, sizeof(m_negotiated_offers));
    std::memset(&m_rtp_reinvite_status, 0, sizeof(m_rtp_reinvite_status));
    // Must follow the memset, which leaves 0 here, while unset is -1.
    m_rtp_reinvite_status.m_saved_media_state = kMediaStateUnset;
    // A failed allocation leaves null rather than throwing, so users of the record have to check
    // it.
    m_media_records[0] = new (std::nothrow) CHostMediaRecord(this);
}

CHostMediaController::~CHostMediaController()
{
    // Cancels the media timer through the call record, which must therefore still be alive at this
    // point.
    ResetAllMedia();
    m_active_media_record = nullptr;
    for (CHostMediaRecord *&r : m_media_records) {
        delete r;
        r = nullptr;
    }
}

uint32_t CHostMediaController::GetModuleNum() const
{
    return m_call_record != nullptr ? m_call_record->GetModuleNum() : 0;
}

uint32_t CHostMediaController::GetChannelNum() const
{
    return m_call_record != nullptr ? m_call_record->GetChannelNum() : 0;
}

// The media record's call-switch requests: each sent one waits for its
// reply a bounded time.
bool CHostMediaController::SendPacket(m_tovk_addr *to, args_packet *pa)
{
    const bool sent = m_call_record != nullptr && to != nullptr && m_call_record->SendPacket(*to, pa);
    if (sent)
        StartSwitchTimer();
    return sent;
}

// Unlike the module and channel numbers, these four accessors, and GetT38InfoCopy below, require a
// call record that is not null.
const QZxRTPInfo *CHostMediaController::GetRTPInfo() const { return m_call_record->GetRTPInfo(); }
const QZxSRTPInfo *CHostMediaController::GetSRTPInfo() const { return m_call_record->GetSRTPInfo(); }
const QZxT38Info *CHostMediaController::GetT38Info() const { return m_call_record->GetT38Info(); }
void CHostMediaController::SetT38Info(const QZxT38Info *info) { m_call_record->SetT38Info(info); }

void CHostMediaController::GetT38InfoCopy(QZxT38Info *out) const
{
    if (out != nullptr)
        *out = *GetT38Info();
}

namespace {

void copy_offer(CIPI_media_offer *to, const CIPI_media_offer *from)
{
    // Null means clear, so a setter given null empties its offer. A copy onto itself is skipped
    // because memcpy must not be given overlapping memory.
    if (from == nullptr)
        std::memset(to, 0, sizeof(*to));
    else if (from != to)
        std::memcpy(to, from, sizeof(*to));
}

bool all_audio(const CIPI_media_offer *offer)
{
    // Limits the count to the 10 entries read: 12 becomes 10 and -1 becomes 0.
    const int n = offer->count < 0 ? 0 : (offer->count > 10 ? 10 : offer->count);
    // Without this an empty offer would pass the loop untested and replace the remembered audio
    // offer.
    if (n == 0)
        return false;
    for (int i = 0; i < n; ++i)
        if (strncasecmp(offer->offers[i].media_class, "audio", sizeof(offer->offers[i].media_class)) != 0)
            return false;
    return true;
}

}  // namespace

void CHostMediaController::GetMediaOfferCopy(CIPI_media_offer *out) const
{
    if (out != nullptr)
        copy_offer(out, &m_media_offer);
}

void CHostMediaController::SetMediaOffer(const CIPI_media_offer *offer)
{
    copy_offer(&m_media_offer, offer);
    TraceMediaOffer("m_media_offer is set to:", &m_media_offer);
    // Offers set while a re-INVITE is processed, and offers with a non-audio description, leave
    // the remembered audio offer as it was. So does null, although it clears m_media_offer.
    if (offer != nullptr && !m_rtp_reinvite_status.m_processing && all_audio(offer))
        copy_offer(&m_rtp_reinvite_status.m_last_audio_offer, offer);
}

void CHostMediaController::GetNegotiatedOffersCopy(CIPI_media_offer *out) const
{
    if (out != nullptr)
        copy_offer(out, &m_negotiated_offers);
}

void CHostMediaController::SetNegotiatedOffers(const CIPI_media_offer *offer)
{
    copy_offer(&m_negotiated_offers, offer);
    TraceMediaOffer("m_negotiated_offers is set to:", &m_negotiated_offers);
}

void CHostMediaController::SetLocalRefreshOffers(const CIPI_media_offer *offer)
{
    copy_offer(&m_local_refresh_offers, offer);
}

void CHostMediaController::SetRemoteRefreshOffers(const CIPI_media_offer *offer)
{
    copy_offer(&m_remote_refresh_offers, offer);
}

void CHostMediaController::SetRemoteSrtpOffers(const CIPI_media_offer *offer)
{
    copy_offer(&m_remote_srtp_offers, offer);
    m_awaiting_local_srtp_keys = true;
}

void CHostMediaController::SetToneState(ToneState s) { m_tone_state = s; }

void CHostMediaController::StopMediaTimer()
{
    if (m_timer_id == 0)
        return;
    HMC_TRACE(ECC_TRACE_VERBOSE, "StopMediaTimer: hcr=0x%p, hmc=0x%p, timer_id=%d", static_cast<void *>(m_call_record),
              static_cast<void *>(this), int(m_timer_id));
    if (m_call_record != nullptr)
        if (CHostModule *hm = m_call_record->GetHostModule())
            hm->CancelTimer(m_timer_id);
    // Clearing the id makes a repeated stop a no-op.
    m_timer_id = 0;
}

void CHostMediaController::StartSwitchTimer()
{
    // At most one reply wait runs at a time. The stop also ends the wait for another port, even if
    // no new timer can be scheduled.
    StopSwitchTimer();
    CHostModule *hm = m_call_record != nullptr ? m_call_record->GetHostModule() : nullptr;
    if (hm == nullptr)
        return;
    // The expiry names the call by its reference, as the facility looks
    // its records up.
    const uint32_t id = hm->ScheduleTimer(kSwitchReplyWaitMs, 19, 1,
                                          reinterpret_cast<void *>(uintptr_t(m_call_record->Reference())));
    // An id of 0xFFFFFFFF is stored as 0, so a later stop finds nothing to cancel.
    m_switch_timer_id = id == 0xFFFFFFFFu ? 0 : id;
}

void CHostMediaController::StopSwitchTimer()
{
    // Comes before the early return because the port wait can be on with no timer running.
    m_awaiting_port = false;
    if (m_switch_timer_id == 0)
        return;
    if (m_call_record != nullptr)
        if (CHostModule *hm = m_call_record->GetHostModule())
            hm->CancelTimer(m_switch_timer_id);
    m_switch_timer_id = 0;
}

void CHostMediaController::ResetAllMedia()
{
    StopMediaTimer();
    m_tone_state = Stopped;
}

void CHostMediaController::RtpReinviteProcessingStarts(MediaState state, CIPI_media_offer *out)
{
    m_rtp_reinvite_status.m_saved_media_state = state;
    if (out != nullptr)
        copy_offer(out, &m_rtp_reinvite_status.m_last_audio_offer);
    m_rtp_reinvite_status.m_processing = true;
}

CHostMediaController::MediaState CHostMediaController::RtpReinviteProcessingEnds()
{
    // The saved state is returned but not reset, so the caller has to put it back into the record.
    m_rtp_reinvite_status.m_processing = false;
    return m_rtp_reinvite_status.m_saved_media_state;
}

const char *CHostMediaController::GetFaxTransportProtocolName(int32_t protocol)
{
    switch (protocol) {
    case 0: return "t38_only";
    case 1: return "t38_first";
    case 2: return "t38_never";
    default: return "unknown";
    }
}

bool CHostMediaController::SearchForMediaFormat(const char *format, const CIPI_single_offer *offer)
{
    if (format == nullptr || offer == nullptr)
        return false;
    // The comparison below is bounded by the size of the name field, so a name that fills it
    // without a NUL is not read past its end.
    const int n = offer->format_count < 0 ? 0 : (offer->format_count > 10 ? 10 : offer->format_count);
    for (int i = 0; i < n; ++i)
        if (strncasecmp(offer->formats[i].name, format, sizeof(offer->formats[i].name)) == 0)
            return true;
    return false;
}

bool CHostMediaController::VerifyMediaForImage(const CIPI_single_offer *offer)
{
    return offer != nullptr && strncasecmp(offer->media_class, "image", sizeof(offer->media_class)) == 0 &&
           offer->transport == CIPI_TRANSPORT_UDPTL && SearchForMediaFormat("t38", offer);
}
