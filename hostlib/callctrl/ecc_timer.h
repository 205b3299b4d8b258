// Call-control timer service: one-shot timers of a process, named by a
// nonzero 32-bit id, on one timer thread over a timer heap.
//
// An expiry never runs call-control code on the timer thread. A trunk-port
// timer becomes a host-control EVENT ALERT packet (CONTEXT_ID = the call
// reference, CHANNEL = the port's slot, ALERT_VALUE = the timer id) sent
// to the board module's own session, so that the module's event thread
// handles it like any other event; a host-module timer is queued to the
// host module's task.
#ifndef PYRN_CALLCTRL_ECC_TIMER_H
#define PYRN_CALLCTRL_ECC_TIMER_H

#include <ace/Event_Handler.h>
#include <ace/Timer_Heap.h>
#include <ace/Timer_Queue_Adapters.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "tovk_types.h"

class CHostModule;

// Channel of the module wake-up alert of StopBoard.
constexpr uint32_t ECC_TIMER_WAKEUP_SLOT = 0xBBBB;
// The failure answer of CreateTimer when no handler can be allocated.
constexpr uint32_t ECC_TIMER_NO_MEMORY = 0xFFFFFFFFu;

// Expiry of a timer armed at `now`: whole seconds of the duration, and the
// rest in microseconds.
ACE_Time_Value ecc_timer_expiry(const ACE_Time_Value &now, uint32_t duration_ms);

class CEccTimer {
public:
    // The service, created on first use; null when it cannot be created
    // (errno ENOMEM).
    static CEccTimer *Instance();
    // Ends the service: its thread, its session and every armed timer.
    static void CloseSingleton();
    // The running service or null, without creating one.
    static CEccTimer *Current();

    // A trunk-port timer. Returns the new id (never 0 nor 0xFFFFFFFF), 0
    // when the timer queue refuses the entry or the lock cannot be taken,
    // and 0xFFFFFFFF (-1) with errno ENOMEM when no handler can be made.
    uint32_t CreateTimer(uint32_t duration_ms, uint32_t slot, uint32_t module, m_tovk_addr address, uint32_t cref);
    // A host-module timer.
    uint32_t CreateTimer(uint32_t duration_ms, uint32_t a, uint32_t b, CHostModule *host_module, void *call_record);
    // Cancels an armed timer: true when the expiry will not be delivered;
    // an unknown or fired id only traces (false).
    bool DeleteTimer(uint32_t id);
    // Cancels every timer of a host module that is going; once it returns,
    // no expiry of the module is being delivered and none will be.
    void ForgetHostModule(const CHostModule *host_module);
    // The service's own driver session (null when it could not be attached).
    LINE_STRUCT *GetLP() const { return lp_; }

    // Number of armed timers.
    size_t ArmedCount();
    // Whether the timer thread runs. A service whose thread did not start
    // arms nothing: an armed timer would never expire.
    bool IsRunning() const { return running_; }
    // Test hook: the value the id counter holds (the next id is one above).
    void SetIdCounterForTest(uint32_t value) { counter_.store(value); }
    // Test hook: the timer thread of services created from now on fails to
    // start, as when the system refuses a new thread.
    static void SetThreadStartFailsForTest(bool fail);

    class Handler;

private:
    CEccTimer();
    ~CEccTimer();
    CEccTimer(const CEccTimer &) = delete;
    CEccTimer &operator=(const CEccTimer &) = delete;

    bool StartTimer();
    void ShutdownTimer();
    // Unlinks the record of id and gives its queue id (-1 while it is being
    // armed); false when there is none.
    bool RemoveTimerRec(uint32_t id, long *queue_id);
    uint32_t Arm(Handler *h, uint32_t duration_ms);
    uint32_t NextId();
    void Expired(Handler *h);
    void FreeArmed();
    void ProcessEccTimer(const Handler &h);

    struct Record {
        long queue_id;
        Handler *handler;
    };

    using Adapter = ACE_Thread_Timer_Queue_Adapter<ACE_Timer_Heap>;
    Adapter adapter_;
    std::atomic<uint32_t> counter_{0};
    // Armed timers by id: the record list of the service, indexed.
    std::mutex records_mutex_;
    std::unordered_map<uint32_t, Record> records_;
    // Held while a host module's expiry is taken and delivered, so that a
    // module's going waits for a delivery under way (taken before
    // records_mutex_).
    std::mutex delivery_mutex_;
    LINE_STRUCT *lp_ = nullptr;
    bool running_ = false;  // set once, before the service is published

    friend class Handler;
};

#endif
