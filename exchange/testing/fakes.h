#pragma once

// Fakes of the exchange's ports for tests: controls that record what the exchange does to
// them, a socket that records what is sent and hands out data queued by the test, and a fixed
// environment. Header-only; link quillmast_exchange_testing.

#include "exchange/field_body.h"
#include "exchange/ports.h"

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

    /// Data for the next GetData; the test then calls wsk1_DataArrival itself.
    void queue(std::string data) { incoming.push_back(std::move(data)); }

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
