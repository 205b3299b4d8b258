// The T.38 resource of a virtual-board fax channel: the media resource that
// relays the fax over UDPTL (ITU-T T.38) where the software DSP would run
// the modems. The fax facility drives it through the channel's media
// interface exactly as it drives the software DSP; each request becomes a
// command bundle, a data entry or a function entry on the channel's
// outbound priority queue, which the data-mover rules (t38moves) feed to
// the IFP engine (t38device, v34ifp). The engine's reception (primary)
// turns the IFPs received into what a fax modem would produce: DSP events,
// V.21 frames in the HDLC receiver's form, and ECM frames and non-ECM data
// in the receive rings that the move-in rules copy into the fax facility's
// buffers.
#ifndef T38R_H
#define T38R_H

#include <stddef.h>
#include <stdint.h>

#include "dm_sched.h"
#include "fillbitinjector.h"
#include "gni.h"
#include "hsp_req.h"
#include "llist.h"
#include "oss.h"
#include "t38_coder.h"
#include "udptl.h"

extern "C" {

// ---- requests ---------------------------------------------------------------------

// The record of Start and Finish as the fax facility fills it: the software
// DSP's request record, whose value word 6 (T38_REQUEST_WORD) holds what only
// T.38 media read: the fax start's role (4 when the channel originated), the
// non-ECM receive start's move-in flag (1 schedules the move-in) and the log
// level of Start 28 (bits 0 and 1 the resource's, the transport's above).
// The fax facility's record ends after the eight values; only a V.34 start,
// whose values fill the words, carries its ECM move-in flag after them.
enum { T38_REQUEST_WORD = 6 };
#pragma pack(push, 1)
struct T38Request {
    HspRequest hsp;   // mode (the code), urgent (priority word), values
    uint16_t moveIn;  // V.34 start: 1 schedules the ECM move-in
};
#pragma pack(pop)

// Config 8: the T.38 parameters at their byte offsets.
enum : uint32_t {
    T38P_PRIORITY = 4, T38P_MAX_BIT_RATE = 100, T38P_MAX_DGRAM_RX = 102, T38P_UDP_EC = 104,
    T38P_CTRL_REDUNDANCY = 105, T38P_IMAGE_REDUNDANCY = 106, T38P_VERSION = 107, T38P_FILL_REMOVAL = 108,
    T38P_JBIG = 109, T38P_MMR = 110, T38P_RATE_MGMT = 111, T38P_MAX_BUFFER = 112, T38P_MAX_DGRAM_TX = 114,
    T38P_FAST_NOTIFY = 116, T38P_CONNECT_MS = 120, T38P_IAF_MAX_RATE = 128,
};
// Config 25: the fax statistics record's words at their byte offsets.
enum : uint32_t {
    T38S_DGRAMS_RX = 40, T38S_DGRAMS_TX = 44, T38S_OCTETS_RX = 48, T38S_OCTETS_TX = 52, T38S_RECOVERED_RUNS = 56,
    T38S_RUNS_1 = 60, T38S_RUNS_2_3 = 64, T38S_RUNS_LONGER = 68, T38S_LATE = 76, T38S_RECOVERED = 80,
    T38S_IMAGE_DEPTH = 88, T38S_CTRL_DEPTH = 92, T38S_RECORD_SIZE = 96,
};

// Results.
enum : uint32_t {
    T38_BUSY = 0xEEEE,
    T38_AGAIN = 0x8000001,     // offer the same IFP (or bundle) again
    T38_HOLDING = 0x8000002,   // a hold-off runs, or parts remain
    T38_AGAIN_SHORT = 0x8000003,
    T38_NO_NODE = 0xC8000001,  // the IFP node pool is empty
};

// ---- the resource ---------------------------------------------------------------------

// Kinds of the queue nodes (the owner word).
enum : uintptr_t { T38_NODE_CMD = 1, T38_NODE_DATA = 2, T38_NODE_FUNC = 3 };

#define T38_BUNDLE_WORDS 52
struct T38Bundle {
    uint16_t commands, words, unused[2];
    uint16_t w[T38_BUNDLE_WORDS];
};
static_assert(sizeof(T38Bundle) <= 112, "a bundle fits its command node");

struct T38BufferRecord {
    uint32_t bits;
    void *data;
    OSS_QueueId queue;
    intptr_t id;
    uint8_t endOfStream;
};

struct T38Resource;
typedef int (*T38FuncFn)(void *entry, T38Resource *r, uint32_t a, uint32_t b);
struct T38FuncEntry {
    T38FuncFn fn;
    uint32_t a, b;
};

struct T38Params {
    uint16_t maxBitRate, maxDgramRx;
    uint8_t udpEc, ctrlDepth, imageDepth, version, fillRemoval, jbig, mmr, rateMgmt;
    uint16_t maxBuffer, maxDgramTx;
    uint8_t fastNotify;
};

#define T38_V21_SLOTS 7
#define T38_V21_WORDS 128
struct T38V21Slot {
    uint16_t w[T38_V21_WORDS];
    uint32_t length; // octets of the word array
    uint8_t reserved[12];
};
#define T38_ECM_SLOTS 100
#define T38_ECM_FRAME 260
enum : uint16_t { T38_ECM_FCS_GOOD = 0x04, T38_ECM_COMPLETE = 0x10 };
struct T38EcmSlot {
    uint16_t length;
    uint8_t frame[T38_ECM_FRAME];
    uint16_t flags;
    uint32_t received;
};
#define T38_NONECM_RING 8192

typedef void (*T38NotifyFn)(T38BufferRecord *b, int channel, uint32_t octetsLeft, uint32_t status);

struct T38Resource {
    uint16_t channel;
    uint32_t logLevel;
    uint16_t rxOptions1, rxOptions2, rxMode, rxModulation, rxWord3, rxWord4;
    uint16_t txWord1, txMode, txModulation, txWord4, txWord5, txWord6;
    uint16_t finalFrameSent, ctsPending;
    // The transmit finish check is on the schedule: reception waits for it
    // (its event 3 goes to the fax facility before a reception's events).
    uint16_t finishCheckPending;
    uint16_t v34Role;
    uint32_t v34StartMode, v34Rate, v34WordA, v34RateMask, v34Options;
    uint32_t v34Extra[2];
    uint16_t v34Last[2];
    T38Params params;
    uint32_t iafMaxRate;
    uint32_t state;
    uint32_t v8CallFunction, v8Step;
    uint32_t holdStart, holdLength; // µs time stamp (0: none), ms
    uint32_t dataStart, dataOctets;
    uint32_t connectTime;
    uint32_t lastIndicator;
    uint32_t inboundWaits;
    uint8_t discardFrame;
    T38BufferRecord *curBuffer;
    uint32_t curOffset;
    uint8_t frameEndOwed; // the data of the buffer is out, its frame end or page end is not yet
    uint8_t starved;      // the last send found the IFP node pool empty
    UdptlTransportLayer *tl;
    LList *obFree, *ibFree, *cmdFree, *funcFree;
    PriQ *obQueue;
    LList *ibQueue;
    ListNode *curIbNode;
    uint8_t *ibPos;
    uint32_t ibRoom;
    IfpNode *curIfp;
    ListNode *curObNode;
    uint16_t lastEndFlag;
    uint16_t inboundEnd;
    T38BufferRecord *lastQueued;
    uint8_t stopInbound, stopEcm, stopNonEcm;
    // The rule is on the schedule: a new start clears its stop flag instead
    // of scheduling it twice.
    uint8_t ibRuleScheduled, ecmRuleScheduled, nonEcmRuleScheduled;
    GniDataBuffer hdlcRequest;
    T38V21Slot v21[T38_V21_SLOTS];
    uint32_t v21Read, v21Write;
    uint32_t v21Overflow; // the V.21 frame being received no longer fits its slot
    T38EcmSlot ecm[T38_ECM_SLOTS];
    uint32_t ecmRead, ecmWrite, reserved2;
    uint8_t nonEcm[T38_NONECM_RING];
    uint32_t nonEcmRead, nonEcmWrite;
    uint32_t imageDepthCopy, ctrlDepthCopy;
    T38NotifyFn obNotify, ibNotify;
    uint32_t ccMessages;
    FillBitInjector *fbi;
    uint32_t twoD, minScanMs;
    uint8_t fillEnable, preambleRepeat, iafMode;
    uint32_t iafRate;
};

// ---- the services the resource takes, as one table ------------------------------------

struct T38Services {
    int (*schedule)(void *object, DmJobFn fn, int channel);
    int (*scheduleUrgent)(void *object, DmJobFn fn, int channel);
    uint32_t (*timeStamp)(void);          // µs
    int (*event)(int channel, int facility, int code, int count, const uint16_t *words);
    int (*sendMessage)(OSS_QueueId q, const void *message, int length);
    void (*faxLog)(int channel, uint32_t code);
    void (*debugText)(int channel, const char *text);
};
// The services in use (the board's own unless a test installs others; null
// puts the board's back). Installed before the resources run.
void T38R_SetServices(const T38Services *services);
const T38Services *T38R_Services(void);

// ---- the resources -------------------------------------------------------------------

int T38R_init(void);
// The same for a given count of fax channels (channels 2 to count + 1).
int T38R_init_channels(int count);
void T38R_new(int channel, T38Resource *r);
T38Resource *T38R_GetObj(int channel);
void t38_attachtl(T38Resource *r, UdptlTransportLayer *tl);
UdptlTransportLayer *T38R_Transport(T38Resource *r);
extern const GniInterface t38_interface;

int T38R_Reset(void *resource, int mode, int flags);
int T38R_Start(void *resource, void *request);
int T38R_Finish(void *resource, void *request);
int T38R_SendData(void *resource, int kind, GniDataBuffer *buffer);
int T38R_ReceiveData(void *resource, int kind, GniDataBuffer *buffer);
int T38R_Config(void *resource, int code, void *data);
int T38R_MediaControl(void *resource, int code, void *data);
int T38R_StreamControl(void *resource, int code, void *data);

void T38R_Lock(void);
void T38R_Unlock(void);

// Fax log and debug texts.
void t38_faxLog(T38Resource *r, uint32_t code);
void t38_faxLog_active(T38Resource *r, uint32_t code);
void t38_faxLog_moderate(T38Resource *r, uint32_t code);
void t38_faxLog_verbose(T38Resource *r, uint32_t code);
void t38_faxLogValue(T38Resource *r, uint32_t code, uint32_t value, uint32_t level);
void t38_log(T38Resource *r, const char *fmt, ...);
void t38_event(T38Resource *r, int code, int count, ...);

// ---- bundles (t38bundles) ----------------------------------------------------------------

enum T38Template {
    T38T_FAX_START, T38T_FAX_RX, T38T_FAX_TX, T38T_V34_CTS, T38T_V34_START, T38T_V34_CURRENT_MODE,
    T38T_V17_POWER, T38T_FAX_FINISH, T38T_FAX_RX_FINISH, T38T_FAX_TX_FINISH, T38T_V34_FINISH, T38T_VARS_SET,
    T38T_COUNT,
};
// The template of a bundle: its header and its words with the values 0.
// A caller copies it, fills the values and queues the copy, so no template
// is ever written.
const T38Bundle *t38_template(T38Template t);
// Takes a command node, copies the bundle into it and queues it; 0, or
// T38_BUSY with nothing queued.
uint32_t _t38PutCmdOnOBQ(T38Resource *r, const T38Bundle *bundle, uint32_t priority);
uint32_t _t38PutFuncOnOBQ(T38Resource *r, T38FuncFn fn, uint32_t priority);
// Puts a node on the outbound queue; runs the outbound rule at once when
// the queue was empty.
void t38_queue_node(T38Resource *r, ListNode *n, uint32_t priority);

// ---- notify rules, flushes and resets (t38notify) ----------------------------------------

void _t38R_RestoreNotifyRulesOutbound(T38Resource *r);
void _t38R_RestoreNotifyRulesInbound(T38Resource *r);
void _t38rOBNotifyEvery(T38BufferRecord *b, int channel, uint32_t octetsLeft, uint32_t status);
void _t38rIBNotifyEvery(T38BufferRecord *b, int channel, uint32_t octetsLeft, uint32_t status);
void _t38R_FlushIBQ(T38Resource *r);
void _t38R_FlushOBQ(T38Resource *r);
int _t38R_IBQFlush(void *r);
int _t38R_OBQFlush(void *r);
int _t38R_ResetAllQs(void *r);
int _t38R_SetEndOfStreamIB(void *entry, T38Resource *r, uint32_t, uint32_t);
int _t38R_ScheduleMoveInForECM(void *entry, T38Resource *r, uint32_t, uint32_t);
int _t38R_ScheduleMoveInForNonECM(void *entry, T38Resource *r, uint32_t, uint32_t);
// The 34-octet notification of a buffer.
#pragma pack(push, 1)
struct T38Notification {
    uint16_t source;
    uint32_t channel;
    uint32_t id;
    uint32_t bits;
    uint8_t direction;
    uint8_t status;
    uint8_t rest[18]; // not set
};
#pragma pack(pop)
static_assert(sizeof(T38Notification) == 34, "a notification is 34 octets");

// ---- data moves (t38moves) ----------------------------------------------------------------

int _t38R_OBbufRuleListed(void *r);
int _t38R_IBbufRuleListed(void *r);
int _t38R_IBbufRuleListedECM(void *r);
int _t38R_IBbufRuleListedNonECM(void *r);
int _t38R_MoveInHDLC(void *r);
int _t38R_OBbufFinished(void *r);
uint32_t t38_waitMaxCount(void);

// ---- the IFP engine (t38device, v34ifp) ------------------------------------------------------

void initT38CmdInfo(T38Resource *r);
uint32_t T38D_ProcessCmd(T38Resource *r, const T38Bundle *bundle);
uint32_t T38D_SendData(T38Resource *r, T38BufferRecord *b);
uint32_t IFP_sendT30Indicator(T38Resource *r, uint32_t indicator, uint32_t holdMs);
uint32_t IFP_sendT30FastNotify(T38Resource *r);
uint32_t IFP_sendV21Frame(T38Resource *r, T38BufferRecord *b);
uint32_t IFP_sendVxxData(T38Resource *r, T38BufferRecord *b);
uint32_t IFP_sendNonECMData(T38Resource *r, T38BufferRecord *b);
void IFP_sendV8Data(T38Resource *r, uint32_t kind);
uint32_t transmitTime(T38Resource *r, uint32_t bits);
void t38ModemDelay(T38Resource *r, uint32_t ms);
void t38DataModemDelay(T38Resource *r, uint32_t octets);
uint32_t trainingDelay(uint32_t indicator);
uint32_t modemUnits2t30ind(uint32_t index, uint32_t shortTraining);
int _t38D_checkDelay(T38Resource *r);
void _t38D_cancelDelay(T38Resource *r);
uint32_t _t38D_inDelay(T38Resource *r);
void _t38D_ctsEvent(T38Resource *r);
void repeatLastCmd(T38Resource *r);
uint32_t t38_chunkSize(const T38Resource *r);
uint32_t t38_maxspeed(const T38Resource *r);
uint32_t t38_version(const T38Resource *r);
uint32_t t38_realRateUnits(uint32_t index);
// Fax command 17 (V.8 and V.34); the bundle's cursor is at its values.
uint32_t t38_v34Command(T38Resource *r, const uint16_t *values, uint32_t count);
// An IFP node with {t30_data, type} and room for its elements, or null.
IfpNode *t38_dataNode(uint32_t dataType);
// Appends an element (data may be null) to a node from t38_dataNode.
int t38_addElement(IfpNode *n, uint32_t fieldType, const uint8_t *data, uint32_t length);
uint32_t t38_send(T38Resource *r, IfpNode *n, uint32_t depth);

// ---- reception (primary, v34ifp) ------------------------------------------------------------

uint32_t T38D_ProcessIFP(T38Resource *r, IFPPacket *ifp);
uint32_t _t38D_ProcessV21DataField(T38Resource *r, IFPPacket *ifp);
uint32_t _t38D_ProcessVxxHDLCDataField(T38Resource *r, IFPPacket *ifp);
uint32_t _t38D_ProcessVxxTransDataField(T38Resource *r, IFPPacket *ifp);
uint32_t _t38D_ProcessV8DataField(T38Resource *r, IFPPacket *ifp);
uint32_t t38_v34rate(T38Resource *r, IFPPacket *ifp);
// The rings; destinations have room for the counts given (in 16-bit words).
int T38D_readHDLC(T38Resource *r, void *destination, uint32_t roomOctets);
uint32_t T38D_readECMData(T38Resource *r, uint32_t roomWords, void *destination);
uint32_t T38D_readNonECMData(T38Resource *r, uint32_t roomWords, void *destination);
void t38_clearRings(T38Resource *r);

// Bit order within octets (T.4 data is stored least significant bit first).
uint8_t t38_reverse(uint8_t octet);
void t38_reverseBits(uint8_t *octets, uint32_t count);

} // extern "C"

#endif
