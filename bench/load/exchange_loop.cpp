// quillmast-exchange-loop: many exchanges one after another inside one process, through
// exchange::Form1 and the real socket on Qt's event loop, as the window would run them with
// the window left out. After each exchange it notes the open file descriptors and the resident
// memory, so that a leak shows as growth from the first exchanges to the last.
//
// Usage: quillmast-exchange-loop --server HOST:PORT [--count N] [--body-bytes N]
// Prints a summary; exits 1 when any exchange does not end with "Sending Complete!".

#include "exchange/field_body.h"
#include "exchange/form1.h"
#include "socket/exchange_events.h"
#include "socket/system_environment.h"
#include "socket/tcp_socket.h"
#include "standard_descriptors.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// The window's controls without the window: the log is kept as the log box would keep it, the
// timers run on the event loop.
class LoopControls : public exchange::Controls {
public:
    LoopControls() {
        watchdog.setInterval(exchange::watchdogInterval);
        replyTimer.setSingleShot(true);
    }

    std::map<exchange::Field, std::string> fields;
    std::function<void(exchange::Outcome)> onEnded;
    std::string log;
    QTimer watchdog;
    QTimer replyTimer;

    std::string fieldText(exchange::Field field) const override {
        const auto found = fields.find(field);
        return found == fields.end() ? std::string() : found->second;
    }
    void clearLog() override { log.clear(); }
    void appendLog(std::string_view text) override { log.append(text); }
    void setSendEnabled(bool) override {}
    void setWatchdogEnabled(bool enabled) override {
        if (enabled)
            watchdog.start();
        else
            watchdog.stop();
    }
    void startReplyTimer(std::chrono::milliseconds limit) override { replyTimer.start(limit); }
    void stopReplyTimer() override { replyTimer.stop(); }
    void exchangeEnded(exchange::Outcome outcome) override { onEnded(outcome); }
    exchange::BodySource &body() override { return body_; }

private:
    exchange::FieldBody body_{*this};
};

struct Sample {
    long fds = 0;
    long rssKiB = 0;
};

long openFileDescriptors() {
    long count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count - 1; // the descriptor that lists the folder
}

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Summary {
    long minFds, maxFds, minRss, maxRss;
    double meanFds, meanRss;
};

Summary summarise(std::vector<Sample>::const_iterator begin,
                  std::vector<Sample>::const_iterator end) {
    Summary summary{begin->fds, begin->fds, begin->rssKiB, begin->rssKiB, 0, 0};
    for (auto it = begin; it != end; ++it) {
        summary.minFds = std::min(summary.minFds, it->fds);
        summary.maxFds = std::max(summary.maxFds, it->fds);
        summary.minRss = std::min(summary.minRss, it->rssKiB);
        summary.maxRss = std::max(summary.maxRss, it->rssKiB);
        summary.meanFds += static_cast<double>(it->fds);
        summary.meanRss += static_cast<double>(it->rssKiB);
    }
    const auto count = static_cast<double>(end - begin);
    summary.meanFds /= count;
    summary.meanRss /= count;
    return summary;
}

void printSummary(const char *name, const Summary &s) {
    std::printf("%-10s open fds min/mean/max %ld / %.1f / %ld   RSS KiB min/mean/max %ld / %.0f / "
                "%ld\n",
                name, s.minFds, s.meanFds, s.maxFds, s.minRss, s.meanRss, s.maxRss);
}

int usage() {
    std::fprintf(
        stderr, "usage: quillmast-exchange-loop --server HOST:PORT [--count N] [--body-bytes N]\n");
    return 64;
}

} // namespace

int main(int argc, char **argv) {
    if (!process::openStandardDescriptors())
        return 71;
    std::string server;
    long count = 200;
    long bodyBytes = 1024;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (option == "--server")
            server = value;
        else if (option == "--count")
            count = std::strtol(value.c_str(), nullptr, 10);
        else if (option == "--body-bytes")
            bodyBytes = std::strtol(value.c_str(), nullptr, 10);
        else
            return usage();
    }
    if (server.empty() || count < 1 || bodyBytes < 0)
        return usage();

    QCoreApplication application(argc, argv);
    net::TcpSocket socket;
    LoopControls controls;
    net::SystemEnvironment environment;
    std::string body;
    for (long line = 0; static_cast<long>(body.size()) < bodyBytes; ++line)
        body += "Line " + std::to_string(line) + " of the load test's message body.\n";
    body.resize(static_cast<std::size_t>(bodyBytes));
    controls.fields = {{exchange::Field::From, "load@example.com"},
                       {exchange::Field::To, "sink@example.org"},
                       {exchange::Field::Subject, "Load"},
                       {exchange::Field::Data, body},
                       {exchange::Field::Server, server}};
    exchange::Form1 form(controls, socket, environment);

    net::connectExchange(form, socket, controls.watchdog, controls.replyTimer);

    // Only the blocks that are compared are kept, so that the benchmark's own memory does not
    // grow with the count.
    const long block = std::min<long>(100, count);
    std::vector<Sample> samples;
    samples.reserve(static_cast<std::size_t>(2 * block));
    long done = 0;
    long failures = 0;
    std::string firstFailure;
    QElapsedTimer clock;
    controls.onEnded = [&](exchange::Outcome outcome) {
        if (outcome != exchange::Outcome::Complete && failures++ == 0)
            firstFailure = controls.log;
        // Sampled once the handler that ended the exchange has returned and the socket has
        // let go of the connection, as the user would see it before the next click.
        QTimer::singleShot(0, &socket, [&] {
            ++done;
            if (done <= block || done > count - block)
                samples.push_back({openFileDescriptors(), residentKiB()});
            if (done < count)
                form.cmdSend_Click();
            else
                QCoreApplication::quit();
        });
    };

    clock.start();
    QTimer::singleShot(0, &socket, [&form] { form.cmdSend_Click(); });
    QCoreApplication::exec();
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;

    std::printf("exchanges: %ld in %.2f s, %.0f a second; %ld did not complete\n", count, seconds,
                static_cast<double>(count) / seconds, failures);
    const Summary first = summarise(samples.begin(), samples.begin() + block);
    const Summary last = summarise(samples.end() - block, samples.end());
    printSummary("first", first);
    printSummary("last", last);
    std::printf("growth: fds %+ld, RSS %+ld KiB (max of the last %ld against max of the first)\n",
                last.maxFds - first.maxFds, last.maxRss - first.maxRss, block);
    if (failures > 0) {
        std::fprintf(stderr, "the first exchange that failed logged:\n%s\n", firstFailure.c_str());
        return 1;
    }
    return 0;
}
