// PSTN call control (facility 17) between a QSIG port and the host QSIG
// stack: the constants against the names the packet pretty-printer prints,
// the addressing and reference scheme, and the facility element as the port
// codes it and reads it back, hostile elements included.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ecc_pstncc.h"
#include "tovk_pkt.h"
#include "vocab_check.h"

namespace {

using pyrn::testing::VocabKind;

// Each list macro applies this to its rows, giving {number, "spelling"} pairs. The # operator
// takes the constant's name as written, so the text compared with the printer can't drift from the
// identifier.
#define PYRN_ROW(n, name) {n, #name},
// Rows of the tag list have a third column, the type. It is dropped here because the printer's
// table is compared by number and name only; tovk_pstncc_tag_type() is checked in a test of its
// own.
#define PYRN_TAG_ROW(n, name, type) {n, #name},

TEST(PstnccVocabulary, AgreesWithThePrettyPrinter)
{
    const tovk_fac_names &f = facility_list[TOVK_PSTNCC_FACILITY];
    // An assertion rather than an expectation: if the facility number picks the wrong slot of
    // facility_list, comparing the three name tables below would only produce noise.
    ASSERT_STREQ(f.name, "PS");
    VocabKind kinds[] = {
        {"event", {TOVK_PSTNCC_EVENTS(PYRN_ROW)}, f.event_names, f.num_events, TOVK_PSTNCC_NUM_EVENTS},
        {"request", {TOVK_PSTNCC_REQUESTS(PYRN_ROW)}, f.request_names, f.num_requests, TOVK_PSTNCC_NUM_REQUESTS},
        {"tag", {TOVK_PSTNCC_TAGS(PYRN_TAG_ROW)}, f.tag_names, f.num_tags, TOVK_PSTNCC_NUM_TAGS},
    };
    for (const VocabKind &k : kinds)
        pyrn::testing::ExpectVocabularyAgrees(k);
}

TEST(PstnccVocabulary, TagTypesAsThePortWritesThem)
{
    // The last three rows expect N_CC_TYPE_NONE: one named tag, and the bare numbers 0 and 60. The
    // lookup has to answer for such ids as well as for typed ones.
    struct Row {
        uint32_t id;
        uint32_t type;
    } rows[] = {
        {N_CC_USER_REF, N_CC_TYPE_U32},          {N_CC_BEARER_CAP_XFER_CAP, N_CC_TYPE_U8},
        {N_CC_CALLED_PTY_ADDR, N_CC_TYPE_TEXT},  {N_CC_FACILITY_IE, N_CC_TYPE_LIST},
        {N_CC_FACILITY_DATA_SIZE, N_CC_TYPE_U16}, {N_CC_FACILITY_DATA_PTR, N_CC_TYPE_TEXT},
        {N_CC_NAME_CHAR_SET, N_CC_TYPE_U32},     {N_CC_QSIG_SUPPORT, N_CC_TYPE_U32},
        {N_CC_PROGRESS_DESCR, N_CC_TYPE_READ},   {N_CC_AOC_CHARGE, N_CC_TYPE_READ},
        {N_CC_CAUSE_DIAGS, N_CC_TYPE_NONE},      {0, N_CC_TYPE_NONE},
        {60, N_CC_TYPE_NONE},
    };
    for (const Row &r : rows)
        EXPECT_EQ(tovk_pstncc_tag_type(r.id), r.type) << "tag " << r.id;
    // The character unit is what matters to Elements() below: it tells text from integers by the
    // unit bits alone, so a text type without them would be parsed as a number.
    EXPECT_EQ(N_CC_TYPE_TEXT, TOVK_TYPE_BYTE | TOVK_TYPE_UNIT(TOVK_UNIT_CHAR));
    EXPECT_EQ(N_CC_TYPE_LIST, TOVK_TYPE_LIST);
}

TEST(PstnccAddressing, StackAddressAndReferences)
{
    // The argument ends up in the machine field; facility, channel and module are expected as
    // fixed numbers.
    const m_tovk_addr a = tovk_pstncc_stack_addr(5);
    EXPECT_EQ(a.mm_bFacility, 17);
    EXPECT_EQ(a.mm_bChannel, 1);
    EXPECT_EQ(a.mm_bModule, 0x8A);
    EXPECT_EQ(a.mm_bMachine, 5);
    struct Row {
        uint32_t port;
        int32_t stack_ref;
        uint32_t user_ref;
    } rows[] = {
        {3, -1, (3u << 16) | 0xFFFF},  // interface-level packets of call reference 0
        {1, 0x12, 0x10012},
        {2, 0x12345, (2u << 16) | 0x2345},  // the stack reference keeps its 16 bits
    };
    for (const Row &r : rows) {
        // The port takes the upper 16 bits and the stack reference the lower 16. Port 2 with
        // 0x12345 gives 0x20000 | 0x2345 = 0x22345. Without the mask, the reference's bit 16 would
        // spill into the port half and the packet would be read as belonging to port 3.
        const uint32_t ref = tovk_pstncc_user_ref(r.port, r.stack_ref);
        EXPECT_EQ(ref, r.user_ref) << r.port << " " << r.stack_ref;
        EXPECT_EQ(tovk_pstncc_user_ref_port(ref), r.port);
        // Compared with the low half of the packed value, not with stack_ref, because the trip
        // loses bits: -1 comes back as 0xFFFF and 0x12345 as 0x2345.
        EXPECT_EQ(tovk_pstncc_user_ref_ref(ref), r.user_ref & 0xFFFF);
    }
}

TEST(PstnccInvokeIds, SixteenBitsIncrementedBeforeUse)
{
    PstnInvokeIds ids;
    EXPECT_EQ(ids.Next(), 1);
    EXPECT_EQ(ids.Next(), 2);
    // This sets the id last handed out, not the next one. After 65534 comes 65535, then the count
    // wraps to 0. So 0 is a legal invoke id after a wrap, although a fresh counter starts with 1.
    ids.SetLastForTest(65534);
    EXPECT_EQ(ids.Next(), 65535);
    EXPECT_EQ(ids.Next(), 0);
    EXPECT_EQ(ids.Next(), 1);
}

// One tag of a facility element as walked back.
struct Tag {
    uint32_t type = 0;
    // Elements() fills either value or bytes, depending on the tag's unit; the other one keeps its
    // default.
    uint32_t value = 0;
    std::vector<uint8_t> bytes;
};

// The tags of every N_CC_FACILITY_IE of a command, in order.
std::vector<std::map<uint32_t, Tag>> Elements(EccCmd &cmd)
{
    std::vector<std::map<uint32_t, Tag>> out;
    // The walk moves its position inside the args_packet, so it runs on a copy and leaves the
    // command's own packet state as it was.
    args_packet w = *cmd.pa();
    // A command that doesn't parse gives an empty result, which the callers notice through their
    // assertion on the number of elements.
    if (TovkIntParseCmd(&w) != 0)
        return out;
    while (TovkIntGetTaggedValues(&w) == 1) {
        if (w.tag_id != N_CC_FACILITY_IE)
            continue;
        EXPECT_EQ(w.tag_type & TOVK_TYPE_SIZE_MASK, uint32_t(TOVK_TYPE_LIST));
        std::map<uint32_t, Tag> tags;
        args_packet in;
        std::memset(&in, 0, sizeof in);
        // The data of a list tag is itself a run of tags, so a second, zeroed packet is pointed at
        // it and walked with the same function. tags_left takes the length of that data in bytes,
        // not a number of tags.
        in.tag_ptr = w.tag_data_ptr;
        in.tags_left = w.tag_data_len;
        while (TovkIntGetTaggedValues(&in) == 1) {
            Tag t;
            t.type = in.tag_type;
            if ((in.tag_type & TOVK_TYPE_UNIT_MASK) == TOVK_TYPE_UNIT(TOVK_UNIT_CHAR)) {
                t.bytes.assign(in.tag_data_ptr, in.tag_data_ptr + in.tag_data_len);
            } else {
                // Parsed from a copy, so that reading the value can't disturb the position of the
                // inner walk.
                args_packet v = in;
                t.value = TovkIntParseTaggedValueInt(&v);
            }
            // A tag that occurs twice in one element overwrites the earlier one, so tests built on
            // this map don't notice duplicates.
            tags[in.tag_id] = t;
        }
        out.push_back(tags);
    }
    return out;
}

TEST(PstnccFacilityCoder, WhatEachOperationCarries)
{
    const uint8_t arg[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Row {
        uint32_t op;
        bool data_given;
        // Tags that must be present, and below them tags that must be absent. A tag in neither
        // list is not checked for that operation.
        std::vector<uint32_t> has;
        std::vector<uint32_t> lacks;
    } rows[] = {
        {FACILITY_OP_AOC_REQUEST_SETUP, true, {N_CC_AOC_MODE_COMBO},
         {N_CC_NAME_IDENT, N_CC_FACILITY_DATA_SIZE}},
        {FACILITY_OP_CALLING_NAME, true, {N_CC_NAME_IDENT, N_CC_NAME_CHAR_SET},
         {N_CC_AOC_MODE_COMBO, N_CC_FACILITY_DATA_PTR}},
        {FACILITY_OP_CONNECTED_NAME, false, {N_CC_NAME_IDENT, N_CC_NAME_CHAR_SET}, {N_CC_FACILITY_DATA_SIZE}},
        {NS_OP_QSI_CALL_REROUTING, true, {N_CC_FACILITY_DATA_SIZE, N_CC_FACILITY_DATA_PTR}, {N_CC_NAME_IDENT}},
        {FACILITY_OP_DIVERTING_LEG_I_3, true, {N_CC_FACILITY_DATA_SIZE, N_CC_FACILITY_DATA_PTR}, {}},
        {NS_OP_QSI_TRF_SUBADD, true, {N_CC_FACILITY_DATA_SIZE, N_CC_FACILITY_DATA_PTR}, {}},
        // data only when given
        {NS_OP_QSI_TRF_ACTIVE, false, {}, {N_CC_FACILITY_DATA_SIZE, N_CC_FACILITY_DATA_PTR}},
        {78, true, {N_CC_FACILITY_DATA_SIZE}, {}},
        // operations outside the ranges carry nothing more, data or not
        {86, true, {}, {N_CC_FACILITY_DATA_SIZE, N_CC_NAME_IDENT}},
        {91, true, {}, {N_CC_FACILITY_DATA_SIZE}},
        {FACILITY_OP_AOC_REQUEST_CLEAR, true, {}, {N_CC_AOC_MODE_COMBO, N_CC_FACILITY_DATA_SIZE}},
    };
    for (const Row &r : rows) {
        // A fresh counter for each row, which is why every element is expected to carry invoke id
        // 1.
        PstnInvokeIds ids;
        EccCmd cmd(TOVK_VERB_REQUEST, N_CC_FACILITY_REQ);
        uint32_t id = 0;
        // Every row passes the name, the character set and a length of 8, whatever the operation,
        // so the operation alone has to select the tags. The length stays 8 even when the pointer
        // is null: the null pointer is what means "no data", and the NS_OP_QSI_TRF_ACTIVE row then
        // expects neither size nor data.
        ASSERT_TRUE(EccCodeFacilityElement(cmd, ids, N_CC_COMPONENT_INVOKE, r.op, r.data_given ? arg : nullptr,
                                           sizeof arg, "Alice", 7, &id))
            << r.op;
        EXPECT_EQ(id, 1u);
        const auto els = Elements(cmd);
        ASSERT_EQ(els.size(), 1u) << r.op;
        const auto &t = els[0];
        ASSERT_TRUE(t.count(N_CC_FACILITY_INVOKE_ID) && t.count(N_CC_FACILITY_COMPONENT) &&
                    t.count(N_CC_FACILITY_OP_VALUE))
            << r.op;
        EXPECT_EQ(t.at(N_CC_FACILITY_INVOKE_ID).value, 1u);
        EXPECT_EQ(t.at(N_CC_FACILITY_INVOKE_ID).type, uint32_t(N_CC_TYPE_U32));
        EXPECT_EQ(t.at(N_CC_FACILITY_COMPONENT).value, uint32_t(N_CC_COMPONENT_INVOKE));
        EXPECT_EQ(t.at(N_CC_FACILITY_OP_VALUE).value, r.op);
        for (uint32_t id2 : r.has)
            EXPECT_TRUE(t.count(id2)) << "op " << r.op << " lacks tag " << id2;
        for (uint32_t id2 : r.lacks)
            EXPECT_FALSE(t.count(id2)) << "op " << r.op << " carries tag " << id2;
        // The value 4 is not among the arguments above; the coder supplies it itself.
        if (t.count(N_CC_AOC_MODE_COMBO)) {
            EXPECT_EQ(t.at(N_CC_AOC_MODE_COMBO).value, 4u);
        }
        if (t.count(N_CC_NAME_CHAR_SET)) {
            EXPECT_EQ(t.at(N_CC_NAME_CHAR_SET).value, 7u);
        }
        if (t.count(N_CC_FACILITY_DATA_PTR)) {
            EXPECT_EQ(t.at(N_CC_FACILITY_DATA_SIZE).value, sizeof arg);
            EXPECT_EQ(t.at(N_CC_FACILITY_DATA_SIZE).type, uint32_t(N_CC_TYPE_U16));
            EXPECT_EQ(t.at(N_CC_FACILITY_DATA_PTR).bytes, std::vector<uint8_t>(arg, arg + sizeof arg));
        }
    }
}

TEST(PstnccFacilityCoder, NameOfFiftyCharactersWithItsZeroByte)
{
    const std::string longer(60, 'n');
    // The expected size counts the zero byte: 50 characters give 51 bytes, 60 are cut to 50 and
    // also give 51, "Bob" gives 4. An empty name still produces its tag, holding just the zero
    // byte.
    struct Row {
        std::string name;
        size_t bytes;
    } rows[] = {{std::string(50, 'n'), 51}, {longer, 51}, {"Bob", 4}, {"", 1}};
    for (const Row &r : rows) {
        PstnInvokeIds ids;
        EccCmd cmd(TOVK_VERB_REQUEST, N_CC_ALERTING_REQ);
        ASSERT_TRUE(EccCodeFacilityElement(cmd, ids, N_CC_COMPONENT_INVOKE, FACILITY_OP_CALLED_NAME, nullptr, 0,
                                           r.name.c_str(), 0, nullptr));
        const auto els = Elements(cmd);
        ASSERT_EQ(els.size(), 1u);
        const std::vector<uint8_t> &b = els[0].at(N_CC_NAME_IDENT).bytes;
        ASSERT_EQ(b.size(), r.bytes) << r.name.size();
        EXPECT_EQ(b.back(), 0);
    }
}

TEST(PstnccFacilityCoder, ArgumentDataStopsAt536Bytes)
{
    std::vector<uint8_t> arg(700, 0x5A);
    PstnInvokeIds ids;
    EccCmd cmd(TOVK_VERB_REQUEST, N_CC_FACILITY_REQ);
    ASSERT_TRUE(EccCodeFacilityElement(cmd, ids, N_CC_COMPONENT_INVOKE, NS_OP_QSI_DIVERTING_LEG_I_1, arg.data(),
                                       arg.size(), nullptr, 0, nullptr));
    const auto els = Elements(cmd);
    ASSERT_EQ(els.size(), 1u);
    // The size tag has to give the length after the cut, not the 700 passed in. 536 is also the
    // most the decoder accepts, so a shortened argument can still be read back whole.
    EXPECT_EQ(els[0].at(N_CC_FACILITY_DATA_SIZE).value, 536u);
    EXPECT_EQ(els[0].at(N_CC_FACILITY_DATA_PTR).bytes.size(), 536u);
}

TEST(PstnccFacilityCoder, ElementsBeyondTheCommandsRoomFailTheCommand)
{
    std::vector<uint8_t> arg(536, 1);
    PstnInvokeIds ids;
    EccCmd cmd(TOVK_VERB_REQUEST, N_CC_SETUP_REQ);
    int coded = 0;
    // Each pass adds over 536 bytes, so the command fills up after a few elements and the coder
    // returns false. The limit of 10 only ends the loop if that failure is never reported;
    // EXPECT_LT then catches it.
    while (coded < 10 && EccCodeFacilityElement(cmd, ids, N_CC_COMPONENT_INVOKE, FACILITY_OP_DIVERTING_LEG_I_2,
                                                arg.data(), arg.size(), nullptr, 0, nullptr))
        ++coded;
    EXPECT_GE(coded, 1);
    EXPECT_LT(coded, 10);
    // The failure must stick to the command, so that a sender checking ok() doesn't send one with
    // an element missing.
    EXPECT_FALSE(cmd.ok());
}

// An event with the given facility elements, each formed by the caller.
struct Event {
    EccCmd cmd{TOVK_VERB_EVENT, N_CC_FACILITY_EVT};
    // The element is an EccCmd used merely as a carrier of tags, which List() nests under one
    // facility tag. The result isn't checked here, so a caller adding large elements should assert
    // cmd.ok() itself.
    Event &Add(const EccCmd &element)
    {
        cmd.List(N_CC_FACILITY_IE, element);
        return *this;
    }
};

TEST(PstnccFacilityDecoder, RoundTripOfTheCoder)
{
    PstnInvokeIds ids;
    EccCmd cmd(TOVK_VERB_EVENT, N_CC_CONNECT_EVT);
    // An ordinary tag ahead of the elements: the decoder has to pass over it without counting it.
    cmd.Int(N_CC_USER_REF, N_CC_TYPE_U32, 0x30005);
    const uint8_t arg[3] = {9, 8, 7};
    ASSERT_TRUE(EccCodeFacilityElement(cmd, ids, N_CC_COMPONENT_INVOKE, FACILITY_OP_CONNECTED_NAME, nullptr, 0,
                                       "Carol", 2, nullptr));
    ASSERT_TRUE(EccCodeFacilityElement(cmd, ids, N_CC_COMPONENT_INVOKE, FACILITY_OP_DIVERTING_LEG_I_3, arg,
                                       sizeof arg, nullptr, 0, nullptr));
    ASSERT_TRUE(EccCodeFacilityElement(cmd, ids, N_CC_COMPONENT_INVOKE, FACILITY_OP_AOC_REQUEST_SETUP, nullptr, 0,
                                       nullptr, 0, nullptr));
    PstnFacilityList list;
    ASSERT_EQ(EccDecodeFacilityElements(cmd.pa(), &list), 3);
    EXPECT_EQ(list.items[0].operation, uint32_t(FACILITY_OP_CONNECTED_NAME));
    EXPECT_STREQ(list.items[0].name, "Carol");
    EXPECT_EQ(list.items[0].char_set, 2u);
    EXPECT_EQ(list.items[0].invoke_id, 1u);
    // The three elements share one counter, so ids run on within a command instead of restarting
    // for each element.
    EXPECT_EQ(list.items[1].invoke_id, 2u);
    EXPECT_EQ(list.items[1].data_size, 3u);
    EXPECT_EQ(std::memcmp(list.items[1].data, arg, 3), 0);
    EXPECT_EQ(list.items[2].component, uint32_t(N_CC_COMPONENT_INVOKE));
    EXPECT_EQ(list.items[2].mode_combo, 4u);
}

TEST(PstnccFacilityDecoder, FiveComponentsKeepFour)
{
    Event ev;
    for (uint32_t i = 1; i <= 5; ++i) {
        EccCmd el(TOVK_VERB_SET, 0);
        el.Int(N_CC_FACILITY_INVOKE_ID, N_CC_TYPE_U32, 100 + i)
            .Int(N_CC_FACILITY_COMPONENT, N_CC_TYPE_U8, N_CC_COMPONENT_RETURN_RESULT)
            .Int(N_CC_FACILITY_OP_VALUE, N_CC_TYPE_U8, FACILITY_OP_AOC_REQUEST_SETUP);
        ev.Add(el);
    }
    PstnFacilityList list;
    // The ids sent are 101 to 105. The first four are kept in order, the fifth is dropped, and the
    // return value counts what was stored, not what was received.
    ASSERT_EQ(EccDecodeFacilityElements(ev.cmd.pa(), &list), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(list.items[i].invoke_id, 101u + i);
}

TEST(PstnccFacilityDecoder, HostileElementsStayInsideTheRecord)
{
    struct Row {
        const char *what;
        size_t data_bytes;
        int size_tag;  // -1 absent
        size_t name_bytes;
        // The size kept is the smaller of the size tag and the bytes carried: 100 bytes with tag
        // 40 give 40, 20 bytes with tag 500 give 20. Without a tag, the bytes carried count. An
        // argument over 536 bytes is not cut but kept with size 0, judged by the bytes carried, so
        // 900 bytes with tag 10 also give 0.
        uint32_t want_size;
        size_t want_name;
    } rows[] = {
        {"argument of 537 bytes is kept with size 0", 537, 537, 0, 0, 0},
        {"argument of 900 bytes, size tag says 10", 900, 10, 0, 0, 0},
        {"argument of 536 bytes is kept whole", 536, 536, 0, 536, 0},
        {"size tag bounds what counts", 100, 40, 0, 40, 0},
        {"size tag past the bytes carried reads no further", 20, 500, 0, 20, 0},
        {"no size tag", 30, -1, 0, 30, 0},
        {"name of 300 characters keeps 127", 0, -1, 300, 0, 127},
        {"name without its zero byte", 0, -1, 12, 0, 12},
    };
    for (const Row &r : rows) {
        EccCmd el(TOVK_VERB_SET, 0);
        el.Int(N_CC_FACILITY_OP_VALUE, N_CC_TYPE_U8, FACILITY_OP_DIVERTING_LEG_I_2);
        if (r.size_tag >= 0)
            el.Int(N_CC_FACILITY_DATA_SIZE, N_CC_TYPE_U16, uint32_t(r.size_tag));
        std::vector<uint8_t> data(r.data_bytes, 0xA5);
        // Called for rows of 0 bytes too, where data() of the empty vector may be null; el.ok()
        // below requires the builder to accept that.
        el.Bytes(N_CC_FACILITY_DATA_PTR, data.data(), data.size());
        std::vector<uint8_t> name(r.name_bytes, 'x');
        el.Bytes(N_CC_NAME_IDENT, name.data(), name.size());
        ASSERT_TRUE(el.ok()) << r.what;
        Event ev;
        ev.Add(el);
        ASSERT_TRUE(ev.cmd.ok()) << r.what;
        PstnFacilityList list;
        ASSERT_EQ(EccDecodeFacilityElements(ev.cmd.pa(), &list), 1) << r.what;
        const PstnFacilityComponent &c = list.items[0];
        EXPECT_EQ(c.data_size, r.want_size) << r.what;
        for (uint32_t i = 0; i < c.data_size; ++i)
            ASSERT_EQ(c.data[i], 0xA5) << r.what;
        // Bytes past the counted size must read as zero even if the element carried more: with 100
        // bytes sent and a size tag of 40, those from 40 on may not show 0xA5.
        for (size_t i = c.data_size; i < sizeof c.data; ++i)
            ASSERT_EQ(c.data[i], 0) << r.what << " byte " << i;
        // No name sent here contains a zero byte, so strlen stops in the right place only if the
        // decoder terminates the name itself: 300 characters leave 127 plus the terminator.
        EXPECT_EQ(std::strlen(c.name), r.want_name) << r.what;
    }
}

TEST(PstnccFacilityDecoder, AFacilityTagThatIsNoListIsPassedOver)
{
    EccCmd cmd(TOVK_VERB_EVENT, N_CC_FACILITY_EVT);
    // Two facility tags of the wrong type come before the good one: an integer, and raw bytes that
    // would make nonsense tag headers if walked as a list. The decoder must skip both without
    // giving up on the rest, so the valid element is the only one counted and lands in slot 0.
    cmd.Int(N_CC_FACILITY_IE, N_CC_TYPE_U32, 7);
    const uint8_t junk[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    cmd.Bytes(N_CC_FACILITY_IE, junk, sizeof junk);
    EccCmd el(TOVK_VERB_SET, 0);
    el.Int(N_CC_FACILITY_OP_VALUE, N_CC_TYPE_U8, NS_OP_QSI_TRF_UPDATE);
    cmd.List(N_CC_FACILITY_IE, el);
    PstnFacilityList list;
    ASSERT_EQ(EccDecodeFacilityElements(cmd.pa(), &list), 1);
    EXPECT_EQ(list.items[0].operation, uint32_t(NS_OP_QSI_TRF_UPDATE));
}

}  // namespace
