#include "frmmain.h"

#include "frmsetenv.h"
#include "modal.h"

frmMain::frmMain(std::unique_ptr<VELTRALib::VELTRA> veltra, frmSetEnv &settings, QWidget *parent)
    : QMainWindow(parent), VELTRA1(std::move(veltra)), m_settings(settings)
{
}

frmMain::~frmMain() = default;

void frmMain::Show()
{
    runtime::showModal(this);
}
