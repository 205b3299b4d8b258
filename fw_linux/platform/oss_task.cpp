// Tasks on POSIX threads. Every new thread waits at the start gate, a
// counting semaphore that OSS_StartTasks opens once; each thread that
// passes posts it again, so all pass in turn and the gate stays open. The
// task table holds the tasks created before the start, with what ends each
// one at the board stop: the task-stop message on its own queue, or a stop
// bit on its event.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sched.h>
#include <semaphore.h>

#include "fwutil.h"
#include "ods.h"
#include "oss.h"

namespace {

struct TaskEntry {
    bool used;
    OSS_TaskId thread;
    OSS_TaskEntry entry;
    void *arg;
    char name[5];      // the first four characters of the task name
    OSS_QueueId queue; // 0: none
    OSS_Event stopEvent;
    uint32_t stopBits;
};

struct TaskTable {
    std::mutex lock;
    TaskEntry tasks[OSS_MAX_TASKS];
    bool started = false;
    bool gateMade = false;
    sem_t gate;
};
TaskTable g_tasks;

struct Launch {
    OSS_TaskEntry entry;
    void *arg;
    int rrPriority; // 0: no round-robin request
};

bool rr_wanted()
{
    const char *v = getenv(OSS_NO_RR_ENV);
    return !(v && *v && strcmp(v, "0") != 0);
}

void *trampoline(void *p)
{
    Launch l = *static_cast<Launch *>(p);
    free(p);
    if (l.rrPriority > 0) {
        // Round-robin at the task's priority; refused without the privilege,
        // which is no error.
        struct sched_param sp = {};
        sp.sched_priority = l.rrPriority;
        pthread_setschedparam(pthread_self(), SCHED_RR, &sp);
    }
    while (sem_wait(&g_tasks.gate) != 0 && errno == EINTR) {
    }
    sem_post(&g_tasks.gate);
    l.entry(l.arg);
    return nullptr;
}

TaskEntry *find_task(OSS_TaskId id)
{
    for (TaskEntry &t : g_tasks.tasks)
        if (t.used && pthread_equal(t.thread, id))
            return &t;
    return nullptr;
}

void send_stop(const TaskEntry &t)
{
    if (t.queue) {
        ZqTaskStop msg = {ZQ_SRC_TASK_STOP, 1};
        OSS_SendMessage(t.queue, &msg, sizeof msg, 0);
    }
    if (t.stopEvent)
        OSS_SendEvent(t.stopEvent, t.stopBits);
}

void abs_real_deadline(struct timespec *ts, int secs)
{
    clock_gettime(CLOCK_REALTIME, ts);
    ts->tv_sec += secs;
}

} // namespace

extern "C" {

int OSS_CreateTaskQ(const char *name, int priority, int stackSize, OSS_QueueId queue, OSS_TaskEntry entry, void *arg,
                    OSS_TaskId *outId)
{
    if (!entry)
        return OSS_FAIL;
    {
        std::lock_guard<std::mutex> g(g_tasks.lock);
        if (!g_tasks.gateMade) {
            if (sem_init(&g_tasks.gate, 0, 0) != 0)
                return OSS_FAIL;
            g_tasks.gateMade = true;
        }
    }
    Launch *l = static_cast<Launch *>(calloc(1, sizeof(Launch)));
    if (!l)
        return OSS_FAIL;
    l->entry = entry;
    l->arg = arg;
    l->rrPriority = rr_wanted() && priority > 94 ? priority - 94 : 0;

    // The table entry is filled under the lock before the thread can reach
    // its entry, so a task that looks itself up finds itself.
    std::lock_guard<std::mutex> g(g_tasks.lock);
    pthread_t th;
    char threadName[16] = {};
    if (name)
        strncpy(threadName, name, sizeof threadName - 1);
    if (pthread_create(&th, nullptr, trampoline, l) != 0) {
        free(l);
        return OSS_FAIL;
    }
    // Named before it can run, so the name is there as soon as the task is.
    pthread_setname_np(th, threadName);
    if (!g_tasks.started) {
        TaskEntry *slot = nullptr;
        for (TaskEntry &t : g_tasks.tasks)
            if (!t.used) {
                slot = &t;
                break;
            }
        if (slot) {
            memset(slot, 0, sizeof *slot);
            slot->used = true;
            slot->thread = th;
            slot->entry = entry;
            slot->arg = arg;
            if (name)
                strncpy(slot->name, name, 4);
            slot->queue = queue;
        } else {
            crash("toStart array too small\n");
        }
    }
    if (name && name[0] == '/')
        ODS_Create(name, ODS_task, static_cast<uintptr_t>(th));
    if (outId)
        *outId = th;
    return OSS_OK;
}

int OSS_CreateTask(const char *name, int priority, int stackSize, uint32_t options, OSS_TaskEntry entry, void *arg,
                   OSS_TaskId *outId)
{
    return OSS_CreateTaskQ(name, priority, stackSize, 0, entry, arg, outId);
}

int OSS_SetTaskStopEvent(OSS_TaskId id, OSS_Event event, uint32_t bits)
{
    std::lock_guard<std::mutex> g(g_tasks.lock);
    TaskEntry *t = find_task(id);
    if (!t)
        return OSS_BADTASK;
    t->stopEvent = event;
    t->stopBits = bits;
    return OSS_OK;
}

int OSS_StartTasks(void)
{
    std::lock_guard<std::mutex> g(g_tasks.lock);
    if (!g_tasks.gateMade) {
        if (sem_init(&g_tasks.gate, 0, 0) != 0)
            return OSS_FAIL;
        g_tasks.gateMade = true;
    }
    if (!g_tasks.started) {
        g_tasks.started = true;
        sem_post(&g_tasks.gate);
    }
    return OSS_OK;
}

int OSS_DestroyTask(OSS_TaskId id)
{
    TaskEntry copy;
    {
        std::lock_guard<std::mutex> g(g_tasks.lock);
        TaskEntry *t = find_task(id);
        if (!t)
            return OSS_BADTASK;
        copy = *t;
    }
    send_stop(copy);
    return OSS_OK;
}

int OSS_DestroyAllTasks(void)
{
    TaskEntry copy[OSS_MAX_TASKS];
    {
        std::lock_guard<std::mutex> g(g_tasks.lock);
        memcpy(copy, g_tasks.tasks, sizeof copy);
    }
    for (const TaskEntry &t : copy)
        if (t.used)
            send_stop(t);
    return OSS_OK;
}

int OSS_JoinTask(OSS_TaskId id)
{
    pthread_join(id, nullptr);
    std::lock_guard<std::mutex> g(g_tasks.lock);
    if (TaskEntry *t = find_task(id))
        t->used = false;
    return OSS_OK;
}

// Every task has had its stop; those that end within 3 s are joined as they
// end, and only one still running then is cancelled, then joined within 3 s
// more.
int OSS_JoinTaskAll(void)
{
    TaskEntry copy[OSS_MAX_TASKS];
    {
        std::lock_guard<std::mutex> g(g_tasks.lock);
        memcpy(copy, g_tasks.tasks, sizeof copy);
    }
    struct timespec deadline;
    abs_real_deadline(&deadline, 3);
    bool late[OSS_MAX_TASKS] = {};
    bool any = false;
    for (int i = 0; i < OSS_MAX_TASKS; i++) {
        if (!copy[i].used)
            continue;
        if (pthread_timedjoin_np(copy[i].thread, nullptr, &deadline) != 0) {
            dbg_msg("OSS_JoinTaskAll: task %s still running, cancelled", copy[i].name);
            pthread_cancel(copy[i].thread);
            late[i] = any = true;
        }
    }
    if (any) {
        abs_real_deadline(&deadline, 3);
        for (int i = 0; i < OSS_MAX_TASKS; i++)
            if (late[i] && pthread_timedjoin_np(copy[i].thread, nullptr, &deadline) != 0)
                late[i] = false; // left running; nothing more can be done
    }
    std::lock_guard<std::mutex> g(g_tasks.lock);
    for (int i = 0; i < OSS_MAX_TASKS; i++)
        if (copy[i].used)
            if (TaskEntry *t = find_task(copy[i].thread))
                t->used = false;
    return OSS_OK;
}

} // extern "C"
