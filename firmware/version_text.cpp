/*
 * Turns firmware versions, model numbers and revision indices into label captions and picks a
 * new-version label's colour against the current one.
 */
#include "firmware/version_text.h"

namespace firmware {

// E.g. 305 gives 3, the separator and 05 padded to two digits: " v3.05".
QString Version_Text(std::uint16_t version, const QLocale& locale)
{
    // Whole hundredths in integers: no binary fraction can round 0.295 away.
    return QStringLiteral(" v%1%2%3")
        .arg(version / 100)
        .arg(locale.decimalPoint())
        .arg(version % 100, 2, 10, QLatin1Char('0'));
}

QString Revision_Letter(std::uint16_t ext_proc_rev)
{
    if (ext_proc_rev < 2) return {};
    // Index 2 gives 'a' + 1 = 'b'.
    return QString(QChar(static_cast<char16_t>(u'a' + ext_proc_rev - 1)));
}

QString New_Version_Text(std::uint16_t kx, std::uint16_t version, const QLocale& locale)
{
    return QStringLiteral("KX") + QString::number(kx) + Version_Text(version, locale);
}

TColor New_Version_Colour(const QString& new_text, const QString& current_text)
{
    return new_text.compare(current_text, Qt::CaseInsensitive) == 0 ? clSilver : clRed;
}

}  // namespace firmware
