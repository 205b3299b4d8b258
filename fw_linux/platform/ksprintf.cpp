// The board's own text formatter. It knows %d, %u, %x and %X (hexadecimal
// always in upper case, zero-padded), %c, %s and %%; the flags '0' (no
// effect) and 'l' (the argument is a long, so addresses and %lu come out
// whole); and one width digit 1 to 9, the last digit written counting. Any
// other conversion character ends the conversion, writes nothing and takes
// no argument.
#include <climits>
#include <cstring>

#include "fwutil.h"

namespace {

struct Out {
    char *buf;
    size_t room; // characters that may still be written (NUL excluded)
    int written;

    void put(char c)
    {
        if (room == 0)
            return;
        *buf++ = c;
        room--;
        written++;
    }
    void pad(char c, int n)
    {
        for (; n > 0; n--)
            put(c);
    }
};

// Digits of v in the base, most significant first; returns their count.
int digits(unsigned long v, unsigned base, char *tmp)
{
    static const char kDigits[] = "0123456789ABCDEF";
    char rev[24];
    int n = 0;
    do {
        rev[n++] = kDigits[v % base];
        v /= base;
    } while (v);
    for (int i = 0; i < n; i++)
        tmp[i] = rev[n - 1 - i];
    return n;
}

} // namespace

extern "C" {

int vksnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    if (!buf || size == 0)
        return 0;
    Out o{buf, size - 1, 0};
    va_list args;
    va_copy(args, ap);
    for (const char *p = fmt; *p;) {
        if (*p != '%') {
            o.put(*p++);
            continue;
        }
        p++;
        int width = 0;
        bool isLong = false;
        while (*p == '0' || *p == 'l' || (*p >= '1' && *p <= '9')) {
            if (*p == 'l')
                isLong = true;
            else if (*p != '0')
                width = *p - '0';
            p++;
        }
        char conv = *p;
        if (conv == '\0')
            break;
        p++;
        char tmp[24];
        switch (conv) {
        case 'd': {
            long v = isLong ? va_arg(args, long) : static_cast<long>(va_arg(args, int));
            unsigned long mag = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
            int n = digits(mag, 10, tmp);
            if (v < 0) {
                o.put('-');
                o.pad(' ', width - n - 1);
            } else {
                o.pad(' ', width - n);
            }
            for (int i = 0; i < n; i++)
                o.put(tmp[i]);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            unsigned long v = isLong ? va_arg(args, unsigned long) : static_cast<unsigned long>(va_arg(args, unsigned));
            bool hex = conv != 'u';
            int n = digits(v, hex ? 16 : 10, tmp);
            o.pad(hex ? '0' : ' ', width - n);
            for (int i = 0; i < n; i++)
                o.put(tmp[i]);
            break;
        }
        case 'c':
            o.put(static_cast<char>(va_arg(args, int)));
            break;
        case 's': {
            const char *s = va_arg(args, const char *);
            if (!s)
                s = "(null)";
            while (*s)
                o.put(*s++);
            break;
        }
        case '%':
            o.put('%');
            break;
        default:
            break;
        }
    }
    va_end(args);
    *o.buf = '\0';
    return o.written;
}

int vksprintf(char *buf, const char *fmt, va_list ap) { return vksnprintf(buf, INT_MAX, fmt, ap); }

int ksnprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vksnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int ksprintf(char *buf, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vksprintf(buf, fmt, ap);
    va_end(ap);
    return n;
}

} // extern "C"
