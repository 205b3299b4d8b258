// Fixture of the receive-or-allocate tests: a fresh kernel-services layer
// with a manual clock, history, driver memory region, runtime and router for
// every test, a buffer pool and helpers that form board packets.
#pragma once

#include <atomic>
#include <chrono>

#include "driver_test.h"

extern "C" {
#include "velr_rcvalloc.h"
}

namespace rcvalloc_test {

using varnel_test::Addr;
using varnel_test::JoiningThread;
using varnel_test::Same;

class RcvAllocTest : public varnel_test::RouterTest {
protected:
    void SetUp() override;
};

}  // namespace rcvalloc_test
