// The media controller's answers to remote offers, answers and
// acknowledgements, switch set-up, clearing and board media requests, as
// weak stand-ins: the controller builds its offers and handles refreshes,
// capabilities, queries and refusals, but a remote offer is refused, its
// switch set-up never completes, media are inactive and never connected,
// clearing is never in progress, and the board requests handed to it are
// traced and dropped, so every call ends without media.
#include <cstring>

#include "ecc_trace.h"
#include "host_call_record.h"
#include "host_media_controller.h"

#define HMC_WEAK __attribute__((weak))
#define HMC_STANDIN(name)                                                                                      \
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, "[%X,%X] HMC::%s: no media in this build: hmc=0x%p",    \
             GetModuleNum(), GetChannelNum(), name, static_cast<void *>(this))

HMC_WEAK bool CHostMediaController::InitialSwitchSetup(uint32_t)
{
    HMC_STANDIN("InitialSwitchSetup");
    return false;
}

HMC_WEAK bool CHostMediaController::IsInitialSwitchSetupComplete() { return false; }
HMC_WEAK void CHostMediaController::StopAllMedia() { HMC_STANDIN("StopAllMedia"); }
HMC_WEAK bool CHostMediaController::IsMediaInactive() { return true; }
HMC_WEAK bool CHostMediaController::IsMediaConnected() { return false; }
HMC_WEAK bool CHostMediaController::ProcessMediaClearing() { return false; }
HMC_WEAK void CHostMediaController::NotifyCallActive() { HMC_STANDIN("NotifyCallActive"); }
HMC_WEAK bool CHostMediaController::IsMediaOfferAllowed() { return false; }
HMC_WEAK void CHostMediaController::ProcessPortAvailableRequest(CIPI_cmd *) { HMC_STANDIN("ProcessPortAvailableRequest"); }
HMC_WEAK void CHostMediaController::ProcessSetActiveRequest(CIPI_cmd *) { HMC_STANDIN("ProcessSetActiveRequest"); }
HMC_WEAK void CHostMediaController::ProcessToneStartedNotifyRequest(CIPI_cmd *) { HMC_STANDIN("ProcessToneStartedNotifyRequest"); }
HMC_WEAK void CHostMediaController::ProcessToneFinishedNotifyRequest(CIPI_cmd *) { HMC_STANDIN("ProcessToneFinishedNotifyRequest"); }
HMC_WEAK void CHostMediaController::ProcessNegotiateMediaRequest(CIPI_cmd *) { HMC_STANDIN("ProcessNegotiateMediaRequest"); }
HMC_WEAK void CHostMediaController::ProcessSetCapabilitiesRequest(CIPI_cmd *) { HMC_STANDIN("ProcessSetCapabilitiesRequest"); }
HMC_WEAK void CHostMediaController::ProcessSwitchEvent(uint32_t) { HMC_STANDIN("ProcessSwitchEvent"); }

// No remote offer can be answered with media yet: it is refused, so that
// no re-INVITE waits for an answer.
HMC_WEAK void CHostMediaController::ProcessCIPIMediaOffer(CIPI_evt *)
{
    HMC_STANDIN("ProcessCIPIMediaOffer");
    (void)m_call_record->RefuseMediaOffer(65, CIPI_REASON_NONE);
}
HMC_WEAK void CHostMediaController::ProcessCIPIMediaSelected(CIPI_evt *) { HMC_STANDIN("ProcessCIPIMediaSelected"); }
HMC_WEAK void CHostMediaController::ProcessCIPIMediaAcknowledged(CIPI_evt *) { HMC_STANDIN("ProcessCIPIMediaAcknowledged"); }
HMC_WEAK void CHostMediaController::ProcessCIPIInboundSrtpInitiated(CIPI_evt *)
{
    HMC_STANDIN("ProcessCIPIInboundSrtpInitiated");
}
