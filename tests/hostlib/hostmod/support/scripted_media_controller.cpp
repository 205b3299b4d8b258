/*
 * Answers the media controller's operations from a test's script instead of from real media. The
 * CHostMediaController methods defined here read the shared script, write to the shared log of
 * calls, or both, and set-up and activation may also call straight back into the call record.
 * Script, log and the set of finished set-ups live in one singleton behind one mutex, so a test
 * can change the answers while another thread runs the controller. Reset replaces the script and
 * clears the other two; Set swaps the script alone.
 */
#include "scripted_media_controller.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host_call_record.h"
#include "host_media_controller.h"

namespace pyrn::testing {

MediaControllerScript &MediaControllerScript::Get()
{
    // Made on first use, which C++ guarantees happens once even when two threads get here
    // together.
    static MediaControllerScript s;
    return s;
}

void MediaControllerScript::Reset(const MediaScript &s)
{
    std::lock_guard<std::mutex> g(lock_);
    script_ = s;
    calls_.clear();
    complete_.clear();
}

MediaScript MediaControllerScript::script()
{
    std::lock_guard<std::mutex> g(lock_);
    // A copy made under the lock, so the caller's script stays steady while the test calls Set.
    // Two separate calls may still see different scripts.
    return script_;
}

void MediaControllerScript::Set(const MediaScript &s)
{
    std::lock_guard<std::mutex> g(lock_);
    script_ = s;
}

void MediaControllerScript::Log(const std::string &call)
{
    std::lock_guard<std::mutex> g(lock_);
    calls_.push_back(call);
}

std::vector<std::string> MediaControllerScript::Calls()
{
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
}

bool MediaControllerScript::Called(const std::string &call)
{
    std::lock_guard<std::mutex> g(lock_);
    // The whole text must match, arguments included: "InitialSwitchSetup(0)" is not found by
    // asking for "InitialSwitchSetup".
    return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
}

void MediaControllerScript::MarkSetupComplete(uint32_t ref, bool done)
{
    std::lock_guard<std::mutex> g(lock_);
    if (done)
        complete_.insert(ref);
    else
        complete_.erase(ref);
}

bool MediaControllerScript::SetupComplete(uint32_t ref)
{
    std::lock_guard<std::mutex> g(lock_);
    return complete_.count(ref) != 0;
}

}  // namespace pyrn::testing

using pyrn::testing::MediaControllerScript;

namespace {

MediaControllerScript &S() { return MediaControllerScript::Get(); }

// A media record's stand-in: the record only asks whether there is one.
char g_media_record_token;

// Writes the scripted descriptions into a zeroed offer. Only the kind "image" gives T.38 over
// UDPTL; every other kind gives PCMU audio over RTP.
void build_offer(CIPI_media_offer *o, const pyrn::testing::MediaScript &s, const char *kind)
{
    std::memset(o, 0, sizeof(*o));
    o->ip_family = 2;
    o->count = s.offer_singles;
    for (int i = 0; i < s.offer_singles && i < 10; ++i) {
        CIPI_single_offer &d = o->offers[i];
        std::snprintf(d.media_class, sizeof d.media_class, "%s",
                      std::strcmp(kind, "image") == 0 ? "image" : "audio");
        d.transport = std::strcmp(kind, "image") == 0 ? CIPI_TRANSPORT_UDPTL : CIPI_TRANSPORT_RTP;
        std::snprintf(d.connection_address, sizeof d.connection_address, "%s", "127.0.0.1");
        // Steps of two keep the ports even, as RTP custom has it, with the odd one left for RTCP:
        // i = 0, 1, 2 give 4000, 4002, 4004.
        d.port = uint16_t(4000 + 2 * i);
        d.ip_family = 2;
        d.format_count = 1;
        const bool image = std::strcmp(kind, "image") == 0;
        std::snprintf(d.formats[0].name, sizeof d.formats[0].name, "%s", image ? "t38" : "PCMU");
        // 0 is the static RTP payload type of PCMU. T.38 over UDPTL has no RTP payload type, and
        // 255 lies outside the RTP range of 0 to 127.
        d.formats[0].payload_type = image ? 255 : 0;
        d.telephone_event_clock_rate = -1;
        if (s.offer_crypto) {
            d.crypto_count = 1;
            // Each description can use tag 1 again, since a crypto tag needs to be unique only
            // within its own media description.
            d.crypto[0].tag = 1;
            std::snprintf(d.crypto[0].crypto_suite, sizeof d.crypto[0].crypto_suite, "%s",
                          "AES_CM_128_HMAC_SHA1_80");
            d.crypto[0].key_count = 1;
        }
    }
}

// Controllers without a call record all give 0 and so share one entry in the set of finished
// set-ups.
uint32_t ref_of(CHostMediaController *c) { return c->GetCallRecord() != nullptr ? c->GetCallRecord()->Reference() : 0; }

bool build(CHostMediaController *c, bool ok, const char *name)
{
    // Logged before the script's refusal takes effect, so a refused query shows in the log too. A
    // refusal leaves the controller's offer as it was.
    S().Log(name);
    if (!ok)
        return false;
    const auto s = S().script();
    CIPI_media_offer *o = c->GetMediaOffer();
    build_offer(o, s, s.image_offer ? "image" : "audio");
    if (s.image_offer)
        for (int i = 0; i < o->count && i < 10; ++i)
            c->ConvertT38ParamsToMediaOffer(&o->offers[i], c->GetT38Info());
    // The token is a single char, so this pointer may be tested or compared but never dereferenced
    // or deleted. With the flag off, a media record set earlier stays in place.
    if (s.active_media_record)
        c->SetActiveMediaRecord(reinterpret_cast<CHostMediaRecord *>(&g_media_record_token));
    return true;
}

}  // namespace

void CHostMediaController::TraceMediaOffer(const char *label, const CIPI_media_offer *offer)
{
    // A null offer logs as -1 and an empty one as 0, so a test can tell them apart; a null label
    // logs as empty text.
    S().Log(std::string("TraceMediaOffer(") + (label != nullptr ? label : "") + "," +
            std::to_string(offer != nullptr ? offer->count : -1) + ")");
}

int CHostMediaController::QueryDeviceMediaCapabilities(CIPI_media_offer *offer, const char *kind)
{
    S().Log(std::string("QueryDeviceMediaCapabilities(") + kind + ")");
    // The offer is audio even when kind or the script says image; kind only reaches the log, and
    // must not be null there.
    build_offer(offer, S().script(), "audio");
    return 1;
}

int CHostMediaController::QueryDeviceMediaCapabilitiesEx(CIPI_media_offer *offer, const char *kind, uint32_t family)
{
    S().Log(std::string("QueryDeviceMediaCapabilitiesEx(") + kind + "," + std::to_string(family) + ")");
    // The family asked for is logged but does not change the offer, which keeps the one
    // build_offer writes.
    build_offer(offer, S().script(), "audio");
    return 1;
}

bool CHostMediaController::GetInboundMediaOffer() { return build(this, S().script().inbound_offer, "GetInboundMediaOffer"); }
bool CHostMediaController::GetOutboundMediaOffer() { return build(this, S().script().outbound_offer, "GetOutboundMediaOffer"); }

bool CHostMediaController::InitialSwitchSetup(uint32_t flags)
{
    S().Log("InitialSwitchSetup(" + std::to_string(flags) + ")");
    if (S().script().setup_at_once) {
        // Marked before the record continues, so a query made from within ContinueCallProcessing
        // already sees the set-up as complete. No lock is held during that call, so it may log and
        // read the script. With setup_at_once off, the test has to mark the set-up itself.
        S().MarkSetupComplete(ref_of(this), true);
        if (GetCallRecord() != nullptr)
            GetCallRecord()->ContinueCallProcessing();
    }
    return true;
}

// This query and the media state queries leave no log entry, so polling them does not change what
// Calls returns.
bool CHostMediaController::IsInitialSwitchSetupComplete() { return S().SetupComplete(ref_of(this)); }
void CHostMediaController::StopAllMedia() { S().Log("StopAllMedia"); }
bool CHostMediaController::IsMediaInactive() { return S().script().media_inactive; }
bool CHostMediaController::IsMediaConnected() { return S().script().media_connected; }

bool CHostMediaController::ProcessMediaClearing()
{
    S().Log("ProcessMediaClearing");
    return S().script().clearing;
}

void CHostMediaController::AllowT38Offers() { S().Log("AllowT38Offers"); }

void CHostMediaController::NotifyCallActive()
{
    S().Log("NotifyCallActive");
    // The record is entered again from inside its own notification. The log entry is already
    // written, so whatever ProcessCallActive logs comes after it.
    if (S().script().call_active_at_once && GetCallRecord() != nullptr)
        GetCallRecord()->ProcessCallActive();
}

void CHostMediaController::UpdateMediaOfferWithSrtpKeys(CIPI_evt *) { S().Log("UpdateMediaOfferWithSrtpKeys"); }

bool CHostMediaController::ValidateSessionRefresh(CIPI_evt *)
{
    S().Log("ValidateSessionRefresh");
    return S().script().session_refresh;
}

bool CHostMediaController::ValidateCompatibleSession(CIPI_evt *)
{
    S().Log("ValidateCompatibleSession");
    return S().script().compatible;
}

bool CHostMediaController::IsMediaOfferAllowed() { return S().script().offer_allowed; }

void CHostMediaController::ProcessCIPIMediaEvents(CIPI_evt *e)
{
    // A null event logs as -1.
    S().Log("ProcessCIPIMediaEvents(" + std::to_string(e != nullptr ? e->event : -1) + ")");
}

// These handlers log their name only and never look at the event or command, so its contents
// cannot affect a test.
void CHostMediaController::ProcessCIPIQuerySelectedMedia(CIPI_evt *) { S().Log("ProcessCIPIQuerySelectedMedia"); }
void CHostMediaController::ProcessCIPIQueryConfiguredMedia(CIPI_evt *) { S().Log("ProcessCIPIQueryConfiguredMedia"); }
void CHostMediaController::ProcessCIPIMakeCallAuthenticated(CIPI_evt *) { S().Log("ProcessCIPIMakeCallAuthenticated"); }
void CHostMediaController::ProcessCIPIRenegotiateMediaAuthenticated(CIPI_evt *)
{
    S().Log("ProcessCIPIRenegotiateMediaAuthenticated");
}
void CHostMediaController::ProcessPortAvailableRequest(CIPI_cmd *) { S().Log("ProcessPortAvailableRequest"); }
void CHostMediaController::ProcessSetActiveRequest(CIPI_cmd *) { S().Log("ProcessSetActiveRequest"); }
void CHostMediaController::ProcessToneStartedNotifyRequest(CIPI_cmd *) { S().Log("ProcessToneStartedNotifyRequest"); }
void CHostMediaController::ProcessToneFinishedNotifyRequest(CIPI_cmd *) { S().Log("ProcessToneFinishedNotifyRequest"); }
void CHostMediaController::ProcessNegotiateMediaRequest(CIPI_cmd *) { S().Log("ProcessNegotiateMediaRequest"); }
void CHostMediaController::ProcessSetCapabilitiesRequest(CIPI_cmd *) { S().Log("ProcessSetCapabilitiesRequest"); }
// The number becomes part of the logged text, so a test looks for "ProcessSwitchEvent(3)", not for
// the bare name.
void CHostMediaController::ProcessSwitchEvent(uint32_t result) { S().Log("ProcessSwitchEvent(" + std::to_string(result) + ")"); }
void CHostMediaController::ProcessMediaTimerEvent(uint32_t id) { S().Log("ProcessMediaTimerEvent(" + std::to_string(id) + ")"); }
void CHostMediaController::ProcessSwitchTimerEvent(uint32_t id) { S().Log("ProcessSwitchTimerEvent(" + std::to_string(id) + ")"); }
