// Attach and detach of lines and sessions on the scripted driver.
#include "line_fixture.h"

#include <set>

namespace pyrn::testing {
namespace {

constexpr m_tovk_addr kBoard0{0, 2, 3, 0};   // unit 0: channel 2 of module 3
// The boards differ only in their channel: 2, 3 and 4 of module 3.
constexpr m_tovk_addr kBoard1{0, 3, 3, 0};
constexpr m_tovk_addr kBoard2{0, 4, 3, 0};

// Gives these tests a suite name of their own and a base for the two parameterized fixtures below.
class LineAttachTest : public LineTest {};

// The full path of a good attach by unit: an exclusive session that resets on close, its
// association with the unit's board, one registration message, and a detach that closes
// everything.
TEST_F(LineAttachTest, UnitLineIsAssociatedAndRegistersForTermination)
{
    dev().add_unit(0, kBoard0);
    args_line_admin a = for_unit(0);
    LINE_STRUCT *line = TovkLineAttach(&a);
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(res_is(a.res, 0, 0));

    auto s = dev().session(line->session_handle);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->options, TOVK_SESSION_OPT_RESET_ON_CLOSE | TOVK_SESSION_OPT_EXCLUSIVE);
    EXPECT_TRUE(s->associated);
    // The low byte of the packed address is shifted out, so it takes no part in the comparison.
    EXPECT_EQ(addr_word(s->assoc_addr) >> 8, addr_word(kBoard0) >> 8);

    EXPECT_EQ(line->unit, 0);
    // Channel and module come from the board the unit stands for, while the first byte becomes the
    // wildcard: {0, 2, 3, 0} turns into {255, 2, 3, 0}.
    EXPECT_EQ(addr_word(line->dest_addr), addr_word(addr(255, 2, 3, 0)));
    // The address the driver gave the session must appear in three places: the line's source, the
    // line's session address and the caller's local_addr.
    EXPECT_EQ(addr_word(line->src_addr), addr_word(s->addr));
    EXPECT_EQ(addr_word(line->session_addr), addr_word(s->addr));
    EXPECT_EQ(addr_word(a.local_addr), addr_word(s->addr));
    EXPECT_EQ(line->term_notify, 1u);
    EXPECT_EQ(line->line_state, 0);
    EXPECT_EQ(line->async_stack, nullptr);

    // The termination notification: HOST_CTRL REQUEST 2 to {11, 1, 1, machine}
    // with CONTEXT_ID 1 and the module address {1, 1, 3, 0}.
    auto sent = dev().pop_sent();
    ASSERT_TRUE(sent);
    Bytes expect_cmd = ScriptedDevice::command(
        10, 2, {ScriptedDevice::tag_u32(3, 1), ScriptedDevice::tag(4, 0x00, {1, 1, 3, 0})});
    Bytes expect = ScriptedDevice::packet(addr(11, 1, 1, 0), s->addr, 0, {expect_cmd}, 1);
    EXPECT_EQ(sent->bytes, expect);

    detach(line);
    // The handle is read from s because detach has freed the line. The scripted driver keeps
    // closed sessions on its list, so it can still be looked up.
    EXPECT_FALSE(dev().session(s->handle)->open);
    EXPECT_EQ(dev().open_descriptors(), 0);
}

// A plain session attach by address replaces the given facility byte, here 9, with 255. It sets no
// options and sends no registration, so the driver sees no message at all.
TEST_F(LineAttachTest, AttachByAddressUsesFacilityWildcardAndNoUnit)
{
    dev().add_address(addr(0, 2, 5, 0));
    args_line_admin a = admin();
    a.dest_addr = addr(9, 2, 5, 0);
    LINE_STRUCT *line = TovkSessionAttach(&a);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->unit, -1);
    EXPECT_EQ(addr_word(line->dest_addr), addr_word(addr(255, 2, 5, 0)));
    EXPECT_EQ(dev().session(line->session_handle)->options, 0u);
    EXPECT_EQ(line->term_notify, 0u);
    EXPECT_EQ(dev().sent_count(), 0u);
    detach(line);
}

TEST_F(LineAttachTest, WrongInterfaceVersionLeavesNothingBehind)
{
    dev().add_unit(0, kBoard0);
    dev().set_interface_version(35);
    // The counters may already stand above zero, so the test compares their growth: as many frees
    // as allocations during the failed attach means nothing was left behind.
    uint64_t allocs = tovk_mem_alloc_calls(), frees = tovk_mem_free_calls();
    args_line_admin a = for_unit(0);
    EXPECT_EQ(TovkLineAttach(&a), nullptr);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_VERSION));
    EXPECT_EQ(dev().open_descriptors(), 0);
    EXPECT_TRUE(dev().sessions().empty());
    EXPECT_EQ(tovk_mem_alloc_calls() - allocs, tovk_mem_free_calls() - frees);
}

// One scripted failure of one driver request. The first fields say what to break and how; status
// and code are what the caller must then find in a.res.
struct DriverFault {
    const char *name;
    unsigned long request;
    bool system;     // failed system call (else a driver status)
    uint32_t value;  // errno or status
    uint32_t status, code;
};

class LineAttachFaultTest : public LineAttachTest, public ::testing::WithParamInterface<DriverFault> {};

// The rows break the attach at version check, creation, association and message send. The later
// the fault, the more there is to undo: when TermNotifySend fails, the session already exists and
// is associated, and it must still end up closed.
TEST_P(LineAttachFaultTest, FailureUnwindsInReverseOrder)
{
    const DriverFault &f = GetParam();
    dev().add_unit(0, kBoard0);
    if (f.system)
        dev().fail_next(f.request, int(f.value));
    else
        dev().fail_next_status(f.request, f.value);
    uint64_t allocs = tovk_mem_alloc_calls(), frees = tovk_mem_free_calls();
    args_line_admin a = for_unit(0);
    EXPECT_EQ(TovkLineAttach(&a), nullptr);
    EXPECT_TRUE(res_is(a.res, f.status, f.code));
    EXPECT_EQ(dev().open_descriptors(), 0);
    // Closed sessions stay on the list, so each must be marked closed. A fault before creation
    // leaves the list empty and the loop checks nothing.
    for (const SessionInfo &s : dev().sessions())
        EXPECT_FALSE(s.open) << "session " << s.handle << " left open";
    EXPECT_EQ(tovk_mem_alloc_calls() - allocs, tovk_mem_free_calls() - frees);
}

// A failed system call gives APIERR_DRV_IOCTL_ERR, except on the version request, where it counts
// as a version error. A refusal by the driver is translated by its status, so the same
// GDI_STS_RESOURCES gives the same code for creation and association.
INSTANTIATE_TEST_SUITE_P(
    Faults, LineAttachFaultTest,
    ::testing::Values(
        DriverFault{"VersionIoctl", TOVK_GET_VERSION, true, EIO, 2, APIERR_VERSION},
        DriverFault{"CreateIoctl", TOVK_SESSION_CREATE, true, EIO, 2, APIERR_DRV_IOCTL_ERR},
        DriverFault{"CreateRefused", TOVK_SESSION_CREATE, false, GDI_STS_RESOURCES, 2, APIERR_DRV_RESOURCES},
        DriverFault{"AssocIoctl", TOVK_ADDRESS_ASSOC, true, EIO, 2, APIERR_DRV_IOCTL_ERR},
        DriverFault{"AssocRefused", TOVK_ADDRESS_ASSOC, false, GDI_STS_RESOURCES, 2, APIERR_DRV_RESOURCES},
        DriverFault{"AssocInvalid", TOVK_ADDRESS_ASSOC, false, GDI_STS_ADDRESS_INVALID, 2,
                    APIERR_INVALID_DEST_ADDR},
        DriverFault{"TermNotifySend", TOVK_MSG_SEND, true, EIO, 2, APIERR_DRV_IOCTL_ERR}),
    [](const ::testing::TestParamInfo<DriverFault> &i) { return std::string(i.param.name); });

TEST_F(LineAttachTest, DeviceThatCannotBeOpened)
{
    // No unit is added, because the open fails before any unit could matter.
    dev().fail_next_open(ENOENT);
    args_line_admin a = for_unit(0);
    EXPECT_EQ(TovkLineAttach(&a), nullptr);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_DRV_OPEN_ERR));
}

TEST_F(LineAttachTest, AsynchronousContextIsRefusedBeforeAnyRequest)
{
    args_line_admin a = for_unit(0);
    // Any non-null pointer is enough for the refusal, so the address of the arguments themselves
    // serves.
    a.async_lp = &a;
    EXPECT_EQ(TovkLineAttach(&a), nullptr);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR));
    // Cleared so that the second check cannot pass on the result left by the first call.
    a.res = RES{};
    EXPECT_EQ(TovkSessionAttach(&a), nullptr);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR));
    EXPECT_TRUE(dev().requests().empty());
}

struct UnitCase {
    uint8_t hi, lo;
    bool accepted;
};

class LineUnitLimitTest : public LineAttachTest, public ::testing::WithParamInterface<UnitCase> {};

// The first two address bytes form the unit number. 0x0F and 0xCF give 15 * 256 + 207 = 4047,
// which is accepted; 0x0F and 0xD0 give 4048, which is refused before the driver gets any request.
TEST_P(LineUnitLimitTest, LargestUnitIs4047)
{
    const UnitCase &c = GetParam();
    const int unit = c.hi << 8 | c.lo;
    // The unit is added even for the refused cases, so the refusal comes from the limit and not
    // from a missing unit.
    dev().add_unit(unit, kBoard0);
    args_line_admin a = admin();
    // With a zero module byte the attach reads the leading bytes as a unit; an address with a
    // module, such as {9, 2, 5, 0}, gives unit -1 instead.
    a.dest_addr = addr(c.hi, c.lo, 0, 0);
    LINE_STRUCT *line = TovkSessionAttach(&a);
    if (c.accepted) {
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->unit, unit);
        detach(line);
    } else {
        EXPECT_EQ(line, nullptr);
        EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER));
        EXPECT_TRUE(dev().requests().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Units, LineUnitLimitTest,
                         ::testing::Values(UnitCase{0x0F, 0xCF, true}, UnitCase{0x0F, 0xD0, false},
                                           UnitCase{0xFF, 0xFF, false}, UnitCase{0, 0, true}));

// The present flag decides whether an address unknown to the driver is an error. Without it the
// attach succeeds and the line still carries the unit number asked for.
TEST_F(LineAttachTest, MissingAddressFailsOnlyWhenItMustBePresent)
{
    args_line_admin a = admin();
    a.dest_addr = addr(0, 7, 0, 0);   // unit 7, unknown to the driver
    a.present = 1;
    EXPECT_EQ(TovkSessionAttach(&a), nullptr);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_INVALID_DEST_ADDR));
    // One destroy request shows that the session had been created before the address was refused,
    // and was then taken down.
    EXPECT_EQ(dev().request_count(TOVK_SESSION_DESTROY), 1u);
    EXPECT_EQ(dev().open_descriptors(), 0);

    a = admin();
    a.dest_addr = addr(0, 7, 0, 0);
    LINE_STRUCT *line = TovkSessionAttach(&a);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->unit, 7);
    detach(line);
}

// A line attach wants its unit alone and finds it busy, while a session attach with default
// arguments may share it. Both lines then lead to the same destination address.
TEST_F(LineAttachTest, AddressInUseFailsOnlyWhenUnique)
{
    dev().add_unit(0, kBoard0);
    LINE_STRUCT *first = attach_unit(0);
    ASSERT_NE(first, nullptr);

    args_line_admin a = for_unit(0);
    EXPECT_EQ(TovkLineAttach(&a), nullptr);   // unique by default
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_BUSY));

    a = admin();
    a.dest_addr = addr(0, 0, 0, 0);
    LINE_STRUCT *shared = TovkSessionAttach(&a);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(addr_word(shared->dest_addr), addr_word(first->dest_addr));
    detach(shared);
    detach(first);
}

// Unit -1 asks for a search from unit 0 upward. Units 0 and 1 are held, so the search passes them
// and takes 2.
TEST_F(LineAttachTest, NegativeUnitTakesFirstFreeUnit)
{
    dev().add_unit(0, kBoard0);
    dev().add_unit(1, kBoard1);
    dev().add_unit(2, kBoard2);
    LINE_STRUCT *l0 = attach_unit(0);
    LINE_STRUCT *l1 = attach_unit(1);
    args_line_admin a = for_unit(-1);
    LINE_STRUCT *l2 = TovkLineAttach(&a);
    ASSERT_NE(l2, nullptr);
    EXPECT_EQ(l2->unit, 2);

    // All existing units held: the search reaches a unit that does not exist.
    a = for_unit(-1);
    EXPECT_EQ(TovkLineAttach(&a), nullptr);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_INVALID_DEST_ADDR));
    detach(l2);
    detach(l1);
    detach(l0);
}

// A unit above 16 bits has no address: cut to its low bits it would name
// an existing unit (65541 is unit 5 once the high byte is cut to 8 bits).
TEST_F(LineAttachTest, UnitThatDoesNotFitTheAddressIsRefused)
{
    dev().add_unit(0, kBoard0);
    dev().add_unit(5, kBoard1);
    // Cut to 16 bits, 65536 would be unit 0 and 0x10000 | 0x0FCF would be 4047, the largest
    // accepted unit. 0x7FFFFFFF is the largest 32-bit int.
    for (int unit : {65541, 65536, 0x10000 | 0x0FCF, 0x7FFFFFFF}) {
        SCOPED_TRACE(unit);
        args_line_admin a = for_unit(unit);
        EXPECT_EQ(TovkLineAttach(&a), nullptr);
        EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_INVALID_DEST_ADDR));
        // The refusal comes before the driver is asked anything, so no session has to be undone.
        EXPECT_TRUE(dev().requests().empty());
        EXPECT_EQ(dev().open_descriptors(), 0);
    }
    // The units it would have cut to are still free.
    LINE_STRUCT *l5 = attach_unit(5);
    ASSERT_NE(l5, nullptr);
    EXPECT_EQ(l5->unit, 5);
    detach(l5);
}

TEST_F(LineAttachTest, NegativeUnitWithEveryUnitBusyGivesBusy)
{
    // Every unit answers as in use, so the search runs to its end and reports busy; a search that
    // meets a missing unit reports an invalid address instead. The number is split as in an
    // address: unit 300 becomes bytes 1 and 44.
    for (int u = 0; u < TOVK_MAX_UNITS; ++u)
        dev().force_assoc_status(addr(uint8_t(u >> 8), uint8_t(u), 0, 0), GDI_STS_ADDRESS_IN_USE);
    args_line_admin a = for_unit(-1);
    EXPECT_EQ(TovkLineAttach(&a), nullptr);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_BUSY));
    EXPECT_EQ(dev().open_descriptors(), 0);
}

// With packet version 0 the driver sees address bytes with bit 7 set, while the line and the
// caller's arguments hold them without it: 0x85 on the driver's side is 5 here.
TEST_F(LineAttachTest, PacketVersionZeroUsesSevenBitAddresses)
{
    dev().set_pkt_version(0);
    dev().add_unit(1, kBoard1);
    args_line_admin a = for_unit(1);
    a.local_addr = addr(0, 5, 0x7D, 0);
    LINE_STRUCT *line = TovkLineAttach(&a);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(_tovk_pkt_version, 0u);

    auto s = dev().session(line->session_handle);
    // The requested own address went out with bit 7 on its nonzero leading bytes.
    EXPECT_EQ(addr_word(s->addr), addr_word(addr(0, 0x85, 0xFD, 0)));
    EXPECT_EQ(addr_word(line->session_addr), addr_word(addr(0, 5, 0x7D, 0)));
    EXPECT_EQ(addr_word(line->src_addr), addr_word(addr(0, 5, 0x7D, 0)));
    EXPECT_EQ(addr_word(a.local_addr), addr_word(addr(0, 5, 0x7D, 0)));
    // The wildcard is 127 in this form, the largest value that fits in seven bits, where the other
    // tests expect 255.
    EXPECT_EQ(addr_word(line->dest_addr), addr_word(addr(127, 3, 3, 0)));

    // Module address in the 7-bit form, carried with type 8.
    auto sent = dev().pop_sent();
    ASSERT_TRUE(sent);
    // The module address {1, 1, 3, 0} goes out as {0x81, 0x81, 0x83, 0}: bit 7 is added to each
    // nonzero byte and the zero stays.
    Bytes cmd = ScriptedDevice::command(
        10, 2, {ScriptedDevice::tag_u32(3, 1), ScriptedDevice::tag(4, 0x08, {0x81, 0x81, 0x83, 0})});
    // Only what follows the first 11 bytes is compared, so this check covers the command and not
    // what precedes it.
    Bytes body(sent->bytes.begin() + 11, sent->bytes.end());
    EXPECT_EQ(body, cmd);
    detach(line);
}

// Mode 1 opens the session for receiving and mode 2 for sending. The destination is given with
// channel 0 and comes out as channel 1 with the wildcard facility.
TEST_F(LineAttachTest, VirtualModuleSessionsAreNotAssociated)
{
    struct ModeCase {
        uint32_t mode, option;
    };
    for (ModeCase c : {ModeCase{1, TOVK_SESSION_OPT_VM_RECEIVE}, ModeCase{2, TOVK_SESSION_OPT_VM_SEND}}) {
        args_line_admin a = admin();
        a.mode = c.mode;
        a.dest_addr = addr(0, 0, 9, 0);
        a.local_addr = addr(0, 1, 9, 0);
        LINE_STRUCT *line = TovkSessionAttach(&a);
        ASSERT_NE(line, nullptr) << "mode " << c.mode;
        EXPECT_EQ(dev().session(line->session_handle)->options, c.option);
        EXPECT_EQ(addr_word(line->dest_addr), addr_word(addr(255, 1, 9, 0)));
        // The count covers the whole test, so it also shows that the first mode sent no
        // association.
        EXPECT_EQ(dev().request_count(TOVK_ADDRESS_ASSOC), 0u);
        detach(line);
    }
}

TEST_F(LineAttachTest, SessionOptionsAndThresholdsReachTheDriver)
{
    dev().add_address(addr(0, 2, 5, 0));
    args_line_admin a = admin();
    a.dest_addr = addr(0, 2, 5, 0);
    a.reset_on_close = 1;
    a.buf_size = 4096;
    a.vol_mon_lower_thresh = 10;
    a.vol_mon_upper_thresh = 90;
    LINE_STRUCT *line = TovkSessionAttach(&a);
    ASSERT_NE(line, nullptr);
    auto s = dev().session(line->session_handle);
    // An exact comparison: asking for reset on close must not bring in the exclusive option that a
    // line attach sets as well.
    EXPECT_EQ(s->options, TOVK_SESSION_OPT_RESET_ON_CLOSE);
    EXPECT_EQ(s->buf_size, 4096u);
    EXPECT_EQ(s->vol_mon_lower_thresh, 10u);
    EXPECT_EQ(s->vol_mon_upper_thresh, 90u);
    detach(line);
}

// A failed destroy request is reported, but the line is freed and its descriptor closed all the
// same. The caller must therefore not use or detach the line again after such an error.
TEST_F(LineAttachTest, DetachFreesTheLineEvenWhenTheDriverFails)
{
    dev().add_unit(0, kBoard0);
    LINE_STRUCT *line = attach_unit(0);
    ASSERT_NE(line, nullptr);
    dev().fail_next(TOVK_SESSION_DESTROY, EIO);
    // Read after the attach, so the difference counts only what the detach frees: exactly one
    // block.
    uint64_t frees = tovk_mem_free_calls();
    args_line_admin a = admin();
    TovkSessionDetach(line, &a);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_DRV_IOCTL_ERR));
    EXPECT_EQ(tovk_mem_free_calls() - frees, 1u);
    EXPECT_EQ(dev().open_descriptors(), 0);
}

TEST_F(LineAttachTest, DetachRefusesAsyncContextAndNullLine)
{
    dev().add_unit(0, kBoard0);
    LINE_STRUCT *line = attach_unit(0);
    ASSERT_NE(line, nullptr);
    args_line_admin a = admin();
    a.async_lp = line;
    TovkSessionDetach(line, &a);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR));
    // A refused detach changes nothing: the descriptor is still open, and the line can be detached
    // properly at the end.
    EXPECT_EQ(dev().open_descriptors(), 1);

    // Fresh arguments drop async_lp, which would otherwise be refused again, and clear the earlier
    // result.
    a = admin();
    TovkSessionDetach(nullptr, &a);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER));
    detach(line);
}

// Eight units sit on channels 2 to 9 of module 3, all attached at the same time.
TEST_F(LineAttachTest, ManyLinesGetDistinctSessions)
{
    std::vector<LINE_STRUCT *> lines;
    for (int u = 0; u < 8; ++u) {
        dev().add_unit(u, addr(0, uint8_t(2 + u), 3, 0));
        lines.push_back(attach_unit(u));
    }
    std::set<uint32_t> handles;
    for (LINE_STRUCT *l : lines)
        handles.insert(l->session_handle);
    // A set drops duplicates, so its size equals the number of lines only when no two of them
    // share a handle.
    EXPECT_EQ(handles.size(), lines.size());
    for (LINE_STRUCT *l : lines)
        detach(l);
    EXPECT_EQ(dev().open_descriptors(), 0);
}

} // namespace
} // namespace pyrn::testing
