// The compatibility tables of the fax argument blocks, and the showing of
// the fax result record in an older application's layout.
//
// args_fax grew from 661 bytes (API 4.8) to 849: the embedded fax result
// record from 53 to 177 (6.3) and 181 bytes (6.4), and the optional TIFF
// fields of a received page (opt_tags, counted by num_opt_tags) from 12- to
// 16-byte elements (6.7). Everything between the arrays keeps its layout.
#include <cstring>

#include "fax_internal.h"
#include "tovk_fax.h"

namespace {

uint32_t u32_at(const void *s, size_t off)
{
    uint32_t v;
    std::memcpy(&v, static_cast<const unsigned char *>(s) + off, 4);
    return v;
}

#define PYRN_END {0, 0, 0, 0, nullptr}
const tovk_emb_array fax_arrays_48[] = {{32, TOVK_FAX_RES_SIZE_48, 1, 0, nullptr}, PYRN_END};
const tovk_emb_array fax_arrays_63[] = {{32, TOVK_FAX_RES_SIZE_63, 1, 0, nullptr}, PYRN_END};
const tovk_emb_array fax_arrays_64[] = {{32, TOVK_FAX_RES_SIZE, 1, 0, nullptr}, PYRN_END};
#undef PYRN_END

// opt_tags lies just before its count. The operations read the fields and
// never change them: converted on the way in only.
#define PYRN_OPT_TAGS(count_at, elsize, fn) \
    {{(count_at) - 8, elsize, TOVK_EMBP_IN, fn, nullptr}, {0, 0, 0, nullptr, nullptr}}
const tovk_emb_ptr fax_ptrs_48[] = PYRN_OPT_TAGS(589, 12, args_fax_48_func);
const tovk_emb_ptr fax_ptrs_63[] = PYRN_OPT_TAGS(713, 12, args_fax_63_func);
const tovk_emb_ptr fax_ptrs_64[] = PYRN_OPT_TAGS(717, 12, args_fax_64_func);
const tovk_emb_ptr fax_ptrs_67[] = PYRN_OPT_TAGS(717, 16, args_fax_67_func);
#undef PYRN_OPT_TAGS

}  // namespace

extern "C" {

uint32_t args_fax_48_func(const void *args) { return u32_at(args, 589); }
uint32_t args_fax_63_func(const void *args) { return u32_at(args, 713); }
uint32_t args_fax_64_func(const void *args) { return u32_at(args, 717); }
uint32_t args_fax_67_func(const void *args) { return u32_at(args, 717); }

const tovk_compat_entry args_fax_compat_info[] = {
    {104800, 661, fax_arrays_48, fax_ptrs_48},     {2906300, 785, fax_arrays_63, fax_ptrs_63},
    {3106400, 789, fax_arrays_64, fax_ptrs_64},    {3506700, 789, fax_arrays_64, fax_ptrs_67},
    {3706701, 793, fax_arrays_64, fax_ptrs_67},    {3906703, 813, fax_arrays_64, fax_ptrs_67},
    {604601200, 849, fax_arrays_64, fax_ptrs_67},  {0, 0, nullptr, nullptr},
};

// The T.30 parameters: the IAF bit rate (6.6) and the two levels were
// added at the end.
const tovk_compat_entry args_fax_t30_params_compat_info[] = {
    {104800, 32, nullptr, nullptr}, {3406600, 36, nullptr, nullptr}, {604401000, 38, nullptr, nullptr},
    {0, 0, nullptr, nullptr}};

// Never converted: only the version check applies.
const tovk_compat_entry args_fax_page_params_compat_info[] = {{0, 0, nullptr, nullptr}};
const tovk_compat_entry args_fax_strip_params_compat_info[] = {{0, 0, nullptr, nullptr}};

}  // extern "C"

namespace pyrn::fax {

bool set_var(LINE_STRUCT *line, RES *res, uint32_t tag, uint32_t type, uint32_t value, bool prio)
{
    args_packet a = fax_packet();
    a.tag_id = tag;
    a.tag_type = type;
    a.var_value = value;
    a.prio = prio ? 1 : 0;
    const int r = TovkIntSetSingleVar(line, &a);
    if (a.res.status == 0 && (r & TOVK_SEND_FAILED) == 0)
        return true;
    if (a.res.status == 0)
        tovk_res_set(&a.res, ZQ_STATUS_ERROR, APIERR_PACKET_CREATION);
    *res = a.res;
    return false;
}

bool send_cmd(LINE_STRUCT *line, RES *res, uint32_t verb, uint32_t specifier, const TagList &tags)
{
    args_packet a = fax_packet(verb, specifier);
    const auto &g = tags.g;
    // Groups past the list's end have id 0 and end it.
#define PYRN_G(i) g[i].id, g[i].type, g[i].len, g[i].value
    const int r = TovkIntFormSendCmd(line, &a, PYRN_G(0), PYRN_G(1), PYRN_G(2), PYRN_G(3), PYRN_G(4), PYRN_G(5), PYRN_G(6),
                       PYRN_G(7), PYRN_G(8), PYRN_G(9), PYRN_G(10), PYRN_G(11), PYRN_G(12), PYRN_G(13),
                       PYRN_G(14), PYRN_G(15), PYRN_G(16), PYRN_G(17), PYRN_G(18), PYRN_G(19), PYRN_G(20),
                       PYRN_G(21), PYRN_G(22), PYRN_G(23), 0);
#undef PYRN_G
    if (a.res.status == 0 && (r & TOVK_SEND_FAILED) == 0)
        return true;
    if (a.res.status == 0)
        tovk_res_set(&a.res, ZQ_STATUS_ERROR, APIERR_PACKET_CREATION);
    *res = a.res;
    return false;
}

// The record sizes come from the first embedded-array descriptor of the
// application's and of the current entry.
FaxResultInAppLayout::FaxResultInAppLayout(LINE_STRUCT *line) : line_(line)
{
    const auto *app_entry = static_cast<const tovk_compat_entry *>(line->fax_result_app_entry);
    const auto *cur_entry = static_cast<const tovk_compat_entry *>(line->fax_result_entry);
    if (line->fax_result_app == nullptr || line->Fax_result == nullptr || app_entry == nullptr ||
        cur_entry == nullptr || app_entry->arrays == nullptr || cur_entry->arrays == nullptr)
        return;
    lib_ = line->Fax_result;
    copy_emb_struct_new_to_old(line->fax_result_app, nullptr, app_entry->arrays[0].elsize, lib_, nullptr,
                               cur_entry->arrays[0].elsize);
    line->Fax_result = line->fax_result_app;
}

FaxResultInAppLayout::~FaxResultInAppLayout()
{
    if (lib_ == nullptr)
        return;
    const auto *app_entry = static_cast<const tovk_compat_entry *>(line_->fax_result_app_entry);
    const auto *cur_entry = static_cast<const tovk_compat_entry *>(line_->fax_result_entry);
    copy_emb_struct_old_to_new(line_->fax_result_app, nullptr, app_entry->arrays[0].elsize, lib_, nullptr,
                               cur_entry->arrays[0].elsize, 0);
    line_->Fax_result = lib_;
}

}  // namespace pyrn::fax
