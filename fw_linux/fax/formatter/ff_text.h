// Texts of the formatter: header and footer texts with their format letters,
// the text height, the ASCII text coder, and the font manager with its eight
// font slots (slot 7 the built-in font), the font download format and the
// glyph runs fonts are drawn from.
#ifndef FF_TEXT_H
#define FF_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include "ff_coder.h"
#include "ff_misc_coders.h"

extern "C" {

#define FF_TEXT_MAX 1023
#define FF_FONT_CHANGES 64
// Blank lines a header or footer may ask for above, and below, its text:
// the longest page, 1614 lines of resolution code 0 at the 12 lines each of
// the finest resolution.
#define FF_TEXT_BLANK_MAX (1614 * 12)
#define FF_FONT_SLOTS 8
#define FF_BUILTIN_SLOT 7
#define FF_FONT_BLOCK_BYTES 4096
#define FF_FONT_RAW_BLOCKS 16

// What expanding a header or footer text found besides its characters.
struct FFParseResult {
    uint32_t blankAbove;
    uint32_t blankBelow;
    uint32_t fonts[FF_FONT_CHANGES];
    uint32_t positions[FF_FONT_CHANGES];
    uint32_t count;
};

// Text parameters of a text stage: font number, right and left margins
// (tenths of an inch), blank lines after each text line, end-of-text
// character (0: a NUL ends the text) and the font changes of a header or
// footer (none for ASCII pages).
struct FFTextFormat {
    uint32_t font;
    uint32_t rightMargin;
    uint32_t leftMargin;
    uint32_t lineSpacing;
    uint32_t eotChar;
    const FFParseResult *fontMap;
};

// Expands a header or footer text: the format letters of the date and time
// (UTC plus tzOffsetMs, on the board's wall clock), the page value, font
// changes and blank lines. `text` is the stored source: a page-number reset
// in it is overwritten with zeros so that it applies once. Answers 0, or 1
// when an argument is missing or nothing was written.
int FFParseHeaderFooterString(char *text, uint32_t *pageValue, char *expanded, FFParseResult *result,
                              int32_t tzOffsetMs);

// A font slot. Characters are kept as glyph runs: per row the runs from the
// left, alternately white and black starting with white, one byte each
// (bits 0..6 the length, bit 7 on the row's last run).
struct FFFontSlot {
    uint32_t type;
    uint32_t widthMode;
    uint32_t headerForm; // 1 short, 2 long
    uint32_t headerLength;
    uint32_t count;
    uint32_t firstChar;
    uint32_t width;
    uint32_t height;
    uint32_t resCode;
    uint16_t widths[256];
    uint8_t *glyphBlocks[256];
    uint32_t glyphBlockCount;
    uint8_t blockOf[256];
    uint16_t offsetOf[256];
    uint32_t state; // 0 none, 1 header, 2 bitmap, 3 bitmap complete, 4 ready
    uint32_t headerBytes;
    uint8_t *raw[FF_FONT_RAW_BLOCKS];
    uint32_t rawCount;
    uint32_t rawPos;
    uint8_t header[13]; // the header bytes that are read
};

// Font download answers.
enum FFFontAnswer : int {
    FF_FONT_READY = 1,
    FF_FONT_NO_MEMORY = 2,
    FF_FONT_NOT_LOADING = 3,
    FF_FONT_MORE = 4,
};

int FFFontManagerInit(FFMemPool *pool);
FFFontSlot *FFFontManagerGetFont(uint32_t number);
uint32_t FFFontManagerGetSlot(uint32_t number);
FFFontSlot *FFFontManagerSlot(uint32_t slot);
void FFFontManagerGetMemStats(uint32_t *total, uint32_t *freeBytes);
void FFFontBeginDownload(uint32_t slot, uint32_t type);
int FFFontDownloadData(uint32_t slot, const uint8_t *bytes, uint32_t count);
// Ends a download whose last answer was downloadState: 0 when the font is
// ready, else 1 (memory or a refused font) or 3 (ended short). A slot left
// without a font is emptied; slot 7 gets the built-in font again.
uint32_t FFFontEndDownload(uint32_t slot, uint32_t downloadState);
const uint8_t *FFFontGetGlyphData(const FFFontSlot *font, uint32_t ch);
void ffFontReleaseResources(uint32_t slot);
extern const uint8_t kFFBuiltinFont[];
extern const uint32_t kFFBuiltinFontSize;

// Output lines the text takes, -1 when a font of it is missing.
int32_t FFAsciiCalcTextHeight(const char *text, const FFTextFormat *tf, uint32_t outRes, uint32_t outWidthCode,
                              const FFParseResult *pr);

// The ASCII text coder (coding 4 to 10); the block's extra pointer is its
// FFTextFormat.
void FFAsciiCoderInit(void *state, uint32_t badLineTreat);
void FFAsciiCoderProcess(void *state, FFCoderBlock *block);
bool FFAsciiCoderModuleInit(uint32_t size);

} // extern "C"

#endif
