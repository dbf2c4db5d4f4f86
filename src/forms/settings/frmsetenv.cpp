#include "frmsetenv.h"

class frmSetEnvWindow : public QDialog
{
};

frmSetEnv::frmSetEnv() = default;
frmSetEnv::~frmSetEnv() = default;

void frmSetEnv::Show() {}
void frmSetEnv::Unload() { m_window.reset(); }
QDialog *frmSetEnv::window() const { return m_window.get(); }

frmSetEnv &frmSetEnv::instance()
{
    static frmSetEnv dialog;
    return dialog;
}
