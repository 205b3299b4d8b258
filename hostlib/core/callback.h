// The frame in which the library calls an application's callback for a
// line: no asynchronous chain in sight (so that the callback may call
// synchronous operations on the line), the callback mark set, and, while an
// argument conversion of the fax result record is active, the application's
// own record presented for the duration of the call.
#ifndef PYRN_CORE_CALLBACK_H
#define PYRN_CORE_CALLBACK_H

#include "tovk_res.h"
#include "tovk_types.h"

namespace pyrn {

// The line as an application callback sees it: no asynchronous chain (so the
// callback may call synchronous operations on it), the callback mark set,
// and the application's own fax result record while a conversion is active.
class CallbackFrame {
public:
    CallbackFrame(LINE_STRUCT *line, bool present_fax_result) : line_(line), saved_depth_(line->async_max_depth)
    {
        line->async_max_depth = 0;
        line->in_callback = 1;
        if (present_fax_result && line->fax_result_app_entry != nullptr && line->fax_result_entry != nullptr &&
            line->Fax_result != nullptr && line->fax_result_app != nullptr) {
            const auto *app = static_cast<const tovk_compat_entry *>(line->fax_result_app_entry);
            const auto *cur = static_cast<const tovk_compat_entry *>(line->fax_result_entry);
            if (app->arrays != nullptr && cur->arrays != nullptr) {
                converted_ = true;
                lib_record_ = line->Fax_result;
                copy_emb_struct_new_to_old(line->fax_result_app, app->arrays[0].nested, app->arrays[0].elsize,
                                           lib_record_, cur->arrays[0].nested, cur->arrays[0].elsize);
                line->Fax_result = line->fax_result_app;
            }
        }
    }
    ~CallbackFrame()
    {
        if (converted_) {
            const auto *app = static_cast<const tovk_compat_entry *>(line_->fax_result_app_entry);
            const auto *cur = static_cast<const tovk_compat_entry *>(line_->fax_result_entry);
            line_->Fax_result = lib_record_;
            copy_emb_struct_old_to_new(line_->fax_result_app, app->arrays[0].nested, app->arrays[0].elsize,
                                       lib_record_, cur->arrays[0].nested, cur->arrays[0].elsize, 0);
        }
        line_->async_max_depth = saved_depth_;
        line_->in_callback = 0;
    }
    CallbackFrame(const CallbackFrame &) = delete;
    CallbackFrame &operator=(const CallbackFrame &) = delete;

private:
    LINE_STRUCT *line_;
    uint32_t saved_depth_;
    bool converted_ = false;
    void *lib_record_ = nullptr;
};

}  // namespace pyrn

#endif
