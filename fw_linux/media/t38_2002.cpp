// The T.38 coder of the 2002 syntax (T.38 versions 2 and 3): the three
// enumerations are extensible with additions, sent as their index among
// the additions (v8_ansam as 0); a value beyond the additions travels as
// the value itself.
#include "t38_coder.h"
#include "t38_per.h"

namespace {

struct Syntax2002 {
    static constexpr const char *E = "asn02E_";
    // t30_indicator: root 0..15, additions 16..22.
    static int E_indicator(RtContext *c, uint32_t *v) { return t38per::encode_extensible(c, *v, 15, 7); }
    static int D_indicator(RtContext *c, uint32_t *v) { return t38per::decode_extensible(c, v, 15, 7); }
    // t30_data: root 0..8, additions 9..14.
    static int E_data(RtContext *c, uint32_t *v) { return t38per::encode_extensible(c, *v, 8, 6); }
    static int D_data(RtContext *c, uint32_t *v) { return t38per::decode_extensible(c, v, 8, 6); }
    // field_type: root 0..7, additions 8..11.
    static int E_fieldType(RtContext *c, uint32_t *v) { return t38per::encode_extensible(c, *v, 7, 4); }
    static int D_fieldType(RtContext *c, uint32_t *v) { return t38per::decode_extensible(c, v, 7, 4); }
};

} // namespace

extern "C" {
T38_DEFINE_SYNTAX(02, Syntax2002)
}
