// An IP call's host and board in one process: the virtual board as module 5
// (four channels, the scripted DSP) on the in-process driver, host module
// 1 on the real SIP library with its IP call-control facility and the
// timer service, and the scripted IP_CC client playing the board's call
// control. Routing rule 3 gives calls to 55x to the board's channels 2 to
// 5 (ordinals 1 to 4), the call switch's IP units 0 to 3. One rig per
// process (the board is one per process): a test makes it in a child.
// Every wait is bounded.
#ifndef PYRN_TESTS_IPCC_BOARD_RIG_H
#define PYRN_TESTS_IPCC_BOARD_RIG_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ccconf.h"
#include "ipcc_client.h"
#include "ipcc_host.h"

namespace pyrn::testing {

// The ports of an IP call on 127.0.0.1: the library's SIP port, the board
// channel's media port (RTP, and UDPTL after a move to T.38), SIPp's SIP
// and media ports.
struct CallPorts {
    uint16_t sip = 0, board_rtp = 0, sipp_sip = 0, sipp_media = 0;
    // Has the system hand out all four; false when one is missing.
    bool Hand();
};

// The connection nodes the call switch holds for an IP unit, by kind; -1
// each when the unit cannot be read.
struct SwitchNodes {
    int rtp = 0, t38 = 0;
    int all() const { return rtp + t38; }
};
SwitchNodes SwitchNodesOf(int unit);

// What calls left behind: call-switch nodes over the board's IP units,
// records in the facility's lists, armed timers.
struct Leftovers {
    int switch_nodes = 0;
    size_t active = 0, waiting = 0, pending = 0;
    size_t armed_timers = 0;
    bool none() const { return switch_nodes == 0 && active + waiting + pending == 0 && armed_timers == 0; }
    std::string text() const;
};

struct IpccRigSettings {
    std::string library;          // the SIP library the host module loads
    uint16_t sip_port = 0;        // the port of its contact on 127.0.0.1
    int max_sessions = 2;         // sip_max_sessions
    std::string trace;            // the host module's and IP stack's verbose trace; "" for none
    // changes to the module's record (T.38 settings, secure RTP) before it is set
    std::function<void(QZxHostModuleInfo *)> configure;
};

class IpccBoardRig {
public:
    static constexpr uint8_t kModule = 5;
    static constexpr unsigned kChannels = 4;
    static constexpr unsigned kFirstChannel = 2;  // the channel of the call switch's IP unit 0

    IpccBoardRig();
    ~IpccBoardRig();
    IpccBoardRig(const IpccBoardRig &) = delete;
    IpccBoardRig &operator=(const IpccBoardRig &) = delete;

    // The board, then the module and its facility, then the client; false
    // with the reason when a step fails (Stop undoes what was made).
    bool Start(const IpccRigSettings &settings, std::string *why);
    // Undoes Start in reverse order; false with the reason when the
    // facility did not end or a factory object was not given back.
    bool Stop(std::string *why = nullptr);

    IpccClient &client() { return host_.client(); }

    // What is left at this moment (the lists read under the module's lock).
    Leftovers Left();
    // Looks until no switch node and no record is left or ms have passed;
    // the last look, whose armed timers are those of that moment.
    Leftovers WaitNothingLeft(int ms);

private:
    bool board_ = false;
    bool tracing_ = false;
    bool host_started_ = false;  // the host's start was tried
    bool host_ready_ = false;    // and succeeded
    ModuleKeys keys_;
    std::unique_ptr<QZxHostModuleInfo> rec_;
    QZxTLSInfo tls_{};
    IpccHost host_;
};

}  // namespace pyrn::testing

#endif
