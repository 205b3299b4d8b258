/*
 * Starts the router for each test, with Configure run before RegionBytes is asked.
 */
#include "velr_fixture.h"

namespace velr_test {

void VelrTest::SetUp()
{
    varnel_test::DriverOptions o = RouterOptions();
    o.configure = [this](varnel_test::DriverOptions &opts) {
        Configure();
        opts.regionBytes = RegionBytes();
    };
    StartRouter(o);
}

}  // namespace velr_test
