/* Calls of the library: the call-leg callbacks that drive a channel from
 * the SIP side, the call commands that drive it from the host's side, and
 * the events they queue. Call-leg operations run on one thread at a
 * time: the stack thread, or the host's thread that gives a command while
 * the stack thread sleeps; a command given while the stack thread is at
 * work is handed to it and waited for. */
#ifndef CIPI_CALL_H
#define CIPI_CALL_H

#include <chrono>
#include <functional>

#include "cipi_api.h"

struct CipiChannel;
namespace qs {
class Stack;
}

#include <functional>

/* CipiRunOnStack with the commands' wait of ten seconds. */
int CipiRunOnStackThread(std::function<int()> fn);

/* Installs the call-leg callbacks in a constructed stack (stack thread). */
void CipiCallInstall(qs::Stack* stack);
/* A call command on a channel; created: the channel was made for it. */
int CipiCallCommand(CipiChannel* c, CIPI_cmd* cmd, bool created);
/* Whether the command is a call command served here. */
bool CipiCallIsCommand(int32_t code);
/* Runs fn on the stack thread (at once when called there, or within a
 * command that runs on the host's thread while the stack thread sleeps) and waits for
 * its result. A stack that does not come round within the wait (it is
 * stopping) gives 1, and fn is then dropped unrun, so the caller may free
 * what fn names as soon as it has its answer; an fn already running is
 * waited for. */
int CipiRunOnStack(std::function<int()> fn, std::chrono::milliseconds wait);

/* Reads one Diversion header value (RFC 5806) into the alerting payload:
 * the first header gives the first redirecting party, later ones the last;
 * "counter=" values add up, saturating at 2^32 - 1. */
void CipiParseDiversionHeader(CIPI_alerting* a, const char* value);

/* Reads the sip.fax feature tag (RFC 6913) of one Accept-Contact value
 * into the preference: 1 t38, 2 passthrough when "require" follows, else
 * 0; -1 with result 10 for another value; 6 when the value names no
 * quoted sip.fax tag. */
int CipiParseAcceptContactHeader(CIPI_alerting* a, const char* value);

/* Builds the header list of a received message into the list record:
 * the entries that fit, with a count that matches them; 1 when not all
 * fitted. The Call-ID goes into call_id (256 bytes) when given. */
namespace qs {
class Message;
}
int CipiChannelExtractSIPHeaders(const qs::Message& m, CIPI_sip_header_list* list, char* call_id);
/* Re-bases a header list copied out of the queue so that its pointers
 * point into the copy; pointers that would leave it end the list. */
void CipiHeaderListRebase(CIPI_sip_header_list* list);

#endif
