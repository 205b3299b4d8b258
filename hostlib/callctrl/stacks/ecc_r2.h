// The E1 R2 port: thirty B-channels whose line signalling (ITU-T Q.421:
// idle, seizure, seizure acknowledged, answer, clear-back, clear-forward)
// and register signalling (MFC R2, Q.441) run in the board's stack.
// Call control configures each B-channel with the R2 parameter block of
// the port's protocol parameter file, places a call by handing the board
// the whole called number, answers, alerts and clears with single
// messages, and turns the board's reports into call events. Unlike the CAS
// ports there is no dialling, tone, DID or hook-flash work on the host.
#ifndef PYRN_CALLCTRL_ECC_R2_H
#define PYRN_CALLCTRL_ECC_R2_H

#include "ecc_vsmi.h"

// The data block of an R2 protocol parameter file (kind 5): handed to the
// board as read, but for the number of DID digits the board collects.
#pragma pack(push, 1)
struct QISDN_E1_CAS_R2_DATA {
    uint8_t params0[12];
    uint16_t did_digits;  // replaced by the port's max_did_digits
    uint8_t params14[154];
};
#pragma pack(pop)
static_assert(sizeof(QISDN_E1_CAS_R2_DATA) == 168, "QISDN_E1_CAS_R2_DATA");

class CECC_CAS_R2 : public CECC_VSMI {
public:
    CECC_CAS_R2() = default;
    ~CECC_CAS_R2() override = default;

    int GetBChannelCount() override { return 30; }
    bool CheckPortConfig() override;
    bool MakeCall(int32_t *cref, int bchannel, const char *called, const char *calling, uint8_t presentation,
                  uint8_t screening, bool flag, bool enquiry, int32_t call_type, int32_t ie_count, int32_t ie_length,
                  const uint8_t *ie_data, int *err, const NAME_INFO *name, uint8_t ovr_calling_plan,
                  uint8_t ovr_calling_type, uint8_t ovr_called_plan, uint8_t ovr_called_type,
                  uint32_t call_protocol) override;
    bool DropCall(int32_t cref, uint32_t cause, int *err) override;
    bool AnswerCall(int32_t cref, int bchannel, uint32_t answer, int *err, const NAME_INFO *name,
                    const CONNECTED_NUM *connected) override;
    bool SendAlerting(int32_t cref, int bchannel) override;
    void InitialiseProtocol() override;
    void EnableProtocol() override;
    void DisableProtocol() override;
    int GetVSMIBChannel(int bchannel) override { return bchannel; }
    int GetLogicalBChannel(int board_bchannel) override { return board_bchannel; }
    using CECC_VSMI::GetLogicalBChannel;

    void Process_L3L4mPRE_SEIZE(L3_to_L4_struct *m) override;
    void Process_L3L4mCAS_CHAN_BLOCKED(L3_to_L4_struct *m) override;
    void Process_L3L4mCAS_CHAN_UNBLOCKED(L3_to_L4_struct *m) override;
    void Process_L3L4mCAS_STATUS(L3_to_L4_struct *m) override;
    void Process_L3L4mSETUP_IND(L3_to_L4_struct *m) override;
    void Process_L3L4mDISCONNECT(L3_to_L4_struct *m) override;
    void Process_L3L4mCLEAR_REQUEST(L3_to_L4_struct *m) override;
    void Process_L3L4mALERTING(L3_to_L4_struct *m) override;
    void Process_L3L4mCONNECT(L3_to_L4_struct *m) override;
    void Process_L3L4mSTATUS_IND(L3_to_L4_struct *m) override;
    void Process_L3L4mERROR(L3_to_L4_struct *m) override;
    void Process_PortL3L4m(L3_to_L4_struct *) override {}

    // Reads an R2 protocol parameter file: the common header and checksum
    // of protocol files, a data size of exactly 168, any kind. False
    // (traced with the reason) on any fault, `data` then as it was.
    bool ReadProtocolFile(const char *path, QISDN_E1_CAS_R2_DATA *data);
    const char *GetDefaultCallerID(int bchannel);

    // The results of EnableProtocol and DisableProtocol (the slots answer
    // nothing).
    bool LastEnableResult() const { return last_enable_; }
    bool LastDisableResult() const { return last_disable_; }

private:
    // The call a board message names, for the messages that may name it
    // by either reference or by its B-channel; 0 none (traced).
    int32_t FindCall(const L3_to_L4_struct *m, bool *found_late);
    const QZxE1R2CasPort &cfg() const { return config_.u.e1_r2_cas; }
    void RaiseIdle(int32_t cref, uint32_t cause);
    L4_to_L3_struct NewMessage(uint8_t type);

    char protocol_file_[257] = {};
    char caller_id_[16] = {};
    bool last_enable_ = false;
    bool last_disable_ = false;
};

#endif
