// The T.38 coders: the bit forms of both syntaxes, every enumeration both
// ways, the cross-reading of v8_ansam, the heap limits of a decode and a
// seeded truncation loop over random packets.
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "asn1rt.h"
#include "t38_coder.h"

namespace {

// Packets built by hand or at random are encoded with the 1998 and 2002 coders, then compared
// octet for octet or decoded again and checked field by field. Ctx ties an RtContext to a caller's
// buffer for either direction, encode_ifp wraps the encoding half, and datagram writes UDPTL
// octets by hand where the decoder alone is under test. The environment calls zqasn_init_channels
// once, before the first test runs. Decoded packets are inspected while their Ctx is still in
// scope, and the last test checks the printed form instead of the coding.
struct PoolEnv : ::testing::Environment {
    void SetUp() override { ASSERT_EQ(zqasn_init_channels(1), 0); }
};
// The namespace-scope initializer registers the environment before main runs the tests. GoogleTest
// takes ownership of the object, so it must not be deleted here.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new PoolEnv);

// Scope-bound context over a buffer it does not own, so the buffer has to outlive it. In this file
// inPlace is set for decoding and left off for encoding.
struct Ctx {
    RtContext c;
    explicit Ctx(uint8_t *buf, uint32_t size, bool inPlace = false)
    {
        // EXPECT rather than ASSERT, because a fatal assertion expands to a return statement that
        // a constructor cannot hold.
        EXPECT_EQ(rtInitContext(&c), 0);
        EXPECT_EQ(pu_setBuffer(&c, buf, size, 1), 0);
        if (inPlace)
            c.flags |= RT_FLAG_INPLACE;
    }
    ~Ctx() { rtFreeContext(&c); }
};

// Encodes into a local buffer and copies out the octets that pe_GetMsgPtr counts. A failed encode
// gives an empty vector, with the status in rc if the caller passed one. The largest packets built
// here, four fields of 200 octets, fit the 1088.
std::vector<uint8_t> encode_ifp(const T38Coder *coder, IFPPacket *p, int *rc = nullptr)
{
    uint8_t buf[1088];
    Ctx x(buf, sizeof buf);
    int r = coder->encodeIfp(&x.c, p);
    if (rc)
        *rc = r;
    uint32_t n = 0;
    pe_GetMsgPtr(&x.c, &n);
    return r == 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>();
}

// Message choice 1 is the indicator and u its enumeration value. The zeroed rest leaves the data
// field marked absent.
IFPPacket indicator(uint32_t v)
{
    IFPPacket p = {};
    p.type_of_msg.t = 1;
    p.type_of_msg.u = v;
    return p;
}

TEST(T38Coder, CngIsOneOctetInBothSyntaxes)
{
    for (const T38Coder *c : {t38_1998, t38_2002}) {
        IFPPacket p = indicator(T30_IND_CNG);
        // The bits are 0 for no data field, 0 for the indicator choice, 0 for a root value and
        // 0001 for the index, then one padding bit: 0000 0010, or 0x02.
        EXPECT_EQ(encode_ifp(c, &p), std::vector<uint8_t>{0x02});
    }
}

TEST(T38Coder, V8AnsamFormsAndTheirCrossReading)
{
    IFPPacket p = indicator(T30_IND_V8_ANSAM);
    // Both forms set the extension bit and follow it with seven bits. The 2002 coder counts from
    // the first extension value and sends 0, while the 1998 coder sends the whole value, 16.
    std::vector<uint8_t> e02 = encode_ifp(t38_2002, &p), e98 = encode_ifp(t38_1998, &p);
    EXPECT_EQ(e02, (std::vector<uint8_t>{0x20, 0x00})); // 0 0 1 0000000
    EXPECT_EQ(e98, (std::vector<uint8_t>{0x24, 0x00})); // 0 0 1 0010000
    struct Case {
        const T38Coder *decoder;
        std::vector<uint8_t> in;
        // The crossing is not symmetric. The 2002 decoder takes an index of 16 for v8_ansam too,
        // but the 1998 decoder reads the 2002 form's index 0 as plain indicator 0.
        uint32_t want;
    } cases[] = {{t38_2002, e02, 16}, {t38_1998, e98, 16}, {t38_2002, e98, 16}, {t38_1998, e02, 0}};
    for (Case &t : cases) {
        Ctx x(t.in.data(), uint32_t(t.in.size()), true);
        IFPPacket d = {};
        ASSERT_EQ(t.decoder->decodeIfp(&x.c, &d), 0);
        EXPECT_EQ(d.type_of_msg.u, t.want);
    }
}

TEST(T38Coder, EveryEnumerationRoundTripsInBothSyntaxes)
{
    struct Kind {
        uint32_t t; // 1 indicator, 2 data, 3 field type
        uint32_t count98, count02;
    } kinds[] = {{1, T30_IND_COUNT, T30_IND_COUNT}, {2, T30_DATA_COUNT, T30_DATA_COUNT}, {3, 8, T38FT_COUNT}};
    const uint8_t octet[] = {0x5A};
    for (const Kind &k : kinds)
        for (const T38Coder *c : {t38_1998, t38_2002}) {
            // Only the field types differ in number between the syntaxes, so 1998 stops at 8 of
            // them and 2002 runs to T38FT_COUNT.
            uint32_t count = c == t38_1998 ? k.count98 : k.count02;
            for (uint32_t v = 0; v < count; v++) {
                IFPPacket p = {};
                T38FieldItem item = {};
                // A field type travels only inside a data-field element, so this kind needs a data
                // message, a present data field and one element. The other two kinds are complete
                // with the message type alone.
                if (k.t == 3) {
                    p.type_of_msg = {2, 0};
                    p.m.data_fieldPresent = 1;
                    item.value.field_type = v;
                    item.value.m.field_dataPresent = 1;
                    item.value.field_data = {1, octet};
                    rtDListInit(&p.data_field);
                    rtDListAppendNode(nullptr, &p.data_field, &item.value);
                } else {
                    p.type_of_msg = {k.t, v};
                }
                // Starts at a value that is not success, so the check below passes only if
                // encode_ifp really stored a 0.
                int rc = -100;
                std::vector<uint8_t> e = encode_ifp(c, &p, &rc);
                ASSERT_EQ(rc, 0) << k.t << " " << v;
                Ctx x(e.data(), uint32_t(e.size()), true);
                IFPPacket d = {};
                ASSERT_EQ(c->decodeIfp(&x.c, &d), 0) << k.t << " " << v;
                if (k.t == 3) {
                    ASSERT_EQ(d.data_field.count, 1u);
                    const Data_Field_element *de = static_cast<const Data_Field_element *>(d.data_field.head->data);
                    EXPECT_EQ(de->field_type, v);
                    ASSERT_EQ(de->field_data.numocts, 1u);
                    EXPECT_EQ(de->field_data.data[0], 0x5A);
                } else {
                    EXPECT_EQ(d.type_of_msg.t, k.t);
                    EXPECT_EQ(d.type_of_msg.u, v);
                }
            }
        }
    // The 1998 syntax has no cm_message; the 2002 one sends it as bit 1, index 0.
    IFPPacket p = {};
    p.type_of_msg = {2, 9};
    p.m.data_fieldPresent = 1;
    T38FieldItem item = {};
    item.value.field_type = T38FT_CM_MESSAGE;
    rtDListAppendNode(nullptr, &p.data_field, &item.value);
    int rc = 0;
    encode_ifp(t38_1998, &p, &rc);
    EXPECT_EQ(rc, RT_ERR_INVENUM);
}

TEST(T38Coder, ElementOfOneOctetAndTheUdptlPacket)
{
    uint8_t buf[64];
    {
        Ctx x(buf, sizeof buf);
        const uint8_t ab = 0xAB;
        Data_Field_element e = {};
        e.m.field_dataPresent = 1;
        e.field_data = {1, &ab};
        ASSERT_EQ(asn02E_Data_Field_element(&x.c, &e), 0);
        uint32_t n = 0;
        pe_GetMsgPtr(&x.c, &n);
        // present bit and hdlc_data (1 000 0000), the length 1 as 00 00, the octet.
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), (std::vector<uint8_t>{0x80, 0x00, 0x00, 0xAB}));
        // The length goes out less one, as the 00 00 for one octet shows, so an empty field has no
        // encoding and must be refused. Only the status matters here, as the context already holds
        // the first element.
        e.field_data.numocts = 0;
        EXPECT_EQ(asn02E_Data_Field_element(&x.c, &e), RT_ERR_CONSVIO);
    }
    for (const T38Coder *c : {t38_1998, t38_2002}) {
        Ctx x(buf, sizeof buf);
        const uint8_t ifp[3] = {1, 2, 3};
        // The packet holds a pointer to its list of secondaries, so having none still takes an
        // initialized, empty list.
        RtDList none;
        rtDListInit(&none);
        UDPTLPacket u = {};
        u.seq_number = 0x1234;
        u.primary_ifp_packet = {3, ifp};
        u.error_recovery.t = 1;
        u.error_recovery.u.secondary_ifp_packets = &none;
        ASSERT_EQ(c->encodeUdptl(&x.c, &u), 0);
        uint32_t n = 0;
        pe_GetMsgPtr(&x.c, &n);
        // Sequence number 12 34, length 3 and the primary's octets, then 00 for the choice of
        // secondaries and 00 for their count.
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + n),
                  (std::vector<uint8_t>{0x12, 0x34, 0x03, 1, 2, 3, 0x00, 0x00}));
        // Choice 1 is the secondaries and 2 the FEC data, so 3 names no alternative.
        u.error_recovery.t = 3;
        EXPECT_EQ(c->encodeUdptl(&x.c, &u), RT_ERR_INVOPT);
    }
}

TEST(T38Coder, NoneRefusesEverything)
{
    UDPTLPacket u = {};
    IFPPacket p = {};
    // The null context shows that these entries must return their status without touching it.
    EXPECT_EQ(t38_none->encodeUdptl(nullptr, &u), RT_ERR_NOCODER);
    EXPECT_EQ(t38_none->decodeUdptl(nullptr, &u), RT_ERR_NOCODER);
    EXPECT_EQ(t38_none->encodeIfp(nullptr, &p), RT_ERR_NOCODER);
    EXPECT_EQ(t38_none->decodeIfp(nullptr, &p), RT_ERR_NOCODER);
    EXPECT_EQ(t38_coder_of_version(0), t38_1998);
    EXPECT_EQ(t38_coder_of_version(3), t38_2002);
    EXPECT_EQ(t38_coder_of_version(4), t38_none);
}

// A datagram with n secondary IFPs of one octet each, or n FEC strings.
std::vector<uint8_t> datagram(uint32_t n, bool fec)
{
    // Sequence number 7, then a primary IFP of length 1 whose octet, 0x02, is the CNG indicator of
    // the first test.
    std::vector<uint8_t> d = {0x00, 0x07, 0x01, 0x02};
    if (fec) {
        d.push_back(0x80); // choice bit 1 (fec_info)
        d.insert(d.end(), {0x01, 0x03, uint8_t(n)});
    } else {
        d.push_back(0x00);
        // One octet holds the count as long as it stays below 128; the largest count used here is
        // 63. With n = 2 the tail is 00 02 01 00 01 01.
        d.push_back(uint8_t(n));
    }
    for (uint32_t i = 0; i < n; i++)
        d.insert(d.end(), {0x01, uint8_t(i)});
    return d;
}

TEST(T38Coder, DecodeHeapLimitsArePinned)
{
    struct Case {
        uint32_t n;
        bool fec;
        // Each limit is pinned from both sides: 24 secondaries decode and 25 do not, 62 FEC
        // strings decode and 63 do not. Changing the decode heap or the size of what is allocated
        // from it moves these numbers.
        int rc;
    } cases[] = {{24, false, 0}, {25, false, RT_ERR_NOMEM}, {62, true, 0}, {63, true, RT_ERR_NOMEM}};
    for (const Case &t : cases)
        for (const T38Coder *c : {t38_1998, t38_2002}) {
            std::vector<uint8_t> d = datagram(t.n, t.fec);
            Ctx x(d.data(), uint32_t(d.size()), true);
            UDPTLPacket u = {};
            EXPECT_EQ(c->decodeUdptl(&x.c, &u), t.rc) << t.n << (t.fec ? " fec" : " secondaries");
            if (t.rc == 0 && !t.fec)
                EXPECT_EQ(u.error_recovery.u.secondary_ifp_packets->count, t.n);
            if (t.rc == 0 && t.fec)
                EXPECT_EQ(u.error_recovery.u.fec_info->fec_data.n, t.n);
        }
    // Data-field elements: at least 18 fit; the first that does not gives -12.
    uint32_t most = 0;
    for (uint32_t n = 1; n < 40; n++) {
        // Data field present, t30_data v21, then n elements without data.
        std::vector<uint8_t> d = {0xC0, uint8_t(n)};
        for (uint32_t i = 0; i < n; i++)
            d.push_back(0x00); // element without data, hdlc_data
        Ctx x(d.data(), uint32_t(d.size()), true);
        IFPPacket p = {};
        int rc = asn02D_IFPPacket(&x.c, &p);
        if (rc == RT_ERR_NOMEM)
            break;
        ASSERT_EQ(rc, 0) << n;
        most = n;
    }
    EXPECT_GE(most, 18u);
    // The loop ends at 39, so most would be 39 if the heap never ran out. Staying below that
    // proves the limit was reached.
    EXPECT_LT(most, 39u);
}

// Random but valid IFP and UDPTL packets, encoded and then decoded from
// every shorter prefix: a cut encoding ends in a clean status.
TEST(T38Coder, TruncatedEncodingsEndCleanly)
{
    // The fixed seed gives the same packets on each run. An added or removed draw changes all the
    // packets after it.
    std::mt19937 rng(4711);
    uint8_t data[300];
    for (auto &b : data)
        b = uint8_t(rng());
    for (int round = 0; round < 300; round++) {
        const T38Coder *c = round % 2 ? t38_2002 : t38_1998;
        IFPPacket p = {};
        T38FieldItem items[4] = {};
        p.type_of_msg.t = 1 + rng() % 2;
        p.type_of_msg.u = p.type_of_msg.t == 1 ? rng() % 23 : rng() % 15;
        if (rng() % 2) {
            p.m.data_fieldPresent = 1;
            uint32_t n = 1 + rng() % 4;
            for (uint32_t i = 0; i < n; i++) {
                // The range follows the coder, since the 1998 syntax refuses the field types from
                // 8 up.
                items[i].value.field_type = rng() % (c == t38_1998 ? 8 : 12);
                items[i].value.m.field_dataPresent = rng() % 3 != 0;
                // Lengths run from 1 to 200: never 0, which the encoder rejects, and always within
                // the 300 octets that the fields share.
                items[i].value.field_data = {1 + uint32_t(rng() % 200), data};
                rtDListAppendNode(nullptr, &p.data_field, &items[i].value);
            }
        }
        int rc = 0;
        std::vector<uint8_t> ifp = encode_ifp(c, &p, &rc);
        ASSERT_EQ(rc, 0);
        // The IFP with up to three earlier copies of itself in a datagram.
        uint8_t dgram[1500];
        uint32_t dlen = 0;
        {
            Ctx x(dgram, sizeof dgram);
            RtDList sec;
            rtDListInit(&sec);
            T38OctStrItem s[3];
            uint32_t k = rng() % 4;
            // Each copy is allowed 3 octets beyond its own size, and the 1400 leaves room in dgram
            // for the header. An IFP of 400 octets drawn with k = 3 needs 4 * 403 = 1612, so k
            // drops to 2, where 3 * 403 = 1209 fits.
            while (k && (k + 1) * (ifp.size() + 3) > 1400)
                k--; // what a datagram holds
            for (uint32_t i = 0; i < k; i++) {
                s[i].value = {uint32_t(ifp.size()), ifp.data()};
                rtDListAppendNode(nullptr, &sec, &s[i].value);
            }
            UDPTLPacket u = {};
            u.seq_number = uint16_t(rng());
            u.primary_ifp_packet = {uint32_t(ifp.size()), ifp.data()};
            u.error_recovery.t = 1;
            u.error_recovery.u.secondary_ifp_packets = &sec;
            ASSERT_EQ(c->encodeUdptl(&x.c, &u), 0);
            pe_GetMsgPtr(&x.c, &dlen);
        }
        // The bound is inclusive so that the last pass decodes the whole packet and must succeed.
        // Each shorter prefix must give one of the listed errors; a 0 there would mean the decoder
        // accepted a packet with its end missing.
        for (uint32_t cut = 0; cut <= ifp.size(); cut++) {
            // The copy holds just the octets before the cut, so the rest of the encoding does not
            // lie behind it for the decoder to pick up.
            std::vector<uint8_t> in(ifp.begin(), ifp.begin() + cut);
            in.reserve(1); // a buffer even when empty
            Ctx x(in.data(), cut, true);
            IFPPacket d = {};
            int r = c->decodeIfp(&x.c, &d);
            if (cut == ifp.size())
                EXPECT_EQ(r, 0);
            else
                EXPECT_TRUE(r == -2 || r == -12 || r == -23 || r == -33) << r << " at " << cut;
        }
        // The same sweep over the datagram puts cuts in the sequence number, the primary, the
        // count and the secondaries.
        for (uint32_t cut = 0; cut <= dlen; cut++) {
            std::vector<uint8_t> in(dgram, dgram + cut);
            in.reserve(1);
            Ctx x(in.data(), cut, true);
            UDPTLPacket d = {};
            int r = c->decodeUdptl(&x.c, &d);
            if (cut == dlen)
                EXPECT_EQ(r, 0);
            else
                EXPECT_TRUE(r == -2 || r == -12 || r == -23 || r == -33) << r << " at " << cut;
        }
    }
}

TEST(T38Print, IfpFieldsByName)
{
    const uint8_t two[2] = {0xFF, 0x13};
    IFPPacket p = {};
    p.type_of_msg = {2, 0};
    p.m.data_fieldPresent = 1;
    T38FieldItem item = {};
    item.value.m.field_dataPresent = 1;
    item.value.field_type = T38FT_HDLC_FCS_OK_SIG_END;
    item.value.field_data = {2, two};
    rtDListAppendNode(nullptr, &p.data_field, &item.value);
    testing::internal::CaptureStdout();
    asn1Print_IFPPacket("ifp", &p);
    // No indicator has the value 99, so the printer has to fall back to the number.
    uint32_t unknown = 99;
    asn1Print_Type_of_msg_t30_indicator("x", &unknown);
    std::string out = testing::internal::GetCapturedStdout();
    // Each line is searched for on its own, so the order and any further output stay free. The
    // closing newline pins the whole value: a count of 10 would not pass for 1.
    EXPECT_NE(out.find("ifp.m.data_fieldPresent = 1\n"), std::string::npos);
    EXPECT_NE(out.find("ifp.type_of_msg.u.t30_data = v21\n"), std::string::npos);
    EXPECT_NE(out.find("ifp.data_field.count = 1\n"), std::string::npos);
    EXPECT_NE(out.find("ifp.data_field.elem[0].field_type = hdlc_fcs_OK_sig_end\n"), std::string::npos);
    EXPECT_NE(out.find("ifp.data_field.elem[0].field_data.numocts = 2\n"), std::string::npos);
    EXPECT_NE(out.find("x = 99\n"), std::string::npos);
}

} // namespace
