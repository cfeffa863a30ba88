#pragma once

class SyncController;
struct UiContext;

// The synchronisation of the open vault, made in the session's scope when a page first asks for
// it, so that every page of the vault shares it and a lock ends it. It carries out a wipe order
// itself, also once the page that asked for the run is gone.
SyncController& vaultSync(UiContext& ui);
