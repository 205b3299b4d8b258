// Media negotiation of a line's IP call: the refusals before anything is
// asked of call control, and the argument block of every API version.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tovk_fax.h"
#include "tovk_res.h"
#include "tovk_types.h"

namespace {

// Each test runs TovkNegotiateMedia on a line record whose bytes are zero, so a case sees no line
// state but what it writes. The first test compares the return value and the result block over a
// table of refusals, the second repeats one refusal in byte buffers cut to the older block sizes.
// The API version is a global that the second test changes, so TearDown puts it back even when an
// ASSERT ends the body early.
class MediaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        line.reset(new LINE_STRUCT);
        std::memset(line.get(), 0, sizeof(LINE_STRUCT));
    }
    void TearDown() override { _tovk_api_ver_compiled = ZQ_API_VERSION; }
    std::unique_ptr<LINE_STRUCT> line;
};

TEST_F(MediaTest, RefusalsBeforeCallControlIsAsked)
{
    struct Case {
        int32_t media, line_state;
        int ret;
        uint32_t status, code;
    } cases[] = {
        {1, 1, -1, ZQ_STATUS_ERROR, APIERR_BADPARAMETER},
        {4, 1, -1, ZQ_STATUS_ERROR, APIERR_BADPARAMETER},
        {2, 0, -1, ZQ_STATUS_ERROR, APIERR_NOTCONNECTED},  // an idle line
        {3, 0, -1, ZQ_STATUS_ERROR, APIERR_NOTCONNECTED},
        // a call on a line without call control is no IP call
        {2, 1, 0, ZQ_STATUS_OK, 0},
    };
    for (const Case &c : cases) {
        line->line_state = c.line_state;
        args_media m;
        std::memset(&m, 0, sizeof m);
        m.media_type = c.media;
        EXPECT_EQ(TovkNegotiateMedia(line.get(), &m), c.ret) << c.media << " " << c.line_state;
        EXPECT_EQ(m.res.status, c.status) << c.media << " " << c.line_state;
        EXPECT_EQ(m.res.code, c.code) << c.media << " " << c.line_state;
    }
    // With no block there is nowhere to put a result, so the return value is all there is to
    // check.
    EXPECT_EQ(TovkNegotiateMedia(line.get(), nullptr), -1);
    args_media m{};
    // The table above shows type 2 passing the parameter check, so BADPARAMETER here comes from
    // the null line.
    m.media_type = 2;
    EXPECT_EQ(TovkNegotiateMedia(nullptr, &m), -1);
    EXPECT_EQ(m.res.code, uint32_t(APIERR_BADPARAMETER));
}

TEST_F(MediaTest, OlderApplicationsHaveShorterBlocks)
{
    struct Case {
        uint32_t version;
        size_t size;
    } cases[] = {{104800, 14}, {3406600, 15}, {3706701, 19}};
    for (const Case &c : cases) {
        _tovk_api_ver_compiled = c.version;
        line->line_state = 1;
        // the application's block, then guard bytes it does not own
        std::vector<unsigned char> app(c.size + 8, 0xEE);
        std::memset(app.data(), 0, c.size);
        const int32_t bad_media = 1;
        // Written by byte offset because the buffer is no real args_media; bytes 8 to 11 lie
        // inside even the 14-byte block.
        std::memcpy(app.data() + 8, &bad_media, 4);
        EXPECT_EQ(TovkNegotiateMedia(line.get(), reinterpret_cast<args_media *>(app.data())), -1) << c.version;
        RES res;
        std::memcpy(&res, app.data(), sizeof res);
        EXPECT_EQ(res.status, uint32_t(ZQ_STATUS_ERROR)) << c.version;
        EXPECT_EQ(res.code, uint32_t(APIERR_BADPARAMETER)) << c.version;
        // For version 104800 the buffer is 22 bytes long, and bytes 14 to 21 must still hold 0xEE.
        for (size_t i = c.size; i < app.size(); ++i)
            ASSERT_EQ(app[i], 0xEE) << "version " << c.version << " byte " << i << " was written";
    }
    EXPECT_EQ(args_media_compat_info[2].size, sizeof(args_media)) << "the last layout is the library's own";
}

}  // namespace
