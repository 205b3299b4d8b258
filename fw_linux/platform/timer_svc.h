// The timer service: one-shot timers whose expiry arrives as a message on
// the owner's queue, run by the task "TMR_"; and the heartbeat task "HRTBT",
// which sets event bits of up to two events at a fixed period.
#ifndef TIMER_SVC_H
#define TIMER_SVC_H

#include <stdint.h>

#include "oss.h"

extern "C" {

#define TS_POOL_SIZE 1559
enum : uint32_t {
    TS_FREE_NEVER = 0xFFFFFFFFu,
    TS_FREE = 0xF3EEu,
    TS_IDLE = 0xDEADBABEu,
    TS_ARMED = 0x69BABE96u,
};

struct TsTimer {
    TsTimer *next;
    TsTimer *prev;
    uint32_t state;
    uint32_t index;
    OSS_QueueId queue;
    uint32_t cookie;
    uint32_t channel; // the low 16 bits travel
    int64_t deadlineSec;
    int64_t deadlineNsec;
    uint16_t generation; // advanced by every set, cancel and delete; kept across reuse
};

int TimerTask_InitStart(void);
int TimerTask_InitFinish(void);
TsTimer *TS_CreateTimer(void);
int TS_SetTimer(TsTimer *timer, uint32_t ms, uint32_t cookie, uint32_t channel, OSS_QueueId owner);
int TS_CancelTimer(TsTimer *timer);
int TS_DeleteTimer(TsTimer *timer);
// The generation of the timer's current arming, which its expiry carries.
// An expiry may already wait on the owner's queue when the timer is
// cancelled, deleted or set again; the owner ignores an expiry whose
// generation is not the timer's current one. 0 for an invalid handle.
uint16_t TS_TimerGeneration(const TsTimer *timer);
void TS_StopTimerSvc(void);
int TS_SetPeriodicEvent(OSS_Event event, uint32_t bits, uint32_t periodMs);

// Heartbeat command: {2 set, 3 stop; period in ms; event; bits}.
struct HeartbeatCmd {
    uint32_t command;
    uint32_t period;
    OSS_Event event;
    uintptr_t bits;
};

} // extern "C"

#endif
