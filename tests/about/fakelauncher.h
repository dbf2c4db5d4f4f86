#pragma once

#include "launcher.h"
#include "numberederror.h"

#include <QStringList>

// Records each command line it is asked to start. Like the platform's
// launcher it cannot start an empty one; with fail set it starts nothing.
class FakeLauncher : public about::Launcher
{
public:
    QStringList started;
    bool fail = false;

    void start(const QString &commandLine) override
    {
        started.append(commandLine);
        if (commandLine.isEmpty())
            throw NumberedError(5, QStringLiteral("プロシージャの呼び出し、または引数が不正です。"));
        if (fail)
            throw NumberedError(53, QStringLiteral("ファイルが見つかりません。"));
    }
};
