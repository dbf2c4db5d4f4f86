#include "buildinfo.h"
#include "fonts.h"
#include "modbusveltra.h"
#include "startup.h"

#include <QApplication>

#include <memory>

// The program takes no options of its own: every setting is confirmed in the
// settings dialog at start.
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // The window manager takes the icon and the desktop entry from the build
    // settings. No display name: Qt would append it to every window caption.
    QApplication::setWindowIcon(buildinfo::applicationIcon());
    QGuiApplication::setDesktopFileName(buildinfo::desktopName());
    runtime::installFontSubstitutions();
    runtime::installDefaultFont();
    return basVELTRA_sample01::Main([] { return std::make_unique<VELTRALib::ModbusVeltra>(); });
}
