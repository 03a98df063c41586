/*
 * Decides how much of a long message an error box shows. linesEnd walks whole lines from a start
 * position until a line count or a character limit would be passed. errorBoxText keeps that start,
 * adds a closing line saying how many characters and lines were left out, and returns the whole
 * message as details.
 */
#include "errorboxtext.h"

qsizetype linesEnd(QStringView text, qsizetype from, int maxLines, qsizetype maxChars)
{
    const qsizetype limit = qMin(text.size(), from + maxChars);
    qsizetype end = from;
    for (int line = 0; line < maxLines && end < text.size(); ++line) {
        const qsizetype feed = text.indexOf(u'\n', end);
        const qsizetype next = feed < 0 ? text.size() : feed + 1;
        // A line that would pass the limit ends the run; when it is the first one, the cut falls
        // at the limit inside it, so a 3000-character line with no newline cuts at 2000.
        if (next > limit)
            return end > from ? end : limit;
        end = next;
    }
    return end;
}

ErrorBoxText errorBoxText(const QString &message)
{
    const qsizetype cut = linesEnd(message, 0, errorBoxMaxLines, errorBoxMaxChars);
    if (cut == message.size())
        return {message, QString()};

    const qsizetype restChars = message.size() - cut;
    qsizetype restLines = QStringView(message).sliced(cut).count(u'\n');
    // An unterminated last line still counts: a rest of "a\nb" holds one newline and gives 2
    // lines.
    if (!message.endsWith(QLatin1Char('\n')))
        ++restLines;

    QString text = message.left(cut);
    if (!text.endsWith(QLatin1Char('\n')))
        text += QLatin1Char('\n');
    text += QStringLiteral("\n[... %1 more characters in %2 more %3; Show Details... has all %4 characters.]")
                .arg(restChars)
                .arg(restLines)
                .arg(restLines == 1 ? QStringLiteral("line") : QStringLiteral("lines"))
                .arg(message.size());
    return {text, message};
}
