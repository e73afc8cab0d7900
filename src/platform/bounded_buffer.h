// The one way fixed-size buffers are written. Every append checks the room
// left first, so nothing can ever be written past the end of the buffer.
#pragma once

#include <stdarg.h>
#include <stddef.h>

class BoundedBuffer {
public:
    // `length` bytes at the start of `data` are already in use.
    BoundedBuffer(char* data, size_t capacity, size_t length = 0)
        : data_(data), capacity_(capacity), size_(length <= capacity ? length : capacity),
          overflow_(length > capacity) {}
    template <size_t N>
    explicit BoundedBuffer(char (&array)[N], size_t length = 0) : BoundedBuffer(array, N, length) {}

    // Appends all `n` bytes, or nothing when they do not fit (then overflowed()).
    BoundedBuffer& append(const void* src, size_t n);
    BoundedBuffer& append(const char* text);
    BoundedBuffer& append(char c) { return append(&c, 1); }
    BoundedBuffer& append_decimal(long long value);
    // Appends as much of `n` bytes as fits; the cut is recorded as overflow.
    BoundedBuffer& append_cut(const void* src, size_t n);
    BoundedBuffer& append_cut(const char* text);
    // printf-like, for the conversions in bounded_format.cpp; output is cut to fit.
    BoundedBuffer& format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    BoundedBuffer& vformat(const char* fmt, va_list ap);

    // Writes a NUL after the text (not counted in size()). When the buffer is
    // full the last byte is given up for it, so the result is always a string.
    char* terminate();
    void truncate(size_t n) {
        if (n < size_) size_ = n;
    }

    char* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    size_t room() const { return capacity_ - size_; }
    bool overflowed() const { return overflow_; }
    bool ok() const { return !overflow_; }

private:
    char* data_;
    size_t capacity_;
    size_t size_;
    bool overflow_;
};
