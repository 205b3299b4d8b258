// Defaults for the services of neighbouring modules that the host core
// calls: the fax, voice and call-control services of the dispatcher and
// board bring-up. Each is a weak
// definition; the module that owns the service supplies the real one and the
// linker takes it instead.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "neighbours.h"
#include "tovk_fax.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

#define TOVK_WEAK __attribute__((weak))


extern "C" {

// ---- Services of subsystems not built yet. Each says once per call that its
// subsystem is missing; the change that brings the real one deletes it here.

namespace {

[[maybe_unused]] void not_built(LINE_STRUCT *line, const char *what)
{
    _tovk_debug(line, TOVK_DBG_INFO, "%s: subsystem not built", what);
}

[[maybe_unused]] int not_supported(LINE_STRUCT *line, void *args, const char *what)
{
    not_built(line, what);
    if (args != nullptr)
        tovk_res_set(static_cast<RES *>(args), ZQ_STATUS_ERROR, APIERR_NON_SUPPORTED_FEATURE);
    return -1;
}

} // namespace

} // extern "C"
