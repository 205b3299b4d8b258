// A virtual module in front of the router, as a test's peer: it registers
// with the router, answers the configuration request with a scripted
// CONFIGURATION_INFO, sends credit reports, registrations, withdrawals and
// error reports to the router's admin address, records every packet the
// router hands it and takes packets at a set pace (or falls silent).
//
// Also the board-packet vocabulary of the ADMIN facility: tags, lists,
// commands and packets, so that a test writes a module's answer the way a
// module would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver_rig.h"
#include "hostctrl_packets.h"

namespace varnel_test {

// ---- ADMIN vocabulary ----

// One tag: length, id, type (ids and lengths above 127 extensible), data.
Bytes AdminTag(uint32_t id, uint8_t type, const Bytes &data);
// An unsigned integer tag: 1, 2 or 4 bytes by `size` (types 0, 1, 2).
Bytes AdminIntTag(uint32_t id, uint32_t value, int size = 4);
// An address tag (type 0 unless given).
Bytes AdminAddrTag(uint32_t id, TOVKANOR_ADDRESS a, uint8_t type = 0);
// A text tag (the text's bytes, no terminator).
Bytes AdminTextTag(uint32_t id, const std::string &text);
// A list tag holding the concatenated items.
Bytes AdminList(uint32_t id, const std::vector<Bytes> &items);
// One command: verb, then the body (event or request code and tags).
struct AdminCommand {
    uint8_t verb;
    Bytes body;
};
AdminCommand AdminEvent(uint8_t event, const Bytes &tags);
AdminCommand AdminRequest(uint8_t request, const Bytes &tags);
// A packet with any number of commands (flags 0x04, 0x44 with high).
Bytes AdminPacket(TOVKANOR_ADDRESS dest, TOVKANOR_ADDRESS reply, const std::vector<AdminCommand> &commands,
                  bool high = false);

// ADMIN_ADDRESS_INFO_PAR for an address, with optional queue map and range.
Bytes AddressInfo(TOVKANOR_ADDRESS a, uint32_t qmap = 0, uint32_t low = 0, uint32_t high = 0, bool range = false);
// ADMIN_CREDIT_INFO_PAR: an address and, when given (>= 0), bytes and packets.
Bytes CreditInfo(TOVKANOR_ADDRESS a, int64_t bytes, int64_t packets);

// A received packet: its bytes and the session it was taken from.
struct PeerPacket {
    TOVKANOR_ADDRESS at;
    Bytes bytes;
    uint8_t Verb() const { return bytes.size() > 13 ? bytes[13] : 0; }
    uint8_t Code() const { return bytes.size() > 14 ? bytes[14] : 0; }
};

class VirtualModulePeer {
public:
    VirtualModulePeer() = default;
    VirtualModulePeer(const VirtualModulePeer &) = delete;
    VirtualModulePeer &operator=(const VirtualModulePeer &) = delete;
    // Detaches the module, so that a peer may go before its router.
    ~VirtualModulePeer() { Detach(); }

    // Registers the module with the router (after its module discovery),
    // under a reserved number or the next free one, sending from `pool`.
    GDI_STS Attach(PBUFFER_POOL pool, uint32_t requested = 0, bool isVirtual = true);
    // Takes the module out of the router (its facilities and sessions with
    // it); packets for it are then refused as for any unknown address. A
    // module the router has already dropped, or a router already stopped,
    // is left alone. The router calls the peer only under the driver lock,
    // so once this has taken the lock no call into the peer is under way,
    // and none comes after the module is gone: it waits only for a call in
    // progress on another task, which takes at most the packets queued.
    void Detach();
    dstModule *Module() const { return module_; }
    TOVKANOR_ADDRESS Admin() const;
    uint8_t Number() const;

    // The configuration answer: the served addresses (ADMIN_ADDRESS_INFO_PAR
    // items) and any other tags of the event; sent to the router's admin
    // address from the module's admin address.
    GDI_STS Configure(const std::vector<Bytes> &addressInfos, const Bytes &more = {});
    // Sends commands to the router's admin address (reply: the module's
    // admin address unless given).
    GDI_STS Send(const std::vector<AdminCommand> &commands, const TOVKANOR_ADDRESS *reply = nullptr,
                 bool high = false);
    GDI_STS SendBytes(const Bytes &packet);
    GDI_STS Credits(const std::vector<Bytes> &creditInfos);
    GDI_STS Register(TOVKANOR_ADDRESS host, uint32_t qmap = 0);
    GDI_STS Withdraw(TOVKANOR_ADDRESS host);

    // Pace: how many packets the module takes each time the router tells it
    // one is waiting (-1: all; 0: silent). Take(n) takes up to n packets of
    // one of its sessions now; answers how many it took.
    void Pace(int n) { pace_ = n; }
    int Take(dstSession *s, int n);

    // Packets the router handed the module, oldest first.
    std::vector<PeerPacket> &Received() { return received_; }
    // Those sent to the module's admin address with this verb and code.
    std::vector<PeerPacket> AdminReceived(uint8_t verb, uint8_t code) const;

private:
    static void OnMsgAvailable(dstSession *s);

    PBUFFER_POOL pool_ = nullptr;
    dstModule *module_ = nullptr;
    uint8_t number_ = 0; // the module's number, kept: module_ may be gone
    int pace_ = -1;
    std::vector<PeerPacket> received_;
};

}  // namespace varnel_test

namespace varnel_test {

// A module's configuration answer sent from its admin address to the
// router's (its own admin address when no infos are given); answers the
// send's failure, else the module's configuration status after it.
GDI_STS ConfigurationAnswer(PBUFFER_POOL pool, dstModule *m, const std::vector<Bytes> &addressInfos = {},
                            const Bytes &more = {});

}  // namespace varnel_test
