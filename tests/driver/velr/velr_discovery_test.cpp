// The router's component entry points: memory sizing, module discovery,
// post-discovery, reconfiguration, termination, the packet models and the
// address rebuild after a packet-version change; the router status record.
#include "velr_fixture.h"

namespace velr_test {
namespace {

// Globals, because the session callbacks get the session and no context argument.
// DiscoveryTest::SetUp clears them before each test.
int g_adminCalls;
int g_hostCalls;
int g_reserveCalls;
dstSession *g_lastAdmin;
dstSession *g_lastHost;

// Takes messages until a receive no longer succeeds and frees each one, so that no buffer stays
// queued or charged to a pool when the test checks memory.
void AdminHandler(dstSession *s)
{
    g_adminCalls++;
    g_lastAdmin = s;
    GDI_MESSAGE *m = nullptr;
    while (GDI_PHY_VELR_MsgReceive(s, &m, nullptr) == GDI_STS_OK)
        DRO_VAK_BufferFree(m);
}

void HostHandler(dstSession *s)
{
    g_hostCalls++;
    g_lastHost = s;
    GDI_MESSAGE *m = nullptr;
    while (GDI_PHY_VELR_MsgReceive(s, &m, nullptr) == GDI_STS_OK)
        DRO_VAK_BufferFree(m);
}

// Takes the place of the real reservation: it reserves no number, and its OK lets the discovery
// run to its end.
GDI_STS CountingReserve()
{
    g_reserveCalls++;
    return GDI_STS_OK;
}

std::vector<std::vector<uint8_t>> g_sent;
// Plays the board behind a registered module. The packet bytes are copied into g_sent because the
// buffer is freed right after. A message in which no packet can be located is freed without a
// record.
void Board(dstSession *s)
{
    GDI_MESSAGE *m = nullptr;
    while (GDI_PHY_VELR_MsgReceive(s, &m, nullptr) == GDI_STS_OK) {
        void *pkt = nullptr;
        uint32_t size = 0;
        if (DRO_VAK_TovPktLocate(m, &pkt, nullptr, &size) == GDI_STS_OK)
            g_sent.emplace_back(static_cast<uint8_t *>(pkt), static_cast<uint8_t *>(pkt) + size);
        DRO_VAK_BufferFree(m);
    }
}

// The base SetUp leaves the software initialised but not discovered, so each test decides what to
// install in the hooks or configuration before it calls GDI_SYS_VELR_ModuleDiscovery.
class DiscoveryTest : public VelrTest {
protected:
    void SetUp() override
    {
        g_adminCalls = g_hostCalls = g_reserveCalls = 0;
        g_lastAdmin = g_lastHost = nullptr;
        g_sent.clear();
        VelrTest::SetUp();
        // Has to be in place before discovery, which takes it over into
        // gstVELR.mm_uFlowControlPollingInterval.
        gstVELRConfig.tovk_velr_recv_fc_poll_interval = 250;
    }

    // Needs a completed discovery. A requested number of 0 leaves the choice to the router, which
    // gives the first module number 2. A failure is recorded without ending the test, so callers
    // check the pointer before they use it.
    dstModule *Register(uint32_t requested = 0, PFN_SESSION_CALLBACK cb = Board)
    {
        dstModule *m = nullptr;
        TOVKANOR_ADDRESS a{};
        EXPECT_EQ(fnGenericVELR_ModuleDiscovered(&a, pool_, cb, nullptr, nullptr, nullptr, nullptr, &m, requested, 0),
                  GDI_STS_OK);
        return m;
    }

    // The bytes of the packet start behind the segment header that the model object begins with.
    // The result is null when the type has no model.
    static const uint8_t *Model(OBJECT_TYPE *t)
    {
        const void *model = t->mm_pstObjectTypeInDriverMemory->mm_vpModelObject;
        return model ? static_cast<const uint8_t *>(model) + sizeof(GDI_SEGMENT) : nullptr;
    }

    // The list is counted under the system lock, and the result is a snapshot from that moment.
    static uint32_t Count(PLIST l)
    {
        uint32_t n = 0;
        GDI_SYS_LockAll();
        DRO_VAK_ListItemCount(l, &n);
        GDI_SYS_UnlockAll();
        return n;
    }
};

TEST_F(DiscoveryTest, CreatesAddressesPoolsAndSessions)
{
    // Only the administration hook is installed before discovery. The host-control hook follows
    // much later, to show that the session looks its handler up at the time of the call.
    gstVELRHooks.mm_pfnAdminOnMsgAvailable = AdminHandler;
    gstVELRHooks.mm_pfnReserveInitialModNums = CountingReserve;
    ASSERT_EQ(GDI_SYS_VELR_ModuleDiscovery(), GDI_STS_OK);
    EXPECT_EQ(g_reserveCalls, 1) << "the initial module numbers are reserved last";
    EXPECT_TRUE(Same(gstVELR.mm_stMAAdmin, Addr(1, 1, 1, kMachine)));
    EXPECT_TRUE(Same(gstVELR.mm_stMAHostControl, Addr(11, 1, 1, kMachine)));
    EXPECT_EQ(gstVELR.mm_uFlowControlPollingInterval, 250u);

    dstSession *admin = nullptr, *host = nullptr;
    // The sessions are looked up by address, which proves that they are entered in the address
    // tables and not merely stored in gstVELR.
    ASSERT_EQ(fnGeneric_VELR_SessionHandleFromMAGet(gstVELR.mm_stMAAdmin, &admin), GDI_STS_OK);
    EXPECT_EQ(admin, gstVELR.mm_pstSessionAdmin);
    ASSERT_EQ(fnGeneric_VELR_SessionHandleFromMAGet(gstVELR.mm_stMAHostControl, &host), GDI_STS_OK);
    ASSERT_NE(host, admin);

    // The pools: sizes and the memory-pool tree under the router pool.
    PBUFFER_POOL r = gstVELR.mm_pstBufferPool, n = gstVELR.mm_pstBufferPoolNonReserve,
                 h = gstVELR.mm_pstBufferPoolHostControl;
    ASSERT_NE(r, nullptr);
    ASSERT_NE(n, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(gstUTL.mm_pstBufferPoolVELR, r);
    EXPECT_EQ(r->mm_uBufAllocationMax, 64000u);
    EXPECT_EQ(n->mm_uBufAllocationMax, 64000u);
    EXPECT_EQ(h->mm_uBufAllocationMax, 38400u);
    // The non-reserve pool hangs under the router pool. The host-control pool and the
    // administration session's pool hang under the non-reserve pool, and the host session's pool
    // under the host-control pool.
    EXPECT_EQ(n->mm_pstMemoryPool->pstMemoryPoolParent, r->mm_pstMemoryPool);
    EXPECT_EQ(h->mm_pstMemoryPool->pstMemoryPoolParent, n->mm_pstMemoryPool);
    ASSERT_NE(admin->mm_hBufferPool, nullptr);
    ASSERT_NE(host->mm_hBufferPool, nullptr);
    EXPECT_EQ(admin->mm_hBufferPool->mm_uBufAllocationMax, 24000u);
    EXPECT_EQ(admin->mm_hBufferPool->mm_pstMemoryPool->pstMemoryPoolParent, n->mm_pstMemoryPool);
    EXPECT_EQ(host->mm_hBufferPool->mm_uBufAllocationMax, 19200u);
    EXPECT_EQ(host->mm_hBufferPool->mm_pstMemoryPool->pstMemoryPoolParent, h->mm_pstMemoryPool);
    PMEMORY_POOL timers = nullptr;
    ASSERT_EQ(DRO_VAK_ObjectTypeMemoryPoolGet(&gobTimerRequestPending, &timers), GDI_STS_OK);
    ASSERT_NE(timers, nullptr);
    // The pending timer requests may take at most a quarter of the root memory pool.
    EXPECT_EQ(timers->mm_uAllocMax, gstUTL.mm_stMemoryPoolRoot.mm_uAllocMax / 4);

    // The handlers are reached through the hooks, even one installed after
    // discovery.
    dstSession *app = Session(Addr(9, 1, 40, kMachine));
    // The check follows without any wait, since the handler runs before the send returns.
    ASSERT_EQ(GDI_APL_VELR_MsgSend(Packet(gstVELR.mm_stMAAdmin, Addr(9, 1, 40, kMachine))), GDI_STS_OK);
    EXPECT_EQ(g_adminCalls, 1);
    EXPECT_EQ(g_lastAdmin, admin);
    gstVELRHooks.mm_pfnHostControlOnMsgAvailable = HostHandler;
    ASSERT_EQ(GDI_APL_VELR_MsgSend(Packet(gstVELR.mm_stMAHostControl, Addr(9, 1, 40, kMachine))), GDI_STS_OK);
    EXPECT_EQ(g_hostCalls, 1);
    EXPECT_EQ(g_lastHost, host);
    EXPECT_EQ(GDI_APL_VELR_SessionDestroy(app), GDI_STS_OK);
    CheckMemory();
}

TEST_F(DiscoveryTest, InitialisationInstallsRuntimeHooksAndWritesItsDisplays)
{
    EXPECT_EQ(gstUTL.mm_uNumeratorMax, 0x028F5C28u);
    EXPECT_EQ(gstUTL.mm_uNumeratorMax2, 0x19999999u);
    EXPECT_EQ(gstUTL.mm_uTimerUnitPerSec, GDI_SYS_ClockUnitGet());
    ASSERT_NE(gstUTL.mm_pfnSendCredits, nullptr);
    ASSERT_NE(gstUTL.mm_pfnReportCreditsLow, nullptr);
    // Called before a hook is installed, so this is the answer of the router's own function to a
    // null session.
    EXPECT_EQ(gstUTL.mm_pfnSendCredits(nullptr), GDI_STS_ADDRESS_INVALID) << "no session: nothing to report";
    // Static, because a lambda that is to become a plain function pointer cannot capture a local
    // variable.
    static void *seen;
    // Installed after initialisation and still reached through the pointer in gstUTL, so that
    // pointer leads to a function that reads the hook on each call and passes its status on.
    gstVELRHooks.mm_pfnSendCredits = [](void *h) -> GDI_STS {
        seen = h;
        return GDI_STS_BLOCKED;
    };
    int token = 0;
    EXPECT_EQ(gstUTL.mm_pfnSendCredits(&token), GDI_STS_BLOCKED) << "the pools reach the credit flow control";
    EXPECT_EQ(seen, &token);
    // The history up to here comes from initialisation alone. The Post Init display can be
    // expected only after the discovery below.
    const std::string h = History();
    EXPECT_NE(h.find("tovk_config_info.tovk_velr_mem_min = "), std::string::npos);
    EXPECT_NE(h.find("=======( Pre Init Configuration )======="), std::string::npos);
    EXPECT_NE(h.find("created MA arrays memory pool"), std::string::npos);
    ASSERT_EQ(GDI_SYS_VELR_ModuleDiscovery(), GDI_STS_OK);
    EXPECT_NE(History().find("=======( Post Init Configuration )======="), std::string::npos);
    EXPECT_NE(History().find("VELR: GDI_SYS_InitSoftware Completed: version 5.112"), std::string::npos);
}

TEST_F(DiscoveryTest, RegistrationBeforeDiscoveryIsRefused)
{
    dstModule *m = nullptr;
    TOVKANOR_ADDRESS a{};
    EXPECT_EQ(fnGenericVELR_ModuleDiscovered(&a, pool_, Board, nullptr, nullptr, nullptr, nullptr, &m, 0, 0),
              GDI_STS_INIT);
    EXPECT_EQ(m, nullptr);
    // A first registration gets number 2, so a module left half made by the refused call would be
    // found under it.
    EXPECT_EQ(fnGeneric_VELR_ModuleHandleFromNumberGet(2, nullptr), GDI_STS_NODATA) << "nothing left behind";
    CheckMemory();
}

TEST_F(DiscoveryTest, FailedReservationOfInitialNumbersFailsTheDiscovery)
{
    static std::string console;
    console.clear();
    kerndep_user_console_set([](int, const char *text, void *) { console += text; }, nullptr);
    // A status that the discovery has to hand back unchanged, besides naming the failed
    // reservation on the console.
    gstVELRHooks.mm_pfnReserveInitialModNums = []() -> GDI_STS { return GDI_STS_ALREADY_DONE; };
    EXPECT_EQ(GDI_SYS_VELR_ModuleDiscovery(), GDI_STS_ALREADY_DONE);
    ConsoleDefault();
    EXPECT_EQ(console, "VARNEL: Error reserving module_numbers.\n");
}

// Packet models for both packet-version families.
struct ModelCase {
    uint32_t version;
    // The flags are byte 2 of the packets, one value for the configuration request and one for the
    // other models. adminByte is the value of the first three bytes of the router's own address in
    // that version.
    uint8_t configFlags, otherFlags, adminByte;
};

class PacketModelTest : public DiscoveryTest, public ::testing::WithParamInterface<ModelCase> {
protected:
    // Both configurations have to name the same packet version. Machine number 7 gives the fourth
    // address byte a value that stands out from the zeros around it.
    void Configure() override
    {
        gstVELRConfig.pkt_version = GetParam().version;
        gstUTLConfig.pkt_version = GetParam().version;
        gstVELRConfig.machine_id = 7;
    }
};

TEST_P(PacketModelTest, ModelsAndTheConfigurationRequestCopiedFromIt)
{
    const ModelCase &c = GetParam();
    ASSERT_EQ(GDI_SYS_VELR_ModuleDiscovery(), GDI_STS_OK);
    const uint8_t A = c.adminByte;
    const uint8_t admin[4] = {A, A, A, 7};

    const uint8_t *cfg = Model(&gobPktConfigModel);
    ASSERT_NE(cfg, nullptr);
    // The first byte is the packet's length less 2 (27 - 2 = 25), and byte 11 counts what follows
    // from byte 13 on (27 - 13 = 14). The same sums hold for the other models, for example 20 and
    // 9 for the 22 bytes of the drop request.
    const std::vector<uint8_t> expectModel = {25, 0, c.configFlags, 0, 0, 0, 0, A, A, A, 7, 14, 0, 10, 3,
                                              3,  7, 0, 7, 3, 6, 0, 0, 3, 8, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(cfg, cfg + 27), expectModel);

    const uint8_t *drop = Model(&gobPktQMapDropModel);
    ASSERT_NE(drop, nullptr);
    const std::vector<uint8_t> expectDrop = {20, 0, c.otherFlags, 0, 0, 0, 0, A, A, A, 7, 9, 0, 10, 7, 6, 4, 0,
                                             0,  0, 0,            0};
    EXPECT_EQ(std::vector<uint8_t>(drop, drop + 22), expectDrop);

    const uint8_t *start = Model(&gobPktFlowCntrlStartModel);
    ASSERT_NE(start, nullptr);
    const std::vector<uint8_t> expectStart = {13, 0, c.otherFlags, 0, 0, 0, 0, A, A, A, 7, 2, 0, 1, 3};
    EXPECT_EQ(std::vector<uint8_t>(start, start + 15), expectStart);

    const uint8_t *fc = Model(&gobPktFCReceiveModel);
    ASSERT_NE(fc, nullptr);
    EXPECT_EQ(fc[0], 35);
    EXPECT_EQ(fc[2], c.otherFlags);
    // Bytes 7 to 10 are the source, already set to the administration address. The destination
    // before it stays zero until a packet is made from the model.
    EXPECT_EQ(std::memcmp(fc + 7, admin, 4), 0);
    EXPECT_EQ(fc[11], 24);
    EXPECT_EQ(fc[13], 8);
    EXPECT_EQ(fc[14], 6);
    const std::vector<uint8_t> item = {21, 10, 3, 6, 4, 0, 0, 0, 0, 0, 6, 11, 2, 0, 0, 0, 0, 4, 12, 1, 0x00, 0x80};
    EXPECT_EQ(std::vector<uint8_t>(fc + 15, fc + 37), item);
    EXPECT_EQ(Model(&gobPktFlowControlModel)[2], c.otherFlags);

    // The configuration request a registration sends is the model with the
    // module's address and number filled in.
    dstModule *m = Register();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(g_sent.size(), 1u);
    std::vector<uint8_t> expectSent = expectModel;
    // The destination takes the module's whole address. Byte 22 takes only its number, and the
    // mask removes the bit 7 that version 0 addresses carry.
    std::memcpy(&expectSent[3], &m->mm_stAdminAdr, 4);
    expectSent[22] = static_cast<uint8_t>(m->mm_stAdminAdr.mm_bModule & M_ADDR_MASK);
    EXPECT_EQ(g_sent[0], expectSent);
    EXPECT_EQ(expectSent[22], 2) << "module number without bit 7";
}

// Version 1 sets the bit 0x04 in both flag bytes. Version 0 leaves it out and sets bit 7 in the
// address bytes instead, so 0x01 becomes 0x81.
INSTANTIATE_TEST_SUITE_P(Versions, PacketModelTest,
                         ::testing::Values(ModelCase{1, 0x24, 0x64, 0x01}, ModelCase{0, 0x20, 0x60, 0x81}));

TEST_F(DiscoveryTest, TerminationUndoesDiscoveryAndModules)
{
    // One full life first, so that every type and the node pool are in place.
    ASSERT_EQ(GDI_SYS_VELR_SoftwareTermination(), GDI_STS_OK);
    const uint32_t baseline = MemInUse();
    // The second round shows that a terminated router can be started again and that its memory use
    // does not creep up from one life to the next.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(GDI_SYS_VELR_InitSoftware(), GDI_STS_OK);
        ASSERT_EQ(GDI_SYS_VELR_ModuleDiscovery(), GDI_STS_OK);
        dstModule *m = Register();
        ASSERT_NE(m, nullptr);
        // From here on the test creates one of each thing that termination has to clean up: an
        // option, a queue-map reference, a flow-control entry, an application session and a
        // pending timer. None is released by the test.
        ASSERT_EQ(fnVELR_ModuleConfigurationOptionAdd(m, 4, "four wire"), GDI_STS_OK);
        dstSession *app = Session(Addr(9, 1, 40, kMachine));
        app->mm_hBufferPool = pool_;
        ASSERT_EQ(fnVELR_QMapReferenceUpdate(m, 3, app), GDI_STS_OK);
        ASSERT_EQ(fnVELR_QMapReferenceCreate(m, 0, app, nullptr, nullptr), GDI_STS_OK);
        ASSERT_EQ(GDI_SYS_VELR_PostDiscovery(), GDI_STS_OK);
        ASSERT_EQ(fnGeneric_VELR_TimerIntervalCallback(
                      1000, [](GDI_STS, void *) -> uint32_t { return 0; }, nullptr, nullptr),
                  GDI_STS_PENDING);
        ASSERT_EQ(GDI_SYS_VELR_SoftwareTermination(), GDI_STS_OK);
        EXPECT_EQ(MemInUse(), baseline);
        CheckMemory();
        // The utility layer keeps its own pointer to the router pool, which must not outlive the
        // pool.
        EXPECT_EQ(gstUTL.mm_pstBufferPoolVELR, nullptr);
    }
    ASSERT_EQ(GDI_SYS_VELR_InitSoftware(), GDI_STS_OK);  // for the fixture's own termination
}

// Discovery failing at each of its steps in turn (driver memory running
// out: the region is full but for a few blocks and may not grow) says so on
// the console, and termination leaves nothing behind.
class DiscoveryOutOfMemoryTest : public DiscoveryTest {
protected:
    // A region of 1 MiB holds at most 5242 blocks of 200 bytes, which keeps the filler loops below
    // short.
    uint32_t RegionBytes() override { return 1u << 20; }
};

TEST_F(DiscoveryOutOfMemoryTest, FailingAtAnyStepLeavesNothingBehind)
{
    static std::string console;
    kerndep_user_console_set([](int, const char *text, void *) { console += text; }, nullptr);
    gstUTL.mm_uMemoryRegSizeMax = gstUTL.mm_uMemoryRegSizeTotal;  // no further region
    ASSERT_EQ(GDI_SYS_VELR_SoftwareTermination(), GDI_STS_OK);
    // Taken while the software is terminated. Each pass starts from this state and has to come
    // back to it.
    const uint32_t baseline = MemInUse();
    std::vector<std::string> steps;
    bool done = false;
    // Each pass leaves one more 200-byte block free than the last, so the failure moves from the
    // first allocation towards the end. The limit of 2000 stops a run that never succeeds, which
    // the check of done then reports.
    for (uint32_t room = 0; room < 2000 && !done; room++) {
        SCOPED_TRACE(room);
        console.clear();
        // Initialisation runs while memory is still free. The region is filled only afterwards, so
        // the shortage hits discovery alone.
        ASSERT_EQ(GDI_SYS_VELR_InitSoftware(), GDI_STS_OK);
        std::vector<void *> filler;
        for (void *p; (p = DRO_VAK_MemAlloc(200)) != nullptr;)
            filler.push_back(p);
        for (uint32_t i = 0; i < room && !filler.empty(); i++) {
            DRO_VAK_MemFree(filler.back());
            filler.pop_back();
        }
        GDI_STS sts = GDI_SYS_VELR_ModuleDiscovery();
        // The filler has to be freed before termination and the comparison with the baseline, or
        // its blocks would count as left behind.
        for (void *p : filler)
            DRO_VAK_MemFree(p);
        if (sts == GDI_STS_OK) {
            done = true;
        } else {
            const std::string prefix = "VARNEL: GDI_PHY_VELR_SystemInitialization: ";
            const size_t at = console.find(prefix);
            ASSERT_NE(at, std::string::npos) << "the failed step is named: " << console;
            const size_t from = at + prefix.size();
            // The name of the step is the text between the prefix and " error". Without that word
            // the count becomes so large that substr takes the rest of the text.
            std::string step = console.substr(from, console.find(" error", from) - from);
            // Several passes in a row fail in the same step, so a name is added only when it
            // differs from the one before.
            if (steps.empty() || steps.back() != step)
                steps.push_back(step);
        }
        ASSERT_EQ(GDI_SYS_VELR_SoftwareTermination(), GDI_STS_OK);
        ASSERT_EQ(MemInUse(), baseline) << console;
        CheckMemory();
    }
    ConsoleDefault();
    EXPECT_TRUE(done);
    // Guards the test itself: if all failures came from one early step, the later ones would not
    // have been tried.
    EXPECT_GE(steps.size(), 4u) << "each step was made to fail in turn";
    std::string all;
    for (const std::string &st : steps)
        all += st + "; ";
    // Puts the names of the steps into the test report, for the reader and not as a check.
    RecordProperty("steps", all);
    // The last pass ended terminated, and the fixture's own termination expects initialised
    // software.
    ASSERT_EQ(GDI_SYS_VELR_InitSoftware(), GDI_STS_OK);
}

TEST_F(DiscoveryOutOfMemoryTest, InitialisationFailingAtAnyStepLeavesNothingBehind)
{
    static std::string console;
    kerndep_user_console_set([](int, const char *text, void *) { console += text; }, nullptr);
    gstUTL.mm_uMemoryRegSizeMax = gstUTL.mm_uMemoryRegSizeTotal;
    ASSERT_EQ(GDI_SYS_VELR_SoftwareTermination(), GDI_STS_OK);
    const uint32_t baseline = MemInUse();
    int failures = 0;
    bool done = false;
    for (uint32_t room = 0; room < 2000 && !done; room++) {
        SCOPED_TRACE(room);
        // Here the region is filled before initialisation, the other way round from the discovery
        // test, so that initialisation itself runs out of memory.
        std::vector<void *> filler;
        for (void *p; (p = DRO_VAK_MemAlloc(200)) != nullptr;)
            filler.push_back(p);
        for (uint32_t i = 0; i < room && !filler.empty(); i++) {
            DRO_VAK_MemFree(filler.back());
            filler.pop_back();
        }
        console.clear();
        GDI_STS sts = GDI_SYS_VELR_InitSoftware();
        for (void *p : filler)
            DRO_VAK_MemFree(p);
        if (sts == GDI_STS_OK) {
            done = true;
        } else {
            failures++;
            EXPECT_NE(console.find("VARNEL: GDI_PHY_VELR_SystemInitialization: "), std::string::npos) << console;
        }
        // Termination has to succeed even after an initialisation that broke off halfway, and it
        // has to release whatever was created by then.
        ASSERT_EQ(GDI_SYS_VELR_SoftwareTermination(), GDI_STS_OK);
        ASSERT_EQ(MemInUse(), baseline);
        CheckMemory();
    }
    ConsoleDefault();
    EXPECT_TRUE(done);
    EXPECT_GT(failures, 10) << "the lists, index and hooks were each made to fail";
    ASSERT_EQ(GDI_SYS_VELR_InitSoftware(), GDI_STS_OK);
}

TEST_F(DiscoveryOutOfMemoryTest, RegistrationFailingAtAnyStepLeavesNothingBehind)
{
    // The failures are expected and their text is not checked, so the console output is thrown
    // away.
    kerndep_user_console_set([](int, const char *, void *) {}, nullptr);
    gstUTL.mm_uMemoryRegSizeMax = gstUTL.mm_uMemoryRegSizeTotal;
    ASSERT_EQ(GDI_SYS_VELR_ModuleDiscovery(), GDI_STS_OK);
    // Each attempt asks for this number. A failed registration must leave the reservation as it
    // was, or the later attempts could not get 200 either.
    ASSERT_EQ(fnGeneric_VELR_ModuleNumberReserve(200), GDI_STS_OK);
    const uint32_t before = MemInUse();
    dstMemoryStatus st0;
    ASSERT_EQ(DRO_VAK_MemStatus(&st0), GDI_STS_OK);
    int failures = 0;
    dstModule *m = nullptr;
    // Runs until a registration succeeds and sets m. Discovery stays in place throughout, so a
    // failed attempt has to clean up after itself without the help of a termination.
    for (uint32_t room = 0; room < 2000 && m == nullptr; room++) {
        SCOPED_TRACE(room);
        std::vector<void *> filler;
        for (void *p; (p = DRO_VAK_MemAlloc(200)) != nullptr;)
            filler.push_back(p);
        for (uint32_t i = 0; i < room && !filler.empty(); i++) {
            DRO_VAK_MemFree(filler.back());
            filler.pop_back();
        }
        TOVKANOR_ADDRESS a{};
        GDI_STS sts =
            fnGenericVELR_ModuleDiscovered(&a, pool_, Board, nullptr, nullptr, nullptr, nullptr, &m, 200, 0);
        for (void *p : filler)
            DRO_VAK_MemFree(p);
        if (sts != GDI_STS_OK) {
            failures++;
            EXPECT_EQ(m, nullptr);
            // A block reused whole (its rest too small to split off) may
            // grow; the blocks themselves must all be back.
            dstMemoryStatus st1;
            ASSERT_EQ(DRO_VAK_MemStatus(&st1), GDI_STS_OK);
            // The number of allocated blocks has to match exactly, while the bytes may exceed the
            // first reading by less than the smallest allocation.
            ASSERT_EQ(st1.mm_uMemoryBlocksAllocTotal, st0.mm_uMemoryBlocksAllocTotal);
            ASSERT_LT(MemInUse() - before, DRO_VAK_MemAllocMinGet());
            CheckMemory();
        }
    }
    ConsoleDefault();
    ASSERT_NE(m, nullptr) << "the requested number stayed reserved through every failure";
    EXPECT_EQ(m->mm_stAdminAdr.mm_bModule, 200);
    EXPECT_GT(failures, 3);
}

TEST_F(DiscoveryTest, ReconfigureTakesTheNewPollInterval)
{
    ASSERT_EQ(GDI_SYS_VELR_ModuleDiscovery(), GDI_STS_OK);
    // New values are put into gstVELRNewConfig. Reconfigure takes them over into gstVELRConfig and
    // into the running state, so both are checked.
    gstVELRNewConfig.tovk_velr_recv_fc_poll_interval = 600;
    ASSERT_EQ(GDI_SYS_VELR_Reconfigure(), GDI_STS_OK);
    EXPECT_EQ(gstVELRConfig.tovk_velr_recv_fc_poll_interval, 600u);
    EXPECT_EQ(gstVELR.mm_uFlowControlPollingInterval, 600u);
    gstVELRNewConfig.tovk_velr_recv_fc_poll_interval = 0;
    ASSERT_EQ(GDI_SYS_VELR_Reconfigure(), GDI_STS_OK);
    EXPECT_EQ(gstVELR.mm_uFlowControlPollingInterval, 600u) << "an unset interval is not taken";
}

TEST_F(DiscoveryTest, PostDiscoveryDescribesModulesOnce)
{
    ASSERT_EQ(GDI_SYS_VELR_ModuleDiscovery(), GDI_STS_OK);
    dstModule *m = Register();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(fnVELR_ModuleConfigurationOptionAdd(m, 9, "loop start"), GDI_STS_OK);
    ASSERT_EQ(GDI_SYS_VELR_PostDiscovery(), GDI_STS_OK);
    EXPECT_EQ(gstVELR.mm_uFlags & VELR_FLAG_POST_DISCOVERY, VELR_FLAG_POST_DISCOVERY);
    std::string h = History();
    EXPECT_NE(h.find("=======( Initial Device Configuration )======="), std::string::npos);
    EXPECT_NE(h.find("  Module: 02  with 1 facilities"), std::string::npos);
    EXPECT_NE(h.find("    Configuration Option: Spec = 9 Desc = loop start"), std::string::npos);
    EXPECT_NE(h.find("    Facility: (01 01 02 00) Msgs: High = 0 Normal = 1"), std::string::npos);
    EXPECT_NE(h.find("Post Discovery Configuration )"), std::string::npos);
    // Clears what the first call wrote, so that the search after the second call sees only the
    // second call's output.
    DRO_VAK_HistoryClear(0, 0);
    ASSERT_EQ(GDI_SYS_VELR_PostDiscovery(), GDI_STS_OK);
    EXPECT_EQ(History().find("Initial Device Configuration"), std::string::npos) << "once only";
    // A registration after it writes the status record.
    ASSERT_NE(Register(), nullptr);
    EXPECT_NE(History().find("fnGeneric_VELR_ModuleDiscovery completed after initial PostDiscovery"),
              std::string::npos);
}

TEST_F(DiscoveryTest, StatusRecordCounts)
{
    ASSERT_EQ(GDI_SYS_VELR_ModuleDiscovery(), GDI_STS_OK);
    dstModule *a = Register();
    dstModule *b = Register();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(varnel_test::ConfigurationAnswer(pool_, a), GDI_STS_OK);
    // Module a is already counted as configured, and b never answers, so the configured count
    // below stays at 1 of 2.
    ASSERT_EQ(varnel_test::ConfigurationAnswer(pool_, a), GDI_STS_OK) << "a repeated answer counts once";
    dstVELRStatus st;
    // Filled with a pattern, so that a count the call did not write shows up as a wrong value and
    // not as a chance zero.
    std::memset(&st, 0xA5, sizeof(st));
    ASSERT_EQ(fnGenericVELR_StatusGet(&st), GDI_STS_OK);
    EXPECT_EQ(st.mm_uModuleDiscoveredCount, 2u);
    EXPECT_EQ(st.mm_uModulesActiveCount, 2u);
    EXPECT_EQ(st.mm_uModulesWithheldCount, 0u);
    EXPECT_EQ(st.mm_uModulesConfiguredCount, 1u);
    EXPECT_EQ(st.mm_stVELRState.mm_pstSessionAdmin, gstVELR.mm_pstSessionAdmin);
    EXPECT_TRUE(Same(st.mm_stVELRState.mm_stMAAdmin, gstVELR.mm_stMAAdmin));

    ASSERT_EQ(GDI_SYS_VELR_PostDiscovery(), GDI_STS_OK);
    ASSERT_EQ(fnGeneric_VELR_ModuleDestroy(a->mm_stAdminAdr.mm_bModule), GDI_STS_OK);
    ASSERT_EQ(fnGenericVELR_StatusGet(&st), GDI_STS_OK);
    // This count only goes up with registrations and keeps the destroyed module. The active and
    // configured counts follow the modules that exist, and a was the only configured one.
    EXPECT_EQ(st.mm_uModuleDiscoveredCount, 2u) << "registrations so far";
    EXPECT_EQ(st.mm_uModulesActiveCount, 1u);
    EXPECT_EQ(st.mm_uModulesConfiguredCount, 0u);
    EXPECT_EQ(fnGenericVELR_StatusGet(nullptr), GDI_STS_INVALID_VALUE);
}

// Memory sizing.
struct NeedCase {
    // The minimum is given in KiB and the list nodes as a count, while the expected need is in
    // bytes.
    uint32_t memMinKiB, lnodeInit, expect;
};

// Built on the plain test class, since sizing needs no running router. The test therefore saves
// and restores the configuration itself.
class MemoryNeedTest : public ::testing::TestWithParam<NeedCase> {};

TEST_P(MemoryNeedTest, RegularNeedAndNoDma)
{
    dstVELRConfig saved = gstVELRConfig;
    gstVELRConfig.tovk_velr_mem_min = GetParam().memMinKiB;
    gstVELRConfig.tovk_lnode_init = GetParam().lnodeInit;
    // Both start at 1, so the expected 0 for DMA memory proves that the call wrote it.
    uint32_t reg = 1, dma = 1;
    gstUTL.mm_uMemDeclared = 0;
    ASSERT_EQ(GDI_SYS_VELR_InitMemoryNeeded(&reg, &dma), GDI_STS_OK);
    EXPECT_EQ(reg, GetParam().expect);
    EXPECT_EQ(dma, 0u);
    EXPECT_EQ(gstUTL.mm_uMemoryRegNeededVelr, reg);
    EXPECT_EQ(gstUTL.mm_uMemDeclared, 1u);
    EXPECT_EQ(GDI_SYS_VELR_InitMemoryNeeded(nullptr, &dma), GDI_STS_INVALID_VALUE);
    gstVELRConfig = saved;
    gstUTL.mm_uMemDeclared = 0;
}

constexpr uint32_t kNode = sizeof(LNODE);
// 178 KiB are 182272 bytes, to which the list nodes are added. The third case asks for 100 nodes
// and is still charged for 1024.
INSTANTIATE_TEST_SUITE_P(Figures, MemoryNeedTest,
                         ::testing::Values(NeedCase{178, 4096, 178 * 1024 + 4096 * kNode},
                                           NeedCase{1, 2000, 1024 + 2000 * kNode},
                                           // the node pool never starts below 1024 nodes
                                           NeedCase{178, 100, 178 * 1024 + 1024 * kNode}));

// The router started in exactly the memory its sizing asked for.
class ExactMemoryTest : public DiscoveryTest {
protected:
    // The fixture has to call this before RegionBytes, which returns the need worked out here.
    void Configure() override
    {
        gstVELRConfig.tovk_velr_mem_min = 178;
        gstVELRConfig.tovk_lnode_init = 4096;
        // The same node count goes into both configurations, so that the sizing and the utility
        // layer do not work from different figures.
        gstUTLConfig.tovk_lnode_init = 4096;
        uint32_t dma = 0;
        ASSERT_EQ(GDI_SYS_VELR_InitMemoryNeeded(&need_, &dma), GDI_STS_OK);
    }
    uint32_t RegionBytes() override { return need_; }
    uint32_t need_ = 0;
};

TEST_F(ExactMemoryTest, SizingCoversInitialisationAndDiscovery)
{
    ASSERT_EQ(GDI_SYS_VELR_ModuleDiscovery(), GDI_STS_OK);
    // A registration is part of the measurement, so the sizing has to cover a first module as
    // well.
    dstModule *m = Register();
    ASSERT_NE(m, nullptr);
    dstMemoryStatus st;
    ASSERT_EQ(DRO_VAK_MemStatus(&st), GDI_STS_OK);
    EXPECT_EQ(st.mm_uPoolBlockSecondaryCount, 0u) << "no region beyond the sized one was needed";
    EXPECT_LE(MemInUse(), need_);
    RecordProperty("need", static_cast<int>(need_));
    RecordProperty("in_use", static_cast<int>(MemInUse()));
}

TEST_F(DiscoveryTest, ConfigurationOptionLookup)
{
    ASSERT_EQ(GDI_SYS_VELR_ModuleDiscovery(), GDI_STS_OK);
    dstModule *m = Register();
    ASSERT_NE(m, nullptr);
    // A long text has to come back whole, with its full length.
    const std::string longText(80, 'x');
    ASSERT_EQ(fnVELR_ModuleConfigurationOptionAdd(m, 1, "E1"), GDI_STS_OK);
    ASSERT_EQ(fnVELR_ModuleConfigurationOptionAdd(m, 7, longText.c_str()), GDI_STS_OK);
    ASSERT_EQ(fnVELR_ModuleConfigurationOptionAdd(m, 12, ""), GDI_STS_OK);
    const uint32_t n = m->mm_stAdminAdr.mm_bModule;
    struct Case {
        uint32_t module, index;
        GDI_STS sts;
        uint32_t option;
        std::string desc;
    };
    // The index is the position in the order of adding, not the option's number: index 1 finds
    // option 7. An index past the end, the largest 32-bit value and an unknown module all give the
    // same answer.
    const Case cases[] = {
        {n, 0, GDI_STS_OK, 1, "E1"},        {n, 1, GDI_STS_OK, 7, longText}, {n, 2, GDI_STS_OK, 12, ""},
        {n, 3, GDI_STS_NODATA, 0, ""},      {n, 0xFFFFFFFF, GDI_STS_NODATA, 0, ""},
        {n + 1, 0, GDI_STS_NODATA, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.index);
        // The outputs start with stale values, so a lookup that fails without clearing them is
        // noticed.
        uint32_t option = 99, len = 99;
        const char *desc = "stale";
        EXPECT_EQ(fnGeneric_VELR_ModuleConfigurationOptionGet(c.module, c.index, &option, &desc, &len), c.sts);
        EXPECT_EQ(option, c.option);
        if (c.sts == GDI_STS_OK) {
            ASSERT_NE(desc, nullptr);
            EXPECT_EQ(std::string(desc), c.desc);
            EXPECT_EQ(len, c.desc.size());
        } else {
            EXPECT_EQ(desc, nullptr) << "outputs are cleared";
            EXPECT_EQ(len, 0u);
        }
    }
    // The option list goes with the module.
    ASSERT_EQ(GDI_SYS_VELR_PostDiscovery(), GDI_STS_OK);
    ASSERT_EQ(fnGeneric_VELR_ModuleDestroy(n), GDI_STS_OK);
    CheckMemory();
}

TEST_F(DiscoveryTest, QueueMapReferencesCountedUpAndDown)
{
    ASSERT_EQ(GDI_SYS_VELR_ModuleDiscovery(), GDI_STS_OK);
    dstModule *m = Register();
    ASSERT_NE(m, nullptr);
    PBUFFER_POOL poolB = nullptr;
    // A second pool, different from pool_, so that the pool a lookup returns tells which session
    // the reference is bound to.
    ASSERT_EQ(DRO_VAK_BufferPoolCreate(&poolB, nullptr, 100000, 32, 2000, 8, 0, nullptr, nullptr), GDI_STS_OK);
    dstSession *a = Session(Addr(9, 1, 40, kMachine));
    dstSession *b = Session(Addr(9, 1, 41, kMachine));
    a->mm_hBufferPool = pool_;
    b->mm_hBufferPool = poolB;
    // Read after the sessions and the second pool exist, so any later difference comes from the
    // references alone.
    const uint32_t before = MemInUse();
    PBUFFER_POOL got = nullptr;

    ASSERT_EQ(fnVELR_QMapReferenceUpdate(m, 5, a), GDI_STS_OK);
    EXPECT_EQ(Count(m->mm_pstListQMapsReceive), 1u);
    ASSERT_EQ(fnVELR_QMapReferenceUpdate(m, 5, b), GDI_STS_OK);
    EXPECT_EQ(Count(m->mm_pstListQMapsReceive), 1u) << "the same id is bound again, not twice";
    ASSERT_EQ(GDI_PHY_VELR_ModuleBufferPoolFromQMapGet(m, 5, &got), GDI_STS_OK);
    EXPECT_EQ(got, poolB);
    ASSERT_EQ(fnVELR_QMapReferenceUpdate(m, 6, a), GDI_STS_OK);
    EXPECT_EQ(Count(m->mm_pstListQMapsReceive), 2u);
    ASSERT_EQ(GDI_PHY_VELR_ModuleBufferPoolFromQMapGet(m, 6, &got), GDI_STS_OK);
    EXPECT_EQ(got, pool_);
    // An id without a reference is no error: the lookup succeeds and gives a null pool. The
    // variable is preset to a real pool to show that it is overwritten.
    for (uint32_t id : {0u, 99u}) {
        got = pool_;
        EXPECT_EQ(GDI_PHY_VELR_ModuleBufferPoolFromQMapGet(m, id, &got), GDI_STS_OK);
        EXPECT_EQ(got, nullptr) << id;
    }

    // A null session removes the reference instead of binding it.
    ASSERT_EQ(fnVELR_QMapReferenceUpdate(m, 5, nullptr), GDI_STS_OK);
    EXPECT_EQ(Count(m->mm_pstListQMapsReceive), 1u);
    EXPECT_EQ(fnVELR_QMapReferenceUpdate(m, 5, nullptr), GDI_STS_REQUEST) << "nothing left to remove";
    // Id 0 was never bound. Without a session it empties the list, which here still holds id 6.
    ASSERT_EQ(fnVELR_QMapReferenceUpdate(m, 0, nullptr), GDI_STS_OK);
    EXPECT_EQ(Count(m->mm_pstListQMapsReceive), 0u);
    EXPECT_EQ(MemInUse(), before);

    // Flow-control receive entries: one per destination, each leaving a
    // withdrawal request with its destination, except for the router's
    // administration session.
    dstSession *device = m->mm_pstListFacilities->mm_pLNodeFirst
                             ? static_cast<dstFacility *>(m->mm_pstListFacilities->mm_pLNodeFirst->mm_vpListObject)
                                   ->mm_pstSession
                             : nullptr;
    // Called twice with the same destination: the second entry has to take the first one's
    // withdrawal request with it, or the session would be left with two.
    ASSERT_EQ(fnVELR_QMapReferenceCreate(m, 0, a, device, nullptr), GDI_STS_OK);
    ASSERT_EQ(fnVELR_QMapReferenceCreate(m, 0, a, device, nullptr), GDI_STS_OK);
    EXPECT_EQ(Count(m->mm_pstListFCReceive), 1u) << "a second entry for the same destination replaces the first";
    ASSERT_EQ(Count(a->mm_pstEventRequestList), 1u);
    const dstQMapFCMsgGen *g =
        static_cast<const dstQMapFCMsgGen *>(a->mm_pstEventRequestList->mm_pLNodeFirst->mm_vpListObject);
    // The request waits on the destination's event list until that session is destroyed. It
    // carries the addresses of the destination and of the module.
    EXPECT_EQ(g->mm_uEventId, GDI_EVT_SESSION_DESTROY);
    EXPECT_EQ(g->mm_uMode, 2u);
    EXPECT_TRUE(Same(g->mm_stMADest, a->mm_stMASupported));
    EXPECT_TRUE(Same(g->mm_stMADevice, m->mm_stAdminAdr));
    ASSERT_EQ(fnVELR_QMapReferenceCreate(m, 0, b, device, nullptr), GDI_STS_OK);
    ASSERT_EQ(fnVELR_QMapReferenceCreate(m, 0, gstVELR.mm_pstSessionAdmin, device, nullptr), GDI_STS_OK);
    // One entry each for a, b and the administration session. The last one gets an entry like the
    // others but no withdrawal request.
    EXPECT_EQ(Count(m->mm_pstListFCReceive), 3u);
    EXPECT_EQ(Count(gstVELR.mm_pstSessionAdmin->mm_pstEventRequestList), 0u);
    ASSERT_EQ(fnVELR_FCReceiveEntriesRemoveAll(m), GDI_STS_OK);
    EXPECT_EQ(Count(m->mm_pstListFCReceive), 0u);
    EXPECT_EQ(Count(a->mm_pstEventRequestList), 0u) << "the withdrawal requests go with their entries";
    EXPECT_EQ(Count(b->mm_pstEventRequestList), 0u);
    EXPECT_EQ(MemInUse(), before);

    // A destination that goes away leaves its reference without a pool.
    ASSERT_EQ(fnVELR_QMapReferenceUpdate(m, 8, b), GDI_STS_OK);
    // The session goes while the reference stays, so the lookup must not return the pool of a
    // destroyed session.
    ASSERT_EQ(GDI_APL_VELR_SessionDestroy(b), GDI_STS_OK);
    got = pool_;
    EXPECT_EQ(GDI_PHY_VELR_ModuleBufferPoolFromQMapGet(m, 8, &got), GDI_STS_OK);
    EXPECT_EQ(got, nullptr);
    // Inactivating the module drops the references.
    ASSERT_EQ(fnVELR_QMapReferenceUpdate(m, 9, a), GDI_STS_OK);
    ASSERT_EQ(fnGeneric_VELR_ModuleStateSet(m->mm_stAdminAdr.mm_bModule, 2), GDI_STS_OK);
    EXPECT_EQ(Count(m->mm_pstListQMapsReceive), 0u);
    // A null module and a null output have to be refused. Which status they give is left open.
    EXPECT_NE(fnVELR_QMapReferenceUpdate(nullptr, 1, a), GDI_STS_OK);
    EXPECT_NE(GDI_PHY_VELR_ModuleBufferPoolFromQMapGet(m, 1, nullptr), GDI_STS_OK);
    ASSERT_EQ(GDI_APL_VELR_SessionDestroy(a), GDI_STS_OK);
    CheckMemory();
}

// The router's addresses rebuilt after the packet version changed.
TEST_F(DiscoveryTest, AddressRebuildFromVersion1To0And1Again)
{
    ASSERT_EQ(GDI_SYS_VELR_ModuleDiscovery(), GDI_STS_OK);
    ASSERT_EQ(fnGeneric_VELR_ModuleNumberReserve(100), GDI_STS_OK);
    fnVELR_AddressGeometrySet(0);
    gstVELRConfig.pkt_version = 0;
    // The argument is the version being left. The address geometry and the configured version have
    // to be switched to the new one before the call.
    ASSERT_EQ(GDI_PHY_VELR_ReinitVELRAddrs(1), GDI_STS_OK);
    EXPECT_TRUE(Same(gstVELR.mm_stMAAdmin, Addr(0x81, 0x81, 0x81, kMachine)));
    // Each of the first three bytes gains bit 7: 11 is 0x0B and becomes 0x8B, and 1 becomes 0x81.
    EXPECT_TRUE(Same(gstVELR.mm_stMAHostControl, Addr(0x8B, 0x81, 0x81, kMachine)));
    dstSession *s = nullptr;
    ASSERT_EQ(fnGeneric_VELR_SessionHandleFromMAGet(gstVELR.mm_stMAAdmin, &s), GDI_STS_OK);
    // The session itself is kept and entered under its new address, so pointers to it stay valid.
    EXPECT_EQ(s, gstVELR.mm_pstSessionAdmin);
    ASSERT_NE(s->mm_hBufferPool, nullptr) << "the receive pool is kept";
    ASSERT_EQ(fnGeneric_VELR_SessionHandleFromMAGet(gstVELR.mm_stMAHostControl, &s), GDI_STS_OK);
    EXPECT_EQ(Model(&gobPktConfigModel)[2], 0x20);
    EXPECT_EQ(Model(&gobPktQMapDropModel)[2], 0x60);
    EXPECT_EQ(Model(&gobPktConfigModel)[7], 0x81);
    // The caller names 100 in either version. Kept with bit 7 it is 100 + 128 = 228, and the
    // second attempt still meets it.
    EXPECT_EQ(fnGeneric_VELR_ModuleNumberReserve(100), GDI_STS_ALREADY_DONE) << "the reservation moved with bit 7";

    fnVELR_AddressGeometrySet(1);
    gstVELRConfig.pkt_version = 1;
    ASSERT_EQ(GDI_PHY_VELR_ReinitVELRAddrs(0), GDI_STS_OK);
    EXPECT_TRUE(Same(gstVELR.mm_stMAAdmin, Addr(1, 1, 1, kMachine)));
    EXPECT_EQ(Model(&gobPktConfigModel)[2], 0x24);
    EXPECT_EQ(fnGeneric_VELR_ModuleNumberReserve(100), GDI_STS_ALREADY_DONE);
    // Succeeds only if the reservation survived both changes.
    EXPECT_EQ(fnGeneric_VELR_ModuleNumberUnreserve(100), GDI_STS_OK);
    CheckMemory();
}

TEST_F(DiscoveryTest, AddressRebuildRefusesAReservationAbove127ForVersion0)
{
    ASSERT_EQ(GDI_SYS_VELR_ModuleDiscovery(), GDI_STS_OK);
    ASSERT_EQ(fnGeneric_VELR_ModuleNumberReserve(100), GDI_STS_OK);
    // 200 already uses bit 7 and has no version 0 form. It is reserved after 100, so a conversion
    // that worked through the list without checking first would have changed 100 before it failed
    // here.
    ASSERT_EQ(fnGeneric_VELR_ModuleNumberReserve(200), GDI_STS_OK);
    fnVELR_AddressGeometrySet(0);
    gstVELRConfig.pkt_version = 0;
    EXPECT_EQ(GDI_PHY_VELR_ReinitVELRAddrs(1), GDI_STS_ADDRESS_INVALID);
    // The stored number is read straight from the list, because a reservation call would also find
    // a converted 228.
    dstModuleReserved *first =
        static_cast<dstModuleReserved *>(gstVELR.mm_pstListModulesReserved->mm_pLNodeFirst->mm_vpListObject);
    EXPECT_EQ(first->mm_uModuleId, 100u) << "nothing converted when one cannot be";
}

}  // namespace
}  // namespace velr_test
