// Raw tone sampling: the signal detector's raw reporting modes (mode 3
// START with PCPM_MODE 4, automatic, or 3, plain), its per-sample reports
// (blips, 15 ms each), their decoding into filter frequencies, the
// tracking of sound and silence segments, and the histograms and peak
// finding that the tone learner and the test runs read.
//
// A blip names one or two filter slots of the installed table: bit 15 two
// slots (bits 0-3 and 4-7, the reason code in bits 12-14), bit 11 one
// slot (bits 0-3, the reason code in bits 8-10).
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tovk_pkt.h"
#include "tovk_voice_vocab.h"
#include "tt_state.h"

namespace pyrn::pcpm {

namespace {

constexpr int kSampleMs = 15;
constexpr int kStartFailed = 768;
constexpr int kSampleFailed = 12;
constexpr int kFinalReport = 239;
// SIGNAL_DETECTION events of other kinds passed over per sample wait, at most.
constexpr int kMaxForeignEvents = 64;

void *val(uint32_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }

args_packet sig_det(uint32_t verb, uint32_t mode)
{
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_FAC_SIG_DET;
    pa.verb = verb;
    pa.specifier = mode;
    pa.timeout = 0xFFFFFFFFu;
    pa.no_hangup = 1;
    pa.incoming_flag = 2;
    return pa;
}

bool wait_event(LINE_STRUCT *line, uint32_t event, args_packet *w, unsigned char *buf, size_t size)
{
    *w = sig_det(TOVK_VERB_EVENT, event);
    w->pkt_buf = buf;
    w->pkt_len = uint32_t(size);
    return TovkIntWaitCmd(line, w) == 1;
}

int start_raw(LINE_STRUCT *line, int table_number, uint32_t pcpm_mode)
{
    args_packet pa = sig_det(TOVK_VERB_START, SIGDET_MODE_CALL_PROGRESS_DETECT);
    if (!(TovkIntFormSendCmd(line, &pa, int(SIGDET_TAG_CP_DETECTION_TYPE), int(TOVK_TYPE_BYTE), 0, val(0),
                             int(SIGDET_TAG_CP_DETECT_ORIG_ANSWER), int(TOVK_TYPE_BYTE), 0, val(0),
                             int(SIGDET_TAG_PCPM_MODE), int(TOVK_TYPE_SHORT), 0, val(pcpm_mode),
                             int(SIGDET_TAG_PCPM_TABLE_NUM), int(TOVK_TYPE_BYTE), 0,
                             val(uint32_t(table_number) & 0xFF), 0) &
          TOVK_SEND_SENT) ||
        pa.res.status != ZQ_STATUS_OK)
        return kStartFailed;
    unsigned char buf[TOVK_PKT_MAX_SIZE];
    args_packet w;
    return wait_event(line, SIGDET_EV_CP_DETECTION_STARTED, &w, buf, sizeof(buf)) ? 0 : kStartFailed;
}

// Reads a PCPM_DSP_FREQ_BUFFER: five blips, then the word whose bit
// 12 - i is blip i's wide-band flag. False when it holds fewer words.
bool freq_buffer(args_packet &w, RawSample out[5])
{
    if (w.tag_data_ptr == nullptr || w.tag_data_len < 12)
        return false;
    const unsigned char *p = w.tag_data_ptr;
    const uint16_t flags = uint16_t(p[10] | p[11] << 8);
    for (int i = 0; i < 5; ++i) {
        out[i].blip = uint16_t(p[2 * i] | p[2 * i + 1] << 8);
        out[i].wideband = uint16_t((flags >> (12 - i)) & 1);
    }
    return true;
}

// Waits for the next report of the raw mode: 1 samples (five in out),
// 2 the final report (value and second value), 0 a failed wait.
int next_report(LINE_STRUCT *line, bool plain, RawSample out[5], uint8_t *value, uint8_t *second)
{
    unsigned char buf[TOVK_PKT_MAX_SIZE];
    for (int tries = 0; tries < kMaxForeignEvents; ++tries) {
        args_packet w;
        if (!wait_event(line, SIGDET_EV_SIGNAL_DETECTION, &w, buf, sizeof(buf)))
            return 0;
        if (TovkIntGetTaggedValues(&w) != 1)
            continue;
        if (w.tag_id == SIGDET_TAG_PCPM_DSP_FREQ_BUFFER) {
            if (freq_buffer(w, out))
                return 1;
            continue;
        }
        if (plain && w.tag_id == SIGDET_TAG_PCPM_VALUE) {
            *value = uint8_t(TovkIntParseTaggedValueInt(&w));
            *second = 0;
            if (TovkIntGetTaggedValues(&w) == 1)
                *second = uint8_t(TovkIntParseTaggedValueInt(&w));
            return 2;
        }
    }
    return 0;
}

}  // namespace

int start_pre_raw_auto(LINE_STRUCT *line, int table_number) { return start_raw(line, table_number, 4); }
int start_pre_raw(LINE_STRUCT *line, int table_number) { return start_raw(line, table_number, 3); }

int get_raw_auto_samples(LINE_STRUCT *line, RawAutoBatch *batch)
{
    RawSample s[5];
    uint8_t v, v2;
    std::memset(batch, 0, sizeof(*batch));
    if (next_report(line, false, s, &v, &v2) != 1)
        return kSampleFailed;
    batch->count = 5;
    for (int i = 0; i < 5; ++i) {
        batch->entry[i].blip = s[i].blip;
        batch->entry[i].wideband = s[i].wideband;
    }
    return 0;
}

int get_raw_samples(LINE_STRUCT *line, RawBatch *batch)
{
    RawSample s[5];
    uint8_t v = 0, v2 = 0;
    std::memset(batch, 0, sizeof(*batch));
    const int r = next_report(line, true, s, &v, &v2);
    if (r == 0)
        return kSampleFailed;
    if (r == 2) {
        batch->count = 1;
        batch->entry[0].value = v;
        batch->entry[0].second = v2;
        return kFinalReport;
    }
    batch->count = 5;
    for (int i = 0; i < 5; ++i) {
        batch->entry[i].blip = s[i].blip;
        batch->entry[i].wideband = s[i].wideband;
    }
    return 0;
}

int finish_raw(LINE_STRUCT *line)
{
    args_packet pa = sig_det(TOVK_VERB_FINISH, SIGDET_MODE_CALL_PROGRESS_DETECT);
    if (!(TovkIntSendSimpleCmd(line, &pa) & TOVK_SEND_SENT) || pa.res.status != ZQ_STATUS_OK)
        return kStartFailed;
    unsigned char buf[TOVK_PKT_MAX_SIZE];
    args_packet w;
    return wait_event(line, SIGDET_EV_CP_DETECTION_FINISHED, &w, buf, sizeof(buf)) ? 0 : kStartFailed;
}

// The sampling loops need no other priority on this platform.
void priority_critical() {}
void priority_normal() {}

int32_t decode_blip(RawSample sample, int log_fd, bool binary, LINE_STRUCT *, const PcpmFilter2_s &bank,
                    bool freqs_known, ZV_ToneCallback callback)
{
    Learner &L = state().learn;
    L.Blip = sample.blip;
    L.WideBand = sample.wideband;
    const uint16_t b = sample.blip;
    auto slot_freq = [&bank](unsigned slot) -> uint32_t { return slot < unsigned(kFilters) ? bank.Freq[slot] : 0; };
    const uint32_t a = (b & 0x8800) != 0 ? slot_freq(b & 0xF) : 0;
    const uint32_t c = (b & 0x8000) != 0 ? slot_freq((b >> 4) & 0xF) : 0;
    int low = -1, high = -1;
    if (freqs_known) {
        if (a != 0 && c != 0) {
            low = int(std::min(a, c));
            high = int(std::max(a, c));
        } else {
            low = int(a != 0 ? a : c);
            high = 0;
        }
    }
    if (log_fd != -1) {
        bool ok;
        if (binary) {
            unsigned char rec[6];
            const int16_t l = int16_t(low), h = int16_t(high);
            const uint16_t flags = uint16_t(sample.wideband | 0x8000);
            std::memcpy(rec, &l, 2);
            std::memcpy(rec + 2, &h, 2);
            std::memcpy(rec + 4, &flags, 2);
            ok = ::write(log_fd, rec, sizeof(rec)) == ssize_t(sizeof(rec));
        } else {
            char line_text[48];
            const int n = freqs_known ? std::snprintf(line_text, sizeof(line_text), "%04d %04d %d\n", low, high,
                                                      int(sample.wideband))
                                      : std::snprintf(line_text, sizeof(line_text), "-001 -001 %d\n",
                                                      int(sample.wideband));
            ok = n > 0 && ::write(log_fd, line_text, size_t(n)) == ssize_t(n);
        }
        if (!ok)
            return -1024;
    }
    int stop = 0;
    if (L.LibUsage != 0 && L.NewUserRoutine != nullptr)
        stop = L.NewUserRoutine(low, high, int(sample.wideband), int(sample.blip), 0, 0);
    else if (callback != nullptr)
        stop = callback(low, high, int(sample.wideband));
    if (stop != 0)
        return -1;
    return int32_t(a | c << 16);
}

// One sample of the sound/silence tracker: a segment is recorded only
// when the segment after it has also lasted beyond the spike limit.
void cadence()
{
    Learner &L = state().learn;
    const int wb = L.WideBand & 1;
    if (wb == L.level) {
        ++L.samples;
        return;
    }
    const int d = L.samples * kSampleMs;
    if (L.level == 0 && !L.past) {
        L.samples = 1;  // the first sound: nothing to measure yet
    } else if (!L.past && d < L.spike_ms) {
        ++L.samples;
    } else if (d > L.spike_ms) {
        ++L.ends;
        L.past = true;
        if (L.pending_ms != 0)
            sample_point(L.level == 0 ? &L.on : &L.off, L.pending_ms);
        L.pending_ms = d;
        L.samples = 1;
    } else {
        L.samples = L.pending_ms / kSampleMs + L.samples;
        L.pending_ms = 0;
    }
    L.level = wb;
}

bool histogram_make(Histogram *h, double step, int32_t lower, int32_t upper)
{
    h->step = step;
    h->lower = lower;
    h->upper = upper;
    const size_t n = size_t(double(upper - lower) / step) + 20;
    h->counts = static_cast<int32_t *>(std::calloc(n, sizeof(int32_t)));
    return h->counts != nullptr;
}

void histogram_free(Histogram *h)
{
    std::free(h->counts);
    h->counts = nullptr;
}

void sample_point(Histogram *h, double value)
{
    if (h->counts == nullptr || value <= h->lower || value >= h->upper)
        return;
    const size_t i = size_t(std::floor((value - h->lower) / h->step + 0.5));
    ++h->counts[i];
}

void detected(Histogram *h, uint32_t packed)
{
    if ((packed & 0xFFFF) != 0)
        sample_point(h, packed & 0xFFFF);
    if (packed > 0xFFFF)
        sample_point(h, packed >> 16);
}

// Up to three peaks of a histogram: runs of bins above a threshold no
// wider than max_width (as a share of the bins), holding at least
// min_share of all samples; the mean value and width of each.
int sample_peaks(const Histogram &h, double min_share, double max_width, double peaks[3], double widths[3],
                 bool freqs, int verify)
{
    if (h.counts == nullptr)
        return 0;
    const int n = 1 + int(double(h.upper - h.lower) / h.step);
    long total = 0;
    for (int i = 0; i < n; ++i)
        total += h.counts[i];
    int found = 0, threshold = 0, i = 0;
    while (found < 3) {
        while (i < n && h.counts[i] <= threshold)
            ++i;
        if (i >= n)
            break;
        int j = i;
        for (;;) {
            if (j < n && h.counts[j] > threshold) {
                ++j;
            } else if (j + 1 < n && h.counts[j + 1] > threshold) {
                j += 2;  // a single low bin is bridged
            } else {
                break;
            }
        }
        const double width = double(j - i) / n;
        if (width > max_width) {
            ++threshold;
            continue;
        }
        threshold = 0;
        long count = 0;
        double weighted = 0;
        for (int k = i; k <= j && k < n; ++k) {
            count += h.counts[k];
            weighted += double(h.counts[k]) * (h.lower + k * h.step);
        }
        if (total > 0 && double(count) / double(total) >= min_share) {
            double mean = count != 0 ? weighted / double(count) : 0;
            if (freqs && count <= verify + 1)
                mean = 0;
            peaks[found] = mean;
            widths[found] = width;
            ++found;
        }
        i = j + 1;
    }
    return found;
}

// The tolerance of a time t (16 ms units) whose peak has width w.
int calcu(int t, double w)
{
    const int from_width = int(1 + 10000.0 * w / 2 / 16);
    return std::max(from_width, (13 * t + 50) / 100);
}

}  // namespace pyrn::pcpm
