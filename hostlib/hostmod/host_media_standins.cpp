// The media controller's negotiation on library events, switch set-up,
// clearing and board media requests, as weak stand-ins: the controller
// builds its offers, but its switch set-up never completes, media are
// inactive and never connected, clearing is never in progress, and the
// media events and board requests handed to it are traced and dropped, so
// every call ends without media.
#include <cstring>

#include "ecc_trace.h"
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
HMC_WEAK bool CHostMediaController::ValidateSessionRefresh(CIPI_evt *) { return false; }
HMC_WEAK bool CHostMediaController::ValidateCompatibleSession(CIPI_evt *) { return false; }
HMC_WEAK bool CHostMediaController::IsMediaOfferAllowed() { return false; }
HMC_WEAK void CHostMediaController::ProcessCIPIMediaEvents(CIPI_evt *) { HMC_STANDIN("ProcessCIPIMediaEvents"); }
HMC_WEAK void CHostMediaController::ProcessCIPIQuerySelectedMedia(CIPI_evt *) { HMC_STANDIN("ProcessCIPIQuerySelectedMedia"); }
HMC_WEAK void CHostMediaController::ProcessCIPIQueryConfiguredMedia(CIPI_evt *) { HMC_STANDIN("ProcessCIPIQueryConfiguredMedia"); }
HMC_WEAK void CHostMediaController::ProcessCIPIMakeCallAuthenticated(CIPI_evt *) { HMC_STANDIN("ProcessCIPIMakeCallAuthenticated"); }
HMC_WEAK void CHostMediaController::ProcessCIPIRenegotiateMediaAuthenticated(CIPI_evt *)
{
    HMC_STANDIN("ProcessCIPIRenegotiateMediaAuthenticated");
}
HMC_WEAK void CHostMediaController::ProcessPortAvailableRequest(CIPI_cmd *) { HMC_STANDIN("ProcessPortAvailableRequest"); }
HMC_WEAK void CHostMediaController::ProcessSetActiveRequest(CIPI_cmd *) { HMC_STANDIN("ProcessSetActiveRequest"); }
HMC_WEAK void CHostMediaController::ProcessToneStartedNotifyRequest(CIPI_cmd *) { HMC_STANDIN("ProcessToneStartedNotifyRequest"); }
HMC_WEAK void CHostMediaController::ProcessToneFinishedNotifyRequest(CIPI_cmd *) { HMC_STANDIN("ProcessToneFinishedNotifyRequest"); }
HMC_WEAK void CHostMediaController::ProcessNegotiateMediaRequest(CIPI_cmd *) { HMC_STANDIN("ProcessNegotiateMediaRequest"); }
HMC_WEAK void CHostMediaController::ProcessSetCapabilitiesRequest(CIPI_cmd *) { HMC_STANDIN("ProcessSetCapabilitiesRequest"); }
HMC_WEAK void CHostMediaController::ProcessSwitchEvent(uint32_t) { HMC_STANDIN("ProcessSwitchEvent"); }
