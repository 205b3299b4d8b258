// TIFF Class F pages on the scripted fax board: the IFD check of a page to
// send, the page steps, the strip announced again after an end code, and
// the PageNumber rewrite of a received document on crafted files.
#include "fax_pages_fixture.h"
#include "faxfile_util.h"
#include "tiff_handle.h"
#include "tovk_tiff.h"

namespace {

using namespace fax_pages;
using faxfile::TempDir;
using faxfile::TiffBytes;

struct PageShape {
    uint32_t width = 1728;
    uint16_t compression = 3;
    uint16_t fill = 1;
    int64_t t4 = 0;          // -1: no T4Options entry
    uint32_t xres = 204, yres = 196;
    std::vector<Bytes> strips = {Bytes(100, 0x5A)};
};

// One page per shape, Intel order, each strip and array before its IFD.
Bytes tiff_of(const std::vector<PageShape> &pages)
{
    TiffBytes t(false);
    size_t link = 4;
    for (const PageShape &p : pages) {
        t.align();
        const uint32_t xr = uint32_t(t.size());
        t.u32(p.xres);
        t.u32(1);
        const uint32_t yr = uint32_t(t.size());
        t.u32(p.yres);
        t.u32(1);
        std::vector<uint32_t> offs, counts;
        for (const Bytes &s : p.strips) {
            offs.push_back(uint32_t(t.size()));
            counts.push_back(uint32_t(s.size()));
            t.raw(s);
        }
        t.align();
        uint32_t off_value = offs[0], count_value = counts[0];
        if (p.strips.size() > 1) {
            off_value = uint32_t(t.size());
            for (uint32_t o : offs)
                t.u32(o);
            count_value = uint32_t(t.size());
            for (uint32_t c : counts)
                t.u32(c);
        }
        const uint32_t n = uint32_t(p.strips.size());
        std::vector<TiffBytes::Entry> e = {
            {256, TIFF_TYPE_LONG, 1, p.width},
            {259, TIFF_TYPE_SHORT, 1, p.compression, true},
            {266, TIFF_TYPE_SHORT, 1, p.fill, true},
            {273, TIFF_TYPE_LONG, n, off_value},
            {279, TIFF_TYPE_LONG, n, count_value},
            {282, TIFF_TYPE_RATIONAL, 1, xr},
            {283, TIFF_TYPE_RATIONAL, 1, yr},
        };
        if (p.t4 >= 0)
            e.push_back({292, TIFF_TYPE_LONG, 1, uint32_t(p.t4)});
        e.push_back({296, TIFF_TYPE_SHORT, 1, 2, true});
        link = t.ifd(link, e);
    }
    return t.bytes();
}

class TiffPages : public Pages {
protected:
    TOVK_TIFF *open(const Bytes &file)
    {
        path_ = dir_.file("in.tif");
        put_file(path_, file);
        args_tiff a{};
        a.fname = path_.c_str();
        a.fmode = "r";
        return TovkIntTiffOpen(&a);
    }
    static void close(TOVK_TIFF *tp)
    {
        args_tiff c{};
        c.tp = tp;
        TovkIntTiffClose(&c);
    }
    TempDir dir_;
    std::string path_;
};

struct CheckCase {
    const char *name;
    PageShape page;
    int strip_format;  // -1: refused (2, 2)
    int resolution, width;
};
class TiffCheck : public TiffPages, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(TiffCheck, PageIfdGivesFormatResolutionAndWidthOrIsRefused)
{
    const CheckCase c = GetParam();
    TOVK_TIFF *tp = open(tiff_of({c.page}));
    ASSERT_NE(tp, nullptr);
    line->line_state = 2;
    args_fax a{};
    a.s_tp = tp;
    TovkFaxBeginSendTiff(line, &a);
    const auto starts = only(board->take(), TOVK_VERB_START);
    if (c.strip_format < 0) {
        EXPECT_EQ(a.res.status, uint32_t(ZQ_STATUS_ERROR)) << c.name;
        EXPECT_EQ(a.res.code, uint32_t(APIERR_FILEFORMAT)) << c.name;
        EXPECT_TRUE(starts.empty()) << c.name << ": no session begun";
    } else {
        EXPECT_EQ(a.res.status, 0u) << c.name << " " << a.res.code;
        EXPECT_EQ(tp->strip_format, c.strip_format) << c.name;
        EXPECT_EQ(tp->resolution_code, c.resolution) << c.name;
        EXPECT_EQ(tp->width_code, c.width) << c.name;
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].find(FAXTAG_XMIT_PG_RES)->as_int(), c.resolution);
        EXPECT_EQ(starts[0].find(FAXTAG_XMIT_PG_WIDTH)->as_int(), c.width);
    }
    close(tp);
}

PageShape shape(uint32_t width, uint16_t compression, uint16_t fill, int64_t t4, uint32_t x = 204, uint32_t y = 196)
{
    PageShape p;
    p.width = width;
    p.compression = compression;
    p.fill = fill;
    p.t4 = t4;
    p.xres = x;
    p.yres = y;
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TiffCheck,
    ::testing::Values(CheckCase{"g3_1d", shape(1728, 3, 1, 0), 0, 1, 0},
                      CheckCase{"g3_2d_fill", shape(1728, 3, 1, 5), 6, 1, 0},
                      CheckCase{"g3_2d_fill_lsb", shape(1728, 3, 2, 5), 7, 1, 0},
                      CheckCase{"g4_lsb_ignores_t4", shape(2048, 4, 2, 7), 17, 1, 1},
                      CheckCase{"uncompressed_mode_refused", shape(1728, 3, 1, 2), -1, 0, 0},
                      CheckCase{"a4_at_400_dpi_is_width_0", shape(1728, 3, 1, -1, 400, 400), 0, 4, 0},
                      CheckCase{"a3_fine", shape(2432, 3, 1, -1, 204, 98), 0, 0, 2},
                      CheckCase{"odd_width_refused", shape(1700, 3, 1, 0), -1, 0, 0},
                      CheckCase{"lzw_refused", shape(1728, 5, 1, 0), -1, 0, 0},
                      CheckCase{"fill_order_3_refused", shape(1728, 3, 3, 0), -1, 0, 0},
                      CheckCase{"unknown_resolution_refused", shape(1728, 3, 1, 0, 204, 150), -1, 0, 0}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(TiffPages, FileWithoutAnyPageBeginsNothing)
{
    TiffBytes t(false);
    TOVK_TIFF *tp = open(t.bytes());
    ASSERT_NE(tp, nullptr);
    line->line_state = 2;
    args_fax a{};
    a.s_tp = tp;
    TovkFaxBeginSendTiff(line, &a);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_FILEFORMAT));
    EXPECT_TRUE(board->take().empty());
    close(tp);

    a = {};
    TovkFaxBeginTiff(line, &a);  // nothing to send: a session without sending
    EXPECT_EQ(a.res.status, 0u) << a.res.code;
    const auto starts = only(board->take(), TOVK_VERB_START);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].find(FAXTAG_CAN_XMIT)->as_int(), 0);
    EXPECT_EQ(starts[0].find(FAXTAG_XMIT_PG_RES)->as_int(), 0);
}

// Two pages: the first prepared by the session's begin, the second ending
// the first; after it the file has no further page.
TEST_F(TiffPages, PageStepsOfATwoPageFile)
{
    PageShape p1 = shape(1728, 3, 1, 0), p2 = shape(2048, 3, 1, 0, 204, 98);
    p1.strips = {pattern(300, 1)};
    p2.strips = {pattern(200, 2)};
    TOVK_TIFF *tp = open(tiff_of({p1, p2}));
    ASSERT_NE(tp, nullptr);
    line->line_state = 2;
    args_fax a{};
    a.s_tp = tp;
    TovkFaxBeginSendTiff(line, &a);
    ASSERT_EQ(a.res.status, 0u) << a.res.code;
    line->line_state = 5;
    board->take();
    int pages = 0;
    while (TovkFaxNextPageTiff(line, &a) == 1) {
        ASSERT_EQ(TovkFaxSendPageTiff(line, &a), 0) << a.res.code;
        ++pages;
    }
    EXPECT_EQ(a.res.status, 0u) << a.res.code;
    EXPECT_EQ(pages, 2);
    const auto cmds = board->take();
    // The first page was announced by the session's begin (format 0 needs
    // no strip start); the second is announced by the first one's end.
    EXPECT_EQ(outline(cmds), "D R3 R2 D");
    const auto reqs = only(cmds, TOVK_VERB_REQUEST);
    EXPECT_EQ(reqs[0].find(FAXTAG_XMIT_PG_RES)->as_int(), 0);
    EXPECT_EQ(reqs[0].find(FAXTAG_XMIT_PG_WIDTH)->as_int(), 1);
    EXPECT_EQ(reqs[1].find(FAXTAG_XMIT_STRIP_WIDTH)->as_int(), 1);
    Bytes want = p1.strips[0];
    want.insert(want.end(), p2.strips[0].begin(), p2.strips[0].end());
    EXPECT_EQ(board->data(), want);
    close(tp);
}

// A group-3 strip ending in RTC (six EOLs of 000000000001, byte-aligned
// here), then a second strip of the same page: announced again before it.
// A T.6 page whose EOFB straddles two 8048-byte blocks is found through
// the bytes kept from the first block.
struct EndCodeCase {
    const char *name;
    uint16_t compression;
    std::vector<Bytes> strips;
    std::string outline;
};
class TiffEndCode : public TiffPages, public ::testing::WithParamInterface<EndCodeCase> {};

Bytes with_tail(Bytes b, const Bytes &tail)
{
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}
const Bytes kRtc = {0x00, 0x10, 0x01, 0x00, 0x10, 0x01, 0x00, 0x10, 0x01};  // 6 EOLs, 12 bits each
const Bytes kEofbSplit = {0x00, 0x10};  // the rest, 0x01, opens the next block

TEST_P(TiffEndCode, StripIsAnnouncedAgainAfterTheEndCode)
{
    const EndCodeCase c = GetParam();
    PageShape p = shape(1728, c.compression, 1, 0);
    p.strips = c.strips;
    TOVK_TIFF *tp = open(tiff_of({p}));
    ASSERT_NE(tp, nullptr);
    line->line_state = 2;
    args_fax a{};
    a.s_tp = tp;
    TovkFaxBeginSendTiff(line, &a);
    line->line_state = 5;
    board->take();
    a.combine = 1;
    ASSERT_EQ(TovkFaxNextPageTiff(line, &a), 1);
    EXPECT_EQ(TovkFaxSendPageTiff(line, &a), 0) << a.res.code;
    EXPECT_EQ(outline(board->take()), c.outline) << c.name;
    close(tp);
}

Bytes t6_block_with_split_eofb()
{
    Bytes b = pattern(8046, 3);
    for (uint8_t &x : b)
        x |= 0x80;  // no run of zero bits that looks like an EOL
    b.insert(b.end(), kEofbSplit.begin(), kEofbSplit.end());
    b.push_back(0x01);
    b.push_back(0x00);
    return b;  // 8050 bytes: the EOFB's last byte is in the second block
}
Bytes busy(size_t n, uint8_t seed)
{
    Bytes b = pattern(n, seed);
    for (uint8_t &x : b)
        x |= 0x81;
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TiffEndCode,
    ::testing::Values(EndCodeCase{"g3_rtc_then_second_strip", 3, {with_tail(busy(500, 1), kRtc), busy(300, 2)}, "R2 D R2 D"},
                      EndCodeCase{"g3_two_strips_without_rtc", 3, {busy(500, 1), busy(300, 2)}, "R2 D D"},
                      EndCodeCase{"t6_eofb_across_blocks_then_strip", 4, {t6_block_with_split_eofb(), busy(100, 4)},
                                  "R2 D D R2 D"}),
    [](const auto &i) { return std::string(i.param.name); });

// Received pages: the PageNumber counts are rewritten along the IFD chain;
// a chain that loops back fails the page instead of running forever.
TEST_F(TiffPages, PageCountRewriteRefusesALoopingChain)
{
    line->Cur_mode = 0;
    line->Cur_rcv_fmt = 2;
    line->dcs[TOVK_DCS_RESOLUTION] = 1;
    const std::string path = dir_.file("rx.tif");
    args_tiff o{};
    o.fname = path.c_str();
    o.fmode = "w";
    TOVK_TIFF *tp = TovkIntTiffOpen(&o);
    ASSERT_NE(tp, nullptr);
    auto page = [&](uint8_t post) {
        then_data(with_tail(busy(400, post), kRtc));
        then({page_complete(30)});
        then({confirmation(post)});
        then({fsk_local(kMcf)});
        args_fax a{};
        a.r_tp = tp;
        const int r = TovkFaxRcvPageTiff(line, &a);
        return std::make_pair(r, a.res);
    };
    EXPECT_EQ(page(0x4E).first, 1);
    // Point the first IFD's next link back at the first IFD.
    std::fflush(tp->file);
    uint32_t first = 0;
    std::fseek(tp->file, 4, SEEK_SET);
    ASSERT_EQ(std::fread(&first, 4, 1, tp->file), 1u);
    std::fseek(tp->file, long(tp->link_pos), SEEK_SET);
    std::fwrite(&first, 4, 1, tp->file);
    // The next page's IFD is linked from a spare field instead.
    std::fseek(tp->file, 0, SEEK_END);
    const uint32_t zero = 0;
    tp->link_pos = std::ftell(tp->file);
    std::fwrite(&zero, 4, 1, tp->file);
    const auto last = page(0x2E);
    EXPECT_EQ(last.first, -1);
    EXPECT_EQ(last.second.code, uint32_t(APIERR_FILEIO));
    close(tp);
}

// A page the board reports without lines: its lines are counted from the
// EOLs in its data (RTC not counted), and without any EOL there is no row
// to describe, so the page is left out of the file.
struct ZeroLineCase {
    const char *name;
    int format;             // receive format
    Bytes data;
    int allow_zero_lines;
    int ret;
    uint32_t code;          // 0: status 0
    uint32_t pages;         // pages in the file afterwards
    uint32_t rows;          // ImageLength of the page kept
};
class ZeroLinePage : public TiffPages, public ::testing::WithParamInterface<ZeroLineCase> {};

// Lines of MH data, MSB first, each an EOL (byte-aligned) and the codes of
// one all-white 1728-pixel line: the make-up code 010011011 and the
// terminating code 00110101.
Bytes white_lines(int n, bool two_d = false)
{
    Bytes b;
    for (int i = 0; i < n; ++i) {
        // EOL: 0000 0000 0000 0001 (fill, then eleven zeros and a one),
        // then in 2D mode the tag bit 1 (a one-dimensional line).
        const Bytes eol = two_d ? Bytes{0x00, 0x01, 0x80} : Bytes{0x00, 0x01};
        b.insert(b.end(), eol.begin(), eol.end());
        if (two_d) {
            b.back() |= 0x26;  // 1 010011 | 011 00110101 in the bits after the tag
            b.insert(b.end(), {0xCD, 0x40});
        } else {
            b.insert(b.end(), {0x4D, 0x9A, 0x80});  // 01001101 10011010 1(0000000)
        }
    }
    return b;
}

TEST_P(ZeroLinePage, LinesComeFromTheDataOrThePageIsLeftOut)
{
    const ZeroLineCase c = GetParam();
    line->Cur_mode = 0;
    line->Cur_rcv_fmt = c.format;
    pyrn::config::of(line).allow_zero_lines = c.allow_zero_lines;
    const std::string path = dir_.file("rx.tif");
    args_tiff o{};
    o.fname = path.c_str();
    o.fmode = "w";
    TOVK_TIFF *tp = TovkIntTiffOpen(&o);
    ASSERT_NE(tp, nullptr);
    then_data(c.data);
    then({page_complete(0)});
    then({confirmation(0x2E)});
    then({fsk_local(kMcf)});
    args_fax a{};
    a.r_tp = tp;
    EXPECT_EQ(TovkFaxRcvPageTiff(line, &a), c.ret) << c.name;
    EXPECT_EQ(a.res.code, c.code) << c.name;
    EXPECT_EQ(a.res.status, c.code == 0 ? 0u : 2u) << c.name;
    EXPECT_EQ(tp->pages_written, c.pages) << c.name;
    close(tp);
    std::vector<uint64_t> lengths;
    args_tiff r{};
    r.fname = path.c_str();
    r.fmode = "r";
    TOVK_TIFF *rp = TovkIntTiffOpen(&r);
    ASSERT_NE(rp, nullptr);
    r.tp = rp;
    r.arg = &lengths;
    r.func = [](TOVK_TIFF *, void *e, void *arg) {
        const auto *x = static_cast<tovk_ifd_entry *>(e);
        if (x != nullptr && (x->tag == TIFFTAG_IMAGELENGTH || x->tag == TIFFTAG_ROWSPERSTRIP))
            static_cast<std::vector<uint64_t> *>(arg)->push_back(x->value);
        return 0;
    };
    while (TovkIntTiffReadIFD(&r) == 1) {
    }
    close(rp);
    if (c.pages == 0)
        EXPECT_TRUE(lengths.empty()) << c.name;
    else
        EXPECT_EQ(lengths, (std::vector<uint64_t>{c.rows, c.rows})) << c.name;
}

Bytes lines_then_rtc(int n, bool two_d = false)
{
    Bytes b = white_lines(n, two_d);
    for (int i = 0; i < 6; ++i)
        b.insert(b.end(), two_d ? std::initializer_list<uint8_t>{0x00, 0x01, 0x80}
                                : std::initializer_list<uint8_t>{0x00, 0x01});
    return b;
}
Bytes reversed(Bytes b)
{
    for (uint8_t &x : b)
        x = pyrn::tiff::reverse_bits(x);
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZeroLinePage,
    ::testing::Values(
        ZeroLineCase{"no_eol", 2, busy(100, 1), 0, -1, APIERR_FILEFORMAT, 0, 0},
        ZeroLineCase{"no_eol_zero_lines_allowed", 2, busy(100, 1), 1, -1, APIERR_FILEFORMAT, 0, 0},
        ZeroLineCase{"mh_counted", 2, lines_then_rtc(7), 0, -1, APIERR_FILEFORMAT, 1, 7},
        ZeroLineCase{"mh_counted_zero_lines_allowed", 2, lines_then_rtc(7), 1, 0, 0, 1, 7},
        ZeroLineCase{"mh_reversed_counted", 3, reversed(lines_then_rtc(5)), 1, 0, 0, 1, 5},
        ZeroLineCase{"mr_counted", 6, lines_then_rtc(9, true), 1, 0, 0, 1, 9},
        ZeroLineCase{"t6_never_counted", 18, lines_then_rtc(7), 1, -1, APIERR_FILEFORMAT, 0, 0}),
    [](const auto &i) { return std::string(i.param.name); });

// A document naming a TIFF file: the session begins with the resolution
// and width of the file's first page, and the record stays for the pages.
TEST_F(TiffPages, SessionBeginPeeksTheResolutionOfANamedTiffFile)
{
    TOVK_TIFF *tp = open(tiff_of({shape(2432, 3, 1, 0, 400, 400)}));
    ASSERT_NE(tp, nullptr);
    close(tp);  // the peek opens the file itself
    Bytes name(path_.begin(), path_.end());
    name.push_back(0);
    Bytes doc = rec(DOCUMENT_PARAMETERS, {1, 0, 0});
    const Bytes t = rec(TIFF_FILE, name);
    doc.insert(doc.end(), t.begin(), t.end());
    args_infopkt m{};
    m.buf = doc.data();
    m.buf_size = int64_t(doc.size());
    m.fmode = "r";
    InfopktStream *ips = TovkIntInfopktOpenMem(&m);
    ASSERT_NE(ips, nullptr);
    line->line_state = 2;
    args_fax a{};
    a.s_ips = ips;
    TovkFaxBeginSend(line, &a);
    EXPECT_EQ(a.res.status, 0u) << a.res.code;
    const auto starts = only(board->take(), TOVK_VERB_START);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].find(FAXTAG_XMIT_PG_RES)->as_int(), 4);
    EXPECT_EQ(starts[0].find(FAXTAG_XMIT_PG_WIDTH)->as_int(), 2);
    uint32_t r = 9, w = 9;
    _tovk_tiff_peek_resolution("/nonexistent/file.tif", &r, &w);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(w, 0u);
    args_infopkt g{};
    g.ips = ips;
    InfopktRecord *next = TovkIntInfopktGet(&g);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->type, TIFF_FILE);
    args_infopkt c{};
    c.ips = ips;
    TovkIntInfopktClose(&c);
}

// A reception that fails on a page without data still gives the pages
// before it the document's page count.
TEST_F(TiffPages, FailedEmptyPageStillRewritesTheCountsOfThePagesBefore)
{
    line->Cur_mode = 0;
    line->Cur_rcv_fmt = 2;
    const std::string path = dir_.file("rx.tif");
    args_tiff o{};
    o.fname = path.c_str();
    o.fmode = "w";
    TOVK_TIFF *tp = TovkIntTiffOpen(&o);
    ASSERT_NE(tp, nullptr);
    for (int p = 0; p < 2; ++p) {
        then_data(with_tail(busy(200, uint8_t(p)), kRtc));
        then({page_complete(20)});
        then({confirmation(0x4E)});
        then({fsk_local(kMcf)});
        args_fax a{};
        a.r_tp = tp;
        ASSERT_EQ(TovkFaxRcvPageTiff(line, &a), 1);
    }
    then({finished(5)});
    args_fax a{};
    a.r_tp = tp;
    EXPECT_EQ(TovkFaxRcvPageTiff(line, &a), -1);
    close(tp);

    args_tiff r{};
    r.fname = path.c_str();
    r.fmode = "r";
    TOVK_TIFF *rp = TovkIntTiffOpen(&r);
    ASSERT_NE(rp, nullptr);
    std::vector<uint64_t> numbers;
    r.tp = rp;
    r.arg = &numbers;
    r.func = [](TOVK_TIFF *, void *e, void *arg) {
        if (e != nullptr && static_cast<tovk_ifd_entry *>(e)->tag == TIFFTAG_PAGENUMBER)
            static_cast<std::vector<uint64_t> *>(arg)->push_back(static_cast<tovk_ifd_entry *>(e)->value);
        return 0;
    };
    while (TovkIntTiffReadIFD(&r) == 1) {
    }
    EXPECT_EQ(numbers, (std::vector<uint64_t>{0 | 2u << 16, 1 | 2u << 16}));
    close(rp);
}

}  // namespace
