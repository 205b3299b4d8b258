// Helpers shared by the fax operations of the host library.
#ifndef PYRN_FAX_INTERNAL_H
#define PYRN_FAX_INTERNAL_H

#include <cstddef>
#include <cstring>

#include "compat_call.h"
#include "tovk_fax.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "tovk_res.h"


namespace pyrn::fax {

constexpr uint32_t kDefaultTimeout = 0xFFFFFFFFu;  // the line's configured time-out
constexpr uint32_t kIncomingProcess = 2;           // process incoming packets while held

// The refusal of every fax operation here: (2, 29) when the block carries
// an asynchronous context or one runs on the line.
inline bool async_refused(LINE_STRUCT *line, void *async_lp, RES *res)
{
    if (async_lp == nullptr && (line == nullptr || line->async_max_depth == 0))
        return false;
    tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
    return true;
}

// A packet block for a command of the fax facility.
inline args_packet fax_packet(uint32_t verb = 0, uint32_t specifier = 0)
{
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.facility = TOVK_FAX_FACILITY;
    a.verb = verb;
    a.specifier = specifier;
    a.timeout = kDefaultTimeout;
    a.incoming_flag = kIncomingProcess;
    return a;
}

// One SET of one tag to the fax facility; false with the SET's result
// copied into res.
bool set_var(LINE_STRUCT *line, RES *res, uint32_t tag, uint32_t type, uint32_t value, bool prio = false);

// A command's tags as (id, type, length, value) groups; length 0 carries
// the value itself. Sent in one command formed by the core's codec (which
// checks the command's size).
struct TagList {
    static constexpr int kMax = 24;
    struct Group {
        int id, type, len;
        const void *value;
    } g[kMax + 1] = {};
    int n = 0;
    void add(int id, int type, uint32_t v) { g[n++] = {id, type, 0, reinterpret_cast<const void *>(uintptr_t(v))}; }
    void add_bytes(int id, int type, const void *p, int len) { g[n++] = {id, type, len, p}; }
};
// Sends verb/specifier with the tags; false with the result copied into res.
bool send_cmd(LINE_STRUCT *line, RES *res, uint32_t verb, uint32_t specifier, const TagList &tags);

// While an older application's fax block is converted for a call, the line
// points at the library's copy of its fax result record. Around an
// application callback the record is shown in the application's own
// layout: copied into its record on construction, copied back (and the
// line's pointer restored) on destruction.
class FaxResultInAppLayout {
public:
    explicit FaxResultInAppLayout(LINE_STRUCT *line);
    ~FaxResultInAppLayout();
    FaxResultInAppLayout(const FaxResultInAppLayout &) = delete;
    FaxResultInAppLayout &operator=(const FaxResultInAppLayout &) = delete;

private:
    LINE_STRUCT *line_;
    void *lib_ = nullptr;
};

// The name text of a T.30 frame code ("DIS Digital identification signal"),
// and whether the identification (CSI, CIG, TSI) or the quoted number (SUB,
// PWD, SEP) follows it; false for a code without a name.
struct FskName {
    const char *text;
    bool ident;
    bool quoted;
};
bool fsk_name(unsigned fcf, FskName *out);

// The compatibility wrapper of a whole fax session (send, receive, poll):
// the line points at the converted block's own result record, and the
// application's record (inside its block) is what callbacks see.
template <typename Impl>
void call_session(LINE_STRUCT *line, args_fax *args, Impl &&impl)
{
    if (_tovk_api_ver_compiled == ZQ_API_VERSION || args == nullptr) {
        impl(args);
        return;
    }
    args_fax local;
    std::memset(&local, 0, sizeof(local));
    const tovk_compat_entry *entry = nullptr;
    void *saved[TOVK_EMBP_MAX] = {};
    if (do_compat_entry(args_fax_compat_info, args, &local, &entry, saved) != 0) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_VERSION);
        _tovk_debug_func_exit(line, "unknown", &args->res, nullptr);
        return;
    }
    if (entry == nullptr) {
        impl(args);
        return;
    }
    line->fax_result_app = reinterpret_cast<unsigned char *>(args) + offsetof(args_fax, fax_res);
    line->fax_result_app_entry = entry;
    line->fax_result_entry = tovk_compat_current(entry);
    impl(&local);
    line->fax_result_app = nullptr;
    line->fax_result_app_entry = nullptr;
    line->fax_result_entry = nullptr;
    do_compat_exit(entry, args, &local, saved);
}

// The compatibility wrapper of a fax operation: the block converted from an
// older application's layout and back (status only or full), and with
// convert_result the line's fax result record shown to the operation in
// the current layout.
template <typename Args, typename R, typename Impl>
R call(const tovk_compat_entry *table, LINE_STRUCT *line, Args *args, R fail, compat::Exit exit,
       bool convert_result, Impl &&impl)
{
    if (_tovk_api_ver_compiled == ZQ_API_VERSION || args == nullptr)
        return impl(args);
    Args local;
    std::memset(&local, 0, sizeof(local));
    const tovk_compat_entry *entry = nullptr;
    void *saved[TOVK_EMBP_MAX] = {};
    if (do_compat_entry(table, args, &local, &entry, saved) != 0) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_VERSION);
        _tovk_debug_func_exit(line, "unknown", &args->res, nullptr);
        return fail;
    }
    if (entry == nullptr)
        return impl(args);
    fax_res record;
    const tovk_compat_entry *cur = tovk_compat_current(entry);
    const bool converting = convert_result && line != nullptr && line->Fax_result != nullptr &&
                            entry->arrays != nullptr && cur->arrays != nullptr;
    if (converting) {
        line->fax_result_app = line->Fax_result;
        line->fax_result_app_entry = entry;
        line->fax_result_entry = cur;
        copy_emb_struct_old_to_new(line->fax_result_app, nullptr, entry->arrays[0].elsize, &record, nullptr,
                                   cur->arrays[0].elsize, 1);
        line->Fax_result = &record;
    }
    R r = impl(&local);
    if (converting) {
        copy_emb_struct_new_to_old(line->fax_result_app, nullptr, entry->arrays[0].elsize, &record, nullptr,
                                   cur->arrays[0].elsize);
        line->Fax_result = line->fax_result_app;
        line->fax_result_app = nullptr;
        line->fax_result_app_entry = nullptr;
        line->fax_result_entry = nullptr;
    }
    if (exit == compat::Exit::full) {
        do_compat_exit(entry, args, &local, saved);
    } else {
        do_compat_empty_exit(entry, &local);
        std::memcpy(&args->res, &local.res, sizeof(RES));
    }
    return r;
}

}  // namespace pyrn::fax

#endif
