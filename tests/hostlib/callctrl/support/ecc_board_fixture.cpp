/*
 * Takes a call-control test from an empty scratch folder to attached lines and back down.
 * StartCallControl writes two files, the second naming the first, into a folder such as
 * FreshTestDir makes, and starts call control from them. AttachDspLine yields the line that
 * EnableCallProgress marks and DetachLine releases; StopBoard ends the run.
 */
#include "ecc_board_fixture.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace pyrn::testing {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path &p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const fs::path &p, const std::string &text)
{
    // Opening truncates an existing file but creates no folders, so the parent must exist; a
    // failed open goes unreported.
    std::ofstream out(p);
    out << text;
}

fs::path FreshTestDir(const std::string &prefix)
{
    // current_test_info() is null outside a running test, so call this only from within one.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char &ch : name)
        if (ch == '/')
            ch = '_';
    const fs::path dir = fs::temp_directory_path() / (prefix + "_" + std::to_string(getpid()) + "_" + name);
    // A repeated test in the same process gets the same path, so leftovers go first.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

int StartCallControl(const fs::path &dir, const std::string &config, std::string *pref, std::string *log)
{
    const fs::path cc = dir / "callctrl.cfg";
    WriteFile(cc, config);
    *pref = (dir / "zqcall.cfg").string();
    WriteFile(*pref, "call_control = " + cc.string() + "\n");
    *log = (dir / "ecc.txt").string();
    args_cc init;
    std::memset(&init, 0, sizeof(init));
    init.zqcall_file = pref->c_str();
    init.set_log_file = 1;
    init.log_file = log->c_str();
    return TovkCallCtrlInit(&init);
}

args_cc CallArgs(int64_t timeout)
{
    args_cc a;
    std::memset(&a, 0, sizeof(a));
    a.timeout = timeout;
    a.call_protocol_code = 2;
    return a;
}

LINE_STRUCT *AttachDspLine(uint8_t module, uint8_t dsp)
{
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.unit = -1;
    la.dest_addr = m_tovk_addr{0, dsp, module, 0};
    return TovkIntSessionAttach(&la);
}

void DetachLine(LINE_STRUCT *line)
{
    if (line == nullptr)
        return;
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    TovkIntSessionDetach(line, &la);
}

void EnableCallProgress(LINE_STRUCT *line)
{
    constexpr int kCapCallProgress = 86;
    // 86 lands in byte 10, bit 6 (mask 0x40); the OR keeps the other capabilities.
    line->capabilities[kCapCallProgress / 8] |= uint8_t(1u << (kCapCallProgress % 8));
}

void StopBoard(SimBoardModule &board, bool inproc)
{
    board.stop();
    if (inproc)
        (void)varnel_inproc_shutdown();
}

}  // namespace pyrn::testing
