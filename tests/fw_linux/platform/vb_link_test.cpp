// The board over the board driver: the driver core in this process
// (VARNEL_DEVICE=inproc), the board's host link registered as virtual
// module 5 from a process key of its own, and host-API lines of the test on
// the board's admin channel {1, 1, 5, 1}.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <virtboard.h>

#include "varnel_inproc.h"

#include "admin.h"
#include "oss.h"
#include "pkt.h"

#include "vbline.h"
#include "vbtest_support.h"

namespace {

using vbtest::Bytes;
using vbtest::HostLine;
using vbtest::Tag;

constexpr int kBoardKey = 7005;
const m_tovk_addr kAdmin = {1, 1, 5, 1};

void start_board_on_driver(int channels = 4)
{
    setenv("VARNEL_DEVICE", "inproc", 1);
    varnel_inproc_process_key_set(kBoardKey);
    VirtBoardParams p;
    memset(&p, 0, sizeof p);
    p.moduleId = 5;
    p.channels = uint32_t(channels);
    p.verbose = getenv("VB_VERBOSE") ? 1 : 0;
    VirtBoardStart(&p);
    varnel_inproc_process_key_set(-1);
    ASSERT_EQ(p.status, 0u);
    // The driver routes host packets to the module once it took the
    // module's configuration answer; its next step starts flow control.
    ASSERT_TRUE(vbtest::WaitFor([] {
        AdminView v;
        ADM_View(&v);
        return v.flowActive == 1;
    }));
}

// The board's stop, in the board's process (its key): the alert that ends
// its receive thread goes from a session of the board's own to its
// receive line.
void stop_board_on_driver()
{
    varnel_inproc_process_key_set(kBoardKey);
    VirtBoardStop(nullptr);
    varnel_inproc_process_key_set(-1);
}

// Answers for the line, until one with event code `code` came (others,
// such as late answers, are passed over); false when none came in time.
bool receive_event(HostLine &line, int code, Bytes *b, uint32_t timeoutMs = 3000)
{
    for (int i = 0; i < 20; i++) {
        if (!line.Receive(b, timeoutMs))
            return false;
        if (vbtest::EventOf(*b) == code)
            return true;
    }
    return false;
}

TEST(BoardOverDriver, CapabilitiesBoardStateConfigurationAndTheStop)
{
    auto r = vbtest::RunInChild([] {
        start_board_on_driver();
        HostLine line(kAdmin);
        ASSERT_TRUE(line.Ok()) << line.AttachStatus();
        Bytes b;
        uint32_t v = 0;
        ASSERT_TRUE(line.Send(10, 127));
        ASSERT_TRUE(line.Receive(&b));
        EXPECT_EQ(vbtest::EventOf(b), 126);
        EXPECT_TRUE(vbtest::TagValue(b, 118, &v));
        EXPECT_EQ(v, 254u);

        ASSERT_TRUE(line.Send(6, 0, {{45, 0, 0}})); // GET BOARD_STATE
        ASSERT_TRUE(line.Receive(&b));
        EXPECT_EQ(vbtest::EventOf(b), 124);
        EXPECT_TRUE(vbtest::TagValue(b, 45, &v));
        EXPECT_EQ(v, 0u);

        // The driver's credit poll reports the line's receive pool to the
        // board, which now counts the host queue's credit.
        m_tovk_addr la = line.Addr();
        uint32_t lineWord;
        memcpy(&lineWord, &la, 4);
        EXPECT_TRUE(vbtest::WaitFor([&] {
            int c = PH_HostCredit(lineWord, nullptr);
            return c >= 0 && c != INT32_MAX;
        })) << "no credit report for the line reached the board";

        // A CONFIGURATION is the router's: a line's own is dropped, and the
        // board goes on answering at the address the router gave it.
        ASSERT_TRUE(line.Send(10, 3, {{6, 0, 9}, {7, 0, 1}}));
        ASSERT_TRUE(line.Send(10, 127));
        ASSERT_TRUE(line.Receive(&b));
        EXPECT_EQ(vbtest::EventOf(b), 126);
        EXPECT_EQ(PH_DefaultAddr().module, 5);
        line.Detach();

        // The stop ends both sessions of the board's host link: module 5
        // is gone from the driver within 5 s, and the board's process key
        // holds no descriptor.
        stop_board_on_driver();
        EXPECT_EQ(varnel_inproc_process_end(kBoardKey), 0) << "descriptors of the board left open";
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// A line that stops reading, its driver pool small: its answers wait on the
// board up to its queue's cap, then are refused with a failure report;
// the other line's are sent; once it reads again it hears its answers, the
// report and the loss the driver counted, and it is answered as before.
// (The board's credit is the driver's last report, less what it sent since:
// a report that crossed answers on their way lets a few more go than the
// pool holds, and the driver drops and counts them.)
TEST(BoardOverDriver, ALineThatStopsReadingRestsWhileOthersAreServed)
{
    auto r = vbtest::RunInChild([] {
        start_board_on_driver();
        HostLine slow(kAdmin, TOVK_SESSION_MODE_LINE, 2048), quick(kAdmin);
        ASSERT_TRUE(slow.Ok() && quick.Ok());
        constexpr int kAsked = 80;
        // The driver reports the answers it dropped by the line's next
        // request, a send too: on a slow machine the first drops come
        // before the last asks, which are then asked again.
        int sent = 0, overruns = 0;
        while (sent < kAsked) {
            if (slow.Send(6, 0, {{45, 0, 0}})) {
                sent++;
                continue;
            }
            ASSERT_EQ(slow.LastRes().status, ZQ_STATUS_ERROR_HANGUP) << "ask " << sent;
            ASSERT_LT(overruns++, 10) << "ask " << sent;
        }
        for (int i = 0; i < 5; i++) {
            Bytes b;
            ASSERT_TRUE(quick.Send(10, 127));
            ASSERT_TRUE(quick.Receive(&b, 2000)) << "answer " << i << " of the reading line";
            EXPECT_EQ(vbtest::EventOf(b), 126);
        }
        // Answers (124), the board's failure report (127), and the
        // driver's overrun report for the answers it dropped.
        int got = 0, reports = 0;
        for (Bytes b;;) {
            if (slow.Receive(&b, 1000)) {
                int e = vbtest::EventOf(b);
                EXPECT_TRUE(e == 124 || e == 127) << e;
                got += e == 124;
                reports += e == 127;
            } else if (slow.LastRes().status == ZQ_STATUS_ERROR_HANGUP && overruns++ < 20) {
                continue;
            } else {
                break;
            }
        }
        EXPECT_GE(got, 16);
        EXPECT_LT(got, sent);
        // The report passes the line's credit, as a priority packet does;
        // when the driver's pool for the line is full it is dropped and
        // counted with the rest, so the line hears one or the other.
        EXPECT_GE(reports + overruns, 1) << "the line never heard of its loss";
        Bytes b;
        ASSERT_TRUE(slow.Send(10, 127));
        ASSERT_TRUE(receive_event(slow, 126, &b, 2000));
        stop_board_on_driver();
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// The two credit flows together: the board reports 200 packets for its
// admin channel, the driver holds the line's sends once they are spent and
// lets them go with the board's next report, 300 ms later.
TEST(BoardOverDriver, TheDriverHoldsTheLineToTheBoardsCredit)
{
    auto r = vbtest::RunInChild([] {
        start_board_on_driver();
        HostLine line(kAdmin);
        ASSERT_TRUE(line.Ok());
        for (int i = 0; i < 260; i++) {
            Bytes b;
            ASSERT_TRUE(line.Send(10, 127)) << "request " << i;
            ASSERT_TRUE(line.Receive(&b, 2000)) << "answer " << i;
            ASSERT_EQ(vbtest::EventOf(b), 126);
        }
        stop_board_on_driver();
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// Answers to a line that left are dropped without a report; the board goes
// on serving. (The driver refuses a packet whose reply address names no
// session of the sender, so a line cannot ask for answers elsewhere.)
TEST(BoardOverDriver, AnswersToADetachedLineAreDroppedSilently)
{
    auto r = vbtest::RunInChild([] {
        start_board_on_driver();
        {
            HostLine gone(kAdmin);
            ASSERT_TRUE(gone.Ok());
            for (int i = 0; i < 20; i++)
                ASSERT_TRUE(gone.Send(10, 127));
        }
        HostLine line(kAdmin);
        ASSERT_TRUE(line.Ok());
        Bytes b;
        ASSERT_TRUE(line.Send(10, 127));
        ASSERT_TRUE(line.Receive(&b));
        EXPECT_EQ(vbtest::EventOf(b), 126);
        EXPECT_FALSE(line.Receive(&b, 100)) << "an answer for the line that left came here";
        stop_board_on_driver();
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("can't send"), std::string::npos) << r.err;
}

// Critical section 1 between two lines over the driver. The host library
// releases a section it completed with RESULT_CODE 1 ("not failed"), which
// the board reads as "pass it on": the waiter is granted, no RELEASED.
TEST(BoardOverDriver, ReleaseWithResultOnePassesTheSectionOn)
{
    auto r = vbtest::RunInChild([] {
        start_board_on_driver();
        HostLine a(kAdmin), b(kAdmin);
        ASSERT_TRUE(a.Ok() && b.Ok());
        Bytes pkt;
        uint32_t v = 9;
        ASSERT_TRUE(a.Send(10, 11, {{39, 2, 1}, {40, 0x42, 5000}}));
        ASSERT_TRUE(receive_event(a, 15, &pkt));
        EXPECT_TRUE(vbtest::TagValue(pkt, 120, &v));
        EXPECT_EQ(v, 0u);
        ASSERT_TRUE(b.Send(10, 11, {{39, 2, 1}, {40, 0x42, 5000}}));
        EXPECT_FALSE(b.Receive(&pkt, 100)) << "granted while held";
        ASSERT_TRUE(a.Send(10, 12, {{39, 2, 1}, {120, 1, 1}}));
        ASSERT_TRUE(receive_event(b, 15, &pkt));
        EXPECT_TRUE(vbtest::TagValue(pkt, 120, &v));
        EXPECT_EQ(v, 0u);
        EXPECT_FALSE(a.Receive(&pkt, 200)) << "event " << vbtest::EventOf(pkt);
        stop_board_on_driver();
    });
    EXPECT_EQ(r.code, 0) << r.err;
}


// ---- a line that sends and never reads ----------------------------------

// One line asks for capabilities in a loop and never reads. Another line is
// answered throughout within 1 s each, a fresh line's telephony request too,
// and the board's main pool keeps its reserve for what the host sends.
TEST(BoardOverDriver, ALineThatNeverReadsStarvesNobody)
{
    auto r = vbtest::RunInChild(
        [] {
            start_board_on_driver();
            HostLine stuck(kAdmin, TOVK_SESSION_MODE_LINE, 2048), quick(kAdmin);
            ASSERT_TRUE(stuck.Ok() && quick.Ok());
            std::atomic<bool> stop{false};
            std::atomic<int> stuckSent{0};
            std::thread flood([&] {
                while (!stop.load() && stuckSent.load() < 5000) {
                    if (!stuck.Send(10, 127))
                        OSS_Sleep(1);
                    else
                        stuckSent++;
                }
            });
            // The flood ends with the test, whichever way it leaves.
            struct Joined {
                std::atomic<bool> &stop;
                std::thread &t;
                ~Joined()
                {
                    stop = true;
                    if (t.joinable())
                        t.join();
                }
            } joined{stop, flood};
            PhStats st;
            PH_GetStats(&st);
            const int reserve = st.mainTotal / 8;
            int lowest = st.mainFree;
            for (int i = 0; i < 30; i++) {
                Bytes b;
                ASSERT_TRUE(quick.Send(10, 127));
                ASSERT_TRUE(receive_event(quick, 126, &b, 1000)) << "answer " << i << " of the reading line";
                PH_GetStats(&st);
                lowest = std::min(lowest, st.mainFree);
                OSS_Sleep(50);
            }
            {
                const m_tovk_addr tel = {8, 1, 5, 1};
                HostLine fresh(tel);
                ASSERT_TRUE(fresh.Ok());
                Bytes b;
                ASSERT_TRUE(fresh.Send(10, 127));
                ASSERT_TRUE(receive_event(fresh, 126, &b, 1000)) << "the telephony request";
                uint32_t v = 0;
                EXPECT_TRUE(vbtest::TagValue(b, 118, &v));
                EXPECT_EQ(v, 1u);
            }
            stop = true;
            flood.join();
            EXPECT_GT(stuckSent.load(), 100) << "the flood did not run";
            EXPECT_GE(lowest, reserve) << "the main pool fell into its reserve";
            stop_board_on_driver();
        },
        60000);
    EXPECT_EQ(r.code, 0) << r.err;
}

// ---- DATA commands over the driver --------------------------------------

// A line's packet of several commands: each {verb, specifier}; a DATA
// command carries two bytes on stream 1.
Bytes multi_packet(m_tovk_addr dest, m_tovk_addr reply, const std::vector<std::pair<int, int>> &cmds)
{
    Bytes b = vbtest::HostPacket(dest, reply, 10, 127);
    b.resize(11);
    for (auto c : cmds) {
        if (c.first == 3) {
            const uint8_t data[] = {7, 0, 3, 16, 0, 1, 0, 0x5A, 0xA5};
            b.insert(b.end(), data, data + sizeof data);
        } else {
            Bytes one = vbtest::HostPacket(dest, reply, uint8_t(c.first), uint32_t(c.second));
            b.insert(b.end(), one.begin() + 11, one.end());
        }
    }
    b[0] = uint8_t(b.size() - 2);
    b[1] = uint8_t((b.size() - 2) >> 8);
    return b;
}

// [DATA][REQUEST GET_CAPABILITIES], [DATA] and [DATA][DATA] from a line,
// while another line keeps the host receive task busy: every request is
// answered once and the main pool is whole again at the end.
TEST(BoardOverDriver, DataCommandsToTheAdminAreFreedOnceAndTheRequestAnswered)
{
    auto r = vbtest::RunInChild([] {
        start_board_on_driver();
        HostLine line(kAdmin), busy(kAdmin);
        ASSERT_TRUE(line.Ok() && busy.Ok());
        PhStats st;
        PH_GetStats(&st);
        const int start = st.mainFree;
        std::atomic<bool> stop{false};
        std::thread other([&] {
            Bytes b;
            while (!stop.load())
                if (busy.Send(10, 127))
                    busy.Receive(&b, 1000);
        });
        const std::vector<std::pair<int, int>> shapes[] = {{{3, 1}, {10, 127}}, {{3, 1}}, {{3, 1}, {3, 1}}};
        for (int round = 0; round < 100; round++)
            for (const auto &shape : shapes) {
                ASSERT_TRUE(line.SendBytes(multi_packet(kAdmin, line.Addr(), shape)));
                if (shape.size() == 2 && shape[1].first == 10) {
                    Bytes b;
                    ASSERT_TRUE(receive_event(line, 126, &b, 2000)) << "round " << round;
                }
            }
        Bytes b;
        EXPECT_FALSE(line.Receive(&b, 200)) << "an answer more: event " << vbtest::EventOf(b);
        stop = true;
        other.join();
        EXPECT_TRUE(vbtest::WaitFor([&] {
            PhStats now;
            PH_GetStats(&now);
            return now.mainFree == start;
        }, 3000)) << "slots of the main pool were lost or given twice";
        stop_board_on_driver();
    });
    EXPECT_EQ(r.code, 0) << r.err;
}


// ---- the stop while packets arrive --------------------------------------

// The board stops while a line keeps sending to it: the host link's receive
// task ends its session and the stop alerts it, without a race between
// them; repeated, each in a child of its own.
TEST(BoardOverDriver, AStopWhilePacketsArrive)
{
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        auto r = vbtest::RunInChild([] {
            start_board_on_driver();
            HostLine line(kAdmin);
            ASSERT_TRUE(line.Ok());
            std::atomic<bool> stop{false};
            std::thread sender([&] {
                Bytes b;
                for (int i = 0; i < 2000 && !stop.load(); i++)
                    if (line.Send(10, 127))
                        line.Receive(&b, 20);
            });
            OSS_Sleep(50);
            stop_board_on_driver();
            stop = true;
            sender.join();
            EXPECT_EQ(varnel_inproc_process_end(kBoardKey), 0) << "descriptors of the board left open";
        });
        EXPECT_EQ(r.code, 0) << r.err;
    }
}

// ---- three processes: varneld, pyrnhost, this test ----

struct Proc {
    pid_t pid = -1;
    int out = -1;
    std::string text;
};

// The process's standard error goes to errPath, or nowhere when it is empty.
Proc spawn(const std::vector<std::string> &argv, const std::string &device, const std::string &errPath = "")
{
    Proc h;
    int fds[2];
    if (pipe(fds) != 0)
        return h;
    h.pid = fork();
    if (h.pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        int err = errPath.empty() ? open("/dev/null", O_WRONLY)
                                  : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0)
            dup2(err, STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        setenv("PYRNVB_NO_RR", "1", 1);
        if (!device.empty())
            setenv("VARNEL_DEVICE", device.c_str(), 1);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    h.out = fds[0];
    fcntl(h.out, F_SETFL, O_NONBLOCK);
    return h;
}

bool read_until(Proc &h, const std::string &want, int timeoutMs)
{
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        if (h.text.find(want) != std::string::npos)
            return true;
        struct pollfd p = {h.out, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
            char buf[512];
            ssize_t n = read(h.out, buf, sizeof buf);
            if (n > 0)
                h.text.append(buf, size_t(n));
        }
    }
    return h.text.find(want) != std::string::npos;
}

int end_proc(Proc &h, int sig, int timeoutMs)
{
    if (h.pid <= 0)
        return -1;
    kill(h.pid, sig);
    int status = 0;
    bool ended = vbtest::WaitFor([&] { return waitpid(h.pid, &status, WNOHANG) == h.pid; }, timeoutMs);
    if (!ended) {
        kill(h.pid, SIGKILL);
        waitpid(h.pid, &status, 0);
    }
    close(h.out);
    h.pid = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// varneld on the socket, then pyrnhost serving module 5 with 4 channels
// through it, its standard error to errPath (nowhere when empty); a fatal
// failure when either is not up within 30 s.
void start_board(const std::string &sock, Proc *driver, Proc *board, const std::string &errPath = "")
{
    *driver = spawn({VARNELD_PATH, "--socket", sock, "--pause-ms", "0"}, "");
    ASSERT_GT(driver->pid, 0);
    struct stat st;
    ASSERT_TRUE(vbtest::WaitFor([&] { return stat(sock.c_str(), &st) == 0; }, 30000)) << "no socket";
    *board = spawn({PYRNHOST_PATH, "--module", "5", "--channels", "4"}, "unix:" + sock, errPath);
    ASSERT_GT(board->pid, 0);
    ASSERT_TRUE(read_until(*board, "status 0: root returns 0\n", 30000)) << board->text;
}

TEST(BoardOverDriverHost, ThreeProcesses)
{
    if (access(VARNELD_PATH, X_OK) != 0 || access(PYRNHOST_PATH, X_OK) != 0)
        GTEST_SKIP() << "varneld or pyrnhost not built";
    char dir[] = "/tmp/vblinkXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string sock = std::string(dir) + "/varneld.sock";
    Proc driver, board;
    ASSERT_NO_FATAL_FAILURE(start_board(sock, &driver, &board));

    auto r = vbtest::RunInChild([&] {
        setenv("VARNEL_DEVICE", ("unix:" + sock).c_str(), 1);
        HostLine line(kAdmin);
        ASSERT_TRUE(line.Ok()) << line.AttachStatus();
        Bytes b;
        uint32_t v = 0;
        // The driver routes to the module once it took its configuration
        // answer: ask until the board answers.
        bool answered = false;
        for (int i = 0; i < 50 && !answered; i++) {
            ASSERT_TRUE(line.Send(10, 127));
            answered = line.Receive(&b, 100);
        }
        ASSERT_TRUE(answered);
        EXPECT_EQ(vbtest::EventOf(b), 126);
        EXPECT_TRUE(vbtest::TagValue(b, 118, &v));
        EXPECT_EQ(v, 254u);
        ASSERT_TRUE(line.Send(6, 0, {{45, 0, 0}}));
        ASSERT_TRUE(receive_event(line, 124, &b));
        EXPECT_TRUE(vbtest::TagValue(b, 45, &v));
        EXPECT_EQ(v, 0u);
        // A line's CONFIGURATION is dropped (the router's only).
        ASSERT_TRUE(line.Send(10, 3, {{6, 0, 9}, {7, 0, 1}}));
        ASSERT_TRUE(line.Send(10, 127));
        ASSERT_TRUE(line.Receive(&b));
        EXPECT_EQ(vbtest::EventOf(b), 126);
    });
    EXPECT_EQ(r.code, 0) << r.err;

    // The stop: pyrnhost's sessions end and it leaves within 5 s.
    kill(board.pid, SIGTERM);
    EXPECT_TRUE(read_until(board, "stopped: 0 threads left\n", 30000)) << board.text;
    EXPECT_EQ(end_proc(board, 0, 5000), 0);
    // Module 5 is gone from the driver: a line to it hears nothing.
    auto gone = vbtest::RunInChild([&] {
        setenv("VARNEL_DEVICE", ("unix:" + sock).c_str(), 1);
        HostLine line(kAdmin);
        Bytes b;
        if (line.Ok() && line.Send(10, 127)) {
            EXPECT_FALSE(line.Receive(&b, 200));
        }
    });
    EXPECT_EQ(gone.code, 0) << gone.err;
    EXPECT_EQ(end_proc(driver, SIGTERM, 5000), 0);
    unlink(sock.c_str());
    rmdir(dir);
}

// The lines of a file (0 when it cannot be read).
size_t line_count(const std::string &path)
{
    size_t n = 0;
    if (FILE *f = fopen(path.c_str(), "r")) {
        for (int c; (c = fgetc(f)) != EOF;)
            n += c == '\n';
        fclose(f);
    }
    return n;
}

// The driver ends under a board that has served a line: the board's sends
// fail, and each failure is a report for the host, which fails too. The
// board reports its failures at most once a second (it does not feed on
// its own reports) and still stops on SIGTERM within 5 s.
TEST(BoardOverDriverHost, TheDriverGoneTheBoardsFailuresAreReportedOnceASecond)
{
    if (access(VARNELD_PATH, X_OK) != 0 || access(PYRNHOST_PATH, X_OK) != 0)
        GTEST_SKIP() << "varneld or pyrnhost not built";
    char dir[] = "/tmp/vblinkXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string sock = std::string(dir) + "/varneld.sock", err = std::string(dir) + "/pyrnhost.err";
    Proc driver, board;
    ASSERT_NO_FATAL_FAILURE(start_board(sock, &driver, &board, err));
    // A line the board answers: its reports now go to that line's session
    // as well as to the admin's.
    auto r = vbtest::RunInChild([&] {
        setenv("VARNEL_DEVICE", ("unix:" + sock).c_str(), 1);
        HostLine line(kAdmin);
        ASSERT_TRUE(line.Ok()) << line.AttachStatus();
        Bytes b;
        bool answered = false;
        for (int i = 0; i < 50 && !answered; i++) {
            ASSERT_TRUE(line.Send(10, 127));
            answered = line.Receive(&b, 100);
        }
        ASSERT_TRUE(answered);
    });
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(end_proc(driver, SIGTERM, 5000), 0);
    const size_t before = line_count(err);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Two seconds of failures: a report and its line of detail each way
    // a second, and a few more at the edges of the seconds.
    const size_t lines = line_count(err) - before;
    EXPECT_LE(lines, 16u) << "lines of failure reports in 2 s";
    kill(board.pid, SIGTERM);
    EXPECT_TRUE(read_until(board, "stopped: 0 threads left\n", 5000)) << board.text;
    EXPECT_EQ(end_proc(board, 0, 5000), 0);
    unlink(err.c_str());
    unlink(sock.c_str());
    rmdir(dir);
}

} // namespace
