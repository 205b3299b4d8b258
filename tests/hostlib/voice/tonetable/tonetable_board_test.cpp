// Tone tables in boards, on the scripted voice board: the load command as
// the board reads it, the install's copy of the master table, the board's
// refusal, the read-back into the master table, and the table held aside
// and written back.
#include <unistd.h>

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

// report() is a plain function and can't reach the fixture, so the current test's list is passed
// through this pointer; while it is null, messages are formatted and dropped.
std::vector<std::string> *g_reports = nullptr;
// Takes the place of zumelib_printf during a test. The stored text is cut at 255 characters, while
// the result is the full formatted length, as printf would give it.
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

// Low byte first, the order of the board's 16-bit tag values: 434 is 0x01B2 and becomes {0xB2,
// 0x01}.
Bytes le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

// The setup order matters: the device is installed and given its unit before the attach, and the
// scripted board needs the attached line. TearDown goes the other way, dropping the board before
// the line it was built on is detached.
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
        // Empties the queue of what the attach sent, so that a test starts with nothing of the
        // session setup in it.
        while (dev.pop_sent()) {
        }
        board = std::make_unique<VB>(dev, line, kBoard);
        board->set_module(false, 0);
        // The hook is a global of the library, so the old pointer is kept here and put back in
        // TearDown; otherwise later tests would still report into a destroyed fixture.
        saved_printf = zumelib_printf;
        g_reports = &reports;
        zumelib_printf = report;
    }
    void TearDown() override
    {
        zumelib_printf = saved_printf;
        g_reports = nullptr;
        board.reset();
        // gtest runs TearDown even after a fatal failure in SetUp, so line can still be null here.
        if (line) {
            args_line_admin la;
            std::memset(&la, 0, sizeof(la));
            TovkSessionDetach(line, &la);
        }
        dev.uninstall();
        ToneTableTest::TearDown();
    }

    // The table loads sent so far, oldest first. Installs and the write-back of a held table use
    // the same command, so both are counted, and back() is the latest of either kind.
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
        // A missing tag, or a value too short for row r (row 3 needs 4 * 20 = 80 bytes), gives an
        // all-zero row, so a test that expects a real frequency or type fails instead of reading
        // past the value.
        const BoardTag *t = c.find(SIGDET_TAG_PCPM_TONE);
        PcpmTone2_s row;
        std::memset(&row, 0, sizeof(row));
        if (t != nullptr && t->value.size() >= size_t(r + 1) * 20)
            std::memcpy(&row, t->value.data() + r * 20, 20);
        // The words of a row are big-endian on the wire; swapping them back lets the tests compare
        // with host values.
        sdtToneArrayByteSwap(&row, 1);
        return row;
    }
};

// Compares the load command with the expected tags position by position, so a tag that moves,
// changes its type or goes missing fails as surely as a wrong value.
TEST_F(ToneTableBoard, LoadCommandCarriesTheTableTagByTag)
{
    ASSERT_EQ(ZV_LoadPCPMtable(golden_file().c_str()), 0);
    // These three change the loaded master table before the install; the values must come out as
    // 600, 9 and 11 in tags 1313, 1314 and 1315.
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
    // The ids are not in rising order: 1324, with the table number 3 given to the install, comes
    // first, and 1312 follows 1315. Sorting this list would break the test.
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
    // The list has 38 entries; the three more are the array tags, checked below at positions 38 to
    // 40. The assertion also keeps those indexes within the vector.
    ASSERT_EQ(c.tags.size(), want.size() + 3);
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(c.tags[i].id, want[i].id) << i;
        EXPECT_EQ(c.tags[i].type, want[i].type) << i;
        EXPECT_EQ(c.tags[i].value, want[i].value) << "tag " << want[i].id;
    }
    Bytes coeffs, freqs;
    // The expected arrays are built from the master table's own frequencies, with CalcCos giving
    // the coefficient of each. Entry i of both belongs to filter i, and the coefficients (1321) go
    // ahead of the frequencies (1320).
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
    // 16 rows of 20 bytes: the whole row array is sent, although the loaded table has just 4
    // tones.
    ASSERT_EQ(c.tags[40].value.size(), 320u);
    // Row 1 on the wire: big-endian words, then ToneId and Reserved.
    const Bytes row1(c.tags[40].value.begin() + 20, c.tags[40].value.begin() + 40);
    const Bytes want_row1 = {0x00, 0x02, 0x01, 0xB8, 0x01, 0xE0, 0x00, 60, 0x00, 70,
                             0x00, 0x00, 0x00, 0x00, 0x00, 115, 0x00, 135, 2, 0};
    EXPECT_EQ(row1, want_row1);
    // The image of the install keeps its rows in wire order; the master's are untouched.
    EXPECT_EQ(st().TableData.TableNumber, 3);
    // The same type seen in both orders: the bytes 00 02 read as a word on a little-endian host
    // give 0x0200, while the master row still holds 0x0002.
    EXPECT_EQ(st().TableData.Table.Tones[1].Type, 0x0200);
    EXPECT_EQ(st().MstrPCPM.Tones[1].Type, 0x0002);
}

// Both changes to the rows are made on the way to the board. The last three checks hold the master
// rows to their old values, since a change there would end up in a later save or install.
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
    // This has to come before the load: 6 is the answer while no table is loaded. With one loaded,
    // table number 0 gives 7 and a frequency that no filter covers gives 2.
    EXPECT_EQ(ZV_InstallNewPCPMtable(line, 1), 6);
    ASSERT_EQ(ZV_LoadPCPMtable(golden_file().c_str()), 0);
    EXPECT_EQ(ZV_InstallNewPCPMtable(line, 0), 7);
    st().MstrTones[1].Seg[0].Freq1 = 1000;  // no filter there
    EXPECT_EQ(ZV_InstallNewPCPMtable(line, 1), 2);
    EXPECT_TRUE(board->commands().empty());
}

// The board leaves the load without success, so the install ends with 516 after at least 2000 ms
// on the device's clock. The code is kept for ZV_GetInstallTableError and one message is printed.
TEST_F(ToneTableBoard, BoardThatDoesNotTakeTheTable)
{
    ASSERT_EQ(ZV_LoadPCPMtable(golden_file().c_str()), 0);
    board->set_pcpm_loads(false);
    const uint32_t before = dev.now_ms();
    EXPECT_EQ(ZV_InstallNewPCPMtable(line, 1), 516);
    EXPECT_GE(dev.now_ms() - before, 2000u);
    int16_t words[12];
    // The function returns the buffer it was given, with the code of the last install in word 0.
    ASSERT_EQ(ZV_GetInstallTableError(words), words);
    EXPECT_EQ(words[0], 516);
    ASSERT_EQ(reports.size(), 1u);
    // rfind with position 0 is a starts-with test, so the code printed after the prefix is left
    // open.
    EXPECT_EQ(reports[0].rfind("api lib - could not load tone table : code = ", 0), 0u) << reports[0];
    // the master rows are as they were
    EXPECT_EQ(st().MstrTones[1].Type, 0x0002);
}

TEST_F(ToneTableBoard, ReadBackGivesTheInstalledTable)
{
    ASSERT_EQ(ZV_LoadPCPMtable(golden_file().c_str()), 0);
    ASSERT_EQ(ZV_InstallNewPCPMtable(line, 2), 0);
    // The copy is taken before DefaultAllVariables resets the library's state, so a match after
    // the read-back can come from the board's answer alone.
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
    // The load command carries no names, so the read-back makes them from the row numbers. Rows 1
    // and 2 are a pair and share one name, which is why 4 rows give 3 names and Tone02 is absent.
    EXPECT_STREQ(names[0], "Tone00");
    EXPECT_STREQ(names[1], "Tone01");
    EXPECT_STREQ(names[2], "Tone03");  // the tone after the pair
    const auto gets = board->sent(TOVK_FAC_SIG_DET, TOVK_VERB_START);
    ASSERT_FALSE(gets.empty());
    EXPECT_EQ(gets.back().specifier, uint32_t(SIGDET_MODE_GET_PCPM_TABLE));
    EXPECT_EQ(gets.back().tag_ids(), (std::vector<uint32_t>{1324}));
    // Table numbers on either side of the valid range, 11 and 0, are refused with 1.
    EXPECT_EQ(ZV_LoadDriverPCPMtable(line, 11), 1);
    EXPECT_EQ(ZV_LoadDriverPCPMtable(line, 0), 1);
}

// A board's answer read within the lengths of its tags.
TEST_F(ToneTableBoard, ReadBackWithinTheTagLengths)
{
    // The frequencies run 300, 301 and so on, so each slot shows where it came from: Freq[11] must
    // be 300 + 11 = 311.
    Bytes freqs;
    for (int i = 0; i < 30; ++i) {
        const Bytes b = le16(uint16_t(300 + i));
        freqs.insert(freqs.end(), b.begin(), b.end());
    }
    Bytes rows(2 * 20, 0);
    rows[1] = 0x02;   // row 0: Type 0x0002 (big-endian)
    // ToneId follows nine 16-bit words, so it is at byte 18 of a 20-byte row; for row 1 that is 20
    // + 18 = 38.
    rows[18] = 5;     // its ToneId
    rows[20 + 18] = 6;
    // The answer contradicts itself on purpose: it counts 20 tones but brings two rows. The size
    // is limited to 16, and the rows that were not sent stay zero.
    board->set_pcpm_table(4, {ScriptedDevice::tag_u8(SIGDET_TAG_PCPM_TONE_COUNT, 20),
                              ScriptedDevice::tag(SIGDET_TAG_PCPM_FREQS, 0x01, freqs),
                              ScriptedDevice::tag(SIGDET_TAG_PCPM_TONE, 0x04, rows),
                              ScriptedDevice::tag_u16(SIGDET_TAG_PCPM_MAX_START_SOUND, 400)});
    PcpmBoardTable b;
    // The fill makes leftovers visible: a field that the call neither reads from the answer nor
    // clears would show 0x5A bytes.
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

// The board's tags may come in any order: the rows are kept whether the
// tone count comes before or after them, and once both are known no more
// than the count (at most 16) stay.
TEST_F(ToneTableBoard, ReadBackRowsWhateverTheTagOrder)
{
    Bytes rows(3 * 20, 0);
    for (int r = 0; r < 3; ++r)
        rows[size_t(r) * 20 + 18] = uint8_t(7 + r);  // the rows' ToneId
    // With the count last, the rows are stored before their number is known and cut back
    // afterwards: {false, 2, 2} drops the third row and {false, 0, 0} drops all three. A count of
    // 20 gives a TableSize of 16 but keeps 3 rows, as no more were sent.
    struct Case {
        bool countFirst;
        uint8_t count;
        int kept;
    } cases[] = {{true, 3, 3}, {false, 3, 3}, {false, 2, 2}, {true, 2, 2}, {false, 20, 3}, {false, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "count " << int(c.count) << (c.countFirst ? " first" : " last"));
        const Bytes count = ScriptedDevice::tag_u8(SIGDET_TAG_PCPM_TONE_COUNT, c.count);
        const Bytes tones = ScriptedDevice::tag(SIGDET_TAG_PCPM_TONE, 0x04, rows);
        // An unrelated tag follows the rows in both orders, which shows that reading goes on
        // correctly after them.
        const Bytes sound = ScriptedDevice::tag_u16(SIGDET_TAG_PCPM_MAX_START_SOUND, 400);
        board->set_pcpm_table(5, c.countFirst ? std::vector<Bytes>{count, tones, sound}
                                              : std::vector<Bytes>{tones, sound, count});
        PcpmBoardTable b;
        std::memset(&b, 0x5A, sizeof(b));
        ASSERT_EQ(get_driver_table(line, &b, 5), 0);
        EXPECT_EQ(b.Table.TableSize, std::min<int>(c.count, 16));
        EXPECT_EQ(b.Table.MaxStartSound, 400);
        for (int r = 0; r < 16; ++r)
            EXPECT_EQ(b.Table.Tones[r].ToneId, r < c.kept ? 7 + r : 0) << "row " << r;
    }
}

TEST_F(ToneTableBoard, SecondSaveIsRefusedAndKeepsTheFirst)
{
    board->set_pcpm_table(2, {ScriptedDevice::tag_u8(SIGDET_TAG_PCPM_TONE_COUNT, 1)});
    ASSERT_EQ(save_driver_table(line, 2), 0);
    EXPECT_EQ(st().PCPMtabSaved, 1);
    // The board's table changes from 1 tone to 9 between the two saves, so a TableSize of 1 below
    // proves that the refused save did not overwrite the first.
    board->set_pcpm_table(2, {ScriptedDevice::tag_u8(SIGDET_TAG_PCPM_TONE_COUNT, 9)});
    EXPECT_EQ(save_driver_table(line, 2), 1);
    EXPECT_EQ(st().SaveTables[2].Table.TableSize, 1);
    EXPECT_EQ(save_driver_table(line, 11), 1);
    // Refusing a bad table number must not release the table that is held; the flag stays 1.
    EXPECT_EQ(restore_driver_table(line, 11), 1);
    EXPECT_EQ(st().PCPMtabSaved, 1);
}

// A failed write-back leaves the held table as it was read: the next
// attempt sends the same words.
TEST_F(ToneTableBoard, FailedThenGoodRestoreSendsTheOriginalWords)
{
    // Rows are swapped to wire order for a load. If that were done in the held copy itself, a
    // second attempt would swap them back and send the wrong words, so the test makes the first
    // attempt fail and then compares the board's table with the original.
    ASSERT_EQ(ZV_LoadPCPMtable(golden_file().c_str()), 0);
    ASSERT_EQ(ZV_InstallNewPCPMtable(line, 2), 0);
    const std::vector<Bytes> original = board->pcpm_table(2);
    ASSERT_EQ(save_driver_table(line, 2), 0);
    // Replaces the board's table, so that the final comparison can succeed through the write-back
    // alone.
    board->set_pcpm_table(2, {ScriptedDevice::tag_u8(SIGDET_TAG_PCPM_TONE_COUNT, 0)});  // a test table
    board->set_pcpm_loads(false);
    EXPECT_EQ(restore_driver_table(line, 2), 1);
    EXPECT_EQ(st().PCPMtabSaved, 1);
    board->set_pcpm_loads(true);
    EXPECT_EQ(restore_driver_table(line, 2), 0);
    EXPECT_EQ(st().PCPMtabSaved, 0);
    EXPECT_EQ(board->pcpm_table(2), original);
    // With nothing held, a restore counts as done and returns 0, unlike one for a bad table
    // number, which returns 1.
    EXPECT_EQ(restore_driver_table(line, 2), 0);  // nothing held
}

// With no qualifying module nothing is installed and the result is 0.
TEST_F(ToneTableBoard, InstallToEveryModuleWithoutAModule)
{
    ASSERT_EQ(ZV_LoadPCPMtable(golden_file().c_str()), 0);
    EXPECT_EQ(ZV_InstallLibTableToVPDriver(1), 0);
    EXPECT_TRUE(loads().empty());
}


// ---- Raw samples and tone learning

TEST_F(ToneTableBoard, BlipNamesTheFiltersOfItsSlots)
{
    // The low four bits of a blip pick one filter slot and the next four another. In 0x8021 these
    // are slots 1 and 2, so 440 goes into the low half of the result and 350 into the high half:
    // 350 * 65536 + 440 = 22938040.
    PcpmFilter2_s bank;
    std::memset(&bank, 0, sizeof(bank));
    bank.Freq[1] = 440;
    bank.Freq[2] = 350;
    // A pipe serves as the log, so the written text can be read back. The calls given -1 as
    // descriptor write nothing, which is why two lines are expected from four calls.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_EQ(decode_blip({0x8021, 1}, fds[1], false, line, bank, true, nullptr), int32_t(440 | 350 << 16));
    EXPECT_EQ(decode_blip({0x0000, 1}, fds[1], false, line, bank, false, nullptr), 0);
    EXPECT_EQ(decode_blip({0x080D, 1}, -1, false, line, bank, true, nullptr), 0);  // slot 13 is no filter
    EXPECT_EQ(decode_blip({0x0801, 0}, -1, false, line, bank, true, nullptr), 440);
    ::close(fds[1]);
    char text[64] = {};
    ASSERT_GT(::read(fds[0], text, sizeof(text) - 1), 0);
    ::close(fds[0]);
    EXPECT_STREQ(text, "0350 0440 1\n-001 -001 1\n");
    // The last sample decoded, {0x0801, 0}, stays in the learning state. This is checked before
    // the call with the bad descriptor below.
    EXPECT_EQ(st().learn.Blip, 0x0801);
    EXPECT_EQ(st().learn.WideBand, 0);
    EXPECT_EQ(decode_blip({0x0801, 1}, 12345, false, line, bank, true, nullptr), -1024);  // no such descriptor
}

// A frequency buffer of fewer than six words is passed over like an event
// of another kind; the next one is read.
TEST_F(ToneTableBoard, ShortFrequencyBufferIsPassedOver)
{
    // Ten bytes are five words, one short of the six needed. Had this buffer been taken, the first
    // entry would be 0x1111 instead of 0x0801.
    board->feed_report({ScriptedDevice::tag(SIGDET_TAG_PCPM_DSP_FREQ_BUFFER, 0x01, Bytes(10, 0x11))});
    const uint16_t blips[5] = {0x0801, 0, 0x8010, 0, 0};
    const bool wide[5] = {true, false, true, false, false};
    board->feed_report({VB::freq_buffer(blips, wide)});
    RawAutoBatch b;
    ASSERT_EQ(get_raw_auto_samples(line, &b), 0);
    ASSERT_EQ(b.count, 5u);
    EXPECT_EQ(b.entry[0].blip, 0x0801);
    EXPECT_EQ(b.entry[0].wideband, 1);
    EXPECT_EQ(b.entry[1].wideband, 0);
    EXPECT_EQ(b.entry[2].blip, 0x8010);
    EXPECT_EQ(b.entry[2].wideband, 1);
    // Both buffers are used up by now, so the call ends with 12 instead of giving the old batch
    // again.
    EXPECT_EQ(get_raw_auto_samples(line, &b), 12);  // nothing more comes
}

// The single samples fall on 435, 440 and 445 ten times each, evenly about 440, so they widen the
// lower peak without moving its centre. The 480 of the pair has to come out as a second peak.
TEST_F(ToneTableBoard, HistogramPeaks)
{
    Histogram h;
    ASSERT_TRUE(histogram_make(&h, 5, 280, 1720));
    for (int i = 0; i < 30; ++i) {
        detected(&h, 440 | 480u << 16);
        sample_point(&h, 435 + (i % 3) * 5);
    }
    double peaks[3], widths[3];
    ASSERT_EQ(sample_peaks(h, 0.24, 0.046, peaks, widths, true, 0), 2);
    EXPECT_NEAR(peaks[0], 440, 0.01);
    EXPECT_NEAR(peaks[1], 480, 0.01);
    histogram_free(&h);
    // A tolerance of 4 for a time of 31, the same distance as between OffTime1 31 and its limits
    // 27 and 35 in the busy tone test below.
    EXPECT_EQ(calcu(31, 1.0 / 665), 4);
}

// Runs the learning on table 2 against a scripted tone. The tone is set first, because the
// sampling happens inside ZV_ProgramZumeEntry; the status goes out through the pointer, as the
// entry is the return value.
class ToneLearning : public ToneTableBoard {
protected:
    ZumeEntry learn(const VB::BlipTone &tone, int *status, ZV_ToneCallback cb = nullptr, int verify = 0)
    {
        board->set_blip_tone(tone);
        ZumeEntry z;
        *status = ZV_ProgramZumeEntry(&z, 2, line, -1, 0, verify, 0, 0, 0, 0, cb);
        return z;
    }
};

// On and off are both 33 samples, yet the off time is 31 and the on time 29: when frequencies were
// found the on time is taken 2 shorter. The limits lie 4 to each side, 27 to 35 for the off time
// in Seg[1] and 25 to 33 for the on time in Seg[0].
TEST_F(ToneLearning, FrequenciesAndCadenceOfABusyTone)
{
    VB::BlipTone t;
    t.freq1 = 440;
    t.freq2 = 480;
    t.cadence = {33, 33};  // 0.5 s on, 0.5 s off
    int status = -1;
    const ZumeEntry z = learn(t, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(z.Tone1.Seg[0].Freq1, 440);
    EXPECT_EQ(z.Tone1.Seg[0].Freq2, 480);
    EXPECT_EQ(z.OffTime1, 31);
    EXPECT_EQ(z.Tone1.Seg[1].MinOn, 27);
    EXPECT_EQ(z.Tone1.Seg[1].MaxOn, 35);
    EXPECT_EQ(z.OnTime1, 29);
    EXPECT_EQ(z.Tone1.Seg[0].MinOn, 25);
    EXPECT_EQ(z.Tone1.Seg[0].MaxOn, 33);
    EXPECT_EQ(z.CadenceOnly, 0);
    EXPECT_EQ(z.Kind, 2);
    EXPECT_EQ(z.Tone1.Type & PCPM_TYPE_PAIRED, 0);
    // the sampling ran in the automatic mode and ended
    bool auto_mode = false;
    // One start in mode 4 is enough, whatever other detection starts were sent; the find() test
    // comes first because a start may lack the mode tag.
    for (const BoardCommand &c : board->sent(TOVK_FAC_SIG_DET, TOVK_VERB_START))
        if (c.specifier == SIGDET_MODE_CALL_PROGRESS_DETECT && c.find(SIGDET_TAG_PCPM_MODE) != nullptr)
            auto_mode = auto_mode || c.find(SIGDET_TAG_PCPM_MODE)->as_int() == 4;
    EXPECT_TRUE(auto_mode);
    EXPECT_FALSE(board->sent(TOVK_FAC_SIG_DET, TOVK_VERB_FINISH).empty());
    // the board's table 2 (empty) is written back last
    const auto l = loads();
    // Table 2 is empty on the scripted board, so a tone count of 0 in the last load marks the
    // write-back, not a table loaded for the learning.
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back().find(SIGDET_TAG_PCPM_TONE_COUNT)->as_int(), 0);
}

// The off times 20 and 60 are too far apart for one row: they are learnt as 19 and 57, each with a
// row of its own, while the on time and the frequencies are shared by both.
TEST_F(ToneLearning, AlternatingOffTimesGiveAPair)
{
    VB::BlipTone t;
    t.freq1 = 440;
    t.freq2 = 480;
    t.cadence = {33, 20, 33, 60};
    int status = -1;
    const ZumeEntry z = learn(t, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(z.Tone1.Type & PCPM_TYPE_PAIRED, 0);
    EXPECT_EQ(z.OffTime1, 19);
    EXPECT_EQ(z.OffTime2, 57);
    EXPECT_EQ(z.OnTime2, z.OnTime1);
    EXPECT_EQ(z.Tone2.Seg[0].MinOn, z.Tone1.Seg[0].MinOn);
    EXPECT_EQ(z.Tone2.Seg[0].Freq1, 440);  // the pair's second row takes the frequencies
}

// The tone has a rhythm but no frequencies. Its on time stays 31 for 33 samples, against 29 in the
// busy tone test, and Kind is 1 instead of 2.
TEST_F(ToneLearning, NoFrequencyGivesCadenceOnly)
{
    VB::BlipTone t;
    t.cadence = {33, 33};
    int status = -1;
    const ZumeEntry z = learn(t, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(z.Tone1.Seg[0].Freq1, 0);
    EXPECT_EQ(z.CadenceOnly, 1);
    EXPECT_EQ(z.Kind, 1);
    EXPECT_EQ(z.OnTime1, 31);  // not shortened
}

// A nonzero result asks the library to stop, here at the first call.
int stop_at_once(int, int, int) { return 1; }

TEST_F(ToneLearning, CallbackStopDuringTheFrequencyScan)
{
    VB::BlipTone t;
    t.freq1 = 440;
    t.cadence = {33, 33};
    int status = -1;
    (void)learn(t, &status, stop_at_once);
    // The parts add up to 0x3001. Stopping early must still write the board's table back and
    // release the held copy, as checked below.
    EXPECT_EQ(status, 1 | 0x1000 | 0x2000);
    const auto l = loads();
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back().find(SIGDET_TAG_PCPM_TONE_COUNT)->as_int(), 0);  // written back
    EXPECT_EQ(st().PCPMtabSaved, 0);
}

TEST_F(ToneLearning, BoardTableAlreadyHeld)
{
    ASSERT_EQ(ZV_LoadPCPMtable(golden_file().c_str()), 0);
    // Set by hand to act as if a board table were already held. Learning needs to hold one itself,
    // and a second save would lose the first, so it ends with 3.
    st().PCPMtabSaved = 1;
    int status = -1;
    (void)learn(VB::BlipTone{}, &status);
    EXPECT_EQ(status, 3);
}

// A steady sound has no segment ends: the cadence scan gives up after 60 s
// of samples instead of waiting for ever.
TEST_F(ToneLearning, SteadySoundEndsTheCadenceScan)
{
    VB::BlipTone t;
    t.freq1 = 440;
    int status = -1;
    (void)learn(t, &status);
    // 768 is 0x300, so the status is 0x2300. FreqScanDone shows that the frequency scan had
    // finished and that it was the cadence scan that gave up.
    EXPECT_EQ(status, 768 | 0x2000);
    EXPECT_TRUE(st().FreqScanDone);
}

// ---- Test runs

TEST_F(ToneTableBoard, TestRunRefusals)
{
    int code = 0;
    char name[42];
    // The missing table is reported first, with 11; once a table is loaded, table numbers 0 and 11
    // give 5 and a null code pointer gives 2. None of these calls may send a command.
    EXPECT_EQ(ZV_TestRunPCPMtable(1, line, -1, 0, 0, nullptr, &code, name), 11);
    ASSERT_EQ(ZV_LoadPCPMtable(golden_file().c_str()), 0);
    EXPECT_EQ(ZV_TestRunPCPMtable(0, line, -1, 0, 0, nullptr, &code, name), 5);
    EXPECT_EQ(ZV_TestRunPCPMtable(11, line, -1, 0, 0, nullptr, &code, name), 5);
    EXPECT_EQ(ZV_TestRunPCPMtable(1, line, -1, 0, 0, nullptr, nullptr, name), 2);
    EXPECT_EQ(ZV_TestRunPCPMtableEx(11, line, 0, 0, 0, 0, &code, name), 5);
    EXPECT_TRUE(board->commands().empty());
}

// Test runs need a loaded master table, so each test starts from the golden file and may then
// change its thresholds. run() uses table 3 without a log or a callback.
class TestRun : public ToneTableBoard {
protected:
    void SetUp() override
    {
        ToneTableBoard::SetUp();
        ASSERT_EQ(ZV_LoadPCPMtable(golden_file().c_str()), 0);
    }
    int run(const VB::BlipTone &tone, int adjust, int *code, char *name)
    {
        board->set_blip_tone(tone);
        return ZV_TestRunPCPMtable(3, line, -1, 0, adjust, nullptr, code, name);
    }
    // A steady 440 and 480 Hz sound during which the board itself reports a call-progress value
    // and the index of a table row.
    static VB::BlipTone reported(uint8_t value, uint8_t index)
    {
        VB::BlipTone t;
        t.freq1 = 440;
        t.freq2 = 480;
        t.report_after = 60;
        t.value = value;
        t.index = index;
        return t;
    }
};

struct ReportCase {
    const char *name;
    uint8_t value, index;
    const char *text;
};

class TestRunReport : public TestRun, public ::testing::WithParamInterface<ReportCase> {};

// The code handed back is the reported value in each case, even where the text says that the tone
// was not identified.
TEST_P(TestRunReport, ReportIsClassified)
{
    int code = -1;
    char name[42] = {};
    const int status = run(reported(GetParam().value, GetParam().index), 0, &code, name);
    // the report carries no detection type: no tone is accepted directly
    EXPECT_EQ(status, 0x1000);
    EXPECT_EQ(code, GetParam().value);
    EXPECT_STREQ(name, GetParam().text);
    const auto starts = board->sent(TOVK_FAC_SIG_DET, TOVK_VERB_START);
    // The flag is assigned, not collected, so the last detection start decides: it must ask for
    // mode 3 and for table 3, the one just installed.
    bool plain = false;
    for (const BoardCommand &c : starts)
        if (c.specifier == SIGDET_MODE_CALL_PROGRESS_DETECT)
            plain = c.find(SIGDET_TAG_PCPM_MODE)->as_int() == 3 && c.find(SIGDET_TAG_PCPM_TABLE_NUM)->as_int() == 3;
    EXPECT_TRUE(plain);
}

// The text depends on value and index together: value 7 with row 1 gives that row's name, with row
// 20 it names nothing. Value 10 means answered although its index is also 1.
INSTANTIATE_TEST_SUITE_P(Reports, TestRunReport,
                         ::testing::Values(ReportCase{"ToneOfTheRow", 7, 1, "Ringback"},
                                           ReportCase{"RowPastTheTable", 7, 20, "(TONE NOT INDENTIFIED [0])"},
                                           ReportCase{"Code9", 9, 1, "(TONE NOT INDENTIFIED [0])"},
                                           ReportCase{"Answered", 10, 1, "(CALL ANSWERED [0])"}),
                         [](const auto &info) { return std::string(info.param.name); });

// With adjust 0 the run reports through 0x2000 that a change would help, but leaves MinEnergy at
// 3.
TEST_F(TestRun, CheckModeFindsAnAdjustmentAndKeepsTheThresholds)
{
    st().MstrPCPM.Filter.MinEnergy = 3;
    VB::BlipTone t = reported(7, 0);
    t.reason2 = 1;  // below the minimum energy
    int code = 0;
    char name[42];
    EXPECT_EQ(run(t, 0, &code, name), 0x2000 | 0x1000);
    EXPECT_EQ(st().MstrPCPM.Filter.MinEnergy, 3);
}

TEST_F(TestRun, AdjustModeHalvesTheMinimumEnergy)
{
    st().MstrPCPM.Filter.MinEnergy = 3;
    VB::BlipTone t = reported(7, 0);
    t.reason2 = 1;
    int code = 0;
    char name[42];
    EXPECT_EQ(run(t, 1, &code, name), 0x2000 | 0x1000);
    // Half of 3 is 1.5 and the stored result is 2, not the 1 that integer division would give.
    EXPECT_EQ(st().MstrPCPM.Filter.MinEnergy, 2);
    // one adjustment: two installs of the table
    EXPECT_EQ(loads().size(), 3u);  // two installs and the write-back
}

TEST_F(TestRun, AdjustModeGivesUpAfter40Attempts)
{
    st().MstrPCPM.Filter.Twist = 65535;  // room for more than 40 scalings
    VB::BlipTone t = reported(7, 0);
    t.alternate = true;  // the frequency keeps changing: the thresholds are scaled each time
    t.report_after = 100;
    int code = 0;
    char name[42];
    EXPECT_EQ(run(t, 1, &code, name), 0x4000 | 0x1000);
    EXPECT_EQ(st().MstrPCPM.Filter.Twist, 65535);  // restored
    // The first install and one after each of the 40 adjustments make 41; the write-back of the
    // board's table is the 42nd load.
    EXPECT_EQ(loads().size(), 42u);                // 41 installs and the write-back
}

TEST_F(TestRun, SilentBoardRefusesTheInstall)
{
    board->set_blip_tone(VB::BlipTone{});
    board->set_silent(true);
    int code = 0;
    char name[42];
    // the table load is not answered: 516 mapped by its low byte 4
    EXPECT_EQ(ZV_TestRunPCPMtable(3, line, -1, 0, 0, nullptr, &code, name), (516 & 0xF00) | 9);
}

TEST_F(TestRun, BoardBasedRunReportsIndex255)
{
    // The report is queued before the run, so it is already waiting when the detection starts.
    // Index 255 gives the error text, yet the status stays 0 and the value 7 is still handed out.
    board->feed_report({VB::cp_value(7), ScriptedDevice::tag_u8(SIGDET_TAG_PCPM_VALUE_INDEX, 255)});
    int code = 0;
    char name[42] = {};
    EXPECT_EQ(ZV_TestRunPCPMtableEx(3, line, 0, 0, 0, 0, &code, name), 0);
    EXPECT_STREQ(name, "Internal Error. Contact Technical Support");
    EXPECT_EQ(code, 7);
    bool mode2 = false;
    for (const BoardCommand &c : board->sent(TOVK_FAC_SIG_DET, TOVK_VERB_START))
        if (c.specifier == SIGDET_MODE_CALL_PROGRESS_DETECT)
            mode2 = c.find(SIGDET_TAG_PCPM_MODE)->as_int() == 2;
    EXPECT_TRUE(mode2);
}

// The same value and index name a tone in a sampled run. Here, without a detection type, the text
// says that none was detected and the code becomes 0; starting it at -1 shows that it was written.
TEST_F(TestRun, BoardBasedRunWithoutADetectionType)
{
    board->feed_report({VB::cp_value(7), ScriptedDevice::tag_u8(SIGDET_TAG_PCPM_VALUE_INDEX, 1)});
    int code = -1;
    char name[42] = {};
    EXPECT_EQ(ZV_TestRunPCPMtableEx(3, line, 0, 0, 0, 0, &code, name), 0);
    EXPECT_STREQ(name, "No tone detected [0]");
    EXPECT_EQ(code, 0);
}

TEST_F(TestRun, BoardBasedRunWhoseInstallFails)
{
    // No filter covers 1000 Hz, so the install fails before a load is sent. The run turns this
    // into 4 and must not start a detection on a table that the board does not have.
    st().MstrTones[1].Seg[0].Freq1 = 1000;
    int code = 0;
    char name[42];
    EXPECT_EQ(ZV_TestRunPCPMtableEx(3, line, 0, 0, 0, 0, &code, name), 4);
    for (const BoardCommand &c : board->sent(TOVK_FAC_SIG_DET, TOVK_VERB_START))
        EXPECT_NE(c.specifier, uint32_t(SIGDET_MODE_CALL_PROGRESS_DETECT));
}

// The board's rows hold just a type and the ids 1 to 3. The names, and the on time of 31 in row 2,
// therefore cannot come from the rows and must be filled in by the save.
TEST_F(ToneTableBoard, DefaultFileOfAThreeRowBoardTable)
{
    Bytes rows(3 * 20, 0);
    rows[1] = 0x04;  // row 0 terminating (big-endian Type)
    for (int r = 0; r < 3; ++r)
        rows[r * 20 + 18] = uint8_t(r + 1);
    board->set_pcpm_table(5, {ScriptedDevice::tag_u8(SIGDET_TAG_PCPM_TONE_COUNT, 3),
                              ScriptedDevice::tag(SIGDET_TAG_PCPM_TONE, 0x04, rows)});
    const std::string p = file("default.tbl").string();
    ASSERT_EQ(ZV_SaveDefaultToneTable(5, line, p.c_str()), 0);
    PcpmFileImage img;
    // Loading the file again checks what was really written, not what the library still has in
    // memory.
    ASSERT_EQ(RwLoadToneTable(p.c_str(), &img), 0);
    EXPECT_EQ(img.ToneCount, 3);
    EXPECT_STREQ(img.ToneInfo[0].Name, "Fast busy A");
    EXPECT_STREQ(img.ToneInfo[2].Name, "Busy");
    EXPECT_EQ(img.ToneInfo[0].Terminating, 1);
    EXPECT_EQ(img.ToneInfo[2].OnTime, 31);
    EXPECT_EQ(img.Table.Tones[2].ToneId, 3);
}

}  // namespace
}  // namespace pyrn::testing
