#pragma once

#include "bridgetypes.h"
#include "transactionobserver.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace bridge {

// The counters behind GET /metrics and their text in the Prometheus
// exposition format 0.0.4. The component reports its transactions from the
// worker thread and from its reconnect thread, the bridge its events from the
// main thread: every member is thread-safe.
class Metrics final : public VELTRALib::TransactionObserver
{
public:
    // Upper bounds of the request duration histogram's buckets, in seconds.
    static constexpr std::array<double, 14> kBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                     0.1,    0.25,  0.5,    1,     2.5,  5,     10};

    void transaction(const VELTRALib::Transaction &record) noexcept override;
    // A call of the bridge (a reading or a write) that failed with this error.
    void countError(qint32 number) noexcept;
    void countEvent() noexcept;
    // A datagram on the event port from neither the unit nor an allowed sender.
    void countRejectedEvent() noexcept;

    // The whole exposition; reading and link are the bridge's as of now.
    // Built again only when a count, the reading or the link has changed
    // since the last call; the reading's age is written in per call. Called
    // from one thread (the main thread).
    QByteArray exposition(const std::optional<Reading> &reading, const LinkInfo &link, SteadyClock::time_point now,
                          const QString &version) const;
    // How many times exposition() built the text, for the tests.
    quint64 builds() const { return m_builds; }

private:
    struct Key {
        quint64 generation = 0;
        std::optional<SteadyClock::time_point> taken;
        bool up = false;
        bool operator==(const Key &other) const = default;
    };

    // The text before and after the reading's age (all of it before the
    // first reading, which has no age).
    void build(const std::optional<Reading> &reading, const LinkInfo &link, const QString &version) const;

    mutable std::mutex m_mutex;
    std::map<std::pair<QByteArray, QByteArray>, quint64> m_requests; // function, outcome
    std::array<quint64, kBuckets.size()> m_bucketCounts{};          // not cumulative
    quint64 m_durationCount = 0;
    double m_durationSum = 0;
    quint64 m_reconnects = 0;
    std::map<qint32, quint64> m_errors;
    quint64 m_events = 0;
    // Counts every change of the counts above.
    std::atomic<quint64> m_generation{0};

    mutable std::optional<Key> m_builtFor;
    mutable QByteArray m_head;
    mutable QByteArray m_tail;
    mutable quint64 m_builds = 0;
    quint64 m_eventsRejected = 0;
};

} // namespace bridge
