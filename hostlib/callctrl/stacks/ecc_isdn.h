// The primary-rate ISDN ports: CECC_E1_ISDN (30 B-channels in timeslots 1
// to 15 and 17 to 31, timeslot 16 carrying the D channel) and CECC_T1_ISDN
// (23 B-channels, the 24th timeslot the D channel). Each supplies the Q.931
// hooks from its port settings, its transfer-variant rule and the
// configuration block of L4L3mENABLE_PROTOCOL that starts the board's stack.
#ifndef PYRN_CALLCTRL_ECC_ISDN_H
#define PYRN_CALLCTRL_ECC_ISDN_H

#include "ecc_q931.h"

// Keyword values of the port settings the rules test.
enum : int64_t {
    ECC_ISDN_PROTOCOL_ISDN1 = 2,  // T1
    ECC_ISDN_PROTOCOL_ISDN2 = 3,  // T1
    ECC_ISDN_PROTOCOL_JATE = 4,   // E1
    ECC_ISDN_PROTOCOL_EURO = 6,   // E1
    ECC_ISDN_SWITCH_DMS100 = 2,
    ECC_ISDN_SWITCH_DMS250 = 3,
};

class CECC_E1_ISDN : public CECC_Q931 {
public:
    ~CECC_E1_ISDN() override = default;

    int GetBChannelCount() override { return 30; }
    int GetLogicalBChannel(int board_bchannel) override;
    int GetVSMIBChannel(int bchannel) override;
    TransferVariant QueryTransferVariant() override;
    const char *GetDefaultCallerID(int bchannel) override;
    void GetOutboundCallInfo(Q931OutboundInfo *info) override;
    bool ExpectConnAck() override { return cfg().wait_for_conn_ack != 0; }
    bool QueryProceedingEnabled() override { return cfg().disable_call_proceed != 1; }
    bool RequiresRestart() override { return cfg().send_restart != 0; }
    void GetDDIparameters(bool *needed, int *max_digits, int *timeout, bool *reject_incomplete) override;
    int GetDIDOffset() override { return static_cast<int>(cfg().did_offset); }
    bool IsValidDDINumber(const char *number) override;

protected:
    void FillEnableProtocol(L4_to_L3_struct *m) override;

private:
    const QZxE1IsdnPort &cfg() const { return config_.u.e1_isdn; }
    char caller_id_[sizeof(QZxE1IsdnPort::default_caller_id) + 1] = {};
};

class CECC_T1_ISDN : public CECC_Q931 {
public:
    ~CECC_T1_ISDN() override = default;

    int GetBChannelCount() override { return 23; }
    int GetLogicalBChannel(int board_bchannel) override;
    int GetVSMIBChannel(int bchannel) override;
    TransferVariant QueryTransferVariant() override;
    const char *GetDefaultCallerID(int bchannel) override;
    void GetOutboundCallInfo(Q931OutboundInfo *info) override;
    bool ExpectConnAck() override { return cfg().wait_for_conn_ack != 0; }
    bool WaitForBChannelStatus() override { return cfg().wait_for_bchannel_status != 0; }
    uint8_t GetNSF() override { return static_cast<uint8_t>(cfg().NSF & 0xFF); }
    bool RequiresRestart() override;
    void GetDDIparameters(bool *needed, int *max_digits, int *timeout, bool *reject_incomplete) override;
    int GetDIDOffset() override { return static_cast<int>(cfg().did_offset); }
    bool IsValidDDINumber(const char *number) override;

protected:
    void FillEnableProtocol(L4_to_L3_struct *m) override;

private:
    const QZxT1IsdnPort &cfg() const { return config_.u.t1_isdn; }
    char caller_id_[sizeof(QZxT1IsdnPort::default_caller_id) + 1] = {};
};

#endif
