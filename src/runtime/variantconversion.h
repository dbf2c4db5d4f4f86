#pragma once

#include <QString>
#include <QVariant>

// Conversions of the component's answers, as the forms runtime converts a
// dispatch result: an empty variant reads as 0 and as the empty text.
namespace runtime {

// To a signed 32-bit integer: whole numbers unchanged, fractions rounded half
// to even, number texts read by the number reader. Throws overflow (6) when
// out of range and type mismatch (13) when the value is no number.
qint32 toLong(const QVariant &value);

// To text: texts unchanged, numbers as plain text. Throws type mismatch (13)
// for a value that has no text form.
QString toText(const QVariant &value);

} // namespace runtime
