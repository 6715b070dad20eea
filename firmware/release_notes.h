#pragma once
// Release notes: a title line, then per version a "v2.30" line followed by
// indented change lines, with CR LF line ends. Shown one list item per line.

#include <QByteArray>
#include <QStringList>

namespace firmware {

// One item per line, in order. CR LF, a lone LF and a lone CR each end a
// line; a line break at the very end adds no empty item, empty lines inside
// the text stay as empty items. Bytes are taken as Latin-1 (the notes are
// plain ASCII).
QStringList Release_Note_Lines(const QByteArray& text);

}  // namespace firmware
