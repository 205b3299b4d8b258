/* Telephony control and call switching: the argument record of the
 * telephony and call-switch operations and the port listing of telephony
 * control. */
#ifndef TOVK_TELCTRL_H
#define TOVK_TELCTRL_H

#include <stdint.h>

#include "pyrn_export.h"
#include "tovk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)
typedef struct args_tel_ctrl_call_sw {
    RES res;
    uint8_t reserved_8[8];
    uint32_t port_type;        /* port-type bits of the port last listed */
    uint32_t src_port_class;
    uint32_t src_port_unit;    /* also the unit of the port last listed */
    uint32_t src_stream;
    uint32_t src_slot;
    uint32_t src_port_type;
    uint32_t dest_port_class;
    uint32_t dest_port_unit;
    uint32_t dest_stream;
    uint32_t dest_slot;
    uint32_t conn_mode;
    uint32_t dest_port_type;
    void *iter_state;          /* between the calls of a listing; null starts one */
    uint8_t reserved_72[160];
    void *async_lp;            /* must be null: no asynchronous form */
    uint8_t reserved_240[2540];
} args_tel_ctrl_call_sw;
#pragma pack(pop)
VARNEL_CHECK_SIZE(args_tel_ctrl_call_sw, 2780);
VARNEL_CHECK_OFFSET(args_tel_ctrl_call_sw, iter_state, 64);
VARNEL_CHECK_OFFSET(args_tel_ctrl_call_sw, async_lp, 232);

/* Lists the telephony ports of the line's module, one per call: 1 a port
 * (src_port_unit, port_type), 0 after the last, -1 on error. */
PYRN_API int TovkIntTelephGetInfo(LINE_STRUCT *line, args_tel_ctrl_call_sw *args);

/* One call-switch connection (conn_mode, the source and destination port
 * class, unit, stream and slot): the board's result, 0 when made; -1 on
 * failure with res set. The IP port classes 12 and 19 are refused. */
PYRN_API int TovkIntCallSWConnect(LINE_STRUCT *line, args_tel_ctrl_call_sw *args);

#ifdef __cplusplus
}
#endif

#endif
