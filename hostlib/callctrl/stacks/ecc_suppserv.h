// The supplementary-service codec's units and what they share: the Q.931
// family (SuppService: elements, ROSE components, integers and object
// identifiers), the operation arguments (DecodeContext, advice of charge
// among them) and the DPNSS strings.
//
// Every read goes through a Cursor bounded by the end of the element (or
// the enclosing BER element) and of the 512-octet message: nothing is read
// past either, and a length that runs past its container is a malformed
// element (5).
#ifndef PYRN_CALLCTRL_ECC_SUPPSERV_H
#define PYRN_CALLCTRL_ECC_SUPPSERV_H

#include <cstddef>
#include <cstdint>

#include "pyrn_suppserv.h"

namespace suppserv {

// Results of the codec.
enum : int {
    kOk = 0,
    kNotCoded = 1,      // kind or operation not coded; unexpected tag; unknown object identifier
    kInvokeNotCoded = 2, // invoke of an operation not coded; component past its element
    kNoProfile = 3,     // no remote-operations profile; invoke id not INTEGER; units entry not SEQUENCE
    kMalformed = 5,     // malformed element, argument or length; record limit
    kNotHandled = 6,    // component kind, message code, argument or variant not handled
};

// Operation and error codes given by object identifier.
enum : uint32_t {
    kOpEctExecuteLink = 90,
    kOpEctRequestSubaddress = 91,
    kOpEctSubaddressTransfer = 92,
    kOpEctLinkIdRequest = 93,
    kOpEctInform = 94,
    kOpEctLoopTest = 95,
    kErrEct61 = 61,
    kOpTbct8192 = 8192,
    kOpTbctExecute = 8195,
    kOpTransfers = 8196,
    kOpTbct8197 = 8197,
    kOpTbct8198 = 8198,
    kOpDChannelId = 8199,
};

constexpr int kMaxLevels = 5;  // SEQUENCE nesting inside one component

// A bounded reader over [p, end).
struct Cursor {
    const uint8_t *p;
    const uint8_t *end;
    size_t left() const { return static_cast<size_t>(end - p); }
};

// One BER element: its tag, the contents and the octets of the whole TLV.
struct Tlv {
    uint8_t tag;
    const uint8_t *content;
    size_t length;  // contents
    size_t total;   // tag + length octets + contents
};

// Reads one element at c.p (tag of one octet, short or long-form length of
// at most four octets); false when it does not fit in [p, end). Does not
// advance.
bool PeekTlv(const Cursor &c, Tlv *out);

// INTEGER (and ENUMERATED) contents: two's complement, most significant
// octet first (X.690 8.3.3), so 02 01 C8 is -56 and 02 02 00 C8 is 200.
// False for empty contents (X.690 8.3.1) and for more than four octets,
// which the 32-bit value cannot hold: the element is malformed.
bool DecodeIntegerContents(const uint8_t *p, size_t n, int32_t *value);

// Looks up object-identifier contents; kOk and the code, or kNotHandled.
int DecodeOBJID(const uint8_t *p, size_t n, uint32_t *code);

// The component kind whose argument is being read (95 reads its argument
// by it).
enum class ArgContext { kInvoke, kReturnResult, kNotification };

// One operation argument: the element at c.p, not beyond c.end; advances
// past it on success.
int DecodeContextConstruct(Cursor *c, SuppServComponent *e, ArgContext ctx);

// Sets the process-wide counters: the last invoke id and the last link id
// handed out (the next ones follow them). For tests that check literal
// invoke ids; call control never resets them.
void SetCounters(uint32_t last_invoke_id, uint32_t last_link_id);

// DPNSS strings.
int CodeDPNSSelements(int kind, const SuppServMessage *request, uint8_t *m);
int DecodeDPNSSElements(int *message_type, SuppServMessage *record, const uint8_t *m);

}  // namespace suppserv

#endif
