/* Printable names of the SIP library's commands and events, one per code
 * from 0, as the library's trace lines and the host modules' traces write
 * them. Shared by both so the two never tell a code by different names. */
#ifndef CIPI_NAMES_H
#define CIPI_NAMES_H

#include "cipi_api.h"

/* Turns a command or event code into its text by plain array indexing, so the position of a string
   is its code: cipi_command_names[4] is the name of MakeCall. The order must follow the enums in
   cipi_api.h, and a code has to be checked against the table's count before it is used as an
   index. Being static, the tables are separate copies in each source file that includes them. A
   string left out at the end would compile and leave a null pointer there. */
static const char* const cipi_command_names[CIPI_CMD_COUNT] = {
    "Command_CIPI_NULL", /* 0 */
    "Command_CIPI_AnswerCall", /* 1 */
    "Command_CIPI_DropCall", /* 2 */
    "Command_CIPI_Hold", /* 3 */
    "Command_CIPI_MakeCall", /* 4 */
    "Command_CIPI_MediaSelectAck", /* 5 */
    "Command_CIPI_Recover", /* 6 */
    "Command_CIPI_Release", /* 7 */
    "Command_CIPI_RenegotiateMedia", /* 8 */
    "Command_CIPI_SendAlerting", /* 9 */
    "Command_CIPI_SendMessage", /* 10 */
    "Command_CIPI_SetMediaStream", /* 11 */
    "Command_CIPI_Transfer", /* 12 */
    "Command_CIPI_SetMediaCapabilities", /* 13 */
    "Command_CIPI_RefuseMediaOffer", /* 14 */
    "Command_CIPI_QuerySelectedMedia", /* 15 */
    "Command_CIPI_QueryConfiguredMedia", /* 16 */
    "Command_CIPI_MakeCallAuthenticated", /* 17 */
    "Command_CIPI_ResetCall", /* 18 */
    "Command_CIPI_DNSLookup", /* 19 */
    "Command_CIPI_RenegotiateMediaAuthenticated", /* 20 */
    "Command_CIPI_SetUserSIPHeaders", /* 21 */
    "Command_CIPI_SendAccepted", /* 22 */
    "Command_CIPI_MediaSelectAckDrop", /* 23 */
    "Command_CIPI_QueryGatewayStatus", /* 24 */
    "Command_CIPI_GenerateInboundSrtpKeys", /* 25 */
    "Command_CIPI_GenerateOutboundSrtpKeys", /* 26 */
};

/* Valid indexes are 0 to 27. Event_CIPI_WakeUp is -1 and has no entry, so it must be handled
   before the lookup. Event codes are numbered apart from command codes even where the names agree:
   MakeCallAuthenticated is command 17 but event 19, so each kind of code needs its own table. */
static const char* const cipi_event_names[CIPI_EVT_COUNT] = {
    "Event_CIPI_NULL", /* 0 */
    "Event_CIPI_Active", /* 1 */
    "Event_CIPI_AlertingInbound", /* 2 */
    "Event_CIPI_AlertingOutbound", /* 3 */
    "Event_CIPI_CallError", /* 4 */
    "Event_CIPI_Idle", /* 5 */
    "Event_CIPI_MediaAcknowledged", /* 6 */
    "Event_CIPI_MediaRefused", /* 7 */
    "Event_CIPI_MediaSelected", /* 8 */
    "Event_CIPI_MediaOffer", /* 9 */
    "Event_CIPI_OutboundInitiated", /* 10 */
    "Event_CIPI_Released", /* 11 */
    "Event_CIPI_SendMessageComplete", /* 12 */
    "Event_CIPI_SendMessageDetected", /* 13 */
    "Event_CIPI_MediaCapabilitiesOffer", /* 14 */
    "Event_CIPI_DelayedMediaOffer", /* 15 */
    "Event_CIPI_QuerySelectedMedia", /* 16 */
    "Event_CIPI_QueryConfiguredMedia", /* 17 */
    "Event_CIPI_RemoteCapabilities", /* 18 */
    "Event_CIPI_MakeCallAuthenticated", /* 19 */
    "Event_CIPI_DNSLookupComplete", /* 20 */
    "Event_CIPI_RenegotiateMediaAuthenticated", /* 21 */
    "Event_CIPI_ProceedingOutbound", /* 22 */
    "Event_CIPI_InboundSIPHeaders", /* 23 */
    "Event_CIPI_GatewayStatus", /* 24 */
    "Event_CIPI_GatewayStatusChange", /* 25 */
    "Event_CIPI_InboundSrtpInitiated", /* 26 */
    "Event_CIPI_OutboundSrtpInitiated", /* 27 */
};

#endif
