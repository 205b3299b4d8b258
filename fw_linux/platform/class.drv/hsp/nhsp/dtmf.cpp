/*
 * Detects keypad tone pairs in blocks of up to 40 samples. Two calls out of three just store their
 * block; the third analyses 120 new samples together with 26 kept from before. The analysis halves
 * the sample rate, measures power at eight frequencies, tests level, separation and balance, and
 * then asks for the same digit over several analyses. digitState, currentClass and history carry
 * the decision from one analysis to the next, so each channel needs its own QzxDD.
 */
#include "dtmf.h"

#include <cmath>
#include <cstring>

#include "fwutil.h"

namespace nhsp {

namespace {

// One half of a symmetric 20-tap low-pass filter. The ten values sum to 32760, and used twice they
// give 65520, close to unity gain after the shift by 16.
const int16_t DcmtCoef[10] = {102, 800, -398, -1512, 1066, 2950, -2712, -6064, 8570, 29958};
const int32_t InInTable[8] = {1, 2, 3, 4, 6, 8, 9, 10};
const int32_t InOutTable[8] = {2604, 4096, 5208, 5952, 6076, 6324, 6448, 6572};
const int32_t TwistHtoLTable[8] = {0, 12458, 9896, 7006, 4960, 3129, 1568, 496};
const int32_t TwistLtoHTable[8] = {0, 7005, 4860, 3940, 2789, 1760, 990, 496};
// By 4 × column + row: 0x8000 | the digit code.
const uint16_t DtmfConvTable[16] = {0x8001, 0x8004, 0x8007, 0x800B, 0x8002, 0x8005, 0x8008, 0x800A,
                                    0x8003, 0x8006, 0x8009, 0x800C, 0x800D, 0x800E, 0x800F, 0x8000};
// Classes from 240 upwards mean no digit, with the failed test added. Digit classes have bit 15
// set and are negative as int16_t, so the sign of digitState tells whether a digit is confirmed.
constexpr int16_t kNoClass = 240;

struct DtmfTable {
    int16_t row[8][128]; // 64 sines, then 64 cosines
    DtmfTable()
    {
        const double pi = 3.14159265358979323846;
        const int f[8] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
        for (int r = 0; r < 8; r++)
            for (int l = 0; l < 64; l++) {
                double a = 2 * pi * f[r] * l / 4000;
                // The cap is needed where the sine or cosine is 1, because 32768 does not fit in
                // int16_t.
                row[r][l] = int16_t(std::min(32767.0, std::nearbyint(32768 * std::sin(a))));
                row[r][64 + l] = int16_t(std::min(32767.0, std::nearbyint(32768 * std::cos(a))));
            }
    }
};
const DtmfTable &table()
{
    static const DtmfTable t;
    return t;
}

inline int16_t wrap16(int64_t v) { return int16_t(uint16_t(uint64_t(v))); }

// v · 2^s, or v / 2^-s for a negative s.
inline int64_t shift_by(int64_t v, int s) { return s >= 0 ? v * (int64_t(1) << s) : v >> -s; }

// The largest of four, the lower index on equal values; that entry is
// cleared and the second largest returned too.
void search_max(int32_t v[4], int32_t *first, int *index, int32_t *second)
{
    int best = 0;
    for (int i = 1; i < 4; i++)
        if (v[i] > v[best])
            best = i;
    *first = v[best];
    *index = best;
    // On a tie the second value equals the first, which fails any separation ratio above 1.
    v[best] = 0;
    int32_t m = v[0];
    for (int i = 1; i < 4; i++)
        if (v[i] > m)
            m = v[i];
    *second = m;
}

} // namespace

QzxDD *qzxDDnew()
{
    // Builds the shared table now rather than during the first analysis.
    table();
    void *b = getMemoryBlock(sizeof(QzxDD));
    if (!b)
        return nullptr;
    QzxDD *dd = static_cast<QzxDD *>(b);
    memset(dd, 0, sizeof *dd);
    qzxDDinitMedia(dd, 1);
    return dd;
}

void qzxDDinitMedia(QzxDD *dd, int full)
{
    if (full) {
        dd->idleWord = DD_IDLE_WORD;
        dd->playWord = DD_PLAY_WORD;
        dd->inputShift = 1;
    }
    dd->toneOn = 0;
    dd->phase = 0;
    // mode returns to 0 on every init, full or not, so it has to be set again afterwards.
    dd->mode = 0;
    dd->energy = 0;
    dd->digitState = 0;
    dd->currentClass = 0;
    dd->history[0] = dd->history[1] = 0;
    memset(dd->overlap, 0, sizeof dd->overlap);
}

int qzxDDsetConfig(QzxDD *dd, unsigned type, const void *value)
{
    if (!value)
        return 1;
    uint16_t v = *static_cast<const uint16_t *>(value);
    switch (type) {
    case 0: dd->mode = int16_t(v); return 0;
    case 1: dd->inputShift = int16_t(v); return 0;
    case 2: dd->playWord = v; return 0;
    case 3: dd->idleWord = v; return 0;
    default: return 1;
    }
}

int qzxDDgetConfig(QzxDD *, unsigned, void *) { return 1; }

uint16_t qzxDDdetectDtmf(QzxDD *dd, const int16_t *x, int n)
{
    // Three blocks of 40 behind the overlap end at 146, the end of the window read below.
    if (n > 40)
        n = 40;
    // 1. Fill the thirds of the window behind the 26 overlap samples.
    memcpy(dd->buffer + 26 + 40 * dd->phase, x, sizeof(int16_t) * size_t(n));
    if (dd->phase < 2) {
        dd->phase++;
        return DD_NOTHING;
    }
    dd->phase = 0;
    uint16_t result = DD_NOTHING;
    int16_t *buf = dd->buffer;
    // The word packs the limits: bits 15 to 13 separation, 12 to 10 share of total energy, 9 to 7
    // and 6 to 4 the two balance limits, bit 3 an extra analysis of tolerance, bits 2 to 0
    // persistence.
    const uint16_t W = dd->mode == 1 ? dd->playWord : dd->idleWord;

    // 2. Energy of the new samples.
    int64_t S = 0;
    for (int i = 26; i < 146; i++) {
        buf[i] = int16_t(uint16_t(uint32_t(uint16_t(buf[i])) << (dd->inputShift & 15)));
        S += (int64_t(buf[i]) * buf[i]) >> 6;
    }
    // 4369 / 65536 is about 1/15, which raises the sum over 120 samples to what 128 would give.
    int64_t folded = S + ((S >> 16) & 0xFFFF) * 4369;
    dd->previousEnergy = dd->energy;
    dd->energy = wrap16(folded >> 16);

    // 3. The gate: too little energy over two analyses ends any digit.
    if ((int64_t(dd->previousEnergy) * 65536 + folded) / 2 <= 16384) {
        dd->digitState = 0;
    } else {
        // 4. Overlap.
        memcpy(buf, dd->overlap, sizeof dd->overlap);
        // The old overlap must be copied in before it is replaced, and the new one saved before
        // decimation writes over the window.
        memcpy(dd->overlap, buf + 120, sizeof dd->overlap);
        // 5. Decimation to 4000 samples a second, written over the start.
        for (int j = 0; j < 64; j++) {
            int64_t acc = 32768;
            for (int k = 0; k < 10; k++)
                acc += (int64_t(buf[2 * j + k]) + buf[2 * j + 19 - k]) * DcmtCoef[k];
            // Writing in place works because output j is never ahead of the next input, 2j + 2.
            // The last output reads up to sample 145.
            buf[j] = wrap16(acc >> 16);
        }
        // 6. Correlation with the eight frequencies.
        const DtmfTable &t = table();
        uint32_t P[8];
        // Starts at 1 because __builtin_clz is undefined for 0.
        uint32_t largest = 1;
        for (int r = 0; r < 8; r++) {
            int64_t a = 8192, b = 8192;
            for (int l = 0; l < 64; l++) {
                a += int64_t(buf[l]) * t.row[r][l];
                b += int64_t(buf[l]) * t.row[r][64 + l];
            }
            int32_t A = wrap16(a >> 20), B = wrap16(b >> 20);
            // Sine and cosine parts squared and added give a power that does not depend on phase.
            // The sum can reach 2^31, hence the unsigned type.
            P[r] = uint32_t(A * A) + uint32_t(B * B);
            if (P[r] > largest)
                largest = P[r];
        }
        // 7. Normalisation.
        int top = 31 - __builtin_clz(largest);
        // Scales the strongest power to between 2^14 and 2^15, with the gain capped for weak
        // signals: a largest value of 2^24 gives s = 6 and 256 * 64 = 16384.
        int s = 30 - top < 8 ? 30 - top : 8;
        int32_t N[8];
        for (int r = 0; r < 8; r++)
            N[r] = int32_t(shift_by(int64_t(P[r] >> 16), s));
        // U carries the same scale, so for s of 0 or more the level tests below require a power of
        // at least 65536 whatever the gain.
        int32_t U = s >= 0 ? int32_t(1) << s : 0;
        // 8. Peaks of the rows and of the columns.
        int32_t R1, R2, C1, C2;
        int row, col;
        search_max(N, &R1, &row, &R2);
        search_max(N + 4, &C1, &col, &C2);
        // 9. History.
        for (int i = 4; i > 0; i--)
            dd->history[i] = dd->history[i - 1];
        dd->history[0] = dd->currentClass;
        dd->currentClass = kNoClass;

        const int64_t a = InInTable[(W >> 13) & 7];
        const int64_t b = InOutTable[(W >> 10) & 7];
        const int64_t reverse = TwistHtoLTable[(W >> 7) & 7];
        const int64_t forward = TwistLtoHTable[(W >> 4) & 7];
        bool toEnd = false; // the analysis ends at step 12
        int failed = 0;
        if (!(2 * int64_t(R1) >= U))
            failed = 1;
        else if (!(2 * int64_t(C1) >= U))
            failed = 2;
        else if (!(R1 > a * R2))
            failed = 3;
        else if (!(C1 >= a * C2))
            failed = 4;
        else if (R1 < C1 ? !(int64_t(R1) * 65536 >= 2 * reverse * C1) : !(int64_t(C1) * 65536 >= 2 * forward * R1))
            failed = 5;
        if (failed) {
            dd->currentClass = int16_t(kNoClass + failed);
        } else {
            // Row 1 and column 2 give index 9, so 0x8006, which is returned as 6.
            const int16_t D = int16_t(DtmfConvTable[4 * col + row]);
            dd->currentClass = D;
            if (dd->digitState >= 0) {
                // Shifting by 15 - s takes the normalisation out again, so tone power compares
                // with the absolute energy of two analyses.
                int64_t lhs = shift_by(int64_t(R1) + C1, 15 - s);
                int64_t rhs = 2 * b * (int64_t(dd->energy) + dd->previousEnergy);
                if (!(lhs > rhs)) {
                    if (dd->mode == 1)
                        toEnd = true;
                    else
                        dd->currentClass = int16_t(kNoClass + 6);
                } else {
                    // 7. Persistence over the newest (W & 7) + 1 analyses; more
                    // than the five kept never confirm.
                    int need = (W & 7) + 1;
                    bool all = need <= 5;
                    // The current class is not in history yet, so need = 2 takes three equal
                    // analyses in a row.
                    for (int i = 0; all && i < need; i++)
                        if (dd->history[i] != D)
                            all = false;
                    if (all) {
                        // The negative value keeps the block above from running again, so a held
                        // key is returned once.
                        dd->digitState = D;
                        dd->toneOn = 1;
                        dd->detectionEnergy = dd->energy;
                        result = uint16_t(D & 15);
                    }
                    toEnd = true;
                }
            }
        }
        // 11. A confirmed digit survives while it is still classified.
        if (!toEnd && dd->digitState < 0) {
            int16_t d = dd->digitState;
            // One analysis of another class is forgiven, or two with bit 3 set. After that the
            // state turns positive and a new digit can be confirmed.
            bool kept = dd->currentClass == d || dd->history[0] == d || (((W >> 3) & 1) && dd->history[1] == d);
            if (!kept)
                dd->digitState = kNoClass;
        }
    }
    // 12. The end of the tone: a quarter of the energy it was confirmed at.
    if (dd->toneOn && 4 * int32_t(dd->energy) < dd->detectionEnergy) {
        dd->toneOn = 0;
        dd->detectionEnergy = 0;
        result = DD_TONE_END;
    }
    return result;
}

} // namespace nhsp
