// Demonstration of the virtual board over the driver: a line of the host
// API library attached to the admin channel {1, 1, 5, 1} of the board that
// pyrnhost runs as module 5 asks for the board's capabilities, then asks it
// for a configuration, which the board takes only from the router and drops
// from a line, and takes and releases critical section 1. Every answer is
// printed decoded. The driver is whatever the library finds (scripts/demo
// starts varneld).
#include <cstdio>
#include <cstring>
#include <vector>

#include "tovk_debug.h"
#include "tovk_line.h"
#include "tovk_pkt.h"

namespace {

using Bytes = std::vector<uint8_t>;

void decode(const char *title, const uint8_t *pkt, uint32_t len)
{
    std::printf("%s (%u bytes)\n", title, len);
    Bytes buf(pkt, pkt + len);
    args_packet a;
    std::memset(&a, 0, sizeof a);
    a.pkt_buf = buf.data();
    a.pkt_len = len;
    while (TovkIntGetCmdFromPkt(&a) == 1) {
        char text[4096];
        int cut = 0;
        _tovk_print_cmd_info(text, sizeof text, a.facility, a.cmd_ptr, a.cmd_len, a.cmd_len, 1, 1, 0, &cut);
        std::printf("  %s\n", text);
    }
}

// Sends one admin REQUEST with up to two byte/ms tags; false on failure.
bool request(LINE_STRUCT *line, uint32_t code, uint32_t tag1 = 0, uint32_t type1 = 0, uint32_t v1 = 0,
             uint32_t tag2 = 0, uint32_t type2 = 0, uint32_t v2 = 0)
{
    Bytes pkt(TOVK_PKT_MAX_SIZE);
    args_packet a;
    std::memset(&a, 0, sizeof a);
    a.cmd_ptr = pkt.data() + 11;
    a.verb = TOVK_VERB_REQUEST;
    a.specifier = code;
    int r;
    if (tag2)
        r = TovkIntFormCmd(&a, tag1, type1, 0, reinterpret_cast<void *>(uintptr_t(v1)), tag2, type2, 0,
                           reinterpret_cast<void *>(uintptr_t(v2)), 0);
    else if (tag1)
        r = TovkIntFormCmd(&a, tag1, type1, 0, reinterpret_cast<void *>(uintptr_t(v1)), 0);
    else
        r = TovkIntFormCmd(&a, 0);
    if (r <= 0)
        return false;
    a.pkt_buf = pkt.data();
    a.dest = m_tovk_addr{1, 1, 5, 1};
    a.reply = line->src_addr;
    a.reply_fac = 1;
    if (TovkIntFormPktHeader(&a) != 11)
        return false;
    args_packet s;
    std::memset(&s, 0, sizeof s);
    s.pkt_buf = pkt.data();
    s.pkt_len = 11 + a.cmd_len - 2 + 2;
    s.timeout = 2000;
    return TovkSendPkt(line, &s) == TOVK_SEND_SENT;
}

// Waits for the answer; with expected false, a request the board must drop:
// true when nothing comes within the wait.
bool answer(LINE_STRUCT *line, const char *title, bool expected = true)
{
    uint8_t buf[TOVK_RCV_BUF_SIZE];
    args_packet a;
    std::memset(&a, 0, sizeof a);
    a.pkt_buf = buf;
    a.pkt_len = sizeof buf;
    a.timeout = expected ? 3000 : 1000;
    if (TovkReceivePkt(line, &a) != TOVK_RCV_TAKEN) {
        if (expected)
            std::printf("%s: no answer (RES %u, %u)\n", title, a.res.status, a.res.code);
        return !expected;
    }
    decode(title, buf, a.pkt_len);
    return expected;
}

} // namespace

int main()
{
    args_line_admin la;
    std::memset(&la, 0, sizeof la);
    la.unit = -1;
    la.dest_addr = m_tovk_addr{1, 1, 5, 1};
    la.mode = TOVK_SESSION_MODE_LINE;
    LINE_STRUCT *line = TovkSessionAttach(&la);
    if (!line) {
        std::printf("attach to 01.01.05.01 failed: RES (%u, %u)\n", la.res.status, la.res.code);
        return 1;
    }
    std::printf("line attached to the board's admin channel 01.01.05.01\n");
    bool ok = request(line, 127) && answer(line, "GET_CAPABILITIES answered");
    // CONFIGURATION changes the board for every process: only the router's
    // session may ask it, and the board drops it from a line.
    ok = ok && request(line, 3, 6, 0, 5, 7, 0, 1) && answer(line, "CONFIGURATION answered to a line", false);
    if (ok)
        std::printf("CONFIGURATION from the line: dropped by the board (only the router configures it)\n");
    ok = ok && request(line, 11, 39, 0, 1, 40, 0x42, 2000) && answer(line, "CRIT_SEC_ACQUIRE answered");
    ok = ok && request(line, 12, 39, 0, 1, 120, 1, 0) && answer(line, "CRIT_SEC_RELEASE answered");
    std::memset(&la, 0, sizeof la);
    TovkSessionDetach(line, &la);
    std::printf("line detached\n");
    return ok ? 0 : 1;
}
