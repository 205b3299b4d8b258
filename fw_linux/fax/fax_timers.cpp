// The eight fax timers of a channel with their generations, the adaptive
// T4 and T2 rules of the T.30 command/response exchange (T.30 §5.4.3), the
// echo delay before the answer to DIS, and the IAF speed control of the
// T.38 media (speeds above V.34, T.38 Annex D).
#include <cstring>

#include "faxfac.h"
#include "fwutil.h"

namespace {

// Runs a channel's timers and the speed bookkeeping for IAF. init_timers creates the handles and
// fills in the durations, and faxSetTimer arms a timer under a new generation so that its expiry
// can be told from an earlier one. For T4, faxSetAdaptiveT4Timer picks the wait for the current
// attempt and stamps the clock; faxUpdateAdaptiveT4Timer later measures the elapsed time and may
// change the second attempt's wait. The IAF functions exchange speed and mode with the media
// through GNI_Config.
const uint32_t kDefaults[FAX_TIMERS] = {35000, 6000, 200, 3400, 60000, 200, 200, 200};

FaxClock g_clock = nullptr;

bool over_t38(const FaxChannel *c) { return c->transport == FAX_TRANSPORT_T38; }

// Maps retriesLeft to a duration slot: 3 gives 0, 2 gives 1, 1 gives 2. The clamp keeps 0 retries
// in slot 2 and counts above 3 in slot 0.
int attempt_index(const FaxChannel *c)
{
    int i = 3 - int(c->retriesLeft);
    return i < 0 ? 0 : i > 2 ? 2 : i;
}

} // namespace

extern "C" {

void faxSetClock(FaxClock clock) { g_clock = clock; }
uint32_t faxNowMs(void) { return g_clock ? g_clock() : OSS_TimeInMsec(); }

int init_timers(FaxChannel *c)
{
    for (int i = 0; i < FAX_TIMERS; i++) {
        FaxTimer &t = c->timers[i];
        // Existing handles are kept, so a repeated call only creates what is absent and resets the
        // durations.
        if (!t.timer)
            t.timer = TS_CreateTimer();
        if (!t.timer) {
            faxDeleteAllTimers(c);
            return -1;
        }
    }
    faxSetTimerDefaults(c);
    return 1;
}

void faxSetTimerDefaults(FaxChannel *c)
{
    for (int i = 0; i < FAX_TIMERS; i++) {
        FaxTimer &t = c->timers[i];
        t.cookieBase = uint16_t(i * 256);
        t.generation = 0;
        t.expired = 0;
        t.adaptive = 0;
        for (uint32_t &d : t.duration)
            d = kDefaults[i];
    }
    FaxTimer &t4 = c->timers[FAX_T4];
    // A nonzero x is the configured T4 and overrides the built-in base B; zero means none was set
    // for this side.
    uint32_t x = c->origAns == 0 ? c->T4_XMIT_TIMER : c->origAns == 1 ? c->T4_RECV_TIMER : 0;
    uint32_t B;
    if (x == 0 && over_t38(c))
        B = 5120;
    else if ((c->SEND_MODE == 1 && c->origAns == 0) || (c->RCV_MODE == 1 && c->origAns == 1))
        B = 4500;
    else
        B = 3400;
    uint32_t L = over_t38(c) ? 9000 : 5120;
    switch (c->T4_TIMER_MODE) {
    case 0:
        if (x) {
            t4.duration[0] = t4.duration[1] = t4.duration[2] = x;
        } else {
            t4.duration[0] = B;
            t4.duration[1] = B;
            t4.duration[2] = L;
            // Only this case, mode 0 without a configured value, lets faxUpdateAdaptiveT4Timer
            // rewrite a duration.
            t4.adaptive = 1;
        }
        break;
    case 1:
        t4.duration[2] = L;
        if (x) {
            if (x < L) {
                t4.duration[0] = x;
                // With x 3000, an increment of 1000 and L 5120, the waits are 3000, 4000 and 5120;
                // x 4500 would give 5500 and is held to 5120.
                uint32_t second = x + c->T4_TIMER_INCREMENT;
                t4.duration[1] = second < L ? second : L;
            } else {
                t4.duration[0] = t4.duration[1] = t4.duration[2] = x;
            }
        } else {
            t4.duration[0] = B;
            uint32_t second = B + c->T4_TIMER_INCREMENT;
            t4.duration[1] = B == 4500 && second > L ? L : second;
        }
        break;
    default:
        c->T4_TIMER_ADAPT = uint16_t(x ? x : over_t38(c) ? 5120 : B);
        break;
    }
    uint32_t t2 = c->T2_TIMER ? c->T2_TIMER : over_t38(c) ? 6950 : 6000;
    for (uint32_t &d : c->timers[FAX_T2].duration)
        d = t2;
}

void faxSetTimer(int index, uint32_t ms, FaxChannel *c)
{
    if (index < 0 || index >= FAX_TIMERS)
        return;
    FaxTimer &t = c->timers[index];
    t.expired = 0;
    // The generation moves before arming and travels in the cookie's low bits: index 3 with
    // generation 5 gives 773.
    t.generation++;
    if (t.timer)
        TS_SetTimer(t.timer, ms, uint32_t(index) * 256u | t.generation, c->channel, faxFac.faxMsgQID);
}

void faxCancelTimer(int index, FaxChannel *c)
{
    if (index < 0 || index >= FAX_TIMERS)
        return;
    FaxTimer &t = c->timers[index];
    if (t.timer)
        TS_CancelTimer(t.timer);
    // An expiry may already be queued when the timer is cancelled, so the generation must move
    // here too.
    t.generation++;
    t.expired = 0;
}

void faxDeleteAllTimers(FaxChannel *c)
{
    for (FaxTimer &t : c->timers) {
        if (t.timer)
            TS_DeleteTimer(t.timer);
        t.timer = nullptr;
        t.generation++; // an expiry still queued is stale
        t.expired = 0;
    }
}

void faxSetAdaptiveT4Timer(FaxChannel *c)
{
    int i = attempt_index(c);
    uint32_t d = c->T4_TIMER_MODE == 2 ? c->T4_TIMER_ADAPT : c->timers[FAX_T4].duration[i];
    if (c->DEBUG_CONTROL & 1)
        faxSendDebug(c, "AdaptedT4 Set %d value %d ms", i, int(d));
    c->t4Stamp = faxNowMs();
    c->t4Open = 1;
    faxSetTimer(FAX_T4, d, c);
}

void faxUpdateAdaptiveT4Timer(FaxChannel *c)
{
    if (!c->t4Open)
        return;
    // Unsigned subtraction stays correct when the millisecond clock wraps: stamp 0xFFFFFFF0 and
    // now 0x10 give 32.
    uint32_t d = faxNowMs() - c->t4Stamp;
    // When T4 itself ran out, the elapsed time is no reply time and must not raise t4Longest.
    bool expiry = c->lastEvent == FAX_EV_TIMER + FAX_T4;
    if (d > c->t4Longest && !expiry) {
        c->t4Longest = d;
        c->t4Valid = 2;
    }
    if (c->T4_TIMER_MODE == 2)
        faxEventToHost(c, 0, 18, int(d));
    FaxTimer &t4 = c->timers[FAX_T4];
    if (!t4.adaptive)
        return; // the measurement stays open until T4 is armed again
    int i = 3 - int(c->retriesLeft);
    if (i < 0)
        i = 0;
    // The first attempt teaches nothing. On a retry with a first wait of 3400, a measured 2000
    // leaves the second at 3400, 4000 makes it 4500, and 5000 is capped at 5120 off T.38.
    if (i >= 1) {
        if (d + 500 < t4.duration[0]) {
            t4.duration[1] = t4.duration[0];
        } else {
            uint32_t limit = over_t38(c) ? 6000 : 5120;
            t4.duration[1] = d + 500 < limit ? d + 500 : limit;
        }
        if (t4.duration[0] < d)
            faxSendDebug(c, "AdaptedT4 %d %d", int(t4.duration[0]), int(d));
    }
    if (c->DEBUG_CONTROL & 1)
        faxSendDebug(c, "AdaptedT4 timer #%d Value %d Duration %d", i, int(t4.duration[i > 2 ? 2 : i]), int(d));
    // Closing the measurement makes further calls return early until T4 is armed again.
    c->t4Open = 0;
}

void faxSetAdaptiveT2Timer(FaxChannel *c) { faxSetTimer(FAX_T2, c->timers[FAX_T2].duration[0], c); }

int faxSetupEchoDelay(FaxChannel *c)
{
    faxSetTimer(FAX_TSHORT, c->transport == FAX_TRANSPORT_RTP && (c->modemFlags & MF_V34) ? 120 : 200, c);
    faxChangeState(61, c);
    return 1;
}

// ---- IAF -----------------------------------------------------------------------------------

int IAF_Allowed(FaxChannel *c)
{
    return c->transport == FAX_TRANSPORT_T38 && c->media.iface && GNI_Config(&c->media, 10, nullptr) > 0 &&
           c->IAF_ENABLE && c->ECM_ENABLE;
}

uint32_t IAF_MaxSpeed(FaxChannel *c)
{
    // The clamped value is written back to the channel, so a setting of 0 becomes 14400 for later
    // readers as well.
    if (c->IAF_MAX_BIT_RATE > 2400000)
        c->IAF_MAX_BIT_RATE = 2400000;
    if (c->IAF_MAX_BIT_RATE < 14400)
        c->IAF_MAX_BIT_RATE = 14400;
    return c->IAF_MAX_BIT_RATE;
}

uint32_t IAF_GetSpeed(FaxChannel *c)
{
    uint32_t v = 0;
    if (c->media.iface)
        GNI_Config(&c->media, 27, &v);
    // Replaces whatever iafSpeed held, including a step taken by IAF_DropSpeed; without a media
    // interface it becomes 0.
    c->iafSpeed = v;
    return v;
}

int IAF_DropSpeed(FaxChannel *c)
{
    static const uint32_t kLadder[8] = {14400, 33600, 75000, 150000, 300000, 600000, 1200000, 2400000};
    uint32_t s = c->iafSpeed;
    if (s <= 14400)
        return 0;
    if (s > 2400000) {
        c->iafSpeed = 2400000;
        return 1;
    }
    // Takes the highest step strictly below the current speed: 100000 drops to 75000, and 33600 to
    // 14400. Speeds of 14400 or less have already returned 0, so a step is always found.
    for (int i = 7; i >= 0; i--)
        if (kLadder[i] < s) {
            c->iafSpeed = kLadder[i];
            break;
        }
    return 1;
}

void IAF_EnterIAFMode(FaxChannel *c)
{
    faxSendDebug(c, "Entering IAF mode");
    if (c->media.iface)
        GNI_Config(&c->media, 28, &c->iafMode);
}

void IAF_ExitIAFMode(FaxChannel *c)
{
    c->iafMode = 0;
    // With the enable cleared, IAF_Allowed refuses IAF from here on.
    c->IAF_ENABLE = 0;
    faxSendDebug(c, "Exiting IAF mode");
    if (c->media.iface)
        GNI_Config(&c->media, 28, &c->iafMode);
}

uint32_t IAF_SetSpeed(FaxChannel *c)
{
    uint32_t s = IAF_GetSpeed(c);
    // IAF is left when it brings no gain: at 14400 or less, or up to 33600 when V.34 is on.
    // Otherwise the result is in hundreds, so 75000 returns 750.
    if (s == 0 || s <= 14400 || (s <= 33600 && (c->modemFlags & MF_V34))) {
        IAF_ExitIAFMode(c);
        return 0;
    }
    return s / 100;
}

uint8_t IAF_GetIAFMode(FaxChannel *c)
{
    uint8_t m = 0;
    if (c->media.iface)
        GNI_Config(&c->media, 29, &m);
    return m;
}

} // extern "C"
