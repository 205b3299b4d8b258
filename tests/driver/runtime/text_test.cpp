// Text utilities, status names, the hex dump and the panic report.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <string>

extern "C" {
#include "dro_vak_text.h"
#include "kerndep_user.h"
#include "merosk.h"
}

namespace {

// Codes are plain numbers here, so the literal 59 checks that GDI_STS_VOID keeps its value as well
// as its name.
TEST(DrvTextStatusNames, KnownCodesHaveTheirNames)
{
    EXPECT_STREQ(DRO_VAK_GetString_GDI_STS(GDI_STS_OK), "GDI_STS_OK");
    EXPECT_STREQ(DRO_VAK_GetString_GDI_STS(GDI_STS_TIMEOUT), "GDI_STS_TIMEOUT");
    EXPECT_STREQ(DRO_VAK_GetString_GDI_STS(59), "GDI_STS_VOID");
    // EXPECT_STRNE treats two null pointers as equal, so comparing with nullptr fails exactly when
    // a table slot below GDI_STS_COUNT has no name.
    for (uint32_t code = 0; code < GDI_STS_COUNT; code++)
        EXPECT_STRNE(apszGDI_STS[code], nullptr) << code;
}

// The text for an unknown code is built in one of eight buffers used in turn, so a returned
// pointer holds its text only until the eighth call after it.
TEST(DrvTextStatusNames, UnknownCodesRotateThroughEightBuffers)
{
    const char *first = DRO_VAK_GetString_GDI_STS(60);
    EXPECT_STREQ(first, "error: 0x3C unknown GDI_STS_RETURN_STATUS");
    const char *seen[8] = {first};
    for (int i = 1; i < 8; i++) {
        // The codes run from 0xFFFFFFF1 to 0xFFFFFFF7. The inner loop compares pointers, not
        // texts, to show that no buffer is handed out twice within eight calls.
        seen[i] = DRO_VAK_GetString_GDI_STS(0xFFFFFFF0u + i);
        for (int j = 0; j < i; j++)
            EXPECT_NE(seen[i], seen[j]);
    }
    // Eight texts alive at once: the first is still intact.
    EXPECT_STREQ(first, "error: 0x3C unknown GDI_STS_RETURN_STATUS");
    // This call overwrites the text behind `first`, so the check that it is intact has to come
    // before it.
    const char *ninth = DRO_VAK_GetString_GDI_STS(0xFFFFFFFFu);
    EXPECT_EQ(ninth, first);
    EXPECT_STREQ(ninth, "error: 0xFFFFFFFF unknown GDI_STS_RETURN_STATUS");
}

// One case: `size` is the buffer size told to the function, which may be smaller than the real
// buffer, and a null `expected` stands for a row of stars.
struct CommaRow {
    const char *text;
    uint32_t size;
    const char *expected;
};
class DrvTextStringComma : public ::testing::TestWithParam<CommaRow> {};

TEST_P(DrvTextStringComma, GroupsInThreesFromTheRight)
{
    // 200 bytes match the largest size in the table, whose overflow case writes 199 stars and the
    // terminator.
    char buffer[200] = {};
    strcpy(buffer, GetParam().text);
    DRO_VAK_StringComma(buffer, GetParam().size);
    // A null expectation: the text does not fit and becomes size - 1 stars.
    std::string expected = GetParam().expected != nullptr ? GetParam().expected
                                                          : std::string(GetParam().size - 1, '*');
    EXPECT_EQ(std::string(buffer), expected);
}

// "1234567" groups to nine characters and needs ten bytes with its terminator: size 10 fits, while
// size 9 gives eight stars and size 6 gives five. The letters show that grouping goes by position
// and not by digit value.
INSTANTIATE_TEST_SUITE_P(
    Table, DrvTextStringComma,
    ::testing::Values(CommaRow{"1234567", 32, "1,234,567"}, CommaRow{"123", 32, "123"},
                      CommaRow{"1234", 32, "1,234"}, CommaRow{"123456", 32, "123,456"},
                      CommaRow{"abcdefg", 32, "a,bcd,efg"}, CommaRow{"1234567", 6, "*****"},
                      CommaRow{"1234567", 10, "1,234,567"}, CommaRow{"1234567", 9, "********"},
                      CommaRow{"", 4, ""},
                      // 97 characters would group to 129: more than 128 bytes.
                      CommaRow{"1111111111222222222233333333334444444444555555555566666666667777777777"
                               "888888888899999999990000000",
                               200, nullptr}));

// With size 8 the last character lands at index 6 and the terminator at index 7, so "42" gets five
// spaces. Text that already fills or exceeds the size is left as it is, not cut.
TEST(DrvTextStringPad, LeftMovesTextToEndAtSizeMinusTwo)
{
    char buffer[16] = "42";
    DRO_VAK_StringPadLeft(buffer, ' ', 8);
    EXPECT_STREQ(buffer, "     42");
    char full[16] = "1234567";
    DRO_VAK_StringPadLeft(full, '-', 8);
    EXPECT_STREQ(full, "1234567");
    char longer[16] = "123456789";
    DRO_VAK_StringPadLeft(longer, '-', 8);
    EXPECT_STREQ(longer, "123456789");
}

// Unlike the left pad, this one also shortens: with size 6, "ab" grows to five characters and
// "abcdefgh" is cut to five.
TEST(DrvTextStringPad, RightFillsToSizeMinusOne)
{
    char buffer[16] = "ab";
    DRO_VAK_StringPadRight(buffer, '.', 6);
    EXPECT_STREQ(buffer, "ab...");
    char longer[16] = "abcdefgh";
    DRO_VAK_StringPadRight(longer, '.', 6);
    EXPECT_STREQ(longer, "abcde");
}

// The return value counts the characters copied without the terminator, so size 5 gives 4.
// StringCopy keeps the front of a long text and StringEndCopy its end.
TEST(DrvTextStringCopy, CopiesWholeOrFrontOrEnd)
{
    char out[8];
    EXPECT_EQ(DRO_VAK_StringCopy(out, "abc", sizeof(out)), 3u);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(DRO_VAK_StringCopy(out, "abcdefghij", 5), 4u);
    EXPECT_STREQ(out, "abcd");
    EXPECT_EQ(DRO_VAK_StringEndCopy(out, "abcdefghij", 5), 4u);
    EXPECT_STREQ(out, "ghij");
    EXPECT_EQ(DRO_VAK_StringCopy(out, "abcdefg", 8), 7u);
    EXPECT_STREQ(out, "abcdefg");
    // The fill makes a stray write visible: with size 0 not even a terminator may be stored.
    memset(out, 'Z', sizeof(out));
    EXPECT_EQ(DRO_VAK_StringCopy(out, "abc", 0), 0u);
    EXPECT_EQ(out[0], 'Z');
}

// The size is that of the whole buffer, not the room left: "abcd" in eight bytes takes only "efg"
// from "efghij".
TEST(DrvTextStringCat, AppendsWithinTheBuffer)
{
    char out[8] = "ab";
    EXPECT_EQ(DRO_VAK_StringCat(out, "cd", sizeof(out)), out);
    EXPECT_STREQ(out, "abcd");
    DRO_VAK_StringCat(out, "efghij", sizeof(out));
    EXPECT_STREQ(out, "abcdefg");
    EXPECT_EQ(DRO_VAK_strlen(out), 7u);
    EXPECT_EQ(DRO_VAK_strlen(nullptr), 0u);
}

TEST(DrvTextTimeTexts, MillisecondsAsClockTimeWithHoursPastADay)
{
    char out[32];
    // 25 h, 1 min, 1 s and 1 ms make 90,061,001 ms. The hours do not wrap at 24, and a short
    // buffer cuts the text instead of starring it.
    uint32_t ms = ((25u * 60u + 1u) * 60u + 1u) * 1000u + 1u;
    EXPECT_STREQ(DRO_VAK_TimeInMSToStringCvt(ms, out, sizeof(out)), "25:01:01.001");
    EXPECT_STREQ(DRO_VAK_TimeInMSToStringCvt(0, out, sizeof(out)), "00:00:00.000");
    EXPECT_STREQ(DRO_VAK_TimeInMSToStringCvt(ms, out, 6), "25:01");
}

TEST(DrvTextTimeTexts, ValuesGroupedWithCommas)
{
    char out[32];
    EXPECT_STREQ(DRO_VAK_TimeStringGet(4294967295u, out, sizeof(out)), "4,294,967,295");
    EXPECT_STREQ(DRO_VAK_TimeStringGet(999, out, sizeof(out)), "999");
    // The low word comes first in the initialiser. With a zero high word the value prints as
    // grouped decimal, otherwise as high:low in hex.
    GDI_TIME_LARGE low{1234567u, 0};
    EXPECT_STREQ(DRO_VAK_TimeHighResolutionStringGet(&low, out, sizeof(out)), "1,234,567");
    GDI_TIME_LARGE high{0xABCu, 0x12u};
    EXPECT_STREQ(DRO_VAK_TimeHighResolutionStringGet(&high, out, sizeof(out)), "0x12:0xABC");
    // "0x12:0xABC" needs eleven bytes, so size 8 gives seven stars.
    EXPECT_STREQ(DRO_VAK_TimeHighResolutionStringGet(&high, out, 8), "*******");
    EXPECT_EQ(DRO_VAK_TimeHighResolutionIsSupported(), 0);
}

// Console capture for the printers.
struct Console {
    std::string text;
    // Sum of the emergency flags passed to the callback, so ordinary output leaves it at zero.
    int emergencies = 0;
};
void CaptureConsole(int emergency, const char *text, void *ctx)
{
    auto *console = static_cast<Console *>(ctx);
    // Appending keeps the result independent of how many calls the printer splits its output into.
    console->text += text;
    console->emergencies += emergency;
}

// Routes the console into a fresh Console for each test. TearDown unhooks the callback before
// `console_` is destroyed, so later output cannot reach a dead object.
class DrvTextConsoleTest : public ::testing::Test {
protected:
    void SetUp() override { kerndep_user_console_set(CaptureConsole, &console_); }
    void TearDown() override { kerndep_user_console_set(nullptr, nullptr); }
    Console console_;
};

// The result is the number of characters put out, 1023, not the 2000 that the full text would
// need.
TEST_F(DrvTextConsoleTest, PrintfCutsAt1023Characters)
{
    std::string longtext(2000, 'q');
    EXPECT_EQ(DRO_VAK_printf("%s", longtext.c_str()), 1023);
    EXPECT_EQ(console_.text, std::string(1023, 'q'));
}

TEST_F(DrvTextConsoleTest, HexDumpOfTwentyBytes)
{
    unsigned char data[20];
    for (int i = 0; i < 20; i++)
        data[i] = static_cast<unsigned char>(0x30 + i);   // '0' ... 'C'
    // A byte that cannot be printed shows as a dot in the text column: "012.4567".
    data[3] = 0x00;
    DRO_VAK_PrintHex(data, sizeof(data), "frame");
    char address1[32];
    char address2[32];
    snprintf(address1, sizeof(address1), "%016llX",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(data)));
    snprintf(address2, sizeof(address2), "%016llX",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(data + 16)));
    std::string expected = "VARNEL: UTL: PrintHex: 20 bytes: frame\n";
    expected += std::string("VARNEL: 0x") + address1 +
                " 30 31 32 00 34 35 36 37  38 39 3A 3B 3C 3D 3E 3F   012.4567 89:;<=>? \n";
    // The hex field is 50 wide and four bytes use 12 of it ("40 41 42 43 "), so 38 spaces bring
    // "@ABC" under the text column of the full row above.
    expected += std::string("VARNEL: 0x") + address2 + " 40 41 42 43 " +
                std::string(50 - 12, ' ') + " @ABC\n";
    EXPECT_EQ(console_.text, expected);
}

// A dump of a single short row is not padded to the full hex width. A null title prints as one
// space, and zero bytes give the heading alone.
TEST_F(DrvTextConsoleTest, HexDumpOfAShortBlockAndOfNothing)
{
    const char data[] = "AB";
    DRO_VAK_PrintHex(data, 2, nullptr);
    char address[32];
    snprintf(address, sizeof(address), "%016llX",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(data)));
    EXPECT_EQ(console_.text, std::string("VARNEL: UTL: PrintHex: 2 bytes:  \n") + "VARNEL: 0x" +
                                 address + " 41 42   AB\n");
    // The capture accumulates, so it is emptied before the second dump is compared.
    console_.text.clear();
    DRO_VAK_PrintHex(data, 0, "none");
    EXPECT_EQ(console_.text, "VARNEL: UTL: PrintHex: 0 bytes: none\n");
}

// The panic stop is left by a jump, so the test can look at its text.
struct PanicCatch {
    std::jmp_buf where;
    std::string text;
};
void CatchPanic(const char *text, void *ctx)
{
    auto *c = static_cast<PanicCatch *>(ctx);
    // The text is copied before the jump, since the jump abandons the frames that may hold it.
    c->text = text;
    std::longjmp(c->where, 1);
}

// setjmp first returns 0 and the panic is raised; CatchPanic then jumps back, setjmp returns 1 and
// the handler is removed. Keep objects with destructors out of the frames the jump crosses, as
// longjmp does not unwind them.
void RaisePanic(const char *text, const char *file, uint32_t line, PanicCatch *c)
{
    kerndep_user_panic_set(CatchPanic, c);
    if (setjmp(c->where) == 0)
        DRO_VAK_PanicRaw(text, file, line);
    kerndep_user_panic_set(nullptr, nullptr);
}

TEST_F(DrvTextConsoleTest, PanicNamesTheFileTailAndLineAndGoesOutAtEmergencyLevel)
{
    PanicCatch c;
    RaisePanic("Driver Managed Memory Error", "/build/tree/driver/linux/kernel/obj/dro_vak_mem.c",
               412, &c);
    EXPECT_EQ(c.text, "VARNEL: Panic: linux/kernel/obj/dro_vak_mem.c:412 "
                      "Driver Managed Memory Error\n");
    // The handler and the console get the same text, and a sum of 1 means a single write at
    // emergency level.
    EXPECT_EQ(console_.text, c.text);
    EXPECT_EQ(console_.emergencies, 1);
}

TEST_F(DrvTextConsoleTest, PanicTextIsCutAt251Characters)
{
    PanicCatch c;
    std::string longtext(400, 'x');
    RaisePanic(longtext.c_str(), "dro_vak", 7, &c);
    // 251 characters plus the newline, which survives the cut. ASSERT ends the test here on a
    // mismatch, so back() is never called on an empty string.
    ASSERT_EQ(c.text.size(), 252u);
    EXPECT_EQ(c.text.substr(0, 24), "VARNEL: Panic: dro_vak:7");
    EXPECT_EQ(c.text.back(), '\n');
}

TEST(DrvTextPanicDeathTest, DefaultStopEndsTheProcess)
{
    // In this style the child runs the test binary anew instead of continuing from a fork of a
    // process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(DRO_VAK_PanicRaw("broken list", "dro_vak", 1), "VARNEL: Panic: dro_vak:1 broken list");
}

}  // namespace
