// A scripted board driver for host library tests and the demonstration: an
// in-memory double of the device requests behind the device seam
// (tovk_device_set_backend), with a virtual millisecond clock.
//
// What it does, request by request:
//   TOVK_GET_VERSION     the version record; interface 36 and packet version 1
//                        unless set otherwise (set_interface_version,
//                        set_pkt_version).
//   TOVK_SESSION_CREATE  a new session: handle 0x101, 0x102, ...; its own
//                        address is the requested one, or {0, n, 0x7D, 0} when
//                        none was asked for (n the session's number, 1..127).
//   TOVK_SESSION_DESTROY ends the session (GDI_STS_SESSIONHANDLEBAD if unknown).
//   TOVK_ADDRESS_ASSOC   resolves assoc_addr: a unit address {hi, lo, 0, 0}
//                        through add_unit(), any other through add_address()
//                        (the facility byte is not compared; bit 7 is ignored
//                        under packet version 0). Unknown: GDI_STS_NODATA.
//                        Already associated with another open session:
//                        GDI_STS_ADDRESS_IN_USE (the address is written back,
//                        nothing is associated). With hSession 0xFFFFFFFF it
//                        only looks up: the own address of the session
//                        associated with that board address, or
//                        GDI_STS_PORTNOTEXIST when none is.
//   TOVK_MSG_SEND        records the packet (pop_sent). A packet whose
//                        destination is the own address of an open session
//                        (the facility byte not compared) is also queued to
//                        that session, as the driver routes a line alert.
//                        With flag 2 and a packet waiting for the sender:
//                        flag 2 stays set, err GDI_STS_RESOURCES, not sent.
//                        push_send_result() scripts the answers instead.
//   TOVK_MSG_RECEIVE     the next packet of the session's queue; longer than
//                        the buffer: GDI_STS_LENGTHBAD and it stays queued.
//                        Empty: the receive hook may fill it; still empty, the
//                        virtual clock moves on by the record's time-out (not
//                        for 0xFFFFFFFF) and the answer is the receive time-out
//                        status (GDI_STS_NODATA, as the driver reports an
//                        expired wait; set_receive_timeout_status changes it).
//                        set_receive_wait_limit_ms() lets a receive really
//                        wait (bounded) for a packet from another thread.
//   TOVK_MSG_SEND_ASYNC  as TOVK_MSG_SEND.
//   TOVK_MSG_RECEIVE_ASYNC the next packet of the session's queue; empty:
//                        GDI_STS_PENDING (the test sends the driver's
//                        notification itself, notification()).
//   TOVK_CLEAR_INPUT     empties the session's queue.
//   TOVK_MODULE_INFO     the record given to set_module(), else exists = 0.
//   TOVK_MODULE_DEACTIVATE records the module number (deactivated()), err 0.
//   TOVK_GET_TIME_INFO   hz 1000 and the virtual clock.
//   anything else        err 0, record untouched.
// The last close of a descriptor ends the sessions created on it.
//
// Faults: fail_next(request, errno) makes the next such request fail at the
// system level; fail_next_status(request, status) makes it answer with that
// err in its record and do nothing else; fail_next_open(errno) refuses the
// next open. Queued faults are used in order.
//
// Thread-safe: every entry point takes the device's lock; hooks run without
// it. install() resets the device, routes the seam to it and makes the
// host library's millisecond clock the virtual one; uninstall() undoes both.
#ifndef PYRN_TESTS_SCRIPTED_DEVICE_H
#define PYRN_TESTS_SCRIPTED_DEVICE_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "varnel_ioctl.h"

namespace pyrn::testing {

using Bytes = std::vector<uint8_t>;

inline m_tovk_addr addr(uint8_t fac, uint8_t chan, uint8_t mod, uint8_t mach)
{
    return m_tovk_addr{fac, chan, mod, mach};
}
inline uint32_t addr_word(m_tovk_addr a)
{
    return uint32_t(a.mm_bFacility) | uint32_t(a.mm_bChannel) << 8 | uint32_t(a.mm_bModule) << 16 |
           uint32_t(a.mm_bMachine) << 24;
}

struct SentPacket {
    uint32_t session;   // hSession of the request
    uint32_t flags;     // request flags
    uint32_t timeout;   // request time-out
    Bytes bytes;        // the packet (or bulk data)
};

struct SessionInfo {
    uint32_t handle;
    int fd;                     // descriptor it was created on
    m_tovk_addr addr;           // own address
    uint32_t options;
    uint32_t buf_size;
    uint32_t vol_mon_lower_thresh;
    uint32_t vol_mon_upper_thresh;
    bool associated;
    m_tovk_addr assoc_addr;     // board address (when associated)
    bool open;
};

// A scripted answer to one TOVK_MSG_SEND.
struct SendResult {
    uint32_t err = GDI_STS_OK;
    std::optional<uint32_t> msg_len;   // reported length (default: all sent)
    std::optional<uint32_t> flags;     // flags left in the record
    bool record = true;                // still recorded as sent
};

class ScriptedDevice {
public:
    static constexpr uint32_t kLookupOnly = 0xFFFFFFFFu;

    static ScriptedDevice &instance();

    void install();
    void uninstall();
    void reset();

    // ---- Version record
    void set_version(uint32_t driver_ver, uint32_t build_num, uint32_t velr_ver);
    void set_interface_version(uint32_t v);
    void set_pkt_version(uint32_t v);
    uint32_t pkt_version() const;

    // ---- Board addresses
    void add_unit(int unit, m_tovk_addr board_addr);
    void add_address(m_tovk_addr board_addr);
    // Every ADDRESS_ASSOC whose assoc_addr equals query (all four bytes)
    // answers status (and resolves nothing).
    void force_assoc_status(m_tovk_addr query, uint32_t status);

    // ---- Sessions
    std::vector<SessionInfo> sessions() const;
    std::optional<SessionInfo> session(uint32_t handle) const;
    // The most recently created open session (0 when none).
    uint32_t last_session() const;
    int open_descriptors() const;

    // ---- Packets
    void push_receive(Bytes pkt);                       // to last_session()
    void push_receive_to(uint32_t session, Bytes pkt);
    size_t pending(uint32_t session) const;
    std::optional<SentPacket> pop_sent();
    size_t sent_count() const;
    void push_send_result(SendResult r);
    // Called when a receive finds its queue empty (may push packets).
    void set_receive_hook(std::function<void(uint32_t session, uint32_t timeout)> hook);
    // Called after every recorded send (may push answers).
    void set_send_hook(std::function<void(const SentPacket &)> hook);
    void set_receive_timeout_status(uint32_t status);
    void set_receive_wait_limit_ms(uint32_t ms);
    // A HOST_CTRL EVENT 2 ALERT with tag 2 ALERT_VALUE for a session.
    void alert(uint32_t session, uint8_t value);

    // ---- Modules
    void set_module(uint32_t mod_num, const tovk_mod_info &info);

    // ---- Faults
    void fail_next(unsigned long request, int err_no);
    void fail_next_status(unsigned long request, uint32_t status);
    void fail_next_open(int err_no);

    // ---- Requests seen
    size_t request_count(unsigned long request) const;
    // Module numbers of the TOVK_MODULE_DEACTIVATE requests, in order.
    std::vector<uint32_t> deactivated() const;
    std::vector<unsigned long> requests() const;

    // ---- Virtual clock (milliseconds)
    uint32_t now_ms() const;
    void advance_ms(uint32_t ms);

    // ---- Packet building (the board packet format; version 0 sets bit 7
    // on address bytes 0 to 2 and omits the version flag)
    static Bytes ext_byte(uint32_t v);
    static Bytes tag(uint32_t id, uint8_t type, const Bytes &value);
    static Bytes tag_u8(uint32_t id, uint8_t v);
    static Bytes tag_u16(uint32_t id, uint16_t v);
    static Bytes tag_u32(uint32_t id, uint32_t v);
    static Bytes command(uint8_t verb, uint32_t specifier, const std::vector<Bytes> &tags);
    static Bytes packet(m_tovk_addr dest, m_tovk_addr reply, uint8_t flags,
                        const std::vector<Bytes> &commands, uint32_t pkt_ver);
    // The driver's HOST_CTRL EVENT 6 CALLBACK_NOTIFY to a waiting context's
    // session about another session's request (type 1 buffer, 2 packet, 3
    // timed out).
    static Bytes notification(m_tovk_addr to, m_tovk_addr about, uint32_t type);

    // Entry points of the device seam (used through its operations table).
    int dev_open(const char *path, int flags);
    int dev_ioctl(int fd, unsigned long request, void *record);
    int dev_close(int fd);

private:
    ScriptedDevice() = default;
    struct Fault {
        bool system;
        int err_no;
        uint32_t status;
    };
    struct Session {
        SessionInfo info;
        std::deque<Bytes> queue;
    };

    bool take_fault(unsigned long request, Fault *f);
    Session *find_session(uint32_t handle);
    std::optional<m_tovk_addr> resolve(m_tovk_addr query) const;
    bool same_board_addr(m_tovk_addr a, m_tovk_addr b) const;
    void route(const Bytes &pkt);

    int do_get_version(tovk_ver *r);
    int do_session_create(int fd, tovk_session_create_destroy *r);
    int do_session_destroy(tovk_session_create_destroy *r);
    int do_address_assoc(tovk_addr_assoc *r);
    int do_send(tovk_send_rcv *r, std::unique_lock<std::mutex> &lk);
    int do_receive(tovk_send_rcv *r, std::unique_lock<std::mutex> &lk);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    tovk_ver ver_{};
    std::map<int, m_tovk_addr> units_;
    std::vector<m_tovk_addr> addresses_;
    std::vector<std::pair<m_tovk_addr, uint32_t>> forced_assoc_;
    std::map<uint32_t, Session> sessions_;
    uint32_t next_session_ = 1;
    uint32_t last_session_ = 0;
    std::map<int, int> fds_;   // open descriptors (value unused)
    int next_fd_ = 3;
    std::deque<SentPacket> sent_;
    std::deque<SendResult> send_results_;
    std::function<void(uint32_t, uint32_t)> receive_hook_;
    std::function<void(const SentPacket &)> send_hook_;
    uint32_t receive_timeout_status_ = GDI_STS_NODATA;
    uint32_t receive_wait_limit_ms_ = 0;
    std::map<uint32_t, tovk_mod_info> modules_;
    std::multimap<unsigned long, Fault> faults_;
    std::deque<int> open_faults_;
    std::vector<unsigned long> requests_;
    std::vector<uint32_t> deactivated_;
    uint32_t clock_ms_ = 1000;
};

} // namespace pyrn::testing

#endif
