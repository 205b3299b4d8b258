// Trace history rings: the record format the host's dump reads, the
// circular writing, the rings per module, channel and application, clear,
// free and the global switch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kerndep_fixture.h"

extern "C" {
#include "dro_vak_text.h"
#include "kerndep_hist.h"
}

namespace {

// One record as the host reads it.
struct Record {
    // Taken from the tick counter at the time of recording.
    uint32_t time;
    // A running number that grows by one from record to record, so a gap between neighbours would
    // show a lost one.
    uint32_t entry;
    uint8_t code;
    // The inline bytes, at most 255 because their length is stored in a single byte. For texts
    // they include the terminating zero.
    std::vector<uint8_t> data;
    std::vector<uint8_t> packet;
    std::string Text() const
    {
        // Drops the last byte, which is the terminator in text records. For records with other
        // data this would cut off a real byte.
        return data.empty() ? std::string() : std::string(data.begin(), data.end() - 1);
    }
};

uint32_t U16(const uint8_t *p) { return p[0] | (p[1] << 8); }
// Little-endian like U16. U16 returns an unsigned value, so shifting the upper half by 16 cannot
// overflow into a sign bit.
uint32_t U32(const uint8_t *p) { return U16(p) | (U16(p + 2) << 16); }

// Reads a ring oldest first and splits it into records; fails the test on a
// record that is cut or inconsistent.
std::vector<Record> ReadRing(uint32_t module, uint32_t channel, bool by_apl_number = false)
{
    const uint8_t *ring = nullptr;
    uint32_t start = 0;
    uint32_t end = 0;
    // When reading by application number, the channel argument carries that number and module is
    // ignored.
    uint32_t size = by_apl_number ? DRO_VAK_HistoryBufGetApl(&ring, channel, &start, &end)
                                  : DRO_VAK_HistoryBufGet(&ring, module, channel, &start, &end);
    std::vector<Record> records;
    // Size 0 means there is no ring for the pair, and equal offsets mean an empty one. A ring
    // therefore cannot be filled to its last byte, since that would look empty.
    if (size == 0 || start == end)
        return records;
    std::vector<uint8_t> bytes(size);
    // Unrolls the circular content into a flat buffer, so a record that wraps around the ring's
    // end can be parsed without modulo arithmetic.
    uint32_t n = DRO_VAK_HistoryRingCopy(ring, size, start, end, bytes.data());
    uint32_t pos = 0;
    while (pos + 2 <= n) {
        uint32_t length = U16(&bytes[pos]);
        // Leaving here keeps pos below n, so the check after the loop reports the unread rest as a
        // failure.
        if (length == 0)
            break;
        EXPECT_LE(pos + 2 + length, n) << "record cut at " << pos;
        // EXPECT_LE only notes the failure and goes on, so the loop has to be left here before
        // bytes past the copied part are read.
        if (pos + 2 + length > n)
            break;
        const uint8_t *r = &bytes[pos];
        Record rec;
        rec.time = U32(r + 2);
        rec.entry = U32(r + 6);
        rec.code = r[10];
        uint32_t data_len = r[11];
        rec.data.assign(r + 12, r + 12 + data_len);
        uint32_t packet_len = U16(r + 12 + data_len);
        // The length does not count its own two bytes. The 12 are time 4, entry 4, code 1, data
        // length 1 and packet length 2. The text "hello" has 6 data bytes and no packet, so its
        // length is 18 and the record takes 20 bytes in the ring.
        EXPECT_EQ(length, 12 + data_len + packet_len) << "record at " << pos;
        rec.packet.assign(r + 14 + data_len, r + 14 + data_len + packet_len);
        records.push_back(rec);
        pos += 2 + length;
    }
    EXPECT_EQ(pos, n) << "bytes after the last record";
    return records;
}

class KerndepHistoryTest : public KerndepTest {
protected:
    void SetUp() override
    {
        KerndepTest::SetUp();
        // Defaults for the fixture: a 4096 byte driver ring, room for two board rings and two
        // application rings, and board rings for the admin channel only. Tests that need other
        // limits call Configure again, which replaces this setup.
        Configure(4096, 2, 2, 1);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse order, so the history ends while the base fixture's environment
        // still exists.
        DRO_VAK_HistoryTerm();
        KerndepTest::TearDown();
    }
    void Configure(uint32_t size, uint32_t phy, uint32_t apl, int32_t admin_only)
    {
        // The leading 1 switches the service on; with 0 there, init succeeds but creates no ring.
        DRO_VAK_HISTORY_CONFIG config{1, size, phy, apl, admin_only};
        ASSERT_EQ(DRO_VAK_HistoryInit(&config), GDI_STS_OK);
    }
};

TEST_F(KerndepHistoryTest, StringRecordHasTheHostFormat)
{
    kerndep_user_ticks_set(0x12345678u);
    DRO_VAK_HistoryAddString(nullptr, 0, 0, "hello");
    auto records = ReadRing(0, 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].time, 0x12345678u);
    EXPECT_EQ(records[0].code, DRO_VAK_HIST_KIND_STRING);
    ASSERT_EQ(records[0].data.size(), 6u);
    EXPECT_EQ(records[0].data.back(), 0);
    EXPECT_EQ(records[0].Text(), "hello");
    EXPECT_TRUE(records[0].packet.empty());
}

TEST_F(KerndepHistoryTest, PacketCopyStartsAtItsLengthField)
{
    // A packet whose length field says 10 bytes follow it.
    uint8_t packet[12] = {10, 0, 0x04, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    uint8_t request[3] = {0x22, 0x00, 0x0C};   // u16 count, request number
    // The copied size comes from the packet itself: its first two bytes say 10, and with the
    // length field included 12 bytes are recorded. The request bytes go into the data part, and
    // the direction flag is combined with the kind into one code byte.
    DRO_VAK_HistoryAdd(DRO_VAK_HIST_KIND_IOCTL | DRO_VAK_HIST_CODE_DIRECTION, packet, 0, 0,
                       sizeof(request), request);
    auto records = ReadRing(0, 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].code, 0x86);
    EXPECT_EQ(records[0].data, std::vector<uint8_t>(request, request + 3));
    EXPECT_EQ(records[0].packet, std::vector<uint8_t>(packet, packet + 12));
}

TEST_F(KerndepHistoryTest, KindsWithoutDataAndEntryWordsInOrder)
{
    DRO_VAK_HistoryAdd(DRO_VAK_HIST_KIND_OPEN, nullptr, 0, 0, 0, nullptr);
    DRO_VAK_HistoryAdd(DRO_VAK_HIST_KIND_CLOSE, nullptr, 0, 0, 0, nullptr);
    auto records = ReadRing(0, 0);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].code, DRO_VAK_HIST_KIND_OPEN);
    EXPECT_TRUE(records[0].data.empty());
    EXPECT_EQ(records[1].entry, records[0].entry + 1);
}

TEST_F(KerndepHistoryTest, FullRingKeepsTheNewestWholeRecords)
{
    Configure(1024, 0, 0, 1);
    // Writes far more than 1024 bytes, so old records must give way. What remains has to end with
    // number 99 and run without gaps, and ReadRing fails if the start offset points into the
    // middle of a record.
    for (int i = 0; i < 100; i++) {
        char text[64];
        snprintf(text, sizeof(text), "entry %03d %s", i, "..................................");
        DRO_VAK_HistoryAddString(nullptr, 0, 0, text);
    }
    auto records = ReadRing(0, 0);
    ASSERT_GT(records.size(), 5u);
    ASSERT_LT(records.size(), 100u);
    EXPECT_EQ(records.back().Text().substr(0, 9), "entry 099");
    for (size_t i = 1; i < records.size(); i++)
        EXPECT_EQ(records[i].entry, records[i - 1].entry + 1);
    // Nothing of the ring is wasted beyond one record's room.
    const uint8_t *ring = nullptr;
    uint32_t start = 0;
    uint32_t end = 0;
    DRO_VAK_HistoryBufGet(&ring, 0, 0, &start, &end);
    // Adding the size handles an end that has wrapped below start: start 900 and end 850 give (850
    // + 1024 - 900) % 1024 = 974 bytes in use.
    uint32_t used = (end + 1024 - start) % 1024;
    EXPECT_GT(used, 1024u - 70u);
    EXPECT_LT(used, 1024u);
}

TEST_F(KerndepHistoryTest, LongPacketIsCutToFitTheRing)
{
    Configure(1024, 0, 0, 1);
    std::vector<uint8_t> packet(1024, 0xAB);
    packet[0] = 0xFE;   // length field 1022
    packet[1] = 0x03;
    DRO_VAK_HistoryAddString(packet.data(), 0, 0, "big");
    auto records = ReadRing(0, 0);
    ASSERT_EQ(records.size(), 1u);
    // A 1024 byte ring can hold 1023, of which 14 go to the fixed fields and 4 to "big" with its
    // terminator, leaving 1005 for the packet. The packet's own length field is copied unchanged
    // and still says 1022, so the size of the copy must be taken from the record.
    EXPECT_EQ(records[0].packet.size(), 1023u - 14u - 4u);
    EXPECT_EQ(records[0].packet[0], 0xFE);
}

TEST_F(KerndepHistoryTest, LongTextsBecomeSeveralRecords)
{
    // The data length is one byte, so a piece has at most 254 characters plus terminator and 600
    // characters need at least three records. The marked first and last characters make a swapped
    // or lost piece visible when the texts are joined.
    std::string text(600, 't');
    text[0] = 'A';
    text[599] = 'Z';
    DRO_VAK_HistoryAddString(nullptr, 0, 0, text.c_str());
    auto records = ReadRing(0, 0);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].Text().size(), DRO_VAK_HIST_TEXT_MAX);
    EXPECT_EQ(records[0].Text() + records[1].Text() + records[2].Text(), text);
}

TEST_F(KerndepHistoryTest, FormattedTextsUseTheDriverFormatter)
{
    DRO_VAK_HistoryAddStringFmt(nullptr, 0, 0, "UTL: %s error = %s", "step",
                                DRO_VAK_GetString_GDI_STS(GDI_STS_RESOURCES));
    // Zero fill and capital letters are the driver formatter's rules; the C library would give "
    // a" for this format.
    DRO_VAK_HistoryAddStringFmt(nullptr, 0, 0, "%4x", 10u);
    auto records = ReadRing(0, 0);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].Text(), "UTL: step error = GDI_STS_RESOURCES");
    EXPECT_EQ(records[1].Text(), "000A");
}

// The message path's guarded form: a text that would be recorded is the same
// record as the plain form's; one that would not (recording off, or a pair
// without a ring) is neither formatted nor are its arguments evaluated.
int g_evaluated = 0;
// Passes its argument through and counts the call, which makes it visible whether a trace macro
// evaluated its arguments.
uint32_t Counted(uint32_t v)
{
    g_evaluated++;
    return v;
}

TEST_F(KerndepHistoryTest, GuardedTracesOnlyBuildWhatIsRecorded)
{
    ASSERT_EQ(DRO_VAK_HistoryBufAllocPhy(2, 0), GDI_STS_OK);
    g_evaluated = 0;
    DRO_VAK_HISTORY_FMT(nullptr, 0, 0, "VM: module = 0x%X t_o = %u", Counted(7u), 20u);
    DRO_VAK_HistoryAddStringFmt(nullptr, 0, 0, "VM: module = 0x%X t_o = %u", 7u, 20u);
    // The counted call sits inside the argument of another function, so the whole nested
    // expression has to be skipped when nothing is recorded. Here the ring exists, which brings
    // the count to 2.
    DRO_VAK_HISTORY_FMT(nullptr, 2, 0, "%s", DRO_VAK_GetString_GDI_STS(static_cast<GDI_STS>(Counted(GDI_STS_OK))));
    EXPECT_EQ(g_evaluated, 2);
    auto driver = ReadRing(0, 0);
    ASSERT_EQ(driver.size(), 2u);
    EXPECT_EQ(driver[0].Text(), "VM: module = 0x7 t_o = 20");
    // Compares the raw bytes including the terminator, so the macro and the plain function must
    // produce identical data.
    EXPECT_EQ(driver[0].data, driver[1].data);
    ASSERT_EQ(ReadRing(2, 0).size(), 1u);

    DRO_VAK_HISTORY_FMT(nullptr, 9, 9, "nobody's %u", Counted(1u));   // no ring for the pair
    DRO_VAK_HistoryDisable();
    DRO_VAK_HISTORY_FMT(nullptr, 0, 0, "while off %u", Counted(2u));
    DRO_VAK_HISTORY_FMT(nullptr, 2, 0, "while off %u", Counted(3u));
    DRO_VAK_HistoryEnable();
    // The three calls above would have raised the count to 5. The rings are read after recording
    // is on again and hold what they held before.
    EXPECT_EQ(g_evaluated, 2);
    EXPECT_EQ(ReadRing(0, 0).size(), 2u);
    EXPECT_EQ(ReadRing(2, 0).size(), 1u);
}

struct ConsoleText {
    std::string text;
};
// Appends, so the line comes out the same whether the console delivers it in one piece or in
// several.
void Capture(int, const char *text, void *ctx) { static_cast<ConsoleText *>(ctx)->text += text; }

TEST_F(KerndepHistoryTest, PrintingVariantAlsoWritesTheConsoleLine)
{
    ConsoleText console;
    kerndep_user_console_set(Capture, &console);
    DRO_VAK_HistoryAddStringFmt_printf(nullptr, 0, 0, "VM%X: Host process terminated.", 5u);
    // Unhooks the console before the checks, because the context points to a local variable that
    // must not be used after the test returns.
    kerndep_user_console_set(nullptr, nullptr);
    // The prefix and the line feed belong to the console line; the ring record holds the bare
    // formatted text.
    EXPECT_EQ(console.text, "VARNEL: VM5: Host process terminated.\n");
    auto records = ReadRing(0, 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Text(), "VM5: Host process terminated.");
}

TEST_F(KerndepHistoryTest, RingsPerModuleChannelAndApplicationAreSeparate)
{
    ASSERT_EQ(DRO_VAK_HistoryBufAllocPhy(2, 0), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_HistoryBufAllocPhy(3, 0), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_HistoryBufAllocApl(0x81, 4), GDI_STS_OK);
    DRO_VAK_HistoryAddString(nullptr, 2, 0, "module 2");
    DRO_VAK_HistoryAddString(nullptr, 3, 0, "module 3");
    DRO_VAK_HistoryAddString(nullptr, 0x81, 4, "application");
    // No ring belongs to this pair, so the record is dropped and does not fall back to the
    // driver's ring, which is found to hold a single record below.
    DRO_VAK_HistoryAddString(nullptr, 9, 9, "nobody's");
    DRO_VAK_HistoryAddString(nullptr, 0, 0, "driver");

    auto m2 = ReadRing(2, 0);
    auto m3 = ReadRing(3, 0);
    auto app = ReadRing(0x81, 4);
    // The application ring was the first one allocated, so number 0 finds the same ring as the
    // pair 0x81 and 4.
    auto by_number = ReadRing(0, 0, true);
    auto driver = ReadRing(0, 0);
    ASSERT_EQ(m2.size(), 1u);
    EXPECT_EQ(m2[0].Text(), "module 2");
    ASSERT_EQ(m3.size(), 1u);
    EXPECT_EQ(m3[0].Text(), "module 3");
    ASSERT_EQ(app.size(), 1u);
    EXPECT_EQ(app[0].Text(), "application");
    ASSERT_EQ(by_number.size(), 1u);
    EXPECT_EQ(by_number[0].Text(), "application");
    ASSERT_EQ(driver.size(), 1u);
    EXPECT_EQ(driver[0].Text(), "driver");
    // The output pointers may be null when just the size is wanted; other tests use this to ask
    // whether a ring exists.
    EXPECT_EQ(DRO_VAK_HistoryBufGet(nullptr, 9, 9, nullptr, nullptr), 0u);
}

TEST_F(KerndepHistoryTest, RingCountsAndAdminOnlyLimitTheRings)
{
    // Board rings only for the admin channel: channel 5 gets none.
    EXPECT_EQ(DRO_VAK_HistoryBufAllocPhy(2, 5), GDI_STS_OK);
    EXPECT_EQ(DRO_VAK_HistoryBufGet(nullptr, 2, 5, nullptr, nullptr), 0u);
    EXPECT_EQ(DRO_VAK_HistoryBufAllocPhy(2, 0), GDI_STS_OK);
    // A repeated request must not take a second slot. With two slots configured, the request for
    // module 3 would otherwise fail.
    EXPECT_EQ(DRO_VAK_HistoryBufAllocPhy(2, 0), GDI_STS_OK);   // already there
    EXPECT_EQ(DRO_VAK_HistoryBufAllocPhy(3, 0), GDI_STS_OK);
    // Modules 2 and 3 hold both slots. The same request succeeds further down, once module 3 has
    // been freed.
    EXPECT_EQ(DRO_VAK_HistoryBufAllocPhy(4, 0), GDI_STS_RESOURCES);
    // Freeing gives the slot back.
    DRO_VAK_HistoryBufFree(3, 0);
    EXPECT_EQ(DRO_VAK_HistoryBufGet(nullptr, 3, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(DRO_VAK_HistoryBufAllocPhy(4, 0), GDI_STS_OK);
    // Freeing a pair without a ring, and the driver's own ring, does nothing.
    DRO_VAK_HistoryBufFree(77, 7);
    DRO_VAK_HistoryBufFree(0, 0);
    EXPECT_EQ(DRO_VAK_HistoryBufGet(nullptr, 0, 0, nullptr, nullptr), 4096u);
}

TEST_F(KerndepHistoryTest, AllChannelsOfAModuleWhenNotAdminOnly)
{
    Configure(1024, 2, 0, 0);
    EXPECT_EQ(DRO_VAK_HistoryBufAllocPhy(2, 5), GDI_STS_OK);
    EXPECT_EQ(DRO_VAK_HistoryBufGet(nullptr, 2, 5, nullptr, nullptr), 1024u);
}

TEST_F(KerndepHistoryTest, ClearEmptiesOnlyThatRing)
{
    ASSERT_EQ(DRO_VAK_HistoryBufAllocPhy(2, 0), GDI_STS_OK);
    DRO_VAK_HistoryAddString(nullptr, 2, 0, "a");
    DRO_VAK_HistoryAddString(nullptr, 0, 0, "b");
    // Clearing resets the offsets and also zeroes the bytes. A zero length field marks the absence
    // of a record, so a reader that walks the whole buffer finds nothing old.
    DRO_VAK_HistoryClear(2, 0);
    const uint8_t *ring = nullptr;
    uint32_t start = 1;
    uint32_t end = 1;
    ASSERT_EQ(DRO_VAK_HistoryBufGet(&ring, 2, 0, &start, &end), 4096u);
    EXPECT_EQ(start, end);
    // The whole of an empty ring holds no record.
    for (uint32_t i = 0; i < 4096; i++)
        ASSERT_EQ(ring[i], 0) << i;
    EXPECT_EQ(ReadRing(0, 0).size(), 1u);
}

TEST_F(KerndepHistoryTest, DisableStopsRecordingButKeepsWhatWasRecorded)
{
    DRO_VAK_HistoryAddString(nullptr, 0, 0, "before");
    // Disabling stops new records but leaves the rings readable, and enabling continues in the
    // same ring behind the old content.
    DRO_VAK_HistoryDisable();
    EXPECT_FALSE(DRO_VAK_HistoryIsEnabled());
    DRO_VAK_HistoryAddString(nullptr, 0, 0, "while off");
    auto records = ReadRing(0, 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Text(), "before");
    DRO_VAK_HistoryEnable();
    DRO_VAK_HistoryAddString(nullptr, 0, 0, "after");
    EXPECT_EQ(ReadRing(0, 0).size(), 2u);
}

TEST_F(KerndepHistoryTest, RecordsFromTimerWorkLandInTheRing)
{
    auto record = [](void *) { DRO_VAK_HistoryAddString(nullptr, 0, 0, "timer"); };
    // The timeout falls due while the lock is held, so its callback has to wait. The ring is still
    // empty after the clock has moved and gets the record when the lock is released.
    GDI_SYS_LockAll();
    GDI_SYS_TimeoutCallback(5, record, nullptr);
    kerndep_user_clock_advance_ms(5);
    EXPECT_EQ(ReadRing(0, 0).size(), 0u);
    GDI_SYS_UnlockAll();
    auto records = ReadRing(0, 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Text(), "timer");
}

TEST(KerndepHistoryConfig, RefusesRingsBelow1024AndSwitchedOffDoesNothing)
{
    DRO_VAK_HISTORY_CONFIG small{1, 1000, 0, 0, 1};
    EXPECT_EQ(DRO_VAK_HistoryInit(&small), GDI_STS_INVALID_VALUE);
    // Size 0 is below the minimum of 1024 but is accepted, because the size does not matter when
    // the service is switched off.
    DRO_VAK_HISTORY_CONFIG off{0, 0, 4, 4, 1};
    ASSERT_EQ(DRO_VAK_HistoryInit(&off), GDI_STS_OK);
    DRO_VAK_HistoryAddString(nullptr, 0, 0, "nowhere");
    EXPECT_EQ(DRO_VAK_HistoryBufGet(nullptr, 0, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(DRO_VAK_HistoryBufAllocPhy(2, 0), GDI_STS_INIT);
    // Enabling cannot start a service that was configured off; it has no ring to write to.
    DRO_VAK_HistoryEnable();
    EXPECT_FALSE(DRO_VAK_HistoryIsEnabled());
    DRO_VAK_HistoryTerm();
}

TEST(KerndepHistoryConfig, FailedRingAllocationKeepsThePreviousService)
{
    DRO_VAK_HISTORY_CONFIG first{1, 1024, 0, 0, 1};
    ASSERT_EQ(DRO_VAK_HistoryInit(&first), GDI_STS_OK);
    DRO_VAK_HISTORY_CONFIG second{1, 2048, 3, 3, 1};
    // Makes the next allocation fail, which is the one for the new ring. The old 1024 byte ring
    // must still be there afterwards, so init may release the previous service only once the new
    // ring has been obtained.
    kerndep_user_alloc_fail_next(1);
    EXPECT_EQ(DRO_VAK_HistoryInit(&second), GDI_STS_RESOURCES);
    EXPECT_EQ(DRO_VAK_HistoryBufGet(nullptr, 0, 0, nullptr, nullptr), 1024u);
    // Ends the failure injection so that it cannot reach into later tests.
    kerndep_user_alloc_fail_next(0);
    DRO_VAK_HistoryTerm();
    EXPECT_EQ(DRO_VAK_HistoryBufGet(nullptr, 0, 0, nullptr, nullptr), 0u);
}

}  // namespace
