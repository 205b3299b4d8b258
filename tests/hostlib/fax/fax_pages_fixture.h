// The scripted fax board as the page tests use it: a line in a trained
// session, the board's later packets played one at a time while the host
// waits, and builders of the board's DATA, page reports, confirmations and
// T.30 frames.
#ifndef PYRN_TESTS_FAX_PAGES_FIXTURE_H
#define PYRN_TESTS_FAX_PAGES_FIXTURE_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "scripted_device.h"
#include "scripted_fax_board.h"
#include "tovk_debug.h"
#include "tovk_fax.h"
#include "tovk_infopkt.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "tovk_rawfax.h"

namespace fax_pages {

using pyrn::testing::addr;
using pyrn::testing::Bytes;
using pyrn::testing::FaxCommand;
using pyrn::testing::ScriptedDevice;
using pyrn::testing::ScriptedFaxBoard;
using pyrn::testing::SendResult;

inline const m_tovk_addr kBoard = addr(0, 3, 2, 0);

inline Bytes frame(std::initializer_list<uint8_t> fcf_and_fif)
{
    // Sized once (address, control, FCF and FIF, two check bytes left 0):
    // appending to the short vector made GCC 12 warn, wrongly, of a copy
    // past its old storage.
    Bytes f(2 + fcf_and_fif.size() + 2);
    f[0] = 0xFF;
    f[1] = 0x13;
    std::copy(fcf_and_fif.begin(), fcf_and_fif.end(), f.begin() + 2);
    return f;
}
// T.30 frames (FCF with the X bit clear; FIF bits 9 and 10 in octet 2).
inline const Bytes kDisOffering = frame({0x80, 0x00, 0x02, 0x00});   // DIS, Receiver_t4
inline const Bytes kDcsT4 = frame({0x82, 0x00, 0x02, 0x00});         // DCS, Receiver_t4
inline const Bytes kMcf = frame({0x8C});
inline const Bytes kRtn = frame({0x4C});
inline const Bytes kDcn = frame({0xFA});

inline Bytes data_cmd(const Bytes &data, uint16_t bits)
{
    Bytes body{uint8_t(bits), uint8_t(bits >> 8), 0, 0};
    body.insert(body.end(), data.begin(), data.end());
    return ScriptedDevice::command(TOVK_VERB_DATA, 0, {body});
}
inline Bytes data_cmd(const Bytes &data) { return data_cmd(data, uint16_t(data.size() * 8)); }
inline Bytes ev(uint32_t e, const std::vector<Bytes> &tags = {}) { return ScriptedFaxBoard::event(e, tags); }
inline Bytes page_complete(uint16_t lines, uint16_t bad = 0, bool continuing = false)
{
    return ev(FAXEV_PAGE_COMPLETE,
              {ScriptedDevice::tag_u16(FAXTAG_NUM_LINES_SENT, lines), ScriptedDevice::tag_u16(FAXTAG_NUM_LINES_EXCHANGED, lines),
               ScriptedDevice::tag_u16(FAXTAG_NUM_BAD_LINES, bad), ScriptedDevice::tag_u8(FAXTAG_CONTINUING, continuing),
               ScriptedDevice::tag_u32(FAXTAG_TIME_T4, 3100)});
}
inline Bytes confirmation(uint8_t v) { return ev(FAXEV_CONFIRMATION, {ScriptedDevice::tag_u8(FAXTAG_CONF_VAL, v)}); }
inline Bytes finished(uint8_t code) { return ev(FAXEV_XMIT_RCV_FINISHED, {ScriptedDevice::tag_u8(FAXTAG_TERMINATION_CODE, code)}); }
inline Bytes fsk_remote(const Bytes &f) { return ScriptedFaxBoard::fsk_event(false, f); }
inline Bytes fsk_local(const Bytes &f) { return ScriptedFaxBoard::fsk_event(true, f); }

inline std::string temp_path(const char *stem)
{
    char tmpl[64];
    std::snprintf(tmpl, sizeof(tmpl), "/tmp/pyrn_%sXXXXXX", stem);
    const int fd = mkstemp(tmpl);
    close(fd);
    return tmpl;
}

inline Bytes file_bytes(const std::string &path)
{
    Bytes b;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return b;
    int c;
    while ((c = std::fgetc(f)) != EOF)
        b.push_back(uint8_t(c));
    std::fclose(f);
    return b;
}

inline void put_file(const std::string &path, const Bytes &b)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
    std::fclose(f);
}

inline Bytes rec(uint16_t type, const Bytes &data)
{
    const uint16_t len = uint16_t(data.size() + 4);
    Bytes r(4 + data.size());  // sized once, as in frame()
    r[0] = uint8_t(type);
    r[1] = uint8_t(type >> 8);
    r[2] = uint8_t(len);
    r[3] = uint8_t(len >> 8);
    std::copy(data.begin(), data.end(), r.begin() + 4);
    return r;
}

inline Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 7);
    return b;
}

// The page results a session collected (the application frees them).
inline void free_page_results(fax_res *fr)
{
    for (PAGE_RES *p = fr->res_hd; p != nullptr;) {
        PAGE_RES *n = p->next;
        _tovk_free_func(p, -1, TOVK_ALLOC_PAGE_BREAK);
        p = n;
    }
    fr->res_hd = fr->res_tl = nullptr;
}

// The library's trace lines while it lives: local tracing with entry and
// exit traces and their arguments, into the application's trace function.
class TraceCapture {
public:
    TraceCapture()
    {
        lines_().clear();
        TovkDebugFuncSet(collect);
        old_mode_ = TovkDebugModeSet(0x0C);
        set_func_opts(3);
    }
    ~TraceCapture()
    {
        set_func_opts(0);
        TovkDebugModeSet(old_mode_);
        TovkDebugFuncSet(nullptr);
    }
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;
    // The lines that contain text.
    std::vector<std::string> with(const std::string &text) const
    {
        std::vector<std::string> out;
        for (const std::string &l : lines_())
            if (l.find(text) != std::string::npos)
                out.push_back(l);
        return out;
    }

private:
    static std::vector<std::string> &lines_()
    {
        static std::vector<std::string> l;
        return l;
    }
    static int collect(const char *l)
    {
        lines_().emplace_back(l);
        return 0;
    }
    static void set_func_opts(uint32_t opts)
    {
        args_debug_mode dm;
        std::memset(&dm, 0, sizeof(dm));
        dm.debug_options = TOVK_DBGOPT_FUNC_OPTS;
        dm.func_dbg_opts = opts;
        TovkIntDebugModeSetAdv(&dm);
    }
    int old_mode_ = 0;
};

class Pages : public ::testing::Test {
protected:
    ScriptedDevice &dev = ScriptedDevice::instance();
    LINE_STRUCT *line = nullptr;
    std::unique_ptr<ScriptedFaxBoard> board;
    // What the board says next, one packet each time the host waits on an
    // empty queue.
    std::deque<std::vector<Bytes>> later;

    void SetUp() override
    {
        dev.install();
        dev.add_unit(0, kBoard);
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        line = TovkSessionAttach(&la);
        ASSERT_NE(line, nullptr);
        while (dev.pop_sent()) {
        }
        board = std::make_unique<ScriptedFaxBoard>(dev, line, kBoard);
        dev.set_receive_hook([this](uint32_t, uint32_t) {
            if (later.empty())
                return;
            const std::vector<Bytes> p = later.front();
            later.pop_front();
            board->play(p);
        });
        for (int cap : {CAP_FAX_XMIT, CAP_FAX_MR_FMT, CAP_FAX_MMR_FMT, CAP_FAX_2x4_3x3_4x4, CAP_FAX_OTHER_RES_COMBOS,
                        CAP_FAX_PCX_FMT, CAP_FAX_FORCE_RES, CAP_FAX_OVERLAY})
            line->capabilities[cap / 8] |= uint8_t(1u << (cap % 8));
        line->line_state = 5;
        pyrn::config::of(line).max_pagelist = 30;
    }
    void TearDown() override
    {
        _tovk_api_ver_compiled = ZQ_API_VERSION;
        dev.set_receive_hook(nullptr);
        board.reset();
        if (line) {
            line->Fax_result = nullptr;
            args_line_admin la;
            std::memset(&la, 0, sizeof(la));
            TovkSessionDetach(line, &la);
        }
        dev.uninstall();
    }
    void then(std::vector<Bytes> cmds) { later.push_back(std::move(cmds)); }
    // A page image as the board delivers it: DATA commands of at most 1000
    // bytes, one packet each.
    void then_data(const Bytes &page)
    {
        for (size_t at = 0; at < page.size(); at += 1000)
            then({data_cmd(Bytes(page.begin() + long(at), page.begin() + long(std::min(at + 1000, page.size()))))});
    }
    int board_format(uint32_t fmt)
    {
        RES r{};
        return _tovk_fax_format_map(line, fmt, &r, 99);
    }
    static std::vector<FaxCommand> only(const std::vector<FaxCommand> &cmds, uint32_t verb)
    {
        std::vector<FaxCommand> out;
        for (const FaxCommand &c : cmds)
            if (c.verb == verb)
                out.push_back(c);
        return out;
    }
    static std::vector<std::pair<uint32_t, int64_t>> tags(const FaxCommand &c)
    {
        std::vector<std::pair<uint32_t, int64_t>> out;
        for (const auto &t : c.tags)
            out.push_back({t.id, t.as_int()});
        return out;
    }
    // The verbs (and requests) in order, as a short text: "S2 D D E3".
    static std::string outline(const std::vector<FaxCommand> &cmds)
    {
        std::string s;
        for (const FaxCommand &c : cmds) {
            if (!s.empty())
                s += ' ';
            switch (c.verb) {
            case TOVK_VERB_DATA: s += "D"; break;
            case TOVK_VERB_REQUEST: s += "R" + std::to_string(c.specifier); break;
            case TOVK_VERB_START: s += "S" + std::to_string(c.specifier); break;
            case TOVK_VERB_FINISH: s += "F" + std::to_string(c.specifier); break;
            case TOVK_VERB_SET: s += "V"; break;
            default: s += "?" + std::to_string(c.verb); break;
            }
        }
        return s;
    }
    void send_data(const Bytes &b, int fmt, args_fax *a)
    {
        a->buf = const_cast<uint8_t *>(b.data());
        a->size = uint32_t(b.size());
        a->fmt = fmt;
        TovkFaxSendData(line, a);
    }
};

}  // namespace fax_pages

#endif
