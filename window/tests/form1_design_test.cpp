// The window as designed: every control's name, kind, place, initial text, tab order and
// state; the window's caption, size and buttons; what its boxes hand to the exchange and how
// its log grows.

#include "form1.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

namespace {

// The design is in twips; a logical pixel is 15 twips.
QRect fromTwips(int left, int top, int width, int height) {
    auto pixels = [](int twips) { return qRound(twips / 15.0); };
    return {pixels(left), pixels(top), pixels(width), pixels(height)};
}

QString controlText(const QWidget *control) {
    if (auto *box = qobject_cast<const QLineEdit *>(control)) {
        return box->text();
    }
    if (auto *box = qobject_cast<const QPlainTextEdit *>(control)) {
        return box->toPlainText();
    }
    if (auto *button = qobject_cast<const QPushButton *>(control)) {
        return button->text();
    }
    if (auto *caption = qobject_cast<const QLabel *>(control)) {
        return caption->text();
    }
    return {};
}

// The controls that take the keyboard focus, by tab index.
const QStringList focusOrder = {"txtFrom", "txtTo",     "txtSubj", "txtData",
                                "cmdSend", "txtServer", "txtLog"};

} // namespace

class Form1DesignTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void controls_data();
    void controls();
    void window();
    void timersAndSocket();
    void firstFocusIsTabIndexZero();
    void labelsLieBeneathTheirBoxes();
    void singleLineBoxesHaveNoLengthLimit();
    void serverTextGivenAtStart();

    void fieldTexts_data();
    void fieldTexts();

    void bodyIsReadAfterEachEdit();

    void logAppends_data();
    void logAppends();
    void logAppendKeepsCaretAndViewAtTheEnd();
    void clearingTheLogForgetsATrailingCr();

private:
    window::Form1 *form = nullptr;
};

void Form1DesignTest::init() {
    form = new window::Form1;
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form));
}

void Form1DesignTest::cleanup() {
    delete form;
    form = nullptr;
}

void Form1DesignTest::controls_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("tabIndex");
    QTest::addColumn<bool>("enabled");

    const QString body = QStringLiteral("Пока не тянет аттачи\n"
                                        "И не умеет юзать проксю... да вообще много чего не "
                                        "умеет :)\n"
                                        "Так что скажем, он условно анонимный =)\n");
    QTest::newRow("txtLog") << "QPlainTextEdit" << fromTwips(120, 120, 6495, 1215)
                            << QStringLiteral("Лог:\n") << 6 << true;
    QTest::newRow("txtServer") << "QLineEdit" << fromTwips(1320, 3900, 1815, 285)
                               << QStringLiteral("smtp.gmail.com:25") << 5 << true;
    QTest::newRow("cmdSend") << "QPushButton" << fromTwips(4680, 3840, 1935, 405)
                             << QStringLiteral("Послать") << 4 << true;
    QTest::newRow("txtData") << "QPlainTextEdit" << fromTwips(120, 2160, 6495, 1575) << body << 3
                             << true;
    QTest::newRow("txtSubj") << "QLineEdit" << fromTwips(840, 1800, 5775, 285)
                             << QStringLiteral("Hi!") << 2 << true;
    QTest::newRow("txtTo") << "QLineEdit" << fromTwips(3960, 1440, 2655, 285)
                           << QStringLiteral("recipient@example.org") << 1 << true;
    QTest::newRow("txtFrom") << "QLineEdit" << fromTwips(840, 1440, 2535, 285)
                             << QStringLiteral("sender@example.com") << 0 << true;
    QTest::newRow("Label4") << "QLabel" << fromTwips(120, 3940, 1335, 255)
                            << QStringLiteral("SMTP-Сервак") << 10 << true;
    QTest::newRow("Label3") << "QLabel" << fromTwips(120, 1830, 1215, 255)
                            << QStringLiteral("Тема:") << 9 << true;
    QTest::newRow("Label2") << "QLabel" << fromTwips(3480, 1485, 1095, 255)
                            << QStringLiteral("Кому:") << 8 << true;
    QTest::newRow("Label1") << "QLabel" << fromTwips(120, 1490, 1095, 255)
                            << QStringLiteral("От кого:") << 7 << true;
}

void Form1DesignTest::controls() {
    QFETCH(QString, kind);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(int, tabIndex);
    QFETCH(bool, enabled);

    const QString name = QString::fromLatin1(QTest::currentDataTag());
    auto *control = form->findChild<QWidget *>(name);
    QVERIFY(control);
    QCOMPARE(control->parentWidget(), form);
    QCOMPARE(QString::fromLatin1(control->metaObject()->className()), kind);
    QCOMPARE(control->geometry(), geometry);
    QCOMPARE(controlText(control), text);
    QCOMPARE(control->isEnabled(), enabled);
    QVERIFY(control->isVisible());

    if (auto *box = qobject_cast<QPlainTextEdit *>(control)) {
        QCOMPARE(box->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QVERIFY(box->verticalScrollBar()->isVisible());
        QVERIFY(!box->isReadOnly());
    }
    if (auto *box = qobject_cast<QLineEdit *>(control)) {
        QVERIFY(!box->isReadOnly());
    }

    if (kind == QLatin1String("QLabel")) {
        // A label takes no focus: its tab index only orders it among the labels.
        QCOMPARE(control->focusPolicy(), Qt::NoFocus);
        QVERIFY(tabIndex >= focusOrder.size());
        return;
    }
    QCOMPARE(focusOrder.indexOf(name), tabIndex);
    const auto next = focusOrder.at((tabIndex + 1) % focusOrder.size());
    const auto previous = focusOrder.at((tabIndex + focusOrder.size() - 1) % focusOrder.size());

    control->setFocus(Qt::OtherFocusReason);
    QTRY_COMPARE(QApplication::focusWidget(), control);
    QTest::keyClick(control, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget()->objectName(), next);

    control->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(control, Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget()->objectName(), previous);
}

void Form1DesignTest::window() {
    QCOMPARE(form->windowTitle(), QStringLiteral("Quillmast"));
    QCOMPARE(form->size(), QSize(449, 287));
    QCOMPARE(form->minimumSize(), QSize(449, 287));
    QCOMPARE(form->maximumSize(), QSize(449, 287));

    const Qt::WindowFlags flags = form->windowFlags();
    QVERIFY(flags.testFlag(Qt::CustomizeWindowHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(flags.testFlag(Qt::WindowTitleHint));

    const QIcon icon = form->windowIcon();
    QVERIFY(!icon.isNull());
    for (int size : {16, 32, 48, 64, 128, 256}) {
        QCOMPARE(icon.actualSize(QSize(size, size)), QSize(size, size));
    }
}

void Form1DesignTest::timersAndSocket() {
    auto *tmr1 = form->findChild<QTimer *>(QStringLiteral("tmr1"));
    QVERIFY(tmr1);
    QCOMPARE(tmr1->interval(), 3000);
    QVERIFY(!tmr1->isActive());
    QVERIFY(!tmr1->isSingleShot());
    QCOMPARE(tmr1->timerType(), Qt::PreciseTimer);

    auto *tmrReply = form->findChild<QTimer *>(QStringLiteral("tmrReply"));
    QVERIFY(tmrReply);
    QVERIFY(!tmrReply->isActive());
    QVERIFY(tmrReply->isSingleShot());
    QCOMPARE(tmrReply->timerType(), Qt::PreciseTimer);

    // The socket is no control: nothing of it is shown, and the window holds exactly the
    // controls of its design.
    QStringList shown;
    for (QWidget *child : form->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        shown << child->objectName();
    }
    shown.sort();
    QStringList designed = focusOrder + QStringList{"Label1", "Label2", "Label3", "Label4"};
    designed.sort();
    QCOMPARE(shown, designed);
}

void Form1DesignTest::firstFocusIsTabIndexZero() {
    QVERIFY(QTest::qWaitForWindowActive(form));
    QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("txtFrom"));
}

void Form1DesignTest::labelsLieBeneathTheirBoxes() {
    // Each label's box reaches under the text box beside it: a click there must reach the
    // text box, and the label's text must end before it.
    int overlaps = 0;
    for (auto *caption : form->findChildren<QLabel *>()) {
        for (auto *box : form->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
            if (box == caption || qobject_cast<QLabel *>(box)) {
                continue;
            }
            const QRect shared = caption->geometry() & box->geometry();
            if (shared.isEmpty()) {
                continue;
            }
            ++overlaps;
            QWidget *hit = form->childAt(shared.center());
            QVERIFY2(hit == box || box->isAncestorOf(hit),
                     qPrintable(caption->objectName() + " covers " + box->objectName()));
            // The last pixel the text draws, not its advance, which counts the space after it.
            const int textEnd =
                caption->x() + caption->fontMetrics().tightBoundingRect(caption->text()).right();
            QVERIFY2(textEnd < box->x(),
                     qPrintable(caption->objectName() + " ends at " + QString::number(textEnd) +
                                " under " + box->objectName()));
        }
    }
    QCOMPARE(overlaps, 4);
}

void Form1DesignTest::singleLineBoxesHaveNoLengthLimit() {
    const QString longText(100000, QLatin1Char('x'));
    for (auto *box : form->findChildren<QLineEdit *>()) {
        box->setText(longText);
        QCOMPARE(box->text().size(), longText.size());
    }
}

void Form1DesignTest::serverTextGivenAtStart() {
    // What `quillmast --server TEXT` does: the box holds TEXT and the exchange reads it from
    // there, like a text typed in; the design's default stays when nothing is given.
    window::Form1 given;
    given.setServerText(QStringLiteral("submission://user%40example.com@[::1]:2587"));
    auto *txtServer = given.findChild<QLineEdit *>(QStringLiteral("txtServer"));
    QCOMPARE(txtServer->text(), QStringLiteral("submission://user%40example.com@[::1]:2587"));
    const exchange::Controls &controls = given;
    QCOMPARE(controls.fieldText(exchange::Field::Server),
             std::string("submission://user%40example.com@[::1]:2587"));
    QTest::keyClicks(txtServer, QStringLiteral("0"));
    QCOMPARE(controls.fieldText(exchange::Field::Server),
             std::string("submission://user%40example.com@[::1]:25870"));
    QCOMPARE(form->findChild<QLineEdit *>(QStringLiteral("txtServer"))->text(),
             QStringLiteral("smtp.gmail.com:25"));
}

void Form1DesignTest::fieldTexts_data() {
    QTest::addColumn<int>("field");
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("expected");

    using exchange::Field;
    QTest::newRow("from") << int(Field::From) << "txtFrom" << QStringLiteral("a@example.com")
                          << QByteArray("a@example.com");
    QTest::newRow("to, Cyrillic") << int(Field::To) << "txtTo" << QStringLiteral("кому@example.org")
                                  << QByteArray("\xd0\xba\xd0\xbe\xd0\xbc\xd1\x83@example.org");
    QTest::newRow("subject with blanks")
        << int(Field::Subject) << "txtSubj" << QStringLiteral("  Hi  there ")
        << QByteArray("  Hi  there ");
    QTest::newRow("server") << int(Field::Server) << "txtServer" << QStringLiteral("[::1]:2525")
                            << QByteArray("[::1]:2525");
    QTest::newRow("body lines") << int(Field::Data) << "txtData" << QStringLiteral("one\ntwo\n\n")
                                << QByteArray("one\ntwo\n\n");
    QTest::newRow("body no-break space")
        << int(Field::Data) << "txtData" << QStringLiteral("a\u00a0b")
        << QByteArray("a\xc2\xa0"
                      "b");
    QTest::newRow("body empty") << int(Field::Data) << "txtData" << QString() << QByteArray();
    // Large enough to be converted in several pieces; a line is 12 UTF-16 units long, so the
    // shifts put each of its characters, a surrogate pair too, across the end of a piece.
    for (int shift = 0; shift < 12; ++shift) {
        const QString body =
            QString(shift, QLatin1Char('x')) + QStringLiteral("строка € 😀\n").repeated(30000);
        QTest::addRow("large body, shifted by %d", shift)
            << int(Field::Data) << "txtData" << body << body.toUtf8();
    }
}

void Form1DesignTest::fieldTexts() {
    QFETCH(int, field);
    QFETCH(QString, control);
    QFETCH(QString, text);
    QFETCH(QByteArray, expected);

    QWidget *box = form->findChild<QWidget *>(control);
    if (auto *line = qobject_cast<QLineEdit *>(box)) {
        line->setText(text);
    } else {
        qobject_cast<QPlainTextEdit *>(box)->setPlainText(text);
    }
    const exchange::Controls &controls = *form;
    const auto which = static_cast<exchange::Field>(field);
    QCOMPARE(QByteArray::fromStdString(controls.fieldText(which)), expected);
}

void Form1DesignTest::bodyIsReadAfterEachEdit() {
    exchange::Controls &controls = *form;
    auto *txtData = form->findChild<QPlainTextEdit *>(QStringLiteral("txtData"));
    // The body as the exchange reads it: its facts first, which take the text, then its parts.
    auto body = [&] {
        exchange::BodySource &source = controls.body();
        source.facts();
        source.rewind();
        QByteArray text;
        for (int parts = 0; parts < 1000; ++parts) {
            const std::string_view part = source.next();
            if (part.empty()) {
                break;
            }
            text.append(part.data(), static_cast<qsizetype>(part.size()));
        }
        return QString::fromUtf8(text);
    };
    txtData->setPlainText(QStringLiteral("one"));
    QCOMPARE(body(), QStringLiteral("one"));
    txtData->moveCursor(QTextCursor::End);
    QTest::keyClicks(txtData, QStringLiteral(" two"));
    QCOMPARE(body(), QStringLiteral("one two"));
    QTest::keyClick(txtData, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClick(txtData, Qt::Key_Return);
    QCOMPARE(body(), QStringLiteral("one two\n\n"));
    QTest::keyClick(txtData, Qt::Key_Z, Qt::ControlModifier);
    QVERIFY(txtData->toPlainText() != QStringLiteral("one two\n\n"));
    QCOMPARE(body(), txtData->toPlainText());
}

void Form1DesignTest::logAppends_data() {
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QString>("shown");

    using Pieces = QList<QByteArray>;
    QTest::newRow("CR LF") << Pieces{"OK!\r\n", ">220 ready\r\n"}
                           << QStringLiteral("OK!\n>220 ready\n");
    QTest::newRow("no line end of its own")
        << Pieces{"Connecting to a:25... ", "Failed!", "OK!\r\n"}
        << QStringLiteral("Connecting to a:25... Failed!OK!\n");
    QTest::newRow("CR LF split between two texts")
        << Pieces{"a\r", "\nb"} << QStringLiteral("a\nb");
    QTest::newRow("lone CR") << Pieces{"a\rb", "c\r", "d"} << QStringLiteral("a\nbc\nd");
    QTest::newRow("lone LF") << Pieces{"a\nb"} << QStringLiteral("a\nb");
    QTest::newRow("blank lines kept") << Pieces{"a\r\n\r\n", "\r\n"} << QStringLiteral("a\n\n\n");
    QTest::newRow("empty text") << Pieces{"x", "", "y"} << QStringLiteral("xy");
    QTest::newRow("UTF-8") << Pieces{">250 \xd0\x9e\xd0\x9a\r\n"} << QStringLiteral(">250 ОК\n");
    QTest::newRow("byte order marks, the first one too") << Pieces{"\xef\xbb\xbf"
                                                                   "a\xef\xbb\xbf",
                                                                   "\xef\xbb\xbf"}
                                                         << QStringLiteral("\ufeffa\ufeff\ufeff");
    // Large enough to be handled in several pieces; a line is 23 bytes long, so the shifts put
    // each of its UTF-8 sequences, and its CR LF, across the end of a piece.
    for (int shift = 0; shift < 23; ++shift) {
        const QByteArray line = "\xd1\x81\xd1\x82\xd1\x80\xd0\xbe\xd0\xba\xd0\xb0 \xe2\x82\xac "
                                "\xf0\x9f\x98\x80\r\n";
        const QByteArray text = QByteArray(shift, 'x') + line.repeated(20000);
        QString shown = QString::fromUtf8(text);
        shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        QTest::addRow("large text, shifted by %d", shift) << Pieces{text, "end"} << shown + "end";
    }
}

void Form1DesignTest::logAppends() {
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QString, shown);

    exchange::Controls &controls = *form;
    auto *txtLog = form->findChild<QPlainTextEdit *>(QStringLiteral("txtLog"));

    // Appended behind the initial text, then again on an emptied log.
    for (const QString &before : {QStringLiteral("Лог:\n"), QString()}) {
        for (const QByteArray &piece : pieces) {
            controls.appendLog(piece.toStdString());
        }
        // The box shows them once the window's event loop runs again.
        QTRY_COMPARE(txtLog->toPlainText(), before + shown);
        controls.clearLog();
        QCOMPARE(txtLog->toPlainText(), QString());
    }
}

void Form1DesignTest::logAppendKeepsCaretAndViewAtTheEnd() {
    exchange::Controls &controls = *form;
    auto *txtLog = form->findChild<QPlainTextEdit *>(QStringLiteral("txtLog"));
    auto caretToStart = [&] {
        QTextCursor start = txtLog->textCursor();
        start.movePosition(QTextCursor::Start);
        txtLog->setTextCursor(start);
    };
    auto caretShownAtEnd = [&] {
        return txtLog->textCursor().atEnd() &&
               txtLog->viewport()->rect().contains(txtLog->cursorRect());
    };
    // The user may have put the caret elsewhere; the log still grows at its end, and the
    // caret goes there once the window's event loop runs again.
    for (int line = 0; line < 20; ++line) {
        caretToStart();
        controls.appendLog(QByteArray::number(line).append("\r\n").toStdString());
        QTRY_VERIFY(caretShownAtEnd());
    }
    // Many texts logged by one handler, as a large message is.
    caretToStart();
    for (int line = 20; line < 300; ++line) {
        controls.appendLog(QByteArray::number(line).append("\r\n").toStdString());
    }
    QTRY_VERIFY(caretShownAtEnd());
    QVERIFY(txtLog->verticalScrollBar()->value() > 100);
    // An empty text changes nothing but the caret.
    const QString before = txtLog->toPlainText();
    caretToStart();
    controls.appendLog("");
    QTRY_VERIFY(caretShownAtEnd());
    QCOMPARE(txtLog->toPlainText(), before);
    QVERIFY(before.endsWith(QStringLiteral("298\n299\n")));
}

void Form1DesignTest::clearingTheLogForgetsATrailingCr() {
    exchange::Controls &controls = *form;
    auto *txtLog = form->findChild<QPlainTextEdit *>(QStringLiteral("txtLog"));
    controls.appendLog("a\r");
    controls.clearLog();
    controls.appendLog("\nb");
    QTRY_COMPARE(txtLog->toPlainText(), QStringLiteral("\nb"));
}

QTEST_MAIN(Form1DesignTest)
#include "form1_design_test.moc"
