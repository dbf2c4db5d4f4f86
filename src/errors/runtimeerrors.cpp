/*
 * Pairs each runtime error number with its fixed text, so that a number and its description cannot
 * drift apart between callers. The functions only build and return the error; nothing is thrown
 * here. Those for a socket that cannot be opened or bound also take the system's message and
 * append it in parentheses, while internalError uses the text it is given unchanged as the whole
 * description.
 */
#include "runtimeerrors.h"

namespace runtime {

NumberedError invalidProcedureCallError()
{
    return NumberedError(kInvalidProcedureCall, QStringLiteral("プロシージャの呼び出し、または引数が不正です。"));
}

NumberedError overflowError()
{
    return NumberedError(kOverflow, QStringLiteral("オーバーフローしました。"));
}

NumberedError typeMismatchError()
{
    return NumberedError(kTypeMismatch, QStringLiteral("型が一致しません。"));
}

NumberedError internalError(const QString &what)
{
    return NumberedError(kInternalError, what);
}

NumberedError fileNotFoundError()
{
    return NumberedError(kFileNotFound, QStringLiteral("ファイルが見つかりません。"));
}

NumberedError invalidPropertyValueError()
{
    return NumberedError(kInvalidPropertyValue, QStringLiteral("プロパティの値が不正です。"));
}

NumberedError accessDeniedError(const QString &system)
{
    return NumberedError(kAccessDenied, QStringLiteral("アクセスが拒否されました。(%1)").arg(system));
}

NumberedError addressInUseError(const QString &system)
{
    return NumberedError(kAddressInUse, QStringLiteral("アドレスは既に使用されています。(%1)").arg(system));
}

NumberedError socketFailureError(const QString &system)
{
    return NumberedError(kSocketFailure, QStringLiteral("ソケットを開けません。(%1)").arg(system));
}

NumberedError invalidStateError()
{
    return NumberedError(kInvalidState, QStringLiteral("現在の状態では無効な操作です。"));
}

} // namespace runtime
