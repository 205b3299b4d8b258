// Fax calls between a board channel and spandsp's T.38 terminal, as rows of
// the fax call table: the channel joined to UDPTL on 127.0.0.1 by the call
// switch, the far terminal behind the tests' own UDPTL and loss shim, both
// directions, V.17 14400, T.38 versions 0 and 3: MH, MR, and in error
// correction mode MH and MMR; clean, with 10 % of the datagrams lost each
// way (control depth 4, image depth 3), and with one datagram of an ECM
// frame and its copies lost, which the far terminal asks for again (PPR).
// Each call's capture must read in tshark's T.38 dissector without a
// malformed packet.
#include <gtest/gtest.h>

extern "C" {
#include <spandsp.h>
}

#include <cstdio>
#include <string>

#include "fax_far_end_table.h"
#include "faxfac.h"
#include "peer_required.h"
#include "pkt.h"
#include "t38_far_end.h"
#include "vbhost_packets.h"
#include "vbtest_support.h"

namespace {

using vbtest::CommandOutput;
using faxtable::Page;
using faxtable::Row;

// The T.38 variant of a row: the table's row has no room for it, so each
// variant is a maker of its own.
struct Variant {
    int version;
    double loss;
    uint32_t seed;
    uint32_t dropImage; // the board's datagram of ECM frame data never to reach the far terminal (0 none)
};

class T38TableFarEnd : public faxtable::FaxFarEnd {
public:
    T38TableFarEnd(const Variant &v, bool caller) : v_(v), caller_(caller)
    {
        char tmpl[] = "/tmp/fax_t38_cap_XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
        vbtest::T38FarEndOptions o;
        o.caller = caller;
        o.version = v.version;
        o.loss = v.loss;
        o.seed = v.seed;
        o.dropImageFromBoard = v.dropImage;
        o.capture = dir_ + "/call.pcap";
        far_.reset(new vbtest::T38FarEnd(o));
        t30_set_real_time_frame_handler(far_->T30(), frame_seen, this);
    }
    ~T38TableFarEnd() override
    {
        if (channel_ >= 0)
            boardRecovered_ = vbtest::BoardRecoveredIfps(channel_);
        far_->Stop();
        const vbtest::T38FarEndStats s = far_->Stats();
        EXPECT_EQ(s.malformed, 0u);
        if (v_.loss > 0) {
            // The image crossed the lossy path with its redundancy: whichever
            // end received it took lost IFPs from the secondaries. (The
            // other way, a lost control datagram is often healed by the
            // repeat under its own number, which is no recovery.)
            if (caller_) {
                EXPECT_GT(boardRecovered_, 0) << "datagrams dropped " << s.droppedOut << "/" << s.droppedIn;
            } else {
                EXPECT_GT(s.recovered, 0u) << "datagrams dropped " << s.droppedOut << "/" << s.droppedIn;
            }
        }
        if (v_.dropImage) {
            // The lost IFP left a frame of the block bad at the far
            // terminal; it asked for it again (PPR) and got it.
            EXPECT_GT(s.forcedDrops, 0u);
            EXPECT_EQ(pprsSent_, 1) << "PPRs the far terminal sent";
        }
        vbtest::ExpectCleanT38Capture(dir_ + "/call.pcap", far_->Port(), v_.version,
                                      s.sent + s.droppedOut + s.received);
        far_.reset();
        if (getenv("PYRN_T38_KEEP_CAPTURE"))
            fprintf(stderr, "the call's capture stays in %s\n", dir_.c_str());
        else
            CommandOutput("rm -rf '" + dir_ + "'");
    }
    t30_state_s *T30() override { return far_->T30(); }
    bool Attach(int channel) override
    {
        const uint16_t local = vbtest::FreeUdpPort();
        std::string why;
        if (!vbtest::JoinByT38(channel, local, far_->Port(), v_.version, 4, 3, &why)) {
            ADD_FAILURE() << why;
            return false;
        }
        // V.17 rows: the V.34 procedures stay off whatever the version.
        const PhAddr host = {2, 11, 0x7E, 1}, fax = {9, uint8_t(channel), 127, 127};
        if (vbtest::PutCommand(fax, host, 4, 0, [](uint8_t *k) {
                PB_AddTag(k, 77, 0, 0, 0);
                if (getenv("PYRN_T38_FAR_END_LOG"))
                    PB_AddTag(k, 119, 2, 0, 3u | (1u << 6)); // the fax log and the T.38 traces
            }) != 0)
            return false;
        far_->Start(local);
        channel_ = channel;
        return true;
    }
    uint32_t FramesMoved() override { return far_->Steps(); }

private:
    // Every frame spandsp's T.30 receives (incoming true) or sends, from its
    // address octet.
    static void frame_seen(t30_state_s *, void *user, int incoming, const uint8_t *msg, int len)
    {
        // PPR (T.30 5.3.6.1.8), X bit aside.
        if (!incoming && len >= 3 && (msg[2] & 0xFE) == 0xBC)
            static_cast<T38TableFarEnd *>(user)->pprsSent_++;
    }

    Variant v_;
    bool caller_;
    int channel_ = -1, boardRecovered_ = -1;
    int pprsSent_ = 0;
    std::string dir_;
    std::unique_ptr<vbtest::T38FarEnd> far_;
};

template <int Version, int LossPercent, int Seed, int DropImage = 0>
std::unique_ptr<faxtable::FaxFarEnd> t38(const Row &, bool caller)
{
    return std::unique_ptr<faxtable::FaxFarEnd>(
        new T38TableFarEnd(Variant{Version, LossPercent / 100.0, uint32_t(Seed), uint32_t(DropImage)}, caller));
}

Row row(const char *name, bool weSend, faxtable::FarEndMaker maker, std::vector<Page> pages)
{
    Row r;
    r.name = name;
    r.farEnd = maker;
    r.weSend = weSend;
    r.ourCode = weSend ? HNG_NORMAL_XMIT : HNG_NORMAL_RCV;
    r.pages = pages;
    r.farModems = T30_SUPPORT_V17 | T30_SUPPORT_V29 | T30_SUPPORT_V27TER;
    r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION;
    r.bitRate = 14400;
    r.encoding = T4_COMPRESSION_ITU_T4_1D;
    // Over T.38 no audio reaches our pump: there is no signal level to read.
    r.checkLevel = false;
    return r;
}

// Error correction mode on both ends (ECM_ENABLE 1: 256-octet frames).
Row ecm(Row r, int compression = -1)
{
    r.farEcm = true;
    r.ecmEnable = 1;
    r.lineCompression = compression;
    if (compression == 4) {
        r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION | T30_SUPPORT_T6_COMPRESSION;
        r.encoding = T4_COMPRESSION_ITU_T6;
    }
    return r;
}

// Two-dimensional coding offered by the far end: the board's default line
// compression picks MR.
Row mr(Row r)
{
    r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION | T30_SUPPORT_T4_2D_COMPRESSION;
    r.encoding = T4_COMPRESSION_ITU_T4_2D;
    return r;
}

Row fine(Row r)
{
    r.restrictRes = 1;
    return r;
}

Row ecm64(Row r)
{
    r = ecm(r);
    r.ecmEnable = 2;
    return r;
}

Row real(Row r)
{
    r.realClock = true;
    return r;
}

std::vector<Row> rows()
{
    return {
        row("we send, version 0", true, t38<0, 0, 1>, {Page{120, 0, 1}}),
        row("we send, version 3, two pages", true, t38<3, 0, 2>, {Page{100, 0, 2}, Page{80, 0, 3}}),
        row("we send, version 0, 10 % loss, seed 7", true, t38<0, 10, 7>, {Page{120, 0, 4}}),
        row("we send, version 3, 10 % loss, seed 11", true, t38<3, 10, 11>, {Page{120, 0, 5}}),
        row("we receive, version 0", false, t38<0, 0, 3>, {Page{120, 0, 6}}),
        row("we receive, version 3", false, t38<3, 0, 4>, {Page{100, 0, 7}}),
        row("we receive, version 0, 10 % loss, seed 7", false, t38<0, 10, 7>, {Page{120, 0, 8}}),
        row("we receive, version 3, 10 % loss, seed 11", false, t38<3, 10, 11>, {Page{120, 0, 9}}),
        row("we receive, version 3, 10 % loss, seed 23", false, t38<3, 10, 23>, {Page{120, 0, 10}}),
        mr(row("we send MR, version 3", true, t38<3, 0, 12>, {Page{100, 0, 11}})),
        fine(mr(row("we receive MR, fine, version 0", false, t38<0, 0, 13>, {Page{140, 1, 12}}))),
        ecm(row("we send ECM MMR, version 0, two pages", true, t38<0, 0, 14>, {Page{150, 0, 3}, Page{120, 1, 5}}), 4),
        ecm64(row("we send ECM MH in 64-octet frames, version 3", true, t38<3, 0, 15>, {Page{120, 0, 9}})),
        ecm(row("we send ECM, version 3, 10 % loss, seed 31", true, t38<3, 10, 31>, {Page{120, 0, 8}})),
        ecm(row("we send ECM, version 0, a frame's datagram lost with its copies: PPR", true, t38<0, 0, 16, 30>,
                {Page{120, 0, 2}})),
        ecm(row("we receive ECM, version 3", false, t38<3, 0, 17>, {Page{120, 0, 4}})),
        ecm(row("we receive ECM MMR, version 0", false, t38<0, 0, 18>, {Page{120, 0, 5}}), 4),
        ecm(row("we receive ECM, version 0, 10 % loss, seed 37", false, t38<0, 10, 37>, {Page{120, 0, 6}})),
        real(row("we receive on the real clock, version 3", false, t38<3, 0, 5>, {Page{80, 0, 3}})),
        real(row("we send on the real clock, version 0", true, t38<0, 0, 6>, {Page{80, 0, 4}})),
    };
}

class FaxT38Table : public ::testing::TestWithParam<Row> {};

TEST_P(FaxT38Table, CallAgainstSpandspsT38Terminal)
{
    PYRN_REQUIRE_TOOL("tiffcp");
    PYRN_REQUIRE_TOOL("tiffcmp");
    PYRN_REQUIRE_TOOL("tshark");
    faxtable::RunAndCheck(GetParam());
}

INSTANTIATE_TEST_SUITE_P(V17, FaxT38Table, ::testing::ValuesIn(rows()), faxtable::RowName);

} // namespace
