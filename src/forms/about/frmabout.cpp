#include "frmabout.h"

frmAbout::frmAbout(QWidget *parent) : QDialog(parent) {}

void frmAbout::ShowModal()
{
    frmAbout box;
    box.exec();
}
