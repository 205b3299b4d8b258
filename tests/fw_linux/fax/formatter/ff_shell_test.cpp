// The formatter's shell: the FF_ operations and what they queue, binding
// and releasing channels, the pass and its dispatcher, resets through each
// queue, and the reports the fax facility gets (none lost when its queue
// is full), with the fax facility's queue a small test queue read here.
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "faxfac.h"
#include "ff_channel.h"
#include "ff_text.h"

namespace {

// The four words of a facility message that the tests compare. reports() checks the source word in
// front of them and drops the two words behind them, so a difference in those last two goes unseen
// by a comparison of Reports.
struct Report {
    uint16_t faxChannel, kind, a0, a1;
    bool operator==(const Report &o) const
    {
        return faxChannel == o.faxChannel && kind == o.kind && a0 == o.a0 && a1 == o.a1;
    }
};

// googletest finds this by the argument's namespace and prints mismatched reports with it; without
// it a failure would show raw bytes.
std::ostream &operator<<(std::ostream &os, const Report &r)
{
    return os << "{fax " << r.faxChannel << " kind " << r.kind << " " << r.a0 << " " << r.a1 << "}";
}

class FFShell : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(OSS_InitQueues(16), 0); }

    void SetUp() override
    {
        // The queue must exist before the shell is handed its id as the place to send reports.
        ASSERT_EQ(OSS_CreateQueue("ffrep", 64, ZQ_MSG_SIZE, 0, &q), 0);
        ASSERT_EQ(FFShellInit(4, q), 0);
        // The selector outlives a fixture, so it is put back to a known value whatever an earlier
        // test left in it.
        FFSetWhichIntFormat(0);
    }
    void TearDown() override { OSS_DestroyQueue(q); }

    // Drains the queue without waiting. A second call therefore returns just what was sent since
    // the first, and comparing the result with a whole vector also proves that nothing extra was
    // reported.
    std::vector<Report> reports()
    {
        std::vector<Report> v;
        for (int guard = 0; guard < 1000; guard++) {
            uint8_t m[ZQ_MSG_SIZE];
            int len = 0;
            if (OSS_RecMessageNowait(q, m, sizeof m, &len) != 0)
                break;
            // Seven 16-bit words are 14 bytes; copying them out avoids reading the byte buffer
            // through a pointer of another type.
            uint16_t w[7];
            memcpy(w, m, sizeof w);
            EXPECT_EQ(w[0], ZQ_SRC_FORMATTER);
            v.push_back({w[1], w[2], w[3], w[4]});
        }
        return v;
    }

    // The command at the head of a queue, decoded.
    static bool head(uint32_t fax, int which, FFCmd *cmd)
    {
        LdiEntry e;
        // This looks at the entry and leaves it queued. A test that wants the one behind it has to
        // call _ldiRemoveFromQ or run a pass.
        if (_ldiWorkFromQ(fax, which, &e) != LDI_COMMAND)
            return false;
        // Clearing first makes the parameters a short command does not carry read as zero. The
        // copy takes two bytes per queued word, so a command must not be longer than FFCmd.
        memset(cmd, 0, sizeof *cmd);
        memcpy(cmd, e.words, e.wordCount * 2u);
        return true;
    }

    static void pass(int n = 1)
    {
        for (int i = 0; i < n; i++)
            FFChannelPass();
    }

    OSS_QueueId q = 0;
};

// Reads the parameter bytes as the struct the caller names. Nothing ties T to the command's type,
// so the caller must pick the one that belongs to it.
template <class T> T paramsOf(const FFCmd &c)
{
    T t;
    memcpy(&t, c.params, sizeof t);
    return t;
}

// No channel is bound and no pass runs here, so the commands stay in their queues exactly as the
// FF_ calls built them.
TEST_F(FFShell, FormatCommandsMapTheHostCodings)
{
    struct Case {
        int coding, bitOrder;
        // Host codings 5 and 255 both become 11 and force bit order 1 although the host gives 0; 6
        // becomes 8, while 9 and -1 fall back to 0. A nonzero bit order is reduced to 1, as the 8
        // in the third row shows.
        uint32_t wantCoding, wantBitOrder;
    } cases[] = {{0, 0, 0, 0}, {2, 1, 2, 1}, {4, 8, 4, 1}, {5, 0, 11, 1}, {6, 0, 8, 0},
                 {9, 0, 0, 0}, {255, 0, 11, 1}, {-1, 0, 0, 0}};
    const int fax = 3;
    for (const Case &c : cases) {
        ASSERT_EQ(FF_FormatCmd(fax, 1, 7, c.coding, 1, 2, 16, c.bitOrder, 0), 1);
        FFCmd cmd;
        ASSERT_TRUE(head(fax, LDI_INPUT_Q, &cmd));
        _ldiRemoveFromQ(fax, LDI_INPUT_Q);
        FFStreamFormatParams p = paramsOf<FFStreamFormatParams>(cmd);
        EXPECT_EQ(cmd.type, uint32_t(FF_CMD_STREAM_FORMAT));
        EXPECT_EQ(p.coding, c.wantCoding) << c.coding;
        EXPECT_EQ(p.bitOrder, c.wantBitOrder) << c.coding;
        EXPECT_EQ(p.alignEol, 1u);
        EXPECT_EQ(p.badLineTreat, 0u) << "treatment 7 becomes 0";
        EXPECT_EQ(p.direction, 1u);

        // The strip command keeps the bit order it is given.
        ASSERT_EQ(FF_StripCmd(fax, c.coding, 0, 1, 0, 0, 3, 4, 26, 2, 10), 1);
        ASSERT_TRUE(head(fax, LDI_INPUT_Q, &cmd));
        _ldiRemoveFromQ(fax, LDI_INPUT_Q);
        FFStripFormatParams s = paramsOf<FFStripFormatParams>(cmd);
        EXPECT_EQ(s.coding, c.wantCoding) << c.coding;
        // For codings 5 and 255 this differs from the stream and page commands: the strip command
        // takes over their new coding but not the forced bit order.
        EXPECT_EQ(s.bitOrder, 0u) << c.coding;

        ASSERT_EQ(FF_PageCmd(fax, c.coding, 0, 1, 0, c.bitOrder, 1, 1, 0, 5, 6, 700, 1), 1);
        EXPECT_TRUE(_ldiCheckQEmpty(fax, LDI_INPUT_Q)) << "asynchronous: the priority queue";
        ASSERT_TRUE(head(fax, LDI_PRIORITY_Q, &cmd));
        _ldiRemoveFromQ(fax, LDI_PRIORITY_Q);
        FFPageFormatParams pg = paramsOf<FFPageFormatParams>(cmd);
        EXPECT_EQ(pg.coding, c.wantCoding);
        EXPECT_EQ(pg.bitOrder, c.wantBitOrder);
        EXPECT_EQ(pg.minLength, 700);
    }
    // Treatment 2 goes through unchanged, where 7 was replaced above.
    EXPECT_EQ(FF_FormatCmd(fax, 0, 2, 0, 0, 0, 0, 0, 0), 1);
    FFCmd cmd;
    ASSERT_TRUE(head(fax, LDI_INPUT_Q, &cmd));
    EXPECT_EQ(paramsOf<FFStreamFormatParams>(cmd).badLineTreat, 2u);
}

// Slots 0 to 7 and 255 are accepted, while 8 and -1 are refused before anything is queued. No pass
// runs, so the queues can only fill and their limits can be counted exactly.
TEST_F(FFShell, GoCommandChecksTheFontSlotAndTheQueue)
{
    const int fax = 2;
    EXPECT_EQ(FF_GoCmd(fax, 3, 8, 0, 0), 0);
    EXPECT_EQ(FF_GoCmd(fax, 3, -1, 0, 0), 0);
    EXPECT_TRUE(_ldiCheckQEmpty(fax, LDI_INPUT_Q)) << "a refused slot queues nothing";
    EXPECT_EQ(FF_GoCmd(fax, 3, 255, 0, 0), 1);
    for (int slot = 0; slot <= 7; slot++)
        EXPECT_EQ(FF_GoCmd(fax, 3, slot, 0, 0), 1) << slot;
    // 9 of 15 slots taken; the queue fills and refuses the 16th.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(FF_EOSCmd(fax), 1);
    EXPECT_EQ(FF_GoCmd(fax, 0, 0, 1, 0), 0) << "a go the queue did not take answers 0";
    // Asynchronous: the priority queue (12 usable).
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(FF_GoCmd(fax, 1, 0, i, 1), 1) << i;
    // The thirteenth asynchronous go finds the priority queue full and is refused like the
    // sixteenth synchronous command, so each queue has its own limit.
    EXPECT_EQ(FF_GoCmd(fax, 1, 0, 12, 1), 0);
}

TEST_F(FFShell, AcquisitionBindsRecordsAndSetsTheSelector)
{
    struct Case {
        uint32_t mode;
        // Mode 4 sets the selector to 1, 8 sets it to 2 and both together (12) set it to 0, while
        // 16 keeps the 2 it finds. The low bits give the report level: 8 | 3 yields selector 2 and
        // level 3.
        uint32_t selectorBefore, selectorAfter;
        uint32_t level;
    } cases[] = {{4, 0, 1, 0}, {16, 2, 2, 0}, {8 | 3, 0, 2, 3}, {12, 1, 0, 0}, {1, 2, 0, 1}};
    int fax = 2;
    for (const Case &c : cases) {
        FFSetWhichIntFormat(c.selectorBefore);
        uint32_t idx = FF_AcquireFFResource(fax, c.mode);
        // SetUp made four records and the fax channels start at 2, so fax 6 is the first to find
        // none left. The loop ends there, as there is no record whose fields could be compared.
        if (fax - 2 >= 4) {
            EXPECT_EQ(idx, FF_NO_CHANNEL) << "no record free";
            break;
        }
        EXPECT_EQ(idx, uint32_t(fax - 2)) << "records are taken in index order";
        EXPECT_EQ(FaxToFF[fax], idx);
        EXPECT_EQ(FFChannelOf(idx)->faxChannel, uint32_t(fax));
        EXPECT_EQ(FFChannelOf(idx)->reportLevel, c.level) << c.mode;
        EXPECT_EQ(FFWhichIntFormat(), c.selectorAfter) << c.mode;
        fax++;
    }
    // A refused channel must also stay unbound in the map, or later commands for it would reach a
    // record that belongs to another channel.
    EXPECT_EQ(FF_AcquireFFResource(9, 0), FF_NO_CHANNEL);
    EXPECT_EQ(FaxToFF[9], FF_NO_CHANNEL);
}

TEST_F(FFShell, ReleaseUnbindsAndReports)
{
    const int fax = 5;
    uint32_t idx = FF_AcquireFFResource(fax, 0);
    ASSERT_EQ(idx, 0u);
    ASSERT_EQ(FF_ReleaseFFResource(fax), 1);
    // The release is carried out by the pass, so the binding is checked after it.
    pass();
    EXPECT_EQ(FaxToFF[fax], FF_NO_CHANNEL);
    EXPECT_EQ(FFChannelOf(idx)->faxChannel, FF_NO_CHANNEL);
    // The report still names fax 5 although the record no longer does.
    EXPECT_EQ(reports(), (std::vector<Report>{{fax, 1, 0, 0}}));
    // The record is the next one acquired.
    EXPECT_EQ(FF_AcquireFFResource(7, 0), idx);
    // A command for a fax channel with no bound record is dropped silently.
    FF_ResetCmd(6, 1);
    pass();
    // The same case once more without the queues: the handler is called directly for a fax channel
    // that has no record.
    FFCmd cmd = {};
    cmd.type = FF_CMD_RESET;
    ffProcessCommand(&cmd, 6, q, 1);
    EXPECT_TRUE(reports().empty());
}

TEST_F(FFShell, ResetThroughEachQueue)
{
    const int fax = 4;
    ASSERT_NE(FF_AcquireFFResource(fax, 0), FF_NO_CHANNEL);
    uint8_t data[4];
    // The caller value travels with the data entry, which lets the test tell later which of the
    // entries survived.
    auto give = [&](uint32_t value) { EXPECT_EQ(FF_SendData(fax, data, 32, value, 0, 0), 1); };
    // Through the input queue: the data behind the reset go up to the next
    // command, which stays and runs; the data behind that command stay.
    FF_ResetCmd(fax, 0);
    give(1);
    give(2);
    EXPECT_EQ(FF_HeaderCmd(fax, 0, 1, "x", 1, 0), 1);
    give(3);
    EXPECT_EQ(FF_ReceiveData(fax, data, 32, 4, 0, 0), 1);
    pass();
    LdiEntry e;
    ASSERT_EQ(_ldiWorkFromQ(fax, LDI_INPUT_Q, &e), LDI_DATA);
    EXPECT_EQ(e.callerValue, 3u);
    _ldiRemoveFromQ(fax, LDI_INPUT_Q);
    EXPECT_TRUE(_ldiCheckQEmpty(fax, LDI_INPUT_Q));
    EXPECT_TRUE(_ldiCheckQEmpty(fax, LDI_OUTPUT_Q));
    // Kind 2 answers the reset and kind 4 the header that ran after it in the same pass. Entries 1
    // and 2 went with the reset, and 3 was left behind the header.
    EXPECT_EQ(reports(), (std::vector<Report>{{fax, 2, 0, 0}, {fax, 4, 0, 0}}));
    EXPECT_STREQ(FFChannelOf(FaxToFF[fax])->plan.header, "x");

    // Through the priority queue: the whole input queue goes, commands too.
    give(5);
    EXPECT_EQ(FF_HeaderCmd(fax, 0, 1, "y", 1, 0), 1);
    give(6);
    EXPECT_EQ(FF_ReceiveData(fax, data, 32, 7, 0, 0), 1);
    FF_ResetCmd(fax, 1);
    pass();
    EXPECT_TRUE(_ldiCheckQEmpty(fax, LDI_INPUT_Q));
    EXPECT_TRUE(_ldiCheckQEmpty(fax, LDI_OUTPUT_Q));
    EXPECT_EQ(reports(), (std::vector<Report>{{fax, 2, 0, 0}}));
    EXPECT_STREQ(FFChannelOf(FaxToFF[fax])->plan.header, "x") << "the header behind the reset never ran";
    EXPECT_EQ(FFChannelOf(FaxToFF[fax])->state, 0u);
}

// Both calls queue the same end of stream command, and each one stops the channel's work for that
// pass. The header behind them therefore needs a third pass before it runs and reports.
TEST_F(FFShell, EndOfStreamEndsThePassForItsChannel)
{
    const int fax = 3;
    ASSERT_NE(FF_AcquireFFResource(fax, 0), FF_NO_CHANNEL);
    ASSERT_EQ(FF_EOSCmd(fax), 1);
    ASSERT_EQ(FF_EndStream(fax), 1);
    ASSERT_EQ(FF_HeaderCmd(fax, 1, 2, "foot", 4, 0), 1);
    pass();
    FFCmd cmd;
    ASSERT_TRUE(head(fax, LDI_INPUT_Q, &cmd));
    EXPECT_EQ(cmd.type, uint32_t(FF_CMD_EOS)) << "the second end of stream waits for the next pass";
    pass();
    ASSERT_TRUE(head(fax, LDI_INPUT_Q, &cmd));
    EXPECT_EQ(cmd.type, uint32_t(FF_CMD_HEADER));
    EXPECT_TRUE(reports().empty());
    pass();
    EXPECT_EQ(reports(), (std::vector<Report>{{fax, 4, 0, 0}}));
    EXPECT_STREQ(FFChannelOf(FaxToFF[fax])->plan.footer, "foot");
}

TEST_F(FFShell, CommandHandlersKeepTheirLimits)
{
    const int fax = 2;
    uint32_t idx = FF_AcquireFFResource(fax, 0);
    // Values beyond the limits are brought into range: right margin 20 becomes 12 and font 9
    // becomes 7. Line spacing 255 becomes 0, and the end of text character keeps its low byte, so
    // 0x11A becomes 0x1A.
    ASSERT_EQ(FF_StripCmd(fax, 4, 0, 1, 0, 0, 20, 5, 0x11A, 9, 255), 1);
    // Margins 40 and 30 both come down to 25, and the minimum length 2000 to 1614.
    ASSERT_EQ(FF_PageCmd(fax, 0, 1, 3, 1, 0, 0, 1, 0, 40, 30, 2000, 0), 1);
    // Longer than the header field takes: 1023 characters are kept and the rest is cut. The
    // negative offset beside it, one hour in milliseconds, must keep its sign.
    std::string longText(1500, 'h');
    ASSERT_EQ(FF_HeaderCmd(fax, 0, 3, longText.c_str(), uint32_t(longText.size()), -3600000), 1);
    ASSERT_EQ(FF_FormatCmd(fax, 0, 1, 1, 2, 4, 0, 1, 0), 1);
    pass();
    FFChannel *ch = FFChannelOf(idx);
    EXPECT_EQ(ch->text.font, 7u);
    EXPECT_EQ(ch->text.rightMargin, 12u);
    EXPECT_EQ(ch->text.leftMargin, 5u);
    EXPECT_EQ(ch->text.lineSpacing, 0u);
    EXPECT_EQ(ch->text.eotChar, 0x1Au);
    EXPECT_EQ(ch->plan.topMargin, 25u);
    EXPECT_EQ(ch->plan.bottomMargin, 25u);
    EXPECT_EQ(ch->plan.minLength, 1614u);
    EXPECT_EQ(ch->plan.padding, 1);
    EXPECT_EQ(strlen(ch->plan.header), 1023u);
    EXPECT_EQ(ch->plan.tzOffsetMs, -3600000);
    EXPECT_EQ(ch->inFormat.coding, 1u);
    EXPECT_EQ(ch->inFormat.widthCode, 2u);
    EXPECT_EQ(ch->inFormat.resCode, 4u);
    EXPECT_EQ(ch->inFormat.bitOrder, 1u);
    EXPECT_EQ(ch->badLineTreat, 1u);
    // 254 is kept as it is, so the change to 0 seen above does not touch the value just below 255.
    ASSERT_EQ(FF_StripCmd(fax, 4, 0, 1, 0, 0, 0, 0, 0, 3, 254), 1);
    pass();
    EXPECT_EQ(ch->text.font, 3u);
    EXPECT_EQ(ch->text.lineSpacing, 254u);
}

TEST_F(FFShell, NoSchedulerBlockGivesUpOnTheCommand)
{
    // Leaves a single scheduler block for two channels. Channel 2's header takes it, so channel
    // 3's header is answered with kind 5 in place of kind 4.
    ASSERT_TRUE(FFChannelModInit(1));
    ASSERT_NE(FF_AcquireFFResource(2, 0), FF_NO_CHANNEL);
    ASSERT_NE(FF_AcquireFFResource(3, 0), FF_NO_CHANNEL);
    ASSERT_EQ(FF_HeaderCmd(2, 0, 0, nullptr, 0, 0), 1);
    ASSERT_EQ(FF_HeaderCmd(3, 0, 0, nullptr, 0, 0), 1);
    pass();
    EXPECT_EQ(reports(), (std::vector<Report>{{2, 4, 0, 0}, {3, 5, 2, 0}}));
    // A reset gives the block back; the other channel then gets it.
    FF_ResetCmd(2, 1);
    // The earlier command was given up, not kept for a retry, so it has to be queued again.
    // Channel 2's reset is handled first in the pass and its block is free in time for channel 3.
    ASSERT_EQ(FF_HeaderCmd(3, 0, 0, nullptr, 0, 0), 1);
    pass();
    EXPECT_EQ(reports(), (std::vector<Report>{{2, 2, 0, 0}, {3, 4, 0, 0}}));
}

// A facility queue with no room: every report is kept, in order, and sent
// when room comes.
TEST_F(FFShell, ReportsTheQueueRefusesAreSentLaterInOrder)
{
    OSS_QueueId small = 0;
    ASSERT_EQ(OSS_CreateQueue("ffsmall", 2, ZQ_MSG_SIZE, 0, &small), 0);
    // Starts the shell again with the two-message queue as its report queue. Three header and
    // reset pairs then make six reports in one pass, more than the queue holds.
    ASSERT_EQ(FFShellInit(4, small), 0);
    const int fax = 2;
    ASSERT_NE(FF_AcquireFFResource(fax, 0), FF_NO_CHANNEL);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(FF_HeaderCmd(fax, 0, 0, nullptr, 0, 0), 1);
        FF_ResetCmd(fax, 0);
    }
    pass();
    EXPECT_GT(FFReportsPending(), 0u);
    std::vector<Report> got;
    // Emptying the queue makes room and the next pass sends what was held back. The bound of 20
    // rounds turns a lost report into a failed comparison instead of an endless loop.
    for (int round = 0; round < 20 && got.size() < 6; round++) {
        // reports() reads q, so the small queue takes its place for the call. Swapping back
        // matters: TearDown destroys q, and the small queue is destroyed at the end of this test.
        std::swap(q, small);
        std::vector<Report> r = reports();
        std::swap(q, small);
        got.insert(got.end(), r.begin(), r.end());
        pass();
    }
    EXPECT_EQ(got, (std::vector<Report>{{fax, 4, 0, 0}, {fax, 2, 0, 0}, {fax, 4, 0, 0}, {fax, 2, 0, 0},
                                         {fax, 4, 0, 0}, {fax, 2, 0, 0}}));
    EXPECT_EQ(FFReportsPending(), 0u);
    OSS_DestroyQueue(small);
}

TEST_F(FFShell, CoderReportsFollowTheChannelsReportLevel)
{
    const int fax = 6;
    uint32_t idx = FF_AcquireFFResource(fax, 1);
    ASSERT_NE(idx, FF_NO_CHANNEL);
    // A report passes when its level is not above the channel's, here 1, so levels 1 and 0 get
    // through. The code arrives in a0, while a1 stays 0 whatever detail values were given.
    CoderReport2(idx, q, 2, FFR_DEC_BADLINE, 7, 8);
    CoderReport2(idx, q, 1, FFR_DEC_DROPPED, 0x12345, 9);
    CoderReport2(idx, q, 0, FFR_DEC_ADDRUN, 1, 2);
    std::vector<Report> r = reports();
    ASSERT_EQ(r.size(), 2u) << "level 2 is above the channel's level 1";
    EXPECT_EQ(r[0], (Report{fax, 8, FFR_DEC_DROPPED, 0}));
    EXPECT_EQ(r[1], (Report{fax, 8, FFR_DEC_ADDRUN, 0}));
    EXPECT_NE(FFReportTextOf(r[0].a0), nullptr);
}

// Every entry point answers 0 for such a device, the empty and the full question alike. A 0 from
// either check therefore does not prove anything about a queue's fill.
TEST_F(FFShell, LdiRefusesADeviceOutsideTheFormatters)
{
    FFDataDesc d = {};
    d.device = 0x20000;
    uint16_t w[2] = {1, 0};
    LdiCmdRequest r = {0x20000, w, 2, LDI_COMMAND};
    EXPECT_EQ(LDI_SendData(&d), 0);
    EXPECT_EQ(LDI_ReceiveData(&d), 0);
    EXPECT_EQ(LDI_SendCmd(&r), 0);
    EXPECT_EQ(LDI_SendCmdAsync(&r), 0);
    EXPECT_EQ(LDI_EndStream(0x20000), 0);
    EXPECT_EQ(LDI_CheckQEmpty(0x20000, 1), 0);
    EXPECT_EQ(LDI_CheckQFull(0x20000, 1), 0);
}

} // namespace

namespace {

// A font of 26 characters from 'A', 4 rows of 8 pixels, short header.
std::vector<uint8_t> smallFont()
{
    // Five header bytes and 26 * 4 rows of one byte make 109 bytes. The rows run from 0x81 to
    // 0xE8, so no two are alike and the byte does not wrap.
    std::vector<uint8_t> f = {0x00, 25, 'A', 4, 8};
    for (int i = 0; i < 26 * 4; i++)
        f.push_back(uint8_t(0x81 + i));
    return f;
}

TEST_F(FFShell, FontDownloadThroughTheQueuesReportsItsResult)
{
    struct Case {
        int slot;       // as the go command names it
        // 0 stands for the whole font.
        size_t give;    // bytes of the font sent before the end of stream
        uint16_t result; // report kind 3
        uint32_t width;  // of the font the slot then draws with
    } cases[] = {
        {3, 0, 0, 8},     // complete: the slot has the font
        {3, 40, 3, 20},   // ended short: slot 3 draws with the built-in font
        {255, 0, 0, 8},   // any slot above 7 replaces the built-in font
        {255, 40, 3, 20}, // and gets it back when its download fails
    };
    std::vector<uint8_t> font = smallFont();
    for (const Case &c : cases) {
        // A fresh shell for each case keeps the font or failure of the previous one out of the
        // slots, and the drain below discards reports still in the queue.
        ASSERT_EQ(FFShellInit(4, q), 0);
        reports();
        const int fax = 1;
        uint32_t idx = FF_AcquireFFResource(fax, 0);
        ASSERT_NE(idx, FF_NO_CHANNEL);
        size_t give = c.give ? c.give : font.size();
        ASSERT_EQ(FF_GoCmd(fax, 3, c.slot, 0, 0), 1);
        // The font goes out in pieces of 30 bytes with the length given in bits: 109 bytes make
        // 30, 30, 30 and 19, and 40 bytes make 30 and 10.
        for (size_t at = 0; at < give; at += 30)
            ASSERT_EQ(FF_SendData(fax, font.data() + at, uint32_t(std::min<size_t>(30, give - at) * 8), 0, 0, 0), 1);
        pass(3);
        // Even the complete font leaves the channel waiting, because the end of stream is what
        // closes the download and brings the result.
        EXPECT_EQ(FFChannelOf(idx)->state, 3u) << "waiting for more of the font";
        ASSERT_EQ(FF_EOSCmd(fax), 1);
        pass(3);
        std::vector<Report> r = reports();
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.back().kind, 3u) << c.slot << "/" << c.give;
        EXPECT_EQ(r.back().a0, c.result) << c.slot << "/" << c.give;
        // The second value of the report is the font memory left, read here after the download has
        // been settled.
        EXPECT_EQ(r.back().a1, FF_FontMemAvail());
        EXPECT_EQ(FFChannelOf(idx)->state, 0u) << "the channel ends with its download";
        EXPECT_EQ(FFFontManagerGetFont(uint32_t(c.slot))->width, c.width) << c.slot << "/" << c.give;
        EXPECT_EQ(FFFontManagerGetFont(uint32_t(c.slot))->state, 4u);
    }
}

} // namespace
