#ifndef ERRORBOXTEXT_H
#define ERRORBOXTEXT_H

#include <QString>

// What an error box shows of a message. A box sizes itself to its text, so a
// long message shows only its start there, with a line that says how much
// more there is; the whole message then goes into the box's details.
struct ErrorBoxText
{
    QString text;
    QString details;    // null when the text is the whole message
};

// At most this much of a message shows in the box itself.
constexpr int errorBoxMaxLines = 20;
constexpr int errorBoxMaxChars = 2000;

ErrorBoxText errorBoxText(const QString &message);

// End of the longest run of at most `maxLines` whole lines of `text` from
// `from` that holds at most `maxChars` characters; inside the first line
// when that one alone is longer.
qsizetype linesEnd(QStringView text, qsizetype from, int maxLines, qsizetype maxChars);

#endif
