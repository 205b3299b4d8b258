// Reloading the pretty-printer's names from the API header files of a newer
// release: every "#define <FACILITY>_<NAME>_<KIND> <number>" line names one
// tag, mode, event or request, and the file's "#define TOVK_FACILITY_<NAME>
// <number>" line says which facility. So traces can name commands and tags
// this library was not built with.
//
// The names read are kept for the life of the process (facility records
// point at them); a reload changes the tables without a lock, so an
// application reloads before it traces from other threads.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tovk_debug.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

constexpr size_t kMaxHeaderFiles = 100;
constexpr uint32_t kMaxNames = 4096;
constexpr size_t kMaxLine = 512;

// Storage of everything a reload read, never released: the tables keep
// pointing at it. One instance per process.
struct NameStore {
    std::vector<std::string> header_files;
    std::vector<std::unique_ptr<std::string>> strings;
    std::vector<std::unique_ptr<const char *[]>> arrays;

    const char *keep(const std::string &s)
    {
        strings.push_back(std::make_unique<std::string>(s));
        return strings.back()->c_str();
    }
};

NameStore &store()
{
    static NameStore s;
    return s;
}

bool ends_with_ci(const std::string &s, const char *suffix)
{
    const size_t n = std::strlen(suffix);
    return s.size() >= n && my_strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

bool starts_with(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The names of one file, by kind (events, requests, modes, tags).
struct FileNames {
    std::vector<std::string> kinds[4];
    bool has_facility = false;
    std::string facility;
    unsigned long facility_number = 0;
};

const char *const kSuffix[] = {"_EVENT", "_REQUEST", "_MODE", "_VAR", "_PAR"};
int kind_of_suffix(int i) { return i >= 3 ? 3 : i; }

// Parses a number as C writes it (decimal, 0 octal, 0x hexadecimal); what
// follows it is ignored. False when the text does not begin with a digit.
bool parse_number(const char *s, unsigned long *v)
{
    if (!std::isdigit(static_cast<unsigned char>(*s)))
        return false;
    *v = std::strtoul(s, nullptr, 0);
    return true;
}

void read_file(const std::string &path, FileNames &fn, bool common)
{
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return;
    char buf[kMaxLine + 1];
    bool in_comment = false;
    while (std::fgets(buf, sizeof(buf), f) != nullptr) {
        std::string line(buf);
        // A line longer than the buffer counts as its first 512 bytes; the
        // rest of it is skipped.
        if (!line.empty() && line.back() != '\n' && !std::feof(f)) {
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {
            }
        }
        if (in_comment) {
            if (line.find("*/") != std::string::npos)
                in_comment = false;
            continue;
        }
        const size_t open = line.find("/*");
        if (open != std::string::npos) {
            if (line.find("*/", open + 2) == std::string::npos)
                in_comment = true;
            continue;
        }
        const size_t slashes = line.find("//");
        if (slashes != std::string::npos)
            line.resize(slashes);
        char w1[kMaxLine + 1], w2[kMaxLine + 1], w3[kMaxLine + 1];
        if (std::sscanf(line.c_str(), "%512s %512s %512s", w1, w2, w3) != 3 || std::strcmp(w1, "#define") != 0)
            continue;
        unsigned long value;
        if (!parse_number(w3, &value))
            continue;
        const std::string name(w2);
        if (starts_with(name, "TOVK_FACILITY_")) {
            fn.has_facility = true;
            fn.facility = name.substr(std::strlen("TOVK_FACILITY_"));
            fn.facility_number = value;
            continue;
        }
        if (common && !starts_with(name, "COMMON_"))
            continue;
        if (value >= kMaxNames)
            continue;
        for (int i = 0; i < 5; ++i) {
            if (name.size() > std::strlen(kSuffix[i]) && ends_with_ci(name, kSuffix[i]) &&
                std::strcmp(name.c_str() + name.size() - std::strlen(kSuffix[i]), kSuffix[i]) == 0) {
                std::vector<std::string> &arr = fn.kinds[kind_of_suffix(i)];
                if (arr.size() <= value)
                    arr.resize(value + 1);
                arr[value] = name.substr(0, name.size() - std::strlen(kSuffix[i]));
                break;
            }
        }
    }
    std::fclose(f);
}

// Shortens the collected names by their shared prefix; returns false when
// the file is to be ignored. *display receives the facility's shown name.
bool shorten(FileNames &fn, std::string *display)
{
    const std::string *first = nullptr;
    std::string prefix;
    bool any = false;
    for (auto &arr : fn.kinds)
        for (const std::string &s : arr) {
            if (s.empty() || s == fn.facility)
                continue;
            if (!any) {
                first = &s;
                prefix = s;
                any = true;
                continue;
            }
            size_t n = 0;
            while (n < prefix.size() && n < s.size() && prefix[n] == s[n])
                ++n;
            prefix.resize(n);
        }
    if (!any) {
        *display = fn.facility;
        return true;
    }
    size_t cut;
    if (prefix.size() < first->size()) {
        if (prefix.empty()) {
            *display = fn.facility;
            return true;
        }
        *display = prefix.substr(0, prefix.size() - 1);
        cut = prefix.size();
    } else {
        if (!fn.facility.empty() && starts_with(*first, fn.facility)) {
            *display = fn.facility;
        } else {
            const size_t us = first->find('_');
            if (us == std::string::npos)
                return false;
            *display = first->substr(0, us);
        }
        cut = display->size() + 1;
    }
    for (auto &arr : fn.kinds)
        for (std::string &s : arr)
            if (!s.empty() && s != fn.facility)
                s = s.size() > cut ? s.substr(cut) : std::string();
    return true;
}

void store_record(tovk_fac_names *rec, const FileNames &fn, const std::string &display)
{
    NameStore &st = store();
    rec->name = st.keep(display);
    const char *const **slots[4] = {&rec->event_names, &rec->request_names, &rec->mode_names, &rec->tag_names};
    int *counts[4] = {&rec->num_events, &rec->num_requests, &rec->num_modes, &rec->num_tags};
    for (int k = 0; k < 4; ++k) {
        const auto &arr = fn.kinds[k];
        auto names = std::make_unique<const char *[]>(arr.size() + 1);
        for (size_t i = 0; i < arr.size(); ++i)
            names[i] = arr[i].empty() ? nullptr : st.keep(arr[i]);
        *slots[k] = arr.empty() ? nullptr : names.get();
        *counts[k] = static_cast<int>(arr.size());
        st.arrays.push_back(std::move(names));
    }
}

void read_header(const std::string &path)
{
    const bool common = ends_with_ci(path, "common.h");
    FileNames fn;
    read_file(path, fn, common);
    if (!fn.has_facility)
        return;
    if (!common && fn.facility_number >= TOVK_NUM_FACILITY_SLOTS)
        return;
    std::string display;
    if (!shorten(fn, &display))
        return;
    if (common) {
        store_record(&com_fac, fn, display);
        return;
    }
    store_record(&facility_list[fn.facility_number], fn, display);
    if (fn.facility_number >= static_cast<unsigned long>(num_facilities))
        num_facilities = static_cast<int>(fn.facility_number + 1);
}

void append_header(const std::string &path)
{
    std::vector<std::string> &list = store().header_files;
    if (list.size() < kMaxHeaderFiles)
        list.push_back(path);
}

}  // namespace

extern "C" {

int my_strncasecmp(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return cb - ca;
        if (ca == 0)
            return 0;
    }
    return 0;
}

int my_strcasecmp(const char *a, const char *b) { return my_strncasecmp(a, b, static_cast<size_t>(-1)); }

void _tovk_pp_init_tables(const char *dir, int keep_and_extend)
{
    if (!keep_and_extend) {
        for (int f = 0; f < TOVK_NUM_FACILITY_SLOTS; ++f) {
            if (f == TOVK_FAC_HOST_CTRL || f == TOVK_FAC_PS || f == TOVK_FAC_ECC || f == TOVK_FAC_IP_CC)
                continue;
            facility_list[f] = tovk_fac_names{};
        }
        com_fac = tovk_fac_names{};
        num_facilities = 20;
    }
    if (dir != nullptr) {
        if (void *d = _tovk_opendir(dir)) {
            while (const char *name = _tovk_readdir(d)) {
                const std::string entry(name);
                if (ends_with_ci(entry, ".h"))
                    append_header(std::string(dir) + "/" + entry);
            }
            _tovk_closedir(d);
        }
    }
    if (keep_and_extend) {
        append_header("../../inc/hostctrl.h");
        append_header("../../inc/ecc.h");
        append_header("../../inc/ip_cc.h");
        append_header("../../inc/pstn_cc.h");
    }
    const std::vector<std::string> files = store().header_files;
    for (const std::string &path : files)
        read_header(path);
    facility_list[0].name = "NULL";
}

void TovkDebugInitData(const char *dir) { _tovk_pp_init_tables(dir, 0); }

}  // extern "C"
