/* The driver status record and the start-up displays, in their least form:
 * one history line each, so that the places that write them are in place.
 * The full reports (modules, sessions, flow control, memory, lists, pools,
 * object types) come with the router's status displays. */
#include "velr.h"
#include "merosk_start.h"

GDI_STS fnGeneric_VELR_DriverStatusRecord(const char *pszTitle)
{
    VELR_LOG("=======( Driver Status: %s )=======", pszTitle ? pszTitle : "");
    return GDI_STS_OK;
}

void fnVELR_StartupDisplays(void)
{
    VELR_LOG("=======( Driver Definitions )=======");
    /* The driver's configuration, one line per value. */
    fnSYS_PDM_ConfigurationDisplay();
}

void fnVELR_ReconfigurationReport(dstModule *hModule)
{
    VELR_LOG("=======( Reconfiguration: module %02X )=======", hModule->mm_stAdminAdr.mm_bModule & M_ADDR_MASK);
}
