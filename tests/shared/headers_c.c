/* Built as strict C: the layouts are asserted again from C. */
#include "varnel_ioctl.h"

unsigned shared_headers_c_send_rcv_size(void) { return (unsigned)sizeof(tovk_send_rcv); }
unsigned shared_headers_c_mod_info_size(void) { return (unsigned)sizeof(tovk_mod_info); }
unsigned shared_headers_c_status_count(void) { return GDI_STS_COUNT; }
