// The T.30 frame and V.34 report decoders, called directly as the command
// dispatcher calls them for FSK_DATA and V34_INFO events.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tovk_fax.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A reported frame: address, control, FCF, FIF and two check bytes.
Bytes frame(unsigned fcf, const Bytes &fif, unsigned ctl = 0x03)
{
    // The result is five bytes longer than the FIF, which the size tests below count on: 150 FIF
    // bytes make a frame of 155. The first FIF byte lands at index 3.
    Bytes f = {0xFF, static_cast<unsigned char>(ctl), static_cast<unsigned char>(fcf)};
    for (unsigned char c : fif)
        f.push_back(c);
    f.push_back(0xA5);  // check bytes: never read as FIF
    f.push_back(0xA5);
    return f;
}

// FIF bytes with the given T.30 bits set (bit n in octet (n-1)/8).
Bytes fif_bits(std::initializer_list<unsigned> bits, unsigned octets)
{
    // Bits and octets count from 1, so bit 44 is mask 0x08 at index 5. The caller must ask for
    // enough octets, since a bit beyond them would be written past the end of the vector.
    Bytes f(octets, 0);
    for (unsigned b : bits)
        f[(b - 1) / 8] |= static_cast<unsigned char>(1u << ((b - 1) % 8));
    return f;
}

// A zeroed line with its own fax result and one spare page. The line holds a raw pointer to res,
// so an instance has to stay where it was built; a test that needs a page links page into res
// itself.
struct Line {
    std::unique_ptr<LINE_STRUCT> line = std::make_unique<LINE_STRUCT>();
    fax_res res{};
    PAGE_RES page{};
    Line()
    {
        std::memset(line.get(), 0, sizeof(LINE_STRUCT));
        line->line_state = 2;
        line->Fax_result = &res;
        // A PPS carries its block number in one byte, so 0xFFFF matches none and the first PPS is
        // counted as a new block. Zero would make a first block 0 look like a repeat.
        tovk_fax_ws_of(line.get())->last_pps_block = 0xFFFF;
    }
    LINE_STRUCT *operator->() { return line.get(); }
    // sent is 1 for a frame this line transmitted and 0 for one it received; the same code can
    // have different effects by direction. The size passed includes the check bytes.
    void feed(const Bytes &f, int sent = 0) { _tovk_process_fsk_data(line.get(), sent, f.data(), unsigned(f.size())); }
    tovk_fax_ws *ws() { return tovk_fax_ws_of(line.get()); }
};

TEST(FskDecode, ReceivedDisOfThreeOctets)
{
    Line l;
    // 0x4C in octet 2 sets bits 11, 12 and 15: the first two give rate 3 and bit 15 gives
    // resolution 1. Octet 3 is zero, so its extend bit is clear and the fields from byte 9 on must
    // stay 0.
    l.feed(frame(128, {0x00, 0x4C, 0x00}));
    const uint8_t *d = l->dis_dtc;
    EXPECT_EQ(d[0], 0) << "received";
    EXPECT_EQ(d[2], 0) << "Receiver_t4";
    EXPECT_EQ(d[3], 3) << "Data_Signalling_Rate";
    EXPECT_EQ(d[4], 1) << "Resolution";
    // The scan time bits of octet 3 are all clear here, so 5 is a translated code and not a copy
    // of the bits.
    EXPECT_EQ(d[8], 5) << "Min_Scan_Line_Time";
    for (int i = 9; i < 70; ++i)
        ASSERT_EQ(d[i], 0) << "byte " << i;
    EXPECT_EQ(l->line_state, 3);
    EXPECT_EQ(l.res.termination_phase, 1u);
}

TEST(FskDecode, ExtensionOctetsAreReadOnlyWhileTheExtendBitIsSet)
{
    // Bit 44 (resolution unit) lies in octet 6: read only when octets 3, 4
    // and 5 carry their extend bits.
    for (bool extended : {false, true}) {
        Line l;
        // Bit 49 is the lowest bit of octet 7. Octet 6 keeps its extend bit clear in both rounds,
        // so bit 49 has to be ignored even when bit 44 is read.
        Bytes fif = fif_bits({44, 49}, 7);
        if (extended)
            fif[2] |= 0x80, fif[3] |= 0x80, fif[4] |= 0x80;
        l.feed(frame(128, fif));
        EXPECT_EQ(l->dis_dtc[17], extended ? 1 : 0) << "Resolution_Unit";
        EXPECT_EQ(l->dis_dtc[20], 0) << "octet 7 follows a clear extend bit of octet 6";
    }
}

TEST(FskDecode, TruncatedDisReadsMissingOctetsAsZero)
{
    Line l;
    // Extend bits promise octets 4 to 6, but the frame ends after octet 4.
    Bytes f = {0xFF, 0x13, 0x80, 0x00, 0x4C, 0x80, 0x81};
    l.feed(f);
    EXPECT_EQ(l->dis_dtc[3], 3);
    EXPECT_EQ(l->dis_dtc[14], 0);
    // No FIF at all. The rate falls from 3 back to 0, which shows that a later DIS replaces the
    // fields of the earlier one on the same line.
    Bytes tiny = {0xFF, 0x13, 0x80};
    l.feed(tiny);
    EXPECT_EQ(l->dis_dtc[3], 0);
}

// One DCS: the T.30 bits to set, the index into the line's dcs array to look at, and the value
// expected there. The rate and resolution sit one index lower than in dis_dtc: 2 and 3 instead of
// 3 and 4.
struct DcsCase {
    std::vector<unsigned> bits;
    int byte;
    int want;
};
class DcsField : public ::testing::TestWithParam<DcsCase> {};

TEST_P(DcsField, Decodes)
{
    Line l;
    Bytes fif = fif_bits({}, 16);
    // Indexes 2 to 14 are octets 3 to 15, each of which must announce its successor. The highest
    // bit used in the cases, 123, lies in octet 16 and would otherwise be skipped.
    for (int o = 2; o < 15; ++o)
        fif[o] |= 0x80;  // extend through octet 16
    for (unsigned b : GetParam().bits)
        fif[(b - 1) / 8] |= static_cast<unsigned char>(1u << ((b - 1) % 8));
    l.feed(frame(131, fif), 1);
    EXPECT_EQ(l->dcs[GetParam().byte], GetParam().want);
    EXPECT_EQ(l->dcs[0], 1) << "sent";
}

// Bits 28 and 123 count only together with bit 27: 27 and 28 give 2, while 28 alone gives 0. Bits
// 21 and 23 together are no scan time that DCS defines, hence 255, while 21 alone gives 1.
INSTANTIATE_TEST_SUITE_P(Cases, DcsField,
                         ::testing::Values(DcsCase{{27, 28}, 10, 2}, DcsCase{{27}, 10, 1}, DcsCase{{28}, 10, 0},
                                           DcsCase{{41, 105}, 3, 5}, DcsCase{{15}, 3, 1}, DcsCase{{42, 68}, 3, 1},
                                           DcsCase{{68, 97, 43}, 3, 4}, DcsCase{{68, 98}, 3, 10},
                                           DcsCase{{12}, 2, 1}, DcsCase{{11, 12, 14}, 2, 4},
                                           DcsCase{{21, 23}, 7, 255}, DcsCase{{21}, 7, 1},
                                           DcsCase{{27, 123}, 48, 1}, DcsCase{{123}, 48, 0}));

TEST(FskDecode, DcsKeepsItsRateWhileV34IsInUseAndSetsThePageType)
{
    Line l;
    l->v34_in_use = 1;
    // While V.34 is in use the rate comes from the V.34 report, so bits 11 and 12 of the DCS below
    // must not overwrite this 12. The initial bit rate is then taken from the stored value.
    l->dcs[2] = 12;
    Bytes fif = fif_bits({11, 12}, 9);
    fif[2] |= 0x80, fif[3] |= 0x80, fif[4] |= 0x80, fif[5] |= 0x80, fif[6] |= 0x80, fif[7] |= 0x80;
    fif[8] |= 1u << ((68 - 1) % 8);  // bit 68: JPEG
    l.feed(frame(130, fif));
    EXPECT_EQ(l->dcs[2], 12);
    EXPECT_EQ(l->cur_eff_page_type, 0x1u);
    EXPECT_EQ(l.res.initial_bit_rate, 12u);
}

TEST(FskDecode, IdentificationsAreReversed)
{
    Line l;
    // The number "+49 30 1234" as T.30 sends it: last character first,
    // padded with spaces.
    std::string tx = "4321 03 94+";
    tx.resize(20, ' ');
    l.feed(frame(67, Bytes(tx.begin(), tx.end())));
    EXPECT_STREQ(l->Info_res_buf.remote_id, "+49 30 1234");
    // Only the order is reversed here: the trailing space becomes a leading one and is kept,
    // whereas the padding of the TSI above was dropped.
    l.feed(frame(195, Bytes{'9', '8', ' '}));
    EXPECT_STREQ(l->Info_res_buf.subaddress, " 89") << "no spaces skipped";
    l.feed(frame(66, Bytes{'1', '2'}), 1);
    EXPECT_STREQ(l->Info_res_buf.remote_id, "+49 30 1234") << "a sent TSI is our own";
}

TEST(FskDecode, NsfCollectedWhileTheTotalStaysWithin258)
{
    Line l;
    // Each NSF is stored as a length byte followed by its FIF, so 150 bytes take 151. The limit
    // check, however, adds the size of the whole frame, which is four bytes more than what gets
    // stored.
    l.feed(frame(32, Bytes(150, 0x11)));  // n = 155: 151 bytes kept
    EXPECT_EQ(l->Nsf_nss_data_size, 151);
    EXPECT_EQ(l->Info_res_buf.nsf_nss_frame[0], 150);
    l.feed(frame(32, Bytes(110, 0x22)));  // 151 + 115 > 258: dropped
    EXPECT_EQ(l->Nsf_nss_data_size, 151);
    l.feed(frame(32, Bytes(100, 0x33)));  // 151 + 105 = 256: kept
    EXPECT_EQ(l->Nsf_nss_data_size, 252);
    EXPECT_EQ(l->Info_res_buf.nsf_nss_frame[151], 100);
    EXPECT_EQ(l->Info_res_buf.nsf_nss_frame[152], 0x33);
    EXPECT_EQ(l->Info_res_buf.nsf_nss_frame[252], 0) << "a 0 byte ends the data";
}

TEST(FskDecode, RepeatedPpsCountsItsFramesOnceAndPprRunsAreBinned)
{
    Line l;
    // The last FIF byte holds the frame count less one: 0x3F is 63 and stands for 64 frames. The
    // repeat has the same block number, so the total stays 64 and does not become 128.
    const Bytes pps = frame(191, {0x2F, 0x00, 0x05, 0x3F});  // EOP, page 0, block 5, 64 frames
    l.feed(pps);
    l.feed(pps);
    EXPECT_EQ(l.ws()->ecm_frames, 64u);
    EXPECT_EQ(l.ws()->last_pps_block, 5);
    // Each run of PPRs is closed by an MCF, which files the block by the length of its run and
    // resets ppr_run. Run 1 goes to the first counter, 2 and 3 to the second, 4 and 6 to the
    // third; together they make 16 PPRs.
    const unsigned runs[] = {1, 2, 3, 4, 6};
    for (unsigned r : runs) {
        for (unsigned i = 0; i < r; ++i)
            l.feed(frame(189, Bytes(32, 0)), 1);
        l.feed(frame(141, {}), 1);
    }
    EXPECT_EQ(l.ws()->blocks_ppr1, 1u);
    EXPECT_EQ(l.ws()->blocks_ppr23, 2u);
    EXPECT_EQ(l.ws()->blocks_ppr4, 2u);
    EXPECT_EQ(l.ws()->ppr_count, 16u);
    EXPECT_EQ(l.ws()->ppr_run, 0u);
}

// Runs inside the decoder, so it checks the state that holds only during the call: the in-callback
// mark is set and the asynchronous depth is forced to 0. The argument points to the caller's call
// counter.
int page_complete(LINE_STRUCT *line, int kind, void *arg)
{
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(line->in_callback, 1u);
    EXPECT_EQ(line->async_max_depth, 0u);
    ++*static_cast<int *>(arg);
    return 0;
}

// The line starts with Confirm at 1. A positive answer moves it to 2, where it stays; RTN moves it
// to 3, from which a DCN leads to 4 and a DCS to 5, while an EOP leaves it at 3.
struct ConfirmCase {
    unsigned answer;      // sent by the receiving side
    uint8_t after_answer;
    unsigned next;        // received next
    uint8_t after_next;
    uint32_t bad_pages;
};
class Confirmation : public ::testing::TestWithParam<ConfirmCase> {};

TEST_P(Confirmation, ReceivingSideAnswersThePage)
{
    const ConfirmCase c = GetParam();
    Line l;
    l->Confirm = 1;
    l->Cur_mode = 0;
    // The answer is recorded on a page of the result, so the list needs one entry, serving as both
    // head and tail.
    l.res.res_hd = l.res.res_tl = &l.page;
    int calls = 0;
    l->Page_complete_func = page_complete;
    l->Page_complete_arg = &calls;
    // A value other than 0 makes both the change to 0 inside the callback and the restoring
    // afterwards visible.
    l->async_max_depth = 3;
    l.feed(frame(c.answer, {}), 1);
    EXPECT_EQ(l->Confirm, c.after_answer);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(l->async_max_depth, 3u) << "restored after the callback";
    EXPECT_EQ(l->in_callback, 0u);
    EXPECT_EQ(l.page.confirmation, c.answer);
    EXPECT_EQ(l.res.bad_pages, c.bad_pages);
    l.feed(frame(c.next, {}));
    EXPECT_EQ(l->Confirm, c.after_next);
}

// 76 and 77 are both RTN and differ only in the low bit, which tells the sending station. The page
// keeps the code as received, with that bit.
INSTANTIATE_TEST_SUITE_P(Cases, Confirmation,
                         ::testing::Values(ConfirmCase{141, 2, 251, 2, 0},   // MCF; DCN changes nothing
                                           ConfirmCase{205, 2, 251, 2, 1},   // RTP with no bad lines
                                           ConfirmCase{77, 3, 251, 4, 1},    // RTN, then DCN
                                           ConfirmCase{77, 3, 131, 5, 1},    // RTN, then DCS
                                           ConfirmCase{76, 3, 47, 3, 1}));   // RTN, then EOP

struct PhaseStep {
    unsigned fcf;
    uint32_t phase;
};
TEST(FskDecode, PhaseFollowsTheSession)
{
    Line l;
    // The phase after an MCF (141) depends on the code before it: 3 after MPS (78), 2 after EOM
    // (142), 5 after EOP (46). The steps share one line, so their order matters. After RR (110)
    // the remembered code is still the earlier MCF, and the phase stays 4.
    const PhaseStep steps[] = {{128, 1}, {130, 1}, {132, 3}, {78, 4}, {141, 3}, {142, 2},
                               {141, 2}, {46, 4},  {141, 5}, {110, 4}, {141, 4}};  // RR never becomes the last code
    for (const PhaseStep &s : steps) {
        l.feed(frame(s.fcf, Bytes(3, 0)));
        ASSERT_EQ(l.res.termination_phase, s.phase) << "after " << s.fcf;
    }
    // PPS carries its command: PPS-MPS sets phase 4 and counts as MPS.
    l.feed(frame(191, {0x4F, 0, 0, 0}));
    EXPECT_EQ(l.res.termination_phase, 4u);
    EXPECT_EQ(l->last_fsk_fcf, 0x4Fu);
    l.feed(frame(141, {}));
    EXPECT_EQ(l.res.termination_phase, 3u);
    Line none;
    none->Fax_result = nullptr;
    none.feed(frame(132, {}));
    EXPECT_EQ(none->last_fsk_fcf, 0u) << "nothing without a fax result";
}

TEST(FskDecode, LogWrapsBefore1020AndSkipsFramesItsLengthByteCannotHold)
{
    Line l;
    unsigned expect = 0;
    // A record is two bytes plus the frame, so it advances the position by 102. If the wrap point
    // is 1020, the tenth frame starts at 918 and ends at 1020; the eleventh would not fit and
    // starts again at 0.
    for (int i = 0; i < 12; ++i) {
        const Bytes f = frame(32, Bytes(95, static_cast<unsigned char>(i)));  // 100 bytes
        if (expect + f.size() > TOVK_FSK_LOG_WRAP)
            expect = 0;
        l.feed(f);
        ASSERT_EQ(tovk_fsk_log_pos(l.line.get()), expect + 102) << "frame " << i;
        EXPECT_EQ(tovk_fsk_log(l.line.get())[expect], 100);
        // Two record bytes and the three bytes before the FIF are skipped, so this is the first
        // FIF byte, which holds the number of the frame.
        EXPECT_EQ(tovk_fsk_log(l.line.get())[expect + 2 + 3], i);
        expect += 102;
    }
    const unsigned before = tovk_fsk_log_pos(l.line.get());
    const Bytes big = frame(32, Bytes(300, 1));
    l.feed(big);
    EXPECT_EQ(tovk_fsk_log_pos(l.line.get()), before) << "a 305-byte frame is not logged";
}

TEST(FskStr, NamesAndIdentification)
{
    char buf[TOVK_FSK_STR_SIZE];
    Bytes f = frame(64, Bytes(20, 'a'));
    // The first FIF character comes last once the identification is reversed, and as a control
    // character it is printed as the octal escape \012. The a5 in the text is byte 24, the second
    // check byte of this 25-byte frame.
    f[3] = '\n';
    get_fsk_str(f.data(), unsigned(f.size()), buf);
    EXPECT_EQ(std::string(buf), std::string("CSI Called subscriber identification ff 03 a5 \"") +
                                    std::string(19, 'a') + "\\012\"");
    const Bytes short_csi = {0xFF, 0x03, 64, '1'};
    get_fsk_str(short_csi.data(), unsigned(short_csi.size()), buf);
    EXPECT_STREQ(buf, "CSI Called subscriber identification ff 03 00") << "byte 24 lies past the frame";
    // An unknown code leaves the buffer untouched, so a caller must put something in it beforehand
    // if it means to print it regardless.
    strcpy(buf, "unchanged");
    const Bytes unknown = {0xFF, 0x03, 7};
    get_fsk_str(unknown.data(), 3, buf);
    EXPECT_STREQ(buf, "unchanged");
}

// While an older application's fax block is converted, the page-complete
// function sees the application's own record, in its layout.
uint32_t g_seen_bad_pages = 0;
void *g_seen_record = nullptr;
// Reads the bad page count at offset 4 of the application's layout by copying bytes, because the
// record is not a fax_res at this moment. The values go to globals since the test compares them
// after the call.
int page_seen(LINE_STRUCT *line, int, void *)
{
    g_seen_record = line->Fax_result;
    std::memcpy(&g_seen_bad_pages, static_cast<unsigned char *>(line->Fax_result) + 4, 4);
    return 0;
}

TEST(FskDecode, PageCompleteSeesTheApplicationsRecord)
{
    Line l;
    unsigned char app_record[TOVK_FAX_RES_SIZE_48] = {};
    // With these three fields set, Fax_result is switched to app_record for the length of the
    // callback. The count of 1 seen there shows that the library's record was converted before the
    // call, not after it.
    l->fax_result_app = app_record;
    l->fax_result_app_entry = &args_fax_compat_info[0];
    l->fax_result_entry = tovk_compat_current(&args_fax_compat_info[0]);
    l.res.res_hd = l.res.res_tl = &l.page;
    l->Confirm = 1;
    l->Page_complete_func = page_seen;
    l.feed(frame(205, {}), 1);  // RTP for a page without bad lines: a bad page
    EXPECT_EQ(g_seen_record, static_cast<void *>(app_record));
    EXPECT_EQ(g_seen_bad_pages, 1u);
    EXPECT_EQ(l->Fax_result, static_cast<void *>(&l.res)) << "the library's record again after the call";
}

std::vector<std::string> g_frame_traces;
// Keeps only the text reported under mask 6, so other traces cannot satisfy a search in the frame
// test.
void frame_sink(LINE_STRUCT *, int mask, const char *text)
{
    if (mask == 6)
        g_frame_traces.push_back(text);
}

bool traced(const std::string &want)
{
    for (const std::string &t : g_frame_traces)
        if (t.find(want) != std::string::npos)
            return true;
    return false;
}

TEST(FskDecode, HexAndNameTraces)
{
    tovk_trace_set_sink(frame_sink);
    Line l;
    struct Case {
        Bytes frame;
        int sent;
        const char *hex, *name;
    };
    // The arrow gives the direction. FIFs of up to four bytes are written out here, while those of
    // 20 and 40 bytes shrink to dots between the header and the check bytes. Code 7 has no name,
    // so the hex text is repeated in its place.
    const Case cases[] = {
        {frame(128, {0x00, 0x4C, 0x00}, 0x13), 0, "< ff 13 80 00 4c 00 a5 a5 ", "  DIS Digital identification signal"},
        {frame(67, Bytes(20, '1')), 1, "> ff 03 43 ... a5 a5 ", "  TSI Transmitting subscriber identification ff 03 a5"},
        {frame(32, Bytes(40, 0x11)), 0, "< ff 03 20 ... a5 a5 ", "  NSF Non-standard facilities"},
        {frame(191, {0x2F, 0, 1, 0}), 0, "< ff 03 bf 2f 00 01 00 a5 a5 ", "  PPS-EOP Partial page signal: End of procedures"},
        {frame(207, {0x4F}), 0, "< ff 03 cf 4f a5 a5 ", "  EOR-MPS End of retransmission: Multipage signal"},
        {frame(7, {}), 0, "< ff 03 07 a5 a5 ", "  < ff 03 07 a5 a5 "},
    };
    for (const Case &c : cases) {
        g_frame_traces.clear();
        l.feed(c.frame, c.sent);
        EXPECT_TRUE(traced(c.hex)) << c.hex;
        EXPECT_TRUE(traced(c.name)) << c.name;
    }
    // The sink is set without naming a line, so leaving it in place would let later tests go on
    // filling this list.
    tovk_trace_set_sink(nullptr);
}

// ---- V.34 reports -------------------------------------------------------------

// A tag: its length (the bytes behind the length byte), id, type, value.
Bytes tag_u8(unsigned id, unsigned v) { return {3, static_cast<unsigned char>(id), 0x00, static_cast<unsigned char>(v)}; }

// Wraps the tags in a zeroed event packet. The tags are copied into a local buffer that the packet
// points to, and that buffer lives until the decoder returns.
void v34(LINE_STRUCT *line, const Bytes &tags)
{
    Bytes t = tags;
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.verb = TOVK_VERB_EVENT;
    a.tag_ptr = t.data();
    a.tags_left = uint32_t(t.size());
    _tovk_process_v34_info(line, &a);
}

TEST(V34Info, SpeedsAndModeSelection)
{
    struct Case {
        unsigned code, stored;
    };
    // The stored rate is not simply the code plus 10: that holds for 0 and 13, but 1 gives 12 and
    // 2 gives 11.
    for (const Case c : {Case{1, 12}, Case{2, 11}, Case{0, 10}, Case{13, 23}}) {
        Line l;
        v34(l.line.get(), tag_u8(FAXTAG_V34_SPEED, c.code));
        EXPECT_EQ(l->v34_speed, c.stored) << c.code;
        EXPECT_EQ(l->dcs[2], c.stored);
    }
    Line l;
    tovk_fax_ws_of(l.line.get())->media_type = 1;
    v34(l.line.get(), tag_u8(FAXTAG_V34_STATUS, 4));
    EXPECT_EQ(l->v34_in_use, 1u);
    EXPECT_EQ(l.ws()->ppr_allowance, 1);
    // A rate other than 0 is set so that the clearing by status 7 shows; the same status also ends
    // V.34 use and takes back the PPR allowance.
    l->dcs[2] = 14;
    v34(l.line.get(), tag_u8(FAXTAG_V34_STATUS, 7));
    EXPECT_EQ(l->v34_in_use, 0u);
    EXPECT_EQ(l->dcs[2], 0);
    EXPECT_EQ(l.ws()->ppr_allowance, 0);
}

std::vector<std::string> g_traces;
void sink(LINE_STRUCT *, int, const char *text) { g_traces.push_back(text); }

TEST(V34Info, V8MessageTrace)
{
    tovk_trace_set_sink(sink);
    Line l;
    for (size_t n : {size_t(4), size_t(9)}) {
        g_traces.clear();
        Bytes data(n);
        for (size_t i = 0; i < n; ++i)
            data[i] = static_cast<unsigned char>(0xE0 + i);
        Bytes tags = tag_u8(FAXTAG_V34_STATUS, 3);
        // The length byte counts the id, the type and the n data bytes, but not itself: 6 for n =
        // 4 and 11 for n = 9.
        Bytes v8 = {static_cast<unsigned char>(2 + n), FAXTAG_V8_DATA, 0x00};
        v8.insert(v8.end(), data.begin(), data.end());
        tags.insert(tags.end(), v8.begin(), v8.end());
        // The command comes behind the data in the same packet, so a decoder that printed as soon
        // as it met the data tag would not yet know the command.
        Bytes cmd = tag_u8(FAXTAG_V8_COMMAND, 1);
        tags.insert(tags.end(), cmd.begin(), cmd.end());
        v34(l.line.get(), tags);
        bool found = false;
        for (const std::string &t : g_traces)
            if (t.find("V.8 message") != std::string::npos) {
                found = true;
                // Four bytes are printed in full, while nine are cut to the first three and the
                // last three.
                EXPECT_NE(t.find(n == 4 ? "V.8 message < CM e0 e1 e2 e3" : "V.8 message < CM e0 e1 e2 ... e6 e7 e8"),
                          std::string::npos)
                    << t;
            }
        EXPECT_TRUE(found) << n;
    }
    tovk_trace_set_sink(nullptr);
}

}  // namespace
