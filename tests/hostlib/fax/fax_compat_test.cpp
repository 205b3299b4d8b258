// The fax argument block of older applications converted into the current
// layout and back: the embedded fax result record and the optional TIFF
// fields of a received page.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tovk_fax.h"
#include "tovk_os.h"

namespace {

// memcpy is used because the offsets need not be aligned for the value's type.
void put16(unsigned char *p, size_t off, uint16_t v) { std::memcpy(p + off, &v, 2); }
void put32(unsigned char *p, size_t off, uint32_t v) { std::memcpy(p + off, &v, 4); }

// The compiled API version is a global that selects the layout to convert from. Each test sets its
// own or leaves the current one, so it is restored afterwards.
class FaxCompat : public ::testing::Test {
protected:
    void TearDown() override { _tovk_api_ver_compiled = ZQ_API_VERSION; }
};

// Writes a field of an old layout at its byte offset, such as a pointer at 581. The caller keeps
// off + sizeof(T) within the vector.
template <typename T>
void put(std::vector<unsigned char> &b, size_t off, T v)
{
    std::memcpy(b.data() + off, &v, sizeof(v));
}
template <typename T>
T get(const std::vector<unsigned char> &b, size_t off)
{
    T v;
    std::memcpy(&v, b.data() + off, sizeof(v));
    return v;
}

TEST_F(FaxCompat, FourEightBlockWithTiffFieldsOfTwelveBytes)
{
    _tovk_api_ver_compiled = 104800;
    // API 4.8: a 53-byte record, so every later field sits 128 bytes lower.
    std::vector<unsigned char> app(661, 0);
    put<uint32_t>(app, 32, 3);               // num_pages
    std::memcpy(&app[40], "REMOTE", 7);      // remote_id
    put<int32_t>(app, 553 - 128, 90);        // oa_flag
    // The old TIFF field takes 12 bytes: tag at 0, type at 2, count at 4, value at 8.
    unsigned char fields[2][12] = {};
    for (int i = 0; i < 2; ++i) {
        put16(fields[i], 0, uint16_t(700 + i));
        put16(fields[i], 2, 4);              // LONG
        put32(fields[i], 4, 1);
        put32(fields[i], 8, 0xA0B0C0D0u + i);
    }
    // 581 and 589 are already offsets of the 4.8 layout: the 8-byte pointer ends where the count
    // begins, and xmit_mode follows at 593.
    put<void *>(app, 581, fields);
    put<uint32_t>(app, 589, 2);
    put<uint32_t>(app, 721 - 128, 1);        // xmit_mode

    args_fax local;
    // A nonzero fill, so that a field reading 0 afterwards was cleared by the conversion.
    std::memset(&local, 0x77, sizeof(local));
    const tovk_compat_entry *entry = nullptr;
    void *saved[TOVK_EMBP_MAX];
    ASSERT_EQ(do_compat_entry(args_fax_compat_info, app.data(), &local, &entry, saved), 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->size, 661u);
    EXPECT_EQ(local.fax_res.num_pages, 3u);
    EXPECT_STREQ(local.fax_res.remote_id, "REMOTE");
    EXPECT_EQ(local.fax_res.ffom, 0u) << "fields the old record lacks read 0";
    EXPECT_EQ(local.fax_res.clock_skew, 0);
    EXPECT_EQ(local.oa_flag, 90);
    EXPECT_EQ(local.xmit_mode, 1u);
    EXPECT_EQ(local.line_compression, 0) << "fields added after 4.8 read 0";
    ASSERT_EQ(local.num_opt_tags, 2u);
    // The widened fields live in an array of their own; the exit conversion must put the
    // application's pointer back.
    ASSERT_NE(static_cast<void *>(local.opt_tags), static_cast<void *>(fields));
    EXPECT_EQ(local.opt_tags[1].tag, 701);
    EXPECT_EQ(local.opt_tags[1].value, 0xA0B0C0D1u) << "the 4-byte value widened";

    local.fax_res.num_pages = 4;
    local.fax_res.termination_phase = 5;  // past the old record: dropped
    local.fax_res.bad_pages = 1;
    // Exit uses the entry and saved pointers filled in by do_compat_entry, so both must be kept
    // between the two calls.
    do_compat_exit(entry, app.data(), &local, saved);
    EXPECT_EQ(get<uint32_t>(app, 32), 4u);
    EXPECT_EQ(get<uint32_t>(app, 36), 1u);
    EXPECT_EQ(get<void *>(app, 581), static_cast<void *>(fields));
    EXPECT_EQ(get<int32_t>(app, 553 - 128), 90);
    EXPECT_EQ(get<uint32_t>(app, 721 - 128), 1u);
}

TEST_F(FaxCompat, SixThreeApplicationSeesTheFigureOfMeritInIts177ByteRecord)
{
    _tovk_api_ver_compiled = 2906300;
    // 0xEE marks bytes the conversion must leave alone. The tag pointer at 705 and count at 713
    // are zeroed, or the fill would be taken for a field list.
    std::vector<unsigned char> app(785, 0xEE);
    put<uint32_t>(app, 713, 0);
    put<void *>(app, 705, nullptr);
    args_fax local;
    std::memset(&local, 0, sizeof(local));
    const tovk_compat_entry *entry = nullptr;
    void *saved[TOVK_EMBP_MAX];
    ASSERT_EQ(do_compat_entry(args_fax_compat_info, app.data(), &local, &entry, saved), 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(local.fax_res.clock_skew, 0) << "the 6.3 record has no clock skew";
    local.fax_res.ffom = 7;
    local.fax_res.clock_skew = -9;
    do_compat_exit(entry, app.data(), &local, saved);
    EXPECT_EQ(get<uint32_t>(app, 32 + 57), 7u);
    // The record covers bytes 32 to 208, so 209 is the first byte a four-byte clock skew would
    // have hit.
    EXPECT_EQ(app[32 + 177], 0xEE) << "the field after the record is not overwritten by the clock skew";
}

TEST_F(FaxCompat, LaterApplicationIsRefused)
{
    // Any version above the current one has no known layout, so the entry conversion fails.
    _tovk_api_ver_compiled = ZQ_API_VERSION + 100000;
    args_fax app{};
    args_fax local{};
    const tovk_compat_entry *entry = nullptr;
    void *saved[TOVK_EMBP_MAX];
    EXPECT_EQ(do_compat_entry(args_fax_compat_info, &app, &local, &entry, saved), -1);
}

TEST_F(FaxCompat, CountFunctionsReadTheirLayoutsCount)
{
    std::vector<unsigned char> b(849, 0);
    // Distinct values show which offset was read. The count moves from 589 to 713 as the record
    // grows from 53 to 177 bytes, then to 717, which the 6.4 and 6.7 layouts share.
    put<uint32_t>(b, 589, 5);
    put<uint32_t>(b, 713, 6);
    put<uint32_t>(b, 717, 7);
    EXPECT_EQ(args_fax_48_func(b.data()), 5u);
    EXPECT_EQ(args_fax_63_func(b.data()), 6u);
    EXPECT_EQ(args_fax_64_func(b.data()), 7u);
    EXPECT_EQ(args_fax_67_func(b.data()), 7u);
}

}  // namespace
