// A mutex around a value that is poisoned when a holder leaves its locked
// section by an exception: from then on every lock attempt fails with the
// poison text instead of handing out possibly half-changed data.
#pragma once

#include "base/result.h"

#include <exception>
#include <mutex>
#include <string>

inline constexpr const char* kPoisonedText = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
public:
    class Lock {
    public:
        Lock(Lock&& o) noexcept : g_(o.g_), lk_(std::move(o.lk_)), uncaught_(o.uncaught_) { o.g_ = nullptr; }
        ~Lock() {
            if (g_ && std::uncaught_exceptions() > uncaught_) g_->poisoned_ = true;
        }
        T& operator*() { return g_->value_; }
        T* operator->() { return &g_->value_; }

    private:
        friend class Guarded;
        explicit Lock(Guarded* g) : g_(g), lk_(g->mutex_), uncaught_(std::uncaught_exceptions()) {}
        Guarded* g_;
        std::unique_lock<std::mutex> lk_;
        int uncaught_;
    };

    template <class... A>
    explicit Guarded(A&&... a) : value_(std::forward<A>(a)...) {}

    // Fails with kPoisonedText once poisoned; the lock is then left free.
    Result<Lock> lock() {
        Lock l(this);
        if (poisoned_) return fail(std::string(kPoisonedText));
        return l;
    }
    bool poisoned() const { return poisoned_; }
    // Tests use this to put a lock into the state a failed holder leaves.
    void poison_for_test() { poisoned_ = true; }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_;
};
