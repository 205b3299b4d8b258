// CECC_Module: call control's object for one board module.
//
// The master process of a module keeps one port object per trunk port and
// IP port in the module's D-channel slots (slots 0 to 8 trunk ports, 10 to
// 18 the IP ports 0 to 8) and runs the module's event thread, which handles
// every packet under the module's mutex; a call from another module's
// thread into one of these ports takes that mutex (EccPortRef).
#ifndef PYRN_CALLCTRL_ECC_MODULE_H
#define PYRN_CALLCTRL_ECC_MODULE_H

#include <cstdint>
#include <cstring>
#include <mutex>

#include "ccconf.h"
#include "pyrn_export.h"
#include "tovk_types.h"

class CECC_DChannel;

constexpr int ECC_DCHANNEL_SLOTS = 20;
constexpr int ECC_FIRST_HOST_SLOT = 10;

// The JATE redial-restriction settings shared by a module's ports.
struct EccJateSettings {
    int32_t redial_restriction;
    const char (*emergency_numbers)[24];  // ten texts
};

class PYRN_API CECC_Module {
public:
    CECC_Module();
    ~CECC_Module();
    CECC_Module(const CECC_Module &) = delete;
    CECC_Module &operator=(const CECC_Module &) = delete;

    // Starts call control of module n with its configuration record: as
    // master or slave. False when the module cannot be served; Destroy
    // then undoes what was started.
    bool Create(const QZxModuleInfo *record, uint32_t module);
    void Destroy();
    // What the start-up records of a started module.
    m_tovk_addr MasterAddress() const { return master_addr_; }
    int Kind() const { return kind_; }
    int NumDspChannels() const { return num_dsp_channels_; }
    // The board's trace configuration file and firmware folder (virtual
    // boards); the FIPS mode of a virtual board. False on failure.
    bool SetTraceConfigFile(const char *config_file, const char *firmware_dir);
    bool SetFipsMode();

    // The master and slave decision: the module's own session, registered
    // under the module's driver name when this process is the first
    // (master); null on failure. A slave learns the master's address.
    LINE_STRUCT *OpenSession();
    // The slave's handshake: SLAVE_CONNECT to the master, MASTER_READY back.
    bool ConnectToMaster();
    // The module exists and reports hardware.
    bool VerifyModule();
    // Opens the session and learns the board kind and DSP channels.
    bool GetCapabilities();
    bool IsSlave() const { return slave_; }
    bool IsCreated() const { return created_; }
    LINE_STRUCT *Session() const { return session_; }

    // DSP-channel map: the trunk port (D-channel) and B-channel of a DSP
    // channel; UpdateChannelData records one (digital and virtual boards).
    bool GetChannelDataInt(int channel, CECC_DChannel **dchannel, int *bchannel) const;
    void UpdateChannelData(int channel, CECC_DChannel *dchannel, int bchannel);
    bool ValidChannel(int channel) const
    {
        return channel >= first_dsp_channel_ && channel < first_dsp_channel_ + num_dsp_channels_;
    }

    uint32_t GetModuleNumber() const { return module_; }
    // The D-channel in slot 0 to 19; null above 19 or when empty.
    CECC_DChannel *GetDChannel(uint32_t slot) const
    {
        return slot < ECC_DCHANNEL_SLOTS ? slots_[slot] : nullptr;
    }
    EccJateSettings GetJATESettings() const
    {
        return EccJateSettings{config_.jate_redial_restriction, config_.jate_emergency_number};
    }
    // 1 when the JATE state was already initialised, else marks it and 0.
    int SetJATEInitialized()
    {
        const int was = jate_initialised_ ? 1 : 0;
        jate_initialised_ = true;
        return was;
    }
    // The lock of the module's event thread.
    std::recursive_timed_mutex &Mutex() { return mutex_; }

    // Test seams: a module object with its number and ports, not created.
    void SetModuleNumberForTest(uint32_t module) { module_ = module; }
    // Takes ownership of the port object.
    void SetDChannelForTest(uint32_t slot, CECC_DChannel *port);
    void SetBoardForTest(int kind, int dsp_channels);
    // Each wait of the name service and the handshake (2000 ms).
    static void SetWaitForTest(uint32_t ms);

private:
    CECC_DChannel *slots_[ECC_DCHANNEL_SLOTS] = {};
    uint32_t module_ = 0;
    m_tovk_addr master_addr_{};
    int kind_ = 0;
    int num_dsp_channels_ = 0;
    int first_dsp_channel_ = 2;
    struct ChannelEntry {
        bool used;
        CECC_DChannel *dchannel;
        int bchannel;
    };
    ChannelEntry *channels_ = nullptr;  // per DSP channel, digital and virtual boards
    LINE_STRUCT *session_ = nullptr;
    bool created_ = false;
    bool slave_ = false;
    QZxModuleInfo config_{};
    bool jate_initialised_ = false;
    std::recursive_timed_mutex mutex_;
};

#endif
