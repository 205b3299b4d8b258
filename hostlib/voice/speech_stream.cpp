// The stream player: speech held in an information-packet stream (the
// form the recorder writes and prompt files use) played record by record.
// Parameter records set the format of the data records after them; data
// records are played in place from the stream's buffer; file and wave
// records name files played into the same open play; an end-of-speech
// record ends the stream, and one whose first u16 is non-zero leaves the
// play open so that the next stream joins it.
//
// Every record is checked against its own length before a field of it is
// read: a record too short for its fields, or a file name without its NUL
// inside the record, ends the play with {2, 2} and nothing of it played.
#include <cstring>

#include "compat_call.h"
#include "speech_line.h"
#include "tovk_debug.h"
#include "tovk_infopkt.h"
#include "tovk_os.h"
#include "voice_line.h"

namespace {

using namespace pyrn::voice;

struct Params {
    uint32_t coding = 0, rate = 2, bits = 0, afe = 0, dfmt = 0, agc = 255;
};

void set_format(args_speech *args, const Params &p, uint32_t coding)
{
    args->coding_fmt = coding;
    args->rate = p.rate;
    args->bits_per_samp = p.bits;
    args->afe_rate = p.afe;
    args->data_fmt = p.dfmt;
}

// Whether the record is long enough for what its type carries.
bool record_fits(const InfopktRecord *rec)
{
    const uint32_t len = rec->length;
    const uint32_t dlen = len >= INFOPKT_HDR_LEN ? len - INFOPKT_HDR_LEN : 0;
    switch (rec->type) {
    case SPEECH_PARAMETERS:
    case SPEECH_DATA: return len >= 8;
    case SPEECH_PARAMETERS_2: return len >= 10;
    case SPEECH_FILE:
    case SPEECH_FILE_2:
    case WAVE_FILE: return dlen > 0 && std::memchr(rec->data, 0, dlen) != nullptr;
    default: return true;
    }
}

}  // namespace

extern "C" {

void TovkIntSpeechPlay(LINE_STRUCT *line, args_speech *args)
{
    static const char *const name = "ZfkSpeechPlay";
    if (refused_async(line, args))
        return;
    _tovk_debug_func_entry(line, name, "ips=0x%p,func=0x%p,arg=0x%p", static_cast<void *>(args->ips),
                           reinterpret_cast<void *>(args->func), args->arg);
    Params p;
    bool played = false;
    bool keep_open = false;
    int total = 0;
    args_infopkt ia;
    std::memset(&ia, 0, sizeof(ia));
    ia.ips = args->ips;
    ia.i_mode = INFOPKT_MODE_USER;
    for (bool reading = true; reading;) {
        InfopktRecord *rec = TovkIntInfopktGet(&ia);
        if (rec == nullptr) {
            if (ia.res.status != ZQ_STATUS_OK) {
                args->res = ia.res;
                goto out;
            }
            if (!played) {
                tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FILEFORMAT);
                goto out;
            }
            break;
        }
        if (!record_fits(rec)) {
            _tovk_debug(line, TOVK_DBG_ERROR, "Speech record of type %u too short (%u bytes)", rec->type,
                        rec->length);
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FILEFORMAT);
            goto out;
        }
        const uint32_t dlen = rec->length - INFOPKT_HDR_LEN;
        bool data = false;
        switch (rec->type) {
        case SPEECH_PARAMETERS:
            p = Params{};
            p.rate = tovk_infopkt_u16(rec, 2);
            break;
        case SPEECH_DATA:
            set_format(args, p, 0);
            args->buf = rec->data + 4;
            args->size = dlen - 4;
            TovkIntSpeechPlayData(line, args);
            total += int(dlen - 4);
            data = true;
            break;
        case SPEECH_PARAMETERS_2:
            p.rate = tovk_infopkt_u16(rec, 0);
            p.coding = tovk_infopkt_u8(rec, 2);
            p.bits = tovk_infopkt_u8(rec, 3);
            p.afe = tovk_infopkt_u8(rec, 4);
            p.dfmt = tovk_infopkt_u8(rec, 5);
            p.agc = rec->length == 11 ? tovk_infopkt_u8(rec, 6) : 255;
            break;
        case SPEECH_DATA_2:
            set_format(args, p, p.coding);
            args->use_agc = 1;
            args->agc_value = p.agc;
            args->buf = rec->data;
            args->size = dlen;
            TovkIntSpeechPlayData(line, args);
            total += int(dlen);
            data = true;
            break;
        case SPEECH_FILE:
        case SPEECH_FILE_2:
            set_format(args, p, rec->type == SPEECH_FILE ? 0 : p.coding);
            if (rec->type == SPEECH_FILE_2) {
                args->use_agc = 1;
                args->agc_value = p.agc;
            }
            args->fname = reinterpret_cast<const char *>(rec->data);
            args->playf_cont = 1;
            TovkIntSpeechPlayFile(line, args);
            total = 0;
            data = true;
            break;
        case WAVE_FILE:
            args->fname = reinterpret_cast<const char *>(rec->data);
            args->playf_cont = 1;
            TovkIntSpeechPlayWave(line, args);
            total = 0;
            data = true;
            break;
        case SPEECH_END:
            reading = false;
            keep_open = dlen >= 2 && tovk_infopkt_u16(rec, 0) != 0;
            break;
        default:
            _tovk_debug(line, TOVK_DBG_INFO, "Skipping infopkt of type %u", rec->type);
            break;
        }
        if (data) {
            played = true;
            _tovk_debug(line, TOVK_DBG_INFO, "play %d", total);
            if (args->res.status != ZQ_STATUS_OK)
                goto out;
        }
    }
    if (!keep_open) {
        args->buf = nullptr;
        args->size = 0;
        args->rate = SPEECH_RATE_FINISH;
        args->coding_fmt = p.coding;
        TovkIntSpeechPlayData(line, args);
    }
out:
    _tovk_debug_func_exit(line, name, &args->res, "bytes_processed=%u", args->bytes_processed);
}

void TovkSpeechPlay(LINE_STRUCT *line, args_speech *args)
{
    (void)pyrn::compat::call(args_speech_compat_info, line, args, nullptr, 0, pyrn::compat::Exit::full,
                             [&](args_speech *a) {
                                 TovkIntSpeechPlay(line, a);
                                 return 0;
                             });
}

}  // extern "C"
