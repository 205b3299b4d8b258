// The T.38 coders against decoders and encoders nobody here wrote:
// spandsp's T.38 core decodes every IFP we encode (and encodes IFPs that our
// decoders read back), and tshark's T.38 dissector reads our UDPTL
// datagrams from a capture, with its pre-corrigendum ASN.1 preference set
// to match the field-type form of the syntax (TRUE for the 1998 syntax,
// FALSE for the 2002 one; indications read alike under both).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peer_required.h"

extern "C" {
#include <spandsp.h>
}

#include "asn1rt.h"
#include "fvlist.h"
#include "fwutil.h"
#include "llist.h"
#include "ods.h"
#include "oss.h"
#include "t38_coder.h"
#include "t38_far_end.h"
#include "udptl.h"
#include "vbtest_support.h"

namespace {

// Gives the ASN.1 layer its channel setup before the first test runs; a failure here is reported
// against the environment and not against one case.
struct PoolEnv : ::testing::Environment {
    void SetUp() override { ASSERT_EQ(zqasn_init_channels(1), 0); }
};
// The call runs during static initialisation, before main starts the tests, and googletest takes
// ownership of the object, so nothing here deletes it. The variable exists to give the call an
// initialiser to run in.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new PoolEnv);

// One IFP: an indication, or a data kind with fields {type, octets}.
struct Field {
    uint32_t type;
    std::vector<uint8_t> data; // empty: no field data
};
struct Ifp {
    uint32_t t; // 1 indicator, 2 data
    // The indication number or the data kind number, depending on t; the tests compare it with
    // what the other side reports.
    uint32_t u;
    std::vector<Field> fields;
};

// Builds the packet on the stack from borrowed pointers, runs the coder's IFP encoder into a local
// buffer and returns a copy of the octets. v must stay alive and unchanged until encodeIfp
// returns.
std::vector<uint8_t> encode(const T38Coder *c, const Ifp &v)
{
    IFPPacket p = {};
    p.type_of_msg = {v.t, v.u};
    // Sized in full before the first append, because the list below is given addresses inside this
    // vector and a reallocation would leave them dangling.
    std::vector<T38FieldItem> items(v.fields.size());
    if (!v.fields.empty()) {
        p.m.data_fieldPresent = 1;
        for (size_t i = 0; i < v.fields.size(); i++) {
            items[i].value.field_type = v.fields[i].type;
            // Empty data is encoded as an absent optional element, not as an octet string of
            // length zero.
            items[i].value.m.field_dataPresent = v.fields[i].data.empty() ? 0 : 1;
            items[i].value.field_data = {uint32_t(v.fields[i].data.size()), v.fields[i].data.data()};
            rtDListAppendNode(nullptr, &p.data_field, &items[i].value);
        }
    }
    uint8_t buf[1088];
    RtContext x;
    // The checks here are EXPECT and not ASSERT because a fatal googletest assertion can't be used
    // in a function that returns a value.
    EXPECT_EQ(rtInitContext(&x), 0);
    pu_setBuffer(&x, buf, sizeof buf, 1);
    EXPECT_EQ(c->encodeIfp(&x, &p), 0);
    uint32_t n = 0;
    // Wanted for the length it stores in n; the returned pointer is ignored because the message is
    // taken from the start of buf.
    pe_GetMsgPtr(&x, &n);
    rtFreeContext(&x);
    return std::vector<uint8_t>(buf, buf + n);
}

// IFPs as a T.30 exchange has them, for readers that follow the HDLC
// framing: each data IFP opens with HDLC data, then one field of every
// type, with data only where the type carries it.
std::vector<Ifp> framed_cases(bool y2002)
{
    std::vector<Ifp> v;
    // The 1998 set gives 16 + 9 * 8 = 88 IFPs and the 2002 set 23 + 15 * 12 = 203. Indications
    // come first, in order of value, and the tshark test relies on that when it cuts the list down
    // to its first 16 entries.
    uint32_t indicators = y2002 ? 23 : 16, kinds = y2002 ? 15 : 9, fieldTypes = y2002 ? 12 : 8;
    for (uint32_t i = 0; i < indicators; i++)
        v.push_back({1, i, {}});
    for (uint32_t k = 0; k < kinds; k++)
        for (uint32_t t = 0; t < fieldTypes; t++) {
            // Types 0 and 6 upwards get data; types 1 to 5 are sent as a bare field type.
            bool carries = t == 0 || t >= 6;
            // The kind and type are written into the octets so that a mix-up between cases shows
            // in the comparison. Kind 2 with type 7 gives a first field of type 6 holding 7E 02
            // 07, then a field of type 7 holding 17 02.
            Field first = {t >= 6 && t <= 7 ? 6u : 0u, {0x7E, uint8_t(k), uint8_t(t)}};
            Field f = {t, {}};
            if (carries)
                f.data = {uint8_t(0x10 + t), uint8_t(k)};
            // Types 8 and up travel alone in their IFP, without the opening HDLC field.
            v.push_back({2, k, t >= 8 ? std::vector<Field>{f} : std::vector<Field>{first, f}});
        }
    return v;
}

// ---- spandsp ---------------------------------------------------------------------

// What spandsp 0.0.6 can be held to. Its T.38 core takes the extensible
// field_type of the 2002 syntax from version 1 on, so at version 1 only
// indications compare; and it writes and reads the index of the
// field-type additions one bit late (tshark reads jm_message, ci_message
// and v34rate where we write them), so those three are left out. The IFPs
// are framed as a T.30 exchange has them: spandsp misplaces an element
// that follows one without data, which no gateway sends.
std::vector<Ifp> spandsp_cases(int version)
{
    std::vector<Ifp> out;
    for (const Ifp &v : framed_cases(version >= 2)) {
        // Version 1 is still worth running for the indications, so data IFPs are skipped one by
        // one and the version as a whole is kept.
        if (version == 1 && v.t != 1)
            continue;
        // Copies the case, then refills its fields with the types below T38FT_JM_MESSAGE, keeping
        // their order.
        Ifp w = v;
        w.fields.clear();
        for (const Field &f : v.fields)
            if (f.type < T38FT_JM_MESSAGE)
                w.fields.push_back(f);
        // A data IFP that lost its single field to the filter is dropped, since there would be
        // nothing to compare. Indications have no fields to begin with, so they need their own
        // condition to get through.
        if (v.t == 1 || !w.fields.empty())
            out.push_back(w);
    }
    return out;
}

// Collects what the spandsp callbacks report. The tests pass its address as the user pointer for
// both the receive and the transmit side, so it has to outlive the core that holds it.
struct Heard {
    std::vector<int> indicators;
    std::vector<std::vector<int>> data; // {data type, field type, octets...}
    // Encoded packets handed to the transmit callback, oldest first.
    std::vector<std::vector<uint8_t>> sent;
};

int on_indicator(t38_core_state_t *, void *u, int indicator)
{
    static_cast<Heard *>(u)->indicators.push_back(indicator);
    return 0;
}
// Flattens one field into a row of ints so that a single vector comparison covers kind, type and
// octets: kind 2, type 7 with octets 17 02 becomes {2, 7, 23, 2}. A field without data gives a row
// of two.
int on_data(t38_core_state_t *, void *u, int type, int field, const uint8_t *buf, int len)
{
    std::vector<int> r = {type, field};
    for (int i = 0; i < len; i++)
        r.push_back(buf[i]);
    static_cast<Heard *>(u)->data.push_back(r);
    return 0;
}
// Lost packets play no part here: each decode case hands one packet to a new core.
int on_missing(t38_core_state_t *, void *, int, int) { return 0; }
// Copies the octets, so they stay readable after the callback returns and after the core is freed.
// The last argument is ignored; one call adds one entry.
int on_tx(t38_core_state_t *, void *u, const uint8_t *buf, int len, int)
{
    static_cast<Heard *>(u)->sent.push_back(std::vector<uint8_t>(buf, buf + len));
    return 0;
}

TEST(T38Interop, SpandspDecodesEveryIfpAsSent)
{
    // Pairs our coder with the version number spandsp is told to use: the 1998 syntax for versions
    // 0 and 1, the 2002 syntax for 2 and 3.
    struct Syntax {
        const T38Coder *coder;
        int version;
    } syntaxes[] = {{t38_1998, 0}, {t38_1998, 1}, {t38_2002, 2}, {t38_2002, 3}};
    for (const Syntax &sx : syntaxes) {
        for (const Ifp &v : spandsp_cases(sx.version)) {
            std::vector<uint8_t> e = encode(sx.coder, v);
            Heard h;
            // A new core for each case keeps the indication and sequence state of one IFP from
            // affecting the next.
            t38_core_state_t *s = t38_core_init(nullptr, on_indicator, on_data, on_missing, &h, on_tx, &h);
            ASSERT_NE(s, nullptr);
            t38_set_t38_version(s, sx.version);
            EXPECT_GE(t38_core_rx_ifp_packet(s, e.data(), int(e.size()), 0), 0) << sx.version << " " << v.t << " " << v.u;
            if (v.t == 1) {
                // Comparing the whole vector also fails on an indication reported twice or not at
                // all.
                EXPECT_EQ(h.indicators, std::vector<int>{int(v.u)}) << "version " << sx.version;
            } else {
                // Fatal, because the loop below indexes h.data by field number.
                ASSERT_EQ(h.data.size(), v.fields.size()) << "version " << sx.version << " data " << v.u;
                for (size_t i = 0; i < v.fields.size(); i++) {
                    std::vector<int> want = {int(v.u), int(v.fields[i].type)};
                    for (uint8_t b : v.fields[i].data)
                        want.push_back(b);
                    EXPECT_EQ(h.data[i], want) << "version " << sx.version << " data " << v.u << " field " << i;
                }
            }
            t38_core_free(s);
        }
    }
}

TEST(T38Interop, OurDecodersReadWhatSpandspSends)
{
    // One version per syntax: 0 is read back with the 1998 decoder and 2 with the 2002 decoder.
    for (int version : {0, 2}) {
        const T38Coder *c = version ? t38_2002 : t38_1998;
        for (const Ifp &v : spandsp_cases(version)) {
            Heard h;
            t38_core_state_t *s = t38_core_init(nullptr, on_indicator, on_data, on_missing, &h, on_tx, &h);
            t38_set_t38_version(s, version);
            if (v.t == 1) {
                t38_core_send_indicator(s, int(v.u));
            } else {
                // The send call takes one field, so just the last field of a framed case goes out,
                // the one under test. That is why the decoded list is checked at its head against
                // v.fields.back().
                const Field &f = v.fields.back();
                // An empty vector's data() may be null, so a field without data is sent with a
                // valid pointer and length 0.
                uint8_t one = 0;
                t38_core_send_data(s, int(v.u), int(f.type), f.data.empty() ? &one : f.data.data(),
                                   int(f.data.size()), T38_PACKET_CATEGORY_IMAGE_DATA);
            }
            // The core can go before the result is read, because h owns copies of the packets.
            t38_core_free(s);
            if (v.t == 1 && v.u == 0 && h.sent.empty())
                continue; // no_signal may be the core's current indication already
            ASSERT_FALSE(h.sent.empty()) << version << " " << v.t << " " << v.u;
            // The latest packet is taken, as one send may have produced more than one entry. b
            // stays in scope until the comparisons are done, so field data that refers to the
            // input buffer is still readable then.
            std::vector<uint8_t> b = h.sent.back();
            RtContext x;
            ASSERT_EQ(rtInitContext(&x), 0);
            pu_setBuffer(&x, b.data(), uint32_t(b.size()), 1);
            x.flags |= RT_FLAG_INPLACE;
            IFPPacket p = {};
            ASSERT_EQ(c->decodeIfp(&x, &p), 0) << version << " " << v.t << " " << v.u;
            EXPECT_EQ(p.type_of_msg.t, v.t);
            EXPECT_EQ(p.type_of_msg.u, v.u);
            if (v.t == 2) {
                // Both checks are fatal because the next step follows the list head.
                ASSERT_TRUE(p.m.data_fieldPresent);
                ASSERT_GE(p.data_field.count, 1u);
                const Data_Field_element *e = static_cast<const Data_Field_element *>(p.data_field.head->data);
                EXPECT_EQ(e->field_type, v.fields.back().type);
                // For a type without data the expected vector is empty, so the decoder has to
                // leave a count of 0 there.
                EXPECT_EQ(std::vector<uint8_t>(e->field_data.data, e->field_data.data + e->field_data.numocts),
                          v.fields.back().data);
            }
            rtFreeContext(&x);
        }
    }
}

// ---- tshark ------------------------------------------------------------------------

// tshark's switch between the T.38 ASN.1 of 1998 and that of the 2002
// corrigendum, as tshark names it: found by its stem among its preferences.
const std::string &pre_corrigendum_pref()
{
    // The function-local static runs tshark once per process, on the first call. If tshark is
    // absent or has no such preference the output is empty, and so is the name; the caller has to
    // test for that.
    static const std::string name = [] {
        std::string n = vbtest::CommandOutput("tshark -G defaultprefs 2>/dev/null | grep -o -m1 't38\\.use_pre_corrigendum[a-z0-9_]*'");
        while (!n.empty() && (n.back() == '\n' || n.back() == '\r'))
            n.pop_back();
        return n;
    }();
    return name;
}

// The value in parentheses on the first line of a frame's text that starts
// with the label, or -1.
int first_value(const std::string &frame, const std::string &label)
{
    // Uses the first occurrence of the label, so a caller wanting a later one passes a shortened
    // text. A line such as "field-type: x (7)" gives 7.
    size_t at = frame.find(label);
    if (at == std::string::npos)
        return -1;
    size_t open = frame.find('(', at), end = frame.find('\n', at);
    // A parenthesis past the end of the line belongs to another element and counts as no value. On
    // a last line without a newline, end is npos and the parenthesis is accepted.
    if (open == std::string::npos || open > end)
        return -1;
    return atoi(frame.c_str() + open + 1);
}

TEST(T38Interop, TsharkReadsOurDatagramsWithoutMalformedPackets)
{
    PYRN_REQUIRE_TOOL("tshark");
    PYRN_REQUIRE_TOOL("text2pcap");
    // A writable array, since mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/t38interopXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The first two runs cover each syntax with its matching preference. The last two send the
    // indications from the 2002 coder and read them under both preference values.
    struct Run {
        const T38Coder *coder;
        bool y2002;
        const char *preCorrigendum;
    } runs[] = {{t38_1998, false, "TRUE"}, {t38_2002, true, "FALSE"}, {t38_2002, false, "TRUE"}, {t38_2002, false, "FALSE"}};
    for (const Run &r : runs) {
        std::vector<Ifp> ifps = framed_cases(r.y2002);
        if (r.coder == t38_2002 && !r.y2002)
            ifps.resize(16); // the indications alone read alike under both
        std::string text = std::string(dir) + "/in.txt", pcap = std::string(dir) + "/in.pcap";
        std::ofstream f(text);
        // Every IFP encoded so far in this run. It also owns the octets that the secondaries of
        // later datagrams point to.
        std::vector<std::vector<uint8_t>> history;
        for (size_t i = 0; i < ifps.size(); i++) {
            std::vector<uint8_t> e = encode(r.coder, ifps[i]);
            // Up to three earlier IFPs as secondaries, newest first.
            RtDList list;
            rtDListInit(&list);
            T38OctStrItem items[3];
            // Cycles the number of secondaries through 0, 1, 2, 3 as i grows: datagram 3 carries
            // three, datagram 4 none, datagram 5 one. The remainder is at most 3, which is what
            // items has room for.
            size_t k = i % 4 < history.size() ? i % 4 : history.size();
            for (size_t j = 0; j < k; j++) {
                const std::vector<uint8_t> &h = history[history.size() - 1 - j];
                items[j].value = {uint32_t(h.size()), h.data()};
                rtDListAppendNode(nullptr, &list, &items[j].value);
            }
            UDPTLPacket u = {};
            // Sequence numbers restart at 0 in each run and equal the index into ifps, which the
            // checks on the frames rely on.
            u.seq_number = uint16_t(i);
            u.primary_ifp_packet = {uint32_t(e.size()), e.data()};
            // Selects the secondary packets form of error recovery; the frame check below looks
            // for that element by name, even with a count of 0.
            u.error_recovery.t = 1;
            u.error_recovery.u.secondary_ifp_packets = &list;
            uint8_t buf[1500];
            RtContext x;
            ASSERT_EQ(rtInitContext(&x), 0);
            pu_setBuffer(&x, buf, sizeof buf, 1);
            ASSERT_EQ(r.coder->encodeUdptl(&x, &u), 0);
            uint32_t n = 0;
            pe_GetMsgPtr(&x, &n);
            rtFreeContext(&x);
            // text2pcap starts a new packet at offset 0, so a datagram written on one line after
            // "0000" becomes one packet.
            f << "0000";
            for (uint32_t b = 0; b < n; b++) {
                // Room for a space, two hex digits and the terminating zero.
                char hex[4];
                snprintf(hex, sizeof hex, " %02x", buf[b]);
                f << hex;
            }
            f << "\n";
            // Appended after encoding, so that a datagram never carries its own primary as a
            // secondary.
            history.push_back(e);
        }
        // Closed here and not at the end of the scope, so that the text is flushed before
        // text2pcap opens the file.
        f.close();
        // Wraps the payloads in made-up UDP headers; destination port 6000 is the one passed to
        // the reader below.
        ASSERT_EQ(system(("text2pcap -q -u 5000,6000 " + text + " " + pcap).c_str()), 0);
        // The leading newline lets the search for "\nFrame " find the first frame as well.
        std::string out = "\n" + vbtest::TsharkReadT38(pcap, 6000, std::string(r.preCorrigendum) == "TRUE");
        size_t bad = out.find("Malformed");
        EXPECT_EQ(bad, std::string::npos) << r.preCorrigendum << " " << r.y2002 << "\n"
                                          << out.substr(bad == std::string::npos ? 0 : bad - 400, 600);
        std::vector<std::string> frames;
        // Cuts the text at each frame heading; the last piece runs to the end of the output.
        for (size_t at = out.find("\nFrame "); at != std::string::npos;) {
            size_t next = out.find("\nFrame ", at + 1);
            frames.push_back(out.substr(at, next == std::string::npos ? std::string::npos : next - at));
            at = next;
        }
        // Fatal, because frames and IFPs are paired by index from here on.
        ASSERT_EQ(frames.size(), ifps.size()) << r.preCorrigendum;
        for (size_t i = 0; i < ifps.size(); i++) {
            const std::string &fr = frames[i];
            const Ifp &v = ifps[i];
            // The newline in the pattern keeps 1 from matching 12.
            EXPECT_NE(fr.find("seq-number: " + std::to_string(i) + "\n"), std::string::npos) << i;
            if (v.t == 1)
                EXPECT_EQ(first_value(fr, "t30-indicator: "), int(v.u)) << i;
            else
                EXPECT_EQ(first_value(fr, "t30-data: "), int(v.u)) << i;
            // Secondaries repeat earlier IFPs with field types of their own, so the text is cut
            // before error recovery and just the primary's fields are collected.
            std::string primary = fr.substr(0, fr.find("error-recovery:"));
            std::vector<int> types, want;
            // Moves one character past each hit, so the types come out in the order tshark printed
            // them.
            for (size_t at = primary.find("field-type: "); at != std::string::npos; at = primary.find("field-type: ", at + 1))
                types.push_back(first_value(primary.substr(at), "field-type: "));
            for (const Field &fl : v.fields)
                want.push_back(int(fl.type));
            EXPECT_EQ(types, want) << i;
            // The same count as when encoding, where history held i entries: i = 0 gives 0, i = 6
            // gives 2.
            size_t k = i % 4 < i ? i % 4 : i;
            EXPECT_NE(fr.find("secondary-ifp-packets: " + std::to_string(k) + " item"), std::string::npos) << i;
        }
        // Stops at the first failing run and keeps its files, which the next run would otherwise
        // overwrite.
        if (HasFailure()) {
            printf("kept %s\n", pcap.c_str());
            return;
        }
        unlink(text.c_str());
        unlink(pcap.c_str());
    }
    // rmdir removes empty directories alone, so it depends on both files having been unlinked in
    // each run.
    rmdir(dir);
}

// A file that can't be opened gives an empty string, which lets the caller poll it.
std::string slurp(const char *path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A live capture on lo of what a transport sends: tshark reads the UDPTL
// datagrams on the wire as sent.
TEST(T38Interop, TsharkReadsALiveCaptureOfATransport)
{
    PYRN_REQUIRE_TOOL("tshark");
    const std::string pref = pre_corrigendum_pref();
    ASSERT_FALSE(pref.empty()) << "tshark has no T.38 pre-corrigendum preference";
    // Exit code by which the child reports that capturing is impossible here; the parent turns it
    // into a skip and not a failure.
    constexpr int kSkip = 77;
    auto r = vbtest::RunInChild(
        [&pref] {
            ASSERT_EQ(ODS_Init(100), 0);
            ASSERT_EQ(OSS_init(), 0);
            ASSERT_EQ(OSS_InitQueues(42), 0);
            initializeMemoryManager();
            LIST_Init();
            fvlist_Init();
            ASSERT_EQ(UDP_Init(), 0);
            ASSERT_EQ(OSS_StartTasks(), 0);
            tl_init_channels(2);
            // Bound to port 0, so the kernel picks a port that getsockname reads back. Nobody
            // reads from the socket; it stays open so that the datagrams have a destination port
            // that exists.
            int peer = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in pa = {};
            pa.sin_family = AF_INET;
            pa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(peer, reinterpret_cast<sockaddr *>(&pa), sizeof pa);
            socklen_t pl = sizeof pa;
            getsockname(peer, reinterpret_cast<sockaddr *>(&pa), &pl);
            uint16_t peerPort = ntohs(pa.sin_port);
            // Static storage, so the object is all zero before udptl_morph sees it.
            static UdptlTransportLayer tl;
            udptl_morph(&tl, 2);
            IPSockAddr local = {}, remote = {};
            local.family = remote.family = AF_INET;
            local.ipv4 = remote.ipv4 = INADDR_LOOPBACK;
            remote.port = peerPort;
            UdptlAddresses a = {1, local, remote};
            int32_t both = UDPTL_RXTX;
            ASSERT_EQ(tl.control(&tl, UDPTL_CTL_SET_ADDR, &a), 0u);
            ASSERT_EQ(tl.control(&tl, UDPTL_CTL_CONNECT, &both), 0u);
            // The version travels in the pointer argument itself, unlike the two calls above,
            // which pass the address of their data.
            ASSERT_EQ(tl.control(&tl, UDPTL_CTL_VERSION, reinterpret_cast<void *>(uintptr_t(3))), 0u);

            // Has to match the number of IFPs in sent: tshark stops by itself after this many
            // packets, and the checks loop over the same count.
            constexpr int kCount = 6;
            char errPath[] = "/tmp/pyrn_t38live_XXXXXX";
            int fd = mkstemp(errPath);
            if (fd >= 0)
                close(fd);
            char cmd[512];
            // The filter takes datagrams to the peer port alone, and the duration limit ends the
            // capture even if some never arrive. Setting the preference to FALSE matches the 2002
            // coder used for the IFPs below.
            snprintf(cmd, sizeof cmd,
                     "exec tshark -i lo -n -f 'udp dst port %u' -a duration:10 -c %d -d udp.port==%u,t38 "
                     "--disable-protocol t30 -o t38.reassembly:FALSE "
                     "-o %s:FALSE -V 2>%s",
                     peerPort, kCount, peerPort, pref.c_str(), errPath);
            FILE *out = popen(cmd, "r");
            // Nothing may be sent before the capture is open, or the first datagrams would be
            // missing. tshark's stderr goes to a file, which is polled for the start message.
            bool started = out && vbtest::WaitFor(
                                      [&] { return slurp(errPath).find("Capture started") != std::string::npos; },
                                      8000);
            // Falls back on the earlier message, which doesn't prove that the capture is open;
            // hence the extra second of waiting.
            bool capturing = started || (out && slurp(errPath).find("Capturing on") != std::string::npos);
            if (capturing && !started)
                usleep(1000 * 1000);
            if (!capturing) {
                fprintf(stderr, "tshark cannot capture on lo here: %s\n", slurp(errPath).c_str());
                if (out)
                    pclose(out);
                unlink(errPath);
                // _exit doesn't flush stdio buffers, so the reason is flushed by hand; the parent
                // shows it as the skip message.
                fflush(stderr);
                _exit(kSkip);
            }
            // The position in this list is the sequence number expected on the wire. The third
            // entry puts a field with data and one without into the same IFP.
            std::vector<Ifp> sent = {{1, T30_IND_CNG, {}},
                                     {1, T30_IND_V8_ANSAM, {}},
                                     {2, 0, {{0, {0xFF, 0x13}}, {T38FT_HDLC_FCS_OK_SIG_END, {}}}},
                                     {2, T30_DATA_V17_14400, {{T38FT_T4_NON_ECM_DATA, std::vector<uint8_t>(100, 0)}}},
                                     {2, T30_DATA_V8, {{T38FT_CM_MESSAGE, {0xE0, 0x8F}}}},
                                     {1, T30_IND_V33_14400_TRAINING, {}}};
            for (const Ifp &v : sent) {
                IfpNode *n = tl_node_data_fetch();
                ASSERT_NE(n, nullptr);
                std::vector<uint8_t> e = encode(t38_2002, v);
                // Decode our own encoding into the node, so the node carries the value.
                uint8_t *copy = static_cast<uint8_t *>(rtMemHeapAlloc(&n->ctx->heap, e.size()));
                // The octets go to the node's own heap because e ends with this iteration, while
                // the node is handed on to the transport.
                memcpy(copy, e.data(), e.size());
                pu_setBuffer(n->ctx, copy, uint32_t(e.size()), 1);
                n->ctx->flags |= RT_FLAG_INPLACE;
                ASSERT_EQ(asn02D_IFPPacket(n->ctx, n->ifp), 0);
                n->sendFlags = 2;
                EXPECT_EQ(tl.send(&tl, n), 0u);
            }
            std::string text;
            char line[512];
            // Reads until tshark closes its output, after the sixth packet or when the time limit
            // ends the capture.
            while (fgets(line, sizeof line, out))
                text += line;
            pclose(out);
            unlink(errPath);
            EXPECT_EQ(text.find("Malformed"), std::string::npos);
            size_t at = 0;
            for (int i = 0; i < kCount; i++) {
                // Each search starts from the previous hit, so the datagrams must appear in
                // sending order.
                at = text.find("seq-number: " + std::to_string(i) + "\n", at);
                ASSERT_NE(at, std::string::npos) << i;
                // From the sequence number to the next frame heading. For the last frame the
                // search gives npos and substr runs to the end of the text.
                std::string frame = text.substr(at, text.find("\nFrame ", at) - at);
                const Ifp &v = sent[size_t(i)];
                EXPECT_EQ(first_value(frame, v.t == 1 ? "t30-indicator: " : "t30-data: "), int(v.u)) << i;
                if (!v.fields.empty()) {
                    EXPECT_EQ(first_value(frame, "field-type: "), int(v.fields[0].type)) << i;
                }
                // The expected secondaries build up as 0, 1, 2 and then stay at 2, for as many
                // earlier IFPs as there are up to that limit.
                size_t k = i < 2 ? size_t(i) : 2;
                EXPECT_NE(frame.find("secondary-ifp-packets: " + std::to_string(k) + " item"), std::string::npos) << i;
            }
            close(peer);
        },
        30000);
    if (r.code == kSkip)
        GTEST_SKIP() << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
