/* The host-control facility (HOST_CTRL, facility 11) of the router.
 *
 * Host processes talk to the driver itself through the router's host-control
 * session: they register names for their sessions and look them up, ask to
 * be told when another session terminates or is suspended, cancel such a
 * request, write a line into the driver history, and receive notifications
 * that their asynchronous requests completed. Every request packet sent to
 * the host-control address is answered with one response packet to the
 * request's reply address; the events the router raises on its own
 * initiative (termination, suspension, callback notification) come from the
 * host-control address too.
 *
 * The same module runs a session's event requests when the session is
 * destroyed or suspended (stored messages, flow-control withdrawals and the
 * pending termination requests) and keeps the router's name registry.
 *
 * Everything here runs under the recursive driver lock. */
#ifndef VELR_HOSTCTRL_H
#define VELR_HOSTCTRL_H

#include "velr.h"

/* ---- vocabulary ---- */

/* Request codes (verb TOVK_VERB_REQUEST). */
#define HOST_CTRL_SESSION_TERM_NOTIFY_REQUEST 2u
#define HOST_CTRL_TEST_REQUEST 3u
#define HOST_CTRL_NAME_ADD_REQUEST 4u
#define HOST_CTRL_NAME_GET_FIRST_REQUEST 5u
#define HOST_CTRL_CANCEL_REQUEST 6u
#define HOST_CTRL_NAME_DELETE_REQUEST 7u
#define HOST_CTRL_HISTORY_STRING_WRITE_REQUEST 8u
#define HOST_CTRL_EXT_DEBUG_REQUEST 9u /* host side only: the router answers it as unknown */

/* Event codes (verb TOVK_VERB_EVENT). */
#define HOST_CTRL_ALERT_EVENT 2u /* between host sessions, never from the router */
#define HOST_CTRL_RETURN_STATUS_EVENT 3u
#define HOST_CTRL_SESSION_TERM_EVENT 4u
#define HOST_CTRL_NAME_FOUND_EVENT 5u
#define HOST_CTRL_CALLBACK_NOTIFY_EVENT 6u
#define HOST_CTRL_SESSION_SUSP_EVENT 7u

/* Tags (the status-list tags 3, 5, 6, 7, 10 and 11 are in dro_vak_pkt.h). */
#define HOST_CTRL_ALERT_VALUE_PAR 2u
#define HOST_CTRL_SESSION_ADDRESS_PAR 4u
#define HOST_CTRL_NAME_MODE_PAR 8u
#define HOST_CTRL_NAME_PAR 9u
#define HOST_CTRL_STRING_PAR 12u
#define HOST_CTRL_MODULE_PAR 13u
#define HOST_CTRL_CHANNEL_PAR 14u
#define HOST_CTRL_NOTIFY_TYPE_PAR 15u
#define HOST_CTRL_INSTANCE_VALUE_PAR 16u
#define HOST_CTRL_DEBUG_OPTIONS_PAR 17u
#define HOST_CTRL_DEBUG_MODE_PAR 18u
#define HOST_CTRL_DEBUG_FNAME1_PAR 19u
#define HOST_CTRL_DEBUG_FNAME2_PAR 20u
#define HOST_CTRL_DEBUG_FILE_LIMIT_PAR 21u
#define HOST_CTRL_DEBUG_CC_TRACE_LEVEL_PAR 22u
#define HOST_CTRL_DEBUG_CC_TRACE_FILE_PAR 23u
#define HOST_CTRL_DEBUG_FUNC_DBG_OPTS_PAR 24u

/* Tag types the router writes. */
#define HOST_CTRL_TAG_TYPE_BYTES 0x00u /* unsigned bytes (the session address) */
#define HOST_CTRL_TAG_TYPE_LONG 0x02u  /* 32-bit integer */
#define HOST_CTRL_TAG_TYPE_TEXT 0x10u  /* NUL-terminated text */

/* Name modes. */
#define HOST_CTRL_NAME_UNIQUE_DEF 1u
#define HOST_CTRL_NAME_SHARED_DEF 2u

/* Notification types of HOST_CTRL_CALLBACK_NOTIFY_EVENT. */
#ifndef HOST_CTRL_NOTIFY_BUFFER_ALLOC_DEF
#define HOST_CTRL_NOTIFY_BUFFER_ALLOC_DEF 1u
#define HOST_CTRL_NOTIFY_MSG_AVAILABLE_DEF 2u
#define HOST_CTRL_NOTIFY_TIMER_DEF 3u
#endif
#define HOST_CTRL_NOTIFY_NULL_DEF 0u
#define HOST_CTRL_NOTIFY_CANCEL_DEF 4u
#define HOST_CTRL_NOTIFY_BAD_INDEX_DEF 5u
#define HOST_CTRL_NOTIFY_COUNT 6u
#define HOST_CTRL_NAME_MODE_COUNT 2u

/* Names of the notification types, indexed by type:
 * "HOST_CTRL_NOTIFY_NULL_DEF (0x00)" ... "HOST_CTRL_NOTIFY_BAD_INDEX_DEF (0x05)". */
extern const char *const gapszHOST_CTRL_NOTIFY[HOST_CTRL_NOTIFY_COUNT];
/* Names of the name modes, indexed by mode - 1:
 * "HOST_CTRL_NAME_UNIQUE_DEF (0x01)", "HOST_CTRL_NAME_SHARED_DEF (0x02)". */
extern const char *const gapszHOST_CTRL_NAME[HOST_CTRL_NAME_MODE_COUNT];
/* Range-checked look-ups of the two tables ("?" outside them). */
const char *fnVELR_HostControlNotifyText(uint32_t uType);
const char *fnVELR_HostControlNameModeText(uint32_t uMode);

/* A name text of the registry is at most this long (without its NUL). */
#define VELR_HOST_CTRL_NAME_MAX 255u
/* A history text written by request is cut to this many characters. */
#define VELR_HOST_CTRL_HISTORY_TEXT_MAX 200u

/* ---- records ---- */

#define GDI_SIG_EVENTMSGREF DRO_VAK_SIG('E', 'V', 'T', 'R')
#define GDI_SIG_NAME DRO_VAK_SIG('N', 'A', 'M', 'E')
#define GDI_SIG_NAMESUPPORT DRO_VAK_SIG('Q', 'M', 'A', 'P') /* shared with the QMap reference */
#define GDI_SIG_COMMANDPENDING DRO_VAK_SIG('C', 'M', 'D', 'P')
#define GDI_SIG_QMAPFCMSGGEN DRO_VAK_SIG('Q', 'M', 'F', 'C')

/* Event-request header. Every object of a session's event-request list
 * ('EVTR', 'QMFC', 'CMDP') starts with its OBJECT header followed by it. */
typedef struct dstEventRequest {
    uint32_t mm_uMode;    /* EVTR: 1 fallback (appended), 2 first (put at the front) */
    uint32_t mm_uEventId; /* GDI_EVT_SESSION_DESTROY or GDI_EVT_SESSION_SUSPEND */
} dstEventRequest;

typedef struct dstEventRequestObject {
    OBJECT mm_stObject;
    dstEventRequest mm_stEventRequest;
} dstEventRequestObject;

/* "Event Msg Reference": a complete packet message sent when the event
 * happens. */
typedef struct dstEventMsgRequest {
    OBJECT mm_stObject;
    dstEventRequest mm_stEventRequest;
    GDI_MESSAGE *mm_pstMessage; /* owned until sent; freed with the request otherwise */
    void *mm_pvInstanceValue;
    dstSession *mm_pstSession;
} dstEventMsgRequest;

/* Creation parameters of an "Event Msg Reference". */
typedef struct dstEventMsgRequestParm {
    uint32_t mm_uMode;
    uint32_t mm_uEventId;
    GDI_MESSAGE *mm_pstMessage;
    void *mm_pvInstanceValue;
    dstSession *mm_pstSession;
} dstEventMsgRequestParm;

struct dstCommandPending;
typedef GDI_STS (*PFN_COMMAND_PENDING_CANCEL)(struct dstCommandPending *pstCommandPending);

/* "Command Pending": a pending termination request, listed in the event
 * requests of both the watched and the requesting session. Its token in
 * HOST_CTRL_CONTEXT_ID_PENDING_PAR is its object id (unique among live
 * objects, never 0), resolved only against the live requests. */
typedef struct dstCommandPending {
    OBJECT mm_stObject;
    dstEventRequest mm_stEventRequest;       /* mode 2, GDI_EVT_SESSION_DESTROY */
    PFN_COMMAND_PENDING_CANCEL mm_pfnCommmandCancel;
    uint32_t mm_uCommandCode;                /* verb of the request command (10) */
    uint32_t mm_uCommandSpecifier;           /* request code 2 */
    uint32_t mm_uCommandIndex;               /* index of the command in its packet */
    void *mm_pvContextId;                    /* the requester's context id (32 bits used) */
    TOVKANOR_ADDRESS mm_stMATarget;          /* the watched session */
    TOVKANOR_ADDRESS mm_stMARequestor;       /* the reply address of the request */
    void *mm_pvInstanceValueTarget;
    void *mm_pvInstanceValueRequestor;
    void *mm_pvAppendage;
    dstSession *mm_pstSessionTarget;         /* the session that lists it as watched */
    dstSession *mm_pstSessionRequestor;      /* the session that lists it as requester */
    PLNODE mm_pLNodeTarget;                  /* its node in the watched session's list */
    PLNODE mm_pLNodeRequestor;               /* its node in the requesting session's list */
} dstCommandPending;

/* "Suppported Name": one entry of the name registry. */
typedef struct dstName {
    OBJECT mm_stObject;
    PLIST mm_pstListSupport;                 /* dstSessionNameSupportEntry, in registration order */
    char mm_szNameText[4];                   /* the name with its NUL; the object is sized for it */
} dstName;

/* "Name Support Entry": a session supporting a name. */
typedef struct dstSessionNameSupportEntry {
    OBJECT mm_stObject;
    dstSession *mm_pstSession;
    uint32_t mm_uMode;                       /* the name mode given at registration */
} dstSessionNameSupportEntry;

/* A status list as read back from a response. */
typedef struct dstHostCntrlStatusListPar {
    GDI_STS mm_uStatus;
    uint32_t mm_uContextId;
    uint32_t mm_uContextIdPending;
    uint32_t mm_uIndexCmd;
    uint32_t mm_uIndexParm;
} dstHostCntrlStatusListPar;

/* Process-wide state of the facility: the seams other components install. */
typedef struct dstVELRHostControl {
    /* Owning process key of a router session (0: owned by the driver);
     * null: every session has the same owner. */
    uintptr_t (*mm_pfnSessionOwner)(dstSession *hSession);
    /* Turns a flow-control withdrawal request ('QMFC') of a destroyed
     * session into its withdrawal packets; the request is destroyed by the
     * caller afterwards. Null: the request is only destroyed. */
    GDI_STS (*mm_pfnFlowControlWithdraw)(dstSession *hSession, void *pvRequest);
} dstVELRHostControl;

extern dstVELRHostControl gstVELRHostControl;

extern OBJECT_TYPE gobEventMsgReference;
extern OBJECT_TYPE gobName;
extern OBJECT_TYPE gobNameSupportEntry;
extern OBJECT_TYPE gobCommandPending;

/* ---- set-up ---- */

/* Registers the facility's object types and installs the router hooks
 * (host-control message handler, session event declaration, name
 * withdrawal of a destroyed session). Called once by the router's software
 * initialisation, after the router lists exist. */
GDI_STS fnVELR_HostControlInit(void);

/* The owner seam: the access-session layer installs the function that tells
 * the owning process of a router session. Name add, name delete and cancel
 * then act only on sessions and requests of the requesting session's own
 * process: a name add for a foreign session fails with GDI_STS_REQUEST, a
 * name delete with GDI_STS_FAILED, a cancel of a foreign request as a token
 * of no live request. Null restores "one owner for all". */
void fnVELR_HostControlOwnerFnSet(uintptr_t (*pfn)(dstSession *hSession));

/* The flow-control seam for 'QMFC' event requests (see dstVELRHostControl). */
void fnVELR_SessionEventFlowControlFnSet(GDI_STS (*pfn)(dstSession *hSession, void *pvRequest));

/* ---- the protocol ---- */

/* Message-available callback of the host-control session: reads the
 * queued request packets and answers each with one response packet. */
void fnVELR_OnMsgAvailableHostControl(dstSession *hSession);

/* Builds and sends one HOST_CTRL_CALLBACK_NOTIFY_EVENT from the host-control
 * address to hSessionNotify's address, in hPool: the address of
 * hSessionAbout (the session whose request completed), the instance value
 * and the notification type (1 to 4, else GDI_STS_INVALID_VALUE). */
GDI_STS fnGeneric_VELR_MsgCallbackNotifyBuildAndSend(PBUFFER_POOL hPool, dstSession *hSessionNotify,
                                                     dstSession *hSessionAbout, uint32_t uNotifyType,
                                                     uint32_t uInstanceValue);

/* Cancel operation of a pending termination request: unlinks it from both
 * sessions, answers the requester with GDI_STS_CANCELLED and destroys it. */
GDI_STS fnCommandPendingSessionTermination_OnCancel(dstCommandPending *pstCommandPending);

/* Writes a readable dump of a host-control response into the history. */
GDI_STS fnVELR_HCResponseDump(GDI_MESSAGE *pstMsg);

/* ---- session events ---- */

/* Runs the session's event requests for GDI_EVT_SESSION_DESTROY or
 * GDI_EVT_SESSION_SUSPEND; *puCount receives the number of stored messages
 * sent. */
GDI_STS fnVELR_SessionEventDeclare(dstSession *hSession, uint32_t uEvent, uint32_t *puCount);

/* Stores a complete packet message to be sent on the session's event; mode
 * 2 entries go first, mode 1 entries are sent only when no stored message
 * was sent before them. On success the request owns the message. */
GDI_STS fnGeneric_VELR_SessionEventMsgRequest(dstSession *hSession, uint32_t uMode, uint32_t uEventId,
                                              GDI_MESSAGE *pstMsg, void *pvInstanceValue);
GDI_STS fnEventMsgReference_OnCreate(OBJECT *pstObject);
GDI_STS fnEventMsgReference_OnDestroy(OBJECT *pstObject);
/* Hands the stored message over and clears it (GDI_STS_NODATA when none). */
GDI_STS fnVELR_EventMsgReferenceMsgGet(dstEventMsgRequest *pstRequest, GDI_MESSAGE **ppstMsg);

/* ---- name registry ---- */

/* Registers the session of stMA as a supporter of the name in mode uMode:
 * GDI_STS_INVALID_VALUE for no session or an empty name, GDI_STS_NAME_TOO_LONG
 * past VELR_HOST_CTRL_NAME_MAX, GDI_STS_BLOCKED when a supporter holds it
 * uniquely, GDI_STS_ALREADY_DONE when the session supports it already. */
GDI_STS fnGenericVELR_NameAdd(const char *pszName, TOVKANOR_ADDRESS stMA, uint32_t uMode);
/* Withdraws the session's support of the name, or with a null name of every
 * name (GDI_STS_NODATA when there was none). */
GDI_STS fnGenericVELR_NameDelete(const char *pszName, TOVKANOR_ADDRESS stMA);
/* The address of the earliest registered supporter still present. */
GDI_STS fnGenericVELR_NameFirstGet(const char *pszName, TOVKANOR_ADDRESS *pstMA);
/* Appends the 32-bit address of every supporter (as a pointer-sized value)
 * to hList; with a null list only tells whether the name has a supporter. */
GDI_STS fnGenericVELR_NameListGet(PLIST hList, const char *pszName);
/* One allocated block: a null-terminated array of pointers to the names the
 * session of *pstMA supports (every session when pstMA is null), followed by
 * the texts. The caller frees it with DRO_VAK_MemFree. */
GDI_STS fnGenericVELR_SessionSupportedNamesStatus(const TOVKANOR_ADDRESS *pstMA, char ***pppszNames);
/* Withdraws every name of a session (session destruction). */
GDI_STS fnVELR_SessionNamesDelete(dstSession *hSession);
GDI_STS fnName_OnCreate(OBJECT *pstObject);
GDI_STS fnName_OnDestroy(OBJECT *pstObject);

#endif
