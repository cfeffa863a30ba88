#include "utils/case_fold.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

QString foldCase(const QString& text)
{
    static_assert(sizeof(UChar) == sizeof(char16_t));
    if (text.isEmpty())
        return text;
    // Folding grows a text at most threefold (one code unit into three).
    QString folded(text.size() * 3, Qt::Uninitialized);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_strFoldCase(reinterpret_cast<UChar*>(folded.data()), int32_t(folded.size()),
                                         reinterpret_cast<const UChar*>(text.constData()), int32_t(text.size()),
                                         U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status))
        return text.toCaseFolded(); // simple folding: every letter has one
    folded.truncate(length);
    return folded;
}
