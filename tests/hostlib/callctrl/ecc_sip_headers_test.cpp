// The SIP headers of a call in the application's buffer: chunks added one
// by one, names and values split over chunks, the fit checks at the
// buffer's end, the used size and the start rules of a collection.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ecc_client.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes data(const std::string &s) { return Bytes(s.begin(), s.end()); }

struct Fixture {
    std::unique_ptr<LINE_STRUCT> line{new LINE_STRUCT()};
    std::vector<char> buf;
    args_cc cc{};
    EccSipCollection col;

    explicit Fixture(size_t size) : buf(size, '\x55')
    {
        cc.sip_headers_buf = buf.empty() ? nullptr : buf.data();
        cc.sip_headers_buf_size = static_cast<uint32_t>(size);
    }
    void add(uint32_t flags, const Bytes &d, bool start_any = true)
    {
        EccSipChunk c{static_cast<uint32_t>(d.size()), flags, d.data()};
        EccCollectSIPHeaderChunk(line.get(), &cc, c, &col, start_any);
    }
    uint32_t count() const
    {
        uint32_t c;
        std::memcpy(&c, buf.data(), 4);
        return c;
    }
    EccSipHeaderNode node(const char *at) const
    {
        EccSipHeaderNode n;
        std::memcpy(&n, at, sizeof(n));
        return n;
    }
    // Name and value of every node of the list.
    std::vector<std::pair<std::string, std::string>> headers() const
    {
        std::vector<std::pair<std::string, std::string>> out;
        const char *at = buf.data() + 4;
        while (at != nullptr) {
            EccSipHeaderNode n = node(at);
            if (n.name == nullptr && n.value == nullptr)
                break;
            out.emplace_back(n.name ? n.name : "(null)", n.value ? n.value : "(null)");
            at = reinterpret_cast<const char *>(n.next);
        }
        return out;
    }
};

constexpr uint32_t kWhole = ECC_SIP_NAME | ECC_SIP_VALUE | ECC_SIP_NAME_END | ECC_SIP_VALUE_END;
// "Subject", a zero, a space, "Hello", a zero.
const std::string kSubject = std::string("Subject") + '\0' + " Hello" + '\0';

TEST(SipHeaderBuffer, OneChunkMakesOneNodeOf42Bytes)
{
    Fixture f(100);
    f.add(kWhole | ECC_SIP_LAST, data(kSubject));
    ASSERT_EQ(f.headers().size(), 1u);
    EXPECT_EQ(f.headers()[0].first, "Subject");
    EXPECT_EQ(f.headers()[0].second, "Hello");
    EXPECT_EQ(f.count(), 1u);
    EXPECT_TRUE(f.col.all_received);
    // The name lies right after the node, the value right after the name.
    EccSipHeaderNode n = f.node(f.buf.data() + 4);
    EXPECT_EQ(n.name, f.buf.data() + 28);
    EXPECT_EQ(n.value, f.buf.data() + 36);
    EXPECT_EQ(n.next, nullptr);
    EccCalculateSIPHeaderBufferMemoryUsed(&f.cc);
    EXPECT_EQ(+f.cc.sip_headers_buf_size, 42u);
}

// The same header cut at different places gives the same buffer.
TEST(SipHeaderBuffer, SplitNamesAndValuesGiveTheSameNode)
{
    struct Split {
        const char *what;
        std::vector<std::pair<uint32_t, std::string>> chunks;
    };
    const std::vector<Split> splits = {
        {"name split", {{ECC_SIP_NAME, "Sub"}, {kWhole, std::string("ject") + '\0' + " Hello" + '\0'}}},
        {"value split",
         {{ECC_SIP_NAME | ECC_SIP_NAME_END | ECC_SIP_VALUE, std::string("Subject") + '\0' + " Hel"},
          {ECC_SIP_VALUE | ECC_SIP_VALUE_END, std::string("lo") + '\0'}}},
        {"three chunks",
         {{ECC_SIP_NAME, "S"},
          {ECC_SIP_NAME | ECC_SIP_NAME_END | ECC_SIP_VALUE, std::string("ubject") + '\0' + " H"},
          {ECC_SIP_VALUE, "ell"},
          {ECC_SIP_VALUE | ECC_SIP_VALUE_END, std::string("o") + '\0'}}},
    };
    for (const Split &s : splits) {
        Fixture f(100);
        for (const auto &c : s.chunks)
            f.add(c.first, data(c.second));
        ASSERT_EQ(f.headers().size(), 1u) << s.what;
        EXPECT_EQ(f.headers()[0].first, "Subject") << s.what;
        EXPECT_EQ(f.headers()[0].second, "Hello") << s.what;
        EXPECT_EQ(f.count(), 1u) << s.what;
        EccCalculateSIPHeaderBufferMemoryUsed(&f.cc);
        EXPECT_EQ(+f.cc.sip_headers_buf_size, 42u) << s.what;
    }
}

// A value cut just before a space keeps the space: only the white space
// between a name and the start of its value is skipped.
TEST(SipHeaderBuffer, SpaceInsideASplitValueIsKept)
{
    Fixture f(100);
    f.add(ECC_SIP_NAME | ECC_SIP_NAME_END | ECC_SIP_VALUE, data(std::string("Subject") + '\0' + " two"));
    f.add(ECC_SIP_VALUE | ECC_SIP_VALUE_END, data(std::string(" words") + '\0'));
    ASSERT_EQ(f.headers().size(), 1u);
    EXPECT_EQ(f.headers()[0].second, "two words");
}

// Each header's node starts right after the previous value's zero.
TEST(SipHeaderBuffer, SecondHeaderFollowsUnaligned)
{
    Fixture f(200);
    f.add(kWhole, data(kSubject));
    f.add(kWhole | ECC_SIP_LAST, data(std::string("To") + '\0' + "<sip:b@x>" + '\0'));
    ASSERT_EQ(f.headers().size(), 2u);
    EXPECT_EQ(f.headers()[1].first, "To");
    EXPECT_EQ(f.headers()[1].second, "<sip:b@x>");
    EXPECT_EQ(f.count(), 2u);
    EccSipHeaderNode first = f.node(f.buf.data() + 4);
    EXPECT_EQ(reinterpret_cast<char *>(first.next), f.buf.data() + 42);
    EccCalculateSIPHeaderBufferMemoryUsed(&f.cc);
    EXPECT_EQ(+f.cc.sip_headers_buf_size, 42u + 24 + 3 + 10);
}

// A buffer of the least size holds the count and one node but no text.
TEST(SipHeaderBuffer, TwentyEightBytesOverflowAtOnce)
{
    Fixture f(28);
    f.add(kWhole, data(kSubject));
    EXPECT_EQ(+f.cc.sip_headers_buf_size, ECC_SIP_BUF_OVERFLOW);
    EXPECT_EQ(f.count(), 0u);
    EXPECT_TRUE(f.headers().empty());
}

// A name or value ends at its zero or at the chunk's end; the zero that is
// stored is counted by the fit check.
TEST(SipHeaderBuffer, ChunkWithoutZeroEndsAtItsLengthAndCountsTheZero)
{
    const std::string name = "Subject";  // no zero, no value
    struct Case {
        size_t size;
        bool fits;
    } cases[] = {{4 + 24 + 7, false}, {4 + 24 + 8, false}, {4 + 24 + 8 + 1, true}};
    for (const Case &c : cases) {
        Fixture f(c.size);
        f.add(kWhole, data(name));
        if (!c.fits) {
            EXPECT_EQ(+f.cc.sip_headers_buf_size, ECC_SIP_BUF_OVERFLOW) << c.size;
            EXPECT_EQ(f.count(), 0u) << c.size;
            continue;
        }
        ASSERT_EQ(f.headers().size(), 1u);
        EXPECT_EQ(f.headers()[0].first, "Subject");
        EXPECT_EQ(f.headers()[0].second, "");
        EXPECT_EQ(f.count(), 1u);
    }
    // A length beyond the chunk's zero stops at the zero.
    Fixture f(100);
    f.add(kWhole, data(std::string("Via") + '\0' + "a" + '\0' + "junk after the value"));
    ASSERT_EQ(f.headers().size(), 1u);
    EXPECT_EQ(f.headers()[0].second, "a");
    EccCalculateSIPHeaderBufferMemoryUsed(&f.cc);
    EXPECT_EQ(+f.cc.sip_headers_buf_size, 4u + 24 + 4 + 2);
}

TEST(SipHeaderBuffer, OverflowKeepsTheCompletedHeadersAndDropsThePartOne)
{
    Fixture f(42 + 24 + 4);  // room for the first header and a bare node
    f.add(kWhole, data(kSubject));
    f.add(kWhole, data(std::string("To") + '\0' + "x" + '\0'));
    EXPECT_EQ(+f.cc.sip_headers_buf_size, ECC_SIP_BUF_OVERFLOW);
    EXPECT_EQ(f.count(), 1u);
    ASSERT_EQ(f.headers().size(), 1u);
    EXPECT_EQ(f.headers()[0].first, "Subject");
    EXPECT_EQ(f.node(f.buf.data() + 4).next, nullptr);
    // Nothing more is stored once overflowed.
    f.add(kWhole | ECC_SIP_LAST, data(std::string("A") + '\0' + "b" + '\0'));
    EXPECT_EQ(f.count(), 1u);
    EXPECT_TRUE(f.col.all_received);
    // The line's continuation positions are clear for the next collection.
    EXPECT_TRUE(tovk_cc_ws_of(f.line.get())->sip_name_cont == nullptr);
    EXPECT_TRUE(tovk_cc_ws_of(f.line.get())->sip_value_cont == nullptr);
}

// A name split at the overflow leaves no continuation behind: the next
// wait on the line starts clean.
TEST(SipHeaderBuffer, OverflowInASplitNameClearsTheContinuation)
{
    Fixture f(4 + 24 + 3);
    f.add(ECC_SIP_NAME, data("Subj"));
    EXPECT_EQ(+f.cc.sip_headers_buf_size, ECC_SIP_BUF_OVERFLOW);
    EXPECT_TRUE(tovk_cc_ws_of(f.line.get())->sip_name_cont == nullptr);

    Fixture g(100);
    g.line = std::move(f.line);
    g.add(ECC_SIP_NAME, data("Sub"));
    EXPECT_TRUE(tovk_cc_ws_of(g.line.get())->sip_name_cont != nullptr);
    g.add(kWhole, data(std::string("ject") + '\0' + "Hello" + '\0'));
    ASSERT_EQ(g.headers().size(), 1u);
    EXPECT_EQ(g.headers()[0].first, "Subject");
}

// The set-up wait starts only on a chunk that begins a set, and a second
// set does not start the buffer again; the completion wait starts on any.
TEST(SipHeaderBuffer, FirstChunkFlagRule)
{
    Fixture f(200);
    f.add(kWhole, data(kSubject), false);
    EXPECT_FALSE(f.col.started);
    f.add(kWhole | ECC_SIP_FIRST, data(std::string("To") + '\0' + "b" + '\0'), false);
    f.add(kWhole | ECC_SIP_FIRST | ECC_SIP_LAST, data(std::string("From") + '\0' + "a" + '\0'), false);
    ASSERT_EQ(f.headers().size(), 2u);
    EXPECT_EQ(f.headers()[0].first, "To");
    EXPECT_EQ(f.headers()[1].first, "From");
    EXPECT_EQ(f.count(), 2u);

    Fixture g(200);
    g.add(kWhole, data(kSubject), true);
    EXPECT_TRUE(g.col.started);
    EXPECT_EQ(g.count(), 1u);
}

// Chunks the fuzz target found: nothing is written into a buffer below
// the least size, and no node points at text it does not hold.
TEST(SipHeaderBuffer, NoWriteOrPointerOutsideTheText)
{
    {
        Fixture f(3);
        f.buf.assign(3, '\x55');
        f.add(kWhole | ECC_SIP_FIRST, data(kSubject));
        EXPECT_EQ(f.buf, std::vector<char>(3, '\x55'));
    }
    {
        Fixture f(64);
        f.add(ECC_SIP_FIRST, data("be"));  // no name or value characters
        EXPECT_TRUE(f.headers().empty());
    }
    {
        // The name fills the buffer to its end; no value follows.
        Fixture f(4 + 24 + 11);
        f.add(ECC_SIP_NAME | ECC_SIP_NAME_END | ECC_SIP_VALUE_END, data(std::string(10, 'n') + '\0'));
        EccSipHeaderNode n = f.node(f.buf.data() + 4);
        EXPECT_EQ(n.name, f.buf.data() + 28);
        EXPECT_EQ(n.value, nullptr);
        EccCalculateSIPHeaderBufferMemoryUsed(&f.cc);
        EXPECT_EQ(+f.cc.sip_headers_buf_size, 39u);
    }
}

TEST(SipHeaderBuffer, UsedSizeOfAnEmptyBufferIsTheBareNode)
{
    Fixture f(64);
    EccResetSIPHeaderBuffer(f.line.get(), &f.cc);
    EccCalculateSIPHeaderBufferMemoryUsed(&f.cc);
    EXPECT_EQ(+f.cc.sip_headers_buf_size, 28u);
    args_cc none{};
    EccCalculateSIPHeaderBufferMemoryUsed(&none);
    EXPECT_EQ(+none.sip_headers_buf_size, 0u);
}

}  // namespace
