// The device and resource registries, and the resources built on device
// units: bus resources (class 5), telephone stream resources (class 3) with
// their B-channels, and HDLC resources (class 4). A device driver registers
// units of a class with its operation table; at start the resource registry
// makes the resources of every class that has units and a creation
// function. On the virtual board only the software DSP device registers
// units, so the other classes stay empty; tests register fake units.
#ifndef RESREG_H
#define RESREG_H

#include <stdint.h>

#include "llist.h"
#include "oss.h"

extern "C" {

// Valid class numbers are 0 to 12, while the enumerators below name 0 to 11. Each enumerator has
// an explicit value because drivers and resources are matched by that number, so a new class must
// not shift the existing ones.
#define DEV_CLASSES 13
enum DevClass {
    DEV_BOARD_STATUS_LED = 0, DEV_LINK_STATUS_LED = 1, DEV_LINE_STATE_LED = 2, DEV_TELEPH_STREAM = 3,
    DEV_HDLC = 4, DEV_BUS = 5, DEV_BUS_LOCAL_STREAM = 6, DEV_DSP = 7, DEV_DSP_BRIDGE = 8, DEV_PCI_BRIDGE = 9,
    DEV_SYSMON = 10, DEV_CPI = 11,
};

// A unit's operation table: slots by number, each cast to the slot's type
// below at the call. A missing slot is null.
typedef void (*UnitFn)(void);
#define UNIT_SLOTS 25
struct UnitMethods {
    UnitFn op[UNIT_SLOTS];
};
// The cast lets functions of different signatures share one table, so the compiler can no longer
// check them. A function stored here must have exactly the signature of its slot's typedef,
// argument order included, because calling it through another function type is undefined
// behaviour. Slots are numbered 0 to 24, and an empty one must be tested for null before the call.
#define UNIT_OP(fn) reinterpret_cast<UnitFn>(fn)

// One registered unit. It holds only a pointer to its operation table, so the table must outlive
// the registration, and units registered in one call share the same table. State that differs
// between units therefore has to be found from the unit number or the handle.
struct DevUnit {
    uint32_t unit;
    uint32_t devClass;
    uint32_t deviceId;
    const UnitMethods *methods;
};

// The list is passed without a count, so its end has to be recognisable from its contents.
typedef int (*DevDriverInit)(void);
int DevReg_InitDrivers(const DevDriverInit *list);
int DevReg_RegisterUnits(uint32_t devClass, uint32_t deviceId, uint32_t count, const UnitMethods *methods);
uint32_t DevReg_GetNumUnits(uint32_t devClass);
const UnitMethods *DevReg_GetUnitMethods(uint32_t devClass, uint32_t unit);

// devClass is signed here, unlike in the functions below, so that -1 can mark a free entry without
// taking a class number; 0 is a real class. The resource is an untyped pointer, which makes the
// class the only clue to its type: an entry of class 5 is to be cast to BusResource, one of class
// 4 to HdlcResource.
struct ResourceEntry {
    int32_t devClass; // -1 while unused
    uint32_t key;
    void *resource;
};
int ResReg_CreateResources(void);
void ResReg_RegisterResource(uint32_t devClass, uint32_t key, void *resource);
uint32_t ResReg_GetNumResources(uint32_t devClass);
void *ResReg_GetResource(uint32_t devClass, uint32_t key);
void ResReg_Show(void);
// Forgets every registration (tests build the registries again).
void ResReg_Reset(void);

// This has the same shape as the creation functions for classes 5, 3 and 4 further down: a unit
// count in, an int out. One function pointer type can therefore serve them all.
int createSpResources(int count); // the software DSP resources (class 7)

// ---- bus resources (class 5) ----------------------------------------------

#define BUS_MAGIC 0x42555352u // "BUSR"
struct BusStatus {
    uint32_t words[4];
};
// The magic number is the first member here and in the stream, B-channel and HDLC records, so the
// word at offset 0 tells the four kinds apart. The handle is the unit's own opaque pointer and has
// meaning only to the functions in methods, so the two must stay paired.
struct BusResource {
    uint32_t magic;
    void *handle;
    const UnitMethods *methods;
    uint32_t busType;
    uint32_t unit;
    MonitorList *clockMonitors;
    LList *freeList;
};
// Bus unit slots.
typedef void *(*BusOpenFn)(uint32_t unit, BusResource *resource);
// Takes the unit number and not a handle, so the type can be asked for before the unit is opened.
// The stream and HDLC type slots work the same way.
typedef int (*BusTypeFn)(uint32_t unit);
typedef const uint32_t *(*BusCapsFn)(int zero, BusResource *resource, void *handle);
typedef int (*BusSetFn)(BusResource *resource, void *handle, uint32_t item, uint32_t value);
typedef int (*BusGetFn)(BusResource *resource, void *handle, uint32_t item, uint32_t *value);
typedef int (*BusCommitFn)(BusResource *resource, void *handle);
typedef int (*BusClockFn)(void *handle);
typedef void (*BusClockCb)(BusResource *resource, uint32_t status);
// The handle comes first here, but second, after the resource, in the set, get and commit slots.
// The callback type has the signature of notifyBusClockStatusChanges, which can be passed without
// a cast.
typedef void (*BusRegisterFn)(void *handle, BusResource *resource, BusClockCb callback);
typedef void (*BusStatusFn)(BusStatus *status, BusResource *resource, void *handle);

int CreateBusResources(int count);
uint32_t getBusType(BusResource *r);
// The result points to read-only words that the caller does not own and must not free.
const uint32_t *getBusCapabilities(BusResource *r);
int setBusConfiguration(BusResource *r, uint32_t item, uint32_t value);
int getBusConfiguration(BusResource *r, uint32_t item, uint32_t *value);
int commitBusConfiguration(BusResource *r);
int getActiveBusClock(BusResource *r);
BusStatus getBusStatus(BusResource *r);
int monitorBusStatus(BusResource *r, OSS_QueueId queue);
int dropBusStatusMonitoring(BusResource *r, OSS_QueueId queue);
void notifyBusClockStatusChanges(BusResource *r, uint32_t status);
void reportBusClockStatus(uintptr_t queue, uintptr_t status);

// ---- stream and B-channel resources (class 3) -------------------------------

#define TELS_MAGIC 0x54454c53u // "TELS"
#define BCHN_MAGIC 0x4243484eu // "BCHN"

struct BChannelRecord;
// bChannels is an array of numBChannels pointers, so valid indexes run from 0 to numBChannels - 1.
// Link status and spare bits have separate monitor lists, and a queue added to one has to be
// dropped from that same one.
struct TelephStreamResource {
    uint32_t magic;
    void *handle;
    const UnitMethods *methods;
    uint32_t lineType;
    uint32_t unit;
    uint32_t numBChannels;
    BChannelRecord **bChannels;
    MonitorList *spareMonitors;
    MonitorList *linkMonitors;
    LList *freeList;
};

struct BChannelRecord {
    uint32_t magic;
    // Both numbers are stored in 8 bits although the functions and callbacks pass them as 32 bits.
    // Values must stay below 256: stream 256 would be stored as 0 and be confused with the first
    // stream.
    uint8_t stream, index;
    uint8_t active;
    uint8_t rxMonitoring;
    uint8_t rxState, rxReported;
    // The two clocks complement each other. A 32-bit microsecond stamp wraps after about 4295
    // seconds, some 71 minutes, so it is precise but ambiguous over long gaps, while the seconds
    // cover those. Both must be updated together at a change, or bChannelElapsedMs mixes two
    // different moments.
    uint32_t rxSeconds, rxStamp;
    MonitorList *rxMonitors;
    LList *rxFree;
    uint8_t txMonitoring;
    uint8_t txSet, txReported;
    uint32_t txSeconds, txStamp;
    MonitorList *txMonitors;
    LList *txFree;
    uint32_t committedConfig, pendingConfig;
    const UnitMethods *methods;
    void *handle;
    uint32_t traceFlags;
};

struct LinkStatus {
    uint32_t words[4];
};
// Stream unit slots.
typedef int (*StrLineTypeFn)(uint32_t unit);
typedef void *(*StrOpenFn)(uint32_t unit, TelephStreamResource *resource);
typedef const uint32_t *(*StrCapsFn)(void *handle);
// A value of key 59 (line coefficients) is a LineCoefficients record.
typedef int (*StrSetFn)(TelephStreamResource *r, void *handle, uint32_t item, uintptr_t value);
typedef int (*StrGetFn)(TelephStreamResource *r, void *handle, uint32_t item, uint32_t *value);
typedef int (*StrHandleFn)(void *handle);
typedef void (*StrLinkCb)(TelephStreamResource *r, const LinkStatus *status);
typedef void (*StrRegLinkFn)(void *handle, TelephStreamResource *r, StrLinkCb callback);
typedef int (*StrSetLinkFn)(void *handle, uint32_t status);
typedef void (*StrGetLinkFn)(void *handle, LinkStatus *status);
typedef void (*StrSpareCb)(TelephStreamResource *r, uint32_t bits);
// Unlike the link registration above, no resource is passed, yet the callback must be given one.
// The unit has to use the resource pointer it received in its open slot.
typedef void (*StrRegSpareFn)(void *handle, StrSpareCb callback);
typedef void (*StrSpareCtlFn)(void *handle, int on);
typedef int (*StrSetSpareFn)(void *handle, uint32_t bits);
typedef uint32_t (*StrGetSpareFn)(void *handle);
// states: {transmit, receive}; direction 1 receive, 2 transmit.
typedef void (*StrSigCb)(uint32_t stream, uint32_t index, const uint8_t *states, uint32_t direction);
typedef void (*StrRegSigFn)(void *handle, StrSigCb callback);
// One handle covers the whole stream, so operations on a single B-channel carry its index as well.
typedef void (*StrIndexFn)(void *handle, uint32_t index);
typedef void (*StrPrepareFn)(void *handle, uint32_t index, int one);
typedef void (*StrSetTxFn)(void *handle, uint32_t index, const uint8_t *state);
// The caller must test for null before reading the pair; element 0 is transmit and element 1 is
// receive.
typedef const uint8_t *(*StrStatesFn)(void *handle, uint32_t index); // {transmit, receive} or null
typedef int (*StrValueFn)(void *handle, uint32_t value);

int CreateTelephStreamResources(int count);
uint32_t getPortLineType(TelephStreamResource *s);
uint32_t getNumBChannels(TelephStreamResource *s);
BChannelRecord *getBChannel(TelephStreamResource *s, uint32_t index);
const uint32_t *getPortCapablilities(TelephStreamResource *s);
// The value is pointer-sized because item 59 passes a LineCoefficients record instead of a number.
// The matching getter writes only 32 bits, so it cannot hand back a pointer on a 64-bit machine.
int setPortConfiguration(TelephStreamResource *s, uint32_t item, uintptr_t value);
// The array holds 250 bytes whatever length says, so a user of the record must check length
// against that first. The structure takes 256 bytes: 4 + 250 = 254, padded to a multiple of 4.
struct LineCoefficients {
    uint32_t length;
    uint8_t bytes[250];
};
int getPortConfiguration(TelephStreamResource *s, uint32_t item, uint32_t *value);
int commitPortConfig(TelephStreamResource *s);
int setLinkStatus(TelephStreamResource *s, uint32_t status);
LinkStatus getLinkStatus(TelephStreamResource *s, uint32_t *alarmClass);
uint32_t alarmClassOf(uint32_t word0);
int setSpareBits(TelephStreamResource *s, uint32_t bits);
uint32_t getSpareBits(TelephStreamResource *s);
int monitorLinkStatus(TelephStreamResource *s, OSS_QueueId queue);
int dropLinkStatusMonitoring(TelephStreamResource *s, OSS_QueueId queue);
void notifyLinkStatusChanges(TelephStreamResource *s, const LinkStatus *status);
int monitorSpareBits(TelephStreamResource *s, OSS_QueueId queue);
int dropSpareBitsMonitoring(TelephStreamResource *s, OSS_QueueId queue);
void notifySpareBitsChanges(TelephStreamResource *s, uint32_t bits);
int layer1Control(TelephStreamResource *s, uint32_t value);
int getStreamEffects(TelephStreamResource *s);

int bChannelResource_new(uint32_t count, void *handle, const UnitMethods *methods, uint32_t stream);
int activateBChannel(BChannelRecord *b);
int deactivateBChannel(BChannelRecord *b);
int isBChannelActive(BChannelRecord *b);
int setBChannelSignalingState(BChannelRecord *b, uint8_t state);
uint8_t getBChannelRxSignalingState(BChannelRecord *b);
uint8_t getBChannelTxSignalingState(BChannelRecord *b);
int monitorBChannelRxSignalingState(BChannelRecord *b, OSS_QueueId queue);
int monitorBChannelTxSignalingState(BChannelRecord *b, OSS_QueueId queue);
int dropBChannelRxSignalingStateMonitoring(BChannelRecord *b, OSS_QueueId queue);
int dropBChannelTxSignalingStateMonitoring(BChannelRecord *b, OSS_QueueId queue);
int connectBChannelPath(BChannelRecord *b);
int disconnectBChannelPath(BChannelRecord *b);
int setBChannelConfiguration(BChannelRecord *b, uint32_t item, const uint32_t *value);
int getBChannelConfiguration(BChannelRecord *b, uint32_t item, uint32_t *value);
int commitBChannelConfiguration(BChannelRecord *b);
// The direction code is not the index into states. Direction 1, receive, belongs to states[1], but
// direction 2, transmit, belongs to states[0]. The signature is that of StrSigCb, so this function
// can be given to a unit's signalling registration slot.
void BChannelSignalingChangeCallback(uint32_t stream, uint32_t index, const uint8_t *states, uint32_t direction);
int BChannel_TraceSet(int argc, char **argv);
// Milliseconds between two changes: from the microsecond stamps when less
// than 180 s passed, else from the seconds; -1 when the wall clock went back.
int32_t bChannelElapsedMs(uint32_t oldSec, uint32_t oldStamp, uint32_t newSec, uint32_t newStamp);

// The signalling-state message (source 12), 18 bytes.
#pragma pack(push, 1)
struct ZqSignalling {
    // Packing puts direction at offset 2 and elapsedMs at offset 14; natural alignment would make
    // the message 20 bytes. These fields are misaligned, so access them through the structure or
    // copy them, not through a plain pointer to the field.
    uint16_t source;
    uint32_t direction;
    uint8_t stream, bChannel;
    uint8_t newRx, newTx, oldRx, oldTx;
    uint8_t unused[2];
    // Signed, because -1 reports a wall clock that went back. The largest value, 2147483647 ms, is
    // reached after about 24.8 days.
    int32_t elapsedMs;
};
// The link-status message (source 13), 30 bytes.
struct ZqLinkStatus {
    uint16_t source;
    uint32_t kind;
    uint32_t unit;
    uint32_t alarmClass;
    uint32_t words[4];
};
// The HDLC completion message (source 11), 26 bytes on the board's 32-bit
// layout; here the pointers are the machine's.
struct ZqHdlc {
    uint16_t source;
    void *resource;
    void *data;
    uint32_t length;
    uint32_t identifier;
    uint32_t status;
    uintptr_t context;
};
#pragma pack(pop)
// Only the messages built from fixed-width fields are checked. ZqHdlc contains pointers, so its
// size follows the machine: 26 bytes with 4-byte pointers, but 2 + 8 + 8 + 4 + 4 + 4 + 8 = 38 with
// 8-byte ones.
static_assert(sizeof(ZqSignalling) == 18, "the signalling message is 18 bytes");
static_assert(sizeof(ZqLinkStatus) == 30, "the link-status message is 30 bytes");

// ---- HDLC resources (class 4) -------------------------------------------------

#define HDLC_MAGIC 0x48444c43u // "HDLC"
struct HdlcResource {
    uint32_t magic;
    uint32_t unit;
    void *handle;
    const UnitMethods *methods;
    uint32_t type; // 1 basic, 2 enhanced
    OSS_QueueId owner;
    // The open mark shares this word with the trace switches, so a change to one must keep the
    // other bits. An open resource that traces received frames with their data has 1 + 2 + 8 = 11.
    uint32_t flags; // bit 0 open, 1 trace received, 2 trace sent, 3 trace data, 4 fourth switch
    uintptr_t context;
};
typedef int (*HdlcTypeFn)(uint32_t unit);
typedef void *(*HdlcOpenFn)(uint32_t unit, HdlcResource *r);
typedef int (*HdlcOpenChFn)(HdlcResource *r, int zero, uintptr_t context, void *handle);
typedef int (*HdlcCloseChFn)(HdlcResource *r, void *handle);
typedef int (*HdlcSendFn)(void *handle, const void *data, uint32_t length, uint32_t identifier, uint32_t flags);
typedef int (*HdlcSpaceFn)(int zero, HdlcResource *r, void *handle);
// Here the length precedes the data, the reverse of the send slot. rx_complete and tx_complete
// both have this signature and no argument gives the direction, so registering the wrong one
// compiles without complaint.
typedef int (*HdlcDoneCb)(HdlcResource *r, uint32_t length, void *data, uint32_t identifier, uint32_t status);
typedef void (*HdlcRegFn)(void *handle, HdlcDoneCb callback);
typedef int (*HdlcRecvFn)(void *handle, uintptr_t a, uintptr_t b, uintptr_t c);
typedef uint32_t (*HdlcCapsFn)(void *handle);
typedef int (*HdlcSetFn)(void *handle, uint32_t item, uint32_t value);
typedef int (*HdlcGetFn)(void *handle, uint32_t item, uint32_t *value);
typedef int (*HdlcCommitFn)(void *handle);

int createHdlcResources(int count);
uint32_t getHdlcType(HdlcResource *r);
uint32_t getHdlcCapablilities(HdlcResource *r);
int setHdlcConfiguration(HdlcResource *r, uint32_t item, uint32_t value);
int getHdlcConfiguration(HdlcResource *r, uint32_t item, uint32_t *value);
int commitHdlcConfig(HdlcResource *r);
int openHdlcChannel(HdlcResource *r, OSS_QueueId owner, uintptr_t context);
int closeHdlcChannel(HdlcResource *r);
int sendHdlcData(HdlcResource *r, const void *data, uint32_t length, uint32_t identifier, uint32_t flags);
int receiveHdlcData(HdlcResource *r, uintptr_t a, uintptr_t b, uintptr_t c);
int checkHdlcSpace(HdlcResource *r);
int rx_complete(HdlcResource *r, uint32_t length, void *data, uint32_t identifier, uint32_t status);
int tx_complete(HdlcResource *r, uint32_t length, void *data, uint32_t identifier, uint32_t status);
void duplicateHdlcMessageCtl(void);
void errorRateMonitorCtl(void);
void setHdlcResourceTraceFlags(HdlcResource *r, int received, int sent, int data, int fourth);
void HdlcTraceMessage(uint32_t unit, uint32_t length, const uint8_t *data, uint32_t identifier, uint32_t status);
int hdlcTraceEnable(int direction, int channel, int length);
int HdlcResourceTraceControl(int argc, char **argv);

#define HDLC_BUFQ_ENTRIES 16
// A ring of 16 entries of four words each. The cursors point to whole entries, so adding 1 moves
// by four words, and a cursor at last must wrap to first. Equal read and write cursors could mean
// empty or full; freeCount tells them apart, 0 being full. The cursors point into the structure
// itself, so it must be initialised in place and not copied: a copy's cursors would still refer to
// the original's entries.
struct HdlcBufferQueue {
    uintptr_t entries[HDLC_BUFQ_ENTRIES][4];
    uintptr_t (*first)[4];
    uintptr_t (*last)[4];
    uintptr_t (*write)[4];
    uintptr_t (*read)[4];
    int freeCount;
    OSS_CritRegion region;
};
int initHdlcBufferQueue(HdlcBufferQueue *q);
int queueHdlcBuffer(HdlcBufferQueue *q, uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4);
int getNextHdlcBuffer(HdlcBufferQueue *q, uintptr_t *w1, uintptr_t *w2, uintptr_t *w3, uintptr_t *w4);
int getHdlcBufferFreeCount(HdlcBufferQueue *q);
int checkForHdlcBuffers(HdlcBufferQueue *q);

// The console print function of the line resources (discards its text
// unless a console is installed).
typedef void (*ConsolePrintFn)(const char *text);
void LineRes_SetConsole(ConsolePrintFn print);

} // extern "C"

#endif
