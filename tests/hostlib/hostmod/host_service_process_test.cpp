// The host service in a process of its own: varneld, pyrnhost serving host
// module 3 from a call-control file, and a process of the test whose call
// control finds the module served elsewhere and whose line gets the host
// module's administration answer; after pyrnhost stops, nobody serves it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ecc_packet.h"
#include "host_module.h"
#include "tovk_devhost.h"
#include "tovk_line.h"
#include "tovk_pkt.h"

namespace {

// A started process. pid is -1 when none was started or it has been reaped, out is the reading end
// of its standard output, and text gathers all output read so far, so that a later search still
// sees earlier lines.
struct Proc {
    pid_t pid = -1;
    int out = -1;
    std::string text;
};

// Starts argv[0], which must be a path since execv does not search PATH, with its output on a pipe
// and its errors dropped. An empty device leaves VARNEL_DEVICE as inherited. If the pipe or the
// fork fails, pid stays at or below 0, which callers must check.
Proc spawn(const std::vector<std::string> &argv, const std::string &device)
{
    Proc h;
    int fds[2];
    if (pipe(fds) != 0)
        return h;
    h.pid = fork();
    if (h.pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        if (!device.empty())
            setenv("VARNEL_DEVICE", device.c_str(), 1);
        // The pointers borrow the strings of argv, which live until execv replaces the process.
        // execv needs the closing null pointer to find the end of the list.
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit skips the exit handlers and the buffered output
        // copied from the test process, which would otherwise run or appear twice.
        _exit(127);
    }
    close(fds[1]);
    h.out = fds[0];
    // Keeps a read from blocking the test when the pipe has nothing to give.
    fcntl(h.out, F_SETFL, O_NONBLOCK);
    return h;
}

// Looks through the text already gathered before polling, so a line that came in with an earlier
// read is found at once. The limit counts rounds of at most 10 ms, so the wait is shorter than ms
// when output keeps coming or the pipe has closed.
bool read_until(Proc &h, const std::string &want, int ms)
{
    for (int waited = 0; waited <= ms; waited += 10) {
        if (h.text.find(want) != std::string::npos)
            return true;
        struct pollfd p = {h.out, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
            char buf[512];
            const ssize_t n = read(h.out, buf, sizeof buf);
            if (n > 0)
                h.text.append(buf, size_t(n));
        }
    }
    return h.text.find(want) != std::string::npos;
}

// Ends a process (bounded); its exit code, or -1.
int end_proc(Proc &h, int sig, int ms)
{
    // end_proc sets pid to -1 when done, so a second call, or one for a process that never
    // started, signals nobody.
    if (h.pid <= 0)
        return -1;
    // Signal 0 means just wait, for a process that ends by itself or was signalled before.
    if (sig != 0)
        kill(h.pid, sig);
    int status = 0;
    bool ended = false;
    for (int waited = 0; waited <= ms && !ended; waited += 10) {
        ended = waitpid(h.pid, &status, WNOHANG) == h.pid;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A process that outlasts the limit is killed and then reaped with a blocking wait, so no
    // zombie stays behind. ended remains false, so the result is -1 whatever the status says.
    if (!ended) {
        kill(h.pid, SIGKILL);
        waitpid(h.pid, &status, 0);
    }
    close(h.out);
    h.pid = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the body in a child process on the driver at device; its exit code
// (0 when every check held).
int in_child(const std::string &device, int (*body)())
{
    // The body runs in a child so that the device setting and the driver state stay out of the
    // test process. Failed expectations there would not reach the parent, so the body reports by
    // its exit code. 100 (ended by a signal) and 101 (out of time) lie apart from the codes the
    // bodies return.
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("VARNEL_DEVICE", device.c_str(), 1);
        tovk_devhost_install();  // the driver hosts of the archives this test links
        _exit(body());
    }
    int status = 0;
    for (int waited = 0; waited <= 30000; waited += 10) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return 101;
}

// Tries to create host module 3 in the calling process. The checks below read 1 as served by
// another process and 0 as not served elsewhere.
int create_result()
{
    QZxHostModuleInfo rec;
    std::memset(&rec, 0, sizeof rec);
    rec.module_id = 3;
    CHostModule app;
    return app.Create(&rec, nullptr);
}

// 0: served (Create 1) and the administration answered CAPABILITIES_LIST.
int served_and_answers()
{
    if (create_result() != 1)
        return 1;
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.unit = -1;
    // Host module 3 is addressed as module 0x83, that is 0x80 + 3, the number pyrnhost prints when
    // it starts serving.
    la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, 0x83, 0};
    LINE_STRUCT *line = TovkIntSessionAttach(&la);
    if (line == nullptr) {
        std::fprintf(stderr, "line attach: %u,%u\n", unsigned(la.res.status), unsigned(la.res.code));
        return 2;
    }
    unsigned char cmd[16];
    args_packet pa;
    std::memset(&pa, 0, sizeof pa);
    pa.verb = TOVK_VERB_REQUEST;
    pa.specifier = TOVK_COM_REQUEST_GET_CAPABILITIES;
    if (ecc_form_cmd(&pa, cmd, sizeof cmd, 0, 0, 0, static_cast<void *>(nullptr)) <= 0)
        return 3;
    // The request goes out from the line's own address, and that address also supplies the machine
    // number of the destination, which the attach above left at 0.
    const m_tovk_addr own = *TovkLineSrcAddrAccess(line);
    EccSendFlags flags;
    flags.reply_fac = true;
    if (!ecc_send_formed(line, own, m_tovk_addr{TOVK_FAC_ADMIN, 1, 0x83, own.mm_bMachine}, &pa, 1000, flags))
        return 4;
    args_packet a;
    std::memset(&a, 0, sizeof a);
    a.timeout = 5000;
    // The order matters: the packet is taken, the command is drawn from it and then parsed, and
    // each step works on what the one before left in a. The specifier is read after all three have
    // succeeded.
    if (TovkIntReceivePkt(line, &a) != TOVK_RCV_TAKEN || TovkIntGetCmdFromPkt(&a) != 1 || TovkIntParseCmd(&a) != 0)
        return 5;
    const int r = a.specifier == TOVK_COM_EVENT_CAPABILITIES_LIST && a.reply.mm_bModule == 0x83 ? 0 : 6;
    TovkIntSessionDetach(line, &la);
    return r;
}

int nobody_serves()
{
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.unit = -1;
    la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, 0x83, 0};
    // The probe asks for the host module's own administration address as its local one, so the
    // attach tests whether the stopped service has released it.
    la.local_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, 0x83, 0};
    LINE_STRUCT *lp = TovkIntSessionAttach(&la);
    if (lp == nullptr) {
        std::fprintf(stderr, "probe attach: %u,%u\n", unsigned(la.res.status), unsigned(la.res.code));
        return 2;
    }
    // The probe gives the address back before Create runs, so that its own hold cannot be taken
    // for another process serving the module.
    TovkIntSessionDetach(lp, &la);
    return create_result() == 0 ? 0 : 1;
}

TEST(HostServiceProcess, PyrnhostServesTheHostModuleThroughVarneld)
{
    ASSERT_EQ(access(VARNELD_PATH, X_OK), 0) << "varneld is built with the tests";
    ASSERT_EQ(access(PYRNHOST_PATH, X_OK), 0) << "pyrnhost is built with the tests";
    char dir[] = "/tmp/pyrn-hostproc-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string sock = std::string(dir) + "/varneld.sock", cfg = std::string(dir) + "/callctrl.cfg";
    {
        // The inner block closes the file, which writes it out before pyrnhost is started to read
        // it.
        std::ofstream f(cfg);
        f << "[host_module.3]\nenabled = true\n";
    }
    const std::string device = "unix:" + sock;
    Proc driver = spawn({VARNELD_PATH, "--socket", sock, "--pause-ms", "0"}, "");
    ASSERT_GT(driver.pid, 0);
    struct stat st;
    bool up = false;
    // The socket file appearing is the sign that the driver is up; clients started earlier would
    // have nothing to connect to.
    for (int waited = 0; waited <= 30000 && !up; waited += 10) {
        up = stat(sock.c_str(), &st) == 0;
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(up) << "no driver socket";
    Proc host = spawn({PYRNHOST_PATH, "--host-module", "3", "--config", cfg}, device);
    ASSERT_GT(host.pid, 0);
    ASSERT_TRUE(read_until(host, "host module 3: serving module 0x83\n", 30000)) << host.text;

    EXPECT_EQ(in_child(device, served_and_answers), 0);
    // a second service for the module finds its addresses held
    Proc second = spawn({PYRNHOST_PATH, "--host-module", "3", "--config", cfg}, device);
    EXPECT_TRUE(read_until(second, "host module 3: not started\n", 30000)) << second.text;
    // No signal is sent: the refused service has to end by itself, with exit code 1.
    EXPECT_EQ(end_proc(second, 0, 10000), 1);

    // The signal is sent apart from end_proc because end_proc closes the pipe without reading it;
    // the stop message has to be read first.
    kill(host.pid, SIGTERM);
    EXPECT_TRUE(read_until(host, "host module 3: stopped\n", 10000)) << host.text;
    EXPECT_EQ(end_proc(host, 0, 10000), 0);
    EXPECT_EQ(in_child(device, nobody_serves), 0) << "the stop let every address go";
    // The driver goes last, as the check before it still attaches through it.
    EXPECT_EQ(end_proc(driver, SIGTERM, 5000), 0);
    // rmdir removes an empty directory only, so the socket and the configuration file go first.
    unlink(sock.c_str());
    unlink(cfg.c_str());
    rmdir(dir);
}

}  // namespace
