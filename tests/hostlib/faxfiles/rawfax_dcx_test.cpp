// The zqg3 header of raw fax files and the DCX page table as file
// structures: header fields both ways, page completion, and the DCX
// table's reading and writing with its limits.
#include <gtest/gtest.h>

#include "dcx_file.h"
#include "faxfile_util.h"
#include "rawfax_file.h"

using namespace faxfile;

namespace {

// Writes raw fax headers and DCX page tables through the library, then checks them both byte by
// byte and through the library's own readers. Header cases go from make_header to the reading
// functions; the RawPage tests let finish_page patch fields into an open stream. The Dcx fixture
// writes pages in the order add_page, data, end_page and reads them back with next_entry and
// page_extent. Both file fixtures share one stream between helpers and test, so it has to be
// flushed before the file is read by name.
struct HeaderCase {
    int resolution, width;
    uint16_t horiz, vert, line_width;
    int width_back;  // width code a reader gets
};

class Zqg3Header : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(Zqg3Header, FieldsAndReadBack)
{
    const HeaderCase c = GetParam();
    unsigned char h[TOVK_ZQG3_HEADER_SIZE];
    pyrn::rawfax::make_header(h, c.resolution, c.width);
    const Bytes b(h, h + sizeof(h));
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{0xBB, 0x01, 0x00, 0x01}));
    EXPECT_EQ(le16(b, 4), c.horiz);
    EXPECT_EQ(le16(b, 6), c.vert);
    EXPECT_EQ(b[8], 0x01);
    EXPECT_EQ(le16(b, 9), c.line_width);
    EXPECT_EQ(b[11], 0x01);
    EXPECT_EQ(b[12], 0x01);
    // The rest of a new header is zero, including the line count at byte 45, which finish_page
    // fills in later.
    for (size_t i = 13; i < sizeof(h); ++i)
        EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(_tovk_check_zqg3(h, sizeof(h)), 1);
    // Other codes cannot come back: 11 is written as 200 x 100 and would read as code 0.
    if (c.resolution >= 0 && c.resolution <= 10) {
        EXPECT_EQ(_tovk_get_res_from_zqg3(h), c.resolution);
    }
    EXPECT_EQ(_tovk_get_width_from_zqg3(h), c.width_back);
}

// The line width is the base width of 1728, 2048 or 2432 pixels at 200 dpi, scaled by the
// horizontal resolution alone. Code 7 at 300 x 600 gives 1728 * 300 / 200 = 2592, and code 10 with
// width 2 gives 2432 / 2 = 1216.
INSTANTIATE_TEST_SUITE_P(
    Codes, Zqg3Header,
    ::testing::Values(HeaderCase{1, 0, 200, 200, 1728, 0}, HeaderCase{0, 1, 200, 100, 2048, 1},
                      HeaderCase{10, 2, 100, 100, 1216, 2}, HeaderCase{3, 1, 300, 300, 3072, 1},
                      HeaderCase{6, 2, 1200, 1200, 14592, 2}, HeaderCase{7, 0, 300, 600, 2592, 0},
                      HeaderCase{9, 1, 600, 1200, 6144, 1},
                      // a width code outside 0 to 2 gets the A4 base width
                      HeaderCase{1, 3, 200, 200, 1728, 0}, HeaderCase{4, -1, 400, 400, 3456, 0},
                      // a resolution code outside 0 to 10 writes code 0's pair
                      HeaderCase{11, 0, 200, 100, 1728, 0}));

TEST(Zqg3, CheckNeedsTheMarkAndAWholeHeader)
{
    // Only the first byte is set and the rest are zero, so the check depends on the mark and the
    // length alone. One byte less than 128 is refused, and so is a null pointer.
    unsigned char h[TOVK_ZQG3_HEADER_SIZE] = {0xBB};
    EXPECT_EQ(_tovk_check_zqg3(h, 128), 1);
    EXPECT_EQ(_tovk_check_zqg3(h, 127), 0);
    h[0] = 0xBA;
    EXPECT_EQ(_tovk_check_zqg3(h, 128), 0);
    EXPECT_EQ(_tovk_check_zqg3(nullptr, 128), 0);
}

TEST(Zqg3, UnknownPairReadsAsCodeZero)
{
    unsigned char h[TOVK_ZQG3_HEADER_SIZE];
    pyrn::rawfax::make_header(h, 1, 0);
    // 200 fits in the low byte of the little-endian field, so changing this one byte makes the
    // pair 150 x 200.
    h[4] = 150;  // 150 x 200 dpi is no code
    EXPECT_EQ(_tovk_get_res_from_zqg3(h), 0);
}

class RawPage : public ::testing::Test {
protected:
    FILE *open_new()
    {
        f_ = std::fopen(dir_.file("page.raw").c_str(), "w+b");
        return f_;
    }
    // Runs after a failed assertion as well, and before dir_ removes the folder. The pointer is
    // null when a test never opened the file.
    void TearDown() override
    {
        if (f_ != nullptr)
            std::fclose(f_);
    }
    Bytes contents()
    {
        // The file is read through a second stream, which sees only what has left this one's
        // buffer.
        std::fflush(f_);
        return read_file(dir_.file("page.raw"));
    }
    TempDir dir_;
    FILE *f_ = nullptr;
};

TEST_F(RawPage, HeaderLineCountAndPcxLastLineAreBothWritten)
{
    ASSERT_NE(open_new(), nullptr);
    unsigned char h[TOVK_ZQG3_HEADER_SIZE];
    pyrn::rawfax::make_header(h, 1, 0);
    ASSERT_EQ(std::fwrite(h, 1, sizeof(h), f_), sizeof(h));
    // A filler other than zero makes a field written in the wrong place show up.
    const Bytes pcx(200, 0x55);
    ASSERT_EQ(std::fwrite(pcx.data(), 1, pcx.size(), f_), pcx.size());
    RES res{};
    EXPECT_EQ(pyrn::rawfax::finish_page(f_, 0, 128, 1143, true, true, &res), 0);
    EXPECT_EQ(res.status, 0u);
    // finish_page goes back to patch two fields and must leave the position at the end, 128 + 200
    // = 328, where writing would go on.
    EXPECT_EQ(std::ftell(f_), long(128 + pcx.size()));
    const Bytes b = contents();
    EXPECT_EQ(le16(b, 45), 1143u);
    // The PCX field holds the number of the last line, counted from 0, so 1143 lines give 1142.
    // The size shows that the fields were overwritten, not appended.
    EXPECT_EQ(le16(b, 128 + 10), 1142u);
    EXPECT_EQ(b.size(), 128 + pcx.size());
}

TEST_F(RawPage, PageWithoutDataGetsNoPcxField)
{
    // The field would land past the page, in what follows it.
    ASSERT_NE(open_new(), nullptr);
    RES res{};
    EXPECT_EQ(pyrn::rawfax::finish_page(f_, -1, 0, 0, true, false, &res), 0);
    EXPECT_TRUE(contents().empty());
}

TEST_F(RawPage, ZeroLinesGiveLastLineZeroAndAFailureKeepsAnEarlierError)
{
    ASSERT_NE(open_new(), nullptr);
    const Bytes pcx(20, 0x11);
    ASSERT_EQ(std::fwrite(pcx.data(), 1, pcx.size(), f_), pcx.size());
    RES res{};
    // Zero lines must not become 0 - 1, which would be stored as 65535.
    EXPECT_EQ(pyrn::rawfax::finish_page(f_, -1, 0, 0, true, true, &res), 0);
    EXPECT_EQ(le16(contents(), 10), 0u);
    // On a read-only stream the write fails: (2, 1), unless an error is there.
    std::fclose(f_);
    f_ = std::fopen(dir_.file("page.raw").c_str(), "rb");
    // The second result already holds an error of status 2 and code 29, which the failing call has
    // to leave as it is.
    RES fresh{}, earlier{2, 29};
    EXPECT_EQ(pyrn::rawfax::finish_page(f_, -1, 0, 5, true, true, &fresh), -1);
    EXPECT_EQ(fresh.code, 1u);
    EXPECT_EQ(pyrn::rawfax::finish_page(f_, -1, 0, 5, true, true, &earlier), -1);
    EXPECT_EQ(earlier.code, 29u);
}

class Dcx : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (f_ != nullptr)
            std::fclose(f_);
    }
    // Writes pages through the table writer as the receive path does.
    void write_pages(const std::vector<Bytes> &pages)
    {
        f_ = std::fopen(dir_.file("doc.dcx").c_str(), "w+b");
        ASSERT_NE(f_, nullptr);
        // end_page comes after the data and takes back the entry add_page gave. A failed assertion
        // leaves only this helper, not the test.
        for (const Bytes &p : pages) {
            long entry;
            uint32_t offset;
            RES res{};
            ASSERT_EQ(pyrn::dcx::add_page(f_, &entry, &offset, &res), 0);
            ASSERT_EQ(std::fwrite(p.data(), 1, p.size(), f_), p.size());
            ASSERT_EQ(pyrn::dcx::end_page(f_, entry, &res), 0);
        }
        std::fflush(f_);
    }
    // Steps through the table as the send path does.
    std::vector<Bytes> read_pages(RES *res_out = nullptr)
    {
        std::vector<Bytes> out;
        std::rewind(f_);
        // More rounds than a table has entries, so a reader that never reports the end cannot hang
        // the test.
        for (int guard = 0; guard < 2000; ++guard) {
            RES res{};
            uint32_t entry;
            // 1 is an entry, 0 the end of the table and -1 an error. The caller tells the last two
            // apart by the status in res_out, which stays 0 at a regular end.
            const int r = pyrn::dcx::next_entry(f_, &entry, &res);
            if (r != 1) {
                if (res_out != nullptr)
                    *res_out = res;
                break;
            }
            uint32_t offset, length;
            long next;
            // Leaves the stream at the page's first byte, so the data can be read at once. The
            // value in next is the place in the table to go back to afterwards.
            if (pyrn::dcx::page_extent(f_, &offset, &length, &next, &res) != 0) {
                if (res_out != nullptr)
                    *res_out = res;
                break;
            }
            Bytes page(length);
            EXPECT_EQ(std::fread(page.data(), 1, length, f_), length);
            out.push_back(page);
            EXPECT_EQ(std::fseek(f_, next, SEEK_SET), 0);
        }
        return out;
    }
    TempDir dir_;
    FILE *f_ = nullptr;
};

TEST_F(Dcx, PagesWrittenReadBackInOrder)
{
    const std::vector<Bytes> pages = {Bytes(10, 1), Bytes(11, 2), Bytes(300, 3)};
    write_pages(pages);
    const Bytes f = read_file(dir_.file("doc.dcx"));
    EXPECT_EQ(le32(f, 0), TOVK_DCX_MAGIC);
    // The first page follows the four-byte mark and 1024 entries of four bytes: 4 + 4096 = 4100.
    // Lengths 10 and 11 put the next pages at 4110 and 4121, and a zero entry ends the table.
    EXPECT_EQ(le32(f, 4), 4100u);
    EXPECT_EQ(le32(f, 8), 4110u);
    EXPECT_EQ(le32(f, 12), 4121u);
    EXPECT_EQ(le32(f, 16), 0u);
    RES res{};
    EXPECT_EQ(read_pages(&res), pages);
    EXPECT_EQ(res.status, 0u);
}

TEST_F(Dcx, PageEndsAtTheNextLargerOffsetWhateverTheTableOrder)
{
    write_pages({Bytes(10, 1), Bytes(20, 2), Bytes(30, 3)});
    // Swap entries 0 and 2: the table is no longer ascending.
    const Bytes f0 = read_file(dir_.file("doc.dcx"));
    // The offsets are 4100 and 4130. After the swap the first page read starts at 4130 and runs to
    // the file's end, and the last one ends at 4110, an offset found earlier in the table.
    const uint32_t e0 = le32(f0, 4), e2 = le32(f0, 12);
    std::fseek(f_, 4, SEEK_SET);
    std::fwrite(&e2, 4, 1, f_);
    std::fseek(f_, 12, SEEK_SET);
    std::fwrite(&e0, 4, 1, f_);
    std::fflush(f_);
    EXPECT_EQ(read_pages(), (std::vector<Bytes>{Bytes(30, 3), Bytes(20, 2), Bytes(10, 1)}));
}

TEST_F(Dcx, BadMagicAndBadEntriesAreFormatErrors)
{
    struct Case {
        uint32_t magic, entry0;
        bool truncate;  // the file ends right after the table
    };
    const std::vector<Case> cases = {
        {123, 4100, false},          // not a DCX file
        {TOVK_DCX_MAGIC, 100, false},  // a page inside the table
        {TOVK_DCX_MAGIC, 90000, false},  // past the file's end
    };
    for (const Case &c : cases) {
        // The file is 4116 bytes long, so 100 lies inside the table and 90000 behind the end.
        Bytes b(4100 + 16, 0);
        std::memcpy(&b[0], &c.magic, 4);
        std::memcpy(&b[4], &c.entry0, 4);
        write_file(dir_.file("bad.dcx"), b);
        if (f_ != nullptr)
            std::fclose(f_);
        f_ = std::fopen(dir_.file("bad.dcx").c_str(), "rb");
        RES res{};
        EXPECT_TRUE(read_pages(&res).empty());
        EXPECT_EQ(res.status, 2u);
        EXPECT_EQ(res.code, 2u);
    }
}

TEST_F(Dcx, PositionPastTheTableIsRefused)
{
    write_pages({Bytes(10, 1)});
    // 4100 is the first byte behind the table, where page data would otherwise be taken for an
    // entry.
    std::fseek(f_, 4100, SEEK_SET);
    RES res{};
    uint32_t entry;
    EXPECT_EQ(pyrn::dcx::next_entry(f_, &entry, &res), -1);
    EXPECT_EQ(res.code, 2u);
}

TEST_F(Dcx, The1024thPageIsRefusedWithTheFileUntouched)
{
    std::vector<Bytes> pages(TOVK_DCX_MAX_PAGES, Bytes{0x0A});
    write_pages(pages);
    const Bytes before = read_file(dir_.file("doc.dcx"));
    // With pages of one byte, entry 1022 points at 5122. Entry 1023, the last, stays zero as the
    // end mark, which is why the table takes one page less than it has entries.
    EXPECT_EQ(le32(before, 4 + 4 * 1022), 4100u + 1022u);
    EXPECT_EQ(le32(before, 4 + 4 * 1023), 0u);
    long entry;
    uint32_t offset;
    RES res{};
    EXPECT_EQ(pyrn::dcx::add_page(f_, &entry, &offset, &res), -1);
    EXPECT_EQ(res.status, 2u);
    EXPECT_EQ(res.code, 2u);
    // Flushed before the comparison, so that a write still in the buffer would show as a
    // difference.
    std::fflush(f_);
    EXPECT_EQ(read_file(dir_.file("doc.dcx")), before);
    EXPECT_EQ(read_pages().size(), size_t(TOVK_DCX_MAX_PAGES));
}

TEST_F(Dcx, EntryOf1023EndsTheTableWhateverItHolds)
{
    // A writer of another make filled all 1024 entries: the last one
    // points at a page appended behind the others.
    std::vector<Bytes> pages;
    for (int i = 0; i < TOVK_DCX_MAX_PAGES; ++i)
        pages.push_back(Bytes(3, uint8_t(i)));
    write_pages(pages);
    std::fseek(f_, 0, SEEK_END);
    // The file's end before the tail is written, 4100 + 3 * 1023 = 7169, is the offset the last
    // entry gets.
    const uint32_t extra = uint32_t(std::ftell(f_));
    const Bytes tail(40, 0xEE);
    ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), f_), tail.size());
    std::fseek(f_, 4 + 4 * 1023, SEEK_SET);
    ASSERT_EQ(std::fwrite(&extra, 4, 1, f_), 1u);
    std::fflush(f_);
    RES res{};
    const std::vector<Bytes> got = read_pages(&res);
    EXPECT_EQ(res.status, 0u) << "the table ends cleanly, " << res.code;
    ASSERT_EQ(got.size(), size_t(TOVK_DCX_MAX_PAGES));
    // The last page is left out here because it grows by the tail and is compared on its own
    // below.
    for (size_t i = 0; i + 1 < got.size(); ++i)
        ASSERT_EQ(got[i], pages[i]) << "page " << i;
    // Entry 1023 is no page offset, so the last page runs to the file's end.
    Bytes last = pages.back();
    last.insert(last.end(), tail.begin(), tail.end());
    EXPECT_EQ(got.back(), last);
    // Positioned at entry 1023 itself: no further page.
    std::fseek(f_, 4 + 4 * 1023, SEEK_SET);
    // Preset to a value other than 0 to show that the call clears it at the table's end.
    uint32_t entry = 7;
    EXPECT_EQ(pyrn::dcx::next_entry(f_, &entry, &res), 0);
    EXPECT_EQ(entry, 0u);
}

TEST_F(Dcx, PositionThatIsNoTableEntryIsRefused)
{
    write_pages({Bytes(10, 1)});
    // Entries start at byte 4 and are four bytes long, so 6 is inside the table but in the middle
    // of an entry.
    std::fseek(f_, 6, SEEK_SET);
    long entry;
    uint32_t offset;
    RES res{};
    EXPECT_EQ(pyrn::dcx::add_page(f_, &entry, &offset, &res), -1);
    EXPECT_EQ(res.code, 2u);
}

}  // namespace
