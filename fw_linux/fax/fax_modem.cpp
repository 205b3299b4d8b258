// The media commands of the fax facility: the engine never drives a modem
// directly, it sends numbered requests through the channel's media
// interface (the software DSP or the T.38 media) and keeps the modem state
// bits that say what runs. A failing request prints its debug line and the
// procedure goes on.
#include <cstring>

#include "faxfac.h"
#include "fwutil.h"
#include "gni_fax.h"

namespace {

// The entry points that test this mostly update modemFlags first and only then leave, so the state
// bits stay right on a V.34 channel although no ordinary request goes out.
bool v34(const FaxChannel *c) { return (c->modemFlags & MF_V34) != 0; }

GniFaxRequest request(int mode, int urgent)
{
    // All words start at zero, so a word that a caller does not set reaches the media as 0 and not
    // as stack contents.
    GniFaxRequest r;
    memset(&r, 0, sizeof r);
    r.mode = mode;
    r.urgent = urgent;
    return r;
}

void start(FaxChannel *c, GniFaxRequest &r, const char *what)
{
    // A missing interface takes the same path as a failing request. Nothing is returned, so modem
    // flags set by the caller beforehand stay set.
    if (!c->media.iface || GNI_Start(&c->media, &r) != 0)
        dbg_msg("Error:%s, channel=%d\n", what, int(c->channel));
}
void finish(FaxChannel *c, GniFaxRequest &r, const char *what)
{
    if (!c->media.iface || GNI_Finish(&c->media, &r) != 0)
        dbg_msg("Error:%s, channel=%d\n", what, int(c->channel));
}
void reset(FaxChannel *c, int kind, int flags)
{
    // Unlike start and finish, a missing interface is passed over silently here, and the result of
    // the reset is not looked at.
    if (c->media.iface)
        GNI_Reset(&c->media, kind, flags);
}

// The IAF speed / 100 in place of the modulation when the media runs IAF.
uint16_t modulation_or_iaf(FaxChannel *c, uint16_t modulation)
{
    if (c->transport != FAX_TRANSPORT_T38 || !IAF_GetIAFMode(c))
        return modulation;
    // A speed of 0 falls back to the caller's modulation.
    uint32_t s = IAF_SetSpeed(c);
    return s ? uint16_t(s) : modulation;
}

// Scan-line times in ms by slot 0 to 4.
const uint8_t kScanMs[5] = {0, 5, 10, 20, 40};

} // namespace

extern "C" {

void StartFaxModem(FaxChannel *c)
{
    c->modemFlags |= MF_STARTED;
    GniFaxRequest r = request(GNI_FAX_START, 0);
    r.words[GNI_FAX_T38_WORD] = (c->callFlags & 4) ? 4 : 0;
    start(c, r, "RO_START_FAX");
}

void faxRequestPowerLevel(FaxChannel *c)
{
    if (v34(c))
        return;
    GniFaxRequest r = request(GNI_FAX_POWER_LEVEL, 1);
    start(c, r, "RO_START_V17_POWERLEVEL");
}

void faxStopReceive(FaxChannel *c)
{
    // The bits are cleared before the V.34 branch so that both paths leave the same state.
    // Clearing MF_RECEIVE and MF_HIGHSPEED also lets the next high-speed receive get past its
    // opening check.
    c->modemFlags &= uint16_t(~(MF_RECEIVE | MF_HDLC | MF_HIGHSPEED));
    if (v34(c)) {
        // On V.34 the T.38 media is reset here at the stop, while faxReceiveV21Frames resets the
        // other transports at the start.
        if (c->transport == FAX_TRANSPORT_T38)
            reset(c, 1, 2);
        return;
    }
    GniFaxRequest r = request(GNI_FAX_FINISH_RECEIVE, 0);
    finish(c, r, "faxStopReceive");
}

void faxStopTransmit(FaxChannel *c)
{
    c->modemFlags &= uint16_t(~(MF_FILLBITS | MF_TRANSMIT | MF_HDLC | MF_HIGHSPEED));
    if (v34(c)) {
        V34GenCTSCmd(c, 0);
        return;
    }
    // The stream control comes ahead of the finish request. A V.34 channel has already left with a
    // CTS command of value 0 in place of both.
    if (c->media.iface)
        GNI_StreamCtrl(&c->media, 1, nullptr);
    GniFaxRequest r = request(GNI_FAX_FINISH_TRANSMIT, 0);
    finish(c, r, "faxStopTransmit");
}

void faxReceiveV21Frames(FaxChannel *c, uint16_t level, uint16_t option)
{
    c->modemFlags |= MF_RECEIVE | MF_HDLC;
    if (v34(c)) {
        if (c->transport != FAX_TRANSPORT_T38)
            reset(c, 1, 2);
        return;
    }
    reset(c, 0, 2);
    GniFaxRequest r = request(GNI_FAX_RECEIVE, 0);
    r.words[GNI_RX_MASK] = 0x2F23;
    r.words[GNI_RX_OPTION] = option;
    r.words[GNI_RX_FRAMING] = 9;
    r.words[GNI_RX_MODULATION] = 0;
    r.words[GNI_RX_LEVEL] = level;
    r.words[GNI_FAX_T38_WORD] = 0;
    start(c, r, "faxReceiveV21Frames");
}

void faxTransmitV21Frames(FaxChannel *c, uint16_t level)
{
    c->modemFlags |= MF_TRANSMIT | MF_HDLC;
    // The transmit functions that reset pass flag 4 and do so even on V.34; the receive functions
    // pass 2.
    reset(c, 0, 4);
    if (v34(c))
        return;
    GniFaxRequest r = request(GNI_FAX_TRANSMIT, 0);
    r.words[GNI_TX_MODE] = 8;
    r.words[GNI_TX_OPTIONS] = 10;
    // The base modulation is 0, which is sent as it is unless IAF supplies a speed.
    r.words[GNI_TX_MODULATION] = modulation_or_iaf(c, 0);
    r.words[GNI_TX_LEVEL] = level;
    r.words[GNI_TX_FRAMING] = 15;
    r.words[GNI_TX_LEAD] = 200;
    start(c, r, "faxTransmitV21Frames");
}

void faxReceiveVxxTransparent(FaxChannel *c, uint16_t modulation, uint16_t level, int longTrain, uint16_t option)
{
    // With a high-speed receive already marked as running, the call does nothing, even if
    // modulation or level differ. faxStopReceive has to come first for new parameters to take
    // effect. After a V.21 receive alone MF_HIGHSPEED is clear, so the call proceeds.
    if ((c->modemFlags & (MF_RECEIVE | MF_HIGHSPEED)) == (MF_RECEIVE | MF_HIGHSPEED))
        return;
    c->modemFlags = uint16_t((c->modemFlags & ~MF_HDLC) | MF_RECEIVE);
    reset(c, 0, 2);
    if (v34(c))
        return;
    // Set only past the V.34 return, so on V.34 this function does not arm its own check above,
    // and a repeated call resets the media again.
    c->modemFlags |= MF_HIGHSPEED;
    GniFaxRequest r = request(GNI_FAX_RECEIVE, 0);
    r.words[GNI_RX_MASK] = 0x0FFF;
    r.words[GNI_RX_OPTION] = option;
    // Mode 1: long training. Mode 85: the V.17 short training (flag bit 2)
    // of page data after CFR, with the fill bits stripped (flag bit 6).
    r.words[GNI_RX_FRAMING] = longTrain ? 1 : 85;
    r.words[GNI_RX_MODULATION] = modulation;
    r.words[GNI_RX_LEVEL] = level;
    r.words[GNI_FAX_T38_WORD] = 1;
    start(c, r, "faxReceiveVxxTransparent");
}

void faxTransmitVxxTransparent(FaxChannel *c, uint16_t modulation, uint16_t level, int tcf, int scanIndex, int coding)
{
    c->modemFlags = uint16_t((c->modemFlags & ~MF_HDLC) | MF_TRANSMIT);
    reset(c, 0, 4);
    if (v34(c))
        return;
    c->modemFlags |= MF_HIGHSPEED;
    GniFaxRequest r = request(GNI_FAX_TRANSMIT, 0);
    r.words[GNI_TX_MODE] = 0x3F;
    uint16_t options;
    // The IAF speed goes only into mod; the option test further down still looks at the caller's
    // modulation.
    uint16_t mod = modulation_or_iaf(c, modulation);
    if (tcf) {
        r.words[GNI_TX_FRAMING] = 11;
        options = 0x22;
    } else {
        r.words[GNI_TX_FRAMING] = 40;
        options = 6;
        // An index outside 0 to 4 becomes slot 0, which keeps the table access in bounds and asks
        // for no scan-line time.
        int slot = scanIndex < 0 || scanIndex > 4 ? 0 : scanIndex;
        // The low byte keeps the modulation and the high byte carries the scan-line time:
        // modulation 0x49 with index 3 (20 ms, 0x14) gives 0x1449.
        mod = uint16_t((mod & 0xFF) | kScanMs[slot] << 8);
    }
    if (coding == 1)
        options |= 0x80;
    else
        options &= uint16_t(~0x80);
    // This test alone decides bit 0x20, whatever the base value held. Page data with low digit 9
    // and coding 1 ends as 6 | 0x80 | 0x20 = 0xA6; TCF with modulation 3 and coding 0 drops from
    // 0x22 to 0x02.
    if ((modulation & 0xF) == 3 || (modulation & 0xF) == 4)
        options &= uint16_t(~0x20);
    else
        options |= 0x20;
    r.words[GNI_TX_OPTIONS] = options;
    r.words[GNI_TX_MODULATION] = mod;
    r.words[GNI_TX_LEVEL] = level;
    r.words[GNI_TX_LEAD] = 0;
    start(c, r, "faxTransmitVxxTransparent");
}

void faxReceiveVxxHDLC(FaxChannel *c, uint16_t modulation, uint16_t level, uint16_t hdlcOption, int16_t *retrain,
                       uint16_t option)
{
    if ((c->modemFlags & (MF_RECEIVE | MF_HIGHSPEED)) == (MF_RECEIVE | MF_HIGHSPEED))
        return;
    c->modemFlags |= MF_RECEIVE | MF_HDLC;
    // V.34 is reset with kind 1 on either transport, and the retrain flag is left untouched for a
    // later call.
    if (v34(c)) {
        reset(c, 1, 2);
        return;
    }
    reset(c, 0, 2);
    c->modemFlags |= MF_HIGHSPEED;
    GniFaxRequest r = request(GNI_FAX_RECEIVE_HDLC, 0);
    r.words[GNI_RX_MASK] = 0x0DF3;
    r.words[GNI_RX_OPTION] = option;
    // The pointer may be null, which counts as no retrain.
    bool flag = retrain && *retrain;
    r.words[GNI_RX_FRAMING] = flag ? 41 : 45;
    // The flag is used up by one request: that one gets framing 41 and the next gets 45, unless
    // the caller sets it again. It is cleared even if the start then fails.
    if (flag)
        *retrain = 0;
    r.words[GNI_RX_MODULATION] = modulation;
    r.words[GNI_RX_HDLC_OPTION] = hdlcOption;
    r.words[GNI_RX_LEVEL] = level;
    start(c, r, "faxReceiveVxxHDLC");
}

void faxTransmitVxxHDLC(FaxChannel *c, uint16_t modulation, uint16_t level, int16_t *retrain)
{
    c->modemFlags |= MF_TRANSMIT | MF_HDLC;
    reset(c, 0, 4);
    if (v34(c))
        return;
    c->modemFlags |= MF_HIGHSPEED;
    GniFaxRequest r = request(GNI_FAX_TRANSMIT, 0);
    bool flag = retrain && *retrain;
    bool low = modulation == 3 || modulation == 4;
    r.words[GNI_TX_MODE] = 11;
    r.words[GNI_TX_FRAMING] = 40;
    // Two independent choices on 0x6E: a low modulation removes 0x20 and a retrain removes 0x04,
    // so both together give 0x4A.
    r.words[GNI_TX_OPTIONS] = low ? (flag ? 0x4A : 0x4E) : (flag ? 0x6A : 0x6E);
    if (flag)
        *retrain = 0;
    r.words[GNI_TX_MODULATION] = modulation_or_iaf(c, modulation);
    r.words[GNI_TX_LEVEL] = level;
    r.words[GNI_TX_LEAD] = 43;
    start(c, r, "faxTransmitVxxHDLC");
}

void faxModemDelay(FaxChannel *c, uint16_t ms)
{
    // On V.34 no delay is requested at all.
    if (v34(c))
        return;
    GniFaxRequest r = request(GNI_FAX_DELAY, 0);
    r.words[0] = ms;
    start(c, r, "faxModemDelay");
}

void faxUpdateModemLineCnt(FaxChannel *c, uint16_t n)
{
    GniFaxRequest r = request(GNI_FAX_LINE_COUNT, 1);
    r.words[0] = n;
    start(c, r, "faxUpdateModemLineCnt");
}

void faxStartFillBitMode(FaxChannel *c, uint16_t n)
{
    c->modemFlags |= MF_FILLBITS;
    GniFaxRequest r = request(GNI_FAX_FILL_START, 1);
    r.words[0] = n;
    start(c, r, "faxStartFillBitMode");
}

void faxDisableFillBits(FaxChannel *c)
{
    // Only the fill bit goes, so the transmission stays marked as running; faxStopTransmit clears
    // this bit as well.
    c->modemFlags &= uint16_t(~MF_FILLBITS);
    GniFaxRequest r = request(GNI_FAX_FINISH_FILL, 1);
    finish(c, r, "faxDisableFillBits");
}

void faxTransmitTestPattern(FaxChannel *c, uint16_t modulation, uint16_t level)
{
    // In contrast to faxTransmitVxxTransparent, there is no media reset, MF_HIGHSPEED is not set,
    // and the modulation goes out as given, without IAF speed or scan-line time.
    c->modemFlags = uint16_t((c->modemFlags & ~MF_HDLC) | MF_TRANSMIT);
    if (v34(c))
        return;
    GniFaxRequest r = request(GNI_FAX_TRANSMIT, 0);
    r.words[GNI_TX_MODE] = 0x3F;
    r.words[GNI_TX_OPTIONS] = 6;
    r.words[GNI_TX_FRAMING] = 40;
    r.words[GNI_TX_MODULATION] = modulation;
    r.words[GNI_TX_LEVEL] = level;
    r.words[GNI_TX_LEAD] = 0;
    start(c, r, "faxTransmitTestPattern");
}

void V34GenCTSCmd(FaxChannel *c, uint16_t value)
{
    GniFaxRequest r = request(GNI_FAX_V34_CTS, 0);
    r.words[0] = value;
    start(c, r, "V34GenCTSCmd");
}

void V34HDXTurnOffCurrentModeCmd(FaxChannel *c, uint16_t mode)
{
    GniFaxRequest r = request(GNI_FAX_V34_MODE_OFF, 0);
    r.words[0] = mode;
    start(c, r, "V34HDXTurnOffCurrentModeCmd");
}

void V34CleardownCmd(FaxChannel *c)
{
    // Sent as a finish request, with modemFlags left as they are.
    GniFaxRequest r = request(GNI_FAX_V34_CLEARDOWN, 0);
    finish(c, r, "V34CleardownCmd");
}

void faxT38LogLevel(FaxChannel *c, uint16_t level)
{
    GniFaxRequest r = request(GNI_FAX_T38_LOG, 0);
    // The level travels in the T.38 word, not in word 0 as the values of the other single-value
    // commands do.
    r.words[GNI_FAX_T38_WORD] = level;
    start(c, r, "faxT38LogLevel");
}

} // extern "C"
