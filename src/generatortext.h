#ifndef GENERATORTEXT_H
#define GENERATORTEXT_H

#include <QByteArray>
#include <QString>

// Text from the generator's bytes: cut before the first zero byte, each byte
// the Latin-1 character of its code. Nothing is decoded as UTF-8.
QString generatorText(const QByteArray &bytes);

#endif
