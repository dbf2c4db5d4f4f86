#pragma once

#include <QString>

#include <vector>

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

// The fault catalogue and the limits, each a console command and the same as
// an option: "--NAME VALUE" runs "NAME VALUE" with its commas read as blanks
// ("--except 2,6" is "except 2 6"); an entry without arguments is a flag.
struct CatalogueEntry {
    QString name;
    QString arguments; // as help shows them, empty for none
    QString help;
};
const std::vector<CatalogueEntry> &catalogue();
// "LEFT   help" with the help at column, its further lines indented to it.
QString helpColumns(const QString &left, const QString &help, int column);

// A console line longer than this is one error line and is skipped.
constexpr qsizetype kMaxLineBytes = 4096;

} // namespace unitsim
