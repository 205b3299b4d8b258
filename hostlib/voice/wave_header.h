// RIFF WAVE headers as the wave player reads them and the wave recorder
// writes them.
#ifndef PYRN_VOICE_WAVE_HEADER_H
#define PYRN_VOICE_WAVE_HEADER_H

#include <cstdint>
#include <cstdio>

namespace pyrn::voice {

// WAVE format tags.
constexpr uint16_t kWavePcm = 1;
constexpr uint16_t kWaveAlaw = 6;
constexpr uint16_t kWaveMulaw = 7;

// What the header reader found: the file's format and what the play hands
// to the board.
struct WaveDesc {
    uint16_t format = kWaveMulaw;
    uint32_t data_len = 0;        // bytes of the data chunk as stated
    uint16_t channels = 1;
    uint16_t bytes_per_sample = 1;
    uint32_t decimation = 0;      // 0 for 8000 Hz, 1 for 11025, 2 for 22050, 4 for 44100
    int error = 0;                // 2: the header is refused
    uint32_t sample_count = 0;    // items of the current piece
    uint32_t coding = 2, rate_code = 1, bits_code = 3, afe_code = 0;
};

// Reads the header from the file's current position up to the start of
// the data chunk's samples. false (desc.error 2, the reason traced) when
// it is refused.
bool read_the_header(WaveDesc *desc, std::FILE *f);

// The 58-byte header of a recorded file in its four pieces (8, 30, 12 and
// 8 bytes). coding 2, 3 or 4; sample_rate 8000 or 11025; bits 8 or 16;
// data_bytes without the pad byte; counts false: the three counts are 0
// (the header of a record under way). Returns false for another coding.
constexpr std::size_t kWaveHeaderSize = 58;
bool init_wavehd(unsigned char out[kWaveHeaderSize], uint32_t coding, uint32_t sample_rate, uint32_t bits,
                 uint32_t data_bytes, bool counts);

}  // namespace pyrn::voice

#endif
