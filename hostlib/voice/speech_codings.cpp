// The speech codings a play or record may ask for, the line capability
// each needs, and the board's speech-format number of (coding, rate code,
// sample-size code). The rate and size codes are the board's; the host
// knows only rate 1 (8000 Hz), rate 8 (11025 Hz), size 3 (8 bits) and size
// 5 (16 bits).
#include <iterator>

#include "speech_line.h"
#include "tovk_debug.h"
#include "tovk_os.h"

namespace pyrn::voice {

#define PYRN_SPEECH_CODING_ROWS \
    {47, "CAP_SPEECH_CVSD"},          /* 0 CVSD */ \
    {48, "CAP_SPEECH_ADPCM"},         /* 1 ADPCM */ \
    {49, "CAP_SPEECH_UPCM"},          /* 2 µ-law PCM */ \
    {51, "CAP_SPEECH_APCM"},          /* 3 A-law PCM */ \
    {46, "CAP_SPEECH_LINEAR"},        /* 4 linear PCM */ \
    {52, "CAP_SPEECH_SUBBAND"},       /* 5 sub-band coding */ \
    {50, "CAP_SPEECH_VOX_ADPCM"},     /* 6 never consulted: played as 1 */ \
    {53, "CAP_SPEECH_G723_1"},        /* 7 */ \
    {54, "CAP_SPEECH_G729_A"},        /* 8 */ \
    {55, "CAP_SPEECH_VOCODER_7300"},  /* 9 */ \
    {56, "CAP_SPEECH_VOCODER_9600"},  /* 10 */ \
    {57, "CAP_SPEECH_DUVE_ADPCM"},    /* 11 */ \
    {58, "CAP_SPEECH_WAV49_GSM"},     /* 12 */ \
    {59, "CAP_SPEECH_DVI_ADPCM"},     /* 13 IMA/DVI ADPCM */ \
    {60, "CAP_SPEECH_GSM_610"},       /* 14 */ \
    {61, "CAP_SPEECH_GSM_660"},       /* 15 */ \
    {62, "CAP_SPEECH_RAWDATA"},       /* 16 */ \
    {63, "CAP_SPEECH_G726"}           /* 17 */

const CodingRow kPlayCodings[kPlayCodingRows] = {
    PYRN_SPEECH_CODING_ROWS,
    {-1, nullptr}, {-1, nullptr}, {-1, nullptr}, {-1, nullptr}, {-1, nullptr}, {-1, nullptr},  // 18-23
    {-1, nullptr}, {-1, nullptr}, {-1, nullptr}, {-1, nullptr}, {-1, nullptr}, {-1, nullptr},  // 24-29
    {64, "CAP_CNID_FSK"},  // 30 caller-ID FSK
};
const CodingRow kRecordCodings[kRecordCodingRows] = {PYRN_SPEECH_CODING_ROWS};
#undef PYRN_SPEECH_CODING_ROWS

bool coding_capable(LINE_STRUCT *line, uint32_t coding, bool record, RES *res)
{
    const CodingRow *rows = record ? kRecordCodings : kPlayCodings;
    const std::size_t n = record ? kRecordCodingRows : kPlayCodingRows;
    if (coding >= n || rows[coding].cap < 0) {
        _tovk_debug(line, TOVK_DBG_ERROR, "Capability for speech coding_fmt %u not found.", coding);
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BOARDCAPABILITY);
        return false;
    }
    return line_has_cap_int(line, rows[coding].cap, rows[coding].name, res) != 0;
}

namespace {

constexpr int kAny = -1;

// (coding, rate code, bits code) -> board format; kAny matches any code.
struct FormatRow {
    uint8_t coding;
    int rate;
    int bits;
    uint8_t format;
};

constexpr FormatRow kFormats[] = {
    {1, 0, 2, 2},        {1, 1, 2, 1},                          // ADPCM (and 6)
    {2, 0, 3, 3},        {2, 1, 3, 0},        {2, 8, 3, 15},    // µ-law
    {3, 0, 3, 9},        {3, 1, 3, 8},        {3, 8, 3, 16},    // A-law
    {4, 1, 5, 24},                                              // linear 16-bit 8 kHz
    {7, 9, kAny, 17},    {7, 10, kAny, 18},                     // G.723.1 6.3 / 5.3
    {8, kAny, kAny, 5},                                         // G.729A
    {9, kAny, kAny, 6},  {10, kAny, kAny, 7},                   // the 7300 and 9600 vocoders
    {11, 0, 2, 11},      {11, 1, 2, 10},                        // the 11's ADPCM
    {12, kAny, kAny, 12},                                       // GSM in WAVE framing
    {13, 0, 2, 14},      {13, 1, 2, 13},                        // DVI ADPCM
    {14, 11, kAny, 22},  {15, 12, kAny, 23},                    // GSM 06.10, 06.60
    {16, kAny, kAny, 21},                                       // raw data
    {17, 1, 1, 28},      {17, 1, 2, 27},      {17, 1, 7, 29},  {17, 1, 8, 26},  // G.726
    {30, kAny, kAny, 25},                                       // caller-ID FSK
};

}  // namespace

}  // namespace pyrn::voice

extern "C" uint32_t tovk_speech_board_format(uint32_t coding, uint32_t rate, uint32_t bits)
{
    coding = pyrn::voice::effective_coding(coding);
    for (const pyrn::voice::FormatRow &r : pyrn::voice::kFormats)
        if (r.coding == coding && (r.rate == pyrn::voice::kAny || uint32_t(r.rate) == rate) &&
            (r.bits == pyrn::voice::kAny || uint32_t(r.bits) == bits))
            return r.format;
    return SPEECH_NO_FORMAT;
}

// Applications of interface 21 and earlier pass the block without the
// summation fields and the packet timeout (196 bytes).
extern "C" const tovk_compat_entry args_speech_compat_info[] = {
    {104800, 196, nullptr, nullptr},
    {2205100, 212, nullptr, nullptr},
    {0, 0, nullptr, nullptr},
};
