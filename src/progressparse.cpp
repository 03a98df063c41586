/*
 * Parses one chunk of the generator's output into an int by hand. Anything that is not a single
 * decimal number fitting in 32 bits gives 0.
 */
#include "progressparse.h"

#include <QtGlobal>

#include <cstdint>

namespace {
bool isAsciiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}

int progressValue(const QByteArray &chunk)
{
    // QByteArray::toInt would accept trailing white space, which must give 0 here.
    const char *p = chunk.constData();
    const char *end = p + qstrnlen(p, chunk.size());

    while (p != end && isAsciiSpace(*p))
        ++p;
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    if (p == end)
        return 0;

    // The negative side allows one more: "-2147483648" passes, "2147483648" gives 0. Checking
    // after each digit keeps the magnitude far from int64 overflow.
    const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
    std::int64_t magnitude = 0;
    for (; p != end; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > limit)
            return 0;
    }
    return static_cast<int>(negative ? -magnitude : magnitude);
}
