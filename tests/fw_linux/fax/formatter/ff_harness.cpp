/*
 * Builds bilevel test pages, drives the fax coders over them and collects the results for tests to
 * compare. A page is rows of pixels, 0 for white and 1 for black; rowRuns turns a row into
 * alternating run lengths that start with white, and that form is what goes into encodeRuns and
 * comes out of decodePage. Both set up two streams, a coder block and a guarded Pool, then call a
 * coder repeatedly and act on its status: a finished line, no output space or no input data.
 * Decoding does the same decoding one call at a time. The bit string helpers build coded pages by
 * hand, without the encoder.
 */
#include "ff_harness.h"
#include "ff_t4.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>

namespace fftest {

namespace {

// Mixes three values with unsigned arithmetic, where wraparound is well defined, so the same
// arguments give the same pattern on each run and platform.
uint32_t hash3(uint32_t a, uint32_t b, uint32_t c)
{
    uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u ^ (c + 0x165667B1u) * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

// Form 1 selects the run length handler and any other value the mixed one. The harness counts 2
// bytes per unit for form 1 and 4 otherwise, so the two choices must stay in step.
const IntBufHandler *handlerOf(uint32_t form) { return form == 1 ? GetAccessPointerRle() : GetAccessPointerMix(); }

} // namespace

const char *patternName(Pattern p)
{
    switch (p) {
    case Pattern::White:
        return "white";
    case Pattern::Black:
        return "black";
    case Pattern::Gray50:
        return "gray50";
    case Pattern::Checker:
        return "checker";
    case Pattern::Text:
        return "text";
    case Pattern::Diagonals:
        return "diagonals";
    case Pattern::Random:
        return "random";
    }
    return "?";
}

// Each pixel depends only on its position, the page height, the pattern and the seed, so a failing
// page can be rebuilt from its arguments.
Page makePage(Pattern p, int width, int lines, uint32_t seed)
{
    Page page;
    page.width = width;
    page.rows.assign(size_t(lines), std::vector<uint8_t>(size_t(width), 0));
    for (int y = 0; y < lines; y++)
        for (int x = 0; x < width; x++) {
            uint8_t v = 0;
            switch (p) {
            case Pattern::White:
                break;
            case Pattern::Black:
                v = 1;
                break;
            case Pattern::Gray50:
                v = uint8_t((x + y) & 1);
                break;
            case Pattern::Checker:
                v = uint8_t(((x / 8) + (y / 8)) & 1);
                break;
            case Pattern::Text: {
                // Cells are 14 by 24 pixels with a glyph area of 10 by 14 inside, made of 2 by 2
                // blocks of which roughly 38 in 100 are black. For x = 30 the cell is 2 and col is
                // 2, the first column that may be black.
                int band = y % 24, col = x % 14;
                uint32_t ch = uint32_t(x / 14) * 131 + uint32_t(y / 24);
                v = band >= 4 && band < 18 && col >= 2 && col < 12 &&
                    hash3(ch + seed, uint32_t(band / 2), uint32_t(col / 2)) % 100 < 38;
                break;
            }
            case Pattern::Diagonals:
                // The first term gives stripes two pixels wide that move left by one pixel per
                // row; the second gives single pixels that move right by two. The second counts
                // from the bottom, so the page height shifts it.
                v = uint8_t((x + y) % 37 < 2 || (x + 2 * (lines - y)) % 53 == 0);
                break;
            case Pattern::Random:
                // The hash takes x / 3, so colour changes fall on multiples of 3 and about one
                // group in five is black.
                v = uint8_t(hash3(seed, uint32_t(y), uint32_t(x / 3)) % 5 == 0);
                break;
            }
            page.rows[size_t(y)][size_t(x)] = v;
        }
    return page;
}

// The first run is always white, so a row that starts black gets a leading 0: pixels 1 1 0 give
// {0, 2, 1}. Later runs are at least 1, the sum is the row's width, and an empty row gives {0}.
std::vector<int> rowRuns(const std::vector<uint8_t> &row)
{
    std::vector<int> runs;
    uint8_t colour = 0;
    int len = 0;
    for (uint8_t px : row) {
        if (px == colour) {
            len++;
        } else {
            runs.push_back(len);
            colour = px;
            len = 1;
        }
    }
    runs.push_back(len);
    return runs;
}

// Reverses rowRuns. Runs that fall short of the width are padded with white and runs beyond it are
// cut, so a wrong line still yields a row that can be compared pixel by pixel.
std::vector<uint8_t> runsRow(const std::vector<int> &runs, int width)
{
    std::vector<uint8_t> row;
    uint8_t colour = 0;
    for (int r : runs) {
        for (int i = 0; i < r; i++)
            row.push_back(colour);
        colour ^= 1;
    }
    row.resize(size_t(width), 0);
    return row;
}

std::vector<std::vector<uint8_t>> linesRows(const std::vector<std::vector<int>> &lines, int width)
{
    std::vector<std::vector<uint8_t>> rows;
    for (const auto &l : lines)
        rows.push_back(runsRow(l, width));
    return rows;
}

// One allocation holds seven buffers, each followed by kGuard bytes of kGuardByte. The record size
// is in bits, hence the factor 8, and it leaves out the guard.
Pool::Pool(uint32_t bytes) : store(size_t(bytes + kGuard) * 7, kGuardByte), lineBytes(bytes)
{
    memset(records, 0, sizeof records);
    for (int i = 0; i < 7; i++) {
        records[i].data = store.data() + size_t(bytes + kGuard) * size_t(i);
        records[i].size = bytes * 8;
    }
    FFBuffMgrInit(&head, records, 7);
}

bool Pool::guardsIntact() const
{
    for (int i = 0; i < 7; i++) {
        // Skips i whole strides and then the buffer's own bytes, which lands on the guard behind
        // buffer i.
        const uint8_t *g = store.data() + size_t(lineBytes + kGuard) * size_t(i) + lineBytes;
        for (uint32_t k = 0; k < kGuard; k++)
            if (g[k] != kGuardByte)
                return false;
    }
    return true;
}

int Pool::freeCount() const
{
    int n = 0;
    // The limit of 100 ends the walk even if the free list has been damaged into a loop.
    for (FFBuffer *b = head; b && n < 100; b = b->next)
        n++;
    return n;
}

// Several resolution codes may give the same width; the lowest one wins. With no match both codes
// become 99, so callers still have defined values.
void codesForWidth(int width, uint32_t *widthCode, uint32_t *resCode)
{
    for (uint32_t r = 0; r <= 10; r++)
        for (uint32_t w = 0; w <= 2; w++)
            if (FFPixelWidth(w, r) == uint32_t(width)) {
                *widthCode = w;
                *resCode = r;
                return;
            }
    *widthCode = 99;
    *resCode = 99;
}

// Returns runs in the shape rowRuns makes, so the two compare directly. Neighbouring runs of one
// colour are joined and empty ones dropped, because a long run may be stored in pieces: white 300
// and white 20 become 320. A line that starts black gets a leading 0.
std::vector<int> readLine(const IntBufHandler *h, const void *data, int units)
{
    std::vector<int> runs;
    IntBufContext ctx;
    h->InitFullIntBufContext(&ctx, data);
    int idx = 0, colour = 0, cur = 0;
    // The handler moves idx, so the guard is what ends the loop if it ever fails to advance.
    for (int guard = 0; idx < units && guard < 100000; guard++) {
        int black;
        int len = h->GetRunLengthAndAdvance(&ctx, data, &idx, &black);
        if (len == 0)
            continue;
        if (black == colour) {
            cur += len;
        } else {
            runs.push_back(cur);
            colour = black;
            cur = len;
        }
    }
    runs.push_back(cur);
    return runs;
}

EncodeResult encodePage(const Page &page, const EncodeOptions &o)
{
    std::vector<std::vector<int>> lines;
    for (const auto &r : page.rows)
        lines.push_back(rowRuns(r));
    return encodeRuns(lines, page.width, o);
}

EncodeResult encodeRuns(const std::vector<std::vector<int>> &lines, int width, const EncodeOptions &o)
{
    EncodeResult res;
    Pool pool;
    const IntBufHandler *h = handlerOf(o.form);
    FFStream in = {}, out = {};
    uint32_t wc, rc;
    codesForWidth(width, &wc, &rc);
    // The requested resolution is used only if it gives this width with the width code found;
    // otherwise the pair from codesForWidth stands.
    if (FFPixelWidth(wc, o.resCode) == uint32_t(width))
        rc = o.resCode;
    in.coding = FF_CODING_RUNS;
    in.widthCode = wc;
    in.resCode = rc;
    in.ibh = h;
    in.linesPerBuffer = 1;
    out.coding = o.coding;
    out.widthCode = wc;
    out.resCode = rc;
    out.alignEol = o.alignEol;
    out.bitOrder = o.lsbFirst;
    FFCoderBlock blk = {};
    blk.in = &in;
    blk.out = &out;
    blk.form = o.form;
    blk.pool = &pool.head;
    // The state is shared by successive calls on a thread, so it is cleared before the init call
    // to keep one page from affecting the next.
    alignas(16) static thread_local uint8_t state[FF_CODER_STATE_SIZE];
    memset(state, 0, sizeof state);
    const bool pcx = o.coding == FF_CODING_PCX;
    void (*process)(void *, FFCoderBlock *) = pcx ? vRL2PCX : vRL2ALLM;
    (pcx ? vRL2PCXInit : vRL2ALLMInit)(state, 0);
    std::vector<uint8_t> obuf(o.outBufferBytes);
    FFBuffer ext = {};
    auto give = [&] {
        // Fills the output with a nonzero pattern so that bytes the coder claims in fill but never
        // wrote do not pass as zeros.
        memset(obuf.data(), 0xEE, obuf.size());
        ext.data = obuf.data();
        ext.size = uint32_t(obuf.size() * 8);
        ext.fill = ext.read = 0;
        out.buffer = &ext;
    };
    auto take = [&] {
        uint32_t bytes = (ext.fill + 7) / 8;
        // a buffer handed over mid-page is whole bytes
        EXPECT_TRUE(res.bits % 8 == 0) << "a partial byte before the page's end";
        // Whole bytes are copied while bits keeps the exact count: a fill of 13 adds 2 bytes and
        // 13 bits. The check above runs before this buffer is added, so only the last buffer may
        // end inside a byte.
        res.data.insert(res.data.end(), obuf.begin(), obuf.begin() + bytes);
        res.bits += ext.fill;
        res.buffers++;
    };
    give();
    for (const auto &line : lines) {
        FFBuffer *b = FFBufferGet(&pool.head);
        EXPECT_NE(b, nullptr);
        if (!b)
            return res;
        int cursor = int(o.firstUnit);
        if (cursor > 0) {
            // Another line's runs before the line: three short runs, then
            // long ones up to the line's first unit, which stays empty.
            for (int c = 0, k = 0; c < cursor; k++)
                c = h->PutRunLength(b->data, c, k < 3 ? 5 + 2 * k : 300, k % 2 == 0);
            // The filler loop stops at or past the cursor, so the units from there on are cleared
            // before the real line is written.
            h->MemSet(static_cast<uint8_t *>(b->data) + size_t(cursor) * (o.form == 1 ? 2 : 4), 0, 3);
        }
        IntBufContext ctx = 0;
        for (size_t i = 0; i < line.size(); i++) {
            // A leading white run of 0 takes up a unit that is stepped over, which puts the black
            // run in the second one. Later zero runs are written in form 1 and left out in the
            // other. The last argument of PutRunLength is true for white, the opposite sense of
            // the black flag in readLine.
            if (i == 0 && line[i] == 0)
                cursor++;
            else if (line[i] > 0 || o.form == 1)
                cursor = h->PutRunLength(b->data, cursor, line[i], (i % 2) == 0);
        }
        b->firstUnit = o.firstUnit;
        b->unitCount = uint32_t(h->GetUnitCount(&ctx, cursor));
        b->fill = b->unitCount * 16;
        in.buffer = b;
        int guard = 0;
        // One line may fill several output buffers. The input stays in place while each full
        // buffer is swapped, and the coder is called again until it reports the line complete.
        for (; guard < 1000; guard++) {
            process(state, &blk);
            if (blk.status == ePixelRequestCompleted)
                break;
            EXPECT_EQ(blk.status, uint32_t(eOutofOutputSpace));
            take();
            give();
        }
        EXPECT_LT(guard, 1000);
        FFBufferRelease(&pool.head, b);
        in.buffer = nullptr;
    }
    // With no input buffer and endOfInput set, further calls let the coder finish the page. The
    // last buffer is taken on completion, even when it is only partly full.
    blk.endOfInput = 1;
    for (int guard = 0; guard < 1000; guard++) {
        process(state, &blk);
        if (blk.status == ePixelRequestCompleted) {
            take();
            break;
        }
        EXPECT_EQ(blk.status, uint32_t(eOutofOutputSpace));
        take();
        give();
    }
    res.lines = blk.lineCount;
    res.eols = blk.eolCount;
    res.poolFreeAfter = pool.freeCount();
    EXPECT_TRUE(pool.guardsIntact()) << "a coder wrote past a page buffer";
    return res;
}

// The first character becomes the top bit of the first byte and the tail is padded with zeros, so
// "101" gives 0xA0.
std::vector<uint8_t> bitBytes(const std::string &bits)
{
    std::vector<uint8_t> v((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); i++)
        if (bits[i] == '1')
            v[i / 8] |= uint8_t(0x80 >> (i % 8));
    return v;
}

std::string t4RunCode(int black, long n)
{
    auto bits = [](const T4Code &c) {
        std::string s;
        for (int i = c.length - 1; i >= 0; i--)
            s += (c.code >> i) & 1 ? '1' : '0';
        return s;
    };
    std::string s;
    // 2623 is the longest run that one make-up code and a terminating code can express. For 2700
    // the loop emits 2560 and leaves 140, which becomes make-up 128 and terminating 12. A
    // terminating code always follows, even for 0.
    for (; n > 2560 + 63; n -= 2560)
        s += bits(kT4MakeCodes[black][40]);
    if (n >= 64) {
        s += bits(kT4MakeCodes[black][n / 64]);
        n %= 64;
    }
    return s + bits(kT4TermCodes[black][n]);
}

// Hand codes three lines whose second ends with a pass mode at the right edge, with no vertical
// code after it, and returns the expected runs too. At width 1728 the first line is {1000, 728},
// or {101, 101, 1526} with afterBlack. Without afterBlack the width must exceed 272 for the black
// run to exist.
std::string passToLineEndPage(uint32_t coding, int width, bool afterBlack, std::vector<std::vector<int>> *runs)
{
    const std::string eol = "000000000001";
    const bool mmr = coding == FF_CODING_MMR;
    std::vector<int> first;
    if (afterBlack)
        first = {width / 17, width / 17, width - 2 * (width / 17)};
    else
        first = {width / 2 + 136, width - (width / 2 + 136)};
    std::string s;
    // The first line: 1D in MR; in MMR (against white) horizontal modes.
    if (mmr) {
        s += "001" + t4RunCode(0, first[0]) + t4RunCode(1, first[1]);
        if (afterBlack)
            s += "1"; // V0: white to the end
    } else {
        // In MR the bit after each EOL tells how the line is coded: 1 for one-dimensional, 0 for
        // two-dimensional.
        s += eol + "1";
        for (size_t i = 0; i < first.size(); i++)
            s += t4RunCode(int(i & 1), first[i]);
    }
    // The second: (V0 to the first black,) a pass to b2 at the width.
    s += mmr ? "" : eol + "0";
    s += afterBlack ? "1" "0001" : "0001";
    // The third repeats the second: V0 codes.
    s += mmr ? "" : eol + "0";
    s += afterBlack ? "11" : "1";
    // The page ends with two EOLs in MMR and with six tagged EOLs in MR.
    s += mmr ? eol + eol : eol + "1" + eol + "1" + eol + "1" + eol + "1" + eol + "1" + eol + "1";
    // A pass keeps the current colour. After V0 at 101 the line is black, so the pass makes it
    // black to the edge, {101, 1627}; without that V0 the whole line stays white.
    const std::vector<int> second = afterBlack ? std::vector<int>{first[0], width - first[0]} : std::vector<int>{width};
    *runs = {first, second, second};
    return s;
}

DecodeResult decodePage(const std::vector<uint8_t> &data, int width, const DecodeOptions &o, uint32_t bits)
{
    DecodeResult res;
    Pool pool(o.lineBytes);
    std::vector<uint8_t> copy(data);
    // A bits value of 0 means all the data; another value can end the input inside a byte.
    uint32_t totalBits = bits ? bits : uint32_t(copy.size() * 8);
    const IntBufHandler *h = handlerOf(o.form);
    FFStream in = {}, out = {};
    uint32_t wc, rc;
    codesForWidth(width, &wc, &rc);
    if (FFPixelWidth(wc, o.resCode) == uint32_t(width))
        rc = o.resCode;
    in.coding = o.coding;
    in.widthCode = wc;
    in.resCode = rc;
    in.bitOrder = o.lsbFirst;
    out.coding = FF_CODING_RUNS;
    out.widthCode = wc;
    out.resCode = rc;
    out.ibh = h;
    FFCoderBlock blk = {};
    blk.in = &in;
    blk.out = &out;
    blk.form = o.form;
    blk.pool = &pool.head;
    blk.badLineTreat = o.treat;
    alignas(16) static thread_local uint8_t state[FF_CODER_STATE_SIZE];
    memset(state, 0, sizeof state);
    const bool pcx = o.coding == FF_CODING_PCX;
    void (*process)(void *, FFCoderBlock *) = pcx ? vPCX2RL : vALLM2RL;
    (pcx ? vPCX2RLInit : vALLM2RLInit)(state, o.treat);
    FFBuffer ib = {};
    uint32_t off = 0; // bits given so far
    // Chunks are whole bytes, so off stays a multiple of 8 until the last chunk and off / 8 is the
    // exact start of the next one. With 100 bytes and a chunk of 32 the decoder gets 256, 256, 256
    // and 32 bits.
    uint32_t chunkBits = o.chunk ? uint32_t(o.chunk * 8) : totalBits;
    auto giveIn = [&] {
        uint32_t n = totalBits - off < chunkBits ? totalBits - off : chunkBits;
        ib.data = copy.data() + off / 8;
        ib.size = ib.fill = n;
        ib.read = 0;
        off += n;
        in.buffer = &ib;
    };
    if (totalBits)
        giveIn();
    for (int guard = 0; guard < 2000000; guard++) {
        process(state, &blk);
        res.calls++;
        if (blk.status == ePixelRequestCompleted) {
            res.lines.push_back(readLine(h, out.buffer->data, int(out.buffer->unitCount)));
            {
                const size_t unitBytes = o.form == 1 ? 2 : 4;
                // Keeps the raw units plus the one behind them, so tests can check how the line
                // ends in memory. The copy is capped at the buffer's size, which is in bits.
                size_t n = (size_t(out.buffer->unitCount) + 1) * unitBytes;
                if (n > out.buffer->size / 8)
                    n = out.buffer->size / 8;
                res.units.emplace_back(out.buffer->data, out.buffer->data + n);
            }
            FFBufferRelease(&pool.head, out.buffer);
            out.buffer = nullptr;
            continue;
        }
        if (blk.status != eOutofInputData) {
            ADD_FAILURE() << "decoder status " << blk.status << " width " << width;
            break;
        }
        // The end takes two steps: when the data is used up endOfInput is set and the decoder is
        // called again, so it can still deliver lines. Only a request for input after that ends
        // the loop.
        if (blk.endOfInput)
            break;
        if (off < totalBits)
            giveIn();
        else
            blk.endOfInput = 1;
    }
    // A line still under way holds a pool buffer; it must go back before freeCount, or it would
    // look like a leak.
    if (out.buffer) {
        FFBufferRelease(&pool.head, out.buffer);
        out.buffer = nullptr;
    }
    res.badLines = blk.badLines;
    res.longestBurst = blk.longestBurst;
    res.lineCount = blk.lineCount;
    res.endOfPage = blk.endOfPage;
    memcpy(res.histogram, blk.histogram, sizeof res.histogram);
    res.poolFreeAfter = pool.freeCount();
    EXPECT_TRUE(pool.guardsIntact()) << "the decoder wrote past a page buffer of " << o.lineBytes << " bytes";
    return res;
}

// Wires the streams to the block and hands over the first chunk, so step can be called at once. It
// uses vALLM2RL alone, so PCX data belongs in decodePage. The block points into this object, so a
// plain copy would still refer to the original's streams.
Decoding::Decoding(const std::vector<uint8_t> &coded, int w, uint32_t coding, uint32_t form, size_t chunkBytes)
    : data(coded), width(w), h(form == 2 ? GetAccessPointerMix() : GetAccessPointerRle()), chunk(chunkBytes)
{
    uint32_t wc, rc;
    codesForWidth(width, &wc, &rc);
    in.coding = coding;
    in.widthCode = out.widthCode = wc;
    in.resCode = out.resCode = rc;
    out.coding = FF_CODING_RUNS;
    out.ibh = h;
    blk.in = &in;
    blk.out = &out;
    blk.form = form;
    blk.pool = &pool.head;
    vALLM2RLInit(state, 0);
    give();
}

// The chunk must not be 0: here that gives empty buffers and off never moves, whereas decodePage
// reads 0 as all the data.
void Decoding::give()
{
    size_t n = std::min(chunk, data.size() - off);
    ib.data = data.data() + off;
    ib.size = ib.fill = uint32_t(n * 8);
    ib.read = 0;
    off += n;
    in.buffer = &ib;
}

// Makes one decoder call and handles its result, so a call adds at most one line and callers
// repeat it until done is set. Completed lines are tested first, so those delivered after
// endOfInput are still kept.
void Decoding::step()
{
    if (done)
        return;
    vALLM2RL(state, &blk);
    if (blk.status == ePixelRequestCompleted) {
        lines.push_back(readLine(h, out.buffer->data, int(out.buffer->unitCount)));
        FFBufferRelease(&pool.head, out.buffer);
        out.buffer = nullptr;
    } else if (blk.endOfInput || blk.status != eOutofInputData) {
        done = true;
    } else if (off < data.size()) {
        give();
    } else {
        blk.endOfInput = 1;
    }
}

} // namespace fftest
