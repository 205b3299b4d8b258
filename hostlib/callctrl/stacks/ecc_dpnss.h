// The DPNSS port (BTNR 188 on an E1 line): CECC_DPNSS runs the board's
// DPNSS stack through the same signalling interface as Q.931, with 30
// B-channels numbered as on an E1 ISDN line, no overlap sending, no call
// proceeding and the DPNSS supplementary-service strings ("*code#") in its
// alerting and its user information.
#ifndef PYRN_CALLCTRL_ECC_DPNSS_H
#define PYRN_CALLCTRL_ECC_DPNSS_H

#include "ecc_q931.h"

class CECC_DPNSS : public CECC_Q931 {
public:
    ~CECC_DPNSS() override = default;

    int GetBChannelCount() override { return 30; }
    int GetLogicalBChannel(int board_bchannel) override;
    int GetVSMIBChannel(int bchannel) override;
    TransferVariant QueryTransferVariant() override;
    const char *GetDefaultCallerID(int bchannel) override;
    void GetOutboundCallInfo(Q931OutboundInfo *info) override;
    bool ExpectConnAck() override { return false; }
    // DPNSS has no call proceeding: nothing is sent.
    bool SendProceeding(int32_t, int32_t, int) override { return true; }
    // ALERTING carries "*1#*50*<called number>#".
    bool SendAlerting(int32_t cref, int stack_bchannel) override;
    void GetDDIparameters(bool *needed, int *max_digits, int *timeout, bool *reject_incomplete) override;
    int GetDIDOffset() override { return static_cast<int>(cfg().did_offset); }
    bool IsValidDDINumber(const char *number) override;

protected:
    void FillEnableProtocol(L4_to_L3_struct *m) override;

private:
    const QZxE1DpnssPort &cfg() const { return config_.u.e1_dpnss; }
    char caller_id_[sizeof(QZxE1DpnssPort::default_caller_id) + 1] = {};
};

#endif
