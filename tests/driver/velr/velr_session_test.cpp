// Address index, session creation and destruction, datagram addresses.
#include "velr_fixture.h"

namespace velr_test {
namespace {

using SessionTest = VelrTest;

// One lookup and its expected result. Addr takes facility, channel, module and machine in that
// order, and 255 stands for any value.
struct LookupCase {
    const char *name;
    TOVKANOR_ADDRESS lookup;
    int expect;  // index into the sessions made below, -1: no session
};

// Sessions: 0 = {1,1,5,0}; 1 = {2,3,*,0} (any module); 2 = {4,*,7,0} (any channel).
class LookupTest : public VelrTest, public ::testing::WithParamInterface<LookupCase> {};

// Each case gets the same three sessions, resolves one address and compares the result with
// s[expect], so the order of creation is part of the table's meaning.
TEST_P(LookupTest, ResolvesWithoutBacktracking)
{
    // A braced list is evaluated left to right, which makes the array index match the order in
    // which the sessions are created.
    dstSession *s[3] = {Session(Addr(1, 1, 5, 0)), Session(Addr(2, 3, 255, 0)), Session(Addr(4, 255, 7, 0))};
    dstSession *got = nullptr;
    GDI_STS sts = fnGeneric_VELR_SessionHandleFromMAGet(GetParam().lookup, &got);
    // A miss has to be visible both ways: the status is an error and the output handle is still
    // null.
    if (GetParam().expect < 0) {
        EXPECT_EQ(sts, GDI_STS_ADDRESS_INVALID);
        EXPECT_EQ(got, nullptr);
    } else {
        EXPECT_EQ(sts, GDI_STS_OK);
        EXPECT_EQ(got, s[GetParam().expect]);
    }
}

// The no_backtrack case depends on session 0 having put module 5 into the index. Address {2,3,5,0}
// then fails below module 5, although session 1 would cover it, while {2,3,9,0} finds no module 9
// and falls to the wildcard module.
INSTANTIATE_TEST_SUITE_P(
    Index, LookupTest,
    ::testing::Values(LookupCase{"exact", Addr(1, 1, 5, 0), 0},
                      LookupCase{"wildcard_module", Addr(2, 3, 9, 0), 1},
                      // Module 5 has its own array: the wildcard module is not tried.
                      LookupCase{"no_backtrack_to_wildcard_module", Addr(2, 3, 5, 0), -1},
                      LookupCase{"wildcard_channel", Addr(4, 9, 7, 0), 2},
                      LookupCase{"wrong_machine", Addr(1, 1, 5, 1), -1},
                      LookupCase{"unknown_facility", Addr(9, 1, 5, 0), -1}),
    [](const ::testing::TestParamInfo<LookupCase> &i) { return std::string(i.param.name); });

// The two halves use different facilities, 4 and 6, so the refused creation has no influence on
// the lookups that follow.
TEST_F(SessionTest, CoveredAddressIsInUseAndLaterWildcardCatchesOnlyTheRest)
{
    Session(Addr(4, 255, 7, 0));
    dstSession *s = nullptr;
    // Channel 3 is not registered itself, but the session at {4,any,7,0} already covers it, so the
    // datagram creation is refused and hands out no session.
    TOVKANOR_ADDRESS want = Addr(4, 3, 7, 0), got{};
    GDI_STS reason = GDI_STS_OK;
    EXPECT_EQ(GDI_APL_VELR_DatagramSessionCreate(&s, &want, &got, nullptr, nullptr, nullptr, nullptr, &reason),
              GDI_STS_ADDRESS_IN_USE);
    EXPECT_EQ(s, nullptr);

    dstSession *exact = Session(Addr(6, 3, 8, 0));
    // A facility-style creation (no datagram address check) of a wildcard
    // session after the exact one.
    dstSessionParm parm;
    // Zeroing leaves the fields not set below null or 0; only the address and the message callback
    // are given.
    std::memset(&parm, 0, sizeof(parm));
    parm.mm_stSession.mm_stMASupported = Addr(6, 255, 8, 0);
    parm.mm_pfnMsgQInServer_OnMsgAvailable = fnGenericQIn_OnMsgAvailable;
    dstSession *wild = nullptr;
    ASSERT_EQ(fnVELR_SessionCreate(&parm, &wild), GDI_STS_OK);
    dstSession *found = nullptr;
    ASSERT_EQ(fnGeneric_VELR_SessionHandleFromMAGet(Addr(6, 3, 8, 0), &found), GDI_STS_OK);
    EXPECT_EQ(found, exact);
    // Channel 4 has no entry of its own and falls to the wildcard, while channel 3 above still
    // reaches the older exact session.
    ASSERT_EQ(fnGeneric_VELR_SessionHandleFromMAGet(Addr(6, 4, 8, 0), &found), GDI_STS_OK);
    EXPECT_EQ(found, wild);
}

// The address geometry is global driver state. The lookup is checked with EXPECT rather than
// ASSERT, so even a failure reaches the line that restores geometry 1.
TEST_F(SessionTest, MachineAboveMaskIsRefusedUnderVersionZero)
{
    fnVELR_AddressGeometrySet(0);
    dstSession *found = nullptr;
    EXPECT_EQ(fnGeneric_VELR_SessionHandleFromMAGet(Addr(0x81, 0x81, 0x85, 200), &found), GDI_STS_ADDRESS_INVALID);
    fnVELR_AddressGeometrySet(1);
}

// An all-zero wanted address asks the driver to choose one. The search hands out free modules at
// facility 1, channel 1, machine 0, starting with 2.
TEST_F(SessionTest, AssignedAddressesSkipUsedAndReservedModulesAndWrap)
{
    TOVKANOR_ADDRESS zero{}, got{};
    dstSession *s = nullptr;
    GDI_STS reason = GDI_STS_OK;
    // Occupies module 3 in advance, so the assigned modules have to run 2, 4 and not 2, 3.
    Session(Addr(1, 1, 3, 0));  // a session at facility 1 channel 1 of module 3
    ASSERT_EQ(GDI_APL_VELR_DatagramSessionCreate(&s, &zero, &got, nullptr, nullptr, nullptr, nullptr, &reason),
              GDI_STS_OK);
    EXPECT_TRUE(Same(got, Addr(1, 1, 2, 0)));
    ASSERT_EQ(GDI_APL_VELR_DatagramSessionCreate(&s, &zero, &got, nullptr, nullptr, nullptr, nullptr, &reason),
              GDI_STS_OK);
    EXPECT_TRUE(Same(got, Addr(1, 1, 4, 0)));
    // Moves the search position to its upper end. It restarts at 2, finds 2, 3 and 4 in use, and
    // yields 5.
    gstVELR.mm_uModuleNext = 254;
    ASSERT_EQ(GDI_APL_VELR_DatagramSessionCreate(&s, &zero, &got, nullptr, nullptr, nullptr, nullptr, &reason),
              GDI_STS_OK);
    EXPECT_TRUE(Same(got, Addr(1, 1, 5, 0))) << "after 254 the search restarts at 2 and never yields 255";
}

// Only the channel differs from the all-zero address of the previous test, and that is enough to
// turn a request for assignment into an invalid address.
TEST_F(SessionTest, ModuleZeroWithFacilityZeroIsRefused)
{
    TOVKANOR_ADDRESS want = Addr(0, 1, 0, 0), got{};
    dstSession *s = nullptr;
    GDI_STS reason = GDI_STS_OK;
    EXPECT_EQ(GDI_APL_VELR_DatagramSessionCreate(&s, &want, &got, nullptr, nullptr, nullptr, nullptr, &reason),
              GDI_STS_ADDRESS_INVALID);
}

// Passed as the server's create callback; its status has to come back to the caller through
// reason.
GDI_STS RefuseCreate(dstSession *, void *) { return GDI_STS_RESOURCES; }

TEST_F(SessionTest, RefusedServerCreateIsReportedAsServerAndUndone)
{
    uint32_t before = MemInUse();
    TOVKANOR_ADDRESS want = Addr(1, 1, 9, 0), got{};
    dstSession *s = nullptr;
    GDI_STS reason = GDI_STS_OK;
    EXPECT_EQ(GDI_APL_VELR_DatagramSessionCreate(&s, &want, &got, nullptr, nullptr, RefuseCreate, nullptr, &reason),
              GDI_STS_SERVER);
    // The return value tells who refused, the server, and reason tells why, with the callback's
    // own status unchanged.
    EXPECT_EQ(reason, GDI_STS_RESOURCES);
    EXPECT_EQ(MemInUse(), before);
    // The address no longer resolves, so the undo covers the index entry as well as the memory.
    dstSession *found = nullptr;
    EXPECT_EQ(fnGeneric_VELR_SessionHandleFromMAGet(want, &found), GDI_STS_ADDRESS_INVALID);
    CheckMemory();
}

TEST_F(SessionTest, DestroyFreesQueuedMessagesAndIndexArrays)
{
    uint32_t before = MemInUse();
    dstSession *s = Session(Addr(3, 3, 30, 0));
    // The last argument is true for packets 0, 2 and 4 and false for 1 and 3, so the session holds
    // messages of both kinds when it is destroyed.
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(GDI_APL_VELR_MsgSend(Packet(Addr(3, 3, 30, 0), Addr(1, 1, 2, 0), i % 2 == 0)), GDI_STS_OK);
    EXPECT_EQ(GDI_APL_VELR_SessionDestroy(s), GDI_STS_OK);
    EXPECT_EQ(MemInUse(), before) << "queues, messages and index arrays all returned";
    EXPECT_EQ(gstVELR.mm_pstArrayMAMachine->mm_uItemCount, 0u);
    EXPECT_NE(GDI_APL_VELR_SessionDestroy(s), GDI_STS_OK) << "a destroyed handle is refused";
    CheckMemory();
}

TEST_F(SessionTest, AddressListScansOnlyTheModule)
{
    Session(Addr(1, 1, 5, 0));
    Session(Addr(2, 2, 5, 0));
    Session(Addr(1, 1, 6, 0));
    PLIST l = nullptr;
    ASSERT_EQ(DRO_VAK_ListCreate(&l), GDI_STS_OK);
    // With 255 for facility, channel and machine, module 5 selects {1,1,5,0} and {2,2,5,0} but not
    // the session on module 6.
    EXPECT_EQ(fnGeneric_VELR_AddressListGet(l, Addr(255, 255, 5, 255)), GDI_STS_OK);
    uint32_t n = 0;
    DRO_VAK_ListItemCount(l, &n);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(fnGeneric_VELR_AddressListGet(nullptr, Addr(255, 255, 9, 255)), GDI_STS_NODATA);
    DRO_VAK_ListItemRemoveAll(l);
    DRO_VAK_ListDestroy(l);
}

// The cursor carries the whole state of the walk: null starts at the first session, and reaching
// the end sets it back to null, so the same call begins again.
TEST_F(SessionTest, FirstNextWalksCreationOrderAndRestarts)
{
    Session(Addr(1, 1, 5, 0));
    Session(Addr(1, 1, 6, 0));
    PLNODE cur = nullptr;
    TOVKANOR_ADDRESS a{};
    ASSERT_EQ(GDI_APL_VELR_AddressFirstNextGet(&cur, &a), GDI_STS_OK);
    EXPECT_EQ(a.mm_bModule, 5);
    ASSERT_EQ(GDI_APL_VELR_AddressFirstNextGet(&cur, &a), GDI_STS_OK);
    EXPECT_EQ(a.mm_bModule, 6);
    EXPECT_EQ(GDI_APL_VELR_AddressFirstNextGet(&cur, &a), GDI_STS_NODATA);
    EXPECT_EQ(cur, nullptr);
    ASSERT_EQ(GDI_APL_VELR_AddressFirstNextGet(&cur, &a), GDI_STS_OK);
    EXPECT_EQ(a.mm_bModule, 5);
}

}  // namespace
}  // namespace velr_test
