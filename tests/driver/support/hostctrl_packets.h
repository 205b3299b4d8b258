// Host-control request packets as a host process writes them, and an
// independent bounded reader of the answers: ext-bytes, tags (nested list
// tags too), commands, the status list.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include "velr_hostctrl.h"
}

namespace varnel_test {

using Bytes = std::vector<uint8_t>;

// ---- writing requests (plain bytes, as a host process forms them) ----

// Ext-byte of one or two bytes.
Bytes ExtByte(uint32_t v);
// Tag of arbitrary type and data.
Bytes Tag(uint32_t id, uint32_t type, const Bytes &data);
Bytes TagLong(uint32_t id, uint32_t v);
Bytes TagAddr(TOVKANOR_ADDRESS a, uint32_t type = 0);
Bytes TagText(uint32_t id, const std::string &text, bool withNul = true);
// A command: length field (two bytes), verb, then the body.
Bytes Command(uint32_t verb, const Bytes &body);
// A REQUEST command: request code then the tags.
Bytes Request(uint32_t code, const std::vector<Bytes> &tags);
Bytes Cat(const std::vector<Bytes> &parts);

// ---- reading answers ----

struct ReadTag {
    uint32_t id = 0;
    uint32_t type = 0;
    Bytes data;
    std::vector<ReadTag> items;  // of a list tag
    uint32_t U32() const;
};

struct ReadCommand {
    uint32_t verb = 0;
    uint32_t code = 0;
    std::vector<ReadTag> tags;
    const ReadTag *Find(uint32_t id) const;
    // Items of the status list by tag id (absent items are absent).
    std::map<uint32_t, uint32_t> Status() const;
};

struct ReadPacket {
    bool ok = false;
    uint32_t flags = 0;
    TOVKANOR_ADDRESS dest{};
    TOVKANOR_ADDRESS reply{};
    std::vector<ReadCommand> commands;
    Bytes raw;
};

ReadPacket Parse(const Bytes &packet);

}  // namespace varnel_test
