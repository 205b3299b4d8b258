/* The public line headers compile as C, with the same layout as in C++. */
#include <stddef.h>

#include "tovk_line.h"
#include "tovk_types.h"

size_t line_c_sizeof_line_struct(void) { return sizeof(LINE_STRUCT); }
size_t line_c_sizeof_args_line_admin(void) { return sizeof(args_line_admin); }
size_t line_c_offsetof_rcv_buf(void) { return offsetof(LINE_STRUCT, rcv_buf); }
size_t line_c_offsetof_mode(void) { return offsetof(args_line_admin, mode); }
