// Board packet writer and reader: the worked packets formed and parsed in
// both packet versions, the two integer codings, and the tag, command and
// header rules whose violation corrupts packets or reads past them.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Sets the process-wide packet version for one test and restores it.
class PktVersion {
public:
    // The initializer list saves the old version before the body overwrites it, so nested or
    // consecutive uses restore in reverse order.
    explicit PktVersion(uint32_t v) : saved_(_tovk_pkt_version) { _tovk_pkt_version = v; }
    // Runs on a failed ASSERT too, since that returns from the test body. Without it, one failing
    // version 0 test would change the packet layout for the tests after it.
    ~PktVersion() { _tovk_pkt_version = saved_; }

private:
    uint32_t saved_;
};

// An args_packet with every byte zero. The tests rely on this start: res reads (0, 0) until a call
// reports an error, unset pointers are null and tag_count is 0.
args_packet fresh()
{
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    return a;
}

// Carries the integer in the pointer's own bits. With tag_data_len 0 the tag writer takes those
// bits as one element, so the result must not be dereferenced. by_value(1000) with type 0x02 ends
// up as E8 03 00 00.
unsigned char *by_value(uint32_t v) { return reinterpret_cast<unsigned char *>(uintptr_t(v)); }

// ---------------------------------------------------------------------------
// Worked packets.
// ---------------------------------------------------------------------------

struct TagDef {
    // One tag as the test hands it to the writer. An empty value selects the by-value form, so a
    // tag with a genuinely empty body cannot be described here.
    uint32_t id;
    uint32_t type;
    Bytes value;          // empty: one element by value
    uint32_t by_value;
};

// One command described twice: as the fields given to the writer and as the bytes expected from
// it. The parse test uses the same entry in the other direction, so a new case has to be true both
// ways.
struct WorkedCase {
    const char *name;
    uint32_t verb;
    uint32_t specifier;
    uint32_t data_bits;
    Bytes data;           // DATA payload
    std::vector<TagDef> tags;
    // Starts with the command's own two-byte little-endian length, which does not count those two
    // bytes.
    Bytes command;        // expected command bytes
};

// gtest finds this by argument-dependent lookup. Without it a failure would print the struct as a
// raw byte dump.
void PrintTo(const WorkedCase &c, std::ostream *os) { *os << c.name; }

// The size is chosen for the length coding: 198 data bytes plus one id byte and one type byte make
// a body of 200, which no longer fits a one-byte length. The rising values 0 to 197 make a body
// shifted by one byte show up in the comparison.
Bytes big_tag_value()
{
    Bytes v(198);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<unsigned char>(i);
    return v;
}

Bytes big_tag_command()
{
    // 0xCB is 203: one verb byte, two bytes of tag length (C8 01 for 200) and the 200-byte body,
    // which starts with id 7 and type 0.
    Bytes c = {0xCB, 0x00, 0x04, 0xC8, 0x01, 0x07, 0x00};
    Bytes v = big_tag_value();
    c.insert(c.end(), v.begin(), v.end());
    return c;
}

// In the SET case the command length 8 is verb, tag length and a body of 6 (id, type, four value
// bytes). GET tags hold the id alone, so the type and value given for id 5 leave no trace. Id 1340
// is 10 * 128 + 60, hence BC 0A. DATA puts a two-byte bit count and a two-byte specifier ahead of
// the payload, and 12 bits round up to two payload bytes.
std::vector<WorkedCase> worked_cases()
{
    return {
        {"set_u32_by_value", TOVK_VERB_SET, 0, 0, {}, {{5, 0x02, {}, 1000}},
         {0x08, 0x00, 0x04, 0x06, 0x05, 0x02, 0xE8, 0x03, 0x00, 0x00}},
        {"get_id_5", TOVK_VERB_GET, 0, 0, {}, {{5, 0x02, {}, 1000}}, {0x03, 0x00, 0x06, 0x01, 0x05}},
        {"get_id_1340", TOVK_VERB_GET, 0, 0, {}, {{1340, 0, {}, 0}},
         {0x04, 0x00, 0x06, 0x02, 0xBC, 0x0A}},
        {"data_12_bits", TOVK_VERB_DATA, 1, 12, {0xAB, 0xC0}, {},
         {0x07, 0x00, 0x03, 0x0C, 0x00, 0x01, 0x00, 0xAB, 0xC0}},
        {"data_0_bits", TOVK_VERB_DATA, 1, 0, {}, {}, {0x05, 0x00, 0x03, 0x00, 0x00, 0x01, 0x00}},
        {"event_124", TOVK_VERB_EVENT, 124, 0, {}, {}, {0x02, 0x00, 0x08, 0x7C}},
        {"tag_body_200", TOVK_VERB_SET, 0, 0, {}, {{7, 0x00, big_tag_value(), 0}}, big_tag_command()},
    };
}

// No byte here has bit 7 set, because version 0 uses that bit on the wire as a marker that the
// address goes on.
const m_tovk_addr kDest = {0x09, 0x03, 0x02, 0x00};
const m_tovk_addr kReply = {0x00, 0x07, 0x01, 0x00};

// Expected header for kDest and kReply, built independently of the writer under test. cmd_len
// includes the command's own length field.
Bytes header_bytes(uint32_t version, size_t cmd_len)
{
    // The packet length leaves out its own two bytes. A 10-byte command gives 11 + 10 - 2 = 19, or
    // 0x13.
    const size_t len = 11 + cmd_len - 2;
    Bytes h = {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8)};
    if (version != 0) {
        Bytes rest = {0x04, 0x09, 0x03, 0x02, 0x00, 0x00, 0x07, 0x01, 0x00};
        h.insert(h.end(), rest.begin(), rest.end());
    } else {
        // Version 0 sets bit 7 on the address bytes that are followed by another one, so 09 03 02
        // 00 becomes 89 83 82 00. The last byte stays clear and ends the address.
        Bytes rest = {0x00, 0x89, 0x83, 0x82, 0x00, 0x80, 0x87, 0x81, 0x00};
        h.insert(h.end(), rest.begin(), rest.end());
    }
    return h;
}

// Each worked case is paired with both packet versions: 7 cases give 14 runs of each test below.
class PktWorkedPacket : public ::testing::TestWithParam<std::tuple<WorkedCase, uint32_t>> {};

// The command is formed first and the header last, because the header's length field is computed
// from the cmd_len that the command steps leave in the same args_packet.
TEST_P(PktWorkedPacket, FormsTheWorkedBytes)
{
    const WorkedCase &c = std::get<0>(GetParam());
    PktVersion ver(std::get<1>(GetParam()));
    unsigned char cmd[512] = {};
    Bytes data = c.data;
    args_packet a = fresh();
    a.cmd_ptr = cmd;
    a.verb = c.verb;
    a.specifier = c.specifier;
    a.data_bits = c.data_bits;
    // An empty vector may return null from data(). The zero-bit DATA case therefore gets a valid
    // address inside cmd, so that it tests the zero length and not a null pointer.
    a.tag_ptr = data.empty() ? cmd + 256 : data.data();
    // The 0 ends the variadic tag list at once, giving a command without tags. The loop below then
    // appends them one at a time.
    ASSERT_GT(TovkIntFormCmd(&a, 0), 0);
    for (const TagDef &t : c.tags) {
        a.tag_id = t.id;
        a.tag_type = t.type;
        a.tag_data_len = static_cast<uint32_t>(t.value.size());
        a.tag_data_ptr = t.value.empty() ? by_value(t.by_value)
                                         : const_cast<unsigned char *>(t.value.data());
        ASSERT_GT(TovkIntFormAddTag(&a), 0);
    }
    EXPECT_EQ(a.res.status, 0u);
    // Must stop the test on a mismatch, as the next line uses cmd_len as a range over cmd.
    ASSERT_EQ(a.cmd_len, c.command.size());
    EXPECT_EQ(Bytes(cmd, cmd + a.cmd_len), c.command);

    unsigned char pkt[600] = {};
    a.pkt_buf = pkt;
    a.dest = kDest;
    a.reply = kReply;
    // The header goes into a separate buffer and the command is not copied after it. pkt_len
    // therefore stays 11 while the length field in the header already counts the command.
    ASSERT_EQ(TovkIntFormPktHeader(&a), 11);
    EXPECT_EQ(a.pkt_len, 11u);
    EXPECT_EQ(Bytes(pkt, pkt + 11), header_bytes(std::get<1>(GetParam()), a.cmd_len));
}

// Walks the packet in the order the reader needs: find the command, parse its verb, take its tags
// until 0, then ask for the next command. The position is kept in the args_packet between calls,
// so the steps cannot be swapped.
TEST_P(PktWorkedPacket, ParsesTheWorkedBytes)
{
    const WorkedCase &c = std::get<0>(GetParam());
    const uint32_t version = std::get<1>(GetParam());
    PktVersion ver(version);
    Bytes pkt = header_bytes(version, c.command.size());
    pkt.insert(pkt.end(), c.command.begin(), c.command.end());

    args_packet a = fresh();
    a.pkt_buf = pkt.data();
    a.pkt_len = static_cast<uint32_t>(pkt.size());
    // Takes the facility from the destination's first byte. That is 09 in version 1 and 89 in
    // version 0, and both must give 9 because bit 7 is dropped from the facility.
    a.fac_from_dest = 1;
    ASSERT_EQ(TovkIntGetCmdFromPkt(&a), 1);
    EXPECT_EQ(a.facility, 9u);
    if (version == 0) {
        // The address bytes keep their bit 7 as read.
        const m_tovk_addr d = {0x89, 0x83, 0x82, 0x00};
        EXPECT_EQ(std::memcmp(&a.dest, &d, 4), 0);
    } else {
        EXPECT_EQ(std::memcmp(&a.dest, &kDest, 4), 0);
        EXPECT_EQ(std::memcmp(&a.reply, &kReply, 4), 0);
    }
    EXPECT_EQ(+a.cmd_ptr, pkt.data() + 11);
    EXPECT_EQ(a.cmd_len, c.command.size());
    ASSERT_EQ(TovkIntParseCmd(&a), 0);
    EXPECT_EQ(a.verb, c.verb);
    EXPECT_EQ(a.specifier, c.specifier);
    EXPECT_EQ(a.data_bits, c.data_bits);
    if (c.verb == TOVK_VERB_DATA) {
        // For DATA, tag_ptr and tags_left describe the raw payload and not a tag list, so reading
        // tags from it would misinterpret the data.
        EXPECT_EQ(Bytes(+a.tag_ptr, +a.tag_ptr + a.tags_left), c.data);
    } else {
        for (const TagDef &t : c.tags) {
            ASSERT_EQ(TovkIntGetTaggedValues(&a), 1);
            EXPECT_EQ(a.tag_id, t.id);
            // A GET tag has neither type nor value on the wire. The reader reports this as a null
            // pointer with length 0, which callers must check before reading a value.
            if (c.verb == TOVK_VERB_GET) {
                EXPECT_EQ(+a.tag_data_ptr, nullptr);
                EXPECT_EQ(a.tag_data_len, 0u);
            } else if (t.value.empty()) {
                EXPECT_EQ(a.tag_type, t.type);
                EXPECT_EQ(TovkIntParseTaggedValueInt(&a), t.by_value);
            } else {
                EXPECT_EQ(Bytes(+a.tag_data_ptr, +a.tag_data_ptr + a.tag_data_len), t.value);
            }
        }
        // 0 is the regular end of the tags and differs from the -1 of an error. The same holds for
        // the next call, which finds no further command in the packet.
        EXPECT_EQ(TovkIntGetTaggedValues(&a), 0);
    }
    EXPECT_EQ(TovkIntGetCmdFromPkt(&a), 0);
    EXPECT_EQ(a.res.status, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    BothVersions, PktWorkedPacket,
    ::testing::Combine(::testing::ValuesIn(worked_cases()), ::testing::Values(0u, 1u)),
    [](const auto &info) {
        // The version suffix keeps the names unique, as gtest requires, for example
        // data_12_bits_v0 and data_12_bits_v1.
        return std::string(std::get<0>(info.param).name) + "_v" +
               std::to_string(std::get<1>(info.param));
    });

// The full worked SET packet of both versions, byte for byte.
TEST(PktWorkedSetPacket, WholePacketInBothVersions)
{
    // 0x13 is 19, the 21 bytes of the packet without the length field. The two versions differ in
    // the flag and address bytes only; the command is the same.
    const Bytes v1 = {0x13, 0x00, 0x04, 0x09, 0x03, 0x02, 0x00, 0x00, 0x07, 0x01, 0x00,
                      0x08, 0x00, 0x04, 0x06, 0x05, 0x02, 0xE8, 0x03, 0x00, 0x00};
    const Bytes v0 = {0x13, 0x00, 0x00, 0x89, 0x83, 0x82, 0x00, 0x80, 0x87, 0x81, 0x00,
                      0x08, 0x00, 0x04, 0x06, 0x05, 0x02, 0xE8, 0x03, 0x00, 0x00};
    for (uint32_t version : {0u, 1u}) {
        PktVersion ver(version);
        unsigned char pkt[64] = {};
        args_packet a = fresh();
        // Leaves room for the 11 header bytes, so the command is formed in place and the header
        // can be added in front without moving it.
        a.cmd_ptr = pkt + 11;
        a.verb = TOVK_VERB_SET;
        // Each tag is passed as id, type, data length and pointer, and an id of 0 ends the list.
        // The result 10 is the whole command with its length field.
        ASSERT_EQ(TovkIntFormCmd(&a, 5, 0x02, 0, by_value(1000), 0), 10);
        a.pkt_buf = pkt;
        a.dest = kDest;
        a.reply = kReply;
        ASSERT_EQ(TovkIntFormPktHeader(&a), 11);
        EXPECT_EQ(Bytes(pkt, pkt + 11 + a.cmd_len), version ? v1 : v0) << "version " << version;
    }
}

// With cmd_len 0 the length field is 11 - 2 = 9. The flag byte combines the caller's pkt_flags,
// the bit requested through reply_fac and the version bit, which the writer adds itself.
TEST(PktHeaderWriter, HeaderAloneAndFlags)
{
    PktVersion ver(1);
    unsigned char pkt[16] = {};
    args_packet a = fresh();
    a.pkt_buf = pkt;
    a.pkt_flags = TOVK_PKT_FLAG_PRIO;
    a.reply_fac = 1;
    ASSERT_EQ(TovkIntFormPktHeader(&a), 11);
    EXPECT_EQ(pkt[0], 9);  // a packet of the header alone
    EXPECT_EQ(pkt[1], 0);
    EXPECT_EQ(pkt[2], TOVK_PKT_FLAG_PRIO | TOVK_PKT_FLAG_REPLY_FAC | TOVK_PKT_FLAG_VER1);
    a = fresh();
    EXPECT_EQ(TovkIntFormPktHeader(&a), -1);  // no buffer
    EXPECT_EQ(a.res.code, 5u);
}

// ---------------------------------------------------------------------------
// Integer codings.
// ---------------------------------------------------------------------------

struct CodingCase {
    uint32_t value;
    Bytes bytes;
};

void PrintTo(const CodingCase &c, std::ostream *os) { *os << c.value; }

// The form carries seven bits per byte, lowest group first, with bit 7 set on every byte but the
// last.
class PktExtByteCoding : public ::testing::TestWithParam<CodingCase> {};

TEST_P(PktExtByteCoding, WritesAndReadsTheLeb128Form)
{
    unsigned char buf[8] = {};
    args_packet a = fresh();
    a.ext_ptr = buf;
    a.var_value = GetParam().value;
    TovkIntFormExtByte(&a);
    ASSERT_EQ(a.ext_size, GetParam().bytes.size());
    EXPECT_EQ(Bytes(buf, buf + a.ext_size), GetParam().bytes);
    // The cursor is put back to the start before reading. The reader leaves it just behind the
    // number, which is what lets consecutive fields be read one after another.
    a.ext_ptr = buf;
    EXPECT_EQ(TovkIntParseExtByte(&a), GetParam().value);
    EXPECT_EQ(+a.ext_ptr, buf + GetParam().bytes.size());
}

// The values sit on both sides of each size change: 127 and 128, 16383 and 16384. 200 is 72 + 1 *
// 128, so its bytes are 72 | 0x80 = C8 and 01. The largest 32-bit value needs five bytes, the last
// holding only the top four bits.
INSTANTIATE_TEST_SUITE_P(Vectors, PktExtByteCoding,
                         ::testing::Values(CodingCase{5, {0x05}}, CodingCase{127, {0x7F}},
                                           CodingCase{128, {0x80, 0x01}},
                                           CodingCase{200, {0xC8, 0x01}},
                                           CodingCase{1340, {0xBC, 0x0A}},
                                           CodingCase{12857, {0xB9, 0x64}},
                                           CodingCase{16383, {0xFF, 0x7F}},
                                           CodingCase{16384, {0x80, 0x80, 0x01}},
                                           CodingCase{0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}));

class PktExtShortCoding : public ::testing::TestWithParam<CodingCase> {};

// Same idea with little-endian 16-bit units: 15 value bits each, and bit 15 set when another unit
// follows.
TEST_P(PktExtShortCoding, WritesAndReadsFifteenBitGroups)
{
    unsigned char buf[8] = {};
    args_packet a = fresh();
    a.ext_ptr = buf;
    a.var_value = GetParam().value;
    TovkIntFormExtShort(&a);
    ASSERT_EQ(a.ext_size, GetParam().bytes.size());
    EXPECT_EQ(Bytes(buf, buf + a.ext_size), GetParam().bytes);
    a.ext_ptr = buf;
    EXPECT_EQ(TovkIntParseExtShort(&a), GetParam().value);
}

// 40000 is 32768 + 7232. The low 15 bits, 0x1C40, with bit 15 set become 0x9C40, stored as 40 9C,
// and the remaining 1 follows as 01 00.
INSTANTIATE_TEST_SUITE_P(Vectors, PktExtShortCoding,
                         ::testing::Values(CodingCase{5, {0x05, 0x00}},
                                           CodingCase{32767, {0xFF, 0x7F}},
                                           CodingCase{32768, {0x00, 0x80, 0x01, 0x00}},
                                           CodingCase{40000, {0x40, 0x9C, 0x01, 0x00}}));

// The bounded reader returns 0 on failure. With truncated input it also leaves the cursor where it
// was, so the caller does not go on from the middle of a number.
TEST(PktExtByteReader, StopsAtTheEndOfTheDataAndAfterFiveGroups)
{
    const unsigned char truncated[] = {0x80, 0x80};
    unsigned char *p = const_cast<unsigned char *>(truncated);
    uint32_t v = 0;
    EXPECT_EQ(_tovk_parseextbyte_bounded(&p, truncated + 2, &v), 0);
    EXPECT_EQ(p, truncated);

    // Five bytes all ask for another one. A 32-bit value has at most five groups, so the number is
    // refused even though the data goes on.
    const unsigned char overlong[] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
    p = const_cast<unsigned char *>(overlong);
    EXPECT_EQ(_tovk_parseextbyte_bounded(&p, overlong + sizeof(overlong), &v), 0);

    // The fifth group starts at bit 28, so its 0x10 would be bit 32. The value is refused, not cut
    // down to 32 bits.
    const unsigned char too_big[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x1F};
    p = const_cast<unsigned char *>(too_big);
    EXPECT_EQ(_tovk_parseextbyte_bounded(&p, too_big + sizeof(too_big), &v), 0);
}

// ext_size is the input here and sets how many low bytes are written; the fourth buffer byte must
// stay 0. The cursor is not reset between the calls: writing leaves it in place, and reading moves
// it on by three.
TEST(PktNbytesPrimitives, LittleEndianLowBytes)
{
    unsigned char buf[4] = {};
    args_packet a = fresh();
    a.ext_ptr = buf;
    a.ext_size = 3;
    a.var_value = 0x11223344;
    TovkIntFormNbytes(&a);
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0x44, 0x33, 0x22, 0x00}));
    EXPECT_EQ(TovkIntParseNbytes(&a), 0x223344u);
    EXPECT_EQ(+a.ext_ptr, buf + 3);
}

// A failed read returns 0, which is also a valid value, so only res tells the two apart.
TEST(PktExtPrimitives, NullCursorIsABadParameter)
{
    args_packet a = fresh();
    TovkIntFormExtByte(&a);
    EXPECT_EQ(a.res.status, 2u);
    EXPECT_EQ(a.res.code, 5u);
    a = fresh();
    EXPECT_EQ(TovkIntParseExtShort(&a), 0u);
    EXPECT_EQ(a.res.code, 5u);
}

// ---------------------------------------------------------------------------
// Tag writer.
// ---------------------------------------------------------------------------

struct PktTagFixture : ::testing::Test {
    // Larger than the biggest tag formed below, 0x3FFF body bytes plus a two-byte length.
    unsigned char buf[0x4100] = {};
    Bytes value = Bytes(0x4000, 0x5A);
    args_packet a = fresh();

    // Sets every input again on each call, so one test can form several tags with the same
    // args_packet. Only res carries over unless the test calls fresh().
    int form(uint32_t type, uint32_t len)
    {
        a.tag_ptr = buf;
        a.tag_id = 3;
        a.tag_type = type;
        a.tag_data_len = len;
        a.tag_data_ptr = value.data();
        return TovkIntFormTag(&a);
    }
};

// 130 data bytes plus id and type make a body of 132, coded as 84 01. The id therefore lands at
// index 2, not 1, and the last data byte at 133. The zero at 134 shows that nothing is written
// past the tag.
TEST_F(PktTagFixture, LongBodyMovesUpForTheTwoByteLength)
{
    ASSERT_EQ(form(0x00, 130), 134);
    EXPECT_EQ(buf[0], 0x84);
    EXPECT_EQ(buf[1], 0x01);
    EXPECT_EQ(buf[2], 3);     // id
    EXPECT_EQ(buf[3], 0x00);  // type
    EXPECT_EQ(buf[4], 0x5A);
    EXPECT_EQ(buf[133], 0x5A);
    EXPECT_EQ(buf[134], 0x00);
    EXPECT_EQ(a.tag_len, 134u);
}

// The limit counts the id and type bytes as well as the data. 0x3FFF is the largest number the
// two-byte length can hold; one data byte more would need a third.
TEST_F(PktTagFixture, BodyLimitIs0x3FFF)
{
    EXPECT_EQ(form(0x00, 0x3FFF - 2), 0x3FFF + 2);
    EXPECT_EQ(a.res.status, 0u);
    EXPECT_EQ(form(0x00, 0x3FFF - 1), -1);
    EXPECT_EQ(a.res.status, 2u);
    EXPECT_EQ(a.res.code, 20u);
}

// Type 0x02 has four-byte elements, so 6 bytes are one and a half of them. A list has no element
// size, so it cannot use length 0 to pass a value in the pointer.
TEST_F(PktTagFixture, DataSizeMustBeAMultipleOfTheElement)
{
    EXPECT_EQ(form(0x02, 6), -1);
    EXPECT_EQ(a.res.code, 20u);
    a = fresh();
    EXPECT_EQ(form(0x03, 0), -1);  // a list passed by value
    EXPECT_EQ(a.res.code, 20u);
}

// With a length of 4 the pointer is an address, so null is refused with the bad parameter code 5,
// not the size code 20.
TEST_F(PktTagFixture, NullValueIsABadParameter)
{
    a.tag_ptr = buf;
    a.tag_data_len = 4;
    EXPECT_EQ(TovkIntFormTag(&a), -1);
    EXPECT_EQ(a.res.code, 5u);
}

TEST(PktCommandWriter, RefusesVerbsItDoesNotForm)
{
    for (uint32_t verb : {0u, 5u, 7u, 9u, 11u}) {
        unsigned char buf[16];
        args_packet a = fresh();
        a.cmd_ptr = buf;
        a.verb = verb;
        EXPECT_EQ(TovkIntFormCmd(&a, 0), -1) << verb;
        EXPECT_EQ(a.res.status, 2u);
        EXPECT_EQ(a.res.code, 5u);
    }
}

// The 4-byte value and the by-value 9 are both ignored for GET. Length 6 is the verb, 01 05 for
// the first tag and 02 BC 0A for the second. TovkIntFormCmd leaves the caller's tag_count of 7 as
// it was, while TovkIntFormAddTags counts its one tag and returns the new command size.
TEST(PktCommandWriter, GetTagsCarryIdOnlyAndCountingRestores)
{
    unsigned char buf[32];
    args_packet a = fresh();
    a.cmd_ptr = buf;
    a.verb = TOVK_VERB_GET;
    a.tag_count = 7;
    uint32_t v = 0x01020304;
    ASSERT_EQ(TovkIntFormCmd(&a, 5, 0x02, 4, &v, 1340, 0x02, 0, by_value(9), 0), 8);
    EXPECT_EQ(Bytes(buf, buf + 8), (Bytes{0x06, 0x00, 0x06, 0x01, 0x05, 0x02, 0xBC, 0x0A}));
    EXPECT_EQ(a.tag_count, 7u);
    ASSERT_EQ(TovkIntFormAddTags(&a, 6, 0, 0, by_value(0), 0), 10);
    EXPECT_EQ(a.tag_count, 8u);
}

// The bit count has a two-byte field. data is a single byte, so the test also depends on the
// refusal coming before any payload is copied.
TEST(PktCommandWriter, DataBitCountAboveSixteenBitsIsRefused)
{
    unsigned char buf[16];
    unsigned char data[1] = {};
    args_packet a = fresh();
    a.cmd_ptr = buf;
    a.tag_ptr = data;
    a.verb = TOVK_VERB_DATA;
    a.data_bits = 0x10000;
    EXPECT_EQ(TovkIntFormCmd(&a), -1);
    EXPECT_EQ(a.res.code, 5u);
}

TEST(PktCommandWriter, CommandOver0x7FFFFails)
{
    // Has to hold three complete tags. Each takes 16372 bytes (16368 of data, id, type and a
    // two-byte length), so with the 3 command bytes the third ends at 49119.
    std::vector<unsigned char> buf(0x10000);  // the writer checks after the tag
    Bytes value(0x3FF0, 1);
    args_packet a = fresh();
    a.cmd_ptr = buf.data();
    a.verb = TOVK_VERB_SET;
    ASSERT_GT(TovkIntFormCmd(&a, 0), 0);
    int last = 0;
    for (int i = 0; i < 3; ++i) {
        a.tag_id = 1;
        a.tag_type = 0;
        a.tag_data_len = static_cast<uint32_t>(value.size());
        a.tag_data_ptr = value.data();
        last = TovkIntFormAddTag(&a);
    }
    // Two tags bring the command to 32747 bytes, still below the limit of 32767, so the third is
    // the one that fails.
    EXPECT_EQ(last, -1);
    EXPECT_EQ(a.res.code, 20u);
    EXPECT_LT(a.cmd_len, 0x8000u);  // unchanged by the failed step
}

// ---------------------------------------------------------------------------
// Reader.
// ---------------------------------------------------------------------------

Bytes packet_v1(const Bytes &cmds)
{
    // The first two bytes are placeholders, filled in below once the full size is known. The rest
    // is the version 1 header with the addresses of kDest and kReply.
    Bytes p = {0, 0, 0x04, 0x09, 0x03, 0x02, 0x00, 0x00, 0x07, 0x01, 0x00};
    for (unsigned char b : cmds)
        p.push_back(b);
    p[0] = static_cast<unsigned char>(p.size() - 2);
    p[1] = static_cast<unsigned char>((p.size() - 2) >> 8);
    return p;
}

struct IntCase {
    const char *name;
    uint32_t type;
    Bytes value;
    uint32_t expect;
    // Bytes consumed by the one element. An array is read by repeated calls, each shortening
    // tag_data_len by this amount.
    uint32_t taken;
};

void PrintTo(const IntCase &c, std::ostream *os) { *os << c.name; }

class PktIntegerReader : public ::testing::TestWithParam<IntCase> {};

TEST_P(PktIntegerReader, ReadsOneElementByType)
{
    Bytes v = GetParam().value;
    args_packet a = fresh();
    a.tag_type = GetParam().type;
    a.tag_data_ptr = v.data();
    a.tag_data_len = static_cast<uint32_t>(v.size());
    EXPECT_EQ(TovkIntParseTaggedValueInt(&a), GetParam().expect);
    EXPECT_EQ(a.res.status, 0u);
    EXPECT_EQ(a.int_size, GetParam().taken);
    EXPECT_EQ(a.tag_data_len, v.size() - GetParam().taken);
}

// In these cases type bit 0x04 makes the value signed and 0x08 selects the variable-length
// codings. The eight-byte long value gives 1 and leaves four bytes for the next call.
INSTANTIATE_TEST_SUITE_P(
    Types, PktIntegerReader,
    ::testing::Values(IntCase{"signed_byte", 0x04, {0xFF}, 0xFFFFFFFF, 1},
                      IntCase{"unsigned_byte", 0x00, {0xFF}, 255, 1},
                      IntCase{"signed_short", 0x05, {0x00, 0x80}, 0xFFFF8000, 2},
                      IntCase{"long_first_element", 0x02, {1, 0, 0, 0, 2, 0, 0, 0}, 1, 4},
                      IntCase{"ext_byte", 0x08, {0xC8, 0x01}, 200, 2},
                      // The ext-byte integer is sign-extended from its bit 7.
                      IntCase{"signed_ext_byte", 0x0C, {0xC8, 0x01}, 0xFFFFFFC8, 2},
                      IntCase{"ext_short", 0x09, {0x40, 0x9C, 0x01, 0x00}, 40000, 4}),
    [](const auto &info) { return std::string(info.param.name); });

struct BadIntCase {
    const char *name;
    uint32_t type;
    Bytes value;
};

void PrintTo(const BadIntCase &c, std::ostream *os) { *os << c.name; }

class PktIntegerReaderErrors : public ::testing::TestWithParam<BadIntCase> {};

// The returned number is not checked, because failure is reported in res alone: status 2 with the
// parse error code 21.
TEST_P(PktIntegerReaderErrors, FailWithParseError)
{
    Bytes v = GetParam().value;
    args_packet a = fresh();
    a.tag_type = GetParam().type;
    a.tag_data_ptr = v.data();
    a.tag_data_len = static_cast<uint32_t>(v.size());
    TovkIntParseTaggedValueInt(&a);
    EXPECT_EQ(a.res.status, 2u);
    EXPECT_EQ(a.res.code, 21u);
}

// Besides the truncated values, two types are refused outright: a list is no integer, and the
// 32-bit element has no variable-length form.
INSTANTIATE_TEST_SUITE_P(
    Types, PktIntegerReaderErrors,
    ::testing::Values(BadIntCase{"list", 0x03, {0x02, 0x01, 0x00}},
                      BadIntCase{"short_value", 0x02, {0x01, 0x02}},
                      BadIntCase{"ext_long", 0x0A, {0x01}},
                      BadIntCase{"truncated_ext_byte", 0x08, {0x80, 0x80}},
                      BadIntCase{"truncated_ext_short", 0x09, {0x00, 0x80, 0x01}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PktPacketReader, HeaderOnlyPacketHasNoCommand)
{
    Bytes p = packet_v1({});
    ASSERT_EQ(p.size(), 11u);
    PktVersion ver(1);
    args_packet a = fresh();
    a.pkt_buf = p.data();
    a.pkt_len = 11;
    EXPECT_EQ(TovkIntGetCmdFromPkt(&a), 0);
    EXPECT_EQ(a.res.status, 0u);
    a = fresh();
    a.pkt_buf = p.data();
    // One byte less than the header. This must be an error and not the quiet 0 given for a packet
    // that ends right after its header.
    a.pkt_len = 10;
    EXPECT_EQ(TovkIntGetCmdFromPkt(&a), -1);
    EXPECT_EQ(a.res.code, 21u);
}

// A bad second command does not spoil the first, which is delivered normally. The claimed length
// of 0x20 is compared with the bytes left before the command is handed out.
TEST(PktPacketReader, CommandClaimingMoreThanRemainsIsRefusedBeforeItIsRead)
{
    PktVersion ver(1);
    // EVENT 124, then a SET that claims 0x20 bytes with only 3 present.
    Bytes p = packet_v1({0x02, 0x00, 0x08, 0x7C, 0x20, 0x00, 0x04});
    args_packet a = fresh();
    a.pkt_buf = p.data();
    a.pkt_len = static_cast<uint32_t>(p.size());
    EXPECT_EQ(TovkIntGetCmdFromPkt(&a), 1);
    EXPECT_EQ(TovkIntGetCmdFromPkt(&a), -1);
    EXPECT_EQ(a.res.status, 2u);
    EXPECT_EQ(a.res.code, 21u);
}

// The destination starts with 89 and the reply with 8B, so the result shows which one was used:
// 0x8B without bit 7 is 11, 0x89 is 9.
TEST(PktPacketReader, Version0FacilityComesFromTheReplyUnlessAsked)
{
    PktVersion ver(0);
    Bytes p = {0x0D, 0x00, 0x00, 0x89, 0x83, 0x82, 0x00, 0x8B, 0x81, 0x81, 0x00, 0x02, 0x00, 0x08, 0x7C};
    p[0] = static_cast<unsigned char>(p.size() - 2);
    args_packet a = fresh();
    a.pkt_buf = p.data();
    a.pkt_len = static_cast<uint32_t>(p.size());
    ASSERT_EQ(TovkIntGetCmdFromPkt(&a), 1);
    EXPECT_EQ(a.facility, 11u);
    a = fresh();
    a.pkt_buf = p.data();
    a.pkt_len = static_cast<uint32_t>(p.size());
    a.fac_from_dest = 1;
    ASSERT_EQ(TovkIntGetCmdFromPkt(&a), 1);
    EXPECT_EQ(a.facility, 9u);
}

// A version 0 address ends at its first byte without bit 7, so the header length varies: two
// length bytes, one flag byte, one destination byte and two reply bytes make 6. The unused address
// bytes must read as zero, since the comparison covers all four.
TEST(PktPacketReader, Version0ShortAddressesAreZeroFilled)
{
    PktVersion ver(0);
    // Destination of one byte (09), reply of two (81 05): a 6-byte header,
    // then EVENT 124 and a NOTHING command without tags.
    Bytes p = {0x0B, 0x00, 0x20, 0x09, 0x81, 0x05, 0x02, 0x00, 0x08, 0x7C, 0x01, 0x00, 0x00};
    args_packet a = fresh();
    a.pkt_buf = p.data();
    a.pkt_len = static_cast<uint32_t>(p.size());
    ASSERT_EQ(TovkIntGetCmdFromPkt(&a), 1);
    const m_tovk_addr d = {0x09, 0, 0, 0};
    const m_tovk_addr r = {0x81, 0x05, 0, 0};
    EXPECT_EQ(std::memcmp(&a.dest, &d, 4), 0);
    EXPECT_EQ(std::memcmp(&a.reply, &r, 4), 0);
    EXPECT_EQ(a.facility, 1u);  // flag 0x20: reply byte 0 without bit 7
    EXPECT_EQ(+a.cmd_ptr, p.data() + 6);
    ASSERT_EQ(TovkIntGetCmdFromPkt(&a), 1);
    EXPECT_EQ(TovkIntGetCmdFromPkt(&a), 0);
}

struct BadCmdCase {
    const char *name;
    Bytes command;
};

void PrintTo(const BadCmdCase &c, std::ostream *os) { *os << c.name; }

class PktMalformedCommand : public ::testing::TestWithParam<BadCmdCase> {};

// The defects lie at different depths, so the reader is run as far as it will go: packet, command,
// then tags. Each stage is entered only if the one before succeeded.
TEST_P(PktMalformedCommand, IsAParseError)
{
    PktVersion ver(1);
    Bytes p = packet_v1(GetParam().command);
    args_packet a = fresh();
    a.pkt_buf = p.data();
    a.pkt_len = static_cast<uint32_t>(p.size());
    int r = TovkIntGetCmdFromPkt(&a);
    if (r == 1) {
        r = TovkIntParseCmd(&a);
        if (r == 0) {
            while ((r = TovkIntGetTaggedValues(&a)) == 1) {
            }
        }
    }
    // 0 would mean that the tags or the packet ended normally, with the defect unnoticed.
    EXPECT_NE(r, 0);
    EXPECT_EQ(a.res.status, 2u);
    EXPECT_EQ(a.res.code, 21u);
}

// Each entry breaks one rule. In data_shorter_than_its_bits, 0x10 bits need two bytes and one is
// there. In tag_id_past_tag the id's second byte lies inside the command but outside the one-byte
// tag, so the id must be bounded by the tag and not by the command.
INSTANTIATE_TEST_SUITE_P(
    Cases, PktMalformedCommand,
    ::testing::Values(BadCmdCase{"start_without_specifier", {0x01, 0x00, 0x01}},
                      BadCmdCase{"event_specifier_truncated", {0x02, 0x00, 0x08, 0x80}},
                      BadCmdCase{"data_without_stream", {0x03, 0x00, 0x03, 0x0C, 0x00}},
                      BadCmdCase{"data_shorter_than_its_bits", {0x06, 0x00, 0x03, 0x10, 0x00, 0x01, 0x00, 0xAB}},
                      BadCmdCase{"no_verb", {0x00, 0x00}},
                      BadCmdCase{"tag_past_command", {0x04, 0x00, 0x04, 0x05, 0x01, 0x02}},
                      BadCmdCase{"tag_length_truncated", {0x02, 0x00, 0x04, 0x80}},
                      BadCmdCase{"tag_id_past_tag", {0x04, 0x00, 0x04, 0x01, 0x80, 0x01}},
                      BadCmdCase{"tag_type_missing", {0x03, 0x00, 0x04, 0x01, 0x05}},
                      BadCmdCase{"overlong_tag_id",
                                 {0x0A, 0x00, 0x04, 0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00, 0x00}},
                      BadCmdCase{"length_field_short", {0x01}}),
    [](const auto &info) { return std::string(info.param.name); });

// The smallest command that parses: length 1 covers the verb, and no tags are left. Length 0 has
// no verb and is an error, as the no_verb case above shows.
TEST(PktPacketReader, CommandOfLengthOneHoldsOnlyItsVerb)
{
    unsigned char cmd[] = {0x01, 0x00, 0x04};
    args_packet a = fresh();
    a.cmd_ptr = cmd;
    a.cmd_len = 3;
    ASSERT_EQ(TovkIntParseCmd(&a), 0);
    EXPECT_EQ(a.verb, 4u);
    EXPECT_EQ(a.tags_left, 0u);
    EXPECT_EQ(TovkIntGetTaggedValues(&a), 0);
}

TEST(PktPacketReader, ParseCmdWithoutCommandIsMinusOne)
{
    args_packet a = fresh();
    EXPECT_EQ(TovkIntParseCmd(&a), -1);
}

// ---------------------------------------------------------------------------
// Names.
// ---------------------------------------------------------------------------

TEST(PktFacilityList, NamesTheFacilitiesAndTheCommonVocabulary)
{
    EXPECT_STREQ(facility_list[TOVK_FAC_FAX].name, "FAX");
    EXPECT_STREQ(facility_list[TOVK_FAC_IP_CC].name, "IP_CC");
    // Numbers without a facility have a null name, so code that prints names has to check for it.
    EXPECT_EQ(facility_list[4].name, nullptr);
    EXPECT_EQ(facility_list[20].name, nullptr);
    // The table is indexed by tag id, so its size is the highest id plus one and not the number of
    // named tags.
    EXPECT_EQ(facility_list[TOVK_FAC_ADMIN].num_tags, 1283);  // tags up to 1282 BOARD_VIEW
    EXPECT_EQ(num_facilities, 20);
    // Guards the lookups below, which index tag_names directly. Ids without a name, such as 99,
    // hold null there.
    ASSERT_GT(com_fac.num_tags, 127);
    EXPECT_STREQ(com_fac.tag_names[TOVK_COM_RESULT_CODE], "RESULT_CODE");
    EXPECT_EQ(com_fac.tag_names[99], nullptr);
    EXPECT_STREQ(com_fac.event_names[TOVK_COM_EVENT_GET_RSP], "GET_RSP");
    EXPECT_STREQ(com_fac.request_names[127], "GET_CAPABILITIES");
    EXPECT_EQ(com_fac.num_modes, 0);
    EXPECT_STREQ(verb_list[TOVK_VERB_REQUEST], "REQUEST");
    EXPECT_EQ(num_verbs, 11);
}

}  // namespace
