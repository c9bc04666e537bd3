/*
 * Exercises the hf_json library through its public calls: trees are built, parsed, searched,
 * changed and printed, and the result is compared with exact text. Most checks go through three
 * helpers: print for the whole tree, string_value for text with escapes resolved, and text_of for
 * the text exactly as a node stores it. A node without a parent belongs to the test and sits in a
 * Node, while a node created under a parent belongs to that tree and is held as a plain pointer.
 * Refusals are checked by return value and by log text, so a LogCapture has to exist before the
 * failing call.
 */
#include "library/hf_json.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "library/hf_nulltermlist.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;
using qvtest::TempRoot;

// strerror may reuse its buffer on a later call, so the text is copied here once. Tests look for
// it in the log where a call should be refused for bad arguments.
const std::string kEinval = strerror(EINVAL);

// unique_ptr runs its deleter only on a non-null pointer, so a Node left empty by a refused create
// or parse never reaches hf_json_destroy_node. Wrap only nodes that have no parent: a child in a
// Node would be freed once by the Node and again with its tree.
struct NodeDeleter {
    void operator()(hf_json_node *n) const { hf_json_destroy_node(n); }
};
using Node = std::unique_ptr<hf_json_node, NodeDeleter>;

// The returned text comes from malloc and is freed here after the copy. A failed conversion gives
// "<null>", which no JSON text equals, so the comparison in the calling test fails with a readable
// value instead of a crash.
std::string print(const hf_json_node *node, bool pretty) {
    size_t size = 0;
    char *text = hf_json_to_string_ex(node, pretty, &size);
    if (text == nullptr) return "<null>";
    std::string out(text, size);
    // The reported size must leave out the terminator. Equality with strlen also shows that the
    // output holds no zero byte.
    EXPECT_EQ(strlen(text), size);
    free(text);
    return out;
}

// Fetches text the way a library user would, with escapes resolved, and frees the copy the getter
// hands out. A null path addresses the node itself, which is how a node already in hand is read.
std::string string_value(hf_json_node *node, const char *path) {
    char *text = nullptr;
    if (!hf_json_get_value_string(node, path, &text)) return "<failed>";
    std::string out(text);
    free(text);
    return out;
}

// Gives the stored text without resolving escapes, borrowed from the node and valid only until the
// node changes or is destroyed. Use it on scalars only, since the value of an array or object is
// not text.
const char *text_of(const hf_json_node *node) {
    return node != nullptr ? static_cast<const char *>(node->value) : "<none>";
}

// {"rule":"dyna","hits":3,"list":[1,"x"],"meta":{"ok":true},"empty":[]}
Node example() {
    // Only the root is wrapped; the members hang below it and go when it goes. Members of objects
    // need a name, items of arrays must have none, hence the nullptr names under list. Several
    // tests rely on this exact order and content, for instance on meta being at index 3.
    Node root(hf_json_create_node_object_ex(nullptr, nullptr, nullptr));
    EXPECT_TRUE(hf_json_create_node_string_ex(root.get(), "rule", "dyna"));
    EXPECT_TRUE(hf_json_create_node_int_ex(root.get(), "hits", 3));
    hf_json_node *list = hf_json_create_node_array_ex(root.get(), "list", nullptr);
    EXPECT_TRUE(hf_json_create_node_int_ex(list, nullptr, 1));
    EXPECT_TRUE(hf_json_create_node_string_ex(list, nullptr, "x"));
    hf_json_node *meta = hf_json_create_node_object_ex(root.get(), "meta", nullptr);
    EXPECT_TRUE(hf_json_create_node_bool_ex(meta, "ok", true));
    EXPECT_TRUE(hf_json_create_node_array_ex(root.get(), "empty", nullptr));
    return root;
}

// The compact form of the tree example() builds. It also serves as parser input in RoundTrips, so
// this text, kPretty and example() have to change together.
const char kCompact[] = R"({"rule":"dyna","hits":3,"list":[1,"x"],"meta":{"ok":true},"empty":[]})";
// The pretty form indents by four spaces for each level, puts a space after the colon and ends
// with a newline. An array that never held a child stays on one line as [].
const char kPretty[] = R"({
    "rule": "dyna",
    "hits": 3,
    "list": [
        1,
        "x"
    ],
    "meta": {
        "ok": true
    },
    "empty": []
}
)";

// ---------------------------------------------------------------------------------------------
// Writer

TEST(JsonWriter, ExampleCompactAndPretty) {
    Node root = example();
    EXPECT_EQ(print(root.get(), false), kCompact);
    EXPECT_EQ(print(root.get(), true), kPretty);

    char *buffer = nullptr;
    size_t size = 0;
    // open_memstream makes the buffer and size dependable only after a flush or close, so the
    // stream is closed before they are read. The buffer then belongs to the caller and is released
    // with free.
    FILE *out = open_memstream(&buffer, &size);
    EXPECT_TRUE(hf_json_print(out, root.get(), false));
    fclose(out);
    EXPECT_EQ(std::string(buffer, size), kCompact);
    free(buffer);
}

TEST(JsonWriter, EmptyContainersAndLoneRoots) {
    struct Case {
        int32_t type;
        const char *compact;
        const char *pretty;
    };
    for (const Case &c : {Case{HF_JSON_OBJECT, "{}", "{}\n"}, Case{HF_JSON_ARRAY, "[]", "[]\n"}}) {
        Node root(hf_json_create_node(nullptr, "root names are never written", nullptr, c.type));
        EXPECT_EQ(print(root.get(), false), c.compact);
        EXPECT_EQ(print(root.get(), true), c.pretty);
    }
    // Containers emptied again still hold their child array or member map: the pretty form
    // opens them on a line of their own and closes them on the next.
    Node root(hf_json_create_node_array_ex(nullptr, nullptr, nullptr));
    // Three children cover the cases side by side: an object emptied again, an array emptied again
    // and, last, an array that never held anything. All three look the same in compact form and
    // differ only in the pretty one.
    hf_json_node *inner = hf_json_create_node_object_ex(root.get(), nullptr, nullptr);
    hf_json_create_node_null_ex(inner, "gone");
    ASSERT_TRUE(hf_json_remove_node(inner, "gone"));
    hf_json_node *list = hf_json_create_node_array_ex(root.get(), nullptr, nullptr);
    hf_json_create_node_int_ex(list, nullptr, 1);
    ASSERT_TRUE(hf_json_remove_node(list, "[0]"));
    hf_json_create_node_array_ex(root.get(), nullptr, nullptr);
    EXPECT_EQ(print(root.get(), false), "[{},[],[]]");
    EXPECT_EQ(print(root.get(), true), "[\n    {\n    },\n    [\n    ],\n    []\n]\n");
    // Removal goes from the last index down because each removal shifts the later items. Starting
    // with [0] would leave nothing at [2] by the time it was asked for.
    ASSERT_TRUE(hf_json_remove_node(root.get(), "[2]"));
    ASSERT_TRUE(hf_json_remove_node(root.get(), "[1]"));
    ASSERT_TRUE(hf_json_remove_node(root.get(), "[0]"));
    EXPECT_EQ(print(root.get(), false), "[]");
    EXPECT_EQ(print(root.get(), true), "[\n]\n");
}

TEST(JsonWriter, OutsideTextStaysOneStringAndComesBackExactly) {
    // Each text holds something a careless writer would get wrong: quotes and commas that form
    // extra members, backslashes, control characters, and bytes above 0x7e that must pass through
    // unchanged.
    const std::string texts[] = {
        R"(x","admin":true,"y":")",        // would add members if written raw
        "back\\slash \"quoted\"",
        "line\nfeed\r\ttab\b\f\x01\x1f",
        "caf\xc3\xa9 / \x7f",
    };
    for (const std::string &text : texts) {
        Node root(hf_json_create_node_object_ex(nullptr, nullptr, nullptr));
        ASSERT_TRUE(hf_json_create_node_string_ex(root.get(), "rule", text.c_str()));
        // The same text goes in by three routes: the string creator, the general creator with a
        // type, and as a member name. Each route has to escape it.
        ASSERT_TRUE(hf_json_create_node(root.get(), "generic", text.c_str(), HF_JSON_STRING));
        ASSERT_TRUE(hf_json_create_node_string_ex(root.get(), text.c_str(), "as a name"));
        const std::string out = print(root.get(), false);
        // The cast matters where char is signed: the byte 0xc3 would otherwise be negative and
        // fail the comparison, although it is allowed in the output.
        for (char c : out) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << out;
        EXPECT_EQ(string_value(root.get(), "rule"), text);
        EXPECT_EQ(string_value(root.get(), "generic"), text);
        // Parsing the output gives back the same three members and texts.
        Node parsed(hf_json_parse_string(out.c_str()));
        ASSERT_TRUE(parsed) << out;
        // Three is the number of members put in. With the first text written raw, the closing
        // quote would end the value early and "admin" would turn up as a further member.
        EXPECT_EQ(hf_json_num_children(parsed.get()), 3u) << out;
        EXPECT_EQ(string_value(parsed.get(), "rule"), text);
        EXPECT_EQ(string_value(parsed.get(), "generic"), text);
        hf_hashmap *members = nullptr;
        ASSERT_TRUE(hf_json_get_value_object(parsed.get(), nullptr, &members));
        void *named = nullptr;
        // The member is fetched from the map and not by path, because a text such as the one with
        // " / " in it would be split at the slash. The key is the plain text, so the parser must
        // have resolved the escapes in the name.
        ASSERT_TRUE(hf_map_fetch(members, text.c_str(), &named)) << out;
        EXPECT_EQ(string_value(static_cast<hf_json_node *>(named), nullptr), "as a name");
        EXPECT_EQ(print(parsed.get(), false), out);
    }
    // The exact form of the escapes.
    Node s(hf_json_create_node_string_ex(nullptr, nullptr, "a\"b\\c\nd\x02"));
    EXPECT_STREQ(text_of(s.get()), R"(a\"b\\c\nd\u0002)");
    EXPECT_EQ(print(s.get(), false), R"("a\"b\\c\nd\u0002")");
}

TEST(JsonWriter, ScalarWithoutTextIsSkippedAndReported) {
    Node root(hf_json_create_node_object_ex(nullptr, nullptr, nullptr));
    // A null text still makes a node, but one without a value. It comes first on purpose: the
    // writer must drop it together with its comma, so that {"n":1} stays well formed even though
    // the call reports failure.
    hf_json_create_node_string_ex(root.get(), "none", nullptr);
    hf_json_create_node_int_ex(root.get(), "n", 1);
    LogCapture log;
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    EXPECT_FALSE(hf_json_print(out, root.get(), false));
    fclose(out);
    EXPECT_EQ(std::string(buffer, size), R"({"n":1})");
    free(buffer);
    EXPECT_TRUE(log.contains("Error encountered null data in non-array/object"));
}

// ---------------------------------------------------------------------------------------------
// Construction

TEST(JsonBuild, NumbersAcceptedAndRefused) {
    // Accepted numbers are kept as written, so 007 and .5 are not normalised. Refusals come in
    // three kinds: a character other than digits, dot and minus; allowed characters that do not
    // form one number, as in 1-2 or an empty text; and a value outside the range of float, whose
    // maximum is about 3.4e38.
    struct Case {
        const char *text;
        const char *error;  // NULL: accepted as given
    };
    const Case cases[] = {
        {"-1.5", nullptr},
        {"007", nullptr},
        {"0", nullptr},
        {".5", nullptr},
        {"1e5", "Error input number contained invalid character"},
        {"+1", "Error input number contained invalid character"},
        {"12a", "Error input number contained invalid character"},
        {" 1", "Error input number contained invalid character"},
        {"1.2.3", "Error input number contains non-numeric information after the last digit"},
        {"1-2", "Error input number contains non-numeric information after the last digit"},
        {"-", "Error input number contains non-numeric information after the last digit"},
        {"", "Error input number contains non-numeric information after the last digit"},
        {"1000000000000000000000000000000000000000000", "Error input number causues float overflow/underflow"},
        {"0.000000000000000000000000000000000000000000000001", "Error input number causues float overflow/underflow"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        Node n(hf_json_create_node(nullptr, nullptr, c.text, HF_JSON_NUMBER));
        if (c.error == nullptr) {
            ASSERT_TRUE(n) << c.text;
            EXPECT_STREQ(text_of(n.get()), c.text);
            EXPECT_EQ(print(n.get(), false), c.text);
        } else {
            EXPECT_FALSE(n) << c.text;
            EXPECT_TRUE(log.contains(c.error)) << c.text << "\n" << log.dump();
        }
    }

    // The smallest int32 is written as a subtraction because 2147483648 on its own does not fit an
    // int, and the minus sign would be applied only afterwards.
    Node i(hf_json_create_node_int_ex(nullptr, nullptr, -2147483647 - 1));
    EXPECT_STREQ(text_of(i.get()), "-2147483648");
    // This value is 2^53 + 1, the first whole number a double cannot hold. A conversion by way of
    // double would give 9007199254740992 and fail here.
    Node l(hf_json_create_node_int64_ex(nullptr, nullptr, 9007199254740993LL));
    EXPECT_STREQ(text_of(l.get()), "9007199254740993");
    Node f(hf_json_create_node_float_ex(nullptr, nullptr, 1.5f));
    EXPECT_STREQ(text_of(f.get()), "1.500000");
    // JSON has no form for infinity or NaN, so creation gives no node. The setter must refuse as
    // well and leave the earlier 1.500000 in place, which shows that the value is checked before
    // the old text is given up.
    for (float bad : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                      std::numeric_limits<float>::quiet_NaN()}) {
        LogCapture log;
        EXPECT_EQ(hf_json_create_node_float_ex(nullptr, nullptr, bad), nullptr);
        EXPECT_FALSE(log.at(3).empty());
        EXPECT_FALSE(hf_json_set_value_float(f.get(), nullptr, bad));
        EXPECT_STREQ(text_of(f.get()), "1.500000");
    }
}

TEST(JsonBuild, KeywordsAndTypes) {
    struct Case {
        const char *text;
        int32_t type;
        const char *stored;
    };
    // For a bool, true is recognised in either case, and another word such as yes becomes false
    // without an error. For a null the given text does not matter. What is stored is the
    // lower-case JSON keyword.
    const Case cases[] = {
        {"TRUE", HF_JSON_BOOL, "true"},  {"true", HF_JSON_BOOL, "true"},
        {"yes", HF_JSON_BOOL, "false"},  {"False", HF_JSON_BOOL, "false"},
        {"nil", HF_JSON_NULL, "null"},   {"anything", HF_JSON_NULL, "null"},
    };
    for (const Case &c : cases) {
        Node n(hf_json_create_node(nullptr, nullptr, c.text, c.type));
        ASSERT_TRUE(n);
        EXPECT_EQ(n->type, c.type);
        EXPECT_STREQ(text_of(n.get()), c.stored) << c.text;
    }
    Node null_node(hf_json_create_node_null_ex(nullptr, "n"));
    EXPECT_STREQ(text_of(null_node.get()), "null");
    EXPECT_STREQ(null_node->name, "n");
    LogCapture log;
    // The type is checked even when the text would make a good number: type 3 is refused with the
    // EINVAL text and no node results.
    EXPECT_EQ(hf_json_create_node(nullptr, nullptr, "1", 3), nullptr);
    EXPECT_TRUE(log.contains(kEinval));
}

TEST(JsonBuild, AddingChildren) {
    Node root(hf_json_create_node_object_ex(nullptr, nullptr, nullptr));
    // The result is only tested, not kept, because the new node now belongs to root.
    ASSERT_TRUE(hf_json_create_node_string_ex(root.get(), "name", "first"));
    LogCapture log;
    // A second member of the same name fails and leaves the first in place.
    EXPECT_EQ(hf_json_create_node_string_ex(root.get(), "name", "second"), nullptr);
    EXPECT_TRUE(log.contains("Failed to store node in parent object map"));
    EXPECT_TRUE(log.contains("Error appending new node to parent node"));
    EXPECT_EQ(string_value(root.get(), "name"), "first");
    EXPECT_EQ(hf_json_num_children(root.get()), 1u);

    struct Case {
        hf_json_node *parent;
        const char *name;
        const char *message;
    };
    hf_json_node *array = hf_json_create_node_array_ex(root.get(), "array", nullptr);
    hf_json_node *number = hf_json_create_node_int_ex(root.get(), "number", 5);
    const Case cases[] = {
        {array, "named", "Cannot add named node [named] to array node"},
        {root.get(), nullptr, "Cannot add nameless node to object node"},
        {number, nullptr, "Error attemping to add a node to a parent that is not an array or object"},
    };
    for (const Case &c : cases) {
        log.clear();
        // The child is created without a parent and held in a Node because a refused
        // hf_json_add_node leaves it with the caller. On success the tree would own it too, and it
        // would be freed twice.
        Node child(hf_json_create_node_bool_ex(nullptr, c.name, true));
        EXPECT_FALSE(hf_json_add_node(c.parent, child.get())) << c.message;
        EXPECT_TRUE(log.contains(c.message)) << log.dump();
    }
    // Members come out in the order they were added.
    for (const char *name : {"zeta", "alpha", "mid"}) hf_json_create_node_null_ex(root.get(), name);
    EXPECT_EQ(print(root.get(), false),
              R"({"name":"first","array":[],"number":5,"zeta":null,"alpha":null,"mid":null})");
}

// ---------------------------------------------------------------------------------------------
// Lookup

TEST(JsonLookup, Paths) {
    Node root = example();
    // An array of objects below, for the paths that go on after brackets.
    hf_json_node *people = hf_json_create_node_array_ex(root.get(), "people", nullptr);
    hf_json_node *person = hf_json_create_node_object_ex(people, nullptr, nullptr);
    hf_json_create_node_string_ex(person, "name", "ann");
    hf_json_node *grid = hf_json_create_node_array_ex(root.get(), "grid", nullptr);
    hf_json_node *row = hf_json_create_node_array_ex(grid, nullptr, nullptr);
    hf_json_create_node_int_ex(row, nullptr, 10);
    hf_json_create_node_int_ex(row, nullptr, 11);

    struct Case {
        const char *path;
        const char *text;  // NULL: nothing found
    };
    // A slash steps into an object by name, and brackets step into an array by index. So
    // grid[0][1] takes the first row and then its second item, 11. Going on below a scalar, as in
    // rule/x or rule[0], finds nothing, and neither does an index one past the end.
    const Case cases[] = {
        {"rule", "dyna"},
        {"list[1]", "x"},
        {"list[0]", "1"},
        {"meta/ok", "true"},
        {"meta/none", nullptr},
        {"list[2]", nullptr},
        {"list[", nullptr},
        {"list[1", "x"},  // a path ending inside the brackets stops at its end
        {"rule/x", nullptr},
        {"rule[0]", nullptr},
        {"people[0]/name", "ann"},
        {"grid[0][1]", "11"},
        {"grid[0][2]", nullptr},
        {"nothing", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        hf_json_node *found = hf_json_get_node_ex(root.get(), c.path, nullptr);
        if (c.text == nullptr) {
            EXPECT_EQ(found, nullptr) << c.path;
        } else {
            ASSERT_NE(found, nullptr) << c.path;
            EXPECT_STREQ(text_of(found), c.text) << c.path;
        }
    }
    // The third argument receives the container that directly holds the node found, not the node
    // the search began at. For people[0]/name this is the object inside the array.
    hf_json_node *parent = nullptr;
    ASSERT_NE(hf_json_get_node_ex(root.get(), "meta/ok", &parent), nullptr);
    EXPECT_STREQ(parent->name, "meta");
    ASSERT_NE(hf_json_get_node_ex(root.get(), "people[0]/name", &parent), nullptr);
    EXPECT_EQ(parent, person);
    // From an array: brackets, text before them skipped.
    hf_json_node *list = hf_json_get_node_ex(root.get(), "list", nullptr);
    // The list node itself is the starting point here, so its own name is no part of the path.
    // Without brackets there is no index to follow, and x finds nothing even though an item has
    // that text.
    EXPECT_STREQ(text_of(hf_json_get_node_ex(list, "[1]", nullptr)), "x");
    EXPECT_STREQ(text_of(hf_json_get_node_ex(list, "anything[0]", nullptr)), "1");
    EXPECT_EQ(hf_json_get_node_ex(list, "x", nullptr), nullptr);

    LogCapture log;
    // After a closing bracket only a further step may follow. A stray character ends the lookup
    // with a log entry, unlike a name that is merely absent.
    EXPECT_EQ(hf_json_get_node_ex(root.get(), "list[1]x", nullptr), nullptr);
    EXPECT_TRUE(log.contains("Bad character encountered: [x]"));
    // A scalar as starting point and a null path both give null; the EINVAL text is looked for
    // after both calls.
    EXPECT_EQ(hf_json_get_node_ex(hf_json_get_node_ex(root.get(), "hits", nullptr), "a", nullptr),
              nullptr);
    EXPECT_EQ(hf_json_get_node_ex(root.get(), nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.contains(kEinval));
}

TEST(JsonLookup, IndexCountTypeFindAndIterators) {
    Node root = example();
    hf_json_node *list = hf_json_get_node_ex(root.get(), "list", nullptr);
    EXPECT_EQ(hf_json_num_children(root.get()), 5u);
    EXPECT_EQ(hf_json_num_children(list), 2u);
    EXPECT_EQ(hf_json_num_children(hf_json_get_node_ex(root.get(), "empty", nullptr)), 0u);
    EXPECT_STREQ(text_of(hf_json_node_index(list, 1)), "x");
    EXPECT_EQ(hf_json_node_index(list, 2), nullptr);
    // An index into an object follows the order in which members were added: rule, hits, list,
    // meta, so 3 is meta.
    EXPECT_STREQ(hf_json_node_index(root.get(), 3)->name, "meta");
    EXPECT_EQ(hf_json_get_node_type(root.get(), nullptr), HF_JSON_OBJECT);
    EXPECT_EQ(hf_json_get_node_type(root.get(), "list[1]"), HF_JSON_STRING);
    EXPECT_EQ(hf_json_get_node_type(root.get(), "meta/ok"), HF_JSON_BOOL);
    {
        LogCapture log;
        EXPECT_EQ(hf_json_node_index(root.get(), 5), nullptr);
        EXPECT_TRUE(log.contains("Failed to get node at index [5] from object node"));
        // Zero means that no node was found, so it cannot stand for a type.
        EXPECT_EQ(hf_json_get_node_type(root.get(), "meta/none"), 0);
        EXPECT_TRUE(log.contains("Unable to retrieve node"));
        // A scalar counts zero children, the same result as an empty container. Only the logged
        // EINVAL text tells the two apart.
        EXPECT_EQ(hf_json_num_children(hf_json_node_index(list, 0)), 0u);  // a scalar
        EXPECT_TRUE(log.contains(kEinval));
    }

    // find_node tries the path below each nested container, depth first.
    EXPECT_STREQ(text_of(hf_json_find_node(root.get(), "ok")), "true");
    // The inner call creates the array deep under root, and the outer one puts an object into it.
    // This adds a second "ok" that comes later in the order, and the search must still return the
    // one in meta.
    hf_json_node *deep = hf_json_create_node_object_ex(
        hf_json_create_node_array_ex(root.get(), "deep", nullptr), nullptr, nullptr);
    hf_json_create_node_string_ex(deep, "ok", "later");
    EXPECT_STREQ(text_of(hf_json_find_node(root.get(), "ok")), "true");
    EXPECT_EQ(hf_json_find_node(root.get(), "missing"), nullptr);

    std::vector<std::string> names;
    // The iterator stands between children: next returns the one after it, prev the one before.
    // Once next has run out, the position is behind the last child, so the first prev gives deep
    // again and the second gives empty.
    hf_json_iterator *it = hf_json_iterator_start(root.get());
    hf_json_node *child = nullptr;
    while (hf_json_iterator_next(it, &child)) names.emplace_back(child->name);
    EXPECT_EQ(names, (std::vector<std::string>{"rule", "hits", "list", "meta", "empty", "deep"}));
    EXPECT_FALSE(hf_json_iterator_next(it, &child));
    ASSERT_TRUE(hf_json_iterator_prev(it, &child));
    EXPECT_STREQ(child->name, "deep");
    ASSERT_TRUE(hf_json_iterator_prev(it, &child));
    EXPECT_STREQ(child->name, "empty");
    hf_json_iterator_end(it);

    std::vector<std::string> items;
    it = hf_json_iterator_start(list);
    while (hf_json_iterator_next(it, &child)) items.emplace_back(text_of(child));
    EXPECT_EQ(items, (std::vector<std::string>{"1", "x"}));
    ASSERT_TRUE(hf_json_iterator_prev(it, &child));
    EXPECT_STREQ(text_of(child), "x");
    ASSERT_TRUE(hf_json_iterator_prev(it, &child));
    EXPECT_STREQ(text_of(child), "1");
    // At the front prev fails without moving, so the following next gives the first item again.
    EXPECT_FALSE(hf_json_iterator_prev(it, &child));
    ASSERT_TRUE(hf_json_iterator_next(it, &child));
    EXPECT_STREQ(text_of(child), "1");
    hf_json_iterator_end(it);
    // An empty container and a scalar give no iterator at all, so callers have to test for null
    // before using one.
    EXPECT_EQ(hf_json_iterator_start(hf_json_get_node_ex(root.get(), "empty", nullptr)), nullptr);
    EXPECT_EQ(hf_json_iterator_start(hf_json_get_node_ex(root.get(), "hits", nullptr)), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Getters, setters, rename, remove

TEST(JsonValues, GettersByType) {
    Node root = example();
    hf_json_create_node(root.get(), "pi", "3.25", HF_JSON_NUMBER);
    // 3000000000 is above the int32 maximum of 2147483647 but fits an int64. The same member
    // therefore succeeds below with the int64 getter and fails with ERANGE in the table of
    // refusals.
    hf_json_create_node(root.get(), "big", "3000000000", HF_JSON_NUMBER);
    int32_t i = 0;
    int64_t l = 0;
    float f = 0;
    bool b = false;
    EXPECT_TRUE(hf_json_get_value_int(root.get(), "hits", &i));
    EXPECT_EQ(i, 3);
    EXPECT_TRUE(hf_json_get_value_float(root.get(), "pi", &f));
    // 3.25 has an exact binary form, so comparing floats for equality is reliable here.
    EXPECT_EQ(f, 3.25f);
    EXPECT_TRUE(hf_json_get_value_int64(root.get(), "big", &l));
    EXPECT_EQ(l, 3000000000LL);
    EXPECT_TRUE(hf_json_get_value_bool(root.get(), "meta/ok", &b));
    EXPECT_TRUE(b);
    EXPECT_EQ(string_value(root.get(), "hits"), "3");
    hf_json_node **children = nullptr;
    // The list and the member map are handed out without a copy and stay with their node. They
    // must not be freed here, and they are good only as long as the node keeps them.
    EXPECT_TRUE(hf_json_get_value_list(root.get(), "list", &children));
    EXPECT_EQ(hf_lstlen(children), 2u);
    hf_hashmap *members = nullptr;
    EXPECT_TRUE(hf_json_get_value_object(root.get(), "meta", &members));
    EXPECT_EQ(hf_map_count(members), 1u);

    struct Case {
        // Lambdas without captures convert to plain function pointers, which lets each row call a
        // getter with its own output type. The outputs may stay unset because the calls must fail
        // and the values are never read.
        bool (*get)(hf_json_node *);
        const char *message;
    };
    const Case cases[] = {
        {[](hf_json_node *r) { int32_t v; return hf_json_get_value_int(r, "rule", &v); },
         "Error retrieved node is not of type number"},
        {[](hf_json_node *r) { float v; return hf_json_get_value_float(r, "rule", &v); },
         "Error retrieved node is not of type number: 4"},
        {[](hf_json_node *r) { int32_t v; return hf_json_get_value_int(r, "big", &v); },
         strerror(ERANGE)},
        {[](hf_json_node *r) { bool v; return hf_json_get_value_bool(r, "hits", &v); },
         "Error retrieved node is not of type number"},
        {[](hf_json_node *r) { char *v; return hf_json_get_value_string(r, "meta", &v); },
         "Error retrieved node cannot be treated as a string"},
        {[](hf_json_node *r) { hf_json_node **v; return hf_json_get_value_list(r, "meta", &v); },
         "Error retrieved node is not of type array"},
        {[](hf_json_node *r) { hf_hashmap *v; return hf_json_get_value_object(r, "list", &v); },
         "Error retrieved node is not of type object"},
        {[](hf_json_node *r) { int32_t v; return hf_json_get_value_int(r, "none/x", &v); },
         "Unable to retrieve node [none/x]"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_FALSE(c.get(root.get())) << c.message;
        EXPECT_TRUE(log.contains(c.message)) << c.message << "\n" << log.dump();
    }
}

TEST(JsonValues, StringGetterResolvesEscapes) {
    struct Case {
        const char *stored;
        std::string text;
    };
    const Case cases[] = {
        {R"(a\"b)", "a\"b"},
        {R"(back\\slash)", "back\\slash"},
        {R"(\n\t\f\v\r\b)", "\n\t\f\v\r\b"},
        {R"(\abell)", "bell"},
        {R"(\/\q)", "/q"},
        {R"(\u00e9\u20ac)", "\xc3\xa9\xe2\x82\xac"},
        {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
        {R"(\ud83d)", "\xef\xbf\xbd"},
        {R"(\u12)", "u12"},
        {R"(end\)", "end"},
    };
    for (const Case &c : cases) {
        Node root(hf_json_parse_string("[\"\"]"));
        ASSERT_TRUE(root);
        // Stored text as the parser would keep it.
        hf_json_node *s = hf_json_node_index(root.get(), 0);
        // The value is replaced by hand because creating the node would escape the text again and
        // parsing would refuse some of these escapes. strdup keeps to malloc memory, which is what
        // the node releases later.
        free(s->value);
        s->value = strdup(c.stored);
        EXPECT_EQ(string_value(s, nullptr), c.text) << c.stored;
    }
}

TEST(JsonValues, SettersRenameAndRemove) {
    Node root = example();
    EXPECT_TRUE(hf_json_set_value_int(root.get(), "hits", -4));
    EXPECT_TRUE(hf_json_set_value_bool(root.get(), "meta/ok", false));
    EXPECT_TRUE(hf_json_set_value_string(root.get(), "rule", "new \"rule\""));
    // 1LL << 40 is 1099511627776, too large for 32 bits, so a setter that narrowed the value would
    // show in the printed text.
    EXPECT_TRUE(hf_json_set_value_int64(root.get(), "list[0]", 1LL << 40));
    EXPECT_EQ(print(root.get(), false),
              R"({"rule":"new \"rule\"","hits":-4,"list":[1099511627776,"x"],"meta":{"ok":false},"empty":[]})");
    EXPECT_EQ(string_value(root.get(), "rule"), "new \"rule\"");
    {
        LogCapture log;
        // The typed setters do not change a node's type: a bool cannot be put into a number. A
        // string cannot replace a container either.
        EXPECT_FALSE(hf_json_set_value_bool(root.get(), "hits", true));
        EXPECT_TRUE(log.contains("Error retrieved node is not of type number"));
        EXPECT_FALSE(hf_json_set_value_int(root.get(), "nothing", 1));
        EXPECT_TRUE(log.contains("Unable to retrieve node [nothing]"));
        EXPECT_FALSE(hf_json_set_value_string(root.get(), "meta", "x"));
        EXPECT_TRUE(log.contains("Error retrieved node cannot be treated as a string"));
    }

    // Setting a container to what it holds keeps it; another value replaces and frees the old.
    hf_json_node **children = nullptr;
    // The getter returns the very pointer the node holds. If the setter freed the old list before
    // comparing, it would destroy the children it is about to keep.
    ASSERT_TRUE(hf_json_get_value_list(root.get(), "list", &children));
    EXPECT_TRUE(hf_json_set_value_list(root.get(), "list", children));
    EXPECT_EQ(hf_json_num_children(hf_json_get_node_ex(root.get(), "list", nullptr)), 2u);
    hf_hashmap *members = nullptr;
    ASSERT_TRUE(hf_json_get_value_object(root.get(), "meta", &members));
    EXPECT_TRUE(hf_json_set_value_object(root.get(), "meta", members));
    EXPECT_EQ(print(hf_json_get_node_ex(root.get(), "meta", nullptr), false), R"({"ok":false})");
    hf_json_node **fresh = nullptr;
    // The new list and its node pass to the tree with the next call, so nothing here frees them.
    // Passing null for an object leaves it empty, and it prints as {}.
    ASSERT_TRUE(hf_lstcat(&fresh, hf_json_create_node_null_ex(nullptr, nullptr)));
    EXPECT_TRUE(hf_json_set_value_list(root.get(), "list", fresh));
    EXPECT_TRUE(hf_json_set_value_object(root.get(), "meta", nullptr));

    // Renaming keeps the member's place; a taken name is refused.
    hf_json_node *hits = hf_json_get_node_ex(root.get(), "hits", nullptr);
    EXPECT_FALSE(hf_json_rename_node(root.get(), hits, "rule"));
    // The node itself survives the rename, so the hits pointer stays usable although the path
    // "hits" no longer finds anything.
    EXPECT_TRUE(hf_json_rename_node(root.get(), hits, "count"));
    EXPECT_EQ(print(root.get(), false),
              R"({"rule":"new \"rule\"","count":-4,"list":[null],"meta":{},"empty":[]})");
    EXPECT_EQ(hf_json_get_node_ex(root.get(), "hits", nullptr), nullptr);
    {
        LogCapture log;
        // A number is passed as the parent, which can have no members to rename.
        EXPECT_FALSE(hf_json_rename_node(hits, hits, "x"));
        EXPECT_TRUE(log.contains("Programmer Error! Parent node is not complex!"));
    }

    // Removal from arrays and objects; a path that finds nothing is no failure.
    hf_json_node *list = hf_json_get_node_ex(root.get(), "list", nullptr);
    // The list holds one null from the replacement above. With 2 and 3 added it is [null,2,3], and
    // removing index 1 leaves [null,3].
    hf_json_create_node_int_ex(list, nullptr, 2);
    hf_json_create_node_int_ex(list, nullptr, 3);
    EXPECT_TRUE(hf_json_remove_node(root.get(), "list[1]"));
    EXPECT_TRUE(hf_json_remove_node(root.get(), "rule"));
    EXPECT_TRUE(hf_json_remove_node(root.get(), "no/such/node"));
    EXPECT_EQ(print(root.get(), false), R"({"count":-4,"list":[null,3],"meta":{},"empty":[]})");
}

// A string set on any scalar prints as a string: the output stays JSON and reads back the same.
TEST(JsonValues, StringSetOnAnyScalarStaysJson) {
    // The first three members start as a number, a bool and a null, which print without quotes.
    // Unless the setter also changed their type, the new text would come out bare and could not be
    // parsed again. The fourth is a string already and serves as the plain case.
    for (const char *member : {"num", "yes", "none", "text"}) {
        SCOPED_TRACE(member);
        Node root(hf_json_parse_string(R"({"num":7,"yes":true,"none":null,"text":"t"})"));
        ASSERT_TRUE(root);
        ASSERT_TRUE(hf_json_set_value_string(root.get(), member, "say \"hi\"\n"));
        EXPECT_EQ(hf_json_get_node_type(root.get(), member), HF_JSON_STRING);
        const std::string text = print(root.get(), false);
        Node again(hf_json_parse_string(text.c_str()));
        ASSERT_TRUE(again) << text;
        EXPECT_EQ(hf_json_get_node_type(again.get(), member), HF_JSON_STRING);
        EXPECT_EQ(string_value(again.get(), member), "say \"hi\"\n");
    }
}

// Appending, counting, indexing and iterating do not walk the child array: a long array costs
// a bounded number of slot steps per child, in the parser and outside it.
TEST(JsonValues, LongArraysCostLinearWork) {
    // Large enough to tell linear from quadratic work: walking the array for every append would
    // take about 12.8 billion steps, against a limit of 480000.
    constexpr uint32_t kCount = 160000;
    std::string text = "[";
    for (uint32_t i = 0; i < kCount; ++i) text += i == 0 ? "1" : ",1";
    text += "]";
    // The counter keeps running, so each part of the test compares the difference from a value
    // taken just before it.
    uint64_t before = hf_json_steps();
    Node root(hf_json_parse_string(text.c_str()));
    ASSERT_TRUE(root);
    EXPECT_LE(hf_json_steps() - before, 3ull * kCount);
    EXPECT_EQ(hf_json_num_children(root.get()), kCount);

    before = hf_json_steps();
    hf_json_iterator *it = hf_json_iterator_start(root.get());
    ASSERT_NE(it, nullptr);
    uint32_t seen = 0;
    for (hf_json_node *child = nullptr; hf_json_iterator_next(it, &child);) ++seen;
    while (hf_json_iterator_prev(it, nullptr)) ++seen;
    hf_json_iterator_end(it);
    // 160 rounds of indexing and counting. If counting alone walked the array, it would add over
    // 25 million steps, while only 1000 are allowed beyond the two passes of the iterator.
    for (uint32_t i = 0; i < kCount; i += 1000) {
        EXPECT_NE(hf_json_node_index(root.get(), i), nullptr);
        EXPECT_EQ(hf_json_num_children(root.get()), kCount);
    }
    EXPECT_EQ(seen, 2 * kCount);
    EXPECT_LE(hf_json_steps() - before, 2ull * kCount + 1000);

    // Built outside the parser, and with an array handed over whole.
    Node built(hf_json_create_node_array_ex(nullptr, nullptr, nullptr));
    before = hf_json_steps();
    for (uint32_t i = 0; i < kCount; ++i) {
        ASSERT_NE(hf_json_create_node_int_ex(built.get(), nullptr, static_cast<int32_t>(i)), nullptr);
    }
    EXPECT_LE(hf_json_steps() - before, 3ull * kCount);
    hf_json_node **children = nullptr;
    // hf_lstcat builds this list outside the node, so the node has to work out the length of what
    // it receives. If it kept the old count of 160000, the bool added next would not land directly
    // after the three nulls.
    for (int i = 0; i < 3; ++i) hf_lstcat(&children, hf_json_create_node_null_ex(nullptr, nullptr));
    ASSERT_TRUE(hf_json_set_value_list(built.get(), nullptr, children));
    ASSERT_NE(hf_json_create_node_bool_ex(built.get(), nullptr, true), nullptr);
    EXPECT_EQ(print(built.get(), false), "[null,null,null,true]");
    // A removal must lower the count along with moving the items: three remain, so index 3 is now
    // past the end.
    EXPECT_TRUE(hf_json_remove_node(built.get(), "[0]"));
    EXPECT_EQ(hf_json_num_children(built.get()), 3u);
    EXPECT_EQ(hf_json_node_index(built.get(), 3), nullptr);
    EXPECT_EQ(print(built.get(), false), "[null,null,true]");
}

// ---------------------------------------------------------------------------------------------
// Parser

TEST(JsonParser, RoundTrips) {
    // The output must equal the input byte for byte, so numbers have to keep their spelling: 1e+5
    // and 2e-3 come back as they were, although the node creator refuses text with an e in it.
    const char *const texts[] = {
        kCompact,
        R"({"a":1,"b":[true,null]})",
        R"([{"x":[[],{}]},-0.5,"s\"q\\",false,1e+5,2e-3])",
        R"({"nested":{"deeper":{"deepest":[1,[2,[3]]]}}})",
        R"([])",
    };
    for (const char *text : texts) {
        Node root(hf_json_parse_string(text));
        ASSERT_TRUE(root) << text;
        EXPECT_EQ(print(root.get(), false), text);
    }
    Node pretty(hf_json_parse_string(kPretty));
    ASSERT_TRUE(pretty);
    EXPECT_EQ(print(pretty.get(), true), kPretty);

    // Blanks around the tokens are skipped, and text after the closing bracket of the root is
    // ignored and not treated as an error.
    Node ab(hf_json_parse_string(R"(  {"a" : 1 , "b" : [ true , null ] } trailing text)"));
    ASSERT_TRUE(ab);
    EXPECT_EQ(hf_json_get_node_type(ab.get(), "a"), HF_JSON_NUMBER);
    EXPECT_STREQ(text_of(hf_json_get_node_ex(ab.get(), "a", nullptr)), "1");
    EXPECT_EQ(hf_json_get_node_type(ab.get(), "b[0]"), HF_JSON_BOOL);
    EXPECT_STREQ(text_of(hf_json_get_node_ex(ab.get(), "b[0]", nullptr)), "true");
    EXPECT_EQ(hf_json_get_node_type(ab.get(), "b[1]"), HF_JSON_NULL);

    // Keywords in capitals after ':'; the closing bracket is not matched against the opening.
    Node caps(hf_json_parse_string(R"({"a":TRUE,"b":Null})"));
    ASSERT_TRUE(caps);
    EXPECT_EQ(print(caps.get(), false), R"({"a":true,"b":null})");
    Node mixed(hf_json_parse_string("[1}"));
    ASSERT_TRUE(mixed);
    EXPECT_EQ(print(mixed.get(), false), "[1]");

    // Escapes stay in the stored text; the getter resolves them.
    Node quoted(hf_json_parse_string(R"(["say \"hi\"", "a\\"])"));
    ASSERT_TRUE(quoted);
    EXPECT_STREQ(text_of(hf_json_node_index(quoted.get(), 0)), R"(say \"hi\")");
    EXPECT_EQ(string_value(quoted.get(), "[0]"), "say \"hi\"");
    EXPECT_STREQ(text_of(hf_json_node_index(quoted.get(), 1)), R"(a\\)");
    EXPECT_EQ(string_value(quoted.get(), "[1]"), "a\\");

    // Exactly the deepest nesting allowed.
    const std::string deepest =
        std::string(HF_JSON_MAX_DEPTH, '[') + std::string(HF_JSON_MAX_DEPTH, ']');
    Node deep(hf_json_parse_string(deepest.c_str()));
    ASSERT_TRUE(deep);
    EXPECT_EQ(print(deep.get(), false), deepest);
}

TEST(JsonParser, Refusals) {
    struct Case {
        std::string text;
        // Null marks an input that must be accepted. Otherwise this is a part of the expected log
        // text.
        const char *message;
    };
    // The near misses are deliberate: a capital keyword is refused in an array though accepted
    // after a colon, and so are a capital E and an exponent without a sign. Newline and tab show
    // as blanks in the quoted excerpt. The string ending in two backslashes is accepted because
    // the second belongs to the first, leaving the quote free to close it. The last row goes one
    // level beyond the limit RoundTrips still accepts.
    const Case cases[] = {
        {"1", "Encountered unexpected '1' at start of json, expected '{' or '['"},
        {"", "Encountered unexpected '\\0' at start of json, expected '{' or '['"},
        {"[2E-3]", "Unexpected character 'E'"},
        {"[1,TRUE]", "Unexpected character 'T' at position 2 in: [[1,TRUE]]"},
        {"[1,\n\tTRUE]", "Unexpected character 'T' at position 4 in: [[1,  TRUE]]"},
        {R"({"a":1e5})", "Unexpected character 'e' at position 5 in: [{\"a\":1e5}]"},
        {"[1,]", "Unexpected character ']'"},
        {R"({"a":1,})", "Unexpected character '}'"},
        {R"({"a"})", "Unexpected character '}'"},
        {R"({"a" "b"})", "Unexpected character '\"'"},
        {"[1 2]", "Unexpected character '2'"},
        {"{1}", "Encountered invalid json"},
        {"[:]", "Encountered invalid json"},
        {R"({"a":1,"a":2})", "Failed to store node in parent object map"},
        {"[tru]", "Invalid keyword: tru]"},
        {"[yes]", "Unknown field encountered: [yes]]"},
        {"[--1]", "Error parsing number"},
        {"[1", "Unexpected end of json"},
        {"[", "Unexpected end of json"},
        {R"({"a":[1,2)", "Unexpected end of json"},
        {R"({"a":)", "Unexpected end of json"},
        {R"(["abc)", "Unterminated string in json"},
        {R"(["a\)", "Escape character found at end of string"},
        {R"(["a\\"])", nullptr},  // ends with an escaped backslash: accepted
        {R"(["a\x"])", "Invalid escape sequence in json string"},
        {"[\"a\nb\"]", "Control character in json string"},
        {std::string(HF_JSON_MAX_DEPTH + 1, '[') + std::string(HF_JSON_MAX_DEPTH + 1, ']'),
         "Json nested deeper than 512 levels"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        Node root(hf_json_parse_string(c.text.c_str()));
        if (c.message == nullptr) {
            EXPECT_TRUE(root) << c.text << "\n" << log.dump();
            continue;
        }
        EXPECT_FALSE(root) << c.text;
        EXPECT_TRUE(log.contains(c.message)) << c.text << "\n" << log.dump();
    }

    // The excerpt around a bad character: at most 16 characters before it, 32 in all, and
    // never outside the text.
    const std::string text = R"({"first":1,"second":2,"third":3 "fourth":4})";
    LogCapture log;
    EXPECT_EQ(hf_json_parse_string(text.c_str()), nullptr);
    EXPECT_TRUE(log.contains(R"(Unexpected character '"' at position 31 in: [nd":2,"third":3 "fourth":4}])"))
        << log.dump();
}

TEST(JsonParser, PartialParsesOneContainersContent) {
    Node array(hf_json_create_node_array_ex(nullptr, nullptr, nullptr));
    // The text starts behind the opening bracket, because the caller has already created the
    // container that receives the items.
    const char *text = "1, \"two\"] rest";
    const char *end = nullptr;
    ASSERT_TRUE(hf_json_parse_partial(text, array.get(), &end));
    // end points into the text passed in, directly behind the closing bracket, so a caller can go
    // on reading from there as long as that text lives.
    EXPECT_STREQ(end, " rest");
    EXPECT_EQ(print(array.get(), false), R"([1,"two"])");
    LogCapture log;
    Node scalar(hf_json_create_node_int_ex(nullptr, nullptr, 1));
    // A scalar cannot take in children, so it is refused whatever the text holds.
    EXPECT_FALSE(hf_json_parse_partial("1]", scalar.get(), &end));
    EXPECT_TRUE(log.contains(kEinval));
}

// Each test gets a fresh directory tree and a log capture that covers its whole body. Note that
// root here is the directory helper, while in the other tests that name is a Node.
class JsonFiles : public testing::Test {
protected:
    TempRoot root;
    LogCapture log;
};

TEST_F(JsonFiles, ParseFileAndFullFile) {
    // The leading newline has to be skipped before the opening brace is found.
    const std::string one = root.write("/etc/quorvane/one.json", "\n{\"a\": [1, 2]}\n");
    Node parsed(hf_json_parse_file(one.c_str()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(print(parsed.get(), false), R"({"a":[1,2]})");

    // Three objects, separated by a newline and by stray text that the scan passes over. The
    // second one has braces inside a string and a nested object, so its end is found only if
    // quoted braces are ignored and the others are counted.
    const std::string many = root.write(
        "/etc/quorvane/many.json",
        "{\"n\":1}\n{\"s\":\"has } and { inside\",\"o\":{\"x\":null}}garbage{\"n\":3}\n");
    hf_json_node **roots = hf_json_parse_full_file(many.c_str());
    // The count is asserted before indexing, so a short result ends the test instead of reading
    // past the list.
    ASSERT_EQ(hf_lstlen(roots), 3u);
    EXPECT_EQ(print(roots[0], false), R"({"n":1})");
    EXPECT_EQ(print(roots[1], false), R"({"s":"has } and { inside","o":{"x":null}})");
    EXPECT_EQ(print(roots[2], false), R"({"n":3})");
    // hf_lstdestroy passes each entry as a void pointer, so the lambda casts it back. This
    // releases the roots as well as the list that holds them.
    hf_lstdestroy(&roots, [](void *n) { hf_json_destroy_node(static_cast<hf_json_node *>(n)); });

    // A block that does not parse, or does not end, stops the scan; earlier roots stay.
    const std::string broken =
        root.write("/etc/quorvane/broken.json", "{\"ok\":true}{\"bad\":}{\"never\":1}{\"open\":");
    roots = hf_json_parse_full_file(broken.c_str());
    ASSERT_EQ(hf_lstlen(roots), 1u);
    EXPECT_TRUE(log.contains("Error parsing json string"));
    hf_lstdestroy(&roots, [](void *n) { hf_json_destroy_node(static_cast<hf_json_node *>(n)); });
    // Here the second block never closes, so the search for its end fails before any parsing of
    // it.
    const std::string unended = root.write("/etc/quorvane/unended.json", "{\"a\":1}{\"open\":");
    roots = hf_json_parse_full_file(unended.c_str());
    ASSERT_EQ(hf_lstlen(roots), 1u);
    EXPECT_TRUE(log.contains("Failed to find ending '}' brace"));
    hf_lstdestroy(&roots, [](void *n) { hf_json_destroy_node(static_cast<hf_json_node *>(n)); });

    const std::string missing = root.path("/etc/quorvane/missing.json");
    EXPECT_EQ(hf_json_parse_file(missing.c_str()), nullptr);
    EXPECT_TRUE(log.contains("file path " + missing + " does not exist"));
    // A directory is refused as well: the path exists because files were written below it, but it
    // yields no list.
    EXPECT_EQ(hf_json_parse_full_file(root.path("/etc").c_str()), nullptr);
    EXPECT_TRUE(log.contains("does not exist"));
}

}  // namespace
