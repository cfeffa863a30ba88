#pragma once

#include "protocol/errors.h"

// The vault file is there but is not one this program may use: it was left exactly as it was, and
// every use of the vault fails this way until the file is replaced or removed.
class VaultFileError : public AppError
{
public:
    enum class Kind {
        Unreadable, // not a database, or a damaged or cut-short one
        Foreign,    // a database of another program
        Newer,      // written by a later version of this program
    };

    explicit VaultFileError(Kind kind);

    Kind kind() const noexcept { return m_kind; }

    void raise() const override { throw *this; }
    VaultFileError* clone() const override { return new VaultFileError(*this); }

private:
    Kind m_kind;
};
