// The supplementary-service codec against two ASN.1 readers nobody here
// wrote: every ROSE component the coder writes (each operation, result,
// error and reject, invoke ids across the one-, two- and three-octet
// INTEGER forms, a 200-octet subaddress with long-form lengths) is read by
// dumpasn1 and openssl asn1parse with the same offsets, lengths and values
// and no error; advice-of-charge arguments written by openssl's generator
// decode into the record's layouts.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ecc_suppserv.h"
#include "ecc_vsmi.h"
#include "peer_required.h"
#include "pyrn_suppserv.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every tool run is bounded by timeout(1).
std::string Capture(const std::string &cmd) {
    std::string out;
    // The 2>&1 folds the tool's stderr into the returned text, so callers find error messages by
    // searching one string. After 30 seconds timeout sends TERM, and 5 seconds later KILL.
    FILE *p = popen(("timeout -k 5 30 " + cmd + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // pclose waits for the child, so a file the tool writes is complete when Capture returns. The
    // exit status is dropped, which leaves callers to judge a run by its text alone.
    pclose(p);
    return out;
}

class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/ecc_suppserv_XXXXXX";
        const char *d = mkdtemp(tmpl);
        path_ = d != nullptr ? d : "/tmp";
    }
    ~TempDir() {
        const std::string cmd = "rm -rf '" + path_ + "'";
        (void)std::system(cmd.c_str());
    }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The stream is flushed and closed by its destructor on return, so a tool started next sees the
// whole file. An existing file is truncated first.
void Write(const std::string &path, const Bytes &b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A file that cannot be opened yields an empty vector, not an error, so callers check the size
// before indexing.
Bytes Read(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// One element as a reader reports it.
struct Row {
    // Counted from the start of the input. The length below covers the content only, without tag
    // and length octets, which is how both tools print it.
    size_t offset;
    size_t length;
    std::string what;   // openssl: "INTEGER", "OBJECT", "cont [ 1 ]"...
    std::string value;  // openssl: the value after the colon
};

std::vector<Row> OpensslRows(const std::string &out) {
    std::vector<Row> rows;
    // The lazy third group followed by \s* drops the padding openssl puts before the colon, so
    // "prim:  INTEGER           :C8" gives "INTEGER" and "C8". An element printed without a colon
    // leaves the value empty, and lines of another shape, such as error text, are skipped.
    static const std::regex re(R"(^\s*(\d+):d=\d+\s+hl=\d+\s+l=\s*(\d+)\s+(?:prim|cons):\s+(.*?)\s*(?::(.*))?$)");
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, re))
            rows.push_back({std::stoul(m[1]), std::stoul(m[2]), m[3], m[4]});
    }
    return rows;
}

std::vector<Row> DumpasnRows(const std::string &out) {
    std::vector<Row> rows;
    // A line must start with two numbers and a colon. Closing braces and continued hex data have
    // no numbers there and so add no row. dumpasn1 prints the value behind the type, as in
    // "INTEGER 200", so it stays in the what field.
    static const std::regex re(R"(^\s*(\d+)\s+(\d+):\s+(.*)$)");
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, re))
            rows.push_back({std::stoul(m[1]), std::stoul(m[2]), m[3], ""});
    }
    return rows;
}

// The component of a coded message: after the Facility element's profile.
Bytes ComponentOf(const L4_to_L3_struct &m) {
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&m);
    // The Facility element lies at a different offset in a CALL_REQUEST, so the message type octet
    // in raw[1] picks it.
    const size_t at = raw[1] == L4L3mCALL_REQUEST ? 392 : 32;
    // The element is identifier, length, profile octet, component. Its length counts the profile
    // too: with raw[at + 1] = 10 the component is the nine octets from at + 3 up to, but not
    // including, at + 12.
    return Bytes(raw + at + 3, raw + at + 2 + raw[at + 1]);
}

struct ComponentCase {
    const char *name;
    // 161 and 162 equal the component tag octets 0xA1 and 0xA2. Return error and reject use 65536
    // and 65537 instead, and the test maps those to tags 3 and 4.
    uint32_t type;
    uint32_t operation;
    // For a return error this is the error value: 200 must come out as the INTEGER after the
    // invoke id.
    int64_t value1;
    const char *oid;  // dotted, "" none
    // Also the exact OCTET STRING length looked for in the output; 0 turns that check off.
    size_t data_len;
};

// The 200-octet row pushes both the string and the component around it past 127, the largest
// length a single length octet can hold.
const ComponentCase kComponents[] = {
    {"ect_execute", 161, 6, 0, "", 0},
    {"charging_request", 161, 30, 1, "", 0},
    {"charging_21", 161, 21, 200, "", 0},
    {"ect_execute_link", 161, 90, 17, "0.4.0.369.1.1", 0},
    {"ect_request_subaddress", 161, 91, 0, "0.4.0.369.1.2", 0},
    {"ect_subaddress", 161, 92, 0, "0.4.0.369.1.3", 12},
    {"ect_subaddress_200", 161, 92, 0, "0.4.0.369.1.3", 200},
    {"ect_link_id_request", 161, 93, 0, "0.4.0.369.1.4", 0},
    {"tbct_execute", 161, 8195, 0x8001, "1.2.840.10005.0.8", 10},
    {"dchannel_id_request", 161, 8199, 0, "1.2.840.10005.0.9", 0},
    {"link_id_result", 162, 93, 0, "0.4.0.369.1.4", 0},
    {"loop_test_result", 162, 95, 1, "0.4.0.369.1.6", 0},
    {"dchannel_id_result", 162, 8199, 0, "1.2.840.10005.0.9", 7},
    {"return_error", 65536, 0, 200, "", 0},
    {"reject", 65537, 0x81, 1, "", 0},
};

class ComponentInterop : public ::testing::TestWithParam<ComponentCase> {};

TEST_P(ComponentInterop, ReadersAgree) {
    PYRN_REQUIRE_TOOL("dumpasn1");
    PYRN_REQUIRE_TOOL("openssl");
    const ComponentCase &c = GetParam();
    TempDir dir;
    // DER needs a leading zero octet when the top bit is set, so 127 takes one content octet, 128
    // to 255 take two (00 80 for 128), and 32768 and 65535 take three. An id of 0 would make id -
    // 1 below wrap around.
    for (uint32_t id : {1u, 89u, 127u, 128u, 200u, 255u, 32768u, 65535u}) {
        SCOPED_TRACE(std::string(c.name) + " invoke id " + std::to_string(id));
        SuppServMessage r;
        std::memset(&r, 0, sizeof r);
        r.element_count = 1;
        SuppServComponent &e = r.elements[0];
        e.ie_id = 0x1C;
        e.component_type = c.type;
        e.operation = c.operation;
        e.value1 = c.value1;
        e.arg_form = c.operation == 30 ? 10 : (c.operation == 21 ? 2 : 0);
        e.data_len = static_cast<uint8_t>(c.data_len);
        // Nothing bounds this fill, so a new table row must keep data_len within e.data and within
        // the uint8_t length field.
        std::memset(e.data, 'S', c.data_len);
        e.invoke_id = id;
        // The counter is set one below the wanted id, so that the next invoke gets id itself. The
        // invoke_id field is preset as well because the other component types must also come out
        // with this id.
        suppserv::SetCounters(id - 1, 0);
        L4_to_L3_struct m;
        // m is not initialised, so a failed call has to end the test before ComponentOf reads a
        // message type and length from it.
        ASSERT_EQ(smi_CodeSuppServ(98, &r, &m, 6), 0);
        if (c.type == 161) {
            ASSERT_EQ(e.invoke_id, id);
        }
        const Bytes comp = ComponentOf(m);
        const std::string path = dir.file(std::string(c.name) + ".der");
        Write(path, comp);

        const std::string ossl = Capture("openssl asn1parse -inform DER -i -in '" + path + "'");
        const std::string dump = Capture("dumpasn1 -a -z '" + path + "'");
        // Leaving out the first letter matches both "Error" and "error".
        EXPECT_EQ(ossl.find("rror"), std::string::npos) << ossl;
        // Requiring the summary line, not just the absence of complaints, also catches a run that
        // was cut short or never started.
        EXPECT_NE(dump.find("0 warnings, 0 errors."), std::string::npos) << dump;
        const std::vector<Row> o = OpensslRows(ossl);
        const std::vector<Row> d = DumpasnRows(dump);
        ASSERT_GE(o.size(), 2u) << ossl;
        // Equal row counts make it valid to index d with o's index in the loop below. Only offsets
        // and lengths are compared there, since the two tools word their types differently.
        ASSERT_EQ(o.size(), d.size()) << ossl << dump;
        for (size_t i = 0; i < o.size(); ++i) {
            EXPECT_EQ(o[i].offset, d[i].offset) << i;
            EXPECT_EQ(o[i].length, d[i].length) << i;
        }
        // The component fills what the coder wrote.
        const size_t header = comp[1] & 0x80 ? 2 + (comp[1] & 0x7F) : 2;
        // In short form the header is two octets. In long form the low seven bits of comp[1] count
        // the extra length octets, so 0x81 gives a header of 3. A mismatch means the component's
        // length disagrees with the element's.
        EXPECT_EQ(o[0].length + header, comp.size());
        const char *tags[] = {"cont [ 1 ]", "cont [ 2 ]", "cont [ 3 ]", "cont [ 4 ]"};
        const int kind = c.type == 161 ? 0 : c.type == 162 ? 1 : c.type == 65536 ? 2 : 3;
        EXPECT_EQ(o[0].what, tags[kind]);
        // The invoke id: a positive INTEGER of that value for both readers.
        EXPECT_EQ(o[1].what, "INTEGER");
        // openssl prints INTEGERs in hex, so id 200 appears as C8, while dumpasn1 below prints it
        // in decimal.
        EXPECT_EQ(std::strtoul(o[1].value.c_str(), nullptr, 16), id) << o[1].value;
        // Had the leading zero been left out, id 128 would be the single octet 80 and read back as
        // -80.
        EXPECT_EQ(o[1].value.find('-'), std::string::npos);
        EXPECT_EQ(d[1].what, "INTEGER " + std::to_string(id)) << dump;
        bool oid_seen = false, octets_seen = c.data_len == 0;
        for (const Row &row : o) {
            if (row.what == "OBJECT") {
                EXPECT_EQ(row.value, c.oid);
                oid_seen = true;
            }
            if (row.what == "OCTET STRING" && row.length == c.data_len)
                octets_seen = true;
        }
        // This works both ways: an operation without an object identifier in the table must not be
        // written with one.
        EXPECT_EQ(oid_seen, std::string(c.oid).size() > 0);
        EXPECT_TRUE(octets_seen) << ossl;
        if (c.type == 65536) {
            // Row 0 is the component and row 1 the invoke id, so row 2 is the error value.
            EXPECT_EQ(o[2].what, "INTEGER");
            EXPECT_EQ(o[2].value, "C8");  // 200 in two octets, 00 C8
            EXPECT_EQ(o[2].length, 2u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SuppServ, ComponentInterop, ::testing::ValuesIn(kComponents),
                         [](const ::testing::TestParamInfo<ComponentCase> &i) { return std::string(i.param.name); });

// ---- advice-of-charge arguments from openssl's generator -------------------------

// Decodes the argument in an AOC invoke of operation `op` carried by a DISCONNECT.
int DecodeAocArgument(uint8_t op, const Bytes &arg, SuppServMessage *rec) {
    // Invoke id 1 and then the operation, each as a one-octet INTEGER, so op has to stay below
    // 128.
    Bytes comp = {0x02, 0x01, 0x01, 0x02, 0x01, op};
    comp.insert(comp.end(), arg.begin(), arg.end());
    L3_to_L4_struct m;
    std::memset(&m, 0, sizeof m);
    m.raw[1] = L3L4mDISCONNECT;
    m.raw[228] = 1;
    m.raw[232] = 0x1C;
    // The 3 counts the profile, the component tag and the component length: a 10-octet argument
    // makes comp 16 and this 19.
    m.raw[233] = static_cast<uint8_t>(3 + comp.size());
    m.raw[234] = 0x91;
    m.raw[235] = 0xA1;
    // One short-form length octet, so comp may hold at most 127 octets, which leaves 121 for the
    // argument.
    m.raw[236] = static_cast<uint8_t>(comp.size());
    std::memcpy(m.raw + 237, comp.data(), comp.size());
    // Callers reuse one record for several decodes; clearing it keeps values of an earlier decode
    // from satisfying a later check.
    std::memset(rec, 0, sizeof *rec);
    int type = 0;
    return smi_DecodeSuppServ(&type, rec, &m, 1);
}

Bytes Generate(const TempDir &dir, const std::string &name, const std::string &conf) {
    const std::string cnf = dir.file(name + ".cnf"), der = dir.file(name + ".der");
    // The temporary stream is destroyed at the end of this statement, so the configuration is on
    // disk before openssl opens it.
    std::ofstream(cnf) << conf;
    const std::string out = Capture("openssl asn1parse -genconf '" + cnf + "' -out '" + der + "' -noout");
    // With -noout a successful run prints nothing, so whatever appears is a complaint. EXPECT is
    // used because gtest's ASSERT macros cannot return from a function that has a result.
    EXPECT_EQ(out, "") << name;
    return Read(der);
}

// Copies through memcpy because the record data is a plain octet array; the value is read in host
// byte order, as is U16 below.
int16_t I16(const uint8_t *p) {
    int16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
uint16_t U16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// In the generator's syntax 1C is context tag 1. This section encodes as 81 02 04 D2 82 01 03 and
// is appended to each configuration that names SEQUENCE:amount.
const char kAmount[] = "[amount]\na=IMPLICIT:1C,INTEGER:1234\nm=IMPLICIT:2C,ENUMERATED:3\n";

TEST(SuppServAocInterop, GeneratedArgumentsDecode) {
    PYRN_REQUIRE_TOOL("openssl");
    TempDir dir;
    SuppServMessage rec;

    // AOC-S currency: a duration and a flat-rate entry.
    const Bytes aocs = Generate(dir, "aocs",
                                std::string("asn1=SEQUENCE:list\n[list]\ne1=SEQUENCE:dur\ne2=SEQUENCE:flat\n"
                                            "[dur]\nitem=ENUMERATED:1\nrate=IMPLICIT:1C,SEQUENCE:durrate\n"
                                            "[durrate]\ncur=IMPLICIT:1C,IA5STRING:EUR\namt=IMPLICIT:2C,SEQUENCE:amount\n"
                                            "ct=IMPLICIT:3C,ENUMERATED:1\ntime=IMPLICIT:4C,SEQUENCE:time\n"
                                            "[time]\nl=IMPLICIT:1C,INTEGER:60\ns=IMPLICIT:2C,ENUMERATED:2\n"
                                            "[flat]\nitem=ENUMERATED:2\nrate=IMPLICIT:2C,SEQUENCE:flatrate\n"
                                            "[flatrate]\ncur=IMPLICIT:1C,IA5STRING:CHF\namt=IMPLICIT:2C,SEQUENCE:amount\n") +
                                    kAmount);
    ASSERT_FALSE(aocs.empty());
    ASSERT_EQ(DecodeAocArgument(31, aocs, &rec), 0);
    const uint8_t *a = rec.elements[0].data;
    // The number of entries. They lie 28 octets apart: the first one's offsets 10, 12, 14 and 24
    // return as 38, 40, 42 and 52 for the second.
    EXPECT_EQ(a[8], 2);
    EXPECT_EQ(a[10], 1);
    EXPECT_EQ(U16(a + 12), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(a + 14)), "EUR");
    EXPECT_EQ(I16(a + 24), 1234);
    EXPECT_EQ(a[26], 3);
    EXPECT_EQ(a[28], 1);
    EXPECT_EQ(I16(a + 30), 60);
    EXPECT_EQ(a[32], 2);
    EXPECT_EQ(a[38], 2);
    EXPECT_EQ(U16(a + 40), 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(a + 42)), "CHF");
    EXPECT_EQ(I16(a + 52), 1234);

    // AOC-D currency: recorded currency, type of charging information, billing id.
    const Bytes aocd = Generate(dir, "aocd",
                                std::string("asn1=SEQUENCE:specific\n[specific]\nrc=IMPLICIT:1C,SEQUENCE:rc\n"
                                            "t=IMPLICIT:2C,ENUMERATED:1\nb=IMPLICIT:3C,ENUMERATED:2\n"
                                            "[rc]\ncur=IMPLICIT:1C,IA5STRING:GBP\namt=IMPLICIT:2C,SEQUENCE:amount\n") +
                                    kAmount);
    ASSERT_EQ(DecodeAocArgument(33, aocd, &rec), 0);
    a = rec.elements[0].data;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(a + 8)), "GBP");
    EXPECT_EQ(I16(a + 18), 1234);
    // Here the multiplier lies three octets after the amount, not two as in the AOC-S entries.
    EXPECT_EQ(a[21], 3);
    EXPECT_EQ(a[22], 1);
    EXPECT_EQ(a[23], 2);
    // The record keeps the content without the outer SEQUENCE's two header octets: 24 octets
    // generated, 22 reported.
    EXPECT_EQ(rec.elements[0].data_len, aocd.size() - 2);

    // AOC-E currency, with and without the extra SEQUENCE level.
    const std::string aoce_body = std::string("rc=IMPLICIT:1C,SEQUENCE:rc\nb=IMPLICIT:2C,ENUMERATED:7\n"
                                              "[rc]\ncur=IMPLICIT:1C,IA5STRING:EURO12345\n"
                                              "amt=IMPLICIT:2C,SEQUENCE:amount\n") +
                                  kAmount;
    // Both encodings carry the same body and must decode to the same record, so the checks in the
    // loop do not depend on the nesting.
    for (const std::string &conf : {"asn1=SEQUENCE:specific\n[specific]\n" + aoce_body,
                                    "asn1=SEQUENCE:outer\n[outer]\ns=SEQUENCE:specific\n[specific]\n" + aoce_body}) {
        const Bytes aoce = Generate(dir, "aoce", conf);
        ASSERT_EQ(DecodeAocArgument(35, aoce, &rec), 0);
        a = rec.elements[0].data;
        // Nine characters and the terminator fill the ten octets from 8 to 17 exactly, right up to
        // the amount at 18.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(a + 8)), "EURO12345");
        EXPECT_EQ(I16(a + 18), 1234);
        EXPECT_EQ(a[21], 3);
        // The billing id has context tag 2 here and 3 in AOC-D, yet lands at the same offset.
        EXPECT_EQ(a[23], 7);
    }

    // AOC-D and AOC-E charging units: 300 units of type 1, then not available.
    const Bytes units = Generate(dir, "units",
                                 "asn1=SEQUENCE:specific\n[specific]\nl=IMPLICIT:1C,SEQUENCE:list\n"
                                 "t=IMPLICIT:2C,ENUMERATED:1\nb=IMPLICIT:3C,ENUMERATED:2\n"
                                 "[list]\nu1=SEQUENCE:u1\nu2=SEQUENCE:u2\n"
                                 "[u1]\nn=INTEGER:300\nt=INTEGER:1\n[u2]\nn=NULL\n");
    // One argument serves both operations, which must fill the same layout.
    for (uint8_t op : {34, 36}) {
        ASSERT_EQ(DecodeAocArgument(op, units, &rec), 0);
        a = rec.elements[0].data;
        EXPECT_EQ(a[9], 2);
        EXPECT_EQ(U16(a + 10), 300);
        EXPECT_EQ(a[12], 1);
        // The second entry starts four octets after the first. Its NULL is stored as 65535, which
        // tells "not available" from a count of 0.
        EXPECT_EQ(U16(a + 14), 65535);
        // Entries of four octets starting at 10 leave room for 32 before this field: 10 + 32 * 4 =
        // 138.
        EXPECT_EQ(a[138], 1);
        EXPECT_EQ(a[139], 2);
    }
}

// ---- INTEGER values from openssl's generator -------------------------------------

// openssl asn1parse's value of an INTEGER: hex digits, '-' first when negative.
bool OpensslInteger(const std::string &out, int64_t *v) {
    const std::vector<Row> rows = OpensslRows(out);
    // Exactly one row is accepted, so error output or a nested structure fails instead of yielding
    // a number.
    if (rows.size() != 1 || rows[0].what != "INTEGER")
        return false;
    std::string text = rows[0].value;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative)
        text.erase(0, 1);
    // Fifteen hex digits are at most 60 bits, so neither the cast nor the negation below can
    // overflow.
    if (text.empty() || text.size() > 15)
        return false;
    const int64_t magnitude = static_cast<int64_t>(std::stoull(text, nullptr, 16));
    *v = negative ? -magnitude : magnitude;
    return true;
}

// Each INTEGER the generator writes is the value openssl reads back and the
// value the decoder reads as a return-error value, negative exactly when
// dumpasn1 reads the encoding as negative; one that needs more than four
// octets is refused as malformed instead of folded.
TEST(SuppServIntegerInterop, ReadersAgreeOnSignAndRange) {
    PYRN_REQUIRE_TOOL("dumpasn1");
    PYRN_REQUIRE_TOOL("openssl");
    TempDir dir;
    // The values sit on both sides of the encoding's size steps: -128 fits one octet and -129
    // needs two, while 2147483648 and -2147483649 are the first to need five.
    const char *values[] = {"0", "1", "127", "128", "-1", "-128", "-129", "200", "-200", "65535", "-65536",
                            "2147483647", "-2147483648", "2147483648", "-2147483649", "4294967295", "1099511627776"};
    for (const char *value : values) {
        SCOPED_TRACE(value);
        const Bytes der = Generate(dir, "int", std::string("asn1=INTEGER:") + value + "\n");
        ASSERT_GE(der.size(), 3u);
        ASSERT_EQ(der[0], 0x02);
        const std::string path = dir.file("int.der");
        int64_t expect = 0;
        ASSERT_TRUE(OpensslInteger(Capture("openssl asn1parse -inform DER -in '" + path + "'"), &expect));
        // Checks the generator and openssl's reader against the literal first, so a later mismatch
        // points at the decoder.
        ASSERT_EQ(expect, std::stoll(value));
        const bool dumpasn1_negative =
            Capture("dumpasn1 -a -z '" + path + "'").find("encoded as a negative value") != std::string::npos;
        EXPECT_EQ(dumpasn1_negative, expect < 0);

        // Invoke id 5, followed by the generated INTEGER unchanged as the error value.
        Bytes comp = {0x02, 0x01, 0x05};
        comp.insert(comp.end(), der.begin(), der.end());
        L3_to_L4_struct m;
        std::memset(&m, 0, sizeof m);
        m.raw[1] = 23;  // UNIVERSAL
        m.raw[16] = 98;
        m.raw[36] = 1;
        m.raw[40] = 0x1C;
        // For 200 the INTEGER is 02 02 00 C8, so comp has 7 octets and the element length is 10.
        m.raw[41] = static_cast<uint8_t>(3 + comp.size());
        m.raw[42] = 0x91;
        // Context tag 3, constructed: a return error, whose value is a bare INTEGER and so exposes
        // sign and range directly.
        m.raw[43] = 0xA3;
        m.raw[44] = static_cast<uint8_t>(comp.size());
        std::memcpy(m.raw + 45, comp.data(), comp.size());
        SuppServMessage rec;
        std::memset(&rec, 0, sizeof rec);
        int type = 0;
        const int rc = smi_DecodeSuppServ(&type, &rec, &m, 1);
        // Subtracting tag and length leaves the content octets. DER is minimal, so more than four
        // means the value is outside signed 32 bits. That includes 4294967295, which takes a
        // leading zero and must be refused, not read as -1.
        if (der.size() - 2 <= 4) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(rec.elements[0].value1, expect);
        } else {
            EXPECT_EQ(rc, 5) << "does not fit 32 bits";
        }
    }
}

}  // namespace
