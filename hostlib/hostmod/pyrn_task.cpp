/*
 * Carries messages from producer threads to one ACE task thread, which hands them to the owner
 * under the task lock. Enqueue wraps an object in a factory block and queues it; svc takes blocks
 * out and ProcessRawMessage dispatches on the type, then returns the block. The running flag,
 * raised by the thread itself and lowered by Stop after the join, decides whether new messages are
 * accepted. Activate has to come before the first message, and Stop before the owner goes away.
 */
#include "pyrn_task.h"

#include <ace/Guard_T.h>
#include <ace/Message_Block.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Time_Value.h>

#include "ecc_trace.h"

namespace {

using TaskGuard = ACE_Guard<ACE_Recursive_Thread_Mutex>;
using QueueGuard = ACE_Guard<ACE_Thread_Mutex>;

// Maps the types to small case values: 0x201 gives 1 and 0x203 gives 3. A new type needs low bits
// of its own, or dispatch would confuse it with another.
constexpr uint32_t kLowBits = 0xF;

}  // namespace

// The owner is referenced and not owned, so it must outlive the task; the lock is owned and
// deleted in the destructor.
CPyrnTask::CPyrnTask(CPyrnTaskOwner *owner)
    : owner_(owner), task_lock_(new ACE_Recursive_Thread_Mutex(ACE_TEXT("PyrnTaskLock")))
{
}

CPyrnTask::~CPyrnTask()
{
    if (running_.load())
        (void)Stop();
    // Freed last, because the task thread takes this lock for the messages it processes.
    delete task_lock_;
}

// The new thread raises running_ before it needs the task lock, so waiting for the flag with the
// lock held does not deadlock. A second call while the task runs answers false.
bool CPyrnTask::Activate()
{
    TaskGuard g(*task_lock_);
    if (!g.locked() || running_.load())
        return false;
    if (activate(THR_NEW_LWP | THR_JOINABLE, 1) != 0)
        return false;
    // The lock is held until the thread runs, so the first message is
    // processed only once Activate has returned.
    const ACE_Time_Value step(0, 50);
    // The limit counts requested sleep and not measured time: 100,000 steps of 50 microseconds
    // make 5000 ms, and the real wait can be longer.
    for (int waited_us = 0; !running_.load(); waited_us += 50) {
        if (waited_us >= kStartWaitMs * 1000) {
            // The thread has not run yet: it ends at this stop message
            // when it does, and Stop or the destructor joins it.
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "CPyrnTask::Activate: task thread not running after %d ms",
                     kStartWaitMs);
            if (CHostMsgFactory *f = CHostMsgFactory::Instance()) {
                if (ACE_Message_Block *b = f->GetMB()) {
                    b->base(nullptr, 0, ACE_Message_Block::DONT_DELETE);
                    b->msg_type(HOST_TASK_STOP);
                    if (putq(b) == -1)
                        f->ReturnMB(b);
                }
            }
            return false;
        }
        ACE_OS::sleep(step);
    }
    ACE_OS::sleep(step);
    return true;
}

// The queue lock covers the running check, the cap check and the queuing together. Stop clears the
// flag under the same lock, so a message is either queued early enough for Drain to find it or
// refused.
bool CPyrnTask::Enqueue(void *object, HostTaskMessageType type)
{
    QueueGuard g(queue_lock_);
    if (!running_.load())
        return false;
    // Packets and internal events each have a cap; timers and the stop
    // message have none (their number is bounded by their makers).
    std::atomic<size_t> *count = type == HOST_TASK_PACKET           ? &queued_packets_
                                 : type == HOST_TASK_INTERNAL_EVENT ? &queued_events_
                                                                    : nullptr;
    const size_t cap = type == HOST_TASK_PACKET ? kMaxQueuedPackets : kMaxQueuedEvents;
    // With 256 packets waiting, the next one is refused and stays the caller's. For timers and the
    // stop message the cap is computed but not used.
    if (count != nullptr && count->load() >= cap)
        return false;
    CHostMsgFactory *f = CHostMsgFactory::Instance();
    if (f == nullptr)
        return false;
    ACE_Message_Block *b = f->GetMB();
    if (b == nullptr)
        return false;
    // The block refers to the message object and never owns it.
    b->base(static_cast<char *>(object), 0, ACE_Message_Block::DONT_DELETE);
    b->msg_type(type);
    // Counted before it is queued, so the task's count never goes below 0.
    if (count != nullptr)
        ++*count;
    if (putq(b) == -1) {
        if (count != nullptr)
            --*count;
        f->ReturnMB(b);
        return false;
    }
    return true;
}

bool CPyrnTask::EnqueuePacket(CPyrnPacket *packet)
{
    return packet != nullptr && Enqueue(packet, HOST_TASK_PACKET);
}

bool CPyrnTask::EnqueueTimer(CPyrnTimerRecord *record)
{
    return record != nullptr && Enqueue(record, HOST_TASK_TIMER);
}

bool CPyrnTask::EnqueueInternalEvent(CPyrnInternalEventRecord *record)
{
    return record != nullptr && Enqueue(record, HOST_TASK_INTERNAL_EVENT);
}

// Messages ahead of the stop block are still processed. With no block to be had, it answers false
// without waiting and the task runs on. A task that is not running is still joined and drained,
// which covers a thread that started late.
bool CPyrnTask::Stop()
{
    bool result = true;
    if (running_.load()) {
        CHostMsgFactory *f = CHostMsgFactory::Instance();
        ACE_Message_Block *b = f != nullptr ? f->GetMB() : nullptr;
        if (b == nullptr)
            return false;
        b->base(nullptr, 0, ACE_Message_Block::DONT_DELETE);
        b->msg_type(HOST_TASK_STOP);
        result = putq(b) != -1;
        if (!result)
            f->ReturnMB(b);
    }
    (void)wait();
    // Taken after the join, so that producers are not held up while the thread finishes its queue.
    QueueGuard g(queue_lock_);
    running_.store(false);
    Drain();
    return result;
}

void CPyrnTask::Drain()
{
    CHostMsgFactory *f = CHostMsgFactory::Instance();
    // ACE takes this as an absolute time; zero is long past, so getq does not block.
    ACE_Time_Value now(ACE_Time_Value::zero);
    ACE_Message_Block *b = nullptr;
    while (!msg_queue()->is_empty() && getq(b, &now) != -1) {
        switch (b->msg_type() & kLowBits) {
        case HOST_TASK_PACKET & kLowBits:
            --queued_packets_;
            if (f != nullptr)
                f->ReturnPacket(reinterpret_cast<CPyrnPacket *>(b->base()));
            break;
        case HOST_TASK_TIMER & kLowBits:
            if (f != nullptr)
                f->ReturnTimer(reinterpret_cast<CPyrnTimerRecord *>(b->base()));
            break;
        case HOST_TASK_INTERNAL_EVENT & kLowBits:
            --queued_events_;
            CPyrnInternalEventRecord::Free(reinterpret_cast<CPyrnInternalEventRecord *>(b->base()));
            break;
        // A leftover stop block carries no object; just the block itself goes back.
        default: break;
        }
        if (f != nullptr)
            f->ReturnMB(b);
        else
            b->release();
    }
}

int CPyrnTask::svc()
{
    // Raised here and not in Activate, so the flag proves that the thread really runs.
    running_.store(true);
    for (;;) {
        ACE_Message_Block *b = nullptr;
        if (getq(b) == -1)
            return 0;
        if (!ProcessRawMessage(b))
            return 0;
    }
}

bool CPyrnTask::ProcessRawMessage(ACE_Message_Block *block)
{
    TaskGuard g(*task_lock_);
    if (!g.locked())
        return false;
    const uint32_t kind = block->msg_type() & kLowBits;
    // Counted out before the owner works on it, so a slow message no longer takes up a place under
    // the cap.
    if (kind == (HOST_TASK_PACKET & kLowBits))
        --queued_packets_;
    else if (kind == (HOST_TASK_INTERNAL_EVENT & kLowBits))
        --queued_events_;
    if (running_.load()) {
        switch (kind) {
        case HOST_TASK_PACKET & kLowBits: ProcessCommand(reinterpret_cast<CPyrnPacket *>(block->base())); break;
        case HOST_TASK_TIMER & kLowBits: ProcessTimer(reinterpret_cast<CPyrnTimerRecord *>(block->base())); break;
        case HOST_TASK_STOP & kLowBits: ProcessStop(); break;
        case HOST_TASK_INTERNAL_EVENT & kLowBits:
            ProcessInternalEvent(reinterpret_cast<CPyrnInternalEventRecord *>(block->base()));
            break;
        default: break;
        }
    }
    CHostMsgFactory *f = CHostMsgFactory::Instance();
    if (f == nullptr)
        return false;
    f->ReturnMB(block);
    // The stop message is the kind that makes svc leave its loop; an unknown type is ignored and
    // the thread goes on.
    return kind != (HOST_TASK_STOP & kLowBits);
}

void CPyrnTask::ProcessCommand(CPyrnPacket *packet)
{
    bool give_back = false;
    try {
        give_back = owner_->ProcessPacket(packet);
    } catch (...) {
        // Counted as kept: whatever threw may still hold the packet.
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "ProcessRawMessage:exception error");
        give_back = false;
    }
    if (give_back)
        if (CHostMsgFactory *f = CHostMsgFactory::Instance())
            f->ReturnPacket(packet);
}

void CPyrnTask::ProcessTimer(CPyrnTimerRecord *record)
{
    if (owner_->ProcessTimer(record))
        if (CHostMsgFactory *f = CHostMsgFactory::Instance())
            f->ReturnTimer(record);
}

void CPyrnTask::ProcessInternalEvent(CPyrnInternalEventRecord *record)
{
    if (owner_->ProcessInternalEvent(record))
        CPyrnInternalEventRecord::Free(record);
}

// Runs with the task lock held and takes the module lock second. A thread that holds the module
// lock must therefore not wait in Stop or for the task lock, or both would wait forever.
void CPyrnTask::ProcessStop()
{
    ACE_Guard<ACE_Recursive_Thread_Mutex> g(owner_->GetMutex());
    owner_->SetModuleState(0);
    owner_->DestroyThread();
}
