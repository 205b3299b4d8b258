// Information-packet streams on files, the caller's file and memory windows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tovk_infopkt.h"
#include "tovk_os.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Builds one packet in stream form: type, then length, both low byte first, then the data. The
// length counts its own four header bytes, so two data bytes give 6 and an empty record gives 4.
// It is cut to 16 bits, so data must stay below 65532 bytes for the header to be true.
Bytes rec(uint16_t type, const Bytes &data)
{
    const uint16_t len = static_cast<uint16_t>(data.size() + 4);
    Bytes r;
    r.reserve(len);
    for (uint16_t v : {type, len}) {
        r.push_back(static_cast<unsigned char>(v));
        r.push_back(static_cast<unsigned char>(v >> 8));
    }
    for (unsigned char c : data)
        r.push_back(c);
    return r;
}
// The length field and the number of bytes that follow are set independently. rec_len(FAX_DATA,
// 40, 10) promises 36 data bytes but supplies 10, which is how the tests make refused and cut-off
// records.
Bytes rec_len(uint16_t type, uint16_t len, size_t data_bytes)  // a header that may lie
{
    Bytes r = {static_cast<unsigned char>(type), static_cast<unsigned char>(type >> 8),
               static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8)};
    // Growing from the four header bytes leaves them as they are and fills only the added data
    // with 0x11.
    r.resize(4 + data_bytes, 0x11);
    return r;
}
// File names travel as record data with their closing NUL, so an INDIR record for a name of n
// characters is n + 5 bytes long.
Bytes name_data(const std::string &s)
{
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A copy of one record, detached from the stream. The pointer from TovkInfopktGet can refer to a
// buffer that the next read overwrites, so results kept for later or compared between two streams
// must be copied.
struct Got {
    uint16_t type, length;
    Bytes data;
    bool operator==(const Got &o) const { return type == o.type && length == o.length && data == o.data; }
};

class Infopkt : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the six X characters in place with the name
        // it chose.
        char tmpl[] = "/tmp/pyrn_ipsXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        // rmdir removes only an empty directory, so the files must go first. A test that creates a
        // file without write_file has to add its path to files_ itself, or the directory stays
        // behind.
        for (const std::string &f : files_)
            std::remove(f.c_str());
        rmdir(dir_.c_str());
    }
    // Creates the file in the test's own directory, registers it for TearDown and returns the full
    // path, ready for open_file or for an INDIR record. The checks are EXPECT because gtest's
    // ASSERT macros work only in functions returning void.
    std::string write_file(const std::string &name, const Bytes &b)
    {
        const std::string path = dir_ + "/" + name;
        FILE *f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (!b.empty())
            std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
        files_.push_back(path);
        return path;
    }
    // Opens by name and expects a clean result block. A failed open is recorded but does not stop
    // the test, so callers that can't go on with a null stream check it themselves.
    InfopktStream *open_file(const std::string &path, const char *mode = "r")
    {
        args_infopkt a{};
        a.fname = path.c_str();
        a.fmode = mode;
        InfopktStream *s = TovkInfopktOpen(&a);
        EXPECT_EQ(a.res.status, 0u);
        return s;
    }
    // Reads until the end or an error; the result block of the last read.
    std::vector<Got> read_all(InfopktStream *s, uint32_t mode, RES *last = nullptr, size_t limit = 100)
    {
        std::vector<Got> out;
        // The limit bounds the loop should a stream never report its end. No stream here holds
        // anywhere near 100 records.
        for (size_t i = 0; i < limit; ++i) {
            // A fresh, zeroed block for each read keeps the status of one call from showing up in
            // the next.
            args_infopkt a{};
            a.ips = s;
            a.i_mode = mode;
            InfopktRecord *r = TovkInfopktGet(&a);
            // Stored before the null check, so the last value comes from the read that ended the
            // loop. That is how callers tell a plain end (status 0) from an error (status 2), as
            // both return null.
            if (last != nullptr)
                *last = a.res;
            if (r == nullptr)
                break;
            // The record in memory has the same layout as in the stream: data starts at byte 4,
            // and length covers header and data. A record of length 4 therefore gives an empty
            // copy.
            const auto *raw = reinterpret_cast<const unsigned char *>(r);
            out.push_back({r->type, r->length, Bytes(raw + 4, raw + r->length)});
        }
        return out;
    }
    int close(InfopktStream *s)
    {
        args_infopkt a{};
        a.ips = s;
        return TovkInfopktClose(&a);
    }
    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(Infopkt, RecordLengthsAtAndPastTheLimits)
{
    struct Case {
        uint16_t len;
        bool valid;
    };
    // Both borders from both sides: 4 is a bare header and the shortest valid record, 29999 the
    // longest. 3 could not even hold its own header, and 30000 is one too many.
    for (const Case c : {Case{3, false}, Case{4, true}, Case{29999, true}, Case{30000, false}}) {
        // A valid length gets its full data, so the NEW_PAGE behind it is found and three records
        // come back. A refused one gets a header only. For 30000 the skip is 29996 bytes with just
        // the 4 bytes of the last NEW_PAGE left, so that record is never seen.
        const Bytes body = rec_len(FAX_DATA, c.len, c.valid ? c.len - 4 : 0);
        const std::string path =
            write_file("len" + std::to_string(c.len), cat({rec(NEW_PAGE, {}), body, rec(NEW_PAGE, {})}));
        InfopktStream *s = open_file(path);
        RES last{};
        const auto got = read_all(s, 0, &last);
        if (c.valid) {
            ASSERT_EQ(got.size(), 3u) << c.len;
            EXPECT_EQ(got[1].length, c.len);
            EXPECT_EQ(got[1].data.size(), size_t(c.len - 4));
            EXPECT_EQ(last.status, 0u) << "the end of the stream is no error";
        } else {
            // Refused; the skip of length - 4 as unsigned moves past the end.
            ASSERT_EQ(got.size(), 1u) << c.len;
            EXPECT_EQ(last.status, 2u);
            EXPECT_EQ(last.code, uint32_t(APIERR_FILEFORMAT));
            EXPECT_TRUE(read_all(s, 0).empty()) << "reading stops at the end of the file";
        }
        EXPECT_EQ(close(s), 0);
    }
}

TEST_F(Infopkt, IndirInEachReadMode)
{
    const std::string inner = write_file("inner", cat({rec(TEXT_DATA, {'i', '1'}), rec(USER_DEFINED_2, {'u'})}));
    const std::string outer = write_file(
        "outer", cat({rec(NEW_PAGE, {}), rec(INDIR, name_data(inner)), rec(USER_DEFINED + 3, {'v'}),
                      rec(TIFF_FILE, name_data("x.tif"))}));
    struct Case {
        uint32_t mode;
        std::vector<uint16_t> types;
        std::vector<uint16_t> to_callback;
    };
    // Mode 0 puts the inner file's records in place of the INDIR. Mode 1 returns the INDIR and
    // then the inner records. Mode 2 returns the INDIR without going into the file. Mode 3 follows
    // it like mode 0 but hands user-defined records to the callback, those of the nested file
    // included. TIFF_FILE also carries a name, yet is returned as it is in each mode.
    const Case cases[] = {
        {0, {NEW_PAGE, TEXT_DATA, USER_DEFINED_2, USER_DEFINED + 3, TIFF_FILE}, {}},
        {1, {NEW_PAGE, INDIR, TEXT_DATA, USER_DEFINED_2, USER_DEFINED + 3, TIFF_FILE}, {}},
        {2, {NEW_PAGE, INDIR, USER_DEFINED + 3, TIFF_FILE}, {}},
        {3, {NEW_PAGE, TEXT_DATA, TIFF_FILE}, {USER_DEFINED_2, USER_DEFINED + 3}},
    };
    for (const Case &c : cases) {
        InfopktStream *s = open_file(outer);
        std::vector<uint16_t> seen;
        // The callback is installed for every mode, so the empty to_callback lists of modes 0 to 2
        // show that it is not called there.
        args_infopkt u{};
        u.ips = s;
        // A lambda without captures, as the field takes a plain function. The vector is reached
        // through arg and must live as long as the stream is read.
        u.user_func = [](InfopktRecord *r, InfopktStream *, void *arg) {
            static_cast<std::vector<uint16_t> *>(arg)->push_back(r->type);
        };
        u.arg = &seen;
        TovkInfopktUser(&u);
        RES last{};
        std::vector<uint16_t> types;
        for (const Got &g : read_all(s, c.mode, &last))
            types.push_back(g.type);
        EXPECT_EQ(types, c.types) << "mode " << c.mode;
        EXPECT_EQ(seen, c.to_callback) << "mode " << c.mode;
        EXPECT_EQ(last.status, 0u);
        EXPECT_EQ(close(s), 0);
    }
}

// With no callback set, the user record is neither returned nor an error: the same read moves on
// to PAGE_TYPE.
TEST_F(Infopkt, ModeThreeWithoutCallbackDropsUserRecords)
{
    const std::string f = write_file("u", cat({rec(USER_DEFINED, {1}), rec(PAGE_TYPE, {0, 0, 0, 0})}));
    InfopktStream *s = open_file(f);
    const auto got = read_all(s, 3);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, PAGE_TYPE);
    close(s);
}

TEST_F(Infopkt, SelfIndirStopsAtTheThirdLevel)
{
    // The record must name the file that holds it, so the path is put together here by the same
    // rule as in write_file.
    const std::string path = dir_ + "/self";
    write_file("self", cat({rec(INDIR, name_data(path)), rec(NEW_PAGE, {})}));
    InfopktStream *s = open_file(path);
    args_infopkt a{};
    a.ips = s;
    // One call goes down through all levels: the outer file's INDIR opens the file a second time,
    // that one a third time, and the INDIR found there is refused. Three levels are then open,
    // each with its NEW_PAGE still unread, hence the three records below.
    EXPECT_EQ(TovkInfopktGet(&a), nullptr);
    EXPECT_EQ(a.res.status, 2u);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_INFOPKT_NESTING));
    // Reading goes on after the refused INDIR: the NEW_PAGE of each level.
    const auto rest = read_all(s, 0);
    EXPECT_EQ(rest.size(), 3u);
    EXPECT_EQ(close(s), 0);
}

TEST_F(Infopkt, MissingIndirFileIsAFileError)
{
    const std::string f = write_file("m", cat({rec(INDIR, name_data(dir_ + "/none")), rec(NEW_PAGE, {})}));
    InfopktStream *s = open_file(f);
    args_infopkt a{};
    a.ips = s;
    // The stream itself survives the failed open of the nested file: the INDIR is used up, and the
    // next read returns the NEW_PAGE after it.
    EXPECT_EQ(TovkInfopktGet(&a), nullptr);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_FILEIO));
    EXPECT_EQ(read_all(s, 0).size(), 1u);
    close(s);
}

TEST_F(Infopkt, CallersFileStaysOpenAndNestedFilesAreClosed)
{
    const std::string inner = write_file("in", rec(TEXT_DATA, {'a'}));
    const std::string outer = write_file("out", cat({rec(INDIR, name_data(inner)), rec(NEW_PAGE, {})}));
    FILE *fp = std::fopen(outer.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    args_infopkt a{};
    // The stream borrows fp here instead of opening a name. Closing it must close the nested files
    // it opened itself but leave fp to the caller, who calls fclose at the end.
    a.use_open_file = 1;
    a.fp = fp;
    a.fmode = "r";
    InfopktStream *s = TovkInfopktOpen(&a);
    ASSERT_NE(s, nullptr);
    args_infopkt g{};
    g.ips = s;
    g.i_mode = 1;
    ASSERT_NE(TovkInfopktGet(&g), nullptr);  // INDIR shown, inner pushed
    EXPECT_EQ(close(s), 0);                  // inner closed while open
    EXPECT_EQ(std::fseek(fp, 0, SEEK_SET), 0) << "the caller's file is still open";
    unsigned char b[2];
    EXPECT_EQ(std::fread(b, 1, 2, fp), 2u);
    std::fclose(fp);
}

TEST_F(Infopkt, OpenRefusals)
{
    struct Case {
        const char *fname, *fmode;
        int use_open_file;
        uint32_t code;
    };
    const std::string none = dir_ + "/missing";
    // In order: no mode, a mode string that is not accepted, no name, use_open_file with fp left
    // null, and a name that does not exist. Only the last gets as far as the file system, so only
    // it gives APIERR_FILEIO.
    const Case cases[] = {{"x", nullptr, 0, APIERR_BADPARAMETER},   {"x", "r+bx", 0, APIERR_BADPARAMETER},
                          {nullptr, "r", 0, APIERR_BADPARAMETER},   {nullptr, "r", 1, APIERR_BADPARAMETER},
                          {none.c_str(), "r", 0, APIERR_FILEIO}};
    for (const Case &c : cases) {
        args_infopkt a{};
        a.fname = c.fname;
        a.fmode = c.fmode;
        a.use_open_file = c.use_open_file;
        // The number of blocks still allocated. Comparing this difference rather than the call
        // counts lets a refused open allocate on its way, provided that it frees everything again.
        const uint64_t before = tovk_mem_alloc_calls() - tovk_mem_free_calls();
        EXPECT_EQ(TovkInfopktOpen(&a), nullptr);
        EXPECT_EQ(a.res.status, 2u);
        EXPECT_EQ(a.res.code, c.code) << (c.fmode ? c.fmode : "(null)");
        EXPECT_EQ(tovk_mem_alloc_calls() - tovk_mem_free_calls(), before) << "nothing left allocated";
    }
}

TEST_F(Infopkt, WriteModeReadsBackWhatItWrote)
{
    for (const char *mode : {"w", "wb", "w+"}) {
        const std::string path = dir_ + "/w" + mode;
        // The stream creates this file, not write_file, so it is registered by hand, before the
        // open, and gets removed even if a later check ends the test.
        files_.push_back(path);
        InfopktStream *s = open_file(path, mode);
        ASSERT_NE(s, nullptr) << mode;
        Bytes r = rec(PAGE_HEADER, {0, 1, 'h', 'i', 0});
        args_infopkt p{};
        p.ips = s;
        p.ip = reinterpret_cast<InfopktRecord *>(r.data());
        EXPECT_EQ(TovkInfopktPut(&p), 0);
        args_infopkt k{};
        // After the write the position is behind the record, so reading needs a seek back first.
        // Even plain "w" must give a stream that can be read, as the loop expects the same result
        // from all three modes.
        k.ips = s;
        k.offset = 0;
        EXPECT_EQ(TovkInfopktFseek(&k), 0);
        const auto got = read_all(s, 0);
        ASSERT_EQ(got.size(), 1u) << mode;
        EXPECT_EQ(got[0].type, PAGE_HEADER);
        close(s);
    }
}

TEST_F(Infopkt, EveryRecordEndsWithANulAndShortFieldsReadZero)
{
    // A long T30_PARAMETERS record, then a shorter one and a name without NUL.
    Bytes t30long = {14, 2, 0, 1, 1, 0x10, 0x20, 0x30, 0x40, 0xF6, 0xF1};
    const std::string f = write_file(
        "n", cat({rec(T30_PARAMETERS, t30long), rec(T30_PARAMETERS, {5, 1}), rec(FAX_DATA_FILE, {'a', 'b', 'c'})}));
    InfopktStream *s = open_file(f);
    args_infopkt a{};
    a.ips = s;
    InfopktRecord *r = TovkInfopktGet(&a);
    ASSERT_NE(r, nullptr);
    // Data bytes 5 to 8 are 10 20 30 40 (hex), read low byte first.
    EXPECT_EQ(tovk_infopkt_u32(r, 5), 0x40302010u);
    r = TovkInfopktGet(&a);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(tovk_infopkt_u8(r, 0), 5u);
    // The second record has two data bytes. Offsets 3 and 5 lie beyond them and must read as zero,
    // not as what the longer record before left there.
    EXPECT_EQ(tovk_infopkt_u8(r, 3), 0u) << "past the record's end";
    EXPECT_EQ(tovk_infopkt_u32(r, 5), 0u);
    // The first record filled data bytes 0 to 10 and its closing NUL took byte 11. Bytes 2 to 11
    // are thus the ones that could still hold old content.
    for (int i = 2; i < 12; ++i)
        EXPECT_EQ(r->data[i], 0) << "buffer byte " << i << " behind the short record";
    r = TovkInfopktGet(&a);
    ASSERT_NE(r, nullptr);
    // The stored name has no NUL of its own, so this comparison relies on the one the reader adds
    // behind the data.
    EXPECT_STREQ(reinterpret_cast<const char *>(r->data), "abc");
    close(s);
}

TEST_F(Infopkt, LongerRecordReplacesTheBufferThenReadsAllocateNothing)
{
    Bytes big(1196, 0x42);
    const std::string f = write_file("b", cat({rec(FAX_DATA, {1, 2}), rec(FAX_DATA, big), rec(FAX_DATA, {3}),
                                               rec(FAX_DATA, Bytes(900, 7)), rec(FAX_DATA, big)}));
    InfopktStream *s = open_file(f);
    args_infopkt a{};
    a.ips = s;
    ASSERT_NE(TovkInfopktGet(&a), nullptr);
    InfopktRecord *r = TovkInfopktGet(&a);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->length, 1200);
    // Counted after the 1200-byte record has made the buffer grow. The remaining records are 5,
    // 904 and 1200 bytes long; the last just fits again with its closing NUL.
    const uint64_t allocs = tovk_mem_alloc_calls();
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(TovkInfopktGet(&a), nullptr);
    EXPECT_EQ(tovk_mem_alloc_calls(), allocs) << "the 1201-byte buffer serves every later record";
    EXPECT_EQ(TovkInfopktGet(&a), nullptr);
    EXPECT_EQ(a.res.status, 0u);
    close(s);
}

TEST_F(Infopkt, ShortDataIsAnErrorAndTheNextReadEnds)
{
    // The header announces 40 bytes, but only 14 are in the file. The failed read uses up what is
    // there, so the following one meets a plain end with status 0.
    Bytes b = cat({rec(NEW_PAGE, {}), rec_len(FAX_DATA, 40, 10)});
    const std::string f = write_file("s", b);
    InfopktStream *s = open_file(f);
    RES last{};
    EXPECT_EQ(read_all(s, 0, &last).size(), 1u);
    EXPECT_EQ(last.status, 2u);
    EXPECT_EQ(last.code, uint32_t(APIERR_FILEFORMAT));
    EXPECT_TRUE(read_all(s, 0, &last).empty());
    EXPECT_EQ(last.status, 0u);
    close(s);
}

TEST_F(Infopkt, SecondPushBackIsRefused)
{
    // One record can wait in the stream at a time. The refused one leaves no trace: the next reads
    // return the first record, at the same address, and then BFT from the file.
    const std::string f = write_file("p", cat({rec(NEW_PAGE, {}), rec(BFT, {1})}));
    InfopktStream *s = open_file(f);
    args_infopkt a{};
    a.ips = s;
    InfopktRecord *first = TovkInfopktGet(&a);
    ASSERT_NE(first, nullptr);
    Bytes other = rec(OVERLAY, {3});
    args_infopkt u{};
    u.ips = s;
    u.ip = first;
    EXPECT_EQ(TovkInfopktUnget(&u), 0);
    u.ip = reinterpret_cast<InfopktRecord *>(other.data());
    EXPECT_EQ(TovkInfopktUnget(&u), -1);
    EXPECT_EQ(u.res.status, 0u) << "RES untouched";
    EXPECT_EQ(TovkInfopktGet(&a), first);
    InfopktRecord *next = TovkInfopktGet(&a);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->type, BFT);
    close(s);
}

TEST_F(Infopkt, OperationsWithoutAStreamFail)
{
    args_infopkt a{};
    EXPECT_EQ(TovkInfopktGet(&a), nullptr);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_BADPARAMETER));
    // Cleared between calls so that each check sees only the result of its own call.
    a = {};
    EXPECT_EQ(TovkInfopktClose(&a), -1);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_BADPARAMETER));
    a = {};
    EXPECT_EQ(TovkInfopktPut(&a), -1);
    a = {};
    TovkInfopktUser(&a);  // nothing to store
    EXPECT_EQ(a.res.status, 0u);
}

// ---- Memory windows -----------------------------------------------------------

Bytes sample_stream()
{
    // Four short records of different types, then five FAX_DATA records of 41, 91, 141, 191 and
    // 241 bytes: nine in all. The long ones span many 7-byte windows, and the fill value differs
    // from record to record, so misplaced data would show.
    Bytes out = cat({rec(DOCUMENT_PARAMETERS, {0, 1, 0}), rec(T30_PARAMETERS, {1, 2, 0, 0, 1, 0, 0, 0, 0, 0xF6, 0}),
                     rec(PAGE_HEADER, name_data("\x01\x00Header")), rec(NEW_PAGE, {})});
    for (int i = 0; i < 5; ++i)
        out = cat({out, rec(FAX_DATA, Bytes(37 + 50 * i, static_cast<unsigned char>(i)))});
    return out;
}

// A window of 7 bytes sliding over a larger store, as an application
// reading a stream piece by piece would.
struct Slider {
    // Not owned. The store has to outlive the stream and must not be resized to less than what is
    // being read.
    Bytes *store;
    unsigned char win[7];
    int64_t calls = 0;
};
// Moves the window from store offset cur to next. On entry *size is the length of the window being
// left, on return that of the new one, and 0 means there is none. The write-back has to come
// before the memset, which would otherwise wipe bytes not yet stored. After pure reading it just
// puts the same bytes back.
void slide(InfopktStream *, int64_t cur, int64_t next, unsigned char **base, int64_t *size, void *arg)
{
    auto *sl = static_cast<Slider *>(arg);
    ++sl->calls;
    // Writing: flush the window just left.
    for (int64_t i = 0; i < *size && cur + i < int64_t(sl->store->size()); ++i)
        (*sl->store)[size_t(cur + i)] = sl->win[i];
    std::memset(sl->win, 0, sizeof(sl->win));
    if (next >= int64_t(sl->store->size())) {
        *size = 0;
        return;
    }
    // The last window may be only partly backed: with 64 bytes in the store and next at 63, one
    // byte is copied and six stay zero. The size is still given as 7, so a reader needs valid_data
    // to find the true end.
    const int64_t n = std::min<int64_t>(7, int64_t(sl->store->size()) - next);
    std::memcpy(sl->win, sl->store->data() + next, size_t(n));
    *base = sl->win;
    *size = 7;
}

TEST_F(Infopkt, SevenByteWindowsReadTheSameRecordsAsTheFile)
{
    Bytes data = sample_stream();
    const std::string f = write_file("w", data);
    InfopktStream *fs = open_file(f);
    const auto from_file = read_all(fs, 0);
    close(fs);

    Bytes store = data;
    Slider sl{&store, {}};
    // The callback supplies only the windows after the first, so the first one is filled here.
    std::memcpy(sl.win, store.data(), 7);
    args_infopkt a{};
    a.buf = sl.win;
    a.buf_size = 7;
    a.limited_read = 1;
    // More than the 7 bytes of buf_size. This is accepted because buf_func can bring the rest.
    a.valid_data = int64_t(store.size());
    a.buf_func = slide;
    a.arg = &sl;
    InfopktStream *ms = TovkInfopktOpenMem(&a);
    ASSERT_NE(ms, nullptr);
    const auto from_mem = read_all(ms, 0);
    EXPECT_EQ(from_mem.size(), 9u);
    EXPECT_TRUE(from_mem == from_file);
    // At least one call for every full 7 bytes of the store, which shows that the records really
    // came through the windows.
    EXPECT_GT(sl.calls, int64_t(store.size() / 7) - 1);
    close(ms);
}

TEST_F(Infopkt, LimitedReadStopsAtValidData)
{
    Bytes data = cat({rec(NEW_PAGE, {}), rec(BFT, {1, 2}), rec(NEW_PAGE, {})});  // 4 + 6 + 4
    args_infopkt a{};
    a.buf = data.data();
    a.buf_size = int64_t(data.size());
    a.limited_read = 1;
    // The limit falls exactly behind the second record (4 + 6), so the third is invisible although
    // it is in the buffer, and the end counts as a normal one.
    a.valid_data = 10;
    InfopktStream *s = TovkInfopktOpenMem(&a);
    ASSERT_NE(s, nullptr);
    RES last{};
    EXPECT_EQ(read_all(s, 0, &last).size(), 2u);
    EXPECT_EQ(last.status, 0u);
    close(s);
    a = {};
    a.buf = data.data();
    a.buf_size = 8;
    a.limited_read = 1;
    a.valid_data = 10;  // more than the buffer, and no window to follow
    EXPECT_EQ(TovkInfopktOpenMem(&a), nullptr);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_BADPARAMETER));
}

TEST_F(Infopkt, WritePastTheEndOfMemoryKeepsWhatFitted)
{
    Bytes buf(10, 0xEE);
    args_infopkt a{};
    a.buf = buf.data();
    a.buf_size = 10;
    InfopktStream *s = TovkInfopktOpenMem(&a);
    ASSERT_NE(s, nullptr);
    // Six and eight bytes for a buffer of ten: the first record fits, and of the second only its
    // 4-byte header. The failed write is not undone, and the position stays at 10.
    Bytes r1 = rec(BFT, {9, 9}), r2 = rec(PAGE_TYPE, {1, 2, 3, 4});
    args_infopkt p{};
    p.ips = s;
    p.ip = reinterpret_cast<InfopktRecord *>(r1.data());
    EXPECT_EQ(TovkInfopktPut(&p), 0);
    p.ip = reinterpret_cast<InfopktRecord *>(r2.data());
    EXPECT_EQ(TovkInfopktPut(&p), -1);
    EXPECT_EQ(p.res.status, 2u);
    EXPECT_EQ(p.res.code, uint32_t(APIERR_FILEIO));
    EXPECT_TRUE(std::equal(r1.begin(), r1.end(), buf.begin()));
    EXPECT_TRUE(std::equal(r2.begin(), r2.begin() + 4, buf.begin() + 6)) << "the part that fitted stays written";
    args_infopkt t{};
    t.ips = s;
    EXPECT_EQ(TovkInfopktFtell(&t), 10);
    close(s);
}

TEST_F(Infopkt, WritesThroughSlidingWindowsReachTheStore)
{
    Bytes store(64, 0);
    Slider sl{&store, {}};
    args_infopkt a{};
    a.buf = sl.win;
    a.buf_size = 7;
    a.buf_func = slide;
    a.arg = &sl;
    InfopktStream *s = TovkInfopktOpenMem(&a);
    ASSERT_NE(s, nullptr);
    // 24 bytes with the header, so the record ends in the fourth window, at store offsets 21 to
    // 23. Those last bytes reach the store only when slide is called once more.
    Bytes r = rec(FAX_DATA, Bytes(20, 0x5A));
    args_infopkt p{};
    p.ips = s;
    p.ip = reinterpret_cast<InfopktRecord *>(r.data());
    EXPECT_EQ(TovkInfopktPut(&p), 0);
    args_infopkt k{};
    k.ips = s;
    k.offset = 100;  // past the store: the window callback ends it
    // The seek is meant to fail, as slide reports size 0 for an offset past the store. What counts
    // is that slide writes back the current window before it looks at the new offset.
    EXPECT_NE(TovkInfopktFseek(&k), 0);
    EXPECT_TRUE(std::equal(r.begin(), r.end(), store.begin()));
    close(s);
}

TEST_F(Infopkt, MemorySeekClampsAndReportsFailure)
{
    Bytes data = cat({rec(NEW_PAGE, {}), rec(BFT, {1, 2})});
    struct Case {
        int64_t offset;
        int origin;
        int64_t pos;
        bool ok;
        uint32_t code;
    };
    // The data is 10 bytes long. Origins 0, 1 and 2 count from the start, the current position and
    // the end, so -2 from the end gives 8. Targets outside 0 to 10 fail with code 0 but still move
    // to the nearest end: -5 gives 0 and 20 gives 10. An unknown origin is a bad parameter and
    // leaves the position alone.
    const Case cases[] = {{-5, 0, 0, false, 0},  {4, 0, 4, true, 0},   {20, 0, 10, false, 0},
                          {-2, 2, 8, true, 0},   {3, 1, 3, true, 0},   {1, 7, 0, false, APIERR_BADPARAMETER}};
    for (const Case &c : cases) {
        args_infopkt a{};
        a.buf = data.data();
        a.buf_size = int64_t(data.size());
        // A new stream for each case, so that the seek from the current position starts at 0.
        InfopktStream *s = TovkInfopktOpenMem(&a);
        ASSERT_NE(s, nullptr);
        args_infopkt k{};
        k.ips = s;
        k.offset = c.offset;
        k.origin = c.origin;
        const int rc = TovkInfopktFseek(&k);
        EXPECT_EQ(rc == 0, c.ok) << c.offset << "," << c.origin;
        EXPECT_EQ(k.res.status, c.ok ? 0u : 2u);
        EXPECT_EQ(k.res.code, c.code);
        args_infopkt t{};
        t.ips = s;
        EXPECT_EQ(TovkInfopktFtell(&t), c.pos) << c.offset << "," << c.origin;
        close(s);
    }
}

TEST_F(Infopkt, LaterApplicationIsRefused)
{
    // The buffer and size are valid, so the version alone causes the refusal. The variable is
    // global and later tests open streams too, so it must be set back. The checks in between are
    // EXPECT, which do not leave the function before that happens.
    _tovk_api_ver_compiled = ZQ_API_VERSION + 100000;
    Bytes data = rec(NEW_PAGE, {});
    args_infopkt a{};
    a.buf = data.data();
    a.buf_size = 4;
    EXPECT_EQ(TovkInfopktOpenMem(&a), nullptr);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_VERSION));
    _tovk_api_ver_compiled = ZQ_API_VERSION;
}

}  // namespace
