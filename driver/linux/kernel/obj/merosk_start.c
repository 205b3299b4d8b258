/* Driver start-up, termination and configuration: the component table and
 * its phases, the configuration record and its checks, the initial module
 * numbers and board-identity associations, the packet-retry set, the
 * identification text, the reconfiguration pass, and the load and unload
 * sequences that run them. */
#include "merosk_start.h"
#include "qadrel.h"
#include "sorvik.h"
#include "tolvane.h"
#include "ubrent.h"
#include "velr_hostctrl.h"

/* ------------------------------------------------------------------------
 * Identification
 * ---------------------------------------------------------------------- */

/* The driver's release inside the identification text. */
#define TOVK_DRIVER_RELEASE "1.0.0"

/* Stored in the module file behind the "@(#)" marker, so that what(1)-style
 * tools find it. */
static const char gszTovkDriverIdent[] = "@(#)VARNEL Driver V" TOVK_DRIVER_RELEASE "/VELR V5.112/Ioctl Int V36";
const char *tovk_driver_version_string = gszTovkDriverIdent + 4;

const char tovk_dev_name[] = "varnel";
int tovk_major_number = -1;

/* ------------------------------------------------------------------------
 * Global state
 * ---------------------------------------------------------------------- */

/* The record before loading holds these values. */
#define TOVK_CONFIG_INITIAL                                                                            \
    {                                                                                                  \
        .num_tovk_isa_addrs = 0, .tovk_isa_hw_int = 5, .tovk_isa_dma_chan = -1,                        \
        .tovk_phys_buf_size = 32768, .tovk_app_out_buf_size = 10240, .tovk_app_in_buf_size = 10240,    \
        .machine_id = 1, .tovk_velr_recv_fc_poll_interval = 250, .do_initial_reset = 1,                \
        .tovk_history_enable = 0, .tovk_history_size = 1024000, .tovk_hist_phy_admin_only = 1,         \
        .tovk_max_pci_hw_modules = 16, .num_I2O_frames_per_module = 16, .pkt_version = 1,              \
        .tovk_max_memory_use = 0x7FFFFFFF, .tovk_memory_alloc_unit = 262144, .tovk_lnode_init = 4096,  \
        .tovk_lnode_alloc_unit = 64, .tovk_lnode_init_max = 1000000, .tovk_velr_mem_min = 178          \
    }

static const tovk_config_info_t gstTovkConfigInitial = TOVK_CONFIG_INITIAL;

tovk_config_info_t tovk_config_info = TOVK_CONFIG_INITIAL;
tovk_config_info_t tovk_new_config = TOVK_CONFIG_INITIAL;
tovk_module_params_t tovk_module_params;

int tovk_driver_unload;
int tovk_minimal_cleanup;
uint32_t retries_pending;

/* A board identity and the module number configured or last used for it;
 * mod_num 0 marks a free entry. */
typedef struct tovk_mod_assoc {
    uint32_t mod_num;
    uint32_t mod_id;
} tovk_mod_assoc;

static tovk_mod_assoc mod_assocs[TOVK_NUM_MOD_ASSOCS];

/* ------------------------------------------------------------------------
 * Component table
 * ---------------------------------------------------------------------- */

/* The components in start order. The router comes first (it registers the
 * object types and pools the others create) and is terminated last; the
 * device interface creates its pools after it. The ISA and PCI transports
 * and the Linux PCI glue follow in the order ISA transport, PCI transport
 * (first entry), PCI glue, PCI transport (second entry). */
const dstComponentSysFunctionTable gastComponentSysFunctionTables[] = {
    /* Packet router; it has no capability check. */
    {"VELR", GDI_SYS_VELR_InitMemoryNeeded, GDI_SYS_VELR_InitSoftware, 0, GDI_SYS_VELR_ModuleDiscovery,
     GDI_SYS_VELR_PostDiscovery, GDI_SYS_VELR_SoftwareTermination, GDI_SYS_VELR_Reconfigure},
    /* Device interface: access sessions, channel ordinals. */
    {"APL_IOCTL", GDI_SYS_APL_IOCTL_InitMemoryNeeded, GDI_SYS_APL_IOCTL_InitSoftware, 0, 0,
     GDI_SYS_APL_IOCTL_PostDiscovery, GDI_SYS_APL_IOCTL_SoftwareTermination, GDI_SYS_APL_IOCTL_Reconfigure},
    /* ISA board transport; without configured ISA addresses every entry
     * does nothing. */
    {"PHY_ISA", GDI_SYS_PHY_ISA_InitMemoryNeeded, GDI_SYS_PHY_ISA_InitSoftware, 0, GDI_SYS_PHY_ISA_ModuleDiscovery,
     0, GDI_SYS_PHY_ISA_SoftwareTermination, 0},
    /* PCI transport, first entry: its tables and pools before the glue
     * fills the port table; freed after the glue let go of the boards. */
    {"PHY_PCI", GDI_SYS_PHY_PCI_InitMemoryNeeded, GDI_SYS_PHY_PCI_InitSoftware, 0, 0, 0,
     GDI_SYS_PHY_PCI_SoftwareTermination2, GDI_SYS_PHY_PCI_Reconfigure},
    /* Linux PCI glue: probe, windows, frames, interrupt lines, poll timer. */
    {"LIN_PCI", 0, LIN_SYS_PHY_PCI_InitSoftware, 0, 0, 0, LIN_SYS_PHY_PCI_SoftwareTermination, 0},
    /* PCI transport, second entry: reset and packet version once the ISA
     * transport and the glue are up, registration after the router's
     * discovery; at unload the boards are quiesced before the glue goes. */
    {"PHY_PCI2", 0, 0, GDI_SYS_PHY_PCI_HWCapVerify, GDI_SYS_PHY_PCI_ModuleDiscovery, 0,
     GDI_SYS_PHY_PCI_SoftwareTermination1, 0},
};
const uint32_t guComponentSysFunctionTableItemCount =
    (uint32_t)(sizeof(gastComponentSysFunctionTables) / sizeof(gastComponentSysFunctionTables[0]));

/* ------------------------------------------------------------------------
 * Start-up state
 * ---------------------------------------------------------------------- */

typedef struct dstSysStart {
    const dstComponentSysFunctionTable *pastTable; /* the table the phases walk */
    uint32_t uTableCount;
    void *pvMemory;                /* the first block of driver memory */
    uint32_t uMemoryBytes;
    uint32_t uDiscoveryPauseMS;
    uint32_t uUnloadPauseMS;
    GDI_SLEEP_HANDLE hPause;       /* while a pause sleeps */
    int bDeviceRegistered;
    int bServicesUp;               /* kernel services layer initialised */
    int bServicesOwned;            /* ... by this start (a host may have done it before) */
    int bHistoryUp;
    int bRunning;                  /* the load completed and no unload began */
    int bStarted;                  /* between the start's first step and the clean-up's end */
} dstSysStart;

static dstSysStart gstSysStart = {gastComponentSysFunctionTables,
                                  sizeof(gastComponentSysFunctionTables) / sizeof(gastComponentSysFunctionTables[0]),
                                  0, 0, VARNEL_CORE_DISCOVERY_PAUSE_MS, VARNEL_CORE_UNLOAD_PAUSE_MS, 0, 0, 0, 0, 0, 0, 0};

void GDI_SYS_INT_ComponentTableSet(const dstComponentSysFunctionTable *pastTable, uint32_t uCount)
{
    if (gstSysStart.bStarted)
        return; /* the table of a running driver stays */
    if (pastTable == 0) {
        pastTable = gastComponentSysFunctionTables;
        uCount = guComponentSysFunctionTableItemCount;
    }
    gstSysStart.pastTable = pastTable;
    gstSysStart.uTableCount = uCount;
}

/* ------------------------------------------------------------------------
 * Configuration: defaults, module parameters, checks, display
 * ---------------------------------------------------------------------- */

void GDI_SYS_INT_ConfigDefaultsSet(tovk_config_info_t *pstConfig)
{
    if (pstConfig)
        *pstConfig = gstTovkConfigInitial;
}

static int32_t fnParamNone(int32_t iValue)
{
    return iValue == TOVK_PARAM_NONE ? -1 : iValue;
}

void tovk_module_params_to_config(tovk_module_params_t *pstParams, tovk_config_info_t *pstConfig)
{
    uint32_t i, uPairs;

    pstParams->tovk_isa_hw_int = fnParamNone(pstParams->tovk_isa_hw_int);
    pstParams->tovk_isa_dma_chan = fnParamNone(pstParams->tovk_isa_dma_chan);
    pstConfig->num_tovk_isa_addrs = pstParams->ntovk;
    for (i = 0; i < TOVK_MAX_ISA_ADDRS; i++)
        pstConfig->tovk_isa_addrs[i] = pstParams->tovk_isa_addrs[i];
    pstConfig->tovk_isa_hw_int = pstParams->tovk_isa_hw_int;
    pstConfig->tovk_isa_dma_chan = pstParams->tovk_isa_dma_chan;
    pstConfig->tovk_phys_buf_size = pstParams->tovk_phy_buf_size;
    pstConfig->tovk_app_out_buf_size = pstParams->tovk_app_buf_size;
    pstConfig->tovk_app_in_buf_size = pstParams->tovk_app_buf_size;
    pstConfig->machine_id = pstParams->tovk_machine_id;
    pstConfig->tovk_velr_recv_fc_poll_interval = pstParams->tovk_fc_interval;
    pstConfig->do_initial_reset = (int32_t)pstParams->tovk_do_reset;
    pstConfig->tovk_history_enable = pstParams->tovk_history_enable;
    pstConfig->tovk_history_size = pstParams->tovk_history_size;
    pstConfig->tovk_num_hists_phy = pstParams->tovk_num_hists_phy;
    pstConfig->tovk_num_hists_apl = pstParams->tovk_num_hists_apl;
    pstConfig->tovk_hist_phy_admin_only = (int32_t)pstParams->tovk_hist_phy_admin_only;
    pstConfig->tovk_max_pci_hw_modules = pstParams->tovk_mphm;
    pstConfig->num_I2O_frames_per_module = pstParams->tovk_num_I2O_frames_per_module;
    pstConfig->num_reserved_modules = pstParams->tovk_num_reserved_modules;
    /* Only the pairs the count names are taken, and never more than the
     * record holds (a count above 32 is refused by the check). */
    uPairs = pstParams->tovk_num_reserved_modules;
    if (uPairs > TOVK_MAX_RESERVED_MODULES)
        uPairs = TOVK_MAX_RESERVED_MODULES;
    for (i = 0; i < TOVK_MAX_RESERVED_MODULES; i++) {
        pstConfig->reserved_modules[i].module_identifier = i < uPairs ? pstParams->tovk_mod_vals[2 * i] : 0;
        pstConfig->reserved_modules[i].module_num = i < uPairs ? pstParams->tovk_mod_vals[2 * i + 1] : 0;
    }
    pstConfig->tovk_mem_drv_alloc_min = pstParams->tovk_mem_drv_alloc_min;
    pstConfig->tovk_mem_drv_alloc_quanta = pstParams->tovk_mem_drv_alloc_quanta;
    pstConfig->stop_hist_mod_term = pstParams->tovk_test1;
    pstConfig->test2 = pstParams->tovk_test2;
    pstConfig->test3 = pstParams->tovk_test3;
}

/* One failed check: formats the text and hands it to the report sink. */
static void fnConfigReport(PFN_TOVK_CONFIG_REPORT pfnReport, void *pvContext, const char *pszField,
                           const char *pszFormat, uint32_t uValue)
{
    char szText[96];

    DRO_VAK_sprintf(szText, sizeof(szText), pszFormat, uValue);
    if (pfnReport)
        pfnReport(pszField, szText, pvContext);
    else
        DRO_VAK_HistoryAddStringFmt_printf(0, 0, 0, "%s", szText);
}

static int fnIsZeroOrOne(int32_t iValue)
{
    return iValue == 0 || iValue == 1;
}

/* A PCI board's frame table holds 128 frames, 64 for each direction, so a
 * module can have at most 64 frames of its own. */
static int fnFramesValid(uint32_t uFrames)
{
    return uFrames == 4 || uFrames == 8 || uFrames == 16 || uFrames == 32 || uFrames == 64;
}

GDI_STS GDI_SYS_INT_ConfigCheck(tovk_config_info_t *c, PFN_TOVK_CONFIG_REPORT pfnReport, void *pvContext)
{
    GDI_STS sts = GDI_STS_OK;

#define TOVK_CHECK(bad, field, fmt, value)                                   \
    do {                                                                     \
        if (bad) {                                                           \
            fnConfigReport(pfnReport, pvContext, field, fmt, (uint32_t)(value)); \
            sts = GDI_STS_FAILED;                                            \
        }                                                                    \
    } while (0)

    if (c == 0)
        return GDI_STS_FAILED;
    if (c->num_I2O_frames_per_module == 0)
        c->num_I2O_frames_per_module = 16;
    if (c->tovk_velr_recv_fc_poll_interval == 0)
        c->tovk_velr_recv_fc_poll_interval = 250;
    if (c->tovk_mem_drv_alloc_min == 0)
        c->tovk_mem_drv_alloc_min = 152;
    if (c->tovk_mem_drv_alloc_quanta == 0)
        c->tovk_mem_drv_alloc_quanta = 128;

    TOVK_CHECK(c->num_tovk_isa_addrs > TOVK_MAX_ISA_ADDRS, "num_tovk_isa_addrs",
               "Invalid parameter num_tovk_isa_addrs = %u", c->num_tovk_isa_addrs);
    TOVK_CHECK(c->tovk_max_pci_hw_modules > 56, "tovk_max_pci_hw_modules",
               "Invalid parameter tovk_max_pci_hw_modules = %u", c->tovk_max_pci_hw_modules);
    TOVK_CHECK(c->tovk_phys_buf_size < 32768, "tovk_phys_buf_size", "Invalid parameter tovk_phys_buf_size = %u",
               c->tovk_phys_buf_size);
    TOVK_CHECK(c->tovk_app_out_buf_size < 10240, "tovk_app_out_buf_size",
               "Invalid parameter tovk_app_out_buf_size = %u", c->tovk_app_out_buf_size);
    TOVK_CHECK(c->tovk_app_in_buf_size < 10240, "tovk_app_in_buf_size",
               "Invalid parameter tovk_app_in_buf_size = %u", c->tovk_app_in_buf_size);
    TOVK_CHECK(c->machine_id == 0 || c->machine_id > 254, "machine_id", "Invalid parameter machine_id = %u",
               c->machine_id);
    TOVK_CHECK(!fnIsZeroOrOne(c->do_initial_reset), "do_initial_reset", "Invalid parameter do_initial_reset = %d",
               c->do_initial_reset);
    TOVK_CHECK(c->tovk_history_enable > 1, "tovk_history_enable", "Invalid parameter tovk_history_enable = %u",
               c->tovk_history_enable);
    TOVK_CHECK(c->tovk_history_enable != 0 && (c->tovk_history_size < 1024 || c->tovk_history_size > 0x20000000u),
               "tovk_history_size", "Invalid parameter tovk_history_size = %u", c->tovk_history_size);
    TOVK_CHECK(!fnIsZeroOrOne(c->tovk_hist_phy_admin_only), "tovk_hist_phy_admin_only",
               "Invalid parameter tovk_hist_phy_admin_only = %d", c->tovk_hist_phy_admin_only);
    TOVK_CHECK(!fnFramesValid(c->num_I2O_frames_per_module), "num_I2O_frames_per_module",
               "Invalid parameter num_I2O_frames_per_module = %u", c->num_I2O_frames_per_module);
    TOVK_CHECK(c->tovk_velr_recv_fc_poll_interval < 50, "tovk_velr_recv_fc_poll_interval",
               "Invalid parameter tovk_velr_recv_fc_poll_interval = %u", c->tovk_velr_recv_fc_poll_interval);
    TOVK_CHECK(c->num_reserved_modules > TOVK_MAX_RESERVED_MODULES, "num_reserved_modules",
               "Invalid parameter num_reserved_modules = %u", c->num_reserved_modules);
    /* The machine byte must also stay below the 7-bit wildcard (127) so that
     * the driver's addresses exist under both packet versions. */
    TOVK_CHECK(c->machine_id >= 127, "machine_id", "Invalid parameter machine_id = %u", c->machine_id);
#undef TOVK_CHECK
    return sts;
}

GDI_STS GDI_SYS_INT_ValidateParameters(void)
{
    return GDI_SYS_INT_ConfigCheck(&tovk_config_info, 0, 0);
}

#define CFG_LOG(...) DRO_VAK_HistoryAddStringFmt(0, 0, 0, __VA_ARGS__)

void fnSYS_PDM_ConfigurationDisplay(void)
{
    const tovk_config_info_t *c = &tovk_config_info;
    uint32_t i, n;

    CFG_LOG("tovk_config_info.num_tovk_isa_addrs = %u", c->num_tovk_isa_addrs);
    n = c->num_tovk_isa_addrs < TOVK_MAX_ISA_ADDRS ? c->num_tovk_isa_addrs : TOVK_MAX_ISA_ADDRS;
    for (i = 0; i < n; i++)
        CFG_LOG("    tovk_config_info.tovk_isa_addrs[%u] = 0x%03X", i, c->tovk_isa_addrs[i]);
    CFG_LOG("tovk_config_info.tovk_isa_hw_int = %d", c->tovk_isa_hw_int);
    CFG_LOG("tovk_config_info.tovk_isa_dma_chan = %d", c->tovk_isa_dma_chan);
    CFG_LOG("tovk_config_info.tovk_max_pci_hw_modules = %d", (int)c->tovk_max_pci_hw_modules);
    CFG_LOG("tovk_config_info.tovk_phys_buf_size = %u", c->tovk_phys_buf_size);
    CFG_LOG("tovk_config_info.tovk_app_out_buf_size = %u", c->tovk_app_out_buf_size);
    CFG_LOG("tovk_config_info.tovk_app_in_buf_size = %u", c->tovk_app_in_buf_size);
    CFG_LOG("tovk_config_info.machine_id = %u", c->machine_id);
    CFG_LOG("tovk_config_info.do_initial_reset = %d", c->do_initial_reset);
    CFG_LOG("tovk_config_info.tovk_history_enable = %u", c->tovk_history_enable);
    CFG_LOG("tovk_config_info.tovk_history_size = %u", c->tovk_history_size);
    CFG_LOG("tovk_config_info.tovk_num_hists_phy = %u", c->tovk_num_hists_phy);
    CFG_LOG("tovk_config_info.tovk_num_hists_apl = %u", c->tovk_num_hists_apl);
    CFG_LOG("tovk_config_info.tovk_hist_phy_admin_only = %d", c->tovk_hist_phy_admin_only);
    CFG_LOG("tovk_config_info.num_I2O_frames_per_module = %u", c->num_I2O_frames_per_module);
    CFG_LOG("tovk_config_info.tovk_velr_recv_fc_poll_interval = %u", c->tovk_velr_recv_fc_poll_interval);
    CFG_LOG("tovk_config_info.tovk_mem_drv_alloc_min = %u", c->tovk_mem_drv_alloc_min);
    CFG_LOG("tovk_config_info.tovk_mem_drv_alloc_quanta = %u", c->tovk_mem_drv_alloc_quanta);
    CFG_LOG("tovk_config_info.stop_hist_mod_term = %u", c->stop_hist_mod_term);
    CFG_LOG("tovk_config_info.test2 = %u", c->test2);
    CFG_LOG("tovk_config_info.test3 = %u", c->test3);
    CFG_LOG("tovk_config_info.num_reserved_modules = %u", c->num_reserved_modules);
    n = c->num_reserved_modules < TOVK_MAX_RESERVED_MODULES ? c->num_reserved_modules : TOVK_MAX_RESERVED_MODULES;
    for (i = 0; i < n; i++) {
        CFG_LOG("    tovk_config_info.reserved_modules.module_identifier[%u] = 0x%X", i,
                c->reserved_modules[i].module_identifier);
        CFG_LOG("    tovk_config_info.reserved_modules.module_num[%u] = 0x%X", i, c->reserved_modules[i].module_num);
    }
    CFG_LOG("tovk_config_info.tovk_max_memory_use = %u", c->tovk_max_memory_use);
    CFG_LOG("tovk_config_info.tovk_memory_alloc_unit = %u", c->tovk_memory_alloc_unit);
    CFG_LOG("tovk_config_info.tovk_lnode_init = %u", c->tovk_lnode_init);
    CFG_LOG("tovk_config_info.tovk_lnode_alloc_unit = %u", c->tovk_lnode_alloc_unit);
    CFG_LOG("tovk_config_info.tovk_lnode_init_max = %u", c->tovk_lnode_init_max);
    CFG_LOG("tovk_config_info.tovk_velr_mem_min = %u", c->tovk_velr_mem_min);
}

/* The components keep copies of the values they read; these are filled
 * from the record before the first phase. */
static void fnSYS_INT_ConfigDistribute(void)
{
    const tovk_config_info_t *c = &tovk_config_info;

    gstUTLConfig.tovk_mem_drv_alloc_min = c->tovk_mem_drv_alloc_min;
    gstUTLConfig.tovk_mem_drv_alloc_quanta = c->tovk_mem_drv_alloc_quanta;
    gstUTLConfig.tovk_lnode_init = c->tovk_lnode_init;
    gstUTLConfig.tovk_lnode_alloc_unit = c->tovk_lnode_alloc_unit;
    gstUTLConfig.tovk_lnode_init_max = c->tovk_lnode_init_max;
    gstUTLConfig.pkt_version = c->pkt_version;

    gstVELRConfig.pkt_version = c->pkt_version;
    gstVELRConfig.machine_id = c->machine_id;
    gstVELRConfig.tovk_velr_recv_fc_poll_interval = c->tovk_velr_recv_fc_poll_interval;
    gstVELRConfig.tovk_velr_mem_min = c->tovk_velr_mem_min;
    gstVELRConfig.tovk_lnode_init = c->tovk_lnode_init;
    gstVELRConfig.tovk_minimal_cleanup = (uint32_t)tovk_minimal_cleanup;

    gstUbrentConfig.tovk_phys_buf_size = c->tovk_phys_buf_size;
    gstUbrentConfig.tovk_app_out_buf_size = c->tovk_app_out_buf_size;
    gstUbrentConfig.tovk_app_in_buf_size = c->tovk_app_in_buf_size;
    gstUbrentConfig.tovk_history_enable = c->tovk_history_enable;
    gstUbrentConfig.stop_hist_mod_term = c->stop_hist_mod_term;
    gstUbrentConfig.pnDriverUnload = &tovk_driver_unload;
}

/* The new values a reconfiguration offers the components. */
static void fnSYS_INT_NewConfigDistribute(void)
{
    const tovk_config_info_t *n = &tovk_new_config;

    gstVELRNewConfig = gstVELRConfig;
    gstVELRNewConfig.tovk_velr_recv_fc_poll_interval = n->tovk_velr_recv_fc_poll_interval;
    gstUbrentNewConfig = gstUbrentConfig;
    gstUbrentNewConfig.tovk_app_out_buf_size = n->tovk_app_out_buf_size;
    gstUbrentNewConfig.tovk_app_in_buf_size = n->tovk_app_in_buf_size;
}

/* ------------------------------------------------------------------------
 * Phases
 * ---------------------------------------------------------------------- */

typedef GDI_STS (*PFN_SYS_ENTRY)(void);

/* A phase of the walk: its name in messages and its entry point. */
typedef struct dstSysPhase {
    const char *pszName;
    PFN_SYS_ENTRY (*pfnEntry)(const dstComponentSysFunctionTable *pstComponent);
} dstSysPhase;

static PFN_SYS_ENTRY fnEntryInitSoftware(const dstComponentSysFunctionTable *c) { return c->InitSoftware; }
static PFN_SYS_ENTRY fnEntryHWCapVerify(const dstComponentSysFunctionTable *c) { return c->HWCapVerify; }
static PFN_SYS_ENTRY fnEntryModuleDiscovery(const dstComponentSysFunctionTable *c) { return c->ModuleDiscovery; }
static PFN_SYS_ENTRY fnEntryPostDiscovery(const dstComponentSysFunctionTable *c) { return c->PostDiscovery; }
static PFN_SYS_ENTRY fnEntrySoftwareTermination(const dstComponentSysFunctionTable *c)
{
    return c->SoftwareTermination;
}
static PFN_SYS_ENTRY fnEntryReconfigure(const dstComponentSysFunctionTable *c) { return c->Reconfigure; }

static const dstSysPhase gstPhaseInitSoftware = {"InitSoftware", fnEntryInitSoftware};
static const dstSysPhase gstPhaseHWCapVerify = {"HWCapVerify", fnEntryHWCapVerify};
static const dstSysPhase gstPhaseModuleDiscovery = {"ModuleDiscovery", fnEntryModuleDiscovery};
static const dstSysPhase gstPhasePostDiscovery = {"PostDiscovery", fnEntryPostDiscovery};
static const dstSysPhase gstPhaseSoftwareTermination = {"SoftwareTermination", fnEntrySoftwareTermination};
static const dstSysPhase gstPhaseReconfigure = {"Reconfigure", fnEntryReconfigure};

static const char *fnComponentName(const dstComponentSysFunctionTable *c)
{
    return c->ComponentName ? c->ComponentName : "";
}

static void fnNameOut(const char **ppszComponent, const char *pszName)
{
    if (ppszComponent)
        *ppszComponent = pszName;
}

/* The driver memory's consistency check after a component. */
static GDI_STS fnMemCheck(void)
{
    dstMemoryStatus stStatus;

    return DRO_VAK_MemStatus(&stStatus);
}

/* Runs one phase forward over the table: the first failure (of an entry or
 * of the memory check after it) ends the walk. */
static GDI_STS fnSYS_INT_PhaseRun(const dstSysPhase *pstPhase, const char **ppszComponent)
{
    uint32_t i;
    GDI_STS sts;

    fnNameOut(ppszComponent, "");
    for (i = 0; i < gstSysStart.uTableCount; i++) {
        const dstComponentSysFunctionTable *c = &gstSysStart.pastTable[i];
        PFN_SYS_ENTRY pfn = pstPhase->pfnEntry(c);

        if (pfn == 0)
            continue;
        sts = pfn();
        if (sts != GDI_STS_OK) {
            DRO_VAK_printf("VARNEL: %s: Component '%s' error %s\n", pstPhase->pszName, fnComponentName(c),
                           UTL_STSNAME(sts));
            fnNameOut(ppszComponent, fnComponentName(c));
            return sts;
        }
        sts = fnMemCheck();
        if (sts != GDI_STS_OK) {
            DRO_VAK_printf("VARNEL: %s: DRO_VAK_MemStatus error on component '%s' error %s\n", pstPhase->pszName,
                           fnComponentName(c), UTL_STSNAME(sts));
            fnNameOut(ppszComponent, fnComponentName(c));
            return sts;
        }
    }
    return GDI_STS_OK;
}

/* The runtime's state records start empty at every load, so that nothing of
 * an earlier start in the same process survives. */
static void fnSYS_INT_RuntimeReset(void)
{
    DRO_VAK_RtMemFill(&gstUTL, 0, sizeof(gstUTL));
    DRO_VAK_RtMemFill(&gstListSystemCB, 0, sizeof(gstListSystemCB));
    DRO_VAK_RtMemFill(&gstBufferPoolsCB, 0, sizeof(gstBufferPoolsCB));
    DRO_VAK_RtMemFill(&gstUTLRequestServices, 0, sizeof(gstUTLRequestServices));
    DRO_VAK_RtMemFill(&gstVELR, 0, sizeof(gstVELR));
}

/* The object types of the components. A registered type points at its copy
 * in driver memory; once that memory is released the type must be
 * registrable again. (Within the kernel this matters only for a failed
 * load; a user-space host may start the driver many times.) A component
 * that defines a type adds it here. */
static OBJECT_TYPE *const gapstObjectTypes[] = {
    &gobMemoryPool,        &gobMemRequestPending,   &gobBufferPool,
    &gobTovkPacketSegment, &gobCommandContext,      &gobTagListContext,
    &gobMsgBuildContext,   &gobTovPktRequestCBLink, &gobModule,
    &gobFacility,          &gobSession,             &gobModuleReserved,
    &gobMsgRequestPending, &gobMsgRequestCBPending, &gobMemRequestCBPending,
    &gobTimerRequestPending, &gobCallbackContext,   &gobCallbackMultiRequestContext,
    &gobConfigRequestPending, &gobQMapReference,    &gobQMapFCMsgGen,
    &gobConfigOptionEntry, &gobPktConfigModel,      &gobPktFlowControlModel,
    &gobPktFlowCntrlStartModel, &gobPktQMapDropModel, &gobPktFCReceiveModel,
    &gobEventMsgReference, &gobName,                &gobNameSupportEntry,
    &gobCommandPending,
};

static void fnSYS_INT_ObjectTypesReset(void)
{
    uint32_t i;

    for (i = 0; i < sizeof(gapstObjectTypes) / sizeof(gapstObjectTypes[0]); i++) {
        OBJECT_TYPE *t = gapstObjectTypes[i];

        t->mm_pstObjectTypeInDriverMemory = 0;
        t->mm_pstObjectTypeMemoryPool = 0;
        t->mm_uObjectsCurrent = 0;
        t->mm_uObjectsTotal = 0;
        t->mm_uObjectsCurrentHWM = 0;
        t->mm_uObjectsNotUsingMemory = 0;
    }
}

GDI_STS GDI_SYS_INT_InitMemoryNeeded(const char **ppszComponent)
{
    uint64_t uRegular = 0, uDMA = 0;
    uint32_t i;
    GDI_STS sts;

    fnNameOut(ppszComponent, "");
    fnSYS_INT_RuntimeReset();
    fnSYS_INT_ConfigDistribute();
    gstUTL.mm_uMemoryRegSizeMax = tovk_config_info.tovk_max_memory_use;
    gstUTL.mm_uMemoryRegSizeSecondaryAlloc = tovk_config_info.tovk_memory_alloc_unit & ~1u;
    for (i = 0; i < gstSysStart.uTableCount; i++) {
        const dstComponentSysFunctionTable *c = &gstSysStart.pastTable[i];
        uint32_t uReg = 0, uDma = 0;

        if (c->InitMemoryNeeded == 0)
            continue;
        sts = c->InitMemoryNeeded(&uReg, &uDma);
        /* A total that no longer fits the 32-bit figures is that
         * component's failure, not a small block. */
        if (sts == GDI_STS_OK && (uRegular + uReg + 32768u > 0xFFFFFFFFu || uDMA + uDma > 0xFFFFFFFFu))
            sts = GDI_STS_OVERFLOW;
        if (sts != GDI_STS_OK) {
            DRO_VAK_printf("VARNEL: InitMemoryNeeeded: Component '%s' error %s\n", fnComponentName(c),
                           UTL_STSNAME(sts));
            fnNameOut(ppszComponent, fnComponentName(c));
            return sts;
        }
        uRegular += uReg;
        uDMA += uDma;
    }
    gstUTL.mm_uMemoryRegNeeded = (uint32_t)(uRegular + 32768u);
    gstUTL.mm_uMemoryDMANeeded = (uint32_t)uDMA;
    return GDI_STS_OK;
}

/* Post-discovery of all components, as the router runs it after a change
 * of modules. */
static GDI_STS fnSYS_INT_PostDiscoveryAll(const char *pszComponent)
{
    (void)pszComponent;
    return GDI_SYS_INT_PostDiscovery(0);
}

static void fnSYS_INT_RetryWork(void *pvContext)
{
    (void)pvContext;
    GDI_SYS_PHY_INT_RetryAction();
}

/* The ISA interrupt's deferred work: receive what the boards offer. */
static void fnSYS_INT_IsaWork(void *pvContext)
{
    GDI_PHY_ISA_INT_IntrHandler(0);
}

static const kerndep_work_ops gstSysWorkOps = {tovk_pci_service_work, fnSYS_INT_IsaWork, fnSYS_INT_RetryWork, 0};

/* Turns the obtained block into driver memory: the region, the root pool,
 * the node pool and the status-record prefix. (The runtime's object types
 * and buffer-pool list are the router's to register and create.) */
static GDI_STS fnSYS_INT_MemDeclare(void)
{
    GDI_STS sts;

    /* Sized memory (the router's sizing marks it; a table without the
     * router does not). */
    if (gstUTL.mm_uMemDeclared == 0)
        gstUTL.mm_uMemDeclared = 1;
    sts = DRO_VAK_MemDeclare();
    if (sts != GDI_STS_OK)
        return sts;
    DRO_VAK_ObjectRecordFillInit();
    return GDI_STS_OK;
}

GDI_STS GDI_SYS_INT_InitSoftware(const char **ppszComponent)
{
    GDI_STS sts;

    fnNameOut(ppszComponent, "");
    sts = fnSYS_INT_MemDeclare();
    if (sts != GDI_STS_OK) {
        DRO_VAK_printf("VARNEL: InitSoftware: MemDeclare error %s.\n", UTL_STSNAME(sts));
        return sts;
    }
    gstVELRHooks.mm_pfnPostDiscoveryAll = fnSYS_INT_PostDiscoveryAll;
    gstVELRHooks.mm_pfnReserveInitialModNums = GDI_SYS_INT_ReserveInitialModNums;
    gstVELRHooks.mm_pfnUnreserveInitialModNums = GDI_SYS_INT_UnreserveInitialModNums;
    kerndep_work_ops_set(&gstSysWorkOps);
    sts = fnSYS_INT_PhaseRun(&gstPhaseInitSoftware, ppszComponent);
    if (sts != GDI_STS_OK)
        return sts;
    DRO_VAK_HistoryAdd(DRO_VAK_HIST_KIND_INIT_DONE, 0, 0, 0, 0, 0);
    return GDI_STS_OK;
}

GDI_STS GDI_SYS_INT_HWCapVerify(const char **ppszComponent)
{
    return fnSYS_INT_PhaseRun(&gstPhaseHWCapVerify, ppszComponent);
}

GDI_STS GDI_SYS_INT_ModuleDiscovery(const char **ppszComponent)
{
    return fnSYS_INT_PhaseRun(&gstPhaseModuleDiscovery, ppszComponent);
}

GDI_STS GDI_SYS_INT_PostDiscovery(const char **ppszComponent)
{
    return fnSYS_INT_PhaseRun(&gstPhasePostDiscovery, ppszComponent);
}

GDI_STS GDI_SYS_INT_SoftwareTermination(const char **ppszComponent)
{
    GDI_STS first = GDI_STS_OK;
    uint32_t i;

    fnNameOut(ppszComponent, "");
    for (i = gstSysStart.uTableCount; i-- > 0;) {
        const dstComponentSysFunctionTable *c = &gstSysStart.pastTable[i];
        PFN_SYS_ENTRY pfn = gstPhaseSoftwareTermination.pfnEntry(c);
        GDI_STS sts;

        if (pfn == 0)
            continue;
        sts = pfn();
        if (sts != GDI_STS_OK) {
            DRO_VAK_printf("VARNEL: SoftwareTermination: Component '%s' error %s\n", fnComponentName(c),
                           UTL_STSNAME(sts));
            if (first == GDI_STS_OK) {
                first = sts;
                fnNameOut(ppszComponent, fnComponentName(c));
            }
        }
        if (gstUTL.mm_pvMemoryReg && gstUTL.mm_uMemDeclared == GDI_VALUE_MEMORY_DECLARE_CALLED) {
            sts = fnMemCheck();
            if (sts != GDI_STS_OK) {
                DRO_VAK_printf("VARNEL: SoftwareTermination: DRO_VAK_MemStatus error on component '%s' error %s\n",
                               fnComponentName(c), UTL_STSNAME(sts));
                if (first == GDI_STS_OK) {
                    first = sts;
                    fnNameOut(ppszComponent, fnComponentName(c));
                }
            }
        }
    }
    return first;
}

GDI_STS GDI_SYS_INT_Reconfigure(const char **ppszComponent)
{
    tovk_config_info_t stSaved;
    GDI_STS sts, stsResult = GDI_STS_OK;
    uint32_t i;

    fnNameOut(ppszComponent, "");
    UTL_LOCK();
    CFG_LOG("Reconfiguration started.");
    stSaved = tovk_config_info;
    tovk_config_info = tovk_new_config;
    sts = GDI_SYS_INT_ValidateParameters();
    tovk_new_config = tovk_config_info; /* with the defaults of its zeros */
    tovk_config_info = stSaved;
    if (sts != GDI_STS_OK) {
        CFG_LOG("Parameter validation failed, Reconfigure aborted.");
        UTL_UNLOCK();
        return GDI_STS_FAILED;
    }
    fnSYS_INT_NewConfigDistribute();
    for (i = 0; i < gstSysStart.uTableCount; i++) {
        const dstComponentSysFunctionTable *c = &gstSysStart.pastTable[i];
        PFN_SYS_ENTRY pfn = gstPhaseReconfigure.pfnEntry(c);

        if (pfn == 0)
            continue;
        sts = pfn();
        if (sts == GDI_STS_INIT) {
            /* The component needs a re-initialisation to take the values. */
            stsResult = GDI_STS_INIT;
        } else if (sts != GDI_STS_OK) {
            DRO_VAK_printf("VARNEL: Reconfigure: Component '%s' error %s\n", fnComponentName(c), UTL_STSNAME(sts));
            fnNameOut(ppszComponent, fnComponentName(c));
            tovk_driver_unload = 1;
            UTL_UNLOCK();
            return sts;
        }
        sts = fnMemCheck();
        if (sts != GDI_STS_OK) {
            DRO_VAK_printf("VARNEL: Reconfigure: DRO_VAK_MemStatus error on component '%s' error %s\n",
                           fnComponentName(c), UTL_STSNAME(sts));
            fnNameOut(ppszComponent, fnComponentName(c));
            tovk_driver_unload = 1;
            UTL_UNLOCK();
            return sts;
        }
    }
    /* What the components took is what is now in force. */
    tovk_config_info.tovk_velr_recv_fc_poll_interval = gstVELRConfig.tovk_velr_recv_fc_poll_interval;
    tovk_config_info.tovk_app_out_buf_size = gstUbrentConfig.tovk_app_out_buf_size;
    tovk_config_info.tovk_app_in_buf_size = gstUbrentConfig.tovk_app_in_buf_size;
    tovk_config_info.stop_hist_mod_term = tovk_new_config.stop_hist_mod_term;
    tovk_config_info.test2 = tovk_new_config.test2;
    tovk_config_info.test3 = tovk_new_config.test3;
    CFG_LOG("Reconfiguration done. Updated parameters follow.");
    fnSYS_PDM_ConfigurationDisplay();
    UTL_UNLOCK();
    return stsResult;
}

/* ------------------------------------------------------------------------
 * Module numbers and associations
 * ---------------------------------------------------------------------- */

/* The configured pairs (each counts only with both values non-zero). */
static uint32_t fnReservedPairCount(void)
{
    return tovk_config_info.num_reserved_modules < TOVK_MAX_RESERVED_MODULES ? tovk_config_info.num_reserved_modules
                                                                             : TOVK_MAX_RESERVED_MODULES;
}

/* Walks the initial module numbers in order, reserving or releasing each
 * (pfnNumber), and stops at the first failure. Numbers 2 to wildcard - 16
 * can only be taken by asking for them by number (transports, virtual
 * modules); automatic numbering uses wildcard - 15 to wildcard - 1. Each
 * configured pair's association is recorded again in both directions. */
static GDI_STS fnInitialModNumsWalk(GDI_STS (*pfnNumber)(uint32_t uModuleNumber))
{
    uint32_t uWildcard = M_ADDR_WILDCARD;
    uint32_t i;
    GDI_STS sts;

    if (uWildcard > 17) {
        for (i = 2; i <= uWildcard - 16; i++) {
            sts = pfnNumber(i);
            if (sts != GDI_STS_OK)
                return sts;
        }
    }
    for (i = 0; i < fnReservedPairCount(); i++) {
        const tovk_reserved_module *r = &tovk_config_info.reserved_modules[i];

        if (r->module_identifier == 0 || r->module_num == 0)
            continue;
        sts = pfnNumber(r->module_num);
        if (sts != GDI_STS_OK)
            return sts;
        sts = GDI_SYS_INT_SetAssocModNum(r->module_num, r->module_identifier);
        if (sts != GDI_STS_OK)
            return sts;
    }
    if (tovk_dense_app_module != 0)
        return pfnNumber(tovk_dense_app_module);
    return GDI_STS_OK;
}

GDI_STS GDI_SYS_INT_ReserveInitialModNums(void)
{
    return fnInitialModNumsWalk(fnGeneric_VELR_ModuleNumberReserve);
}

GDI_STS GDI_SYS_INT_UnreserveInitialModNums(void)
{
    return fnInitialModNumsWalk(fnGeneric_VELR_ModuleNumberUnreserve);
}

GDI_STS GDI_SYS_INT_SetAssocModNum(uint32_t uModNum, uint32_t uModId)
{
    uint32_t i;
    GDI_STS sts = GDI_STS_RESOURCES;

    /* Number 0 marks a free entry, so it cannot be recorded either. */
    if (uModId == 0 || uModNum == 0)
        return GDI_STS_OK;
    UTL_LOCK();
    for (i = 0; i < TOVK_NUM_MOD_ASSOCS; i++) {
        if (mod_assocs[i].mod_num == uModNum) {
            sts = GDI_STS_OK;
            goto out;
        }
    }
    for (i = 0; i < TOVK_NUM_MOD_ASSOCS; i++) {
        if (mod_assocs[i].mod_num == 0) {
            mod_assocs[i].mod_num = uModNum;
            mod_assocs[i].mod_id = uModId;
            sts = GDI_STS_OK;
            goto out;
        }
    }
out:
    UTL_UNLOCK();
    return sts;
}

uint32_t GDI_SYS_INT_GetAssocModNum(uint32_t uModId)
{
    uint32_t i, uNum = 0;

    if (uModId == 0)
        return 0;
    UTL_LOCK();
    for (i = 0; i < TOVK_NUM_MOD_ASSOCS; i++) {
        if (mod_assocs[i].mod_num != 0 && mod_assocs[i].mod_id == uModId) {
            uNum = mod_assocs[i].mod_num;
            break;
        }
    }
    UTL_UNLOCK();
    return uNum;
}

/* ------------------------------------------------------------------------
 * Packet-transfer retries
 * ---------------------------------------------------------------------- */

/* The transports' retry passes, ISA first. A transport that is not built into
 * the driver leaves its slot empty. */
static void (*gapfnRetry[2])(void);

void GDI_SYS_INT_RetryHandlersSet(void (*pfnIsaRetry)(void), void (*pfnPciRetry)(void))
{
    UTL_LOCK();
    gapfnRetry[0] = pfnIsaRetry;
    gapfnRetry[1] = pfnPciRetry;
    UTL_UNLOCK();
}

void GDI_SYS_INT_RetryHandlerSet(uint32_t uRetryType, void (*pfnRetry)(void))
{
    UTL_LOCK();
    if (uRetryType == TOVK_RETRY_ISA)
        gapfnRetry[0] = pfnRetry;
    else if (uRetryType == TOVK_RETRY_PCI)
        gapfnRetry[1] = pfnRetry;
    UTL_UNLOCK();
}

void GDI_PHY_PDM_INT_PacketRetrySchedule(uint32_t uRetryType)
{
    uRetryType &= TOVK_RETRY_ISA | TOVK_RETRY_PCI;
    if (uRetryType == 0)
        return;
    UTL_LOCK();
    if (retries_pending == 0) {
        retries_pending |= uRetryType;
        GDI_PHY_SYS_INT_RetrySchedule();
    } else {
        retries_pending |= uRetryType;
    }
    UTL_UNLOCK();
}

void GDI_SYS_PHY_INT_RetryAction(void)
{
    uint32_t uSet;

    UTL_LOCK();
    uSet = retries_pending;
    retries_pending = 0;
    if ((uSet & TOVK_RETRY_ISA) && gapfnRetry[0])
        gapfnRetry[0]();
    if ((uSet & TOVK_RETRY_PCI) && gapfnRetry[1])
        gapfnRetry[1]();
    UTL_UNLOCK();
}

/* ------------------------------------------------------------------------
 * Load and unload
 * ---------------------------------------------------------------------- */

GDI_SLEEP_HANDLE varnel_core_pause_handle(void)
{
    GDI_SLEEP_HANDLE h;

    GDI_SYS_LockAll();
    h = gstSysStart.hPause;
    GDI_SYS_UnlockAll();
    return h;
}

/* Waits uMS on the driver clock: asleep on a sleep handle, so that every
 * clock the kernel-services layer runs on (a test's manual clock too) is
 * honoured; a plain delay when no handle can be had or the sleep is
 * interrupted. */
static void fnSYS_INT_Pause(uint32_t uMS)
{
    GDI_SLEEP_HANDLE h = 0;
    uint32_t uStart, uElapsed, uRest = 0;

    if (uMS == 0)
        return;
    if (GDI_SYS_SleepHandleGet(&h) != GDI_STS_OK || h == 0) {
        kerndep_delay(cvt_ms_to_ticks(uMS));
        return;
    }
    GDI_SYS_LockAll();
    gstSysStart.hPause = h;
    uStart = GDI_SYS_ClockMillisecondGet();
    for (;;) {
        GDI_STS sts;

        uElapsed = GDI_SYS_ClockMillisecondGet() - uStart;
        if (uElapsed >= uMS)
            break;
        sts = GDI_SYS_Sleep(h, uMS - uElapsed);
        if (sts == GDI_STS_TIMEOUT)
            break;
        if (sts != GDI_STS_OK) {
            uElapsed = GDI_SYS_ClockMillisecondGet() - uStart;
            if (uElapsed < uMS)
                uRest = uMS - uElapsed;
            break;
        }
    }
    gstSysStart.hPause = 0;
    GDI_SYS_UnlockAll();
    GDI_SYS_SleepHandleFree(h);
    /* The rest of an interrupted pause: a plain delay, which does not give
     * the driver lock up, so it runs without it (the boards' interrupt and
     * timer work must go on meanwhile). */
    if (uRest)
        kerndep_delay(cvt_ms_to_ticks(uRest));
}

/* The clean-up of a failed load and of the unload: nothing of the driver is
 * left afterwards. */
static void tovk_driver_cleanup(void)
{
    tovk_driver_unload = 1;
    gstSysStart.bRunning = 0;
    if (gstSysStart.bDeviceRegistered) {
        kerndep_unchrdev(tovk_major_number, tovk_dev_name);
        gstSysStart.bDeviceRegistered = 0;
        tovk_major_number = -1;
    }
    if (gstSysStart.bServicesUp) {
        GDI_SYS_LockAll();
        GDI_SYS_TimersStop();
        GDI_SYS_UnlockAll();
        /* Timer and interrupt work already running finishes meanwhile. */
        fnSYS_INT_Pause(gstSysStart.uUnloadPauseMS);
        gstVELRConfig.tovk_minimal_cleanup = (uint32_t)tovk_minimal_cleanup;
        GDI_SYS_INT_SoftwareTermination(0);
    }
    if (gstUTL.mm_pvMemoryReg && gstUTL.mm_uMemDeclared == GDI_VALUE_MEMORY_DECLARE_CALLED)
        DRO_VAK_MemRelease(); /* every region goes back through GDI_SYS_MemFree */
    else if (gstSysStart.pvMemory)
        GDI_SYS_MemFree(gstSysStart.pvMemory, gstSysStart.uMemoryBytes);
    gstSysStart.pvMemory = 0;
    gstSysStart.uMemoryBytes = 0;
    fnSYS_INT_RuntimeReset();
    fnSYS_INT_ObjectTypesReset();
    gstVELRHooks.mm_pfnPostDiscoveryAll = 0;
    gstVELRHooks.mm_pfnReserveInitialModNums = 0;
    gstVELRHooks.mm_pfnUnreserveInitialModNums = 0;
    retries_pending = 0;
    if (gstSysStart.bServicesUp) {
        kerndep_work_ops_set(0);
        if (gstSysStart.bHistoryUp)
            DRO_VAK_HistoryTerm();
        gstSysStart.bHistoryUp = 0;
        if (gstSysStart.bServicesOwned)
            kerndep_term();
        gstSysStart.bServicesUp = 0;
        gstSysStart.bServicesOwned = 0;
    }
    gstSysStart.bStarted = 0;
}

/* Load from the checked configuration on: device, kernel services, phases,
 * pause, banner. *piErrno receives the load hook's answer. */
static GDI_STS fnSYS_INT_Load(int *piErrno)
{
    DRO_VAK_HISTORY_CONFIG stHist;
    const char *pszComponent = 0;
    GDI_STS sts;
    int iMajor;
    uint32_t i;

    gstSysStart.bStarted = 1;
    tovk_driver_unload = 0;
    DRO_VAK_RtMemFill(mod_assocs, 0, sizeof(mod_assocs));
    retries_pending = 0;
    if (GDI_SYS_INT_ValidateParameters() != GDI_STS_OK) {
        tovk_driver_cleanup();
        *piErrno = -22;
        return GDI_STS_FAILED;
    }
    iMajor = kerndep_chrdev(tovk_dev_name);
    if (iMajor < 0) {
        DRO_VAK_printf("VARNEL: Error %d creating device\n", -iMajor);
        tovk_driver_cleanup();
        *piErrno = iMajor;
        return GDI_STS_RESOURCES;
    }
    tovk_major_number = iMajor;
    gstSysStart.bDeviceRegistered = 1;

    /* A user-space host may have brought the layer up itself; it then also
     * takes it down. */
    sts = kerndep_init();
    gstSysStart.bServicesOwned = sts == GDI_STS_OK;
    if (sts == GDI_STS_ALREADY_DONE)
        sts = GDI_STS_OK;
    if (sts != GDI_STS_OK) {
        DRO_VAK_printf("VARNEL: Error initializing kernel services: %s\n", UTL_STSNAME(sts));
        tovk_driver_cleanup();
        *piErrno = -12;
        return sts;
    }
    gstSysStart.bServicesUp = 1;
    stHist.uEnable = tovk_config_info.tovk_history_enable;
    stHist.uSize = tovk_config_info.tovk_history_size;
    stHist.uNumPhy = tovk_config_info.tovk_num_hists_phy;
    stHist.uNumApl = tovk_config_info.tovk_num_hists_apl;
    stHist.iPhyAdminOnly = tovk_config_info.tovk_hist_phy_admin_only;
    sts = DRO_VAK_HistoryInit(&stHist);
    if (sts != GDI_STS_OK) {
        DRO_VAK_printf("VARNEL: Error creating the driver history: %s\n", UTL_STSNAME(sts));
        tovk_driver_cleanup();
        *piErrno = -12;
        return sts;
    }
    gstSysStart.bHistoryUp = 1;

    sts = GDI_SYS_INT_InitMemoryNeeded(&pszComponent);
    if (sts != GDI_STS_OK) {
        DRO_VAK_printf("VARNEL: Error computing required memory.\n");
        tovk_driver_cleanup();
        *piErrno = -12;
        return GDI_STS_MEMORY_SIZE;
    }
    gstSysStart.uMemoryBytes = gstUTL.mm_uMemoryRegNeeded;
    if (GDI_SYS_MemObtain(gstSysStart.uMemoryBytes, &gstSysStart.pvMemory) != GDI_STS_OK) {
        DRO_VAK_printf("VARNEL: Error allocating memory, %u required.\n", gstSysStart.uMemoryBytes);
        tovk_driver_cleanup();
        *piErrno = -12;
        return GDI_STS_MEMORY_SIZE;
    }
    gstUTL.mm_pvMemoryReg = gstSysStart.pvMemory;

    sts = GDI_SYS_INT_InitSoftware(&pszComponent);
    if (sts != GDI_STS_OK) {
        DRO_VAK_printf("VARNEL: Error initializing modules.\n");
        goto phase_failed;
    }
    sts = GDI_SYS_INT_HWCapVerify(&pszComponent);
    if (sts != GDI_STS_OK) {
        DRO_VAK_printf("VARNEL: Error verifying HW capabilities.\n");
        goto phase_failed;
    }
    sts = GDI_SYS_INT_ModuleDiscovery(&pszComponent);
    if (sts != GDI_STS_OK) {
        DRO_VAK_printf("VARNEL: Error discovering modules.\n");
        goto phase_failed;
    }
    /* The boards come up meanwhile. */
    fnSYS_INT_Pause(gstSysStart.uDiscoveryPauseMS);
    sts = GDI_SYS_INT_PostDiscovery(&pszComponent);
    if (sts != GDI_STS_OK) {
        DRO_VAK_printf("VARNEL: Error in post discovery.\n");
        goto phase_failed;
    }

    DRO_VAK_printf("%s\n", tovk_driver_version_string);
    DRO_VAK_printf("    installed for ISA interrupt %d, ISA dma %d, history size %u,\n", tovk_config_info.tovk_isa_hw_int,
                   tovk_config_info.tovk_isa_dma_chan, tovk_config_info.tovk_history_size);
    DRO_VAK_printf("    phys buffer size %u, machine ID %u,\n", tovk_config_info.tovk_phys_buf_size,
                   tovk_config_info.machine_id);
    if (tovk_config_info.num_tovk_isa_addrs) {
        DRO_VAK_printf("    ISA addrs:");
        for (i = 0; i < tovk_config_info.num_tovk_isa_addrs && i < TOVK_MAX_ISA_ADDRS; i++)
            DRO_VAK_printf(" 0x%03X", tovk_config_info.tovk_isa_addrs[i]);
        DRO_VAK_printf(".\n");
    }
    gstSysStart.bRunning = 1;
    *piErrno = 0;
    return GDI_STS_OK;

phase_failed:
    tovk_driver_cleanup();
    *piErrno = -5;
    return sts;
}

int tovk_init_module(void)
{
    char szRunning[65], szBuilt[65];
    int iErrno = 0;

    if (gstSysStart.bStarted)
        return -16; /* -EBUSY: loaded already */
    kerndep_get_kern_ver(szRunning, sizeof(szRunning));
    kerndep_compkern(szBuilt, sizeof(szBuilt));
    if (kerndep_strcmp(szRunning, szBuilt) != 0) {
        DRO_VAK_printf("VARNEL: The kernel version is %s, but the installed\n", szRunning);
        DRO_VAK_printf("VARNEL: driver was built for kernel version %s.\n", szBuilt);
        DRO_VAK_printf("VARNEL: The driver must be rebuilt for the running kernel.\n");
        return -22;
    }
    if (tovk_module_params.tovk_config_vars_set == 0) {
        DRO_VAK_printf("VARNEL: Configuration variables not set.\n");
        return -22;
    }
    GDI_SYS_INT_ConfigDefaultsSet(&tovk_config_info);
    tovk_module_params_to_config(&tovk_module_params, &tovk_config_info);
    gstSysStart.uDiscoveryPauseMS = VARNEL_CORE_DISCOVERY_PAUSE_MS;
    gstSysStart.uUnloadPauseMS = VARNEL_CORE_UNLOAD_PAUSE_MS;
    fnSYS_INT_Load(&iErrno);
    return iErrno;
}

void tovk_cleanup_module(void)
{
    if (!gstSysStart.bStarted)
        return;
    tovk_driver_cleanup();
    GDI_SYS_StringPrint("VARNEL driver unloaded.\n");
}

GDI_STS varnel_core_start(const tovk_config_info_t *pstConfig, const varnel_core_options *pstOptions)
{
    int iErrno = 0;

    if (pstConfig == 0)
        return GDI_STS_INVALID_VALUE;
    if (gstSysStart.bStarted)
        return GDI_STS_INUSE;
    tovk_config_info = *pstConfig;
    gstSysStart.uDiscoveryPauseMS = pstOptions ? pstOptions->uDiscoveryPauseMS : VARNEL_CORE_DISCOVERY_PAUSE_MS;
    gstSysStart.uUnloadPauseMS = pstOptions ? pstOptions->uUnloadPauseMS : VARNEL_CORE_UNLOAD_PAUSE_MS;
    return fnSYS_INT_Load(&iErrno);
}

void varnel_core_stop(void)
{
    tovk_cleanup_module();
}

int varnel_core_running(void)
{
    return gstSysStart.bRunning;
}
