// The supplementary-service codec: Q.931 components and elements coded and
// decoded against literal encodings (ETSI ECT, advice of charge, two-B-
// channel transfer, the NTT feature elements), the DPNSS strings both ways,
// and malformed input refused without a write outside the record.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ecc_suppserv.h"
#include "ecc_vsmi.h"
#include "pyrn_suppserv.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Collects hex digits two at a time into octets and skips every other character, so the spaces in
// the vectors are free layout. "1C 09" gives 0x1C and 0x09, an empty string gives no octets, and a
// single digit left at the end is dropped.
Bytes Hex(const char *text) {
    Bytes out;
    unsigned v = 0;
    int digits = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        const char ch = *p;
        int d = -1;
        if (ch >= '0' && ch <= '9')
            d = ch - '0';
        else if (ch >= 'A' && ch <= 'F')
            d = ch - 'A' + 10;
        else if (ch >= 'a' && ch <= 'f')
            d = ch - 'a' + 10;
        if (d < 0)
            continue;
        v = v * 16 + static_cast<unsigned>(d);
        if (++digits == 2) {
            out.push_back(static_cast<uint8_t>(v));
            v = 0;
            digits = 0;
        }
    }
    return out;
}

// Each octet becomes two upper-case digits and a space, the last one too, so a literal compared
// with the result needs a trailing space, as in "04 81 C8 ". The four-octet buffer holds exactly
// that text and its terminating zero.
std::string Dump(const uint8_t *p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X ", p[i]);
        s += b;
    }
    return s;
}

// A request of one element.
struct Request {
    SuppServMessage msg;
    // Everything starts at zero, so a test sets just the fields it needs and the rest reach the
    // coder as 0.
    Request() { std::memset(&msg, 0, sizeof msg); }
    SuppServComponent &e() { return msg.elements[0]; }
    // Fills element 0 as a Facility component (0x1C) and returns the request, so a test can go on
    // to set the invoke id or data.
    Request &one(uint32_t type, uint32_t op) {
        msg.element_count = 1;
        e().ie_id = 0x1C;
        e().component_type = type;
        e().operation = op;
        return *this;
    }
};

// One row of the coding table. The fields up to data are the input, and those from result on are
// what must come back, including the invoke id written into the request.
struct CodeCase {
    const char *name;
    int kind;
    int variant;
    uint32_t last_invoke;  // the counter before coding
    uint32_t component_type;
    uint32_t operation;
    int64_t invoke_id;
    int64_t value1;
    int64_t value2;
    uint8_t ie_id;
    const char *data;   // octets of data, hex
    int result;
    uint8_t code;       // octet 1
    int type_octet;     // octet 8, -1 not checked
    size_t at;          // where the expected octets start
    const char *expect; // hex, then the rest of the message must be zero
    int64_t new_invoke; // written back, -1 not checked
};

// Lengths nest, which the first row shows: the counter goes from 88 to 89, so the id is 02 01 59.
// With the operation 02 01 06 the component A1 holds 6 octets, and the element holds 1 + 2 + 6 =
// 9. Types 161 and 162 appear as the tags A1 and A2, but a return error is requested with 65536
// and a reject with 65537, coded as A3 and A4. Asking for 163 directly is refused with 6.
const CodeCase kCodeCases[] = {
    {"ect_execute_first_id", 98, 1, 88, 161, 6, 0, 0, 0, 0x1C, "", 0, 136, 98, 32,
     "1C 09 91 A1 06 02 01 59 02 01 06", 89},
    {"ect_execute_link", 98, 2, 88, 161, 90, 0, 5, 0, 0x1C, "", 0, 136, 98, 32,
     "1C 11 91 A1 0E 02 01 59 06 06 04 00 82 71 01 01 02 01 05", 89},
    {"invoke_id_200_has_sign_octet", 98, 1, 199, 161, 93, 0, 0, 0, 0x1C, "", 0, 136, 98, 32,
     "1C 0F 91 A1 0C 02 02 00 C8 06 06 04 00 82 71 01 04", 200},
    {"invoke_id_65535", 98, 6, 65534, 161, 8199, 0, 0, 0, 0x1C, "", 0, 136, 98, 32,
     "1C 11 91 A1 0E 02 03 00 FF FF 06 07 2A 86 48 CE 15 00 09", 65535},
    {"invoke_id_wraps_to_1", 98, 1, 65535, 161, 6, 0, 0, 0, 0x1C, "", 0, 136, 98, 32,
     "1C 09 91 A1 06 02 01 01 02 01 06", 1},
    {"tbct_execute", 98, 6, 88, 161, 8195, 0, 0x1234, 0, 0x1C, "41 42", 0, 136, 98, 32,
     "1C 19 91 A1 16 02 01 59 06 07 2A 86 48 CE 15 00 08 30 08 02 02 12 34 04 02 41 42", 89},
    {"subaddress_transfer_empty", 98, 1, 88, 161, 92, 0, 0, 0, 0x1C, "", 0, 136, 98, 32,
     "1C 10 91 A1 0D 02 01 59 06 06 04 00 82 71 01 03 04 00", 89},
    {"charging_request_in_call_request", 98, 1, 88, 161, 30, 0, 1, 0, 0x1C, "", 0, 129, -1, 392,
     "1C 0C 91 A1 09 02 01 59 02 01 1E 0A 01 01", 89},
    {"link_id_result", 98, 1, 0, 162, 93, 5, 0, 0, 0x1C, "", 0, 136, 98, 32,
     "1C 13 91 A2 10 02 01 05 30 0B 06 06 04 00 82 71 01 04 02 01 01", -1},
    {"loop_test_result", 98, 1, 0, 162, 95, 9, 2, 0, 0x1C, "", 0, 136, 98, 32,
     "1C 13 91 A2 10 02 01 09 30 0B 06 06 04 00 82 71 01 06 0A 01 02", -1},
    {"dchannel_id_result", 98, 6, 0, 162, 8199, 7, 0, 0, 0x1C, "4D 30 31 53 30 32 00", 0, 136, 98, 32,
     "1C 1A 91 A2 17 02 01 07 30 12 06 07 2A 86 48 CE 15 00 09 04 07 4D 30 31 53 30 32 00", -1},
    {"return_error", 98, 1, 0, 65536, 0, 7, 0x22, 0, 0x1C, "", 0, 136, 98, 32, "1C 09 91 A3 06 02 01 07 02 01 22",
     -1},
    {"reject", 98, 1, 0, 65537, 0x82, 0x1234, 0, 0, 0x1C, "", 0, 136, 98, 32,
     "1C 0A 91 A4 07 02 02 12 34 82 01 00", -1},
    {"hold_with_invoke", 36, 1, 88, 161, 6, 0, 0, 0, 0, "", 0, 136, 36, 32, "1C 09 91 A1 06 02 01 59 02 01 06",
     89},
    {"hold_with_plain_element", 36, 1, 88, 0, 0, 0, 0, 0, 0x18, "A9 83 81", 0, 136, 36, 32, "18 03 A9 83 81",
     -1},
    {"retrieve_ack_ignores_invoke", 51, 1, 88, 161, 6, 0, 0, 0, 0, "", 0, 136, 51, 32, "", -1},
    {"hold_reject_cause", 48, 1, 0, 0, 0, 0, 34, 0, 0, "", 0, 136, 48, 32, "08 03 80 A2 00", -1},
    {"retrieve_reject_cause", 55, 4, 0, 0, 0, 0, 16, 0, 0, "", 0, 136, 55, 32, "08 03 80 90 00", -1},
    {"ntt_feature_one_octet", 123, 5, 0, 0, 0, 0, 55, 1, 0x38, "", 0, 139, -1, 96, "38 01 B7", -1},
    {"ntt_feature_two_octets", 123, 5, 0, 0, 0, 0, 55, 2, 0x38, "", 0, 139, -1, 96, "38 02 01 97", -1},
    {"ntt_feature_translated", 123, 4, 0, 0, 0, 0, 55, 1, 0x38, "", 0, 139, -1, 96, "38 01 B6", -1},
    {"ntt_feature_64_on_ntt_is_0", 123, 4, 0, 0, 0, 0, 64, 0, 0x38, "", 0, 139, -1, 96, "38 01 80", -1},
    // refusals
    {"invoke_of_untabled_operation", 98, 1, 88, 161, 7, 0, 0, 0, 0x1C, "", 2, 136, 98, 32, "", 0},
    {"return_result_of_untabled_operation", 98, 1, 0, 162, 6, 1, 0, 0, 0x1C, "", 1, 136, 98, 32, "", -1},
    {"component_type_163_not_coded", 98, 1, 0, 163, 0, 1, 0, 0, 0x1C, "", 6, 136, 98, 32, "", -1},
    {"information_without_feature_element", 123, 5, 0, 0, 0, 0, 55, 1, 0x1C, "", 6, 0, -1, 96, "", -1},
    {"kind_not_coded", 37, 1, 0, 0, 0, 0, 0, 0, 0, "", 1, 0, -1, 32, "", -1},
    {"variant_7_not_coded", 98, 7, 0, 161, 6, 0, 0, 0, 0x1C, "", 6, 0, -1, 32, "", -1},
    {"dpnss_hold_has_no_string", 36, 3, 0, 0, 0, 0, 0, 0, 0, "", 1, 0, -1, 32, "", -1},
};

class CodeTable : public ::testing::TestWithParam<CodeCase> {};

TEST_P(CodeTable, WritesTheOctets) {
    const CodeCase &c = GetParam();
    // The counters outlive a call, so each row sets them first and does not depend on the rows run
    // before it. The next invoke takes the value after last_invoke; the second counter, at 0,
    // makes the first link id 1.
    suppserv::SetCounters(c.last_invoke, 0);
    Request r;
    r.msg.element_count = 1;
    SuppServComponent &e = r.e();
    e.ie_id = c.ie_id;
    e.component_type = c.component_type;
    e.operation = c.operation;
    e.invoke_id = c.invoke_id;
    e.value1 = c.value1;
    e.value2 = c.value2;
    // Operation 30 takes its argument in form 10; its row expects value1 after the invoke id and
    // operation as 0A 01 01. The other rows leave the form at 0.
    e.arg_form = c.operation == 30 ? 10 : 0;
    const Bytes data = Hex(c.data);
    e.data_len = static_cast<uint8_t>(data.size());
    if (!data.empty())
        std::memcpy(e.data, data.data(), data.size());

    L4_to_L3_struct m;
    // The message is filled with a non-zero pattern, so each zero found below was written by the
    // coder. This is also checked for refused requests, which must not leave old contents behind.
    std::memset(&m, 0xEE, sizeof m);
    // The coder works on the request in place: for an invoke it stores the id it used in the
    // element, which is why e is read again at the end.
    const int rc = smi_CodeSuppServ(c.kind, &r.msg, &m, c.variant);
    EXPECT_EQ(rc, c.result);
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&m);
    EXPECT_EQ(raw[1], c.code);
    if (c.type_octet >= 0) {
        EXPECT_EQ(raw[8], c.type_octet);
    }
    const Bytes expect = Hex(c.expect);
    // Stops the row before the comparison could read beyond the end of the message.
    ASSERT_LE(c.at + expect.size(), sizeof m);
    // A row with an empty expect string compares nothing here; the loop below then starts at c.at
    // itself and requires the whole element area to be zero. Octets before c.at are not compared,
    // apart from 1 and 8 above.
    EXPECT_EQ(Dump(raw + c.at, expect.size()), Dump(expect.data(), expect.size()));
    // Nothing else of the message is written past the header fields.
    for (size_t i = c.at + expect.size(); i < sizeof m; ++i)
        ASSERT_EQ(raw[i], 0) << "octet " << i;
    // A refused invoke must leave the id as it was: the row for untabled operation 7 gives 0 and
    // expects 0 back, even though the counter stood at 88.
    if (c.new_invoke >= 0) {
        EXPECT_EQ(e.invoke_id, c.new_invoke);
    }
}

// The row's name becomes part of the test name, so names must be unique and may hold letters,
// digits and underscores but no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(SuppServ, CodeTable, ::testing::ValuesIn(kCodeCases),
                         [](const ::testing::TestParamInfo<CodeCase> &i) { return std::string(i.param.name); });

TEST(SuppServCode, HoldWithoutRequestHasNoElement) {
    L4_to_L3_struct m;
    // A null request is accepted for kind 36: the header is still written, but no element follows.
    // The message is not initialised here, so the zeros expected at 28 and 32 depend on the coder
    // clearing them.
    ASSERT_EQ(smi_CodeSuppServ(36, nullptr, &m, 1), 0);
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&m);
    EXPECT_EQ(raw[1], 136);
    EXPECT_EQ(raw[8], 36);
    EXPECT_EQ(raw[28], 0);
    EXPECT_EQ(raw[32], 0);
}

TEST(SuppServCode, LinkIdCounterSkipsZero) {
    suppserv::SetCounters(88, 0);
    Request r;
    // A return result echoes the invoke id given in the request, here 5, so it is the link id
    // counter that moves from call to call.
    r.one(162, 93).e().invoke_id = 5;
    L4_to_L3_struct m;
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&m);
    std::vector<int> ids;
    // 128 calls go once through the range and one step beyond: ids 1 to 127, then 1 again. Staying
    // at 127 or below keeps the INTEGER to one octet; 128 would need 00 80 and would change the
    // lengths in front of it.
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(smi_CodeSuppServ(98, &r.msg, &m, 1), 0);
        ids.push_back(raw[32 + 20]);  // the link id's one octet
    }
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[126], 127);
    EXPECT_EQ(ids[127], 1);
}

// A 200-octet subaddress needs long-form lengths (81 n) inside its one-octet
// Facility length; one of 250 octets no longer fits and is not coded.
TEST(SuppServCode, LongSubaddressUsesLongFormLengths) {
    suppserv::SetCounters(88, 0);
    Request r;
    r.one(161, 92);
    // The component holds 3 octets of invoke id, 8 of operation and 3 + 200 of subaddress: 214, or
    // D6. That exceeds 127, hence 81 D6. The element adds 91 and the 3 octets of tag and length,
    // 218 or DA, which still fits its single length octet.
    r.e().data_len = 200;
    std::memset(r.e().data, 'S', 200);
    L4_to_L3_struct m;
    ASSERT_EQ(smi_CodeSuppServ(98, &r.msg, &m, 1), 0);
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&m);
    EXPECT_EQ(Dump(raw + 32, 17), Dump(Hex("1C DA 91 A1 81 D6 02 01 59 06 06 04 00 82 71 01 03").data(), 17));
    EXPECT_EQ(Dump(raw + 49, 3), "04 81 C8 ");
    // With 250 octets the component content alone comes to 3 + 8 + 3 + 250 = 264, more than one
    // octet can state. The same message is reused, so the zeros below show that nothing of the
    // first coding survives the refusal.
    r.e().data_len = 250;
    EXPECT_EQ(smi_CodeSuppServ(98, &r.msg, &m, 1), 2);
    EXPECT_EQ(raw[28], 0);
    EXPECT_EQ(raw[32], 0);
}

// Variant 3 writes a text instead of elements: message code 135, a 16-bit length at 8 and the
// characters from 10. For kind 90 the element id selects a letter in the text: 'O' gives O, while
// 'X' gives T.
TEST(SuppServCode, DpnssStrings) {
    struct Row {
        int kind;
        uint8_t ie;
        const char *text;
    } rows[] = {{54, 0, "\"*54#"}, {55, 0, "\"*55#"}, {60, 0, "\"*60B#"}, {61, 0, "\"*61#"},
                {90, 'O', "\"*82*O#*61#"}, {90, 'X', "\"*82*T#*61#"}};
    for (const Row &row : rows) {
        Request r;
        r.msg.element_count = 1;
        r.e().ie_id = row.ie;
        L4_to_L3_struct m;
        ASSERT_EQ(smi_CodeSuppServ(row.kind, &r.msg, &m, 3), 0) << row.kind;
        const uint8_t *raw = reinterpret_cast<const uint8_t *>(&m);
        EXPECT_EQ(raw[1], 135);
        uint16_t len;
        std::memcpy(&len, raw + 8, 2);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(raw + 10), len), row.text);
        // A zero follows the text but is not counted in the length.
        EXPECT_EQ(raw[10 + len], 0);
    }
}

// ---- decoding -----------------------------------------------------------------------

// A layer-3 message with the given octets at the given places.
struct L3 {
    L3_to_L4_struct m;
    // Starts from an all-zero message, so element counts and lengths that a test does not set read
    // as 0.
    L3() { std::memset(&m, 0, sizeof m); }
    // Copies without a bounds check, so the caller must keep pos plus the size inside raw. A later
    // call at the same place overwrites just the octets it brings; tests rely on this to change
    // one part of a message and decode it again.
    L3 &at(size_t pos, const Bytes &b) {
        std::memcpy(m.raw + pos, b.data(), b.size());
        return *this;
    }
    L3 &at(size_t pos, uint8_t v) {
        m.raw[pos] = v;
        return *this;
    }
    // A UNIVERSAL carrying a message type and elements.
    static L3 universal(uint8_t type, uint8_t count, const char *elements) {
        // The count is written as given and is not derived from the elements, so a test can state
        // a number that does not match them. The elements start four octets after the count, here
        // and in the clearing message.
        L3 l;
        l.at(1, 23).at(16, type).at(36, count).at(40, Hex(elements));
        return l;
    }
    // A clearing message (DISCONNECT) with elements from 232.
    static L3 disconnect(uint8_t count, const char *elements) {
        L3 l;
        l.at(1, 5).at(228, count).at(232, Hex(elements));
        return l;
    }
};

// Decodes on construction and keeps the outcome. The -99 start values show whether the decoder
// reported anything, and the zeroed record makes untouched fields read as 0.
struct Decoded {
    SuppServMessage rec;
    int type = -99;
    int rc = -99;
    Decoded(const L3 &l, int variant) {
        std::memset(&rec, 0, sizeof rec);
        rc = smi_DecodeSuppServ(&type, &rec, &l.m, variant);
    }
    // Does not check i against element_count, so tests assert the count first where it matters.
    const SuppServComponent &e(size_t i) const { return rec.elements[i]; }
};

// Reads back the same octets that the link_id_result row of the coding table expects. The object
// identifier ending in 01 04 becomes operation 93 and the INTEGER after it the link id in value1.
TEST(SuppServDecode, LinkIdResult) {
    Decoded d(L3::universal(98, 1, "1C 13 91 A2 10 02 01 05 30 0B 06 06 04 00 82 71 01 04 02 01 01"), 1);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.type, 98);
    ASSERT_EQ(d.rec.element_count, 1u);
    EXPECT_EQ(d.e(0).ie_id, 0x1C);
    EXPECT_EQ(d.e(0).component_type, 162u);
    EXPECT_EQ(d.e(0).invoke_id, 5);
    EXPECT_EQ(d.e(0).operation, 93u);
    EXPECT_EQ(d.e(0).value1, 1);
}

TEST(SuppServDecode, InvokeIdsInBothIntegerForms) {
    // Two's complement (X.690 8.3.3): 02 02 00 C8 is 200, 02 01 C8 is -56.
    const struct {
        const char *v;
        int64_t id;
    } cases[] = {{"1C 09 91 A1 06 02 01 C8 02 01 06", -56}, {"1C 0A 91 A1 07 02 02 00 C8 02 01 06", 200}};
    for (const auto &c : cases) {
        Decoded d(L3::universal(98, 1, c.v), 1);
        ASSERT_EQ(d.rc, 0) << c.v;
        EXPECT_EQ(d.e(0).invoke_id, c.id) << c.v;
        EXPECT_EQ(d.e(0).operation, 6u);
        EXPECT_EQ(d.e(0).arg_form, 6);
    }
}

// INTEGER contents are two's complement, most significant octet first
// (X.690 8.3.3): a first octet with its top bit set is negative. Contents
// of more than four octets do not fit the 32-bit value and are refused as
// malformed, as are empty contents (X.690 8.3.1); nothing is folded.
TEST(SuppServDecode, IntegersAreTwosComplementAndLongOnesAreRefused) {
    // Each contents string is tried in two places, since both are read as an INTEGER: the local
    // value of a return error and the invoke id of an invoke. For the refused rows the value
    // column is not looked at.
    const struct {
        const char *contents;
        int rc;
        int64_t value;
    } cases[] = {
        {"00", 0, 0},
        {"7F", 0, 127},
        {"FF", 0, -1},
        {"80", 0, -128},
        {"FF 7F", 0, -129},
        {"00 FF", 0, 255},
        {"00 C8", 0, 200},
        {"7F FF FF FF", 0, 2147483647},
        {"80 00 00 00", 0, -2147483647LL - 1},
        {"FF FF FF FE", 0, -2},
        {"00 80 00 00 00", 5, 0},
        {"01 00 00 00 00", 5, 0},
        {"FF 7F FF FF FF", 5, 0},
        {"", 5, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.contents);
        const Bytes v = Hex(c.contents);
        // A local return-error value, and the invoke id of an invoke.
        Bytes err = {0x1C, 0, 0x91, 0xA3, 0, 0x02, 0x01, 0x05, 0x02, static_cast<uint8_t>(v.size())};
        err.insert(err.end(), v.begin(), v.end());
        // The lengths can be filled in once the value is in place. For "FF 7F" the element is 12
        // octets long: the component length is 12 - 5 = 7 and the element length 12 - 2 = 10.
        err[4] = static_cast<uint8_t>(err.size() - 5);
        err[1] = static_cast<uint8_t>(err.size() - 2);
        Bytes inv = {0x1C, 0, 0x91, 0xA1, 0, 0x02, static_cast<uint8_t>(v.size())};
        inv.insert(inv.end(), v.begin(), v.end());
        inv.insert(inv.end(), {0x02, 0x01, 0x06});
        inv[4] = static_cast<uint8_t>(inv.size() - 5);
        inv[1] = static_cast<uint8_t>(inv.size() - 2);
        for (int which = 0; which < 2; ++which) {
            const Bytes &b = which == 0 ? err : inv;
            L3 l;
            l.at(1, 23).at(16, 98).at(36, 1).at(40, b);
            Decoded d(l, 1);
            EXPECT_EQ(d.rc, c.rc) << (which == 0 ? "return error" : "invoke id");
            if (c.rc == 0) {
                EXPECT_EQ(which == 0 ? d.e(0).value1 : d.e(0).invoke_id, c.value)
                    << (which == 0 ? "return error" : "invoke id");
            }
        }
    }
}

// Decoding reports the component tag itself, 163 or 164, not the 65536 and 65537 the coder takes.
// An object identifier is looked up: the one ending in 15 gives 61, the one ending in 07 is not
// known and returns 1. A local value is kept as it stands, with form 2.
TEST(SuppServDecode, ReturnErrorAndReject) {
    Decoded err(L3::universal(98, 1, "1C 0E 91 A3 0B 02 01 05 06 06 04 00 82 71 01 15"), 1);
    ASSERT_EQ(err.rc, 0);
    EXPECT_EQ(err.e(0).component_type, 163u);
    EXPECT_EQ(err.e(0).value1, 61);
    Decoded unknown(L3::universal(98, 1, "1C 0E 91 A3 0B 02 01 05 06 06 04 00 82 71 01 07"), 1);
    EXPECT_EQ(unknown.rc, 1);
    Decoded local(L3::universal(98, 1, "1C 09 91 A3 06 02 01 05 02 01 22"), 1);
    ASSERT_EQ(local.rc, 0);
    EXPECT_EQ(local.e(0).arg_form, 2);
    EXPECT_EQ(local.e(0).value1, 0x22);
    Decoded rej(L3::universal(98, 1, "1C 0A 91 A4 07 02 02 12 34 82 01 00"), 1);
    ASSERT_EQ(rej.rc, 0);
    EXPECT_EQ(rej.e(0).component_type, 164u);
    EXPECT_EQ(rej.e(0).invoke_id, 0x1234);
    // For a reject, the tag of the problem (82) goes to operation and its contents to value1.
    EXPECT_EQ(rej.e(0).operation, 0x82u);
    EXPECT_EQ(rej.e(0).value1, 0);
}

TEST(SuppServDecode, TbctAndDChannelArguments) {
    Decoded ex(L3::universal(98, 1, "1C 19 91 A1 16 02 01 59 06 07 2A 86 48 CE 15 00 08 30 08 02 02 12 34 04 02 41 42"),
               6);
    ASSERT_EQ(ex.rc, 0);
    EXPECT_EQ(ex.e(0).operation, 8195u);
    EXPECT_EQ(ex.e(0).value1, 0x1234);
    // An optional number that is absent is reported as -1, which keeps it apart from a transmitted
    // 0. The transfer further down has both numbers, tagged 80 and 81, in value1 and value2.
    EXPECT_EQ(ex.e(0).value2, -1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ex.e(0).data), ex.e(0).data_len), "AB");
    Decoded dch(L3::universal(98, 1, "1C 13 91 A2 10 02 01 59 30 0B 06 07 2A 86 48 CE 15 00 09 04 00"), 6);
    ASSERT_EQ(dch.rc, 0);
    EXPECT_EQ(dch.e(0).operation, 8199u);
    Decoded tr(L3::universal(98, 1, "1C 15 91 A1 12 02 01 03 06 05 2B 11 66 03 02 30 06 80 01 02 81 01 05"), 6);
    ASSERT_EQ(tr.rc, 0);
    EXPECT_EQ(tr.e(0).operation, 8196u);
    EXPECT_EQ(tr.e(0).value1, 2);
    EXPECT_EQ(tr.e(0).value2, 5);
    // A D-channel id of 32 octets is malformed.
    std::string big = "1C 31 91 A2 30 02 01 59 30 2B 06 07 2A 86 48 CE 15 00 09 04 20";
    for (int i = 0; i < 32; ++i)
        big += " 41";
    EXPECT_EQ(Decoded(L3::universal(98, 1, big.c_str()), 6).rc, 5);
}

// Several codes can share a type: 5 and 6 both give 69. Type 0 does not by itself mean failure,
// because code 15 returns 0 with it while code 1 returns 6 with it, so callers have to look at the
// return code.
TEST(SuppServDecode, MessageTypesByCode) {
    struct Row {
        uint8_t code;
        int type;
    } rows[] = {{4, 7}, {3, 1}, {2, 3}, {5, 69}, {6, 69}, {8, 70}, {10, 13}, {11, 123}, {15, 0}, {58, 2}};
    for (const Row &r : rows) {
        L3 l;
        l.at(1, r.code);
        Decoded d(l, 1);
        EXPECT_EQ(d.rc, 0) << int(r.code);
        EXPECT_EQ(d.type, r.type) << int(r.code);
        EXPECT_EQ(d.rec.element_count, 0u);
    }
    L3 setup;
    setup.at(1, 1);
    Decoded d(setup, 1);
    EXPECT_EQ(d.rc, 6);
    EXPECT_EQ(d.type, 0);
    EXPECT_EQ(Decoded(setup, 7).rc, 6);
}

TEST(SuppServDecode, FacilityMustStartWithFacilityElement) {
    // Type 98 is refused as malformed when another element comes first, although a valid Facility
    // element follows. The type is already reported by then.
    Decoded d(L3::universal(98, 2, "28 03 41 42 43 1C 09 91 A1 06 02 01 59 02 01 06"), 1);
    EXPECT_EQ(d.rc, 5);
    EXPECT_EQ(d.type, 98);
    // Another carried type (NOTIFY) with a notification description.
    Decoded n(L3::universal(110, 1, "27 01 F9"), 1);
    ASSERT_EQ(n.rc, 0);
    EXPECT_EQ(n.type, 110);
    // The top bit of the octet is removed: F9 becomes 79.
    EXPECT_EQ(n.e(0).value1, 0x79);
}

// The second element is found through the length of the first: 2 + 3 octets further on. The
// channel identification is packed into value1 with the first octet highest, giving A98381, and
// the cause loses its top bit, so 90 becomes 16.
TEST(SuppServDecode, ElementsEachFromTheirOwnOctets) {
    // Channel identification of three octets, then a Cause.
    Decoded d(L3::disconnect(2, "18 03 A9 83 81 08 02 80 90"), 1);
    ASSERT_EQ(d.rc, 0);
    ASSERT_EQ(d.rec.element_count, 2u);
    EXPECT_EQ(d.e(0).ie_id, 0x18);
    EXPECT_EQ(d.e(0).value1, 0xA98381);
    EXPECT_EQ(d.e(0).data_len, 0);
    EXPECT_EQ(d.e(1).ie_id, 0x08);
    EXPECT_EQ(d.e(1).value1, 16);
    // Unknown elements keep their contents.
    Decoded o(L3::disconnect(1, "28 03 41 42 43"), 1);
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.e(0).arg_form, 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(o.e(0).data), o.e(0).data_len), "ABC");
}

// A feature number is sent seven bits to an octet, and the top bit marks the last one. B7 alone is
// 55, and 01 B6 is 1 x 128 + 54 = 182. The octet after the number ends up in value2.
TEST(SuppServDecode, NttFeatureIndication) {
    // INFO: element count at 17, elements from 104.
    L3 l;
    l.at(1, 11).at(6, 0).at(17, 1).at(104, Hex("39 02 B7 01"));
    Decoded d(l, 5);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.type, 123);
    EXPECT_EQ(d.e(0).value1, 55);
    EXPECT_EQ(d.e(0).value2, 1);
    // On ntt, 54 translates back to 55; the B-channel offset comes off first.
    l.at(6, 1).at(104, Hex("39 02 01 B6 02"));  // 182 - (1 + 1) x 32 = 118 -> not in the table: 0
    EXPECT_EQ(Decoded(l, 4).e(0).value1, 0);
    // Octet 6 is still 1 from above. B6 is the single-octet number 54, which variant 4 translates
    // to 55 and variant 5 reports as it is; this is the reverse of the coding row that sends 55 as
    // B6.
    l.at(104, Hex("39 02 B6 02"));
    EXPECT_EQ(Decoded(l, 4).e(0).value1, 55);
    EXPECT_EQ(Decoded(l, 5).e(0).value1, 54);
}

// Each component gets a record element of its own, with the element id repeated. The record can
// therefore hold more elements than the message announces, here two from one.
TEST(SuppServDecode, SeveralComponentsInOneElement) {
    Decoded d(L3::universal(98, 1, "1C 12 91 A1 06 02 01 01 02 01 06 A4 07 02 02 12 34 82 01 00"), 1);
    ASSERT_EQ(d.rc, 0);
    ASSERT_EQ(d.rec.element_count, 2u);
    EXPECT_EQ(d.e(0).operation, 6u);
    EXPECT_EQ(d.e(1).ie_id, 0x1C);
    EXPECT_EQ(d.e(1).component_type, 164u);
}

// ---- advice of charge ---------------------------------------------------------------

int16_t I16(const uint8_t *p) {
    // The values lie at fixed offsets in a byte array, so they are copied out; reading through a
    // cast pointer could break alignment and aliasing rules. The byte order is that of the host.
    int16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
uint16_t U16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

TEST(SuppServDecode, AocECurrency) {
    // invoke id 1, op 35: { { [1] { [1] "EUR", [2] { [1] -5, [2] 3 } }, [2] billing id 7 } },
    // with the specific currency one SEQUENCE further in and without it.
    for (const char *v : {"1C 20 91 A1 1D 02 01 01 02 01 23 30 15 30 13 A1 0E 81 03 45 55 52 A2 07 81 02 FF FB 82 01 "
                          "03 82 01 07",
                          "1C 1E 91 A1 1B 02 01 01 02 01 23 30 13 A1 0E 81 03 45 55 52 A2 07 81 02 FF FB 82 01 03 82 "
                          "01 07"}) {
        Decoded d(L3::disconnect(1, v), 1);
        ASSERT_EQ(d.rc, 0) << v;
        // The decoded charge is laid out at fixed offsets in data: the operation at 4, the
        // currency from 8, the signed amount at 18, the free-of-charge flag at 20, the multiplier
        // at 21 and the billing id at 23. The amount FF FB must come out as -5.
        const uint8_t *a = d.e(0).data;
        EXPECT_EQ(d.e(0).operation, 35u);
        EXPECT_EQ(d.e(0).arg_form, 6);
        uint32_t op;
        std::memcpy(&op, a + 4, 4);
        EXPECT_EQ(op, 35u);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(a + 8)), "EUR");
        EXPECT_EQ(I16(a + 18), -5);
        EXPECT_EQ(a[20], 0);
        EXPECT_EQ(a[21], 3);
        EXPECT_EQ(a[23], 7);
    }
    Decoded free_(L3::disconnect(1, "1C 0B 91 A1 08 02 01 01 02 01 23 81 00"), 1);
    ASSERT_EQ(free_.rc, 0);
    EXPECT_EQ(free_.e(0).data[20], 1);
    // The charge is in data even though data_len is 0, so a reader must go by the operation and
    // not by the length.
    EXPECT_EQ(free_.e(0).data_len, 0);
}

TEST(SuppServDecode, AocEUnitsAndFreeOfCharge) {
    Decoded u(L3::disconnect(1, "1C 16 91 A1 13 02 01 01 02 01 24 30 0B A1 06 30 04 02 02 01 2C 82 01 09"), 1);
    ASSERT_EQ(u.rc, 0);
    // For units, octet 8 is the free-of-charge flag and 9 the number of entries. The first count
    // is at 10, and the billing id at 138 leaves 128 octets in between for up to 32 entries.
    const uint8_t *a = u.e(0).data;
    EXPECT_EQ(a[8], 0);
    EXPECT_EQ(a[9], 1);
    EXPECT_EQ(U16(a + 10), 300);
    EXPECT_EQ(a[138], 9);
    Decoded na(L3::disconnect(1, "1C 11 91 A1 0E 02 01 01 02 01 24 30 06 A1 04 30 02 05 00"), 1);
    ASSERT_EQ(na.rc, 0);
    // A NULL in place of the number means the units are not available and is stored as 65535.
    EXPECT_EQ(U16(na.e(0).data + 10), 65535);
    Decoded free_(L3::disconnect(1, "1C 0B 91 A1 08 02 01 01 02 01 24 81 00"), 1);
    ASSERT_EQ(free_.rc, 0);
    EXPECT_EQ(free_.e(0).data[8], 1);
    EXPECT_EQ(free_.e(0).data[9], 0);
    EXPECT_EQ(free_.e(0).data_len, 0);
    // A units entry that is not a SEQUENCE.
    EXPECT_EQ(Decoded(L3::disconnect(1, "1C 11 91 A1 0E 02 01 01 02 01 24 30 06 A1 04 02 02 01 2C"), 1).rc, 3);
}

// ---- a BER builder for the test vectors -------------------------------------------

Bytes T(uint8_t tag, std::initializer_list<Bytes> parts) {
    Bytes content;
    for (const Bytes &p : parts)
        content.insert(content.end(), p.begin(), p.end());
    Bytes out{tag};
    // Up to 127 the length is a single octet; above that it is 81 and the number, so 200 becomes
    // 81 C8. The number is again one octet, so the content must not exceed 255.
    if (content.size() < 128) {
        out.push_back(static_cast<uint8_t>(content.size()));
    } else {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
// The braces select the list version above. Passing content bare would pick this function again
// and never return.
Bytes T(uint8_t tag, const Bytes &content) { return T(tag, {content}); }
// A Q.931 information element: its length is one octet.
Bytes Ie(uint8_t id, std::initializer_list<Bytes> parts) {
    Bytes content;
    for (const Bytes &p : parts)
        content.insert(content.end(), p.begin(), p.end());
    // There is no long form here: contents above 255 octets would be cut to the low octet of their
    // length, so callers must stay below that.
    Bytes out{id, static_cast<uint8_t>(content.size())};
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The terminating zero is left out, because the lengths are computed from the vector's size.
Bytes Text(const char *s) { return Bytes(s, s + std::strlen(s)); }
// A Facility element of one invoke component: id 1, a local operation, argument.
Bytes Invoke(uint8_t op, const Bytes &arg) {
    // The argument must already be a complete encoded element, or empty. The operation is written
    // as a one-octet INTEGER, so it has to be below 128 to stay positive.
    return Ie(0x1C, {Bytes{0x91}, T(0xA1, {Hex("02 01 01"), Bytes{0x02, 0x01, op}, arg})});
}
L3 Disconnect(uint8_t count, const Bytes &elements) {
    L3 l;
    l.at(1, 5).at(228, count).at(232, elements);
    return l;
}

// The record with a guard behind it: nothing may be written past its 15 elements.
struct Guarded {
    SuppServMessage rec;
    // Must stay directly behind rec. An octet array needs no padding in front of it, so the first
    // octet written past the record lands here.
    uint8_t guard[64];
    int type = -99;
    int rc = -99;
    Guarded(const L3 &l, int variant) {
        std::memset(&rec, 0, sizeof rec);
        // The pattern is not zero, so a stray zero is noticed as well as a stray value.
        std::memset(guard, 0xA5, sizeof guard);
        rc = smi_DecodeSuppServ(&type, &rec, &l.m, variant);
    }
    bool intact() const {
        for (uint8_t g : guard)
            if (g != 0xA5)
                return false;
        return true;
    }
};

TEST(SuppServDecode, AocSDurationEntriesKeepTheirTexts) {
    // Builds one entry: the charged item 1, then under tag A1 the currency, the amount with
    // multiplier 2, the charging type 1 and a time of length 10 and scale 1. Two entries differing
    // in currency and amount show that neither overwrites the other.
    auto entry = [](const char *currency, uint8_t amount) {
        return T(0x30, {Hex("0A 01 01"),
                        T(0xA1, {T(0x81, Text(currency)), T(0xA2, {Bytes{0x81, 0x01, amount}, Hex("82 01 02")}),
                                 Hex("83 01 01"), T(0xA4, {Hex("81 01 0A 82 01 01")})})});
    };
    Decoded d(Disconnect(1, Invoke(31, T(0x30, {entry("EUR", 5), entry("USD", 7)}))), 1);
    ASSERT_EQ(d.rc, 0);
    const uint8_t *a = d.e(0).data;
    ASSERT_EQ(a[8], 2);
    // Entries are 28 octets apart, the first at 10 and the second at 38. Within an entry the kind
    // of charge is at 2, the currency at 4 and the amount at 14.
    const uint8_t *e0 = a + 10, *e1 = a + 38;
    EXPECT_EQ(e0[0], 1);
    EXPECT_EQ(U16(e0 + 2), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(e0 + 4)), "EUR");
    EXPECT_EQ(I16(e0 + 14), 5);
    EXPECT_EQ(e0[16], 2);
    EXPECT_EQ(e0[18], 1);
    EXPECT_EQ(I16(e0 + 20), 10);
    EXPECT_EQ(e0[22], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(e1 + 4)), "USD");
    EXPECT_EQ(I16(e1 + 14), 7);
    // Free of charge and not available put 1 where the text would be.
    Decoded f(Disconnect(1, Invoke(31, T(0x30, {T(0x30, {Hex("0A 01 00 84 00")}), T(0x30, {Hex("0A 01 00 85 00")})}))),
              1);
    ASSERT_EQ(f.rc, 0);
    // The kind of charge follows the tag number: A1 gives 1, 84 gives 4 and 85 gives 5. Offsets 12
    // and 40 are the kinds of the first and second entry, 10 + 2 and 38 + 2.
    EXPECT_EQ(U16(f.e(0).data + 12), 4);
    EXPECT_EQ(f.e(0).data[14], 1);
    EXPECT_EQ(U16(f.e(0).data + 40), 5);
    // Charge not available: 05 00.
    Decoded na(Disconnect(1, Invoke(31, Hex("05 00"))), 1);
    ASSERT_EQ(na.rc, 0);
    EXPECT_EQ(na.e(0).data[0], 1);
}

// Each limit of the record or of the message refused with 5, nothing
// written outside the record, what was decoded before staying.
struct LimitCase {
    // Selects the message in LimitMessage and names the test. A name beginning with dpnss is also
    // decoded with variant 3 instead of 1.
    const char *name;
    int rc;
    uint32_t kept;  // element_count afterwards
};

L3 LimitMessage(const std::string &name) {
    // Builds the message for a table row. A name that matches no branch falls through to an
    // all-zero message, so a new row needs its branch here.
    if (name == "sixteen_elements") {
        Bytes els;
        for (int i = 0; i < 16; ++i)
            els = Cat({els, Hex("08 02 80 90")});
        return Disconnect(16, els);
    }
    if (name == "fifteen_elements")
        return Disconnect(15, Cat({Hex("08 02 80 90 08 02 80 90 08 02 80 90 08 02 80 90 08 02 80 90"),
                                   Hex("08 02 80 90 08 02 80 90 08 02 80 90 08 02 80 90 08 02 80 90"),
                                   Hex("08 02 80 90 08 02 80 90 08 02 80 90 08 02 80 90 08 02 80 90")}));
    if (name == "sixteen_components") {
        Bytes comps{0x91};
        for (int i = 0; i < 16; ++i)
            comps = Cat({comps, Hex("A4 07 02 02 12 34 82 01 00")});
        return Disconnect(1, Ie(0x1C, {comps}));
    }
    // Wraps the operation in five or six SEQUENCEs inside the invoke. Five levels are still
    // searched and the operation found; the sixth is refused.
    if (name == "six_levels" || name == "five_levels") {
        Bytes inner = Hex("02 01 06");
        for (int i = 0; i < (name == "six_levels" ? 6 : 5); ++i)
            inner = T(0x30, inner);
        return Disconnect(1, Ie(0x1C, {Bytes{0x91}, T(0xA1, {Hex("02 01 01"), inner})}));
    }
    // Each entry takes 7 octets, so nineteen make 133 and use a long-form length while eighteen
    // make 126 and do not.
    if (name == "nineteen_aocs_entries" || name == "eighteen_aocs_entries") {
        Bytes list;
        for (int i = 0; i < (name == "nineteen_aocs_entries" ? 19 : 18); ++i)
            list = Cat({list, Hex("30 05 0A 01 01 84 00")});
        return Disconnect(1, Invoke(31, T(0x30, list)));
    }
    if (name == "thirty_three_units" || name == "thirty_two_units") {
        Bytes list;
        for (int i = 0; i < (name == "thirty_three_units" ? 33 : 32); ++i)
            list = Cat({list, Hex("30 02 05 00")});
        return Disconnect(1, Invoke(36, T(0x30, {T(0xA1, list)})));
    }
    // The currency has ten octets in the record, from 8 up to the amount at 18. An eleventh
    // character would run into the amount, so it is refused.
    if (name == "currency_of_eleven")
        return Disconnect(1, Invoke(35, T(0x30, {T(0xA1, {T(0x81, Text("ABCDEFGHIJK"))})})));
    if (name == "currency_of_ten")
        return Disconnect(1, Invoke(35, T(0x30, {T(0xA1, {T(0x81, Text("ABCDEFGHIJ"))})})));
    // The element's length of 5 leaves 2 octets after 91 A1 09, but the component claims 9.
    if (name == "component_past_element")
        return Disconnect(1, Hex("1C 05 91 A1 09 02 01 01"));
    // The element and component lengths agree here; just the inner SEQUENCE, claiming 9 octets
    // where 2 are left, is out of bounds.
    if (name == "sequence_past_component")
        return Disconnect(1, Hex("1C 0A 91 A1 07 02 01 01 30 09 02 01 06"));
    if (name == "element_past_message") {
        L3 l;
        l.at(1, 3).at(408, 1).at(412, Hex("1C FF 91"));
        return l;
    }
    // Long-form lengths are accepted even where the short form would do: 81 07 for 7 and 81 01 for
    // 1.
    if (name == "long_form_lengths")
        return Disconnect(1, Hex("1C 0B 91 A1 81 07 02 81 01 01 02 01 06"));
    if (name == "invoke_id_not_integer")
        return Disconnect(1, Hex("1C 09 91 A1 06 04 01 01 02 01 06"));
    if (name == "no_profile")
        return Disconnect(1, Hex("1C 09 80 A1 06 02 01 01 02 01 06"));
    if (name == "component_tag_a5")
        return Disconnect(1, Hex("1C 09 91 A5 06 02 01 01 02 01 06"));
    // Operation 30 can be coded with this argument, as the coding table shows, but an incoming one
    // is not decoded and gives 6.
    if (name == "charging_request_argument_not_read")
        return Disconnect(1, Invoke(30, Hex("0A 01 01")));
    if (name == "empty_cause")
        return Disconnect(1, Hex("08 00"));
    // The string starts at 18, so a length of 495 would end it at 513. The length is stored low
    // octet first.
    if (name == "dpnss_string_past_message") {
        L3 l;
        const uint16_t len = 495;
        l.at(1, 9).at(16, Bytes{static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8)}).at(18, Text("\"*54#"));
        return l;
    }
    return L3();
}

// Most limits come as a pair, one row just inside and one just outside: 15 and 16 elements, 5 and
// 6 levels, 18 and 19 entries, 32 and 33 units, 10 and 11 characters. Refusals for size or bounds
// return 5, a wrong tag or profile 3, and an unsupported component or argument 6.
const LimitCase kLimits[] = {
    {"sixteen_elements", 5, 15},
    {"fifteen_elements", 0, 15},
    {"sixteen_components", 5, 14},
    {"six_levels", 5, 0},
    {"five_levels", 0, 1},
    {"nineteen_aocs_entries", 5, 0},
    {"eighteen_aocs_entries", 0, 1},
    {"thirty_three_units", 5, 0},
    {"thirty_two_units", 0, 1},
    {"currency_of_eleven", 5, 0},
    {"currency_of_ten", 0, 1},
    {"component_past_element", 5, 0},
    {"sequence_past_component", 5, 0},
    {"element_past_message", 5, 0},
    {"long_form_lengths", 0, 1},
    {"invoke_id_not_integer", 3, 0},
    {"no_profile", 3, 0},
    {"component_tag_a5", 6, 0},
    {"charging_request_argument_not_read", 6, 0},
    {"empty_cause", 5, 0},
    {"dpnss_string_past_message", 5, 0},
};

class LimitTable : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LimitTable, RefusedInsideTheRecord) {
    const LimitCase &c = GetParam();
    // Searching backwards from position 0 can match at the start alone, so this tests for a
    // prefix.
    const int variant = std::string(c.name).rfind("dpnss", 0) == 0 ? 3 : 1;
    Guarded g(LimitMessage(c.name), variant);
    EXPECT_EQ(g.rc, c.rc);
    EXPECT_EQ(g.rec.element_count, c.kept);
    EXPECT_TRUE(g.intact());
}

INSTANTIATE_TEST_SUITE_P(SuppServ, LimitTable, ::testing::ValuesIn(kLimits),
                         [](const ::testing::TestParamInfo<LimitCase> &i) { return std::string(i.param.name); });

// element_count stays 0 when the first element is refused, yet its data keeps the entries that
// fitted, with their number: 32 units at octet 9, 18 entries at octet 8.
TEST(SuppServDecode, LimitsKeepWhatWasDecoded) {
    Guarded g(LimitMessage("thirty_three_units"), 1);
    EXPECT_EQ(g.rec.elements[0].data[9], 32);
    Guarded s(LimitMessage("nineteen_aocs_entries"), 1);
    EXPECT_EQ(s.rec.elements[0].data[8], 18);
    Guarded t(LimitMessage("currency_of_ten"), 1);
    // Ten characters fill the field and leave no terminating zero, so the text is read with an
    // explicit length. The amount behind it must still be 0.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(t.rec.elements[0].data + 8), 10), "ABCDEFGHIJ");
    EXPECT_EQ(I16(t.rec.elements[0].data + 18), 0);
}

// ---- DPNSS decoding -----------------------------------------------------------------

L3 UserInfo(const std::string &text) {
    L3 l;
    // The length comes from the string's size, so the text may contain any octet. It is written
    // low octet first at 16, with the text from 18.
    const uint16_t len = static_cast<uint16_t>(text.size());
    l.at(1, 9).at(16, Bytes{static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8)});
    l.at(18, Bytes(text.begin(), text.end()));
    return l;
}

// The data is not relied on to end in a zero, so data_len sets the length.
std::string DataOf(const SuppServComponent &e) {
    return std::string(reinterpret_cast<const char *>(e.data), e.data_len);
}

TEST(SuppServDpnss, DecodesCodes) {
    Decoded d(UserInfo("\"*1#*50*123#"), 3);
    ASSERT_EQ(d.rc, 0);
    // The type is the first character of the text: a quotation mark is 34. The codes follow, each
    // starting with * and ending with #, and digits after a second * become the parameter.
    EXPECT_EQ(d.type, 34);
    ASSERT_EQ(d.rec.element_count, 2u);
    EXPECT_EQ(d.e(0).operation, 1u);
    EXPECT_EQ(d.e(1).operation, 50u);
    EXPECT_EQ(DataOf(d.e(1)), "123");

    // Type 1 brings an extra first element, operation 46, with the second octet read as signed: FE
    // is -2. The letter in 60B is dropped, an unknown code such as *99*7# is kept whole as
    // operation 500, and the last code may end without #.
    Decoded m(UserInfo(std::string("\x01\xFE*60B#*80*4#*99*7#*55", 22)), 3);
    ASSERT_EQ(m.rc, 0);
    EXPECT_EQ(m.type, 1);
    ASSERT_EQ(m.rec.element_count, 5u);
    EXPECT_EQ(m.e(0).operation, 46u);
    EXPECT_EQ(m.e(0).value1, -2);
    EXPECT_EQ(m.e(1).operation, 60u);
    EXPECT_EQ(m.e(2).operation, 80u);
    EXPECT_EQ(m.e(2).value1, 4);
    EXPECT_EQ(m.e(3).operation, 500u);
    EXPECT_EQ(DataOf(m.e(3)), "*99*7#");
    EXPECT_EQ(m.e(4).operation, 55u);

    // Digits standing between two codes, outside any *, become an element of their own with
    // operation 503.
    Decoded dg(UserInfo("\"*61#123*54#"), 3);
    ASSERT_EQ(dg.rc, 0);
    ASSERT_EQ(dg.rec.element_count, 3u);
    EXPECT_EQ(dg.e(1).operation, 503u);
    EXPECT_EQ(DataOf(dg.e(1)), "123");
    EXPECT_EQ(dg.e(2).operation, 54u);
}

// Both messages return 1 but differ in the type: code 32 leaves the caller's variable untouched,
// while code 7 sets it to -1.
TEST(SuppServDpnss, MessagesWithoutAString) {
    L3 err;
    err.at(1, 32);
    Decoded e(err, 3);
    EXPECT_EQ(e.rc, 1);
    EXPECT_EQ(e.type, -99);  // not reported
    L3 status;
    status.at(1, 7);
    Decoded s(status, 3);
    EXPECT_EQ(s.rc, 1);
    EXPECT_EQ(s.type, -1);
    // The string of a CONNECT lies at 62 (length at 60).
    L3 conn;
    conn.at(1, 4).at(60, Bytes{4, 0}).at(62, Text("\"*55"));
    Decoded c(conn, 3);
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(c.e(0).operation, 55u);
}

// The first invoke of a process carries 89: checked in a fresh process.
TEST(SuppServCounters, FirstInvokeOfAProcessIs89) {
    // The threadsafe style runs the test program again for this one test, so the counters have
    // their start values. A plain fork would inherit whatever earlier tests set through
    // SetCounters. The child reports through its exit code, 0 when the id is 89 both in the
    // request and in the octets 02 01 59 at 37.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Request r;
            r.one(161, 6);
            L4_to_L3_struct m;
            const int rc = smi_CodeSuppServ(98, &r.msg, &m, 1);
            const uint8_t *raw = reinterpret_cast<const uint8_t *>(&m);
            const bool ok = rc == 0 && r.e().invoke_id == 89 && raw[37] == 0x02 && raw[38] == 0x01 && raw[39] == 0x59;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
