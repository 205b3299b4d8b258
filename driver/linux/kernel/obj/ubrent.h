/* The device interface of the board driver ("/dev/varnel") and its access
 * sessions.
 *
 * The device interface is the driver's face to user space: the open, close
 * and request entry points that the platform glue (kernel module, driver
 * daemon, in-process host) binds to the character device, the per-process
 * open counts and the dispatch of the 34 request codes 0x4600 to 0x4621.
 *
 * An access session binds one user process to one router session: it is the
 * `hSession` a process receives from TOVK_SESSION_CREATE and names in every
 * per-session request. A session is either an application session (its own
 * send and receive pools, an address given by the caller, taken from the
 * dense application module, or assigned by the router) or a virtual module:
 * a process (normally the virtual board) that registers itself as a router
 * module and receives the traffic for every address of that module through
 * its one session. Sessions may be associated with a board channel; with the
 * automatic-reset option, destroying the session resets that channel.
 *
 * Channel ordinals number every board channel densely; user space uses them
 * as unit numbers. A module keeps its range of ordinals across discovery
 * passes until the driver is re-initialised.
 *
 * Everything here runs under the recursive driver lock. Entry points return a
 * positive errno; the operation status travels in the record's `err`. */
#ifndef UBRENT_H
#define UBRENT_H

#include "velr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Limits and constants
 * ---------------------------------------------------------------------- */

/* errno values the entry points return (the kernel's numbering). */
#define UBRENT_EIO 5
#define UBRENT_ENXIO 6
#define UBRENT_ENOMEM 12
#define UBRENT_EACCES 13
#define UBRENT_EFAULT 14
#define UBRENT_EINVAL 22

/* Processes that may hold the device open at once. */
#define UBRENT_OPEN_COUNT_SLOTS 40000u
/* Access-session records: made at initialisation, added per growth, the
 * table's capacity. */
#define UBRENT_SESSIONS_INITIAL 60u
#define UBRENT_SESSIONS_GROWTH 30u
#define UBRENT_SESSIONS_MAX 10000u
/* Channel ordinals. */
#define UBRENT_ORDINALS_MAX 10000u
/* Longest text TOVK_ADDUSERHISTORY accepts (bytes, the NUL included). */
#define UBRENT_USER_HISTORY_MAX 1024u
/* Longest configuration description copied out (characters). */
#define UBRENT_CONFIG_DESC_MAX 49u

/* hSession that asks TOVK_ADDRESS_ASSOC which session serves a channel. */
#define UBRENT_HSESSION_QUERY 0xFFFFFFFFu

/* Creation options (`options` of tovk_session_create_destroy). */
#define UBRENT_OPT_AUTO_RESET 0x1u     /* destroying resets the associated channel */
#define UBRENT_OPT_UNIQUE 0x2u         /* drop the reset when another session serves the channel */
#define UBRENT_OPT_VIRTUAL_MODULE 0x4u /* register the process as a router module */
#define UBRENT_OPT_DEST_BUFFER 0x8u    /* allocate sends from the destination's receive pool */

/* Server callback commands of access sessions and module owners. */
#define GDI_SESS_SERV_CB_STATUS 43692u
#define GDI_SESS_SERV_CB_RESET 43693u
#define GDI_SESS_SERV_CB_DEACTIVATE 43694u
#define GDI_SESS_SERV_CB_BUFFER_OVERFLOW 43701u

/* Bus type a virtual module reports. */
#define UBRENT_BUS_TYPE_VIRTUAL 3u

/* The automatic channel-reset packet (administration request CHANNEL_RESET). */
#define UBRENT_AUTO_RESET_PKT_LEN 15u

/* Shared pools: the high-priority pool's size and every pool's largest
 * allocation. */
#define UBRENT_HIGH_PRIO_POOL_SIZE 4096u
#define UBRENT_POOL_ALLOC_MAX 1024u

/* ------------------------------------------------------------------------
 * Records
 * ---------------------------------------------------------------------- */

struct access_session_info;

/* One router session of a virtual module (a queue of its traffic). */
typedef struct as_vm_queue_info {
    dstSession *sess_handle;                 /* the router session */
    TOVKANOR_ADDRESS m_addr;                 /* its address (bit 7 cleared under packet version 0) */
    struct access_session_info *as;          /* the owning access session */
    struct as_vm_queue_info *next_queue;     /* ring of all queues of the module */
    struct as_vm_queue_info *prev_queue;
    struct as_vm_queue_info *next_active_queue; /* ring of queues with traffic; null while inactive */
    struct as_vm_queue_info *prev_active_queue;
} as_vm_queue_info;

/* Virtual-module state of an access session. */
typedef struct as_vm_info {
    dstModule *mod_handle;                   /* the router module while a live virtual module */
    int mod_num;                             /* 1: created with the destination-buffer option */
    int dead;                                /* 1 once deactivated or its process ended */
    GDI_SLEEP_HANDLE hSleepHandle;           /* receiver waiting for the module's traffic */
    GDI_SLEEP_HANDLE hSleepKept;             /* the last receiver's handle, kept for the next one */
    int sleeping;
    int num_queues;
    as_vm_queue_info *used_queues;           /* ring of all queue records */
    as_vm_queue_info *next_queue_to_service; /* head of the ring of active queue records */
} as_vm_info;

/* Access-session record; the index in the table is `hSession`. */
typedef struct access_session_info {
    uint32_t dest_addr_mod;                  /* associated board channel (0: none); */
    uint32_t dest_addr_chan;                 /*   these three and m_addr survive */
    uint32_t dest_addr_mach;                 /*   destruction */
    TOVKANOR_ADDRESS m_addr;                 /* the session's own address */
    uintptr_t process_id;                    /* owning process key; destruction zeroes from here on */
    dstSession *SessionHandle;               /* router session (a virtual module: its admin session) */
    PBUFFER_POOL BufferPoolHandle_out;       /* send pool */
    PBUFFER_POOL BufferPoolHandle_in;        /* receive pool, also the router session's pool */
    uint32_t options;                        /* UBRENT_OPT_* */
    int in_use;                              /* reservation mark of a running request */
    uint32_t buffer_overflow;                /* packets dropped since last reported */
    as_vm_info vm_info;
    /* State of the pending asynchronous operation. */
    TOVKANOR_ADDRESS notif_addr;
    dstCallbackContext *async_context;
    int instance;
    GDI_MESSAGE *saved_async_msg;
    uint32_t async_alloc_size;
    dstSession *dest_session;
    TOVKANOR_ADDRESS dest_addr;
} access_session_info;

/* Server status record filled by module owners (GDI_SESS_SERV_CB_STATUS). */
typedef struct dstSessionServerStatus {
    uint32_t bus_type;
    uint32_t hw_type;
    uint32_t hw_id;
    tovk_pci_info pci_info;
    tovk_hw_resource_info hw_resource_info;
    uint8_t private_info[128];
} dstSessionServerStatus;

/* Open count of one process. */
typedef struct tovk_open_count {
    uintptr_t process_id;                    /* process key; 0: free */
    uint32_t ct;
    uint32_t next;                           /* next slot of the key's hash chain + 1; 0: end */
} tovk_open_count;

/* One channel ordinal. */
typedef struct tovk_channel_ordinal {
    uint8_t module;
    uint8_t channel;
} tovk_channel_ordinal;

/* The range of ordinals a module received when first numbered. */
typedef struct tovk_ord_info {
    uint32_t starting_ord_num;
    uint32_t num_ords;
} tovk_ord_info;

/* The configuration values the device interface reads. Start-up copies them
 * from tovk_config_info before GDI_SYS_APL_IOCTL_InitSoftware, and the new
 * values into gstUbrentNewConfig before a reconfiguration pass. The machine
 * byte and the packet version are the router's (gstVELRConfig). */
typedef struct ubrent_config {
    uint32_t tovk_phys_buf_size;             /* the virtual-module pool's size */
    uint32_t tovk_app_out_buf_size;
    uint32_t tovk_app_in_buf_size;
    uint32_t tovk_history_enable;            /* 0: history requests are refused */
    uint32_t stop_hist_mod_term;             /* freeze histories when a module's process ends */
    const volatile int *pnDriverUnload;      /* tovk_driver_unload; null: never unloading */
} ubrent_config;

extern ubrent_config gstUbrentConfig;
extern ubrent_config gstUbrentNewConfig;

/* The board transports' services the device requests reach. Without a PCI
 * or ISA transport the table is empty and the hardware requests refuse (no
 * configured board range, no board). */
typedef struct ubrent_hw_ops {
    /* Nonzero when [uPort, uPort + uWidth) lies in a configured board's I/O range. */
    int (*pfnPortRangeValid)(uint32_t uPort, uint32_t uWidth);
    uint32_t (*pfnPortRead)(uint32_t uPort, uint32_t uWidth);
    void (*pfnPortWrite)(uint32_t uPort, uint32_t uWidth, uint32_t uValue);
    /* The module's memory window for a direct transfer: 0 and its size, or a status. */
    GDI_STS (*pfnDirectXferWindow)(uint32_t uModule, uint32_t *puWindowSize);
    /* Direct transfer (direction 0 write to the module, 1 read from it). */
    GDI_STS (*pfnDirectXfer)(uint32_t uModule, void *pvBuffer, uint32_t uLength, int iDirection,
                             uint32_t uModuleAddress);
    /* Reset and rediscovery of all PCI boards: 0 or a status. */
    GDI_STS (*pfnDriverReinit)(void);
    /* Largest direct transfer the transport buffers (0: no limit of its own). */
    uint32_t uDirectXferBufMax;
} ubrent_hw_ops;

/* Installs the transports' services (null: none, the default). */
void ubrent_hw_ops_set(const ubrent_hw_ops *pstOps);

/* ------------------------------------------------------------------------
 * Driver-wide state of the component
 * ---------------------------------------------------------------------- */

extern access_session_info **tovk_access_sessions; /* UBRENT_SESSIONS_MAX slots */
extern uint32_t tovk_num_access_sessions;           /* records that exist */
extern tovk_open_count *open_counts;                /* UBRENT_OPEN_COUNT_SLOTS */
extern uint16_t tovk_ioctl_ct;                      /* traced-request counter */
extern uint32_t tovk_dense_app_module;              /* 0 before the first discovery pass */
extern uint32_t cur_app_facility;
extern uint32_t cur_app_channel;
extern PBUFFER_POOL apl_pdm_high_prio_pool;
extern PBUFFER_POOL default_apl_vm_bufferpool;
extern tovk_channel_ordinal *channel_ordinals;      /* UBRENT_ORDINALS_MAX */
extern uint32_t num_unit_ordinals;
extern tovk_ord_info ord_info[256];

/* ------------------------------------------------------------------------
 * Entry points (ubrent_dev.c)
 * ---------------------------------------------------------------------- */

/* The process key of `dev`: dev + 1 widened with its sign (never 0). */
uintptr_t ubrent_process_key(int dev);

/* Open: counts the process's opens. 0, or EIO when the table is full. */
int GDI_APL_IOCTL_INT_Open(int dev);
/* Open for an explicit key: the kernel glue's process reference
 * of the opener, held by its open file. */
int GDI_APL_IOCTL_INT_OpenKey(uintptr_t key);
/* Close: the explicit key when non-null, else dev + 1. The last close of a
 * process destroys every access session it owns. 0 or EIO (no slot). */
int GDI_APL_IOCTL_INT_Close(int dev, void *process_id);
/* One device request: cmd is the request code, arg the caller's record
 * address (user space), err_val ignored. A positive errno. */
int GDI_APL_IOCTL_INT_Ioctl(int dev, int cmd, void *arg, int *err_val);
/* One device request for an explicit key (the key the file was opened
 * with): a child using an inherited descriptor acts as the opener. */
int GDI_APL_IOCTL_INT_IoctlKey(uintptr_t key, int cmd, void *arg);
/* The open count of a key (-1 for a key without a slot); a null key: the
 * count of the first occupied slot, 0 when none. */
int GDI_APL_IOCTL_INT_GetOpenCount(void *process_id);
/* Forgets the open-count index (hash chains, lowest free slot, slots in
 * use); called, under the lock or before any open, whenever the open-count
 * table is made (zero-filled) or freed. */
void ubrent_open_counts_reset(void);

/* The traffic requests TOVK_MSG_SEND, TOVK_MSG_RECEIVE, TOVK_MSG_SEND_ASYNC,
 * TOVK_MSG_RECEIVE_ASYNC, TOVK_ASYNC_CANCEL, TOVK_CLEAR_OUTPUT and
 * TOVK_CLEAR_INPUT (ubrent_io.c). The dispatcher has checked the unload flag
 * and the code; the implementation copies the record in and out itself and
 * runs the session check. Returns a positive errno, 0 on success. */
int ubrent_io_request(int dev, uintptr_t uProcessKey, uint32_t uCode, void *pvUserArg);

/* ------------------------------------------------------------------------
 * Session check and tracing of per-session requests (ubrent_dev.c)
 * ---------------------------------------------------------------------- */

/* Checks hSession for the process uProcessKey: index below the record
 * count ("Invalid app session, index out of range."), a router session
 * ("Invalid app session, handle NULL."), owned by the caller ("Invalid app
 * session, not owner: ..."): GDI_STS_SESSIONHANDLEBAD otherwise. With
 * nReserve set the session must not be in use by another request ("Invalid
 * app session, already in use: ...", GDI_STS_INUSE) and is marked in use;
 * the caller clears the mark with ubrent_session_release on every path.
 * The texts are printed. Takes the driver lock itself (callers may hold it).
 * On success *ppstAs is the record. */
GDI_STS ubrent_session_check(uintptr_t uProcessKey, uint32_t hSession, int nReserve,
                             access_session_info **ppstAs);
/* Clears the reservation mark (null: nothing). */
void ubrent_session_release(access_session_info *pstAs);

/* Raises the request counter and writes the kind-6 entry (counter, low byte
 * of the code) into the session's own history; returns the counter value
 * for the kind-7 entry. */
uint16_t ubrent_session_trace_start(const access_session_info *pstAs, uint32_t uCode);
/* Writes the kind-7 entry (counter, low byte of the code, one byte). */
void ubrent_session_trace_end(const access_session_info *pstAs, uint16_t uCount, uint32_t uCode);

/* Checks the reply address of a packet an access session sends. pstRsp
 * must be the whole address (facility, channel, module and machine) of a
 * live session the process uProcessKey holds, or lie in a live virtual
 * module the process holds (every channel and facility of its module). In
 * front of a channel, module and machine the process holds, another
 * facility byte is taken only on a packet to a session of the same process
 * (the process addressing itself). Packets to the router's
 * administration address are refused unless their reply address belongs to
 * a virtual module of the process. Bytes are compared on their low 7 bits
 * under packet version 0. Caller holds the driver lock.
 * GDI_STS_OK or GDI_STS_ADDRESS_INVALID (recorded in the sender's history). */
GDI_STS ubrent_reply_addr_check(uintptr_t uProcessKey, const access_session_info *pstSender,
                                const TOVKANOR_ADDRESS *pstRsp, const TOVKANOR_ADDRESS *pstDest);

/* ------------------------------------------------------------------------
 * Access sessions (ubrent_sess.c)
 * ---------------------------------------------------------------------- */

/* TOVK_SESSION_CREATE, TOVK_SESSION_DESTROY and TOVK_ADDRESS_ASSOC on the
 * caller's record (user address); a positive errno. */
int ubrent_session_create(uintptr_t uProcessKey, void *pvUserArg);
int ubrent_session_destroy(uintptr_t uProcessKey, void *pvUserArg);
int ubrent_address_assoc(uintptr_t uProcessKey, void *pvUserArg);

/* Destroys a record's resources (automatic reset, pending asynchronous
 * operation, virtual module or router session, pools, application history)
 * and frees the record. Returns the last failing status, else 0. Takes the
 * driver lock itself. */
GDI_STS free_access_session_resources(access_session_info *pstAs);

/* 1 when every byte pair of the two addresses matches (equal, or either
 * side M_ADDR_WILDCARD; low 7 bits under packet version 0), else 0. */
int check_addr_match(const TOVKANOR_ADDRESS *pstA, const TOVKANOR_ADDRESS *pstB);

/* Index of the first record whose m_addr equals the address exactly, or -1. */
int find_app_session(const TOVKANOR_ADDRESS *pstAddr);

/* The record of an index (null when out of range). */
access_session_info *ubrent_session_get(uint32_t hSession);

/* The first record in table order whose association matches {wildcard,
 * channel, module, machine} and that has a router session; -1 when none. */
int ubrent_session_for_channel(uint32_t uModule, uint32_t uChannel, uint32_t uMachine);

/* Nonzero when any record holds a router session. */
int ubrent_any_session_live(void);

/* Forgets every channel ordinal (count, table and per-module ranges). */
void ubrent_ordinals_forget(void);

/* Removes a virtual module's queue record from the ring of active queues. */
void ubrent_vm_queue_deactivate(as_vm_queue_info *pstQueue);

/* Router callbacks of application sessions and virtual modules. */
GDI_STS GDI_APL_PDM_OnServerCallback(dstSession *hSession, uint32_t uCommand, void *pvArgument);
GDI_STS GDI_APL_PDM_VM_OnSessionCreate(dstSession *hSession, void *pvInstanceValue);
void GDI_APL_PDM_VM_OnSessionDestroy(dstSession *hSession);
void GDI_APL_PDM_VM_OnMsgAvailable(dstSession *hSession);
GDI_STS GDI_APL_PDM_VM_OnServerCallback(dstSession *hSession, uint32_t uCommand, void *pvArgument);

/* ------------------------------------------------------------------------
 * Component entries of the device interface (ubrent_sess.c)
 * ---------------------------------------------------------------------- */

GDI_STS GDI_SYS_APL_IOCTL_InitMemoryNeeded(uint32_t *puRegular, uint32_t *puDma);
GDI_STS GDI_SYS_APL_IOCTL_InitSoftware(void);
GDI_STS GDI_SYS_APL_IOCTL_PostDiscovery(void);
GDI_STS GDI_SYS_APL_IOCTL_SoftwareTermination(void);
GDI_STS GDI_SYS_APL_IOCTL_Reconfigure(void);

#ifdef __cplusplus
}
#endif

#endif
