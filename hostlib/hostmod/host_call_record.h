// One call of a host module's IP call-control facility: the record that
// joins a board channel of a board's IP port (driven by IP_CC packets) to
// a call channel of the SIP library. It follows the call through its call
// states, sends the library's commands for it, reports to the board's call
// control in IP_CC event packets, runs the inbound call timer and keeps
// the inbound call's details.
//
// A record is named from outside only by its 32-bit reference (a handle
// of its facility's table, never 0): the STACK_REF of its event packets,
// the host reference of its library commands and the context of its
// timers. All of it runs on the module's task thread.
#ifndef PYRN_HOSTMOD_HOST_CALL_RECORD_H
#define PYRN_HOSTMOD_HOST_CALL_RECORD_H

#include <cstdint>
#include <initializer_list>

#include "ccconf.h"
#include "cipi_api.h"
#include "host_media_controller.h"
#include "pyrn_export.h"
#include "tovk_types.h"

class CHostIPCC;
class EccCmd;
class CHostModule;
class CIPI_Module;

class PYRN_API CHostCallRecord {
public:
    enum CallState : int32_t {
        Inactive = -1,
        WaitForCall = 1,
        InboundDetected = 2,
        OutboundStarted = 3,
        OutboundInitiated = 4,
        OutboundAlerting = 5,
        InboundAnswering = 6,
        Active = 7,
        Clearing = 8,
        Idle = 9,
        Releasing = 10,
        DNSLookupInitiated = 25,
        OutboundProceeding = 26,
        SettingUserHeaders = 27,
    };
    enum CallDirection : int32_t { DirectionNone = 0, Inbound = 1, Outbound = 2 };
    static constexpr uint32_t kValidMark = 0xF37E1896u;

    // Error codes of the record's ERROR events.
    static constexpr uint32_t kErrorOfferUnavailable = 47, kErrorUnknownRequest = 95, kErrorNotImplemented = 97,
                              kErrorUnexpectedState = 98, kErrorCommandFailed = 111, kErrorNoGateway = 1002,
                              kErrorBadTransport = 1004, kErrorInvalidParameter = 1005;

    // A record of the owner for a board channel (module and channel 0: none
    // yet) with its media ports and addresses; cc the address its event
    // packets go to (null: none yet). The record takes its reference from
    // the owner's table; Reference() is 0 when the table was full.
    CHostCallRecord(CHostIPCC *owner, uint32_t module, uint32_t channel, uint32_t audio_port, uint32_t image_port,
                    const char *address, uint32_t family, const char *address2, uint32_t family2,
                    const m_tovk_addr *cc);
    ~CHostCallRecord();
    CHostCallRecord(const CHostCallRecord &) = delete;
    CHostCallRecord &operator=(const CHostCallRecord &) = delete;

    void UpdateCallRecord(uint32_t module, uint32_t channel, uint32_t audio_port, uint32_t image_port,
                          const char *address, uint32_t family, const char *address2, uint32_t family2,
                          const m_tovk_addr *cc);
    // The record's own test: not null and carrying the mark. The owner's
    // test (CHostIPCC::ValidCallRecord) also asks for list membership.
    static bool ValidCallRecord(const CHostCallRecord *record);
    static bool ValidCallState(const CHostCallRecord *record);

    // Entry points of the owner.
    void ProcessCRRequest(uint32_t code, CIPI_cmd *cmd);
    void ProcessCRInternalEvent(CIPI_evt *event);
    void ProcessSwitchEvent(uint32_t result);
    void ProcessTimerEvent(uint32_t timer_id);

    // Commands to the library: the record's channel and reference go in;
    // a failure is answered with the ERROR event of its result.
    int32_t SendCipiCommand(int32_t code, CIPI_cmd *cmd);
    int32_t DropCall(intptr_t cause, int32_t reason);
    int32_t ResetCall(intptr_t cause);
    // The board's call control of the call is gone (its session ended, or
    // it withdrew the call): nobody answers the record's events any more,
    // so the record ends the call as the board would (the library's call
    // reset, released once idle, its media cleared to the last call-switch
    // node) and sends nothing to the gone address. The record deletes
    // itself when that is done, at once when it holds nothing: the caller
    // uses it no more.
    void CallControlGone(intptr_t cause);
    int32_t RefuseMediaOffer(intptr_t cause, int32_t reason);
    int32_t MediaRenegotiate(const CIPI_media_offer *offer);
    int32_t MediaSelectAck(bool drop_after);
    // Sends the offer with every RTP description that carries crypto lines
    // changed to RTP/SAVP (in the caller's record too).
    int32_t SetMediaStream(CIPI_media_offer *offer);
    // Asks the library for the answer's keys, crypto lines prepared from
    // the module's secure-RTP settings.
    int32_t SetSrtpKeys(const CIPI_media_offer *offer);
    int32_t SessionRefreshAccept(const CIPI_media_offer *offer);
    int32_t QuerySelectedMedia(const CIPI_media_offer *offer);
    int32_t QueryConfiguredMedia(const CIPI_media_offer *offer);
    int32_t MakeCallAuthenticated(const CIPI_media_offer *offer);
    int32_t RenegotiateMediaAuthenticated(const CIPI_media_offer *offer);
    int32_t GenerateOutboundSrtpKeys();
    int32_t SendMediaCapabilities();
    int32_t SendMediaCapabilitiesEx(uint32_t family);
    void SendAccepted(const CIPI_evt *event);
    // After the media controller's initial switch set-up: announce the
    // inbound call, or make the outbound one (keys first for secure RTP).
    void ContinueCallProcessing();
    void ProcessOutboundCallCommand();
    void DelayOutboundCallCommand(const CIPI_cmd *cmd);
    const CIPI_cmd *GetDelayedOutboundCommand() const { return saved_cmd_; }

    // Event packets to the board's call control (common tags first).
    int SendEventPacket(uint32_t event_code);
    int SendErrorPacket(uint32_t command_code, uint32_t error_code);
    int SendBusyIpPortEventPacket(uint32_t tag_id, uint32_t port);
    // The header run of event 23 (the inbound call's headers) or 28 (the
    // last provisional response's): data of at most 900 bytes a packet.
    int SendSIPHeadersEventPacket(uint32_t event_code);
    bool SendPacket(m_tovk_addr to, args_packet *pa);

    // Services of the media controller.
    void NotifyInboundCallReceived();
    void ProcessCallActive();
    void MediaRefused(intptr_t cause);
    void NotifyMediaFailure();
    void ReleaseCall();
    // A record holding user SIP headers for a SETUP that never came: its
    // library channel is let go and the record deleted (nothing when it
    // holds none). The caller uses the record no more.
    void ReleaseUserHeaders();
    // Saved events of a record not bound to a board channel yet.
    void DelayMediaOfferEvent(const CIPI_evt *event);
    void DelayInboundSIPHeadersEvent(const CIPI_evt *event);
    void ProcessMediaOfferEvent();
    void ProcessSIPHeadersEvent();
    bool HasSavedMediaOfferEvent() const { return saved_offer_evt_ != nullptr; }
    bool HasSavedSIPHeadersEvent() const { return saved_headers_evt_ != nullptr; }
    const CIPI_evt *GetSavedMediaOfferEvent() const { return saved_offer_evt_; }
    const CIPI_evt *GetSavedSIPHeadersEvent() const { return saved_headers_evt_; }

    void StartCallTimer(int32_t ms);
    void StopCallTimer();

    uint32_t Reference() const { return ref_; }
    CHostCallRecord *next() const { return next_; }
    void next(CHostCallRecord *r) { next_ = r; }
    CallState GetCallState() const { return state_; }
    void SetCallState(CallState s);
    void *GetCipiRef() const { return cipi_ref_; }
    void SetCipiRef(void *r) { cipi_ref_ = r; }
    uint32_t GetZfkRef() const { return zfk_ref_; }
    void SetZfkRef(uint32_t r) { zfk_ref_ = r; }
    uint32_t GetZfkCmdId() const { return cmd_id_; }
    void SetZfkCmdId(uint32_t c) { cmd_id_ = c; }
    uint32_t GetTimerId() const { return timer_id_; }
    uint32_t GetModuleNum() const { return board_.mm_bModule; }
    uint32_t GetChannelNum() const { return board_.mm_bChannel; }
    m_tovk_addr GetTovkAddress() const { return board_; }
    m_tovk_addr GetCallControlAddress() const { return cc_; }
    bool IsTovkAddrValid() const { return board_.mm_bModule != 0 || board_.mm_bChannel != 0; }
    bool IsCallActive() const { return state_ == Active; }
    bool IsCallInactive() const { return state_ == Inactive; }
    bool IsCallTerminating() const { return state_ == Idle || state_ == Releasing || state_ == Clearing; }
    uint32_t GetMediaAudioIpPort() const { return audio_port_; }
    uint32_t GetMediaImageIpPort() const { return image_port_; }
    // A port the board offers after one was in use.
    void SetMediaAudioIpPort(uint32_t p) { audio_port_ = p; }
    void SetMediaImageIpPort(uint32_t p) { image_port_ = p; }
    bool UseUniqueMediaIpPort() const { return unique_port_; }
    const char *GetMediaIpAddress() const { return address_; }
    const char *GetMediaIpAddress2() const { return address2_; }
    uint32_t GetMediaIpFamily() const { return family_; }
    uint32_t GetMediaIpFamily2() const { return family2_; }
    uint32_t GetMediaIpFamilySelected() const { return selected_family_; }
    void SetMediaIpFamilySelected(uint32_t f) { selected_family_ = f; }
    uint32_t GetMediaIpFamilyPreference() const { return preference_; }
    void SetMediaIpFamilyPreference(uint32_t p) { preference_ = p; }
    uint32_t GetMediaIpScopeId() const { return scope_id_; }
    void SetMediaIpScopeId(uint32_t s) { scope_id_ = s; }
    uint8_t GetFaxPassthrough() const { return fax_passthrough_; }
    void SetFaxPassthrough(uint8_t f) { fax_passthrough_ = f; }
    uint8_t GetRetryNumber() const { return retry_; }
    void SetRetryNumber(uint8_t r) { retry_ = r; }
    CallDirection GetCallDirection() const { return direction_; }
    void SetCallDirection(CallDirection d) { direction_ = d; }
    uint32_t GetCallProtocol() const { return call_protocol_; }
    uint32_t GetCallProgress() const { return call_progress_; }
    bool IsOutboundFaxCall() const { return direction_ == Outbound && (call_protocol_ == 1 || call_protocol_ == 4); }
    bool GetT38Iaf() const { return t38_.literal_values != 0; }
    // The renegotiation delay of the call's direction (ms, -1 none).
    int32_t GetMediaRenegotiateDelay() const;
    bool IsMediaNegotiatePending() const { return negotiate_pending_; }
    void SetMediaNegotiatePending(bool v) { negotiate_pending_ = v; }
    bool GetT38Connect() const { return t38_connect_; }
    void SetT38Connect(bool v) { t38_connect_ = v; }
    bool GetFallbackRtpReinviteSent() const { return fallback_sent_; }
    void SetFallbackRtpReinviteSent(bool v) { fallback_sent_ = v; }
    // The request's fallback RTP re-INVITE value into the call's T.38 settings.
    void SetFallbackRtpReinvite(uint32_t v) { t38_.g711_fallback_rtp_reinvite = int32_t(v); }
    uint32_t GetCause() const { return cause_; }
    uint32_t GetSubcause() const { return subcause_; }
    uint32_t GetLocation() const { return location_; }
    const char *GetSipCallId() const { return call_id_; }
    int32_t GetCallTransport() const { return call_transport_; }
    void SetCallTransport(int32_t t) { call_transport_ = t; }
    void SetCauseCode(uint32_t cause, uint32_t subcause, uint32_t location)
    {
        cause_ = cause;
        subcause_ = subcause;
        location_ = location;
    }
    uint32_t GetMediaType() const { return media_type_; }
    void SetMediaType(uint32_t t) { media_type_ = t; }
    // At most 256 characters.
    void SetIncomingDIDPhoneNumber(const char *number);
    const char *GetIncomingDIDPhoneNumber() const { return did_; }
    // Copies the inbound call's details, takes the selected family from
    // them and rebases the copy's SIP header list onto its own strings.
    void SetIncomingCallDetails(const CIPI_alerting *details);
    const CIPI_alerting *GetIncomingCallDetails() const { return details_; }
    // The fax transport of the call: passthrough 0 gives 0 (T.38 only), 2
    // gives 2 (never T.38), otherwise the module's setting.
    int32_t GetFaxTransportProtocol() const;
    const QZxT38Info *GetT38Info() const { return &t38_; }
    void SetT38Info(const QZxT38Info *info)
    {
        if (info != nullptr)
            t38_ = *info;
    }
    const QZxRTPInfo *GetRTPInfo() const { return &rtp_; }
    // The module's secure-RTP settings as copied (zero when it has none).
    const QZxSRTPInfo *GetSRTPInfo() const { return &srtp_; }
    bool HasSRTPInfo() const { return has_srtp_; }
    CHostMediaController *GetHostMediaController() { return &hmc_; }
    // The last provisional response's headers (null before one).
    const CIPI_sip_header_list *GetOutgoingProceedingDetails() const { return proceeding_; }
    void SetOutgoingProceedingDetails(const CIPI_sip_header_list *details);
    CHostModule *GetHostModule() const;
    CHostIPCC *GetOwner() const { return owner_; }

    // Points a copied SIP header list at its own strings: the base is the
    // area the source's first name points into; a pointer outside it is
    // not followed, and the walk stops at count nodes or the first node
    // whose strings do not end inside the copy. Returns the nodes kept.
    static int AdjustSipHeaderListOffsets(CIPI_sip_header_list *copy);
    // Points the header list a copied event carries (by its event code) at
    // the copy's own strings, by the same rule. Returns the nodes kept, or
    // -1 when the event carries no header list.
    static int AdjustSavedEventOffsets(CIPI_evt *copy);

private:
    void ProcessCallTimerEvent(uint32_t timer_id);
    // The deletion rule at the end of a request, event or switch result:
    // an Inactive record whose media are inactive goes. True when it went.
    bool DeleteIfDone(const char *where);
    CIPI_cmd *Scratch();
    int32_t SendOffer(const char *name, int32_t code, const CIPI_media_offer *offer, const char *label);
    int FormEvent(EccCmd &c, uint32_t code);
    int SendHeaderChunk(uint32_t code, const unsigned char *data, uint32_t length, uint32_t flags);
    void ProcessRingDetectRequest(CIPI_cmd *cmd);
    void ProcessSetupRequest(CIPI_cmd *cmd);
    void ProcessReleaseRequest(CIPI_cmd *cmd);
    // The release of a call whose call control is gone (CallControlGone).
    void ReleaseGoneCall(uint32_t cause);
    void ProcessClearRequest(CIPI_cmd *cmd, bool reset);
    void ProcessSendAlertingRequest(CIPI_cmd *cmd);
    void ProcessConnectRequest(CIPI_cmd *cmd);
    void ProcessNotImplementedRequest(uint32_t code);
    void ProcessSetActiveRequest(CIPI_cmd *cmd);
    void ProcessSetUserSIPHeadersRequest(CIPI_cmd *cmd);
    void UnexpectedState(uint32_t code, const char *what, std::initializer_list<CallState> expected);
    void ProcessCIPIActive(CIPI_evt *e);
    void ProcessCIPIAlertingInbound(CIPI_evt *e);
    void ProcessCIPIAlertingOutbound(CIPI_evt *e);
    void ProcessCIPIProceedingOutbound(CIPI_evt *e);
    void ProcessCIPICallError(CIPI_evt *e);
    void ProcessCIPIIdle(CIPI_evt *e);
    void ProcessCIPIOutboundInitiated(CIPI_evt *e);
    void ProcessCIPIInboundSrtpInitiated(CIPI_evt *e);
    void ProcessCIPIOutboundSrtpInitiated(CIPI_evt *e);
    void ProcessCIPIReleased(CIPI_evt *e);
    void ProcessCIPINotImplemented(CIPI_evt *e, const char *name);
    void ProcessCIPIMediaOffer(CIPI_evt *e);
    void ProcessCIPIDNSLookup(CIPI_evt *e);
    void ProcessCIPIInboundSIPHeaders(CIPI_evt *e);

    CallState state_ = Inactive;
    uint32_t mark_ = kValidMark;
    uint32_t zfk_ref_ = 0;
    uint32_t cmd_id_ = 0;
    void *cipi_ref_ = nullptr;
    uint32_t audio_port_ = 0, image_port_ = 0;
    char address_[128] = {};
    uint32_t family_ = 2;
    uint32_t scope_id_ = 0;
    char address2_[128] = {};
    uint32_t family2_ = 2;
    uint32_t preference_ = 0;
    uint32_t selected_family_ = 2;
    CallDirection direction_ = DirectionNone;
    uint32_t timer_id_ = 0;
    uint32_t call_progress_ = 0;
    uint32_t call_protocol_ = 1;
    int32_t call_transport_ = 0;
    uint32_t error_code_ = 0;
    uint32_t command_code_ = 0;
    CIPI_alerting *details_ = nullptr;  // owned; null until an inbound call
    char call_id_[256] = {};
    char did_[257] = {};
    m_tovk_addr board_{};
    m_tovk_addr cc_{};
    CHostIPCC *owner_;
    CIPI_Module *library_;
    CHostCallRecord *next_ = nullptr;
    uint32_t media_type_ = 0;
    bool t38_connect_ = false;
    bool negotiate_pending_ = false;
    uint8_t fax_passthrough_ = 0;
    uint32_t cause_ = 0, subcause_ = 0, location_ = 0;
    bool fallback_sent_ = false;
    uint8_t retry_ = 0;
    QZxT38Info t38_{};
    QZxRTPInfo rtp_{};
    QZxSRTPInfo srtp_{};
    bool has_srtp_ = false;
    bool unique_port_ = false;
    bool cc_gone_ = false;       // the call control went away: the record ends the call itself
    bool library_idle_ = false;  // the library reported the call idle
    uint32_t ref_ = 0;
    CHostMediaController hmc_{this};
    CIPI_evt *saved_offer_evt_ = nullptr;   // owned
    CIPI_evt *saved_headers_evt_ = nullptr; // owned
    CIPI_cmd *saved_cmd_ = nullptr;         // owned
    CIPI_sip_header_list *proceeding_ = nullptr;  // owned
};

#endif
