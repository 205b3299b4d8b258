// The virtual board's processes for host library tests (board_process.h).
#include "board_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tovk_devhost.h"
#include "tovk_types.h"

namespace pyrn::testing {

namespace {

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace

bool ChildProcess::start(const std::vector<std::string> &argv, const std::string &device)
{
    end();
    int fds[2];
    if (argv.empty() || pipe(fds) != 0)
        return false;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, STDERR_FILENO);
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
    if (pid_ < 0) {
        close(fds[0]);
        return false;
    }
    out_ = fds[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
    text_.clear();
    return true;
}

bool ChildProcess::read_until(const std::string &want, int timeout_ms)
{
    if (out_ < 0)
        return text_.find(want) != std::string::npos;
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        if (text_.find(want) != std::string::npos)
            return true;
        struct pollfd p = {out_, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
            char buf[512];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n > 0)
                text_.append(buf, size_t(n));
        }
    }
    return text_.find(want) != std::string::npos;
}

void ChildProcess::end()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 500 && !ended; ++i) {
            ended = waitpid(pid_, &status, WNOHANG) == pid_;
            if (!ended)
                pause_ms(10);
        }
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    pid_ = -1;
    if (out_ >= 0)
        close(out_);
    out_ = -1;
}

bool BoardProcesses::start(const Programs &p, uint8_t module, int channels, std::string *why)
{
    return start_driver(p, why) && start_board(module, channels, why);
}

bool BoardProcesses::start_driver(const Programs &p, std::string *why)
{
    programs_ = p;
    for (const std::string *prog : {&p.varneld, &p.pyrnhost, &p.library})
        if (access(prog->c_str(), R_OK) != 0) {
            *why = *prog + " is not built";
            return false;
        }
    char tmpl[] = "/tmp/pyrnboardXXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        *why = "no temporary folder";
        return false;
    }
    dir_ = tmpl;
    sock_ = dir_ + "/varneld.sock";
    if (!driver_.start({p.varneld, "--socket", sock_, "--pause-ms", "0"}, "")) {
        *why = "varneld did not start";
        return false;
    }
    struct stat st;
    bool up = false;
    for (int i = 0; i < 3000 && !up; ++i) {
        up = stat(sock_.c_str(), &st) == 0;
        if (!up)
            pause_ms(10);
    }
    if (!up) {
        *why = "no driver socket";
        return false;
    }
    return true;
}

bool BoardProcesses::start_board(uint8_t module, int channels, std::string *why)
{
    if (sock_.empty()) {
        *why = "no driver";
        return false;
    }
    const Programs &p = programs_;
    const std::string dev = device();
    if (!board_.start({p.pyrnhost, "--library", p.library, "--module", std::to_string(module), "--channels",
                       std::to_string(channels)},
                      dev) ||
        !board_.read_until("status 0: root returns 0\n", 30000)) {
        *why = "the board did not start: " + board_.text();
        return false;
    }
    setenv("VARNEL_DEVICE", dev.c_str(), 1);
    tovk_devhost_install();
    return true;
}

void BoardProcesses::stop()
{
    board_.end();
    driver_.end();
    if (!sock_.empty())
        unlink(sock_.c_str());
    if (!dir_.empty())
        (void)std::system(("rm -rf '" + dir_ + "'").c_str());
    sock_.clear();
    dir_.clear();
    unsetenv("VARNEL_DEVICE");
}

LINE_STRUCT *attach_board_line(uint8_t module, uint8_t facility, uint8_t channel, std::string *why)
{
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.unit = -1;
    la.dest_addr = m_tovk_addr{facility, channel, module, 1};
    la.mode = TOVK_SESSION_MODE_LINE;
    LINE_STRUCT *line = TovkSessionAttach(&la);
    if (line == nullptr) {
        *why = "attach: " + std::to_string(la.res.status) + " " + std::to_string(la.res.code);
        return nullptr;
    }
    args_line_admin reset;
    int result = -1;
    for (int i = 0; i < 50 && result != 0; ++i) {
        std::memset(&reset, 0, sizeof(reset));
        reset.skip_teleph = 1;
        result = TovkIntLineReset(line, &reset);
        if (result != 0 && !(reset.res.status == ZQ_STATUS_ERROR && reset.res.code == APIERR_INVALID_DEST_ADDR))
            break;
        if (result != 0)
            pause_ms(100);
    }
    if (result != 0) {
        *why = "reset: " + std::to_string(reset.res.status) + " " + std::to_string(reset.res.code);
        detach_board_line(line);
        return nullptr;
    }
    return line;
}

void detach_board_line(LINE_STRUCT *line)
{
    if (line == nullptr)
        return;
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    TovkSessionDetach(line, &la);
}

int loopback_udp(uint16_t *port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(*port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    *port = ntohs(a.sin_port);
    return fd;
}

uint16_t free_even_port()
{
    // The system's port rounded down to even is another port, and RTCP's
    // is the one after it: both of the pair are bound (and let go) here, so
    // a port some other socket of the machine holds is not handed out.
    for (int attempt = 0; attempt < 200; ++attempt) {
        uint16_t probe = 0;
        const int any = loopback_udp(&probe);
        if (any < 0)
            return 0;
        close(any);
        uint16_t even = uint16_t(probe & ~1u), odd = uint16_t(even + 1);
        if (even < 1024)
            continue;
        const int a = loopback_udp(&even);
        const int b = a >= 0 ? loopback_udp(&odd) : -1;
        if (a >= 0)
            close(a);
        if (b >= 0) {
            close(b);
            return even;
        }
    }
    return 0;
}

} // namespace pyrn::testing
