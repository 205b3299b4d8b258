// The media controller on the SIP library's offer/answer events (RFC 3264):
// a remote offer (a new call's INVITE, a T.38 re-INVITE, an RTP re-INVITE
// that moves the far end), the far end's answer to the host's offer, the
// acknowledgement that completes an exchange the host answered, and the
// local SRTP keys (RFC 4568) the library made for a secure inbound call.
// Each turns the negotiated description into the stream the board's call
// switch connects.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "ccc_sysdep.h"
#include "ecc_trace.h"
#include "host_call_record.h"
#include "host_media_controller.h"
#include "host_media_record.h"
#include "host_media_stream.h"
#include "host_util.h"
#include "tovk_ipcc.h"

// The format is pasted onto the prefix, so it must be a string literal, and the module and channel
// getters tie the macro to the controller's own methods. The ## lets a call pass no arguments
// after the format.
#define HMC_TRACE(level, format, ...)                                                                          \
    EccTrace(ECC_TRACE_HOST_MODULE, level, "[%X,%X] " format, GetModuleNum(), GetChannelNum(), ##__VA_ARGS__)
// %p in a variadic call expects a void pointer, so the object pointers are cast before they are
// traced.
#define HMC_P(x) static_cast<void *>(x)

namespace {

// Counts arrive inside descriptions while the loops here go up to 10 entries, so each count is
// clamped before use: -1 gives 0, 12 gives 10 and 3 stays 3.
int bounded(int32_t n, int max) { return n < 0 ? 0 : (n > max ? max : n); }
// The comparison ignores case and stops after 50 characters, so a field that fills its array
// without a terminator is still read within bounds. A shorter name must match to its end: "images"
// is not "image".
bool is_class(const CIPI_single_offer *d, const char *cls) { return strncasecmp(d->media_class, cls, 50) == 0; }
bool unspecified(const char *address) { return CECC_SysDep::IsUnspecifiedIPAddress(address) != 0; }

// The far end of a stream from the matched remote description rm, with its
// telephone events and SDES lines: ours is the matched local line's first,
// theirs the first of rm's lines of the same suite (else rm's first).
void set_remote_end(CHostMediaStream *s, const CIPI_single_offer *rm, const CIPI_single_offer *lm, int32_t kind,
                    unsigned payload)
{
    // The precision limits the read to the size of the field, which therefore need not be
    // terminated. The result is terminated and cut at 256 characters.
    char address[257];
    std::snprintf(address, sizeof address, "%.*s", int(sizeof rm->connection_address), rm->connection_address);
    s->SetRemoteMediaIpAddress(address);
    s->SetRemoteMediaIpPort(rm->port);
    // The inner cast keeps only the low 16 bits, so a negative family cannot spread its sign
    // through the 32-bit value: -1 would become 65535, not 4294967295.
    s->SetRemoteMediaIpFamily(uint32_t(uint16_t(rm->ip_family)));
    s->SetTelephoneEvent(kind);
    s->SetTelephoneEventType(payload);
    // A description without SDES lines leaves here, and the stream's crypto lines stay as they
    // were.
    const int n = bounded(rm->crypto_count, 10);
    if (n == 0)
        return;
    if (lm != nullptr && bounded(lm->crypto_count, 10) > 0)
        s->SetLocalCryptoLine(&lm->crypto[0]);
    // This is the fallback. It stands when there is no local line to compare with, or when the
    // loop below finds no line of the same suite.
    s->SetRemoteCryptoLine(&rm->crypto[0]);
    if (lm == nullptr || bounded(lm->crypto_count, 10) == 0)
        return;
    // If the far end lists suites A, B, B and our first line is B, its entry 0 set above is
    // replaced by entry 1, and the break keeps entry 2 from replacing that. Only the suite is
    // compared here, not the tag.
    for (int i = 0; i < n; ++i)
        if (std::strncmp(rm->crypto[i].crypto_suite, lm->crypto[0].crypto_suite, sizeof rm->crypto[i].crypto_suite) == 0) {
            s->SetRemoteCryptoLine(&rm->crypto[i]);
            break;
        }
}

// The host's end in place of the far end's: from here the description is
// the answer's.
void take_local_end(CIPI_single_offer *rm, const CIPI_single_offer *lm)
{
    // This destroys the far end's address and port in rm, so whatever needs them (set_remote_end,
    // SetMediaSingleOffer, the comparison with the old address) has to run first. The other fields
    // of rm, its crypto lines among them, are left alone.
    std::memcpy(rm->connection_address, lm->connection_address, sizeof rm->connection_address);
    rm->port = lm->port;
}

bool all_audio(const CIPI_media_offer *o)
{
    // One entry that is not audio makes the whole description fail, and so does an empty one: the
    // loop then checks nothing, and the final test on n keeps that from counting as all audio.
    const int n = bounded(o->count, 10);
    for (int i = 0; i < n; ++i)
        if (!CHostMediaController::VerifyMediaForAudio(&o->offers[i]))
            return false;
    return n > 0;
}

bool any_image(const CIPI_media_offer *o)
{
    // One image entry anywhere in the description is enough. An empty description gives false.
    for (int i = 0; i < bounded(o->count, 10); ++i)
        if (is_class(&o->offers[i], "image"))
            return true;
    return false;
}

}  // namespace

void CHostMediaController::ProcessCIPIMediaOffer(CIPI_evt *event)
{
    CHostMediaRecord *r = m_active_media_record;
    if (event == nullptr)
        return;
    if (!CHostMediaRecord::ValidMediaRecord(r)) {
        HMC_TRACE(ECC_TRACE_ERROR, "HMC::ProcessCIPIMediaOffer:invalid media record: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r));
        // Without a record nothing can be answered; refused, the far end's
        // transaction does not wait.
        (void)m_call_record->RefuseMediaOffer(65, CIPI_REASON_NONE);
        return;
    }
    // The state is kept from before the transitions below. RtpReinviteProcessingStarts is given
    // this value, because by then the record may already read kMediaInOfferAnswered.
    const MediaState entry = r->GetMediaState();
    HMC_TRACE(ECC_TRACE_BASIC, "HMC::ProcessCIPIMediaOffer: hcr=0x%p, hmc=0x%p, hmr=0x%p, Media State = %s.",
              HMC_P(m_call_record), HMC_P(this), HMC_P(r), GetCallStateName(entry));
    // With no entries there is nothing to match or refuse. For a delayed offer the host has to
    // describe itself first, so m_media_offer is filled with the device's audio capabilities for
    // the given address family. For other events it is cleared, so no old offer lingers.
    if (bounded(event->u.offer.count, 10) == 0) {
        HMC_TRACE(ECC_TRACE_VERBOSE, "HMC::ProcessCIPIMediaOffer:empty media offer: hcr=0x%p, hmc=0x%p",
                  HMC_P(m_call_record), HMC_P(this));
        if (event->event == Event_CIPI_DelayedMediaOffer)
            (void)QueryDeviceMediaCapabilitiesEx(&m_media_offer, "audio", uint32_t(event->u.offer.ip_family));
        else
            std::memset(&m_media_offer, 0, sizeof m_media_offer);
        return;
    }
    // The matching works on copies. rm and lm point into them and rm is later rewritten into the
    // answer, so both copies must live until the method returns. event->u.offer keeps the far
    // end's own description for the checks and the refresh offers further down.
    std::unique_ptr<CIPI_media_offer> remote(new CIPI_media_offer(event->u.offer));
    std::unique_ptr<CIPI_media_offer> local(new CIPI_media_offer(m_media_offer));
    CIPI_single_offer *rm = nullptr, *lm = nullptr;
    int32_t kind = NoTelephoneEvents;
    unsigned payload = 0;
    CompareMediaOffer(remote.get(), &rm, local.get(), &lm, &kind, &payload);
    SetMediaOffer(local.get());
    TraceSingleOffer("HMC::ProcessCIPIMediaOffer: CURRENT session REMOTE-end single media offer:", 0,
                     r->GetMediaSingleOffer());
    TraceMediaOffer("HMC::ProcessCIPIMediaOffer: LOCAL (m_media_offer) media offer:", local.get());
    TraceMediaOffer("HMC::ProcessCIPIMediaOffer: REMOTE-end (received) media offer:", &event->u.offer);
    TraceMediaOffer("HMC::ProcessCIPIMediaOffer: REMOTE-end (copy, compared) media offer:", remote.get());

    // This only traces. An offer with an unspecified address carries on through the checks below,
    // and what sets it apart later is that it is not kept as the refresh offers.
    if (rm != nullptr && unspecified(rm->connection_address))
        HMC_TRACE(ECC_TRACE_VERBOSE, "HMC::ProcessCIPIMediaOffer: Refuse: Query Offer Received: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r));
    CHostMediaStream *audio = r->GetAudioMediaStream(), *image = r->GetMediaStream("image");
    // A matched audio offer has nothing to add to a stream already connected in mode 3, full
    // duplex. An RTP re-INVITE that moves the far end gets past this test because it is handled
    // below for the case where the comparison left rm null.
    if (rm != nullptr && VerifyMediaForAudio(rm) && audio->GetMediaState() == kMediaConnected &&
        audio->GetSwitchConnectMode() == 3) {
        HMC_TRACE(ECC_TRACE_WARNING,
                  "HMC::ProcessCIPIMediaOffer: Refuse: Full-duplex audio already connected: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r));
        (void)m_call_record->RefuseMediaOffer(65, CIPI_REASON_NONE);
        return;
    }
    // The image stream must also be connected as UDPTL in mode 3 to be refused. An image offer
    // that arrives while only audio is connected passes, and that is the switch from voice to
    // T.38.
    if (rm != nullptr && is_class(rm, "image") && image->GetMediaState() == kMediaConnected &&
        image->GetSwitchConnectClass() == CHostMediaStream::kClassUdptl && image->GetSwitchConnectMode() == 3) {
        HMC_TRACE(ECC_TRACE_WARNING, "HMC::ProcessCIPIMediaOffer: Refuse: Image already connected: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r));
        (void)m_call_record->RefuseMediaOffer(65, CIPI_REASON_NONE);
        return;
    }
    const MediaState state = r->GetMediaState();
    // An exchange that was still open, or negotiated but not yet connected, gives way to this
    // offer. ProcessCIPIMediaAcknowledged looks for kMediaInOfferAnswered to complete it.
    if (state == kMediaOutOfferSent || state == kMediaNegotiated || state == kMediaNegotiatedAck) {
        r->SetMediaState(kMediaInOfferAnswered);
    } else if (state == kMediaWaitRenegotiate && rm != nullptr && is_class(rm, "image")) {
        // The image offer is what the wait was for, so the timer is stopped before it can act on
        // the wait, and a tone that is still started is finished. An audio offer leaves the state,
        // timer and tone untouched.
        StopMediaTimer();
        if (m_tone_state == Started)
            (void)SendTonePacket(IP_CC_TONE_FINISH_COMMAND_EVENT);
        r->SetMediaState(kMediaInOfferAnswered);
    }
    const MediaState now = r->GetMediaState();
    auto refuse_state = [&]() {
        HMC_TRACE(ECC_TRACE_WARNING, "HMC::ProcessCIPIMediaOffer: Refuse: Not in an acceptable state: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r));
        (void)m_call_record->RefuseMediaOffer(65, CIPI_REASON_NONE);
    };
    // The state is judged after the transition above. kMediaFailed and kMediaWaitRenegotiate get
    // through only provisionally: they are acceptable for an RTP re-INVITE, which is not
    // recognised until the next block, and the check after that block refuses them for anything
    // else.
    if (now != kMediaInOfferAnswered && now != kMediaNegotiated && now != kMediaConnected && now != kMediaFailed &&
        now != kMediaWaitRenegotiate) {
        refuse_state();
        return;
    }
    bool reinvite = false;
    // This is the path for an audio offer without a match during an audio session. Processing
    // starts only if the audio stream is connected in mode 3, since there must be a running stream
    // to move.
    if (rm == nullptr && all_audio(&event->u.offer) && VerifyMediaForAudio(r->GetMediaSingleOffer())) {
        HMC_TRACE(ECC_TRACE_VERBOSE,
                  "HMC::ProcessCIPIMediaOffer: Detected RTP offer, and current session is also RTP: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r));
        if (audio->GetMediaState() == kMediaConnected && audio->GetSwitchConnectMode() == 3)
            RtpReinviteProcessingStarts(entry, local.get());
        // Without a last audio offer to answer from there is no re-INVITE
        // to accept.
        if (IsProcessingRtpReinvite() && bounded(local->count, 10) == 0)
            (void)RtpReinviteProcessingEnds();
        if (IsProcessingRtpReinvite()) {
            reinvite = true;
            // The comparison gave no pair, so the first entry of each side is paired by position.
            // Both exist: an empty remote offer returned at the top, and an empty local one has
            // just ended the re-INVITE processing.
            rm = &remote->offers[0];
            lm = &local->offers[0];
            const CIPI_single_offer *running = r->GetMediaSingleOffer();
            HMC_TRACE(ECC_TRACE_VERBOSE,
                      "HMC::ProcessCIPIMediaOffer: \n\tAllowing incoming RTP RE-INVITE: hcr=0x%p, hmc=0x%p, "
                      "hmr=0x%p\n\t(Current state: %s)\n\t\tCurrent stream:  %s:%d <==> %s:%d\n\t\tSwitching to  :  "
                      "%s:%d <==> %s:%d",
                      HMC_P(m_call_record), HMC_P(this), HMC_P(r), GetCallStateName(entry), lm->connection_address,
                      int(lm->port), running->connection_address, int(running->port), lm->connection_address,
                      int(lm->port), rm->connection_address, int(rm->port));
            TraceMediaOffer("HMC::ProcessCIPIMediaOffer: Local media offer for RTP re-Invite:", local.get());
        }
    }
    // Only a re-INVITE of the running audio may revive a failed session or one waiting to
    // renegotiate.
    if (!reinvite && (now == kMediaFailed || now == kMediaWaitRenegotiate)) {
        refuse_state();
        return;
    }
    // The re-INVITE path has set both pointers, so this catches only offers that neither matched
    // nor qualified as a re-INVITE. The reason code tells the far end that the media was the
    // problem, not the state.
    if (rm == nullptr || lm == nullptr) {
        HMC_TRACE(ECC_TRACE_VERBOSE,
                  "HMC::ProcessCIPIMediaOffer: Refuse: No acceptable offer, no RTP re-Invite : hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r));
        (void)m_call_record->RefuseMediaOffer(65, CIPI_REASON_NO_SUPPORTED_MEDIA);
        return;
    }
    if (!reinvite) {
        const CIPI_single_offer *running = r->GetMediaSingleOffer();
        if (any_image(&event->u.offer))
            HMC_TRACE(ECC_TRACE_VERBOSE,
                      "HMC::ProcessCIPIMediaOffer: \n\tAllowing incoming UDPTL RE-INVITE: hcr=0x%p, hmc=0x%p, "
                      "hmr=0x%p\n\t(Current state: %s)\n\t\tCurrent stream (%s):  %s:%d <==> %s:%d\n\t\tSwitching to   "
                      "(%s):  %s:%d <==> %s:%d",
                      HMC_P(m_call_record), HMC_P(this), HMC_P(r), GetCallStateName(entry), running->media_class,
                      lm->connection_address, int(lm->port), running->connection_address, int(running->port),
                      rm->media_class, lm->connection_address, int(lm->port), rm->connection_address, int(rm->port));
        else
            HMC_TRACE(ECC_TRACE_VERBOSE,
                      "HMC::ProcessCIPIMediaOffer: \n\tAllowing INITIAL incoming RTP INVITE: hcr=0x%p, hmc=0x%p, "
                      "hmr=0x%p\n\t(Current state: %s)\n\t\tCurrent stream        :  N/A\n\t\tSwitching to   (%s):  "
                      "%s:%d <==> %s:%d",
                      HMC_P(m_call_record), HMC_P(this), HMC_P(r), GetCallStateName(entry), rm->media_class,
                      lm->connection_address, int(lm->port), rm->connection_address, int(rm->port));
    }
    // GetMediaStream is given a terminated string, while media_class may fill its whole array, so
    // the class is copied with a bounded read.
    char cls[53];
    std::snprintf(cls, sizeof cls, "%.*s", int(sizeof rm->media_class), rm->media_class);
    CHostMediaStream *stream = r->GetMediaStream(cls);
    if (!CHostMediaStream::ValidMediaStream(stream)) {
        HMC_TRACE(ECC_TRACE_VERBOSE, "HMC::ProcessCIPIMediaOffer: Refuse: No media stream available: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r));
        // The re-INVITE processing has to be ended before the call is dropped, otherwise
        // IsProcessingRtpReinvite would go on reporting an exchange that will never be
        // acknowledged.
        if (reinvite)
            (void)RtpReinviteProcessingEnds();
        (void)m_call_record->DropCall(65, CIPI_REASON_NONE);
        return;
    }
    // The event's untouched offer is saved, not the copy that is about to receive the host's
    // address. An unspecified address gives no far end to refresh towards, so such an offer does
    // not replace the saved one.
    if (!unspecified(rm->connection_address))
        SetRemoteRefreshOffers(&event->u.offer);
    // The order matters from here on. The stream and the record take rm while it still names the
    // far end, and only then does take_local_end turn it into the answer. Swapped, the stream
    // would be pointed at the host's own address.
    set_remote_end(stream, rm, lm, kind, payload);
    r->SetMediaSingleOffer(rm);
    take_local_end(rm, lm);
    if (is_class(rm, "image"))
        ConvertT38ParamsToMediaOffer(rm, GetT38Info());
    else
        ProcessRemoteRtpParams(stream, rm);
    // rm lies inside remote, so the whole copy now carries the host's address and port in the
    // matched entry and can be stored as the answer.
    SetOfferID(remote.get());
    SetMediaOffer(remote.get());
    CheckForCEDDetection();
    if (m_awaiting_local_srtp_keys) {
        // The answer goes out with InboundSrtpInitiated, once the library
        // has made the local keys.
        r->SetActiveMediaStream(stream);
        // The call record works on a copy, and m_media_offer then takes over whatever the call
        // left in it. The return skips both the switch connect and the answer, which
        // ProcessCIPIInboundSrtpInitiated performs later.
        std::unique_ptr<CIPI_media_offer> copy(new CIPI_media_offer(m_media_offer));
        (void)m_call_record->SetSrtpKeys(copy.get());
        m_media_offer = *copy;
        return;
    }
    // A stream being moved is already in mode 3, so the test in the other branch would skip it.
    // The modify flag asks for a change to the existing connection, while a new RTP stream is
    // connected only if it is not yet in mode 3.
    if (reinvite)
        SendRtpConnectRequest(r, stream, CHostMediaStream::kModeModify | CHostMediaStream::kModeLocal |
                                             CHostMediaStream::kModeRemote);
    else if (stream->GetSwitchConnectClass() == CHostMediaStream::kClassRtp && stream->GetSwitchConnectMode() != 3)
        SendRtpConnectRequest(r, stream, 3);
    if (m_call_record->IsCallActive()) {
        // Before the call is active its answer goes with the call's own.
        std::unique_ptr<CIPI_media_offer> copy(new CIPI_media_offer(m_media_offer));
        (void)m_call_record->SetMediaStream(copy.get());
        m_media_offer = *copy;
    }
}

// The answer is matched against what the host offered, and the stream's switch mode then decides
// the rest: a stream connected on the local side only is completed, a fallback answer that moved
// the far end modifies the connection, and in other cases the answer is just acknowledged.
void CHostMediaController::ProcessCIPIMediaSelected(CIPI_evt *event)
{
    CHostMediaRecord *r = m_active_media_record;
    if (event == nullptr)
        return;
    if (!CHostMediaRecord::ValidMediaRecord(r)) {
        HMC_TRACE(ECC_TRACE_ERROR, "ProcessCIPIMediaSelected:invalid media record: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r));
        return;
    }
    HMC_TRACE(ECC_TRACE_BASIC, "ProcessCIPIMediaSelected: hcr=0x%p, hmc=0x%p, hmr=0x%p, MediaState=%d",
              HMC_P(m_call_record), HMC_P(this), HMC_P(r), int(r->GetMediaState()));
    std::unique_ptr<CIPI_media_offer> remote(new CIPI_media_offer(event->u.offer));
    TraceMediaOffer("Remote media selected", remote.get());
    CIPI_single_offer *rm = nullptr, *lm = nullptr;
    int32_t kind = NoTelephoneEvents;
    unsigned payload = 0;
    // When the host has sent its own G.711 fallback re-INVITE, the answer belongs to
    // m_local_refresh_offers and is compared with those. m_media_offer then plays no part in the
    // match.
    const bool fallback = G711FallbackRtpReinviteEnabled() && m_call_record->GetFallbackRtpReinviteSent();
    // Declared outside the branch because lm may point into it and is still read on the last lines
    // of the method.
    std::unique_ptr<CIPI_media_offer> local;
    if (fallback) {
        CompareMediaOffer(remote.get(), &rm, &m_local_refresh_offers, &lm, &kind, &payload);
    } else {
        local.reset(new CIPI_media_offer(m_media_offer));
        CompareMediaOffer(remote.get(), &rm, local.get(), &lm, &kind, &payload);
        m_media_offer = *local;
    }
    // Without a common entry a connected session keeps its stream: the pending offer is cleared
    // and the answer acknowledged. If nothing is connected yet there is no session to fall back
    // on, so the media is refused.
    if (rm == nullptr || lm == nullptr) {
        if (r->GetMediaState() == kMediaConnected) {
            std::memset(&m_media_offer, 0, sizeof m_media_offer);
            (void)m_call_record->MediaSelectAck(false);
        } else {
            HMC_TRACE(ECC_TRACE_WARNING, "ProcessCIPIMediaSelected: No common offers: hcr=0x%p, hmc=0x%p",
                      HMC_P(m_call_record), HMC_P(this));
            (void)m_call_record->RefuseMediaOffer(65, CIPI_REASON_NO_SUPPORTED_MEDIA);
        }
        return;
    }
    char cls[53];
    std::snprintf(cls, sizeof cls, "%.*s", int(sizeof rm->media_class), rm->media_class);
    CHostMediaStream *stream = r->GetMediaStream(cls);
    if (!CHostMediaStream::ValidMediaStream(stream)) {
        (void)m_call_record->DropCall(65, CIPI_REASON_NONE);
        return;
    }
    // The old address and port are copied before set_remote_end replaces them. The fallback branch
    // needs them to tell whether the far end moved.
    char old_address[128];
    std::snprintf(old_address, sizeof old_address, "%.127s", stream->GetRemoteMediaIpAddress());
    const uint32_t old_port = stream->GetRemoteMediaIpPort();
    SetRemoteRefreshOffers(&event->u.offer);
    r->SetMediaSingleOffer(rm);
    set_remote_end(stream, rm, lm, kind, payload);
    if (stream->GetSwitchConnectMode() == CHostMediaStream::kModeLocal) {
        // Completing the connection is a new request to the switch, so it starts with a fresh
        // retry count.
        stream->SetSwitchConnectRetryCount(0);
        // There is no address to connect to yet. The answer is acknowledged while the state is
        // kMediaNegotiatedAck, and only then does the record move to kMediaWaitRenegotiate, the
        // state in which ProcessCIPIMediaOffer accepts an image offer or an audio re-INVITE.
        if (unspecified(rm->connection_address)) {
            r->SetMediaState(kMediaNegotiatedAck);
            (void)m_call_record->MediaSelectAck(false);
            r->SetMediaState(kMediaWaitRenegotiate);
            if (m_call_record->IsCallActive())
                ProcessMediaActive();
        } else {
            if (stream->GetSwitchConnectClass() == CHostMediaStream::kClassRtp) {
                // The local side was connected when the offer went out. Now that the far end is
                // known, the mode is raised to 3 before the packet is sent.
                stream->SetSwitchConnectMode(3);
                ProcessRemoteRtpParams(stream, rm);
            } else {
                stream->SetSwitchConnectClass(CHostMediaStream::kClassUdptl);
                stream->SetSwitchConnectMode(3);
                ConvertT38ParamsToMediaOffer(rm, GetT38Info());
            }
            // While the local SRTP keys are outstanding the first test ends the condition, so
            // neither the connect packet nor the error packet goes out. Otherwise the error packet
            // is sent only if the connect packet could not be.
            if (!m_awaiting_local_srtp_keys &&
                !r->SendSwitchConnectPacket(stream, m_call_record, m_call_record->GetTovkAddress()))
                (void)m_call_record->SendErrorPacket(m_call_record->GetZfkCmdId(), 111);
        }
    } else if (fallback && (rm->port != old_port ||
                            strncasecmp(rm->connection_address, old_address, sizeof old_address) != 0)) {
        // Either change is enough: the same address with port 4000 becoming 4002 modifies the
        // connection. With both unchanged, ignoring case in the address, the fallback answer takes
        // the next branch.
        SendRtpConnectRequest(r, stream, CHostMediaStream::kModeModify | CHostMediaStream::kModeLocal |
                                             CHostMediaStream::kModeRemote);
    } else {
        // The switch connection needs no change here. The state is set before the acknowledgement
        // and before ProcessMediaActive, so both run with the negotiation already marked complete.
        r->SetMediaState(kMediaNegotiatedAck);
        (void)m_call_record->MediaSelectAck(false);
        if (m_call_record->IsCallActive())
            ProcessMediaActive();
    }
    // This has to stay last, because the branches above still read the far end's address and port
    // from rm. The negotiated offers are stored with the host's end in them.
    take_local_end(rm, lm);
    SetNegotiatedOffers(remote.get());
}

void CHostMediaController::ProcessCIPIMediaAcknowledged(CIPI_evt *event)
{
    CHostMediaRecord *r = m_active_media_record;
    if (event == nullptr)
        return;
    if (!CHostMediaRecord::ValidMediaRecord(r)) {
        HMC_TRACE(ECC_TRACE_ERROR, "HMC::ProcessCIPIMediaAcknowledged:invalid media record: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r));
        return;
    }
    // Read before anything else, because RtpReinviteProcessingEnds below closes the processing
    // this reports on.
    const bool reinvite = IsProcessingRtpReinvite();
    HMC_TRACE(ECC_TRACE_BASIC,
              "HMC::ProcessCIPIMediaAcknowledged: hcr=0x%p, hmc=0x%p, hmr=0x%p, \n\tdirection=%s, num.offers=%d, "
              "media state=%s, IAF=%s, \n\tprocessing RTP re-invite=%s",
              HMC_P(m_call_record), HMC_P(this), HMC_P(r),
              m_call_record->GetCallDirection() == CHostCallRecord::Inbound ? "inbound" : "outbound",
              int(event->u.offer.count), GetCallStateName(r->GetMediaState()), m_call_record->GetT38Iaf() ? "true" : "false",
              reinvite ? "true" : "false");
    if (reinvite) {
        // Ending the processing hands back the media state to restore. The return then skips the
        // steps below, which would otherwise treat the acknowledgement as the end of an ordinary
        // exchange and move the state on to kMediaNegotiatedAck.
        const MediaState saved = RtpReinviteProcessingEnds();
        HMC_TRACE(ECC_TRACE_BASIC,
                  "HMC::ProcessCIPIMediaAcknowledged: hcr=0x%p, hmc=0x%p, hmr=0x%p, \n\tOur acceptance of RTP re-Invite "
                  "is acknowledged by remote party.\n\tRTP re-Invite processing is complete, restoring media state to %s.",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r), GetCallStateName(saved));
        r->SetMediaState(saved);
        return;
    }
    // An acknowledgement carries a description when the INVITE had none: the host's offer went out
    // in the response, and the far end's answer comes back here. In the usual exchange the count
    // is 0 and only the state changes below apply.
    if (bounded(event->u.offer.count, 10) > 0) {
        // The refresh offers must be saved first. Unlike the other handlers, this one compares the
        // event's own description, so take_local_end further down overwrites the far end's address
        // in event->u.offer itself.
        SetRemoteRefreshOffers(&event->u.offer);
        TraceMediaOffer("Media acknowledged offer", &event->u.offer);
        CHostMediaStream *stream = r->GetActiveMediaStream();
        if (!CHostMediaStream::ValidMediaStream(stream)) {
            HMC_TRACE(ECC_TRACE_ERROR,
                      "ProcessCIPIMediaAcknowledged:invalid media stream: hcr=0x%p, hmc=0x%p, hmr=0x%p, hms=0x%p",
                      HMC_P(m_call_record), HMC_P(this), HMC_P(r), HMC_P(stream));
            return;
        }
        // The answer is matched against everything the device supports, not against m_media_offer.
        std::unique_ptr<CIPI_media_offer> local(new CIPI_media_offer);
        (void)QueryDeviceMediaCapabilities(local.get(), "all");
        CIPI_single_offer *rm = nullptr, *lm = nullptr;
        int32_t kind = NoTelephoneEvents;
        unsigned payload = 0;
        CompareMediaOffer(&event->u.offer, &rm, local.get(), &lm, &kind, &payload);
        if (rm == nullptr || lm == nullptr) {
            (void)m_call_record->DropCall(65, CIPI_REASON_NO_SUPPORTED_MEDIA);
            return;
        }
        set_remote_end(stream, rm, lm, kind, payload);
        // A stream not yet in mode 3 still needs its far end connected, so the request is sent and
        // the method returns without touching the media state.
        if (stream->GetSwitchConnectMode() != 3) {
            if (stream->GetSwitchConnectClass() == CHostMediaStream::kClassRtp) {
                ProcessRemoteRtpParams(stream, rm);
                // Done after ProcessRemoteRtpParams has seen the far end's values and before
                // SetNegotiatedOffers stores the description, which is to name the host's end.
                take_local_end(rm, lm);
                SetNegotiatedOffers(&event->u.offer);
                SendRtpConnectRequest(r, stream, 3);
            } else {
                ConvertT38ParamsToMediaOffer(rm, GetT38Info());
                take_local_end(rm, lm);
                SetNegotiatedOffers(&event->u.offer);
                (void)SendT38ConnectRequest(r, stream);
            }
            return;
        }
        // The stream is already in mode 3, so no connect request is needed. The description is
        // stored and the state changes below follow.
        take_local_end(rm, lm);
        SetNegotiatedOffers(&event->u.offer);
    }
    // The host's answer is now accepted, so the offer is cleared. kMediaNegotiated lasts only
    // until the next test, which moves the state on to kMediaNegotiatedAck in the same call.
    if (r->GetMediaState() == kMediaInOfferAnswered) {
        std::memset(&m_media_offer, 0, sizeof m_media_offer);
        r->SetMediaState(kMediaNegotiated);
    } else if (m_call_record->IsOutboundFaxCall() && r->GetMediaState() == kMediaConnected && m_call_record->GetT38Iaf()) {
        // An outbound fax call whose media is already connected skips the wait for a separate
        // image offer: the state goes back to kMediaNegotiated and the T.38 connect is requested
        // for the active stream. The test below then advances the state as in the usual case.
        std::memset(&m_media_offer, 0, sizeof m_media_offer);
        r->SetMediaState(kMediaNegotiated);
        (void)SendT38ConnectRequest(r, r->GetActiveMediaStream());
    }
    // A separate test rather than another else, so that it picks up both branches above as well as
    // a record that was already in kMediaNegotiated on entry.
    if (r->GetMediaState() == kMediaNegotiated) {
        r->SetMediaState(kMediaNegotiatedAck);
        if (m_call_record->IsCallActive())
            ProcessMediaActive();
    }
}

// Resumes what ProcessCIPIMediaOffer left unfinished when it returned to wait for keys. The far
// end is already set on the stream, so what remains is to fill in the local key, connect the
// switch and send the answer.
void CHostMediaController::ProcessCIPIInboundSrtpInitiated(CIPI_evt *event)
{
    CHostMediaRecord *r = m_active_media_record;
    if (event == nullptr)
        return;
    if (!CHostMediaRecord::ValidMediaRecord(r)) {
        HMC_TRACE(ECC_TRACE_ERROR, "ProcessCIPIInboundSrtpInitiated:invalid media record: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r));
        return;
    }
    CHostMediaStream *audio = r->GetAudioMediaStream();
    HMC_TRACE(ECC_TRACE_BASIC, "HMC::ProcessCIPIInboundSrtpInitiated: hcr=0x%p, hmc=0x%p, hmr=0x%p, hms=0x%p",
              HMC_P(m_call_record), HMC_P(this), HMC_P(r), HMC_P(audio));
    if (bounded(m_remote_srtp_offers.count, 10) == 0) {
        HMC_TRACE(ECC_TRACE_ERROR,
                  "ProcessCIPIInboundSrtpInitiated:Srtp call received, but no saved offers: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r));
        return;
    }
    std::unique_ptr<CIPI_media_offer> offer(new CIPI_media_offer(event->u.offer));
    TraceMediaOffer("Local media offer", offer.get());
    // Cleared before the connect request, since the wait is over and ProcessCIPIMediaSelected
    // holds back its connect packet while this is set.
    m_awaiting_local_srtp_keys = false;
    // This line was chosen by set_remote_end from the matched local offer. Its suite and tag
    // identify which of the library's lines belongs to the stream.
    const CIPI_crypto_line *mine = audio->GetLocalCryptoLine();
    for (int i = 0; i < bounded(offer->count, 10); ++i) {
        const CIPI_single_offer &d = offer->offers[i];
        if (bounded(d.crypto_count, 10) == 0)
            continue;
        // Both must agree, and only the first crypto line of each entry is looked at. If our line
        // has tag 1, an entry with the same suite but tag 2 is passed over and a later one with
        // tag 1 is taken. The break follows at once, so mine is not read again after the stream's
        // line has been replaced.
        if (std::strncmp(d.crypto[0].crypto_suite, mine->crypto_suite, sizeof mine->crypto_suite) == 0 &&
            d.crypto[0].tag == mine->tag) {
            audio->SetLocalCryptoLine(&d.crypto[0]);
            HMC_TRACE(ECC_TRACE_BASIC,
                      "ProcessCIPIInboundSrtpInitiated: hcr=0x%p, hmc=0x%p, hmr=0x%p: local crypto line updated with "
                      "offer %d SRTP keys",
                      HMC_P(m_call_record), HMC_P(this), HMC_P(r), i);
            break;
        }
    }
    // The library's description, now with keys, becomes the host's answer. It is stored even if no
    // entry matched the stream's line.
    SetMediaOffer(offer.get());
    if (audio->GetSwitchConnectClass() == CHostMediaStream::kClassRtp && audio->GetSwitchConnectMode() != 3)
        SendRtpConnectRequest(r, audio, 3);
    if (m_call_record->IsCallActive()) {
        // As in ProcessCIPIMediaOffer, the call works on a copy that is then taken back. For a
        // call that is not yet active nothing is sent here, as its answer goes out with the call's
        // own.
        std::unique_ptr<CIPI_media_offer> copy(new CIPI_media_offer(m_media_offer));
        (void)m_call_record->SetMediaStream(copy.get());
        m_media_offer = *copy;
    }
}
