// Fax calls in error correction mode between a board channel and spandsp's
// T.30 over the audio line of the channel's software DSP, rows of the
// same table as the calls without ECM: the board sending MMR pages and MH
// in 64-octet frames, and receiving MMR and MH.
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

Row ecm_row(const char *name, bool weSend)
{
    Row r;
    r.name = name;
    r.weSend = weSend;
    r.ourCode = weSend ? HNG_NORMAL_XMIT : HNG_NORMAL_RCV;
    r.farEcm = true;
    r.ecmEnable = 1;
    r.farModems = T30_SUPPORT_V17 | T30_SUPPORT_V29 | T30_SUPPORT_V27TER;
    return r;
}

std::vector<Row> rows()
{
    std::vector<Row> v;
    {
        Row r = ecm_row("we send V.17 ECM MMR, 3 pages", true);
        r.pages = {Page{150, 0, 3}, Page{120, 1, 5}, Page{100, 0, 8}};
        r.lineCompression = 4;
        r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION | T30_SUPPORT_T6_COMPRESSION;
        r.bitRate = 14400;
        r.encoding = T4_COMPRESSION_ITU_T6;
        v.push_back(r);
    }
    {
        Row r = ecm_row("we send V.17 ECM MH in 64-octet frames", true);
        r.pages = {Page{120, 0, 9}};
        r.ecmEnable = 2;
        r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION;
        r.bitRate = 14400;
        r.encoding = T4_COMPRESSION_ITU_T4_1D;
        v.push_back(r);
    }
    {
        Row r = ecm_row("we receive V.17 ECM MMR", false);
        r.pages = {Page{140, 0, 4}, Page{110, 1, 6}};
        r.restrictRes = 1;
        r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION | T30_SUPPORT_T6_COMPRESSION;
        r.bitRate = 14400;
        r.encoding = T4_COMPRESSION_ITU_T6;
        v.push_back(r);
    }
    {
        Row r = ecm_row("we receive V.17 ECM MH", false);
        r.pages = {Page{120, 0, 7}};
        r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION;
        r.bitRate = 14400;
        r.encoding = T4_COMPRESSION_ITU_T4_1D;
        v.push_back(r);
    }
    {
        // A 20 ms window of the block lost on the line (seeded, in phase C):
        // spandsp loses the rest of the block with its carrier, asks for it
        // with PPR, and the page arrives whole.
        Row r = ecm_row("we send V.17 ECM MH, a 20 ms window lost in the block: PPR", true);
        r.pages = {Page{100, 0, 3}};
        r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION;
        r.line.phaseCWindows = 1;
        r.line.seed = 11;
        r.minPprs = 1;
        r.ctcs = 0;
        r.bitRate = 14400;
        v.push_back(r);
    }
    {
        Row r = ecm_row("we receive V.17 ECM MH, a 20 ms window lost in the block: PPR", false);
        r.pages = {Page{100, 0, 5}};
        r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION;
        r.line.phaseCWindows = 1;
        r.line.seed = 12;
        r.minPprs = 1;
        r.bitRate = 14400;
        v.push_back(r);
    }
    {
        // The block and its first three repeats each lose a window: the
        // fourth PPR makes the sender send CTC, and the rest goes at 12000.
        Row r = ecm_row("we send V.17 ECM MH, windows lost in four transmissions: CTC, 12000", true);
        r.pages = {Page{100, 0, 3}};
        r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION;
        r.line.phaseCWindows = 1;
        r.line.phaseCLossPhases = 4;
        r.line.phaseCFrom = 50;
        r.line.phaseCSpan = 60;
        r.line.seed = 13;
        r.minPprs = 4;
        r.ctcs = 1;
        r.bitRate = 12000;
        v.push_back(r);
    }
    return v;
}

class FaxAudioEcm : public ::testing::TestWithParam<Row> {};

TEST_P(FaxAudioEcm, CallAgainstSpandspsTerminal)
{
    PYRN_REQUIRE_TOOL("tiffcp");
    PYRN_REQUIRE_TOOL("tiffcmp");
    faxtable::RunAndCheck(GetParam());
}

INSTANTIATE_TEST_SUITE_P(WithEcm, FaxAudioEcm, ::testing::ValuesIn(rows()), faxtable::RowName);

} // namespace
