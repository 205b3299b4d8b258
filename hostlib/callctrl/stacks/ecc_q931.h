// Q.931 call control of a trunk port whose ISDN stack runs on the board:
// CECC_Q931 turns the board's layer-3 messages into call events of the
// generic state machine and the application's requests into layer-4
// messages. Outgoing and incoming calls, en-bloc and overlap sending and
// receiving, answering, alerting, clearing, B-channel restart, the data
// link's state and the Japanese (JATE) rules.
//
// Supplementary services (ecc_q931_suppserv.cpp): hold and retrieve, explicit
// call transfer by link id (ETSI), two-B-channel transfer, release-link
// transfer, the NTT active-transfer elements, the network's ROSE components
// in UNIVERSAL messages and advice of charge in the clearing messages, all
// through the supplementary-service codec (pyrn_suppserv.h).
//
// The ISDN port classes (E1, T1) derive from it and supply its hooks.
#ifndef PYRN_CALLCTRL_ECC_Q931_H
#define PYRN_CALLCTRL_ECC_Q931_H

#include <cstdint>

#include "ecc_vsmi.h"
#include "pyrn_suppserv.h"

// Outgoing-call settings of a port. Numbering plan and type, screening and
// presentation hold configuration keyword values; 255 (app_defined) leaves
// the application's value.
struct Q931OutboundInfo {
    uint8_t preference = 0;        // channel preference, byte 13 of the call request
    QZxECCCallType call_type = 0;  // the port's default call type
    bool sending_complete = false; // a Sending Complete element may be sent
    int32_t numbering_plan = 0;
    int32_t numbering_type = 0;
    int32_t screening = 0;
    int32_t presentation = 0;
    bool overlap = false;     // overlap sending allowed
    int32_t max_digits = 0;   // digits of the first message
};

class CECC_Q931 : public CECC_VSMI {
public:
    static constexpr uint32_t kJapan = 0x810;

    CECC_Q931() = default;
    ~CECC_Q931() override = default;

    // ---- Requests --------------------------------------------------------------
    bool MakeCall(int32_t *cref, int bchannel, const char *called, const char *calling, uint8_t presentation,
                  uint8_t screening, bool flag, bool enquiry, int32_t call_type, int32_t ie_count, int32_t ie_length,
                  const uint8_t *ie_data, int *err, const NAME_INFO *name, uint8_t ovr_calling_plan,
                  uint8_t ovr_calling_type, uint8_t ovr_called_plan, uint8_t ovr_called_type,
                  uint32_t call_protocol) override;
    bool DropCall(int32_t cref, uint32_t cause, int *err) override;
    bool AnswerCall(int32_t cref, int bchannel, uint32_t answer, int *err, const NAME_INFO *name,
                    const CONNECTED_NUM *connected) override;
    bool SendAlerting(int32_t cref, int stack_bchannel) override;
    void NotifyLayer1Fail() override;
    void NotifyLayer1Recover() override;
    void InitialiseProtocol() override;
    void EnableProtocol() override;
    void DisableProtocol() override;
    void ProcessTimer(int32_t cref) override;
    bool SendHold(int32_t cref, int bchannel) override;
    bool SendRetrieve(int32_t cref, int bchannel) override;
    bool SendCompleteTransfer(int32_t cref, const channel_info *other) override;
    bool ProcessTransferInfoRequest(const channel_info *requester, channel_info *target, int *err) override;
    bool ProcessTransferInfo(int32_t cref, const transfer_info *info, uint32_t status, int *err) override;

    // ---- Received messages --------------------------------------------------------
    void Process_L3L4mSETUP_IND(L3_to_L4_struct *m) override;
    void Process_L3L4mSETUP_ACK(L3_to_L4_struct *m) override;
    void Process_L3L4mCALL_PROCEEDING(L3_to_L4_struct *m) override;
    void Process_L3L4mDISCONNECT(L3_to_L4_struct *m) override;
    void Process_L3L4mCLEAR_WITH_RESTART_REQUEST(L3_to_L4_struct *m) override;
    void Process_L3L4mCLEAR_REQUEST(L3_to_L4_struct *m) override;
    void Process_L3L4mREJECT_JATE_REDIAL(L3_to_L4_struct *m) override;
    void Process_L3L4mPROGRESS(L3_to_L4_struct *m) override;
    void Process_L3L4mUNIVERSAL(L3_to_L4_struct *m) override;
    void Process_L3L4mB_CHANNEL_STATUS(L3_to_L4_struct *m) override;
    void Process_L3L4mALERTING(L3_to_L4_struct *m) override;
    void Process_L3L4mINFO(L3_to_L4_struct *m) override;
    void Process_L3L4mUSER_INFO(L3_to_L4_struct *m) override;
    void Process_L3L4mCONNECT(L3_to_L4_struct *m) override;
    void Process_L3L4mSTATUS_IND(L3_to_L4_struct *m) override;
    void Process_L3L4mERROR(L3_to_L4_struct *m) override;
    void Process_L3L4mCALLER_ID_DETECTED(L3_to_L4_struct *m) override;
    void Process_PortL3L4m(L3_to_L4_struct *m) override;

    // ---- Hooks of the ISDN port classes ----------------------------------------
    virtual bool NeedsDialParsing() { return false; }
    virtual bool CanMakeCall() { return true; }
    virtual bool CanTransfer() { return false; }
    virtual bool SendSetupAck(int32_t cref, int32_t l3_ref, int stack_bchannel);
    // CALL PROCEEDING for an incoming call, when the port sends it.
    virtual bool SendProceeding(int32_t cref, int32_t l3_ref, int stack_bchannel);
    virtual bool QueryProceedingEnabled() { return true; }
    // The calling number used when the application gives none.
    virtual const char *GetDefaultCallerID(int bchannel) = 0;
    virtual void GetOutboundCallInfo(Q931OutboundInfo *info) = 0;
    // After answering, wait for the network's connect acknowledge.
    virtual bool ExpectConnAck() = 0;
    virtual bool WaitForBChannelStatus() { return false; }
    virtual uint8_t GetNSF() { return 0; }
    virtual bool RequiresRestart() { return false; }

    // RESTART of one B-channel (not outside a fractional port's run).
    void Restart(int bchannel);
    // The module's JATE redial restriction on a Japanese line, else 2 (none).
    uint8_t GetJateRestriction();
    int GetProtocolStatus() const { return protocol_status_; }
    void SetProtocolStatus(int status) { protocol_status_ = status; }
    // The line's country code, as copied at initialisation.
    uint32_t Country() const { return country_; }

protected:
    // The port's L4L3mENABLE_PROTOCOL configuration bytes (the message
    // arrives zeroed with its interface id and type).
    virtual void FillEnableProtocol(L4_to_L3_struct *m) = 0;

    // Our call of a message: the owner of l3_ref (active, then held when
    // `held` is set), else l4_ref when it names a record holding a call
    // (CallOfL4Ref); with `store` the
    // board reference is kept in that call. 0 (traced when `trace`) none.
    int32_t FindCall(const L3_to_L4_struct *m, bool held, bool store, bool trace = true);
    // Cause and location of a clearing message (38, 0 on an out-of-service
    // B-channel).
    void ClearingCause(const L3_to_L4_struct *m, int32_t cref, int32_t *cause, int32_t *location);
    // TRANSFER_COMPLETED to the application of a call waiting for it.
    void TransferCompleted(int32_t cref);
    // The link-up step: all B-channels up, restarted, or left to their own
    // B_CHANNEL_STATUS.
    void LinkUp();
    // The network call identity of release-link transfer (variant 7).
    void StoreCallId(const L3_to_L4_struct *m, int32_t cref, const char *what);
    // CLEAR_REQUEST refusing an incoming call of the board.
    void RejectSetup(const L3_to_L4_struct *m, uint8_t cause, const char *why);
    L4_to_L3_struct NewMessage(uint8_t type, int32_t l4_ref, int32_t l3_ref);

    // ---- Supplementary services ------------------------------------------------
    // Codes `request` as message kind `kind` for the call and sends it on the
    // call's board reference; false (traced) when coding or sending fails.
    bool SendSuppServ(int kind, SuppServMessage *request, int32_t cref);
    bool SendHoldAcknowledge(int32_t cref, int bchannel);
    bool SendRetrieveAcknowledge(int32_t cref, int bchannel);
    bool SendLinkIdRequest(int32_t cref);
    bool SendDChannelIdRequest(int32_t cref);
    bool SendDChannelIdReturnResult(int32_t cref, int64_t invoke_id);
    bool SendSubAddressTransfer(int32_t cref);
    bool SendRejectComponent(int32_t cref, int64_t invoke_id, uint32_t problem);
    // NTT: INFORMATION with feature 55 (active transfer) or 59 (change-over).
    bool SendNttFeature(int32_t cref, int64_t feature);
    bool SendActiveTransfer(int32_t cref) { return SendNttFeature(cref, 55); }
    bool SendChangeOverForActiveTransfer(int32_t cref) { return SendNttFeature(cref, 59); }
    bool SendExecute(int32_t cref, const transfer_info *info);
    // The advice of charge a clearing message carries (zero when none).
    void ParseAOCEInfo(const L3_to_L4_struct *m, AOC_INFO *aoc);
    // The owner of a supplementary-service message's l3_ref (active, then
    // held); 0, traced, when no call owns it.
    int32_t SuppServCall(const L3_to_L4_struct *m, const char *what);
    void ProcessComponent(int32_t cref, int bchannel, const SuppServComponent &e);
    void ProcessNttInfo(L3_to_L4_struct *m);
    void RaiseHoldEvent(int bchannel, bool retrieved);
    void RaiseSimple(int32_t code, int32_t cref);

    uint32_t country_ = 0;
    int protocol_status_ = 0;
};

#endif
