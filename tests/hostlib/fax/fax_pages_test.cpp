// Sending and receiving pages on a line attached to the scripted fax board:
// the commands and bulk data the board gets, the board's page reports and
// T.30 frames handed back through the host core's command dispatcher, and
// the raw, DCX and information-packet files the pages come from and go to.
#include "fax_pages_fixture.h"

namespace {

using namespace fax_pages;

// ---- Sending ------------------------------------------------------------------

TEST_F(Pages, StripStartGoesOncePerFormatChangeAndAgainAfterAPageEnd)
{
    // An outline such as "R2 D R3" reads one command per word: a letter for the verb and the
    // request's number. R2 is a strip start, R3 a page end, D a block of data, S the session's
    // begin and F its finish.
    args_fax a{};
    const Bytes p1 = pattern(300, 1), p2 = pattern(200, 2);
    send_data(p1, 4, &a);
    send_data(p2, 4, &a);
    ASSERT_EQ(a.res.status, 0u) << a.res.code;
    // Going from format 4 to 0 in the middle of a page needs a strip start of its own, although
    // format 0 at the start of a page goes without one, as the page end test below shows.
    send_data(p1, 0, &a);  // another format on the same page
    a.resolution = 1;
    TovkFaxNextPageRaw(line, &a);
    send_data(p2, 4, &a);  // the page end forgot the format
    ASSERT_EQ(a.res.status, 0u) << a.res.code;
    const auto cmds = board->take();
    EXPECT_EQ(outline(cmds), "R2 D D R2 D R3 R2 D");
    // This list holds page ends as well as strip starts: of its four requests the one at index 2
    // is the R3, so the strip starts are 0, 1 and 3.
    const auto starts = only(cmds, TOVK_VERB_REQUEST);
    EXPECT_EQ(tags(starts[0]), (std::vector<std::pair<uint32_t, int64_t>>{{FAXTAG_XMIT_STRIP_FORMAT, board_format(4)}}));
    EXPECT_EQ(tags(starts[1]), (std::vector<std::pair<uint32_t, int64_t>>{{FAXTAG_XMIT_STRIP_FORMAT, board_format(0)}}));
    EXPECT_EQ(tags(starts[3]), (std::vector<std::pair<uint32_t, int64_t>>{{FAXTAG_XMIT_STRIP_FORMAT, board_format(4)}}));
    Bytes want = p1;
    want.insert(want.end(), p2.begin(), p2.end());
    want.insert(want.end(), p1.begin(), p1.end());
    want.insert(want.end(), p2.begin(), p2.end());
    EXPECT_EQ(board->data(), want) << "every byte reaches the board, in order";
    // The last data went out after the page end, so a page is open again: mode 1 marks the line as
    // sending, and the flag makes the next page end or end of document close the page.
    EXPECT_EQ(line->Cur_mode, 1);
    EXPECT_EQ(line->Need_end_of_page, 1);
}

// A page end describes the page to come, not the one it closes. The values set before the first
// TovkFaxNextPageRaw therefore travel with the end of page one, and the last page end, made by
// TovkFaxEndOfDocument, has nothing to announce but that it is the last.
TEST_F(Pages, PageEndCarriesTheNextPageAndPendingPageParametersOnce)
{
    args_fax a{};
    const Bytes d = pattern(64, 3);
    send_data(d, 0, &a);
    // Page parameters are only stored by TovkFaxPageParams and wait for the next page end. The
    // stored set must be dropped once it has gone, or it would be repeated with the second page
    // end.
    args_fax_page_params pp{};
    pp.top_margin = 5;
    pp.bottom_margin = 6;
    pp.length = 280;
    pp.ascii_pad = 0;
    pp.image_pad = 1;
    TovkFaxPageParams(line, &pp);
    a.resolution = 3;
    a.width = 1;
    a.eff_page_type = 0;
    a.force_eom = 1;
    TovkFaxNextPageRaw(line, &a);
    send_data(d, 0, &a);
    a.resolution = 1;
    a.width = 0;
    a.force_eom = 0;
    TovkFaxNextPageRaw(line, &a);
    send_data(d, 0, &a);
    // The session's end is scripted before the call because TovkFaxEndOfDocument returns only
    // after it has read it. Code 0 is the good end of a send.
    then({finished(0)});
    EXPECT_EQ(TovkFaxEndOfDocument(line, &a), 0) << a.res.status << "/" << a.res.code;
    const auto eops = only(board->take(), TOVK_VERB_REQUEST);
    // Three requests in all means three page ends and no strip start: data in format 0 at the
    // start of a page is sent without one.
    ASSERT_EQ(eops.size(), 3u);
    using T = std::vector<std::pair<uint32_t, int64_t>>;
    EXPECT_EQ(tags(eops[0]), (T{{FAXTAG_IS_LAST_PAGE, 0}, {FAXTAG_XMIT_PG_RES, 3}, {FAXTAG_XMIT_PG_WIDTH, 1},
                                {FAXTAG_EFF_PAGE_TYPE, 0}, {FAXTAG_FORCE_EOM, 1}, {FAXTAG_XMIT_PG_TOP_MAR, 5},
                                {FAXTAG_XMIT_PG_BOT_MAR, 6}, {FAXTAG_XMIT_PG_LEN, 280}, {FAXTAG_XMIT_PG_PAD, 1},
                                {FAXTAG_XMIT_PG_IMAGE_LIMITS, 2}, {FAXTAG_XMIT_PG_BREAK, 1}}));
    EXPECT_EQ(tags(eops[1]), (T{{FAXTAG_IS_LAST_PAGE, 0}, {FAXTAG_XMIT_PG_RES, 1}, {FAXTAG_XMIT_PG_WIDTH, 0},
                                {FAXTAG_EFF_PAGE_TYPE, 0}, {FAXTAG_FORCE_EOM, 0}}))
        << "the page parameters went with the first page end only";
    EXPECT_EQ(tags(eops[2]), (T{{FAXTAG_IS_LAST_PAGE, 1}}));
    EXPECT_EQ(line->Need_end_of_page, 0);
}

TEST_F(Pages, HeldBulkSendDispatchesTheWaitingPageReportFirst)
{
    // The count starts at SIZE_MAX so that a callback that did not run cannot be taken for one
    // that saw 0 bytes at the board.
    struct Seen {
        ScriptedFaxBoard *board;
        size_t bytes_at_report = SIZE_MAX;
    } seen{board.get()};
    // The line takes a plain function pointer, so the lambda may capture nothing and gets its
    // state through Page_complete_arg. It looks only at reports of kind 1.
    line->Page_complete_func = [](LINE_STRUCT *l, int kind, void *arg) {
        auto *s = static_cast<Seen *>(arg);
        if (kind == 1)
            s->bytes_at_report = s->board->data().size();
        (void)l;
        return 0;
    };
    line->Page_complete_arg = &seen;
    board->play({page_complete(1100)});  // waiting for the line: the driver holds the send
    args_fax a{};
    const Bytes d = pattern(5000, 9);
    send_data(d, 0, &a);
    EXPECT_EQ(a.res.status, 0u) << a.res.code;
    EXPECT_EQ(seen.bytes_at_report, 0u) << "the page report was dispatched before any data went";
    EXPECT_EQ(line->Page_ct, 1);
    EXPECT_EQ(board->data(), d);
    // The callback's argument is a local of this test, so the callback is taken off the line
    // before that local goes out of scope.
    line->Page_complete_func = nullptr;
}

TEST_F(Pages, BulkPassThatTakesNothingAndHoldsNothingEndsTheSend)
{
    // The driver's answer to the first pass says 0 bytes taken and carries only the bulk flag, so
    // nothing is held for later either. A loop that merely sent the remaining 100 bytes again
    // would make no progress; the send has to give up with an error after one DATA command.
    SendResult nothing;
    nothing.msg_len = 0;
    nothing.flags = TOVK_MSG_FLAG_BULK;
    dev.push_send_result(nothing);
    args_fax a{};
    const Bytes d = pattern(100, 4);
    send_data(d, 0, &a);
    EXPECT_EQ(a.res.status, uint32_t(ZQ_STATUS_ERROR));
    EXPECT_EQ(only(board->take(), TOVK_VERB_DATA).size(), 1u) << "one pass, no retry loop";
}

TEST_F(Pages, DataOutsideATrainedSessionIsABadState)
{
    // State 0 is also where the line stands once a session has ended. The state must be checked
    // before the data is handed on, which is why the board may see no DATA command here.
    line->line_state = 0;
    args_fax a{};
    const Bytes d = pattern(10, 4);
    send_data(d, 0, &a);
    EXPECT_EQ(a.res.status, uint32_t(ZQ_STATUS_ERROR));
    EXPECT_EQ(a.res.code, uint32_t(APIERR_BADSTATE));
    EXPECT_TRUE(only(board->take(), TOVK_VERB_DATA).empty());
}

// Two session ends arrive: the first with the cause, the second as the answer to the abort. The
// abort must go out once only, and its own end must not start another one.
TEST_F(Pages, LossOfLoopCurrentAtTheEndAbortsTheBoardsSessionOnce)
{
    // With a page still open the end of document first sends its page end, the R3 in front of the
    // F2.
    line->Need_end_of_page = 1;
    then({finished(3)});  // HNG_NO_LOOP_CURRENT
    then({finished(2)});  // the abort's own end
    args_fax a{};
    EXPECT_EQ(TovkFaxEndOfDocument(line, &a), -1);
    EXPECT_EQ(a.res.status, uint32_t(ZQ_STATUS_ERROR_HANGUP));
    // The caller gets the code of the first end, 3. The abort's own end, code 2, must not
    // overwrite the reason the session was lost.
    EXPECT_EQ(a.res.code, 3u);
    const auto cmds = board->take();
    EXPECT_EQ(only(cmds, TOVK_VERB_FINISH).size(), 1u);
    EXPECT_EQ(outline(cmds), "R3 F2");
}

// An end code other than 0 is usually the hangup, but 45 after a page answered with RTN still ends
// the document well. The page has gone out and counts as sent; the RTN only makes it a bad one.
TEST_F(Pages, RtnAnsweredPageEndsTheDocumentWellAndCountsBad)
{
    fax_res fr{};
    line->Fax_result = &fr;
    line->Cur_mode = 1;
    line->Need_end_of_page = 1;
    tovk_fax_ws_of(line)->ffom_state = 1;
    // The page report itself names no bad lines, so the bad page counted below can come only from
    // the RTN.
    then({page_complete(1000, 0)});
    then({confirmation(0x4C)});  // RTN
    then({finished(45)});        // HNG_XMITD_RTN_DCN
    args_fax a{};
    EXPECT_EQ(TovkFaxEndOfDocument(line, &a), 0) << a.res.status << "/" << a.res.code;
    EXPECT_EQ(a.res.status, 0u);
    EXPECT_EQ(fr.num_pages, 1u);
    EXPECT_EQ(fr.bad_pages, 1u);
    ASSERT_NE(fr.res_tl, nullptr);
    EXPECT_EQ(fr.res_tl->confirmation, 0x4C);
    EXPECT_EQ(fr.res_tl->direction, 1u);
    EXPECT_EQ(fr.res_tl->time_t4, 3100u);
    EXPECT_EQ(line->Disconnect, 0);
    // With a single page the list's tail is also its head, so freeing this one record frees the
    // whole list.
    _tovk_free_func(fr.res_tl, -1, TOVK_ALLOC_PAGE_BREAK);
}

// The table follows one rule. The page state is the base, any RTN lifts it to at least 2, and a
// final rate below the initial one adds 3, unless iaf is set. RTNs do not add up: state 1 with two
// RTNs gives 2, and state 3 with one RTN stays 3.
struct FomCase {
    uint8_t state;
    uint32_t rtn;
    uint32_t initial_rate;
    uint8_t final_rate;
    uint32_t iaf;
    uint32_t ffom;
};
class FigureOfMerit : public Pages, public ::testing::WithParamInterface<FomCase> {};

TEST_P(FigureOfMerit, FromThePageStateRtnsAndTheRateFallback)
{
    const FomCase c = GetParam();
    fax_res fr{};
    fr.count_RTN = c.rtn;
    fr.initial_bit_rate = c.initial_rate;
    line->Fax_result = &fr;
    tovk_fax_ws_of(line)->ffom_state = c.state;
    line->dcs[TOVK_DCS_RATE] = c.final_rate;
    line->iaf_mode = c.iaf;
    _tovk_process_fom(line);
    EXPECT_EQ(fr.ffom, c.ffom);
    // Processing runs with the line's record pointer cleared as well, so the function has to test
    // the pointer before it reads the counts or writes the result.
    line->Fax_result = nullptr;
    _tovk_process_fom(line);  // without a result record nothing happens
}

// Traced through: state 1 with a drop from rate 5 to 3 gives 1 + 3 = 4; one RTN makes that 2 + 3 =
// 5; state 3 with the drop gives 6. The last case has the same drop but iaf 1, so it stays at 1.
INSTANTIATE_TEST_SUITE_P(Table, FigureOfMerit,
                         ::testing::Values(FomCase{1, 0, 5, 5, 0, 1}, FomCase{1, 2, 5, 5, 0, 2},
                                           FomCase{2, 0, 5, 5, 0, 2}, FomCase{3, 1, 5, 5, 0, 3},
                                           FomCase{1, 0, 5, 3, 0, 4}, FomCase{1, 1, 5, 3, 0, 5},
                                           FomCase{3, 0, 5, 3, 0, 6}, FomCase{1, 0, 5, 3, 1, 1}));

// A document of two pages from an information-packet file, the whole way:
// session begin, remote identification and training, pages, end.
TEST_F(Pages, WholeSendOfATwoPageDocument)
{
    // TovkFaxSend begins the session itself, so the line starts from state 2 and not from the
    // state of a running session.
    line->line_state = 2;
    const Bytes p1 = pattern(9000, 5), p2 = pattern(700, 6);
    const std::string path = temp_path("doc");
    Bytes doc = rec(DOCUMENT_PARAMETERS, {1, 0, 0});
    // The second DOCUMENT_PARAMETERS lies behind NEW_PAGE, yet its values belong in the page end
    // of page one. The sender therefore has to read on to the next page's set-up before it closes
    // the current page.
    for (const Bytes &r : {rec(FAX_DATA, p1), rec(NEW_PAGE, {}), rec(DOCUMENT_PARAMETERS, {0, 0, 0}), rec(FAX_DATA, p2)})
        doc.insert(doc.end(), r.begin(), r.end());
    put_file(path, doc);
    args_infopkt o{};
    o.fname = path.c_str();
    o.fmode = "r";
    InfopktStream *ips = TovkIntInfopktOpen(&o);
    ASSERT_NE(ips, nullptr);
    // The list of page results is cut to this length by dropping the oldest, so it must have room
    // for both pages.
    pyrn::config::of(line).max_pagelist = 30;

    // The board's side is scripted in the order the send asks for it: the remote's identification,
    // training, then a report and a confirmation for each page.
    then({fsk_remote(kDisOffering)});
    then({ev(FAXEV_TRAINING_COMPLETED)});
    then({page_complete(1100)});
    then({confirmation(0x8C)});
    then({page_complete(200)});
    // The last confirmation and the session's end come in one group. The confirmation still has to
    // be counted for page two before the end is acted on.
    then({confirmation(0x8C), finished(0)});
    args_fax a{};
    a.s_ips = ips;
    TovkFaxSend(line, &a);
    EXPECT_EQ(a.res.status, 0u) << a.res.code;
    // During the send the line points at the result record inside the caller's argument block. It
    // must let go of it before returning, since the block belongs to the caller and may soon be
    // gone.
    EXPECT_EQ(line->Fax_result, nullptr);
    EXPECT_EQ(a.fax_res.num_pages, 2u);
    EXPECT_EQ(a.fax_res.bad_pages, 0u);
    EXPECT_EQ(a.fax_res.ffom, 1u);
    std::vector<FaxCommand> cmds;
    // SET commands are left out so that the outline shows only the session, its pages and its
    // data.
    for (const FaxCommand &c : board->take())
        if (c.verb != TOVK_VERB_SET)
            cmds.push_back(c);
    EXPECT_EQ(outline(cmds), "S2 D R3 D R3");
    Bytes want = p1;
    want.insert(want.end(), p2.begin(), p2.end());
    EXPECT_EQ(board->data(), want);
    const auto eops = only(cmds, TOVK_VERB_REQUEST);
    ASSERT_EQ(eops.size(), 2u);
    EXPECT_EQ(eops[0].find(FAXTAG_IS_LAST_PAGE)->as_int(), 0);
    EXPECT_EQ(eops[0].find(FAXTAG_XMIT_PG_RES)->as_int(), 0) << "the second page's DOCUMENT_PARAMETERS";
    EXPECT_EQ(eops[1].find(FAXTAG_IS_LAST_PAGE)->as_int(), 1);
    // The page records were allocated during the send and hang on the caller's result record, so
    // freeing them is left to the caller.
    free_page_results(&a.fax_res);
    args_infopkt c{};
    c.ips = ips;
    TovkIntInfopktClose(&c);
    std::remove(path.c_str());
}

// The return value has three meanings: 1 when a page follows, 0 when the stream ended after a
// page, and -1 with a code when the stream makes no sense at this point.
struct NextPageCase {
    const char *name;
    std::vector<Bytes> records;
    bool page_in_progress;
    int ret;
    uint32_t code;
};
class NextPage : public Pages, public ::testing::WithParamInterface<NextPageCase> {};

TEST_P(NextPage, SetUpDataAndEndOfStream)
{
    const NextPageCase c = GetParam();
    Bytes mem;
    for (const Bytes &r : c.records)
        mem.insert(mem.end(), r.begin(), r.end());
    args_infopkt o{};
    o.buf = mem.data();
    o.buf_size = int64_t(mem.size());
    o.fmode = "r";
    InfopktStream *ips = TovkIntInfopktOpenMem(&o);
    ASSERT_NE(ips, nullptr);
    // The flag tells the call whether a page has already been sent, and it turns two results
    // round: an empty stream is a normal end after a page but an error before the first, and bare
    // data is a first page but an error in mid-document.
    line->Need_end_of_page = c.page_in_progress;
    args_fax a{};
    a.s_ips = ips;
    EXPECT_EQ(TovkFaxNextPage(line, &a), c.ret) << c.name;
    EXPECT_EQ(a.res.code, c.code) << c.name;
    args_infopkt k{};
    k.ips = ips;
    TovkIntInfopktClose(&k);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NextPage,
    ::testing::Values(NextPageCase{"first_data_is_the_first_page", {rec(FAX_DATA, {1, 2})}, false, 1, 0},
                      NextPageCase{"end_after_the_last_page", {}, true, 0, 0},
                      NextPageCase{"data_without_set_up_mid_document", {rec(FAX_DATA, {1})}, true, -1,
                                   APIERR_FILEFORMAT},
                      NextPageCase{"no_pages_at_all", {}, false, -1, APIERR_FILEFORMAT},
                      NextPageCase{"set_up_announces", {rec(NEW_PAGE, {}), rec(FAX_DATA, {1})}, true, 1, 0},
                      NextPageCase{"unknown_records_skipped", {rec(4242, {}), rec(FAX_DATA, {1})}, false, 1, 0}),
    [](const auto &i) { return std::string(i.param.name); });

// ---- Raw and DCX files ----------------------------------------------------------------

Bytes zqg3_header(uint16_t x, uint16_t y, uint16_t width)
{
    // The 16-bit fields are stored low byte first, and the width begins at the odd offset 9, so
    // they are put in byte by byte. A width of 3072, 0x0C00, becomes 0x00 and 0x0C; a resolution
    // of 300, 0x012C, becomes 0x2C and 0x01.
    Bytes h(TOVK_ZQG3_HEADER_SIZE, 0);
    h[0] = 0xBB;
    h[1] = 1;
    h[3] = 1;
    h[4] = uint8_t(x), h[5] = uint8_t(x >> 8);
    h[6] = uint8_t(y), h[7] = uint8_t(y >> 8);
    h[8] = 1;
    h[9] = uint8_t(width), h[10] = uint8_t(width >> 8);
    h[11] = h[12] = 1;
    return h;
}

Bytes zqg3_header_for_test() { return zqg3_header(300, 300, 3072); }

// The sign of zqg3 chooses the treatment. A positive value skips the header and takes strip
// parameters from it, a negative one only skips it, and 0 sends the file as it is, header
// included.
struct RawCase {
    const char *name;
    bool header;
    int32_t zqg3;
    size_t body;
    bool strip_params;  // strip parameters from the header (300 x 300, 3072 pixels: code 3, width 1)
    bool header_sent;
};
class RawFile : public Pages, public ::testing::WithParamInterface<RawCase> {};

TEST_P(RawFile, HeaderIsSkippedOrSentAsAsked)
{
    const RawCase c = GetParam();
    Bytes file = c.header ? zqg3_header(300, 300, 3072) : Bytes{};
    const Bytes body = pattern(c.body, 7);
    file.insert(file.end(), body.begin(), body.end());
    const std::string path = temp_path("raw");
    put_file(path, file);
    args_fax a{};
    a.fname = path.c_str();
    a.fmt = 0;
    a.zqg3 = c.zqg3;
    TovkFaxSendFile(line, &a);
    EXPECT_EQ(a.res.status, 0u) << c.name << " " << a.res.code;
    const auto cmds = board->take();
    const auto reqs = only(cmds, TOVK_VERB_REQUEST);
    if (c.strip_params) {
        ASSERT_EQ(reqs.size(), 1u) << c.name;
        EXPECT_EQ(reqs[0].find(FAXTAG_XMIT_STRIP_RES)->as_int(), 3);
        EXPECT_EQ(reqs[0].find(FAXTAG_XMIT_STRIP_WIDTH)->as_int(), 1);
    } else {
        EXPECT_TRUE(reqs.empty()) << c.name;
    }
    // Where no header is skipped, the board must get the file from its first byte, including files
    // too short to hold a header.
    EXPECT_EQ(board->data(), c.header_sent ? file : body) << c.name;
    // The count is rounded up: the file of 20128 bytes, 128 of header and 20000 of body, needs two
    // full blocks of 8048 and a third for the remaining 4032.
    EXPECT_EQ(only(cmds, TOVK_VERB_DATA).size(), (file.size() + 8047) / 8048) << "8048-byte blocks";
    std::remove(path.c_str());
}

// The short file has 100 bytes, less than the 128 of a header. It must go out whole and not be
// lost in the attempt to read a header.
INSTANTIATE_TEST_SUITE_P(Cases, RawFile,
                         ::testing::Values(RawCase{"positive_sets_strip_params", true, 1, 20000, true, false},
                                           RawCase{"negative_only_skips", true, -1, 500, false, false},
                                           RawCase{"zero_sends_it_whole", true, 0, 500, false, true},
                                           RawCase{"no_header_sent_whole", false, 1, 300, false, true},
                                           RawCase{"short_file_sent_whole", false, 1, 100, false, true}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(Pages, OpenFileSendStopsAtTheGivenSize)
{
    const Bytes body = pattern(1000, 8);
    const std::string path = temp_path("raw");
    put_file(path, body);
    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    args_fax a{};
    a.use_open_file = 1;
    a.fp = f;
    a.open_file_size = 0x100000000LL + 600;  // only the low 32 bits count
    TovkFaxSendFile(line, &a);
    EXPECT_EQ(a.res.status, 0u);
    EXPECT_EQ(board->data(), Bytes(body.begin(), body.begin() + 600));
    // The send reads no further than it was told and leaves the file open, so the caller can go on
    // from byte 600 of the same handle.
    EXPECT_EQ(std::ftell(f), 600);
    std::fclose(f);
    // The caller says the file is open but gives no handle; this is refused as a bad parameter.
    a = {};
    a.use_open_file = 1;
    TovkFaxSendFile(line, &a);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_BADPARAMETER));
    std::remove(path.c_str());
}

// Builds a DCX file: the magic number, the table of 32-bit page offsets, then the pages one behind
// the other. Unused entries stay 0, which marks the end of the table. With DCX's 1024 entries the
// first page lies at 4 + 4096 = 4100.
Bytes dcx_file(const std::vector<Bytes> &pages, std::vector<uint32_t> *offsets = nullptr)
{
    Bytes f(4 + 4 * TOVK_DCX_TABLE_ENTRIES, 0);
    const uint32_t magic = TOVK_DCX_MAGIC;
    std::memcpy(f.data(), &magic, 4);
    for (size_t i = 0; i < pages.size(); ++i) {
        // The offset is taken before the page is appended, so a page ends where the next begins
        // and the last ends with the file.
        const uint32_t at = uint32_t(f.size());
        std::memcpy(&f[4 + 4 * i], &at, 4);
        if (offsets)
            offsets->push_back(at);
        f.insert(f.end(), pages[i].begin(), pages[i].end());
    }
    return f;
}

TEST_F(Pages, DcxPagesGoOutAsPcxEachEndingThePageBefore)
{
    // The page of 9000 bytes is longer than one block of 8048, so it goes out as two DATA
    // commands, the "D D" in the outline.
    const std::vector<Bytes> pages = {pattern(300, 1), pattern(9000, 2), pattern(50, 3)};
    const std::string path = temp_path("dcx");
    put_file(path, dcx_file(pages));
    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    args_fax a{};
    a.fp = f;
    int n = 0;
    // TovkFaxNextPageDCX moves to the next table entry and, with combine 0, ends the page before
    // it. The call that finds no further page returns something other than 1 and sends no page
    // end, so the third page stays open for the end of the document.
    for (a.combine = 1; TovkFaxNextPageDCX(line, &a) == 1; a.combine = 0) {
        ASSERT_EQ(TovkFaxSendPageDCX(line, &a), 0) << a.res.code;
        ++n;
    }
    EXPECT_EQ(a.res.status, 0u);
    EXPECT_EQ(n, 3);
    std::fclose(f);
    const auto cmds = board->take();
    // Page 1 continues the page in progress (combine 1): no page end before it.
    EXPECT_EQ(outline(cmds), "R2 D R3 R2 D D R3 R2 D");
    // Strip starts and page ends carry the resolution under different tags, so the two kinds of
    // request are checked apart. Both must say resolution 1.
    for (const FaxCommand &c : only(cmds, TOVK_VERB_REQUEST))
        if (c.specifier == FAXREQ_XMIT_STRIP_START) {
            EXPECT_EQ(c.find(FAXTAG_XMIT_STRIP_FORMAT)->as_int(), board_format(9));
            EXPECT_EQ(c.find(FAXTAG_XMIT_STRIP_RES)->as_int(), 1);
        } else {
            EXPECT_EQ(c.find(FAXTAG_XMIT_PG_RES)->as_int(), 1);
            EXPECT_EQ(c.find(FAXTAG_XMIT_PG_WIDTH)->as_int(), 0);
        }
    Bytes want;
    for (const Bytes &p : pages)
        want.insert(want.end(), p.begin(), p.end());
    EXPECT_EQ(board->data(), want);
    std::remove(path.c_str());
}

// An entry of 0 stands for one byte past the end of the file, an offset that is known only after
// the file has been built.
struct BadEntryCase {
    const char *name;
    uint32_t entry;
};
class DcxBadEntry : public Pages, public ::testing::WithParamInterface<BadEntryCase> {};

TEST_P(DcxBadEntry, SendsNothing)
{
    Bytes file = dcx_file({pattern(100, 1)});
    const uint32_t e = GetParam().entry == 0 ? uint32_t(file.size() + 1) : GetParam().entry;
    std::memcpy(&file[4], &e, 4);
    const std::string path = temp_path("dcx");
    put_file(path, file);
    FILE *f = std::fopen(path.c_str(), "rb");
    args_fax a{};
    a.fp = f;
    a.combine = 1;
    // Stepping to the page does not look at where its entry points. The offset is checked when the
    // page is sent, and that has to happen before the first byte goes to the board.
    ASSERT_EQ(TovkFaxNextPageDCX(line, &a), 1);
    EXPECT_EQ(TovkFaxSendPageDCX(line, &a), -1);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_FILEFORMAT));
    EXPECT_TRUE(board->data().empty());
    std::fclose(f);
    std::remove(path.c_str());
}

// Offset 4099 is the last byte of the table, one short of the first place a page can start.
INSTANTIATE_TEST_SUITE_P(Cases, DcxBadEntry,
                         ::testing::Values(BadEntryCase{"inside_the_table", 4099}, BadEntryCase{"past_the_end", 0}),
                         [](const auto &i) { return std::string(i.param.name); });

// ---- Receiving ------------------------------------------------------------------

struct PostCase {
    const char *name;
    std::vector<std::vector<Bytes>> after_page;  // packets after the page's data
    int expect_another;
};
class PostMessage : public Pages, public ::testing::WithParamInterface<PostCase> {};

// The first call returns the page's data; the second finds no more data and reads the exchange
// after the page: the page report, the remote's post-message command, the local answer and, where
// these do not settle it, the remote's next frame.
TEST_P(PostMessage, DecidesWhetherAnotherPageFollows)
{
    const PostCase c = GetParam();
    line->Cur_mode = 0;
    const Bytes d = pattern(1500, 1);
    then({data_cmd(d)});
    for (const auto &p : c.after_page)
        then(p);
    std::vector<uint8_t> buf(2048);
    args_fax a{};
    a.buf = buf.data();
    a.size = uint32_t(buf.size());
    ASSERT_EQ(TovkFaxReceiveData(line, &a), int(d.size())) << c.name;
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(d.size())), d);
    // The preset -1 is neither of the two answers, so a call that leaves the field alone is
    // noticed.
    a.expect_another = -1;
    EXPECT_EQ(TovkFaxReceiveData(line, &a), 0) << c.name << " " << a.res.status << "/" << a.res.code;
    EXPECT_EQ(a.expect_another, c.expect_another) << c.name;
    // Both marks must be used up by the decision. One left set would count towards the next page.
    EXPECT_EQ(line->Page_complete, 0);
    EXPECT_EQ(line->Confirm, 0);
    EXPECT_TRUE(later.empty()) << c.name << ": the decision read everything the board said";
}

// MPS promises another page and EOP answered with MCF ends the document. After EOP with RTN, or
// after EOM, only the remote's next frame decides: a DCS means another page, while a DCN or a DIS
// means none. 0x2E and 0x2F both stand for EOP here.
INSTANTIATE_TEST_SUITE_P(
    Cases, PostMessage,
    ::testing::Values(
        PostCase{"mps", {{page_complete(100)}, {confirmation(0x4F)}, {fsk_local(kMcf)}}, 1},
        PostCase{"eop_mcf", {{page_complete(100)}, {confirmation(0x2E)}, {fsk_local(kMcf)}}, 0},
        PostCase{"eop_rtn_dcn", {{page_complete(100)}, {confirmation(0x2E)}, {fsk_local(kRtn)}, {fsk_remote(kDcn)}}, 0},
        PostCase{"eop_rtn_dcs", {{page_complete(100)}, {confirmation(0x2F)}, {fsk_local(kRtn)}, {fsk_remote(kDcsT4)}},
                 1},
        PostCase{"eom_dcs", {{page_complete(100)}, {confirmation(0x8E)}, {fsk_local(kMcf)}, {fsk_remote(kDcsT4)}}, 1},
        PostCase{"eom_dis_turnaround",
                 {{page_complete(100)}, {confirmation(0x8E)}, {fsk_local(kMcf)}, {fsk_remote(kDisOffering)}},
                 0}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(Pages, UnknownPostMessageCommandFails)
{
    line->Cur_mode = 0;
    // The page report has to come first, since a confirmation without one is dropped and its
    // command would not be looked at.
    board->play({page_complete(10)});
    board->play({confirmation(0x22)});
    std::vector<uint8_t> buf(1024);
    args_fax a{};
    a.buf = buf.data();
    a.size = 1024;
    EXPECT_EQ(TovkFaxReceiveData(line, &a), -1);
    EXPECT_EQ(a.res.status, uint32_t(ZQ_STATUS_ERROR));
}

TEST_F(Pages, BufferBelow1024IsRefused)
{
    std::vector<uint8_t> buf(1024);
    args_fax a{};
    a.buf = buf.data();
    // The limit itself is allowed: 1023 bytes are refused with a code of their own, 1024 are
    // accepted further down. The refusal leaves the line able to receive.
    a.size = 1023;
    EXPECT_EQ(TovkFaxReceiveData(line, &a), -1);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_INSUFF_BUFFER));
    board->play({data_cmd({1, 2, 3})});
    a = {};
    a.buf = buf.data();
    a.size = 1024;
    EXPECT_EQ(TovkFaxReceiveData(line, &a), 3);
}

// A packet of no bytes is no board packet: a parse error, and the board's
// next packet is still read by the next call.
TEST_F(Pages, EmptyBoardPacketIsAParseError)
{
    dev.push_receive(Bytes{});
    board->play({data_cmd({1, 2, 3})});
    std::vector<uint8_t> buf(1024);
    args_fax a{};
    a.buf = buf.data();
    a.size = 1024;
    EXPECT_EQ(TovkFaxReceiveData(line, &a), -1);
    EXPECT_EQ(a.res.status, uint32_t(ZQ_STATUS_ERROR));
    EXPECT_EQ(a.res.code, uint32_t(APIERR_PACKET_PARSE));
    a = {};
    a.buf = buf.data();
    a.size = 1024;
    EXPECT_EQ(TovkFaxReceiveData(line, &a), 3);
}

TEST_F(Pages, NonIntegralBitCountReturnsTheWholeBytes)
{
    // A count of 13 bits is one full byte and 5 bits more. It is rounded up, so the call returns 2
    // and the last bits are not lost.
    board->play({data_cmd({0xAB, 0xC0}, 13)});
    std::vector<uint8_t> buf(1024);
    args_fax a{};
    a.buf = buf.data();
    a.size = 1024;
    EXPECT_EQ(TovkFaxReceiveData(line, &a), 2);
    EXPECT_EQ(buf[0], 0xAB);
    EXPECT_EQ(buf[1], 0xC0);
}

TEST_F(Pages, ConfirmationWithoutAPageReportIsDropped)
{
    // The confirmation comes before any page report and is followed by data. If it were kept, the
    // report at the end of this page would find it waiting and take it for the page's own.
    board->play({confirmation(0x2E), data_cmd({7})});
    std::vector<uint8_t> buf(1024);
    args_fax a{};
    a.buf = buf.data();
    a.size = 1024;
    EXPECT_EQ(TovkFaxReceiveData(line, &a), 1);
    EXPECT_EQ(line->Confirm, 0) << "it does not end the next page early";
}

TEST_F(Pages, SessionEndInTheMiddleOfAPageIsTheHangup)
{
    // No page report has arrived, so the end of the session cuts the page off. The call must fail
    // and not return 0 as at a normal page end.
    then({finished(5)});
    std::vector<uint8_t> buf(1024);
    args_fax a{};
    a.buf = buf.data();
    a.size = 1024;
    EXPECT_EQ(TovkFaxReceiveData(line, &a), -1);
    EXPECT_GE(a.res.status, uint32_t(ZQ_STATUS_ERROR));
}

// The page report list: length 2, three pages; then continuation pages.
TEST_F(Pages, PageReportsKeepTheNewestAndCountContinuations)
{
    fax_res fr{};
    line->Fax_result = &fr;
    // With room for two records, the report of 11 lines drops out when the third arrives. The
    // totals still count all three pages, and the head of the list is then the page of 12 lines.
    pyrn::config::of(line).max_pagelist = 2;
    line->Cur_mode = 0;
    line->dcs[TOVK_DCS_RATE] = 7;
    // Hands one report to the host's dispatcher. The packet is already waiting when the dispatcher
    // is called, so a timeout of 0 is enough.
    auto report = [&](const Bytes &cmd) {
        board->play({cmd});
        args_packet p;
        std::memset(&p, 0, sizeof(p));
        p.timeout = 0;
        TovkIntRcvProcessPkt(line, &p);
    };
    report(page_complete(11));
    report(page_complete(12, 3));
    report(page_complete(13));
    EXPECT_EQ(fr.num_pages, 3u);
    EXPECT_EQ(fr.bad_pages, 1u);
    ASSERT_NE(fr.res_hd, nullptr);
    EXPECT_EQ(fr.res_hd->lines_exchanged, 12u);
    EXPECT_EQ(fr.res_hd->bit_rate, 7u);
    ASSERT_EQ(fr.res_hd->next, fr.res_tl);
    EXPECT_EQ(fr.res_tl->lines_exchanged, 13u);
    EXPECT_EQ(line->Page_ct, 3);
    EXPECT_EQ(line->last_pg_total, 13);

    // The limit is raised so that the two records already in the list stay next to the three that
    // follow.
    pyrn::config::of(line).max_pagelist = 30;
    report(page_complete(1, 0, true));
    report(page_complete(1, 0, true));
    report(page_complete(20));
    // A continuation page is recorded as kind 43 and an ordinary one as 42. The two continuations
    // are counted on the ordinary page that closes them, so its cont_count is 2.
    std::vector<std::pair<uint32_t, uint32_t>> kinds;
    for (PAGE_RES *p = fr.res_hd; p != nullptr; p = p->next)
        kinds.push_back({uint32_t(p->kind), uint32_t(p->cont_count)});
    EXPECT_EQ(kinds, (std::vector<std::pair<uint32_t, uint32_t>>{{42, 0}, {42, 0}, {43, 0}, {43, 0}, {42, 2}}));
    free_page_results(&fr);
}

// A PCX page into a stream: the PCX header's last-line field (bytes 10
// and 11) takes the page's line count less one.
struct PcxCase {
    size_t first_block;
    bool updated;
};
class PcxPage : public Pages, public ::testing::WithParamInterface<PcxCase> {};

TEST_P(PcxPage, LastLineFieldIsWrittenWhenTheHeaderCame)
{
    const PcxCase c = GetParam();
    line->Cur_rcv_fmt = 9;
    line->Cur_mode = 0;
    // With a first block of 11 bytes the field is split: byte 10 is the last of the first record
    // and byte 11 the first of the second. With 200 bytes both lie in the first record.
    const Bytes b1 = pattern(c.first_block, 1), b2 = pattern(40, 2);
    then({data_cmd(b1)});
    then({data_cmd(b2)});
    then({page_complete(77)});
    then({confirmation(0x2E)});
    then({fsk_local(kMcf)});
    std::vector<uint8_t> mem(64 * 1024);
    args_infopkt o{};
    o.buf = mem.data();
    o.buf_size = int64_t(mem.size());
    o.fmode = "w";
    InfopktStream *ips = TovkIntInfopktOpenMem(&o);
    ASSERT_NE(ips, nullptr);
    args_fax a{};
    a.r_ips = ips;
    EXPECT_EQ(TovkFaxReceivePage(line, &a), 0) << a.res.status << "/" << a.res.code;
    args_infopkt t{};
    t.ips = ips;
    // The position is read before the stream is closed. It also shows that writing the field back
    // into an earlier record put the position at the end again; otherwise the stream would come
    // out too short below.
    const int64_t end = TovkIntInfopktFtell(&t);
    args_infopkt k{};
    k.ips = ips;
    TovkIntInfopktClose(&k);
    // STRIP_PARAMETERS (10 bytes), then two FAX_DATA records.
    Bytes stream(mem.begin(), mem.begin() + end);
    // STRIP_PARAMETERS takes 10 bytes and each data record adds a head of 4. For the small case
    // that is 10 + 4 + 11 + 4 + 40 = 69.
    ASSERT_EQ(stream.size(), 10 + 4 + b1.size() + 4 + b2.size());
    EXPECT_EQ(stream[0] | stream[1] << 8, STRIP_PARAMETERS);
    EXPECT_EQ(stream[10] | stream[11] << 8, FAX_DATA);
    Bytes page(stream.begin() + 14, stream.begin() + 14 + long(b1.size()));
    page.insert(page.end(), stream.begin() + 14 + long(b1.size()) + 4, stream.end());
    Bytes want = b1;
    want.insert(want.end(), b2.begin(), b2.end());
    if (c.updated) {
        // 77 lines were reported and lines count from 0, so the last one is 76; it fits into the
        // low byte.
        want[10] = 76;
        want[11] = 0;
    }
    EXPECT_EQ(page, want);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PcxPage, ::testing::Values(PcxCase{11, true}, PcxCase{200, true}));

TEST_F(Pages, PcxPageOfTenBytesInItsFirstRecordGetsTheFieldFromTheNext)
{
    // The first record holds bytes 0 to 9; the field lies in the second.
    line->Cur_rcv_fmt = 9;
    line->Cur_mode = 0;
    const Bytes b1 = pattern(10, 1), b2 = pattern(5, 2);
    then({data_cmd(b1)});
    then({data_cmd(b2)});
    then({page_complete(300)});
    then({confirmation(0x2E)});
    then({fsk_local(kMcf)});
    std::vector<uint8_t> mem(4096);
    args_infopkt o{};
    o.buf = mem.data();
    o.buf_size = int64_t(mem.size());
    o.fmode = "w";
    InfopktStream *ips = TovkIntInfopktOpenMem(&o);
    args_fax a{};
    a.r_ips = ips;
    EXPECT_EQ(TovkFaxReceivePage(line, &a), 0);
    args_infopkt k{};
    k.ips = ips;
    TovkIntInfopktClose(&k);
    // The second record's data begins at 28: 10 bytes of STRIP_PARAMETERS, a head of 4, the 10
    // bytes of the first record and another head of 4.
    const size_t second = 10 + 4 + 10 + 4;
    EXPECT_EQ(mem[second + 0], uint8_t(299 & 0xFF));
    EXPECT_EQ(mem[second + 1], uint8_t(299 >> 8));
}

// ---- Raw and DCX reception -----------------------------------------------------------

TEST_F(Pages, RawPageWithHeaderRecordsResolutionWidthAndLines)
{
    line->Cur_mode = 0;
    line->dcs[TOVK_DCS_RESOLUTION] = 10;
    line->dcs[5] = 2;
    const Bytes d = pattern(9000, 3);
    then({data_cmd(Bytes(d.begin(), d.begin() + 1000))});
    then({data_cmd(Bytes(d.begin() + 1000, d.end()))});
    then({page_complete(123)});
    then({confirmation(0x2E)});
    then({fsk_local(kMcf)});
    const std::string path = temp_path("rx");
    args_fax a{};
    a.fname = path.c_str();
    a.zqg3 = 1;
    TovkFaxReceiveFile(line, &a);
    EXPECT_EQ(a.res.status, 0u) << a.res.code;
    EXPECT_EQ(a.expect_another, 0);
    const Bytes f = file_bytes(path);
    ASSERT_EQ(f.size(), 128 + d.size());
    EXPECT_EQ(f[0], 0xBB);
    // The negotiated codes are turned into real measures: resolution 10 becomes 100 by 100 and
    // width 2 becomes 1216 pixels. Reading the header back must give the same two codes, so the
    // received file can be sent again as it was.
    EXPECT_EQ(f[4] | f[5] << 8, 100);
    EXPECT_EQ(f[6] | f[7] << 8, 100);
    EXPECT_EQ(f[9] | f[10] << 8, 1216);
    // The header lies in front of the data, but its line count is known only once the page report
    // has come in after the data.
    EXPECT_EQ(f[45] | f[46] << 8, 123);
    EXPECT_EQ(_tovk_get_res_from_zqg3(f.data()), 10);
    EXPECT_EQ(_tovk_get_width_from_zqg3(f.data()), 2);
    EXPECT_EQ(Bytes(f.begin() + 128, f.end()), d);
    std::remove(path.c_str());
}

TEST_F(Pages, DcxReceptionTablesEachPageAndRefusesThe1024th)
{
    line->Cur_mode = 0;
    line->Cur_rcv_fmt = 9;
    const std::string path = temp_path("dcx");
    FILE *f = std::fopen(path.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    const std::vector<Bytes> pages = {pattern(128, 1), pattern(8100, 2), pattern(300, 3)};
    const uint8_t post[] = {0x4E, 0x4E, 0x2E};
    args_fax a{};
    a.fp = f;
    for (size_t i = 0; i < pages.size(); ++i) {
        // The page of 8100 bytes arrives as eight commands of 1000 bytes and one of 100.
        for (size_t at = 0; at < pages[i].size(); at += 1000)  // DATA commands as the board cuts them
            then({data_cmd(Bytes(pages[i].begin() + long(at),
                                 pages[i].begin() + long(std::min(at + 1000, pages[i].size()))))});
        then({page_complete(uint16_t(50 + i))});
        then({confirmation(post[i])});
        then({fsk_local(kMcf)});
        EXPECT_EQ(TovkFaxRcvPageDCX(line, &a), i + 1 < pages.size() ? 1 : 0) << a.res.status << "/" << a.res.code;
        // The file position is what carries over from one page to the next: 4 after the first
        // page, 8 after the second. A caller that moves it between calls would make the next page
        // take the wrong entry.
        EXPECT_EQ(std::ftell(f), long(4 + 4 * i)) << "left at the page's table entry";
    }
    std::fflush(f);
    const Bytes b = file_bytes(path);
    // Pages follow each other without gaps, so each entry is the one before plus that page's
    // length: 4100, then 4228 after 128 bytes, then 12328 after 8100 more.
    uint32_t at = TOVK_DCX_FIRST_PAGE;
    for (size_t i = 0; i < pages.size(); ++i) {
        uint32_t e;
        std::memcpy(&e, &b[4 + 4 * i], 4);
        EXPECT_EQ(e, at) << "entry " << i;
        Bytes want = pages[i];
        // The last-line field holds the reported lines less one, here 49, 50 and 51 for the three
        // pages.
        want[10] = uint8_t(50 + i - 1);
        want[11] = 0;
        EXPECT_EQ(Bytes(b.begin() + at, b.begin() + at + long(pages[i].size())), want) << "page " << i;
        at += uint32_t(pages[i].size());
    }
    std::fclose(f);

    // A table with 1023 pages: the next page is refused, the file untouched.
    Bytes full(4 + 4 * TOVK_DCX_TABLE_ENTRIES, 0);
    const uint32_t magic = TOVK_DCX_MAGIC;
    std::memcpy(full.data(), &magic, 4);
    // Fills all entries but the last with pages of one byte each. The entry left over has to stay
    // 0, because it marks the end of the table; a page put there would leave the table without an
    // end.
    for (uint32_t i = 0; i < TOVK_DCX_MAX_PAGES; ++i) {
        const uint32_t e = TOVK_DCX_FIRST_PAGE + i;
        std::memcpy(&full[4 + 4 * i], &e, 4);
    }
    full.resize(TOVK_DCX_FIRST_PAGE + TOVK_DCX_MAX_PAGES, 0x55);
    put_file(path, full);
    f = std::fopen(path.c_str(), "r+b");
    // The position is set to the last page's entry, where receiving that page would have left it.
    std::fseek(f, 4 + 4 * (TOVK_DCX_MAX_PAGES - 1), SEEK_SET);
    a = {};
    a.fp = f;
    then({data_cmd(pattern(20, 4))});
    EXPECT_EQ(TovkFaxRcvPageDCX(line, &a), -1);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_FILEFORMAT));
    std::fclose(f);
    EXPECT_EQ(file_bytes(path), full);
    // Data scripted for the refused page may still be queued, so it is dropped here.
    later.clear();
    std::remove(path.c_str());
}

// ---- Overlay mode, hold-up, receive format, end of reception ----------------------------

TEST_F(Pages, OverlayModeSkipsTheRemoteAndThePageEndsAndFailsWithoutItsStop)
{
    line->line_state = 2;
    // Overlay mode is switched on before the document and moves the line out of state 2, so the
    // send has to accept that other state as its start.
    args_fax o{};
    o.action = 1;
    o.overlay_number = 3;
    ASSERT_EQ(TovkFaxOverlay(line, &o), 0);
    const Bytes p1 = pattern(500, 1);
    Bytes doc = rec(DOCUMENT_PARAMETERS, {1, 0, 0});
    const Bytes d = rec(FAX_DATA, p1);
    doc.insert(doc.end(), d.begin(), d.end());
    args_infopkt m{};
    m.buf = doc.data();
    m.buf_size = int64_t(doc.size());
    m.fmode = "r";
    InfopktStream *ips = TovkIntInfopktOpenMem(&m);
    ASSERT_NE(ips, nullptr);
    // Nothing waits for training in overlay mode: the board's report is
    // dispatched while the session's begin waits for its answer.
    board->play({ev(FAXEV_TRAINING_COMPLETED)});
    then({finished(0)});
    args_fax a{};
    a.s_ips = ips;
    TovkFaxSend(line, &a);
    // Nothing tells the board how to end an overlay, so it never stops as
    // asked: the document ends as a failure, overlay mode ends with it.
    EXPECT_EQ(a.res.status, uint32_t(ZQ_STATUS_ERROR));
    std::vector<FaxCommand> cmds;
    for (const FaxCommand &c : board->take())
        if (c.verb != TOVK_VERB_SET)
            cmds.push_back(c);
    EXPECT_EQ(outline(cmds), "S2 D") << "no remote wait, no XMIT_EOP";
    EXPECT_EQ(line->overlay_page, 0);
    EXPECT_EQ(line->line_state, 2) << "the state before overlay mode";
    args_infopkt c{};
    c.ips = ips;
    TovkIntInfopktClose(&c);
}

// The callback fills in all fields but answer, which the test sets. The starting values differ
// from what is expected, so a field that was not written shows up.
struct HoldupSeen {
    int calls = 0;
    int32_t state = -1;
    int section = -1;
    uint32_t depth = 99;
    int answer = 0;
};

class Holdup : public Pages, public ::testing::WithParamInterface<int> {};

TEST_P(Holdup, AfterAPageTheFunctionRunsInState9ThenTheBoardContinues)
{
    HoldupSeen seen;
    seen.answer = GetParam();
    line->Cur_mode = 0;
    // Bit 0x80 asks for one hold-up after the next page. It is cleared once the function has run,
    // so a later page is not held up again.
    line->Holdup_mode = 0x80;
    line->async_max_depth = 0;
    line->Holdup_func = [](LINE_STRUCT *l, void *arg, int section) {
        auto *s = static_cast<HoldupSeen *>(arg);
        ++s->calls;
        s->state = l->line_state;
        s->section = section;
        s->depth = l->async_max_depth;
        return s->answer;
    };
    line->Holdup_arg = &seen;
    board->play({page_complete(10)});
    then({confirmation(0x2E)});
    then({fsk_local(kMcf)});
    std::vector<uint8_t> buf(1024);
    args_fax a{};
    a.buf = buf.data();
    a.size = 1024;
    EXPECT_EQ(TovkFaxReceiveData(line, &a), 0) << a.res.status << "/" << a.res.code;
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.state, 9);
    EXPECT_EQ(seen.section, 7);
    EXPECT_EQ(seen.depth, 0u);
    // State 9 lasts only while the function runs; the line must be back in state 5 for the
    // reception to go on.
    EXPECT_EQ(line->line_state, 5);
    EXPECT_EQ(line->Holdup_mode & 0x80, 0);
    // An answer of 0 leaves only the request to continue, R5. An answer of 1 puts the abort, F2,
    // in front of it, but the continue still follows.
    EXPECT_EQ(outline(board->take()), GetParam() ? "F2 R5" : "R5") << "an answer other than 0 aborts first";
    line->Holdup_func = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Answers, Holdup, ::testing::Values(0, 1));

TEST_F(Pages, ReceiveFormatAndForcedResolution)
{
    args_fax a{};
    a.fmt = 8;
    TovkFaxSetReceiveFmt(line, &a);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_BADPARAMETER)) << "no text pages are received";

    a = {};
    a.fmt = 9;
    a.force_res = 1;
    a.resolution = 2;
    TovkFaxSetReceiveFmt(line, &a);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_BADPARAMETER)) << "PCX only at resolution 1";

    // Clears the single capability bit: the number divided by 8 picks the byte, the remainder the
    // bit within it. Forcing resolution 3 is then refused with a code that blames the board and
    // not the caller.
    line->capabilities[CAP_FAX_2x4_3x3_4x4 / 8] &= uint8_t(~(1u << (CAP_FAX_2x4_3x3_4x4 % 8)));
    a = {};
    a.fmt = 4;
    a.force_res = 1;
    a.resolution = 3;
    TovkFaxSetReceiveFmt(line, &a);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_BOARDCAPABILITY));
    EXPECT_EQ(line->Cur_rcv_fmt, 4) << "the format is already changed";
    EXPECT_EQ(line->Resolution_file_rcv_force, 0);

    a = {};
    a.fmt = 0;
    a.force_res = 1;
    a.resolution = 1;
    TovkFaxSetReceiveFmt(line, &a);
    EXPECT_EQ(a.res.status, 0u);
    // The forced resolution is stored plus one, so that 0 can mean that none is forced: resolution
    // 1 is kept as 2.
    EXPECT_EQ(line->Resolution_file_rcv_force, 2);
    // The DCS says 0 while 1 is forced, so the two values reported for the page can be told apart.
    line->dcs[TOVK_DCS_RESOLUTION] = 0;
    board->play({data_cmd({1})});
    std::vector<uint8_t> buf(1024);
    args_fax r{};
    r.buf = buf.data();
    r.size = 1024;
    EXPECT_EQ(TovkFaxReceiveData(line, &r), 1);
    EXPECT_EQ(r.resolution, 1u) << "the forced resolution";
    EXPECT_EQ(r.resolution_negot, 0u) << "the DCS's";
}

struct EndCase {
    uint8_t code;
    int ret;
    uint32_t status;
};
class EndReception : public Pages, public ::testing::WithParamInterface<EndCase> {};

// Which code is the good end depends on the direction. Code 75 ends a reception well, while 0, the
// good end of a send, is a hangup here and is passed on as the error code.
TEST_P(EndReception, NormalReceiveEndIsSuccessOtherCodesTheHangup)
{
    const EndCase c = GetParam();
    then({finished(c.code)});
    args_fax a{};
    EXPECT_EQ(TovkFaxEndReception(line, &a), c.ret);
    EXPECT_EQ(a.res.status, c.status);
    if (c.ret < 0) {
        EXPECT_EQ(a.res.code, uint32_t(c.code));
    }
    // The mark of the ended session is used up in both outcomes, so the next session does not find
    // it.
    EXPECT_EQ(line->Disconnect, 0);
}

INSTANTIATE_TEST_SUITE_P(Codes, EndReception,
                         ::testing::Values(EndCase{75, 0, 0}, EndCase{5, -1, ZQ_STATUS_ERROR_HANGUP},
                                           EndCase{0, -1, ZQ_STATUS_ERROR_HANGUP}));

// A whole reception: session begin, remote identification and training,
// three pages into a stream, the end of the session.
TEST_F(Pages, WholeReceptionOfThreePagesIntoAStream)
{
    // As with a whole send, the call begins the session itself and therefore starts from state 2.
    line->line_state = 2;
    line->Cur_rcv_fmt = 0;
    const std::vector<Bytes> pages = {pattern(1800, 1), pattern(300, 2), pattern(2500, 3)};
    const uint8_t post[] = {0x4E, 0x4E, 0x2E};
    then({fsk_remote(kDisOffering)});
    then({ev(FAXEV_TRAINING_COMPLETED)});
    for (size_t p = 0; p < pages.size(); ++p) {
        then_data(pages[p]);
        then({page_complete(uint16_t(100 + p))});
        then({confirmation(post[p])});
        then({fsk_local(kMcf)});
    }
    then({finished(75)});
    std::vector<uint8_t> mem(64 * 1024);
    args_infopkt o{};
    o.buf = mem.data();
    o.buf_size = int64_t(mem.size());
    o.fmode = "w";
    InfopktStream *ips = TovkIntInfopktOpenMem(&o);
    ASSERT_NE(ips, nullptr);
    args_fax a{};
    a.r_ips = ips;
    TovkFaxReceive(line, &a);
    EXPECT_EQ(a.res.status, 0u) << a.res.code;
    EXPECT_EQ(a.fax_res.num_pages, 3u);
    EXPECT_EQ(line->Fax_result, nullptr);
    args_infopkt t{};
    t.ips = ips;
    // The buffer is far larger than what was written, so the position taken before the close marks
    // where the records stop.
    const int64_t end = TovkIntInfopktFtell(&t);
    args_infopkt c{};
    c.ips = ips;
    TovkIntInfopktClose(&c);
    // Per page a STRIP_PARAMETERS record, then its data in FAX_DATA records.
    std::vector<Bytes> got(1);
    // The list already holds one empty page, so the first STRIP_PARAMETERS adds none and only
    // those after it open a new page.
    int strips = 0;
    for (int64_t at = 0; at + 4 <= end;) {
        const uint16_t type = uint16_t(mem[at] | mem[at + 1] << 8), len = uint16_t(mem[at + 2] | mem[at + 3] << 8);
        // A record's length includes its own head of 4 bytes. A shorter one would make the data
        // range run backwards, and a length of 0 would keep this loop in place for ever.
        ASSERT_GE(len, 4);
        if (type == STRIP_PARAMETERS) {
            if (strips++ > 0)
                got.emplace_back();
        } else {
            EXPECT_EQ(type, FAX_DATA);
            got.back().insert(got.back().end(), mem.begin() + at + 4, mem.begin() + at + len);
        }
        at += len;
    }
    EXPECT_EQ(strips, 3);
    EXPECT_EQ(got, pages);
    free_page_results(&a.fax_res);
}

// A binary-file-transfer page ends at the page report like any page, even
// while the line's page total is not 0.
TEST_F(Pages, BinaryFileTransferPageEndsAtThePageReport)
{
    line->Cur_mode = 0;
    line->Cur_bft_mode = 1;
    then({data_cmd({1, 2, 3})});
    // The report gives 40 lines, so the line's page total is not 0 when the second call decides
    // that the page is over.
    then({page_complete(40)});
    then({confirmation(0x2E)});
    then({fsk_local(kMcf)});
    std::vector<uint8_t> buf(1024);
    args_fax a{};
    a.buf = buf.data();
    a.size = 1024;
    EXPECT_EQ(TovkFaxReceiveData(line, &a), 3);
    EXPECT_EQ(a.bft_file, 1u);
    EXPECT_EQ(TovkFaxReceiveData(line, &a), 0) << a.res.status << "/" << a.res.code;
    EXPECT_NE(line->last_pg_total, 0);
    EXPECT_EQ(a.expect_another, 0);
}

// A DCX page whose reception fails keeps its table entry; a page that got
// no data gets no PCX last-line field (it would land past the page).
TEST_F(Pages, FailedDcxPageKeepsItsEntryAndAnEmptyOneGetsNoLastLine)
{
    line->Cur_mode = 0;
    line->Cur_rcv_fmt = 9;
    const std::string path = temp_path("dcx");
    FILE *f = std::fopen(path.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    const Bytes part = pattern(300, 5);
    then({data_cmd(part)});
    then({finished(5)});  // the session ends in the middle of the page
    args_fax a{};
    a.fp = f;
    EXPECT_EQ(TovkFaxRcvPageDCX(line, &a), -1);
    // A failed page leaves the position at its own entry, just as a good one does, so the next
    // call takes the entry after it.
    EXPECT_EQ(std::ftell(f), 4L);
    // The file is read back through its name and not through this handle, so buffered data has to
    // be written out first.
    std::fflush(f);
    Bytes b = file_bytes(path);
    uint32_t e0, e1;
    std::memcpy(&e0, &b[4], 4);
    std::memcpy(&e1, &b[8], 4);
    EXPECT_EQ(e0, uint32_t(TOVK_DCX_FIRST_PAGE));
    EXPECT_EQ(e1, 0u);
    Bytes want = part;
    want[10] = 0;  // the last-line field of the page written so far (no lines reported)
    want[11] = 0;
    EXPECT_EQ(Bytes(b.begin() + TOVK_DCX_FIRST_PAGE, b.end()), want);

    // The next page gets no data at all: the file ends where it did.
    line->line_state = 5;
    then({finished(5)});
    a = {};
    a.fp = f;
    EXPECT_EQ(TovkFaxRcvPageDCX(line, &a), -1);
    std::fflush(f);
    b = file_bytes(path);
    EXPECT_EQ(b.size(), size_t(TOVK_DCX_FIRST_PAGE) + part.size()) << "nothing written past the empty page";
    std::memcpy(&e1, &b[8], 4);
    // The second entry points right behind the 300 bytes of the first page: 4100 + 300 = 4400,
    // which is also the end of the file.
    EXPECT_EQ(e1, uint32_t(TOVK_DCX_FIRST_PAGE + part.size())) << "the empty page keeps its entry too";
    std::fclose(f);
    std::remove(path.c_str());
}

TEST_F(Pages, WaitForTheConfirmationStopsWhenTheSessionEnds)
{
    line->Need_end_of_page = 1;
    then({finished(0)});
    args_fax a{};
    // The call sends the page end and then waits for the remote's confirmation. No confirmation
    // can follow the end of the session, so that end has to break off the wait, and the call still
    // reports no error.
    a.wait_confirm = 1;
    TovkFaxNextPageRaw(line, &a);
    EXPECT_EQ(a.res.status, 0u);
    EXPECT_EQ(line->line_state, 0);
    EXPECT_EQ(line->Need_end_of_page, 0) << "the page was ended";
    EXPECT_EQ(outline(board->take()), "R3");
}

// zqg3 data records: a header in front (byte 0xBB, 128 bytes at least) is
// skipped and, with zqg3 set, gives the strip parameters; anything else is
// sent whole.
TEST_F(Pages, Zqg3DataRecordsSkipTheirHeaderOnly)
{
    Bytes with = zqg3_header_for_test();
    const Bytes body = pattern(200, 3);
    with.insert(with.end(), body.begin(), body.end());
    // Each of the two other records fails one of the conditions: this one is shorter than a
    // header, the next is long enough but begins with 0xBA.
    const Bytes shortrec = pattern(100, 4);
    Bytes notbb = pattern(300, 5);
    notbb[0] = 0xBA;
    Bytes mem;
    for (const Bytes &r : {rec(ZQG3_DATA, with), rec(ZQG3_DATA, shortrec), rec(ZQG3_DATA, notbb)})
        mem.insert(mem.end(), r.begin(), r.end());
    args_infopkt o{};
    o.buf = mem.data();
    o.buf_size = int64_t(mem.size());
    o.fmode = "r";
    InfopktStream *ips = TovkIntInfopktOpenMem(&o);
    ASSERT_NE(ips, nullptr);
    args_fax a{};
    a.s_ips = ips;
    a.zqg3 = 1;
    EXPECT_EQ(TovkFaxSendPage(line, &a), 0) << a.res.code;
    Bytes want = body;
    want.insert(want.end(), shortrec.begin(), shortrec.end());
    want.insert(want.end(), notbb.begin(), notbb.end());
    EXPECT_EQ(board->data(), want);
    const auto reqs = only(board->take(), TOVK_VERB_REQUEST);
    // Only the record with a header gives strip parameters, so there is one request for three
    // records.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].find(FAXTAG_XMIT_STRIP_RES)->as_int(), 3);
    args_infopkt c{};
    c.ips = ips;
    TovkIntInfopktClose(&c);
}

// Each record's send leaves the caller's data fields as they were: the
// record text lives in the stream's buffer, which the next longer record
// (or the stream's close) frees, so nothing may keep pointing into it.
TEST_F(Pages, RecordSendsLeaveTheCallersDataFieldsAsTheyWere)
{
    const std::string raw = temp_path("raw");
    put_file(raw, pattern(300, 1));
    const std::string dcx = temp_path("dcx");
    put_file(dcx, dcx_file({pattern(120, 2)}));
    // File names are stored in the records with their closing zero byte.
    auto name = [](const std::string &s) {
        Bytes b(s.begin(), s.end());
        b.push_back(0);
        return b;
    };
    // This record is longer than the file name before it, so the stream has to enlarge its buffer
    // while the page is being sent. A pointer kept from the first record would then point at freed
    // memory.
    const Bytes big = pattern(2000, 3);
    Bytes mem;
    for (const Bytes &r : {rec(FAX_DATA_FILE, name(raw)), rec(FAX_DATA, big), rec(DCX_FILE, name(dcx))})
        mem.insert(mem.end(), r.begin(), r.end());
    args_infopkt o{};
    o.buf = mem.data();
    o.buf_size = int64_t(mem.size());
    o.fmode = "r";
    InfopktStream *ips = TovkIntInfopktOpenMem(&o);
    ASSERT_NE(ips, nullptr);

    unsigned char own[4] = {1, 2, 3, 4};
    const char *const own_name = "caller.raw";
    args_fax a{};
    a.s_ips = ips;
    a.fname = own_name;
    a.buf = own;
    a.size = sizeof(own);
    a.fmt = 6;
    int r;
    std::vector<std::string> sends;
    {
        // The block keeps the trace running for the one call only; the lines needed are copied out
        // before it ends.
        TraceCapture trace;
        r = TovkIntFaxSendPage(line, &a);
        sends = trace.with("ZfkFaxSendFile: Called");
    }
    EXPECT_EQ(r, 0) << a.res.status << "," << a.res.code;
    EXPECT_EQ(a.fname, own_name);
    EXPECT_EQ(a.buf, static_cast<void *>(own));
    EXPECT_EQ(a.size, sizeof(own));
    // The DCX page went out in a format of its own, so the caller's 6 must have been put back.
    EXPECT_EQ(a.fmt, 6);
    // The raw record's file is traced under its own name; the DCX page is
    // sent from its open file, traced with the caller's name.
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_NE(sends[0].find("fname=" + raw + ","), std::string::npos) << sends[0];
    EXPECT_NE(sends[1].find("fname=caller.raw,"), std::string::npos) << sends[1];
    Bytes want = pattern(300, 1);
    want.insert(want.end(), big.begin(), big.end());
    const Bytes page = pattern(120, 2);
    want.insert(want.end(), page.begin(), page.end());
    EXPECT_EQ(board->data(), want);
    args_infopkt c{};
    c.ips = ips;
    TovkIntInfopktClose(&c);
    std::remove(raw.c_str());
    std::remove(dcx.c_str());
}

// ---- Applications built against an older API ------------------------------------

// A 6.3 application: its fax result record has 177 bytes, so everything
// behind it in its 785-byte block lies 4 bytes earlier.
constexpr size_t kOld = 4;

TEST_F(Pages, OlderApplicationsWholeSendKeepsItsResultInItsOwnBlock)
{
    _tovk_api_ver_compiled = 2906300;
    line->line_state = 2;
    Bytes doc = rec(DOCUMENT_PARAMETERS, {1, 0, 0});
    const Bytes d = rec(FAX_DATA, pattern(900, 1));
    doc.insert(doc.end(), d.begin(), d.end());
    args_infopkt m{};
    m.buf = doc.data();
    m.buf_size = int64_t(doc.size());
    m.fmode = "r";
    InfopktStream *ips = TovkIntInfopktOpenMem(&m);
    ASSERT_NE(ips, nullptr);
    then({fsk_remote(kDisOffering)});
    then({ev(FAXEV_TRAINING_COMPLETED)});
    then({page_complete(100, 2)});
    then({confirmation(0x8C)});
    then({finished(0)});
    // The block has exactly the size the old application allocates. Treating it as the larger
    // current layout would read and write past its end, so the call has to convert it.
    std::vector<unsigned char> app(785, 0);
    // The stream pointer lies in front of the result record and keeps its place, so its offset
    // needs no correction. It is copied as bytes because the block is not a real args_fax.
    std::memcpy(app.data() + offsetof(args_fax, s_ips), &ips, sizeof(ips));
    TovkFaxSend(line, reinterpret_cast<args_fax *>(app.data()));
    // The version is global and is set back straight after the call, before anything is checked,
    // so later calls see the current layout again.
    _tovk_api_ver_compiled = ZQ_API_VERSION;
    uint32_t status, pages, bad, ffom;
    std::memcpy(&status, app.data(), 4);
    std::memcpy(&pages, app.data() + offsetof(args_fax, fax_res) + offsetof(fax_res, num_pages), 4);
    std::memcpy(&bad, app.data() + offsetof(args_fax, fax_res) + offsetof(fax_res, bad_pages), 4);
    std::memcpy(&ffom, app.data() + offsetof(args_fax, fax_res) + offsetof(fax_res, ffom), 4);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(pages, 1u);
    EXPECT_EQ(bad, 1u);
    EXPECT_EQ(ffom, 2u) << "bad lines without ECM";
    EXPECT_EQ(line->Fax_result, nullptr);
    EXPECT_EQ(line->fax_result_app, nullptr);
    fax_res fr{};
    // Only the head of the page list is taken over into a current record, which is enough to walk
    // the list and free it.
    std::memcpy(&fr.res_hd, app.data() + offsetof(args_fax, fax_res) + offsetof(fax_res, res_hd), sizeof(fr.res_hd));
    free_page_results(&fr);
    args_infopkt c{};
    c.ips = ips;
    TovkIntInfopktClose(&c);
}

TEST_F(Pages, OlderApplicationsBlockReceiveGetsTheFieldsWhereItKeepsThem)
{
    line->dcs[TOVK_DCS_RESOLUTION] = 3;
    line->dcs[5] = 1;
    board->play({data_cmd({9, 8, 7, 6})});
    std::vector<uint8_t> buf(1024);
    std::vector<unsigned char> app(785, 0);
    void *p = buf.data();
    const uint32_t size = 1024;
    // The buffer and its size lie behind the result record, so in the old layout they sit 4 bytes
    // before their current offsets.
    std::memcpy(app.data() + offsetof(args_fax, buf) - kOld, &p, sizeof(p));
    std::memcpy(app.data() + offsetof(args_fax, size) - kOld, &size, 4);
    _tovk_api_ver_compiled = 2906300;
    const int n = TovkFaxReceiveData(line, reinterpret_cast<args_fax *>(app.data()));
    _tovk_api_ver_compiled = ZQ_API_VERSION;
    EXPECT_EQ(n, 4);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 4), (Bytes{9, 8, 7, 6}));
    uint32_t res, width;
    // The results are read at the old offsets too, since the application will look for them there.
    std::memcpy(&res, app.data() + offsetof(args_fax, resolution) - kOld, 4);
    std::memcpy(&width, app.data() + offsetof(args_fax, width) - kOld, 4);
    EXPECT_EQ(res, 3u);
    EXPECT_EQ(width, 1u) << "copied back into the application's layout";
}

TEST_F(Pages, DocumentNamingADcxFileSendsItsPages)
{
    line->line_state = 2;
    const std::vector<Bytes> pages = {pattern(400, 1), pattern(250, 2)};
    const std::string path = temp_path("dcx");
    put_file(path, dcx_file(pages));
    Bytes name(path.begin(), path.end());
    name.push_back(0);
    // The document asks for resolution 0, but the DCX file named next needs 1. The session's begin
    // already carries the 1, so the send has to look ahead to the file record before it starts the
    // session.
    Bytes doc = rec(DOCUMENT_PARAMETERS, {0, 0, 0});
    const Bytes r = rec(DCX_FILE, name);
    doc.insert(doc.end(), r.begin(), r.end());
    args_infopkt m{};
    m.buf = doc.data();
    m.buf_size = int64_t(doc.size());
    m.fmode = "r";
    InfopktStream *ips = TovkIntInfopktOpenMem(&m);
    ASSERT_NE(ips, nullptr);
    then({fsk_remote(kDisOffering)});
    then({ev(FAXEV_TRAINING_COMPLETED)});
    then({finished(0)});
    args_fax a{};
    a.s_ips = ips;
    TovkFaxSend(line, &a);
    EXPECT_EQ(a.res.status, 0u) << a.res.code;
    std::vector<FaxCommand> cmds;
    for (const FaxCommand &c : board->take())
        if (c.verb != TOVK_VERB_SET)
            cmds.push_back(c);
    // The file's own page break gives the first R3 and the end of the document the second. Each
    // page gets a strip start because the page end forgets the format.
    EXPECT_EQ(outline(cmds), "S2 R2 D R3 R2 D R3");
    EXPECT_EQ(cmds[0].find(FAXTAG_XMIT_PG_RES)->as_int(), 1) << "DCX pages go at resolution 1";
    Bytes want = pages[0];
    want.insert(want.end(), pages[1].begin(), pages[1].end());
    EXPECT_EQ(board->data(), want);
    EXPECT_EQ(line->Last_fmt, 255);
    args_infopkt c{};
    c.ips = ips;
    TovkIntInfopktClose(&c);
    std::remove(path.c_str());
}

}  // namespace
