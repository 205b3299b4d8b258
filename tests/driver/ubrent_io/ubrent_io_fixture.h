// Fixture of the session-traffic tests: a fresh kernel-services layer with a
// manual clock, history, driver memory, router and device interface for every
// test; processes open the device and create access sessions through the
// public entry points, and helpers form the records and packets.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "driver_test.h"

extern "C" {
#include "ubrent_io.h"
}

namespace ubrent_io_test {

using varnel_test::Addr;
using varnel_test::JoiningThread;
using varnel_test::Same;

// One access session as a test process sees it.
struct Sess {
    int dev = 0;
    uint32_t h = 0;
    TOVKANOR_ADDRESS addr{};
};

// A board packet: length, flags, destination, reply, command length, verb,
// then the payload bytes.
inline std::vector<uint8_t> Packet(TOVKANOR_ADDRESS dest, TOVKANOR_ADDRESS reply, uint32_t payload, uint8_t verb = 8,
                                   uint8_t fill = 0x5A, bool high = false)
{
    return varnel_test::BoardPacket(dest, reply, verb, std::vector<uint8_t>(payload, fill), high);
}

class IoTest : public varnel_test::DriverTest {
protected:
    static constexpr uint32_t kRegion = 16u << 20;
    static constexpr uint32_t kAppPool = 4096;   // send and receive pool of an application session
    static constexpr int kDevA = 10;             // two processes
    static constexpr int kDevB = 20;

    void SetUp() override;
    void TearDown() override;

    // Opens the device for a process (once per dev).
    void Open(int dev);
    // Creates an access session; ASSERTs success.
    Sess Create(int dev, TOVKANOR_ADDRESS addr, uint32_t options = 0, uint32_t bufSize = 0);
    // A virtual module (option 4) of module number mod, with further
    // facility sessions at the given {facility, channel} addresses.
    Sess CreateVirtual(int dev, uint8_t mod, const std::vector<std::pair<uint8_t, uint8_t>> &addrs);

    // Request helpers: the record goes in and comes back; the errno is returned.
    int Ioctl(int dev, uint32_t code, void *rec);
    tovk_send_rcv SendRec(const Sess &s, const void *data, uint32_t len, uint32_t flags = 0,
                          uint32_t timeout = 0);
    // Sends a whole packet; returns the record after the request.
    tovk_send_rcv Send(const Sess &s, const std::vector<uint8_t> &pkt, uint32_t flags = 0, uint32_t timeout = 0,
                       int *errnoOut = nullptr);
    // Receives into a buffer of `space` bytes; `out` gets msg_len bytes.
    tovk_send_rcv Receive(const Sess &s, uint32_t space, std::vector<uint8_t> *out, uint32_t flags = 0,
                          uint32_t timeout = 0, int *errnoOut = nullptr);
    tovk_clear_io Clear(const Sess &s, uint32_t code, TOVKANOR_ADDRESS addr, int32_t all);

    // Packets queued for a session (high and normal).
    static uint32_t Queued(const Sess &s);
    static access_session_info *Record(const Sess &s) { return ubrent_session_get(s.h); }
    // Console lines printed since the test began.
    std::string ConsoleText() const { return console_.Text(); }

    varnel_test::ConsoleCapture console_;
    std::vector<int> opened_;
};

}  // namespace ubrent_io_test
