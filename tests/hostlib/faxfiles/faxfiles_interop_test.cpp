// The document files against tools nobody here wrote: libtiff (library
// and tools) makes and checks TIFF files, netpbm makes G3 pages and
// decodes TIFF images, fax2tiff decodes raw G3 and G4 data, ImageMagick
// makes PCX pages and reads DCX files, dumpasn1 and openssl read and write
// T.434 messages. A test whose tool is missing is skipped with a message.
#include <gtest/gtest.h>

#include <map>
#include <tiffio.h>

#include "dcx_file.h"
#include "faxfile_util.h"
#include "rawfax_file.h"
#include "tiff_handle.h"
#include "tovk_t434.h"
#include "tovk_tiff.h"

using namespace faxfile;

namespace {

// Builds fax documents in a temporary folder, passes them between the library and command-line
// tools, and compares the results as pixels, tags or text dumps. The Interop fixture writes a
// known striped page into that folder before each test. Tests run shell commands there through sh
// and open the same files by full path through f. REQUIRE_TOOLS belongs directly in a test body,
// because its skip and its failure both return from the enclosing function. The TIFF tests share
// one calling pattern: an argument struct is filled step by step as a handle is opened, its IFD
// and strips are read or written, and it is closed.
#define REQUIRE_TOOLS(...)                                                                  \
    do {                                                                                    \
        for (const char *tool : {__VA_ARGS__})                                              \
            if (!have_tool(tool)) {                                                         \
                if (faxfile::peers_required())                                              \
                    FAIL() << tool << " is not installed and the peers are required";       \
                GTEST_SKIP() << tool << " is not installed; skipping this check";           \
            }                                                                               \
    } while (0)

// A multiple of 8, so a P4 row is exactly 216 bytes without padding bits; source_pbm and pbm_rows
// both count on that.
constexpr int kWidth = 1728;
constexpr int kRows = 40;

// A 1728-pixel fax page of stripes and a diagonal, as PBM (P4).
Bytes source_pbm(int rows = kRows)
{
    // The header has exactly three separators, a line feed, a space and a line feed, which
    // pbm_rows counts to find the first pixel byte.
    std::string head = "P4\n" + std::to_string(kWidth) + " " + std::to_string(rows) + "\n";
    Bytes b(head.begin(), head.end());
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < kWidth; x += 8) {
            // Each byte holds eight pixels with the leftmost in the top bit, and a set bit is
            // black.
            uint8_t v = 0;
            for (int k = 0; k < 8; ++k) {
                const int px = x + k;
                // The stripes are 16 pixels wide, repeat every 48 and move 16 to the left every
                // four rows, so neighbouring rows differ now and then. The diagonal adds one pixel
                // per row: in row 4 pixel 20 lies outside a stripe, and the byte at x = 16 becomes
                // 0x08.
                if ((px / 16 + y / 4) % 3 == 0 || px == y * 5)
                    v |= uint8_t(0x80 >> k);
            }
            b.push_back(v);
        }
    return b;
}

// The pixel rows of a P4 image (header skipped), at most rows of them.
Bytes pbm_rows(const Bytes &pbm, int rows)
{
    size_t at = 0;
    // The loop steps past the third separator before it stops. With "P4\n1728 40\n" that separator
    // is at index 10 and the pixels start at 11. The header must hold no comment line, whose
    // blanks would be counted too.
    for (int fields = 0; fields < 3 && at < pbm.size(); ++at)
        if (pbm[at] == '\n' || pbm[at] == ' ')
            ++fields;
    // 40 rows give 40 * 1728 / 8 = 8640 bytes. Rows a decoder adds beyond that are cut off and do
    // not disturb a comparison.
    const size_t n = size_t(rows) * kWidth / 8;
    // A short image gives back what it has, so the caller's comparison fails on the length instead
    // of reading past the end.
    if (at + n > pbm.size())
        return Bytes(pbm.begin() + long(std::min(at, pbm.size())), pbm.end());
    return Bytes(pbm.begin() + long(at), pbm.begin() + long(at + n));
}

// googletest builds a new fixture object for each test, so every test has its own folder and
// cannot pick up files another one left.
class Interop : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set here so that it is in place before a test body makes its first library call.
        _tovk_api_ver_compiled = ZQ_API_VERSION;
        write_file(f("src.pbm"), source_pbm());
    }
    std::string f(const std::string &name) const { return dir_.file(name); }
    // Each command runs in a new shell, so the change of folder has to be part of every command.
    // The && keeps the tools from running elsewhere when the folder cannot be entered, and
    // relative names then mean the same files as f gives.
    std::string sh(const std::string &cmd) const { return "cd '" + dir_.path() + "' && " + cmd; }

    // A single-page TIFF from the source: uncompressed, min-is-white,
    // 204 x 196 dpi, then re-coded by tiffcp.
    bool make_tiff(const std::string &tiffcp_args, const std::string &out)
    {
        // The result is true only when both tools succeed, as && stops at the first failure. The
        // options go in unquoted so that the shell splits them into words. The file name out is
        // relative to the test folder.
        return run(sh("pnmtotiff -none -miniswhite -xresolution 204 -yresolution 196 src.pbm > base.tif 2>/dev/null"
                      " && tiffcp " + tiffcp_args + " base.tif " + out)) == 0;
    }

    TempDir dir_;
};

// ---- Reader against libtiff-made files -------------------------------------

struct Variant {
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores
    // and must be unique.
    const char *name;
    const char *tiffcp;   // options
    int strip_format;     // derived from the IFD as the fax sender does
    bool motorola;
    // With 1000 rows per strip the 40-row page fits in one strip; 7 rows per strip give six strips
    // and 9 give five.
    bool several_strips;
    const char *fax2tiff; // decoding options of the data
};

// The parameter interface is added separately because Interop already brings the test base class;
// TestWithParam would bring it in a second time.
class TiffVariants : public Interop, public ::testing::WithParamInterface<Variant> {};

// The strip format of a page: Compression 4 adds 16, FillOrder 2 adds 1,
// T4Options (group 3 only) bit 0 adds 4 and bit 2 adds 2.
int strip_format_of(const std::map<uint16_t, tovk_ifd_entry> &e)
{
    // A tag the page lacks adds nothing. Each lookup asks count first, since at throws for a
    // missing key.
    int fmt = 0;
    if (e.count(259) && e.at(259).value == 4)
        fmt += 16;
    if (e.count(266) && e.at(266).value == 2)
        fmt += 1;
    // Group 4 has already reached 16 here while group 3 is at most 1, so the comparison keeps
    // T4Options to group 3. A two-dimensional page with fill bits has T4Options 5, which gives 4 +
    // 2 = 6.
    if (fmt < 4 && e.count(292)) {
        if (e.at(292).value & 1)
            fmt += 4;
        if (e.at(292).value & 4)
            fmt += 2;
    }
    return fmt;
}

// Reads one tiffcp-made file twice, through the library and through libtiff, and wants the same
// strips byte for byte. The joined strips are then decoded by fax2tiff, which ties them to the
// source's pixels as well.
TEST_P(TiffVariants, ReaderGivesFormatResolutionWidthAndLibtiffsStrips)
{
    REQUIRE_TOOLS("pnmtotiff", "tiffcp", "fax2tiff", "tifftopnm");
    const Variant v = GetParam();
    ASSERT_TRUE(make_tiff(v.tiffcp, "in.tif")) << v.name;

    // One struct serves the whole walk: name and mode for opening, then handle, callback and map
    // for the IFD, then buffer and size for the strips.
    args_tiff a{};
    // Named, not temporary, because fname keeps only the pointer and libtiff opens the same path
    // further down.
    const std::string path = f("in.tif");
    a.fname = path.c_str();
    a.fmode = "rb";
    TOVK_TIFF *tp = TovkIntTiffOpen(&a);
    ASSERT_NE(tp, nullptr);
    EXPECT_EQ(tp->byte_order, v.motorola ? 1 : 0);
    std::map<uint16_t, tovk_ifd_entry> entries;
    a.tp = tp;
    a.arg = &entries;
    // The callback has no captures, so the map travels through arg. Each entry is copied into the
    // map and can be used after the call has returned. A null entry is passed over.
    a.func = [](TOVK_TIFF *, void *e, void *arg) {
        if (e != nullptr)
            (*static_cast<std::map<uint16_t, tovk_ifd_entry> *>(arg))[static_cast<tovk_ifd_entry *>(e)->tag] =
                *static_cast<tovk_ifd_entry *>(e);
        return 0;
    };
    // 1 means a page was found; the same call after the last page is expected to give 0.
    ASSERT_EQ(TovkIntTiffReadIFD(&a), 1);
    EXPECT_EQ(strip_format_of(entries), v.strip_format);
    EXPECT_EQ(entries.at(256).value, uint64_t(kWidth));
    // A second struct for the resolution call leaves the fields of a as the strip reads below need
    // them.
    args_tiff r{};
    r.tp = tp;
    // The pointers lead into the map, whose elements stay where they are as long as they are not
    // erased.
    r.horiz_ifd_field = &entries.at(282);
    r.vert_ifd_field = &entries.at(283);
    // A file without ResolutionUnit counts as inches, the default of the TIFF standard.
    r.res_unit = uint32_t(entries.count(296) ? entries.at(296).value : 2);
    // make_tiff asked for 204 x 196 dpi, which has to come back as code 1.
    EXPECT_EQ(TovkIntTiffReadRes(&r), 1);

    // Every read returns exactly one of libtiff's raw strips, in order.
    TIFF *lt = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(lt, nullptr);
    const tstrip_t strips = TIFFNumberOfStrips(lt);
    EXPECT_EQ(strips > 1, v.several_strips);
    Bytes all;
    std::vector<uint8_t> buf(1 << 20), want(1 << 20);
    for (tstrip_t s = 0; s < strips; ++s) {
        // The raw read gives the strip as stored, without decoding, which is what the library's
        // read is compared with.
        const tmsize_t n = TIFFReadRawStrip(lt, s, want.data(), tmsize_t(want.size()));
        // Buffer and size are set anew before every read, so each strip starts with the full
        // megabyte.
        a.buf = buf.data();
        a.size = uint32_t(buf.size());
        ASSERT_EQ(TovkIntTiffReadImage(&a), int(n)) << "strip " << s;
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + n, want.begin())) << "strip " << s;
        // Strips are joined in file order, since fax2tiff gets the whole page as one stream.
        all.insert(all.end(), buf.begin(), buf.begin() + n);
    }
    TIFFClose(lt);
    // One read beyond the last strip has to report the end with 0, and no second page may follow.
    a.buf = buf.data();
    EXPECT_EQ(TovkIntTiffReadImage(&a), 0);
    EXPECT_EQ(TovkIntTiffReadIFD(&a), 0);
    args_tiff c{};
    c.tp = tp;
    EXPECT_EQ(TovkIntTiffClose(&c), 0);

    // The image data decodes to the source's pixels.
    write_file(f("data.raw"), all);
    // The decoding options have to match how tiffcp coded the data, so they come with the variant.
    // Success needs both tools, since && joins them.
    ASSERT_EQ(run(sh(std::string("fax2tiff ") + v.fax2tiff + " -R 196 -o back.tif data.raw >/dev/null 2>&1 && "
                     "tifftopnm back.tif > back.pbm 2>/dev/null")),
              0);
    EXPECT_EQ(pbm_rows(read_file(f("back.pbm")), kRows), pbm_rows(source_pbm(), kRows)) << v.name;
}

// The third value follows from the options by the sums in strip_format_of: two-dimensional coding
// gives 4, fill bits add 2, g4 gives 16 and lsb2msb gives 1. Byte order and strip count leave it
// unchanged, so "motorola" stays at 0 and "motorola_strips" at 4.
INSTANTIATE_TEST_SUITE_P(
    Tiffcp, TiffVariants,
    ::testing::Values(Variant{"g3_1d", "-r 1000 -c g3:1d", 0, false, false, "-1 -M"},
                      Variant{"g3_2d", "-r 1000 -c g3:2d", 4, false, false, "-2 -M"},
                      Variant{"g3_2d_fill", "-r 1000 -c g3:2d:fill", 6, false, false, "-2 -M -A"},
                      Variant{"g4", "-r 1000 -c g4", 16, false, false, "-4 -M"},
                      Variant{"lsb2msb", "-r 1000 -c g3:1d -f lsb2msb", 1, false, false, "-1 -L"},
                      Variant{"motorola", "-r 1000 -c g3:1d -B", 0, true, false, "-1 -M"},
                      Variant{"strips", "-r 7 -c g3:1d", 0, false, true, "-1 -M"},
                      Variant{"motorola_strips", "-r 9 -c g3:2d -B", 4, true, true, "-2 -M"}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(Interop, CraftedResolutionsReadAsTheirCodes)
{
    REQUIRE_TOOLS("pnmtotiff", "tiffcp", "tiffset");
    struct Case {
        const char *x, *y, *unit;
        int code;
    };
    // Unit 2 is the inch and 3 the centimetre. 77 dots per centimetre are 195.58 per inch and
    // belong to code 1; with 38.5 down the page, 97.79 per inch, the answer is code 0. The values
    // need not match a code's nominal pair exactly.
    const Case cases[] = {{"204", "98", "2", 0}, {"300", "300", "2", 3}, {"100", "100", "2", 10},
                          {"77", "77", "3", 1}, {"77", "38.5", "3", 0}, {"1200", "1200", "2", 6}};
    // One file serves all cases, as tiffset changes its tags in place. Each case therefore sets
    // all three tags and leaves nothing over from the case before.
    ASSERT_TRUE(make_tiff("-c g3:1d", "res.tif"));
    for (const Case &c : cases) {
        ASSERT_EQ(run(sh(std::string("tiffset -s 282 ") + c.x + " res.tif && tiffset -s 283 " + c.y +
                         " res.tif && tiffset -s 296 " + c.unit + " res.tif")),
                  0);
        args_tiff a{};
        const std::string path = f("res.tif");
        a.fname = path.c_str();
        a.fmode = "rb";
        a.tp = TovkIntTiffOpen(&a);
        ASSERT_NE(a.tp, nullptr);
        // A new map per case, so that no entry of an earlier case can stand in for a missing one.
        std::map<uint16_t, tovk_ifd_entry> e;
        a.arg = &e;
        a.func = [](TOVK_TIFF *, void *x, void *arg) {
            if (x != nullptr)
                (*static_cast<std::map<uint16_t, tovk_ifd_entry> *>(arg))[static_cast<tovk_ifd_entry *>(x)->tag] =
                    *static_cast<tovk_ifd_entry *>(x);
            return 0;
        };
        ASSERT_EQ(TovkIntTiffReadIFD(&a), 1);
        a.horiz_ifd_field = &e.at(282);
        a.vert_ifd_field = &e.at(283);
        a.res_unit = uint32_t(e.at(296).value);
        EXPECT_EQ(TovkIntTiffReadRes(&a), c.code) << c.x << "x" << c.y << " unit " << c.unit;
        // The handle is closed before the next round lets tiffset change the file.
        TovkIntTiffClose(&a);
    }
}

// ---- Writer: three received pages -------------------------------------------

// Writes the pages as the receive path does: image, resolution, the 18
// entries of a received page (and one optional tag), then the IFD.
void write_received(const std::string &path, const std::vector<Bytes> &pages, int resolution)
{
    // The assertions below leave only this function when they fail; the calling test goes on with
    // its own checks. The struct is kept across pages, so the handle and the library's results in
    // it carry over from call to call.
    args_tiff a{};
    a.fname = path.c_str();
    a.fmode = "w";
    a.tp = TovkIntTiffOpen(&a);
    ASSERT_NE(a.tp, nullptr);
    const uint32_t n = uint32_t(pages.size());
    for (uint32_t i = 0; i < n; ++i) {
        a.buf = const_cast<uint8_t *>(pages[i].data());
        a.size = uint32_t(pages[i].size());
        ASSERT_EQ(TovkIntTiffWriteImage(&a), 0);
        a.resolution = resolution;
        // Has to come before the entries are built: tags 282 and 283 take the offsets this call
        // leaves in horiz_offset and vert_offset.
        TovkIntTiffWriteRes(&a);
        const uint32_t width = tovk_tiff_page_width(resolution, 0);
        // Only the middle page of three reports bad lines, so the dump shows whether the values
        // stay with their page.
        const uint32_t bad = i == 1 ? 2 : 0;
        // The list is not in tag order, 327 comes first and 305 last, while the finished IFD must
        // ascend. Strip offset and byte count (273, 279) are given as 0, and the library has to
        // supply them. PageNumber packs two SHORTs with the index in the low half: page 1 of 3 is
        // 0x00030001 and dumps as "1 3".
        const tovk_ifd_entry entries[] = {
            {327, 3, 1, bad != 0 ? 1u : 0u},  // CleanFaxData, "regenerated" when lines were bad
            {254, 4, 1, 2}, {256, 4, 1, width}, {257, 4, 1, uint64_t(kRows)}, {258, 3, 1, 1}, {259, 3, 1, 3},
            {262, 3, 1, 0}, {266, 3, 1, 1}, {273, 4, 1, 0}, {277, 3, 1, 1}, {278, 4, 1, uint64_t(kRows)},
            {279, 4, 1, 0}, {282, 5, 1, a.horiz_offset}, {283, 5, 1, a.vert_offset}, {292, 4, 1, 4},
            {296, 3, 1, 2}, {297, 3, 2, uint64_t(i) | uint64_t(n) << 16}, {326, 3, 1, bad},
            {305, 2, 4, 0x00424141},  // Software "AAB", an optional tag
        };
        for (const tovk_ifd_entry &e : entries) {
            // ifd_field takes a pointer to a changeable entry, so a copy is passed and the list
            // stays constant.
            tovk_ifd_entry copy = e;
            a.ifd_field = &copy;
            ASSERT_EQ(TovkIntTiffWriteIFD(&a), 0);
        }
        // A null entry tells the library that the page's list is complete. It has to come before
        // the next page's image.
        a.ifd_field = nullptr;
        ASSERT_EQ(TovkIntTiffWriteIFD(&a), 0);
    }
    ASSERT_EQ(TovkIntTiffClose(&a), 0);
}

TEST_F(Interop, ThreeReceivedPagesMakeAValidClassFFile)
{
    REQUIRE_TOOLS("pbmtog3", "tiffdump", "tiffinfo", "tiffcp", "tifftopnm");
    // pbmtog3 -align8 ends each page in RTC with byte-aligned EOLs, as a
    // board delivers it.
    ASSERT_EQ(run(sh("pbmtog3 -align8 src.pbm > page.g3 2>/dev/null")), 0);
    const Bytes page = read_file(f("page.g3"));
    ASSERT_GT(page.size(), 12u);
    write_received(f("rx.tif"), {page, page, page}, 1);

    // 0x4949 is "II", the little-endian mark. le16 and le32 below depend on that byte order.
    const std::string dump = capture(sh("tiffdump rx.tif"));
    EXPECT_NE(dump.find("Magic: 0x4949"), std::string::npos) << dump;
    EXPECT_NE(dump.find("PageNumber (297) SHORT (3) 2<0 3>"), std::string::npos) << dump;
    EXPECT_NE(dump.find("PageNumber (297) SHORT (3) 2<1 3>"), std::string::npos);
    EXPECT_NE(dump.find("PageNumber (297) SHORT (3) 2<2 3>"), std::string::npos);
    EXPECT_NE(dump.find("BadFaxLines (326) SHORT (3) 1<2>"), std::string::npos);
    EXPECT_NE(dump.find("CleanFaxData (327) SHORT (3) 1<1>"), std::string::npos);
    // The RTC is no part of the strip. pbmtog3 ends the last line with an
    // EOL, then RTC: seven 00 01 pairs. The count ends at the first 00,
    // where the last line's data may end, and leaves out the 13 bytes after.
    ASSERT_TRUE(std::equal(page.end() - 14, page.end(), Bytes{0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}.begin()));
    EXPECT_NE(dump.find("StripByteCounts (279) LONG (4) 1<" + std::to_string(page.size() - 13) + ">"),
              std::string::npos)
        << dump;

    // Our own walk: 19 entries in tag order, even offsets, three IFDs.
    const Bytes file = read_file(f("rx.tif"));
    // The TIFF header keeps the first IFD's offset at byte 4, and each IFD ends with the offset of
    // the next, 0 after the last.
    uint32_t at = le32(file, 4);
    int ifds = 0;
    // The limit of ten ends the walk when links form a circle. An offset outside the file throws
    // in le16 or le32, as both read through at.
    while (at != 0 && ifds < 10) {
        EXPECT_EQ(at % 2, 0u);
        const uint16_t n = le16(file, at);
        EXPECT_EQ(n, 19u);
        uint16_t last = 0;
        for (uint16_t i = 0; i < n; ++i) {
            // An IFD is a two-byte count, then 12 bytes per entry, then the link. With 19 entries
            // the link is at 2 + 228 = 230 bytes from the start.
            const size_t e = at + 2 + 12u * i;
            const uint16_t tag = le16(file, e), type = le16(file, e + 2);
            const uint32_t count = le32(file, e + 4), value = le32(file, e + 8);
            EXPECT_GT(tag, last);
            last = tag;
            // A value of more than four bytes is stored elsewhere and the field holds its offset:
            // a RATIONAL takes 8 bytes, so 282 and 283 are checked. Tag 273 is an offset although
            // it fits in the field.
            if (pyrn::tiff::type_size(type) * uint64_t(count) > 4 || tag == 273) {
                EXPECT_EQ(value % 2, 0u) << "tag " << tag;
            }
        }
        at = le32(file, at + 2 + 12u * n);
        ++ifds;
    }
    EXPECT_EQ(ifds, 3);

    // The order of the redirections matters: errors go to the pipe first and normal output is
    // dropped afterwards, so only complaints are captured.
    const std::string info = capture(sh("tiffinfo -D rx.tif 2>&1 >/dev/null"));
    EXPECT_TRUE(info.empty()) << info;
    // Run a second time for the exit status, which capture does not return.
    ASSERT_EQ(run(sh("tiffinfo -D rx.tif >/dev/null 2>&1")), 0);
    for (int p = 0; p < 3; ++p) {
        // The number after the comma picks the page, counted from 0. tiffcp decodes it to plain
        // pixels before the comparison.
        ASSERT_EQ(run(sh("tiffcp -c none rx.tif," + std::to_string(p) + " plain.tif 2>/dev/null && "
                         "tifftopnm plain.tif > back.pbm 2>/dev/null")),
                  0);
        EXPECT_EQ(pbm_rows(read_file(f("back.pbm")), kRows), pbm_rows(source_pbm(), kRows)) << "page " << p;
    }
}

TEST_F(Interop, Code10PageReadsBackAsCode10)
{
    REQUIRE_TOOLS("pbmtog3", "tiffinfo");
    ASSERT_EQ(run(sh("pbmtog3 -align8 src.pbm > page.g3 2>/dev/null")), 0);
    // Only the resolution tags matter here; the page data is the same G3 page and is not decoded.
    write_received(f("r10.tif"), {read_file(f("page.g3"))}, 10);
    EXPECT_NE(capture(sh("tiffinfo r10.tif")).find("Resolution: 100, 100 pixels/inch"), std::string::npos);
    args_tiff a{};
    const std::string path = f("r10.tif");
    a.fname = path.c_str();
    a.fmode = "rb";
    a.tp = TovkIntTiffOpen(&a);
    ASSERT_NE(a.tp, nullptr);
    std::map<uint16_t, tovk_ifd_entry> e;
    a.arg = &e;
    a.func = [](TOVK_TIFF *, void *x, void *arg) {
        if (x != nullptr)
            (*static_cast<std::map<uint16_t, tovk_ifd_entry> *>(arg))[static_cast<tovk_ifd_entry *>(x)->tag] =
                *static_cast<tovk_ifd_entry *>(x);
        return 0;
    };
    ASSERT_EQ(TovkIntTiffReadIFD(&a), 1);
    a.horiz_ifd_field = &e.at(282);
    a.vert_ifd_field = &e.at(283);
    // write_received stores unit 2 in tag 296, so the value need not be read back.
    a.res_unit = 2;
    EXPECT_EQ(TovkIntTiffReadRes(&a), 10);
    TovkIntTiffClose(&a);
}

// ---- Raw and DCX files --------------------------------------------------------

TEST_F(Interop, RawPageWithHeaderDecodesBehindIt)
{
    REQUIRE_TOOLS("pbmtog3", "fax2tiff", "tifftopnm");
    ASSERT_EQ(run(sh("pbmtog3 -align8 src.pbm > page.g3 2>/dev/null")), 0);
    const Bytes g3 = read_file(f("page.g3"));
    FILE *out = std::fopen(f("page.raw").c_str(), "w+b");
    ASSERT_NE(out, nullptr);
    unsigned char h[TOVK_ZQG3_HEADER_SIZE];
    pyrn::rawfax::make_header(h, 1, 0);
    ASSERT_EQ(std::fwrite(h, 1, sizeof(h), out), sizeof(h));
    ASSERT_EQ(std::fwrite(g3.data(), 1, g3.size(), out), g3.size());
    RES res{};
    // The header is at byte 0 and the page data starts at 128. The call fills in the line count
    // but no PCX field.
    ASSERT_EQ(pyrn::rawfax::finish_page(out, 0, 128, uint16_t(kRows), false, true, &res), 0);
    std::fclose(out);
    const Bytes raw = read_file(f("page.raw"));
    // The stream is closed by now, so the file holds all buffered bytes. Resolution and width come
    // from make_header, the line count at byte 45 from finish_page.
    EXPECT_EQ(le16(raw, 4), 200u);
    EXPECT_EQ(le16(raw, 6), 200u);
    EXPECT_EQ(le16(raw, 9), uint16_t(kWidth));
    EXPECT_EQ(le16(raw, 45), uint16_t(kRows));
    EXPECT_EQ(_tovk_get_res_from_zqg3(raw.data()), 1);
    // tail counts bytes from one, so +129 skips exactly the 128 header bytes and leaves plain G3
    // data.
    ASSERT_EQ(run(sh("tail -c +129 page.raw > data.g3 && fax2tiff -1 -M -R 196 -o back.tif data.g3 >/dev/null 2>&1 && "
                     "tifftopnm back.tif > back.pbm 2>/dev/null")),
              0);
    EXPECT_EQ(pbm_rows(read_file(f("back.pbm")), kRows), pbm_rows(source_pbm(), kRows));
}

TEST_F(Interop, ThreePcxPagesMakeADcxThatImageMagickReads)
{
    REQUIRE_TOOLS("convert", "identify");
    // Three different heights let identify's output show the order of the pages as well as their
    // number.
    const int heights[] = {20, 30, 40};
    FILE *dcx = std::fopen(f("doc.dcx").c_str(), "w+b");
    ASSERT_NE(dcx, nullptr);
    for (int h : heights) {
        const std::string name = "pg" + std::to_string(h) + ".pcx";
        ASSERT_EQ(run(sh("convert src.pbm -crop 1728x" + std::to_string(h) + "+0+0 +repage pcx:" + name +
                         " 2>/dev/null")),
                  0);
        Bytes pcx = read_file(f(name));
        ASSERT_GT(pcx.size(), 128u);
        // Bytes 10 and 11 of a PCX header hold the last line's number. Cleared here, they can only
        // be right if finish_page writes them: 19 for a page of 20 lines.
        pcx[10] = pcx[11] = 0;  // the last line is the receiver's to fill in
        long entry;
        uint32_t offset;
        RES res{};
        // The order per page is fixed: add_page gives the table entry and the data's offset, then
        // the data is written and completed, and end_page takes the entry back. The -1 for
        // finish_page says there is no fax header.
        ASSERT_EQ(pyrn::dcx::add_page(dcx, &entry, &offset, &res), 0);
        ASSERT_EQ(std::fwrite(pcx.data(), 1, pcx.size(), dcx), pcx.size());
        ASSERT_EQ(pyrn::rawfax::finish_page(dcx, -1, long(offset), uint16_t(h), true, true, &res), 0);
        ASSERT_EQ(pyrn::dcx::end_page(dcx, entry, &res), 0);
    }
    std::fclose(dcx);
    const std::string out = capture(sh("identify -format '%h\\n' doc.dcx 2>/dev/null"));
    EXPECT_EQ(out, "20\n30\n40\n");
}

// ---- T.434 ----------------------------------------------------------------------

void *emit_some(uint32_t tag, uint32_t type, void *buffer, int32_t *length, void *)
{
    switch (tag) {
    case T434_FILENAME: {
        static const char name[] = "report.txt";
        // The name goes in without its terminating zero, and the length of 10 tells where it ends.
        std::memcpy(buffer, name, sizeof(name) - 1);
        *length = int32_t(sizeof(name) - 1);
        return buffer;
    }
    case T434_FILESIZE: {
        // Numbers are handed over as four bytes in the machine's own order.
        const uint32_t v = 200;
        std::memcpy(buffer, &v, 4);
        *length = 4;
        return buffer;
    }
    // For the content the buffer is an open stream, so the data is written to it directly and no
    // length is set.
    case T434_DATA_FILE_CONTENT:
        std::fputs("hello", static_cast<FILE *>(buffer));
        return buffer;
    // A null pointer tells the library that this tag has no value.
    default:
        return nullptr;
    }
}

TEST_F(Interop, EmittedMessageReadsInDumpasn1AndOpenssl)
{
    REQUIRE_TOOLS("dumpasn1", "openssl");
    for (uint32_t version : {1u, 2u}) {
        const std::string path = f("out" + std::to_string(version) + ".bft");
        FILE *fp = std::fopen(path.c_str(), "w+b");
        ASSERT_NE(fp, nullptr);
        args_t434 a{};
        a.fp = fp;
        a.emit_func = emit_some;
        a.t434_version = version;
        ASSERT_EQ(TovkIntT434EmitFile(&a), 0);
        // Closed before the tools run, so that they see the whole file.
        std::fclose(fp);
        const std::string name = "out" + std::to_string(version) + ".bft";
        const std::string dump = capture(sh("dumpasn1 " + name + " 2>&1"));
        EXPECT_NE(dump.find("[APPLICATION 23] {"), std::string::npos) << dump;
        EXPECT_NE(dump.find("SEQUENCE {"), std::string::npos) << dump;
        EXPECT_NE(dump.find("GraphicString 'report.txt'"), std::string::npos) << dump;
        // Its only complaint: every length is in the four-byte long form.
        size_t errors = 0, long_form = 0;
        // Each search starts one character behind the last hit, so every occurrence counts once.
        // Equal totals mean that dumpasn1 had no other kind of complaint.
        for (size_t at = dump.find("Error:"); at != std::string::npos; at = dump.find("Error:", at + 1))
            ++errors;
        for (size_t at = dump.find("non-canonical"); at != std::string::npos; at = dump.find("non-canonical", at + 1))
            ++long_form;
        EXPECT_EQ(errors, long_form) << dump;
        EXPECT_NE(dump.find("'hello'"), std::string::npos) << dump;
        const std::string ossl = capture(sh("openssl asn1parse -inform DER -i -in " + name + " 2>&1"));
        EXPECT_NE(ossl.find("appl [ 23 ]"), std::string::npos) << ossl;
        EXPECT_NE(ossl.find("SEQUENCE"), std::string::npos) << ossl;
        // Version 1 wraps the content in an EXTERNAL named by an object identifier, while version
        // 2 has a plain octet string.
        if (version == 1) {
            EXPECT_NE(dump.find("OBJECT IDENTIFIER"), std::string::npos) << dump;
            EXPECT_NE(dump.find("1 0 8571 5 3"), std::string::npos) << dump;
            EXPECT_NE(ossl.find("EXTERNAL"), std::string::npos) << ossl;
        } else {
            EXPECT_NE(ossl.find("OCTET STRING"), std::string::npos) << ossl;
        }
    }
}

TEST_F(Interop, OpensslGeneratedMessageGivesTheExpectedCalls)
{
    REQUIRE_TOOLS("openssl");
    // The numbers are ASN.1 tags, with A for application class, C for context-specific and U for
    // universal. The file name is split into two strings of type 25, and only the content is
    // tagged explicitly, around an octet string.
    const std::string conf =
        "asn1 = IMPLICIT:23A,SEQUENCE:msg\n"
        "[msg]\n"
        "s1 = SEQUENCE:attrs\n"
        "[attrs]\n"
        "version = IMPLICIT:28C,FORMAT:BITLIST,BITSTRING:1\n"
        "filename = IMPLICIT:0C,SEQUENCE:fn\n"
        "created = IMPLICIT:4C,GENERALIZEDTIME:19991231123000Z\n"
        "size = IMPLICIT:13C,INTEGER:200\n"
        "content = EXPLICIT:30C,OCTETSTRING:hello\n"
        "[fn]\n"
        "a = IMPLICIT:25U,IA5STRING:report\n"
        "b = IMPLICIT:25U,IA5STRING:txt\n";
    const std::string cnf = f("gen.cnf");
    write_file(cnf, Bytes(conf.begin(), conf.end()));
    ASSERT_EQ(run(sh("openssl asn1parse -genconf gen.cnf -out gen.der -noout >/dev/null 2>&1")), 0);
    FILE *fp = std::fopen(f("gen.der").c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    std::vector<std::string> calls;
    args_t434 a{};
    a.fp = fp;
    a.arg = &calls;
    a.parse_func = [](uint32_t tag, uint32_t type, int32_t len, void *data, void *arg) {
        auto *c = static_cast<std::vector<std::string> *>(arg);
        std::string s = std::to_string(tag) + "/" + std::to_string(type);
        // What data points to depends on the type: a terminated string for 25, the number itself
        // in place of a pointer for 2, a time structure for 24, and an open stream for the
        // content.
        if (type == 25)
            s += " " + std::string(static_cast<const char *>(data));
        else if (type == 2)
            s += " " + std::to_string(uintptr_t(data));
        else if (type == 24)
            s += " " + std::to_string(static_cast<t434_time *>(data)->tm.tm_year) + " z" +
                 std::to_string(static_cast<t434_time *>(data)->zone);
        else if (tag == T434_DATA_FILE_CONTENT) {
            // At most eight bytes are read, and fread fills the array before the string is built
            // from it.
            char b[8] = {};
            s += " " + std::string(b, std::fread(b, 1, std::min(size_t(len), sizeof(b)), static_cast<FILE *>(data)));
        }
        c->push_back(s);
        return 0;
    };
    EXPECT_EQ(TovkIntT434ParseFile(&a), 0);
    std::fclose(fp);
    EXPECT_EQ(a.t434_version, 2u);
    // The tags are whole identifier bytes: 0x80 + 28 = 156 for the version, 0x80 + 0x20 + 30 = 190
    // for the constructed content, and 0x40 + 0x20 + 23 = 119 for the message. Entries of type 254
    // follow the parts of the file name and the end of the message. The year 99 counts from 1900.
    EXPECT_EQ(calls, (std::vector<std::string>{"156/3", "160/25 report", "160/25 txt", "160/254", "132/24 99 z0",
                                               "141/2 200", "190/4 hello", "119/254"}));
}

}  // namespace
