#pragma once

// The program's only window: the controls of its fixed design, the socket and one exchange,
// wired so that each event of the socket and the timers reaches the exchange handler of the same
// name. The window holds no logic of the exchange's own; it only lends it its controls.

#include "exchange/field_body.h"
#include "exchange/form1.h"
#include "exchange/ports.h"
#include "sasl/gsasl_login.h"
#include "socket/system_environment.h"
#include "socket/tcp_socket.h"

#include <QString>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QActionGroup;
class QDropEvent;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace window {

class Form1 : public QWidget, public exchange::Controls {
    Q_OBJECT

public:
    /// Builds the window as designed; `limits` bounds each wait for a server reply.
    explicit Form1(exchange::ReplyLimits limits = {}, QWidget *parent = nullptr);
    ~Form1() override;

    /// Puts `text` in the server box, as if typed there.
    void setServerText(const QString &text);

private:
    std::string fieldText(exchange::Field field) const override;
    void clearLog() override;
    void appendLog(std::string_view text) override;
    void setSendEnabled(bool enabled) override;
    void setWatchdogEnabled(bool enabled) override;
    void startReplyTimer(std::chrono::milliseconds limit) override;
    void stopReplyTimer() override;
    void exchangeEnded(exchange::Outcome) override;
    exchange::BodySource &body() override { return body_; }
    std::vector<exchange::Attachment> attachments() override;
    // Asks in a small dialog, the text masked; Cancel gives none.
    std::optional<std::string> password(const std::string &user, const std::string &host) override;

    // Files dropped anywhere on the window are attached, on the text boxes too, which take
    // other drops as text.
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    // Whether the drag or drop brings files; it is accepted then, and the files of a drop
    // attached.
    bool takeFiles(QDropEvent *event, bool drop);
    void attach(const QString &path);
    // Logs one line of the window's own, on a line of its own.
    void logNote(const std::string &line);
    void removeAttachment(QAction *action);
    // The message box's context menu: its own entries, then one to remove each attachment.
    void showDataMenu(const QPoint &position);

    // Shows what was logged since it was last shown, puts the log's caret after its last
    // character and scrolls the box to show it.
    void showPendingLog();
    // Appends one piece of a text for the log as the box shows it, its line ends as line
    // breaks.
    void appendLogLines(std::string_view text, QString &shown);

    QPlainTextEdit *txtLog = nullptr;
    QLineEdit *txtServer = nullptr;
    QPushButton *cmdSend = nullptr;
    QPlainTextEdit *txtData = nullptr;
    QLineEdit *txtSubj = nullptr;
    QLineEdit *txtTo = nullptr;
    QLineEdit *txtFrom = nullptr;
    QLabel *Label4 = nullptr;
    QLabel *Label3 = nullptr;
    QLabel *Label2 = nullptr;
    QLabel *Label1 = nullptr;
    QTimer *tmr1 = nullptr;
    QTimer *tmrReply = nullptr;
    // The Remove entries of the message box's context menu, one for each attachment.
    QActionGroup *removeActions = nullptr;

    struct AttachedFile {
        exchange::Attachment attachment;
        QAction *remove = nullptr;
    };
    // The attachments in the order they were dropped; they go with every Send until removed.
    std::vector<AttachedFile> attached_;

    // Whether the log's text ends a line; it starts with one, its caption's.
    bool logEndsLine_ = true;
    // A CR that ended the last text logged: a LF at the start of the next one belongs to it.
    bool logEndsInCr_ = false;
    // Logged, as the box shows it, and not in the box yet (see appendLogLines).
    QString pendingLog_;
    bool showPending_ = false;
    // How many lines of the log share its last block (see appendLogLines).
    static constexpr int linesPerBlock = 32;
    int linesInLastBlock_ = 0;

    net::TcpSocket wsk1;
    net::SystemEnvironment environment_;
    exchange::FieldBody body_{*this, "UTF-8", exchange::FieldChanges::Told};
    // None where GNU SASL cannot start: an exchange that logs in then says so.
    std::unique_ptr<sasl::GsaslLogin> login_;
    exchange::Form1 exchange_;
};

} // namespace window
