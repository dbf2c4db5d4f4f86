/*
 * Turns a loosely typed answer into a 32-bit integer or a text by switching on the stored meta
 * type, so a type outside the lists is refused instead of being left to QVariant's own
 * conversions. Integers and fractions pass range checks before they are narrowed. Nothing is kept
 * between calls, and failures leave as thrown errors.
 */
#include "variantconversion.h"

#include "numbertext.h"
#include "runtimeerrors.h"

#include <cmath>
#include <limits>

namespace runtime {

namespace {

qint32 fromWhole(qint64 v)
{
    if (v < std::numeric_limits<qint32>::min() || v > std::numeric_limits<qint32>::max())
        throw overflowError();
    return qint32(v);
}

qint32 fromDouble(double d)
{
    // NaN compares false with both limits below, so without this test it would reach the cast,
    // which is undefined for it.
    if (!std::isfinite(d))
        throw overflowError();
    // std::nearbyint rounds in the default mode, to nearest with ties to even.
    const double r = std::nearbyint(d);
    // The range is tested after rounding: 2147483647.4 becomes 2147483647 and passes, while
    // 2147483647.5 ties to 2147483648 and overflows.
    if (r < double(std::numeric_limits<qint32>::min()) || r > double(std::numeric_limits<qint32>::max()))
        throw overflowError();
    return qint32(r);
}

} // namespace

qint32 toLong(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return 0;
    switch (value.typeId()) {
    case QMetaType::Bool:
        // True is -1, all bits set, not the 1 that QVariant would give.
        return value.toBool() ? -1 : 0;
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Long:
    case QMetaType::LongLong:
        return fromWhole(value.toLongLong());
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        const qulonglong u = value.toULongLong();
        // Compared while still unsigned; 4294967295 would otherwise narrow to -1.
        if (u > qulonglong(std::numeric_limits<qint32>::max()))
            throw overflowError();
        return qint32(u);
    }
    case QMetaType::Float:
    case QMetaType::Double:
        return fromDouble(value.toDouble());
    case QMetaType::QString:
        return toInt32(value.toString());
    default:
        throw typeMismatchError();
    }
}

QString toText(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return QString();
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::Long:
    case QMetaType::LongLong:
        return decimalText(value.toLongLong());
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::UChar:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        return QString::number(value.toULongLong());
    case QMetaType::Float:
    case QMetaType::Double:
        // Fifteen significant digits drop binary noise, so 0.1 + 0.2 reads 0.3; from 1e+15 upwards
        // the text has an exponent.
        return QString::number(value.toDouble(), 'g', 15);
    default:
        throw typeMismatchError();
    }
}

} // namespace runtime
