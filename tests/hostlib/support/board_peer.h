// A board peer for host library tests on the in-process board driver
// (VARNEL_DEVICE=inproc): a virtual module registered by a "process" of its
// own (a process key of the in-process host), served by a thread of the
// test. Every packet that reaches the module's addresses is recorded and
// handed to the test's handler, whose packets are sent back; the peer can
// also send unsolicited packets, stay silent, or end its process (the
// driver then destroys the module and tells the lines that registered for
// its termination notice).
#ifndef PYRN_TESTS_BOARD_PEER_H
#define PYRN_TESTS_BOARD_PEER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "varnel_ioctl.h"

namespace pyrn::testing {

class BoardPeer {
public:
    using Bytes = std::vector<uint8_t>;
    // Answers one received packet with the packets to send back.
    using Handler = std::function<std::vector<Bytes>(const Bytes &in)>;

    // Selects the in-process driver for this process (VARNEL_DEVICE) and
    // installs its backend in the host library.
    static void use_inproc_driver();

    BoardPeer() = default;
    ~BoardPeer();
    BoardPeer(const BoardPeer &) = delete;
    BoardPeer &operator=(const BoardPeer &) = delete;

    // A facility the module serves on channels low to high.
    struct Facilities {
        uint8_t facility;
        uint8_t low;
        uint8_t high;
    };

    // Registers virtual module `module` from process key `key` and starts
    // serving it. False when the driver refused (errno, err in the log).
    // With facilities, the module answers the driver's configuration
    // request (ADMIN REQUEST CONFIGURATION) with a CONFIGURATION_INFO that
    // announces them; without, it leaves the request unanswered and serves
    // its administration address alone.
    bool start(uint8_t module, int key, std::vector<Facilities> facilities = {});
    // Waits (bounded) until the configuration answer has gone to the driver.
    bool configured(uint32_t wait_ms = 2000);
    // Ends the module's process (its descriptors are closed by the driver).
    void end_process();

    void set_handler(Handler h);
    // Nothing is answered while silent (packets are still recorded).
    void set_silent(bool silent);
    // Sends a packet from the module's session.
    bool send(const Bytes &pkt);

    // Packets received so far; waits (bounded) until at least n came.
    std::vector<Bytes> received(size_t n = 0, uint32_t wait_ms = 2000);

    uint8_t module() const { return module_; }
    int key() const { return key_; }

    // ---- Packet helpers (packet version 1)
    // A packet back to the sender of `in`, from the address it was sent to;
    // the commands belong to the facility of that address.
    static Bytes reply(const Bytes &in, const std::vector<Bytes> &commands);
    static Bytes packet(m_tovk_addr to, m_tovk_addr from, const std::vector<Bytes> &commands);
    static Bytes command(uint8_t verb, uint32_t specifier, const std::vector<Bytes> &tags);
    static Bytes tag_u32(uint32_t id, uint32_t v);
    static Bytes tag_u8(uint32_t id, uint8_t v);
    // One tag of any type (ids and lengths above 127 extensible); a list's
    // data is its concatenated items.
    static Bytes tag(uint32_t id, uint8_t type, const Bytes &data);
    // The facility, verb, specifier and the GET's first tag id of a packet's
    // first command (false when it has none).
    static bool first_command(const Bytes &pkt, uint32_t *facility, uint32_t *verb, uint32_t *specifier,
                              uint32_t *tag_id);

private:
    void serve();
    bool answer_configuration(const Bytes &in);

    uint8_t module_ = 0;
    int key_ = -1;
    int fd_ = -1;
    uint32_t session_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    Handler handler_;
    std::vector<Bytes> received_;
    std::atomic<bool> silent_{false};
    bool ended_ = false;
    std::vector<Facilities> facilities_;
    bool configured_ = false;
};

} // namespace pyrn::testing

#endif
