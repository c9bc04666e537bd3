// The copies of the files a verdict reads: inside a request scope each file is read once, with
// the same answers and log lines as reading it at every use; outside a scope every read goes to
// the file; the listener's copies of the administrator's files follow every edit (a rename, a
// write in place) at the next refresh and hold only what a connection child could read itself.
#include "engine/qv_file_cache.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/quorvane-file.h"
#include "engine/qv_list_index.h"
#include "engine/rule_subject_header_blacklist.h"
#include "engine/smtp_state.h"
#include "known_sender_forgery/known_sender_forgery_funcs.h"
#include "library/hf_clibs.h"
#include "library/hf_list.h"
#include "library/hf_root.h"
#include "tests/engine/rule_rig.h"
#include "tests/support/blockmap_writer.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;

// Every test leaves the cache as it found it: no scope, no listener copies, the real clock.
class FileCopies : public testing::Test {
protected:
    void TearDown() override {
        qv_cache_end_request();
        qv_cache_forget_admin();
        qv_cache_set_clock(0);
        qv_cache_reset_reads();
    }

    std::string admin_path(const std::string &name) const {
        return trees.root.path("/etc/quorvane/" + name);
    }
    bool admin_listed(const char *list, const char *value) const {
        return __file_contains_line_in(&QV_ADMIN_TREE, list, value, __wildcardmatch);
    }
    bool user_listed(const char *list, const char *value) const {
        return __file_contains_line_in(&alice, list, value, __wildcardmatch);
    }

    ruletest::Trees trees;
    qv_tree alice{trees.home.c_str(), ruletest::Trees::kAlice};
};

// The log lines without their source line numbers, which differ between the paths that write
// them ("file.cpp:123 DEBUG ..." becomes "file.cpp DEBUG ...").
std::vector<std::string> texts(const LogCapture &log) {
    std::vector<std::string> out;
    for (const qvtest::LogLine &line : log.lines()) {
        std::string text = line.text;
        const size_t colon = text.find(':');
        const size_t blank = text.find(' ');
        if (colon != std::string::npos && blank != std::string::npos && colon < blank) {
            text.erase(colon, blank - colon);
        }
        out.push_back(text);
    }
    return out;
}

uint32_t address_of(const char *ip) {
    in_addr a {};
    EXPECT_EQ(inet_pton(AF_INET, ip, &a), 1);
    return a.s_addr;
}

// The reads of one request: each kind of file read by the engine, used several times.
struct Use {
    const char *what;
    std::function<std::string()> ask;  // what the use answers, as text
};

TEST_F(FileCopies, AnswersAndLogLinesAreTheSameWithAndWithoutTheScope) {
    trees.admin("from_blacklist.lst", "# senders\n*@spam.example\n\tbulk mail\nbob@x.example\n");
    trees.admin("hostname_blacklist.lst", "  *.pool.example  \n\tcomment\nbad[host\n");
    trees.admin("control/rules.enabled", "from_blacklist\nrequire_helo\n");
    trees.admin("control/rules.flagonly", "not a number\n");
    trees.admin("control/qbl.enabled", "4294967297\n");
    trees.admin("subject_header_blacklist.lst", "# words\ncontains:offer\n");
    trees.admin("control/valid_domain_ips", "bank.example: 192.0.2.0/24\nbroken line\n");
    trees.user("from_blacklist.lst", "*@pest.example\n");
    trees.user("ip_blacklist.lst", "10.0.0.7\n");
    trees.root.write("/etc/quorvane/dynaregex/dyna.cregexes", "not a pattern file");
    ruletest::write_patterns(trees.root.path("/etc/quorvane/dynaregex/spam.cregexes"),
                             {"^dyn[0-9]+\\.", "^pool-"});
    qvtest::BlockMapWriter map;
    map.add("192.0.2.0/24");
    map.write(trees.root.path("/var/cache/qbl/37"));
    const std::string bad_patterns = admin_path("dynaregex/dyna.cregexes");
    const std::string patterns = admin_path("dynaregex/spam.cregexes");
    const std::string forgery = trees.root.path(KSF_DEFINITIONS_FILE);
    const std::string qbl = trees.root.path("/var/cache/qbl/37");
    const auto yes = [](bool b) { return std::string(b ? "yes" : "no"); };
    const auto names = [](hf_list *list) {
        std::string text;
        for (const hf_list *e = list; e != nullptr; e = e->next) {
            text += static_cast<const char *>(e->data) + std::string(",");
        }
        hf_destroy_list(&list, free);
        return text;
    };
    const std::vector<Use> uses = {
        {"wildcard hit",
         [&] { return yes(admin_listed("from_blacklist.lst", "a@spam.example")); }},
        {"exact hit", [&] { return yes(admin_listed("from_blacklist.lst", "BOB@x.example")); }},
        {"miss", [&] { return yes(admin_listed("from_blacklist.lst", "c@ok.example")); }},
        {"missing list", [&] { return yes(admin_listed("helo_blacklist.lst", "x")); }},
        {"second scanner",
         [&] {
             return yes(list_file_contains_line_in(&QV_ADMIN_TREE, "hostname_blacklist.lst",
                                                   "a.pool.example", __wildcardmatch));
         }},
        {"pattern that does not compile",
         [&] {
             return yes(list_file_contains_line_in(&QV_ADMIN_TREE, "hostname_blacklist.lst",
                                                   "badxhost", __wildcardmatch));
         }},
        {"subject list",
         [&] {
             return yes(qv_file_contains_line_in(&QV_ADMIN_TREE, "subject_header_blacklist.lst",
                                                 "Special offer", __subject_match));
         }},
        {"name list",
         [&] { return names(hf_file_to_list_in(&QV_ADMIN_TREE, "control/rules.enabled")); }},
        {"missing name list",
         [&] { return names(hf_file_to_list_in(&QV_ADMIN_TREE, "control/qbl.flagonly")); }},
        {"integer",
         [&] {
             return std::to_string(hf_file_to_int_in(&QV_ADMIN_TREE, "control/rules.flagonly"));
         }},
        {"integer out of range",
         [&] { return std::to_string(hf_file_to_int_in(&QV_ADMIN_TREE, "control/qbl.enabled")); }},
        {"missing integer",
         [&] {
             return std::to_string(hf_file_to_int_in(&QV_ADMIN_TREE, "control/ra_block_notify"));
         }},
        {"user's list", [&] { return yes(user_listed("from_blacklist.lst", "x@pest.example")); }},
        {"user's other list", [&] { return yes(user_listed("ip_blacklist.lst", "10.0.0.7")); }},
        {"user's missing list", [&] { return yes(user_listed("helo_blacklist.lst", "h")); }},
        {"pattern hit", [&] { return yes(qv_cache_pattern_match(patterns, "pool-1.example")); }},
        {"pattern miss", [&] { return yes(qv_cache_pattern_match(patterns, "mail.example")); }},
        {"broken pattern file", [&] { return yes(qv_cache_pattern_match(bad_patterns, "x")); }},
        {"missing pattern file",
         [&] { return yes(qv_cache_pattern_match(admin_path("dynaregex/none"), "x")); }},
        {"map hit", [&] { return yes(qv_cache_map_listed(qbl.c_str(), address_of("192.0.2.9"))); }},
        {"map miss", [&] { return yes(qv_cache_map_listed(qbl.c_str(), address_of("10.0.0.1"))); }},
        {"forgery definitions",
         [&] {
             std::shared_ptr<void> holder;
             return std::to_string(hf_list_count(
                 qv_cache_forgery_definitions(forgery.c_str(), &holder)));
         }},
    };
    // Every use twice: the second one meets the copy inside a scope.
    const auto run_all = [&](std::vector<std::string> *answers) {
        for (int round = 0; round < 2; ++round) {
            for (const Use &use : uses) {
                answers->push_back(std::string(use.what) + ": " + use.ask());
            }
        }
    };
    std::vector<std::string> without, with;
    LogCapture plain;
    run_all(&without);
    const std::vector<std::string> plain_lines = texts(plain);
    plain.clear();
    {
        const qv_request_scope scope;
        run_all(&with);
    }
    EXPECT_EQ(with, without);
    EXPECT_EQ(texts(plain), plain_lines);
    // The same with the listener's copies of the administrator's files in the scope.
    qv_cache_refresh_admin();
    plain.clear();
    with.clear();
    {
        const qv_request_scope scope;
        run_all(&with);
    }
    EXPECT_EQ(with, without);
    EXPECT_EQ(texts(plain), plain_lines);
}

TEST_F(FileCopies, InsideARequestEachFileIsReadOnceOutsideAtEveryUse) {
    const std::string list = trees.admin("from_blacklist.lst", "*@spam.example\n");
    const std::string user_list = trees.user("from_blacklist.lst", "*@pest.example\n");
    const std::string names = trees.admin("control/rules.enabled", "from_blacklist\n");
    ruletest::write_patterns(admin_path("dynaregex/spam.cregexes"), {"^pool-"});
    const std::string patterns = admin_path("dynaregex/spam.cregexes");
    {
        const qv_request_scope scope;
        for (const char *sender : {"a@spam.example", "b@spam.example", "c@ok.example"}) {
            admin_listed("from_blacklist.lst", sender);
            user_listed("from_blacklist.lst", sender);
            hf_list *enabled = hf_file_to_list_in(&QV_ADMIN_TREE, "control/rules.enabled");
            hf_destroy_list(&enabled, free);
            qv_cache_pattern_match(patterns, sender);
        }
        EXPECT_EQ(qv_cache_reads(list), 1u);
        EXPECT_EQ(qv_cache_reads(user_list), 1u);
        EXPECT_EQ(qv_cache_reads(names), 1u);
        EXPECT_EQ(qv_cache_reads(patterns), 1u);
        // An edit within the request is not seen by it...
        trees.admin("from_blacklist.lst", "*@other.example\n");
        EXPECT_TRUE(admin_listed("from_blacklist.lst", "a@spam.example"));
    }
    // ...but by the next one, and by every read outside a request.
    EXPECT_FALSE(admin_listed("from_blacklist.lst", "a@spam.example"));
    trees.user("from_blacklist.lst", "*@other.example\n");
    EXPECT_FALSE(user_listed("from_blacklist.lst", "x@pest.example"));
    const qv_request_scope scope;
    EXPECT_TRUE(admin_listed("from_blacklist.lst", "a@other.example"));
    EXPECT_TRUE(user_listed("from_blacklist.lst", "a@other.example"));
}

TEST_F(FileCopies, TheListenerReadsAFileAgainOnlyWhenItChanged) {
    const std::string list = trees.admin("from_blacklist.lst", "*@aaaa.example\n");
    const time_t later = time(nullptr) + 100;
    // Long after the last change: one read, then one stat per refresh.
    qv_cache_set_clock(later);
    qv_cache_refresh_admin();
    qv_cache_refresh_admin();
    EXPECT_EQ(qv_cache_reads(list), 1u);
    {
        const qv_request_scope scope;
        EXPECT_TRUE(admin_listed("from_blacklist.lst", "x@aaaa.example"));
    }
    EXPECT_EQ(qv_cache_reads(list), 1u);
    // The list manager's rename, then a write in place of the same size at once.
    ASSERT_EQ(hf_del_entry_in(&QV_ADMIN_TREE, "from_blacklist.lst", "*@aaaa.example", false,
                              __wildcardmatch),
              nullptr);
    ASSERT_EQ(hf_add_entry_in(&QV_ADMIN_TREE, "from_blacklist.lst", "*@bbbb.example", nullptr,
                              __wildcardmatch, false),
              nullptr);
    qv_cache_refresh_admin();
    EXPECT_EQ(qv_cache_reads(list), 2u);
    {
        const qv_request_scope scope;
        EXPECT_TRUE(admin_listed("from_blacklist.lst", "x@bbbb.example"));
    }
    qvtest::write_file(list, "*@cccc.example\n*@dddd.example\n");
    struct stat before {};
    ASSERT_EQ(stat(list.c_str(), &before), 0);
    qv_cache_refresh_admin();
    qvtest::write_file(list, "*@eeee.example\n*@ffff.example\n");
    // Even where the file system keeps a second's times and the second write keeps them all,
    // the copy of a file changed within the last seconds is read again at every refresh.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, list.c_str(), times, 0), 0);
    qv_cache_set_clock(0);
    qv_cache_refresh_admin();
    {
        const qv_request_scope scope;
        EXPECT_TRUE(admin_listed("from_blacklist.lst", "x@ffff.example"));
        EXPECT_FALSE(admin_listed("from_blacklist.lst", "x@dddd.example"));
    }
    const unsigned reads = qv_cache_reads(list);
    qv_cache_refresh_admin();
    EXPECT_EQ(qv_cache_reads(list), reads + 1);
    // A removed file is missing at once.
    ASSERT_EQ(unlink(list.c_str()), 0);
    qv_cache_refresh_admin();
    const qv_request_scope scope;
    EXPECT_FALSE(admin_listed("from_blacklist.lst", "x@ffff.example"));
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator, which takes malloc's place, counts for itself.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// The bytes the process has allocated and not freed.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// The listener decodes and indexes the administrator's lists when it reads them, keeping a few
// times their size; a connection child, which inherits them, prepares nothing for them however
// long they are and however many checks ask them. A hosting user's list, which the child reads,
// is prepared once in a request.
TEST_F(FileCopies, ListsArePreparedOnceTheAdministratorsByTheListener) {
    // The lists of addresses, and those of host names, which their own scanner reads.
    using scanner = bool (*)(const qv_tree *, const char *, const char *, hf_entry_cmp);
    const std::pair<const char *, scanner> kLists[] = {
        {"from_blacklist.lst", __file_contains_line_in},
        {"from_whitelist.lst", __file_contains_line_in},
        {"to_whitelist.lst", __file_contains_line_in},
        {"helo_blacklist.lst", list_file_contains_line_in},
        {"hostname_blacklist.lst", list_file_contains_line_in},
    };
    const std::string list = qvtest::ordinary_list(30000, "*.spammer.example");
    for (const auto &[name, scan] : kLists) trees.admin(name, list);
    trees.user("from_whitelist.lst", qvtest::ordinary_list(30000, "*@pal.example"));
    const size_t heap = heap_in_use();
    const uint64_t prepared = qv_list_entries_prepared();
    // Just written, the lists are read again at every refresh, lest they change without a new
    // time; found the same, they are not prepared again.
    for (int refresh = 0; refresh < 3; ++refresh) qv_cache_refresh_admin();
    EXPECT_EQ(qv_cache_reads(admin_path("from_blacklist.lst")), 3u);
    // Each list decoded and indexed once.
    EXPECT_EQ(qv_list_entries_prepared() - prepared, std::size(kLists) * 2 * 30001u);
    const size_t kept = heap_in_use() - heap;
    EXPECT_LE(kept, 3 * std::size(kLists) * list.size()) << kept;
    EXPECT_EQ(qvtest::run_in_child([&] {
        const qv_request_scope scope;
        const uint64_t start = qv_list_entries_prepared();
        for (int recipient = 0; recipient < 200; ++recipient) {
            const std::string value = "rcpt" + std::to_string(recipient) + "@mx.spammer.example";
            for (const auto &[name, scan] : kLists) {
                EXPECT_TRUE(scan(&QV_ADMIN_TREE, name, value.c_str(), __wildcardmatch)) << name;
            }
            EXPECT_FALSE(user_listed("from_whitelist.lst", value.c_str()));
            EXPECT_TRUE(user_listed("from_whitelist.lst", "news@pal.example"));
        }
        EXPECT_EQ(qv_list_entries_prepared() - start, 2 * 30001u);
    }), 0);
}

TEST_F(FileCopies, TheListenerKeepsOnlyWhatAChildCouldRead) {
    // The listener's groups are root's; a child has the service account's group alone.
    struct Case {
        const char *what;
        mode_t mode;
        const char *owner;  // NULL: root
        bool kept;
    };
    const Case cases[] = {
        {"readable by all", 0644, nullptr, true},
        {"root's group only", 0640, nullptr, false},
        {"root alone", 0600, nullptr, false},
        {"the service account's own", 0600, "quorvane", true},
    };
    const time_t later = time(nullptr) + 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string list = trees.admin("ip_blacklist.lst", "10.0.0.7\n");
        ASSERT_EQ(chmod(list.c_str(), c.mode), 0);
        if (c.owner != nullptr) {
            ASSERT_EQ(chown(list.c_str(), qvtest::uid_of(c.owner), 0), 0);
        }
        qv_cache_reset_reads();
        qv_cache_set_clock(later);
        qv_cache_refresh_admin();
        {
            const qv_request_scope scope;
            admin_listed("ip_blacklist.lst", "10.0.0.7");
        }
        // A copy the listener did not keep is read by the request itself.
        EXPECT_EQ(qv_cache_reads(list), c.kept ? 1u : 2u);
        qv_cache_forget_admin();
    }
    // Nor anything in a control directory a child may not search.
    const std::string flags = trees.admin("control/rules.flagonly", "valid_ptr\n");
    ASSERT_EQ(chmod(admin_path("control").c_str(), 0700), 0);
    qv_cache_reset_reads();
    qv_cache_refresh_admin();
    {
        const qv_request_scope scope;
        hf_list *names = hf_file_to_list_in(&QV_ADMIN_TREE, "control/rules.flagonly");
        hf_destroy_list(&names, free);
    }
    EXPECT_EQ(qv_cache_reads(flags), 1u);
    ASSERT_EQ(chmod(admin_path("control").c_str(), 0755), 0);
}

}  // namespace
