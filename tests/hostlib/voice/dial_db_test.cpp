// The dial database: the country's rules as a table of attempts and the
// waits check then answers, on a test clock; numbers as keys; the lock
// held by another; and two processes updating one file at once.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "tovk_dialdb.h"
#include "tovk_os.h"

namespace {

// The database's clock for these tests.
std::atomic<uint32_t> g_now{1700000000};
uint32_t test_clock() { return g_now.load(); }

struct Rules {
    uint8_t conf = 0x01, wrong_limit = 0, unsucc_limit = 0, sum_limit = 0, max_limit = 0;
    uint16_t wr_time = 0, uns_time = 0, min_wrong_first = 0, min_wrong = 0, min_unsucc_first = 0, min_unsucc = 0;
};

class DialDB : public ::testing::Test {
protected:
    std::unique_ptr<LINE_STRUCT> line{new LINE_STRUCT()};
    std::string dir, db;

    void SetUp() override
    {
        std::memset(line.get(), 0, sizeof(LINE_STRUCT));
        line->unit = 12;
        char tmpl[] = "/tmp/pyrn-dialdb-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        db = dir + "/dial.db";
        g_now = 1700000000;
        tovk_dialdb_set_clock(test_clock);
        tovk_sysdep_set_lock_retry_ms(2);
    }
    void TearDown() override
    {
        tovk_dialdb_set_clock(nullptr);
        tovk_sysdep_set_lock_retry_ms(1000);
        (void)std::system(("rm -rf '" + dir + "'").c_str());
    }
    void rules(const Rules &r)
    {
        uint8_t *p = line->phone_params;
        p[174] = r.conf;
        p[175] = r.wrong_limit;
        p[176] = r.unsucc_limit;
        p[177] = r.sum_limit;
        p[178] = r.max_limit;
        const uint16_t words[] = {r.wr_time, r.uns_time, r.min_wrong_first, r.min_wrong, r.min_unsucc_first,
                                  r.min_unsucc};
        for (int i = 0; i < 6; ++i) {
            p[180 + 2 * i] = uint8_t(words[i]);
            p[181 + 2 * i] = uint8_t(words[i] >> 8);
        }
    }
    args_telephone block(const char *number)
    {
        args_telephone a;
        std::memset(&a, 0, sizeof(a));
        a.db_file = db.c_str();
        a.raw_number = number;
        return a;
    }
    // The outcome of an attempt: status and code, or no result.
    int update(const char *number, const RES *res, RES *out = nullptr)
    {
        args_telephone a = block(number);
        a.db_res = const_cast<RES *>(res);
        const int r = TovkDialDBUpdate(line.get(), &a);
        if (out != nullptr)
            *out = a.res;
        return r;
    }
    std::pair<int64_t, uint32_t> check(const char *number, int *ret = nullptr, RES *out = nullptr)
    {
        args_telephone a = block(number);
        const int r = TovkDialDBCheck(line.get(), &a);
        if (ret != nullptr)
            *ret = r;
        if (out != nullptr)
            *out = a.res;
        // The block is packed: its fields are copied, not bound.
        const int64_t wait = a.wait_time;
        const uint32_t reason = a.reason;
        return {wait, reason};
    }
    std::vector<DialDBRecord> records()
    {
        std::vector<DialDBRecord> out;
        args_telephone a = block(nullptr);
        a.arg = &out;
        a.db_func = [](const void *rec, void *arg) {
            static_cast<std::vector<DialDBRecord> *>(arg)->push_back(*static_cast<const DialDBRecord *>(rec));
            return 0;
        };
        EXPECT_EQ(TovkDialDBList(&a), 0);
        return out;
    }
};

const RES kBusy = {0, 301}, kRingNoAnswer = {0, 325}, kHuman = {0, 316}, kFax = {0, 339}, kNoLoop = {4, 3},
          kOther = {2, 5};

using Wait = std::pair<int64_t, uint32_t>;

TEST_F(DialDB, PausesAndWindowsOfUnsuccessfulAttempts)
{
    rules({.conf = 0x01, .unsucc_limit = 3, .uns_time = 3600, .min_unsucc_first = 60, .min_unsucc = 120});
    EXPECT_EQ(check("5551234"), (Wait{0, 0}));  // no file yet
    ASSERT_EQ(update("5551234", &kBusy), 0);
    EXPECT_EQ(check("5551234"), (Wait{61, 2}));
    g_now += 10;
    EXPECT_EQ(check("5551234"), (Wait{51, 2}));
    g_now += 100;
    EXPECT_EQ(check("5551234"), (Wait{0, 0}));  // the pause is over
    ASSERT_EQ(update("5551234", &kRingNoAnswer), 0);
    EXPECT_EQ(check("5551234"), (Wait{121, 2}));  // a later failure: the longer pause
    g_now += 200;
    ASSERT_EQ(update("5551234", &kBusy), 0);  // the third inside the hour
    EXPECT_EQ(check("5551234"), (Wait{3601 - 310, 9}));
    // The window ends: counting starts again.
    g_now += 3600;
    EXPECT_EQ(check("5551234"), (Wait{0, 0}));
    ASSERT_EQ(update("5551234", &kBusy), 0);
    EXPECT_EQ(check("5551234"), (Wait{121, 2}));
}

TEST_F(DialDB, OutcomesThatBarAndThatClear)
{
    rules({.conf = 0x01, .wrong_limit = 2, .max_limit = 5, .min_wrong_first = 30, .min_wrong = 40});
    // A human answered where a fax was expected: wrong.
    ASSERT_EQ(update("111", &kHuman), 0);
    EXPECT_EQ(check("111"), (Wait{31, 1}));
    ASSERT_EQ(update("111", &kNoLoop), 0);  // the second wrong with no window: barred
    EXPECT_EQ(check("111"), (Wait{-1, 5}));
    // No result: barred for good.
    ASSERT_EQ(update("222", nullptr), 0);
    EXPECT_EQ(check("222"), (Wait{-1, 4}));
    // Statuses that are not outcomes record nothing.
    ASSERT_EQ(update("333", &kOther), 0);
    EXPECT_EQ(check("333"), (Wait{0, 0}));
    // A success removes the record; its place is reused.
    ASSERT_EQ(update("444", &kBusy), 0);
    ASSERT_EQ(update("444", &kFax), 0);
    EXPECT_EQ(check("444"), (Wait{0, 0}));
    const size_t n = records().size();
    ASSERT_EQ(update("555", &kBusy), 0);
    EXPECT_EQ(records().size(), n);
    // The attempts limit.
    rules({.conf = 0x01, .max_limit = 2});
    ASSERT_EQ(update("666", &kBusy), 0);
    ASSERT_EQ(update("666", &kBusy), 0);
    EXPECT_EQ(check("666"), (Wait{-1, 7}));
}

TEST_F(DialDB, LineRecords)
{
    rules({.conf = 0x02, .min_unsucc_first = 20});
    ASSERT_EQ(update("777", &kBusy), 0);
    EXPECT_EQ(check("anything"), (Wait{21, 11}));
    const auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_STREQ(recs[0].number, "x12");
    // A wrong attempt does not count on the line record unless asked to.
    ASSERT_EQ(update("777", &kHuman), 0);
    EXPECT_EQ(check("777"), (Wait{0, 0}));
}

TEST_F(DialDB, NumbersAsKeys)
{
    rules({.conf = 0x01, .min_unsucc_first = 5});
    ASSERT_EQ(update("(0) 12-34 #5", &kBusy), 0);
    ASSERT_EQ(records().size(), 1u);
    EXPECT_STREQ(records()[0].number, "01234#5");
    EXPECT_EQ(check("0-1234#5"), (Wait{6, 2}));
    // 79 characters fit a key; 80 do not, and leave the file alone.
    const std::string fits(79, '7'), too_long(80, '7');
    ASSERT_EQ(update(fits.c_str(), &kBusy), 0);
    EXPECT_EQ(check(fits.c_str()), (Wait{6, 2}));
    struct stat before, after;
    ASSERT_EQ(::stat(db.c_str(), &before), 0);
    RES res;
    EXPECT_EQ(update(too_long.c_str(), &kBusy, &res), -1);
    EXPECT_EQ(res.code, 5u);
    int ret;
    EXPECT_EQ(check(too_long.c_str(), &ret, &res).second, 0u);
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(res.code, 5u);
    ASSERT_EQ(::stat(db.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(records().size(), 2u);
    // A number that is a prefix of another is another key.
    EXPECT_EQ(check(std::string(78, '7').c_str()), (Wait{0, 0}));
}

TEST_F(DialDB, BarredNumbersAndABlockInThePast)
{
    rules({.conf = 0x01, .min_unsucc_first = 60});
    pyrn::config::of(line.get()).country_code = 0x0810;
    EXPECT_EQ(check("119"), (Wait{-1, 3}));  // no file
    EXPECT_EQ(check("1-1-0"), (Wait{-1, 3}));
    EXPECT_EQ(check("999"), (Wait{0, 0}));
    pyrn::config::of(line.get()).country_code = 0x8520;
    EXPECT_EQ(check("999"), (Wait{-1, 3}));
    ASSERT_EQ(update("123", &kBusy), 0);
    g_now += 1000;
    EXPECT_EQ(check("123"), (Wait{0, 0}));
    // Off: nothing is checked or recorded.
    rules({.conf = 0});
    EXPECT_EQ(check("999"), (Wait{0, 0}));
}

TEST_F(DialDB, AHeldLockLeavesTheFileAlone)
{
    rules({.conf = 0x01, .min_unsucc_first = 60});
    ASSERT_EQ(update("123", &kBusy), 0);
    struct stat before;
    ASSERT_EQ(::stat(db.c_str(), &before), 0);
    const int fd = _tovk_sysdep_lock_across_procs(db.c_str());
    ASSERT_GE(fd, 0);
    RES res;
    EXPECT_EQ(update("456", &kBusy, &res), -1);
    EXPECT_EQ(res.status, 2u);
    EXPECT_EQ(res.code, 17u);
    int ret;
    EXPECT_EQ(check("123", &ret, &res), (Wait{0, 0}));
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(res.code, 17u);
    args_telephone a = block(nullptr);
    a.db_func = [](const void *, void *) { return 0; };
    EXPECT_EQ(TovkDialDBList(&a), 1);
    EXPECT_EQ(a.res.code, 17u);
    _tovk_sysdep_unlock_across_procs(db.c_str(), fd);
    struct stat after;
    ASSERT_EQ(::stat(db.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(check("123"), (Wait{61, 2}));
}

TEST_F(DialDB, AListStoppedByItsCallbackAtOnce)
{
    rules({.conf = 0x01});
    for (const char *n : {"1", "2", "3"})
        ASSERT_EQ(update(n, &kBusy), 0);
    int calls = 0;
    args_telephone a = block(nullptr);
    a.arg = &calls;
    a.db_func = [](const void *, void *arg) {
        ++*static_cast<int *>(arg);
        return 1;
    };
    EXPECT_EQ(TovkDialDBList(&a), 0);
    EXPECT_EQ(calls, 1);
    const std::string missing = dir + "/missing.db";
    a.db_file = missing.c_str();
    EXPECT_EQ(TovkDialDBList(&a), 1);
}

TEST_F(DialDB, AListHandsEveryNumberTerminatedWithinItsField)
{
    // A damaged file: a record whose number fills all its 80 bytes, then
    // a sound one. Both reach the callback, each number ending inside its
    // field, the rest of the record as the file holds it.
    DialDBRecord recs[2];
    std::memset(recs, 0, sizeof(recs));
    std::memset(recs[0].number, 'A', sizeof(recs[0].number));
    recs[0].attempts = 7;
    std::strcpy(recs[1].number, "12345");
    recs[1].attempts = 2;
    std::FILE *f = std::fopen(db.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(recs, sizeof(recs), 1, f), 1u);
    std::fclose(f);
    const std::vector<DialDBRecord> got = records();
    ASSERT_EQ(got.size(), 2u);
    for (const DialDBRecord &r : got)
        EXPECT_NE(std::memchr(r.number, 0, sizeof(r.number)), nullptr);
    EXPECT_EQ(std::string(got[0].number), std::string(79, 'A'));
    EXPECT_EQ(got[0].attempts, 7);
    EXPECT_EQ(std::string(got[1].number), "12345");
    EXPECT_EQ(got[1].attempts, 2);
}

TEST_F(DialDB, TwoProcessesUpdatingOneFileLoseNoRecord)
{
    rules({.conf = 0x01, .min_unsucc_first = 60});
    constexpr int kEach = 40;
    auto run = [&](char prefix) {
        for (int i = 0; i < kEach; ++i) {
            const std::string n = std::string(1, prefix) + std::to_string(1000 + i);
            RES res{};
            int tries = 0;
            // The lock may be held by the other process longer than its
            // attempts wait: the caller tries again.
            while (update(n.c_str(), &kBusy, &res) != 0 && res.code == APIERR_LOCK_FAILED && ++tries < 100) {
            }
            if (res.status != 0)
                return false;
        }
        return true;
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(run('1') ? 0 : 1);
    const bool ours = run('2');
    int status = 0;
    // The child's work is bounded (its updates and their retries).
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(ours);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::set<std::string> keys;
    for (const DialDBRecord &r : records())
        if (r.number[0] != '\0')
            keys.insert(r.number);
    EXPECT_EQ(keys.size(), size_t(2 * kEach));
}

}  // namespace
