// Prompt files: information-packet streams whose first record is a phrase
// map, a table from phrase number to the stream position where the
// phrase's speech records begin. A phrase plays by moving the stream to
// its position and running the stream player, so phrases of one file can
// be played in any order, and joined into one play by end-of-speech
// records that keep the play open.
//
// The phrase map is checked against its own record: a count of entries
// that the record's data does not hold refuses the file ({2, 2}), the
// stream closed (when it was opened here) and the handle freed.
#include <cstring>

#include "compat_call.h"
#include "speech_line.h"
#include "tovk_debug.h"
#include "tovk_infopkt.h"
#include "tovk_os.h"
#include "voice_line.h"

namespace {

using namespace pyrn::voice;

// The handle of an open prompt file.
struct PromptMap {
    InfopktStream *ips;
    unsigned char head[8];      // the map record's type, length and phrase count
    uint32_t count;
    unsigned char *table;       // count entries of {u32 present, u32 position}; null when written
};

uint32_t le32(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void free_map(PromptMap *m)
{
    if (m->table != nullptr)
        _tovk_free_func(m->table, 0, TOVK_ALLOC_PROMPT_TABLE);
    _tovk_free_func(m, 0, TOVK_ALLOC_PROMPT_HANDLE);
}

void close_stream(InfopktStream *ips)
{
    args_infopkt c;
    std::memset(&c, 0, sizeof(c));
    c.ips = ips;
    (void)TovkIntInfopktClose(&c);
}

PromptMap *open_prompts(args_infopkt *args)
{
    auto *m = static_cast<PromptMap *>(_tovk_alloc_func(sizeof(PromptMap), 0, TOVK_ALLOC_PROMPT_HANDLE));
    if (m == nullptr) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_MEMORY);
        return nullptr;
    }
    std::memset(m, 0, sizeof(*m));
    if (args->use_open_file != 0) {
        m->ips = args->ips;
        args_infopkt s;
        std::memset(&s, 0, sizeof(s));
        s.ips = m->ips;
        s.offset = 0;
        s.origin = 0;
        if (m->ips == nullptr || TovkIntInfopktFseek(&s) != 0) {
            args->res = s.res;
            if (args->res.status == ZQ_STATUS_OK)
                tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FILEIO);
            free_map(m);
            return nullptr;
        }
    } else {
        m->ips = TovkIntInfopktOpen(args);
        if (m->ips == nullptr) {
            free_map(m);
            return nullptr;
        }
        args->ips = m->ips;
    }
    if (args->fmode != nullptr && args->fmode[0] == 'w')
        return m;
    args_infopkt g;
    std::memset(&g, 0, sizeof(g));
    g.ips = m->ips;
    g.i_mode = INFOPKT_MODE_USER;
    const InfopktRecord *rec = TovkIntInfopktGet(&g);
    uint32_t count = 0;
    if (rec == nullptr) {
        args->res = g.res;
        if (args->res.status == ZQ_STATUS_OK)
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FILEFORMAT);
    } else if (rec->type != PHRASE_MAP || rec->length < 8 ||
               (count = tovk_infopkt_u32(rec, 0)) > (uint32_t(rec->length) - 8) / 8) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FILEFORMAT);
        rec = nullptr;
    } else {
        std::memcpy(m->head, rec, 8);
        m->count = count;
        if (count != 0) {
            m->table = static_cast<unsigned char *>(_tovk_alloc_func(count * 8ul, 0, TOVK_ALLOC_PROMPT_TABLE));
            if (m->table == nullptr) {
                tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_MEMORY);
                rec = nullptr;
            } else {
                std::memcpy(m->table, rec->data + 4, count * 8ul);
            }
        }
    }
    if (rec == nullptr) {
        // Only a stream opened here is closed: a caller's own stream stays
        // open and in the caller's hands (its ips untouched).
        if (args->use_open_file == 0) {
            close_stream(m->ips);
            args->ips = nullptr;
        }
        free_map(m);
        return nullptr;
    }
    return m;
}

}  // namespace

extern "C" {

void *TovkIntPromptOpen(args_infopkt *args)
{
    static const char *const name = "ZfkPromptOpen";
    _tovk_debug_func_entry(nullptr, name, "fname=%s,fmode=%s,use_open_file=%d,ips=0x%p",
                           args->fname != nullptr ? args->fname : "(NULL)",
                           args->fmode != nullptr ? args->fmode : "(NULL)", int(args->use_open_file),
                           static_cast<void *>(args->ips));
    PromptMap *m = open_prompts(args);
    if (m != nullptr)
        _tovk_debug_func_exit(nullptr, name, &args->res, "ret=0x%p", static_cast<void *>(m));
    else
        _tovk_debug_func_exit(nullptr, name, &args->res, "ret=0x%lX", 0ul);
    return m;
}

int TovkIntPromptClose(args_infopkt *args)
{
    static const char *const name = "ZfkPromptClose";
    _tovk_debug_func_entry(nullptr, name, "prompt_map=0x%p", args->prompt_map);
    int r = -1;
    auto *m = static_cast<PromptMap *>(args->prompt_map);
    if (m == nullptr) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
    } else {
        args->ips = m->ips;
        r = TovkIntInfopktClose(args);
        free_map(m);
        args->prompt_map = nullptr;
    }
    _tovk_debug_func_exit(nullptr, name, &args->res, "ret=%d", r);
    return r;
}

void TovkIntPromptPlay(LINE_STRUCT *line, args_speech *args)
{
    static const char *const name = "ZfkPromptPlay";
    _tovk_debug_func_entry(line, name, "prompt_map=0x%p,phrase_number=%u,func=0x%p,arg=0x%p", args->prompt_map,
                           args->phrase_number, reinterpret_cast<void *>(args->func), args->arg);
    if (refused_async(line, args)) {
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    auto *m = static_cast<PromptMap *>(args->prompt_map);
    if (m == nullptr) {
        args->buf = nullptr;
        args->size = 0;
        args->rate = SPEECH_RATE_FINISH;
        TovkIntSpeechPlayData(line, args);
        _tovk_debug_func_exit(line, name, &args->res, "bytes_processed=%u", args->bytes_processed);
        return;
    }
    const unsigned char *e = m->table != nullptr && args->phrase_number < m->count
                                 ? m->table + 8ul * args->phrase_number
                                 : nullptr;
    if (e == nullptr || le32(e) == 0 || le32(e + 4) == 0) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    args_infopkt s;
    std::memset(&s, 0, sizeof(s));
    s.ips = m->ips;
    s.offset = le32(e + 4);
    s.origin = 0;
    if (TovkIntInfopktFseek(&s) != 0) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FILEIO);
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    args->ips = m->ips;
    TovkIntSpeechPlay(line, args);
    _tovk_debug_func_exit(line, name, &args->res, "bytes_processed=%u", args->bytes_processed);
}

void *TovkPromptOpen(args_infopkt *args)
{
    return pyrn::compat::call(args_infopkt_compat_info, nullptr, args, nullptr, static_cast<void *>(nullptr),
                              pyrn::compat::Exit::res_only, [&](args_infopkt *a) { return TovkIntPromptOpen(a); });
}

int TovkPromptClose(args_infopkt *args)
{
    return pyrn::compat::call(args_infopkt_compat_info, nullptr, args, nullptr, -1, pyrn::compat::Exit::res_only,
                              [&](args_infopkt *a) { return TovkIntPromptClose(a); });
}

void TovkPromptPlay(LINE_STRUCT *line, args_speech *args)
{
    (void)pyrn::compat::call(args_speech_compat_info, line, args, nullptr, 0, pyrn::compat::Exit::full,
                             [&](args_speech *a) {
                                 TovkIntPromptPlay(line, a);
                                 return 0;
                             });
}

}  // extern "C"
