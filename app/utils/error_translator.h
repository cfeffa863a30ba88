#pragma once

#include <QString>

// The user's message for an error code of the cloud API. Code 3002 gives the remote-wipe code
// itself rather than a sentence, so callers can recognise the order whatever the status.
QString translateApiErrorCode(qint64 code);
