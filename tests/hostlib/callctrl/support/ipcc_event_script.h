// A script of operations on an IP call-control port of three B-channels,
// read from arbitrary bytes: the application's requests (make, arm, drop,
// answer) and facility-19 events with arbitrary tags for arbitrary call
// references. After each step the call records must hold together, and no
// request the port sends may name a record that holds no call. The fuzz
// target and the junk-input test run it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pyrn::testing {

// False when an invariant broke (the message says which).
bool RunIpccEventScript(const uint8_t *data, size_t size, const char **why);

}  // namespace pyrn::testing
