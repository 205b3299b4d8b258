/*
 * Probes whether a host module's session address is already taken: Create succeeds when another
 * session holds it, and otherwise traces an error and returns 0, as it does for a null record.
 * InitQSIG fails with a trace.
 */
#include "hostmod.h"

#include <cstring>

#include "ecc_trace.h"
#include "tovk_line.h"
#include "tovk_pkt.h"

int CHostModule::Create(QZxHostModuleInfo *record, ccc_handle *)
{
    if (record == nullptr)
        return 0;
    // Module id 2 becomes 130, traced as 0x82; the addresses below keep the low 8 bits.
    driver_module_ = static_cast<uint32_t>(record->module_id) + 128;
    // The attach fails when another session already holds the address:
    // that session is the host service's.
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.unit = -1;
    la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, static_cast<uint8_t>(driver_module_), 0};
    la.local_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, static_cast<uint8_t>(driver_module_), 0};
    LINE_STRUCT *lp = TovkIntSessionAttach(&la);
    if (lp == nullptr) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "Host module 0x%X running in another process.", driver_module_);
        return 1;
    }
    // The session was a mere probe and is given back before failing.
    TovkIntSessionDetach(lp, &la);
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR,
             "Error starting host module -- Varnel Host Service required for 64-bit applications");
    return 0;
}

bool CHostModule::InitQSIG()
{
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
             "Error starting QSIG -- Varnel Host Service required for 64-bit applications");
    return false;
}
