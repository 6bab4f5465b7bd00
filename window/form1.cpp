#include "form1.h"

#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <limits>

namespace window {

namespace {

// The design is measured in twips, 1/1440 inch. At 96 logical pixels an inch a pixel is 15
// twips, and Qt scales logical pixels to the screen, so the design keeps its proportions on a
// high-DPI screen too. Two label tops are not whole pixels; they go to the nearest one.
constexpr int twipsPerPixel = 15;

int fromTwips(int twips) {
    return (twips + twipsPerPixel / 2) / twipsPerPixel;
}

void place(QWidget *control, const char *name, int left, int top, int width, int height) {
    control->setObjectName(QString::fromLatin1(name));
    control->setGeometry(fromTwips(left), fromTwips(top), fromTwips(width), fromTwips(height));
}

QPlainTextEdit *multiLineBox(QWidget *parent, const QString &text) {
    auto *box = new QPlainTextEdit(text, parent);
    box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // With no horizontal scroll bar a long line wraps, if need be inside a word.
    box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Tab moves on to the next control, as in the single-line boxes.
    box->setTabChangesFocus(true);
    return box;
}

QLineEdit *singleLineBox(QWidget *parent, const QString &text) {
    auto *box = new QLineEdit(text, parent);
    // QLineEdit stops at 32767 characters by default; the design sets no limit.
    box->setMaxLength(std::numeric_limits<int>::max());
    return box;
}

QLabel *label(QWidget *parent, const QString &text) {
    auto *caption = new QLabel(text, parent);
    caption->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return caption;
}

// The text of a multi-line box with each line end as "\n". QTextDocument::toPlainText would
// also turn no-break spaces into plain ones, which would change what the user typed.
QString plainText(const QPlainTextEdit *box) {
    QString text = box->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return text;
}

} // namespace

Form1::Form1(exchange::ReplyLimits limits, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint)
    , exchange_(*this, wsk1, environment_, limits) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Quillmast"));
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128, 256}) {
        icon.addFile(QStringLiteral(":/icons/quillmast-%1.png").arg(size), QSize(size, size));
    }
    setWindowIcon(icon);
    setFixedSize(fromTwips(6735), fromTwips(4305));
    // The design was drawn for a narrow 8-point face. Common faces today are wider; at 10
    // pixels each label's text still ends before the box beside it.
    QFont small = font();
    small.setPixelSize(10);
    setFont(small);

    txtLog = multiLineBox(this, QStringLiteral("Лог:\n"));
    place(txtLog, "txtLog", 120, 120, 6495, 1215);

    tmr1 = new QTimer(this);
    tmr1->setObjectName(QStringLiteral("tmr1"));
    tmr1->setInterval(3000);

    txtServer = singleLineBox(this, QStringLiteral("smtp.gmail.com:25"));
    place(txtServer, "txtServer", 1320, 3900, 1815, 285);

    cmdSend = new QPushButton(QStringLiteral("Послать"), this);
    place(cmdSend, "cmdSend", 4680, 3840, 1935, 405);

    txtData = multiLineBox(this, QStringLiteral("Пока не тянет аттачи\n"
                                                "И не умеет юзать проксю... да вообще много "
                                                "чего не умеет :)\n"
                                                "Так что скажем, он условно анонимный =)\n"));
    place(txtData, "txtData", 120, 2160, 6495, 1575);

    txtSubj = singleLineBox(this, QStringLiteral("Hi!"));
    place(txtSubj, "txtSubj", 840, 1800, 5775, 285);

    txtTo = singleLineBox(this, QStringLiteral("recipient@example.org"));
    place(txtTo, "txtTo", 3960, 1440, 2655, 285);

    txtFrom = singleLineBox(this, QStringLiteral("sender@example.com"));
    place(txtFrom, "txtFrom", 840, 1440, 2535, 285);

    wsk1.setObjectName(QStringLiteral("wsk1"));

    Label4 = label(this, QStringLiteral("SMTP-Сервак"));
    place(Label4, "Label4", 120, 3940, 1335, 255);

    Label3 = label(this, QStringLiteral("Тема:"));
    place(Label3, "Label3", 120, 1830, 1215, 255);

    Label2 = label(this, QStringLiteral("Кому:"));
    place(Label2, "Label2", 3480, 1485, 1095, 255);

    Label1 = label(this, QStringLiteral("От кого:"));
    place(Label1, "Label1", 120, 1490, 1095, 255);

    // Each label reaches under the box beside it; the box stays on top and takes the clicks.
    for (QLabel *caption : {Label4, Label3, Label2, Label1}) {
        caption->lower();
    }

    tmrReply = new QTimer(this);
    tmrReply->setObjectName(QStringLiteral("tmrReply"));
    tmrReply->setSingleShot(true);

    setTabOrder(txtFrom, txtTo);
    setTabOrder(txtTo, txtSubj);
    setTabOrder(txtSubj, txtData);
    setTabOrder(txtData, cmdSend);
    setTabOrder(cmdSend, txtServer);
    setTabOrder(txtServer, txtLog);
    txtFrom->setFocus();

    connect(cmdSend, &QPushButton::clicked, this, &Form1::cmdSend_Click);
    connect(tmr1, &QTimer::timeout, this, &Form1::tmr1_Timer);
    connect(tmrReply, &QTimer::timeout, this, &Form1::tmrReply_Timer);
    connect(&wsk1, &net::TcpSocket::connected, this, &Form1::wsk1_Connect);
    connect(&wsk1, &net::TcpSocket::dataArrival, this, &Form1::wsk1_DataArrival);
    connect(&wsk1, &net::TcpSocket::errorOccurred, this, &Form1::wsk1_Error);
    connect(&wsk1, &net::TcpSocket::closedByPeer, this, &Form1::wsk1_Close);
}

Form1::~Form1() {
    // The socket goes before the window's children; whatever it reports while it closes must
    // not reach an exchange that is already gone.
    disconnect(&wsk1, nullptr, this, nullptr);
}

void Form1::cmdSend_Click() {
    exchange_.cmdSend_Click();
}

void Form1::tmr1_Timer() {
    exchange_.tmr1_Timer();
}

void Form1::tmrReply_Timer() {
    exchange_.tmrReply_Timer();
}

void Form1::wsk1_Connect() {
    exchange_.wsk1_Connect();
}

void Form1::wsk1_DataArrival(qint64 bytesTotal) {
    exchange_.wsk1_DataArrival(static_cast<long>(bytesTotal));
}

void Form1::wsk1_Error(exchange::SocketErrorKind kind, const std::string &description) {
    exchange_.wsk1_Error(kind, description);
}

void Form1::wsk1_Close() {
    exchange_.wsk1_Close();
}

std::string Form1::fieldText(exchange::Field field) const {
    switch (field) {
    case exchange::Field::From:
        return txtFrom->text().toStdString();
    case exchange::Field::To:
        return txtTo->text().toStdString();
    case exchange::Field::Subject:
        return txtSubj->text().toStdString();
    case exchange::Field::Data:
        return plainText(txtData).toStdString();
    case exchange::Field::Server:
        return txtServer->text().toStdString();
    }
    return {};
}

void Form1::clearLog() {
    txtLog->clear();
    logEndsInCr_ = false;
}

void Form1::appendLog(std::string_view text) {
    QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    // The box keeps "\n" as its line end; CR LF, and a CR alone, are shown as one line break.
    if (logEndsInCr_ && shown.startsWith(QLatin1Char('\n'))) {
        shown.remove(0, 1);
    }
    if (!text.empty()) {
        logEndsInCr_ = text.back() == '\r';
    }
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));

    // Inserting at the end costs only the new text; setting the whole text again would make a
    // long log grow quadratically.
    txtLog->moveCursor(QTextCursor::End);
    txtLog->insertPlainText(shown);
    txtLog->moveCursor(QTextCursor::End);
}

void Form1::setSendEnabled(bool enabled) {
    cmdSend->setEnabled(enabled);
}

void Form1::setWatchdogEnabled(bool enabled) {
    if (enabled) {
        tmr1->start();
    } else {
        tmr1->stop();
    }
}

void Form1::startReplyTimer(std::chrono::milliseconds limit) {
    tmrReply->start(limit);
}

void Form1::stopReplyTimer() {
    tmrReply->stop();
}

} // namespace window
