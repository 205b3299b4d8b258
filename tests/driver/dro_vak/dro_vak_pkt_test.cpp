// The driver's packet codec: builder with expansion, lists, status lists and
// the parser against malformed input.
#include "dro_vak_fixture.h"

using namespace drovak_test;

namespace {

using Bytes = std::vector<uint8_t>;

// Tests the packet codec from both ends: the builder, whose finished bytes are compared with
// hand-computed ones, and the parser, which is fed built packets as well as malformed ones. A
// packet here is a two-byte length, a flag byte, two four-byte addresses and then commands, so
// commands start at offset 11. Start and End frame a build, with a command opened and closed in
// between; Raw and Parse load given bytes and read them. The later fixture covers packet
// allocation that waits for room and completes through a callback.
class PktTest : public DroVakTest {
  protected:
    void SetUp() override
    {
        DroVakTest::SetUp();
        InstallFakeRouter();
        ASSERT_EQ(DRO_VAK_BufferPoolCreate(&pool_, nullptr, 256 * 1024, 0, 1100, 0, 1, nullptr, nullptr), GDI_STS_OK);
        gstUTL.mm_pstBufferPoolVELR = pool_;
    }
    void TearDown() override
    {
        EXPECT_EQ(DRO_VAK_ObjectDestroy(pool_), GDI_STS_OK);  // every buffer went back
        DroVakTest::TearDown();
    }
    // room is the space for commands, quanta the step by which it may grow (0 forbids growth) and
    // max the upper bound. The addresses appear in the packet in reverse order of these arguments:
    // 9, 3, 2, 0 at offset 3 and 0, 7, 1, 0 at offset 7.
    dstMsgBuildContext *Start(uint32_t room, uint32_t quanta = 0, uint32_t max = 0, uint32_t flag = 0)
    {
        dstMsgBuildContext *b = nullptr;
        EXPECT_EQ(DRO_VAK_TovPktBuildMsgStart(pool_, room, quanta, max, Addr(0, 7, 1, 0), Addr(9, 3, 2, 0), flag, &b),
                  GDI_STS_OK);
        return b;
    }
    // The packet bytes of a finished message.
    Bytes Packet(GDI_MESSAGE *m)
    {
        void *pkt = nullptr;
        uint32_t size = 0;
        EXPECT_EQ(DRO_VAK_TovPktLocate(m, &pkt, nullptr, &size), GDI_STS_OK);
        auto *p = static_cast<uint8_t *>(pkt);
        // Returns a copy, so the bytes stay usable after the message has been freed.
        return Bytes(p, p + size);
    }
    // Takes the finished message over from the builder, copies its packet and frees it, so the
    // pool is whole again for TearDown.
    Bytes End(dstMsgBuildContext *b)
    {
        GDI_MESSAGE *m = nullptr;
        EXPECT_EQ(DRO_VAK_TovPktBuildMsgEnd(b, &m), GDI_STS_OK);
        Bytes out = Packet(m);
        DRO_VAK_BufferFree(m);
        return out;
    }
    // A message holding exactly the given packet bytes, length field included.
    GDI_MESSAGE *Raw(const Bytes &bytes)
    {
        GDI_MESSAGE *m = nullptr;
        void *pkt = nullptr;
        EXPECT_EQ(DRO_VAK_TovPktAlloc(pool_, &m, &pkt, nullptr, static_cast<uint32_t>(bytes.size())), GDI_STS_OK);
        // Overwrites the header made by the allocation, its length included. The stated length can
        // therefore disagree with the number of bytes present, which the malformed cases need.
        std::memcpy(pkt, bytes.data(), bytes.size());
        return m;
    }
    // Keeps the result inside the message itself, where the command functions look for it; they
    // answer GDI_STS_SIGNATURE if this has not run.
    GDI_STS Parse(GDI_MESSAGE *m)
    {
        GDI_SEGMENT *seg = nullptr;
        EXPECT_EQ(DRO_VAK_TovPktLocate(m, nullptr, &seg, nullptr), GDI_STS_OK);
        return DRO_VAK_TovPktParse(seg, &m->mm_stSegTovkPacketParsed);
    }
    PBUFFER_POOL pool_ = nullptr;
};

TEST_F(PktTest, WorkedExampleBytes)
{
    dstMsgBuildContext *b = Start(32);
    dstCommandContext *c = nullptr;
    ASSERT_EQ(DRO_VAK_TovPktBuildCommandStart(b, &c, GDI_TOVK_VERB_SET), GDI_STS_OK);
    uint32_t v = 1000;
    ASSERT_EQ(DRO_VAK_TovPktBuildTagValueAdd(c, 1, 5, TOVK_TAG_CLASS_LONG, &v), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_TovPktBuildCommandEnd(c), GDI_STS_OK);
    // The length 0x13 is 19, the 21 bytes less the length field. The command length 8 covers the
    // verb 04 and the seven-byte tag. The tag length 6 covers id 5, type 2 and the four value
    // bytes, and 1000 is E8 03 00 00 with the low byte first.
    EXPECT_EQ(End(b), (Bytes{0x13, 0x00, 0x04, 0x09, 0x03, 0x02, 0x00, 0x00, 0x07, 0x01, 0x00, 0x08, 0x00, 0x04,
                             0x06, 0x05, 0x02, 0xE8, 0x03, 0x00, 0x00}));
}

// Started with 32 bytes of command room, quantum 16 and maximum 128, the
// message grows 48, 64, ... 128 and the next growth is refused.
TEST_F(PktTest, ExpansionUpToTheMaximumThenOverflow)
{
    dstMsgBuildContext *b = Start(32, 16, 128, DRO_VAK_PKT_BUILD_PRIORITY | DRO_VAK_PKT_BUILD_FACILITY);
    dstCommandContext *c = nullptr;
    ASSERT_EQ(DRO_VAK_TovPktBuildCommandStart(b, &c, GDI_TOVK_VERB_DATA), GDI_STS_OK);
    std::vector<uint32_t> rooms;
    GDI_STS s = GDI_STS_OK;
    // The command's two length bytes and its verb already occupy the start of the room.
    uint32_t written = 3;
    // Each byte added holds its own offset within the command room, so the final loop can tell
    // whether a move to a larger buffer lost or shifted something.
    while ((s = DRO_VAK_TovPktBuildFixedByteAdd(c, written & 0xFF)) == GDI_STS_OK) {
        written++;
        dstMsgBuildStatus st;
        ASSERT_EQ(DRO_VAK_TovPktBuildMsgStatusGet(b, &st), GDI_STS_OK);
        // Free bytes plus used bytes give the whole room, which stays constant until the message
        // grows: after the first added byte it is 28 + 4 = 32.
        uint32_t room = static_cast<uint32_t>(st.mm_pbDataEndPoint - st.mm_pbDataLoadPoint) + written;
        if (rooms.empty() || rooms.back() != room)
            rooms.push_back(room);
    }
    EXPECT_EQ(s, GDI_STS_OVERFLOW);
    EXPECT_EQ(rooms, (std::vector<uint32_t>{32, 48, 64, 80, 96, 112, 128}));
    EXPECT_EQ(written, 128u);
    dstMsgBuildStatus st;
    ASSERT_EQ(DRO_VAK_TovPktBuildMsgStatusGet(b, &st), GDI_STS_OK);
    // From 32 to 128 in steps of 16 makes six expansions, while the original size stays on record
    // as 32.
    EXPECT_EQ(st.mm_uExpandCnt, 6u);
    EXPECT_EQ(st.mm_uPktLenOriginal, 32u);
    ASSERT_EQ(DRO_VAK_TovPktBuildCommandEnd(c), GDI_STS_OK);
    Bytes p = End(b);
    // The 11 header bytes come on top of the 128 bytes of command room, so the maximum does not
    // limit the whole packet.
    ASSERT_EQ(p.size(), 11u + 128u);
    // Addresses, priority, facility flag and version survive the moves.
    EXPECT_EQ(p[2], TOVK_PKT_FLAG_PRIORITY | TOVK_PKT_FLAG_FACILITY_IN_REPLY | TOVK_PKT_FLAG_VERSION_1);
    EXPECT_EQ(Bytes(p.begin() + 3, p.begin() + 11), (Bytes{9, 3, 2, 0, 0, 7, 1, 0}));
    for (uint32_t i = 3; i < 128; i++)
        ASSERT_EQ(p[11 + i], i & 0xFF) << i;
}

TEST_F(PktTest, QuantumRounding)
{
    dstMsgBuildContext *b = Start(4, 5);
    // A step of 5 is rounded up to 8, not used as given.
    EXPECT_EQ(b->mm_uMsgExpandQuanta, 8u);
    dstCommandContext *c = nullptr;
    ASSERT_EQ(DRO_VAK_TovPktBuildCommandStart(b, &c, 0), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_TovPktBuildFixedLongAdd(c, 0x11223344), GDI_STS_OK);
    // Three of the 4 bytes are taken by the command start, so a long does not fit in the one left;
    // a single step of 8 brings the room to 12.
    EXPECT_EQ(b->mm_pbDataEndPoint - (reinterpret_cast<uint8_t *>(b->mm_pstSegPktHdrExt) + 48 + 11), 12);
    DRO_VAK_TovPktBuildCommandEnd(c);
    End(b);
    dstMsgBuildContext *z = Start(4, 0);
    ASSERT_EQ(DRO_VAK_TovPktBuildCommandStart(z, &c, 0), GDI_STS_OK);
    // The word needs two bytes and one is left; with a quantum of 0 the builder has to refuse
    // instead of growing.
    EXPECT_EQ(DRO_VAK_TovPktBuildFixedWordAdd(c, 1), GDI_STS_OVERFLOW);  // no room, no expansion
    DRO_VAK_TovPktBuildCommandCancel(c);
    End(z);
}

// A list closed after 200 bytes of nested tags gets the two-byte length
// C8 01, and everything after the length moves up by one byte.
TEST_F(PktTest, ListLengthGrowsToTwoBytes)
{
    dstMsgBuildContext *b = Start(400);
    dstCommandContext *c = nullptr;
    dstTagListContext *outer = nullptr, *inner = nullptr;
    ASSERT_EQ(DRO_VAK_TovPktBuildCommandStart(b, &c, GDI_TOVK_VERB_SET), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_TovPktBuildListStart(c, &outer, 11), GDI_STS_OK);
    // Opened while outer is still open, so inner becomes an item of outer and has to be closed
    // before it.
    ASSERT_EQ(DRO_VAK_TovPktBuildListStart(c, &inner, 12), GDI_STS_OK);
    uint8_t data[100];
    for (int i = 0; i < 100; i++)
        data[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(DRO_VAK_TovPktBuildTagValueAdd(c, 100, 1, TOVK_TAG_CLASS_BYTE, data), GDI_STS_OK);  // 103 bytes
    // The command cannot close while lists are open, because their lengths are not settled yet.
    // The refusal leaves it usable.
    EXPECT_EQ(DRO_VAK_TovPktBuildCommandEnd(c), GDI_STS_INUSE);
    ASSERT_EQ(DRO_VAK_TovPktBuildListEnd(inner), GDI_STS_OK);  // body 2 + 103 = 105
    // With inner closed, this tag lands in the outer list, after the inner one.
    ASSERT_EQ(DRO_VAK_TovPktBuildTagValueAdd(c, 93, 2, TOVK_TAG_CLASS_BYTE, data), GDI_STS_OK);  // 96 bytes
    ASSERT_EQ(DRO_VAK_TovPktBuildListEnd(outer), GDI_STS_OK);
    EXPECT_NE(DRO_VAK_TovPktBuildListEnd(outer), GDI_STS_OK);  // its context is gone
    ASSERT_EQ(DRO_VAK_TovPktBuildCommandEnd(c), GDI_STS_OK);
    Bytes p = End(b);
    // Command at 11: length (2), verb (1), then the outer list tag.
    ASSERT_GE(p.size(), 20u);
    // Offset 11 for the command, plus its two length bytes and the verb.
    size_t o = 14;
    // Outer body: id 11, type 3, the inner list (1 + 105 bytes) and the second tag (96 bytes).
    uint32_t outerBody = 2 + 106 + 96;
    // The body is 204 bytes: the low seven bits are 76, or CC with the continuation bit set, and
    // the next byte holds 204 >> 7 = 1.
    EXPECT_EQ(p[o], (outerBody & 0x7F) | 0x80);
    EXPECT_EQ(p[o + 1], outerBody >> 7);
    EXPECT_EQ(p[o + 2], 11);
    EXPECT_EQ(p[o + 3], 3);
    EXPECT_EQ(p[o + 4], 105);  // inner length fits one byte
    EXPECT_EQ(p[o + 5], 12);
    EXPECT_EQ(p[o + 6], 3);
    EXPECT_EQ(p[o + 7], 102);  // the byte tag: id, type and 100 bytes
    // The value follows the tag's length, id and type at o + 7 to o + 9, so data[0] is at o + 10
    // and data[99] at o + 109. A byte moved wrongly when the outer length widened would show here.
    EXPECT_EQ(p[o + 10], 0);
    EXPECT_EQ(p[o + 109], 99);
    EXPECT_EQ(p.size(), o + 2 + outerBody);

    // The length field's own example: a body of exactly 200 bytes.
    dstMsgBuildContext *b2 = Start(400);
    ASSERT_EQ(DRO_VAK_TovPktBuildCommandStart(b2, &c, GDI_TOVK_VERB_SET), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_TovPktBuildListStart(c, &outer, 11), GDI_STS_OK);
    // 194 bytes with id and type make a tag body of 196, which is over 127 and needs a two-byte
    // length of its own, hence 198 bytes. The outer id and type bring that to 200.
    uint8_t big[194] = {};
    ASSERT_EQ(DRO_VAK_TovPktBuildTagValueAdd(c, 194, 1, TOVK_TAG_CLASS_BYTE, big), GDI_STS_OK);  // 2 + 196 bytes
    ASSERT_EQ(DRO_VAK_TovPktBuildListEnd(outer), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_TovPktBuildCommandEnd(c), GDI_STS_OK);
    Bytes q = End(b2);
    EXPECT_EQ(q[14], 0xC8);
    EXPECT_EQ(q[15], 0x01);
}

TEST_F(PktTest, TagIdsAndRefusedWideValues)
{
    dstMsgBuildContext *b = Start(64);
    dstCommandContext *c = nullptr;
    ASSERT_EQ(DRO_VAK_TovPktBuildCommandStart(b, &c, GDI_TOVK_VERB_SET), GDI_STS_OK);
    uint8_t one = 7;
    // An id over 127 takes two bytes: 300 becomes AC 02, the low seven bits with the continuation
    // bit and then 300 >> 7.
    ASSERT_EQ(DRO_VAK_TovPktBuildTagValueAdd(c, 1, 300, TOVK_TAG_CLASS_BYTE, &one), GDI_STS_OK);
    // Two bytes carry 14 bits, so 16383 is the largest value that fits and 0x4000 is the first one
    // refused.
    EXPECT_EQ(DRO_VAK_TovPktBuildTagValueAdd(c, 1, 0x4000, TOVK_TAG_CLASS_BYTE, &one), GDI_STS_INVALID_VALUE);
    EXPECT_EQ(DRO_VAK_TovPktBuildExtByteAdd(c, 0x4000), GDI_STS_INVALID_VALUE);
    // The word form works the same way with 15 bits in each of two words, which ends just below
    // 0x40000000.
    EXPECT_EQ(DRO_VAK_TovPktBuildExtWordAdd(c, 0x40000000), GDI_STS_INVALID_VALUE);
    EXPECT_EQ(DRO_VAK_TovPktBuildTagValueAdd(c, 1, 5, TOVK_TAG_EXTENSIBLE, &one), GDI_STS_NOT_SUPPORTED);
    EXPECT_EQ(DRO_VAK_TovPktBuildTagValueAdd(c, 1, 5, TOVK_TAG_CLASS_LIST, &one), GDI_STS_LENGTHBAD);
    ASSERT_EQ(DRO_VAK_TovPktBuildExtByteAdd(c, 16383), GDI_STS_OK);
    // 40000 is over 15 bits: the low word is 0x1C40 with its top bit set, written 40 9C, and the
    // high word is 1.
    ASSERT_EQ(DRO_VAK_TovPktBuildExtWordAdd(c, 40000), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_TovPktBuildTagStingAdd(c, 9, "ab"), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_TovPktBuildCommandEnd(c), GDI_STS_OK);
    Bytes p = End(b);
    // Contains the accepted items alone, so the refused calls in between must not have left bytes
    // behind. The string tag's length 5 covers id, type, two letters and the closing zero.
    EXPECT_EQ(Bytes(p.begin() + 14, p.end()),
              (Bytes{0x04, 0xAC, 0x02, 0x00, 0x07, 0xFF, 0x7F, 0x40, 0x9C, 0x01, 0x00, 0x05, 0x09, 0x10, 'a', 'b', 0}));
}

TEST_F(PktTest, CancelKeepsEarlierCommands)
{
    dstMsgBuildContext *b = Start(64);
    dstCommandContext *c = nullptr;
    ASSERT_EQ(DRO_VAK_TovPktBuildCommandStart(b, &c, GDI_TOVK_VERB_EVENT), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_TovPktBuildExtByteAdd(c, 124), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_TovPktBuildCommandEnd(c), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_TovPktBuildCommandStart(b, &c, GDI_TOVK_VERB_SET), GDI_STS_OK);
    dstCommandContext *second = nullptr;
    // One command can be open at a time, and the refused start must not disturb the one in
    // progress.
    EXPECT_EQ(DRO_VAK_TovPktBuildCommandStart(b, &second, GDI_TOVK_VERB_SET), GDI_STS_ALREADY_DONE);
    ASSERT_EQ(DRO_VAK_TovPktBuildFixedLongAdd(c, 0xDEADBEEF), GDI_STS_OK);
    GDI_MESSAGE *m = nullptr;
    // Ending the message with a command open is refused and the build goes on, which leaves the
    // caller to end or cancel the command first.
    EXPECT_EQ(DRO_VAK_TovPktBuildMsgEnd(b, &m), GDI_STS_INUSE);
    ASSERT_EQ(DRO_VAK_TovPktBuildCommandCancel(c), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_TovPktBuildCommandStart(b, &c, GDI_TOVK_VERB_GET), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_TovPktBuildExtByteAdd(c, 3), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_TovPktBuildExtByteAdd(c, 5), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_TovPktBuildCommandEnd(c), GDI_STS_OK);
    Bytes p = End(b);
    // The cancelled command has left neither its header nor its four value bytes. The first
    // command has length 2 for verb and specifier, the last one length 3 for its verb and two
    // one-byte values.
    EXPECT_EQ(Bytes(p.begin() + 11, p.end()), (Bytes{0x02, 0x00, 0x08, 0x7C, 0x03, 0x00, 0x06, 0x03, 0x05}));
}

TEST_F(PktTest, InsertsStayInsideThePacket)
{
    dstMsgBuildContext *b = Start(64);
    dstCommandContext *c = nullptr;
    ASSERT_EQ(DRO_VAK_TovPktBuildCommandStart(b, &c, GDI_TOVK_VERB_SET), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_TovPktBuildFixedLongAdd(c, 0), GDI_STS_OK);
    // The load point is where the next byte will go, so four back is the start of the long just
    // written.
    uint8_t *pos = b->mm_pbDataLoadPoint - 4;
    EXPECT_EQ(DRO_VAK_TovPktBuildFixedWordInsert(c, pos + 1, 0xBBAA), GDI_STS_OK);
    // Four bytes from pos + 1 would end one byte past what has been written. The word above fits,
    // as it covers the second and third byte of the long.
    EXPECT_EQ(DRO_VAK_TovPktBuildFixedLongInsert(c, pos + 1, 0), GDI_STS_ADDRESS_INVALID);
    uint32_t off = 0;
    EXPECT_EQ(DRO_VAK_TovPktBuildMsgOffsetFromDataPosGet(b, pos, &off), GDI_STS_OK);
    void *back = nullptr;
    EXPECT_EQ(DRO_VAK_TovPktBuildMsgDataPosFromOffsetGet(b, off, &back), GDI_STS_OK);
    EXPECT_EQ(back, pos);
    EXPECT_EQ(DRO_VAK_TovPktBuildMsgDataPosFromOffsetGet(b, 100000, &back), GDI_STS_OVERFLOW);
    int local;
    EXPECT_EQ(DRO_VAK_TovPktBuildMsgOffsetFromDataPosGet(b, &local, &off), GDI_STS_ADDRESS_INVALID);
    // b is a genuine driver object, only of another type, so the refusal comes from the type check
    // and not from the address check.
    EXPECT_EQ(DRO_VAK_TovPktBuildTagValueAdd(reinterpret_cast<dstCommandContext *>(b), 0, 1, 0, nullptr),
              GDI_STS_TYPE);
    ASSERT_EQ(DRO_VAK_TovPktBuildCommandEnd(c), GDI_STS_OK);
    Bytes p = End(b);
    EXPECT_EQ(Bytes(p.begin() + 14, p.end()), (Bytes{0x00, 0xAA, 0xBB, 0x00}));
}

struct StatusCase {
    GDI_STS status;
    uint32_t parmIndex;
    // The ids expected inside the status list, in the order in which they are written.
    std::vector<uint32_t> tags;
};

class PktStatusListTest : public PktTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(PktStatusListTest, CarriesTheTagsOfItsStatus)
{
    dstMsgBuildContext *b = Start(64);
    dstCommandContext *c = nullptr;
    ASSERT_EQ(DRO_VAK_TovPktBuildCommandStart(b, &c, GDI_TOVK_VERB_EVENT), GDI_STS_OK);
    // The 64-bit value has a bit above the low 32 set, so that the check for 0x11 below shows that
    // only the low half is sent.
    ASSERT_EQ(DRO_VAK_TovPktBuildStatusList(c, GetParam().status, 4, 0x100000011ull, 0x22, GetParam().parmIndex, 1),
              GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_TovPktBuildCommandEnd(c), GDI_STS_OK);
    GDI_MESSAGE *m = nullptr;
    ASSERT_EQ(DRO_VAK_TovPktBuildMsgEnd(b, &m), GDI_STS_OK);
    ASSERT_EQ(Parse(m), GDI_STS_OK);
    const uint8_t *next = nullptr, *end = DRO_VAK_TovPktParseCommandEndGet(m);
    ASSERT_EQ(DRO_VAK_TovPktParseCommandCurrentGet(m, nullptr, nullptr, &next), GDI_STS_OK);
    dstParseTagValue list;
    ASSERT_EQ(DRO_VAK_TovPktParseTagValue(next, end, &list), GDI_STS_OK);
    EXPECT_EQ(list.mm_uID, HOST_CTRL_STATUS_LIST_PAR);
    std::vector<uint32_t> ids;
    // The list's value is itself a row of tags. The walk goes from one tag to the next by
    // mm_pvItemNext and uses the list's end as the limit for the nested reads.
    for (const uint8_t *t = list.mm_pvData; t < list.mm_pvItemNext;) {
        dstParseTagValue tag;
        ASSERT_EQ(DRO_VAK_TovPktParseTagValue(t, list.mm_pvItemNext, &tag), GDI_STS_OK);
        uint32_t v = 0;
        ASSERT_EQ(DRO_VAK_TovPktParseTagValueToInt(&tag, &v), GDI_STS_OK);
        if (tag.mm_uID == HOST_CTRL_STATUS_PAR) {
            EXPECT_EQ(v, GetParam().status);
        }
        if (tag.mm_uID == HOST_CTRL_CONTEXT_ID_PAR) {
            EXPECT_EQ(v, 0x11u);
        }
        ids.push_back(tag.mm_uID);
        t = tag.mm_pvItemNext;
    }
    EXPECT_EQ(ids, GetParam().tags);
    // The list must reach exactly to the end of the command, with no stray byte behind it.
    EXPECT_EQ(list.mm_pvItemNext, end);
    DRO_VAK_BufferFree(m);
}

// Ids 5, 3 and 6 occur in each case. Here 10 is added for the pending status, and 7 for the error
// with parameter index 2; neither success with index 2 nor a failure with index 0 carries 7.
INSTANTIATE_TEST_SUITE_P(Statuses, PktStatusListTest,
                         ::testing::Values(StatusCase{GDI_STS_PENDING, 2, {5, 3, 10, 6}},
                                           StatusCase{GDI_STS_LENGTHBAD + 1, 2, {5, 3, 6, 7}},
                                           StatusCase{GDI_STS_OK, 2, {5, 3, 6}},
                                           StatusCase{GDI_STS_FAILED, 0, {5, 3, 6}}));

TEST_F(PktTest, ParseBuiltPacketCommandByCommand)
{
    dstMsgBuildContext *b = Start(64);
    dstCommandContext *c = nullptr;
    ASSERT_EQ(DRO_VAK_TovPktBuildCommandStart(b, &c, GDI_TOVK_VERB_EVENT), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_TovPktBuildExtByteAdd(c, 200), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_TovPktBuildCommandEnd(c), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_TovPktBuildCommandStart(b, &c, GDI_TOVK_VERB_GET), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_TovPktBuildCommandEnd(c), GDI_STS_OK);
    GDI_MESSAGE *m = nullptr;
    ASSERT_EQ(DRO_VAK_TovPktBuildMsgEnd(b, &m), GDI_STS_OK);
    uint32_t len = 0, verb = 0, specifier = 0, v = 0;
    const uint8_t *next = nullptr;
    EXPECT_EQ(DRO_VAK_TovPktParseCommandNextGet(m, &len, &verb, &next), GDI_STS_SIGNATURE);  // not parsed yet
    ASSERT_EQ(Parse(m), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_TovPktParseCommandFirstGet(m, &len, &verb, &next), GDI_STS_OK);
    EXPECT_EQ(verb, GDI_TOVK_VERB_EVENT);
    // The specifier 200 is over 127 and takes two bytes, which with the verb makes 3.
    EXPECT_EQ(len, 3u);
    ASSERT_EQ(DRO_VAK_TovPktParseCommandSpecifierGet(m, &specifier, &next), GDI_STS_OK);
    EXPECT_EQ(specifier, 200u);
    ASSERT_EQ(DRO_VAK_TovPktParseCommandNextGet(m, &len, &verb, &next), GDI_STS_OK);
    EXPECT_EQ(verb, GDI_TOVK_VERB_GET);
    // The failed read must not lose the position, since the next step is still expected to find
    // the end of the packet.
    EXPECT_EQ(DRO_VAK_TovPktParseCommandSpecifierGet(m, &specifier, &next), GDI_STS_LENGTHBAD);  // a GET of length 1
    EXPECT_EQ(DRO_VAK_TovPktParseCommandNextGet(m, &len, &verb, &next), GDI_STS_NODATA);
    EXPECT_EQ(DRO_VAK_TovPktParseVersionGet(m, &v), GDI_STS_OK);
    EXPECT_EQ(v, TOVK_PKT_FLAG_VERSION_1);
    EXPECT_EQ(DRO_VAK_TovPktParseLengthGet(m, &v), GDI_STS_OK);
    // The header has 11 bytes, the first command 2 + 3 and the second 2 + 1; the length field does
    // not count its own two bytes, which leaves 17.
    EXPECT_EQ(v, 11u + 5 + 3 - 2);
    EXPECT_EQ(DRO_VAK_TovPktParseLengthGet(m, nullptr), GDI_STS_INVALID_VALUE);
    DRO_VAK_BufferFree(m);
}

struct BadPacket {
    const char *name;
    Bytes bytes;
    GDI_STS parse;  // the header parse
    GDI_STS next;   // stepping to the next command (after a good header)
};

class PktMalformedTest : public PktTest, public ::testing::WithParamInterface<BadPacket> {};

TEST_P(PktMalformedTest, AnswersAStatusAndReadsNothingOutside)
{
    const BadPacket &c = GetParam();
    // The message is freed below whatever the parser answers, so a refused packet must not cost
    // the pool a buffer.
    GDI_MESSAGE *m = Raw(c.bytes);
    EXPECT_EQ(Parse(m), c.parse) << c.name;
    if (c.parse == GDI_STS_OK) {
        uint32_t len, verb;
        const uint8_t *next;
        // A good header parse already stands on the first command, so this step judges the second
        // one.
        EXPECT_EQ(DRO_VAK_TovPktParseCommandNextGet(m, &len, &verb, &next), c.next) << c.name;
    }
    DRO_VAK_BufferFree(m);
}

// A stated length counts what follows it. Two good commands give 1 flag byte, 8 address bytes and
// 3 + 3 command bytes, 15 or 0x0F. In the case with the second command past the packet, that
// command claims 5 bytes where 3 remain. Where the header parse fails, the last status is not
// looked at.
INSTANTIATE_TEST_SUITE_P(
    Cases, PktMalformedTest,
    ::testing::Values(
        BadPacket{"length only", {0x00, 0x00}, GDI_STS_LENGTHBAD, GDI_STS_OK},
        BadPacket{"header cut short", {0x05, 0x00, 0x04, 1, 2, 3, 4}, GDI_STS_LENGTHBAD, GDI_STS_OK},
        BadPacket{"header without command", {0x09, 0x00, 0x04, 1, 2, 3, 4, 5, 6, 7, 8}, GDI_STS_NODATA, GDI_STS_OK},
        BadPacket{"length past the data", {0x40, 0x00, 0x04, 1, 2, 3, 4, 5, 6, 7, 8, 1, 0, 4}, GDI_STS_LENGTHBAD,
                  GDI_STS_OK},
        BadPacket{"length with a third word", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0}, GDI_STS_LENGTHBAD, GDI_STS_OK},
        BadPacket{"flags with a third byte", {0x0C, 0x00, 0x84, 0x81, 1, 2, 3, 4, 5, 6, 7, 8, 1, 0}, GDI_STS_FAILED,
                  GDI_STS_OK},
        BadPacket{"command past the packet", {0x0C, 0x00, 0x04, 1, 2, 3, 4, 5, 6, 7, 8, 0x09, 0x00, 4},
                  GDI_STS_LENGTHBAD, GDI_STS_OK},
        BadPacket{"command of length 0", {0x0B, 0x00, 0x04, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x00}, GDI_STS_LENGTHBAD,
                  GDI_STS_OK},
        BadPacket{"command length field cut", {0x0A, 0x00, 0x04, 1, 2, 3, 4, 5, 6, 7, 8, 0x01}, GDI_STS_LENGTHBAD,
                  GDI_STS_OK},
        BadPacket{"second command past the packet",
                  {0x11, 0x00, 0x04, 1, 2, 3, 4, 5, 6, 7, 8, 0x01, 0x00, 0x04, 0x05, 0x00, 0x04, 0x07, 0x00},
                  GDI_STS_OK, GDI_STS_LENGTHBAD},
        BadPacket{"verb with a third byte",
                  {0x11, 0x00, 0x04, 1, 2, 3, 4, 5, 6, 7, 8, 0x01, 0x00, 0x04, 0x03, 0x00, 0x84, 0x81, 0x01},
                  GDI_STS_OK, GDI_STS_FAILED},
        BadPacket{"two good commands", {0x0F, 0x00, 0x04, 1, 2, 3, 4, 5, 6, 7, 8, 0x01, 0x00, 0x04, 0x01, 0x00, 0x06},
                  GDI_STS_OK, GDI_STS_OK}));

// tag is the status of splitting off the tag, toInt that of reading it as a number; value counts
// only when both are GDI_STS_OK.
struct BadTag {
    const char *name;
    Bytes bytes;
    GDI_STS tag;
    GDI_STS toInt;
    uint32_t value;
};

class PktTagTest : public PktTest, public ::testing::WithParamInterface<BadTag> {};

// Tags are read only inside the span given; the integer reader takes only
// values of 1 to 4 bytes that fill their size class.
TEST_P(PktTagTest, TagAndIntegerReading)
{
    const BadTag &c = GetParam();
    // Copied into a heap block of exactly the tag's size, so that a read past
    // it is caught by the sanitizer.
    std::vector<uint8_t> copy(c.bytes);
    const uint8_t *p = copy.data();
    // Cleared first, because some cases make the parse fail and leave no promise about its
    // contents.
    dstParseTagValue tag{};
    EXPECT_EQ(DRO_VAK_TovPktParseTagValue(p, p + copy.size(), &tag), c.tag) << c.name;
    if (c.tag == GDI_STS_OK) {
        uint32_t v = 0;
        EXPECT_EQ(DRO_VAK_TovPktParseTagValueToInt(&tag, &v), c.toInt) << c.name;
        if (c.toInt == GDI_STS_OK) {
            EXPECT_EQ(v, c.value) << c.name;
        }
    }
}

// Bytes and words are folded with the first one highest: bytes 01 02 give 0x0102, words 1 and 2
// give 0x00010002. A long is read low byte first, so E8 03 00 00 is 1000. A length covers id, type
// and value, which makes 0x02 a tag with an empty value.
INSTANTIATE_TEST_SUITE_P(
    Cases, PktTagTest,
    ::testing::Values(BadTag{"byte value 01 02", {0x04, 0x05, 0x00, 0x01, 0x02}, GDI_STS_OK, GDI_STS_OK, 0x0102},
                      BadTag{"words folded", {0x06, 0x05, 0x01, 0x01, 0x00, 0x02, 0x00}, GDI_STS_OK, GDI_STS_OK,
                             0x00010002},
                      BadTag{"long value", {0x06, 0x05, 0x02, 0xE8, 0x03, 0x00, 0x00}, GDI_STS_OK, GDI_STS_OK, 1000},
                      BadTag{"five bytes", {0x07, 0x05, 0x00, 1, 2, 3, 4, 5}, GDI_STS_OK, GDI_STS_LENGTHBAD, 0},
                      BadTag{"short long value", {0x04, 0x05, 0x02, 0xE8, 0x03}, GDI_STS_OK, GDI_STS_LENGTHBAD, 0},
                      BadTag{"odd word value", {0x05, 0x05, 0x01, 1, 2, 3}, GDI_STS_OK, GDI_STS_LENGTHBAD, 0},
                      BadTag{"list value", {0x04, 0x05, 0x03, 0x01, 0x02}, GDI_STS_OK, GDI_STS_TYPE, 0},
                      BadTag{"empty value", {0x02, 0x05, 0x00}, GDI_STS_OK, GDI_STS_LENGTHBAD, 0},
                      BadTag{"tag past its span", {0x09, 0x05, 0x00, 1, 2}, GDI_STS_LENGTHBAD, GDI_STS_OK, 0},
                      BadTag{"id past the tag", {0x01, 0x85}, GDI_STS_LENGTHBAD, GDI_STS_OK, 0},
                      BadTag{"type missing", {0x01, 0x05}, GDI_STS_LENGTHBAD, GDI_STS_OK, 0},
                      BadTag{"length cut", {0x85}, GDI_STS_LENGTHBAD, GDI_STS_OK, 0},
                      BadTag{"two-byte id", {0x04, 0xAC, 0x02, 0x00, 0x07}, GDI_STS_OK, GDI_STS_OK, 7},
                      BadTag{"third id byte skipped", {0x05, 0x81, 0x81, 0x01, 0x00, 0x07}, GDI_STS_OK, GDI_STS_OK,
                             7}));

TEST_F(PktTest, CopiedPacketGetsItsLengthAndParses)
{
    GDI_MESSAGE *m = nullptr;
    ASSERT_EQ(DRO_VAK_TovPktAlloc(pool_, &m, nullptr, nullptr, 1024), GDI_STS_OK);
    // The length field is set from the bytes copied, whatever the sender wrote.
    Bytes two{0x40, 0x00, 0x04, 1, 2, 3, 4, 5, 6, 7, 8, 0x01, 0x00, 0x04, 0x01, 0x00, 0x06};
    // The bytes claim a length of 0x40, but 17 are copied, so the field must become 15 for the
    // packet size and the second command to come out right.
    ASSERT_EQ(DRO_VAK_MsgTovPktDataToCopy(m, two.data(), static_cast<uint32_t>(two.size())), GDI_STS_OK);
    EXPECT_EQ(Packet(m).size(), two.size());
    ASSERT_EQ(Parse(m), GDI_STS_OK);
    uint32_t len, verb;
    const uint8_t *next;
    EXPECT_EQ(DRO_VAK_TovPktParseCommandNextGet(m, &len, &verb, &next), GDI_STS_OK);
    EXPECT_EQ(verb, GDI_TOVK_VERB_GET);
    EXPECT_EQ(DRO_VAK_TovPktParseCommandNextGet(m, &len, &verb, &next), GDI_STS_NODATA);
    // A single byte cannot even hold the length field.
    EXPECT_EQ(DRO_VAK_MsgTovPktDataToCopy(m, two.data(), 1), GDI_STS_LENGTHBAD);
    DRO_VAK_BufferFree(m);
}

TEST_F(PktTest, HeaderFieldAccessors)
{
    GDI_MESSAGE *m = nullptr;
    GDI_SEGMENT *seg = nullptr;
    void *pkt = nullptr;
    ASSERT_EQ(DRO_VAK_TovPktAlloc(pool_, &m, &pkt, &seg, 20), GDI_STS_OK);
    auto *p = static_cast<uint8_t *>(pkt);
    EXPECT_EQ(p[2], TOVK_PKT_FLAG_VERSION_1);
    // The addresses a packet has before they are set: each is 00 80 80 80.
    EXPECT_EQ(Bytes(p + 3, p + 11), (Bytes{0x00, 0x80, 0x80, 0x80, 0x00, 0x80, 0x80, 0x80}));
    // The size asked for is stored in the length field as it is, without taking off the two bytes
    // of the field.
    EXPECT_EQ(DRO_VAK_RtGetLe16(p), 20u);
    uint32_t v = 0;
    EXPECT_EQ(DRO_VAK_TovPktPrioritySet(seg, 1), GDI_STS_OK);
    EXPECT_EQ(DRO_VAK_TovPktPriorityGet(seg, &v), GDI_STS_OK);
    EXPECT_EQ(v, 1u);
    // The refused values here and below must not touch the flags, which the check of p[2] further
    // down confirms.
    EXPECT_EQ(DRO_VAK_TovPktPrioritySet(seg, 2), GDI_STS_INVALID_VALUE);
    EXPECT_EQ(DRO_VAK_TovPktFacilitySet(seg, 2), GDI_STS_OK);
    EXPECT_EQ(DRO_VAK_TovPktFacilityGet(seg, &v), GDI_STS_OK);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(DRO_VAK_TovPktFacilitySet(seg, 1), GDI_STS_INVALID_VALUE);
    EXPECT_EQ(DRO_VAK_TovPktVersionSet(seg, 0x20), GDI_STS_INVALID_VALUE);
    EXPECT_EQ(DRO_VAK_TovPktDestinationSet(seg, Addr(1, 2, 3, 4)), GDI_STS_OK);
    TOVKANOR_ADDRESS a;
    EXPECT_EQ(DRO_VAK_TovPktDestinationGet(seg, &a), GDI_STS_OK);
    EXPECT_EQ(a.mm_bModule, 3);
    // The flags share one byte, so each setter has to change its own bits and keep the version
    // that the allocation wrote.
    EXPECT_EQ(p[2], TOVK_PKT_FLAG_VERSION_1 | TOVK_PKT_FLAG_PRIORITY | TOVK_PKT_FLAG_FACILITY_IN_REPLY);
    uint8_t big[1100] = {};
    // Larger than the message can take, so the copy is refused by size and the message can still
    // be freed.
    EXPECT_EQ(DRO_VAK_MsgTovPktDataToCopy(m, big, sizeof(big)), GDI_STS_SIZE);
    DRO_VAK_BufferFree(m);
}

// ---- allocation with callback ---------------------------------------------

struct PktCallbackLog {
    int calls = 0;
    // Kept as a copy, so a test can read the parameters after the callback has returned.
    dstCallbackParms parms{};
};
PktCallbackLog g_pcb;
GDI_STS PktCallback(dstCallbackParms *p)
{
    g_pcb.calls++;
    g_pcb.parms = *p;
    return GDI_STS_OK;
}

class PktCallbackTest : public DroVakTest {
  protected:
    void SetUp() override
    {
        DroVakTest::SetUp();
        InstallFakeRouter();
        g_pcb = PktCallbackLog();
        // The pool is small enough that one 1000-byte packet leaves no room for a second of 900,
        // which forces the second request to wait.
        ASSERT_EQ(DRO_VAK_BufferPoolCreate(&pool_, nullptr, 1200, 0, 1100, 0, 1, nullptr, nullptr), GDI_STS_OK);
    }
    void TearDown() override
    {
        EXPECT_EQ(DRO_VAK_ObjectDestroy(pool_), GDI_STS_OK);
        DroVakTest::TearDown();
    }
    PBUFFER_POOL pool_ = nullptr;
};

TEST_F(PktCallbackTest, CompletedByFreeWithPacketSegment)
{
    GDI_MESSAGE *first = nullptr, *none = nullptr;
    ASSERT_EQ(DRO_VAK_TovPktAlloc(pool_, &first, nullptr, nullptr, 1000), GDI_STS_OK);
    int value;
    ASSERT_EQ(DRO_VAK_TovPktAllocWithCallback(pool_, &none, nullptr, nullptr, 900, &value, nullptr, 1000, PktCallback),
              GDI_STS_PENDING);
    // Freeing the first packet makes room, and the waiting request is completed within this call:
    // the count is checked right after it.
    DRO_VAK_BufferFree(first);
    ASSERT_EQ(g_pcb.calls, 1);
    EXPECT_EQ(g_pcb.parms.mm_uTypeId, GDI_CALLBACK_PARMS_TYPE_REQ_TOVPKT);
    EXPECT_EQ(g_pcb.parms.mm_uStatus, GDI_STS_OK);
    // The caller's own value has to come back, although the driver passes a link object of its own
    // through the buffer request underneath.
    EXPECT_EQ(g_pcb.parms.mm_pvCallbackInstanceValueReturned, &value);
    EXPECT_EQ(g_pcb.parms.mm_unParms.mm_stTovPkt.mm_uBufferDataLen, 900u);
    // The finished packet now belongs to the requester, who has to free it before the pool can be
    // destroyed.
    GDI_MESSAGE *m = g_pcb.parms.mm_unParms.mm_stTovPkt.mm_pstMsgBuffer;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(DRO_VAK_RtGetLe16(static_cast<uint8_t *>(g_pcb.parms.mm_unParms.mm_stTovPkt.mm_pvTovPacketData)), 900u);
    DRO_VAK_BufferFree(m);
    EXPECT_EQ(pool_->mm_SizeAvailWithoutOverhead, 1200);
    EXPECT_EQ(pool_->mm_PacketsAvail, 2);
    CheckedStatus();
}

TEST_F(PktCallbackTest, TimeoutCompletesWithStatusAndNoLeak)
{
    GDI_MESSAGE *first = nullptr, *none = nullptr;
    ASSERT_EQ(DRO_VAK_TovPktAlloc(pool_, &first, nullptr, nullptr, 1000), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_TovPktAllocWithCallback(pool_, &none, nullptr, nullptr, 900, nullptr, nullptr, 10, PktCallback),
              GDI_STS_PENDING);
    // The link object carries the request while it waits. Its type's counter shows that one exists
    // now and that it is gone after the timeout.
    uint32_t links = gobTovPktRequestCBLink.mm_pstObjectTypeInDriverMemory->mm_uObjectsCurrent;
    EXPECT_EQ(links, 1u);
    // Sets the timeout off by hand, so the test does not have to wait for it.
    FireTimer(0);
    ASSERT_EQ(g_pcb.calls, 1);
    EXPECT_EQ(g_pcb.parms.mm_uStatus, GDI_STS_TIMEOUT);
    EXPECT_EQ(g_pcb.parms.mm_unParms.mm_stTovPkt.mm_pstMsgBuffer, nullptr);
    EXPECT_EQ(gobTovPktRequestCBLink.mm_pstObjectTypeInDriverMemory->mm_uObjectsCurrent, 0u);
    DRO_VAK_BufferFree(first);
    CheckedStatus();
}

// A buffer that came free but cannot hold the packet segment is given back
// and the requester is told of the failure.
TEST_F(PktCallbackTest, SegmentFailureStillCompletes)
{
    dstCallbackParms parms{};
    GDI_MESSAGE *m = nullptr;
    // The test plays the part of the buffer request: it takes a buffer and builds the link by
    // hand, so the completion can be called with a mismatch between the two.
    ASSERT_EQ(DRO_VAK_BufferAllocWait(pool_, &m, 100, 0), GDI_STS_OK);
    dstTovPktRequestCBLink *link = nullptr;
    ASSERT_EQ(DRO_VAK_ObjectSubordinateCreate(&gobTovPktRequestCBLink, reinterpret_cast<void **>(&link), 0, nullptr,
                                              nullptr),
              GDI_STS_OK);
    link->mm_fnOnCallback = PktCallback;
    link->mm_uSizeRequested = 1000;  // far more than the buffer holds
    link->mm_pvCallbackInstanceValueToReturn = nullptr;
    parms.mm_uStatus = GDI_STS_OK;
    parms.mm_pvCallbackInstanceValueReturned = link;
    parms.mm_unParms.mm_stBuffer.mm_pstMsgBuffer = m;
    uint32_t before = pool_->mm_pstMemoryPool->mm_uAllocCur;
    // The completion itself answers OK; the failure to fit 1000 bytes reaches the requester
    // through the status in the callback parameters.
    EXPECT_EQ(fnTovPktAllocWithCallback_OnCallback(&parms), GDI_STS_OK);
    ASSERT_EQ(g_pcb.calls, 1);
    EXPECT_EQ(g_pcb.parms.mm_uStatus, GDI_STS_RESOURCES);
    EXPECT_LT(pool_->mm_pstMemoryPool->mm_uAllocCur, before);  // the buffer went back
    // The completion uses the link up even on failure, so it must no longer be a valid object and
    // the test does not destroy it.
    EXPECT_NE(DRO_VAK_ObjectIsValid(link), GDI_STS_OK);
}

// A completion with a status the packet allocation does not expect still
// reaches the requester, and the link is gone afterwards.
TEST_F(PktCallbackTest, UnexpectedStatusStillCompletes)
{
    dstTovPktRequestCBLink *link = nullptr;
    ASSERT_EQ(DRO_VAK_ObjectSubordinateCreate(&gobTovPktRequestCBLink, reinterpret_cast<void **>(&link), 0, nullptr,
                                              nullptr),
              GDI_STS_OK);
    int value;
    link->mm_fnOnCallback = PktCallback;
    link->mm_uSizeRequested = 100;
    link->mm_pvCallbackInstanceValueToReturn = &value;
    // Zeroed, so no buffer is attached; with a failed status the requester must be given a null
    // message.
    dstCallbackParms parms{};
    parms.mm_uStatus = GDI_STS_FAILED;
    parms.mm_pvCallbackInstanceValueReturned = link;
    EXPECT_EQ(fnTovPktAllocWithCallback_OnCallback(&parms), GDI_STS_OK);
    ASSERT_EQ(g_pcb.calls, 1);
    EXPECT_EQ(g_pcb.parms.mm_uStatus, GDI_STS_FAILED);
    // The requester sees the value it gave, not the link that stood in the same field on the way
    // in.
    EXPECT_EQ(g_pcb.parms.mm_pvCallbackInstanceValueReturned, &value);
    EXPECT_EQ(g_pcb.parms.mm_unParms.mm_stTovPkt.mm_pstMsgBuffer, nullptr);
    EXPECT_NE(DRO_VAK_ObjectIsValid(link), GDI_STS_OK);
}

}  // namespace
