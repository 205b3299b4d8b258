// Common fixture of the line tests: a scripted driver behind the device
// seam, the packet version back at its default, and small helpers.
#ifndef PYRN_TESTS_LINE_FIXTURE_H
#define PYRN_TESTS_LINE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>

#include "scripted_device.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace pyrn::testing {

class LineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dev().install();
        _tovk_pkt_version = 1;
    }
    void TearDown() override
    {
        dev().uninstall();
        _tovk_pkt_version = 1;
    }

    static ScriptedDevice &dev() { return ScriptedDevice::instance(); }

    static args_line_admin admin()
    {
        args_line_admin a;
        std::memset(&a, 0, sizeof(a));
        return a;
    }

    static args_line_admin for_unit(int unit)
    {
        args_line_admin a = admin();
        a.unit = unit;
        return a;
    }

    // A line on a unit, attached the way applications do.
    LINE_STRUCT *attach_unit(int unit)
    {
        args_line_admin a = for_unit(unit);
        LINE_STRUCT *line = TovkLineAttach(&a);
        EXPECT_NE(line, nullptr) << "status " << a.res.status << " code " << a.res.code;
        return line;
    }

    static void detach(LINE_STRUCT *line)
    {
        args_line_admin a = admin();
        TovkSessionDetach(line, &a);
    }

    static ::testing::AssertionResult res_is(const RES &r, uint32_t status, uint32_t code)
    {
        if (r.status == status && r.code == code)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "RES (" << r.status << ", " << r.code << "), expected (" << status
                                             << ", " << code << ")";
    }
};

} // namespace pyrn::testing

#endif
