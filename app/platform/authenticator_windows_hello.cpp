#include "platform/authenticator.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>

#include <memory>

// Classic COM first, so that C++/WinRT can ask for the interop interface below.
#include <unknwn.h>
#include <windows.h>

#include <userconsentverifierinterop.h>
#include <winrt/Windows.Foundation.h>
#include <winrt/Windows.Security.Credentials.UI.h>

namespace {

using winrt::Windows::Foundation::AsyncStatus;
using winrt::Windows::Foundation::IAsyncOperation;
using winrt::Windows::Security::Credentials::UI::UserConsentVerificationResult;
using winrt::Windows::Security::Credentials::UI::UserConsentVerifier;
using winrt::Windows::Security::Credentials::UI::UserConsentVerifierAvailability;

// WinRT completes its operations on a thread of its own; a future brings the answer back to the
// thread that awaits it, where the coroutine resumes. Anything but a completed, accepted answer is
// false.
template <typename Result, typename Accept> QFuture<bool> answerOf(IAsyncOperation<Result> operation, Accept accept)
{
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    QFuture<bool> future = promise->future();
    operation.Completed([promise, accept](const IAsyncOperation<Result>& finished, AsyncStatus status) {
        bool answer = false;
        try {
            answer = status == AsyncStatus::Completed && accept(finished.GetResults());
        } catch (...) {
            answer = false;
        }
        promise->addResult(answer);
        promise->finish();
    });
    return future;
}

IAsyncOperation<UserConsentVerificationResult> requestVerification(const QString& reason)
{
    const winrt::hstring message(reinterpret_cast<const wchar_t*>(reason.utf16()),
                                 static_cast<winrt::hstring::size_type>(reason.size()));
    // A desktop program must name its window, or the system's dialog may open behind it.
    if (HWND window = GetActiveWindow()) {
        const auto interop = winrt::get_activation_factory<UserConsentVerifier, IUserConsentVerifierInterop>();
        IAsyncOperation<UserConsentVerificationResult> operation{nullptr};
        winrt::check_hresult(interop->RequestVerificationForWindowAsync(
            window, static_cast<HSTRING>(winrt::get_abi(message)),
            winrt::guid_of<IAsyncOperation<UserConsentVerificationResult>>(), winrt::put_abi(operation)));
        return operation;
    }
    return UserConsentVerifier::RequestVerificationAsync(message);
}

// Windows Hello: fingerprint, face or the PIN, whichever the user set up; the system decides and
// shows its own dialogs and errors. Windows offers no switches for focus loss or for marking the
// request as sensitive; its dialog is always modal and system-owned.
class WindowsHelloAuthenticator final : public Authenticator
{
public:
    QCoro::Task<bool> isSupported() override
    {
        QFuture<bool> answer;
        try {
            answer = answerOf(UserConsentVerifier::CheckAvailabilityAsync(), [](UserConsentVerifierAvailability a) {
                return a == UserConsentVerifierAvailability::Available;
            });
        } catch (...) {
            co_return false;
        }
        co_return co_await answer;
    }

    QCoro::Task<bool> authenticate(QString reason) override
    {
        QFuture<bool> answer;
        try {
            answer = answerOf(requestVerification(reason), [](UserConsentVerificationResult r) {
                return r == UserConsentVerificationResult::Verified;
            });
        } catch (...) {
            co_return false;
        }
        co_return co_await answer;
    }
};

} // namespace

std::unique_ptr<Authenticator> createSystemAuthenticator()
{
    return std::make_unique<WindowsHelloAuthenticator>();
}
