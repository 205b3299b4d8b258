// Firmware and font download on a line of the scripted device, whose board
// confirms START and FINISH: the progress trace, an empty file, the flash
// update that wants a reset, a send that takes nothing, font numbers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "scripted_device.h"
#include "tovk_admin.h"
#include "tovk_fax.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

using pyrn::testing::addr;
using pyrn::testing::Bytes;
using pyrn::testing::ScriptedDevice;
using pyrn::testing::SendResult;
using pyrn::testing::SentPacket;

const m_tovk_addr kBoard = addr(0, 3, 2, 0);

// The function-local static is built on first use, so the sink can write to it at any moment. It
// outlives a single test, which is why SetUp empties it.
std::vector<std::string> &traces()
{
    static std::vector<std::string> t;
    return t;
}
void capture(LINE_STRUCT *, int, const char *text) { traces().push_back(text); }
// Counts the trace lines that contain the text, not its occurrences: a line holding it twice adds
// 1. A short text also matches longer lines, so "download " finds "download 51200" but not
// "download_font 2500".
int count(const std::string &what)
{
    int n = 0;
    for (const auto &t : traces())
        n += t.find(what) != std::string::npos;
    return n;
}

::testing::AssertionResult res_is(const RES &r, uint32_t status, uint32_t code)
{
    if (r.status == status && r.code == code)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "RES (" << r.status << ", " << r.code << "), expected (" << status << ", "
                                         << code << ")";
}

// The send hook plays the board. It answers from inside the host's own send, so the confirmation
// is already queued when the download starts to wait for it. Tests choose the outcome through
// result before they start the download.
class DownloadTest : public ::testing::Test {
protected:
    ScriptedDevice &dev = ScriptedDevice::instance();
    LINE_STRUCT *line = nullptr;
    std::string path;
    uint32_t result = 0;   // the board's DOWNLOAD_RESULT
    int starts = 0;

    void SetUp() override
    {
        dev.install();
        dev.add_unit(0, kBoard);
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        la.unit = 0;
        line = TovkLineAttach(&la);
        ASSERT_NE(line, nullptr);
        // Attaching may leave packets in the sent queue; they are drained so that bulk_bytes()
        // sees only what the test itself sends.
        while (dev.pop_sent()) {
        }
        // Capabilities are a bit array, lowest bit first in each byte: bit 73 is byte 9, mask
        // 0x02, and bit 76 is byte 9, mask 0x10. TypeWithoutItsCapabilityIsRefused clears them
        // again.
        for (int bit : {73, 74, 75, 76})
            line->capabilities[bit / 8] |= uint8_t(1u << (bit % 8));
        traces().clear();
        tovk_trace_set_sink(capture);
        char tmpl[] = "/tmp/pyrn_fw_XXXXXX";
        // mkstemp creates the file as well as the name. Only the name is needed, since
        // write_file() opens it anew; a test that never writes has an empty file.
        const int fd = mkstemp(tmpl);
        ::close(fd);
        path = tmpl;
        const uint32_t s = line->session_handle;
        dev.set_send_hook([this, s](const SentPacket &p) {
            // Bulk packets hold raw file data, whose bytes must not be read as a verb. The size
            // check covers the highest index used below, 14.
            if ((p.flags & TOVK_MSG_FLAG_BULK) || p.bytes.size() < 15)
                return;
            const uint8_t verb = p.bytes[13], spec = p.bytes[14];
            if (spec != 2 || (verb != TOVK_VERB_START && verb != TOVK_VERB_FINISH))
                return;
            // START is confirmed without tags. FINISH carries the result in tag 9 as a single
            // byte, so only values up to 255 arrive unchanged.
            std::vector<Bytes> tags;
            if (verb == TOVK_VERB_FINISH)
                tags.push_back(ScriptedDevice::tag_u8(9, uint8_t(result)));
            else
                ++starts;
            // The confirmation's second number tells the two apart: 2 answers START, 3 answers
            // FINISH.
            dev.push_receive_to(s, ScriptedDevice::packet(line->src_addr, addr(1, 3, 2, 0), 0x20,
                                                          {ScriptedDevice::command(8, verb == TOVK_VERB_START ? 2 : 3,
                                                                                   tags)},
                                                          1));
        });
    }
    // The device is a shared instance and the hook captures this, so the hook is removed before
    // the fixture goes away. That also keeps it from answering anything the detach sends.
    void TearDown() override
    {
        tovk_trace_set_sink(nullptr);
        dev.set_send_hook(nullptr);
        std::remove(path.c_str());
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        TovkSessionDetach(line, &la);
        dev.uninstall();
    }
    // Opening with "wb" truncates, so n = 0 leaves an empty file. The write is skipped then,
    // because an empty vector's data() may be null.
    void write_file(size_t n)
    {
        FILE *f = std::fopen(path.c_str(), "wb");
        std::vector<unsigned char> b(n, 0x5A);
        if (n)
            std::fwrite(b.data(), 1, n, f);
        std::fclose(f);
    }
    // fname points into path, so the block is valid only while path is unchanged. Tests of the
    // memory form add buf and size to the same block.
    args_download block(uint32_t type = 1)
    {
        args_download d;
        std::memset(&d, 0, sizeof(d));
        d.fname = path.c_str();
        d.dl_type = type;
        return d;
    }
    // Empties the sent queue while adding up, so a second call counts only packets sent since the
    // first.
    size_t bulk_bytes()
    {
        size_t n = 0;
        while (auto p = dev.pop_sent())
            if (p->flags & TOVK_MSG_FLAG_BULK)
                n += p->bytes.size();
        return n;
    }
};

TEST_F(DownloadTest, A51200ByteFileTracesItsProgressOnce)
{
    write_file(51200);
    args_download d = block();
    EXPECT_EQ(TovkFirmwareDownload(line, &d), 0);
    EXPECT_TRUE(res_is(d.res, 0, 0));
    EXPECT_EQ(count("download 51200"), 1);
    EXPECT_EQ(count("download "), 1) << "one progress line in all";
    // The sum equals the file size exactly: bulk packets carry file data alone, with no header
    // counted in their bytes.
    EXPECT_EQ(bulk_bytes(), 51200u);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(line->line_state, 0) << "restored after the download";
}

TEST_F(DownloadTest, AnEmptyFileEndsWithoutADownloadInProgress)
{
    write_file(0);
    args_download d = block();
    EXPECT_EQ(TovkFirmwareDownload(line, &d), -1);
    EXPECT_TRUE(res_is(d.res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER));
    // The refusal comes before the board hears of a download, so there is no START left to be
    // finished.
    EXPECT_EQ(starts, 0);
}

TEST_F(DownloadTest, ControlProcessorFlashUpdateResultResetsTheModuleAndEndsWith0)
{
    write_file(100);
    // Result 11 on a type 2 download is not a failure: the call returns 0 after a second reset and
    // reconfiguration. Compare result 7 on type 1 below, which is reported as an error.
    result = 11;
    args_download d = block(2);
    EXPECT_EQ(TovkFirmwareDownload(line, &d), 0);
    EXPECT_TRUE(res_is(d.res, 0, 0));
    EXPECT_EQ(dev.request_count(TOVK_MODULE_RESET), 2u) << "before the download and after the update";
    EXPECT_EQ(dev.request_count(TOVK_MODULE_RECONFIG), 2u);
}

TEST_F(DownloadTest, ANonzeroResultIsAFirmwareError)
{
    write_file(100);
    result = 7;
    args_download d = block(1);
    // The board's result is itself the return value, not -1, and it is repeated in err_value.
    EXPECT_EQ(TovkFirmwareDownload(line, &d), 7);
    EXPECT_TRUE(res_is(d.res, ZQ_STATUS_ERROR, APIERR_FIRMWARE_ERR_DETECTED));
    EXPECT_EQ(line->err_context, 5u);
    EXPECT_EQ(line->err_value, 7u);
}

TEST_F(DownloadTest, ASendThatTakesNothingFails)
{
    std::vector<unsigned char> data(64, 1);
    args_download d = block(1);
    d.buf = data.data();
    d.size = 64;
    SendResult none;
    // Queued send results are used in order, so START needs a normal one first. The zero length
    // then meets the data send, which the driver accepts without taking a byte.
    dev.push_send_result(SendResult{});  // the START
    none.msg_len = 0;
    dev.push_send_result(none);
    EXPECT_EQ(TovkFirmwareDownloadData(line, &d), -1);
    EXPECT_TRUE(res_is(d.res, ZQ_STATUS_ERROR, APIERR_PACKET_SEND));
}

TEST_F(DownloadTest, TypeWithoutItsCapabilityIsRefused)
{
    // Removes the bits SetUp granted; the refusal must also name the missing capability in the
    // trace, once.
    std::memset(line->capabilities, 0, sizeof(line->capabilities));
    std::vector<unsigned char> data(4, 1);
    args_download d = block(3);
    d.buf = data.data();
    d.size = 4;
    EXPECT_EQ(TovkFirmwareDownloadData(line, &d), -1);
    EXPECT_TRUE(res_is(d.res, ZQ_STATUS_ERROR, APIERR_BOARDCAPABILITY));
    EXPECT_EQ(count("Capability CAP_FIRM_FLASH not supported."), 1);
}

TEST_F(DownloadTest, FontNumbers)
{
    line->dest_addr.mm_bChannel = 1;  // fonts go to module-level lines
    const unsigned char data[4] = {1, 2, 3, 4};
    RES r{};
    // Font 31 is refused although the mask has a bit 31: that bit belongs to font 255.
    EXPECT_EQ(_tovk_download_font_data(line, data, 4, 31, &r), -1);
    EXPECT_TRUE(res_is(r, ZQ_STATUS_ERROR, APIERR_BADPARAMETER));
    EXPECT_NE(line->Reset_status & TOVK_RS_FONT_DOWNLOAD, 0u);

    // Font 255 is bit 31 of the board's FONT_DOWNLOADED.
    const uint32_t s = line->session_handle;
    // Replaces the SetUp hook and answers whatever is sent with mask 0x80000001, bits 31 and 0.
    // Fonts 255 and 0 therefore read as loaded, while font 1 and the out-of-range 40 read 0.
    dev.set_send_hook([this, s](const SentPacket &) {
        dev.push_receive_to(s, ScriptedDevice::packet(line->src_addr, addr(9, 1, 2, 0), 0x20,
                                                      {ScriptedDevice::command(8, 124, {ScriptedDevice::tag_u32(
                                                                                           57, 0x80000001u)})},
                                                      1));
    });
    RES q{};
    EXPECT_EQ(_tovk_font_downloaded(line, 255, &q), 1);
    EXPECT_EQ(_tovk_font_downloaded(line, 0, &q), 1);
    EXPECT_EQ(_tovk_font_downloaded(line, 1, &q), 0);
    EXPECT_EQ(_tovk_font_downloaded(line, 40, &q), 0);
}

// The fax argument block's forms, against a board whose fax facility
// answers FONT_DOWNLOADED with a mask, START FONT_DOWNLOAD with
// FONT_DL_STARTED and FINISH with FONT_DL_FINISHED and a result code.
class FontTest : public DownloadTest {
protected:
    uint32_t loaded = 0;       // the board's FONT_DOWNLOADED
    uint32_t font_result = 0;  // FONT_DL_FINISHED's RESULT_CODE
    // Payload size of each DATA command, in the order sent.
    std::vector<size_t> data_sizes;
    // Stays -1 until a START FONT_DOWNLOAD arrives, which lets a test show that none was sent.
    int font_num = -1;

    void SetUp() override
    {
        // The base fixture must run first: it attaches the line, and its hook is then replaced by
        // the one below, so starts and result play no part in font tests.
        DownloadTest::SetUp();
        line->dest_addr.mm_bChannel = 1;  // fonts go to module-level lines
        const uint32_t s = line->session_handle;
        dev.set_send_hook([this, s](const SentPacket &p) {
            if (p.bytes.size() < 14 || p.bytes[3] != TOVK_FAC_FAX)
                return;
            const uint8_t verb = p.bytes[13];
            Bytes answer;
            if (verb == TOVK_VERB_DATA) {
                // Takes off the 18 bytes in front of the font data: a 1024-byte packet counts as
                // 1006. DATA gets no answer.
                data_sizes.push_back(p.bytes.size() - 11 - 2 - 5);
                return;
            }
            if (verb == TOVK_VERB_GET) {
                answer = ScriptedDevice::command(8, 124, {ScriptedDevice::tag_u32(57, loaded)});
            } else if (verb == TOVK_VERB_START && p.bytes[14] == 3) {
                font_num = p.bytes.size() > 18 ? p.bytes[18] : -1;
                answer = ScriptedDevice::command(8, 9, {});
            } else if (verb == TOVK_VERB_FINISH && p.bytes[14] == 3) {
                answer = ScriptedDevice::command(8, 10, {ScriptedDevice::tag_u8(TOVK_COM_RESULT_CODE,
                                                                                uint8_t(font_result))});
            } else {
                return;
            }
            dev.push_receive_to(s, ScriptedDevice::packet(line->src_addr, addr(9, 1, 2, 0), 0x20, {answer}, 1));
        });
    }
    static args_fax fax_block()
    {
        args_fax f;
        std::memset(&f, 0, sizeof(f));
        return f;
    }
};

TEST_F(FontTest, FileGoesInDataCommandsOf1006BytesAndTheDefaultFontIsBit31)
{
    write_file(2500);
    args_fax f = fax_block();
    f.fname = path.c_str();
    f.font_no = 255;
    // A nonzero state, so that restoring it can be told from merely resetting the line to 0.
    line->line_state = 6;
    EXPECT_EQ(TovkFaxDownloadFont(line, &f), 0) << f.res.status << "," << f.res.code;
    EXPECT_TRUE(res_is(f.res, 0, 0));
    EXPECT_EQ(font_num, 255);
    // 2500 = 1006 + 1006 + 488: full commands first, the remainder last.
    EXPECT_EQ(data_sizes, (std::vector<size_t>{1006, 1006, 488}));
    EXPECT_EQ(line->line_state, 6) << "the line state before the download is back";
    EXPECT_EQ(count("download_font 2500"), 1);

    // Until here the mask was 0, so the download was allowed. Now only bit 31 is set: font 255 is
    // loaded, font 0 is not.
    loaded = 0x80000000u;
    EXPECT_EQ(TovkLineFontDownloaded(line, 255, nullptr), 1);
    args_fax q = fax_block();
    EXPECT_EQ(TovkLineFontDownloaded(line, 0, &q), 0);
    EXPECT_TRUE(res_is(q.res, 0, 0));
    // Loaded already: a new download of it is refused.
    f = fax_block();
    const unsigned char data[4] = {1, 2, 3, 4};
    f.buf = const_cast<unsigned char *>(data);
    f.size = sizeof(data);
    f.font_no = 255;
    EXPECT_EQ(TovkFaxDownloadFontData(line, &f), -1);
    EXPECT_TRUE(res_is(f.res, ZQ_STATUS_ERROR, APIERR_BUSY));
    EXPECT_NE(line->Reset_status & TOVK_RS_FONT_LOADED, 0u);
}

TEST_F(FontTest, ChunksEndWithANullBufferAndTheBoardsResultCode)
{
    const unsigned char data[10] = {};
    args_fax f = fax_block();
    f.buf = const_cast<unsigned char *>(data);
    f.size = sizeof(data);
    f.font_no = 3;
    ASSERT_EQ(TovkFaxDownloadFontData(line, &f), 0);
    ASSERT_EQ(TovkFaxDownloadFontData(line, &f), 0);
    EXPECT_EQ(data_sizes, (std::vector<size_t>{10, 10})) << "one START for both chunks";
    font_result = 4;
    // A null buffer closes the transfer that the earlier calls left open. The board's code 4 goes
    // to err_value, while the call returns -1, unlike a firmware download, which returns the code.
    f.buf = nullptr;
    f.size = 0;
    EXPECT_EQ(TovkIntFaxDownloadFontData(line, &f), -1);
    EXPECT_TRUE(res_is(f.res, ZQ_STATUS_ERROR, APIERR_FIRMWARE_ERR_DETECTED));
    EXPECT_EQ(line->err_context, 6u);
    EXPECT_EQ(line->err_value, 4u);
}

TEST_F(FontTest, RefusalsOfTheFaxBlockForms)
{
    const unsigned char data[4] = {1, 2, 3, 4};
    struct Case {
        int font_no;
        void *async_lp;
        uint32_t code;
    };
    // The third case has a valid font number, so only its non-null async_lp can cause the refusal.
    for (const Case &c : {Case{31, nullptr, APIERR_BADPARAMETER}, Case{-1, nullptr, APIERR_BADPARAMETER},
                          Case{3, line, APIERR_ASYNC_LP_ERR}}) {
        args_fax f = fax_block();
        f.buf = const_cast<unsigned char *>(data);
        f.size = sizeof(data);
        f.font_no = c.font_no;
        f.async_lp = c.async_lp;
        EXPECT_EQ(TovkFaxDownloadFontData(line, &f), -1) << c.font_no;
        EXPECT_TRUE(res_is(f.res, ZQ_STATUS_ERROR, c.code)) << c.font_no;
    }
    args_fax f = fax_block();
    f.fname = path.c_str();
    f.async_lp = line;
    EXPECT_EQ(TovkIntFaxDownloadFont(line, &f), -1);
    EXPECT_TRUE(res_is(f.res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR));
    // The query accepts the block with async_lp still set. Its GET changes neither font_num nor
    // data_sizes, so the checks below still hold.
    EXPECT_EQ(TovkLineFontDownloaded(line, 0, &f), 0);
    EXPECT_EQ(font_num, -1);
    EXPECT_TRUE(data_sizes.empty()) << "nothing was sent";
}

}  // namespace
