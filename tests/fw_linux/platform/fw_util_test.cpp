// The board's formatter, debug lines, diagnostic texts, CRC-32, parsers,
// comparisons, socket-address texts and the block allocator.
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

#include "fwutil.h"
#include "ods.h"
#include "oss.h"
#include "vb_start.h"
#include "vbtest_support.h"

namespace {

// Passes its arguments on to vksnprintf through a 400-byte buffer, so longer results would be cut.
// The compiler does not check the arguments against the format here: each must have the width its
// conversion reads, such as unsigned long for %lx.
std::string kfmt(const char *fmt, ...)
{
    char buf[400];
    va_list ap;
    va_start(ap, fmt);
    vksnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

TEST(Ksprintf, ConversionsAsTheBoardWritesThem)
{
    EXPECT_EQ(kfmt("%x", 0), "0");
    EXPECT_EQ(kfmt("%08X", 0x1F), "0000001F");
    EXPECT_EQ(kfmt("%x", 0xabcu), "ABC"); // upper case for both
    // The sign is written first and the padding goes between it and the digits; the C library
    // would give "  -5".
    EXPECT_EQ(kfmt("%4d", -5), "-  5");
    EXPECT_EQ(kfmt("%4d", 5), "   5");
    EXPECT_EQ(kfmt("%5u", 42u), "   42");
    EXPECT_EQ(kfmt("%10d", 7), "7"); // width 1: the 0 after it is a flag
    EXPECT_EQ(kfmt("%d", -404), "-404");
    // -404 is read as 32 bits: 0x100000000 - 0x194 = 0xFFFFFE6C. The d after %d is plain text.
    EXPECT_EQ(kfmt("%x(%dd)", -404, -404), "FFFFFE6C(-404d)");
    EXPECT_EQ(kfmt("%c%c", 'o', 'k'), "ok");
    EXPECT_EQ(kfmt("a%%b"), "a%b");
    EXPECT_EQ(kfmt("%s=%d", "x", 3), "x=3");
    EXPECT_EQ(kfmt("[%q]%d", 9), "[]9"); // unknown conversion: no output, no argument
    EXPECT_EQ(kfmt("end%"), "end");
    EXPECT_EQ(kfmt("Module %X out of range.", 0x80), "Module 80 out of range.");
}

// The values need more than 32 bits: 0x123456789A cut to an int would print as 3456789A.
TEST(Ksprintf, LongFlagTakesAWholeLong)
{
    unsigned long big = 0x123456789AUL;
    EXPECT_EQ(kfmt("%lx", big), "123456789A");
    EXPECT_EQ(kfmt("%lu", 10000000000UL), "10000000000");
    // The %d after the long shows that the whole long was consumed and the next argument is still
    // found.
    EXPECT_EQ(kfmt("%ld|%d", -10000000000L, 1), "-10000000000|1");
    void *p = &big;
    char want[32];
    snprintf(want, sizeof want, "%lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    EXPECT_EQ(kfmt("%lx", reinterpret_cast<uintptr_t>(p)), want);
}

// The result counts the characters really stored, without the terminator, unlike snprintf, which
// returns the length the full text would have had.
TEST(Ksprintf, TextLongerThanTheBoundIsCut)
{
    std::string longText(500, 'a');
    // One byte longer than the bound passed below, so the last byte acts as a guard.
    char buf[33];
    memset(buf, 'Z', sizeof buf);
    int n = ksnprintf(buf, 32, "%s", longText.c_str());
    EXPECT_EQ(n, 31);
    EXPECT_EQ(strlen(buf), 31u);
    EXPECT_EQ(buf[32], 'Z'); // nothing past the bound
    // Sixteen digits are asked for, but a bound of 8 leaves room for seven and the terminator, so
    // even the 1 ending the first number is lost.
    n = ksnprintf(buf, 8, "%08X%08X", 1, 2);
    EXPECT_STREQ(buf, "0000000");
    EXPECT_EQ(n, 7);
    char unbounded[64];
    EXPECT_EQ(ksprintf(unbounded, "root returns %x", 0), 14);
    EXPECT_STREQ(unbounded, "root returns 0");
}

// A newline is added only where the text does not end with one, and an empty text writes nothing
// at all.
TEST(DebugOutput, LinesEndWithOneNewline)
{
    EXPECT_EQ(vbtest::CaptureStderr([] { dbg_msg("plain"); }), "plain\n");
    EXPECT_EQ(vbtest::CaptureStderr([] { dbg_msg("ends\n"); }), "ends\n");
    EXPECT_EQ(vbtest::CaptureStderr([] { dbg_msg("%s", ""); }), "");
    std::string longText(1000, 'b');
    std::string out = vbtest::CaptureStderr([&] { dbg_msg("%s", longText.c_str()); });
    // The newline comes on top of the limit: DBG_LINE_MAX characters of text, then one more byte.
    EXPECT_EQ(out, std::string(DBG_LINE_MAX, 'b') + "\n");
}

TEST(DebugOutput, LinesFollowTheBoardsFormatter)
{
    EXPECT_EQ(vbtest::CaptureStderr([] { dbg_msg("%08X %4d %lx", 0x1F, -5, 0x123456789AUL); }),
              "0000001F -  5 123456789A\n");
    std::string t = vbtest::CaptureStderr([] { trc_msg("tick %d", 7); });
    // "HH:MM:SS.uuuuuu : " then the text.
    ASSERT_EQ(t.size(), 18u + 7u) << t;
    // Only the separators are compared, as the digits change with the time of day: positions 2, 5
    // and 8, then the three characters from 15 on, which complete the 18-character prefix.
    EXPECT_EQ(t.substr(2, 1) + t.substr(5, 1) + t.substr(8, 1) + t.substr(15, 3), "::. : ");
    EXPECT_EQ(t.substr(18), "tick 7\n");
}

// crash returns to its caller after writing the line, and it cuts long text at the same limit as
// dbg_msg.
TEST(DebugOutput, CrashWritesItsLineAndTheCallerGoesOn)
{
    std::string out = vbtest::CaptureStderr([] { crash("%s init start error %x(%dd).\n", "Fax Facility", 5, 5); });
    EXPECT_EQ(out, "Fax Facility init start error 5(5d).\n");
    std::string longText(1000, 'c');
    out = vbtest::CaptureStderr([&] { crash("%s", longText.c_str()); });
    EXPECT_EQ(out, std::string(DBG_LINE_MAX, 'c') + "\n");
}

// The parts are searched for instead of comparing the whole output, because the addresses differ
// between runs. The unprintable byte 01 appears as a dot, and a length of 4 leaves out the
// string's terminator.
TEST(DebugOutput, DumpShowsAddressesBytesAndCharacters)
{
    const char data[] = "AB\x01z";
    std::string out = vbtest::CaptureStderr([&] { dbg_dump(data, 4, "dump %d", 4); });
    EXPECT_NE(out.find("dump 4\n"), std::string::npos);
    EXPECT_NE(out.find("41 42 01 7A"), std::string::npos);
    EXPECT_NE(out.find("AB.z"), std::string::npos);
}

// sendBuriedMsg goes to the admin facility's queue, which must exist.
TEST(BuriedMessage, FailsWithoutTheAdminQueueAndCutsTo31Characters)
{
    ASSERT_EQ(ODS_Init(-20), 0);
    ASSERT_EQ(OSS_InitQueues(4), 0);
    // The queue is looked up by the call itself, so before /ADMIN/MsgQ exists the caller gets an
    // error code back.
    EXPECT_EQ(sendBuriedMsg(3, "no admin yet"), OSS_BADQUEUE);

    OSS_QueueId q = 0;
    // The directory comes first, since the queue's name lies inside it.
    ASSERT_EQ(ODS_Mkdir("/ADMIN", 16), 0);
    ASSERT_EQ(OSS_CreateQueue("/ADMIN/MsgQ", 4, ZQ_MSG_SIZE, 0, &q), 0);
    std::string forty(40, 'x');
    // Changing letters make a shifted or wrongly cut text visible, which forty equal characters
    // would not.
    for (int i = 0; i < 40; i++)
        forty[i] = static_cast<char>('A' + i % 26);
    EXPECT_EQ(sendBuriedMsg(7, "%s", forty.c_str()), 0);
    ZQ_MSG msg;
    // The nonzero fill keeps bytes the receive did not write from passing as a zero field or a
    // string terminator.
    memset(&msg, 0xEE, sizeof msg);
    int len = 0;
    ASSERT_EQ(OSS_RecMessageNowait(q, &msg, sizeof msg, &len), 0);
    ZqDebugText t;
    memcpy(&t, &msg, sizeof t);
    uint16_t source = t.source; // packed fields are read by value
    uint32_t kind = t.kind;
    EXPECT_EQ(source, ZQ_SRC_DEBUG_TEXT);
    EXPECT_EQ(kind, 7u);
    EXPECT_EQ(std::string(t.text), forty.substr(0, 31));
    OSS_DestroyQueue(q);
}

// CRC_ComputePartial works on the raw register: the caller starts it with all ones, hands each
// result to the next call and inverts the last one. CRC_Compute does all of this in one call.
TEST(Crc32, MatchesZlibAndChains)
{
    EXPECT_EQ(CRC_Compute("123456789", 9), 0xCBF43926u);
    // A fixed seed gives the same buffers on every run, so a failure can be repeated.
    std::mt19937 rng(1234);
    for (int round = 0; round < 50; round++) {
        std::vector<unsigned char> buf(rng() % 3000);
        for (auto &b : buf)
            b = static_cast<unsigned char>(rng());
        uint32_t want = static_cast<uint32_t>(crc32(0, buf.data(), static_cast<uInt>(buf.size())));
        EXPECT_EQ(CRC_Compute(buf.data(), static_cast<uint32_t>(buf.size())), want);
        // Lengths run from 0 to 2999; an empty buffer must not reach the modulo, which would
        // divide by zero.
        size_t cut = buf.empty() ? 0 : rng() % buf.size();
        uint32_t reg = CRC_ComputePartial(0xFFFFFFFFu, buf.data(), static_cast<uint32_t>(cut));
        reg = CRC_ComputePartial(reg, buf.data() + cut, static_cast<uint32_t>(buf.size() - cut));
        EXPECT_EQ(~reg, want);
    }
}

TEST(FwText, HexParsers)
{
    struct Case {
        const char *text;
        // The columns differ only for "0X1f": atox stops at the X after reading 0, while _atox
        // skips the prefix. _atolx is held to the _atox column.
        uint32_t atox, _atox;
    } cases[] = {
        {"1fZ", 0x1F, 0x1F},        {"0X1f", 0, 0x1F},       {"0x", 0, 0},
        {"", 0, 0},                 {"zz", 0, 0},            {"DEADbeef", 0xDEADBEEF, 0xDEADBEEF},
        {"123456789", 0x23456789, 0x23456789}, // wraps at 32 bits
    };
    for (const Case &c : cases) {
        EXPECT_EQ(atox(c.text), c.atox) << c.text;
        EXPECT_EQ(_atox(c.text), c._atox) << c.text;
        EXPECT_EQ(_atolx(c.text), c._atox) << c.text;
    }
    EXPECT_EQ(atox(nullptr), 0u);
}

// The result is the difference of the upper-cased characters at the first mismatch, not just a
// sign: "ab" against "abc" gives 0 - 67. A null argument gives -1, which is also what 'C' - 'D'
// yields, so the two cases look alike to a caller.
TEST(FwText, CaseInsensitiveComparison)
{
    EXPECT_EQ(StringCompare("Hello", "hELLO"), 0);
    EXPECT_EQ(StringCompare(nullptr, "a"), -1);
    EXPECT_EQ(StringCompare("a", nullptr), -1);
    EXPECT_EQ(StringCompare("abc", "abd"), 'C' - 'D');
    EXPECT_EQ(StringCompare("ab", "abc"), 0 - 'C');
    EXPECT_EQ(StringCompareN("abcX", "ABCy", 3), 0);
    EXPECT_EQ(StringCompareN("abcX", "ABCy", 4), 'X' - 'Y');
    // A count of zero gives -1, where strncmp would report equality.
    EXPECT_EQ(StringCompareN("a", "a", 0), -1);
    EXPECT_EQ(StringCompareN("ab", "ab", 10), 0);
}

// The result is the index of the highest set bit, counted from the least significant: 0x12345 has
// bit 16 on top. Both 0 and 1 give 0, so a caller that must tell them apart has to test for zero
// first.
TEST(FwText, FirstSetBitFromLeft)
{
    EXPECT_EQ(FindFirstSetBitFromLeft(0), 0);
    EXPECT_EQ(FindFirstSetBitFromLeft(1), 0);
    EXPECT_EQ(FindFirstSetBitFromLeft(0x80000000u), 31);
    EXPECT_EQ(FindFirstSetBitFromLeft(0x00012345u), 16);
}

// Stores both values as given, without byte-order conversion; the caller decides which order the
// structure holds.
sockaddr_in v4(uint32_t addr, uint16_t port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr;
    a.sin_port = port;
    return a;
}

TEST(IpAddress, FormattedKindsZeroToFive)
{
    // Kinds 0 to 2: address and port in host byte order; 3 to 5: network order.
    sockaddr_in host = v4(0x0A000001u, 5060);
    sockaddr_in net = v4(htonl(0x0A000001u), htons(5060));
    sockaddr_in6 six = {};
    six.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::1", &six.sin6_addr);
    six.sin6_port = htons(5061);
    // Kinds three apart produce the same text: address, port, or both. IPv6 with a port gets
    // brackets because the address itself contains colons.
    struct Case {
        int kind;
        const sockaddr *a;
        const char *want;
    } cases[] = {
        {0, reinterpret_cast<sockaddr *>(&host), "10.0.0.1"},
        {1, reinterpret_cast<sockaddr *>(&host), "5060"},
        {2, reinterpret_cast<sockaddr *>(&host), "10.0.0.1:5060"},
        {3, reinterpret_cast<sockaddr *>(&net), "10.0.0.1"},
        {4, reinterpret_cast<sockaddr *>(&net), "5060"},
        {5, reinterpret_cast<sockaddr *>(&net), "10.0.0.1:5060"},
        {0, reinterpret_cast<sockaddr *>(&six), "2001:db8::1"},
        {5, reinterpret_cast<sockaddr *>(&six), "[2001:db8::1]:5061"},
        {4, reinterpret_cast<sockaddr *>(&six), "5061"},
    };
    for (const Case &c : cases) {
        char buf[64];
        EXPECT_EQ(FormattedIPAddress(c.kind, c.a, buf, sizeof buf), buf);
        EXPECT_STREQ(buf, c.want) << "kind " << c.kind;
    }
    char buf[64];
    // An unknown kind, a null address and a null buffer each give a null result; the valid kinds
    // above return the caller's buffer.
    EXPECT_EQ(FormattedIPAddress(6, reinterpret_cast<sockaddr *>(&host), buf, sizeof buf), nullptr);
    EXPECT_EQ(FormattedIPAddress(0, nullptr, buf, sizeof buf), nullptr);
    EXPECT_EQ(FormattedIPAddress(0, reinterpret_cast<sockaddr *>(&host), nullptr, 8), nullptr);
    sockaddr other = {};
    // Family 1 is neither IPv4 nor IPv6. The buffer then receives a message naming the family in
    // hex, so its content is not always an address.
    other.sa_family = 1;
    FormattedIPAddress(2, &other, buf, sizeof buf);
    EXPECT_STREQ(buf, "Unsupported IP Address Family (0x1)");
    char small[6];
    FormattedIPAddress(2, reinterpret_cast<sockaddr *>(&host), small, sizeof small);
    EXPECT_STREQ(small, "10.0.");
}

TEST(IpAddress, Comparisons)
{
    // The same address with ports 1 and 2: kinds 0 and 2 call them equal with 0, and kind 1 sees
    // the ports differ. 255 marks a comparison that cannot be made, for mixed families or kind 4.
    sockaddr_in a = v4(htonl(0x7F000001), htons(1)), b = v4(htonl(0x7F000001), htons(2));
    // Only the family is set, so address and port stay zero, which is what counts as unspecified
    // below.
    sockaddr_in6 six = {};
    six.sin6_family = AF_INET6;
    auto sa = [](auto *p) { return reinterpret_cast<const sockaddr *>(p); };
    EXPECT_EQ(CompareIPAddress(sa(&a), sa(&six), 2), 255);
    EXPECT_EQ(CompareIPAddress(sa(&a), sa(&b), 0), 0);
    EXPECT_EQ(CompareIPAddress(sa(&a), sa(&b), 1), 1);
    EXPECT_EQ(CompareIPAddress(sa(&a), sa(&b), 2), 0);
    EXPECT_EQ(CompareIPAddress(sa(&a), sa(&a), 3), 1);
    EXPECT_EQ(CompareIPAddress(sa(&a), sa(&a), 4), 255);
    EXPECT_TRUE(IsIPAddressUnspecified(sa(&six)));
    EXPECT_FALSE(IsIPAddressUnspecified(sa(&a)));
    EXPECT_TRUE(IsIPPortUnspecified(sa(&six)));
    EXPECT_FALSE(IsIPPortUnspecified(sa(&a)));
}

// Blocks are never freed; the test keeps them reachable.
void *g_blocks[16];
// Next free slot in g_blocks. The test fills 11 of the 16: two blocks by name and nine from the
// loop.
int g_blockCount = 0;

TEST(MemoryBlocks, SmallBlocksFromArenasLargeFromTheHeap)
{
    ASSERT_EQ(initializeMemoryManager(), 0);
    MemoryManagerStatistics before, after;
    // The counters are compared as differences from this snapshot, so blocks handed out earlier in
    // the process do not matter.
    getMemoryManagerStatistics(&before);
    auto *a = static_cast<unsigned char *>(getMemoryBlock(5));
    auto *b = static_cast<unsigned char *>(getMemoryBlock(5));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b - a, 8); // 5 rounds to 8
    void *large = getMemoryBlock(1024);
    ASSERT_NE(large, nullptr);
    getMemoryManagerStatistics(&after);
    // Requests are counted after rounding up to a multiple of 8: 8 + 8 + 1024 = 1040. The
    // 1024-byte block is included although it is counted as a large one.
    EXPECT_EQ(after.requested - before.requested, 8u + 8u + 1024u);
    EXPECT_EQ(after.smallBlocks - before.smallBlocks, 2u);
    EXPECT_EQ(after.largeBlocks - before.largeBlocks, 1u);
    // An arena too small for the next block is replaced and its rest counted.
    g_blocks[g_blockCount++] = a;
    g_blocks[g_blockCount++] = large;
    // Nine blocks of 1000 bytes stay under the 1024 that went to the heap and together outgrow an
    // arena, so at least one remainder is added to unused.
    for (int i = 0; i < 9; i++) {
        g_blocks[g_blockCount] = getMemoryBlock(1000);
        ASSERT_NE(g_blocks[g_blockCount++], nullptr);
    }
    MemoryManagerStatistics later;
    getMemoryManagerStatistics(&later);
    EXPECT_GT(later.unused, after.unused);
}

TEST(BoardSupport, ProgrammableDeviceVersionText)
{
    // Eight bytes more than the declared size, filled with Q, show where writing stops. The
    // function takes no length, so the caller must provide the room.
    char buf[BOARD_PROG_DEV_VERSION_SIZE + 8];
    memset(buf, 'Q', sizeof buf);
    getBoardProgDevVersion(buf);
    EXPECT_STREQ(buf, "This interface has not been properly inplemented and should not be used\n");
    // 72 characters with the newline plus the terminator fill indexes 0 to 72, which makes index
    // 73 the first untouched byte.
    EXPECT_EQ(strlen(buf) + 1, 73u);
    EXPECT_EQ(buf[73], 'Q');
    EXPECT_EQ(SysDcacheInhibit(), 0);
    EXPECT_EQ(getBoardBootromVerAddr(), 0u);
    EXPECT_EQ(LEDS_Init(), 0);
}

} // namespace
