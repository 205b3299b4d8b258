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
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "ccconf.h"
#include "pyrn_export.h"
#include "tovk_types.h"

class CECC_DChannel;
class CEccTimer;
struct args_packet;
struct stat;

// One switch connection: the mode and both endpoints (port class, unit,
// stream, slot), as a line of the connection file gives them.
struct EccConnection {
    uint32_t conn_mode;
    uint32_t src_port_class, src_port_unit, src_stream, src_slot;
    uint32_t dest_port_class, dest_port_unit, dest_stream, dest_slot;
};

// One line of a connection file: 1 a "connect" line (into *out), 0 a line
// with nothing to do (empty, or a comment starting with '#'), -1 a line
// that does not parse.
PYRN_API int ecc_parse_connection_line(const char *line, EccConnection *out);
// stat() of a path: 0, or the library's file status for errno.
PYRN_API int GetFileStat(const char *path, struct stat *out);
// A dotted IPv4 text as four bytes (at most 127 characters read, missing
// parts 0).
PYRN_API void ipToByteArray(const char *text, uint8_t out[4]);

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
    // boards), sent on the module's session: before its event thread
    // receives on it, so a master's Create sends what was set here before
    // it (nothing when empty). The FIPS mode of a virtual board. False on
    // failure.
    void SetTraceConfigForStart(const char *config_file, const char *firmware_dir);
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
    // Creates the trunk-port and IP-port objects the configuration asks for.
    bool VerifyCapabilities();
    // Whether a hardware module reports an Ethernet port.
    bool HasEthernetPort();
    // The board's telephony side under its critical section 1: every
    // port's line settings, the bus clocks, the controllers' reset; true
    // also when another process configured the board first.
    bool ConfigPorts();
    bool ConfigureTelephony(int port);
    bool ConfigMVIPClock(int port);
    bool ConfigH100Clock(int port);
    bool ResetTelephonyControllers();
    bool ConfigureEthernetPort();
    // The call-progress tone table the module's line names, into the board
    // when it holds tone tables; failures are only traced.
    void LoadToneTable();
    // Fixed connections of the DSP channels: from the connection file, or
    // each trunk B-channel in turn (auto_connect), then the IP ports.
    bool MakeAutoConnect();
    bool MakeConnection(int port, int bchannel, int dsp);
    bool MakeIPConnection(int slot, int bchannel, int dsp);
    bool ProcessConnectionFile();
    // A temporary line on the module (no telephony set-up); null with the
    // failure in *res.
    static LINE_STRUCT *tmp_lp_get(uint32_t module, RES *res);

    // The master's event thread: StartBoard spawns it and waits until it is
    // up (false when it failed to start); StopBoard wakes and joins it.
    bool StartBoard();
    bool StopBoard();
    bool IsRunning() const { return !not_running_.load(); }
    // Every status-monitor client gets the port's layer-1 state (first_b
    // -1) or the layer-2 state of a B-channel range.
    void UpdatePortStatus(int port, int first_b, int last_b, int state);
    size_t StatusClientCount() const { return status_clients_.size(); }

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
    // The configuration as call control completed it (hardware type of each
    // port, port count).
    const QZxModuleInfo &Config() const { return config_; }
    // The board's ISDN firmware version: minor, middle, major.
    const uint8_t *IsdnVersion() const { return isdn_version_; }
    bool HasTrunkPorts() const { return has_trunk_ports_; }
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
    // Replaces the configuration record (after GetCapabilities).
    void SetConfigForTest(const QZxModuleInfo &record) { config_ = record; }
    // Hands one received packet to the dispatch, as the event thread does
    // (the fuzz target's entry).
    void DispatchForTest(args_packet *pa) { ProcessVarnelMessage(pa); }
    // Each wait of the name service and the handshake (2000 ms).
    static void SetWaitForTest(uint32_t ms);
    // The longest the stopping event thread drains its queue (2000 ms).
    static void SetDrainLimitForTest(uint32_t ms);

private:
    void Run();
    bool GetNextVarnelMessage(args_packet *pa, unsigned char *buf, size_t size, uint32_t timeout_ms);
    void ProcessVarnelMessage(args_packet *pa);
    void ProcessAdminMessage(args_packet *pa);
    void ProcessHostMessage(args_packet *pa);
    // Whether a host-control event comes from the router's host-control
    // address {11, 1, 1, our machine} (SESSION_TERM, SESSION_SUSP,
    // RETURN_STATUS), or from the timer service's own session (a timer
    // ALERT); refused ones are traced.
    bool FromRouterHostControl(const args_packet *pa);
    bool FromTimerService(const args_packet *pa);
    // Whether a board notification or layer-3 message comes from the board
    // module itself (its module number on our machine); refused ones are
    // traced.
    bool FromBoard(const args_packet *pa) const;

public:
    // Learns the address of the timer service's session, from which alone
    // the event thread takes timer expiries (null, or no session: nothing).
    void NoteTimerService(const CEccTimer *timer);

private:
    void ProcessEccMessage(args_packet *pa);
    void ProcessBoardNotifyMessage(args_packet *pa);
    void ProcessVSMIMessage(args_packet *pa);
    void ProcessPSTNMessage(args_packet *pa);
    void ProcessIPCCMessage(args_packet *pa);
    void ProcessSignalMessage(args_packet *pa);
    void ProcessModInfoRequest(args_packet *pa);
    CECC_DChannel *GetDChannelFromL3L4(const unsigned char *message) const;
    bool StartISDN();
    void StopISDN();
    bool SendIsdn(uint32_t verb, uint32_t specifier, uint32_t timeout, bool with_tags);
    bool WaitEvent(uint32_t facility, uint32_t specifier, uint32_t wait_ms, args_packet *out, unsigned char *buf,
                   size_t size);
    bool ReadPortHardware();
    bool Connect(const EccConnection &c);
    bool SetChannelVars(int dsp, uint32_t media, uint32_t dchan, uint32_t bchan);
    void ProcessEccModuleMonitor(args_packet *pa, bool start);
    void ProcessEccModuleRequest(args_packet *pa);
    bool StartBoardNotification();
    void StopBoardNotification();
    bool SendBoardNotify(uint32_t verb, uint32_t type, uint32_t timeout);
    bool Reply(args_packet *request, uint32_t event);
    bool SendEccError(m_tovk_addr to, int error, int port, int bchannel);
    void AddClientToStatusList(m_tovk_addr address);
    void RemoveClientFromStatusList(m_tovk_addr address);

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
    bool has_trunk_ports_ = false;
    bool has_host_channels_ = false;
    bool notification_started_ = false;
    bool isdn_started_ = false;
    int last_connect_status_ = 0;
    uint8_t isdn_version_[3] = {};
    int notification_stage_ = 4;
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> not_running_{true};
    // The timer service's session address (its four bytes, 0 while
    // unknown), learnt when the event thread starts and when a port of the
    // module arms a timer.
    std::atomic<uint32_t> timer_addr_{0};
    std::mutex start_mutex_;
    std::condition_variable start_cv_;
    bool start_signalled_ = false;
    std::thread thread_;
    std::list<m_tovk_addr> status_clients_;  // newest first
    QZxModuleInfo config_{};
    char trace_config_file_[256] = "";  // for the board's TRACE_CONFIG at start (virtual boards)
    char trace_firmware_dir_[256] = "";
    bool jate_initialised_ = false;
    std::recursive_timed_mutex mutex_;
};

#endif
