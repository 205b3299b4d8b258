// The RTCP parser against tshark's RTCP dissector: a compound report of
// every packet type, put into a UDP datagram by text2pcap and decoded by
// tshark, field by field, in packet order, against what our parser gives.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peer_required.h"
#include "command_output.h"
#include "rtcp_fixtures.h"
#include "tovk_rtpevent.h"

namespace {

namespace fx = pyrn::testing::rtcp;

using pyrn::testing::command_output;

// Checks the parser against an independent decoder by turning both readings of one compound report
// into the same text. ours() walks the report and files each value under tshark's field name in
// the order the packets give them; the test writes the report as a hex dump, has text2pcap wrap it
// in a UDP datagram and asks tshark for exactly those fields. The sorted map fixes the order of
// the columns, so the request and the comparison must both iterate it.
std::string hex32(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof(b), "0x%08x", v);
    return b;
}

// Field -> the values in packet order, joined by '|' as tshark aggregates them.
using Fields = std::map<std::string, std::vector<std::string>>;

std::string joined(const std::vector<std::string> &v)
{
    // Two values "7" and "8" become "7|8", and a single one gets no separator.
    std::string s;
    for (size_t i = 0; i < v.size(); ++i)
        s += (i ? "|" : "") + v[i];
    return s;
}

void blocks(Fields &f, const tovk_rtcp_block *b, int n)
{
    for (int i = 0; i < n; ++i) {
        f["rtcp.ssrc.identifier"].push_back(hex32(b[i].ssrc));
        // tshark shows the loss word as two fields: 0x0A000005 gives a fraction of 10 and a count
        // of 5.
        f["rtcp.ssrc.fraction"].push_back(std::to_string(b[i].lost >> 24));
        f["rtcp.ssrc.cum_nr"].push_back(std::to_string(b[i].lost & 0xFFFFFF));
        f["rtcp.ssrc.ext_high"].push_back(std::to_string(b[i].highest_seq));
        f["rtcp.ssrc.jitter"].push_back(std::to_string(b[i].jitter));
        f["rtcp.ssrc.lsr"].push_back(std::to_string(b[i].lsr));
        f["rtcp.ssrc.dlsr"].push_back(std::to_string(b[i].dlsr));
    }
}

// Our parser's reading of the report, in tshark's fields.
Fields ours(const fx::Bytes &report)
{
    Fields f;
    auto a = std::make_unique<args_rtp_event_control>();
    std::memset(a.get(), 0, sizeof(*a));
    std::memcpy(a->report, report.data(), report.size());
    a->report_len = int32_t(report.size());
    a->report_pos = a->report;
    for (;;) {
        // Kept from before the call, which moves report_pos on; the APP case needs the start of
        // its packet.
        const unsigned char *at = a->report_pos;
        // A refused packet ends the walk as well; the values then lacking show up as a mismatch.
        if (at == nullptr || TovkIntRtcpReportParse(nullptr, a.get()) != 0)
            break;
        const tovk_rtcp_body &b = a->body;
        f["rtcp.pt"].push_back(std::to_string(a->rtcp_type));
        f["rtcp.length"].push_back(std::to_string(a->length));
        switch (a->rtcp_type) {
        case TOVK_RTCP_SR:
            f["rtcp.rc"].push_back(std::to_string(a->count));
            f["rtcp.senderssrc"].push_back(hex32(b.sr.ssrc));
            f["rtcp.timestamp.ntp.msw"].push_back(std::to_string(b.sr.ntp_high));
            f["rtcp.timestamp.ntp.lsw"].push_back(std::to_string(b.sr.ntp_low));
            f["rtcp.timestamp.rtp"].push_back(std::to_string(b.sr.rtp_timestamp));
            f["rtcp.sender.packetcount"].push_back(std::to_string(b.sr.packets));
            f["rtcp.sender.octetcount"].push_back(std::to_string(b.sr.octets));
            blocks(f, b.sr.block, a->count);
            break;
        case TOVK_RTCP_RR:
            f["rtcp.rc"].push_back(std::to_string(a->count));
            f["rtcp.senderssrc"].push_back(hex32(b.rr.ssrc));
            blocks(f, b.rr.block, a->count);
            break;
        case TOVK_RTCP_SDES:
            f["rtcp.sc"].push_back(std::to_string(a->count));
            for (int c = 0; c < a->count; ++c) {
                // SR and RR blocks, BYE and APP add to this same field, so values must be pushed
                // in the order they stand in the report.
                f["rtcp.ssrc.identifier"].push_back(hex32(b.sdes[c].ssrc));
                for (int i = 0; i < b.sdes[c].items && i < TOVK_RTCP_SDES_ITEMS; ++i) {
                    const tovk_rtcp_sdes_item &it = b.sdes[c].item[i];
                    f["rtcp.sdes.type"].push_back(std::to_string(it.type));
                    f["rtcp.sdes.length"].push_back(std::to_string(it.length));
                    f["rtcp.sdes.text"].push_back(std::string(reinterpret_cast<const char *>(it.text), it.length));
                }
                // tshark lists the end of a chunk's items as an item of type 0, without length or
                // text.
                f["rtcp.sdes.type"].push_back("0");
            }
            break;
        case TOVK_RTCP_BYE:
            f["rtcp.sc"].push_back(std::to_string(a->count));
            for (int i = 0; i < a->count; ++i)
                f["rtcp.ssrc.identifier"].push_back(hex32(b.bye.ssrc[i]));
            if (b.bye.reason_length > 0) {
                // tshark files the BYE reason under the SDES fields, so it follows the SDES values
                // there.
                f["rtcp.sdes.length"].push_back(std::to_string(b.bye.reason_length));
                f["rtcp.sdes.text"].push_back(std::string(b.bye.reason, size_t(b.bye.reason_length)));
            }
            break;
        case TOVK_RTCP_APP: {
            // The body keeps what follows the SSRC; tshark lists the SSRC
            // among the identifiers, taken here from the packet itself.
            f["rtcp.ssrc.identifier"].push_back(
                hex32(uint32_t(at[4]) << 24 | uint32_t(at[5]) << 16 | uint32_t(at[6]) << 8 | at[7]));
            f["rtcp.app.name"].push_back(std::string(reinterpret_cast<const char *>(b.app.data), 4));
            std::string hex;
            char h[4];
            // Starts after the four name bytes; app(4) leaves a0a1a2a3.
            for (uint32_t i = 4; i < b.app.count; ++i) {
                std::snprintf(h, sizeof(h), "%02x", b.app.data[i]);
                hex += h;
            }
            f["rtcp.app.data"].push_back(hex);
            break;
        }
        default: break;
        }
    }
    return f;
}

TEST(RtcpTshark, EveryFieldOfACompoundReportAsTsharkDecodesIt)
{
    PYRN_REQUIRE_TOOL("tshark");
    PYRN_REQUIRE_TOOL("text2pcap");
    // mkdtemp writes the name it picks over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/pyrn-rtcp-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const fx::Bytes report = fx::compound();
    std::FILE *f = std::fopen((dir + "/r.txt").c_str(), "w");
    // text2pcap wants an offset before the bytes; the whole report goes on one line at offset 0.
    std::fprintf(f, "0000");
    for (uint8_t b : report)
        std::fprintf(f, " %02x", b);
    std::fprintf(f, "\n");
    std::fclose(f);
    ASSERT_EQ(std::system(("text2pcap -q -u 40000,40001 '" + dir + "/r.txt' '" + dir + "/r.pcap' >/dev/null 2>&1").c_str()),
              0);
    const Fields want = ours(report);
    // The port is the destination given to text2pcap, and naming it makes tshark decode the
    // payload as RTCP.
    std::string cmd = "tshark -r '" + dir + "/r.pcap' -d udp.port==40001,rtcp -T fields -E occurrence=a -E aggregator='|'";
    for (const auto &[name, values] : want)
        cmd += " -e " + name;
    cmd += " 2>/dev/null";
    const std::string line = command_output(cmd);
    std::vector<std::string> got;
    size_t start = 0;
    // Runs one past the end so that the last field, with no tab after it, is kept too.
    for (size_t i = 0; i <= line.size(); ++i)
        if (i == line.size() || line[i] == '\t') {
            got.push_back(line.substr(start, i - start));
            start = i + 1;
        }
    ASSERT_EQ(got.size(), want.size()) << line;
    size_t k = 0;
    for (const auto &[name, values] : want)
        EXPECT_EQ(got[k++], joined(values)) << name;
    // The compound report yields 22 fields; this catches a walk that found little, where there
    // would be little to disagree about.
    EXPECT_GT(want.size(), 20u);
    (void)std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
