// Arbitrary command records through a software DSP channel's issue-command,
// then one frame each way so that the state the commands left runs. The
// input is the record as it lies in a command node: i32 bundle count, i32
// word count, then up to 64 words.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fwutil.h"
#include "nhspd.h"

namespace {

uint8_t *get_buff(void *, int32_t *bits, int32_t *) { *bits = 0; return nullptr; }
void done_buff(void *, int32_t, int32_t) {}
void move(void *) {}

nhsp::HspChannel *channel()
{
    static nhsp::HspChannel *ch = [] {
        initializeMemoryManager();
        static nhsp::HspChannel c;
        if (nhsp::nHSPd_init(&c, 0) != 0)
            return static_cast<nhsp::HspChannel *>(nullptr);
        nhsp::nHSPd_setChannels(&c, 0, 1);
        static int owner;
        nhsp::HspChannel *u = static_cast<nhsp::HspChannel *>(nhsp::nHSPd_open(0, &owner, move));
        nhsp::nHSPd_regGetTxBuffCb(u, get_buff);
        nhsp::nHSPd_regGetRxBuffCb(u, get_buff);
        nhsp::nHSPd_regRxBuffFullCb(u, done_buff);
        nhsp::nHSPd_regFreeTxBuffCb(u, done_buff);
        return u;
    }();
    return ch;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    nhsp::HspChannel *ch = channel();
    if (!ch)
        return 0;
    nhspdDbgBitMask = 0;
    HspCmdRecord rec;
    memset(&rec, 0, sizeof rec);
    memcpy(&rec, data, size < sizeof rec ? size : sizeof rec);
    // The capture command (common bundle, action 11) would open files in
    // the working directory: it becomes an unsupported action.
    for (int p = 0; p + 3 <= HSP_CMD_WORDS; p += 3 + rec.word[p + 2]) {
        if (rec.word[p] == 3 && rec.word[p + 1] == 11)
            rec.word[p + 1] = 10;
        if (p + 3 + rec.word[p + 2] > HSP_CMD_WORDS)
            break;
    }
    nhsp::nHSPd_issueCmd(ch, &rec);
    static uint8_t line[80];
    HspFrame in = {HSP_IB_PAYLOAD, line, 80};
    nhsp::nHSPd_procIbData(ch, &in);
    static uint8_t out[1024];
    HspFrame ob = {0, out, 0};
    nhsp::nHSPd_procObData(ch, &ob);
    return 0;
}
