// The IP call-control facility (19) of a host module, on its channel 1:
// the host end of the IP_CC protocol between the boards' call control and
// the SIP call-control library. Requests arrive on the module's task
// thread; the facility reads each into a library command and the host's
// own fields of the request, and hands it to the call record it names. A
// thread of its own pulls the library's events and queues each, whole, to
// the task as an internal event; there each is routed to its call record.
//
// Call records are named from outside (STACK_REF and HOST_CONTEXT of
// packets, the host reference the library echoes) only by handles of the
// facility's reference table, looked up before use: a stale, zero or
// foreign value takes the invalid-record path (traced, nothing answered).
#ifndef PYRN_HOSTMOD_HOST_IPCC_H
#define PYRN_HOSTMOD_HOST_IPCC_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cipi_api.h"
#include "host_facility.h"
#include "host_ref_table.h"
#include "host_routing_table.h"
#include "pyrn_export.h"

class CIPI_Module;
class CHostCallRecord;
class CHostIPCC;

// An application that asked for gateway status: its USER_REF and where
// its answers go. It leaves both lists of its facility when it goes.
class PYRN_API CHostModuleRecord {
public:
    CHostModuleRecord(CHostIPCC *facility, uintptr_t ref, const m_tovk_addr *app);
    ~CHostModuleRecord();
    CHostModuleRecord(const CHostModuleRecord &) = delete;
    CHostModuleRecord &operator=(const CHostModuleRecord &) = delete;
    uintptr_t GetZfkRef() const { return ref_; }
    m_tovk_addr GetAppAddr() const { return app_; }
    CHostModuleRecord *next() const { return next_; }
    void next(CHostModuleRecord *r) { next_ = r; }
    // The record's link in the other list (a record may be in both).
    CHostModuleRecord *next2() const { return next2_; }
    void next2(CHostModuleRecord *r) { next2_ = r; }

private:
    CHostIPCC *facility_;
    uintptr_t ref_;
    m_tovk_addr app_{};
    CHostModuleRecord *next_ = nullptr;
    CHostModuleRecord *next2_ = nullptr;
};

// A queue of gateway-status records through one of their two links.
class PYRN_API HMRList {
public:
    explicit HMRList(bool second_link) : second_(second_link) {}
    ~HMRList();
    HMRList(const HMRList &) = delete;
    HMRList &operator=(const HMRList &) = delete;
    void AddToTail(CHostModuleRecord *r);
    CHostModuleRecord *Remove(CHostModuleRecord *r);
    CHostModuleRecord *RemoveFromHead() { return head_ != nullptr ? Remove(head_) : nullptr; }
    CHostModuleRecord *GetHead() const { return head_; }
    CHostModuleRecord *GetNext(const CHostModuleRecord *r) const { return r != nullptr ? link(r) : nullptr; }
    int GetSize() const { return count_; }
    bool InQueueAlready(const CHostModuleRecord *r) const;
    // The first record of a non-zero reference.
    CHostModuleRecord *Find(uintptr_t ref) const;

private:
    CHostModuleRecord *link(const CHostModuleRecord *r) const { return second_ ? r->next2() : r->next(); }
    void link(CHostModuleRecord *r, CHostModuleRecord *to) const
    {
        if (second_)
            r->next2(to);
        else
            r->next(to);
    }
    bool second_;
    CHostModuleRecord *head_ = nullptr;
    CHostModuleRecord *tail_ = nullptr;
    int count_ = 0;
};

// An intrusive queue of call records through their next links (head, tail
// and count). The list never deletes a record.
class PYRN_API HCRList {
public:
    HCRList() = default;
    ~HCRList();
    HCRList(const HCRList &) = delete;
    HCRList &operator=(const HCRList &) = delete;

    void AddToHead(CHostCallRecord *r);
    void AddToTail(CHostCallRecord *r);
    // Unlinks the record; null when it is not in the list.
    CHostCallRecord *Remove(CHostCallRecord *r);
    CHostCallRecord *RemoveFromHead();
    CHostCallRecord *GetHead() const { return head_; }
    static CHostCallRecord *GetNext(const CHostCallRecord *r);
    int GetSize() const { return count_; }
    bool InQueueAlready(const CHostCallRecord *r) const { return Find(r) != nullptr; }
    CHostCallRecord *Find(const CHostCallRecord *r) const;
    // The first record of the library channel (not null).
    CHostCallRecord *Find(const void *cipi_channel) const;
    // DID search (without regard to case): with prefix false the record's
    // DID number is a prefix of text (an empty one passes); with prefix
    // true text is a prefix of the record's DID number (an empty text
    // passes); and family is one of the record's two media families.
    CHostCallRecord *Find(const char *text, bool prefix, uint32_t family) const;
    CHostCallRecord *FindNext(const CHostCallRecord *after, const char *text, bool prefix, uint32_t family) const;

private:
    static bool Matches(const CHostCallRecord *r, const char *text, bool prefix, uint32_t family);
    CHostCallRecord *head_ = nullptr;
    CHostCallRecord *tail_ = nullptr;
    int count_ = 0;
};

// What a call request carries that the library's command does not: the
// request's own values and the fields only the host reads. Kept beside the
// CIPI_cmd rather than in its union, where a SETUP's media type would
// overwrite the From text.
struct HostRequestFields {
    uint32_t user_ref;            // USER_REF: the board's reference of the call
    uint32_t stack_ref;           // STACK_REF: the call record named (0: none)
    bool has_stack_ref;           // the request carried STACK_REF
    uint32_t transfer_stack_ref;  // TRANSFER_STACK_REF: the other call of a transfer
    uint32_t ie_count;
    uint32_t ie_length;
    unsigned char ie_data[1024];
    uint32_t channel;             // PYRN_CHANNEL
    uint32_t module;              // PYRN_MODULE
    uint32_t user_msg_length;
    unsigned char user_msg[1024];
    char media_address[128];
    char media_address2[128];
    uint32_t audio_port;
    uint32_t image_port;
    uint32_t port;                // the later of the two port tags
    uint32_t media_type;
    uint8_t t38_connect;
    uint8_t generate_ced;
    uint8_t iaf_supported;
    uint32_t iaf_max_bit_rate;
    uint32_t fallback_rtp_reinvite;  // NEGOTIATE_MEDIA's fallback value
    uint8_t fax_passthrough;
    uint8_t retry_number;
    uint32_t media_ip_family;     // 2 IPv4 unless the request says otherwise
    uint32_t media_ip_family2;
    uint32_t ip_preference;
    uint32_t scope_id;
    // CAUSE_CODE, SUBCAUSE_CODE and CAUSE_LOCATION: kept here and written
    // into the command's drop layout only for the requests that drop a call
    // (the drop layout shares its bytes with the outbound call's From text).
    intptr_t cause;
    intptr_t subcause;
    intptr_t cause_location;
    int header_names;             // SIP_HEADER_NAME tags seen
    int header_values;            // SIP_HEADER_VALUE tags seen
    uint32_t tags;                // tags read
};

class PYRN_API CHostIPCC : public CHostFacility {
public:
    // How long the event thread waits for one library event.
    static constexpr uint32_t kEventWaitMs = 10000;

    // At most max_records call records live at once (each needs a reference).
    explicit CHostIPCC(size_t max_records = CHostRefTable::kDefaultSlots);
    ~CHostIPCC() override;

    bool Initialise() override;
    bool Shutdown() override { return true; }
    void ProcessInternalEvent(uint32_t code, void *data, uint32_t length) override;
    void ProcessTimer(void *context, uint32_t timer_id) override;
    void ProcessStartCmd(uint32_t specifier, args_packet *pa) override;
    void ProcessFinishCmd(uint32_t specifier, args_packet *pa) override;
    void ProcessRequest(uint32_t specifier, args_packet *pa) override;
    void ProcessEvent(uint32_t specifier, args_packet *pa) override;
    // The driver's answer to a session watch (its handle) and the end of a
    // watched call-control session: that call control's records go.
    void ProcessHostControlEvent(uint32_t specifier, args_packet *pa) override;
    // The call-control sessions whose end the facility has asked to hear of.
    int WatchedSessions() const;

    // The module's TLS or secure-RTP settings to the library.
    void StartTLS();
    void StartSRTP();
    // The IP-stack trace filter's level to the library.
    void set_trace();
    // The level set_trace hands over: verbose 4, basic 3, warning 2, error
    // 1, and 1 for a filter that is off (the library reads 0 as every
    // line; at 1 only error lines are formed, which the trace drops).
    static uint32_t LibraryTraceLevel();

    // Reads every tag of a call request (the command of pa) into a zeroed
    // command and host fields; false when the tag walk ended on an error.
    static bool ReadCallRequest(args_packet *pa, CIPI_cmd *cmd, HostRequestFields *host);

    bool SendErrorPacket(m_tovk_addr to, uint32_t command_code, uint32_t error_code);
    int32_t SendHostCipiCommand(int32_t command_id, CIPI_cmd *cmd);
    static bool IsTovkAddrValid(m_tovk_addr a) { return a.mm_bChannel != 0 || a.mm_bModule != 0; }

    // Where Initialise asks the modules' ordinals (the driver by default).
    void SetOrdinalQuery(CRoutingTable::ModuleQuery query, void *ctx)
    {
        query_ = query;
        query_ctx_ = ctx;
    }
    CIPI_Module *GetHostLibrary() const { return library_; }
    CRoutingTable &GetRoutingTable() { return routing_; }
    CHostRefTable &GetReferences() { return refs_; }
    // Waiting ring detections one call-control address may hold: one per
    // board channel of its module (a channel byte), far fewer than the
    // records of the table.
    static constexpr size_t kWaitingPerCallControl = 256;
    size_t MaxWaitingPerSender() const { return kWaitingPerCallControl; }
    // Requests refused to the sender at `from` for want of room to wait.
    uint32_t RefusedRequestsOf(const m_tovk_addr &from) const;
    const char *GetStackName() const { return stack_name_; }
    // The value this facility puts in STACK_REF of its ERROR events.
    uint32_t OwnReference() const { return own_ref_; }
    bool EventThreadRunning() const { return thread_.joinable(); }

    // The record a wire reference names; null (traced by the caller) for
    // any value that names none or a record that is on none of the lists.
    CHostCallRecord *FindRecord(uint32_t ref) const;
    // Not null, on one of the three lists and valid by its own test.
    bool ValidCallRecord(const CHostCallRecord *record) const;
    // The first record of the board channel in the active, waiting, then
    // pending list.
    CHostCallRecord *GetHostCallRecord(uint32_t module, uint32_t channel) const;
    // The board channel's record that holds user SIP headers for its next
    // SETUP (in SettingUserHeaders; at most one); null when none does.
    CHostCallRecord *GetUserHeadersRecord(uint32_t module, uint32_t channel) const;
    // Unlinks a record from whichever list holds it; false when none does.
    bool RemoveFromLists(CHostCallRecord *record);
    // Whether the record's board channel lies in the rule's channel range;
    // without a rule number, the number of the first rule whose range holds
    // it (0: none).
    bool HCRMatchesRoutingRule(const CHostCallRecord *record, uint32_t rule) const;
    uint32_t HCRMatchesRoutingRule(const CHostCallRecord *record) const;
    // Reads the virtual board modules' ordinals again (a board that started
    // after the module) and traces each rule whose channels came to a board
    // since, and each that still names a channel on none.
    void RefreshRoutingChannels(const char *reason);
    // Gateway status: a one-shot query, and the notification list's start
    // and end; the library's answers.
    void ProcessHostStatusRequest(uint32_t request, args_packet *pa);
    static bool ValidHostEvent(const CIPI_evt *event);
    int ProcessHostEvent(const CIPI_evt *event);
    HMRList &GetZfkAppList() { return apps_; }
    HMRList &GetZfkNotifyList() { return notify_; }
    HCRList &GetActiveList() { return active_; }
    // The fields of the call request being served (the media controller
    // reads its media values).
    HostRequestFields *GetRequestFields() { return request_fields_.get(); }
    HCRList &GetWaitingList() { return waiting_; }
    HCRList &GetPendingList() { return pending_; }

    // The library's callbacks.
    static void IpLibraryTrace(uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
    static int IpLibraryConfig1(const char *key, uint32_t *size, char *value);
    static int IpLibraryConfig2(const char *key, uint32_t *size, char *value);

    // A zeroed command for one library command at a time (task thread
    // only; the facility's own, made once); null when it could not be made.
    CIPI_cmd *ScratchCommand();
    // An offer record for one operation at a time (task thread only), not
    // zeroed; null when it could not be made.
    CIPI_media_offer *ScratchOffer() { return scratch_offer_.get(); }

private:
    void EventThread();
    void ProcessLibraryEvent(const void *data, uint32_t length);
    void ProcessLibraryError(const void *data, uint32_t length);
    void Reconfigure(args_packet *pa);
    void ProcessCallRequest(uint32_t code, args_packet *pa);
    // RING_DETECT's search of the pending inbound calls: the call taken
    // (done set when it was bound and handed the request), or null.
    CHostCallRecord *ProcessRingDetect(args_packet *pa, CIPI_cmd *cmd, HostRequestFields *h, uint32_t image_port,
                                       bool *done);
    CHostCallRecord *ProcessInboundCall(CIPI_evt *evt);
    // Asks the driver, once per session, to report the end of the
    // call-control session a call request came from.
    void WatchSession(const m_tovk_addr &session);
    // Resets and removes every record that a call-control session made
    // (waiting ring detections included); the number removed.
    int DropRecordsOf(const m_tovk_addr &session);
    // Lets a record go whose call control is gone (the caller uses it no
    // more): see CHostCallRecord::CallControlGone.
    void LetGo(CHostCallRecord *r, intptr_t cause);
    // The record a RESET or CLEAR without STACK_REF withdraws: the board's
    // port let the call go before it learnt the host's reference (a ring
    // detection whose RING_DETECT_ENABLED had not come, a SETUP not yet
    // answered), so the record is the one of that session and USER_REF.
    CHostCallRecord *FindWithdrawn(const m_tovk_addr &from, uint32_t user_ref) const;
    // Sender checks. A call's requests come from the call-control address
    // that made or armed it (the record keeps it), its call-switch answers
    // from the call switch of the board module that carries it (the address
    // the switch requests went to): true when `from` is that sender;
    // another is traced and its packet is to be dropped.
    bool FromCallControlOf(const CHostCallRecord *r, const m_tovk_addr &from, uint32_t code) const;
    bool FromBoardChannelOf(const CHostCallRecord *r, const m_tovk_addr &from) const;
    // Whether the call control at `from` may arm one more board channel:
    // each holds at most MaxWaitingPerSender() waiting ring detections, so
    // a flood from one address cannot take the records every other call
    // control needs. A refusal is traced with the sender's count of them.
    bool RoomToWait(const m_tovk_addr &from);
    void Close();
    // A new record, or null (and the record gone) when it got no reference.
    CHostCallRecord *Checked(CHostCallRecord *r);
    // A new record of the application in a list: one of its reference goes.
    void AddAppRecord(HMRList &list, CHostModuleRecord *r);
    bool SendHostStatusNotify(uint32_t event, const m_tovk_addr &to, const CIPI_evt *evt);
    bool SendHostStatusAnswer(uint32_t event, const m_tovk_addr &to, uint32_t error);

    std::atomic<bool> stop_{false};
    std::thread thread_;
    CIPI_Module *library_ = nullptr;
    bool opened_ = false;
    char stack_version_[50] = {};
    char stack_vendor_[50] = {};
    char library_version_[50] = {};
    char library_build_[50] = {};
    char stack_name_[50] = {};
    HCRList active_, waiting_, pending_;
    HMRList apps_{false};
    HMRList notify_{true};
    CRoutingTable routing_;
    CHostRefTable refs_;
    CHostRefTable own_;
    uint32_t own_ref_ = 0;
    // Call-control sessions watched for their end (the driver's context id
    // of slot i is kWatchContext + i). Each used slot is a distinct live
    // driver session, so the slots grow on demand (on the call request of a
    // session not yet watched) up to the driver's own session limit, and
    // nobody short of that limit can leave a call control unwatched. A
    // slot is found by its session's packed address; a freed slot waits on
    // the free list (its room reserved as the slots grow) for the next.
    // All of it is the task's; WatchedSessions() reads the count alone.
    struct WatchedSession {
        m_tovk_addr address;
        uint32_t handle;  // the driver's handle of the watch (0: not yet known)
        bool used;
    };
    static constexpr uint32_t kMaxWatchedSessions = 10000;  // the driver's session limit
    static constexpr uint32_t kWatchContext = 0x49500000u;
    static_assert(kMaxWatchedSessions <= 0x10000u, "watch contexts stay within kWatchContext's block");
    static uint32_t PackedAddress(const m_tovk_addr &a);
    // Frees a used slot (its session's entry goes with it).
    void ForgetWatch(uint32_t slot);
    std::vector<WatchedSession> watched_;
    std::vector<uint32_t> free_watches_;
    std::unordered_map<uint32_t, uint32_t> watch_of_;  // packed address -> slot
    std::atomic<int> watched_count_{0};
    // Senders refused for want of room to wait, with their counts (the
    // entry refused least gives way to a new sender when all are used).
    struct RefusedSender {
        m_tovk_addr address;
        uint32_t count;
        bool used;
    };
    static constexpr int kRefusedSenders = 16;
    RefusedSender refused_[kRefusedSenders] = {};
    mutable std::mutex refused_lock_;  // refused_: written by the task, read by anyone
    std::unique_ptr<CIPI_cmd> request_cmd_;
    std::unique_ptr<HostRequestFields> request_fields_;
    std::unique_ptr<CIPI_cmd> scratch_cmd_;
    std::unique_ptr<CIPI_media_offer> scratch_offer_;
    CRoutingTable::ModuleQuery query_ = nullptr;
    void *query_ctx_ = nullptr;
    // Which rules (by slot) had all their channels on boards at the last
    // reading, and when an inbound call last read them.
    bool rule_on_boards_[CRoutingTable::kMaxRules] = {};
    std::chrono::steady_clock::time_point call_refresh_{};
    // Traces the rules whose placement changed since the last reading
    // (every rule that waits for its board when all is true).
    void TraceRulePlacement(bool all);
};

#endif
