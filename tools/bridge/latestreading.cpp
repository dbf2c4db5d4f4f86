/*
 * Passes readings between two threads under one mutex: put() records each and decides whether to
 * wake the reader, take() drains them and re-arms that wake-up.
 */
#include "latestreading.h"

namespace bridge {

bool LatestReading::put(const Reading &reading, bool asked)
{
    std::lock_guard lock(m_mutex);
    const bool changed = !m_newest || !m_newest->status.sameChannels(reading.status);
    m_newest = reading;
    ++m_count;
    m_newestQueued = changed;
    if (changed) {
        m_changes.push_back(reading);
        if (m_changes.size() > kMaxChanges)
            m_changes.pop_front();
    }
    if (!changed && !asked && reading.taken - m_toldAt < m_quiet)
        return false;
    m_toldAt = reading.taken;
    // A wake-up is still pending; the take() that answers it also picks up this reading.
    if (m_told)
        return false;
    m_told = true;
    return true;
}

std::vector<Reading> LatestReading::take()
{
    std::lock_guard lock(m_mutex);
    m_told = false;
    std::vector<Reading> out;
    // Past this test a put() has happened since the last drain, so m_newest holds a value below.
    if (m_count == m_takenCount)
        return out;
    out.reserve(m_changes.size() + 1);
    out.insert(out.end(), m_changes.begin(), m_changes.end());
    m_changes.clear();
    if (!m_newestQueued)
        out.push_back(*m_newest);
    m_newestQueued = false;
    m_takenCount = m_count;
    return out;
}

uint64_t LatestReading::count() const
{
    std::lock_guard lock(m_mutex);
    return m_count;
}

} // namespace bridge
