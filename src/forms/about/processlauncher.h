#pragma once

#include "launcher.h"

namespace about {

// Launcher of the platform: QProcess::startDetached, no shell in between.
class ProcessLauncher : public Launcher
{
public:
    // The command line is split into program and arguments by the usual
    // quoting rules (blanks separate words, double quotes group them).
    void start(const QString &commandLine) override;
};

Launcher &platformLauncher();

} // namespace about
