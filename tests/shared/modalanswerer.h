#ifndef MODALANSWERER_H
#define MODALANSWERER_H

// Answers modal boxes and dialogs as they come up, from a repeating timer:
// a modal box runs its own event loop, so the test cannot answer it inline.

#include <QAbstractButton>
#include <QApplication>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>

class ModalAnswerer
{
public:
    enum class Action { Press, Escape, Close, Leave };

    struct Seen
    {
        QString className;
        QString title;
        QString text;                       // a message box's text
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QList<QMessageBox::StandardButton> buttons;
    };

    explicit ModalAnswerer(QMessageBox::StandardButton button = QMessageBox::Ok,
                           Action action = Action::Press)
        : m_button(button), m_action(action)
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
        m_timer.start();
    }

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

private:
    void tick()
    {
        QWidget *w = QApplication::activeModalWidget();
        if (!w)
            return;
        // A property on the widget itself, as a new box may reuse a closed one's address.
        if (!w->property("modalAnswererSeen").toBool()) {
            w->setProperty("modalAnswererSeen", true);
            Seen s;
            s.className = QString::fromLatin1(w->metaObject()->className());
            s.title = w->windowTitle();
            if (auto *box = qobject_cast<QMessageBox *>(w)) {
                s.text = box->text();
                s.icon = box->icon();
                for (QAbstractButton *b : box->buttons())
                    s.buttons << box->standardButton(b);
            }
            m_seen << s;
            if (m_handler && m_handler(w))
                return;
        }
        if (qobject_cast<QMessageBox *>(w))
            answer(w, m_button, m_action);
    }

    QTimer m_timer;
    QMessageBox::StandardButton m_button;
    Action m_action;
    std::function<bool(QWidget *)> m_handler;
    QList<Seen> m_seen;
};

#endif
