/*
 * Decides from the caller's millisecond clock whether one more event fits a refilling bucket or a
 * sliding window.
 */
#include "rate_limit.h"

#include <algorithm>

namespace node {

bool TokenBucket::take(qint64 now_ms) {
    // At 50 a second, 20 ms add one token.
    if (last_ms_ >= 0 && now_ms > last_ms_) tokens_ = std::min(capacity_, tokens_ + double(now_ms - last_ms_) * rate_ / 1000.0);
    last_ms_ = std::max(last_ms_, now_ms);
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
}

bool WindowLimit::take(qint64 now_ms) {
    while (!times_.empty() && now_ms - times_.front() >= window_ms_) times_.pop_front();
    // Refused events are not recorded and so do not lengthen the wait.
    if (int(times_.size()) >= limit_) return false;
    times_.push_back(now_ms);
    return true;
}

}  // namespace node
