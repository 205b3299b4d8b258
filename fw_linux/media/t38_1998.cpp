// The T.38 coder of the 1998 syntax (T.38 versions 0 and 1). Its
// t30_indicator and t30_data are extensible with no additions, so a value
// beyond the root travels as the extension's normally small number holding
// the value itself (v8_ansam as 16); field_type is not extensible and
// cannot carry the V.8 and V.34 kinds.
#include "t38_coder.h"
#include "t38_per.h"

namespace {

struct Syntax1998 {
    static constexpr const char *E = "asn98E_";
    static int E_indicator(RtContext *c, uint32_t *v) { return t38per::encode_extensible(c, *v, 15, 0); }
    static int D_indicator(RtContext *c, uint32_t *v) { return t38per::decode_extensible(c, v, 15, 0); }
    static int E_data(RtContext *c, uint32_t *v) { return t38per::encode_extensible(c, *v, 8, 0); }
    static int D_data(RtContext *c, uint32_t *v) { return t38per::decode_extensible(c, v, 8, 0); }
    static int E_fieldType(RtContext *c, uint32_t *v)
    {
        if (*v > 7)
            return RT_LOG_ERROR(c, "fw_linux/media/t38_1998", RT_ERR_INVENUM);
        return pe_ConsUnsigned(c, *v, 0, 7);
    }
    static int D_fieldType(RtContext *c, uint32_t *v) { return pd_ConsUnsigned(c, v, 0, 7); }
};

} // namespace

extern "C" {
T38_DEFINE_SYNTAX(98, Syntax1998)
}
