// The host modules' name tables: the edge of each range, and the IP
// call-control names against the protocol header's own lists.
#include <gtest/gtest.h>

#include <string>

#include "cipi_api.h"
#include "host_util.h"
#include "tovk_ipcc.h"

namespace {

// Each row pairs a name function with a code on one side of an edge of its range. For call states
// 28 is the last name, while 29 and -1 both fall back to "Inactive", the same text code 0 has. A
// range that grows needs its last row and its fall-back row moved together.
TEST(HostNames, OutOfRangeCodesGetTheTablesText)
{
    // The functions share one signature, so a plain function pointer lets a single loop drive them
    // all.
    struct Case {
        const char *(*fn)(int);
        int code;
        const char *name;
    } cases[] = {
        {GetCallStateName, -1, "Inactive"},
        {GetCallStateName, 0, "Inactive"},
        {GetCallStateName, 1, "WaitForCall"},
        {GetCallStateName, 28, "MediaModifying"},
        {GetCallStateName, 29, "Inactive"},
        {GetCipiErrorName, 0, "Error_CIPI_OK"},
        {GetCipiErrorName, 13, "Error_CIPI_BadSDP"},
        {GetCipiErrorName, 14, "Error_CIPI_Unknown"},
        {GetCipiErrorName, -1, "Error_CIPI_Unknown"},
        {GetCipiMediaTransportName, 0, "CIPI_TRANSPORT_UNKNOWN"},
        {GetCipiMediaTransportName, 2, "CIPI_TRANSPORT_UDPTL"},
        {GetCipiMediaTransportName, 8, "CIPI_TRANSPORT_TCP_RX_ONLY"},
        {GetCipiMediaTransportName, 9, "CIPI_TRANSPORT_UNKNOWN"},
        {GetIpCcRequestName, 0, "UNKNOWN REQUEST"},
        {GetIpCcRequestName, 22, "UNKNOWN REQUEST"},
        {GetIpCcEventName, 0, "UNKNOWN_EVENT"},
        {GetIpCcEventName, 29, "UNKNOWN_EVENT"},
        {GetCipiCommandName, 1, "Command_CIPI_AnswerCall"},
        {GetCipiCommandName, 25, "Command_CIPI_GenerateInboundSrtpKeys"},
        {GetCipiCommandName, 26, "Command_CIPI_GenerateOutboundSrtpKeys"},
        {GetCipiCommandName, 27, "Command_CIPI_NULL"},
        {GetCipiCommandName, 0, "Command_CIPI_NULL"},
        {GetCipiEventName, 1, "Event_CIPI_Active"},
        {GetCipiEventName, 27, "Event_CIPI_OutboundSrtpInitiated"},
        {GetCipiEventName, 28, "Event_CIPI_NULL"},
        {GetToneStateName, 0, "Stopped"},
        {GetToneStateName, 3, "Stopping"},
        {GetToneStateName, 4, "Unknown"},
        {GetToneStateName, -1, "Unknown"},
    };
    // EXPECT_STREQ compares the characters, not the pointers, and a failing row does not stop the
    // rows after it. The message adds only the code; the expected text tells which function the
    // row was for.
    for (const Case &c : cases)
        EXPECT_STREQ(c.fn(c.code), c.name) << c.code;
}

TEST(HostNames, IpCallControlNamesAreTheProtocolsOwn)
{
    int requests = 0, events = 0;
// The preprocessor joins the pieces into one literal, so a list entry named X must come back as
// "IP_CC_X_REQUEST". Each expansion is two statements, which is why the list is expanded straight
// in the test body.
#define CHECK_REQUEST(code, name)                                                                  \
    EXPECT_EQ(std::string(GetIpCcRequestName(code)), std::string("IP_CC_" #name "_REQUEST")); \
    ++requests;
#define CHECK_EVENT(code, name)                                                                \
    EXPECT_EQ(std::string(GetIpCcEventName(code)), std::string("IP_CC_" #name "_EVENT")); \
    ++events;
    TOVK_IPCC_REQUESTS(CHECK_REQUEST)
    TOVK_IPCC_EVENTS(CHECK_EVENT)
#undef CHECK_REQUEST
#undef CHECK_EVENT
    EXPECT_EQ(requests, 21);
    // Without the counts a list that became empty would pass, since no comparison would run. They
    // fit the rows above, where request 22 and event 29 are the first unknown codes.
    EXPECT_EQ(events, 28);
}

}  // namespace
