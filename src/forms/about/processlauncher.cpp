#include "processlauncher.h"

#include "runtimeerrors.h"

#include <QProcess>
#include <QStringList>

namespace about {

void ProcessLauncher::start(const QString &commandLine)
{
    QStringList arguments = QProcess::splitCommand(commandLine);
    if (arguments.isEmpty())
        throw runtime::invalidProcedureCallError();
    const QString program = arguments.takeFirst();
    // startDetached reports a program that could not be executed.
    if (!QProcess::startDetached(program, arguments))
        throw runtime::fileNotFoundError();
}

Launcher &platformLauncher()
{
    static ProcessLauncher launcher;
    return launcher;
}

} // namespace about
