#pragma once

#include <QString>
#include <QtGlobal>

#include <exception>
#include <string>

// The one error type of the program: a 32-bit number and a description, as the
// forms runtime, the socket control and the device-access component all report
// their failures. Handlers turn it into the status line's error line.
class NumberedError : public std::exception
{
public:
    NumberedError(qint32 number, QString description)
        : m_number(number), m_description(std::move(description)),
          m_what(m_description.toStdString())
    {
    }

    qint32 number() const noexcept { return m_number; }
    const QString &description() const noexcept { return m_description; }
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    qint32 m_number;
    QString m_description;
    std::string m_what;
};
