// The formatter's per-channel queues and the LDI_ layer.
#include <gtest/gtest.h>

#include "ff_queues.h"

namespace {

// Each field is derived from value, so an entry read back shows which call queued it: value 5
// gives callerValue 5, bits 40 and owner 1005.
FFDataDesc desc(uint32_t device, uint32_t value)
{
    FFDataDesc d = {};
    d.device = device;
    d.callerValue = value;
    d.bits = value * 8;
    d.owner = value + 1000;
    d.freeOnReset = 1;
    return d;
}

class LdiQueues : public ::testing::Test {
  protected:
    // The queues are initialised again before each test, so entries left by one test cannot reach
    // the next. A failed assertion here also keeps the test body from running.
    void SetUp() override { ASSERT_EQ(_ldiInitQueues(), 0); }
    // The wake-up registration can hold the address of a test's local flag, so it is cleared
    // before a later test adds to a queue.
    void TearDown() override { _ldiSetWakeup(nullptr, nullptr); }
};

TEST_F(LdiQueues, RingsRefuseTheEntryBeyondTheirUsableSlots)
{
    // The lambdas capture nothing and so convert to plain function pointers, which lets one loop
    // drive three different calls. Each copies its value into a fresh descriptor or request, and
    // usable is the number of adds that must succeed.
    struct Case {
        const char *queue;
        int usable;
        int (*add)(uint32_t device, uint32_t value);
        int which;
    } cases[] = {
        {"input", 15, [](uint32_t d, uint32_t v) { FFDataDesc x = desc(d, v); return LDI_SendData(&x); }, LDI_INPUT_Q},
        {"output", 15, [](uint32_t d, uint32_t v) { FFDataDesc x = desc(d, v); return LDI_ReceiveData(&x); },
         LDI_OUTPUT_Q},
        {"priority", 12,
         [](uint32_t d, uint32_t v) {
             // The value travels in the first command word and the other words are zero, which is
             // why the priority queue is checked through words[0] below.
             uint16_t w[LDI_CMD_WORDS] = {uint16_t(v)};
             LdiCmdRequest r = {d, w, LDI_CMD_WORDS, LDI_COMMAND};
             return LDI_SendCmdAsync(&r);
         },
         LDI_PRIORITY_Q},
    };
    // The LDI_ calls take a device number and the _ldi calls take the channel, which is the device
    // less LDI_DEVICE_BASE.
    const uint32_t channel = 7, device = LDI_DEVICE_BASE + channel;
    for (const Case &c : cases) {
        EXPECT_EQ(_ldiCheckQEmpty(channel, c.which), 1) << c.queue;
        for (int i = 0; i < c.usable; i++)
            EXPECT_EQ(c.add(device, uint32_t(i)), 1) << c.queue << " " << i;
        EXPECT_EQ(_ldiCheckQFull(channel, c.which), 1) << c.queue;
        EXPECT_EQ(c.add(device, 99), 0) << c.queue << ": the entry beyond the usable slots";
        // Oldest first; looking leaves the entry, removing takes it.
        for (int i = 0; i < c.usable; i++) {
            LdiEntry e;
            ASSERT_NE(_ldiWorkFromQ(channel, c.which, &e), LDI_EMPTY);
            LdiEntry again;
            // No removal happens between the two looks, so on the data queues both must give the
            // same callerValue.
            _ldiWorkFromQ(channel, c.which, &again);
            if (c.which == LDI_PRIORITY_Q) {
                EXPECT_EQ(e.words[0], i) << c.queue;
            } else {
                EXPECT_EQ(e.callerValue, uint32_t(i)) << c.queue;
                EXPECT_EQ(e.owner, uintptr_t(i + 1000));
                EXPECT_EQ(again.callerValue, e.callerValue);
            }
            EXPECT_EQ(_ldiRemoveFromQ(channel, c.which), 1);
        }
        // After as many removals as successful adds the queue must be empty again, which also
        // shows that the refused entry 99 was not stored. With nothing queued, a null entry
        // pointer is accepted.
        EXPECT_EQ(_ldiWorkFromQ(channel, c.which, nullptr), LDI_EMPTY) << c.queue;
        EXPECT_EQ(_ldiRemoveFromQ(channel, c.which), 0);
        // Another channel's queues were never touched.
        EXPECT_EQ(_ldiCheckQEmpty(channel + 1, c.which), 1);
    }
}

TEST_F(LdiQueues, CommandsAndDataKeepTheirOrderOnTheInputQueue)
{
    const uint32_t device = LDI_DEVICE_BASE + 2;
    FFDataDesc d = desc(device, 5);
    uint16_t fmt[LDI_CMD_WORDS] = {2, 0, 1, 0, 3};
    LdiCmdRequest r = {device, fmt, LDI_CMD_WORDS, LDI_COMMAND};
    EXPECT_EQ(LDI_SendCmd(&r), 1);
    EXPECT_EQ(LDI_SendData(&d), 1);
    // The end of stream goes onto the same input queue, behind the data, as a command of two words
    // whose first word is 1. The last look below finds it there.
    EXPECT_EQ(LDI_EndStream(device), 1);
    LdiEntry e;
    EXPECT_EQ(_ldiWorkFromQ(2, LDI_INPUT_Q, &e), LDI_COMMAND);
    EXPECT_EQ(e.wordCount, LDI_CMD_WORDS);
    EXPECT_EQ(e.words[4], 3);
    _ldiRemoveFromQ(2, LDI_INPUT_Q);
    EXPECT_EQ(_ldiWorkFromQ(2, LDI_INPUT_Q, &e), LDI_DATA);
    // desc() gives eight bits per unit of value, so 5 becomes 40.
    EXPECT_EQ(e.bits, 40u);
    EXPECT_EQ(e.freeOnReset, 1);
    _ldiRemoveFromQ(2, LDI_INPUT_Q);
    EXPECT_EQ(_ldiWorkFromQ(2, LDI_INPUT_Q, &e), LDI_COMMAND);
    EXPECT_EQ(e.wordCount, 2);
    EXPECT_EQ(e.words[0], 1);
    // The end-of-stream command has been looked at but not removed, so the queue asked for with 1
    // still holds an entry, while the one asked for with 0 was never used.
    EXPECT_EQ(LDI_CheckQEmpty(device, 1), 0);
    EXPECT_EQ(LDI_CheckQEmpty(device, 0), 1);
}

TEST_F(LdiQueues, NonFormatterDevicesAreRefused)
{
    const uint32_t bad = 0x20000;
    FFDataDesc d = desc(bad, 1);
    uint16_t w[2] = {1, 0};
    LdiCmdRequest r = {bad, w, 2, LDI_COMMAND};
    // The last row expects the LDI_SendCmd text from LDI_EndStream, because ending a stream
    // reports a refused device under that name.
    struct Case {
        const char *text;
        int (*call)(const FFDataDesc &, const LdiCmdRequest &);
    } cases[] = {
        {"LDI_CheckQEmpty call to non-formatter device", [](const FFDataDesc &x, const LdiCmdRequest &) { return LDI_CheckQEmpty(x.device, 1); }},
        {"LDI_CheckQFull call to non-formatter device", [](const FFDataDesc &x, const LdiCmdRequest &) { return LDI_CheckQFull(x.device, 1); }},
        {"LDI_ReceiveData call to non-formatter device", [](const FFDataDesc &x, const LdiCmdRequest &) { return LDI_ReceiveData(&x); }},
        {"LDI_SendData call to non-formatter device", [](const FFDataDesc &x, const LdiCmdRequest &) { return LDI_SendData(&x); }},
        {"LDI_SendCmd call to non-formatter device", [](const FFDataDesc &, const LdiCmdRequest &q) { return LDI_SendCmd(&q); }},
        {"LDI_SendCmdAsync call to non-formatter device", [](const FFDataDesc &, const LdiCmdRequest &q) { return LDI_SendCmdAsync(&q); }},
        {"LDI_SendCmd call to non-formatter device", [](const FFDataDesc &x, const LdiCmdRequest &) { return LDI_EndStream(x.device); }},
    };
    for (const Case &c : cases) {
        // The capture is opened and closed around a single call, so the text found belongs to that
        // call and not to an earlier row.
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.call(d, r), 0) << c.text;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
    }
    // A refusal must do more than return 0: no queue of any channel may have taken the entry.
    for (uint32_t ch = 0; ch < FF_FAX_CHANNELS; ch++)
        for (int q = 0; q < 3; q++)
            ASSERT_EQ(_ldiCheckQEmpty(ch, q), 1);
    // A device whose channel has no queues: nothing queued, no fault.
    FFDataDesc beyond = desc(LDI_DEVICE_BASE + FF_FAX_CHANNELS, 1);
    // Channels count from 0, so LDI_DEVICE_BASE + FF_FAX_CHANNELS is the first device past the
    // last channel.
    EXPECT_EQ(LDI_SendData(&beyond), 0);
}

TEST_F(LdiQueues, AddingWakesTheTaskUnlessItIsWorking)
{
    OSS_Event ev = nullptr;
    ASSERT_EQ(OSS_CreateEvent(&ev, 0, 0xFFFFFFFFu), 0);
    std::atomic<uint8_t> working{0};
    _ldiSetWakeup(ev, &working);
    FFDataDesc d = desc(LDI_DEVICE_BASE + 3, 1);
    EXPECT_EQ(LDI_SendData(&d), 1);
    uint32_t bits = 0;
    // The add must have set bit 0 of the event. This receive also has to take the bit, or the
    // second wait below would succeed at once.
    EXPECT_EQ(OSS_RecEvent(ev, 0, 2000, &bits), 0);
    EXPECT_EQ(bits & 1, 1u);
    working = 1;
    // With the working flag set the entry is still queued, but the event stays quiet, so the short
    // wait has to run out.
    EXPECT_EQ(LDI_SendData(&d), 1);
    bits = 0;
    EXPECT_NE(OSS_RecEvent(ev, 0, 50, &bits), 0);
    // The registration is dropped before the event is destroyed and the local flag goes out of
    // scope, so that no later add can use either.
    _ldiSetWakeup(nullptr, nullptr);
    OSS_DestroyEvent(&ev);
}

} // namespace
