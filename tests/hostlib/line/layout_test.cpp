// The packed layouts are the same in C and C++.
#include <gtest/gtest.h>

#include <cstddef>

#include "tovk_line.h"

extern "C" {
// Built by the C compiler in line_headers_c.c, so comparing these results with sizeof and offsetof
// here catches a packing or member order that the two languages see differently.
size_t line_c_sizeof_line_struct(void);
size_t line_c_sizeof_args_line_admin(void);
size_t line_c_offsetof_rcv_buf(void);
size_t line_c_offsetof_mode(void);
}

TEST(LineLayout, SameInCAndCxx)
{
    EXPECT_EQ(line_c_sizeof_line_struct(), sizeof(LINE_STRUCT));
    EXPECT_EQ(line_c_sizeof_line_struct(), 10488u);
    EXPECT_EQ(line_c_sizeof_args_line_admin(), 225u);
    EXPECT_EQ(line_c_offsetof_rcv_buf(), offsetof(LINE_STRUCT, rcv_buf));
    EXPECT_EQ(line_c_offsetof_mode(), 221u);
}
