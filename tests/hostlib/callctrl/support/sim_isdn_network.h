// The network side of an ISDN port, played over the board's signalling
// message interface: the port's layer-4 messages are taken from its message
// hook and answered as an exchange would, through the board's stack.
//
// An outgoing call (129) is answered with CALL PROCEEDING (58), ALERTING
// (3) or, for overlap sending, SETUP ACK (10) carrying the port's l4_ref and
// a fresh l3_ref, optionally a PROGRESS (2), then CONNECT (4) on the l3_ref;
// after a SETUP ACK the answer waits for the INFO (139) with sending
// complete. An incoming call is a SETUP_IND (1) of the test; the port's
// 137/138, 131 and 132 are taken, and 132 is acknowledged (12) when the
// script asks for it. Our CLEAR_REQUEST (133) is answered by the release
// (6); a far-end clearing is DISCONNECT (5), then our 133, then 6. ERROR
// (32) comes on demand. ENABLE_PROTOCOL brings the data link up and RESTART
// puts the B-channel in service.
//
// Supplementary services: the port's UNIVERSAL (136) is answered as
// scripted: HOLD and RETRIEVE acknowledged or rejected with a Cause, a
// FACILITY invoke answered with a return result (the link id, the
// D-channel identification), a return error or a reject; an executed
// transfer clears both calls (DISCONNECT with cause 16). The network also
// sends invokes of its own, NTT INFO with Feature indication elements and
// advice of charge in DISCONNECT and in the release. Its components are
// literal octets: only the invoke id it answers is copied from the port's.
//
// Answers are queued and delivered by Pump on the caller's thread, as the
// module's event thread would.
#ifndef PYRN_TESTS_SIM_ISDN_NETWORK_H
#define PYRN_TESTS_SIM_ISDN_NETWORK_H

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "ecc_vsmi.h"

class SimIsdnNetwork {
public:
    enum class Answer { None, Proceeding, Alerting, SetupAck };

    explicit SimIsdnNetwork(CECC_VSMI *port);
    ~SimIsdnNetwork();
    SimIsdnNetwork(const SimIsdnNetwork &) = delete;
    SimIsdnNetwork &operator=(const SimIsdnNetwork &) = delete;

    // ---- The script ----------------------------------------------------------------
    Answer answer = Answer::Proceeding;
    uint8_t progress = 0;    // a PROGRESS with this description after the answer (0 none)
    bool connect = true;     // the called party answers
    bool conn_ack = false;   // our CONNECT is acknowledged (12)
    bool fail_sends = false; // the port's sends fail (recorded all the same)
    // Called with each message the port sends, as it sends it (null: none).
    void (*on_send)(void *context, const L4_to_L3_struct &m) = nullptr;
    void *on_send_context = nullptr;
    bool link_up_on_enable = true;  // ENABLE_PROTOCOL is answered by PROTOCOL_STATUS up
    // SET_HARDWARE (a basic-rate port's layer-1 activation) is answered by
    // LINE_STATUS with this layer-1 state for every line (7 active, 3 deactivated).
    uint8_t layer1_state = 7;
    // Supplementary services.
    enum class Service { Ack, Reject, None };
    Service hold = Service::Ack;      // our HOLD: HOLD ACKNOWLEDGE, HOLD REJECT
    Service retrieve = Service::Ack;  // our RETRIEVE
    uint8_t reject_cause = 34;        // the Cause of a HOLD or RETRIEVE REJECT
    enum class Facility { Result, Error, Reject, None };
    Facility facility = Facility::Result;  // answer to our invokes
    bool wrong_invoke_id = false;     // the answer names another invoke id
    uint8_t next_link_id = 7;         // link id of the next link-id result
    std::string dchannel_id = "D01";  // D-channel identification of a result
    bool clear_on_execute = true;     // an executed transfer clears both calls
    // Elements (from octet 232) of the release answering our clear request.
    std::vector<uint8_t> release_elements;
    uint8_t release_element_count = 0;

    // ---- What the network does of its own -----------------------------------------
    // A SETUP_IND on a board B-channel; answers its l3_ref.
    uint16_t Incoming(uint8_t board_bchannel, const std::string &called, const std::string &calling,
                      bool sending_complete = true, uint32_t bearer = 1);
    // Overlap digits of an incoming call.
    void Info(uint16_t l3_ref, const std::string &digits, bool sending_complete);
    // The far end clears: DISCONNECT with the cause, the release follows
    // our clear request.
    void FarEndClear(uint16_t l3_ref, uint8_t cause, uint8_t location = 0);
    void Error(uint16_t l4_ref, uint16_t l3_ref, uint8_t code);
    // A far-end clearing whose DISCONNECT carries elements (from 232).
    void FarEndClearWith(uint16_t l3_ref, uint8_t cause, uint8_t count, const std::vector<uint8_t> &elements);
    // A UNIVERSAL carrying a Q.931 message type and elements (from 40).
    void Universal(uint16_t l3_ref, uint8_t q931_type, uint8_t count, const std::vector<uint8_t> &elements);
    // An INFO with elements (count at 17, from 104).
    void InfoElements(uint16_t l3_ref, uint8_t count, const std::vector<uint8_t> &elements);
    // The calls the network cleared after a transfer.
    std::vector<uint16_t> transferred;
    void Post(const L3_to_L4_struct &m) { queue_.push_back(m); }
    // Delivers the queued messages (and what they cause); the number delivered.
    int Pump(int limit = 1000);

    // ---- What the port sent ---------------------------------------------------------
    std::vector<L4_to_L3_struct> sent;
    std::vector<L4_to_L3_struct> Sent(uint8_t type) const;
    // The l3_ref the network gave the last outgoing call.
    uint16_t last_l3_ref = 0;

    static L3_to_L4_struct Message(uint8_t type, uint8_t bchannel = 0, uint16_t l4_ref = 0, uint16_t l3_ref = 0);

private:
    static bool OnSend(void *ctx, CECC_VSMI *port, const L4_to_L3_struct *m);
    void Answered(uint16_t l4_ref, uint16_t l3_ref, uint8_t bchannel);
    void OnUniversal(const L4_to_L3_struct &m);
    void OnFacility(uint16_t l3, const uint8_t *component, size_t length);
    std::map<uint8_t, uint16_t> link_of_;     // link id -> l3_ref of the call that asked for it
    CECC_VSMI *port_;
    std::deque<L3_to_L4_struct> queue_;
    uint16_t next_l3_ref_ = 0x101;
    std::map<uint16_t, uint16_t> l4_of_;     // l3_ref -> l4_ref of outgoing calls in overlap sending
    std::map<uint16_t, uint8_t> bchan_of_;   // l3_ref -> board B-channel
    std::map<uint16_t, uint8_t> far_cause_;  // l3_ref -> cause of a far-end clearing
};

#endif
