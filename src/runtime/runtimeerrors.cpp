/*
 * Builds the runtime's errors, each a fixed number with its Japanese text; they are returned, and
 * the caller throws them.
 */
#include "runtimeerrors.h"

namespace runtime {

NumberedError overflowError()
{
    return NumberedError(kOverflow, QStringLiteral("オーバーフローしました。"));
}

NumberedError typeMismatchError()
{
    return NumberedError(kTypeMismatch, QStringLiteral("型が一致しません。"));
}

NumberedError invalidPropertyValueError()
{
    return NumberedError(kInvalidPropertyValue, QStringLiteral("プロパティの値が不正です。"));
}

} // namespace runtime
