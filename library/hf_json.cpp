#include "library/hf_json.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_nulltermlist.h"

namespace {

// Child slots walked, written, moved or copied (see hf_json_steps).
uint64_t steps = 0;

bool is_container(const hf_json_node *node) { return (node->type & HF_JSON_CONTAINER) != 0; }

hf_json_node **children_of(const hf_json_node *node) {
    return static_cast<hf_json_node **>(node->value);
}

hf_hashmap *members_of(const hf_json_node *node) { return static_cast<hf_hashmap *>(node->value); }

void destroy_member(void *node) { hf_json_destroy_node(static_cast<hf_json_node *>(node)); }

// Makes `children` (a NULL-terminated array, or NULL) the child array of the array node, counting
// it once.
void adopt_children(hf_json_node *array, hf_json_node **children) {
    array->value = children;
    array->nchildren = hf_lstlen(children);
    array->nslots = children != nullptr ? array->nchildren + 1 : 0;
    steps += array->nchildren;
}

// Appends a child to the array node, growing its room geometrically; false when memory runs out.
bool append_child(hf_json_node *array, hf_json_node *child) {
    if (array->nchildren + 2 > array->nslots) {
        const size_t slots = array->nslots < 8 ? 8 : array->nslots * 2;
        auto **grown = static_cast<hf_json_node **>(
            realloc(array->value, slots * sizeof(hf_json_node *)));
        if (grown == nullptr) {
            HF_REPORT_ENOMEM();
            return false;
        }
        steps += array->nchildren;  // moved by the growth
        array->value = grown;
        array->nslots = slots;
    }
    hf_json_node **children = static_cast<hf_json_node **>(array->value);
    children[array->nchildren++] = child;
    children[array->nchildren] = nullptr;
    ++steps;
    return true;
}

// `text` in JSON source form: ", \ and control characters escaped.
std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char code[8];
                    snprintf(code, sizeof code, "\\u%04x", c);
                    out += code;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of "\uXXXX" at `p` (just after the 'u'), or -1.
long hex4(const char *p) {
    long v = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = hex_value(p[i]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

void put_utf8(std::string &out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Resolves the escapes of JSON source text. "\a" is dropped; a backslash before a character
// without a meaning is dropped and the character kept.
std::string unescaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == text.size()) break;
        switch (const char e = text[i]) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            case 'a': break;
            case 'u': {
                const long unit = i + 4 < text.size() ? hex4(text.data() + i + 1) : -1;
                if (unit < 0) {
                    out += e;
                    break;
                }
                i += 4;
                unsigned long cp = static_cast<unsigned long>(unit);
                if (unit >= 0xd800 && unit <= 0xdbff && i + 6 < text.size() &&
                    text[i + 1] == '\\' && text[i + 2] == 'u') {
                    const long low = hex4(text.data() + i + 3);
                    if (low >= 0xdc00 && low <= 0xdfff) {
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (static_cast<unsigned long>(low) - 0xdc00);
                        i += 6;
                    }
                }
                if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd;
                put_utf8(out, cp);
                break;
            }
            default: out += e; break;
        }
    }
    return out;
}

char *dup_string(const std::string &text) {
    char *copy = strdup(text.c_str());
    if (copy == nullptr) HF_REPORT_ENOMEM();
    return copy;
}

hf_json_node *new_node(int32_t type, const char *name) {
    auto *node = static_cast<hf_json_node *>(HF_CALLOC(1, sizeof(hf_json_node)));
    if (node == nullptr) return nullptr;
    node->type = type;
    if (name != nullptr) {
        node->name = strdup(name);
        if (node->name == nullptr) {
            HF_REPORT_ENOMEM();
            free(node);
            return nullptr;
        }
    }
    return node;
}

// Attaches a made node to its parent, if there is one; a node that cannot be attached goes.
hf_json_node *attach(hf_json_node *parent, hf_json_node *node) {
    if (node == nullptr || parent == nullptr) return node;
    if (!hf_json_add_node(parent, node)) {
        hf_json_destroy_node(node);
        HF_LOG_ERROR("Error appending new node to parent node");
        return nullptr;
    }
    return node;
}

hf_json_node *scalar_node(hf_json_node *parent, const char *name, int32_t type,
                          const std::string &text) {
    hf_json_node *node = new_node(type, name);
    if (node == nullptr) return nullptr;
    node->value = dup_string(text);
    if (node->value == nullptr) {
        hf_json_destroy_node(node);
        return nullptr;
    }
    return attach(parent, node);
}

bool valid_number_text(const char *text) {
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p != '-' && *p != '.' && !isdigit(static_cast<unsigned char>(*p))) {
            HF_LOG_ERROR("Error input number contained invalid character");
            return false;
        }
    }
    errno = 0;
    char *end = nullptr;
    strtof(text, &end);
    if (errno == ERANGE) {
        HF_LOG_ERROR("Error input number causues float overflow/underflow");
        return false;
    }
    if (end == text || *end != '\0') {
        HF_LOG_ERROR("Error input number contains non-numeric information after the last digit");
        return false;
    }
    return true;
}

std::string int_text(int64_t value) {
    char text[32];
    snprintf(text, sizeof text, "%" PRId64, value);
    return text;
}

bool float_text(float value, std::string &text) {
    if (!std::isfinite(value)) {
        HF_LOG_ERROR("Error input number is not finite");
        return false;
    }
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%f", static_cast<double>(value));
    text = buffer;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

hf_json_node *hf_json_create_node(hf_json_node *parent, const char *name, const void *value,
                                  int32_t type) {
    switch (type) {
        case HF_JSON_UNKNOWN:
        case HF_JSON_NUMBER:
        case HF_JSON_STRING:
        case HF_JSON_BOOL:
        case HF_JSON_NULL:
        case HF_JSON_ARRAY:
        case HF_JSON_OBJECT:
            break;
        default:
            HF_LOG_ERRNO(EINVAL);
            return nullptr;
    }
    const char *text = static_cast<const char *>(value);
    if (type == HF_JSON_NULL) return scalar_node(parent, name, type, "null");
    if ((type & HF_JSON_CONTAINER) != 0 || value == nullptr) {
        hf_json_node *node = new_node(type, name);
        if (node == nullptr) return nullptr;
        if (type == HF_JSON_ARRAY) {
            adopt_children(node, static_cast<hf_json_node **>(const_cast<void *>(value)));
        } else {
            node->value = const_cast<void *>(value);
        }
        return attach(parent, node);
    }
    if (type == HF_JSON_BOOL) {
        return scalar_node(parent, name, type, strcasecmp(text, "true") == 0 ? "true" : "false");
    }
    if (type == HF_JSON_NUMBER) {
        if (!valid_number_text(text)) return nullptr;
        return scalar_node(parent, name, type, text);
    }
    if (type == HF_JSON_UNKNOWN) return scalar_node(parent, name, type, text);
    return scalar_node(parent, name, type, escaped(text));
}

hf_json_node *hf_json_create_node_object_ex(hf_json_node *parent, const char *name,
                                            hf_hashmap *members) {
    return hf_json_create_node(parent, name, members, HF_JSON_OBJECT);
}

hf_json_node *hf_json_create_node_array_ex(hf_json_node *parent, const char *name,
                                           hf_json_node **children) {
    return hf_json_create_node(parent, name, children, HF_JSON_ARRAY);
}

hf_json_node *hf_json_create_node_null_ex(hf_json_node *parent, const char *name) {
    return scalar_node(parent, name, HF_JSON_NULL, "null");
}

hf_json_node *hf_json_create_node_bool_ex(hf_json_node *parent, const char *name, bool value) {
    return scalar_node(parent, name, HF_JSON_BOOL, value ? "true" : "false");
}

hf_json_node *hf_json_create_node_string_ex(hf_json_node *parent, const char *name,
                                            const char *text) {
    return hf_json_create_node(parent, name, text, HF_JSON_STRING);
}

hf_json_node *hf_json_create_node_int_ex(hf_json_node *parent, const char *name, int32_t value) {
    return scalar_node(parent, name, HF_JSON_NUMBER, int_text(value));
}

hf_json_node *hf_json_create_node_int64_ex(hf_json_node *parent, const char *name, int64_t value) {
    return scalar_node(parent, name, HF_JSON_NUMBER, int_text(value));
}

hf_json_node *hf_json_create_node_float_ex(hf_json_node *parent, const char *name, float value) {
    std::string text;
    if (!float_text(value, text)) return nullptr;
    return scalar_node(parent, name, HF_JSON_NUMBER, text);
}

bool hf_json_add_node(hf_json_node *parent, hf_json_node *child) {
    if (parent == nullptr || child == nullptr || parent == child) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (parent->type == HF_JSON_ARRAY) {
        if (child->name != nullptr) {
            HF_LOG_ERROR("Cannot add named node [%s] to array node", child->name);
            return false;
        }
        return append_child(parent, child);
    }
    if (parent->type == HF_JSON_OBJECT) {
        if (child->name == nullptr) {
            HF_LOG_ERROR("Cannot add nameless node to object node");
            return false;
        }
        if (parent->value == nullptr) {
            parent->value = hf_map_create(0, 0);
            if (parent->value == nullptr) {
                HF_LOG_ERROR("Failed to create new map for parent object");
                return false;
            }
        }
        if (!hf_map_store_ex(members_of(parent), child->name, child, 0, false, destroy_member)) {
            HF_LOG_ERROR("Failed to store node in parent object map");
            return false;
        }
        return true;
    }
    HF_LOG_ERROR("Error attemping to add a node to a parent that is not an array or object");
    return false;
}

static void destroy_value(hf_json_node *node) {
    if (node->type == HF_JSON_ARRAY) {
        hf_json_node **children = children_of(node);
        steps += node->nchildren;
        hf_lstdestroy(&children, destroy_member);
        node->nchildren = 0;
        node->nslots = 0;
    } else if (node->type == HF_JSON_OBJECT) {
        hf_map_destroy(members_of(node));
    } else {
        free(node->value);
    }
    node->value = nullptr;
}

void hf_json_destroy_node(hf_json_node *node) {
    if (node == nullptr) return;
    destroy_value(node);
    free(node->name);
    free(node);
}

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

struct writer {
    FILE *out;
    bool pretty;
    bool ok = true;

    void indent(unsigned depth) {
        for (unsigned i = 0; i < depth; ++i) fputs("    ", out);
    }

    void prefix(const hf_json_node *node, unsigned depth) {
        if (depth == 0) return;
        if (pretty) indent(depth);
        if (node->name != nullptr) {
            fprintf(out, pretty ? "\"%s\": " : "\"%s\":", escaped(node->name).c_str());
        }
    }

    void suffix(bool sibling) {
        if (sibling) fputc(',', out);
        if (pretty) fputc('\n', out);
    }

    void dump(const hf_json_node *node, unsigned depth, bool sibling) {
        if (!is_container(node)) {
            if (node->value == nullptr) {
                HF_LOG_ERROR("Error encountered null data in non-array/object");
                ok = false;
                return;
            }
            prefix(node, depth);
            const char *text = static_cast<const char *>(node->value);
            if (node->type == HF_JSON_STRING) {
                fprintf(out, "\"%s\"", text);
            } else {
                fputs(text, out);
            }
            suffix(sibling);
            return;
        }
        const bool array = node->type == HF_JSON_ARRAY;
        prefix(node, depth);
        fputc(array ? '[' : '{', out);
        if (node->value == nullptr) {
            // No child array or member map at all: the brackets stand on one line. A container
            // that has one, even emptied again, is written like any other.
            fputc(array ? ']' : '}', out);
            suffix(sibling);
            return;
        }
        if (pretty) fputc('\n', out);
        if (array) {
            hf_json_node **children = children_of(node);
            for (size_t i = 0; i < node->nchildren; ++i) {
                ++steps;
                dump(children[i], depth + 1, i + 1 < node->nchildren);
            }
        } else {
            hf_map_iterator *it = hf_map_iterator_start_ex(members_of(node), 0);
            if (it == nullptr) {
                HF_LOG_ERROR("Failed to create map iterator");
                ok = false;
                return;
            }
            void *child = nullptr;
            while (hf_map_iterator_next(it, nullptr, &child)) {
                dump(static_cast<hf_json_node *>(child), depth + 1,
                     hf_map_iterator_peek_next(it, nullptr, nullptr));
            }
            hf_map_iterator_end(it);
        }
        if (pretty && depth > 0) indent(depth);
        fputc(array ? ']' : '}', out);
        suffix(sibling);
    }
};

}  // namespace

bool hf_json_print(FILE *stream, const hf_json_node *node, bool pretty) {
    if (stream == nullptr || node == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    writer w{stream, pretty};
    w.dump(node, 0, false);
    return w.ok && ferror(stream) == 0;
}

char *hf_json_to_string_ex(const hf_json_node *node, bool pretty, size_t *size) {
    if (node == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    char *buffer = nullptr;
    size_t length = 0;
    FILE *stream = open_memstream(&buffer, &length);
    if (stream == nullptr) {
        HF_LOG_ERROR("Failed to open memstream: %s", strerror(errno));
        return nullptr;
    }
    hf_json_print(stream, node, pretty);
    const bool closed = fclose(stream) == 0;
    if (!closed || buffer == nullptr) {
        HF_LOG_ERROR("Failed to generate json string. Buffer=%p Size=%zu",
                     static_cast<void *>(buffer), length);
        free(buffer);
        return nullptr;
    }
    if (size != nullptr) *size = length;
    return buffer;
}

// ---------------------------------------------------------------------------------------------
// Lookup

static hf_json_node *child_at(const hf_json_node *array, unsigned long index) {
    if (array->type != HF_JSON_ARRAY || index >= array->nchildren) return nullptr;
    ++steps;
    return children_of(array)[index];
}

static hf_json_node *member(const hf_json_node *object, std::string_view name) {
    if (object->type != HF_JSON_OBJECT || object->value == nullptr) return nullptr;
    void *found = nullptr;
    const std::string key(name);
    if (!hf_map_fetch(members_of(object), key.c_str(), &found)) return nullptr;
    return static_cast<hf_json_node *>(found);
}

hf_json_node *hf_json_get_node_ex(hf_json_node *container, const char *path,
                                  hf_json_node **parent) {
    if (container == nullptr || path == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    if (!is_container(container)) return nullptr;
    hf_json_node *cur = container;
    const char *p = path;
    if (cur->type == HF_JSON_ARRAY && p[strcspn(p, "/[")] == '\0') {
        // A plain name inside an array: the first child so named.
        hf_json_node **children = children_of(cur);
        for (size_t i = 0; i < cur->nchildren; ++i) {
            ++steps;
            if (children[i]->name != nullptr && strcmp(children[i]->name, p) == 0) {
                if (parent != nullptr) *parent = cur;
                return children[i];
            }
        }
        return nullptr;
    }
    if (cur->type == HF_JSON_ARRAY) p += strcspn(p, "[/");
    for (;;) {
        if (*p != '[') {
            // Object step: the key runs to the next '/' or '['.
            const size_t n = strcspn(p, "/[");
            hf_json_node *found = member(cur, std::string_view(p, n));
            if (found == nullptr) return nullptr;
            if (parent != nullptr) *parent = cur;
            p += n;
            cur = found;
            if (*p == '\0') return cur;
            if (*p == '/') {
                ++p;
                if (cur->type != HF_JSON_OBJECT) return nullptr;
                continue;
            }
            if (cur->type != HF_JSON_ARRAY) return nullptr;
        }
        // Array steps: "[n]" each; the character after the digits closes the bracket.
        while (*p == '[') {
            ++p;
            if (!isdigit(static_cast<unsigned char>(*p))) return nullptr;
            errno = 0;
            char *end = nullptr;
            const unsigned long index = strtoul(p, &end, 10);
            if (errno == ERANGE) return nullptr;
            hf_json_node *found = child_at(cur, index);
            if (found == nullptr) return nullptr;
            if (parent != nullptr) *parent = cur;
            cur = found;
            p = end;
            if (*p == '\0') return cur;  // a path ending inside the brackets ends here
            ++p;
        }
        if (*p == '\0') return cur;
        if (*p != '/') {
            HF_LOG_ERROR("Bad character encountered: [%c]", *p);
            return nullptr;
        }
        ++p;
        if (cur->type != HF_JSON_OBJECT) return nullptr;
    }
}

hf_json_node *hf_json_node_index(hf_json_node *container, uint32_t index) {
    if (container == nullptr || !is_container(container)) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    if (container->type == HF_JSON_ARRAY) return child_at(container, index);
    void *found = nullptr;
    if (container->value == nullptr ||
        !hf_map_index(members_of(container), index, nullptr, &found)) {
        HF_LOG_ERROR("Failed to get node at index [%u] from object node", index);
        return nullptr;
    }
    return static_cast<hf_json_node *>(found);
}

uint32_t hf_json_num_children(const hf_json_node *container) {
    if (container == nullptr || !is_container(container)) {
        HF_LOG_ERRNO(EINVAL);
        return 0;
    }
    if (container->type == HF_JSON_ARRAY) return static_cast<uint32_t>(container->nchildren);
    return hf_map_count(members_of(container));
}

int32_t hf_json_get_node_type(hf_json_node *node, const char *path) {
    if (node == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return 0;
    }
    if (path == nullptr) return node->type;
    const hf_json_node *found = hf_json_get_node_ex(node, path, nullptr);
    if (found == nullptr) {
        HF_LOG_ERROR("Unable to retrieve node");
        return 0;
    }
    return found->type;
}

hf_json_node *hf_json_find_node(hf_json_node *container, const char *path) {
    if (container == nullptr || path == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    if (hf_json_node *found = hf_json_get_node_ex(container, path, nullptr)) return found;
    if (!is_container(container) || hf_json_num_children(container) == 0) return nullptr;
    hf_json_iterator *it = hf_json_iterator_start(container);
    if (it == nullptr) {
        HF_LOG_ERROR("Failed to create json iterator for node: [%s]",
                     container->name != nullptr ? container->name : "");
        return nullptr;
    }
    hf_json_node *child = nullptr;
    hf_json_node *found = nullptr;
    while (found == nullptr && hf_json_iterator_next(it, &child)) {
        if (is_container(child)) found = hf_json_find_node(child, path);
    }
    hf_json_iterator_end(it);
    return found;
}

// ---------------------------------------------------------------------------------------------
// Iterators

hf_json_iterator *hf_json_iterator_start(hf_json_node *container) {
    if (container == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    if (!is_container(container) || hf_json_num_children(container) == 0) return nullptr;
    auto *it = static_cast<hf_json_iterator *>(HF_CALLOC(1, sizeof(hf_json_iterator)));
    if (it == nullptr) return nullptr;
    it->node = container;
    it->index = -1;
    if (container->type == HF_JSON_OBJECT) {
        it->map_it = hf_map_iterator_start_ex(members_of(container), 0);
        if (it->map_it == nullptr) {
            HF_LOG_ERROR("Failed to create iterator");
            free(it);
            return nullptr;
        }
    }
    return it;
}

bool hf_json_iterator_next(hf_json_iterator *it, hf_json_node **child) {
    if (it == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (it->done) return false;
    hf_json_node *next = nullptr;
    if (it->map_it != nullptr) {
        void *value = nullptr;
        if (hf_map_iterator_next(it->map_it, nullptr, &value)) next = static_cast<hf_json_node *>(value);
    } else {
        const long count = static_cast<long>(it->node->nchildren);
        if (it->index + 1 < count) {
            ++it->index;
            ++steps;
            next = children_of(it->node)[it->index];
        } else {
            it->index = count;
        }
    }
    if (next == nullptr) {
        it->done = true;
        return false;
    }
    if (child != nullptr) *child = next;
    return true;
}

bool hf_json_iterator_prev(hf_json_iterator *it, hf_json_node **child) {
    if (it == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    it->done = false;
    hf_json_node *prev = nullptr;
    if (it->map_it != nullptr) {
        void *value = nullptr;
        if (hf_map_iterator_prev(it->map_it, nullptr, &value)) prev = static_cast<hf_json_node *>(value);
    } else if (it->index > 0) {
        --it->index;
        ++steps;
        prev = children_of(it->node)[it->index];
    } else {
        it->index = -1;
    }
    if (prev == nullptr) return false;
    if (child != nullptr) *child = prev;
    return true;
}

void hf_json_iterator_end(hf_json_iterator *it) {
    if (it == nullptr) return;
    hf_map_iterator_end(it->map_it);
    free(it);
}

// ---------------------------------------------------------------------------------------------
// Getters and setters

static hf_json_node *resolve(hf_json_node *node, const char *path) {
    if (node == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    if (path == nullptr) return node;
    hf_json_node *found = hf_json_get_node_ex(node, path, nullptr);
    if (found == nullptr) HF_LOG_ERROR("Unable to retrieve node [%s]", path);
    return found;
}

static const char *number_text(hf_json_node *node, const char *path, bool with_type) {
    hf_json_node *found = resolve(node, path);
    if (found == nullptr) return nullptr;
    if (found->type != HF_JSON_NUMBER) {
        if (with_type) {
            HF_LOG_ERROR("Error retrieved node is not of type number: %d", found->type);
        } else {
            HF_LOG_ERROR("Error retrieved node is not of type number");
        }
        return nullptr;
    }
    if (found->value == nullptr) HF_LOG_ERRNO(EINVAL);
    return static_cast<const char *>(found->value);
}

bool hf_json_get_value_float(hf_json_node *node, const char *path, float *out) {
    const char *text = number_text(node, path, true);
    if (text == nullptr) return false;
    if (out != nullptr) *out = strtof(text, nullptr);
    return true;
}

bool hf_json_get_value_int(hf_json_node *node, const char *path, int32_t *out) {
    const char *text = number_text(node, path, false);
    if (text == nullptr) return false;
    errno = 0;
    const long value = strtol(text, nullptr, 10);
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        HF_LOG_ERRNO(ERANGE);
        return false;
    }
    if (out != nullptr) *out = static_cast<int32_t>(value);
    return true;
}

bool hf_json_get_value_int64(hf_json_node *node, const char *path, int64_t *out) {
    const char *text = number_text(node, path, false);
    if (text == nullptr) return false;
    errno = 0;
    const long long value = strtoll(text, nullptr, 10);
    if (errno == ERANGE) {
        HF_LOG_ERRNO(ERANGE);
        return false;
    }
    if (out != nullptr) *out = value;
    return true;
}

bool hf_json_get_value_bool(hf_json_node *node, const char *path, bool *out) {
    hf_json_node *found = resolve(node, path);
    if (found == nullptr) return false;
    if (found->type != HF_JSON_BOOL) {
        HF_LOG_ERROR("Error retrieved node is not of type number");
        return false;
    }
    const char *text = static_cast<const char *>(found->value);
    bool value = false;
    if (text != nullptr && strcmp(text, "true") == 0) {
        value = true;
    } else if (text == nullptr || strcmp(text, "false") != 0) {
        HF_LOG_ERROR("Error boolean node did not contain true or false");
        return false;
    }
    if (out != nullptr) *out = value;
    return true;
}

bool hf_json_get_value_string(hf_json_node *node, const char *path, char **out) {
    if (out == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    hf_json_node *found = resolve(node, path);
    if (found == nullptr) return false;
    if (is_container(found)) {
        HF_LOG_ERROR("Error retrieved node cannot be treated as a string");
        return false;
    }
    if (found->value == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    char *copy = dup_string(unescaped(static_cast<const char *>(found->value)));
    if (copy == nullptr) return false;
    *out = copy;
    return true;
}

bool hf_json_get_value_list(hf_json_node *node, const char *path, hf_json_node ***out) {
    hf_json_node *found = resolve(node, path);
    if (found == nullptr) return false;
    if (found->type != HF_JSON_ARRAY) {
        HF_LOG_ERROR("Error retrieved node is not of type array");
        return false;
    }
    if (out != nullptr) *out = children_of(found);
    return true;
}

bool hf_json_get_value_object(hf_json_node *node, const char *path, hf_hashmap **out) {
    hf_json_node *found = resolve(node, path);
    if (found == nullptr) return false;
    if (found->type != HF_JSON_OBJECT) {
        HF_LOG_ERROR("Error retrieved node is not of type object");
        return false;
    }
    if (out != nullptr) *out = members_of(found);
    return true;
}

static bool replace_text(hf_json_node *node, const std::string &text) {
    char *copy = dup_string(text);
    if (copy == nullptr) return false;
    free(node->value);
    node->value = copy;
    return true;
}

static hf_json_node *number_node(hf_json_node *node, const char *path) {
    hf_json_node *found = resolve(node, path);
    if (found != nullptr && found->type != HF_JSON_NUMBER) {
        HF_LOG_ERROR("Error retrieved node is not of type number");
        return nullptr;
    }
    return found;
}

bool hf_json_set_value_int(hf_json_node *node, const char *path, int32_t value) {
    hf_json_node *found = number_node(node, path);
    return found != nullptr && replace_text(found, int_text(value));
}

bool hf_json_set_value_int64(hf_json_node *node, const char *path, int64_t value) {
    hf_json_node *found = number_node(node, path);
    return found != nullptr && replace_text(found, int_text(value));
}

bool hf_json_set_value_float(hf_json_node *node, const char *path, float value) {
    hf_json_node *found = number_node(node, path);
    std::string text;
    return found != nullptr && float_text(value, text) && replace_text(found, text);
}

bool hf_json_set_value_bool(hf_json_node *node, const char *path, bool value) {
    hf_json_node *found = resolve(node, path);
    if (found == nullptr) return false;
    if (found->type != HF_JSON_BOOL) {
        HF_LOG_ERROR("Error retrieved node is not of type number");
        return false;
    }
    return replace_text(found, value ? "true" : "false");
}

bool hf_json_set_value_string(hf_json_node *node, const char *path, const char *text) {
    if (text == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    hf_json_node *found = resolve(node, path);
    if (found == nullptr) return false;
    if (is_container(found)) {
        HF_LOG_ERROR("Error retrieved node cannot be treated as a string");
        return false;
    }
    if (!replace_text(found, escaped(text))) return false;
    // The writer prints the text of other scalars bare, which for a string is not JSON.
    found->type = HF_JSON_STRING;
    return true;
}

bool hf_json_set_value_list(hf_json_node *node, const char *path, hf_json_node **children) {
    hf_json_node *found = resolve(node, path);
    if (found == nullptr) return false;
    if (found->type != HF_JSON_ARRAY) {
        HF_LOG_ERROR("Error retrieved node is not of type array");
        return false;
    }
    if (found->value != children) {
        destroy_value(found);
        adopt_children(found, children);
    }
    return true;
}

bool hf_json_set_value_object(hf_json_node *node, const char *path, hf_hashmap *members) {
    hf_json_node *found = resolve(node, path);
    if (found == nullptr) return false;
    if (found->type != HF_JSON_OBJECT) {
        HF_LOG_ERROR("Error retrieved node is not of type object");
        return false;
    }
    if (found->value != members) {
        destroy_value(found);
        found->value = members;
    }
    return true;
}

bool hf_json_rename_node(hf_json_node *parent, hf_json_node *node, const char *name) {
    if (node == nullptr || name == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (parent != nullptr && !is_container(parent)) {
        HF_LOG_ERROR("Programmer Error! Parent node is not complex!");
        return false;
    }
    if (parent != nullptr && parent->type == HF_JSON_ARRAY) {
        // Children of arrays have no names.
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    char *copy = strdup(name);
    if (copy == nullptr) {
        HF_REPORT_ENOMEM();
        return false;
    }
    if (parent != nullptr) {
        if (node->name == nullptr || member(parent, node->name) != node ||
            member(parent, name) != nullptr) {
            free(copy);
            return false;
        }
        if (!hf_map_rename(members_of(parent), node->name, name)) {
            HF_LOG_ERROR("Failed to rename node [%s] to [%s] in parent map", node->name, name);
            free(copy);
            return false;
        }
    }
    free(node->name);
    node->name = copy;
    return true;
}

bool hf_json_remove_node(hf_json_node *container, const char *path) {
    if (container == nullptr || path == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    hf_json_node *parent = nullptr;
    hf_json_node *node = hf_json_get_node_ex(container, path, &parent);
    if (node == nullptr) return true;
    if (parent == nullptr) {
        HF_LOG_ERROR("Could not retrieve parent node for node [%s]", path);
        return false;
    }
    if (parent->type == HF_JSON_ARRAY) {
        hf_json_node **children = children_of(parent);
        hf_json_node **slot = hf_lstfind(children, node, nullptr);
        if (slot == nullptr) return false;
        steps += parent->nchildren;  // found and closed up
        if (!hf_lstremove(children, slot - children, destroy_member)) return false;
        --parent->nchildren;
        return true;
    }
    if (node->name == nullptr) {
        HF_LOG_ERROR("Retrieved node does not have a name");
        return false;
    }
    return hf_map_remove(members_of(parent), node->name);
}

// ---------------------------------------------------------------------------------------------
// Parser

namespace {

// Characters that may start a value after ':' and after ',' in an array (upper-case keywords
// only after ':'), and what may follow a value.
constexpr const char kAfterColon[] = "{[\"0123456789-.tTfFnN";
constexpr const char kAfterComma[] = "{[\"0123456789-.tfn";
constexpr const char kAfterValue[] = ",}]";

struct parse_context {
    const char *begin;  // start of the text, for excerpts
};

bool parse_container(const parse_context &ctx, const char *open, hf_json_node *parent,
                     hf_json_node *node, const char **end, unsigned depth);

// Logs a character that is not allowed where it stands, with up to 32 characters around it.
void unexpected(const parse_context &ctx, const char *content, const char *bad) {
    const char *from = bad - ctx.begin > 16 ? bad - 16 : ctx.begin;
    std::string excerpt(from, strnlen(from, 32));
    for (char &c : excerpt) {
        if (isspace(static_cast<unsigned char>(c))) c = ' ';
    }
    HF_LOG_ERROR("Unexpected character '%c' at position %zu in: [%s]", *bad,
                 static_cast<size_t>(bad - content), excerpt.c_str());
}

// Reads the string whose opening quote is at `p`: its raw (still escaped) content, and the
// position after the closing quote. Control characters and unknown escapes are refused.
bool read_string(const char *p, std::string &raw, const char **after) {
    const char *q = p + 1;
    for (;;) {
        const unsigned char c = static_cast<unsigned char>(*q);
        if (c == '\0') {
            HF_LOG_ERROR("Unterminated string in json");
            return false;
        }
        if (c == '"') break;
        if (c < 0x20) {
            HF_LOG_ERROR("Control character in json string");
            return false;
        }
        if (c == '\\') {
            const char e = q[1];
            if (e == '\0') {
                HF_LOG_ERROR("Escape character found at end of string");
                return false;
            }
            if (e == 'u') {
                if (hex4(q + 2) < 0) {
                    HF_LOG_ERROR("Invalid escape sequence in json string");
                    return false;
                }
                q += 6;
                continue;
            }
            if (strchr("\"\\/bfnrt", e) == nullptr) {
                HF_LOG_ERROR("Invalid escape sequence in json string");
                return false;
            }
            q += 2;
            continue;
        }
        ++q;
    }
    raw.assign(p + 1, q);
    *after = q + 1;
    return true;
}

// Reads the number starting at `p` into `text`; false when it is not one.
bool read_number(const char *p, std::string &text, const char **after) {
    const char *q = p;
    while (*q == '+' || *q == '-' || *q == '.' || isdigit(static_cast<unsigned char>(*q)) ||
           (*q == 'e' && (q[1] == '+' || q[1] == '-'))) {
        ++q;
    }
    if (q == p) {
        HF_LOG_ERROR("Detected empty string when number expected");
        return false;
    }
    text.assign(p, q);
    char *end = nullptr;
    strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) {
        HF_LOG_ERROR("Invalid number in json: [%s]", text.c_str());
        return false;
    }
    *after = q;
    return true;
}

// Reads true, false or null in any mix of case.
bool read_keyword(const char *p, int32_t &type, const char *&text, const char **after) {
    const char lower = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    text = lower == 't' ? "true" : lower == 'f' ? "false" : "null";
    type = lower == 'n' ? HF_JSON_NULL : HF_JSON_BOOL;
    const size_t n = strlen(text);
    if (strncasecmp(p, text, n) != 0) {
        HF_LOG_ERROR("Invalid keyword: %.5s", p);
        return false;
    }
    *after = p + n;
    return true;
}

void free_node(hf_json_node *node) { hf_json_destroy_node(node); }

// Parses the content of `container` from `p` (just after its opening bracket) up to and
// including its closing bracket.
bool parse_content(const parse_context &ctx, const char *p, hf_json_node *container,
                   const char **end, unsigned depth) {
    const bool in_object = container->type == HF_JSON_OBJECT;
    const char *content = p;
    const char *expected = nullptr;  // NULL: anything goes (start of the container)
    std::unique_ptr<hf_json_node, void (*)(hf_json_node *)> pending(nullptr, free_node);
    bool colon = false;

    // The node that receives the next value: the named member, or a new array element.
    auto value_node = [&]() -> hf_json_node * {
        if (in_object) {
            if (!pending || !colon) {
                HF_LOG_ERROR("Encountered invalid json");
                return nullptr;
            }
            colon = false;
            return pending.release();
        }
        return new_node(HF_JSON_UNKNOWN, nullptr);
    };
    auto attach_value = [&](hf_json_node *node) {
        if (!hf_json_add_node(container, node)) {
            HF_LOG_ERROR("Error while appending node [%s] to parent [%s]",
                         node->name != nullptr ? node->name : "",
                         container->name != nullptr ? container->name : "");
            hf_json_destroy_node(node);
            return false;
        }
        expected = kAfterValue;
        return true;
    };

    // Gives the receiving node a scalar of `type` holding `text` and attaches it.
    auto add_scalar = [&](int32_t type, const std::string &text) {
        hf_json_node *node = value_node();
        if (node == nullptr) return false;
        node->type = type;
        node->value = dup_string(text);
        if (node->value == nullptr) {
            hf_json_destroy_node(node);
            return false;
        }
        return attach_value(node);
    };

    for (;;) {
        const char c = *p;
        if (c == '\0') {
            HF_LOG_ERROR("Unexpected end of json at position %zu", static_cast<size_t>(p - content));
            return false;
        }
        if (isspace(static_cast<unsigned char>(c))) {
            ++p;
            continue;
        }
        if (expected != nullptr && strchr(expected, c) == nullptr) {
            unexpected(ctx, content, p);
            return false;
        }
        if (c == '"') {
            std::string raw;
            const char *after = nullptr;
            if (!read_string(p, raw, &after)) {
                HF_LOG_ERROR("Error while reading string from json");
                HF_LOG_ERROR("Error parsing quotes");
                return false;
            }
            p = after;
            if (in_object && !pending) {
                pending.reset(new_node(HF_JSON_UNKNOWN, unescaped(raw).c_str()));
                if (!pending) return false;
                colon = false;
                expected = ":";
                continue;
            }
            if (!add_scalar(HF_JSON_STRING, raw)) return false;
        } else if (c == ':') {
            if (!in_object || !pending || colon) {
                HF_LOG_ERROR("Encountered invalid json");
                return false;
            }
            colon = true;
            expected = kAfterColon;
            ++p;
        } else if (c == ',') {
            if (pending) {
                HF_LOG_ERROR("Encountered invalid json");
                return false;
            }
            expected = in_object ? "\"" : kAfterComma;
            ++p;
        } else if (c == ']' || c == '}') {
            if (pending) {
                HF_LOG_ERROR("Encountered invalid json");
                return false;
            }
            *end = p + 1;
            return true;
        } else if (c == '{' || c == '[') {
            if (depth >= HF_JSON_MAX_DEPTH) {
                HF_LOG_ERROR("Json nested deeper than %u levels", HF_JSON_MAX_DEPTH);
                return false;
            }
            hf_json_node *node = value_node();
            if (node == nullptr) return false;
            const char *after = nullptr;
            if (!parse_container(ctx, p, container, node, &after, depth + 1)) return false;
            expected = kAfterValue;
            p = after;
        } else if (c == '-' || c == '.' || isdigit(static_cast<unsigned char>(c))) {
            std::string text;
            const char *after = nullptr;
            if (!read_number(p, text, &after)) {
                HF_LOG_ERROR("Error parsing number");
                return false;
            }
            if (!add_scalar(HF_JSON_NUMBER, text)) return false;
            p = after;
        } else if (isalpha(static_cast<unsigned char>(c))) {
            int32_t type = 0;
            const char *text = nullptr;
            const char *after = nullptr;
            if (strchr("tTfFnN", c) == nullptr) {
                HF_LOG_ERROR("Unknown field encountered: [%s]", p);
                HF_LOG_ERROR("Error parsing true/false/null");
                return false;
            }
            if (!read_keyword(p, type, text, &after)) {
                HF_LOG_ERROR("Error parsing true/false/null");
                return false;
            }
            if (!add_scalar(type, text)) return false;
            p = after;
        } else {
            unexpected(ctx, content, p);
            return false;
        }
    }
}

// Makes `node` the object or array that opens at `open`, fills it and attaches it to `parent`
// (when there is one). On failure the node is destroyed.
bool parse_container(const parse_context &ctx, const char *open, hf_json_node *parent,
                     hf_json_node *node, const char **end, unsigned depth) {
    node->type = *open == '{' ? HF_JSON_OBJECT : HF_JSON_ARRAY;
    node->value = nullptr;
    node->nchildren = 0;
    node->nslots = 0;
    if (!parse_content(ctx, open + 1, node, end, depth)) {
        hf_json_destroy_node(node);
        return false;
    }
    if (parent != nullptr && !hf_json_add_node(parent, node)) {
        HF_LOG_ERROR("Error while appending node [%s] to parent [%s]",
                     node->name != nullptr ? node->name : "",
                     parent->name != nullptr ? parent->name : "");
        hf_json_destroy_node(node);
        return false;
    }
    return true;
}

bool read_regular(const char *path, hf_unique_malloc<char> &data) {
    struct stat st {};
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        HF_LOG_ERROR("file path %s does not exist", path);
        return false;
    }
    size_t length = 0;
    data.reset(hf_file_get_contents_ex(path, &length));
    return data != nullptr;
}

}  // namespace

bool hf_json_parse_partial(const char *text, hf_json_node *container, const char **end) {
    if (text == nullptr || container == nullptr || end == nullptr || !is_container(container)) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    const parse_context ctx{text};
    return parse_content(ctx, text, container, end, 1);
}

uint64_t hf_json_steps() { return steps; }

hf_json_node *hf_json_parse_string(const char *text) {
    if (text == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    const char *p = text;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p != '{' && *p != '[') {
        const char shown[3] = {*p != '\0' ? *p : '\\', *p != '\0' ? '\0' : '0', '\0'};
        HF_LOG_ERROR("Encountered unexpected '%s' at start of json, expected '{' or '['", shown);
        return nullptr;
    }
    hf_json_node *root = new_node(HF_JSON_UNKNOWN, nullptr);
    if (root == nullptr) return nullptr;
    const parse_context ctx{text};
    const char *end = nullptr;
    if (!parse_container(ctx, p, nullptr, root, &end, 1)) {
        HF_LOG_ERROR("Error parsing object");
        return nullptr;
    }
    return root;
}

hf_json_node *hf_json_parse_file(const char *path) {
    if (path == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    hf_unique_malloc<char> data;
    if (!read_regular(path, data)) return nullptr;
    return hf_json_parse_string(data.get());
}

hf_json_node **hf_json_parse_full_file(const char *path) {
    if (path == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return nullptr;
    }
    hf_unique_malloc<char> data;
    if (!read_regular(path, data)) return nullptr;
    // The roots gather in a node of their own, whose array grows without a walk per root.
    hf_json_node gathered{};
    gathered.type = HF_JSON_ARRAY;
    const char *p = data.get();
    while ((p = strchr(p, '{')) != nullptr) {
        // The block ends at the brace that balances this one; braces inside strings do not count.
        const char *q = p;
        long open = 0;
        bool in_string = false;
        for (; *q != '\0'; ++q) {
            if (in_string) {
                if (*q == '\\' && q[1] != '\0') {
                    ++q;
                } else if (*q == '"') {
                    in_string = false;
                }
            } else if (*q == '"') {
                in_string = true;
            } else if (*q == '{') {
                ++open;
            } else if (*q == '}' && --open == 0) {
                break;
            }
        }
        if (*q == '\0') {
            HF_LOG_ERROR("Failed to find ending '}' brace");
            break;
        }
        const std::string block(p, q + 1);
        hf_json_node *root = hf_json_parse_string(block.c_str());
        if (root == nullptr) {
            HF_LOG_ERROR("Error parsing json string");
            break;
        }
        if (!append_child(&gathered, root)) {
            hf_json_destroy_node(root);
            HF_LOG_ERROR("Error appending node to list");
            break;
        }
        p = q + 1;
    }
    return children_of(&gathered);
}
