// The virtual board's processes for host library tests (board_process.h).
#include "board_process.h"

#include <sys/stat.h>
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

bool BoardProcesses::start(const Programs &p, uint8_t module, int channels, std::string *why)
{
    // The board is tried only once the driver is up, so *why holds the reason of the first step
    // that failed. Whatever was already started stays until stop() or the destructor.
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
    // A writable array, because mkdtemp puts the chosen name in place of the X characters.
    char tmpl[] = "/tmp/pyrnboardXXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        *why = "no temporary folder";
        return false;
    }
    // Kept at once, so that stop() removes the folder even if a later step fails.
    dir_ = tmpl;
    sock_ = dir_ + "/varneld.sock";
    if (!driver_.start({p.varneld, "--socket", sock_, "--pause-ms", "0"}, "")) {
        *why = "varneld did not start";
        return false;
    }
    struct stat st;
    bool up = false;
    // The socket file is the sign that the driver is up; 3000 looks with 10 ms between them bound
    // the wait to about 30 s.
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
    // A started process is not enough: the board counts as up only when this line appears in its
    // output. On failure the output read so far goes into the reason.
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
    // The board goes first, since it runs on the driver.
    board_.end();
    driver_.end();
    if (!sock_.empty())
        unlink(sock_.c_str());
    if (!dir_.empty())
        (void)std::system(("rm -rf '" + dir_ + "'").c_str());
    // Empty names make a second call skip the removals, which matters because the destructor calls
    // stop() again, and make device() return an empty string.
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
    // At most 50 tries with 100 ms between them, so about 5 s plus the time of the resets
    // themselves.
    for (int i = 0; i < 50 && result != 0; ++i) {
        std::memset(&reset, 0, sizeof(reset));
        reset.skip_teleph = 1;
        result = TovkIntLineReset(line, &reset);
        // Only an invalid destination address is worth another try, as the route may still be
        // missing; another error ends the loop at once and is the one reported.
        if (result != 0 && !(reset.res.status == ZQ_STATUS_ERROR && reset.res.code == APIERR_INVALID_DEST_ADDR))
            break;
        if (result != 0)
            pause_ms(100);
    }
    if (result != 0) {
        *why = "reset: " + std::to_string(reset.res.status) + " " + std::to_string(reset.res.code);
        // The line is attached already, so it has to be detached here; the caller gets null and
        // could not do it.
        detach_board_line(line);
        return nullptr;
    }
    return line;
}

void detach_board_line(LINE_STRUCT *line)
{
    // Null is accepted, so a test can pass on the result of a failed attach.
    if (line == nullptr)
        return;
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    TovkSessionDetach(line, &la);
}

} // namespace pyrn::testing
