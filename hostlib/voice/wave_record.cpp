// The wave recorder: a line recorded into a RIFF WAVE file through the
// piece recorder. µ-law, A-law, and 16-bit linear PCM at 8000 Hz on a
// board that records linear PCM, are written as the board delivers them;
// any other linear PCM is recorded as µ-law and expanded here. The header
// is written first with zero counts and completed when the record ends,
// also when it ended with a failure of the record itself.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "compat_call.h"
#include "speech_line.h"
#include "tovk_debug.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "voice_line.h"
#include "wave_header.h"

namespace {

using namespace pyrn::voice;

// Records a line to a file in one pass: parameters are checked, a provisional header is written,
// then pieces from TovkIntSpeechRecordData are appended, straight or expanded, while total counts
// the data bytes for the final header. Buffers owns the memory for the call and frees it on
// return. Failures after the async check meet at one exit label, where write_failed overrides the
// result and an open file is closed. TovkSpeechRecordWave wraps this work in the compat call.
struct Buffers {
    unsigned char *rec = nullptr;
    int16_t *samples = nullptr;
    unsigned char *out = nullptr;
    bool get()
    {
        // All three are tried even if one fails; the destructor skips nulls, so a partial success
        // is released too.
        rec = static_cast<unsigned char *>(_tovk_alloc_func(kPlayPieceSize, 0, 0));
        samples = static_cast<int16_t *>(_tovk_alloc_func(kPlayPieceSize * sizeof(int16_t), 0, 0));
        out = static_cast<unsigned char *>(_tovk_alloc_func(kPlayPieceSize, 0, 0));
        return rec != nullptr && samples != nullptr && out != nullptr;
    }
    ~Buffers()
    {
        for (void *p : {static_cast<void *>(rec), static_cast<void *>(samples), static_cast<void *>(out)})
            if (p != nullptr)
                _tovk_free_func(p, 0, 0);
    }
};

// The header in its four writes (8, 30, 12 and 8 bytes).
bool write_header(std::FILE *f, const unsigned char h[kWaveHeaderSize])
{
    // The pieces start at 0, 8, 38 and 50 and end at 58; their sum has to equal kWaveHeaderSize,
    // or header bytes would be left out or read past h.
    static const size_t kPieces[] = {8, 30, 12, 8};
    size_t at = 0;
    for (size_t n : kPieces) {
        if (std::fwrite(h + at, 1, n, f) != n)
            return false;
        at += n;
    }
    return true;
}

}  // namespace

extern "C" {

void TovkIntSpeechRecordWave(LINE_STRUCT *line, args_speech *args)
{
    static const char *const name = "ZfkSpeechRecordWave";
    _tovk_debug_func_entry(line, name,
                           "fname=%s,coding_fmt=%u,rate=%u,bits_per_samp=%u,afe_rate=%u,data_fmt=%u,timeout=%lu,"
                           "silence_timeout=%lu,s_compr=%d,func=0x%p,arg=0x%p,vad=%u,vad_thresh=%d,vad_passthru=%u,"
                           "asr_mode=%d,beep=%d",
                           args->fname != nullptr ? args->fname : "(NULL)", args->coding_fmt, args->rate,
                           args->bits_per_samp, args->afe_rate, args->data_fmt,
                           static_cast<unsigned long>(args->timeout),
                           static_cast<unsigned long>(args->silence_timeout), int(args->s_compr),
                           reinterpret_cast<void *>(args->func), args->arg, args->vad, int(args->vad_thresh),
                           args->vad_passthru, int(args->asr_mode), int(args->beep));
    if (refused_async(line, args)) {
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    Buffers b;
    std::FILE *f = nullptr;
    unsigned char h[kWaveHeaderSize];
    // Declared before the first goto because C++ does not allow a jump past an initialised
    // variable in the same scope.
    uint32_t sample_rate = 0, bits = 0, total = 0;
    // Keeps the requested coding: args->coding_fmt may change below, and the final header still
    // has to name this one.
    const uint32_t coding = args->coding_fmt;
    bool convert = false, write_failed = false;
    if (!b.get()) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_MEMORY);
        goto out;
    }
    sample_rate = args->rate == SPEECH_RATE_8000 ? 8000 : args->rate == SPEECH_RATE_11025 ? 11025 : 0;
    bits = args->bits_per_samp == SPEECH_BITS_8 ? 8 : args->bits_per_samp == SPEECH_BITS_16 ? 16 : 0;
    // An unlisted rate or sample size became 0 above and stops here, before fopen with wb+ could
    // empty an existing file.
    if (sample_rate == 0 || bits == 0 || !init_wavehd(h, coding, sample_rate, bits, 0, false)) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        goto out;
    }
    f = args->fname != nullptr ? std::fopen(args->fname, "wb+") : nullptr;
    if (f == nullptr) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FILEIO);
        goto out;
    }
    if (!write_header(f, h)) {
        write_failed = true;
        goto out;
    }
    convert = coding == SPEECH_CODING_LINEAR &&
              !(bits == 16 && sample_rate == 8000 && TovkLineCapCheck(line, kCapSpeechLinear));
    if (convert) {
        args->coding_fmt = SPEECH_CODING_UPCM;
        args->bits_per_samp = SPEECH_BITS_8;
        args->afe_rate = 0;
        args->data_fmt = 0;
    }
    for (;;) {
        args->buf = b.rec;
        args->size = kPlayPieceSize;
        const int n = TovkIntSpeechRecordData(line, args);
        // Neither way out sets write_failed, so the header is still completed and the recorder's
        // result stays in args->res. A piece that comes with a bad status is not written.
        if (n <= 0 || args->res.status != ZQ_STATUS_OK)
            break;
        if (!convert) {
            if (std::fwrite(b.rec, 1, size_t(n), f) != size_t(n)) {
                write_failed = true;
                break;
            }
            total += uint32_t(n);
        } else {
            for (int i = 0; i < n && !write_failed; ++i) {
                const int s = mulaw_to_linear(b.rec[i]);
                if (bits == 8) {
                    // 8-bit WAVE samples are unsigned around 128: an s of 1000 gives 15 + 128 =
                    // 143, and 0 gives 128.
                    const unsigned char u = static_cast<unsigned char>((s >> 6) + 128);
                    write_failed = std::fwrite(&u, 1, 1, f) != 1;
                    total += 1;
                } else {
                    // The product fits 16 bits only while s stays within -8192..8191. An s of 1000
                    // becomes 4000 (0x0FA0), stored low byte first as A0 0F whatever the host's
                    // byte order.
                    const int16_t v = static_cast<int16_t>(s * 4);
                    const unsigned char le[2] = {uint8_t(v), uint8_t(uint16_t(v) >> 8)};
                    write_failed = std::fwrite(le, 1, 2, f) != 2;
                    total += 2;
                }
            }
            if (write_failed)
                break;
        }
        _tovk_debug(line, TOVK_DBG_INFO, "record %d", int(total));
    }
    // RIFF pads a chunk to an even length without counting the pad in its size, so total stays as
    // it is: 801 data bytes get one more byte but are still counted as 801.
    if (!write_failed && (total & 1) != 0) {
        const unsigned char pad = 0;
        write_failed = std::fwrite(&pad, 1, 1, f) != 1;
    }
    if (!write_failed) {
        (void)init_wavehd(h, coding, sample_rate, bits, total, true);
        write_failed = std::fseek(f, 0, SEEK_SET) != 0 || !write_header(f, h);
    }
out:
    if (write_failed) {
        _tovk_debug(line, TOVK_DBG_ERROR, "RecordWave: file write error");
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FILEIO);
    }
    // fclose flushes buffered data, so a full disk may show only here. It is tested before
    // write_failed so that the file is closed in either case.
    if (f != nullptr && std::fclose(f) != 0 && !write_failed) {
        _tovk_debug(line, TOVK_DBG_ERROR, "RecordWave: file write error");
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FILEIO);
    }
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

void TovkSpeechRecordWave(LINE_STRUCT *line, args_speech *args)
{
    (void)pyrn::compat::call(args_speech_compat_info, line, args, nullptr, 0, pyrn::compat::Exit::res_only,
                             [&](args_speech *a) {
                                 TovkIntSpeechRecordWave(line, a);
                                 return 0;
                             });
}

}  // extern "C"
