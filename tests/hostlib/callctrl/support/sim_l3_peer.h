// A trunk-port class for tests, derived from the signalling message
// interface, and a scripted layer-3 peer standing in for the board's
// signalling stack on facility 14.
//
// The port records every protocol hook it is asked for and answers as the
// test scripts; its EnableProtocol sends L4L3mENABLE_PROTOCOL and a
// PROTOCOL_STATUS of "port up" brings every B-channel's data link up.
//
// The peer takes the port's outgoing messages (the port's message hook) and
// answers like the board's stack: ENABLE_PROTOCOL with PROTOCOL_STATUS
// (byte 16 = 2), RESTART with B_CHANNEL_STATUS in service (3) for the
// restarted B-channel. Answers are queued and delivered by Pump, on the
// caller's thread, as the module's event thread would.
#ifndef PYRN_TESTS_SIM_L3_PEER_H
#define PYRN_TESTS_SIM_L3_PEER_H

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ecc_vsmi.h"

class EccTestPort : public CECC_VSMI {
public:
    static int next_bchannels;  // B-channels of the next port made

    using CECC_VSMI::GetLogicalBChannel;
    int GetBChannelCount() override { return bchannels_; }
    int GetLogicalBChannel(int board) override { return board >= 1 && board <= bchannels_ ? board - 1 : -1; }
    int GetVSMIBChannel(int b) override { return b >= 0 && b < bchannels_ ? b + 1 : -1; }
    bool MakeCall(int32_t *, int, const char *, const char *, uint8_t, uint8_t, bool, bool, int32_t, int32_t, int32_t,
                  const uint8_t *, int *, const NAME_INFO *, uint8_t, uint8_t, uint8_t, uint8_t, uint32_t) override;
    bool MakeCallEx(int32_t *cref, int bchannel, const char *called, const char *calling, uint8_t presentation,
                    uint8_t screening, bool flag, bool enquiry, int32_t call_type, int32_t ie_count,
                    int32_t ie_length, const uint8_t *ie_data, int *err, const NAME_INFO *name, uint8_t a, uint8_t b,
                    uint8_t c, uint8_t d, uint32_t call_protocol, uint8_t fax, int32_t transport, int32_t tag,
                    uint32_t fallback, uint8_t retry) override;
    bool DropCall(int32_t cref, uint32_t cause, int *err) override;
    bool AnswerCall(int32_t cref, int bchannel, uint32_t answer, int *err, const NAME_INFO *,
                    const CONNECTED_NUM *) override;
    bool SendAlerting(int32_t cref, int board_bchannel) override;
    bool SendHold(int32_t cref, int bchannel) override;
    bool SendRetrieve(int32_t cref, int bchannel) override;
    bool SendCompleteTransfer(int32_t cref, const channel_info *other) override;
    bool SendDivertCall(int32_t cref, int bchannel, const channel_info *other) override;
    bool CallDiversionEnable() override { return diversion; }
    bool SetActive(int32_t cref, int bchannel) override;
    bool IsValidDDINumber(const char *number) override;
    void EnableProtocol() override;
    void DisableProtocol() override;
    void Process_PortL3L4m(L3_to_L4_struct *m) override;
    void GetDDIparameters(bool *needed, int *max_digits, int *timeout, bool *reject) override;
    void GetDDIparametersEx(int *mode, int *format, int *encoding, char *dnis_prefix, int *dnis_digits,
                            char *ani_prefix, int *ani_digits, char *termination) override;
    bool NeedsDDIDetection() override { return did.needed; }
    int GetDIDOffset() override { return did.offset; }
    uint32_t GetIdleGuardTime() override { return idle_guard_ms; }
    // A test's work on the module's event thread: a call's timer expiry
    // runs it instead of the base's handling when set.
    void ProcessTimer(int32_t cref) override
    {
        if (on_timer)
            on_timer(cref);
        else
            CECC_VSMI::ProcessTimer(cref);
    }
    std::function<void(int32_t)> on_timer;
    // Transfer information from the other leg: recorded, answered true.
    bool ProcessTransferInfoRequest(const channel_info *requester, channel_info *target, int *) override
    {
        calls.push_back("TransferInfoRequest " + std::to_string(requester->cref) + " " +
                        std::to_string(target->cref));
        return true;
    }
    bool ProcessTransferInfo(int32_t cref, const transfer_info *, uint32_t value, int *) override
    {
        calls.push_back("TransferInfo " + std::to_string(cref) + " " + std::to_string(value));
        return true;
    }

    // Every handler of the signalling interface records its name.
    void Process_L3L4mSEIZE_COMP(L3_to_L4_struct *) override { handled.push_back("SEIZE_COMP"); }
    void Process_L3L4mPRE_SEIZE(L3_to_L4_struct *) override { handled.push_back("PRE_SEIZE"); }
    void Process_L3L4mCAS_CHAN_BLOCKED(L3_to_L4_struct *) override { handled.push_back("CAS_CHAN_BLOCKED"); }
    void Process_L3L4mCAS_CHAN_UNBLOCKED(L3_to_L4_struct *) override { handled.push_back("CAS_CHAN_UNBLOCKED"); }
    void Process_L3L4mCAS_STATUS(L3_to_L4_struct *) override { handled.push_back("CAS_STATUS"); }
    void Process_L3L4mSETUP_IND(L3_to_L4_struct *) override { handled.push_back("SETUP_IND"); }
    void Process_L3L4mSETUP_ACK(L3_to_L4_struct *) override { handled.push_back("SETUP_ACK"); }
    void Process_L3L4mCALL_PROCEEDING(L3_to_L4_struct *) override { handled.push_back("CALL_PROCEEDING"); }
    void Process_L3L4mDISCONNECT(L3_to_L4_struct *) override { handled.push_back("DISCONNECT"); }
    void Process_L3L4mCLEAR_WITH_RESTART_REQUEST(L3_to_L4_struct *) override
    {
        handled.push_back("CLEAR_WITH_RESTART_REQUEST");
    }
    void Process_L3L4mCLEAR_REQUEST(L3_to_L4_struct *) override { handled.push_back("CLEAR_REQUEST"); }
    void Process_L3L4mREJECT_JATE_REDIAL(L3_to_L4_struct *) override { handled.push_back("REJECT_JATE_REDIAL"); }
    void Process_L3L4mPROGRESS(L3_to_L4_struct *) override { handled.push_back("PROGRESS"); }
    void Process_L3L4mUNIVERSAL(L3_to_L4_struct *) override { handled.push_back("UNIVERSAL"); }
    void Process_L3L4mB_CHANNEL_STATUS(L3_to_L4_struct *) override { handled.push_back("B_CHANNEL_STATUS"); }
    void Process_L3L4mALERTING(L3_to_L4_struct *) override { handled.push_back("ALERTING"); }
    void Process_L3L4mINFO(L3_to_L4_struct *) override { handled.push_back("INFO"); }
    void Process_L3L4mUSER_INFO(L3_to_L4_struct *) override { handled.push_back("USER_INFO"); }
    void Process_L3L4mCONN_ACK_IND(L3_to_L4_struct *) override { handled.push_back("CONN_ACK_IND"); }
    void Process_L3L4mCONNECT(L3_to_L4_struct *) override { handled.push_back("CONNECT"); }
    void Process_L3L4mSTATUS_IND(L3_to_L4_struct *) override { handled.push_back("STATUS_IND"); }
    void Process_L3L4mERROR(L3_to_L4_struct *) override { handled.push_back("ERROR"); }
    void Process_L3L4mTX_HOOKFLASH_END(L3_to_L4_struct *) override { handled.push_back("TX_HOOKFLASH_END"); }
    void Process_L3L4mTXWINK_END(L3_to_L4_struct *) override { handled.push_back("TXWINK_END"); }
    void Process_L3L4mEND_DIAL(L3_to_L4_struct *) override { handled.push_back("END_DIAL"); }
    void Process_L3L4mCALLER_ID_DETECTED(L3_to_L4_struct *) override { handled.push_back("CALLER_ID_DETECTED"); }

    // A call of the test on a B-channel in a state, with a board reference.
    int32_t AddCall(int bchannel, int32_t state, int32_t board_ref, bool held = false);

    // What was asked for, in order ("MakeCall", "DropCall 34", ...).
    std::vector<std::string> calls;
    std::vector<std::string> handled;
    std::vector<int> port_messages;  // types that reached Process_PortL3L4m
    // Scripted answers.
    bool make_ok = true, drop_ok = true, answer_ok = true, alert_ok = true, hold_ok = true, retrieve_ok = true,
         transfer_ok = true, divert_ok = true, diversion = true, valid_did = true;
    int hook_err = 0;  // the error a failing hook gives (0: leaves the default)
    int32_t last_call_type = 0;
    std::string last_called;
    channel_info last_leg{};
    uint32_t idle_guard_ms = 0;
    struct Did {
        bool needed = false;
        int max_digits = 0, offset = 0, mode = 0, format = 0, dnis_digits = 0, ani_digits = 0;
        std::string dnis_prefix, ani_prefix, termination;
    } did;

private:
    int bchannels_ = next_bchannels;
};

class SimL3Peer {
public:
    // Attaches to the port's message hook.
    explicit SimL3Peer(EccTestPort *port);
    ~SimL3Peer();
    // Delivers the queued answers (and what they cause) to the port; the
    // number delivered, at most `limit`.
    int Pump(int limit = 1000);
    // Queues a message of the test as if the board had sent it.
    void Post(const L3_to_L4_struct &m) { queue_.push_back(m); }
    // Messages the port sent, in order (type 0: the tracing variable).
    std::vector<L4_to_L3_struct> sent;
    bool fail_sends = false;
    // A message of a type, with the header filled in.
    static L3_to_L4_struct Message(uint8_t type, uint8_t bchannel = 0, uint16_t l4_ref = 0, uint16_t l3_ref = 0);

private:
    static bool OnSend(void *ctx, CECC_VSMI *port, const L4_to_L3_struct *m);
    EccTestPort *port_;
    std::deque<L3_to_L4_struct> queue_;
};

// A port made by the factory's constructor for the test class, initialised
// with an E1 port configuration of module `module`, port `port`.
EccTestPort *MakeTestPort(uint32_t module, uint32_t port, CECC_Module *parent = nullptr, int bchannels = 30);

#endif
