// The data mover: tasks "dmT" and "dmT2", woken every DSP heartbeat, walk
// their schedule lists and call every job until it returns 0; urgent work
// runs at once on the task that serves the channel.
#ifndef DM_SCHED_H
#define DM_SCHED_H

#include <stdint.h>

extern "C" {

typedef int (*DmJobFn)(void *object);

#define DM_POOL_SIZE 1024
#define DM_CLUSTERS 4
enum : uint32_t {
    DM_TICK_T = 0x01,  // heartbeat tick of dmT (cluster 0)
    DM_TICK_T2 = 0x02, // heartbeat tick of dmT2 (cluster 1)
    DM_URGENT = 0x10,
    DM_STOP = 0x20,    // the board stop ends the task
    DM_EVENT_MASK = 63,
};

int dmTask_InitStart(void);
int dmTask_InitFinish(void);
int dmSchedule(void *object, DmJobFn fn, int channel);
int dmScheduleUrgent(void *object, DmJobFn fn, int channel);
void dmSetThread(int channel, int cluster);
int dmSetCluster(int channel, int cluster);
int dmSetSyncPath(void *object, DmJobFn fn, uintptr_t second, uintptr_t third, int channel);

} // extern "C"

#endif
