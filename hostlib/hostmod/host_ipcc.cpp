/*
 * Connects a loadable IP call-control library to the applications and board channels of a host
 * module. Library events are fetched on a thread of their own and copied into the module's task
 * queue; there each finds its call record by 32-bit reference or library channel, while packets
 * from applications reach the same records through ProcessCallRequest. A record lives on one of
 * three lists: waiting for a call, active, or pending, which is an inbound call no channel has
 * taken yet. Routing rules and number prefixes pair pending calls with waiting channels. The
 * driver is asked to report when an application session ends, so its records can be dropped.
 * Gateway status requests run beside this with their own records.
 */
#include "host_ipcc.h"

#include <strings.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "cipi_module.h"
#include "host_call_record.h"
#include "ecc_packet.h"
#include "ecc_trace.h"
#include "host_module.h"
#include "host_service.h"
#include "host_util.h"
#include "tovk_ipcc.h"
#include "tovk_telctrl_vocab.h"

namespace {

// Internal event codes of the facility.
constexpr uint32_t kLibraryEvent = 1, kLibraryError = 2;
// The call-switch facility's reply to a switch request, and its result tag.
constexpr uint32_t kSwitchReply = 2, kSwitchResultTag = 10;
// Close gives this cause to the calls it resets; withdrawals without a cause and ended sessions
// use kCauseCallControlGone instead.
constexpr intptr_t kCauseUserBusy = 17;
// Host control of the driver (facility 11): the session-termination watch.
constexpr uint32_t kHcReqTermNotify = 2;
// The two host-control events ProcessHostControlEvent acts on: the first answers a watch request,
// the second reports that the watched session has ended.
constexpr uint32_t kHcEvtReturnStatus = 3, kHcEvtSessionTerm = 4;
// The context id goes out as a plain tag of the watch request and comes back inside the status
// list. A nonzero pending id there means the driver accepted the watch; zero or no such tag means
// it did not.
constexpr uint32_t kHcTagContextId = 3, kHcTagSessionAddress = 4, kHcTagContextIdPending = 10, kHcTagStatusList = 11;
// The cause of a call whose call control has gone (normal, unspecified).
constexpr intptr_t kCauseCallControlGone = 31;

// Compares all four bytes in full. FromBoardChannelOf masks to 7 bits for packet version 0
// instead, so the two tests are not interchangeable.
bool same_addr(const m_tovk_addr &a, const m_tovk_addr &b)
{
    return a.mm_bFacility == b.mm_bFacility && a.mm_bChannel == b.mm_bChannel && a.mm_bModule == b.mm_bModule &&
           a.mm_bMachine == b.mm_bMachine;
}

// The context id and the handle of a host-control status list (tag 11).
void read_status_list(args_packet *pa, uint32_t *context, uint32_t *pending)
{
    // The walk advances local copies, so the tag fields of pa stay as they were and the caller can
    // go on to its next tag.
    unsigned char *cur = pa->tag_data_ptr;
    uint32_t left = pa->tag_data_len, len = 0, id = 0, type = 0, vlen = 0;
    unsigned char *val = nullptr;
    while (cur != nullptr && left > 0 &&
           _tovk_gettaggedvalues(&cur, &left, &len, &id, &type, &vlen, &val, TOVK_VERB_EVENT) == 1) {
        uint32_t taken = 0, v = 0;
        // A value that does not parse leaves the output alone, so the caller must set both to 0
        // first. When an id occurs twice, the later value wins.
        if ((id == kHcTagContextId || id == kHcTagContextIdPending) &&
            _tovk_parsetaggedvalueint(&val, &vlen, type, &taken, &v) == 0)
            *(id == kHcTagContextId ? context : pending) = v;
    }
}
// The fax transport that never uses T.38 (t38_never).
constexpr int32_t kT38Never = 2;

// Initialise copies one record over the other with memcpy. This holds the sizes equal, but not the
// order of the fields: a change to either struct needs the other checked by hand.
static_assert(sizeof(QZxT38Info) == sizeof(CIPI_T38Info), "the library's T.38 record is the host's, word for word");

// Copies a text tag of at most max characters, ended within the field.
void take_text(const args_packet *tag, char *out, size_t max)
{
    // A null data pointer counts as an empty tag whatever its length field says.
    size_t n = tag->tag_data_ptr != nullptr ? tag->tag_data_len : 0;
    if (n > max)
        n = max;
    // The copy also ends at the first zero byte in the tag, so the five bytes "ab", 0, "cd" give
    // the text "ab".
    size_t i = 0;
    for (; i < n && tag->tag_data_ptr[i] != 0; ++i)
        out[i] = static_cast<char>(tag->tag_data_ptr[i]);
    // The terminator can land at out[max], so out must hold max + 1 bytes. With max 63, a 70-byte
    // tag without a zero fills out[0] to out[62] and ends at out[63].
    out[i] = 0;
}

// Copies a byte tag of at most max bytes; its length.
uint32_t take_bytes(const args_packet *tag, unsigned char *out, uint32_t max)
{
    // Longer data is cut to max without notice. The returned length is what was stored, and
    // nothing ends the bytes, so callers must keep that length.
    uint32_t n = tag->tag_data_ptr != nullptr ? tag->tag_data_len : 0;
    if (n > max)
        n = max;
    if (n != 0)
        std::memcpy(out, tag->tag_data_ptr, n);
    return n;
}

// A 32-bit value of a tag widened with its sign, as the library's
// pointer-sized fields hold it.
intptr_t widened(uint32_t v) { return static_cast<intptr_t>(static_cast<int32_t>(v)); }

// The 32-bit wire reference a pointer-sized field holds; 0 (no handle)
// for a value that does not fit 32 bits.
uint32_t wire_ref(const void *field)
{
    // References that were widened from a negative 32-bit value do not come back: on a 64-bit
    // build 0x80000001 is held as 0xFFFFFFFF80000001, which is over the limit and gives 0. Record
    // references are stored without sign and pass unchanged.
    const uintptr_t v = reinterpret_cast<uintptr_t>(field);
    return v <= 0xFFFFFFFFu ? static_cast<uint32_t>(v) : 0;
}

// The id is the host module's number as the configuration callbacks know it, 1 or 2.
int query_served(int id, const char *key, uint32_t *size, char *value)
{
    return CHostService::QueryServedConfigKey(id, key, size, value);
}

}  // namespace

// ---- Lists of call records ----------------------------------------------------------------

HCRList::~HCRList()
{
    // Records are unlinked but not deleted: the list does not own them. Whoever wants them gone
    // must delete them first, as CHostIPCC::Close does.
    while (RemoveFromHead() != nullptr) {
    }
}

// The link is stored in the record itself, so a record can be on one list at a time. Adding one
// that is still linked elsewhere would overwrite its next pointer and cut that other list short;
// there is no check for it here.
void HCRList::AddToHead(CHostCallRecord *r)
{
    if (r == nullptr)
        return;
    r->next(head_);
    head_ = r;
    // In an empty list the new head is the tail as well; otherwise the tail does not move.
    if (tail_ == nullptr)
        tail_ = r;
    ++count_;
}

// Adding at the tail keeps the lists oldest first, and the searches start at the head, so among
// equal candidates the one that has waited longest is taken.
void HCRList::AddToTail(CHostCallRecord *r)
{
    if (r == nullptr)
        return;
    r->next(nullptr);
    if (tail_ != nullptr)
        tail_->next(r);
    else
        head_ = r;
    tail_ = r;
    ++count_;
}

// Finds the record by comparing pointers and reads r only once it has been met on the list, so a
// pointer that is not on it yields null without being followed. RemoveFromLists uses that null to
// try the next list.
CHostCallRecord *HCRList::Remove(CHostCallRecord *r)
{
    CHostCallRecord *prev = nullptr;
    for (CHostCallRecord *c = head_; c != nullptr; prev = c, c = c->next()) {
        if (c != r)
            continue;
        if (prev != nullptr)
            prev->next(c->next());
        else
            head_ = c->next();
        // Removing the last record moves the tail back to its predecessor. When it was the sole
        // record, prev is null and head and tail both end up null.
        if (tail_ == c)
            tail_ = prev;
        // Cleared so that the record carries no link into this list when it is added to another.
        c->next(nullptr);
        --count_;
        return c;
    }
    return nullptr;
}

CHostCallRecord *HCRList::RemoveFromHead() { return head_ != nullptr ? Remove(head_) : nullptr; }

CHostCallRecord *HCRList::GetNext(const CHostCallRecord *r) { return r != nullptr ? r->next() : nullptr; }

CHostCallRecord *HCRList::Find(const CHostCallRecord *r) const
{
    for (CHostCallRecord *c = head_; c != nullptr; c = c->next())
        if (c == r)
            return c;
    return nullptr;
}

// Finds the record that holds a given library channel. A null argument is turned away first,
// because it would otherwise match the first record that has no channel.
CHostCallRecord *HCRList::Find(const void *cipi_channel) const
{
    if (cipi_channel == nullptr)
        return nullptr;
    for (CHostCallRecord *c = head_; c != nullptr; c = c->next())
        if (c->GetCipiRef() == cipi_channel)
            return c;
    return nullptr;
}

// Tests the address family first and then the number, where prefix chooses which of the two
// numbers may be the shorter one.
bool HCRList::Matches(const CHostCallRecord *r, const char *text, bool prefix, uint32_t family)
{
    // A pending inbound call has no board channel yet: its family is the
    // one it came with.
    if (!r->IsTovkAddrValid()) {
        if (family != r->GetMediaIpFamilySelected())
            return false;
    } else if (family != r->GetMediaIpFamily() && family != r->GetMediaIpFamily2()) {
        return false;
    }
    // For a record that waits for calls this is the number it was armed with; for a pending call
    // it is the called number that ProcessInboundCall stored.
    const char *did = r->GetIncomingDIDPhoneNumber();
    if (text == nullptr)
        text = "";
    // Here text is the short side: a channel asking for "555" matches a pending call to "5551234".
    // An empty text compares zero characters and matches any number.
    if (prefix)
        return strncasecmp(did, text, std::strlen(text)) == 0;
    // Here the record's number is the short side: a channel waiting on "555" matches an arriving
    // call to "5551234", but one waiting on "55512345" does not. An empty number in the record
    // matches any call.
    return strncasecmp(text, did, std::strlen(did)) == 0;
}

CHostCallRecord *HCRList::Find(const char *text, bool prefix, uint32_t family) const
{
    for (CHostCallRecord *c = head_; c != nullptr; c = c->next())
        if (Matches(c, text, prefix, family))
            return c;
    return nullptr;
}

// Continues a search behind an earlier hit. That hit must still be on the list: once it has been
// removed the result is null, so a caller may not unlink it between two steps.
CHostCallRecord *HCRList::FindNext(const CHostCallRecord *after, const char *text, bool prefix, uint32_t family) const
{
    const CHostCallRecord *start = Find(after);
    if (start == nullptr)
        return nullptr;
    for (CHostCallRecord *c = start->next(); c != nullptr; c = c->next())
        if (Matches(c, text, prefix, family))
            return c;
    return nullptr;
}

// ---- The facility -------------------------------------------------------------------------

CHostIPCC::CHostIPCC(size_t max_records)
    : CHostFacility(TOVK_FAC_IP_CC),
      refs_(max_records),
      own_(1),
      request_cmd_(new (std::nothrow) CIPI_cmd),
      request_fields_(new (std::nothrow) HostRequestFields),
      scratch_cmd_(new (std::nothrow) CIPI_cmd),
      scratch_offer_(new (std::nothrow) CIPI_media_offer)
{
    // The table needs some non-null pointer to hand out a reference, and the address of this
    // variable serves as one. The reference stands for the facility itself and is what
    // SendErrorPacket reports as the stack reference, where no call record exists.
    static int anchor = 0;
    own_ref_ = own_.Add(&anchor);
}

CHostIPCC::~CHostIPCC()
{
    // Must come before the members are destroyed: destroying a std::thread that is still joinable
    // ends the process, and the thread uses library_ and the stop flag.
    Close();
    if (CHostModule *hm = GetHostModule())
        hm->ClearIPCC(this);
}

// Ends all work of the facility: records first, then the library, then the thread. A second run
// finds empty lists and a null library_ and returns early.
void CHostIPCC::Close()
{
    // Set before anything else, because the event thread may be retrying a message that the task's
    // queue has no room for. Without the flag it would keep retrying and the join below would not
    // return.
    stop_.store(true);
    // The gateway-status records go, then every call is reset and its
    // record goes before the library closes.
    while (CHostModuleRecord *r = apps_.RemoveFromHead()) {
        (void)notify_.Remove(r);
        // A record may be on both lists, so it was taken off notify_ before this. The next loop
        // then meets just the records that were on notify_ alone.
        delete r;
    }
    while (CHostModuleRecord *r = notify_.RemoveFromHead())
        delete r;
    // Pending and waiting records are moved to the active list so that one loop resets and deletes
    // them all.
    while (CHostCallRecord *r = pending_.RemoveFromHead())
        active_.AddToTail(r);
    while (CHostCallRecord *r = waiting_.RemoveFromHead())
        active_.AddToTail(r);
    // The loop rereads the head on each pass and does not unlink anything itself. It ends because
    // a deleted record takes itself off its list.
    while (CHostCallRecord *r = active_.GetHead()) {
        (void)r->ResetCall(kCauseUserBusy);
        delete r;  // unlinks itself
    }
    if (library_ == nullptr)
        return;
    // A library that was loaded but failed to open is not closed, just deleted.
    if (opened_)
        (void)library_->CM_CloseLibrary(0xFFFFFFFFu);
    // The order matters: the library is closed while the thread may still be inside CM_GetEvent,
    // then the thread is joined, and the object is deleted last because the thread calls through
    // library_ until it ends.
    if (thread_.joinable())
        thread_.join();
    delete library_;
    library_ = nullptr;
    opened_ = false;
}

// Asks from the most detailed level down, so the first one enabled decides: verbose gives 4, basic
// 3, warning 2, and anything less 1.
uint32_t CHostIPCC::LibraryTraceLevel()
{
    if (EccIsTracing(ECC_TRACE_IP_STACK, ECC_TRACE_VERBOSE))
        return 4;
    if (EccIsTracing(ECC_TRACE_IP_STACK, ECC_TRACE_BASIC))
        return 3;
    if (EccIsTracing(ECC_TRACE_IP_STACK, ECC_TRACE_WARNING))
        return 2;
    // error, and off: the library takes 0 as every line, so off is 1
    return 1;
}

void CHostIPCC::set_trace()
{
    if (library_ != nullptr)
        (void)library_->CM_SetTrace(LibraryTraceLevel());
}

void CHostIPCC::IpLibraryTrace(uint32_t level, const char *format, ...)
{
    // Levels 1 to 4 pass through as the host's own trace levels. Anything else, such as 0 or 7, is
    // treated as verbose, so an unexpected level shows up just when full tracing is on.
    const int lv = level >= 1 && level <= 4 ? int(level) : ECC_TRACE_VERBOSE;
    // Decided before the argument list is opened, so a line that is not traced costs no
    // formatting.
    if (format == nullptr || !EccIsTracing(ECC_TRACE_IP_STACK, lv))
        return;
    va_list ap;
    va_start(ap, format);
    EccTrace(nullptr, ECC_TRACE_IP_STACK, lv, format, ap);
    va_end(ap);
}

// The callback receives a key, a size and a value buffer but nothing that tells which host module
// asks. Each module number therefore needs a function of its own with the number fixed inside; a
// third module would need a third one.
int CHostIPCC::IpLibraryConfig1(const char *key, uint32_t *size, char *value) { return query_served(1, key, size, value); }
int CHostIPCC::IpLibraryConfig2(const char *key, uint32_t *size, char *value) { return query_served(2, key, size, value); }

// Loads and opens the library, hands it the media settings, starts the event thread and fills the
// routing table. Failures set a flag instead of returning, since the routing part runs in either
// case; the flag then keeps the later library steps from running.
bool CHostIPCC::Initialise()
{
    CHostModule *hm = GetHostModule();
    if (hm == nullptr)
        return false;
    const uint32_t m = hm->GetModule();
    bool failed = false;
    char path[256];
    uint32_t size = sizeof(path);
    // The library's path is the module's own setting, which the reader keeps
    // beside the library's keys; a key of that name, where a library
    // declares one, comes first.
    if (hm->QueryConfigKey("module_library", &size, path) < 1) {
        // An empty setting is treated like a missing one: without a path from either source there
        // is nothing to load and the facility fails to initialise.
        if (hm->GetModuleLibrary()[0] != 0) {
            std::snprintf(path, sizeof(path), "%s", hm->GetModuleLibrary());
        } else {
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "QueryConfigKey() failed, hm=0x%x", m);
            failed = true;
        }
    }
    // A library that is already loaded is kept, so a repeated call does not load a second copy
    // over it.
    if (!failed && library_ == nullptr) {
        library_ = new (std::nothrow) CIPI_Module;
        char error[256] = {};
        const int r = library_ != nullptr ? library_->CM_LoadModule(path, error, sizeof(error)) : -1;
        if (r != 0) {
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "CM_LoadModule() failed, name='%s', err=%d, hm=0x%x", path,
                     r, m);
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "CM_LoadModule() error: %s", error);
            // Deleted and set to null at once, because the other methods take a non-null library_
            // to mean that it is loaded.
            delete library_;
            library_ = nullptr;
            failed = true;
        }
    }
    if (!failed) {
        // Done before the library opens, so the level is already in place for the lines it traces
        // while opening.
        set_trace();
        // Host modules 1 and 2 answer the library's configuration questions;
        // the library refuses the others, which have no callback.
        const uint32_t id = m - 128;
        // Module 129 gives id 1 and module 130 gives id 2; 131 gets a null callback. A number
        // below 128 wraps to a large unsigned id and gets null as well.
        CIPI_config_callback config = id == 1 ? IpLibraryConfig1 : id == 2 ? IpLibraryConfig2 : nullptr;
        const int32_t r =
            library_->CM_OpenLibrary(IpLibraryTrace, config, ~uintptr_t(0), library_version_, library_build_);
        if (r != 0) {
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "CM_OpenLibrary failed, err=%d, hm=0x%x", int(r), m);
            failed = true;
        } else {
            // Tells Close that CM_CloseLibrary is due. It stays true when a later step here fails,
            // so the library is still closed on the way out.
            opened_ = true;
        }
    }
    if (!failed) {
        const QZxRTPInfo *rtp = hm->GetRTPInfo();
        CIPI_RTPInfo r{};
        // The library's record is a plain array of words, so each setting is known by its position
        // alone and the order of these five lines is part of the interface.
        r.words[0] = rtp->rtp_frame_duration;
        r.words[1] = static_cast<uint32_t>(rtp->rtp_jitter_buffer_depth);
        r.words[2] = rtp->rtp_reorder_enable;
        r.words[3] = rtp->rtp_voice_frame_replacement;
        r.words[4] = rtp->rtp_silence_control;
        CIPI_T38Info t{};
        std::memcpy(&t, hm->GetT38Info(), sizeof(t));
        (void)library_->CM_SetMediaConfig(&r, &t);
        library_->CM_QueryLibraryInfo(stack_vendor_, stack_name_, stack_version_);
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR,
                 "CIPI version %s %s, Stack vendor %s, Stack name %s, Stack version %s, hm=0x%x", library_version_,
                 library_build_, stack_vendor_, stack_name_, stack_version_, m);
        try {
            // Close leaves the flag set, so it has to be cleared before the thread starts;
            // otherwise the thread would leave its loop at the first test.
            stop_.store(false);
            thread_ = std::thread(&CHostIPCC::EventThread, this);
        } catch (...) {
            // The std::thread constructor throws when no thread can be started. The library stays
            // open here, and Close, run by the destructor, shuts it down.
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "Spawn CIPI thread failed, hm=0x%x", m);
            failed = true;
        }
    }
    // The routing table is filled whatever became of the library.
    (void)routing_.CalculateModuleOrdinals(query_, query_ctx_);
    // Counts the rules the table accepted. Absent, invalid and refused ones are skipped, and the
    // count decides what the summary line below says about inbound calls.
    int added = 0;
    for (int n = 1; n <= CRoutingTable::kMaxRules; ++n) {
        const QZxRoutingRule *rule = hm->GetRoutingRule(n);
        if (rule == nullptr || rule->rule_valid == 0 || !routing_.AddRoutingRule(rule))
            continue;
        ++added;
        if (rule->min_channel < rule->max_channel)
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE,
                     "Routing Rule #%d Successfully Added to Routing Table: channel=%d-%d, called_address=\"%s\", "
                     "calling_address=\"%s\" ",
                     int(rule->rule_index), int(rule->min_channel), int(rule->max_channel), rule->called_address,
                     rule->calling_address);
        else
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE,
                     "Routing Rule #%d Successfully Added to Routing Table: channel=%d, called_address=\"%s\", "
                     "calling_address=\"%s\" ",
                     int(rule->rule_index), int(rule->min_channel), rule->called_address, rule->calling_address);
    }
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, "Routing Rules %s be used for Inbound Calls",
             added > 0 ? "WILL" : "WILL NOT");
    // A rule whose board has not started yet stays: the ordinals are read
    // again when a board the table does not know speaks to the module.
    TraceRulePlacement(true);
    // The module learns of the facility last and only after full success. The destructor undoes
    // this with ClearIPCC.
    if (!failed)
        hm->SetIPCC(this);
    return !failed;
}

// Body of the library thread. It touches no call record: it fetches events and queues them as
// internal messages, which the module's task thread then handles in ProcessInternalEvent, so the
// record lists are not used from here.
void CHostIPCC::EventThread()
{
    // One record for the thread's life: each event is copied whole into
    // the internal event record it is queued in, so the next wait may
    // reuse this one.
    std::unique_ptr<CIPI_evt> record;
    while (!stop_.load()) {
        if (!record)
            record.reset(new (std::nothrow) CIPI_evt);
        CIPI_evt *event = record.get();
        if (event == nullptr) {
            // Without memory for the record the thread tries again a second later rather than
            // ending, as its end would cut off all further library events.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        // Cleared on each pass, so that fields the library does not fill for one event do not
        // carry values over from the one before.
        std::memset(event, 0, sizeof(*event));
        // The wait is bounded so that the stop flag is looked at again even when no event comes.
        // The timeout result is the normal idle case and is not reported.
        const int32_t r = library_->CM_GetEvent(kEventWaitMs, event);
        if (r == 0) {
            // A full task queue holds the library back: the event waits
            // here (the library keeps the ones behind it) until there is
            // room or the facility goes.
            while (!SendInternalMessage(kLibraryEvent, event, sizeof(*event)) && !stop_.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else if (r != Error_CIPI_Timeout && !stop_.load()) {
            // Slows down an error that repeats: a library that fails at once on each call leads to
            // about one message a second instead of a busy loop and a full queue.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            (void)SendInternalMessage(kLibraryError, &r, sizeof(r));
        }
    }
}

// Returns one shared command record, cleared on each call, or null when it could not be allocated.
// A caller must be done with it before anyone asks again. Call requests use request_cmd_ instead,
// so the two do not overwrite each other.
CIPI_cmd *CHostIPCC::ScratchCommand()
{
    if (scratch_cmd_ == nullptr)
        return nullptr;
    std::memset(scratch_cmd_.get(), 0, sizeof(CIPI_cmd));
    return scratch_cmd_.get();
}

// Passes a new record through when it has a reference, and passes null through as well, so it can
// wrap a failed allocation directly. The result is on no list yet: the caller must add it before
// the record can be found by reference.
CHostCallRecord *CHostIPCC::Checked(CHostCallRecord *r)
{
    if (r == nullptr || r->Reference() != 0)
        return r;
    // No reference was free: a record nobody could name is not kept.
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "No call record reference free (%u in use), hm=0x%x",
             unsigned(refs_.Used()), GetHostModule()->GetModule());
    active_.AddToTail(r);
    delete r;  // unlinks itself
    return nullptr;
}

// Turns a 32-bit reference into a record in two steps: the table gives the pointer and
// ValidCallRecord confirms that it is on a list. A record that has been unlinked is therefore not
// found, even while its reference still exists.
CHostCallRecord *CHostIPCC::FindRecord(uint32_t ref) const
{
    CHostCallRecord *r = static_cast<CHostCallRecord *>(refs_.Find(ref));
    return ValidCallRecord(r) ? r : nullptr;
}

bool CHostIPCC::ValidCallRecord(const CHostCallRecord *r) const
{
    if (r == nullptr)
        return false;
    // Membership first (identity only), so nothing off the lists is read.
    if (!active_.InQueueAlready(r) && !waiting_.InQueueAlready(r) && !pending_.InQueueAlready(r))
        return false;
    // The record's own check reads its memory, which is why it runs only after the lists have
    // confirmed the pointer.
    return CHostCallRecord::ValidCallRecord(r);
}

// Searches active, then waiting, then pending. A channel with records on more than one list yields
// the active one.
CHostCallRecord *CHostIPCC::GetHostCallRecord(uint32_t module, uint32_t channel) const
{
    for (const HCRList *l : {&active_, &waiting_, &pending_})
        for (CHostCallRecord *r = l->GetHead(); r != nullptr; r = r->next())
            if (r->GetModuleNum() == module && r->GetChannelNum() == channel)
                return r;
    return nullptr;
}

// Looks for the state as well as the channel, because the active list can hold an earlier call of
// the same channel that is still ending.
CHostCallRecord *CHostIPCC::GetUserHeadersRecord(uint32_t module, uint32_t channel) const
{
    for (CHostCallRecord *r = active_.GetHead(); r != nullptr; r = r->next())
        if (r->GetModuleNum() == module && r->GetChannelNum() == channel &&
            r->GetCallState() == CHostCallRecord::SettingUserHeaders)
            return r;
    return nullptr;
}

// Stops at the first list that held the record, which is enough since a record is on one list at a
// time. False means it was on none.
bool CHostIPCC::RemoveFromLists(CHostCallRecord *r)
{
    return active_.Remove(r) != nullptr || waiting_.Remove(r) != nullptr || pending_.Remove(r) != nullptr;
}

// Traces where each routing rule stands and remembers it for next time. With all set, as at
// start-up, each rule without its board is named; otherwise just the changes are.
void CHostIPCC::TraceRulePlacement(bool all)
{
    uint32_t number = 0, absent = 0;
    bool on_boards = false;
    for (int slot = 0; routing_.GetRule(slot, &number, &on_boards, &absent); ++slot) {
        const bool was = rule_on_boards_[slot];
        rule_on_boards_[slot] = on_boards;
        // A rule that is absent now is reported if all are wanted or if it was on boards before.
        // On a refresh a rule going from present to absent is traced once, and one that stays
        // absent is not traced again.
        if (!on_boards && (all || was))
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_WARNING,
                     "WARNING: Routing Rule #%d Waits For Its Board: channel %u is on no virtual board module "
                     "present; the rule is kept and routes calls once that board has started",
                     int(number), unsigned(absent));
        else if (on_boards && !was && !all)
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_BASIC,
                     "Routing Rule #%d Routes Inbound Calls: its channels are on the virtual board modules present",
                     int(number));
    }
}

void CHostIPCC::RefreshRoutingChannels(const char *reason)
{
    // When the driver's query fails the remembered placement is left alone, so the next refresh
    // that succeeds still reports what has changed since the last good one.
    if (!routing_.CalculateModuleOrdinals(query_, query_ctx_)) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR,
                 "Routing Channels Not Read Again (%s): the driver's module query failed", reason);
        return;
    }
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE,
             "Routing Channels Read Again (%s): %d Routing Rule(s) Waiting For Their Board", reason,
             routing_.GetNumRulesAwaitingBoards());
    TraceRulePlacement(false);
}

bool CHostIPCC::HCRMatchesRoutingRule(const CHostCallRecord *r, uint32_t rule) const
{
    return r != nullptr && routing_.ChannelMatchesRoutingRule(r->GetModuleNum(), r->GetChannelNum(), rule);
}

// Gives the number of a rule that covers the record's channel, or 0 when none does. Calls that
// match no rule may go only to channels with 0 here.
uint32_t CHostIPCC::HCRMatchesRoutingRule(const CHostCallRecord *r) const
{
    return r != nullptr ? routing_.ChannelMatchesRoutingRule(r->GetModuleNum(), r->GetChannelNum()) : 0;
}

void CHostIPCC::ProcessInternalEvent(uint32_t code, void *data, uint32_t length)
{
    if (code == kLibraryEvent)
        ProcessLibraryEvent(data, length);
    else if (code == kLibraryError)
        ProcessLibraryError(data, length);
}

void CHostIPCC::ProcessLibraryError(const void *data, uint32_t length)
{
    const uint32_t m = GetHostModule()->GetModule();
    // The length is checked before the copy. memcpy then reads the value without assuming that the
    // queued data is aligned for an integer.
    if (length != sizeof(int32_t)) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE,
                 "ProcessLibraryError: invalid data size=%d, expecting=%d, hm=0x%x", int(length), 4, m);
        return;
    }
    int32_t e = 0;
    std::memcpy(&e, data, sizeof(e));
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, "ProcessLibraryError: error=%s(%d), hm=0x%x",
             GetCipiErrorName(e), int(e), m);
}

// Finds the record an event belongs to and passes the event on. The reference is tried first, an
// inbound call gets a record by matching, and an event without a reference is looked up by library
// channel.
void CHostIPCC::ProcessLibraryEvent(const void *data, uint32_t length)
{
    // A message of the wrong size is not read at all; it comes back through the queue as a library
    // error, which is just traced.
    if (length != sizeof(CIPI_evt) || data == nullptr) {
        const int32_t e = Error_CIPI_System;
        (void)SendInternalMessage(kLibraryError, &e, sizeof(e));
        return;
    }
    // The task's own copy of the event (the internal event record).
    CIPI_evt *evt = static_cast<CIPI_evt *>(const_cast<void *>(data));
    // The host reference names a record only as a live handle of this
    // facility's table; any other value names none.
    const bool gateway = evt->event == Event_CIPI_GatewayStatus || evt->event == Event_CIPI_GatewayStatusChange;
    // A gateway event's host reference is an application's USER_REF, never
    // a call record's, even where the values meet.
    CHostCallRecord *record = gateway ? nullptr : FindRecord(wire_ref(evt->call_reference));
    if (gateway) {
        // to the gateway status service below
    } else if (evt->event == Event_CIPI_AlertingInbound) {
        // From here on the event carries the reference of the record that was matched or made, in
        // place of whatever the library had put there.
        record = ProcessInboundCall(evt);
        if (record != nullptr)
            evt->call_reference = reinterpret_cast<void *>(uintptr_t(record->Reference()));
    } else if (evt->call_reference == nullptr) {
        // The waiting list is not searched: a record leaves it for the active list when a call is
        // matched to it.
        record = active_.Find(static_cast<const void *>(evt->channel));
        if (record == nullptr)
            record = pending_.Find(static_cast<const void *>(evt->channel));
    }
    // Gateway events arrive here with a null record and so fall through to the host event branch.
    // An inbound call for which no record could be made passes neither test and ends as an invalid
    // call record.
    if (ValidCallRecord(record)) {
        record->ProcessCRInternalEvent(evt);
    } else if (ValidHostEvent(evt)) {
        (void)ProcessHostEvent(evt);
    } else {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_BASIC,
                 "ProcessLibraryEvent:invalid call record: hm=0x%x, event=%s(%d), hcr=0x%p",
                 GetHostModule()->GetModule(), GetCipiEventName(evt->event), int(evt->event), evt->call_reference);
        const int32_t e = Error_CIPI_InvalidCallRecord;
        (void)SendInternalMessage(kLibraryError, &e, sizeof(e));
    }
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, "ProcessLibraryEvent: Waiting=%d, Active=%d, Pending=%d",
             waiting_.GetSize(), active_.GetSize(), pending_.GetSize());
}

// Matches a new call to a waiting channel and moves that record to the active list. With a
// matching rule only channels of the rule count; otherwise numbers are compared. When nobody
// waits, a new pending record holds the call. Null means that no record could be made.
CHostCallRecord *CHostIPCC::ProcessInboundCall(CIPI_evt *evt)
{
    const CIPI_alerting &a = evt->u.alerting;
    char called[257], calling[257];
    // The precision limits the read to the field's own size, so a party field that fills its array
    // without a final zero is still copied correctly.
    std::snprintf(called, sizeof(called), "%.*s", int(sizeof(a.called_party)), a.called_party);
    std::snprintf(calling, sizeof(calling), "%.*s", int(sizeof(a.calling_party)), a.calling_party);
    // Keeps the low 16 bits without sign, so the value compares equal to the unsigned family
    // stored in the records: a field of 2 stays 2, and one whose low half is 0xFFFF becomes 65535,
    // not a huge 32-bit number.
    const uint32_t family = static_cast<uint32_t>(static_cast<uint16_t>(a.ip_family));
    const bool rules = routing_.GetNumRoutingRules() > 0;
    uint32_t rule = 0;
    CHostCallRecord *taken = nullptr;
    if (rules) {
        rule = routing_.CallMatchesRoutingRule(called, calling);
        if (rule == 0) {
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_BASIC,
                     "Inbound Call: called addr=\"%s\", calling addr=\"%s\" Doesn't Match Any Routing Rules", called,
                     calling);
        } else {
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_BASIC,
                     "Inbound Call: called addr=\"%s\", calling addr=\"%s\" Matches Routing Rule #%d", called, calling,
                     int(rule));
            // The rule's board may have started since the ordinals were read
            // (read again at most once a second for calls: a board's own
            // requests read them at once).
            uint32_t absent = 0;
            if (routing_.RuleAwaitsBoard(rule, &absent)) {
                const auto now = std::chrono::steady_clock::now();
                // A default time point means that no call has caused a refresh yet, so the first
                // such call always reads the ordinals. Later ones within the same second use what
                // is known.
                if (call_refresh_ == std::chrono::steady_clock::time_point{} ||
                    now - call_refresh_ >= std::chrono::seconds(1)) {
                    call_refresh_ = now;
                    RefreshRoutingChannels("an inbound call");
                }
                if (routing_.RuleAwaitsBoard(rule, &absent))
                    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_WARNING,
                             "WARNING: Inbound Call: called addr=\"%s\", calling addr=\"%s\": Routing Rule #%d names "
                             "channel %u, on no virtual board module present; the call waits for a channel of the rule "
                             "until the inbound call timeout",
                             called, calling, int(rule), unsigned(absent));
            }
            // Takes the longest-waiting channel that supports the call's family and belongs to the
            // rule. When there is none the call goes to the pending list; it does not fall back to
            // comparing numbers, because the block below needs rule 0.
            for (CHostCallRecord *w = waiting_.GetHead(); w != nullptr; w = w->next()) {
                if ((w->GetMediaIpFamily() != family && w->GetMediaIpFamily2() != family) ||
                    !HCRMatchesRoutingRule(w, rule))
                    continue;
                taken = w;
                EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_BASIC,
                         "Routing Inbound Call: called addr=\"%s\", calling addr=\"%s\" using routing rule #%d to "
                         "hcr=0x%p [%X,%X]",
                         called, calling, int(rule), static_cast<void *>(w), w->GetModuleNum(), w->GetChannelNum());
                break;
            }
        }
    }
    // Rule 0 covers two cases: there are no rules at all, or none of them fits the call.
    if (rule == 0) {
        CHostCallRecord *c = waiting_.Find(called, false, family);
        if (!rules) {
            taken = c;
        } else {
            for (; c != nullptr; c = waiting_.FindNext(c, called, false, family)) {
                // A channel covered by a rule is kept for the calls of that rule, so the search
                // goes on to the next waiting channel with a fitting number.
                if (HCRMatchesRoutingRule(c) != 0)
                    continue;
                taken = c;
                EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_BASIC,
                         "Routing Inbound Call: called addr=\"%s\", calling addr=\"%s\" to hcr=0x%p [%X,%X] (No "
                         "Routing-Rule Match)",
                         called, calling, static_cast<void *>(c), c->GetModuleNum(), c->GetChannelNum());
                break;
            }
        }
    }
    if (taken != nullptr) {
        (void)waiting_.Remove(taken);
        // The record goes straight from one list to the other, because ProcessLibraryEvent checks
        // that it is on a list before giving it the event.
        active_.AddToTail(taken);
        taken->SetMediaIpFamilySelected(family);
        return taken;
    }
    // No channel waits for the call: it waits for one, until the inbound
    // call timeout.
    CHostCallRecord *r = Checked(new (std::nothrow) CHostCallRecord(this, 0, 0, 0, 0, "", 2, "", 2, nullptr));
    if (r == nullptr)
        return nullptr;
    // Added before the timer is started, since ProcessTimer finds the record by reference and a
    // record on no list counts as unknown.
    pending_.AddToTail(r);
    r->SetCallState(CHostCallRecord::WaitForCall);
    r->SetIncomingDIDPhoneNumber(called);
    r->SetIncomingCallDetails(&a);
    r->SetMediaIpFamilySelected(family);
    r->SendAccepted(evt);
    // Limits how long the call may wait. ProcessRingDetect stops the timer when a channel takes
    // the call.
    r->StartCallTimer(int32_t(GetHostModule()->GetInboundCallTimeout()));
    return r;
}

void CHostIPCC::ProcessTimer(void *context, uint32_t timer_id)
{
    // The context is the record's reference, looked up like any other.
    CHostCallRecord *r = FindRecord(wire_ref(context));
    // A timer can fire after its record has gone. The lookup then finds nothing and the event is
    // dropped, which is why a reference is passed and not a pointer.
    if (r == nullptr) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "ProcessTimer:invalid call record: hm=0x%x, hcr=0x%p",
                 GetHostModule()->GetModule(), context);
        return;
    }
    r->ProcessTimerEvent(timer_id);
}

// ---- Gateway status -----------------------------------------------------------------------

CHostModuleRecord::CHostModuleRecord(CHostIPCC *facility, uintptr_t ref, const m_tovk_addr *app)
    : facility_(facility), ref_(ref)
{
    // Without an address app_ keeps its default. ProcessHostEvent tests the address before sending
    // to it.
    if (app != nullptr)
        app_ = *app;
}

// Takes itself off both lists, so deleting a record cannot leave either list with a pointer to it.
// The facility must outlive its records for this.
CHostModuleRecord::~CHostModuleRecord()
{
    if (facility_ != nullptr) {
        (void)facility_->GetZfkAppList().Remove(this);
        (void)facility_->GetZfkNotifyList().Remove(this);
    }
}

// Unlinks the records without deleting them, since one of them may still be on the other list.
HMRList::~HMRList()
{
    while (RemoveFromHead() != nullptr) {
    }
}

// One record can be on apps_ and notify_ at the same time, so the chaining goes through link() and
// not through one next pointer shared by both lists.
void HMRList::AddToTail(CHostModuleRecord *r)
{
    // A record already on this list is left where it is; linking it in a second time would break
    // the chain and the count.
    if (r == nullptr || InQueueAlready(r))
        return;
    link(r, nullptr);
    if (tail_ != nullptr)
        link(tail_, r);
    else
        head_ = r;
    tail_ = r;
    ++count_;
}

CHostModuleRecord *HMRList::Remove(CHostModuleRecord *r)
{
    CHostModuleRecord *prev = nullptr;
    for (CHostModuleRecord *c = head_; c != nullptr; prev = c, c = link(c)) {
        if (c != r)
            continue;
        if (prev != nullptr)
            link(prev, link(c));
        else
            head_ = link(c);
        if (tail_ == c)
            tail_ = prev;
        link(c, nullptr);
        --count_;
        return c;
    }
    return nullptr;
}

bool HMRList::InQueueAlready(const CHostModuleRecord *r) const
{
    for (CHostModuleRecord *c = head_; c != nullptr; c = link(c))
        if (c == r)
            return true;
    return false;
}

CHostModuleRecord *HMRList::Find(uintptr_t ref) const
{
    // Reference 0 means that the application gave none, so it does not match any record.
    if (ref == 0)
        return nullptr;
    for (CHostModuleRecord *c = head_; c != nullptr; c = link(c))
        if (c->GetZfkRef() == ref)
            return c;
    return nullptr;
}

void CHostIPCC::AddAppRecord(HMRList &list, CHostModuleRecord *r)
{
    // An application is known by its reference: a second request of the
    // same reference replaces the first record in this list.
    if (CHostModuleRecord *old = list.Find(r->GetZfkRef())) {
        (void)list.Remove(old);
        // The replaced record is deleted only when neither list holds it. On a repeated start
        // request the old record first leaves notify_ and survives because it may still be on
        // apps_; the second call takes it off there and deletes it.
        if (!apps_.InQueueAlready(old) && !notify_.InQueueAlready(old))
            delete old;
    }
    list.AddToTail(r);
}

// False means that the command could not be formed or the send failed. ProcessStartCmd keeps no
// record of an application it could not answer.
bool CHostIPCC::SendHostStatusAnswer(uint32_t event, const m_tovk_addr &to, uint32_t error)
{
    EccCmd c(TOVK_VERB_EVENT, event);
    c.Int(IP_CC_ERROR_CODE_TAG, TOVK_TYPE_LONG, error);
    return c.ok() && SendPacketToApp(to, c.pa());
}

// Starts a standing subscription to gateway status. It queries the library, answers the
// application, and records it on both lists: notify_ for later changes and apps_ for the one
// answer to this query.
void CHostIPCC::ProcessStartCmd(uint32_t specifier, args_packet *pa)
{
    const uint32_t m = GetHostModule()->GetModule();
    if (specifier != IP_CC_HOST_STATUS_NOTIFY_REQUEST) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "ProcessStartCmd: hm=0x%x, Invalid Command (cmd=%d) Specified", m,
                 int(specifier));
        return;
    }
    // The stack name is what the library reported in Initialise. Until that has happened it does
    // not read "SIP" and the request is refused with an error event.
    if (std::strcmp(stack_name_, "SIP") != 0) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR,
                 "ProcessStartCmd: hm=0x%x, command (cmd=%d) only supported on SIP", m, int(specifier));
        (void)SendErrorPacket(pa->reply, IP_CC_HOST_STATUS_NOTIFY_REQUEST, 5);
        return;
    }
    uint32_t ref = 0, type = 0;
    while (TovkIntGetTaggedValues(pa) == 1) {
        if (pa->tag_id == IP_CC_USER_REF_TAG)
            ref = tovk_ipcc_tag_uint(pa);
        else if (pa->tag_id == IP_CC_HOST_STATUS_NOTIFY_TYPE_TAG)
            type = tovk_ipcc_tag_uint(pa);
    }
    // Stays 0 for a type other than gateway status, so such a request is answered as started and
    // recorded without a query.
    int32_t r = 0;
    if (type == IP_CC_HOST_STATUS_GATEWAY) {
        CIPI_cmd *cmd = ScratchCommand();
        if (cmd == nullptr)
            return;
        // Widened with its sign exactly like the reference stored in the record below.
        // ProcessHostEvent compares the full pointer width, so on a 64-bit build 0x80000001 must
        // be 0xFFFFFFFF80000001 on both sides to match.
        cmd->call_reference = reinterpret_cast<void *>(widened(ref));
        r = SendHostCipiCommand(Command_CIPI_QueryGatewayStatus, cmd);
    }
    const bool answered = SendHostStatusAnswer(IP_CC_HOST_STATUS_NOTIFY_STARTED_EVENT, pa->reply, uint32_t(r));
    // An application without a reference could never be found again (its
    // FINISH and its answers go by reference): it gets no record.
    if (!answered || r != 0 || ref == 0)
        return;
    CHostModuleRecord *rec = new (std::nothrow) CHostModuleRecord(this, uintptr_t(widened(ref)), &pa->reply);
    if (rec == nullptr)
        return;
    AddAppRecord(notify_, rec);
    AddAppRecord(apps_, rec);
}

void CHostIPCC::ProcessFinishCmd(uint32_t specifier, args_packet *pa)
{
    if (specifier != IP_CC_HOST_STATUS_NOTIFY_REQUEST)
        return;
    uint32_t ref = 0;
    while (TovkIntGetTaggedValues(pa) == 1)
        if (pa->tag_id == IP_CC_USER_REF_TAG)
            ref = tovk_ipcc_tag_uint(pa);
    // Only the standing subscription ends here. The finished event is sent whether or not a record
    // was found, so repeating the request does no harm.
    if (CHostModuleRecord *rec = notify_.Find(uintptr_t(widened(ref)))) {
        (void)notify_.Remove(rec);
        // A query may still be unanswered. In that case the record stays on apps_ and is deleted
        // when its status event arrives.
        if (!apps_.InQueueAlready(rec))
            delete rec;
    }
    (void)SendHostStatusAnswer(IP_CC_HOST_STATUS_NOTIFY_FINISHED_EVENT, pa->reply, 0);
}

// Asks for the gateway status once. The record goes on apps_ alone, so the application gets the
// answer to this query but no later changes. Unlike the start command it sends no confirmation of
// its own.
void CHostIPCC::ProcessHostStatusRequest(uint32_t request, args_packet *pa)
{
    const uint32_t m = GetHostModule()->GetModule();
    if (std::strcmp(stack_name_, "SIP") != 0) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR,
                 "ProcessHostStatusRequest: hm=0x%x, command (cmd=%d) only supported on SIP", m, int(request));
        (void)SendErrorPacket(pa->reply, IP_CC_HOST_STATUS_REQUEST, 5);
        return;
    }
    uint32_t ref = 0, type = 0;
    while (TovkIntGetTaggedValues(pa) == 1) {
        if (pa->tag_id == IP_CC_USER_REF_TAG)
            ref = tovk_ipcc_tag_uint(pa);
        else if (pa->tag_id == IP_CC_HOST_STATUS_NOTIFY_TYPE_TAG)
            type = tovk_ipcc_tag_uint(pa);
    }
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, "ProcessHostStatusRequest: hm=0x%x, cmd=%s (%d), NotifyType=%d",
             m, GetIpCcRequestName(int(request)), int(request), int(type));
    if (type == IP_CC_HOST_STATUS_GATEWAY) {
        CIPI_cmd *cmd = ScratchCommand();
        if (cmd == nullptr)
            return;
        cmd->call_reference = reinterpret_cast<void *>(widened(ref));
        (void)SendHostCipiCommand(Command_CIPI_QueryGatewayStatus, cmd);
    }
    if (ref == 0)
        return;  // no answer could find it
    // Adding the record after the command was sent is early enough: the answer comes through the
    // event thread and the module's task queue, so it is not handled before this method returns.
    if (CHostModuleRecord *rec = new (std::nothrow) CHostModuleRecord(this, uintptr_t(widened(ref)), &pa->reply))
        AddAppRecord(apps_, rec);
}

// Accepts the two gateway events. It traces what it turns away, so a call event without a record
// leaves a line here before ProcessLibraryEvent reports it too.
bool CHostIPCC::ValidHostEvent(const CIPI_evt *event)
{
    if (event != nullptr && (event->event == Event_CIPI_GatewayStatus || event->event == Event_CIPI_GatewayStatusChange))
        return true;
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "CHostIPCC::ValidHostEvent: Invalid Event 0x%x Received",
             event != nullptr ? unsigned(event->event) : 0u);
    return false;
}

bool CHostIPCC::SendHostStatusNotify(uint32_t event, const m_tovk_addr &to, const CIPI_evt *evt)
{
    // Status and response of gateways 1 to 4, in pairs, open the payload.
    uint32_t words[2 * IP_CC_HOST_STATUS_PAIRS];
    std::memcpy(words, &evt->u, sizeof(words));
    EccCmd c(TOVK_VERB_EVENT, event);
    c.Int(IP_CC_HOST_STATUS_NOTIFY_TYPE_TAG, TOVK_TYPE_SHORT, IP_CC_HOST_STATUS_GATEWAY);
    // The words alternate between status and response: gateway index 0 uses words 0 and 1, index 1
    // uses words 2 and 3. The tags go out in the same order, and the receiver can tell the
    // gateways apart only by that order.
    for (int g = 0; g < IP_CC_HOST_STATUS_PAIRS; ++g)
        c.Int(IP_CC_HOST_STATUS_GATEWAY_STATUS_TAG, TOVK_TYPE_SHORT, words[2 * g])
            .Int(IP_CC_HOST_STATUS_GATEWAY_RESPONSE_TAG, TOVK_TYPE_SHORT, words[2 * g + 1]);
    return c.ok() && SendPacketToApp(to, c.pa());
}

// A status event goes to the one application whose reference it carries; a change event goes to
// all subscribers on notify_. The result is -1 when a send failed, and for a change event it
// reflects the last one tried.
int CHostIPCC::ProcessHostEvent(const CIPI_evt *evt)
{
    const uintptr_t ref = reinterpret_cast<uintptr_t>(evt->call_reference);
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, "ProcessHostEvent: Event %s (0x%x), ZfkRef=0x%x",
             GetCipiEventName(evt->event), unsigned(evt->event), unsigned(ref));
    int result = 0;
    if (evt->event == Event_CIPI_GatewayStatus) {
        CHostModuleRecord *rec = apps_.Find(ref);
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, "ProcessHostEvent: Event_CIPI_GatewayStatus, ZfkRef=0x%x, hmr=0x%x",
                 unsigned(ref), unsigned(reinterpret_cast<uintptr_t>(rec)));
        if (rec != nullptr && IsTovkAddrValid(rec->GetAppAddr())) {
            // The query has been answered, so the record leaves apps_ even if the send failed. It
            // lives on only as a subscription on notify_.
            result = SendHostStatusNotify(IP_CC_HOST_STATUS_NOTIFY_EVENT, rec->GetAppAddr(), evt) ? 0 : -1;
            (void)apps_.Remove(rec);
            if (!notify_.InQueueAlready(rec))
                delete rec;
        }
    } else if (evt->event == Event_CIPI_GatewayStatusChange) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE,
                 "ProcessHostEvent: Event_CIPI_GatewayStatusChange, Number of Apps to Notify: %d", notify_.GetSize());
        for (CHostModuleRecord *rec = notify_.GetHead(); rec != nullptr;) {
            // Read before the send, because a failed send can delete rec and its link with it.
            CHostModuleRecord *next = notify_.GetNext(rec);
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, "ProcessHostEvent: Event_CIPI_GatewayStatusChange, hmr=0x%x",
                     unsigned(reinterpret_cast<uintptr_t>(rec)));
            if (IsTovkAddrValid(rec->GetAppAddr())) {
                const bool sent = SendHostStatusNotify(IP_CC_HOST_STATUS_CHANGE_NOTIFY_EVENT, rec->GetAppAddr(), evt);
                result = sent ? 0 : -1;
                // A subscriber that cannot be reached is dropped at the first failed send and has
                // to start its subscription again to hear of later changes.
                if (!sent) {
                    (void)notify_.Remove(rec);
                    if (!apps_.InQueueAlready(rec))
                        delete rec;
                }
            }
            rec = next;
        }
    }
    return result;
}


void CHostIPCC::ProcessRequest(uint32_t specifier, args_packet *pa)
{
    // The ranges rely on the numeric order of the request codes. A new code placed inside one of
    // them goes to ProcessCallRequest, and a code outside both that is not named below is ignored.
    if ((specifier >= IP_CC_RING_DETECT_REQUEST && specifier <= IP_CC_USER_MSG_REQUEST) ||
        (specifier >= IP_CC_IP_PORT_AVAILABLE_REQUEST && specifier <= IP_CC_SET_USER_SIP_HEADERS_REQUEST))
        ProcessCallRequest(specifier, pa);
    else if (specifier == IP_CC_RECONFIGURE_REQUEST)
        Reconfigure(pa);
    else if (specifier == IP_CC_HOST_STATUS_REQUEST)
        ProcessHostStatusRequest(specifier, pa);
}

// Reads the tags of a call request into two places: the command that goes on to the library and
// the fields the facility itself uses. Both are cleared first, so an absent tag reads as 0 except
// for the two families.
bool CHostIPCC::ReadCallRequest(args_packet *pa, CIPI_cmd *cmd, HostRequestFields *h)
{
    std::memset(cmd, 0, sizeof(*cmd));
    std::memset(h, 0, sizeof(*h));
    // Without a family tag the family is 2, the same value ProcessCallRequest gives a record made
    // just for user headers.
    h->media_ip_family = 2;
    h->media_ip_family2 = 2;
    int rc = 0;
    while ((rc = TovkIntGetTaggedValues(pa)) == 1) {
        ++h->tags;
        const uint32_t v = tovk_ipcc_tag_uint(pa);
        switch (pa->tag_id) {
        case IP_CC_USER_REF_TAG:
            h->user_ref = v;
            // The reference is kept twice: unwidened in h, where FindWithdrawn compares it, and
            // widened in the command for the library.
            cmd->call_reference = reinterpret_cast<void *>(widened(v));
            break;
        case IP_CC_STACK_REF_TAG:
            h->stack_ref = v;
            h->has_stack_ref = true;
            // A provisional value. ProcessCallRequest replaces it with the record's own reference
            // once the record is known.
            cmd->channel = reinterpret_cast<void *>(widened(v));
            break;
        case IP_CC_IE_COUNT_TAG: h->ie_count = v; break;
        case IP_CC_IE_DATA_TAG: h->ie_length = take_bytes(pa, h->ie_data, sizeof(h->ie_data)); break;
        case IP_CC_PYRN_CHANNEL_TAG: h->channel = v; break;
        case IP_CC_PYRN_MODULE_TAG: h->module = v; break;
        case IP_CC_TRANSFER_STACK_REF_TAG: h->transfer_stack_ref = v; break;
        case IP_CC_CALLED_ADDRESS_TAG: take_text(pa, cmd->u.call.destination, 255); break;
        case IP_CC_CALLING_ADDRESS_TAG: take_text(pa, cmd->u.call.from, 255); break;
        case IP_CC_CAUSE_CODE_TAG: h->cause = widened(v); break;
        case IP_CC_USER_MSG_TAG: h->user_msg_length = take_bytes(pa, h->user_msg, sizeof(h->user_msg)); break;
        case IP_CC_MEDIA_IP_ADDRESS_TAG: take_text(pa, h->media_address, 127); break;
        // Each port is kept under its own name, and port holds whichever of the two tags came
        // last.
        case IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG: h->audio_port = h->port = v; break;
        case IP_CC_MEDIA_IMAGE_IP_PORT_NUM_TAG: h->image_port = h->port = v; break;
        case IP_CC_MEDIA_TYPE_TAG: h->media_type = v; break;
        case IP_CC_T38_CONNECT_TAG: h->t38_connect = static_cast<uint8_t>(v); break;
        case IP_CC_GENERATE_CED_TAG: h->generate_ced = static_cast<uint8_t>(v); break;
        case IP_CC_CALL_PROTOCOL_TAG: std::memcpy(cmd->u.call.reserved + 4, &v, sizeof(v)); break;
        case IP_CC_FAX_PASSTHROUGH_TAG: h->fax_passthrough = static_cast<uint8_t>(v); break;
        case IP_CC_SUBCAUSE_CODE_TAG: h->subcause = widened(v); break;
        case IP_CC_CAUSE_LOCATION_TAG: h->cause_location = widened(v); break;
        case IP_CC_MEDIA_IP_FAMILY_TAG: h->media_ip_family = v; break;
        case IP_CC_MEDIA_IP_ADDRESS2_TAG: take_text(pa, h->media_address2, 127); break;
        case IP_CC_MEDIA_IP_FAMILY2_TAG: h->media_ip_family2 = v; break;
        case IP_CC_MEDIA_IP_PREFERENCE_TAG: h->ip_preference = v; break;
        case IP_CC_MEDIA_IP_SCOPE_ID_TAG: h->scope_id = v; break;
        case IP_CC_CALL_TRANSPORT_TAG: cmd->u.call.transport = static_cast<int32_t>(v); break;
        case IP_CC_IAF_SUPPORTED_TAG: h->iaf_supported = static_cast<uint8_t>(v); break;
        case IP_CC_IAF_MAX_BIT_RATE_TAG: h->iaf_max_bit_rate = v; break;
        case IP_CC_SIP_HEADER_NAME_TAG:
            // Names and values are counted separately, so the nth value belongs to the nth name
            // however the tags are interleaved. No more than five of either are stored.
            if (h->header_names < 5)
                take_text(pa, cmd->u.user_headers.headers[h->header_names].name, 63);
            // Counts past the five stored entries, so seven names and five values are still seen
            // as a mismatch later on.
            ++h->header_names;
            break;
        case IP_CC_SIP_HEADER_VALUE_TAG:
            if (h->header_values < 5)
                take_text(pa, cmd->u.user_headers.headers[h->header_values].value, 127);
            ++h->header_values;
            break;
        // Takes the low 16 bits as a signed number, so 0xFFFF becomes -1.
        case IP_CC_FAX_MEDIA_FEATURE_TAG_TAG: cmd->u.call.fax_kind = static_cast<int32_t>(static_cast<int16_t>(v)); break;
        case IP_CC_FALLBACK_RTP_REINVITE_TAG: h->fallback_rtp_reinvite = v; break;
        case IP_CC_RETRY_NUMBER_TAG: h->retry_number = static_cast<uint8_t>(v); break;
        default: break;
        }
    }
    // True when the tags ended normally. After a tag that does not parse the result is false, and
    // the fields read up to that point stay filled.
    return rc == 0;
}

// Handles a call request in stages: read the tags, treat a withdrawal apart, watch the sending
// session, find or make the record, and hand the command to the record. Requests for an existing
// record are accepted only from the call control that owns it.
void CHostIPCC::ProcessCallRequest(uint32_t code, args_packet *pa)
{
    // The request's command and fields, made once with the facility: a
    // request allocates nothing.
    CIPI_cmd *cmd = request_cmd_.get();
    // Either is null when the constructor could not allocate it; call requests are then dropped
    // without an answer.
    HostRequestFields *h = request_fields_.get();
    if (cmd == nullptr || h == nullptr)
        return;
    (void)ReadCallRequest(pa, cmd, h);
    // Only the requests that end a call read a cause: the drop layout
    // would otherwise overwrite another request's payload (a SETUP's From).
    if (code == IP_CC_RELEASE_REQUEST || code == IP_CC_CLEAR_REQUEST || code == IP_CC_RESET_REQUEST) {
        // Filled from h after all tags are read, because the call and drop layouts share the same
        // memory within the command.
        cmd->u.drop.cause = h->cause;
        cmd->u.drop.subcause = h->subcause;
        cmd->u.drop.unused = h->cause_location;
    }
    CHostModule *hm = GetHostModule();
    const uint32_t m = hm->GetModule();
    if ((code == IP_CC_RESET_REQUEST || code == IP_CC_CLEAR_REQUEST) && !h->has_stack_ref) {
        // A withdrawal: the port has already let the call go.
        CHostCallRecord *w = FindWithdrawn(pa->reply, h->user_ref);
        if (w == nullptr) {
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_WARNING,
                     "ProcessCallRequest:%s without STACK_REF names no call record: hm=0x%x, user_ref=0x%X",
                     GetIpCcRequestName(int(code)), m, unsigned(h->user_ref));
            return;
        }
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_BASIC,
                 "ProcessCallRequest:%s withdraws hcr=0x%p [%X,%X], call state=%s(%d)", GetIpCcRequestName(int(code)),
                 static_cast<void *>(w), unsigned(w->GetModuleNum()), unsigned(w->GetChannelNum()),
                 GetCallStateName(w->GetCallState()), int(w->GetCallState()));
        // A withdrawal that names no cause ends the call with cause 31; one that names 16 ends it
        // with 16. The record may be deleted by this call, so w is not used afterwards.
        LetGo(w, h->cause != 0 ? h->cause : kCauseCallControlGone);
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_BASIC, "ProcessCallRequest:withdrawn: Waiting=%d, Active=%d, Pending=%d",
                 waiting_.GetSize(), active_.GetSize(), pending_.GetSize());
        return;
    }
    // These are the requests that can give a session a record. The watch is asked for before the
    // record exists, and a watch that cannot be set up does not stop the request.
    if (code == IP_CC_RING_DETECT_REQUEST || code == IP_CC_SETUP_REQUEST || code == IP_CC_SET_USER_SIP_HEADERS_REQUEST)
        WatchSession(pa->reply);
    // A board channel the routing table does not know: its board started
    // after the ordinals were read.
    if ((code == IP_CC_RING_DETECT_REQUEST || code == IP_CC_SETUP_REQUEST) && routing_.GetNumRoutingRules() > 0 &&
        !routing_.ChannelKnown(h->module, h->channel)) {
        char reason[64];
        std::snprintf(reason, sizeof(reason), "a request of board channel [%X,%X]", unsigned(h->module),
                      unsigned(h->channel));
        RefreshRoutingChannels(reason);
    }
    CHostCallRecord *record = nullptr;
    // Set when ProcessRingDetect has already run the request on its record, so that the end of
    // this method does not run it a second time, even if the record has ended meanwhile.
    bool done = false;
    // The fax transport of a new call decides its image port.
    uint32_t transport = 0;
    if (code == IP_CC_RING_DETECT_REQUEST || code == IP_CC_SETUP_REQUEST) {
        // Without passthrough on the module's side transport stays 0, so T.38 remains possible
        // whatever is configured. With it the configured transport counts, and a SETUP with value
        // 2 rules T.38 out for this call.
        if (h->fax_passthrough == 0) {
            if (hm->GetFaxTransportProtocol() == kT38Never)
                EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_WARNING,
                         "[%X,%X] WARNING: ProcessCallRequest: %s - T38_NEVER set for FAX_TRANSPORT_PROTOCOL but Module "
                         "Doesn't Support FAX Passthrough - Allowing T.38",
                         unsigned(h->module), unsigned(h->channel), GetIpCcRequestName(int(code)));
        } else {
            transport = uint32_t(hm->GetFaxTransportProtocol());
            if (code == IP_CC_SETUP_REQUEST && h->fax_passthrough == 2)
                transport = uint32_t(kT38Never);
        }
    }
    // The image port is separate only if T.38 may be used and unique ports are on. With audio 5000
    // and image 5002 the call gets 5002 in that case, and 5000 when transport is 2 or unique ports
    // are off.
    const uint32_t image_port =
        transport != uint32_t(kT38Never) && hm->GetMediaUseUniquePort() ? h->image_port : h->audio_port;
    // The record it returns is on no list yet, and it is null when memory or references ran out.
    // Each use has to add it to the list that suits the request.
    auto make = [&]() {
        return Checked(new (std::nothrow) CHostCallRecord(this, h->module, h->channel, h->audio_port, image_port,
                                                          h->media_address, h->media_ip_family, h->media_address2,
                                                          h->media_ip_family2, &pa->reply));
    };
    auto settle = [&](CHostCallRecord *r) {
        r->SetFaxPassthrough(h->fax_passthrough);
        r->SetMediaIpFamilyPreference(h->ip_preference);
        // Scope id 0 means that the request gave none, so the record keeps the one it has.
        if (h->scope_id != 0)
            r->SetMediaIpScopeId(h->scope_id);
    };
    switch (code) {
    case IP_CC_RING_DETECT_REQUEST:
        // A pending inbound call is tried first. When one is found the request is carried out
        // right there, and only without one does the channel start to wait.
        record = ProcessRingDetect(pa, cmd, h, image_port, &done);
        if (record == nullptr && !done) {
            // A board channel is armed by its own call control alone; arming
            // it again takes no more room.
            bool again = false;
            for (CHostCallRecord *old = waiting_.GetHead(); old != nullptr; old = old->next()) {
                if (old->GetModuleNum() != h->module || old->GetChannelNum() != h->channel)
                    continue;
                // All records of the channel are checked here before the second loop deletes any,
                // so a request from a foreign session changes nothing.
                if (!FromCallControlOf(old, pa->reply, code))
                    return;
                again = true;
            }
            // The limit applies to channels the sender does not hold yet. Arming a held channel
            // again replaces its record and leaves the number the same.
            if (!again && !RoomToWait(pa->reply))
                return;
            // A board channel waits for one call at a time: a ring detection
            // it armed before (whose withdrawal never came) gives way.
            for (CHostCallRecord *old = waiting_.GetHead(); old != nullptr;) {
                // Saved first, because old may be deleted in this pass.
                CHostCallRecord *next = old->next();
                if (old->GetModuleNum() == h->module && old->GetChannelNum() == h->channel) {
                    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_WARNING,
                             "ProcessCallRequest:IP_CC_RING_DETECT_REQUEST [%X,%X] replaces the waiting hcr=0x%p",
                             unsigned(h->module), unsigned(h->channel), static_cast<void *>(old));
                    (void)old->ResetCall(kCauseCallControlGone);
                    delete old;  // unlinks itself
                }
                old = next;
            }
            record = make();
            if (record != nullptr) {
                settle(record);
                waiting_.AddToTail(record);
            }
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_BASIC,
                     "ProcessCallRequest:IP_CC_RING_DETECT_REQUEST (NO MATCH): Waiting=%d, Active=%d, Pending=%d",
                     waiting_.GetSize(), active_.GetSize(), pending_.GetSize());
        }
        break;
    case IP_CC_SETUP_REQUEST: {
        // The channel's user headers, whatever other record of it (an
        // earlier call still ending) comes first.
        CHostCallRecord *existing = GetUserHeadersRecord(h->module, h->channel);
        if (existing != nullptr && !FromCallControlOf(existing, pa->reply, code))
            return;
        // Headers set before the SETUP made a record without ports or addresses. It is filled in
        // and used for the call, so the headers and the call share one record.
        if (existing != nullptr) {
            record = existing;
            record->UpdateCallRecord(h->module, h->channel, h->audio_port, image_port, h->media_address,
                                     h->media_ip_family, h->media_address2, h->media_ip_family2, &pa->reply);
        } else {
            record = make();
            if (record != nullptr)
                active_.AddToTail(record);
        }
        if (record != nullptr) {
            settle(record);
            // These two settings are given only to outbound calls; settle holds what both kinds of
            // call need.
            record->SetRetryNumber(h->retry_number);
            record->SetFallbackRtpReinvite(h->fallback_rtp_reinvite);
        }
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_BASIC,
                 "ProcessCallRequest:IP_CC_SETUP_REQUEST: Waiting=%d, Active=%d, Pending=%d", waiting_.GetSize(),
                 active_.GetSize(), pending_.GetSize());
        break;
    }
    case IP_CC_CONNECT_REQUEST:
        if (CHostCallRecord *r = FindRecord(h->stack_ref)) {
            if (!FromCallControlOf(r, pa->reply, code))
                return;
            // Set before the request is run on the record further down, which looks the record up
            // again by the same stack reference.
            r->SetFaxPassthrough(h->fax_passthrough);
        }
        break;
    case IP_CC_SET_USER_SIP_HEADERS_REQUEST: {
        int n = h->header_names;
        if (h->header_names != h->header_values) {
            // Only complete pairs are used: with three names and two values n is 2 and the third
            // name is left out.
            n = h->header_names < h->header_values ? h->header_names : h->header_values;
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR,
                     "ProcessCallRequest: IP_CC_SET_USER_SIP_HEADERS_REQUEST: Mismatch in # of User Header Names (%d) "
                     "and Values (%d), Using first %d",
                     h->header_names, h->header_values, n);
        }
        // at most the five entries the command holds
        cmd->u.user_headers.count = n > 5 ? 5 : n;
        // Headers set again before the SETUP (an attempt that failed after
        // them, a redial) replace the earlier ones: that record lets its
        // library channel go and ends, so a channel holds one at most.
        if (CHostCallRecord *earlier = GetUserHeadersRecord(h->module, h->channel)) {
            if (!FromCallControlOf(earlier, pa->reply, code))
                return;
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_BASIC,
                     "ProcessCallRequest:IP_CC_SET_USER_SIP_HEADERS_REQUEST: [%X,%X] replaces the headers of hcr=0x%p",
                     unsigned(h->module), unsigned(h->channel), static_cast<void *>(earlier));
            earlier->ReleaseUserHeaders();
        }
        // Made without ports or media addresses, as the request has none to give. The SETUP for
        // the same channel supplies them through UpdateCallRecord.
        record = Checked(new (std::nothrow) CHostCallRecord(this, h->module, h->channel, 0, 0, "", 2, "", 2, &pa->reply));
        if (record != nullptr)
            active_.AddToTail(record);
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_BASIC,
                 "ProcessCallRequest:IP_CC_SET_USER_SIP_HEADERS_REQUEST: Waiting=%d, Active=%d, Pending=%d",
                 waiting_.GetSize(), active_.GetSize(), pending_.GetSize());
        break;
    }
    default: break;
    }
    // Common last step: the record runs the request. A record made above is used directly;
    // otherwise the stack reference names it and the sender has to be its call control.
    if (!done) {
        if (record == nullptr) {
            record = FindRecord(h->stack_ref);
            if (record != nullptr && !FromCallControlOf(record, pa->reply, code))
                return;
        }
        if (record != nullptr)
            cmd->channel = reinterpret_cast<void *>(uintptr_t(record->Reference()));
        // Checks that the record is on a list before running it. A request whose reference names
        // no record is traced and gets no answer.
        if (ValidCallRecord(record))
            record->ProcessCRRequest(code, cmd);
        else
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR,
                     "ProcessCallRequest:invalid call record: hm=0x%x, hcr=0x%p, req=%s(%d)", m,
                     reinterpret_cast<void *>(uintptr_t(h->stack_ref)), GetIpCcRequestName(int(code)), int(code));
    }
}

// Gives a pending inbound call to the channel that has just asked for one. There are three
// outcomes: null with done false means no call fits, a record with done false is one that failed
// its check, and done true means the request has been run, whether or not the record still exists.
CHostCallRecord *CHostIPCC::ProcessRingDetect(args_packet *pa, CIPI_cmd *cmd, HostRequestFields *h,
                                              uint32_t image_port, bool *done)
{
    *done = false;
    const uint32_t f1 = h->media_ip_family, f2 = h->media_ip_family2;
    // The family of a pending inbound call is the one it came with.
    auto family_fits = [&](const CHostCallRecord *c) {
        // The channel offers up to two families, and either may be the one the call came with.
        return f1 == c->GetMediaIpFamilySelected() || f2 == c->GetMediaIpFamilySelected();
    };
    CHostCallRecord *taken = nullptr, *remembered = nullptr;
    const bool rules = routing_.GetNumRoutingRules() > 0;
    if (rules) {
        for (CHostCallRecord *c = pending_.GetHead(); c != nullptr; c = c->next()) {
            const CIPI_alerting *d = c->GetIncomingCallDetails();
            char called[257] = {}, calling[257] = {};
            // A record without call details is matched with two empty addresses.
            if (d != nullptr) {
                std::snprintf(called, sizeof(called), "%.*s", int(sizeof(d->called_party)), d->called_party);
                std::snprintf(calling, sizeof(calling), "%.*s", int(sizeof(d->calling_party)), d->calling_party);
            }
            const uint32_t r = routing_.CallMatchesRoutingRule(called, calling);
            // The rule must fit both sides: the call's addresses choose the rule, and the rule
            // must cover the requesting channel. The oldest such call is taken.
            if (r > 0 && family_fits(c) && routing_.ChannelMatchesRoutingRule(h->module, h->channel, r)) {
                taken = c;
                EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_BASIC,
                         "Routing Pending Inbound Call: called addr=\"%s\", calling addr=\"%s\" using routing rule #%d "
                         "to hcr=0x%p [%X,%X]",
                         called, calling, int(r), static_cast<void *>(c), unsigned(h->module), unsigned(h->channel));
                break;
            }
            // Remembers the oldest call that no rule covers. It is used only after the whole list
            // held no call for this channel by rule, and only for a channel that is in no rule
            // itself.
            if (r == 0 && remembered == nullptr)
                remembered = c;
        }
    }
    if (taken == nullptr) {
        if (!rules) {
            // Without rules the numbers decide: the channel's number must be the beginning of the
            // called one. The first family is tried over the whole list before the second, so an
            // older call of the second family can come after a newer one of the first.
            taken = pending_.Find(cmd->u.call.destination, true, f1);
            if (taken == nullptr && f2 != 0)
                taken = pending_.Find(cmd->u.call.destination, true, f2);
        } else if (remembered != nullptr && routing_.ChannelMatchesRoutingRule(h->module, h->channel) == 0 &&
                   family_fits(remembered)) {
            taken = remembered;
            const CIPI_alerting *d = remembered->GetIncomingCallDetails();
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_BASIC,
                     "Routing Pending Inbound Call: called addr=\"%.256s\", calling addr=\"%.256s\" to hcr=0x%p [%X,%X] "
                     "(No Routing-Rule Match)",
                     d != nullptr ? d->called_party : "", d != nullptr ? d->calling_party : "",
                     static_cast<void *>(remembered), unsigned(h->module), unsigned(h->channel));
        }
    }
    if (taken == nullptr)
        return nullptr;
    if (!ValidCallRecord(taken))
        return taken;  // the caller traces it
    // Must stop before the call goes on; otherwise the inbound call timeout would still reach a
    // call that a channel has taken.
    taken->StopCallTimer();
    (void)pending_.Remove(taken);
    // A pending record was made with module and channel 0 and no owner. This gives it the channel,
    // ports, media addresses and call control of the request.
    taken->UpdateCallRecord(h->module, h->channel, h->audio_port, image_port, h->media_address, f1,
                            h->media_address2, f2, &pa->reply);
    taken->SetFaxPassthrough(h->fax_passthrough);
    taken->SetMediaIpFamilyPreference(h->ip_preference);
    if (h->scope_id != 0)
        taken->SetMediaIpScopeId(h->scope_id);
    // On the active list before the request is run, since FindRecord needs the record to be on a
    // list for the steps that follow.
    active_.AddToTail(taken);
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_BASIC,
             "ProcessCallRequest:IP_CC_RING_DETECT_REQUEST (MATCH): Waiting=%d, Active=%d, Pending=%d",
             waiting_.GetSize(), active_.GetSize(), pending_.GetSize());
    cmd->channel = reinterpret_cast<void *>(uintptr_t(taken->Reference()));
    // The reference is kept because running a request can end the call and delete the record. Each
    // later step looks the record up again and does nothing when it has gone.
    const uint32_t ref = taken->Reference();
    taken->ProcessCRRequest(IP_CC_RING_DETECT_REQUEST, cmd);
    *done = true;
    // The call's held media offer and headers follow, while it lives.
    if (CHostCallRecord *r = FindRecord(ref))
        r->ProcessMediaOfferEvent();
    if (CHostCallRecord *r = FindRecord(ref))
        r->ProcessSIPHeadersEvent();
    return FindRecord(ref);
}

// Finds the record a withdrawal means. Both the user reference and the sender must match, since
// two applications may choose the same number. Pending calls are not searched, as they were made
// without a call control address.
CHostCallRecord *CHostIPCC::FindWithdrawn(const m_tovk_addr &from, uint32_t user_ref) const
{
    for (const HCRList *l : {&waiting_, &active_})
        for (CHostCallRecord *r = l->GetHead(); r != nullptr; r = r->next())
            if (r->GetZfkRef() == user_ref && same_addr(r->GetCallControlAddress(), from))
                return r;
    return nullptr;
}

// Guards a record against requests from sessions other than the one that owns it. A mismatch is
// traced and the caller drops the request without an answer.
bool CHostIPCC::FromCallControlOf(const CHostCallRecord *r, const m_tovk_addr &from, uint32_t code) const
{
    if (same_addr(r->GetCallControlAddress(), from))
        return true;
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_WARNING,
             "ProcessCallRequest:%s from (%02X %02X %02X %02X), not the call control of hcr=0x%p [%X,%X], dropped: "
             "hm=0x%x",
             GetIpCcRequestName(int(code)), from.mm_bFacility, from.mm_bChannel, from.mm_bModule, from.mm_bMachine,
             static_cast<const void *>(r), unsigned(r->GetModuleNum()), unsigned(r->GetChannelNum()),
             GetHostModule()->GetModule());
    return false;
}

bool CHostIPCC::FromBoardChannelOf(const CHostCallRecord *r, const m_tovk_addr &from) const
{
    // The board answers from the address its switch requests went to: the
    // call-switch channel of the module that carries the call (no
    // application holds an address in a board's module). Packet version 0
    // carries address bytes of 7 bits.
    const m_tovk_addr board = r->GetTovkAddress();
    const m_tovk_addr sw{TOVK_CALL_SW_FACILITY, 1, board.mm_bModule, board.mm_bMachine};
    // Both sides are masked, so under packet version 0 a reply from module byte 0x01 matches a
    // board held as 0x81. In later versions all eight bits must agree.
    const uint8_t mask = _tovk_pkt_version == 0 ? 0x7F : 0xFF;
    if ((from.mm_bFacility & mask) == (sw.mm_bFacility & mask) && (from.mm_bChannel & mask) == (sw.mm_bChannel & mask) &&
        (from.mm_bModule & mask) == (sw.mm_bModule & mask) && (from.mm_bMachine & mask) == (sw.mm_bMachine & mask))
        return true;
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_WARNING,
             "ProcessEvent:switch reply from (%02X %02X %02X %02X), not the call switch of hcr=0x%p [%X,%X], "
             "dropped: hm=0x%x",
             from.mm_bFacility, from.mm_bChannel, from.mm_bModule, from.mm_bMachine, static_cast<const void *>(r),
             unsigned(r->GetModuleNum()), unsigned(r->GetChannelNum()), GetHostModule()->GetModule());
    return false;
}

// Limits how many board channels one sender may have waiting. Below the limit it returns true and
// changes nothing; at the limit it counts the refusal and returns false, and the caller drops the
// request.
bool CHostIPCC::RoomToWait(const m_tovk_addr &from)
{
    size_t held = 0;
    for (const CHostCallRecord *r = waiting_.GetHead(); r != nullptr; r = r->next())
        held += same_addr(r->GetCallControlAddress(), from) ? 1 : 0;
    if (held < MaxWaitingPerSender())
        return true;
    // The sender's entry; else a free one, else the one refused least.
    std::lock_guard<std::mutex> g(refused_lock_);
    // slot is the sender's own entry once found, and spare is the best one to reuse. With counts
    // 5, 2 and a free third entry, spare moves from 0 to 1 to 2 and stays there.
    int slot = -1, spare = 0;
    for (int i = 0; i < kRefusedSenders && slot < 0; ++i) {
        if (refused_[i].used && same_addr(refused_[i].address, from))
            slot = i;
        else if (refused_[spare].used && (!refused_[i].used || refused_[i].count < refused_[spare].count))
            spare = i;
    }
    if (slot < 0) {
        slot = spare;
        // A reused entry starts again from 0, so the count of the sender it belonged to is lost.
        refused_[slot] = RefusedSender{from, 0, true};
    }
    ++refused_[slot].count;
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_WARNING,
             "ProcessCallRequest:IP_CC_RING_DETECT_REQUEST refused: call control (%02X %02X %02X %02X) already waits "
             "on %u board channels (refused %u times), hm=0x%x",
             from.mm_bFacility, from.mm_bChannel, from.mm_bModule, from.mm_bMachine, unsigned(held),
             unsigned(refused_[slot].count), GetHostModule()->GetModule());
    return false;
}

// Gives 0 for a sender that was not refused and also for one whose entry has been reused since.
// The lock is the one RoomToWait updates the table under.
uint32_t CHostIPCC::RefusedRequestsOf(const m_tovk_addr &from) const
{
    std::lock_guard<std::mutex> g(refused_lock_);
    for (const RefusedSender &r : refused_)
        if (r.used && same_addr(r.address, from))
            return r.count;
    return 0;
}

// Key of the watch map, with the facility in the top byte: bytes 01 02 83 00 give 0x01028300. The
// packed() helper of the base class file orders the bytes the other way round, so the two keys
// must not be mixed.
uint32_t CHostIPCC::PackedAddress(const m_tovk_addr &a)
{
    return uint32_t(a.mm_bFacility) << 24 | uint32_t(a.mm_bChannel) << 16 | uint32_t(a.mm_bModule) << 8 |
           uint32_t(a.mm_bMachine);
}

void CHostIPCC::ForgetWatch(uint32_t slot)
{
    WatchedSession &w = watched_[slot];
    if (!w.used)
        return;
    // The map entry goes first, because its key is computed from the address that the next line
    // clears.
    watch_of_.erase(PackedAddress(w.address));
    w = WatchedSession{};
    free_watches_.push_back(slot);  // room reserved as the slots grew
    watched_count_.fetch_sub(1, std::memory_order_relaxed);
}

// Asks the driver to report the end of a call control session, once per session. A failure is
// traced and the session stays unwatched; its next ring detection, SETUP or header request tries
// again.
void CHostIPCC::WatchSession(const m_tovk_addr &session)
{
    if (!IsTovkAddrValid(session))
        return;
    if (watch_of_.find(PackedAddress(session)) != watch_of_.end())
        return;
    if (free_watches_.empty()) {
        if (watched_.size() >= kMaxWatchedSessions) {
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_WARNING,
                     "WatchSession: no room to watch call control (%02X %02X %02X %02X), %u watched, hm=0x%x",
                     session.mm_bFacility, session.mm_bChannel, session.mm_bModule, session.mm_bMachine,
                     unsigned(watched_.size()), GetHostModule()->GetModule());
            return;
        }
        // A new slot, free until its watch is asked for.
        watched_.push_back(WatchedSession{});
        // Reserves as much as the slot array can hold before it grows again, so that returning a
        // slot in ForgetWatch needs no allocation.
        free_watches_.reserve(watched_.capacity());
        free_watches_.push_back(uint32_t(watched_.size() - 1));
    }
    // The slot is only looked at here and is taken off the free list after the request has gone
    // out, so a failed send needs nothing undone.
    const uint32_t slot = free_watches_.back();
    unsigned char buf[64];
    args_packet out;
    std::memset(&out, 0, sizeof(out));
    out.verb = TOVK_VERB_REQUEST;
    out.specifier = kHcReqTermNotify;
    m_tovk_addr watched = session;
    // The context carries the slot number: slot 3 is sent as kWatchContext + 3, and
    // ProcessHostControlEvent subtracts the base to find the slot again.
    const uint32_t context = kWatchContext + slot;
    // The request goes to channel 1 of module 1 of the host control on the session's machine.
    // Replies from that address on the module's own machine are what the base class passes to
    // ProcessHostControlEvent.
    if (ecc_form_cmd(&out, buf, sizeof(buf), int(kHcTagContextId), int(TOVK_TYPE_LONG), 0,
                     reinterpret_cast<void *>(uintptr_t(context)), int(kHcTagSessionAddress), int(TOVK_TYPE_BYTE), 4,
                     static_cast<void *>(&watched), 0, 0, 0, static_cast<void *>(nullptr)) < 0 ||
        !SendPacketToModule(m_tovk_addr{TOVK_FAC_HOST_CTRL, 1, 1, session.mm_bMachine}, &out)) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR,
                 "WatchSession: unable to ask for the end of call control (%02X %02X %02X %02X), hm=0x%x",
                 session.mm_bFacility, session.mm_bChannel, session.mm_bModule, session.mm_bMachine,
                 GetHostModule()->GetModule());
        return;  // the slot stays free
    }
    watch_of_.emplace(PackedAddress(session), slot);
    free_watches_.pop_back();
    // The handle stays 0 until the driver's status event brings one.
    watched_[slot] = WatchedSession{session, 0, true};
    watched_count_.fetch_add(1, std::memory_order_relaxed);
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, "WatchSession: call control (%02X %02X %02X %02X) watched, context 0x%X",
             session.mm_bFacility, session.mm_bChannel, session.mm_bModule, session.mm_bMachine, unsigned(context));
}

int CHostIPCC::WatchedSessions() const
{
    // The count is kept apart from the slot array so that it can be read without touching it.
    // Relaxed order is enough because nothing else is concluded from the value.
    return watched_count_.load(std::memory_order_relaxed);
}

// Ends a record whose call control has withdrawn or gone. A waiting record is deleted before this
// returns, so the caller may not use r afterwards.
void CHostIPCC::LetGo(CHostCallRecord *r, intptr_t cause)
{
    // A ring detection that no call reached holds nothing: it goes at
    // once. A call is ended as the board would end it, down to its last
    // call-switch node and media port; its record goes once released.
    if (waiting_.InQueueAlready(r)) {
        (void)r->ResetCall(cause);
        delete r;  // unlinks itself
        return;
    }
    r->CallControlGone(cause);
}

// Drops the waiting and active records that belong to one session and returns how many there were.
// Pending calls belong to no session yet and stay.
int CHostIPCC::DropRecordsOf(const m_tovk_addr &session)
{
    int n = 0;
    for (HCRList *l : {&waiting_, &active_}) {
        CHostCallRecord *r = l->GetHead();
        while (r != nullptr) {
            // Taken before LetGo, which can delete the record and its link.
            CHostCallRecord *next = r->next();
            if (same_addr(r->GetCallControlAddress(), session)) {
                EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_BASIC,
                         "Call control gone: hcr=0x%p [%X,%X] dropped, call state=%s(%d)", static_cast<void *>(r),
                         unsigned(r->GetModuleNum()), unsigned(r->GetChannelNum()),
                         GetCallStateName(r->GetCallState()), int(r->GetCallState()));
                LetGo(r, kCauseCallControlGone);
                ++n;
            }
            r = next;
        }
    }
    return n;
}

// Handles the driver's two answers about watches. A status either stores the handle or gives the
// slot up; a session end frees the slot and drops all records of that session.
void CHostIPCC::ProcessHostControlEvent(uint32_t specifier, args_packet *pa)
{
    if (specifier != kHcEvtReturnStatus && specifier != kHcEvtSessionTerm)
        return;
    uint32_t context = 0, pending = 0;
    while (TovkIntGetTaggedValues(pa) == 1)
        if (pa->tag_id == kHcTagStatusList)
            read_status_list(pa, &context, &pending);
    // Only the facility's own watches: the context names the slot.
    if (context < kWatchContext || context - kWatchContext >= watched_.size())
        return;
    // The context was checked to be at least the base, so the subtraction cannot wrap, and the
    // result is below the number of slots.
    const uint32_t slot = context - kWatchContext;
    WatchedSession &w = watched_[slot];
    if (!w.used)
        return;
    if (specifier == kHcEvtReturnStatus) {
        if (pending != 0) {
            w.handle = pending;
            return;
        }
        // Refused (no such session any more, or no room in the driver): the
        // slot goes, and the session's next call request asks again.
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_WARNING,
                 "WatchSession: the driver does not watch call control (%02X %02X %02X %02X), hm=0x%x",
                 w.address.mm_bFacility, w.address.mm_bChannel, w.address.mm_bModule, w.address.mm_bMachine,
                 GetHostModule()->GetModule());
        ForgetWatch(slot);
        return;
    }
    // Copied first, because w refers to the slot that the next line clears.
    const m_tovk_addr gone = w.address;
    ForgetWatch(slot);
    const int n = DropRecordsOf(gone);
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_BASIC,
             "Call control (%02X %02X %02X %02X) ended: %d call records dropped: Waiting=%d, Active=%d, Pending=%d",
             gone.mm_bFacility, gone.mm_bChannel, gone.mm_bModule, gone.mm_bMachine, n, waiting_.GetSize(),
             active_.GetSize(), pending_.GetSize());
}

void CHostIPCC::Reconfigure(args_packet *pa)
{
    // Without a library the result is -1. The application is sent an event with the result in
    // either case.
    const int32_t r = library_ != nullptr ? library_->CM_ReconfigureLibrary() : -1;
    unsigned char buf[32];
    args_packet out;
    std::memset(&out, 0, sizeof(out));
    out.verb = TOVK_VERB_EVENT;
    out.specifier = IP_CC_RECONFIGURE_EVENT;
    if (ecc_form_cmd(&out, buf, sizeof(buf), int(IP_CC_ERROR_CODE_TAG), int(TOVK_TYPE_LONG), 0,
                     reinterpret_cast<void *>(uintptr_t(uint32_t(r))), 0, 0, 0, static_cast<void *>(nullptr)) < 0 ||
        !SendPacketToApp(pa->reply, &out))
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "Reconfigure error=%d, hm=0x%x", int(r),
                 GetHostModule()->GetModule());
}

void CHostIPCC::ProcessEvent(uint32_t specifier, args_packet *pa)
{
    if (specifier != kSwitchReply)
        return;
    // Context 0 stands when the reply carries none; the lookup below then decides whether it names
    // a record.
    uint32_t context = 0, result = 0;
    while (TovkIntGetTaggedValues(pa) == 1) {
        if (pa->tag_id == TOVK_COM_HOST_CONTEXT)
            context = tovk_ipcc_tag_uint(pa);
        else if (pa->tag_id == kSwitchResultTag)
            result = tovk_ipcc_tag_uint(pa);
    }
    // The context is the record's own reference, returned by the board. The reply counts only if
    // it also comes from the call switch of the board that carries the call; a mismatch is traced
    // there and dropped here.
    if (CHostCallRecord *r = FindRecord(context)) {
        if (FromBoardChannelOf(r, pa->reply))
            r->ProcessSwitchEvent(result);
        return;
    }
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "ProcessEvent:invalid switch reply context: hm=0x%x, hcr=0x%p",
             GetHostModule()->GetModule(), reinterpret_cast<void *>(uintptr_t(context)));
}

// Reports an error that belongs to no call: the stack reference is the facility's own, and the
// command code tells the application which request failed.
bool CHostIPCC::SendErrorPacket(m_tovk_addr to, uint32_t command_code, uint32_t error_code)
{
    unsigned char buf[64];
    args_packet out;
    std::memset(&out, 0, sizeof(out));
    out.verb = TOVK_VERB_EVENT;
    out.specifier = IP_CC_ERROR_EVENT;
    if (ecc_form_cmd(&out, buf, sizeof(buf), int(IP_CC_STACK_REF_TAG), int(TOVK_TYPE_LONG), 0,
                     reinterpret_cast<void *>(uintptr_t(own_ref_)), int(IP_CC_COMMAND_CODE_TAG), int(TOVK_TYPE_LONG), 0,
                     reinterpret_cast<void *>(uintptr_t(command_code)), int(IP_CC_ERROR_CODE_TAG), int(TOVK_TYPE_LONG),
                     0, reinterpret_cast<void *>(uintptr_t(error_code)), 0, 0, 0, static_cast<void *>(nullptr)) < 0)
        return false;
    return SendPacketToApp(to, &out);
}

// Sends a command for the host as a whole. The caller fills in the reference; channel and command
// are overwritten here. It returns the library's result, or -1 without a library or a command.
int32_t CHostIPCC::SendHostCipiCommand(int32_t command_id, CIPI_cmd *cmd)
{
    if (cmd == nullptr)
        return -1;
    // All bits set marks the command as belonging to no call, whatever the caller had left in the
    // field.
    cmd->channel = reinterpret_cast<void *>(~uintptr_t(0));
    cmd->command = command_id;
    const int32_t r = library_ != nullptr ? library_->CM_SendCommand(cmd) : -1;
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "SendHostCipiCommand: error=%d, zfk_ref=0x%p, cmd=%s(%d)", int(r),
             cmd->call_reference, GetCipiCommandName(command_id), int(command_id));
    return r;
}

void CHostIPCC::StartTLS()
{
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, "HostIPCC::StartTLS() Loading SIP over TLS");
    CHostModule *hm = GetHostModule();
    if (library_ == nullptr || hm == nullptr || hm->GetTlsInfo() == nullptr)
        return;
    // The settings are loaded first and then put in force. The passwords are wiped only after both
    // calls, since the library reads them from the module's record until then.
    library_->CM_LoadTLSConfig(hm->GetTlsInfo());
    (void)library_->CM_SetTLSConfig();
    // The library has its copy: the module's key passwords go.
    hm->WipeTlsPasswords();
}

void CHostIPCC::StartSRTP()
{
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, "HostIPCC::StartSRTP() Loading Secure RTP");
    CHostModule *hm = GetHostModule();
    if (library_ == nullptr || hm == nullptr || hm->GetSRTPInfo() == nullptr)
        return;
    // Works like StartTLS, loading before setting, but wipes nothing from the module's record
    // afterwards.
    library_->CM_LoadSRTPConfig(hm->GetSRTPInfo());
    (void)library_->CM_SetSRTPConfig();
}
