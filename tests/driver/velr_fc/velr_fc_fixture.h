// Fixture of the credit flow control and admin protocol tests: a router
// after its module discovery on the manual clock (poll interval 250 ms),
// virtual-module peers, and host sessions with receive pools of their own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "driver_test.h"
#include "vmodule_peer.h"

namespace velr_fc_test {

using varnel_test::Addr;
using varnel_test::Bytes;
using varnel_test::PeerPacket;
using varnel_test::Same;
using varnel_test::VirtualModulePeer;

class FlowTest : public varnel_test::RouterTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A peer registered with the router under `number` (0: the next free),
    // answered as configured with its admin address and these facilities.
    VirtualModulePeer &Peer(uint32_t number = 0, const std::vector<TOVKANOR_ADDRESS> &facilities = {},
                            PBUFFER_POOL pool = nullptr);
    // A host session with a receive pool of its own (packet mode).
    dstSession *Host(TOVKANOR_ADDRESS a, uint32_t poolMax = 64000);
    // Sends a DATA packet of `payload` bytes to a session (activity).
    void Traffic(TOVKANOR_ADDRESS to, TOVKANOR_ADDRESS from, uint32_t payload = 0, bool high = false);
    // A packet's 16-bit field at an offset.
    static uint32_t Le16(const Bytes &b, size_t at) { return b[at] | (b[at + 1] << 8); }
    static uint32_t Le32(const Bytes &b, size_t at) { return Le16(b, at) | (Le16(b, at + 2) << 16); }
    static std::string History() { return varnel_test::HistoryBytes(); }
    static uint32_t FcCount(dstModule *m) { return m->mm_pstListFCReceive->mm_uItemCountCurrent; }
    static uint32_t QMapCount(dstModule *m) { return m->mm_pstListQMapsReceive->mm_uItemCountCurrent; }
    static uint32_t Facilities(dstModule *m) { return m->mm_pstListFacilities->mm_uItemCountCurrent; }

    std::vector<std::unique_ptr<VirtualModulePeer>> peers_;
    std::vector<dstSession *> hosts_;
    std::vector<PBUFFER_POOL> pools_;
};

}  // namespace velr_fc_test
