#pragma once

#include "trendstore.h"
#include "unitstatus.h"

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringView>
#include <QtGlobal>

#include <array>
#include <chrono>
#include <functional>
#include <optional>

// What the unit's worker thread and the bridge's main thread hand each other:
// plain values, copied across the thread boundary by queued signals.
namespace bridge {

using SteadyClock = std::chrono::steady_clock;

// One output of the unit: relay 1-8 or TR 1-2.
struct OutputRef {
    bool tr = false;
    int channel = 0;

    // "relay/4", "tr/2": the name in the API's paths, MQTT topics and pulses.
    QString name() const;
    // "DO4", "TR2": the channel name of the reading.
    QString channelName() const;
    int groupSize() const;
    bool isValid() const { return channel >= 1 && channel <= groupSize(); }
    int key() const { return (tr ? 100 : 0) + channel; }
    bool operator==(const OutputRef &other) const = default;

    // "relay/1".."relay/8", "tr/1", "tr/2"; nothing else.
    static std::optional<OutputRef> parse(QStringView text);
};

// A write asked of the unit: switch on or off, or a pulse (on, then off
// after pulseMs, confirmed by read-back and retried until it is).
struct WriteCommand {
    quint64 id = 0;
    OutputRef output;
    bool on = false;
    int pulseMs = 0; // 0: a plain switch to `on`
};

struct WriteResult {
    enum class Outcome {
        Done,     // the read-back shows the state asked for
        Refused,  // the read-back shows the other state: the unit did not take it
        LinkDown, // the unit cannot be reached
        TimedOut, // the unit did not answer within the time-out
        Failed,   // any other error from the unit (an exception, a malformed answer)
    };
    quint64 id = 0;
    OutputRef output;
    bool asked = false;
    int pulseMs = 0;
    Outcome outcome = Outcome::Failed;
    qint32 error = 0;
    QString description;
    // Done and Refused: the group as read back, channel 1 first.
    std::array<qint32, 8> group{};
};

// Hands a write to the unit's worker; false when too many are waiting. done
// is called on the main thread with the worker's result.
using WriteDone = std::function<void(const WriteResult &result)>;
using SubmitWrite = std::function<bool(const WriteCommand &command, WriteDone done)>;

// The link as the bridge reports it.
struct LinkInfo {
    bool up = false;
    qint32 error = 0;      // down: the error of the latest attempt
    QString description;
    QDateTime since;       // when it entered this state
};

// A good reading and when it was made.
struct Reading {
    VELTRALib::UnitStatus status;
    QDateTime time; // in UTC; unittext::isoTime shows it in local time
    SteadyClock::time_point taken;
};

struct PendingPulse {
    OutputRef output;
    SteadyClock::time_point offAt;
};

// What the main thread knows of the unit, as the HTTP API and MQTT report it.
struct BridgeState {
    std::optional<Reading> reading; // the last good one
    LinkInfo link;
    QList<PendingPulse> pulses;
    TrendStore trend;      // the counters of the last minutes
    bool writable = false; // started with a token file: writes are open
};


} // namespace bridge

Q_DECLARE_METATYPE(bridge::WriteCommand)
Q_DECLARE_METATYPE(bridge::WriteResult)
Q_DECLARE_METATYPE(bridge::LinkInfo)
Q_DECLARE_METATYPE(bridge::Reading)
Q_DECLARE_METATYPE(QList<bridge::PendingPulse>)
