// MH, MR and MMR through the coder interface beside libtiff's CCITT codec,
// on two pages: A4 text at 200 x 200 dpi (1728 pixels, 2286 lines) and A4
// at 600 dpi (5184 pixels, 7016 lines). Figures are MB/s of coded data
// (the coded output of an encoder, the coded input of a decoder) per CPU
// second; the table at the end gives ours / libtiff per coding, direction
// and page. Ours take and give run lengths, libtiff's pixels.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_report.h"
#include "ff_coder.h"

namespace {

// Builds two synthetic pages, each held both as a packed bitmap and as run lengths, and times four
// routes over them. For encoding, runLines turns a page's runs into run buffers that oursEncode
// feeds to the coder line by line, while tiffEncode gives libtiff the bitmap as one strip. For
// decoding, both sides read the strip tiffEncode produced. The coder state and the buffer pool are
// shared statics that are reset for each page, so the benchmarks must run one at a time. main
// pairs the results by benchmark name, so the names and the argument order have to stay in step
// with it.
struct PageSpec {
    const char *name;
    int width;
    int lines;
    uint32_t widthCode, resCode;
};
// The first benchmark argument indexes this table. makePage needs widths that are multiples of
// 1728, for its integer scale, and of 8, for whole bytes per line.
const PageSpec kPages[] = {{"a4_200", 1728, 2286, 0, 1}, {"a4_600", 5184, 7016, 0, 5}};

// The same coordinates give the same value on every run, so the pages and their coded sizes are
// repeatable. Unsigned multiplication wraps by definition, and the shifts bring high bits down,
// since the caller only uses the remainder modulo 100.
uint32_t hash3(uint32_t a, uint32_t b, uint32_t c)
{
    uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u ^ (c + 0x165667B1u) * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    return h ^ (h >> 12);
}

// Text-like page: rows of glyph cells, scaled with the resolution.
struct Page {
    int width = 0, lines = 0;
    std::vector<uint8_t> packed;             // 1 bit per pixel, 1 black, MSB first
    std::vector<std::vector<int>> runs;      // per line, from white
};

Page makePage(const PageSpec &s)
{
    Page p;
    p.width = s.width;
    p.lines = s.lines;
    // 1 for the narrow page and 5184 / 1728 = 3 for the wide one, where each pattern pixel becomes
    // a 3 x 3 block.
    int scale = s.width / 1728;
    int bpl = s.width / 8;
    p.packed.assign(size_t(bpl) * size_t(s.lines), 0);
    for (int y = 0; y < s.lines; y++) {
        std::vector<int> runs;
        int colour = 0, len = 0;
        for (int x = 0; x < s.width; x++) {
            int sx = x / scale, sy = y / scale;
            int band = sy % 24, col = sx % 14;
            // A cell is 14 x 24 pattern pixels with ink possible in columns 2 to 11 and rows 4 to
            // 17, and the last 4 of every 40 text rows stay blank. The hash blackens about 38 % of
            // the 2 x 2 squares. Text row numbers stay below 131 (2338 / 24 = 97), so each cell
            // hashes from a number of its own.
            bool black = band >= 4 && band < 18 && col >= 2 && col < 12 && (sy / 24) % 40 < 36 &&
                         hash3(uint32_t(sx / 14) * 131 + uint32_t(sy / 24), uint32_t(band / 2), uint32_t(col / 2)) % 100 < 38;
            if (black)
                p.packed[size_t(y) * size_t(bpl) + size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
            // The line starts as white with length 0, so a black first pixel would push a white
            // run of 0 and keep even indices white. Three white pixels, then two black, then white
            // to the end of 1728 give {3, 2, 1723}.
            if (int(black) == colour) {
                len++;
            } else {
                runs.push_back(len);
                colour = black;
                len = 1;
            }
        }
        // The last run is still open when the loop ends. With it the runs add up to the width, and
        // a blank line is a single run.
        runs.push_back(len);
        p.runs.push_back(runs);
    }
    return p;
}

const Page &page(int i)
{
    // Both pages are built on the first call, whichever index is asked for, and the reference
    // stays valid until the program exits.
    static Page pages[2] = {makePage(kPages[0]), makePage(kPages[1])};
    return pages[i];
}

// ---- ours ---------------------------------------------------------------------

struct Pool {
    FFBuffer rec[7];
    // One allocation backs all seven records, which point into it.
    std::vector<uint8_t> data = std::vector<uint8_t>(7 * FF_PAGE_BUFFER_BYTES);
    FFBuffer *head = nullptr;
    Pool() { reset(); }
    // Every buffer back on the free list, as at a page's start.
    void reset()
    {
        // Clearing the records drops whatever locks and fill levels an earlier page left, so
        // pointers and sizes have to be set again before the manager gets the array.
        memset(rec, 0, sizeof rec);
        for (int i = 0; i < 7; i++) {
            rec[i].data = data.data() + i * FF_PAGE_BUFFER_BYTES;
            // Buffer sizes and fill levels are counted in bits, hence the factor 8 here and in the
            // coders' callers below.
            rec[i].size = FF_PAGE_BUFFER_BYTES * 8;
        }
        FFBuffMgrInit(&head, rec, 7);
    }
};

// The lines of a page written into run buffers once, outside the timing,
// one after the other in one array as libtiff's bitmap is: each line takes
// the units its writer stored and the zero unit after them, rounded up to a
// cache line (the formatter hands its encoder lines in a few page buffers
// that stay in the cache, not a page buffer per line).
struct RunLines {
    uint32_t form;
    std::vector<uint8_t> arena;
    // Offsets, not pointers, because the arena may move as it grows. offset, bytes and units run
    // parallel, one entry per line.
    std::vector<size_t> offset;
    std::vector<uint32_t> bytes;
    std::vector<uint32_t> units;
};

RunLines runLines(const Page &p, uint32_t form)
{
    RunLines r;
    r.form = form;
    const IntBufHandler *h = form == 1 ? GetAccessPointerRle() : GetAccessPointerMix();
    const size_t unitBytes = form == 1 ? 2 : 4;
    std::vector<uint8_t> d(FF_PAGE_BUFFER_BYTES);
    for (const auto &line : p.runs) {
        // The scratch buffer is cleared for each line so that the units after the last run are
        // zero and not left over from a longer line.
        std::fill(d.begin(), d.end(), 0);
        int cursor = 0;
        // The cursor returned by one call is where the next run goes, and even indices are white.
        // An empty first white run is not written; the cursor just starts at 1.
        for (size_t i = 0; i < line.size(); i++)
            cursor = i == 0 && line[i] == 0 ? 1 : h->PutRunLength(d.data(), cursor, line[i], i % 2 == 0);
        IntBufContext c = 0;
        uint32_t units = uint32_t(h->GetUnitCount(&c, cursor));
        // With 61 units of 2 bytes, (61 + 2) * 2 = 126 rounds up to 128. The result must not
        // exceed the scratch buffer, since that many bytes are copied out of it.
        size_t n = ((units + 2) * unitBytes + 63) / 64 * 64;
        r.offset.push_back(r.arena.size());
        r.bytes.push_back(uint32_t(n));
        r.units.push_back(units);
        r.arena.insert(r.arena.end(), d.begin(), d.begin() + long(n));
    }
    return r;
}

// Used by both directions, each of which clears it and runs its own init before the first call.
alignas(16) uint8_t g_state[FF_CODER_STATE_SIZE];

// Codes the page; returns the coded bytes.
// The memory a scheduler block owns from the start: not part of a page.
Pool &blockPool()
{
    // Static, so the pool's memory is allocated once and not for each page. The reset takes back
    // buffers that a previous page may still have held.
    static Pool p;
    p.reset();
    return p;
}

size_t oursEncode(const PageSpec &s, const RunLines &lines, uint32_t coding, std::vector<uint8_t> &out,
                  std::vector<FFBuffer> &recs)
{
    Pool &pool = blockPool();
    FFStream in = {}, os = {};
    in.coding = FF_CODING_RUNS;
    in.widthCode = os.widthCode = s.widthCode;
    in.resCode = os.resCode = s.resCode;
    // The handler has to be the one runLines wrote the units with, so both are chosen by the same
    // form.
    in.ibh = lines.form == 1 ? GetAccessPointerRle() : GetAccessPointerMix();
    in.linesPerBuffer = 1;
    os.coding = coding;
    FFCoderBlock blk = {};
    blk.in = &in;
    blk.out = &os;
    blk.form = lines.form;
    // The address of the list head is passed, so the coder takes buffers from the same list that
    // the callers release to.
    blk.pool = &pool.head;
    memset(g_state, 0, sizeof g_state);
    vRL2ALLMInit(g_state, 0);
    size_t total = 0;
    FFBuffer ext = {};
    ext.data = out.data();
    ext.size = uint32_t(out.size() * 8);
    os.buffer = &ext;
    for (size_t i = 0; i < lines.units.size(); i++) {
        FFBuffer &line = recs[i];
        line.data = const_cast<uint8_t *>(lines.arena.data() + lines.offset[i]);
        line.size = lines.bytes[i] * 8;
        line.unitCount = lines.units[i];
        line.fill = line.unitCount * 16;
        line.lockCount = 1000; // held here: the encoder's reference lock never frees it
        in.buffer = &line;
        // A full output buffer does not finish the line: its bytes are counted, the buffer is
        // emptied and the same line is offered again. Any other status moves on to the next line,
        // with the output so far left in the buffer.
        for (;;) {
            vRL2ALLM(g_state, &blk);
            if (blk.status != eOutofOutputSpace)
                break;
            total += ext.fill / 8;
            ext.fill = 0;
        }
    }
    // With no more input, the coder is called until it stops asking for space, so that whatever it
    // still has to write is counted too.
    blk.endOfInput = 1;
    for (;;) {
        vRL2ALLM(g_state, &blk);
        // Added before the status is tested because the last call leaves output as well. A partly
        // filled byte counts as one: 13 bits are 2 bytes.
        total += (ext.fill + 7) / 8;
        ext.fill = 0;
        if (blk.status != eOutofOutputSpace)
            break;
    }
    return total;
}

// Decodes the coded page; returns the lines.
uint32_t oursDecode(const PageSpec &s, uint32_t coding, uint32_t form, std::vector<uint8_t> &coded)
{
    Pool &pool = blockPool();
    FFStream in = {}, os = {};
    in.coding = coding;
    in.widthCode = os.widthCode = s.widthCode;
    in.resCode = os.resCode = s.resCode;
    os.coding = FF_CODING_RUNS;
    FFCoderBlock blk = {};
    blk.in = &in;
    blk.out = &os;
    blk.form = form;
    blk.pool = &pool.head;
    memset(g_state, 0, sizeof g_state);
    vALLM2RLInit(g_state, 0);
    FFBuffer ib = {};
    const size_t chunk = 4096;
    size_t off = 0;
    // Points the one input record at the next piece of the coded data without copying it. 10000
    // bytes go in as 4096, 4096 and 1808. The record is rewritten each time, so the previous piece
    // must be used up by then.
    auto give = [&] {
        size_t n = std::min(chunk, coded.size() - off);
        ib.data = coded.data() + off;
        ib.size = ib.fill = uint32_t(n * 8);
        ib.read = 0;
        off += n;
        in.buffer = &ib;
    };
    give();
    // The bound ends the loop even if the decoder stops making progress; the caller's check of the
    // line count then shows it.
    for (int guard = 0; guard < 10000000; guard++) {
        vALLM2RL(g_state, &blk);
        // The finished output goes straight back to the pool, which has only seven buffers. The
        // pointer is cleared so that the release after the loop cannot free it twice, and the
        // decoder is called again on the same input, which may hold more lines.
        if (blk.status == ePixelRequestCompleted) {
            FFBufferRelease(&pool.head, os.buffer);
            os.buffer = nullptr;
            continue;
        }
        // endOfInput is set below only once the data has run out, so the decoder gets at least one
        // more call, and keeps getting calls while it completes output, before this ends the loop.
        if (blk.endOfInput || blk.endOfPage)
            break;
        if (off < coded.size())
            give();
        else
            blk.endOfInput = 1;
    }
    if (os.buffer)
        FFBufferRelease(&pool.head, os.buffer);
    return blk.lineCount;
}

// ---- libtiff, in memory ---------------------------------------------------------

struct MemFile {
    std::vector<uint8_t> d;
    toff_t pos = 0;
};
tmsize_t memRead(thandle_t h, void *b, tmsize_t n)
{
    MemFile *f = static_cast<MemFile *>(h);
    // Signed arithmetic matters here: with 100 bytes and a position of 120 the remainder is -20
    // and the read returns 0, where unsigned values would wrap to a huge count.
    tmsize_t k = std::min<tmsize_t>(n, tmsize_t(f->d.size()) - tmsize_t(f->pos));
    if (k <= 0)
        return 0;
    memcpy(b, f->d.data() + f->pos, size_t(k));
    f->pos += toff_t(k);
    return k;
}
tmsize_t memWrite(thandle_t h, void *b, tmsize_t n)
{
    MemFile *f = static_cast<MemFile *>(h);
    // Writing past the end grows the vector, and a gap left by a seek is filled with zeros.
    if (f->pos + toff_t(n) > f->d.size())
        f->d.resize(size_t(f->pos) + size_t(n));
    memcpy(f->d.data() + f->pos, b, size_t(n));
    f->pos += toff_t(n);
    return n;
}
toff_t memSeek(thandle_t h, toff_t off, int whence)
{
    MemFile *f = static_cast<MemFile *>(h);
    f->pos = whence == SEEK_SET ? off : whence == SEEK_CUR ? f->pos + off : f->d.size() + off;
    return f->pos;
}
// The bytes belong to the caller's MemFile and outlive the handle, so a file written here can be
// reopened for reading.
int memClose(thandle_t) { return 0; }
toff_t memSize(thandle_t h) { return static_cast<MemFile *>(h)->d.size(); }
// Returning 0 tells libtiff that mapping is not available, so it reads through memRead.
int memMap(thandle_t, void **, toff_t *) { return 0; }
void memUnmap(thandle_t, void *, toff_t) {}

TIFF *memOpen(MemFile &f, const char *mode)
{
    // Only the position is reset; the contents stay, and tiffEncode clears them itself before
    // writing. The handle keeps a pointer to f, which must outlive it.
    f.pos = 0;
    return TIFFClientOpen("mem", mode, &f, memRead, memWrite, memSeek, memClose, memSize, memMap, memUnmap);
}

void tiffTags(TIFF *t, const Page &p, uint32_t coding, uint32_t resCode)
{
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(p.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(p.lines));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    // Matches the packed bitmap, where a set bit is black.
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // The whole page is one strip, which is why strip 0 is the only one written or read.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(p.lines));
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, float(FFGetHorizontalPixelResolution(resCode)));
    TIFFSetField(t, TIFFTAG_YRESOLUTION, float(FFGetVerticalPixelResolution(resCode)));
    TIFFSetField(t, TIFFTAG_COMPRESSION, coding == FF_CODING_MMR ? COMPRESSION_CCITTFAX4 : COMPRESSION_CCITTFAX3);
    // This tag belongs to the Group 3 codec, so it can be set only after the compression has been
    // chosen.
    if (coding != FF_CODING_MMR)
        TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, coding == FF_CODING_MR ? GROUP3OPT_2DENCODING : 0);
}

size_t tiffEncode(const Page &p, uint32_t coding, uint32_t resCode, MemFile &f)
{
    f.d.clear();
    TIFF *t = memOpen(f, "w");
    tiffTags(t, p, coding, resCode);
    TIFFWriteEncodedStrip(t, 0, const_cast<uint8_t *>(p.packed.data()), tmsize_t(p.packed.size()));
    // The size of the coded strip alone, without the file's header and directory. It has to be
    // read before the handle is closed.
    size_t coded = size_t(TIFFRawStripSize(t, 0));
    TIFFClose(t);
    return coded;
}

// ---- benchmarks ------------------------------------------------------------------

const char *codingName(uint32_t c) { return c == 0 ? "mh" : c == 1 ? "mr" : "mmr"; }

void BM_OursEncode(benchmark::State &st)
{
    const PageSpec &s = kPages[st.range(0)];
    uint32_t coding = uint32_t(st.range(1));
    // Width 1728 gives form 1 and 5184 gives form 2. BM_OursDecode makes the same choice.
    uint32_t form = s.width > 4864 ? 2 : 1;
    RunLines lines = runLines(page(int(st.range(0))), form);
    std::vector<uint8_t> out(1 << 16);
    std::vector<FFBuffer> recs(lines.units.size());
    size_t bytes = 0;
    for (auto _ : st)
        bytes += oursEncode(s, lines, coding, out, recs);
    st.SetBytesProcessed(int64_t(bytes));
}

void BM_LibtiffEncode(benchmark::State &st)
{
    const PageSpec &s = kPages[st.range(0)];
    uint32_t coding = uint32_t(st.range(1));
    // The pages are made on first use: not in the timing.
    const Page &pg = page(int(st.range(0)));
    // Kept across iterations so that the vector's capacity is reused.
    MemFile f;
    size_t bytes = 0;
    for (auto _ : st)
        bytes += tiffEncode(pg, coding, s.resCode, f);
    st.SetBytesProcessed(int64_t(bytes));
}

void BM_OursDecode(benchmark::State &st)
{
    const PageSpec &s = kPages[st.range(0)];
    uint32_t coding = uint32_t(st.range(1));
    uint32_t form = s.width > 4864 ? 2 : 1;
    // libtiff's coding of the page, the same data both decoders read
    std::vector<uint8_t> whole;
    {
        MemFile f;
        tiffEncode(page(int(st.range(0))), coding, s.resCode, f);
        TIFF *t = memOpen(f, "r");
        tmsize_t n = TIFFRawStripSize(t, 0);
        whole.resize(size_t(n));
        // Reads the strip still coded and without the file around it, which is what our decoder
        // takes.
        TIFFReadRawStrip(t, 0, whole.data(), n);
        TIFFClose(t);
    }
    size_t bytes = 0;
    uint32_t lineCount = 0;
    for (auto _ : st) {
        lineCount = oursDecode(s, coding, form, whole);
        bytes += whole.size();
    }
    // Compares the line count of the last pass with the page's.
    if (lineCount != uint32_t(s.lines))
        st.SkipWithError("the decoder lost lines");
    st.SetBytesProcessed(int64_t(bytes));
}

void BM_LibtiffDecode(benchmark::State &st)
{
    const PageSpec &s = kPages[st.range(0)];
    uint32_t coding = uint32_t(st.range(1));
    MemFile f;
    size_t coded = tiffEncode(page(int(st.range(0))), coding, s.resCode, f);
    std::vector<uint8_t> pixels(size_t(s.width / 8) * size_t(s.lines));
    size_t bytes = 0;
    for (auto _ : st) {
        // Opening is part of the timed work, so reading the directory counts towards libtiff's
        // decoding time.
        TIFF *t = memOpen(f, "r");
        TIFFReadEncodedStrip(t, 0, pixels.data(), tmsize_t(pixels.size()));
        TIFFClose(t);
        bytes += coded;
    }
    st.SetBytesProcessed(int64_t(bytes));
}

// Gives each benchmark six runs whose names end in /page/coding, such as BM_OursEncode/1/2 for the
// wide page in MMR. main rebuilds these names to find the pairs.
void args(benchmark::internal::Benchmark *b)
{
    for (int p = 0; p < 2; p++)
        for (int c = 0; c < 3; c++)
            b->Args({p, c});
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_OursEncode)->Apply(args);
BENCHMARK(BM_LibtiffEncode)->Apply(args);
BENCHMARK(BM_OursDecode)->Apply(args);
BENCHMARK(BM_LibtiffDecode)->Apply(args);

} // namespace

// After the runs, each pair as MB/s of coded data per CPU second and the
// ratio ours / libtiff (rows "ours_over_libtiff/<page>/<coding>/<way>").
int main(int argc, char **argv)
{
    TIFFSetWarningHandler(nullptr);
    return pyrn::bench::run_with_figures(argc, argv, [](const pyrn::bench::Measured &m, pyrn::bench::Figures &f) {
        f.say("MB/s of coded data per CPU second. Our coders take and give run lengths (the formatter's\n"
              "run buffers: the encoder reads runs, the decoder writes them); libtiff's coder converts to and\n"
              "from pixels (it encodes a packed bitmap and decodes into one), as the page is held in each.\n");
        f.say("%-8s %-6s %-8s %12s %12s %8s\n", "page", "coding", "way", "ours MB/s", "libtiff MB/s", "ratio");
        for (int p = 0; p < 2; p++)
            for (int c = 0; c < 3; c++)
                for (const char *way : {"Encode", "Decode"}) {
                    std::string suffix = "/" + std::to_string(p) + "/" + std::to_string(c);
                    pyrn::bench::Ratio r;
                    // A pair without a ratio gets no line and no row, and the table goes on with
                    // the next.
                    if (!m.ratio(std::string("BM_Ours") + way + suffix, std::string("BM_Libtiff") + way + suffix,
                                 "bytes_per_second", &r))
                        continue;
                    // MB here means 10^6 bytes.
                    f.say("%-8s %-6s %-8s %12.1f %12.1f %8.2f%s\n", kPages[p].name, codingName(uint32_t(c)), way,
                          r.ours / 1e6, r.theirs / 1e6, r.ratio, r.range().c_str());
                    auto counters = r.counters();
                    counters.push_back({"ours_bytes_per_second", r.ours});
                    counters.push_back({"libtiff_bytes_per_second", r.theirs});
                    f.row(std::string("ours_over_libtiff/") + kPages[p].name + "/" + codingName(uint32_t(c)) + "/" +
                              way,
                          counters);
                }
    });
}
