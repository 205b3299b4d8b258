// TIFF Class F reader and writer on files composed byte by byte: both
// byte orders, strip layouts, the resolution table, RTC removal, IFD
// building, and hostile files (looping chains, odd offsets, bad types).
#include <gtest/gtest.h>

#include <map>

#include "faxfile_util.h"
#include "tiff_handle.h"
#include "tovk_tiff.h"

using namespace faxfile;

namespace {

// Fixture around one open handle, tp_, which the helpers below pass on in a fresh, zeroed argument
// block for each call. Nothing is carried from one call to the next except in the handle and the
// file.
class Tiff : public ::testing::Test {
protected:
    void SetUp() override { _tovk_api_ver_compiled = ZQ_API_VERSION; }
    // A failed ASSERT leaves a test early, so the handle may still be open here. The version is
    // put back as well, because tests outside this fixture share the global.
    void TearDown() override
    {
        if (tp_ != nullptr) {
            args_tiff a{};
            a.tp = tp_;
            TovkIntTiffClose(&a);
        }
        _tovk_api_ver_compiled = ZQ_API_VERSION;
    }

    // Keeps the new handle in tp_, or null on failure. It does not close an earlier handle, so a
    // test that opens a second file calls close() first.
    TOVK_TIFF *open(const std::string &path, const char *mode, RES *res = nullptr)
    {
        args_tiff a{};
        a.fname = path.c_str();
        a.fmode = mode;
        tp_ = TovkIntTiffOpen(&a);
        if (res != nullptr)
            *res = a.res;
        return tp_;
    }
    TOVK_TIFF *open_bytes(const Bytes &b)
    {
        write_file(dir_.file("in.tif"), b);
        return open(dir_.file("in.tif"), "rb");
    }

    // Reads the next IFD, collecting its entries by tag.
    int read_ifd(std::map<uint16_t, tovk_ifd_entry> *entries = nullptr, RES *res = nullptr)
    {
        // Returns 1 for a page, 0 after the last one and -1 on failure. The callback gets the
        // entries while the IFD is being read, so the map can be filled even when the result is
        // -1.
        args_tiff a{};
        a.tp = tp_;
        a.func = [](TOVK_TIFF *, void *e, void *arg) {
            // The callback may be called without an entry, and entries may be null when a test
            // wants just the result.
            if (e != nullptr && arg != nullptr) {
                auto *m = static_cast<std::map<uint16_t, tovk_ifd_entry> *>(arg);
                const auto *x = static_cast<tovk_ifd_entry *>(e);
                (*m)[x->tag] = *x;
            }
            return 0;
        };
        a.arg = entries;
        const int r = TovkIntTiffReadIFD(&a);
        if (res != nullptr)
            *res = a.res;
        return r;
    }

    // Every read of the page, as the sizes the reader returned.
    std::vector<Bytes> read_pieces(uint32_t size, RES *res = nullptr)
    {
        std::vector<Bytes> out;
        // The bound turns a reader that never reports the page end into a failed comparison
        // instead of a hang.
        for (int guard = 0; guard < 10000; ++guard) {
            Bytes buf(size);
            args_tiff a{};
            a.tp = tp_;
            a.buf = buf.data();
            a.size = size;
            const int n = TovkIntTiffReadImage(&a);
            if (res != nullptr)
                *res = a.res;
            // Zero ends the page and a negative value is a failure. The one-byte piece EE keeps a
            // failure from looking like a normal end.
            if (n <= 0) {
                if (n < 0)
                    out.push_back(Bytes{0xEE});  // marks a failure
                break;
            }
            // Cut to the bytes received, so the pieces show where the reader split the data.
            buf.resize(size_t(n));
            out.push_back(buf);
        }
        return out;
    }

    // Adds one entry to the IFD under construction. With ifd_field set the call collects the
    // entry; without it, as in finish_ifd, the call writes the IFD.
    int write_entry(uint16_t tag, uint16_t type, uint32_t count, uint64_t value, RES *res = nullptr)
    {
        tovk_ifd_entry e{tag, type, count, value};
        args_tiff a{};
        a.tp = tp_;
        a.ifd_field = &e;
        const int r = TovkIntTiffWriteIFD(&a);
        if (res != nullptr)
            *res = a.res;
        return r;
    }
    // A null ifd_field ends the page: the collected entries are written as an IFD and linked to
    // the file.
    int finish_ifd(RES *res = nullptr)
    {
        args_tiff a{};
        a.tp = tp_;
        const int r = TovkIntTiffWriteIFD(&a);
        if (res != nullptr)
            *res = a.res;
        return r;
    }
    int write_image(const Bytes &b)
    {
        args_tiff a{};
        a.tp = tp_;
        // The argument block has one buf field for reading and writing, and it is not const, hence
        // the cast.
        a.buf = const_cast<uint8_t *>(b.data());
        a.size = uint32_t(b.size());
        return TovkIntTiffWriteImage(&a);
    }
    // Returns the whole argument block, because the caller needs the two offsets where the
    // rationals were written for entries 282 and 283.
    args_tiff write_res(int code)
    {
        args_tiff a{};
        a.tp = tp_;
        a.resolution = code;
        TovkIntTiffWriteRes(&a);
        return a;
    }
    void close()
    {
        args_tiff a{};
        a.tp = tp_;
        EXPECT_EQ(TovkIntTiffClose(&a), 0);
        // Cleared so that TearDown does not close the same handle again.
        tp_ = nullptr;
    }

    TempDir dir_;
    TOVK_TIFF *tp_ = nullptr;
};

using E = TiffBytes::Entry;

// One page: the given strips, with StripOffsets and StripByteCounts as
// LONG arrays (or single values) and a SHORT ImageWidth.
Bytes page_file(bool mm, const std::vector<Bytes> &strips)
{
    // Lays out the strips first, then the two arrays, then the IFD, so each offset is known by the
    // time it is written. At least one strip is needed, since offs[0] is read without a test.
    TiffBytes t(mm);
    std::vector<uint32_t> offs, counts;
    for (const Bytes &s : strips) {
        t.align();
        offs.push_back(uint32_t(t.size()));
        counts.push_back(uint32_t(s.size()));
        t.raw(s);
    }
    // With one strip the LONG fits in the entry's value field, so the value is the strip's offset
    // or size itself. With more strips it becomes the offset of an array.
    uint32_t offs_at = offs[0], counts_at = counts[0];
    if (strips.size() > 1) {
        t.align();
        offs_at = uint32_t(t.size());
        for (uint32_t o : offs)
            t.u32(o);
        counts_at = uint32_t(t.size());
        for (uint32_t c : counts)
            t.u32(c);
    }
    const uint32_t n = uint32_t(strips.size());
    // The 4 is where the offset of this IFD is stored: the header's link to the first IFD. Tag 273
    // is StripOffsets and 279 is StripByteCounts.
    t.ifd(4, {E{256, 3, 1, 1728, true}, E{273, 4, n, offs_at}, E{279, 4, n, counts_at}});
    return t.bytes();
}

// Steps of 7 run through all 256 byte values before repeating, so shifted or missing data shows
// up. Different seeds tell strips apart.
Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 7);
    return b;
}

// The same page in both byte orders must give the same values, not just the same image, so a
// caller need not know the order of the file.
TEST_F(Tiff, MotorolaAndIntelTwinsReadTheSameEntriesAndImage)
{
    const Bytes strip = pattern(300, 1);
    std::map<uint16_t, tovk_ifd_entry> ii, mm;
    ASSERT_NE(open_bytes(page_file(false, {strip})), nullptr);
    ASSERT_EQ(read_ifd(&ii), 1);
    const auto ii_pieces = read_pieces(4096);
    // The first handle has to be closed before tp_ is replaced.
    close();
    ASSERT_NE(open_bytes(page_file(true, {strip})), nullptr);
    ASSERT_EQ(read_ifd(&mm), 1);
    const auto mm_pieces = read_pieces(4096);
    EXPECT_EQ(mm.at(256).value, 1728u);
    EXPECT_EQ(mm.at(256).type, 3u);
    EXPECT_EQ(ii.at(256).value, mm.at(256).value);
    ASSERT_EQ(mm_pieces.size(), 1u);
    EXPECT_EQ(mm_pieces[0], strip);
    EXPECT_EQ(ii_pieces, mm_pieces);
}

TEST_F(Tiff, MotorolaInlineBytesAndShortsLandInTheLowOrderBytes)
{
    TiffBytes t(true);
    // PageNumber as two SHORTs 0x0102, 0x0304 and DocumentName as ASCII 'a' 'b' 'c' 0.
    t.ifd(4, {E{297, 3, 2, 0x01020304}, E{269, 2, 4, 0x61626300}});
    ASSERT_NE(open_bytes(t.bytes()), nullptr);
    std::map<uint16_t, tovk_ifd_entry> m;
    RES res{};
    // The read fails for lack of strips, but the callback has had both entries by then, and they
    // are what this test looks at.
    EXPECT_EQ(read_ifd(&m, &res), -1);  // no strips
    // The file holds 01 02 03 04. The first SHORT, 0102, belongs in the low half and the second,
    // 0304, in the high half, which gives 03040102.
    EXPECT_EQ(m.at(297).value, 0x03040102u);
    // The first character, 61, lands in the lowest byte, the same place it has in an Intel file.
    EXPECT_EQ(m.at(269).value, 0x00636261u);
}

TEST_F(Tiff, SingleStripComesInPiecesOfAtMostTheBufferThenZero)
{
    const Bytes strip = pattern(1000, 3);
    ASSERT_NE(open_bytes(page_file(false, {strip})), nullptr);
    ASSERT_EQ(read_ifd(), 1);
    // 1000 bytes through a buffer of 300 come as 300, 300, 300 and 100.
    const auto pieces = read_pieces(300);
    ASSERT_EQ(pieces.size(), 4u);
    Bytes joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(pieces[i].size(), i < 3 ? 300u : 100u);
        joined.insert(joined.end(), pieces[i].begin(), pieces[i].end());
    }
    EXPECT_EQ(joined, strip);
}

TEST_F(Tiff, ImageReadsAllocateNothing)
{
    ASSERT_NE(open_bytes(page_file(false, {pattern(10, 1), pattern(20, 2), pattern(30, 3)})), nullptr);
    ASSERT_EQ(read_ifd(), 1);
    // Small enough to split each strip: 10 bytes come as 8 and 2. The buffer is set up before the
    // allocation count is taken.
    std::vector<uint8_t> buf(8);
    args_tiff a{};
    a.tp = tp_;
    a.buf = buf.data();
    a.size = uint32_t(buf.size());
    const uint64_t before = tovk_mem_alloc_calls();
    int total = 0;
    // Runs until the page end or a failure. The total of 60 shows that the loop did not stop
    // early.
    for (int n; (n = TovkIntTiffReadImage(&a)) > 0;)
        total += n;
    EXPECT_EQ(total, 60);
    EXPECT_EQ(tovk_mem_alloc_calls(), before);
}

// Image blocks are read from where the last one ended, without a seek
// when the file is there already: a resolution read between blocks moves
// the file, and the next block still starts at its own place, in strips
// longer than the reader's buffer as in short ones.
TEST_F(Tiff, BlocksResumeAtTheirPlaceAfterAResolutionReadMovedTheFile)
{
    // Two strips take many blocks of 8048 bytes and the one between them takes a single block, so
    // the test covers resuming within a strip and stepping from one strip to the next.
    const std::vector<Bytes> strips = {pattern(150000, 5), pattern(20, 6), pattern(70000, 7)};
    TiffBytes t(false);
    t.align();
    // The two rationals lie before the strips, so reading them moves the file well away from the
    // image data.
    const uint32_t xo = uint32_t(t.size());
    t.u32(204);
    t.u32(1);
    const uint32_t yo = uint32_t(t.size());
    t.u32(196);
    t.u32(1);
    std::vector<uint32_t> offs, counts;
    for (const Bytes &b : strips) {
        t.align();
        offs.push_back(uint32_t(t.size()));
        counts.push_back(uint32_t(b.size()));
        t.raw(b);
    }
    t.align();
    const uint32_t offs_at = uint32_t(t.size());
    for (uint32_t o : offs)
        t.u32(o);
    const uint32_t counts_at = uint32_t(t.size());
    for (uint32_t c : counts)
        t.u32(c);
    t.ifd(4, {E{256, 3, 1, 1728, true}, E{273, 4, 3, offs_at}, E{279, 4, 3, counts_at}});
    ASSERT_NE(open_bytes(t.bytes()), nullptr);
    ASSERT_EQ(read_ifd(), 1);
    // These entries are not in the IFD. They are made by hand and give the resolution reader just
    // the offsets of the rationals.
    tovk_ifd_entry x{282, 5, 1, xo}, y{283, 5, 1, yo};
    for (bool between : {false, true}) {
        SCOPED_TRACE(between ? "resolution read between blocks" : "blocks only");
        if (between) {
            // The second pass needs a new handle, because the first one has read its page to the
            // end.
            close();
            ASSERT_NE(open_bytes(t.bytes()), nullptr);
            ASSERT_EQ(read_ifd(), 1);
        }
        // The blocks are gathered per strip, starting with one empty strip.
        std::vector<Bytes> got(1);
        Bytes buf(8048);
        for (int guard = 0; guard < 1000; ++guard) {
            args_tiff a{};
            a.tp = tp_;
            a.buf = buf.data();
            a.size = uint32_t(buf.size());
            const int n = TovkIntTiffReadImage(&a);
            ASSERT_GE(n, 0);
            if (n == 0)
                break;
            got.back().insert(got.back().end(), buf.begin(), buf.begin() + n);
            // A full strip opens the next one, except after the last. This relies on no block
            // spanning two strips: a joined block would push the size past the expected one and
            // the comparison would fail.
            if (got.back().size() == strips[got.size() - 1].size() && got.size() < strips.size())
                got.emplace_back();
            if (between) {
                args_tiff r{};
                r.tp = tp_;
                r.horiz_ifd_field = &x;
                r.vert_ifd_field = &y;
                // 204 by 196 is resolution code 1, which also proves that the rationals were read
                // from the right place.
                ASSERT_EQ(TovkIntTiffReadRes(&r), 1);
            }
        }
        EXPECT_EQ(got, strips);
    }
}

TEST_F(Tiff, ThreeStripsComeInOrderAndNeverJoined)
{
    const std::vector<Bytes> strips = {pattern(10, 1), pattern(20, 2), pattern(30, 3)};
    ASSERT_NE(open_bytes(page_file(false, strips)), nullptr);
    ASSERT_EQ(read_ifd(), 1);
    // The buffer could hold all 60 bytes, yet each strip must come on its own.
    EXPECT_EQ(read_pieces(1000), strips);
}

TEST_F(Tiff, TwoStripsWithInlineShortArrays)
{
    // libtiff writes small arrays as SHORTs, and two SHORTs fit in the
    // entry itself: the array is the entry's value field.
    TiffBytes t(true);
    const Bytes s1 = pattern(40, 1), s2 = pattern(50, 9);
    t.align();
    const uint32_t o1 = uint32_t(t.size());
    t.raw(s1);
    t.align();
    const uint32_t o2 = uint32_t(t.size());
    t.raw(s2);
    // In Motorola order the first SHORT takes the high half of the value. The strips lie at 8 and
    // 48, so the offsets are packed as 00080030 and the sizes 40 and 50 as 00280032.
    t.ifd(4, {E{273, 3, 2, o1 << 16 | o2}, E{279, 3, 2, uint32_t(s1.size()) << 16 | uint32_t(s2.size())}});
    ASSERT_NE(open_bytes(t.bytes()), nullptr);
    ASSERT_EQ(read_ifd(), 1);
    EXPECT_EQ(read_pieces(1000), (std::vector<Bytes>{s1, s2}));
}

TEST_F(Tiff, ShortArrayBeyond64KIsReadAtItsFullOffset)
{
    // Three SHORT byte counts do not fit in the entry: the value is a
    // 32-bit offset, here above 65535, never cut to 16 bits.
    TiffBytes t(false);
    const std::vector<Bytes> strips = {pattern(11, 1), pattern(12, 2), pattern(13, 3)};
    std::vector<uint32_t> offs;
    for (const Bytes &s : strips) {
        t.align();
        offs.push_back(uint32_t(t.size()));
        t.raw(s);
    }
    // The filler pushes the arrays beyond 64K while the strips stay near the start.
    t.raw(Bytes(70000, 0));
    t.align();
    const uint32_t offs_at = uint32_t(t.size());
    for (uint32_t o : offs)
        t.u32(o);
    const uint32_t counts_at = uint32_t(t.size());
    // Three SHORTs take six bytes, and the value field has room for four.
    for (const Bytes &s : strips)
        t.u16(uint16_t(s.size()));
    t.ifd(4, {E{273, 4, 3, offs_at}, E{279, 3, 3, counts_at}});
    // Guards the test itself: with a smaller offset a reader that cuts it to 16 bits would pass
    // unnoticed.
    ASSERT_GT(counts_at, 65535u);
    ASSERT_NE(open_bytes(t.bytes()), nullptr);
    ASSERT_EQ(read_ifd(), 1);
    EXPECT_EQ(read_pieces(1000), strips);
}

// The reader returns 0 for the end of the page, so it must not return 0 for a strip of size 0, or
// the third strip would be lost.
TEST_F(Tiff, EmptyStripIsSteppedOverNotTakenForThePageEnd)
{
    const std::vector<Bytes> strips = {pattern(10, 1), Bytes{}, pattern(30, 3)};
    ASSERT_NE(open_bytes(page_file(false, strips)), nullptr);
    ASSERT_EQ(read_ifd(), 1);
    EXPECT_EQ(read_pieces(1000), (std::vector<Bytes>{strips[0], strips[2]}));
}

TEST_F(Tiff, IfdWithoutStripsOrWithMismatchedArraysFails)
{
    struct Case {
        std::vector<E> entries;
    };
    const std::vector<Case> cases = {
        {{E{256, 3, 1, 1728, true}}},                    // no strips at all
        {{E{273, 4, 1, 8}}},                             // offsets without counts
        {{E{273, 4, 3, 100}, E{279, 4, 2, 200}}},        // three offsets, two counts
    };
    for (const Case &c : cases) {
        TiffBytes t(false);
        // Gives the file real bytes at the offsets used below, so the read fails because of the
        // strip entries and not because the file is too short.
        t.raw(Bytes(400, 0));
        t.ifd(4, c.entries);
        // Made anew for each case, so that a message from an earlier case cannot satisfy the
        // check.
        TraceCapture tr;
        ASSERT_NE(open_bytes(t.bytes()), nullptr);
        RES res{};
        EXPECT_EQ(read_ifd(nullptr, &res), -1);
        EXPECT_EQ(res.status, 2u);
        EXPECT_EQ(res.code, 2u);
        EXPECT_TRUE(tr.contains("Inconsistent or missing strip information"));
        close();
    }
}

TEST_F(Tiff, LoopingIfdChainEndsWithFileFormatError)
{
    // IFD A links to IFD B, which links back to A.
    const Bytes strip = pattern(16, 5);
    TiffBytes t(false);
    t.raw(strip);
    // ifd() returns the place of the new IFD's link to the next one. Passing that place to the
    // following call chains the two.
    const size_t next_a = t.ifd(4, {E{273, 4, 1, 8}, E{279, 4, 1, 16}});
    // A starts after the 8-byte header and the 16-byte strip, at 24.
    const size_t a = 8 + 16;
    const size_t next_b = t.ifd(next_a, {E{273, 4, 1, 8}, E{279, 4, 1, 16}});
    t.put32(next_b, uint32_t(a));
    ASSERT_NE(open_bytes(t.bytes()), nullptr);
    // A and B are each read once. The third read follows the link back to A and must fail, or a
    // caller that reads until 0 would never finish.
    EXPECT_EQ(read_ifd(), 1);
    EXPECT_EQ(read_ifd(), 1);
    RES res{};
    EXPECT_EQ(read_ifd(nullptr, &res), -1);
    EXPECT_EQ(res.status, 2u);
    EXPECT_EQ(res.code, 2u);
}

// The shortest loop: the IFD at 24 names itself as its successor, so the second read must already
// fail.
TEST_F(Tiff, SelfLinkedIfdIsReadOnce)
{
    TiffBytes t(true);
    t.raw(pattern(16, 5));
    const size_t next = t.ifd(4, {E{273, 4, 1, 8}, E{279, 4, 1, 16}});
    t.put32(next, 8 + 16);
    ASSERT_NE(open_bytes(t.bytes()), nullptr);
    EXPECT_EQ(read_ifd(), 1);
    RES res{};
    EXPECT_EQ(read_ifd(nullptr, &res), -1);
    EXPECT_EQ(res.code, 2u);
}

TEST_F(Tiff, FieldTypesOutsideTiffNeverBreakTheReader)
{
    // Types 0, 13 and 0xFFFF with huge counts, and a strip entry of such a
    // type, in a Motorola file (where the type decides the value's form).
    TiffBytes t(true);
    t.raw(pattern(16, 5));
    t.ifd(4, {E{300, 0, 0xFFFFFFFF, 1}, E{301, 13, 0x80000000, 2}, E{302, 0xFFFF, 7, 3},
              E{273, 13, 1, 8}, E{279, 4, 1, 16}});
    TraceCapture tr;
    ASSERT_NE(open_bytes(t.bytes()), nullptr);
    std::map<uint16_t, tovk_ifd_entry> m;
    // The bad strip type does not fail the IFD. It takes effect in the image read below, which
    // cannot locate the strip.
    EXPECT_EQ(read_ifd(&m), 1);
    // With a type that has no known size the value is passed on as a plain 32-bit number.
    EXPECT_EQ(m.at(301).value, 2u);
    EXPECT_TRUE(tr.contains("Unexpected field type 13"));
    RES res{};
    const auto pieces = read_pieces(100, &res);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0], Bytes{0xEE});  // the strip cannot be found: a failure, not data
    EXPECT_EQ(res.code, 2u);
}

// A non-zero return from the callback at tag 273 ends the read with -1, and the status must tell
// this apart from a file format error.
TEST_F(Tiff, EntryCallbackStopsTheReadWithUserTerminated)
{
    ASSERT_NE(open_bytes(page_file(false, {pattern(8, 1)})), nullptr);
    args_tiff a{};
    a.tp = tp_;
    // The explicit int return type is needed for the conversion to the callback type, since the
    // expression itself is a bool.
    a.func = [](TOVK_TIFF *, void *e, void *) -> int {
        return e != nullptr && static_cast<tovk_ifd_entry *>(e)->tag == 273;
    };
    EXPECT_EQ(TovkIntTiffReadIFD(&a), -1);
    EXPECT_EQ(a.res.status, uint32_t(ZQ_STATUS_USER_TERMINATED));
}

TEST_F(Tiff, OlderApplicationsGetTwelveByteEntriesUnlessTheHandleAsksForLong)
{
    ASSERT_NE(open_bytes(page_file(false, {pattern(8, 1)})), nullptr);
    // Holds the first entry in its short form. The lambda has no captures and reaches it through
    // arg.
    struct Seen {
        tovk_ifd_entry12 e12{};
        bool got = false;
    } seen;
    args_tiff a{};
    a.tp = tp_;
    a.arg = &seen;
    a.func = [](TOVK_TIFF *, void *e, void *arg) {
        auto *s = static_cast<Seen *>(arg);
        // Just the first entry is kept, which is tag 256 in the file that page_file builds.
        if (e != nullptr && !s->got) {
            std::memcpy(&s->e12, e, sizeof(s->e12));
            s->got = true;
        }
        return 0;
    };
    _tovk_api_ver_compiled = 3406700;  // 6.7.0, interface 34
    // The public entry is called here because it looks at the application's version; read_ifd uses
    // the internal function.
    ASSERT_EQ(TovkTiffReadIFD(&a), 1);
    EXPECT_EQ(seen.e12.tag, 256u);
    EXPECT_EQ(seen.e12.value, 1728u);
    // No flag asks for long entries on this handle, so the short form came from the version alone.
    EXPECT_EQ(tp_->flags, 0u);
    // From 6.7.0 of interface 35 on, the long form.
    close();
    ASSERT_NE(open_bytes(page_file(false, {pattern(8, 1)})), nullptr);
    std::map<uint16_t, tovk_ifd_entry> m;
    _tovk_api_ver_compiled = TOVK_TIFF_LONG_ENTRY_VERSION;
    ASSERT_EQ(read_ifd(&m), 1);
    EXPECT_EQ(m.at(256).value, 1728u);
}

TEST_F(Tiff, OpenFailures)
{
    struct Case {
        Bytes content;
        const char *mode;
        bool exists;
        uint32_t code;
    };
    const std::vector<Case> cases = {
        {{'I', 'I', 43, 0, 8, 0, 0, 0}, "rb", true, 2},   // wrong magic
        {{'I', 'M', 42, 0, 8, 0, 0, 0}, "rb", true, 2},   // wrong byte order mark
        {{'I'}, "rb", true, 2},                           // too short
        {{}, "rb", false, 1},                             // no such file
        {{}, nullptr, true, 5},                           // no mode
    };
    for (const Case &c : cases) {
        // The name missing.tif is never written, so opening it must fail with code 1 and not as a
        // format error.
        const std::string path = dir_.file(c.exists ? "open.tif" : "missing.tif");
        if (c.exists)
            write_file(path, c.content);
        RES res{};
        // A failed open leaves tp_ null, so there is nothing to close between the cases.
        EXPECT_EQ(open(path, c.mode, &res), nullptr);
        EXPECT_EQ(res.status, 2u);
        EXPECT_EQ(res.code, c.code);
    }
}

struct ResCase {
    // Numerator and denominator for X and Y, and the resolution unit: 2 is the inch and 3 the
    // centimetre.
    uint32_t xn, xd, yn, yd, unit;
    int code;
    const char *trace;  // expected, or null; "!Non-integer" means absent
};

class TiffRes : public Tiff, public ::testing::WithParamInterface<ResCase> {};

// The file has the two rationals and no IFD, since the resolution reader works from the entries it
// is given and the offsets in them.
TEST_P(TiffRes, RationalsGiveTheResolutionCode)
{
    const ResCase c = GetParam();
    TiffBytes t(false);
    t.align();
    const uint32_t xo = uint32_t(t.size());
    t.u32(c.xn);
    t.u32(c.xd);
    const uint32_t yo = uint32_t(t.size());
    t.u32(c.yn);
    t.u32(c.yd);
    ASSERT_NE(open_bytes(t.bytes()), nullptr);
    // Type 5 is RATIONAL, two LONGs that do not fit in the entry, so the value is the offset of
    // the pair.
    tovk_ifd_entry x{282, 5, 1, xo}, y{283, 5, 1, yo};
    TraceCapture tr;
    args_tiff a{};
    a.tp = tp_;
    a.horiz_ifd_field = &x;
    a.vert_ifd_field = &y;
    a.res_unit = c.unit;
    EXPECT_EQ(TovkIntTiffReadRes(&a), c.code);
    if (c.code < 0) {
        EXPECT_EQ(a.res.status, 2u);
        EXPECT_EQ(a.res.code, 2u);
    } else {
        EXPECT_EQ(a.res.status, 0u);
    }
    // The '!' is skipped and the rest must be absent from the trace.
    if (c.trace != nullptr && c.trace[0] == '!') {
        EXPECT_FALSE(tr.contains(c.trace + 1));
    } else if (c.trace != nullptr) {
        EXPECT_TRUE(tr.contains(c.trace)) << c.trace;
    }
}

// In centimetres 77/2, or 38.5, is taken as it is, while 75/2 is cut to 37 with a trace line; both
// give code 0. 409/2 is cut to 204 in the same way and still counts as 204. The last rows show
// that two valid values may still form no valid pair, as 204 with 300.
INSTANTIATE_TEST_SUITE_P(
    Table, TiffRes,
    ::testing::Values(ResCase{204, 1, 196, 1, 2, 1, nullptr}, ResCase{204, 1, 98, 1, 2, 0, nullptr},
                      ResCase{200, 1, 100, 1, 2, 0, nullptr}, ResCase{204, 1, 391, 1, 2, 2, nullptr},
                      ResCase{300, 1, 300, 1, 2, 3, nullptr}, ResCase{1200, 1, 1200, 1, 2, 6, nullptr},
                      ResCase{400, 1, 800, 1, 2, 8, nullptr}, ResCase{600, 1, 1200, 1, 2, 9, nullptr},
                      // the writer's own code 10 reads back as 10, also from 100 x 98
                      ResCase{100, 1, 100, 1, 2, 10, nullptr}, ResCase{100, 1, 98, 1, 2, 10, nullptr},
                      ResCase{80, 1, 77, 1, 3, -1, "Invalid cm X resolution 80/1"},
                      ResCase{77, 1, 77, 2, 3, 0, "!Non-integer"},
                      ResCase{77, 1, 75, 2, 3, 0, "Non-integer Y resolution 75/2, truncating to 37"},
                      ResCase{77, 1, 77, 1, 3, 1, nullptr},
                      ResCase{204, 0, 196, 1, 2, -1, "0 denominator for X resolution"},
                      ResCase{204, 1, 196, 0, 2, -1, "0 denominator for Y resolution"},
                      ResCase{409, 2, 196, 1, 2, 1, "Non-integer X resolution 409/2, truncating to 204"},
                      ResCase{250, 1, 196, 1, 2, -1, "Invalid X resolution 250/1"},
                      ResCase{204, 1, 500, 1, 2, -1, "Invalid Y resolution 500/1"},
                      ResCase{204, 1, 300, 1, 2, -1, "Invalid X&Y resolution combination 204&300"}));

TEST_F(Tiff, ResolutionEntriesMissingOrOfTheWrongKind)
{
    ASSERT_NE(open_bytes(TiffBytes(false).bytes()), nullptr);
    // zero stands for an entry that was not found. y has the right type but offset 0, where the
    // file header is.
    tovk_ifd_entry zero{}, x_short{282, 3, 1, 8}, y{283, 5, 1, 0};
    struct Case {
        tovk_ifd_entry *h, *v;
        int ret;
        uint32_t status;
    };
    const std::vector<Case> cases = {
        {&zero, &zero, 0, 0},     // no entries: code 0, no error
        {nullptr, nullptr, 0, 0},
        {&x_short, &y, -1, 2},    // XResolution not RATIONAL
        {nullptr, &y, -1, 2},     // YResolution with offset 0
    };
    // A missing entry and a bad one are kept apart: the first gives code 0 with a clean status,
    // the second -1 with an error.
    for (const Case &c : cases) {
        args_tiff a{};
        a.tp = tp_;
        a.horiz_ifd_field = c.h;
        a.vert_ifd_field = c.v;
        EXPECT_EQ(TovkIntTiffReadRes(&a), c.ret);
        EXPECT_EQ(a.res.status, c.status);
    }
}

// Six byte-aligned EOLs (T.4 RTC) after some data.
Bytes with_rtc(const Bytes &data, bool reversed)
{
    // Each 00 01 pair is an EOL of eleven zeros and a one, with four more zeros in front that
    // bring it to a byte boundary. The six pairs add 12 bytes.
    Bytes b = data;
    for (int i = 0; i < 6; ++i) {
        b.push_back(0x00);
        b.push_back(0x01);
    }
    // The data is reversed along with the RTC, as on a page stored with the low-order bit first.
    if (reversed)
        for (uint8_t &x : b)
            x = pyrn::tiff::reverse_bits(x);
    return b;
}

struct Page {
    uint32_t strip_offset = 0, byte_count = 0, next = 0;
    std::map<uint16_t, std::pair<uint16_t, uint32_t>> entries;  // tag: type, value
    std::vector<uint16_t> order;
};

// Parses an Intel-order IFD chain written by the writer.
std::vector<Page> parse_written(const Bytes &f)
{
    // Walks the chain from the header's link at offset 4 with code of its own, so a mistake shared
    // by the library's writer and reader cannot hide. The limit of 100 pages stops a looping
    // chain.
    std::vector<Page> pages;
    uint32_t at = le32(f, 4);
    while (at != 0 && pages.size() < 100) {
        Page p;
        EXPECT_EQ(at % 2, 0u) << "IFD on an odd offset";
        const uint16_t n = le16(f, at);
        for (uint16_t i = 0; i < n; ++i) {
            // An entry takes 12 bytes after the two-byte count: the tag at 0, the type at 2, the
            // number of values at 4 and the value at 8. The second entry of an IFD at 100
            // therefore starts at 114.
            const size_t e = at + 2 + 12u * i;
            const uint16_t tag = le16(f, e);
            p.order.push_back(tag);
            p.entries[tag] = {le16(f, e + 2), le32(f, e + 8)};
        }
        // Looking up a missing tag creates it with value 0, so a page without strip entries shows
        // offset 0 and size 0.
        p.strip_offset = p.entries[273].second;
        p.byte_count = p.entries[279].second;
        // The link to the next IFD follows the last entry; 0 ends the chain.
        p.next = le32(f, at + 2 + 12u * n);
        pages.push_back(p);
        at = p.next;
    }
    return pages;
}

TEST_F(Tiff, WrittenPagesAreLinkedSortedAndEven)
{
    const std::string path = dir_.file("out.tif");
    ASSERT_NE(open(path, "w"), nullptr);
    // Both sizes are odd, so the writer has to pad before whatever it places after the image.
    const Bytes data1 = pattern(101, 1), data2 = pattern(57, 2);
    std::vector<args_tiff> res_writes;
    for (const Bytes *d : {&data1, &data2}) {
        ASSERT_EQ(write_image(*d), 0);
        // The rationals must be written before their entries, since the entries hold their
        // offsets.
        res_writes.push_back(write_res(1));
        // Tag 297 is added ahead of lower tags on purpose: sorting them is left to the writer, as
        // TIFF wants entries in ascending order.
        ASSERT_EQ(write_entry(297, 3, 2, 0, nullptr), 0);
        ASSERT_EQ(write_entry(259, 3, 1, 4), 0);  // group 4: no RTC removal
        ASSERT_EQ(write_entry(256, 4, 1, 1728), 0);
        ASSERT_EQ(write_entry(282, 5, 1, res_writes.back().horiz_offset), 0);
        ASSERT_EQ(write_entry(283, 5, 1, res_writes.back().vert_offset), 0);
        ASSERT_EQ(finish_ifd(), 0);
    }
    EXPECT_EQ(tp_->pages_written, 2u);
    // The file is read back after the close, so that all of it has reached the disk.
    close();
    const Bytes f = read_file(path);
    ASSERT_GE(f.size(), 8u);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), (Bytes{'I', 'I', 42, 0}));
    const auto pages = parse_written(f);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[1].next, 0u);
    const Bytes *data[] = {&data1, &data2};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(std::is_sorted(pages[i].order.begin(), pages[i].order.end()));
        EXPECT_EQ(pages[i].strip_offset % 2, 0u);
        EXPECT_EQ(pages[i].byte_count, data[i]->size());
        // The strip must hold exactly the bytes given, without the padding that follows an odd
        // size.
        EXPECT_EQ(Bytes(f.begin() + pages[i].strip_offset, f.begin() + pages[i].strip_offset + pages[i].byte_count),
                  *data[i]);
        EXPECT_EQ(res_writes[i].horiz_offset % 2, 0u);
        EXPECT_EQ(res_writes[i].vert_offset % 2, 0u);
        EXPECT_EQ(le32(f, res_writes[i].horiz_offset), 204u);
        EXPECT_EQ(le32(f, res_writes[i].vert_offset), 196u);
        // The denominator follows the numerator by four bytes.
        EXPECT_EQ(le32(f, res_writes[i].vert_offset + 4), 1u);
    }
}

// Takes the writer's output through the reader: entries, image and resolution code must all
// survive.
TEST_F(Tiff, WrittenFileReadsBackThroughTheReader)
{
    const std::string path = dir_.file("rt.tif");
    ASSERT_NE(open(path, "w"), nullptr);
    const Bytes data = pattern(333, 4);
    ASSERT_EQ(write_image(data), 0);
    const args_tiff r = write_res(10);
    ASSERT_EQ(write_entry(259, 3, 1, 4), 0);
    ASSERT_EQ(write_entry(282, 5, 1, r.horiz_offset), 0);
    ASSERT_EQ(write_entry(283, 5, 1, r.vert_offset), 0);
    ASSERT_EQ(finish_ifd(), 0);
    close();
    ASSERT_NE(open(path, "rb"), nullptr);
    std::map<uint16_t, tovk_ifd_entry> m;
    ASSERT_EQ(read_ifd(&m), 1);
    EXPECT_EQ(read_pieces(4096), std::vector<Bytes>{data});
    args_tiff a{};
    a.tp = tp_;
    a.horiz_ifd_field = &m.at(282);
    a.vert_ifd_field = &m.at(283);
    EXPECT_EQ(TovkIntTiffReadRes(&a), 10);
    // The page just read was the last one, so this is the regular end of the chain and not a
    // failure.
    EXPECT_EQ(read_ifd(), 0);
}

// One page with RTC: the values for tags 259 (compression) and 266 (fill order), whether the bytes
// are stored bit-reversed, and whether the byte count should leave the RTC out.
struct RtcCase {
    const char *name;
    uint64_t compression;
    uint64_t fill_order;  // 0: none
    bool reversed;
    bool removed;
};

class TiffRtc : public Tiff, public ::testing::WithParamInterface<RtcCase> {};

TEST_P(TiffRtc, ByteCountStopsBeforeRtcOfGroup3Pages)
{
    const RtcCase c = GetParam();
    const std::string path = dir_.file("rtc.tif");
    ASSERT_NE(open(path, "w"), nullptr);
    const Bytes data = {0x12, 0x34, 0x56, 0x70};  // the last byte may hold the first EOL's zeros
    // Four data bytes and 12 of RTC make 16. The byte count must be 4 where the RTC is recognised
    // and 16 elsewhere.
    const Bytes page = with_rtc(data, c.reversed);
    ASSERT_EQ(write_image(page), 0);
    ASSERT_EQ(write_entry(259, 3, 1, c.compression), 0);
    if (c.fill_order != 0) {
        ASSERT_EQ(write_entry(266, 3, 1, c.fill_order), 0);
    }
    ASSERT_EQ(finish_ifd(), 0);
    close();
    const Bytes f = read_file(path);
    const auto pages = parse_written(f);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].byte_count, c.removed ? data.size() : page.size()) << c.name;
    EXPECT_EQ(f.size() >= pages[0].strip_offset + page.size(), true);  // the file keeps the RTC
}

// The unreversed case claims fill order 2 but stores the bytes the other way, so the pattern does
// not match and the count stays whole. Group 4 pages are left alone whatever they end with.
INSTANTIATE_TEST_SUITE_P(Modes, TiffRtc,
                         ::testing::Values(RtcCase{"g3", 3, 0, false, true}, RtcCase{"g3 msb", 3, 1, false, true},
                                           RtcCase{"g3 lsb", 3, 2, true, true},
                                           RtcCase{"g3 lsb unreversed", 3, 2, false, false},
                                           RtcCase{"g4", 4, 0, false, false}),
                         [](const auto &i) {
                             // Test names may not contain spaces, so "g3 lsb" becomes "g3_lsb".
                             std::string n = i.param.name;
                             for (char &ch : n)
                                 if (ch == ' ')
                                     ch = '_';
                             return n;
                         });

TEST_F(Tiff, EntryListKeepsTheFirstIgnoresStripsAndHoldsForty)
{
    ASSERT_NE(open(dir_.file("list.tif"), "w"), nullptr);
    ASSERT_EQ(write_entry(256, 4, 1, 1728), 0);
    ASSERT_EQ(write_entry(256, 4, 1, 2048), 0);
    ASSERT_EQ(write_entry(273, 4, 1, 12345), 0);
    ASSERT_EQ(write_entry(279, 4, 1, 12345), 0);
    // The writer's own two strip entries plus one for tag 256. The second 256 and both strip tags
    // were accepted with result 0 but not stored.
    EXPECT_EQ(tp_->num_entries, 3u);
    // The first two places belong to the strip entries, so the application's first entry is at
    // index 2, still with 1728 and not 2048.
    EXPECT_EQ(tp_->entries[2].value, 1728u);
    // Fills the list through new tags, since a tag that is already there would not take a place.
    for (uint16_t tag = 1000; tp_->num_entries < TOVK_TIFF_MAX_ENTRIES; ++tag)
        ASSERT_EQ(write_entry(tag, 4, 1, 0), 0);
    RES res{};
    EXPECT_EQ(write_entry(2000, 4, 1, 0, &res), 1);  // the 39th of the application's own
    EXPECT_EQ(res.status, 2u);
    EXPECT_EQ(res.code, 16u);
}

TEST_F(Tiff, OddOffsetIsWrittenButReportedAsInvalid)
{
    // flagged tells whether the writer should take the value for an odd offset. That depends on
    // the size of the data: up to four bytes the value field holds the data itself.
    struct Case {
        uint16_t type;
        uint32_t count;
        uint64_t value;
        bool flagged;
    };
    const std::vector<Case> cases = {
        {5, 1, 0x101, true},             // RATIONAL at an odd offset
        {4, 0x40000001, 0x11, true},     // 4 x count wraps to 4 in 32 bits
        {3, 2, 0x11, false},             // fits in the entry: a value, not an offset
        {200, 0xFFFFFFFF, 0x11, false},  // no such type: no size to judge by
    };
    for (const Case &c : cases) {
        const std::string path = dir_.file("odd.tif");
        ASSERT_NE(open(path, "w"), nullptr);
        ASSERT_EQ(write_image(pattern(10, 1)), 0);
        ASSERT_EQ(write_entry(400, c.type, c.count, c.value), 0);
        // Started after the entry was added, so the message must come from finishing the IFD.
        TraceCapture tr;
        RES res{};
        // The result is 1 for a flagged entry, yet the page must be complete in the file, which
        // the last check of the loop confirms.
        EXPECT_EQ(finish_ifd(&res), c.flagged ? 1 : 0) << c.type;
        EXPECT_EQ(tr.contains("has illegal odd offset value"), c.flagged);
        if (c.flagged) {
            EXPECT_EQ(res.status, 2u);
            EXPECT_EQ(res.code, 2u);
        }
        close();
        EXPECT_EQ(parse_written(read_file(path)).size(), 1u);  // written all the same
    }
}

TEST_F(Tiff, InvalidResolutionCodeWritesCodeZero)
{
    ASSERT_NE(open(dir_.file("r.tif"), "w"), nullptr);
    // One code above the table and one below it. Both fall back to 204 by 98, which is code 0,
    // with a trace line and no error status.
    for (int code : {11, -1}) {
        TraceCapture tr;
        const args_tiff a = write_res(code);
        EXPECT_EQ(a.res.status, 0u);
        EXPECT_TRUE(tr.contains("TIFF - invalid resolution"));
        // Closed so that the rationals can be read from the file. The open at the end of the loop
        // starts an empty file for the next code, and TearDown closes the last one.
        close();
        const Bytes f = read_file(dir_.file("r.tif"));
        EXPECT_EQ(le32(f, a.horiz_offset), 204u);
        EXPECT_EQ(le32(f, a.vert_offset), 98u);
        ASSERT_NE(open(dir_.file("r.tif"), "w"), nullptr);
    }
}

TEST_F(Tiff, OlderApplicationAddsTwelveByteEntries)
{
    ASSERT_NE(open(dir_.file("old.tif"), "w"), nullptr);
    _tovk_api_ver_compiled = 3406600;  // interface 34
    tovk_ifd_entry12 e{256, 4, 1, 0x6C0};
    args_tiff a{};
    a.tp = tp_;
    // The field is declared for the long entry, so the short one needs a cast. The version set
    // above tells the library which form it is really given.
    a.ifd_field = reinterpret_cast<tovk_ifd_entry *>(&e);
    EXPECT_EQ(TovkTiffWriteIFD(&a), 0);
    // The short entry was stored in the long form behind the two strip entries.
    ASSERT_EQ(tp_->num_entries, 3u);
    EXPECT_EQ(tp_->entries[2].tag, 256u);
    EXPECT_EQ(tp_->entries[2].value, 0x6C0u);
    // An application newer than the library is refused.
    _tovk_api_ver_compiled = ZQ_API_VERSION + 100000;
    args_tiff b{};
    b.tp = tp_;
    // A refused call returns -1 with code 12, before anything is written.
    EXPECT_EQ(TovkTiffWriteIFD(&b), -1);
    EXPECT_EQ(b.res.code, 12u);
}

TEST_F(Tiff, OlderApplicationGetsTheRationalOffsetsBackAndOthersOnlyTheResult)
{
    ASSERT_NE(open(dir_.file("old_res.tif"), "w"), nullptr);
    _tovk_api_ver_compiled = 3006300;  // 6.3, interface 30
    args_tiff a{};
    a.tp = tp_;
    a.resolution = 3;
    TovkTiffWriteRes(&a);
    EXPECT_EQ(a.res.status, 0u);
    // The rationals are the first thing after the 8-byte header and take 8 bytes each, hence 8 and
    // 16.
    EXPECT_EQ(a.horiz_offset, 8u);
    EXPECT_EQ(a.vert_offset, 16u);
    // An image write returns only its result block: a field the operation
    // does not own stays as the application left it.
    args_tiff w{};
    w.tp = tp_;
    // A marker value: it must still be there after the call.
    w.horiz_offset = 77;
    const Bytes data = pattern(4, 1);
    w.buf = const_cast<uint8_t *>(data.data());
    w.size = uint32_t(data.size());
    EXPECT_EQ(TovkTiffWriteImage(&w), 0);
    EXPECT_EQ(w.horiz_offset, 77u);
}

// The first argument is the resolution code and the second the width code. For width code 2 the
// widths grow with the resolution from 2432 to 3648, 7296 and 14592, that is 1.5, 3 and 6 times.
TEST(TiffWidths, PageWidthsByResolutionAndWidthCode)
{
    EXPECT_EQ(tovk_tiff_page_width(1, 0), 1728u);
    EXPECT_EQ(tovk_tiff_page_width(0, 2), 2432u);
    EXPECT_EQ(tovk_tiff_page_width(3, 1), 3072u);
    EXPECT_EQ(tovk_tiff_page_width(7, 2), 3648u);
    EXPECT_EQ(tovk_tiff_page_width(8, 1), 4096u);
    EXPECT_EQ(tovk_tiff_page_width(9, 2), 7296u);
    EXPECT_EQ(tovk_tiff_page_width(6, 2), 14592u);
    EXPECT_EQ(tovk_tiff_page_width(10, 1), 1024u);
    // Resolution 11 and, below, width code 3 are one past their ranges. Both give 0 instead of a
    // width.
    EXPECT_EQ(tovk_tiff_page_width(11, 0), 0u);
    EXPECT_EQ(tovk_tiff_page_width(0, 3), 0u);
}

}  // namespace
