// SPDX-License-Identifier: MIT
#include <QApplication>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QTimer>
#include <QtTest>

#include <orbdeck/log_dialog.h>

// Drives a LogDialog through appendError, appendDebug and its child widgets, and checks what the
// error view and the full view then hold. Each test builds its own dialog, so no lines carry over
// from one to the next. Text is read back through lines(), which checks and strips the arrival
// times, so the expected values do not depend on the clock. Tests about keys, menus, wrapping and
// selection also show the dialog, because they depend on a real window, a popup or a laid-out
// view.
class TestLogDialog : public QObject
{
    Q_OBJECT

    static QPlainTextEdit *view(LogDialog &dialog, const char *name)
    {
        // The views are private to the dialog and reached by object name, so renaming one there
        // breaks this lookup: findChild gives null for a name it does not find.
        auto *edit = dialog.findChild<QPlainTextEdit *>(QLatin1String(name));
        Q_ASSERT(edit);
        return edit;
    }
    /* The lines of @edit without their arrival times, each checked to be there. */
    static QStringList lines(QPlainTextEdit *edit)
    {
        // The helper works on the whole plain text, where each block of the view is one line,
        // however many rows it wraps to.
        QString text = edit->toPlainText();
        QStringList out;
        // Splitting an empty string gives a list with one empty entry, which would then fail the
        // time check. An empty view has to give an empty list instead.
        if (text.isEmpty())
            return out;
        // Checks only the shape, two digits three times and a space. It does not check that the
        // digits form a valid time.
        static const QRegularExpression time(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d "));
        for (QString line : text.split(QLatin1Char('\n'))) {
            // A QVERIFY cannot be used here, as it returns without a value. The failure goes back
            // as a one-entry list instead, which matches no expected list and shows the offending
            // line in the QCOMPARE output.
            if (!time.match(line).hasMatch())
                return {QStringLiteral("no time: ") + line};
            // The prefix is eight characters of time and one space, so "12:34:56 two" becomes
            // "two".
            out << line.mid(9);
        }
        return out;
    }

private slots:
    // form() expects this name in the window title, so it is set before the first dialog is built.
    void initTestCase() { QCoreApplication::setApplicationName(QStringLiteral("Orbflash")); }

    void form()
    {
        LogDialog dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Orbflash Log"));
        QCOMPARE(dialog.size(), QSize(460, 220));
        auto *tabs = dialog.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
        QVERIFY(tabs);
        QCOMPARE(tabs->currentIndex(), 0);
        // tabText() gives the text with its mnemonic marker, so the ampersand is part of the
        // expected value.
        QCOMPARE(tabs->tabText(0), QStringLiteral("&Errors"));
        QCOMPARE(tabs->tabText(1), QStringLiteral("&Full Log"));
        for (const char *name : {"errorLogText", "fullLogText"}) {
            QPlainTextEdit *edit = view(dialog, name);
            QVERIFY(edit->isReadOnly());
            QCOMPARE(edit->lineWrapMode(), QPlainTextEdit::WidgetWidth);
            QCOMPARE(edit->contextMenuPolicy(), Qt::CustomContextMenu);
            // eachViewTrimsItself relies on this limit; its expected first and last lines change
            // with it.
            QCOMPARE(edit->maximumBlockCount(), 1000);
        }
        QCOMPARE(dialog.findChild<QPushButton *>(QStringLiteral("clearButton"))->text(),
                 QStringLiteral("Clear All"));
        QCOMPARE(dialog.findChild<QPushButton *>(QStringLiteral("closeButton"))->text(),
                 QStringLiteral("&Close"));
    }

    void routing_data()
    {
        QTest::addColumn<bool>("error");
        QTest::addColumn<QString>("msg");
        QTest::addColumn<QString>("ctx");
        QTest::addColumn<QString>("line");
        QTest::newRow("error without context") << true << "Board vanished"
                                               << ""
                                               << "Board vanished";
        QTest::newRow("debug with context") << false << "Uploading firmware"
                                            << "upload@123-Teensy"
                                            << "[upload@123-Teensy] Uploading firmware";
        // Text that holds markers of its own: a line put together with chained QString::arg()
        // calls could replace the %1 or %2 that came in with the message or context.
        QTest::newRow("markers stay literal") << true << "a %1 b"
                                              << "ctx %2"
                                              << "[ctx %2] a %1 b";
    }
    void routing()
    {
        QFETCH(bool, error);
        QFETCH(QString, msg);
        QFETCH(QString, ctx);
        QFETCH(QString, line);

        LogDialog dialog;
        if (error)
            dialog.appendError(msg, ctx);
        else
            dialog.appendDebug(msg, ctx);
        // An error shows in both views, a debug line in the full log only, so the error view must
        // stay empty for debug rows.
        QCOMPARE(lines(view(dialog, "errorLogText")), error ? QStringList{line} : QStringList());
        QCOMPARE(lines(view(dialog, "fullLogText")), QStringList{line});
    }

    void fullLogKeepsArrivalOrder()
    {
        LogDialog dialog;
        dialog.appendDebug(QStringLiteral("one"), QString());
        dialog.appendError(QStringLiteral("two"), QString());
        dialog.appendDebug(QStringLiteral("three"), QString());
        // The extra parentheses keep the preprocessor from splitting the braced list at its commas
        // into more macro arguments.
        QCOMPARE(lines(view(dialog, "fullLogText")), (QStringList{"one", "two", "three"}));
        QCOMPARE(lines(view(dialog, "errorLogText")), QStringList{"two"});
    }

    void eachViewTrimsItself()
    {
        LogDialog dialog;
        // The error view gets 1005 lines and drops 5, so it starts at "error 5". The full log gets
        // 1005 + 10 = 1015 lines and drops 15, so it starts at "error 15" and ends with the debug
        // lines. The differing first lines show that each view counts for itself.
        for (int i = 0; i < 1005; i++)
            dialog.appendError(QStringLiteral("error %1").arg(i), QString());
        for (int i = 0; i < 10; i++)
            dialog.appendDebug(QStringLiteral("debug %1").arg(i), QString());

        QStringList errors = lines(view(dialog, "errorLogText"));
        QCOMPARE(errors.size(), 1000);
        QCOMPARE(errors.first(), QStringLiteral("error 5"));
        QCOMPARE(errors.last(), QStringLiteral("error 1004"));

        QStringList full = lines(view(dialog, "fullLogText"));
        QCOMPARE(full.size(), 1000);
        QCOMPARE(full.first(), QStringLiteral("error 15"));
        QCOMPARE(full.last(), QStringLiteral("debug 9"));
    }

    void clearAllEmptiesBoth()
    {
        LogDialog dialog;
        dialog.appendError(QStringLiteral("x"), QString());
        // click() emits clicked before it returns, so the views can be checked without running the
        // event loop.
        dialog.findChild<QPushButton *>(QStringLiteral("clearButton"))->click();
        QVERIFY(view(dialog, "errorLogText")->toPlainText().isEmpty());
        QVERIFY(view(dialog, "fullLogText")->toPlainText().isEmpty());
    }

    void contextMenuClearsOnlyItsView()
    {
        LogDialog dialog;
        dialog.show();
        dialog.appendError(QStringLiteral("x"), QString());
        QPlainTextEdit *errors = view(dialog, "errorLogText");

        QStringList offered;
        // A QVERIFY that fails inside the lambda leaves only the lambda. This flag then stays
        // false, and the test function stops at its own check after the signal.
        bool triggered = false;
        // The timer has to be armed before the signal is emitted: it fires from the event loop
        // that runs while the menu is open, which is the only time the menu can be examined.
        QTimer::singleShot(0, this, [&]() {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            QVERIFY(menu);
            for (QAction *action : menu->actions())
                offered << action->text();
            QAction *clear = menu->actions().last();
            QCOMPARE(clear->text(), QStringLiteral("Clear"));
            // A shortcut shown here would suggest a key that clears the log.
            QVERIFY(clear->shortcut().isEmpty());
            clear->trigger();
            triggered = true;
            // Ends the menu's loop, so that the emit below can return.
            menu->close();
        });
        // Emitting the signal directly takes the place of a right click and does not depend on the
        // pointer or the platform.
        emit errors->customContextMenuRequested(QPoint(5, 5));

        QVERIFY(triggered);
        // The standard entries of a read-only view come first.
        QVERIFY(offered.size() > 1);
        QVERIFY(errors->toPlainText().isEmpty());
        // The same error went to both views, so its copy in the full log shows that the menu entry
        // cleared one view only.
        QCOMPARE(lines(view(dialog, "fullLogText")), QStringList{"x"});
        // The menu was deleted when it closed.
        QTRY_VERIFY(dialog.findChildren<QMenu *>().isEmpty() && !QApplication::activePopupWidget());
    }

    void keys_data()
    {
        // Key and modifiers travel as plain int, which needs no metatype declaration; keys() casts
        // them back.
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("closes");
        QTest::newRow("Escape") << int(Qt::Key_Escape) << int(Qt::NoModifier) << true;
        QTest::newRow("Shift+Escape") << int(Qt::Key_Escape) << int(Qt::ShiftModifier) << false;
        QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier) << false;
        // Qt reports the Enter key of the numeric keypad with KeypadModifier, unlike Return on the
        // main keyboard.
        QTest::newRow("Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << false;
    }
    void keys()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, closes);

        LogDialog dialog;
        // A default button that the base dialog would click on Return or Enter.
        auto *clear = dialog.findChild<QPushButton *>(QStringLiteral("clearButton"));
        clear->setDefault(true);
        QSignalSpy clicked(clear, &QPushButton::clicked);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));

        QTest::keyClick(&dialog, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        // Only the plain Escape row expects the dialog to be gone; the same key with Shift must
        // leave it open.
        QCOMPARE(dialog.isVisible(), !closes);
        QCOMPARE(clicked.count(), 0);
    }

    void longLinesWrap()
    {
        // Lines that arrive while the dialog is hidden, as at start-up, and while it shows.
        LogDialog dialog;
        QPlainTextEdit *full = view(dialog, "fullLogText");
        // 300 characters do not fit in one row of a dialog 460 pixels wide, and 50 such lines
        // overflow its height, so both wrapping and vertical scrolling come into play.
        for (int i = 0; i < 50; i++)
            dialog.appendDebug(QString(300, QLatin1Char('x')), QStringLiteral("ctx"));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // The full log is the second tab and stays hidden until here, so its lines were added
        // before the view was ever shown.
        dialog.findChild<QTabWidget *>(QStringLiteral("tabWidget"))->setCurrentIndex(1);
        // Lets pending show and layout events run, so that the next line arrives in a view that is
        // already laid out.
        QCoreApplication::processEvents();
        dialog.appendDebug(QString(300, QLatin1Char('y')), QString());
        // Nothing to scroll sideways: each line is shown whole, over several rows.
        QCOMPARE(full->horizontalScrollBar()->maximum(), 0);
        // The last block is the line of y characters added while the view was showing. Its layout
        // counts the rows on screen, not the lines of text.
        QTextBlock last = full->document()->lastBlock();
        QVERIFY(last.layout()->lineCount() > 1);
        // It opened at the newest lines.
        QVERIFY(full->verticalScrollBar()->maximum() > 0);
        QCOMPARE(full->verticalScrollBar()->value(), full->verticalScrollBar()->maximum());
    }

    void selectionSurvivesLinesInAHiddenTab()
    {
        LogDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.appendError(QStringLiteral("copy me"), QString());
        dialog.appendError(QStringLiteral("not me"), QString());
        QPlainTextEdit *errors = view(dialog, "errorLogText");
        // A new cursor starts at position 0, so moving to the end of the block with KeepAnchor
        // selects the first line whole, arrival time included. That is why the final check uses
        // endsWith.
        QTextCursor first(errors->document());
        first.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        errors->setTextCursor(first);
        dialog.findChild<QTabWidget *>(QStringLiteral("tabWidget"))->setCurrentIndex(1);
        QVERIFY(!errors->isVisible());
        // Appending must not go through the view's own cursor: that would move it to the end and
        // drop what the user selected for copying.
        dialog.appendError(QStringLiteral("later"), QString());
        QVERIFY(errors->textCursor().selectedText().endsWith(QStringLiteral(" copy me")));
    }

    void linesArriveWhileHidden()
    {
        LogDialog dialog;
        dialog.show();
        // close() has to hide the dialog without deleting it: the object lives on the stack and is
        // used again below.
        dialog.close();
        QVERIFY(!dialog.isVisible());
        dialog.appendError(QStringLiteral("later"), QString());
        dialog.show();
        QCOMPARE(lines(view(dialog, "errorLogText")), QStringList{"later"});
    }
};

QTEST_MAIN(TestLogDialog)
#include "tst_log_dialog.moc"
