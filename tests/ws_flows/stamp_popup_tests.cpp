// A portal request's stamp and stamp box as the approval pop-up receives
// them: real pages (python3-websockets) send bulk-signing requests and the
// recorder reads the "ws-request" summary.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge_support.hpp"
#include "child_process.hpp"
#include "diag/log.hpp"
#include "test_support.hpp"
#include "util/encoding.hpp"

namespace {

using nlohmann::json;

// The bridge is told to allow this origin, and the page client is started with the same one.
const std::string kPage = "https://portal.example.mn";

std::string b64(std::initializer_list<std::uint8_t> bytes) { return util::base64_encode(util::Bytes(bytes)); }

TEST(StampPopup, RequestStampAndBoxReachTheSummary) {
    kktest::TempDir dir;
    diag::init(dir.path());
    kktest::RunningBridge bridge({kPage});
    const std::string png = b64({0x89, 'P', 'N', 'G', 0x0d, 0x0a});
    const std::string jpeg = b64({0xff, 0xd8, 0xff, 0xe0});
    const std::string gif = b64({'G', 'I', 'F', '8', '9', 'a'});
    // Each row's extra members are laid over one common bulk-signing request. Box sizes are
    // fractions of the page: a Width of 2 percent is raised to 0.05, a Height of 90 is lowered to
    // 0.3, and the unreadable "x" leaves the default 0.15.
    struct Case {
        json extra;
        json stamp;  // null: none shown
        double box_w, box_h;
    } cases[] = {
        {{{"Stamp", png}}, "data:image/png;base64," + png, 0.3, 0.15},
        {{{"Stamp", jpeg + "\n"}}, "data:image/jpeg;base64," + jpeg, 0.3, 0.15},
        {{{"Stamp", gif}}, "data:image/gif;base64," + gif, 0.3, 0.15},
        {{{"Stamp", "QUJ"}}, "data:image/png;base64,QUJ", 0.3, 0.15},  // not decodable: PNG assumed
        {{{"Stamp", "   "}}, nullptr, 0.3, 0.15},
        {{{"SignLocation", {{"LocationX", 150}, {"LocationY", "42.5"}, {"Width", 2}, {"Height", 90}}}},
         nullptr, 0.05, 0.3},
        {{{"SignLocation", {{"Width", " 40 "}, {"Height", "x"}}}}, nullptr, 0.4, 0.15},
    };
    // The recorder keeps the events of earlier rows, so row n waits for n events in total and
    // reads the last one.
    std::size_t shown_count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.dump());
        json request{{"Command", 4},
                     {"PDFFiles", {{{"SignFileName", kPage + "/a.pdf"}, {"SignedFileName", kPage + "/up"}}}}};
        request.update(c.extra);
        kktest::ChildProcess page({"/usr/bin/python3", KK_WS_CLIENT, bridge.url(), kPage, request.dump()}, {},
                                  dir / "page.txt");
        auto shown = bridge.ui->wait_events("ws-request", ++shown_count);
        // A shorter list means the wait timed out; stopping here keeps back() from being called on
        // an empty vector.
        ASSERT_EQ(shown.size(), shown_count);
        auto info = json::parse(shown.back());
        EXPECT_EQ(info["req_type"], "bulk_sign");
        EXPECT_EQ(info["stamp"], c.stamp);
        EXPECT_DOUBLE_EQ(info["sign_box_w"].get<double>(), c.box_w);
        EXPECT_DOUBLE_EQ(info["sign_box_h"].get<double>(), c.box_h);
        // Nobody else answers the request. The rejection lets the page client finish, so the wait
        // below returns and the next row starts with this request settled.
        EXPECT_TRUE(bridge.bridge->state->decide(info["id"].get<std::string>(), ws_server::Reject{}));
        EXPECT_EQ(page.wait(), 0);
    }
}

}  // namespace
