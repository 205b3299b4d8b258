// Two formatter channels decoding at once on two tasks: each decoder keeps
// everything it reads back (its reference line and that line's changing
// elements) to itself, so both pages come out whole while the two decoders
// run line for line side by side.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ff_harness.h"

using namespace fftest;

namespace {

// Both tasks start each line together; a task that waits longer than the
// bound gives up and the test fails.
class LineGate {
  public:
    bool arrive()
    {
        std::unique_lock<std::mutex> lock(m_);
        uint64_t gen = gen_;
        if (++waiting_ == 2) {
            waiting_ = 0;
            gen_++;
            cv_.notify_all();
            return true;
        }
        return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return gen_ != gen || broken_; }) && !broken_;
    }
    // A task that has finished its page no longer waits for the other.
    void leave()
    {
        std::lock_guard<std::mutex> lock(m_);
        broken_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    uint64_t gen_ = 0;
    int waiting_ = 0;
    bool broken_ = false;
};

// Steps the decoder until it completes a line or ends the page.
void decodeLineByLine(Decoding &d, LineGate &gate)
{
    bool together = true;
    while (!d.done) {
        size_t before = d.lines.size();
        for (int guard = 0; guard < 1000000 && !d.done && d.lines.size() == before; guard++)
            d.step();
        if (together)
            together = gate.arrive();
    }
    gate.leave();
}

TEST(T4DecoderTasks, TwoChannelsDecodingAtOnceGetEachTheirOwnPage)
{
    struct Case {
        uint32_t coding;
        int width;
        size_t chunk;
    } cases[] = {
        {FF_CODING_MMR, 5184, 4096}, {FF_CODING_MR, 5184, 97}, {FF_CODING_MMR, 1728, 4096},
        {FF_CODING_MR, 1728, 61},    {FF_CODING_MMR, 2432, 512},
    };
    // Each case a few times: the tasks meet inside a line at random.
    for (int round = 0; round < 3; round++) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "round " << round);
            SCOPED_TRACE(testing::Message() << "coding " << c.coding << " width " << c.width << " chunk " << c.chunk);
            uint32_t form = c.width > 4864 ? 2 : 1;
            Page pa = makePage(Pattern::Text, c.width, 400, 3);
            Page pb = makePage(Pattern::Diagonals, c.width, 400, 5);
            EncodeOptions eo;
            eo.coding = c.coding;
            eo.form = form;
            EncodeResult ea = encodePage(pa, eo), eb = encodePage(pb, eo);
            Decoding a(ea.data, c.width, c.coding, form, c.chunk), b(eb.data, c.width, c.coding, form, c.chunk);
            LineGate gate;
            std::thread ta([&] { decodeLineByLine(a, gate); });
            std::thread tb([&] { decodeLineByLine(b, gate); });
            ta.join();
            tb.join();
            EXPECT_EQ(a.blk.badLines, 0u);
            EXPECT_EQ(b.blk.badLines, 0u);
            EXPECT_EQ(a.lines.size(), pa.rows.size());
            EXPECT_EQ(b.lines.size(), pb.rows.size());
            EXPECT_TRUE(linesRows(a.lines, c.width) == pa.rows) << "the first page";
            EXPECT_TRUE(linesRows(b.lines, c.width) == pb.rows) << "the second page";
            EXPECT_TRUE(a.pool.guardsIntact() && b.pool.guardsIntact());
        }
    }
}

} // namespace
