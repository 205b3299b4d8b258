// Fixture of the device-interface tests: a fresh kernel-services layer with a
// manual clock, history, driver memory region, runtime, router and device
// interface for every test, and helpers that issue device requests as a
// process, read the driver history and build board modules.
#pragma once

#include <string>
#include <vector>

#include "driver_test.h"
#include "vmodule_peer.h"

namespace ubrent_test {

using varnel_test::Addr;
using varnel_test::Same;

inline std::string Text(const TOVKANOR_ADDRESS &a)
{
    return varnel_test::AddrText(a);
}

class UbrentTest : public varnel_test::DriverTest {
protected:
    static constexpr uint32_t kRegion = 16u << 20;
    static constexpr uint8_t kMachine = 1;

    void SetUp() override { Start(1); }
    void TearDown() override { Stop(); }

    // Brings the driver up with the given packet version.
    void Start(uint32_t pktVersion);
    void Stop();

    // A device request as process `dev`.
    int Ioctl(int dev, uint32_t code, void *rec) { return GDI_APL_IOCTL_INT_Ioctl(dev, (int)code, rec, nullptr); }

    // TOVK_SESSION_CREATE; returns the record (err inside).
    tovk_session_create_destroy Create(int dev, TOVKANOR_ADDRESS addr, uint32_t options = 0, int *pErrno = nullptr);
    uint32_t Destroy(int dev, uint32_t hSession);
    tovk_addr_assoc Assoc(int dev, uint32_t hSession, TOVKANOR_ADDRESS addr);

    // A board module numbered `module` with sessions at the given addresses
    // (router form); the module is configured.
    dstModule *Board(uint8_t module, const std::vector<TOVKANOR_ADDRESS> &sessions);
    // A router session of a board module at an address.
    dstSession *RouterSession(TOVKANOR_ADDRESS a);

    // The bytes of a history ring (oldest first).
    static std::vector<uint8_t> Ring(uint32_t module, uint32_t channel)
    {
        const std::string b = varnel_test::HistoryBytes(module, channel);
        return std::vector<uint8_t>(b.begin(), b.end());
    }
    // Does the driver's own history (or a ring) contain the text?
    static bool HistoryHas(const std::string &text, uint32_t module = 0, uint32_t channel = 0)
    {
        return varnel_test::HistoryHas(text, module, channel);
    }
    // Text printed on the console since the start of the test.
    std::string Console() const { return console_.Text(); }

    // Takes the next packet queued for a router session (empty: none).
    static std::vector<uint8_t> TakePacket(dstSession *s);

    varnel_test::ConsoleCapture console_;
    PBUFFER_POOL pool_ = nullptr;
};

}  // namespace ubrent_test
