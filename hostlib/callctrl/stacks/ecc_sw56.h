// Channel-associated signalling on the board's stack: CECC_SW56 is the base
// of every port whose line signals (seizure, wink, hook flash, answer,
// clear) the board's CAS engine produces and recognises, while call control
// drives the dialling itself: the dial string with its pauses, dial-tone
// waits, flashes and dial-method letters, the collection of DID (DDI)
// digits by DTMF or MF detection on the B-channel's DSP channel, and the
// local dial and busy tones.
//
// The line's timings come from two records of the port's driver session,
// copied at initialisation: the user configuration (country code, tone or
// pulse dialling) and the country parameters (digit lengths, dial-tone
// waits, the idle guard time).
//
// It never stands alone: EnableBChannel is the line type's, and the classes
// of ecc_cas.h answer the policy hooks.
#ifndef PYRN_CALLCTRL_ECC_SW56_H
#define PYRN_CALLCTRL_ECC_SW56_H

#include <cstddef>
#include <cstdint>

#include "ecc_vsmi.h"
#include "tovk_types.h"

class CECC_SW56 : public CECC_VSMI {
public:
    // Dial states of a call.
    enum DialState : int32_t {
        kDialSeizing = 0,     // seizure requested, dialling not started
        kDialWaitTone = 1,    // waiting for dial tone
        kDialDigits = 2,      // digits with the board, waiting for END_DIAL
        kDialFlash = 3,       // hook flash with the board
        kDialPause = 4,       // pause timer running
        kDialNone = 5,        // no dialling in progress
    };
    // DID terminations.
    enum DidTermination : int32_t {
        kDidRunning = 0,
        kDidMaxDigits = 1,
        kDidTimeoutKept = 2,
        kDidBySetup = 3,
        kDidTimeoutRejected = 4,
        kDidStopped = 5,
    };
    // Dial methods.
    enum DialMethod : int32_t { kDtmf = 1, kMf = 2, kPulse = 3 };

    // Offsets in the country parameter record.
    enum CountryParam : size_t {
        kCpToneLength = 1,
        kCpToneInterTime = 2,
        kCpPulseInterTime = 3,
        kCpPulseMake = 4,
        kCpPulseBreak = 5,
        kCpRingLen = 6,
        kCpDtoneLen = 7,
        kCpDtoneTimeoutLow = 8,
        kCpDtoneTimeoutHigh = 9,
        kCpLoopcurTimeout = 11,
        kCpRingBlank = 15,
        kCpDialToneMin = 23,
        kCpMinOnHook = 30,
        kCpLoopSeizure = 158,
        kCpLoopMaxBreak = 159,
        kCpPulseMinBreak = 160,
        kCpPulseMaxMake = 161,
        kCpPulseMinMake = 162,
        kCpMaxInterdigit = 163,
        kCpPreWink = 164,
        kCpPostWink = 170,
    };
    static constexpr uint32_t kJapan = 0x810;
    static constexpr size_t kUserConfigSize = TOVK_USER_CONFIG_SIZE;
    static constexpr size_t kCountryParamsSize = TOVK_PHONE_PARAMS_SIZE;

    CECC_SW56() = default;
    ~CECC_SW56() override = default;

    // ---- Overrides of the port base and the signalling interface --------------
    void ProcessSigDetEvent(args_packet *packet, int bchannel) override;
    void ProcessSigGenEvent(args_packet *packet, int bchannel) override;
    bool CheckPortConfig() override;
    void NotifyLayer1Fail() override;
    void NotifyLayer1Recover() override;
    bool StopCallActivity(int32_t cref) override;
    bool MakeCall(int32_t *cref, int bchannel, const char *called, const char *calling, uint8_t presentation,
                  uint8_t screening, bool flag, bool enquiry, int32_t call_type, int32_t ie_count, int32_t ie_length,
                  const uint8_t *ie_data, int *err, const NAME_INFO *name, uint8_t ovr_calling_plan,
                  uint8_t ovr_calling_type, uint8_t ovr_called_plan, uint8_t ovr_called_type,
                  uint32_t call_protocol) override;
    bool DropCall(int32_t cref, uint32_t cause, int *err) override;
    bool AnswerCall(int32_t cref, int bchannel, uint32_t answer, int *err, const NAME_INFO *name,
                    const CONNECTED_NUM *connected) override;
    bool SendFlashHook(int32_t cref, uint32_t duration) override;
    bool SendAlerting(int32_t cref, int bchannel) override;
    bool SendHold(int32_t cref, int bchannel) override;
    bool SendRetrieve(int32_t cref, int bchannel) override;
    bool SendCompleteTransfer(int32_t cref, const channel_info *other) override;
    bool SetActive(int32_t cref, int bchannel) override;
    void InitialiseProtocol() override;
    void EnableProtocol() override;
    void DisableProtocol() override;
    void ProcessTimer(int32_t cref) override;
    int GetVSMIBChannel(int bchannel) override { return bchannel; }
    uint32_t GetIdleGuardTime() override;
    int GetLogicalBChannel(int board_bchannel) override { return board_bchannel; }
    using CECC_VSMI::GetLogicalBChannel;

    void Process_L3L4mSEIZE_COMP(L3_to_L4_struct *m) override;
    void Process_L3L4mPRE_SEIZE(L3_to_L4_struct *m) override;
    void Process_L3L4mCAS_CHAN_BLOCKED(L3_to_L4_struct *m) override;
    void Process_L3L4mCAS_CHAN_UNBLOCKED(L3_to_L4_struct *m) override;
    void Process_L3L4mCAS_STATUS(L3_to_L4_struct *m) override;
    void Process_L3L4mSETUP_IND(L3_to_L4_struct *m) override;
    void Process_L3L4mDISCONNECT(L3_to_L4_struct *m) override;
    void Process_L3L4mCLEAR_REQUEST(L3_to_L4_struct *m) override;
    void Process_L3L4mREJECT_JATE_REDIAL(L3_to_L4_struct *m) override;
    void Process_L3L4mPROGRESS(L3_to_L4_struct *m) override;
    void Process_L3L4mALERTING(L3_to_L4_struct *m) override;
    void Process_L3L4mCONNECT(L3_to_L4_struct *m) override;
    void Process_L3L4mSTATUS_IND(L3_to_L4_struct *m) override;
    void Process_L3L4mERROR(L3_to_L4_struct *m) override;
    void Process_L3L4mTX_HOOKFLASH_END(L3_to_L4_struct *m) override;
    void Process_L3L4mTXWINK_END(L3_to_L4_struct *m) override;
    void Process_L3L4mEND_DIAL(L3_to_L4_struct *m) override;
    void Process_L3L4mCALLER_ID_DETECTED(L3_to_L4_struct *m) override;
    void Process_PortL3L4m(L3_to_L4_struct *m) override;

    // ---- Slots of the CAS line types ------------------------------------------
    virtual bool EnableBChannel(int bchannel) = 0;
    // L4L3mDISABLE_CAS for the B-channel.
    virtual bool DisableBChannel(int bchannel);
    virtual bool NeedsDialParsing() { return true; }
    // A rejected incoming call hears busy tone.
    virtual bool NeedsRejectTone() { return false; }
    virtual bool CanMakeCall() { return true; }
    virtual bool CanTransfer() { return false; }
    // A far-end clearing is left to the application (VSMI_DISCONNECT).
    virtual bool SuppressAutoClear() { return false; }
    virtual int GetFlashHookDuration() { return 0; }
    virtual bool NeedsHangUpToneForIncomingAlerting() { return false; }
    // The pause of a line that wants one before dialling, ms.
    virtual int GetMissingWaitDuration() { return 1000; }
    // 'W' is a delay rather than a dial-tone wait: everywhere but on an
    // analog line facing an exchange.
    virtual bool W_MeansDelay() { return !(analog_line_ && !station_side_); }
    virtual void SetParameters(int bchannel);
    virtual void ProcessInService(L3_to_L4_struct *m);
    // Hands the collected DID digits to the board; false: nothing sent.
    virtual bool NotifyEndDID(int32_t cref, const char *digits);
    virtual bool NeedsNotifyEndDID() { return false; }
    virtual const char *GetProtocolFileName() { return nullptr; }
    // The port faces a telephone: it plays dial tone while DID digits come.
    virtual bool NeedsDialToneGen() { return analog_line_ && station_side_; }
    virtual bool NeedsWink() { return false; }
    // Call-progress mode for the application after dialling: 0 none, 1 the
    // line signals the answer, 2 the application detects it.
    virtual int GetCPMode() { return 2; }

    // ---- Non-virtual operations -----------------------------------------------
    void ContinueDialString(int32_t cref);
    void EndOfDialling(int32_t cref);
    bool DialDigits(int32_t cref, const char *digits);
    bool SendDialComplete(int32_t cref);
    bool SendWink(int32_t cref);
    uint8_t GetJateRestriction();

    // The DSP channel of the call's B-channel (see ecc_sw56_dsp.cpp).
    bool StartDialtoneDetect(int32_t cref, uint32_t min_ms);
    bool StopDialtoneDetect(int32_t cref);
    bool StartDDIDetection(int32_t cref);
    bool StopDDIDetect(int32_t cref, int32_t termination);
    void RejectIncommingCall(int32_t cref);
    bool StartBusyTone(int32_t cref);
    bool StopBusyTone(int32_t cref);
    bool StartDialTone(int32_t cref);
    bool StopDialTone(int32_t cref);
    bool StartDigitGeneration(int32_t cref, char digit);
    void ProcessDialToneDetect(int32_t cref, args_packet *packet);
    void ProcessDigitGenerated(int32_t cref, args_packet *packet);
    void ProcessDDIDetect(int32_t cref, args_packet *packet);
    void ProcessDDIFinished(int32_t cref, int bchannel);

    // ---- The copies of the line's records ---------------------------------------
    uint8_t Cp(CountryParam at) const { return country_params_[at]; }
    uint32_t CountryCode() const;
    bool PulseDialling() const;
    bool AnalogLine() const { return analog_line_; }
    bool StationSide() const { return station_side_; }
    // Test seams: the records a line would hand over.
    void SetCountryParamForTest(size_t at, uint8_t value)
    {
        if (at < kCountryParamsSize)
            country_params_[at] = value;
    }
    void SetCountryCodeForTest(uint32_t code);
    void SetPulseDiallingForTest(bool pulse);

protected:
    // The active call of a message's board reference (0 none).
    int32_t OwnerOf(const L3_to_L4_struct *m);
    // A zeroed message with the port's interface and the call's references.
    L4_to_L3_struct NewMessage(uint8_t type, int32_t cref, bool refs);
    void RaiseIdle(int32_t cref, uint32_t cause);
    void RaiseSimple(int32_t code, int32_t cref);
    // The incoming-alerting event of a SETUP_IND; `did` replaces the called
    // number when given.
    void RaiseIncomingAlerting(int32_t cref, L3_to_L4_struct *m, const char *did);
    // The no-dial-tone handling: the call is cleared with cause 1000.
    void NoDialTone(int32_t cref, const char *why);
    // One DSP command to the call's DSP channel; *formed tells whether the
    // header could be formed.
    bool SendDsp(int32_t cref, uint32_t facility, args_packet *pa, bool *formed);

    uint8_t user_config_[kUserConfigSize] = {};
    uint8_t country_params_[kCountryParamsSize] = {};
    bool analog_line_ = false;
    bool station_side_ = false;
};

#endif
