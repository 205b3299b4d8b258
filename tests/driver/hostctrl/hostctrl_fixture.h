// Fixture of the host-control tests: a fresh runtime and router for every
// test with the host-control session at its address, client sessions, a
// writer of request packets and an independent reader of the answers.
#pragma once

#include <string>
#include <vector>

#include "driver_test.h"
#include "hostctrl_packets.h"

namespace hostctrl_test {

using varnel_test::Addr;
using varnel_test::Same;

// Request writer and answer reader of the support library.
using varnel_test::Bytes;
using varnel_test::Cat;
using varnel_test::Command;
using varnel_test::ExtByte;
using varnel_test::Parse;
using varnel_test::ReadCommand;
using varnel_test::ReadPacket;
using varnel_test::ReadTag;
using varnel_test::Request;
using varnel_test::Tag;
using varnel_test::TagAddr;
using varnel_test::TagLong;
using varnel_test::TagText;

class HostCtrlTest : public varnel_test::DriverTest {
protected:
    static constexpr uint32_t kRegion = 8u << 20;

    void SetUp() override;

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
    static std::vector<std::string> HistoryTexts(uint32_t module = 0, uint32_t channel = 0)
    {
        return varnel_test::HistoryTexts(module, channel);
    }
    static std::string History(uint32_t module = 0, uint32_t channel = 0);

    TOVKANOR_ADDRESS hcAddr_ = Addr(VELR_FACILITY_HOST_CTRL, 1, 1, 0);
    dstSession *hc_ = nullptr;
    PBUFFER_POOL pool_ = nullptr;
    PBUFFER_POOL hcPool_ = nullptr;
    // Cleared by tests whose router makes the host-control session itself.
    bool makeHostSession_ = true;
};

}  // namespace hostctrl_test
