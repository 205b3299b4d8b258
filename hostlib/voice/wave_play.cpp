// The wave player: a RIFF WAVE file played on the line through the buffer
// player. A µ-law or A-law file, and a 16-bit PCM file at 8000 Hz on a
// board that plays linear PCM, go to the board as they are; any other PCM
// file is converted to µ-law sample by sample. Material at 22050 Hz or
// 44100 Hz is lowered to 11025 Hz by keeping every second or fourth sample
// (no filter: the boards' telephone band makes that acceptable for
// prompts).
#include <cstdio>
#include <cstring>

#include "compat_call.h"
#include "speech_line.h"
#include "tovk_debug.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "voice_line.h"
#include "wave_header.h"

namespace {

using namespace pyrn::voice;

// Counted in 16-bit samples, so the buffer made from it is twice this many bytes (64384);
// kRawBufBytes is the same figure in bytes.
constexpr uint32_t kSampleBufSamples = 32192;
constexpr uint32_t kRawBufBytes = 32192;

// The three buffers of one play, freed on every exit.
struct Buffers {
    // File bytes of a 16-bit PCM piece that is to be converted.
    int16_t *samples = nullptr;
    // File bytes of an 8-bit PCM piece, or of a µ-law or A-law piece still to be thinned out.
    unsigned char *raw = nullptr;
    // What play_out hands over, at most kPlayPieceSize bytes; a piece needing no change is read
    // straight into it.
    unsigned char *out = nullptr;
    bool get()
    {
        samples = static_cast<int16_t *>(_tovk_alloc_func(kSampleBufSamples * sizeof(int16_t), 0, 0));
        raw = static_cast<unsigned char *>(_tovk_alloc_func(kRawBufBytes, 0, 0));
        out = static_cast<unsigned char *>(_tovk_alloc_func(kPlayPieceSize, 0, 0));
        // One failed allocation fails the whole call, but the pointers that did succeed stay set,
        // and the destructor frees just those.
        return samples != nullptr && raw != nullptr && out != nullptr;
    }
    ~Buffers()
    {
        if (samples != nullptr)
            _tovk_free_func(samples, 0, 0);
        if (raw != nullptr)
            _tovk_free_func(raw, 0, 0);
        if (out != nullptr)
            _tovk_free_func(out, 0, 0);
    }
};

struct File {
    std::FILE *f = nullptr;
    ~File()
    {
        if (f != nullptr)
            std::fclose(f);
    }
};

void play_out(LINE_STRUCT *line, args_speech *args, const WaveDesc &d, uint32_t coding, uint32_t bits,
              unsigned char *buf, uint32_t n)
{
    // The caller's record is reused for each piece, so every field a piece depends on is set again
    // here. The outcome comes back in args->res, which the loops test after each call.
    args->coding_fmt = coding;
    args->rate = d.rate_code;
    args->bits_per_samp = bits;
    args->afe_rate = 0;
    args->data_fmt = 0;
    args->buf = buf;
    args->size = n;
    TovkIntSpeechPlayData(line, args);
}

// Keeps the first of every step items of size bytes (in place, forward).
uint32_t decimate(unsigned char *from, uint32_t n_items, uint32_t step, uint32_t size, unsigned char *to)
{
    // Rounds up: 10 items with step 4 keep items 0, 4 and 8 and return 3. The target index never
    // passes the source index, so from and to may be the same buffer.
    uint32_t k = 0;
    for (uint32_t i = 0; i < n_items; i += step, ++k)
        std::memmove(to + k * size, from + i * size, size);
    return k;
}

// Plays the samples; false when the play failed or a read failed (res set).
bool play_samples(LINE_STRUCT *line, args_speech *args, WaveDesc &d, std::FILE *f, Buffers &b, uint32_t *total)
{
    // Linear PCM qualifies only at 8000 Hz, where step is 1. Thinning on the direct path therefore
    // meets only one-byte µ-law or A-law items, which is why decimate is called with size 1.
    const bool direct = d.format == kWaveMulaw || d.format == kWaveAlaw ||
                        (d.format == kWavePcm && d.bytes_per_sample == 2 && d.decimation == 0 &&
                         TovkLineCapCheck(line, kCapSpeechLinear));
    const uint32_t step = d.decimation <= 1 ? 1 : d.decimation;
    uint32_t left = d.data_len;
    if (direct) {
        // The header reader accepts 16 bits with any format, so a companded file claiming two
        // bytes per sample is turned away here.
        if (d.format != kWavePcm && d.bytes_per_sample != 1) {
            _tovk_debug(line, TOVK_DBG_ERROR, "PlayWave: Unsupported BitsPerSample or sampling rate.");
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FILEFORMAT);
            return false;
        }
        const uint32_t coding = d.format == kWaveAlaw ? 3 : d.format == kWaveMulaw ? 2 : 4;
        const uint32_t bits = d.bytes_per_sample == 2 ? SPEECH_BITS_16 : SPEECH_BITS_8;
        // Reading step times the output size leaves at most kPlayPieceSize items after thinning.
        // Being a multiple of step, a full piece also keeps the spacing of kept samples even
        // across the piece boundary.
        const uint32_t piece = step * kPlayPieceSize;
        // Counting down the stated length keeps chunks that follow the samples from being played
        // as sound. A length of 0 plays nothing, and a file that ends early stops at the empty
        // read.
        while (left > 0) {
            const uint32_t want = piece < left ? piece : left;
            unsigned char *into = step == 1 ? b.out : b.raw;
            const size_t n = std::fread(into, 1, want, f);
            if (n == 0)
                break;
            left -= uint32_t(n);
            d.sample_count = step == 1 ? uint32_t(n) : decimate(b.raw, uint32_t(n), step, 1, b.out);
            play_out(line, args, d, coding, bits, b.out, d.sample_count);
            if (args->res.status != ZQ_STATUS_OK)
                return false;
            *total += d.sample_count;
            _tovk_debug(line, TOVK_DBG_INFO, "play %d", int(*total));
        }
    } else if (d.bytes_per_sample == 1) {
        const uint32_t piece = step * kPlayPieceSize;
        while (left > 0) {
            const uint32_t want = piece < left ? piece : left;
            const size_t n = std::fread(b.raw, 1, want, f);
            if (n == 0)
                break;
            left -= uint32_t(n);
            uint32_t k = 0;
            // 8-bit PCM is unsigned with silence at 128. Centred and scaled by 64, 0 becomes -8192
            // and 255 becomes 8128, the same range the 16-bit branch gets with its shift by 2.
            for (uint32_t i = 0; i < n; i += step)
                b.out[k++] = linear_to_mulaw((int(b.raw[i]) - 128) * 64);
            d.sample_count = k;
            play_out(line, args, d, 2, SPEECH_BITS_8, b.out, k);
            if (args->res.status != ZQ_STATUS_OK)
                return false;
            *total += k;
            _tovk_debug(line, TOVK_DBG_INFO, "play %d", int(*total));
        }
    } else {
        const uint32_t piece = step * kPlayPieceSize;  // samples
        // A single leftover byte is no sample. With left at 5, the mask below reads 4 bytes, left
        // becomes 1 and the loop ends.
        while (left > 1) {
            const uint32_t want = 2 * piece < left ? 2 * piece : left;
            auto *raw16 = reinterpret_cast<unsigned char *>(b.samples);
            const size_t n = std::fread(raw16, 1, want & ~1u, f);
            if (n < 2)
                break;
            left -= uint32_t(n);
            const uint32_t got = uint32_t(n) / 2;
            uint32_t k = 0;
            for (uint32_t i = 0; i < got; i += step) {
                // Assembled from bytes, low byte first as WAVE stores them, so the result doesn't
                // depend on the host's byte order.
                const int16_t s = int16_t(uint16_t(raw16[2 * i] | raw16[2 * i + 1] << 8));
                b.out[k++] = linear_to_mulaw(s >> 2);
            }
            d.sample_count = k;
            play_out(line, args, d, 2, SPEECH_BITS_8, b.out, k);
            if (args->res.status != ZQ_STATUS_OK)
                return false;
            *total += k;
            _tovk_debug(line, TOVK_DBG_INFO, "play %d", int(*total));
        }
    }
    // An empty read ends the loops both at end of file and on a fault; only the fault is an error,
    // so a file shorter than its header states still succeeds.
    if (std::ferror(f)) {
        _tovk_debug(line, TOVK_DBG_ERROR, "PlayWave: file read error.");
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FILEIO);
        return false;
    }
    return true;
}

}  // namespace

// 4 is the largest step the header reader yields, so these two checks cover every rate. Raising
// kPlayPieceSize past 8048 stops the build here.
static_assert(4 * kPlayPieceSize <= kRawBufBytes, "an 8-bit piece at 44100 Hz fits the raw buffer");
static_assert(4 * kPlayPieceSize <= kSampleBufSamples, "a 16-bit piece at 44100 Hz fits the sample buffer");

extern "C" {

void TovkIntSpeechPlayWave(LINE_STRUCT *line, args_speech *args)
{
    static const char *const name = "ZfkSpeechPlayWave";
    _tovk_debug_func_entry(line, name, "fname=%s,func=0x%p,arg=0x%p,playf_cont=%d",
                           args->fname != nullptr ? args->fname : "(NULL)", reinterpret_cast<void *>(args->func),
                           args->arg, int(args->playf_cont));
    if (refused_async(line, args))
        return;
    // Declared ahead of the first goto, since C++ forbids jumping over an initialisation. On
    // leaving, the file is closed before the buffers are freed.
    Buffers b;
    File file;
    uint32_t total = 0;
    WaveDesc d;
    if (!b.get()) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_MEMORY);
        goto out;
    }
    // A null name ends in the same APIERR_FILEIO as a file that can't be opened.
    file.f = args->fname != nullptr ? std::fopen(args->fname, "rb") : nullptr;
    if (file.f == nullptr) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FILEIO);
        goto out;
    }
    // Success leaves the file at the first sample byte, where play_samples starts reading. A
    // header with no data chunk also succeeds, with a length of 0.
    if (!read_the_header(&d, file.f)) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FILEFORMAT);
        _tovk_debug(line, TOVK_DBG_ERROR, "PlayWave: Error reading wave file header");
        goto out;
    }
    if (!play_samples(line, args, d, file.f, b, &total))
        goto out;
    // The closing call carries no data, only SPEECH_RATE_FINISH. It is left out when nothing was
    // played or playf_cont is set, and a failed play jumps past it, so the error in args->res
    // isn't overwritten.
    if (args->playf_cont == 0 && total > 0) {
        args->buf = nullptr;
        args->size = 0;
        args->rate = SPEECH_RATE_FINISH;
        args->coding_fmt = 0;
        TovkIntSpeechPlayData(line, args);
    }
out:
    _tovk_debug_func_exit(line, name, &args->res, "bytes_processed=%u", args->bytes_processed);
}

void TovkSpeechPlayWave(LINE_STRUCT *line, args_speech *args)
{
    (void)pyrn::compat::call(args_speech_compat_info, line, args, nullptr, 0, pyrn::compat::Exit::full,
                             [&](args_speech *a) {
                                 // The 0 returned says nothing about the play; its outcome is in
                                 // a->res.
                                 TovkIntSpeechPlayWave(line, a);
                                 return 0;
                             });
}

}  // extern "C"
