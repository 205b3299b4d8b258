// Stand-ins for the services of the board's later parts: the telephony
// facility and the software DSP device. Each is a weak definition that succeeds; a start
// row's stand-in makes its directory and binds a stage-2 function that does
// nothing. The part that owns the service supplies the real one and the
// linker takes it instead.
#include "dm_sched.h"
#include "fwutil.h"
#include "ods.h"
#include "vb_start.h"

#define VB_WEAK __attribute__((weak))

namespace {

int row_standin(const char *dir, int size, const char *initPath, int (*finish)(void))
{
    if (!ODS_AnchorValid())
        return ODS_BADANCHOR;
    int rc = ODS_Mkdir(dir, size);
    if (rc != 0)
        return rc;
    return ODS_Create(initPath, ODS_function, reinterpret_cast<uintptr_t>(finish));
}

} // namespace

extern "C" {


VB_WEAK int Telephony_InitFinish(void) { return 0; }
VB_WEAK int Telephony_InitStart(void)
{
    return row_standin("/TELEPHONY", 16, "/TELEPHONY/InitFunc", Telephony_InitFinish);
}

// The software DSP resources come with the software DSP device; no unit of
// class 7 registers before it.
VB_WEAK int createSpResources(int) { return 0; }

// The software DSP device start; for now it only starts the data mover, as
// the device itself will before it makes its channels.
VB_WEAK int initNHSPdevices(void)
{
    if (dmTask_InitStart() != 0 || dmTask_InitFinish() != 0)
        crash("cannot create data mover");
    return 0;
}

} // extern "C"
