// Packets of the daemon's socket for tests, written field by field: the statistics packet body
// as the SpamAssassin-side reporter writes it; and the counters of a rule-hit store.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/qvd-spamassassin.h"
#include "library/hf_unqlite.h"

namespace statstest {

using Counts = std::map<std::string, int32_t>;

inline constexpr const char *kSuuid = "0f6b8c1e-3a2d-4e5f-9a7b-1c2d3e4f5a6b";
inline constexpr const char *kTuuid = "7e1d2c3b-4a5f-4e6d-8c7b-9a0b1c2d3e4f";

// Appends fields as the socket carries them: values in the host's byte order without padding,
// texts as packet strings (a 16-bit length, then the bytes).
struct WireWriter {
    std::string out;

    void raw(const void *data, size_t length) {
        out.append(static_cast<const char *>(data), length);
    }
    template <typename T>
    void value(T v) {
        raw(&v, sizeof v);
    }
    void text(const std::string &s) {
        value(static_cast<uint16_t>(s.size()));
        out += s;
    }
};

struct Rule {
    std::string name;
    float score;
};

// A statistics packet body as the reporter writes it (everything after the id and stage byte).
struct Wire {
    std::string suuid = kSuuid;
    std::string tuuid = kTuuid;
    std::string to = "bob@example.org";
    float threshold = 5.0f;
    float other = 1.25f;
    float hf = 2.5f;
    uint8_t evade = 0;
    std::optional<int32_t> count;  // the number of rules unless set
    std::vector<Rule> rules;

    std::string bytes() const {
        WireWriter w;
        for (const std::string *uuid : {&suuid, &tuuid}) {
            std::string field = uuid->substr(0, QVD_STATS_UUID_SIZE);
            field.resize(QVD_STATS_UUID_SIZE, '\0');
            w.out += field;
        }
        w.text(to);
        w.value(threshold);
        w.value(other);
        w.value(hf);
        w.value(evade);
        w.value(count.value_or(static_cast<int32_t>(rules.size())));
        for (const Rule &r : rules) {
            w.text(r.name);
            w.value(r.score);
        }
        return w.out;
    }
};

inline Counts read_store(const std::string &path) {
    Counts counts;
    unqlite *db = nullptr;
    if (unqlite_open(&db, path.c_str(), UNQLITE_OPEN_READONLY) != UNQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path;
        return counts;
    }
    unqlite_kv_cursor *cursor = nullptr;
    EXPECT_EQ(unqlite_kv_cursor_init(db, &cursor), UNQLITE_OK);
    for (unqlite_kv_cursor_first_entry(cursor); unqlite_kv_cursor_valid_entry(cursor);
         unqlite_kv_cursor_next_entry(cursor)) {
        int length = 0;
        unqlite_kv_cursor_key(cursor, nullptr, &length);
        std::string key(static_cast<size_t>(length), '\0');
        unqlite_kv_cursor_key(cursor, key.data(), &length);
        int32_t value = 0;
        unqlite_int64 size = sizeof value;
        EXPECT_EQ(unqlite_kv_cursor_data(cursor, &value, &size), UNQLITE_OK);
        counts[key] = value;
    }
    unqlite_kv_cursor_release(db, cursor);
    unqlite_close(db);
    return counts;
}

}  // namespace statstest
