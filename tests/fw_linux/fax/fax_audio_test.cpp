// Fax calls between a board channel and spandsp's T.30 over the audio line
// of the channel's software DSP, without ECM: the board sending to
// spandsp's answering terminal, and spandsp calling and sending to the
// board's answering channel. Each row checks both ends' results, the
// idents, the rate and coding spandsp saw and the received document pixel
// for pixel.
#include <gtest/gtest.h>

extern "C" {
#include <spandsp.h>
}

#include "fax_far_end_table.h"
#include "faxfac.h"
#include "peer_required.h"

namespace {

using faxtable::Page;
using faxtable::Row;

Row sending(const char *name)
{
    Row r;
    r.name = name;
    r.weSend = true;
    r.ourCode = HNG_NORMAL_XMIT;
    return r;
}
Row receiving(const char *name)
{
    Row r;
    r.name = name;
    r.weSend = false;
    r.ourCode = HNG_NORMAL_RCV;
    return r;
}

std::vector<Row> rows()
{
    std::vector<Row> v;
    {
        Row r = sending("we send V.27 ter 4800 MR");
        r.pages = {Page{100, 1, 4}};
        r.farModems = T30_SUPPORT_V27TER;
        r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION | T30_SUPPORT_T4_2D_COMPRESSION;
        r.bitRate = 4800;
        r.encoding = T4_COMPRESSION_ITU_T4_2D;
        v.push_back(r);
    }
    {
        Row r = receiving("we receive V.29 MH, one page");
        r.pages = {Page{120, 0, 1}};
        r.farModems = T30_SUPPORT_V29;
        r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION;
        r.bitRate = 9600;
        r.encoding = T4_COMPRESSION_ITU_T4_1D;
        v.push_back(r);
    }
    {
        Row r = sending("we send V.29 MH, 3 pages, EOM before the fine third");
        r.pages = {Page{80, 0, 1}, Page{60, 0, 2}, Page{150, 1, 3}};
        r.farModems = T30_SUPPORT_V29;
        r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION;
        r.bitRate = 9600;
        r.encoding = T4_COMPRESSION_ITU_T4_1D;
        v.push_back(r);
    }
    {
        Row r = receiving("we receive V.29 MR, fine");
        r.pages = {Page{160, 1, 5}};
        r.restrictRes = 1;
        r.farModems = T30_SUPPORT_V29;
        r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION | T30_SUPPORT_T4_2D_COMPRESSION;
        r.bitRate = 9600;
        r.encoding = T4_COMPRESSION_ITU_T4_2D;
        v.push_back(r);
    }
    {
        Row r = receiving("we receive V.27 ter 4800 MH, 2 pages");
        r.pages = {Page{70, 0, 6}, Page{90, 0, 7}};
        r.farModems = T30_SUPPORT_V27TER;
        r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION;
        r.bitRate = 4800;
        r.encoding = T4_COMPRESSION_ITU_T4_1D;
        v.push_back(r);
    }
    return v;
}

class FaxAudio : public ::testing::TestWithParam<Row> {};

TEST_P(FaxAudio, CallAgainstSpandspsTerminal)
{
    PYRN_REQUIRE_TOOL("tiffcp");
    PYRN_REQUIRE_TOOL("tiffcmp");
    faxtable::RunAndCheck(GetParam());
}

std::string row_name(const ::testing::TestParamInfo<Row> &info)
{
    std::string s;
    for (const char *p = info.param.name; *p; p++)
        s += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return s;
}

INSTANTIATE_TEST_SUITE_P(WithoutEcm, FaxAudio, ::testing::ValuesIn(rows()), row_name);

// spandsp calls and sends a page; the board's channel answers, receives it
// and hands its lines to the host; on the real clock.
TEST(FaxAudioRealClock, APageFromSpandspsTerminalWithoutEcm)
{
    PYRN_REQUIRE_TOOL("tiffcp");
    PYRN_REQUIRE_TOOL("tiffcmp");
    Row r = receiving("a V.29 page from spandsp on the real clock");
    r.pages = {Page{60, 0, 2}};
    r.farModems = T30_SUPPORT_V29;
    r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION;
    r.realClock = true;
    faxtable::RunAndCheck(r);
}

} // namespace
