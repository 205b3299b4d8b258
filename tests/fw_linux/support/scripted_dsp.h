// A scripted media resource behind the DSP entry of the media interface
// list, for the media facilities' tests: it records every Start, Finish and
// Config request with a copy of its record and answers from a script (a
// queue of answers per operation, then a default), so a test can make the
// DSP busy (0xEEEE), refuse a request or claim to be the T.38 resource
// (512 to configuration query 15). Also a capture of the board's trace
// print hook, and DSP events sent to a facility's queue as the DSP sends
// them (with the length word the DSP writes).
#ifndef SCRIPTED_DSP_H
#define SCRIPTED_DSP_H

#include <cstdint>
#include <string>
#include <vector>

#include "gni.h"

namespace vbtest {

enum DspOp { DSP_START = 0, DSP_FINISH = 1, DSP_CONFIG = 2 };

struct DspCall {
    DspOp op;
    int32_t mode;   // the request's code (Config: the configuration code)
    int32_t urgent; // the request's second word
    std::vector<uint8_t> record; // the request record as passed (72 bytes for Start, Finish and Config 7)
};

class ScriptedDsp {
public:
    // Puts the scripted interface in the DSP entry and forgets earlier calls
    // and answers: Start and Finish answer 0, query 15 answers 257.
    static void Install();
    static const GniInterface *Interface();
    // The answer of the next calls of an operation, in order; then the default.
    static void Answer(DspOp op, std::vector<int> answers);
    static void SetDefault(DspOp op, int answer);
    // The answer to configuration query 15 (257 software DSP, 512 T.38).
    static void SetResourceType(int type);
    // The calls since the last Take (Config 15 queries are not recorded).
    static std::vector<DspCall> Take();
    // How many calls wait to be taken (Config 15 queries are not recorded).
    static size_t Pending();
    // The request codes of Take's Start and Finish calls, in order.
    static std::vector<int> TakeCodes();
};

// Replaces the board's trace print hook with one that keeps the lines.
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    std::string Text() const;
    void Clear();
};

// A DSP event of source 0 to a facility's queue: channel, code, the length
// word (the count of data words unless given), the data words. 0 or the
// send status.
int SendDspEvent(int facility, int channel, int code, const std::vector<uint16_t> &words, int lengthWord = -1);

} // namespace vbtest

#endif
