// The bridge's pieces without a socket: the shared state and its tags, the
// summary's JSON, the frame-header guard and its read budget, the connection
// slots, the Origin check and the routing tests.
#include <cmath>

#include <gtest/gtest.h>

#include "ws_flows/dispatch.hpp"
#include "ws_flows/state.hpp"
#include "ws_server/frame_guard.hpp"
#include "ws_server/server.hpp"
#include "ws_server/slots.hpp"

namespace {

using namespace ws_server;

// The state is held through a ticket: try_enter() gives one only while nobody else holds the
// state, and the hold ends with the ticket.
TEST(WsStateTest, OneHolderAtATimeAndIdsStrictlyIncrease) {
    WsState state;
    auto first = state.try_enter();
    ASSERT_TRUE(first);
    EXPECT_FALSE(state.try_enter());      // busy
    state.clear_pending(first->id() + 1);  // not the holder: nothing happens
    EXPECT_TRUE(state.busy());
    RequestId last = first->id();
    {
        // After the move the old ticket is empty, so only the end of this inner scope frees the
        // state, although `first` itself lives on.
        BusyTicket moved = std::move(*first);  // the hold moves, it is not ended
        EXPECT_FALSE(*first);
        EXPECT_TRUE(state.busy());
    }
    EXPECT_FALSE(state.busy());
    // Each ticket ends with its round, which lets the next round enter. The ids must still grow
    // when the clock has not moved between two rounds.
    for (int i = 0; i < 1000; ++i) {  // many within one millisecond
        auto ticket = state.try_enter();
        ASSERT_TRUE(ticket);
        EXPECT_GT(ticket->id(), last);
        last = ticket->id();
    }
    EXPECT_FALSE(state.busy());
}

// Asking with another request's id gives nothing and leaves the context in place; taking it with
// the right id removes it, so a second take finds nothing.
TEST(WsStateTest, ContextBelongsToItsRequest) {
    WsState state;
    state.set_context(5, TypedContext{"t", "d", std::nullopt});
    EXPECT_FALSE(state.take_context(4));
    EXPECT_TRUE(state.take_context(5));
    EXPECT_FALSE(state.take_context(5));
}

TEST(WsRequestInfoTest, EveryKeyInDeclaredOrderAbsentAsNull) {
    WsRequestInfo info;
    info.id = "1700000000000";
    info.req_type = "simple";
    info.data_preview = "x";
    // Compared as text because the order of the keys is part of what is tested. The flag has no
    // absent state and is written as false, not null.
    EXPECT_EQ(to_json_text(info),
              "{\"id\":\"1700000000000\",\"req_type\":\"simple\",\"description\":null,\"data_preview\":\"x\","
              "\"has_recipient_cert\":false,\"origin\":null,\"reg_id\":null,\"org_reg_id\":null,"
              "\"public_key_path\":null,\"upload_path\":null,\"type_id\":null,\"pdf_files\":null,\"stamp\":null,"
              "\"sign_box_w\":null,\"sign_box_h\":null}");
    info.pdf_files = std::vector<std::string>{"a.pdf", "b\".pdf"};
    info.sign_box_w = 0.25;
    // JSON has no form for NaN, so it must come out as null and not break the text.
    info.sign_box_h = std::nan("");
    std::string text = to_json_text(info);
    EXPECT_NE(text.find("\"pdf_files\":[\"a.pdf\",\"b\\\".pdf\"]"), std::string::npos);
    // The closing brace in the pattern also checks that this key is the last.
    EXPECT_NE(text.find("\"sign_box_w\":0.25,\"sign_box_h\":null}"), std::string::npos);
}

TEST(WsEventsTest, EveryRequestEventNamesItsRequest) {
    // Records each event's name and payload in order, so the whole sequence can be compared at
    // once.
    struct Ui : BridgeUi {
        std::vector<std::pair<std::string, std::string>> seen;
        bool show_popup() override { return true; }
        void notify(const std::string&, const std::string&) override {}
        util::Status emit(const std::string& e, const std::string& p) override {
            seen.emplace_back(e, p);
            return {};
        }
    } ui;
    // The numeric id 7 must appear as the string "7" in each payload, as in the request summary.
    // Unlike the summary, these payloads have their keys in alphabetical order.
    emit_ws_result(ui, 7, false, "timeout");
    emit_upload_progress(ui, 7, 1, "a\".pdf", 50, "sign", 3);
    emit_saved_dir(ui, 7, "/home/u/Desktop/tender");
    emit_pades_ready(ui, 7);
    using Seen = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(ui.seen, (Seen{
                           {"ws-result", "{\"detail\":\"timeout\",\"id\":\"7\",\"ok\":false}"},
                           {"ws-upload-progress",
                            "{\"id\":\"7\",\"index\":1,\"name\":\"a\\\".pdf\",\"percent\":50,\"phase\":\"sign\",\"total\":3}"},
                           {"ws-saved-dir", "{\"id\":\"7\",\"path\":\"/home/u/Desktop/tender\"}"},
                           {"ws-pades-ready", "{\"id\":\"7\"}"},
                       }));
}

// Client frame headers (masked): FIN+opcode, length forms.
std::string header(std::uint8_t first, std::uint64_t length) {
    std::string h(1, static_cast<char>(first));
    // The shortest form that fits is used, with the top bit of the second byte marking a masked
    // frame. A length of 60 gives the single byte BC; 300 gives FE 01 2C; 16 MiB gives FF and then
    // the eight bytes 00 00 00 00 01 00 00 00, highest first.
    if (length < 126) {
        h += static_cast<char>(0x80 | length);
    } else if (length <= 0xFFFF) {
        h += static_cast<char>(0x80 | 126);
        h += static_cast<char>(length >> 8);
        h += static_cast<char>(length & 0xFF);
    } else {
        h += static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i) h += static_cast<char>((length >> (8 * i)) & 0xFF);
    }
    // The mask is four zero bytes. Masking is an XOR, so payload bytes can be fed as they are.
    return h + std::string(4, '\0');
}

// Stops at the first refused byte, so false means that the scanner refused somewhere within
// `bytes`.
bool feed(FrameScanner& scanner, const std::string& bytes) {
    // Byte by byte: headers split across reads are the hard case.
    for (char c : bytes) {
        auto b = static_cast<std::uint8_t>(c);
        if (!scanner.feed(&b, 1)) return false;
    }
    return true;
}

TEST(FrameScannerTest, RefusesFromTheHeader) {
    const std::uint64_t MiB = 1 << 20;
    struct Case {
        const char* what;
        std::vector<std::string> frames;  // headers, payload skipped by length
        bool accepted;
    } cases[] = {
        {"frame at 16 MiB", {header(0x81, 16 * MiB)}, true},
        {"frame above 16 MiB", {header(0x81, 16 * MiB + 1)}, false},
        {"length of 2^63", {header(0x81, std::uint64_t{1} << 63)}, false},
        {"four fragments of 16 MiB", {header(0x01, 16 * MiB), header(0x00, 16 * MiB), header(0x00, 16 * MiB),
                                      header(0x80, 16 * MiB)}, true},
        {"a fifth fragment", {header(0x01, 16 * MiB), header(0x00, 16 * MiB), header(0x00, 16 * MiB),
                              header(0x00, 16 * MiB), header(0x80, 1)}, false},
        {"a new message starts the count again", {header(0x81, 16 * MiB), header(0x81, 16 * MiB), header(0x81, 16 * MiB),
                                                  header(0x81, 16 * MiB), header(0x81, 16 * MiB)}, true},
        {"ping inside a fragmented message", {header(0x01, 10), header(0x89, 5), header(0x80, 10)}, true},
    };
    for (const auto& c : cases) {
        // The limits are 16 MiB for a frame and 64 MiB for a whole message. Four fragments of 16
        // MiB fill a message exactly, so a fifth is refused even with one byte. Each case has a
        // fresh scanner, so no count carries over.
        FrameScanner scanner(16 * MiB, 64 * MiB);
        bool ok = true;
        for (const auto& f : c.frames) {
            std::uint64_t length = 0;
            // The length is read back from the header just built, dropping the mask bit first. For
            // FE 01 2C this gives 126, then 1 * 256 + 44 = 300.
            std::uint8_t len7 = static_cast<std::uint8_t>(f[1]) & 0x7F;
            if (len7 < 126) length = len7;
            else if (len7 == 126) length = (std::uint64_t(std::uint8_t(f[2])) << 8) | std::uint8_t(f[3]);
            else for (int i = 2; i < 10; ++i) length = (length << 8) | std::uint8_t(f[i]);
            // The result is kept in `ok` as well as tested: a refusal ends the case before any
            // payload is fed. The length of 2^63 must stop here, since the loop below would
            // practically never finish it.
            if (!(ok = feed(scanner, f))) break;
            // Skip the payload in one go.
            std::string payload(static_cast<std::size_t>(std::min<std::uint64_t>(length, 1)), 'p');
            for (std::uint64_t left = length; left > 0;) {
                // The payload goes in by pieces of at most 1 MiB, so a 16 MiB frame takes 16 calls
                // and never needs a buffer of its full size.
                std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20)), 'p');
                if (!(ok = scanner.feed(chunk.data(), chunk.size()))) break;
                left -= chunk.size();
            }
            if (!ok) break;
        }
        EXPECT_EQ(ok, c.accepted) << c.what;
    }
}

// A message takes its bytes from the shared budget at its first frame: a
// single frame its length, a fragmented message the most it may grow to until
// its last frame; they are given back when it is answered or the connection ends.
TEST(FrameScannerTest, ReadBudgetIsTakenPerMessageAndGivenBack) {
    auto budget = std::make_shared<ReadBudget>(100);
    // Each call stands for a new connection: limits of 60 for a frame and 80 for a message, with
    // the budget of 100 shared by all of them.
    auto scanner = [&] { return std::make_unique<FrameScanner>(60, 80, budget); };
    auto single = scanner();
    EXPECT_TRUE(feed(*single, header(0x81, 30)));  // taken before its payload arrives
    EXPECT_EQ(budget->used(), 30u);

    auto refused = scanner();
    EXPECT_FALSE(feed(*refused, header(0x01, 10)));  // might grow to 80: 110 would pass the budget
    EXPECT_TRUE(refused->refused());
    // Names the budget as the reason: the frame's 10 bytes are well within the scanner's own
    // limits. The refused message must leave the used amount as it was.
    EXPECT_TRUE(refused->over_budget());
    EXPECT_EQ(budget->used(), 30u);

    // Brings the used amount from 30 to 0, which makes room for the 80 that the fragmented message
    // takes next.
    single->release(30);  // its message answered
    auto fragmented = scanner();
    // The payload is fed too, or the scanner would read the next header as the rest of this frame.
    EXPECT_TRUE(feed(*fragmented, header(0x01, 10) + std::string(10, 'p')));
    EXPECT_TRUE(feed(*fragmented, header(0x89, 5) + std::string(5, 'p')));  // a ping takes nothing
    EXPECT_EQ(budget->used(), 80u);
    // The message is 10 + 20 = 30 bytes long, so 50 of the 80 taken are given back without waiting
    // for the answer.
    EXPECT_TRUE(feed(*fragmented, header(0x80, 20)));  // the last frame: it came to 30
    EXPECT_EQ(budget->used(), 30u);

    auto other = scanner();
    // Now 30 + 60 = 90 are used, so the 11 bytes of the next message would make 101 and are
    // refused.
    EXPECT_TRUE(feed(*other, header(0x82, 60)));  // binary messages count too
    EXPECT_FALSE(feed(*scanner(), header(0x81, 11)));
    // Its 30 go back and the 60 of `other` remain.
    fragmented.reset();  // a connection that ends gives back what it holds
    EXPECT_EQ(budget->used(), 60u);
}

TEST(ConnectionSlotsTest, TheOldestHandshakeAndTheOldestIdleConnectionMakeRoom) {
    auto slots = std::make_shared<ConnectionSlots>(2, 2);
    std::vector<int> hung;
    // The callback is what the slots call to hang up on a connection; here it notes the number, so
    // `hung` lists the victims in order.
    auto enter = [&](int n) { return slots->enter([&hung, n] { hung.push_back(n); }); };
    auto t1 = enter(1);
    auto t2 = enter(2);
    auto t3 = enter(3);  // handshakes full: 1 goes
    EXPECT_EQ(hung, std::vector<int>{1});
    EXPECT_EQ(slots->handshakes(), 2u);
    EXPECT_FALSE(slots->upgrade(t1));  // hung up: no slot
    EXPECT_TRUE(slots->upgrade(t2));
    EXPECT_TRUE(slots->upgrade(t3));
    EXPECT_EQ(slots->connections(), 2u);

    // A refused upgrade does not end the handshake: t4 keeps its place and succeeds below, once a
    // connection is idle.
    auto t4 = enter(4);
    EXPECT_FALSE(slots->upgrade(t4));  // both connections busy
    // Connection 3 goes idle before 2, yet 2 is the one hung up: age counts from the connection's
    // start, not from when it became idle.
    slots->set_idle(t3, true);
    slots->set_idle(t2, true);
    EXPECT_TRUE(slots->upgrade(t4));  // the oldest idle one, 2, makes room
    EXPECT_EQ(hung, (std::vector<int>{1, 2}));
    slots->set_idle(t3, false);  // a message arrived: 3 is no longer a candidate
    auto t5 = enter(5);
    // Neither 3 nor 4 is idle now, so there is nobody to hang up and t5 has to wait.
    EXPECT_FALSE(slots->upgrade(t5));

    { auto gone = std::move(t4); }  // a connection that ends frees its slot
    // The freed slot goes to t5 on its second try, leaving 3 and 5 connected.
    EXPECT_TRUE(slots->upgrade(t5));
    EXPECT_EQ(slots->connections(), 2u);
    EXPECT_EQ(slots->handshakes(), 0u);
    // Still only 1 and 2: a connection that ends by itself is not hung up on, so 4 is missing
    // here.
    EXPECT_EQ(hung, (std::vector<int>{1, 2}));
}

TEST(OriginTest, Admission) {
    const std::vector<std::string> allowed{"https://portal.example.mn", "http://localhost:8080"};
    // Letter case is ignored, but everything else must match an allowed entry exactly: a missing
    // port, a trailing slash or one extra byte is refused. So is a request with no origin at all,
    // which differs from an empty one.
    struct Case {
        std::optional<std::string_view> origin;
        bool admitted;
    } cases[] = {
        {std::nullopt, false},
        {"https://portal.example.mn", true},
        {"HTTPS://PORTAL.example.MN", true},
        {"http://localhost:8080", true},
        {"http://localhost", false},
        {"https://portal.example.mn/", false},
        {"https://portal.example.mn\x7f", false},
        {"https://portal.example.m\xc3\xb1", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(origin_admitted(c.origin, allowed), c.admitted) << (c.origin ? *c.origin : "(none)");
    // An empty list admits nobody; it does not mean that any origin will do.
    EXPECT_FALSE(origin_admitted("https://portal.example.mn", {}));
    // Quotes and backslashes get a backslash, and bytes outside printable ASCII become \x and two
    // hex digits, so the result stays on one log line.
    EXPECT_EQ(escape_for_log("a\"b\\c\x01\xff"), "a\\\"b\\\\c\\x01\\xff");
}

TEST(RoutingTest, PadesAndEnrollmentTests) {
    // Whitespace after the object is allowed, but the text must be strict JSON with the object at
    // the top level: a trailing comma or an enclosing array is refused. The type is compared with
    // its letter case.
    EXPECT_TRUE(is_pades_request("{\"type\":\"80354763cafbe996\"}\r\n"));
    EXPECT_FALSE(is_pades_request("{\"type\":\"80354763cafbe996\",}"));
    EXPECT_FALSE(is_pades_request("{\"type\":\"80354763CAFBE996\"}"));
    EXPECT_FALSE(is_pades_request("[{\"type\":\"80354763cafbe996\"}]"));
    // The command may be a number or a string, and a string may have spaces and a plus sign around
    // its digits. A fraction such as 8.0 gives no command even though its value is whole, and
    // neither does text that is not strict JSON.
    EXPECT_EQ(enrollment_command("{\"Command\":\" +8 \"}"), 8);
    EXPECT_EQ(enrollment_command("{\"Command\":9}"), 9);
    EXPECT_FALSE(enrollment_command("{\"Command\":8.0}"));
    EXPECT_FALSE(enrollment_command("{\"Command\":8,}"));
}

}  // namespace
