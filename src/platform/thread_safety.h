// Locks the compiler can check. With clang, -Wthread-safety proves that every
// member marked GUARDED_BY is touched only with its lock held and that every
// function marked REQUIRES is called so; other compilers see plain code.
#pragma once

#include <mutex>

#if defined(__clang__)
#define VARN_THREAD_ATTR(x) __attribute__((x))
#else
#define VARN_THREAD_ATTR(x)
#endif

#define CAPABILITY(x) VARN_THREAD_ATTR(capability(x))
#define SCOPED_CAPABILITY VARN_THREAD_ATTR(scoped_lockable)
#define GUARDED_BY(x) VARN_THREAD_ATTR(guarded_by(x))
#define REQUIRES(...) VARN_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VARN_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VARN_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VARN_THREAD_ATTR(release_capability(__VA_ARGS__))

// std::mutex with the annotations the analysis needs.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }

private:
    std::mutex m_;
};

// Holds a Mutex for the rest of the scope, or until unlock().
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() RELEASE() {
        if (held_) m_.unlock();
    }
    void unlock() RELEASE() {
        held_ = false;
        m_.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_;
    bool held_ = true;
};
