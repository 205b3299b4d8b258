// The telephony record and the line operations call control uses on it
// (call-progress detection and its queue, digits, the protocol query), and
// the release wait for a release the line took in before the wait asked:
// against a scripted module playing the network and the DSP channel.
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ecc_line_fixture.h"
#include "ecc_proto.h"
#include "tovk_tel.h"

namespace {

using namespace ecc_test;
using pyrn::testing::EccCommand;

// The module's word that the call is gone, with its clearing cause.
Bytes released(uint16_t cause, uint16_t subcause, uint16_t location)
{
    return EccModulePeer::event(ECCEV_LOOP_CUR_LOST, {u8(ECCTAG_BCHANNEL_ID, 3), u16(ECCTAG_IDLE_CAUSE, cause),
                                                      u16(ECCTAG_IDLE_SUBCAUSE, subcause),
                                                      u16(ECCTAG_IDLE_CAUSE_LOCATION, location)});
}
// A 183's SIP header block holding one whole header, the last of its set.
Bytes one_sip_header()
{
    const std::string chunk = std::string("Subject") + '\0' + "x" + '\0';
    return state(VSMI_PROCEEDING_SIP_HEADER,
                 {u16(ECCTAG_SIP_HEADER_DATA_LEN, uint16_t(chunk.size())), u16(ECCTAG_SIP_HEADER_DATA_FLAGS, 0x3F),
                  EccModulePeer::bytes(ECCTAG_SIP_HEADER_DATA, Bytes(chunk.begin(), chunk.end()))});
}
// A signal-detection report of the DSP channel (facility 5, event 6).
Bytes detected(std::vector<Bytes> tags) { return ScriptedDevice::command(TOVK_VERB_EVENT, 6, tags); }
Bytes dtmf(char digit) { return ScriptedDevice::tag(4, 0x10, {uint8_t(digit)}); }

class EccClientLine : public EccLine {
protected:
    void SetUp() override
    {
        EccLine::SetUp();
        on_trunk();
        peer->set_bchannel_state(VSMI_IDLE);
        peer->set_dsp(true);
    }
    void TearDown() override
    {
        _tovk_api_ver_compiled = ZQ_API_VERSION;
        EccLine::TearDown();
    }
    static args_cc cc()
    {
        args_cc a;
        std::memset(&a, 0, sizeof(a));
        a.timeout = 5000;
        return a;
    }
    // Queues call-progress pairs as the board's reports leave them.
    void queue(std::initializer_list<uint8_t> bytes)
    {
        tovk_cc_ws *ws = tovk_cc_ws_of(line);
        for (uint8_t b : bytes)
            ws->cp_queue[ws->cp_queue_write++] = b;
        if (ws->cp_queue_write >= TOVK_CP_QUEUE_SIZE)
            ws->cp_queue_write = 0;
    }
    // What has come in is dispatched now (a poll); its result.
    RES poll()
    {
        args_packet rp;
        std::memset(&rp, 0, sizeof(rp));
        rp.timeout = 0;
        (void)TovkIntRcvProcessPkt(line, &rp);
        return rp.res;
    }
    std::vector<EccCommand> detector() const { return peer->seen(TOVK_FAC_SIG_DET); }
};

// The record's layouts: every layout of its table is the current record
// without the fields later interfaces added (and, before the last, without
// the call information block's SIP Call-ID string).
TEST(ArgsTelephone, LayoutsOfTheTableMatchTheRecord)
{
    constexpr size_t call_id = sizeof(((call_res *)nullptr)->sip_call_id);
    const struct {
        uint32_t version;
        size_t first_absent;  // offset in the current record of the first field the layout lacks
    } cases[] = {
        {2806102, offsetof(args_telephone, subcause)},
        {3006300, offsetof(args_telephone, transport)},
        {3306600, offsetof(args_telephone, user_sip_header_count)},
        {3506601, offsetof(args_telephone, fax_media_feature_tag)},
        {3606700, offsetof(args_telephone, fallback_rtp_reinvite)},
        {3706701, offsetof(args_telephone, sip_headers_buf_size)},
        {4006703, offsetof(args_telephone, per_call_transport_protocol)},
    };
    for (const auto &c : cases) {
        const tovk_compat_entry *e = args_telephone_compat_info;
        while (e->version != 0 && e->version != c.version)
            ++e;
        ASSERT_EQ(e->version, c.version);
        EXPECT_EQ(e->size, c.first_absent - call_id) << c.version;
    }
    const tovk_compat_entry *last = args_telephone_compat_info;
    while (last[1].version != 0)
        ++last;
    EXPECT_EQ(last->size, sizeof(args_telephone));
    // The first layout: the same fields after a 648-byte block.
    EXPECT_EQ(args_telephone_compat_info[0].size, 8 + 648 + (offsetof(args_telephone, subcause) - 3031));
}

// The queue's entries as TovkDataCP hands them out, one entry each.
TEST_F(EccClientLine, DataCpEntries)
{
    cap_on(86);
    const struct {
        const char *what;
        std::vector<uint8_t> entry;
        uint8_t type, data;
        std::vector<uint16_t> cadence;
        std::vector<int> freq;  // frequency, level of three tones
    } cases[] = {
        {"result", {2, 32}, 2, 32, {0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
        {"answer tone", {3, 0}, 3, 0, {0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
        {"raw high", {1, 201}, 1, 201, {0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
        {"cadence {200, 400, 1000, 3000}",
         {5, 200, 5, 0, 5, 144, 5, 1, 5, 0xE8, 5, 3, 5, 0xB8, 5, 0x0B},
         5, 0, {200, 400, 1000, 3000}, {0, 0, 0, 0, 0, 0}},
        {"one tone {440 Hz, -150 cBm}",
         {4, 0xB8, 4, 1, 4, 0x6A, 4, 0xFF, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0},
         4, 0, {0, 0, 0, 0}, {440, -150, 0, 0, 0, 0}},
        {"SIP headers complete", {6, 0}, 6, 0, {0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        for (uint8_t b : c.entry)
            queue({b});
        args_telephone t{};
        ASSERT_EQ(TovkIntDataCP(line, &t), 0) << c.what;
        EXPECT_EQ(+t.type, +c.type) << c.what;
        EXPECT_EQ(+t.data, +c.data) << c.what;
        EXPECT_EQ(std::vector<uint16_t>(t.cadence_pattern, t.cadence_pattern + 4), c.cadence) << c.what;
        const std::vector<int> f = {t.freq_data[0].frequency, t.freq_data[0].level, t.freq_data[1].frequency,
                                    t.freq_data[1].level, t.freq_data[2].frequency, t.freq_data[2].level};
        EXPECT_EQ(f, c.freq) << c.what;
    }
    args_telephone t{};
    EXPECT_EQ(TovkIntDataCP(line, &t), 1) << "empty";
    EXPECT_EQ(+t.res.status, 0u);
    // A report waiting in the line's input joins the queue first; 54 is
    // the board's own code for dial tone.
    line->cp_det_mode = 0x05;
    peer->feed_from(TOVK_FAC_SIG_DET, {{detected({u8(5, 54)})}});
    EXPECT_EQ(TovkIntDataCP(line, &t), 0);
    EXPECT_EQ(+t.type, 2);
    EXPECT_EQ(+t.data, 32);
    // Refused: an asynchronous context, no call-progress capability.
    queue({2, 33});
    t = args_telephone{};
    t.async_lp = &t;
    EXPECT_EQ(TovkIntDataCP(line, &t), -1);
    EXPECT_EQ(+t.res.code, uint32_t(APIERR_ASYNC_LP_ERR));
    line->capabilities[86 / 8] = 0;
    t = args_telephone{};
    EXPECT_EQ(TovkIntDataCP(line, &t), -1);
    EXPECT_EQ(+t.res.code, uint32_t(APIERR_BOARDCAPABILITY));
}

// A flood of results: the queue keeps the first 63 in their order and drops
// what finds it full (a 64th written would make it look empty, losing all).
TEST_F(EccClientLine, CallProgressQueueFloodKeepsWhatFits)
{
    cap_on(86);
    line->cp_det_mode = 0x05;
    std::vector<Bytes> tags;
    for (int i = 0; i < 70; ++i)
        tags.push_back(u8(5, uint8_t(100 + i)));
    peer->feed_from(TOVK_FAC_SIG_DET, {{detected(tags)}});
    std::vector<int> got;
    args_telephone t{};
    while (got.size() < 80 && TovkIntDataCP(line, &t) == 0) {
        EXPECT_EQ(+t.type, 2);
        got.push_back(t.data);
        t = args_telephone{};
    }
    ASSERT_EQ(got.size(), 63u);
    for (int i = 0; i < 63; ++i)
        EXPECT_EQ(got[size_t(i)], 100 + i);
    EXPECT_EQ(line->Final_call_progress, 169) << "the latest result is kept all the same";
    // Room again once read: the next result is queued.
    peer->feed_from(TOVK_FAC_SIG_DET, {{detected({u8(5, 46)})}});
    ASSERT_EQ(TovkIntDataCP(line, &t), 0);
    EXPECT_EQ(+t.data, 46);
}

// A result without its value byte is a malformed report: ignored, it
// neither queues a result 0 nor wipes the latest result.
TEST_F(EccClientLine, ResultWithoutItsValueIsIgnored)
{
    cap_on(86);
    line->cp_det_mode = 0x05;
    peer->feed_from(TOVK_FAC_SIG_DET, {{detected({u8(5, 46)})}, {detected({ScriptedDevice::tag(5, 0x00, {})})}});
    args_telephone t{};
    ASSERT_EQ(TovkIntDataCP(line, &t), 0);
    EXPECT_EQ(+t.data, 46);
    EXPECT_EQ(TovkIntDataCP(line, &t), 1) << "nothing more queued";
    EXPECT_EQ(line->Final_call_progress, 46);
}

// While a recording watches for silence through the reduced detector (no
// call progress enabled), a SILENCE result raises the line's silence flag
// for the recorder and queues nothing; other results are not queued either.
TEST_F(EccClientLine, SilenceWhileRecordingRaisesTheFlag)
{
    cap_on(86);
    line->cp_det_mode = 0x12;
    line->Cur_mode = 2;
    peer->feed_from(TOVK_FAC_SIG_DET, {{detected({u8(5, 53), u8(5, 33)})}});
    EXPECT_EQ(+poll().status, 0u);
    EXPECT_EQ(+line->Silence_timeout, 1) << "53 is the board's own code for silence";
    line->Cur_mode = 255;
    args_telephone t{};
    EXPECT_EQ(TovkIntDataCP(line, &t), 1);
}

// An application of the first interface: its 850-byte record gets the
// entry where its layout keeps type and data; one older than every layout
// is refused.
TEST_F(EccClientLine, DataCpWrapperByInterface)
{
    cap_on(86);
    queue({2, 46});
    std::vector<uint8_t> old(850, 0);
    _tovk_api_ver_compiled = 104800;
    EXPECT_EQ(TovkDataCP(line, reinterpret_cast<args_telephone *>(old.data())), 0);
    const size_t type_at = 8 + 648 + (offsetof(args_telephone, type) - offsetof(args_telephone, phonenum));
    EXPECT_EQ(+old[type_at], 2);
    EXPECT_EQ(+old[type_at + 1], 46);
    RES r;
    std::memcpy(&r, old.data(), sizeof(r));
    EXPECT_EQ(+r.status, 0u);
    _tovk_api_ver_compiled = 104700;
    args_telephone t{};
    EXPECT_EQ(TovkDataCP(line, &t), -1);
    EXPECT_EQ(+t.res.code, uint32_t(APIERR_VERSION));
    args_tone tone{};
    EXPECT_EQ(TovkTonePeek(line, &tone), -1);
    EXPECT_EQ(+tone.res.code, uint32_t(APIERR_VERSION));
}

// Enable starts the detector with the protocol code's detection type and
// the options asked; a second enable is refused; disable stops it.
TEST_F(EccClientLine, CallProgressEnableAndDisable)
{
    cap_on(86);
    const struct {
        uint32_t protocol, call_mode, cadence;
        uint8_t type, orig_answer;
        bool raw;
    } cases[] = {{1, 0, 0, 1, 0, true}, {2, 90, 0, 0, 1, true}, {3, 0, 1, 2, 0, true},
                 {4, 0, 0, 1, 0, false}, {5, 99, 0, 0, 0, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.protocol);
        peer->clear_seen();
        args_telephone t{};
        t.call_protocol_code = c.protocol;
        t.call_mode = c.call_mode;
        t.report_cadence = c.cadence;
        ASSERT_EQ(TovkIntLineCallProgressEnable(line, &t), 0);
        EXPECT_EQ(line->cp_det_mode, 0x05);
        EXPECT_EQ(line->cp_last_cpc, int32_t(c.protocol));
        const auto start = detector();
        ASSERT_EQ(start.size(), 1u);
        EXPECT_EQ(start[0].verb, uint32_t(TOVK_VERB_START));
        EXPECT_EQ(start[0].specifier, 3u);
        ASSERT_NE(start[0].find(2), nullptr);
        EXPECT_EQ(start[0].find(2)->as_int(), c.type);
        EXPECT_EQ(start[0].find(3)->as_int(), c.orig_answer);
        EXPECT_EQ(start[0].find(27) != nullptr, c.raw);
        EXPECT_EQ(start[0].find(28) != nullptr, c.cadence != 0);

        args_telephone again{};
        again.call_protocol_code = 2;
        EXPECT_EQ(TovkIntLineCallProgressEnable(line, &again), -1);
        EXPECT_EQ(+again.res.code, uint32_t(APIERR_BADSTATE));

        args_telephone off{};
        EXPECT_EQ(TovkIntLineCallProgressDisable(line, &off), 0);
        EXPECT_EQ(line->cp_det_mode, 0);
        EXPECT_EQ(detector().back().verb, uint32_t(TOVK_VERB_FINISH));
        EXPECT_EQ(TovkIntLineCallProgressDisable(line, &off), -1);
        EXPECT_EQ(+off.res.code, uint32_t(APIERR_BADSTATE));
    }
    args_telephone bad{};
    bad.call_protocol_code = 7;
    EXPECT_EQ(TovkIntLineCallProgressEnable(line, &bad), -1);
    EXPECT_EQ(+bad.res.code, uint32_t(APIERR_BADPARAMETER));
    args_telephone off{};
    EXPECT_EQ(TovkIntLineCallProgressDisable(line, &off), 0);
    EXPECT_EQ(line->cp_det_mode, 0);

    // While the line records, the reduced detector takes over (sent at
    // once, its answer not awaited while recording).
    peer->clear_seen();
    line->Cur_mode = 2;
    args_telephone rec{};
    rec.call_protocol_code = 2;
    tovk_res_set(&rec.res, ZQ_STATUS_ERROR, APIERR_BUSY);  // left from an earlier call
    EXPECT_EQ(TovkIntLineCallProgressEnable(line, &rec), 0);
    EXPECT_EQ(+rec.res.status, 0u);
    ASSERT_EQ(detector().size(), 1u);
    EXPECT_EQ(detector()[0].verb, uint32_t(TOVK_VERB_START));
    EXPECT_EQ(detector()[0].specifier, 2u);
    EXPECT_EQ(line->cp_det_mode, 0x06);
    // Its disable stops the reduced detector; a result the record held
    // from an earlier call is no failure of the disable.
    args_telephone stale{};
    tovk_res_set(&stale.res, ZQ_STATUS_ERROR, APIERR_BADSTATE);
    EXPECT_EQ(TovkIntLineCallProgressDisable(line, &stale), 0);
    EXPECT_EQ(+stale.res.status, 0u);
    EXPECT_EQ(line->cp_det_mode, 0);
    EXPECT_EQ(detector().back().verb, uint32_t(TOVK_VERB_FINISH));
    EXPECT_EQ(detector().back().specifier, 2u);
    line->Cur_mode = 255;

    line->capabilities[86 / 8] = 0;
    line->cp_det_mode = 0;
    args_telephone nocap{};
    nocap.call_protocol_code = 2;
    EXPECT_EQ(TovkLineCallProgressEnable(line, &nocap), -1);
    EXPECT_EQ(+nocap.res.code, uint32_t(APIERR_BOARDCAPABILITY));
}

// Digits: a detected digit waits in the tone buffer; a peek leaves it for
// the get; with call-progress tones asked a queued result counts.
TEST_F(EccClientLine, TonePeekAndGet)
{
    args_tone t{};
    EXPECT_EQ(TovkIntTonePeek(line, &t), -1) << "nothing there";
    EXPECT_EQ(+t.res.status, 0u);
    peer->feed_from(TOVK_FAC_SIG_DET, {{detected({dtmf('5')})}});
    t = args_tone{};
    EXPECT_EQ(TovkTonePeek(line, &t), '5');
    args_tone g{};
    g.millisecs = 0;
    EXPECT_EQ(TovkIntToneGet(line, &g), '5');
    EXPECT_EQ(TovkIntTonePeek(line, &g), -1) << "taken";

    // Tone ends are kept as 0 when detection asked for them.
    line->Tonedetect_state = 0x80 | 16;
    peer->feed_from(TOVK_FAC_SIG_DET, {{detected({dtmf('1'), ScriptedDevice::tag(8, 0x41, {80, 0})})}});
    g = args_tone{};
    g.millisecs = 100;
    EXPECT_EQ(TovkIntToneGet(line, &g), '1');
    EXPECT_EQ(TovkIntToneGet(line, &g), 0);

    queue({2, 33});
    args_tone cp{};
    cp.tone_cp = 1;
    EXPECT_EQ(TovkIntTonePeek(line, &cp), 1);
    args_tone plain{};
    EXPECT_EQ(TovkIntTonePeek(line, &plain), -1) << "a result is not a digit";
}

// A peek judges only the outcome of its own get: a result block left from
// an earlier call (an application reusing its record) neither makes it
// take the waiting digit while saying nothing was there, nor stays.
TEST_F(EccClientLine, PeekWithAnEarlierResultKeepsTheDigit)
{
    peer->feed_from(TOVK_FAC_SIG_DET, {{detected({dtmf('7')})}});
    EXPECT_EQ(+poll().status, 0u);
    const RES earlier[] = {{ZQ_STATUS_ERROR, APIERR_BADPARAMETER}, {ZQ_STATUS_TIMEOUT, 0}, {ZQ_STATUS_ALERT, 1}};
    for (const RES &r : earlier) {
        SCOPED_TRACE(r.status);
        args_tone t{};
        t.res = r;
        EXPECT_EQ(TovkTonePeek(line, &t), '7');
        EXPECT_EQ(+t.res.status, 0u);
        EXPECT_EQ(+t.digit, '7');
    }
    args_tone g{};
    EXPECT_EQ(TovkIntToneGet(line, &g), '7') << "still there for the get";
    args_tone none{};
    none.res = earlier[0];
    EXPECT_EQ(TovkTonePeek(line, &none), -1);
    EXPECT_EQ(+none.res.status, 0u) << "nothing there is no failure";
}

// A played digit: the tone type (90 taken as DTMF), its length and the
// silence after it; types the line cannot play are refused.
TEST_F(EccClientLine, TonePlay)
{
    cap_on(93);
    line->phone_params[2] = 20;  // gap after a digit: 20 x 5 ms
    args_tone t{};
    t.digit = '5';
    t.tone_type = 90;
    t.millisecs = 70;
    tovk_res_set(&t.res, ZQ_STATUS_TIMEOUT, 0);  // left from an earlier call: the play's result replaces it
    TovkTonePlay(line, &t);
    EXPECT_EQ(+t.res.status, 0u);
    EXPECT_EQ(peer->tones(), "5");
    const auto gen = peer->seen(TOVK_FAC_SIG_GEN);
    ASSERT_EQ(gen.size(), 1u);
    EXPECT_EQ(gen[0].find(14)->as_int(), 16);
    EXPECT_EQ(gen[0].find(2)->as_int(), 70);
    EXPECT_EQ(gen[0].find(3)->as_int(), 100);

    const struct {
        uint32_t type;
        uint32_t code;
    } refused[] = {{18, APIERR_BOARDCAPABILITY}, {13, APIERR_BADPARAMETER}};
    for (const auto &c : refused) {
        args_tone r{};
        r.digit = '1';
        r.tone_type = c.type;
        TovkIntTonePlay(line, &r);
        EXPECT_EQ(+r.res.status, 2u) << c.type;
        EXPECT_EQ(+r.res.code, c.code) << c.type;
    }
    EXPECT_EQ(peer->tones(), "5") << "nothing more played";
}

// A release the line took in before the release wait asked for the
// channel's state keeps its cause: whether the state query meets it or an
// earlier receive dispatched it. A new call forgets it.
TEST_F(EccClientLine, ReleaseBeforeTheWaitReportsItsCause)
{
    const struct {
        const char *what;
        bool dispatched;  // an earlier receive took it in
        bool new_call;    // a call was answered after it
        uint32_t cause, subcause, location;
    } cases[] = {
        {"met by the state query", false, false, 16, 5, 2},
        {"dispatched before the wait", true, false, 31, 0, 3},
        {"then a new call", true, true, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        peer->play({released(uint16_t(c.dispatched ? (c.new_call ? 17 : 31) : 16), uint16_t(c.subcause),
                             uint16_t(c.location))});
        if (c.dispatched) {
            // The receive that took it in reports the hang-up to its caller.
            const RES r = poll();
            EXPECT_EQ(+r.status, uint32_t(ZQ_STATUS_ERROR_HANGUP));
            EXPECT_EQ(+r.code, 3u);
        }
        if (c.new_call) {
            args_cc a = cc();
            TovkIntCallAccept(line, &a);
            ASSERT_EQ(+a.res.status, 0u);
        }
        args_cc w = cc();
        TovkIntCallWaitForRelease(line, &w);
        EXPECT_EQ(+w.res.status, 0u) << w.res.code;
        EXPECT_EQ(+w.cause, c.cause);
        EXPECT_EQ(+w.subcause, c.subcause);
        EXPECT_EQ(+w.cause_location, c.location);
        EXPECT_EQ(line->Disconnect, 0);
        EXPECT_EQ(+tovk_cc_ws_of(line)->release_kept, 0) << "reported once";
    }
}

// The release right behind the state query's answer, in the same packet
// (the call still active when the module answered): the dispatcher takes
// it in behind the answer; the wait reports it with its cause at once
// rather than wait for a change that already came.
TEST_F(EccClientLine, ReleaseBehindTheStateAnswerReportsItsCause)
{
    peer->on(ECCVERB_REQUEST, ECCREQ_BCHANNEL_STATE, {state(VSMI_ACTIVE), released(16, 5, 2)});
    args_cc w = cc();
    TovkIntCallWaitForRelease(line, &w);
    EXPECT_EQ(+w.res.status, 0u) << w.res.code;
    EXPECT_EQ(+w.cause, 16u);
    EXPECT_EQ(+w.subcause, 5u);
    EXPECT_EQ(+w.cause_location, 2u);
    EXPECT_EQ(line->Disconnect, 0);
    EXPECT_EQ(+tovk_cc_ws_of(line)->release_kept, 0) << "reported once";
}

// The completion wait that collected a 183's SIP headers writes the bytes
// used into the telephone record its caller points at, and queues the
// headers' completion for TovkDataCP.
TEST_F(EccClientLine, CompletionWaitWritesTheHeaderSizeThroughTheTelephoneRecord)
{
    cap_on(86);
    peer->feed({{state(VSMI_DIAL_DONE)},
                {one_sip_header()},
                {state(VSMI_OUTGOING_ALERTING)}});
    std::vector<char> buf(256);
    args_telephone tel{};
    args_cc a = cc();
    a.call_protocol_code = 2;
    a.sip_headers_buf = buf.data();
    a.sip_headers_buf_size = uint32_t(buf.size());
    a.telephone_args = &tel;
    EXPECT_EQ(TovkIntCallWaitForComplete(line, &a), 1);
    EXPECT_GT(+a.sip_headers_buf_size, 4u + 24);
    EXPECT_EQ(+tel.sip_headers_buf_size, +a.sip_headers_buf_size);
    args_telephone cp{};
    ASSERT_EQ(TovkIntDataCP(line, &cp), 0);
    EXPECT_EQ(+cp.type, TOVK_CP_KIND_SIP_HEADERS);
}

}  // namespace

namespace {

// The call-progress run that completes a 183's SIP headers writes their
// size through the telephone record as well.
TEST_F(EccClientLine, CallProgressRunWritesTheHeaderSizeThroughTheTelephoneRecord)
{
    cap_on(86);
    peer->feed({{one_sip_header()},
                {state(VSMI_OUTGOING_PROCEEDING)},
                {EccModulePeer::event(ECCEV_CONNECT, {u8(ECCTAG_BCHANNEL_ID, 3), u8(ECCTAG_CP_VALUE, 46)})}});
    std::vector<char> buf(256);
    args_telephone inner{};  // the line call API's own record
    args_cc a = cc();
    a.sip_headers_buf = buf.data();
    a.sip_headers_buf_size = uint32_t(buf.size());
    a.telephone_args = &inner;
    args_telephone tel{};
    tel.call_protocol_code = 2;
    tel.timeout = 5000;
    EccCallEvent ev{};
    ev.state = VSMI_OUTGOING_ALERTING;
    EXPECT_EQ(RunCallProgress(line, 1, 3, &tel, &a, &ev, 0), 0);
    EXPECT_EQ(+tel.res.code, 333u);
    EXPECT_GT(+a.sip_headers_buf_size, 4u + 24);
    EXPECT_EQ(+inner.sip_headers_buf_size, +a.sip_headers_buf_size);
    args_telephone cp{};
    ASSERT_EQ(TovkIntDataCP(line, &cp), 0);
    EXPECT_EQ(+cp.type, TOVK_CP_KIND_SIP_HEADERS);
}

}  // namespace
