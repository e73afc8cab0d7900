// A small printf for log lines and replies. It takes no lock and never touches
// the heap, so it is safe in signal handlers and in a child between fork and
// exec. Conversions: d i u x X o c s p %, with the flags '-' and '0', a width,
// a precision (".N" or ".*"), and the length modifiers h hh l ll z t j.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "platform/bounded_buffer.h"

namespace {

void pad(BoundedBuffer& out, char c, int count) {
    while (count-- > 0) out.append_cut(&c, 1);
}

void emit(BoundedBuffer& out, const char* text, size_t n, int width, bool left, char padc) {
    int fill = width > static_cast<int>(n) ? width - static_cast<int>(n) : 0;
    if (!left) {
        // Zero padding goes after a sign.
        if (padc == '0' && n && (text[0] == '-')) {
            out.append_cut(text, 1);
            ++text;
            --n;
        }
        pad(out, padc, fill);
    }
    out.append_cut(text, n);
    if (left) pad(out, ' ', fill);
}

}  // namespace

BoundedBuffer& BoundedBuffer::vformat(const char* fmt, va_list ap) {
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%') {
            const char* run = p;
            while (p[1] && p[1] != '%') ++p;
            append_cut(run, static_cast<size_t>(p - run + 1));
            continue;
        }
        ++p;
        bool left = false;
        char padc = ' ';
        for (;; ++p) {
            if (*p == '-') left = true;
            else if (*p == '0') padc = '0';
            else if (*p == ' ' || *p == '+' || *p == '#') continue;
            else break;
        }
        int width = 0;
        if (*p == '*') {
            width = va_arg(ap, int);
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        }
        int precision = -1;
        if (*p == '.') {
            ++p;
            precision = 0;
            if (*p == '*') {
                precision = va_arg(ap, int);
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
            }
        }
        // -2 hh, -1 h, 0 int, 1 long, 2 long long, 3 size_t/ptrdiff_t, 4 intmax_t: on 32-bit ARM
        // size_t is 4 bytes and intmax_t 8, so each is read at its own width.
        int longness = 0;
        for (;; ++p) {
            if (*p == 'h') --longness;
            else if (*p == 'l') ++longness;
            else if (*p == 'z' || *p == 't') longness = 3;
            else if (*p == 'j') longness = 4;
            else break;
        }
        if (left) padc = ' ';
        char conv = *p;
        if (!conv) break;
        char num[32];
        int i = sizeof num;
        switch (conv) {
        case '%':
            append_cut("%", 1);
            break;
        case 'c': {
            char c = static_cast<char>(va_arg(ap, int));
            emit(*this, &c, 1, width, left, ' ');
            break;
        }
        case 's': {
            const char* s = va_arg(ap, const char*);
            if (!s) s = "(null)";
            size_t n = precision >= 0 ? strnlen(s, static_cast<size_t>(precision)) : strlen(s);
            emit(*this, s, n, width, left, ' ');
            break;
        }
        case 'd':
        case 'i': {
            long long v;
            if (longness == 4) v = static_cast<long long>(va_arg(ap, intmax_t));
            else if (longness == 3) v = va_arg(ap, ptrdiff_t);
            else if (longness == 2) v = va_arg(ap, long long);
            else if (longness == 1) v = va_arg(ap, long);
            else v = va_arg(ap, int);
            if (longness == -1) v = static_cast<short>(v);
            if (longness <= -2) v = static_cast<signed char>(v);
            unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
            do {
                num[--i] = static_cast<char>('0' + u % 10);
                u /= 10;
            } while (u);
            if (v < 0) num[--i] = '-';
            emit(*this, num + i, sizeof num - static_cast<size_t>(i), width, left, padc);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'p': {
            unsigned long long u;
            if (conv == 'p') u = reinterpret_cast<uintptr_t>(va_arg(ap, void*));
            else if (longness == 4) u = static_cast<unsigned long long>(va_arg(ap, uintmax_t));
            else if (longness == 3) u = va_arg(ap, size_t);
            else if (longness == 2) u = va_arg(ap, unsigned long long);
            else if (longness == 1) u = va_arg(ap, unsigned long);
            else u = va_arg(ap, unsigned);
            if (longness == -1) u = static_cast<unsigned short>(u);
            if (longness <= -2) u = static_cast<unsigned char>(u);
            unsigned base = conv == 'o' ? 8 : (conv == 'u' ? 10 : 16);
            const char* digits = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
            do {
                num[--i] = digits[u % base];
                u /= base;
            } while (u);
            if (conv == 'p') {
                num[--i] = 'x';
                num[--i] = '0';
            }
            emit(*this, num + i, sizeof num - static_cast<size_t>(i), width, left, padc);
            break;
        }
        default:
            // Unknown conversion: shown as written.
            append_cut(p - 1, 2);
            break;
        }
    }
    return *this;
}
