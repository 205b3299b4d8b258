// Credit flow control: reports the router sends, credits it receives,
// registrations, the poll, withdrawals, the volume monitor and forwarding.
#include "velr_fc_fixture.h"

namespace velr_fc_test {
namespace {

// The item bytes of a credit report the router built.
Bytes Item(TOVKANOR_ADDRESS a, uint32_t bytes, uint16_t packets)
{
    // One item is 22 bytes: the address at offsets 6 to 9, the byte credit at 13 to 16 and the
    // packet credit at 20 and 21, low byte first. Items start at offset 15 of a report, so the
    // first item's channel is at byte 22 of the packet.
    Bytes b{21, 10, 3, 6, 4, 0, a.mm_bFacility, a.mm_bChannel, a.mm_bModule, a.mm_bMachine, 6, 11, 2};
    for (int i = 0; i < 4; i++)
        b.push_back(static_cast<uint8_t>(bytes >> (8 * i)));
    b.insert(b.end(), {4, 12, 1, static_cast<uint8_t>(packets), static_cast<uint8_t>(packets >> 8)});
    return b;
}

// Checks how a poll splits its items over packets: 45 items of 22 bytes after a 15-byte header
// give 1005 bytes, and the 46th goes alone into a second packet of 15 + 22 = 37 bytes. Each
// session has a pool of another size, so an item under the wrong address would show.
TEST_F(FlowTest, FortySixRegistrationsWithTrafficGiveTwoReportsInOnePoll)
{
    VirtualModulePeer &p = Peer();
    ASSERT_NE(p.Module(), nullptr);
    std::vector<dstSession *> hosts;
    for (uint8_t i = 0; i < 46; i++) {
        dstSession *h = Host(Addr(9, static_cast<uint8_t>(i + 2), 40, 0), 8000 + 100u * i);
        ASSERT_NE(h, nullptr);
        hosts.push_back(h);
        ASSERT_EQ(p.Register(h->mm_stMASupported), GDI_STS_OK);
        // Traffic after the registration marks the session as active; a poll passes over sessions
        // without any, as the end of this test shows.
        Traffic(h->mm_stMASupported, p.Admin());
    }
    EXPECT_EQ(FcCount(p.Module()), 46u);
    p.Received().clear();
    // The first registration put the poll 51 ms ahead, and the manual clock has not moved since,
    // so this step runs exactly one poll.
    kerndep_user_clock_advance_ms(51);
    std::vector<PeerPacket> reports = p.AdminReceived(GDI_TOVK_VERB_EVENT, ADMIN_FLOW_CONTROL_STATUS_EVENT);
    ASSERT_EQ(reports.size(), 2u);
    const Bytes &a = reports[0].bytes, &b = reports[1].bytes;
    ASSERT_EQ(a.size(), 1005u);
    ASSERT_EQ(b.size(), 37u);
    // The field at offset 0 counts the bytes after itself, 1005 - 2 = 1003, and the one at offset
    // 11 those after offset 13, 1005 - 13 = 992. The short packet gives 35 and 24 in the same way.
    EXPECT_EQ(Le16(a, 0), 1003u);
    EXPECT_EQ(Le16(a, 11), 992u);
    EXPECT_EQ(Le16(b, 0), 35u);
    EXPECT_EQ(Le16(b, 11), 24u);
    for (const Bytes *r : {&a, &b}) {
        EXPECT_EQ((*r)[2], 0x64) << "high priority, facility from the reply address";
        // Bytes 3 to 6 hold the destination, the module's admin address, and bytes 7 to 10 the
        // reply address, the router's own.
        EXPECT_TRUE(std::equal(r->begin() + 3, r->begin() + 7, reinterpret_cast<const uint8_t *>(&p.Module()->mm_stAdminAdr)));
        EXPECT_TRUE(std::equal(r->begin() + 7, r->begin() + 11, reinterpret_cast<const uint8_t *>(&gstVELR.mm_stMAAdmin)));
    }
    for (size_t k = 0; k < 46; k++) {
        uint32_t bytes = 0;
        uint16_t packets = 0;
        ASSERT_EQ(DRO_VAK_BufferPoolSpaceAvailable(hosts[k]->mm_hBufferPool, &bytes, &packets), GDI_STS_OK);
        const Bytes &r = k < 45 ? a : b;
        // Items keep the order of registration. Session 44 is the last in the first packet, at 15
        // + 22 * 44 = 983, and session 45 starts the second packet at 15.
        size_t at = 15 + 22 * (k < 45 ? k : 0);
        EXPECT_EQ(Bytes(r.begin() + at, r.begin() + at + 22), Item(hosts[k]->mm_stMASupported, bytes, packets)) << k;
        // The session remembers the byte credit last reported for it.
        EXPECT_EQ(hosts[k]->mm_uInQFCCreditByte, bytes);
    }
    // Hits count the sessions found to report and messages count the packets sent, hence 46
    // against 2.
    EXPECT_EQ(gstVELR.mm_uFlowControlPollingHitCount, 46u);
    EXPECT_EQ(gstVELR.mm_uFlowControlPollingMsgCount, 2u);
    // Without new traffic the next poll reports nothing.
    p.Received().clear();
    kerndep_user_clock_advance_ms(250);
    EXPECT_EQ(gstVELR.mm_uFlowControlPollingCount, 2u);
    EXPECT_TRUE(p.AdminReceived(GDI_TOVK_VERB_EVENT, ADMIN_FLOW_CONTROL_STATUS_EVENT).empty());
}

// Outbound credits against a module's session with one normal packet of
// length 120 waiting (payload 107).
struct CreditCase {
    const char *name;
    // Applied in order, one admin packet each. An absent value leaves the credit from an earlier
    // report in force.
    std::vector<std::pair<int64_t, int64_t>> reports;  // bytes, packets (-1: absent)
    uint8_t state;                                       // after the reports
    bool dispatched;                                     // the module was told and took it
};

class OutboundCredit : public FlowTest, public ::testing::WithParamInterface<CreditCase> {};

// A report may reopen the session only if the waiting packet could really be taken. The state, the
// dispatch and a direct receive must therefore agree in each case.
TEST_P(OutboundCredit, ReportsBlockAndReopenByTheTakesOwnTest)
{
    const CreditCase &c = GetParam();
    const TOVKANOR_ADDRESS line = Addr(9, 1, 0, 0);
    VirtualModulePeer &p = Peer(0, {line});
    ASSERT_NE(p.Module(), nullptr);
    TOVKANOR_ADDRESS fa = line;
    // The facility is reached through the module it sits behind, so its address needs the module
    // number given at attach.
    fa.mm_bModule = p.Admin().mm_bModule;
    dstSession *f = nullptr;
    ASSERT_EQ(fnGeneric_VELR_SessionHandleFromMAGet(fa, &f), GDI_STS_OK);
    dstSession *app = Session(Addr(9, 1, 40, 0));
    // With a pace of 0 the peer reads nothing, so the packet stays queued while the credits
    // change.
    p.Pace(0);
    // A payload of 107 plus the 13-byte header makes the length of 120 that the byte credits are
    // measured against.
    Traffic(fa, app->mm_stMASupported, 107);
    ASSERT_EQ(p.Take(f, 0), 0);
    for (size_t i = 0; i < c.reports.size(); i++) {
        // The peer reads again only for the last report, so a packet that reaches it can only be
        // the result of that report. In a case with a single report this happens before the first
        // one.
        if (i + 1 == c.reports.size())
            p.Pace(-1);
        ASSERT_EQ(p.Credits({varnel_test::CreditInfo(fa, c.reports[i].first, c.reports[i].second)}), GDI_STS_OK);
    }
    EXPECT_EQ(f->mm_bOutQFCStateCurrent, c.state);
    size_t atLine = 0;
    // The peer also receives admin packets, so only those that arrived at the facility's address
    // are counted.
    for (const PeerPacket &r : p.Received())
        atLine += Same(r.at, fa) ? 1 : 0;
    EXPECT_EQ(atLine, c.dispatched ? 1u : 0u);
    if (!c.dispatched) {
        GDI_MESSAGE *m = nullptr;
        EXPECT_EQ(GDI_PHY_VELR_MsgReceive(f, &m, nullptr), GDI_STS_BLOCKED) << "the take refuses it too";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Credits, OutboundCredit,
    ::testing::Values(CreditCase{"bytes_short", {{100, -1}}, GDI_VALUE_FC_BLOCKED, false},
                      CreditCase{"bytes_cover_reopen", {{100, -1}, {120, -1}}, GDI_VALUE_FC_OPEN, true},
                      CreditCase{"byte_credit_zero_packets_left", {{0, 5}}, GDI_VALUE_FC_BLOCKED, false},
                      // The take's test: the enforced byte credit still falls short.
                      CreditCase{"packets_only_bytes_short", {{100, -1}, {-1, 5}}, GDI_VALUE_FC_BLOCKED, false},
                      CreditCase{"packets_only", {{-1, 0}, {-1, 1}}, GDI_VALUE_FC_OPEN, true}),
    [](const ::testing::TestParamInfo<CreditCase> &i) { return std::string(i.param.name); });

// High-priority packets pass the credit check. The credit of 10 covers neither the normal packet
// of 120 bytes nor the high-priority one of 13, yet the second is taken.
TEST_F(FlowTest, HighPriorityWaitingOpensWithoutDispatchAndIsTakenRegardless)
{
    const TOVKANOR_ADDRESS line = Addr(9, 1, 0, 0);
    VirtualModulePeer &p = Peer(0, {line});
    ASSERT_NE(p.Module(), nullptr);
    TOVKANOR_ADDRESS fa = line;
    fa.mm_bModule = p.Admin().mm_bModule;
    dstSession *f = nullptr;
    ASSERT_EQ(fnGeneric_VELR_SessionHandleFromMAGet(fa, &f), GDI_STS_OK);
    dstSession *app = Session(Addr(9, 1, 40, 0));
    p.Pace(0);
    Traffic(fa, app->mm_stMASupported, 107);
    ASSERT_EQ(p.Credits({varnel_test::CreditInfo(fa, 10, -1)}), GDI_STS_OK);
    ASSERT_EQ(f->mm_bOutQFCStateCurrent, GDI_VALUE_FC_BLOCKED);
    // This packet is queued while the session is blocked. The next report repeats the same credit,
    // so the packet's presence is what changes the outcome to open.
    Traffic(fa, app->mm_stMASupported, 0, true);
    p.Pace(-1);
    size_t before = p.Received().size();
    ASSERT_EQ(p.Credits({varnel_test::CreditInfo(fa, 10, -1)}), GDI_STS_OK);
    EXPECT_EQ(f->mm_bOutQFCStateCurrent, GDI_VALUE_FC_OPEN);
    EXPECT_EQ(p.Received().size(), before) << "no dispatch";
    // No limit is set on the take, yet it stops after one packet: the normal one is still short of
    // credit, and meeting it blocks the session again.
    EXPECT_EQ(p.Take(f, -1), 1) << "the high-priority packet only";
    EXPECT_EQ(p.Received().back().bytes[2] & 0x40, 0x40);
    EXPECT_EQ(f->mm_bOutQFCStateCurrent, GDI_VALUE_FC_BLOCKED);
}

// Both modules have a facility at the same line address, and only the module byte tells them
// apart. A module may give credits for its own sessions only.
TEST_F(FlowTest, CreditReportAboutAnotherModulesSessionIsSkipped)
{
    const TOVKANOR_ADDRESS line = Addr(9, 1, 0, 0);
    VirtualModulePeer &a = Peer(0, {line});
    VirtualModulePeer &b = Peer(0, {line});
    ASSERT_NE(b.Module(), nullptr);
    TOVKANOR_ADDRESS fa = line;
    fa.mm_bModule = a.Admin().mm_bModule;
    dstSession *f = nullptr;
    ASSERT_EQ(fnGeneric_VELR_SessionHandleFromMAGet(fa, &f), GDI_STS_OK);
    // The packet as a whole is accepted; just the item inside is dropped and noted in the history.
    // Had it been applied, credits of 0 and 0 would have blocked the session of the first module.
    ASSERT_EQ(b.Credits({varnel_test::CreditInfo(fa, 0, 0)}), GDI_STS_OK);
    EXPECT_EQ(f->mm_bOutQFCStatusByte, 0);
    EXPECT_EQ(f->mm_bOutQFCStatusMsg, 0);
    EXPECT_NE(History().find("flow control fnGeneric_VELR_SessionHandleFromMAGet error GDI_STS_ADDRESS_INVALID"),
              std::string::npos);
}

TEST_F(FlowTest, PollLapse)
{
    // The first registration schedules the first poll 51 ms ahead.
    VirtualModulePeer &p = Peer();
    dstSession *h = Host(Addr(9, 2, 40, 0));
    uint32_t now = GDI_SYS_ClockMillisecondGet();
    ASSERT_EQ(p.Register(h->mm_stMASupported), GDI_STS_OK);
    EXPECT_EQ(gstVELR.mm_uFlowControlPollingTimeCurrent, now + 51);
    // One poll is pending at a time, so a second request changes nothing while the due time is
    // set.
    EXPECT_EQ(fnSessionScheduleTimeout(nullptr), GDI_STS_ALREADY_DONE);
    kerndep_user_clock_advance_ms(50);
    EXPECT_EQ(gstVELR.mm_uFlowControlPollingCount, 0u);
    kerndep_user_clock_advance_ms(1);
    EXPECT_EQ(gstVELR.mm_uFlowControlPollingCount, 1u);
    // The pass rescheduled itself: previous = the due time just run.
    now = GDI_SYS_ClockMillisecondGet();
    EXPECT_EQ(gstVELR.mm_uFlowControlPollingTimeCurrent, now + 250);
    // The lapse is what remains of the 250 ms since the previous poll, but at least 51 ms. After
    // 100 ms 150 remain; after 240 ms the remaining 10 are raised to 51, and an overdue poll at
    // 300 ms gets 51 as well.
    struct Case {
        uint32_t ago;
        uint32_t lapse;
    };
    for (const Case &c : {Case{240, 51}, Case{100, 150}, Case{0, 250}, Case{300, 51}}) {
        GDI_SYS_LockAll();
        // Zero means that no poll is pending; with the old due time left in place the call would
        // return GDI_STS_ALREADY_DONE and compute nothing.
        gstVELR.mm_uFlowControlPollingTimeCurrent = 0;
        gstVELR.mm_uFlowControlPollingTimePrevious = now - c.ago;
        EXPECT_EQ(fnSessionScheduleTimeout(nullptr), GDI_STS_OK);
        EXPECT_EQ(gstVELR.mm_uFlowControlPollingTimeCurrent - now, c.lapse) << c.ago;
        GDI_SYS_UnlockAll();
    }
}

TEST_F(FlowTest, RegistrationForAnUnknownAddressIsWithdrawn)
{
    VirtualModulePeer &p = Peer();
    p.Received().clear();
    const TOVKANOR_ADDRESS nobody = Addr(9, 9, 40, 0);
    // The send succeeds although the address has no session. The refusal comes back as a separate
    // request from the router to drop the address.
    ASSERT_EQ(p.Register(nobody), GDI_STS_OK);
    std::vector<PeerPacket> w = p.AdminReceived(GDI_TOVK_VERB_REQUEST, ADMIN_DROP_TOVK_ADDR_REQUEST);
    ASSERT_EQ(w.size(), 1u);
    // The packet has 22 bytes, so its length fields read 20 and 9. The destination is the peer's
    // admin address, the reply address is the router's, and the last four bytes name the address
    // to drop.
    EXPECT_EQ(w[0].bytes, (Bytes{20, 0, 0x64, 1, 1, p.Admin().mm_bModule, 0, 1, 1, 1, 0, 9, 0, 10, 7, 6, 4, 0, 9, 9, 40, 0}));
    EXPECT_EQ(FcCount(p.Module()), 0u);
}

TEST_F(FlowTest, SecondRegistrationReplacesTheFirst)
{
    VirtualModulePeer &p = Peer();
    dstSession *h = Host(Addr(9, 2, 40, 0));
    ASSERT_EQ(p.Register(h->mm_stMASupported), GDI_STS_OK);
    ASSERT_EQ(p.Register(h->mm_stMASupported), GDI_STS_OK);
    EXPECT_EQ(FcCount(p.Module()), 1u);
    EXPECT_NE(History().find("duplicate RecvFCList entry"), std::string::npos);
    // The replaced entry leaves no trace in the session: its status is what a single registration
    // gives.
    EXPECT_EQ(h->mm_bInQFCStatusByte, 1);
}

// The two withdrawals are one to each registering module, not two to the same one. The
// registration with 7 also creates a QMap entry, which has to go along with the address.
TEST_F(FlowTest, DestroyingARegisteredSessionSendsTwoWithdrawals)
{
    VirtualModulePeer &p = Peer();
    VirtualModulePeer &q = Peer();
    dstSession *h = Host(Addr(9, 2, 40, 0));
    const TOVKANOR_ADDRESS ha = h->mm_stMASupported;
    ASSERT_EQ(p.Register(ha, 7), GDI_STS_OK);
    ASSERT_EQ(q.Register(ha), GDI_STS_OK);
    EXPECT_EQ(QMapCount(p.Module()), 1u);
    p.Received().clear();
    q.Received().clear();
    ASSERT_EQ(GDI_APL_VELR_SessionDestroy(h), GDI_STS_OK);
    // The router's own withdrawal dropped the address in every module.
    EXPECT_EQ(FcCount(p.Module()), 0u);
    EXPECT_EQ(FcCount(q.Module()), 0u);
    EXPECT_EQ(QMapCount(p.Module()), 0u);
    EXPECT_NE(History().find("VELR: Admin drop QMap = 0x7"), std::string::npos);
    for (VirtualModulePeer *m : {&p, &q}) {
        std::vector<PeerPacket> w = m->AdminReceived(GDI_TOVK_VERB_REQUEST, ADMIN_DROP_TOVK_ADDR_REQUEST);
        ASSERT_EQ(w.size(), 1u) << "one each to the registering modules";
        EXPECT_EQ(w[0].bytes[2], 0x44) << "facility-in-reply bit cleared";
        // The address ends the 22-byte packet, from offset 18. It is compared with literals
        // because the session no longer exists here.
        EXPECT_EQ(Bytes(w[0].bytes.begin() + 18, w[0].bytes.end()), (Bytes{9, 2, 40, 0}));
    }
    CheckMemory();
}

// A module that cannot be told of a session's end (its admin session is
// suspended) does not keep the news from the other registering modules.
TEST_F(FlowTest, EveryRegisteringModuleHearsOfTheEndThoughOneCannot)
{
    VirtualModulePeer &p = Peer();
    VirtualModulePeer &q = Peer();
    dstSession *h = Host(Addr(9, 2, 40, 0));
    ASSERT_EQ(p.Register(h->mm_stMASupported), GDI_STS_OK);
    ASSERT_EQ(q.Register(h->mm_stMASupported), GDI_STS_OK);
    dstSession *pAdmin = nullptr;
    ASSERT_EQ(fnGeneric_VELR_SessionHandleFromMAGet(p.Admin(), &pAdmin), GDI_STS_OK);
    // An inactive admin session refuses the router's packets, so the withdrawal to the first
    // module fails while the second must still get its own.
    ASSERT_EQ(fnGeneric_VELR_SessionStateSet(pAdmin, GDI_SESSION_STATE_INACTIVE), GDI_STS_OK);
    q.Received().clear();
    ASSERT_EQ(GDI_APL_VELR_SessionDestroy(h), GDI_STS_OK);
    EXPECT_EQ(q.AdminReceived(GDI_TOVK_VERB_REQUEST, ADMIN_DROP_TOVK_ADDR_REQUEST).size(), 1u);
    // The registration is dropped even in the module that could not be told.
    EXPECT_EQ(FcCount(p.Module()), 0u);
    EXPECT_EQ(FcCount(q.Module()), 0u);
    ASSERT_EQ(fnGeneric_VELR_SessionStateSet(pAdmin, GDI_SESSION_STATE_ACTIVE), GDI_STS_OK);
}

// A registration the router could not withdraw (its own withdrawal failed)
// outlives its session; the session record's next tenant is not reported
// under the old address.
TEST_F(FlowTest, LeftoverRegistrationIsNotReportedForTheRecordsNextSession)
{
    VirtualModulePeer &p = Peer();
    dstSession *h = Host(Addr(9, 2, 40, 0));
    ASSERT_EQ(p.Register(h->mm_stMASupported), GDI_STS_OK);
    // The pool belongs to the fixture and outlives the session, so the pointer is kept for the
    // session that follows.
    PBUFFER_POOL pool = h->mm_hBufferPool;
    // The router's pool is exhausted: its withdrawal packets cannot be had.
    std::vector<GDI_MESSAGE *> held;
    // Sizes go down so that the space left over from a larger size is used up by the smaller ones.
    // The wait time of 0 makes the allocation fail at once when nothing fits.
    for (uint32_t size : {8000u, 1000u, 200u, 40u, 16u}) {
        GDI_MESSAGE *m = nullptr;
        while (DRO_VAK_BufferAllocWait(gstVELR.mm_pstBufferPool, &m, size, 0) == GDI_STS_OK && m) {
            held.push_back(m);
            m = nullptr;
        }
    }
    ASSERT_EQ(GDI_APL_VELR_SessionDestroy(h), GDI_STS_OK);
    // Created right after the destroy, so that the freed record is the likely one to be handed out
    // again.
    dstSession *next = Session(Addr(9, 3, 40, 0));
    // The buffers go back before the assertions below, which could leave the test early with the
    // router's pool still empty.
    for (GDI_MESSAGE *m : held)
        DRO_VAK_BufferFree(m);
    ASSERT_EQ(FcCount(p.Module()), 1u) << "the router's own withdrawal was not taken";
    ASSERT_NE(next, nullptr);
    // The case exists only if the new session has the old one's record, because the leftover
    // registration refers to that record.
    if (next != h)
        GTEST_SKIP() << "the session record was not reused";
    next->mm_hBufferPool = pool;
    // The monitor turns the free below into an attempt to report. The leftover registration is the
    // only one there is, so a report could go out only under the old address.
    ASSERT_EQ(fnGeneric_VELR_SessionFlowControlVolumeMonitorOn(next, 1024, 100), GDI_STS_OK);
    p.Received().clear();
    GDI_MESSAGE *m = nullptr;
    ASSERT_EQ(DRO_VAK_TovPktAlloc(pool, &m, nullptr, nullptr, 1000), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_BufferFree(m), GDI_STS_OK);
    EXPECT_TRUE(p.AdminReceived(GDI_TOVK_VERB_EVENT, ADMIN_FLOW_CONTROL_STATUS_EVENT).empty())
        << "no report about 09 02 28 00 with the new session's space";
    ASSERT_EQ(GDI_APL_VELR_SessionDestroy(next), GDI_STS_OK);
}

// A report that could not be sent (the module's admin session suspended) is
// not counted as reported: once the module reads again, the next poll
// reports the session, though no traffic came since.
struct UnsentCase {
    const char *name;
    bool monitor;  // the report was the volume monitor's, else a poll's
};

class UnsentReport : public FlowTest, public ::testing::WithParamInterface<UnsentCase> {};

// Both ways of losing a report must end alike: the hit is counted, the message is not, and the
// session stays due for the next poll.
TEST_P(UnsentReport, IsSentByTheNextPoll)
{
    VirtualModulePeer &p = Peer();
    dstSession *h = Host(Addr(9, 2, 40, 0), 8000);
    ASSERT_EQ(p.Register(h->mm_stMASupported), GDI_STS_OK);
    dstSession *admin = nullptr;
    ASSERT_EQ(fnGeneric_VELR_SessionHandleFromMAGet(p.Admin(), &admin), GDI_STS_OK);
    if (GetParam().monitor) {
        ASSERT_EQ(fnGeneric_VELR_SessionFlowControlVolumeMonitorOn(h, 1024, 6000), GDI_STS_OK);
        // Suspended only after the registration and the monitor are in place, so that sending the
        // report is the only step that fails.
        ASSERT_EQ(fnGeneric_VELR_SessionStateSet(admin, GDI_SESSION_STATE_INACTIVE), GDI_STS_OK);
        GDI_MESSAGE *m = nullptr;
        ASSERT_EQ(DRO_VAK_TovPktAlloc(h->mm_hBufferPool, &m, nullptr, nullptr, 1000), GDI_STS_OK);
        ASSERT_EQ(DRO_VAK_BufferFree(m), GDI_STS_OK);
        EXPECT_EQ(gstVELR.mm_uFlowControlMonitorHitCount, 1u);
        EXPECT_EQ(gstVELR.mm_uFlowControlMonitorMsgCount, 0u);
    } else {
        Traffic(h->mm_stMASupported, p.Admin());
        ASSERT_EQ(fnGeneric_VELR_SessionStateSet(admin, GDI_SESSION_STATE_INACTIVE), GDI_STS_OK);
        kerndep_user_clock_advance_ms(51);
        EXPECT_EQ(gstVELR.mm_uFlowControlPollingHitCount, 1u);
        EXPECT_EQ(gstVELR.mm_uFlowControlPollingMsgCount, 0u);
    }
    ASSERT_EQ(fnGeneric_VELR_SessionStateSet(admin, GDI_SESSION_STATE_ACTIVE), GDI_STS_OK);
    p.Received().clear();
    // In the poll case the next poll is due 250 ms after the lost one. In the monitor case the
    // clock has not moved yet, and the poll set by the registration falls due after 51 ms, with
    // the next one beyond this step.
    kerndep_user_clock_advance_ms(250);
    std::vector<PeerPacket> r = p.AdminReceived(GDI_TOVK_VERB_EVENT, ADMIN_FLOW_CONTROL_STATUS_EVENT);
    ASSERT_EQ(r.size(), 1u);
    uint32_t bytes = 0;
    uint16_t packets = 0;
    ASSERT_EQ(DRO_VAK_BufferPoolSpaceAvailable(h->mm_hBufferPool, &bytes, &packets), GDI_STS_OK);
    // Comparing up to the packet's end also proves that the report holds a single item.
    EXPECT_EQ(Bytes(r[0].bytes.begin() + 15, r[0].bytes.end()), Item(h->mm_stMASupported, bytes, packets));
    // Reported now: the poll after it has nothing to say.
    p.Received().clear();
    kerndep_user_clock_advance_ms(250);
    EXPECT_TRUE(p.AdminReceived(GDI_TOVK_VERB_EVENT, ADMIN_FLOW_CONTROL_STATUS_EVENT).empty());
}

INSTANTIATE_TEST_SUITE_P(Reports, UnsentReport,
                         ::testing::Values(UnsentCase{"poll", false}, UnsentCase{"monitor", true}),
                         [](const ::testing::TestParamInfo<UnsentCase> &i) { return std::string(i.param.name); });

TEST_F(FlowTest, SuspendedSessionKeepsItsRegistrationButGetsNoReports)
{
    VirtualModulePeer &p = Peer();
    dstSession *a = Host(Addr(9, 2, 40, 0));
    dstSession *b = Host(Addr(9, 3, 40, 0));
    ASSERT_EQ(p.Register(a->mm_stMASupported), GDI_STS_OK);
    ASSERT_EQ(p.Register(b->mm_stMASupported), GDI_STS_OK);
    Traffic(a->mm_stMASupported, p.Admin());
    Traffic(b->mm_stMASupported, p.Admin());
    // Both sessions had traffic, so without the suspension this poll would report two items in 15
    // + 44 = 59 bytes.
    ASSERT_EQ(fnGeneric_VELR_SessionStateSet(a, GDI_SESSION_STATE_INACTIVE), GDI_STS_OK);
    p.Received().clear();
    kerndep_user_clock_advance_ms(51);
    std::vector<PeerPacket> r = p.AdminReceived(GDI_TOVK_VERB_EVENT, ADMIN_FLOW_CONTROL_STATUS_EVENT);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].bytes.size(), 37u) << "one item";
    // The channel byte tells the two sessions apart: 3 for the active one and 2 for the suspended
    // one.
    EXPECT_EQ(r[0].bytes[22], 3) << "the active session's";
    EXPECT_EQ(FcCount(p.Module()), 2u);
    ASSERT_EQ(fnGeneric_VELR_SessionStateSet(a, GDI_SESSION_STATE_ACTIVE), GDI_STS_OK);
    Traffic(a->mm_stMASupported, p.Admin());
    p.Received().clear();
    kerndep_user_clock_advance_ms(250);
    r = p.AdminReceived(GDI_TOVK_VERB_EVENT, ADMIN_FLOW_CONTROL_STATUS_EVENT);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].bytes[22], 2) << "resumed";
}

TEST_F(FlowTest, ForwardingSwitchAndCopies)
{
    dstSession *fwd = Host(Addr(9, 2, 40, 0));
    dstSession *other = Host(Addr(9, 3, 40, 0));
    // There is one forwarding session for the whole router. Switching off when none is set, taking
    // the place from another session and switching off another's forwarding each have a result of
    // their own.
    EXPECT_EQ(GDI_APL_VELR_ReqFlowCtrlFwd(fwd, 0), GDI_STS_ALREADY_DONE);
    ASSERT_EQ(GDI_APL_VELR_ReqFlowCtrlFwd(fwd, 1), GDI_STS_OK);
    EXPECT_EQ(GDI_APL_VELR_ReqFlowCtrlFwd(other, 1), GDI_STS_INUSE);
    EXPECT_EQ(GDI_APL_VELR_ReqFlowCtrlFwd(other, 0), GDI_STS_ID);
    const TOVKANOR_ADDRESS line = Addr(9, 1, 0, 0);
    VirtualModulePeer &p = Peer(0, {line});
    TOVKANOR_ADDRESS fa = line;
    fa.mm_bModule = p.Admin().mm_bModule;
    Bytes sent = varnel_test::AdminPacket(gstVELR.mm_stMAAdmin, p.Admin(),
                                          {varnel_test::AdminEvent(ADMIN_FLOW_CONTROL_STATUS_EVENT,
                                                                   varnel_test::CreditInfo(fa, 500, 3))});
    // The report is addressed to the router's admin address; the forwarding session gets a copy of
    // it without being named in the packet.
    ASSERT_EQ(p.SendBytes(sent), GDI_STS_OK);
    GDI_MESSAGE *m = nullptr;
    ASSERT_EQ(GDI_APL_VELR_MsgReceive(fwd, &m, nullptr), GDI_STS_OK);
    Bytes got = varnel_test::PacketBytes(m);
    DRO_VAK_BufferFree(m);
    Bytes want = sent;
    // Only the destination in bytes 3 to 6 differs in the copy. The reply address still names the
    // module, so the receiver can tell whose credits these are.
    std::memcpy(&want[3], &fwd->mm_stMASupported, 4);
    EXPECT_EQ(got, want) << "the whole report, to the forwarding session, reply kept";
    EXPECT_EQ(gstVELR.mm_uFCFwdSentCount, 1u);
    ASSERT_EQ(GDI_APL_VELR_ReqFlowCtrlFwd(fwd, 0), GDI_STS_OK);
    EXPECT_EQ(gstVELR.mm_pstSessionFCFwd, nullptr);
    // The session's end also ends forwarding.
    ASSERT_EQ(GDI_APL_VELR_ReqFlowCtrlFwd(other, 1), GDI_STS_OK);
    // A pointer kept after this would make the router forward the next report to a destroyed
    // session.
    ASSERT_EQ(GDI_APL_VELR_SessionDestroy(other), GDI_STS_OK);
    EXPECT_EQ(gstVELR.mm_pstSessionFCFwd, nullptr);
}

// The monitor reports at the moment a buffer is freed. The clock stands still in this test, so no
// report here can come from a poll.
TEST_F(FlowTest, MonitoredSessionReportsWhenItsPoolRecovers)
{
    VirtualModulePeer &p = Peer();
    dstSession *h = Host(Addr(9, 2, 40, 0), 8000);
    ASSERT_EQ(p.Register(h->mm_stMASupported), GDI_STS_OK);
    ASSERT_EQ(fnGeneric_VELR_SessionFlowControlVolumeMonitorOn(h, 1024, 6000), GDI_STS_OK);
    EXPECT_EQ(fnGeneric_VELR_SessionFlowControlVolumeMonitorOn(h, 1024, 6000), GDI_STS_REQUEST) << "one per pool";
    p.Received().clear();
    // A buffer taken and given back: the pool recovered above 6000 bytes.
    GDI_MESSAGE *m = nullptr;
    ASSERT_EQ(DRO_VAK_TovPktAlloc(h->mm_hBufferPool, &m, nullptr, nullptr, 1000), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_BufferFree(m), GDI_STS_OK);
    std::vector<PeerPacket> r = p.AdminReceived(GDI_TOVK_VERB_EVENT, ADMIN_FLOW_CONTROL_STATUS_EVENT);
    ASSERT_EQ(r.size(), 1u);
    uint32_t bytes = 0;
    uint16_t packets = 0;
    ASSERT_EQ(DRO_VAK_BufferPoolSpaceAvailable(h->mm_hBufferPool, &bytes, &packets), GDI_STS_OK);
    EXPECT_EQ(Bytes(r[0].bytes.begin() + 15, r[0].bytes.end()), Item(h->mm_stMASupported, bytes, packets));
    EXPECT_EQ(h->mm_hBufferPool->mm_pstFCExt->mm_bAtLow, 0u);
    // The credit just reported is stored with the pool, and the next free is judged against it.
    EXPECT_EQ(h->mm_hBufferPool->mm_pstFCExt->mm_uCreditsLastReported, bytes);
    EXPECT_EQ(gstVELR.mm_uFlowControlMonitorMsgCount, 1u);
    // A small free leaves the reported credit above the low mark: no report.
    ASSERT_EQ(DRO_VAK_TovPktAlloc(h->mm_hBufferPool, &m, nullptr, nullptr, 100), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_BufferFree(m), GDI_STS_OK);
    // The list was not cleared since the first report, so a count of 1 means that the second free
    // added none.
    EXPECT_EQ(p.AdminReceived(GDI_TOVK_VERB_EVENT, ADMIN_FLOW_CONTROL_STATUS_EVENT).size(), 1u);
    ASSERT_EQ(fnGeneric_VELR_SessionFlowControlVolumeMonitorOff(h), GDI_STS_OK);
    EXPECT_EQ(fnGeneric_VELR_SessionFlowControlVolumeMonitorOff(h), GDI_STS_REQUEST);
}

// A monitored pool may outlive its session (the extension goes with the
// pool). Its frees still free: the report they would send has nobody to be
// about, and that is not the free's failure; a queue of its buffers is
// destroyed whole.
TEST_F(FlowTest, FreesToAMonitoredPoolThatOutlivedItsSessionSucceed)
{
    dstSession *h = Host(Addr(9, 2, 40, 0), 8000);
    PBUFFER_POOL pool = h->mm_hBufferPool;
    ASSERT_EQ(fnGeneric_VELR_SessionFlowControlVolumeMonitorOn(h, 1024, 100), GDI_STS_OK);
    // Read before the session ends; the pool has to come back to exactly this value.
    uint32_t full = 0;
    ASSERT_EQ(DRO_VAK_BufferPoolSpaceAvailable(pool, &full, nullptr), GDI_STS_OK);
    ASSERT_EQ(GDI_APL_VELR_SessionDestroy(h), GDI_STS_OK);
    GDI_MESSAGE *m = nullptr;
    ASSERT_EQ(DRO_VAK_TovPktAlloc(pool, &m, nullptr, nullptr, 500), GDI_STS_OK);
    EXPECT_EQ(DRO_VAK_BufferFree(m), GDI_STS_OK);
    PMSG_Q q = nullptr;
    // Destroying the queue frees the messages put on it. If the first free returned an error for
    // want of a session, the other two buffers could stay behind, which the comparison of the
    // space would show.
    ASSERT_EQ(DRO_VAK_MsgQueueCreate(&q, nullptr, nullptr, nullptr, nullptr), GDI_STS_OK);
    for (int i = 0; i < 3; i++) {
        m = nullptr;
        ASSERT_EQ(DRO_VAK_TovPktAlloc(pool, &m, nullptr, nullptr, 500), GDI_STS_OK);
        ASSERT_EQ(DRO_VAK_MsgQueueMsgPut(q, m), GDI_STS_OK);
    }
    EXPECT_EQ(DRO_VAK_MsgQueueDestroy(q), GDI_STS_OK);
    uint32_t now = 0;
    ASSERT_EQ(DRO_VAK_BufferPoolSpaceAvailable(pool, &now, nullptr), GDI_STS_OK);
    EXPECT_EQ(now, full) << "every buffer came back";
}

// The name of an unknown value is written into one of four shared areas in turn, so a returned
// pointer keeps its text only until the fourth call after it. The check of the first against the
// fifth compares pointers, not texts.
TEST_F(FlowTest, UnknownFlowControlNamesRotateThroughFourAreas)
{
    EXPECT_STREQ(fnVELR_StringGet_GDI_FC(GDI_VALUE_FC_BLOCKED), "GDI_VALUE_FC_BLOCKED");
    const char *t[5];
    for (uint32_t i = 0; i < 5; i++)
        t[i] = fnVELR_StringGet_GDI_FC(7 + i);
    EXPECT_NE(t[0], t[1]);
    EXPECT_EQ(t[0], t[4]) << "the fifth reuses the first area";
    // The fourth call had the value 7 + 3 = 10, printed as 0xA, and its area has not been reused
    // yet.
    EXPECT_NE(std::string(t[3]).find("GDI_VALUE_FC = 0xA (UNKNOWN); work area index = "), std::string::npos);
    // The longest names fit whole, their area's index included.
    for (uint32_t v : {0xFFu, 0xFFFFFFFFu}) {
        const char *name = fnVELR_StringGet_GDI_FC(v);
        char want[80];
        std::snprintf(want, sizeof(want), "GDI_VALUE_FC = 0x%X (UNKNOWN); work area index = ", v);
        ASSERT_EQ(std::string(name).rfind(want, 0), 0u) << name;
        // The text must continue for exactly one character, the digit of the area index. For
        // 0xFFFFFFFF that is 55 characters plus one, so a shorter area would cut the digit off.
        EXPECT_EQ(std::strlen(name), std::strlen(want) + 1) << name;
    }
}

}  // namespace
}  // namespace velr_fc_test

namespace velr_fc_test {
namespace {

// A module that stops reading its admin address holds at most a few reports
// from the router's pool; the other modules keep getting theirs, and the
// silent one is reported again once it reads.
TEST_F(FlowTest, SilentModuleCannotStarveTheOthersReports)
{
    VirtualModulePeer &silent = Peer();
    VirtualModulePeer &reader = Peer();
    dstSession *a = Host(Addr(9, 2, 40, 0));
    dstSession *b = Host(Addr(9, 3, 40, 0));
    ASSERT_EQ(silent.Register(a->mm_stMASupported), GDI_STS_OK);
    ASSERT_EQ(reader.Register(b->mm_stMASupported), GDI_STS_OK);
    // The silent module stays registered and active; it just leaves what it is sent in its queue,
    // where each report keeps a buffer of the router's pool.
    silent.Pace(0);
    reader.Received().clear();
    for (int i = 0; i < 20; i++) {
        Traffic(a->mm_stMASupported, silent.Admin());
        Traffic(b->mm_stMASupported, reader.Admin());
        // The first poll comes 51 ms after the first registration and the later ones every 250 ms,
        // so each round runs one poll.
        kerndep_user_clock_advance_ms(i == 0 ? 51 : 250);
    }
    EXPECT_EQ(reader.AdminReceived(GDI_TOVK_VERB_EVENT, ADMIN_FLOW_CONTROL_STATUS_EVENT).size(), 20u);
    dstSession *admin = nullptr;
    ASSERT_EQ(fnGeneric_VELR_SessionHandleFromMAGet(silent.Admin(), &admin), GDI_STS_OK);
    dstMsgQueryBlock qb{};
    ASSERT_EQ(fnGenericVELR_MsgQueryBlockGet(admin, &qb), GDI_STS_OK);
    // Reports are high-priority packets, so this count covers them. Twenty polls found the session
    // active, yet no more than eight reports may wait.
    EXPECT_LE(qb.mm_uMsgCountPriorityHigh, 8u) << "reports waiting at the silent module";
    EXPECT_GE(qb.mm_uMsgCountPriorityHigh, 1u);
    // It reads again: the next poll reports its session.
    silent.Received().clear();
    silent.Pace(-1);
    EXPECT_GT(silent.Take(admin, -1), 0);
    // No traffic is sent before this poll. The session is still due because the reports held back
    // in the earlier rounds were not counted as sent, which gives 8 waiting and 1 new.
    kerndep_user_clock_advance_ms(250);
    EXPECT_EQ(silent.AdminReceived(GDI_TOVK_VERB_EVENT, ADMIN_FLOW_CONTROL_STATUS_EVENT).size(), 9u)
        << "the waiting ones and a fresh one";
}

}  // namespace
}  // namespace velr_fc_test
