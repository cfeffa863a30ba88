#pragma once

class AppContext;
class AutoLockService;
class ClipboardManager;
class Navigator;
class Notices;
class VaultSession;

// What every screen gets: the outside world (AppContext) and the shell's services.
struct UiContext
{
    AppContext& app;
    Navigator& navigator;
    Notices& notices;
    AutoLockService& autoLock;
    ClipboardManager& clipboard;
    VaultSession& session;
};
