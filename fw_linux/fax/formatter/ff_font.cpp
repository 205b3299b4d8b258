// The font manager: eight font slots, slot 7 holding the built-in font from
// the start. A font arrives in the download format (a short or long header,
// then the bitmap, byte (row * B + column) * N + character), is stored in
// raw blocks of the font memory pool and, once complete, turned into glyph
// runs so that drawing a text row only concatenates run bytes.
//
// Everything here runs on the formatter task; the slots are shared by all
// channels.
#include <cstring>

#include "ff_text.h"

namespace {

FFFontSlot g_slots[FF_FONT_SLOTS];
FFMemPool *g_pool = nullptr;

constexpr uint32_t kMaxGlyphWidth = 127; // a run byte holds 7 bits

uint32_t bytesPerRow(const FFFontSlot *f) { return (f->width + 7) / 8; }

uint64_t bitmapSize(const FFFontSlot *f) { return uint64_t(f->count) * f->height * bytesPerRow(f); }

uint64_t storedBytes(const FFFontSlot *f)
{
    return f->rawCount == 0 ? 0 : uint64_t(f->rawCount - 1) * FF_FONT_BLOCK_BYTES + f->rawPos;
}

void emptySlot(FFFontSlot *f, uint32_t slot)
{
    ffFontReleaseResources(slot);
    f->state = 0;
    f->count = 0;
}

uint8_t rawByte(const FFFontSlot *f, uint64_t pos)
{
    return f->raw[pos / FF_FONT_BLOCK_BYTES][pos % FF_FONT_BLOCK_BYTES];
}

bool pixel(const FFFontSlot *f, uint32_t ch, uint32_t row, uint32_t x)
{
    uint64_t B = bytesPerRow(f);
    uint64_t pos = (uint64_t(row) * B + x / 8) * f->count + ch;
    return (rawByte(f, pos) >> (7 - x % 8)) & 1;
}

// The glyph runs of one character into out (null: only counted); answers
// the bytes they take.
uint64_t encodeGlyph(const FFFontSlot *f, uint32_t ch, uint8_t *out)
{
    uint64_t n = 0;
    for (uint32_t r = 0; r < f->height; r++) {
        bool black = false;
        uint32_t run = 0;
        for (uint32_t x = 0; x < f->width; x++) {
            bool p = pixel(f, ch, r, x);
            if (p != black) {
                if (out)
                    out[n] = uint8_t(run);
                n++;
                black = p;
                run = 0;
            }
            run++;
        }
        if (out)
            out[n] = uint8_t(run | 0x80);
        n++;
    }
    return n;
}

void readHeader(FFFontSlot *f)
{
    const uint8_t *h = f->header;
    if (f->headerForm == 1) {
        f->count = uint32_t(h[1]) + 1;
        f->firstChar = h[2];
        f->height = h[3];
        f->width = h[4];
        f->resCode = 0;
    } else {
        f->count = (uint32_t(h[4]) << 8 | h[5]) + 1;
        f->firstChar = h[7];
        f->height = uint32_t(h[8]) << 8 | h[9];
        f->width = uint32_t(h[10]) << 8 | h[11];
        f->resCode = h[12];
    }
}

// Builds the glyph runs of every character of the font; false when the
// memory ran out.
bool buildGlyphs(FFFontSlot *f)
{
    uint32_t last = f->firstChar + f->count - 1;
    uint8_t *block = nullptr;
    uint32_t offset = 0;
    for (uint32_t c = 0; c < 256; c++) {
        if (c < f->firstChar || c > last) {
            f->blockOf[c] = 255;
            f->offsetOf[c] = 0xFFFF;
            continue;
        }
        uint64_t size = encodeGlyph(f, c - f->firstChar, nullptr);
        if (size > FF_FONT_BLOCK_BYTES)
            return false; // no block holds this character
        if (!block || offset + size > FF_FONT_BLOCK_BYTES) {
            block = static_cast<uint8_t *>(g_pool ? FFMemManagerAllocSingleBlock(g_pool) : nullptr);
            if (!block || f->glyphBlockCount >= 256)
                return false;
            f->glyphBlocks[f->glyphBlockCount++] = block;
            offset = 0;
        }
        encodeGlyph(f, c - f->firstChar, block + offset);
        f->blockOf[c] = uint8_t(f->glyphBlockCount - 1);
        f->offsetOf[c] = uint16_t(offset);
        offset += uint32_t(size);
    }
    return true;
}

} // namespace

extern "C" {

int FFFontManagerInit(FFMemPool *pool)
{
    g_pool = pool;
    memset(g_slots, 0, sizeof g_slots);
    FFFontBeginDownload(FF_BUILTIN_SLOT, 0);
    return FFFontDownloadData(FF_BUILTIN_SLOT, kFFBuiltinFont, kFFBuiltinFontSize) == FF_FONT_READY ? 0 : -1;
}

FFFontSlot *FFFontManagerSlot(uint32_t slot) { return slot < FF_FONT_SLOTS ? &g_slots[slot] : nullptr; }

FFFontSlot *FFFontManagerGetFont(uint32_t number)
{
    if (number < FF_FONT_SLOTS && g_slots[number].state == 4 && g_slots[number].count > 0)
        return &g_slots[number];
    return &g_slots[FF_BUILTIN_SLOT];
}

uint32_t FFFontManagerGetSlot(uint32_t number) { return number < FF_FONT_SLOTS ? number : FF_BUILTIN_SLOT; }

void FFFontManagerGetMemStats(uint32_t *total, uint32_t *freeBytes)
{
    if (total)
        *total = g_pool ? g_pool->blockSize * g_pool->usable : 0;
    if (freeBytes)
        *freeBytes = g_pool ? g_pool->blockSize * g_pool->freeCount : 0;
}

void ffFontReleaseResources(uint32_t slot)
{
    FFFontSlot *f = FFFontManagerSlot(slot);
    if (!f)
        return;
    for (uint32_t i = 0; i < f->glyphBlockCount; i++)
        if (g_pool)
            FFMemManagerFreeSingleBlock(g_pool, f->glyphBlocks[i]);
    for (uint32_t i = 0; i < f->rawCount; i++)
        if (g_pool)
            FFMemManagerFreeSingleBlock(g_pool, f->raw[i]);
    f->glyphBlockCount = 0;
    f->rawCount = 0;
    f->rawPos = 0;
    memset(f->glyphBlocks, 0, sizeof f->glyphBlocks);
    memset(f->raw, 0, sizeof f->raw);
}

void FFFontBeginDownload(uint32_t slot, uint32_t type)
{
    FFFontSlot *f = FFFontManagerSlot(slot);
    if (!f)
        return;
    ffFontReleaseResources(slot);
    f->type = type;
    f->widthMode = type == 1 ? 2 : 1;
    f->headerForm = f->headerLength = 0;
    f->count = f->firstChar = f->width = f->height = f->resCode = 0;
    memset(f->widths, 0, sizeof f->widths);
    memset(f->blockOf, 0, sizeof f->blockOf);
    memset(f->offsetOf, 0, sizeof f->offsetOf);
    memset(f->header, 0, sizeof f->header);
    f->headerBytes = 0;
    f->state = 1;
}

int FFFontDownloadData(uint32_t slot, const uint8_t *bytes, uint32_t count)
{
    FFFontSlot *f = FFFontManagerSlot(slot);
    if (!f)
        return FF_FONT_NO_MEMORY;
    if (f->state == 0)
        return FF_FONT_NOT_LOADING;
    if (f->type != 0)
        return FF_FONT_MORE; // other font types are never built
    if (f->state == 4)
        return FF_FONT_READY;
    uint32_t i = 0;
    while (f->state == 1 && i < count) {
        uint8_t b = bytes[i++];
        if (f->headerBytes == 0) {
            f->headerForm = b == 0x80 ? 2 : 1;
            f->headerLength = f->headerForm == 1 ? 5 : 15;
        }
        if (f->headerBytes < sizeof f->header)
            f->header[f->headerBytes] = b;
        f->headerBytes++;
        if (f->headerForm == 2 && f->headerBytes == 4)
            f->headerLength = uint32_t(f->header[2]) << 8 | f->header[3];
        if (f->headerBytes == f->headerLength) {
            readHeader(f);
            // A glyph run byte holds 7 bits of width; a font of a resolution
            // the board does not have could not be scaled to any page.
            if (f->width > kMaxGlyphWidth || FFGetHorizontalPixelResolution(f->resCode) == 0) {
                emptySlot(f, slot);
                return FF_FONT_NO_MEMORY;
            }
            f->state = bitmapSize(f) == 0 ? 3 : 2;
        }
    }
    const uint64_t size = bitmapSize(f);
    while (f->state == 2 && i < count) {
        if (f->rawCount == 0 || f->rawPos == FF_FONT_BLOCK_BYTES) {
            uint8_t *blk = nullptr;
            if (f->rawCount < FF_FONT_RAW_BLOCKS && g_pool)
                blk = static_cast<uint8_t *>(FFMemManagerAllocSingleBlock(g_pool));
            if (!blk) {
                emptySlot(f, slot);
                return FF_FONT_NO_MEMORY;
            }
            f->raw[f->rawCount++] = blk;
            f->rawPos = 0;
        }
        uint64_t want = size - storedBytes(f);
        uint32_t room = FF_FONT_BLOCK_BYTES - f->rawPos;
        uint32_t n = count - i;
        if (n > room)
            n = room;
        if (n > want)
            n = uint32_t(want);
        memcpy(f->raw[f->rawCount - 1] + f->rawPos, bytes + i, n);
        f->rawPos += n;
        i += n;
        if (storedBytes(f) >= size)
            f->state = 3; // bytes after the bitmap are ignored
    }
    if (f->state == 3) {
        if (!buildGlyphs(f)) {
            emptySlot(f, slot);
            return FF_FONT_NO_MEMORY;
        }
        f->state = 4;
    }
    return f->state == 4 ? FF_FONT_READY : FF_FONT_MORE;
}

uint32_t FFFontEndDownload(uint32_t slot, uint32_t downloadState)
{
    if (downloadState == FF_FONT_READY)
        return 0;
    FFFontSlot *f = FFFontManagerSlot(FFFontManagerGetSlot(slot));
    uint32_t result = downloadState == FF_FONT_NO_MEMORY ? 1 : 3;
    if (f) {
        f->count = 0;
        if (f == &g_slots[FF_BUILTIN_SLOT]) {
            // The text of every channel falls back on slot 7: it gets the
            // built-in font again, so headers still plan.
            FFFontBeginDownload(FF_BUILTIN_SLOT, 0);
            FFFontDownloadData(FF_BUILTIN_SLOT, kFFBuiltinFont, kFFBuiltinFontSize);
        } else {
            ffFontReleaseResources(FFFontManagerGetSlot(slot));
            f->state = 0;
        }
    }
    return result;
}

const uint8_t *FFFontGetGlyphData(const FFFontSlot *f, uint32_t ch)
{
    if (!f || f->state != 4 || ch > 255 || ch < f->firstChar || ch > f->firstChar + f->count - 1)
        return nullptr;
    if (f->blockOf[ch] == 255 || f->blockOf[ch] >= f->glyphBlockCount)
        return nullptr;
    return f->glyphBlocks[f->blockOf[ch]] + f->offsetOf[ch];
}

} // extern "C"
