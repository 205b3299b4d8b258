// The driver's status texts against golden files: the start-up displays,
// the driver status record and the reconfiguration report. Numbers that
// depend on the build and the memory layout are masked ('#'); the figures a
// test sets up are checked unmasked.
#include <fstream>
#include <regex>
#include <sstream>

#include "velr_fc_fixture.h"

namespace velr_fc_test {
namespace {

using namespace varnel_test;

std::string Joined(const std::vector<std::string> &texts)
{
    std::string out;
    for (const std::string &t : texts)
        out += t + "\n";
    return out;
}

// Lines whose figures follow from what a test did; in every other line
// (memory, lists, pools, sizes, times, handles) each number becomes '#'.
bool Kept(const std::string &line)
{
    static const char *const kKeep[] = {"  Module: ",   "    Rom Version", "    Facility: ", "(",
                                        "\tActive = ", "\tPolls",         "\tReschedule",  "\tAll Hits",
                                        "\tProductive", "\tMsg Count",    "\tHit Count",   "\tRequested",
                                        "\tSent",      "\tLost",          "\tTo/From",     "\tTotal = ",
                                        "\tTotal Facilites", "=======( All Sessions", "=======( Active Sessions"};
    for (const char *k : kKeep) {
        std::string key(k);
        if (line.rfind(key, 0) == 0)
            return true;
    }
    return false;
}

std::string Masked(const std::string &text)
{
    static const std::regex hex("0x[0-9A-Fa-f]+"), num("[0-9][0-9,]*");
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line))
        out += (Kept(line) ? line : std::regex_replace(std::regex_replace(line, hex, "0x#"), num, "#")) + "\n";
    return out;
}

// Compares with the golden file; VARNEL_UPDATE_GOLDEN=1 writes it instead.
void Golden(const std::string &name, const std::string &text)
{
    const std::string path = std::string(VELR_GOLDEN_DIR) + "/" + name;
    if (std::getenv("VARNEL_UPDATE_GOLDEN")) {
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << path;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(text, want.str()) << name;
}

// The texts from the first one that starts with `first` to the first one
// after it that starts with `last` (both included).
std::vector<std::string> Section(const std::vector<std::string> &texts, const std::string &first,
                                 const std::string &last)
{
    std::vector<std::string> out;
    bool in = false;
    for (const std::string &t : texts) {
        if (!in && t.rfind(first, 0) == 0)
            in = true;
        if (in)
            out.push_back(t);
        if (in && out.size() > 1 && t.rfind(last, 0) == 0)
            break;
    }
    return out;
}

class StatusTest : public FlowTest {};

TEST_F(StatusTest, StartupDisplays)
{
    // As the router's software initialisation wrote them.
    std::vector<std::string> texts = Section(HistoryTexts(), "GDI_VALUE_VELR_CACHE_TYPE_II_LIMIT",
                                             "=======( Timer Summary: GDI_DEBUG_OBJECT_LIFECYCLE_TIME (off) )");
    // The build definitions: 96 constants and 14 switches.
    ASSERT_GE(texts.size(), 110u);
    EXPECT_EQ(texts[0], "GDI_VALUE_VELR_CACHE_TYPE_II_LIMIT = 0");
    EXPECT_EQ(texts[9], "     GDI_VALUE_FC_RECV_POLL_INTERVAL = 250");
    EXPECT_EQ(texts[95], "GDI_VALUE_VELR_LNODES_MAX = 1000000");
    EXPECT_EQ(texts[109], "WS_TEST not defined");
    std::string all = Joined(texts);
    EXPECT_EQ(all.find("MA Arrays: HWM"), std::string::npos) << "the address-index pool is not counted at start";
    // Control block sizes are the build's own: masked.
    std::vector<std::string> rest(texts.begin() + 110, texts.end());
    for (std::string &t : rest)
        if (t.rfind("struct ", 0) == 0)
            t = Masked(t);
    std::vector<std::string> defs(texts.begin(), texts.begin() + 110);
    Golden("startup_displays.txt", Joined(defs) + Joined(rest));
}

TEST_F(StatusTest, RecordWithoutFacilitiesHasNoPerFacilityLine)
{
    ASSERT_EQ(GDI_SYS_VELR_PostDiscovery(), GDI_STS_OK);
    DRO_VAK_HistoryClear(0, 0);
    ASSERT_EQ(fnGeneric_VELR_DriverStatusRecord("Empty"), GDI_STS_OK);
    std::string all = Joined(HistoryTexts());
    EXPECT_EQ(all.find("Memory Use Per Facility"), std::string::npos);
    EXPECT_NE(all.find("Module List: \n\tActive = 0 Withheld = 0 Discovered = 0 Configured = 0"), std::string::npos);
    EXPECT_NE(all.find("=======( Driver Status Completed )======="), std::string::npos);
}

TEST_F(StatusTest, StatusRecord)
{
    const TOVKANOR_ADDRESS line = Addr(9, 1, 0, 0);
    VirtualModulePeer &p = Peer(0, {line});
    ASSERT_NE(p.Module(), nullptr);
    TOVKANOR_ADDRESS fa = line;
    fa.mm_bModule = p.Admin().mm_bModule;
    dstSession *app = Session(Addr(9, 1, 40, 0));
    // 1000 normal packets through the module's session, one high one.
    for (int i = 0; i < 1000; i++)
        Traffic(fa, app->mm_stMASupported);
    Traffic(fa, app->mm_stMASupported, 0, true);
    GDI_SYS_LockAll();
    gstVELR.mm_uFCFwdReqCount = 10;
    gstVELR.mm_uFCFwdSentCount = 7;
    GDI_SYS_UnlockAll();
    ASSERT_EQ(GDI_SYS_VELR_PostDiscovery(), GDI_STS_OK);
    DRO_VAK_HistoryClear(0, 0);
    ASSERT_EQ(fnGeneric_VELR_DriverStatusRecord("Test"), GDI_STS_OK);
    std::vector<std::string> texts = HistoryTexts();
    std::string all = Joined(texts);
    EXPECT_NE(all.find("=======( Driver Status: Test )======="), std::string::npos);
    EXPECT_NE(all.find("    Facility: (09 01 02 00) Msgs: High = 1 Normal = 1,000"), std::string::npos);
    EXPECT_NE(all.find("\tRequested = 10\n\tSent = 7\n\tLost = 3"), std::string::npos);
    EXPECT_NE(all.find("Memory Use Per Facility:\n\tTotal Facilites = 2\n\tTotal Mem Used Init = "),
              std::string::npos);
    // The session line, once under each of the two session headers.
    size_t first = all.find("(09 01 02 00) Msgs: High = 1 Normal = 1,000\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(all.find("(09 01 02 00) Msgs: High = 1 Normal = 1,000\n", first + 1), std::string::npos);
    std::vector<std::string> head = Section(texts, "=======( Driver Status:", "=======( Buffer Summary");
    head.pop_back();
    Golden("status_record.txt", Masked(Joined(head)));
}

// Each session counts the packets routed to it; the router's figures are
// the destroyed sessions' parts and the live sessions' own. A destroyed
// session's packets stay in the totals, in the status copy and the record.
TEST_F(StatusTest, MessageSummaryKeepsTheCountsOfDestroyedSessions)
{
    dstSession *a = Session(Addr(9, 1, 41, 0));
    dstSession *b = Session(Addr(9, 2, 41, 0));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    dstVELRStatus before{}, after{};
    ASSERT_EQ(fnGenericVELR_StatusGet(&before), GDI_STS_OK);
    // Three from software to an application session, two from a board
    // (not software only), and one that fails (no such session): not counted.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(GDI_APL_VELR_MsgSend(Packet(a->mm_stMASupported, b->mm_stMASupported)), GDI_STS_OK);
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(GDI_PHY_VELR_MsgSend(Packet(b->mm_stMASupported, a->mm_stMASupported)), GDI_STS_OK);
    GDI_MESSAGE *lost = Packet(Addr(9, 3, 41, 0), a->mm_stMASupported);
    ASSERT_NE(GDI_APL_VELR_MsgSend(lost), GDI_STS_OK);
    DRO_VAK_BufferFree(lost);
    EXPECT_EQ(a->mm_uMsgSendCountTo, 3u);
    EXPECT_EQ(a->mm_uMsgSendSoftwareOnlyTo, 3u);
    EXPECT_EQ(b->mm_uMsgSendCountTo, 2u);
    EXPECT_EQ(b->mm_uMsgSendSoftwareOnlyTo, 0u);
    ASSERT_EQ(GDI_APL_VELR_SessionDestroy(a), GDI_STS_OK);
    ASSERT_EQ(fnGenericVELR_StatusGet(&after), GDI_STS_OK);
    const uint32_t total = before.mm_stVELRState.mm_uMsgSendCount + 5;
    const uint32_t soft = before.mm_stVELRState.mm_uMsgSendSotwareOnlyCount + 3;
    EXPECT_EQ(after.mm_stVELRState.mm_uMsgSendCount, total);
    EXPECT_EQ(after.mm_stVELRState.mm_uMsgSendSotwareOnlyCount, soft);
    ASSERT_EQ(GDI_APL_VELR_SessionDestroy(b), GDI_STS_OK);
    DRO_VAK_HistoryClear(0, 0);
    ASSERT_EQ(fnGeneric_VELR_DriverStatusRecord("Counts"), GDI_STS_OK);
    const std::string want = "Driver Message Sends:\n\tTo/From Software Only = " + std::to_string(soft) +
                             "\n\tTo/From Hardware = " + std::to_string(total - soft) +
                             "\n\tTotal = " + std::to_string(total);
    EXPECT_NE(Joined(HistoryTexts()).find(want), std::string::npos) << want;
}

TEST_F(StatusTest, ReconfigurationReportPrintsPlainNumbers)
{
    ASSERT_EQ(GDI_SYS_VELR_PostDiscovery(), GDI_STS_OK);
    VirtualModulePeer p;
    ASSERT_EQ(p.Attach(pool_), GDI_STS_OK);
    // A late discovery with 1000 facilities: the admin facility and four
    // channel ranges (250, 250, 250, 249).
    std::vector<Bytes> infos{AddressInfo(p.Admin())};
    for (uint8_t f = 9; f < 13; f++)
        infos.push_back(AddressInfo(Addr(f, 255, p.Admin().mm_bModule, 0), 0, 1, f == 12 ? 249 : 250, true));
    DRO_VAK_HistoryClear(0, 0);
    ASSERT_EQ(p.Configure(infos), GDI_STS_OK);
    ASSERT_EQ(p.Module()->mm_uReconfigStatus, GDI_STS_OK);
    std::vector<std::string> texts = HistoryTexts();
    std::string all = Joined(texts);
    EXPECT_NE(all.find("  Module: 02 <-- (reconfigured)"), std::string::npos);
    EXPECT_NE(all.find("VELR: Admin Post Reconfiguration: Memory Use Per Device:\n\tTotal Facilites = 1000\n"),
              std::string::npos);
    EXPECT_NE(all.find("=======( Driver Status: Post Reconfiguration )======="), std::string::npos);
    EXPECT_NE(all.find("Memory Use Per Facility:\n\tTotal Facilites = 1,000\n\tTotal Mem Used Reconfig = "),
              std::string::npos);
    EXPECT_NE(gstVELR.mm_uMemAllocReconfigure, 0u);
    std::vector<std::string> report = Section(texts, "=======( Reconfiguration )=======", "=======( device");
    Golden("reconfiguration_report.txt", Masked(Joined(report)));
}

}  // namespace
}  // namespace velr_fc_test
