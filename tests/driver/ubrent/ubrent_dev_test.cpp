// Device control interface: open counts, dispatch, the session check, the
// non-session requests, privileges and copy faults.
#include "ubrent_fixture.h"

namespace ubrent_test {
namespace {

// ubrent_process_key turns each of these device numbers into a process key, the key open counts
// and session ownership go by. kOther serves as a second process that owns nothing of kDev's.
constexpr int kDev = 100;
constexpr int kOther = 200;

// A nonzero answer reports a fault. Nothing is copied in either direction, so with this installed
// a request already fails on the first copy it makes.
int FaultingCopy(const void *, void *, uint32_t, int, void *) { return 1; }

// The count is kept per process key, and the process's sessions go only with the close that brings
// it to zero. Here that is 2, then 1 with the session still live, then the slot is gone and the
// session with it.
TEST_F(UbrentTest, TwoOpensOneCloseKeepsTheSessions)
{
    ASSERT_EQ(GDI_APL_IOCTL_INT_Open(kDev), 0);
    ASSERT_EQ(GDI_APL_IOCTL_INT_Open(kDev), 0);
    EXPECT_EQ(GDI_APL_IOCTL_INT_GetOpenCount((void *)ubrent_process_key(kDev)), 2);
    tovk_session_create_destroy s = Create(kDev, Addr(0, 0, 0, 0));
    ASSERT_EQ(s.err, 0u);
    EXPECT_EQ(GDI_APL_IOCTL_INT_Close(kDev, nullptr), 0);
    EXPECT_NE(ubrent_session_get(s.hSession)->SessionHandle, nullptr);
    EXPECT_EQ(GDI_APL_IOCTL_INT_GetOpenCount(nullptr), 1);
    EXPECT_EQ(GDI_APL_IOCTL_INT_Close(kDev, nullptr), 0);
    EXPECT_EQ(ubrent_session_get(s.hSession)->SessionHandle, nullptr);
    // The two empty answers differ: -1 for a key that has no slot, 0 for the null key when no slot
    // at all is occupied.
    EXPECT_EQ(GDI_APL_IOCTL_INT_GetOpenCount((void *)ubrent_process_key(kDev)), -1);
    EXPECT_EQ(GDI_APL_IOCTL_INT_GetOpenCount(nullptr), 0);
    // A further close has no slot.
    EXPECT_EQ(GDI_APL_IOCTL_INT_Close(kDev, nullptr), UBRENT_EIO);
    EXPECT_NE(Console().find("Close error, process ID not found!"), std::string::npos);
}

TEST_F(UbrentTest, ExplicitCloseKeyIsUsedInsteadOfDev)
{
    ASSERT_EQ(GDI_APL_IOCTL_INT_Open(kDev), 0);
    // The device number kOther has no open of its own, so the close can only succeed by using the
    // key in the second argument. The count of kDev going to -1 confirms which slot was closed.
    EXPECT_EQ(GDI_APL_IOCTL_INT_Close(kOther, (void *)ubrent_process_key(kDev)), 0);
    EXPECT_EQ(GDI_APL_IOCTL_INT_GetOpenCount((void *)ubrent_process_key(kDev)), -1);
}

TEST_F(UbrentTest, Process40001GetsEio)
{
    // Each device number gives a new key and so takes a slot of its own; 40000 of them fill the
    // table. The open after the loop is refused for want of a slot, not because of its number.
    for (int i = 0; i < 40000; i++)
        ASSERT_EQ(GDI_APL_IOCTL_INT_Open(1000 + i), 0) << i;
    EXPECT_EQ(GDI_APL_IOCTL_INT_Open(1000 + 40000), UBRENT_EIO);
    EXPECT_NE(Console().find("Open failed, max open count exceeded."), std::string::npos);
    // An open of a process already counted still succeeds; a freed slot is reused.
    EXPECT_EQ(GDI_APL_IOCTL_INT_Open(1000), 0);
    // Key 1001 was opened once, so one close frees its slot. Key 1000 would not do: the line above
    // has raised its count to 2.
    EXPECT_EQ(GDI_APL_IOCTL_INT_Close(1001, nullptr), 0);
    EXPECT_EQ(GDI_APL_IOCTL_INT_Open(1000 + 40000), 0);
}

// Keys sharing hash chains: closing some (first, middle and last of a chain
// alike) leaves every other key's count reachable, and a new process takes
// the lowest slot freed, which the null-key count (first occupied slot) shows.
TEST_F(UbrentTest, OpenCountsSurviveClosesAmongManyKeysAndNewKeysTakeTheLowestFreeSlot)
{
    constexpr int kKeys = 9000;  // more keys than chains: every chain holds several
    // Key 1000 + i is opened i % 3 + 1 times, so neighbouring slots hold different counts (1, 2,
    // 3, 1, ...) and a lookup that lands on a neighbour's slot shows up as a wrong number.
    for (int i = 0; i < kKeys; i++)
        for (int n = 0; n <= i % 3; n++)
            ASSERT_EQ(GDI_APL_IOCTL_INT_Open(1000 + i), 0) << i;
    // Every seventh key is closed as often as it was opened, which frees its slot: i = 7 was
    // opened 7 % 3 + 1 = 2 times and is closed twice. One close fewer would leave the slot
    // occupied.
    for (int i = 0; i < kKeys; i += 7)
        for (int n = 0; n <= i % 3; n++)
            ASSERT_EQ(GDI_APL_IOCTL_INT_Close(1000 + i, nullptr), 0) << i;
    for (int i = 0; i < kKeys; i++)
        ASSERT_EQ(GDI_APL_IOCTL_INT_GetOpenCount((void *)ubrent_process_key(1000 + i)), i % 7 ? i % 3 + 1 : -1) << i;
    // Slot 0 (key 1000) is free: the first occupied slot is key 1001's.
    EXPECT_EQ(GDI_APL_IOCTL_INT_GetOpenCount(nullptr), 2);
    // The new key lands in slot 0 with a count of 1. Had it gone elsewhere, the null-key count
    // would still be the 2 of key 1001.
    ASSERT_EQ(GDI_APL_IOCTL_INT_Open(50000), 0);
    EXPECT_EQ(GDI_APL_IOCTL_INT_GetOpenCount(nullptr), 1);
    // The next new key goes to slot 7 (key 1007's), not past the end: closing
    // keys 1001 to 1006 makes it the first occupied slot after slot 0's.
    ASSERT_EQ(GDI_APL_IOCTL_INT_Open(50001), 0);
    // The second open makes the count 2, which tells slot 7 from the next occupied one: key 1008
    // in slot 8 has 8 % 3 + 1 = 3. If key 50001 had been put past the end, the null-key count
    // below would read 3.
    ASSERT_EQ(GDI_APL_IOCTL_INT_Open(50001), 0);
    ASSERT_EQ(GDI_APL_IOCTL_INT_Close(50000, nullptr), 0);
    for (int i = 1; i < 7; i++)
        for (int n = 0; n <= i % 3; n++)
            ASSERT_EQ(GDI_APL_IOCTL_INT_Close(1000 + i, nullptr), 0) << i;
    EXPECT_EQ(GDI_APL_IOCTL_INT_GetOpenCount(nullptr), 2);
    EXPECT_EQ(GDI_APL_IOCTL_INT_GetOpenCount((void *)ubrent_process_key(50001)), 2);
}

TEST_F(UbrentTest, GetVersionWithoutABoard)
{
    tovk_ver v;
    // The fill makes a field the request leaves unwritten visible: it would read 0xABABABAB. So
    // the zero expected in err has to come from the driver.
    std::memset(&v, 0xAB, sizeof(v));
    ASSERT_EQ(Ioctl(kDev, TOVK_GET_VERSION, &v), 0);
    EXPECT_EQ(v.ioctl_interface_ver, 36u);
    EXPECT_EQ(v.driver_ver, 61602u);
    EXPECT_EQ(v.build_num, 2u);
    EXPECT_EQ(v.velr_ver, 5112u);
    EXPECT_EQ(v.pkt_ver, 1u);
    EXPECT_EQ(v.err, 0u);
}

TEST_F(UbrentTest, GetTimeInfoReportsTheTickClock)
{
    tovk_time_info t{};
    t.err = 0x5555;
    ASSERT_EQ(Ioctl(kDev, TOVK_GET_TIME_INFO, &t), 0);
    EXPECT_EQ(t.hz_value, 1000u);
    EXPECT_EQ(t.time_value, kerndep_jiffies());
}

// The fixture is combined with a parameter so that each request code runs as a test of its own,
// with a fresh set-up.
class RefusedCode : public UbrentTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RefusedCode, GivesEinval)
{
    uint8_t rec[512] = {};
    EXPECT_EQ(Ioctl(kDev, GetParam(), rec), UBRENT_EINVAL);
}

INSTANTIATE_TEST_SUITE_P(Codes, RefusedCode, ::testing::Values(0x4609u, 0x4611u, 0x461Du, 0x4630u, 0x45FFu, 0u));

TEST_F(UbrentTest, CodeOutsideTheTableIsTraced)
{
    // The counter is 16 bits wide, so the differences below are cast back to uint16_t: a step from
    // 0xFFFF to 0 still counts as 1.
    uint16_t before = tovk_ioctl_ct;
    EXPECT_EQ(Ioctl(kDev, 0x4630, nullptr), UBRENT_EINVAL);
    EXPECT_EQ((uint16_t)(tovk_ioctl_ct - before), 1u);
    // The kind-6 record carries the counter and the code's low byte.
    std::vector<uint8_t> r = Ring(0, 0);
    bool found = false;
    // Walks the ring record by record. A record starts with a two-byte length, low byte first,
    // which does not count itself, hence the step of 2 + len. The bound keeps r[i + 14], the last
    // byte looked at, inside the ring. For code 0x4630 that byte is 0x30, and bytes 12 and 13 must
    // equal the counter as it stands after the request.
    for (size_t i = 0; i + 14 < r.size();) {
        uint32_t len = r[i] | (r[i + 1] << 8);
        if (r[i + 10] == DRO_VAK_HIST_KIND_IOCTL && r[i + 11] == 3 && r[i + 14] == 0x30 &&
            (r[i + 12] | (r[i + 13] << 8)) == tovk_ioctl_ct)
            found = true;
        i += 2 + len;
    }
    EXPECT_TRUE(found);
    // GET_TIME_INFO is not traced; GET_VERSION is.
    before = tovk_ioctl_ct;
    tovk_time_info t{};
    Ioctl(kDev, TOVK_GET_TIME_INFO, &t);
    EXPECT_EQ(tovk_ioctl_ct, before);
    tovk_ver v{};
    Ioctl(kDev, TOVK_GET_VERSION, &v);
    EXPECT_EQ((uint16_t)(tovk_ioctl_ct - before), 1u);
}

TEST_F(UbrentTest, UnloadingRefusesRequests)
{
    int unload = 1;
    // The configuration holds a pointer to this local, so it has to be set back to null before the
    // test returns. The checks in between are EXPECT and not ASSERT, so a failing one does not
    // skip that.
    gstUbrentConfig.pnDriverUnload = &unload;
    tovk_ver v{};
    EXPECT_EQ(Ioctl(kDev, TOVK_GET_VERSION, &v), UBRENT_ENXIO);
    // Opening and closing still work while the flag is set; only the request itself is answered
    // with ENXIO.
    EXPECT_EQ(GDI_APL_IOCTL_INT_Open(kDev), 0);
    EXPECT_EQ(GDI_APL_IOCTL_INT_Close(kDev, nullptr), 0);
    gstUbrentConfig.pnDriverUnload = nullptr;
}

TEST_F(UbrentTest, SessionCheckTexts)
{
    tovk_session_create_destroy s = Create(kDev, Addr(0, 0, 0, 0));
    ASSERT_EQ(s.err, 0u);
    access_session_info *as = nullptr;
    // The third argument chooses between looking the session up (0) and reserving it (1). A failed
    // check is reported both by status and by a console text, and each cause has its own text.
    EXPECT_EQ(ubrent_session_check(ubrent_process_key(kOther), s.hSession, 0, &as), GDI_STS_SESSIONHANDLEBAD);
    EXPECT_NE(Console().find("Invalid app session, not owner: 02 02 FE 01."), std::string::npos) << Console();
    EXPECT_EQ(ubrent_session_check(ubrent_process_key(kDev), 5000, 0, &as), GDI_STS_SESSIONHANDLEBAD);
    EXPECT_NE(Console().find("Invalid app session, index out of range."), std::string::npos);
    // The index after the only session is within the table but holds no session, a different case
    // from 5000, which lies outside it.
    EXPECT_EQ(ubrent_session_check(ubrent_process_key(kDev), s.hSession + 1, 0, &as), GDI_STS_SESSIONHANDLEBAD);
    EXPECT_NE(Console().find("Invalid app session, handle NULL."), std::string::npos);

    // Reserving sets in_use, and it stays set until ubrent_session_release. Until then a second
    // reservation gets GDI_STS_INUSE and leaves the caller's pointer as it was, even for the
    // owner.
    ASSERT_EQ(ubrent_session_check(ubrent_process_key(kDev), s.hSession, 1, &as), GDI_STS_OK);
    EXPECT_EQ(as->in_use, 1);
    access_session_info *second = nullptr;
    EXPECT_EQ(ubrent_session_check(ubrent_process_key(kDev), s.hSession, 1, &second), GDI_STS_INUSE);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(Console().find("Invalid app session, already in use: 02 02 FE 01."), std::string::npos);
    // A request on the reserved session reports it in err, errno 0.
    tovk_session_create_destroy d{};
    d.hSession = s.hSession;
    EXPECT_EQ(Ioctl(kDev, TOVK_SESSION_DESTROY, &d), 0);
    EXPECT_EQ(d.err, (uint32_t)GDI_STS_INUSE);
    // The non-reserving form (association) passes.
    access_session_info *as2 = nullptr;
    EXPECT_EQ(ubrent_session_check(ubrent_process_key(kDev), s.hSession, 0, &as2), GDI_STS_OK);
    // The release has to come before the destroy: that request reserves the session itself and
    // would otherwise report GDI_STS_INUSE, as it did above.
    ubrent_session_release(as);
    EXPECT_EQ(Destroy(kDev, s.hSession), 0u);
    // Destroying another process's session is refused.
    tovk_session_create_destroy o = Create(kOther, Addr(0, 0, 0, 0));
    EXPECT_EQ(Destroy(kDev, o.hSession), (uint32_t)GDI_STS_SESSIONHANDLEBAD);
    EXPECT_NE(ubrent_session_get(o.hSession)->SessionHandle, nullptr);
}

// Every refusal for want of privilege: the request, its record size, the
// privilege it needs.
struct PrivilegeRow {
    // Also the suffix of the generated test's name, so it must be unique among the rows and hold
    // only letters, digits and underscores.
    const char *name;
    uint32_t code;
    // A mask with one bit per capability, 1 << KERNDEP_CAP_..., in the form
    // kerndep_user_thread_caps_set takes.
    uint32_t caps_that_pass;
};

class PrivilegeRefusal : public UbrentTest, public ::testing::WithParamInterface<PrivilegeRow> {};

TEST_P(PrivilegeRefusal, WithoutThePrivilegeGivesEacces)
{
    uint8_t rec[512] = {};
    // The other one of the two privileges: ADMIN for a row that needs RAWIO, RAWIO for the rest.
    // It shows that holding some privilege is not enough.
    uint32_t wrong = GetParam().caps_that_pass == (1u << KERNDEP_CAP_RAWIO) ? (1u << KERNDEP_CAP_ADMIN)
                                                                             : (1u << KERNDEP_CAP_RAWIO);
    kerndep_user_thread_caps_set(KERNDEP_USER_CAPS_NONE);
    EXPECT_EQ(Ioctl(kDev, GetParam().code, rec), UBRENT_EACCES);
    kerndep_user_thread_caps_set(wrong);
    EXPECT_EQ(Ioctl(kDev, GetParam().code, rec), UBRENT_EACCES);
    kerndep_user_thread_caps_set(GetParam().caps_that_pass);
    // Only the absence of EACCES is checked. The record is all zeros, so a request that gets past
    // the privilege check may still fail for another reason.
    EXPECT_NE(Ioctl(kDev, GetParam().code, rec), UBRENT_EACCES);
}

constexpr uint32_t kRaw = 1u << KERNDEP_CAP_RAWIO;
constexpr uint32_t kAdmin = 1u << KERNDEP_CAP_ADMIN;

INSTANTIATE_TEST_SUITE_P(
    Requests, PrivilegeRefusal,
    ::testing::Values(PrivilegeRow{"INW", TOVK_INW, kRaw}, PrivilegeRow{"OUTW", TOVK_OUTW, kRaw},
                      PrivilegeRow{"INB", TOVK_INB, kRaw}, PrivilegeRow{"OUTB", TOVK_OUTB, kRaw},
                      PrivilegeRow{"IND", TOVK_IND, kRaw}, PrivilegeRow{"OUTD", TOVK_OUTD, kRaw},
                      PrivilegeRow{"DIRECT_XFER", TOVK_DIRECT_XFER, kRaw},
                      PrivilegeRow{"MODULE_RESET", TOVK_MODULE_RESET, kAdmin},
                      PrivilegeRow{"MODULE_DEACTIVATE", TOVK_MODULE_DEACTIVATE, kAdmin},
                      PrivilegeRow{"MODULE_RECONFIG", TOVK_MODULE_RECONFIG, kAdmin},
                      PrivilegeRow{"DRIVER_REINIT", TOVK_DRIVER_REINIT, kAdmin},
                      PrivilegeRow{"DISABLEHISTORY", TOVK_DISABLEHISTORY, kAdmin}),
    [](const ::testing::TestParamInfo<PrivilegeRow> &i) { return std::string(i.param.name); });

TEST_F(UbrentTest, ReadingAnotherProcessHistoryNeedsAdmin)
{
    // The session on module 50, channel 4 makes that ring kOther's. The requests below leave the
    // buffer pointer null and so ask only for the size; the ownership check applies to that as
    // well.
    tovk_session_create_destroy s = Create(kOther, Addr(3, 4, 50, 0));
    ASSERT_EQ(s.err, 0u);
    gethistory_buf h{};
    h.module = 50;
    h.channel = 4;
    EXPECT_EQ(Ioctl(kDev, TOVK_GETHISTORY, &h), UBRENT_EACCES);
    EXPECT_EQ(Ioctl(kOther, TOVK_GETHISTORY, &h), 0);
    EXPECT_GT(h.historysize, 0u);
    kerndep_user_thread_caps_set(kAdmin);
    EXPECT_EQ(Ioctl(kDev, TOVK_GETHISTORY, &h), 0);
}

TEST_F(UbrentTest, PortRequestsWithoutABoardAreRefused)
{
    kerndep_user_thread_caps_set(kRaw);
    // The fields are port, value and err. The value is preset to show that a refused read clears
    // it to 0, while the request itself still returns 0 and puts the status in err.
    tovk_io io{0x300, 0x1234, 0};
    ASSERT_EQ(Ioctl(kDev, TOVK_INB, &io), 0);
    EXPECT_EQ(io.err, (uint32_t)GDI_STS_PORTNOTEXIST);
    EXPECT_EQ(io.val, 0u);
    io = {0x300, 0x1234, 0};
    ASSERT_EQ(Ioctl(kDev, TOVK_OUTB, &io), 0);
    EXPECT_EQ(io.err, (uint32_t)GDI_STS_PORTNOTEXIST);
}

// A board transport that owns ports 0x300 to 0x30F and a 4096-byte window.
uint32_t gPortValue;
// Counts calls to the write entry. It is shared by all tests in the process, so a test clears it
// before the request it wants to count.
uint32_t gWrites;
uint8_t gWindow[4096];
// The entries are positional. The first one tests the whole access and not just its first port: 4
// bytes at 0x30E would end at 0x312, beyond 0x310, and are refused. The closing 2048 is the size
// of the transfer buffer, the limit for one direct transfer.
const ubrent_hw_ops kFakeBoard = {
    [](uint32_t port, uint32_t width) { return port >= 0x300 && port + width <= 0x310 ? 1 : 0; },
    [](uint32_t, uint32_t width) { return width == 1 ? 0xA5u : width == 2 ? 0xA5A5u : 0xA5A5A5A5u; },
    [](uint32_t, uint32_t, uint32_t v) {
        gPortValue = v;
        gWrites++;
    },
    [](uint32_t module, uint32_t *size) -> GDI_STS {
        // Module 9 is the only board. The NODATA given for others reaches the caller of a direct
        // transfer as GDI_STS_PORTNOTEXIST.
        if (module != 9)
            return GDI_STS_NODATA;
        *size = sizeof(gWindow);
        return GDI_STS_OK;
    },
    [](uint32_t, void *buf, uint32_t len, int dir, uint32_t at) -> GDI_STS {
        // Direction 0 writes caller data into the window, any other value reads it back. The copy
        // checks no bounds, so the driver must have compared offset and length with the window
        // size before it calls this.
        if (dir == 0)
            std::memcpy(gWindow + at, buf, len);
        else
            std::memcpy(buf, gWindow + at, len);
        return GDI_STS_OK;
    },
    nullptr,
    2048,
};

TEST_F(UbrentTest, PortRequestsOnAConfiguredBoard)
{
    ubrent_hw_ops_set(&kFakeBoard);
    kerndep_user_thread_caps_set(kRaw);
    tovk_io io{0x301, 0, 0x77};
    ASSERT_EQ(Ioctl(kDev, TOVK_INB, &io), 0);
    EXPECT_EQ(io.val, 0xA5u);
    EXPECT_EQ(io.err, 0x77u);  // err is not written
    // A 16-bit write takes the low half of the value, so the board must see 0x5678. The odd err
    // value and the copy of the record show that nothing is written back on success.
    io = {0x302, 0x12345678, 0x77};
    tovk_io copy = io;
    gWrites = 0;
    ASSERT_EQ(Ioctl(kDev, TOVK_OUTW, &io), 0);
    EXPECT_EQ(gPortValue, 0x5678u);
    EXPECT_EQ(gWrites, 1u);
    EXPECT_EQ(std::memcmp(&io, &copy, sizeof(io)), 0);  // the record is untouched
    // Outside the board's range.
    io = {0x30E, 0, 0};
    ASSERT_EQ(Ioctl(kDev, TOVK_IND, &io), 0);
    EXPECT_EQ(io.err, (uint32_t)GDI_STS_PORTNOTEXIST);
    // The transport is a global setting; left in place it would give later tests a board they
    // expect not to have.
    ubrent_hw_ops_set(nullptr);
}

TEST_F(UbrentTest, DirectTransferIsBoundedByBufferAndWindow)
{
    ubrent_hw_ops_set(&kFakeBoard);
    kerndep_user_thread_caps_set(kRaw);
    tovk_session_create_destroy s = Create(kDev, Addr(0, 0, 0, 0));
    uint8_t data[4096];
    for (size_t i = 0; i < sizeof(data); i++)
        data[i] = (uint8_t)i;
    // The rows probe both limits. 2048 bytes at 2048 end exactly at 4096 and pass; 100 at 4000 end
    // at 4100 and fail. 100 at 0xFFFFFFF0 would wrap to 84 in 32 bits, so a plain comparison of
    // the sum with the window size would let it through.
    struct Row {
        uint32_t module, len, at;
        int dir;
        uint32_t err;
    } rows[] = {
        {9, 100, 0, 0, GDI_STS_OK},
        {9, 2048, 2048, 0, GDI_STS_OK},
        {9, 2049, 0, 0, GDI_STS_BUFFER_TOO_BIG},       // beyond the transfer buffer
        {9, 100, 4000, 0, GDI_STS_BUFFER_TOO_BIG},     // beyond the window
        {9, 100, 0xFFFFFFF0u, 1, GDI_STS_BUFFER_TOO_BIG},
        {3, 100, 0, 0, GDI_STS_PORTNOTEXIST},          // not a board
        {9, 0, 0, 0, GDI_STS_INVALID_VALUE},
        {9, 10, 0, 2, GDI_STS_INVALID_VALUE},
    };
    for (const Row &r : rows) {
        tovk_direct_xfer x{};
        x.hSession = s.hSession;
        x.mod_num = r.module;
        x.buf = data;
        x.buf_len = r.len;
        x.direction = r.dir;
        x.mod_addr = r.at;
        ASSERT_EQ(Ioctl(kDev, TOVK_DIRECT_XFER, &x), 0);
        EXPECT_EQ(x.err, r.err) << r.len << " at " << r.at;
    }
    // The first row left data[0..99] at the start of the window, and the later accepted row wrote
    // only from 2048 on, so reading 100 bytes at 0 must give the same bytes back.
    uint8_t back[100] = {};
    tovk_direct_xfer x{};
    x.hSession = s.hSession;
    x.mod_num = 9;
    x.buf = back;
    x.buf_len = sizeof(back);
    x.direction = 1;
    ASSERT_EQ(Ioctl(kDev, TOVK_DIRECT_XFER, &x), 0);
    EXPECT_EQ(std::memcmp(back, data, sizeof(back)), 0);
    ubrent_hw_ops_set(nullptr);
    // Without a board transport every transfer is refused.
    x.err = 0;
    ASSERT_EQ(Ioctl(kDev, TOVK_DIRECT_XFER, &x), 0);
    EXPECT_EQ(x.err, (uint32_t)GDI_STS_PORTNOTEXIST);
}

TEST_F(UbrentTest, FaultingRecordCopyGivesEfault)
{
    kerndep_user_thread_copy_set(FaultingCopy, nullptr);
    tovk_ver v{};
    EXPECT_EQ(Ioctl(kDev, TOVK_GET_VERSION, &v), UBRENT_EFAULT);
    tovk_session_create_destroy c{};
    EXPECT_EQ(Ioctl(kDev, TOVK_SESSION_CREATE, &c), UBRENT_EFAULT);
    gethistory_buf h{};
    EXPECT_EQ(Ioctl(kDev, TOVK_GETHISTORY, &h), UBRENT_EFAULT);
    kerndep_user_thread_copy_set(nullptr, nullptr);
    // The failed create must leave no session behind, since its caller never got a handle with
    // which to destroy one.
    EXPECT_FALSE(ubrent_any_session_live());
}

// Faults only the copies out to user space (the record copied back).
int FaultingCopyOut(const void *src, void *dst, uint32_t n, int in, void *)
{
    // A nonzero `in` means a copy from user space into the driver, which has to work so that the
    // request is carried out before the fault.
    if (in) {
        std::memcpy(dst, src, n);
        return 0;
    }
    return 1;
}

TEST_F(UbrentTest, FaultOnCopyBackStillReleasesTheSession)
{
    tovk_session_create_destroy s = Create(kDev, Addr(0, 0, 0, 0));
    // Installed only after Create, which needs its own record copied back to hand over the session
    // handle.
    kerndep_user_thread_copy_set(FaultingCopyOut, nullptr);
    tovk_session_create_destroy d{};
    d.hSession = s.hSession;
    // The destroy is done by the time the result is copied back, so the caller sees EFAULT
    // although the session is gone. The reservation made for the request must not stay set in the
    // slot.
    EXPECT_EQ(Ioctl(kDev, TOVK_SESSION_DESTROY, &d), UBRENT_EFAULT);
    kerndep_user_thread_copy_set(nullptr, nullptr);
    EXPECT_EQ(ubrent_session_get(s.hSession)->in_use, 0);
    EXPECT_EQ(ubrent_session_get(s.hSession)->SessionHandle, nullptr);
}

TEST_F(UbrentTest, GetHistorySizeThenOnlyWhatIsNew)
{
    tovk_session_create_destroy s = Create(kDev, Addr(3, 4, 50, 0));
    ASSERT_EQ(s.err, 0u);
    gethistory_buf h{};
    h.module = 50;
    h.channel = 4;
    // With a null history pointer the request copies no text: it gives the size a buffer needs,
    // here the full 262144 bytes of the ring, and in start_pos the position from which new entries
    // will follow.
    ASSERT_EQ(Ioctl(kDev, TOVK_GETHISTORY, &h), 0);
    const uint32_t size = h.historysize;
    EXPECT_EQ(size, 256u * 1024u);
    const uint32_t end = h.start_pos;

    // Nothing new yet.
    std::vector<char> buf(size);
    h.history = buf.data();
    h.historysize = size;
    h.use_start_pos = 1;
    h.start_pos = end;
    ASSERT_EQ(Ioctl(kDev, TOVK_GETHISTORY, &h), 0);
    EXPECT_EQ(h.historysize, 0u);
    EXPECT_EQ(h.start_pos, end);

    DRO_VAK_HistoryAddString(nullptr, 50, 4, "first new line");
    // historysize goes in as the buffer's size and comes out as the bytes copied. The read before
    // set it to 0, so it must be set again before each read. start_pos still points at the old
    // end.
    h.historysize = size;
    ASSERT_EQ(Ioctl(kDev, TOVK_GETHISTORY, &h), 0);
    EXPECT_GT(h.historysize, 0u);
    EXPECT_LT(h.historysize, 100u);
    std::string got(buf.data(), h.historysize);
    EXPECT_NE(got.find("first new line"), std::string::npos);
    EXPECT_EQ(got.find("Created session"), std::string::npos);
    EXPECT_TRUE(HistoryHas("Driver Running Time = "));
}

TEST_F(UbrentTest, GetHistoryNeverCopiesMoreThanTheCallerBuffer)
{
    tovk_session_create_destroy s = Create(kDev, Addr(3, 4, 50, 0));
    for (int i = 0; i < 20; i++)
        DRO_VAK_HistoryAddString(nullptr, 50, 4, "0123456789012345678901234567890123456789");
    // The request is told of 64 bytes; the 16 behind them are filled with a mark that any overrun
    // would destroy. The 20 lines of 40 characters make sure that there is more than 64 bytes to
    // copy.
    std::vector<char> buf(64 + 16, '#');
    gethistory_buf h{};
    h.module = 50;
    h.channel = 4;
    h.history = buf.data();
    h.historysize = 64;
    // Keeps the reads from adding a running-time line. The ring must not grow between the pieces,
    // or their sum could not be compared with its size at the end.
    h.no_running_time = 1;
    ASSERT_EQ(Ioctl(kDev, TOVK_GETHISTORY, &h), 0);
    EXPECT_EQ(h.historysize, 64u);
    for (size_t i = 64; i < buf.size(); i++)
        ASSERT_EQ(buf[i], '#') << i;
    // The rest follows from start_pos.
    uint32_t total = 64;
    // Each read leaves start_pos where the next one goes on, and 0 bytes means the end. The limit
    // of 100 rounds ends the test even if that 0 never comes.
    for (int guard = 0; guard < 100; guard++) {
        h.use_start_pos = 1;
        h.historysize = 64;
        ASSERT_EQ(Ioctl(kDev, TOVK_GETHISTORY, &h), 0);
        if (h.historysize == 0)
            break;
        total += h.historysize;
    }
    EXPECT_EQ(total, (uint32_t)Ring(50, 4).size());
    (void)s;
}

TEST_F(UbrentTest, GetHistoryByOrdinalWithoutASessionIsEinval)
{
    gethistory_buf h{};
    h.module = 0;
    h.channel = 0;
    EXPECT_EQ(Ioctl(kDev, TOVK_GETHISTORY, &h), UBRENT_EINVAL);
}

// Module 0 names unit ordinals; the driver's own ring (the service's pair
// 0, 0) has a selector of its own, for reading and for clearing.
TEST_F(UbrentTest, DriverHistoryHasItsOwnSelector)
{
    DRO_VAK_HistoryAddString(nullptr, 0, 0, "a line of the driver");
    gethistory_buf h{};
    h.module = VARNEL_HIST_MODULE_DRIVER;
    h.channel = 0;
    ASSERT_EQ(Ioctl(kDev, TOVK_GETHISTORY, &h), 0);
    const uint32_t size = h.historysize;
    ASSERT_GT(size, 0u);
    std::vector<char> buf(size);
    h.history = buf.data();
    ASSERT_EQ(Ioctl(kDev, TOVK_GETHISTORY, &h), 0);
    std::string got(buf.data(), h.historysize);
    EXPECT_NE(got.find("a line of the driver"), std::string::npos);
    EXPECT_NE(got.find("Driver Running Time = "), std::string::npos) << "written just before the copy";
    // Module 0 is still the ordinal: no ordinal, no ring.
    gethistory_buf o{};
    EXPECT_EQ(Ioctl(kDev, TOVK_GETHISTORY, &o), UBRENT_EINVAL);

    kerndep_user_thread_caps_set(kAdmin);
    gethistory_buf c{};
    c.module = VARNEL_HIST_MODULE_DRIVER;
    ASSERT_EQ(Ioctl(kDev, TOVK_CLEAR_HISTORY, &c), 0);
    EXPECT_FALSE(HistoryHas("a line of the driver"));
}

TEST_F(UbrentTest, HistoryRequestsWhileTracingIsOffAreEinval)
{
    // With this setting off, reading, clearing and adding are all refused before the record
    // matters: it is all zeros here and no privilege is set.
    gstUbrentConfig.tovk_history_enable = 0;
    gethistory_buf h{};
    EXPECT_EQ(Ioctl(kDev, TOVK_GETHISTORY, &h), UBRENT_EINVAL);
    EXPECT_EQ(Ioctl(kDev, TOVK_CLEAR_HISTORY, &h), UBRENT_EINVAL);
    EXPECT_EQ(Ioctl(kDev, TOVK_ADDUSERHISTORY, &h), UBRENT_EINVAL);
}

TEST_F(UbrentTest, UserHistoryIsCappedAt1024Bytes)
{
    std::string text(3000, 'x');
    text[2999] = 0;
    text.replace(0, 6, "HELLO:");
    // Counts the letter over the whole driver ring. Other entries may contain an x too, so the
    // test compares the counts before and after the request.
    auto xs = [this] {
        std::vector<uint8_t> r = Ring(0, 0);
        size_t n = 0;
        for (uint8_t b : r)
            n += b == 'x';
        return n;
    };
    size_t before = xs();
    gethistory_buf h{};
    h.history = &text[0];
    h.historysize = 3000;
    ASSERT_EQ(Ioctl(kDev, TOVK_ADDUSERHISTORY, &h), 0);
    EXPECT_TRUE(HistoryHas("HELLO:"));
    // 1024 bytes were taken: "HELLO:" and 1018 x.
    EXPECT_EQ(xs() - before, 1018u);

    // A text ends at its first NUL.
    std::string shortText("short\0hidden", 12);
    // The length of 12 covers both words and the NUL between them, so it is the NUL and not the
    // length that keeps the second word out of the ring.
    h.history = &shortText[0];
    h.historysize = 12;
    ASSERT_EQ(Ioctl(kDev, TOVK_ADDUSERHISTORY, &h), 0);
    EXPECT_TRUE(HistoryHas("short"));
    EXPECT_FALSE(HistoryHas("hidden"));
}

TEST_F(UbrentTest, ClearHistoryEmptiesTheRingAndReenablesTracing)
{
    tovk_session_create_destroy s = Create(kDev, Addr(3, 4, 50, 0));
    DRO_VAK_HistoryAddString(nullptr, 50, 4, "something");
    // Tracing is switched off first so that the check at the end can tell that the clear request
    // has switched it on again.
    DRO_VAK_HistoryDisable();
    gethistory_buf h{};
    h.module = 50;
    h.channel = 4;
    ASSERT_EQ(Ioctl(kDev, TOVK_CLEAR_HISTORY, &h), 0);
    EXPECT_FALSE(HistoryHas("something", 50, 4));
    EXPECT_TRUE(DRO_VAK_HistoryIsEnabled());
    (void)s;
}

TEST_F(UbrentTest, DriverReinitWhileASessionExistsIsEacces)
{
    kerndep_user_thread_caps_set(kAdmin);
    tovk_session_create_destroy s = Create(kOther, Addr(0, 0, 0, 0));
    // Serves as a marker: a refused reinitialisation leaves it at 1, a completed one sets it to 0.
    // The administrator privilege is already held, so the EACCES comes from the live session, even
    // though that belongs to another process.
    num_unit_ordinals = 1;
    EXPECT_EQ(Ioctl(kDev, TOVK_DRIVER_REINIT, nullptr), UBRENT_EACCES);
    EXPECT_EQ(num_unit_ordinals, 1u);
    EXPECT_EQ(Destroy(kOther, s.hSession), 0u);
    EXPECT_EQ(Ioctl(kDev, TOVK_DRIVER_REINIT, nullptr), 0);
    EXPECT_EQ(num_unit_ordinals, 0u);
}

TEST_F(UbrentTest, ModuleResetWithoutAdministrationSessionIsOk)
{
    kerndep_user_thread_caps_set(kAdmin);
    // err starts as 0xEEEE, so the 0 checked below must have been written by the request.
    tovk_mod_reset r{42, 0xEEEE};
    ASSERT_EQ(Ioctl(kDev, TOVK_MODULE_RESET, &r), 0);
    EXPECT_EQ(r.err, 0u);
}

TEST_F(UbrentTest, ModuleInfoOfTheDenseModuleIsNotHardware)
{
    // A session asked for with an all-zero address is placed on module 254, which then exists with
    // one channel but is no board. An unknown module is no error either: the request returns 0 and
    // says so in exists.
    Create(kDev, Addr(0, 0, 0, 0));
    tovk_mod_info mi{};
    mi.mod_num = 254;
    ASSERT_EQ(Ioctl(kDev, TOVK_MODULE_INFO, &mi), 0);
    EXPECT_EQ(mi.exists, 1u);
    EXPECT_EQ(mi.is_hardware, 0u);
    EXPECT_EQ(mi.num_channels, 1u);
    mi = {};
    mi.mod_num = 77;
    ASSERT_EQ(Ioctl(kDev, TOVK_MODULE_INFO, &mi), 0);
    EXPECT_EQ(mi.exists, 0u);
}

TEST_F(UbrentTest, AddressCheck)
{
    Create(kDev, Addr(3, 4, 50, 0));
    // Facility 0xFF matches any facility on the channel, so the session at facility 3 satisfies
    // it. Channel 5 below has no session and gives GDI_STS_NODATA.
    tovk_addr_check c{Addr(0xFF, 4, 50, kMachine), 0xEEEE};
    ASSERT_EQ(Ioctl(kDev, TOVK_ADDRESS_CHECK, &c), 0);
    EXPECT_EQ(c.err, 0u);
    c = {Addr(3, 5, 50, kMachine), 0xEEEE};
    ASSERT_EQ(Ioctl(kDev, TOVK_ADDRESS_CHECK, &c), 0);
    EXPECT_EQ(c.err, (uint32_t)GDI_STS_NODATA);
}

TEST_F(UbrentTest, ReplyAddressMustBeHeldByTheSender)
{
    tovk_session_create_destroy a = Create(kDev, Addr(3, 4, 50, 0));
    tovk_session_create_destroy o = Create(kOther, Addr(3, 5, 50, 0));
    // Another process beside the sender on its channel, at facility 9; and
    // a second session of the sender's own.
    tovk_session_create_destroy beside = Create(kOther, Addr(9, 4, 50, 0));
    tovk_session_create_destroy own2 = Create(kDev, Addr(3, 7, 50, 0));
    ASSERT_EQ(beside.err, 0u);
    ASSERT_EQ(own2.err, 0u);
    ASSERT_EQ(fnGeneric_VELR_ModuleNumberReserve(6), GDI_STS_OK);
    // A session opened with this option holds the whole of module 6, not one channel: below, a
    // reply address on channel 17 of it is accepted although the session was asked for at channel
    // 1.
    tovk_session_create_destroy vm = Create(kDev, Addr(1, 1, 6, 0), UBRENT_OPT_VIRTUAL_MODULE);
    ASSERT_EQ(vm.err, 0u);
    const uintptr_t key = ubrent_process_key(kDev);
    access_session_info *as = ubrent_session_get(a.hSession);
    const TOVKANOR_ADDRESS board = Addr(3, 2, 9, kMachine);
    const TOVKANOR_ADDRESS routerAdmin = gstVELR.mm_stMAAdmin;
    // rsp is the reply address the sender claims, dest the packet's destination. An address the
    // sender holds exactly may go to a board. Another facility on its own channel passes only if
    // the destination is wholly its own, a session or virtual module of the same process, and no
    // wildcard. The router's admin address accepts the virtual module but not an ordinary
    // application session.
    struct Row {
        const char *what;
        TOVKANOR_ADDRESS rsp, dest;
        GDI_STS want;
    } rows[] = {
        {"own address", Addr(3, 4, 50, kMachine), board, GDI_STS_OK},
        {"own channel, other facility, to the board", Addr(7, 4, 50, kMachine), board, GDI_STS_ADDRESS_INVALID},
        {"own channel, the facility of another process's session there", Addr(9, 4, 50, kMachine),
         Addr(3, 5, 50, kMachine), GDI_STS_ADDRESS_INVALID},
        {"own channel, other facility, to its own session", Addr(12, 4, 50, kMachine), Addr(3, 7, 50, kMachine),
         GDI_STS_OK},
        {"own channel, other facility, to its own virtual module", Addr(12, 4, 50, kMachine),
         Addr(2, 3, 6, kMachine), GDI_STS_OK},
        {"own channel, other facility, to a wildcard", Addr(12, 4, 50, kMachine), Addr(0xFF, 7, 50, kMachine),
         GDI_STS_ADDRESS_INVALID},
        {"other facility, no channel of its own, to its own session", Addr(12, 5, 50, kMachine),
         Addr(3, 7, 50, kMachine), GDI_STS_ADDRESS_INVALID},
        {"own channel, host control, to another process", Addr(11, 4, 50, kMachine), Addr(3, 5, 50, kMachine),
         GDI_STS_ADDRESS_INVALID},
        {"own channel, host control, to its own session", Addr(11, 4, 50, kMachine), Addr(3, 7, 50, kMachine),
         GDI_STS_OK},
        {"another process's channel, host control", Addr(11, 5, 50, kMachine), Addr(3, 5, 50, kMachine),
         GDI_STS_ADDRESS_INVALID},
        {"other process's channel", Addr(3, 5, 50, kMachine), board, GDI_STS_ADDRESS_INVALID},
        {"other machine", Addr(3, 4, 50, 9), board, GDI_STS_ADDRESS_INVALID},
        {"nobody's module", Addr(3, 4, 51, kMachine), board, GDI_STS_ADDRESS_INVALID},
        {"any channel of the virtual module", Addr(3, 17, 6, kMachine), board, GDI_STS_OK},
        {"application to the router admin", Addr(3, 4, 50, kMachine), routerAdmin, GDI_STS_ADDRESS_INVALID},
        {"virtual module to the router admin", Addr(1, 1, 6, kMachine), routerAdmin, GDI_STS_OK},
    };
    for (const Row &r : rows) {
        // The check is called with the driver lock held, one row at a time; EXPECT lets the unlock
        // run even when a row fails.
        GDI_SYS_LockAll();
        EXPECT_EQ(ubrent_reply_addr_check(key, as, &r.rsp, &r.dest), r.want) << r.what;
        GDI_SYS_UnlockAll();
    }
    (void)o;
}

}  // namespace
}  // namespace ubrent_test

namespace ubrent_test {
namespace {

TEST_F(UbrentTest, GetHistoryUnderPacketVersion0MapsTheModules)
{
    // The fixture is already running, so it is stopped and started again with packet version 0
    // before the board and the session are set up.
    Stop();
    Start(0);
    Board(9, {});
    tovk_session_create_destroy s = Create(100, Addr(3, 4, 50, 0));
    ASSERT_EQ(s.err, 0u);
    // Under this version the session's facility comes back with its top bit set: 3 becomes 0x83.
    EXPECT_TRUE(Same(s.our_addr, Addr(0x83, 4, 50, kMachine))) << Text(s.our_addr);
    gethistory_buf h{};
    h.module = 50;
    h.channel = 4;
    // The fill of 7 shows that the request writes the entries checked below, the zeros too. Board
    // 9 is marked; module 50 is not, although it has a live session.
    std::memset(h.mod_info, 7, sizeof(h.mod_info));
    ASSERT_EQ(Ioctl(100, TOVK_GETHISTORY, &h), 0);
    EXPECT_GT(h.historysize, 0u);
    EXPECT_EQ(h.mod_info[9], 1);
    EXPECT_EQ(h.mod_info[10], 0);
    EXPECT_EQ(h.mod_info[50], 0);
}

}  // namespace
}  // namespace ubrent_test
