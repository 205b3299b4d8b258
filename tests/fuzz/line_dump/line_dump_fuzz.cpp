// Fuzz target of the line dump: the records and texts the dump prints (line
// values, firmware versions, DIS/DTC and DCS, the user configuration record,
// the country parameters) are filled from the input, texts without their
// terminators; font names are NUL-terminated copies, as the configuration
// reader stores them. The line structure is a heap object of its exact size,
// so that the sanitizer sees any read past a field or past the structure.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "tovk_hist.h"
#include "tovk_os.h"

namespace {

class Input {
public:
    Input(const uint8_t *d, size_t n) : d_(d), n_(n) {}
    // Copies the next bytes over an object, as far as the input goes.
    template <typename T>
    void Fill(T &object)
    {
        const size_t k = n_ < sizeof(object) ? n_ : sizeof(object);
        std::memcpy(&object, d_, k);
        d_ += k;
        n_ -= k;
    }
    std::string Text()
    {
        size_t k = 0;
        while (k < n_ && k < 400 && d_[k])
            k++;
        std::string s(reinterpret_cast<const char *>(d_), k);
        d_ += k < n_ ? k + 1 : k;
        n_ -= k < n_ ? k + 1 : k;
        return s;
    }
    bool Empty() const { return n_ == 0; }

private:
    const uint8_t *d_;
    size_t n_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *null = std::fopen("/dev/null", "w");
    if (size > 16384)
        return 0;
    auto line = std::make_unique<LINE_STRUCT>();
    std::memset(line.get(), 0, sizeof(*line));
    Input in(data, size);
    in.Fill(line->unit);
    in.Fill(line->dest_addr);
    in.Fill(line->session_addr);
    in.Fill(line->src_addr);
    in.Fill(line->capabilities);
    in.Fill(line->DID_digits);
    in.Fill(line->Info_res_buf);
    in.Fill(line->Tone_buffer);
    in.Fill(line->teleph_port_types);
    in.Fill(line->boot_rom_ver);
    in.Fill(line->ctrl_proc_ver);
    in.Fill(line->dsp_ver);
    in.Fill(line->Num_dsp_vers);
    in.Fill(line->dis_dtc);
    in.Fill(line->dcs);
    in.Fill(line->phone_params);
    in.Fill(line->user_config);
    auto &c = *reinterpret_cast<pyrn::config::UserConfig *>(&line->user_config);
    std::vector<std::string> fonts;
    fonts.reserve(pyrn::config::kFontSlots);
    for (int i = 0; i < pyrn::config::kFontSlots; i++) {
        c.font_file[i] = nullptr;
        if (!in.Empty()) {
            fonts.push_back(in.Text());
            c.font_file[i] = &fonts.back()[0];
        }
    }
    TovkLineDumpStructure(line.get(), null);
    // Nothing of the configuration record is the line's to free here.
    for (int i = 0; i < pyrn::config::kFontSlots; i++)
        c.font_file[i] = nullptr;
    return 0;
}
