// The driver's formatter against the C library on the conversions both
// know, its deliberate differences, and its bounds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include "merosk.h"
}

namespace {

// Format and one 32-bit integer argument, judged against snprintf.
struct IntRow {
    const char *format;
    // Held as int for all rows; the %u and %X rows store an unsigned bit pattern through a cast,
    // and both formatters read the same 32 bits back.
    int value;
};

class DrvTextFormatterMatchesCLibraryOnInts : public ::testing::TestWithParam<IntRow> {};

TEST_P(DrvTextFormatterMatchesCLibraryOnInts, SameText)
{
    char ours[128];
    char theirs[128];
    // The return value is the number of characters without the terminator. It can be compared with
    // strlen(theirs) because 128 bytes hold every row's text uncut; how cut texts are counted is
    // checked in BoundedFormatterNeverOverruns.
    int n = DRO_VAK_sprintf(ours, sizeof(ours), GetParam().format, GetParam().value);
    snprintf(theirs, sizeof(theirs), GetParam().format, GetParam().value);
    EXPECT_STREQ(ours, theirs);
    EXPECT_EQ(n, static_cast<int>(strlen(theirs)));
}

// The lowest int is written as -2147483647 - 1 because 2147483648 does not fit in an int literal.
// The width rows cover both sides of the limit: "%05d" of -42 gives "-0042", with the sign counted
// in the width, while "%3d" of 12345 is wider than its field and is not cut.
INSTANTIATE_TEST_SUITE_P(
    Subset, DrvTextFormatterMatchesCLibraryOnInts,
    ::testing::Values(IntRow{"%d", 0}, IntRow{"%d", 42}, IntRow{"%d", -42},
                      IntRow{"%d", 2147483647}, IntRow{"%d", -2147483647 - 1},
                      IntRow{"%5d", -42}, IntRow{"%05d", -42}, IntRow{"%3d", 12345},
                      IntRow{"%02d:", 7}, IntRow{"%u", static_cast<int>(4000000000u)}, IntRow{"%8u", 17},
                      IntRow{"%08u", 17}, IntRow{"%X", 0}, IntRow{"%X", 255},
                      IntRow{"%X", static_cast<int>(0xDEADBEEF)}, IntRow{"%02X", 5},
                      IntRow{"%08X", 0x1234}, IntRow{"x=%d%%", 9},
                      IntRow{"[%03d]", 5}));

struct TextRow {
    const char *format;
    const char *value;
};

class DrvTextFormatterMatchesCLibraryOnTexts : public ::testing::TestWithParam<TextRow> {};

TEST_P(DrvTextFormatterMatchesCLibraryOnTexts, SameText)
{
    char ours[128];
    char theirs[128];
    DRO_VAK_sprintf(ours, sizeof(ours), GetParam().format, GetParam().value);
    snprintf(theirs, sizeof(theirs), GetParam().format, GetParam().value);
    EXPECT_STREQ(ours, theirs);
}

// An empty text still fills its width, so "%3s" gives three spaces, and "%2s" of "long" prints all
// four letters because the width is a minimum.
INSTANTIATE_TEST_SUITE_P(Subset, DrvTextFormatterMatchesCLibraryOnTexts,
                         ::testing::Values(TextRow{"%s", "abc"}, TextRow{"%s", ""},
                                           TextRow{"%3s", "a"}, TextRow{"%3s", ""},
                                           TextRow{"%2s", "long"},
                                           TextRow{"VARNEL: %s\n", "x"}));

// The formatter's own rules where they differ from the C library's.
struct DifferenceRow {
    const char *name;
    const char *format;
    unsigned value;
    const char *expected;
};

class DrvTextFormatterDifferences : public ::testing::TestWithParam<DifferenceRow> {};

TEST_P(DrvTextFormatterDifferences, FollowTheDriverRules)
{
    char out[64];
    // The extra 7u shows which argument a later conversion takes. Rows with one conversion leave
    // it unread, "%10d|%d" prints it second, and in "%lu|%d" the second conversion still gets the
    // first value, which proves that the broken-off one consumed nothing.
    DRO_VAK_sprintf(out, sizeof(out), GetParam().format, GetParam().value, 7u);
    EXPECT_STREQ(out, GetParam().expected);
}

// Width is a single digit here: in "%39d" the 9 replaces the 3, so 12 is padded to nine places,
// and in "%10d" the 0 after the 1 switches on zero padding and leaves the width at 1. A character
// that is not understood ends the conversion and the text after it is copied as it stands, hence
// "5d" from "%-5d".
INSTANTIATE_TEST_SUITE_P(
    Table, DrvTextFormatterDifferences,
    ::testing::Values(
        DifferenceRow{"LowerHexPrintsUpperCase", "%x", 255, "FF"},
        DifferenceRow{"HexWidthFillsWithZeros", "%4x", 5, "0005"},
        DifferenceRow{"WidthOneThenZeroIsWidthOneZeroPadded", "%10d", 5, "5"},
        DifferenceRow{"WidthOneThenZeroPadsNegative", "%10d|%d", static_cast<unsigned>(-3),
                      "-3|7"},
        DifferenceRow{"LongModifierEndsConversion", "%lu|%d", 3, "u|3"},
        DifferenceRow{"MinusFlagEndsConversion", "%-5d", 3, "5d"},
        DifferenceRow{"UnknownConversionConsumesNothing", "%c%d", 9, "9"},
        DifferenceRow{"LaterDigitReplacesEarlier", "%39d", 12, "       12"}),
    [](const ::testing::TestParamInfo<DifferenceRow> &info) {
        // The row name becomes part of the test name, so it must be unique in the table and made
        // of letters and digits.
        return std::string(info.param.name);
    });

TEST(DrvTextFormatter, PointerIsSixteenUpperCaseDigitsWithoutPrefix)
{
    char out[64];
    // 0xABCDEF has six digits, so ten zeros go in front of it. A null pointer takes the same path
    // and gives sixteen zeros, with no special marker as there is for a null text.
    DRO_VAK_sprintf(out, sizeof(out), "%p", reinterpret_cast<void *>(0xABCDEFull));
    EXPECT_STREQ(out, "0000000000ABCDEF");
    DRO_VAK_sprintf(out, sizeof(out), "%p", static_cast<void *>(nullptr));
    EXPECT_STREQ(out, "0000000000000000");
}

TEST(DrvTextFormatter, NullTextPrintsNullMarker)
{
    char out[32];
    const char *volatile nothing = nullptr;   // hidden from the compiler's format checks
    const char *format = "[%s]";
    DRO_VAK_sprintf(out, sizeof(out), format, nothing);
    EXPECT_STREQ(out, "[(null)]");
}

TEST(DrvTextFormatter, FormatEndingInsideConversionStops)
{
    char out[32];
    // The format runs out after the flag and width, before any conversion letter. The two
    // characters already written stay, are terminated and are counted.
    const char *format = "ab%05";
    EXPECT_EQ(DRO_VAK_sprintf(out, sizeof(out), format), 2);
    EXPECT_STREQ(out, "ab");
}

// Every size from 0 up to past the full text: nothing beyond the size is
// touched, the text is a prefix of the full one and is terminated.
TEST(DrvTextFormatter, BoundedFormatterNeverOverruns)
{
    const char *full = "VARNEL: 12345 -0042 DEADBEEF some text";
    for (uint32_t size = 0; size <= 48; size++) {
        char buffer[64];
        // The fill value is below 0x80, so it compares equal whether char is signed or not, and
        // 'Z' does not occur in the expected text. With 64 bytes and sizes up to 48, at least 16
        // guard bytes are checked in each round.
        memset(buffer, 0x5A, sizeof(buffer));
        int n = DRO_VAK_sprintf(buffer, size, "VARNEL: %u %05d %X %s", 12345u, -42, 0xDEADBEEFu,
                                "some text");
        for (uint32_t i = size; i < sizeof(buffer); i++)
            ASSERT_EQ(buffer[i], 0x5A) << "size " << size << " byte " << i;
        // With size 0 there is no room even for the terminator, so the buffer is no string and
        // must not be read as one below.
        if (size == 0) {
            EXPECT_EQ(n, 0);
            continue;
        }
        // The result counts what was stored, unlike snprintf, which returns the length the full
        // text would have had. The full text has 38 characters: size 10 gives 9, and sizes from 39
        // on give 38.
        uint32_t expected = std::min<uint32_t>(size - 1, strlen(full));
        EXPECT_EQ(static_cast<uint32_t>(n), expected);
        EXPECT_EQ(std::string(buffer), std::string(full, expected));
    }
}

TEST(DrvTextFormatter, NullDestinationWritesNothing)
{
    char *nowhere = nullptr;
    EXPECT_EQ(DRO_VAK_sprintf(nowhere, 10, "abc"), 0);
}

}  // namespace
