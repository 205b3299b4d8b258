// The host-side QSIG stack of a QSIG port, played in the test: every packet
// of facility 17 the port sends (taken at its send seam) is recorded with
// its tags and facility elements, every message it sends the board (taken
// at its signalling-message seam) as it was sent; the stack's events,
// requests and D-channel frames are formed here and handed to the port as
// the module's event thread would, from the stack's address.
#ifndef PYRN_TESTS_SIM_QSIG_STACK_H
#define PYRN_TESTS_SIM_QSIG_STACK_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ecc_packet.h"
#include "ecc_vsmi.h"
#include "tovk_pstncc.h"

class SimQsigStack {
public:
    struct Tag {
        uint32_t type = 0;
        uint32_t value = 0;
        std::string bytes;  // a byte string without its last zero byte
    };
    struct Packet {
        m_tovk_addr to{};
        uint32_t verb = 0, specifier = 0;
        std::map<uint32_t, Tag> tags;  // the last of each id
        std::vector<uint32_t> order;   // the ids as sent
        std::vector<std::map<uint32_t, Tag>> facility;  // N_CC_FACILITY_IE elements
        std::string data;  // a DATA command's bytes
        bool has(uint32_t id) const { return tags.count(id) != 0; }
        uint32_t u(uint32_t id) const { return tags.count(id) != 0 ? tags.at(id).value : 0xDEADBEEF; }
        std::string text(uint32_t id) const { return tags.count(id) != 0 ? tags.at(id).bytes : std::string(); }
        uint32_t user_ref() const { return u(N_CC_USER_REF); }
    };
    // The tags of a parsed command, read to its end: each tag by its id (the
    // last of each), the elements of each N_CC_FACILITY_IE list, and (when
    // `order` is given) the ids as they came.
    static void ReadTags(args_packet &a, std::map<uint32_t, Tag> *tags,
                         std::vector<std::map<uint32_t, Tag>> *facility, std::vector<uint32_t> *order = nullptr);

    explicit SimQsigStack(CECC_VSMI *port);
    ~SimQsigStack();
    SimQsigStack(const SimQsigStack &) = delete;
    SimQsigStack &operator=(const SimQsigStack &) = delete;

    // The port is about to go (its end is still recorded): the stack no
    // longer unhooks it.
    void Forget() { port_ = nullptr; }

    bool fail_sends = false;  // the port's sends fail (recorded all the same)

    // ---- What the port sent ------------------------------------------------------
    std::vector<Packet> sent;                 // to the stack (and to the lines)
    std::vector<L4_to_L3_struct> board;       // to the board
    std::vector<Packet> Requests(uint32_t code) const;
    std::vector<Packet> Events(uint32_t code) const;
    std::vector<L4_to_L3_struct> Board(uint8_t type) const;
    // Call-control events (facility 18) the port sent its lines.
    std::vector<Packet> AppEvents(uint32_t code) const;
    void Clear()
    {
        sent.clear();
        board.clear();
    }

    // ---- What the stack does --------------------------------------------------------
    using Fill = std::function<void(EccCmd &)>;
    // An event for the call the stack knows by stack_ref (the port's index
    // above it in N_CC_USER_REF).
    void Event(uint32_t code, int32_t stack_ref, const Fill &fill = {});
    void Request(uint32_t code, const Fill &fill = {});
    // A D-channel frame for the board: `bits` as the DATA command's bit
    // count (8 x the bytes unless a test says otherwise).
    void Data(const std::string &frame, int64_t bits = -1, uint32_t specifier = 0);
    // The same from another sender than the stack.
    void EventFrom(uint8_t module, uint32_t code, int32_t stack_ref, const Fill &fill = {});
    void EventFromAddr(m_tovk_addr from, uint32_t code, int32_t stack_ref, const Fill &fill = {});
    // A message of the board's signalling interface.
    void FromBoard(const L3_to_L4_struct &m);

    // Forms one facility element (for Fill).
    static void Element(EccCmd &c, uint32_t component, uint32_t invoke_id, uint32_t operation,
                        const Fill &more = {});

private:
    static bool OnPacket(void *ctx, CECC_DChannel *port, const unsigned char *pkt, uint32_t len);
    static bool OnBoard(void *ctx, CECC_VSMI *port, const L4_to_L3_struct *m);
    void Deliver(m_tovk_addr from, uint32_t verb, uint32_t code, int32_t stack_ref, const Fill &fill);
    CECC_VSMI *port_;
};

#endif
