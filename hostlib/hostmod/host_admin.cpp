/*
 * Answers the one administration request it knows, get capabilities, by forming a capabilities
 * list event on the stack and sending it to the reply address of the request; other specifiers are
 * dropped without an answer.
 */
#include "host_admin.h"

#include <cstring>

#include "ecc_packet.h"
#include "ecc_trace.h"
#include "host_module.h"

void CHostAdmin::ProcessRequest(uint32_t specifier, args_packet *pa)
{
    if (specifier != TOVK_COM_REQUEST_GET_CAPABILITIES)
        return;
    // CAPABILITIES_LIST with one CAPABILITIES byte of 0: a host module
    // offers no optional administration capability.
    unsigned char cmd[32];
    args_packet out;
    // Zeroed first, because just the verb and the specifier are set by hand below.
    std::memset(&out, 0, sizeof(out));
    out.verb = TOVK_VERB_EVENT;
    out.specifier = TOVK_COM_EVENT_CAPABILITIES_LIST;
    if (ecc_form_cmd(&out, cmd, sizeof(cmd), int(TOVK_COM_CAPABILITIES), int(TOVK_TYPE_BYTE), 0,
                     static_cast<void *>(nullptr), 0, 0, 0, static_cast<void *>(nullptr)) < 0)
        return;
    if (!SendPacketToApp(pa->reply, &out))
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "[%X,%X] capabilities list not sent", GetHostModule()->GetModule(),
                 GetChannel());
}
