// How the shell reads a page's invoke() message, without a display.
#include <gtest/gtest.h>

#include <string>

#include "shell/shell.hpp"

namespace {

TEST(ShellMessages, ReadsCommandAndArguments) {
    // The number is 2^64-1, the largest std::uint64_t; read as a double it would round to 2^64, so
    // the equality below shows that it stayed an integer.
    auto message = shell::read_invoke_message(R"({"cmd":"plugin:app|version","args":{"n":18446744073709551615}})");
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(message->command, "plugin:app|version");
    EXPECT_EQ(message->args["n"].get<std::uint64_t>(), 18446744073709551615ull);
    // Without args the message is still valid and reads as an empty object, not as null.
    auto bare = shell::read_invoke_message(R"({"cmd":"x"})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->args, nlohmann::json::object());
}

TEST(ShellMessages, HostileMessagesAnswerTheReadingError) {
    // Well-formed JSON nested 200000 arrays deep, so its depth is the ground for refusal. The
    // other texts have a repeated key, a command that is no string, an array at the top and an
    // object cut short.
    std::string deep_emit = R"({"cmd":"plugin:event|emit","args":{"event":"x","payload":)" +
                            std::string(200000, '[') + std::string(200000, ']') + "}}";
    for (std::string text : {deep_emit, std::string(R"({"cmd":"a","cmd":"b"})"), std::string(R"({"cmd":1})"),
                             std::string("[]"), std::string("{")}) {
        auto message = shell::read_invoke_message(text);
        ASSERT_FALSE(message) << text.substr(0, 80);
        EXPECT_EQ(message.error(), "invalid invoke message");
    }
}

// The envelope's text stays as it always was; a record inside it keeps its
// keys' order, and a plain object its sorted one.
TEST(ShellMessages, AnswerTextKeepsTheOrderOfTheValue) {
    nlohmann::ordered_json record{{"slot_id", 1}, {"label", "T"}, {"driver_path", "/d"}};
    nlohmann::json plain{{"zeta", 1}, {"alpha", nlohmann::json{{"b", 2}, {"a", 1}}}};
    struct Case {
        util::Result<nlohmann::ordered_json> answer;
        std::string text;
    } cases[] = {
        {record, R"({"ok":true,"value":{"slot_id":1,"label":"T","driver_path":"/d"}})"},
        {nlohmann::ordered_json::array({record}), R"({"ok":true,"value":[{"slot_id":1,"label":"T","driver_path":"/d"}]})"},
        {plain, R"({"ok":true,"value":{"alpha":{"a":1,"b":2},"zeta":1}})"},
        {nullptr, R"({"ok":true,"value":null})"},
        {util::fail("Token 'T' not found"), R"({"error":"Token 'T' not found","ok":false})"},
        {std::string("a\xff" "b"), "{\"ok\":true,\"value\":\"a\xef\xbf\xbd" "b\"}"},
    };
    // In the last case 0xff is not valid UTF-8 and is answered as U+FFFD, the bytes ef bf bd. Its
    // literal is split before the b, which would otherwise be read as another hex digit of the
    // escape.
    for (const auto& c : cases) EXPECT_EQ(shell::answer_text(c.answer), c.text);
}

}  // namespace
