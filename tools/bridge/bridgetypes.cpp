/*
 * Turns an output reference into its path name and its channel name, and reads back what name()
 * writes for a valid channel.
 */
#include "bridgetypes.h"

#include <QRegularExpression>

namespace bridge {

QString OutputRef::name() const
{
    return (tr ? QStringLiteral("tr/") : QStringLiteral("relay/")) + QString::number(channel);
}

QString OutputRef::channelName() const
{
    return (tr ? QStringLiteral("TR") : QStringLiteral("DO")) + QString::number(channel);
}

int OutputRef::groupSize() const { return tr ? VELTRALib::kTrChannels : VELTRALib::kRelayChannels; }

std::optional<OutputRef> OutputRef::parse(QStringView text)
{
    // No leading zero, so relay/04 is refused; at most three digits, so toInt() cannot overflow.
    static const QRegularExpression form(QStringLiteral("^(relay|tr)/([1-9][0-9]{0,2})$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const OutputRef output{match.capturedView(1) == QLatin1String("tr"), match.capturedView(2).toInt()};
    // The pattern lets relay/9 through; the group's size refuses it.
    return output.isValid() ? std::optional<OutputRef>(output) : std::nullopt;
}

} // namespace bridge
