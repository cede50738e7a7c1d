// Per-socket limits on what one client may send.
#pragma once

#include <QtGlobal>

#include <deque>

namespace node {

// A bucket of `capacity` frames refilled at `per_second`: bursts are fine, a
// sustained flood is cut to the refill rate.
class TokenBucket {
public:
    TokenBucket(double capacity, double per_second) : capacity_(capacity), rate_(per_second), tokens_(capacity) {}
    // Takes one token at time now_ms; false when none is left.
    bool take(qint64 now_ms);

private:
    double capacity_;
    double rate_;
    double tokens_;
    qint64 last_ms_ = -1;
};

// At most `limit` events in any `window_ms`.
class WindowLimit {
public:
    WindowLimit(int limit, qint64 window_ms) : limit_(limit), window_ms_(window_ms) {}
    bool take(qint64 now_ms);

private:
    int limit_;
    qint64 window_ms_;
    std::deque<qint64> times_;
};

}  // namespace node
