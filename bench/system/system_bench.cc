// The relay measured end to end on the test bed: a serving node with an
// nginx origin and two requesting nodes in network namespaces of their own.
//
// For pages of 10 KB, 100 KB and 1 MB and each edit of page_corpus.h, one
// requesting node holds the old page and asks again after the edit; the
// serving node's "Reply for StateID=..., B bytes on the wire" line gives
// the reply's size on the link. In the same run: the full reply (the other
// requesting node, which holds nothing), the body alone, gzip, brotli, zstd
// and xdelta3 of the same pages, and for the unchanged page a conditional
// GET that the origin answers 304. Then latency: the relay against curl
// straight to the origin, request by request in turns.
//
// Usage (as root): relay_system_bench --out DIR [--requests N] [--logs DIR]
// Writes DIR/system.md, DIR/bytes.dat and DIR/latency.dat, and with --logs
// the three daemons' output (serving.out, holder.out, newcomer.out).
// Progress goes to standard error; the debug lines of the formats it builds
// go to standard output and VESKCore.log, so run it from a scratch directory.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "link/session_crypto.h"
#include "page_corpus.h"
#include "report.h"
#include "support/relay_testbed.h"
#include "support/temp_dir.h"
#include "sync/response_frame.h"
#include "upstream/payload_indexer.h"

namespace kvon::bench {

namespace {

using test::CommandResult;
using test::RelayTestBed;
using test::runCommand;
using test::shellQuote;

constexpr const char* kPageType = "text/html; charset=utf-8";
constexpr size_t kFramePrefix = 4;
constexpr size_t kFrameOverhead = kFramePrefix + SessionCrypto::kSealOverhead;
constexpr int kHolder = 0;    // requesting node that holds the old page
constexpr int kNewcomer = 1;  // requesting node that holds nothing
constexpr int kWarmUp = 5;

struct PageSize {
    std::string name;
    std::string slug;
    size_t bytes;
};

const std::vector<PageSize> kPages = {
    {"10 KB", "10k", 10 * 1024}, {"100 KB", "100k", 100 * 1024}, {"1 MB", "1m", 1024 * 1024}};

void progress(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
}

// Failures unwind to run()'s caller, so that the test bed's destructor
// stops the daemons and removes the namespaces.
[[noreturn]] void fail(const std::string& text) {
    throw std::runtime_error(text);
}

// Ctrl+C reaches the whole process group: the curl in hand and the daemons
// stop at once, and this program stops at its next measurement.
volatile std::sig_atomic_t interrupted = 0;
void onSignal(int) {
    interrupted = 1;
}
void stopIfInterrupted() {
    if (interrupted) fail("interrupted");
}

// The number that ends the text right before `suffix` in the last line
// holding `marker`; nothing when no line holds it.
std::optional<size_t> lastNumberBefore(const std::string& log, std::string_view marker,
                                       std::string_view suffix, std::string* line = nullptr) {
    const size_t at = log.rfind(marker);
    if (at == std::string::npos) return std::nullopt;
    const size_t end = log.find('\n', at);
    const std::string text = log.substr(at, end == std::string::npos ? end : end - at);
    const size_t stop = text.find(suffix);
    if (stop == std::string::npos) return std::nullopt;
    size_t start = stop;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1]))) --start;
    if (start == stop) return std::nullopt;
    if (line) *line = text;
    return std::stoull(text.substr(start, stop - start));
}

size_t countOf(const std::string& text, std::string_view marker) {
    size_t count = 0;
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1))
        ++count;
    return count;
}

struct Reply {
    std::string kind;
    size_t bytes = 0;
};

constexpr std::string_view kReplyMarker = "Reply for StateID=";

// Fetches path through requester i and reads the serving node's line for
// the one reply that fetch caused.
Reply fetchAndMeasure(RelayTestBed& bed, int i, const std::string& path, std::string* body) {
    const size_t before = countOf(bed.serving()->output(), kReplyMarker);
    test::FetchResult fetched = bed.fetch(i, path);
    stopIfInterrupted();
    if (fetched.status != 200) progress(fmt::format("  {} answered {}", path, fetched.status));
    if (body) *body = std::move(fetched.body);
    const std::string log = bed.serving()->output();
    if (countOf(log, kReplyMarker) != before + 1) fail("no single reply line for " + path);
    std::string line;
    Reply reply;
    reply.bytes = lastNumberBefore(log, kReplyMarker, " bytes on the wire", &line).value_or(0);
    const size_t colon = line.find(": ");
    reply.kind = line.substr(colon + 2, line.find(',', colon) - colon - 2);
    return reply;
}

// What the link's formats make of turning oldPage into newPage: the full
// reply, and the smallest reply they have for the change (a no-change
// notice when nothing changed, else the smaller of the full reply and an
// incremental one carrying exactly the changed lines).
struct FormatSizes {
    size_t changedItems = 0;
    size_t fullReply = 0;
    size_t floor = 0;
};

FormatSizes formatSizes(const std::string& oldPage, const std::string& newPage) {
    ItemMap changes =
        PayloadIndexer::diff(PayloadIndexer::index(oldPage), PayloadIndexer::index(newPage));
    FormatSizes sizes;
    sizes.changedItems = changes.size();
    sizes.fullReply =
        kFrameOverhead + makeFullFrame(ResponseDelta(0, 200, kPageType, newPage)).size();
    if (changes.empty()) {
        sizes.floor = kFrameOverhead + makeNoChangeFrame({}).size();
        return sizes;
    }
    const size_t incremental =
        kFrameOverhead +
        makeIncrementalFrame(IncrementalDelta(0, 1, 2, 200, kPageType, std::move(changes))).size();
    sizes.floor = std::min(sizes.fullReply, incremental);
    return sizes;
}

size_t outputBytes(const std::string& command) {
    CommandResult r = runCommand(command + " | wc -c");
    if (r.status != 0) fail("failed: " + command);
    return std::stoull(r.output);
}

size_t fileBytes(const std::string& command, const std::string& output) {
    CommandResult r = runCommand(command + " 2>&1");
    if (r.status != 0) fail("failed: " + command + ": " + r.output);
    return static_cast<size_t>(std::filesystem::file_size(output));
}

void measureTools(const test::TempDir& scratch, const std::string& oldPage,
                  const std::string& newPage, EditResult& result) {
    const std::string oldFile = scratch.file("old.html"), newFile = scratch.file("new.html");
    test::writeFile(oldFile, oldPage);
    test::writeFile(newFile, newPage);
    result.gzip = outputBytes("gzip -9 -c < " + newFile);
    result.brotli = outputBytes("brotli -q 11 -c < " + newFile);
    const std::string zst = scratch.file("patch.zst"), vcdiff = scratch.file("patch.vcdiff");
    result.zstdPatch = fileBytes(
        fmt::format("zstd -q -f -19 --patch-from={} {} -o {}", oldFile, newFile, zst), zst);
    result.xdelta =
        fileBytes(fmt::format("xdelta3 -f -9 -e -s {} {} {}", oldFile, newFile, vcdiff), vcdiff);
}

// A conditional GET from the holder's namespace for a page the origin has
// not changed since: request and response headers as curl counts them.
size_t notModifiedExchange(const RelayTestBed& bed, const std::string& path) {
    const std::string url = fmt::format("http://{}{}", RelayTestBed::kOriginHost, path);
    CommandResult head = bed.inRequester(kHolder, "curl -s -I " + shellQuote(url));
    std::string lastModified;
    std::istringstream lines(head.output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Last-Modified: ", 0) == 0) lastModified = line.substr(15);
    if (!lastModified.empty() && lastModified.back() == '\r') lastModified.pop_back();
    if (lastModified.empty()) fail("origin sent no Last-Modified for " + path);
    CommandResult r = bed.inRequester(
        kHolder,
        fmt::format("curl -s -o /dev/null -w '%{{http_code}} %{{size_request}} %{{size_header}}' "
                    "-H {} {}",
                    shellQuote("If-Modified-Since: " + lastModified), shellQuote(url)));
    int status = 0;
    size_t request = 0, response = 0;
    if (std::sscanf(r.output.c_str(), "%d %zu %zu", &status, &request, &response) != 3 ||
        status != 304)
        fail("conditional GET not answered 304: " + r.output);
    return request + response;
}

EditResult measureEdit(RelayTestBed& bed, const test::TempDir& scratch, const PageSize& page,
                       const std::string& oldPage, const Edit& edit) {
    stopIfInterrupted();
    const std::string path = fmt::format("/{}/{}.html", page.slug, edit.slug);
    EditResult result;
    result.page = page.name;
    result.edit = edit.name;
    result.oldBytes = oldPage.size();

    bed.setPage(path, oldPage);
    std::string body;
    fetchAndMeasure(bed, kHolder, path, &body);
    if (body != oldPage) fail("the holder did not get the old page " + path);

    const std::string newPage = edit.apply(oldPage);
    result.newBytes = newPage.size();
    bed.setPage(path, newPage);
    const Reply reply = fetchAndMeasure(bed, kHolder, path, &body);
    result.kind = reply.kind;
    result.reply = reply.bytes;
    result.bodyMatched = body == newPage;
    result.requestFrame = kFrameOverhead + lastNumberBefore(bed.requester(kHolder)->output(),
                                                            "Sending delta", " bytes, encrypted")
                                               .value_or(0);
    result.exchange = 2 * SessionCrypto::kHandshakeSize + result.requestFrame + result.reply;
    result.fullReply = fetchAndMeasure(bed, kNewcomer, path, nullptr).bytes;
    const FormatSizes sizes = formatSizes(oldPage, newPage);
    result.changedItems = sizes.changedItems;
    result.floor = sizes.floor;
    // The floor is only right if this program frames replies as the link does.
    if (result.fullReply != sizes.fullReply)
        fail(fmt::format("full reply of {} is {} bytes, the formats make it {}", path,
                         result.fullReply, sizes.fullReply));
    measureTools(scratch, oldPage, newPage, result);
    if (newPage == oldPage) result.notModified = notModifiedExchange(bed, path);
    progress(fmt::format("  {:>6} {:<30} relay {:>9} ({}), full {:>9}", page.name, edit.name,
                         result.reply, result.kind, result.fullReply));
    return result;
}

LatencyStats statsOf(std::vector<double> seconds, size_t failures) {
    LatencyStats stats;
    stats.samples = seconds.size();
    stats.failures = failures;
    if (seconds.empty()) return stats;
    std::sort(seconds.begin(), seconds.end());
    const size_t n = seconds.size();
    stats.median = n % 2 ? seconds[n / 2] : (seconds[n / 2 - 1] + seconds[n / 2]) / 2;
    stats.p95 = seconds[(95 * n + 99) / 100 - 1];  // nearest rank
    return stats;
}

// Requests in turns, all from one shell in the holder's namespace: through
// the relay's socket, straight to the origin, and from the serving node's
// namespace to the origin (the fetch the serving node makes per request).
LatencyResult measureLatency(RelayTestBed& bed, const PageSize& page, size_t requests) {
    const std::string path = fmt::format("/{}/unchanged.html", page.slug);
    const std::string url = fmt::format("http://{}{}", RelayTestBed::kOriginHost, path);
    const std::string curl = "curl -s -o /dev/null --max-time 40 -w";
    const std::string script = fmt::format(
        "for i in $(seq {count}); do "
        "{curl} \"relay %{{http_code}} %{{time_total}}\\n\" --unix-socket {socket} {url}; "
        "{curl} \"direct %{{http_code}} %{{time_total}}\\n\" {url}; "
        "ip netns exec {serving} {curl} \"upstream %{{http_code}} %{{time_total}}\\n\" {url}; "
        "done",
        fmt::arg("count", requests + kWarmUp), fmt::arg("curl", curl),
        fmt::arg("socket", shellQuote(bed.requester(kHolder)->socketPath())),
        fmt::arg("url", shellQuote(url)), fmt::arg("serving", bed.servingNamespace()));
    stopIfInterrupted();
    CommandResult r = bed.inRequester(kHolder, script);
    stopIfInterrupted();

    std::map<std::string, std::vector<double>> seconds;
    std::map<std::string, size_t> failures, seen;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        char series[16] = {};
        int status = 0;
        double time = 0;
        if (std::sscanf(line.c_str(), "%15s %d %lf", series, &status, &time) != 3) continue;
        if (++seen[series] <= static_cast<size_t>(kWarmUp)) continue;
        if (status == 200)
            seconds[series].push_back(time);
        else
            ++failures[series];
    }
    LatencyResult result;
    result.page = page.name;
    result.bytes = test::readFile(bed.pageFile(path)).size();
    result.relay = statsOf(seconds["relay"], failures["relay"]);
    result.direct = statsOf(seconds["direct"], failures["direct"]);
    result.upstream = statsOf(seconds["upstream"], failures["upstream"]);
    if (result.relay.samples + result.relay.failures != requests)
        fail("latency series incomplete: " + r.output.substr(0, 400));
    progress(fmt::format("  {:>6} relay median {:.2f} ms, direct median {:.2f} ms", page.name,
                         result.relay.median * 1000, result.direct.median * 1000));
    return result;
}

// The 1, 5 and 15 minute load averages: latency is only as good as the
// machine was quiet.
std::string loadAverages() {
    std::string text = test::readFile("/proc/loadavg");
    size_t end = 0;
    for (int field = 0; field < 3 && end != std::string::npos; ++field)
        end = text.find(' ', end + (field ? 1 : 0));
    return text.substr(0, end);
}

struct Options {
    std::string out;
    std::string logs;  // where to keep the daemons' output, if anywhere
    size_t requests = 200;
};

Options parse(int argc, char** argv) {
    Options options;
    if (argc % 2 == 0) fail("every option takes a value");
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--out")
            options.out = argv[i + 1];
        else if (flag == "--requests")
            options.requests = std::stoul(argv[i + 1]);
        else if (flag == "--logs")
            options.logs = argv[i + 1];
        else
            fail("unknown option " + flag);
    }
    if (options.out.empty())
        fail("usage: relay_system_bench --out DIR [--requests N] [--logs DIR]");
    return options;
}

}  // namespace

int run(int argc, char** argv) {
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    const Options options = parse(argc, argv);
    if (::geteuid() != 0) fail("needs root (network and mount namespaces)");
    const auto started = std::chrono::steady_clock::now();

    RelayTestBed bed(2);
    if (!bed.ready()) fail("test bed not ready");
    if (!bed.startServing().running() || !bed.startRequester(kHolder).running() ||
        !bed.startRequester(kNewcomer).running())
        fail("a daemon did not start");
    test::TempDir scratch;

    SystemReport report;
    report.requests = options.requests;
    report.loadBefore = loadAverages();
    progress("Reply sizes:");
    uint32_t seed = 1;
    for (const PageSize& page : kPages) {
        const std::string oldPage = makePage(page.bytes, seed++);
        for (const Edit& edit : pageEdits())
            report.edits.push_back(measureEdit(bed, scratch, page, oldPage, edit));
    }
    progress("Latency:");
    for (const PageSize& page : kPages)
        if (page.slug != "100k")
            report.latency.push_back(measureLatency(bed, page, options.requests));

    report.loadAfter = loadAverages();
    if (!options.logs.empty()) {
        test::writeFile(options.logs + "/serving.out", bed.serving()->output());
        test::writeFile(options.logs + "/holder.out", bed.requester(kHolder)->output());
        test::writeFile(options.logs + "/newcomer.out", bed.requester(kNewcomer)->output());
    }
    report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!writeSystemReport(report, options.out)) fail("cannot write into " + options.out);
    progress(fmt::format("Done in {:.0f} s.", report.seconds));
    return 0;
}

}  // namespace kvon::bench

int main(int argc, char** argv) {
    try {
        return kvon::bench::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "relay_system_bench: %s\n", e.what());
        return 1;
    }
}
