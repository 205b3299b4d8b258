// The PCPM side of the call-progress machine: the table load and table
// report commands, the DSP's frequency samples (five codes per event) run
// through the board's analysis and turned into call-progress results, and
// the table trace.
#include <cstring>

#include "callprog.h"
#include "cp.h"
#include "fwutil.h"

namespace {

// Moves tone tables between host packets, the board's table store and the DSPs, and feeds DSP
// samples into the board's analysis. A load parses tags into a zeroed landing record, converts its
// times, builds the numbered table and only then programs the channels. A get runs the other way:
// it fetches the table, converts the times back and sends it tag by tag. Sample events are split
// into five codes, and each non-zero analysis result is reported according to the channel's mode
// before that channel's analysis is reset. Sample reports go to the channel's host address, which
// a load sets from its sender.
enum Tag {
    TAG_PCPM_TONE_COUNT = 1282, TAG_PCPM_STRUCTURE_SIZE = 1283, TAG_PCPM_LOAD_TABLE_NUM = 1284,
    TAG_PCPM_TABLE_VERSION = 1285, TAG_PCPM_FREQS = 1320, TAG_PCPM_COEFFS = 1321, TAG_PCPM_TONE = 1322,
    TAG_PCPM_TABLE_NUM = 1324, TAG_PCPM_VALUE = 1325, TAG_PCPM_VALUE_INDEX = 1326, TAG_PCPM_DSP_FREQ_BUFFER = 1327,
};

#define LF(field) int32_t(offsetof(PcpmLanding, field))
// The table is nested inside the landing record, so a field's offset is the table's own offset
// plus the field's offset within it.
#define HF(field) int32_t(offsetof(PcpmLanding, table) + offsetof(PcpmParam2_s, field))

// The tag's value, at most the array's size; the rest of the landing
// buffer stays as it was (zero).
void copy_array(void *to, size_t size, uint8_t *pkt)
{
    PacketSlot *s = PH_Slot(pkt);
    // Limiting the length keeps a long value inside the array: 30 bytes sent for a 20-byte array
    // copy 20, and 6 bytes sent copy 6.
    size_t n = s->valLen < size ? s->valLen : size;
    memcpy(to, pkt + s->valPos, n);
}

// The record is the landing that CP_ParseTableTags hands to the parser. The bytes are stored as
// they come, without the swap the tone rows need, and a short or cut value still counts as
// success.
int sdtPostFreqsSet(void *record, uint8_t *pkt)
{
    PcpmLanding *l = static_cast<PcpmLanding *>(record);
    copy_array(l->table.Frequencies, sizeof l->table.Frequencies, pkt);
    return 0;
}

int sdtPostCoeffsSet(void *record, uint8_t *pkt)
{
    PcpmLanding *l = static_cast<PcpmLanding *>(record);
    copy_array(l->table.Coefficients, sizeof l->table.Coefficients, pkt);
    return 0;
}

// The rows travel with their nine 16-bit words big-endian.
void swap_rows(PcpmToneRow *rows, int count)
{
    for (int i = 0; i < count; i++) {
        // Slot 0 is the row's type; the loop fills slots 1 to 4 from the first segment and 5 to 8
        // from the second. The toneId is not among them and keeps its bytes.
        uint16_t *w[9] = {&rows[i].type};
        for (int s = 0; s < 2; s++) {
            w[1 + 4 * s] = &rows[i].seg[s].freq1;
            w[2 + 4 * s] = &rows[i].seg[s].freq2;
            w[3 + 4 * s] = &rows[i].seg[s].minOn;
            w[4 + 4 * s] = &rows[i].seg[s].maxOn;
        }
        // Swapping is its own inverse, so the same function serves the load and the report: 0x1234
        // becomes 0x3412, and a second pass restores it.
        for (uint16_t *v : w)
            *v = uint16_t(*v >> 8 | *v << 8);
    }
}

int sdtPostTonesSet(void *record, uint8_t *pkt)
{
    PcpmLanding *l = static_cast<PcpmLanding *>(record);
    PcpmToneRow wire[PCPM_TONE_ROWS];
    // Rows beyond the value's length must be zero, because the whole array is copied over the
    // landing's rows below. A second tone tag therefore replaces every row of the first.
    memset(wire, 0, sizeof wire);
    copy_array(wire, sizeof wire, pkt);
    swap_rows(wire, PCPM_TONE_ROWS);
    memcpy(l->table.Tones, wire, sizeof wire);
    return 0;
}

// Most entries name a landing field by offset and width, and both table number tags land in the
// same field. The three arrays have offset -1 and a post function that does the copy instead. The
// tag numbers and type bytes must stay in step with those CP_GiveToneTable writes, or a reported
// table could not be loaded again.
TPI_Entry StartLoadPCPMTable_TPI[] = {
    {TAG_PCPM_LOAD_TABLE_NUM, 0x00, LF(tableNumber), nullptr, nullptr, 1},
    {TAG_PCPM_TABLE_NUM, 0x00, LF(tableNumber), nullptr, nullptr, 1},
    {TAG_PCPM_TONE_COUNT, 0x00, HF(TableSize), nullptr, nullptr, 1},
    {TAG_PCPM_STRUCTURE_SIZE, 0x01, HF(StructureSize), nullptr, nullptr, 2},
    {TAG_PCPM_TABLE_VERSION, 0x01, HF(TableVersion), nullptr, nullptr, 2},
    {1286, 0x41, HF(MaxStartSilence), nullptr, nullptr, 2},
    {1287, 0x41, HF(MaxStartSound), nullptr, nullptr, 2},
    {1288, 0x41, HF(MinSpeech), nullptr, nullptr, 2},
    {1289, 0x41, HF(PcpmDelay), nullptr, nullptr, 2},
    {1290, 0x00, HF(StartSegment), nullptr, nullptr, 1},
    {1291, 0x00, HF(MaxRings), nullptr, nullptr, 1},
    {1292, 0x00, HF(MinCycles), nullptr, nullptr, 1},
    {1293, 0x00, HF(SoundSpike), nullptr, nullptr, 1},
    {1294, 0x00, HF(SoundDropout), nullptr, nullptr, 1},
    {1295, 0x00, HF(PvcSpike), nullptr, nullptr, 1},
    {1296, 0x00, HF(PvcDropout), nullptr, nullptr, 1},
    {1297, 0x00, HF(TermSpike), nullptr, nullptr, 1},
    {1298, 0x00, HF(TermDropout), nullptr, nullptr, 1},
    {1299, 0x00, HF(FrequencyLock), nullptr, nullptr, 1},
    {1300, 0x00, HF(MaxFrequencyShifts), nullptr, nullptr, 1},
    {1301, 0x00, HF(MaxFrequencyDrops), nullptr, nullptr, 1},
    {1302, 0x00, HF(MaxUnmatchedSegments), nullptr, nullptr, 1},
    {1303, 0x00, HF(FrequencyCover), nullptr, nullptr, 1},
    {1304, 0x20, HF(PcpmOptimize), nullptr, nullptr, 1},
    {1305, 0x20, HF(IgnoreFrequencyDeviation), nullptr, nullptr, 1},
    {1306, 0x20, HF(EnableRingbackTracking), nullptr, nullptr, 1},
    {1307, 0x20, HF(EnablePvc), nullptr, nullptr, 1},
    {1308, 0x20, HF(EnableAnswerAnalysis), nullptr, nullptr, 1},
    {1309, 0x41, HF(MaxAnswerAnalysis), nullptr, nullptr, 2},
    {1310, 0x41, HF(MaxAnswerVoice), nullptr, nullptr, 2},
    {1311, 0x41, HF(MaxAnswerSilence), nullptr, nullptr, 2},
    {1312, 0x01, HF(WbEnergy), nullptr, nullptr, 2},
    {1313, 0x41, HF(MaxInitialAnswerSilence), nullptr, nullptr, 2},
    {1314, 0x00, HF(AnswerSpike), nullptr, nullptr, 1},
    {1315, 0x00, HF(AnswerDropout), nullptr, nullptr, 1},
    {1316, 0x01, HF(MinEnergy), nullptr, nullptr, 2},
    {1317, 0x01, HF(Twist), nullptr, nullptr, 2},
    {1318, 0x01, HF(InToOut), nullptr, nullptr, 2},
    {1319, 0x01, HF(InToIn), nullptr, nullptr, 2},
    {TAG_PCPM_FREQS, 0x51, -1, nullptr, sdtPostFreqsSet, 0},
    {TAG_PCPM_COEFFS, 0x05, -1, nullptr, sdtPostCoeffsSet, 0},
    {TAG_PCPM_TONE, 0x00, -1, nullptr, sdtPostTonesSet, 0},
    TPI_END,
};

#undef LF
#undef HF

bool traces(const CP_Channel *cp, uint16_t bit) { return (cp->traceFlags & bit) != 0; }

int CP_ParseTableTags(PcpmLanding *landing, uint8_t *pkt)
{
    // Clearing first makes a tag missing from the packet read as zero, which the table number test
    // below and the array copies rely on.
    memset(landing, 0, sizeof *landing);
    int rc = PP_ParseAllTags(landing, pkt, StartLoadPCPMTable_TPI);
    // Zero stands for no number given, so a request without one means table 1. The default is set
    // even when parsing failed; callers must look at the returned code first.
    if (landing->tableNumber == 0)
        landing->tableNumber = 1;
    return rc;
}

// The address is a parameter here because a table report goes to whoever asked for it, while the
// sample reports go to cp->host.
uint8_t *begin(CP_Channel *cp, const PhAddr *to, int event) { return CP_BeginEvent(cp, to, event); }
int send(uint8_t *p) { return CP_PutEvent(p); }

// Returns 0 once the packet is put, and 1 when no packet could be had, the tone rows did not fit
// or the put failed. Scalars are passed by value with length 0, arrays by address with their size.
int CP_GiveToneTable(CP_Channel *cp, const PhAddr *to, int table, const PcpmParam2_s *h)
{
    uint8_t *p = begin(cp, to, CP_EV_SIGNAL_DETECTION);
    if (!p)
        return 1;
    PB_AddTag(p, TAG_PCPM_TABLE_NUM, 0x00, 0, uint8_t(table));
    PB_AddTag(p, TAG_PCPM_TONE_COUNT, 0x00, 0, h->TableSize);
    PB_AddTag(p, TAG_PCPM_STRUCTURE_SIZE, 0x01, 0, h->StructureSize);
    PB_AddTag(p, TAG_PCPM_TABLE_VERSION, 0x01, 0, h->TableVersion);
    const uint16_t starts[4] = {h->MaxStartSilence, h->MaxStartSound, h->MinSpeech, h->PcpmDelay};
    for (int i = 0; i < 4; i++)
        PB_AddTag(p, 1286 + i, 0x41, 0, starts[i]);
    // The position in the array decides the tag, so the order must follow the tag numbers:
    // FrequencyLock at index 9 goes out as 1290 + 9 = 1299, its number in the load table.
    const uint8_t bytes[14] = {h->StartSegment, h->MaxRings,     h->MinCycles,          h->SoundSpike,
                               h->SoundDropout, h->PvcSpike,     h->PvcDropout,         h->TermSpike,
                               h->TermDropout,  h->FrequencyLock, h->MaxFrequencyShifts, h->MaxFrequencyDrops,
                               h->MaxUnmatchedSegments, h->FrequencyCover};
    for (int i = 0; i < 14; i++)
        PB_AddTag(p, 1290 + i, 0x00, 0, bytes[i]);
    const uint8_t flags[5] = {h->PcpmOptimize, h->IgnoreFrequencyDeviation, h->EnableRingbackTracking, h->EnablePvc,
                              h->EnableAnswerAnalysis};
    for (int i = 0; i < 5; i++)
        PB_AddTag(p, 1304 + i, 0x20, 0, flags[i]);
    PB_AddTag(p, 1309, 0x41, 0, h->MaxAnswerAnalysis);
    PB_AddTag(p, 1310, 0x41, 0, h->MaxAnswerVoice);
    PB_AddTag(p, 1311, 0x41, 0, h->MaxAnswerSilence);
    PB_AddTag(p, 1313, 0x41, 0, h->MaxInitialAnswerSilence);
    PB_AddTag(p, 1314, 0x00, 0, h->AnswerSpike);
    PB_AddTag(p, 1315, 0x00, 0, h->AnswerDropout);
    PB_AddTag(p, 1312, 0x01, 0, h->WbEnergy);
    const uint16_t energy[4] = {h->MinEnergy, h->Twist, h->InToOut, h->InToIn};
    for (int i = 0; i < 4; i++)
        PB_AddTag(p, 1316 + i, 0x01, 0, energy[i]);
    PB_AddTag(p, TAG_PCPM_FREQS, 0x51, int(sizeof h->Frequencies), reinterpret_cast<uintptr_t>(h->Frequencies));
    PB_AddTag(p, TAG_PCPM_COEFFS, 0x05, int(sizeof h->Coefficients), reinterpret_cast<uintptr_t>(h->Coefficients));
    // The rows are swapped in a local copy, since the caller's table is const and has to stay in
    // host order.
    PcpmToneRow wire[PCPM_TONE_ROWS];
    memcpy(wire, h->Tones, sizeof wire);
    swap_rows(wire, PCPM_TONE_ROWS);
    // The packet still belongs to this function here, so this exit must free it. After send that
    // duty is gone: CP_PutEvent frees the packet itself when the put fails.
    if (PB_AddTag(p, TAG_PCPM_TONE, 0x00, int(sizeof wire), reinterpret_cast<uintptr_t>(wire)) <= 0) {
        PH_FreePacket(p);
        return 1;
    }
    return send(p);
}

// Programs one channel's DSP for the table: the PCPM algorithm, then the
// detector parameters. False when a request failed or the channel has no
// media.
bool program_channel(CP_Channel *commander, int ch, int table)
{
    GniHandle media;
    if (GNI_Fetch(ch, &media) != 0 || !media.iface) {
        crash("no GNI if in _startTableLoad ch %d\r\n", ch);
        return false;
    }
    // The order matters: the parameters are loaded only after the algorithm was selected, and a
    // failed selection skips the load.
    if (CP_DspSelectAlgorithm(commander, &media, 1) != 0 || CP_DspLoadPcpmParams(commander, &media, table) != 0)
        return false;
    // A channel without a call-progress record is still programmed and counts as a success; there
    // is just nowhere to note the table.
    if (CP_Channel *cp = CP_ChannelRecord(ch))
        cp->loadedTable = commander->tableNumber;
    return true;
}

// Covers the whole inclusive range, including channels the load had not reached: a failure at
// channel 5 of 2 to 9 puts all eight back to algorithm 0. Channels without media are passed over,
// so one of them does not stop the rest.
void revert(CP_Channel *commander, int first, int last)
{
    for (int ch = first; ch <= last; ch++) {
        GniHandle media;
        if (GNI_Fetch(ch, &media) == 0 && media.iface)
            CP_DspSelectAlgorithm(commander, &media, 0);
    }
}

void DisplayPcpmTable(const PcpmParam2_s *h)
{
    struct Line {
        const char *name;
        uint32_t value;
    } lines[] = {
        {"StructureSize", h->StructureSize},
        {"TableVersion", h->TableVersion},
        {"TableSize", h->TableSize},
        {"MaxStartSilence", h->MaxStartSilence},
        {"MaxStartSound", h->MaxStartSound},
        {"MinSpeech", h->MinSpeech},
        {"PcpmDelay", h->PcpmDelay},
        {"SoundSpike", h->SoundSpike},
        {"SoundDropout", h->SoundDropout},
        {"PvcSpike", h->PvcSpike},
        {"PvcDropout", h->PvcDropout},
        {"TermSpike", h->TermSpike},
        {"TermDropout", h->TermDropout},
        {"AnswerSpike", h->AnswerSpike},
        {"AnswerDropout", h->AnswerDropout},
        {"StartSegment", h->StartSegment},
        {"MaxRings", h->MaxRings},
        {"MinCycles", h->MinCycles},
        {"FrequencyLock", h->FrequencyLock},
        {"MaxFrequencyShifts", h->MaxFrequencyShifts},
        {"MaxFrequencyDrops", h->MaxFrequencyDrops},
        {"MaxUnmatchedSegments", h->MaxUnmatchedSegments},
        {"FrequencyCover", h->FrequencyCover},
        {"PcpmOptimize", h->PcpmOptimize},
        {"IgnoreFrequencyDeviation", h->IgnoreFrequencyDeviation},
        {"EnableRingbackTracking", h->EnableRingbackTracking},
        {"EnablePvc", h->EnablePvc},
        {"EnableAnswerAnalysis", h->EnableAnswerAnalysis},
        {"MaxAnswerAnalysis", h->MaxAnswerAnalysis},
        {"MaxAnswerVoice", h->MaxAnswerVoice},
        {"MaxAnswerSilence", h->MaxAnswerSilence},
        {"MaxInitialAnswerSilence", h->MaxInitialAnswerSilence},
        {"WbEnergy", h->WbEnergy},
        {"MinEnergy", h->MinEnergy},
        {"Twist", h->Twist},
        {"InToOut", h->InToOut},
        {"InToIn", h->InToIn},
    };
    for (const Line &l : lines)
        vt_print("%-28s= %d\n", l.name, int(l.value));
    vt_print("Freq = ");
    for (uint16_t f : h->Frequencies)
        vt_print("%d ", f);
    vt_print("\n");
    // TableSize is a count taken from the table itself, so the loop is also bounded by the rows
    // the array really has.
    for (int i = 0; i < h->TableSize && i < PCPM_TONE_ROWS; i++) {
        const PcpmToneRow &r = h->Tones[i];
        vt_print("Tone[%02d] (%04X) ", i, r.type);
        // The third number is the midpoint of the on-time limits in whole units: 45 and 50 print
        // as 47. The sum is formed in int, so two 16-bit limits cannot overflow it.
        for (const PcpmSegmentRow &s : r.seg)
            vt_print("(%04d,%04d,%04d) ", s.freq1, s.freq2, (s.minOn + s.maxOn) / 2);
        vt_print("Id=%02d\n", r.toneId);
    }
}

} // namespace

extern "C" {

int CP_StartTableLoad(SDT_Channel *c, int, uint8_t *pkt)
{
    CP_Channel *cp = CP_ChannelRecord(c->channel);
    if (!cp)
        return VB_MALFORMED;
    // Set before the first refusal, so that the invalid-command report and the later loaded or
    // not-loaded events all reach the sender of this command.
    cp->host = PP_Reply(pkt);
    if (!c->facility->pcpmCapable) {
        SDF_ReportInvalidCommand(c->channel, pkt, &cp->host);
        return 0;
    }
    PcpmLanding landing;
    if (CP_ParseTableTags(&landing, pkt) != 0)
        return VB_MALFORMED;
    // The times are converted before the trace and the build, so both see the adjusted values;
    // CP_StartTableGet applies TimeSliceReturn on the way out.
    TimeSliceAdjust(&landing.table);
    // A normal load covers channel 2 up to the last one, so a count of 10 gives 2 to 9. In tone
    // training only the commanding channel is programmed, and the table is not traced.
    int first = 2, last = CP_ChannelCount() - 1;
    if (cp->state == CP_ST_TONE_TRAINING) {
        first = last = cp->channel;
    } else if (traces(cp, CP_TRACE_TABLE)) {
        vt_print("SDT:CP: Loading Tone Table Ch=%02d-%02d DetectionMode=%d PcpmMode=%d\r\n", first, last,
                 cp->detectionMode, cp->pcpmMode);
        DisplayPcpmTable(&landing.table);
    }
    PcpmTableError err;
    // The build comes before any DSP is touched, so a rejected table leaves the channels'
    // algorithms as they were. The host learns of it from the event, and the command itself
    // returns 0.
    if (BuildPcpmTable2(landing.tableNumber, &landing.table, &err) != 0) {
        if (traces(cp, CP_TRACE_EXCEPTION))
            vt_print("SDT:CP:Error loading tone table ErrorCode=%02d Index=%02d,%02d!!!!\r\n", err.code, err.index,
                     err.subIndex);
        CP_SendEvent(cp, CP_EV_PCPM_TABLE_NOT_LOADED);
        return 0;
    }
    for (int ch = first; ch <= last; ch++) {
        if (!program_channel(cp, ch, landing.tableNumber)) {
            // A channel left half programmed would analyse with the wrong
            // algorithm: every channel goes back to the DSP's own.
            revert(cp, first, last);
            CP_SendEvent(cp, CP_EV_PCPM_TABLE_NOT_LOADED);
            return VB_MALFORMED;
        }
    }
    CP_SendEvent(cp, CP_EV_PCPM_TABLE_LOADED);
    // Reached only when every channel in the range was programmed.
    PCPM_TableFlag = 1;
    return 0;
}

// Takes the same tags as a load but uses only the table number, so a request without one reports
// table 1. The answer goes to the requester's address, and cp->host is left alone.
int CP_StartTableGet(SDT_Channel *c, int, uint8_t *pkt)
{
    CP_Channel *cp = CP_ChannelRecord(c->channel);
    if (!cp)
        return VB_MALFORMED;
    PcpmLanding landing;
    if (CP_ParseTableTags(&landing, pkt) != 0)
        return VB_MALFORMED;
    PcpmParam2_s h;
    int rc = GetPcpmTable2(landing.tableNumber, &h);
    if (rc != 0) {
        if (traces(cp, CP_TRACE_EXCEPTION))
            vt_print("PCPM Ch=%02d Error %d getting Pcpm Table %d\n", cp->channel, rc, landing.tableNumber);
        return VB_MALFORMED;
    }
    // Must come before both the trace and the report, which are meant to show the times as
    // converted back.
    TimeSliceReturn(&h);
    if (traces(cp, CP_TRACE_TABLE))
        DisplayPcpmTable(&h);
    PhAddr reply = PP_Reply(pkt);
    CP_GiveToneTable(cp, &reply, landing.tableNumber, &h);
    return 0;
}

// The event data must hold at least 12 bytes: five sample codes and a sixth word of flags, each
// low byte first.
void PcpmFrequencySamples(SDT_Channel *, CP_Channel *cp, const ZQ_MSG *msg)
{
    const uint8_t *d = CP_EventData(msg);
    uint16_t v[6];
    for (int i = 0; i < 6; i++)
        v[i] = uint16_t(d[2 * i] | d[2 * i + 1] << 8);
    // The sixth word is split in two: 0x1003 gives wb 0x10 and tones 0x03. The tones byte is used
    // only in the trace.
    const uint8_t wb = uint8_t(v[5] >> 8), tones = uint8_t(v[5]);
    if (traces(cp, CP_TRACE_RAW))
        vt_print("PCPM Ch=%02d Cnt=%02d S=(%04X,%04X,%04X,%04X,%04X) Wb=%02X Tn=%02X Mode=%02d\n", cp->channel, 5,
                 v[0], v[1], v[2], v[3], v[4], wb, tones, cp->pcpmMode);
    // Modes 3 and 4 both pass the 12 bytes on unchanged. Mode 4 stops there without any analysis,
    // while mode 3 goes on to report results too.
    if (cp->pcpmMode == 3 || cp->pcpmMode == 4) {
        if (uint8_t *p = begin(cp, &cp->host, CP_EV_SIGNAL_DETECTION)) {
            uint8_t bytes[12];
            memcpy(bytes, d, sizeof bytes);
            PB_AddTag(p, TAG_PCPM_DSP_FREQ_BUFFER, 0x01, int(sizeof bytes), reinterpret_cast<uintptr_t>(bytes));
            send(p);
        }
    }
    if (cp->pcpmMode == 4)
        return;
    const bool fax = CP_FaxMode(cp);
    for (int i = 0; i < 5; i++) {
        // The wide-band flags run from bit 4 for the first code down to bit 0 for the last, so wb
        // 0x10 marks only the first. The codes must be fed in order, as the analysis carries state
        // per channel until it is reset.
        int result = PcpmAnalysis(cp->channel, v[i], (wb >> (4 - i)) & 1, 0);
        if (result == 0)
            continue;
        uint8_t r[PCPM_RESULT_SIZE];
        // The details have to be fetched before the ResetPcpm call that ends this pass.
        GetPcpmResult(cp->channel, r);
        int code = result;
        // Results 9 and 10 are translated, and others go out under their own number. A 9 becomes
        // 32 when the third result byte is 6 and 58 otherwise; a 10 becomes 30, or 0 in fax mode,
        // which the ordinary report below drops.
        if (result == 9)
            code = r[2] == 6 ? 32 : 58;
        else if (result == 10)
            code = fax ? 0 : 30;
        if (traces(cp, CP_TRACE_PCPM))
            vt_print("PCPM Ch=%02d EVENT=%02d DetectionMode=%02d\n", cp->channel, code, cp->detectionMode);
        // Mode 3 reports every non-zero result with its index, even one translated to code 0.
        // Other modes send a plain event and hold back code 0, and code 38 in fax mode.
        if (cp->pcpmMode == 3) {
            if (uint8_t *p = begin(cp, &cp->host, CP_EV_SIGNAL_DETECTION)) {
                PB_AddTag(p, TAG_PCPM_VALUE, 0x00, 0, uint8_t(code));
                PB_AddTag(p, TAG_PCPM_VALUE_INDEX, 0x00, 0, r[4]);
                send(p);
            }
        } else if (code != 0 && !(fax && code == 38)) {
            CP_SendSpecialToneEventToHost(cp, code);
        }
        if (traces(cp, CP_TRACE_PCPM))
            vt_print("PCPM Ch=%02d Reset Mode=%d Table=%02d\n", cp->channel, cp->detectionMode, cp->tableNumber);
        // Runs after each non-zero result, even one that was not sent, so the remaining codes of
        // the same event start a fresh analysis. A result at the second code leaves three codes
        // for the new run.
        ResetPcpm(cp->channel, cp->detectionMode, cp->tableNumber);
    }
}

} // extern "C"
