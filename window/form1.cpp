#include "form1.h"

#include "exchange/log_text.h"
#include "exchange/message.h"
#include "file_source.h"
#include "socket/exchange_events.h"

#include <QAction>
#include <QActionGroup>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFont>
#include <QIcon>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMimeData>
#include <QMimeDatabase>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>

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
        // is a line separator inside its block. QStringView::indexOf finds them looking at
        // many characters a step.
        const QStringView view(piece, length);
        for (const QChar separator :
             {QChar(QChar::ParagraphSeparator), QChar(QChar::LineSeparator)}) {
            for (qsizetype at = view.indexOf(separator); at >= 0;
                 at = view.indexOf(separator, at + 1)) {
                piece[at] = QLatin1Char('\n');
            }
        }
        // The encoder keeps a surrogate pair's first half for the next piece.
        const std::size_t used = text.size();
        text.resize(used + static_cast<std::size_t>(encoder.requiredSpace(length)));
        char *end = encoder.appendToBuffer(text.data() + used, QStringView(piece, length));
        text.resize(static_cast<std::size_t>(end - text.data()));
    }
    return text;
}

// Each attached file stays open until it is removed, and the window needs descriptors of its
// own: Qt's event loop, the socket, a dialog's. Run out of them, it would fail wherever the next
// one is wanted, Qt aborting for some; so attaching stops this many short of the limit.
constexpr rlim_t descriptorsKept = 256;

std::size_t mostAttachments() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::numeric_limits<std::size_t>::max();
    }
    return limit.rlim_cur > descriptorsKept ? limit.rlim_cur - descriptorsKept : 0;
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
    // The proxy of the environment, as curl reads all_proxy and no_proxy; without one the
    // socket goes straight to the server.
    exchange_.setProxy({std::nullopt, {}, [](const char *name) { return std::getenv(name); }});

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

    setAcceptDrops(true);
    // The boxes take a dragged text themselves; dragged files go past them to the window.
    for (QWidget *box : std::initializer_list<QWidget *>{txtLog->viewport(), txtData->viewport(),
                                                         txtServer, txtSubj, txtTo, txtFrom}) {
        box->installEventFilter(this);
    }
    removeActions = new QActionGroup(this);
    removeActions->setExclusionPolicy(QActionGroup::ExclusionPolicy::None);
    txtData->setContextMenuPolicy(Qt::CustomContextMenu);

    connect(cmdSend, &QPushButton::clicked, this, [this] { exchange_.cmdSend_Click(); });
    connect(txtData->document(), &QTextDocument::contentsChanged, this,
            [this] { body_.fieldChanged(); });
    connect(txtData, &QWidget::customContextMenuRequested, this, &Form1::showDataMenu);
    connect(removeActions, &QActionGroup::triggered, this, &Form1::removeAttachment);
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

std::vector<exchange::Attachment> Form1::attachments() {
    std::vector<exchange::Attachment> files;
    for (const AttachedFile &file : attached_) {
        files.push_back(file.attachment);
    }
    return files;
}

void Form1::dragEnterEvent(QDragEnterEvent *event) {
    takeFiles(event, false);
}

void Form1::dragMoveEvent(QDragMoveEvent *event) {
    takeFiles(event, false);
}

void Form1::dropEvent(QDropEvent *event) {
    takeFiles(event, true);
}

bool Form1::eventFilter(QObject *watched, QEvent *event) {
    const QEvent::Type type = event->type();
    if (type == QEvent::DragEnter || type == QEvent::DragMove || type == QEvent::Drop) {
        return takeFiles(static_cast<QDropEvent *>(event), type == QEvent::Drop);
    }
    return QWidget::eventFilter(watched, event);
}

bool Form1::takeFiles(QDropEvent *event, bool drop) {
    const QMimeData *data = event->mimeData();
    QStringList paths;
    for (const QUrl &url : data != nullptr ? data->urls() : QList<QUrl>()) {
        if (url.isLocalFile()) {
            paths << url.toLocalFile();
        }
    }
    if (paths.isEmpty()) {
        return false;
    }
    event->acceptProposedAction();
    if (drop) {
        for (const QString &path : paths) {
            attach(path);
        }
    }
    return true;
}

void Form1::attach(const QString &path) {
    const QString name = QFileInfo(path).fileName();
    const std::string shownName = exchange::sanitiseLineForLog(name.toStdString());
    if (attached_.size() >= mostAttachments()) {
        logNote("Cannot attach " + shownName + ": " + std::to_string(attached_.size()) +
                " files are attached, as many as the window can keep open");
        return;
    }
    auto source = std::make_shared<FileSource>(path);
    if (!source->isOpen()) {
        logNote("Cannot attach " + shownName + ": " + source->errorString().toStdString());
        return;
    }
    exchange::Attachment attachment{
        name.toStdString(), QMimeDatabase().mimeTypeForFile(path).name().toStdString(), source};
    if (const std::string problem =
            exchange::attachmentProblem(attachment.name, attachment.contentType);
        !problem.empty()) {
        logNote("Cannot attach " + shownName + ": " + problem);
        return;
    }
    const QString size = QLocale().formattedDataSize(static_cast<qint64>(source->facts().size));
    // A menu entry's "&" marks its shortcut key; "&&" shows as one.
    auto *remove = new QAction(
        QStringLiteral("Remove %1 (%2)")
            .arg(QString::fromStdString(shownName).replace(u'&', QStringLiteral("&&")), size),
        this);
    removeActions->addAction(remove);
    attached_.push_back({std::move(attachment), remove});
    logNote("Attached: " + shownName + " (" + size.toStdString() + ")");
}

void Form1::removeAttachment(QAction *action) {
    const auto found =
        std::find_if(attached_.begin(), attached_.end(),
                     [action](const AttachedFile &file) { return file.remove == action; });
    if (found == attached_.end()) {
        return;
    }
    // An exchange that reads the file keeps its own hold on it until it ends.
    const std::string name = found->attachment.name;
    attached_.erase(found);
    removeActions->removeAction(action);
    action->deleteLater();
    logNote("Removed: " + exchange::sanitiseLineForLog(name));
}

void Form1::showDataMenu(const QPoint &position) {
    QMenu *menu = txtData->createStandardContextMenu(position);
    menu->setObjectName(QStringLiteral("txtDataMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    if (!attached_.empty()) {
        menu->addSection(QStringLiteral("Attachments"));
        menu->addActions(removeActions->actions());
    }
    menu->popup(txtData->viewport()->mapToGlobal(position));
}

void Form1::clearLog() {
    txtLog->clear();
    logEndsLine_ = true;
    pendingLog_.clear();
    logEndsInCr_ = false;
    linesInLastBlock_ = 0;
}

void Form1::logNote(const std::string &line) {
    // The exchange's last line, its outcome, has no line end of its own.
    appendLog((logEndsLine_ ? "" : "\n") + line + "\n");
}

void Form1::appendLog(std::string_view text) {
    if (!text.empty()) {
        logEndsLine_ = text.back() == '\n' || text.back() == '\r';
    }
    // What is logged in one turn of the event loop goes into the box at once: each insertion
    // lays out the box's last lines and sets its scroll bar again, which for the many pieces
    // of a large message costs more than their text.
    while (!text.empty()) {
        const std::size_t length = utf8PieceLength(text, pieceSize);
        appendLogLines(text.substr(0, length), pendingLog_);
        text.remove_prefix(length);
    }
    if (!showPending_) {
        showPending_ = true;
        QMetaObject::invokeMethod(this, &Form1::showPendingLog, Qt::QueuedConnection);
    }
}

void Form1::showPendingLog() {
    showPending_ = false;
    if (!pendingLog_.isEmpty()) {
        // Inserting at the end costs only the new text; setting the whole text again would
        // make a long log grow quadratically.
        QTextCursor cursor(txtLog->document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(pendingLog_);
        // The next turn's text goes where this one's was, into memory already mapped;
        // clearLog() and exchangeEnded() let it go.
        pendingLog_.resize(0);
    }
    // A caret already at the end has moved along with the text; one the user put elsewhere
    // comes back, an empty text logged included.
    txtLog->moveCursor(QTextCursor::End);
}

void Form1::appendLogLines(std::string_view text, QString &shown) {
    // A byte order mark at the start is the text's own and stays; QString::fromUtf8 would
    // drop it.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    const qsizetype start = shown.size();
    // UTF-16 takes at most one unit for each byte of UTF-8. The text is decoded in place, with
    // no copy of its own; it grows by halves and more, as the log of one turn may be a large
    // message's.
    const qsizetype room = start + decoder.requiredSpace(static_cast<qsizetype>(text.size()));
    if (room > shown.capacity()) {
        shown.reserve(std::max(room, shown.capacity() * 3 / 2));
    }
    shown.resize(room);
    QChar *out = shown.data() + start;
    const QChar *const end = decoder.appendToBuffer(out, QByteArrayView(text.data(), text.size()));
    for (const QChar *in = out; in != end; ++in) {
        const QChar c = *in;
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

void Form1::exchangeEnded(exchange::Outcome) {
    // The next Send takes the box's text anew; until then the window need not hold a copy.
    body_.release();
    // Nor the room the log's text took on its way to the box, as large as a message logged
    // in one turn; what still waits goes in first.
    showPendingLog();
    pendingLog_ = QString();
}

void Form1::setSendEnabled(bool enabled) {
    // Send comes back only with the whole log of the exchange in the box.
    if (enabled) {
        showPendingLog();
    }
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
