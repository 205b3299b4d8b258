// Stand-ins for the services of the board's later parts: the software DSP
// device. Each is a weak definition that succeeds; the part that owns the
// service supplies the real one and the linker takes it instead.
#include "dm_sched.h"
#include "fwutil.h"
#include "vb_start.h"

#define VB_WEAK __attribute__((weak))

extern "C" {

// The software DSP device start; for now it only starts the data mover, as
// the device itself will before it makes its channels.
VB_WEAK int initNHSPdevices(void)
{
    if (dmTask_InitStart() != 0 || dmTask_InitFinish() != 0)
        crash("cannot create data mover");
    return 0;
}

} // extern "C"
