#include "crypto/secure_memory.h"

#include <openssl/crypto.h>

void secureWipe(void* data, std::size_t size)
{
    if (data && size)
        OPENSSL_cleanse(data, size);
}

void secureWipe(QByteArray& bytes)
{
    if (!bytes.isEmpty() && !bytes.isDetached())
        bytes.detach(); // never wipe a buffer someone else still reads
    secureWipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
    bytes.clear();
}

void wipeBytes(QByteArray& bytes)
{
    if (bytes.data_ptr().d_ptr())
        secureWipe(bytes.data_ptr().data(), static_cast<std::size_t>(bytes.capacity()));
    bytes.clear();
}

int textHolders(const QString& text)
{
    const auto* header = const_cast<QString&>(text).data_ptr().d_ptr();
    return header ? header->ref_.loadRelaxed() : 0;
}

void wipeText(QString& text)
{
    // Literals and raw data are not on the heap (and may be read-only): there is nothing to wipe.
    if (textHolders(text) > 0) {
        // The capacity reaches from the first character to the end of the allocation, so text left
        // behind by an earlier, longer value goes too.
        auto* characters = const_cast<char16_t*>(text.data_ptr().data());
        secureWipe(characters, static_cast<std::size_t>(text.capacity()) * sizeof(char16_t));
    }
    text.clear();
}

void releaseText(QString& text)
{
    if (textHolders(text) == 1)
        wipeText(text);
    else
        text.clear();
}

void releaseTexts(QVariantMap& record)
{
    if (record.isDetached()) {
        for (auto it = record.begin(); it != record.end(); ++it) {
            if (it.value().typeId() == QMetaType::QString)
                releaseText(*static_cast<QString*>(it.value().data()));
        }
    }
    record.clear();
}

QString secretCopy(const QString& text)
{
    return QString(text.constData(), text.size());
}
