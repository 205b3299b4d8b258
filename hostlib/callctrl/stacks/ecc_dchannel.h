// Trunk-port call control base: CECC_DChannel, the call control of one port
// of a board module (the D channel in ISDN terms; the same base serves CAS,
// analog and IP ports).
//
// A port keeps a fixed pool of call records, eight per B-channel, and one
// record per B-channel. A call is named by its call reference, the index of
// its record plus one; the signalling stack names the same call by its own
// reference, kept in the record. Records cycle free -> used -> free on two
// lists and are allocated once per port: nothing is allocated per call,
// except the table of inbound SIP headers, which only IP calls fill and
// which is made for a record the first time it stores a header.
//
// Everything a port does runs on its board module's event thread, so a port
// takes no lock. A call into another module's port goes through
// EccPortRef, which holds that module's mutex.
#ifndef PYRN_CALLCTRL_ECC_DCHANNEL_H
#define PYRN_CALLCTRL_ECC_DCHANNEL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "ccconf.h"
#include "ecc_callevent.h"
#include "ecc_proto.h"
#include "tovk_pkt.h"
#include "tovk_types.h"

class CECC_Module;
class EccPortRef;

// ---- Shared records of the call-control stacks -------------------------------

#pragma pack(push, 1)
// A call leg anywhere in the system.
struct channel_info {
    int32_t cref;
    int32_t channel;
    int32_t module;
    int32_t port;
    int32_t bchannel;
};

struct USER_SIP_HEADER {
    char name[64];
    char value[128];
};

// Name to present: at most 50 characters in a 52-byte field, then the
// character set (0 none).
struct NAME_INFO {
    char name[52];
    int32_t char_set;
};

// Connected number to present on answer.
struct CONNECTED_NUM {
    char number[32];
    uint8_t type;
    uint8_t plan;
    uint8_t presentation;
    uint8_t screening;
};

// Network call identity (release-link transfer): byte 0 the length 1..31
// (0 absent), then the identifier.
struct QISDN_CALL_ID {
    uint8_t bytes[32];
};

// Caller-id data as the board reports it: offsets and lengths of the number
// and the name inside the text block.
struct QISDN_CALLER_ID_DATA {
    uint8_t number_offset;
    uint8_t number_length;
    uint8_t name_offset;
    uint8_t name_length;
    uint8_t reserved[4];
    char text[360];
};

// Advice of charge.
struct AOC_INFO {
    uint32_t type;
    uint32_t currency_multiplier;
    int64_t charge;
};
#pragma pack(pop)
static_assert(sizeof(channel_info) == 20, "channel_info");
static_assert(sizeof(NAME_INFO) == 56, "NAME_INFO");
static_assert(sizeof(CONNECTED_NUM) == 36, "CONNECTED_NUM");
static_assert(sizeof(QISDN_CALL_ID) == 32, "QISDN_CALL_ID");
static_assert(sizeof(QISDN_CALLER_ID_DATA) == 368, "QISDN_CALLER_ID_DATA");

// Exchanged between protocol classes during a transfer (their own content:
// the ISDN ports use its first 36 bytes; a QSIG port an operation, a length
// and an argument of up to 536 bytes).
struct transfer_info {
    uint8_t data[544];
};

// The board's layer-3 to layer-4 message (512 bytes; its layout belongs to
// the signalling message interface).
struct L3_to_L4_struct;

// A B-channel's call references: the active and the held call.
enum CallRefIndex { ECC_ACTIVE_CALL = 0, ECC_HELD_CALL = 1 };

// Inbound SIP headers of a call.
constexpr int ECC_SIP_HEADER_MAX = 50;
constexpr size_t ECC_SIP_HEADER_DATA = 900;
struct SipHeaderEntry {
    uint32_t length;
    uint32_t flags;
    uint8_t data[ECC_SIP_HEADER_DATA];
};
struct SipHeaderTable {
    SipHeaderEntry entries[ECC_SIP_HEADER_MAX];
    int32_t count;
    int32_t read_pos;
};

// ---- The port object -----------------------------------------------------------

class CECC_DChannel {
public:
    // Texts of the records keep their terminating zero.
    static constexpr size_t kText = 256;
    static constexpr int kCallsPerBChannel = 8;

    struct call_info {
        char called[kText];
        char calling[kText];
        char redirecting[kText];
        int32_t redirect_reason;
        char called_sub[kText];
        char calling_sub[kText];
        char orig_called[kText];
        uint8_t presentation;
        uint8_t screening;
        char name[51];
        int32_t name_char_set;
        int32_t redirect_counter;
        int32_t redirect_orig_reason;
        char connected[kText];
        uint8_t connected_type, connected_plan, connected_presentation, connected_screening;
        char referred_by[kText];
        int32_t transport;
        int32_t fax_media_feature_tag;
        char sip_call_id[kText];
    };

    struct call_record {
        call_record();
        ~call_record() = default;
        call_record(const call_record &) = delete;
        call_record &operator=(const call_record &) = delete;
        // Resets the call's state; the kept members stay (see the .cpp).
        void Clear();
        // Stores one inbound SIP header; false (traced by the caller) when
        // the table is full or cannot be made.
        bool AddSipHeader(const uint8_t *data, uint32_t length, uint32_t flags);

        int32_t bchannel = -1;
        int32_t cref = 0;
        int32_t stack_cref = -1;
        int32_t state = 0;
        call_info info{};
        uint32_t last_sip_length = 0, last_sip_flags = 0;
        uint8_t last_sip_data[ECC_SIP_HEADER_DATA]{};
        uint32_t timer_id = 0;
        int32_t needs_call_progress = 0;
        bool clearing = false;
        bool establishing = false;
        bool in_use = false;
        // Releases of the record so far: a board message of an earlier
        // call of the record names it with an earlier count (ecc_vsmi.cpp).
        uint16_t uses = 0;
        int32_t aoc_invoke_id = 0;
        bool aoc_accepted = false;
        bool aoc_t2_set = false;
        int32_t aoc_cause = 0;
        // Out of line: made on the event thread at the first header, kept
        // for the record's life, reset by Clear.
        std::unique_ptr<SipHeaderTable> sip_headers;
        call_record *next = nullptr;
        call_record *prev = nullptr;
        char remaining_dial[kText]{};
        int32_t dial_state = 5;
        int32_t tone_dial = 0;
        int32_t ddi_count = 0;
        bool busy_tone_active = false, ddi_detect_active = false, cp_active = false;
        int32_t ddi_termination = 0;
        int32_t hold_state = 0;
        int32_t request_id = 0;
        channel_info transfer_leg{};
        int32_t diversion_leg = 0;
        channel_info other_diversion_leg{};
        QISDN_CALL_ID call_id{};
        bool wait_transfer_complete = false, wait_diversion_complete = false, dial_tone_active = false;
        char caller_id_name[kText]{};
    };

    struct bchannel_record {
        bchannel_record();
        // B-channel side of ending a call (see the .cpp).
        void ClearCall(int32_t cref);
        void SetOurCRef(int32_t cref);
        void ClearOurCRef(int32_t cref);
        int32_t GetOurCRef(CallRefIndex index) const;
        int32_t GetState() const;
        bool OutboundWaitForService() const;
        void SetNotifyAddr(const m_tovk_addr *address, int32_t channel, bool auto_reset, bool remote_answer);
        uint32_t CheckClearAlert();
        bool SetReject(bool reject);
        bool IncomingEnabled() const { return !reject; }

        char number[kText]{};
        char calling[kText]{};
        char static_rd_address[kText]{};
        char redirect_number[kText]{};
        uint8_t screening = 0, presentation = 0, flag = 1, enquiry = 0;
        int32_t call_type = 0;
        uint8_t redial_allowed = 0;
        int32_t calls_on_hold = 0;
        int32_t ie_count = 0, ie_length = 0;
        uint8_t ie_data[96]{};
        char name[51]{};
        int32_t name_char_set = 0;
        uint8_t override_calling_plan = 0, override_calling_type = 0, override_called_plan = 0,
                override_called_type = 0, fax_passthrough = 0;
        int32_t transport = 0;
        int32_t fax_media_feature_tag = 0;
        uint32_t event_filter = 0;
        uint8_t ipv6_supported = 0;
        uint32_t fallback_rtp_reinvite = 0;
        uint8_t retry_number = 0;
        AOC_INFO aoc{};
        uint32_t index = 0;
        int32_t our_cref[2] = {0, 0};
        m_tovk_addr notify_addr{};
        int32_t notify_channel = 0;
        bool auto_reset = true;
        bool reject = true;
        bool layer2 = false;
        CECC_DChannel *parent = nullptr;
        uint32_t alert_kind = 0;
        bool alert_flag = false;
        bool manual_hangup = false;
        uint32_t call_protocol = 1;
        uint32_t idle_cause = 0, idle_subcause = 0, idle_location = 0;
        // The state a layer-1 change found, before it took effect.
        int32_t state_before_layer1 = 0;
        uint32_t dsp_channel = 0;
        uint32_t redir_counter = 0, redir_orig_reason = 0, redir_reason = 0;
        uint64_t context_handle = 0;
        m_tovk_addr context_addr{};
        bool ring_detection_active = false, static_rd_action = false;
        bool remote_answer = true;
        uint32_t media_type = 0;
        bool incoming_alerting_pending = false;
    };

    CECC_DChannel();
    virtual ~CECC_DChannel();
    CECC_DChannel(const CECC_DChannel &) = delete;
    CECC_DChannel &operator=(const CECC_DChannel &) = delete;

    // Port objects are zero-filled before their constructor runs, and an
    // allocation that fails answers null.
    static void *operator new(size_t size, const std::nothrow_t &) noexcept;
    static void operator delete(void *p) noexcept;
    static void operator delete(void *p, const std::nothrow_t &) noexcept;
    // A new IP call-control port (CECC_IPCC), or null without memory.
    static CECC_DChannel *NewHostDChannel();

    // ---- Virtual operations, in the order of the virtual table --------------
    virtual bool VSMIInitialise(LINE_STRUCT *lp, const QZxPortInfo *config, QZxLineEncoding law, uint32_t module,
                                uint32_t port, uint32_t num_dsp, const char *module_text, CECC_Module *parent,
                                bool static_ring_detect);
    virtual bool HostInitialise(LINE_STRUCT *lp, uint32_t module, uint32_t port, uint32_t host_module,
                                uint32_t channels, const QZxEthernetInfo *ethernet, CECC_Module *parent, bool flag,
                                uint32_t value);
    virtual int GetBChannelCount() = 0;
    virtual int GetPortConfig(int unused = 0) = 0;
    virtual void Process_L3L4m(L3_to_L4_struct *message);
    virtual bool ProcessIPEvent(args_packet *packet, int bchannel);
    virtual void ProcessPSTNEvent(args_packet *packet, int bchannel);
    virtual void ProcessPSTNRequest(args_packet *packet, int bchannel);
    virtual void ProcessPSTNData(args_packet *packet);
    virtual void ProcessSigDetEvent(args_packet *packet, int bchannel);
    virtual void ProcessSigGenEvent(args_packet *packet, int bchannel);
    virtual void SetTracing(bool on);
    virtual void PreReleaseCallRecord(int bchannel);
    virtual void ProcessStart();
    virtual bool CheckPortConfig();
    virtual void NotifyLayer1Fail();
    virtual void NotifyLayer1Recover();
    virtual void ReactivatePort();
    virtual bool StopCallActivity(int32_t cref);
    virtual bool CallDiversionEnable();
    virtual bool MakeCall(int32_t *cref, int bchannel, const char *called, const char *calling, uint8_t presentation,
                          uint8_t screening, bool flag, bool enquiry, int32_t call_type, int32_t ie_count,
                          int32_t ie_length, const uint8_t *ie_data, int *err, const NAME_INFO *name,
                          uint8_t ovr_calling_plan, uint8_t ovr_calling_type, uint8_t ovr_called_plan,
                          uint8_t ovr_called_type, uint32_t call_protocol) = 0;
    virtual bool MakeCallEx(int32_t *cref, int bchannel, const char *called, const char *calling,
                            uint8_t presentation, uint8_t screening, bool flag, bool enquiry, int32_t call_type,
                            int32_t ie_count, int32_t ie_length, const uint8_t *ie_data, int *err,
                            const NAME_INFO *name, uint8_t ovr_calling_plan, uint8_t ovr_calling_type,
                            uint8_t ovr_called_plan, uint8_t ovr_called_type, uint32_t call_protocol,
                            uint8_t fax_passthrough, int32_t transport, int32_t fax_media_feature_tag,
                            uint32_t fallback_rtp_reinvite, uint8_t retry_number);
    virtual bool DropCall(int32_t cref, uint32_t cause, int *err) = 0;
    virtual bool DropCallEx(int32_t cref, uint32_t cause, int *err, uint32_t subcause);
    virtual bool ResetCall(int32_t cref, uint32_t cause, int *err, uint32_t subcause);
    virtual bool AnswerCall(int32_t cref, int bchannel, uint32_t answer, int *err, const NAME_INFO *name,
                            const CONNECTED_NUM *connected) = 0;
    virtual bool AnswerCallEx(int32_t cref, int bchannel, uint32_t answer, int *err, const NAME_INFO *name,
                              const CONNECTED_NUM *connected, uint8_t fax_passthrough);
    virtual bool SendFlashHook(int32_t cref, uint32_t duration);
    virtual bool SendAlerting(int32_t cref, int stack_bchannel) = 0;
    virtual bool SendHold(int32_t cref, int bchannel);
    virtual bool SendRetrieve(int32_t cref, int bchannel);
    virtual bool SendCompleteTransfer(int32_t cref, const channel_info *other);
    virtual bool SetActive(int32_t cref, int bchannel);
    virtual bool EnableRingDetect(int32_t cref, int bchannel, uint8_t fax_passthrough, uint8_t ipv6, int *err);
    virtual bool SendDivertCall(int32_t cref, int bchannel, const channel_info *other);
    virtual bool NegotiateMedia(int32_t cref, int bchannel, uint32_t media_type, uint32_t t38_connect,
                                uint32_t generate_ced);
    virtual bool NegotiateMediaEx(int32_t cref, int bchannel, uint32_t media_type, uint32_t t38_connect,
                                  uint32_t generate_ced, const QZxT38Info *t38);
    virtual bool SetCapabilities(int32_t cref, const QZxRTPInfo *rtp, const QZxT38Info *t38);
    virtual void InitialiseProtocol();
    virtual void TerminateProtocol();
    virtual void EnableProtocol() = 0;
    virtual void DisableProtocol() = 0;
    virtual void ProcessTimer(int32_t cref);
    // The timer of a call refused on a busy B-channel has expired: the
    // network's release never came. Ends the call's record (traced) when
    // it is such a call (clearing, not the B-channel's own); false else.
    bool EndRefusedCall(int32_t cref);
    virtual int GetVSMIBChannel(int bchannel) = 0;
    virtual bool NeedsDDIDetection();
    virtual int GetDIDOffset();
    virtual void GetDDIparameters(bool *needed, int *max_digits, int *timeout, bool *reject_incomplete);
    virtual void GetDDIparametersEx(int *mode, int *format, int *encoding, char *dnis_prefix, int *dnis_digits,
                                    char *ani_prefix, int *ani_digits, char *termination);
    // Splits collected DID digits into DNIS and ANI by the port's DID
    // format; the outputs point into the given texts (with their sizes, not
    // terminated there). Answers whether the DID is complete.
    virtual bool GetDDIInfo(const char *did, const char **dnis, int *dnis_size, const char *ani,
                            const char **ani_out, int *ani_size);
    virtual bool IsValidDDINumber(const char *number);
    virtual bool GetDisableAlerting();
    virtual TransferVariant QueryTransferVariant();
    // On the port of a transfer's other leg: `requester` names the call
    // asking, `target` the leg's B-channel; the target call found there is
    // written into target->cref.
    virtual bool ProcessTransferInfoRequest(const channel_info *requester, channel_info *target, int *err);
    virtual bool ProcessTransferInfo(int32_t cref, const transfer_info *info, uint32_t value, int *err);
    virtual uint32_t GetIdleGuardTime();
    virtual bool SetUserSIPHeaders(int32_t cref, int channel, int count, const USER_SIP_HEADER *headers);
    virtual void SetDChannelParameters();
    // The expiry of a timer the port armed for itself (call reference 0).
    virtual void ProcessPortTimer(uint32_t timer_id);

    // A protocol parameter file (12-byte header, then the data block) into
    // buffer; *capacity in: the buffer's size, out: the data size. False
    // (traced) on any fault, with the buffer as it was.
    static bool ReadProtocolFile(const char *path, void *buffer, uint32_t *capacity);
    // The checksum of a protocol file's data block: the 16-bit sum of its
    // bytes, each taken as a signed 8-bit value.
    static uint16_t ProtocolChecksum(const void *data, size_t length);

    // ---- Initialisation, start and end ---------------------------------------
    // The common steps of the protocol classes' initialisation.
    bool InitialiseBase(LINE_STRUCT *lp, const QZxPortInfo *config, QZxLineEncoding law, uint32_t module,
                        uint32_t port, uint32_t num_dsp, CECC_Module *parent, bool static_ring_detect);
    // Allocates the records for GetBChannelCount() B-channels; false when the
    // memory is not there.
    bool InitCallRecords();
    void InitTransferGroup();
    int TransferType() const;
    uint32_t TransferGroup() const { return transfer_group_; }
    void ProcessDStart();
    void Terminate();

    // ---- Signalling trace ----------------------------------------------------------
    // One line of the port's signalling: "{module,port letter,B-channel}
    // (cref:..,l4ref:..) < text" (L3L4, towards call control), ">" (L4L3) or
    // ":" (any other filter, written under Internal), at level Basic. A
    // B-channel of -1 with a board reference is the B-channel of its call.
    void TraceMsg(int filter, int32_t l4_ref, int32_t l3_ref, int bchannel, const char *format, ...)
        __attribute__((format(printf, 6, 7)));

    // ---- Packets ---------------------------------------------------------------
    // Appends PORT_ID to the formed command of pa and sends it as a packet of
    // its own on the port's session.
    // reply_fac: the receiver takes the facility from the source address.
    bool SendPacket(m_tovk_addr from, m_tovk_addr to, args_packet *pa, bool prio, bool reply_fac = false);
    // Sends the formed command of pa as it stands (no PORT_ID) from the
    // port's session address to an address, with a time-out. *stage as
    // ecc_send_formed: -1 forming the header, -2 sending; pa->res says why.
    bool SendFormed(m_tovk_addr to, args_packet *pa, uint32_t timeout, int *stage);
    // Test seam: when set, every packet the port sends goes here instead of
    // the driver.
    using SendHook = bool (*)(void *context, CECC_DChannel *port, const unsigned char *pkt, uint32_t len);
    void SetSendHookForTest(SendHook hook, void *context)
    {
        send_hook_ = hook;
        send_hook_ctx_ = context;
    }

    // ---- Identity and simple state ----------------------------------------------
    uint32_t GetPort() const { return port_; }
    uint32_t GetModule() const { return module_; }
    LINE_STRUCT *GetLP() const { return lp_; }
    void SetLP(LINE_STRUCT *lp) { lp_ = lp; }
    void SetParent(CECC_Module *m) { parent_ = m; }
    CECC_Module *GetParent() const { return parent_; }
    void SetNum_DSP(uint32_t n) { num_dsp_ = n; }
    void SetPCM_Law(QZxLineEncoding law) { pcm_law_ = law; }
    QZxLineEncoding GetPcmLaw() const { return pcm_law_; }
    void SetCallerIdFlag(int32_t f) { caller_id_flag_ = f; }
    int32_t GetCallerIdFlag() const { return caller_id_flag_; }
    void SetTransferVariant(TransferVariant v) { transfer_variant_ = v; }
    TransferVariant GetTransferVariant() const { return transfer_variant_; }
    bool InService() const { return in_service_; }
    void SetInService() { in_service_ = true; }
    void SetOutOfService() { in_service_ = false; }
    void Layer1(bool up) { layer1_ = up; }
    bool GetLayer1() const { return layer1_; }
    bool StaticRingDetectEnableMode() const { return static_rd_mode_; }
    void StaticRingDetectEnableMode(bool on) { static_rd_mode_ = on; }
    int32_t GetCallRecSize() const { return call_rec_count_; }
    const QZxPortInfo &PortConfig() const { return config_; }
    uint8_t GetNetworkAlarm() const { return network_alarm_; }
    uint32_t GetNetworkError() const { return network_error_; }

    // The port object of (module, port): this one, or another module's
    // (with that module's mutex held while the reference lives).
    EccPortRef GetDChannel(uint32_t module, uint32_t port);

    // ---- Context identifiers of the driver's session watch ----------------------
    static uint32_t GetBChannelContextID(uint32_t port, uint32_t bchannel) { return (port << 16) + bchannel; }
    uint32_t GetBChannelContextID(uint32_t bchannel) const { return GetBChannelContextID(port_, bchannel); }
    static int32_t GetPortFromContextID(uint32_t id) { return static_cast<int32_t>(id) >> 16; }
    static int32_t GetBChannelFromContextID(uint32_t id) { return static_cast<int32_t>(id & 0xFFFF); }
    // The B-channel field of a watch the port itself asked for (of a
    // session that serves the whole port, not of a B-channel's
    // application): no B-channel has this index. The driver's answer and
    // its report of that session's end go to the two hooks below.
    static constexpr int kPortWatchBChannel = 0xFFFF;
    virtual void ProcessPortSessionAck(uint64_t) {}
    virtual void ProcessPortSessionClose(m_tovk_addr) {}

    // ---- Call-record pool ----------------------------------------------------------
    bool IsValidCref(int32_t cref) const { return cref >= 1 && cref <= call_rec_count_; }
    bool IsValidBchan(int bchan) const { return bchan >= 0 && bchan < bchan_count_; }
    int32_t GetNewCall();
    void ReleaseCallRecord(call_record *r);
    void ClearCall(int32_t cref);
    void ClearAllCalls();
    void ResetBChannel(int bchannel);
    call_record *GetCallRecord(int32_t cref);
    bool ValidCallRecords();
    int GetNumCalls();
    int CountFree();
    bchannel_record *GetBChannelRecord(int bchannel) { return IsValidBchan(bchannel) ? &bchans_[bchannel] : nullptr; }
    // Binds a new call to its B-channel (record and the channel's slot).
    void BindCall(int32_t cref, int bchannel);

    // ---- Call-record accessors (an invalid reference: nothing, or the
    //      answer named in the .cpp) -------------------------------------------
    int32_t GetBChannel(int32_t cref);
    int32_t GetCallState(int32_t cref);
    void SetCallState(int32_t cref, int32_t state);
    void SetVSMICref(int32_t cref, int32_t stack_cref);
    int32_t GetVSMICref(int32_t cref);
    call_info *GetCallInfo(int32_t cref);
    char *GetCalledParty(int32_t cref);
    char *GetCallingParty(int32_t cref);
    char *GetRedirNumberFromCallRecord(int32_t cref);
    int32_t GetRedirReasonFromCallRecord(int32_t cref);
    void SetNameIdentStr(int32_t cref, const char *text, size_t length);
    const char *GetNameIdentStr(int32_t cref);
    void SetNameCharSet(int32_t cref, int32_t set);
    int32_t GetNameCharSet(int32_t cref);
    void SetConnectedAddr(int32_t cref, const char *text, size_t length);
    const char *GetConnectedAddr(int32_t cref);
    void SetConnectedType(int32_t cref, uint8_t v);
    void SetConnectedPlan(int32_t cref, uint8_t v);
    void SetConnectedPresentation(int32_t cref, uint8_t v);
    void SetConnectedScreening(int32_t cref, uint8_t v);
    uint8_t GetConnectedType(int32_t cref);
    uint8_t GetConnectedPlan(int32_t cref);
    uint8_t GetConnectedPresentation(int32_t cref);
    uint8_t GetConnectedScreening(int32_t cref);
    void SetClearing(int32_t cref);
    bool IsClearing(int32_t cref);
    void Establishing(int32_t cref, bool flag);
    bool Establishing(int32_t cref);
    void SetAOCInvokeID(int32_t cref, int32_t v);
    int32_t GetAOCInvokeID(int32_t cref);
    void SetAOCAccepted(int32_t cref, bool v);
    bool IsAOCAccepted(int32_t cref);
    void SetAOCT2Set(int32_t cref, bool v);
    bool IsAOCT2Set(int32_t cref);
    void SetAOCCause(int32_t cref, int32_t v);
    int32_t GetAOCCause(int32_t cref);
    char *GetRemainingDialstring(int32_t cref);
    void SetToneDial(int32_t cref, int32_t v);
    int32_t GetToneDial(int32_t cref);
    void SetDialState(int32_t cref, int32_t v);
    int32_t GetDialState(int32_t cref);
    void SetHoldState(int32_t cref, int32_t state);
    int32_t GetHoldState(int32_t cref);
    void SetDDITermination(int32_t cref, int32_t v);
    int32_t GetDDITermination(int32_t cref);
    void DDICount(int32_t cref, int32_t n);
    int32_t DDICount(int32_t cref);
    void BusyToneActive(int32_t cref, bool v);
    bool BusyToneActive(int32_t cref);
    void DialToneActive(int32_t cref, bool v);
    bool DialToneActive(int32_t cref);
    void CPActive(int32_t cref, bool v);
    bool CPActive(int32_t cref);
    void DDIDetectActive(int32_t cref, bool v);
    bool DDIDetectActive(int32_t cref);
    void SetRequestID(int32_t cref, int32_t v);
    int32_t GetRequestID(int32_t cref);
    void SetTransferChannel(int32_t cref, const channel_info *leg);
    bool GetTransferChannel(int32_t cref, channel_info *out);
    int32_t GetTransferChannelCallRefFromCallRecord(int32_t cref);
    void SetDiversionLeg(int32_t cref, int32_t v);
    int32_t GetDiversionLeg(int32_t cref);
    void SetDiversionOtherLeg(int32_t cref, const channel_info *leg);
    bool GetDiversionOtherLeg(int32_t cref, channel_info *out);
    void SetCallIdStr(int32_t cref, const QISDN_CALL_ID *id);
    int32_t GetCallIdStr(int32_t cref, QISDN_CALL_ID *out);
    void SetCallerIdData(int32_t cref, const QISDN_CALLER_ID_DATA *data);
    const char *GetCallerIdName(int32_t cref);
    void SetWaitForTransferComplete(int32_t cref, bool v);
    bool GetWaitForTransferComplete(int32_t cref);
    void SetWaitForDiversionComplete(int32_t cref, bool v);
    bool GetWaitForDiversionComplete(int32_t cref);
    uint32_t GetTimerID(int32_t cref);
    int32_t NeedsCallProgressAnalysis(int bchannel);
    // Stores one inbound SIP header of the call (traced when it is dropped).
    bool StoreSipHeader(int32_t cref, const uint8_t *data, uint32_t length, uint32_t flags);
    int32_t GetSipHeaderCount(int32_t cref);

    // ---- Port-level B-channel accessors ---------------------------------------------
    uint32_t GetDSPChannel(int32_t cref);
    void SetAOC(int32_t cref, const AOC_INFO *aoc);
    void SetCauseCode(int32_t cref, uint32_t cause, uint32_t location, uint32_t subcause);
    void SetMediaType(int32_t cref, uint32_t type);
    uint32_t GetMediaType(int32_t cref);
    bool RingDetectionActive(int bchannel);
    int32_t GetBChannelState(int bchannel);
    uint32_t CheckClearAlert(int bchannel);
    const char *RedirNumber(int bchannel);
    void RedirNumber(int bchannel, const char *text);
    uint32_t RedirReason(int bchannel);
    void RedirReason(int bchannel, uint32_t v);
    uint32_t RedirCounter(int bchannel);
    void RedirCounter(int bchannel, uint32_t v);
    uint32_t RedirOrigReason(int bchannel);
    void RedirOrigReason(int bchannel, uint32_t v);
    int32_t GetOurCrefFromBChannel(int bchannel, CallRefIndex index);
    int32_t GetOurCref(int32_t stack_cref, CallRefIndex index);
    const char *GetBChannelDIDNum(int bchannel);

    // ---- Application session bookkeeping -------------------------------------------
    void CheckAppSessionAddress(int bchannel, m_tovk_addr address);
    void ProcessHostSessionAck(int bchannel, uint64_t handle);

    // ---- Per-call timers ---------------------------------------------------------
    void SetTimer(int32_t cref, uint32_t duration_ms);
    void ClearTimer(int32_t cref);
    // The expiry of timer timer_id, armed for call cref: acted on only
    // while that call's record is in use and still holds that timer (an
    // expiry that lost its race with a cancellation may arrive after the
    // record went to another call).
    void ProcessTimerEvt(int32_t cref, uint32_t timer_id);
    // Re-arms static ring detection on a B-channel after its call.
    void RearmStaticRingDetect(int bchannel, uint32_t dsp, uint8_t fax_passthrough, uint8_t ipv6);

    // ---- Application requests (facility 18, from the module's event thread)
    void ProcessEccStart(args_packet *packet, int bchannel);
    void ProcessEccFinish(args_packet *packet, int bchannel);
    void ProcessEccRequest(args_packet *packet, int bchannel);
    // The driver reports that a watched application session ended.
    void ProcessHostSessionClose(int bchannel, m_tovk_addr address);
    // A call that waited for service is placed now (layers back up).
    void CompleteDelayedMakeCallRequest(int bchannel);
    // The last outbound call again, after the network released it.
    void RedialOutbound(int bchannel);
    // Transfer information between the legs of a transfer, on this port or
    // the port of the other leg (another module's through its lock).
    bool RequestTransferInfo(int32_t cref, int *err);
    bool SendTransferInfo(int32_t cref, const transfer_info *info, uint32_t value, int *err);
    bool ProcessRingDetectRequestInternal(uint32_t dsp_channel, bool disable, const char *address, int bchannel,
                                          uint32_t request, uint8_t fax_passthrough, uint8_t ipv6, int *err);
    void ProcessResetCallRequest(args_packet *packet, int bchannel);
    bool ProcessDropCallRequest(args_packet *packet, int bchannel);
    bool ProcessDivertCallRequestInternal(int bchannel, const char *number, uint32_t reason, int *err);
    bool SendGetProtocolEvent(m_tovk_addr to, int bchannel);
    // COMMAND_ERROR to the B-channel's monitoring line (channel form).
    void SendEccError(int bchannel, uint32_t request, int error);
    // A command a protocol class formed, with BCHANNEL_ID, to the monitor.
    bool SendEccEvent(int bchannel, args_packet *packet);

    // ---- The generic call state machine and line notification ---------------
    void ProcessCallEvent(CALL_EVENT *event);
    // Notification kinds: 0, 3 (and above 7) state change, 1 disconnect, 2
    // AOC alert, 4 remote answer, 5 flash hook sent, 6 CED, 7 media
    // negotiated.
    void NotifyLP(int32_t cref, int kind);
    void NotifyBChannel(int bchannel, int kind);
    bool SendStateChangeEvent(m_tovk_addr to, int bchannel);
    void SendFlashHookSent(int32_t cref);
    void SetNeedsCallProgress(int32_t cref, int32_t value);
    void AssociateBChannel(int32_t cref, int bchannel);
    void DisassociateBChannel(int32_t cref, int bchannel);
    // Releases the record a caller id took on an idle B-channel ahead of its
    // call (still idle, not cleared), as the application seizes the channel
    // for a call of its own: bound beside the new call, it would push that
    // call out of the channel's slots. True if one was released.
    bool ReleaseCallerIdRecord(int bchannel);
    void Layer1Fail();
    void Layer1Recover();
    void Layer2Fail(int bchannel);
    void Layer2Recover(int bchannel);
    void SendStatusUpdate();
    // 0 pre-connect DID (or none), 1 post-connect: no alerting, answered
    // locally.
    int GetDIDMode();
    void SetNetworkAlarm(uint32_t code);
    void SetNetworkError(uint32_t code);

protected:
    // The handlers of the state machine, by event code.
    void Process_Call_Idle(CALL_EVENT *e);
    void Process_Call_Incoming(CALL_EVENT *e);
    void Process_Call_OutgoingAlerting(CALL_EVENT *e);
    void Process_Call_Active(CALL_EVENT *e);
    void Process_Call_OutgoingStarted(CALL_EVENT *e);
    void Process_Call_ExtraDDIDigits(CALL_EVENT *e);
    void Process_Call_IdleGuardStarted(CALL_EVENT *e);
    void Process_IPCC_CP(CALL_EVENT *e);
    void Process_Disconnect(CALL_EVENT *e);
    void Process_Call_OutgoingTransport(CALL_EVENT *e);
    void Process_Call_OutgoingProceeding(CALL_EVENT *e);
    void Process_Call_SIPHeader(CALL_EVENT *e);
    void Process_Dial_Done(CALL_EVENT *e);
    void StoreIdleInfo(CALL_EVENT *e, call_record *r, bchannel_record *b);
    void AlertAndSplit(int32_t cref, call_record *r, bchannel_record *b);
    // The request handlers.
    void ProcessRingDetectRequest(args_packet *pa, int bchannel);
    void ProcessMakeCallRequest(args_packet *pa, int bchannel);
    void ProcessAnswerCallRequest(args_packet *pa, int bchannel);
    void ProcessBChannelStateRequest(args_packet *pa, int bchannel);
    void ProcessSetActiveRequest(args_packet *pa, int bchannel);
    void ProcessFlashHookRequest(args_packet *pa, int bchannel);
    void ProcessHoldCallRequest(args_packet *pa, int bchannel);
    void ProcessRetrieveCallRequest(args_packet *pa, int bchannel);
    void ProcessCompleteTransferRequest(args_packet *pa, int bchannel);
    void ProcessGetCapabilitiesRequest(args_packet *pa, int bchannel);
    void ProcessGetProtocolRequest(args_packet *pa, int bchannel);
    void ProcessDivertCallRequest(args_packet *pa, int bchannel);
    void ProcessForwardDivertRequest(args_packet *pa, int bchannel);
    void ProcessSendAlertingRequest(args_packet *pa, int bchannel);
    void ProcessNegotiateMediaRequest(args_packet *pa, int bchannel);
    void ProcessEventFilterRequest(args_packet *pa, int bchannel);
    void ProcessSetCapabilitiesRequest(args_packet *pa, int bchannel);
    void ProcessSetUserSIPHeadersRequest(args_packet *pa, int bchannel);
    void ProcessGetSIPHeadersRequest(args_packet *pa, int bchannel);
    // COMMAND_ERROR to the requesting session (module form).
    void SendModuleError(args_packet *request, uint32_t code, int error, int bchannel);
    // A formed command from the port's session to an address, with priority.
    bool SendTo(m_tovk_addr to, args_packet *pa);

    // Hold-state classes: 0..3 not held, 4..7 held.
    static bool Held(int32_t hold_state) { return hold_state >= 4 && hold_state <= 7; }

    uint32_t module_ = 0;
    uint32_t port_ = 0;
    QZxPortInfo config_;
    bchannel_record *bchans_ = nullptr;
    LINE_STRUCT *lp_ = nullptr;
    call_record *records_ = nullptr;
    // The free list is first in, first out: a released record is taken
    // again only after every other free one, so the late messages of an
    // ended call find its record free rather than the next call in it.
    call_record *free_head_ = nullptr;
    call_record *free_tail_ = nullptr;
    call_record *used_head_ = nullptr;
    bool in_service_ = false;
    int32_t call_rec_count_ = 0;
    int32_t bchan_count_ = 0;
    bool layer1_ = false;
    uint8_t network_alarm_ = 0;
    uint32_t network_error_ = 0;
    uint32_t num_dsp_ = 0;
    QZxLineEncoding pcm_law_ = 0;
    CECC_Module *parent_ = nullptr;
    TransferVariant transfer_variant_ = 0;
    uint32_t transfer_group_ = 0;
    int32_t caller_id_flag_ = 0;
    bool static_rd_mode_ = true;
    SendHook send_hook_ = nullptr;
    void *send_hook_ctx_ = nullptr;
};

// ---- The factory ----------------------------------------------------------------

using EccPortConstructor = CECC_DChannel *(*)();

// One row per port configuration: which class serves it and which bit of
// the port's interface capability word the board must report.
struct EccPortFactoryRow {
    QZxPortConfig config;
    uint32_t capability;
    const char *class_name;
    EccPortConstructor construct;  // null until the class is built
};

// A new port object for a port configuration, or null (unsupported
// configuration, missing capability bit, no class yet, no memory).
CECC_DChannel *NewDChannel(QZxPortConfig config, uint64_t capabilities);
// Test seam: replaces the constructor of a configuration's row; answers the
// previous one (null also for a configuration without a row).
EccPortConstructor ecc_port_factory_set(QZxPortConfig config, EccPortConstructor construct);

// Zero-filled construction of a port class T.
template <typename T>
CECC_DChannel *ecc_construct_port()
{
    return new (std::nothrow) T();
}

// A port of another module with that module's mutex held (at most 1 s to
// take it); empty when the module or the port does not exist or the mutex
// could not be had.
class EccPortRef {
public:
    EccPortRef() = default;
    EccPortRef(CECC_DChannel *port, std::unique_lock<std::recursive_timed_mutex> lock)
        : port_(port), lock_(std::move(lock))
    {
    }
    CECC_DChannel *get() const { return port_; }
    CECC_DChannel *operator->() const { return port_; }
    explicit operator bool() const { return port_ != nullptr; }

private:
    CECC_DChannel *port_ = nullptr;
    std::unique_lock<std::recursive_timed_mutex> lock_;
};

// The port of (module, port) for a caller on another module's thread.
EccPortRef ecc_lock_port(uint32_t module, uint32_t port);

#endif
