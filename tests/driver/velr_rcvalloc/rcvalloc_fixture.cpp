/*
 * Starts a router with default-constructed options before each test body runs.
 */
#include "rcvalloc_fixture.h"

namespace rcvalloc_test {

void RcvAllocTest::SetUp()
{
    StartRouter(RouterOptions());
}

}  // namespace rcvalloc_test
