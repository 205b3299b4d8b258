// The media controller and the board's call switch: the first connection
// of a new call's channel (the initial switch set-up), the RTP, secure-RTP
// and UDPTL connects once media are negotiated, the modify of a connected
// RTP stream on a re-INVITE, the board's reply to each of them (success,
// a local port in use retried through the board, other errors), the
// board's media requests (IP port available, set active, tone started and
// finished, negotiate media, set capabilities), the activation of a call
// whose media are connected, and the disconnects when it clears.
#include <strings.h>

#include <cstring>
#include <memory>

#include "ccc_sysdep.h"
#include "ecc_trace.h"
#include "host_call_record.h"
#include "host_ipcc.h"
#include "host_media_controller.h"
#include "host_media_record.h"
#include "host_media_stream.h"
#include "host_module.h"
#include "host_util.h"
#include "tovk_ipcc.h"

// Calls GetModuleNum() and GetChannelNum() unqualified, so it works only where those names
// resolve, as in the controller's methods. The format has to be a string literal, because the
// "[%X,%X] " prefix is joined to it at compile time, and the ## drops the comma when no arguments
// follow.
#define HMC_TRACE(level, format, ...)                                                                          \
    EccTrace(ECC_TRACE_HOST_MODULE, level, "[%X,%X] " format, GetModuleNum(), GetChannelNum(), ##__VA_ARGS__)
// printf's %p expects a void pointer. The static_cast does not remove const, so a pointer to a
// const object does not compile here.
#define HMC_P(x) static_cast<void *>(x)

namespace {

using S = CHostMediaController;

// Compares without regard to case and up to 50 characters, stopping at the terminating zero:
// "AUDIO" matches "audio", "audio2" does not. The offer is dereferenced without a test, so it must
// not be null.
bool is_class(const CIPI_single_offer *d, const char *cls) { return strncasecmp(d->media_class, cls, 50) == 0; }

// The local endpoint of the board side: the second address and family
// when the call selected that family and has such an address, else the
// first ones.
void set_local_end(CHostCallRecord *call, CHostMediaStream *s, uint32_t port)
{
    // The port is the caller's choice, audio or image, while the address and family come from the
    // call and are the same for both kinds of stream.
    s->SetLocalMediaIpPort(port);
    const char *second = call->GetMediaIpAddress2();
    if (call->GetMediaIpFamilySelected() == call->GetMediaIpFamily2() && second != nullptr && second[0] != 0) {
        s->SetLocalMediaIpAddress(second);
        s->SetLocalMediaIpFamily(call->GetMediaIpFamily2());
    } else {
        // A missing first address is stored as an empty string, so the setter is not handed a null
        // pointer; the first family is set in either case.
        s->SetLocalMediaIpAddress(call->GetMediaIpAddress() != nullptr ? call->GetMediaIpAddress() : "");
        s->SetLocalMediaIpFamily(call->GetMediaIpFamily());
    }
}

}  // namespace

// The board's request being served, as the facility read it (zeroes when
// the request came another way).
const HostRequestFields *CHostMediaController::RequestFields() const
{
    // The fallback is a static, zero-initialised object, so the result is never null and stays
    // valid after the return. The request handlers below rely on that and read fields through it
    // without a test.
    static const HostRequestFields none{};
    CHostIPCC *owner = m_call_record != nullptr ? m_call_record->GetOwner() : nullptr;
    const HostRequestFields *h = owner != nullptr ? owner->GetRequestFields() : nullptr;
    return h != nullptr ? h : &none;
}

// True gives the image stream a port of its own: the initial set-up then makes a second connect
// for it, and a new audio port offered by the board is not copied to the image port.
bool CHostMediaController::UseUniqueMediaIpPort() { return m_call_record->UseUniqueMediaIpPort(); }

// ---- Call-switch replies ------------------------------------------------------------------

void CHostMediaController::ProcessSwitchEvent(uint32_t result)
{
    // The reply came: the wait for it ends (a request sent from here on
    // has its own).
    StopSwitchTimer();
    // A reply carries just a result here, with no stream or request id. It is matched to the
    // active record and that record's active stream, so whoever sends a request must leave both
    // pointing at the stream concerned until the reply is handled.
    CHostMediaRecord *r = m_active_media_record;
    if (!CHostMediaRecord::ValidMediaRecord(r)) {
        HMC_TRACE(ECC_TRACE_ERROR, "ProcessSwitchEvent:invalid media record: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r));
        return;
    }
    if (result == 0)
        ProcessSwitchEventSuccess(r);
    else
        ProcessSwitchEventError(r, result);
    // The call may have ended while the request was outstanding. This is the step that keeps the
    // clearing going: each reply either starts the next disconnect or, once all media are
    // inactive, releases the call. Without it an ended call would stay after its first disconnect
    // reply.
    if (m_call_record->IsCallInactive()) {
        if (IsMediaInactive())
            m_call_record->ReleaseCall();
        else
            DisconnectSwitches();
    }
}

void CHostMediaController::ProcessSwitchEventSuccess(CHostMediaRecord *r)
{
    CHostMediaStream *s = r->GetActiveMediaStream();
    if (!CHostMediaStream::ValidMediaStream(s)) {
        HMC_TRACE(ECC_TRACE_ERROR, "ProcessSwitchEventSuccess:invalid media stream: hcr=0x%p, hmc=0x%p, hmr=0x%p, hms=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r), HMC_P(s));
        return;
    }
    // The stream's own state tells what the reply answers. Connecting or modifying means a connect
    // was made; anything else is taken as the answer to a disconnect, and the record becomes
    // inactive once no active stream is left in it.
    const int32_t ss = s->GetMediaState();
    if (ss != CHostMediaStream::MediaConnecting && ss != CHostMediaStream::MediaModifying) {
        HMC_TRACE(ECC_TRACE_VERBOSE, "ProcessSwitchEventSuccess:disconnect: hcr=0x%p, hmc=0x%p, hmr=0x%p, hms=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r), HMC_P(s));
        s->SetMediaState(CHostMediaStream::Inactive);
        if (r->FindActiveMediaStream() == nullptr)
            r->SetMediaState(kInactive);
        return;
    }
    HMC_TRACE(ECC_TRACE_VERBOSE, "ProcessSwitchEventSuccess:%s: hcr=0x%p, hmc=0x%p, hmr=0x%p, hms=0x%p",
              ss == CHostMediaStream::MediaConnecting ? "connect" : "modify", HMC_P(m_call_record), HMC_P(this),
              HMC_P(r), HMC_P(s));
    // The stream says that a connect succeeded, the record's state says what that connect was for.
    // Senders therefore set the record's state before they send; a state set late would lead the
    // reply into the wrong case.
    switch (r->GetMediaState()) {
    case kMediaConnecting:
        // Stream states are set from the controller's constants here but compared with
        // CHostMediaStream's own a few lines above, so the two sets of values have to agree.
        s->SetMediaState(kMediaConnected);
        r->SetMediaState(kMediaConnected);
        // SendMediaNegotiated comes first; the call is activated directly only when it returns
        // false. A call that is not active yet gets neither step here.
        if (m_call_record->IsCallActive() && !SendMediaNegotiated(m_call_record->GetMediaType()))
            m_call_record->ProcessCallActive();
        break;
    case kMediaModifying:
        s->SetMediaState(kMediaConnected);
        r->SetMediaState(kMediaConnected);
        (void)m_call_record->MediaSelectAck(false);
        // The record is marked connected before this call, and for a connected record
        // ProcessMediaActive goes straight to ProcessCallActive.
        ProcessMediaActive();
        break;
    case kMediaSetupAudioConnect:
        s->SetMediaState(kMediaConnected);
        // With one shared port a single connect completes the initial set-up. The state saved by
        // InitialSwitchSetup is put back before the call goes on, so that call processing sees the
        // state from before the set-up and not the set-up state.
        if (!UseUniqueMediaIpPort()) {
            r->SetMediaState(r->RestoreMediaState());
            m_call_record->ContinueCallProcessing();
            break;
        }
        {
            CHostMediaStream *image = r->GetImageMediaStream();
            if (!CHostMediaStream::ValidMediaStream(image)) {
                HMC_TRACE(ECC_TRACE_ERROR,
                          "ProcessSwitchEventSuccess:invalid media stream: hcr=0x%p, hmc=0x%p, hmr=0x%p, hms=0x%p",
                          HMC_P(m_call_record), HMC_P(this), HMC_P(r), HMC_P(image));
                break;
            }
            // The image stream gets its own local port but the same choice of address as the audio
            // stream. Its retry count starts at zero, so ports refused for audio do not use up the
            // tries for image.
            set_local_end(m_call_record, image, m_call_record->GetMediaImageIpPort());
            image->SetSwitchConnectRetryCount(0);
            image->SetSwitchConnectClass(CHostMediaStream::kClassUdptl);
            // Only the local end is connected at this point. The full T.38 connect with both ends
            // is made later by SendT38ConnectRequest.
            image->SetSwitchConnectMode(CHostMediaStream::kModeLocal);
            // Set before the send, so that the reply is handled as the end of the initial set-up
            // and a port in use is reported as the image port.
            r->SetMediaState(kMediaSetupImageConnect);
            if (!r->SendSwitchConnectPacket(image, m_call_record, m_call_record->GetTovkAddress())) {
                m_call_record->SetCauseCode(111, 0, 1);
                (void)m_call_record->SendErrorPacket(m_call_record->GetZfkCmdId(), 111);
            }
        }
        break;
    case kMediaSetupImageConnect: {
        s->SetMediaState(kMediaConnected);
        r->SetMediaState(r->RestoreMediaState());
        const CIPI_single_offer *offer = r->GetMediaSingleOffer();
        // With the set-up done, the stream on which the call goes on is chosen. The class of the
        // offer decides first. Failing that, the fax protocol does: 0 or 1 takes the image stream
        // when t38_initial_media is set, otherwise audio, and 2 takes audio. For example, protocol
        // 1 with t38_initial_media 0 gives audio. Another protocol value leaves the active stream
        // as it was.
        if (VerifyMediaForAudio(offer) || is_class(offer, "audio")) {
            r->SetActiveMediaStream(r->GetAudioMediaStream());
        } else if (is_class(offer, "image")) {
            r->SetActiveMediaStream(r->GetMediaStream("image"));
        } else {
            const int32_t protocol = m_call_record->GetFaxTransportProtocol();
            if (protocol == 0 || protocol == 1)
                r->SetActiveMediaStream(GetT38Info()->t38_initial_media != 0 ? r->GetMediaStream("image")
                                                                            : r->GetAudioMediaStream());
            else if (protocol == 2)
                r->SetActiveMediaStream(r->GetAudioMediaStream());
        }
        m_call_record->ContinueCallProcessing();
        break;
    }
    case kMediaOutOfferSent:
        // The connect was made while the local side's offer was still out. The stored offer is
        // dropped and the record passes through kMediaNegotiated, so that SendMediaNegotiated runs
        // in that state; the shared code below then makes it connected.
        SetMediaOffer(nullptr);
        r->SetMediaState(kMediaNegotiated);
        if (s->GetSwitchConnectClass() == CHostMediaStream::kClassUdptl)
            (void)SendMediaNegotiated(2);
        [[fallthrough]];
    case kMediaNegotiated:
    case kMediaNegotiatedAck:
        s->SetMediaState(kMediaConnected);
        r->SetMediaState(kMediaConnected);
        (void)m_call_record->MediaSelectAck(false);
        // ProcessMediaActive finds the record connected and activates the call. When the call is
        // not active yet, this is left to NotifyCallActive.
        if (m_call_record->IsCallActive())
            ProcessMediaActive();
        break;
    // Covers, among others, a connect reply that arrives after DisconnectSwitches has put the
    // record in kMediaClearing. The stream exists on the board by now, and marking it connected is
    // what lets the next DisconnectSwitches send its disconnect.
    default: s->SetMediaState(kMediaConnected); break;
    }
}

// Three kinds of failure are told apart: a failed modify, a local port in use, and the rest. Only
// the request for another port returns with the connect still open; the other outcomes reach the
// end of the method, where the stream is given up and the remaining media are cleared. An invalid
// stream found in the port branch also returns early.
void CHostMediaController::ProcessSwitchEventError(CHostMediaRecord *r, uint32_t result)
{
    // Tested before the result code, so a port in use during a modify is not retried with another
    // port.
    if (r->GetMediaState() == kMediaModifying) {
        HMC_TRACE(ECC_TRACE_ERROR, "ProcessSwitchEventError:media modifying (%d): hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  int(result), HMC_P(m_call_record), HMC_P(this), HMC_P(r));
        r->SetMediaState(kMediaNegotiatedAck);
        // The library acknowledges the re-INVITE and then drops the call.
        (void)m_call_record->MediaSelectAck(true);
    } else if (result == 20) {
        HMC_TRACE(ECC_TRACE_ERROR, "ProcessSwitchEventError:port inuse: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r));
        const int32_t state = r->GetMediaState();
        // Audio connects can meet a busy port both in the initial set-up and after negotiation,
        // hence three states. ProcessPortAvailableRequest accepts the same states; a state added
        // here and not there would have the board's new port ignored.
        const bool audio = state == kMediaSetupAudioConnect || state == kMediaNegotiated || state == kMediaNegotiatedAck;
        if (audio || state == kMediaSetupImageConnect) {
            CHostMediaStream *s = r->GetActiveMediaStream();
            if (!CHostMediaStream::ValidMediaStream(s)) {
                HMC_TRACE(ECC_TRACE_ERROR,
                          "ProcessSwitchEventError:invalid media stream: hcr=0x%p, hmc=0x%p, hmr=0x%p, hms=0x%p",
                          HMC_P(m_call_record), HMC_P(this), HMC_P(r), HMC_P(s));
                return;
            }
            const int32_t count = s->GetSwitchConnectRetryCount();
            // The count is compared before it is raised. Starting from 0, the counts 0 to
            // kMaxPortRetries pass, so up to kMaxPortRetries + 1 other ports are asked for before
            // the set-up fails.
            if (count <= kMaxPortRetries) {
                // The board offers another port with IP_CC_IP_PORT_AVAILABLE_REQUEST;
                // the wait for it is bounded as a reply's is.
                s->SetSwitchConnectRetryCount(count + 1);
                StartSwitchTimer();
                // Tells ProcessSwitchTimerEvent and DisconnectSwitches that the running timer now
                // stands for a port offer and not for a reply from the call switch; both treat the
                // stream differently in that case.
                m_awaiting_port = true;
                // The port reported is the one in the call record. ProcessPortAvailableRequest
                // overwrites it with each new offer, so a second refusal names the second port: if
                // 5004 is refused and then 5006, the second event carries 5006.
                if (audio)
                    (void)m_call_record->SendBusyIpPortEventPacket(IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG,
                                                                   m_call_record->GetMediaAudioIpPort());
                else
                    (void)m_call_record->SendBusyIpPortEventPacket(IP_CC_MEDIA_IMAGE_IP_PORT_NUM_TAG,
                                                                   m_call_record->GetMediaImageIpPort());
                // Leaves the stream in its connecting state, since the connect is to be sent
                // again. DisconnectSwitches looks for just this state when the call ends during
                // the wait.
                return;
            }
            HMC_TRACE(ECC_TRACE_ERROR,
                      "ProcessSwitchEventError:exceeded retry count: hcr=0x%p, hmc=0x%p, hmr=0x%p, count=%d",
                      HMC_P(m_call_record), HMC_P(this), HMC_P(r), int(count));
            m_call_record->SetCauseCode(34, 0, 1);
            (void)m_call_record->SendErrorPacket(IP_CC_IP_PORT_AVAILABLE_REQUEST, 34);
        } else {
            HMC_TRACE(ECC_TRACE_ERROR, "ProcessSwitchEventError:unexpected media state: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                      HMC_P(m_call_record), HMC_P(this), HMC_P(r));
            m_call_record->SetCauseCode(34, 0, 1);
            (void)m_call_record->SendErrorPacket(IP_CC_IP_PORT_AVAILABLE_REQUEST, 98);
        }
    } else {
        HMC_TRACE(ECC_TRACE_ERROR, "ProcessSwitchEventError:command error: error=%d, hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  int(result), HMC_P(m_call_record), HMC_P(this), HMC_P(r));
        m_call_record->SetCauseCode(21, 0, 1);
        (void)m_call_record->SendErrorPacket(m_call_record->GetZfkCmdId(), 21);
    }
    // The failed stream is given up without a disconnect. DisconnectSwitches then deals with what
    // else is connected: when the image connect of the initial set-up fails, the audio stream
    // connected before it still has to be taken off the board.
    if (CHostMediaStream *s = r->GetActiveMediaStream())
        if (CHostMediaStream::ValidMediaStream(s))
            s->SetMediaState(CHostMediaStream::Inactive);
    if (IsMediaInactive())
        r->SetMediaState(kInactive);
    else
        DisconnectSwitches();
}

// ---- The wait for a reply -----------------------------------------------------------------

// The board did not answer the request last sent: its reply was lost, or
// the request. A disconnect is taken as done (the stream is left to the
// unit's next connect on the board). A connect or modify may have been
// made on the board: the stream counts as connected, so that the clearing
// disconnects it, and the call ends as on a switch error, with cause 102
// (recovery on timer expiry, Q.850).
void CHostMediaController::ProcessSwitchTimerEvent(uint32_t timer_id)
{
    // An id of 0 means that no wait is running. An expiry that was already queued when its timer
    // was stopped or replaced carries another id and is dropped, so it cannot end the wait for a
    // newer request.
    if (m_switch_timer_id == 0 || timer_id != m_switch_timer_id)
        return;
    m_switch_timer_id = 0;
    // The flag is copied and cleared before the work starts, because DisconnectSwitches reads it
    // too. Left set, it would send the clearing down the path for a stream that waits for a port.
    const bool port = m_awaiting_port;
    m_awaiting_port = false;
    CHostMediaRecord *r = m_active_media_record;
    if (!CHostMediaRecord::ValidMediaRecord(r)) {
        HMC_TRACE(ECC_TRACE_ERROR, "ProcessSwitchTimerEvent:invalid media record: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r));
        return;
    }
    CHostMediaStream *s = r->GetActiveMediaStream();
    if (port) {
        // The board offered no other port: the set-up ends as when the
        // retries run out.
        HMC_TRACE(ECC_TRACE_ERROR, "ProcessSwitchTimerEvent:no port offered in %u ms: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  unsigned(kSwitchReplyWaitMs), HMC_P(m_call_record), HMC_P(this), HMC_P(r));
        // A call that is already inactive is past reporting; only its media are left to finish.
        if (!m_call_record->IsCallInactive()) {
            m_call_record->SetCauseCode(34, 0, 1);
            (void)m_call_record->SendErrorPacket(IP_CC_IP_PORT_AVAILABLE_REQUEST, 34);
        }
        if (CHostMediaStream::ValidMediaStream(s))
            s->SetMediaState(CHostMediaStream::Inactive);
        if (IsMediaInactive())
            r->SetMediaState(kInactive);
        else
            DisconnectSwitches();
        // With no stream left to disconnect, no reply will follow to trigger the release in
        // ProcessSwitchEvent, so it has to be done here.
        if (m_call_record->IsCallInactive() && IsMediaInactive())
            m_call_record->ReleaseCall();
        return;
    }
    // An invalid stream counts as inactive, so the test below ends the method and the stream is
    // not touched further on.
    const int32_t ss = CHostMediaStream::ValidMediaStream(s) ? s->GetMediaState() : int32_t(CHostMediaStream::Inactive);
    if (ss != kMediaConnecting && ss != kMediaModifying && ss != kMediaClearing)
        return;  // nothing waits for a reply
    HMC_TRACE(ECC_TRACE_ERROR,
              "ProcessSwitchTimerEvent:no reply from the call switch in %u ms: hcr=0x%p, hmc=0x%p, hmr=0x%p, hms=0x%p, "
              "stream state=%s(%d), media state=%s(%d)",
              unsigned(kSwitchReplyWaitMs), HMC_P(m_call_record), HMC_P(this), HMC_P(r), HMC_P(s),
              GetCallStateName(ss), int(ss), GetCallStateName(r->GetMediaState()), int(r->GetMediaState()));
    // The same bookkeeping as for a disconnect that was answered; the end of the method then goes
    // on with the next stream if the call is inactive.
    if (ss == kMediaClearing) {
        s->SetMediaState(CHostMediaStream::Inactive);
        if (r->FindActiveMediaStream() == nullptr)
            r->SetMediaState(kInactive);
    } else {
        if (r->GetMediaState() == kMediaModifying) {
            r->SetMediaState(kMediaNegotiatedAck);
            // The library acknowledges the re-INVITE and then drops the call.
            (void)m_call_record->MediaSelectAck(true);
        } else {
            m_call_record->SetCauseCode(102, 0, 1);
            (void)m_call_record->SendErrorPacket(m_call_record->GetZfkCmdId(), 102);
        }
        // Has to come before DisconnectSwitches, which sends a disconnect for a stream in the
        // connected state and returns at once on one still connecting.
        s->SetMediaState(kMediaConnected);
        DisconnectSwitches();
    }
    // Stands in for the end of ProcessSwitchEvent, which does not run because no reply came:
    // release the call when its media are inactive, otherwise go on clearing.
    if (m_call_record->IsCallInactive()) {
        if (IsMediaInactive())
            m_call_record->ReleaseCall();
        else
            DisconnectSwitches();
    }
}

// ---- Set-up and connects ------------------------------------------------------------------

bool CHostMediaController::InitialSwitchSetup(uint32_t mode)
{
    CHostMediaRecord *r = m_active_media_record;
    if (!CHostMediaRecord::ValidMediaRecord(r)) {
        HMC_TRACE(ECC_TRACE_ERROR, "HMC::InitialSwitchSetup:invalid media record: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r));
        return false;
    }
    // The flag is raised before a stream is chosen or a packet sent. IsInitialSwitchSetupComplete
    // therefore tells that the set-up was begun, not that the board has answered, and it stays
    // raised when a later step here fails.
    r->SetInitialSwitchSetupState(true);
    const CIPI_single_offer *offer = r->GetMediaSingleOffer();
    const int32_t protocol = m_call_record->GetFaxTransportProtocol();
    uint8_t cls = CHostMediaStream::kClassRtp;
    const char *name = "audio";
    // The empty branch keeps the RTP defaults and stops an audio offer from reaching the T.38
    // test. An image offer takes UDPTL; an offer of neither class does so when the fax protocol is
    // 0 or 1 and t38_initial_media is set. So an unclassed offer with protocol 0 and
    // t38_initial_media 1 takes the image stream, and with protocol 2 the audio stream.
    if (is_class(offer, "audio")) {
    } else if (is_class(offer, "image") || ((protocol == 0 || protocol == 1) && GetT38Info()->t38_initial_media != 0)) {
        cls = CHostMediaStream::kClassUdptl;
        name = "image";
    }
    CHostMediaStream *s = r->GetMediaStream(name);
    if (!CHostMediaStream::ValidMediaStream(s)) {
        HMC_TRACE(ECC_TRACE_ERROR, "HMC::InitialSwitchSetup:invalid media stream: hcr=0x%p, hmc=0x%p, hmr=0x%p, hms=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r), HMC_P(s));
        return false;
    }
    s->SetSwitchConnectClass(cls);
    HMC_TRACE(ECC_TRACE_VERBOSE, "HMC::InitialSwitchSetup:hcr=0x%p, hmc=0x%p, hmr=0x%p, hms=0x%p, dir=%d",
              HMC_P(m_call_record), HMC_P(this), HMC_P(r), HMC_P(s), int(m_call_record->GetCallDirection()));
    set_local_end(m_call_record, s, m_call_record->GetMediaAudioIpPort());
    // 10 is AF_INET6 on Linux. A scope id has a meaning for IPv6 alone, where a link-local address
    // needs it to name the interface.
    if (s->GetLocalMediaIpFamily() == 10)
        s->SetLocalMediaIpScopeId(m_call_record->GetMediaIpScopeId());
    // The state has to be saved before it is overwritten below; ProcessSwitchEventSuccess restores
    // it when the last connect of the set-up succeeds.
    r->SaveMediaState(r->GetMediaState());
    s->SetSwitchConnectRetryCount(0);
    s->SetSwitchConnectMode(mode);
    // This state picks the handling of the reply. Starting with the image state skips the audio
    // step, so an image-first set-up consists of one connect even when the ports are separate.
    r->SetMediaState(cls == CHostMediaStream::kClassRtp ? kMediaSetupAudioConnect : kMediaSetupImageConnect);
    // On a failed send the board has already been given error 111 when false is returned. The
    // earlier false returns, for an invalid record or stream, leave just a trace.
    if (!r->SendSwitchConnectPacket(s, m_call_record, m_call_record->GetTovkAddress())) {
        (void)m_call_record->SendErrorPacket(m_call_record->GetZfkCmdId(), 111);
        return false;
    }
    return true;
}

bool CHostMediaController::IsInitialSwitchSetupComplete()
{
    CHostMediaRecord *r = m_active_media_record;
    if (!CHostMediaRecord::ValidMediaRecord(r)) {
        HMC_TRACE(ECC_TRACE_ERROR, "HMC::IsInitialSwitchSetupComplete:invalid media record: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r));
        return false;
    }
    return r->GetInitialSwitchSetupState();
}

// Serves both the first connect of negotiated audio and the change of a connected stream. The
// modify bit in the mode decides which state the record takes, and through it whether success
// leads to the acknowledgement of a re-INVITE or to the report that media are negotiated.
void CHostMediaController::SendRtpConnectRequest(CHostMediaRecord *r, CHostMediaStream *s, uint8_t mode)
{
    if (!CHostMediaRecord::ValidMediaRecord(r) || !CHostMediaStream::ValidMediaStream(s))
        return;
    s->SetSwitchConnectRetryCount(0);
    s->SetSwitchConnectClass(CHostMediaStream::kClassRtp);
    s->SetSwitchConnectMode(mode);
    r->SetMediaState((mode & CHostMediaStream::kModeModify) != 0 ? kMediaModifying : kMediaConnecting);
    if (!r->SendSwitchConnectPacket(s, m_call_record, m_call_record->GetTovkAddress()))
        (void)m_call_record->SendErrorPacket(m_call_record->GetZfkCmdId(), 111);
    // A later connect or disconnect of the stream is no modify.
    s->SetSwitchConnectMode(s->GetSwitchConnectMode() & ~CHostMediaStream::kModeModify);
}

// True means that the packet was sent, not that the board accepted it. The result comes later
// through ProcessSwitchEvent, which finds the record in kMediaConnecting.
bool CHostMediaController::SendT38ConnectRequest(CHostMediaRecord *r, CHostMediaStream *s)
{
    HMC_TRACE(ECC_TRACE_BASIC, "SendT38ConnectRequest: hcr=0x%p, hmc=0x%p, hmr=0x%p, hms=0x%p.", HMC_P(m_call_record),
              HMC_P(this), HMC_P(r), HMC_P(s));
    if (!CHostMediaRecord::ValidMediaRecord(r) || !CHostMediaStream::ValidMediaStream(s))
        return false;
    s->SetSwitchConnectRetryCount(0);
    s->SetSwitchConnectClass(CHostMediaStream::kClassUdptl);
    // Both ends are connected together. IsMediaConnected and ProcessNegotiateMediaRequest
    // recognise such a stream by comparing its mode with 3, so these two bits have to add up to
    // that value.
    s->SetSwitchConnectMode(CHostMediaStream::kModeLocal | CHostMediaStream::kModeRemote);
    r->SetMediaState(kMediaConnecting);
    const bool sent = r->SendSwitchConnectPacket(s, m_call_record, m_call_record->GetTovkAddress());
    if (!sent)
        (void)m_call_record->SendErrorPacket(m_call_record->GetZfkCmdId(), 111);
    return sent;
}

// ---- The board's media requests -----------------------------------------------------------

void CHostMediaController::ProcessPortAvailableRequest(CIPI_cmd *)
{
    CHostMediaRecord *r = m_active_media_record;
    if (!CHostMediaRecord::ValidMediaRecord(r)) {
        HMC_TRACE(ECC_TRACE_ERROR, "ProcessPortAvailableRequest:invalid media record: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r));
        return;
    }
    // The offered port reaches this method through the request fields, not through the command
    // argument, which is unused.
    const uint32_t port = RequestFields()->port;
    const int32_t state = r->GetMediaState();
    CHostMediaStream *s = r->GetActiveMediaStream();
    const bool image = state == kMediaSetupImageConnect;
    // The same states in which ProcessSwitchEventError asks for another port. An offer that
    // arrives in a different state, for example after the clearing has begun, is traced and
    // dropped.
    const bool audio = state == kMediaSetupAudioConnect || state == kMediaNegotiated || state == kMediaNegotiatedAck;
    if (!image && !audio) {
        HMC_TRACE(ECC_TRACE_ERROR, "ProcessPortAvailableRequest:unexpected media state: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r));
        return;
    }
    if (!CHostMediaStream::ValidMediaStream(s)) {
        HMC_TRACE(ECC_TRACE_ERROR,
                  "ProcessPortAvailableRequest:invalid media stream: hcr=0x%p, hmc=0x%p, hmr=0x%p, hms=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r), HMC_P(s));
        return;
    }
    // The offer is freed when the method returns, so its address must not be kept beyond that. It
    // is built again because the one prepared before was made with the refused port.
    std::unique_ptr<CIPI_media_offer> offer(new CIPI_media_offer);
    if (image) {
        m_call_record->SetMediaImageIpPort(port);
        s->SetLocalMediaIpPort(port);
        (void)QueryDeviceMediaCapabilities(offer.get(), "image");
    } else {
        m_call_record->SetMediaAudioIpPort(port);
        s->SetLocalMediaIpPort(port);
        // When audio and image share one port, the image port has to follow: if 5004 was refused
        // and 5006 is offered, both become 5006. With separate ports the image port keeps its own
        // value.
        if (!UseUniqueMediaIpPort())
            m_call_record->SetMediaImageIpPort(port);
        (void)QueryDeviceMediaCapabilities(offer.get(), "audio");
    }
    SetMediaOffer(offer.get());
    // State, class, mode and retry count stay: a second port in use counts on.
    if (!r->SendSwitchConnectPacket(s, m_call_record, m_call_record->GetTovkAddress()))
        (void)m_call_record->SendErrorPacket(m_call_record->GetZfkCmdId(), 111);
}

void CHostMediaController::ProcessSetActiveRequest(CIPI_cmd *)
{
    CHostMediaRecord *r = m_active_media_record;
    if (!CHostMediaRecord::ValidMediaRecord(r)) {
        HMC_TRACE(ECC_TRACE_ERROR, "ProcessSetActiveRequest:invalid media record: hmc=0x%p, hmr=0x%p", HMC_P(this),
                  HMC_P(r));
        return;
    }
    CHostMediaStream *image = r->GetMediaStream("image");
    if (!CHostMediaStream::ValidMediaStream(image)) {
        HMC_TRACE(ECC_TRACE_ERROR, "ProcessSetActiveRequest:invalid media stream: hmc=0x%p, hmr=0x%p, hms=0x%p",
                  HMC_P(this), HMC_P(r), HMC_P(image));
        return;
    }
    // Media type 2 stands for T.38 and 3 for audio in this controller. For T.38 the connect is
    // sent now and the call goes on when its reply arrives; otherwise there is nothing to connect
    // and the call is activated at once.
    if (m_call_record->GetMediaType() == 2)
        (void)SendT38ConnectRequest(r, image);
    else
        m_call_record->ProcessCallActive();
}

void CHostMediaController::ProcessToneStartedNotifyRequest(CIPI_cmd *)
{
    HMC_TRACE(ECC_TRACE_BASIC, "ProcessToneStartedNotifyRequest: hcr=0x%p, hmc=0x%p", HMC_P(m_call_record), HMC_P(this));
    // The state is recorded first, then the call is checked: if it ended while the board was
    // starting the tone, the tone is finished right away. The board's finished notice then lets
    // ProcessToneFinishedNotifyRequest send the pending clear or disconnect event.
    SetToneState(Started);
    if (m_call_record->IsCallTerminating() || m_call_record->IsCallInactive())
        (void)SendTonePacket(IP_CC_TONE_FINISH_COMMAND_EVENT);
}

void CHostMediaController::ProcessToneFinishedNotifyRequest(CIPI_cmd *)
{
    // The old state is kept because the check further down needs it: the negotiation goes on only
    // after a tone that had started or was being stopped.
    const ToneState was = m_tone_state;
    SetToneState(Stopped);
    // An ending call gets its event at this point, after the tone is over. The call state chooses
    // between the two: Clearing sends the clear event, another ending state the disconnect event.
    // The media negotiation below no longer matters then.
    if (m_call_record->IsCallTerminating() || m_call_record->IsCallInactive()) {
        (void)m_call_record->SendEventPacket(m_call_record->GetCallState() == CHostCallRecord::Clearing
                                                 ? IP_CC_CLEAR_EVENT
                                                 : IP_CC_DISCONNECT_EVENT);
        return;
    }
    CHostMediaRecord *r = m_active_media_record;
    if (!CHostMediaRecord::ValidMediaRecord(r)) {
        HMC_TRACE(ECC_TRACE_ERROR, "HMC::ProcessToneFinishedNotifyRequest:invalid media record: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r));
        return;
    }
    HMC_TRACE(ECC_TRACE_VERBOSE, "HMC::ProcessToneFinishedNotifyRequest: hcr=0x%p, hmc=0x%p, hmr=0x%p",
              HMC_P(m_call_record), HMC_P(this), HMC_P(r));
    if (was != Started && was != Stopping)
        return;
    // Takes up the negotiation that was held back for the tone. In kMediaWaitRenegotiate nothing
    // is done, as the media timer started by ProcessNegotiateMediaRequest carries that case on.
    switch (r->GetMediaState()) {
    case kMediaNegotiatedAck:
    case kMediaConnected: {
        CHostMediaStream *image = r->GetMediaStream("image");
        if (!CHostMediaStream::ValidMediaStream(image)) {
            HMC_TRACE(ECC_TRACE_ERROR,
                      "HMC::ProcessToneFinishedNotifyRequest:invalid media stream: hmc=0x%p, hmr=0x%p, hms=0x%p",
                      HMC_P(this), HMC_P(r), HMC_P(image));
            return;
        }
        // For T.38 the board chose in its negotiate request whether the host connects at once or
        // first reports the result; other calls are reported as audio.
        if (m_call_record->GetMediaType() == 2) {
            if (m_call_record->GetT38Connect())
                (void)SendT38ConnectRequest(r, image);
            else
                (void)SendMediaNegotiated(2);
        } else {
            (void)SendMediaNegotiated(3);
        }
        break;
    }
    // Negotiation failed while the tone was playing, so audio is reported as the result.
    case kMediaFailed: (void)SendMediaNegotiated(3); break;
    default: break;
    }
}

void CHostMediaController::ProcessNegotiateMediaRequest(CIPI_cmd *)
{
    if (m_call_record->IsCallTerminating() || m_call_record->IsCallInactive()) {
        (void)m_call_record->SendErrorPacket(IP_CC_NEGOTIATE_MEDIA_REQUEST, 95);
        HMC_TRACE(ECC_TRACE_ERROR, "HMC::ProcessNegotiateMediaRequest:Unexpected call state: hcr=0x%p, call state=%s(%d)",
                  HMC_P(m_call_record), GetCallStateName(m_call_record->GetCallState()),
                  int(m_call_record->GetCallState()));
        return;
    }
    CHostMediaRecord *r = m_active_media_record;
    if (!CHostMediaRecord::ValidMediaRecord(r)) {
        HMC_TRACE(ECC_TRACE_ERROR, "ProcessNegotiateMediaRequest:invalid media record: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r));
        return;
    }
    const HostRequestFields *h = RequestFields();
    HMC_TRACE(ECC_TRACE_BASIC, "HMC::ProcessNegotiateMediaRequest: hcr=0x%p, hmc=0x%p, hmr=0x%p, fallback_rtp_reinvite=%d",
              HMC_P(m_call_record), HMC_P(this), HMC_P(r), int(h->fallback_rtp_reinvite));
    CHostMediaStream *image = r->GetMediaStream("image");
    if (!CHostMediaStream::ValidMediaStream(image)) {
        HMC_TRACE(ECC_TRACE_ERROR,
                  "ProcessNegotiateMediaRequest:invalid media stream: hcr=0x%p, hmc=0x%p, hmr=0x%p, hms=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r), HMC_P(image));
        return;
    }
    // Raised before the request is examined, and taken back on the two paths below that refuse it
    // with error 95. A new refusal has to do the same, or the call would go on counting a
    // negotiation as pending.
    m_call_record->SetMediaNegotiatePending(true);
    r->SetActiveMediaStream(image);
    // Audio needs no new offer, so the answer goes out at once.
    if (h->media_type == 3) {
        m_call_record->SetMediaType(3);
        (void)SendMediaNegotiated(3);
        return;
    }
    if (h->media_type != 2) {
        m_call_record->SetMediaNegotiatePending(false);
        (void)m_call_record->SendErrorPacket(IP_CC_NEGOTIATE_MEDIA_REQUEST, 95);
        HMC_TRACE(ECC_TRACE_ERROR, "HMC::ProcessNegotiateMediaRequest:Unexpected media type: hcr=0x%p, media_type=%d",
                  HMC_P(m_call_record), int(h->media_type));
        return;
    }
    // An earlier negotiation has already failed. The type then settled is reported again and no
    // new attempt is made.
    if (m_call_record->GetMediaType() != 0 && r->GetMediaState() == kMediaFailed) {
        (void)SendMediaNegotiated(m_call_record->GetMediaType());
        return;
    }
    m_call_record->SetT38Connect(h->t38_connect != 0);
    CHostModule *hm = m_call_record->GetHostModule();
    // The tone needs an explicit request with the value 1, a host module, and that module's
    // setting; a call without a module goes on without the tone.
    const bool ced = h->generate_ced == 1 && hm != nullptr && hm->GetRtpCedEnable();
    const int32_t protocol = m_call_record->GetFaxTransportProtocol();
    // Protocol 2 keeps the fax on the audio stream. With a tone the answer is put off:
    // ProcessToneFinishedNotifyRequest sends it when the tone ends. Without one it is sent here.
    if (protocol == 2) {
        m_call_record->SetMediaType(3);
        if (ced)
            (void)SendTonePacket(IP_CC_TONE_START_COMMAND_EVENT);
        else
            (void)SendMediaNegotiated(3);
        return;
    }
    if (protocol != 0 && protocol != 1) {
        m_call_record->SetMediaNegotiatePending(false);
        (void)m_call_record->SendErrorPacket(IP_CC_NEGOTIATE_MEDIA_REQUEST, 95);
        HMC_TRACE(ECC_TRACE_ERROR,
                  "HMC::ProcessNegotiateMediaRequest:Unexpected fax transport protocol: hcr=0x%p, fax_transport_protocol=%d",
                  HMC_P(m_call_record), int(protocol));
        return;
    }
    m_call_record->SetMediaType(2);
    // The current offer is already T.38, so no switch from audio is needed. What remains is to
    // update the parameters of a connected stream, to connect it, or to report the result.
    if (is_class(r->GetMediaSingleOffer(), "image")) {
        // The stream is fully up: connected on the board, as UDPTL, with both ends. The initial
        // set-up's connect of the local end alone does not pass this test.
        if (r->GetMediaState() == kMediaConnected && image->GetMediaState() == kMediaConnected &&
            image->GetSwitchConnectClass() == CHostMediaStream::kClassUdptl && image->GetSwitchConnectMode() == 3) {
            QZxT38Info work = *GetT38Info();
            // A zero IAF value leaves the stored mode and bit rate as they were.
            // ProcessSetCapabilitiesRequest differs: it stores the zero as well.
            if (h->iaf_supported != 0) {
                work.literal_values = h->iaf_supported;  // the IAF mode (T.38 Annex D)
                work.literal_bit_rate = int32_t(h->iaf_max_bit_rate);
            }
            work.g711_fallback_rtp_reinvite = int32_t(h->fallback_rtp_reinvite);
            SetT38Info(&work);
            // An inbound call has to offer the IAF mode to the other side, so the connected media
            // are negotiated again. T38Connect is set so that ProcessMediaActive connects the
            // stream when the new negotiation is through.
            if (m_call_record->GetCallDirection() == CHostCallRecord::Inbound && h->iaf_supported != 0) {
                m_call_record->SetT38Connect(true);
                SendMediaRenegotiate();
            } else {
                (void)SendMediaNegotiated(2);
            }
        } else if (m_call_record->GetT38Connect()) {
            // An empty address means that the remote end is not known yet, and a connect of both
            // ends cannot be made without it. The record waits in kMediaInOfferAnswered.
            if (image->GetRemoteMediaIpAddress()[0] != 0) {
                (void)SendT38ConnectRequest(r, image);
            } else {
                r->SetMediaState(kMediaInOfferAnswered);
                HMC_TRACE(ECC_TRACE_VERBOSE, "HMC::ProcessNegotiateMediaRequest: Remote address being negotiated");
            }
        } else {
            (void)SendMediaNegotiated(2);
        }
        return;
    }
    // From here on the call is not on an image offer and has to be moved to T.38. The board's
    // fallback choice is stored for inbound calls; outbound ones keep the value they had.
    if (m_call_record->GetCallDirection() == CHostCallRecord::Inbound) {
        QZxT38Info work = *GetT38Info();
        work.g711_fallback_rtp_reinvite = int32_t(h->fallback_rtp_reinvite);
        SetT38Info(&work);
    }
    // A re-INVITE back to RTP has already gone out, so audio is the result. Another T.38 offer
    // here would undo that fallback.
    if (G711FallbackRtpReinviteEnabled() && m_call_record->GetFallbackRtpReinviteSent()) {
        (void)SendMediaNegotiated(3);
        return;
    }
    AllowT38Offers();
    int32_t delay = m_call_record->GetMediaRenegotiateDelay();
    if (ced) {
        (void)SendTonePacket(IP_CC_TONE_START_COMMAND_EVENT);
        // The new offer must not cut the tone short, so the delay is raised to the tone's length:
        // 0 becomes kCedDurationMs, while a longer delay stays. A negative delay is passed on
        // unchanged.
        if (delay >= 0 && delay < kCedDurationMs)
            delay = kCedDurationMs;
    }
    // Set before the timer starts, so the expiry finds the record waiting; a tone that finishes in
    // this state does not answer the board early.
    r->SetMediaState(kMediaWaitRenegotiate);
    StartMediaTimer(delay);
}

void CHostMediaController::ProcessSetCapabilitiesRequest(CIPI_cmd *)
{
    CHostMediaRecord *r = m_active_media_record;
    if (!CHostMediaRecord::ValidMediaRecord(r)) {
        HMC_TRACE(ECC_TRACE_ERROR, "HMC::ProcessSetCapabilitiesRequest:invalid media record: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r));
        return;
    }
    const uint8_t iaf = RequestFields()->iaf_supported;
    QZxT38Info work = *GetT38Info();
    // Stored even when it is zero, which clears a mode set earlier. The other T.38 values are
    // kept, because the change is made on a copy of the current ones.
    work.literal_values = iaf;
    SetT38Info(&work);
    HMC_TRACE(ECC_TRACE_BASIC, "HMC::ProcessSetCapabilitiesRequest: hcr=0x%p, hmc=0x%p, hmr=0x%p, IAF=%d",
              HMC_P(m_call_record), HMC_P(this), HMC_P(r), int(iaf));
}

// ---- Media and call active ----------------------------------------------------------------

void CHostMediaController::ProcessMediaActive()
{
    CHostMediaRecord *r = m_active_media_record;
    if (!CHostMediaRecord::ValidMediaRecord(r)) {
        HMC_TRACE(ECC_TRACE_ERROR, "HMC::ProcessMediaActive:invalid media record: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r));
        return;
    }
    const CIPI_single_offer *offer = r->GetMediaSingleOffer();
    const bool audio = is_class(offer, "audio"), image = is_class(offer, "image");
    HMC_TRACE(ECC_TRACE_BASIC,
              "HMC::ProcessMediaActive: hcr=0x%p, hmc=0x%p, hmr=0x%p, \n\tdir=%d, call_protocol=%d, audio=%d, "
              "image=%d, media state = %s, \n\tIn RTP re-Invite = %s, tone state = %d, media negotiate pending = %d",
              HMC_P(m_call_record), HMC_P(this), HMC_P(r), int(m_call_record->GetCallDirection()),
              int(m_call_record->GetCallProtocol()), audio ? 1 : 0, image ? 1 : 0, GetCallStateName(r->GetMediaState()),
              IsProcessingRtpReinvite() ? "true" : "false", int(m_tone_state),
              m_call_record->IsMediaNegotiatePending() ? 1 : 0);
    const int32_t state = r->GetMediaState();
    // A connected record needs no further step and the call is activated. In the remaining states
    // the negotiation is still under way, and the method leaves the call as it is.
    if (state != kMediaNegotiated && state != kMediaNegotiatedAck) {
        if (state == kMediaConnected)
            m_call_record->ProcessCallActive();
        return;
    }
    if (!image) {
        if (!audio) {
            HMC_TRACE(ECC_TRACE_ERROR,
                      "HMC::ProcessMediaActive: hcr=0x%p, hmc=0x%p, hmr=0x%p : An offer of unknown type is negotiated "
                      "(or acknowleged).",
                      HMC_P(m_call_record), HMC_P(this), HMC_P(r));
            return;
        }
        CHostMediaStream *s = r->GetAudioMediaStream();
        if (!CHostMediaStream::ValidMediaStream(s)) {
            HMC_TRACE(ECC_TRACE_ERROR, "HMC::ProcessMediaActive:invalid media stream: hcr=0x%p, hmc=0x%p, hmr=0x%p, hms=0x%p",
                      HMC_P(m_call_record), HMC_P(this), HMC_P(r), HMC_P(s));
            return;
        }
        // Audio that has been negotiated activates the call without another connect, and the media
        // type is set first so that the activation finds it.
        m_call_record->SetMediaType(3);
        m_call_record->ProcessCallActive();
        return;
    }
    HMC_TRACE(ECC_TRACE_VERBOSE,
              "HMC::ProcessMediaActive: hcr=0x%p, hmc=0x%p, hmr=0x%p : UDPTL offer is negotiated (or acknowleged).",
              HMC_P(m_call_record), HMC_P(this), HMC_P(r));
    // On a call that is not outbound, T.38 waits until the tone is over. For an acknowledged offer
    // ProcessToneFinishedNotifyRequest then takes the same choice between connecting and
    // reporting.
    if (m_call_record->GetCallDirection() != CHostCallRecord::Outbound && m_tone_state != Stopped)
        return;
    CHostMediaStream *s = r->GetMediaStream("image");
    if (!CHostMediaStream::ValidMediaStream(s)) {
        HMC_TRACE(ECC_TRACE_ERROR, "ProcessMediaActive:invalid media stream: hcr=0x%p, hmc=0x%p, hmr=0x%p, hms=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r), HMC_P(s));
        return;
    }
    if (CECC_SysDep::IsUnspecifiedIPAddress(s->GetRemoteMediaIpAddress()) != 0) {
        r->SetMediaState(kMediaWaitRenegotiate);
        HMC_TRACE(ECC_TRACE_VERBOSE,
                  "HMC::ProcessMediaActive: Query T.38 Offer complete.  Waiting for new offer.: hcr=0x%p, hmc=0x%p, "
                  "hmr=0x%p, hms=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r), HMC_P(s));
        return;
    }
    // With T38Connect the host makes the connect itself. Otherwise the result is reported and the
    // board can ask for the connect through ProcessSetActiveRequest; the call is activated
    // directly when SendMediaNegotiated returns false.
    if (m_call_record->GetT38Connect())
        (void)SendT38ConnectRequest(r, s);
    else if (!SendMediaNegotiated(2))
        m_call_record->ProcessCallActive();
}

void CHostMediaController::NotifyCallActive()
{
    CHostMediaRecord *r = m_active_media_record;
    // Acknowledged media count as connected once the call is active, so the T.38 and audio steps
    // that ProcessMediaActive has for kMediaNegotiatedAck are not reached from here.
    if (CHostMediaRecord::ValidMediaRecord(r) && r->GetMediaState() == kMediaNegotiatedAck)
        r->SetMediaState(kMediaConnected);
    // IsMediaConnected also wants the stream connected with both ends. When that fails but the
    // record is connected, ProcessMediaActive still activates the call; for a record in
    // kMediaNegotiated it takes the steps that are left.
    if (IsMediaConnected())
        m_call_record->ProcessCallActive();
    else
        ProcessMediaActive();
}

// ---- Clearing -----------------------------------------------------------------------------

void CHostMediaController::StopAllMedia()
{
    // Stopping the timer keeps a delayed renegotiation from starting on a call that is ending. The
    // streams stay connected here; DisconnectSwitches takes them down.
    StopMediaTimer();
    (void)SendTonePacket(IP_CC_TONE_FINISH_COMMAND_EVENT);
}

// Sends one disconnect at a time and returns, to be called again when the reply arrives. With
// audio and image connected, the first call disconnects one stream, its reply leads to a second
// call for the other, and that stream's reply leaves the record inactive, so the call can be
// released. Calling it again in between is expected.
void CHostMediaController::DisconnectSwitches()
{
    for (CHostMediaRecord *r : m_media_records) {
        if (r == nullptr || r->GetMediaState() == kInactive)
            continue;
        // Takes the record out of its negotiation or set-up state, so a late connect reply just
        // marks its stream connected and does not carry the call on.
        r->SetMediaState(kMediaClearing);
        // A stream the board refused "port in use" waits for the board's
        // offer of another port, not for a reply: nothing of it is on the
        // board, and the clearing does not wait for it.
        if (m_awaiting_port) {
            StopSwitchTimer();
            CHostMediaStream *s = r->GetActiveMediaStream();
            if (CHostMediaStream::ValidMediaStream(s) && s->GetMediaState() == kMediaConnecting)
                s->SetMediaState(CHostMediaStream::Inactive);
        }
        // An outstanding request's reply comes back first; it starts the
        // disconnects again while the call is inactive.
        if (r->IsSwitchEventPending())
            return;
        // A stream whose disconnect cannot be sent is Inactive: on to the next.
        for (;;) {
            CHostMediaStream *s = r->FindActiveMediaStream();
            if (s == nullptr) {
                r->SetMediaState(kInactive);
                break;
            }
            // A stream that is active but not connected still has a request under way. Its reply
            // or the timer has to settle it before another disconnect can go out.
            if (s->GetMediaState() != kMediaConnected)
                return;
            // Has to precede the send, because the reply is applied to the record's active stream.
            r->SetActiveMediaStream(s);
            if (r->SendSwitchDisconnectPacket(s, m_call_record, m_call_record->GetTovkAddress()))
                return;
            // FindActiveMediaStream must not return this stream again; otherwise the loop would
            // not end.
            s->SetMediaState(CHostMediaStream::Inactive);
        }
    }
}

// True means that the clearing is still going on and will finish through replies or the timer.
// False means that nothing is left to wait for.
bool CHostMediaController::ProcessMediaClearing()
{
    DisconnectSwitches();
    return !IsMediaInactive();
}

// ---- Predicates ---------------------------------------------------------------------------

bool CHostMediaController::IsMediaInactive()
{
    // Activity reported by HasMediaActivity holds back the release of the call even when the
    // records themselves are inactive.
    if (HasMediaActivity())
        return false;
    // Looks at the whole set of records, not just the active one, and skips empty slots.
    for (CHostMediaRecord *r : m_media_records)
        if (r != nullptr && r->GetMediaState() != kInactive)
            return false;
    return true;
}

bool CHostMediaController::IsMediaConnected()
{
    CHostMediaRecord *r = m_active_media_record;
    if (!CHostMediaRecord::ValidMediaRecord(r)) {
        HMC_TRACE(ECC_TRACE_ERROR, "IsMediaConnected:invalid media record: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r));
        return false;
    }
    CHostMediaStream *s = r->GetActiveMediaStream();
    if (!CHostMediaStream::ValidMediaStream(s)) {
        HMC_TRACE(ECC_TRACE_ERROR, "IsMediaConnected:invalid media stream: hcr=0x%p, hmc=0x%p, hmr=0x%p, hms=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r), HMC_P(s));
        return false;
    }
    // Both the record and its active stream have to be connected, with both ends. A stream that
    // has just its local end from the initial set-up does not count, though its state is connected
    // too.
    return r->GetMediaState() == kMediaConnected && s->GetMediaState() == kMediaConnected &&
           s->GetSwitchConnectMode() == 3;
}

bool CHostMediaController::IsMediaOfferAllowed()
{
    CHostMediaRecord *r = m_active_media_record;
    if (!CHostMediaRecord::ValidMediaRecord(r)) {
        HMC_TRACE(ECC_TRACE_ERROR, "IsMediaOfferAllowed:invalid media record: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r));
        return false;
    }
    // Until the record is connected an offer may be made. After that it depends on the audio
    // stream: a call running on T.38 with audio not connected may offer, a call with connected
    // audio may not.
    if (r->GetMediaState() != kMediaConnected)
        return true;
    CHostMediaStream *s = r->GetAudioMediaStream();
    if (!CHostMediaStream::ValidMediaStream(s)) {
        HMC_TRACE(ECC_TRACE_ERROR, "IsMediaOfferAllowed:invalid audio media stream: hcr=0x%p, hmc=0x%p, hmr=0x%p, hms=0x%p",
                  HMC_P(m_call_record), HMC_P(this), HMC_P(r), HMC_P(s));
        return false;
    }
    return s->GetMediaState() != kMediaConnected;
}
