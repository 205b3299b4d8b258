// DID digits split into DNIS and ANI by the port's DID format, and the
// reader of protocol parameter files.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ace/Init_ACE.h>

#include "qeltlog.h"
#include "sim_l3_peer.h"

namespace {

// The traces of the reader started the trace client, and with it ACE; the
// matching ACE::fini ends the client's threads before the process exits.
class ClientShutdown : public ::testing::Environment {
public:
    // Runs once after the last test. ACE is closed only if the trace client was started, since a
    // run of selected tests may never have traced and would then have no start for fini to match.
    void TearDown() override
    {
        if (QeltLogInitialized())
            ACE::fini();
    }
};
// The variable exists only to register the environment before main runs the tests. GoogleTest owns
// the object and deletes it, so nothing here may.
const ::testing::Environment *const kClientShutdown = ::testing::AddGlobalTestEnvironment(new ClientShutdown);

// One row of the split: the port's DID format, the digits received, and the expected parts. A null
// part must come back as a null pointer, which is not the same as an empty one.
struct DidCase {
    const char *what;
    int format, max_digits, offset;
    const char *dnis_prefix, *ani_prefix, *termination;
    int dnis_digits, ani_digits;
    const char *did, *calling;
    bool complete;
    const char *dnis, *ani;  // null: none
};

// Takes the length with the pointer, because a part is defined by its size and need not end in a
// terminator. Null gets its own text, so a missing part never compares equal to an empty one.
std::string part(const char *p, int n) { return p == nullptr ? std::string("<none>") : std::string(p, size_t(n)); }

TEST(GetDDIInfo, SplitsByTheDidFormat)
{
    // Raw applies the offset only once the maximum is reached: "9876" with offset 2 gives "76",
    // but stays whole while a fifth digit is awaited. Prefixes are stripped, so "*123#456" gives
    // "123" and "456". Where a count is not met, the parts found so far are still handed out and
    // only the answer is false. Formats 3 and 4 deliver one part and ignore the calling number.
    const DidCase cases[] = {
        {"raw, maximum reached, offset 2", 0, 4, 2, "", "", "", 0, 0, "9876", "555", true, "76", "555"},
        {"raw, maximum not reached", 0, 5, 2, "", "", "", 0, 0, "9876", "555", false, "9876", "555"},
        {"raw, offset past the digits", 0, 4, 4, "", "", "", 0, 0, "9876", "555", true, nullptr, "555"},
        {"dnis_ani by prefixes", 1, 0, 0, "*", "#", "", 0, 3, "*123#456", "", true, "123", "456"},
        {"dnis_ani, ANI short of its count", 1, 0, 0, "*", "#", "", 0, 4, "*123#456", "", false, "123", "456"},
        {"dnis_ani by the DNIS count", 1, 0, 0, "", "", "", 3, 2, "12345", "", true, "123", "45"},
        {"dnis_ani, no room for an ANI", 1, 0, 0, "", "", "", 5, 2, "12345", "", false, "12345", nullptr},
        {"dnis_ani ended by the termination", 1, 0, 0, "*", "#", "!", 0, 9, "*12#34!5", "", true, "12", "34"},
        {"dnis, short", 3, 0, 0, "", "", "", 4, 0, "123", "777", false, "123", nullptr},
        {"dnis, cut to its count", 3, 0, 0, "", "", "", 4, 0, "12345", "777", true, "1234", nullptr},
        {"ani, cut to its count", 4, 0, 0, "", "", "", 0, 2, "5678", "777", true, nullptr, "56"},
        {"ani_dnis, DNIS prefix absent", 2, 0, 0, "*", "#", "", 2, 2, "#5678", "", false, nullptr, "5678"},
        {"format above 4", 5, 0, 0, "", "", "", 0, 0, "1", "", false, "<kept>", "<kept>"},
    };
    for (const DidCase &c : cases) {
        EccTestPort *p = MakeTestPort(1, 1);
        ASSERT_NE(p, nullptr);
        p->did = {true, c.max_digits, c.offset, 0, c.format, c.dnis_digits, c.ani_digits, c.dnis_prefix,
                  c.ani_prefix, c.termination};
        // Markers that show whether the call wrote its outputs. The sizes of 6 are the length of
        // the marker text, and a format above 4 must leave the pointers as they are.
        const char *dnis = "<kept>", *ani = "<kept>";
        int dnis_size = 6, ani_size = 6;
        const bool complete = p->GetDDIInfo(c.did, &dnis, &dnis_size, c.calling, &ani, &ani_size);
        EXPECT_EQ(complete, c.complete) << c.what;
        if (c.format > 4) {
            EXPECT_STREQ(dnis, "<kept>") << c.what;
        } else {
            EXPECT_EQ(part(dnis, dnis_size), c.dnis ? c.dnis : "<none>") << c.what;
            EXPECT_EQ(part(ani, ani_size), c.ani ? c.ani : "<none>") << c.what;
        }
        delete p;
    }
}

TEST(GetDDIInfo, MissingArgumentsOrAnEmptyDidAnswerFalse)
{
    EccTestPort *p = MakeTestPort(1, 1);
    const char *dnis = nullptr, *ani = nullptr;
    // 9 differs from every length that could be delivered here, so an unchanged size shows that
    // nothing was written for that part.
    int ds = 9, as = 9;
    EXPECT_FALSE(p->GetDDIInfo("", &dnis, &ds, "55", &ani, &as));
    EXPECT_EQ(part(ani, as), "55") << "the calling number is handed on first";
    EXPECT_EQ(ds, 9);
    EXPECT_FALSE(p->GetDDIInfo("12", nullptr, &ds, "55", &ani, &as));
    delete p;
}

// ---- Protocol files ----------------------------------------------------------------

class ProtocolFile : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the six X in place to make the name unique.
        char tmpl[] = "/tmp/ecc_proto_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { (void)std::system(("rm -rf '" + dir + "'").c_str()); }

    // A file of the kind with `data`; the checksum is worked out here by its
    // own sum unless given.
    std::string write(uint16_t kind, const std::vector<uint8_t> &data, int checksum = -1, uint16_t signature = 0x3C4D,
                      uint16_t header_size = 12, size_t cut = 0)
    {
        // Bytes are summed as signed values, so 0xFF counts as -1. A block of 164 such bytes sums
        // to -164, which is 65372 or 0xFF5C in 16 bits.
        long sum = 0;
        for (uint8_t b : data)
            sum += b >= 0x80 ? int(b) - 256 : int(b);
        // The remainder of a negative sum is negative in C++, so 65536 is added before the second
        // reduction.
        const uint16_t cs = checksum >= 0 ? uint16_t(checksum) : uint16_t(((sum % 65536) + 65536) % 65536);
        // Twelve header bytes, low byte first: signature, header size, two zero bytes, data size,
        // kind and checksum.
        std::vector<uint8_t> f = {uint8_t(signature), uint8_t(signature >> 8), uint8_t(header_size),
                                  uint8_t(header_size >> 8), 0, 0, uint8_t(data.size()), uint8_t(data.size() >> 8),
                                  uint8_t(kind), uint8_t(kind >> 8), uint8_t(cs), uint8_t(cs >> 8)};
        f.insert(f.end(), data.begin(), data.end());
        // Cuts from the end after the header is complete, so the header still promises the full
        // size. With empty data a cut of 4 leaves 8 bytes, less than a header.
        f.resize(f.size() - cut);
        // Numbered, because a table builds all its files before the first one is read.
        const std::string path = dir + "/p" + std::to_string(n_++) + ".bin";
        FILE *o = std::fopen(path.c_str(), "wb");
        std::fwrite(f.data(), 1, f.size(), o);
        std::fclose(o);
        return path;
    }
    int n_ = 0;
};

TEST_F(ProtocolFile, ChecksumsOfKnownBlocks)
{
    struct Case {
        size_t size;
        uint8_t fill;
        uint16_t kind;
        uint16_t checksum;
    };
    // These checksums are given as constants and not worked out by write(), so an error shared by
    // that sum and the reader would still show.
    for (const Case &c : {Case{164, 0xFF, 0, 0xFF5C}, Case{164, 0x01, 7, 0x00A4}, Case{168, 0xFF, 5, 0xFF58}}) {
        const std::vector<uint8_t> data(c.size, c.fill);
        const std::string path = write(c.kind, data, c.checksum);
        std::vector<uint8_t> buf(200, 0xEE);
        // Goes in as the capacity and comes back as the number of bytes loaded. The byte just
        // after them must keep its 0xEE.
        uint32_t cap = uint32_t(buf.size());
        EXPECT_TRUE(CECC_DChannel::ReadProtocolFile(path.c_str(), buf.data(), &cap)) << c.size << " " << int(c.fill);
        EXPECT_EQ(cap, c.size);
        EXPECT_EQ(buf[c.size - 1], c.fill);
        EXPECT_EQ(buf[c.size], 0xEE);
    }
}

TEST_F(ProtocolFile, FaultsLeaveTheBufferAsItWas)
{
    const std::vector<uint8_t> r2(168, 0x12), lec(164, 0x34);
    struct Case {
        const char *what;
        std::string path;
        uint32_t capacity;
        bool ok;
    };
    // Kind 5 must have 168 bytes, kinds 0 and 7 must have 164. Kind 0x0105 loads with 164, so the
    // size rule looks at all 16 bits of the kind and not just the low byte. 0xFFFFFFFF stands for
    // a null capacity pointer.
    const Case cases[] = {
        {"r2 of 168 loads", write(5, r2), 200, true},
        {"r2 of 164", write(5, lec), 200, false},
        {"lec of 168", write(0, r2), 200, false},
        {"analog of 168", write(7, r2), 200, false},
        {"kind 0x0105, any size", write(0x0105, lec), 200, true},
        {"capacity 100", write(0, lec), 100, false},
        {"no capacity", write(0, lec), 0xFFFFFFFF, false},
        {"bad checksum", write(0, lec, 0x1234), 200, false},
        {"bad signature", write(0, lec, -1, 0x3C4E), 200, false},
        {"bad header size", write(0, lec, -1, 0x3C4D, 14), 200, false},
        {"short data", write(0, lec, -1, 0x3C4D, 12, 10), 200, false},
        {"short header", write(0, {}, -1, 0x3C4D, 12, 4), 200, false},
        {"no file", dir + "/none.bin", 200, false},
        {"empty path", "", 200, false},
    };
    for (const Case &c : cases) {
        // Fresh for each row, since a row that loads overwrites part of it.
        std::vector<uint8_t> buf(200, 0xEE);
        uint32_t cap = c.capacity;
        const bool ok = CECC_DChannel::ReadProtocolFile(c.path.c_str(), buf.data(),
                                                        c.capacity == 0xFFFFFFFF ? nullptr : &cap);
        EXPECT_EQ(ok, c.ok) << c.what;
        if (!ok) {
            EXPECT_EQ(std::vector<uint8_t>(200, 0xEE), buf) << c.what << ": the buffer is untouched";
            EXPECT_EQ(cap, c.capacity) << c.what;
        }
    }
}

}  // namespace
