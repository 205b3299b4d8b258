/* Outside programs a test runs as its peer (kamailio, baresip, SIPp,
 * tshark, openssl, spandsp's and libtiff's tools, ImageMagick...): one rule
 * for a peer that is missing. Outside CI the test skips and names the
 * Debian package that brings the peer; under CI (CI=true, or
 * PYRN_REQUIRE_PEERS=1 as .ci/run sets it) every peer is installed by
 * scripts/test, so a missing one fails the test with the same message.
 * Skips for other reasons (a sanitizer, a privilege, the machine's
 * network) are not peers and stay GTEST_SKIP with their own reason. */
#ifndef PYRN_PEER_REQUIRED_H
#define PYRN_PEER_REQUIRED_H

#include <gtest/gtest.h>

#include <string>

namespace pyrn_test {

/* Whether this run must have every peer: CI is "true" or "1", or
 * PYRN_REQUIRE_PEERS is set to anything but "" or "0". */
bool PeersRequired();

/* The full path of a program on PATH; "" when it is on none of its
 * folders. */
std::string FindProgram(const char* name);

/* The Debian package that brings a peer program of the tests (scripts/
 * packages.sh installs each); the program's own name for one not listed. */
std::string PackageOfProgram(const std::string& program);

/* "<what> is not installed (package <package>)", and under CI what
 * requires it. */
std::string MissingPeerMessage(const std::string& what, const std::string& package);

}  // namespace pyrn_test

/* In a test body or SetUp: unless `present`, skips the test (outside CI)
 * or fails it (under CI), naming the peer and its package; either way the
 * test ends here. */
#define PYRN_REQUIRE_PEER(present, what, package)                                 \
  if (present) {                                                                  \
  } else if (::pyrn_test::PeersRequired())                                        \
    GTEST_FAIL() << ::pyrn_test::MissingPeerMessage(what, package);               \
  else                                                                            \
    GTEST_SKIP() << ::pyrn_test::MissingPeerMessage(what, package)

/* The same for a program looked up on PATH. */
#define PYRN_REQUIRE_PROGRAM(program, package) \
  PYRN_REQUIRE_PEER(!::pyrn_test::FindProgram(program).empty(), program, package)

/* The same for a peer program the table of packages knows. */
#define PYRN_REQUIRE_TOOL(program) PYRN_REQUIRE_PROGRAM(program, ::pyrn_test::PackageOfProgram(program))

#endif
