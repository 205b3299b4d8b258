// The application side of call control on a line of the scripted device,
// against a scripted board module: which trunk port and B-channel serve
// the line (board kinds, IP connections, the switch's answer and its
// checks, the channel record), and the send of a request to the module's
// call control.
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "ecc_line_fixture.h"

namespace {

using namespace ecc_test;
using EccClient = EccLine;

// Board kinds whose channels map to ports without asking the switch; an IP
// connection of the switch is class 15 on any board.
TEST_F(EccClient, PortAndBChannelByBoardKind)
{
    const struct {
        int kind;
        int media;
        int port, bchannel, port_class;
    } cases[] = {
        {ECC_KIND_BRI, 0, 3, 1, 11},     // index 5: port 5/2 + 1, B-channel 5 mod 2
        {ECC_KIND_ANALOG, 0, 6, 0, 12},  // index 5: port 6
        {ECC_KIND_BRI, 11, 4, 9, 15},    // IP: what the board said
        {ECC_KIND_DIGITAL, 11, 4, 9, 15},
    };
    for (const auto &c : cases) {
        g_module_type[kModule] = c.kind;
        peer->set_media(c.media, 4, 9);
        peer->clear_seen();
        Found f = lookup(true);
        ASSERT_TRUE(f.ok) << c.kind << "/" << c.media;
        EXPECT_EQ(+f.port, c.port);
        EXPECT_EQ(+f.bchannel, c.bchannel);
        EXPECT_EQ(+f.port_class, c.port_class);
        EXPECT_EQ(+f.res.status, 0u);
        // One GET for the three tags, and no switch query.
        auto cmds = peer->seen(TOVK_FAC_CALL_SW);
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(cmds[0].verb, uint32_t(TOVK_VERB_GET));
        EXPECT_EQ(cmds[0].tag_ids(), (std::vector<uint32_t>{39, 37, 38}));
    }
}

// A digital trunk asks the switch which source feeds the line's DSP
// channel; the answer must have more than 10 elements and name the line's
// channel as its destination of class 0.
TEST_F(EccClient, SwitchAnswerAndItsChecks)
{
    peer->set_media(0, 0, 0);
    const struct {
        const char *what;
        Bytes answer;
        bool ok;
    } cases[] = {
        {"11 elements", single_conn(15, 1, 17, 0, kChannel), true},
        {"10 elements", single_conn(15, 1, 17, 0, kChannel, false), false},
        {"destination class", single_conn(15, 1, 17, 12, kChannel), false},
        {"destination unit", single_conn(15, 1, 17, 0, kChannel + 1), false},
    };
    for (const auto &c : cases) {
        peer->set_single_conn(c.answer);
        Found f = lookup(true);
        EXPECT_EQ(+f.ok, c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(+f.port, 2) << c.what;       // source unit + 1
            EXPECT_EQ(+f.bchannel, 17) << c.what;  // source slot
            EXPECT_EQ(+f.port_class, 15) << c.what;
        } else {
            EXPECT_EQ(+f.port, -1) << c.what;
        }
    }
    // The query itself: class 0, the line's DSP channel, stream and slot 0.
    auto cmds = peer->seen(TOVK_FAC_CALL_SW);
    ASSERT_GE(cmds.size(), 2u);
    const auto &q = cmds[1];
    EXPECT_EQ(q.verb, uint32_t(TOVK_VERB_REQUEST));
    EXPECT_EQ(q.specifier, 6u);
    EXPECT_EQ(q.tag_ids(), (std::vector<uint32_t>{16, 6, 7, 8}));
    EXPECT_EQ(q.find(6)->as_int(), kChannel);
}

// The first lookup fills the channel record; a later set-up asks nothing.
TEST_F(EccClient, SecondLookupAsksNoOne)
{
    peer->set_media(0, 0, 0);
    peer->set_single_conn(single_conn(15, 0, 3, 0, kChannel));
    Found a = lookup();
    ASSERT_TRUE(a.ok);
    const size_t asked = switch_queries();
    EXPECT_EQ(asked, 2u);
    Found b = lookup();
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(switch_queries(), asked);
    EXPECT_EQ(+b.port, 1);
    EXPECT_EQ(+b.bchannel, 3);
    // A refresh asks again.
    (void)lookup(true);
    EXPECT_EQ(switch_queries(), asked + 2);
}

TEST_F(EccClient, LookupRefusals)
{
    g_initialised = false;
    Found f = lookup();
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(+f.res.status, 2u);
    EXPECT_EQ(+f.res.code, 4u);
    g_initialised = true;
    g_module_type[kModule] = ECC_KIND_NONE;
    f = lookup();
    EXPECT_EQ(+f.res.code, 5u);
    g_module_type[kModule] = ECC_KIND_VIRTUAL;
    peer->set_media(0, 0, 0);
    f = lookup();
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(+f.res.code, 19u);
    g_module_type[kModule] = ECC_KIND_DIGITAL;
    g_module_vsmi[kModule] = 1;
    f = lookup();
    EXPECT_EQ(+f.res.code, 7u);
    g_module_vsmi[kModule] = 0;
    EXPECT_EQ(switch_queries(), 1u);  // only the virtual board's GET
    // No answer to the GET: a failure, nothing kept.
    peer->set_media(std::nullopt, 0, 0);
    f = lookup();
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(+f.port, -1);
}

// A line that asked for termination notices at attach also learns when
// the module's call control goes away: asked once, at the first lookup.
TEST_F(EccClient, CallControlSessionWatchedOnce)
{
    line->term_notify = 1;
    peer->set_media(11, 1, 1);
    (void)lookup(true);
    (void)lookup(true);
    const auto hc = peer->seen(TOVK_FAC_HOST_CTRL);
    ASSERT_EQ(hc.size(), 1u);
    const auto *a = hc[0].find(4);  // the session address to watch
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->value.size(), 4u);
    EXPECT_EQ(a->value[0] & 0x7F, TOVK_FAC_ECC);
    EXPECT_EQ(a->value[1] & 0x7F, 1);
    EXPECT_EQ(a->value[2] & 0x7F, kModule);
    line->term_notify = 0;
}

// A request goes to the module's call-control address with the line's own
// address to reply to; without an address it is refused with error 4.
TEST_F(EccClient, SendToModuleAddressesTheCallControl)
{
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    unsigned char buf[256];
    pa.cmd_ptr = buf;
    pa.facility = TOVK_FAC_ECC;
    pa.verb = TOVK_VERB_REQUEST;
    pa.specifier = 5;
    const int n = TovkIntFormCmd(&pa, 13, 0x00, 0, reinterpret_cast<void *>(uintptr_t(7)), 0);
    ASSERT_GT(n, 0);
    pa.cmd_len = static_cast<uint32_t>(n);
    int err = 0;
    ASSERT_TRUE(SendToModule(line, &pa, &err)) << err << " " << pa.res.status << "," << pa.res.code;
    EXPECT_EQ(pa.pkt_buf, nullptr);
    auto cmds = peer->seen(TOVK_FAC_ECC);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].dest.mm_bModule & 0x7F, kModule);
    EXPECT_EQ(cmds[0].dest.mm_bChannel & 0x7F, 1);
    EXPECT_EQ(cmds[0].specifier, 5u);

    g_module_addr[kModule] = m_tovk_addr{};
    EXPECT_FALSE(SendToModule(line, &pa, &err));
    EXPECT_EQ(err, 4);
}

}  // namespace
