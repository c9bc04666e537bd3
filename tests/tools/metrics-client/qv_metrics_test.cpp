/*
 * Checks the metrics client along the path its data takes: a table of callbacks is loaded into a
 * map, the map is compared with a cached one, and its pairs are joined into a form body. Two more
 * tests cover how the panel version is picked out of a text and where that text comes from.
 * Expected results are mostly held in case tables, while TempRoot supplies the installation's
 * files and LogCapture shows which failure was reported. Maps are owned by unique_map and returned
 * C strings go through take(), so neither has to be freed by hand.
 */
#include "tools/metrics-client/qv_metrics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/qv_test.h"
#include "tests/support/stand_in.h"

namespace {

using qvtest::LogCapture;
using qvtest::StandIn;
using qvtest::TempRoot;

// Lets a unique_ptr free the map, so a failed ASSERT that leaves the test early still releases it.
struct map_deleter {
    void operator()(hf_hashmap *map) const { hf_map_destroy(map); }
};
using unique_map = std::unique_ptr<hf_hashmap, map_deleter>;
using pairs = std::vector<std::pair<std::string, std::string>>;

// Builds a map in the order of the given pairs. The stored size is value.size() + 1 to take in the
// terminating NUL, because contents() reads the values back as C strings.
unique_map make_map(const pairs &content) {
    unique_map map(hf_map_create(0, 0));
    for (const auto &[key, value] : content) {
        EXPECT_TRUE(hf_map_store_ex(map.get(), key.c_str(), value.c_str(), value.size() + 1, true,
                                    nullptr));
    }
    return map;
}

// Follows the map's linked list from its first pair, so a comparison with the result checks the
// order of the pairs as well as their text.
pairs contents(const hf_hashmap *map) {
    pairs out;
    for (const hash_pair_t *p = map->first; p != nullptr; p = p->next) {
        out.emplace_back(p->key, static_cast<const char *>(p->value));
    }
    return out;
}

// Takes ownership of a malloc'd string, copies it and frees it. NULL turns into "(null)", which
// lets a case table expect a missing result beside ordinary strings.
std::string take(char *text) {
    std::string out = text != nullptr ? text : "(null)";
    free(text);
    return out;
}

// The build settings as they travel in the body: dots are encoded.
std::string dotted(std::string text) {
    // The step of 3 passes over the "%2E" just written: in "11.110" the dot at 2 is replaced and
    // the search goes on at 5, the first character after it.
    for (size_t at = 0; (at = text.find('.', at)) != std::string::npos; at += 3) {
        text.replace(at, 1, "%2E");
    }
    return text;
}

// Callbacks for the tables below: they return heap text, or NULL for a metric that has no value.
char *padded_value() { return strdup(" \tpadded value \n"); }
char *plain_value() { return strdup("plain"); }
char *no_value() { return nullptr; }

// The second member of a table entry becomes the key in the map, the first is the name the log
// uses. Loading is all or nothing: a callback that returns NULL, or a second entry with a key
// already stored, makes the whole result NULL even though the first entry was fine.
TEST(MetricLoad, TrimmedValuesInTableOrderOrNothingWhenOneFails) {
    const qv_metric good[] = {{"first", "ONE", padded_value}, {"second", "TWO", plain_value}};
    unique_map live(qv_metric_load(good, 2));
    ASSERT_TRUE(live);
    EXPECT_EQ(contents(live.get()), (pairs{{"ONE", "padded value"}, {"TWO", "plain"}}));

    const qv_metric failing[] = {{"first", "ONE", plain_value}, {"broken_metric", "TWO", no_value}};
    LogCapture log;
    EXPECT_EQ(qv_metric_load(failing, 2), nullptr);
    EXPECT_TRUE(log.contains("failed to load broken_metric metric")) << log.dump();

    const qv_metric doubled[] = {{"first", "ONE", plain_value}, {"again", "ONE", plain_value}};
    EXPECT_EQ(qv_metric_load(doubled, 2), nullptr);
    EXPECT_TRUE(log.contains("failed to store metric")) << log.dump();

    // Cleared so that the count below covers just these two calls, a null table and a table size
    // of zero, with one message each.
    log.clear();
    EXPECT_EQ(qv_metric_load(nullptr, 2), nullptr);
    EXPECT_EQ(qv_metric_load(good, 0), nullptr);
    EXPECT_EQ(log.at(3).size(), 2u) << log.dump();
}

TEST(MetricLoad, TheInstallationsMetricsMakeTheKnownBody) {
    TempRoot root;
    root.write("/usr/local/cpanel/version", "11.110.0.5\n");
    // The line end is trimmed from the switch's value, so "1\n" travels as 1. An empty switch file
    // is reported as 0 and does not fail the load.
    for (const auto &[enabled, flag] : {std::pair{"1\n", "1"}, {"0\n", "0"}, {"", "0"}}) {
        SCOPED_TRACE(enabled);
        root.write("/etc/quorvane/control/enabled", enabled);
        unique_map live(qv_metric_load(metric_table, metric_table_size));
        ASSERT_TRUE(live);
        EXPECT_EQ(take(qv_metric_build_postdata(live.get())),
                  "PMCLIENTVERSION=2&QVVER=" + dotted(QV_VERSION) + "&QVTIER=" QV_EDITION_TIER
                  "&OS=" + dotted(QV_DISTRIBUTION_LABEL) +
                  "&ARCH=x86_64&MTA=EXIM&PANEL=CPANEL&PANELTIER=Unknown"
                  "&PANELVER=11%2E110%2E0%2E5&QVENABLED=" + flag);
    }
}

// The comparison runs from the cache's side. With A, B and C live, a cache of A and B counts as
// the same, while a cache of A and D differs because D has no live value. Order does not matter,
// letter case does.
TEST(MetricDifferent, OnlyTheCachedPairsAreCompared) {
    const pairs live = {{"A", "1"}, {"B", "two"}, {"C", "3"}};
    struct Case {
        const char *name;
        pairs cache;
        bool different;
    };
    const Case cases[] = {
        {"same pairs", live, false},
        {"same pairs in another order", {{"C", "3"}, {"A", "1"}, {"B", "two"}}, false},
        {"the cache lacks a key", {{"A", "1"}, {"B", "two"}}, false},
        {"a value differs", {{"A", "1"}, {"B", "three"}, {"C", "3"}}, true},
        {"a value differs in case", {{"B", "TWO"}}, true},
        {"a cached key the live metrics lack", {{"A", "1"}, {"D", "4"}}, true},
        {"an empty cached value", {{"B", ""}}, true},
    };
    unique_map live_map = make_map(live);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unique_map cache = make_map(c.cache);
        EXPECT_EQ(qv_metric_different(live_map.get(), cache.get()), c.different);
    }
    LogCapture log;
    // A null map on either side logs a message and yields false, the same result as equal maps, so
    // the return value alone does not tell the two apart.
    EXPECT_FALSE(qv_metric_different(nullptr, live_map.get()));
    EXPECT_FALSE(qv_metric_different(live_map.get(), nullptr));
    EXPECT_EQ(log.at(3).size(), 2u);
}

// Sends the map through a file and back, since a value altered on the way would make unchanged
// metrics look different.
TEST(MetricDifferent, ACacheSavedAndLoadedBackEqualsItsMetrics) {
    TempRoot root;
    const std::string path = root.path("/metrics.cache");
    unique_map live = make_map({{"PANELVER", "11.110.0.5"}, {"QVENABLED", "1"}});
    ASSERT_TRUE(hf_map_save(live.get(), path.c_str(), true));
    unique_map cache(hf_map_load(path.c_str()));
    ASSERT_TRUE(cache);
    EXPECT_FALSE(qv_metric_different(live.get(), cache.get()));
    unique_map changed = make_map({{"PANELVER", "11.110.0.5"}, {"QVENABLED", "0"}});
    EXPECT_TRUE(qv_metric_different(changed.get(), cache.get()));
}

// Keys and values are encoded before they are joined, so the only raw & and = in the body are the
// separators. A value of "1&QVENABLED=0" becomes "1%26QVENABLED%3D0" and cannot pass for a second
// field. The percent sign is encoded too, which turns "%20" in a value into "%2520".
TEST(MetricBody, EachKeyAndValueIsEncodedOnItsOwn) {
    struct Case {
        const char *name;
        pairs metrics;
        const char *body;
    };
    const Case cases[] = {
        {"version", {{"QVVER", "2.2.3-1"}}, "QVVER=2%2E2%2E3-1"},
        {"pairs joined in order", {{"B", "1"}, {"A", "2"}}, "B=1&A=2"},
        {"the encoded characters", {{"K", " #@.,/:;><"}}, "K=%20%23%40%2E%2C%2F%3A%3B%3E%3C"},
        {"characters that carry meaning in a form", {{"K", "a&b=c%20d+e"}},
         "K=a%26b%3Dc%2520d%2Be"},
        {"a value that would add a field", {{"PANELVER", "1&QVENABLED=0"}, {"QVENABLED", "1"}},
         "PANELVER=1%26QVENABLED%3D0&QVENABLED=1"},
        {"what stays", {{"K", "aZ09-_?'!~*()\"\\"}}, "K=aZ09-_?'!~*()\"\\"},
        {"empty value", {{"K", ""}, {"L", "x"}}, "K=&L=x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unique_map map = make_map(c.metrics);
        const std::string body = take(qv_metric_build_postdata(map.get()));
        EXPECT_EQ(body, c.body);
        // Every metric is one field of the form, however its value reads.
        size_t fields = 1;
        // One field needs no separator, hence the start at 1; two metrics give one raw & and a
        // count of 2. An & inside a value is %26 by now and is not counted.
        for (char ch : body) fields += ch == '&' ? 1 : 0;
        EXPECT_EQ(fields, c.metrics.size());
    }
    // A map without pairs gives NULL, not an empty string.
    unique_map empty(hf_map_create(0, 0));
    EXPECT_EQ(qv_metric_build_postdata(empty.get()), nullptr);
}

// The first run of three or four numbers joined by dots is taken. "1.2.3.4.5" is cut after the
// fourth number, and in "release 1.2 of 2.3.4" the two-part number is passed over.
TEST(PanelVersion, VersionNumbersOrTheWholeText) {
    struct Case {
        const char *text;
        const char *version;
    };
    const Case cases[] = {
        {"11.110.0.5\n", "11.110.0.5"},
        {"11.118.0", "11.118.0"},
        {"cPanel 11.118.0.2 (build 7)", "11.118.0.2"},
        {"1.2.3.4.5", "1.2.3.4"},
        {"release 1.2 of 2.3.4", "2.3.4"},
        {"1.2\n", "1.2\n"},  // no match: the raw text, trimmed when it is stored
        {"unknown", "unknown"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(take(qv_metric_extract_version(c.text)), c.version) << c.text;
    }
}

// The file's presence decides, not its content: an empty version file gives NULL without asking
// the launcher. From the launcher only the first line counts, so the 1.2.3 on its second line is
// ignored.
TEST(PanelVersion, FromTheVersionFileElseThroughTheLauncher) {
    struct Case {
        const char *name;
        const char *file;      // NULL: no version file
        const char *launcher;  // NULL: no launcher; else what it does
        const char *version;
        bool launched;
    };
    const Case cases[] = {
        {"version file", "11.110.0.5\n", "printf '9.9.9\\n'", "11.110.0.5", false},
        {"launcher's first line", nullptr, "printf 'cPanel 11.118.0.17\\nsecond 1.2.3\\n'",
         "11.118.0.17", true},
        {"launcher's line without end", nullptr, "printf '11.118.0.2'", "11.118.0.2", true},
        {"launcher prints nothing", nullptr, "exit 1", "(null)", true},
        {"empty version file, launcher not asked", "", "printf '9.9.9\\n'", "(null)", false},
        {"no launcher", nullptr, nullptr, "(null)", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        if (c.file != nullptr) root.write("/usr/local/cpanel/version", c.file);
        // Left null when the case has no launcher. Declared after root, it is destroyed before the
        // directory it lives in.
        std::unique_ptr<StandIn> launcher;
        if (c.launcher != nullptr) {
            launcher = std::make_unique<StandIn>(root.path(QV_SECURE_LAUNCHER), c.launcher,
                                                 root.path("/calls"));
        }
        EXPECT_EQ(take(qv_metric_panel_version()), c.version);
        if (launcher) {
            const auto calls = launcher->calls();
            // An ASSERT, because calls[0] is read next. The launcher gets the version printer as
            // its single argument.
            ASSERT_EQ(calls.size(), c.launched ? 1u : 0u);
            if (c.launched) {
                EXPECT_EQ(calls[0].args, std::vector<std::string>{QV_PANEL_VERSION_PRINTER});
            }
        }
    }
}

}  // namespace
