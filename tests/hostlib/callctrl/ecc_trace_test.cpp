// Call-control trace: the filter table, the trace file with wrap-around and
// numbered rotation, the names that count as numbered files, the debug
// options of the host API core and the names a remote EXT_DEBUG may give.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <ace/Init_ACE.h>
#include <ace/Process_Mutex.h>

#include "ccc_handle.h"
#include "ecc_trace.h"
#include "qeltlog.h"
#include "tovk_debug.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

// The first trace started the trace client, and with it ACE (ACE::init);
// the matching ACE::fini ends the client's threads before the process exits.
class ClientShutdown : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (QeltLogInitialized())
            ACE::fini();
    }
};
const ::testing::Environment *const kClientShutdown = ::testing::AddGlobalTestEnvironment(new ClientShutdown);

std::string slurp(const std::string &p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string &p)
{
    struct stat sb;
    return ::stat(p.c_str(), &sb) == 0;
}

void touch(const std::string &p, const std::string &text = "old\n")
{
    std::ofstream(p) << text;
}

class EccTraceTest : public ::testing::Test {
protected:
    std::string dir_;

    void SetUp() override
    {
        ::setenv("QELT_TRACE_CONF", "/nonexistent/qeltcctrace.conf", 1);
        char tmpl[] = "/tmp/ecc_trace_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        EccSetLogFile(nullptr, false);
        EccSetMaxTraceFiles(1);
        EccSetMaxLogFileSize(10);
        for (int f = 0; f < 7; ++f)
            EccSetTraceLevel(f, ECC_TRACE_NONE, 0);
    }
    void TearDown() override
    {
        EccSetLogFile(nullptr, false);
        tovk_debug_set_trace_dir(nullptr);
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
};

TEST_F(EccTraceTest, FilterTableAcceptsSevenEntriesOnly)
{
    EccSetTraceLevel(6, ECC_TRACE_BASIC, ECC_OUT_FILE);
    EXPECT_TRUE(EccIsTracing(6, ECC_TRACE_BASIC));
    EccSetTraceLevel(7, ECC_TRACE_VERBOSE, ECC_OUT_FILE);
    EXPECT_FALSE(EccIsTracing(7, ECC_TRACE_ERROR));
    EXPECT_FALSE(EccIsTracing(-1, ECC_TRACE_ERROR));
}

// A level without any output is not traced (no trace server is connected).
TEST_F(EccTraceTest, LevelWithoutOutputsTracesNothing)
{
    EccSetTraceLevel(ECC_TRACE_API, ECC_TRACE_VERBOSE, 0);
    EXPECT_FALSE(EccIsTracing(ECC_TRACE_API, ECC_TRACE_ERROR));
    EccSetTraceLevel(ECC_TRACE_API, ECC_TRACE_WARNING, ECC_OUT_FILE);
    EXPECT_TRUE(EccIsTracing(ECC_TRACE_API, ECC_TRACE_WARNING));
    EXPECT_FALSE(EccIsTracing(ECC_TRACE_API, ECC_TRACE_BASIC));
}

TEST_F(EccTraceTest, LinesCarryTheirPrefixAndTheBannerOpensTheFile)
{
    EccSetLogFile(path("one.txt").c_str(), false);
    EccSetTraceLevel(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, ECC_OUT_FILE);
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "module 0x%X up", 5);
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "not wanted");
    EccTraceC(ECC_TRACE_ERROR, "from C %d", 7);
    const std::string t = slurp(path("one.txt"));
    EXPECT_NE(t.find("\n**************************\nECC Trace --- "), std::string::npos);
    EXPECT_NE(t.find(" ECC module 0x5 up\n"), std::string::npos);
    EXPECT_NE(t.find(" ECC from C 7\n"), std::string::npos);
    EXPECT_EQ(t.find("not wanted"), std::string::npos);
}

TEST_F(EccTraceTest, LongLinesAreCut)
{
    EccSetLogFile(path("long.txt").c_str(), false);
    EccSetTraceLevel(ECC_TRACE_API, ECC_TRACE_ERROR, ECC_OUT_FILE);
    const std::string big(5000, 'x');
    EccTrace(ECC_TRACE_API, ECC_TRACE_ERROR, "%s", big.c_str());
    const std::string t = slurp(path("long.txt"));
    const size_t at = t.find("ECC x");
    ASSERT_NE(at, std::string::npos);
    const size_t end = t.find('\n', at);
    EXPECT_EQ(end - at, ECC_TRACE_TEXT_MAX);
}

// With one file, the next line after the limit starts again at the
// beginning; the file keeps its size.
TEST_F(EccTraceTest, OneFileWrapsToItsStart)
{
    EccSetMaxLogFileSize(1);
    EccSetLogFile(path("wrap.txt").c_str(), false);
    EccSetTraceLevel(ECC_TRACE_API, ECC_TRACE_ERROR, ECC_OUT_FILE);
    const std::string chunk(900, 'a');
    for (int i = 0; i < 1200; ++i)
        EccTrace(ECC_TRACE_API, ECC_TRACE_ERROR, "%04d %s", i, chunk.c_str());
    const std::string t = slurp(path("wrap.txt"));
    EXPECT_LE(t.size(), size_t(ECC_TRACE_SIZE_UNIT + 1000));
    const size_t nl = t.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_NE(t.substr(0, nl).find(" trace continuing from end of file."), std::string::npos) << t.substr(0, nl);
    EXPECT_NE(t.find("1199 aaa"), std::string::npos);
    EXPECT_EQ(t.find("0000 aaa"), std::string::npos);
}

struct MatchCase {
    const char *entry;
    bool matches;
    int number;
};

class MatchingFiles : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchingFiles, OfTheNameEccTxt)
{
    const MatchCase &c = GetParam();
    EXPECT_EQ(IsMatchingFile(c.entry, "ecc.txt"), c.matches) << c.entry;
    if (c.matches) {
        EXPECT_EQ(GetFileNum(c.entry), c.number) << c.entry;
    }
}

INSTANTIATE_TEST_SUITE_P(Names, MatchingFiles,
                         ::testing::Values(MatchCase{"ecc_4.txt", true, 4}, MatchCase{"ecc_10.txt", true, 10},
                                           MatchCase{"ecc_1.log", false, 0}, MatchCase{"eccx_1.txt", false, 0},
                                           MatchCase{"ecc.txt", false, 0}, MatchCase{"ecc_x.txt", true, 0},
                                           MatchCase{"ecc_.txt", true, 0}, MatchCase{"ecc_7", false, 0},
                                           MatchCase{"ecd_7.txt", false, 0}));

TEST(EccTraceNames, GetFileNumWithoutUnderscoreOrNumber)
{
    EXPECT_EQ(GetFileNum("ecc.txt"), -1);
    EXPECT_EQ(GetFileNum("ecc_"), -1);
    EXPECT_EQ(GetFileNum("ecc_12"), 12);
}

TEST(EccTraceNames, SizeProtocolCopiesOnlyWhenItFits)
{
    size_t size = 3;
    char out[16] = "unchanged";
    GetBaseFileName(out, "ecc.txt", &size);
    EXPECT_EQ(size, 4u);
    EXPECT_STREQ(out, "unchanged");
    size = sizeof(out);
    GetBaseFileName(out, "ecc.txt", &size);
    EXPECT_STREQ(out, "ecc");
    size = sizeof(out);
    GetExtension(out, "a.b.log", &size);
    EXPECT_STREQ(out, "log");
    EXPECT_EQ(size, 4u);
}

// ecc_4, ecc_7 and ecc_9 present, three files kept: tracing goes on in
// ecc_9; when it fills, ecc_10 opens and ecc_7 (10 - 3) is removed, ecc_4
// stays. Names of other bases or extensions never count.
TEST_F(EccTraceTest, NumberedFilesContinueTheNewestAndRotate)
{
    touch(path("ecc_4.txt"));
    touch(path("ecc_7.txt"));
    touch(path("ecc_9.txt"), "ninth\n");
    touch(path("ecc_15.log"));
    touch(path("eccx_12.txt"));
    EccSetMaxTraceFiles(3);
    ASSERT_EQ(SetTraceFileName(path("ecc.txt").c_str()), 1);
    EXPECT_TRUE(EccUsingNumberedFiles());
    EXPECT_EQ(EccTraceFileNumber(), 9);
    EccSetTraceLevel(ECC_TRACE_L3L4, ECC_TRACE_BASIC, ECC_OUT_FILE);
    EccTrace(ECC_TRACE_L3L4, ECC_TRACE_BASIC, "still nine");
    EXPECT_NE(slurp(path("ecc_9.txt")).find("ninth\n"), std::string::npos);
    EXPECT_NE(slurp(path("ecc_9.txt")).find("still nine"), std::string::npos);
    EccSetMaxLogFileSize(0);  // every line now fills the file
    EccTrace(ECC_TRACE_L3L4, ECC_TRACE_BASIC, "in ten");
    EXPECT_EQ(EccTraceFileNumber(), 10);
    EXPECT_NE(slurp(path("ecc_9.txt")).find("continuing trace to next file."), std::string::npos);
    const std::string ten = slurp(path("ecc_10.txt"));
    EXPECT_NE(ten.find("trace continued from previous file."), std::string::npos);
    EXPECT_NE(ten.find("in ten"), std::string::npos);
    EXPECT_FALSE(exists(path("ecc_7.txt")));
    EXPECT_TRUE(exists(path("ecc_4.txt")));
    EXPECT_TRUE(exists(path("ecc_15.log")));
    EXPECT_TRUE(exists(path("eccx_12.txt")));
}

// A numbered file at the largest number the names take: the next file
// starts the numbers again at 0, and rotation deletes as before.
TEST_F(EccTraceTest, NumberingStartsAgainAfterTheLargestNumber)
{
    touch(path("ecc_2147483647.txt"));
    EccSetMaxTraceFiles(3);
    ASSERT_EQ(SetTraceFileName(path("ecc.txt").c_str()), 1);
    EXPECT_EQ(EccTraceFileNumber(), 2147483647);
    EccSetTraceLevel(ECC_TRACE_L3L4, ECC_TRACE_BASIC, ECC_OUT_FILE);
    EccSetMaxLogFileSize(0);
    EccTrace(ECC_TRACE_L3L4, ECC_TRACE_BASIC, "first again");
    EXPECT_EQ(EccTraceFileNumber(), 0);
    EXPECT_NE(slurp(path("ecc_0.txt")).find("first again"), std::string::npos);
    for (int i = 1; i <= 3; ++i)
        EccTrace(ECC_TRACE_L3L4, ECC_TRACE_BASIC, "line %d", i);
    EXPECT_EQ(EccTraceFileNumber(), 3);
    EXPECT_FALSE(exists(path("ecc_0.txt")));
    EXPECT_TRUE(exists(path("ecc_1.txt")));
    EXPECT_NE(slurp(path("ecc_3.txt")).find("line 3"), std::string::npos);
}

// A switch that cannot open the next file is retried on every later line.
TEST_F(EccTraceTest, FailedSwitchIsRetriedOnTheNextLine)
{
    const std::string sub = path("sub");
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    EccSetMaxTraceFiles(5);
    ASSERT_EQ(SetTraceFileName((sub + "/t.log").c_str()), 1);
    EXPECT_TRUE(exists(sub + "/t_0.log"));
    EccSetTraceLevel(ECC_TRACE_API, ECC_TRACE_ERROR, ECC_OUT_FILE);
    EccSetMaxLogFileSize(0);
    ASSERT_EQ(::mkdir((sub + "/t_1.log").c_str(), 0700), 0);  // the next file cannot be opened
    EccTrace(ECC_TRACE_API, ECC_TRACE_ERROR, "lost");
    EXPECT_EQ(EccGetLogHandle(), nullptr);
    ASSERT_EQ(::rmdir((sub + "/t_1.log").c_str()), 0);
    EccTrace(ECC_TRACE_API, ECC_TRACE_ERROR, "found again");
    EXPECT_EQ(EccTraceFileNumber(), 1);
    EXPECT_NE(slurp(sub + "/t_1.log").find("found again"), std::string::npos);
}

// The machine-wide trace-file mutex is replaced while a dump into the
// trace file holds it: the replacement waits for the dump, so that the old
// mutex may be deleted as soon as the replacement has returned.
struct DumpGate {
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, go = false, swapped = false;
};

int held_dump(void *what, FILE *out)
{
    DumpGate &g = *static_cast<DumpGate *>(what);
    std::fputs("dumped under the mutex\n", out);
    std::unique_lock<std::mutex> lk(g.mu);
    g.inside = true;
    g.cv.notify_all();
    g.cv.wait(lk, [&] { return g.go; });
    return 0;
}

TEST_F(EccTraceTest, TraceFileMutexIsReplacedOnlyBetweenLines)
{
    EccSetLogFile(path("mutex.txt").c_str(), false);
    EccSetTraceLevel(ECC_TRACE_API, ECC_TRACE_BASIC, ECC_OUT_FILE);
    ACE_Process_Mutex *const kept = EccTraceFileMutex();
    const std::string name = "ecc_trace_test_mutex_" + std::to_string(::getpid());
    auto *m = new ACE_Process_Mutex(name.c_str());
    EccSetTraceFileMutex(m);
    DumpGate g;
    std::thread dumper([&] { EccDumpToTraceFile(held_dump, &g); });
    {
        std::unique_lock<std::mutex> lk(g.mu);
        g.cv.wait(lk, [&] { return g.inside; });
    }
    std::thread swapper([&] {
        EccSetTraceFileMutex(kept);
        delete m;
        std::lock_guard<std::mutex> lk(g.mu);
        g.swapped = true;
        g.cv.notify_all();
    });
    bool early = false;
    {
        std::unique_lock<std::mutex> lk(g.mu);
        early = g.cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return g.swapped; });
        g.go = true;
        g.cv.notify_all();
    }
    dumper.join();
    swapper.join();
    EXPECT_FALSE(early) << "the mutex was replaced while a dump held it";
    EXPECT_EQ(EccTraceFileMutex(), kept);
    EccSetLogFile(nullptr, false);
    EXPECT_NE(slurp(path("mutex.txt")).find("dumped under the mutex"), std::string::npos);
}

TEST_F(EccTraceTest, DebugOptionsSetFiltersAndTheFileOnce)
{
    args_debug_mode m;
    std::memset(&m, 0, sizeof(m));
    m.debug_options = 0x10 | 0x80 | 0x400;
    m.cc_trace_level = ECC_TRACE_BASIC;
    const std::string name = path("dbg.txt");
    m.cc_trace_file = name.c_str();
    _tovk_handle_ecc_dbg_options(&m);
    EXPECT_TRUE(EccIsTracing(ECC_TRACE_API, ECC_TRACE_BASIC));
    EXPECT_TRUE(EccIsTracing(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC));
    EXPECT_FALSE(EccIsTracing(ECC_TRACE_L3L4, ECC_TRACE_ERROR));
    ASSERT_TRUE(exists(name));
    ASSERT_EQ(::unlink(name.c_str()), 0);
    _tovk_handle_ecc_dbg_options(&m);  // the same name: nothing reopened
    EXPECT_FALSE(exists(name));
    m.cc_trace_file = nullptr;  // no name: the trace file closes
    _tovk_handle_ecc_dbg_options(&m);
    EXPECT_EQ(EccGetLogHandle(), nullptr);
}

// The same through the host API core's public switch.
TEST_F(EccTraceTest, DebugModeSetAdvReachesCallControl)
{
    args_debug_mode m;
    std::memset(&m, 0, sizeof(m));
    m.debug_options = 0x20;
    m.cc_trace_level = ECC_TRACE_VERBOSE;
    TovkIntDebugModeSetAdv(&m);
    EXPECT_TRUE(EccIsTracing(ECC_TRACE_L3L4, ECC_TRACE_VERBOSE));
}

// A remote EXT_DEBUG request: DEBUG_OPTIONS 0x410 and DEBUG_CC_TRACE_FILE.
std::vector<unsigned char> ext_debug_cc(const char *fname)
{
    std::vector<unsigned char> body{TOVK_VERB_REQUEST, 9};
    auto tag = [&](uint32_t id, uint32_t type, const std::vector<unsigned char> &v) {
        body.push_back(static_cast<unsigned char>(v.size() + 2));
        body.push_back(static_cast<unsigned char>(id));
        body.push_back(static_cast<unsigned char>(type));
        body.insert(body.end(), v.begin(), v.end());
    };
    tag(17, 0x02, {0x10, 0x04, 0, 0});
    tag(22, 0x02, {ECC_TRACE_ERROR, 0, 0, 0});
    std::vector<unsigned char> name(fname, fname + std::strlen(fname) + 1);
    tag(23, 0x10, name);
    // Sized once: appending the body to the two length bytes made GCC 12
    // warn, wrongly, of a copy past the short vector's old storage.
    std::vector<unsigned char> cmd(2 + body.size());
    cmd[0] = static_cast<unsigned char>(body.size());
    std::copy(body.begin(), body.end(), cmd.begin() + 2);
    return cmd;
}

void deliver(std::vector<unsigned char> &cmd)
{
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.cmd_ptr = cmd.data();
    a.cmd_len = static_cast<uint32_t>(cmd.size());
    ASSERT_EQ(TovkIntParseCmd(&a), 0);
    _tovk_handle_ext_dbg_req(nullptr, &a);
}

TEST_F(EccTraceTest, ExtDebugCallControlFileIsABareNameInTheTraceFolder)
{
    const std::string sub = path("sub");
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    tovk_debug_set_trace_dir(sub.c_str());
    auto bad = ext_debug_cc("../x");
    deliver(bad);
    EXPECT_EQ(EccGetLogHandle(), nullptr);
    EXPECT_FALSE(exists(path("x")));
    EXPECT_TRUE(EccIsTracing(ECC_TRACE_API, ECC_TRACE_ERROR));  // the level still applies
    auto good = ext_debug_cc("cc.txt");
    deliver(good);
    EXPECT_NE(EccGetLogHandle(), nullptr);
    EXPECT_TRUE(exists(sub + "/cc.txt"));
}

// The configuration's trace settings: the file, six levels, and a dump of
// the configuration into the trace file with its secrets hidden.
TEST_F(EccTraceTest, ConfigTracingFromTheFileHidesSecrets)
{
    const std::string cfg = path("callctrl.cfg");
    const std::string trace = path("cc.log");
    std::ofstream(cfg) << "api_trace = basic\ninternal_trace = warning\nl3l4_trace = verbose\n"
                          "trace_file = " << trace << "\n\n[host_module.1]\n[host_module.1/parameters]\n"
                          "sip_auth_password = gateway-secret\nsip_port = 5061\n";
    ccc_handle *h = ccc_open(cfg.c_str(), 0, mytrace, 0);
    ASSERT_NE(h, nullptr);
    ConfigTracing(&h, 0, nullptr, cfg.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(EccIsTracing(ECC_TRACE_API, ECC_TRACE_BASIC));
    EXPECT_FALSE(EccIsTracing(ECC_TRACE_API, ECC_TRACE_VERBOSE));
    EXPECT_TRUE(EccIsTracing(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING));
    EXPECT_TRUE(EccIsTracing(ECC_TRACE_L3L4, ECC_TRACE_VERBOSE));
    EXPECT_TRUE(EccIsTracing(ECC_TRACE_L4L3, ECC_TRACE_ERROR));  // its default
    EXPECT_FALSE(EccIsTracing(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR));
    (void)ccc_close(h, 0, 0);
    const std::string t = slurp(trace);
    EXPECT_NE(t.find("sip_port"), std::string::npos);
    EXPECT_EQ(t.find("gateway-secret"), std::string::npos);
}

// A caller that names the trace file keeps it; the configuration's
// trace_file is not read.
TEST_F(EccTraceTest, ConfigTracingKeepsTheCallersFile)
{
    const std::string cfg = path("callctrl.cfg");
    std::ofstream(cfg) << "api_trace = error\ntrace_file = " << path("not_this.log") << "\n";
    ccc_handle *h = ccc_open(cfg.c_str(), 0, mytrace, 0);
    ASSERT_NE(h, nullptr);
    const std::string mine = path("mine.log");
    EccSetLogFile(mine.c_str(), false);
    ConfigTracing(&h, 1, mine.c_str(), cfg.c_str());
    (void)ccc_close(h, 0, 0);
    EXPECT_FALSE(exists(path("not_this.log")));
    EccTrace(ECC_TRACE_API, ECC_TRACE_ERROR, "to mine");
    EXPECT_NE(slurp(mine).find("to mine"), std::string::npos);
}

}  // namespace

namespace {

// Another thread traces a line while ConfigTracing stands just before its
// file locks; each line fills the file, so it switches to the next
// numbered file and closes the one it wrote.
void RotateOnAnotherThread()
{
    std::thread t([] {
        EccSetMaxLogFileSize(0);
        EccTrace(ECC_TRACE_API, ECC_TRACE_ERROR, "switching line");
    });
    t.join();
}

// The configuration dump goes into the file open when it is written, not
// into one a line on another thread closed a moment before (the handle was
// read before the locks were taken).
TEST_F(EccTraceTest, ConfigDumpFollowsAFileSwitchedJustBeforeIt)
{
    const std::string cfg = path("callctrl.cfg");
    std::ofstream(cfg) << "api_trace = basic\nmax_trace_files = 3\ntrace_file = " << path("cc.log")
                       << "\n\n[host_module.1]\n[host_module.1/parameters]\nsip_port = 5061\n";
    ccc_handle *h = ccc_open(cfg.c_str(), 0, mytrace, 0);
    ASSERT_NE(h, nullptr);
    EccSetConfigDumpHookForTest(RotateOnAnotherThread);
    ConfigTracing(&h, 0, nullptr, cfg.c_str());
    EccSetConfigDumpHookForTest(nullptr);
    ASSERT_NE(h, nullptr);
    (void)ccc_close(h, 0, 0);
    EXPECT_EQ(EccTraceFileNumber(), 1);
    EXPECT_EQ(slurp(path("cc_0.log")).find("sip_port"), std::string::npos);
    const std::string now = slurp(path("cc_1.log"));
    EXPECT_NE(now.find("switching line"), std::string::npos);
    EXPECT_NE(now.find("sip_port"), std::string::npos);
}

}  // namespace
