// JSON trees: typed nodes built in memory, written compact or indented, looked up by path, and
// parsed from text.
//
// Node values are kept as text in JSON source form: numbers as their digits, booleans as "true"
// or "false", null as "null", strings as the characters between the quotes, escaped. The string
// constructors and setters escape what they are given (", \ and control characters), so any text
// (rule names from the socket, reverse names, command output) stays one string value and the
// writer, which prints the stored text as it is, always prints valid JSON; the string getter
// resolves the escapes again, so a round trip gives back the original text. Member names are kept
// as given and escaped when written.
//
// Ownership: a tree is owned by its root. A node attached to a parent belongs to it, and
// hf_json_destroy_node frees a node with its whole subtree. Arrays hold their children in a
// NULL-terminated array (hf_nulltermlist.h) that keeps spare room, so appending a child, counting
// the children and stepping an iterator take constant time however long the array grows;
// objects hold theirs in a hash map from member name to child whose free function destroys the
// child; members keep the order they were added in, which is also the output order, and their
// names are unique. Strings returned by the getters and by hf_json_to_string_ex are new heap
// strings the caller frees; nodes, arrays and maps returned by the lookups belong to the tree.
// A child array handed out by hf_json_get_value_list is read only: it is grown and shrunk through
// hf_json_add_node and hf_json_remove_node, or replaced whole with hf_json_set_value_list.
//
// The parser takes untrusted text. It refuses input that ends inside an open container, nesting
// deeper than HF_JSON_MAX_DEPTH, control characters and unknown escapes inside strings, and a
// number strtod does not read whole (so "1e5" is refused: an exponent needs its sign, as in
// "1e+5"). Beyond strict JSON it accepts, as designed: a closing bracket of either kind ("[1}"
// is an array holding 1), the keywords in any letter case after a colon ("TRUE"), numbers that
// begin with '+' or '.' or hold leading zeros ("007"), and any text after the closing bracket of
// the root, which is not examined.
//
// Failures are reported once through the error log and by the result (false, NULL or 0).
//
// The system has no threads: the process-wide step count below is a plain counter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "library/hf_hashmap.h"

enum : int32_t {
    HF_JSON_UNKNOWN = 1,
    HF_JSON_NUMBER = 2,
    HF_JSON_STRING = 4,
    HF_JSON_BOOL = 8,
    HF_JSON_NULL = 16,
    HF_JSON_ARRAY = 32,
    HF_JSON_OBJECT = 64,
};
// Mask of the two container types.
constexpr int32_t HF_JSON_CONTAINER = HF_JSON_ARRAY | HF_JSON_OBJECT;
// Deepest nesting of containers the parser accepts.
constexpr unsigned HF_JSON_MAX_DEPTH = 512;

struct hf_json_node {
    int32_t type;
    char *name;
    // Scalars: the text (char *); arrays: a NULL-terminated array of hf_json_node *; objects: a
    // hf_hashmap from member name to hf_json_node *.
    void *value;
    // Arrays: the number of children in `value`, and the pointer slots allocated for them and
    // the terminator. Kept by the module; 0 for every other node.
    size_t nchildren;
    size_t nslots;
};

struct hf_json_iterator {
    hf_json_node *node;
    long index;              // array: position of the current child, -1 before the first
    hf_map_iterator *map_it; // object
    bool done;
};

// Construction. With a parent the new node is attached to it (and destroyed when that fails).
// The generic form takes the text of a scalar, or takes over a container's array or map.
hf_json_node *hf_json_create_node(hf_json_node *parent, const char *name, const void *value,
                                  int32_t type);
hf_json_node *hf_json_create_node_object_ex(hf_json_node *parent, const char *name,
                                            hf_hashmap *members);
hf_json_node *hf_json_create_node_array_ex(hf_json_node *parent, const char *name,
                                           hf_json_node **children);
hf_json_node *hf_json_create_node_null_ex(hf_json_node *parent, const char *name);
hf_json_node *hf_json_create_node_bool_ex(hf_json_node *parent, const char *name, bool value);
hf_json_node *hf_json_create_node_string_ex(hf_json_node *parent, const char *name,
                                            const char *text);
hf_json_node *hf_json_create_node_int_ex(hf_json_node *parent, const char *name, int32_t value);
hf_json_node *hf_json_create_node_int64_ex(hf_json_node *parent, const char *name, int64_t value);
// A value that is not finite is refused.
hf_json_node *hf_json_create_node_float_ex(hf_json_node *parent, const char *name, float value);

bool hf_json_add_node(hf_json_node *parent, hf_json_node *child);
void hf_json_destroy_node(hf_json_node *node);

// Writing. The compact form has no blank and no line feed; the pretty form indents by four
// blanks and ends every element, and the whole text, with a line feed. False when a node could
// not be written (a scalar without text) or the stream failed.
bool hf_json_print(FILE *stream, const hf_json_node *node, bool pretty);
char *hf_json_to_string_ex(const hf_json_node *node, bool pretty, size_t *size);

// Lookup. Paths look like "meta/ok" or "list[1]/name".
hf_json_node *hf_json_get_node_ex(hf_json_node *container, const char *path,
                                  hf_json_node **parent);
hf_json_node *hf_json_node_index(hf_json_node *container, uint32_t index);
uint32_t hf_json_num_children(const hf_json_node *container);
int32_t hf_json_get_node_type(hf_json_node *node, const char *path);
// The node at `path` from `container`, else from each nested container in turn, depth first.
hf_json_node *hf_json_find_node(hf_json_node *container, const char *path);

hf_json_iterator *hf_json_iterator_start(hf_json_node *container);
bool hf_json_iterator_next(hf_json_iterator *it, hf_json_node **child);
bool hf_json_iterator_prev(hf_json_iterator *it, hf_json_node **child);
void hf_json_iterator_end(hf_json_iterator *it);

// Typed getters and setters; `path` may be NULL for the node itself.
bool hf_json_get_value_float(hf_json_node *node, const char *path, float *out);
bool hf_json_get_value_int(hf_json_node *node, const char *path, int32_t *out);
bool hf_json_get_value_int64(hf_json_node *node, const char *path, int64_t *out);
bool hf_json_get_value_bool(hf_json_node *node, const char *path, bool *out);
// A new copy of a scalar's text with its escapes resolved.
bool hf_json_get_value_string(hf_json_node *node, const char *path, char **out);
bool hf_json_get_value_list(hf_json_node *node, const char *path, hf_json_node ***out);
bool hf_json_get_value_object(hf_json_node *node, const char *path, hf_hashmap **out);
bool hf_json_set_value_int(hf_json_node *node, const char *path, int32_t value);
bool hf_json_set_value_int64(hf_json_node *node, const char *path, int64_t value);
bool hf_json_set_value_float(hf_json_node *node, const char *path, float value);
bool hf_json_set_value_bool(hf_json_node *node, const char *path, bool value);
// Any scalar (a number, bool or null too) becomes a string node holding `text`, so the writer
// still prints valid JSON.
bool hf_json_set_value_string(hf_json_node *node, const char *path, const char *text);
bool hf_json_set_value_list(hf_json_node *node, const char *path, hf_json_node **children);
bool hf_json_set_value_object(hf_json_node *node, const char *path, hf_hashmap *members);

bool hf_json_rename_node(hf_json_node *parent, hf_json_node *node, const char *name);
// Removes and destroys the node at `path`; true also when there is none.
bool hf_json_remove_node(hf_json_node *container, const char *path);

// The child slots the module has walked, written, moved or copied in this process: a diagnostic
// figure with which tests and benchmarks show that work on arrays stays linear, without a clock.
uint64_t hf_json_steps();

// Parsing: the root of the first JSON value of the text, which must be an object or an array.
hf_json_node *hf_json_parse_string(const char *text);
hf_json_node *hf_json_parse_file(const char *path);
// The roots of several objects written one after another in a file, as a NULL-terminated array
// (NULL when there is none); destroy each root, then the array.
hf_json_node **hf_json_parse_full_file(const char *path);
// Parses the content of one container, from just after its opening bracket up to its closing
// bracket, into `container`; the position after the closing bracket goes to *end.
bool hf_json_parse_partial(const char *text, hf_json_node *container, const char **end);
