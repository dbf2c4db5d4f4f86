/*
 * Reads decimal text into integers without floating point. readRoundedNumber() first checks the
 * whole text against the grammar, then builds the whole part and rounds it by the fraction's
 * digits; it reports failure as a status, which toInteger() turns into exceptions and isNumeric()
 * into a yes or no.
 */
#include "numbertext.h"

#include "runtimeerrors.h"

#include <limits>

namespace runtime {

namespace {

// QChar::isDigit() would also accept digits of other scripts, which the arithmetic on '0' below
// cannot read.
bool isAsciiDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

} // namespace

NumberReading readRoundedNumber(const QString &text)
{
    const QString t = text.trimmed();
    qsizetype pos = 0;
    bool negative = false;
    if (pos < t.size() && (t[pos] == QLatin1Char('+') || t[pos] == QLatin1Char('-'))) {
        negative = t[pos] == QLatin1Char('-');
        ++pos;
    }

    const qsizetype intStart = pos;
    while (pos < t.size() && isAsciiDigit(t[pos]))
        ++pos;
    const qsizetype intEnd = pos;

    qsizetype fracStart = pos;
    qsizetype fracEnd = pos;
    if (pos < t.size() && t[pos] == QLatin1Char('.')) {
        fracStart = ++pos;
        while (pos < t.size() && isAsciiDigit(t[pos]))
            ++pos;
        fracEnd = pos;
    }

    NumberReading reading;
    // "1e3" stops at the "e" before the end, and "." or "+" has no digit on either side; "5." and
    // ".5" pass.
    if (pos != t.size() || (intEnd == intStart && fracEnd == fracStart))
        return reading; // NotNumeric

    // Whole part, exactly; anything past 18 significant digits cannot fit the
    // fields we convert to, so it is overflow rather than a wrapped value.
    quint64 magnitude = 0;
    int significant = 0;
    for (qsizetype i = intStart; i < intEnd; ++i) {
        const int digit = t[i].unicode() - '0';
        // Leading zeros do not count towards the limit: "000123" has three significant digits.
        if (significant == 0 && digit == 0)
            continue;
        // Eighteen nines stay well below the qint64 maximum, so neither rounding up nor negating
        // can overflow later.
        if (++significant > 18) {
            reading.status = NumberStatus::Overflow;
            return reading;
        }
        magnitude = magnitude * 10 + quint64(digit);
    }

    // Round half to even on the exact decimal fraction.
    if (fracEnd > fracStart) {
        const int first = t[fracStart].unicode() - '0';
        bool restNonZero = false;
        for (qsizetype i = fracStart + 1; i < fracEnd; ++i)
            restNonZero = restNonZero || t[i] != QLatin1Char('0');
        // With 2.5 the half meets an even 2 and stays; 3.5 goes to 4, and 2.51 to 3 because a
        // non-zero digit follows the 5.
        const bool up = first > 5 || (first == 5 && (restNonZero || (magnitude & 1u)));
        if (up)
            ++magnitude;
    }

    reading.status = NumberStatus::Ok;
    // The sign comes last, so negative numbers round as their magnitudes do: -2.5 gives -2, and
    // -0.4 gives 0.
    reading.value = negative ? -qint64(magnitude) : qint64(magnitude);
    return reading;
}

bool isNumeric(const QString &text)
{
    // A number too large to convert still counts as numeric.
    return readRoundedNumber(text).status != NumberStatus::NotNumeric;
}

namespace {

template<typename Int>
Int toInteger(const QString &text)
{
    const NumberReading reading = readRoundedNumber(text);
    if (reading.status == NumberStatus::NotNumeric)
        throw typeMismatchError();
    // The range applies to the rounded value: for qint16, "32767.4" fits, while "32767.5" becomes
    // 32768 and overflows.
    if (reading.status == NumberStatus::Overflow
        || reading.value < std::numeric_limits<Int>::min()
        || reading.value > std::numeric_limits<Int>::max())
        throw overflowError();
    return Int(reading.value);
}

} // namespace

qint16 toInt16(const QString &text)
{
    return toInteger<qint16>(text);
}

qint32 toInt32(const QString &text)
{
    return toInteger<qint32>(text);
}

QString decimalText(qint64 value)
{
    return QString::number(value);
}

} // namespace runtime
