#include "startup.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    return basVELTRA_sample01::Main(nullptr);
}
