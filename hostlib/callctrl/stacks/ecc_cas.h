// The CAS line types on the board's CAS engine: CECC_CAS completes the
// switched-56 base (ecc_sw56.h) into a usable port. It configures every
// B-channel with the block of the port's protocol parameter file, adjusted
// by the line's country parameters and the port's settings, hands the
// board the DID digits call control collected, and answers the policy
// hooks that follow from the file's signalling type:
//
//   0       E&M wink start: a seizure is acknowledged by a wink
//   7, 8    analog loop start facing an exchange (line side): loop
//           reversal, caller identification, Japanese DID
//   9, 10   analog facing a telephone (station side): call control plays
//           dial tone while DID digits come
//
// Four leaf classes: CECC_T1_RB (T1 robbed-bit trunk, 24 B-channels),
// CECC_CAS_E1 (E1 CAS trunk, 30), CECC_Analog (one analog line) and
// CECC_AnalogDID (one analog DID line that only takes calls).
#ifndef PYRN_CALLCTRL_ECC_CAS_H
#define PYRN_CALLCTRL_ECC_CAS_H

#include "ecc_sw56.h"

// A leaf's port settings, read from its own record of the port
// configuration; texts terminated.
struct EccCasSettings {
    const char *protocol_file = "";
    int64_t max_did_digits = 0, did_timeout = 0, did_offset = 0, reject_incomplete_did = 0;
    int64_t flash_hook_duration = 0, require_answer_signal = 0, missing_wait = 0;
    TransferVariant transfer_variant = 0;
    uint8_t caller_id = 0, num_rings = 0;
    int64_t loop_reversal_for_connect = 0, loop_reversal_for_disconnect = 0;
    uint8_t suppress_auto_clear = 0;
    int32_t did_mode = 0, did_format = 0, did_encoding = 0;
    char dnis_prefix[16] = "", ani_prefix[16] = "", did_termination[16] = "";
    int64_t dnis_digits = 0, ani_digits = 0;
};

class CECC_CAS : public CECC_SW56 {
public:
    // Signalling types of the protocol file's block (offset 72).
    static constexpr size_t kBlockOffset = 24;
    static constexpr size_t kBlockSignallingType = 72;
    static constexpr uint8_t kHookflashVariant = 8;

    CECC_CAS() = default;
    ~CECC_CAS() override = default;

    bool EnableBChannel(int bchannel) override;
    void SetParameters(int bchannel) override;
    bool NotifyEndDID(int32_t cref, const char *digits) override;
    bool NeedsNotifyEndDID() override { return notify_end_did_; }
    bool NeedsWink() override { return needs_wink_; }
    int GetCPMode() override;

    virtual bool RequiresAnswerSignal() { return false; }
    virtual bool NeedsCallerIDDetection() { return false; }
    virtual uint8_t QueryNumRings() { return 2; }
    virtual bool LoopReversalForConnect() { return false; }
    virtual bool LoopReversalForDisconnect() { return false; }

    // The port faces an exchange on an analog line.
    bool AnalogLineSide() const { return analog_line_ && !station_side_; }

protected:
    // The leaf's settings (the base: none).
    virtual EccCasSettings Settings() const { return EccCasSettings{}; }
    // Answers shared by the leaves that have the setting.
    bool TrunkNeedsDid() const;

    bool notify_end_did_ = false;
    bool needs_wink_ = false;
    char protocol_file_[257] = {};
};

// The hooks the two digital trunks share.
class CECC_CAS_Trunk : public CECC_CAS {
public:
    ~CECC_CAS_Trunk() override = default;
    bool NeedsDDIDetection() override { return TrunkNeedsDid(); }
    int GetDIDOffset() override { return static_cast<int>(Settings().did_offset); }
    void GetDDIparameters(bool *needed, int *max_digits, int *timeout, bool *reject_incomplete) override;
    void GetDDIparametersEx(int *mode, int *format, int *encoding, char *dnis_prefix, int *dnis_digits,
                            char *ani_prefix, int *ani_digits, char *termination) override;
    TransferVariant QueryTransferVariant() override;
    bool NeedsRejectTone() override { return true; }
    int GetFlashHookDuration() override { return static_cast<int>(Settings().flash_hook_duration); }
    bool NeedsHangUpToneForIncomingAlerting() override { return true; }
    int GetMissingWaitDuration() override { return static_cast<int>(Settings().missing_wait * 10); }
    const char *GetProtocolFileName() override;
    bool RequiresAnswerSignal() override { return Settings().require_answer_signal != 0; }
    bool NeedsCallerIDDetection() override { return Settings().caller_id != 0; }
    uint8_t QueryNumRings() override { return Settings().num_rings; }
    bool LoopReversalForConnect() override { return Settings().loop_reversal_for_connect != 0; }
    bool LoopReversalForDisconnect() override { return Settings().loop_reversal_for_disconnect != 0; }
};

class CECC_T1_RB : public CECC_CAS_Trunk {
public:
    ~CECC_T1_RB() override = default;
    int GetBChannelCount() override { return 24; }

protected:
    EccCasSettings Settings() const override;
};

class CECC_CAS_E1 : public CECC_CAS_Trunk {
public:
    ~CECC_CAS_E1() override = default;
    int GetBChannelCount() override { return 30; }
    // The configured offset of an E1 CAS port is not used.
    int GetDIDOffset() override { return 0; }
    bool SuppressAutoClear() override { return Settings().suppress_auto_clear != 0; }
    bool NeedsHangUpToneForIncomingAlerting() override { return false; }

protected:
    EccCasSettings Settings() const override;
};

class CECC_Analog : public CECC_CAS {
public:
    ~CECC_Analog() override = default;
    int GetBChannelCount() override { return 1; }
    // An analog line has no alerting signal towards the caller.
    bool SendAlerting(int32_t, int) override { return true; }
    bool NeedsDDIDetection() override;
    void GetDDIparameters(bool *needed, int *max_digits, int *timeout, bool *reject_incomplete) override;
    TransferVariant QueryTransferVariant() override { return Settings().transfer_variant != 0 ? kHookflashVariant : 0; }
    int GetFlashHookDuration() override { return static_cast<int>(Settings().flash_hook_duration); }
    int GetMissingWaitDuration() override { return static_cast<int>(Settings().missing_wait * 10); }
    const char *GetProtocolFileName() override;
    bool NeedsCallerIDDetection() override { return Settings().caller_id != 0; }
    uint8_t QueryNumRings() override { return Settings().num_rings; }
    bool LoopReversalForConnect() override { return Settings().loop_reversal_for_connect != 0; }
    bool LoopReversalForDisconnect() override { return Settings().loop_reversal_for_disconnect != 0; }

protected:
    EccCasSettings Settings() const override;
};

class CECC_AnalogDID : public CECC_CAS {
public:
    ~CECC_AnalogDID() override = default;
    int GetBChannelCount() override { return 1; }
    // The line is up as soon as the port starts, and stays up.
    void ProcessStart() override { Layer1Recover(); }
    void NotifyLayer1Fail() override {}
    bool MakeCall(int32_t *cref, int bchannel, const char *called, const char *calling, uint8_t presentation,
                  uint8_t screening, bool flag, bool enquiry, int32_t call_type, int32_t ie_count, int32_t ie_length,
                  const uint8_t *ie_data, int *err, const NAME_INFO *name, uint8_t ovr_calling_plan,
                  uint8_t ovr_calling_type, uint8_t ovr_called_plan, uint8_t ovr_called_type,
                  uint32_t call_protocol) override;
    bool SendAlerting(int32_t, int) override { return true; }
    bool NeedsDDIDetection() override { return true; }
    int GetDIDOffset() override { return static_cast<int>(Settings().did_offset); }
    void GetDDIparameters(bool *needed, int *max_digits, int *timeout, bool *reject_incomplete) override;
    bool NeedsRejectTone() override { return true; }
    bool NeedsHangUpToneForIncomingAlerting() override { return true; }
    const char *GetProtocolFileName() override;

protected:
    EccCasSettings Settings() const override;
};

#endif
