// The software DSP resource's translation of the facilities' Start, Finish,
// Config and MediaCtrl requests into command bundles for the channel device.
// Each request kind has one process-wide template; an operation writes the
// request's values into its words and copies the template into a command
// node at once. Words an operation does not write keep the value the last
// operation left in them, on whichever channel that was. Several facility
// tasks translate at once (call progress with limits and with tones share a
// template, as do DTMF start and DTMF configuration), so every write of a
// template and its copy into a node happen under one lock.
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "hsp_req.h"
#include "nhsp.h"
#include "nhspr_int.h"

using namespace hspr;

namespace {

// These go out as the first header word of a bundle and pick the group its action number belongs
// to. Action numbers repeat between groups: action 4 exists under B_VOICE, B_CP, B_FAX and
// B_SIGGEN.
enum Bundle : uint16_t { B_VOICE = 0, B_FAX = 1, B_CP = 2, B_COMMON = 3, B_SIGGEN = 6 };

// One bundle's three header words in the order they stand in the record; count value words follow
// them.
struct BundleShape {
    uint16_t id, action, count;
};

// A command template: the bundles laid out once, values 0 until written.
struct Tmpl {
    // Copied whole into a command node, so a template holds no pointers and a node keeps its
    // values when the template is next written.
    HspCmdRecord rec;
    Tmpl(std::initializer_list<BundleShape> shape)
    {
        // Clearing the record first gives unwritten values a defined 0 and starts the bundle count
        // at zero.
        memset(&rec, 0, sizeof rec);
        int w = 0;
        // Bundles lie end to end, each taking 3 header words plus its values. StartPlayTwo, with
        // counts 1, 2 and 1, has headers at words 0, 4 and 9 and ends with words = 13 and bundles
        // = 3. A count of 0 is valid and leaves only the header.
        for (const BundleShape &b : shape) {
            rec.word[w] = b.id;
            rec.word[w + 1] = b.action;
            rec.word[w + 2] = b.count;
            w += 3 + b.count;
            rec.bundles++;
        }
        rec.words = w;
    }
    // Value v of bundle b (both 0-based).
    uint16_t &at(int b, int v)
    {
        // The position is found by walking the counts stored in the record. In StartPlayTwo, at(2,
        // 0) skips 4 and then 5 words and gives word 12. Nothing is range-checked: a value index
        // at or past the bundle's count lands in the next bundle's header, so indexes must match
        // the template's shape.
        int w = 0;
        for (int i = 0; i < b; i++)
            w += 3 + rec.word[w + 2];
        return rec.word[w + 3 + v];
    }
    // Writes from value 0 upward and stops with the list, so a shorter list leaves the later
    // values as they were. Each int is cut to 16 bits: -1 is stored as 0xFFFF.
    void set(int b, std::initializer_list<int> values)
    {
        int v = 0;
        for (int x : values)
            at(b, v++) = uint16_t(x);
    }
};

// ---- the templates --------------------------------------------------------------

Tmpl StartPlayOne{{B_VOICE, 8, 1}, {B_VOICE, 6, 1}, {B_VOICE, 12, 1}, {B_VOICE, 14, 1}, {B_VOICE, 11, 1}};
Tmpl StartPlayTwo{{B_COMMON, 0, 1}, {B_VOICE, 1, 2}, {B_VOICE, 24, 1}};
Tmpl RecParamsOne{{B_VOICE, 10, 1}, {B_VOICE, 15, 1}, {B_VOICE, 4, 1},
                  {B_VOICE, 23, 1}, {B_VOICE, 26, 1}, {B_VOICE, 25, 1}};
Tmpl RecParamsTwo{{B_VOICE, 29, 2}, {B_VOICE, 33, 4}};
Tmpl StartRecTask{{B_COMMON, 0, 1}, {B_VOICE, 16, 1}, {B_VOICE, 17, 1}, {B_VOICE, 27, 1}, {B_VOICE, 0, 2}};
Tmpl StartRecBeepTask{{B_COMMON, 0, 1}, {B_VOICE, 16, 1}, {B_VOICE, 17, 1}, {B_VOICE, 27, 1}, {B_VOICE, 2, 5}};
// The six values are amplitude and frequency of the first tone, the same for the second, the
// duration and the kind.
Tmpl SigOn{{B_COMMON, 0, 1}, {B_SIGGEN, 2, 6}};
Tmpl TurnCP_On{{B_COMMON, 0, 1}, {B_CP, 7, 1}, {B_CP, 12, 1}, {B_CP, 13, 1}, {B_CP, 14, 1}, {B_CP, 4, 3}};
Tmpl ReportCP_On{{B_CP, 0, 1}, {B_CP, 1, 1}, {B_CP, 2, 2}, {B_CP, 11, 1}};
Tmpl TurnDTMF_On{{B_COMMON, 3, 1}, {B_COMMON, 7, 4}};
Tmpl TurnDTMF_RTPEVENT_On{{B_COMMON, 7, 1}};
Tmpl TurnDIS_On{{B_VOICE, 13, 1}, {B_CP, 10, 1}};
Tmpl CpFreqTemplate_On{{B_CP, 5, 5}};
Tmpl CpCadenceTemplate_On{{B_CP, 6, 5}};
Tmpl CpDisFreq_On{{B_VOICE, 18, 5}};
Tmpl CpDisCadence_On{{B_VOICE, 19, 6}};
Tmpl Fax_Start{{B_COMMON, 0, 1}};
Tmpl Fax_RX{{B_FAX, 7, 2}, {B_FAX, 1, 4}};
// Action 2 appears twice on purpose of the layout: one value goes ahead of the action 0 bundle and
// another after it, so bundle indexes 1 and 3 are not interchangeable.
Tmpl Fax_TX{{B_FAX, 6, 1}, {B_FAX, 2, 1}, {B_FAX, 0, 3}, {B_FAX, 2, 1}};
Tmpl Fax_Delay{{B_FAX, 2, 1}};
Tmpl Fax_Fillbit_Start{{B_FAX, 9, 3}, {B_FAX, 8, 1}};
Tmpl Fax_LineCount{{B_FAX, 8, 1}};
Tmpl V34_Cts{{B_FAX, 17, 2}};
Tmpl V34_Start{{B_FAX, 17, 16}};
Tmpl V34_CurrentMode{{B_FAX, 17, 2}};
Tmpl Fax_V17PowerLevel{{B_FAX, 4, 0}};
Tmpl StopPlay{{B_VOICE, 1, 1}};
Tmpl StopRecBeep{{B_VOICE, 2, 1}};
Tmpl StopRec{{B_VOICE, 0, 1}};
Tmpl TurnCP_Off{{B_CP, 4, 1}, {B_CP, 0, 1}, {B_CP, 1, 1}, {B_CP, 2, 2}};
Tmpl TurnDTMF_Off{{B_COMMON, 7, 1}};
Tmpl TurnDIS_Off{{B_VOICE, 13, 1}};
Tmpl SigOff{{B_COMMON, 0, 1}, {B_SIGGEN, 4, 0}};
Tmpl Fax_RX_Finish{{B_FAX, 1, 2}};
Tmpl Fax_TX_Finish{{B_FAX, 9, 1}, {B_FAX, 0, 1}};
Tmpl Fax_Fillbit_Finish{{B_FAX, 9, 1}};
Tmpl V34_Finish{{B_FAX, 17, 1}};
Tmpl EchoCanceller{{B_VOICE, 22, 1}};
Tmpl SetPlayDRCMode{{B_VOICE, 11, 1}};
Tmpl PlayGainSet{{B_VOICE, 8, 1}};
Tmpl SetRecAGC{{B_VOICE, 10, 1}};
Tmpl SetSilenceMiddle{{B_VOICE, 4, 1}, {B_VOICE, 16, 1}, {B_VOICE, 17, 1}};
Tmpl GainAdj{{B_VOICE, 9, 1}};
Tmpl DSPdebugMode{{B_COMMON, 11, 1}};

// Non-zero starting values. Objects in one source file are constructed in the order they are
// defined, so g_templateDefaults must stay below the templates; above them, their constructors
// would clear what it wrote.
struct TemplateDefaults {
    TemplateDefaults()
    {
        // The DTMF control words until the first DTMF start or Config 6:
        // idle (word B) 0xB529, play (word A) 0x4639.
        TurnDTMF_On.set(1, {1, 0xB529, 0x4639, 0});
        SigOff.set(0, {6});
        // Mode 10 queues this template without writing it, so this is where its value comes from.
        Fax_Start.set(0, {1});
        // Mode 15 writes only the second bundle; these three values go out with every fill-bit
        // start.
        Fax_Fillbit_Start.set(0, {1, 16, 900});
    }
} g_templateDefaults;

// Held from the first write of a template to its copy into a node. Taken
// before a resource's lock, never under it.
std::mutex g_templateLock;

// Amplitudes for 0, -3, -6 and so on down to -42 dB, with a last entry of 0 for anything lower;
// dBm2DspLinear picks the entry.
const uint16_t DspLinear[16] = {1965, 1415, 1019, 729, 525, 374, 255, 187, 131, 95, 65, 45, 32, 23, 16, 0};
// Both tables squeeze a step of 1 to 10 into a 3-bit code for setSdtPars, so some neighbouring
// steps share a code.
const uint8_t I2OIndexTable[10] = {0, 1, 2, 2, 3, 3, 4, 5, 6, 7};
const uint8_t I2IIndexTable[10] = {0, 1, 2, 3, 4, 4, 5, 5, 6, 7};

int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Takes a command node for each template, fills them and queues them in
// order; with a node missing every node taken goes back and nothing is
// queued. A function node, when given, goes last.
int queue_tmpls(HspResource *r, int urgent, std::initializer_list<Tmpl *> list, ListNode *func = nullptr)
{
    // Room for eight templates in one call. The list length is not checked, so a longer list needs
    // a larger array.
    ListNode *nodes[8];
    size_t n = 0;
    for (Tmpl *t : list) {
        ListNode *node = llist_GetNode(r->cmdFree);
        if (!node) {
            // The nodes taken so far have not been queued yet, so they can go straight back. The
            // function node belongs to this call from the start and is returned too; the caller
            // must not release it after a failure.
            for (size_t i = 0; i < n; i++)
                llist_PutNode(r->cmdFree, nodes[i]);
            if (func)
                llist_PutNode(r->funcFree, func);
            return 0xEEEE;
        }
        // The caller must still hold g_templateLock here, or another task could change the words
        // between the caller's writes and this copy.
        memcpy(node->data, &t->rec, sizeof t->rec);
        nodes[n++] = node;
    }
    // One stay in the region covers all the nodes, so another task using the same lock cannot put
    // its own commands between those of this request.
    OSS_EnterCriticalRegion(&r->lock);
    for (size_t i = 0; i < n; i++)
        put_node(r, nodes[i], urgent);
    if (func)
        put_node(r, func, urgent);
    OSS_LeaveCriticalRegion(&r->lock);
    return 0;
}

// Logs and hands back the out-of-nodes code in one expression, for callers that pick their result
// with a conditional.
int no_nodes(const char *who)
{
    hlog(2, "HSPR ERROR: %s: no cmd nodes\r\n", who);
    return 0xEEEE;
}

// Callers do this only after queue_tmpls has succeeded, so a request that queued nothing leaves
// the flag alone. Play, fax transmit and V.34 starts clear it; play finish, fax transmit finish
// and mode 17 set it.
void set_stopping(HspResource *r, uint8_t v)
{
    OSS_EnterCriticalRegion(&r->lock);
    r->obStopping = v;
    OSS_LeaveCriticalRegion(&r->lock);
}

// The silence time-out in 10 ms units: 1 to 9 ms give 1, beyond 0x7FFF
// units the largest.
uint16_t silence_units(uint32_t ms)
{
    if (ms == 0)
        return 0;
    // Plain division would turn these into 0, the same value as no time-out given.
    if (ms < 10)
        return 1;
    // 327670 ms is exactly 0x7FFF units, so the limit keeps the top bit of the word clear.
    if (ms > 327670)
        return 0x7FFF;
    return uint16_t(ms / 10);
}

// Modes 4 and 5: the detector's limits in 10 ms units, then its reports.
int start_cp(HspResource *r, const HspRequest *q)
{
    const HspCpValues &c = q->cp;
    int p1 = c.option1, p2 = c.option2;
    // p1 1 with p2 0 has the device send CNG while it listens, unless the
    // request suppresses that.
    if (p1 == 1 && p2 == 0 && c.cngSuppress)
        p1 = 2;
    // This template is shared with modes 8 and 29, which write only its first and last bundles.
    // The limits written here in between therefore stay in force for their later requests too.
    TurnCP_On.set(0, {2});
    TurnCP_On.set(1, {c.longToneMs / 10});
    TurnCP_On.set(2, {c.busyMs / 10});
    TurnCP_On.set(3, {c.reorderMs / 10});
    TurnCP_On.set(4, {c.action14 / 10});
    TurnCP_On.set(5, {11, p1, p2});
    ReportCP_On.set(0, {c.segmentReports});
    ReportCP_On.set(1, {c.cadenceOnly});
    ReportCP_On.set(2, {c.frequencyReports, c.frequencyIntervalMs / 10});
    ReportCP_On.set(3, {c.longSilenceMs / 10});
    if (queue_tmpls(r, q->urgent, {&TurnCP_On, &ReportCP_On}) != 0) {
        hlog(2, "HSPR ERROR: %s: no cmd nodes\r\n", "nHSPr_pProcStartCpCmd");
        // Node shortage is reported as 1 here, not as the 0xEEEE most other start modes return.
        return 1;
    }
    return 0;
}

// Queued as a function node by mode 16, so the lines counted up to the moment it runs go out as
// one command. Requests for 100 and then 50 lines made before that send a single count of 150.
int update_fax_line_count(HspResource *r, uintptr_t, uintptr_t)
{
    // Held over the send and the reset together: lines added by a mode 16 request in between would
    // otherwise be zeroed without being sent.
    OSS_EnterCriticalRegion(&r->lock);
    // This runs on the data mover serving the channel, and the two data
    // movers may run it at once for their channels: the count goes into a
    // copy of the template, never into the shared one.
    Tmpl lines = Fax_LineCount;
    lines.set(0, {r->faxLines});
    int rc = issue_now(r, &lines.rec);
    int more = 1;
    if (rc == 0) {
        r->faxLines = 0;
        r->faxLinesPending = 0;
    } else {
        // Refused: try again on a later frame.
        ListNode *n = new_func(r, update_fax_line_count, 0, 0);
        if (n)
            put_node(r, n, 1);
        else
            r->faxLinesPending = 0;
        // Returning 0 stops the move of commands for this frame, so those queued behind do not
        // overtake the refused count.
        more = 0;
    }
    OSS_LeaveCriticalRegion(&r->lock);
    return more;
}

void set_dtmf_template(const HspDtmfValues &d)
{
    // Words for set B come before those for set A. The leading 1 in the second bundle is the on
    // value for common action 7; mode 31 sends 2 and the DTMF finish sends 0 there.
    TurnDTMF_On.set(0, {d.common3});
    TurnDTMF_On.set(1, {1, setSdtPars(d.setB), setSdtPars(d.setA), d.inputShift});
}

} // namespace

extern "C" {

uint16_t dBm2DspLinear(int db)
{
    // Takes the first 3 dB step at or below db, so levels between steps round down: -10 passes 0,
    // -3, -6 and -9, stops at step 4 (-12) and gives 525. Levels of 0 and above give 1965, and
    // anything below -42 ends at step 15, which is 0.
    int i = 0;
    while (i < 15 && -3 * i > db)
        i++;
    return DspLinear[i];
}

uint16_t setSdtPars(const uint8_t v[6])
{
    // Packs six settings into one 16-bit word: bits 0-2 from v[0], bit 3 from v[1], 4-6 from v[3],
    // 7-9 from v[2], 10-12 from v[5] and 13-15 from v[4]. For v = {45, 30, 4, 2, 60, 25} the parts
    // are 1, 0, 2, 4, 3 and 4, which makes 0x8E21. Each part is limited to its field, so none
    // spills into its neighbour.
    unsigned persistence = unsigned(clampi(v[0], 30, 90) / 15 - 2);
    // Only 45 and above set this bit; 30 to 44 divide down to 2.
    unsigned continuation = clampi(v[1], 30, 45) / 15 == 3 ? 1 : 0;
    unsigned forward = v[3] & 7u, reverse = v[2] & 7u;
    // The step is held between 1 and 10 because it indexes a ten-entry table as e - 1; the same
    // holds for p below.
    int e = v[5] > 54 ? 10 : v[5] / 5;
    if (e < 1)
        e = 1;
    int p = v[4] > 109 ? 10 : v[4] / 10;
    if (p < 1)
        p = 1;
    return uint16_t(persistence | continuation << 3 | forward << 4 | reverse << 7 | unsigned(I2OIndexTable[e - 1]) << 10 |
                    unsigned(I2IIndexTable[p - 1]) << 13);
}

int nHSPr_start(void *res, void *request)
{
    HspResource *r = static_cast<HspResource *>(res);
    const HspRequest *q = static_cast<const HspRequest *>(request);
    if (!r || !q)
        return 1;
    // Held until the function returns, which covers each template write in the switch and the copy
    // made by queue_tmpls.
    std::lock_guard<std::mutex> templates(g_templateLock);
    int u = q->urgent;
    switch (q->mode) {
    case 1: {
        const HspPlayValues &p = q->play;
        // Checked before any template word is written, so a refused coding leaves the templates
        // unchanged.
        if (p.coding != 0 && p.coding != 6)
            return 25;
        StartPlayOne.set(0, {p.gain});
        StartPlayOne.set(1, {p.speed});
        StartPlayOne.set(2, {p.correction});
        StartPlayOne.set(3, {p.compander});
        StartPlayOne.set(4, {p.drc});
        StartPlayTwo.set(0, {0});
        StartPlayTwo.set(1, {3, p.coding});
        StartPlayTwo.set(2, {p.action24});
        int rc = queue_tmpls(r, u, {&StartPlayOne, &StartPlayTwo});
        if (rc == 0)
            set_stopping(r, 0);
        return rc;
    }
    case 2: {
        const HspRecordValues &v = q->record;
        if (v.coding != 0 && v.coding != 6)
            return 25;
        RecParamsOne.set(0, {v.agc});
        RecParamsOne.set(1, {silence_units(v.silenceTimeoutMs)});
        RecParamsOne.set(2, {v.silenceCompression});
        RecParamsOne.set(3, {v.action23});
        RecParamsOne.set(4, {v.action26});
        RecParamsOne.set(5, {v.action25});
        RecParamsTwo.set(0, {v.action29[0], v.action29[1]});
        RecParamsTwo.set(1, {v.action33[0], v.action33[1], v.action33[2], v.action33[3]});
        int start = v.startFlag == 1 ? 16 : 0;
        // Both templates have the same first four bundles, so one reference serves the common
        // values. Only the last bundle differs: action 2 with five values including the beep, or
        // action 0 with two.
        Tmpl &t = v.beepFlag ? StartRecBeepTask : StartRecTask;
        t.set(0, {0});
        // These times go out in 5 ms units, while the silence time-out above uses 10 ms units.
        t.set(1, {int(v.initialPlayMs / 5)});
        t.set(2, {int(v.soundStopMs / 5)});
        t.set(3, {v.action27});
        if (v.beepFlag)
            t.set(4, {start, 1400, v.beepHz, int(v.beepMs / 5), v.coding});
        else
            t.set(4, {start, v.coding});
        return queue_tmpls(r, u, {&RecParamsOne, &RecParamsTwo, &t});
    }
    case 3: {
        const HspToneValues &t = q->tone;
        // The device counts the duration in 5 ms units in a 16-bit word.
        uint32_t units = t.durationMs / 5;
        SigOn.set(0, {6});
        SigOn.set(1, {t.amplitude1, t.frequency1, t.amplitude2, t.frequency2, int(units > 0xFFFF ? 0xFFFF : units),
                      t.kind});
        return queue_tmpls(r, u, {&SigOn});
    }
    case 4:
    case 5:
        return start_cp(r, q);
    case 6:
    case 31: {
        int rc;
        if (q->mode == 6) {
            set_dtmf_template(q->dtmf);
            rc = queue_tmpls(r, u, {&TurnDTMF_On});
        } else {
            TurnDTMF_RTPEVENT_On.set(0, {2});
            rc = queue_tmpls(r, u, {&TurnDTMF_RTPEVENT_On});
        }
        if (rc != 0)
            hlog(2, "nHSPr_pProcStartDtmfDetCmd: no cmd nodes\r");
        return rc;
    }
    case 7:
        TurnDIS_On.set(0, {1});
        TurnDIS_On.set(1, {q->disconnectSilence});
        return queue_tmpls(r, u, {&TurnDIS_On}) ? no_nodes("nHSPr_pProcStartDISSDetCmd") : 0;
    case 8:
    case 29: {
        // Call progress with tones of its own: two frequency templates (1650
        // and 980 Hz, codes 73 and 74) or the CNG one (1100 Hz, code 73).
        static Tmpl freqA{{B_CP, 5, 5}}, freqB{{B_CP, 5, 5}};
        TurnCP_On.set(0, {2});
        // The limits in bundles 1 to 4 are left as the last mode 4 or 5 request wrote them, or 0
        // if there was none.
        TurnCP_On.set(5, {11, q->options.option1, q->options.option2});
        int rc;
        if (q->mode == 8) {
            freqA.set(0, {13, 1650, 0, 1, 15});
            freqB.set(0, {14, 980, 0, 1, 15});
            // The frequency templates are queued ahead of the command that turns the detector on.
            rc = queue_tmpls(r, u, {&freqA, &freqB, &TurnCP_On});
        } else {
            freqA.set(0, {13, 1100, 0, 10, 15});
            rc = queue_tmpls(r, u, {&freqA, &TurnCP_On});
        }
        return rc ? no_nodes(q->mode == 8 ? "nHSPr_pProcStartCpCiCmd" : "nHSPr_pProcStartCngDetCmd") : 0;
    }
    case 10:
        return queue_tmpls(r, u, {&Fax_Start});
    case 11:
    case 12: {
        const uint16_t *w = q->words;
        Fax_RX.set(0, {w[0], w[1]});
        Fax_RX.at(1, 0) = w[2];
        Fax_RX.at(1, 1) = w[3];
        // Mode 11 leaves the third value to what the last mode 12 wrote.
        if (q->mode == 12)
            Fax_RX.at(1, 2) = w[4];
        Fax_RX.at(1, 3) = w[5];
        return queue_tmpls(r, u, {&Fax_RX});
    }
    case 13: {
        const uint16_t *w = q->words;
        Fax_TX.set(0, {w[0]});
        // The request's words are not in bundle order: w[4] goes before the action 0 bundle that
        // carries w[1] to w[3], and w[5] after it.
        Fax_TX.set(1, {w[4]});
        Fax_TX.set(2, {w[1], w[2], w[3]});
        Fax_TX.set(3, {w[5]});
        int rc = queue_tmpls(r, u, {&Fax_TX});
        if (rc == 0)
            set_stopping(r, 0);
        return rc;
    }
    case 14:
        Fax_Delay.set(0, {q->words[0]});
        return queue_tmpls(r, u, {&Fax_Delay});
    case 15: {
        Fax_Fillbit_Start.set(1, {q->words[0]});
        int rc = queue_tmpls(r, u, {&Fax_Fillbit_Start});
        // A new fill-bit run counts its lines from zero; if the start could not be queued, the
        // current count is kept.
        if (rc == 0) {
            OSS_EnterCriticalRegion(&r->lock);
            r->faxLines = 0;
            r->faxLinesPending = 0;
            OSS_LeaveCriticalRegion(&r->lock);
        }
        return rc;
    }
    case 16: {
        OSS_EnterCriticalRegion(&r->lock);
        // The lines are added even when a node is already waiting, because update_fax_line_count
        // reads the total when it runs. Without a free function node the result is 0xEEEE, but the
        // lines stay in the total.
        r->faxLines = uint16_t(r->faxLines + q->words[0]);
        int rc = 0;
        if (!r->faxLinesPending) {
            ListNode *n = new_func(r, update_fax_line_count, 0, 0);
            if (n) {
                r->faxLinesPending = 1;
                put_node(r, n, u);
            } else {
                rc = 0xEEEE;
            }
        }
        OSS_LeaveCriticalRegion(&r->lock);
        return rc;
    }
    case 17: {
        V34_Cts.set(0, {513, q->words[0]});
        int rc = queue_tmpls(r, u, {&V34_Cts});
        if (rc == 0)
            set_stopping(r, 1);
        return rc;
    }
    case 18: {
        const HspV34StartValues &v = q->v34;
        // The second and third values of first go out swapped, while second keeps its order.
        const uint32_t order[6] = {v.first[0], v.first[2], v.first[1], v.second[0], v.second[1], v.second[2]};
        V34_Start.at(0, 0) = 1;
        V34_Start.at(0, 1) = v.value;
        // Each 32-bit value fills two words, high half first: 0x00012345 becomes 0x0001 and
        // 0x2345. The six take values 2 to 13, between the two leading and the two closing words
        // of the 16.
        for (int i = 0; i < 6; i++) {
            V34_Start.at(0, 2 + 2 * i) = uint16_t(order[i] >> 16);
            V34_Start.at(0, 3 + 2 * i) = uint16_t(order[i] & 0xFFFF);
        }
        V34_Start.at(0, 14) = v.last[0];
        V34_Start.at(0, 15) = v.last[1];
        int rc = queue_tmpls(r, u, {&V34_Start});
        if (rc == 0)
            set_stopping(r, 0);
        return rc;
    }
    case 19:
        V34_CurrentMode.set(0, {38, q->words[0]});
        return queue_tmpls(r, u, {&V34_CurrentMode});
    case 21:
        // This bundle has no values, so there is nothing to write before queueing.
        return queue_tmpls(r, u, {&Fax_V17PowerLevel});
    default:
        hlog(2, "HSPR ERROR: %s: unknown mode %d\r\n", "nHSPr_start", int(q->mode));
        return 1;
    }
}

int nHSPr_finish(void *res, void *request)
{
    HspResource *r = static_cast<HspResource *>(res);
    const HspRequest *q = static_cast<const HspRequest *>(request);
    if (!r || !q)
        return 1;
    std::lock_guard<std::mutex> templates(g_templateLock);
    // An early exit before any template is written or, in mode 41, a function node is taken. It
    // reserves nothing: another task may take the last node afterwards, so queue_tmpls still does
    // its own check.
    if (llist_GetNodeCount(r->cmdFree) == 0) {
        hlog(2, "HSPR ERROR: %s: no cmd nodes\r\n", "nHSPr_finish");
        return 1;
    }
    int u = q->urgent;
    int rc;
    switch (q->mode) {
    case 33:
        // Urgent: stop at once; otherwise after the data queued before.
        StopPlay.set(0, {u ? 5 : 6});
        rc = queue_tmpls(r, u, {&StopPlay});
        if (rc == 0)
            set_stopping(r, 1);
        break;
    case 34:
        // The stop must match the start: a recording begun with a beep runs under action 2, one
        // without under action 0.
        if (q->beepFlag) {
            StopRecBeep.set(0, {2});
            rc = queue_tmpls(r, u, {&StopRecBeep});
        } else {
            StopRec.set(0, {2});
            rc = queue_tmpls(r, u, {&StopRec});
        }
        break;
    case 35:
    case 39:
    case 50:
        // Undoes start_cp through the same actions: 13 replaces the 11 sent to action 4, then the
        // segment, cadence and frequency reports are set to 0. It serves the detector starts of
        // modes 8 and 29 as well, since they use action 4 too.
        TurnCP_Off.set(0, {13});
        TurnCP_Off.set(1, {0});
        TurnCP_Off.set(2, {0});
        TurnCP_Off.set(3, {0, 0});
        rc = queue_tmpls(r, u, {&TurnCP_Off});
        break;
    case 36:
        // Both DTMF starts, modes 6 and 31, switch on through common action 7, so a 0 there ends
        // either.
        TurnDTMF_Off.set(0, {0});
        rc = queue_tmpls(r, u, {&TurnDTMF_Off});
        break;
    case 37:
        TurnDIS_Off.set(0, {0});
        rc = queue_tmpls(r, u, {&TurnDIS_Off});
        break;
    case 38:
        SigOff.set(0, {6});
        rc = queue_tmpls(r, u, {&SigOff});
        break;
    case 41: {
        // Taken first so that the stop is never queued without it. Going last in queue_tmpls,
        // set_ib_eos has its turn after the stop command.
        ListNode *f = new_func(r, set_ib_eos, 0, 0);
        if (!f)
            return 0xEEEE;
        Fax_RX_Finish.set(0, {0, 0});
        rc = queue_tmpls(r, u, {&Fax_RX_Finish}, f);
        break;
    }
    case 42:
        // The first bundle is the same as the fill-bit finish, so ending a transmission also ends
        // fill bits.
        Fax_TX_Finish.set(0, {0});
        Fax_TX_Finish.set(1, {0});
        rc = queue_tmpls(r, u, {&Fax_TX_Finish});
        if (rc == 0)
            set_stopping(r, 1);
        break;
    case 43:
        Fax_Fillbit_Finish.set(0, {0});
        rc = queue_tmpls(r, u, {&Fax_Fillbit_Finish});
        break;
    case 44:
        V34_Finish.set(0, {20});
        rc = queue_tmpls(r, u, {&V34_Finish});
        break;
    default:
        hlog(2, "HSPR ERROR: %s: unknown mode %d\r\n", "nHSPr_finish", int(q->mode));
        return 1;
    }
    // Failures from queue_tmpls come back to the caller as 1; only mode 41 without a function node
    // returns 0xEEEE.
    return rc == 0 ? 0 : 1;
}

int nHSPr_mediaCtrl(void *res, int type, void *request)
{
    HspResource *r = static_cast<HspResource *>(res);
    if (!r)
        return 1;
    // Accepted without effect, and before request is looked at, so it may be null for these types.
    if (type == 0 || type == 2)
        return 0;
    if (type != 1 || !request) {
        hlog(2, "HSPR ERROR: %s: unknown type\r\n", "nHSPr_mediaCtrl");
        return 1;
    }
    std::lock_guard<std::mutex> templates(g_templateLock);
    // The step byte: 0xFF one step down, anything else one step up.
    GainAdj.set(0, {*static_cast<const uint8_t *>(request) == 0xFF ? -1 : 1});
    if (queue_tmpls(r, 0, {&GainAdj}) != 0) {
        hlog(2, "HSPR ERROR: %s: no cmd nodes\r\n", "nHSPr_mediaCtrl");
        return 1;
    }
    return 0;
}

} // extern "C"

int hspr::nHSPr_pConfigCmd(HspResource *r, int type, HspRequest *q)
{
    // Only the request is checked; r must be valid, as the queueing below uses it directly.
    if (!q)
        return 1;
    std::lock_guard<std::mutex> templates(g_templateLock);
    int u = q->urgent;
    switch (type) {
    case 0:
        if (q->mode == 1) {
            EchoCanceller.set(0, {q->play.echoCanceller});
            SetPlayDRCMode.set(0, {q->play.drc});
            // The gain is held to -2 to 4 before it goes out: 9 is sent as 4, and -5 as -2.
            PlayGainSet.set(0, {clampi(q->play.gain, -2, 4)});
            return queue_tmpls(r, u, {&EchoCanceller, &SetPlayDRCMode, &PlayGainSet})
                       ? no_nodes("nHSPr_pSetObVoiceParsCmd")
                       : 0;
        }
        SetRecAGC.set(0, {q->record.agc});
        SetSilenceMiddle.set(0, {0});
        SetSilenceMiddle.set(1, {0});
        SetSilenceMiddle.set(2, {int(q->record.soundStopMs)});
        return queue_tmpls(r, u, {&SetRecAGC, &SetSilenceMiddle}) ? no_nodes("nHSPr_pSetIbVoiceParsCmd") : 0;
    case 2:
        PlayGainSet.set(0, {q->play.gain + 1});
        return queue_tmpls(r, u, {&PlayGainSet}) ? no_nodes("nHSPr_pSetVoiceGainCmd") : 0;
    case 6:
        // Only the shared template changes. No command is queued, so this cannot fail for want of
        // a node, and a detector already running gets nothing new from it.
        set_dtmf_template(q->dtmf);
        return 0;
    case 7: {
        const HspCpProgram &p = q->program;
        // The request's level is in tenths, and the table lookup takes whole units. Mode 82 does
        // not use the result.
        int level = dBm2DspLinear(p.levelTenthDbm / 10);
        Tmpl *t;
        switch (q->mode) {
        case 81:
            // Modes 81 and 82 send times in 10 ms units, modes 83 and 84 in 5 ms units, so 100 ms
            // is 10 in the first pair and 20 in the second.
            CpFreqTemplate_On.set(0, {p.index, p.lowHz, p.highHz, p.timeMs / 10, level});
            t = &CpFreqTemplate_On;
            break;
        case 82:
            CpCadenceTemplate_On.set(0, {p.index, p.durationMs[0] / 10, p.durationMs[1] / 10, p.durationMs[2] / 10,
                                         p.durationMs[3] / 10});
            t = &CpCadenceTemplate_On;
            break;
        case 83:
            CpDisFreq_On.set(0, {2, 1, p.lowHz, p.timeMs / 5, level});
            t = &CpDisFreq_On;
            break;
        case 84:
            CpDisCadence_On.set(0, {2, 2, p.lowHz, level, p.durationMs[0] / 5, p.durationMs[1] / 5});
            t = &CpDisCadence_On;
            break;
        default:
            hlog(2, "HSPR ERROR: %s: unknown mode\r\n", "nHSPr_pSdtCpReqCmd");
            // Leaving here keeps t from being used unset.
            return 1;
        }
        return queue_tmpls(r, u, {t}) ? no_nodes("nHSPr_pSdtCpReqCmd") : 0;
    }
    case 24:
        DSPdebugMode.set(0, {q->words[0]});
        // A shortage of nodes shows only in the log; the caller gets 0 either way.
        if (queue_tmpls(r, u, {&DSPdebugMode}) != 0)
            hlog(2, "HSPR ERROR: %s: no cmd nodes\r\n", "nHSPr_pDebugModeCmd");
        return 0;
    default:
        return 1;
    }
}
