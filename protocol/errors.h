#pragma once

#include <QException>
#include <QString>

#include <exception>

// Every failure the system raises itself is an AppError. It derives from QException so that it
// crosses QFuture / QtConcurrent boundaries intact and can be caught by its own type after a co_await.
class AppError : public QException
{
public:
    explicit AppError(QString message);

    const QString& message() const noexcept { return m_message; }
    const char* what() const noexcept override { return m_utf8.constData(); }

    void raise() const override { throw *this; }
    AppError* clone() const override { return new AppError(*this); }

private:
    QString m_message;
    QByteArray m_utf8;
};

// The one error type of the cloud client; its text form is the user-facing message alone.
class ApiException : public AppError
{
public:
    // `code`: the server's error code, 0 when the refusal carried none.
    explicit ApiException(QString message, qint64 code = 0)
        : AppError(std::move(message))
        , m_code(code)
    {
    }
    qint64 code() const noexcept { return m_code; }
    void raise() const override { throw *this; }
    ApiException* clone() const override { return new ApiException(*this); }

private:
    qint64 m_code = 0;
};

// Text form of an error as shown after a notice prefix: an ApiException reads as its message,
// anything else the system raised reads "Exception: " + message.
QString errorText(const std::exception& error);
QString errorText(const std::exception_ptr& error);
