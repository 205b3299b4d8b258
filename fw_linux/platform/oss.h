// The board's operating services on POSIX threads: tasks held at a start
// gate, message queues of fixed-size slots, event flags, counting
// semaphores, critical regions, clocks and sleeping, and the system log.
#ifndef OSS_H
#define OSS_H

#include <pthread.h>
#include <stdint.h>

extern "C" {

enum {
    OSS_OK = 0,
    OSS_FAIL = -1,
    OSS_BADQUEUE = -301,  // unknown queue, queue full, or no usable clock
    OSS_BADTASK = -302,
    OSS_QEMPTY = -304,
    OSS_TIMEOUT = -305,
    OSS_TOOLONG = -306,
};

// The message of every facility queue; the first field names the source.
#define ZQ_MSG_SIZE 106
struct ZQ_MSG {
    uint16_t source;
    uint8_t body[ZQ_MSG_SIZE - 2];
};
static_assert(sizeof(ZQ_MSG) == 106, "ZQ_MSG is 106 bytes");

enum ZqSource {
    ZQ_SRC_DSP_EVENT = 0,
    ZQ_SRC_TIMER = 1,
    ZQ_SRC_HOST_PACKET = 2,
    ZQ_SRC_MEDIA_DONE = 3,
    ZQ_SRC_FORMATTER = 4,
    ZQ_SRC_CHANNEL_RESET = 5,
    ZQ_SRC_BOARD_EVENT = 7,
    ZQ_SRC_HDLC = 11,
    ZQ_SRC_SIGNALLING = 12,
    ZQ_SRC_STREAM = 13,
    ZQ_SRC_BUS_CLOCK = 14,
    ZQ_SRC_TASK_STOP = 15,
    ZQ_SRC_DEBUG_TEXT = 16,
    ZQ_SRC_DEBUG_TEXT2 = 17,
};

// Task stop: {u16 15, u32 1}, 6 bytes.
#pragma pack(push, 1)
struct ZqTaskStop {
    uint16_t source;
    uint32_t one;
};
// Timer expiry: {u16 1, u16 channel, u16 arm generation, u32 cookie}, 10
// bytes. The generation tells an expiry of the timer's current arming from
// one of an earlier arming still queued (see TS_TimerGeneration).
struct ZqTimerExpiry {
    uint16_t source;
    uint16_t channel;
    uint16_t generation;
    uint32_t cookie;
};
// Debug text: {u16 16, u32 module kind, 32-byte text}, 38 bytes.
struct ZqDebugText {
    uint16_t source;
    uint32_t kind;
    char text[32];
};
#pragma pack(pop)
static_assert(sizeof(ZqTaskStop) == 6, "task stop is 6 bytes");
static_assert(sizeof(ZqTimerExpiry) == 10, "timer expiry is 10 bytes");
static_assert(sizeof(ZqDebugText) == 38, "debug text is 38 bytes");

typedef pthread_t OSS_TaskId;
typedef uint32_t OSS_QueueId; // 0x80000000 | control block index
typedef struct OssEvent *OSS_Event;
typedef struct OssSem *OSS_Sem;
typedef uintptr_t OSS_CritRegion; // the recursive mutex, or 0

#define OSS_QID_BIT 0x80000000u
#define OSS_MAX_TASKS 30
// The environment setting that skips the round-robin priority request.
#define OSS_NO_RR_ENV "PYRNVB_NO_RR"

typedef void (*OSS_TaskEntry)(void *arg);

int OSS_CreateTask(const char *name, int priority, int stackSize, uint32_t options, OSS_TaskEntry entry, void *arg,
                   OSS_TaskId *outId);
// The same for a facility task that reads its own queue: the board stop
// sends the task-stop message there.
int OSS_CreateTaskQ(const char *name, int priority, int stackSize, OSS_QueueId queue, OSS_TaskEntry entry, void *arg,
                    OSS_TaskId *outId);
// For a task that waits on an event: the board stop sets these bits on it.
int OSS_SetTaskStopEvent(OSS_TaskId id, OSS_Event event, uint32_t bits);
int OSS_StartTasks(void);
int OSS_DestroyTask(OSS_TaskId id);
int OSS_DestroyAllTasks(void);
int OSS_JoinTask(OSS_TaskId id);
int OSS_JoinTaskAll(void);

int OSS_InitQueues(int count);
int OSS_CreateQueue(const char *name, int count, int slotSize, uint32_t options, OSS_QueueId *outId);
int OSS_DestroyQueue(OSS_QueueId id);
int OSS_SendMessage(OSS_QueueId id, const void *message, int length, int priority);
int OSS_RecMessage(OSS_QueueId id, void *buffer, int length, int *outLength, int timeout);
int OSS_RecMessageNowait(OSS_QueueId id, void *buffer, int length, int *outLength);

int OSS_CreateEvent(OSS_Event *outHandle, OSS_TaskId owner, uint32_t enableMask);
int OSS_SendEvent(OSS_Event handle, uint32_t bits);
int OSS_RecEvent(OSS_Event handle, uint32_t unused, int timeout, uint32_t *outBits);
int OSS_DestroyEvent(OSS_Event *handle);

int OSS_CreateSem(const char *name, int initial, OSS_Sem *outHandle);
int OSS_GiveSem(OSS_Sem handle);
int OSS_TakeSem(OSS_Sem handle, int timeout);
int OSS_DestroySem(OSS_Sem handle);

int OSS_CreateCriticalRegion(OSS_CritRegion *handle);
int OSS_EnterCriticalRegion(OSS_CritRegion *handle);
int OSS_LeaveCriticalRegion(OSS_CritRegion *handle);
int OSS_DeleteCriticalRegion(OSS_CritRegion *handle);

int OSS_init(void);
uint32_t OSS_TimeInMsec(void);
uint32_t OSS_TimeStamp(void);
uint32_t OSS_TimeInMicroSec(void);
uint32_t OSS_ElapsedMicro(uint32_t a, uint32_t b);
uint32_t OSS_ElapsedMilli(uint32_t a, uint32_t b);
uint32_t OSS_ElapsedSecs(uint32_t a, uint32_t b);
uint32_t OSS_TimeInTicks(uint32_t ms);
void OSS_Sleep(uint32_t ms);
int OSS_TimeGet(int *year, int *month, int *day, int *hour, int *minute, int *second, int *millisecond);
int OSS_TimeGet2(uint32_t *date, uint32_t *time, int *millisecond);
int OSS_TimeSet(void);
void OSS_LogMsg(const char *text, int error);

} // extern "C"

#endif
