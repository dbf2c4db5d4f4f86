/*
 * Counts transactions, errors and event datagrams and renders them as Prometheus text. The
 * counting methods change their counts under m_mutex and raise m_generation with them.
 * exposition() compares that generation, the reading's time and the link state with those of the
 * last build, and calls build() only when one differs. build() leaves the text in two halves,
 * m_head and m_tail, so that the reading's age can be put between them at each call without
 * rendering the rest again.
 */
#include "metrics.h"

namespace bridge {

namespace {

// The label texts as shared constants: a record, three of them a reading,
// costs no allocation for its labels.
QByteArray functionName(int function)
{
    static const QByteArray coils = QByteArrayLiteral("read_coils");
    static const QByteArray inputs = QByteArrayLiteral("read_discrete_inputs");
    static const QByteArray registers = QByteArrayLiteral("read_input_registers");
    static const QByteArray write = QByteArrayLiteral("write_single_coil");
    static const QByteArray identity = QByteArrayLiteral("read_device_identification");
    switch (function) {
    case 1:
        return coils;
    case 2:
        return inputs;
    case 4:
        return registers;
    case 5:
        return write;
    case 43:
        return identity;
    default:
        // A code without a constant still gets a label of its own: 3 becomes function_3. This is
        // the one branch that allocates.
        return "function_" + QByteArray::number(function);
    }
}

QByteArray outcomeName(VELTRALib::Transaction::Outcome outcome)
{
    using Outcome = VELTRALib::Transaction::Outcome;
    static const QByteArray ok = QByteArrayLiteral("ok");
    static const QByteArray exception = QByteArrayLiteral("exception");
    static const QByteArray timeout = QByteArrayLiteral("timeout");
    static const QByteArray error = QByteArrayLiteral("error");
    switch (outcome) {
    case Outcome::Done:
        return ok;
    case Outcome::Exception:
        return exception;
    case Outcome::TimedOut:
        return timeout;
    case Outcome::Failed:
        break;
    }
    return error;
}

// Twelve significant digits without trailing zeros, so the bucket bounds read as they are written
// in kBuckets: 0.0005 and 10.
QByteArray number(double value) { return QByteArray::number(value, 'g', 12); }

void family(QByteArray &out, const char *name, const char *type, const char *help)
{
    out += QByteArray("# HELP ") + name + ' ' + help + '\n';
    out += QByteArray("# TYPE ") + name + ' ' + type + '\n';
}

} // namespace

void Metrics::transaction(const VELTRALib::Transaction &record) noexcept
{
    using Kind = VELTRALib::Transaction::Kind;
    if (record.kind == Kind::Dropped)
        return;
    // The function is noexcept, so an exception leaving it would end the process.
    try {
        static const QByteArray connect = QByteArrayLiteral("connect");
        const QByteArray function = record.kind == Kind::Request ? functionName(record.function) : connect;
        const QByteArray outcome = outcomeName(record.outcome);
        // The division takes the round trip as microseconds: a count of 2500 is 0.0025 s.
        const double seconds = double(record.roundTrip.count()) / 1e6;
        std::lock_guard lock(m_mutex);
        ++m_generation;
        // The insert can throw. It comes before the other counts, so a failure leaves those
        // unchanged.
        ++m_requests[{function, outcome}];
        if (record.kind == Kind::Reconnect && record.outcome == VELTRALib::Transaction::Outcome::Done)
            ++m_reconnects;
        // Connects are counted by outcome above but stay out of the histogram, which covers
        // requests alone.
        if (record.kind != Kind::Request)
            return;
        size_t bucket = 0;
        // Upper bounds are inclusive, as the le label demands: 0.0025 s stops at index 2, 0.003 s
        // goes on to index 3 (0.005).
        while (bucket < kBuckets.size() && seconds > kBuckets[bucket])
            ++bucket;
        // A request slower than the last bound, 10 s, has no bucket here; it shows only in
        // m_durationCount, which build() writes as the +Inf bucket.
        if (bucket < kBuckets.size())
            ++m_bucketCounts[bucket];
        ++m_durationCount;
        m_durationSum += seconds;
    } catch (...) {
        // Out of memory for a new label pair: that record goes uncounted.
    }
}

void Metrics::countError(qint32 number) noexcept
{
    try {
        std::lock_guard lock(m_mutex);
        ++m_generation;
        ++m_errors[number];
    } catch (...) {
    }
}

void Metrics::countEvent() noexcept
{
    std::lock_guard lock(m_mutex);
    ++m_generation;
    ++m_events;
}

void Metrics::countRejectedEvent() noexcept
{
    std::lock_guard lock(m_mutex);
    ++m_generation;
    ++m_eventsRejected;
}

QByteArray Metrics::exposition(const std::optional<Reading> &reading, const LinkInfo &link,
                               SteadyClock::time_point now, const QString &version) const
{
    // Read before the build: a count that changes during it builds again next time.
    const Key key{m_generation.load(), reading ? std::optional(reading->taken) : std::nullopt, link.up};
    // m_builtFor is empty before the first call and then differs from any key, so the first call
    // builds.
    if (m_builtFor != key) {
        build(reading, link, version);
        // Set after build() has returned, so that a build that throws does not mark its text as
        // current.
        m_builtFor = key;
    }
    // m_tail is left out here: it may still hold the text of an earlier build that had a reading.
    if (!reading)
        return m_head;
    return m_head + number(std::chrono::duration<double>(now - reading->taken).count()) + m_tail;
}

void Metrics::build(const std::optional<Reading> &reading, const LinkInfo &link, const QString &version) const
{
    using namespace VELTRALib;
    ++m_builds;
    QByteArray out;
    out.reserve(12000);
    // Dereferences reading, so each loop that calls it tests reading first. Without a reading
    // these families keep their HELP and TYPE lines but have no samples.
    const auto channel = [&](const char *name, const QByteArray &labels, int index) {
        out += QByteArray(name) + '{' + labels + "} " + QByteArray::number(reading->status.channels[size_t(index)])
            + '\n';
    };

    family(out, "veltra_input", "gauge", "Contact input of the last good reading: 1 on, 0 off.");
    for (int n = 1; reading && n <= kInputChannels; ++n)
        channel("veltra_input", "channel=\"" + QByteArray::number(n) + '"', n - 1);
    // A gauge, not a counter: the unit's count is signed and may be set or
    // start again at 0 with the unit.
    family(out, "veltra_input_pulses", "gauge",
           "Rising edges the unit has counted on the input, as of the last good reading.");
    for (int n = 1; reading && n <= kInputChannels; ++n)
        channel("veltra_input_pulses", "channel=\"" + QByteArray::number(n) + '"', kInputChannels + n - 1);
    family(out, "veltra_output", "gauge", "Output of the last good reading: 1 on, 0 off.");
    // The channel array holds the inputs, then one counter per input, then the relays, then the tr
    // outputs. Relay 1 is therefore at 2 * kInputChannels, and n, counted from 1, needs the - 1.
    for (int n = 1; reading && n <= kRelayChannels; ++n)
        channel("veltra_output", "kind=\"relay\",channel=\"" + QByteArray::number(n) + '"', 2 * kInputChannels + n - 1);
    for (int n = 1; reading && n <= kTrChannels; ++n)
        channel("veltra_output", "kind=\"tr\",channel=\"" + QByteArray::number(n) + '"',
                2 * kInputChannels + kRelayChannels + n - 1);

    family(out, "veltra_up", "gauge", "1 while the link to the unit is up.");
    out += "veltra_up " + QByteArray(link.up ? "1" : "0") + '\n';
    family(out, "veltra_reading_age_seconds", "gauge", "Age of the last good reading.");
    if (reading) {
        out += "veltra_reading_age_seconds ";
        // The head ends right after the blank that follows the metric's name, where exposition()
        // puts the age. The tail starts with the newline that ends that line.
        m_head = out;
        out.clear();
        out += '\n';
    }

    // Taken only now, since the part above reads no counter; threads that count wait just for the
    // rest of the build.
    std::lock_guard lock(m_mutex);
    family(out, "veltra_requests_total", "counter", "Connects and Modbus requests made, by function and outcome.");
    for (const auto &[key, count] : m_requests)
        out += "veltra_requests_total{function=\"" + key.first + "\",outcome=\"" + key.second + "\"} "
            + QByteArray::number(count) + '\n';
    family(out, "veltra_request_duration_seconds", "histogram", "Round trip of the Modbus requests.");
    // Prometheus buckets include all the smaller ones, while m_bucketCounts does not: stored
    // counts of 2, 0, 3 are written as 2, 2, 5.
    quint64 cumulative = 0;
    for (size_t i = 0; i < kBuckets.size(); ++i) {
        cumulative += m_bucketCounts[i];
        out += "veltra_request_duration_seconds_bucket{le=\"" + number(kBuckets[i]) + "\"} "
            + QByteArray::number(cumulative) + '\n';
    }
    out += "veltra_request_duration_seconds_bucket{le=\"+Inf\"} " + QByteArray::number(m_durationCount) + '\n';
    out += "veltra_request_duration_seconds_sum " + number(m_durationSum) + '\n';
    out += "veltra_request_duration_seconds_count " + QByteArray::number(m_durationCount) + '\n';
    family(out, "veltra_reconnects_total", "counter", "Connections to the unit made again after one was lost.");
    out += "veltra_reconnects_total " + QByteArray::number(m_reconnects) + '\n';
    family(out, "veltra_errors_total", "counter", "Readings and writes that failed, by the error's number.");
    // An error number appears from its first occurrence on; before that the family has only its
    // header lines.
    for (const auto &[error, count] : m_errors)
        out += "veltra_errors_total{error=\"" + QByteArray::number(error) + "\"} " + QByteArray::number(count) + '\n';
    family(out, "veltra_events_total", "counter", "Event datagrams received from the unit (or an allowed sender).");
    out += "veltra_events_total " + QByteArray::number(m_events) + '\n';
    family(out, "veltra_events_rejected_total", "counter",
           "Datagrams on the event port from any other sender, not published.");
    out += "veltra_events_rejected_total " + QByteArray::number(m_eventsRejected) + '\n';
    family(out, "veltra_build_info", "gauge", "The bridge's version.");
    // The version is the project's own (digits and dots), no label escaping needed.
    out += "veltra_build_info{version=\"" + version.toUtf8() + "\"} 1\n";
    // With a reading, out now holds only what follows the age; without one it was never split and
    // is the whole text.
    if (reading)
        m_tail = out;
    else
        m_head = out;
}

} // namespace bridge
