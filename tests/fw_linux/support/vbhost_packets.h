// A host's side of the board's packet exchange for facility tests: commands
// built with the board's own builder go in through PH_PutPacket, the
// board's answers come out of the host round robin and are read back as a
// flat list of tags (nested lists flattened, each tag with its depth).
#ifndef VBHOST_PACKETS_H
#define VBHOST_PACKETS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkt.h"

namespace vbtest {

struct Tag {
    int id = 0;
    int type = 0;
    int depth = 0;
    std::vector<uint8_t> value;
    uint32_t u() const; // little-endian value of up to 4 bytes
};

struct Event {
    PhAddr dest{}, reply{};
    int verb = -1;
    int spec = -1;
    std::vector<Tag> tags;
    const Tag *find(int id, int nth = 0) const;
    bool has(int id) const { return find(id) != nullptr; }
};

// Builds one command to dest from the host address and puts it in.
// The body adds the tags.
int PutCommand(PhAddr dest, PhAddr from, int verb, int spec, const std::function<void(uint8_t *)> &body);
// The next packet for the host, parsed; false when none came in time.
bool TakeEvent(Event *out, int timeoutMs = 3000);
// The next event of a code (verb 8), the others on the way passed over
// (at most 64 of them); false when none came in time.
bool TakeEventOf(int code, Event *out, int timeoutMs = 3000);
// Parses a packet's first command.
bool ParseEvent(const uint8_t *pkt, int length, Event *out);

} // namespace vbtest

#endif
