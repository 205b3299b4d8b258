#include "rcvalloc_fixture.h"

namespace rcvalloc_test {

void RcvAllocTest::SetUp()
{
    varnel_test::DriverOptions o;
    o.machine = kMachine;
    o.regionBytes = kRegion;
    o.pool.max = 2000000;
    StartDriver(o);
    pool_ = Pool();
}

}  // namespace rcvalloc_test
