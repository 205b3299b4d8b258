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

} // extern "C"

#endif
