// A host-API line of a test on the board's admin channel: attach, send a
// command of small tags, receive with a bounded wait, and read the answer
// with the host library's own codec (not the board's reader).
#ifndef VBLINE_H
#define VBLINE_H

#include <cstdint>
#include <string>
#include <vector>

#include "tovk_line.h"
#include "tovk_pkt.h"

namespace vbtest {

using Bytes = std::vector<uint8_t>;

// One tag of a command: id, wire type, value (one element of the type's
// size class, little-endian); ids and the whole tag stay below 128 bytes.
struct Tag {
    uint32_t id;
    uint8_t type;
    uint32_t value;
};

// A packet of one command from `reply` to `dest` (flags 0x24).
Bytes HostPacket(m_tovk_addr dest, m_tovk_addr reply, uint8_t verb, uint32_t spec,
                 const std::vector<Tag> &tags = {});

class HostLine {
public:
    // Attaches a line of mode `mode` to `dest`, its driver receive pool of
    // bufSize bytes (0: the driver's default); Ok() tells whether it came.
    explicit HostLine(m_tovk_addr dest, uint32_t mode = TOVK_SESSION_MODE_LINE, uint32_t bufSize = 0);
    ~HostLine();
    HostLine(const HostLine &) = delete;
    HostLine &operator=(const HostLine &) = delete;

    bool Ok() const { return line_ != nullptr; }
    uint32_t AttachStatus() const { return status_; }
    m_tovk_addr Addr() const;
    LINE_STRUCT *Line() const { return line_; }

    // A command to the destination the line was attached to.
    bool Send(uint8_t verb, uint32_t spec, const std::vector<Tag> &tags = {});
    bool SendBytes(const Bytes &pkt, uint32_t timeoutMs = 2000);
    // The next packet for the line, within timeoutMs. A failed send or
    // receive leaves its status and code in LastRes.
    bool Receive(Bytes *out, uint32_t timeoutMs = 3000);
    RES LastRes() const { return last_; }
    void Detach();

private:
    LINE_STRUCT *line_ = nullptr;
    m_tovk_addr dest_{};
    uint32_t status_ = 0;
    RES last_{};
};

// The first command of a packet: verb and specifier; false when malformed.
bool FirstCommand(const Bytes &pkt, uint32_t *verb, uint32_t *spec);
// The first command's event code (-1 when it is no EVENT).
int EventOf(const Bytes &pkt);
// The value of the first tag `id` of the first command, lists searched in
// order (16- and 32-bit values as integers; texts as their bytes in *text).
bool TagValue(const Bytes &pkt, uint32_t id, uint32_t *value, std::string *text = nullptr);
// How many tags `id` the first command holds, in lists too.
int TagCount(const Bytes &pkt, uint32_t id);

} // namespace vbtest

#endif
