// SPDX-License-Identifier: MIT
// metrics.cpp - a minimal HTTP responder: one thread waits on every open
// request at once, one request per connection, the same page for any path.
//
// No client can hold it: each connection is closed at its deadline however
// it dribbles, and once METRICS_REQUESTS are open a new connection closes
// the oldest one still being read, so that a crowd of silent connections
// only churns through the slots while a scrape gets its answer.
#include "metrics.h"

#include <poll.h>
#include <serverlib/thread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "budget.h"
#include "relay.h"
#include "tcp.h"

namespace {

// From its accept to its last byte out, a request has this long.
constexpr uint64_t REQUEST_MICROS = 1000000;
constexpr size_t REQUEST_BYTES = 4096;
// Connections taken from the backlog in one round, so that the open
// requests are looked at between the rounds of a crowd connecting.
constexpr UINT32 ACCEPTS_PER_ROUND = 256;
constexpr int IDLE_WAIT_MILLIS = 100;  // how soon a stop is seen

struct Request {
    PTR64 conn = 0;  // 0: a free slot
    uint64_t acceptedMicros = 0;
    size_t length = 0;
    char text[REQUEST_BYTES + 1];
    std::string reply;  // once the request is whole
    size_t sent = 0;
};

}  // namespace

struct Metrics {
    Relay* relay = nullptr;
    PTR64 listener = 0;
    PTR64 thread = 0;
    std::atomic<bool> stopping{false};
    std::unique_ptr<Request[]> requests;  // METRICS_REQUESTS slots
    pollfd waits[METRICS_REQUESTS + 1] = {};
};

namespace {

void line(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

void line(std::string* out, const char* format, ...) {
    // Text longer than 255 characters is cut there, and the newline is still added.
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    *out += text;
    *out += '\n';
}

void counter(std::string* out, const char* name, const char* help, uint64_t value) {
    line(out, "# HELP %s %s", name, help);
    line(out, "# TYPE %s counter", name);
    line(out, "%s %llu", name, static_cast<unsigned long long>(value));
}

void histogram(std::string* out, const Counters& c) {
    const char* name = "voice_relay_relay_seconds";
    line(out, "# HELP %s Time from reading an audio package to handing its last frame to a socket.", name);
    line(out, "# TYPE %s histogram", name);
    uint64_t seen = 0;
    for (size_t i = 0; i < LATENCY_BUCKETS; ++i) {
        // Buckets are cumulative: with 3 samples up to 25 microseconds and 2 more up to 50, the
        // lines read 2.5e-05 with 3 and 5e-05 with 5.
        seen += c.latency[i].load();
        if (i + 1 < LATENCY_BUCKETS) {
            line(out, "%s_bucket{le=\"%g\"} %llu", name, LATENCY_BOUNDS[i] / 1e6,
                 static_cast<unsigned long long>(seen));
        } else {
            line(out, "%s_bucket{le=\"+Inf\"} %llu", name, static_cast<unsigned long long>(seen));
        }
    }
    line(out, "%s_sum %.6f", name, static_cast<double>(c.latencyMicros.load()) / 1e6);
    // Uses the running sum rather than a second read of the buckets, so the count equals the +Inf
    // line even while packages are being counted.
    line(out, "%s_count %llu", name, static_cast<unsigned long long>(seen));
}

bool wholeRequest(const char* text, size_t length) {
    // The length tests come first because the buffer holds nothing, not even a terminator, before
    // the first receive.
    return length >= REQUEST_BYTES || (length >= 4 && std::strstr(text, "\r\n\r\n") != nullptr) ||
           (length >= 2 && std::strstr(text, "\n\n") != nullptr);
}

void end(Request& r) {
    wire_closeSocket(r.conn);
    r.conn = 0;
    r.reply.clear();
    r.reply.shrink_to_fit();
}

// Sends what the socket takes of the reply; ends the request once all is out or it fails.
void sendReply(Request& r) {
    while (r.sent < r.reply.size()) {
        size_t left = std::min<size_t>(r.reply.size() - r.sent, 65536);
        INT32 n = sock_send(r.conn, reinterpret_cast<const BYTE*>(r.reply.data() + r.sent), static_cast<UINT32>(left));
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n <= 0) return end(r);
        r.sent += static_cast<size_t>(n);
    }
    end(r);
}

// Reads what has come; once the request is whole, the page is rendered and sent.
void readRequest(Metrics& m, Request& r) {
    for (;;) {
        INT32 n = sock_receive(r.conn, reinterpret_cast<BYTE*>(r.text + r.length), REQUEST_BYTES - r.length);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n <= 0) return end(r);
        r.length += static_cast<size_t>(n);
        r.text[r.length] = '\0';
        if (wholeRequest(r.text, r.length)) break;
    }
    try {
        std::string body = metrics_render(*m.relay);
        r.reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    } catch (const std::bad_alloc&) {
        return end(r);  // the scraper tries again later
    }
    r.sent = 0;
    sendReply(r);
}

// A slot for a new connection: a free one, else the oldest still being read.
Request* slotFor(Metrics& m) {
    Request* oldest = nullptr;
    for (size_t i = 0; i < METRICS_REQUESTS; ++i) {
        Request& r = m.requests[i];
        if (r.conn == 0) return &r;
        if (r.reply.empty() && (oldest == nullptr || r.acceptedMicros < oldest->acceptedMicros)) oldest = &r;
    }
    if (oldest != nullptr) end(*oldest);
    return oldest;
}

void acceptSome(Metrics& m, uint64_t now) {
    for (UINT32 i = 0; i < ACCEPTS_PER_ROUND && !m.stopping.load(); ++i) {
        PTR64 conn = sock_accept(m.listener);
        if (conn == 0) return;  // no memory for the record; the backlog waits
        const Socket& sock = *record<Socket>(conn);
        Request* r = nullptr;
        if (tcp_descriptor(sock) < 0 || !tcp_setNonBlocking(sock) || (r = slotFor(m)) == nullptr) {
            wire_closeSocket(conn);
            return;
        }
        r->conn = conn;
        r->acceptedMicros = now;
        r->length = 0;
    }
}

// The wait until the nearest deadline, at most IDLE_WAIT_MILLIS.
int nextWait(const Metrics& m, uint64_t now) {
    uint64_t wait = uint64_t{IDLE_WAIT_MILLIS} * 1000;
    for (size_t i = 0; i < METRICS_REQUESTS; ++i) {
        const Request& r = m.requests[i];
        if (r.conn == 0) continue;
        uint64_t due = r.acceptedMicros + REQUEST_MICROS;
        wait = std::min(wait, due > now ? due - now : 0);
    }
    return static_cast<int>((wait + 999) / 1000);
}

void serve(void* arg) {
    Metrics& m = *static_cast<Metrics*>(arg);
    Request* watched[METRICS_REQUESTS];
    while (!m.stopping.load()) {
        uint64_t now = budget_clock();
        nfds_t n = 1;
        m.waits[0] = pollfd{tcp_descriptor(*record<Socket>(m.listener)), POLLIN, 0};
        for (size_t i = 0; i < METRICS_REQUESTS; ++i) {
            Request& r = m.requests[i];
            if (r.conn == 0) continue;
            if (now >= r.acceptedMicros + REQUEST_MICROS) {
                end(r);
                continue;
            }
            short events = r.reply.empty() ? POLLIN : POLLOUT;
            watched[n - 1] = &r;
            m.waits[n++] = pollfd{tcp_descriptor(*record<Socket>(r.conn)), events, 0};
        }
        if (poll(m.waits, n, nextWait(m, now)) <= 0) continue;
        for (nfds_t i = 1; i < n; ++i) {
            if (m.waits[i].revents == 0) continue;
            Request& r = *watched[i - 1];
            if (r.reply.empty()) {
                readRequest(m, r);
            } else {
                sendReply(r);
            }
        }
        if (m.waits[0].revents != 0) acceptSome(m, budget_clock());
    }
    for (size_t i = 0; i < METRICS_REQUESTS; ++i)
        if (m.requests[i].conn != 0) end(m.requests[i]);
}

}  // namespace

std::string metrics_render(Relay& relay) {
    const Counters& c = relay.counts;
    std::string out;
    line(&out, "# HELP voice_relay_clients Clients connected now.");
    line(&out, "# TYPE voice_relay_clients gauge");
    line(&out, "voice_relay_clients %u", relay.counts.clients.load(std::memory_order_relaxed));
    counter(&out, "voice_relay_relayed_total", "Audio frames handed to destinations.", c.relayed.load());
    counter(&out, "voice_relay_dropped_total", "Frames a destination's full outbox could not take.",
            c.dropped.load());
    counter(&out, "voice_relay_undecrypted_total", "Audio packages whose payload did not decrypt.",
            c.undecrypted.load());
    counter(&out, "voice_relay_stalled_total", "Clients closed for not reading.",
            c.closures[CLOSE_STALLED].load());
    line(&out, "# HELP voice_relay_closed_total Connections ended or refused by the server, by reason.");
    line(&out, "# TYPE voice_relay_closed_total counter");
    for (unsigned k = 0; k < CLOSURE_KINDS; ++k)
        line(&out, "voice_relay_closed_total{reason=\"%s\"} %llu", CLOSURE_NAMES[k],
             static_cast<unsigned long long>(c.closures[k].load()));
    counter(&out, "voice_relay_datagrams_relayed_total", "Voice datagrams whose frame was relayed.",
            c.voiceIn.load());
    counter(&out, "voice_relay_datagrams_sent_total", "Frames sent to clients by datagram.", c.voiceOut.load());
    line(&out, "# HELP voice_relay_datagrams_dropped_total Voice datagrams not relayed, by reason.");
    line(&out, "# TYPE voice_relay_datagrams_dropped_total counter");
    for (unsigned k = 0; k < VOICE_DROP_KINDS; ++k)
        line(&out, "voice_relay_datagrams_dropped_total{reason=\"%s\"} %llu", VOICE_DROP_NAMES[k],
             static_cast<unsigned long long>(c.voiceDrops[k].load()));
    histogram(&out, c);
    return out;
}

Metrics* metrics_start(Relay* relay) {
    const Settings& s = *relay->settings;
    PTR64 listener = sock_create(PROTOCOL_TCP);
    if (listener == 0) {
        std::fprintf(stderr, "voice-relay server: cannot open the metrics socket: out of memory\n");
        return nullptr;
    }
    errno = 0;
    const Socket& sock = *record<Socket>(listener);
    if (tcp_descriptor(sock) < 0 || !tcp_setReuseAddress(sock) || !tcp_setNonBlocking(sock) ||
        sock_listen(listener, s.metricsHost.c_str(), s.metricsPort) != SOCKRESULT_OK) {
        const char* why = errno != 0 ? std::strerror(errno) : "the address does not resolve";
        std::fprintf(stderr, "voice-relay server: cannot serve metrics on %s port %u: %s\n", s.metricsHost.c_str(),
                     s.metricsPort, why);
        wire_closeSocket(listener);
        return nullptr;
    }
    Metrics* m = new (std::nothrow) Metrics;
    if (m != nullptr) {
        m->relay = relay;
        m->listener = listener;
    }
    if (m != nullptr) m->requests.reset(new (std::nothrow) Request[METRICS_REQUESTS]);
    if (m != nullptr && m->requests) m->thread = thread_create(serve, m);
    if (m == nullptr || m->thread == 0) {
        std::fprintf(stderr, "voice-relay server: cannot start the metrics thread\n");
        wire_closeSocket(listener);
        delete m;
        return nullptr;
    }
    thread_start(m->thread);
    return m;
}

unsigned metrics_port(const Metrics* m) { return sock_getLocalPort(m->listener); }

void metrics_stop(Metrics* m) {
    if (m == nullptr) return;
    // Set before the shutdown, so that serve finds it when accept returns and leaves instead of
    // waiting again.
    m->stopping.store(true);
    tcp_shutdown(*record<Socket>(m->listener));
    thread_join(m->thread);
    thread_delete(m->thread);
    // Only after the join, because serve uses the listener and the record until it returns.
    wire_closeSocket(m->listener);
    delete m;
}
