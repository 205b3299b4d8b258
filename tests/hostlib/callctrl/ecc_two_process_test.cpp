// Call control in two processes on one simulated board, through the driver
// host daemon: the first process to start serves the board module (master,
// with its event thread), the second finds the module's name registered
// and connects to the master as a slave. Both stop again and leave no
// thread behind.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "devhost_fixture.h"
#include "ecc_module.h"
#include "ecc_tables.h"
#include "ecc_timer.h"
#include "ecc_trace.h"
#include "sim_board_module.h"
#include "tovk_cc.h"
#include "tovk_devhost.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

namespace fs = std::filesystem;
using pyrn::testing::SimBoardModule;

constexpr uint8_t kModule = 2;
constexpr int kBoardKey = 7290;

int thread_count()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

std::string thread_names()
{
    std::string out;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(in, name);
            out += name + " ";
        }
        closedir(d);
    }
    return out;
}

void write_file(const fs::path &p, const std::string &text)
{
    std::ofstream out(p);
    out << text;
}

// Starts call control of this process from the fixture files in dir.
int start_call_control(const fs::path &dir, const std::string &module_section, args_cc *cc, std::string *pref,
                       std::string *log)
{
    const fs::path file = dir / "cc.cfg";
    write_file(file, "internal_trace = verbose\n[module.2]\n" + module_section);
    *pref = (dir / "zqcall.cfg").string();
    write_file(*pref, "call_control = " + file.string() + "\n");
    std::memset(cc, 0, sizeof(*cc));
    cc->zqcall_file = pref->c_str();
    *log = (dir / ("ecc_" + std::to_string(getpid()) + ".txt")).string();
    cc->set_log_file = 1;
    cc->log_file = log->c_str();
    return CallCtrlInit(nullptr, cc);
}

struct SlaveCase {
    const char *name;
    const char *section;  // the module's settings in the slave's file
};

class TwoProcessTest : public ::testing::TestWithParam<SlaveCase> {
protected:
    void SetUp() override
    {
        tovk_devhost_install();
        ASSERT_TRUE(daemon_.Start());
        device_ = "unix:" + daemon_.socket();
        ::setenv(TOVK_DEVICE_ENV, device_.c_str(), 1);
        tovk_device_set_backend(nullptr);
        dir_ = fs::path(daemon_.dir());
    }
    void TearDown() override
    {
        // The board's process ends with the daemon.
        if (!stopped_)
            (void)daemon_.Stop();
        board_.stop();
        ::unsetenv(TOVK_DEVICE_ENV);
        fs::remove_all(dir_);
    }

    devhost_test::Daemon daemon_;
    std::string device_;
    fs::path dir_;
    SimBoardModule board_;
    bool stopped_ = false;
};

TEST_P(TwoProcessTest, FirstServesTheModuleSecondIsItsSlave)
{
    // The second process is forked before this one starts any thread; it
    // waits for the master to be up.
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c = 0;
        if (read(go[0], &c, 1) != 1)
            _exit(10);
        const fs::path mine = dir_ / "slave";
        fs::create_directories(mine);
        args_cc cc;
        std::string pref, log;
        const int started = start_call_control(mine, GetParam().section, &cc, &pref, &log);
        // 1: started as the module's slave, with the master's address.
        char r = 0;
        if (started == 1 && g_pModules[kModule] != nullptr && g_pModules[kModule]->IsSlave() &&
            g_module_addr[kModule].mm_bFacility == TOVK_FAC_ECC)
            r = 1;
        const bool closed = CallCtrlClose() == 0 && !g_initialised.load();
        r = static_cast<char>(r | (closed ? 2 : 0));
        (void)!write(done[1], &r, 1);
        _exit(0);
    }
    // The trace client of the process (its reactor and sender threads)
    // stays once started: it is started before the count.
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "two-process test");
    const int threads_before = thread_count();
    ASSERT_TRUE(board_.start(kModule, kBoardKey, {{0, 0x20}}, false));
    {
        args_cc cc;
        std::string pref, log;
        ASSERT_EQ(start_call_control(dir_, "", &cc, &pref, &log), 1);
        ASSERT_NE(g_pModules[kModule], nullptr);
        EXPECT_FALSE(g_pModules[kModule]->IsSlave());
        EXPECT_TRUE(g_pModules[kModule]->IsRunning());

        ASSERT_EQ(write(go[1], "g", 1), 1);
        char r = 0;
        EXPECT_EQ(read(done[0], &r, 1), 1);
        EXPECT_EQ(r & 1, 1) << "the second process is not the module's slave";
        EXPECT_EQ(r & 2, 2) << "the second process did not stop cleanly";
        int st = 0;
        EXPECT_EQ(waitpid(child, &st, 0), child);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

        EXPECT_EQ(CallCtrlClose(), 0);
        EXPECT_FALSE(g_initialised.load());
        EXPECT_EQ(g_pModules[kModule], nullptr);
        CEccTimer::CloseSingleton();
    }
    // The board's serving thread ends with its process, the board's
    // process with the daemon; call control's event thread and timer
    // thread are gone.
    EXPECT_EQ(daemon_.Stop(), 0);
    stopped_ = true;
    board_.stop();
    for (int i = 0; i < 500 && thread_count() > threads_before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(thread_count(), threads_before) << thread_names();
    close(go[0]);
    close(go[1]);
    close(done[0]);
    close(done[1]);
}

INSTANTIATE_TEST_SUITE_P(Slaves, TwoProcessTest,
                         ::testing::Values(SlaveCase{"Handshake", ""},
                                           // The application drives the signalling itself: no handshake.
                                           SlaveCase{"SignallingInterface", "set_api = vsmi\n"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
