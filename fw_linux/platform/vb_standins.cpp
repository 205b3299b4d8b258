// Stand-ins for the services of the board's later parts: the call switch,
// the telephony facility, the UDP layer and its network controls, the media
// interface, the RTP resources and the device and resource registries. Each is a weak definition that succeeds; a start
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


VB_WEAK int OBP_StaticInit(void) { return 0; }
VB_WEAK void preT38ResourceStartUp(void) {}


VB_WEAK int UDP_Init(void) { return 0; }

// The network controls the admin facility uses: most do nothing on the
// virtual board and succeed.
VB_WEAK int IPS_Ioctl(int code, void *)
{
    switch (code) {
    case 0: case 1: case 3: case 4: case 5: case 6: case 7: case 8: case 11: case 12: case 13:
    case 18: case 19: case 20: case 21: case 22: case 24: case 25: case 26:
        return 0;
    case 27:
        return 1;
    default:
        return -1;
    }
}

// No channel has a media interface or an RTP resource yet.
VB_WEAK void *GNI_Fetch(int) { return nullptr; }
VB_WEAK void *RTP_GetRes(int) { return nullptr; }
VB_WEAK int RTPr_Ioctl(void *, int, void *) { return -1; }
// The call switch's own trace level.
VB_WEAK void cswEnableQZxLogging(uint32_t) {}

VB_WEAK int CALLSWITCH_InitFinish(void) { return 0; }
VB_WEAK int CALLSWITCH_InitStart(void) { return row_standin("/callsw", 16, "/callsw/InitFunc", CALLSWITCH_InitFinish); }

VB_WEAK int Telephony_InitFinish(void) { return 0; }
VB_WEAK int Telephony_InitStart(void)
{
    return row_standin("/TELEPHONY", 16, "/TELEPHONY/InitFunc", Telephony_InitFinish);
}

VB_WEAK int DevReg_InitDrivers(const DevDriverInit *list)
{
    for (; list && *list; list++)
        (*list)();
    return 0;
}

VB_WEAK int ResReg_CreateResources(void) { return 0; }

// The software DSP device start; for now it only starts the data mover, as
// the device itself will before it makes its channels.
VB_WEAK int initNHSPdevices(void)
{
    if (dmTask_InitStart() != 0 || dmTask_InitFinish() != 0)
        crash("cannot create data mover");
    return 0;
}

} // extern "C"
