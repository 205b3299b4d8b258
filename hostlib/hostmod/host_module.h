// The host module: a service on the host that the boards' call control
// addresses like a board module. Host module n (1 to 9) is driver module
// n + 128; each of its facility objects (administration 1, PSTN 17, IP call
// control 19) answers on its own facility channel {facility, channel,
// module, machine} through a driver session of its own, read by one
// driver-receive thread; everything the module sends goes out on one main
// session. All facility code runs on the module's message task.
//
// In an application process call control only asks, with Create, whether
// another process (the host service) serves the module; the service
// drives the rest.
#ifndef PYRN_HOSTMOD_HOST_MODULE_H
#define PYRN_HOSTMOD_HOST_MODULE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include <ace/Recursive_Thread_Mutex.h>

#include "ccconf.h"
#include "pyrn_export.h"
#include "pyrn_task.h"
#include "tovk_types.h"

struct ccc_handle;
class CEccTimer;
class CHostFacility;
class CHostIPCC;

class PYRN_API CHostModule : public CPyrnTaskOwner {
public:
    static constexpr uint32_t kFacilities = 20;  // facility numbers 0 to 19
    static constexpr uint32_t kChannels = 255;   // channels 0 to 254
    static constexpr int kMaxCodecs = 8;
    static constexpr uint32_t kSessionBuffer = 0x20000;

    CHostModule();
    ~CHostModule() override;
    CHostModule(const CHostModule &) = delete;
    CHostModule &operator=(const CHostModule &) = delete;

    // Application side: 1 when another process serves the module, 0 when
    // none does.
    int Create(QZxHostModuleInfo *record, ccc_handle *config);
    // The host module's driver module number (configured number + 128).
    uint32_t DriverModule() const { return module_; }
    uint32_t GetModule() const { return module_; }
    // The machine byte of the main session's own address (0 without one).
    uint8_t GetMachine() const;

    // The module's TLS and secure-RTP settings to its IP call-control
    // facility's library (nothing without one).
    void StartTLS();
    void StartSRTP();
    // Wipes the key passwords of the module's TLS settings (once the
    // library has its copy).
    void WipeTlsPasswords();

    // The QSIG stack runs in the host service: starting it here only says so.
    static bool InitQSIG();
    static void StopQSIG() {}

    // ---- Service side ----
    // The module's settings from its configuration record: the module
    // number, keys (copies, type-5 texts too), inbound call timeout, media
    // port use, T.38 and RTP settings (codec text copied), routing rules.
    bool SetSettings(const QZxHostModuleInfo &record);
    // Opens the main (sending) session; false when it cannot be opened.
    bool OpenMainSession();
    LINE_STRUCT *GetMainSession() const { return main_; }
    // Creates and starts the message task.
    bool StartTask();
    CPyrnTask *GetTask() const { return task_; }
    void SetTimerService(CEccTimer *timer) { timer_ = timer; }

    LINE_STRUCT *OpenSession(uint32_t facility, uint32_t channel);
    bool AttachFacility(CHostFacility *facility);
    bool DetatchFacility(CHostFacility *facility);
    bool StopDriverEventThread(uint32_t facility, uint32_t channel);
    CHostFacility *GetFacilityObject(uint32_t facility, uint32_t channel) const;
    // Whether a receive thread serves the facility channel.
    bool HasReceiveThread(uint32_t facility, uint32_t channel) const;

    bool EnqueueVarnelPacket(const args_packet *received);
    bool EnqueueInternalEvent(uint32_t facility, uint32_t channel, uint32_t code, const void *data,
                              uint32_t length);
    void EnqueueTimerEvent(uint32_t facility, uint32_t channel, void *context, uint32_t timer_id);

    bool ProcessPacket(CPyrnPacket *packet) override;
    bool ProcessInternalEvent(CPyrnInternalEventRecord *record) override;
    bool ProcessTimer(CPyrnTimerRecord *record) override;
    ACE_Recursive_Thread_Mutex &GetMutex() override { return *module_lock_; }
    void SetModuleState(int state) override { state_ = state; }
    void DestroyThread() override {}
    int GetModuleState() const { return state_; }

    bool SendPacket(args_packet *pa);
    // A timer of the process's timer service whose expiry comes back as a
    // timer message for the facility channel (0 without a timer service).
    uint32_t ScheduleTimer(uint32_t timeout_ms, uint32_t facility, uint32_t channel, void *context);
    void CancelTimer(uint32_t timer_id);

    // 1 copied, 0 no such key (size 0), -1 too small (size set to the
    // length the value needs, its terminating zero included).
    int QueryConfigKey(const char *name, uint32_t *size, char *text) const;
    int ParseRtpCodecs();
    const char *GetRtpCodec(int row) const;
    int GetCodecCount() const { return codec_count_; }
    const QZxRoutingRule *GetRoutingRule(int number) const;

    const QZxT38Info *GetT38Info() const { return &t38_; }
    const QZxRTPInfo *GetRTPInfo() const { return &rtp_; }
    const QZxSRTPInfo *GetSRTPInfo() const { return srtp_; }
    const QZxTLSInfo *GetTlsInfo() const { return tls_; }
    uint32_t GetInboundCallTimeout() const { return inbound_call_timeout_; }
    // The configured path of the module's SIP library ("" when none).
    const char *GetModuleLibrary() const { return module_library_; }
    bool GetMediaUseUniquePort() const { return media_use_unique_port_; }
    int32_t GetFaxTransportProtocol() const;
    bool GetRtpCedEnable() const;
    void SetIPCC(CHostIPCC *ipcc) { ipcc_ = ipcc; }
    void ClearIPCC(CHostIPCC *ipcc)
    {
        if (ipcc_ == ipcc)
            ipcc_ = nullptr;
    }
    CHostIPCC *GetIPCC() const { return ipcc_; }
    // An external debug request was handled: the IP call-control facility
    // hands the IP-stack trace level to its library again.
    void DebugRequestHandled();

    // Ends the service side: facilities destroyed, task stopped, main
    // session closed (the destructor does it too).
    void Shutdown();

private:
    // What a driver-receive thread shares with its module: the module is
    // cleared (under the lock) when the module lets go of a thread it could
    // not stop, which then ends on its next receive instead of reaching a
    // module that is gone.
    struct ReceiveArg {
        std::mutex lock;
        CHostModule *module;
        LINE_STRUCT *session;
    };
    static void ReceiveLoop(std::shared_ptr<ReceiveArg> arg);
    void FreeSettings();

    QZxHostModuleKey *keys_ = nullptr;
    int32_t key_count_ = 0;
    uint32_t inbound_call_timeout_ = 5000;
    char module_library_[256] = {};
    bool media_use_unique_port_ = false;
    uint32_t module_ = 0;
    CPyrnTask *task_ = nullptr;
    int state_ = 0;
    ACE_Recursive_Thread_Mutex *module_lock_;
    CEccTimer *timer_ = nullptr;
    QZxT38Info t38_{};
    QZxRTPInfo rtp_{};
    QZxSRTPInfo *srtp_ = nullptr;
    QZxTLSInfo *tls_ = nullptr;
    QZxRoutingRule *rules_ = nullptr;  // 101 entries, by rule number
    int codec_count_ = 0;
    int32_t codecs_[kMaxCodecs];
    // Changed by Attach/DetatchFacility and read by the task under the
    // module lock, so a facility is never destroyed while it processes.
    CHostFacility *facilities_[kFacilities][kChannels] = {};
    std::thread threads_[kFacilities][kChannels];
    std::shared_ptr<ReceiveArg> receivers_[kFacilities][kChannels];
    LINE_STRUCT *main_ = nullptr;
    CHostIPCC *ipcc_ = nullptr;
    bool factory_held_ = false;
    // Set while received packets are dropped at a full task queue.
    std::atomic<bool> dropping_{false};
};

#endif
