#ifndef MODALANSWERER_H
#define MODALANSWERER_H

// Records modal boxes and dialogs as they are shown, and answers them from a
// repeating timer: a modal box runs its own event loop, so the test cannot
// answer it inline. Recording happens at the show itself, since a box opened
// inside another's loop may cover it before the timer ever sees it.

#include "windowtesting.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>

class ModalAnswerer : public QObject
{
public:
    enum class Action { Press, Escape, Close, Leave };

    struct Seen
    {
        QString className;
        QString title;
        QString text;                       // a message box's text
        QString details;                    // its details when answered, null when it has none
        QSize size;                         // its size when answered
        QPointer<QWidget> widget;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        Qt::TextFormat textFormat = Qt::AutoText;
        QList<QMessageBox::StandardButton> buttons;     // its standard buttons
        int openBoxes = 0;                  // message boxes showing, this one included
        int resultWindows = 0;              // result windows in existence when it came up
    };

    explicit ModalAnswerer(QMessageBox::StandardButton button = QMessageBox::Ok,
                           Action action = Action::Press)
        : m_button(button), m_action(action)
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
        m_timer.start();
        m_clock.start();
        qApp->installEventFilter(this);
    }
    ~ModalAnswerer() override { qApp->removeEventFilter(this); }

    void setButton(QMessageBox::StandardButton button) { m_button = button; m_action = Action::Press; }
    void setAction(Action action) { m_action = action; }

    // Called first for every new modal widget; returning true means it was dealt with
    // (for file dialogs and other non-box dialogs).
    void setHandler(std::function<bool(QWidget *)> handler) { m_handler = std::move(handler); }

    // Every modal widget seen so far, in the order they came up.
    const QList<Seen> &seen() const { return m_seen; }
    void clear() { m_seen.clear(); }

    QStringList titles() const
    {
        QStringList t;
        for (const Seen &s : m_seen)
            t << s.title;
        return t;
    }

    // The texts of the boxes with this title, in the order they came up.
    QStringList texts(const QString &title) const { return textsOf(title, false); }

    // The same, but the details where a box has them: its whole message.
    QStringList wholeTexts(const QString &title) const { return textsOf(title, true); }

    // The most message boxes that were showing at once.
    int mostOpen() const
    {
        int most = 0;
        for (const Seen &s : m_seen)
            most = qMax(most, s.openBoxes);
        return most;
    }

    // Answers the box now on top with the current button and action.
    static void answer(QWidget *w, QMessageBox::StandardButton button, Action action)
    {
        switch (action) {
        case Action::Leave:
            return;
        case Action::Escape:
            QTest::keyClick(w, Qt::Key_Escape);
            return;
        case Action::Close:
            w->close();
            return;
        case Action::Press:
            if (auto *box = qobject_cast<QMessageBox *>(w)) {
                if (QAbstractButton *b = box->button(button))
                    b->click();
            }
            return;
        }
    }

protected:
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() != QEvent::Show || !o->isWidgetType())
            return false;
        auto *w = static_cast<QWidget *>(o);
        if (!w->isWindow() || !w->isModal())
            return false;
        Seen s;
        s.className = QString::fromLatin1(w->metaObject()->className());
        s.widget = w;
        s.title = w->windowTitle();
        if (auto *box = qobject_cast<QMessageBox *>(w)) {
            s.text = box->text();
            s.details = box->detailedText();
            s.icon = box->icon();
            s.textFormat = box->textFormat();
            // Standard buttons only: a box with details adds its own toggle.
            for (QAbstractButton *b : box->buttons()) {
                if (box->standardButton(b) != QMessageBox::NoButton)
                    s.buttons << box->standardButton(b);
            }
        }
        s.openBoxes = openMessageBoxes();
        s.resultWindows = int(resultWindows().size());
        m_seen << s;
        return false;
    }

private:
    QStringList textsOf(const QString &title, bool whole) const
    {
        QStringList t;
        for (const Seen &s : m_seen) {
            if (s.title == title)
                t << (whole && !s.details.isNull() ? s.details : s.text);
        }
        return t;
    }

    void tick()
    {
        QWidget *w = QApplication::activeModalWidget();
        if (!w)
            return;
        // A property on the widget itself, as a new box may reuse a closed one's address.
        if (!w->property("modalAnswererHandled").toBool()) {
            w->setProperty("modalAnswererHandled", true);
            if (m_handler && m_handler(w))
                return;
        }
        if (auto *box = qobject_cast<QMessageBox *>(w)) {
            if (m_action == Action::Leave)
                return;
            // Long details fill while the box is open; should they never be
            // full, answer all the same, so the test fails instead of hanging.
            if (!box->property("modalAnswererSince").isValid())
                box->setProperty("modalAnswererSince", m_clock.elapsed());
            if (!detailsComplete(box)
                && m_clock.elapsed() - box->property("modalAnswererSince").toLongLong() < 20000)
                return;
            for (Seen &s : m_seen) {
                if (s.widget == w) {
                    s.size = w->size();
                    s.details = box->detailedText();
                }
            }
            answer(w, m_button, m_action);
        }
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    QMessageBox::StandardButton m_button;
    Action m_action;
    std::function<bool(QWidget *)> m_handler;
    QList<Seen> m_seen;
};

#endif
