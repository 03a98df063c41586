#ifndef GERMANLOCALE_H
#define GERMANLOCALE_H

// Switches both the C library and Qt's default locale to German (decimal
// comma) for its lifetime, and puts back what was there before.

#include <QLocale>

#include <clocale>
#include <string>

class GermanLocale
{
public:
    GermanLocale()
        : m_cLocale(std::setlocale(LC_ALL, nullptr))
    {
        m_switched = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    }
    ~GermanLocale()
    {
        std::setlocale(LC_ALL, m_cLocale.c_str());
        QLocale::setDefault(m_qtLocale);
    }
    GermanLocale(const GermanLocale &) = delete;
    GermanLocale &operator=(const GermanLocale &) = delete;

    // False when de_DE.UTF-8 is not installed (scripts/setup generates it).
    bool switched() const { return m_switched; }

private:
    std::string m_cLocale;
    QLocale m_qtLocale;
    bool m_switched = false;
};

#endif
