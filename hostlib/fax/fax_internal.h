// Helpers shared by the fax operations of the host library.
#ifndef PYRN_FAX_INTERNAL_H
#define PYRN_FAX_INTERNAL_H

#include "tovk_fax.h"
#include "tovk_res.h"

namespace pyrn::fax {

// While an older application's fax block is converted for a call, the line
// points at the library's copy of its fax result record. Around an
// application callback the record is shown in the application's own
// layout: copied into its record on construction, copied back (and the
// line's pointer restored) on destruction.
class FaxResultInAppLayout {
public:
    explicit FaxResultInAppLayout(LINE_STRUCT *line);
    ~FaxResultInAppLayout();
    FaxResultInAppLayout(const FaxResultInAppLayout &) = delete;
    FaxResultInAppLayout &operator=(const FaxResultInAppLayout &) = delete;

private:
    LINE_STRUCT *line_;
    void *lib_ = nullptr;
};

}  // namespace pyrn::fax

#endif
