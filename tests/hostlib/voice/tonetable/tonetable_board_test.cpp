// Tone tables in boards, on the scripted voice board: the load command as
// the board reads it, the install's copy of the master table, the board's
// refusal, the read-back into the master table, and the table held aside
// and written back.
#include <cstdarg>
#include <memory>
#include <vector>

#include "scripted_device.h"
#include "scripted_voice_board.h"
#include "tonetable_fixture.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "tovk_voice_vocab.h"

namespace pyrn::testing {
namespace {

using namespace pyrn::pcpm;
using VB = ScriptedVoiceBoard;

const m_tovk_addr kBoard = addr(0, 3, 2, 0);

std::vector<std::string> *g_reports = nullptr;
int report(const char *format, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    if (g_reports != nullptr)
        g_reports->push_back(buf);
    return n;
}

Bytes le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

class ToneTableBoard : public ToneTableTest {
protected:
    ScriptedDevice &dev = ScriptedDevice::instance();
    LINE_STRUCT *line = nullptr;
    std::unique_ptr<VB> board;
    std::vector<std::string> reports;
    int (*saved_printf)(const char *, ...) = nullptr;

    void SetUp() override
    {
        ToneTableTest::SetUp();
        dev.install();
        dev.add_unit(0, kBoard);
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        line = TovkSessionAttach(&la);
        ASSERT_NE(line, nullptr);
        while (dev.pop_sent()) {
        }
        board = std::make_unique<VB>(dev, line, kBoard);
        board->set_module(false, 0);
        saved_printf = zumelib_printf;
        g_reports = &reports;
        zumelib_printf = report;
    }
    void TearDown() override
    {
        zumelib_printf = saved_printf;
        g_reports = nullptr;
        board.reset();
        if (line) {
            args_line_admin la;
            std::memset(&la, 0, sizeof(la));
            TovkSessionDetach(line, &la);
        }
        dev.uninstall();
        ToneTableTest::TearDown();
    }

    std::vector<BoardCommand> loads()
    {
        std::vector<BoardCommand> out;
        for (const BoardCommand &c : board->sent(TOVK_FAC_SIG_DET, TOVK_VERB_START))
            if (c.specifier == SIGDET_MODE_LOAD_PCPM_TABLE)
                out.push_back(c);
        return out;
    }

    // The wire row r of a load command's PCPM_TONE value.
    static PcpmTone2_s wire_row(const BoardCommand &c, int r)
    {
        const BoardTag *t = c.find(SIGDET_TAG_PCPM_TONE);
        PcpmTone2_s row;
        std::memset(&row, 0, sizeof(row));
        if (t != nullptr && t->value.size() >= size_t(r + 1) * 20)
            std::memcpy(&row, t->value.data() + r * 20, 20);
        sdtToneArrayByteSwap(&row, 1);
        return row;
    }
};

TEST_F(ToneTableBoard, LoadCommandCarriesTheTableTagByTag)
{
    ASSERT_EQ(ZV_LoadPCPMtable(golden_file().c_str()), 0);
    set_max_initial_answer_silence(st().MstrPCPM, 600);
    set_answer_spike(st().MstrPCPM, 9);
    set_answer_dropout(st().MstrPCPM, 11);
    ASSERT_EQ(ZV_InstallNewPCPMtable(line, 3), 0);
    const auto sent = loads();
    ASSERT_EQ(sent.size(), 1u);
    const BoardCommand &c = sent[0];
    const PcpmParam2_s &m = st().MstrPCPM;
    // {id, type, value}: the order and types the board reads.
    struct Want {
        uint32_t id;
        uint32_t type;
        Bytes value;
    };
    const std::vector<Want> want = {
        {1324, 0x00, {3}},
        {1282, 0x00, {4}},
        {1283, 0x01, le16(434)},
        {1285, 0x01, le16(0x0200)},
        {1286, 0x41, le16(2500)},
        {1287, 0x41, le16(312)},
        {1288, 0x41, le16(3)},
        {1289, 0x41, le16(0)},
        {1290, 0x00, {0}},
        {1291, 0x00, {4}},
        {1292, 0x00, {2}},
        {1293, 0x00, {7}},
        {1294, 0x00, {7}},
        {1295, 0x00, {1}},
        {1296, 0x00, {1}},
        {1297, 0x00, {2}},
        {1298, 0x00, {7}},
        {1299, 0x00, {2}},
        {1300, 0x00, {5}},
        {1301, 0x00, {5}},
        {1302, 0x00, {3}},
        {1303, 0x00, {70}},
        {1304, 0x00, {1}},
        {1305, 0x20, {1}},
        {1306, 0x20, {1}},
        {1307, 0x20, {1}},
        {1308, 0x20, {0}},
        {1309, 0x41, le16(187)},
        {1310, 0x41, le16(156)},
        {1311, 0x41, le16(34)},
        {1313, 0x41, le16(600)},
        {1314, 0x00, {9}},
        {1315, 0x00, {11}},
        {1312, 0x01, le16(32)},
        {1316, 0x01, le16(2)},
        {1317, 0x01, le16(4096)},
        {1318, 0x01, le16(8192)},
        {1319, 0x01, le16(16384)},
    };
    ASSERT_EQ(c.tags.size(), want.size() + 3);
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(c.tags[i].id, want[i].id) << i;
        EXPECT_EQ(c.tags[i].type, want[i].type) << i;
        EXPECT_EQ(c.tags[i].value, want[i].value) << "tag " << want[i].id;
    }
    Bytes coeffs, freqs;
    for (int i = 0; i < kFilters; ++i) {
        const Bytes cb = le16(uint16_t(CalcCos(m.Filter.Freq[i]))), fb = le16(m.Filter.Freq[i]);
        coeffs.insert(coeffs.end(), cb.begin(), cb.end());
        freqs.insert(freqs.end(), fb.begin(), fb.end());
    }
    EXPECT_EQ(c.tags[38].id, 1321u);
    EXPECT_EQ(c.tags[38].type, 0x05u);
    EXPECT_EQ(c.tags[38].value, coeffs);
    EXPECT_EQ(c.tags[39].id, 1320u);
    EXPECT_EQ(c.tags[39].type, 0x01u);
    EXPECT_EQ(c.tags[39].value, freqs);
    ASSERT_EQ(c.tags[40].id, 1322u);
    EXPECT_EQ(c.tags[40].type, 0x04u);
    ASSERT_EQ(c.tags[40].value.size(), 320u);
    // Row 1 on the wire: big-endian words, then ToneId and Reserved.
    const Bytes row1(c.tags[40].value.begin() + 20, c.tags[40].value.begin() + 40);
    const Bytes want_row1 = {0x00, 0x02, 0x01, 0xB8, 0x01, 0xE0, 0x00, 60, 0x00, 70,
                             0x00, 0x00, 0x00, 0x00, 0x00, 115, 0x00, 135, 2, 0};
    EXPECT_EQ(row1, want_row1);
    // The image of the install keeps its rows in wire order; the master's are untouched.
    EXPECT_EQ(st().TableData.TableNumber, 3);
    EXPECT_EQ(st().TableData.Table.Tones[1].Type, 0x0200);
    EXPECT_EQ(st().MstrPCPM.Tones[1].Type, 0x0002);
}

TEST_F(ToneTableBoard, CadenceOnlyRowGoesAt100HzAndType3StaysOnTheHost)
{
    ASSERT_EQ(ZV_LoadPCPMtable(golden_file().c_str()), 0);
    st().MstrTones[0].Type = PCPM_TYPE_CADENCE_ONLY;
    st().MstrTones[3].Type = PCPM_TYPE_CONTINUOUS | PCPM_TYPE_3;
    ASSERT_EQ(ZV_InstallNewPCPMtable(line, 1), 0);
    const auto sent = loads();
    ASSERT_EQ(sent.size(), 1u);
    const PcpmTone2_s r0 = wire_row(sent[0], 0), r3 = wire_row(sent[0], 3);
    EXPECT_EQ(r0.Seg[0].Freq1, 100);
    EXPECT_EQ(r0.Seg[0].Freq2, 0);
    EXPECT_EQ(r3.Type, PCPM_TYPE_CONTINUOUS);
    EXPECT_EQ(st().MstrTones[0].Seg[0].Freq1, 480);
    EXPECT_EQ(st().MstrTones[0].Seg[0].Freq2, 620);
    EXPECT_EQ(st().MstrTones[3].Type, PCPM_TYPE_CONTINUOUS | PCPM_TYPE_3);
}

TEST_F(ToneTableBoard, RefusalsBeforeAnythingIsSent)
{
    EXPECT_EQ(ZV_InstallNewPCPMtable(line, 1), 6);
    ASSERT_EQ(ZV_LoadPCPMtable(golden_file().c_str()), 0);
    EXPECT_EQ(ZV_InstallNewPCPMtable(line, 0), 7);
    st().MstrTones[1].Seg[0].Freq1 = 1000;  // no filter there
    EXPECT_EQ(ZV_InstallNewPCPMtable(line, 1), 2);
    EXPECT_TRUE(board->commands().empty());
}

TEST_F(ToneTableBoard, BoardThatDoesNotTakeTheTable)
{
    ASSERT_EQ(ZV_LoadPCPMtable(golden_file().c_str()), 0);
    board->set_pcpm_loads(false);
    const uint32_t before = dev.now_ms();
    EXPECT_EQ(ZV_InstallNewPCPMtable(line, 1), 516);
    EXPECT_GE(dev.now_ms() - before, 2000u);
    int16_t words[12];
    ASSERT_EQ(ZV_GetInstallTableError(words), words);
    EXPECT_EQ(words[0], 516);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind("api lib - could not load tone table : code = ", 0), 0u) << reports[0];
    // the master rows are as they were
    EXPECT_EQ(st().MstrTones[1].Type, 0x0002);
}

TEST_F(ToneTableBoard, ReadBackGivesTheInstalledTable)
{
    ASSERT_EQ(ZV_LoadPCPMtable(golden_file().c_str()), 0);
    ASSERT_EQ(ZV_InstallNewPCPMtable(line, 2), 0);
    const PcpmParam2_s sent = st().MstrPCPM;
    DefaultAllVariables();
    ASSERT_EQ(ZV_LoadDriverPCPMtable(line, 2), 0);
    EXPECT_EQ(std::memcmp(&st().MstrPCPM, &sent, sizeof(sent)), 0);
    EXPECT_EQ(st().ToneCount, 4);
    EXPECT_EQ(st().MPCPMvalid, 1);
    char names[16][kNameSize];
    int n = 0;
    ASSERT_EQ(ZV_GetToneNames(&names[0][0], 16, &n), 0);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(names[0], "Tone00");
    EXPECT_STREQ(names[1], "Tone01");
    EXPECT_STREQ(names[2], "Tone03");  // the tone after the pair
    const auto gets = board->sent(TOVK_FAC_SIG_DET, TOVK_VERB_START);
    ASSERT_FALSE(gets.empty());
    EXPECT_EQ(gets.back().specifier, uint32_t(SIGDET_MODE_GET_PCPM_TABLE));
    EXPECT_EQ(gets.back().tag_ids(), (std::vector<uint32_t>{1324}));
    EXPECT_EQ(ZV_LoadDriverPCPMtable(line, 11), 1);
    EXPECT_EQ(ZV_LoadDriverPCPMtable(line, 0), 1);
}

// A board's answer read within the lengths of its tags.
TEST_F(ToneTableBoard, ReadBackWithinTheTagLengths)
{
    Bytes freqs;
    for (int i = 0; i < 30; ++i) {
        const Bytes b = le16(uint16_t(300 + i));
        freqs.insert(freqs.end(), b.begin(), b.end());
    }
    Bytes rows(2 * 20, 0);
    rows[1] = 0x02;   // row 0: Type 0x0002 (big-endian)
    rows[18] = 5;     // its ToneId
    rows[20 + 18] = 6;
    board->set_pcpm_table(4, {ScriptedDevice::tag_u8(SIGDET_TAG_PCPM_TONE_COUNT, 20),
                              ScriptedDevice::tag(SIGDET_TAG_PCPM_FREQS, 0x01, freqs),
                              ScriptedDevice::tag(SIGDET_TAG_PCPM_TONE, 0x04, rows),
                              ScriptedDevice::tag_u16(SIGDET_TAG_PCPM_MAX_START_SOUND, 400)});
    PcpmBoardTable b;
    std::memset(&b, 0x5A, sizeof(b));
    ASSERT_EQ(get_driver_table(line, &b, 4), 0);
    EXPECT_EQ(b.TableNumber, 4);
    EXPECT_EQ(b.Table.TableSize, 16);
    EXPECT_EQ(b.Table.Filter.Freq[11], 311);
    EXPECT_EQ(b.Table.Filter.MinEnergy, 0);  // not in the answer: cleared
    EXPECT_EQ(b.Table.MaxStartSound, 400);
    EXPECT_EQ(b.Table.Tones[0].Type, 0x0002);
    EXPECT_EQ(b.Table.Tones[0].ToneId, 5);
    EXPECT_EQ(b.Table.Tones[1].ToneId, 6);
    EXPECT_EQ(b.Table.Tones[2].ToneId, 0);
}

TEST_F(ToneTableBoard, SecondSaveIsRefusedAndKeepsTheFirst)
{
    board->set_pcpm_table(2, {ScriptedDevice::tag_u8(SIGDET_TAG_PCPM_TONE_COUNT, 1)});
    ASSERT_EQ(save_driver_table(line, 2), 0);
    EXPECT_EQ(st().PCPMtabSaved, 1);
    board->set_pcpm_table(2, {ScriptedDevice::tag_u8(SIGDET_TAG_PCPM_TONE_COUNT, 9)});
    EXPECT_EQ(save_driver_table(line, 2), 1);
    EXPECT_EQ(st().SaveTables[2].Table.TableSize, 1);
    EXPECT_EQ(save_driver_table(line, 11), 1);
    EXPECT_EQ(restore_driver_table(line, 11), 1);
    EXPECT_EQ(st().PCPMtabSaved, 1);
}

// A failed write-back leaves the held table as it was read: the next
// attempt sends the same words.
TEST_F(ToneTableBoard, FailedThenGoodRestoreSendsTheOriginalWords)
{
    ASSERT_EQ(ZV_LoadPCPMtable(golden_file().c_str()), 0);
    ASSERT_EQ(ZV_InstallNewPCPMtable(line, 2), 0);
    const std::vector<Bytes> original = board->pcpm_table(2);
    ASSERT_EQ(save_driver_table(line, 2), 0);
    board->set_pcpm_table(2, {ScriptedDevice::tag_u8(SIGDET_TAG_PCPM_TONE_COUNT, 0)});  // a test table
    board->set_pcpm_loads(false);
    EXPECT_EQ(restore_driver_table(line, 2), 1);
    EXPECT_EQ(st().PCPMtabSaved, 1);
    board->set_pcpm_loads(true);
    EXPECT_EQ(restore_driver_table(line, 2), 0);
    EXPECT_EQ(st().PCPMtabSaved, 0);
    EXPECT_EQ(board->pcpm_table(2), original);
    EXPECT_EQ(restore_driver_table(line, 2), 0);  // nothing held
}

// With no qualifying module nothing is installed and the result is 0.
TEST_F(ToneTableBoard, InstallToEveryModuleWithoutAModule)
{
    ASSERT_EQ(ZV_LoadPCPMtable(golden_file().c_str()), 0);
    EXPECT_EQ(ZV_InstallLibTableToVPDriver(1), 0);
    EXPECT_TRUE(loads().empty());
}

}  // namespace
}  // namespace pyrn::testing
