// How the shell reads a page's invoke() message, without a display.
#include <gtest/gtest.h>

#include <string>

#include "shell/shell.hpp"

namespace {

TEST(ShellMessages, ReadsCommandAndArguments) {
    auto message = shell::read_invoke_message(R"({"cmd":"plugin:app|version","args":{"n":18446744073709551615}})");
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(message->command, "plugin:app|version");
    EXPECT_EQ(message->args["n"].get<std::uint64_t>(), 18446744073709551615ull);
    auto bare = shell::read_invoke_message(R"({"cmd":"x"})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->args, nlohmann::json::object());
}

TEST(ShellMessages, HostileMessagesAnswerTheReadingError) {
    std::string deep_emit = R"({"cmd":"plugin:event|emit","args":{"event":"x","payload":)" +
                            std::string(200000, '[') + std::string(200000, ']') + "}}";
    for (std::string text : {deep_emit, std::string(R"({"cmd":"a","cmd":"b"})"), std::string(R"({"cmd":1})"),
                             std::string("[]"), std::string("{")}) {
        auto message = shell::read_invoke_message(text);
        ASSERT_FALSE(message) << text.substr(0, 80);
        EXPECT_EQ(message.error(), "invalid invoke message");
    }
}

}  // namespace
