/* libpyrnlib_mt.so: the host API library. Its code lives in the modules
 * under hostlib/; this file only names the library's build. */
#include "pyrn_export.h"

PYRN_API const char *pyrn_library_build(void)
{
    return "pyrnlib_mt " __DATE__;
}
