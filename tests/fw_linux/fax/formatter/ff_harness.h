// Test harness of the formatter's coders: pages as bitmaps, lines as runs,
// and drivers that run an encoder or decoder stage the way the scheduler
// does (one call at a time, buffers given and released), with the page
// buffers of a pool of seven.
#ifndef FF_HARNESS_H
#define FF_HARNESS_H

#include <cstdint>
#include <string>
#include <vector>

#include "ff_coder.h"

namespace fftest {

// A page: rows of pixels, 1 black.
struct Page {
    int width = 0;
    std::vector<std::vector<uint8_t>> rows;
};

enum class Pattern { White, Black, Gray50, Checker, Text, Diagonals, Random };
Page makePage(Pattern p, int width, int lines, uint32_t seed = 1);
const char *patternName(Pattern p);

// Runs of a row, alternating from white (first white run may be 0).
std::vector<int> rowRuns(const std::vector<uint8_t> &row);
std::vector<uint8_t> runsRow(const std::vector<int> &runs, int width);

// A pool of seven page buffers, as a scheduler block has, each of
// `lineBytes` bytes (a scheduler block's are FF_PAGE_BUFFER_BYTES) and
// followed by guard bytes that no coder may touch.
struct Pool {
    explicit Pool(uint32_t lineBytes = FF_PAGE_BUFFER_BYTES);
    static constexpr uint32_t kGuard = 64;
    static constexpr uint8_t kGuardByte = 0xA5;
    FFBuffer records[7];
    std::vector<uint8_t> store;
    uint32_t lineBytes;
    FFBuffer *head = nullptr;
    int freeCount() const;
    bool guardsIntact() const;
};

// Width and resolution codes for a width in pixels.
void codesForWidth(int width, uint32_t *widthCode, uint32_t *resCode);

struct EncodeOptions {
    uint32_t coding = FF_CODING_MH;
    uint32_t resCode = 1; // used when width gives none
    bool alignEol = false;
    bool lsbFirst = false;
    uint32_t form = 1;          // 1 run-length, 2 mixed
    uint32_t outBufferBytes = 4096;
    // Where each line starts in its input buffer: units before it hold
    // another line's runs, as in a buffer a writer filled from that unit.
    uint32_t firstUnit = 0;
};

struct EncodeResult {
    std::vector<uint8_t> data;
    uint32_t bits = 0; // exact bits of the page
    uint32_t lines = 0;
    uint32_t eols = 0;
    int buffers = 0;
    int poolFreeAfter = 0;
};

// Runs the encoder over the page's rows, one line per input buffer.
EncodeResult encodePage(const Page &page, const EncodeOptions &o);
// Same with lines given as runs (which may be short, long or odd).
EncodeResult encodeRuns(const std::vector<std::vector<int>> &lines, int width, const EncodeOptions &o);

struct DecodeOptions {
    uint32_t coding = FF_CODING_MH;
    uint32_t resCode = 1;
    bool lsbFirst = false;
    uint32_t form = 1;
    uint32_t treat = 0;
    size_t chunk = 0; // input buffer size in bytes; 0: all at once
    uint32_t lineBytes = FF_PAGE_BUFFER_BYTES; // the pool's page buffers
};

struct DecodeResult {
    std::vector<std::vector<int>> lines; // runs of each line as given
    // The bytes of each line's units as given, with the unit after them.
    std::vector<std::vector<uint8_t>> units;
    uint32_t badLines = 0;
    uint32_t longestBurst = 0;
    uint32_t lineCount = 0;
    uint32_t endOfPage = 0;
    uint16_t histogram[49] = {};
    int calls = 0;
    int poolFreeAfter = 0;
    bool ended = false; // the decoder reached the end of the page
};

// Runs the decoder over coded data of `bits` bits (0: all bytes).
DecodeResult decodePage(const std::vector<uint8_t> &data, int width, const DecodeOptions &o, uint32_t bits = 0);

// Lines of runs back to rows.
std::vector<std::vector<uint8_t>> linesRows(const std::vector<std::vector<int>> &lines, int width);

// A bit string ("0" and "1", first bit first) as bytes, the last one
// padded with zeros.
std::vector<uint8_t> bitBytes(const std::string &bits);
// The T.4 code words of a run of `n` pixels: make-up codes (the 2560 one
// repeated for longer runs) and a terminating code.
std::string t4RunCode(int black, long n);
// A hand-made MR (K > 1) or MMR page of three lines whose second is a pass
// mode that reaches the line's end, as the bits of the coded page (its
// EOLs, or the end of an MMR block). The first line: white to b1, black
// to the end (`afterBlack` false: the pass is the line's only code and the
// line white), or white, black and white to the end (`afterBlack` true:
// V0 to black first, so the pass carries a black run to the end). The
// third line is V0 codes that repeat the second. `runs` gets the runs of
// the three lines (from white).
std::string passToLineEndPage(uint32_t coding, int width, bool afterBlack, std::vector<std::vector<int>> *runs);

// Reads the runs of a line from a run buffer through a handler, joining
// pieces of one colour.
std::vector<int> readLine(const IntBufHandler *h, const void *data, int units);

// One page being decoded a call at a time, as a channel of the formatter
// task decodes it between the other channels' calls: input in pieces of
// `chunkBytes`, each completed line read back and its buffer released.
struct Decoding {
    Pool pool;
    std::vector<uint8_t> data;
    int width;
    const IntBufHandler *h;
    FFStream in = {}, out = {};
    FFBuffer ib = {};
    FFCoderBlock blk = {};
    alignas(16) uint8_t state[FF_CODER_STATE_SIZE] = {};
    size_t off = 0, chunk;
    std::vector<std::vector<int>> lines;
    bool done = false;

    Decoding(const std::vector<uint8_t> &coded, int w, uint32_t coding, uint32_t form, size_t chunkBytes);
    Decoding(const Decoding &) = delete;
    Decoding &operator=(const Decoding &) = delete;
    // One call of the decoder.
    void step();

  private:
    void give();
};

} // namespace fftest

#endif
