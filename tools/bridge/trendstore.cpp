/*
 * Keeps a queue of counter samples in time order, thinned and trimmed as they arrive, and writes
 * it out as one JSON array per counter.
 */
#include "trendstore.h"

namespace bridge {

void TrendStore::add(qint64 epochMs, const VELTRALib::UnitStatus &status)
{
    if (!m_samples.empty() && epochMs < m_samples.back().epochMs)
        m_samples.clear();
    // A reading 4999 ms after the last sample is dropped, one at 5000 ms is kept.
    if (!m_samples.empty() && epochMs - m_samples.back().epochMs < kSampleGapMs)
        return;
    Sample sample;
    sample.epochMs = epochMs;
    // The counters start after the first kInputChannels entries of channels.
    for (int i = 0; i < VELTRALib::kInputChannels; ++i)
        sample.counters[size_t(i)] = status.channels[size_t(VELTRALib::kInputChannels + i)];
    m_samples.push_back(sample);
    while (m_samples.size() > kMaxSamples || m_samples.front().epochMs <= epochMs - kSpanMs)
        m_samples.pop_front();
}

QByteArray TrendStore::json(qint64 nowMs) const
{
    QByteArray out = "{";
    for (int i = 0; i < VELTRALib::kInputChannels; ++i) {
        out += (i ? ",\"CNT" : "\"CNT") + QByteArray::number(i + 1) + "\":[";
        bool first = true;
        for (const Sample &sample : m_samples) {
            // Checked again here because add() trims only when it stores a sample, and readings
            // may have stopped since.
            if (sample.epochMs <= nowMs - kSpanMs)
                continue;
            out += (first ? "[" : ",[") + QByteArray::number(sample.epochMs) + ','
                + QByteArray::number(sample.counters[size_t(i)]) + ']';
            first = false;
        }
        out += ']';
    }
    return out + "}\n";
}

} // namespace bridge
