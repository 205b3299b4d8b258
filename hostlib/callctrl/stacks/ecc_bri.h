// The ISDN basic-rate port (ITU-T I.430 layer 1, Q.921 and Q.931 on the
// board): two B-channels that the board can swap (crossover), layer-1
// activation, a point-to-point or multipoint data link chosen by the
// configuration or found by trying both (automatic mode: three failed
// attempts, or at once error 16 in multipoint, flip the mode), and the MSN
// filter of a multipoint terminal: an incoming call is taken only when its
// called number begins with one of the configured multiple subscriber
// numbers.
#ifndef PYRN_CALLCTRL_ECC_BRI_H
#define PYRN_CALLCTRL_ECC_BRI_H

#include "ecc_q931.h"

class CECC_BRI : public CECC_Q931 {
public:
    // Link mode states; ENABLE_PROTOCOL byte 82 is 1 for the multipoint ones.
    enum LinkMode : int {
        kAutoTryMultipoint = 0,
        kAutoTryPointToPoint = 1,
        kAutoMultipoint = 2,
        kAutoPointToPoint = 3,
        kFixedMultipoint = 4,
        kFixedPointToPoint = 5,
    };

    ~CECC_BRI() override = default;

    int GetBChannelCount() override { return 2; }
    int GetLogicalBChannel(int board_bchannel) override;
    int GetVSMIBChannel(int bchannel) override;
    TransferVariant QueryTransferVariant() override;
    const char *GetDefaultCallerID(int bchannel) override;
    void GetOutboundCallInfo(Q931OutboundInfo *info) override;
    bool ExpectConnAck() override { return cfg().wait_for_conn_ack != 0; }
    bool QueryProceedingEnabled() override { return cfg().disable_call_proceed != 1; }
    void GetDDIparameters(bool *needed, int *max_digits, int *timeout, bool *reject_incomplete) override;
    int GetDIDOffset() override { return static_cast<int>(cfg().did_offset); }
    bool IsValidDDINumber(const char *number) override;
    void EnableProtocol() override;
    void InitialiseProtocol() override;
    void ProcessStart() override;
    void NotifyLayer1Fail() override;
    void ReactivatePort() override;
    void Process_L3L4mSETUP_IND(L3_to_L4_struct *m) override;
    void Process_L3L4mSETUP_ACK(L3_to_L4_struct *m) override;
    void Process_L3L4mCALL_PROCEEDING(L3_to_L4_struct *m) override;
    void Process_L3L4mALERTING(L3_to_L4_struct *m) override;
    void Process_L3L4mCONNECT(L3_to_L4_struct *m) override;
    void Process_PortL3L4m(L3_to_L4_struct *m) override;

    bool ActivateL1Interface();
    bool EnableProtocolMinor();
    bool SetBChannelCrossover(bool on);
    void CheckBChannelCrossoverState(const L3_to_L4_struct *m);
    bool CheckMSNNumber(const char *called, bool sending_complete, uint8_t type, uint8_t plan, int32_t cref,
                        int32_t l3_ref, int board_bchannel);
    void SetPortDeactivated(uint8_t layer1_state);
    bool GetPortDeactivated() const { return deactivated_; }
    int GetLinkMode() const { return link_mode_; }
    bool GetBChannelCrossover() const { return crossover_; }

protected:
    void FillEnableProtocol(L4_to_L3_struct *m) override;

private:
    const QZxBriPort &cfg() const { return config_.u.bri; }
    bool Multipoint() const;
    int link_mode_ = kAutoTryMultipoint;
    int fail_count_ = 0;
    bool reenable_pending_ = false;
    bool deactivated_ = false;
    int min_msn_ = 0;
    bool crossover_ = true;
    char caller_id_[sizeof(QZxBriPort::default_caller_id_channel_0) + 1] = {};
};

#endif
