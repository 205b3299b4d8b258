/*
 * Works on short blocks of 16-bit samples: scales them, shapes and compresses them, measures their
 * level, tells silence from sound, and synthesises tones. State between calls lives in a
 * zero-filled record per block kind, changed without locking, so one record must not be driven
 * from two threads at once. The create functions return null when memory runs out, and the
 * processing functions don't check for that. Much of the arithmetic is fixed point, with 32767
 * standing for nearly 1.0 and results cut to 16 bits by wrapping instead of saturating.
 */
#include "blocks.h"

#include <cmath>
#include <cstring>

#include "fwutil.h"

namespace nhsp {

namespace {

template <typename T> T *new_block()
{
    void *b = getMemoryBlock(sizeof(T));
    if (!b)
        return nullptr;
    // The power analyzer and tone generator get no further setup, so their empty history and idle
    // state come from this fill.
    memset(b, 0, sizeof(T));
    return static_cast<T *>(b);
}

// Going through unsigned keeps just the low 16 bits: 40000 becomes -25536.
inline int16_t wrap16(int64_t v) { return int16_t(uint16_t(uint64_t(v))); }

// v · 2^(g-1): a left shift for g ≥ 1, an arithmetic right shift below.
inline int32_t scale_exp(int32_t v, int g)
{
    if (g >= 1)
        return int32_t(uint32_t(v) << (g - 1));
    return v >> (1 - g);
}

// Widens before negating, so -32768 gives 32768, which 16 bits could not hold.
inline int32_t magnitude(int16_t x) { return x < 0 ? -int32_t(x) : int32_t(x); }

// The shift divides by 32 whatever n is; 40 samples of magnitude 1000 give 40000 >> 5 = 1250, or
// 1.25 times the mean.
int32_t block_level(const int16_t *x, int n)
{
    int32_t sum = 0;
    for (int i = 0; i < n; i++)
        sum += magnitude(x[i]);
    return sum >> 5;
}

// The quarter-wave sine of the generator.
struct SineTable {
    // Entry 128 is the peak itself, needed because the mirrored read in sine() reaches it.
    int16_t v[129];
    SineTable()
    {
        const double pi = 3.14159265358979323846;
        for (int i = 0; i < 128; i++)
            v[i] = int16_t(std::floor(32767.0 * std::sin(pi * i / 256)));
        v[128] = 32766;
    }
};
const SineTable &stable()
{
    static const SineTable t;
    return t;
}

// A full turn is 65536. Bit 15 picks the negative half and bit 14 the falling quarter, which is
// read backwards: p = 0x6000 gives v = 192 and reads entry 64.
inline int32_t sine(uint32_t p)
{
    const SineTable &t = stable();
    unsigned v = (p >> 7) & 0xFF;
    int32_t s = (p & 0x4000) ? t.v[256 - v] : t.v[v];
    return (p & 0x8000) ? -s : s;
}

void getMfToneData(QzxTG *tg, int16_t *out, int n)
{
    for (int i = 0; i < n; i++) {
        tg->phase1 = (tg->phase1 + tg->increment1) & 0xFFFF;
        tg->phase2 = (tg->phase2 + tg->increment2) & 0xFFFF;
        // Doubling and dropping 16 bits divides the product by 32768, so amplitude 16384 peaks at
        // 16383. The two tones are summed with wrapping, so their amplitudes together should not
        // exceed 32767.
        int64_t a = (2 * int64_t(tg->amplitude1) * sine(tg->phase1)) >> 16;
        int64_t b = (2 * int64_t(tg->amplitude2) * sine(tg->phase2)) >> 16;
        out[i] = wrap16(a + b);
    }
}

void getAnsamToneData(QzxTG *tg, int16_t *out, int n)
{
    const double pi = 3.14159265358979323846;
    const float fpi = 3.14159265f;
    for (int k = 0; k < n; k++) {
        int32_t i = tg->index++;
        // Flips the carrier by half a turn every 3600 samples, 450 ms at 8000 Hz. Index 0 flips
        // too, so a new tone starts in the phase opposite to the one last used.
        if (i % 3600 == 0)
            tg->ansamOffset = tg->ansamOffset == 0.0f ? fpi : 0.0f;
        double s = 1783.679 * std::sin(2 * pi * 2100 * i / 8000 + double(tg->ansamOffset)) *
                   (1 - 0.2 * std::sin(2 * pi * 15 * i / 8000));
        out[k] = int16_t(s);
    }
}

// A kind without a producer plays silence for its duration.
void getSilence(QzxTG *, int16_t *out, int n) { memset(out, 0, sizeof(int16_t) * size_t(n)); }

typedef void (*ToneProducer)(QzxTG *, int16_t *, int);
// Indexed by tone kind, so the order must match TG_DUAL and TG_ANSAM.
const ToneProducer gGetToneData[2] = {getMfToneData, getAnsamToneData};

} // namespace

// ---- gain controller ----------------------------------------------------------------

QzxGC *qzxGCnew()
{
    QzxGC *gc = new_block<QzxGC>();
    if (gc)
        qzxGCinit(gc);
    return gc;
}
void qzxGCinit(QzxGC *gc) { gc->g = 1; }
void qzxGCmodifyGain(QzxGC *gc, int16_t *x, int n)
{
    for (int i = 0; i < n; i++)
        x[i] = wrap16(scale_exp(x[i], gc->g));
}
int qzxGCsetConfig(QzxGC *gc, unsigned type, const void *value)
{
    if (type != 0 || !value)
        return 1;
    gc->g = *static_cast<const int16_t *>(value);
    return 0;
}
int qzxGCgetConfig(QzxGC *gc, unsigned type, void *value)
{
    if (type != 0 || !value)
        return 1;
    *static_cast<int16_t *>(value) = gc->g;
    return 0;
}

// ---- CDM controller -----------------------------------------------------------------

QzxCDMC *qzxCDMCnew()
{
    QzxCDMC *c = new_block<QzxCDMC>();
    if (c)
        qzxCDMCinit(c);
    return c;
}
void qzxCDMCinit(QzxCDMC *c)
{
    *c = QzxCDMC{1, 0, 0, 32767, 0, 1, 18000, -9, 2000, 4912, 32767, 6553, -14751, 32767, 0};
}
// One-pole filter y = b·x + a·y, in units of 1/32768. The initial a of about -0.45 weakens low
// frequencies and lifts high ones: from rest, two samples of 1000 give 999, then 550. The last
// output is kept in the record so that the filter runs on across blocks.
void qzxCDMCctrlFreqPreemph(QzxCDMC *c, int16_t *x, int n)
{
    for (int i = 0; i < n; i++) {
        // 32-bit products and sum, wrapping as the filter's registers do.
        uint32_t acc = uint32_t(uint64_t(2 * int64_t(x[i]) * c->b)) + uint32_t(uint64_t(2 * int64_t(c->a) * c->y));
        int16_t y = wrap16(int32_t(acc) >> 16);
        x[i] = y;
        c->y = y;
    }
}
void qzxCDMCctrlDynRng(QzxCDMC *c, int16_t *x, int n)
{
    int32_t sum = 0;
    for (int i = 0; i < n; i++)
        sum += magnitude(x[i]);
    c->level = wrap16(scale_exp(sum >> 5, c->g));
    // Keeps about 70% of the old level and takes 30% of the new one, so the gain does not chase
    // single blocks.
    c->smoothed = wrap16((2 * int64_t(c->smoothed) * 22936 + 2 * int64_t(c->level) * 9830) >> 16);
    int16_t target;
    if (c->smoothed <= c->lowKnee)
        target = c->lowGain;
    else if (c->smoothed >= c->highKnee)
        target = c->highGain;
    else
        target = wrap16(int64_t(c->slope) * c->smoothed + c->offset + (c->knees > 0 ? 32767 * int64_t(c->knees) : 0));
    // 819/32768 is about 1/40, so the gain reaches its target over a 40-sample block. Going from
    // 32767 to 6553 gives a step of -656 and ends at 6527.
    c->step = wrap16((int64_t(wrap16(int32_t(c->gain) - target)) * -819) >> 15);
    for (int i = 0; i < n; i++) {
        // The gain is applied before it is stepped, so a block starts at the gain the previous one
        // ended with and has no jump.
        x[i] = wrap16((2 * int64_t(x[i]) * c->gain) >> 16);
        c->gain = wrap16(int32_t(c->gain) + c->step);
    }
}
int qzxCDMCsetConfig(QzxCDMC *c, unsigned type, const void *value)
{
    if (!value)
        return 1;
    // Type 1 reads two 16-bit values, so the caller must pass a pair.
    const int16_t *v = static_cast<const int16_t *>(value);
    if (type == 0) {
        c->g = v[0];
        return 0;
    }
    if (type == 1) {
        c->a = v[0];
        c->b = v[1];
        return 0;
    }
    return 1;
}
int qzxCDMCgetConfig(QzxCDMC *c, unsigned type, void *value)
{
    if (type != 0 || !value)
        return 1;
    *static_cast<int16_t *>(value) = c->g;
    return 0;
}

// ---- power analyzer -----------------------------------------------------------------

QzxPA *qzxPAnew() { return new_block<QzxPA>(); }

namespace {
// Both power functions shift the history, so call just one of them, once per block; otherwise a
// block is counted twice. Sums start low until the history has filled.
void pa_shift(QzxPA *pa, const int16_t *x, int n)
{
    pa->before = pa->previous;
    pa->previous = pa->newest;
    pa->newest = wrap16(block_level(x, n));
}
} // namespace

int32_t qzxPAgetFdxPower(QzxPA *pa, const int16_t *x, int n)
{
    pa_shift(pa, x, n);
    pa->last = int32_t(pa->newest) + pa->previous;
    return pa->last;
}
int32_t qzxPAgetSplxPower(QzxPA *pa, const int16_t *x, int n)
{
    pa_shift(pa, x, n);
    pa->last = int32_t(pa->newest) + pa->previous + pa->before;
    return pa->last;
}

// ---- silence controller -------------------------------------------------------------

QzxSC *qzxSCnew()
{
    QzxSC *sc = new_block<QzxSC>();
    if (sc)
        qzxSCinit(sc, 1);
    return sc;
}
void qzxSCinit(QzxSC *sc, int full)
{
    sc->energyThreshold = 200;
    sc->activityThreshold = 40;
    sc->hangover = sc->soundEnd = sc->energy = sc->activity = sc->startup = 0;
    sc->state = SC_STARTUP;
    sc->energyAverage = 100;
    sc->activityAverage = 20;
    // Any other value of full keeps the configured block counts while the detector restarts.
    if (full == 1) {
        sc->initialPlay = 100;
        sc->soundStop = 200;
    }
}
int qzxSCdetectSilence(QzxSC *sc, const int16_t *x, int n)
{
    int32_t energy = 0, activity = 0;
    bool rising = false;
    for (int i = 0; i + 1 < n; i++) {
        int32_t d = int32_t(x[i + 1]) - x[i];
        // Each difference is shifted on its own, so steps smaller than 8 add nothing. Activity
        // counts entries to and exits from runs rising by more than 9: samples 0, 20, 40, 30 give
        // energy 5 and activity 2.
        energy += (d < 0 ? -d : d) >> 3;
        bool p = d > 9;
        if (p != rising)
            activity++;
        rising = p;
    }
    sc->energy = wrap16(energy);
    sc->activity = activity;
    switch (sc->state) {
    case SC_STARTUP:
        // With initialPlay at 100, the 101st block changes state but still reports no silence.
        if (++sc->startup > sc->initialPlay) {
            sc->startup = 0;
            sc->state = SC_SILENCE;
        }
        return 0;
    case SC_SILENCE:
        if (sc->energy > sc->energyThreshold || sc->activity > sc->activityThreshold)
            sc->hangover++;
        else
            sc->hangover /= 2;
        // The thresholds follow the background only while no loud block is pending, so the onset
        // of sound does not raise them. An average of 100 and an energy of 160 give 104, then a
        // threshold of 176.
        if (sc->hangover == 0) {
            sc->energyAverage += (sc->energy >> 4) - (sc->energyAverage >> 4);
            sc->activityAverage += (sc->activity >> 5) - (sc->activityAverage >> 5);
            sc->energyThreshold = sc->energyAverage + (sc->energyAverage >> 1) + 20;
            sc->activityThreshold = 2 * sc->activityAverage + 2;
        }
        // Takes two loud blocks in a row, since a quiet one halves 1 to 0. The block that
        // completes the change still returns 1.
        if (sc->hangover > 1) {
            sc->state = SC_SOUND;
            sc->hangover = 0;
        }
        return 1;
    default:
        // Only energy counts here, against the threshold frozen when sound began. A loud block
        // halves the quiet count instead of clearing it, so 150 falls to 75.
        if (sc->energy < sc->energyThreshold)
            sc->soundEnd++;
        else
            sc->soundEnd /= 2;
        if (sc->soundEnd >= sc->soundStop) {
            sc->state = SC_SILENCE;
            sc->soundEnd = 0;
        }
        return 0;
    }
}
int qzxSCsetConfig(QzxSC *sc, unsigned type, const void *value)
{
    if (!value)
        return 1;
    // Values are 32 bits wide here, unlike the 16-bit ones of the gain and CDM controllers.
    int32_t v = *static_cast<const int32_t *>(value);
    switch (type) {
    case 0: sc->soundStop = v; return 0;
    case 1: sc->initialPlay = v; return 0;
    case 2: sc->timeout = v; return 0;
    default: return 1;
    }
}
int qzxSCgetConfig(QzxSC *sc, unsigned type, void *value)
{
    if (type != 2 || !value)
        return 1;
    *static_cast<int32_t *>(value) = sc->timeout;
    return 0;
}

// ---- tone generator -----------------------------------------------------------------

QzxTG *qzxTGnew()
{
    // Builds the sine table now, so the first tone block does not have to.
    stable();
    return new_block<QzxTG>();
}
void qzxTGinit(QzxTG *tg)
{
    // Keeping the offset across the clear lets the phase reversals go on alternating from one tone
    // to the next.
    float keep = tg->ansamOffset;
    memset(tg, 0, sizeof *tg);
    tg->ansamOffset = keep;
}
// While a tone is running, new amplitudes, kind and duration apply from the next block, but new
// frequencies wait until a tone starts from state 0.
void qzxTGsetConfig(QzxTG *tg, const TgToneParams *p)
{
    tg->frequency1 = p->frequency1;
    tg->amplitude1 = p->amplitude1;
    tg->frequency2 = p->frequency2;
    tg->amplitude2 = p->amplitude2;
    tg->kind = p->kind;
    tg->remaining = p->duration;
}
uint32_t qzxTGincrement(int32_t frequency)
{
    double f = frequency * 0.064;
    double whole = std::floor(f);
    // For 697 Hz, f is 44.608, giving 5632 + 77 = 5709.
    return uint32_t(int64_t(128 * whole) + int64_t(128 * (f - whole)));
}
int32_t qzxTGgenerateTone(QzxTG *tg, int16_t *out, int n)
{
    if (tg->state == 0) {
        tg->increment1 = qzxTGincrement(tg->frequency1);
        tg->increment2 = qzxTGincrement(tg->frequency2);
        tg->phase1 = tg->phase2 = 0;
        tg->index = 0;
        tg->state = 1;
    }
    if (tg->kind == TG_DUAL || tg->kind == TG_ANSAM)
        gGetToneData[tg->kind](tg, out, n);
    else
        getSilence(tg, out, n);
    // A full n samples are written even when fewer remain, so the result can go negative: a
    // duration of 100 in blocks of 40 returns 60, 20, -20. At zero or below, the next call starts
    // again from phase 0.
    tg->remaining -= n;
    if (tg->remaining <= 0) {
        tg->state = 0;
        tg->index = 0;
    }
    return tg->remaining;
}

} // namespace nhsp
