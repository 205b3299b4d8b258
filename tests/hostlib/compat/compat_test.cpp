// Argument compatibility between API versions, result texts and the
// mappings of driver statuses and hangups into RES.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "scripted_device.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "tovk_res.h"

namespace {

// Restores the application's version word around each test.
class CompatTest : public ::testing::Test {
protected:
    // The version word is a process-wide global, so a test that left it changed would alter the
    // conversions in whichever test runs next. Setting it on both sides also covers changes made
    // by tests outside this fixture.
    void SetUp() override { _tovk_api_ver_compiled = ZQ_API_VERSION; }
    void TearDown() override { _tovk_api_ver_compiled = ZQ_API_VERSION; }
};

// Two version words and the expected sign of their order. A word keeps the interface in the two
// digits above the last five and the release in the rest: 2405100 is interface 24, release 5100,
// and 5000 is interface 0, release 5000. The newer words keep a leading 6 that belongs to the
// release, so 604901602 is interface 49, release 600001602.
struct OrderCase {
    uint32_t a, b;
    int sign;
};
class VersionOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(VersionOrder, ByReleaseThenInterface)
{
    const OrderCase c = GetParam();
    const int r = tovk_ver_order(c.a, c.b);
    // Reduces the result to -1, 0 or 1, so the test depends on its sign and not on its size.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
}

// The release is compared first: 2505000 sorts below 2405100 because 5000 is less than 5100,
// although interface 25 is above 24. Comparing the raw numbers would get this pair wrong, and also
// 5000 against 104900.
INSTANTIATE_TEST_SUITE_P(Cases, VersionOrder,
                         ::testing::Values(OrderCase{5000, 104900, 1},       // 5.0 after 4.9 interface 1
                                           OrderCase{104800, 104900, -1},
                                           OrderCase{104900, 5000, -1},
                                           OrderCase{2505000, 2405100, -1},  // release 5000 before 5100
                                           OrderCase{2505200, 2405100, 1},
                                           OrderCase{604901602, 4006703, 1},  // new scheme after old
                                           OrderCase{604801400, 604901602, -1},
                                           OrderCase{3006300, 3006300, 0}));

TEST_F(CompatTest, LibraryWordSplitsIntoInterfaceAndRelease)
{
    EXPECT_EQ(tovk_ver_interface(ZQ_API_VERSION), 49u);
    EXPECT_EQ(tovk_ver_release(ZQ_API_VERSION), 600001602u);
}

struct CheckCase {
    uint32_t app;
    int refused;
};
// The parameter comes in through WithParamInterface because CompatTest already derives from
// ::testing::Test; TestWithParam would add a second Test base.
class VersionCheck : public CompatTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(VersionCheck, AcceptsFromFourEightUpToTheLibrary)
{
    _tovk_api_ver_compiled = GetParam().app;
    EXPECT_EQ(_tovk_version_compare(args_packet_compat_info, nullptr), GetParam().refused);
}

// The lower bound is release 4800 with interface 1. The word 4800 has that release but interface 0
// and is refused, while 5000, also interface 0, passes because its later release decides. At the
// top, one release past the library's own is refused, and so is interface 50 with the library's
// release.
INSTANTIATE_TEST_SUITE_P(Cases, VersionCheck,
                         ::testing::Values(CheckCase{104800, 0}, CheckCase{5000, 0}, CheckCase{ZQ_API_VERSION, 0},
                                           CheckCase{4800, 1},          // 4.8 without an interface
                                           CheckCase{104700, 1},        // 4.7
                                           CheckCase{ZQ_API_VERSION + 1, 1},
                                           CheckCase{5000000 + 600001602u, 1}));  // interface 50

TEST_F(CompatTest, UnsetVersionIsTakenAsTheLibrarysAndAccepted)
{
    // The check replaces the zero in the global itself, so conversions that read the word
    // afterwards see a real version.
    _tovk_api_ver_compiled = 0;
    EXPECT_EQ(_tovk_version_compare(args_packet_compat_info, nullptr), 0);
    EXPECT_EQ(_tovk_api_ver_compiled, ZQ_API_VERSION);
}

// The call result record of the telephony block at offset 8: five strings
// of 128 bytes in the first layout, of 256 bytes from interface 1 4.9 on.
constexpr size_t kTelOld = 850;
// Both blocks share the 8 bytes ahead of the record and the 194 bytes after it (850 - 8 - 648).
// The record goes from 648 to 3023 bytes, and the new block ends in 48 bytes that the old one
// lacks: 8 + 3023 + 194 = 3225, and 3273 - 3225 = 48.
constexpr size_t kTelNew = 3273;

TEST_F(CompatTest, OldStringGrowsAndComesBackTerminated)
{
    _tovk_api_ver_compiled = 104800;
    // The 0xAA fill makes skipped bytes visible: a zero found in local later was written by the
    // conversion and is not left over.
    std::vector<unsigned char> app(kTelOld, 0), local(kTelNew, 0xAA);
    // The strings start at 12, four bytes into the record. The second one is at 12 + 128 = 140 in
    // the old layout and at 12 + 256 = 268 in the new one.
    std::memset(&app[12], 'x', 128);           // first string, full, unterminated
    std::memset(&app[12 + 128], 'y', 5);       // second string
    app[8 + 648] = 0x5C;                       // first byte after the record
    const tovk_compat_entry *entry = nullptr;
    // entry and saved link the two halves of a call: the exit conversion must get the same pair
    // that was passed to the entry conversion, with the same two blocks.
    void *saved[TOVK_EMBP_MAX];
    ASSERT_EQ(do_compat_entry(args_telephone_compat_info, app.data(), local.data(), &entry, saved), 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->size, kTelOld);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&local[12]), 128), std::string(128, 'x'));
    for (size_t i = 12 + 128; i < 12 + 256; ++i)
        ASSERT_EQ(local[i], 0) << "grown string zero-filled at " << i;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&local[12 + 256]), 5), "yyyyy");
    EXPECT_EQ(local[8 + 3023], 0x5C) << "bytes after the record follow it";
    for (size_t i = 8 + 3023 + (kTelOld - 8 - 648); i < kTelNew; ++i)
        ASSERT_EQ(local[i], 0) << "new tail zero-filled at " << i;

    // Fills the whole new string without a terminator, twice what the application can hold. The
    // way back must cut it to 127 characters and put a zero at app[139], and app[140] must still
    // hold the second string's 'y'.
    std::memset(&local[12], 'z', 256);
    do_compat_exit(entry, app.data(), local.data(), saved);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&app[12]), 127), std::string(127, 'z'));
    EXPECT_EQ(app[12 + 127], 0) << "old string ends with a zero byte";
    EXPECT_EQ(app[12 + 128], 'y');
}

struct LayoutCase {
    uint32_t app;
    uint32_t size;  // 0: no conversion
};
class TelephoneLayout : public CompatTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(TelephoneLayout, PicksTheLayoutTheApplicationWasBuiltWith)
{
    _tovk_api_ver_compiled = GetParam().app;
    std::vector<unsigned char> app(kTelNew, 0), local(kTelNew, 0);
    const tovk_compat_entry *entry = nullptr;
    void *saved[TOVK_EMBP_MAX];
    ASSERT_EQ(do_compat_entry(args_telephone_compat_info, app.data(), local.data(), &entry, saved), 0);
    // A null entry after a successful return means that the application already uses the current
    // layout.
    if (GetParam().size == 0) {
        EXPECT_EQ(entry, nullptr);
        return;
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->size, GetParam().size);
}

// A layout serves the versions from its own word up to the next one's, in version order and not in
// numeric order. So 3106400 falls back to the 2977 bytes of 6.3, and 604801399 still gets 3013
// bytes, one release before the current layout begins.
INSTANTIATE_TEST_SUITE_P(Cases, TelephoneLayout,
                         ::testing::Values(LayoutCase{3006300, 2977},      // built against 6.3
                                           LayoutCase{3106400, 2977},      // between two layouts
                                           LayoutCase{104900, 1490},
                                           LayoutCase{5000, 1490},         // 5.0 sorts after 4.9
                                           LayoutCase{604801399, 3013},    // just below the last
                                           LayoutCase{604801400, 0},       // the current layout
                                           LayoutCase{ZQ_API_VERSION, 0}));

TEST_F(CompatTest, BelowTheFirstLayoutIsRefused)
{
    // The table begins at 104900, so 104800 has no earlier layout to fall back on. The row of
    // zeros ends the list. A null table is refused with the same -1.
    static const tovk_compat_entry table[] = {{104900, 8, nullptr, nullptr}, {ZQ_API_VERSION, 12, nullptr, nullptr},
                                              {0, 0, nullptr, nullptr}};
    _tovk_api_ver_compiled = 104800;
    unsigned char app[12] = {}, local[12] = {};
    const tovk_compat_entry *entry;
    void *saved[TOVK_EMBP_MAX];
    EXPECT_EQ(do_compat_entry(table, app, local, &entry, saved), -1);
    EXPECT_EQ(do_compat_entry(nullptr, app, local, &entry, saved), -1);
}

TEST_F(CompatTest, LineAdminBeforeInterface25KeepsItsOwn221Bytes)
{
    // Interface 24 selects the short layout. The buffer has the size of the current structure so
    // that the bytes from 221 on can act as a guard; in an old application they would be unrelated
    // memory.
    _tovk_api_ver_compiled = 2405000;
    unsigned char app[sizeof(args_line_admin)];
    std::memset(app, 0x11, sizeof(app));
    std::memset(app + 221, 0xEE, sizeof(app) - 221);  // not the application's
    args_line_admin local;
    // Without the conversion clearing it, mode would read 0x77777777.
    std::memset(&local, 0x77, sizeof(local));
    const tovk_compat_entry *entry = nullptr;
    void *saved[TOVK_EMBP_MAX];
    ASSERT_EQ(do_compat_entry(args_line_admin_compat_info, app, &local, &entry, saved), 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(local.mode, 0u) << "the mode that old applications lack reads as 0";
    EXPECT_EQ(local.unit, 0x11111111);
    // The status must reach the application, where app[0] is its low byte on a little-endian
    // machine. The new mode has no place in the 221 bytes, so copying it back would damage the
    // 0xEE guard.
    local.res.status = 2;
    local.mode = 0x12345678;
    do_compat_exit(entry, app, &local, saved);
    EXPECT_EQ(app[0], 2);
    for (size_t i = 221; i < sizeof(app); ++i)
        EXPECT_EQ(app[i], 0xEE) << "byte " << i << " lies past the application's structure";
}

// A family with an array of records reached through a pointer, whose
// elements grew from 12 to 16 bytes (the last field from 4 to 8).
struct Holder {
    RES res;
    uint32_t count;
    void *fields;
};
// Tells the conversion how many elements the pointer leads to. The block arrives as an untyped
// pointer, and copying it out with memcpy avoids relying on its alignment.
uint32_t holder_count(const void *s)
{
    Holder h;
    std::memcpy(&h, s, sizeof(h));
    return h.count;
}
// The old and the new list describe the same pointer at the same offset and differ in the element
// size alone. A row of zeros ends each of them.
const tovk_emb_ptr kOldPtrs[] = {{offsetof(Holder, fields), 12, TOVK_EMBP_IN | TOVK_EMBP_OUT, holder_count, nullptr},
                                 {0, 0, 0, nullptr, nullptr}};
const tovk_emb_ptr kNewPtrs[] = {{offsetof(Holder, fields), 16, TOVK_EMBP_IN | TOVK_EMBP_OUT, holder_count, nullptr},
                                 {0, 0, 0, nullptr, nullptr}};
// The block has the same size in both layouts, so what tells them apart is the list of embedded
// pointers. The 3506700 row is the current layout and thus the target of the conversion.
const tovk_compat_entry kHolderTable[] = {{104800, sizeof(Holder), nullptr, kOldPtrs},
                                          {3506700, sizeof(Holder), nullptr, kNewPtrs},
                                          {0, 0, nullptr, nullptr}};

TEST_F(CompatTest, PointedToArraysAreConvertedBothWays)
{
    _tovk_api_ver_compiled = 104800;
    unsigned char old_fields[3][12];
    for (int i = 0; i < 3; ++i)
        std::memset(old_fields[i], 0x30 + i, 12);
    Holder app{{0, 0}, 3, old_fields}, local{};
    const tovk_compat_entry *entry = nullptr;
    void *saved[TOVK_EMBP_MAX];
    ASSERT_EQ(do_compat_entry(kHolderTable, &app, &local, &entry, saved), 0);
    ASSERT_NE(entry, nullptr);
    // The operation must get a temporary: three elements of 16 bytes take 48 bytes, while
    // old_fields has 36.
    ASSERT_NE(local.fields, static_cast<void *>(old_fields));
    // Element 1 starts at 16 in the temporary but at 12 in old_fields. Bytes 16 to 27 hold its old
    // contents, and 28 to 31 are the growth.
    auto *conv = static_cast<unsigned char *>(local.fields);
    EXPECT_EQ(conv[16 + 11], 0x31);
    EXPECT_EQ(conv[16 + 12], 0) << "grown element zero-filled";
    conv[16 + 0] = 0x99;
    do_compat_exit(entry, &app, &local, saved);
    // The application's block must keep its own pointer and not receive the temporary's. The null
    // left in local.fields means that the temporary can no longer be reached through it.
    EXPECT_EQ(app.fields, static_cast<void *>(old_fields));
    EXPECT_EQ(old_fields[1][0], 0x99);
    EXPECT_EQ(old_fields[2][0], 0x32);
    EXPECT_EQ(local.fields, nullptr);
}

TEST_F(CompatTest, HugeElementCountFailsInsteadOfWrapping)
{
    _tovk_api_ver_compiled = 104800;
    unsigned char one[12] = {};
    // In 32 bits, 0xFFFFFFFF elements of 16 bytes would wrap to 0xFFFFFFF0 bytes, and the array
    // behind the pointer holds one element. The count must be refused and not turned into a size.
    Holder app{{0, 0}, 0xFFFFFFFFu, one}, local{};
    const tovk_compat_entry *entry = nullptr;
    void *saved[TOVK_EMBP_MAX];
    EXPECT_EQ(do_compat_entry(kHolderTable, &app, &local, &entry, saved), -1);
    // kOldPtrs marks the array TOVK_EMBP_IN, and an array to be read needs at least one element.
    app.count = 0;
    EXPECT_EQ(do_compat_entry(kHolderTable, &app, &local, &entry, saved), -1) << "count 0 is refused";
}

TEST_F(CompatTest, PublicOperationRefusesALaterApplication)
{
    // Adding 100000 raises the interface by one and leaves the release alone, so the refusal rests
    // on the interface.
    _tovk_api_ver_compiled = ZQ_API_VERSION + 100000;  // interface 50
    unsigned char buf[64] = {};
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.tag_ptr = buf;
    a.tag_id = 5;
    EXPECT_EQ(TovkFormTag(&a), -1);
    EXPECT_EQ(a.res.status, 2u);
    EXPECT_EQ(a.res.code, static_cast<uint32_t>(APIERR_VERSION));
    EXPECT_EQ(buf[0], 0) << "the implementation is not called";
}

// ---- Result texts ------------------------------------------------------------

struct TextCase {
    uint32_t status, code;
    bool with_line;
    const char *name;
    const char *message;
};
class ErrorText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ErrorText, NameAndMessage)
{
    const TextCase c = GetParam();
    auto line = std::make_unique<LINE_STRUCT>();
    std::memset(line.get(), 0, sizeof(LINE_STRUCT));
    // Distinct values show which field a text used: 255 appears as 0xFF for code 500, 3 as the
    // overrun count for 501, and 12 in parentheses for codes 26 and 37.
    line->Last_error_value = 255;
    line->intr_overrun = 3;
    line->err_context = 5;
    line->err_value = 12;
    RES res{c.status, c.code};
    char buf[300];
    // With a null line these details are missing and the text must manage without them, as in the
    // second row for code 500.
    TovkErrorMessage(c.with_line ? line.get() : nullptr, &res, buf, sizeof(buf));
    EXPECT_STREQ(buf, c.name);
    // One buffer returns two strings, the name at its start and the message at
    // TOVK_ERRMSG_NAME_LEN.
    EXPECT_STREQ(buf + TOVK_ERRMSG_NAME_LEN, c.message);
}

// The status selects the wording around a code: 301 under status 0 reads as final call progress,
// 303 under status 11 as a transfer. A code without a name falls back to the status name and the
// number, as with 38, and an unknown status such as 42 puts both numbers into the name and the
// message.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorText,
    ::testing::Values(
        TextCase{0, 0, false, "ZQ_STATUS_OK", "ZQ_STATUS_OK"},
        TextCase{0, 301, false, "FCP_BUSY1", "Final call progress: Normal busy."},
        TextCase{0, 352, false, "WAIT_FOR_CALL_OK", "Wait for call: Ring detected."},
        TextCase{2, 5, false, "APIERR_BADPARAMETER", "Misc error: Invalid parameter given."},
        TextCase{2, 38, false, "ZQ_STATUS_ERROR: 38", "ZQ_STATUS_ERROR: 38"},
        TextCase{2, 26, true, "APIERR_FIRMWARE_ERR_DETECTED",
                 "Firmware detected an error: Flash update done, but system reboot required (12)."},
        TextCase{2, 37, true, "APIERR_CALL_CONTROL", "Call control error: Unknown (12)."},
        TextCase{3, 262, false, "ZQ_STATUS_ERROR_DIAL: 262", "ZQ_STATUS_ERROR_DIAL: 262"},
        TextCase{4, 2, false, "HNG_ABORT (2)", "Hangup: Call aborted. (2)"},
        TextCase{4, 500, true, "HNG_ERROR_INTERRUPT (500)", "Hangup: Error interrupt (500) 0xFF received: Firmware panic."},
        TextCase{4, 500, false, "HNG_ERROR_INTERRUPT (500)", "Hangup: Error interrupt received. (500)"},
        TextCase{4, 501, true, "HNG_INTERRUPT_OVERRUN (501)", "Hangup: Interrupt overrun 3 occurred. (501)"},
        TextCase{4, 505, false, "HNG_MAX_TIMEOUT (505)", "Hangup: Maximum timeout exceeded. (505)"},
        TextCase{6, 1, false, "ZQ_STATUS_TIMEOUT 1", "Timeout from silence timeout"},
        TextCase{11, 303, false, "FCP_ROBUSY", "Transfer: Reorder busy."},
        TextCase{42, 7, false, "ZQ_STATUS_ ? 42,7", "ZQ_STATUS_ ? 42,7"}));

TEST(ErrorTextBound, NeverWritesPastTheCallersBuffer)
{
    auto line = std::make_unique<LINE_STRUCT>();
    std::memset(line.get(), 0, sizeof(LINE_STRUCT));
    line->Last_error_value = 255;
    const RES cases[] = {{4, 500}, {2, 10}, {2, 38}, {0, 309}};
    for (const RES &res : cases) {
        // Size 1 has room for the terminator alone, and 20 is too short for the 25 characters of
        // HNG_ERROR_INTERRUPT (500), so the text must be cut and still end in a zero.
        for (size_t size : {size_t(1), size_t(20), size_t(31), size_t(32), size_t(50)}) {
            // The 16 extra bytes are a guard behind the size that the function is told.
            std::vector<char> buf(size + 16, '#');
            TovkErrorMessage(line.get(), &res, buf.data(), size);
            for (size_t i = size; i < buf.size(); ++i)
                ASSERT_EQ(buf[i], '#') << "status " << res.status << " size " << size << " byte " << i;
            // The terminator must lie inside the given size and, in larger buffers, within the
            // first 31 bytes, which belong to the name.
            ASSERT_EQ(std::memchr(buf.data(), 0, std::min<size_t>(size, 31)) != nullptr, true);
        }
    }
}

// ---- Driver status and hangup mappings ----------------------------------------

struct StsCase {
    uint32_t sts, code;
};
class GdiStsMapping : public ::testing::TestWithParam<StsCase> {};

TEST_P(GdiStsMapping, IntoApiErr)
{
    RES res{0, 0};
    // The return value 1 says that res was filled in.
    EXPECT_EQ(_tovk_set_res_gdi_sts_int(&res, GetParam().sts), 1);
    EXPECT_EQ(res.status, 2u);
    EXPECT_EQ(res.code, GetParam().code) << _tovk_gdi_sts_err_name(GetParam().sts);
}

// Several driver statuses can share a code: 12, 39 and 43 all become 5, APIERR_BADPARAMETER. A
// number without a mapping of its own, such as 1000, becomes 11, so an unfamiliar driver error is
// still reported.
INSTANTIATE_TEST_SUITE_P(Table, GdiStsMapping,
                         ::testing::Values(StsCase{6, 18}, StsCase{10, 18}, StsCase{7, 13}, StsCase{12, 5},
                                           StsCase{39, 5}, StsCase{43, 5}, StsCase{14, 6}, StsCase{42, 6},
                                           StsCase{19, 31}, StsCase{21, 19}, StsCase{52, 19}, StsCase{22, 9},
                                           StsCase{40, 9}, StsCase{34, 28}, StsCase{1, 11}, StsCase{8, 11},
                                           StsCase{59, 11}, StsCase{1000, 11}));

TEST(GdiStsMappingOk, LeavesResAlone)
{
    // The preset status 6 shows that driver status 0 keeps an earlier result; the return value 0
    // tells the caller that nothing was set.
    RES res{6, 1};
    EXPECT_EQ(_tovk_set_res_gdi_sts_int(&res, 0), 0);
    EXPECT_EQ(res.status, 6u);
}

TEST(GdiStsName, KnownAndUnknownPerThread)
{
    EXPECT_STREQ(_tovk_gdi_sts_err_name(0), "GDI_STS_OK");
    EXPECT_STREQ(_tovk_gdi_sts_err_name(58), "GDI_STS_INTR_WIN_ALERT");
    // 59 has no fixed name, so its text is built at run time in storage that must outlive the
    // call. The pointer stays in use while the other thread builds its own text.
    const char *mine = _tovk_gdi_sts_err_name(59);
    EXPECT_STREQ(mine, "GDI_STS_? 59");
    std::string other;
    // Copies the text inside the thread, because storage that belongs to a thread ends with it.
    std::thread t([&] { other = _tovk_gdi_sts_err_name(4711); });
    t.join();
    EXPECT_EQ(other, "GDI_STS_? 4711");
    EXPECT_STREQ(mine, "GDI_STS_? 59") << "another thread's name does not overwrite ours";
}

struct HangupCase {
    int32_t disconnect;
    uint32_t no_hangup;
    int reported;
    uint64_t rs_bits;
};
class HangupMapping : public ::testing::TestWithParam<HangupCase> {};

TEST_P(HangupMapping, ReportsByCodeAndFlag)
{
    auto line = std::make_unique<LINE_STRUCT>();
    std::memset(line.get(), 0, sizeof(LINE_STRUCT));
    line->Disconnect = GetParam().disconnect;
    RES res{0, 0};
    EXPECT_EQ(_tovk_set_res_hangup_int(line.get(), GetParam().no_hangup, &res), GetParam().reported);
    if (GetParam().reported) {
        EXPECT_EQ(res.status, 4u);
        EXPECT_EQ(res.code, static_cast<uint32_t>(GetParam().disconnect));
        // Reporting consumes the code, so the next call does not report the same hangup again.
        EXPECT_EQ(line->Disconnect, 0);
    } else {
        EXPECT_EQ(res.status, 0u);
    }
    EXPECT_EQ(line->Reset_status, GetParam().rs_bits);
}

// The flag suppresses an ordinary hangup: 3 is reported with no_hangup 0 but not with 1. Codes 500
// and 505 are reported even with the flag set. 500 and 501 also leave TOVK_RS_HANGUP_500 in
// Reset_status, while 505 leaves no bit.
INSTANTIATE_TEST_SUITE_P(Cases, HangupMapping,
                         ::testing::Values(HangupCase{3, 1, 0, 0}, HangupCase{3, 0, 1, 0}, HangupCase{0, 0, 0, 0},
                                           HangupCase{500, 1, 1, TOVK_RS_HANGUP_500},
                                           HangupCase{501, 0, 1, TOVK_RS_HANGUP_500},
                                           HangupCase{505, 1, 1, 0}));

TEST(HangupMappingAlert, AlertComesFirst)
{
    auto line = std::make_unique<LINE_STRUCT>();
    std::memset(line.get(), 0, sizeof(LINE_STRUCT));
    // A hangup and an alert are pending together. The alert gives status 7 where the hangup would
    // give 4 with code 900, and line_state takes the 3 from Alert_state.
    line->Disconnect = 900;
    line->Send_alert = 7;
    line->Alert_state = 3;
    RES res{0, 0};
    EXPECT_EQ(_tovk_set_res_hangup_int(line.get(), 0, &res), 1);
    EXPECT_EQ(res.status, 7u);
    EXPECT_EQ(res.code, 7u);
    EXPECT_EQ(line->line_state, 3);
    EXPECT_EQ(line->Reset_status, TOVK_RS_ALERT_REPORTED);
}

}  // namespace

namespace {

// An application built before interface 25 passes a 221-byte block to the
// line operations: the library neither reads nor writes past it.
TEST(CompatLineOps, OldApplicationAttachesWithItsOwnLayout)
{
    pyrn::testing::ScriptedDevice &dev = pyrn::testing::ScriptedDevice::instance();
    // The scripted device must be in place before the attach and remain until the detach is done.
    dev.install();
    dev.add_unit(0, m_tovk_addr{0, 2, 3, 0});
    _tovk_pkt_version = 1;
    _tovk_api_ver_compiled = 2405000;
    unsigned char block[sizeof(args_line_admin)];
    std::memset(block, 0, sizeof(block));
    std::memset(block + 221, 0xEE, sizeof(block) - 221);
    const int32_t unit = 0;
    // The unit follows the 8 bytes of RES. It is written by offset because the block has the old
    // layout and is not a current args_line_admin.
    std::memcpy(block + 8, &unit, 4);
    LINE_STRUCT *line = TovkLineAttach(reinterpret_cast<args_line_admin *>(block));
    RES res;
    std::memcpy(&res, block, sizeof(res));
    // A failed check here must not end the test early: there is no fixture, so the version word
    // and the device are put back by hand at the end.
    EXPECT_NE(line, nullptr) << res.status << "," << res.code;
    for (size_t i = 221; i < sizeof(block); ++i)
        EXPECT_EQ(block[i], 0xEE) << "byte " << i;
    if (line != nullptr) {
        // Clears the application's own 221 bytes for reuse. The old version word is still set, so
        // the detach sees the same short layout as the attach.
        std::memset(block, 0, 221);
        TovkSessionDetach(line, reinterpret_cast<args_line_admin *>(block));
    }
    _tovk_api_ver_compiled = ZQ_API_VERSION;
    dev.uninstall();
}

}  // namespace
