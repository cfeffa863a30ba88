#pragma once

#include <QObject>
#include <QPointer>

// The vault while it is open: from the unlock that opens it to the lock (or the wipe) that closes
// it. What must outlive the pages but not the open vault (its synchronisation) lives in the
// session's scope, and closing the session deletes it, before any page of the vault goes.
// The shell makes one for the whole process and hands it out through the UiContext.
class VaultSession : public QObject
{
    Q_OBJECT
public:
    explicit VaultSession(QObject* parent = nullptr);
    ~VaultSession() override;

    // An unlock: a fresh scope, the previous one (if still open) closed first.
    void open();
    // Deletes the scope and all it holds; nothing when the session is closed.
    void close();
    bool isOpen() const { return !m_scope.isNull(); }

    // The parent of whatever lives while the vault is open. A page shown for a vault key without
    // an unlock before it (a page built by a test or a tool) opens the session here.
    QObject* scope();

Q_SIGNALS:
    void closed();

private:
    QPointer<QObject> m_scope;
};
