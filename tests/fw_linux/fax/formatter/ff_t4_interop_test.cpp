// The MH/MR/MMR coders against coders nobody here wrote: libtiff's CCITT
// codec (its raw strips into our decoder, our pages in its strips out),
// fax2tiff's verdict on our pages, and spandsp's T.4 coder (the one its
// T.30 uses) both ways.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ff_harness.h"
#include "ff_tiff_io.h"
#include "peer_required.h"

extern "C" {
#include <spandsp.h>
}

using namespace fftest;

namespace {

// One coding under the names that the three sides give it, so that a single loop can drive our
// coder, libtiff and spandsp with matching settings.
struct Coding {
    const char *name;
    uint32_t ours;
    uint16_t compression;
    // libtiff uses one compression for MH and MR and tells them apart by this option, so both
    // fields are needed to describe a page.
    uint32_t t4options;
    int spandsp;
};
const Coding kCodings[] = {
    {"mh", FF_CODING_MH, COMPRESSION_CCITTFAX3, 0, T4_COMPRESSION_ITU_T4_1D},
    {"mr", FF_CODING_MR, COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING, T4_COMPRESSION_ITU_T4_2D},
    {"mmr", FF_CODING_MMR, COMPRESSION_CCITTFAX4, 0, T4_COMPRESSION_ITU_T6},
};

// The tests select run-buffer form 2 for widths above 4864, so the last three widths here exercise
// that form and the others form 1.
const int kWidths[] = {864, 1728, 2048, 2432, 2592, 3456, 4864, 5184, 7296, 14592};
const Pattern kPatterns[] = {Pattern::White, Pattern::Black, Pattern::Gray50, Pattern::Checker,
                             Pattern::Text,  Pattern::Diagonals};

// Turns the resolution code 0 into 1, so the TIFF writer and our coder are given the same nonzero
// code for a width.
uint32_t resFor(int width)
{
    uint32_t wc, rc;
    codesForWidth(width, &wc, &rc);
    return rc == 0 ? 1 : rc;
}

// Keeps the wide pages short. Text has 2286 lines up to width 2432 and 200 beyond; the other
// patterns have 40 lines, or 5 above width 5000, so 4864 still gets 40 and 5184 gets 5.
int linesFor(Pattern p, int width)
{
    if (p == Pattern::Text)
        return width <= 2432 ? 2286 : 200;
    return width > 5000 ? 5 : 40;
}

// libtiff codes the page into a TIFF file, and the strip is then taken out raw, still coded, and
// given to our decoder. The decoded rows must equal the page that went in.
TEST(T4Interop, LibtiffPagesThroughOurDecoder)
{
    TempDir dir;
    for (const Coding &c : kCodings)
        for (bool lsb : {false, true})
            for (int w : kWidths)
                for (Pattern pat : kPatterns) {
                    // Text runs at one width for each run-buffer form: 1728 for form 1 and 5184
                    // for form 2.
                    if (pat == Pattern::Text && w != 1728 && w != 5184)
                        continue;
                    Page p = makePage(pat, w, linesFor(pat, w), uint32_t(w));
                    std::string f = dir.file("src.tif");
                    // The second bit order also turns on fill bits, so for MH and MR that round
                    // brings end-of-line codes padded to a byte boundary as well.
                    ASSERT_TRUE(writeTiff(f, p, c.compression, c.t4options | (lsb ? GROUP3OPT_FILLBITS : 0), lsb,
                                          resFor(w)));
                    std::vector<uint8_t> raw = readRawStrip(f);
                    ASSERT_FALSE(raw.empty());
                    DecodeOptions o;
                    o.coding = c.ours;
                    o.lsbFirst = lsb;
                    o.form = w > 4864 ? 2 : 1;
                    o.resCode = resFor(w);
                    // Feeding 1000 bytes at a time lets codes and lines break across two chunks,
                    // so the decoder has to carry its state from one to the next.
                    o.chunk = 1000;
                    DecodeResult r = decodePage(raw, w, o);
                    EXPECT_EQ(r.badLines, 0u) << c.name << " " << w << " " << patternName(pat) << " lsb " << lsb;
                    EXPECT_TRUE(linesRows(r.lines, w) == p.rows)
                        << c.name << " " << w << " " << patternName(pat) << " lsb " << lsb << ": " << r.lines.size()
                        << " lines of " << p.rows.size();
                    // All seven pool blocks must be back after the page; a line buffer the decoder
                    // kept would show here as a lower count.
                    EXPECT_EQ(r.poolFreeAfter, 7);
                }
}

// The other direction: our coded bytes are put into a TIFF file as its strip, and libtiff decodes
// them when the pixels are read.
TEST(T4Interop, OurPagesThroughLibtiff)
{
    TempDir dir;
    for (const Coding &c : kCodings)
        for (int variant = 0; variant < 3; variant++)
            for (int w : kWidths)
                for (Pattern pat : kPatterns) {
                    if (pat != Pattern::Text && pat != Pattern::Diagonals && pat != Pattern::Checker)
                        continue;
                    // Variant 0 is plain, 1 reverses the bit order and 2 aligns the end-of-line
                    // codes. MMR has no such code at its lines, so variant 2 repeats the plain
                    // case there.
                    bool lsb = variant == 1, align = variant == 2 && c.ours != FF_CODING_MMR;
                    Page p = makePage(pat, w, linesFor(pat, w), uint32_t(w) + 1);
                    EncodeOptions o;
                    o.coding = c.ours;
                    o.lsbFirst = lsb;
                    o.alignEol = align;
                    o.form = w > 4864 ? 2 : 1;
                    o.resCode = resFor(w);
                    EncodeResult e = encodePage(p, o);
                    std::string f = dir.file("ours.tif");
                    // With e.data given, the strip holds our bytes and the page supplies the
                    // dimensions. The fill bits option has to agree with how we aligned the lines,
                    // since it goes into the file's tags.
                    ASSERT_TRUE(writeTiff(f, p, c.compression, c.t4options | (align ? GROUP3OPT_FILLBITS : 0), lsb,
                                          resFor(w), &e.data));
                    Page back = readPixels(f);
                    EXPECT_TRUE(back.rows == p.rows) << c.name << " " << w << " " << patternName(pat) << " variant "
                                                     << variant << ": " << back.rows.size() << " rows";
                }
}

TEST(T4Interop, Fax2tiffFindsNoBadRowsInOurPages)
{
    std::string tool = pyrn_test::FindProgram("fax2tiff");
    PYRN_REQUIRE_PEER(!tool.empty(), "fax2tiff", pyrn_test::PackageOfProgram("fax2tiff"));
    TempDir dir;
    for (const Coding &c : kCodings)
        for (int variant = 0; variant < 3; variant++)
            for (int w : {1728, 2048, 2432, 3456, 4864, 7296}) {
                bool lsb = variant == 1, align = variant == 2 && c.ours != FF_CODING_MMR;
                Page p = makePage(w == 1728 ? Pattern::Text : Pattern::Diagonals, w, w == 1728 ? 1100 : 60, 9);
                EncodeOptions o;
                o.coding = c.ours;
                o.lsbFirst = lsb;
                o.alignEol = align;
                o.form = w > 4864 ? 2 : 1;
                o.resCode = resFor(w);
                EncodeResult e = encodePage(p, o);
                std::string in = dir.file("page.fax"), out = dir.file("page.tif");
                std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(e.data.data()),
                                                           std::streamsize(e.data.size()));
                // A raw fax file has no header, so coding, bit order, alignment and width all have
                // to be told to the tool and must match the EncodeOptions above.
                std::string opts = std::string(c.ours == FF_CODING_MH ? " -1" : c.ours == FF_CODING_MR ? " -2" : " -4") +
                                   (lsb ? " -L" : " -M") + (align ? " -A" : "") + " -X " + std::to_string(w) +
                                   " -R 196";
                // The counts parsed below come from the verbose output, which -v asks for.
                std::string text = runCommand(tool + opts + " -v -o " + out + " " + in);
                // fax2tiff reads the EOLs of the return to control as up to
                // six more (white) rows.
                int rows = -1, bad = -1;
                size_t at = text.find(" rows in input");
                size_t b = text.find(" total bad rows");
                if (at != std::string::npos && b != std::string::npos) {
                    // The number stands at the start of the line that holds the phrase, so the
                    // search goes back to the newline before it. On the first line rfind finds
                    // none and returns npos, and adding 1 wraps that to 0, the start of the text.
                    rows = atoi(text.c_str() + text.rfind('\n', at) + 1);
                    bad = atoi(text.c_str() + text.rfind('\n', b) + 1);
                }
                EXPECT_EQ(bad, 0) << c.name << " " << w << "\n" << text;
                EXPECT_GE(rows, int(p.rows.size())) << c.name << " " << w << "\n" << text;
                EXPECT_LE(rows, int(p.rows.size()) + 6) << c.name << " " << w << "\n" << text;
                Page back = readPixels(out);
                if (back.rows.size() > p.rows.size()) {
                    // The extra rows may be dropped only if they are white; a black pixel in one
                    // would mean the tool read image data past our last line.
                    for (size_t y = p.rows.size(); y < back.rows.size(); y++)
                        EXPECT_EQ(std::count(back.rows[y].begin(), back.rows[y].end(), 1), 0);
                    // The vectors compare equal only at the same length. A page with too few rows
                    // is not touched here and fails the comparison below.
                    back.rows.resize(p.rows.size());
                }
                EXPECT_TRUE(back.rows == p.rows) << c.name << " " << w << " variant " << variant;
            }
}

// spandsp's receiver decodes our pages into a TIFF file; its statistics
// count the rows and the bad ones.
TEST(T4Interop, SpandspDecodesOurPages)
{
    TempDir dir;
    for (const Coding &c : kCodings)
        for (int w : {1728, 2048, 2432, 3456, 4864}) {
            // The two wider pages, 3456 and 4864, are twice 1728 and 2432 and belong to the
            // doubled horizontal resolution, so spandsp is told R16 and superfine for them.
            uint32_t res = w <= 2432 ? 1 : 4;
            Page p = makePage(w == 1728 ? Pattern::Text : Pattern::Diagonals, w, w == 1728 ? 2286 : 80, 4);
            EncodeOptions o;
            o.coding = c.ours;
            o.lsbFirst = true; // the order of the bits on the line
            o.resCode = res;
            EncodeResult e = encodePage(p, o);
            std::string out = dir.file("rx.tif");
            t4_rx_state_t *rx = t4_rx_init(nullptr, out.c_str(), c.spandsp);
            ASSERT_NE(rx, nullptr);
            t4_rx_set_rx_encoding(rx, c.spandsp);
            // Width and resolutions are set before the page starts, because spandsp writes them
            // into the TIFF file and needs the width to decode the rows.
            t4_rx_set_image_width(rx, w);
            t4_rx_set_x_resolution(rx, res == 1 ? T4_X_RESOLUTION_R8 : T4_X_RESOLUTION_R16);
            t4_rx_set_y_resolution(rx, res == 1 ? T4_Y_RESOLUTION_FINE : T4_Y_RESOLUTION_SUPERFINE);
            t4_rx_start_page(rx);
            // The last chunk is whatever remains below 256 bytes, so no read goes past the end of
            // the data.
            for (size_t i = 0; i < e.data.size(); i += 256)
                t4_rx_put_chunk(rx, e.data.data() + i, int(std::min<size_t>(256, e.data.size() - i)));
            t4_rx_end_page(rx);
            t4_stats_t st;
            t4_rx_get_transfer_statistics(rx, &st);
            // The statistics are taken before this, while the state still exists. Freeing it
            // closes the TIFF file, which has to happen before readPixels opens it.
            t4_rx_free(rx);
            EXPECT_EQ(st.bad_rows, 0) << c.name << " " << w;
            EXPECT_EQ(st.length, int(p.rows.size())) << c.name << " " << w;
            EXPECT_TRUE(readPixels(out).rows == p.rows) << c.name << " " << w;
        }
}

// Hand-made MR and MMR lines whose pass mode reaches the line's end (its
// run alone, or after a black a0): libtiff's reading of the page is ours,
// in both run-buffer forms, whole and fed a byte at a time.
TEST(T4Interop, PassToTheLineEndReadsAsLibtiffReadsIt)
{
    TempDir dir;
    for (const Coding &c : kCodings) {
        // Pass mode belongs to two-dimensional coding, so MH has no such line to test.
        if (c.ours == FF_CODING_MH)
            continue;
        for (int w : {1728, 5184})
            for (bool afterBlack : {false, true}) {
                std::vector<std::vector<int>> runs;
                // Also fills runs with one entry for each line, from which the page's height is
                // taken.
                const std::vector<uint8_t> raw = bitBytes(passToLineEndPage(c.ours, w, afterBlack, &runs));
                // Gives the TIFF file its width and height. The pixels stay zero and do not
                // matter, since the strip is the hand-made data.
                Page shape;
                shape.width = w;
                shape.rows.assign(runs.size(), std::vector<uint8_t>(size_t(w), 0));
                const std::string f = dir.file("pass.tif");
                ASSERT_TRUE(writeTiff(f, shape, c.compression, c.t4options, false, resFor(w), &raw));
                const Page theirs = readPixels(f);
                // Without this, libtiff and our decoder could both stop early and still agree with
                // each other.
                ASSERT_EQ(theirs.rows.size(), runs.size()) << c.name << " " << w;
                // Both forms are tried at both widths, so the result must not depend on the form
                // that a width would normally get.
                for (uint32_t form : {1u, 2u})
                    for (size_t chunk : {size_t(0), size_t(1)}) {
                        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(w) +
                                     (afterBlack ? " after black" : " alone") + " form " + std::to_string(form) +
                                     (chunk ? " byte by byte" : " whole"));
                        DecodeOptions o;
                        o.coding = c.ours;
                        o.form = form;
                        o.chunk = chunk;
                        o.resCode = resFor(w);
                        DecodeResult r = decodePage(raw, w, o);
                        EXPECT_EQ(r.badLines, 0u);
                        EXPECT_TRUE(linesRows(r.lines, w) == theirs.rows) << r.lines.size() << " lines";
                    }
            }
    }
}

// spandsp's transmitter codes a page for our decoder.
TEST(T4Interop, SpandspPagesThroughOurDecoder)
{
    TempDir dir;
    for (const Coding &c : kCodings)
        for (int w : {1728, 2048, 2432}) {
            Page p = makePage(Pattern::Text, w, 300, 5);
            std::string src = dir.file("tx.tif");
            // The source file is MH for all three codings; the encoding set on the transmitter
            // below decides what our decoder receives.
            ASSERT_TRUE(writeTiff(src, p, COMPRESSION_CCITTFAX3, 0, false, 1));
            t4_tx_state_t *tx = t4_tx_init(nullptr, src.c_str(), -1, -1);
            ASSERT_NE(tx, nullptr);
            t4_tx_set_tx_encoding(tx, c.spandsp);
            // A minimum of 0 keeps spandsp from padding short rows with fill bits.
            t4_tx_set_min_bits_per_row(tx, 0);
            ASSERT_EQ(t4_tx_start_page(tx), 0);
            std::vector<uint8_t> data;
            uint8_t buf[512];
            // A chunk may be shorter than the buffer, so n bytes are appended, and the first
            // result of 0 or less ends the page.
            for (int n; (n = t4_tx_get_chunk(tx, buf, sizeof buf)) > 0;)
                data.insert(data.end(), buf, buf + n);
            t4_tx_end_page(tx);
            t4_tx_free(tx);
            DecodeOptions o;
            o.coding = c.ours;
            o.lsbFirst = true;
            // 333 does not divide spandsp's 512-byte buffer size, so our decoder sees the data cut
            // at other places than the transmitter did.
            o.chunk = 333;
            DecodeResult r = decodePage(data, w, o);
            EXPECT_EQ(r.badLines, 0u) << c.name << " " << w;
            EXPECT_TRUE(linesRows(r.lines, w) == p.rows) << c.name << " " << w << ": " << r.lines.size();
        }
}

} // namespace
