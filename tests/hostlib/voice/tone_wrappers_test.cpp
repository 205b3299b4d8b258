// The tone and call-progress wrappers on records and lines they cannot
// use, and the line's tone ring when it is full.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovk_os.h"
#include "tovk_tel.h"
#include "voice_line.h"

namespace {

struct Traced {
    int mask;
    std::string text;
};
std::vector<Traced> *g_traced = nullptr;

void sink(LINE_STRUCT *, int mask, const char *text) { g_traced->push_back({mask, text}); }

class ToneWrappersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_traced = &traced;
        tovk_trace_set_sink(sink);
    }
    void TearDown() override
    {
        tovk_trace_set_sink(nullptr);
        g_traced = nullptr;
    }
    int errors_with(const char *what) const
    {
        int n = 0;
        for (const Traced &t : traced)
            n += (t.mask & TOVK_DBG_ERROR) != 0 && t.text.find(what) != std::string::npos;
        return n;
    }
    std::vector<Traced> traced;
};

// Each wrapper: -1 (for the void ones: nothing) and a trace for a null
// record; a null line with a record gets (2, 5) and -1.
TEST_F(ToneWrappersTest, NullRecordsAndLinesAreRefused)
{
    struct Row {
        const char *name;
        int (*tone)(LINE_STRUCT *, args_tone *);
        int (*tel)(LINE_STRUCT *, args_telephone *);
    };
    const Row rows[] = {
        {"ZfkTonePeek", [](LINE_STRUCT *l, args_tone *a) { return TovkTonePeek(l, a); }, nullptr},
        {"ZfkTonePlay",
         [](LINE_STRUCT *l, args_tone *a) {
             TovkTonePlay(l, a);
             return -1;
         },
         nullptr},
        {"ZfkLineCallProgressEnable", nullptr,
         [](LINE_STRUCT *l, args_telephone *a) { return TovkLineCallProgressEnable(l, a); }},
        {"ZfkLineCallProgressDisable", nullptr,
         [](LINE_STRUCT *l, args_telephone *a) {
             TovkLineCallProgressDisable(l, a);
             return -1;
         }},
        {"ZfkDataCP", nullptr, [](LINE_STRUCT *l, args_telephone *a) { return TovkDataCP(l, a); }},
    };
    auto line = std::make_unique<LINE_STRUCT>();
    std::memset(line.get(), 0, sizeof(LINE_STRUCT));
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        traced.clear();
        EXPECT_EQ(r.tone ? r.tone(line.get(), nullptr) : r.tel(line.get(), nullptr), -1);
        EXPECT_EQ(errors_with(r.name), 1) << "the null record is traced";

        args_tone tone;
        args_telephone tel;
        std::memset(&tone, 0, sizeof(tone));
        std::memset(&tel, 0, sizeof(tel));
        RES *res = r.tone ? &tone.res : &tel.res;
        EXPECT_EQ(r.tone ? r.tone(nullptr, &tone) : r.tel(nullptr, &tel), -1);
        EXPECT_EQ(+res->status, unsigned(ZQ_STATUS_ERROR));
        EXPECT_EQ(+res->code, unsigned(APIERR_BADPARAMETER));
    }
}

// The ring keeps 49 digits and drops the rest; a run of drops is traced
// once at the error level, and after a get makes room the next run is
// traced again. The digits kept are the first 49, in order.
TEST_F(ToneWrappersTest, FullToneBufferTracesEachRunOfDrops)
{
    auto line = std::make_unique<LINE_STRUCT>();
    std::memset(line.get(), 0, sizeof(LINE_STRUCT));
    const char digits[] = "0123456789*#ABCD";
    for (int i = 0; i < 49; ++i)
        append_tonebuf(line.get(), uint8_t(digits[i % 16]));
    EXPECT_EQ(errors_with("Tone buffer full"), 0);
    append_tonebuf(line.get(), '5');  // the 50th
    EXPECT_EQ(errors_with("Tone buffer full"), 1);
    for (int i = 0; i < 10; ++i)
        append_tonebuf(line.get(), '7');
    EXPECT_EQ(errors_with("Tone buffer full"), 1) << "one trace for the whole run";

    // A get takes the oldest digit; the room is filled, the next drop is a
    // new run.
    EXPECT_EQ(line->Tone_buffer[line->Tone_buffer_out], '0');
    line->Tone_buffer_out = (line->Tone_buffer_out + 1) % TOVK_TONE_BUFFER_SIZE;
    append_tonebuf(line.get(), '9');
    EXPECT_EQ(errors_with("Tone buffer full"), 1);
    append_tonebuf(line.get(), '8');
    EXPECT_EQ(errors_with("Tone buffer full"), 2);

    std::string kept;
    for (int32_t i = line->Tone_buffer_out; i != line->Tone_buffer_in; i = (i + 1) % TOVK_TONE_BUFFER_SIZE)
        kept.push_back(line->Tone_buffer[i]);
    ASSERT_EQ(kept.size(), 49u);
    for (int i = 0; i < 48; ++i)
        EXPECT_EQ(kept[i], digits[(i + 1) % 16]) << i;
    EXPECT_EQ(kept[48], '9');
}

}  // namespace
