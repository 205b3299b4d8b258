// Fixture of the host-control tests: a fresh runtime and router for every
// test with the host-control session at its address, client sessions, a
// writer of request packets and an independent reader of the answers.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include "kerndep_hist.h"
#include "kerndep_user.h"
#include "velr_hostctrl.h"
}

namespace hostctrl_test {

inline TOVKANOR_ADDRESS Addr(uint8_t f, uint8_t c, uint8_t m, uint8_t mach = 0)
{
    TOVKANOR_ADDRESS a;
    a.mm_bFacility = f;
    a.mm_bChannel = c;
    a.mm_bModule = m;
    a.mm_bMachine = mach;
    return a;
}

inline bool Same(const TOVKANOR_ADDRESS &a, const TOVKANOR_ADDRESS &b)
{
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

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

class HostCtrlTest : public ::testing::Test {
protected:
    static constexpr uint32_t kRegion = 8u << 20;

    void SetUp() override;
    void TearDown() override;

    // A client session at an exact address, receiving from the test pool.
    dstSession *Session(TOVKANOR_ADDRESS a);
    // Sends a request packet with these commands from reply to the
    // host-control address; returns the send status.
    GDI_STS Send(TOVKANOR_ADDRESS reply, const Bytes &commands);
    // Queues raw packet bytes on the host-control session without the send
    // path's checks and runs its handler (outside input the send path would
    // not let through).
    void Inject(const Bytes &packet);
    // A full request packet to the host-control address.
    Bytes Packet(TOVKANOR_ADDRESS reply, const Bytes &commands) const;
    // The next packet queued for a session (ok false when none).
    ReadPacket Receive(dstSession *s);
    uint32_t Queued(dstSession *s);
    // Text records of a history ring (the driver's own by default), and all
    // of them joined by line feeds.
    std::vector<std::string> HistoryTexts(uint32_t module = 0, uint32_t channel = 0);
    std::string History(uint32_t module = 0, uint32_t channel = 0);
    uint32_t MemInUse() const { return gstUTL.mm_stMemoryPoolRoot.mm_uAllocCur; }

    TOVKANOR_ADDRESS hcAddr_ = Addr(VELR_FACILITY_HOST_CTRL, 1, 1, 0);
    dstSession *hc_ = nullptr;
    PBUFFER_POOL pool_ = nullptr;
    PBUFFER_POOL hcPool_ = nullptr;
    void *region_ = nullptr;
    bool started_ = false;
    // Cleared by tests whose router makes the host-control session itself.
    bool makeHostSession_ = true;
};

}  // namespace hostctrl_test
