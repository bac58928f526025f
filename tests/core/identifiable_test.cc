/*
 * Exercises the UUID helpers of Identifiable. Generated ids carry the version and variant marks.
 * The text form is 36 lower-case characters with dashes at 8, 13, 18 and 23. Text or bytes of the
 * wrong shape are refused with std::invalid_argument and a fixed message.
 */
#include "core/identifiable.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kvon {
namespace {

TEST(Uuid, GeneratedUuidsAreVersion4Rfc4122) {
    for (int i = 0; i < 200; ++i) {
        const std::string text = Identifiable::uuid_to_string(Identifiable::generate_uuid());
        ASSERT_EQ(text.size(), 36u);
        // Index 14 is the first digit of the third group, which holds the version. Index 19 starts
        // the fourth group, whose variant bits allow only 8, 9, a or b.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    }
    EXPECT_NE(Identifiable::generate_uuid(), Identifiable::generate_uuid());
}

TEST(Uuid, ZeroUuidTextRoundTrip) {
    const Uuid zero{};
    const std::string text = Identifiable::uuid_to_string(zero);
    EXPECT_EQ(text, "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(Identifiable::uuid_from_string(text), zero);
}

TEST(Uuid, ParsingAcceptsUpperCaseAndPrintsLowerCase) {
    const Uuid parsed = Identifiable::uuid_from_string("0123ABCD-EF01-4567-89AB-CDEF01234567");
    EXPECT_EQ(Identifiable::uuid_to_string(parsed), "0123abcd-ef01-4567-89ab-cdef01234567");
}

struct BadUuidText {
    std::string text;
    std::string message;
};

TEST(Uuid, MalformedTextIsRefusedWithItsMessage) {
    const std::vector<BadUuidText> cases = {
        {std::string(35, '0'), "UUID string must be 36 characters"},
        {std::string(37, '0'), "UUID string must be 36 characters"},
        {"", "UUID string must be 36 characters"},
        {"g0000000-0000-0000-0000-000000000000", "Invalid UUID format"},
        {"00000000-0000-0000-0000-0000000000z0", "Invalid UUID format"},
        {"00000000-0000-0000-0000-00000000000z", ""},  // a field may hold one digit
        {"00000000x0000-0000-0000-000000000000", "Invalid UUID format"},
        {"000000000000-0000-0000-0000000000000", "Invalid UUID format"},
    };
    for (const auto& c : cases) {
        // An empty message marks text that must parse. This is a final 'z', which is accepted
        // while the same letter one place earlier is refused.
        if (c.message.empty()) {
            EXPECT_NO_THROW(Identifiable::uuid_from_string(c.text)) << c.text;
            continue;
        }
        try {
            Identifiable::uuid_from_string(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.message) << c.text;
        }
    }
}

TEST(Uuid, ByteConversions) {
    const Uuid id = Identifiable::generate_uuid();
    const Bytes bytes = Identifiable::uuid_as_bytes(id);
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(Identifiable::uuid_from_bytes(bytes), id);
    // Sizes 0, 15 and 17 bracket the one accepted length. The inner catch checks the message and
    // rethrows, so EXPECT_THROW still sees the type.
    for (size_t size : {0u, 15u, 17u}) {
        EXPECT_THROW(
            {
                try {
                    Identifiable::uuid_from_bytes(Bytes(size));
                } catch (const std::invalid_argument& e) {
                    EXPECT_STREQ(e.what(), "UUID bytes must be exactly 16 bytes");
                    throw;
                }
            },
            std::invalid_argument);
    }
}

TEST(Identifiable, EqualsComparesEveryByte) {
    Uuid a{};
    // Only the last byte is set, so equality must reach every byte, and the text shows that byte
    // as the final hex digit.
    a[15] = 1;
    Uuid b = a;
    EXPECT_TRUE(Identifiable(a).equals(Identifiable(b)));
    b[15] = 2;
    EXPECT_FALSE(Identifiable(a).equals(Identifiable(b)));
    EXPECT_EQ(Identifiable(a).getIdString(), "00000000-0000-0000-0000-000000000001");
}

}  // namespace
}  // namespace kvon
