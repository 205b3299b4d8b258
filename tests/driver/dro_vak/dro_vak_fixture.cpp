/*
 * Replaces the request, cancel and timer services that the driver runtime reaches through
 * gstUTLRequestServices with small in-process versions. A request points to a context holding the
 * caller's callback: executing runs that callback and destroys the context, while cancelling goes
 * through the request type's dispatch hook. Timers are only recorded in g_router and run when a
 * test calls FireTimer. InstallFakeRouter comes after Start, because it registers its object types
 * with the running driver.
 */
#include "dro_vak_fixture.h"


namespace drovak_test {

namespace {

FakeRouter g_router;

GDI_STS FakeMcbpCreate(OBJECT *o)
{
    auto *h = reinterpret_cast<dstRequestPendingHdr *>(o);
    // Counts on across tests and is not reset with g_router. A cancel context that kept an old id
    // therefore does not match a later request at the same address.
    static uint32_t id;
    h->mm_uRequestID = ++id;
    h->mm_pLNodePendingEntry = nullptr;
    h->mm_uCancelCallOption = 0;
    h->mm_pstCallbackMultiRequestContext = nullptr;
    return GDI_STS_OK;
}

GDI_STS FakeMcbpDestroy(OBJECT *o)
{
    auto *h = reinterpret_cast<dstRequestPendingHdr *>(o);
    // A request still on a pending list is unlinked first, or the list would keep an entry for a
    // destroyed object.
    if (h->mm_pLNodePendingEntry) {
        void *found = nullptr;
        DRO_VAK_ListItemRemove(h->mm_pstListPending, h->mm_pLNodePendingEntry, &found);
        h->mm_pLNodePendingEntry = nullptr;
    }
    return GDI_STS_OK;
}

GDI_STS FakeMcbpDispatch(OBJECT *o)
{
    auto *h = reinterpret_cast<dstRequestPendingHdr *>(o);
    if (h->mm_uStatus == GDI_STS_DESTROY_PENDING)
        h->mm_uCancelCallOption = 1;
    // Any other status is refused before the callback runs, so FakeCancel has to set the status
    // before it dispatches.
    if (h->mm_uStatus != GDI_STS_CANCELLED && h->mm_uStatus != GDI_STS_DESTROY_PENDING)
        return GDI_STS_FAILED;
    fnGenericWithCallback_OnCallback(h);
    return GDI_STS_OK;
}

GDI_STS FakeCmrcCreate(OBJECT *o)
{
    auto *c = reinterpret_cast<dstCallbackMultiRequestContext *>(o);
    auto *p = static_cast<dstCallbackMultiRequestContextOnCreateParams *>(o->mm_vpInstanceValue);
    // Clearing comes first, since the instance value stored below lies inside this structure.
    std::memset(&c->mm_stCallbackParms, 0, sizeof(c->mm_stCallbackParms));
    c->mm_pfnOnCallback = p->mm_pfnOnCallback;
    c->mm_stCallbackParms.mm_pvCallbackInstanceValueReturned = p->mm_pvInstanceValue;
    c->mm_uEventServicing = 0;
    c->mm_pstMemRequestCBPending = nullptr;
    c->mm_pstMsgRequestCBPending = nullptr;
    c->pstCallbackContextTimer = nullptr;
    return GDI_STS_OK;
}

GDI_STS FakeCmrcDestroy(OBJECT *o)
{
    auto *c = reinterpret_cast<dstCallbackMultiRequestContext *>(o);
    // The context takes its pending request and timer context with it. Either may already be gone
    // while the pointer remains, hence the validity test.
    if (c->mm_pstMemRequestCBPending && DRO_VAK_ObjectIsValid(c->mm_pstMemRequestCBPending) == GDI_STS_OK)
        DRO_VAK_ObjectDestroy(c->mm_pstMemRequestCBPending);
    if (c->pstCallbackContextTimer && DRO_VAK_ObjectIsValid(c->pstCallbackContextTimer) == GDI_STS_OK)
        DRO_VAK_ObjectDestroy(c->pstCallbackContextTimer);
    return GDI_STS_OK;
}

OBJECT_TYPE g_mcbp = DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_MEMREQCBPEND, "Mem Request Callback Pending",
                                              sizeof(MEM_REQ_CB_PEND), FakeMcbpCreate, FakeMcbpDestroy,
                                              FakeMcbpDispatch, nullptr, nullptr);
OBJECT_TYPE g_cmrc = DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_CBMULTIREQCONTEXT, "Callback Multi-Request Context",
                                              sizeof(dstCallbackMultiRequestContext), FakeCmrcCreate,
                                              FakeCmrcDestroy, nullptr, nullptr, nullptr);
OBJECT_TYPE g_cbcc = DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_CALLBACKCONTEXT, "Callback Context",
                                              sizeof(dstCallbackContext), nullptr, nullptr, nullptr, nullptr, nullptr);

// A null req marks a timer, and id is then its position in g_router.timers plus one. *pp is
// written only on success.
GDI_STS NewCancel(dstCallbackContext **pp, dstRequestPendingHdr *req, uint32_t id)
{
    dstCallbackContext *c = nullptr;
    GDI_STS s = DRO_VAK_ObjectSubordinateCreate(&g_cbcc, reinterpret_cast<void **>(&c), 0, nullptr, nullptr);
    if (s != GDI_STS_OK)
        return s;
    c->mm_pstRequestPendingHdr = req;
    c->mm_uRequestID = id;
    *pp = c;
    return GDI_STS_OK;
}

GDI_STS FakeTimerInterval(uint32_t lapse, PFN_TIMER_INTERVAL_CALLBACK fn, void *inst, dstCallbackContext **pp)
{
    FakeTimer t;
    t.fn = fn;
    t.inst = inst;
    t.lapse = lapse;
    t.active = true;
    g_router.timers.push_back(t);
    // The size is taken after the push, so the first timer gets id 1 and FakeCancel finds it at
    // index 0.
    if (pp)
        return NewCancel(pp, nullptr, static_cast<uint32_t>(g_router.timers.size()));
    return GDI_STS_PENDING;
}

GDI_STS FakeCancel(dstCallbackContext *c, uint32_t option)
{
    if (c->mm_pstRequestPendingHdr == nullptr) {
        FakeTimer &t = g_router.timers.at(c->mm_uRequestID - 1);
        if (!t.active)
            return GDI_STS_NODATA;
        // Cleared before the callback, so a second cancel from inside it gets GDI_STS_NODATA
        // instead of another call.
        t.active = false;
        if (option == 1)
            t.fn(GDI_STS_CANCELLED, t.inst);
        return GDI_STS_OK;
    }
    dstRequestPendingHdr *r = c->mm_pstRequestPendingHdr;
    // Validity is tested before any field is read; the id then tells this request from a later one
    // in the same memory.
    if (DRO_VAK_ObjectIsValid(r) != GDI_STS_OK || r->mm_uRequestID != c->mm_uRequestID ||
        r->mm_uStatus != GDI_STS_PENDING)
        return GDI_STS_NODATA;
    r->mm_uCancelCallOption = option;
    r->mm_uStatus = GDI_STS_CANCELLED;
    return r->mm_stObject.mm_pstObjectType->mm_pfnOnObjectDispatchSpecific(&r->mm_stObject);
}

GDI_STS FakeExecute(dstRequestPendingHdr *r)
{
    auto *ctx = r->mm_pstCallbackMultiRequestContext;
    ctx->mm_stCallbackParms.mm_uTypeId = GDI_CALLBACK_PARMS_TYPE_REQ_BUFFER;
    g_router.executed++;
    if (ctx->mm_pfnOnCallback)
        ctx->mm_pfnOnCallback(&ctx->mm_stCallbackParms);
    // The callback parameters live in the context, so they are gone once this returns.
    return DRO_VAK_ObjectDestroy(ctx);
}

GDI_STS FakeCancelCreate(dstCallbackContext **pp, dstRequestPendingHdr *r)
{
    if (pp == nullptr)
        return GDI_STS_OK;
    return NewCancel(pp, r, r->mm_uRequestID);
}

}  // namespace

FakeRouter &Router() { return g_router; }

void InstallFakeRouter()
{
    g_router = FakeRouter();
    for (OBJECT_TYPE *t : {&g_mcbp, &g_cmrc, &g_cbcc}) {
        // The descriptors are static and outlive each test's driver, so what they recorded about
        // the previous one must be dropped before registering again.
        ResetType(t);
        ASSERT_EQ(DRO_VAK_ObjectTypeRegister(t), GDI_STS_OK);
    }
    gstUTLRequestServices.mm_pobMemRequestCBPending = &g_mcbp;
    gstUTLRequestServices.mm_pobCallbackMultiRequestContext = &g_cmrc;
    gstUTLRequestServices.mm_pfnTimerIntervalCallback = FakeTimerInterval;
    gstUTLRequestServices.mm_pfnCallbackCancel = FakeCancel;
    gstUTLRequestServices.mm_pfnCallbackExecute = FakeExecute;
    gstUTLRequestServices.mm_pfnCancelContextCreateAndSet = FakeCancelCreate;
}

void FireTimer(size_t index)
{
    FakeTimer &t = g_router.timers.at(index);
    // Checked before the lock is taken, because a failed assertion returns at once and would leave
    // it held.
    ASSERT_TRUE(t.active);
    t.active = false;
    GDI_SYS_LockAll();
    t.fn(GDI_STS_TIMEOUT, t.inst);
    GDI_SYS_UnlockAll();
}

// Zero for min and quanta selects the defaults, 256 and 128 bytes. SetUp has already started a
// driver, so a test wanting other sizes calls Stop first.
void DroVakTest::Start(uint32_t region, uint32_t secondary, uint32_t min, uint32_t quanta)
{
    // The runtime alone, on the real clock.
    varnel_test::DriverOptions o;
    o.manualClock = false;
    o.types = varnel_test::TypeReset::kRuntime;
    o.lnodeInit = 1024;
    o.lnodeAllocUnit = 64;
    o.lnodeInitMax = 1000000;
    o.allocMin = min;
    o.allocQuanta = quanta;
    o.regionBytes = region;
    o.secondaryBytes = secondary;
    o.numerators = true;
    o.router = false;
    StartDriver(o);
}

void DroVakTest::Stop()
{
    StopDriver();
}

}  // namespace drovak_test
