// Helpers of the document-file tests: a private temporary folder, whole-
// file reads and writes, a builder of TIFF bytes in either byte order and
// a capture of the library's trace lines.
#ifndef PYRN_TESTS_FAXFILE_UTIL_H
#define PYRN_TESTS_FAXFILE_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "tovk_os.h"

namespace faxfile {

using Bytes = std::vector<uint8_t>;

// A folder of its own per test, removed afterwards.
class TempDir {
public:
    TempDir()
    {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pyrn_faxfiles_XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr)
            path_ = buf.data();
    }
    ~TempDir()
    {
        if (!path_.empty())
            (void)std::system(("rm -rf '" + path_ + "'").c_str());
    }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

inline Bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &path, const Bytes &b)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

inline uint16_t le16(const Bytes &b, size_t at) { return uint16_t(b.at(at) | b.at(at + 1) << 8); }
inline uint32_t le32(const Bytes &b, size_t at)
{
    return uint32_t(b.at(at)) | uint32_t(b.at(at + 1)) << 8 | uint32_t(b.at(at + 2)) << 16 |
           uint32_t(b.at(at + 3)) << 24;
}

// TIFF bytes composed field by field in the chosen byte order.
class TiffBytes {
public:
    explicit TiffBytes(bool motorola) : mm_(motorola)
    {
        bytes_ = {uint8_t(mm_ ? 'M' : 'I'), uint8_t(mm_ ? 'M' : 'I')};
        u16(42);
        u32(0);
    }
    size_t size() const { return bytes_.size(); }
    void u8(uint8_t v) { bytes_.push_back(v); }
    void u16(uint16_t v)
    {
        if (mm_) {
            u8(uint8_t(v >> 8));
            u8(uint8_t(v));
        } else {
            u8(uint8_t(v));
            u8(uint8_t(v >> 8));
        }
    }
    void u32(uint32_t v)
    {
        if (mm_) {
            u16(uint16_t(v >> 16));
            u16(uint16_t(v));
        } else {
            u16(uint16_t(v));
            u16(uint16_t(v >> 16));
        }
    }
    void put32(size_t at, uint32_t v)
    {
        Bytes save;
        save.swap(bytes_);
        u32(v);
        Bytes four(bytes_.end() - 4, bytes_.end());
        save.swap(bytes_);
        std::memcpy(&bytes_[at], four.data(), 4);
    }
    void raw(const Bytes &b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
    void align()
    {
        if (bytes_.size() & 1)
            u8(0);
    }

    struct Entry {
        uint16_t tag, type;
        uint32_t count;
        uint32_t value;         // a LONG, or an offset
        bool short_value = false;  // a single SHORT, left-justified
    };
    // Appends an IFD and links it from link_pos; returns its next-IFD
    // field's position.
    size_t ifd(size_t link_pos, const std::vector<Entry> &entries)
    {
        align();
        put32(link_pos, uint32_t(size()));
        u16(uint16_t(entries.size()));
        for (const Entry &e : entries) {
            u16(e.tag);
            u16(e.type);
            u32(e.count);
            if (e.short_value) {
                u16(uint16_t(e.value));
                u16(0);
            } else {
                u32(e.value);
            }
        }
        const size_t next = size();
        u32(0);
        return next;
    }
    const Bytes &bytes() const { return bytes_; }

private:
    bool mm_;
    Bytes bytes_;
};

// The library's trace lines while an instance lives.
class TraceCapture {
public:
    TraceCapture()
    {
        std::lock_guard<std::mutex> g(lock());
        lines().clear();
        tovk_trace_set_sink(&sink);
    }
    ~TraceCapture() { tovk_trace_set_sink(nullptr); }
    bool contains(const std::string &text) const
    {
        std::lock_guard<std::mutex> g(lock());
        for (const std::string &l : lines())
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    static std::mutex &lock()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> l;
        return l;
    }
    static void sink(LINE_STRUCT *, int, const char *text)
    {
        std::lock_guard<std::mutex> g(lock());
        lines().emplace_back(text);
    }
};

// Runs a shell command; its exit status (-1 when it did not run).
inline int run(const std::string &cmd)
{
    const int rc = std::system(cmd.c_str());
    return rc == -1 ? -1 : WEXITSTATUS(rc);
}

inline std::string capture(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

inline bool have_tool(const std::string &name)
{
    return run("command -v " + name + " >/dev/null 2>&1") == 0;
}

// Under CI (CI=true or PYRN_REQUIRE_PEERS=1) a missing tool fails its test;
// elsewhere it skips it.
inline bool peers_required()
{
    const char *ci = std::getenv("CI");
    const char *req = std::getenv("PYRN_REQUIRE_PEERS");
    return (ci != nullptr && std::string(ci) == "true") || (req != nullptr && std::string(req) == "1");
}

}  // namespace faxfile

#endif
