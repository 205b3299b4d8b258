/* The packet router (VELR) of the board driver.
 *
 * The router keeps the registry of every endpoint a board packet can be
 * addressed to (modules, their facilities, application sessions), resolves a
 * packet's four-byte destination address to a session through a four-level
 * array index with wildcard fall-back, queues the packet there by priority
 * and completes the receivers waiting on it. Operations that cannot finish
 * at once are pending requests; timed ones share the kernel-services layer's
 * one router timer. All router state is one driver-global record, changed
 * only under the recursive driver lock. */
#ifndef VELR_H
#define VELR_H

#include "dro_vak_pkt.h"

#define GDI_SIG_MODULE DRO_VAK_SIG('M', 'O', 'D', 'L')
#define GDI_SIG_FACILITY DRO_VAK_SIG('F', 'A', 'C', 'L')
#define GDI_SIG_SESSION DRO_VAK_SIG('S', 'E', 'S', 'S')
#define GDI_SIG_QMAPREF DRO_VAK_SIG('Q', 'M', 'A', 'P')
#define GDI_SIG_MODULERESERVED DRO_VAK_SIG('M', 'O', 'D', 'R')
#define GDI_SIG_ARRAYMA 0x41414D41u
#define GDI_SIG_MSGPEND DRO_VAK_SIG('M', 'P', 'N', 'D')
#define GDI_SIG_TIMEOUTPEND DRO_VAK_SIG('I', 'T', 'M', 'P')
#define GDI_SIG_CONFIGPEND DRO_VAK_SIG('C', 'F', 'G', 'P')
#define GDI_SIG_CONFIGOPTION DRO_VAK_SIG('C', 'O', 'N', 'O')
#define GDI_SIG_QMAPFCMSGGEN DRO_VAK_SIG('Q', 'M', 'F', 'C')
#define GDI_SIG_FCEXT DRO_VAK_SIG('S', 'E', 'S', 'F')
/* The flow-control command model carries its own signature; the other
 * packet models are packet segments ('TQVP'). */
#define GDI_SIG_PKTFCMODEL DRO_VAK_SIG('T', 'Q', 'V', 'F')

/* Output flow-control state of a session (GDI_FC_STATUS). */
#define GDI_VALUE_FC_OPEN 0u
#define GDI_VALUE_FC_OPENED_NOW 1u
#define GDI_VALUE_FC_BLOCKED 2u
#define GDI_VALUE_FC_VOID 3u

/* Queue state of a query block. */
#define GDI_VALUE_ALL_OPEN 0u
#define GDI_VALUE_ALL_SUSPENDED 1u

/* Session states as reported. */
#define GDI_SESSION_STATE_ACTIVE 1u
#define GDI_SESSION_STATE_INACTIVE 2u

/* Events declared to the event machinery. */
#define GDI_EVT_SESSION_DESTROY 1u
#define GDI_EVT_SESSION_SUSPEND 2u

/* Server callback command ranges. */
#define GDI_SESS_SERV_CB_NULL 0u
#define GDI_SESS_SERV_CB_LAST 21845u
#define GDI_SESS_SERV_CB_VELR_NULL 21846u
#define GDI_SESS_SERV_CB_VELR_LAST 43690u
#define GDI_SESS_SERV_CB_ADHOC_NULL 43691u
#define GDI_SESS_SERV_CB_ADHOC_LAST 65535u

/* Fixed facilities. */
#define VELR_FACILITY_ADMIN 1u
#define VELR_FACILITY_HOST_CTRL 11u

/* Module flags. */
#define VELR_MODULE_FLAG_CONFIGURING 0x1u
#define VELR_MODULE_FLAG_INACTIVE 0x2u
/* Router flags. */
#define VELR_FLAG_POST_DISCOVERY 0x1u

/* Version of the router (major, minor). */
#define VELR_VERSION_MAJOR 5u
#define VELR_VERSION_MINOR 112u

/* A module's reconfiguration waits this long for the module's answer. */
#define VELR_RECONFIGURE_TIMEOUT_MS 5000u

/* Address as one word. */
typedef union dunMA {
    TOVKANOR_ADDRESS mm_stMA;
    uint32_t mm_uTovAdr;
} dunMA;

struct dstSession;
struct dstModule;

typedef void (*PFN_SESSION_CALLBACK)(struct dstSession *hSession);
typedef GDI_STS (*PFN_SESSION_ON_CREATE)(struct dstSession *hSession, void *pvInstanceValue);
typedef GDI_STS (*PFN_SESSION_SERVER_CALLBACK)(struct dstSession *hSession, uint32_t uCommand, void *pvArgument);

/* One level of the address index: one slot per byte value. */
#define VELR_ARRAYMA_SLOTS 256u
typedef struct dstArrayMA {
    uint32_t mm_uSignature;                  /* 0x41414D41 */
    uint32_t mm_uItemCount;                  /* occupied slots */
    void *mm_pvItems[VELR_ARRAYMA_SLOTS];    /* 128 used under packet version 0 */
} dstArrayMA;

typedef struct dstSession {
    OBJECT mm_stObject;
    TOVKANOR_ADDRESS mm_stMASupported;       /* may hold wildcard bytes */
    void *mm_pvOwner;                        /* the module of a facility session */
    PFN_SESSION_CALLBACK mm_pfnSession_OnMsgAvailable;
    PFN_SESSION_CALLBACK mm_pfnSession_OnSessionDestroy;
    void *mm_pvInstanceValue;
    PLNODE mm_pLNodeSessionEntry;
    PLIST mm_pstMsgRequestPendingList;       /* pending receivers, oldest first */
    struct dstMsgRequestPending *mm_pstWaitReqKept; /* a sleeping receive's request and its sleep
                                                     * handle, kept for the next one (0: none) */
    PBUFFER_POOL mm_hBufferPool;
    PMSG_Q mm_pstMsgQIn;
    PMSG_Q mm_pstMsgQHighOut;
    PMSG_Q mm_pstMsgQOut;
    uint32_t mm_uQMapSend;
    uint32_t mm_uInQFCCreditByte;
    uint32_t mm_uInQFCCreditMsg;
    uint32_t mm_uOutQFCCreditByte;
    uint32_t mm_uOutQFCCreditMsg;
    uint8_t mm_bInQFCStatusByte;
    uint8_t mm_bInQFCStatusMsg;
    uint8_t mm_bOutQFCStatusByte;
    uint8_t mm_bOutQFCStatusMsg;
    uint8_t mm_bOutQFCStateCurrent;          /* GDI_VALUE_FC_* */
    uint8_t mm_bInQFCStateCurrent;           /* 1: input inactive */
    uint8_t mm_bHardwareDevice;              /* 0 application, 1 hardware, 2 virtual module */
    /* Packets routed to this session, and of those the ones a software
     * sender sent to a session not of a hardware module: the session's part
     * of the router's mm_uMsgSendCount and mm_uMsgSendSotwareOnlyCount
     * (fnVELR_MsgSendCountsGet). Kept here, on the line the send writes
     * anyway, so that two threads sending to each other do not both write
     * the router's state for every packet. Both fill alignment holes: the
     * session's size is unchanged. */
    uint32_t mm_uMsgSendSoftwareOnlyTo;
    PLIST mm_pstEventRequestList;
    uint32_t mm_uMsgInOrOutCount;            /* activity counter */
    uint32_t mm_uMsgSendCountTo;
    PFN_SESSION_SERVER_CALLBACK mm_pfnSession_OnServerCallback;
    uint32_t mm_uMemServerAlloc;
    PLNODE mm_pLNodeSessionByModuleEntry;
} dstSession, GDI_SESSION;

#define VELR_IN_CREDIT_MSG_INITIAL 32768u

/* Creation parameters of a session. */
typedef struct dstSessionParm {
    dstSession mm_stSession;
    PFN_MSGQ_CALLBACK mm_pfnMsgQInServer_OnMsgAvailable;
    PFN_MSGQ_CALLBACK mm_pfnMsgQOutServer_OnMsgAvailable;
    PFN_SESSION_ON_CREATE mm_pfnServer_OnSessionCreate;
} dstSessionParm;

typedef struct dstConfigBootRomVersion {
    uint32_t mm_uUpdateCount;
    uint32_t mm_uVersionMajor;
    uint32_t mm_uVersionMiddle;
    uint32_t mm_uVersionMinor;
    uint32_t mm_uVersionBuild;
    uint32_t mm_uVersionAutoNum;
    uint32_t mm_uVersionDateLength;
    char *mm_pszVersionDate;
    uint32_t mm_uVersionCommentLength;
    char *mm_pszVersionComment;
} dstConfigBootRomVersion;

typedef struct velr_vm_info {
    int vm;
} velr_vm_info;

typedef struct dstModule {
    OBJECT mm_stObject;
    TOVKANOR_ADDRESS mm_stAdminAdr;
    PLNODE mm_pstLNode;
    PLIST mm_pstListFacilities;              /* administration facility first */
    PFN_SESSION_CALLBACK mm_pfnGDI_PHY_PDM_OnMsgAvailable;
    PFN_SESSION_CALLBACK mm_pfnGDI_PHY_PDM_OnSessionDestroy;
    PFN_SESSION_ON_CREATE mm_pfnGDI_PHY_PDM_OnSessionCreate;
    PBUFFER_POOL mm_hBufferPool;
    void *mm_pvInstanceValueSession;
    void *mm_pvInstanceValueModule;
    PLIST mm_pstListQMapsReceive;
    PLIST mm_pstListFCReceive;
    uint32_t mm_uFlags;
    PLIST mm_pstListConfigOptions;
    dstConfigBootRomVersion mm_stConfigBootRomVersion;
    uint32_t mm_hw_info;
    GDI_STS mm_uReconfigStatus;
    velr_vm_info mm_vm_info;
} dstModule, GDI_MODULE;

typedef struct dstFacility {
    OBJECT mm_stObject;
    TOVKANOR_ADDRESS mm_stMA;
    dstSession *mm_pstSession;
    dstModule *mm_pstModuleOwner;
    PLNODE mm_pstLNodeFacilityEntry;
} dstFacility, GDI_FACILITY;

typedef struct dstFacilityParm {
    TOVKANOR_ADDRESS mm_stMA;
    dstModule *mm_pstModule;
} dstFacilityParm;

typedef struct dstModuleReserved {
    OBJECT mm_stObject;
    uint32_t mm_uModuleId;
    uint32_t mm_uTimeReserved;
    PLNODE mm_pstLNode;
} dstModuleReserved;

typedef struct dstQMapReference {
    OBJECT mm_stObject;
    uint32_t mm_uQMap;
    dstSession *mm_pstSessionDest;
    TOVKANOR_ADDRESS mm_stMADest;
    dstSession *mm_pstSessionDevice;
    dstModule *mm_pstModule;
    uint32_t mm_uMsgInOrOutCountOnDispatch;
    uint32_t mm_uSessionDestObjectId;
    PLNODE mm_pLNode;                        /* its node in the module's list */
} dstQMapReference;

/* Flow-control withdrawal request ("QMAP & FC Msg Generation Request"),
 * attached to a host session's event list by a flow-control receive entry:
 * when the host session goes, the module is told to drop the address. Its
 * object instance value is the object id of the queue-map reference that
 * made it. */
typedef struct dstQMapFCMsgGen {
    OBJECT mm_stObject;
    uint32_t mm_uMode;                       /* event request mode: 2 */
    uint32_t mm_uEventId;                    /* GDI_EVT_SESSION_DESTROY */
    TOVKANOR_ADDRESS mm_stMADevice;          /* the module's administration session */
    TOVKANOR_ADDRESS mm_stMADest;            /* the host session */
} dstQMapFCMsgGen;

#define VELR_EVENT_REQUEST_MODE_QMAP_FC 2u

/* A configuration option a module announced ("Configuration Option
 * Entry"); the description is the entry's own copy. */
typedef struct dstConfigOptionEntry {
    OBJECT mm_stObject;
    uint32_t mm_uConfigSpec;
    char *mm_pszConfigDescription;
    PLNODE mm_pLNode;                        /* its node in the module's option list */
} dstConfigOptionEntry;

/* "Msg Request Pending": a receiver sleeping for a message. */
typedef struct dstMsgRequestPending {
    dstRequestPendingHdr mm_stReqPendHdr;
} dstMsgRequestPending;

/* "Timer Callback Request Pending". */
typedef struct dstTimerRequestPending {
    dstRequestPendingHdr mm_stReqPendHdr;
    uint32_t mm_uTimeOfRequest;
    uint32_t mm_uLapse;
    uint32_t mm_uTimeAtExpire;
    PFN_TIMER_INTERVAL_CALLBACK mm_pfnDRO_VAK_OnTimerIntervalCallback;
} dstTimerRequestPending;

/* "Configuration Request Pending": a reconfiguration waiting for the
 * module's answer. */
typedef struct dstConfigRequestPending {
    dstRequestPendingHdr mm_stReqPendHdr;
    TOVKANOR_ADDRESS mm_stMADeviceConfigAdmin;
} dstConfigRequestPending;

typedef struct dstMsgQueryBlock {
    uint32_t mm_uMsgCountPriorityHigh;
    uint32_t mm_uMsgCountPriorityNormal;
    uint32_t mm_uQueueState;
} dstMsgQueryBlock, GDI_MSGQ_QUERY_BLOCK;

/* The router state. */
typedef struct dstVELR {
    PLIST mm_pstListModules;
    PLIST mm_pstListSessions;
    PLIST mm_pstListModulesReserved;
    PLIST mm_pstListOnMsgAvailablePending;
    TOVKANOR_ADDRESS mm_stMAAdmin;
    PBUFFER_POOL mm_pstBufferPool;
    uint32_t mm_uFacilityNext;
    uint32_t mm_uChannelNext;
    uint32_t mm_uModuleNext;
    uint32_t mm_uModuleDiscoveredCount;
    uint32_t mm_uFlowControlPollingInterval;
    uint32_t mm_uFlowControlPollingTimeCurrent;
    uint32_t mm_uFlowControlPollingTimePrevious;
    uint32_t mm_uFlowControlPollingCount;
    uint32_t mm_uFlowControlPollingRescheduleCount;
    uint32_t mm_uFlowControlPollingHitCount;
    uint32_t mm_uFlowControlPollingHitCountAny;
    uint32_t mm_uFlowControlPollingMsgCount;
    uint32_t mm_uOnMsgAvailableExecuting;
    TOVKANOR_ADDRESS mm_stMADestPrior;
    TOVKANOR_ADDRESS mm_stMARspPrior;
    uint32_t mm_uMemAllocPreInit;
    uint32_t mm_uMemAllocPostInit;
    uint32_t mm_uMemAllocPostDiscovery;
    uint32_t mm_uMemAllocReconfigure;
    uint32_t mm_uID;
    uint32_t mm_uFlags;
    uint32_t mm_uModulesConfiguredCount;
    /* Packets routed, and from software to a non-hardware session: what
     * sessions since destroyed counted (a live session keeps its own part;
     * fnVELR_MsgSendCountsGet gives the totals, as the status copy shows). */
    uint32_t mm_uMsgSendCount;
    uint32_t mm_uMsgSendSotwareOnlyCount;
    int32_t mm_nDebugEventLockCount;
    uint32_t mm_uTempDebugSwitch;
    PLIST mm_pstListNames;
    struct {
        uint32_t mm_uCacheLimit;
    } mm_stCacheAdrCB;
    PBUFFER_POOL mm_pstBufferPoolHostControl;
    TOVKANOR_ADDRESS mm_stMAHostControl;
    dstSession *mm_pstSessionAdmin;
    uint32_t mm_uFlowControlMonitorHitCount;
    uint32_t mm_uFlowControlMonitorMsgCount;
    dstArrayMA *mm_pstArrayMAMachine;
    PMEMORY_POOL mm_pstMemPoolArrayMA;
    PLIST mm_pstSessionByModuleList[256];
    dstSession *mm_pstSessionFCFwd;
    uint32_t mm_uFCFwdReqCount;
    uint32_t mm_uFCFwdSentCount;
    PLIST mm_pstListTimerRequests;
    PLIST mm_pstListTimerMaxRequests;
    uint32_t mm_uCallbackExecuting;
    PLIST mm_pstListCallbackExecutionPending;
    uint32_t mm_uRequestID;
    uint32_t mm_uTimerRequestIDScheduled;
    PLIST mm_pstListConfigRequest;
    PBUFFER_POOL mm_pstBufferPoolNonReserve;
} dstVELR;

extern dstVELR gstVELR;

/* Router status (VELR_STATUS). */
typedef struct dstVELRStatus {
    uint32_t mm_uModuleDiscoveredCount;
    uint32_t mm_uModulesActiveCount;         /* modules in the module list */
    uint32_t mm_uModulesWithheldCount;       /* always 0 */
    uint32_t mm_uModulesConfiguredCount;
    dstVELR mm_stVELRState;                  /* a copy of the router state */
} dstVELRStatus, VELR_STATUS;

/* Address geometry, set whenever the packet version is chosen. */
extern uint8_t M_ADDR_WILDCARD;
extern uint8_t M_ADDR_MASK;

/* Router configuration (the fields of the driver configuration it reads). */
typedef struct dstVELRConfig {
    uint32_t pkt_version;
    uint32_t machine_id;
    uint32_t tovk_velr_recv_fc_poll_interval;
    uint32_t tovk_velr_mem_min;
    uint32_t tovk_lnode_init;
    uint32_t tovk_minimal_cleanup;
} dstVELRConfig;

extern dstVELRConfig gstVELRConfig;
/* The values a reconfiguration pass takes over (the router's view of the
 * driver's new configuration record); the start-up sequence fills it before
 * it runs the components' reconfiguration. */
extern dstVELRConfig gstVELRNewConfig;

/* Hooks the later components of the router (event machinery, credit polling, host
 * control names, the admin protocol) fill in; a null hook does nothing. */
typedef struct dstVELRHooks {
    GDI_STS (*mm_pfnSessionEventDeclare)(dstSession *hSession, uint32_t uEvent);
    GDI_STS (*mm_pfnSessionNamesDelete)(dstSession *hSession);
    GDI_STS (*mm_pfnFlowControlPollSchedule)(void);
    GDI_STS (*mm_pfnFlowCtrlFwdOff)(dstSession *hSession);
    /* Post-discovery of all components (the start-up sequence's). */
    GDI_STS (*mm_pfnPostDiscoveryAll)(const char *pszComponent);
    PFN_SESSION_CALLBACK mm_pfnAdminOnMsgAvailable;
    PFN_SESSION_CALLBACK mm_pfnHostControlOnMsgAvailable;
    /* The start-up sequence's reservation and release of the initial module
     * numbers (configured numbers, dense application module). */
    GDI_STS (*mm_pfnReserveInitialModNums)(void);
    GDI_STS (*mm_pfnUnreserveInitialModNums)(void);
    /* The transport's packet-version switch; it must set the address
     * geometry. Null: the router switches its own geometry and
     * configuration. */
    void (*mm_pfnSetPktVersion)(uint32_t uPktVersion);
    /* Credit flow control behind the buffer pools' two runtime hooks
     * (immediate credit report for a session; pool credits low). */
    GDI_STS (*mm_pfnSendCredits)(void *hSession);
    GDI_STS (*mm_pfnReportCreditsLow)(PBUFFER_POOL hPool);
} dstVELRHooks;

extern dstVELRHooks gstVELRHooks;

extern OBJECT_TYPE gobModule;
extern OBJECT_TYPE gobFacility;
extern OBJECT_TYPE gobSession;
extern OBJECT_TYPE gobModuleReserved;
extern OBJECT_TYPE gobMsgRequestPending;
extern OBJECT_TYPE gobMsgRequestCBPending;
extern OBJECT_TYPE gobMemRequestCBPending;
extern OBJECT_TYPE gobTimerRequestPending;
extern OBJECT_TYPE gobCallbackContext;
extern OBJECT_TYPE gobCallbackMultiRequestContext;
extern OBJECT_TYPE gobConfigRequestPending;
extern OBJECT_TYPE gobQMapReference;
extern OBJECT_TYPE gobQMapFCMsgGen;
extern OBJECT_TYPE gobConfigOptionEntry;
extern OBJECT_TYPE gobFCExt;
/* The five packet models: types whose new segments start as a copy of the
 * model built at module discovery. */
extern OBJECT_TYPE gobPktConfigModel;
extern OBJECT_TYPE gobPktFlowControlModel;
extern OBJECT_TYPE gobPktFlowCntrlStartModel;
extern OBJECT_TYPE gobPktQMapDropModel;
extern OBJECT_TYPE gobPktFCReceiveModel;

/* Packet sizes of the models (bytes on the wire, length field included). */
#define VELR_PKT_CONFIG_SIZE 27u
#define VELR_PKT_FLOW_CONTROL_SIZE 15u
#define VELR_PKT_FLOW_CNTRL_START_SIZE 15u
#define VELR_PKT_QMAP_DROP_SIZE 22u
#define VELR_PKT_FC_RECEIVE_SIZE 37u
/* Offsets in the configuration request of its three tag values. */
#define VELR_PKT_CONFIG_MACHINE_OFS 18u
#define VELR_PKT_CONFIG_MODULE_OFS 22u
#define VELR_PKT_CONFIG_OPTION_OFS 26u

/* Trace shorthand of the router. */
#define VELR_LOG(...) DRO_VAK_HISTORY_FMT(0, 0, 0, __VA_ARGS__)
#define VELR_MA(a) (a).mm_bFacility, (a).mm_bChannel, (a).mm_bModule, (a).mm_bMachine

/* ---- address geometry and index (velr_index.c) ---- */
void fnVELR_AddressGeometrySet(uint32_t uPktVersion);
/* Stores a byte of an address as the router keeps it (bit 7 under packet
 * version 0). */
uint8_t fnVELR_AddrByteStore(uint8_t b);
int fnVELR_ByteIsWildcard(uint8_t b);
GDI_STS fnVELR_ArrayMAItemInsert(TOVKANOR_ADDRESS stMA, dstSession *pstSession);
GDI_STS fnVELR_ArrayMAItemRemove(TOVKANOR_ADDRESS stMA, dstSession *pstSession);
GDI_STS fnVELR_ArrayMALookup(TOVKANOR_ADDRESS stMA, int nMaskMachine, dstSession **ppstSession);
GDI_STS fnGeneric_VELR_SessionHandleFromMAGet(TOVKANOR_ADDRESS stMA, dstSession **phSession);
GDI_STS fnGeneric_VELR_AddressListGet(PLIST hList, TOVKANOR_ADDRESS stSelector);

/* ---- sessions (velr_session.c) ---- */
GDI_STS GDI_APL_VELR_DatagramSessionCreate(dstSession **phSession, const TOVKANOR_ADDRESS *pstRequested,
                                           TOVKANOR_ADDRESS *pstAssigned, PFN_SESSION_CALLBACK pfnOnMsgAvailable,
                                           PFN_SESSION_CALLBACK pfnOnDestroy, PFN_SESSION_ON_CREATE pfnOnCreate,
                                           void *pvInstanceValue, GDI_STS *puReason);
GDI_STS GDI_APL_VELR_SessionDestroy(dstSession *hSession);
GDI_STS fnVELR_SessionCreate(dstSessionParm *pstParm, dstSession **phSession);
GDI_STS GDI_APL_VELR_AddressFirstNextGet(PLNODE *ppCursor, TOVKANOR_ADDRESS *pstMA);
GDI_STS fnGenericVELR_SessionAddressGet(dstSession *hSession, TOVKANOR_ADDRESS *pstMA);
GDI_STS fnGenericVELR_SessionInstanceGet(dstSession *hSession, void **ppvValue);
GDI_STS fnGenericVELR_SessionInstanceSet(dstSession *hSession, void *pvValue);
GDI_STS fnGeneric_VELR_SessionOwnerGet(dstSession *hSession, void **ppvOwner);
GDI_STS fnGeneric_VELR_SessionOwnerSet(dstSession *hSession, void *pvOwner);
GDI_STS fnGeneric_VELR_SessionBufferPoolGet(dstSession *hSession, PBUFFER_POOL *phPool);
GDI_STS fnGeneric_VELR_SessionBufferPoolSet(dstSession *hSession, PBUFFER_POOL hPool);
GDI_STS fnGeneric_VELR_SessionQMapSendGet(dstSession *hSession, uint32_t *puQMap);
GDI_STS fnGeneric_VELR_SessionServerCallbackSet(dstSession *hSession, PFN_SESSION_SERVER_CALLBACK pfn);
GDI_STS fnGeneric_VELR_SessionServerCallbackCall(dstSession *hSession, uint32_t uCommand, void *pvArgument);
GDI_STS fnGeneric_VELR_SessionIsHardware(dstSession *hSession);
GDI_STS fnSession_OnCreate(OBJECT *pstObject);
GDI_STS fnSession_OnDestroy(OBJECT *pstObject);

/* ---- send, receive, dispatch (velr_send.c) ---- */
GDI_STS GDI_APL_VELR_MsgSend(GDI_MESSAGE *pstMsg);
GDI_STS GDI_PHY_VELR_MsgSend(GDI_MESSAGE *pstMsg);
GDI_STS fnVELR_VELR_MsgSend(GDI_MESSAGE *pstMsg);
GDI_STS GDI_APL_VELR_MsgReceive(dstSession *hSession, GDI_MESSAGE **ppstMsg, void **ppvInstance);
GDI_STS GDI_PHY_VELR_MsgReceive(dstSession *hSession, GDI_MESSAGE **ppstMsg, void **ppvInstance);
GDI_STS fnGenericVELR_MsgReceive(dstSession *hSession, GDI_MESSAGE **ppstMsg, void **ppvInstance);
/* Asks ahead for the lines a put to (nTake 0) or a take from (1) the session
 * will need; changes nothing. Under the lock, for a sound session. */
void fnVELR_SessionPrefetch(const dstSession *s, int nTake);
GDI_STS fnGenericVELR_MsgPush(dstSession *hSession, GDI_MESSAGE *pstMsg);
GDI_STS fnGenericVELR_MsgQuery(dstSession *hSession, uint32_t *puAvailable, uint32_t *puHeldBack,
                               uint32_t *puQueueState);
GDI_STS fnGenericVELR_MsgQueryBlockGet(dstSession *hSession, dstMsgQueryBlock *pstBlock);
GDI_STS fnGeneric_VELR_MsgPurge(dstSession *hSession, TOVKANOR_ADDRESS *pstSelector, uint32_t *puCount);
GDI_STS fnGeneric_VELR_SessionStateGet(dstSession *hSession, uint32_t *puState);
GDI_STS fnGeneric_VELR_SessionStateSet(dstSession *hSession, uint32_t uState);
void fnGenericQIn_OnMsgAvailable(PMSG_Q hMsgQ);
GDI_STS fnVELR_MsgServerDispatch(dstSession *hSession);
GDI_STS fnOnMsgAvailableForSessionExecute(dstSession *hSession);

/* ---- pending requests, timers, callbacks (velr_timer.c) ---- */
uint32_t fnVELR_DriverRequestIDGet(void);
GDI_STS fnGeneric_VELR_TimerIntervalCallback(uint32_t uLapse, PFN_TIMER_INTERVAL_CALLBACK pfn, void *pvInstanceValue,
                                             dstCallbackContext **ppstCancel);
void fnSystemTimeout_OnCallback(void *pvRequest);
GDI_STS fnVELR_CallbackExecute(dstRequestPendingHdr *pstRequest);
GDI_STS fnGeneric_VELR_CallbackCancel(dstCallbackContext *pstCancel, uint32_t uOption);
GDI_STS fnVELR_CancelContextCreateAndSet(dstCallbackContext **ppstCancel, dstRequestPendingHdr *pstRequest);
uint32_t fnMsgReceiveWithCallback_OnTimerIntervalCallback(GDI_STS uStatus, void *pvInstanceValue);
/* Registers the request types and installs the runtime's request services. */
GDI_STS fnVELR_RequestTypesRegister(void);

/* ---- waits (velr_wait.c) ---- */
/* Destroys the receive-wait request a session keeps (at its destruction). */
void fnVELR_WaitReqKeptDrop(dstSession *s);
GDI_STS GDI_APL_VELR_MsgReceiveWait(dstSession *hSession, GDI_MESSAGE **ppstMsg, void **ppvInstance,
                                    uint32_t uTimeOut);
GDI_STS GDI_APL_VELR_MsgReceiveWithCallback(dstSession *hSession, GDI_MESSAGE **ppstMsg, void **ppvInstance,
                                            void *pvCallbackInstance, dstCallbackContext **ppstCancel,
                                            uint32_t uTimeOut, PFN_CALLBACK_PARMS pfnCallback);

/* ---- modules and facilities (velr_module.c) ---- */
GDI_STS fnGenericVELR_ModuleDiscovered(TOVKANOR_ADDRESS *pstModuleAddr, PBUFFER_POOL hBufferPool,
                                       PFN_SESSION_CALLBACK pfnOnMsgAvailable, PFN_SESSION_CALLBACK pfnOnSessionDestroy,
                                       PFN_SESSION_ON_CREATE pfnOnSessionCreate, void *pvInstanceValueModule,
                                       void *pvInstanceValueSession, dstModule **phModule, uint32_t uModuleRequested,
                                       int nVirtual);
GDI_STS fnGeneric_VELR_ModuleDestroy(uint32_t uModuleNumber);
GDI_STS fnGeneric_VELR_ModuleNumberReserve(uint32_t uModuleNumber);
GDI_STS fnGeneric_VELR_ModuleNumberUnreserve(uint32_t uModuleNumber);
GDI_STS fnGeneric_VELR_ModuleHandleFromNumberGet(uint32_t uModuleNumber, dstModule **phModule);
GDI_STS fnGeneric_VELR_ModuleStateGet(uint32_t uModuleNumber, uint32_t *puState);
GDI_STS fnGeneric_VELR_ModuleStateSet(uint32_t uModuleNumber, uint32_t uState);
GDI_STS fnGeneric_VELR_ModuleReconfigure(uint32_t uModuleNumber, uint32_t uConfigurationOption,
                                         const char *pszComponent);
/* A module's configuration was taken (the configuration answer): counts the
 * module configured, records status 0 and, after the post-discovery phase,
 * clears the module's pending flag, writes the reconfiguration report and
 * wakes the reconfiguration waiting for it. */
GDI_STS fnVELR_ModuleConfigurationTaken(dstModule *hModule);
/* Replaces the module's options with the entries of a list of option
 * objects (which it empties). */
GDI_STS fnVELR_ModuleConfigurationOptionsReplace(dstModule *hModule, PLIST hEntries);
/* Creates an option entry with its own copy of uLength bytes of text,
 * NUL-terminated, appended to hList. */
GDI_STS fnVELR_ConfigOptionEntryCreate(PLIST hList, uint32_t uSpec, const char *pchText, uint32_t uLength);
GDI_STS fnVELR_FacilityCreate(dstModule *hModule, TOVKANOR_ADDRESS stMA, dstFacility **phFacility);
GDI_STS GDI_PHY_VELR_ModuleFacilityGet(dstModule *hModule, TOVKANOR_ADDRESS stMA, dstFacility **phFacility);
GDI_STS GDI_PHY_VELR_FacilitySessionGet(dstFacility *hFacility, dstSession **phSession);
GDI_STS GDI_PHY_VELR_ModuleInstanceGet(dstModule *hModule, void **ppvValue);
GDI_STS GDI_PHY_VELR_ModuleInstanceSet(dstModule *hModule, void *pvValue);
GDI_STS GDI_SYS_VELR_PostDiscovery(void);
/* The module's option at uIndex (counted from 0): its option number, its
 * description (the module's own text: read it, do not keep or free it) and
 * the text's length. Past the last option GDI_STS_NODATA. Outputs are
 * cleared first; null outputs are allowed. */
GDI_STS fnGeneric_VELR_ModuleConfigurationOptionGet(uint32_t uModuleNumber, uint32_t uIndex, uint32_t *puSpec,
                                                    const char **ppszDescription, uint32_t *puDescriptionLength);
/* Appends an option the module announced (the description is copied);
 * GDI_STS_RESOURCES when memory runs out. */
GDI_STS fnVELR_ModuleConfigurationOptionAdd(dstModule *hModule, uint32_t uSpec, const char *pszDescription);
/* Destroys every configuration option of the module. */
GDI_STS fnVELR_ModuleConfigurationOptionsClear(dstModule *hModule);
/* Fills the router status record. */
GDI_STS fnGenericVELR_StatusGet(dstVELRStatus *pstStatus);
/* The router's packet counts: all routed, and from software to a session
 * not of a hardware module (destroyed sessions' parts and the live
 * sessions' own). Under the lock. */
void fnVELR_MsgSendCountsGet(uint32_t *puTotal, uint32_t *puSoftwareOnly);
/* Adds a leaving session's packet counts to the router's. */
void fnVELR_MsgSendCountsRetire(dstSession *s);

/* ---- queue maps (velr_qmap.c) ---- */
/* Creates a queue-map reference {id, destination, device session, module}.
 * A nonzero id replaces the module's reference with the same id; id 0 is a
 * flow-control receive entry, which replaces the module's entry for the same
 * destination and attaches a withdrawal request to the destination (unless
 * it is the router's administration session). The output may be null. */
GDI_STS fnVELR_QMapReferenceCreate(dstModule *hModule, uint32_t uQMap, dstSession *hSessionDest,
                                   dstSession *hSessionDevice, dstQMapReference **phRef);
/* With a session: binds the module's id to that destination (the device
 * session being the module's administration session). Without: removes the
 * module's reference with that id (GDI_STS_REQUEST when it cannot), or with
 * id 0 every reference of the module's queue-map list. */
GDI_STS fnVELR_QMapReferenceUpdate(dstModule *hModule, uint32_t uQMap, dstSession *hSession);
/* Removes and destroys every queue-map reference (queue-map list) or every
 * flow-control receive entry of the module. */
GDI_STS fnVELR_QMapReferencesRemoveAll(dstModule *hModule);
GDI_STS fnVELR_FCReceiveEntriesRemoveAll(dstModule *hModule);
/* The buffer pool of the session the module's queue-map id refers to; none
 * (and status 0) for id 0, an unknown id or an invalid destination. */
GDI_STS GDI_PHY_VELR_ModuleBufferPoolFromQMapGet(dstModule *hModule, uint32_t uQMap, PBUFFER_POOL *phPool);

/* ---- component entry points (velr_discovery.c) ---- */
/* Forgets the registration of an object type whose registered copy is not
 * in this driver's registered list: it was left over from an earlier start
 * of the driver (its memory is gone), so the type registers afresh. */
void fnVELR_ObjectTypeStaleForget(OBJECT_TYPE *t);
/* Memory sizing: regular = tovk_velr_mem_min KiB plus one list node per
 * tovk_lnode_init; DMA = 0. Records the figure and marks the memory sized. */
GDI_STS GDI_SYS_VELR_InitMemoryNeeded(uint32_t *puRegular, uint32_t *puDMA);
/* Module discovery phase: router addresses, timer-request memory pool, the
 * three buffer pools, the administration and host-control sessions, the
 * packet models and the reservation of the initial module numbers. */
GDI_STS GDI_SYS_VELR_ModuleDiscovery(void);
/* Reconfiguration pass: takes the new credit polling interval. */
GDI_STS GDI_SYS_VELR_Reconfigure(void);
/* Rebuilds the router's addresses after the packet version changed from
 * uPktVersionPrevious to the current one (gstVELRConfig.pkt_version and the
 * address geometry already hold the new version): the administration and
 * host-control sessions are made again at their new addresses with their
 * receive pools kept, the packet models rewritten, the reservations moved
 * to the new version. A reservation above 127 cannot go to packet version
 * 0: GDI_STS_ADDRESS_INVALID, and no reservation is changed. */
GDI_STS GDI_PHY_VELR_ReinitVELRAddrs(uint32_t uPktVersionPrevious);
/* Builds the five packet models (or rewrites them for the current packet
 * version and administration address), and destroys them. */
GDI_STS fnVELR_PacketModelsBuild(void);
void fnVELR_PacketModelsDestroy(void);
/* Registers the router's object types that are not request types, in the
 * order of the runtime's type list. */
GDI_STS fnVELR_ObjectTypesRegister(void);

/* ---- administration protocol codes (facility ADMIN) ---- */
#define ADMIN_FLOW_CONTROL_MODE 3u
#define ADMIN_CONFIGURATION_REQUEST 3u
#define ADMIN_DROP_TOVK_ADDR_REQUEST 7u
#define ADMIN_FLOW_CONTROL_STARTED_EVENT 4u
#define ADMIN_FLOW_CONTROL_STATUS_EVENT 6u
#define ADMIN_CHANNEL_RESET_DONE_EVENT 8u
#define ADMIN_CONFIGURATION_INFO_EVENT 9u
#define ADMIN_FLOW_CTRL_HOST_ADDR_EVENT 10u
#define ADMIN_ERROR_MESSAGE_EVENT 127u
#define ADMIN_SUPPORT_ADDRESSES_PAR 2u
#define ADMIN_ADDRESS_INFO_PAR 3u
#define ADMIN_SUPPORTED_ADDRESS_PAR 4u
#define ADMIN_QMAP_PAR 5u
#define ADMIN_MODULE_ID_PAR 6u
#define ADMIN_MACHINE_ID_PAR 7u
#define ADMIN_CONFIGURATION_SPEC_PAR 8u
#define ADMIN_CREDIT_INFO_PAR 10u
#define ADMIN_FREE_BYTES_PAR 11u
#define ADMIN_FREE_PACKETS_PAR 12u
#define ADMIN_CHAN_LOW_PAR 19u
#define ADMIN_CHAN_HIGH_PAR 20u
#define ADMIN_BOOT_ROM_VER_PAR 28u
#define ADMIN_VER_MAJOR_PAR 31u
#define ADMIN_VER_MIDDLE_PAR 32u
#define ADMIN_VER_MINOR_PAR 33u
#define ADMIN_VER_BUILD_PAR 34u
#define ADMIN_VER_DATE_PAR 35u
#define ADMIN_VER_COMMENT_PAR 36u
#define ADMIN_VER_AUTO_NUM_PAR 255u
#define ADMIN_AVAIL_CONFIG_SPECS_PAR 55u
#define ADMIN_CONFIG_SPEC_INFO_PAR 56u
#define ADMIN_CONFIGURATION_DESC_PAR 57u
#define ADMIN_ERROR_MESSAGE_PAR 126u
#define ADMIN_ERROR_VALUE_PAR 127u
#define ADMIN_HARDWARE_INFO_PAR 271u

/* A credit report carries at most this many items: one more would pass the
 * 1024-byte packet limit. */
#define VELR_FC_REPORT_ITEMS_MAX 45u
#define VELR_FC_ITEM_SIZE 22u
/* Offset of the first item in a credit report. */
#define VELR_FC_REPORT_ITEMS_OFS 15u
/* Byte offset of the address in a withdrawal packet. */
#define VELR_PKT_QMAP_DROP_ADDR_OFS 18u
/* The volume monitor's low threshold never lies below this. */
#define VELR_FC_MONITOR_LOW_MIN 1024u
/* Server callback command: a copy for the session could not be allocated. */
#define VELR_SESS_SERV_CB_BUFFER_OVERFLOW 43701u

/* ---- credit flow control (velr_fc.c) ---- */
/* Installs the flow-control hooks of the router and the runtime. */
GDI_STS fnVELR_FlowControlInit(void);
/* May the session hand its first normal packet F to the module? Every
 * enforced credit must cover it: the byte credit F's length, the packet
 * credit one packet. Serves the take and the credit report alike. */
int fnVELR_SessionMaySend(const dstSession *s, const GDI_MESSAGE *pstFirst);
/* The flow-control steps the admin handler dispatches to: a credit report
 * (event 6), a registration (event 10) and a withdrawal (request 7); p..end
 * are the command's bytes after its event or request code. */
GDI_STS fnVELR_AdminFlowControlStatus(GDI_MESSAGE *pstMsg, const uint8_t *p, const uint8_t *end);
GDI_STS fnVELR_AdminFlowControlHostAddr(GDI_MESSAGE *pstMsg, const uint8_t *p, const uint8_t *end);
GDI_STS fnVELR_AdminDropAddress(GDI_MESSAGE *pstMsg, const uint8_t *p, const uint8_t *end);
/* Schedules the next credit poll (GDI_STS_ALREADY_DONE when one is). */
GDI_STS fnSessionScheduleTimeout(void *pvInstanceValue);
/* The credit poll the timer service runs, and its walk over the modules'
 * registrations alone (no counters, no rescheduling). */
uint32_t fnFCTimerCallback(GDI_STS uStatus, void *pvInstanceValue);
void fnVELR_FlowControlPollPass(void);
/* Immediate credit report for one host session (volume monitor). */
GDI_STS fnSendCredits(void *hSession);
GDI_STS fnVELR_ReportCreditsLow(PBUFFER_POOL hPool);
GDI_STS fnGeneric_VELR_SessionFlowControlVolumeMonitorOn(dstSession *hSession, uint32_t uLow, uint32_t uHigh);
GDI_STS fnGeneric_VELR_SessionFlowControlVolumeMonitorOff(dstSession *hSession);
GDI_STS GDI_APL_VELR_ReqFlowCtrlFwd(dstSession *hSession, uint32_t uEnable);
GDI_STS fnVELR_MsgFlowControlForward(GDI_MESSAGE *pstMsg);
/* Name of a GDI_FC_STATUS value; an unknown one is formatted into the next
 * of four rotating work areas. */
const char *fnVELR_StringGet_GDI_FC(uint32_t uValue);

/* ---- administration protocol (velr_admin.c) ---- */
void fnVELR_AdminInit(void);
void fnVELR_OnMsgAvailableAdmin(dstSession *hSession);
GDI_STS fnGenericVELR_AdminAddressGet(TOVKANOR_ADDRESS *pstMA);
GDI_STS fnGenericVELR_AdminHostControlAddressGet(TOVKANOR_ADDRESS *pstMA);
void fnGeneric_VELR_HostControlMAGet(TOVKANOR_ADDRESS *pstMA);
/* The answer of the boot ROM query: the record with its text pointers aimed
 * into the area, the hardware information and the two texts. */
typedef struct dstConfigBootRomVersionStatusArea {
    dstConfigBootRomVersion mm_stConfigBootRomVersion;
    uint32_t mm_hw_info;
    char acTextArea[2];
} dstConfigBootRomVersionStatusArea;
/* One allocation of driver memory the caller frees. */
GDI_STS fnGeneric_VELR_ModuleBootRomVersionStatusGet(uint32_t uModuleNumber,
                                                     dstConfigBootRomVersionStatusArea **ppstArea);

/* ---- driver status record (velr_status.c) ---- */
/* Writes the driver status record under a title into the history. */
GDI_STS fnGeneric_VELR_DriverStatusRecord(const char *pszTitle);
/* The reconfiguration report of a module whose new configuration was
 * taken after the post-discovery phase; sets mm_uMemAllocReconfigure. */
GDI_STS fnVELR_ReconfigurationReport(dstModule *hModule);
/* The start-up displays written by the software initialisation, and their
 * parts. */
void fnVELR_StartupDisplays(void);
void fnVELR_DefinesDisplay(void);
GDI_STS fnControlBlocksSize_OnRecord(void);
void fnListSessionsStatsDisplay(void);
void fnVELR_SystemTimersSummaryDisplay(void);
void fnVELR_LifeCycleSummaryDisplay(void);
void fnMemValidStatsDisplay(void);
void fnVELR_TimerStatsDisplay(void);
void fnStatusCodesDisplay(void);
GDI_STS fnValues_OnRecord(void);
/* Record callbacks of the object types Session (one line when it ever held
 * a ready message), Module and Facility (nothing). */
GDI_STS fnSession_OnRecord(OBJECT *pstObject);
GDI_STS fnModule_OnRecord(OBJECT *pstObject);
GDI_STS fnFacility_OnRecord(OBJECT *pstObject);

/* ---- component life cycle (velr_life.c) ---- */
GDI_STS GDI_SYS_VELR_InitSoftware(void);
GDI_STS GDI_SYS_VELR_SoftwareTermination(void);

#endif
