// The data-mover scheduler. Two tasks, "dmT" and "dmT2", are woken every
// DSP heartbeat by the heartbeat task (bit 0x01 and 0x02 on their events)
// and walk the schedule list of their cluster, calling every job; a job
// stays scheduled while it returns nonzero. Urgent work (bit 0x10) runs at
// once on the task serving the channel while its caller waits; asked for on
// a data mover itself, it runs there and then (its own channel) or is
// refused (the other's), since a data mover never waits for one. Jobs come
// from a fixed pool of 1024 nodes: nothing is allocated after the start.
#include <cstring>

#include "dm_sched.h"
#include "fwutil.h"
#include "llist.h"
#include "ods.h"
#include "oss.h"
#include "timer_svc.h"
#include "vb_start.h"

namespace {

constexpr int kMaxChannels = 256; // channel-to-cluster table; the board has at most 123

struct DmJob {
    void *object;
    DmJobFn fn;
};

struct DmUrgent {
    void *object;
    DmJobFn fn;
    int channel;
};

struct DataMover {
    LList *pool;
    DLList *clusters[DM_CLUSTERS];
    uint16_t clusterOf[kMaxChannels];
    OSS_Event event[2];
    OSS_Sem done[2]; // "dmSM"
    OSS_CritRegion urgentLock;
    OSS_CritRegion dmLock;
    DmUrgent urgent;
    OSS_QueueId queue; // "dmMQ": made, never read
    OSS_TaskId task[2];
};
DataMover g_dm;

int cluster_of(int channel)
{
    return channel >= 0 && channel < kMaxChannels ? g_dm.clusterOf[channel] % DM_CLUSTERS : 0;
}

// The first half of the channels (below N / 2 + 2) is served by dmT.
int task_of(int channel) { return channel < VB_ActiveChannels() / 2 + 2 ? 0 : 1; }

// One walk of a cluster's schedule. Other tasks append to the list at any
// time (under the list lock), and the jobs themselves may schedule more work
// or finish; only this task unlinks nodes of the list. The walk therefore
// takes its first and last node under the lock and stops at that last node:
// every link it follows was in place when it looked, and a node appended
// meanwhile (by another task or by a job of this walk) runs from the next
// tick on, so a job that schedules itself again runs once per tick.
void run_cluster(int c)
{
    DLList *list = g_dm.clusters[c];
    if (!list)
        return;
    ListNode *last = nullptr;
    for (ListNode *n = dllist_PeekEnds(list, &last); n;) {
        ListNode *next = n == last ? nullptr : n->next;
        DmJob *job = static_cast<DmJob *>(n->data);
        if (job->fn(job->object) == 0) {
            dllist_ExtractNode(list, n);
            llist_PutNode(g_dm.pool, n);
        }
        n = next;
    }
}

void dm_task(void *arg)
{
    int me = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    uint32_t tick = me == 0 ? DM_TICK_T : DM_TICK_T2;
    OSS_EnterCriticalRegion(&g_dm.dmLock);
    if (!TS_SetPeriodicEvent(g_dm.event[me], tick, VB_DspHeartbeatMs()))
        crash("Unable to start DSP Heartbeat");
    OSS_LeaveCriticalRegion(&g_dm.dmLock);
    for (;;) {
        uint32_t bits = 0;
        if (OSS_RecEvent(g_dm.event[me], 0, 0, &bits) != 0)
            continue;
        if (bits & DM_STOP)
            return;
        if ((bits & DM_URGENT) && task_of(g_dm.urgent.channel) == me) {
            DmUrgent u = g_dm.urgent;
            if (u.fn(u.object) != 0)
                dmSchedule(u.object, u.fn, u.channel);
            OSS_GiveSem(g_dm.done[me]);
        }
        for (int c = DM_CLUSTERS - 1; c >= 0; c--)
            if (bits & (1u << c))
                run_cluster(c);
    }
}

} // namespace

extern "C" {

int dmTask_InitStart(void)
{
    if (!ODS_AnchorValid())
        return ODS_BADANCHOR;
    int first = ODS_Mkdir("/DM", 16);
    auto keep = [&](int rc) {
        if (first == 0 && rc != 0)
            first = rc;
    };
    keep(ODS_Create("/DM/InitFunc", ODS_function, reinterpret_cast<uintptr_t>(&dmTask_InitFinish)));
    static const char *const names[2] = {"dmT", "dmT2"};
    static const char *const ids[2] = {"/DM/TASKID", "/DM/TASKID2"};
    for (int i = 0; i < 2; i++) {
        keep(OSS_CreateEvent(&g_dm.event[i], 0, DM_EVENT_MASK));
        keep(OSS_CreateSem("dmSM", 0, &g_dm.done[i]));
    }
    keep(OSS_CreateQueue("dmMQ", 2 * VB_ActiveChannels(), 12, 0, &g_dm.queue));
    keep(OSS_CreateCriticalRegion(&g_dm.urgentLock));
    keep(OSS_CreateCriticalRegion(&g_dm.dmLock));
    for (int i = 0; i < 2; i++) {
        if (!g_dm.event[i])
            continue;
        int rc = OSS_CreateTask(names[i], 105, 4096, 0, dm_task, reinterpret_cast<void *>(static_cast<intptr_t>(i)),
                                &g_dm.task[i]);
        keep(rc);
        if (rc == 0) {
            OSS_SetTaskStopEvent(g_dm.task[i], g_dm.event[i], DM_STOP);
            keep(ODS_Create(ids[i], ODS_task, static_cast<uintptr_t>(g_dm.task[i])));
        }
    }
    return first;
}

int dmTask_InitFinish(void)
{
    g_dm.pool = llist_newFreeList(DM_POOL_SIZE, 0, sizeof(DmJob));
    if (!g_dm.pool)
        return 1;
    for (DLList *&c : g_dm.clusters)
        c = dllist_new();
    return 0;
}

int dmSchedule(void *object, DmJobFn fn, int channel)
{
    ListNode *n = g_dm.pool ? llist_GetNode(g_dm.pool) : nullptr;
    if (!n)
        return 1;
    DmJob *job = static_cast<DmJob *>(n->data);
    job->object = object;
    job->fn = fn;
    dllist_PutNode(g_dm.clusters[cluster_of(channel)], n);
    return 0;
}

int dmScheduleUrgent(void *object, DmJobFn fn, int channel)
{
    int t = task_of(channel);
    // Asked for on a data mover, the request cannot wait for one: on the
    // task that serves the channel it would wait for itself, and the two
    // tasks asking each other would each wait for the other for ever.
    OSS_TaskId self = pthread_self();
    if (g_dm.task[t] && pthread_equal(self, g_dm.task[t])) {
        if (fn(object) != 0)
            dmSchedule(object, fn, channel);
        return 0;
    }
    if (g_dm.task[1 - t] && pthread_equal(self, g_dm.task[1 - t])) {
        dbg_msg("dmScheduleUrgent: ch %d is served by the other data mover: refused", channel);
        return 1;
    }
    OSS_EnterCriticalRegion(&g_dm.urgentLock);
    g_dm.urgent = {object, fn, channel};
    OSS_SendEvent(g_dm.event[t], DM_URGENT);
    OSS_TakeSem(g_dm.done[t], 0);
    OSS_LeaveCriticalRegion(&g_dm.urgentLock);
    return 0;
}

void dmSetThread(int channel, int cluster)
{
    if (channel >= 0 && channel < kMaxChannels)
        g_dm.clusterOf[channel] = static_cast<uint16_t>(cluster);
}

int dmSetCluster(int channel, int cluster)
{
    dmSetThread(channel, cluster);
    return channel;
}

int dmSetSyncPath(void *object, DmJobFn fn, uintptr_t second, uintptr_t third, int channel)
{
    if (!g_dm.pool)
        return 1;
    ListNode *a = llist_GetNode(g_dm.pool);
    if (!a)
        return 1;
    ListNode *b = llist_GetNode(g_dm.pool);
    if (!b) {
        llist_PutNode(g_dm.pool, a);
        return 1;
    }
    *static_cast<DmJob *>(a->data) = {object, fn};
    uintptr_t *w = static_cast<uintptr_t *>(b->data);
    w[0] = second;
    w[1] = third;
    dllist_Put2Nodes(g_dm.clusters[cluster_of(channel)], a, b);
    return 0;
}

} // extern "C"
