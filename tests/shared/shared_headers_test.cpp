/*
 * Checks that C and C++ see the same record sizes and that the request and status codes of
 * varnel_ioctl.h keep their numbers. The header's lists are expanded into tables of names and
 * codes, so each code can be compared with its position and a failure can name its row.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "varnel_ioctl.h"

// Answered by a C source, since sizeof here gives only the C++ compiler's view.
extern "C" unsigned shared_headers_c_send_rcv_size(void);
extern "C" unsigned shared_headers_c_mod_info_size(void);
extern "C" unsigned shared_headers_c_status_count(void);

TEST(SharedHeaders, CAndCxxAgreeOnLayouts)
{
    EXPECT_EQ(shared_headers_c_send_rcv_size(), sizeof(tovk_send_rcv));
    EXPECT_EQ(shared_headers_c_mod_info_size(), sizeof(tovk_mod_info));
    EXPECT_EQ(shared_headers_c_status_count(), 60u);
}

struct Row { const char *name; unsigned code; int rec; };
#define ROW(name, code, rec) {#name, code, rec},
static const Row kRequests[] = {TOVK_IOCTL_LIST(ROW)};
#undef ROW

TEST(SharedHeaders, RequestCodesAreDenseAndNamed)
{
    ASSERT_EQ(std::size(kRequests), size_t(TOVK_IOCTL_COUNT));
    for (size_t i = 0; i < std::size(kRequests); ++i) {
        // Order matters: row 12 must be 0x460C, so a gap, duplicate or moved row fails.
        EXPECT_EQ(kRequests[i].code, 0x4600u + i) << kRequests[i].name;
        EXPECT_EQ(kRequests[i].code >> 8, 0x46u);
    }
    // Pins names to numbers; two names swapped in the list would pass the loop.
    EXPECT_EQ(TOVK_MSG_SEND, 0x460C);
    EXPECT_EQ(TOVK_DISABLEHISTORY, 0x4621);
    // The requests without a record: the three refused ones, reinit and
    // disable-history.
    std::set<std::string> none;
    for (const Row &r : kRequests)
        if (!r.rec) none.insert(r.name);
    EXPECT_EQ(none, (std::set<std::string>{"TOVK_DEBUG", "TOVK_ALLOW_UNLOAD",
                                           "TOVK_PARAMS_RECONFIG", "TOVK_DRIVER_REINIT",
                                           "TOVK_DISABLEHISTORY"}));
}

struct Sts { const char *name; unsigned code; };
#define STS(name, code) {#name, code},
static const Sts kStatus[] = {GDI_STS_LIST(STS)};
#undef STS

TEST(SharedHeaders, StatusCodesRunZeroToFiftyNine)
{
    ASSERT_EQ(std::size(kStatus), 60u);
    for (size_t i = 0; i < std::size(kStatus); ++i) {
        EXPECT_EQ(kStatus[i].code, i);
        EXPECT_EQ(std::strncmp(kStatus[i].name, "GDI_STS_", 8), 0);
    }
    // A code can index the table only because codes equal positions.
    EXPECT_STREQ(kStatus[GDI_STS_SIZE].name, "GDI_STS_SIZE");
    EXPECT_EQ(GDI_STS_TIMEOUT, 34);
    EXPECT_EQ(GDI_STS_NOT_SUPPORTED, 53);
}
