#include "form1.h"

#include "socket/exchange_events.h"

#include <QFont>
#include <QIcon>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringEncoder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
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

// Large texts are converted a piece at a time, so that the piece being worked on stays in the
// processor's cache: a 10 MB body takes 20 MB as UTF-16.
constexpr int pieceSize = 64 * 1024;

// The length of the longest start of `text`, at most `limit` bytes long, that does not end
// inside a UTF-8 sequence.
std::size_t utf8PieceLength(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return text.size();
    }
    std::size_t length = limit;
    // A sequence is at most four bytes long, and bytes 10xxxxxx only continue one.
    for (int back = 0; back < 3 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80;
         ++back) {
        --length;
    }
    return length;
}

// The text of a multi-line box as UTF-8, each line end as "\n". QTextDocument::toPlainText
// would also turn no-break spaces into plain ones, which would change what the user typed.
std::string utf8Text(const QPlainTextEdit *box) {
    QString raw = box->document()->toRawText();
    QStringEncoder encoder(QStringEncoder::Utf8);
    std::string text;
    // Exact for ASCII, with room for the last piece's worst case.
    text.reserve(static_cast<std::size_t>(raw.size() + encoder.requiredSpace(pieceSize)));
    QChar *const begin = raw.data();
    for (qsizetype start = 0; start < raw.size(); start += pieceSize) {
        QChar *const piece = begin + start;
        const qsizetype length = std::min<qsizetype>(pieceSize, raw.size() - start);
        // Between blocks stands a paragraph separator; a line break typed with Shift+Enter
        // is a line separator inside its block.
        std::replace_if(
            piece, piece + length,
            [](QChar c) { return c == QChar::ParagraphSeparator || c == QChar::LineSeparator; },
            QChar(QLatin1Char('\n')));
        // The encoder keeps a surrogate pair's first half for the next piece.
        const std::size_t used = text.size();
        text.resize(used + static_cast<std::size_t>(encoder.requiredSpace(length)));
        char *end = encoder.appendToBuffer(text.data() + used, QStringView(piece, length));
        text.resize(static_cast<std::size_t>(end - text.data()));
    }
    return text;
}

std::unique_ptr<sasl::GsaslLogin> startLogin() {
    try {
        return std::make_unique<sasl::GsaslLogin>();
    } catch (const exchange::LoginError &) {
        return nullptr;
    }
}

} // namespace

Form1::Form1(exchange::ReplyLimits limits, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint)
    , login_(startLogin())
    , exchange_(*this, wsk1, environment_, limits, login_.get()) {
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
    // Undoing a step of the log is of no use, and recording every line the exchange logs
    // would cost as much again as showing it.
    txtLog->setUndoRedoEnabled(false);
    place(txtLog, "txtLog", 120, 120, 6495, 1215);

    tmr1 = new QTimer(this);
    tmr1->setObjectName(QStringLiteral("tmr1"));
    tmr1->setInterval(exchange::watchdogInterval);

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
    // The proxy of the environment, as curl reads it; without one the socket goes straight to
    // the server.
    const exchange::ProxyChoice proxy = exchange::chooseProxy(
        std::nullopt, {}, false, [](const char *name) { return std::getenv(name); });
    wsk1.setProxy(proxy.proxy);
    exchange_.setProxy(proxy);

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

    connect(cmdSend, &QPushButton::clicked, this, [this] { exchange_.cmdSend_Click(); });
    net::connectExchange(exchange_, wsk1, *tmr1, *tmrReply);
}

std::optional<std::string> Form1::password(const std::string &user, const std::string &host) {
    QInputDialog dialog(this);
    dialog.setObjectName(QStringLiteral("passwordDialog"));
    dialog.setWindowTitle(QStringLiteral("Quillmast"));
    dialog.setLabelText(QStringLiteral("Password for %1 at %2:")
                            .arg(QString::fromStdString(user), QString::fromStdString(host)));
    dialog.setTextEchoMode(QLineEdit::Password);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.textValue().toStdString();
}

Form1::~Form1() {
    // The exchange goes before the socket and the timers; whatever they report while they
    // close must not reach it.
    disconnect(&wsk1, nullptr, nullptr, nullptr);
    disconnect(tmr1, nullptr, nullptr, nullptr);
    disconnect(tmrReply, nullptr, nullptr, nullptr);
}

void Form1::setServerText(const QString &text) {
    txtServer->setText(text);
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
        return utf8Text(txtData);
    case exchange::Field::Server:
        return txtServer->text().toStdString();
    case exchange::Field::Cc:
    case exchange::Field::Bcc:
    case exchange::Field::ReplyTo:
        // The window's design has no such fields: its To field takes the whole list.
        return {};
    }
    return {};
}

void Form1::clearLog() {
    txtLog->clear();
    logEndsInCr_ = false;
    linesInLastBlock_ = 0;
}

void Form1::appendLog(std::string_view text) {
    // Inserting at the end costs only the new text; setting the whole text again would make a
    // long log grow quadratically. A large text goes in a piece at a time, in one edit block
    // so that the box is laid out once.
    QTextCursor cursor(txtLog->document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    QString shown;
    while (!text.empty()) {
        const std::size_t length = utf8PieceLength(text, pieceSize);
        shown.resize(0); // keeps the buffer for the next piece
        appendLogLines(text.substr(0, length), shown);
        cursor.insertText(shown);
        text.remove_prefix(length);
    }
    cursor.endEditBlock();

    // Putting the caret after the last character lays out the block it stands in; a large
    // message is logged in many texts in a row, and the box needs to show its end only once
    // they are all in. A caret already at the end has moved along with the text.
    if (!logEndPending_) {
        logEndPending_ = true;
        QMetaObject::invokeMethod(this, &Form1::showLogEnd, Qt::QueuedConnection);
    }
}

void Form1::showLogEnd() {
    logEndPending_ = false;
    txtLog->moveCursor(QTextCursor::End);
}

void Form1::appendLogLines(std::string_view text, QString &shown) {
    const QString received = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    const qsizetype start = shown.size();
    shown.resize(start + received.size());
    QChar *out = shown.data() + start;
    for (const QChar c : received) {
        // CR LF, a CR alone and a LF alone are each one line break, also when a CR LF is
        // split between two texts.
        if (c == QLatin1Char('\n') && logEndsInCr_) {
            logEndsInCr_ = false;
            continue;
        }
        logEndsInCr_ = c == QLatin1Char('\r');
        if (c != QLatin1Char('\r') && c != QLatin1Char('\n')) {
            *out++ = c;
            continue;
        }
        // Each block of a text document costs a few microseconds to insert, too much for
        // the hundred thousand lines of a large message. So lines share a block, a few dozen
        // at a time, joined by line separators that show as line breaks all the same.
        if (++linesInLastBlock_ < linesPerBlock) {
            *out++ = QChar::LineSeparator;
        } else {
            linesInLastBlock_ = 0;
            *out++ = QLatin1Char('\n');
        }
    }
    shown.truncate(out - shown.constData());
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
