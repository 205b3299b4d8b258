// The simulated board of the call-control tests: a virtual module that
// announces the telephony (8) and ISDN (14) facilities in its configuration
// answer is routed to on them, and its answers reach the sender, as a
// board's call-control traffic needs.
#include <cstring>

#include <gtest/gtest.h>

#include "board_peer.h"
#include "ecc_packet.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "varnel_inproc.h"

namespace {

using pyrn::testing::BoardPeer;

constexpr uint8_t kModule = 2;
constexpr int kPeerKey = 7262;

class BoardProbeTest : public ::testing::TestWithParam<uint8_t> {
protected:
    void SetUp() override { BoardPeer::use_inproc_driver(); }
    void TearDown() override
    {
        if (line_ != nullptr) {
            args_line_admin la;
            std::memset(&la, 0, sizeof(la));
            TovkIntSessionDetach(line_, &la);
        }
        peer_.end_process();
        (void)varnel_inproc_shutdown();
    }
    BoardPeer peer_;
    LINE_STRUCT *line_ = nullptr;
};

TEST_P(BoardProbeTest, FacilityIsRoutedBothWays)
{
    const uint8_t fac = GetParam();
    // Telephony on channel 1 (the board's unit 0), ISDN on one channel per
    // trunk port, fax as a facility the driver has routed before.
    ASSERT_TRUE(peer_.start(kModule, kPeerKey,
                            {{TOVK_FAC_ADMIN, 1, 4}, {TOVK_FAC_TELE_CTRL, 1, 1}, {TOVK_FAC_ISDN, 1, 4},
                             {TOVK_FAC_FAX, 1, 3}}));
    ASSERT_TRUE(peer_.configured());
    peer_.set_handler([fac](const BoardPeer::Bytes &in) {
        if (in.size() <= 6 || in[3] != fac)
            return std::vector<BoardPeer::Bytes>{};
        return std::vector<BoardPeer::Bytes>{
            BoardPeer::reply(in, {BoardPeer::command(TOVK_VERB_FINISH, 7, {BoardPeer::tag_u32(3, 0x1234)})})};
    });
    // A session on the module's first channel.
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.unit = -1;
    la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, kModule, 0};
    line_ = TovkIntSessionAttach(&la);
    ASSERT_NE(line_, nullptr) << la.res.status << "," << la.res.code;

    // START 1 with no tags, as call control forms its board commands.
    unsigned char cmd[32];
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.verb = TOVK_VERB_START;
    a.specifier = 1;
    ASSERT_GT(ecc_form_cmd(&a, cmd, sizeof(cmd), 0, 0, 0, static_cast<void *>(nullptr)), 0);
    // The machine byte is the driver's machine id, as in the line's own address.
    const m_tovk_addr own = ecc_session_addr(line_);
    ASSERT_TRUE(ecc_send_formed(line_, own, m_tovk_addr{fac, 1, kModule, own.mm_bMachine}, &a, 1000))
        << a.res.status << "," << a.res.code;

    // The driver's own packets to the module's administration address come
    // too: take the one addressed to the facility (header bytes 3 to 6 are
    // the destination).
    BoardPeer::Bytes mine;
    for (size_t n = 1; n <= 8 && mine.empty(); ++n) {
        const auto got = peer_.received(n);
        if (got.size() < n)
            break;
        if (got[n - 1].size() > 6 && got[n - 1][3] == fac)
            mine = got[n - 1];
    }
    ASSERT_FALSE(mine.empty()) << "nothing reached facility " << int(fac);
    EXPECT_EQ(mine[4], 1);
    EXPECT_EQ(mine[5], kModule);

    unsigned char buf[TOVK_PKT_MAX_SIZE];
    args_packet r;
    std::memset(&r, 0, sizeof(r));
    r.pkt_buf = buf;
    r.pkt_len = sizeof(buf);
    r.timeout = 2000;
    r.no_hangup = 1;
    ASSERT_EQ(TovkIntReceivePkt(line_, &r), 1) << r.res.status << "," << r.res.code;
    ASSERT_EQ(TovkIntGetCmdFromPkt(&r), 1);
    ASSERT_EQ(TovkIntParseCmd(&r), 0);
    EXPECT_EQ(r.facility, fac);
    EXPECT_EQ(r.verb, static_cast<uint32_t>(TOVK_VERB_FINISH));
    EXPECT_EQ(r.specifier, 7u);
}

INSTANTIATE_TEST_SUITE_P(Facilities, BoardProbeTest,
                         ::testing::Values(TOVK_FAC_TELE_CTRL, TOVK_FAC_ISDN, TOVK_FAC_FAX));

}  // namespace
