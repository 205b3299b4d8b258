// The PER run time on its own: encode primitives against X.691 vectors,
// their decoders on the same octets, the heap's edges, the pool's rotation,
// the error record and the text services.
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asn1rt.h"

namespace {

// Sets up the chunk pool that rtInitContext draws from. Registered during static initialisation,
// it runs before the first test; googletest owns and deletes the object.
struct PoolEnv : ::testing::Environment {
    void SetUp() override { ASSERT_EQ(zqasn_init_channels(1), 0); }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new PoolEnv);

// A context on a buffer of its own, freed at the end of the scope.
struct Ctx {
    RtContext c;
    uint8_t buf[256] = {};
    // A size below 256 makes the encoder see a small buffer while the rest of buf stays there to
    // be inspected for stray writes.
    explicit Ctx(uint32_t size = sizeof buf, int aligned = 1)
    {
        EXPECT_EQ(rtInitContext(&c), 0);
        EXPECT_EQ(pu_setBuffer(&c, buf, size, aligned), 0);
    }
    ~Ctx() { rtFreeContext(&c); }
    std::vector<uint8_t> bytes() { return std::vector<uint8_t>(buf, buf + pu_getMsgLen(&c)); }
};

// One row of the encode table: result is what the lambda returns, which for lengths is the count
// announced, and octets is the whole message afterwards, empty where the encoder must refuse
// without writing.
struct EncodeCase {
    const char *what;
    std::function<int(RtContext *)> encode;
    int result;
    std::vector<uint8_t> octets;
};

// Lower bound 1, upper bound 65535: a length under it is written as length - 1 in two octets.
const RtSizeConstraint kSize1To65535 = {0, 1, 65535, nullptr};

class PerVectors : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(PerVectors, EncodeAsX691Says)
{
    const EncodeCase &t = GetParam();
    Ctx x;
    EXPECT_EQ(t.encode(&x.c), t.result) << t.what;
    EXPECT_EQ(x.bytes(), t.octets) << t.what;
}

const uint8_t kAB[] = {0xAB};

// Lengths from 16384 up turn into a fragment header, C0 plus the number of 16K blocks: 70000 holds
// four, so C4 is written and 65536 returned. Small number 63 is a 0 bit and six 1 bits, padded to
// 7E; 64 needs a 1 bit, then a length and a value octet. 200 takes two octets because C8 alone
// would read as negative. A range of 0xFFFFFFFF accepts the value 0xFFFFFFFF, while 8 in a range
// of 8 is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, PerVectors,
    ::testing::Values(
        EncodeCase{"length 127", [](RtContext *c) { return pe_UnconsLength(c, 127); }, 127, {0x7F}},
        EncodeCase{"length 128", [](RtContext *c) { return pe_UnconsLength(c, 128); }, 128, {0x80, 0x80}},
        EncodeCase{"length 16384 is a fragment", [](RtContext *c) { return pe_UnconsLength(c, 16384); }, 16384,
                   {0xC1}},
        EncodeCase{"length 70000 announces 64K", [](RtContext *c) { return pe_UnconsLength(c, 70000); }, 65536,
                   {0xC4}},
        EncodeCase{"small number 63 in 7 bits", [](RtContext *c) { return pe_SmallNonNegWholeNumber(c, 63); }, 0,
                   {0x7E}},
        EncodeCase{"small number 64", [](RtContext *c) { return pe_SmallNonNegWholeNumber(c, 64); }, 0,
                   {0x80, 0x01, 0x40}},
        EncodeCase{"semi-constrained 200", [](RtContext *c) { return pe_SemiConsInteger(c, 200, RT_NO_LOWER_BOUND); },
                   0, {0x02, 0x00, 0xC8}},
        EncodeCase{"semi-constrained -1", [](RtContext *c) { return pe_SemiConsInteger(c, -1, RT_NO_LOWER_BOUND); },
                   0, {0x01, 0xFF}},
        EncodeCase{"empty open type", [](RtContext *c) { return pe_OpenType(c, 0, nullptr); }, 0, {0x01, 0x00}},
        EncodeCase{"whole number of range 1", [](RtContext *c) { return pe_ConsWholeNumber(c, 0, 1); }, 0, {}},
        EncodeCase{"range 256 aligns",
                   [](RtContext *c) {
                       // One bit first, so that the value does not start on an octet boundary by
                       // chance: the 5 must skip the seven bits left and land in the second octet.
                       pe_bit(c, 1);
                       return pe_ConsWholeNumber(c, 5, 256);
                   },
                   0, {0x80, 0x05}},
        EncodeCase{"full 32-bit range", [](RtContext *c) { return pe_ConsWholeNumber(c, 0xFFFFFFFFu, 0xFFFFFFFFu); },
                   0, {0xC0, 0xFF, 0xFF, 0xFF, 0xFF}},
        EncodeCase{"value not below the range", [](RtContext *c) { return pe_ConsWholeNumber(c, 8, 8); },
                   RT_ERR_RANGERR, {}},
        EncodeCase{"sized string of one octet",
                   [](RtContext *c) {
                       // The constraint must be added right before the string, whose length uses
                       // it up: one octet is written as 1 - 1 = 0 in two octets, then AB.
                       pu_addSizeConstraint(c, &kSize1To65535);
                       return pe_OctetString(c, 1, kAB);
                   },
                   0, {0x00, 0x00, 0xAB}},
        EncodeCase{"sized string of no octet",
                   [](RtContext *c) {
                       // Length 0 lies below the lower bound of 1, and the refusal has to come
                       // before anything is written.
                       pu_addSizeConstraint(c, &kSize1To65535);
                       return pe_OctetString(c, 0, kAB);
                   },
                   RT_ERR_CONSVIO, {}}));

// Pins the margin of the room check: 16 bits are refused in a buffer of 4 octets and accepted in
// one of 5, and the refusal leaves the write position at 0.
TEST(PerRoom, ARunOfTwoOctetsDoesNotFitFour)
{
    Ctx x(4);
    const uint8_t two[2] = {1, 2};
    EXPECT_EQ(pe_octets(&x.c, two, 16), RT_ERR_BUFOVFLW);
    EXPECT_EQ(x.c.byteIndex, 0u);
    Ctx y(5);
    EXPECT_EQ(pe_octets(&y.c, two, 16), 0);
}

TEST(PerRoom, NothingIsWrittenAtOrPastTheSize)
{
    Ctx x(8);
    memset(x.buf, 0x5A, sizeof x.buf);
    int rc = 0;
    // Thirteen bits at a time straddle octet boundaries. The buffer has 64 bits, so four runs (52
    // bits) are the most that could fit; the limit of 100 only keeps a missing overflow error from
    // looping on.
    for (int i = 0; i < 100 && rc == 0; i++)
        rc = pe_bits(&x.c, 0xFFFFFFFFu, 13);
    EXPECT_EQ(rc, RT_ERR_BUFOVFLW);
    // The 0x5A fill from octet 8 on must be intact, the octet right at the size included.
    for (size_t i = 8; i < sizeof x.buf; i++)
        ASSERT_EQ(x.buf[i], 0x5A) << i;
}

TEST(PerDecode, SemiConstrainedAndSmallNumbers)
{
    // Input, decoder choice, expected status and value; the value is compared only when the status
    // is 0. The edges are no content octets (reads as 0), four octets with the sign bit set
    // (INT32_MIN), five octets (too big for 32 bits) and a length of 2 with one octet behind it.
    struct Case {
        std::vector<uint8_t> in;
        bool small;
        int rc;
        int64_t value;
    } cases[] = {
        {{0x01, 0xFF}, false, 0, -1},
        {{0x02, 0x00, 0xC8}, false, 0, 200},
        {{0x04, 0x80, 0, 0, 0}, false, 0, INT32_MIN},
        {{0x00}, false, 0, 0},
        {{0x05, 1, 2, 3, 4, 5}, false, RT_ERR_TOOBIG, 0},
        {{0x02, 0x00}, false, RT_ERR_ENDOFBUF, 0},
        {{0x7E}, true, 0, 63},
        {{0x80, 0x01, 0x40}, true, 0, 64},
        {{0x80, 0x05, 1, 2, 3, 4, 5}, true, RT_ERR_TOOBIG, 0},
    };
    for (const Case &t : cases) {
        RtContext c;
        ASSERT_EQ(rtInitContext(&c), 0);
        std::vector<uint8_t> in = t.in;
        pu_setBuffer(&c, in.data(), uint32_t(in.size()), 1);
        int32_t v = 0;
        uint32_t u = 0;
        int rc = t.small ? pd_SmallNonNegWholeNumber(&c, &u) : pd_SemiConsInteger(&c, &v, RT_NO_LOWER_BOUND);
        EXPECT_EQ(rc, t.rc);
        if (rc == 0)
            EXPECT_EQ(t.small ? int64_t(u) : int64_t(v), t.value);
        rtFreeContext(&c);
    }
}

TEST(PerDecode, LengthsRoundTripAndFragmentsAreReported)
{
    // Values on both sides of each change of form: one octet to 127, two to 16383, fragments from
    // 16384. The decoder must return what the encoder announced, not n itself: for 70000 both say
    // 65536.
    for (uint32_t n : {0u, 1u, 127u, 128u, 16383u, 16384u, 49152u, 65536u, 70000u}) {
        Ctx x;
        int announced = pe_UnconsLength(&x.c, n);
        RtContext d;
        ASSERT_EQ(rtInitContext(&d), 0);
        // The decoder gets only the octets written, so reading beyond them would show as an error.
        // It reads x's buffer, which has to outlive d.
        pu_setBuffer(&d, x.buf, pu_getMsgLen(&x.c), 1);
        uint32_t got = 0;
        int rc = pd_Length(&d, &got);
        EXPECT_EQ(int(got), announced) << n;
        EXPECT_EQ(rc, n >= 16384 ? RT_LEN_FRAGMENT : 0) << n;
        rtFreeContext(&d);
    }
}

TEST(PerDecode, InPlaceStringPointsIntoTheBufferAndACutOneIsNotDelivered)
{
    uint8_t in[] = {0x03, 'a', 'b', 'c'};
    RtContext c;
    ASSERT_EQ(rtInitContext(&c), 0);
    pu_setBuffer(&c, in, sizeof in, 1);
    c.flags |= RT_FLAG_INPLACE;
    RtOctStr v;
    EXPECT_EQ(pd_DynOctetString(&c, &v), 0);
    EXPECT_EQ(v.numocts, 3u);
    EXPECT_EQ(v.data, in + 1);
    // Cut to 3 octets, the input still promises three characters but holds two. The earlier result
    // in v must be cleared, so that a caller ignoring the status finds no stale pointer.
    pu_setBuffer(&c, in, 3, 1);
    EXPECT_EQ(pd_DynOctetString(&c, &v), RT_ERR_ENDOFBUF);
    EXPECT_EQ(v.numocts, 0u);
    EXPECT_EQ(v.data, nullptr);
    // Copied when not in place.
    c.flags = 0;
    pu_setBuffer(&c, in, sizeof in, 1);
    EXPECT_EQ(pd_DynOctetString(&c, &v), 0);
    ASSERT_EQ(v.numocts, 3u);
    EXPECT_NE(v.data, in + 1);
    EXPECT_EQ(memcmp(v.data, "abc", 3), 0);
    rtFreeContext(&c);
}

TEST(PerHeap, OneRequestTakesLessThanTheArena)
{
    RtContext c;
    ASSERT_EQ(rtInitContext(&c), 0);
    // The limit is strict: a request for the whole arena fails, one octet less succeeds.
    EXPECT_EQ(rtMemHeapAlloc(&c.heap, RT_HEAP_ARENA), nullptr);
    EXPECT_NE(rtMemHeapAlloc(&c.heap, RT_HEAP_ARENA - 1), nullptr);
    rtFreeContext(&c);
    // Starts on a fresh context, as the last request used up the arena. Two halves do not both
    // fit, yet after the refused one small requests must still succeed.
    ASSERT_EQ(rtInitContext(&c), 0);
    EXPECT_NE(rtMemHeapAlloc(&c.heap, RT_HEAP_ARENA / 2), nullptr);
    EXPECT_EQ(rtMemHeapAlloc(&c.heap, RT_HEAP_ARENA / 2), nullptr);
    // Blocks are 8-octet aligned and inside the arena.
    void *p = rtMemHeapAlloc(&c.heap, 3);
    void *q = rtMemHeapAlloc(&c.heap, 5);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 8, 0u);
    EXPECT_TRUE(rtMemHeapCheckPtr(&c.heap, p));
    EXPECT_FALSE(rtMemHeapCheckPtr(&c.heap, &c));
    // The same null buffer gives different errors by the context's state: a live one reports no
    // memory, a zeroed one that it was never initialised. Freeing the zeroed one is still no
    // error.
    EXPECT_EQ(rtInitContextBuffer(&c, nullptr, 0), RT_ERR_NOMEM);
    rtFreeContext(&c);
    RtContext never = {};
    EXPECT_EQ(rtInitContextBuffer(&never, nullptr, 0), RT_ERR_NOTINIT);
    EXPECT_EQ(rtFreeContext(&never), 0);
}

TEST(PerHeap, ChunksAreReusedHotFirst)
{
    // Compared again after the double free and at the end, so a chunk lost or returned twice shows
    // up.
    uint32_t before = zqasn_pool_free();
    RtContext a, b;
    ASSERT_EQ(rtInitContext(&a), 0);
    RtMemHeap *first = a.heap;
    EXPECT_EQ(first->refCount, 2u);
    rtFreeContext(&a);
    rtFreeContext(&a); // twice is harmless
    EXPECT_EQ(zqasn_pool_free(), before);
    ASSERT_EQ(rtInitContext(&b), 0);
    EXPECT_EQ(b.heap, first); // the chunk just released, still in cache
    rtFreeContext(&b);
    // Every chunk can be taken, and one more cannot.
    std::vector<RtContext> all(zqasn_pool_free());
    // Drains the pool completely, so that the extra context below has to fail. The chunks must go
    // back afterwards, since the other tests draw on the same pool.
    for (auto &c : all)
        ASSERT_EQ(rtInitContext(&c), 0);
    RtContext extra;
    EXPECT_EQ(rtInitContext(&extra), RT_ERR_NOMEM);
    for (auto &c : all)
        rtFreeContext(&c);
    EXPECT_EQ(zqasn_pool_free(), before);
}

// Contexts taken and freed in steady use (depth contexts alive at a time,
// as a channel's datagrams and IFPs are) keep landing on the same few chunks:
// the pool's touched set, and with it the resident size, stays at the depth
// however many cycles run, instead of walking every arena of the pool.
TEST(PerHeap, SteadyUseTouchesOnlyAsManyChunksAsAreAlive)
{
    for (size_t depth : {size_t(1), size_t(3), size_t(8)}) {
        std::set<RtMemHeap *> touched;
        std::vector<RtContext> alive(depth);
        for (int cycle = 0; cycle < 3000; cycle++) {
            for (auto &c : alive) {
                ASSERT_EQ(rtInitContext(&c), 0);
                // The heap pointer identifies the chunk. At depth 3, the 9000 contexts taken over
                // all cycles must show just 3 different pointers.
                touched.insert(c.heap);
            }
            for (auto &c : alive)
                rtFreeContext(&c);
        }
        EXPECT_EQ(touched.size(), depth) << "depth " << depth;
    }
}

TEST(PerErrors, FirstStatusWinsAndTheTraceKeepsEight)
{
    RtErrInfo e = {};
    EXPECT_EQ(rtErrSetData(&e, -2, "m", 1), -2);
    for (int i = 0; i < 8; i++)
        rtErrSetData(&e, -12, "n", 2 + i);
    EXPECT_EQ(e.status, -2);
    EXPECT_EQ(e.stackCount, 8u);
    EXPECT_EQ(e.stack[7].line, 8);
    char t[256];
    // The status is overwritten by hand to try the texts: one whose parameter was not recorded
    // shows a question mark, a code without a text gets the general message.
    e.status = -6;
    EXPECT_STREQ(rtErrFmtMsg(&e, t, sizeof t), "Enumerated value ? not in defined set");
    e.status = -47;
    EXPECT_STREQ(rtErrFmtMsg(&e, t, sizeof t), "unrecognized completion status");
    e.status = 0;
    EXPECT_STREQ(rtErrFmtMsg(&e, t, sizeof t), "normal completion status");
    std::vector<std::string> lines;
    e.status = -2;
    rtErrLogUsingCB(
        &e,
        [](const char *text, void *arg) {
            static_cast<std::vector<std::string> *>(arg)->push_back(text);
            return 0;
        },
        &lines);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "ASN.1 ERROR: Status -2");
    EXPECT_EQ(lines[1], "Unexpected end of buffer on decode");
    EXPECT_EQ(lines[2], "  Module: n, Line 8\n");
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.stackCount, 0u);
}

TEST(PerSize, ConstraintAppliesToExactlyOneLength)
{
    Ctx x;
    EXPECT_EQ(pu_addSizeConstraint(&x.c, &kSize1To65535), 0);
    // Length 5 is written as 5 - 1 = 4 in two octets. The constraint is then gone, so a second
    // length would be coded without one.
    EXPECT_EQ(pe_Length(&x.c, 5), 5);
    EXPECT_EQ(x.c.sizeConstraint, nullptr);
    EXPECT_EQ(x.bytes(), (std::vector<uint8_t>{0x00, 0x04}));
    EXPECT_EQ(pu_addSizeConstraint(&x.c, nullptr), RT_ERR_CONSVIO);
    int align = 0;
    // A fixed size of two octets needs no alignment, while a variable size does even for a single
    // octet.
    const RtSizeConstraint fixed2 = {0, 2, 2, nullptr};
    EXPECT_EQ(pu_BitAndOctetStringAlignmentTest(&fixed2, 2, 0, &align), 0);
    EXPECT_EQ(align, 0);
    EXPECT_EQ(pu_BitAndOctetStringAlignmentTest(&kSize1To65535, 1, 0, &align), 0);
    EXPECT_EQ(align, 1);
}

TEST(PerText, ConversionsAndPackedDecimal)
{
    char b[64];
    const uint8_t bits[] = {0xA0};
    EXPECT_STREQ(rtBitStrToString(3, bits, b, sizeof b), "'101'B");
    const uint8_t oct[] = {0x01, 0xAB};
    EXPECT_STREQ(rtOctStrToString(2, oct, b, sizeof b), "'01ab'H");
    // The top bits of the tag hold its class: 0x80000005 is context-specific and prints as a bare
    // number, while 16 has them clear and is universal.
    EXPECT_STREQ(rtTagToString(0x80000005u, b, sizeof b), "[5]");
    EXPECT_STREQ(rtTagToString(16, b, sizeof b), "[UNIVERSAL 16]");
    uint8_t p[4];
    // The first digit of each pair goes into the low half: 1234 becomes 21 43. An odd count fills
    // the last high half with F, which the way back takes as the end.
    EXPECT_EQ(rtStringToPackedDecimal("1234", p, 2), 2);
    EXPECT_EQ(p[0], 0x21);
    EXPECT_EQ(p[1], 0x43);
    EXPECT_EQ(rtStringToPackedDecimal("123", p, 2), 2);
    EXPECT_EQ(p[1], 0xF3);
    EXPECT_STREQ(rtPackedDecimalToString(2, p, b, sizeof b), "123");
    // Conversion stops at the first character that is no digit, so only the pair 12 is packed.
    EXPECT_EQ(rtStringToPackedDecimal("12F3", p, 2), 1);
    EXPECT_EQ(p[0], 0x21);
    char s[10] = "abc";
    // Appends to what s holds: 3 + 6 characters and the terminator fill its 10 bytes exactly. One
    // more character is refused and the text stays as it was.
    EXPECT_EQ(rtPrintToString("123456", s, sizeof s), 0);
    EXPECT_EQ(rtPrintToString("7", s, sizeof s), -1);
    EXPECT_STREQ(s, "abc123456");
    EXPECT_EQ(rtOIDToString(0, nullptr, b, 5), nullptr);
}

TEST(PerText, HexDumpLines)
{
    // One octet more than a line holds, to get a full line and a short one.
    uint8_t d[17];
    for (int i = 0; i < 17; i++)
        d[i] = uint8_t('A' + i);
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    rtHexDumpToFile(f, d, 17);
    rewind(f);
    char line[128];
    std::vector<std::string> lines;
    while (fgets(line, sizeof line, f))
        lines.push_back(line);
    fclose(f);
    ASSERT_EQ(lines.size(), 2u);
    // 16 octets at three characters make 48, then one space, 16 text characters and the newline:
    // 66. The short line is padded so that its text also starts at column 49.
    EXPECT_EQ(lines[0].size(), 66u);
    EXPECT_EQ(lines[0].substr(0, 6), "41 42 ");
    EXPECT_EQ(lines[0].substr(49), "ABCDEFGHIJKLMNOP\n");
    EXPECT_EQ(lines[1].substr(0, 3), "51 ");
    EXPECT_EQ(lines[1].substr(49), "Q\n");
    char s[80] = {};
    // The 66 characters need a 67th place for the terminator, so a size of 66 is refused.
    EXPECT_EQ(rtHexDumpToString(d, 16, s, 0, 67), 66);
    EXPECT_EQ(rtHexDumpToString(d, 16, s, 0, 66), -1);
}

} // namespace
