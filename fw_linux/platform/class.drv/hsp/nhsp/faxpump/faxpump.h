// The fax data pump behind the fax modem block: V.21 channel 2 with HDLC
// framing, V.27ter, V.29 and V.17, transmit and receive, one 40-sample block
// per call. The block fills the interface record and calls fax_modem; the
// pump reads its inputs and leaves its outputs in the same record.
//
// This pump runs on spandsp (linked dynamically). What the record's words
// mean here, for the fax engine that reads them through the block's events:
//
// - Received HDLC frames come out as their bytes (one per word, low 8 bits),
//   then the two check bytes in line order, then one status word with bit 15
//   set: FAXPUMP_HDLC_GOOD for a good check (or'ed with FAXPUMP_HDLC_FINAL
//   when the control byte carries the final bit, 0x10), FAXPUMP_HDLC_BAD_FCS
//   for a bad one (its check bytes are then given as 0). FAXPUMP_HDLC_ABORT
//   is the code of an abort; this pump never gives it, as spandsp cannot
//   tell an aborted frame from the ones that end a transmission, and drops
//   the frame. A transmit frame ends with any word that has bit 15 set; its
//   check bytes are added by the pump. A transmit frame over 400 bytes is
//   not sent.
// - rxLock is 1 from the end of a successful training (V.21: from
//   carrier detection; once a transmission has ended, from the next flags)
//   until the carrier drops (V.21: or the transmission ends, with a frame
//   carrying the final bit or the abort after the flags, as noise can hold
//   the carrier up) and all received words are out; between a V.21
//   transmission's end and the next flags no frames are given;
//   rxState1 is the carrier detector. rxState3 rises when a high-speed
//   training begins (the signal is detected) and falls when it has
//   succeeded: its fall means "trained, data follow", which is when the
//   fax engine hands the block its receive buffers. After a failed
//   training it stays up until the receiver is started again. rxState2
//   is 1 while V.21 channel 2 flags are heard during a high-speed
//   reception: from rxFlagValue flags in a row until that V.21 carrier
//   drops. It is listened for until the training succeeds (and falls then),
//   so a training that failed, or one that noise started, does not leave
//   the fax engine deaf to a T.30 command the far end sends instead.
//   rxFlagState is 1 once the HDLC receiver has seen rxFlagValue flags in a
//   row (V.21 reception).
// - rxPower is the power of the received samples as the block hands them
//   over (after its receive gain), in 0.5 dB steps below 0 dBm0, 0 to 130
//   (dBm0 read as dBm), so a hundred of them still sum into 16 bits.
// - rxMse is 65536 times the mean square distance of the received symbols
//   from their constellation points over the mean energy of those points,
//   at most 65535 (0 for V.21): 512 is about 21 dB signal to noise.
// - Control bit 4 selects the V.17 short training; transmit options bits 3
//   and 5 are accepted and have no effect here.
// - Samples are 14-bit. A transmit level of 5376 is about -10 dBm0 (each
//   doubling adds 6 dB); no output sample goes past +-8191.
// - A block with no received samples (rxSamples null) is an erasure: the
//   receiver fills in the time it missed.
// - Rates 9 and 10 (V.33) are not available: the pump answers 1, outputs
//   silence and never raises a carrier.
#ifndef NHSP_FAXPUMP_H
#define NHSP_FAXPUMP_H

#include <stdint.h>

namespace nhsp {

enum {
    FAXPUMP_DIR_RX = 1,
    FAXPUMP_DIR_TX = 3,
    FAXPUMP_CTRL_SHORT_TRAIN = 0x10,
    FAXPUMP_FRAMING_HDLC = 0x10,
    FAXPUMP_TXOPT_HDLC = 0x02,
    FAXPUMP_HDLC_END = 0x8000,
    FAXPUMP_HDLC_GOOD = 4,
    FAXPUMP_HDLC_FINAL = 8,
    FAXPUMP_HDLC_BAD_FCS = 1,
    FAXPUMP_HDLC_ABORT = 2,
    FAXPUMP_RATES = 11,
    // The most output words one call leaves (11 at 14400 bit/s, fewer at
    // lower rates).
    FAXPUMP_MAX_OUT = 11,
};

struct FaxPumpState;

struct FaxModemIf {
    uint16_t control;  // bits 0-1 direction, bit 4 option, bits 5-8 rate
    uint16_t blockLen; // samples per call (40)
    uint16_t restart;  // set by the block at operation start, cleared by the pump
    // Receive.
    uint16_t rxFraming; // bit 4 HDLC
    const int16_t *rxSamples;
    uint16_t *rxOut;
    uint16_t rxOutCount;
    uint16_t rxOutSize;
    uint16_t rxFlagValue;
    uint16_t rxLock, rxState1, rxState2, rxState3, rxFlagState;
    uint16_t rxPower, rxMse;
    // Transmit.
    uint16_t txEndMark;
    uint16_t txOptions;
    uint16_t txLevel;
    uint16_t txMore;
    uint16_t txAbort; // set: what waits is dropped and the carrier ends at once
    const uint16_t *txData;
    uint16_t txCount;
    int16_t *txSamples;
    uint16_t txDataRequest, txState;
    FaxPumpState *pump;
};

// The pump's state for one channel (spandsp's modems are made here, never
// per block); null when out of memory.
FaxPumpState *fax_pump_new();
void fax_pump_delete(FaxPumpState *p);
// One block; 0 when the call succeeded.
int fax_modem(FaxModemIf *f);
// Whether a rate (0 to 10) has a modem here; V.33's slots (9, 10) have none.
bool fax_pump_has_modem(int rate);
// Debug mask: bit 0 says, once per process, that V.33 is absent.
extern uint32_t gFaxPumpDebug;

} // namespace nhsp

#endif
