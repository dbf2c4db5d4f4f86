/*
 * Turns the component's error numbers into NumberedError values with Japanese texts, and sorts
 * such numbers by what they say of the link. deviceError and modbusException build the error and
 * return it; throwing is left to the caller. The link questions work on the bare number, so a
 * handler can ask them of a NumberedError it caught. takesLinkDown and unitOutOfReach both rest on
 * linkFaultOf, which is the one place where a number is classified.
 */
#include "deviceerrors.h"

namespace VELTRALib {

namespace {

QString describe(DeviceError error)
{
    // There is no default case, so a compiler can warn when a new enumerator has no text; a value
    // outside the enum falls through to the general text below.
    switch (error) {
    case DeviceError::ConnectionRefused:
        return QStringLiteral("ユニットが接続を拒否しました");
    case DeviceError::HostNotFound:
        return QStringLiteral("リモートホストが見つかりません");
    case DeviceError::TimedOut:
        return QStringLiteral("ユニットが時間内に応答しません");
    case DeviceError::ConnectionLost:
        return QStringLiteral("ユニットとの接続が切れました");
    case DeviceError::MalformedAnswer:
        return QStringLiteral("ユニットの応答が不正です");
    case DeviceError::InvalidPort:
        return QStringLiteral("リモートポートが範囲外です（1～65535）");
    case DeviceError::EmptyHost:
        return QStringLiteral("リモートホストが指定されていません");
    case DeviceError::InvalidRequest:
        return QStringLiteral("出力要求が不正です（-1、0、1のいずれか）");
    case DeviceError::ChannelOutOfRange:
        return QStringLiteral("チャンネル番号が範囲外です");
    case DeviceError::NoStatus:
        return QStringLiteral("ユニットの状態がまだ読み込まれていません");
    case DeviceError::NotConnected:
        return QStringLiteral("ユニットに接続されていません");
    case DeviceError::CommunicationFailure:
        return QStringLiteral("ユニットとの通信に失敗しました");
    }
    return QStringLiteral("ユニットとの通信に失敗しました");
}

QString exceptionName(int code)
{
    switch (code) {
    case 1: return QStringLiteral("不正なファンクションコード");
    case 2: return QStringLiteral("不正なデータアドレス");
    case 3: return QStringLiteral("不正なデータ値");
    case 4: return QStringLiteral("ユニットの障害");
    case 5: return QStringLiteral("受付済み、処理中");
    case 6: return QStringLiteral("ユニットがビジー");
    case 7: return QStringLiteral("実行できない要求");
    case 8: return QStringLiteral("メモリパリティエラー");
    case 10: return QStringLiteral("ゲートウェイの経路がない");
    case 11: return QStringLiteral("ゲートウェイの先のユニットが応答しない");
    default: return QStringLiteral("未定義の例外");
    }
}

} // namespace

LinkFault linkFaultOf(qint32 number)
{
    // A number that is no enumerator is allowed here: 30102, a Modbus exception, reaches the
    // default and gives None.
    switch (DeviceError(number)) {
    case DeviceError::HostNotFound:
        return LinkFault::NameUnknown;
    case DeviceError::ConnectionRefused:
    case DeviceError::ConnectionLost:
    case DeviceError::CommunicationFailure:
        return LinkFault::Unreachable;
    case DeviceError::TimedOut:
        return LinkFault::Silent;
    default:
        return LinkFault::None;
    }
}

bool takesLinkDown(qint32 number)
{
    // NameUnknown is left out on purpose: 30002 gives false here but true in unitOutOfReach.
    const LinkFault fault = linkFaultOf(number);
    return fault == LinkFault::Unreachable || fault == LinkFault::Silent;
}

bool unitOutOfReach(qint32 number) { return linkFaultOf(number) != LinkFault::None; }

NumberedError deviceError(DeviceError error, const QString &detail)
{
    QString text = describe(error);
    if (!detail.isEmpty())
        text += QStringLiteral(" (%1)").arg(detail);
    return NumberedError(static_cast<qint32>(error), text);
}

NumberedError modbusException(int code)
{
    // Code 2 gives number 30102 and a text ending in "(Modbus例外 2)". The names hold no place
    // marker, so the second arg can only fill %2.
    return NumberedError(kModbusExceptionBase + code,
                         QStringLiteral("ユニットが要求を拒否しました：%1 (Modbus例外 %2)")
                             .arg(exceptionName(code))
                             .arg(code));
}

} // namespace VELTRALib
