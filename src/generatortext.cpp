/*
 * Turns generator bytes into a QString, byte for byte, stopping at any zero byte.
 */
#include "generatortext.h"

QString generatorText(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.constData(), qstrnlen(bytes.constData(), bytes.size()));
}
