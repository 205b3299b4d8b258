/* Driver start-up, termination and configuration.
 *
 * The driver is built from components (the packet router, the device
 * interface, the board transports), each offering the same set of entry
 * points. This layer runs those entry points phase by phase over the
 * component table at load and unload:
 *
 *   1 memory sizing       InitMemoryNeeded of every component, then one block
 *                         of the whole regular need is obtained
 *   2 software init       the block becomes driver memory, InitSoftware
 *   3 capability check    HWCapVerify (chooses the packet version)
 *   4 module discovery    ModuleDiscovery
 *     pause               3 seconds for the boards to come up
 *   5 post-discovery      PostDiscovery (run again whenever modules come or go)
 *   termination           SoftwareTermination, last component first
 *
 * It also holds the driver's configuration record with its checks, the
 * reservation of the initial module numbers, the association of board
 * identities with configured module numbers, the packet-transfer retry set,
 * the identification text and the reconfiguration pass.
 *
 * Two ways in: the module hooks tovk_init_module / tovk_cleanup_module,
 * which read the module parameters (tovk_module_params) as the installer
 * gave them, and for user-space hosts and tests varnel_core_start /
 * varnel_core_stop, which take a ready configuration record and the pauses
 * to use. Both run the same sequence. */
#ifndef MEROSK_START_H
#define MEROSK_START_H

#include "varnel_types.h"
#include "gdi_sts.h"
#include "kerndep.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Configuration record
 * ---------------------------------------------------------------------- */

#define TOVK_MAX_ISA_ADDRS 8u          /* ISA boards */
#define TOVK_MAX_RESERVED_MODULES 32u  /* configured {identity, number} pairs */
#define TOVK_NUM_MOD_VALS 64u          /* u32 values of the tovk_mod_vals parameter */
#define TOVK_NUM_MOD_ASSOCS 256u       /* identity -> module number associations */

/* Module parameter value of tovk_isa_hw_int / tovk_isa_dma_chan meaning
 * "none"; it becomes -1. */
#define TOVK_PARAM_NONE 0x7FFFFFFF

/* A configured module number for a board identity (serial number or
 * switch setting). */
typedef struct tovk_reserved_module {
    uint32_t module_identifier;
    uint32_t module_num;
} tovk_reserved_module;

/* The driver configuration. Field meanings belong to the components that
 * read them; the checks are GDI_SYS_INT_ConfigCheck's. */
typedef struct tovk_config_info_t {
    uint32_t num_tovk_isa_addrs;              /* ISA boards configured, at most 8 */
    uint32_t tovk_isa_addrs[TOVK_MAX_ISA_ADDRS]; /* their I/O addresses */
    int32_t tovk_isa_hw_int;                  /* ISA interrupt line, -1 none */
    int32_t tovk_isa_dma_chan;                /* ISA DMA channel, -1 none */
    uint32_t tovk_phys_buf_size;              /* transport pool bytes, >= 32768 */
    uint32_t tovk_app_out_buf_size;           /* per access session, >= 10240 */
    uint32_t tovk_app_in_buf_size;            /* per access session, >= 10240 */
    uint32_t machine_id;                      /* machine byte of every address, 1..126 */
    uint32_t tovk_velr_recv_fc_poll_interval; /* credit polling ms, >= 50 (0: 250) */
    int32_t do_initial_reset;                 /* reset boards at load, 0 or 1 */
    uint32_t tovk_history_enable;             /* 0 or 1 */
    uint32_t tovk_history_size;               /* ring bytes, 1024..0x20000000 when enabled */
    uint32_t tovk_num_hists_phy;              /* board facility rings */
    uint32_t tovk_num_hists_apl;              /* application rings */
    int32_t tovk_hist_phy_admin_only;         /* board rings for channel 0 only, 0 or 1 */
    uint32_t tovk_max_pci_hw_modules;         /* at most 56 */
    uint32_t num_I2O_frames_per_module;       /* 4, 8, 16, 32, 64 (0: 16) */
    uint32_t num_reserved_modules;            /* pairs in reserved_modules, at most 32 */
    tovk_reserved_module reserved_modules[TOVK_MAX_RESERVED_MODULES];
    uint32_t tovk_mem_drv_alloc_min;          /* smallest memory block (0: 152) */
    uint32_t tovk_mem_drv_alloc_quanta;       /* memory block quantum (0: 128) */
    uint32_t pkt_version;                     /* chosen by the capability check; 1 with no boards */
    uint32_t stop_hist_mod_term;              /* freeze the histories when a module dies */
    uint32_t test2;                           /* no behaviour */
    uint32_t test3;                           /* no behaviour */
    uint32_t tovk_max_memory_use;             /* limit of the driver memory region */
    uint32_t tovk_memory_alloc_unit;          /* size of each further region */
    uint32_t tovk_lnode_init;                 /* list nodes made at start */
    uint32_t tovk_lnode_alloc_unit;           /* list nodes added at a time */
    uint32_t tovk_lnode_init_max;             /* most list nodes */
    uint32_t tovk_velr_mem_min;               /* router memory KiB */
} tovk_config_info_t;

/* The configuration in force, and the values a reconfiguration applies. */
extern tovk_config_info_t tovk_config_info;
extern tovk_config_info_t tovk_new_config;

/* Fills a record with the values it holds before loading (packet version 1,
 * machine 1, history off, ...). */
void GDI_SYS_INT_ConfigDefaultsSet(tovk_config_info_t *pstConfig);

/* Receives one failed check: the record field and the message text (without
 * line end), e.g. "machine_id" and "Invalid parameter machine_id = 0". */
typedef void (*PFN_TOVK_CONFIG_REPORT)(const char *pszField, const char *pszText, void *pvContext);

/* The parameter check on any record: first replaces 0 by the defaults of
 * num_I2O_frames_per_module, tovk_velr_recv_fc_poll_interval,
 * tovk_mem_drv_alloc_min and tovk_mem_drv_alloc_quanta, then runs every
 * check in order, reporting each failure and going on. pfnReport null:
 * console and driver history. 0 or GDI_STS_FAILED. */
GDI_STS GDI_SYS_INT_ConfigCheck(tovk_config_info_t *pstConfig, PFN_TOVK_CONFIG_REPORT pfnReport,
                                void *pvContext);

/* The same check on tovk_config_info, reporting on the console and in the
 * history. */
GDI_STS GDI_SYS_INT_ValidateParameters(void);

/* Writes the configuration in force into the driver history, one line per
 * value. */
void fnSYS_PDM_ConfigurationDisplay(void);

/* ------------------------------------------------------------------------
 * Module parameters (what the installer sets at load)
 * ---------------------------------------------------------------------- */

typedef struct tovk_module_params_t {
    int32_t tovk_config_vars_set;             /* must be non-zero */
    uint32_t ntovk;
    uint32_t tovk_isa_addrs[TOVK_MAX_ISA_ADDRS];
    int32_t tovk_isa_hw_int;                  /* TOVK_PARAM_NONE: none */
    int32_t tovk_isa_dma_chan;                /* TOVK_PARAM_NONE: none */
    uint32_t tovk_phy_buf_size;
    uint32_t tovk_app_buf_size;               /* both application buffer sizes */
    uint32_t tovk_machine_id;
    uint32_t tovk_fc_interval;
    uint32_t tovk_do_reset;
    uint32_t tovk_history_enable;
    uint32_t tovk_history_size;
    uint32_t tovk_num_hists_phy;
    uint32_t tovk_num_hists_apl;
    uint32_t tovk_hist_phy_admin_only;
    uint32_t tovk_mphm;
    uint32_t tovk_num_I2O_frames_per_module;
    uint32_t tovk_num_reserved_modules;
    uint32_t tovk_mod_vals[TOVK_NUM_MOD_VALS]; /* pairs {identifier, number} */
    uint32_t tovk_mem_drv_alloc_min;
    uint32_t tovk_mem_drv_alloc_quanta;
    uint32_t tovk_test1;                      /* becomes stop_hist_mod_term */
    uint32_t tovk_test2;
    uint32_t tovk_test3;
} tovk_module_params_t;

/* The module parameters tovk_init_module reads (built-in values are 0; the
 * platform glue fills them). */
extern tovk_module_params_t tovk_module_params;

/* Copies module parameters into a record (the record's other fields keep
 * their values): 0x7FFFFFFF of the ISA interrupt and DMA channel become -1
 * (in the parameters too), tovk_app_buf_size fills both application buffer
 * sizes, the first num_reserved_modules pairs of tovk_mod_vals (at most 32)
 * become reserved_modules. */
void tovk_module_params_to_config(tovk_module_params_t *pstParams, tovk_config_info_t *pstConfig);

/* ------------------------------------------------------------------------
 * Component table and phases
 * ---------------------------------------------------------------------- */

/* One component's entry points; an absent (null) entry is skipped. */
typedef struct dstComponentSysFunctionTable {
    const char *ComponentName;
    GDI_STS (*InitMemoryNeeded)(uint32_t *puRegularBytes, uint32_t *puDMABytes);
    GDI_STS (*InitSoftware)(void);
    GDI_STS (*HWCapVerify)(void);
    GDI_STS (*ModuleDiscovery)(void);
    GDI_STS (*PostDiscovery)(void);
    GDI_STS (*SoftwareTermination)(void);
    GDI_STS (*Reconfigure)(void);
} dstComponentSysFunctionTable;

/* The driver's components, in start order. */
extern const dstComponentSysFunctionTable gastComponentSysFunctionTables[];
extern const uint32_t guComponentSysFunctionTableItemCount;

/* The table the phases walk: the driver's by default. A test host may put
 * its own (null restores the driver's); only while the driver is stopped. */
void GDI_SYS_INT_ComponentTableSet(const dstComponentSysFunctionTable *pastTable, uint32_t uCount);

/* The phases. Each returns the first failing status (0 when all pass) and,
 * when ppszComponent is given, the failing component's name there (""
 * when the failure is not a component's). After every component of phases
 * 2 to 5 the driver memory is checked; a failing check is that
 * component's failure. */
GDI_STS GDI_SYS_INT_InitMemoryNeeded(const char **ppszComponent);
GDI_STS GDI_SYS_INT_InitSoftware(const char **ppszComponent);
GDI_STS GDI_SYS_INT_HWCapVerify(const char **ppszComponent);
GDI_STS GDI_SYS_INT_ModuleDiscovery(const char **ppszComponent);
GDI_STS GDI_SYS_INT_PostDiscovery(const char **ppszComponent);
/* Every component from the last to the first; never stops early. */
GDI_STS GDI_SYS_INT_SoftwareTermination(const char **ppszComponent);
/* Under the driver lock: checks tovk_new_config, then runs every
 * component's Reconfigure. 0, GDI_STS_INIT when a component asked for a
 * re-initialisation, GDI_STS_FAILED for a bad new configuration, or a
 * component's failure (the driver is then marked unloading). */
GDI_STS GDI_SYS_INT_Reconfigure(const char **ppszComponent);

/* ------------------------------------------------------------------------
 * Module numbers, associations, retries
 * ---------------------------------------------------------------------- */

/* Reserves module numbers 2 to wildcard - 16, then each configured pair's
 * number (and associates it with the identity), then the dense
 * application module when set. The first failure is returned. */
GDI_STS GDI_SYS_INT_ReserveInitialModNums(void);
/* Releases the same reservations in the same order (first failure returned);
 * associations are kept. */
GDI_STS GDI_SYS_INT_UnreserveInitialModNums(void);

/* Identity 0 is ignored; a number that has an entry keeps it; otherwise the
 * first free entry takes the pair. 0 or GDI_STS_RESOURCES. */
GDI_STS GDI_SYS_INT_SetAssocModNum(uint32_t uModNum, uint32_t uModId);
/* The number associated with an identity, 0 when none. */
uint32_t GDI_SYS_INT_GetAssocModNum(uint32_t uModId);

#define TOVK_RETRY_ISA 1u
#define TOVK_RETRY_PCI 2u
/* Retry set: bit 0 ISA transport retry wanted, bit 1 PCI. */
extern uint32_t retries_pending;
/* Installs one transport's retry pass (TOVK_RETRY_ISA or _PCI; null:
 * none), leaving the other's. */
void GDI_SYS_INT_RetryHandlerSet(uint32_t uRetryType, void (*pfnRetry)(void));
/* Asks for a retry pass of a transport; the first request arms the 10 ms
 * retry timer. Under the driver lock. */
void GDI_PHY_PDM_INT_PacketRetrySchedule(uint32_t uRetryType);
/* The retry pass (retry timer, driver lock held): ISA first, then PCI. */
void GDI_SYS_PHY_INT_RetryAction(void);
/* The transports install their retry passes (null: none) at their software
 * initialisation. */
void GDI_SYS_INT_RetryHandlersSet(void (*pfnIsaRetry)(void), void (*pfnPciRetry)(void));

/* ------------------------------------------------------------------------
 * Driver state, identification, load and unload
 * ---------------------------------------------------------------------- */

/* Set when unloading starts or a reconfiguration failed hard: requests are
 * refused from then on. */
extern int tovk_driver_unload;
/* When set the component terminations skip their clean-up. */
extern int tovk_minimal_cleanup;
/* "VARNEL Driver V<release>/VELR V5.112/Ioctl Int V36" (the text after the
 * "@(#)" marker in the module file). */
extern const char *tovk_driver_version_string;
/* Character device name and major number (-1 until registered). */
extern const char tovk_dev_name[];
extern int tovk_major_number;

/* Module load hook: kernel version check, tovk_config_vars_set, module
 * parameters into tovk_config_info, checks, device registration, kernel
 * services, phases 1 to 4, a 3 s pause, phase 5, banner. 0 or a negative
 * errno (-22 configuration, -12 memory, -5 a failing phase). A failure
 * leaves nothing behind. */
int tovk_init_module(void);
/* Module unload hook: the clean-up, then "VARNEL driver unloaded.". */
void tovk_cleanup_module(void);

/* Options of a user-space start. */
typedef struct varnel_core_options {
    uint32_t uDiscoveryPauseMS;   /* between discovery and post-discovery (load: 3000) */
    uint32_t uUnloadPauseMS;      /* at stop, before the terminations (load: 1000) */
} varnel_core_options;

/* The load's pauses. */
#define VARNEL_CORE_DISCOVERY_PAUSE_MS 3000u
#define VARNEL_CORE_UNLOAD_PAUSE_MS 1000u

/* User-space start: the driver with the given configuration (copied into
 * tovk_config_info and checked again) and pauses (null: the load's). It
 * initialises the kernel-services layer itself (set the tick rate and the
 * clock before) and tears it down at the stop; a host that initialised the
 * layer before keeps it and tears it down itself. Runs the load from the
 * checks on, without the kernel
 * version and tovk_config_vars_set tests. 0, GDI_STS_FAILED for a
 * configuration the checks refuse, GDI_STS_INUSE when running already,
 * GDI_STS_MEMORY_SIZE when the memory could not be sized or obtained, or
 * the failing phase's status. A failure leaves nothing behind. */
GDI_STS varnel_core_start(const tovk_config_info_t *pstConfig, const varnel_core_options *pstOptions);
/* Stops a driver started by varnel_core_start (no-op when not running):
 * the clean-up of the unload, ending with the kernel-services layer torn
 * down. */
void varnel_core_stop(void);
/* Nonzero between a successful start and its stop. */
int varnel_core_running(void);
/* The sleep handle a start-up or unload pause sleeps on, null when none
 * does (tests on the manual clock wait for it to be asleep). */
GDI_SLEEP_HANDLE varnel_core_pause_handle(void);

#ifdef __cplusplus
}
#endif

#endif
