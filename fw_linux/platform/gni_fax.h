// The media request record of the fax modes of GNI_Start and GNI_Finish, as
// the software DSP reads it (its HspRequest): a 32-bit mode, a 32-bit
// urgent word, then the mode's 16-bit values packed in order. Word 6 holds
// what only the T.38 media reads (the receive transparent flag, the
// originate field of the modem start, the log level of mode 28); the DSP
// ignores it.
#ifndef GNI_FAX_H
#define GNI_FAX_H

#include <stddef.h>
#include <stdint.h>

extern "C" {

#pragma pack(push, 1)
struct GniFaxRequest {
    int32_t mode;
    int32_t urgent;
    uint16_t words[8];
};
#pragma pack(pop)
static_assert(sizeof(GniFaxRequest) == 24, "two words and eight values");
static_assert(offsetof(GniFaxRequest, words) == 8, "the values follow the mode and the urgent word");

enum GniFaxMode {
    GNI_FAX_START = 10,        // no values (word 6: 4 when the channel originated)
    GNI_FAX_RECEIVE = 11,      // mask, option, framing mode, modulation, -, level (word 6: 1 transparent)
    GNI_FAX_RECEIVE_HDLC = 12, // mask, option, framing mode, modulation, HDLC option, level
    GNI_FAX_TRANSMIT = 13,     // mode, options, modulation, level, framing or delay, lead time
    GNI_FAX_DELAY = 14,        // delay in ms
    GNI_FAX_FILL_START = 15,   // fill-bit count
    GNI_FAX_LINE_COUNT = 16,   // line count increment
    GNI_FAX_V34_CTS = 17,      // the CTS value
    GNI_FAX_V34_START = 18,
    GNI_FAX_V34_MODE_OFF = 19, // the mode
    GNI_FAX_POWER_LEVEL = 21,
    GNI_FAX_T38_LOG = 28,      // word 6: the log level
    GNI_FAX_FINISH_RECEIVE = 41,
    GNI_FAX_FINISH_TRANSMIT = 42,
    GNI_FAX_FINISH_FILL = 43,
    GNI_FAX_V34_CLEARDOWN = 44,
};
// Word positions.
enum {
    GNI_RX_MASK = 0, GNI_RX_OPTION = 1, GNI_RX_FRAMING = 2, GNI_RX_MODULATION = 3, GNI_RX_HDLC_OPTION = 4,
    GNI_RX_LEVEL = 5,
    GNI_TX_MODE = 0, GNI_TX_OPTIONS = 1, GNI_TX_MODULATION = 2, GNI_TX_LEVEL = 3, GNI_TX_FRAMING = 4,
    GNI_TX_LEAD = 5,
    GNI_FAX_T38_WORD = 6,
};

// The record of a V.34 start (mode 18): the DSP reads the values up to the
// control delay, as its V.34 start record; the primary-channel flag lies
// after the DSP's whole request record, where only the T.38 media reads it
// (1 schedules its ECM move-in).
#pragma pack(push, 1)
struct GniFaxV34Start {
    int32_t mode;
    int32_t urgent;
    uint16_t answering;    // 1 answering, 0 calling
    uint32_t channel;      // 0x8000 primary, 0x10000 control
    uint32_t rateMask;     // bit n: the V.34 rate of index n - 5 (2400 bit/s steps)
    uint32_t word252;
    uint32_t options;
    uint32_t word01000000;
    uint32_t word005233B0;
    uint16_t interpolator;
    uint16_t controlDelay;
    uint8_t unused[34];
    uint16_t primary;
};
#pragma pack(pop)
static_assert(offsetof(GniFaxV34Start, answering) == 8, "the values follow the mode and the urgent word");
static_assert(offsetof(GniFaxV34Start, controlDelay) == 36, "the DSP's V.34 start values");
static_assert(offsetof(GniFaxV34Start, primary) == 72, "the flag after the DSP's request record");

} // extern "C"

#endif
