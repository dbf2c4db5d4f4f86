#pragma once

#include "bridgetypes.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace bridge {

// The unit's readings on their way from the unit's thread to the main
// thread. Most readings at a short interval find what the one before found;
// waking the main thread for each costs more than all it then does with it.
// So the main thread is told only of a reading that changed something (or,
// with nothing changing, once every `quiet`, which keeps the trend sampled),
// and takes the newest whenever it answers from it (an HTTP request). Every
// changed reading reaches it in order, so that no change is lost between two
// of its looks, however brief.
// put() on the unit's thread, the rest on the main thread.
class LatestReading
{
public:
    // Changed readings kept for the main thread at most; beyond, the oldest
    // go (the main thread held that long would have them out of date).
    static constexpr size_t kMaxChanges = 1024;

    explicit LatestReading(std::chrono::milliseconds quiet) : m_quiet(quiet) {}

    // A good reading. True when the main thread is to be told now, once
    // until it has taken what there is; asked: told even when nothing
    // changed (a reading someone waits for).
    bool put(const Reading &reading, bool asked = false);
    // What the main thread has not taken yet, oldest first: every changed
    // reading, then the newest if it came after them. Empty when nothing.
    std::vector<Reading> take();
    // Good readings put since the start.
    uint64_t count() const;

private:
    const std::chrono::milliseconds m_quiet;
    mutable std::mutex m_mutex;
    std::optional<Reading> m_newest;
    std::deque<Reading> m_changes;
    uint64_t m_count = 0;
    uint64_t m_takenCount = 0;
    bool m_newestQueued = false; // the newest is the last of m_changes
    bool m_told = false;
    SteadyClock::time_point m_toldAt;
};

} // namespace bridge
