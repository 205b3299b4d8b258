// What the line's speech operations share: the coding tables with the line
// capability each coding needs, the capability check of a play or record,
// the G.711 µ-law tables of the wave operations, and the small packet
// helpers of the speech facility.
#ifndef PYRN_VOICE_SPEECH_LINE_H
#define PYRN_VOICE_SPEECH_LINE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tovk_speech.h"

namespace pyrn::voice {

// One row of a coding table: the capability bit a coding needs and its
// name as traced; cap < 0 marks an empty row.
struct CodingRow {
    int cap;
    const char *name;
};

constexpr std::size_t kPlayCodingRows = 31;    // codes 0 to 30, 18 to 29 empty
constexpr std::size_t kRecordCodingRows = 18;  // codes 0 to 17
extern const CodingRow kPlayCodings[kPlayCodingRows];
extern const CodingRow kRecordCodings[kRecordCodingRows];

// Capabilities the speech operations test besides the codings'.
constexpr int kCapSpeechPlay = 43;
constexpr int kCapSpeechRecord = 44;
constexpr int kCapSpeechLinear = 46;
constexpr int kCapSpeechFormatTags = 79;  // PLAY_FORMAT / RECORD_FORMAT in place of FORMAT
constexpr int kCapSpeechSummation = 94;

// The coding of a play or record: 6 is handled as 1.
inline uint32_t effective_coding(uint32_t coding) { return coding == SPEECH_CODING_VOX_ADPCM ? 1u : coding; }

// Whether the line may play (record false) or record the coding: false
// with res (2, 3) and the trace of the missing row or capability.
bool coding_capable(LINE_STRUCT *line, uint32_t coding, bool record, RES *res);

// G.711 µ-law (ITU-T G.711 table 2a) on 14-bit linear values, as the
// board's speech coders take them. mucomp[v + 8191] is the complement of
// the code of v (-8191 to 8191); v = 0 gives code 0x7F (negative zero).
// muexp[~c] is the 14-bit value of code c; code 0xFF gives +2, not 0.
constexpr std::size_t kMucompSize = 16383;
constexpr std::size_t kMuexpSize = 256;
const uint8_t *mucomp();
const int16_t *muexp();
inline uint8_t linear_to_mulaw(int v)
{
    if (v < -8191)
        v = -8191;
    if (v > 8191)
        v = 8191;
    return static_cast<uint8_t>(~mucomp()[v + 8191]);
}
inline int16_t mulaw_to_linear(uint8_t c) { return muexp()[static_cast<uint8_t>(~c)]; }

// Speech state of the line kept in its working space: the AGC setting of
// the current play format (255 none) and the record's total time in ms.
inline uint8_t play_agc(const LINE_STRUCT *line) { return line->ws_4804[0]; }
inline void set_play_agc(LINE_STRUCT *line, uint8_t v) { line->ws_4804[0] = v; }
inline uint32_t record_timeout(const LINE_STRUCT *line)
{
    uint32_t v;
    std::memcpy(&v, line->ws_2784, sizeof(v));
    return v;
}
inline void set_record_timeout(LINE_STRUCT *line, uint32_t v) { std::memcpy(line->ws_2784, &v, sizeof(v)); }

constexpr int32_t kCurModeRecording = 2;
constexpr int32_t kCurModePlaying = 3;
constexpr int32_t kCurModeIdle = 255;
constexpr uint32_t kWaitConfigured = 0xFFFFFFFFu;  // a packet wait of the line's own length

// The packet timeout of the block, or the line's own when it is 0.
inline uint32_t packet_timeout(const args_speech *args)
{
    return args->pkt_timeout != 0 ? args->pkt_timeout : kWaitConfigured;
}

constexpr uint32_t kPlayPieceSize = 8048;  // file and wave plays hand the board pieces of this size

}  // namespace pyrn::voice

#endif
