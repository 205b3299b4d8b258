// The driver host's command line: its own options, driver parameters from
// a file and from arguments, and the refusals.
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "varneld_params.h"
#include "varneld_server.h"

namespace {

// The options point into the arguments: callers keep args alive.
int Parse(std::vector<std::string> &args, varneld_options *o, std::string *err = nullptr)
{
    // The parser gets a full argv, so a program name goes in at index 0 and the first real
    // argument is argv[1]. The insert comes before the pointers are taken, as it can move the
    // strings they point into. It also changes the caller's vector: each vector serves one call,
    // since a second would pass "varneld" as an argument.
    args.insert(args.begin(), "varneld");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    char e[512];
    int r = varneld_options_parse(o, static_cast<int>(argv.size()), argv.data(), e, sizeof(e));
    if (err)
        *err = e;
    return r;
}

TEST(VarneldOptions, Defaults)
{
    varneld_options o;
    std::vector<std::string> args;
    ASSERT_EQ(Parse(args, &o), VARNELD_OPTIONS_OK);
    EXPECT_STREQ(o.socket_path, VARNELD_DEFAULT_SOCKET);
    EXPECT_EQ(o.socket_mode, 0660u);
    EXPECT_EQ(o.admin_gid_set, 0);
    EXPECT_EQ(o.discovery_pause_ms, 3000u);
    EXPECT_EQ(o.unload_pause_ms, 1000u);
    EXPECT_EQ(o.config.machine_id, 1u);
    EXPECT_EQ(o.max_connections, VARNELD_DEFAULT_MAX_CONNECTIONS);
    EXPECT_EQ(o.max_connections_per_uid, VARNELD_DEFAULT_MAX_CONNECTIONS_PER_UID);
    EXPECT_EQ(o.frame_timeout_ms, VARNELD_DEFAULT_FRAME_TIMEOUT_MS);
}

TEST(VarneldOptions, Limits)
{
    varneld_options o;
    // Mixes the separate and the = form, and adds a driver parameter, which has no dashes and
    // lands in o.config.
    std::vector<std::string> args = {"--max-connections-per-user", "3", "--max-connections=40",
                                     "--frame-timeout-ms", "250", "tovk_machine_id=2"};
    ASSERT_EQ(Parse(args, &o), VARNELD_OPTIONS_OK);
    EXPECT_EQ(o.max_connections, 40u);
    EXPECT_EQ(o.max_connections_per_uid, 3u);
    EXPECT_EQ(o.frame_timeout_ms, 250u);
    EXPECT_EQ(o.config.machine_id, 2u);
}

TEST(VarneldOptions, HostOptionsInBothForms)
{
    varneld_options o;
    // The mode is read as octal, so "0600" must give 0600u, which is 384 in decimal.
    std::vector<std::string> args = {"--socket", "/tmp/x.sock", "--socket-mode=0600", "--admin-group", "4242",
                                     "--pause-ms=0"};
    ASSERT_EQ(Parse(args, &o), VARNELD_OPTIONS_OK);
    EXPECT_STREQ(o.socket_path, "/tmp/x.sock");
    EXPECT_EQ(o.socket_mode, 0600u);
    EXPECT_EQ(o.admin_gid_set, 1);
    EXPECT_EQ(o.admin_gid, 4242u);
    // One --pause-ms sets both pauses. Their defaults are 3000 and 1000, so two zeros show that
    // both were reached.
    EXPECT_EQ(o.discovery_pause_ms, 0u);
    EXPECT_EQ(o.unload_pause_ms, 0u);
}

TEST(VarneldOptions, FileThenArgumentsThenPause)
{
    // A writable array, because mkstemp puts the real name over the X's in place.
    char path[] = "/tmp/varneld_params.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "# driver\ntovk_machine_id=3\ntovk_app_buf_size=20000\ndiscovery_pause_ms=7\n";
    ASSERT_EQ(write(fd, text, sizeof(text) - 1), (ssize_t)(sizeof(text) - 1));
    close(fd);
    varneld_options o;
    // The argument stands before --config here and 4 still wins over the file's 3, so precedence
    // does not follow the position on the command line.
    std::vector<std::string> a1 = {"tovk_machine_id=4", "--config", path};
    ASSERT_EQ(Parse(a1, &o), VARNELD_OPTIONS_OK);
    EXPECT_EQ(o.config.machine_id, 4u);  // the argument comes after the file
    EXPECT_EQ(o.config.tovk_app_out_buf_size, 20000u);
    EXPECT_EQ(o.discovery_pause_ms, 7u);
    // The file sets discovery_pause_ms to 7 again, and --pause-ms overrides it with 0.
    std::vector<std::string> a2 = {"--config", path, "--pause-ms", "0"};
    ASSERT_EQ(Parse(a2, &o), VARNELD_OPTIONS_OK);
    EXPECT_EQ(o.discovery_pause_ms, 0u);
    unlink(path);
}

// One refused command line. message_part must occur in the error text, so the message has to name
// what was wrong.
struct Refusal {
    const char *what;
    std::vector<std::string> args;
    const char *message_part;
};

// "999" fails on its digits, while "7777" is valid octal and fails on its size. The zero is looked
// for with its quotes, as a bare 0 could match inside another number.
const Refusal kRefusals[] = {
    {"unknown_option", {"--bogus"}, "--bogus"},
    {"socket_without_path", {"--socket"}, "--socket"},
    {"mode_not_octal", {"--socket-mode", "999"}, "999"},
    {"mode_too_wide", {"--socket-mode", "7777"}, "7777"},
    {"unknown_group", {"--admin-group", "no-such-group-here"}, "no-such-group-here"},
    {"negative_pause", {"--pause-ms", "-5"}, "-5"},
    {"no_connections", {"--max-connections", "0"}, "\"0\""},
    {"too_many_connections", {"--max-connections", "70000"}, "70000"},
    {"per_user_not_a_number", {"--max-connections-per-user", "many"}, "many"},
    {"frame_timeout_zero", {"--frame-timeout-ms=0"}, "time-out"},
    {"unknown_parameter", {"tovk_no_such=1"}, "argument 1"},
    {"failing_check", {"tovk_machine_id=200"}, "machine_id"},
    {"missing_file", {"--config", "/nonexistent/varneld.conf"}, "/nonexistent/varneld.conf"},
};

class VarneldOptionsRefused : public ::testing::TestWithParam<Refusal> {};

TEST_P(VarneldOptionsRefused, WithAReason)
{
    varneld_options o;
    std::string err;
    // A copy, since GetParam() is const and Parse inserts into the vector.
    std::vector<std::string> args = GetParam().args;
    EXPECT_EQ(Parse(args, &o, &err), VARNELD_OPTIONS_ERROR);
    EXPECT_NE(err.find(GetParam().message_part), std::string::npos) << err;
}

// The what field ends the test's name, as in WithAReason/unknown_option, so it must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(VarneldOptions, VarneldOptionsRefused, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal> &i) { return std::string(i.param.what); });

// Help is a result of its own, neither OK nor ERROR.
TEST(VarneldOptions, Help)
{
    varneld_options o;
    std::vector<std::string> args = {"--help"};
    EXPECT_EQ(Parse(args, &o), VARNELD_OPTIONS_HELP);
}

} // namespace
