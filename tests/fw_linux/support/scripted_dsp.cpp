/*
 * Plays a DSP resource for tests: an interface table logs start, finish and configuration requests
 * and returns results queued beforehand. Those requests meet in answer(), while the test fills the
 * queues and drains the log under the same lock. Install empties both, so it has to come before
 * any scripting. Separately, printed trace can be collected into a string, and DSP events can be
 * posted straight to a facility's message queue.
 */
#include "scripted_dsp.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "hsp_req.h"
#include "oss.h"
#include "sdt.h"

namespace vbtest {
namespace {

struct Script {
    std::mutex lock;
    std::vector<DspCall> calls;
    // Indexed by DspOp, as is defaults, so a further operation needs both arrays enlarged.
    std::deque<int> answers[3];
    int defaults[3] = {0, 0, 0};
    int resourceType = 257;
};
Script &script()
{
    static Script *s = new Script; // never destroyed: board tasks may call at exit
    return *s;
}

// Logs the call, then uses up the oldest queued answer for op, or falls back to the default. With
// {5, 7} queued and a default of 0, three calls return 5, 7 and 0.
int answer(DspOp op, int32_t mode, int32_t urgent, const void *record, size_t size)
{
    Script &s = script();
    std::lock_guard<std::mutex> g(s.lock);
    DspCall c{op, mode, urgent, {}};
    if (record && size)
        c.record.assign(static_cast<const uint8_t *>(record), static_cast<const uint8_t *>(record) + size);
    s.calls.push_back(std::move(c));
    if (!s.answers[op].empty()) {
        int a = s.answers[op].front();
        s.answers[op].pop_front();
        return a;
    }
    return s.defaults[op];
}

int request_answer(DspOp op, void *request)
{
    // A null request fails with 1 before answer() is reached: it is not logged and uses up no
    // queued answer.
    if (!request)
        return 1;
    HspRequest q;
    memcpy(&q, request, sizeof q);
    return answer(op, q.mode, q.urgent, request, sizeof q);
}

int s_reset(void *, int, int) { return 0; }
int s_start(void *, void *request) { return request_answer(DSP_START, request); }
int s_finish(void *, void *request) { return request_answer(DSP_FINISH, request); }
int s_data(void *, int, GniDataBuffer *) { return 0; }
int s_config(void *, int code, void *data)
{
    // The resource type query is answered apart from the script, so it neither shows in the log
    // nor shifts the queued answers.
    if (code == 15) {
        Script &s = script();
        std::lock_guard<std::mutex> g(s.lock);
        return s.resourceType;
    }
    // Configuration 7 (the call-progress programming requests) carries a
    // request record: kept, with its urgent word.
    if (code == 7 && data) {
        HspRequest q;
        memcpy(&q, data, sizeof q);
        return answer(DSP_CONFIG, code, q.urgent, data, sizeof q);
    }
    // Other codes, and 7 without data, are logged by code alone. They draw on the same DSP_CONFIG
    // queue as 7, so queued answers must follow the order of all these calls.
    return answer(DSP_CONFIG, code, 0, nullptr, 0);
}
int s_ctrl(void *, int, void *) { return 0; }

// No entry looks at its first argument, so whatever resources use this table share one log and one
// set of answers.
const GniInterface kScripted = {s_reset, s_start, s_finish, s_data, s_data, s_config, s_ctrl, s_ctrl};

std::mutex g_traceLock;
std::string *g_trace = nullptr;
VtPrintFn g_savedPrint = nullptr;

int capture_print(const char *fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 511 characters is cut from the capture, but n still counts the full length.
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(g_traceLock);
    if (g_trace)
        g_trace->append(line);
    return n;
}

} // namespace

void ScriptedDsp::Install()
{
    Script &s = script();
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.calls.clear();
        for (auto &a : s.answers)
            a.clear();
        for (int &d : s.defaults)
            d = 0;
        s.resourceType = 257;
    }
    // Called with the lock released, since the table's own functions take it and it is not
    // recursive.
    GNI_SetInterface(0, &kScripted);
}

const GniInterface *ScriptedDsp::Interface() { return &kScripted; }

void ScriptedDsp::Answer(DspOp op, std::vector<int> answers)
{
    Script &s = script();
    std::lock_guard<std::mutex> g(s.lock);
    for (int a : answers)
        s.answers[op].push_back(a);
}

void ScriptedDsp::SetDefault(DspOp op, int a)
{
    Script &s = script();
    std::lock_guard<std::mutex> g(s.lock);
    s.defaults[op] = a;
}

void ScriptedDsp::SetResourceType(int type)
{
    Script &s = script();
    std::lock_guard<std::mutex> g(s.lock);
    s.resourceType = type;
}

std::vector<DspCall> ScriptedDsp::Take()
{
    Script &s = script();
    std::lock_guard<std::mutex> g(s.lock);
    std::vector<DspCall> v;
    v.swap(s.calls);
    return v;
}

size_t ScriptedDsp::Pending()
{
    Script &s = script();
    std::lock_guard<std::mutex> g(s.lock);
    return s.calls.size();
}

std::vector<int> ScriptedDsp::TakeCodes()
{
    std::vector<int> codes;
    // Take empties the whole log, so configuration calls are discarded here too, along with the
    // records.
    for (const DspCall &c : Take())
        if (c.op != DSP_CONFIG)
            codes.push_back(c.mode);
    return codes;
}

TraceCapture::TraceCapture()
{
    std::lock_guard<std::mutex> g(g_traceLock);
    if (!g_trace)
        g_trace = new std::string;
    g_trace->clear();
    // Captures must not overlap: a second one would save capture_print as the printer to restore.
    g_savedPrint = vt_print;
    vt_print = capture_print;
}

TraceCapture::~TraceCapture()
{
    vt_print = g_savedPrint;
}

std::string TraceCapture::Text() const
{
    std::lock_guard<std::mutex> g(g_traceLock);
    return g_trace ? *g_trace : std::string();
}

void TraceCapture::Clear()
{
    std::lock_guard<std::mutex> g(g_traceLock);
    if (g_trace)
        g_trace->clear();
}

int SendDspEvent(int facility, int channel, int code, const std::vector<uint16_t> &words, int lengthWord)
{
    if (facility < 0 || facility >= 16 || !facMsgQId[facility])
        return OSS_BADQUEUE;
    ZQ_MSG m;
    memset(&m, 0, sizeof m);
    m.source = ZQ_SRC_DSP_EVENT;
    // A lengthWord of 0 or more replaces the real count, letting a test announce a length that
    // differs from the words sent.
    uint16_t head[3] = {uint16_t(channel), uint16_t(code), uint16_t(lengthWord >= 0 ? lengthWord : int(words.size()))};
    memcpy(m.body, head, sizeof head);
    // The words follow the 6-byte head, so 49 of them fill body bytes 6 to 103; later ones are
    // dropped.
    size_t n = words.size() < 49 ? words.size() : 49;
    if (n)
        memcpy(m.body + 6, words.data(), n * 2);
    return OSS_SendMessage(facMsgQId[facility], &m, sizeof m, 0);
}

} // namespace vbtest
