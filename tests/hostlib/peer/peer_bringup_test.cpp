// Bring-up of a channel line against a virtual module on the in-process
// board driver: the module announces its facilities in its configuration
// answer, the line's reset reaches the module's channel administration,
// and the facilities the driver knows of are the ones asked for their
// capabilities and given their variables.
#include <cstring>

#include <gtest/gtest.h>

#include "board_peer.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "varnel_inproc.h"

namespace {

using pyrn::testing::BoardPeer;
using Bytes = BoardPeer::Bytes;

constexpr uint8_t kModule = 6;
constexpr int kPeerKey = 7006;

constexpr uint32_t kAdminReqChannelReset = 6;
constexpr uint32_t kAdminEvtChannelResetDone = 8;
constexpr uint32_t kTagBootRomVersion = 28;
constexpr uint32_t kTagDspVersion = 30;
constexpr uint32_t kTagVersionMajor = 31;
constexpr uint32_t kTagVersionMinor = 32;
constexpr uint32_t kFaxTagFormats = 55;
constexpr uint32_t kFaxTagFeatures = 56;

Bytes version_list(uint32_t id, uint8_t major)
{
    Bytes body = BoardPeer::tag_u8(kTagVersionMajor, major);
    const Bytes minor = BoardPeer::tag_u8(kTagVersionMinor, 2);
    body.insert(body.end(), minor.begin(), minor.end());
    return BoardPeer::tag(id, TOVK_TYPE_LIST, body);
}

// The module: a channel reset is answered with its versions, the
// module-level administration's capability request with 0x22, a fax one
// with features 0x41 (bit 0x40 is no default) and format 0x1; everything
// else is only taken.
std::vector<Bytes> board(const Bytes &in)
{
    uint32_t fac, verb, spec, tag;
    if (!BoardPeer::first_command(in, &fac, &verb, &spec, &tag) || verb != TOVK_VERB_REQUEST)
        return {};
    if (fac == TOVK_FAC_ADMIN && spec == kAdminReqChannelReset)
        return {BoardPeer::reply(in, {BoardPeer::command(TOVK_VERB_EVENT, kAdminEvtChannelResetDone,
                                                         {version_list(kTagBootRomVersion, 7),
                                                          version_list(kTagDspVersion, 9)})})};
    if (fac == TOVK_FAC_ADMIN && spec == TOVK_COM_REQUEST_GET_CAPABILITIES)
        return {BoardPeer::reply(in, {BoardPeer::command(TOVK_VERB_EVENT, TOVK_COM_EVENT_CAPABILITIES_LIST,
                                                         {BoardPeer::tag_u32(TOVK_COM_CAPABILITIES, 0x22)})})};
    if (fac == TOVK_FAC_FAX && spec == TOVK_COM_REQUEST_GET_CAPABILITIES)
        return {BoardPeer::reply(in, {BoardPeer::command(TOVK_VERB_EVENT, TOVK_COM_EVENT_CAPABILITIES_LIST,
                                                         {BoardPeer::tag_u32(kFaxTagFeatures, 0x41),
                                                          BoardPeer::tag_u32(kFaxTagFormats, 0x1)})})};
    return {};
}

args_line_admin admin()
{
    args_line_admin a;
    std::memset(&a, 0, sizeof(a));
    return a;
}

class PeerBringupTest : public ::testing::Test {
protected:
    BoardPeer peer;
    LINE_STRUCT *line = nullptr;

    void SetUp() override
    {
        BoardPeer::use_inproc_driver();
        // Channel administration on 2 to 4, fax on 2 and 3 only.
        ASSERT_TRUE(peer.start(kModule, kPeerKey,
                               {{TOVK_FAC_ADMIN, 1, 4}, {TOVK_FAC_FAX, 2, 3}}));
        peer.set_handler(board);
        ASSERT_TRUE(peer.configured()) << "the driver asked for the module's configuration";
    }
    void TearDown() override
    {
        if (line) {
            args_line_admin la = admin();
            TovkSessionDetach(line, &la);
        }
        peer.end_process();
        (void)varnel_inproc_shutdown();
    }
    LINE_STRUCT *attach(uint8_t channel)
    {
        args_line_admin la = admin();
        la.unit = -1;
        la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, channel, kModule, 0};
        line = TovkSessionAttach(&la);
        EXPECT_NE(line, nullptr) << la.res.status << "," << la.res.code;
        return line;
    }
    // The packets the module took for one facility, verb and channel.
    size_t taken(uint32_t facility, uint32_t verb, uint8_t channel)
    {
        size_t n = 0;
        for (const Bytes &p : peer.received()) {
            uint32_t fac, v, spec, tag;
            if (p.size() > 4 && p[4] == channel && BoardPeer::first_command(p, &fac, &v, &spec, &tag) &&
                fac == facility && v == verb)
                ++n;
        }
        return n;
    }
};

TEST_F(PeerBringupTest, ResetTakesTheModulesVersionsAndItsFaxCapabilities)
{
    ASSERT_NE(attach(2), nullptr);
    args_line_admin a = admin();
    a.skip_teleph = 1;
    EXPECT_EQ(TovkIntLineReset(line, &a), 0) << a.res.status << "," << a.res.code;
    EXPECT_EQ(+line->boot_rom_ver.major, 7);
    EXPECT_EQ(+line->dsp_ver[0].major, 9);
    // The module's answer, not the defaults: 17 (0x40) is no default, 15
    // (0x2) is one the module did not name.
    for (int bit : {14, 17, 18, 20})
        EXPECT_TRUE(TovkLineCapCheck(line, bit)) << "fax " << bit;
    EXPECT_FALSE(TovkLineCapCheck(line, 15));
    EXPECT_FALSE(TovkLineCapCheck(line, 84)) << "the module announced no speech facility";
    EXPECT_FALSE(TovkLineCapCheck(line, 91)) << "a virtual module is no hardware module";
    EXPECT_TRUE(TovkLineCapCheck(line, 77) && TovkLineCapCheck(line, 78)) << "the module's administration";
    EXPECT_GT(taken(TOVK_FAC_FAX, TOVK_VERB_SET, 2), 0u) << "the fax variables reached the module";
}

TEST_F(PeerBringupTest, AChannelWithoutFaxIsNotAskedForIt)
{
    ASSERT_NE(attach(4), nullptr);
    args_line_admin a = admin();
    a.skip_teleph = 1;
    EXPECT_EQ(TovkIntLineReset(line, &a), 0) << a.res.status << "," << a.res.code;
    EXPECT_EQ(+line->boot_rom_ver.major, 7) << "channel 4's administration answered the reset";
    EXPECT_FALSE(TovkLineCapCheck(line, 14));
    EXPECT_EQ(taken(TOVK_FAC_FAX, TOVK_VERB_REQUEST, 4), 0u);
    EXPECT_EQ(taken(TOVK_FAC_FAX, TOVK_VERB_SET, 4), 0u);
}

}  // namespace
