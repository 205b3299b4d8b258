// T.434 attribute files: emitter into parser, hand-made messages in the
// forms other writers use (minimal and indefinite lengths, the older
// attribute-only form), hostile lengths and tags, and the tag names.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "faxfile_util.h"
#include "tovk_t434.h"

using namespace faxfile;

namespace {

// The values an emit function hands out, by tag.
struct Source {
    // Each map is keyed by attribute tag, and a tag with no entry makes emit_fn return null, which
    // is how a test leaves an attribute out of the message.
    std::map<uint32_t, std::string> strings;           // strings and object identifiers
    std::map<uint32_t, std::vector<std::string>> seqs;  // sequences of strings
    std::map<uint32_t, uint32_t> integers;
    std::map<uint32_t, t434_time> times;
    std::map<uint32_t, std::string> raw;               // raw content and the data file content
    // Index of the next element to hand out for each tag in seqs. It is created as 0 on first use
    // and never reset, so a Source with sequences can serve one emission: a second one would find
    // them already used up.
    std::map<uint32_t, size_t> seq_pos;
    // The default 0 stands for no stop, since no attribute used in these tests has tag 0.
    uint32_t stop_at = 0;                              // returns *length -1 there
    std::vector<std::pair<uint32_t, uint32_t>> asked;  // (tag, type)
};

// Emit callback: finds the value for tag in the Source behind arg, choosing the map by type. Null
// with *length untouched means there is no value, null with -1 stops the emission, and null with
// T434_SWITCH asks for the same element in the other form.
void *emit_fn(uint32_t tag, uint32_t type, void *buffer, int32_t *length, void *arg)
{
    auto *s = static_cast<Source *>(arg);
    // Recorded before any return, so asked also shows the tags that had no value and the tag that
    // stopped the emission.
    s->asked.emplace_back(tag, type);
    if (tag == s->stop_at) {
        *length = -1;
        return nullptr;
    }
    // For these cases buffer is really a FILE, so they must be sorted out before any branch that
    // copies into memory. A raw 57 request for a tag that has a sequence is left for the sequence
    // branch, and the data file content takes the stream whatever type is passed.
    if (type == T434_USER_DEFINED || type == T434_TYPE_RAW_35 || (type == T434_TYPE_RAW_57 && !s->seqs.count(tag)) ||
        (tag == T434_DATA_FILE_CONTENT)) {
        auto it = s->raw.find(tag);
        if (it == s->raw.end())
            return nullptr;
        // *length is not set on this path: what counts is the number of bytes that reach the
        // stream.
        std::fwrite(it->second.data(), 1, it->second.size(), static_cast<FILE *>(buffer));
        return buffer;
    }
    // One call hands out one element. With {"report", "txt"} the first call returns 6 with
    // T434_MORE set and the second returns 3 without it, which ends the sequence.
    if (s->seqs.count(tag) && (type == 25 || type == T434_TYPE_RAW_57)) {
        const auto &v = s->seqs[tag];
        size_t &pos = s->seq_pos[tag];
        if (pos >= v.size())
            return nullptr;
        const std::string &e = v[pos];
        // "@..." is a raw element: switch to raw, write it, switch back.
        const bool want_raw = !e.empty() && e[0] == '@';
        // The element's form and the requested form disagree. The position is not advanced, so the
        // same element is handed out when the request comes again in the other form.
        if (want_raw != (type == T434_TYPE_RAW_57)) {
            *length = int32_t(T434_SWITCH);
            return nullptr;
        }
        // Advanced before the flag is worked out, so T434_MORE tells whether elements remain after
        // this one.
        ++pos;
        const uint32_t more = pos < v.size() ? T434_MORE : 0;
        // A raw element drops its '@' marker and goes to the stream. Its *length carries just the
        // more flag, while a text element carries its size and the flag in one number.
        if (want_raw) {
            std::fwrite(e.data() + 1, 1, e.size() - 1, static_cast<FILE *>(buffer));
            *length = int32_t(more);
            return buffer;
        }
        std::memcpy(buffer, e.data(), e.size());
        *length = int32_t(uint32_t(e.size()) | more);
        return buffer;
    }
    if (type == 2) {
        auto it = s->integers.find(tag);
        if (it == s->integers.end())
            return nullptr;
        // The integer is passed as four bytes in host order. Encoding it is the emitter's work:
        // 200 ends up in the file as the single byte C8.
        std::memcpy(buffer, &it->second, 4);
        *length = 4;
        return buffer;
    }
    if (type == 24) {
        auto it = s->times.find(tag);
        if (it == s->times.end())
            return nullptr;
        std::memcpy(buffer, &it->second, sizeof(t434_time));
        *length = int32_t(sizeof(t434_time));
        return buffer;
    }
    // Other types end here, among them bit strings and object identifiers. Their content is copied
    // as it stands, without a terminator, so the length alone marks its end.
    auto it = s->strings.find(tag);
    if (it == s->strings.end())
        return nullptr;
    std::memcpy(buffer, it->second.data(), it->second.size());
    *length = int32_t(it->second.size());
    return buffer;
}

// Builds a time from a calendar year, a month from 1 and a zone in minutes east: 90 is +0130 and
// -330 is -0530. Nothing is normalised, so month 13 reaches the emitter as tm_mon 12, which the
// boundary cases need.
t434_time make_time(int year, int mon, int day, int hour, int min, int zone)
{
    t434_time t;
    // Clears the fields not set below, such as the seconds, so that the emitter gets no stray
    // values.
    std::memset(&t, 0, sizeof(t));
    t.zone = zone;
    t.tm.tm_year = year - 1900;
    t.tm.tm_mon = mon - 1;
    t.tm.tm_mday = day;
    t.tm.tm_hour = hour;
    t.tm.tm_min = min;
    return t;
}

// Every call of the parse function as a line of text.
struct Sink {
    std::vector<std::string> calls;
    // Call with this tag makes parse_fn return 1. The default 0 matches none of the tags reported
    // in these tests.
    uint32_t stop_tag = 0;
    bool read_raw = true;
};

// Parse callback: turns one call into "tag/type:value", with the tag in hex and the other numbers
// in decimal, so a whole parse can be compared with a list of strings. A non-zero return stops the
// parser.
int parse_fn(uint32_t tag, uint32_t type, int32_t length, void *data, void *arg)
{
    auto *s = static_cast<Sink *>(arg);
    std::ostringstream o;
    o << std::hex << tag << "/" << std::dec << type << ":";
    // Tested first because an end call carries no value, so data must not be looked at.
    if (type == T434_END_OF_SEQ) {
        o << "end";
    } else if (type == 2) {
        // For an integer the value is in the pointer itself, not in memory it points to. Length is
        // the number of content bytes in the file, hence "int 200 in 1".
        o << "int " << uintptr_t(data) << " in " << length;
    } else if (type == 24) {
        t434_time t;
        std::memcpy(&t, data, sizeof(t));
        // The tm fields are printed as they are, with the year less 1900 and the month from 0: 31
        // December 1999 appears as 99-11-31.
        o << "time " << t.tm.tm_year << "-" << t.tm.tm_mon << "-" << t.tm.tm_mday << " " << t.tm.tm_hour << ":"
          << t.tm.tm_min << " z" << t.zone;
    } else if (type == T434_USER_DEFINED || type == 35 || type == 57 || type == 4 || type == 0x24 || type == 0x23 ||
               type == 0x39 || (tag == T434_DATA_FILE_CONTENT)) {
        o << "raw " << length;
        // INT32_MAX is the length given for an indefinite element. It is no byte count, so nothing
        // is read then and the element stays unread in the file.
        if (s->read_raw && length != INT32_MAX && length > 0) {
            std::string b(size_t(length), '\0');
            // data is the FILE being parsed, so this read moves the parser's own position past the
            // content. A short read shrinks the string and shows up in the comparison.
            const size_t n = std::fread(&b[0], 1, b.size(), static_cast<FILE *>(data));
            b.resize(n);
            o << " '" << b << "'";
        }
    } else {
        // The text is printed up to its first NUL, and the length follows separately, so content
        // cut short by a NUL would still show its full size.
        o << "str '" << static_cast<const char *>(data) << "' " << length;
    }
    // Stored before the stop test, so the call that stops the parse is in the list too.
    s->calls.push_back(o.str());
    return tag == s->stop_tag ? 1 : 0;
}

class T434 : public ::testing::Test {
protected:
    // The interface version is a global that some tests lower, so each test starts by setting it
    // to the current one.
    void SetUp() override { _tovk_api_ver_compiled = ZQ_API_VERSION; }

    std::string path(const char *name = "msg.bft") { return dir_.file(name); }

    // Emits src into the file at p and returns the emitter's result. An existing file is kept and
    // continued, which lets two calls build one message. The file is closed before returning, so
    // the caller can read back what was written.
    int emit(Source &src, uint32_t version, const std::string &p, int raw_content = 0, int year2 = 0,
             RES *res = nullptr)
    {
        // Update mode rather than append mode: append mode would force every write to the end, and
        // a second emission has to change the length at the start of the message. "w+b" is the
        // fallback that creates the file.
        FILE *f = std::fopen(p.c_str(), "r+b");
        if (f == nullptr)
            f = std::fopen(p.c_str(), "w+b");
        std::fseek(f, 0, SEEK_END);
        args_t434 a{};
        a.fp = f;
        a.emit_func = emit_fn;
        a.arg = &src;
        a.t434_version = version;
        a.raw_content = raw_content;
        a.emit_year2 = year2;
        const int r = TovkIntT434EmitFile(&a);
        std::fclose(f);
        if (res != nullptr)
            *res = a.res;
        return r;
    }

    // Parses a message given as bytes by way of a file, since the parser works on a FILE.
    int parse(const Bytes &b, Sink &sink, args_t434 *out = nullptr, int raw_content = 0, int tag_compat = 0)
    {
        write_file(path("in.bft"), b);
        return parse_file(path("in.bft"), sink, out, raw_content, tag_compat);
    }
    // Parses the file at p into sink. Through out the caller gets the argument block after the
    // parse, with the result and the protocol version that was found.
    int parse_file(const std::string &p, Sink &sink, args_t434 *out = nullptr, int raw_content = 0, int tag_compat = 0)
    {
        FILE *f = std::fopen(p.c_str(), "rb");
        args_t434 a{};
        a.fp = f;
        a.parse_func = parse_fn;
        a.arg = &sink;
        a.raw_content = raw_content;
        a.tag_compat = tag_compat;
        const int r = TovkIntT434ParseFile(&a);
        std::fclose(f);
        if (out != nullptr)
            *out = a;
        return r;
    }

    TempDir dir_;
};

// A source with a value for each kind of attribute: sequence, bit string, text, times with and
// without a zone, integer, object identifiers, private raw content and the data file content.
Source full_source()
{
    Source s;
    s.seqs[T434_FILENAME] = {"report", "txt"};
    // In a BIT STRING the first byte counts the unused bits at the end. 06 40 therefore leaves two
    // bits, 0 and 1: bit 1 is set.
    s.strings[T434_PERMITTED_ACTIONS] = std::string("\x06\x40", 2);
    s.strings[T434_STORAGE_ACCOUNT] = "acct";
    s.times[T434_DTIME_CREATION] = make_time(1999, 12, 31, 12, 30, 0);
    s.times[T434_DTIME_LAST_MODIFICATION] = make_time(2024, 2, 29, 8, 5, 90);
    s.times[T434_DTIME_LAST_READ_ACCESS] = make_time(2024, 3, 1, 0, 0, T434_NO_ZONE);
    s.integers[T434_FUTURE_FILESIZE] = 200;
    s.strings[T434_STRUCTURE] = std::string("\x28\xC2\x7B\x05\x03", 5);
    s.strings[T434_APPLICATION_REFERENCE] = std::string("\x2A\x03", 2);
    s.raw[T434_PRIVATE_USE] = "priv";
    s.raw[T434_DATA_FILE_CONTENT] = "hello";
    return s;
}

// Checks the whole path from emitter to parser. Version 0 asks for the default, which the parse
// reports as 2. The expected list also fixes the order of emission, which is not tag order: B1
// comes before 92.
TEST_F(T434, EmittedVersion2MessageParsesBackAttributeByAttribute)
{
    Source src = full_source();
    ASSERT_EQ(emit(src, 0, path()), 0);
    Sink sink;
    args_t434 a{};
    ASSERT_EQ(parse_file(path(), sink, &a), 0);
    EXPECT_EQ(a.t434_version, 2u);
    const std::vector<std::string> want = {
        "9c/3:str '\x06\x40' 2",
        "a0/25:str 'report' 6",
        "a0/25:str 'txt' 3",
        "a0/254:end",
        "81/3:str '\x06\x40' 2",
        "83/25:str 'acct' 4",
        "84/24:time 99-11-31 12:30 z0",
        "85/24:time 124-1-29 8:5 z90",
        "86/24:time 124-2-1 0:0 z32000",
        "8e/2:int 200 in 1",
        "b1/255:raw 4 'priv'",
        "92/6:str '\x28\xC2\x7B\x05\x03' 5",
        "b3/6:str '\x2A\x03' 2",  // the wrapped object identifier: no end call
        "be/4:raw 5 'hello'",
        "77/254:end",
    };
    EXPECT_EQ(sink.calls, want);
    // The integer 200 is one byte with no sign byte.
    const Bytes f = read_file(path());
    // 84 announces four length bytes, here holding 1. The emitter writes this long form even for
    // short content.
    const Bytes int200 = {0x8E, 0x84, 0, 0, 0, 1, 0xC8};
    EXPECT_NE(std::search(f.begin(), f.end(), int200.begin(), int200.end()), f.end());
}

// Reads one version 1 file in three ways: content unwrapped, reported as type 255 through
// tag_compat, and handed over unopened through raw_content.
TEST_F(T434, Version1ContentIsAnExternalOfTheUnstructuredBinaryType)
{
    Source src;
    src.raw[T434_DATA_FILE_CONTENT] = "abc";
    ASSERT_EQ(emit(src, 1, path()), 0);
    const Bytes f = read_file(path());
    const Bytes oid = {0x06, 0x84, 0, 0, 0, 5, 0x28, 0xC2, 0x7B, 0x05, 0x03};
    EXPECT_NE(std::search(f.begin(), f.end(), oid.begin(), oid.end()), f.end());
    // 07 80 leaves one bit, bit 0, which marks version 1. Version 2 has 06 40, with bit 1 set.
    const Bytes version1 = {0x9C, 0x84, 0, 0, 0, 2, 0x07, 0x80};
    EXPECT_NE(std::search(f.begin(), f.end(), version1.begin(), version1.end()), f.end());
    Sink sink;
    args_t434 a{};
    ASSERT_EQ(parse_file(path(), sink, &a), 0);
    EXPECT_EQ(a.t434_version, 1u);
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"9c/3:str '\x07\x80' 2", "be/4:raw 3 'abc'", "77/254:end"}));
    // tag_compat reports the content as type 255, raw_content hands it unopened.
    Sink compat, raw;
    ASSERT_EQ(parse_file(path(), compat, nullptr, 0, 1), 0);
    EXPECT_EQ(compat.calls[1], "be/255:raw 3 'abc'");
    ASSERT_EQ(parse_file(path(), raw, nullptr, 1, 0), 0);
    // Just the prefix is compared, since the raw length covers the wrapping around the three
    // content bytes as well.
    EXPECT_EQ(raw.calls[1].substr(0, 11), "be/255:raw ");
    EXPECT_NE(raw.calls[1].find("abc"), std::string::npos);
}

// When the stated file size equals the length of the whole content element, the parser hands over
// the element with its header: the length is 11, not the 5 bytes of data.
TEST_F(T434, ContentAfterAnEqualFilesizeIsHandedRaw)
{
    Source src;
    src.integers[T434_FILESIZE] = 11;  // the OCTET STRING element: 6 + 5 bytes
    src.raw[T434_DATA_FILE_CONTENT] = "12345";
    ASSERT_EQ(emit(src, 2, path()), 0);
    Sink sink;
    ASSERT_EQ(parse_file(path(), sink), 0);
    ASSERT_EQ(sink.calls.size(), 4u);
    EXPECT_EQ(sink.calls[1], "8d/2:int 11 in 1");
    EXPECT_EQ(sink.calls[2].substr(0, 13), "be/255:raw 11");
}

// The second emission continues the first message, so the outer length has to grow to cover both
// sequences, while each sequence keeps its own version attribute and end call.
TEST_F(T434, TwoEmitsMakeOneMessageWithTwoSequences)
{
    Source a, b;
    a.strings[T434_STORAGE_ACCOUNT] = "one";
    b.strings[T434_STORAGE_ACCOUNT] = "two";
    ASSERT_EQ(emit(a, 2, path()), 0);
    ASSERT_EQ(emit(b, 2, path()), 0);
    const Bytes f = read_file(path());
    ASSERT_GE(f.size(), 6u);
    EXPECT_EQ(f[0], 0x77);
    // Bytes 2 to 5 hold the message length with the high byte first. It must equal the file size
    // less the six header bytes, one for the tag and five for the length.
    EXPECT_EQ(uint32_t(f[2]) << 24 | uint32_t(f[3]) << 16 | uint32_t(f[4]) << 8 | f[5], f.size() - 6);
    Sink sink;
    ASSERT_EQ(parse_file(path(), sink), 0);
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"9c/3:str '\x06\x40' 2", "83/25:str 'one' 3", "77/254:end",
                                                    "9c/3:str '\x06\x40' 2", "83/25:str 'two' 3", "77/254:end"}));
}

// The version is checked before the emit function is asked for anything. The helper has already
// created the file, so it exists but must stay empty.
TEST_F(T434, UnsupportedVersionFailsBeforeWriting)
{
    Source src;
    RES res{};
    EXPECT_EQ(emit(src, 3, path(), 0, 0, &res), 1);
    EXPECT_EQ(res.status, 2u);
    EXPECT_EQ(res.code, 5u);
    EXPECT_TRUE(read_file(path()).empty());
    EXPECT_TRUE(src.asked.empty());
}

TEST_F(T434, EmitterOffersTheConstructedFormOnlyWhenThePrimitiveGaveNothing)
{
    Source src;
    src.strings[T434_IDENTITY_OF_CREATOR] = "me";
    ASSERT_EQ(emit(src, 2, path()), 0);
    // Looks for a tag among the requests of any type.
    auto asked = [&](uint32_t tag) {
        for (const auto &p : src.asked)
            if (p.first == tag)
                return true;
        return false;
    };
    EXPECT_FALSE(asked(0xA8));  // 0x88 was written
    EXPECT_TRUE(asked(0xA9));   // 0x89 gave nothing: its raw form is offered
    EXPECT_TRUE(asked(0xA1));
}

// The -1 that emit_fn puts in *length must come back as a user termination, not as a format error.
TEST_F(T434, EmitStopsOnTheApplicationsRequest)
{
    Source src = full_source();
    src.stop_at = T434_DTIME_CREATION;
    RES res{};
    EXPECT_EQ(emit(src, 2, path(), 0, 0, &res), 1);
    EXPECT_EQ(res.status, uint32_t(ZQ_STATUS_USER_TERMINATED));
}

// With emit_year2 set, 2005 is written as 05, and the zone of -330 minutes as -0530, five hours
// and thirty minutes.
TEST_F(T434, TwoDigitYearsAndZones)
{
    Source src;
    src.times[T434_DTIME_CREATION] = make_time(2005, 1, 2, 3, 4, -330);
    ASSERT_EQ(emit(src, 2, path(), 0, 1), 0);
    const Bytes f = read_file(path());
    const std::string text(f.begin(), f.end());
    EXPECT_NE(text.find("0501020304-0530"), std::string::npos);
}

// A time is written only when the parser reads it back as the same time;
// anything else from the emit function ends the emission as a format error
// (and never writes past the text it is formed in).
struct TimeCase {
    // Becomes part of the test's name, so it must be unique and hold just letters, digits and
    // underscores.
    const char *name;
    int year, mon, day, hour, min, zone;  // month from 1, as make_time takes it
    bool accepted;
};
class T434Times : public T434, public ::testing::WithParamInterface<TimeCase> {};

// An accepted time must survive the round trip unchanged. For a refused one the emission must end
// at the time itself.
TEST_P(T434Times, BoundaryTimes)
{
    const TimeCase c = GetParam();
    Source src;
    src.strings[T434_STORAGE_ACCOUNT] = "acct";
    src.times[T434_DTIME_CREATION] = make_time(c.year, c.mon, c.day, c.hour, c.min, c.zone);
    // This attribute is emitted after the creation time, so a request for it proves that the
    // emission went on.
    src.integers[T434_FUTURE_FILESIZE] = 7;
    RES res{};
    const int r = emit(src, 2, path(), 0, 0, &res);
    if (!c.accepted) {
        EXPECT_EQ(r, 1);
        EXPECT_EQ(res.status, 2u);
        EXPECT_EQ(res.code, 2u);
        bool later_asked = false;
        for (const auto &q : src.asked)
            later_asked |= q.first == T434_FUTURE_FILESIZE;
        EXPECT_FALSE(later_asked) << "the emission ends at the time";
        return;
    }
    ASSERT_EQ(r, 0) << res.status << "/" << res.code;
    Sink sink;
    ASSERT_EQ(parse_file(path(), sink), 0);
    std::ostringstream want;
    // Built in the same form as parse_fn prints times, with the year less 1900 and the month from
    // 0.
    want << "84/24:time " << c.year - 1900 << "-" << c.mon - 1 << "-" << c.day << " " << c.hour << ":" << c.min
         << " z" << c.zone;
    EXPECT_NE(std::find(sink.calls.begin(), sink.calls.end(), want.str()), sink.calls.end()) << want.str();
}

// The limits follow from the digits the text has room for. Zone 5999 is 99 hours 59 minutes, the
// largest that fits two digits each, while 6000 needs three digits for its hours; year 10000 needs
// five. Hour 24 passes but 25 does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, T434Times,
    ::testing::Values(TimeCase{"december", 2024, 12, 31, 23, 59, 0, true},
                      TimeCase{"month_13", 2024, 13, 1, 0, 0, 0, false},
                      TimeCase{"month_0", 2024, 0, 1, 0, 0, 0, false},
                      TimeCase{"day_0", 2024, 5, 0, 0, 0, 0, false},
                      TimeCase{"day_32", 2024, 5, 32, 0, 0, 0, false},
                      TimeCase{"hour_24", 2024, 5, 1, 24, 0, T434_NO_ZONE, true},
                      TimeCase{"hour_25", 2024, 5, 1, 25, 0, 0, false},
                      TimeCase{"hour_of_ten_digits", 2024, 5, 1, 1234567890, 0, 0, false},
                      TimeCase{"hour_negative", 2024, 5, 1, -1, 0, 0, false},
                      TimeCase{"minute_60", 2024, 5, 1, 0, 60, 0, false},
                      TimeCase{"year_0", 0, 5, 1, 0, 0, 0, true},
                      TimeCase{"year_9999", 9999, 5, 1, 0, 0, 0, true},
                      TimeCase{"year_10000", 10000, 5, 1, 0, 0, 0, false},
                      TimeCase{"year_before_0", -1, 5, 1, 0, 0, 0, false},
                      TimeCase{"zone_99_59_east", 2024, 5, 1, 0, 0, 5999, true},
                      TimeCase{"zone_99_59_west", 2024, 5, 1, 0, 0, -5999, true},
                      TimeCase{"zone_100_hours", 2024, 5, 1, 0, 0, 6000, false},
                      TimeCase{"zone_huge_west", 2024, 5, 1, 0, 0, -2000000000, false},
                      TimeCase{"no_zone", 2024, 5, 1, 0, 0, T434_NO_ZONE, true}),
    [](const auto &i) { return std::string(i.param.name); });

// The raw element in the middle makes emit_fn switch form twice, to raw for "@RAW" and back to
// text for "b". The parser must still see one sequence with a single end call.
TEST_F(T434, SequenceMixesTextAndRawElements)
{
    Source src;
    src.seqs[T434_PATHNAME] = {"a", "@RAW", "b"};
    ASSERT_EQ(emit(src, 2, path()), 0);
    Sink sink;
    ASSERT_EQ(parse_file(path(), sink), 0);
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"9c/3:str '\x06\x40' 2", "ba/25:str 'a' 1", "ba/57:raw 3 'RAW'",
                                                    "ba/25:str 'b' 1", "ba/254:end", "77/254:end"}));
}

TEST_F(T434, FileRetrievalRoundTripsAsTheTwoByteTag)
{
    Source src;
    src.raw[T434_FILE_RETRIEVAL] = "get";
    ASSERT_EQ(emit(src, 2, path()), 0);
    const Bytes f = read_file(path());
    // In BF the five low bits are all ones, which means that the tag number follows in the next
    // byte, here 1F. The parse function is given just the BF.
    const Bytes tag = {0xBF, 0x1F, 0x84, 0, 0, 0, 3, 'g', 'e', 't'};
    EXPECT_NE(std::search(f.begin(), f.end(), tag.begin(), tag.end()), f.end());
    Sink sink;
    ASSERT_EQ(parse_file(path(), sink), 0);
    EXPECT_EQ(sink.calls[1], "bf/255:raw 3 'get'");
}

// There is no data file content in the source, so whatever version 1 wraps around content must not
// stay in the file. The message length and the file size agree only if nothing is left over.
TEST_F(T434, ContentThatWritesNothingLeavesNoTrailingBytes)
{
    Source src;
    src.strings[T434_STORAGE_ACCOUNT] = "x";
    ASSERT_EQ(emit(src, 1, path()), 0);
    const Bytes f = read_file(path());
    ASSERT_GE(f.size(), 6u);
    // Just the two low length bytes are looked at, which is enough for a message this short.
    EXPECT_EQ(uint32_t(f[5]) + (uint32_t(f[4]) << 8), f.size() - 6);
}

// Minimal definite lengths, as other writers use them.
Bytes minimal(std::initializer_list<uint8_t> attrs)
{
    // One length byte holds at most 127, so attrs may have up to 125 bytes. Ten bytes of
    // attributes give 30 0A for the sequence and 77 0C for the message around it.
    Bytes seq = {0x30, uint8_t(attrs.size())};
    seq.insert(seq.end(), attrs);
    Bytes msg = {0x77, uint8_t(seq.size())};
    msg.insert(msg.end(), seq.begin(), seq.end());
    return msg;
}

// A message with everything its parse should give: return value, result, the exact calls and,
// unless trace is null, a text that must appear in the trace.
struct ParseCase {
    const char *name;
    Bytes message;
    int ret;
    uint32_t status, code;
    std::vector<std::string> calls;
    const char *trace;
};

class T434Parse : public T434, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(T434Parse, Messages)
{
    const ParseCase &c = GetParam();
    // Must exist before the parse starts, or the trace lines would not be caught.
    TraceCapture tr;
    Sink sink;
    args_t434 a{};
    EXPECT_EQ(parse(c.message, sink, &a), c.ret) << c.name;
    EXPECT_EQ(a.res.status, c.status) << c.name;
    EXPECT_EQ(a.res.code, c.code) << c.name;
    EXPECT_EQ(sink.calls, c.calls) << c.name;
    if (c.trace != nullptr) {
        EXPECT_TRUE(tr.contains(c.trace)) << c.name << ": " << c.trace;
    }
}

// The two compatibility cases hold the same ten bytes after the header. With length 10 both
// attributes are read; with length 9 the second claims three bytes where two remain, so it fails
// after the first has been reported. In the FFFFFFFF case the outer lengths 0B and 09 are right,
// and just the string length is false.
const ParseCase kParseCases[] = {
    {"filename of two strings", minimal({0xA0, 8, 0x19, 2, 'a', 'b', 0x19, 2, 'c', 'd'}), 0, 0, 0,
     {"a0/25:str 'ab' 2", "a0/25:str 'cd' 2", "a0/254:end", "77/254:end"}, nullptr},
    {"primitive 0x80 read as filename", minimal({0x80, 4, 0x19, 2, 'x', 'y'}), 0, 0, 0,
     {"a0/25:str 'xy' 2", "a0/254:end", "77/254:end"}, "Tag 80 has incorrect constructed bit. Treating as tag A0."},
    {"four-digit year with Z", minimal({0x84, 13, '1', '9', '9', '9', '1', '2', '3', '1', '1', '2', '3', '0', 'Z'}),
     0, 0, 0, {"84/24:time 99-11-31 12:30 z0", "77/254:end"}, nullptr},
    {"two-digit year without zone", minimal({0x84, 10, '9', '9', '1', '2', '3', '1', '1', '2', '3', '0'}), 0, 0, 0,
     {"84/24:time 99-11-31 12:30 z32000", "77/254:end"}, nullptr},
    {"zone +0130", minimal({0x85, 17, '2', '0', '2', '4', '0', '2', '2', '9', '0', '8', '0', '5', '+', '0', '1', '3',
                            '0'}),
     0, 0, 0, {"85/24:time 124-1-29 8:5 z90", "77/254:end"}, nullptr},
    {"illegal time", minimal({0x84, 4, '1', '9', '9', '9'}), 1, 2, 2, {}, "Illegal time value '1999'"},
    {"integer 200", minimal({0x8D, 1, 0xC8}), 0, 0, 0, {"8d/2:int 200 in 1", "77/254:end"}, nullptr},
    {"integer of five bytes", minimal({0x8D, 5, 1, 2, 3, 4, 5}), 1, 2, 2, {}, "Integer in file contains too many bytes."},
    {"version 2 bit string", minimal({0x9C, 2, 0x06, 0x40}), 0, 0, 0, {"9c/3:str '\x06\x40' 2", "77/254:end"},
     nullptr},
    {"indefinite message and sequence",
     Bytes{0x77, 0x80, 0x30, 0x80, 0x83, 1, 'q', 0, 0, 0, 0}, 0, 0, 0, {"83/25:str 'q' 1", "77/254:end"}, nullptr},
    {"compatibility mode", Bytes{0x77, 9, 0x83, 3, 0x19, 1, 'z', 0x8D, 3, 0x02, 1, 7}, 1, 2, 2,
     {"83/25:str 'z' 1"}, "T434 compatibility mode in use."},
    {"compatibility mode, whole", Bytes{0x77, 10, 0x83, 3, 0x19, 1, 'z', 0x8D, 3, 0x02, 1, 7}, 0, 0, 0,
     {"83/25:str 'z' 1", "8d/2:int 7 in 1"}, "T434 compatibility mode in use."},
    {"wrong starting tag", Bytes{0x30, 0}, 1, 2, 2, {}, "Starting tag in file is 30, must be 77"},
    {"high tag number", minimal({0x9F, 0x22, 1, 0}), 1, 2, 2, {}, "Illegal tag value 9F read from file."},
    {"five length bytes", Bytes{0x77, 0x85, 0, 0, 0, 0, 1}, 1, 2, 2, {}, "Tag length contains too many bytes 5"},
    {"indefinite primitive", minimal({0x83, 0x80, 0, 0}), 1, 2, 2, {}, "Primitive tag length uses indefinite form."},
    {"0xFFFFFFFF string length", Bytes{0x77, 0x0B, 0x30, 0x09, 0x83, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c'}, 1,
     2, 2, {}, "exceeds its enclosing element"},
    {"sequence longer than the message", Bytes{0x77, 4, 0x30, 10, 0x83, 0}, 1, 2, 2, {}, "exceeds"},
    {"end-of-contents in a definite sequence", minimal({0, 0}), 1, 2, 2, {}, "Illegal EndOfContents tag 00."},
    {"unknown attribute", minimal({0x8B, 1, 0}), 1, 2, 2, {}, "Tag value 8B unknown."},
    {"indefinite raw element nobody read", Bytes{0x77, 0x80, 0x30, 0x80, 0xA2, 0x80, 0x04, 1, 'x', 0, 0, 0, 0, 0, 0},
     1, 2, 0, {"a2/255:raw 2147483647"}, "Indefinite length object not parsed."},
    {"empty file after the tag", Bytes{0x77}, 1, 2, 2, {}, "Error reading tag length from file."},
};

INSTANTIATE_TEST_SUITE_P(Cases, T434Parse, ::testing::ValuesIn(kParseCases), [](const auto &i) {
    // Test names may hold just letters, digits and underscores, so "zone +0130" becomes
    // "zone__0130". Two case names must not become equal this way.
    std::string n = i.param.name;
    for (char &ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return n;
});

TEST_F(T434, HugeLengthIsRefusedWithoutAllocating)
{
    const Bytes m = {0x77, 0x0B, 0x30, 0x09, 0x83, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c'};
    // Counts the library's allocations. An unchanged count after the parse shows that the length
    // was refused before memory was requested for it.
    const uint64_t before = tovk_mem_alloc_calls();
    Sink sink;
    EXPECT_EQ(parse(m, sink), 1);
    EXPECT_EQ(tovk_mem_alloc_calls(), before);
}

// The second attribute, 88, must not be reported once the call for 83 has returned 1.
TEST_F(T434, ParseFunctionStopsTheParse)
{
    Sink sink;
    sink.stop_tag = T434_STORAGE_ACCOUNT;
    args_t434 a{};
    EXPECT_EQ(parse(minimal({0x83, 1, 'a', 0x88, 1, 'b'}), sink, &a), 1);
    EXPECT_EQ(a.res.status, uint32_t(ZQ_STATUS_USER_TERMINATED));
    EXPECT_EQ(sink.calls.size(), 1u);
}

TEST_F(T434, IndefiniteRawElementReadByTheApplicationGoesOn)
{
    // The function reads the whole indefinite element (here: its inner
    // OCTET STRING and the end-of-contents).
    const Bytes m = {0x77, 0x80, 0x30, 0x80, 0xA2, 0x80, 0x04, 1, 'x', 0, 0, 0x83, 1, 'k', 0, 0, 0, 0};
    write_file(path("ind.bft"), m);
    FILE *f = std::fopen(path("ind.bft").c_str(), "rb");
    std::vector<std::string> calls;
    args_t434 a{};
    a.fp = f;
    a.arg = &calls;
    // A lambda without captures, since it has to convert to a plain function pointer. The list is
    // reached through arg instead.
    a.parse_func = [](uint32_t tag, uint32_t type, int32_t, void *data, void *arg) {
        auto *c = static_cast<std::vector<std::string> *>(arg);
        c->push_back(std::to_string(tag) + "/" + std::to_string(type));
        if (tag == T434_CONTENTS_TYPE) {
            // Five bytes are the inner 04 01 'x' and the two zero bytes that end the element.
            // Reading exactly these leaves the file at the next attribute, 83.
            unsigned char b[5];
            return std::fread(b, 1, 5, static_cast<FILE *>(data)) == 5 ? 0 : 1;
        }
        return 0;
    };
    EXPECT_EQ(TovkIntT434ParseFile(&a), 0);
    std::fclose(f);
    // Tags are in decimal here: 162 is A2, 131 is 83 and 119 is 77.
    EXPECT_EQ(calls, (std::vector<std::string>{"162/255", "131/25", "119/254"}));
}

// Goes through the public entry, which looks at the application's interface version. No parse
// function is set, and the protocol version is still found and returned.
TEST_F(T434, OlderApplicationGetsTheVersionFoundBack)
{
    write_file(path("v.bft"), minimal({0x9C, 2, 0x06, 0x40}));
    FILE *f = std::fopen(path("v.bft").c_str(), "rb");
    args_t434 a{};
    a.fp = f;
    _tovk_api_ver_compiled = 3006300;
    EXPECT_EQ(TovkT434ParseFile(&a), 0);
    EXPECT_EQ(a.t434_version, 2u);
    _tovk_api_ver_compiled = 4700;  // older than 4.8: refused
    // The first parse moved the file position, so the second must start again from the beginning.
    std::rewind(f);
    args_t434 b{};
    b.fp = f;
    EXPECT_EQ(TovkT434ParseFile(&b), 1);
    EXPECT_EQ(b.res.code, 12u);
    _tovk_api_ver_compiled = ZQ_API_VERSION;
    std::fclose(f);
}

// The same tag number has a name for each form, marked Primitive or Constructed, and an unknown
// tag is named by its hex value.
TEST(T434Names, TagNames)
{
    struct Case {
        uint32_t tag;
        const char *name;
    };
    const Case cases[] = {
        {0x77, "T434_binary_msg"},
        {0x9C, "T434_protocol_version"},
        {0xA1, "T434_permitted_actions Constructed"},
        {0x30, "ASN1_Sequence Constructed"},
        {0x1C, "Unknown(0x1c)"},
        {0x80, "T434_filename Primitive"},
        {0xFE, "ASN1_end_of_seq"},
        {0x19, "ASN1_GraphicString"},
        {0x1234, "Unknown(0x1234)"},
    };
    for (const Case &c : cases) {
        char buf[T434_TAG_NAME_MAX];
        args_t434 a{};
        a.tag = c.tag;
        a.arg = buf;
        EXPECT_STREQ(TovkT434TagName(&a), c.name);
        // Without a caller's buffer the internal function must still return the full name, also
        // for unknown tags whose text depends on the number.
        a.arg = nullptr;
        EXPECT_STREQ(TovkIntT434TagName(&a), c.name);
    }
}

}  // namespace
