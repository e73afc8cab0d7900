/*
 * Keeps size_ at or below capacity_ on each write, so room() cannot wrap around. Failures are not
 * returned: overflow_ stays set once raised, so a chain of calls needs one ok() check at its end.
 * The text overloads and append_decimal() go through the sized calls.
 */
#include "platform/bounded_buffer.h"

#include <string.h>

BoundedBuffer& BoundedBuffer::append(const void* src, size_t n) {
    if (n > room()) {
        overflow_ = true;
        return *this;
    }
    if (n) memcpy(data_ + size_, src, n);
    size_ += n;
    return *this;
}

BoundedBuffer& BoundedBuffer::append(const char* text) { return append(text, strlen(text)); }

BoundedBuffer& BoundedBuffer::append_cut(const void* src, size_t n) {
    if (n > room()) {
        overflow_ = true;
        n = room();
    }
    if (n) memcpy(data_ + size_, src, n);
    size_ += n;
    return *this;
}

BoundedBuffer& BoundedBuffer::append_cut(const char* text) { return append_cut(text, strlen(text)); }

BoundedBuffer& BoundedBuffer::append_decimal(long long value) {
    char digits[24];
    int i = sizeof digits;
    // Negated as unsigned because the smallest long long has no positive signed counterpart.
    unsigned long long v = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                     : static_cast<unsigned long long>(value);
    do {
        digits[--i] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    if (value < 0) digits[--i] = '-';
    return append(digits + i, sizeof digits - static_cast<size_t>(i));
}

BoundedBuffer& BoundedBuffer::format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vformat(fmt, ap);
    va_end(ap);
    return *this;
}

char* BoundedBuffer::terminate() {
    if (capacity_ == 0) return data_;
    // A full 8-byte buffer ends with size() 7 and overflow set.
    if (size_ == capacity_) {
        overflow_ = true;
        --size_;
    }
    data_[size_] = '\0';
    return data_;
}
