// Sending a formed command as a packet of its own: the helper under the
// SendPacket operations of the board-module and trunk-port objects and of
// the timer service. The caller forms one command (TovkIntFormCmd into a
// buffer of its own, cmd_ptr and cmd_len set); the helper writes the header
// with the given addresses in front of a copy and sends it on the session.
#ifndef PYRN_CALLCTRL_ECC_PACKET_H
#define PYRN_CALLCTRL_ECC_PACKET_H

#include <cstddef>
#include <cstdint>

#include "tovk_pkt.h"
#include "tovk_types.h"

// Packet header flags of a send.
struct EccSendFlags {
    bool reply_fac = false;  // the receiver takes the facility from the reply address
    bool prio = false;       // the driver's high-priority buffers
};

// True only when forming the header and sending both left status 0. The
// packet block's buffer pointer is cleared again before returning; its res
// holds the outcome. Failures: -1 forming the header, -2 sending (in *stage).
bool ecc_send_formed(LINE_STRUCT *session, m_tovk_addr from, m_tovk_addr to, args_packet *pa, uint32_t timeout,
                     EccSendFlags flags = {}, int *stage = nullptr);

// Forms one command of pa's verb and specifier with the tags given as
// (id, type, length, value) quadruples ended by id 0, into buf. Returns the
// command length or -1.
int ecc_form_cmd(args_packet *pa, unsigned char *buf, size_t size, ...);

// A session's own address.
m_tovk_addr ecc_session_addr(LINE_STRUCT *session);

// One command being formed in a buffer of its own, bounded so that the
// packet (header and the port's PORT_ID included) fits the driver's limit:
// a tag that would not fit fails the command, ok() then answers false.
class EccCmd {
public:
    EccCmd(uint32_t verb, uint32_t specifier);
    EccCmd(const EccCmd &) = delete;
    EccCmd &operator=(const EccCmd &) = delete;
    // An integer tag of the given type byte.
    EccCmd &Int(uint32_t id, uint32_t type, uint32_t value);
    // A NUL-terminated text of at most max_chars characters.
    EccCmd &Text(uint32_t id, const char *text, size_t max_chars);
    // A byte string of the character unit; nothing when it is empty.
    EccCmd &Bytes(uint32_t id, const void *data, size_t length);
    // A list tag holding the tags of another command (formed under verb
    // SET, so that only its tags follow its head); fails on an empty one.
    EccCmd &List(uint32_t id, const EccCmd &inner);
    bool ok() const { return ok_; }
    args_packet *pa() { return &pa_; }

private:
    unsigned char buf_[TOVK_PKT_MAX_SIZE - TOVK_PKT_HDR_LEN - 4];
    args_packet pa_;
    bool ok_ = true;
    uint32_t head_ = 0;  // bytes of the command head before the first tag
};

#endif
