// The phase walk over a component table of three recording components: the
// order of the phases, the stop at a failing component with the reverse
// termination of all, memory sizing, reconfiguration, retries and the pause
// between discovery and post-discovery on the manual clock.
#include "startup_fixture.h"

#include <string>

namespace startup_test {
namespace {

// The values index kPhaseName, so both lists must keep the same order, with kPhaseCount last as
// the array size.
enum Phase { kMem, kInit, kHw, kDisc, kPost, kTerm, kReconf, kPhaseCount };
const char *const kPhaseName[kPhaseCount] = {"mem", "init", "hw", "disc", "post", "term", "reconf"};

// What the three components do: the calls in order, and one answer to
// change (component, phase, status).
struct Recorder {
    std::vector<std::string> calls;
    // -1 matches no component, so a fresh Recorder lets every call succeed.
    int fail_component = -1;
    Phase fail_phase = kMem;
    GDI_STS fail_status = GDI_STS_FAILED;
    uint32_t mem_need = 64 * 1024;
    uint32_t post_ms = 0;  // driver clock at the last post-discovery
    bool fail_next_alloc = false;  // the last sizing makes the next allocation fail
};
// Global because the table's entry points carry no context argument through which a recorder could
// be passed.
Recorder g_rec;

// Shared body of the fake entry points. The call is recorded before the answer is chosen, so a
// failing call also shows in the list: component 1 in kHw adds "B:hw".
GDI_STS Call(int c, Phase p)
{
    g_rec.calls.push_back(std::string(1, static_cast<char>('A' + c)) + ":" + kPhaseName[p]);
    if (p == kPost)
        g_rec.post_ms = GDI_SYS_ClockMillisecondGet();
    if (c == g_rec.fail_component && p == g_rec.fail_phase)
        return g_rec.fail_status;
    return GDI_STS_OK;
}

// The component number is a template argument, which gives each component a function of its own
// even though the signature has no room for a number.
template <int C>
GDI_STS Mem(uint32_t *reg, uint32_t *dma)
{
    *reg = g_rec.mem_need;
    *dma = 0;
    // Component C is sized last, so the failure is armed once the needs of all three are being
    // settled and hits the allocation that follows.
    if (C == 2 && g_rec.fail_next_alloc)
        kerndep_user_alloc_fail_next(1);
    return Call(C, kMem);
}
template <int C, Phase P>
GDI_STS Entry()
{
    return Call(C, P);
}

// The entries are positional and must follow the field order of dstComponentSysFunctionTable;
// swapping two of the same signature would still compile and record the wrong phase.
#define FAKE_ROW(name, C)                                                                              \
    {                                                                                                  \
        name, Mem<C>, Entry<C, kInit>, Entry<C, kHw>, Entry<C, kDisc>, Entry<C, kPost>, Entry<C, kTerm>, \
            Entry<C, kReconf>                                                                          \
    }
const dstComponentSysFunctionTable kFakeTable[] = {FAKE_ROW("A", 0), FAKE_ROW("B", 1), FAKE_ROW("C", 2)};
// The second component has no capability check and no discovery.
const dstComponentSysFunctionTable kSparseTable[] = {
    FAKE_ROW("A", 0), {"B", nullptr, Entry<1, kInit>, nullptr, nullptr, nullptr, Entry<1, kTerm>, nullptr}};

class StartupPhaseTest : public StartupTest {
protected:
    // The base set-up comes first, then a fresh recorder and the fake table. The base tear-down
    // stops the driver before it puts the driver's own table back, so the fake terminations can
    // still be called there; table and recorder are static for that reason.
    void SetUp() override
    {
        StartupTest::SetUp();
        g_rec = Recorder();
        GDI_SYS_INT_ComponentTableSet(kFakeTable, 3);
    }
    static std::string Calls()
    {
        std::string s;
        for (auto &c : g_rec.calls)
            s += (s.empty() ? "" : " ") + c;
        return s;
    }
};

// The walk goes phase by phase: all components finish one phase before any of them enters the
// next.
const char *const kAllUp = "A:mem B:mem C:mem A:init B:init C:init A:hw B:hw C:hw A:disc B:disc C:disc A:post B:post C:post";

TEST_F(StartupPhaseTest, PhasesRunInOrderAndStopTerminatesInReverse)
{
    ASSERT_EQ(Start(), GDI_STS_OK);
    EXPECT_TRUE(varnel_core_running());
    EXPECT_EQ(Calls(), kAllUp);
    g_rec.calls.clear();
    varnel_core_stop();
    EXPECT_FALSE(varnel_core_running());
    EXPECT_EQ(Calls(), "C:term B:term A:term");
    EXPECT_EQ(gstUTL.mm_pvMemoryReg, nullptr);
}

// B has only an initialisation and a termination here. A null entry counts as success, so A's
// phases and the start itself go on.
TEST_F(StartupPhaseTest, AbsentEntryPointsAreSkipped)
{
    GDI_SYS_INT_ComponentTableSet(kSparseTable, 2);
    ASSERT_EQ(Start(), GDI_STS_OK);
    varnel_core_stop();
    EXPECT_EQ(Calls(), "A:mem A:init B:init A:hw A:disc A:post B:term A:term");
}

// One failing phase: the calls expected, the status of the start, and the two console lines, one
// naming the component and one naming the step of the load.
struct FailCase {
    Phase phase;
    const char *calls;       // up to and including the failing call, then the terminations
    GDI_STS result;          // of varnel_core_start
    const char *component_line;
    const char *load_line;
};

class StartupPhaseFailTest : public StartupPhaseTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(StartupPhaseFailTest, FailingComponentEndsThePhaseAndEverythingIsTerminated)
{
    const FailCase &fc = GetParam();
    // The middle component fails, so A shows that earlier components ran, and the absence of C in
    // that phase shows that the walk stopped.
    g_rec.fail_component = 1;
    g_rec.fail_phase = fc.phase;
    g_rec.fail_status = GDI_STS_RESOURCES;
    EXPECT_EQ(Start(), fc.result);
    EXPECT_FALSE(varnel_core_running());
    // Terminations cover all three components, whatever they got to do before. In the kMem case C
    // is terminated without having been sized or initialised, so a termination entry must cope
    // with that.
    EXPECT_EQ(Calls(), fc.calls);
    EXPECT_TRUE(ConsoleHas(fc.component_line)) << ConsoleText();
    EXPECT_TRUE(ConsoleHas(fc.load_line)) << ConsoleText();
    EXPECT_EQ(gstUTL.mm_pvMemoryReg, nullptr);
    // Nothing is left behind: the next start works.
    g_rec = Recorder();
    EXPECT_EQ(Start(), GDI_STS_OK);
    EXPECT_EQ(Calls(), kAllUp);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, StartupPhaseFailTest,
    ::testing::Values(
        FailCase{kMem, "A:mem B:mem C:term B:term A:term", GDI_STS_MEMORY_SIZE,
                 "VARNEL: InitMemoryNeeeded: Component 'B' error GDI_STS_RESOURCES\n",
                 "VARNEL: Error computing required memory.\n"},
        FailCase{kInit, "A:mem B:mem C:mem A:init B:init C:term B:term A:term", GDI_STS_RESOURCES,
                 "VARNEL: InitSoftware: Component 'B' error GDI_STS_RESOURCES\n",
                 "VARNEL: Error initializing modules.\n"},
        FailCase{kHw, "A:mem B:mem C:mem A:init B:init C:init A:hw B:hw C:term B:term A:term", GDI_STS_RESOURCES,
                 "VARNEL: HWCapVerify: Component 'B' error GDI_STS_RESOURCES\n",
                 "VARNEL: Error verifying HW capabilities.\n"},
        FailCase{kDisc,
                 "A:mem B:mem C:mem A:init B:init C:init A:hw B:hw C:hw A:disc B:disc C:term B:term A:term",
                 GDI_STS_RESOURCES, "VARNEL: ModuleDiscovery: Component 'B' error GDI_STS_RESOURCES\n",
                 "VARNEL: Error discovering modules.\n"},
        FailCase{kPost,
                 "A:mem B:mem C:mem A:init B:init C:init A:hw B:hw C:hw A:disc B:disc C:disc A:post B:post "
                 "C:term B:term A:term",
                 GDI_STS_RESOURCES, "VARNEL: PostDiscovery: Component 'B' error GDI_STS_RESOURCES\n",
                 "VARNEL: Error in post discovery.\n"}),
    [](const ::testing::TestParamInfo<FailCase> &i) { return std::string(kPhaseName[i.param.phase]); });

TEST_F(StartupPhaseTest, FailingTerminationDoesNotStopTheWalkAndTheFirstIsReported)
{
    ASSERT_EQ(Start(), GDI_STS_OK);
    // C is terminated first, so B and A appearing after it prove that the walk continues past a
    // failure.
    g_rec.fail_component = 2;
    g_rec.fail_phase = kTerm;
    g_rec.calls.clear();
    const char *name = nullptr;
    EXPECT_EQ(GDI_SYS_INT_SoftwareTermination(&name), GDI_STS_FAILED);
    EXPECT_STREQ(name, "C");
    EXPECT_EQ(Calls(), "C:term B:term A:term");
    EXPECT_TRUE(ConsoleHas("VARNEL: SoftwareTermination: Component 'C' error GDI_STS_FAILED\n"));
}

TEST_F(StartupPhaseTest, PhaseReportsTheFailingComponentName)
{
    ASSERT_EQ(Start(), GDI_STS_OK);
    g_rec.fail_component = 2;
    g_rec.fail_phase = kPost;
    const char *name = nullptr;
    EXPECT_EQ(GDI_SYS_INT_PostDiscovery(&name), GDI_STS_FAILED);
    EXPECT_STREQ(name, "C");
    // With no component failing, the same phase can be run again on the started driver and
    // succeeds.
    g_rec.fail_component = -1;
    EXPECT_EQ(GDI_SYS_INT_PostDiscovery(&name), GDI_STS_OK);
}

TEST_F(StartupPhaseTest, MemoryNeedsAddUpWithTheReserve)
{
    g_rec.mem_need = 100000;
    ASSERT_EQ(Start(), GDI_STS_OK);
    // Three needs of 100000 and the reserve of 32768 make 332768.
    EXPECT_EQ(gstUTL.mm_uMemoryRegNeeded, 3u * 100000u + 32768u);
    EXPECT_EQ(gstUTL.mm_uMemoryRegSizeMax, 0x7FFFFFFFu);
    EXPECT_EQ(gstUTL.mm_uMemoryRegSizeSecondaryAlloc, 262144u);
}

TEST_F(StartupPhaseTest, MemoryNeedsThatOverflowAreRefused)
{
    // A's need alone is accepted. Adding B's gives 0xFFFFFFE0, far above the maximum of
    // 0x7FFFFFFF, so the overflow is reported against B and C is not the one named.
    g_rec.mem_need = 0x7FFFFFF0u;
    EXPECT_EQ(Start(), GDI_STS_MEMORY_SIZE);
    EXPECT_TRUE(ConsoleHas("VARNEL: InitMemoryNeeeded: Component 'B' error GDI_STS_OVERFLOW\n")) << ConsoleText();
    EXPECT_FALSE(varnel_core_running());
}

TEST_F(StartupPhaseTest, UnobtainableMemoryFailsTheLoad)
{
    g_rec.fail_next_alloc = true;
    // A sizing failure returns this status too; the console line tells the two apart. All three
    // were sized and none initialised, yet all are terminated.
    EXPECT_EQ(Start(), GDI_STS_MEMORY_SIZE);
    EXPECT_TRUE(ConsoleHas("VARNEL: Error allocating memory, ")) << ConsoleText();
    EXPECT_EQ(Calls(), "A:mem B:mem C:mem C:term B:term A:term");
}

TEST_F(StartupPhaseTest, SecondStartWhileRunningIsRefused)
{
    ASSERT_EQ(Start(), GDI_STS_OK);
    // The refusal must leave the first start untouched, hence the check that the driver still
    // runs.
    EXPECT_EQ(Start(), GDI_STS_INUSE);
    EXPECT_TRUE(varnel_core_running());
}

TEST_F(StartupPhaseTest, PauseBetweenDiscoveryAndPostDiscoveryFollowsTheClock)
{
    varnel_core_options opt{3000, 0};
    GDI_STS result = GDI_STS_VOID;
    uint32_t start_ms = GDI_SYS_ClockMillisecondGet();
    // The start blocks in its pause until the manual clock moves, so it needs a thread of its own
    // while this one moves the clock. The lambda refers to opt and result, which must outlive the
    // thread.
    JoiningThread t([&] { result = varnel_core_start(&cfg_, &opt); });
    GDI_SLEEP_HANDLE h = nullptr;
    // The handle is null until the pause begins. The loop polls in real time, about a millisecond
    // per try for up to 5000 tries, since the manual clock stands still.
    for (int i = 0; i < 5000 && h == nullptr; i++) {
        h = varnel_core_pause_handle();
        if (h == nullptr)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(h, nullptr);
    // Advancing before the thread is asleep could move the clock ahead of the pause's own start,
    // and the 3000 ms would then end later than expected.
    ASSERT_TRUE(kerndep_user_wait_asleep(h, 5000));
    kerndep_user_clock_advance_ms(2999);
    // At 2999 ms the sleeper must still be asleep; the last millisecond releases it, which pins
    // the pause to exactly 3000 ms.
    EXPECT_TRUE(kerndep_user_wait_asleep(h, 5000));
    kerndep_user_clock_advance_ms(1);
    // The join comes before the checks because result and g_rec.post_ms are written by the other
    // thread.
    t.join();
    EXPECT_EQ(result, GDI_STS_OK);
    EXPECT_EQ(g_rec.post_ms - start_ms, 3000u);
    EXPECT_EQ(varnel_core_pause_handle(), nullptr);
}

TEST_F(StartupPhaseTest, ReconfigureRunsEveryComponentAndCopiesTheFreeValues)
{
    ASSERT_EQ(Start(), GDI_STS_OK);
    g_rec.calls.clear();
    // The new record starts as a copy of the current one, so only the values set next differ.
    tovk_new_config = tovk_config_info;
    tovk_new_config.test2 = 7;
    tovk_new_config.stop_hist_mod_term = 1;
    EXPECT_EQ(GDI_SYS_INT_Reconfigure(nullptr), GDI_STS_OK);
    EXPECT_EQ(Calls(), "A:reconf B:reconf C:reconf");
    EXPECT_EQ(tovk_config_info.test2, 7u);
    EXPECT_EQ(tovk_config_info.stop_hist_mod_term, 1u);
    EXPECT_TRUE(HistoryHas("Reconfiguration started."));
    EXPECT_TRUE(HistoryHas("Reconfiguration done. Updated parameters follow."));
    EXPECT_TRUE(HistoryHas("tovk_config_info.test2 = 7"));
}

TEST_F(StartupPhaseTest, ReconfigureWithBadValuesChangesNothing)
{
    ASSERT_EQ(Start(), GDI_STS_OK);
    g_rec.calls.clear();
    tovk_new_config = tovk_config_info;
    tovk_new_config.machine_id = 0;
    // This value is valid on its own, yet it must not be taken over either: one bad value rejects
    // the whole record before any component is called.
    tovk_new_config.test2 = 9;
    EXPECT_EQ(GDI_SYS_INT_Reconfigure(nullptr), GDI_STS_FAILED);
    EXPECT_EQ(Calls(), "");
    EXPECT_EQ(tovk_config_info.machine_id, 1u);
    EXPECT_EQ(tovk_config_info.test2, 0u);
    EXPECT_TRUE(HistoryHas("Parameter validation failed, Reconfigure aborted."));
    EXPECT_EQ(tovk_driver_unload, 0);
}

TEST_F(StartupPhaseTest, ReconfigureNotesReinitialisationAndGoesOn)
{
    ASSERT_EQ(Start(), GDI_STS_OK);
    g_rec.calls.clear();
    g_rec.fail_component = 0;
    g_rec.fail_phase = kReconf;
    // GDI_STS_INIT does not end the walk: B and C are still called, the status is returned at the
    // end, and the driver is not marked as unloading.
    g_rec.fail_status = GDI_STS_INIT;
    tovk_new_config = tovk_config_info;
    EXPECT_EQ(GDI_SYS_INT_Reconfigure(nullptr), GDI_STS_INIT);
    EXPECT_EQ(Calls(), "A:reconf B:reconf C:reconf");
    EXPECT_EQ(tovk_driver_unload, 0);
}

TEST_F(StartupPhaseTest, ReconfigureHardFailureMarksTheDriverUnloading)
{
    ASSERT_EQ(Start(), GDI_STS_OK);
    g_rec.calls.clear();
    g_rec.fail_component = 1;
    g_rec.fail_phase = kReconf;
    g_rec.fail_status = GDI_STS_RESOURCES;
    tovk_new_config = tovk_config_info;
    const char *name = nullptr;
    EXPECT_EQ(GDI_SYS_INT_Reconfigure(&name), GDI_STS_RESOURCES);
    EXPECT_STREQ(name, "B");
    // Any C call is missing because this status ends the walk at B, unlike GDI_STS_INIT.
    EXPECT_EQ(Calls(), "A:reconf B:reconf");
    EXPECT_EQ(tovk_driver_unload, 1);
    EXPECT_TRUE(ConsoleHas("VARNEL: Reconfigure: Component 'B' error GDI_STS_RESOURCES\n"));
}

// Retries of both transports asked for within one 10 ms period run in one
// pass, the ISA transport's first.
std::string g_retries;
void IsaRetry() { g_retries += "ISA "; }
void PciRetry() { g_retries += "PCI "; }

TEST_F(StartupPhaseTest, RetriesOfBothTransportsRunInOnePassIsaFirst)
{
    ASSERT_EQ(Start(), GDI_STS_OK);
    g_retries.clear();
    GDI_SYS_INT_RetryHandlersSet(IsaRetry, PciRetry);
    // The first request starts the 10 ms period. The ISA request 5 ms later joins it without
    // restarting it, so both run at 10 ms, and ISA goes first although it was asked for second.
    GDI_PHY_PDM_INT_PacketRetrySchedule(TOVK_RETRY_PCI);
    kerndep_user_clock_advance_ms(5);
    GDI_PHY_PDM_INT_PacketRetrySchedule(TOVK_RETRY_ISA);
    EXPECT_EQ(retries_pending, TOVK_RETRY_ISA | TOVK_RETRY_PCI);
    EXPECT_EQ(g_retries, "");
    kerndep_user_clock_advance_ms(5);
    EXPECT_EQ(g_retries, "ISA PCI ");
    EXPECT_EQ(retries_pending, 0u);
    // Nothing is pending after the pass, so another 50 ms bring no further calls until a new
    // request is made.
    kerndep_user_clock_advance_ms(50);
    EXPECT_EQ(g_retries, "ISA PCI ");
    GDI_PHY_PDM_INT_PacketRetrySchedule(TOVK_RETRY_ISA);
    kerndep_user_clock_advance_ms(10);
    EXPECT_EQ(g_retries, "ISA PCI ISA ");
}

}  // namespace
}  // namespace startup_test
