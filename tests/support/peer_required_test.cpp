/* The rule for a missing peer: the check runs with a PATH that does or
 * does not hold the probe's program, with or without the CI variables, and
 * what it reported (nothing, a skip or a failure, and its message) is read
 * back through GoogleTest's own result interception. */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "peer_required.h"

namespace {

const char kProbeProgram[] = "pyrn-probe-peer";
const char kProbePackage[] = "pyrn-probe-package";

/* The variables the rule reads, set for one scope and put back after. */
class ScopedEnv {
 public:
  ScopedEnv(const std::vector<std::pair<std::string, const char*>>& vars) {
    for (auto& v : vars) {
      const char* old = getenv(v.first.c_str());
      m_saved.push_back({v.first, old != nullptr, old != nullptr ? old : ""});
      if (v.second != nullptr)
        setenv(v.first.c_str(), v.second, 1);
      else
        unsetenv(v.first.c_str());
    }
  }
  ~ScopedEnv() {
    for (auto& s : m_saved) {
      if (s.had)
        setenv(s.name.c_str(), s.value.c_str(), 1);
      else
        unsetenv(s.name.c_str());
    }
  }

 private:
  struct Saved {
    std::string name;
    bool had;
    std::string value;
  };
  std::vector<Saved> m_saved;
};

/* A folder with the probe's program in it, and an empty one. */
class Folders {
 public:
  Folders() {
    char t[] = "/tmp/pyrnpeerXXXXXX";
    if (mkdtemp(t) == nullptr) return;
    m_dir = t;
    mkdir((m_dir + "/with").c_str(), 0700);
    mkdir((m_dir + "/without").c_str(), 0700);
    std::string prog = m_dir + "/with/" + kProbeProgram;
    std::ofstream(prog) << "#!/bin/sh\nexit 0\n";
    chmod(prog.c_str(), 0700);
  }
  ~Folders() {
    if (!m_dir.empty()) (void)system(("rm -rf '" + m_dir + "'").c_str());
  }
  bool made() const { return !m_dir.empty(); }
  std::string with() const { return m_dir + "/with"; }
  std::string without() const { return m_dir + "/without"; }

 private:
  std::string m_dir;
};

/* What a test that requires the probe's program would do, up to the line
 * after the check. */
void RequiresTheProbe(bool* went_on) {
  *went_on = false;
  PYRN_REQUIRE_PROGRAM(kProbeProgram, kProbePackage);
  *went_on = true;
}

enum class Expect { kGoesOn, kSkips, kFails };

struct Case {
  const char* name;
  bool program_on_path;
  const char* ci;            /* CI, nullptr: unset */
  const char* require_peers; /* PYRN_REQUIRE_PEERS, nullptr: unset */
  Expect expect;
};

class PeerRule : public ::testing::TestWithParam<Case> {};

TEST_P(PeerRule, MissingPeerSkipsOutsideCiAndFailsUnderIt) {
  Folders f;
  ASSERT_TRUE(f.made());
  const Case& c = GetParam();
  std::string path = c.program_on_path ? f.with() : f.without();
  bool went_on = false;
  ::testing::TestPartResultArray results;
  {
    ScopedEnv env({{"PATH", path.c_str()}, {"CI", c.ci}, {"PYRN_REQUIRE_PEERS", c.require_peers}});
    ::testing::ScopedFakeTestPartResultReporter catcher(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    RequiresTheProbe(&went_on);
  }
  if (c.expect == Expect::kGoesOn) {
    EXPECT_TRUE(went_on);
    EXPECT_EQ(results.size(), 0);
    return;
  }
  EXPECT_FALSE(went_on) << "the test went on without its peer";
  ASSERT_EQ(results.size(), 1);
  const ::testing::TestPartResult& r = results.GetTestPartResult(0);
  EXPECT_EQ(r.type(), c.expect == Expect::kSkips ? ::testing::TestPartResult::kSkip
                                                 : ::testing::TestPartResult::kFatalFailure);
  std::string m = r.message();
  EXPECT_NE(m.find(std::string(kProbeProgram) + " is not installed"), std::string::npos) << m;
  EXPECT_NE(m.find(std::string("(package ") + kProbePackage + ")"), std::string::npos) << m;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, PeerRule,
    ::testing::Values(Case{"FoundOutsideCi", true, nullptr, nullptr, Expect::kGoesOn},
                      Case{"FoundUnderCi", true, "true", "1", Expect::kGoesOn},
                      Case{"MissingOutsideCi", false, nullptr, nullptr, Expect::kSkips},
                      Case{"MissingWithTheRuleOff", false, "false", "0", Expect::kSkips},
                      Case{"MissingUnderRequirePeers", false, nullptr, "1", Expect::kFails},
                      Case{"MissingUnderCi", false, "true", nullptr, Expect::kFails}),
    [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
