#pragma once

// Fakes of the exchange's ports for tests: controls that record what the exchange does to
// them, a socket that records what is sent and hands out data queued by the test, and a fixed
// environment. Header-only; link quillmast_exchange_testing.

#include "exchange/field_body.h"
#include "exchange/ports.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace exchange::testing {

class FakeControls : public Controls {
public:
    std::string fieldText(Field field) const override {
        const auto found = fields.find(field);
        return found == fields.end() ? std::string() : found->second;
    }
    void clearLog() override {
        log.clear();
        ++logClears;
    }
    void appendLog(std::string_view text) override { log.append(text); }
    void setSendEnabled(bool enabled) override { sendEnabled = enabled; }
    void setWatchdogEnabled(bool enabled) override { watchdogEnabled = enabled; }
    void startReplyTimer(std::chrono::milliseconds limit) override { replyTimer = limit; }
    void stopReplyTimer() override { replyTimer.reset(); }
    void exchangeEnded(Outcome outcome) override { outcomes.push_back(outcome); }
    BodySource &body() override { return bodySource != nullptr ? *bodySource : fieldBody; }
    std::vector<Attachment> attachments() override { return attached; }
    std::vector<HeaderField> headers() const override { return ownHeaders; }
    bool bodyIsMessage() const override { return wholeMessage; }
    std::optional<std::string> password(const std::string &user, const std::string &host) override {
        passwordsAsked.emplace_back(user, host);
        return givenPassword;
    }

    std::map<Field, std::string> fields;
    std::string log;
    int logClears = 0;
    bool sendEnabled = true;
    bool watchdogEnabled = false;
    /// The limit of the running reply timer; empty while it is stopped.
    std::optional<std::chrono::milliseconds> replyTimer;
    std::vector<Outcome> outcomes;
    /// Where the body comes from instead of the Data field, when set.
    BodySource *bodySource = nullptr;
    FieldBody fieldBody{*this};
    std::vector<Attachment> attached;
    std::vector<HeaderField> ownHeaders;
    /// What bodyIsMessage() says.
    bool wholeMessage = false;
    /// What password() gives.
    std::optional<std::string> givenPassword;
    /// Every (user, host) that password() was asked for.
    std::vector<std::pair<std::string, std::string>> passwordsAsked;
};

/// A body held in memory and given out in parts of `partSize` octets. Its facts are those of the
/// text when facts() is called; a test that changes the text afterwards changes what is read.
class TextSource : public BodySource {
public:
    explicit TextSource(std::string text = {}, std::size_t partSize = 64 * 1024)
        : text(std::move(text))
        , partSize(partSize) {}

    BodyFacts facts() override { return bodyFacts(text); }
    void rewind() override { given = 0; }
    std::string_view next() override {
        if (!readError.empty()) {
            throw BodyError(readError);
        }
        const std::string_view part =
            std::string_view(text).substr(std::min(given, text.size()), partSize);
        given += part.size();
        return part;
    }

    std::string text;
    std::size_t partSize;
    std::size_t given = 0;
    /// When not empty, next() raises BodyError with this text.
    std::string readError;
};

class FakeSocket : public Socket {
public:
    void Connect(const std::string &host, const std::string &port) override {
        connects.emplace_back(host, port);
        if (!connectError.empty()) {
            throw SocketError(connectError);
        }
        open = true;
    }
    std::string GetData() override {
        std::string data;
        while (!incoming.empty()) {
            data += incoming.front();
            incoming.pop_front();
        }
        return data;
    }
    void SendData(const std::string &text) override {
        if (!open || sendError) {
            throw SocketError("the connection is not usable");
        }
        sent.push_back(text);
    }
    void Close() override {
        open = false;
        ++closes;
    }
    std::string LocalAddress() const override { return open ? localAddress : std::string(); }
    std::size_t QueuedLength() const override { return queuedLength; }
    void ConnectReadyForTls(const std::string &host, const std::string &port) override {
        Connect(host, port);
        ++connectsReadyForTls;
    }
    void ConnectEncrypted(const std::string &host, const std::string &port) override {
        Connect(host, port);
        ++encryptedConnects;
    }
    void SetProxy(const std::optional<ProxyAddress> &proxy) override { proxies.push_back(proxy); }
    void StartTls() override {
        ++startTlsCalls;
        if (!startTlsError.empty()) {
            throw SocketError(startTlsError);
        }
    }

    /// Data for the next GetData; the test then calls wsk1_DataArrival itself.
    void queue(std::string data) { incoming.push_back(std::move(data)); }

    /// Every proxy that SetProxy was given, in order.
    std::vector<std::optional<ProxyAddress>> proxies;
    /// Every (host, port) that Connect was asked for.
    std::vector<std::pair<std::string, std::string>> connects;
    /// When not empty, Connect raises SocketError with this text.
    std::string connectError;
    /// When set, SendData raises SocketError.
    bool sendError = false;
    std::deque<std::string> incoming;
    std::vector<std::string> sent;
    int closes = 0;
    /// Whether Connect was called since the last Close.
    bool open = false;
    std::string localAddress = "127.0.0.1";
    /// What QueuedLength reports.
    std::size_t queuedLength = 0;
    int encryptedConnects = 0;
    int connectsReadyForTls = 0;
    int startTlsCalls = 0;
    /// When not empty, StartTls raises SocketError with this text.
    std::string startTlsError;
};

/// A login that answers each challenge from a script: the response to a challenge is
/// "response-to-" + the challenge, and the conversation is finished after `steps` answers.
class ScriptedLogin : public Login {
public:
    std::vector<std::string> mechanisms() const override { return ours; }
    void start(const std::string &mechanism, const std::string &user, const std::string &secret,
               const std::string &host, std::uint16_t port) override {
        if (!startError.empty()) {
            throw LoginError(startError);
        }
        started.push_back(mechanism + " " + user + " " + secret + " " + host + ":" +
                          std::to_string(port));
        answered = 0;
    }
    std::optional<std::string> initialResponse() override { return initial; }
    std::string respond(std::string_view challenge) override {
        if (challenge == "bad") {
            throw LoginError("the server's challenge is malformed");
        }
        ++answered;
        return "response-to-" + std::string(challenge);
    }
    bool finished() const override { return answered >= steps; }

    std::vector<std::string> ours = {"SCRAM-SHA-256", "CRAM-MD5",    "PLAIN",
                                     "LOGIN",         "OAUTHBEARER", "XOAUTH2"};
    std::optional<std::string> initial;
    /// How many challenges the mechanism answers before it is finished.
    int steps = 0;
    int answered = 0;
    std::string startError;
    /// "MECHANISM user secret host:port" for each start.
    std::vector<std::string> started;
};

class FixedEnvironment : public Environment {
public:
    std::string hostName() const override { return host; }
    std::time_t now() const override { return moment; }
    std::string uniqueId() override { return id; }

    std::string host = "client.example.test";
    /// Tue, 02 Jan 2024 03:04:05 UTC.
    std::time_t moment = 1704164645;
    std::string id = "20240102030405.1a2b3c";
};

} // namespace exchange::testing
