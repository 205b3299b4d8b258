// The board's packet builder and reader against the host library's codec,
// and the packet handler's credits and routing on a small test pool.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tovk_pkt.h"

#include "ods.h"
#include "oss.h"
#include "pkt.h"
#include "vbclock.h"
#include "vbtest_support.h"

namespace {

// A handler of 300 counted slots in the main pool and as many in the second.
void fresh_handler(uint32_t slots = 300)
{
    PH_SetPoolSizes(slots * PKT_SLOT_SIZE + 128, slots * PKT_SLOT_SIZE + 128, 0);
    ASSERT_EQ(PH_InitFinish(), 0);
}

struct Rec {
    uint16_t a;
    uint32_t b;
    char text[8];
    uint8_t bytes[4];
};

TPI_Entry g_table[] = {
    {7, 1, int32_t(offsetof(Rec, a)), nullptr, nullptr, 2},
    {200, 2, int32_t(offsetof(Rec, b)), nullptr, nullptr, 4},
    {3, 0x10, int32_t(offsetof(Rec, text)), nullptr, nullptr, 8},
    {5, 0, int32_t(offsetof(Rec, bytes)), nullptr, nullptr, 4},
    {9, 3, -1, nullptr, nullptr, 0},
    TPI_END,
};

int g_tagsRc = 0;
int set_handler(void *rec, uint8_t *pkt)
{
    g_tagsRc = PP_ParseAllTags(rec, pkt, g_table);
    return g_tagsRc;
}
const CPI_Entry g_cpi[CPI_ROWS] = {{0, nullptr}, {1, nullptr}, {2, nullptr}, {3, nullptr}, {4, set_handler}};

TEST(PacketBuilder, TagsListsAndIdsMatchTheHostCodecByteForByte)
{
    fresh_handler();
    uint8_t *p = PH_AllocPacketAnon(0);
    ASSERT_NE(p, nullptr);
    PhAddr d = {1, 1, 5, 1}, r = {2, 3, 4, 5};
    PB_FormHeader(p, 0, &d, &r);
    PB_AddCmd(p, 10, 200);
    PB_AddTag(p, 200, 2, 0, 0x11223344u);
    uint16_t three[3] = {1, 2, 3};
    EXPECT_EQ(PB_AddTag(p, 7, 1, 6, reinterpret_cast<uintptr_t>(three)), 1 + 1 + 1 + 6);
    PB_FinishCmd(p, 0);

    // The same command by the host library's writer.
    std::vector<uint8_t> host(1024);
    args_packet a;
    memset(&a, 0, sizeof a);
    a.cmd_ptr = host.data() + 11;
    a.verb = TOVK_VERB_REQUEST;
    a.specifier = 200;
    ASSERT_GT(TovkIntFormCmd(&a, 200, 2, 0, reinterpret_cast<void *>(uintptr_t(0x11223344u)), 7, 1, 6, three, 0), 0);
    int cmdLen = p[11] | p[12] << 8;
    ASSERT_EQ(uint32_t(cmdLen + 2), a.cmd_len);
    EXPECT_EQ(0, memcmp(p + 11, host.data() + 11, a.cmd_len));
    // Id 200 and specifier 200 take two bytes: C8 01.
    EXPECT_EQ(p[14], 0xC8);
    EXPECT_EQ(p[15], 0x01);
    PH_FreePacket(p);
}

TEST(PacketBuilder, AListPast127BytesWidensAndTheHostReaderWalksIt)
{
    fresh_handler();
    uint8_t *p = PH_AllocPacketAnon(0);
    PhAddr d = {1, 1, 5, 1};
    PB_FormHeader(p, 0, &d, &d);
    PB_AddCmd(p, 4, 0);
    PB_AddTag(p, 9, 3, 0, 0);
    uint8_t big[130];
    memset(big, 0xAB, sizeof big);
    PB_AddTag(p, 5, 0, 130, reinterpret_cast<uintptr_t>(big)); // 2-byte length
    int before = PB_Length(p);
    int len = PB_FinishList(p);
    EXPECT_EQ(len, 2 + 1 + 1 + 130 + 2); // list body: id, type, tag
    EXPECT_EQ(PB_Length(p), before + 1);

    // The host library's reader sees one list tag of that length.
    unsigned char *tags;
    uint32_t verb, bits, spec, tagsLen;
    ASSERT_EQ(_tovk_parsecmd(p + 11, uint32_t((p[11] | p[12] << 8) + 2), &verb, &bits, &spec, &tags, &tagsLen), 0);
    uint32_t tlen, id, type, vlen;
    unsigned char *val;
    ASSERT_GE(_tovk_gettaggedvalues(&tags, &tagsLen, &tlen, &id, &type, &vlen, &val, verb), 0);
    EXPECT_EQ(id, 9u);
    EXPECT_EQ(type & 3, 3u);

    // And the board's reader stores the nested value, cut to its field.
    ASSERT_EQ(PP_ParseHdr(p), 0);
    Rec rec = {};
    EXPECT_EQ(PP_ParseCmd(&rec, p, g_cpi), 0);
    EXPECT_EQ(g_tagsRc, 0);
    EXPECT_EQ(rec.bytes[3], 0xAB);
    PH_FreePacket(p);
}

TEST(PacketReader, MalformedHeadersCommandsAndTagsAreRefused)
{
    fresh_handler();
    uint8_t *p = PH_AllocPacketAnon(0);
    for (int word : {6, 1025}) {
        p[0] = uint8_t(word);
        p[1] = uint8_t(word >> 8);
        EXPECT_EQ(PP_ParseHdr(p), VB_MALFORMED) << word;
    }
    // A command whose length word is 1.
    memset(p, 0, 32);
    p[0] = 12;
    p[11] = 1;
    p[13] = 4;
    ASSERT_EQ(PP_ParseHdr(p), 0);
    EXPECT_EQ(PP_ParseCmd(nullptr, p, g_cpi), VB_MALFORMED);
    // A 32-bit tag whose value is two bytes short of its element.
    PhAddr d = {1, 1, 5, 1};
    PB_FormHeader(p, 0, &d, &d);
    PB_AddCmd(p, 4, 0);
    PB_AddTag(p, 200, 1, 0, 5); // a 16-bit value under the type byte of class 1
    p[11 + 3 + 3] = 2;          // now it claims class 2
    ASSERT_EQ(PP_ParseHdr(p), 0);
    Rec rec = {};
    PP_ParseCmd(&rec, p, g_cpi);
    EXPECT_EQ(g_tagsRc, VB_MALFORMED);
    // A text longer than its field keeps width - 1 bytes and a NUL.
    PB_FormHeader(p, 0, &d, &d);
    PB_AddCmd(p, 4, 0);
    PB_AddTag(p, 3, 0x10, 20, reinterpret_cast<uintptr_t>("abcdefghijklmnopqrs"));
    PB_FinishCmd(p, 0);
    ASSERT_EQ(PP_ParseHdr(p), 0);
    memset(&rec, 0x55, sizeof rec);
    PP_ParseCmd(&rec, p, g_cpi);
    EXPECT_STREQ(rec.text, "abcdefg");
    EXPECT_EQ(rec.bytes[0], 0x55); // nothing past the field
    PH_FreePacket(p);
}

TEST(PacketHandler, ThePieOf300SlotsOver30ChannelsAndTheDataReserve)
{
    fresh_handler(300);
    for (int c = 1; c <= 30; c++)
        ASSERT_GE(PH_RegisterFacilityChan(9, c, 0, 0, 0), 0);
    PH_DivideThePie();
    EXPECT_EQ(PH_Credit(2), 10);
    EXPECT_EQ(PH_FlowValue(2), 6);
    EXPECT_EQ(PH_Credit(1), 30);
    PhAddr d = {2, 2, 5, 1};
    std::vector<uint8_t *> held;
    for (int i = 0; i < 4; i++)
        held.push_back(PH_AllocDataPacket(2, 0, &d, &d));
    EXPECT_EQ(PH_Credit(2), 6);
    held.push_back(PH_AllocDataPacket(2, 0, &d, &d)); // credit 6: once more
    EXPECT_NE(held.back(), nullptr);
    EXPECT_EQ(PH_AllocDataPacket(2, 0, &d, &d), nullptr); // credit 5: refused
    uint8_t *cmd = PH_AllocPacketRequired(2, 0, &d, &d);   // a command still goes
    EXPECT_NE(cmd, nullptr);
    held.push_back(cmd);
    for (uint8_t *p : held)
        PH_FreePacket(p);
    EXPECT_EQ(PH_Credit(2), 10);
    PhStats st;
    PH_GetStats(&st);
    EXPECT_EQ(st.secondFree, st.secondTotal);
}

TEST(PacketHandler, AHostPacketForAnUnregisteredLocalQueueIsRefusedNotLoopedBack)
{
    fresh_handler(300);
    ASSERT_GE(PH_RegisterFacilityChan(1, 1, 0, 0, 0), 0);
    PH_DivideThePie();
    PH_FixQueues(5, 1);
    uint8_t *p = PH_AllocPacketAnon(0);
    const uint8_t pkt[] = {12, 0, 0x24, 7, 3, 5, 1, 1, 1, 0x7F, 1, 3, 0, 4};
    memcpy(p, pkt, sizeof pkt);
    EXPECT_NE(PH_PutPacket(p), 0);
    PH_FreePacket(p);
    EXPECT_EQ(PH_FetchHostPacket(), nullptr);
    PhStats st;
    PH_GetStats(&st);
    EXPECT_EQ(st.mainFree, st.mainTotal);
}

// ---- both ways against the host codec, by table ----

// The bytes of one command as the host library writes it: verb, specifier
// (or DATA stream and bits), one tag of `id` (class 0, 1 or 2, `len` value
// bytes; 0 for GET).
std::vector<uint8_t> host_cmd(int verb, int spec, int id, int type, int len, const uint8_t *value, int bits = 0)
{
    std::vector<uint8_t> buf(1100);
    args_packet a;
    memset(&a, 0, sizeof a);
    a.cmd_ptr = buf.data();
    a.verb = uint32_t(verb);
    a.specifier = uint32_t(spec);
    std::vector<uint8_t> data((bits + 7) / 8 + 1, 0x5C); // never empty: the codec wants a pointer
    int r;
    if (verb == 3) {
        a.data_bits = uint32_t(bits);
        a.tag_ptr = data.data();
        r = TovkIntFormCmd(&a, 0);
    } else if (id) {
        r = TovkIntFormCmd(&a, id, type, len, const_cast<uint8_t *>(value), 0);
    } else {
        r = TovkIntFormCmd(&a, 0);
    }
    if (r <= 0)
        return {};
    return std::vector<uint8_t>(buf.begin(), buf.begin() + a.cmd_len);
}

std::vector<uint8_t> board_cmd(uint8_t *p, int verb, int spec, int id, int type, int len, const uint8_t *value,
                               int bits = 0)
{
    PhAddr d = {1, 1, 5, 1};
    PB_FormHeader(p, 0, &d, &d);
    PB_AddCmd(p, verb, spec);
    if (verb == 3) {
        memset(p + PH_Slot(p)->pos, 0x5C, size_t(bits + 7) / 8);
        if (PB_FinishCmd(p, bits) < 0)
            return {};
    } else {
        if (id)
            PB_AddTag(p, id, type, len, reinterpret_cast<uintptr_t>(value));
        PB_FinishCmd(p, 0);
    }
    int n = (p[11] | p[12] << 8) + 2;
    return std::vector<uint8_t>(p + 11, p + 11 + n);
}

// What the board's reader made of a command: verb, specifier, DATA bits
// and stream, and the one tag's id and value bytes.
struct Seen {
    int verb = -1, spec = -1, bits = -1, stream = -1, id = -1;
    std::vector<uint8_t> value;
};
Seen g_seen;
int seen_tag(void *, uint8_t *pkt)
{
    PacketSlot *s = PH_Slot(pkt);
    g_seen.value.assign(pkt + s->valPos, pkt + s->valPos + s->valLen);
    return 0;
}
TPI_Entry g_any[] = {
    {5, 0, -1, nullptr, seen_tag, 0},   {127, 0, -1, nullptr, seen_tag, 0}, {128, 0, -1, nullptr, seen_tag, 0},
    {200, 0, -1, nullptr, seen_tag, 0}, TPI_END,
};
int seen_cmd(void *, uint8_t *pkt)
{
    PacketSlot *s = PH_Slot(pkt);
    g_seen.verb = s->verb;
    g_seen.spec = s->spec;
    if (s->verb == 3) {
        g_seen.bits = s->valLen;
        g_seen.stream = s->stream;
        return 0;
    }
    return PP_ParseAllTags(nullptr, pkt, g_any);
}
const CPI_Entry g_seenCpi[CPI_ROWS] = {{0, seen_cmd}, {1, seen_cmd}, {2, seen_cmd}, {3, seen_cmd},
                                       {4, seen_cmd}, {5, seen_cmd}, {6, nullptr},   {7, seen_cmd},
                                       {8, seen_cmd}, {9, seen_cmd}, {10, seen_cmd}};

// Reads a host-written command with the board's reader.
Seen board_reads(uint8_t *p, const std::vector<uint8_t> &cmd)
{
    PhAddr d = {1, 1, 5, 1};
    PB_FormHeader(p, 0, &d, &d);
    memcpy(p + 11, cmd.data(), cmd.size());
    int len = 9 + int(cmd.size());
    p[0] = uint8_t(len);
    p[1] = uint8_t(len >> 8);
    g_seen = Seen();
    EXPECT_EQ(PP_ParseHdr(p), 0);
    EXPECT_EQ(PP_ParseCmd(nullptr, p, g_seenCpi), 0);
    return g_seen;
}

TEST(PacketCodec, EveryVerbSpecifierIdAndLengthBothWays)
{
    fresh_handler();
    uint8_t *p = PH_AllocPacketAnon(0);
    uint8_t value[200];
    for (size_t i = 0; i < sizeof value; i++)
        value[i] = uint8_t(i + 1);
    struct Case {
        int verb, spec, id, type, len;
    } cases[] = {
        // specifiers of one and two bytes on the verbs that carry one
        {1, 127, 5, 1, 2},   {1, 128, 5, 1, 2},   {2, 200, 5, 1, 2},   {8, 127, 5, 2, 4},
        {8, 128, 5, 2, 4},   {10, 200, 5, 2, 4},  {10, 0, 5, 1, 2},
        // ids of one and two bytes
        {4, 0, 127, 1, 2},   {4, 0, 128, 1, 2},   {4, 0, 200, 2, 4},
        // tag lengths 127, 128 and 130 (id, type and 125, 126, 128 bytes)
        {4, 0, 5, 0, 125},   {4, 0, 5, 0, 126},   {10, 200, 200, 0, 128},
        // several elements
        {8, 3, 127, 1, 6},   {8, 3, 128, 2, 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "verb " << c.verb << " spec " << c.spec << " id " << c.id << " len " << c.len);
        std::vector<uint8_t> host = host_cmd(c.verb, c.spec, c.id, c.type, c.len, value);
        std::vector<uint8_t> board = board_cmd(p, c.verb, c.spec, c.id, c.type, c.len, value);
        ASSERT_FALSE(host.empty());
        EXPECT_EQ(board, host);
        Seen s = board_reads(p, host);
        EXPECT_EQ(s.verb, c.verb);
        EXPECT_EQ(s.spec, c.verb == 4 ? 0 : c.spec);
        EXPECT_EQ(s.value, std::vector<uint8_t>(value, value + c.len));
    }
    PH_FreePacket(p);
}

TEST(PacketCodec, DataCommandsOfZeroOneAnd32767Bits)
{
    fresh_handler();
    uint8_t *p = PH_AllocPacketAnon(0);
    for (int bits : {0, 1, 32767}) {
        SCOPED_TRACE(bits);
        if (bits > 8 * 1000) {
            // A slot holds at most 1024 bytes: 32767 bits do not fit, and
            // the board refuses the count before anything moves.
            PhAddr d = {1, 1, 5, 1};
            PB_FormHeader(p, 0, &d, &d);
            PB_AddCmd(p, 3, 9);
            int before = PB_Length(p);
            EXPECT_LT(PB_FinishCmd(p, bits), 0);
            EXPECT_EQ(PB_Length(p), before);
            continue;
        }
        std::vector<uint8_t> host = host_cmd(3, 9, 0, 0, 0, nullptr, bits);
        std::vector<uint8_t> board = board_cmd(p, 3, 9, 0, 0, 0, nullptr, bits);
        ASSERT_FALSE(host.empty());
        EXPECT_EQ(board, host);
        Seen s = board_reads(p, host);
        EXPECT_EQ(s.verb, 3);
        EXPECT_EQ(s.bits, bits);
        EXPECT_EQ(s.stream, 9);
    }
    // 32767 bits is the most a command states; one more is refused.
    PhAddr d = {1, 1, 5, 1};
    PB_FormHeader(p, 0, &d, &d);
    PB_AddCmd(p, 3, 9);
    int before = PB_Length(p);
    EXPECT_EQ(PB_FinishCmd(p, 32768), -1);
    EXPECT_EQ(PB_Length(p), before);
    PH_FreePacket(p);
}

TEST(PacketCodec, ListsFourDeepAndNoDeeper)
{
    fresh_handler();
    uint8_t *p = PH_AllocPacketAnon(0);
    PhAddr d = {1, 1, 5, 1};
    PB_FormHeader(p, 0, &d, &d);
    PB_AddCmd(p, 8, 200);
    for (int i = 0; i < 4; i++)
        ASSERT_GT(PB_AddTag(p, 9, 3, 0, 0), 0) << i;
    EXPECT_LE(PB_AddTag(p, 9, 3, 0, 0), 0) << "a fifth list opened";
    PB_AddTag(p, 5, 1, 0, 0x1234);
    PB_FinishCmd(p, 0);
    // The host library's reader walks the four lists to the value.
    unsigned char *tags;
    uint32_t verb, bits, spec, tagsLen;
    ASSERT_EQ(_tovk_parsecmd(p + 11, uint32_t((p[11] | p[12] << 8) + 2), &verb, &bits, &spec, &tags, &tagsLen), 0);
    EXPECT_EQ(spec, 200u);
    for (int depth = 0; depth < 4; depth++) {
        uint32_t tlen, id, type, vlen;
        unsigned char *val;
        ASSERT_EQ(_tovk_gettaggedvalues(&tags, &tagsLen, &tlen, &id, &type, &vlen, &val, verb), 1) << depth;
        EXPECT_EQ(id, 9u);
        EXPECT_EQ(type & 3, 3u);
        tags = val;
        tagsLen = vlen;
    }
    uint32_t tlen, id, type, vlen;
    unsigned char *val;
    ASSERT_EQ(_tovk_gettaggedvalues(&tags, &tagsLen, &tlen, &id, &type, &vlen, &val, verb), 1);
    EXPECT_EQ(id, 5u);
    EXPECT_EQ(val[0] | val[1] << 8, 0x1234);

    // A host command with a fifth list inside is malformed for the board.
    std::vector<uint8_t> cmd = {0, 0, 8, 3};
    std::vector<uint8_t> inner = {3, 5, 1, 0x34, 0x12};
    for (int i = 0; i < 5; i++) {
        std::vector<uint8_t> list = {uint8_t(2 + inner.size()), 9, 3};
        list.insert(list.end(), inner.begin(), inner.end());
        inner = list;
    }
    cmd.insert(cmd.end(), inner.begin(), inner.end());
    cmd[0] = uint8_t(cmd.size() - 2);
    TPI_Entry lists[] = {{9, 3, -1, nullptr, nullptr, 0}, {5, 1, -1, nullptr, nullptr, 0}, TPI_END};
    struct Ctx {
        static int tags(void *rec, uint8_t *pkt) { return PP_ParseAllTags(nullptr, pkt, static_cast<TPI_Entry *>(rec)); }
    };
    const CPI_Entry cpi[CPI_ROWS] = {{0, nullptr}, {1, nullptr}, {2, nullptr}, {3, nullptr}, {4, nullptr}, {5, nullptr},
                                     {6, nullptr}, {7, nullptr}, {8, Ctx::tags}};
    PB_FormHeader(p, 0, &d, &d);
    memcpy(p + 11, cmd.data(), cmd.size());
    int len = 9 + int(cmd.size());
    p[0] = uint8_t(len);
    p[1] = 0;
    ASSERT_EQ(PP_ParseHdr(p), 0);
    EXPECT_EQ(PP_ParseCmd(lists, p, cpi), VB_MALFORMED);
    PH_FreePacket(p);
}

// ---- the handler's routing, round robin and intake ----

// A handler built afresh (addressing mode and tables forgotten) on 300
// counted slots, on the manual clock.
class Handler : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(ODS_Init(-50), 0);
        ASSERT_EQ(OSS_init(), 0);
        ASSERT_EQ(OSS_InitQueues(8), 0);
    }
    void SetUp() override
    {
        vbclock_manual_install(100000);
        PH_Reset();
        fresh_handler(300);
    }
    void TearDown() override
    {
        PhStats st;
        PH_GetStats(&st);
        EXPECT_EQ(st.mainFree, baseline_.mainFree) << "a slot of the main pool was not given back";
        EXPECT_EQ(st.secondFree, st.secondTotal);
        for (OSS_QueueId q : queues_)
            OSS_DestroyQueue(q);
        PH_Reset();
        vbclock_install(nullptr);
    }
    // The credits divided over the registered channels; the pools' free
    // counts from here on are the test's baseline.
    void divide()
    {
        PH_DivideThePie();
        PH_GetStats(&baseline_);
    }
    OSS_QueueId queue(const char *name)
    {
        OSS_QueueId q = 0;
        EXPECT_EQ(OSS_CreateQueue(name, 8, ZQ_MSG_SIZE, 0, &q), 0);
        queues_.push_back(q);
        return q;
    }
    // Channel 2 of facility 9 registered on a new OS queue and the credits
    // divided: the queue's handle.
    int fax2_queue(const char *name, OSS_QueueId *q)
    {
        *q = queue(name);
        int h = PH_RegisterFacilityChan(9, 2, 0, 0, *q);
        EXPECT_GE(h, 0);
        divide();
        return h;
    }
    PhStats baseline_{};
    std::vector<OSS_QueueId> queues_;
    // A packet for the host from the board's channel 1 credit: one EVENT
    // of `code`; high priority when asked.
    static void to_host(PhAddr host, int code, bool high = false)
    {
        PhAddr from = {1, 1, 5, 1};
        uint8_t *p = PH_AllocPacketRequired(1, high ? 0x40 : 0, &host, &from);
        ASSERT_NE(p, nullptr);
        PB_AddCmd(p, 8, code);
        PB_FinishCmd(p, 0);
        ASSERT_EQ(PH_PutPacket(p), 0);
    }
    // A host command for a board address, as the host link routes it: the
    // received bytes copied into an anonymous slot.
    static void from_host(PhAddr board, PhAddr host, int verb, int spec, uint8_t flags = 0x24)
    {
        uint8_t *scratch = PH_AllocPacketAnon(0);
        ASSERT_NE(scratch, nullptr);
        PB_FormHeader(scratch, 0, &board, &host);
        PB_AddCmd(scratch, verb, spec);
        PB_FinishCmd(scratch, 0);
        scratch[2] = flags;
        memcpy(scratch + 3, &board, 4); // as the host wrote it
        uint8_t *p = PH_AllocPacketAnon(0);
        ASSERT_NE(p, nullptr);
        memcpy(p, scratch, size_t(PB_Length(scratch)));
        PH_FreePacket(scratch);
        ASSERT_EQ(PH_PutPacket(p), 0);
    }
    // A host packet of several commands, each {verb, specifier}; a DATA
    // command (verb 3) carries two bytes on stream `specifier`. A length
    // word other than 0 replaces the packet's own.
    static void from_host_cmds(PhAddr board, PhAddr host, const std::vector<std::pair<int, int>> &cmds,
                               int lengthWord = 0)
    {
        uint8_t *scratch = PH_AllocPacketAnon(0);
        ASSERT_NE(scratch, nullptr);
        PB_FormHeader(scratch, 0, &board, &host);
        for (auto c : cmds) {
            PB_AddCmd(scratch, c.first, c.second);
            if (c.first == 3) {
                PacketSlot *s = PH_Slot(scratch);
                scratch[s->pos] = 0x5A;
                scratch[s->pos + 1] = 0xA5;
                PB_FinishCmd(scratch, 16);
            } else {
                PB_FinishCmd(scratch, 0);
            }
        }
        scratch[2] = 0x24;
        memcpy(scratch + 3, &board, 4);
        if (lengthWord) {
            scratch[0] = uint8_t(lengthWord);
            scratch[1] = uint8_t(lengthWord >> 8);
        }
        uint8_t *p = PH_AllocPacketAnon(0);
        ASSERT_NE(p, nullptr);
        memcpy(p, scratch, PKT_BUF_SIZE);
        PH_FreePacket(scratch);
        ASSERT_EQ(PH_PutPacket(p), 0);
    }
    // The next packet of the round robin: its destination channel and
    // event code, delivered; {-1, -1} when none.
    static std::pair<int, int> next()
    {
        uint8_t *p = PH_FetchHostPacket();
        if (!p)
            return {-1, -1};
        std::pair<int, int> r{p[4] & 0x7F, p[14]};
        PH_Delivered(p);
        return r;
    }
};

TEST_F(Handler, ARefusedHostQueueRests50msHighPriorityFirstOthersServed)
{
    ASSERT_GE(PH_RegisterFacilityChan(1, 1, 0, 0, 0), 0);
    divide();
    const PhAddr a = {2, 2, 0x7E, 1}, b = {2, 3, 0x7E, 1};
    to_host(a, 60);
    to_host(a, 61);
    to_host(a, 62, true);
    to_host(b, 70);
    to_host(b, 71);
    // Queue a first: its high-priority packet leads; the host refuses it.
    uint8_t *p = nullptr;
    for (int i = 0; i < 2 && (p = PH_FetchHostPacket()) && (p[4] != a.channel); i++) {
        EXPECT_EQ(p[14], 70); // b's first, if b comes first
        PH_Delivered(p);
    }
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p[4], a.channel);
    EXPECT_EQ(p[14], 62);
    PH_Reject();
    // For 50 ms only b is served, then nothing.
    std::vector<int> seen;
    for (std::pair<int, int> n; (n = next()).first != -1;)
        seen.push_back(n.second);
    EXPECT_EQ(seen.back(), 71);
    for (int c : seen)
        EXPECT_NE(c / 10, 6) << "a's packet " << c << " during its rest";
    vbclock_manual_advance(49);
    EXPECT_EQ(next().first, -1);
    vbclock_manual_advance(1);
    EXPECT_EQ(next(), std::make_pair(int(a.channel), 62));
    EXPECT_EQ(next(), std::make_pair(int(a.channel), 60));
    EXPECT_EQ(next(), std::make_pair(int(a.channel), 61));
    EXPECT_EQ(next().first, -1);
}

TEST_F(Handler, ANormalPacketWaitsForByteCreditHighPriorityDoesNot)
{
    ASSERT_GE(PH_RegisterFacilityChan(1, 1, 0, 0, 0), 0);
    divide();
    const PhAddr a = {2, 2, 0x7E, 1};
    to_host(a, 60); // the queue exists; its credits are unlimited
    EXPECT_EQ(next().second, 60);
    PH_FlowControlUpDate(PH_AddrWord(a), 10, 5); // fewer bytes than a packet
    to_host(a, 61);
    EXPECT_EQ(next().first, -1);
    to_host(a, 62, true);
    EXPECT_EQ(next().second, 62);
    PH_FlowControlUpDate(PH_AddrWord(a), 1000, 0); // bytes, but no packet
    EXPECT_EQ(next().first, -1);
    PH_FlowControlUpDate(PH_AddrWord(a), 1000, 5);
    EXPECT_EQ(next().second, 61);
    int bytes = 0;
    EXPECT_EQ(PH_HostCredit(PH_AddrWord(a), &bytes), 4);
    EXPECT_EQ(bytes, 1000 - 15); // its length word + 2
}

int g_calls = 0;
int not_now_once(void *, uint8_t *pkt)
{
    g_calls++;
    return g_calls == 1 ? VB_NOTNOW : 0;
}
// A command table whose only handler is REQUEST's.
struct RequestOnly {
    CPI_Entry rows[CPI_ROWS];
    explicit RequestOnly(CpiHandler h)
    {
        for (uint32_t verb = 0; verb < CPI_ROWS; verb++)
            rows[verb] = {verb, verb == 10 ? h : nullptr};
    }
};
const RequestOnly g_notNow(not_now_once);

TEST_F(Handler, OneWakeForTwoPacketsAndACommandHeldBackComesAgain)
{
    OSS_QueueId q;
    int h = fax2_queue("PKTT", &q);
    ASSERT_GE(h, 0);
    const PhAddr fax2 = {9, 2, 127, 127}, host = {2, 2, 0x7E, 1};
    from_host(fax2, host, 10, 1);
    from_host(fax2, host, 10, 2);
    ZQ_MSG m;
    int len = 0;
    ASSERT_EQ(OSS_RecMessageNowait(q, &m, sizeof m, &len), 0);
    EXPECT_EQ(m.source, ZQ_SRC_HOST_PACKET);
    EXPECT_NE(OSS_RecMessageNowait(q, &m, sizeof m, &len), 0) << "a second wake for the same side";
    // The first command is held back (-103), then dispatched again.
    g_calls = 0;
    EXPECT_EQ(PH_NextVarnelCmd(nullptr, h, g_notNow.rows, 0), VB_NOTNOW);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(PH_NextVarnelCmd(nullptr, h, g_notNow.rows, 0), 0);
    EXPECT_EQ(g_calls, 3); // the same command again, then the second packet's
}

// A handler that answers "command done, take no further command now"
// pauses the channel's intake: the call returns at once with the packet
// held, nothing behind it is dispatched (of the packet or of the queue) until
// the facility calls again, and that call goes on with the command after
// it. High-priority packets are still taken meanwhile when asked for alone.
std::vector<int> g_order;
int pause_on_1(void *, uint8_t *pkt)
{
    int spec = PH_Slot(pkt)->spec;
    g_order.push_back(spec);
    return spec == 1 ? VB_PAUSE : 0;
}
const RequestOnly g_pauses(pause_on_1);

TEST_F(Handler, APausingCommandHoldsTheRestUntilTheNextCall)
{
    OSS_QueueId q;
    int h = fax2_queue("PKTP", &q);
    ASSERT_GE(h, 0);
    const PhAddr fax2 = {9, 2, 127, 127}, host = {2, 2, 0x7E, 1};
    struct Case {
        const char *name;
        std::vector<std::pair<int, int>> first; // the packet with the pause
        std::vector<int> afterResume;
    } cases[] = {
        {"[1][2] then [3]", {{10, 1}, {10, 2}}, {1, 9, 2, 3}},
        {"[1] then [3]", {{10, 1}}, {1, 9, 3}},
        {"[4][1][2] then [3]", {{10, 4}, {10, 1}, {10, 2}}, {4, 1, 9, 2, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_order.clear();
        from_host_cmds(fax2, host, c.first);
        from_host(fax2, host, 10, 3);
        ZQ_MSG m;
        int len = 0;
        EXPECT_EQ(OSS_RecMessageNowait(q, &m, sizeof m, &len), 0);
        EXPECT_EQ(PH_NextVarnelCmd(nullptr, h, g_pauses.rows, 0), VB_PAUSE);
        std::vector<int> paused(c.afterResume.begin(), std::find(c.afterResume.begin(), c.afterResume.end(), 9));
        EXPECT_EQ(g_order, paused) << "a command behind the pause was dispatched";
        // A high-priority packet during the pause (a stop): taken alone.
        from_host(fax2, host, 10, 9, 0x64);
        EXPECT_EQ(PH_NextVarnelCmd(nullptr, h, g_pauses.rows, 1), VB_MORE);
        EXPECT_EQ(PH_NextVarnelCmd(nullptr, h, g_pauses.rows, 0), 0);
        EXPECT_EQ(g_order, c.afterResume);
        while (OSS_RecMessageNowait(q, &m, sizeof m, &len) == 0) {
        }
    }
}

TEST_F(Handler, DefaultAddressLegacyAddressingAndAnUnknownDrop)
{
    OSS_QueueId q = queue("PKTL");
    int h = PH_RegisterFacilityChan(1, 1, 0, 0, q);
    ASSERT_GE(h, 0);
    divide();
    // Before the configuration request, {1, 1, m, 1} reaches the queue
    // registered as {1, 1, 127, 127}; the first packet without the version
    // bits switches the board to legacy addressing for good.
    const PhAddr host = {2, 2, 0x7E, 1};
    from_host(PhAddr{1, 1, 5, 1}, host, 10, 127, 0x20);
    ZQ_MSG m;
    int len = 0;
    ASSERT_EQ(OSS_RecMessageNowait(q, &m, sizeof m, &len), 0);
    uint8_t *cmd = PH_GetPacket(h);
    ASSERT_NE(cmd, nullptr);
    PH_FreePacket(cmd);
    EXPECT_EQ(PH_AddrFlags(), 0x20);
    EXPECT_EQ(PH_ExtMask(), 0x80808000u);
    EXPECT_EQ(PH_AddrTagType(), 8);
    to_host(host, 60, true);
    uint8_t *p = PH_FetchHostPacket();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[2], 0x60);
    for (int i : {4, 5, 6, 8, 9, 10})
        EXPECT_EQ(p[i] & 0x80, 0x80) << "byte " << i;
    PH_Delivered(p);

    uint32_t unknown = 0x01020304;
    int rc = 1;
    std::string err = vbtest::CaptureStderr([&] { rc = PH_DelQmap(unknown); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, "No such Qmap: 1020304 !\n");
}


// The failure reports waiting on a host queue: EVENT 127 with tag 127 = 6.
int failure_reports_for(PhAddr host)
{
    int n = 0;
    std::vector<uint8_t *> back;
    // Taken off the ring in turn and counted; every packet is delivered.
    for (uint8_t *p; (p = PH_FetchHostPacket()) != nullptr;) {
        if (p[4] == host.channel && p[13] == 8 && p[14] == 127)
            n++;
        PH_Delivered(p);
    }
    return n;
}

// A host session that stops reading: its queue takes 16 packets charged to
// a channel, the next allocations for it are refused at once with one
// failure report waiting at a time, and other destinations go on.
TEST_F(Handler, AHostQueueHoldsSixteenChargedPacketsAndOneFailureReport)
{
    ASSERT_GE(PH_RegisterFacilityChan(1, 1, 0, 0, 0), 0);
    divide();
    const PhAddr stuck = {2, 2, 0x7E, 1}, other = {2, 3, 0x7E, 1}, from = {1, 1, 5, 1};
    const int credit = PH_Credit(1);
    ASSERT_GT(credit, 40);
    for (int i = 0; i < 16; i++)
        to_host(stuck, 60);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(PH_AllocPacketRequired(1, 0, &stuck, &from), nullptr) << "allocation " << 17 + i;
        EXPECT_EQ(PH_AllocDataPacket(1, 0, &stuck, &from), nullptr);
    }
    // A delayed allocation for the full queue waits for it only while its
    // session takes packets: nobody reads here, so it gives up even
    // without a limit of tries (the child ends within its time limit only
    // so).
    auto r = vbtest::RunInChild([&] { EXPECT_EQ(PH_AllocPacketDelayed(1, 0, &stuck, &from, -1), nullptr); }, 5000);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(PH_Credit(1), credit - 16) << "a refusal kept its credit";
    to_host(other, 70);
    PhStats st;
    PH_GetStats(&st);
    EXPECT_EQ(st.mainFree, baseline_.mainFree - 1) << "more than one failure report";
    // Delivered, the queue takes packets again, and the next refusal may
    // report once more.
    EXPECT_EQ(failure_reports_for(stuck), 1);
    EXPECT_EQ(PH_Credit(1), credit);
    to_host(stuck, 61);
    EXPECT_EQ(next().second, 61);
}

// A facility's task asks for a channel's credit while the host's task
// charges packets to it and delivers them: every reading is a value the
// credit had (one packet out at most), and the readings race nothing
// (ThreadSanitizer sees an unlocked read against the delivery's write).
TEST_F(Handler, ACreditReadOffTheHandlersTaskWhileTheHostDeliversSeesWholeValues)
{
    ASSERT_GE(PH_RegisterFacilityChan(1, 1, 0, 0, 0), 0);
    divide();
    const int credit = PH_Credit(1);
    ASSERT_GT(credit, 1);
    const PhAddr host = {2, 2, 0x7E, 1}, from = {1, 1, 5, 1};
    std::atomic<bool> done{false};
    std::atomic<int> outside{0}, reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            int v = PH_Credit(1);
            if (v < credit - 1 || v > credit)
                outside++;
            reads++;
        }
    });
    int delivered = 0;
    for (int i = 0; i < 2000; i++) {
        uint8_t *p = PH_AllocPacketRequired(1, 0, &host, &from);
        if (!p)
            break;
        PB_AddCmd(p, 8, 60);
        PB_FinishCmd(p, 0);
        if (PH_PutPacket(p) != 0) {
            PH_FreePacket(p);
            break;
        }
        if (uint8_t *q = PH_FetchHostPacket()) {
            PH_Delivered(q);
            delivered++;
        }
    }
    // (The reader is given a few readings at least, however it was scheduled.)
    for (int i = 0; i < 1000 && reads.load() < 100; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done = true;
    reader.join();
    EXPECT_EQ(delivered, 2000);
    EXPECT_EQ(outside.load(), 0) << "a reading the credit never had";
    EXPECT_EQ(PH_Credit(1), credit);
}

// The cap guards the board-wide channel's credit, which every session
// shares. A line's packets are bounded by the line's own credit only: a
// session slow to read its call's events (a fax call sends one per frame)
// is not refused them at the 17th, and they leave the shared cap alone.
TEST_F(Handler, OnlyTheSharedChannelsPacketsAreHeldToTheHostQueueCap)
{
    ASSERT_GE(PH_RegisterFacilityChan(1, 1, 0, 0, 0), 0);
    ASSERT_GE(PH_RegisterFacilityChan(9, 2, 0, 0, 0), 0);
    ASSERT_GE(PH_RegisterFacilityChan(9, 3, 0, 0, 0), 0);
    divide();
    const PhAddr session = {2, 2, 0x7E, 1}, line = {1, 2, 9, 1};
    struct Case {
        int channel;
        int accepted; // allocations for the unread session that succeed
    } cases[] = {{2, 0}, {1, 16}};
    const int lineCredit = PH_Credit(2);
    ASSERT_GT(lineCredit, 40);
    cases[0].accepted = lineCredit; // the line's own credit is its bound
    for (const Case &c : cases) {
        SCOPED_TRACE(c.channel);
        const int credit = PH_Credit(c.channel);
        int got = 0;
        for (int i = 0; i < c.accepted + 3; i++) {
            uint8_t *p = PH_AllocPacketRequired(c.channel, 0, &session, &line);
            if (!p)
                break;
            PB_AddCmd(p, 8, 60);
            PB_FinishCmd(p, 0);
            ASSERT_EQ(PH_PutPacket(p), 0);
            got++;
        }
        EXPECT_EQ(got, c.accepted);
        EXPECT_EQ(PH_Credit(c.channel), credit - got);
        EXPECT_EQ(failure_reports_for(session), 1) << "the refusal is told once";
        EXPECT_EQ(PH_Credit(c.channel), credit);
    }
    // A line's queued packets take nothing of the shared channel's cap.
    for (int i = 0; i < 20; i++) {
        uint8_t *p = PH_AllocPacketRequired(3, 0, &session, &line);
        ASSERT_NE(p, nullptr) << i;
        PB_AddCmd(p, 8, 61);
        PB_FinishCmd(p, 0);
        ASSERT_EQ(PH_PutPacket(p), 0);
    }
    for (int i = 0; i < 16; i++)
        to_host(session, 62);
    EXPECT_EQ(PH_AllocPacketRequired(1, 0, &session, &line), nullptr) << "the shared cap still holds";
    EXPECT_EQ(failure_reports_for(session), 1);
}

// Reports the board makes of its own never take the last eighth of the
// main pool: the host's packets find room.
TEST_F(Handler, FailureAndCrashReportsLeaveTheMainPoolsLastEighth)
{
    ASSERT_GE(PH_RegisterFacilityChan(1, 1, 0, 0, 0), 0);
    divide();
    const PhAddr stuck = {2, 2, 0x7E, 1}, from = {1, 1, 5, 1};
    PhStats st;
    PH_GetStats(&st);
    const int reserve = st.mainTotal / 8;
    std::vector<uint8_t *> held;
    while (true) {
        PH_GetStats(&st);
        if (st.mainFree <= reserve + 1)
            break;
        held.push_back(PH_AllocPacketAnon(0));
    }
    for (int i = 0; i < 16; i++)
        to_host(stuck, 60);
    // Refusals for a host queue: no failure report below the reserve.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(PH_AllocPacketRequired(1, 0, &stuck, &from), nullptr);
    EXPECT_EQ(failure_reports_for(stuck), 0);
    PH_GetStats(&st);
    EXPECT_GE(st.mainFree, reserve);
    // The crash reports go to the host's admin session: the slot kept
    // ready goes, the next is not taken from the reserve.
    const PhAddr admin = {1, 1, 1, 1};
    PH_SetAdminAddrs(admin, from);
    EXPECT_EQ(PH_SendCrashEvent("a crash", 0), 0);
    PH_SendCrashEvent("a crash", 0);
    PH_GetStats(&st);
    EXPECT_GE(st.mainFree, reserve) << "crash reports took the reserve";
    int crashes = 0;
    for (uint8_t *p; (p = PH_FetchHostPacket()) != nullptr;) {
        crashes += p[13] == 8 && p[14] == 127 && p[4] == admin.channel;
        PH_Delivered(p);
    }
    EXPECT_EQ(crashes, 1);
    for (uint8_t *p : held)
        PH_FreePacket(p);
    // The crash slot the reserve kept back is taken again once there is
    // room, so the baseline holds at the end.
    EXPECT_EQ(PH_SendCrashEvent("a crash", 0), 0);
    for (uint8_t *p; (p = PH_FetchHostPacket()) != nullptr;)
        PH_Delivered(p);
}


// A packet the driver lost on the way to a host session (its send timed
// out at a full receive pool, and the driver counted it lost there): it is
// freed at once, its channel's credit comes back, the session's host
// credits are not charged, and the queue rests 50 ms like a refused one.
TEST_F(Handler, APacketLostOnTheWayIsFreedAndItsQueueRests)
{
    ASSERT_GE(PH_RegisterFacilityChan(1, 1, 0, 0, 0), 0);
    divide();
    const PhAddr a = {2, 2, 0x7E, 1}, b = {2, 3, 0x7E, 1};
    const int credit = PH_Credit(1);
    to_host(a, 60);
    PH_FlowControlUpDate(PH_AddrWord(a), 10000, 50);
    to_host(a, 61);
    to_host(b, 70);
    uint8_t *p = nullptr;
    while ((p = PH_FetchHostPacket()) != nullptr && p[4] != a.channel)
        PH_Delivered(p);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[14], 60);
    PH_Finished(p, 0);
    int bytes = 0;
    EXPECT_EQ(PH_HostCredit(PH_AddrWord(a), &bytes), 50);
    EXPECT_EQ(bytes, 10000);
    std::vector<int> seen;
    for (std::pair<int, int> n; (n = next()).first != -1;)
        seen.push_back(n.second);
    for (int c : seen)
        EXPECT_NE(c / 10, 6) << "a's packet " << c << " during its rest";
    vbclock_manual_advance(50);
    EXPECT_EQ(next(), std::make_pair(int(a.channel), 61));
    EXPECT_EQ(next().first, -1);
    EXPECT_EQ(PH_Credit(1), credit);
}

// DATA handlers of both kinds and a request handler that takes a slot of
// the main pool, as the host receive task does at any time: it gets the
// slot just freed, if any.
std::vector<uint8_t *> g_kept, g_taken;
int g_requests = 0, g_datas = 0;
int data_kept(void *, uint8_t *pkt)
{
    g_datas++;
    g_kept.push_back(pkt);
    return VB_KEPT;
}
int data_passed(void *, uint8_t *)
{
    g_datas++;
    return 0;
}
int request_takes_a_slot(void *, uint8_t *)
{
    g_requests++;
    g_taken.push_back(PH_AllocPacketAnon(0));
    return 0;
}
const CPI_Entry g_keeps[CPI_ROWS] = {{0, nullptr}, {1, nullptr}, {2, nullptr},         {3, data_kept},
                                     {4, nullptr}, {5, nullptr}, {6, nullptr},         {7, nullptr},
                                     {8, nullptr}, {9, nullptr}, {10, request_takes_a_slot}};
const CPI_Entry g_passes[CPI_ROWS] = {{0, nullptr}, {1, nullptr}, {2, nullptr},         {3, data_passed},
                                      {4, nullptr}, {5, nullptr}, {6, nullptr},         {7, nullptr},
                                      {8, nullptr}, {9, nullptr}, {10, request_takes_a_slot}};

// Who owns a DATA packet is what its handler answered: a kept one is the
// facility's (nothing after it dispatched, not freed by the dispatcher),
// a passed one is freed after its last command like any other. No slot is
// handed out while a packet in it is still parsed.
TEST_F(Handler, ADataPacketIsTheHandlersOnlyWhenItSaysSo)
{
    OSS_QueueId q;
    int h = fax2_queue("PKTD", &q);
    ASSERT_GE(h, 0);
    const PhAddr fax2 = {9, 2, 127, 127}, host = {2, 2, 0x7E, 1};
    struct Case {
        const char *name;
        const CPI_Entry *table;
        std::vector<std::pair<int, int>> cmds;
        int datas, requests, kept;
    } cases[] = {
        {"kept [DATA][REQUEST]", g_keeps, {{3, 1}, {10, 127}}, 1, 0, 1},
        {"kept [DATA]", g_keeps, {{3, 1}}, 1, 0, 1},
        {"kept [DATA][DATA]", g_keeps, {{3, 1}, {3, 1}}, 1, 0, 1},
        {"kept [REQUEST][DATA]", g_keeps, {{10, 127}, {3, 1}}, 1, 1, 1},
        {"passed [DATA][REQUEST]", g_passes, {{3, 1}, {10, 127}}, 1, 1, 0},
        {"passed [DATA]", g_passes, {{3, 1}}, 1, 0, 0},
        {"passed [DATA][DATA]", g_passes, {{3, 1}, {3, 1}}, 2, 0, 0},
        {"passed [REQUEST][DATA]", g_passes, {{10, 127}, {3, 1}}, 1, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_kept.clear();
        g_taken.clear();
        g_requests = g_datas = 0;
        from_host_cmds(fax2, host, c.cmds);
        ZQ_MSG m;
        int len = 0;
        EXPECT_EQ(OSS_RecMessageNowait(q, &m, sizeof m, &len), 0);
        EXPECT_EQ(PH_NextVarnelCmd(nullptr, h, c.table, 0), 0);
        EXPECT_EQ(g_datas, c.datas);
        EXPECT_EQ(g_requests, c.requests);
        ASSERT_EQ(int(g_kept.size()), c.kept);
        PhStats st;
        PH_GetStats(&st);
        EXPECT_EQ(st.mainFree, baseline_.mainFree - c.kept - int(g_taken.size()))
            << "a slot of a taker or of the facility went back to the pool";
        for (uint8_t *t : g_taken)
            for (uint8_t *k : g_kept)
                EXPECT_NE(t, k) << "the kept packet's slot was handed out";
        // The next slot handed out is none of those still held.
        uint8_t *next = PH_AllocPacketAnon(0);
        for (uint8_t *held : g_taken)
            EXPECT_NE(next, held);
        for (uint8_t *held : g_kept)
            EXPECT_NE(next, held);
        PH_FreePacket(next);
        for (uint8_t *p : g_taken)
            PH_FreePacket(p);
        for (uint8_t *p : g_kept)
            PH_FreePacket(p);
    }
}

// A packet whose header is bad (length word 5) is dropped whole and the
// packets behind it are dispatched in the same call.
TEST_F(Handler, ABadHeaderIsDroppedAndTheNextPacketsDispatched)
{
    OSS_QueueId q;
    int h = fax2_queue("PKTB", &q);
    ASSERT_GE(h, 0);
    const PhAddr fax2 = {9, 2, 127, 127}, host = {2, 2, 0x7E, 1};
    g_taken.clear();
    g_requests = 0;
    from_host_cmds(fax2, host, {{10, 1}}, 5);
    from_host_cmds(fax2, host, {{10, 2}});
    from_host_cmds(fax2, host, {{10, 3}}, 5);
    from_host_cmds(fax2, host, {{10, 4}});
    EXPECT_EQ(PH_NextVarnelCmd(nullptr, h, g_passes, 0), 0);
    EXPECT_EQ(g_requests, 2);
    EXPECT_EQ(PH_FetchBadPacket(h), nullptr);
    for (uint8_t *p : g_taken)
        PH_FreePacket(p);
}

} // namespace
