// The fax page formatter's coder interface: codings, page buffers, streams,
// the coder block every image coder reads and writes, the run-buffer
// operation table of the two run-buffer forms, the coder table and the
// bit-reversal helpers.
//
// A page travels through a chain of stages. Between stages a page line is a
// line of runs of alternating colour, starting with a white run (of length
// 0 when the line starts black), kept in a run buffer in one of two forms:
//   run-length form: one 16-bit unit per run, the unit after the last 0;
//   mixed form: 32-bit units, either a run unit (bit 0 clear, bit 1 black,
//     bits 2..31 length) or a pixel unit (bit 0 set, bits 1..5 the count n
//     of pixels held, bits 6..31 the pixels, 1 black, oldest at bit 6+n-1).
// Coders reach both forms only through an IntBufHandler.
#ifndef FF_CODER_H
#define FF_CODER_H

#include <stddef.h>
#include <stdint.h>

extern "C" {

// Codings of formatter streams.
enum FFCoding : uint32_t {
    FF_CODING_MH = 0,     // ITU-T T.4 one-dimensional
    FF_CODING_MR = 1,     // ITU-T T.4 two-dimensional
    FF_CODING_MMR = 2,    // ITU-T T.6
    FF_CODING_PCX = 3,    // the board's PCX page form
    FF_CODING_ASCII = 4,  // text
    FF_CODING_PAD = 7,    // blank padding source
    FF_CODING_RUNS = 10,  // lines of runs in run buffers
    FF_CODING_NATIVE = 11 // passed through unchanged
};
#define FF_CODING_COUNT 12

// Status word values a coder leaves after one call of Process.
enum FFCoderStatus : uint32_t {
    ePixelRequestCompleted = 1,
    eOutofInputData = 2,
    eOutofOutputSpace = 4,
    eInputLineDropped = 8,
    eOutputLineDropped = 16,
    eLineRepeated = 32,
    eSectionDone = 64,
    eChainAbort = 128,
};

// Bad-line counts that end a page.
#define FF_BADLINES_MMR_ABANDONED 0xBADFu
#define FF_BADLINES_PCX_REFUSED 0xDEADu

// The size of every stage's coder state area.
#define FF_CODER_STATE_SIZE 2048
// The data area of a page buffer: 4866 run-length units or 2433 mixed units.
#define FF_PAGE_BUFFER_BYTES 9732

// A page buffer (line buffer of a scheduler block, or an external buffer
// pointed at a queue entry).
struct FFBuffer {
    uint8_t *data;
    uint32_t size;      // in bits
    uint32_t fill;      // fill mark in bits
    uint32_t read;      // read mark in bits
    uint32_t firstUnit; // run buffers: index of the line's first unit
    uint32_t unitCount; // run buffers: units its writer stored
    void *entry;        // external buffers: the queue entry they stand for
    uint32_t lockCount;
    FFBuffer *next; // free list
};

// Reader and writer context of a run buffer: unread pixels of the current
// pixel unit (mixed form); unused (0) in the run-length form.
typedef uint32_t IntBufContext;

// The sixteen run-buffer operations, in slot order. "white" arguments are
// nonzero for white; colour results as named.
struct IntBufHandler {
    void (*InitEmptyIntBufContext)(IntBufContext *ctx);
    void (*InitFullIntBufContext)(IntBufContext *ctx, const void *buf);
    int (*PutRunLength)(void *buf, int cursor, int length, int white);
    int (*MoveBack)(IntBufContext *ctx, const void *buf, int index);
    int (*GetRunLength)(const IntBufContext *ctx, const void *buf, int index, int *black);
    int (*GetRunLengthAndAdvance)(IntBufContext *ctx, const void *buf, int *index, int *black);
    int (*GetLastRunLength)(IntBufContext *ctx, const void *buf, int cursor, int *white, int *steppedBack);
    int (*FixLastRunLength)(IntBufContext *ctx, void *buf, int cursor, int length);
    int (*AddToLastRunLength)(IntBufContext *ctx, void *buf, int cursor, int delta);
    int (*DelLastRunLength)(IntBufContext *ctx, void *buf, int cursor);
    int (*GetPrevRunLength)(const IntBufContext *ctx, const void *buf, int index, int k);
    int (*GetCurColor)(const IntBufContext *ctx, const void *buf, int index);
    int (*GetUnitCount)(const IntBufContext *ctx, int cursor);
    void (*MemSet)(void *buf, int byteValue, int units);
    void (*MemCpy)(void *dst, const void *src, int units);
    int (*IsEmpty)(const IntBufContext *ctx, const void *buf, int index);
};

// A stream between stages (or between the formatter and its queues).
struct FFStream {
    uint32_t coding;
    uint32_t bitOrder;  // 1: least significant bit of each byte first
    uint32_t alignEol;  // nonzero: every EOL ends on a byte boundary
    uint32_t widthCode; // 0 A4, 1 B4, 2 A3
    uint32_t resCode;   // resolution code 0..10
    const IntBufHandler *ibh;
    FFBuffer *buffer;        // current buffer, null while none
    uint32_t linesPerBuffer; // lines each buffer of the stream holds
};

// Where a coder's reports go: the formatter channel and the fax facility's
// queue (the first two words of the channel's scheduler block).
struct FFReportContext {
    uint32_t ffIndex;
    uint32_t queue;
};

// The part of a stage that a coder reads and writes.
struct FFCoderBlock {
    FFStream *in;
    uint8_t endOfInput; // the input stream has delivered its last buffer
    uint8_t transmit;
    FFStream *out;
    uint32_t badLineTreat; // 0 repeat last good line, 1 drop, 2 repair
    uint32_t form;         // 1 run-length form, 2 mixed form
    uint32_t status;
    uint32_t badLines;
    uint32_t longestBurst;
    uint32_t curBurst;
    uint16_t histogram[49]; // [n]: bursts of n bad lines (48: longer)
    uint32_t bytesMoved;    // scheduler's count through external buffers
    uint32_t lineCount;
    uint32_t buffersMoved; // scheduler's count of external buffers
    uint32_t eolCount;
    uint32_t endOfPage; // a decoder ended the page early
    FFBuffer **pool;    // head of the stage's free page buffers
    FFReportContext *report;
    void *extra;
};

// A coder entry: one constant record per coder.
struct FFCoder {
    void (*Init)(void *state, uint32_t badLineTreat);
    void (*Process)(void *state, FFCoderBlock *block);
    void (*Close)(void *state, FFCoderBlock *block); // optional
};

// Run-buffer operation tables and the process-wide run-buffer selector
// (0: each stage decides by its form; 1 run-length, but only where the
// form is run-length anyway: chains above 400 dpi stay mixed; 2 mixed).
const IntBufHandler *GetAccessPointerRle(void);
const IntBufHandler *GetAccessPointerMix(void);
const IntBufHandler *GetIntBufHandler(uint32_t kind);
uint32_t FFWhichIntFormat(void);
void FFSetWhichIntFormat(uint32_t selector);
// The table a coder picks: by the stage's form (1 run-length, anything
// else mixed), the mixed form when the selector forces it.
const IntBufHandler *FFPickIntBufHandler(uint32_t form);

// Bit reversal of the bytes of streams sent least significant bit first.
uint32_t ReverseBitOrder(uint8_t *buffer, uint32_t bits);
uint8_t ReverseOneByte(uint8_t byte);
extern const uint8_t kFFBitReverse[256];

// Resolution and width codes.
uint32_t FFGetHorizontalPixelResolution(uint32_t resCode);
uint32_t FFGetVerticalPixelResolution(uint32_t resCode);
uint32_t FFGetPixelWidth(const FFStream *format);
uint32_t FFPixelWidth(uint32_t widthCode, uint32_t resCode);

// Page buffers of a stage's pool.
void FFBuffMgrInit(FFBuffer **head, FFBuffer *records, int count);
FFBuffer *FFBufferGet(FFBuffer **head);
void FFBufferLock(FFBuffer *buffer);
uint32_t FFBufferRelease(FFBuffer **head, FFBuffer *buffer);

// Coder reports: kind 8 to the fax facility unless the level is above the
// channel's report level. The text is one of the constant report texts,
// named by its index.
enum FFReportText : uint32_t {
    FFR_DEC_EMPTY_COMPLETE,
    FFR_DEC_ADDRUN,
    FFR_DEC_BAD_2D,
    FFR_DEC_BADLINE,
    FFR_DEC_DROPPED,
    FFR_DEC_REPEATED,
    FFR_DEC_REPAIRING,
    FFR_DEC_OUT_OF_SPACE,
    FFR_DEC_LINE_BEFORE_EMPTY,
    FFR_ENC_RAN_LONG,
    FFR_ENC_INPUT_SHORT,
    FFR_ENC_TREF1,
    FFR_ENC_TREF2,
    FFR_ENC_INPUT_LONG,
    FFR_ENC_COMPLETE_LONG,
    FFR_BAD_TASK_INDEX,
    FFR_BUFFER_RUNOFF,
    FFR_ASCII_NO_CHAR,
    FFR_TEXT_COUNT
};
const char *FFReportTextOf(uint32_t id); // null outside the table
void CoderReport2(uint32_t ffIndex, uint32_t queue, uint32_t level, uint32_t text, uint32_t a, uint32_t b);
void CoderReport1(const FFReportContext *ctx, uint32_t level, uint32_t text, uint32_t a, uint32_t b);
void CoderReport(const FFCoderBlock *block, uint32_t level, uint32_t text, uint32_t a, uint32_t b);
// The formatter channel's report level and bound fax channel, as the coder
// reports read them.
void FFReportSetChannel(uint32_t ffIndex, uint32_t faxChannel, uint32_t level);

// The MH/MR/MMR decoder (codings 0, 1, 2 to 10) and encoder (10 to 0, 1, 2).
void vALLM2RLInit(void *state, uint32_t badLineTreat);
void vALLM2RL(void *state, FFCoderBlock *block);
bool bALLM2RLModInit(uint32_t size);
void vRL2ALLMInit(void *state, uint32_t badLineTreat);
void vRL2ALLM(void *state, FFCoderBlock *block);
bool bRL2ALLMModInit(uint32_t size);
// The PCX decoder (3 to 10) and encoder (10 to 3).
void vPCX2RLInit(void *state, uint32_t badLineTreat);
void vPCX2RL(void *state, FFCoderBlock *block);
bool bPCX2RLModInit(uint32_t size);
void vRL2PCXInit(void *state, uint32_t badLineTreat);
void vRL2PCX(void *state, FFCoderBlock *block);
bool bRL2PCXModInit(uint32_t size);

} // extern "C"

#endif
