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
    runtime::installFontSubstitutions();
    return basVELTRA_sample01::Main([] { return std::make_unique<VELTRALib::ModbusVeltra>(); });
}
