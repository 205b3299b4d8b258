// A host module's message task: the one thread on which all of the
// module's work runs.
//
// The driver-receive threads, the SIP library's event thread and the timer
// service only wrap what they have into a message and queue it here; the
// task thread takes the messages in order and hands each to its owner (the
// host module) under the task lock, so facility objects and call records
// need no locks of their own. A stop message ends the thread; whatever is
// queued behind it, or reaches the queue while the task stops, goes back to
// the message factory (internal events are freed) and is never processed.
#ifndef PYRN_HOSTMOD_PYRN_TASK_H
#define PYRN_HOSTMOD_PYRN_TASK_H

#include <atomic>
#include <cstdint>

#include <ace/Task.h>
#include <ace/Thread_Mutex.h>

#include "host_msg_factory.h"
#include "pyrn_export.h"

// The message types of the queue; dispatch reads the low 4 bits.
enum HostTaskMessageType : uint32_t {
    HOST_TASK_PACKET = 0x201,          // a CPyrnPacket
    HOST_TASK_TIMER = 0x202,           // a CPyrnTimerRecord
    HOST_TASK_STOP = 0x203,            // no data
    HOST_TASK_INTERNAL_EVENT = 0x204,  // a CPyrnInternalEventRecord
};

// What the task needs of its owner, the host module.
class PYRN_API CPyrnTaskOwner {
public:
    virtual ~CPyrnTaskOwner() = default;
    // True: the task gives the packet back (no facility kept it).
    virtual bool ProcessPacket(CPyrnPacket *packet) = 0;
    // True: the record is done (freed or given back by the task).
    virtual bool ProcessInternalEvent(CPyrnInternalEventRecord *record) = 0;
    virtual bool ProcessTimer(CPyrnTimerRecord *record) = 0;
    // The module lock, under which the stop message sets the state.
    virtual ACE_Recursive_Thread_Mutex &GetMutex() = 0;
    virtual void SetModuleState(int state) = 0;
    virtual void DestroyThread() = 0;
};

class PYRN_API CPyrnTask : public ACE_Task<ACE_MT_SYNCH> {
public:
    // How long Activate waits for the new thread to run.
    static constexpr int kStartWaitMs = 5000;
    // Packets the queue holds at most; past it a packet is refused, so a
    // peer that sends faster than the task works is dropped, not queued
    // without bound.
    static constexpr size_t kMaxQueuedPackets = 256;
    // Internal events the queue holds at most; past it one is refused.
    static constexpr size_t kMaxQueuedEvents = 1024;

    explicit CPyrnTask(CPyrnTaskOwner *owner);
    ~CPyrnTask() override;
    CPyrnTask(const CPyrnTask &) = delete;
    CPyrnTask &operator=(const CPyrnTask &) = delete;

    // Starts the task thread; false when it runs already or did not start
    // within kStartWaitMs.
    bool Activate();
    // Queue one message; false (the object stays the caller's) when the
    // task is not running or no message block can be had.
    bool EnqueuePacket(CPyrnPacket *packet);
    bool EnqueueTimer(CPyrnTimerRecord *record);
    bool EnqueueInternalEvent(CPyrnInternalEventRecord *record);
    // Queues the stop message and waits for the thread to end; true when
    // the task was not running. Not to be called on the task thread.
    bool Stop();
    bool IsRunning() const { return running_.load(); }
    // Messages waiting in the queue.
    size_t Queued() { return msg_queue()->message_count(); }

    int svc() override;
    int close(u_long) override { return 0; }
    // Processes one message; false ends the thread.
    bool ProcessRawMessage(ACE_Message_Block *block);

private:
    bool Enqueue(void *object, HostTaskMessageType type);
    void ProcessCommand(CPyrnPacket *packet);
    void ProcessTimer(CPyrnTimerRecord *record);
    void ProcessStop();
    void ProcessInternalEvent(CPyrnInternalEventRecord *record);
    // Gives back what a stopped task holds in its queue.
    void Drain();

    std::atomic<bool> running_{false};
    CPyrnTaskOwner *owner_;
    ACE_Recursive_Thread_Mutex *task_lock_;
    // Orders queuing against the end of the task (not held while a
    // message is processed).
    ACE_Thread_Mutex queue_lock_;
    // Packets in the queue now (counted in under queue_lock_, out when the
    // task takes one or gives it back).
    std::atomic<size_t> queued_packets_{0};
    std::atomic<size_t> queued_events_{0};
};

#endif
