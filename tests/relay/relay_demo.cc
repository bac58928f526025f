// A two-node demonstration: a serving node with an origin and a resolver, a
// requesting node, and a page that changes between requests. For every
// request it prints the reply the serving node chose, the body size and the
// bytes that crossed the link, then tears the test bed down.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "relay_fixture.h"

using kvon::test::numberedPage;
using kvon::test::RelayTestBed;
using kvon::test::sentReplies;

int main() {
    RelayTestBed bed(1);
    if (!bed.ready()) {
        fmt::print(stderr, "could not set up the test bed (run as root)\n");
        return 1;
    }
    bed.startServing();
    bed.startRequester(0);

    std::string page = numberedPage(1700);  // about 100 KB
    struct Step {
        const char* what;
        std::string page;
    };
    std::vector<Step> steps;
    steps.push_back({"first request", page});
    steps.push_back({"unchanged", page});
    page.replace(page.find("line 42 "), 8, "LINE 42 ");
    steps.push_back({"one line changed", page});
    for (int i = 0; i < 17; ++i) page.replace(page.find("line " + std::to_string(i * 100 + 7) + " "), 4, "LINE");
    steps.push_back({"1% of lines changed", page});
    steps.push_back({"unchanged", page});
    steps.push_back({"one line appended", page + "<p>appended\n"});
    steps.push_back({"a line inserted at the top", "<p>new top\n" + page});

    fmt::print("{:<28} {:>7} {:>12} {:>10} {:>8}\n", "request", "status", "reply", "body", "link");
    bool allExact = true;
    for (const Step& step : steps) {
        bed.setPage("/page.html", step.page);
        const auto result = bed.fetch(0, "/page.html");
        const auto replies = sentReplies(bed.serving()->output());
        const bool exact = result.body == step.page;
        allExact = allExact && exact;
        fmt::print("{:<28} {:>7} {:>12} {:>10} {:>8}{}\n", step.what, result.status,
                   replies.empty() ? "?" : replies.back().kind, result.body.size(),
                   replies.empty() ? 0 : replies.back().wireBytes, exact ? "" : "  BODY DIFFERS");
    }
    fmt::print("\nbody sizes in bytes; link: the reply frame on the wire (prefix, nonce, tag, "
               "type byte, body)\n");
    return allExact ? 0 : 1;
}
