/*
 * Runs a varneld process for a test and issues device requests to a driver host through
 * tovk_ioctl. Daemon starts the process on a socket in a fresh temporary folder, polls until a
 * connection succeeds, and ends it and removes both paths on destruction. Create, Send and Receive
 * each fill a request record and pass it to Ioctl, folding a failed call into the same number as
 * the record's own err by adding 1000. The virtual module helpers are built on these, and Packet
 * lays out the bytes that Send carries.
 */
#include "devhost_fixture.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tovk_os.h"

namespace devhost_test {

namespace {

bool connectable(const std::string &path)
{
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The zeroed struct and the size less one keep the path terminated.
    std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    bool ok = ::connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == 0;
    ::close(s);
    return ok;
}

} // namespace

bool Daemon::Start(const std::vector<std::string> &extra)
{
    char tmpl[] = "/tmp/varneld_it.XXXXXX";
    if (!mkdtemp(tmpl))
        return false;
    dir_ = tmpl;
    socket_ = dir_ + "/varneld.sock";
    std::vector<std::string> args = {VARNELD_PATH, "--socket", socket_, "--pause-ms", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails; _exit keeps the forked copy from running the parent's
        // exit handlers or flushing its stdio buffers.
        _exit(127);
    }
    if (pid_ < 0)
        return false;
    // An early exit also ends the polling, but with pid_ at -1, so the check after the call turns
    // it into false.
    return Eventually([&] {
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return true;  // ended: fail below
        }
        return connectable(socket_);
    }, 30000) && pid_ > 0;  // a bound for a loaded machine under the sanitizers
}

// Clears pid_ once the child is reaped, so a second call, such as the destructor's after an
// explicit stop, returns -1 without signalling a reused pid.
int Daemon::Stop()
{
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGTERM);
    int st = 0;
    bool ended = Eventually([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, 10000);
    if (!ended) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return -1;
    }
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

Daemon::~Daemon()
{
    Stop();
    // The socket goes first because rmdir removes only an empty folder.
    if (!socket_.empty())
        ::unlink(socket_.c_str());
    if (!dir_.empty())
        ::rmdir(dir_.c_str());
}

m_tovk_addr Addr(uint8_t f, uint8_t c, uint8_t m, uint8_t machine)
{
    return m_tovk_addr{f, c, m, machine};
}

std::vector<uint8_t> Packet(m_tovk_addr dest, m_tovk_addr reply, const std::vector<uint8_t> &payload, uint8_t verb)
{
    uint32_t total = 14 + static_cast<uint32_t>(payload.size());
    // Sized for header and payload at once: appending to a 14-byte vector
    // made GCC 12 warn, wrongly, of a copy past the old storage.
    std::vector<uint8_t> b(total);
    // Both lengths are little-endian, and this one leaves out its own two bytes: a 4-byte payload
    // gives total 18, 16 here and 5 (verb plus payload) at b[11].
    b[0] = static_cast<uint8_t>(total - 2);
    b[1] = static_cast<uint8_t>((total - 2) >> 8);
    b[2] = 0x04;
    std::memcpy(&b[3], &dest, 4);
    std::memcpy(&b[7], &reply, 4);
    b[11] = static_cast<uint8_t>(payload.size() + 1);
    b[12] = static_cast<uint8_t>((payload.size() + 1) >> 8);
    b[13] = verb;
    std::copy(payload.begin(), payload.end(), b.begin() + 14);
    return b;
}

int Ioctl(int fd, uint32_t code, void *rec)
{
    return tovk_ioctl(fd, code, rec) == 0 ? 0 : errno;
}

tovk_session_create_destroy Create(int fd, m_tovk_addr addr, uint32_t options)
{
    tovk_session_create_destroy r{};
    r.our_addr = addr;
    r.options = options;
    int e = Ioctl(fd, TOVK_SESSION_CREATE, &r);
    if (e != 0)
        r.err = 1000u + static_cast<uint32_t>(e);
    return r;
}

uint32_t Send(int fd, uint32_t h, const std::vector<uint8_t> &pkt)
{
    tovk_send_rcv r{};
    r.hSession = h;
    r.msg = const_cast<uint8_t *>(pkt.data());
    r.msg_len = static_cast<uint32_t>(pkt.size());
    int e = Ioctl(fd, TOVK_MSG_SEND, &r);
    return e ? 1000u + static_cast<uint32_t>(e) : r.err;
}

uint32_t Receive(int fd, uint32_t h, std::vector<uint8_t> *out, uint32_t timeout_ms)
{
    std::vector<uint8_t> buf(1024);
    tovk_send_rcv r{};
    r.hSession = h;
    r.msg = buf.data();
    r.msg_len = static_cast<uint32_t>(buf.size());
    r.timeout = timeout_ms;
    int e = Ioctl(fd, TOVK_MSG_RECEIVE, &r);
    if (e)
        return 1000u + static_cast<uint32_t>(e);
    if (r.err == 0 && out)
        out->assign(buf.begin(), buf.begin() + r.msg_len);
    return r.err;
}

uint32_t CreateVirtualModule(int fd, uint8_t module, uint32_t *h)
{
    tovk_session_create_destroy s = Create(fd, Addr(1, 1, module, 0), 4);
    if (s.err != 0)
        return s.err;
    *h = s.hSession;
    std::vector<uint8_t> pkt;
    // A zero timeout takes what is already queued; the first nonzero result of either kind ends
    // the drain.
    while (Receive(fd, s.hSession, &pkt, 0) == 0) {
    }
    return 0;
}

void EchoModule(int fd, uint32_t h, const volatile bool *stop, uint32_t wait_ms)
{
    std::vector<uint8_t> pkt;
    while (!(stop && *stop)) {
        uint32_t r = Receive(fd, h, &pkt, stop ? wait_ms : TOVK_TIMEOUT_INFINITE);
        // Results below 1000 come from the record, so the loop goes on and looks at *stop again.
        if (r >= 1000)
            return;
        if (r != 0 || pkt.size() < 14)
            continue;
        m_tovk_addr from, to;
        std::memcpy(&to, &pkt[3], 4);
        std::memcpy(&from, &pkt[7], 4);
        std::vector<uint8_t> payload(pkt.begin() + 14, pkt.end());
        // The addresses swap places, so the request's reply address becomes the destination, and
        // the verb is kept.
        Send(fd, h, Packet(from, to, payload, pkt[13]));
    }
}

} // namespace devhost_test
