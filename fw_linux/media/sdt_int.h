// What the signal detection facility's own files share.
#ifndef SDT_INT_H
#define SDT_INT_H

#include "sdt.h"

namespace sdf {

// The mode routes of START, FINISH and REQUEST (their handler's result).
int RouteStart(SDT_Channel *c, int mode, uint8_t *pkt);
int RouteFinish(SDT_Channel *c, int mode, uint8_t *pkt);
int RouteRequest(SDT_Channel *c, int mode, uint8_t *pkt);
int CreateOpModes(SDT_Channel *channels, int count);
// REQUEST GET_CAPABILITIES: reads the DSP capability word and answers.
int SendCapabilities(SDT_Channel *c, uint8_t *pkt);
// The command table.
extern const CPI_Entry sdtCPI[CPI_ROWS];

} // namespace sdf

#endif
