// The operating-system layer: the device seam, the clock, the process-local
// critical sections and the cross-process lock files.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tovk_line.h"
#include "tovk_os.h"

namespace {

// ---- Device seam -------------------------------------------------------------

class EnvGuard {
public:
    explicit EnvGuard(const char *value)
    {
        const char *old = std::getenv(TOVK_DEVICE_ENV);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            setenv(TOVK_DEVICE_ENV, value, 1);
        else
            unsetenv(TOVK_DEVICE_ENV);
    }
    ~EnvGuard()
    {
        if (had_)
            setenv(TOVK_DEVICE_ENV, old_.c_str(), 1);
        else
            unsetenv(TOVK_DEVICE_ENV);
    }

private:
    bool had_ = false;
    std::string old_;
};

struct SelectCase {
    const char *env;
    tovk_device_kind kind;
    const char *path;
};

class LineDeviceSelectTest : public ::testing::TestWithParam<SelectCase> {};

TEST_P(LineDeviceSelectTest, VarnelDeviceChoosesTheDriverHost)
{
    EnvGuard env(GetParam().env);
    const char *path = nullptr;
    EXPECT_EQ(tovk_device_select(&path), GetParam().kind);
    EXPECT_STREQ(path, GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(Env, LineDeviceSelectTest,
                         ::testing::Values(SelectCase{"inproc", TOVK_DEVICE_INPROC, VARNEL_DEVICE_NODE},
                                           SelectCase{"unix:/tmp/v.sock", TOVK_DEVICE_UNIX, "/tmp/v.sock"},
                                           SelectCase{"/dev/null", TOVK_DEVICE_CHARDEV, "/dev/null"}));

TEST(LineDeviceSeam, UnsetWithoutDeviceOrDriverHostIsInProcess)
{
    struct stat st;
    if (stat(VARNEL_DEVICE_NODE, &st) == 0 || stat(TOVK_DEFAULT_SOCKET_PATH, &st) == 0)
        GTEST_SKIP() << "a driver is present on this machine";
    EnvGuard env(nullptr);
    EXPECT_EQ(tovk_device_select(nullptr), TOVK_DEVICE_INPROC);
}

TEST(LineDeviceSeam, AbsentDriverHostsFailCleanly)
{
    for (const char *v : {"inproc", "unix:/nonexistent/varneld.sock"}) {
        EnvGuard env(v);
        errno = 0;
        EXPECT_EQ(tovk_open(VARNEL_DEVICE_NODE, O_RDONLY), -1) << v;
        EXPECT_EQ(errno, ENODEV) << v;
    }
}

TEST(LineDeviceSeam, CharacterDeviceBackendMakesRealSystemCalls)
{
    EnvGuard env("/dev/null");
    int fd = tovk_open(VARNEL_DEVICE_NODE, O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_LT(fd, 0x40000000);
    tovk_ver ver{};
    errno = 0;
    EXPECT_EQ(tovk_ioctl(fd, TOVK_GET_VERSION, &ver), -1);   // /dev/null knows no requests
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(tovk_close(fd), 0);
}

TEST(LineDeviceSeam, AttachWithoutAnyDriverReportsTheOpenFailure)
{
    EnvGuard env("inproc");
    args_line_admin a;
    std::memset(&a, 0, sizeof(a));
    EXPECT_EQ(TovkLineAttach(&a), nullptr);
    EXPECT_EQ(a.res.status, uint32_t(ZQ_STATUS_ERROR));
    EXPECT_EQ(a.res.code, uint32_t(APIERR_DRV_OPEN_ERR));
}

// A backend counting what reaches it.
struct CountingBackend {
    static std::atomic<int> opens, ioctls, closes;
    static int open(const char *, int)
    {
        ++opens;
        return 7;
    }
    static int ioctl(int fd, unsigned long request, void *record)
    {
        ++ioctls;
        if (fd != 7)
            return -1;
        if (request == TOVK_GET_VERSION)
            static_cast<tovk_ver *>(record)->ioctl_interface_ver = 36;
        return 0;
    }
    static int close(int fd)
    {
        ++closes;
        return fd == 7 ? 0 : -1;
    }
};
std::atomic<int> CountingBackend::opens{0}, CountingBackend::ioctls{0}, CountingBackend::closes{0};

const tovk_device_ops kCounting = {"counting", CountingBackend::open, CountingBackend::ioctl,
                                   CountingBackend::close, nullptr};

TEST(LineDeviceSeam, InstalledBackendServesDeviceButNotFiles)
{
    tovk_device_set_backend(&kCounting);
    int before = CountingBackend::opens;
    int fd = tovk_open(VARNEL_DEVICE_NODE, O_RDONLY);
    ASSERT_GE(fd, 0x40000000);   // backend descriptors never collide with real ones
    tovk_ver ver{};
    EXPECT_EQ(tovk_ioctl(fd, TOVK_GET_VERSION, &ver), 0);
    EXPECT_EQ(ver.ioctl_interface_ver, 36u);

    // An ordinary file does not reach the backend.
    int file = tovk_open("/dev/null", O_RDONLY);
    ASSERT_GE(file, 0);
    EXPECT_LT(file, 0x40000000);
    EXPECT_EQ(tovk_close(file), 0);
    EXPECT_EQ(CountingBackend::opens - before, 1);

    // A descriptor keeps its backend after the backend is removed.
    tovk_device_set_backend(nullptr);
    int closes = CountingBackend::closes;
    EXPECT_EQ(tovk_close(fd), 0);
    EXPECT_EQ(CountingBackend::closes - closes, 1);
}

// A backend that hands out a new descriptor per open and counts the closes
// that reach each one.
struct CloseCountingBackend {
    static constexpr int kMax = 4096;
    static std::atomic<int> next;
    static std::atomic<int> closes[kMax];
    static int open(const char *, int)
    {
        int fd = next.fetch_add(1);
        return fd < kMax ? fd : -1;
    }
    static int ioctl(int, unsigned long, void *) { return 0; }
    static int close(int fd)
    {
        if (fd < 0 || fd >= kMax)
            return -1;
        closes[fd].fetch_add(1);
        return 0;
    }
};
std::atomic<int> CloseCountingBackend::next{0};
std::atomic<int> CloseCountingBackend::closes[CloseCountingBackend::kMax];

const tovk_device_ops kCloseCounting = {"close-counting", CloseCountingBackend::open,
                                        CloseCountingBackend::ioctl, CloseCountingBackend::close,
                                        nullptr};

// Two threads closing one handle at once: one close reaches the backend,
// the other is refused. A second backend close would release whatever
// descriptor the backend had meanwhile given another open under that number.
TEST(LineDeviceSeam, HandleClosedByTwoThreadsAtOnceIsClosedInTheBackendOnce)
{
    constexpr int kRounds = 500;
    static_assert(kRounds <= CloseCountingBackend::kMax, "one backend descriptor a round");
    CloseCountingBackend::next = 0;
    for (auto &c : CloseCountingBackend::closes)
        c = 0;
    tovk_device_set_backend(&kCloseCounting);
    int refused = 0;
    for (int round = 0; round < kRounds; round++) {
        int fd = tovk_open(VARNEL_DEVICE_NODE, O_RDONLY);
        ASSERT_GE(fd, 0);
        std::atomic<int> ready{0};
        int rc[2] = {0, 0};
        auto closer = [&](int k) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            rc[k] = tovk_close(fd);
        };
        std::thread a(closer, 0), b(closer, 1);
        a.join();
        b.join();
        EXPECT_TRUE((rc[0] == 0) != (rc[1] == 0)) << "round " << round << ": " << rc[0] << " " << rc[1];
        refused += rc[0] != 0 || rc[1] != 0;
    }
    tovk_device_set_backend(nullptr);
    int twice = 0;
    for (int i = 0; i < CloseCountingBackend::next.load() && i < CloseCountingBackend::kMax; i++)
        twice += CloseCountingBackend::closes[i].load() > 1;
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(refused, kRounds);
}

// A backend that numbers its descriptors as the in-process host does (the
// lowest free number), each open a new line, and can park a request at its
// entry: the point where a request that the seam has let through has not yet
// found its descriptor in the backend, the window in which another thread's
// close and a third thread's open could give that number to another line.
struct LineBackend {
    static constexpr int kSlots = 8;
    static constexpr unsigned long kWhichLine = 0x1234;  // writes the line's id into the record
    static constexpr unsigned long kParked = 0x1235;     // parks, then as kWhichLine
    static constexpr unsigned long kYielding = 0x1236;   // lets others run first, then as kWhichLine
    static std::mutex mu;
    static std::condition_variable cv;
    static int line_of[kSlots];   // 0: free
    static int next_line;
    static int parked;            // requests parked now
    static bool let_go;           // parked requests continue
    static bool hung_up;          // parked requests fail with EBADF
    static int closes[kSlots];
    static int hangups;
    static void Reset()
    {
        std::lock_guard<std::mutex> g(mu);
        for (int i = 0; i < kSlots; i++)
            line_of[i] = closes[i] = 0;
        next_line = 1;
        parked = hangups = 0;
        let_go = hung_up = false;
    }
    static int open(const char *, int)
    {
        std::lock_guard<std::mutex> g(mu);
        for (int i = 0; i < kSlots; i++) {
            if (line_of[i] == 0) {
                line_of[i] = next_line++;
                return i;
            }
        }
        errno = EMFILE;
        return -1;
    }
    static int ioctl(int fd, unsigned long request, void *record)
    {
        if (request == kYielding) {
            for (int i = 0; i < 4; i++)
                std::this_thread::yield();
        }
        std::unique_lock<std::mutex> g(mu);
        if (request == kParked) {
            parked++;
            cv.notify_all();
            // Bounded: a seam that lost the request fails the test, not CI.
            cv.wait_for(g, std::chrono::seconds(5), [] { return let_go || hung_up; });
            parked--;
            if (hung_up) {
                errno = EBADF;
                return -1;
            }
        }
        if (fd < 0 || fd >= kSlots || line_of[fd] == 0) {
            errno = EBADF;
            return -1;
        }
        *static_cast<int *>(record) = line_of[fd];
        return 0;
    }
    static int close(int fd)
    {
        std::lock_guard<std::mutex> g(mu);
        if (fd < 0 || fd >= kSlots || line_of[fd] == 0) {
            errno = EBADF;
            return -1;
        }
        line_of[fd] = 0;
        closes[fd]++;
        return 0;
    }
    static void hangup(int)
    {
        std::lock_guard<std::mutex> g(mu);
        hangups++;
        hung_up = true;
        cv.notify_all();
    }
    static bool WaitParked(int n)
    {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::seconds(5), [&] { return parked == n; });
    }
    static void LetGo()
    {
        std::lock_guard<std::mutex> g(mu);
        let_go = true;
        cv.notify_all();
    }
    static int Closes(int fd)
    {
        std::lock_guard<std::mutex> g(mu);
        return closes[fd];
    }
};
std::mutex LineBackend::mu;
std::condition_variable LineBackend::cv;
int LineBackend::line_of[kSlots], LineBackend::next_line, LineBackend::parked, LineBackend::closes[kSlots],
    LineBackend::hangups;
bool LineBackend::let_go, LineBackend::hung_up;

// Sleeps on at a close (the in-process host, the kernel), or is hung up.
const tovk_device_ops kLines = {"lines", LineBackend::open, LineBackend::ioctl, LineBackend::close, nullptr};
const tovk_device_ops kLinesHangup = {"lines (hang-up)", LineBackend::open, LineBackend::ioctl,
                                      LineBackend::close, LineBackend::hangup};

class LineDeviceInFlight : public ::testing::Test {
protected:
    void SetUp() override { LineBackend::Reset(); }
    void TearDown() override { tovk_device_set_backend(nullptr); }
};

// A request parked at the backend's entry while a second thread closes its
// descriptor and a third opens another: the open is not given the parked
// request's number, the request runs on its own line, and the backend's
// descriptor is closed once, after the request has returned. Requests made
// after the close are refused without reaching the backend.
TEST_F(LineDeviceInFlight, RequestRunsOnItsOwnLineWhenItsDescriptorIsClosedAndANewOneOpened)
{
    tovk_device_set_backend(&kLines);
    int a = tovk_open(VARNEL_DEVICE_NODE, O_RDWR);
    ASSERT_GE(a, 0);
    int line = 0;
    ASSERT_EQ(tovk_ioctl(a, LineBackend::kWhichLine, &line), 0);
    ASSERT_EQ(line, 1);

    int parked_rc = -2, parked_errno = 0, parked_line = 0;
    std::thread first([&] {
        parked_rc = tovk_ioctl(a, LineBackend::kParked, &parked_line);
        parked_errno = errno;
    });
    ASSERT_TRUE(LineBackend::WaitParked(1));

    int close_rc = -2, after_rc = 0, after_errno = 0, b = -1, b_line = 0, b_rc = -2;
    std::thread second([&] {
        close_rc = tovk_close(a);
        int unused = 0;
        after_rc = tovk_ioctl(a, LineBackend::kWhichLine, &unused);
        after_errno = errno;
    });
    second.join();
    std::thread third([&] {
        b = tovk_open(VARNEL_DEVICE_NODE, O_RDWR);
        b_rc = tovk_ioctl(b, LineBackend::kWhichLine, &b_line);
    });
    third.join();
    EXPECT_EQ(close_rc, 0);
    EXPECT_EQ(after_rc, -1);
    EXPECT_EQ(after_errno, EBADF);
    EXPECT_EQ(LineBackend::Closes(0), 0) << "closed under a request in flight";
    ASSERT_GE(b, 0);
    EXPECT_EQ(b_rc, 0);
    EXPECT_EQ(b_line, 2);

    LineBackend::LetGo();
    first.join();
    // Its own line, or refused; never the third thread's.
    if (parked_rc == 0)
        EXPECT_EQ(parked_line, 1);
    else
        EXPECT_EQ(parked_errno, EBADF);
    EXPECT_EQ(LineBackend::Closes(0), 1);
    errno = 0;
    EXPECT_EQ(tovk_close(a), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(LineBackend::Closes(0), 1);
    EXPECT_EQ(tovk_close(b), 0);
}

// A backend whose close ends its sleepers is told to at a close with
// requests in flight (the request fails with EBADF at once), and closes the
// descriptor when they have left; with nothing in flight it is not hung up.
TEST_F(LineDeviceInFlight, CloseHangsUpTheSleepersOfABackendThatEndsThem)
{
    tovk_device_set_backend(&kLinesHangup);
    int a = tovk_open(VARNEL_DEVICE_NODE, O_RDWR);
    ASSERT_GE(a, 0);
    int rc = -2, err = 0, line = 0;
    std::thread sleeper([&] {
        rc = tovk_ioctl(a, LineBackend::kParked, &line);
        err = errno;
    });
    ASSERT_TRUE(LineBackend::WaitParked(1));
    EXPECT_EQ(tovk_close(a), 0);
    sleeper.join();  // ended by the hang-up, not by a let-go
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EBADF);
    EXPECT_EQ(LineBackend::hangups, 1);
    EXPECT_EQ(LineBackend::Closes(0), 1);

    LineBackend::Reset();
    int b = tovk_open(VARNEL_DEVICE_NODE, O_RDWR);
    ASSERT_GE(b, 0);
    EXPECT_EQ(tovk_ioctl(b, LineBackend::kWhichLine, &line), 0);
    EXPECT_EQ(tovk_close(b), 0);
    EXPECT_EQ(LineBackend::hangups, 0);
    EXPECT_EQ(LineBackend::Closes(0), 1);
}

// Threads making requests on their descriptors while neighbours close them
// and open others at once (the backend hands the freed numbers straight out
// again): every request answers with its own descriptor's line or EBADF,
// and every backend descriptor is closed once.
TEST_F(LineDeviceInFlight, RequestsMeetClosesAndReopensOfOtherThreads)
{
    tovk_device_set_backend(&kLines);
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<int> wrong{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
                int fd = tovk_open(VARNEL_DEVICE_NODE, O_RDWR);
                int mine = 0;
                if (fd < 0 || tovk_ioctl(fd, LineBackend::kWhichLine, &mine) != 0) {
                    wrong++;
                    continue;
                }
                // A neighbour closes this descriptor while this thread still
                // makes requests on it, and opens another at once.
                int reopened = -1;
                std::thread closer([fd, &reopened] {
                    tovk_close(fd);
                    reopened = tovk_open(VARNEL_DEVICE_NODE, O_RDWR);
                });
                for (int k = 0; k < 8; k++) {
                    int seen = 0;
                    if (tovk_ioctl(fd, LineBackend::kYielding, &seen) == 0) {
                        if (seen != mine)
                            wrong++;
                    } else if (errno == EBADF) {
                        refused++;
                    } else {
                        wrong++;
                    }
                }
                closer.join();
                if (reopened < 0 || tovk_close(reopened) != 0)
                    wrong++;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(refused.load(), 0);
    for (int i = 0; i < LineBackend::kSlots; i++)
        EXPECT_EQ(LineBackend::line_of[i], 0) << "descriptor " << i << " left open";
    int closes = 0;
    for (int i = 0; i < LineBackend::kSlots; i++)
        closes += LineBackend::Closes(i);
    EXPECT_EQ(closes, 2 * kThreads * kRounds);
}

TEST(LineDeviceSeam, DriverHostSlotCanBeFilled)
{
    EnvGuard env("inproc");
    tovk_device_set_slot(TOVK_DEVICE_INPROC, &kCounting);
    int fd = -1;
    EXPECT_EQ(_tovk_sysdep_open(&fd), 1);
    tovk_ver ver{};
    int d = -1;
    EXPECT_EQ(_tovk_establish_driver_access(&d, &ver), 0);
    _tovk_destroy_driver_access(&d);
    _tovk_sysdep_close(&fd);
    EXPECT_EQ(fd, -1);
    tovk_device_set_slot(TOVK_DEVICE_INPROC, nullptr);
    errno = 0;
    EXPECT_EQ(tovk_open(VARNEL_DEVICE_NODE, O_RDONLY), -1);
    EXPECT_EQ(errno, ENODEV);
}

// ---- Clock ---------------------------------------------------------------------

uint32_t g_fake_ms = 0;
uint32_t fake_clock() { return g_fake_ms; }

TEST(LineMillitime, SourceIsReplaceable)
{
    g_fake_ms = 0xFFFFFFF0u;
    tovk_sysdep_set_millitime_source(fake_clock);
    EXPECT_EQ(_tovk_sysdep_millitime(), 0xFFFFFFF0u);
    g_fake_ms += 0x20;   // wraps like the system clock
    EXPECT_EQ(_tovk_sysdep_millitime(), 0x10u);
    tovk_sysdep_set_millitime_source(nullptr);
}

TEST(LineMillitime, SystemClockAdvancesInMilliseconds)
{
    uint32_t t0 = _tovk_sysdep_millitime();
    uint32_t ticks0 = _tovk_sysdep_times();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint32_t dt = _tovk_sysdep_millitime() - t0;
    EXPECT_GE(dt, 30u);
    EXPECT_LT(dt, 5000u);
    EXPECT_GE(_tovk_sysdep_times() - ticks0, 1u);
}

// ---- Process-local critical sections ---------------------------------------------

TEST(LineCritSec, ThreeSectionsAndNoMore)
{
    void *h[3];
    for (int i = 0; i < 3; ++i) {
        h[i] = _tovk_sysdep_enter_crit_sec(i);
        ASSERT_NE(h[i], nullptr);
    }
    EXPECT_NE(h[0], h[1]);
    EXPECT_NE(h[1], h[2]);
    for (int i = 2; i >= 0; --i)
        _tovk_sysdep_leave_crit_sec(h[i]);
    EXPECT_EQ(_tovk_sysdep_enter_crit_sec(3), nullptr);
    EXPECT_EQ(_tovk_sysdep_enter_crit_sec(-1), nullptr);
    _tovk_sysdep_leave_crit_sec(nullptr);   // harmless
}

TEST(LineCritSec, ExcludesOtherThreads)
{
    void *h = _tovk_sysdep_enter_crit_sec(1);
    std::atomic<bool> inside{false};
    std::thread t([&] {
        void *g = _tovk_sysdep_enter_crit_sec(1);
        inside = true;
        _tovk_sysdep_leave_crit_sec(g);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(inside.load());
    _tovk_sysdep_leave_crit_sec(h);
    t.join();
    EXPECT_TRUE(inside.load());
}

// ---- Lock files ---------------------------------------------------------------------

struct PathCase {
    const char *name;
    const char *path;   // null: refused
};

class LineLockPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(LineLockPathTest, PathScheme)
{
    char buf[200];
    int n = _tovk_lock_file_path(GetParam().name, buf, sizeof(buf));
    if (GetParam().path) {
        EXPECT_EQ(n, int(std::strlen(GetParam().path)));
        EXPECT_STREQ(buf, GetParam().path);
    } else {
        EXPECT_EQ(n, -1);
    }
}

const std::string kLong(120, 'x');

INSTANTIATE_TEST_SUITE_P(Names, LineLockPathTest,
                         ::testing::Values(PathCase{"dialdb", "/tmp/dialdb.zqdb.lck"},
                                           PathCase{"/var/lib/x/trace", "/var/lib/x/trace.zqdb.lck"},
                                           PathCase{"c:\\trace", "c:\\trace.zqdb.lck"},
                                           PathCase{kLong.c_str(), nullptr}));

TEST(LineLockPath, BoundedByTheCallersBuffer)
{
    char small[8];
    std::memset(small, 'Z', sizeof(small));
    EXPECT_EQ(_tovk_lock_file_path("dialdb", small, sizeof(small)), -1);
    EXPECT_EQ(small[0], '\0');
}

class LineLockFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/pyrn-lock-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        name_ = dir_ + "/db";
        path_ = name_ + ".zqdb.lck";
        tovk_sysdep_set_lock_retry_ms(1);
    }
    void TearDown() override
    {
        tovk_sysdep_set_lock_retry_ms(1000);
        unlink(path_.c_str());
        unlink((dir_ + "/target").c_str());
        rmdir(dir_.c_str());
    }
    static std::string contents(const std::string &p)
    {
        char buf[64] = {};
        int fd = open(p.c_str(), O_RDONLY);
        if (fd < 0)
            return "";
        ssize_t n = read(fd, buf, sizeof(buf) - 1);
        close(fd);
        return n > 0 ? std::string(buf, size_t(n)) : "";
    }
    std::string dir_, name_, path_;
};

TEST_F(LineLockFileTest, LockWritesOwnerAndUnlockRemoves)
{
    int fd = _tovk_sysdep_lock_across_procs(name_.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(contents(path_), std::to_string(getpid()) + "\n");
    // Held by a live process: the next locker gives up after its attempts.
    EXPECT_EQ(_tovk_sysdep_lock_across_procs(name_.c_str()), -1);
    _tovk_sysdep_unlock_across_procs(name_.c_str(), fd);
    EXPECT_NE(access(path_.c_str(), F_OK), 0);
    int again = _tovk_sysdep_lock_across_procs(name_.c_str());
    EXPECT_GE(again, 0);
    _tovk_sysdep_unlock_across_procs(name_.c_str(), again);
}

TEST_F(LineLockFileTest, LockOfACrashedProcessIsTakenOver)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Take the lock and die without releasing it.
        _exit(_tovk_sysdep_lock_across_procs(name_.c_str()) >= 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(contents(path_), std::to_string(child) + "\n");

    int fd = _tovk_sysdep_lock_across_procs(name_.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(contents(path_), std::to_string(getpid()) + "\n");
    _tovk_sysdep_unlock_across_procs(name_.c_str(), fd);
}

TEST_F(LineLockFileTest, HeldByAnotherLiveProcess)
{
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipefd[1]);
        int fd = _tovk_sysdep_lock_across_procs(name_.c_str());
        char c;
        ssize_t r = read(pipefd[0], &c, 1);   // hold until told to go
        (void)r;
        _tovk_sysdep_unlock_across_procs(name_.c_str(), fd);
        _exit(0);
    }
    close(pipefd[0]);
    for (int i = 0; i < 500 && access(path_.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(_tovk_sysdep_lock_across_procs(name_.c_str()), -1);
    ASSERT_EQ(write(pipefd[1], "x", 1), 1);
    close(pipefd[1]);
    int status = 0;
    waitpid(child, &status, 0);
    int fd = _tovk_sysdep_lock_across_procs(name_.c_str());
    EXPECT_GE(fd, 0);
    _tovk_sysdep_unlock_across_procs(name_.c_str(), fd);
}

// A lock file that nobody holds is stale whatever it names: a live but
// unrelated process (a reused id, init, another user's or another pid
// namespace's process), a long gone one, or nothing readable. It is taken at
// once, with our id written over what was there.
TEST_F(LineLockFileTest, LeftoverNobodyHoldsIsTakenWhateverItNames)
{
    const std::string live_other = std::to_string(getppid()) + "\n";
    for (const std::string &left : {std::string("1\n"), live_other, std::string("2147483646\n"),
                                     std::string(""), std::string("not a pid, and longer than ours\n")}) {
        SCOPED_TRACE(left);
        int w = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(w, 0);
        ASSERT_EQ(write(w, left.data(), left.size()), ssize_t(left.size()));
        close(w);
        int fd = _tovk_sysdep_lock_across_procs(name_.c_str());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(contents(path_), std::to_string(getpid()) + "\n");
        // Taken, it is held like any lock of ours.
        EXPECT_EQ(_tovk_sysdep_lock_across_procs(name_.c_str()), -1);
        _tovk_sysdep_unlock_across_procs(name_.c_str(), fd);
        EXPECT_NE(access(path_.c_str(), F_OK), 0);
    }
}

// The holder of the flock decides, not the id: a file naming a process that
// no longer exists but still locked by a live one is not taken.
TEST_F(LineLockFileTest, LockedFileNamingAnEndedProcessIsNotTaken)
{
    int w = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(w, 0);
    ASSERT_EQ(write(w, "2147483646\n", 11), 11);
    ASSERT_EQ(flock(w, LOCK_EX), 0);
    EXPECT_EQ(_tovk_sysdep_lock_across_procs(name_.c_str()), -1);
    EXPECT_EQ(contents(path_), "2147483646\n");
    close(w);
}

TEST_F(LineLockFileTest, SymlinkAtTheLockPathIsNotFollowed)
{
    std::string target = dir_ + "/target";
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    EXPECT_EQ(_tovk_sysdep_lock_across_procs(name_.c_str()), -1);
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "the lock created the symlink's target";
    // Unlocking with a descriptor that is not the lock leaves the link alone.
    int other = open("/dev/null", O_RDONLY);
    _tovk_sysdep_unlock_across_procs(name_.c_str(), other);
    struct stat st;
    EXPECT_EQ(lstat(path_.c_str(), &st), 0);
}

TEST_F(LineLockFileTest, UnlockWithoutALockRemovesNothing)
{
    int fd = _tovk_sysdep_lock_across_procs(name_.c_str());
    ASSERT_GE(fd, 0);
    _tovk_sysdep_unlock_across_procs(name_.c_str(), -1);
    EXPECT_EQ(access(path_.c_str(), F_OK), 0);
    _tovk_sysdep_unlock_across_procs(name_.c_str(), fd);
}

// ---- Error texts and directories ------------------------------------------------

TEST(LineSysdep, ErrorTextAndDirectoryListing)
{
    EXPECT_STRNE(_tovk_sysdep_get_perror_msg(ENOENT), "");
    EXPECT_NE(std::string(_tovk_sysdep_get_perror_msg(ENOENT)), std::string(_tovk_sysdep_get_perror_msg(EIO)));
    void *d = _tovk_opendir("/");
    ASSERT_NE(d, nullptr);
    int n = 0;
    while (_tovk_readdir(d))
        ++n;
    EXPECT_GT(n, 2);
    _tovk_closedir(d);
    EXPECT_EQ(_tovk_opendir("/nonexistent-dir"), nullptr);
    EXPECT_EQ(_tovk_readdir(nullptr), nullptr);
}

} // namespace
