#pragma once

#include <QString>

class UnitSimulator;

// The simulator's console: one command a line, as typed on its standard input.
namespace unitsim {

struct CommandResult {
    QString output; // text to print, possibly empty
    bool ok = true; // false for an unknown or malformed command
    bool quit = false;
};

CommandResult runCommand(UnitSimulator &unit, const QString &line);
QString helpText();

} // namespace unitsim
