#pragma once

#include <QtGlobal>

#include <chrono>

// A reading every interval on the monotonic clock, slot n at start + n ×
// interval, so that waiting and reading times never add up to a drift. A
// reading that overruns its slot is not made up: the next one is the first
// slot that has not begun. The watch and the bridge poll by it.
namespace VELTRALib {

class Schedule
{
public:
    using Clock = std::chrono::steady_clock;

    Schedule(Clock::time_point start, std::chrono::milliseconds interval)
        : m_start(start), m_interval(std::chrono::duration_cast<Clock::duration>(interval))
    {
    }

    Clock::time_point due() const { return m_start + m_slot * m_interval; }
    qint64 slot() const { return m_slot; }
    // Slots passed over because a reading overran them.
    qint64 skipped() const { return m_skipped; }

    // After the reading of the current slot, at now.
    void advance(Clock::time_point now)
    {
        const qint64 notBegun = qint64((now - m_start + m_interval - Clock::duration(1)) / m_interval);
        const qint64 next = qMax(m_slot + 1, notBegun);
        m_skipped += next - m_slot - 1;
        m_slot = next;
    }

private:
    Clock::time_point m_start;
    Clock::duration m_interval;
    qint64 m_slot = 0;
    qint64 m_skipped = 0;
};

} // namespace VELTRALib
