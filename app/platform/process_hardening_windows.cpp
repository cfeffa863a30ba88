#include "platform/process_hardening.h"

#include <werapi.h>
#include <windows.h>

// Windows has no core files; a crash there becomes a Windows Error Reporting report (with a memory
// dump) unless the program is excluded from it. Code injection by other programs of the same user
// is narrowed by the process mitigation policies that do not break the program's own libraries.
QStringList hardenProcess()
{
    QStringList failures;

    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH || FAILED(::WerAddExcludedApplication(path, FALSE)))
        failures.append(QStringLiteral("WerAddExcludedApplication"));

    PROCESS_MITIGATION_EXTENSION_POINT_DISABLE_POLICY extensionPoints{};
    extensionPoints.DisableExtensionPoints = 1;
    if (!::SetProcessMitigationPolicy(ProcessExtensionPointDisablePolicy, &extensionPoints, sizeof extensionPoints))
        failures.append(QStringLiteral("ProcessExtensionPointDisablePolicy: ") +
                        qt_error_string(int(::GetLastError())));

    PROCESS_MITIGATION_IMAGE_LOAD_POLICY imageLoad{};
    imageLoad.NoRemoteImages = 1;
    imageLoad.NoLowMandatoryLabelImages = 1;
    if (!::SetProcessMitigationPolicy(ProcessImageLoadPolicy, &imageLoad, sizeof imageLoad))
        failures.append(QStringLiteral("ProcessImageLoadPolicy: ") + qt_error_string(int(::GetLastError())));

    PROCESS_MITIGATION_STRICT_HANDLE_CHECK_POLICY handles{};
    handles.RaiseExceptionOnInvalidHandleReference = 1;
    handles.HandleExceptionsPermanentlyEnabled = 1;
    if (!::SetProcessMitigationPolicy(ProcessStrictHandleCheckPolicy, &handles, sizeof handles))
        failures.append(QStringLiteral("ProcessStrictHandleCheckPolicy: ") + qt_error_string(int(::GetLastError())));
    return failures;
}
