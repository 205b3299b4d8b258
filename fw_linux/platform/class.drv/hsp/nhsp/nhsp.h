// The software DSP: the channel device (one unit per board channel, device
// class 7) and the resource that stands behind the media interface of each
// channel. The resource queues command bundles and media buffers for its
// unit and, once per frame on the data-mover thread, moves one inbound and
// one outbound frame between the unit and the linked RTP transport.
#ifndef NHSP_H
#define NHSP_H

#include <stdint.h>

#include "gni.h"
#include "resreg.h"

extern "C" {

// ---- what the resource hands to the device ----------------------------------

// A command record: bundles of {i16 id, u16 action, u16 count, count values}
// packed one after the other.
#define HSP_CMD_WORDS 64
struct HspCmdRecord {
    int32_t bundles;
    int32_t words;
    uint16_t word[HSP_CMD_WORDS];
};
static_assert(sizeof(HspCmdRecord) == 136, "a command node carries 136 bytes");

// One frame across the line side: control code, G.711 bytes (one per sample).
struct HspFrame {
    uint32_t code;
    uint8_t *buffer;
    uint32_t length;
};

// The device's inbound control codes (after the transport's are mapped).
enum {
    HSP_IB_NONE = 0, HSP_IB_SILENCE = 1, HSP_IB_PAYLOAD = 3, HSP_IB_EVENT = 4, HSP_IB_EVENT_END = 5,
    HSP_IB_ERASURE = 6, HSP_IB_STARTUP = 7,
};
// The device's outbound results.
enum { HSP_OB_NOTHING = 1, HSP_OB_SILENCE = 2, HSP_OB_SOUND = 3 };

// Callbacks of the owner; a buffer's id is its owner tag.
typedef void (*HspMoveCmdCb)(void *owner);
typedef uint8_t *(*HspGetBuffCb)(void *owner, int32_t *bits, int32_t *id);
typedef void (*HspDoneBuffCb)(void *owner, int32_t bits, int32_t id);

// The unit operations, by slot of the unit's UnitMethods table.
enum {
    HSPD_OPEN = 1, HSPD_CLOSE, HSPD_GET_CAPS, HSPD_SET_CFG, HSPD_GET_CFG, HSPD_COMMIT, HSPD_ISSUE_CMD,
    HSPD_REL_TX_BUFF, HSPD_REL_RX_BUFF, HSPD_REG_GET_TX, HSPD_REG_GET_RX, HSPD_REG_RX_FULL, HSPD_REG_FREE_TX,
    HSPD_PROC_OB, HSPD_PROC_IB, HSPD_GET_HDLC,
};
typedef void *(*HspdOpenFn)(uint32_t unit, void *owner, HspMoveCmdCb move);
typedef int (*HspdUnitFn)(void *unit);
typedef int (*HspdCfgFn)(void *unit, int type, const uint32_t *value);
typedef int (*HspdGetCfgFn)(void *unit, int type, uint32_t *value);
typedef int (*HspdIssueFn)(void *unit, const HspCmdRecord *cmd);
typedef void (*HspdRelFn)(void *unit);
typedef void (*HspdRegGetFn)(void *unit, HspGetBuffCb cb);
typedef void (*HspdRegDoneFn)(void *unit, HspDoneBuffCb cb);
typedef void (*HspdFrameFn)(void *unit, HspFrame *frame);
// Received HDLC data into buffer, at most bytes of it; the count copied.
typedef int (*HspdHdlcFn)(void *unit, uint8_t *buffer, int32_t bytes);
// Set-configuration types.
enum { HSPD_CFG_FRAME_MS = 0, HSPD_CFG_CODEC = 1 };

// ---- the resource ------------------------------------------------------------

struct HspResource;
HspResource *nHSPr_new(uint32_t unit, const UnitMethods *methods);
int createNHSPresources(int count);

int nHSPr_reset(void *r, int type, int flags);
int nHSPr_start(void *r, void *request);
int nHSPr_finish(void *r, void *request);
int nHSPr_send(void *r, int type, GniDataBuffer *b);
int nHSPr_recv(void *r, int type, GniDataBuffer *b);
int nHSPr_config(void *r, int type, void *request);
int nHSPr_mediaCtrl(void *r, int type, void *request);
int nHSPr_streamCtrl(void *r, int type, void *request);
// The DSP entry of the media interface list.
extern const GniInterface dsp_interface;

// The poller, run by the data mover every DSP heartbeat; always 1.
int nHSPr_pPoll(void *r);
// Queues a command record (urgent first); 0, or 0xEEEE with no free node.
int nHSPr_pPutCmdOnObQ(HspResource *r, const HspCmdRecord *cmd, int urgent);
// Sets and clears the outbound stopping flag (play stop, transmit finish).
void nHSPr_pSetObStopping(HspResource *r, int stopping);

// The data message of source 3, 34 bytes on the queue.
#pragma pack(push, 1)
struct HspDataMsg {
    uint16_t source;
    int32_t channel;
    int32_t owner;
    int32_t bits;
    uint8_t direction; // 1 outbound buffer consumed, 0 inbound buffer filled
    uint8_t endOfStream;
};
#pragma pack(pop)
#define HSP_DATA_MSG_LENGTH 34
#define HSP_EOS_NO_BUFFER 0xBEEDBEEDu

// Message masks: bit 1 creation failures, 2 errors, 4 warnings, 8 and 16
// progress, 32 call traces.
extern uint32_t nhsprDbgBitMask;

// Counters a test or the console reads.
struct HspResourceStats {
    uint32_t queued, dequeued;
    uint32_t freeCmd, freeObData, freeIbData, freeFunc;
    uint32_t leftoverMs, frameMs, codec;
};
void nHSPr_stats(HspResource *r, HspResourceStats *out);

} // extern "C"

#endif
