// CECC_IPCC: the call control of one IP port of a board module. Its calls
// are signalled not by the board's signalling stack but by a host module, a
// process-side service that turns SIP calls into the board's call model:
// the port exchanges IP call-control requests and events (facility 19,
// tovk_ipcc.h) with the one host module it is bound to, and feeds the same
// generic call state machine as the trunk ports. Media travels on the
// board's DSP channels; the port only tells the host module its local media
// address and the two UDP port numbers (audio, image) it reserves per
// B-channel.
//
// Everything runs on the owning board module's event thread; no locks.
#ifndef PYRN_CALLCTRL_ECC_IPCC_H
#define PYRN_CALLCTRL_ECC_IPCC_H

#include <cstdint>
#include <memory>

#include "ecc_dchannel.h"

class EccCmd;

class CECC_IPCC : public CECC_DChannel {
public:
    CECC_IPCC() = default;
    ~CECC_IPCC() override;

    // lp: the module's driver session; port: the slot (10 to 18);
    // channels: the host_cc entry's number_of_channels; flag: static
    // ring-detect enable; value: the DID offset.
    bool HostInitialise(LINE_STRUCT *lp, uint32_t module, uint32_t port, uint32_t host_module, uint32_t channels,
                        const QZxEthernetInfo *ethernet, CECC_Module *parent, bool flag, uint32_t value) override;
    int GetBChannelCount() override { return channels_; }
    // 12 to 20 for host modules 1 to 9.
    int GetPortConfig(int unused = 0) override;
    bool ProcessIPEvent(args_packet *packet, int cref) override;
    void ProcessSigGenEvent(args_packet *packet, int bchannel) override;
    void PreReleaseCallRecord(int bchannel) override;
    // A clearing call whose RELEASE did not come in time ends here.
    void ProcessTimer(int32_t cref) override;
    // The port's own timer: the next look for a host module that ended.
    void ProcessPortTimer(uint32_t timer_id) override;
    // The driver's answer to the watch of the host module's session, and
    // its report that the session ended (see "The host module's session").
    void ProcessPortSessionAck(uint64_t handle) override;
    void ProcessPortSessionClose(m_tovk_addr address) override;
    bool MakeCall(int32_t *cref, int bchannel, const char *called, const char *calling, uint8_t presentation,
                  uint8_t screening, bool flag, bool enquiry, int32_t call_type, int32_t ie_count, int32_t ie_length,
                  const uint8_t *ie_data, int *err, const NAME_INFO *name, uint8_t ovr_calling_plan,
                  uint8_t ovr_calling_type, uint8_t ovr_called_plan, uint8_t ovr_called_type,
                  uint32_t call_protocol) override;
    bool MakeCallEx(int32_t *cref, int bchannel, const char *called, const char *calling, uint8_t presentation,
                    uint8_t screening, bool flag, bool enquiry, int32_t call_type, int32_t ie_count,
                    int32_t ie_length, const uint8_t *ie_data, int *err, const NAME_INFO *name,
                    uint8_t ovr_calling_plan, uint8_t ovr_calling_type, uint8_t ovr_called_plan,
                    uint8_t ovr_called_type, uint32_t call_protocol, uint8_t fax_passthrough, int32_t transport,
                    int32_t fax_media_feature_tag, uint32_t fallback_rtp_reinvite, uint8_t retry_number) override;
    bool DropCall(int32_t cref, uint32_t cause, int *err) override;
    bool DropCallEx(int32_t cref, uint32_t cause, int *err, uint32_t subcause) override;
    bool ResetCall(int32_t cref, uint32_t cause, int *err, uint32_t subcause) override;
    bool AnswerCall(int32_t cref, int bchannel, uint32_t answer, int *err, const NAME_INFO *name,
                    const CONNECTED_NUM *connected) override;
    bool AnswerCallEx(int32_t cref, int bchannel, uint32_t answer, int *err, const NAME_INFO *name,
                      const CONNECTED_NUM *connected, uint8_t fax_passthrough) override;
    bool SendAlerting(int32_t cref, int bchannel) override;
    bool SetActive(int32_t cref, int bchannel) override;
    bool EnableRingDetect(int32_t cref, int bchannel, uint8_t fax_passthrough, uint8_t ipv6, int *err) override;
    bool NegotiateMedia(int32_t cref, int bchannel, uint32_t media_type, uint32_t t38_connect,
                        uint32_t generate_ced) override;
    bool NegotiateMediaEx(int32_t cref, int bchannel, uint32_t media_type, uint32_t t38_connect,
                          uint32_t generate_ced, const QZxT38Info *t38) override;
    bool SetCapabilities(int32_t cref, const QZxRTPInfo *rtp, const QZxT38Info *t38) override;
    void EnableProtocol() override {}
    void DisableProtocol() override {}
    // Call control stops: every call of the port is withdrawn from the
    // host module (ring detections confirmed or not) and ends here.
    void TerminateProtocol() override;
    int GetVSMIBChannel(int bchannel) override { return bchannel; }
    int GetDIDOffset() override { return did_offset_; }
    bool SetUserSIPHeaders(int32_t cref, int channel, int count, const USER_SIP_HEADER *headers) override;

    const char *GetDefaultCallerID() const { return "Default CallerID"; }
    uint32_t HostModule() const { return host_module_; }

    // ---- Media port numbers: two per B-channel (audio, image) ---------------
    // True when the cursor's number is held by any B-channel.
    bool SearchPortNum();
    // The next free number from the cursor upward in steps of 2 over the
    // media range, into the B-channel's first free entry; -1 when the range
    // holds none or the B-channel has no free entry.
    int32_t GetNewPortNum(int bchannel);
    // The search alone: the next free number from the cursor, or -1.
    int32_t FindFreePortNum();
    // Frees the entry that holds the number (entry 1 when neither does).
    void FreePortNum(int bchannel, int32_t number);
    void FreeAllPortNum(int bchannel);
    // The audio (0) or image (1) number of a B-channel; -1 free or invalid.
    int32_t PortNum(int bchannel, int entry) const;

    // Completes (USER_REF, STACK_REF when known) and sends one request to
    // the host module. A request the driver finds no host module for sets
    // *no_host once the port has asked whether the host module is there.
    bool SendIPPacket(EccCmd &request, int32_t cref, bool *no_host = nullptr);
    // A RESET without STACK_REF: the host module lets the call it keeps
    // under this USER_REF go at once, with no event back (the port has let
    // it go already).
    void SendWithdrawal(int32_t cref, uint32_t cause, uint32_t subcause);
    bool SendToneStartedNotifyRequest(int32_t cref);
    bool SendToneFinishedNotifyRequest(int32_t cref);

    // Names for traces.
    static const char *EvntToString(uint32_t code);
    static const char *CmndToString(uint32_t code);

private:
    // The local media address of the port's primary and second family.
    int PrimaryFamily() const;
    int SecondFamily() const;
    // Takes a call record back that a failed outgoing set-up took.
    void GiveBack(int32_t cref, int bchannel);
    bool SendSimple(uint32_t request, int32_t cref);
    bool Clear(int32_t cref, uint32_t cause, int *err, uint32_t subcause, bool reset);
    // Ends a clearing call without the host module's RELEASE: idle with
    // the cause (38 on a B-channel out of service), or its record freed
    // when it has no B-channel.
    void EndClearing(int32_t cref, uint32_t cause);
    // Whether an event comes from the port's host module ({19, 1, n + 128,
    // machine}); others are traced.
    bool FromHostModule(const args_packet *pa) const;
    // A handler's check of the call's B-channel.
    bool HasBChannel(int32_t cref) const;
    void Feed(int32_t code, int32_t cref);

    void Process_IPSETUP_IND(args_packet *pa, int32_t cref);
    void Process_IPActive(args_packet *pa, int32_t cref);
    void Process_IPCONNECT(args_packet *pa, int32_t cref);
    void Process_IPALERTING(args_packet *pa, int32_t cref);
    void Process_IPDISCONNECT(args_packet *pa, int32_t cref);
    void Process_IPRELEASE_REQUEST(args_packet *pa, int32_t cref);
    void Process_IPERROR(args_packet *pa, int32_t cref);
    void Process_IPCP(args_packet *pa, int32_t cref);
    void Process_IPRING_DETECT_ENABLED(args_packet *pa, int32_t cref);
    void Process_IPOUTBOUND_STARTED(args_packet *pa, int32_t cref);
    void Process_IPPORT_BUSY(args_packet *pa, int32_t cref);
    void Process_IPTONE_START_COMMAND(args_packet *pa, int32_t cref);
    void Process_IPTONE_FINISH_COMMAND(args_packet *pa, int32_t cref);
    void Process_IPMEDIA_NEGOTIATED(args_packet *pa, int32_t cref);
    void Process_IPPROCEEDING(args_packet *pa, int32_t cref);
    void Process_IPINBOUND_SIP_HEADERS(args_packet *pa, int32_t cref);
    void Process_IPPROCEEDING_SIP_HEADERS(args_packet *pa, int32_t cref);

    // ---- The host module's session ----------------------------------------------
    // The port asks the driver to report the end of its host module's
    // session from the first request it sends it. When the host module
    // ends (its process stopped, was killed or restarts), the port ends
    // every call it held as on a failure of the port (layer 1 down: the
    // lines are told), then looks for a new host module on a timer of its
    // own; once one serves the address again, layer 1 is up and the ring
    // detections the lines had armed are armed with it again.
    enum class HostWatch { kNone, kAsked, kWatched };
    void WatchHostModule();
    void HostModuleGone(const char *why);
    void HostModuleBack();
    // Arms the ring detections held for a host module (RearmLines) or
    // holds one for the next (HoldRingDetect).
    void RearmLines();
    void HoldRingDetect(int bchannel, uint32_t dsp, uint8_t fax, uint8_t ipv6);
    void ArmHostLook();
    void CancelHostLook();
    // What a B-channel had armed when its host module ended.
    struct Rearm {
        bool armed = false;
        uint32_t dsp = 0;
        uint8_t fax = 0, ipv6 = 0;
    };
    HostWatch host_watch_ = HostWatch::kNone;
    bool host_lost_ = false;       // ended; the lines wait for a new one
    bool terminating_ = false;     // call control stops: no new watch
    uint32_t host_look_timer_ = 0; // the next look, 0 none
    uint32_t host_look_ms_ = 0;    // its pause, doubled up to a limit
    std::unique_ptr<Rearm[]> rearm_;

    int channels_ = 0;
    int32_t cursor_ = 0;
    QZxEthernetInfo ethernet_{};
    uint32_t host_module_ = 0;
    int did_offset_ = 0;
    // Two entries per B-channel: 2b audio, 2b + 1 image; -1 free.
    std::unique_ptr<int32_t[]> ports_;
    // Which UDP port numbers an entry holds, one bit per number, so that a
    // candidate is checked at once rather than against every entry.
    std::unique_ptr<uint64_t[]> held_;
    // Writes an entry, keeping the index in step.
    void SetEntry(size_t index, int32_t number);
};

#endif
