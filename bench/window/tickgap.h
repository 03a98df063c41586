#ifndef TICKGAP_H
#define TICKGAP_H

#include <QElapsedTimer>
#include <QTimer>

// How long the event loop, nested or not, went without answering: the
// longest gap between the ticks of a 10 ms timer.
class TickGap
{
public:
    TickGap()
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_wall.nsecsElapsed();
            m_longest = qMax(m_longest, now - m_last);
            m_last = now;
        });
    }
    void start()
    {
        m_last = m_longest = 0;
        m_wall.start();
        m_timer.start();
    }
    void stop() { m_timer.stop(); }
    qint64 longestNs() const { return m_longest; }

private:
    QTimer m_timer;
    QElapsedTimer m_wall;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

#endif
