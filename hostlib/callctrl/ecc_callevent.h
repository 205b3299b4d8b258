// CALL_EVENT: the one record of a call's progress. A protocol class fills
// it from its signalling and hands it to the trunk port's generic state
// machine; an application line fills it back from the state-change packets
// it receives. It is zeroed before being filled; which members after the
// head mean something depends on the event code (the VSMI call states).
#ifndef PYRN_CALLCTRL_ECC_CALLEVENT_H
#define PYRN_CALLCTRL_ECC_CALLEVENT_H

#include <cstdint>

#include "ecc_proto.h"

#pragma pack(push, 1)
struct ECC_AOC_INFO {
    uint32_t type;
    uint32_t currency_multiplier;
    int64_t charge;
};

struct CALL_EVENT {
    int32_t code;  // VSMI_EVENT
    int32_t cref;
    int32_t calls_on_hold;  // line side
    int32_t transport;      // QZxTransportType
    union {
        // 0 idle, 14 idle guard started (and states 0, 7 on the line side).
        struct {
            int32_t cause;
            int32_t subcause;
            int32_t location;
            ECC_AOC_INFO aoc;
            uint8_t retry_number;
        } idle;
        // 1, 2 incoming (and 5 on the line side).
        struct {
            int32_t bchannel;
            char calling[256];
            char called[256];
            char redirecting[256];
            int64_t redirect_reason;
            int64_t redirect_orig_reason;
            int64_t redirect_counter;
            char called_sub[256];
            char calling_sub[256];
            char orig_called[256];
            uint8_t presentation;
            uint8_t screening;
            int32_t stack_cref;
            char name[52];
            int32_t name_char_set;
            char connected[256];  // line side
            char referred_by[1384];
            int32_t fax_media_feature_tag;
            char sip_call_id[256];
        } incoming;
        // 6 outgoing started.
        struct {
            int32_t bchannel;
            uint8_t redial_allowed;
            char remaining_dial[256];
        } outgoing;
        // 17 outgoing transport.
        struct {
            int32_t bchannel;
            char sip_call_id[256];
        } transport_info;
        // 11 extra DDI digits.
        struct {
            char digits[256];
            int32_t complete;
        } ddi;
        // 19, 20 SIP header.
        struct {
            int32_t length;
            int32_t flags;
            uint8_t data[ECC_MAX_SIP_HEADER_DATA];
        } sip;
    };
};
#pragma pack(pop)

#endif
