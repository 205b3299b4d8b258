// A scripted media controller for the call record's tests: strong
// definitions of the controller's offer, set-up, clearing and board-request
// operations (the library's own are weak), answering as the test's script
// says and recording every call. Linked into a test program, it takes the
// place of the controller without media.
#ifndef PYRN_TESTS_SCRIPTED_MEDIA_CONTROLLER_H
#define PYRN_TESTS_SCRIPTED_MEDIA_CONTROLLER_H

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class CHostCallRecord;

namespace pyrn::testing {

struct MediaScript {
    bool inbound_offer = true;     // GetInboundMediaOffer builds an offer
    bool outbound_offer = true;    // GetOutboundMediaOffer likewise
    int offer_singles = 1;         // audio descriptions of a built offer
    bool offer_crypto = false;     // each with one crypto line
    // The built offer's descriptions are T.38 images (UDPTL, format t38)
    // carrying the record's T.38 settings as SDP attributes.
    bool image_offer = false;
    bool setup_at_once = true;     // InitialSwitchSetup completes and continues the call
    bool active_media_record = false;  // a built offer takes a media record
    bool media_connected = false;  // IsMediaConnected
    bool media_inactive = true;    // IsMediaInactive
    bool clearing = false;         // ProcessMediaClearing: clearing goes on
    bool offer_allowed = true;     // IsMediaOfferAllowed
    bool session_refresh = false;  // ValidateSessionRefresh
    bool compatible = false;       // ValidateCompatibleSession
    bool call_active_at_once = true;  // NotifyCallActive calls ProcessCallActive
};

// The script and the log of calls ("Name(args)"), shared by the test and
// the module's task thread.
class MediaControllerScript {
public:
    static MediaControllerScript &Get();
    void Reset(const MediaScript &s = MediaScript());
    MediaScript script();
    void Set(const MediaScript &s);
    void Log(const std::string &call);
    std::vector<std::string> Calls();
    bool Called(const std::string &call);
    // The set-up of the record (by reference) as done.
    void MarkSetupComplete(uint32_t ref, bool done);
    bool SetupComplete(uint32_t ref);

private:
    std::mutex lock_;
    MediaScript script_;
    std::vector<std::string> calls_;
    std::set<uint32_t> complete_;
};

}  // namespace pyrn::testing

#endif
