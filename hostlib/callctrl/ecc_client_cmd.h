// One call-control request being formed: tags are added by kind (integer
// of a given width, Boolean, text with its zero, bytes), each bounded by
// the request's own buffer. A tag that does not fit leaves the request
// failed (ok() false, res of the packet block saying why).
#ifndef PYRN_CALLCTRL_ECC_CLIENT_CMD_H
#define PYRN_CALLCTRL_ECC_CLIENT_CMD_H

#include <cstdint>
#include <cstring>

#include "ecc_packet.h"
#include "ecc_proto.h"
#include "pktcodec.h"
#include "tovk_pkt.h"

class EccRequest {
public:
    EccRequest(uint32_t verb, uint32_t specifier)
    {
        std::memset(&pa_, 0, sizeof(pa_));
        pa_.facility = TOVK_FAC_ECC;
        pa_.verb = verb;
        pa_.specifier = specifier;
        ok_ = ecc_form_cmd(&pa_, buf_, sizeof(buf_), 0) >= 0;
    }
    EccRequest(const EccRequest &) = delete;
    EccRequest &operator=(const EccRequest &) = delete;

    EccRequest &integer(uint32_t id, uint32_t type, uint32_t value)
    {
        return add(id, type, 0, reinterpret_cast<unsigned char *>(static_cast<uintptr_t>(value)));
    }
    EccRequest &u8(uint32_t id, uint32_t v) { return integer(id, ECCTYPE_U8, v & 0xFF); }
    EccRequest &u16(uint32_t id, uint32_t v) { return integer(id, ECCTYPE_U16, v & 0xFFFF); }
    EccRequest &u32(uint32_t id, uint32_t v) { return integer(id, ECCTYPE_U32, v); }
    EccRequest &i16(uint32_t id, int32_t v) { return integer(id, ECCTYPE_I16, static_cast<uint32_t>(v) & 0xFFFF); }
    EccRequest &boolean(uint32_t id, bool v) { return integer(id, ECCTYPE_BOOL, v ? 1 : 0); }
    EccRequest &text(uint32_t id, const char *s)
    {
        return add(id, ECCTYPE_TEXT, static_cast<uint32_t>(std::strlen(s) + 1),
                   reinterpret_cast<unsigned char *>(const_cast<char *>(s)));
    }
    EccRequest &bytes(uint32_t id, const uint8_t *p, uint32_t n)
    {
        return add(id, ECCTYPE_BYTES, n, const_cast<unsigned char *>(p));
    }

    bool ok() const { return ok_; }
    args_packet *packet() { return &pa_; }
    const RES &res() const { return pa_.res; }

private:
    EccRequest &add(uint32_t id, uint32_t type, uint32_t len, unsigned char *value)
    {
        if (!ok_)
            return *this;
        pa_.tag_id = id;
        pa_.tag_type = type;
        pa_.tag_data_len = len;
        pa_.tag_data_ptr = value;
        if (pyrn::pkt::form_add_tag(&pa_, buf_ + sizeof(buf_)) < 0)
            ok_ = false;
        return *this;
    }

    args_packet pa_;
    unsigned char buf_[TOVK_PKT_MAX_SIZE - TOVK_PKT_HDR_LEN];
    bool ok_ = false;
};

#endif
