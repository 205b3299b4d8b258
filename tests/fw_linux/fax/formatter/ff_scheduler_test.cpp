// The chain runner with scripted coders: each stage answers the statuses
// of its script, a source stage puts a page buffer on its output for each
// line; the log of calls shows the order the scheduler runs the stages in.
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "ff_channel.h"

namespace {

// What one stage does when it is called. The id is its slot number and goes into the shared log;
// at counts the calls made so far.
struct Script {
    int id;
    std::vector<uint32_t> statuses; // the last one repeats
    size_t at = 0;
    bool produces = false; // a page buffer on its output for each line
    std::vector<int> *log = nullptr;
};

// A stage's state block holds nothing but a pointer to its Script. It is copied out with memcpy
// because the block is raw storage, not a Script pointer object.
Script *scriptOf(void *state)
{
    Script *s;
    memcpy(&s, state, sizeof s);
    return s;
}

// Nothing is set up here, because build() stores the script pointer after the stage has been set.
void scriptedInit(void *, uint32_t) {}

void scriptedProcess(void *state, FFCoderBlock *blk)
{
    Script *s = scriptOf(state);
    s->log->push_back(s->id);
    // Once the calls outnumber the entries, the index stays on the last one: {8, 1} answers 8, 1,
    // 1 and so on.
    uint32_t st = s->statuses[s->at < s->statuses.size() ? s->at : s->statuses.size() - 1];
    s->at++;
    // A page buffer is taken only with a status that delivers a line, and only if the output has
    // none yet, so a buffer still in place is not overwritten and lost to the pool.
    if (s->produces && (st == ePixelRequestCompleted || st == eLineRepeated) && !blk->out->buffer)
        blk->out->buffer = FFBufferGet(blk->pool);
    blk->status = st;
}

int g_closes = 0;
void scriptedClose(void *, FFCoderBlock *) { g_closes++; }

const FFCoder kScripted = {scriptedInit, scriptedProcess, scriptedClose};

// The host's side of the callbacks: how many buffers it will still hand out, and what the
// scheduler gave back or reported. SetUp resets it.
struct Host {
    int inputs = 100, outputs = 100;
    int inReleased = 0, outReleased = 0, finals = 0;
    std::vector<uint32_t> status; // coder-status sides
};
Host g_host;

// Hands out the same static buffer each time, cleared first, so it serves one outstanding input at
// a time. The size of 128 counts the sixteen bytes in bits. At zero inputs it answers 0 and leaves
// the stream alone.
int getIn(uint32_t, FFStream *st)
{
    if (g_host.inputs == 0)
        return 0;
    g_host.inputs--;
    static uint8_t d[16];
    static FFBuffer b;
    b = {};
    b.data = d;
    b.size = b.fill = 128;
    st->buffer = &b;
    return 1;
}
int getOut(uint32_t, FFStream *st)
{
    if (g_host.outputs == 0)
        return 0;
    g_host.outputs--;
    static uint8_t d[16];
    static FFBuffer b;
    b = {};
    b.data = d;
    b.size = 128;
    st->buffer = &b;
    return 1;
}
// Clearing the pointer marks the stream as empty, so a released buffer is not taken for a present
// one.
void relIn(uint32_t, void *st)
{
    g_host.inReleased++;
    static_cast<FFStream *>(st)->buffer = nullptr;
}
void relOut(uint32_t, FFStream *st, uint32_t final, uint32_t, uint32_t, uint32_t, const uint16_t *, uint32_t)
{
    g_host.outReleased++;
    g_host.finals += final ? 1 : 0;
    st->buffer = nullptr;
}
void coderStatus(uint32_t, uint32_t, uint32_t side, uint32_t, uint32_t, uint32_t) { g_host.status.push_back(side); }

const FFCallbacks kHostCbs = {getIn, getOut, relIn, relOut, nullptr, nullptr, coderStatus};

class Chain : public ::testing::Test {
  protected:
    // Also called by hand from tests that loop over cases, so it must clear everything a previous
    // case left, including the counters outside the fixture.
    void SetUp() override
    {
        g_host = Host();
        g_closes = 0;
        log.clear();
        delete sched; // a table's cases start afresh in one test
        sched = new FFScheduler();
        FFSchedulerInit(sched, 0, &kHostCbs, 0);
        sched->inputAllowed = 1;
    }
    // The pointer is set to null because tests call this by hand as well; a later SetUp or
    // TearDown then deletes nothing twice.
    void TearDown() override
    {
        delete sched;
        sched = nullptr;
    }

    int freePages() const
    {
        // The bound of 100 ends the walk if the list has been linked into a circle. An intact pool
        // counts 7 when each buffer has been returned.
        int n = 0;
        for (FFBuffer *b = sched->pool; b && n < 100; b = b->next)
            n++;
        return n;
    }

    // Stages by slot: the ring follows `ring`; stage 0 reads the external
    // input, stage 1 writes the external output, each other stage reads
    // the line of the one before it and, like stage 1, gives it back.
    void build(const std::vector<uint32_t> &ring, std::vector<Script> &scripts)
    {
        // For the ring {0, 4, 1}, stage 0 writes streams[0], stage 4 reads that and writes
        // streams[1], and stage 1 reads streams[1]. Slot 0 has to come first, since any other
        // first slot would index streams[-1].
        for (size_t i = 0; i < ring.size(); i++) {
            uint32_t slot = ring[i], next = ring[(i + 1) % ring.size()];
            FFStream *in = slot == 0 ? &sched->extIn : &sched->streams[i - 1];
            FFStream *out = slot == 1 ? &sched->extOut : &sched->streams[i];
            FFSchedulerSetStage(sched, slot, &kScripted, in, out, slot != 0, 0, next, 0);
            scripts[i].id = int(slot);
            scripts[i].log = &log;
            scripts[i].produces = slot != 1;
            // The stage keeps the address of the vector's element, so the vector must outlive the
            // run and must not grow after build(). Changing an element's statuses afterwards is
            // fine.
            Script *p = &scripts[i];
            memcpy(sched->stages[slot].state, &p, sizeof p);
        }
        sched->first = sched->current = ring[0];
    }

    FFScheduler *sched = nullptr;
    std::vector<int> log;
};

TEST_F(Chain, SectionLimitEndsTheRunAtItsLine)
{
    std::vector<Script> sc(2);
    sc[0].statuses = {1};
    sc[1].statuses = {1};
    build({0, 1}, sc);
    // A limit of 5 stops the chain after five rounds of source and output stage, although the
    // source's script would go on.
    EXPECT_EQ(FFSchedulerProcess(sched, 0, 0, 5), FF_SCHED_SECTION_DONE);
    EXPECT_EQ(log, (std::vector<int>{0, 1, 0, 1, 0, 1, 0, 1, 0, 1}));
    EXPECT_EQ(sched->secAccepted, 5u);
    EXPECT_EQ(sched->pageProduced, 5u);
    EXPECT_EQ(freePages(), 7);
}

TEST_F(Chain, WithoutALimitTheChainRunsUntilItsInputIsUsed)
{
    std::vector<Script> sc(2);
    sc[0].statuses = {1, 1, 1, eOutofInputData, 1};
    sc[1].statuses = {1};
    build({0, 1}, sc);
    EXPECT_EQ(FFSchedulerProcess(sched, 0, 0, 0), FF_SCHED_YIELD);
    // The source's fourth call finds its input used up and delivers no line, so the output stage
    // does not run a fourth time.
    EXPECT_EQ(log, (std::vector<int>{0, 1, 0, 1, 0, 1, 0}));
    EXPECT_EQ(g_host.inReleased, 1);
    EXPECT_EQ(sched->needInput, 1);
    // No more input: the next run waits for it.
    g_host.inputs = 0;
    EXPECT_EQ(FFSchedulerProcess(sched, 0, 0, 0), FF_SCHED_NO_INPUT);
}

TEST_F(Chain, RepeatedLinesComeBeforeTheSourceRunsAgain)
{
    std::vector<Script> sc(3);
    sc[0].statuses = {1};
    // Two repeats and a completion make three output lines from one source line. The source is
    // called once, and pageProduced is 1 although the section has three lines.
    sc[1].statuses = {eLineRepeated, eLineRepeated, 1};
    sc[2].statuses = {1};
    build({0, 4, 1}, sc);
    EXPECT_EQ(FFSchedulerProcess(sched, 0, 0, 3), FF_SCHED_SECTION_DONE);
    EXPECT_EQ(log, (std::vector<int>{0, 4, 1, 4, 1, 4, 1}));
    EXPECT_EQ(sched->pageProduced, 1u);
    EXPECT_EQ(freePages(), 7);
}

TEST_F(Chain, APendingCopyAtTheLimitWaitsForTheNextSection)
{
    std::vector<Script> sc(3);
    sc[0].statuses = {1};
    sc[1].statuses = {eLineRepeated, eLineRepeated, 1};
    sc[2].statuses = {1};
    build({0, 4, 1}, sc);
    // The limit of 2 is reached while stage 4 still owes a copy. The scheduler notes that and the
    // stage's slot, so the copy is not lost between sections.
    EXPECT_EQ(FFSchedulerProcess(sched, 0, 0, 2), FF_SCHED_SECTION_DONE);
    EXPECT_EQ(log, (std::vector<int>{0, 4, 1, 4, 1}));
    EXPECT_EQ(sched->replicaPending, 1);
    EXPECT_EQ(sched->replicaStage, 4u);
}

TEST_F(Chain, ADroppedInputLineGoesBackToTheFirstStage)
{
    std::vector<Script> sc(3);
    sc[0].statuses = {1};
    sc[1].statuses = {eInputLineDropped, 1};
    sc[2].statuses = {1};
    build({0, 4, 1}, sc);
    EXPECT_EQ(FFSchedulerProcess(sched, 0, 0, 1), FF_SCHED_SECTION_DONE);
    // The dropped line never reaches stage 1: the source runs again, and only the second line
    // counts towards the limit of 1.
    EXPECT_EQ(log, (std::vector<int>{0, 4, 0, 4, 1}));
    EXPECT_EQ(freePages(), 7);
}

TEST_F(Chain, AFullOutputBufferEndsTheRunOnlyWhenTransmitting)
{
    // Mode 1 is the transmitting case. The same script runs in both modes, and each must give the
    // full buffer back once.
    for (uint32_t mode : {0u, 1u}) {
        SetUp();
        sched->mode = mode;
        std::vector<Script> sc(2);
        sc[0].statuses = {1};
        sc[1].statuses = {eOutofOutputSpace, 1};
        build({0, 1}, sc);
        int r = FFSchedulerProcess(sched, 0, 0, 1);
        EXPECT_EQ(g_host.outReleased, 1) << mode;
        if (mode == 1) {
            EXPECT_EQ(r, FF_SCHED_YIELD);
            EXPECT_EQ(log, (std::vector<int>{0, 1}));
        } else {
            EXPECT_EQ(r, FF_SCHED_SECTION_DONE);
            // Stage 1 is called twice in a row without the source in between, so the line it had
            // not finished is still there for the new buffer.
            EXPECT_EQ(log, (std::vector<int>{0, 1, 1})) << "the same stage again, with a new buffer";
        }
        TearDown();
    }
    SetUp();
}

TEST_F(Chain, AbortSectionDoneAndFlush)
{
    struct Case {
        uint32_t status;
        int flush, final;
        int result;
    } cases[] = {
        {eChainAbort, 0, 0, FF_SCHED_ABORTED},
        {eSectionDone, 0, 0, FF_SCHED_SECTION_DONE},
        {eOutofInputData, 1, 0, FF_SCHED_FLUSHED},
    };
    for (const Case &c : cases) {
        SetUp();
        std::vector<Script> sc(3);
        // The source delivers one line before it answers with the status under test, so that the
        // chain has already passed a line through when it stops.
        sc[0].statuses = {1, c.status};
        sc[1].statuses = {1};
        sc[2].statuses = {1};
        build({0, 4, 1}, sc);
        if (c.flush) {
            // The flush sets the source's end of input: its used-up input
            // closes the other stages.
            sc[0].statuses = {c.status};
        }
        EXPECT_EQ(FFSchedulerProcess(sched, c.flush, c.final, 0), c.result) << c.status;
        if (c.status == eSectionDone) {
            // A finished section has to mark the end of input on all three stages, not just on the
            // one that reported it.
            for (uint32_t slot : {0u, 1u, 4u})
                EXPECT_EQ(sched->stages[slot].blk.endOfInput, 1) << slot;
        }
        if (c.flush) {
            // The two closes are those of stages 4 and 1; the source is not closed. The only
            // status reported is for side 0, the input.
            EXPECT_EQ(g_closes, 2);
            EXPECT_EQ(g_host.status, (std::vector<uint32_t>{0}));
        }
        EXPECT_EQ(freePages(), 7) << c.status;
        TearDown();
    }
    SetUp();
}

TEST_F(Chain, TheFinalRunEndsThePage)
{
    std::vector<Script> sc(2);
    sc[0].statuses = {1, 1, eOutofInputData};
    sc[1].statuses = {1};
    build({0, 1}, sc);
    EXPECT_EQ(FFSchedulerProcess(sched, 0, 1, 0), FF_SCHED_PAGE_DONE);
    // The third call of the source finds no more input. The output stage still runs once more
    // after it, which ends the page and releases the output buffer as final.
    EXPECT_EQ(log, (std::vector<int>{0, 1, 0, 1, 0, 1}));
    EXPECT_EQ(g_host.finals, 1);
    // The input side reports before the output side, and both then ask for new buffers, ready for
    // another page.
    EXPECT_EQ(g_host.status, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(sched->needInput, 1);
    EXPECT_EQ(sched->needOutput, 1);
    EXPECT_EQ(freePages(), 7);
}

} // namespace
