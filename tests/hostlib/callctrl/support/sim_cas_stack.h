// The CAS stack of the simulated board (its signalling facility, 14): the
// board's CAS engine for the module's channel-associated-signalling trunk
// ports, fed with call control's 512-byte layer-4 messages and answering
// with layer-3 messages, by the line signals each B-channel carries.
//
// Two trunk ports are cross-connected (one's sent bits are the other's
// received, B-channel by B-channel), or a port faces a scripted far end.
// ENABLE_CAS is answered by CAS_STATUS 3 (in service).
//
// Wink start (E&M, signalling type 0): CALL_REQUEST goes off-hook and the
// far stack reports PRE_SEIZE; the far TX_WINK winks (TXWINK_END to it),
// which gives the caller's SEIZE_COMP; DIAL plays its digits as audio
// (spandsp's DTMF or R1 MF generator by the message's method) into the far
// B-channel, then END_DIAL; CALL_INFORMATION_RECEIVED gives that side's
// SETUP_IND; CONNECT_REQUEST answers off-hook, seen as CONNECT by both;
// CLEAR_REQUEST goes on-hook, the other side gets DISCONNECT with the
// cause, and with both on-hook each gets CLEAR_REQUEST; TX_HOOKFLASH breaks
// the loop for the flash, then TX_HOOKFLASH_END.
//
// R2: the line signals of ITU-T Q.421 (forward idle 10, seizure 00,
// clear-forward 10; backward idle 10, seizure acknowledged 11, answer 01,
// clear-back 11); the register digits (MFC-R2) reach the far SETUP_IND
// whole.
//
// DSP channels hear their timeslot: one running CC_DTMF_DETECTION (start
// answered STARTED, finish FINISHED) hears what reaches its B-channel
// through spandsp's DTMF or MF receiver (tone type 12 or 17) and reports
// each digit as SIGNAL_DETECTION DTMF_VALUE. A DSP channel's TONE (signal
// generation) is answered STARTED and FINISHED, its digit played into the
// far B-channel.
//
// The scripted far end acknowledges a seizure with a wink, takes the
// digits dialled to it (kept), answers when the test says so and releases
// when the port clears; it goes on-hook when told to.
//
// The stack runs on the board's serving thread (SimBoardModule::set_stack);
// what it says goes back as the answer to the packet that caused it, so
// both ports' messages keep their order.
#ifndef PYRN_TESTS_SIM_CAS_STACK_H
#define PYRN_TESTS_SIM_CAS_STACK_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim_board_module.h"

namespace pyrn::testing {

class SimCasStack {
public:
    using Bytes = SimBoardModule::Bytes;
    enum class Mode { kWink, kR2 };

    SimCasStack() = default;
    SimCasStack(const SimCasStack &) = delete;
    SimCasStack &operator=(const SimCasStack &) = delete;

    // Installs the stack in the board (before call control starts).
    void attach(SimBoardModule &board);

    // Trunk ports (1-based, as call control counts them) a and b share a
    // line, B-channel by B-channel.
    void cross_connect(uint8_t a, uint8_t b, Mode mode);
    // Port p faces the scripted far end.
    void far_end(uint8_t p, Mode mode);
    // DSP channel `dsp` hears (and plays into) B-channel `bchannel` of port p.
    void connect(uint8_t dsp, uint8_t p, uint8_t bchannel);

    // The scripted far end answers the call on B-channel b of port p at
    // once after its digits (true) or waits (false, the default).
    void set_far_answers(bool on);
    // Messages the scripted far end would send now: its answer (CONNECT)
    // or its clearing (DISCONNECT with the cause), for SimBoardModule::send_l3l4.
    std::vector<uint8_t> far_answer(uint8_t p, uint8_t bchannel);
    std::vector<uint8_t> far_clear(uint8_t p, uint8_t bchannel, uint8_t cause);
    // Whether the scripted far end releases at once when the port goes
    // on-hook (true, the default); else it waits for far_release, which
    // gives its CLEAR_REQUEST (empty while the port has not cleared).
    void set_far_releases(bool on);
    std::vector<uint8_t> far_release(uint8_t p, uint8_t bchannel);

    // The line signals of B-channel b of port p's line so far, in order. R2:
    // "F" forward or "B" backward, then the a and b bits ("F00" a seizure).
    // Wink start: the port (1-based) and what it did ("1:off-hook",
    // "2:wink", "1:flash", "2:on-hook").
    std::vector<std::string> bits(uint8_t p, uint8_t bchannel) const;
    // Digits a DSP channel's detector heard.
    std::string heard(uint8_t dsp) const;
    // Digits dialled to the scripted far end on B-channel b of port p.
    std::string dialled(uint8_t p, uint8_t bchannel) const;
    // The layer-4 message types port p sent, in order.
    std::vector<uint8_t> sent(uint8_t p) const;
    // ENABLE_CAS messages port p sent.
    size_t enables(uint8_t p) const;

    // The serving-thread side: takes a command of the board (true when it
    // was the stack's) and adds its answers.
    bool handle(const SimBoardModule::Cmd &c, const Bytes &in, std::vector<Bytes> &out);

private:
    struct Chan {
        bool busy = false;
        int caller = 0;  // side 0 or 1 of the line
        uint16_t ref[2] = {0, 0};
        uint16_t l4 = 0;  // the caller's own reference (R2)
        bool cleared[2] = {false, false};
        uint8_t cause = 0;
    };
    struct Line {
        Mode mode = Mode::kWink;
        uint8_t port[2] = {0, 0};  // port 0: the scripted far end
        std::map<int, Chan> chans;
        std::map<int, std::vector<std::string>> bits;
        std::map<int, std::string> dialled;
    };
    struct Detector {
        uint8_t type = 0;  // 12 DTMF, 17 MF; 0 none
        m_tovk_addr owner{};
        uint8_t machine = 0;
    };
    struct Where {
        uint8_t port = 0, bchannel = 0;
    };

    // The line of port p and p's side on it (null when p is no CAS port).
    Line *line_of(uint8_t p, int *side);
    void message(uint8_t p, const uint8_t *m, const Bytes &in, std::vector<Bytes> &out);
    void dsp(const SimBoardModule::Cmd &c, const Bytes &in, std::vector<Bytes> &out);
    // A layer-3 message to port p.
    static Bytes to(uint8_t p, uint8_t type, int bchannel, uint16_t l3_ref, uint16_t l4_ref = 0, uint8_t cause = 0);
    // Audio of `digits` (DTMF or MF) from port p's B-channel into the far one.
    void play(Line &l, int from, int bchannel, const std::string &digits, bool mf, const Bytes &in,
              std::vector<Bytes> &out);
    void signal(Line &l, int bchannel, const std::string &s) { l.bits[bchannel].push_back(s); }
    std::string who(const Line &l, int side) const { return std::to_string(int(l.port[side])) + ":"; }

    SimBoardModule *board_ = nullptr;
    mutable std::mutex mu_;
    std::vector<Line> lines_;
    std::map<int, Where> dsp_of_;        // DSP channel -> B-channel
    std::map<int, Detector> detectors_;  // DSP channel -> running detector
    std::map<int, std::string> heard_;
    std::map<int, std::vector<uint8_t>> sent_;
    std::map<int, size_t> enables_;
    bool far_answers_ = false;
    bool far_releases_ = true;
};

}  // namespace pyrn::testing

#endif
