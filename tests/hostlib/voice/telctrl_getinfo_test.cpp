// The telephony port listing on a line attached to the scripted device: the
// board answers RESOURCE_LIST with a HARDWARE_LIST event that a test
// scripts; each call yields one port.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_device.h"
#include "scripted_voice_line.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "neighbours.h"
#include "tovk_telctrl.h"

namespace {

using pyrn::testing::addr;
using pyrn::testing::Bytes;
using pyrn::testing::ScriptedDevice;

// The one channel the fixture attaches; each case of this suite talks to the scripted device
// through a line on this address.
const m_tovk_addr kBoard = addr(0, 3, 2, 0);

// Builds one port description as the board would send it: a list tag 15 whose value is itself two
// tags, the unit as a 16-bit tag 16 and the port types as a 32-bit tag 18. The unit is cut to 16
// bits on the way, so keep it below 65536.
Bytes desc(uint32_t unit, uint32_t types)
{
    Bytes inner;
    for (const Bytes &t : {ScriptedDevice::tag_u16(16, uint16_t(unit)), ScriptedDevice::tag_u32(18, types)})
        inner.insert(inner.end(), t.begin(), t.end());
    return ScriptedDevice::tag(15, TOVK_TYPE_LIST, inner);
}

class TelephGetInfoTest : public ::testing::Test {
protected:
    ScriptedDevice &dev = ScriptedDevice::instance();
    LINE_STRUCT *line = nullptr;
    std::vector<Bytes> answer;
    int requests = 0;
    bool silent = false;

    void SetUp() override
    {
        line = pyrn::testing::attach_scripted_line(dev, kBoard);
        ASSERT_NE(line, nullptr);
        const uint32_t session = dev.last_session();
        // The hook plays the board: it runs for a packet the line sends and queues the reply on
        // the session. The count goes up before the filter below, so requests covers ignored
        // packets too, and a count of 1 also shows that nothing else was sent.
        dev.set_send_hook([this, session](const pyrn::testing::SentPacket &p) {
            ++requests;
            // The length test has to come first, because bytes 13 and 14 are read straight after
            // it. Only a REQUEST with specifier 2, the RESOURCE_LIST number, gets an answer.
            if (silent || p.bytes.size() < 15 || p.bytes[13] != TOVK_VERB_REQUEST || p.bytes[14] != 2)
                return;
            m_tovk_addr d = line->src_addr;
            m_tovk_addr r = addr(TOVK_FAC_TELE_CTRL, 1, 2, 0);
            // The answer is read when the request goes out, so a test has to fill it before the
            // first call of a listing.
            dev.push_receive_to(session, ScriptedDevice::packet(
                                             d, r, TOVK_PKT_FLAG_REPLY_FAC,
                                             {ScriptedDevice::command(TOVK_VERB_EVENT, 2, answer)}, 1));
        });
    }
    void TearDown() override
    {
        // The hook captures this and reads line, so it is removed before the detach, which may
        // send packets of its own and is handed the address of line.
        dev.set_send_hook(nullptr);
        pyrn::testing::detach_scripted_line(dev, &line);
    }
};

// Zeroed arguments start a new listing. The same structure must then be passed to each further
// call, since iter_state in it carries the listing along until it ends.
args_tel_ctrl_call_sw fresh()
{
    args_tel_ctrl_call_sw a;
    std::memset(&a, 0, sizeof(a));
    return a;
}

TEST_F(TelephGetInfoTest, OnePortPerCallThenZero)
{
    // Tag 1 is no port description, so four tags give three ports.
    answer = {ScriptedDevice::tag_u8(1, 9), desc(0, 0x200), desc(1, 0x200), desc(5, 0x800)};
    args_tel_ctrl_call_sw a = fresh();
    std::vector<std::pair<uint32_t, uint32_t>> got;
    int r = 0;
    // The result stays in r, so the check after the loop tells a normal end (0) from an error
    // (-1). The bound of 10 keeps a listing that never ends from hanging the test.
    for (int i = 0; i < 10 && (r = TovkIntTelephGetInfo(line, &a)) == 1; ++i)
        got.emplace_back(a.src_port_unit, a.port_type);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(requests, 1);  // one RESOURCE_LIST for the whole listing
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::make_pair(0u, 0x200u));
    EXPECT_EQ(got[2], std::make_pair(5u, 0x800u));
    // The listing also leaves its result on the line, indexed by unit: desc(5, 0x800) sets entry
    // 5.
    EXPECT_EQ(line->teleph_port_types[5], 0x800u);
    EXPECT_EQ(a.iter_state, nullptr);
}

TEST_F(TelephGetInfoTest, DescriptionWithoutBothTagsIsSkipped)
{
    Bytes only_unit = ScriptedDevice::tag(15, TOVK_TYPE_LIST, ScriptedDevice::tag_u16(16, 3));
    answer = {only_unit, desc(2, 0x1)};
    args_tel_ctrl_call_sw a = fresh();
    // The first call already returns unit 2: the incomplete description neither uses up a call nor
    // ends the listing.
    ASSERT_EQ(TovkIntTelephGetInfo(line, &a), 1);
    EXPECT_EQ(a.src_port_unit, 2u);
    EXPECT_EQ(TovkIntTelephGetInfo(line, &a), 0);
}

TEST_F(TelephGetInfoTest, RefusedAnswers)
{
    struct Case {
        std::vector<Bytes> tags;
        uint32_t code;
    };
    const Case cases[] = {
        {{ScriptedDevice::tag_u32(15, 1)}, APIERR_INVALID_BOARD_PARAM},  // HARDWARE_DESC not a list
        {{desc(60, 0x1)}, APIERR_INVALID_BOARD_PARAM},                   // unit too large
    };
    for (const Case &c : cases) {
        answer = c.tags;
        // Cleared for each case, so that the bit checked below must come from this refusal and not
        // from the one before.
        line->Reset_status = 0;
        args_tel_ctrl_call_sw a = fresh();
        EXPECT_EQ(TovkIntTelephGetInfo(line, &a), -1);
        EXPECT_EQ(a.res.status, uint32_t(ZQ_STATUS_ERROR));
        EXPECT_EQ(a.res.code, c.code);
        EXPECT_EQ(a.iter_state, nullptr);
        EXPECT_NE(line->Reset_status & 0x1000000u, 0u);
    }
}

TEST_F(TelephGetInfoTest, SilentBoardEndsAfterItsWait)
{
    // The hook still counts the request but queues nothing, so the call can end only by giving up
    // its wait.
    silent = true;
    args_tel_ctrl_call_sw a = fresh();
    EXPECT_EQ(TovkIntTelephGetInfo(line, &a), -1);
    EXPECT_EQ(a.iter_state, nullptr);
    EXPECT_NE(line->Reset_status & 0x1000000u, 0u);
}

// The port types of board initialisation: a trunk port counts only when it
// is the line's own (unit + 1 the line's channel, 3 here) and ends the
// listing; other ports count whatever their unit.
TEST_F(TelephGetInfoTest, PortTypesAtBoardInitialisation)
{
    struct Case {
        const char *what;
        std::vector<Bytes> tags;
        int ret;
        uint32_t flags;
        int requests;
    };
    // With channel 3 the line's own unit is 2. In the second case unit 0 is passed over, unit 2
    // gives 0x2 and stops the listing, so the 0x400 of unit 4 never shows. In the third, unit 0 is
    // passed over and 0x200 | 0x40 makes 0x240.
    const std::vector<Case> cases = {
        {"no port", {ScriptedDevice::tag_u8(1, 9)}, 1, 0, 1},
        {"the line's trunk port, then others left unread",
         {desc(0, 0x1), desc(2, 0x2), desc(4, 0x400)},
         0,
         0x2,
         1},
        {"another line's trunk port and analogue ports", {desc(0, 0x1), desc(5, 0x200), desc(6, 0x40)}, 0, 0x240, 1},
    };
    line->dest_addr.mm_bChannel = 3;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        answer = c.tags;
        requests = 0;
        // Starts with bits set, so the call has to overwrite the flags: the case without a port
        // expects 0, not 0xFFFF.
        uint32_t flags = 0xFFFF;
        // The call takes its work area as raw bytes. Filling it with 0xA5 shows that the caller
        // need not clear it, unlike the arguments of TovkIntTelephGetInfo, and the copy below
        // reads iter_state back out.
        alignas(8) unsigned char info[sizeof(args_tel_ctrl_call_sw)];
        std::memset(info, 0xA5, sizeof(info));
        EXPECT_EQ(_tovk_get_teleph_phif(line, &flags, info), c.ret);
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(requests, c.requests);
        args_tel_ctrl_call_sw a;
        std::memcpy(&a, info, sizeof(a));
        EXPECT_EQ(a.iter_state, nullptr) << "the listing is over";
    }
    // A refused answer: -1 and the reset-status bit of any other error.
    answer = {desc(60, 0x1)};
    line->Reset_status = 0;
    uint32_t flags = 0;
    alignas(8) unsigned char info[sizeof(args_tel_ctrl_call_sw)];
    EXPECT_EQ(_tovk_get_teleph_phif(line, &flags, info), -1);
    EXPECT_NE(line->Reset_status & 0x20000000u, 0u);
}

TEST_F(TelephGetInfoTest, NoAsynchronousForm)
{
    // Only async_lp differs from a valid call, and the request count of 0 shows the refusal comes
    // before anything is sent.
    args_tel_ctrl_call_sw a = fresh();
    a.async_lp = line;
    EXPECT_EQ(TovkIntTelephGetInfo(line, &a), -1);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_ASYNC_LP_ERR));
    EXPECT_EQ(requests, 0);
}

}  // namespace
