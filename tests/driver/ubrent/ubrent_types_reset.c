/* Forgets the registration of every object type of the runtime and the
 * router, so that each test brings the driver up in a fresh memory region.
 * The names are weak: a type that does not exist in this build is skipped. */
#include "velr.h"
#include "ubrent_types_reset.h"

#define UBRENT_TEST_TYPES(X)                                                                                     \
    X(gobMemoryPool) X(gobMemRequestPending) X(gobBufferPool) X(gobTovkPacketSegment) X(gobCommandContext)      \
    X(gobTagListContext) X(gobMsgBuildContext) X(gobTovPktRequestCBLink) X(gobSession) X(gobModule)             \
    X(gobFacility) X(gobModuleReserved) X(gobMsgRequestPending) X(gobMsgRequestCBPending)                       \
    X(gobMemRequestCBPending) X(gobTimerRequestPending) X(gobCallbackContext) X(gobCallbackMultiRequestContext) \
    X(gobConfigRequestPending) X(gobQMapReference) X(gobQMapFCMsgGen) X(gobConfigOptionEntry)                  \
    X(gobPktConfigModel) X(gobPktFlowControlModel) X(gobPktFlowCntrlStartModel) X(gobPktQMapDropModel)          \
    X(gobPktFCReceiveModel) X(gobEventMsgReference) X(gobName) X(gobNameSupportEntry) X(gobCommandPending)

#define UBRENT_DECLARE_WEAK(name) extern OBJECT_TYPE name __attribute__((weak));
UBRENT_TEST_TYPES(UBRENT_DECLARE_WEAK)

static void fnReset(OBJECT_TYPE *t)
{
    if (t == 0)
        return;
    t->mm_pstObjectTypeInDriverMemory = 0;
    t->mm_pstObjectTypeMemoryPool = 0;
    t->mm_uObjectsCurrent = t->mm_uObjectsTotal = t->mm_uObjectsCurrentHWM = t->mm_uObjectsNotUsingMemory = 0;
}

void ubrent_test_types_reset(void)
{
#define UBRENT_RESET_ONE(name) fnReset(&name);
    UBRENT_TEST_TYPES(UBRENT_RESET_ONE)
}
