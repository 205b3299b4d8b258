// The host library on the in-process board driver with a virtual module of
// its own process: the driver's termination notice ends a waiting
// operation, and asynchronous operations complete through the driver's own
// notifications.
#include <cstring>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "board_peer.h"
#include "kerndep_user.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "varnel_inproc.h"

namespace {

using pyrn::testing::BoardPeer;
using Bytes = BoardPeer::Bytes;

constexpr uint8_t kModule = 5;
constexpr int kPeerKey = 7005;
constexpr uint32_t kTagModuleId = 6;

args_packet fresh(void *lp = nullptr)
{
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.async_lp = lp;
    return a;
}

::testing::AssertionResult res_is(const RES &r, uint32_t status, uint32_t code)
{
    if (r.status == status && r.code == code)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "RES (" << r.status << ", " << r.code << "), expected (" << status << ", "
                                         << code << ")";
}

// Answers every GET with a GET_RSP carrying the tag asked for.
std::vector<Bytes> answer_gets(const Bytes &in)
{
    uint32_t fac, verb, spec, tag;
    if (!BoardPeer::first_command(in, &fac, &verb, &spec, &tag) || verb != TOVK_VERB_GET)
        return {};
    return {BoardPeer::reply(in, {BoardPeer::command(TOVK_VERB_EVENT, TOVK_COM_EVENT_GET_RSP,
                                                     {BoardPeer::tag_u32(tag, 1000 + tag)})})};
}

class PeerTest : public ::testing::Test {
protected:
    BoardPeer peer;
    std::vector<LINE_STRUCT *> lines;

    void SetUp() override
    {
        BoardPeer::use_inproc_driver();
        ASSERT_TRUE(peer.start(kModule, kPeerKey));
        peer.set_handler(answer_gets);
    }
    void TearDown() override
    {
        for (LINE_STRUCT *l : lines) {
            args_line_admin la;
            std::memset(&la, 0, sizeof(la));
            TovkSessionDetach(l, &la);
        }
        peer.end_process();
        (void)varnel_inproc_shutdown();
    }
    LINE_STRUCT *attach(uint8_t channel, bool notice = false)
    {
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        la.unit = -1;
        la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, channel, kModule, 0};
        la.err_on_deact = notice ? 1 : 0;
        LINE_STRUCT *l = TovkSessionAttach(&la);
        EXPECT_NE(l, nullptr) << la.res.status << "," << la.res.code;
        if (l)
            lines.push_back(l);
        return l;
    }
};

// When the module's process ends the driver destroys the module with all
// its sessions: the line watching its administration session hears
// SESSION_TERM ("has been removed", (2, 27)), not the SESSION_SUSP of a
// module that stopped answering.
TEST_F(PeerTest, EndOfTheModulesProcessEndsTheLinesWait)
{
    LINE_STRUCT *line = attach(1, true);
    ASSERT_NE(line, nullptr);
    ASSERT_NE(line->term_notify, 0u);
    peer.end_process();
    args_packet w = fresh();
    w.facility = TOVK_FAC_ADMIN;
    w.verb = TOVK_VERB_EVENT;
    w.specifier = 99;  // never sent
    w.timeout = 2000;
    EXPECT_EQ(TovkIntWaitCmd(line, &w), -1);
    EXPECT_EQ(w.res.status, uint32_t(ZQ_STATUS_ERROR));
    EXPECT_EQ(w.res.code, uint32_t(APIERR_MODULE_REMOVED));
    EXPECT_NE(line->Reset_status & TOVK_RS_MODULE_GONE, 0u);
}

// A module deactivated while its process lives stops answering: the driver
// suspends its administration session and the watching line hears
// SESSION_SUSP ("has died", (2, 19)).
TEST_F(PeerTest, DeactivatedModuleEndsTheLinesWaitAsDied)
{
    LINE_STRUCT *line = attach(1, true);
    ASSERT_NE(line, nullptr);
    kerndep_user_thread_caps_set(KERNDEP_USER_CAPS_ALL);  // deactivation is the administrator's
    int fd = tovk_open(VARNEL_DEVICE_NODE, O_RDWR);
    ASSERT_GE(fd, 0);
    tovk_mod_deactivate d;
    std::memset(&d, 0, sizeof(d));
    d.mod_num = kModule;
    EXPECT_EQ(tovk_ioctl(fd, TOVK_MODULE_DEACTIVATE, &d), 0);
    EXPECT_EQ(d.err, 0u);
    tovk_close(fd);
    kerndep_user_thread_caps_set(KERNDEP_USER_CAPS_NONE);
    args_packet w = fresh();
    w.facility = TOVK_FAC_ADMIN;
    w.verb = TOVK_VERB_EVENT;
    w.specifier = 99;  // never sent
    w.timeout = 2000;
    EXPECT_EQ(TovkIntWaitCmd(line, &w), -1);
    EXPECT_TRUE(res_is(w.res, ZQ_STATUS_ERROR, APIERR_INVALID_DEST_ADDR)) << w.res.code;
    EXPECT_NE(line->Reset_status & TOVK_RS_MODULE_GONE, 0u);
}

// Runs an asynchronous operation to its end, waiting on w between steps.
template <typename Op>
void drive(LINE_STRUCT *line, LINE_STRUCT *w, args_packet *a, Op op)
{
    a->async_lp = w;
    op(a);
    for (int i = 0; i < 20 && a->res.status == ZQ_STATUS_CONTINUING; ++i) {
        args_packet n = fresh();
        n.timeout = 2000;
        ASSERT_EQ(TovkIntActivityWait(w, &n), line) << n.res.status << "," << n.res.code;
        a->async_lp = TOVK_ASYNC_CONTINUE;
        op(a);
    }
}

TEST_F(PeerTest, AsynchronousGetCompletesThroughTheDriversNotification)
{
    LINE_STRUCT *a_line = attach(1);
    LINE_STRUCT *w_line = attach(2);
    ASSERT_TRUE(a_line && w_line);
    args_packet g = fresh();
    g.facility = TOVK_FAC_ADMIN;
    g.tag_id = kTagModuleId;
    drive(a_line, w_line, &g, [&](args_packet *b) { TovkIntGetVar(a_line, b); });
    EXPECT_TRUE(res_is(g.res, 0, 0));
    EXPECT_EQ(g.var_value, 1000 + kTagModuleId);
    EXPECT_EQ(a_line->async_max_depth, 0u);
}

TEST_F(PeerTest, PendingReceiveTimedOutByTheDriverEndsWithStatus6)
{
    LINE_STRUCT *a_line = attach(1);
    LINE_STRUCT *w_line = attach(2);
    ASSERT_TRUE(a_line && w_line);
    args_packet r = fresh(w_line);
    r.timeout = 30;
    ASSERT_EQ(TovkIntReceivePkt(a_line, &r), 1);
    ASSERT_TRUE(res_is(r.res, ZQ_STATUS_CONTINUING, 0));
    args_packet n = fresh();
    n.timeout = 2000;
    ASSERT_EQ(TovkIntActivityWait(w_line, &n), a_line);
    args_packet c = fresh(TOVK_ASYNC_CONTINUE);
    EXPECT_EQ(TovkIntReceivePkt(a_line, &c), TOVK_RCV_NONE);
    EXPECT_TRUE(res_is(c.res, ZQ_STATUS_TIMEOUT, 0));
}

TEST_F(PeerTest, TwoLinesServedFromOneThread)
{
    // Both ask the module's administration (channel 1).
    LINE_STRUCT *a1 = attach(1);
    LINE_STRUCT *a2 = attach(1);
    LINE_STRUCT *w = attach(3);
    ASSERT_TRUE(a1 && a2 && w);
    args_packet g1 = fresh(w), g2 = fresh(w);
    g1.facility = g2.facility = TOVK_FAC_ADMIN;
    g1.tag_id = 6;
    g2.tag_id = 7;
    TovkIntGetVar(a1, &g1);
    TovkIntGetVar(a2, &g2);
    int done = (g1.res.status != ZQ_STATUS_CONTINUING) + (g2.res.status != ZQ_STATUS_CONTINUING);
    for (int i = 0; i < 20 && done < 2; ++i) {
        args_packet n = fresh();
        n.timeout = 2000;
        LINE_STRUCT *l = TovkIntActivityWait(w, &n);
        ASSERT_TRUE(l == a1 || l == a2) << n.res.status << "," << n.res.code;
        args_packet &g = l == a1 ? g1 : g2;
        g.async_lp = TOVK_ASYNC_CONTINUE;
        TovkIntGetVar(l, &g);
        done += g.res.status != ZQ_STATUS_CONTINUING;
    }
    EXPECT_TRUE(res_is(g1.res, 0, 0));
    EXPECT_TRUE(res_is(g2.res, 0, 0));
    EXPECT_EQ(g1.var_value, 1006u);
    EXPECT_EQ(g2.var_value, 1007u);
}

}  // namespace
