// Stand-ins for the services of the board's later parts: the packet
// handler, the host link, the admin facility, the call switch, the
// telephony facility, the UDP layer, the media interface and the device and
// resource registries. Each is a weak definition that succeeds; a start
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

VB_WEAK int PH_InitFinish(void) { return 0; }
VB_WEAK int PH_InitStart(void) { return row_standin("/PktHandler", 16, "/PktHandler/InitFunc", PH_InitFinish); }
VB_WEAK void PH_DivideThePie(void) {}
// No packet handler yet, so no reserved slot: crash only writes its line.
VB_WEAK int PH_SendCrashEvent(const char *, int) { return -1; }

VB_WEAK int OBP_StaticInit(void) { return 0; }
VB_WEAK void preT38ResourceStartUp(void) {}

VB_WEAK int Admin_InitFinish(void) { return 0; }
VB_WEAK int Admin_InitStart(void) { return row_standin("/ADMIN", 16, "/ADMIN/InitFunc", Admin_InitFinish); }
VB_WEAK int ADM_InitResetList(void) { return 0; }

VB_WEAK int VCD_InitFinish(void) { return 0; }
VB_WEAK int VCD_InitStart(void) { return row_standin("/VCD", 16, "/VCD/InitFunc", VCD_InitFinish); }
VB_WEAK void HVD_Term(void) {}

VB_WEAK int UDP_Init(void) { return 0; }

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
