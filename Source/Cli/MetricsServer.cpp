/*
 * Serves a run's metrics to Prometheus over HTTP and checks the endpoint text that says where. The
 * run's calls change a LiveMetrics inside the Collector, while a scrape on one of the HTTP
 * library's threads reads the same object and converts it to the library's types, so one mutex
 * guards both sides. listen() opens the port first and registers the collector afterwards. The
 * destructor stops the library's threads before the collector is released.
 */
#include "MetricsServer.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/text_serializer.h>
#include <pthread.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace korvex::cli
{
    namespace
    {
        std::vector<prometheus::MetricFamily> toPrometheus (const std::vector<MetricFamily>& families)
        {
            std::vector<prometheus::MetricFamily> result;

            for (const auto& family : families)
            {
                prometheus::MetricFamily converted;
                converted.name = family.name;
                converted.help = family.help;
                // The library's text output picks the value field by this type, so the type and
                // the field filled below must follow the same isCounter flag.
                converted.type = family.isCounter ? prometheus::MetricType::Counter : prometheus::MetricType::Gauge;

                for (const auto& series : family.series)
                {
                    prometheus::ClientMetric metric;

                    for (const auto& [name, value] : series.labels)
                        metric.label.push_back ({ name, value });

                    (family.isCounter ? metric.counter.value : metric.gauge.value) = series.value;
                    converted.metric.push_back (std::move (metric));
                }

                result.push_back (std::move (converted));
            }

            return result;
        }

        /** Why nothing can listen at the endpoint, as the system tells it to a plain socket:
            the HTTP library reports only that it failed. */
        juce::String whyListenFails (const MetricsEndpoint& endpoint)
        {
            // The address keeps its brackets after parsing, so the first character tells the
            // family. inet_pton takes the bare form, hence the substring below: "[::1]" becomes
            // "::1".
            const auto ipv6 = endpoint.address.startsWithChar ('[');
            const auto socket = ::socket (ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

            if (socket < 0)
                return std::strerror (errno);

            // Without this option, connections of an earlier run that linger in TIME_WAIT could
            // make the bind fail for a reason of their own.
            const int on = 1;
            ::setsockopt (socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof (on));
            sockaddr_in6 address6 {};
            sockaddr_in address4 {};
            int result = -1;

            if (ipv6)
            {
                address6.sin6_family = AF_INET6;
                address6.sin6_port = htons ((uint16_t) endpoint.port);
                ::inet_pton (AF_INET6, endpoint.address.substring (1, endpoint.address.length() - 1).toRawUTF8(), &address6.sin6_addr);
                result = ::bind (socket, reinterpret_cast<const sockaddr*> (&address6), sizeof (address6));
            }
            else
            {
                address4.sin_family = AF_INET;
                address4.sin_port = htons ((uint16_t) endpoint.port);
                ::inet_pton (AF_INET, endpoint.address.toRawUTF8(), &address4.sin_addr);
                result = ::bind (socket, reinterpret_cast<const sockaddr*> (&address4), sizeof (address4));
            }

            // Saved before close(), which may change errno.
            const auto error = errno;
            ::close (socket);
            // A bind that works here leaves the system with no reason to give, so a general text
            // stands in for it.
            return result == 0 ? juce::String ("the HTTP server did not start") : juce::String (std::strerror (error));
        }
    }

    std::optional<MetricsEndpoint> MetricsEndpoint::parse (const juce::String& text)
    {
        MetricsEndpoint endpoint;
        // The last colon splits the text, because an IPv6 address holds colons itself:
        // "[::1]:9464" gives "[::1]" and "9464". Without a colon the index is -1, so the port text
        // is the whole text and the address stays 127.0.0.1.
        const auto colon = text.lastIndexOfChar (':');
        const auto portText = text.substring (colon + 1);

        if (colon >= 0)
            endpoint.address = text.substring (0, colon);

        // Digits only rules out signs and spaces, and five of them reach at most 99999, which fits
        // an int. The range check below then refuses 65536 and above.
        if (portText.isEmpty() || ! portText.containsOnly ("0123456789") || portText.length() > 5)
            return {};

        endpoint.port = portText.getIntValue();
        // Sixteen bytes, enough for either family; only inet_pton's verdict is used, not the bytes
        // it writes.
        in6_addr scratch {};
        const auto isIpv6 = endpoint.address.startsWithChar ('[') && endpoint.address.endsWithChar (']')
                         && ::inet_pton (AF_INET6, endpoint.address.substring (1, endpoint.address.length() - 1).toRawUTF8(), &scratch) == 1;
        // An empty address, as in ":9464", fails both tests. So does "::1" from "::1:9464",
        // because an IPv6 address needs its brackets.
        const auto isIpv4 = ::inet_pton (AF_INET, endpoint.address.toRawUTF8(), &scratch) == 1;

        if (endpoint.port < 1 || endpoint.port > 65535 || ! (isIpv4 || isIpv6))
            return {};

        return endpoint;
    }

    std::string metricsExposition (const LiveMetrics& metrics)
    {
        // Takes no lock: the caller must keep the metrics unchanged during the call.
        std::ostringstream text;
        prometheus::TextSerializer().Serialize (text, toPrometheus (metrics.families()));
        return text.str();
    }

    /** The metrics behind a lock, collected by the HTTP library's threads at each scrape. */
    class MetricsServer::Collector final : public prometheus::Collectable
    {
    public:
        explicit Collector (const juce::String& rig) : metrics (rig) {}

        std::vector<prometheus::MetricFamily> Collect() const override
        {
            const std::lock_guard<std::mutex> lock (mutex);
            return toPrometheus (metrics.families());
        }

        template <typename Change>
        void change (Change&& apply)
        {
            // The change runs while a scrape may be waiting, so it should be short. It must not
            // call change() again, since a std::mutex cannot be locked twice by one thread.
            const std::lock_guard<std::mutex> lock (mutex);
            apply (metrics);
        }

    private:
        // Mutable because Collect() is const and still has to lock.
        mutable std::mutex mutex;
        LiveMetrics metrics;
    };

    MetricsServer::MetricsServer (const juce::String& rig) : collector (std::make_shared<Collector> (rig))
    {
    }

    MetricsServer::~MetricsServer()
    {
        // Empty when listen() failed, so there are no threads to stop.
        if (exposer == nullptr)
            return;

        // The HTTP library's listening thread sees a stop request only when a connection
        // comes or its 2-second wait for one ends: one made (and closed at once) while it
        // stops ends the run on time.
        auto host = endpoint.address.removeCharacters ("[]");
        // The wildcard addresses are for listening, so the wake-up connection goes to the loopback
        // address of the same family.
        host = host == "0.0.0.0" ? "127.0.0.1" : host == "::" ? "::1"
                                                              : host;
        std::atomic<bool> stopped { false };
        // Connects again and again, because a connection that comes before the stop request would
        // wake nothing. The thread uses this function's locals by reference, so it must be joined
        // before they end.
        std::thread waker ([&] {
            while (! stopped)
            {
                juce::StreamingSocket socket;
                socket.connect (host, endpoint.port, 100);
                socket.close();
                std::this_thread::sleep_for (std::chrono::milliseconds (10));
            }
        });

        // Returns once the library's threads have ended. The flag is set only afterwards, as the
        // waker has to keep connecting during that wait.
        exposer.reset();
        stopped = true;
        waker.join();
    }

    std::unique_ptr<MetricsServer> MetricsServer::listen (const MetricsEndpoint& endpoint, const juce::String& rig, juce::String& problem)
    {
        // Plain new, because std::make_unique cannot reach the private constructor.
        std::unique_ptr<MetricsServer> server (new MetricsServer (rig));

        // The server's threads inherit this thread's signal mask: Ctrl-C and SIGTERM stay
        // with the thread that watches for them. Its start ignores SIGPIPE for the whole
        // process, which it needs not (it sends with MSG_NOSIGNAL): a closed standard
        // output still ends the monitor as before.
        sigset_t stopSignals, previousMask;
        sigemptyset (&stopSignals);
        sigaddset (&stopSignals, SIGINT);
        sigaddset (&stopSignals, SIGTERM);
        ::pthread_sigmask (SIG_BLOCK, &stopSignals, &previousMask);
        struct sigaction previousPipeAction
        {};
        ::sigaction (SIGPIPE, nullptr, &previousPipeAction);

        try
        {
            // The constructor opens the port and starts the threads, which is why the signal mask
            // is set before it. When it throws, exposer stays empty, and the test below relies on
            // that.
            server->exposer = std::make_unique<prometheus::Exposer> (endpoint.toString().toStdString(), 2);
            server->endpoint = endpoint;
        }
        catch (const std::exception&)
        {
            problem = whyListenFails (endpoint);
        }

        ::sigaction (SIGPIPE, &previousPipeAction, nullptr);
        ::pthread_sigmask (SIG_SETMASK, &previousMask, nullptr);

        if (server->exposer == nullptr)
            return {};

        // The library holds only a weak reference, so the server's own shared_ptr keeps the
        // collector alive.
        server->exposer->RegisterCollectable (server->collector);
        return server;
    }

    void MetricsServer::begin (double sampleRate, int numChannels, juce::Time runStart)
    {
        collector->change ([&] (LiveMetrics& metrics) { metrics.begin (sampleRate, numChannels, runStart); });
    }

    void MetricsServer::eventFound (const Event& event)
    {
        collector->change ([&] (LiveMetrics& metrics) { metrics.eventFound (event); });
    }

    void MetricsServer::measured (const LiveMonitor& monitor)
    {
        // The channel states are gathered before the lock is taken, so a scrape does not wait for
        // that loop.
        std::vector<LiveMonitor::ChannelState> states;

        for (int c = 0; c < monitor.getSettings().numChannels; ++c)
            states.push_back (monitor.getChannelState (c));

        collector->change ([&] (LiveMetrics& metrics) { metrics.measured (monitor.getPosition(), states); });
    }
}
