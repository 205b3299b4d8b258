// The speech facility's numbers against the packet printer's names, the
// coding tables, the board-format map row by row (and every combination it
// has no format for), and the µ-law tables against spandsp's G.711.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>

#include <spandsp.h>

#include "speech_line.h"
#include "tovk_pkt.h"
#include "tovk_speech.h"
#include "vocab_check.h"

namespace {

using pyrn::testing::VocabKind;

// Turns each entry of a vocabulary list into a number and its name as text. The identifier is
// dropped, so the constants themselves are not compared through these rows.
#define PYRN_ROW(n, name, id) {n, #name},

TEST(SpeechVocabulary, AgreesWithThePrettyPrinter)
{
    // The name is asserted first, so that the comparisons below are known to use the right
    // facility's entry.
    const tovk_fac_names &f = facility_list[TOVK_SPEECH_FACILITY];
    ASSERT_STREQ(f.name, "SPEECH");
    // Each kind sets the header's list beside the printer's names, and gives the count held by
    // each side so that a list grown on one side only is noticed.
    VocabKind kinds[] = {
        {"mode", {TOVK_SPEECH_MODES(PYRN_ROW)}, f.mode_names, f.num_modes, TOVK_SPEECH_NUM_MODES},
        {"event", {TOVK_SPEECH_EVENTS(PYRN_ROW)}, f.event_names, f.num_events, TOVK_SPEECH_NUM_EVENTS},
        {"request", {TOVK_SPEECH_REQUESTS(PYRN_ROW)}, f.request_names, f.num_requests, TOVK_SPEECH_NUM_REQUESTS},
        {"tag", {TOVK_SPEECH_TAGS(PYRN_ROW)}, f.tag_names, f.num_tags, TOVK_SPEECH_NUM_TAGS},
    };
    for (const VocabKind &k : kinds)
        pyrn::testing::ExpectVocabularyAgrees(k);
    // The rows above carry no constants, so a few of them are pinned here to their numbers.
    EXPECT_EQ(SPEECH_TAG_PLAY_FORMAT, 30);
    EXPECT_EQ(SPEECH_TAG_DATAFLOW_CTRL, 39);
    EXPECT_EQ(SPEECH_TAG_SUM_CHANNEL, 72);
    EXPECT_EQ(SPEECH_EV_SUM_GROUP_INFO, 20);
    EXPECT_EQ(SPEECH_REQ_SUM_GROUP_QUERY, 9);
}

TEST(SpeechCodings, TablesHoldTheirRowsAndNoMakersNames)
{
    using pyrn::voice::kPlayCodings;
    using pyrn::voice::kRecordCodings;
    // Coding to capability number. Codings left out, 18 to 29, must have -1 in the play table.
    const std::map<int, int> caps = {{0, 47},  {1, 48},  {2, 49},  {3, 51},  {4, 46},  {5, 52},  {6, 50},
                                     {7, 53},  {8, 54},  {9, 55},  {10, 56}, {11, 57}, {12, 58}, {13, 59},
                                     {14, 60}, {15, 61}, {16, 62}, {17, 63}, {30, 64}};
    for (int c = 0; c < 31; ++c) {
        SCOPED_TRACE(c);
        const auto it = caps.find(c);
        EXPECT_EQ(kPlayCodings[c].cap, it == caps.end() ? -1 : it->second);
        // The record table is read only up to coding 17. Coding 30 is looked up for play alone,
        // which fits the refusal to record it.
        if (c < 18) {
            EXPECT_EQ(kRecordCodings[c].cap, kPlayCodings[c].cap);
            EXPECT_STREQ(kRecordCodings[c].name, kPlayCodings[c].name);
        }
        // A row may have no name, and a std::string must not be built from null. Searching
        // backwards from position 0 can match only at the start, so this tests the prefix.
        if (kPlayCodings[c].name != nullptr)
            EXPECT_EQ(std::string(kPlayCodings[c].name).rfind("CAP_", 0), 0u);
    }
    EXPECT_STREQ(kPlayCodings[2].name, "CAP_SPEECH_UPCM");
    EXPECT_STREQ(kPlayCodings[30].name, "CAP_CNID_FSK");
}

TEST(SpeechCodings, BoardFormatOfEveryCombination)
{
    // (coding, rate, bits) -> format; -1 any code.
    struct Row {
        int coding, rate, bits, format;
    };
    // No two rows match the same combination, so their order does not matter. With -1 the field is
    // ignored: coding 8 gives format 5 at whatever rate and bits.
    const Row rows[] = {
        {1, 0, 2, 2},    {1, 1, 2, 1},    {6, 0, 2, 2},    {6, 1, 2, 1},    {2, 0, 3, 3},   {2, 1, 3, 0},
        {2, 8, 3, 15},   {3, 0, 3, 9},    {3, 1, 3, 8},    {3, 8, 3, 16},   {4, 1, 5, 24},  {7, 9, -1, 17},
        {7, 10, -1, 18}, {8, -1, -1, 5},  {9, -1, -1, 6},  {10, -1, -1, 7}, {11, 0, 2, 11}, {11, 1, 2, 10},
        {12, -1, -1, 12}, {13, 0, 2, 14}, {13, 1, 2, 13},  {14, 11, -1, 22}, {15, 12, -1, 23}, {16, -1, -1, 21},
        {17, 1, 1, 28},  {17, 1, 2, 27},  {17, 1, 7, 29},  {17, 1, 8, 26},  {30, -1, -1, 25},
    };
    // Every code 0 to 40 of each, against the rows; nothing else has a format.
    int formats = 0;
    // The ranges run past the highest codes in the rows, 30, 12 and 8, so unknown codes are tried
    // as well as wrong pairings of known ones.
    for (int c = 0; c <= 40; ++c)
        for (int r = 0; r <= 40; ++r)
            for (int b = 0; b <= 12; ++b) {
                // 255 means no format, and stays the expected answer unless a row matches.
                int want = 255;
                for (const Row &row : rows)
                    if (row.coding == c && (row.rate < 0 || row.rate == r) && (row.bits < 0 || row.bits == b))
                        want = row.format;
                const uint32_t got = tovk_speech_board_format(uint32_t(c), uint32_t(r), uint32_t(b));
                ASSERT_EQ(got, uint32_t(want)) << "coding " << c << " rate " << r << " bits " << b;
                formats += want != 255;
            }
    // Guards against rows that match nothing, which would leave the sweep comparing 255 with 255
    // throughout.
    EXPECT_GT(formats, 0);
    // Coding 2 at rate 1 has a format with bits 3 only; bits 5 belong to coding 4.
    EXPECT_EQ(tovk_speech_board_format(2, 1, 5), 255u);
    EXPECT_EQ(tovk_speech_board_format(0, 1, 3), 255u);
    EXPECT_EQ(tovk_speech_board_format(5, 1, 3), 255u);
    // Far outside the sweep, to show that an ignored field is not checked for range either.
    EXPECT_EQ(tovk_speech_board_format(8, 0xFFFF, 99), 5u);
}

TEST(Mulaw, EncoderMatchesG711ButForZero)
{
    const uint8_t *t = pyrn::voice::mucomp();
    for (int v = -8191; v <= 8191; ++v) {
        // The table starts at -8191, hence the offset, and holds the codes inverted. The cast is
        // needed because ~ works on int and would leave the upper bits set.
        const uint8_t ours = static_cast<uint8_t>(~t[v + 8191]);
        // The library takes 16-bit samples and the table 14-bit ones, so v is scaled by 4; 8191 *
        // 4 = 32764 still fits. Zero is the exception, coded here as the negative zero 0x7F.
        const uint8_t g711 = v == 0 ? 0x7F : linear_to_ulaw(v * 4);
        ASSERT_EQ(ours, g711) << "v " << v;
    }
    EXPECT_EQ(linear_to_ulaw(0), 0xFF);  // the standard's positive zero
    EXPECT_EQ(pyrn::voice::linear_to_mulaw(0), 0x7F);
    // -8192 would fall at index -1 of the table, so the function must deal with it before the
    // lookup; it gets the same code as the negative extreme.
    EXPECT_EQ(pyrn::voice::linear_to_mulaw(-8192), 0x00);
    EXPECT_EQ(pyrn::voice::linear_to_mulaw(8191), 0x80);
}

TEST(Mulaw, ExpanderMatchesG711ButForCodeFF)
{
    const int16_t *t = pyrn::voice::muexp();
    for (int c = 0; c < 256; ++c) {
        // Indexed by the inverted code: 0xFF reads entry 0 and 0x00 entry 255. The cast brings the
        // inverted int back into that range.
        const int ours = t[uint8_t(~c)];
        // Division by 4 takes the library's 16-bit value to the table's 14 bits. Code 0xFF expands
        // to 2 here and not to 0, so it is left out of the round trip below, while 0x7F expands to
        // 0 and comes back unchanged.
        const int g711 = c == 0xFF ? 2 : ulaw_to_linear(uint8_t(c)) / 4;
        ASSERT_EQ(ours, g711) << "code " << c;
    }
    EXPECT_EQ(ulaw_to_linear(0xFF), 0);
    // Every code survives expansion and compression but the two zeros.
    for (int c = 0; c < 256; ++c)
        if (c != 0xFF)
            EXPECT_EQ(pyrn::voice::linear_to_mulaw(pyrn::voice::mulaw_to_linear(uint8_t(c))), c) << c;
}

}  // namespace
