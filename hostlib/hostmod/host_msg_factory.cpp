/*
 * Supplies the message objects of the host modules' tasks from three free lists and holds the
 * lifetime of the one factory that owns them. Each list is a singly linked stack with its own lock
 * and count: a Get call pops the newest spare or allocates outside the lock, and the matching
 * Return call pushes the object back or frees it when the list is full. Internal events bypass the
 * lists because their size varies. Creation, hold counting and destruction of the factory run
 * under a separate lock that outlives it.
 */
#include "host_msg_factory.h"

#include <cerrno>
#include <cstring>
#include <new>

#include <ace/Guard_T.h>
#include <ace/Message_Block.h>

namespace {

// Guards the creation and destruction of the factory. Made when the
// library loads and never destroyed, so a module closing at process exit
// still finds it.
ACE_Recursive_Thread_Mutex &factory_lock()
{
    static ACE_Recursive_Thread_Mutex *lock = new ACE_Recursive_Thread_Mutex(ACE_TEXT("HostMessageFactoryLock"));
    return *lock;
}
// Forces the lock into being during static initialization; an initializer that runs earlier still
// gets it, since the function makes it on first call.
[[maybe_unused]] ACE_Recursive_Thread_Mutex &loaded = factory_lock();

using Guard = ACE_Guard<ACE_Recursive_Thread_Mutex>;

}  // namespace

// ---- Messages ----------------------------------------------------------------------------

void CPyrnPacket::Clear()
{
    // The wipe also zeroes the packet pointer, so that is set last. The list link is left alone.
    std::memset(&args_, 0, sizeof(args_));
    std::memset(buffer_, 0, sizeof(buffer_));
    args_.pkt_buf = buffer_;
}

bool CPyrnPacket::Copy(const args_packet *source)
{
    // A packet of exactly 1200 bytes still fits; 1201 is refused. A zero length needs no buffer.
    if (source == nullptr || source->pkt_len > kBufferSize || (source->pkt_len != 0 && source->pkt_buf == nullptr))
        return false;
    // The assignment brings the source's buffer pointer along, so it must be redirected before the
    // bytes are copied. Buffer bytes past the packet length keep their former content.
    args_ = *source;
    args_.pkt_buf = buffer_;
    if (source->pkt_len != 0)
        std::memcpy(buffer_, source->pkt_buf, source->pkt_len);
    return true;
}

CPyrnInternalEventRecord *CPyrnInternalEventRecord::Create(uint32_t facility, uint32_t channel, uint32_t code,
                                                           const void *data, uint32_t length)
{
    if (data == nullptr && length != 0)
        return nullptr;
    // Header and data share one allocation: 20 data bytes take 16 + 20 = 36, with the data
    // starting at offset 16.
    unsigned char *block = new (std::nothrow) unsigned char[sizeof(CPyrnInternalEventRecord) + length];
    if (block == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    // The defaulted constructor leaves the four words unset, so each is filled in here.
    auto *r = new (block) CPyrnInternalEventRecord;
    r->facility_ = facility;
    r->channel_ = channel;
    r->code_ = code;
    r->length_ = length;
    if (length != 0)
        std::memcpy(r->GetData(), data, length);
    return r;
}

void CPyrnInternalEventRecord::Free(CPyrnInternalEventRecord *record)
{
    if (record == nullptr)
        return;
    // Storage came from an array new of bytes, so the destructor is called by hand and the block
    // freed as that same array type.
    record->~CPyrnInternalEventRecord();
    delete[] reinterpret_cast<unsigned char *>(record);
}

// ---- The factory -------------------------------------------------------------------------

std::atomic<CHostMsgFactory *> CHostMsgFactory::m_pHostMsgFactory{nullptr};
int CHostMsgFactory::users_ = 0;

CHostMsgFactory::CHostMsgFactory()
    : mb_lock_(ACE_TEXT("MbMessageContainer")),
      packet_lock_(ACE_TEXT("PacketMessageContainer")),
      timer_lock_(ACE_TEXT("TimerMessageContainer"))
{
}

CHostMsgFactory::~CHostMsgFactory()
{
    // No list lock is taken, as nobody may use the factory any more. Each block is unlinked before
    // its release, which would otherwise release the rest of the chain too.
    while (mbs_ != nullptr) {
        ACE_Message_Block *b = mbs_;
        mbs_ = b->cont();
        b->cont(nullptr);
        b->release();
    }
    while (packets_ != nullptr) {
        CPyrnPacket *p = packets_;
        packets_ = p->next();
        delete p;
    }
    while (timers_ != nullptr) {
        CPyrnTimerRecord *t = timers_;
        timers_ = t->next();
        delete t;
    }
}

CHostMsgFactory *CHostMsgFactory::Instance()
{
    CHostMsgFactory *f = m_pHostMsgFactory.load(std::memory_order_acquire);
    if (f != nullptr)
        return f;
    Guard g(factory_lock());
    // Another thread may have created the factory while this one waited for the lock.
    f = m_pHostMsgFactory.load(std::memory_order_relaxed);
    if (f == nullptr) {
        f = new (std::nothrow) CHostMsgFactory;
        if (f == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        m_pHostMsgFactory.store(f, std::memory_order_release);
    }
    return f;
}

CHostMsgFactory *CHostMsgFactory::Acquire()
{
    Guard g(factory_lock());
    // Instance may take the same lock again, which works because it is recursive. A null result
    // adds no hold, so it must not be paired with CloseSingleton.
    CHostMsgFactory *f = Instance();
    if (f != nullptr)
        ++users_;
    return f;
}

void CHostMsgFactory::CloseSingleton()
{
    Guard g(factory_lock());
    // With two holders the first close leaves 1 and returns; the second reaches 0 and deletes. At
    // 0 already, the count stays put and the delete still runs, harmless on null.
    if (users_ > 0 && --users_ > 0)
        return;
    delete m_pHostMsgFactory.exchange(nullptr, std::memory_order_acq_rel);
}

bool CHostMsgFactory::Exists() { return m_pHostMsgFactory.load(std::memory_order_acquire) != nullptr; }

ACE_Message_Block *CHostMsgFactory::GetMB()
{
    {
        Guard g(mb_lock_);
        if (mbs_ != nullptr) {
            // Only the links are reset on recycling, so the block may still carry its previous
            // data pointers and type for the taker to replace.
            ACE_Message_Block *b = mbs_;
            mbs_ = b->cont();
            b->cont(nullptr);
            --mb_count_;
            return b;
        }
    }
    // A block that refers to data it does not own (it never frees it).
    ACE_Message_Block *b = nullptr;
    try {
        b = new (std::nothrow) ACE_Message_Block(static_cast<const char *>(nullptr), 0);
    } catch (...) {
        b = nullptr;
    }
    if (b == nullptr)
        errno = ENOMEM;
    return b;
}

void CHostMsgFactory::ReturnMB(ACE_Message_Block *block)
{
    if (block == nullptr)
        return;
    {
        Guard g(mb_lock_);
        // The 512th spare is kept; a block returned after that is released, outside the lock.
        if (mb_count_ < kMaxSpares) {
            block->next(nullptr);
            block->prev(nullptr);
            block->cont(mbs_);
            mbs_ = block;
            ++mb_count_;
            return;
        }
    }
    block->release();
}

CPyrnPacket *CHostMsgFactory::GetPacket()
{
    {
        Guard g(packet_lock_);
        if (packets_ != nullptr) {
            CPyrnPacket *p = packets_;
            packets_ = p->next();
            p->next(nullptr);
            --packet_count_;
            return p;
        }
    }
    CPyrnPacket *p = new (std::nothrow) CPyrnPacket;
    if (p == nullptr)
        errno = ENOMEM;
    return p;
}

void CHostMsgFactory::ReturnPacket(CPyrnPacket *packet)
{
    if (packet == nullptr)
        return;
    {
        Guard g(packet_lock_);
        if (packet_count_ < kMaxSpares) {
            // Cleaning on return means GetPacket hands out a blank packet whether it is new or
            // recycled.
            packet->Clear();
            packet->next(packets_);
            packets_ = packet;
            ++packet_count_;
            return;
        }
    }
    delete packet;
}

CPyrnTimerRecord *CHostMsgFactory::GetTimer()
{
    {
        Guard g(timer_lock_);
        if (timers_ != nullptr) {
            CPyrnTimerRecord *t = timers_;
            timers_ = t->next();
            t->next(nullptr);
            --timer_count_;
            return t;
        }
    }
    CPyrnTimerRecord *t = new (std::nothrow) CPyrnTimerRecord;
    if (t == nullptr)
        errno = ENOMEM;
    return t;
}

void CHostMsgFactory::ReturnTimer(CPyrnTimerRecord *record)
{
    if (record == nullptr)
        return;
    {
        Guard g(timer_lock_);
        if (timer_count_ < kMaxSpares) {
            // Target, ID and context are not reset, so whoever takes a recycled record must set
            // them all.
            record->next(timers_);
            timers_ = record;
            ++timer_count_;
            return;
        }
    }
    delete record;
}

size_t CHostMsgFactory::SpareMBs()
{
    // The figure can be outdated as soon as the lock is dropped.
    Guard g(mb_lock_);
    return mb_count_;
}

size_t CHostMsgFactory::SparePackets()
{
    Guard g(packet_lock_);
    return packet_count_;
}

size_t CHostMsgFactory::SpareTimers()
{
    Guard g(timer_lock_);
    return timer_count_;
}
