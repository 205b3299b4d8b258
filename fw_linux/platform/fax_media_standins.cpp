// Stand-ins for the start stage of the fax formatter. It makes what the
// start relies on: the directory,
// the facility's queue of the size given, the bindings, and a task that
// takes host commands from its queue through an empty command table and
// ends on the task-stop message. Each registers its packet queues {facility,
// channel} on channel 1 and on every media channel, so the board's
// configuration lists it and the credits count it. Weak definitions: the
// facility's own code replaces them.
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "fwutil.h"
#include "media_svc.h"
#include "ods.h"
#include "oss.h"
#include "pkt.h"
#include "vb_start.h"

#define VB_WEAK __attribute__((weak))

namespace {

struct StandinFacility {
    const char *dir;
    int dirSize;
    const char *queueName;
    int perChannel; // slots: perChannel x channels + 100
    const char *queuePath;
    const char *initPath;
    const char *taskName;
    int priority;
    const char *taskPath; // null: not bound
    bool taskPathAtStart; // the entry is made in stage 1 and filled in stage 2
    int facility;
    OSS_QueueId queue;
};

int g_formatterChannels = 30;

// No verb has a handler yet: every command is passed over and its packet
// goes back to its pool.
const CPI_Entry kNoCommands[CPI_ROWS] = {};

// A facility task that has nothing to do yet: it takes its host packets and
// ends on the task stop.
void queue_task(void *arg)
{
    OSS_QueueId q = static_cast<OSS_QueueId>(reinterpret_cast<uintptr_t>(arg));
    for (;;) {
        ZQ_MSG msg;
        int len = 0;
        int rc = OSS_RecMessage(q, &msg, sizeof msg, &len, 0);
        if (rc == OSS_BADQUEUE || (rc == 0 && msg.source == ZQ_SRC_TASK_STOP))
            return;
        if (rc == 0 && msg.source == ZQ_SRC_HOST_PACKET) {
            uint16_t handle;
            memcpy(&handle, msg.body + 2, 2);
            while (PH_DispatchGoesOn(PH_NextVarnelCmd(nullptr, handle, kNoCommands, 0))) {
            }
        }
    }
}

int start_facility(StandinFacility &f, int channels, int (*finish)(void))
{
    if (!ODS_AnchorValid())
        return ODS_BADANCHOR;
    int rc = ODS_Mkdir(f.dir, f.dirSize);
    if (rc == 0)
        rc = OSS_CreateQueue(f.queueName, f.perChannel * channels + 100, ZQ_MSG_SIZE, 0, &f.queue);
    if (rc == 0)
        rc = ODS_Create(f.queuePath, ODS_queue, f.queue);
    if (rc == 0 && f.taskPathAtStart)
        rc = ODS_Create(f.taskPath, ODS_task, 0);
    if (rc == 0)
        rc = ODS_Create(f.initPath, ODS_function, reinterpret_cast<uintptr_t>(finish));
    return rc;
}

int finish_facility(StandinFacility &f, int channels)
{
    // Channel 1 and the media channels unit + 2 of units 0 .. channels - 1.
    for (int c = 1; c <= channels + 1; c++)
        if (PH_RegisterFacilityChan(f.facility, c, 0, 0, f.queue) == -1)
            return -1;
    OSS_TaskId id;
    int rc = OSS_CreateTaskQ(f.taskName, f.priority, 4096, f.queue, queue_task,
                             reinterpret_cast<void *>(static_cast<uintptr_t>(f.queue)), &id);
    if (rc != 0 || !f.taskPath)
        return rc;
    uintptr_t old;
    if (ODS_Lookup(f.taskPath, ODS_task, &old) == 0)
        return ODS_Store(f.taskPath, ODS_task, static_cast<uintptr_t>(id));
    return ODS_Create(f.taskPath, ODS_task, static_cast<uintptr_t>(id));
}

// The formatter waits on its event; the board stop sets the stop bit.
constexpr uint32_t kFormatterStop = 0x80000000u;
OSS_Event g_ffEvent = nullptr;
OSS_CritRegion g_ffLock = 0;

void formatter_task(void *)
{
    for (;;) {
        uint32_t bits = 0;
        if (OSS_RecEvent(g_ffEvent, 0, 0, &bits) == 0 && (bits & kFormatterStop))
            return;
    }
}

} // namespace

extern "C" {

VB_WEAK void faxFormat_SetChannels(int channels) { g_formatterChannels = channels; }

VB_WEAK int faxFormat_InitFinish(void)
{
    if (OSS_CreateEvent(&g_ffEvent, 0, 0xFFFFFFFFu) != 0)
        return OSS_FAIL;
    OSS_TaskId id;
    int rc = OSS_CreateTask("FF", 95, 2048, 0, formatter_task, nullptr, &id);
    if (rc == 0)
        OSS_SetTaskStopEvent(id, g_ffEvent, kFormatterStop);
    return rc;
}

VB_WEAK int faxFormat_InitStart(void)
{
    if (!ODS_AnchorValid())
        return ODS_BADANCHOR;
    int rc = ODS_Mkdir("/FAXFORMAT", 10);
    if (rc == 0 && !g_ffLock)
        rc = OSS_CreateCriticalRegion(&g_ffLock);
    if (rc == 0)
        rc = ODS_Create("/FAXFORMAT/InitFunc", ODS_function, reinterpret_cast<uintptr_t>(&faxFormat_InitFinish));
    return rc;
}



} // extern "C"
