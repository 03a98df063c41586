#include "errorboxtext.h"

ErrorBoxText errorBoxText(const QString &message)
{
    // End of the first lines, cut back to a whole line within the character bound.
    qsizetype cut = 0;
    for (int line = 0; line < errorBoxMaxLines && cut < message.size(); ++line) {
        const qsizetype feed = message.indexOf(QLatin1Char('\n'), cut);
        cut = feed < 0 ? message.size() : feed + 1;
    }
    if (cut > errorBoxMaxChars) {
        cut = message.lastIndexOf(QLatin1Char('\n'), errorBoxMaxChars - 1) + 1;
        if (cut == 0)
            cut = errorBoxMaxChars;     // one long line: cut inside it
    }
    if (cut >= message.size())
        return {message, QString()};

    const qsizetype restChars = message.size() - cut;
    qsizetype restLines = message.count(QLatin1Char('\n')) - message.left(cut).count(QLatin1Char('\n'));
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
