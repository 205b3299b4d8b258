// The walk of a kept port-list answer (telephony control's HARDWARE_LIST,
// the call switch's RESOURCE_LIST): one port description per step. A pure
// function of the command bytes (the answer is outside input), shared by
// the port listings and their fuzz target.
#ifndef PYRN_VOICE_TELCTRL_LISTING_H
#define PYRN_VOICE_TELCTRL_LISTING_H

#include <cstdint>

#include "tovk_types.h"

// A port description tag that is not a list.
constexpr int TELCTRL_LISTING_BAD_DESC = -2;

// The most nested tags a description is read for.
constexpr int TELCTRL_LISTING_MAX_FIELDS = 5;

// From *next (tag bytes read by earlier steps) to the next description
// (tag desc_tag) that holds every one of the n nested tags ids[]: 1 with
// their values in values[] and *next advanced; 0 at the end; -1 on a
// malformed command or tag (res set); TELCTRL_LISTING_BAD_DESC. A
// description lacking one of them is skipped. Every step reads at most
// cmd_len bytes.
int telctrl_listing_walk(const unsigned char *cmd, uint32_t cmd_len, uint32_t *next, uint32_t desc_tag,
                         const uint32_t *ids, int n, uint32_t *values, RES *res);

// The telephony walk: HARDWARE_DESC lists with PORT_UNIT and PORT_TYPES.
int telctrl_listing_next(const unsigned char *cmd, uint32_t cmd_len, uint32_t *next, uint32_t *unit, uint32_t *type,
                         RES *res);

#endif
