#include "processlauncher.h"

#include "numberederror.h"

#include <QProcess>
#include <QStringList>

namespace about {

namespace {
constexpr qint32 kInvalidProcedureCall = 5;
constexpr qint32 kFileNotFound = 53;
} // namespace

void ProcessLauncher::start(const QString &commandLine)
{
    QStringList arguments = QProcess::splitCommand(commandLine);
    if (arguments.isEmpty())
        throw NumberedError(kInvalidProcedureCall,
                            QStringLiteral("プロシージャの呼び出し、または引数が不正です。"));
    const QString program = arguments.takeFirst();
    // startDetached reports a program that could not be executed.
    if (!QProcess::startDetached(program, arguments))
        throw NumberedError(kFileNotFound, QStringLiteral("ファイルが見つかりません。"));
}

Launcher &platformLauncher()
{
    static ProcessLauncher launcher;
    return launcher;
}

} // namespace about
