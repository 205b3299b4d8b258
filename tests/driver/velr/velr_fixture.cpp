#include "velr_fixture.h"

namespace velr_test {

void VelrTest::SetUp()
{
    varnel_test::DriverOptions o;
    o.machine = kMachine;
    o.pool.max = 2000000;
    o.configure = [this](varnel_test::DriverOptions &opts) {
        Configure();
        opts.regionBytes = RegionBytes();
    };
    StartDriver(o);
    pool_ = Pool();
}

}  // namespace velr_test
