// A serving node, requesting nodes and an origin on a test bed, with the
// checks every relay scenario makes: the client's body equals the origin's
// file byte for byte, and the serving node says which reply it sent.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/relay_testbed.h"

namespace kvon::test {

struct SentReply {
    std::string kind;  // Full, Incremental or NoChange
    size_t wireBytes = 0;
};

// The replies a serving node's output reports, in order.
inline std::vector<SentReply> sentReplies(const std::string& output) {
    static const std::regex line(R"(Reply for StateID=\d+: (\w+), (\d+) bytes on the wire)");
    std::vector<SentReply> replies;
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
        replies.push_back({(*it)[1], std::stoul((*it)[2])});
    return replies;
}

// Lines of text, each ending in LF, numbered so that edits are easy to see.
inline std::string numberedPage(size_t lines, size_t width = 60) {
    std::string page;
    for (size_t i = 0; i < lines; ++i) {
        std::string line = "<p>line " + std::to_string(i) + " ";
        line.resize(width, 'x');
        page += line + "\n";
    }
    return page;
}

class RelayTest : public testing::Test {
protected:
    explicit RelayTest(int requesters = 1) : bed(requesters) {}

    void SetUp() override {
        ASSERT_TRUE(bed.ready());
        bed.startServing();
        bed.startRequester(0);
    }

    // Serves contents at path, fetches it through requester i and checks the
    // body; returns the serving node's reply for it.
    SentReply fetchExpecting(const std::string& contents, int requester = 0,
                             const std::string& path = "/page.html") {
        bed.setPage(path, contents);
        const size_t before = sentReplies(bed.serving()->output()).size();
        const FetchResult result = bed.fetch(requester, path);
        EXPECT_EQ(result.status, 200);
        EXPECT_TRUE(result.body == contents)
            << "body differs from the origin's: got " << result.body.size() << " bytes, expected "
            << contents.size();
        const std::vector<SentReply> replies = sentReplies(bed.serving()->output());
        EXPECT_EQ(replies.size(), before + 1) << "the serving node sent no reply";
        return replies.size() > before ? replies.back() : SentReply{};
    }

    RelayTestBed bed;
};

}  // namespace kvon::test
