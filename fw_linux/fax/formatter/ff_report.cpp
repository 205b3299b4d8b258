// Coder reports: the formatter's and its coders' warnings and errors, sent
// to the fax facility as formatter reports of kind 8. The message carries
// the index of a constant text of the table below (in two 16-bit halves)
// and two arguments cut to 16 bits; the fax facility turns the index back
// into the text with FFReportTextOf.
#include <atomic>
#include <cstring>
#include <iterator>

#include "ff_channel.h"
#include "ff_coder.h"
#include "oss.h"

namespace {

const char *const kTexts[] = {
    "T*DecError: Empty ePixelRequestCompleted return happened between Modes %d and %d", // FFR_DEC_EMPTY_COMPLETE
    "T*DecWarning: AddRun %d @ pos %d detected, recovering",                             // FFR_DEC_ADDRUN
    "T*2dDecWarning: Bad 2D runlength %d, state %d",                                     // FFR_DEC_BAD_2D
    "T*DecWarning: BadLine %d, Length %d ",                                               // FFR_DEC_BADLINE
    "T*DecWarning: BadLine %d, Length %d: DroppedLine",                                   // FFR_DEC_DROPPED
    "T*DecWarning: BadLine %d, Length %d: RepeatedLast",                                  // FFR_DEC_REPEATED
    "T*DecWarning: BadLine %d, Length %d: RepairingCurrent",                              // FFR_DEC_REPAIRING
    "T*DecError: eOutofOutputSpace being sent from Decoder! %d %d",                       // FFR_DEC_OUT_OF_SPACE
    "T*DecError: Line before %d was empty!",                                              // FFR_DEC_LINE_BEFORE_EMPTY
    "T*EncError: Ran long and out of input at %d pixels at index %d",                     // FFR_ENC_RAN_LONG
    "T*EncError: RLE input short: PixelsProcessed %d < width %d",                         // FFR_ENC_INPUT_SHORT
    "T*EncError1: Tref RLE code %d at index %d",                                          // FFR_ENC_TREF1
    "T*EncError2: Tref RLE code Position %d",                                             // FFR_ENC_TREF2
    "T*EncError: RLE input long, Run %d + PixelsProcessed %d",                            // FFR_ENC_INPUT_LONG
    "T*EncError: CompleteLine %d is long at %d",                                          // FFR_ENC_COMPLETE_LONG
    "Bad FF taskIndex %d %d",                                                             // FFR_BAD_TASK_INDEX
    "Running off the end, pNext x%x %x",                                                  // FFR_BUFFER_RUNOFF
    "T*ACError(B): Font does not contain character '%c' replacing with blank",            // FFR_ASCII_NO_CHAR
};
static_assert(std::size(kTexts) == FFR_TEXT_COUNT, "one text per report");

// Per formatter channel: the report level (0 to 3) and the bound fax
// channel, as the channel records set them when a channel is acquired.
constexpr uint32_t kChannels = 128;
std::atomic<uint8_t> g_level[kChannels];
std::atomic<uint8_t> g_faxChannel[kChannels];



} // namespace

extern "C" {

const char *FFReportTextOf(uint32_t id) { return id < std::size(kTexts) ? kTexts[id] : nullptr; }

void FFReportSetChannel(uint32_t ffIndex, uint32_t faxChannel, uint32_t level)
{
    if (ffIndex >= kChannels)
        return;
    g_faxChannel[ffIndex].store(uint8_t(faxChannel), std::memory_order_relaxed);
    g_level[ffIndex].store(uint8_t(level), std::memory_order_relaxed);
}

void CoderReport2(uint32_t ffIndex, uint32_t queue, uint32_t level, uint32_t text, uint32_t a, uint32_t b)
{
    if (ffIndex >= kChannels || text >= FFR_TEXT_COUNT || queue == 0)
        return;
    if (level > g_level[ffIndex].load(std::memory_order_relaxed))
        return;
    uint16_t args[4] = {uint16_t(text & 0xFFFF), uint16_t(text >> 16), uint16_t(a), uint16_t(b)};
    FFReport(queue, g_faxChannel[ffIndex].load(std::memory_order_relaxed), 8, args, 4);
}

void CoderReport1(const FFReportContext *ctx, uint32_t level, uint32_t text, uint32_t a, uint32_t b)
{
    if (ctx)
        CoderReport2(ctx->ffIndex, ctx->queue, level, text, a, b);
}

void CoderReport(const FFCoderBlock *block, uint32_t level, uint32_t text, uint32_t a, uint32_t b)
{
    if (block)
        CoderReport1(block->report, level, text, a, b);
}

} // extern "C"
