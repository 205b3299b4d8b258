// Demonstration of the host API library on the real board driver core,
// hosted in this process: a second "process" of the program registers
// itself as virtual module 5 (as the virtual board does), the application
// attaches a line to channel 1 of that module and reads the module's
// MODULE_ID with a GET, the module answers with GET_RSP, and every packet is
// printed decoded. Two more lines are then served from this one thread:
// their GETs run asynchronously and TovkActivityWait says which line to
// continue. When the module's process ends, the driver tells the line with a
// host-control notice, which ends the line's waiting operation, and the line
// is detached.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>

#include "tovk_debug.h"
#include "tovk_devhost.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "tovk_res.h"
#include "varnel_inproc.h"
#include "varnel_ioctl.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kAppProcess = 1;
constexpr int kModuleProcess = 2;
constexpr uint8_t kModule = 5;
constexpr uint32_t kAdminTag = 6;  // MODULE_ID: the module answers its number
constexpr uint32_t kAdminValue = kModule;

std::mutex g_print;

const char *facility_name(unsigned fac)
{
    if (fac < TOVK_NUM_FACILITY_SLOTS && facility_list[fac].name)
        return facility_list[fac].name;
    return "?";
}

void print_addr(const char *what, m_tovk_addr a)
{
    std::printf("  %s %02X.%02X.%02X.%02X\n", what, a.mm_bFacility, a.mm_bChannel, a.mm_bModule,
                a.mm_bMachine);
}

// Walks a packet with the library's reader and prints every command and tag.
void decode(const char *title, const Bytes &pkt)
{
    std::lock_guard<std::mutex> lock(g_print);
    std::printf("%s (%zu bytes):", title, pkt.size());
    for (uint8_t b : pkt)
        std::printf(" %02X", b);
    std::printf("\n");

    Bytes buf(pkt);
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.pkt_buf = buf.data();
    a.pkt_len = uint32_t(buf.size());
    int r;
    bool first = true;
    while ((r = TovkIntGetCmdFromPkt(&a)) == 1) {
        if (first) {
            std::printf("  flags 0x%02X, facility %u %s\n", a.pkt_flags, a.facility, facility_name(a.facility));
            print_addr("destination", a.dest);
            print_addr("reply      ", a.reply);
            first = false;
        }
        // One line per command, by the library's packet printer.
        char text[2048];
        int cut = 0;
        _tovk_print_cmd_info(text, sizeof(text), a.facility, a.cmd_ptr, a.cmd_len, a.cmd_len, 1, 1, 0, &cut);
        std::printf("  %s\n", text);
    }
    if (r < 0)
        std::printf("  malformed packet\n");
}

// One receive on an access session; false when nothing came in time (or the
// session's process has ended).
bool receive(int fd, uint32_t session, uint32_t timeout_ms, Bytes *out)
{
    Bytes buf(TOVK_PKT_MAX_SIZE);
    tovk_send_rcv r;
    std::memset(&r, 0, sizeof(r));
    r.hSession = session;
    r.msg = buf.data();
    r.msg_len = uint32_t(buf.size());
    r.timeout = timeout_ms;
    if (tovk_ioctl(fd, TOVK_MSG_RECEIVE, &r) != 0 || r.err != GDI_STS_OK)
        return false;
    out->assign(buf.begin(), buf.begin() + r.msg_len);
    return true;
}

// The tag a GET asks for, or 0 when the packet is no GET.
uint32_t get_tag(const Bytes &pkt)
{
    Bytes buf(pkt);
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.pkt_buf = buf.data();
    a.pkt_len = uint32_t(buf.size());
    if (TovkIntGetCmdFromPkt(&a) != 1 || TovkIntParseCmd(&a) != 0 || a.verb != TOVK_VERB_GET)
        return 0;
    return TovkIntGetTaggedValues(&a) == 1 ? a.tag_id : 0;
}

// The GET_RSP a module sends back: to the asker, from the address asked.
Bytes get_rsp(m_tovk_addr to, m_tovk_addr from, uint32_t tag, uint32_t value)
{
    Bytes pkt(TOVK_PKT_MAX_SIZE);
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.cmd_ptr = pkt.data() + 11;
    a.verb = TOVK_VERB_EVENT;
    a.specifier = TOVK_COM_EVENT_GET_RSP;
    if (TovkIntFormCmd(&a, tag, 0x02, 0, reinterpret_cast<unsigned char *>(uintptr_t(value)), 0) <= 0)
        return {};
    a.pkt_buf = pkt.data();
    a.dest = to;
    a.reply = from;
    a.reply_fac = 1;  // the commands belong to the facility of the reply address
    if (TovkIntFormPktHeader(&a) != 11)
        return {};
    pkt.resize(11 + a.cmd_len);
    return pkt;
}

// The virtual module's process: registers module 5 and answers every GET
// that reaches any of its addresses, until its process ends.
void module_process(std::atomic<int> *ready)
{
    varnel_inproc_process_key_set(kModuleProcess);
    int fd = tovk_open(VARNEL_DEVICE_NODE, O_RDWR);
    tovk_session_create_destroy sc;
    std::memset(&sc, 0, sizeof(sc));
    sc.our_addr = m_tovk_addr{1, 1, kModule, 0};
    sc.options = 4;  // virtual module
    if (fd < 0 || tovk_ioctl(fd, TOVK_SESSION_CREATE, &sc) != 0 || sc.err != GDI_STS_OK) {
        std::printf("virtual module registration failed (errno %d, err %u)\n", errno, sc.err);
        *ready = -1;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_print);
        std::printf("virtual module %u registered by process %d: session %u at %02X.%02X.%02X.%02X\n", kModule,
                    kModuleProcess, sc.hSession, sc.our_addr.mm_bFacility, sc.our_addr.mm_bChannel,
                    sc.our_addr.mm_bModule, sc.our_addr.mm_bMachine);
    }
    *ready = 1;
    Bytes in;
    for (;;) {
        if (!receive(fd, sc.hSession, 0xFFFFFFFFu, &in))
            break;  // the process has ended
        const uint32_t tag = get_tag(in);
        if (tag == 0) {
            decode("module received (not a GET: left unanswered here)", in);
            continue;
        }
        decode("module received", in);
        m_tovk_addr asked, asker;
        std::memcpy(&asked, &in[3], 4);
        std::memcpy(&asker, &in[7], 4);
        Bytes rsp = get_rsp(asker, asked, tag, kAdminValue);
        decode("module sends", rsp);
        tovk_send_rcv s;
        std::memset(&s, 0, sizeof(s));
        s.hSession = sc.hSession;
        s.msg = rsp.data();
        s.msg_len = uint32_t(rsp.size());
        if (tovk_ioctl(fd, TOVK_MSG_SEND, &s) != 0 || s.err != GDI_STS_OK)
            std::printf("module send failed (errno %d, err %u)\n", errno, s.err);
    }
    tovk_close(fd);
}

// A line to a channel of the module (its administration is channel 1).
LINE_STRUCT *attach_line(uint8_t channel)
{
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.unit = -1;
    la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, channel, kModule, 0};
    LINE_STRUCT *l = TovkIntSessionAttach(&la);
    if (!l)
        std::printf("attach failed: RES (%u, %u)\n", la.res.status, la.res.code);
    return l;
}

}  // namespace

int main()
{
    // The driver core runs inside this program: nothing to start.
    ::setenv(TOVK_DEVICE_ENV, "inproc", 1);
    tovk_devhost_install();

    std::atomic<int> ready{0};
    std::thread module(module_process, &ready);
    for (int i = 0; i < 500 && ready.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ready.load() != 1) {
        module.join();
        return 1;
    }

    // The application: a line to channel 1 of module 5, told when the
    // module goes away.
    varnel_inproc_process_key_set(kAppProcess);
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.unit = -1;
    la.dest_addr = m_tovk_addr{2, 1, kModule, 0};
    la.err_on_deact = 1;
    la.mode = TOVK_SESSION_MODE_LINE;
    LINE_STRUCT *line = TovkIntSessionAttach(&la);
    if (!line) {
        std::printf("attach failed: RES (%u, %u)\n", la.res.status, la.res.code);
        varnel_inproc_process_end(kModuleProcess);
        module.join();
        return 1;
    }
    std::printf("line attached by process %d: session address %02X.%02X.%02X.%02X, board %02X.%02X.%02X.%02X, "
                "packet version %u\n",
                kAppProcess, line->src_addr.mm_bFacility, line->src_addr.mm_bChannel, line->src_addr.mm_bModule,
                line->src_addr.mm_bMachine, line->dest_addr.mm_bFacility, line->dest_addr.mm_bChannel,
                line->dest_addr.mm_bModule, line->dest_addr.mm_bMachine, _tovk_pkt_version);

    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.facility = TOVK_FAC_ADMIN;
    a.tag_id = kAdminTag;
    a.timeout = 2000;
    TovkIntGetVar(line, &a);
    {
        std::lock_guard<std::mutex> lock(g_print);
        std::printf("GET of administration tag %u: RES (%u, %u), value %u\n", kAdminTag, a.res.status, a.res.code,
                    a.var_value);
    }
    const bool got = a.res.status <= 1 && a.var_value == kAdminValue;

    // Two more lines served from this one thread: each starts an
    // asynchronous GET that goes pending in the driver, and the waiting
    // context (a third line) learns through TovkActivityWait which of them
    // has an answer to continue with.
    LINE_STRUCT *work[2] = {attach_line(1), attach_line(1)};
    LINE_STRUCT *waiting = attach_line(2);
    bool served = work[0] && work[1] && waiting;
    if (served) {
        std::printf("serving two lines from one thread through TovkActivityWait\n");
        args_packet g[2];
        for (int i = 0; i < 2; i++) {
            std::memset(&g[i], 0, sizeof(g[i]));
            g[i].facility = TOVK_FAC_ADMIN;
            g[i].tag_id = kAdminTag;
            g[i].async_lp = waiting;
            TovkGetVar(work[i], &g[i]);
            std::printf("  line %d: GET started, RES (%u, %u)%s\n", i + 1, g[i].res.status, g[i].res.code,
                        g[i].res.status == ZQ_STATUS_CONTINUING ? " (pending)" : "");
        }
        for (int turns = 0; turns < 20; turns++) {
            if (g[0].res.status != ZQ_STATUS_CONTINUING && g[1].res.status != ZQ_STATUS_CONTINUING)
                break;
            args_packet n;
            std::memset(&n, 0, sizeof(n));
            n.timeout = 2000;
            LINE_STRUCT *ready = TovkActivityWait(waiting, &n);
            const int i = ready == work[0] ? 0 : ready == work[1] ? 1 : -1;
            if (i < 0) {
                std::printf("  activity wait: RES (%u, %u)\n", n.res.status, n.res.code);
                break;
            }
            g[i].async_lp = TOVK_ASYNC_CONTINUE;
            TovkGetVar(work[i], &g[i]);
            std::printf("  activity on line %d: GET continued, RES (%u, %u), value %u\n", i + 1, g[i].res.status,
                        g[i].res.code, g[i].var_value);
        }
        served = g[0].res.status == 0 && g[1].res.status == 0 && g[0].var_value == kAdminValue &&
                 g[1].var_value == kAdminValue;
    }
    for (LINE_STRUCT *l : {work[0], work[1], waiting}) {
        if (l) {
            std::memset(&la, 0, sizeof(la));
            TovkIntSessionDetach(l, &la);
        }
    }

    // The module's process ends: the driver takes the module down and tells
    // the line, which registered for that notice at attach; the line's
    // waiting operation ends with the notice's result.
    std::printf("ending the virtual module's process\n");
    varnel_inproc_process_end(kModuleProcess);
    module.join();
    args_packet w;
    std::memset(&w, 0, sizeof(w));
    w.facility = TOVK_FAC_ADMIN;
    w.verb = TOVK_VERB_EVENT;
    w.specifier = 99;  // an event the module never sends
    w.timeout = 2000;
    const int waited = TovkWaitCmd(line, &w);
    char text[256];
    TovkErrorMessage(line, &w, text, sizeof(text));
    std::printf("the line's wait ended: %d, RES (%u, %u) %s: %s\n", waited, w.res.status, w.res.code, text,
                text + TOVK_ERRMSG_NAME_LEN);
    const bool told = waited == -1 && w.res.status == ZQ_STATUS_ERROR && w.res.code == APIERR_MODULE_REMOVED;

    std::memset(&la, 0, sizeof(la));
    TovkIntSessionDetach(line, &la);
    std::printf("line detached: RES (%u, %u)\n", la.res.status, la.res.code);
    varnel_inproc_process_key_set(-1);
    return got && served && told ? 0 : 1;
}
