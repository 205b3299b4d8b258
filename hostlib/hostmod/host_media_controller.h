// The media side of one SIP call of the IP call-control facility: the
// call's SDP offers and answers (CIPI_media_offer records), its tone state
// and media timer, and the media record it connects to the board's call
// switch. One controller per call record, made and destroyed with it; all
// of it runs on the host module's task thread.
//
// host_media_controller.cpp holds the data, the plain accessors and the
// operations with a fixed meaning (tone state, reset, refresh and
// secure-RTP offers); host_media_offers.cpp builds, compares and selects
// offers; host_media_t38.cpp holds the T.38 attribute rules;
// host_media_renegotiate.cpp the move to T.38 and the G.711 fallback;
// host_media_events.cpp the library's media events; host_media_answers.cpp
// the remote offer, the answer and the acknowledgement; host_media_switch.cpp
// the call switch (set-up, connects, replies, clearing) and the board's
// media requests.
#ifndef PYRN_HOSTMOD_HOST_MEDIA_CONTROLLER_H
#define PYRN_HOSTMOD_HOST_MEDIA_CONTROLLER_H

#include <cstdint>

#include "ccconf.h"
#include "cipi_api.h"
#include "pyrn_export.h"
#include "tovk_types.h"

class CHostCallRecord;
class CHostMediaRecord;
class CHostMediaStream;
struct HostRequestFields;

class PYRN_API CHostMediaController {
public:
    enum ToneState : int32_t { Stopped = 0, Starting = 1, Started = 2, Stopping = 3 };
    // Media state a media record is in (its own values); -1 unset.
    using MediaState = int32_t;
    static constexpr MediaState kMediaStateUnset = -1;
    // The media states of a record and its streams.
    static constexpr MediaState kInactive = -1, kMediaInOfferAnswered = 12, kMediaOutOfferSent = 14,
                                kMediaNegotiated = 15, kMediaNegotiatedAck = 16, kMediaWaitRenegotiate = 17,
                                kMediaConnecting = 18, kMediaConnected = 19, kMediaClearing = 20, kMediaFailed = 22,
                                kMediaSetupImageConnect = 23, kMediaSetupAudioConnect = 24, kMediaModifying = 28;
    // A local port in use is retried while the stream's count is at most
    // this (201 refusals); the next refusal ends the set-up.
    static constexpr int32_t kMaxPortRetries = 200;
    // A CED tone the board plays lasts this long (ms): the wait for the
    // far end's re-INVITE is no shorter.
    static constexpr int32_t kCedDurationMs = 3000;
    // The longest wait for the call switch's reply to a request (ms). The
    // board answers within milliseconds, or a few seconds while it waits
    // for a host that reads slowly; a reply that never comes clears the
    // call (a connect's error, a disconnect taken as done) rather than
    // holding it for ever.
    static constexpr uint32_t kSwitchReplyWaitMs = 5000;

    struct RtpReinviteStatus {
        MediaState m_saved_media_state;
        CIPI_media_offer m_last_audio_offer;
        bool m_processing;
    };

    explicit CHostMediaController(CHostCallRecord *record);
    ~CHostMediaController();
    CHostMediaController(const CHostMediaController &) = delete;
    CHostMediaController &operator=(const CHostMediaController &) = delete;

    uint32_t GetModuleNum() const;
    uint32_t GetChannelNum() const;
    CHostCallRecord *GetCallRecord() const { return m_call_record; }
    bool SendPacket(m_tovk_addr *to, args_packet *pa);

    const QZxRTPInfo *GetRTPInfo() const;
    const QZxSRTPInfo *GetSRTPInfo() const;
    const QZxT38Info *GetT38Info() const;
    void SetT38Info(const QZxT38Info *info);
    void GetT38InfoCopy(QZxT38Info *out) const;

    // The offers: every one a whole record, copied in and out.
    CIPI_media_offer *GetMediaOffer() { return &m_media_offer; }
    void GetMediaOfferCopy(CIPI_media_offer *out) const;
    void SetMediaOffer(const CIPI_media_offer *offer);
    CIPI_media_offer *GetNegotiatedOffers() { return &m_negotiated_offers; }
    void GetNegotiatedOffersCopy(CIPI_media_offer *out) const;
    void SetNegotiatedOffers(const CIPI_media_offer *offer);
    CIPI_media_offer *GetLocalRefreshOffers() { return &m_local_refresh_offers; }
    void SetLocalRefreshOffers(const CIPI_media_offer *offer);
    CIPI_media_offer *GetRemoteRefreshOffers() { return &m_remote_refresh_offers; }
    void SetRemoteRefreshOffers(const CIPI_media_offer *offer);
    CIPI_media_offer *GetRemoteSrtpOffers() { return &m_remote_srtp_offers; }
    // Keeps the remote offer while the library makes the local keys.
    void SetRemoteSrtpOffers(const CIPI_media_offer *offer);
    bool GetAwaitingLocalSrtpKeys() const { return m_awaiting_local_srtp_keys; }
    void SetAwaitingLocalSrtpKeys(bool v) { m_awaiting_local_srtp_keys = v; }

    CHostMediaRecord *GetActiveMediaRecord() const { return m_active_media_record; }
    // The controller's media record (null only when it could not be made).
    CHostMediaRecord *GetMediaRecord() const { return m_media_records[0]; }
    void SetActiveMediaRecord(CHostMediaRecord *r) { m_active_media_record = r; }
    CIPI_evt_id GetCurrentMediaEvent() const { return m_current_media_event; }
    void SetCurrentMediaEvent(CIPI_evt_id e) { m_current_media_event = e; }
    uint32_t GetTimerId() const { return m_timer_id; }
    // The wait for the reply to the switch request last sent (0: none).
    uint32_t GetSwitchTimerId() const { return m_switch_timer_id; }
    void StartSwitchTimer();
    void StopSwitchTimer();
    ToneState GetToneState() const { return m_tone_state; }
    void SetToneState(ToneState s);
    bool HasMediaActivity() const { return m_tone_state != Stopped; }
    // Stops the media timer; the tone state becomes Stopped.
    void ResetAllMedia();
    void StopMediaTimer();

    void RtpReinviteProcessingStarts(MediaState state, CIPI_media_offer *out);
    MediaState RtpReinviteProcessingEnds();
    bool IsProcessingRtpReinvite() const { return m_rtp_reinvite_status.m_processing; }
    static const char *GetFaxTransportProtocolName(int32_t protocol);

    // An image description fit for T.38: class "image" over UDPTL with the
    // format "t38".
    static bool VerifyMediaForImage(const CIPI_single_offer *offer);
    static bool SearchForMediaFormat(const char *format, const CIPI_single_offer *offer);

    // T.38 attributes of an image description (T.38 Annex D, RFC 4612).
    // The value text of the first of the first 15 parameters so named (50
    // characters, any case; the field need not hold a NUL), or null.
    static const char *FindT38Param(const CIPI_single_offer *d, const char *name);
    static void ConvertMediaOfferToT38Params(QZxT38Info *info, const CIPI_single_offer *d);
    void ConvertT38ParamsToMediaOffer(CIPI_single_offer *d, const QZxT38Info *info);
    // The answer to a remote T.38 offer (always true), and the check of
    // the remote answer to ours (false on the first failing attribute).
    bool ProcessOfferedT38Params(QZxT38Info *work, const QZxT38Info *conf);
    bool ProcessSelectedT38Params(QZxT38Info *work, const QZxT38Info *conf);
    bool EqualT38Params(const CIPI_single_offer *a, const CIPI_single_offer *b);

    // Negotiates a remote image description's T.38 attributes under the
    // rules of the event being handled and stores them as the call's.
    bool ProcessMediaOfferT38Params(const CIPI_single_offer *d);

    // ---- Offers ----
    // Telephone events (RFC 4733) a remote offer allows: none, 0-15, 0-11.
    enum TelephoneEventKind : int32_t { NoTelephoneEvents = 0, TelephoneEvents0to15 = 1, TelephoneEvents0to11 = 2 };
    void TraceMediaOffer(const char *label, const CIPI_media_offer *offer);
    void TraceSingleOffer(const char *label, int index, const CIPI_single_offer *d);
    // The local offer of a kind ("audio", "image", "all") in the families
    // of the call's preference, or of one family (Ex); always 1.
    int QueryDeviceMediaCapabilities(CIPI_media_offer *offer, const char *kind);
    int QueryDeviceMediaCapabilitiesEx(CIPI_media_offer *offer, const char *kind, uint32_t family);
    // Appending descriptions to an offer; false when one had to be left out
    // because the offer holds 10 already.
    bool AddAudioMediaOffer(CIPI_media_offer *offer, uint32_t family);
    bool AddImageMediaOffer(CIPI_media_offer *offer, uint32_t family);
    // The host's address, port and secure-RTP settings into a description.
    void UpdateSingleOffer(CIPI_single_offer *d, uint32_t family);
    static void SetOfferID(CIPI_media_offer *offer);
    bool GetInboundMediaOffer();
    bool GetOutboundMediaOffer();
    CHostMediaRecord *GetAvailableMediaRecord();
    // Audio over RTP/AVP or RTP/SAVP with PCMU or PCMA.
    static bool VerifyMediaForAudio(const CIPI_single_offer *d);

    // ---- Comparing offers ----
    static bool CryptoMatch(const CIPI_single_offer *remote, CIPI_single_offer *local);
    bool CompareSingleOffer(const CIPI_single_offer *remote, CIPI_single_offer *local);
    static bool EqualSingleOffer(const CIPI_single_offer *a, const CIPI_single_offer *b);
    static bool EqualMediaOffer(const CIPI_media_offer *a, const CIPI_media_offer *b);
    bool CompatibleSingleOffer(const CIPI_single_offer *a, const CIPI_single_offer *b);
    // Picks the pair to accept (remote order first) and turns the rest of
    // the remote offer into the answer's other descriptions.
    void CompareMediaOffer(CIPI_media_offer *remote, CIPI_single_offer **remote_match, CIPI_media_offer *local,
                           CIPI_single_offer **local_match, int32_t *event_kind, unsigned *event_payload);
    // The answer to a capabilities offer (master or slave order).
    void SelectMediaOffer(CIPI_media_offer *offered, CIPI_media_offer *local, CIPI_media_offer *selected);
    // The codec and packet time of a remote audio description.
    void ProcessRemoteRtpParams(CHostMediaStream *stream, const CIPI_single_offer *d);

    // ---- Negotiation, switch set-up, clearing, board requests ----
    // Refusal of the host's offer: a T.38 retry as version 0, the G.711
    // re-INVITE, or media failed.
    void ProcessCIPIMediaRefused(CIPI_evt *event);
    static bool T38RejectSubcauseTriggerG711Fallback(unsigned long subcause);
    bool G711FallbackRtpReinviteEnabled();
    // The wait for the far end's T.38 re-INVITE (ms; negative: none).
    void StartMediaTimer(int32_t ms);
    void SendMediaRenegotiate();
    // The re-INVITE from the negotiated offer N and the new offer M.
    void EnableOffers(CHostMediaRecord *record, CIPI_media_offer *N, const CIPI_media_offer *M);
    bool SendMediaNegotiated(uint32_t media_type);
    void CheckForCEDDetection();
    // IP_CC_TONE_START_COMMAND_EVENT or IP_CC_TONE_FINISH_COMMAND_EVENT.
    int SendTonePacket(unsigned event);
    bool InitialSwitchSetup(uint32_t flags);
    bool IsInitialSwitchSetupComplete();
    void StopAllMedia();
    bool IsMediaInactive();
    bool IsMediaConnected();
    // True while clearing goes on (the controller releases the call when
    // it ends).
    bool ProcessMediaClearing();
    void AllowT38Offers();
    void NotifyCallActive();
    void UpdateMediaOfferWithSrtpKeys(CIPI_evt *event);
    bool ValidateSessionRefresh(CIPI_evt *event);
    bool ValidateCompatibleSession(CIPI_evt *event);
    bool IsMediaOfferAllowed();
    void ProcessCIPIMediaEvents(CIPI_evt *event);
    // The handlers of the dispatch.
    void ProcessCIPIMediaOffer(CIPI_evt *event);
    void ProcessCIPIMediaSelected(CIPI_evt *event);
    void ProcessCIPIMediaAcknowledged(CIPI_evt *event);
    void ProcessCIPIMediaCapabilitiesOffer(CIPI_evt *event);
    void ProcessCIPIRemoteCapabilities(CIPI_evt *event);
    void ProcessCIPIInboundSrtpInitiated(CIPI_evt *event);
    void ProcessCIPIOutboundSrtpInitiated(CIPI_evt *event);
    void ProcessCIPIQuerySelectedMedia(CIPI_evt *event);
    void ProcessCIPIQueryConfiguredMedia(CIPI_evt *event);
    void ProcessCIPIMakeCallAuthenticated(CIPI_evt *event);
    void ProcessCIPIRenegotiateMediaAuthenticated(CIPI_evt *event);
    void ProcessPortAvailableRequest(CIPI_cmd *cmd);
    void ProcessSetActiveRequest(CIPI_cmd *cmd);
    void ProcessToneStartedNotifyRequest(CIPI_cmd *cmd);
    void ProcessToneFinishedNotifyRequest(CIPI_cmd *cmd);
    void ProcessNegotiateMediaRequest(CIPI_cmd *cmd);
    void ProcessSetCapabilitiesRequest(CIPI_cmd *cmd);
    void ProcessSwitchEvent(uint32_t result);
    void ProcessSwitchEventSuccess(CHostMediaRecord *record);
    void ProcessSwitchEventError(CHostMediaRecord *record, uint32_t result);
    void ProcessMediaTimerEvent(uint32_t timer_id);
    // No reply came to the outstanding switch request in time.
    void ProcessSwitchTimerEvent(uint32_t timer_id);
    // Connects (mode 3) or modifies (0x43) a stream's RTP.
    void SendRtpConnectRequest(CHostMediaRecord *record, CHostMediaStream *stream, uint8_t mode);
    bool SendT38ConnectRequest(CHostMediaRecord *record, CHostMediaStream *stream);
    // Media negotiated or acknowledged: the call goes on as they allow.
    void ProcessMediaActive();
    // Disconnects the connected streams one reply at a time.
    void DisconnectSwitches();
    bool UseUniqueMediaIpPort();

private:
    const HostRequestFields *RequestFields() const;

    uint32_t m_timer_id = 0;
    uint32_t m_switch_timer_id = 0;
    // The board refused the last connect "port in use": the wait is for its
    // offer of another port, and no request is outstanding.
    bool m_awaiting_port = false;
    CIPI_evt_id m_current_media_event = Event_CIPI_NULL;
    CIPI_media_offer m_media_offer;
    CIPI_media_offer m_local_refresh_offers;
    CIPI_media_offer m_remote_refresh_offers;
    CIPI_media_offer m_remote_srtp_offers;
    bool m_awaiting_local_srtp_keys = false;
    CHostCallRecord *m_call_record;
    CHostMediaRecord *m_active_media_record = nullptr;
    CHostMediaRecord *m_media_records[1] = {nullptr};
    CIPI_media_offer m_negotiated_offers;
    ToneState m_tone_state = Stopped;
    RtpReinviteStatus m_rtp_reinvite_status;
};

#endif
