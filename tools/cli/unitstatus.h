#pragma once

#include "veltra.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <array>

// One full reading of the unit as veltra-cli reports it: the connection line
// and the 42 channels under the names that status, status --json and watch
// share (DI1..DI16, CNT1..CNT16, DO1..DO8, TR1, TR2).
namespace veltracli {

struct UnitStatus {
    QString host;
    QString port;
    QString identity;
    // In name order; inputs and outputs 1 = ON, counters as read.
    std::array<qint32, 42> channels{};

    QString connectionLine() const;
    bool sameChannels(const UnitStatus &other) const { return channels == other.channels; }
};

// The 42 channel names in order.
const QStringList &channelNames();
// "ON"/"OFF" for inputs and outputs, decimal for counters.
QString channelText(int index, qint32 value);
bool isCounter(int index);

// GetStatus, the three info texts and the 42 channel gets; throws
// NumberedError as the component does.
UnitStatus readStatus(VELTRALib::VELTRA &unit);

// The object that status --json prints.
QJsonObject statusObject(const UnitStatus &status);

} // namespace veltracli
