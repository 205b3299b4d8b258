// RIFF WAVE headers (the Multimedia Programming Interface's RIFF form
// "WAVE": a "fmt " chunk of the WAVEFORMAT fields, then a "data" chunk).
//
// The reader scans for the four-character codes rather than walking the
// chunk list, as the boards' host libraries always did: it finds "RIFF",
// then "WAVE", then "fmt ", reads the format fields, and scans on for
// "data". A byte that breaks a match restarts it at the first character
// without being tried as that character, so a file that starts "RRIFF" is
// refused. Only mono 8- or 16-bit PCM, A-law or µ-law at 8000, 11025,
// 22050 or 44100 Hz is accepted.
#include "wave_header.h"

#include <cstring>

#include "tovk_os.h"

namespace pyrn::voice {

namespace {

bool scan_for(std::FILE *f, const char *code)
{
    int at = 0;
    for (;;) {
        const int c = std::fgetc(f);
        if (c == EOF)
            return false;
        if (c == static_cast<unsigned char>(code[at])) {
            if (++at == 4)
                return true;
        } else {
            at = 0;
        }
    }
}

uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void put16(unsigned char *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(unsigned char *p, uint32_t v)
{
    put16(p, v);
    put16(p + 2, v >> 16);
}

bool refuse(WaveDesc *d)
{
    d->error = 2;
    return false;
}

}  // namespace

bool read_the_header(WaveDesc *d, std::FILE *f)
{
    if (!scan_for(f, "RIFF") || !scan_for(f, "WAVE") || !scan_for(f, "fmt "))
        return refuse(d);
    unsigned char b[16];
    if (std::fread(b, 1, 4, f) != 4)
        return refuse(d);
    const uint32_t size = le32(b);
    uint16_t bits;
    if (size >= 16) {
        if (std::fread(b, 1, 16, f) != 16)
            return refuse(d);
        bits = le16(b + 14);
    } else if (size == 14) {
        if (std::fread(b, 1, 14, f) != 14)
            return refuse(d);
        bits = 8;
    } else {
        return refuse(d);
    }
    d->format = le16(b);
    d->channels = le16(b + 2);
    const uint32_t rate = le32(b + 4);
    if (d->format != kWavePcm && d->format != kWaveMulaw && d->format != kWaveAlaw) {
        _tovk_debug(nullptr, TOVK_DBG_ERROR, "PlayWave: Unsupported data format %u.", d->format);
        return refuse(d);
    }
    if (d->channels != 1) {
        _tovk_debug(nullptr, TOVK_DBG_ERROR, "PlayWave: Unsupported number of channels %u.", d->channels);
        return refuse(d);
    }
    switch (rate) {
    case 8000: d->decimation = 0; d->rate_code = 1; break;
    case 11025: d->decimation = 1; d->rate_code = 8; break;
    case 22050: d->decimation = 2; d->rate_code = 8; break;
    case 44100: d->decimation = 4; d->rate_code = 8; break;
    default:
        _tovk_debug(nullptr, TOVK_DBG_ERROR, "PlayWave: Unsupported sampling rate.");
        return refuse(d);
    }
    if (bits != 8 && bits != 16) {
        _tovk_debug(nullptr, TOVK_DBG_ERROR, "PlayWave: Unsupported BitsPerSample.");
        return refuse(d);
    }
    d->bytes_per_sample = static_cast<uint16_t>(bits / 8);
    d->data_len = 0;
    if (scan_for(f, "data") && std::fread(b, 1, 4, f) == 4)
        d->data_len = le32(b);
    return true;
}

bool init_wavehd(unsigned char out[kWaveHeaderSize], uint32_t coding, uint32_t sample_rate, uint32_t bits,
                 uint32_t data_bytes, bool counts)
{
    if (!counts)
        data_bytes = 0;
    uint16_t tag;
    switch (coding) {
    case 2: tag = kWaveMulaw; break;
    case 3: tag = kWaveAlaw; break;
    case 4: tag = kWavePcm; break;
    default: return false;
    }
    const uint32_t pad = data_bytes & 1;
    const uint32_t samples = bits == 16 ? data_bytes / 2 : data_bytes;
    std::memcpy(out, "RIFF", 4);
    put32(out + 4, counts ? data_bytes + pad + 50 : 0);
    std::memcpy(out + 8, "WAVEfmt ", 8);
    put32(out + 16, 18);
    put16(out + 20, tag);
    put16(out + 22, 1);
    put32(out + 24, sample_rate);
    put32(out + 28, sample_rate * (bits / 8));
    put16(out + 32, bits / 8);
    put16(out + 34, bits);
    put16(out + 36, 0);
    std::memcpy(out + 38, "fact", 4);
    put32(out + 42, 4);
    put32(out + 46, samples);
    std::memcpy(out + 50, "data", 4);
    put32(out + 54, data_bytes);
    return true;
}

}  // namespace pyrn::voice
