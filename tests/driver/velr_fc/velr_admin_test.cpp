// The admin protocol: configuration answers, the START of flow control,
// error reports, mixed admin messages, the boot ROM query, and what one
// module's traffic to the admin address or to a line that never reads can
// do to another module sharing its send pool.
#include "velr_fc_fixture.h"

namespace velr_fc_test {
namespace {

using namespace varnel_test;

class AdminTest : public FlowTest {};

// A peer with one line ends up with two facilities, its admin facility and the line. Once
// configured, it gets exactly one START for flow control.
TEST_F(AdminTest, ConfigurationStartsFlowControl)
{
    VirtualModulePeer &p = Peer(0, {Addr(9, 1, 0, 0)});
    ASSERT_NE(p.Module(), nullptr);
    std::vector<PeerPacket> s = p.AdminReceived(GDI_TOVK_VERB_START, ADMIN_FLOW_CONTROL_MODE);
    ASSERT_EQ(s.size(), 1u);
    // The module byte is taken from the peer because the router assigns the number; the rest of
    // the packet is fixed.
    EXPECT_EQ(s[0].bytes, (Bytes{13, 0, 0x64, 1, 1, p.Admin().mm_bModule, 0, 1, 1, 1, 0, 2, 0, 1, 3}));
    EXPECT_EQ(Facilities(p.Module()), 2u);
    EXPECT_EQ(gstVELR.mm_uModulesConfiguredCount, 1u);
}

// One address answer with its channel range, and what the module looks like after it.
struct RangeCase {
    const char *name;
    uint8_t facility;
    uint8_t channel;
    uint32_t low, high;
    GDI_STS status;
    uint32_t facilities;  // of the module afterwards, its admin facility included
};

class ChannelRange : public AdminTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(ChannelRange, WildcardRangesMakeOneFacilityPerChannel)
{
    const RangeCase &c = GetParam();
    // Attached by hand rather than through Peer, because the test sends its own configuration
    // answer.
    VirtualModulePeer p;
    ASSERT_EQ(p.Attach(pool_), GDI_STS_OK);
    Bytes info = AddressInfo(Addr(c.facility, c.channel, p.Admin().mm_bModule, 0), 0, c.low, c.high, true);
    // Configure returns OK for the refused ranges too, since it reports the delivery. The verdict
    // on the content is in the module's mm_uReconfigStatus.
    ASSERT_EQ(p.Configure({AddressInfo(p.Admin()), info}), GDI_STS_OK);
    EXPECT_EQ(p.Module()->mm_uReconfigStatus, c.status);
    EXPECT_EQ(Facilities(p.Module()), c.facilities);
    if (c.status == GDI_STS_INVALID_VALUE) {
        EXPECT_NE(History().find("VELR: Admin channel range error"), std::string::npos);
    }
    if (c.facilities > 1) {
        dstSession *s = nullptr;
        // Looks up the highest channel of a wildcard range, such as 30 for 1 to 30, or the channel
        // itself for a plain address. A count of 1 is the admin facility alone, and then there is
        // nothing to look up.
        uint8_t last = c.channel == 255 ? static_cast<uint8_t>(c.high) : c.channel;
        EXPECT_EQ(fnGeneric_VELR_SessionHandleFromMAGet(Addr(c.facility, last,
                                                             p.Admin().mm_bModule, 0),
                                                        &s),
                  GDI_STS_OK);
        EXPECT_NE(s, nullptr);
    }
}

// On facility 9 the range 1 to 30 gives 30 facilities plus the admin one, 31. On facility 1 it
// includes the admin address, channel 1, so the total stays at 30. A range may not start at 0, run
// backwards or reach 255, the wildcard value, and a plain channel is accepted with 0 and 0 as its
// range.
INSTANTIATE_TEST_SUITE_P(
    Answers, ChannelRange,
    ::testing::Values(RangeCase{"admin_1_30", 1, 255, 1, 30, GDI_STS_OK, 30},
                      RangeCase{"facility9_1_30", 9, 255, 1, 30, GDI_STS_OK, 31},
                      RangeCase{"low_0", 9, 255, 0, 5, GDI_STS_INVALID_VALUE, 1},
                      RangeCase{"high_below_low", 9, 255, 5, 4, GDI_STS_INVALID_VALUE, 1},
                      RangeCase{"reaches_wildcard", 9, 255, 250, 255, GDI_STS_INVALID_VALUE, 1},
                      RangeCase{"plain_channel_with_range", 9, 3, 1, 0, GDI_STS_INVALID_VALUE, 1},
                      RangeCase{"plain_channel", 9, 3, 0, 0, GDI_STS_OK, 2}),
    [](const ::testing::TestParamInfo<RangeCase> &i) { return std::string(i.param.name); });

TEST_F(AdminTest, AnotherModulesAddressIsRefused)
{
    VirtualModulePeer p;
    ASSERT_EQ(p.Attach(pool_), GDI_STS_OK);
    // The peer names the module after its own. The history texts below expect 2 and 3, so they
    // rely on this peer having been given module 2.
    Bytes info = AddressInfo(Addr(9, 1, static_cast<uint8_t>(p.Admin().mm_bModule + 1), 0));
    ASSERT_EQ(p.Configure({info}), GDI_STS_OK);
    EXPECT_NE(History().find("Response Module (0x2) != MA configured (0x3)"), std::string::npos);
    EXPECT_NE(History().find("VELR: Admin message error = GDI_STS_ADDRESS_INVALID"), std::string::npos);
    EXPECT_EQ(Facilities(p.Module()), 1u);
    // A refused address leaves the module waiting for a valid answer: it keeps only its admin
    // facility, and flow control is not started.
    EXPECT_EQ(p.Module()->mm_uReconfigStatus, GDI_STS_PENDING) << "not configured";
    EXPECT_TRUE(p.AdminReceived(GDI_TOVK_VERB_START, ADMIN_FLOW_CONTROL_MODE).empty());
}

// Builds one configuration option. A null desc leaves the description tag out altogether, which is
// different from sending an empty text.
Bytes Option(uint32_t spec, const char *desc)
{
    std::vector<Bytes> items{AdminIntTag(ADMIN_CONFIGURATION_SPEC_PAR, spec, 1)};
    if (desc)
        items.push_back(AdminTextTag(ADMIN_CONFIGURATION_DESC_PAR, desc));
    return AdminList(ADMIN_CONFIG_SPEC_INFO_PAR, items);
}

TEST_F(AdminTest, OptionWithoutDescriptionKeepsTheOldOptions)
{
    VirtualModulePeer p;
    ASSERT_EQ(p.Attach(pool_), GDI_STS_OK);
    ASSERT_EQ(p.Configure({AddressInfo(p.Admin())},
                          AdminList(ADMIN_AVAIL_CONFIG_SPECS_PAR, {Option(4, "four wire"), Option(5, "E1")})),
              GDI_STS_OK);
    uint32_t spec = 0;
    const char *desc = nullptr;
    // Options are numbered from 0, so index 1 is the second one sent, spec 5.
    ASSERT_EQ(fnGeneric_VELR_ModuleConfigurationOptionGet(p.Number(), 1, &spec, &desc, nullptr), GDI_STS_OK);
    EXPECT_EQ(spec, 5u);
    EXPECT_STREQ(desc, "E1") << "copied by its length and terminated";
    // Option 6 is complete and comes first, but option 7 has no description. The new list is taken
    // as a whole or not at all, so option 6 must not replace anything either.
    ASSERT_EQ(p.Configure({AddressInfo(p.Admin())},
                          AdminList(ADMIN_AVAIL_CONFIG_SPECS_PAR, {Option(6, "T1"), Option(7, nullptr)})),
              GDI_STS_OK);
    EXPECT_NE(History().find("VELR: Admin message error = GDI_STS_NOT_DEFINED"), std::string::npos);
    ASSERT_EQ(fnGeneric_VELR_ModuleConfigurationOptionGet(p.Number(), 0, &spec, &desc, nullptr), GDI_STS_OK);
    EXPECT_EQ(spec, 4u);
    // Two options are still there, at 0 and 1; index 2 is past the end.
    EXPECT_EQ(fnGeneric_VELR_ModuleConfigurationOptionGet(p.Number(), 2, &spec, &desc, nullptr), GDI_STS_NODATA);
    CheckMemory();
}

TEST_F(AdminTest, BootRomRecordAndQuery)
{
    VirtualModulePeer p;
    ASSERT_EQ(p.Attach(pool_), GDI_STS_OK);
    ASSERT_EQ(p.Configure({AddressInfo(p.Admin())}), GDI_STS_OK);
    // Starts as a non-null value that is not dereferenced, so the null check below proves that the
    // query cleared the pointer.
    dstConfigBootRomVersionStatusArea *a = reinterpret_cast<dstConfigBootRomVersionStatusArea *>(1);
    EXPECT_EQ(fnGeneric_VELR_ModuleBootRomVersionStatusGet(p.Number(), &a), GDI_STS_NODATA);
    EXPECT_EQ(a, nullptr);
    Bytes rom = AdminList(ADMIN_BOOT_ROM_VER_PAR,
                          {AdminIntTag(ADMIN_VER_MAJOR_PAR, 3, 1), AdminIntTag(ADMIN_VER_MINOR_PAR, 7, 2),
                           AdminIntTag(ADMIN_VER_AUTO_NUM_PAR, 99, 4), AdminTextTag(ADMIN_VER_DATE_PAR, "2026-12-15"),
                           AdminTextTag(ADMIN_VER_COMMENT_PAR, "lab board")});
    // The second configuration of the same module is the first to carry boot ROM data, which is
    // why the update count read back is 1.
    ASSERT_EQ(p.Configure({AddressInfo(p.Admin())}, Cat({rom, AdminIntTag(ADMIN_HARDWARE_INFO_PAR, 0x1234, 4)})),
              GDI_STS_OK);
    ASSERT_EQ(fnGeneric_VELR_ModuleBootRomVersionStatusGet(p.Number(), &a), GDI_STS_OK);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->mm_stConfigBootRomVersion.mm_uUpdateCount, 1u);
    EXPECT_EQ(a->mm_stConfigBootRomVersion.mm_uVersionMajor, 3u);
    EXPECT_EQ(a->mm_stConfigBootRomVersion.mm_uVersionMinor, 7u);
    EXPECT_EQ(a->mm_stConfigBootRomVersion.mm_uVersionAutoNum, 99u);
    EXPECT_STREQ(a->mm_stConfigBootRomVersion.mm_pszVersionDate, "2026-12-15");
    EXPECT_STREQ(a->mm_stConfigBootRomVersion.mm_pszVersionComment, "lab board");
    EXPECT_EQ(a->mm_hw_info, 0x1234u);
    // A successful query hands the area to the caller, who has to free it.
    DRO_VAK_MemFree(a);
    // No module has the number 77; the answer is the same as for a module without a boot ROM
    // record.
    EXPECT_EQ(fnGeneric_VELR_ModuleBootRomVersionStatusGet(77, &a), GDI_STS_NODATA);
}

TEST_F(AdminTest, ErrorReportsGoToTheConsole)
{
    VirtualModulePeer &p = Peer();
    ConsoleCapture cap;
    kerndep_user_console_set(ConsoleCapture::Sink, &cap);
    // An error value without a text: the report has to say so itself, as "(no message)".
    ASSERT_EQ(p.Send({AdminEvent(ADMIN_ERROR_MESSAGE_EVENT, AdminIntTag(ADMIN_ERROR_VALUE_PAR, 7, 1))}), GDI_STS_OK);
    // A text of 5 bytes followed in the packet by more tags: read by its length.
    ASSERT_EQ(p.Send({AdminEvent(ADMIN_ERROR_MESSAGE_EVENT, Cat({AdminTextTag(ADMIN_ERROR_MESSAGE_PAR, "stuck"),
                                                                   AdminIntTag(ADMIN_ERROR_VALUE_PAR, 0xAB, 1)}))}),
              GDI_STS_OK);
    kerndep_user_console_set(ConsoleToStderr, nullptr);
    // The value is printed in hexadecimal without a prefix, 0xAB as AB, and the address is that of
    // the peer's admin facility on module 2.
    EXPECT_TRUE(cap.Has("VARNEL: Error report from 01 01 02 00, value 7: (no message)\n")) << cap.Text();
    EXPECT_TRUE(cap.Has("VARNEL: Error report from 01 01 02 00, value AB: stuck\n")) << cap.Text();
}

TEST_F(AdminTest, EveryCommandOfAMessageIsRead)
{
    const TOVKANOR_ADDRESS line = Addr(9, 1, 0, 0), line2 = Addr(9, 2, 0, 0);
    VirtualModulePeer &p = Peer(0, {line, line2});
    TOVKANOR_ADDRESS a = line, b = line2;
    // The lines were requested with module 0. The sessions exist under the module number the
    // router assigned, so it is filled in before the addresses are used.
    a.mm_bModule = b.mm_bModule = p.Admin().mm_bModule;
    // The unknown event stands between two valid ones. It has to be stepped over as a whole, or
    // the credit for the second line would be lost. The first command gives byte credit, the last
    // message credit, so each line shows a different kind.
    ASSERT_EQ(p.Send({AdminEvent(ADMIN_FLOW_CONTROL_STATUS_EVENT, CreditInfo(a, 300, -1)), AdminEvent(5, {1, 2, 3}),
                      AdminEvent(ADMIN_FLOW_CONTROL_STATUS_EVENT, CreditInfo(b, -1, 4))}),
              GDI_STS_OK);
    dstSession *sa = nullptr, *sb = nullptr;
    ASSERT_EQ(fnGeneric_VELR_SessionHandleFromMAGet(a, &sa), GDI_STS_OK);
    ASSERT_EQ(fnGeneric_VELR_SessionHandleFromMAGet(b, &sb), GDI_STS_OK);
    EXPECT_EQ(sa->mm_uOutQFCCreditByte, 300u);
    EXPECT_EQ(sa->mm_bOutQFCStatusByte, 1);
    EXPECT_EQ(sb->mm_uOutQFCCreditMsg, 4u);
    EXPECT_EQ(sb->mm_bOutQFCStatusMsg, 1);
    EXPECT_NE(History().find("TOVK_VERB_EVENT mode unknown = 0x5; bypassed"), std::string::npos);
}

TEST_F(AdminTest, MalformedAdminPacketsAreFreedAndChangeNothing)
{
    VirtualModulePeer &p = Peer();
    // Free space in the send pool once the peer is set up; a packet that was not freed would lower
    // the second reading.
    uint32_t bytes0 = 0;
    ASSERT_EQ(DRO_VAK_BufferPoolSpaceAvailable(pool_, &bytes0, nullptr), GDI_STS_OK);
    const std::vector<Bytes> bodies{
        {},                                       // no code
        {0x86},                                   // a code cut short
        {ADMIN_FLOW_CONTROL_STATUS_EVENT, 9, 10}, // a tag longer than the command
        {ADMIN_FLOW_CONTROL_STATUS_EVENT, 2, 10, 3},
        {ADMIN_CONFIGURATION_INFO_EVENT, 3, 2, 3, 0},
        {ADMIN_FLOW_CTRL_HOST_ADDR_EVENT, 4, 4, 0, 1, 2},
    };
    // Each body travels in a packet of its own, so one that stops the reading cannot hide the
    // next. The send succeeds even so, as the content is judged by the receiver.
    for (const Bytes &b : bodies) {
        AdminCommand c{GDI_TOVK_VERB_EVENT, b};
        EXPECT_EQ(p.Send({c}), GDI_STS_OK);
    }
    uint32_t bytes1 = 0;
    ASSERT_EQ(DRO_VAK_BufferPoolSpaceAvailable(pool_, &bytes1, nullptr), GDI_STS_OK);
    EXPECT_EQ(bytes1, bytes0) << "every message was taken off the admin session and freed";
    // Equal pool space alone would not show the state of the queue, so the admin session is also
    // asked for messages left at either priority.
    dstMsgQueryBlock qb{};
    ASSERT_EQ(fnGenericVELR_MsgQueryBlockGet(gstVELR.mm_pstSessionAdmin, &qb), GDI_STS_OK);
    EXPECT_EQ(qb.mm_uMsgCountPriorityHigh + qb.mm_uMsgCountPriorityNormal, 0u);
    CheckMemory();
}

// Virtual modules send from one pool. One module flooding the router's
// admin address, or sending to a line that never reads and then ending,
// must not keep another module from its own traffic.
TEST_F(AdminTest, OneModulesFloodCannotStopAnothersTraffic)
{
    PBUFFER_POOL shared = nullptr;
    ASSERT_EQ(DRO_VAK_BufferPoolCreate(&shared, nullptr, 32768, 0, 2000, 0, 1, nullptr, nullptr), GDI_STS_OK);
    pools_.push_back(shared);
    // Both modules register facility 9, channel 1; the addresses do not clash because the module
    // number differs. What they share is the pool.
    VirtualModulePeer &five = Peer(5, {Addr(9, 1, 0, 0)}, shared);
    VirtualModulePeer &six = Peer(6, {Addr(9, 1, 0, 0)}, shared);
    ASSERT_NE(six.Module(), nullptr);
    // Two lines on the host side: app stands for normal traffic, quiet is not read until the end
    // of the test.
    dstSession *app = Host(Addr(9, 1, 40, 0), 64000);
    dstSession *quiet = Host(Addr(9, 2, 40, 0), 64000);
    ASSERT_EQ(GDI_SYS_VELR_PostDiscovery(), GDI_STS_OK);
    // Measured after the setup, so the comparison after the flood covers the flood packets alone.
    uint32_t full = 0;
    ASSERT_EQ(DRO_VAK_BufferPoolSpaceAvailable(shared, &full, nullptr), GDI_STS_OK);
    // 34 packets of 900 bytes to 01.01.01.00, of a kind the router does not
    // handle: each is taken and freed.
    for (int i = 0; i < 34; i++) {
        // 885 bytes of body and 15 bytes around it make 900. The 34 packets add up to 30600 bytes,
        // most of the 32768 the pool was created with, so packets that were kept would leave
        // little for module 6.
        Bytes pkt = AdminPacket(gstVELR.mm_stMAAdmin, five.Admin(), {AdminEvent(5, Bytes(885, 0))});
        ASSERT_EQ(pkt.size(), 900u);
        ASSERT_EQ(five.SendBytes(pkt), GDI_STS_OK) << i;
    }
    uint32_t now = 0;
    ASSERT_EQ(DRO_VAK_BufferPoolSpaceAvailable(shared, &now, nullptr), GDI_STS_OK);
    EXPECT_EQ(now, full);
    GDI_MESSAGE *m = DataPacket(shared, app->mm_stMASupported, six.Admin(), false, 100);
    ASSERT_NE(m, nullptr) << "module 6 can still send";
    ASSERT_EQ(GDI_PHY_VELR_MsgSend(m), GDI_STS_OK);
    // Module 5 fills the pool towards a line that never reads, then ends.
    int sent = 0;
    // Ends when the pool has no buffer left and DataPacket returns null. Each packet is tagged
    // with the low byte of its number, so the order can be checked later.
    for (;; sent++) {
        GDI_MESSAGE *q = DataPacket(shared, quiet->mm_stMASupported, five.Admin(), false, 900, static_cast<uint8_t>(sent));
        if (q == nullptr)
            break;
        ASSERT_EQ(GDI_PHY_VELR_MsgSend(q), GDI_STS_OK);
    }
    // Makes sure the pool was used up by a real run of packets and not by the first few.
    ASSERT_GT(sent, 10);
    EXPECT_EQ(DataPacket(shared, app->mm_stMASupported, six.Admin()), nullptr) << "the pool is exhausted";
    // Nothing has been read from quiet yet, so the space module 6 needs can only come back through
    // the end of module 5.
    ASSERT_EQ(fnGeneric_VELR_ModuleDestroy(five.Number()), GDI_STS_OK);
    m = DataPacket(shared, app->mm_stMASupported, six.Admin(), false, 100);
    ASSERT_NE(m, nullptr) << "module 5's end gave its buffers back";
    ASSERT_EQ(GDI_PHY_VELR_MsgSend(m), GDI_STS_OK);
    // The line still reads what module 5 sent it, in order.
    for (int i = 0; i < sent; i++) {
        // The messages outlive the module that sent them. They now lie in the pool of the
        // receiving session, so the shared pool gets its space back without losing any of them.
        GDI_MESSAGE *r = nullptr;
        ASSERT_EQ(GDI_APL_VELR_MsgReceive(quiet, &r, nullptr), GDI_STS_OK) << i;
        // The tag is one byte and wraps after 255, so the expected number is cut down in the same
        // way.
        EXPECT_EQ(Tag(r), static_cast<uint8_t>(i));
        EXPECT_EQ(r->stBuffer.mm_pstBufferPool, quiet->mm_hBufferPool);
        DRO_VAK_BufferFree(r);
    }
    CheckMemory();
}

}  // namespace
}  // namespace velr_fc_test
