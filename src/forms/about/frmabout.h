#pragma once

#include <QDialog>

// The About box. ShowModal() opens it with the platform's registry and
// launcher and returns when it has been closed.
class frmAbout : public QDialog
{
    Q_OBJECT
public:
    explicit frmAbout(QWidget *parent = nullptr);
    static void ShowModal();
};
