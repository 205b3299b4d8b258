// The walk of a kept HARDWARE_LIST answer of telephony control: one port
// per step. A pure function of the command bytes (the answer is outside
// input), shared by the port listing and its fuzz target.
#ifndef PYRN_VOICE_TELCTRL_LISTING_H
#define PYRN_VOICE_TELCTRL_LISTING_H

#include <cstdint>

#include "tovk_types.h"

// A HARDWARE_DESC tag that is not a list.
constexpr int TELCTRL_LISTING_BAD_DESC = -2;

// From *next (tag bytes read by earlier steps) to the next HARDWARE_DESC
// that holds both PORT_UNIT and PORT_TYPES: 1 with *unit and *type and
// *next advanced; 0 at the end; -1 on a malformed command or tag (res set);
// TELCTRL_LISTING_BAD_DESC. Every step reads at most cmd_len bytes.
int telctrl_listing_next(const unsigned char *cmd, uint32_t cmd_len, uint32_t *next, uint32_t *unit, uint32_t *type,
                         RES *res);

#endif
