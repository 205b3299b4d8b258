// The UDPTL transport's pools and traces. Three pools shared by every
// channel, made once at start-up: received-datagram records, IFP nodes and
// error-recovery buffers, each an fvlist whose nodes point at records in one
// block; a record learns its node when taken, so the blocks are not written
// at start-up and stay unmapped until used. A trace collects short items of
// one operation on a 240-character line and writes the line to its sink (the
// fax engine's debug text to the host) by the trace flags.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "fvlist.h"
#include "fwutil.h"
#include "oss.h"
#include "udptl.h"
#include "vb_start.h"

namespace {

FvNode *tl_ibifp_pool = nullptr;
FvNode *tl_node_data_pool = nullptr;
FvNode *tl_err_rcvry_pool = nullptr;
bool g_pools = false;
OSS_CritRegion UDPTL_ULock = 0;

// Nodes in one block after count records of the given size; the records
// are left untouched.
template <typename Record>
FvNode *make_pool(uint32_t count, const char *failure)
{
    size_t records = size_t(count) * sizeof(Record);
    uint8_t *block = static_cast<uint8_t *>(malloc(records + fvlist_block_size(count, 0)));
    if (!block) {
        crash(failure);
        return nullptr;
    }
    FvNode *list = fvlist_init(block + records, count, 0);
    Record *r = reinterpret_cast<Record *>(block);
    for (FvNode *n = list; n; n = n->next)
        n->data = r++;
    return list;
}

} // namespace

extern "C" {

void tl_init(void) { tl_init_channels(VB_ActiveChannels()); }

void tl_init_channels(int channels)
{
    if (!UDPTL_ULock)
        OSS_CreateCriticalRegion(&UDPTL_ULock);
    if (g_pools || channels <= 0)
        return; // built once per process; the records outlive a board stop
    uint32_t n = uint32_t(channels);
    tl_ibifp_pool = make_pool<InboundIfp>(1024 * n, "no space for tl-init - ibifp pool\n");
    tl_node_data_pool = make_pool<IfpNode>(4 * n, "no space for tl-init: node-data-pool\n");
    // A transport keeps depth + 1 encoded IFPs between sends and takes one
    // more for the IFP it encodes before trimming: at the deepest accepted
    // depth every channel sending at once needs UDPTL_MAX_DEPTH + 2.
    tl_err_rcvry_pool = make_pool<ErrRecoveryBuffer>(UDPTL_ERR_BUFFERS_PER_CHANNEL * n,
                                                     "no space for tl-init: error-recovery-pool\n");
    g_pools = true;
}

void udptlLock(void)
{
    if (UDPTL_ULock)
        OSS_EnterCriticalRegion(&UDPTL_ULock);
}

void udptlUnLock(void)
{
    if (UDPTL_ULock)
        OSS_LeaveCriticalRegion(&UDPTL_ULock);
}

IfpNode *tl_node_data_fetch(void)
{
    FvNode *f = fvlist_remove_tail(&tl_node_data_pool);
    if (!f)
        return nullptr;
    IfpNode *n = static_cast<IfpNode *>(fvlist_data(f));
    n->link = f;
    n->ifp = &n->value;
    n->ctx = &n->context;
    n->release = nullptr;
    n->releaseArg = nullptr;
    n->sendFlags = 0;
    memset(&n->value.m, 0, sizeof n->value.m);
    if (rtInitContext(&n->context) != 0) {
        fvlist_insert_tail(&tl_node_data_pool, f);
        return nullptr;
    }
    return n;
}

void tl_node_data_free(IfpNode *node)
{
    if (!node)
        return;
    if (node->release)
        node->release(node->releaseArg);
    node->release = nullptr;
    node->releaseArg = nullptr;
    rtFreeContext(&node->context);
    fvlist_insert_tail(&tl_node_data_pool, node->link);
}

ErrRecoveryBuffer *tl_err_rcvry_fetch(void)
{
    FvNode *f = fvlist_remove_tail(&tl_err_rcvry_pool);
    if (!f)
        return nullptr;
    ErrRecoveryBuffer *b = static_cast<ErrRecoveryBuffer *>(fvlist_data(f));
    b->link = f;
    b->length = 0;
    b->inUse = 0;
    return b;
}

void tl_err_rcvry_free(ErrRecoveryBuffer *buffer)
{
    if (buffer)
        fvlist_insert_tail(&tl_err_rcvry_pool, buffer->link);
}

InboundIfp *tl_ibifp_fetch(void)
{
    FvNode *f = fvlist_remove_head(&tl_ibifp_pool);
    if (!f)
        return nullptr;
    InboundIfp *r = static_cast<InboundIfp *>(fvlist_data(f));
    memset(r, 0, sizeof *r);
    r->link = f;
    return r;
}

void tl_ibifp_free(InboundIfp *record)
{
    if (!record)
        return;
    if (record->release && record->datagram)
        record->release(record->datagram);
    record->datagram = nullptr;
    record->release = nullptr;
    rtFreeContext(&record->ctx);
    // Back to the head it was taken from: the next datagram reuses this hot
    // record rather than the coldest of the pool's 1024 per channel.
    fvlist_insert_head(&tl_ibifp_pool, record->link);
}

int tl_ibifp_sort(FvNode *a, FvNode *b)
{
    uint16_t sa = static_cast<InboundIfp *>(fvlist_data(a))->seq, sb = static_cast<InboundIfp *>(fvlist_data(b))->seq;
    if (sa == sb)
        return 0;
    return udptl_seq_before(sa, sb) ? 1 : -1;
}

void tl_ibifp_node_free(FvNode *node)
{
    if (node)
        tl_ibifp_free(static_cast<InboundIfp *>(fvlist_data(node)));
}

void tl_ifp_clear(UdptlReleaseFn release, void *argument, FvNode *record)
{
    if (release)
        release(argument);
    tl_ibifp_node_free(record);
}

uint32_t tl_node_data_free_count(void) { return fvlist_len(tl_node_data_pool); }
uint32_t tl_err_rcvry_free_count(void) { return fvlist_len(tl_err_rcvry_pool); }
uint32_t tl_ibifp_free_count(void) { return fvlist_len(tl_ibifp_pool); }

// ---- traces ---------------------------------------------------------------------

void tl_log_init(UdptlTrace *trace, UdptlTraceSink sink, int argument)
{
    trace->flags = 1;
    trace->line[0] = 0;
    trace->previous[0] = 0;
    trace->position = 0;
    trace->sink = sink;
    trace->argument = argument;
    trace->heldCount = 0;
    trace->heldTextUsed = 0;
    trace->formatted = 0;
}

void tl_log_flush(UdptlTrace *trace)
{
    uint32_t n = trace->heldCount;
    if (n == 0)
        return;
    trace->heldCount = 0; // the items' own adds below find nothing held
    for (uint32_t i = 0; i < n; i++)
        trace->held[i].render(trace, &trace->held[i]);
    trace->heldTextUsed = 0;
}

void tl_log_discard(UdptlTrace *trace)
{
    trace->heldCount = 0;
    trace->heldTextUsed = 0;
    trace->position = 0;
    trace->line[0] = 0;
}

void tl_log_add(UdptlTrace *trace, const char *fmt, ...)
{
    constexpr uint32_t kFull = UDPTL_TRACE_LINE - 1;
    tl_log_flush(trace); // items held before this one come first
    if (trace->position >= kFull) {
        memcpy(trace->line + kFull - 4, "OVFL", 4);
        return;
    }
    trace->formatted++;
    char item[244];
    va_list ap;
    va_start(ap, fmt);
    vksnprintf(item, sizeof item, fmt, ap);
    va_end(ap);
    size_t n = strlen(item);
    if (trace->position + n > kFull) {
        memcpy(trace->line + trace->position, item, kFull - trace->position);
        trace->position = kFull;
        trace->line[kFull] = 0;
        memcpy(trace->line + kFull - 4, "OVFL", 4);
        return;
    }
    memcpy(trace->line + trace->position, item, n + 1);
    trace->position += uint32_t(n);
}

void tl_log_out(UdptlTrace *trace)
{
    tl_log_flush(trace);
    trace->line[trace->position] = 0;
    if (trace->sink && strcmp(trace->line, trace->previous) != 0) {
        trace->sink(trace->argument, "%s\n", trace->line);
        memcpy(trace->previous, trace->line, UDPTL_TRACE_LINE);
    }
    trace->position = 0;
    trace->line[0] = 0;
}

} // extern "C"
