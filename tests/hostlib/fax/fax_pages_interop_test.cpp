// Pages through the scripted fax board against tools nobody here wrote:
// libtiff's tiffcp makes the TIFF files that go out, fax2tiff decodes what
// the board received, netpbm's pbmtog3 makes the G3 pages the board
// delivers, and libtiff (library, tiffinfo) reads the TIFF file the pages
// land in. A test whose tool is missing is skipped with a message.
#include <tiffio.h>

#include "fax_pages_fixture.h"
#include "faxfile_util.h"
#include "tovk_tiff.h"

namespace {

using namespace fax_pages;
using faxfile::have_tool;
using faxfile::read_file;
using faxfile::run;
using faxfile::TempDir;
using faxfile::write_file;

// FAIL and GTEST_SKIP both return from the function they stand in, so the macro works only
// directly in a void test body, and belongs at its top, before anything is opened that would need
// closing. The first tool missing from the list decides: a failure when peers_required() says so,
// otherwise a skip.
#define REQUIRE_TOOLS(...)                                                                  \
    do {                                                                                    \
        for (const char *tool : {__VA_ARGS__})                                              \
            if (!have_tool(tool)) {                                                         \
                if (faxfile::peers_required())                                              \
                    FAIL() << tool << " is not installed and the peers are required";       \
                GTEST_SKIP() << tool << " is not installed; skipping this check";           \
            }                                                                               \
    } while (0)

// The width is a multiple of 8, so a row is exactly 216 bytes with no padding bits. The row
// offsets in the tests, such as y * (kWidth / 8), rely on that.
constexpr int kWidth = 1728;
constexpr int kRows = 60;

// A 1728-pixel page of stripes and a diagonal (seed varies it), as PBM.
Bytes source_pbm(int seed)
{
    // Exactly three fields, each ended by one blank or newline, which is the layout pbm_pixels()
    // counts its way through. A comment line in the header would break that count.
    std::string head = "P4\n" + std::to_string(kWidth) + " " + std::to_string(kRows) + "\n";
    Bytes b(head.begin(), head.end());
    for (int y = 0; y < kRows; ++y)
        for (int x = 0; x < kWidth; x += 8) {
            // One byte holds eight pixels, the leftmost in the top bit, and a set bit is black.
            // With seed 0, row 0 has pixels 0 to 7 black and 8 to 23 white, so its first byte is
            // 0xFF. From row 4 on, y / 4 is 1 and the black stripe has moved to pixels 16 to 23.
            // The diagonal sets pixel 50 on row 10; with seed 1 it is pixel 60, and the stripes
            // are 9 wide, so pages made from different seeds can be told apart.
            uint8_t v = 0;
            for (int k = 0; k < 8; ++k) {
                const int px = x + k;
                if ((px / (8 + seed) + y / 4) % 3 == 0 || px == y * (5 + seed))
                    v |= uint8_t(0x80 >> k);
            }
            b.push_back(v);
        }
    return b;
}

// Drops the PBM header by stepping past its third blank or newline. For "P4\n1728 60\n" that is 3
// + 5 + 3 = 11 bytes, so the pixels start at offset 11. An empty or cut-off file gives an empty
// result, which the callers catch by checking the size before they compare.
Bytes pbm_pixels(const Bytes &pbm)
{
    size_t at = 0;
    for (int fields = 0; fields < 3 && at < pbm.size(); ++at)
        if (pbm[at] == '\n' || pbm[at] == ' ')
            ++fields;
    return Bytes(pbm.begin() + long(std::min(at, pbm.size())), pbm.end());
}

// Gives each test its own directory. f() makes the full path the library and libtiff need, while
// sh() runs a command from inside the directory, so shell commands can use bare names such as
// src.pbm for the same files.
class PagesInterop : public Pages {
protected:
    std::string f(const std::string &name) const { return dir_.file(name); }
    std::string sh(const std::string &cmd) const { return "cd '" + dir_.path() + "' && " + cmd; }
    TempDir dir_;
};

// The two option strings must agree: tiffcp's choose the coding and bit order of the strip, and
// fax2tiff's tell the decoder what to expect in the bytes the board was sent. If one changes, the
// other has to follow.
struct SendVariant {
    const char *name;
    const char *tiffcp;
    const char *fax2tiff;
};
class TiffSend : public PagesInterop, public ::testing::WithParamInterface<SendVariant> {};

// A libtiff-made TIFF named in an information-packet document goes out
// with the whole transmission; the board's bytes decode to the source.
TEST_P(TiffSend, DocumentNamingALibtiffFileGoesOutAsItsPixels)
{
    REQUIRE_TOOLS("pnmtotiff", "tiffcp", "fax2tiff", "tifftopnm");
    const SendVariant v = GetParam();
    write_file(f("src.pbm"), source_pbm(0));
    // The resolution given here comes back twice below: as the page resolution in the START
    // command and as the -R 196 for fax2tiff.
    ASSERT_EQ(run(sh("pnmtotiff -none -miniswhite -xresolution 204 -yresolution 196 src.pbm > base.tif 2>/dev/null"
                     " && tiffcp " + std::string(v.tiffcp) + " base.tif in.tif")),
              0);
    const std::string tif = f("in.tif");
    // The record's data is the file name with its closing zero byte, so the zero counts towards
    // the record length.
    Bytes name(tif.begin(), tif.end());
    name.push_back(0);
    // The parameters record comes first, then the record naming the file. rec() counts its own
    // four header bytes, so these three data bytes make a record of length 7.
    Bytes doc = rec(DOCUMENT_PARAMETERS, {0, 0, 0});
    const Bytes t = rec(TIFF_FILE, name);
    doc.insert(doc.end(), t.begin(), t.end());
    write_file(f("doc.ips"), doc);
    const std::string docname = f("doc.ips");
    args_infopkt o{};
    o.fname = docname.c_str();
    o.fmode = "r";
    InfopktStream *ips = TovkIntInfopktOpen(&o);
    ASSERT_NE(ips, nullptr);

    // SetUp() leaves the line in state 5, inside a trained session. A whole transmission starts
    // earlier, with the far end's DIS and the training, so the state is set back here.
    line->line_state = 2;
    // The script follows the order in which the sender waits: DIS, end of training, page report,
    // the far end's answer (0x8C, the same FCF as in kMcf), end of session. One packet is played
    // per wait on an empty queue, so a packet out of place would answer the wrong wait.
    then({fsk_remote(kDisOffering)});
    then({ev(FAXEV_TRAINING_COMPLETED)});
    then({page_complete(kRows)});
    then({confirmation(0x8C)});
    then({finished(0)});
    args_fax a{};
    a.s_ips = ips;
    TovkFaxSend(line, &a);
    EXPECT_EQ(a.res.status, 0u) << a.res.code;
    EXPECT_EQ(a.fax_res.num_pages, 1u);
    // The page results belong to the caller, and a is a local, so they are released here before
    // the last pointer to them is lost.
    free_page_results(&a.fax_res);
    args_infopkt c{};
    c.ips = ips;
    TovkIntInfopktClose(&c);

    // SET and DATA commands are left out because their number depends on parameters and on how the
    // strip is split into blocks. What remains shows the order of the transmission: one START and
    // two requests.
    std::vector<FaxCommand> cmds;
    for (const FaxCommand &k : board->take())
        if (k.verb != TOVK_VERB_SET && k.verb != TOVK_VERB_DATA)
            cmds.push_back(k);
    // Guards the indexing of cmds[0] below.
    ASSERT_GE(cmds.size(), 3u);
    EXPECT_EQ(cmds[0].verb, uint32_t(TOVK_VERB_START));
    EXPECT_EQ(cmds[0].find(FAXTAG_XMIT_PG_RES)->as_int(), 1) << "the file's 204 x 196 dpi";
    EXPECT_EQ(outline(cmds), "S2 R2 R3") << "the strip is announced once, then the last page end";

    write_file(f("board.raw"), board->data());
    ASSERT_EQ(run(sh(std::string("fax2tiff ") + v.fax2tiff + " -R 196 -o back.tif board.raw >/dev/null 2>&1 && "
                     "tifftopnm back.tif > back.pbm 2>/dev/null")),
              0);
    const Bytes got = pbm_pixels(read_file(f("back.pbm")));
    const Bytes want = pbm_pixels(source_pbm(0));
    // The decoded image may have more rows than the source, so only its first 60 * 216 = 12960
    // bytes are compared. A shorter one stops the test here, before std::equal could read past its
    // end.
    ASSERT_GE(got.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << v.name;
}

// With -r 1000 a strip may hold 1000 rows, so the 60 rows stay in a single strip, as the outline
// check expects. The lsb2msb case is decoded with -L, which shows that the strip's bytes keep the
// bit order they have in the file. The motorola case decodes like g3_1d, because byte order
// changes the TIFF's numbers and not its coded data. The names become part of the test names,
// where gtest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Tiffcp, TiffSend,
                         ::testing::Values(SendVariant{"g3_1d", "-r 1000 -c g3:1d", "-1 -M"},
                                           SendVariant{"g3_2d", "-r 1000 -c g3:2d", "-2 -M"},
                                           SendVariant{"g4", "-r 1000 -c g4", "-4 -M"},
                                           SendVariant{"lsb2msb", "-r 1000 -c g3:1d -f lsb2msb", "-1 -L"},
                                           SendVariant{"motorola", "-r 1000 -c g3:1d -B", "-1 -M"}),
                         [](const auto &i) { return std::string(i.param.name); });

// The board sends bilevel min-is-white images as they stand: a page of
// another photometric interpretation, or of more than one bit or sample
// per pixel, is refused before anything goes out (it would reach the far
// end as its negative or as noise), and a min-is-white page still goes.
struct RefusedPage {
    const char *name;
    const char *make;   // shell commands that turn src.pbm into in.tif
    const char *trace;  // the check's message; null: the page is sent
};
class TiffPageKind : public PagesInterop, public ::testing::WithParamInterface<RefusedPage> {};

// One body serves both outcomes. A row with a trace text expects the refusal and returns early; a
// row with null goes on to decode what the board got. The page goes out through TovkFaxSendPage()
// on the line as SetUp() left it, so no DIS or training is scripted.
TEST_P(TiffPageKind, OnlyBilevelMinIsWhitePagesGoOut)
{
    REQUIRE_TOOLS("pnmtotiff", "tiffcp", "tiffset", "fax2tiff", "tifftopnm");
    const RefusedPage v = GetParam();
    write_file(f("src.pbm"), source_pbm(2));
    ASSERT_EQ(run(sh(v.make)), 0) << v.make;
    const std::string tif = f("in.tif");
    Bytes name(tif.begin(), tif.end());
    name.push_back(0);
    // A single file record with no parameters record before it, opened from memory and not from a
    // file as in TiffSend.
    const Bytes doc = rec(TIFF_FILE, name);
    args_infopkt o{};
    o.buf = const_cast<uint8_t *>(doc.data());
    o.buf_size = int64_t(doc.size());
    o.fmode = "r";
    InfopktStream *ips = TovkIntInfopktOpenMem(&o);
    ASSERT_NE(ips, nullptr);
    args_fax a{};
    a.s_ips = ips;
    int r;
    std::vector<std::string> refusals;
    {
        // The block limits tracing to the send call: the destructor puts the old trace mode back
        // before the stream is closed. with() returns copies of the lines, so refusals can be used
        // after the capture is gone.
        TraceCapture trace;
        r = TovkFaxSendPage(line, &a);
        // All the refusal texts in the table begin with "Invalid ", so for a page that should be
        // sent this search finds a refusal for whichever reason it was made.
        refusals = trace.with(v.trace != nullptr ? v.trace : "Invalid ");
    }
    args_infopkt c{};
    c.ips = ips;
    TovkIntInfopktClose(&c);
    if (v.trace != nullptr) {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(a.res.status, 2u);
        EXPECT_EQ(a.res.code, 2u);
        // Exactly one line: the page is refused once, by the check named in the table and not by
        // another.
        EXPECT_EQ(refusals.size(), 1u) << v.trace;
        EXPECT_TRUE(board->take().empty()) << "nothing goes to the board";
        return;
    }
    EXPECT_EQ(r, 0) << a.res.status << "/" << a.res.code;
    // The message is evaluated only when the check fails, and then refusals has at least one
    // element, so front() is valid.
    EXPECT_TRUE(refusals.empty()) << refusals.front();
    write_file(f("board.raw"), board->data());
    ASSERT_EQ(run(sh("fax2tiff -1 -M -R 196 -o back.tif board.raw >/dev/null 2>&1 && "
                     "tifftopnm back.tif > back.pbm 2>/dev/null && tifftopnm in.tif > src2.pbm 2>/dev/null")),
              0);
    const Bytes got = pbm_pixels(read_file(f("back.pbm")));
    const Bytes want = pbm_pixels(read_file(f("src2.pbm")));
    // The source is read back through tifftopnm as well, so a wrong polarity in the tool chain
    // fails here and is not mistaken for a fault in what was sent.
    ASSERT_EQ(want, pbm_pixels(source_pbm(2))) << "tifftopnm reads the source as its pixels";
    ASSERT_GE(got.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
}

// Shared tail of the commands, joined to them as adjacent string literals. It starts with a blank
// because it follows the last pnmtotiff option directly.
#define PYRN_G3 " src.pbm > base.tif 2>/dev/null && tiffcp -r 1000 -c g3:1d base.tif in.tif"
// The eight_bits and three_samples files are made as good bilevel G3 files, and then tiffset
// changes one tag (258 is BitsPerSample, 277 SamplesPerPixel). The coded data stays the same, so
// the tag alone must cause the refusal.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TiffPageKind,
    ::testing::Values(
        RefusedPage{"min_is_white", "pnmtotiff -none -miniswhite -xresolution 204 -yresolution 196" PYRN_G3, nullptr},
        RefusedPage{"min_is_black", "pnmtotiff -none -minisblack -xresolution 204 -yresolution 196" PYRN_G3,
                    "Invalid photometric interpretation 1"},
        RefusedPage{"eight_bits", "pnmtotiff -none -miniswhite -xresolution 204 -yresolution 196" PYRN_G3
                                  " && tiffset -s 258 8 in.tif",
                    "Invalid bits per sample 8"},
        RefusedPage{"three_samples", "pnmtotiff -none -miniswhite -xresolution 204 -yresolution 196" PYRN_G3
                                     " && tiffset -s 277 3 in.tif",
                    "Invalid samples per pixel 3"}),
    [](const auto &i) { return std::string(i.param.name); });
#undef PYRN_G3

// The checks every received TIFF file must pass with libtiff's and
// ImageMagick's tools: tiffinfo -D reads every page's data without a word,
// tiff2pdf makes a PDF of all its pages, identify reads it.
void expect_tools_read(const std::string &dir, const std::string &file, int pages, const std::string &what)
{
    const std::string path = dir + "/" + file;
    // The order of the redirections matters: stderr goes to the captured pipe first, and only then
    // is stdout thrown away. The other way round both would be lost and the check would pass
    // whatever the tool complained about.
    EXPECT_EQ(faxfile::capture("tiffinfo -D '" + path + "' 2>&1 >/dev/null"), "") << what;
    const std::string pdf = path + ".pdf";
    EXPECT_EQ(run("tiff2pdf -o '" + pdf + "' '" + path + "' >/dev/null 2>&1"), 0) << what;
    const Bytes p = read_file(pdf);
    const std::string text(p.begin(), p.end());
    int found = 0;
    // The blank after "/Page" keeps the page tree's "/Type /Pages" out of the count, so only page
    // objects are counted.
    for (size_t at = text.find("/Type /Page "); at != std::string::npos; at = text.find("/Type /Page ", at + 1))
        ++found;
    EXPECT_EQ(found, pages) << what << ": pages in the PDF";
    EXPECT_EQ(run("identify '" + path + "' >/dev/null 2>&1"), 0) << what;
}

// Three pages the board delivers (pbmtog3's byte-aligned G3) land in one
// TIFF Class F file that libtiff reads back page by page.
TEST_F(PagesInterop, ThreeReceivedPagesMakeAClassFFileLibtiffReads)
{
    REQUIRE_TOOLS("pbmtog3", "tiffinfo", "tiff2pdf", "identify");
    line->Cur_mode = 0;
    // No DCS frame is played here, so the values the receiver would take from one are put into the
    // line directly.
    line->dcs[TOVK_DCS_RESOLUTION] = 1;
    line->dcs[5] = 0;
    const std::string path = f("rx.tif");
    args_tiff o{};
    o.fname = path.c_str();
    o.fmode = "w";
    TOVK_TIFF *tp = TovkIntTiffOpen(&o);
    ASSERT_NE(tp, nullptr);
    // All pages are encoded before the reception starts. p.pbm and p.g3 are overwritten in each
    // round, so the coded bytes are kept in memory for the script and for the size check further
    // down.
    std::vector<Bytes> g3;
    for (int p = 0; p < 3; ++p) {
        write_file(f("p.pbm"), source_pbm(p));
        ASSERT_EQ(run(sh("pbmtog3 -align8 p.pbm > p.g3 2>/dev/null")), 0);
        g3.push_back(read_file(f("p.g3")));
    }
    // The post-page commands in T.30 terms: 0x4E (MPS) says another page follows and 0x2E (EOP)
    // that the document ends. The receive calls must therefore return 1, 1 and 0.
    const uint8_t post[] = {0x4E, 0x4E, 0x2E};
    const char *text = "page of eight";  // an optional ASCII entry stored in the file
    // Tag 305 with type 2 (ASCII). The count includes the closing zero, 13 + 1 = 14 here, and the
    // value is the address of the text, so the text must stay valid while pages are being written.
    tovk_tiff_field opt[1] = {{305, 2, uint32_t(std::strlen(text) + 1), uint64_t(uintptr_t(text))}};
    for (int p = 0; p < 3; ++p) {
        // One page as the receiver waits for it: image data, the board's page report, the far
        // end's post-page command, then the MCF the board sent itself. The middle page reports 10
        // bad lines, so that page alone must carry that count and a CleanFaxData of 1 in the file.
        then_data(g3[size_t(p)]);
        then({page_complete(kRows, p == 1 ? 10 : 0)});
        then({confirmation(post[p])});
        then({fsk_local(kMcf)});
        args_fax a{};
        a.r_tp = tp;
        a.opt_tags = opt;
        a.num_opt_tags = 1;
        EXPECT_EQ(TovkFaxRcvPageTiff(line, &a), p < 2 ? 1 : 0) << "page " << p << ": " << a.res.status << "/"
                                                               << a.res.code;
    }
    args_tiff c{};
    c.tp = tp;
    EXPECT_EQ(TovkIntTiffClose(&c), 0);

    expect_tools_read(dir_.path(), "rx.tif", 3, "three pages");
    const std::string info = faxfile::capture("tiffinfo -D '" + path + "' 2>&1 >/dev/null");
    EXPECT_EQ(info, "") << "tiffinfo -D reads the file without a complaint";
    TIFF *lt = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(lt, nullptr);
    for (int p = 0; p < 3; ++p) {
        ASSERT_EQ(TIFFSetDirectory(lt, tdir_t(p)), 1);
        uint16_t page = 0, pages = 0, bad = 0, clean = 9;
        uint32_t w = 0, h = 0;
        ASSERT_EQ(TIFFGetField(lt, TIFFTAG_PAGENUMBER, &page, &pages), 1);
        EXPECT_EQ(page, p);
        EXPECT_EQ(pages, 3) << "rewritten when the document ended";
        TIFFGetField(lt, TIFFTAG_BADFAXLINES, &bad);
        TIFFGetField(lt, TIFFTAG_CLEANFAXDATA, &clean);
        EXPECT_EQ(bad, p == 1 ? 10 : 0);
        EXPECT_EQ(clean, p == 1 ? 1 : 0);
        TIFFGetField(lt, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(lt, TIFFTAG_IMAGELENGTH, &h);
        EXPECT_EQ(w, uint32_t(kWidth));
        EXPECT_EQ(h, uint32_t(kRows));
        // The arrays and strings TIFFGetField() hands out belong to libtiff and are not freed
        // here. Index 0 is enough because each page is one strip.
        uint64_t *counts = nullptr;
        ASSERT_EQ(TIFFGetField(lt, TIFFTAG_STRIPBYTECOUNTS, &counts), 1);
        EXPECT_LT(counts[0], g3[size_t(p)].size()) << "the RTC is no part of the image";
        char *desc = nullptr;
        ASSERT_EQ(TIFFGetField(lt, 305, &desc), 1);
        EXPECT_STREQ(desc, text);
        const Bytes want = pbm_pixels(source_pbm(p));
        std::vector<uint8_t> row(kWidth / 8);
        // Rows are read from the top down because libtiff decodes fax data in sequence within a
        // strip. Row 59 is compared with the source bytes from 59 * 216 = 12744 on.
        for (int y = 0; y < kRows; ++y) {
            ASSERT_EQ(TIFFReadScanline(lt, row.data(), uint32_t(y), 0), 1) << "page " << p << " row " << y;
            // PhotometricInterpretation 0: 0 is white, as in PBM.
            ASSERT_TRUE(std::equal(row.begin(), row.end(), want.begin() + long(y) * (kWidth / 8)))
                << "page " << p << " row " << y;
        }
    }
    TIFFClose(lt);
}

// The rows of each page of a TIFF file as libtiff decodes them.
std::vector<std::vector<Bytes>> decoded_pages(const std::string &path)
{
    // An empty result means that the file did not open; the callers' check of the page count
    // catches it before they index into it.
    std::vector<std::vector<Bytes>> out;
    TIFF *lt = TIFFOpen(path.c_str(), "r");
    if (lt == nullptr)
        return out;
    // TIFFOpen() has already read the first directory, so the loop handles a page first and moves
    // on afterwards.
    do {
        uint32_t w = 0, h = 0, rps = 0;
        TIFFGetField(lt, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(lt, TIFFTAG_IMAGELENGTH, &h);
        TIFFGetField(lt, TIFFTAG_ROWSPERSTRIP, &rps);
        EXPECT_EQ(rps, h) << "one strip of all the page's rows";
        std::vector<Bytes> rows;
        for (uint32_t y = 0; y < h; ++y) {
            // Rounded up to whole bytes: 1728 pixels take 216 bytes, 1729 would take 217. Reading
            // stops at the first row that fails, so the number of rows kept tells the caller how
            // many could be decoded.
            Bytes row((w + 7) / 8);
            if (TIFFReadScanline(lt, row.data(), y, 0) != 1)
                break;
            rows.push_back(row);
        }
        out.push_back(rows);
    } while (TIFFReadDirectory(lt));
    TIFFClose(lt);
    return out;
}

// Takes the row width from kWidth and not from the header, and y must be below kRows, so it suits
// only images made by source_pbm().
Bytes pbm_row(const Bytes &pbm, int y)
{
    const Bytes px = pbm_pixels(pbm);
    return Bytes(px.begin() + long(y) * (kWidth / 8), px.begin() + long(y + 1) * (kWidth / 8));
}

struct CutCase {
    const char *name;
    int format;         // receive format
    const char *make;   // shell commands that turn p.pbm into p.g (the board's page data)
    bool counted;       // the cut page's lines can be counted from its data
};
class CutPage : public PagesInterop, public ::testing::WithParamInterface<CutCase> {};

// The board's page data from a libtiff file of one strip.
Bytes raw_strip(const std::string &tif)
{
    // Returns the strip's bytes still coded, as a board would deliver them. On failure the result
    // is empty, which the caller's minimum size check turns into a test failure. Only strip 0 is
    // read, so the file must have been written with all rows in one strip.
    Bytes b;
    TIFF *lt = TIFFOpen(tif.c_str(), "r");
    if (lt == nullptr)
        return b;
    const tmsize_t n = TIFFRawStripSize(lt, 0);
    if (n > 0) {
        b.resize(size_t(n));
        if (TIFFReadRawStrip(lt, 0, b.data(), n) != n)
            b.clear();
    }
    TIFFClose(lt);
    return b;
}

// Page 1 whole, page 2 cut after half its data by the end of the session:
// the file holds page 1 and, when its lines can be counted, the cut page
// with the rows it received; every tool reads the file.
TEST_P(CutPage, PageCutShortLeavesAFileTheToolsRead)
{
    REQUIRE_TOOLS("pbmtog3", "pnmtotiff", "tiffcp", "tiffinfo", "tiff2pdf", "identify");
    const CutCase c = GetParam();
    line->Cur_mode = 0;
    line->Cur_rcv_fmt = c.format;
    line->dcs[TOVK_DCS_RESOLUTION] = 1;
    line->dcs[5] = 0;
    std::vector<Bytes> data;
    for (int p = 0; p < 2; ++p) {
        write_file(f("p.pbm"), source_pbm(p));
        ASSERT_EQ(run(sh(c.make)), 0) << c.make;
        // For format 2 the command's output is already the bare page data; for the others it is a
        // TIFF file whose strip has to be taken out first.
        data.push_back(c.format == 2 ? read_file(f("p.g")) : raw_strip(f("p.g")));
        ASSERT_GT(data.back().size(), 100u);
    }
    const std::string path = f("rx.tif");
    args_tiff o{};
    o.fname = path.c_str();
    o.fmode = "w";
    TOVK_TIFF *tp = TovkIntTiffOpen(&o);
    ASSERT_NE(tp, nullptr);
    then_data(data[0]);
    then({page_complete(kRows)});
    then({confirmation(0x4E)});
    then({fsk_local(kMcf)});
    args_fax a{};
    a.r_tp = tp;
    EXPECT_EQ(TovkFaxRcvPageTiff(line, &a), 1) << a.res.status << "/" << a.res.code;
    // Half the data and then the end of the session, with no page report or post-page command
    // between them. The receiver gets no line count from the board for this page and has to find
    // it in the data or leave the page out.
    then_data(Bytes(data[1].begin(), data[1].begin() + long(data[1].size() / 2)));
    then({finished(5)});
    // Cleared so that the result checked next comes from the second call and not from the first
    // page.
    a = {};
    a.r_tp = tp;
    EXPECT_EQ(TovkFaxRcvPageTiff(line, &a), -1) << "a cut page fails the reception";
    if (c.counted) {
        EXPECT_NE(a.res.status, 0u) << "the receive's own result";
    } else {
        EXPECT_EQ(a.res.status, 2u) << "a page left out of the file";
        EXPECT_EQ(a.res.code, uint32_t(APIERR_FILEFORMAT));
    }
    // Closing must succeed after the failed page too, since the file has to remain readable with
    // what it already holds.
    args_tiff cl{};
    cl.tp = tp;
    EXPECT_EQ(TovkIntTiffClose(&cl), 0);

    // The cut page is in the file only if its rows could be counted. The page total in each
    // directory must follow that: 2 for mh and mr, 1 for mmr.
    const int pages = c.counted ? 2 : 1;
    expect_tools_read(dir_.path(), "rx.tif", pages, c.name);
    const auto got = decoded_pages(path);
    ASSERT_EQ(got.size(), size_t(pages));
    ASSERT_EQ(got[0].size(), size_t(kRows));
    for (int y = 0; y < kRows; ++y)
        ASSERT_EQ(got[0][size_t(y)], pbm_row(source_pbm(0), y)) << c.name << " page 1 row " << y;
    TIFF *lt = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(lt, nullptr);
    for (int p = 0; p < pages; ++p) {
        ASSERT_EQ(TIFFSetDirectory(lt, tdir_t(p)), 1);
        uint16_t page = 9, count = 9;
        ASSERT_EQ(TIFFGetField(lt, TIFFTAG_PAGENUMBER, &page, &count), 1);
        EXPECT_EQ(page, p);
        EXPECT_EQ(count, pages) << "only the pages in the file are counted";
    }
    TIFFClose(lt);
    if (!c.counted)
        return;
    // The cut page: the rows whose lines arrived whole, each as sent.
    const std::vector<Bytes> &cut = got[1];
    // Coded lines differ in length, so half the bytes is not exactly half the rows. The bounds are
    // therefore loose: more than 15 rows and fewer than 60. The row by row comparison below is the
    // strict part, as a line that arrived incomplete must not appear as a row.
    EXPECT_GT(cut.size(), size_t(kRows / 4)) << c.name;
    EXPECT_LT(cut.size(), size_t(kRows)) << c.name;
    for (size_t y = 0; y < cut.size(); ++y)
        ASSERT_EQ(cut[y], pbm_row(source_pbm(1), int(y))) << c.name << " cut page row " << y;
}

#define PYRN_TIF "pnmtotiff -none -miniswhite -xresolution 204 -yresolution 196 p.pbm > b.tif 2>/dev/null && "
// The two G3 codings mark each line with an EOL, so the lines of a cut page can be counted. Format
// 16 carries G4 data, which has no EOLs, hence counted is false. The very large -r value keeps the
// page in the single strip raw_strip() reads, and "fill" aligns the EOLs to bytes, as -align8 does
// for pbmtog3.
INSTANTIATE_TEST_SUITE_P(Formats, CutPage,
                         ::testing::Values(CutCase{"mh", 2, "pbmtog3 -align8 p.pbm > p.g 2>/dev/null", true},
                                           CutCase{"mr", 6, PYRN_TIF "tiffcp -r 100000 -c g3:2d:fill b.tif p.g", true},
                                           CutCase{"mmr", 16, PYRN_TIF "tiffcp -r 100000 -c g4 b.tif p.g", false}),
                         [](const auto &i) { return std::string(i.param.name); });
#undef PYRN_TIF

// A page the board reports with no lines, kept under "allow_zero_lines" 1:
// its rows are counted from its EOLs, and the tools read the file.
TEST_F(PagesInterop, PageReportedWithoutLinesGetsTheLinesOfItsData)
{
    REQUIRE_TOOLS("pbmtog3", "tiffinfo", "tiff2pdf", "identify");
    line->Cur_mode = 0;
    line->Cur_rcv_fmt = 2;
    line->dcs[TOVK_DCS_RESOLUTION] = 1;
    line->dcs[5] = 0;
    pyrn::config::of(line).allow_zero_lines = 1;
    write_file(f("p.pbm"), source_pbm(1));
    ASSERT_EQ(run(sh("pbmtog3 -align8 p.pbm > p.g3 2>/dev/null")), 0);
    const std::string path = f("rx.tif");
    args_tiff o{};
    o.fname = path.c_str();
    o.fmode = "w";
    TOVK_TIFF *tp = TovkIntTiffOpen(&o);
    ASSERT_NE(tp, nullptr);
    then_data(read_file(f("p.g3")));
    // The board reports 0 lines although 60 were delivered, so the 60 rows expected below can only
    // come from the page data.
    then({page_complete(0)});
    then({confirmation(0x2E)});
    then({fsk_local(kMcf)});
    args_fax a{};
    a.r_tp = tp;
    EXPECT_EQ(TovkFaxRcvPageTiff(line, &a), 0) << a.res.status << "/" << a.res.code;
    args_tiff cl{};
    cl.tp = tp;
    EXPECT_EQ(TovkIntTiffClose(&cl), 0);
    expect_tools_read(dir_.path(), "rx.tif", 1, "zero-line page");
    const auto got = decoded_pages(path);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), size_t(kRows));
    for (int y = 0; y < kRows; ++y)
        ASSERT_EQ(got[0][size_t(y)], pbm_row(source_pbm(1), y)) << "row " << y;
}

// The same pages into a raw file with a zqg3 header: fax2tiff decodes what
// follows the header, and the header's line count is the board's.
TEST_F(PagesInterop, ReceivedRawPageDecodesBehindItsHeader)
{
    REQUIRE_TOOLS("pbmtog3", "fax2tiff", "tifftopnm");
    line->Cur_mode = 0;
    line->dcs[TOVK_DCS_RESOLUTION] = 1;
    write_file(f("p.pbm"), source_pbm(1));
    ASSERT_EQ(run(sh("pbmtog3 -align8 p.pbm > p.g3 2>/dev/null")), 0);
    then_data(read_file(f("p.g3")));
    then({page_complete(kRows)});
    then({confirmation(0x2E)});
    then({fsk_local(kMcf)});
    const std::string path = f("rx.raw");
    args_fax a{};
    a.fname = path.c_str();
    // Asks for the header in front of the page data, which the checks below take apart.
    a.zqg3 = 1;
    TovkFaxReceiveFile(line, &a);
    ASSERT_EQ(a.res.status, 0u) << a.res.code;
    const Bytes raw = read_file(path);
    ASSERT_GT(raw.size(), 128u);
    // The line count is stored low byte first: 60 lines give 0x3C at offset 45 and 0 at offset 46.
    // The size check above makes both reads valid.
    EXPECT_EQ(raw[45] | raw[46] << 8, kRows);
    // tail counts bytes from 1, so +129 skips exactly the 128 header bytes and leaves the bare G3
    // data.
    ASSERT_EQ(run(sh("tail -c +129 rx.raw > body.g3 && fax2tiff -1 -M -R 196 -o back.tif body.g3 >/dev/null 2>&1 && "
                     "tifftopnm back.tif > back.pbm 2>/dev/null")),
              0);
    const Bytes got = pbm_pixels(read_file(f("back.pbm")));
    const Bytes want = pbm_pixels(source_pbm(1));
    ASSERT_GE(got.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
}

// PCX pages the board delivers into a DCX file ImageMagick reads.
TEST_F(PagesInterop, ReceivedPcxPagesMakeADcxImageMagickReads)
{
    REQUIRE_TOOLS("convert", "identify");
    line->Cur_mode = 0;
    line->Cur_rcv_fmt = 9;
    // Three different heights, so the list identify prints shows the order of the pages as well as
    // their number.
    const int heights[] = {20, 35, 50};
    const std::string path = f("rx.dcx");
    // The test owns the file and keeps it open across all three receive calls, since each page is
    // added to the same DCX file. It is closed before identify reads it, so that buffered data has
    // reached the disk.
    FILE *fp = std::fopen(path.c_str(), "w+b");
    ASSERT_NE(fp, nullptr);
    const uint8_t post[] = {0x4E, 0x4E, 0x2E};
    for (int p = 0; p < 3; ++p) {
        const std::string pcx = "p" + std::to_string(p) + ".pcx";
        ASSERT_EQ(run(sh("convert -size 64x" + std::to_string(heights[p]) + " xc:white -fill black -draw 'line 0,0 63," +
                         std::to_string(heights[p] - 1) + "' -monochrome " + pcx + " 2>/dev/null")),
                  0);
        Bytes img = read_file(f(pcx));
        ASSERT_GT(img.size(), 128u);
        // Bytes 10 and 11 of the 128-byte PCX header are the last line's number, low byte first,
        // so a 20-line page needs 19 there. With zero left in place identify would not report the
        // heights expected below.
        img[10] = img[11] = 0;  // the board's page: its last line filled in on reception
        then_data(img);
        then({page_complete(uint16_t(heights[p]))});
        then({confirmation(post[p])});
        then({fsk_local(kMcf)});
        args_fax a{};
        a.fp = fp;
        EXPECT_EQ(TovkFaxRcvPageDCX(line, &a), p < 2 ? 1 : 0) << a.res.status << "/" << a.res.code;
    }
    std::fclose(fp);
    // The "dcx:" prefix names the format for ImageMagick outright, and the format string prints
    // one height per page, each on its own line.
    const std::string out = faxfile::capture("identify -format '%h\\n' 'dcx:" + path + "' 2>/dev/null");
    EXPECT_EQ(out, "20\n35\n50\n");
}

}  // namespace
