// The standard output of a shell command a test runs as its peer (sox,
// soxi, tshark...), bounded by the command itself; trailing newlines and
// blanks cut.
#ifndef PYRN_TESTS_COMMAND_OUTPUT_H
#define PYRN_TESTS_COMMAND_OUTPUT_H

#include <cstdio>
#include <string>

namespace pyrn::testing {

inline std::string command_output(const std::string &cmd)
{
    std::string out;
    std::FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
        out.pop_back();
    return out;
}

} // namespace pyrn::testing

#endif
