// Access sessions: the table, dense addresses, virtual modules, association,
// automatic reset, destruction at the last close, channel ordinals.
#include "ubrent_fixture.h"

#include <thread>

namespace ubrent_test {
namespace {

constexpr int kDev = 100;
constexpr int kOther = 200;
// The dense module under packet version 1, printed as FE in history texts. Under packet version 0
// it is 126, so tests that restart with Start(0) must not use this constant.
constexpr uint8_t kDense = 254;

// Handles are table indices. Sixty creations take 0 to 59 and fill the initial table, so the next
// one gets 60 and first needs the table enlarged by 30 records. The history check before it shows
// that growth waits until the table is full.
TEST_F(UbrentTest, SixtyFirstSessionGrowsTheTableToNinety)
{
    EXPECT_EQ(tovk_num_access_sessions, 60u);
    for (int i = 0; i < 60; i++) {
        tovk_session_create_destroy r = Create(kDev, Addr(0, 0, 0, 0));
        ASSERT_EQ(r.err, 0u) << i;
        EXPECT_EQ(r.hSession, (uint32_t)i);
    }
    EXPECT_FALSE(HistoryHas("Increasing access session count"));
    tovk_session_create_destroy r = Create(kDev, Addr(0, 0, 0, 0));
    EXPECT_EQ(r.err, 0u);
    EXPECT_EQ(r.hSession, 60u);
    EXPECT_EQ(tovk_num_access_sessions, 90u);
    EXPECT_TRUE(HistoryHas("Increasing access session count from 60 to 90"));
}

// A zero address asks the driver to choose one. The first session gets facility 2, channel 2 on
// the dense module, and the next moves on to channel 3. The history text shows that second address
// in hexadecimal, with the buffer size 10240 that Start configured.
TEST_F(UbrentTest, DenseAddressesFollowOneAnotherAndSkipATakenOne)
{
    tovk_session_create_destroy a = Create(kDev, Addr(0, 0, 0, 0));
    ASSERT_EQ(a.err, 0u);
    EXPECT_TRUE(Same(a.our_addr, Addr(2, 2, kDense, kMachine))) << Text(a.our_addr);
    tovk_session_create_destroy b = Create(kDev, Addr(0, 0, 0, 0));
    ASSERT_EQ(b.err, 0u);
    EXPECT_TRUE(Same(b.our_addr, Addr(2, 3, kDense, kMachine))) << Text(b.our_addr);
    EXPECT_TRUE(HistoryHas("Created session (02 03 FE 01) w/index 1, bufsize 10240"));
}

TEST_F(UbrentTest, DenseAddressTakenByAnotherModuleSessionIsSkipped)
{
    tovk_session_create_destroy a = Create(kDev, Addr(0, 0, 0, 0));
    ASSERT_TRUE(Same(a.our_addr, Addr(2, 2, kDense, kMachine)));
    // {2, 3} taken behind the counter's back (a router session at it).
    dstSession *s = nullptr;
    TOVKANOR_ADDRESS want = Addr(2, 3, kDense, kMachine), got{};
    GDI_STS reason = 0;
    // This session is created at the router directly, so the access session table has no record of
    // it. The next dense address would be channel 3; the creation below has to notice that it is
    // taken and go on to channel 4.
    ASSERT_EQ(GDI_APL_VELR_DatagramSessionCreate(&s, &want, &got, nullptr, nullptr, nullptr, nullptr, &reason),
              GDI_STS_OK);
    tovk_session_create_destroy b = Create(kDev, Addr(0, 0, 0, 0));
    ASSERT_EQ(b.err, 0u);
    EXPECT_TRUE(Same(b.our_addr, Addr(2, 4, kDense, kMachine))) << Text(b.our_addr);
    // Stop walks the access session table, where this session does not appear, so the test
    // destroys it itself.
    GDI_APL_VELR_SessionDestroy(s);
}

// The address is free at this point. It is refused because the driver hands out the dense module's
// addresses itself, and the refused request must leave no live record behind.
TEST_F(UbrentTest, ExplicitAddressOnTheDenseModuleIsRefused)
{
    tovk_session_create_destroy r = Create(kDev, Addr(3, 4, kDense, kMachine));
    EXPECT_EQ(r.err, (uint32_t)GDI_STS_ADDRESS_IN_USE);
    EXPECT_FALSE(ubrent_any_session_live());
    EXPECT_TRUE(HistoryHas("App requested dense app module"));
}

// Module 1, channel 1 is the router's own (administration, host control):
// the event threads trust host-control events from there, so no application
// session may take an address there under any facility.
TEST_F(UbrentTest, ExplicitAddressOnTheRoutersChannelIsRefused)
{
    // Facility 11 would be refused for its own sake, as the next test shows. Facilities 12 and 40
    // prove that module 1, channel 1 is refused whatever the facility.
    for (uint8_t fac : {uint8_t(11), uint8_t(12), uint8_t(40)}) {
        SCOPED_TRACE(int(fac));
        tovk_session_create_destroy r = Create(kDev, Addr(fac, 1, 1, 0));
        EXPECT_EQ(r.err, (uint32_t)GDI_STS_ADDRESS_IN_USE);
    }
    EXPECT_FALSE(ubrent_any_session_live());
    tovk_session_create_destroy ok = Create(kDev, Addr(12, 2, 1, 0));
    EXPECT_EQ(ok.err, 0u) << "another channel of module 1 is an application's";
}

// Facility 11 is the router's host control: a reply address there is the
// router's own, or (a process addressing itself) the receiver's own
// process's, so no application session holds one, neither asked for nor
// handed out by the dense module.
TEST_F(UbrentTest, NoApplicationSessionAtTheHostControlFacility)
{
    tovk_session_create_destroy r = Create(kDev, Addr(11, 4, 50, 0));
    EXPECT_EQ(r.err, (uint32_t)GDI_STS_ADDRESS_IN_USE);
    EXPECT_FALSE(ubrent_any_session_live());
    EXPECT_TRUE(HistoryHas("App requested the host-control facility"));
    // The counters name the next address to hand out. Set to the last channel of facility 10, they
    // give exactly that to the first session; the second has to carry into a new facility, passes
    // over 11 and lands on facility 12, channel 2.
    cur_app_facility = 10;
    cur_app_channel = M_ADDR_WILDCARD - 1;
    tovk_session_create_destroy a = Create(kDev, Addr(0, 0, 0, 0));
    ASSERT_EQ(a.err, 0u);
    EXPECT_TRUE(Same(a.our_addr, Addr(10, M_ADDR_WILDCARD - 1, kDense, kMachine))) << Text(a.our_addr);
    tovk_session_create_destroy b = Create(kDev, Addr(0, 0, 0, 0));
    ASSERT_EQ(b.err, 0u);
    EXPECT_TRUE(Same(b.our_addr, Addr(12, 2, kDense, kMachine))) << Text(b.our_addr);
}

TEST_F(UbrentTest, ExplicitAddressGetsTheConfiguredMachine)
{
    // Machine 0 in the request is replaced by the configured kMachine, so the address that comes
    // back differs from the one sent. Later lookups have to use the returned one, as
    // find_app_session does below.
    tovk_session_create_destroy r = Create(kDev, Addr(3, 4, 50, 0));
    ASSERT_EQ(r.err, 0u);
    EXPECT_TRUE(Same(r.our_addr, Addr(3, 4, 50, kMachine))) << Text(r.our_addr);
    access_session_info *as = ubrent_session_get(r.hSession);
    ASSERT_NE(as, nullptr);
    EXPECT_NE(as->BufferPoolHandle_in, nullptr);
    EXPECT_NE(as->BufferPoolHandle_out, nullptr);
    // An application session has separate pools for input and output, and its router session is
    // bound to the input pool.
    EXPECT_EQ(as->SessionHandle->mm_hBufferPool, as->BufferPoolHandle_in);
    EXPECT_EQ(find_app_session(&r.our_addr), (int)r.hSession);
}

// A refused module number with the console text that reports it. The text prints the number in
// hexadecimal, so 128 appears as 80.
struct VmNumberCase {
    uint8_t module;
    const char *text;
};

// WithParamInterface adds the case value without a second test base class, since UbrentTest
// already brings one. The fixture's SetUp and TearDown still run around each case.
class VirtualModuleNumber : public UbrentTest, public ::testing::WithParamInterface<VmNumberCase> {};

TEST_P(VirtualModuleNumber, OutsideTwoTo127IsRefused)
{
    tovk_session_create_destroy r = Create(kDev, Addr(1, 1, GetParam().module, 0), UBRENT_OPT_VIRTUAL_MODULE);
    EXPECT_EQ(r.err, (uint32_t)GDI_STS_RESOURCES);
    EXPECT_NE(Console().find(GetParam().text), std::string::npos) << Console();
    EXPECT_TRUE(HistoryHas("failed."));
    EXPECT_FALSE(ubrent_any_session_live());
}

// 1 and 128 are the direct neighbours of the accepted range, so an off-by-one at either end shows
// up here; 0 is the lowest value the byte can hold.
INSTANTIATE_TEST_SUITE_P(Numbers, VirtualModuleNumber,
                         ::testing::Values(VmNumberCase{1, "Invalid virtual module number requested (1)"},
                                           VmNumberCase{128, "Invalid virtual module number requested (80)"},
                                           VmNumberCase{0, "Invalid virtual module number requested (0)"}));

TEST_F(UbrentTest, VirtualModuleUnderPacketVersion0IsRefused)
{
    // SetUp has already started the driver with packet version 1. The version is an option of the
    // start, so changing it takes a full stop and a new start.
    Stop();
    Start(0);
    // The number is reserved as for a valid virtual module, which leaves the packet version as the
    // reason for the refusal.
    ASSERT_EQ(fnGeneric_VELR_ModuleNumberReserve(5), GDI_STS_OK);
    tovk_session_create_destroy r = Create(kDev, Addr(1, 1, 5, 0), UBRENT_OPT_VIRTUAL_MODULE);
    EXPECT_EQ(r.err, (uint32_t)GDI_STS_RESOURCES);
    EXPECT_NE(Console().find("Virtual module creation attempt w/packet version 0"), std::string::npos);
}

TEST_F(UbrentTest, DenseModuleUnderPacketVersion0Is126WithSevenBitAddress)
{
    Stop();
    Start(0);
    EXPECT_EQ(tovk_dense_app_module, 126u);
    tovk_session_create_destroy r = Create(kDev, Addr(0, 0, 0, 0));
    ASSERT_EQ(r.err, 0u);
    // The facility comes back as 0x82, which is 2 with bit 7 set, while channel 2 and module 126
    // are expected in plain form.
    EXPECT_TRUE(Same(r.our_addr, Addr(0x82, 2, 126, kMachine))) << Text(r.our_addr);
}

TEST_F(UbrentTest, VirtualModuleReceivesItsAdministrationSession)
{
    ASSERT_EQ(fnGeneric_VELR_ModuleNumberReserve(5), GDI_STS_OK);
    // The option makes this one request create both the module and its administration session at
    // facility 1, channel 1. The returned handle therefore leads to the session and, through
    // vm_info, to the module.
    tovk_session_create_destroy r = Create(kDev, Addr(1, 1, 5, 0), UBRENT_OPT_VIRTUAL_MODULE);
    ASSERT_EQ(r.err, 0u);
    EXPECT_TRUE(Same(r.our_addr, Addr(1, 1, 5, kMachine))) << Text(r.our_addr);
    access_session_info *as = ubrent_session_get(r.hSession);
    ASSERT_NE(as->vm_info.mod_handle, nullptr);
    // Unlike an application session, this one has no input pool of its own. Its traffic is tracked
    // by queue records, and the first of them belongs to the administration session.
    EXPECT_EQ(as->BufferPoolHandle_in, nullptr);
    EXPECT_EQ(as->vm_info.num_queues, 1);
    ASSERT_NE(as->vm_info.used_queues, nullptr);
    EXPECT_EQ(as->vm_info.used_queues->sess_handle, as->SessionHandle);

    // The status request answers bus type 3 and clears the hardware fields.
    tovk_mod_info mi{};
    mi.mod_num = 5;
    // A leftover value on purpose: reading 0 afterwards proves that the request cleared the field
    // and did not merely leave it alone.
    mi.hw_type = 77;
    ASSERT_EQ(Ioctl(kDev, TOVK_MODULE_INFO, &mi), 0);
    EXPECT_EQ(mi.exists, 1u);
    EXPECT_EQ(mi.is_hardware, 1u);
    EXPECT_EQ(mi.bus_type, 3u);
    EXPECT_EQ(mi.hw_type, 0u);
}

TEST_F(UbrentTest, LastCloseDestroysTheProcessSessionsAndItsVirtualModule)
{
    // Opens are counted per process. With one open for kDev, the single close below is its last
    // and triggers the cleanup, while kOther keeps its own count and its session.
    ASSERT_EQ(GDI_APL_IOCTL_INT_Open(kDev), 0);
    ASSERT_EQ(GDI_APL_IOCTL_INT_Open(kOther), 0);
    ASSERT_EQ(fnGeneric_VELR_ModuleNumberReserve(6), GDI_STS_OK);
    tovk_session_create_destroy vm = Create(kDev, Addr(1, 1, 6, 0), UBRENT_OPT_VIRTUAL_MODULE);
    ASSERT_EQ(vm.err, 0u);
    tovk_session_create_destroy app = Create(kDev, Addr(0, 0, 0, 0), UBRENT_OPT_DEST_BUFFER);
    ASSERT_EQ(app.err, 0u);
    EXPECT_EQ(ubrent_session_get(app.hSession)->vm_info.mod_num, 1);
    tovk_session_create_destroy other = Create(kOther, Addr(0, 0, 0, 0));
    ASSERT_EQ(other.err, 0u);
    // With a null state pointer the call serves as an existence check. Success here makes the
    // NODATA after the close an effect of the close.
    ASSERT_EQ(fnGeneric_VELR_ModuleStateGet(6, nullptr), GDI_STS_OK);

    ASSERT_EQ(GDI_APL_IOCTL_INT_Close(kDev, nullptr), 0);
    EXPECT_TRUE(HistoryHas("VM6: Host process terminated. Module marked as dead."));
    EXPECT_EQ(fnGeneric_VELR_ModuleStateGet(6, nullptr), GDI_STS_NODATA);
    // A freed session's record stays in the table and can still be fetched by its handle; the null
    // SessionHandle is what marks it as free.
    EXPECT_EQ(ubrent_session_get(vm.hSession)->SessionHandle, nullptr);
    EXPECT_EQ(ubrent_session_get(app.hSession)->SessionHandle, nullptr);
    EXPECT_NE(ubrent_session_get(other.hSession)->SessionHandle, nullptr);
    // The freed record keeps its address for later association scans.
    EXPECT_TRUE(Same(ubrent_session_get(app.hSession)->m_addr, app.our_addr));
    EXPECT_EQ(GDI_APL_IOCTL_INT_Close(kOther, nullptr), 0);
    EXPECT_FALSE(ubrent_any_session_live());
}

// The kernel glue's form: the key is the opener's reference held by the
// open file, not a process number; requests and the close name it.
TEST_F(UbrentTest, KeyedEntryPointsActForTheFileKeyAndItsCloseFreesItsSessions)
{
    int opener = 0, other = 0;
    // The addresses of two locals serve as keys because they are distinct and not null. IoctlKey
    // takes the key as an integer, while Close and GetOpenCount take the same value as a pointer.
    const uintptr_t key = reinterpret_cast<uintptr_t>(&opener);
    const uintptr_t otherKey = reinterpret_cast<uintptr_t>(&other);
    ASSERT_EQ(GDI_APL_IOCTL_INT_OpenKey(key), 0);
    ASSERT_EQ(GDI_APL_IOCTL_INT_OpenKey(otherKey), 0);
    EXPECT_EQ(GDI_APL_IOCTL_INT_GetOpenCount(&opener), 1);
    tovk_session_create_destroy app{};
    ASSERT_EQ(GDI_APL_IOCTL_INT_IoctlKey(key, TOVK_SESSION_CREATE, &app), 0);
    ASSERT_EQ(app.err, 0u);
    // The key is stored as the session's owner, and the two requests below are judged by it:
    // otherKey is told the handle is bad, key succeeds.
    ASSERT_EQ(ubrent_session_get(app.hSession)->process_id, key);

    // Another key (a later process given the opener's pid) is not the owner.
    tovk_clear_io clr{};
    clr.hSession = app.hSession;
    ASSERT_EQ(GDI_APL_IOCTL_INT_IoctlKey(otherKey, TOVK_CLEAR_INPUT, &clr), 0);
    EXPECT_EQ(clr.err, (uint32_t)GDI_STS_SESSIONHANDLEBAD);
    clr = tovk_clear_io{};
    clr.hSession = app.hSession;
    ASSERT_EQ(GDI_APL_IOCTL_INT_IoctlKey(key, TOVK_CLEAR_INPUT, &clr), 0);
    EXPECT_EQ(clr.err, 0u);

    // The process number is 0 here, so the open can be found by the pointer alone. The absent
    // error text and the freed session show that it was.
    ASSERT_EQ(GDI_APL_IOCTL_INT_Close(0, &opener), 0);
    EXPECT_FALSE(HistoryHas("Close error, process ID not found!"));
    EXPECT_EQ(ubrent_session_get(app.hSession)->SessionHandle, nullptr);
    EXPECT_EQ(GDI_APL_IOCTL_INT_GetOpenCount(&other), 1);
    EXPECT_EQ(GDI_APL_IOCTL_INT_Close(0, &other), 0);
}

TEST_F(UbrentTest, DeactivatedVirtualModuleStillGoesAtTheLastClose)
{
    kerndep_user_thread_caps_set(KERNDEP_USER_CAPS_ALL);
    ASSERT_EQ(GDI_APL_IOCTL_INT_Open(kDev), 0);
    ASSERT_EQ(fnGeneric_VELR_ModuleNumberReserve(7), GDI_STS_OK);
    tovk_session_create_destroy vm = Create(kDev, Addr(1, 1, 7, 0), UBRENT_OPT_VIRTUAL_MODULE);
    ASSERT_EQ(vm.err, 0u);
    tovk_mod_deactivate d{7, 0xEEEE};
    ASSERT_EQ(Ioctl(kDev, TOVK_MODULE_DEACTIVATE, &d), 0);
    EXPECT_EQ(d.err, 0u);
    uint32_t state = 0;
    ASSERT_EQ(fnGeneric_VELR_ModuleStateGet(7, &state), GDI_STS_OK);
    EXPECT_EQ(state, GDI_SESSION_STATE_INACTIVE);
    // Deactivation takes the module handle out of the record, although the module itself still
    // exists as INACTIVE. The last close therefore cannot rely on that handle to find the module,
    // and NODATA afterwards shows that it is destroyed all the same.
    EXPECT_EQ(ubrent_session_get(vm.hSession)->vm_info.mod_handle, nullptr);
    ASSERT_EQ(GDI_APL_IOCTL_INT_Close(kDev, nullptr), 0);
    EXPECT_EQ(fnGeneric_VELR_ModuleStateGet(7, nullptr), GDI_STS_NODATA);
    EXPECT_FALSE(ubrent_any_session_live());
}

// A board module 9 with channels 2 to 4 (facility 3) and their
// administration channels (facility 1, where channel resets go).
class BoardTest : public UbrentTest {
protected:
    void SetUp() override
    {
        // The base SetUp comes first because Board needs the running driver and its pool.
        // PostDiscovery comes last because it numbers the channels of the sessions that exist when
        // it runs.
        UbrentTest::SetUp();
        Board(9, {Addr(3, 2, 9, kMachine), Addr(3, 3, 9, kMachine), Addr(3, 4, 9, kMachine), Addr(1, 3, 9, kMachine),
                  Addr(8, 5, 9, kMachine)});
        ASSERT_EQ(GDI_SYS_APL_IOCTL_PostDiscovery(), GDI_STS_OK);
    }
};

TEST_F(BoardTest, ChannelsAreNumberedAndALoneFacility8SessionDoesNotCount)
{
    // Ordinals 0, 1 and 2 stand for channels 2, 3 and 4. Channel 1 is administration, and channel
    // 5 has just a facility 8 session, so neither gets one.
    ASSERT_EQ(num_unit_ordinals, 3u);
    EXPECT_EQ(channel_ordinals[0].module, 9);
    EXPECT_EQ(channel_ordinals[0].channel, 2);
    EXPECT_EQ(channel_ordinals[2].channel, 4);
    EXPECT_EQ(ord_info[9].starting_ord_num, 0u);
    EXPECT_EQ(ord_info[9].num_ords, 3u);
    // The six addresses are the five passed to Board and the module's own administration session
    // at channel 1.
    EXPECT_TRUE(HistoryHas("1/1 HW mods, 3 non-admin chans, 6 tot addrs"));
    tovk_mod_info mi{};
    mi.mod_num = 9;
    ASSERT_EQ(Ioctl(kDev, TOVK_MODULE_INFO, &mi), 0);
    EXPECT_EQ(mi.exists, 1u);
    EXPECT_EQ(mi.num_channels, 4u);  // channels 1 (admin) to 4; channel 5 has only facility 8
    EXPECT_EQ(mi.ordinal_start, 0u);
    EXPECT_EQ(mi.num_ordinals, 3u);
    EXPECT_EQ(mi.num_ordinals_init, 3u);
}

TEST_F(BoardTest, InactiveModuleCountsAsDeadAndHasNoChannels)
{
    ASSERT_EQ(fnGeneric_VELR_ModuleStateSet(9, GDI_SESSION_STATE_INACTIVE), GDI_STS_OK);
    // The numbering is a snapshot, so the new state shows up in it after PostDiscovery has run
    // again. The module still exists as hardware, but its channels drop out and entry 0 reads
    // module 0, meaning empty.
    ASSERT_EQ(GDI_SYS_APL_IOCTL_PostDiscovery(), GDI_STS_OK);
    EXPECT_TRUE(HistoryHas("1/1 HW mods (1 dead), 0 non-admin chans, 0 tot addrs"));
    EXPECT_EQ(channel_ordinals[0].module, 0);
    tovk_mod_info mi{};
    mi.mod_num = 9;
    ASSERT_EQ(Ioctl(kDev, TOVK_MODULE_INFO, &mi), 0);
    EXPECT_EQ(mi.exists, 1u);
    EXPECT_EQ(mi.is_hardware, 1u);
    EXPECT_EQ(mi.num_channels, 0u);
    EXPECT_EQ(mi.num_ordinals, 0u);
}

TEST_F(BoardTest, AReNumberedModuleKeepsItsOrdinalsUntilReinit)
{
    Board(11, {Addr(3, 2, 11, kMachine)});
    ASSERT_EQ(GDI_SYS_APL_IOCTL_PostDiscovery(), GDI_STS_OK);
    // Module 9 holds ordinals 0 to 2, so the single channel of module 11 becomes ordinal 3.
    ASSERT_EQ(num_unit_ordinals, 4u);
    EXPECT_EQ(channel_ordinals[3].module, 11);
    // Module 9 goes and comes back: it keeps ordinals 0 to 2.
    ASSERT_EQ(fnGeneric_VELR_ModuleDestroy(9), GDI_STS_OK);
    ASSERT_EQ(GDI_SYS_APL_IOCTL_PostDiscovery(), GDI_STS_OK);
    // The entries of the missing module are blanked but stay reserved. Module 11 must not slide
    // down into them, since ordinals already handed out would then mean other channels.
    EXPECT_EQ(channel_ordinals[0].module, 0);
    // The module returns with two channels where it had three. It still starts at ordinal 0, and
    // module 11 stays at 3 and does not close the gap.
    Board(9, {Addr(3, 2, 9, kMachine), Addr(3, 3, 9, kMachine)});
    ASSERT_EQ(GDI_SYS_APL_IOCTL_PostDiscovery(), GDI_STS_OK);
    EXPECT_EQ(channel_ordinals[0].module, 9);
    EXPECT_EQ(channel_ordinals[3].module, 11);
    // After re-initialisation numbering starts again at 0.
    kerndep_user_thread_caps_set(KERNDEP_USER_CAPS_ALL);
    EXPECT_EQ(Ioctl(kDev, TOVK_DRIVER_REINIT, nullptr), 0);
    // The reservations are gone, so the next numbering is packed: the two channels of module 9
    // take 0 and 1, and module 11 moves from 3 to 2.
    EXPECT_EQ(num_unit_ordinals, 0u);
    ASSERT_EQ(GDI_SYS_APL_IOCTL_PostDiscovery(), GDI_STS_OK);
    EXPECT_EQ(channel_ordinals[0].module, 9);
    EXPECT_EQ(channel_ordinals[2].module, 11);
}

TEST_F(BoardTest, AssociationByOrdinalAndTheQuery)
{
    tovk_session_create_destroy a = Create(kDev, Addr(0, 0, 0, 0));
    ASSERT_EQ(a.err, 0u);
    // Ordinal 1 is {9, 3}.
    tovk_addr_assoc r = Assoc(kDev, a.hSession, Addr(0, 1, 0, 0));
    EXPECT_EQ(r.err, 0u);
    // Facility 0 and module 0 in the request mark the channel byte as an ordinal. The driver
    // writes back the resolved destination, with 0xFF as facility because the association covers
    // the whole channel.
    EXPECT_TRUE(Same(r.assoc_addr, Addr(0xFF, 3, 9, kMachine))) << Text(r.assoc_addr);
    // The text is looked up in the session's own ring, module 254 channel 2, and not in the
    // driver's general history.
    EXPECT_TRUE(HistoryHas("Associating (02 02 FE 01) with dest (FF 03 09 01)", kDense, 2));
    access_session_info *as = ubrent_session_get(a.hSession);
    EXPECT_EQ(as->dest_addr_chan, 3u);
    EXPECT_EQ(as->dest_addr_mod, 9u);

    // Which application session serves ordinal 1? This one.
    tovk_addr_assoc q = Assoc(kOther, UBRENT_HSESSION_QUERY, Addr(0, 1, 0, 0));
    // The query handle stands in for a session, so kOther can ask about a channel served by kDev's
    // session. The answer replaces the ordinal in assoc_addr with that session's address.
    EXPECT_EQ(q.err, 0u);
    EXPECT_TRUE(Same(q.assoc_addr, a.our_addr)) << Text(q.assoc_addr);
    // Ordinal 2 is served by none.
    q = Assoc(kOther, UBRENT_HSESSION_QUERY, Addr(0, 2, 0, 0));
    // The two failures differ. Here the channel exists but no application session is associated
    // with it; NODATA below means that the router has no session at the address at all.
    EXPECT_EQ(q.err, (uint32_t)GDI_STS_PORTNOTEXIST);
    // An address no router session serves.
    q = Assoc(kOther, UBRENT_HSESSION_QUERY, Addr(3, 9, 9, 0));
    EXPECT_EQ(q.err, (uint32_t)GDI_STS_NODATA);
}

TEST_F(BoardTest, UniqueOptionLosesTheAutoResetAndDestroySendsNoReset)
{
    // Resets for channel 3 arrive at this facility 1 session, so its queue shows whether a destroy
    // sent one.
    dstSession *admin3 = RouterSession(Addr(1, 3, 9, kMachine));
    tovk_session_create_destroy a = Create(kDev, Addr(0, 0, 0, 0), UBRENT_OPT_AUTO_RESET | UBRENT_OPT_UNIQUE);
    tovk_session_create_destroy b = Create(kDev, Addr(0, 0, 0, 0), UBRENT_OPT_AUTO_RESET | UBRENT_OPT_UNIQUE);
    EXPECT_EQ(Assoc(kDev, a.hSession, Addr(0xFF, 3, 9, 0)).err, 0u);
    EXPECT_EQ(Assoc(kDev, b.hSession, Addr(0xFF, 3, 9, 0)).err, (uint32_t)GDI_STS_ADDRESS_IN_USE);
    // The refused session loses its automatic reset. Otherwise destroying it would reset channel 3
    // while the first session is still using it.
    EXPECT_EQ(ubrent_session_get(b.hSession)->options & UBRENT_OPT_AUTO_RESET, 0u);
    EXPECT_EQ(ubrent_session_get(a.hSession)->options & UBRENT_OPT_AUTO_RESET, UBRENT_OPT_AUTO_RESET);
    EXPECT_EQ(Destroy(kDev, b.hSession), 0u);
    EXPECT_TRUE(TakePacket(admin3).empty());
    EXPECT_EQ(Destroy(kDev, a.hSession), 0u);
    // The first session keeps the option, so its destroy queues the 15-byte reset packet. The
    // refused session is destroyed before it so that the empty queue can be checked first.
    EXPECT_EQ(TakePacket(admin3).size(), 15u);
}

TEST_F(BoardTest, StaleAssociationOfADestroyedSessionIsClearedByTheNextOne)
{
    tovk_session_create_destroy a = Create(kDev, Addr(0, 0, 0, 0));
    tovk_session_create_destroy c = Create(kDev, Addr(0, 0, 0, 0));
    EXPECT_EQ(Assoc(kDev, a.hSession, Addr(0xFF, 4, 9, 0)).err, 0u);
    EXPECT_EQ(Destroy(kDev, a.hSession), 0u);
    // The freed record keeps its association ...
    EXPECT_EQ(ubrent_session_get(a.hSession)->dest_addr_chan, 4u);
    // ... which does not make the channel taken, and is cleared by the next
    // session associating with it.
    EXPECT_EQ(Assoc(kDev, c.hSession, Addr(0xFF, 4, 9, 0)).err, 0u);
    EXPECT_EQ(ubrent_session_get(a.hSession)->dest_addr_chan, 0u);
    // Ordinal 2 is channel 4. The two dense sessions differ in their channel byte, so comparing
    // that byte is enough to tell that the new session is named and not the destroyed one.
    EXPECT_EQ(Assoc(kOther, UBRENT_HSESSION_QUERY, Addr(0, 2, 0, 0)).assoc_addr.mm_bChannel, c.our_addr.mm_bChannel);
}

TEST_F(BoardTest, AutoResetOfChannel1IsNeverSent)
{
    Board(12, {});  // only its administration session {1, 1, 12}
    tovk_session_create_destroy a = Create(kDev, Addr(0, 0, 0, 0), UBRENT_OPT_AUTO_RESET);
    // Associating with an administration channel is allowed. What must not happen is the reset at
    // the destroy, which would go to the channel the module is administered through.
    EXPECT_EQ(Assoc(kDev, a.hSession, Addr(0xFF, 1, 12, 0)).err, 0u);
    EXPECT_EQ(Destroy(kDev, a.hSession), 0u);
    EXPECT_FALSE(HistoryHas("Performing Auto-Reset", kDense, 2));
}

TEST_F(BoardTest, AutoResetPacketBytesAndPurgeOfTheChannel)
{
    dstSession *admin3 = RouterSession(Addr(1, 3, 9, kMachine));
    dstSession *chan3 = RouterSession(Addr(3, 3, 9, kMachine));
    tovk_session_create_destroy a = Create(kDev, Addr(0, 0, 0, 0), UBRENT_OPT_AUTO_RESET);
    ASSERT_EQ(Assoc(kDev, a.hSession, Addr(0xFF, 3, 9, 0)).err, 0u);
    // A packet queued for the channel is purged by the reset.
    void *pkt = nullptr;
    GDI_MESSAGE *m = nullptr;
    ASSERT_EQ(DRO_VAK_TovPktAlloc(pool_, &m, &pkt, nullptr, 15), GDI_STS_OK);
    // Bytes 3 to 6 are the destination as facility, channel, module and machine, here the session
    // chan3; bytes 7 to 10 are the sender in the same order, here the dense session created above.
    const uint8_t data[15] = {13, 0, 0x04, 3, 3, 9, kMachine, 2, 2, kDense, kMachine, 2, 0, 3, 0};
    std::memcpy(pkt, data, sizeof(data));
    ASSERT_EQ(GDI_APL_VELR_MsgSend(m), GDI_STS_OK);
    EXPECT_EQ(Destroy(kDev, a.hSession), 0u);
    // Without the purge, this call would return the 15 bytes queued above.
    EXPECT_TRUE(TakePacket(chan3).empty());
    std::vector<uint8_t> got = TakePacket(admin3);
    // The reset goes to facility 1 of channel 3 on module 9. Its sender is the router's own
    // address, facility 1, channel 1 on module 1, and not the application session being destroyed.
    const std::vector<uint8_t> want = {0x0D, 0x00, 0x40, 0x01, 0x03, 0x09, kMachine, 0x01,
                                       0x01, 0x01, kMachine, 0x02, 0x00, 0x0A, 0x06};
    EXPECT_EQ(got, want);
}

TEST_F(UbrentTest, AutoResetPacketUnderPacketVersion0SetsBit7)
{
    Stop();
    Start(0);
    Board(9, {Addr(0x83, 0x83, 0x89, kMachine), Addr(0x81, 0x83, 0x89, kMachine)});
    ASSERT_EQ(GDI_SYS_APL_IOCTL_PostDiscovery(), GDI_STS_OK);
    dstSession *admin3 = RouterSession(Addr(0x81, 0x83, 0x89, kMachine));
    tovk_session_create_destroy a = Create(kDev, Addr(0, 0, 0, 0), UBRENT_OPT_AUTO_RESET);
    ASSERT_EQ(a.err, 0u);
    // The request uses plain seven-bit numbers, with 0x7F as the facility wildcard that 0xFF is
    // under packet version 1. The driver has to match them to the board's addresses, which carry
    // bit 7.
    ASSERT_EQ(Assoc(kDev, a.hSession, Addr(0x7F, 3, 9, 0)).err, 0u);
    EXPECT_EQ(Destroy(kDev, a.hSession), 0u);
    std::vector<uint8_t> got = TakePacket(admin3);
    // Same packet as under version 1, with bit 7 added to facility, channel and module of both
    // addresses: 1, 3, 9 become 81, 83, 89 and 1, 1, 1 become 81, 81, 81. The machine byte stays
    // as it is.
    const std::vector<uint8_t> want = {0x0D, 0x00, 0x40, 0x81, 0x83, 0x89, kMachine, 0x81,
                                       0x81, 0x81, kMachine, 0x02, 0x00, 0x0A, 0x06};
    EXPECT_EQ(got, want);
}

TEST_F(UbrentTest, CheckAddrMatchTable)
{
    // The rows pin down what counts as a wildcard: 0xFF matches on either side, in one byte or in
    // two at once. A different machine fails, and so does module 0xFE, which is the dense module's
    // number and not a wildcard.
    struct Row {
        TOVKANOR_ADDRESS a, b;
        int match;
    } rows[] = {
        {Addr(1, 2, 3, 4), Addr(1, 2, 3, 4), 1},
        {Addr(1, 2, 3, 4), Addr(1, 2, 3, 5), 0},
        {Addr(0xFF, 2, 3, 4), Addr(9, 2, 3, 4), 1},
        {Addr(9, 2, 3, 4), Addr(0xFF, 0xFF, 3, 4), 1},
        {Addr(9, 2, 3, 4), Addr(9, 2, 0xFE, 4), 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(check_addr_match(&r.a, &r.b), r.match) << Text(r.a) << Text(r.b);
}

TEST_F(UbrentTest, CheckAddrMatchComparesSevenBitsUnderPacketVersion0)
{
    Stop();
    Start(0);
    // The first pair differs in bit 7 alone, as 0x81 and 1 do. In the third address both 0x7F and
    // 0xFF act as wildcards, because 0xFF without bit 7 is 0x7F.
    TOVKANOR_ADDRESS a = Addr(0x81, 0x82, 0x83, 1), b = Addr(1, 2, 3, 1), w = Addr(0x7F, 2, 0xFF, 1);
    EXPECT_EQ(check_addr_match(&a, &b), 1);
    EXPECT_EQ(check_addr_match(&w, &b), 1);
}

}  // namespace
}  // namespace ubrent_test

namespace ubrent_test {
namespace {

constexpr int kProc = 300;

TEST_F(UbrentTest, TableStopsAt9990Records)
{
    for (int i = 0; i < 9990; i++) {
        tovk_session_create_destroy r = Create(kProc, Addr(0, 0, 0, 0));
        ASSERT_EQ(r.err, 0u) << i;
    }
    // The table is now exactly full. The next creation has to fail with an error in the record and
    // a console message, and the unchanged count shows that it did not enlarge the table first.
    EXPECT_EQ(tovk_num_access_sessions, 9990u);
    tovk_session_create_destroy r = Create(kProc, Addr(0, 0, 0, 0));
    EXPECT_EQ(r.err, (uint32_t)GDI_STS_RESOURCES);
    EXPECT_NE(Console().find("Session Create: Too many access sessions created."), std::string::npos);
    EXPECT_EQ(tovk_num_access_sessions, 9990u);
}

TEST_F(UbrentTest, PoolFailureUndoesTheCreation)
{
    tovk_session_create_destroy rec{};
    // A size just below 4 GiB cannot be allocated, so the creation fails at the buffer pool and
    // has to give back what it already took. Create has no size argument, hence the direct
    // request; the ioctl itself still returns 0.
    rec.buf_size = 0xFFFFFFF0u;
    ASSERT_EQ(Ioctl(kProc, TOVK_SESSION_CREATE, &rec), 0);
    EXPECT_NE(rec.err, 0u);
    EXPECT_FALSE(ubrent_any_session_live());
    EXPECT_TRUE(HistoryHas("Session Create: Error allocating"));
    // The record is free again and the next creation takes it.
    tovk_session_create_destroy ok = Create(kProc, Addr(0, 0, 0, 0));
    EXPECT_EQ(ok.err, 0u);
    // Handle 0 again: the failed creation did not use up a table record.
    EXPECT_EQ(ok.hSession, 0u);
}

TEST_F(UbrentTest, ApplicationServerCallback)
{
    tovk_session_create_destroy s = Create(kProc, Addr(0, 0, 0, 0));
    access_session_info *as = ubrent_session_get(s.hSession);
    EXPECT_EQ(fnGeneric_VELR_SessionServerCallbackCall(as->SessionHandle, GDI_SESS_SERV_CB_BUFFER_OVERFLOW, nullptr),
              GDI_STS_OK);
    EXPECT_EQ(fnGeneric_VELR_SessionServerCallbackCall(as->SessionHandle, GDI_SESS_SERV_CB_BUFFER_OVERFLOW, nullptr),
              GDI_STS_OK);
    // Overflow reports add up, two calls giving 2. The callback answers a reset event with
    // INVALID_VALUE and a null session with FAILED.
    EXPECT_EQ(as->buffer_overflow, 2u);
    EXPECT_EQ(fnGeneric_VELR_SessionServerCallbackCall(as->SessionHandle, GDI_SESS_SERV_CB_RESET, nullptr),
              GDI_STS_INVALID_VALUE);
    EXPECT_EQ(GDI_APL_PDM_OnServerCallback(nullptr, GDI_SESS_SERV_CB_BUFFER_OVERFLOW, nullptr), GDI_STS_FAILED);
}

// A virtual module 5 with two more sessions of its own.
class VirtualModuleTest : public UbrentTest {
protected:
    void SetUp() override
    {
        UbrentTest::SetUp();
        ASSERT_EQ(fnGeneric_VELR_ModuleNumberReserve(5), GDI_STS_OK);
        tovk_session_create_destroy r = Create(kProc, Addr(1, 1, 5, 0), UBRENT_OPT_VIRTUAL_MODULE);
        ASSERT_EQ(r.err, 0u);
        as_ = ubrent_session_get(r.hSession);
        // At this point the list holds the administration queue alone. New queues are put in
        // front, so the pointer has to be saved before the two sessions below are created.
        admin_ = as_->vm_info.used_queues;
        dstFacility *f = nullptr;
        ASSERT_EQ(fnVELR_FacilityCreate(as_->vm_info.mod_handle, Addr(3, 2, 5, kMachine), &f), GDI_STS_OK);
        ASSERT_EQ(fnVELR_FacilityCreate(as_->vm_info.mod_handle, Addr(3, 3, 5, kMachine), &f), GDI_STS_OK);
        // Nothing waits yet (the module's configuration request aside).
        while (as_->vm_info.next_queue_to_service)
            ubrent_vm_queue_deactivate(as_->vm_info.next_queue_to_service);
    }

    // A packet from the router for one of the module's addresses.
    void Deliver(TOVKANOR_ADDRESS dest)
    {
        void *pkt = nullptr;
        GDI_MESSAGE *m = nullptr;
        ASSERT_EQ(DRO_VAK_TovPktAlloc(pool_, &m, &pkt, nullptr, 15), GDI_STS_OK);
        uint8_t data[15] = {13, 0, 0x04, 0, 0, 0, 0, 3, 3, 9, kMachine, 2, 0, 3, 0};
        // The address is copied in its memory layout, whose four bytes have the order the packet
        // needs: facility, channel, module, machine.
        std::memcpy(data + 3, &dest, 4);
        std::memcpy(pkt, data, sizeof(data));
        ASSERT_EQ(GDI_APL_VELR_MsgSend(m), GDI_STS_OK);
    }

    as_vm_queue_info *Queue(uint8_t channel)
    {
        as_vm_queue_info *q = as_->vm_info.used_queues;
        // The queues form a ring without a null end, so the count bounds the walk. The facility
        // check keeps the administration queue out, and a queue that has gone yields null.
        for (int i = 0; i < as_->vm_info.num_queues; i++, q = q->next_queue)
            if (q->m_addr.mm_bChannel == channel && q->m_addr.mm_bFacility == 3)
                return q;
        return nullptr;
    }

    // Both pointers lead to records the driver owns; the fixture does not free them.
    access_session_info *as_ = nullptr;
    as_vm_queue_info *admin_ = nullptr;
};

TEST_F(VirtualModuleTest, NewQueuesGoFirstInTheRingOfAllQueues)
{
    EXPECT_EQ(as_->vm_info.num_queues, 3);
    as_vm_queue_info *first = as_->vm_info.used_queues;
    // SetUp created channel 2 and then channel 3, and the administration queue is older than both.
    // Reading from the front therefore gives 3, 2, administration, and then 3 again as the ring
    // closes.
    EXPECT_EQ(first, Queue(3));
    EXPECT_EQ(first->next_queue, Queue(2));
    EXPECT_EQ(first->next_queue->next_queue, admin_);
    EXPECT_EQ(admin_->next_queue, first);
    EXPECT_EQ(first->prev_queue, admin_);
}

TEST_F(VirtualModuleTest, TrafficMakesQueuesActiveInArrivalOrder)
{
    Deliver(Addr(3, 3, 5, kMachine));
    Deliver(Addr(3, 2, 5, kMachine));
    Deliver(Addr(3, 3, 5, kMachine));  // already active: stays where it is
    as_vm_queue_info *head = as_->vm_info.next_queue_to_service;
    // The active ring is separate from the ring of all queues and follows the order of first
    // arrival: 3, then 2. The third packet finds channel 3 already active and adds no second
    // entry.
    ASSERT_EQ(head, Queue(3));
    EXPECT_EQ(head->next_active_queue, Queue(2));
    EXPECT_EQ(head->next_active_queue->next_active_queue, head);
    // Taking out the head makes its successor the new head and clears the removed queue's link.
    // Taking out the last entry leaves the head null, which means that nothing waits.
    ubrent_vm_queue_deactivate(head);
    EXPECT_EQ(as_->vm_info.next_queue_to_service, Queue(2));
    EXPECT_EQ(Queue(3)->next_active_queue, nullptr);
    ubrent_vm_queue_deactivate(Queue(2));
    EXPECT_EQ(as_->vm_info.next_queue_to_service, nullptr);
}

TEST_F(VirtualModuleTest, TrafficWakesTheSleepingReceiver)
{
    GDI_SLEEP_HANDLE h = nullptr;
    ASSERT_EQ(GDI_SYS_SleepHandleGet(&h), GDI_STS_OK);
    GDI_STS woke = GDI_STS_VOID;
    // The receiver marks itself sleeping under the lock and sleeps without
    // releasing it in between.
    std::thread receiver([&] {
        GDI_SYS_LockAll();
        as_->vm_info.hSleepHandle = h;
        as_->vm_info.sleeping = 1;
        woke = GDI_SYS_Sleep(h, GDI_SYS_TIMEOUT_INFINITE);
        GDI_SYS_UnlockAll();
    });
    // The packet may be sent only once the receiver is asleep. Sent earlier, it could arrive
    // before the sleeping mark is set, and the receiver, which has no timeout, would have nothing
    // to wake it.
    ASSERT_TRUE(kerndep_user_wait_asleep(h, 5000));
    Deliver(Addr(3, 2, 5, kMachine));
    receiver.join();
    EXPECT_EQ(woke, GDI_STS_OK);
    // The receiver sets this mark but does not clear it, so 0 shows that the wakeup did.
    EXPECT_EQ(as_->vm_info.sleeping, 0);
    EXPECT_TRUE(HistoryHas("VM: OnMsgAvailable Wakeup SlpHd = "));
    // The record lets go of the handle before it is freed, so that a later packet cannot wake
    // through a dead handle.
    as_->vm_info.hSleepHandle = nullptr;
    GDI_SYS_SleepHandleFree(h);
}

TEST_F(VirtualModuleTest, DestroyedSessionLeavesBothRings)
{
    Deliver(Addr(3, 2, 5, kMachine));
    Deliver(Addr(3, 3, 5, kMachine));
    as_vm_queue_info *q2 = Queue(2);
    ASSERT_NE(q2, nullptr);
    // The session is noted while its queue record still exists, because destroying the session
    // takes the queue out of the ring of all queues and out of the active ring.
    dstSession *s2 = q2->sess_handle;
    ASSERT_EQ(DRO_VAK_ObjectDestroy(s2), GDI_STS_OK);
    EXPECT_EQ(as_->vm_info.num_queues, 2);
    EXPECT_EQ(Queue(2), nullptr);
    EXPECT_EQ(as_->vm_info.next_queue_to_service, Queue(3));
    // A single remaining active queue is its own successor. A link still leading to the destroyed
    // queue would show up here.
    EXPECT_EQ(Queue(3)->next_active_queue, Queue(3));
}

TEST_F(VirtualModuleTest, MismatchedQueueRecordOnlyRecordsItsText)
{
    dstSession *s = Queue(2)->sess_handle;
    void *saved = s->mm_pvInstanceValue;
    as_vm_queue_info fake{};
    // The session now points to a record that is not one of the module's queues. The callback has
    // to notice this and leave the active ring empty.
    s->mm_pvInstanceValue = &fake;
    GDI_APL_PDM_VM_OnMsgAvailable(s);
    EXPECT_TRUE(HistoryHas("Apl-Vm OnMsgAvailable mismatch q"));
    EXPECT_EQ(as_->vm_info.next_queue_to_service, nullptr);
    // The real record is put back so that the teardown finds the session's own queue again.
    s->mm_pvInstanceValue = saved;
}

TEST_F(VirtualModuleTest, ResetCommandCyclesTheModuleState)
{
    kerndep_user_thread_caps_set(KERNDEP_USER_CAPS_ALL);
    tovk_mod_reset r{5, 0xEEEE};
    ASSERT_EQ(Ioctl(kProc, TOVK_MODULE_RESET, &r), 0);
    EXPECT_EQ(r.err, 0u);
    uint32_t state = 0;
    ASSERT_EQ(fnGeneric_VELR_ModuleStateGet(5, &state), GDI_STS_OK);
    // The final state alone would not prove a reset, since it could have been ACTIVE throughout.
    // The history text below shows that the module went through INACTIVE.
    EXPECT_EQ(state, GDI_SESSION_STATE_ACTIVE);
    EXPECT_TRUE(HistoryHas("now INACTIVE"));
    // A status event without a structure to fill fails with a console message; an event number the
    // callback does not know gives INVALID_VALUE.
    EXPECT_EQ(GDI_APL_PDM_VM_OnServerCallback(as_->SessionHandle, GDI_SESS_SERV_CB_STATUS, nullptr), GDI_STS_FAILED);
    EXPECT_NE(Console().find("APL VM OSC/StatusGet - ServerStat Struct NULL."), std::string::npos);
    EXPECT_EQ(GDI_APL_PDM_VM_OnServerCallback(as_->SessionHandle, 12345, nullptr), GDI_STS_INVALID_VALUE);
}

TEST_F(UbrentTest, ConfigSpecsDescriptionIsCutAt49Characters)
{
    dstModule *m = Board(9, {});
    ASSERT_NE(m, nullptr);
    const char *desc = "0123456789012345678901234567890123456789012345678901234567890123456789";
    ASSERT_EQ(fnVELR_ModuleConfigurationOptionAdd(m, 0x77, desc), GDI_STS_OK);
    tovk_mod_config_specs c{};
    c.mod_num = 9;
    c.config_spec_num = 0;
    // The field is filled with a visible character so that a missing terminator would show: the
    // string read back would run on past the 49 copied characters.
    std::memset(c.config_spec_desc, '#', sizeof(c.config_spec_desc));
    ASSERT_EQ(Ioctl(kProc, TOVK_MODULE_CONFIG_SPECS, &c), 0);
    EXPECT_EQ(c.err, 0u);
    EXPECT_EQ(c.config_spec_value, 0x77u);
    EXPECT_EQ(std::string(c.config_spec_desc), std::string(desc, 49));
    // Option numbers start at 0 and the module has one option, so 1 is the first number without an
    // entry.
    c.config_spec_num = 1;
    ASSERT_EQ(Ioctl(kProc, TOVK_MODULE_CONFIG_SPECS, &c), 0);
    EXPECT_EQ(c.err, (uint32_t)GDI_STS_NODATA);
    // The module's own text is unchanged.
    const char *kept = nullptr;
    uint32_t len = 0, spec = 0;
    // This reads the option from the module itself. All 70 characters are still there, so the cut
    // was made in the copy for the request and not in the stored text.
    ASSERT_EQ(fnGeneric_VELR_ModuleConfigurationOptionGet(9, 0, &spec, &kept, &len), GDI_STS_OK);
    EXPECT_STREQ(kept, desc);
}

}  // namespace
}  // namespace ubrent_test

namespace ubrent_test {
namespace {

// A session created with an upper volume threshold gets the router's volume
// monitor, its low threshold raised to 1024.
TEST_F(UbrentTest, UpperThresholdSwitchesTheVolumeMonitorOn)
{
    tovk_session_create_destroy rec{};
    rec.vol_mon_upper_thresh = 6000;
    // Below the minimum, so 10 becomes 1024, while the upper threshold of 6000 is taken over
    // unchanged.
    rec.vol_mon_lower_thresh = 10;
    ASSERT_EQ(Ioctl(kProc, TOVK_SESSION_CREATE, &rec), 0);
    ASSERT_EQ(rec.err, 0u);
    access_session_info *as = ubrent_session_get(rec.hSession);
    ASSERT_NE(as, nullptr);
    // The monitor hangs on the session's buffer pool. A session created without thresholds has a
    // null pointer here, as checked below.
    dstFCExt *x = as->SessionHandle->mm_hBufferPool->mm_pstFCExt;
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->mm_nCreditsLow, 1024);
    EXPECT_EQ(x->mm_uSpaceHigh, 6000u);
    EXPECT_EQ(x->mm_hSession, as->SessionHandle);
    tovk_session_create_destroy plain = Create(kProc, Addr(0, 0, 0, 0));
    EXPECT_EQ(ubrent_session_get(plain.hSession)->SessionHandle->mm_hBufferPool->mm_pstFCExt, nullptr);
    EXPECT_EQ(Destroy(kProc, rec.hSession), 0u);
}

TEST_F(UbrentTest, FlowControlForwardingRequest)
{
    tovk_session_create_destroy a = Create(kProc, Addr(0, 0, 0, 0));
    tovk_session_create_destroy b = Create(kProc, Addr(0, 0, 0, 0));
    struct Step {
        uint32_t hSession;
        uint32_t enable;
        uint32_t err;
    };
    // The order matters, since forwarding has one holder at a time. The first session takes it,
    // the second can neither take it nor switch it off, the first gives it up, and giving it up
    // again reports that this was already done.
    for (const Step &s : {Step{a.hSession, 1, GDI_STS_OK}, Step{b.hSession, 1, GDI_STS_INUSE},
                          Step{b.hSession, 0, GDI_STS_ID}, Step{a.hSession, 0, GDI_STS_OK},
                          Step{a.hSession, 0, GDI_STS_ALREADY_DONE}}) {
        tovk_flow_ctrl_forwarding rec{s.hSession, s.enable, 0xEEEE};
        ASSERT_EQ(Ioctl(kProc, TOVK_FLOW_CTRL_FWD, &rec), 0);
        EXPECT_EQ(rec.err, s.err) << s.hSession << " " << s.enable;
    }
    // The forwarding session's end ends forwarding.
    tovk_flow_ctrl_forwarding on{b.hSession, 1, 0xEEEE};
    ASSERT_EQ(Ioctl(kProc, TOVK_FLOW_CTRL_FWD, &on), 0);
    ASSERT_EQ(on.err, 0u);
    EXPECT_EQ(Destroy(kProc, b.hSession), 0u);
    // The router must not keep pointing to a session that no longer exists.
    EXPECT_EQ(gstVELR.mm_pstSessionFCFwd, nullptr);
}

}  // namespace
}  // namespace ubrent_test
