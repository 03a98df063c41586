#ifndef PROGRESSPARSE_H
#define PROGRESSPARSE_H

#include <QByteArray>

// The value of one chunk of the generator's standard output: one decimal
// number (leading white space and one sign allowed, nothing after the digits,
// within 32 bits), read up to the first zero byte. Anything else gives 0.
int progressValue(const QByteArray &chunk);

#endif
