/*
 * Ties objects parented to the scope to one open session, replacing or deleting that scope as a
 * whole.
 */
#include "shell/vault_session.h"

VaultSession::VaultSession(QObject* parent)
    : QObject(parent)
{
}

VaultSession::~VaultSession()
{
    close();
}

void VaultSession::open()
{
    close();
    m_scope = new QObject(this);
}

void VaultSession::close()
{
    if (!m_scope)
        return;
    // Deletion clears the QPointer, so isOpen() is already false when closed() is emitted.
    delete m_scope.data();
    Q_EMIT closed();
}

QObject* VaultSession::scope()
{
    if (!m_scope)
        open();
    return m_scope;
}
