// Call-control timer service on ACE's thread timer-queue adapter.
//
// The timer records have a lock of their own. The timer queue holds its own
// lock while it calls an expiring handler, and cancelling takes that lock;
// so the record lock is never held while the queue is called, and an
// expiry takes only the record lock: no order of the two locks can deadlock.
// An expiry and a cancellation of the same timer race for the record:
// whichever removes it first wins. A cancellation that wins while the
// expiry is already being dispatched finds no queue entry; that expiry then
// finds no record, delivers nothing and frees the handler. A record is
// entered before its timer is scheduled, so even a timer of 0 ms finds it.
#include "ecc_timer.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Thread_Manager.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "ecc_packet.h"
#include "ecc_trace.h"
#include "hostmod.h"
#include "tovk_line.h"
#include "tovk_pkt.h"

namespace {

constexpr uint32_t kHostCtrlAlert = 2;
constexpr uint32_t kTagAlertValue = 2;
constexpr uint32_t kTagContextId = 3;
constexpr uint32_t kTagChannel = 14;
constexpr uint8_t kTimerSessionModule = 240;

std::mutex g_create_mutex;
std::atomic<CEccTimer *> g_timer{nullptr};
std::atomic<bool> g_thread_start_fails{false};

}  // namespace

// One armed timer; owned by the timer queue until it fires or is cancelled.
class CEccTimer::Handler : public ACE_Event_Handler {
public:
    Handler(CEccTimer *service, const ACE_Time_Value &expiry) : service_(service), expiry_(expiry) {}
    ~Handler() override = default;

    int handle_timeout(const ACE_Time_Value &, const void *) override
    {
        // The service frees this handler; nothing of it is used after.
        service_->Expired(this);
        return 0;
    }

    CEccTimer *service_;
    ACE_Time_Value expiry_;
    int kind = 0;            // 0 trunk-port timer, 1 host-module timer
    uint32_t a = 0;          // slot (or 0xBBBB), or the first target value
    uint32_t b = 0;          // module number (traced), or the second target value
    m_tovk_addr address{};   // trunk-port timer: where the expiry goes
    CHostModule *host_module = nullptr;
    uint32_t cref = 0;       // trunk-port timer: the call reference
    void *call_record = nullptr;
    uint32_t timer_id = 0;
    long queue_id = -1;
};

CEccTimer::CEccTimer() : adapter_(ACE_Thread_Manager::instance()) {}

CEccTimer::~CEccTimer() = default;

CEccTimer *CEccTimer::Current() { return g_timer.load(); }

CEccTimer *CEccTimer::Instance()
{
    CEccTimer *t = g_timer.load(std::memory_order_acquire);
    if (t != nullptr)
        return t;
    std::lock_guard<std::mutex> lk(g_create_mutex);
    t = g_timer.load();
    if (t != nullptr)
        return t;
    t = new (std::nothrow) CEccTimer();
    if (t == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.unit = -1;
    la.dest_addr = m_tovk_addr{0, 0, kTimerSessionModule, 0};
    t->lp_ = TovkIntSessionAttach(&la);
    if (t->lp_ == nullptr)
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to open handle to driver module for timer");
    t->running_ = t->StartTimer();
    if (!t->running_)
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to start timer thread, no timer will be armed");
    g_timer.store(t, std::memory_order_release);
    return t;
}

bool CEccTimer::StartTimer()
{
    {
        std::lock_guard<std::mutex> lk(records_mutex_);
        records_.clear();
    }
    const bool started = !g_thread_start_fails.load() && adapter_.activate(THR_NEW_LWP | THR_JOINABLE) == 0;
    ACE_LOG_MSG->priority_mask(ACE_LOG_MSG->priority_mask(ACE_Log_Msg::PROCESS) & ~LM_DEBUG, ACE_Log_Msg::PROCESS);
    return started;
}

void CEccTimer::SetThreadStartFailsForTest(bool fail) { g_thread_start_fails.store(fail); }

void CEccTimer::ShutdownTimer()
{
    adapter_.deactivate();
    adapter_.wait();
}

void CEccTimer::FreeArmed()
{
    // The timer thread has ended: nothing expires any more.
    std::unordered_map<uint32_t, Record> armed;
    {
        std::lock_guard<std::mutex> lk(records_mutex_);
        armed.swap(records_);
    }
    for (auto &r : armed) {
        const void *act = nullptr;
        (void)adapter_.cancel(r.second.queue_id, &act);
        delete r.second.handler;
    }
}

void CEccTimer::CloseSingleton()
{
    std::lock_guard<std::mutex> lk(g_create_mutex);
    CEccTimer *t = g_timer.load();
    if (t == nullptr)
        return;
    t->ShutdownTimer();
    t->FreeArmed();
    if (t->lp_ != nullptr) {
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        TovkIntSessionDetach(t->lp_, &la);
        t->lp_ = nullptr;
    }
    g_timer.store(nullptr);
    delete t;
}

uint32_t CEccTimer::NextId()
{
    // Ids wrap around; 0 names no timer and 0xFFFFFFFF is the failure answer.
    for (;;) {
        const uint32_t id = counter_.fetch_add(1) + 1;
        if (id != 0 && id != ECC_TIMER_NO_MEMORY)
            return id;
    }
}

uint32_t CEccTimer::Arm(Handler *h, uint32_t)
{
    if (!running_) {
        // Nothing would ever dispatch it. Callers that need the expiry
        // (the stop's wake-up) send it some other way on this refusal.
        delete h;
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to create timer, timer thread not running");
        return 0;
    }
    {
        // After a wrap an id may still name a timer armed long ago: skip it.
        std::lock_guard<std::mutex> lk(records_mutex_);
        do
            h->timer_id = NextId();
        while (records_.count(h->timer_id) != 0);
        records_[h->timer_id] = Record{-1, h};
    }
    // Once scheduled, h may fire and be freed at any moment.
    const uint32_t id = h->timer_id;
    const ACE_Time_Value expiry = h->expiry_;
    const long qid = adapter_.schedule(h, h, expiry);
    if (qid == -1) {
        {
            std::lock_guard<std::mutex> lk(records_mutex_);
            records_.erase(id);
        }
        delete h;
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to create timer, schedule failed");
        return 0;
    }
    std::lock_guard<std::mutex> lk(records_mutex_);
    auto it = records_.find(id);
    if (it != records_.end())
        it->second.queue_id = qid;
    return id;
}

ACE_Time_Value ecc_timer_expiry(const ACE_Time_Value &now, uint32_t duration_ms)
{
    return now + ACE_Time_Value(duration_ms / 1000, (duration_ms % 1000) * 1000);
}

static ACE_Time_Value expiry_after(uint32_t duration_ms)
{
    return ecc_timer_expiry(ACE_OS::gettimeofday(), duration_ms);
}

uint32_t CEccTimer::CreateTimer(uint32_t duration_ms, uint32_t slot, uint32_t module, m_tovk_addr address,
                                uint32_t cref)
{
    Handler *h = new (std::nothrow) Handler(this, expiry_after(duration_ms));
    if (h == nullptr) {
        errno = ENOMEM;
        return ECC_TIMER_NO_MEMORY;
    }
    h->kind = 0;
    h->a = slot;
    h->b = module;
    h->address = address;
    h->cref = cref;
    return Arm(h, duration_ms);
}

uint32_t CEccTimer::CreateTimer(uint32_t duration_ms, uint32_t a, uint32_t b, CHostModule *host_module,
                                void *call_record)
{
    Handler *h = new (std::nothrow) Handler(this, expiry_after(duration_ms));
    if (h == nullptr) {
        errno = ENOMEM;
        return ECC_TIMER_NO_MEMORY;
    }
    h->kind = 1;
    h->a = a;
    h->b = b;
    h->host_module = host_module;
    h->call_record = call_record;
    return Arm(h, duration_ms);
}

bool CEccTimer::RemoveTimerRec(uint32_t id, long *queue_id)
{
    std::lock_guard<std::mutex> lk(records_mutex_);
    auto it = records_.find(id);
    if (it == records_.end())
        return false;
    // -1 while the timer is being armed: the record is taken all the same.
    *queue_id = it->second.queue_id;
    records_.erase(it);
    return true;
}

bool CEccTimer::DeleteTimer(uint32_t id)
{
    long qid = -1;
    if (!RemoveTimerRec(id, &qid)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to delete timer, unable to find timer record");
        return false;
    }
    const void *act = nullptr;
    if (qid == -1 || adapter_.cancel(qid, &act) != 1 || act == nullptr) {
        // The expiry is being dispatched; it finds no record, delivers
        // nothing and frees the handler.
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to delete timer, no handler found");
        return true;
    }
    delete static_cast<const Handler *>(act);
    return true;
}

size_t CEccTimer::ArmedCount()
{
    std::lock_guard<std::mutex> lk(records_mutex_);
    return records_.size();
}

void CEccTimer::ForgetHostModule(const CHostModule *host_module)
{
    if (host_module == nullptr)
        return;
    std::lock_guard<std::mutex> delivery(delivery_mutex_);
    std::vector<uint32_t> ids;
    {
        std::lock_guard<std::mutex> lk(records_mutex_);
        for (const auto &r : records_)
            if (r.second.handler != nullptr && r.second.handler->kind == 1 &&
                r.second.handler->host_module == host_module)
                ids.push_back(r.first);
    }
    for (uint32_t id : ids)
        (void)DeleteTimer(id);
}

void CEccTimer::Expired(Handler *h)
{
    long qid = -1;
    // A host module's expiry is taken and delivered in one piece against
    // ForgetHostModule.
    std::unique_lock<std::mutex> delivery(delivery_mutex_, std::defer_lock);
    if (h->kind == 1)
        delivery.lock();
    if (!RemoveTimerRec(h->timer_id, &qid)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send Timer Event, unable to find timer record");
    } else if (h->kind == 0) {
        ProcessEccTimer(*h);
    } else if (h->host_module != nullptr) {
        h->host_module->EnqueueTimerEvent(h->a, h->b, h->call_record, h->timer_id);
    }
    delete h;
}

void CEccTimer::ProcessEccTimer(const Handler &h)
{
    unsigned char cmd[64];
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.verb = TOVK_VERB_EVENT;
    pa.specifier = kHostCtrlAlert;
    // ALERT_VALUE names the timer: the port acts only on the expiry of the
    // timer its call record holds.
    const int n = ecc_form_cmd(&pa, cmd, sizeof(cmd), int(kTagContextId), int(TOVK_TYPE_SHORT), 0,
                               reinterpret_cast<void *>(uintptr_t(h.cref & 0xFFFF)), int(kTagChannel),
                               int(TOVK_TYPE_SHORT), 0, reinterpret_cast<void *>(uintptr_t(h.a & 0xFFFF)),
                               int(kTagAlertValue), int(TOVK_TYPE_LONG), 0,
                               reinterpret_cast<void *>(uintptr_t(h.timer_id)), 0, 0, 0, static_cast<void *>(nullptr));
    if (n < 0) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "Unable to send Timer Event, unable to form command, port %d, module 0x%X", int(h.a), h.b);
        return;
    }
    EccSendFlags flags;
    flags.reply_fac = true;
    int stage = 0;
    // The receiver takes the facility (host control) from the reply
    // address. The driver accepts only a reply address of a session this
    // process holds, so the rest of it is the service session's own.
    m_tovk_addr from = ecc_session_addr(lp_);
    from.mm_bFacility = TOVK_FAC_HOST_CTRL;
    if (!ecc_send_formed(lp_, from, h.address, &pa, 0, flags, &stage)) {
        if (stage == -1)
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                     "Unable to send Timer Event, unable to form header, port %d, module 0x%X", int(h.a), h.b);
        else
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                     "Unable to send Timer Event, unable to send packet, port %d, module 0x%X", int(h.a), h.b);
    }
}
