// A CAS line between two trunk ports for tests: it plays both boards' CAS
// engines at the ports' seams (their signalling messages and their DSP
// channels' packets) and keeps each B-channel's line signals both ways, as
// two cross-connected trunk ports of one board would have them.
//
// Wink-start mode (signalling type 0, E&M): CALL_REQUEST goes off-hook and
// the far side's engine reports PRE_SEIZE; the far TX_WINK gives the
// caller's SEIZE_COMP (the far side its TXWINK_END); DIAL plays its digits
// as audio (spandsp's DTMF or R1 MF generator by the message's method)
// into the far B-channel, where a DSP channel running digit detection
// hears them through spandsp's DTMF or MF receiver (tone type 12 or 17)
// and reports each digit, and then END_DIAL; CALL_INFORMATION_RECEIVED
// gives that side's SETUP_IND; CONNECT_REQUEST answers off-hook (CONNECT
// to both); CLEAR_REQUEST goes on-hook, the other side gets DISCONNECT,
// and with both on-hook each gets CLEAR_REQUEST. A detector's start and
// finish are answered by its STARTED and FINISHED events.
//
// R2 mode: the line signals of ITU-T Q.421 (forward idle 10, seizure 00,
// clear-forward 10; backward idle 10, seizure acknowledged 11, answer 01,
// clear-back 11) with the register digits (MFC R2) handed across to the
// far SETUP_IND.
//
// Everything is queued and delivered by Pump on the caller's thread, as
// each module's event thread would.
#ifndef PYRN_TESTS_SIM_CAS_LINE_H
#define PYRN_TESTS_SIM_CAS_LINE_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "ecc_vsmi.h"

namespace pyrn::testing {

class SimCasLine {
public:
    enum class Mode { kWink, kR2 };
    SimCasLine(Mode mode, CECC_VSMI *a, CECC_VSMI *b);
    ~SimCasLine();
    SimCasLine(const SimCasLine &) = delete;
    SimCasLine &operator=(const SimCasLine &) = delete;

    // Delivers what is queued (and what it causes); the number delivered,
    // at most `limit`.
    int Pump(int limit = 2000);
    // The line signals of a B-channel so far, in order: "F" forward or "B"
    // backward, then the a and b bits ("F00" a seizure).
    std::vector<std::string> Bits(int bchannel) const { return bits_[bchannel & 31]; }
    // Digits each side's DSP channel heard on a B-channel.
    std::string Heard(int side, int bchannel) const { return heard_[side & 1][bchannel & 31]; }
    // The messages each side sent, by type, in order.
    std::vector<uint8_t> Sent(int side) const { return sent_[side & 1]; }

private:
    struct Item {
        int side;
        bool dsp;             // a DSP event, else a layer-3 message
        int bchannel;
        uint32_t facility, code, tag, value;
        bool has_tag;
        L3_to_L4_struct m;
    };
    struct Chan {
        bool busy = false;
        int caller = 0;
        uint16_t ref[2] = {0, 0};
        uint16_t l4 = 0;  // the caller's own reference (R2)
        bool off_hook[2] = {false, false};
        bool cleared[2] = {false, false};
        uint8_t cause = 0;
        uint8_t detector[2] = {0, 0};  // tone type of a running digit detector
    };
    static bool OnBoard(void *ctx, CECC_VSMI *port, const L4_to_L3_struct *m);
    static bool OnPacket(void *ctx, CECC_DChannel *port, const unsigned char *pkt, uint32_t len);
    int SideOf(const CECC_DChannel *port) const { return port == ports_[0] ? 0 : 1; }
    int ChannelOf(int side, const L4_to_L3_struct *m) const;
    void Message(int side, const L4_to_L3_struct *m);
    void Dsp(int side, int bchannel, uint8_t facility, const unsigned char *cmd, size_t len);
    void Play(int from, int bchannel, const char *digits, size_t n, int method);
    void Signal(int bchannel, const char *bits) { bits_[bchannel & 31].push_back(bits); }
    void To(int side, uint8_t type, int bchannel, uint16_t l3_ref, uint16_t l4_ref = 0, uint8_t cause = 0);
    void Event(int side, int bchannel, uint32_t facility, uint32_t code, int tag = -1, uint32_t value = 0);
    void Release(int bchannel);

    Mode mode_;
    CECC_VSMI *ports_[2];
    Chan chans_[32];
    std::deque<Item> queue_;
    std::vector<std::string> bits_[32];
    std::string heard_[2][32];
    std::vector<uint8_t> sent_[2];
};

}  // namespace pyrn::testing

#endif
