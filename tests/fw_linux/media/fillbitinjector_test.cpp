// The fill-bit injector: known vectors, and coded pages pushed through it in
// pieces whose lines come out at least the minimum long with the same data.
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "fillbitinjector.h"

namespace {

// Bits least significant first within each octet, as the fax facility
// stores them.
struct BitWriter {
    std::vector<uint8_t> octets;
    size_t bits = 0;
    void put(int bit)
    {
        if (bits % 8 == 0)
            octets.push_back(0);
        if (bit)
            octets.back() |= uint8_t(1u << (bits % 8));
        bits++;
    }
    void zeros(int n)
    {
        for (int i = 0; i < n; i++)
            put(0);
    }
    void eol()
    {
        zeros(11);
        put(1);
    }
};

std::vector<int> bits_of(const std::vector<uint8_t> &octets)
{
    std::vector<int> b;
    for (uint8_t o : octets)
        for (int i = 0; i < 8; i++)
            b.push_back((o >> i) & 1);
    return b;
}

// The lines of a bit stream: each is what lies between two EOL one bits,
// the EOL's one bit included, with its count of bits.
struct Line {
    size_t length;
    std::vector<int> content; // the bits with the zeros before the EOL stripped
};
std::vector<Line> lines_of(const std::vector<int> &b)
{
    std::vector<Line> out;
    size_t zeros = 0;
    bool seen = false;
    size_t start = 0;
    for (size_t i = 0; i < b.size(); i++) {
        if (b[i] == 0) {
            zeros++;
            continue;
        }
        if (zeros >= 11) {
            if (seen) {
                Line l;
                l.length = i - start;
                size_t end = i - zeros; // first of the zeros before this one bit
                l.content.assign(b.begin() + long(start) + 1, b.begin() + long(end));
                out.push_back(l);
            }
            seen = true;
            start = i;
        }
        zeros = 0;
    }
    return out;
}

// Runs the whole input through the injector in pieces of at most budget
// output octets, as the engine does, and flushes the carry at the end.
std::vector<uint8_t> inject(FillBitInjector *f, const std::vector<uint8_t> &in, std::mt19937 *rng, uint32_t maxBudget)
{
    std::vector<uint8_t> out;
    size_t at = 0;
    for (int guard = 0; guard < 1000000; guard++) {
        uint32_t budget = rng ? 1 + (*rng)() % maxBudget : maxBudget;
        uint32_t used = FBI_injectFillBits(f, in.data() + at, uint32_t(in.size() - at), budget);
        EXPECT_LE(FBI_getBufferSize(f), budget);
        const uint8_t *o = FBI_getBufferAddr(f);
        out.insert(out.end(), o, o + FBI_getBufferSize(f));
        at += used;
        if (at == in.size() && f->pendingFill == 0 && f->carryPos != 8)
            break;
    }
    FBI_flushCarry(f);
    out.insert(out.end(), f->output, f->output + FBI_getBufferSize(f));
    return out;
}

// Injectors come from the never-freed block allocator, as on the board;
// they stay reachable here for the process's life.
std::vector<FillBitInjector *> &kept()
{
    static auto *v = new std::vector<FillBitInjector *>;
    return *v;
}
FillBitInjector *make_injector()
{
    FillBitInjector *f = FBI_new();
    if (f)
        kept().push_back(f);
    return f;
}

// One line of n bits after an EOL: a one bit first, then random bits with
// no run of more than 5 zeros (so the line is never mistaken for an EOL).
void random_line(BitWriter &w, int n, std::mt19937 &rng)
{
    int run = 0;
    w.put(1);
    for (int i = 1; i < n; i++) {
        int bit = run >= 5 ? 1 : int(rng() & 1);
        w.put(bit);
        run = bit ? 0 : run + 1;
    }
}

TEST(FillBitInjector, LowZerosOfAnOctet)
{
    const struct {
        uint8_t octet;
        uint32_t zeros;
    } rows[] = {{0x01, 0}, {0x02, 1}, {0x80, 7}, {0x00, 8}, {0x0C, 2}, {0xF0, 4}};
    for (const auto &r : rows)
        EXPECT_EQ(getNumLsbZeros(r.octet), r.zeros) << int(r.octet);
}

// 9600 bit/s with 20 ms: 192 bits. A 100-bit line is filled to exactly 192
// (92 zero bits before its EOL's one bit); a 300-bit line is left alone;
// the first EOL, and EOLs standing alone (the return to control), get none.
TEST(FillBitInjector, ShortLinesAreFilledToTheMinimum)
{
    FillBitInjector *f = make_injector();
    ASSERT_NE(f, nullptr);
    FBI_init(f, 0, 192);
    std::mt19937 rng(7);
    BitWriter w;
    w.zeros(5);
    w.eol();
    // Line lengths count from after an EOL's one bit to the next one's.
    random_line(w, 100 - 12, rng);
    w.eol();
    random_line(w, 300 - 12, rng);
    w.eol();
    for (int i = 0; i < 5; i++)
        w.eol();
    std::vector<uint8_t> out = inject(f, w.octets, nullptr, 1372);
    std::vector<Line> in = lines_of(bits_of(w.octets)), got = lines_of(bits_of(out));
    ASSERT_EQ(in.size(), 7u);
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(in[0].length, 100u);
    EXPECT_EQ(got[0].length, 192u);
    EXPECT_EQ(got[1].length, 300u);
    for (size_t i = 2; i < 7; i++)
        EXPECT_EQ(got[i].length, 12u) << i;
    for (size_t i = 0; i < 7; i++)
        EXPECT_EQ(got[i].content, in[i].content) << i;
    EXPECT_EQ(f->eols, 8u);
}

// In two-dimensional coding an EOL, its tag bit and the next EOL make a
// 13-bit empty line: no fill.
TEST(FillBitInjector, TwoDimensionalEmptyLineIsThirteenBits)
{
    FillBitInjector *f = make_injector();
    ASSERT_NE(f, nullptr);
    FBI_init(f, 1, 192);
    BitWriter w;
    w.eol();
    w.put(1); // tag
    w.eol();
    w.put(1);
    w.eol();
    std::vector<uint8_t> out = inject(f, w.octets, nullptr, 100);
    EXPECT_EQ(out.size(), w.octets.size());
    EXPECT_EQ(0, memcmp(out.data(), w.octets.data(), out.size()));
    EXPECT_EQ(f->emptyLines, 3u); // 1 after the first EOL, then two empty lines
}

// A line that ends in the middle of an octet: the fill is 60 bits, so a
// budget of 10 octets gets 7 zero octets and the EOL octet shifted by 4,
// its 4 high bits waiting in the carry.
TEST(FillBitInjector, SixtyFillBitsInATenOctetBudget)
{
    FillBitInjector *f = make_injector();
    ASSERT_NE(f, nullptr);
    FBI_init(f, 0, 192);
    std::vector<uint8_t> head = {0x00, 0x10};
    head.insert(head.end(), 14, 0xFF);
    head.push_back(0x01);
    head.push_back(0x00);
    ASSERT_EQ(FBI_injectFillBits(f, head.data(), uint32_t(head.size()), 100), head.size());
    EXPECT_EQ(FBI_getBufferSize(f), head.size());
    const uint8_t eol = 0xFF; // its lowest bit ends the EOL: a 132-bit line
    ASSERT_EQ(FBI_injectFillBits(f, &eol, 1, 10), 1u);
    ASSERT_EQ(FBI_getBufferSize(f), 8u);
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(f->output[i], 0) << i;
    EXPECT_EQ(f->output[7], 0xF0);
    EXPECT_EQ(f->carryPos, 4u);
    EXPECT_EQ(f->carry, 0x0F);
    EXPECT_EQ(f->pendingFill, 0u);
}

// A budget that runs out inside the fill leaves the rest owed and the EOL
// octet waiting whole; the next call finishes the fill, then the octet.
TEST(FillBitInjector, FillOwedAcrossCalls)
{
    FillBitInjector *f = make_injector();
    ASSERT_NE(f, nullptr);
    FBI_init(f, 0, 192);
    std::vector<uint8_t> head = {0x00, 0x10};
    head.insert(head.end(), 14, 0xFF);
    head.push_back(0x01);
    head.push_back(0x00);
    FBI_injectFillBits(f, head.data(), uint32_t(head.size()), 100);
    const uint8_t eol = 0xFF;
    ASSERT_EQ(FBI_injectFillBits(f, &eol, 1, 3), 1u);
    EXPECT_EQ(FBI_getBufferSize(f), 3u);
    EXPECT_EQ(f->pendingFill, 36u);
    EXPECT_EQ(f->carryPos, 8u);
    const uint8_t next = 0x55;
    ASSERT_EQ(FBI_injectFillBits(f, &next, 1, 10), 1u);
    // 36 bits: 4 zero octets, the EOL octet shifted by 4, then 0x55 through
    // the carry.
    ASSERT_EQ(FBI_getBufferSize(f), 6u);
    EXPECT_EQ(f->output[4], 0xF0);
    EXPECT_EQ(f->output[5], uint8_t((0x55 << 4) | 0x0F));
    EXPECT_EQ(FBI_flushCarry(f), 1u);
    EXPECT_EQ(f->output[0], 0x05);
}

// Zero octets only lengthen the zero run; the EOL is found in the first
// octet with a one bit, however many zero octets came before.
TEST(FillBitInjector, ZeroOctetsOnlyLengthenTheRun)
{
    FillBitInjector *f = make_injector();
    ASSERT_NE(f, nullptr);
    FBI_init(f, 0, 0);
    std::vector<uint8_t> in(40, 0x00);
    in.push_back(0x80);
    EXPECT_EQ(FBI_injectFillBits(f, in.data(), uint32_t(in.size()), 100), in.size());
    EXPECT_EQ(f->zeroRun, 0u);
    EXPECT_EQ(f->eols, 1u);
    EXPECT_EQ(FBI_getBufferSize(f), in.size());
}

// Coded pages of random line lengths at 9600 bit/s and 20 ms, in random
// pieces up to an IFP's payload: every line but the empty ones is at least
// 192 bits and carries the same bits; a page whose fill leaves bits in the
// carry still ends with all of them.
TEST(FillBitInjector, PagesKeepTheirDataAndReachTheMinimum)
{
    for (uint32_t seed = 1; seed <= 20; seed++) {
        std::mt19937 rng(seed);
        FillBitInjector *f = make_injector();
        ASSERT_NE(f, nullptr);
        FBI_init(f, seed % 2, 192);
        BitWriter w;
        w.eol();
        for (int line = 0; line < 200; line++) {
            if (seed % 2)
                w.put(1); // the tag bit: one-dimensional
            random_line(w, 2 + int(rng() % 400), rng);
            w.eol();
        }
        for (int i = 0; i < 5; i++) {
            if (seed % 2)
                w.put(1);
            w.eol();
        }
        std::vector<uint8_t> out = inject(f, w.octets, &rng, 1 + seed * 13);
        std::vector<Line> in = lines_of(bits_of(w.octets)), got = lines_of(bits_of(out));
        ASSERT_EQ(got.size(), in.size()) << seed;
        size_t alone = seed % 2 ? 13 : 12;
        for (size_t i = 0; i < in.size(); i++) {
            EXPECT_EQ(got[i].content, in[i].content) << seed << " line " << i;
            if (in[i].length != alone) {
                EXPECT_GE(got[i].length, 192u) << seed << " line " << i;
            } else {
                EXPECT_EQ(got[i].length, alone) << seed << " line " << i;
            }
            if (in[i].length >= 192) {
                EXPECT_EQ(got[i].length, in[i].length) << seed << " line " << i;
            }
        }
        FBI_reset(f);
    }
}

} // namespace
