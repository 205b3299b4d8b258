// The library exports exactly its three functions.
#include <cstdio>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>

#include "peer_required.h"

namespace {

// Collects the third column of nm's output, the symbol name, in a set. Comparing whole sets makes
// an additional export fail just as a missing one does.
TEST(Exports, ExactlyTheThreeBoardFunctions)
{
    std::string cmd = std::string("nm -D --defined-only '") + PYRNVB_LIBRARY + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        std::istringstream in(line);
        std::string addr, type, name;
        if (in >> addr >> type >> name)
            names.insert(name);
    }
    int rc = pclose(p);
    // An exit status of 0 or at least one parsed name counts as a working nm.
    PYRN_REQUIRE_PEER(rc == 0 || !names.empty(), "nm", "binutils");
    EXPECT_EQ(names, (std::set<std::string>{"VirtBoardStart", "VirtBoardStatus", "VirtBoardStop"}));
}

} // namespace
