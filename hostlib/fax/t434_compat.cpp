// Public forms of the T.434 operations. args_t434 has one layout for every
// API version: the wrappers only check the application's version.
#include "compat_call.h"
#include "tovk_t434.h"

extern "C" {

const tovk_compat_entry args_t434_compat_info[] = {{0, 0, nullptr, nullptr}};

int TovkT434ParseFile(args_t434 *args)
{
    return pyrn::compat::call(args_t434_compat_info, nullptr, args, nullptr, 1, pyrn::compat::Exit::full,
                              [](args_t434 *a) { return TovkIntT434ParseFile(a); });
}

int TovkT434EmitFile(args_t434 *args)
{
    return pyrn::compat::call(args_t434_compat_info, nullptr, args, nullptr, 1, pyrn::compat::Exit::res_only,
                              [](args_t434 *a) { return TovkIntT434EmitFile(a); });
}

const char *TovkT434TagName(args_t434 *args)
{
    return pyrn::compat::call(args_t434_compat_info, nullptr, args, nullptr, static_cast<const char *>(nullptr),
                              pyrn::compat::Exit::res_only, [](args_t434 *a) { return TovkIntT434TagName(a); });
}

}  // extern "C"
