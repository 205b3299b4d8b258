// The T.38 SDP attributes (T.38 Annex D, RFC 4612) of an image
// description: the value tables, the bit-rate rounding, reading and
// writing the attributes, the answer to a remote offer and the check of a
// remote answer, each with IAF off and on, and the equality of two
// descriptions' attributes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host_call_record.h"
#include "host_media_controller.h"
#include "host_util.h"

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Builds an image description over UDPTL with the one format t38, which is what the writing of
// attributes requires, and copies the given attributes in their order. An empty list gives a blank
// description for an answer to be written into.
std::unique_ptr<CIPI_single_offer> image(const Params &params)
{
    std::unique_ptr<CIPI_single_offer> d(new CIPI_single_offer);
    // Plain new leaves the members of a simple struct unset, so the fill makes every attribute
    // slot that is not written below an empty string.
    std::memset(d.get(), 0, sizeof *d);
    std::snprintf(d->media_class, sizeof d->media_class, "%s", "image");
    d->transport = CIPI_TRANSPORT_UDPTL;
    d->format_count = 1;
    std::snprintf(d->formats[0].name, sizeof d->formats[0].name, "%s", "t38");
    d->parameter_count = int32_t(params.size());
    for (size_t i = 0; i < params.size() && i < 15; ++i) {
        // Name and value are cut to 49 characters, leaving the last of the 50 bytes for the NUL.
        std::snprintf(d->parameters[i].name, 50, "%s", params[i].first.c_str());
        std::snprintf(d->parameters[i].value, 50, "%s", params[i].second.c_str());
    }
    return d;
}

// The local settings that the tests start from and then vary. Several fields are table indexes:
// rate 13 is 33600, rate management 9 is transferredTCF and error correction 6 is
// t38UDPRedundancy. The two datagram limits differ (400 and 270) so that a check can tell which of
// them was used. The literal_values switch for IAF stays 0 from the empty braces until a test sets
// it.
QZxT38Info configured()
{
    QZxT38Info c{};
    c.t38_fax_version = 3;
    c.t38_max_bit_rate = 13;
    c.t38_fax_fill_bit_removal = 1;
    c.t38_fax_transcoding_MMR = 0;
    c.t38_fax_transcoding_JBIG = 0;
    c.t38_fax_rate_management = 9;
    c.t38_fax_max_buffer = 200;
    c.t38_fax_udp_EC = 6;
    c.t38_fax_max_datagram_send = 400;
    c.t38_fax_max_datagram_iaf = 270;
    c.literal_bit_rate = 2400000;
    return c;
}

// Text is turned into the index of the highest table rate not above it: 9601 gives 3 (9600), and
// 31199 gives 11 where 31200 gives 12. Zero, an empty text or one without a number gives the top
// index 13, while a negative rate or one below the first step, such as 2399, gives 0. Text after
// the digits is ignored.
TEST(T38Params, BitRatesRoundDownToTheTable)
{
    struct Case {
        const char *text;
        int value;
    } cases[] = {
        {"9601", 3},  {"9600", 3},    {"0", 13},        {"x", 13},     {"", 13},       {"100", 0},
        {"2399", 0},  {"14000", 4},   {"40000", 13},    {"33600", 13}, {"31199", 11},  {"31200", 12},
        {"33599", 12}, {"-5", 0},     {"99999999999999", 13}, {" 4800", 1}, {"4800bps", 1},
    };
    for (const Case &k : cases)
        EXPECT_EQ(GetT38FaxMaxBitRate(k.text), k.value) << '"' << k.text << '"';
    // The overload taking an int goes the other way, from index to text; 14 is one past the last
    // index and yields a fixed word rather than a read beyond the table.
    EXPECT_STREQ(GetT38FaxMaxBitRate(5), "14400");
    EXPECT_STREQ(GetT38FaxMaxBitRate(14), "Unknown");
    // Names match whatever their letter case, but only as a whole: t38UDPFEC2 is not taken for
    // t38UDPFEC and gives -1.
    EXPECT_EQ(GetT38FaxRateManagement("TRANSFERREDtcf"), 9);
    EXPECT_EQ(GetT38FaxUdpEC("t38udpfec"), 7);
    EXPECT_EQ(GetT38FaxUdpEC("t38UDPFEC2"), -1);
    EXPECT_STREQ(GetT38FaxUdpEC(6), "t38UDPRedundancy");
    EXPECT_FALSE(VerifyT38FaxIAFMaxBitRate(14399));
    EXPECT_TRUE(VerifyT38FaxIAFMaxBitRate(2400000));
    // 65536 is the first value that no longer fits in 16 bits.
    EXPECT_FALSE(VerifyT38FaxMaxDatagramSend(65536));
    // numbers saturate rather than wrap
    EXPECT_EQ(ReadSdpNumber("4294967297"), INT32_MAX);
    EXPECT_EQ(ReadSdpNumber("-99999999999"), INT32_MIN);
    // Reading stops at the first character that is not a digit and keeps the number before it.
    EXPECT_EQ(ReadSdpNumber("12ab"), 12);
}

TEST(T38Params, AttributesAreReadAndWrittenByTheirNames)
{
    // The first name is all in lower case to show that attribute names are matched without regard
    // to case. T38FaxTranscodingMMR is left out on purpose.
    auto d = image({{"t38faxversion", "2"},
                    {"T38MaxBitRate", "14400"},
                    {"T38FaxFillBitRemoval", ""},
                    {"T38FaxRateManagement", "localTCF"},
                    {"T38FaxMaxBuffer", "1000"},
                    {"T38FaxMaxDatagram", "99999999999"},
                    {"T38FaxUdpEC", "t38UDPFEC"}});
    QZxT38Info info = configured();
    // Set to 1 beforehand, so the 0 expected below can only come from the attribute being absent
    // and not from the starting value.
    info.t38_fax_transcoding_MMR = 1;
    CHostMediaController::ConvertMediaOfferToT38Params(&info, d.get());
    EXPECT_EQ(info.t38_fax_version, 2);
    EXPECT_EQ(info.t38_max_bit_rate, 5);
    // One attribute feeds two fields: the table index 5 for the plain rules and the number 14400
    // itself for the IAF rules.
    EXPECT_EQ(info.literal_bit_rate, 14400);
    EXPECT_EQ(info.t38_fax_fill_bit_removal, 1) << "present with any value";
    EXPECT_EQ(info.t38_fax_transcoding_MMR, 0) << "absent";
    EXPECT_EQ(info.t38_fax_rate_management, 8);
    EXPECT_EQ(info.t38_fax_max_buffer, 1000);
    EXPECT_EQ(info.t38_fax_max_datagram_send, INT32_MAX);
    // The single datagram attribute likewise fills both the plain and the IAF limit, each
    // saturated from 99999999999.
    EXPECT_EQ(info.t38_fax_max_datagram_iaf, INT32_MAX);
    EXPECT_EQ(info.t38_fax_udp_EC, 7);
    // a value that fills its field without a NUL is read within it
    std::memset(d->parameters[4].value, '7', 50);
    // Entry 4 is T38FaxMaxBuffer. Fifty sevens leave no terminator, so a reader that trusted one
    // would run past the field; read within bounds, the number is far too large and saturates.
    CHostMediaController::ConvertMediaOfferToT38Params(&info, d.get());
    EXPECT_EQ(info.t38_fax_max_buffer, INT32_MAX);

    CHostMediaController hmc(nullptr);
    // Here rate is a table index and iaf the literal_values switch, while the last two members are
    // the texts expected in the output. Without IAF, version 2 turns index 13 into 14400. With IAF
    // the literal 2400000 and the IAF datagram 270 are written, and the cap does not apply even at
    // version 0.
    struct Write {
        const char *what;
        int32_t version, rate, iaf;
        const char *bit_rate, *datagram;
    } writes[] = {
        {"version 3", 3, 13, 0, "33600", "400"},
        {"version 2 caps the rate", 2, 13, 0, "14400", "400"},
        {"IAF", 0, 13, 1, "2400000", "270"},
    };
    for (const Write &k : writes) {
        SCOPED_TRACE(k.what);
        QZxT38Info c = configured();
        c.t38_fax_version = k.version;
        c.t38_max_bit_rate = k.rate;
        c.literal_values = k.iaf;
        auto out = image({});
        hmc.ConvertT38ParamsToMediaOffer(out.get(), &c);
        // The order and spelling matter as well as the values, since the entries are compared by
        // position. Options that are off are written as false and not left out.
        const Params want = {{"T38FaxVersion", std::to_string(k.version)},
                             {"T38MaxBitRate", k.bit_rate},
                             {"T38FaxFillBitRemoval", "true"},
                             {"T38FaxTranscodingMMR", "false"},
                             {"T38FaxTranscodingJBIG", "false"},
                             {"T38FaxRateManagement", "transferredTCF"},
                             {"T38FaxMaxBuffer", "200"},
                             {"T38FaxMaxDatagram", k.datagram},
                             {"T38FaxUdpEC", "t38UDPRedundancy"}};
        // An assertion that ends the test, because the loop below reads nine entries.
        ASSERT_EQ(out->parameter_count, 9);
        for (size_t i = 0; i < want.size(); ++i) {
            // The entry is a char array and the wanted side a std::string, so this compares the
            // text and not addresses.
            EXPECT_EQ(out->parameters[i].name, want[i].first);
            EXPECT_EQ(out->parameters[i].value, want[i].second) << want[i].first;
        }
        EXPECT_EQ(c.t38_max_bit_rate, k.rate) << "the settings stay";
    }
    // only an image description over UDPTL with t38 takes them
    auto audio = image({});
    // Only the class is changed; transport and format still fit, so the class alone must keep the
    // attributes out.
    std::snprintf(audio->media_class, sizeof audio->media_class, "%s", "audio");
    hmc.ConvertT38ParamsToMediaOffer(audio.get(), &info);
    EXPECT_EQ(audio->parameter_count, 0);
    EXPECT_TRUE(CHostMediaController::VerifyMediaForImage(image({}).get()));
}

// The answer to a remote offer: each attribute's rule, IAF off and on.
TEST(T38Params, TheAnswerToAnOfferTakesTheLesserOrTheConfiguredValue)
{
    CHostMediaController hmc(nullptr);
    // The conf function alters the local settings before the offer is read, with null leaving them
    // as configured() gives them; check looks at the settings that result.
    struct Case {
        const char *what;
        bool iaf;
        Params remote;
        void (*conf)(QZxT38Info *);
        void (*check)(const QZxT38Info &);
    } cases[] = {
        {"version 3 at 33600 against version 0", false, {{"T38FaxVersion", "3"}, {"T38MaxBitRate", "33600"}},
         [](QZxT38Info *c) { c->t38_fax_version = 0; },
         [](const QZxT38Info &w) { EXPECT_EQ(w.t38_fax_version, 0); EXPECT_EQ(w.t38_max_bit_rate, 5); }},
        {"a version out of range", false, {{"T38FaxVersion", "7"}}, nullptr,
         [](const QZxT38Info &w) { EXPECT_EQ(w.t38_fax_version, 3); }},
        {"a lower version and rate win", false, {{"T38FaxVersion", "3"}, {"T38MaxBitRate", "9600"}}, nullptr,
         [](const QZxT38Info &w) { EXPECT_EQ(w.t38_fax_version, 3); EXPECT_EQ(w.t38_max_bit_rate, 3); }},
        {"localTCF and FEC", false, {{"T38FaxRateManagement", "localTCF"}, {"T38FaxUdpEC", "t38UDPFEC"}}, nullptr,
         [](const QZxT38Info &w) { EXPECT_EQ(w.t38_fax_rate_management, 9); EXPECT_EQ(w.t38_fax_udp_EC, 6); }},
        {"unknown rate management and EC", false, {{"T38FaxRateManagement", "x"}, {"T38FaxUdpEC", "y"}}, nullptr,
         [](const QZxT38Info &w) { EXPECT_EQ(w.t38_fax_rate_management, 9); EXPECT_EQ(w.t38_fax_udp_EC, 6); }},
        {"options both sides have", false, {{"T38FaxFillBitRemoval", "1"}, {"T38FaxTranscodingMMR", "1"}}, nullptr,
         [](const QZxT38Info &w) {
             // Fill bit removal is offered and configured, so it stays on. MMR is offered but off
             // locally, and JBIG is neither, so both end at 0.
             EXPECT_EQ(w.t38_fax_fill_bit_removal, 1); EXPECT_EQ(w.t38_fax_transcoding_MMR, 0);
             EXPECT_EQ(w.t38_fax_transcoding_JBIG, 0);
         }},
        {"buffer and datagrams", false, {{"T38FaxMaxBuffer", "5000"}, {"T38FaxMaxDatagram", "500"}}, nullptr,
         [](const QZxT38Info &w) {
             // The lesser of 5000 and 200 and of 500 and 400 wins. The IAF limit, which reading
             // the offer had set to 500, is back at the configured 270 because IAF is off.
             EXPECT_EQ(w.t38_fax_max_buffer, 200); EXPECT_EQ(w.t38_fax_max_datagram_send, 400);
             EXPECT_EQ(w.t38_fax_max_datagram_iaf, 270);
         }},
        {"a smaller datagram", false, {{"T38FaxMaxDatagram", "300"}}, nullptr,
         [](const QZxT38Info &w) { EXPECT_EQ(w.t38_fax_max_datagram_send, 300); }},
        {"a datagram of 0", false, {{"T38FaxMaxDatagram", "0"}}, nullptr,
         [](const QZxT38Info &w) { EXPECT_EQ(w.t38_fax_max_datagram_send, 400); }},
        {"IAF: a rate within the range", true, {{"T38MaxBitRate", "100000"}, {"T38FaxMaxDatagram", "200"}}, nullptr,
         [](const QZxT38Info &w) {
             EXPECT_EQ(w.literal_bit_rate, 100000); EXPECT_EQ(w.t38_fax_max_datagram_iaf, 200);
             EXPECT_EQ(w.t38_max_bit_rate, 13) << "the table rate is not the IAF rule's";
         }},
        {"IAF: a rate below the range", true, {{"T38MaxBitRate", "9600"}}, nullptr,
         [](const QZxT38Info &w) { EXPECT_EQ(w.literal_bit_rate, 2400000); }},
        {"IAF: a rate above the configured", true, {{"T38MaxBitRate", "3000000"}, {"T38FaxMaxDatagram", "900"}},
         nullptr,
         [](const QZxT38Info &w) {
             // 3000000 comes down to the configured 2400000 and 900 to 270.
             EXPECT_EQ(w.literal_bit_rate, 2400000); EXPECT_EQ(w.t38_fax_max_datagram_iaf, 270);
             EXPECT_EQ(w.t38_fax_max_datagram_send, 900) << "the plain datagram is not the IAF rule's";
         }},
        {"IAF: a version 2 call keeps its IAF rate", true, {{"T38FaxVersion", "2"}, {"T38MaxBitRate", "33600"}},
         nullptr, [](const QZxT38Info &w) { EXPECT_EQ(w.t38_max_bit_rate, 13); }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        QZxT38Info conf = configured();
        conf.literal_values = k.iaf ? 1 : 0;
        if (k.conf)
            k.conf(&conf);
        // The working copy starts from the local settings so that it carries the IAF switch, which
        // the offer's attributes do not set. Reading the offer then overwrites it with the remote
        // values, and conf stays unchanged as the side to compare with.
        QZxT38Info work = conf;
        CHostMediaController::ConvertMediaOfferToT38Params(&work, image(k.remote).get());
        // Even unknown or out-of-range values in these offers give true: they are replaced by a
        // usable value, where a remote answer with such values is refused.
        EXPECT_TRUE(hmc.ProcessOfferedT38Params(&work, &conf));
        k.check(work);
    }
    // the answer written: version 0 and 14400 for version 3 at 33600
    QZxT38Info conf = configured();
    conf.t38_fax_version = 0;
    QZxT38Info work = conf;
    CHostMediaController::ConvertMediaOfferToT38Params(
        &work, image({{"T38FaxVersion", "3"}, {"T38MaxBitRate", "33600"}}).get());
    (void)hmc.ProcessOfferedT38Params(&work, &conf);
    // Reading, processing and writing must run in this order, as the writer takes whatever the
    // working copy holds by then.
    auto answer = image({});
    hmc.ConvertT38ParamsToMediaOffer(answer.get(), &work);
    EXPECT_STREQ(CHostMediaController::FindT38Param(answer.get(), "T38FaxVersion"), "0");
    EXPECT_STREQ(CHostMediaController::FindT38Param(answer.get(), "T38MaxBitRate"), "14400");
}

// The check of a remote answer: the first failing attribute refuses it.
TEST(T38Params, AnAnswerFailsOnItsFirstInvalidAttribute)
{
    CHostMediaController hmc(nullptr);
    // An answer acceptable against configured(), from which each case changes one value. The
    // buffer of 64 is right at the limit, since 63 is refused.
    const Params good = {{"T38FaxVersion", "3"},          {"T38MaxBitRate", "14400"},
                         {"T38FaxRateManagement", "transferredTCF"}, {"T38FaxMaxBuffer", "64"},
                         {"T38FaxMaxDatagram", "300"},    {"T38FaxUdpEC", "t38UDPRedundancy"}};
    struct Case {
        const char *what;
        bool iaf;
        std::pair<std::string, std::string> change;
        bool ok;
    } cases[] = {
        {"all valid", false, {"", ""}, true},
        {"all valid with IAF", true, {"T38MaxBitRate", "64000"}, true},
        {"a version above ours", false, {"T38FaxVersion", "4"}, false},
        {"localTCF", false, {"T38FaxRateManagement", "localTCF"}, false},
        {"FEC", false, {"T38FaxUdpEC", "t38UDPFEC"}, false},
        {"a small buffer", false, {"T38FaxMaxBuffer", "63"}, false},
        {"a datagram of 0", false, {"T38FaxMaxDatagram", "0"}, false},
        {"a datagram of 0 with IAF", true, {"T38FaxMaxDatagram", "0"}, false},
        {"an IAF rate below the range", true, {"T38MaxBitRate", "9600"}, false},
        {"a table rate with IAF off", false, {"T38MaxBitRate", "9600"}, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Params p = good;
        // Replaces the value of the attribute named by the case; the empty name matches none and
        // leaves the answer as it was.
        for (auto &x : p)
            if (x.first == k.change.first)
                x.second = k.change.second;
        QZxT38Info conf = configured();
        conf.literal_values = k.iaf ? 1 : 0;
        QZxT38Info work = conf;
        CHostMediaController::ConvertMediaOfferToT38Params(&work, image(p).get());
        EXPECT_EQ(hmc.ProcessSelectedT38Params(&work, &conf), k.ok);
        // Reading the answer put its datagram, 300 in most cases, in the IAF field too. With IAF
        // off the configured 270 must be back there, also when the answer is refused.
        if (!k.iaf) {
            EXPECT_EQ(work.t38_fax_max_datagram_iaf, conf.t38_fax_max_datagram_iaf);
        }
    }
}

TEST(T38Params, EqualAttributesWithIafOffAndOn)
{
    const Params base = {{"T38FaxVersion", "3"},       {"T38MaxBitRate", "14400"}, {"T38FaxFillBitRemoval", ""},
                         {"T38FaxMaxBuffer", "200"},   {"T38FaxMaxDatagram", "300"},
                         {"T38FaxRateManagement", "transferredTCF"}, {"T38FaxUdpEC", "t38UDPRedundancy"}};
    // The two flags are the results expected with IAF off and on. With IAF on, differences in
    // rate, buffer, datagram and error correction no longer count, but version and rate management
    // still do. Fill bit removal counts by its presence, so an empty value equals true.
    struct Case {
        const char *what;
        std::pair<std::string, std::string> change;
        bool equal_off, equal_on;
    } cases[] = {
        {"the same", {"", ""}, true, true},
        {"another version", {"T38FaxVersion", "2"}, false, false},
        {"another rate management", {"T38FaxRateManagement", "localTCF"}, false, false},
        {"another rate", {"T38MaxBitRate", "9600"}, false, true},
        {"another buffer", {"T38FaxMaxBuffer", "400"}, false, true},
        {"another datagram", {"T38FaxMaxDatagram", "301"}, false, true},
        {"another EC", {"T38FaxUdpEC", "t38UDPFEC"}, false, true},
        {"the flag written true", {"T38FaxFillBitRemoval", "true"}, true, true},
    };
    for (bool iaf : {false, true}) {
        // The comparison is given only the two descriptions, so it learns of IAF through the
        // record: the settings go in first, and the controller used is the record's own. The
        // record must outlive that pointer.
        CHostCallRecord record(nullptr, 0, 0, 0, 0, "", 2, "", 2, nullptr);
        QZxT38Info t = configured();
        t.literal_values = iaf ? 1 : 0;
        record.SetT38Info(&t);
        CHostMediaController *hmc = record.GetHostMediaController();
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(k.what) + (iaf ? ", IAF" : ""));
            Params p = base;
            for (auto &x : p)
                if (x.first == k.change.first)
                    x.second = k.change.second;
            EXPECT_EQ(hmc->EqualT38Params(image(base).get(), image(p).get()), iaf ? k.equal_on : k.equal_off);
        }
    }
}

}  // namespace
