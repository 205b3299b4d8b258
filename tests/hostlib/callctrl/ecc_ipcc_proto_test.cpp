// The IP call-control vocabulary (facility 19): the constants against the
// names the packet pretty-printer prints, the addressing of host modules,
// the reference scheme and the readers that take a tag in any width.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "tovk_ipcc.h"
#include "tovk_pkt.h"
#include "vocab_check.h"

namespace {

using pyrn::testing::VocabKind;

// Each row becomes a number and its name as text, with a trailing comma so that a whole list
// expands into an array initializer. The tag list passes a third argument, the type, which the
// second macro accepts and drops.
#define PYRN_ROW(n, name) {n, #name},
#define PYRN_TAG_ROW(n, name, type) {n, #name},

TEST(IpccVocabulary, AgreesWithThePrettyPrinter)
{
    // The facility number doubles as the index into the printer's table. The fatal assertion on
    // the name stops the test before another facility's tables could be compared.
    const tovk_fac_names &f = facility_list[TOVK_IPCC_FACILITY];
    ASSERT_STREQ(f.name, "IP_CC");
    VocabKind kinds[] = {
        {"event", {TOVK_IPCC_EVENTS(PYRN_ROW)}, f.event_names, f.num_events, TOVK_IPCC_NUM_EVENTS},
        {"request", {TOVK_IPCC_REQUESTS(PYRN_ROW)}, f.request_names, f.num_requests, TOVK_IPCC_NUM_REQUESTS},
        {"tag", {TOVK_IPCC_TAGS(PYRN_TAG_ROW)}, f.tag_names, f.num_tags, TOVK_IPCC_NUM_TAGS},
    };
    for (const VocabKind &k : kinds)
        pyrn::testing::ExpectVocabularyAgrees(k);
}

TEST(IpccVocabulary, TagTypesAsTheWritersUseThem)
{
    struct Row {
        uint32_t id;
        uint32_t type;
    } rows[] = {
        {IP_CC_USER_REF_TAG, IP_CC_TYPE_U32},
        {IP_CC_CALL_STATE_TAG, IP_CC_TYPE_U8},
        {IP_CC_CALLED_ADDRESS_TAG, IP_CC_TYPE_TEXT},
        {IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG, IP_CC_TYPE_U16},
        {IP_CC_FAX_MEDIA_FEATURE_TAG_TAG, IP_CC_TYPE_S16},
        {IP_CC_MEDIA_TYPE_TAG, IP_CC_TYPE_U8},
        {IP_CC_SIP_HEADER_DATA_TAG, IP_CC_TYPE_TEXT},
        {IP_CC_RETRY_NUMBER_TAG, IP_CC_TYPE_U8},
        {IP_CC_IE_COUNT_TAG, IP_CC_TYPE_NONE},
        {0, IP_CC_TYPE_NONE},
        {59, IP_CC_TYPE_NONE},
    };
    for (const Row &r : rows)
        EXPECT_EQ(tovk_ipcc_tag_type(r.id), r.type) << "tag " << r.id;
    // The composed types are pinned to their parts: text is a byte type carrying the char unit,
    // and the signed 16-bit type is a short with the signed flag.
    EXPECT_EQ(IP_CC_TYPE_TEXT, TOVK_TYPE_BYTE | TOVK_TYPE_UNIT(TOVK_UNIT_CHAR));
    EXPECT_EQ(IP_CC_TYPE_S16, TOVK_TYPE_SHORT | TOVK_TYPE_SIGNED);
}

TEST(IpccAddressing, HostModulesAndReferences)
{
    // The expected byte is the host module plus 0x80, cut to eight bits: 1 gives 0x81, 127 gives
    // 0xFF, and 128 reaches 0x100, which leaves 0x00.
    struct Row {
        uint32_t host_module;
        uint8_t module_byte;
    } rows[] = {{1, 0x81}, {9, 0x89}, {0, 0x80}, {127, 0xFF}, {128, 0x00}};
    for (const Row &r : rows) {
        const m_tovk_addr a = tovk_ipcc_host_addr(r.host_module, 3);
        EXPECT_EQ(a.mm_bFacility, 19) << r.host_module;
        EXPECT_EQ(a.mm_bChannel, 1) << r.host_module;
        EXPECT_EQ(a.mm_bModule, r.module_byte) << r.host_module;
        EXPECT_EQ(a.mm_bMachine, 3) << r.host_module;
    }
    // The port sits in the upper 16 bits and the call reference in the lower 16, so 12 and 37 pack
    // to 0x000C0025.
    const uint32_t ref = tovk_ipcc_user_ref(12, 37);
    EXPECT_EQ(ref >> 16, 12u);
    EXPECT_EQ(ref & 0xFFFF, 37u);
    EXPECT_EQ(tovk_ipcc_user_ref_port(ref), 12u);
    EXPECT_EQ(tovk_ipcc_user_ref_cref(ref), 37u);
    // the call reference keeps its 16 bits only
    EXPECT_EQ(tovk_ipcc_user_ref(10, 0x12345), (10u << 16) | 0x2345u);
}

// One command with the tag written in the given type, walked back.
uint32_t ReadBack(uint32_t id, uint32_t type, uint32_t value)
{
    unsigned char buf[64];
    args_packet pa;
    std::memset(&pa, 0, sizeof pa);
    pa.verb = TOVK_VERB_EVENT;
    pa.specifier = IP_CC_CONN_ACK_EVENT;
    pa.cmd_ptr = buf;
    // The value itself travels in the pointer argument, widened through uintptr_t first. Failures
    // return 0xDEADBEEF, which must stay out of the test rows, or a failed round trip would pass
    // as a match.
    if (TovkIntFormCmd(&pa, int(id), int(type), 0, reinterpret_cast<void *>(uintptr_t(value)), 0) < 0)
        return 0xDEADBEEF;
    // Only the buffer and its length carry over to this zeroed packet, so the id and value read
    // back must come from the encoded bytes.
    args_packet rd;
    std::memset(&rd, 0, sizeof rd);
    rd.cmd_ptr = buf;
    rd.cmd_len = pa.cmd_len;
    // The order matters: parsing prepares the packet before the first tag is fetched, and tag_id
    // is checked only once a fetch has returned 1.
    if (TovkIntParseCmd(&rd) != 0 || TovkIntGetTaggedValues(&rd) != 1 || rd.tag_id != id)
        return 0xDEADBEEF;
    return tovk_ipcc_tag_uint(&rd);
}

TEST(IpccReaders, TakeEitherWidth)
{
    // Two tags appear in two widths each, so a reader that assumed one fixed width per id would be
    // caught. 0xFFFFFFFE needs all 32 bits; cut to 16 it would come back as 0xFFFE.
    struct Row {
        uint32_t id;
        uint32_t type;
        uint32_t value;
    } rows[] = {
        {IP_CC_FAX_PASSTHROUGH_TAG, IP_CC_TYPE_U8, 2},   // SETUP, CONNECT
        {IP_CC_FAX_PASSTHROUGH_TAG, IP_CC_TYPE_U16, 2},  // RING_DETECT
        {IP_CC_MEDIA_TYPE_TAG, IP_CC_TYPE_U8, IP_CC_MEDIA_T38},   // NEGOTIATE_MEDIA
        {IP_CC_MEDIA_TYPE_TAG, IP_CC_TYPE_U32, IP_CC_MEDIA_RTP},  // CONN_ACK, MEDIA_NEGOTIATED
        {IP_CC_HOST_STATUS_NOTIFY_TYPE_TAG, IP_CC_TYPE_U16, 1},
        {IP_CC_STACK_REF_TAG, IP_CC_TYPE_U32, 0xFFFFFFFE},
    };
    for (const Row &r : rows)
        EXPECT_EQ(ReadBack(r.id, r.type, r.value), r.value) << "tag " << r.id << " type " << r.type;
}

}  // namespace
