// Tracing: the level masks, the local sinks, entry and exit traces, the
// "ZFK" filter of the trace client and remote EXT_DEBUG requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "pktcodec.h"
#include "tovk_debug.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

// Global because the sink is a plain function pointer with no argument for the test's own data.
std::vector<std::string> g_lines;  // what the application's sink received
int collect(const char *line)
{
    g_lines.emplace_back(line);
    return 0;
}

// A trace client that is interested in chosen keys and records what it gets.
struct FakeClient {
    // A mask of keys: the client says yes to a key that shares a bit with it. The state is static
    // because the table below holds plain function pointers, and lambdas can turn into those only
    // without captures.
    static uint32_t interested;
    static std::vector<std::string> log;
    static std::vector<std::string> settings;
    static std::string filter_name;
    static uint32_t filter_id;
    // Its address serves as the handle returned when a filter is registered; the value is not
    // used.
    static int marker;
    static const tovk_trace_client_ops ops;
};
uint32_t FakeClient::interested = 0;
std::vector<std::string> FakeClient::log;
std::vector<std::string> FakeClient::settings;
std::string FakeClient::filter_name;
uint32_t FakeClient::filter_id = 0;
int FakeClient::marker = 0;
// Filled by position, so the order of the lambdas has to follow the members of
// tovk_trace_client_ops.
const tovk_trace_client_ops FakeClient::ops = {
    [] { return 1; },
    [](const char *, void *, void *, int) { return 0; },
    [](const char *name, const char *, int, uint32_t, void *, void *) -> void * {
        filter_name = name;
        return &marker;
    },
    [](void *, uint32_t key, const char *name, int value) {
        settings.push_back(std::to_string(key) + " " + name + " " + std::to_string(value));
        return 0;
    },
    [](uint32_t id, void *) {
        filter_id = id;
        return 0;
    },
    [](void *) {},
    [](uint32_t, uint32_t key) { return (interested & key) ? 1 : 0; },
    [](uint32_t, uint32_t key, const char *text, const char *, uint32_t) {
        // Stored as "key:text", which lets a test check in one comparison which key a trace was
        // sent under.
        log.push_back(std::to_string(key) + ":" + text);
        return 0;
    },
};

class DebugTest : public ::testing::Test {
protected:
    // Clears the recorded lines and the interest but not FakeClient::settings; the test that
    // checks those clears them itself.
    void SetUp() override
    {
        g_lines.clear();
        FakeClient::log.clear();
        FakeClient::interested = 0;
        char tmpl[] = "/tmp/pyrn_dbg_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        tovk_sysdep_set_lock_retry_ms(1);
    }
    void TearDown() override
    {
        // Trace state belongs to the process and would leak into the next test. With the options
        // set and the rest zero, one call resets mode, function, file names and function options.
        // It comes before the folder is removed, so that tracing has let go of the files in it.
        args_debug_mode a = mode_args(TOVK_DBGOPT_FUNC | TOVK_DBGOPT_MODE | TOVK_DBGOPT_FILES | TOVK_DBGOPT_FUNC_OPTS);
        TovkIntDebugModeSetAdv(&a);
        tovk_debug_set_trace_client(nullptr);
        tovk_debug_set_trace_dir(nullptr);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // Just the fields whose option bit is set are applied, so a test can change one thing and keep
    // the rest. The zeroed block makes a selected but unfilled field mean zero or none.
    static args_debug_mode mode_args(uint32_t options)
    {
        args_debug_mode a;
        std::memset(&a, 0, sizeof(a));
        a.debug_options = options;
        return a;
    }
    std::string path(const char *name) const { return dir_ + "/" + name; }
    // A missing file reads as an empty string, so a check for expected text then fails instead of
    // throwing.
    static std::string slurp(const std::string &p)
    {
        std::ifstream f(p);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    static bool exists(const std::string &p)
    {
        struct stat st;
        return stat(p.c_str(), &st) == 0;
    }
    std::string dir_;
};

TEST_F(DebugTest, ModeSetReturnsThePreviousMode)
{
    TovkDebugModeSet(0x08);
    EXPECT_EQ(TovkDebugModeSet(0x0C), 0x08);
    EXPECT_EQ(TovkDebugModeSet(0), 0x0C);
}

TEST_F(DebugTest, NothingIsProducedWithModeZeroAndNoClient)
{
    TovkDebugFuncSet(collect);
    // The level -1 has every bit set and still matches nothing, because the mode is zero and no
    // client is set.
    _tovk_debug(nullptr, -1, "hello %d", 1);
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(DebugTest, CallersFunctionGetsTimeIdentityAndText)
{
    TovkDebugFuncSet(collect);
    TovkDebugModeSet(0x08);
    auto line = std::make_unique<LINE_STRUCT>();
    std::memset(line.get(), 0, sizeof(LINE_STRUCT));
    line->unit = 3;
    // The identity prints the third value before the second, so {0, 4, 2, 0} becomes [2,4]. The
    // unit stands in front of the bracket and is left out when negative.
    line->dest_addr = m_tovk_addr{0, 4, 2, 0};
    _tovk_debug(line.get(), 0x08, "result %d", 5);
    line->unit = -1;
    _tovk_debug(line.get(), 0x08, "no unit");
    _tovk_debug(nullptr, 0x04, "not in the mode");
    ASSERT_EQ(g_lines.size(), 2u);
    // "MM/DD hh:mm:ss.cc " then the identity.
    ASSERT_GT(g_lines[0].size(), 18u);
    // The date and time with the blank behind them take 18 characters; the size check above is
    // needed because substr(18) throws on a shorter line.
    EXPECT_EQ(g_lines[0][2], '/');
    EXPECT_EQ(g_lines[0].substr(18), "3[2,4] result 5");
    EXPECT_EQ(g_lines[1].substr(18), "[2,4] no unit");
}

TEST_F(DebugTest, ClientInterestAlsoReachesTheLocalSink)
{
    tovk_debug_set_trace_client(&FakeClient::ops);
    // Key 0x04 is not in the mode 0x08 set below, so the client's interest alone makes this line.
    // The client gets the text without the time, the local sink gets it with the time. A null line
    // shows as [0,0].
    FakeClient::interested = 0x04;
    TovkDebugFuncSet(collect);
    TovkDebugModeSet(0x08);
    _tovk_debug(nullptr, 0x04, "info");
    ASSERT_EQ(FakeClient::log.size(), 1u);
    EXPECT_EQ(FakeClient::log[0], "4:[0,0] info");
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].substr(18), "[0,0] info");
}

TEST_F(DebugTest, ZfkFilterIsRegisteredWithItsEightSettings)
{
    // Ends any earlier tracing session, so that the next trace has to register the filter again.
    tracer_fini();
    tovk_debug_set_trace_client(&FakeClient::ops);
    // Emptied right before the trace, so the list holds just what this one call sets. Each name
    // has a key bit of its own, and the arguments of entry and exit traces are the one setting
    // that starts at 0.
    FakeClient::settings.clear();
    _tovk_debug(nullptr, 0x08, "start");
    EXPECT_EQ(FakeClient::filter_name, "ZFK");
    EXPECT_EQ(FakeClient::filter_id, tovk_debug_filter_id());
    const std::vector<std::string> want = {"1 DEBUG_PRINT_CMD 1", "2 DEBUG_PRINT_INTR 1", "4 DEBUG_MON 1",
                                           "8 DEBUG_ERR 1", "16 DEBUG_DEBUG 1", "32 DEBUG_ZUMELIB 1",
                                           "64 DEBUG_ENTRY_EXIT 1", "128 DEBUG_ENTRY_EXIT_ARGS 0"};
    EXPECT_EQ(FakeClient::settings, want);
}

TEST_F(DebugTest, ExitTraceWithArgumentsShowsTheResult)
{
    tovk_debug_set_trace_client(&FakeClient::ops);
    // 0xC0 covers both the entry and exit key, 64, and the one with arguments, 128. Each call
    // still sends a single trace, under 128 and with the arguments.
    FakeClient::interested = 0xC0;
    RES res{2, 5};
    _tovk_debug_func_exit(nullptr, "ZfkThing", &res, nullptr);
    _tovk_debug_func_entry(nullptr, "ZfkThing", "unit=%d", 7);
    ASSERT_EQ(FakeClient::log.size(), 2u);
    EXPECT_EQ(FakeClient::log[0], "128:[0,0] ZfkThing: Return (res.status=2,res.line_status=5)");
    EXPECT_EQ(FakeClient::log[1], "128:[0,0] ZfkThing: Called (unit=7)");
}

TEST_F(DebugTest, LocalEntryTracesFollowTheOptions)
{
    TovkDebugFuncSet(collect);
    TovkDebugModeSet(0x08);
    // The function options are still zero, so this call leaves no line even though the mode is
    // set.
    _tovk_debug_func_entry(nullptr, "ZfkA", nullptr);
    args_debug_mode a = mode_args(TOVK_DBGOPT_FUNC_OPTS);
    // Bit 0x1 turns on entry traces without their arguments, which is why the line below ends at
    // "Called" and does not show x=1.
    a.func_dbg_opts = 0x1;
    TovkIntDebugModeSetAdv(&a);
    _tovk_debug_func_entry(nullptr, "ZfkA", "x=%d", 1);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].substr(18), "[0,0] ZfkA: Called");
}

TEST_F(DebugTest, OneFileWithProcessIdInItsName)
{
    TovkDebugModeSet(0x08);
    args_debug_mode a = mode_args(TOVK_DBGOPT_FILES);
    // The %p is replaced by the process id, so processes sharing this setting write to separate
    // files.
    const std::string name = path("trace_%p.log");
    a.debug_fname1 = name.c_str();
    TovkIntDebugModeSetAdv(&a);
    ASSERT_EQ(a.res.status, 0u);
    _tovk_debug(nullptr, 0x08, "to the file");
    const std::string real = path(("trace_" + std::to_string(getpid()) + ".log").c_str());
    // Read while the trace file is still open, so the line must have been flushed by then.
    const std::string text = slurp(real);
    EXPECT_NE(text.find("[0,0] to the file\n"), std::string::npos) << text;
}

TEST_F(DebugTest, TwoFilesAlternateAtTheLimit)
{
    TovkDebugModeSet(0x08);
    args_debug_mode a = mode_args(TOVK_DBGOPT_FILES);
    const std::string n1 = path("a.log"), n2 = path("b.log");
    a.debug_fname1 = n1.c_str();
    a.debug_fname2 = n2.c_str();
    a.debug_file_limit = 100;
    TovkIntDebugModeSetAdv(&a);
    ASSERT_EQ(a.res.status, 0u);
    // One line stays under the limit of 100 bytes and two go over it, so three lines are enough to
    // reach the second file.
    for (int i = 0; i < 3; ++i)
        _tovk_debug(nullptr, 0x08, "first %040d", i);  // about 67 bytes a line
    EXPECT_NE(slurp(n1).find("first"), std::string::npos);
    EXPECT_NE(slurp(n2).find("first"), std::string::npos) << "switched after the limit";
    const std::string before = slurp(n1);
    // Two more lines fill the second file and lead back to the first, which starts empty: the old
    // text has to be gone, not followed by the new.
    for (int i = 0; i < 2; ++i)
        _tovk_debug(nullptr, 0x08, "second %040d", i);
    const std::string after = slurp(n1);
    EXPECT_EQ(after.find("first"), std::string::npos) << "the first file was emptied: " << after;
    EXPECT_NE(after.find("second"), std::string::npos);
    (void)before;

    // Changing only the limit keeps the open file.
    a = mode_args(TOVK_DBGOPT_FILES);
    a.debug_fname1 = n1.c_str();
    a.debug_fname2 = n2.c_str();
    // The names are the same as before, so the open file goes on being used. Reopening it would
    // empty it and lose the "second" line checked below.
    a.debug_file_limit = 1000000;
    TovkIntDebugModeSetAdv(&a);
    _tovk_debug(nullptr, 0x08, "third");
    EXPECT_NE(slurp(n1).find("second"), std::string::npos) << "not reopened emptied";
}

TEST_F(DebugTest, FilesRefusedWhileTheCallersFunctionIsSet)
{
    // The caller's function and the files exclude each other as sinks. Selecting files is refused
    // with APIERR_BADSTATE until the function has been set to null.
    TovkDebugFuncSet(collect);
    args_debug_mode a = mode_args(TOVK_DBGOPT_FILES);
    const std::string n1 = path("x.log");
    a.debug_fname1 = n1.c_str();
    TovkIntDebugModeSetAdv(&a);
    EXPECT_EQ(a.res.status, 2u);
    EXPECT_EQ(a.res.code, static_cast<uint32_t>(APIERR_BADSTATE));
    TovkDebugFuncSet(nullptr);
    a = mode_args(TOVK_DBGOPT_FILES);
    a.debug_fname1 = n1.c_str();
    TovkIntDebugModeSetAdv(&a);
    EXPECT_EQ(a.res.status, 0u);
}

TEST_F(DebugTest, UnopenableFileStopsLocalTracing)
{
    TovkDebugModeSet(0x08);
    args_debug_mode a = mode_args(TOVK_DBGOPT_FILES);
    const std::string bad = path("no/such/dir.log");
    a.debug_fname1 = bad.c_str();
    TovkIntDebugModeSetAdv(&a);
    EXPECT_EQ(a.res.code, static_cast<uint32_t>(APIERR_FILEIO));
    // The call returns the previous mode, which is 0 and no longer 0x08: the failed open switched
    // the mode off.
    EXPECT_EQ(TovkDebugModeSet(0), 0);
}

// An EXT_DEBUG request: DEBUG_OPTIONS, DEBUG_MODE and a first file name.
std::vector<unsigned char> ext_debug(const char *fname)
{
    std::vector<unsigned char> body{TOVK_VERB_REQUEST, 9};
    auto tag = [&](uint32_t id, uint32_t type, const std::vector<unsigned char> &v) {
        // Counts the id, the type and the value but not itself, so a four-byte value gives 6. With
        // one byte for it, a value can have at most 253 bytes.
        body.push_back(static_cast<unsigned char>(v.size() + 2));
        body.push_back(static_cast<unsigned char>(id));
        body.push_back(static_cast<unsigned char>(type));
        body.insert(body.end(), v.begin(), v.end());
    };
    tag(17, 0x02, {0x02, 0x08, 0, 0});  // mode and files
    // Lowest byte first: these four bytes are the mode 0x08.
    tag(18, 0x02, {0x08, 0, 0, 0});
    // The closing NUL is part of the value, so "remote.log" takes 11 bytes.
    std::vector<unsigned char> name(fname, fname + std::strlen(fname) + 1);
    tag(19, 0x10, name);
    // Sized once: appending the body to the two length bytes made GCC 12
    // warn, wrongly, of a copy past the short vector's old storage.
    std::vector<unsigned char> cmd(2 + body.size());
    // The length leaves out its own two bytes. For "remote.log" the body is 2 + 7 + 7 + 14 = 30
    // bytes and the command 32. The second length byte stays zero, so the body must not exceed 255
    // bytes.
    cmd[0] = static_cast<unsigned char>(body.size());
    std::copy(body.begin(), body.end(), cmd.begin() + 2);
    return cmd;
}

void deliver(std::vector<unsigned char> &cmd)
{
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    // The packet points into the caller's vector, which is why it comes by reference and must live
    // until the handler returns.
    a.cmd_ptr = cmd.data();
    a.cmd_len = static_cast<uint32_t>(cmd.size());
    // Parsing comes first, because the handler works on what it leaves in the packet. A failed
    // ASSERT leaves just this function, not the test that called it.
    ASSERT_EQ(TovkIntParseCmd(&a), 0);
    _tovk_handle_ext_dbg_req(nullptr, &a);
}

TEST_F(DebugTest, ExtDebugOpensABareNameInTheTraceFolder)
{
    tovk_debug_set_trace_dir(dir_.c_str());
    auto cmd = ext_debug("remote.log");
    deliver(cmd);
    // The earlier tests end with mode zero, so the 0x08 returned here was set by the request.
    EXPECT_EQ(TovkDebugModeSet(0x08), 0x08);
    _tovk_debug(nullptr, 0x08, "remote line");
    EXPECT_NE(slurp(path("remote.log")).find("remote line"), std::string::npos);
}

// Takes set-up and clean-up from DebugTest and adds the file name as a parameter.
class ExtDebugRefused : public DebugTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(ExtDebugRefused, PathsOutsideTheFolder)
{
    const std::string sub = path("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    // The trace folder lies one level below the test's own, so "../x" would end up as x in a place
    // the test can check and that is removed with the rest.
    tovk_debug_set_trace_dir(sub.c_str());
    TovkDebugFuncSet(collect);
    TovkDebugFuncSet(nullptr);
    auto cmd = ext_debug(GetParam());
    deliver(cmd);
    EXPECT_FALSE(exists(path("x"))) << "no file outside the trace folder";
    // The sink stayed standard output: a later local file selection works.
    args_debug_mode a = mode_args(TOVK_DBGOPT_FILES);
    const std::string n1 = path("after.log");
    a.debug_fname1 = n1.c_str();
    TovkIntDebugModeSetAdv(&a);
    // A refused request must not leave a state in which choosing a local file fails.
    EXPECT_EQ(a.res.status, 0u);
}

// The third name climbs out by way of a subfolder and would reach the same x as the first, so
// looking at the start of the name alone does not catch it.
INSTANTIATE_TEST_SUITE_P(Names, ExtDebugRefused, ::testing::Values("../x", "/etc/passwd", "a/../../x", ".."));

TEST_F(DebugTest, PacketTraceNamesEachCommand)
{
    TovkDebugFuncSet(collect);
    TovkDebugModeSet(0x02);
    // Header: length, flags (version 1, priority), destination, reply; one
    // ADMIN START BOARD_NOTIFY command.
    std::vector<unsigned char> pkt{0, 0, 0x44, 1, 0, 2, 0, 1, 0, 0, 0};
    const std::vector<unsigned char> cmd{7, 0, TOVK_VERB_START, 5, 3, 46, 0, 1, 0};
    // The last byte of cmd is left out, so eight bytes follow the eleven of the header.
    pkt.insert(pkt.end(), cmd.begin(), cmd.end() - 1);
    // Both lengths leave out their own two bytes: the packet has 19 and notes 17, the command has
    // 8 and notes 6. Index 11 is the first byte behind the header, which is the command's length,
    // so the 7 put there before is replaced.
    pkt[0] = static_cast<unsigned char>(pkt.size() - 2);
    pkt[11] = 6;
    _tovk_debug_pkt(nullptr, pkt.data(), static_cast<unsigned>(pkt.size()), 1);
    ASSERT_FALSE(g_lines.empty());
    // The function byte 5 of the command shows up as "(05) BOARD_NOTIFY", in the first line that
    // the sink receives.
    EXPECT_NE(g_lines[0].find(">+ (01) ADMIN (01) START (05) BOARD_NOTIFY"), std::string::npos) << g_lines[0];
}

}  // namespace
