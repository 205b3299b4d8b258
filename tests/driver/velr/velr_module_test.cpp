// Module registration, numbering, removal, state and reconfiguration.
#include "velr_fixture.h"

namespace velr_test {
namespace {

// Modules register after the router's own module discovery.
class ModuleTest : public VelrTest {
protected:
    void SetUp() override
    {
        // The router must be running before discovery is called, so the base set-up comes first.
        VelrTest::SetUp();
        ASSERT_EQ(GDI_SYS_VELR_ModuleDiscovery(), GDI_STS_OK);
    }
};

std::vector<std::vector<uint8_t>> g_toBoard;
// Session callback that plays the board link: it receives until the session has nothing more to
// give, stores each packet's bytes and frees the buffer. The bytes are copied because the message
// is gone after the free.
void Transport(dstSession *s)
{
    GDI_MESSAGE *m = nullptr;
    while (GDI_PHY_VELR_MsgReceive(s, &m, nullptr) == GDI_STS_OK) {
        void *pkt = nullptr;
        uint32_t size = 0;
        if (DRO_VAK_TovPktLocate(m, &pkt, nullptr, &size) == GDI_STS_OK)
            g_toBoard.emplace_back(static_cast<uint8_t *>(pkt), static_cast<uint8_t *>(pkt) + size);
        DRO_VAK_BufferFree(m);
    }
}

// Registers a module through the router's discovery entry and checks the status against expect. A
// requested number of 0 lets the router choose; any other must have been reserved before. The
// result stays null if the call stores no handle, so callers assert on it before use.
dstModule *Register(PBUFFER_POOL pool, uint32_t requested, GDI_STS expect = GDI_STS_OK,
                    PFN_SESSION_CALLBACK cb = Transport)
{
    dstModule *m = nullptr;
    TOVKANOR_ADDRESS a{};
    EXPECT_EQ(fnGenericVELR_ModuleDiscovered(&a, pool, cb, nullptr, nullptr, nullptr, nullptr, &m, requested, 0),
              expect);
    return m;
}

TEST_F(ModuleTest, NumbersAndConfigurationRequest)
{
    g_toBoard.clear();
    dstModule *m = Register(pool_, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->mm_stAdminAdr.mm_bModule, 2);
    EXPECT_EQ(m->mm_uReconfigStatus, GDI_STS_PENDING);
    ASSERT_EQ(g_toBoard.size(), 1u) << "the configuration request reached the transport";
    const std::vector<uint8_t> &p = g_toBoard[0];
    ASSERT_EQ(p.size(), 27u);
    EXPECT_EQ(p[0], 25);
    EXPECT_EQ(p[2], 0x24);
    EXPECT_EQ(p[5], 2) << "destination module byte";
    EXPECT_EQ(p[13], 10);
    EXPECT_EQ(p[14], 3);
    EXPECT_EQ(p[22], 2) << "module number tag";
    // Number 3 is free and can be reserved once; a repeat reports that it is already done, while 2
    // is refused because the module m holds it.
    EXPECT_EQ(fnGeneric_VELR_ModuleNumberReserve(3), GDI_STS_OK);
    EXPECT_EQ(fnGeneric_VELR_ModuleNumberReserve(3), GDI_STS_ALREADY_DONE);
    EXPECT_EQ(fnGeneric_VELR_ModuleNumberReserve(2), GDI_STS_ADDRESS_IN_USE);
    dstModule *next = Register(pool_, 0);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->mm_stAdminAdr.mm_bModule, 4) << "reserved 3 is skipped";
    // 9 was never reserved, so asking for it by number fails; 3 was, so the same request succeeds
    // below.
    Register(pool_, 9, GDI_STS_INVALID_VALUE);
    dstModule *three = Register(pool_, 3);
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->mm_stAdminAdr.mm_bModule, 3);
}

TEST_F(ModuleTest, RemovalWithQueuedMessagesLosesNothingAcceptedAndLeaksNothing)
{
    // Two baselines: the module's removal must bring usage back to withApp, and the session's
    // removal back to before. A leak therefore shows which of the two caused it.
    uint32_t before = MemInUse();
    dstSession *app = Session(Addr(9, 1, 40, 0));
    uint32_t withApp = MemInUse();
    dstModule *m = Register(pool_, 0, GDI_STS_OK, nullptr);  // no transport: messages stay queued
    ASSERT_NE(m, nullptr);
    // Kept apart from the module, whose memory must not be read once it has been destroyed.
    uint8_t n = m->mm_stAdminAdr.mm_bModule;
    // Traffic from the module accepted by the application session, and more
    // queued for the module.
    for (uint8_t i = 0; i < 4; i++)
        ASSERT_EQ(GDI_PHY_VELR_MsgSend(Packet(Addr(9, 1, 40, 0), m->mm_stAdminAdr, false, 0, i)), GDI_STS_OK);
    // These three have no callback to fetch them, so they are still queued when the module goes.
    // The removal has to release them or the comparison with withApp fails.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(GDI_APL_VELR_MsgSend(Packet(m->mm_stAdminAdr, Addr(9, 1, 40, 0))), GDI_STS_OK);
    EXPECT_EQ(fnGeneric_VELR_ModuleDestroy(n), GDI_STS_REQUEST) << "refused before the first post-discovery";
    ASSERT_EQ(GDI_SYS_VELR_PostDiscovery(), GDI_STS_OK);
    ASSERT_EQ(fnGeneric_VELR_ModuleDestroy(n), GDI_STS_OK);
    EXPECT_EQ(fnGeneric_VELR_ModuleHandleFromNumberGet(n, nullptr), GDI_STS_NODATA);
    CheckMemory();
    // The application still gets the four messages of the removed module, tags 0 to 3 in order of
    // sending.
    for (uint8_t i = 0; i < 4; i++) {
        GDI_MESSAGE *msg = nullptr;
        ASSERT_EQ(GDI_APL_VELR_MsgReceive(app, &msg, nullptr), GDI_STS_OK);
        EXPECT_EQ(Tag(msg), i);
        DRO_VAK_BufferFree(msg);
    }
    EXPECT_EQ(fnGeneric_VELR_ModuleNumberUnreserve(n), GDI_STS_OK) << "removal reserved the number again";
    EXPECT_EQ(MemInUse(), withApp);
    GDI_APL_VELR_SessionDestroy(app);
    EXPECT_EQ(MemInUse(), before);
    CheckMemory();
}

TEST_F(ModuleTest, InactiveModuleRefusesPackets)
{
    dstModule *m = Register(pool_, 0);
    ASSERT_NE(m, nullptr);
    uint8_t n = m->mm_stAdminAdr.mm_bModule;
    ASSERT_EQ(fnGeneric_VELR_ModuleStateSet(n, 2), GDI_STS_OK);
    EXPECT_EQ(fnGeneric_VELR_ModuleStateSet(n, 2), GDI_STS_ALREADY_DONE);
    uint32_t state = 0;
    EXPECT_EQ(fnGeneric_VELR_ModuleStateGet(n, &state), GDI_STS_OK);
    EXPECT_EQ(state, 2u);
    GDI_MESSAGE *p = Packet(m->mm_stAdminAdr, Addr(1, 1, 2, 0));
    // A refused send leaves the packet with the sender, so the same one is sent again once the
    // module is active.
    EXPECT_EQ(GDI_APL_VELR_MsgSend(p), GDI_STS_INACTIVE);
    ASSERT_EQ(fnGeneric_VELR_ModuleStateSet(n, 1), GDI_STS_OK);
    EXPECT_EQ(GDI_APL_VELR_MsgSend(p), GDI_STS_OK);
    EXPECT_EQ(fnGeneric_VELR_ModuleStateGet(77, &state), GDI_STS_NODATA);
    // state held 2 from the earlier read, so 0 shows that the failed call cleared it.
    EXPECT_EQ(state, 0u);
}

// Polls until exactly n configuration requests are outstanding. The list is read under the lock
// because another thread may be changing it. At 1 ms a round the 5000 rounds give at least five
// seconds of real time, independent of the manual clock, and then it gives up with false.
bool WaitConfigPending(uint32_t n)
{
    for (int i = 0; i < 5000; i++) {
        GDI_SYS_LockAll();
        uint32_t c = gstVELR.mm_pstListConfigRequest->mm_uItemCountCurrent;
        GDI_SYS_UnlockAll();
        if (c == n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Lets a reconfiguration running on another thread finish whatever happened
// before: on a loaded machine the thread may start its sleep only after the
// test moved the clock, so the clock keeps moving until the call returns (or
// a bounded real time passes). A test that went wrong then fails on its
// expectations instead of hanging in the thread's join.
void ReleaseWaiter(const std::atomic<GDI_STS> &r)
{
    // GDI_STS_VOID marks a call that has not returned. Rounds 999, 1999 and so on move the clock
    // by one whole timeout, which makes at most 20 moves in 20000 rounds.
    for (int i = 0; i < 20000 && r.load() == GDI_STS_VOID; i++) {
        if (i % 1000 == 999)
            kerndep_user_clock_advance_ms(VELR_RECONFIGURE_TIMEOUT_MS);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST_F(ModuleTest, ReconfigurationTimesOutAt5000msAndCanBeRetried)
{
    dstModule *m = Register(pool_, 0);
    ASSERT_NE(m, nullptr);
    uint8_t n = m->mm_stAdminAdr.mm_bModule;
    EXPECT_EQ(fnGeneric_VELR_ModuleReconfigure(n, 1, nullptr), GDI_STS_REQUEST);
    ASSERT_EQ(GDI_SYS_VELR_PostDiscovery(), GDI_STS_OK);
    std::atomic<GDI_STS> r{GDI_STS_VOID};
    {
        // The call blocks until an answer or the timeout, hence the thread. The enclosing block
        // joins it before the result and the module's fields are checked.
        JoiningThread t([&] { r = fnGeneric_VELR_ModuleReconfigure(n, 1, nullptr); });
        EXPECT_TRUE(WaitConfigPending(1));
        EXPECT_EQ(fnGeneric_VELR_ModuleReconfigure(n, 1, nullptr), GDI_STS_BLOCKED);
        // The clock is moved only after the request is listed. 4999 ms falls one short of the
        // limit and the further 1 ms reaches 5000; the short real sleep in between gives the
        // waiter a chance to return too early.
        kerndep_user_clock_advance_ms(4999);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(r.load(), GDI_STS_VOID) << "still waiting at 4999 ms";
        kerndep_user_clock_advance_ms(1);
        ReleaseWaiter(r);
    }
    EXPECT_EQ(r.load(), GDI_STS_TIMEOUT);
    EXPECT_EQ(m->mm_uReconfigStatus, GDI_STS_TIMEOUT);
    EXPECT_EQ(m->mm_uFlags & VELR_MODULE_FLAG_CONFIGURING, 0u);
    // The next one is answered.
    {
        JoiningThread t([&] { r = fnGeneric_VELR_ModuleReconfigure(n, 2, nullptr); });
        if (WaitConfigPending(1))
            EXPECT_EQ(varnel_test::ConfigurationAnswer(pool_, m), GDI_STS_OK);
        else
            ADD_FAILURE() << "the retried reconfiguration was not sent";
        ReleaseWaiter(r);
    }
    EXPECT_EQ(r.load(), GDI_STS_OK);
    EXPECT_EQ(m->mm_uReconfigStatus, GDI_STS_OK);
    EXPECT_TRUE(WaitConfigPending(0));
}

TEST_F(ModuleTest, FailedConfigurationSendClearsPendingFlag)
{
    dstModule *m = Register(pool_, 0);
    ASSERT_NE(m, nullptr);
    uint8_t n = m->mm_stAdminAdr.mm_bModule;
    ASSERT_EQ(GDI_SYS_VELR_PostDiscovery(), GDI_STS_OK);
    // The router's pool has no room: the request cannot be formed and sent.
    PBUFFER_POOL tiny = nullptr;
    ASSERT_EQ(DRO_VAK_BufferPoolCreate(&tiny, nullptr, 1024, 32, 64, 8, 0, nullptr, nullptr), GDI_STS_OK);
    std::vector<GDI_MESSAGE *> fill;
    // The pool is filled until it refuses a 27-byte packet, the size of a configuration request,
    // so the router cannot form one from it.
    for (int i = 0; i < 1000; i++) {
        GDI_MESSAGE *f = nullptr;
        if (DRO_VAK_TovPktAlloc(tiny, &f, nullptr, nullptr, 27) != GDI_STS_OK)
            break;
        fill.push_back(f);
    }
    ASSERT_LT(fill.size(), 1000u);
    PBUFFER_POOL routerPool = gstVELR.mm_pstBufferPool;
    // Swapped only after registration, so that the reconfiguration is what meets the full pool. It
    // is put back below before the retry.
    gstVELR.mm_pstBufferPool = tiny;
    std::atomic<GDI_STS> r{GDI_STS_VOID};
    {
        // Run in a thread so that a wrongly sent request cannot hang the test.
        JoiningThread t([&] { r = fnGeneric_VELR_ModuleReconfigure(n, 1, nullptr); });
        for (int i = 0; i < 2000 && r.load() == GDI_STS_VOID; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ReleaseWaiter(r);
    }
    EXPECT_NE(r.load(), GDI_STS_OK);
    EXPECT_NE(r.load(), GDI_STS_TIMEOUT) << "the failure is the send's, at once";
    EXPECT_EQ(m->mm_uFlags & VELR_MODULE_FLAG_CONFIGURING, 0u);
    gstVELR.mm_pstBufferPool = routerPool;
    for (GDI_MESSAGE *f : fill)
        DRO_VAK_BufferFree(f);
    {
        JoiningThread t([&] { r = fnGeneric_VELR_ModuleReconfigure(n, 1, nullptr); });
        if (WaitConfigPending(1))
            EXPECT_EQ(varnel_test::ConfigurationAnswer(pool_, m), GDI_STS_OK);
        else
            ADD_FAILURE() << "a failed send must not leave the module answering BLOCKED";
        ReleaseWaiter(r);
    }
    EXPECT_EQ(r.load(), GDI_STS_OK);
    EXPECT_TRUE(WaitConfigPending(0));
    CheckMemory();
}

TEST_F(ModuleTest, ReconfigurationSendsAnUnannouncedOptionAndSaysSo)
{
    g_toBoard.clear();
    dstModule *m = Register(pool_, 0);
    ASSERT_NE(m, nullptr);
    uint8_t n = m->mm_stAdminAdr.mm_bModule;
    ASSERT_EQ(fnVELR_ModuleConfigurationOptionAdd(m, 4, "four wire"), GDI_STS_OK);
    ASSERT_EQ(GDI_SYS_VELR_PostDiscovery(), GDI_STS_OK);
    struct Case {
        uint32_t option;
        bool logged;
    };
    // 0x33 was never announced and must be logged, 4 was added above and must not be. Both have to
    // reach the module.
    for (const Case &c : {Case{0x33, true}, Case{4, false}}) {
        SCOPED_TRACE(c.option);
        // Without this the message logged for 0x33 would still be found in the round for option 4.
        DRO_VAK_HistoryClear(0, 0);
        std::atomic<GDI_STS> r{GDI_STS_VOID};
        {
            JoiningThread t([&] { r = fnGeneric_VELR_ModuleReconfigure(n, c.option, nullptr); });
            // The module announces option 4 again in its answer.
            using namespace varnel_test;
            Bytes options = AdminList(
                ADMIN_AVAIL_CONFIG_SPECS_PAR,
                {AdminList(ADMIN_CONFIG_SPEC_INFO_PAR, {AdminIntTag(ADMIN_CONFIGURATION_SPEC_PAR, 4, 1),
                                                        AdminTextTag(ADMIN_CONFIGURATION_DESC_PAR, "four wire")})});
            if (WaitConfigPending(1))
                EXPECT_EQ(ConfigurationAnswer(pool_, m, {}, options), GDI_STS_OK);
            else
                ADD_FAILURE() << "the reconfiguration was not sent";
            ReleaseWaiter(r);
        }
        EXPECT_EQ(r.load(), GDI_STS_OK);
        // The last configuration request (the answer's START follows it).
        const std::vector<uint8_t> *req = nullptr;
        // The list also holds the request sent at registration and, in the second round, those of
        // the first, so the last match is the one wanted.
        for (const std::vector<uint8_t> &p : g_toBoard)
            if (p.size() == 27 && p[13] == GDI_TOVK_VERB_REQUEST && p[14] == ADMIN_CONFIGURATION_REQUEST)
                req = &p;
        ASSERT_NE(req, nullptr);
        EXPECT_EQ((*req)[26], c.option) << "the option reaches the module";
        EXPECT_EQ(History().find("not found but passing it to device") != std::string::npos, c.logged);
    }
}

// A registration with a requested number that fails (no buffer for the
// configuration request) keeps the number reserved for the next attempt.
TEST_F(ModuleTest, FailedRegistrationKeepsTheRequestedNumberReserved)
{
    PBUFFER_POOL tiny = nullptr;
    ASSERT_EQ(DRO_VAK_BufferPoolCreate(&tiny, nullptr, 1024, 32, 64, 8, 0, nullptr, nullptr), GDI_STS_OK);
    std::vector<GDI_MESSAGE *> fill;
    for (int i = 0; i < 1000; i++) {
        GDI_MESSAGE *f = nullptr;
        if (DRO_VAK_TovPktAlloc(tiny, &f, nullptr, nullptr, 27) != GDI_STS_OK)
            break;
        fill.push_back(f);
    }
    ASSERT_LT(fill.size(), 1000u);
    // Reserved first, because a requested number that is not reserved is refused anyway and would
    // hide the effect of the full pool.
    ASSERT_EQ(fnGeneric_VELR_ModuleNumberReserve(200), GDI_STS_OK);
    dstModule *m = nullptr;
    TOVKANOR_ADDRESS a{};
    EXPECT_NE(fnGenericVELR_ModuleDiscovered(&a, tiny, Transport, nullptr, nullptr, nullptr, nullptr, &m, 200, 0),
              GDI_STS_OK);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(fnGeneric_VELR_ModuleHandleFromNumberGet(200, nullptr), GDI_STS_NODATA);
    for (GDI_MESSAGE *f : fill)
        DRO_VAK_BufferFree(f);
    // The same pool has room again after the frees, so a refusal here would point to a lost
    // reservation.
    dstModule *again = Register(tiny, 200);
    ASSERT_NE(again, nullptr) << "the number was still reserved";
    EXPECT_EQ(again->mm_stAdminAdr.mm_bModule, 200);
    CheckMemory();
}

}  // namespace
}  // namespace velr_test
