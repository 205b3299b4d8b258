// Call control and the virtual board in one process on the in-process
// driver: the board runs as virtual module 5 (a process key of its own),
// call control starts from a call-control file naming the board's trace
// configuration (vb_config_file), and the board reads that file and writes
// its trace to the log it names. A line of the application that sends the
// same request is refused: only the module's call control (or the router)
// chooses the board's trace files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <virtboard.h>

#include "qzxlog.h"
#include "tovk_admin.h"
#include "tovk_cc.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "varnel_inproc.h"
#include "vbtest_support.h"

namespace {

namespace fs = std::filesystem;

constexpr uint8_t kModule = 5;
constexpr int kBoardKey = 8131, kAppKey = 8132;

std::string read_file(const fs::path &p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path &p, const std::string &text, mode_t mode = 0644)
{
    {
        std::ofstream out(p);
        out << text;
    }
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
}

// A command or the wait for one at the module's admin channel.
args_packet admin_packet(uint32_t verb, uint32_t specifier, int timeout_ms)
{
    args_packet a;
    std::memset(&a, 0, sizeof a);
    a.facility = TOVK_FAC_ADMIN;
    a.verb = verb;
    a.specifier = specifier;
    a.timeout = timeout_ms;
    a.no_hangup = 1;
    return a;
}

class EccVbTraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("ecc_vb_trace_" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        setenv("VARNEL_DEVICE", "inproc", 1);
        setenv("PYRNVB_NO_RR", "1", 1);
        varnel_inproc_process_key_set(kBoardKey);
        VirtBoardParams p;
        std::memset(&p, 0, sizeof p);
        p.moduleId = kModule;
        p.channels = 4;
        VirtBoardStart(&p);
        varnel_inproc_process_key_set(kAppKey);
        ASSERT_EQ(p.status, 0u);
        board_ = true;
        // The driver routes to the board once it took the board's
        // configuration.
        args_addr_info info;
        std::memset(&info, 0, sizeof info);
        info.mod_num = kModule;
        ASSERT_TRUE(vbtest::WaitFor(
            [&] {
                TovkIntModuleInfo(nullptr, &info);
                return info.num_ordinals > 1;
            },
            10000));
    }
    void TearDown() override
    {
        if (started_) {
            EXPECT_EQ(CallCtrlClose(), 0);
        }
        if (board_) {
            varnel_inproc_process_key_set(kBoardKey);
            VirtBoardStop(nullptr);
            varnel_inproc_process_key_set(kAppKey);
        }
        varnel_inproc_process_key_set(-1);
        fs::remove_all(dir_);
    }

    // A trace configuration whose module-wide log is <stem>_m05.log.
    fs::path trace_config(const std::string &name, const fs::path &stem)
    {
        const fs::path cfg = dir_ / name;
        write_file(cfg, "DEBUG \"" + stem.string() + ".log\"\nDEBUG_OPTIONS 0x41 DEBUG ALL\n");
        return cfg;
    }

    // Starts call control from a call-control file with the given text.
    int start_call_control(const std::string &cc_text)
    {
        const fs::path cc = dir_ / "callctrl.cfg", pref = dir_ / "zqcall.cfg";
        write_file(cc, cc_text);
        write_file(pref, "call_control = " + cc.string() + "\n");
        pref_ = pref.string();
        log_ = (dir_ / "ecc.txt").string();
        std::memset(&cc_, 0, sizeof cc_);
        cc_.zqcall_file = pref_.c_str();
        cc_.set_log_file = 1;
        cc_.log_file = log_.c_str();
        started_ = true;
        return CallCtrlInit(nullptr, &cc_);
    }

    fs::path dir_;
    std::string pref_, log_;
    args_cc cc_;
    bool board_ = false, started_ = false;
};

// An application line's TRACE_CONFIG, as call control's used to be sent (a
// line of its own on the module's admin channel): the board reads nothing.
// Then call control starts from a file naming the trace configuration: the
// board reads it, and a trace line lands in the log it names.
TEST_F(EccVbTraceTest, CallControlNamesTheBoardsTraceConfigurationAndALineCannot)
{
    const fs::path stranger = trace_config("stranger.cfg", dir_ / "stranger");
    args_line_admin la;
    std::memset(&la, 0, sizeof la);
    la.unit = -1;
    la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, kModule, 0};
    LINE_STRUCT *line = TovkIntSessionAttach(&la);
    ASSERT_NE(line, nullptr);
    const std::string file = stranger.string(), folder = dir_.string() + "/";
    args_packet pa = admin_packet(TOVK_VERB_REQUEST, 19, 1000);
    (void)TovkIntFormSendCmd(line, &pa, 281, 0x10, int(file.size() + 1), const_cast<char *>(file.c_str()), 282, 0x10,
                             int(folder.size() + 1), const_cast<char *>(folder.c_str()), 0, 0, 0,
                             static_cast<void *>(nullptr));
    EXPECT_EQ(pa.res.status, 0u) << "the request was not sent";
    // The admin task answers GET_CAPABILITIES after it took the request.
    pa = admin_packet(TOVK_VERB_REQUEST, 127, 1000);
    EXPECT_FALSE(TovkIntSendSimpleCmd(line, &pa) & TOVK_SEND_FAILED);
    args_packet wa = admin_packet(TOVK_VERB_EVENT, 126, 5000);
    EXPECT_EQ(TovkIntWaitCmd(line, &wa), 1);
    args_line_admin da;
    std::memset(&da, 0, sizeof da);
    TovkIntSessionDetach(line, &da);
    EXPECT_EQ(qzxlog_Initialized(), 0) << "the board took a line's trace configuration";
    EXPECT_FALSE(fs::exists(dir_ / "stranger_m05.log"));

    const fs::path named = trace_config("pyrnvb.cfg", dir_ / "board");
    EXPECT_EQ(start_call_control("internal_trace = verbose\nvb_config_file = " + named.string() +
                                 "\n[module.5]\nmodel = QZ770\n"),
              1)
        << read_file(log_);
    ASSERT_TRUE(vbtest::WaitFor([] { return qzxlog_Initialized() == 1; }, 10000))
        << "the board did not read call control's trace configuration\n"
        << read_file(log_);
    qzxlog_trace(0x40, 5, "a line %d", 81);
    const std::string got = read_file(dir_ / "board_m05.log");
    EXPECT_NE(got.find("RTPD_RX   [5,-1] DEBUG: a line 81"), std::string::npos) << got;
    EXPECT_FALSE(fs::exists(dir_ / "stranger_m05.log"));
}

}  // namespace
