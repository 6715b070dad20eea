/*
 * Splits release-note bytes into list lines at CR, LF or CR LF.
 */
#include "firmware/release_notes.h"

namespace firmware {

QStringList Release_Note_Lines(const QByteArray& text)
{
    QStringList lines;
    qsizetype start = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c != '\r' && c != '\n') {
            ++i;
            continue;
        }
        lines << QString::fromLatin1(text.mid(start, i - start));
        // A CR directly followed by LF counts as one break, so CR LF adds no empty item.
        i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        start = i;
    }
    if (start < text.size()) lines << QString::fromLatin1(text.mid(start));
    return lines;
}

}  // namespace firmware
