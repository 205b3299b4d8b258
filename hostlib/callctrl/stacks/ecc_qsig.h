// QSIG call control of an E1 or T1 primary-rate port. Unlike the Q.931
// ports, the port's layer 3 does not run on the board: the board carries
// only the D-channel's frames and the B-channels, and the QSIG layer 3 runs
// in a host-side QSIG stack that belongs to a host module. CECC_QSIG relays
// the D-channel frames between the board's signalling interface and the
// stack, sends call-control requests to the stack and turns its indications
// into call events of the generic state machine, all in the vocabulary of
// PSTN call control (facility 17, tovk_pstncc.h).
//
// On top of basic calls: overlap sending and receiving, B-channel collision,
// restart, names, advice of charge, call diversion between two ports (the
// diverting leg 1 and the new call, leg 2, know each other) and call
// transfer with the QSIG transfer operations.
//
// Everything runs on the owning board module's event thread; no locks.
#ifndef PYRN_CALLCTRL_ECC_QSIG_H
#define PYRN_CALLCTRL_ECC_QSIG_H

#include <cstdint>

#include "ecc_pstncc.h"
#include "ecc_vsmi.h"

class CECC_QSIG : public CECC_VSMI {
public:
    CECC_QSIG();
    ~CECC_QSIG() override = default;

    // ---- Messages of the board and of the stack -------------------------------------
    void ProcessPSTNEvent(args_packet *packet, int stack_ref) override;
    void ProcessPSTNRequest(args_packet *packet, int stack_ref) override;
    void ProcessPSTNData(args_packet *packet) override;
    void Process_L3L4mERROR(L3_to_L4_struct *m) override;
    void Process_PortL3L4m(L3_to_L4_struct *m) override;

    // ---- Port life ------------------------------------------------------------------
    void ProcessStart() override;
    void NotifyLayer1Fail() override;
    void NotifyLayer1Recover() override;
    void InitialiseProtocol() override;
    void EnableProtocol() override;
    void DisableProtocol() override;
    void ProcessTimer(int32_t cref) override;
    void ProcessPortTimer(uint32_t timer_id) override;

    // ---- Requests of the application --------------------------------------------------
    bool CallDiversionEnable() override;
    bool MakeCall(int32_t *cref, int bchannel, const char *called, const char *calling, uint8_t presentation,
                  uint8_t screening, bool flag, bool enquiry, int32_t call_type, int32_t ie_count, int32_t ie_length,
                  const uint8_t *ie_data, int *err, const NAME_INFO *name, uint8_t ovr_calling_plan,
                  uint8_t ovr_calling_type, uint8_t ovr_called_plan, uint8_t ovr_called_type,
                  uint32_t call_protocol) override;
    bool DropCall(int32_t cref, uint32_t cause, int *err) override;
    bool AnswerCall(int32_t cref, int bchannel, uint32_t answer, int *err, const NAME_INFO *name,
                    const CONNECTED_NUM *connected) override;
    bool SendAlerting(int32_t cref, int board_bchannel) override;
    bool SendDivertCall(int32_t cref, int bchannel, const channel_info *other) override;
    bool SendCompleteTransfer(int32_t cref, const channel_info *other) override;
    bool ProcessTransferInfoRequest(const channel_info *requester, channel_info *target, int *err) override;
    bool ProcessTransferInfo(int32_t cref, const transfer_info *info, uint32_t direction, int *err) override;

    // ---- Settings ----------------------------------------------------------------------
    int GetDIDOffset() override;
    void GetDDIparameters(bool *needed, int *max_digits, int *timeout, bool *reject_incomplete) override;
    bool IsValidDDINumber(const char *number) override;
    bool GetDisableAlerting() override;
    TransferVariant QueryTransferVariant() override;

    // ---- Hooks ---------------------------------------------------------------------------
    virtual bool CanMakeCall() { return true; }
    virtual bool CanTransfer() { return false; }
    virtual const char *GetDefaultCallerID(int bchannel);
    virtual bool ExpectConnAck();
    virtual bool RequiresRestart() { return false; }
    virtual bool WaitForBChannelStatus() { return false; }

    // ---- Own members ---------------------------------------------------------------------
    int GetQSIGSupport() const;
    int GetProtocolStatus() const { return protocol_status_; }
    void SetProtocolStatus(int status) { protocol_status_ = status; }
    bool Layer2Up() const { return layer2_up_; }
    // The pause before the B-channels come up after the data link (0 none).
    uint32_t LinkUpTimer() const { return link_timer_; }
    PstnInvokeIds &GetInvokeID() { return invoke_ids_; }
    bool IsAOCRequestAccepted(int32_t cref, const PstnFacilityList &components);
    // 0 when the B-channel may take an incoming call; 44 busy (the incoming
    // call may also win a collision: then the other call is cleared).
    int GetBChannStatus(int bchannel, bool exclusive);
    // One N_CC_FACILITY request with one invoke of the operation.
    bool SendFacility(int32_t cref, uint32_t *invoke_id, uint32_t component, uint32_t operation, size_t length,
                      const void *data);
    bool SendAppEvent(int bchannel, uint32_t code);
    // Completes a request or event of the port (N_CC_USER_REF for the call,
    // 0 the interface) and sends it to the stack.
    bool SendPSTNPacket(EccCmd &cmd, int32_t cref);
    bool SendSetupAck(int32_t cref, int32_t stack_ref, int bchannel);
    bool SendProceeding(int32_t cref, int32_t stack_ref, int bchannel);
    bool SendClearRequest(int32_t cref, uint32_t cause, uint32_t location);
    bool SendDisconnect(int32_t cref, uint32_t cause, uint32_t location);
    bool SendConnect(int32_t cref, int bchannel, bool diverted, const NAME_INFO *name);
    void Restart(int bchannel);
    void SendL2Status();
    bool SendForwardDivert(int32_t cref, int bchannel, const channel_info *target);
    // The transfer invokes: 88 with our leg's state, 87, 89 and 90 with the
    // other leg's argument.
    bool SendComplete(int32_t cref);
    bool SendActive(int32_t cref, const transfer_info *info);
    bool SendUpdate(int32_t cref, const transfer_info *info);
    bool SendSubAddress(int32_t cref, const transfer_info *info);

    // The settings of both line kinds.
    const QZxQsigShared &Settings() const;

protected:
    // A request without tags of its own.
    bool SendRequest(uint32_t request, int32_t cref);

private:
    struct Outbound {
        int32_t call_type;
        bool send_dialcomplete;
        int32_t numbering_plan;
        int32_t numbering_type;
        int32_t screening;
        int32_t presentation;
        int32_t max_overlapped_digits;
        bool request_aoc;
    };
    Outbound GetOutboundCallInfo() const;

    // The call of a stack reference: first calls, then second calls; 0
    // (traced) when the port has none.
    int32_t FindCall(int stack_ref, bool trace = true);
    bool FromStack(const args_packet *pa);
    void Feed(int32_t code, int32_t cref);
    void FeedIdle(int32_t cref, int32_t cause, int32_t location);
    void AddChannelIdent(EccCmd &c, int board_bchannel);
    bool SendInvoke(int32_t cref, uint32_t operation, const void *data, size_t length, const char *name,
                    uint32_t char_set, uint32_t *invoke_id);
    void LinkUpNow();
    void CheckAOC(int32_t cref, const PstnFacilityList &components);
    // The leg-1 call's line hears how a diversion it waits for ended.
    void DiversionEnded(int32_t cref);
    // The port of the call at the other end of a diversion (held in *ref),
    // when that call is still the other leg of this one; null otherwise.
    CECC_QSIG *LinkedLeg(int32_t cref, channel_info *leg, EccPortRef *ref);
    // Transfer information of one operation (and argument) to the partner.
    bool PassToPartner(int32_t cref, uint32_t operation, const void *data, size_t length);
    void StoreNames(int32_t cref, const PstnFacilityList &components);

    void Process_PSTN_SETUP_IND(args_packet *pa, int stack_ref);
    void Process_PSTN_SETUP_ACK(args_packet *pa, int32_t cref);
    void Process_PSTN_INFO(args_packet *pa, int32_t cref);
    void Process_PSTN_CALL_PROC(args_packet *pa, int32_t cref);
    void Process_PSTN_ALERTING(args_packet *pa, int32_t cref);
    void Process_PSTN_STATUS_IND(args_packet *pa, int32_t cref);
    void Process_PSTN_PROGRESS(args_packet *pa, int32_t cref);
    void Process_PSTN_CONNECT(args_packet *pa, int32_t cref);
    void Process_PSTN_DISCONNECT(args_packet *pa, int32_t cref);
    void Process_PSTN_CLEAR_RQ(args_packet *pa, int32_t cref);
    void Process_PSTN_FACILITY(args_packet *pa, int32_t cref);
    void Process_PSTN_RESTART(args_packet *pa);
    void Process_PSTN_REQ_L2_STATUS(args_packet *pa);

    int protocol_status_ = 0;
    bool layer2_up_ = false;
    PstnInvokeIds invoke_ids_;
    uint32_t link_timer_ = 0;  // the pause before the B-channels come up
    char caller_id_[sizeof(QZxQsigShared::default_caller_id) + 1] = {};
};

// Timeslot 16 carries the signalling: 30 B-channels, board channels 1 to 15
// and 17 to 31.
class CECC_E1_QSIG : public CECC_QSIG {
public:
    ~CECC_E1_QSIG() override;
    int GetBChannelCount() override { return 30; }
    int GetVSMIBChannel(int bchannel) override;
    int GetLogicalBChannel(int board_bchannel) override;
};

// 23 B-channels, board channels 1 to 23.
class CECC_T1_QSIG : public CECC_QSIG {
public:
    ~CECC_T1_QSIG() override;
    int GetBChannelCount() override { return 23; }
    int GetVSMIBChannel(int bchannel) override;
    int GetLogicalBChannel(int board_bchannel) override;
};

#endif
