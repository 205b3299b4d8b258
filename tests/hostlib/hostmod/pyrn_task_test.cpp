// The host module's message task and the message factory: the order in
// which messages reach the owner, the stop message and what is queued
// behind it, what goes back to the factory, and the factory's lifetime
// across the host modules that hold it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <ace/Message_Block.h>

#include "host_msg_factory.h"
#include "pyrn_task.h"

namespace {

using namespace std::chrono_literals;

// A host module as the task sees it: records what it is handed, answers
// packets as told, can hold the task on a gate.
class Owner : public CPyrnTaskOwner {
public:
    bool ProcessPacket(CPyrnPacket *p) override
    {
        const uint32_t tag = p->GetPacket()->specifier;
        {
            std::unique_lock<std::mutex> l(m_);
            seen_.push_back("packet " + std::to_string(tag));
            threads_.push_back(std::this_thread::get_id());
            cv_.notify_all();
            cv_.wait_for(l, 10s, [this] { return !held_; });
        }
        if (tag == kThrow)
            throw std::runtime_error("facility failure");
        return tag != kKeep;
    }
    bool ProcessInternalEvent(CPyrnInternalEventRecord *r) override
    {
        note("event " + std::to_string(r->GetCode()) + " " +
             std::string(reinterpret_cast<const char *>(r->GetData()), r->GetLength()));
        return true;
    }
    bool ProcessTimer(CPyrnTimerRecord *r) override
    {
        note("timer " + std::to_string(r->GetID()));
        return true;
    }
    ACE_Recursive_Thread_Mutex &GetMutex() override { return lock_; }
    void SetModuleState(int s) override
    {
        // the module lock is held while the stop message sets the state:
        // another thread cannot take it
        bool held = false;
        std::thread probe([&] {
            held = lock_.tryacquire() == -1;
            if (!held)
                lock_.release();
        });
        probe.join();
        note("state " + std::to_string(s) + (held ? " locked" : " unlocked"));
    }
    void DestroyThread() override { note("destroy"); }

    void hold()
    {
        std::lock_guard<std::mutex> l(m_);
        held_ = true;
    }
    void release()
    {
        std::lock_guard<std::mutex> l(m_);
        held_ = false;
        cv_.notify_all();
    }
    // Waits (bounded) until n things were seen.
    bool wait_seen(size_t n)
    {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, 10s, [&] { return seen_.size() >= n; });
    }
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> l(m_);
        return seen_;
    }
    std::vector<std::thread::id> threads()
    {
        std::lock_guard<std::mutex> l(m_);
        return threads_;
    }

    static constexpr uint32_t kKeep = 77, kThrow = 88;

private:
    void note(const std::string &s)
    {
        std::lock_guard<std::mutex> l(m_);
        seen_.push_back(s);
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    std::vector<std::string> seen_;
    std::vector<std::thread::id> threads_;
    ACE_Recursive_Thread_Mutex lock_;
};

class TaskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        factory = CHostMsgFactory::Acquire();
        ASSERT_NE(factory, nullptr);
    }
    void TearDown() override
    {
        task.reset();
        CHostMsgFactory::CloseSingleton();
        EXPECT_FALSE(CHostMsgFactory::Exists());
    }
    CPyrnPacket *packet(uint32_t tag)
    {
        CPyrnPacket *p = factory->GetPacket();
        p->GetPacket()->specifier = tag;
        return p;
    }

    CHostMsgFactory *factory = nullptr;
    Owner owner;
    std::unique_ptr<CPyrnTask> task{new CPyrnTask(&owner)};
};

TEST_F(TaskTest, QueuingNeedsARunningTask)
{
    CPyrnPacket *p = packet(1);
    CPyrnTimerRecord *t = factory->GetTimer();
    CPyrnInternalEventRecord *e = CPyrnInternalEventRecord::Create(19, 1, 1, "x", 1);
    EXPECT_FALSE(task->EnqueuePacket(p));
    EXPECT_FALSE(task->EnqueueTimer(t));
    EXPECT_FALSE(task->EnqueueInternalEvent(e));
    EXPECT_EQ(task->Queued(), 0u);
    EXPECT_TRUE(task->Stop()) << "a task that never ran stops at once";
    EXPECT_EQ(task->Queued(), 0u) << "nothing queued by that stop";
    ASSERT_TRUE(task->Activate());
    EXPECT_FALSE(task->Activate()) << "already running";
    ASSERT_TRUE(task->Stop());
    EXPECT_FALSE(task->IsRunning());
    // after the stop the objects are still the caller's
    EXPECT_FALSE(task->EnqueuePacket(p));
    EXPECT_FALSE(task->EnqueueTimer(t));
    EXPECT_FALSE(task->EnqueueInternalEvent(e));
    factory->ReturnPacket(p);
    factory->ReturnTimer(t);
    CPyrnInternalEventRecord::Free(e);
    EXPECT_EQ(owner.seen(), (std::vector<std::string>{"state 0 locked", "destroy"}));
}

TEST_F(TaskTest, MessagesReachTheOwnerInOrderOnOneThread)
{
    ASSERT_TRUE(task->Activate());
    CPyrnPacket *first = packet(1), *second = packet(2);
    ASSERT_TRUE(task->EnqueuePacket(first));
    CPyrnTimerRecord *t = factory->GetTimer();
    t->SetTarget(19, 1);
    t->SetID(42);
    ASSERT_TRUE(task->EnqueueTimer(t));
    ASSERT_TRUE(task->EnqueueInternalEvent(CPyrnInternalEventRecord::Create(19, 1, 2, "abc", 3)));
    ASSERT_TRUE(task->EnqueuePacket(second));
    ASSERT_TRUE(owner.wait_seen(4));
    ASSERT_TRUE(task->Stop());
    EXPECT_EQ(owner.seen(), (std::vector<std::string>{"packet 1", "timer 42", "event 2 abc", "packet 2",
                                                      "state 0 locked", "destroy"}));
    const auto threads = owner.threads();
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads[0], threads[1]);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    // both packets and the timer record went back; the event was freed
    // (the sanitizer tree finds it otherwise)
    EXPECT_EQ(factory->SparePackets(), 2u);
    EXPECT_EQ(factory->SpareTimers(), 1u);
}

// The stop message queued behind two packets: both are processed, then
// the thread ends; what is queued behind the stop is given back unprocessed.
TEST_F(TaskTest, WhatIsQueuedBehindTheStopIsGivenBackUnprocessed)
{
    ASSERT_TRUE(task->Activate());
    owner.hold();
    ASSERT_TRUE(task->EnqueuePacket(packet(1)));
    ASSERT_TRUE(owner.wait_seen(1)) << "packet 1 is being processed, held";
    ASSERT_TRUE(task->EnqueuePacket(packet(2)));
    bool stopped = false;
    std::thread stopper([&] { stopped = task->Stop(); });
    // bounded: the stop message lands behind packet 2
    for (int i = 0; i < 10000 && task->Queued() < 2; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(task->Queued(), 2u);
    CPyrnPacket *late = packet(3);
    CPyrnTimerRecord *late_timer = factory->GetTimer();
    late_timer->SetID(9);
    ASSERT_TRUE(task->EnqueuePacket(late)) << "the task still runs";
    ASSERT_TRUE(task->EnqueueTimer(late_timer));
    ASSERT_TRUE(task->EnqueueInternalEvent(CPyrnInternalEventRecord::Create(19, 1, 5, "late", 4)));
    const size_t spare_packets = factory->SparePackets();
    owner.release();
    stopper.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(owner.seen(), (std::vector<std::string>{"packet 1", "packet 2", "state 0 locked", "destroy"}));
    EXPECT_EQ(task->Queued(), 0u);
    EXPECT_EQ(factory->SparePackets(), spare_packets + 3) << "packets 1 and 2 processed, the late one given back";
    CPyrnPacket *again = factory->GetPacket();
    EXPECT_EQ(again, late) << "last in, first out";
    EXPECT_EQ(again->GetPacket()->specifier, 0u) << "cleared";
    factory->ReturnPacket(again);
    EXPECT_EQ(factory->SpareTimers(), 1u);
}

TEST_F(TaskTest, PacketsGoBackOnlyWhenTheOwnerIsDoneWithThem)
{
    ASSERT_TRUE(task->Activate());
    CPyrnPacket *kept = packet(Owner::kKeep);
    CPyrnPacket *thrown = packet(Owner::kThrow);
    CPyrnPacket *done = packet(5);
    ASSERT_TRUE(task->EnqueuePacket(kept));
    ASSERT_TRUE(task->EnqueuePacket(thrown));
    ASSERT_TRUE(task->EnqueuePacket(done));
    ASSERT_TRUE(owner.wait_seen(3));
    ASSERT_TRUE(task->Stop());
    EXPECT_EQ(owner.seen().size(), 5u) << "the exception did not end the task";
    EXPECT_EQ(factory->SparePackets(), 1u) << "only the packet the owner answered true for";
    CPyrnPacket *back = factory->GetPacket();
    EXPECT_EQ(back, done);
    EXPECT_EQ(back->GetPacket()->specifier, 0u);
    factory->ReturnPacket(back);
    // the kept ones are the owner's (here the test's) to give back
    factory->ReturnPacket(kept);
    factory->ReturnPacket(thrown);
}

TEST_F(TaskTest, ATaskRunsAgainAfterItsStopAndItsDestructorStopsIt)
{
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(task->Activate()) << round;
        ASSERT_TRUE(task->EnqueuePacket(packet(uint32_t(round))));
        ASSERT_TRUE(task->Stop()) << round;
    }
    ASSERT_TRUE(task->Activate());
    task.reset();  // stops the running task
    EXPECT_EQ(owner.seen().size(), 3u * 3u + 2u);
}

// A peer that sends faster than the task works cannot make the queue, and
// the packets in it, grow without bound: past the cap a packet is refused
// (it stays the caller's, who gives it back) until the task catches up.
TEST_F(TaskTest, PacketsPastTheQueueCapAreRefusedUntilTheTaskCatchesUp)
{
    ASSERT_TRUE(task->Activate());
    owner.hold();
    ASSERT_TRUE(task->EnqueuePacket(packet(1)));
    ASSERT_TRUE(owner.wait_seen(1)) << "packet 1 is being processed, held: it is no longer queued";
    for (size_t i = 0; i < CPyrnTask::kMaxQueuedPackets; ++i)
        ASSERT_TRUE(task->EnqueuePacket(packet(2))) << i;
    CPyrnPacket *over = packet(3);
    EXPECT_FALSE(task->EnqueuePacket(over)) << "the queue holds its cap of packets";
    // other messages still pass: a timer expiry is not held back by packets
    CPyrnTimerRecord *t = factory->GetTimer();
    t->SetID(6);
    EXPECT_TRUE(task->EnqueueTimer(t));
    EXPECT_EQ(task->Queued(), CPyrnTask::kMaxQueuedPackets + 1);
    owner.release();
    ASSERT_TRUE(owner.wait_seen(CPyrnTask::kMaxQueuedPackets + 2));
    EXPECT_TRUE(task->EnqueuePacket(over)) << "room again once the task has taken the packets";
    ASSERT_TRUE(owner.wait_seen(CPyrnTask::kMaxQueuedPackets + 3));
    ASSERT_TRUE(task->Stop());
}

// Internal events (the SIP library's, each a heap block) are capped the
// same way: past the cap the queue refuses them (the caller keeps the
// record and retries), so a library that reports faster than the task
// works holds its events itself instead of growing the queue.
TEST_F(TaskTest, InternalEventsPastTheirCapAreRefusedUntilTheTaskCatchesUp)
{
    ASSERT_TRUE(task->Activate());
    owner.hold();
    ASSERT_TRUE(task->EnqueuePacket(packet(1)));
    ASSERT_TRUE(owner.wait_seen(1));
    for (size_t i = 0; i < CPyrnTask::kMaxQueuedEvents; ++i)
        ASSERT_TRUE(task->EnqueueInternalEvent(CPyrnInternalEventRecord::Create(19, 1, 1, "e", 1))) << i;
    CPyrnInternalEventRecord *over = CPyrnInternalEventRecord::Create(19, 1, 1, "o", 1);
    EXPECT_FALSE(task->EnqueueInternalEvent(over));
    EXPECT_TRUE(task->EnqueuePacket(packet(2))) << "packets have a cap of their own";
    owner.release();
    ASSERT_TRUE(owner.wait_seen(CPyrnTask::kMaxQueuedEvents + 2));
    EXPECT_TRUE(task->EnqueueInternalEvent(over));
    ASSERT_TRUE(owner.wait_seen(CPyrnTask::kMaxQueuedEvents + 3));
    ASSERT_TRUE(task->Stop());
}

// ---- Messages and the factory ----------------------------------------------------------

TEST(HostMessages, PacketCopyTakesAtMostTheBuffer)
{
    std::vector<unsigned char> bytes(1201, 0xA5);
    struct Case {
        uint32_t length;
        bool ok;
    } cases[] = {{1201, false}, {1200, true}, {1, true}, {0, true}, {0xFFFFFFFFu, false}};
    for (const Case &c : cases) {
        CPyrnPacket p;
        args_packet src;
        std::memset(&src, 0, sizeof src);
        src.pkt_buf = bytes.data();
        src.pkt_len = c.length;
        src.specifier = 33;
        EXPECT_EQ(p.Copy(&src), c.ok) << c.length;
        args_packet *a = p.GetPacket();
        EXPECT_NE(a->pkt_buf, bytes.data()) << "always the own buffer";
        if (!c.ok) {
            EXPECT_EQ(a->specifier, 0u) << c.length << ": nothing changed";
            continue;
        }
        EXPECT_EQ(a->specifier, 33u);
        EXPECT_EQ(a->pkt_len, c.length);
        if (c.length != 0) {
            EXPECT_EQ(a->pkt_buf[0], 0xA5);
            EXPECT_EQ(a->pkt_buf[c.length - 1], 0xA5);
        }
    }
    CPyrnPacket p;
    args_packet none;
    std::memset(&none, 0, sizeof none);
    none.pkt_len = 10;
    EXPECT_FALSE(p.Copy(&none)) << "a length without bytes";
    EXPECT_FALSE(p.Copy(nullptr));
}

TEST(HostMessages, InternalEventRecordCopiesItsData)
{
    const char data[] = "library event";
    CPyrnInternalEventRecord *r = CPyrnInternalEventRecord::Create(19, 3, 1, data, sizeof data);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->GetFacility(), 19u);
    EXPECT_EQ(r->GetChannel(), 3u);
    EXPECT_EQ(r->GetCode(), 1u);
    ASSERT_EQ(r->GetLength(), sizeof data);
    EXPECT_NE(static_cast<const void *>(r->GetData()), static_cast<const void *>(data));
    EXPECT_STREQ(reinterpret_cast<const char *>(r->GetData()), data);
    CPyrnInternalEventRecord::Free(r);
    CPyrnInternalEventRecord *empty = CPyrnInternalEventRecord::Create(19, 1, 2, nullptr, 0);
    ASSERT_NE(empty, nullptr);
    CPyrnInternalEventRecord::Free(empty);
    EXPECT_EQ(CPyrnInternalEventRecord::Create(19, 1, 2, nullptr, 4), nullptr);
}

TEST(HostMessages, FreeListsGiveBackWhatWasReturned)
{
    CHostMsgFactory *f = CHostMsgFactory::Acquire();
    ASSERT_NE(f, nullptr);
    CPyrnPacket *p = f->GetPacket();
    p->GetPacket()->specifier = 7;
    p->GetPacket()->pkt_buf[0] = 1;
    f->ReturnPacket(p);
    CPyrnPacket *q = f->GetPacket();
    EXPECT_EQ(q, p);
    EXPECT_EQ(q->GetPacket()->specifier, 0u);
    EXPECT_EQ(q->GetPacket()->pkt_buf[0], 0u);
    f->ReturnPacket(q);
    CPyrnTimerRecord *t = f->GetTimer();
    int context = 0;
    t->SetTarget(19, 2);
    t->SetID(5);
    t->SetContext(&context);
    f->ReturnTimer(t);
    CPyrnTimerRecord *u = f->GetTimer();
    EXPECT_EQ(u, t);
    uint32_t fac = 0, ch = 0;
    u->GetTarget(&fac, &ch);
    EXPECT_EQ(fac, 19u);
    EXPECT_EQ(ch, 2u);
    EXPECT_EQ(u->GetID(), 5u);
    EXPECT_EQ(u->GetContext(), &context) << "a timer record keeps its old contents";
    f->ReturnTimer(u);
    ACE_Message_Block *b = f->GetMB();
    ASSERT_NE(b, nullptr);
    f->ReturnMB(b);
    EXPECT_EQ(f->GetMB(), b);
    f->ReturnMB(b);
    CHostMsgFactory::CloseSingleton();
}

// The free lists keep a bounded number of spares: a burst of packets that
// went back leaves no more than the cap behind.
TEST(HostMessages, FreeListsKeepAtMostTheirCapOfSpares)
{
    CHostMsgFactory *f = CHostMsgFactory::Acquire();
    ASSERT_NE(f, nullptr);
    const size_t n = CHostMsgFactory::kMaxSpares + 5;
    std::vector<CPyrnPacket *> packets;
    std::vector<CPyrnTimerRecord *> timers;
    std::vector<ACE_Message_Block *> blocks;
    for (size_t i = 0; i < n; ++i) {
        packets.push_back(f->GetPacket());
        timers.push_back(f->GetTimer());
        blocks.push_back(f->GetMB());
    }
    for (size_t i = 0; i < n; ++i) {
        f->ReturnPacket(packets[i]);
        f->ReturnTimer(timers[i]);
        f->ReturnMB(blocks[i]);
    }
    EXPECT_EQ(f->SparePackets(), CHostMsgFactory::kMaxSpares);
    EXPECT_EQ(f->SpareTimers(), CHostMsgFactory::kMaxSpares);
    EXPECT_EQ(f->SpareMBs(), CHostMsgFactory::kMaxSpares);
    CHostMsgFactory::CloseSingleton();
}

// Two host modules share the factory: the first to go leaves it (and the
// spare objects) to the other; the last one's close destroys it.
TEST(HostMessages, FactoryLivesUntilItsLastModuleCloses)
{
    ASSERT_FALSE(CHostMsgFactory::Exists());
    CHostMsgFactory *a = CHostMsgFactory::Acquire();
    CHostMsgFactory *b = CHostMsgFactory::Acquire();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    Owner owner;
    CPyrnTask task(&owner);
    ASSERT_TRUE(task.Activate());
    a->ReturnPacket(a->GetPacket());
    CHostMsgFactory::CloseSingleton();  // the first module goes
    ASSERT_TRUE(CHostMsgFactory::Exists());
    EXPECT_EQ(CHostMsgFactory::Instance(), b);
    EXPECT_EQ(b->SparePackets(), 1u);
    CPyrnPacket *p = b->GetPacket();
    p->GetPacket()->specifier = 4;
    ASSERT_TRUE(task.EnqueuePacket(p));
    ASSERT_TRUE(owner.wait_seen(1));
    ASSERT_TRUE(task.Stop());
    CHostMsgFactory::CloseSingleton();
    EXPECT_FALSE(CHostMsgFactory::Exists());
}

}  // namespace
