// Owned descriptors and streams: every one the daemon opens is held by one of
// these and closed on every path out of its scope.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <unistd.h>

#include <utility>

#include "platform/process.h"

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() { return std::exchange(fd_, -1); }
    // Closes the held descriptor; returns close's result (0 when none was held).
    int reset(int fd = -1) {
        int rc = 0;
        if (fd_ >= 0) rc = ::close(fd_);
        fd_ = fd;
        return rc;
    }

private:
    int fd_ = -1;
};

class UniqueFile {
public:
    UniqueFile() = default;
    explicit UniqueFile(FILE* f) : f_(f) {}
    UniqueFile(const UniqueFile&) = delete;
    UniqueFile& operator=(const UniqueFile&) = delete;
    UniqueFile(UniqueFile&& other) noexcept : f_(std::exchange(other.f_, nullptr)) {}
    UniqueFile& operator=(UniqueFile&& other) noexcept {
        reset(std::exchange(other.f_, nullptr));
        return *this;
    }
    ~UniqueFile() { reset(); }

    FILE* get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    void reset(FILE* f = nullptr) {
        if (f_) ::fclose(f_);
        f_ = f;
    }

private:
    FILE* f_ = nullptr;
};

class UniqueDir {
public:
    explicit UniqueDir(DIR* d) : d_(d) {}
    UniqueDir(const UniqueDir&) = delete;
    UniqueDir& operator=(const UniqueDir&) = delete;
    ~UniqueDir() {
        if (d_) ::closedir(d_);
    }
    DIR* get() const { return d_; }
    explicit operator bool() const { return d_ != nullptr; }

private:
    DIR* d_ = nullptr;
};

// A stream opened by popen and closed by pclose.
class UniquePipe {
public:
    explicit UniquePipe(FILE* f) : f_(f) {}
    UniquePipe(const UniquePipe&) = delete;
    UniquePipe& operator=(const UniquePipe&) = delete;
    ~UniquePipe() { close(); }
    FILE* get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    // Waits for the command; returns pclose's result (-1 when nothing was open).
    int close() {
        int rc = -1;
        if (f_) rc = process_pclose(f_);
        f_ = nullptr;
        return rc;
    }

private:
    FILE* f_ = nullptr;
};
