// A line of the scripted device on channel 7 of board module 2, with the
// process tables of call control filled for a digital trunk module and a
// scripted module peer serving it.
#ifndef PYRN_TESTS_ECC_LINE_FIXTURE_H
#define PYRN_TESTS_ECC_LINE_FIXTURE_H

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "ecc_client.h"
#include "ecc_module_peer.h"
#include "ecc_proto.h"
#include "ecc_tables.h"
#include "tovk_line.h"
#include "tovk_pkt.h"

namespace ecc_test {

using pyrn::testing::addr;
using pyrn::testing::Bytes;
using pyrn::testing::EccModulePeer;
using pyrn::testing::ScriptedDevice;

constexpr uint8_t kModule = 2;
constexpr uint8_t kChannel = 7;  // channel record index 5
// The arguments run facility, channel, module, machine. The line's own address has facility 0,
// while kCc reaches call control on channel 1 of the same module.
const m_tovk_addr kBoard = addr(0, kChannel, kModule, 1);
const m_tovk_addr kCc = addr(TOVK_FAC_ECC, 1, kModule, 1);

// The switch's answer: source {class, unit, slot}, destination {class, unit}.
inline Bytes single_conn(int src_class, int src_unit, int src_slot, int dst_class, int dst_unit, bool conn_mode = true)
{
    // List 4 is the source and list 9 the destination. In each, tag 16 holds the class, 6 the unit
    // and 8 the slot, and the destination slot is fixed at 0. With conn_mode false, tag 3 is left
    // out altogether rather than sent as 0.
    std::vector<Bytes> tags;
    if (conn_mode)
        tags.push_back(ScriptedDevice::tag_u8(3, 1));
    tags.push_back(EccModulePeer::list(4, {ScriptedDevice::tag_u8(5, 1), ScriptedDevice::tag_u16(6, src_unit),
                                           ScriptedDevice::tag_u16(7, 0), ScriptedDevice::tag_u16(8, src_slot),
                                           ScriptedDevice::tag_u8(16, src_class)}));
    tags.push_back(EccModulePeer::list(9, {ScriptedDevice::tag_u8(5, 1), ScriptedDevice::tag_u16(6, dst_unit),
                                           ScriptedDevice::tag_u16(7, 0), ScriptedDevice::tag_u16(8, 0),
                                           ScriptedDevice::tag_u8(16, dst_class)}));
    return ScriptedDevice::command(TOVK_VERB_EVENT, 5, tags);
}

inline Bytes u8(uint32_t id, uint8_t v) { return ScriptedDevice::tag_u8(id, v); }
inline Bytes u16(uint32_t id, uint16_t v) { return ScriptedDevice::tag_u16(id, v); }

// A state event of B-channel 3 with further tags.
inline Bytes state(int s, std::vector<Bytes> more = {})
{
    // B-channel 3 matches the slot that on_trunk() reports for the line, so these events belong to
    // the line's own call.
    std::vector<Bytes> tags = {u8(ECCTAG_BCHANNEL_ID, 3), u8(ECCTAG_BCHANNEL_STATE, uint8_t(s))};
    tags.insert(tags.end(), more.begin(), more.end());
    return EccModulePeer::event(ECCEV_BCHANNEL_STATE_CHANGE, tags);
}

// SetUp attaches the line first, then puts the peer behind it and fills the process-wide tables.
// Derived fixtures must therefore run it before they touch peer, line or records, and run its
// TearDown last.
class EccLine : public ::testing::Test {
protected:
    ScriptedDevice &dev = ScriptedDevice::instance();
    LINE_STRUCT *line = nullptr;
    std::unique_ptr<EccModulePeer> peer;
    // Indexed by channel number minus 2, so channel 7 is record 5 and the 30 entries cover
    // channels 2 to 31. g_channel_info points into this storage: don't resize it during a test.
    std::vector<ecc_channel_record> records = std::vector<ecc_channel_record>(30);

    void SetUp() override
    {
        dev.install();
        dev.add_unit(0, kBoard);
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        // The zeroed arguments select unit 0, added just above.
        line = TovkSessionAttach(&la);
        ASSERT_NE(line, nullptr);
        // Discards what the attach sent, so that the peer starts with none of it pending.
        while (dev.pop_sent()) {
        }
        peer = std::make_unique<EccModulePeer>(dev, kBoard, kCc);
        g_initialised = true;
        g_module_type[kModule] = ECC_KIND_DIGITAL;
        g_num_channels[kModule] = 30;
        g_channel_info[kModule] = records.data();
        g_module_addr[kModule] = kCc;
        g_module_vsmi[kModule] = 0;
    }
    void TearDown() override
    {
        EccSetSleepForTest(nullptr);
        if (line != nullptr) {
        }
        // These globals outlive the fixture. Left filled, they would point the next test at the
        // destroyed records.
        g_initialised = false;
        g_module_type[kModule] = ECC_KIND_NONE;
        g_num_channels[kModule] = 0;
        g_channel_info[kModule] = nullptr;
        g_module_addr[kModule] = m_tovk_addr{};
        // The peer works on dev, so it goes before the device is uninstalled; the detach below
        // then runs without it.
        peer.reset();
        if (line) {
            args_line_admin la;
            std::memset(&la, 0, sizeof(la));
            TovkSessionDetach(line, &la);
        }
        dev.uninstall();
    }
    struct Found {
        bool ok;
        int port, bchannel, port_class;
        RES res;
    };
    Found lookup(bool refresh = false)
    {
        // Zeroed first, so a port, B-channel or class the lookup doesn't write reads as 0.
        Found f{};
        args_cc cc;
        std::memset(&cc, 0, sizeof(cc));
        f.ok = GetChannelInfo(line, refresh, &f.port, &f.bchannel, &f.port_class, &cc);
        f.res = cc.res;
        return f;
    }
    // The line's DSP channel is switched to B-channel 3 of trunk port 1.
    void on_trunk(int port_class = 15)
    {
        peer->set_media(0, 0, 0);
        // By default this reports source class 15, unit 0, slot 3 and destination class 0, unit 7.
        peer->set_single_conn(single_conn(port_class, 0, 3, 0, kChannel));
    }
    // One bit per capability, lowest bit first: 93 is byte 11, mask 0x20.
    void cap_on(int cap) { line->capabilities[cap / 8] |= uint8_t(1u << (cap % 8)); }
    // The facility-18 commands the module received, without the lookups.
    std::vector<pyrn::testing::EccCommand> ecc() const { return peer->seen(TOVK_FAC_ECC); }
    // If the count stays the same across a lookup, the switch was not asked.
    size_t switch_queries() const { return peer->seen(TOVK_FAC_CALL_SW).size(); }
};


}  // namespace ecc_test

#endif
