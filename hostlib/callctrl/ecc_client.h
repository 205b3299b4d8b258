// The application side of call control: what a line's thread uses to map
// call outcomes to final call-progress codes, to keep the SIP headers of a
// call in the application's buffer and to trace the host's load before a
// call set-up.
#ifndef PYRN_CALLCTRL_ECC_CLIENT_H
#define PYRN_CALLCTRL_ECC_CLIENT_H

#include <cstdint>

#include "ccconf.h"
#include "pyrn_export.h"
#include "tovk_cc.h"
#include "tovk_fax.h"
#include "tovk_pkt.h"
#include "tovk_tel.h"
#include "tovk_types.h"

// Final call-progress codes: the RES code of a call operation that ended
// with an outcome (texts in the core's result table).
enum EccFcp : int {
    FCP_BUSY1 = 301,
    FCP_BUSY2 = 302,
    FCP_ROBUSY = 303,
    FCP_RECALL = 304,
    FCP_CONFIRM = 305,
    FCP_PULSE = 306,
    FCP_RING1 = 308,
    FCP_RING2 = 309,
    FCP_HUMAN = 316,
    FCP_ANSWER = 317,
    FCP_DIALTON = 318,
    FCP_SILENCE = 324,
    FCP_RNGNOANS = 325,
    FCP_G2DETCT = 326,
    FCP_SITINTC = 327,
    FCP_QUIET = 328,
    FCP_SITVACODE = 329,
    FCP_SITREORD = 330,
    FCP_SITNOCIR = 331,
    FCP_CNGDETCT = 332,
    FCP_RMTOFFHK = 333,
    FCP_SPECIALCP = 334,
    FCP_ANSWER_TONE_DETECT = 339,
    FCP_UNKNOWN = 340,
    FCP_ISDN_CALL_COLLISION = 349,
};

// Final call-progress code of a call-progress result of the board's
// detector (CP_VALUE codes 30 to 52; anything else is unknown).
PYRN_API int MapCPresultToFCPval(int result);

// ---- SIP header buffer of the application ------------------------------
//
// The buffer: a u32 count of complete headers, then header nodes, each
// {name, value, next} (three native pointers) followed at once by the
// name and the value with their zeros; the next node starts right after
// the value's zero, unaligned. A node whose name and value are both null
// is unused; a fresh buffer holds one unused node at byte 4.
constexpr uint32_t ECC_SIP_BUF_MIN = 28;            // count and one node
constexpr uint32_t ECC_SIP_BUF_OVERFLOW = 0xFFFFFFFFu;
constexpr uint32_t ECC_SIP_DATA_MAX = 900;          // one chunk's data

// Flags of a chunk (SIP_HEADER_DATA_FLAGS).
enum : uint32_t {
    ECC_SIP_NAME = 0x01,        // the chunk holds characters of a name
    ECC_SIP_VALUE = 0x02,       // ... of a value
    ECC_SIP_NAME_END = 0x04,    // the name ends in this chunk
    ECC_SIP_VALUE_END = 0x08,   // the value ends: the header is complete
    ECC_SIP_LAST = 0x10,        // the last header of the set
    ECC_SIP_FIRST = 0x20,       // the chunk begins the set
};

struct EccSipHeaderNode {
    char *name;
    char *value;
    EccSipHeaderNode *next;
};
static_assert(sizeof(EccSipHeaderNode) == 24, "SIP header node");

// One chunk as decoded from a state event.
struct EccSipChunk {
    uint32_t length;            // bytes of data that belong to the chunk
    uint32_t flags;
    const uint8_t *data;
};

// Empties the buffer of cc (count 0, one unused node) and forgets the
// line's continuation positions.
PYRN_API void EccResetSIPHeaderBuffer(LINE_STRUCT *line, args_cc *cc);
// Adds one chunk to the buffer of cc. A chunk that does not fit marks the
// buffer overflowed (sip_headers_buf_size 0xFFFFFFFF) and drops the
// header it belongs to.
PYRN_API void EccAddSIPHeaderChunk(LINE_STRUCT *line, args_cc *cc, const EccSipChunk &chunk);
// Stores in sip_headers_buf_size the bytes the buffer uses.
PYRN_API void EccCalculateSIPHeaderBufferMemoryUsed(args_cc *cc);

// One collection of a wait: started, all headers seen, 183 blocks counted.
struct EccSipCollection {
    bool started = false;
    bool all_received = false;
    bool last_183_seen = false;
    int count_183 = 0;
};
// The collection step of the waits for one chunk. start_any: the first
// chunk starts the collection whatever its flags (the completion wait);
// otherwise only a chunk flagged as the first of a set does.
PYRN_API void EccCollectSIPHeaderChunk(LINE_STRUCT *line, args_cc *cc, const EccSipChunk &chunk,
                                       EccSipCollection *collection, bool start_any);

// ---- The line's trunk port and B-channel -------------------------------

// The line's module: the module byte of its destination address.
PYRN_API int GetModuleNum(LINE_STRUCT *line);
// The trunk port, B-channel and switch port class connected to the line's
// DSP channel: the channel record of the process, or (refresh, or none
// yet) the board's answer, which then becomes the record. Failures in the
// result block of cc; *port is -1 then.
PYRN_API bool GetChannelInfo(LINE_STRUCT *line, bool refresh, int *port, int *bchannel, int *port_class,
                             args_cc *cc);
PYRN_API bool GetChannelConnectionInfo(LINE_STRUCT *line, int module, int index, int *port, int *bchannel,
                                       int *port_class, RES *res);
// The line's board channel's own connection (GET of the call switch).
PYRN_API bool QueryMediaConnection(LINE_STRUCT *line, int *media_type, int *port, int *bchannel, RES *res);
// The switch's source of the line's DSP channel.
PYRN_API bool QuerySingleConn(LINE_STRUCT *line, int *port, int *bchannel, int *port_class, RES *res);
// Sends the command formed in pkt (cmd_ptr, cmd_len) to the call control
// of the line's module. *err: 4 no such module or address, 3 the header or
// the send failed (pkt's res says why).
PYRN_API bool SendToModule(LINE_STRUCT *line, args_packet *pkt, int *err);

// ---- Trunk information --------------------------------------------------
struct TRUNK_INFO;
// MODULE_INFO to the module's call control and its answer decoded.
PYRN_API bool GetTrunkInfo(LINE_STRUCT *line, TRUNK_INFO *info);
// The decoding of a MODULE_INFO answer (walked from its first tag) and of
// a STATUS_UPDATE.
PYRN_API bool EccDecodeModuleInfo(LINE_STRUCT *line, args_packet *event, TRUNK_INFO *info);
PYRN_API void EccDecodeStatusUpdate(args_packet *event, TRUNK_INFO *info);

extern "C" PYRN_API int CheckForAlert(LINE_STRUCT *line, args_packet *pkt);

// ---- Call-state events of the line's B-channel --------------------------

// A call-state event as the line decodes it (the fields of the events the
// line reads; every decoding starts from an all-zero record). Strings are
// NUL-terminated and cut to the protocol's limits.
struct EccCallEvent {
    int32_t state;
    int32_t calls_on_hold;
    int32_t transport;
    // Idle (states 0 and 7) and LOOP_CUR_LOST.
    int32_t cause;
    int32_t subcause;
    int32_t cause_location;
    uint32_t aoc_type;
    uint32_t aoc_currency_multi;
    int64_t aoc_charge;
    uint8_t retry_number;
    // Incoming (states 1, 2 and 5).
    char called[256];
    char calling[256];
    char redirect[256];
    char original[256];
    char called_sub[256];
    char calling_sub[256];
    uint8_t presentation;
    uint8_t screening;
    int64_t redirect_reason;
    int64_t redirect_orig_reason;
    int64_t redirect_counter;
    char name[52];
    int32_t name_char_set;          // -1 when absent
    char connected_num[256];
    char referred_id[1384];
    int32_t fax_media_feature_tag;
    char sip_call_id[256];          // inbound Call-ID
    // SIP header block (states 19 and 20).
    uint32_t sip_len;
    uint32_t sip_flags;
    uint8_t sip_data[900];
    // The outbound call's Call-ID (SIP_CALL_ID and CONNECT events).
    char outbound_sip_call_id[256];
};

// The state of one call-progress run (its first fields; the run reads the
// rest).
struct EccCpInfo {
    int32_t cp_state;
    int32_t last_result;
    int32_t repeat_count;
    bool connected;
    uint32_t start_time;
    int32_t total_timeout;
    uint32_t elapsed;
    int32_t remaining;
    int32_t saved_mode;
    int32_t media_state;
    int32_t media_type;
    bool finished;
    int32_t needs_cp;
    bool stop_when_started;
    int32_t port, bchannel;
    int32_t protocol;
    int32_t call_mode;
    int32_t report_cadence, report_freq, freq_report_time;
    RES result;
    int32_t return_code;
    bool needs_processing;
};

// The wait context of WaitForStateChange and the post-dial dialling, in
// the line's ecc_data while its callback is installed.
struct EccWfscContext {
    EccCallEvent *event;
    int *needs_cp;
    int *done;
    int *post_dial;
};

// Name of a call state; outside -1..21 "VSMI_INVALID".
PYRN_API const char *GetVsmiEventString(int state);
PYRN_API void SetLineState(LINE_STRUCT *line, int state);
// The line's advice-of-charge record (16 bytes: type, multiplier, charge).
PYRN_API void SetAOC(LINE_STRUCT *line, const EccCallEvent *event);
PYRN_API void ClearAOC(LINE_STRUCT *line);

// Decodes a BCHANNEL_STATE_CHANGE or EVENT_MONITOR_STARTED command (pkt
// positioned on it) into event; enabled and needs_cp may be null.
PYRN_API void GetStateChangeInfo(LINE_STRUCT *line, args_packet *pkt, EccCallEvent *event, int *enabled,
                                 int *needs_cp);
// Decodes a CONNECT; true when it reported a remote answer. cp may be null.
PYRN_API bool ProcessConnectEvent(LINE_STRUCT *line, EccCallEvent *event, EccCpInfo *cp, args_packet *pkt);
// Decodes a LOOP_CUR_LOST into the idle fields of event.
PYRN_API void EccDecodeLoopCurLost(args_packet *pkt, EccCallEvent *event);

// 0, -2 host alert, -3 other failure (res filled).
PYRN_API int SetBChannelNotifyLP(LINE_STRUCT *line, int port, int bchannel, bool start, EccCallEvent *event,
                                 bool auto_reset, int *needs_cp, RES *res);
PYRN_API int SetBChannelEventFilterLP(LINE_STRUCT *line, int port, int bchannel, int mask, bool enable, RES *res);
PYRN_API void GetBChannelState(LINE_STRUCT *line, int port, int bchannel, int *enabled, int *needs_cp,
                               EccCallEvent *event, int *err, RES *res);
// 0 a state change was decoded, -1 time-out, -2 host alert, -3 error.
// timeout: ms for each receive, -1 the line's default.
PYRN_API int WaitForStateChange(LINE_STRUCT *line, int timeout, EccCallEvent *event, int *needs_cp, RES *res);
PYRN_API void WFSC_cmd_process(LINE_STRUCT *line, EccCallEvent *event, int *needs_cp, args_packet *pkt, int *done,
                               int *post_dial);
PYRN_API int WFSC_cmd_process_callback(LINE_STRUCT *line, args_packet *pkt);

// ---- Request senders ----------------------------------------------------
// Each forms one facility-18 REQUEST for the line's port and B-channel and
// sends it; false and *err (4 no module address, 3 not formed or sent, 2
// called number too long, 9 RTP only without fax pass-through) on failure.

struct NAME_INFO_LP {
    char name[52];
    int32_t char_set;           // 0 none; -1 is sent as 0
};
struct CONNECTED_NUM_LP {
    char number[32];
    uint8_t type, plan, presentation, screening;
};

PYRN_API bool DropCall(LINE_STRUCT *line, int port, int bchannel, uint32_t cause, int *err, uint32_t subcause);
PYRN_API bool SetCallActive(LINE_STRUCT *line, int port, int bchannel, int *err);
PYRN_API bool SendFlashHook(LINE_STRUCT *line, int port, int bchannel);
PYRN_API bool SendCallHold(LINE_STRUCT *line, int port, int bchannel, int *err);
PYRN_API bool SendCallRetrive(LINE_STRUCT *line, int port, int bchannel, int *err);
PYRN_API bool SendCompleteTransfer(LINE_STRUCT *line, int port, int bchannel, int second_channel, int second_module,
                                   int second_port, int second_bchannel, int *err);
PYRN_API bool SendDivertCall(LINE_STRUCT *line, int port, int bchannel, const char *called, const char *redirect,
                             int reason, int *err);
PYRN_API bool SendForwardDivert(LINE_STRUCT *line, int port, int bchannel, int second_channel, int second_module,
                                int second_port, int second_bchannel, int *err);
PYRN_API bool SendAlerting(LINE_STRUCT *line, int port, int bchannel, int *err);
PYRN_API bool GetSIPHeaders(LINE_STRUCT *line, int port, int bchannel);
PYRN_API bool MakeCall(LINE_STRUCT *line, int port, int bchannel, const char *called, const char *calling,
                       uint8_t presentation, uint8_t screening, bool enquiry, uint32_t call_protocol,
                       uint32_t call_type, uint32_t ie_count, uint32_t ie_length, const uint8_t *ie_data, int *err,
                       const NAME_INFO_LP *name, uint32_t override_calling_plan, uint32_t override_calling_type,
                       uint32_t override_called_plan, uint32_t override_called_type, uint32_t transport,
                       int32_t fax_media_feature_tag, uint32_t fallback_rtp_reinvite,
                       uint32_t per_call_fax_transport_protocol, uint8_t retry_number);
PYRN_API bool AnswerCall(LINE_STRUCT *line, int port, int bchannel, int answer, int *err, const NAME_INFO_LP *name,
                         const CONNECTED_NUM_LP *connected, uint32_t per_call_fax_transport_protocol);
PYRN_API bool RingDetect(LINE_STRUCT *line, int port, int bchannel, int mode, const char *called, int *err);
PYRN_API bool SetUserSIPHeaders(LINE_STRUCT *line, int port, int bchannel, uint32_t count,
                                const ZQ_USER_SIP_HEADER *headers, RES *res);
PYRN_API bool WaitForFlashHookSent(LINE_STRUCT *line, args_cc *cc);
PYRN_API bool SendNegotiateMedia(LINE_STRUCT *line, int port, int bchannel, args_media *media);
// 0 when MEDIA_NEGOTIATED came (its media type in media), 1 when not.
PYRN_API int WaitForNegotiateMedia(LINE_STRUCT *line, args_media *media);
// SET_CAPABILITIES: the IAF setting of the T.38 record (the RTP record is
// not sent).
PYRN_API bool SetCapabilities(LINE_STRUCT *line, int port, int bchannel, const QZxRTPInfo *rtp,
                              const QZxT38Info *t38, int *err);
// Test hook: the pauses of the senders and the dialling go here.
PYRN_API void EccSetSleepForTest(void (*sleep)(uint32_t ms));
PYRN_API void EccSleepMs(uint32_t ms);
// True when the board's call-progress detection heard dial tone within the
// country's dial-tone time-out.
PYRN_API bool WaitForDialTone(LINE_STRUCT *line);
// The line's pending post-dial digits (after the first '&' of a called
// number), at most 254 characters; empty when none.
PYRN_API const char *EccPostDialDigits(LINE_STRUCT *line);
// Dials the pending post-dial digits (install_callback: decode call-control
// events meanwhile through the wait context).
PYRN_API void process_post_dial_string(LINE_STRUCT *line, EccCallEvent *event, int *needs_cp, int *done,
                                       int *post_dial, bool install_callback, RES *res);
// Dials phonenum of tel on the line's call: DTMF tones, ',' 1 s, ';' and
// 'I' 5 s; mode 1 also acts on '!' (flash hook) and 'W' (wait for dial
// tone). The outcome is in tel's result block; returns 0.
PYRN_API int DialDigitString(LINE_STRUCT *line, int mode, args_telephone *tel);

// Asks the module for the call's SIP headers again and collects them
// (budget 10,000 ms); col->all_received tells whether all came.
PYRN_API void EccGetSIPHeaderData(LINE_STRUCT *line, args_cc *cc, int port, int bchannel, EccSipCollection *col);

// ---- Call progress during call set-up ----------------------------------

// A run reads call_protocol_code, timeout, call_mode, func, arg and the
// detection options of tel, and leaves its result in tel's result block.
PYRN_API int GetCPTimeout(LINE_STRUCT *line, const args_telephone *tel);
PYRN_API int CallProgressStart(LINE_STRUCT *line, EccCpInfo *cp);
PYRN_API int CallProgressWaitToStart(LINE_STRUCT *line, EccCpInfo *cp);
PYRN_API int CallProgressStop(LINE_STRUCT *line, EccCpInfo *cp);
PYRN_API int CallProgressWaitToStop(LINE_STRUCT *line, EccCpInfo *cp);
PYRN_API int CallProgressDisable(LINE_STRUCT *line, EccCpInfo *cp);
PYRN_API int ProcessNeedsCallProgress(LINE_STRUCT *line, EccCpInfo *cp);
PYRN_API int ProcessFCP(LINE_STRUCT *line, EccCpInfo *cp);
PYRN_API int PreProcessCmd(LINE_STRUCT *line, EccCallEvent *event, args_packet *pkt, EccCpInfo *cp, int *post_dial);
PYRN_API int PreProcessCmdCallback(LINE_STRUCT *line, args_packet *pkt);
// 0, -2 host alert, -3 error, -4 the call went idle, -5 the application
// ended the call; tel->res holds the result (the FCP as its code).
PYRN_API int RunCallProgress(LINE_STRUCT *line, int port, int bchannel, args_telephone *tel, args_cc *cc,
                             EccCallEvent *event, int needs_cp);
// Default progress callback of an enquiry call: 1 at ring-back.
PYRN_API int call_progress_func(LINE_STRUCT *line, void *arg);
// Whether a tone or a call-progress result waits on the line, after the
// packets already received were dispatched (through the line's callback):
// the peek of the waits' poll, leaving what it saw in place.
PYRN_API bool EccToneWaiting(LINE_STRUCT *line);

// Places and follows the enquiry call of a transfer; transfer_line_state
// is the call state the transfer needs (103, 104 or 109 of
// TovkISDNStatus). The outcome is in cc's result block.
PYRN_API void MakeEnquiryCall(LINE_STRUCT *line, int transfer_line_state, args_cc *cc);

// The transfer starters of the line call API: the call put on hold and the
// enquiry placed (on this line, or on lp_second_channel for two channels),
// or a single-channel transfer undone. Results in the record's block.
PYRN_API void StartSingleChannelTransfer(LINE_STRUCT *line, args_telephone *tel);
PYRN_API void StartSingleChannelTransferCancel(LINE_STRUCT *line, args_telephone *tel);
PYRN_API void StartTwoChannelTransfer(LINE_STRUCT *line, args_telephone *tel);

// GET_CAPABILITIES for the line's B-channel: false (traced, *res set) when
// it could not be sent.
PYRN_API bool SendTransferCapabilityQuery(LINE_STRUCT *line, int port, int bchannel, RES *res);
// Waits without limit for one event of the module's call control; the
// packet reader's result (1 found).
PYRN_API int EccWaitModuleEvent(LINE_STRUCT *line, uint32_t event, args_packet *w);

// Divert through a second channel: the call switch joins the two trunk
// B-channels around the forward divert and is put back after it. 1 when
// the connections were made, 0 when a line is missing or not on a
// call-control B-channel (status 2, 7 in cc for the latter).
PYRN_API int InternalSwitchConnectPrepareBeforeTransfer(LINE_STRUCT *line, LINE_STRUCT *second, args_cc *cc);
PYRN_API int InternalSwitchConnectRestoreAfterTransfer(LINE_STRUCT *line, LINE_STRUCT *second, args_cc *cc);
// A newly attached line on the first channel of the line's module that no
// session holds, or null. machine and module are not used.
PYRN_API LINE_STRUCT *FindFirstAvailableOnModule(LINE_STRUCT *line, int machine, int module);

// ---- Load monitors ------------------------------------------------------
// Traces the host's CPU load and memory use on the line's debug trace
// (level 4); never stops a call. Returns 0.
PYRN_API int SystemLoadCheck(LINE_STRUCT *line);

#endif
