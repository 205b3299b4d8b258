// The formatter's per-channel queues: for each fax channel an input queue
// (commands and input data descriptors, in the order given), an output
// queue (empty output buffers) and a priority queue (asynchronous
// commands). Every queue operation of every channel holds the one list
// lock, only for the single add, look, remove or test.
#ifndef FF_QUEUES_H
#define FF_QUEUES_H

#include <atomic>
#include <stddef.h>
#include <stdint.h>

#include "oss.h"

extern "C" {

#define FF_FAX_CHANNELS 122
#define LDI_DEVICE_BASE 0x10000u
#define LDI_DEVICE_LAST 0x1FFFFu
#define LDI_CMD_WORDS 18

enum LdiWhich { LDI_OUTPUT_Q = 0, LDI_INPUT_Q = 1, LDI_PRIORITY_Q = 2 };
enum LdiKind : uint16_t { LDI_EMPTY = 0, LDI_COMMAND = 1, LDI_DATA = 2 };

// Slots of each queue (one is always left empty).
#define LDI_INPUT_SLOTS 16
#define LDI_OUTPUT_SLOTS 16
#define LDI_PRIORITY_SLOTS 13

// A data descriptor as FF_SendData and FF_ReceiveData hand it over.
struct FFDataDesc {
    uint32_t device;
    uint8_t zero;
    uint32_t callerValue;
    uint8_t *data;
    uint32_t bits; // size, or room for output buffers
    uintptr_t owner; // the packet or buffer the fax facility wants back
    uint8_t freeOnReset;
};

// A command request: its words (a 32-bit type, then its parameters).
struct LdiCmdRequest {
    uint32_t device;
    const uint16_t *words;
    uint32_t wordCount; // 18, or 2 for a command without parameters
    uint16_t kind;      // 1
};

// What a queue slot holds.
struct LdiEntry {
    uint16_t kind;
    uint16_t wordCount;
    uint16_t words[LDI_CMD_WORDS];
    uint8_t *data;
    uint32_t callerValue;
    uint32_t bits;
    uintptr_t owner;
    uint8_t freeOnReset;
};

int _ldiInitQueues(void);
void _ldiFiniQueues(void);
// The formatter task's event and working flag: after every adding attempt
// the producer posts event bit 1 unless the task is working.
void _ldiSetWakeup(OSS_Event event, std::atomic<uint8_t> *working);
int _ldiAddToQ(uint32_t channel, int which, const LdiEntry *entry);
int _ldiAddToHPQ(uint32_t channel, const LdiEntry *entry);
// The kind of the oldest entry (0 when empty), its payload copied out.
uint16_t _ldiWorkFromQ(uint32_t channel, int which, LdiEntry *out);
int _ldiRemoveFromQ(uint32_t channel, int which);
int _ldiCheckQEmpty(uint32_t channel, int which);
int _ldiCheckQFull(uint32_t channel, int which);

int LDI_CheckQEmpty(uint32_t device, int which);
int LDI_CheckQFull(uint32_t device, int which);
int LDI_ReceiveData(const FFDataDesc *desc);
int LDI_SendData(const FFDataDesc *desc);
int LDI_SendCmd(const LdiCmdRequest *req);
int LDI_SendCmdAsync(const LdiCmdRequest *req);
int LDI_EndStream(uint32_t device);

} // extern "C"

#endif
