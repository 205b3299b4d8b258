// The board signalling message interface: a trunk port whose signalling runs
// in the board's own stack (Q.931 on PRI and BRI, DPNSS, QSIG, switched 56,
// CAS, R2) exchanges fixed 512-byte messages with it, L3_to_L4_struct from
// the board's layer 3 to call control (layer 4) and L4_to_L3_struct the
// other way. Both travel as the 512 data bytes of one DATA command on
// facility 14 of the port's module. Multi-byte fields are little-endian;
// digit and character strings have no terminator, their length is a count
// field of its own.
//
// CECC_VSMI sits between the trunk-port base and the protocol classes: it
// traces, checks and dispatches every received message, sends the port's
// messages and keeps the board's interface id of the port.
#ifndef PYRN_CALLCTRL_ECC_VSMI_H
#define PYRN_CALLCTRL_ECC_VSMI_H

#include <cstddef>
#include <cstdint>

#include "ecc_dchannel.h"

constexpr size_t ECC_VSMI_MSG_SIZE = 512;

// ---- Layer 3 to layer 4 ------------------------------------------------------------

enum L3L4MessageType : uint8_t {
    L3L4mSETUP_IND = 1,
    L3L4mPROGRESS = 2,
    L3L4mALERTING = 3,
    L3L4mCONNECT = 4,
    L3L4mDISCONNECT = 5,
    L3L4mCLEAR_REQUEST = 6,
    L3L4mSTATUS_IND = 7,
    L3L4mCLEAR_WITH_RESTART_REQUEST = 8,
    L3L4mUSER_INFO = 9,
    L3L4mSETUP_ACK = 10,
    L3L4mINFO = 11,
    L3L4mCONN_ACK_IND = 12,
    L3L4mRESTART = 13,
    L3L4mUNIVERSAL = 23,
    L3L4mERROR = 32,
    L3L4mPROTOCOL_STATUS = 33,
    L3L4mB_CHANNEL_STATUS = 34,
    L3L4mLINE_STATUS = 35,
    L3L4mL2_STATS = 37,
    L3L4mPRE_SEIZE = 51,
    L3L4mSEIZE_COMP = 52,
    L3L4mTXWINK_END = 55,
    L3L4mTX_HOOKFLASH_END = 56,
    L3L4mCALL_PROCEEDING = 58,
    L3L4mBOARD_ID = 59,
    L3L4mREJECT_JATE_REDIAL = 60,
    L3L4mCAS_STATUS = 64,
    L3L4mEND_DIAL = 66,
    L3L4mACK_DOWNLOAD = 68,
    L3L4mCAS_CHAN_BLOCKED = 75,
    L3L4mCAS_CHAN_UNBLOCKED = 76,
    L3L4mCONTROL_DATA = 78,
    L3L4mCONFIGURATION_STATUS = 85,
    L3L4mLOOP_ON = 86,
    L3L4mLOOP_REVERSAL = 87,
    L3L4mRING_STATUS = 88,
    L3L4mCALLER_ID_DETECTED = 89,
    L3L4mACTIVATION_ACK_SIGNAL = 90,
    L3L4mINFORMATION_ACK_SIGNAL = 91,
};

// Byte 16 of L3L4mB_CHANNEL_STATUS and L3L4mCAS_STATUS.
enum QISDNBChannelStatus : uint8_t {
    QISDNbcsOUT_OF_SERVICE = 0,
    QISDNbcsRESTARTING = 1,
    QISDNbcsMAINTENANCE = 2,
    QISDNbcsIN_SERVICE = 3,
};

// Byte 16 of L3L4mPROTOCOL_STATUS: the port's data link.
enum : uint8_t { L3L4_PORT_DOWN = 0, L3L4_PORT_ESTABLISHING = 1, L3L4_PORT_UP = 2 };

#pragma pack(push, 1)
// Bytes 0 to 7 of a received message.
struct L3L4Header {
    uint8_t interface_id;  // 2 x (port - 1)
    uint8_t message_type;
    uint16_t l4_ref;  // call control's reference (record index + 1), 0 none
    uint16_t l3_ref;  // the board stack's reference, 0 none
    uint8_t bchannel;  // the board's B-channel of the message
    uint8_t reserved7;
};

// An incoming call.
struct L3L4SetupInd {
    uint8_t head[16];
    uint32_t call_type;  // bearer; 8 a 64 kbit/s data call
    uint16_t calling_count;
    uint8_t pad22[2];
    uint8_t calling_presentation;
    uint8_t calling_screening;
    uint8_t pad26[4];
    char calling[26];
    uint16_t called_count;
    uint8_t called_type;
    uint8_t called_plan;
    uint8_t pad60[4];
    char called[24];
    uint16_t redirecting_count;
    uint8_t pad90[4];
    uint8_t redirect_reason;
    uint8_t pad95;
    char redirecting[212];
    uint8_t calling_sub_length;
    uint8_t pad309;
    char calling_sub[22];
    uint8_t called_sub_length;
    uint8_t pad333;
    char called_sub[24];
    uint8_t sending_complete;
    uint8_t pad359[5];
    uint16_t orig_called_count;
    uint8_t pad366[10];
    char orig_called[136];  // to the end of the message
};

// Overlap digits.
struct L3L4Info {
    uint8_t head[16];
    uint8_t sending_complete;
    uint8_t pad17[3];
    uint16_t digit_count;
    uint8_t pad22[6];
    char digits[484];
};

// DISCONNECT, CLEAR_REQUEST, CLEAR_WITH_RESTART_REQUEST; PROGRESS and
// ALERTING (with the network call identity of release-link transfer).
struct L3L4Clearing {
    uint8_t head[17];
    uint8_t cause_location;
    uint8_t cause;  // Q.850 cause value; PROGRESS: the progress description
    uint8_t pad19[353];
    QISDN_CALL_ID call_id;
    uint8_t pad404[108];
};

struct L3L4Error {
    uint8_t head[16];
    uint8_t code;
    uint8_t data17;
    uint16_t data18;
};

struct L3L4Status {
    uint8_t head[16];
    uint8_t status;  // PROTOCOL_STATUS: L3L4_PORT_*; B_CHANNEL_STATUS: QISDNbcs*
    uint8_t state;
    uint8_t error;
};

// Layer 1 of up to eight lines of the board.
struct L3L4LineStatus {
    uint8_t head[48];
    uint8_t l1_state[8];  // 3 deactivated, 7 activated (I.430 F3, F7)
    int8_t line_type[8];
};

struct L3L4ControlData {
    uint8_t head[16];
    uint16_t count;
    uint8_t data[494];
};

struct L3L4CallerId {
    uint8_t head[16];
    QISDN_CALLER_ID_DATA data;
};

struct L3_to_L4_struct {
    union {
        L3L4Header hdr;
        uint8_t raw[ECC_VSMI_MSG_SIZE];
        L3L4SetupInd setup;
        L3L4Info info;
        L3L4Clearing clearing;
        L3L4Error error;
        L3L4Status status;
        L3L4LineStatus line;
        L3L4ControlData control;
        L3L4CallerId caller_id;
    };
};
#pragma pack(pop)

static_assert(sizeof(L3_to_L4_struct) == 512, "L3_to_L4_struct");
#define PYRN_L3(f, o) static_assert(offsetof(L3_to_L4_struct, f) == (o), "L3_to_L4_struct." #f)
PYRN_L3(hdr.interface_id, 0);
PYRN_L3(hdr.message_type, 1);
PYRN_L3(hdr.l4_ref, 2);
PYRN_L3(hdr.l3_ref, 4);
PYRN_L3(hdr.bchannel, 6);
PYRN_L3(setup.call_type, 16);
PYRN_L3(setup.calling_count, 20);
PYRN_L3(setup.calling_presentation, 24);
PYRN_L3(setup.calling_screening, 25);
PYRN_L3(setup.calling, 30);
PYRN_L3(setup.called_count, 56);
PYRN_L3(setup.called_type, 58);
PYRN_L3(setup.called_plan, 59);
PYRN_L3(setup.called, 64);
PYRN_L3(setup.redirecting_count, 88);
PYRN_L3(setup.redirect_reason, 94);
PYRN_L3(setup.redirecting, 96);
PYRN_L3(setup.calling_sub_length, 308);
PYRN_L3(setup.calling_sub, 310);
PYRN_L3(setup.called_sub_length, 332);
PYRN_L3(setup.called_sub, 334);
PYRN_L3(setup.sending_complete, 358);
PYRN_L3(setup.orig_called_count, 364);
PYRN_L3(setup.orig_called, 376);
PYRN_L3(info.sending_complete, 16);
PYRN_L3(info.digit_count, 20);
PYRN_L3(info.digits, 28);
PYRN_L3(clearing.cause_location, 17);
PYRN_L3(clearing.cause, 18);
PYRN_L3(clearing.call_id, 372);
PYRN_L3(error.code, 16);
PYRN_L3(error.data17, 17);
PYRN_L3(error.data18, 18);
PYRN_L3(status.status, 16);
PYRN_L3(status.state, 17);
PYRN_L3(status.error, 18);
PYRN_L3(line.l1_state, 48);
PYRN_L3(line.line_type, 56);
PYRN_L3(control.count, 16);
PYRN_L3(control.data, 18);
PYRN_L3(caller_id.data, 16);
#undef PYRN_L3
static_assert(sizeof(L3L4SetupInd) == 512 && sizeof(L3L4Info) == 512 && sizeof(L3L4Clearing) == 512 &&
                  sizeof(L3L4ControlData) == 512,
              "payloads that run to the end of the message");

// ---- Layer 4 to layer 3 ------------------------------------------------------------

enum L4L3MessageType : uint8_t {
    L4L3mCALL_REQUEST = 129,
    L4L3mPROGRESS_REQUEST = 130,
    L4L3mALERTING_REQUEST = 131,
    L4L3mCONNECT_REQUEST = 132,
    L4L3mCLEAR_REQUEST = 133,
    L4L3mFACILITY_REQUEST = 134,
    L4L3mUSER_INFO = 135,
    L4L3mUNIVERSAL = 136,
    L4L3mCALL_PROCEEDING_REQUEST = 137,
    L4L3mSETUP_ACK_REQUEST = 138,
    L4L3mINFO_REQUEST = 139,
    L4L3mRESEND_CALL_REQUEST = 140,
    L4L3mCLEAR_CALL_REQUEST = 141,
    L4L3mDISABLE_PROTOCOL = 161,
    L4L3mRESTART = 164,
    L4L3mSET_HARDWARE = 167,
    L4L3mENABLE_PROTOCOL = 182,
    L4L3mTX_WINK = 189,
    L4L3mEND_DIAL = 190,
    L4L3mTX_HOOKFLASH = 192,
    L4L3mENABLE_CAS = 198,
    L4L3mDISABLE_CAS = 199,
    L4L3mDIAL = 202,
    L4L3mDOWNLOAD = 203,
    L4L3mCONTROL_DATA = 225,
    L4L3mSET_CONFIGURATION = 233,
    L4L3mFORCE_CONNECTION_REQUEST = 235,
    L4L3mJATE_REDIAL = 236,
    L4L3mCALL_INFORMATION_RECEIVED = 237,
};

// Sub-commands of L4L3mJATE_REDIAL (the Japanese redial restriction).
enum : uint8_t {
    QISDN_JATE_CLEAR_RESTRICTION = 1,
    QISDN_JATE_LOAD_EMERG_NUMS = 2,
    QISDN_JATE_NUMBERS_TRACKED = 3,
};

#pragma pack(push, 1)
struct L4L3Header {
    uint8_t interface_id;
    uint8_t message_type;
    uint16_t l4_ref;
    uint16_t l3_ref;
    uint8_t reserved6[2];
};

// An outgoing call.
struct L4L3CallRequest {
    uint8_t pad8[4];
    uint8_t bchannel;  // board B-channel
    uint8_t preference;  // BRI "preferred"; 0 elsewhere
    uint8_t nsf;  // network-specific facility code
    uint8_t ff15;  // 0xFF
    uint32_t bearer;  // 1 speech, 2 audio (mu-law); 0x20000, 0x40000 (A-law)
    uint16_t calling_count;
    uint8_t calling_type;
    uint8_t calling_plan;
    uint8_t calling_presentation;
    uint8_t calling_screening;
    uint8_t pad26[4];
    char calling[26];
    uint16_t called_count;
    uint8_t called_type;
    uint8_t called_plan;
    uint8_t pad60[4];
    char called[24];
    uint16_t redirecting_count;
    uint8_t pad90[6];
    char redirecting[39];
    uint8_t enquiry;
    uint8_t pad136[168];
    uint8_t calling_sub_length;
    uint8_t pad305;
    char calling_sub[22];
    uint8_t called_sub_length;
    uint8_t pad329;
    char called_sub[22];
    uint8_t rlt_enquiry;
    uint8_t zero353;
    uint8_t ie_count;
    uint8_t pad355;
    uint16_t orig_called_count;
    uint8_t pad358[10];
    char orig_called[24];
    uint8_t ie_data[120];  // {identifier, length, data} each; to the end
};

// ALERTING_REQUEST, CONNECT_REQUEST.
struct L4L3ChannelAt48 {
    uint8_t pad8[40];
    uint8_t bchannel;
    uint8_t ff49;
};

// CALL_PROCEEDING_REQUEST, SETUP_ACK_REQUEST.
struct L4L3ChannelAt16 {
    uint8_t pad8[8];
    uint8_t bchannel;
    uint8_t ff17;
};

struct L4L3ClearRequest {
    uint8_t byte8;  // 0, as the stack expects
    uint8_t pad9;
    uint8_t cause;  // 0 when the clearing answers a network disconnect
};

struct L4L3Facility {
    QISDN_CALL_ID call_id;  // the other call's identity
};

struct L4L3InfoRequest {
    uint8_t sending_complete;
    uint8_t pad9[3];
    uint16_t digit_count;
    uint8_t pad14[6];
    char digits[492];
};

// RESTART, ENABLE_CAS, DISABLE_CAS, CALL_INFORMATION_RECEIVED: byte 12.
struct L4L3ChannelAt12 {
    uint8_t pad8[4];
    uint8_t bchannel;
    uint8_t ff13;
};

struct L4L3SetHardware {
    uint8_t pad8[16];
    uint8_t bchannel_swap;
    uint8_t pad25;
    uint8_t emulation;  // 0 user side, 1 network side
    uint8_t layer1_activation;
};

struct L4L3Hookflash {
    uint16_t value;
};

struct L4L3ControlData {
    uint16_t count;
    uint8_t data[502];
};

// Bytes 8, 9 and 12 (SET_CONFIGURATION and the CAS and dial messages).
struct L4L3Config {
    uint8_t byte8;
    uint8_t byte9;
    uint8_t byte10;
    uint8_t byte11;
    uint8_t byte12;
};

struct JateNumber {
    uint8_t length;
    char digits[24];
};

struct L4L3JateRedial {
    uint8_t sub_command;
    uint8_t pad9[2];
    uint8_t tracked;  // sub-command 3: numbers tracked
    JateNumber numbers[10];  // sub-command 2
};

struct L4_to_L3_struct {
    L4L3Header hdr;
    union {
        uint8_t body[ECC_VSMI_MSG_SIZE - sizeof(L4L3Header)];
        L4L3CallRequest call;
        L4L3ChannelAt48 at48;
        L4L3ChannelAt16 at16;
        L4L3ChannelAt12 at12;
        L4L3ClearRequest clear;
        L4L3Facility facility;
        L4L3InfoRequest info;
        L4L3SetHardware hardware;
        L4L3Hookflash hookflash;
        L4L3ControlData control;
        L4L3Config config;
        L4L3JateRedial jate;
    };
};
#pragma pack(pop)

static_assert(sizeof(L4_to_L3_struct) == 512, "L4_to_L3_struct");
#define PYRN_L4(f, o) static_assert(offsetof(L4_to_L3_struct, f) == (o), "L4_to_L3_struct." #f)
PYRN_L4(hdr.interface_id, 0);
PYRN_L4(hdr.message_type, 1);
PYRN_L4(hdr.l4_ref, 2);
PYRN_L4(hdr.l3_ref, 4);
PYRN_L4(call.bchannel, 12);
PYRN_L4(call.preference, 13);
PYRN_L4(call.nsf, 14);
PYRN_L4(call.ff15, 15);
PYRN_L4(call.bearer, 16);
PYRN_L4(call.calling_count, 20);
PYRN_L4(call.calling_type, 22);
PYRN_L4(call.calling_plan, 23);
PYRN_L4(call.calling_presentation, 24);
PYRN_L4(call.calling_screening, 25);
PYRN_L4(call.calling, 30);
PYRN_L4(call.called_count, 56);
PYRN_L4(call.called_type, 58);
PYRN_L4(call.called_plan, 59);
PYRN_L4(call.called, 64);
PYRN_L4(call.redirecting_count, 88);
PYRN_L4(call.redirecting, 96);
PYRN_L4(call.enquiry, 135);
PYRN_L4(call.calling_sub_length, 304);
PYRN_L4(call.calling_sub, 306);
PYRN_L4(call.called_sub_length, 328);
PYRN_L4(call.called_sub, 330);
PYRN_L4(call.rlt_enquiry, 352);
PYRN_L4(call.zero353, 353);
PYRN_L4(call.ie_count, 354);
PYRN_L4(call.orig_called_count, 356);
PYRN_L4(call.orig_called, 368);
PYRN_L4(call.ie_data, 392);
PYRN_L4(at48.bchannel, 48);
PYRN_L4(at48.ff49, 49);
PYRN_L4(at16.bchannel, 16);
PYRN_L4(at16.ff17, 17);
PYRN_L4(at12.bchannel, 12);
PYRN_L4(at12.ff13, 13);
PYRN_L4(clear.byte8, 8);
PYRN_L4(clear.cause, 10);
PYRN_L4(facility.call_id, 8);
PYRN_L4(info.sending_complete, 8);
PYRN_L4(info.digit_count, 12);
PYRN_L4(info.digits, 20);
PYRN_L4(hardware.bchannel_swap, 24);
PYRN_L4(hardware.emulation, 26);
PYRN_L4(hardware.layer1_activation, 27);
PYRN_L4(hookflash.value, 8);
PYRN_L4(control.count, 8);
PYRN_L4(control.data, 10);
PYRN_L4(config.byte8, 8);
PYRN_L4(config.byte9, 9);
PYRN_L4(config.byte12, 12);
PYRN_L4(jate.sub_command, 8);
PYRN_L4(jate.tracked, 11);
PYRN_L4(jate.numbers, 12);
#undef PYRN_L4
static_assert(sizeof(L4L3CallRequest) == 504 && sizeof(L4L3InfoRequest) == 504 && sizeof(L4L3JateRedial) == 254,
              "layer-4 payloads");

// ---- Bounded field readers ---------------------------------------------------------------
//
// A text field of a received message is its count of bytes from its offset,
// cut to the room before byte 512 and to the room of its field, so a count
// the board (or anything posing as it) gets wrong never reads past the
// message or into the next field.

struct EccL3Text {
    const char *data;
    size_t length;
};

// The bytes at `offset` of `count`, at most `room` of them, within the message.
inline EccL3Text EccL3Field(const void *message, size_t offset, size_t count, size_t room)
{
    if (offset >= ECC_VSMI_MSG_SIZE)
        return {static_cast<const char *>(message) + ECC_VSMI_MSG_SIZE, 0};
    size_t n = count < room ? count : room;
    if (n > ECC_VSMI_MSG_SIZE - offset)
        n = ECC_VSMI_MSG_SIZE - offset;
    return {static_cast<const char *>(message) + offset, n};
}

// Copies a field into a terminated text of `size` bytes (cut to size - 1);
// answers the length copied.
size_t EccL3Copy(EccL3Text field, char *out, size_t size);

// The text fields of the layer-3 messages.
EccL3Text EccSetupCalling(const L3_to_L4_struct *m);
EccL3Text EccSetupCalled(const L3_to_L4_struct *m);
EccL3Text EccSetupRedirecting(const L3_to_L4_struct *m);
EccL3Text EccSetupCallingSub(const L3_to_L4_struct *m);
EccL3Text EccSetupCalledSub(const L3_to_L4_struct *m);
EccL3Text EccSetupOrigCalled(const L3_to_L4_struct *m);
EccL3Text EccInfoDigits(const L3_to_L4_struct *m);
// CONTROL_DATA's raw data, by its count.
EccL3Text EccControlData(const L3_to_L4_struct *m);
// The network call identity at 372 (PROGRESS, ALERTING): its bytes, none
// when the length byte is 0 or above 31.
EccL3Text EccCallId(const L3_to_L4_struct *m);

// Names of the layer-3 error codes (byte 16 of L3L4mERROR); null unknown.
const char *EccL3ErrorName(uint8_t code);

// ---- The port class ------------------------------------------------------------------------

class CECC_VSMI : public CECC_DChannel {
public:
    CECC_VSMI() = default;
    ~CECC_VSMI() override = default;

    bool VSMIInitialise(LINE_STRUCT *lp, const QZxPortInfo *config, QZxLineEncoding law, uint32_t module, uint32_t port,
                        uint32_t num_dsp, const char *module_text, CECC_Module *parent,
                        bool static_ring_detect) override;
    int GetPortConfig(int unused = 0) override;
    void Process_L3L4m(L3_to_L4_struct *message) override;
    void SetTracing(bool on) override;
    void SetDChannelParameters() override;

    // ---- Operations of the signalling interface, in the order of the
    //      virtual table --------------------------------------------------------------
    // Board B-channel to logical index, -1 when invalid.
    virtual int GetLogicalBChannel(int board_bchannel) = 0;
    virtual void Process_L3L4mSEIZE_COMP(L3_to_L4_struct *m);
    virtual void Process_L3L4mPRE_SEIZE(L3_to_L4_struct *m);
    virtual void Process_L3L4mCAS_CHAN_BLOCKED(L3_to_L4_struct *m);
    virtual void Process_L3L4mCAS_CHAN_UNBLOCKED(L3_to_L4_struct *m);
    virtual void Process_L3L4mCAS_STATUS(L3_to_L4_struct *m);
    virtual void Process_L3L4mSETUP_IND(L3_to_L4_struct *m);
    virtual void Process_L3L4mSETUP_ACK(L3_to_L4_struct *m);
    virtual void Process_L3L4mCALL_PROCEEDING(L3_to_L4_struct *m);
    virtual void Process_L3L4mDISCONNECT(L3_to_L4_struct *m);
    virtual void Process_L3L4mCLEAR_WITH_RESTART_REQUEST(L3_to_L4_struct *m);
    virtual void Process_L3L4mCLEAR_REQUEST(L3_to_L4_struct *m);
    virtual void Process_L3L4mREJECT_JATE_REDIAL(L3_to_L4_struct *m);
    virtual void Process_L3L4mPROGRESS(L3_to_L4_struct *m);
    virtual void Process_L3L4mUNIVERSAL(L3_to_L4_struct *m);
    virtual void Process_L3L4mB_CHANNEL_STATUS(L3_to_L4_struct *m);
    virtual void Process_L3L4mALERTING(L3_to_L4_struct *m);
    virtual void Process_L3L4mINFO(L3_to_L4_struct *m);
    virtual void Process_L3L4mUSER_INFO(L3_to_L4_struct *m);
    virtual void Process_L3L4mCONN_ACK_IND(L3_to_L4_struct *m);
    virtual void Process_L3L4mCONNECT(L3_to_L4_struct *m);
    virtual void Process_L3L4mSTATUS_IND(L3_to_L4_struct *m);
    virtual void Process_L3L4mERROR(L3_to_L4_struct *m);
    virtual void Process_L3L4mTX_HOOKFLASH_END(L3_to_L4_struct *m);
    virtual void Process_L3L4mTXWINK_END(L3_to_L4_struct *m);
    virtual void Process_L3L4mEND_DIAL(L3_to_L4_struct *m);
    virtual void Process_L3L4mCALLER_ID_DETECTED(L3_to_L4_struct *m);
    // Messages about the port rather than a call.
    virtual void Process_PortL3L4m(L3_to_L4_struct *m) = 0;

    // The logical B-channel of a message: byte 6 through the class's map,
    // else the B-channel of the call the message names.
    int GetLogicalBChannel(const L3_to_L4_struct *m);
    // The call a message's l4_ref names: the record index + 1 of a record
    // holding a call, else 0. A released record keeps its last B-channel
    // and state, so a stale reference to one names no call; nor does one
    // whose call knows its board reference already when the message's
    // nonzero l3_ref is another (a late message of the record's last call).
    int32_t CallOfL4Ref(int32_t l4_ref, int32_t l3_ref);

    // Our reference as the board sees it: the record (index + 1) in the low
    // bits that the record count needs, and above them the count of the
    // record's earlier uses, which the board echoes back. WireL4Ref makes it
    // for a message that SendVSMIMsg sends; CrefOfWireL4Ref reads it back,
    // 0 for none, kL4RefOfEarlierCall (which names no record) for a
    // reference of an earlier call of the record.
    static constexpr uint16_t kL4RefOfEarlierCall = 0xFFFF;
    uint16_t WireL4Ref(int32_t cref);
    int32_t CrefOfWireL4Ref(uint16_t l4_ref);

    // Traces the message and sends it as a bulk DATA packet on facility 14;
    // false (traced) when the send fails.
    bool SendVSMIMsg(L4_to_L3_struct *m);

    // The message tracers (nothing is formatted unless the filter traces at
    // Basic).
    void TraceL3L4Msg(const L3_to_L4_struct *m);
    void TraceL4L3Msg(const L4_to_L3_struct *m);
    void TracePSTNRequest(args_packet *pa, int32_t cref);
    void TracePSTNEvent(args_packet *pa, int32_t stack_cref);

    uint8_t GetInterfaceId() const { return interface_id_; }
    void SetInterfaceId(uint8_t id) { interface_id_ = id; }

    // Test seam: every message SendVSMIMsg would send (and the tracing
    // variable of SetTracing, as message type 0 with byte 8 the value) goes
    // here instead of the driver; the answer is the send's.
    using VsmiHook = bool (*)(void *context, CECC_VSMI *port, const L4_to_L3_struct *m);
    void SetVsmiHookForTest(VsmiHook hook, void *context)
    {
        vsmi_hook_ = hook;
        vsmi_hook_ctx_ = context;
    }
    // Test seam: the country code SetDChannelParameters sees without a line.
    void SetCountryForTest(uint32_t country) { test_country_ = country; }

protected:
    uint8_t interface_id_ = 0;
    VsmiHook vsmi_hook_ = nullptr;
    void *vsmi_hook_ctx_ = nullptr;
    uint32_t test_country_ = 0;
};

#endif
