// Switching the driver's history off and on from user space: a disabled
// history records nothing, and a clear switches recording on again.
#include "ubrent_fixture.h"

namespace ubrent_test {
namespace {

constexpr int kDev = 110;

TEST_F(UbrentTest, DisableThenClearRecordsAgain)
{
    auto add = [this](const char *text) {
        std::string t(text);
        gethistory_buf h{};
        h.history = &t[0];
        h.historysize = uint32_t(t.size() + 1);
        EXPECT_EQ(Ioctl(kDev, TOVK_ADDUSERHISTORY, &h), 0);
    };
    kerndep_user_thread_caps_set(1u << KERNDEP_CAP_ADMIN);
    add("before disable");
    EXPECT_TRUE(HistoryHas("before disable"));
    EXPECT_EQ(Ioctl(kDev, TOVK_DISABLEHISTORY, nullptr), 0);
    add("while disabled");
    EXPECT_FALSE(HistoryHas("while disabled"));
    gethistory_buf c{};
    EXPECT_EQ(Ioctl(kDev, TOVK_CLEAR_HISTORY, &c), 0);
    EXPECT_FALSE(HistoryHas("before disable")) << "the clear emptied the driver's ring";
    add("after clear");
    EXPECT_TRUE(HistoryHas("after clear"));
    kerndep_user_thread_caps_set(0);
}

}  // namespace
}  // namespace ubrent_test
