// Faxes over T.38 against spandsp's T.38 terminal: a started board whose
// channel 2 the call switch joins to UDPTL on 127.0.0.1 (PCM_CONN, class
// 12), the far terminal behind the test's own UDPTL and a loss shim. The
// fax facility sends a page made with libtiff; spandsp's T.30 ends in phase
// E OK, the page it wrote has the source's pixels (tiffcp, tiffcmp), and
// the call's capture decodes in tshark's T.38 dissector without a
// malformed packet. The rows run on the board's manual clock (the far
// terminal's time-outs follow it), one row on the real clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tiffio.h>

extern "C" {
#include <spandsp.h>
}

#include "faxfac.h"
#include "g3_page.h"
#include "gni.h"
#include "peer_required.h"
#include "pkt.h"
#include "scripted_fax_board.h"
#include "t38_far_end.h"
#include "udptl.h"
#include "vbclock.h"
#include "vbhost_packets.h"
#include "vbtest_support.h"

namespace {

using vbtest::CommandOutput;
using vbtest::Event;
using vbtest::FaxAddress;
using vbtest::kFaxHost;


constexpr int kWidth = 1728;
constexpr int kRows = 120;

bool take(int code, Event *e, int timeoutMs = 5000)
{
    for (int i = 0; i < 256; i++) {
        if (!vbtest::TakeEvent(e, timeoutMs))
            return false;
        if (getenv("PYRN_T38_FAR_END_LOG")) {
            fprintf(stderr, "event %d/%d:", e->verb, e->spec);
            for (const vbtest::Tag &t : e->tags)
                fprintf(stderr, " %d=%u", t.id, t.u());
            const vbtest::Tag *m = e->find(124) ? e->find(124) : e->find(126);
            if (m)
                fprintf(stderr, " \"%.*s\"", int(m->value.size()), reinterpret_cast<const char *>(m->value.data()));
            fprintf(stderr, "\n");
        }
        if (e->verb == 8 && e->spec == code)
            return true;
    }
    return false;
}

// A page of stripes and a diagonal, G3 1D with an EOL before every line and
// RTC at its end (libtiff's coding), most significant bit first.
bool write_source(const std::string &path, int seed)
{
    TIFF *t = TIFFOpen(path.c_str(), "w");
    if (!t)
        return false;
    const bool ok = vbtest::WriteG3Page(t, kWidth, kRows, [seed](int x, int y) {
        return (x / (8 + seed) + y / 4) % 3 == 0 || x == y * (5 + seed);
    });
    TIFFClose(t);
    return ok;
}

std::vector<uint8_t> raw_strip(const std::string &path)
{
    std::vector<uint8_t> out;
    TIFF *t = TIFFOpen(path.c_str(), "r");
    if (!t)
        return out;
    tmsize_t n = TIFFRawStripSize(t, 0);
    if (n > 0) {
        out.resize(size_t(n));
        if (TIFFReadRawStrip(t, 0, out.data(), n) != n)
            out.clear();
    }
    TIFFClose(t);
    return out;
}

struct Row {
    const char *name;
    int version;
    double loss;
    uint32_t seed;
    bool manualClock;
    int channels = 4;      // of the board
    int controlDepth = 4;  // redundancy of indications and frames
    int imageDepth = 3;    // of page data
};

class FaxOverT38 : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/fax_t38_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { CommandOutput("rm -rf '" + dir_ + "'"); }
    std::string f(const char *name) const { return dir_ + "/" + name; }
    std::string dir_;
};

// The board sends a page to spandsp's answering T.38 terminal: V.17 14400,
// without ECM.
TEST_P(FaxOverT38, APageToSpandspsTerminalWithoutEcm)
{
    PYRN_REQUIRE_TOOL("tshark");
    PYRN_REQUIRE_TOOL("tiffcp");
    PYRN_REQUIRE_TOOL("tiffcmp");
    const Row row = GetParam();
    const std::string src = f("src.tif"), rx = f("rx.tif"), cap = f("call.pcap");
    ASSERT_TRUE(write_source(src, int(row.seed % 5)));
    const std::vector<uint8_t> page = raw_strip(src);
    ASSERT_GT(page.size(), 100u);

    auto r = vbtest::RunInChild(
        [&] {
            if (row.manualClock)
                vbclock_manual_install(1000);
            vbtest::T38FarEndOptions o;
            o.caller = false;
            o.version = row.version;
            o.loss = row.loss;
            o.seed = row.seed;
            o.capture = cap;
            o.realMsPer10 = row.manualClock ? 2 : 0;
            vbtest::T38FarEnd far(o);
            ASSERT_NE(far.Port(), 0);
            t30_state_t *t = far.T30();
            t30_set_ecm_capability(t, false);
            t30_set_supported_modems(t, T30_SUPPORT_V17 | T30_SUPPORT_V29 | T30_SUPPORT_V27TER);
            t30_set_supported_compressions(t, T30_SUPPORT_T4_1D_COMPRESSION);
            t30_set_rx_file(t, rx.c_str(), -1);

            ASSERT_EQ(vbtest::StartVirtBoard(row.channels), 0u);
            const uint32_t nodes = tl_node_data_free_count(), buffers = tl_err_rcvry_free_count(),
                           records = tl_ibifp_free_count();
            std::string why;
            const uint16_t local = vbtest::FreeUdpPort();
            ASSERT_TRUE(
                vbtest::JoinByT38(2, local, far.Port(), row.version, row.controlDepth, row.imageDepth, &why))
                << why;
            far.Start(local);

            ASSERT_EQ(vbtest::PutCommand(FaxAddress(2), kFaxHost, 4, 0,
                                         [](uint8_t *pk) {
                                             PB_AddTag(pk, 46, 0, 0, 0); // ECM_ENABLE off
                                             PB_AddTag(pk, 77, 0, 0, 0); // V34_ENABLE off: V.17 rows
                                             if (getenv("PYRN_T38_FAR_END_LOG"))
                                                 PB_AddTag(pk, 119, 2, 0, 3u | (0x01u << 6)); // the fax log at the end, T.38 traces
                                         }),
                      0);
            ASSERT_EQ(vbtest::PutCommand(FaxAddress(2), kFaxHost, 1, 2,
                                         [&](uint8_t *pk) {
                                             PB_AddTag(pk, 2, 0, 0, 0);
                                             PB_AddTag(pk, 3, 0x20, 0, 1); // CAN_XMIT
                                             PB_AddTag(pk, 41, 0, 0, 1);
                                         }),
                      0);
            Event e;
            ASSERT_TRUE(take(2, &e));
            ASSERT_EQ(vbtest::PutFaxPage(2, page), 0);
            ASSERT_EQ(vbtest::PutCommand(FaxAddress(2), kFaxHost, 10, 3,
                                         [](uint8_t *pk) { PB_AddTag(pk, 29, 0x20, 0, 1); }), // last page
                      0);
            ASSERT_TRUE(take(3, &e, 90000)) << "no XMIT_RCV_FINISHED";
            ASSERT_NE(e.find(13), nullptr);
            EXPECT_EQ(e.find(13)->u(), uint32_t(HNG_NORMAL_XMIT));
            EXPECT_TRUE(vbtest::WaitFor([&] { return far.PhaseE() >= 0; }, 20000));
            far.Stop();
            EXPECT_EQ(far.PhaseE(), T30_ERR_OK) << t30_completion_code_to_str(far.PhaseE());
            t30_stats_t st;
            t30_get_transfer_statistics(t, &st);
            EXPECT_EQ(st.pages_rx, 1);
            EXPECT_EQ(st.bit_rate, 14400);
            const vbtest::T38FarEndStats s = far.Stats();
            EXPECT_EQ(s.malformed, 0u);
            if (row.loss > 0) {
                EXPECT_GT(s.droppedIn + s.droppedOut, 0u);
                EXPECT_GT(s.recovered, 0u);
            }
            fprintf(stderr, "far end: sent %u received %u dropped %u/%u recovered %u lost %u\n", s.sent, s.received,
                    s.droppedOut, s.droppedIn, s.recovered, s.lost);
            vbtest::ExpectCleanT38Capture(cap, far.Port(), row.version, s.sent + s.droppedOut + s.received);
            // The call's connection released, every record, node and buffer
            // of the transports goes back.
            ASSERT_TRUE(vbtest::LeaveT38(2, local, far.Port(), &why)) << why;
            EXPECT_TRUE(vbtest::WaitFor([&] {
                return tl_node_data_free_count() == nodes && tl_err_rcvry_free_count() == buffers &&
                       tl_ibifp_free_count() == records;
            }, 5000)) << tl_node_data_free_count() << "/" << nodes << " " << tl_err_rcvry_free_count() << "/"
                      << buffers << " " << tl_ibifp_free_count() << "/" << records;
        },
        180000);
    ASSERT_TRUE(r.exited) << r.err;
    ASSERT_EQ(r.code, 0) << r.err;

    // The pixels: both pages uncompressed, compared line by line.
    ASSERT_EQ(system(("tiffcp -c none -f msb2lsb '" + src + "' '" + f("a.tif") + "' && tiffcp -c none -f msb2lsb '" + rx + "' '" +
                      f("b.tif") + "'")
                         .c_str()),
              0);
    // Tags differ (spandsp writes its own); the lines may not.
    const std::string cmp = CommandOutput("tiffcmp -t '" + f("a.tif") + "' '" + f("b.tif") + "' 2>&1; echo rc=$?");
    EXPECT_NE(cmp.find("rc=0\n"), std::string::npos) << cmp;

}

const Row kRows_[] = {
    {"v0_clean", 0, 0, 1, true},
    {"v3_clean", 3, 0, 2, true},
    {"v0_loss10_seed7", 0, 0.10, 7, true},
    {"v3_loss10_seed11", 3, 0.10, 11, true},
    {"v3_loss10_seed23", 3, 0.10, 23, true},
    {"v3_clean_real_clock", 3, 0, 3, false},
    // Every accepted redundancy depth on a one-channel board, whose one
    // channel has the redundancy pool to itself, and the deepest on two.
    {"v3_depth4_one_channel", 3, 0, 4, true, 1, 4, 4},
    {"v3_depth5_one_channel", 3, 0, 5, true, 1, 5, 5},
    {"v3_depth6_one_channel", 3, 0, 6, true, 1, 6, 6},
    {"v3_depth7_one_channel", 3, 0, 8, true, 1, 7, 7},
    {"v3_depth7_two_channels", 3, 0, 9, true, 2, 7, 7},
};
INSTANTIATE_TEST_SUITE_P(Rows, FaxOverT38, ::testing::ValuesIn(kRows_),
                         [](const auto &i) { return std::string(i.param.name); });

// The far terminal hears the board's port only: a datagram another test's
// board still sends to the last holder of the port number is not taken for
// one of the call's (it read as a malformed datagram of the call).
TEST(T38FarEndPeer, HearsOnlyTheBoardsPort)
{
    vbtest::T38FarEndOptions o;
    vbtest::T38FarEnd far(o);
    ASSERT_NE(far.Port(), 0);
    auto bound = [](uint16_t *port) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof a;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        *port = ntohs(a.sin_port);
        return fd;
    };
    uint16_t boardPort = 0, otherPort = 0;
    const int board = bound(&boardPort), other = bound(&otherPort);
    far.Start(boardPort);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(far.Port());
    // A no-signal indicator, sequence number 32969, its secondaries cut short.
    const uint8_t stray[] = {0x80, 0xC9, 0x01, 0x00, 0x00, 0x04, 0x05};
    ASSERT_EQ(sendto(other, stray, sizeof stray, 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              ssize_t(sizeof stray));
    const uint8_t good[] = {0x00, 0x00, 0x01, 0x00, 0x00, 0x00};  // sequence 0, no-signal, no secondaries
    ASSERT_EQ(sendto(board, good, sizeof good, 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              ssize_t(sizeof good));
    EXPECT_TRUE(vbtest::WaitFor([&] { return far.Stats().strays + far.Stats().received >= 2; }, 5000));
    far.Stop();
    const vbtest::T38FarEndStats s = far.Stats();
    EXPECT_EQ(s.strays, 1u);
    EXPECT_EQ(s.received, 1u);
    EXPECT_EQ(s.malformed, 0u);
    close(board);
    close(other);
}

} // namespace
