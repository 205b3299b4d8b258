/* Forgets the registration of the object types of the runtime, the router
 * and the host-control facility. The names are weak: a type that does not
 * exist in this build is skipped. */
#include "velr.h"
#include "object_types.h"

/* Each list is expanded twice, once to declare its names and once to reset them, so a type added
   to a list gets both. */
#define VARNEL_TEST_RUNTIME_TYPES(X)                                                                          \
    X(gobMemoryPool) X(gobMemRequestPending) X(gobBufferPool) X(gobTovkPacketSegment) X(gobCommandContext)   \
    X(gobTagListContext) X(gobMsgBuildContext) X(gobTovPktRequestCBLink)

#define VARNEL_TEST_ROUTER_TYPES(X)                                                                           \
    X(gobSession) X(gobModule) X(gobFacility) X(gobModuleReserved) X(gobMsgRequestPending)                   \
    X(gobMsgRequestCBPending) X(gobMemRequestCBPending) X(gobTimerRequestPending) X(gobCallbackContext)      \
    X(gobCallbackMultiRequestContext) X(gobConfigRequestPending) X(gobQMapReference) X(gobQMapFCMsgGen)      \
    X(gobConfigOptionEntry) X(gobFCExt)

/* The packet models: types whose model object is made at discovery. */
#define VARNEL_TEST_MODEL_TYPES(X)                                                                            \
    X(gobPktConfigModel) X(gobPktFlowControlModel) X(gobPktFlowCntrlStartModel) X(gobPktQMapDropModel)       \
    X(gobPktFCReceiveModel)

#define VARNEL_TEST_HOSTCTRL_TYPES(X) X(gobEventMsgReference) X(gobName) X(gobNameSupportEntry) X(gobCommandPending)

/* A weak name that nothing defines has a null address, which the null tests in the reset functions
   catch. */
#define VARNEL_TEST_DECLARE_WEAK(name) extern OBJECT_TYPE name __attribute__((weak));
VARNEL_TEST_RUNTIME_TYPES(VARNEL_TEST_DECLARE_WEAK)
VARNEL_TEST_ROUTER_TYPES(VARNEL_TEST_DECLARE_WEAK)
VARNEL_TEST_MODEL_TYPES(VARNEL_TEST_DECLARE_WEAK)
VARNEL_TEST_HOSTCTRL_TYPES(VARNEL_TEST_DECLARE_WEAK)

static void fnReset(OBJECT_TYPE *t)
{
    /* Null here means the type is not linked into this build. */
    if (t == 0)
        return;
    /* Only the pointers are dropped; nothing is freed, so the memory they refer to must be
       released or abandoned by other means. */
    t->mm_pstObjectTypeInDriverMemory = 0;
    t->mm_pstObjectTypeMemoryPool = 0;
    /* Counters start from zero again, as objects of the earlier bring-up are no longer counted. */
    t->mm_uObjectsCurrent = t->mm_uObjectsTotal = t->mm_uObjectsCurrentHWM = t->mm_uObjectsNotUsingMemory = 0;
}

/* Also drops the model object, which would otherwise still point to the one made in the previous
   bring-up. */
static void fnResetModel(OBJECT_TYPE *t)
{
    if (t == 0)
        return;
    fnReset(t);
    t->mm_vpModelObject = 0;
}

/* The semicolon is part of the macro because the lists put no separator between their entries. */
#define VARNEL_TEST_RESET(name) fnReset(&name);
#define VARNEL_TEST_RESET_MODEL(name) fnResetModel(&name);

void varnel_test_types_reset_runtime(void)
{
    VARNEL_TEST_RUNTIME_TYPES(VARNEL_TEST_RESET)
}

/* Models go through the second macro; moving one to the plain router list would leave its model
   object set. */
void varnel_test_types_reset_router(void)
{
    VARNEL_TEST_ROUTER_TYPES(VARNEL_TEST_RESET)
    VARNEL_TEST_MODEL_TYPES(VARNEL_TEST_RESET_MODEL)
}

void varnel_test_types_reset_hostctrl(void)
{
    VARNEL_TEST_HOSTCTRL_TYPES(VARNEL_TEST_RESET)
}
