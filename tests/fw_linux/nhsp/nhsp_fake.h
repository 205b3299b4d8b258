// A fake software DSP device unit for the resource's tests: it records the
// commands it is given and consumes one play buffer per outbound frame; and
// the board services the resource needs, without the board's tasks.
#ifndef NHSP_FAKE_H
#define NHSP_FAKE_H

#include <string>
#include <vector>

#include "gni.h"
#include "nhsp.h"
#include "oss.h"
#include "resreg.h"
#include "vbtest_support.h"

namespace nhspfake {

struct FakeUnit {
    void *owner = nullptr;
    HspMoveCmdCb move = nullptr;
    HspGetBuffCb getTx = nullptr, getRx = nullptr;
    HspDoneBuffCb rxFull = nullptr, freeTx = nullptr;
    uint32_t frameMs = 0, codec = 99;
    int setCfgFails = -1; // the set-configuration type that fails
    int issueFails = 0;   // commands to refuse
    std::vector<std::vector<uint16_t>> cmds;
    std::vector<std::string> log; // "cmd", "tx <id>", "rx <id>", "end"
    std::vector<HspFrame> ib;
    int obFrames = 0;
    uint32_t obCode = HSP_OB_SOUND;
    bool holdTx = false;  // keep a play buffer over frames instead of consuming it
    int32_t txHeld = -1, txBits = 0;
    int32_t rxHeld = -1, rxBits = 0;
    int32_t lastTxSize = 99;
    int hdlcLength = 0;
    // When set, the HDLC fetch notes whether another thread finds this
    // lock taken while the fetch runs (1 taken, 0 free).
    OSS_CritRegion lock = 0;
    int lockTakenInHdlc = -1;
};
extern FakeUnit g_units[4];
extern FakeUnit &g_unit;
extern UnitMethods g_methods;

// A data message read out of its packed wire form.
struct Msg {
    int source, channel, owner, bits, direction, endOfStream;
};

// The board's services without its tasks running, on the manual clock.
void base();
// A resource on unit `unit` of the fake, its first poll done.
HspResource *make(uint32_t unit = 0);
// Moves the clock on and runs the poller once.
void poll_after(HspResource *r, uint64_t ms);
OSS_QueueId queue();
std::vector<Msg> drain(OSS_QueueId q);
GniDataBuffer buffer(int id, OSS_QueueId q, uint32_t bits = 640, uint32_t eos = 0);
void expect_child_ok(const vbtest::ChildResult &r);

} // namespace nhspfake

#endif
