// The messages of a host module's message task and the process-wide
// factory that supplies and recycles them.
//
// Every piece of work of a host module reaches its one task thread as a
// message: a copy of a received board packet (CPyrnPacket), a timer expiry
// (CPyrnTimerRecord) or an internal event (CPyrnInternalEventRecord, one heap
// block per event). Message blocks, packet copies and timer records come
// from free lists of CHostMsgFactory and go back there, so the steady state
// allocates nothing. The factory is shared by all host modules of the
// process: each module acquires it once and closes it once, and the last
// close destroys it with every spare object.
#ifndef PYRN_HOSTMOD_HOST_MSG_FACTORY_H
#define PYRN_HOSTMOD_HOST_MSG_FACTORY_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <ace/Recursive_Thread_Mutex.h>

#include "pyrn_export.h"
#include "tovk_pkt.h"

class ACE_Message_Block;

// The task's copy of one received board packet.
class PYRN_API CPyrnPacket {
public:
    static constexpr uint32_t kBufferSize = 1200;

    CPyrnPacket() { Clear(); }
    // Zeroes the argument block and the buffer; the argument block's packet
    // pointer refers to the own buffer.
    void Clear();
    // Copies a received argument block and its packet bytes; false (nothing
    // changed) for a packet longer than the buffer or without bytes.
    bool Copy(const args_packet *source);
    args_packet *GetPacket() { return &args_; }
    CPyrnPacket *next() const { return next_; }
    void next(CPyrnPacket *p) { next_ = p; }

private:
    args_packet args_;
    unsigned char buffer_[kBufferSize];
    CPyrnPacket *next_ = nullptr;
};

// A timer expiry for a facility channel of a host module.
class PYRN_API CPyrnTimerRecord {
public:
    void GetTarget(uint32_t *facility, uint32_t *channel) const
    {
        *facility = facility_;
        *channel = channel_;
    }
    void SetTarget(uint32_t facility, uint32_t channel)
    {
        facility_ = facility;
        channel_ = channel;
    }
    uint32_t GetID() const { return id_; }
    void SetID(uint32_t id) { id_ = id; }
    void *GetContext() const { return context_; }
    void SetContext(void *context) { context_ = context; }
    CPyrnTimerRecord *next() const { return next_; }
    void next(CPyrnTimerRecord *r) { next_ = r; }

private:
    uint32_t facility_ = 0;
    uint32_t channel_ = 0;
    uint32_t id_ = 0;
    void *context_ = nullptr;  // the object the timer was started for
    CPyrnTimerRecord *next_ = nullptr;
};

// One internal event: four 32-bit words (facility, channel, code, data
// length) followed by a copy of the data, in one heap block that the task
// frees once the event is processed.
class PYRN_API CPyrnInternalEventRecord {
public:
    // Null when the block cannot be had (errno ENOMEM) or for data null
    // with a non-zero length.
    static CPyrnInternalEventRecord *Create(uint32_t facility, uint32_t channel, uint32_t code, const void *data,
                                            uint32_t length);
    static void Free(CPyrnInternalEventRecord *record);

    uint32_t GetFacility() const { return facility_; }
    uint32_t GetChannel() const { return channel_; }
    uint32_t GetCode() const { return code_; }
    uint32_t GetLength() const { return length_; }
    unsigned char *GetData() { return reinterpret_cast<unsigned char *>(this + 1); }

private:
    CPyrnInternalEventRecord() = default;
    uint32_t facility_;
    uint32_t channel_;
    uint32_t code_;
    uint32_t length_;
};
static_assert(sizeof(CPyrnInternalEventRecord) == 16, "four header words before the data");

class PYRN_API CHostMsgFactory {
public:
    // Spare objects each free list keeps at most; what goes back beyond
    // it is freed, so a burst leaves no lasting growth.
    static constexpr size_t kMaxSpares = 512;

    // The factory, created on first use; null (errno ENOMEM) when it cannot
    // be made.
    static CHostMsgFactory *Instance();
    // A host module's hold on the factory: Acquire once when it is made,
    // CloseSingleton once when it goes. The last CloseSingleton (or one
    // while nobody holds it) destroys the factory with its spare objects;
    // no task of the process may still use it then.
    static CHostMsgFactory *Acquire();
    static void CloseSingleton();
    // Whether the factory exists now (it is not created by asking).
    static bool Exists();

    ACE_Message_Block *GetMB();
    void ReturnMB(ACE_Message_Block *block);
    CPyrnPacket *GetPacket();
    void ReturnPacket(CPyrnPacket *packet);
    CPyrnTimerRecord *GetTimer();
    void ReturnTimer(CPyrnTimerRecord *record);

    // Spare objects on each list (for tests and figures).
    size_t SpareMBs();
    size_t SparePackets();
    size_t SpareTimers();

    CHostMsgFactory(const CHostMsgFactory &) = delete;
    CHostMsgFactory &operator=(const CHostMsgFactory &) = delete;

private:
    CHostMsgFactory();
    ~CHostMsgFactory();

    // A spare message block on the list, linked through its continuation.
    ACE_Recursive_Thread_Mutex mb_lock_;
    ACE_Message_Block *mbs_ = nullptr;
    size_t mb_count_ = 0;
    ACE_Recursive_Thread_Mutex packet_lock_;
    CPyrnPacket *packets_ = nullptr;
    size_t packet_count_ = 0;
    ACE_Recursive_Thread_Mutex timer_lock_;
    CPyrnTimerRecord *timers_ = nullptr;
    size_t timer_count_ = 0;

    static std::atomic<CHostMsgFactory *> m_pHostMsgFactory;
    static int users_;  // host modules holding the factory
};

#endif
