// The fax modem block's fill while it sends a page: a 300-row MH page
// (netpbm's pbmtog3) goes out at V.29 9600 with fill on, spandsp's V.29
// receiver demodulates the line, and fax2tiff decodes the rows. White lines
// keep a page going only while the host has nothing waiting; host data that
// runs past the lines announced still goes out, row for row.
// A missing tool skips the test outside CI and fails it under CI.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peer_required.h"

#include <spandsp.h>

#include "faxm.h"
#include "fwutil.h"

namespace {

using nhsp::QzxFAXM;

constexpr int kWidth = 1728;
constexpr int kRows = 300;
constexpr int kRowBytes = kWidth / 8;
constexpr int kHoldBlocks = 400;  // 2 s of 5 ms blocks

#define REQUIRE_TOOLS(...)                          \
    do {                                            \
        for (const char *tool : {__VA_ARGS__})      \
            PYRN_REQUIRE_TOOL(tool);                \
    } while (0)

using Bytes = std::vector<uint8_t>;

Bytes read_file(const std::string &path)
{
    Bytes b;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return b;
    int c;
    while ((c = std::fgetc(f)) != EOF)
        b.push_back(uint8_t(c));
    std::fclose(f);
    return b;
}

void write_file(const std::string &path, const Bytes &b)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
    std::fclose(f);
}

// Rows of PBM pixels (1 is black), every row with black in it, so that an
// inserted white row stands out.
std::vector<Bytes> source_rows()
{
    std::vector<Bytes> rows;
    for (int y = 0; y < kRows; ++y) {
        Bytes r(kRowBytes, 0);
        for (int x = 0; x < kWidth; ++x)
            if ((x + 3 * y) % 97 < 6 || x == (y * 5) % kWidth)
                r[size_t(x / 8)] = uint8_t(r[size_t(x / 8)] | 0x80 >> (x % 8));
        rows.push_back(r);
    }
    return rows;
}

Bytes pbm_of(const std::vector<Bytes> &rows)
{
    const std::string head = "P4\n" + std::to_string(kWidth) + " " + std::to_string(rows.size()) + "\n";
    Bytes b(head.begin(), head.end());
    for (const Bytes &r : rows)
        b.insert(b.end(), r.begin(), r.end());
    return b;
}

std::vector<Bytes> pbm_rows(const Bytes &pbm)
{
    std::vector<Bytes> rows;
    size_t at = 0;
    for (int fields = 0; fields < 3 && at < pbm.size(); ++at)
        if (pbm[at] == '\n' || pbm[at] == ' ')
            ++fields;
    for (; at + kRowBytes <= pbm.size(); at += kRowBytes)
        rows.emplace_back(pbm.begin() + long(at), pbm.begin() + long(at + kRowBytes));
    return rows;
}

// The byte holding the one bit of end-of-line number n (from 1), in line
// order with the earliest bit in bit 0 (as pbmtog3 -reversebits writes).
size_t eol_byte(const Bytes &g3, int n)
{
    int zeros = 0, seen = 0;
    for (size_t i = 0; i < g3.size() * 8; ++i) {
        if (((g3[i / 8] >> (i % 8)) & 1) == 0) {
            ++zeros;
            continue;
        }
        if (zeros >= 11 && ++seen == n)
            return i / 8;
        zeros = 0;
    }
    return g3.size();
}

// The host side of the block: page data words handed out up to a limit.
struct Host {
    std::vector<uint16_t> words;
    size_t next = 0, limit = 0;
    std::vector<int> events;
};

void on_event(void *c, int code, int, const uint16_t *) { static_cast<Host *>(c)->events.push_back(code); }
int on_tx(void *c, uint16_t *w, int n)
{
    Host *h = static_cast<Host *>(c);
    int k = 0;
    while (k < n && h->next < h->limit)
        w[k++] = h->words[h->next++];
    return k;
}
int on_rx(void *, const uint16_t *, int n) { return n; }
int on_ecm(void *, const uint16_t *, int n, int) { return n; }

std::vector<uint16_t> words_of(const Bytes &b)
{
    std::vector<uint16_t> w;
    for (size_t i = 0; i < b.size(); i += 2)
        w.push_back(uint16_t(b[i] | (i + 1 < b.size() ? b[i + 1] : 0) << 8));
    return w;
}

// The bits spandsp's receiver recovers, earliest first.
void span_put_bit(void *user, int bit)
{
    if (bit >= 0)
        static_cast<std::vector<int> *>(user)->push_back(bit & 1);
}

// The block's record stays allocated: the board's allocator never frees.
std::vector<QzxFAXM *> *gBlocks = new std::vector<QzxFAXM *>;

class FaxmFill : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/pyrn_faxm_fillXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        m_ = nhsp::qzxFAXMnew();
        ASSERT_NE(m_, nullptr);
        gBlocks->push_back(m_);
        nhsp::qzxFAXMregCallbacks(m_, &host_, on_event, on_tx, on_rx, on_ecm, nullptr);
    }
    void TearDown() override
    {
        const std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string f(const char *name) const { return dir_ + "/" + name; }
    int cmd(int code, std::vector<uint16_t> args)
    {
        return nhsp::qzxFAXMstoreCmd(m_, code, int(args.size()), 0, args.data());
    }
    // The page of source_rows() as pbmtog3 codes it: MH, end-of-lines
    // ending on byte boundaries, the earliest bit of each byte in bit 0.
    Bytes page_g3()
    {
        write_file(f("src.pbm"), pbm_of(source_rows()));
        const std::string cmd = "pbmtog3 -reversebits -align8 '" + f("src.pbm") + "' > '" + f("src.g3") + "' 2>/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return read_file(f("src.g3"));
    }
    // Sends the host's words with fill on at V.29 9600: first_lines
    // announced at the start; when hold_at words have gone the host holds
    // its data back for 2 s, then announces later_lines and sends the rest.
    // Returns whether the transmission ended; *line gets the samples.
    bool transmit(int first_lines, size_t hold_at, int later_lines, std::vector<int16_t> *line)
    {
        cmd(6, {0x3F});
        cmd(0, {2, 0x0004});  // start: V.29 9600, no minimum scan time
        cmd(8, {uint16_t(first_lines)});
        cmd(9, {1, 16, 10});  // fill on, low water 16 lines, stretch 10
        host_.limit = 0;
        int held_since = -1;
        bool end_queued = false;
        int off_at = -1;
        int16_t out[40];
        static const int16_t silence[40] = {};
        // Bounded: the page takes some 30 s of line time (6,000 blocks).
        for (int blk = 0; blk < 40000; ++blk) {
            if (blk == 10)
                host_.limit = hold_at;  // the commands first
            if (held_since < 0 && blk > 10 && host_.next == hold_at && hold_at < host_.words.size())
                held_since = blk;
            if (held_since >= 0 && blk == held_since + kHoldBlocks) {
                cmd(8, {uint16_t(later_lines)});
                host_.limit = host_.words.size();
            }
            nhsp::qzxFAXMrcv(m_, silence, 40);
            nhsp::qzxFAXMxmt(m_, out, 40);
            line->insert(line->end(), out, out + 40);
            if (!end_queued && blk > 10 && host_.next == host_.words.size()) {
                cmd(0, {0});
                end_queued = true;
            }
            if (off_at < 0 && !host_.events.empty() && host_.events.back() == 3)
                off_at = blk;
            if (off_at >= 0 && blk > off_at + 10)
                return true;
        }
        return false;
    }
    // The rows fax2tiff decodes from a G3 file (RTC included: fax2tiff
    // gives its end-of-lines rows of their own), read back by tifftopnm.
    std::vector<Bytes> decode_file(const char *name)
    {
        const std::string cmd = "cd '" + dir_ + "' && fax2tiff -1 -L -R 196 -o back.tif " + name +
                                " >/dev/null 2>&1 && tifftopnm back.tif > back.pbm 2>/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return pbm_rows(read_file(f("back.pbm")));
    }
    // The page on the line: spandsp's V.29 receiver's bits from the first
    // end-of-line to the end of RTC (six end-of-lines in a row), decoded.
    std::vector<Bytes> decode(const std::vector<int16_t> &line)
    {
        std::vector<int16_t> amp(line.size() + 400, 0);
        for (size_t i = 0; i < line.size(); ++i)
            amp[i] = int16_t(line[i] * 4);
        std::vector<int> bits;
        v29_rx_state_t *rx = v29_rx_init(nullptr, 9600, span_put_bit, &bits);
        v29_rx(rx, amp.data(), int(amp.size()));
        v29_rx_free(rx);
        size_t start = bits.size(), end = bits.size();
        int zeros = 0, in_row = 0;
        bool data = true;
        for (size_t i = 0; i < bits.size(); ++i) {
            if (!bits[i]) {
                ++zeros;
                continue;
            }
            if (zeros >= 11) {
                if (start == bits.size())
                    start = i - 11;
                in_row = data ? 1 : in_row + 1;
                data = false;
                if (in_row == 6) {
                    end = i + 1;
                    break;
                }
            } else {
                data = true;
            }
            zeros = 0;
        }
        EXPECT_LT(end, bits.size()) << "the page ends in RTC";
        if (start >= end)
            return {};
        Bytes g3((end - start + 7) / 8, 0);
        for (size_t i = start; i < end; ++i)
            g3[(i - start) / 8] = uint8_t(g3[(i - start) / 8] | bits[i] << ((i - start) % 8));
        write_file(f("line.g3"), g3);
        return decode_file("line.g3");
    }
    std::string dir_;
    QzxFAXM *m_ = nullptr;
    Host host_;
};

bool white(const Bytes &row)
{
    for (uint8_t b : row)
        if (b != 0)
            return false;
    return true;
}

// 250 lines announced for a page of 300: the 50 rows past the count still
// go out, after the others and before any white line, and the page ends.
TEST_F(FaxmFill, DataPastTheAnnouncedLinesGoesOutAndThePageEnds)
{
    REQUIRE_TOOLS("pbmtog3", "fax2tiff", "tifftopnm");
    const Bytes g3 = page_g3();
    ASSERT_GT(g3.size(), size_t(kRows));
    host_.words = words_of(g3);
    std::vector<int16_t> line;
    ASSERT_TRUE(transmit(250, host_.words.size(), 0, &line)) << "the transmission ends";
    EXPECT_EQ(host_.next, host_.words.size()) << "every host word was taken";
    const std::vector<Bytes> want = decode_file("src.g3");
    ASSERT_GE(want.size(), size_t(kRows));
    ASSERT_EQ(std::vector<Bytes>(want.begin(), want.begin() + kRows), source_rows());
    const std::vector<Bytes> got = decode(line);
    ASSERT_EQ(got.size(), want.size());
    for (size_t y = 0; y < want.size(); ++y) {
        if (y < size_t(kRows)) {
            EXPECT_FALSE(white(got[y])) << "row " << y;
        }
        ASSERT_EQ(got[y], want[y]) << "row " << y;
    }
}

// All 300 announced as the host sends them, the data held back 2 s after
// row 150: white rows fill the hold, and only the hold.
TEST_F(FaxmFill, WhiteLinesFillOnlyTheTimeTheHostHoldsItsData)
{
    REQUIRE_TOOLS("pbmtog3", "fax2tiff", "tifftopnm");
    Bytes g3 = page_g3();
    ASSERT_GT(g3.size(), size_t(kRows));
    // The hold comes right before the byte that ends the end-of-line of
    // row 151, so row 150 has gone whole; an odd cut gets a zero byte of
    // fill in front of that end-of-line, to keep the host's words whole.
    const size_t cut = eol_byte(g3, kRows / 2 + 1);
    ASSERT_LT(cut, g3.size());
    if (cut % 2)
        g3.insert(g3.begin() + long(cut), 0x00);
    host_.words = words_of(g3);
    std::vector<int16_t> line;
    ASSERT_TRUE(transmit(kRows / 2, (cut + 1) / 2, kRows / 2, &line)) << "the transmission ends";
    EXPECT_EQ(host_.next, host_.words.size());
    const std::vector<Bytes> want = decode_file("src.g3");
    ASSERT_GE(want.size(), size_t(kRows));
    const std::vector<Bytes> got = decode(line);
    ASSERT_GT(got.size(), want.size()) << "white rows while the data was held";
    const size_t whites = got.size() - want.size();
    for (size_t y = 0; y < got.size(); ++y) {
        if (y < size_t(kRows / 2))
            ASSERT_EQ(got[y], want[y]) << "row " << y;
        else if (y < size_t(kRows / 2) + whites)
            ASSERT_TRUE(white(got[y])) << "row " << y << " of the hold";
        else
            ASSERT_EQ(got[y], want[y - whites]) << "row " << y;
    }
}

}  // namespace
