#include "buildinfo.h"
#include "fonts.h"
#include "modbusveltra.h"
#include "programend.h"
#include "startup.h"
#include "transactiontrace.h"

#include <QApplication>

#include <cstdio>
#include <memory>

// The program takes no options of its own: every setting is confirmed in the
// settings dialog at start.
int main(int argc, char *argv[])
{
    // Qt would act on options of its own (-reverse, -style, -platform...):
    // it is given the program's name alone.
    Q_UNUSED(argc);
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    // The window manager takes the icon and the desktop entry from the build
    // settings. No display name: Qt would append it to every window caption.
    QApplication::setWindowIcon(buildinfo::applicationIcon());
    QGuiApplication::setDesktopFileName(buildinfo::desktopName());
    runtime::installFontSubstitutions();
    runtime::installDefaultFont();
    // For commissioning: VELTRA_TRACE names a file that gets every Modbus
    // transaction. A file that cannot be opened costs the trace, not the run.
    std::unique_ptr<VELTRALib::TraceWriter> trace;
    if (const QString path = qEnvironmentVariable("VELTRA_TRACE"); !path.isEmpty()) {
        QString why;
        trace = VELTRALib::TraceWriter::open(path, &why);
        if (!trace)
            std::fprintf(stderr, "veltra-monitor: no trace, cannot open %s: %s\n", path.toLocal8Bit().constData(),
                         why.toLocal8Bit().constData());
    }
    const int status = basVELTRA_sample01::Main([&trace] {
        auto component = std::make_unique<VELTRALib::ModbusVeltra>();
        component->setTransactionObserver(trace.get());
        return component;
    });
    // The process ends here, as File > Exit ends it: a call the closed window
    // left to the unit's thread is not waited for.
    runtime::endProgram(status);
    return status;
}
