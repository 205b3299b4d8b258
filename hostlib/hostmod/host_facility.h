// A facility of a host module: the object that answers one facility
// channel {facility, channel, module, machine} of the module. Its packets,
// internal events and timers reach it on the module's task thread only,
// through the slots below; it sends through the module's main session.
#ifndef PYRN_HOSTMOD_HOST_FACILITY_H
#define PYRN_HOSTMOD_HOST_FACILITY_H

#include <cstdint>
#include <mutex>

#include "pyrn_export.h"
#include "tovk_pkt.h"

class CHostModule;
class CPyrnPacket;

class PYRN_API CHostFacility {
public:
    explicit CHostFacility(uint32_t facility);
    virtual ~CHostFacility();
    CHostFacility(const CHostFacility &) = delete;
    CHostFacility &operator=(const CHostFacility &) = delete;

    virtual void ProcessInternalEvent(uint32_t code, void *data, uint32_t length);
    virtual void ProcessTimer(void *context, uint32_t timer_id);
    virtual bool Initialise() = 0;
    virtual bool Shutdown();
    virtual void ProcessStartCmd(uint32_t specifier, args_packet *pa);
    virtual void ProcessFinishCmd(uint32_t specifier, args_packet *pa);
    virtual void ProcessData(args_packet *pa);
    virtual void ProcessSet(args_packet *pa);
    virtual void ProcessGet(args_packet *pa);
    virtual void ProcessLet(args_packet *pa);
    virtual void ProcessRestore(args_packet *pa);
    virtual void ProcessRequest(uint32_t specifier, args_packet *pa);
    virtual void ProcessIndirect(uint32_t specifier, args_packet *pa);
    virtual void ProcessEvent(uint32_t specifier, args_packet *pa);
    // An event of the driver's own host control (a session watch's answer,
    // a watched session's end), never a debug request.
    virtual void ProcessHostControlEvent(uint32_t specifier, args_packet *pa);

    // Binds the object to its module and channel: Initialise, then Attach.
    bool Create(CHostModule *module, uint32_t channel);
    // Detach, Shutdown, then deletes the object; true when both succeeded.
    // The object is gone afterwards whatever the result.
    static bool Destroy(CHostFacility *facility);
    bool Attach();
    bool Detach();

    // Queues a packet and, unless a loop on this thread is at it already,
    // processes the queue (each packet goes back to the factory after).
    void ProcessNewPacket(CPyrnPacket *packet);
    void EnablePacketProcessing() { processing_ = true; }

    bool SendPacketToApp(m_tovk_addr to, args_packet *pa) { return SendPacket(to, pa, true); }
    bool SendPacketToModule(m_tovk_addr to, args_packet *pa) { return SendPacket(to, pa, false); }
    // Sends the command formed in pa (cmd_ptr, cmd_len) from this facility
    // channel's address.
    bool SendPacket(m_tovk_addr to, args_packet *pa, bool to_application);
    bool SendInternalMessage(uint32_t code, const void *data, uint32_t length);
    int ScheduleTimer(uint32_t, uint32_t) { return 0; }
    bool CancelTimer(uint32_t) { return true; }

    CHostModule *GetHostModule() const { return module_; }
    uint32_t GetFacility() const { return facility_; }
    uint32_t GetChannel() const { return channel_; }

protected:
    void set_processing(bool on) { processing_ = on; }

private:
    void ProcessOne(CPyrnPacket *packet);
    bool Stalled(uint32_t to);
    void MarkStalled(uint32_t to, bool stalled);

    CHostModule *module_ = nullptr;
    uint32_t facility_;
    uint32_t channel_ = 0;
    CPyrnPacket *queue_head_ = nullptr;
    CPyrnPacket *queue_tail_ = nullptr;
    bool processing_ = true;
    bool in_loop_ = false;  // the queue is being processed on the task thread
    // Applications whose last send waited out its bound without room: one
    // that has stopped reading costs the module's task that one wait; later
    // sends to it fail at once until one gets through again.
    static constexpr int kStalledSlots = 8;
    struct StalledSlot {
        uint32_t to = 0;  // the address packed: facility, channel, module, machine
        bool used = false;
    };
    std::mutex stalled_lock_;
    StalledSlot stalled_[kStalledSlots];
    uint8_t stalled_next_ = 0;  // the slot a new mark takes when all are used
};

#endif
