#pragma once

#include "unitstatus.h"

#include <QByteArray>
#include <QtGlobal>

#include <array>
#include <deque>

namespace bridge {

// The counters' recent past for the web console's trends: one sample of all
// 16 counters at most every sampleGapMs, none older than spanMs, so its size
// is bounded whatever the polling interval.
class TrendStore
{
public:
    static constexpr qint64 kSpanMs = 10 * 60 * 1000;
    static constexpr qint64 kSampleGapMs = 5000;
    static constexpr size_t kMaxSamples = size_t(kSpanMs / kSampleGapMs) + 1;

    // A reading's counters at its time (ms since the epoch). A sample less
    // than the gap after the last one is left out; a time that runs backwards
    // (the clock was set back) starts the trend anew.
    void add(qint64 epochMs, const VELTRALib::UnitStatus &status);

    // {"CNT1": [[epoch_ms, value], ...], ..., "CNT16": [...]}, oldest first,
    // the samples of the last span before nowMs.
    QByteArray json(qint64 nowMs) const;

    size_t size() const { return m_samples.size(); }

private:
    struct Sample {
        qint64 epochMs = 0;
        std::array<qint32, VELTRALib::kInputChannels> counters{};
    };
    std::deque<Sample> m_samples;
};

} // namespace bridge
