// Filters, settings and the application record.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qelt_filter.h"

namespace {

// Records each callback as a key and value pair so that tests can check both how many calls came
// and what they carried. Fn gets the log back through ctx, so ctx must point to a CallbackLog that
// is still alive whenever a callback can fire.
struct CallbackLog {
  static void Fn(QeltSettingKey key, int value, void *ctx) {
    static_cast<CallbackLog *>(ctx)->calls.emplace_back(key, value);
  }
  std::vector<std::pair<QeltSettingKey, int>> calls;
};

// Call-control style filter: exclusive levels 0 "None" to 4 "Verbose".
std::unique_ptr<CFilter> MakeLevels(CallbackLog *log) {
  // With a null log the filter gets no callback at all, since Fn would write through a null ctx.
  auto f = std::make_unique<CFilter>("API", "CC", QELT_SETTING_EXCLUSIVE, 0,
                                     log ? &CallbackLog::Fn : nullptr, log);
  const char *names[] = {"None", "Error", "Warning", "Info", "Verbose"};
  // Key 0 alone starts at 1, so the filter begins at "None". The key is also the level's rank,
  // which the interest checks compare.
  for (QeltSettingKey k = 0; k < 5; ++k) f->AddSetting(k, CSetting(names[k], k == 0 ? 1 : 0));
  return f;
}

struct NameCase {
  size_t length;
  int expected;
};

class QeltNameLength : public ::testing::TestWithParam<NameCase> {};

// Runs one length through the four setters, which share their limits but not all of their error
// codes.
TEST_P(QeltNameLength, SetNameOfSettingFilterAndApp) {
  const std::string name(GetParam().length, 'n');
  CSetting s("x", 0);
  CFilter f("x", "g", QELT_SETTING_MULTI, 0, nullptr, nullptr);
  CLogApp app;
  EXPECT_EQ(s.SetName(name.c_str()), GetParam().expected);
  EXPECT_EQ(f.SetName(name.c_str()), GetParam().expected);
  // An empty group gives -20 where an empty name gives -3; success and too long are reported
  // alike.
  EXPECT_EQ(f.SetGroup(name.c_str()), GetParam().expected == -3 ? -20 : GetParam().expected);
  EXPECT_EQ(app.SetName(name.c_str()), GetParam().expected);
}

// 49 is the longest length accepted and 50 the first refused, so these two cases pin the limit.
INSTANTIATE_TEST_SUITE_P(Bounds, QeltNameLength,
                         ::testing::Values(NameCase{0, -3}, NameCase{1, 0}, NameCase{49, 0},
                                           NameCase{50, -4}, NameCase{60, -4}));

// Unlike SetName, which refuses 60 characters with -4, the constructor cuts them to 49. A null
// pointer selects the default text, while an empty string stays empty.
TEST(QeltFilter, ConstructionCutsAndDefaultsNames) {
  const std::string long_name(60, 'a');
  CFilter f(long_name.c_str(), nullptr, QELT_SETTING_MULTI, 0, nullptr, nullptr);
  EXPECT_EQ(std::string(f.Name()), std::string(49, 'a'));
  EXPECT_STREQ(f.Group(), "DefaultFilterGroup");
  CFilter empty("", "", QELT_SETTING_MULTI, 0, nullptr, nullptr);
  EXPECT_STREQ(empty.Name(), "");
  CSetting s(nullptr, 3);
  EXPECT_STREQ(s.Name(), "DefaultSettingName");
  EXPECT_EQ(s.DefValue(), 3);
  CLogApp app;
  EXPECT_EQ(app.SetName(nullptr), -1);
  EXPECT_STREQ(app.Name(), "DefaultApplicationName");
}

// The size counts the terminating NUL: "abcd" needs 5, so 4 fails with -2.
TEST(QeltFilter, GetNameNeedsRoomForTheNul) {
  CFilter f("abcd", "g", QELT_SETTING_MULTI, 0, nullptr, nullptr);
  char buf[8];
  EXPECT_EQ(f.GetName(4, buf), -2);
  EXPECT_EQ(f.GetName(5, buf), 0);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(f.GetName(5, nullptr), -1);
}

// Turning on level 3 also clears key 0, which started at 1, yet only the requested change is
// reported to the callback.
TEST(QeltFilter, ExclusiveLevelTurnsOthersOffWithoutCallbacks) {
  CallbackLog log;
  auto owned = MakeLevels(&log);
  CFilter &f = *owned;
  ASSERT_EQ(f.SetSettingValue(3, 1, true), 0);
  SettingEntry e;
  for (QeltSettingKey k = 0; k < 5; ++k) {
    ASSERT_EQ(f.GetSetting(k, &e), 0);
    EXPECT_EQ(e.value, k == 3 ? 1 : 0) << "key " << k;
  }
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0], std::make_pair(QeltSettingKey{3}, 1));
}

// An active level covers the keys up to its own: with 3 on, 1 to 3 pass and 4 does not.
TEST(QeltFilter, ExclusiveActiveLevelDecidesInterest) {
  auto owned = MakeLevels(nullptr);
  CFilter &f = *owned;
  f.SetSettingValue(3, 1, false);
  EXPECT_TRUE(f.IsInterested(1));
  EXPECT_TRUE(f.IsInterested(2));
  EXPECT_TRUE(f.IsInterested(3));
  EXPECT_FALSE(f.IsInterested(4));
  EXPECT_FALSE(f.IsInterested(7));  // not a setting of the filter
}

// Setting 2 to 1 clears "None", and setting it back to 0 does not restore "None", so all five
// values end at 0.
TEST(QeltFilter, ExclusiveLevelSetToZeroTurnsNothingOn) {
  auto owned = MakeLevels(nullptr);
  CFilter &f = *owned;
  f.SetSettingValue(2, 1, false);
  f.SetSettingValue(2, 0, false);
  SettingEntry *all = nullptr;
  int count = 0;
  ASSERT_EQ(f.GetSettings(&count, &all), 0);
  ASSERT_EQ(count, 5);
  for (int i = 0; i < count; ++i) EXPECT_EQ(all[i].value, 0);
  // The array from GetSettings goes back through ReturnSettings, which also nulls the caller's
  // pointer.
  CFilter::ReturnSettings(count, &all);
  EXPECT_EQ(all, nullptr);
  for (QeltSettingKey k = 1; k < 5; ++k) EXPECT_FALSE(f.IsInterested(k));
}

TEST(QeltFilter, MultiFlagsAreIndependent) {
  CFilter f("ZFK", "ZFK", QELT_SETTING_MULTI, 0, nullptr, nullptr);
  f.AddSetting(1, CSetting("a", 1));
  f.AddSetting(2, CSetting("b", 1));
  f.SetSettingValue(1, 0, false);
  EXPECT_FALSE(f.IsInterested(1));
  EXPECT_TRUE(f.IsInterested(2));
}

// Here -5 is an unknown key, -1 a null output pointer and -9 a key already added.
TEST(QeltFilter, ErrorCodes) {
  auto owned = MakeLevels(nullptr);
  CFilter &f = *owned;
  SettingEntry e;
  EXPECT_EQ(f.GetSetting(9, &e), -5);
  EXPECT_EQ(f.GetSetting(1, nullptr), -1);
  EXPECT_EQ(f.SetSettingValue(9, 1, true), -5);
  EXPECT_EQ(f.AddSetting(1, CSetting("again", 0)), -9);
  EXPECT_EQ(f.SetSettingName(9, "x"), -5);
  int count;
  EXPECT_EQ(f.GetSettings(&count, nullptr), -1);
}

TEST(QeltLogApp, InterestRule) {
  CLogApp app;
  // The temporary filter is destroyed at the end of this statement, so the checks below depend on
  // the app holding its own copy.
  ASSERT_EQ(app.AddFilter(7, *MakeLevels(nullptr)), 0);
  EXPECT_TRUE(app.IsInterested(12345, 0));  // key 0 is always wanted
  EXPECT_FALSE(app.IsInterested(12345, 1));
  EXPECT_TRUE(app.IsInterested(7, 0));
  EXPECT_FALSE(app.IsInterested(7, 1));  // only "None" is on
}

TEST(QeltLogApp, RegistrationStoresAnIndependentCopy) {
  CLogApp app;
  auto *original = new CFilter("F", "G", QELT_SETTING_MULTI, 42, nullptr, nullptr);
  // The second argument is the default and the third the current value, so 5 and 1 must come back
  // separately.
  original->AddSetting(1, CSetting("one", 5, 1));
  ASSERT_EQ(app.AddFilter(3, *original), 0);
  delete original;
  FilterEntry fe;
  ASSERT_EQ(app.GetFilter(3, &fe), 0);
  EXPECT_STREQ(fe.name, "F");
  EXPECT_EQ(fe.parent_id, 42u);
  SettingEntry se;
  ASSERT_EQ(app.GetSetting(3, 1, &se), 0);
  EXPECT_EQ(se.def_value, 5);
  EXPECT_EQ(se.value, 1);
  // A filter id that is already registered is refused with -10.
  EXPECT_EQ(app.AddFilter(3, CFilter("F", "G", 1, 0, nullptr, nullptr)), -10);
}

// Ids added as 30, 10, 20 are listed in ascending order. Once 20 is removed, it gives the same -6
// as an id that was never added.
TEST(QeltLogApp, FiltersInIdOrderAndRemoval) {
  CLogApp app;
  for (uint32_t id : {30u, 10u, 20u}) app.AddFilter(id, CFilter("f", "g", 1, 0, nullptr, nullptr));
  FilterEntry *all = nullptr;
  int count = 0;
  ASSERT_EQ(app.GetFilters(&count, &all), 0);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(all[0].id, 10u);
  EXPECT_EQ(all[1].id, 20u);
  EXPECT_EQ(all[2].id, 30u);
  CLogApp::ReturnFilters(count, &all);
  EXPECT_EQ(app.RemoveFilter(20), 0);
  EXPECT_EQ(app.RemoveFilter(20), -6);
  EXPECT_EQ(app.SetFilterName(99, "x"), -6);
  EXPECT_EQ(app.AddSetting(99, 1, CSetting("x", 0)), -6);
}

}  // namespace
