// The simulated board of the call-control tests: a virtual module on the
// in-process driver (a board peer) that answers what call control asks a
// board module while it configures and runs it:
//   any facility GET_CAPABILITIES: entry 118 as the test set it (the
//               administration's bit 0x2, critical sections, by default);
//   facility 1  BOARD_NOTIFY START/FINISH (answered STARTED/FINISHED),
//               TRACE_CONFIG (recorded), FIPS_ENABLE (a settable result),
//               CRIT_SEC_ACQUIRE (result 0 until a release marked the
//               board configured, then 1) and RELEASE;
//   facility 7  PCM_CONN (a settable result), CLEAR_CONNECTIONS and the
//               channels' SETs (recorded);
//   facility 8  RESOURCE_LIST, answered by the HARDWARE_LIST of the ports
//               the test gave; the ports' SETs and DOWNLOAD_LINE_COEFFICIENTS
//               (recorded); RESET_CONTROLLER (a settable result);
//   facility 5  on a DSP channel, CALL_PROGRESS_DETECT START (answered
//               STARTED, then the channel's scripted CP_VALUE report if
//               any) and FINISH (answered FINISHED); LOAD_PCPM_TABLE START
//               (answered PCPM_TABLE_LOADED);
//   facility 7  on a DSP channel, the GET of its connection (media type,
//               trunk port, B-channel) and the switch's QUERY_SINGLE_CONN
//               (SINGLE_CONN: from the trunk port's B-channel timeslot to
//               the DSP channel), for channels the test connected;
//   facility 14 RESET, START CONTROL_TXRX (a settable firmware version,
//               7.0.80 by default) and FINISH; as the scripted layer-3
//               stack, the port's 512-byte DATA messages ENABLE_PROTOCOL
//               (answered PROTOCOL_STATUS, byte 16 = 2: port up) and
//               RESTART (answered B_CHANNEL_STATUS, status 3: in service),
//               unless the test turned those answers off.
// Its IP side (sim_board_ip.cpp): facility 8 NETWORK_CONFIG_GET of
// Ethernet port 1 (its MAC and address) and NETWORK_CONFIG_SET (result 0);
// facility 7 the GET of a DSP channel the switch SET to an IP connection;
// facility 6 a tone pattern's START on a DSP channel (answered by the
// pattern's started and finished events, 6 then 7); BOARD_NOTIFY type 6.
// Every packet is recorded; the test sends alarms, network errors, layer-3
// messages and other board commands to the module's session on demand,
// each from the board address of its facility.
#ifndef PYRN_TESTS_SIM_BOARD_MODULE_H
#define PYRN_TESTS_SIM_BOARD_MODULE_H

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "board_peer.h"
#include "tovk_types.h"

namespace pyrn::testing {

class SimBoardModule {
public:
    using Bytes = BoardPeer::Bytes;

    // A telephony port of the board: its unit and its port-type bits.
    struct Port {
        uint32_t unit;
        uint32_t types;
    };

    // One recorded command of a packet to the board.
    struct Cmd {
        uint8_t facility;  // the destination's
        uint8_t channel;
        uint32_t verb;
        uint32_t specifier;
        m_tovk_addr from;
        Bytes cmd;  // the whole command, length field included
    };

    SimBoardModule() = default;
    ~SimBoardModule() { stop(); }
    SimBoardModule(const SimBoardModule &) = delete;
    SimBoardModule &operator=(const SimBoardModule &) = delete;

    // Registers the module from process key `key` with its ports; false
    // when the driver refused or the configuration was not taken.
    // With inproc false the driver in use stays (varneld through
    // VARNEL_DEVICE, say).
    bool start(uint8_t module, int key, std::vector<Port> ports = {}, bool inproc = true);
    void stop();
    // The last DSP channel the module serves (channels 2 to it; 33 by
    // default, at most 63), set before start.
    void set_last_dsp_channel(uint8_t last) { last_dsp_ = last < 63 ? last : 63; }

    // Minor, middle, major: what CONTROL_TXRX_STARTED reports.
    void set_isdn_version(uint8_t minor, uint8_t middle, uint8_t major);
    // The RESULT_CODE of FIPS_ENABLE_RESPONSE.
    void set_fips_result(uint32_t result) { fips_result_ = result; }
    // Results of PCM_CONN and RESET_CONTROLLER.
    void set_connect_result(uint32_t result) { connect_result_ = result; }
    void set_reset_result(uint32_t result) { reset_result_ = result; }
    // The board's switch connects DSP channel `dsp_channel` to B-channel
    // `bchannel` of trunk port `port` (1-based, as call control counts).
    void set_connection(uint8_t dsp_channel, uint8_t port, uint8_t bchannel)
    {
        std::lock_guard<std::mutex> lk(mu_);
        conn_[dsp_channel & 63] = {true, port, bchannel};
    }
    // The CP_VALUE a call-progress run of a DSP channel reports after its
    // start (0: none, the run waits for its stop).
    void set_cp_result(uint8_t dsp_channel, uint8_t code)
    {
        std::lock_guard<std::mutex> lk(mu_);
        cp_result_[dsp_channel & 63] = code;
    }
    // Whether the layer-3 stack plays the network of outgoing calls: a
    // CALL_REQUEST is answered by CALL PROCEEDING and ALERTING (our
    // l4_ref, a fresh l3_ref), then CONNECT on the l3_ref; our
    // CLEAR_REQUEST by the release with its cause. Off by default (the
    // test answers).
    void set_network_answers(bool on) { network_ = on; }
    // Whether the layer-3 stack answers ENABLE_PROTOCOL and RESTART.
    void set_l3_answers(bool on) { l3_answers_ = on; }
    // Whether a critical-section release marked the board configured.
    bool configured() const
    {
        std::lock_guard<std::mutex> lk(mu_);
        return configured_;
    }

    // A signalling stack of the test's own (the CAS stack, say) sees each
    // command first, on the serving thread under the board's lock; true:
    // the stack took it (its answers added to `replies`).
    using Stack = std::function<bool(const Cmd &c, const Bytes &in, std::vector<Bytes> &replies)>;
    void set_stack(Stack stack)
    {
        std::lock_guard<std::mutex> lk(mu_);
        stack_ = std::move(stack);
    }

    // Entry 118 of a facility's GET_CAPABILITIES answer.
    void set_capabilities(uint8_t facility, uint32_t bits)
    {
        std::lock_guard<std::mutex> lk(mu_);
        caps_[facility & 31] = bits;
    }

    // Commands received so far of a facility (0: all).
    std::vector<Cmd> commands(uint8_t facility = 0) const;
    // Waits (bounded) until n commands of facility, verb and specifier came.
    bool wait_for(uint8_t facility, uint32_t verb, uint32_t specifier, size_t n = 1, uint32_t wait_ms = 2000);
    size_t count(uint8_t facility, uint32_t verb, uint32_t specifier) const;

    // Unsolicited board commands to `to` (the module's call-control
    // session), from the board address {facility, channel, module}.
    bool send(m_tovk_addr to, uint8_t facility, uint8_t channel, const std::vector<Bytes> &commands);
    // BOARD_NOTIFY of type 1 (alarm) or 2 (network error) for a port.
    bool send_notify(m_tovk_addr to, uint8_t type, uint8_t unit, uint8_t value);
    // ---- The board's IP side (sim_board_ip.cpp)
    // Ethernet port 1 of the module's network configuration: its MAC
    // address (all zero: the board has no Ethernet port) and the IPv4
    // address it reports.
    void set_ethernet(const std::array<uint8_t, 6> &mac, const std::array<uint8_t, 4> &address = {192, 0, 2, 7});
    // BOARD_NOTIFY of type 6: the Ethernet link went up (1) or down (0).
    bool send_link_status(m_tovk_addr to, uint8_t up);
    // Whether a tone pattern started on a DSP channel is answered by the
    // pattern's started (6) and finished (7) events; on by default.
    void set_tone_answers(bool on) { tone_answers_ = on; }
    // The switch's channel settings a SET on a DSP channel gave: media
    // type, D-channel (port) and B-channel; media -1 when none came.
    struct ChannelVars {
        int media = -1;
        uint32_t dchan = 0, bchan = 0;
    };
    ChannelVars channel_vars(uint8_t dsp_channel) const;

    // A 512-byte layer-3 message (DATA on facility 14).
    bool send_l3l4(m_tovk_addr to, const uint8_t *msg, size_t len);
    // A DATA command of a stream.
    static Bytes data(uint16_t stream, const uint8_t *bytes, size_t len);
    // Integer tags of a recorded command, in order (id, value).
    static std::vector<std::pair<uint32_t, uint32_t>> int_tags(const Cmd &c);
    // The value bytes of the first tag `id` of a recorded command.
    static Bytes tag_bytes(const Cmd &c, uint32_t id);

    BoardPeer &peer() { return peer_; }
    uint8_t module() const { return module_; }

private:
    std::vector<Bytes> answer(const Bytes &in);
    // The IP side's answers (under mu_); true when c was answered.
    bool answer_ip(const Cmd &c, const Bytes &in, std::vector<Bytes> &replies);
    std::array<uint8_t, 6> mac_{};
    std::array<uint8_t, 4> ip_address_{};
    std::atomic<bool> tone_answers_{true};
    ChannelVars vars_[64];

    BoardPeer peer_;
    uint8_t module_ = 0;
    std::vector<Port> ports_;
    uint8_t version_[3] = {80, 0, 7};
    std::atomic<uint32_t> fips_result_{1};
    std::atomic<uint32_t> connect_result_{0};
    std::atomic<uint32_t> reset_result_{0};
    std::atomic<bool> l3_answers_{true};
    std::atomic<bool> network_{false};
    uint16_t next_l3_ref_ = 0x401;
    uint8_t bchan_of_[65536] = {};  // l3_ref -> board B-channel of an answered call
    bool configured_ = false;
    struct Conn {
        bool set;
        uint8_t port, bchannel;
    };
    Conn conn_[64] = {};
    uint8_t cp_result_[64] = {};
    mutable std::mutex mu_;
    uint32_t caps_[32] = {0, 0x2};
    std::vector<Cmd> cmds_;
    Stack stack_;
    uint8_t last_dsp_ = 33;
    bool started_ = false;
    std::vector<Bytes> queued_;
    std::mutex send_mu_;
    LINE_STRUCT *poke_ = nullptr;
};

}  // namespace pyrn::testing

#endif
