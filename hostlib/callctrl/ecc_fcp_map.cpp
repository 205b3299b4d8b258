// Final call-progress codes of call outcomes: of a clearing cause (Q.850
// cause values) and of a call-progress result of the board's detector.
#include <cstddef>
#include <iterator>

#include "ecc_client.h"

namespace {

struct CauseRow {
    unsigned cause;
    int fcp;
};

// Causes with an outcome of their own (Q.850 Table 1).
const CauseRow kCauseRows[] = {
    {1, FCP_SITVACODE},             // unallocated (unassigned) number
    {2, FCP_SITNOCIR},              // no route to specified transit network
    {3, FCP_SITNOCIR},              // no route to destination
    {6, FCP_SITREORD},              // channel unacceptable
    {7, FCP_RING1},                 // call awarded, delivered in an established channel
    {16, FCP_RNGNOANS},             // normal call clearing
    {17, FCP_BUSY1},                // user busy
    {18, FCP_RNGNOANS},             // no user responding
    {19, FCP_RNGNOANS},             // no answer from user (user alerted)
    {21, FCP_SITINTC},              // call rejected
    {22, FCP_SITINTC},              // number changed
    {26, FCP_RNGNOANS},             // non-selected user clearing
    {27, FCP_SITINTC},              // destination out of order
    {28, FCP_SITVACODE},            // invalid number format (address incomplete)
    {29, FCP_SITINTC},              // facility rejected
    {44, FCP_ISDN_CALL_COLLISION},  // requested circuit/channel not available
};

// Every other cause by its Q.850 class, bits 7..5 of the cause octet
// (the three bits above the four lowest of the cause value).
const int kClassFcp[8] = {
    FCP_BUSY1,      // 0: normal event
    FCP_BUSY1,      // 1: normal event
    FCP_SITREORD,   // 2: resource unavailable
    FCP_SITNOCIR,   // 3: service or option not available
    FCP_SITVACODE,  // 4: service or option not implemented
    FCP_SITINTC,    // 5: invalid message
    FCP_SITREORD,   // 6: protocol error
    FCP_SITINTC,    // 7: interworking
};

// Call-progress results 30 (ANSWER) to 52 (QUIET) of the detector.
constexpr int kFirstResult = 30;
const int kResultFcp[] = {
    FCP_ANSWER,             // 30 ANSWER
    FCP_SILENCE,            // 31 SILENCE
    FCP_DIALTON,            // 32 DIALTON
    FCP_RNGNOANS,           // 33 RING1
    FCP_BUSY1,              // 34 BUSY1
    FCP_RNGNOANS,           // 35 RNGNOANS
    FCP_UNKNOWN,            // 36 BUSYNOANS
    FCP_HUMAN,              // 37 HUMAN
    FCP_CNGDETCT,           // 38 CNGDETCT
    FCP_ANSWER_TONE_DETECT, // 39 CED
    FCP_SITINTC,            // 40 SITINTC
    FCP_SITVACODE,          // 41 SITVACODE
    FCP_SITREORD,           // 42 SITREORD
    FCP_SITNOCIR,           // 43 SITNOCIR
    FCP_RNGNOANS,           // 44 RING2
    FCP_BUSY2,              // 45 BUSY2
    FCP_RMTOFFHK,           // 46 RMTOFFHK
    FCP_SPECIALCP,          // 47 SPECIALCP
    FCP_RECALL,             // 48 RECALL
    FCP_CONFIRM,            // 49 CONFIRM
    FCP_PULSE,              // 50 PULSE
    FCP_ROBUSY,             // 51 ROBUSY
    FCP_QUIET,              // 52 QUIET
};
static_assert(std::size(kResultFcp) == 52 - kFirstResult + 1, "one row per result 30..52");

}  // namespace

extern "C" int MapIsdnCauseCodeToFCPval(unsigned cause)
{
    for (const CauseRow &r : kCauseRows)
        if (r.cause == cause)
            return r.fcp;
    return kClassFcp[(cause >> 4) & 7];
}

int MapCPresultToFCPval(int result)
{
    if (result == 0)
        return FCP_QUIET;  // nothing was detected
    if (result < kFirstResult || result >= kFirstResult + static_cast<int>(std::size(kResultFcp)))
        return FCP_UNKNOWN;
    return kResultFcp[result - kFirstResult];
}
