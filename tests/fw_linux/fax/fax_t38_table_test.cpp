// Fax calls between a board channel and spandsp's T.38 terminal, as rows of
// the fax call table: the channel joined to UDPTL on 127.0.0.1 by the call
// switch, the far terminal behind the tests' own UDPTL and loss shim, both
// directions, V.17 14400, T.38 versions 0 and 3, clean, and sending with
// 10 % of the datagrams lost each way (control depth 4, image depth 3).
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

namespace {

using faxtable::Page;
using faxtable::Row;

std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// The T.38 variant of a row: the table's row has no room for it, so each
// variant is a maker of its own.
struct Variant {
    int version;
    double loss;
    uint32_t seed;
};

class T38TableFarEnd : public faxtable::FaxFarEnd {
public:
    T38TableFarEnd(const Variant &v, bool caller) : v_(v)
    {
        char tmpl[] = "/tmp/fax_t38_cap_XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
        vbtest::T38FarEndOptions o;
        o.caller = caller;
        o.version = v.version;
        o.loss = v.loss;
        o.seed = v.seed;
        o.capture = dir_ + "/call.pcap";
        far_.reset(new vbtest::T38FarEnd(o));
    }
    ~T38TableFarEnd() override
    {
        far_->Stop();
        const vbtest::T38FarEndStats s = far_->Stats();
        EXPECT_EQ(s.malformed, 0u);
        if (v_.loss > 0) {
            EXPECT_GT(s.recovered, 0u) << "datagrams dropped " << s.droppedOut << "/" << s.droppedIn;
        }
        check_capture(s.sent + s.received);
        far_.reset();
        run("rm -rf '" + dir_ + "'");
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
        return true;
    }
    uint32_t FramesMoved() override { return far_->Steps(); }

private:
    void check_capture(uint32_t datagrams)
    {
        std::string pref = run("tshark -G defaultprefs 2>/dev/null | grep -o -m1 't38\\.use_pre_corrigendum[a-z0-9_]*'");
        while (!pref.empty() && (pref.back() == '\n' || pref.back() == '\r'))
            pref.pop_back();
        ASSERT_FALSE(pref.empty()) << "tshark has no T.38 pre-corrigendum preference";
        const std::string out = run("timeout 120 tshark -r '" + dir_ + "/call.pcap' -d udp.port==" +
                                    std::to_string(far_->Port()) + ",t38 --disable-protocol t30 -o t38.reassembly:FALSE -o " +
                                    pref + ":" + (v_.version >= 2 ? "FALSE" : "TRUE") + " -V 2>&1");
        const size_t bad = out.find("Malformed");
        EXPECT_EQ(bad, std::string::npos) << out.substr(bad == std::string::npos ? 0 : (bad > 600 ? bad - 600 : 0), 900);
        size_t t38 = 0;
        for (size_t at = out.find("\nITU-T Recommendation T.38"); at != std::string::npos;
             at = out.find("\nITU-T Recommendation T.38", at + 1))
            t38++;
        EXPECT_EQ(t38, datagrams);
    }

    Variant v_;
    std::string dir_;
    std::unique_ptr<vbtest::T38FarEnd> far_;
};

template <int Version, int LossPercent, int Seed>
std::unique_ptr<faxtable::FaxFarEnd> t38(const Row &, bool caller)
{
    return std::unique_ptr<faxtable::FaxFarEnd>(
        new T38TableFarEnd(Variant{Version, LossPercent / 100.0, uint32_t(Seed)}, caller));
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

std::string row_name(const ::testing::TestParamInfo<Row> &info)
{
    std::string s;
    for (const char *p = info.param.name; *p; p++)
        s += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return s;
}

INSTANTIATE_TEST_SUITE_P(V17WithoutEcm, FaxT38Table, ::testing::ValuesIn(rows()), row_name);

} // namespace
