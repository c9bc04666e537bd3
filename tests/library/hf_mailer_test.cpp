#include "library/hf_mailer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/qv_test.h"
#include "tests/support/sendmail.h"

namespace {

using qvtest::LogCapture;
using qvtest::RecordingSendmail;
using qvtest::TempRoot;
using qvtest::host_name;
using qvtest::unique_mailer;

// Server identification is left as a new record has it, which is on: a test that expects its
// Subject line unchanged must switch it off. The checks are EXPECT because gtest's ASSERT macros
// return without a value and so cannot be used in a function that returns one.
unique_mailer make_mailer(const std::string &text, const char *sender = "notify@example.com",
                          const char *recipient = "admin@example.net") {
    unique_mailer mailer(hf_mailer_create_default());
    EXPECT_TRUE(hf_mailer_set_template_ex(mailer.get(), hf_mailer_source::TEMPLATE_STRING,
                                          text.c_str(), true));
    EXPECT_TRUE(hf_mailer_set_sender(mailer.get(), sender, true));
    EXPECT_TRUE(hf_mailer_add_recipient(mailer.get(), recipient, true));
    return mailer;
}

// The root is a member, so each test gets a fresh one without a sendmail in it; a test that needs
// the program installs it itself.
class Mailer : public testing::Test {
protected:
    TempRoot root;
    LogCapture log;
    const std::string host = host_name();
};

// Compares whole messages, so a changed line ending, a lost blank line or a moved header fails the
// test. Headers and body are split at the first empty line. A text without one is all body: with
// X-One added, the output is an empty header part and its line feed, then "X-One: 1", an empty
// line and the untouched text. A text with no line feed at all goes out as it is, without the
// extra header.
TEST_F(Mailer, RendersTemplatesByteForByte) {
    RecordingSendmail sendmail(root);
    using Bindings = std::vector<std::pair<const char *, const char *>>;
    struct Case {
        const char *name;
        std::string text;
        // When on, the host name in parentheses is put at the end of the Subject line, before its
        // LF or CR LF.
        bool identification;
        // A vector rather than a map, because the order counts: bindings are applied one after the
        // other over the whole text. With A first, {{A}} becomes [{{B}}] and then [bee]; with B
        // first, the {{B}} that A brings in comes too late and stays.
        Bindings bindings;
        std::vector<const char *> headers;
        std::string expected;
    } cases[] = {
        {"LF template with identification",
         "From: {{SENDER}}\nTo: {{RECIPIENT}}\nSubject: Limit reached\n\nUser {{AUTHUSER}} is "
         "blocked for {{BLOCK_PERIOD}}.\n",
         true,
         {{"{{SENDER}}", "notify@example.com"}, {"{{RECIPIENT}}", "admin@example.net"},
          {"{{AUTHUSER}}", "joe"}, {"{{BLOCK_PERIOD}}", "1 hour"}},
         {},
         "From: notify@example.com\nTo: admin@example.net\nSubject: Limit reached (" + host +
             ")\n\nUser joe is blocked for 1 hour.\n"},
        {"CR LF template with identification", "Subject: Limit reached\r\n\r\nBody\r\n", true,
         {}, {}, "Subject: Limit reached (" + host + ")\r\n\r\nBody\r\n"},
        {"extra headers after the template's own", "Subject: S\n\nbody", false, {},
         {"X-One: 1", "X-Two: 2"}, "Subject: S\nX-One: 1\nX-Two: 2\n\nbody"},
        {"extra headers with CR LF", "From: a@b.c\r\nSubject: S\r\n\r\nbody\r\n", true, {},
         {"X-One: 1"}, "From: a@b.c\r\nSubject: S (" + host + ")\r\nX-One: 1\r\n\r\nbody\r\n"},
        {"no empty line", "Subject: S\nbody", false, {}, {"X-One: 1"},
         "\nX-One: 1\n\nSubject: S\nbody"},
        {"no line feed at all", "just one line", false, {}, {"X-One: 1"}, "just one line"},
        {"later bindings see earlier values", "Subject: S\n\n{{A}} {{C}}", false,
         {{"{{A}}", "[{{B}}]"}, {"{{B}}", "bee"}}, {}, "Subject: S\n\n[bee] {{C}}"},
        {"earlier bindings do not see later values", "Subject: S\n\n{{A}}", false,
         {{"{{B}}", "bee"}, {"{{A}}", "[{{B}}]"}}, {}, "Subject: S\n\n[{{B}}]"},
        {"a line holding only a dot is message text", "Subject: S\n\nfirst\n.\nlast\n", false,
         {}, {}, "Subject: S\n\nfirst\n.\nlast\n"},
        {"line breaks in a bound value are fine in the body", "Subject: {{S}}\n\n{{BODY}}", false,
         {{"{{S}}", "plain"}, {"{{BODY}}", "one\nBcc: nobody@example.com\n"}}, {},
         "Subject: plain\n\none\nBcc: nobody@example.com\n"},
    };
    for (const Case &c : cases) {
        // Drops the previous case's record, so input() can only show what this case sent.
        sendmail.forget();
        unique_mailer mailer = make_mailer(c.text);
        hf_mailer_set_server_identification(mailer.get(), c.identification);
        for (const auto &[placeholder, value] : c.bindings) {
            ASSERT_TRUE(hf_mailer_add_bind_data(mailer.get(), placeholder, value, true));
        }
        for (const char *header : c.headers) {
            ASSERT_TRUE(hf_mailer_add_header(mailer.get(), header, true)) << header;
        }
        ASSERT_TRUE(hf_mailer_send(mailer.get())) << c.name << "\n" << log.dump();
        EXPECT_EQ(sendmail.input(), c.expected) << c.name;
    }
}

// The program is looked for at fixed paths below the root, not through PATH, and its arguments
// reach it without a shell: the single quote in o'brien would otherwise be an unfinished
// quotation.
TEST_F(Mailer, RunsTheSendmailItFoundWithFixedArguments) {
    // A non-executable file at the first path is passed over; the one on PATH is never used.
    root.write("/usr/bin/sendmail", "#!/bin/sh\nexit 0\n", 0644);
    RecordingSendmail sendmail(root);
    const std::string path_dir = root.mkdirs("/elsewhere");
    RecordingSendmail on_path(root, RecordingSendmail::kTakes, "/elsewhere/sendmail");
    const std::string old_path = getenv("PATH");
    // PATH now begins with a directory that holds a working sendmail, so a search through PATH
    // would find that one and on_path.ran() would show it.
    setenv("PATH", (path_dir + ":" + old_path).c_str(), 1);

    unique_mailer mailer = make_mailer("Subject: S\n\nbody\n", "o'brien@example.com",
                                       "first@example.net");
    ASSERT_TRUE(hf_mailer_add_recipient(mailer.get(), "second+tag@example.org", true));
    // The result is kept and checked only after PATH is restored, since a failing ASSERT leaves
    // the test at once.
    const bool sent = hf_mailer_send(mailer.get());
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(sent) << log.dump();

    EXPECT_FALSE(on_path.ran());
    // The sender is an argument of its own after -f, and the recipients are joined with a comma
    // into one last argument. With -oi, sendmail does not take a line holding only a dot as the
    // end of the message.
    const std::vector<std::string> expected = {root.path("/usr/sbin/sendmail"), "-oi", "-f",
                                               "o'brien@example.com",
                                               "first@example.net,second+tag@example.org"};
    EXPECT_EQ(sendmail.args(), expected);
}

// {{DATE}} and {{MESSAGEID}} are filled by the send itself, without a binding. They are filled
// after the bindings: {{X}} first becomes "at {{DATE}}", and then that date is replaced too.
TEST_F(Mailer, FillsDateAndFreshMessageIds) {
    RecordingSendmail sendmail(root);
    unique_mailer mailer = make_mailer(
        "Date: {{DATE}}\nMessage-ID: <{{MESSAGEID}}>\nSubject: S\n\nid {{MESSAGEID}} {{X}}\n");
    ASSERT_TRUE(hf_mailer_add_bind_data(mailer.get(), "{{X}}", "at {{DATE}}", true));
    // The pattern below expects the bare line "Subject: S", without a host name.
    hf_mailer_set_server_identification(mailer.get(), false);
    std::vector<std::string> ids;
    // Both sends use the same record, so an id stored in it at the first send would show up as a
    // repeat.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(hf_mailer_send(mailer.get())) << log.dump();
        std::smatch match;
        // The message needs a name of its own: the match results point into this string and are
        // valid only while it lives.
        const std::string message = sendmail.input();
        ASSERT_TRUE(std::regex_match(
            message, match,
            std::regex("Date: ([A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                       "[0-9]{2}:[0-9]{2}:[0-9]{2} [-+][0-9]{4})\n"
                       "Message-ID: <([0-9a-f]{35}@quorvane\\.invalid)>\nSubject: S\n\n"
                       "id ([^ ]+) at (.*)\n")))
            << message;
        EXPECT_EQ(match[2], match[3]);  // one Message-ID per message
        EXPECT_EQ(match[1], match[4]);  // the date inside a bound value is filled too
        // Stores a copy of the text, which outlasts the message of this round.
        ids.push_back(match[2]);
    }
    EXPECT_NE(ids[0], ids[1]);  // sends within the same second differ
}

TEST_F(Mailer, SubjectLineNeededForServerIdentification) {
    RecordingSendmail sendmail(root);
    // Each pair is the template and what is written once identification is off. The second output
    // starts with two line feeds: one ends the empty header part, the other is the empty line
    // before the body.
    const std::pair<std::string, std::string> cases[] = {
        {"From: a@b.c\n\nno subject\n", "From: a@b.c\n\nno subject\n"},
        // Without an empty line the whole text is the body.
        {"From: a@b.c\nSubject: last line", "\n\nFrom: a@b.c\nSubject: last line"},
    };
    for (const auto &[text, written] : cases) {
        unique_mailer mailer = make_mailer(text);
        // With identification on, a missing Subject line in the header part stops the send before
        // sendmail is started. In the second case the text does have a Subject line, but it
        // belongs to the body and does not count.
        EXPECT_FALSE(hf_mailer_send(mailer.get())) << text;
        EXPECT_FALSE(sendmail.ran()) << text;
        hf_mailer_set_server_identification(mailer.get(), false);
        EXPECT_TRUE(hf_mailer_send(mailer.get())) << text;
        EXPECT_EQ(sendmail.input(), written);
        // The next round begins by checking that nothing ran, so this round's successful run must
        // be forgotten.
        sendmail.forget();
    }
}

// Input is checked at two points: addresses and extra headers when they are added, bound values
// only at the send, because whether a line break matters depends on where the placeholder stands.
TEST_F(Mailer, RefusesWhatCouldChangeTheCommandOrTheHeaders) {
    RecordingSendmail sendmail(root);
    unique_mailer mailer = make_mailer("Subject: {{S}}\nTo: {{T}}\n\n{{B}}\n");
    // Addresses that sendmail could take for options, or that are no addresses.
    for (const char *address : {"-oQ/tmp/x@example.com", "-f@example.com", "a@b.c,d@e.f",
                                "two words@example.com", "", "no-at-sign"}) {
        EXPECT_FALSE(hf_mailer_set_sender(mailer.get(), address, true)) << address;
        EXPECT_FALSE(hf_mailer_add_recipient(mailer.get(), address, true)) << address;
    }
    EXPECT_STREQ(mailer->sender, "notify@example.com");  // the old sender is kept
    // The one entry is the recipient from make_mailer.
    EXPECT_EQ(hf_list_count(mailer->recipients), 1);

    // Extra headers are single header lines.
    for (const char *header : {"X-A: 1\r\nBcc: victim@example.com", "X-A: 1\n", "X-A: 1\rB",
                               " X-A: 1", "X", "no colon here", "X A: 1", "X\x01: 1",
                               "X\xc3\xa9: 1", ": value", ""}) {
        EXPECT_FALSE(hf_mailer_add_header(mailer.get(), header, true)) << header;
    }
    // Blanks between the name and the colon are accepted and kept as written, unlike the blank
    // inside the name in "X A: 1".
    EXPECT_TRUE(hf_mailer_add_header(mailer.get(), "X-Name \t: spaced", true));
    EXPECT_EQ(hf_list_count(mailer->headers), 1);

    // A line break may not reach a header line through a binding.
    hf_mailer_set_server_identification(mailer.get(), false);
    ASSERT_TRUE(hf_mailer_add_bind_data(mailer.get(), "{{S}}", "hi\r\nBcc: victim@example.com",
                                        true));
    EXPECT_FALSE(hf_mailer_send(mailer.get()));
    EXPECT_FALSE(sendmail.ran());
    // Binding a placeholder again replaces its value. With {{S}} now harmless, the next refusal
    // can only come from {{T}}, which shows that a bare LF is enough and that header lines other
    // than Subject are covered.
    ASSERT_TRUE(hf_mailer_add_bind_data(mailer.get(), "{{S}}", "hi", true));
    ASSERT_TRUE(hf_mailer_add_bind_data(mailer.get(), "{{T}}", "a\nb", true));
    EXPECT_FALSE(hf_mailer_send(mailer.get()));
    EXPECT_FALSE(sendmail.ran());
    ASSERT_TRUE(hf_mailer_add_bind_data(mailer.get(), "{{T}}", "all", true));
    ASSERT_TRUE(hf_mailer_add_bind_data(mailer.get(), "{{B}}", "line\nbreaks\r\nhere", true));
    EXPECT_TRUE(hf_mailer_send(mailer.get())) << log.dump();
    EXPECT_EQ(sendmail.input(), "Subject: hi\nTo: all\nX-Name \t: spaced\n\nline\nbreaks\r\nhere\n");
}

// The first two scripts read their whole input before they end, so only the exit status tells of
// the failure. A death by signal is reported as 128 plus the signal number: 128 + 9 = 137.
TEST_F(Mailer, FailedSendsAreReported) {
    struct Case {
        const char *name;
        std::string behaviour;
        std::string message;
    } cases[] = {
        {"non-zero exit", "cat > /dev/null; exit 75", "Failed to execute mailer command (75)"},
        {"killed", "cat > /dev/null; kill -9 $$", "Failed to execute mailer command (137)"},
        {"exits without reading", "exit 0", strerror(EPIPE)},
    };
    // Larger than a pipe holds, so a sendmail that does not read cannot take it all.
    const std::string big(256 * 1024, 'x');
    for (const Case &c : cases) {
        // A root per case keeps one case's program and records away from the next.
        TempRoot case_root;
        RecordingSendmail sendmail(case_root, c.behaviour);
        log.clear();
        unique_mailer mailer = make_mailer("Subject: S\n\n{{BIG}}\n");
        ASSERT_TRUE(hf_mailer_add_bind_data(mailer.get(), "{{BIG}}", big.c_str(), true));
        // With the default SIGPIPE action, as in a program that never set one.
        const int child = qvtest::run_in_child([&] {
            signal(SIGPIPE, SIG_DFL);
            EXPECT_FALSE(hf_mailer_send(mailer.get()));
        });
        EXPECT_EQ(child, 0) << c.name;
        EXPECT_FALSE(hf_mailer_send(mailer.get())) << c.name;
        EXPECT_TRUE(log.contains(c.message)) << c.name << "\n" << log.dump();
    }
}

TEST_F(Mailer, PreconditionsOfASend) {
    {
        // No sendmail at any known path.
        unique_mailer mailer = make_mailer("Subject: S\n\nbody");
        // False here and true after the install below, in one process: the answer must not be
        // remembered from an earlier call.
        EXPECT_FALSE(__sendmail_available());
        EXPECT_FALSE(hf_mailer_send(mailer.get()));
    }
    RecordingSendmail sendmail(root);
    EXPECT_TRUE(__sendmail_available());

    const std::string file = root.write("/etc/quorvane/email/template/t", "Subject: S\n\nfile\n");
    // Starts from a bare record instead of make_mailer and adds one part at a time, so each failed
    // send is due to the parts still lacking.
    unique_mailer mailer(hf_mailer_create_default());
    EXPECT_FALSE(hf_mailer_send(mailer.get()));  // no template
    EXPECT_FALSE(hf_mailer_set_template_ex(mailer.get(), hf_mailer_source::TEMPLATE_FILE,
                                           root.path("/missing").c_str(), true));
    EXPECT_FALSE(hf_mailer_set_template_ex(mailer.get(), hf_mailer_source::TEMPLATE_FILE,
                                           root.dir().c_str(), true));
    EXPECT_FALSE(hf_mailer_set_template_ex(mailer.get(), hf_mailer_source::UNKNOWN, "x", true));
    // None of the refused templates left anything in the record.
    EXPECT_EQ(mailer->source, nullptr);
    ASSERT_TRUE(hf_mailer_set_template_ex(mailer.get(), hf_mailer_source::TEMPLATE_FILE,
                                          file.c_str(), true));
    // For a file template the record holds the path, not the text. The file is read at the send,
    // which is why removing or emptying it later makes a send fail.
    EXPECT_EQ(std::string(mailer->source), file);
    EXPECT_FALSE(hf_mailer_send(mailer.get()));  // no sender, no recipient
    ASSERT_TRUE(hf_mailer_set_sender(mailer.get(), "a@example.com", true));
    EXPECT_FALSE(hf_mailer_send(mailer.get()));  // no recipient
    ASSERT_TRUE(hf_mailer_add_recipient(mailer.get(), "b@example.com", true));
    hf_mailer_set_server_identification(mailer.get(), false);
    EXPECT_TRUE(hf_mailer_send(mailer.get())) << log.dump();
    EXPECT_EQ(sendmail.input(), "Subject: S\n\nfile\n");

    sendmail.forget();
    unlink(file.c_str());
    EXPECT_FALSE(hf_mailer_send(mailer.get()));  // the file went away
    root.write("/etc/quorvane/email/template/t", "");
    EXPECT_FALSE(hf_mailer_send(mailer.get()));  // empty template
    // Covers both sends since forget(): neither the missing nor the empty file got as far as
    // starting sendmail.
    EXPECT_FALSE(sendmail.ran());

    EXPECT_EQ(hf_mailer_create(hf_mailer_type::UNKNOWN), nullptr);
    EXPECT_EQ(hf_mailer_create(static_cast<hf_mailer_type>(7)), nullptr);
    EXPECT_FALSE(hf_mailer_set_mailer(mailer.get(), hf_mailer_type::UNKNOWN));
    EXPECT_FALSE(hf_mailer_send(nullptr));
}

// The last argument of the setters decides ownership: true makes copies and leaves the caller's
// list or map to the caller, false hands it over on success only.
TEST_F(Mailer, ListsAndMapsAreTakenOverOrCopied) {
    RecordingSendmail sendmail(root);
    unique_mailer mailer = make_mailer("Subject: S\n\n{{A}}{{B}}");
    hf_mailer_set_server_identification(mailer.get(), false);

    hf_list *recipients = nullptr;
    hf_append_list_entry(&recipients, strdup("x@example.com"), 14, false);
    hf_append_list_entry(&recipients, strdup("y@example.com"), 14, false);
    ASSERT_TRUE(hf_mailer_set_recipients(mailer.get(), recipients, true));
    hf_destroy_list(&recipients, free);  // the record holds copies

    hf_list *bad = nullptr;
    // True makes the list copy the literals, which it must because free is called on its entries.
    hf_append_list_entry(&bad, "z@example.com", 14, true);
    hf_append_list_entry(&bad, "-z@example.com", 15, true);
    // One bad address refuses the whole list, the good one before it included, and the recipients
    // set earlier stay, as the arguments checked below show.
    EXPECT_FALSE(hf_mailer_set_recipients(mailer.get(), bad, false));
    hf_destroy_list(&bad, free);  // refused: still ours

    hf_list *headers = nullptr;
    hf_append_list_entry(&headers, strdup("X-A: 1"), 7, false);
    // From here the record owns the list, so the test must not destroy it.
    ASSERT_TRUE(hf_mailer_set_headers(mailer.get(), headers, false));  // taken over

    hf_hashmap *map = hf_map_create(0, 0);
    EXPECT_FALSE(hf_mailer_set_bind_data(mailer.get(), map, true));  // empty
    hf_map_store_ex(map, "{{A}}", const_cast<char *>("one"), 4, true, nullptr);
    hf_map_store_ex(map, "{{B}}", const_cast<char *>("two"), 4, true, nullptr);
    ASSERT_TRUE(hf_mailer_set_bind_data(mailer.get(), map, true));
    hf_map_destroy(map);

    ASSERT_TRUE(hf_mailer_send(mailer.get())) << log.dump();
    EXPECT_EQ(sendmail.input(), "Subject: S\nX-A: 1\n\nonetwo");
    // The list replaced the recipient that make_mailer had added rather than extending it.
    EXPECT_EQ(sendmail.args().back(), "x@example.com,y@example.com");

    EXPECT_TRUE(hf_mailer_clear_bind_data(mailer.get()));
    EXPECT_TRUE(hf_mailer_clear_headers(mailer.get()));
    ASSERT_TRUE(hf_mailer_send(mailer.get()));
    // Also shows that a new run replaces the recorded input instead of adding to it.
    EXPECT_EQ(sendmail.input(), "Subject: S\n\n{{A}}{{B}}");  // unbound placeholders stay
    EXPECT_TRUE(hf_mailer_clear_recipients(mailer.get()));
    EXPECT_FALSE(hf_mailer_send(mailer.get()));
}

// The record is dumped without being sent. The template's Subject line appears only as part of
// SOURCE; the separate SUBJECT and BODY entries are not filled from it.
TEST_F(Mailer, DumpsTheRecord) {
    unique_mailer mailer = make_mailer("Subject: S\n\nbody");
    ASSERT_TRUE(hf_mailer_add_bind_data(mailer.get(), "{{A}}", "one", true));
    char *buffer = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&buffer, &size);
    hf_mailer_dump(stream, mailer.get());
    // The buffer and size of open_memstream are valid only after a flush or close, so the stream
    // is closed before they are read. The buffer then belongs to the caller, hence the free at the
    // end.
    fclose(stream);
    EXPECT_EQ(std::string(buffer, size),
              "============ DUMPING HF_MAILER ============\n"
              "MAILER TYPE: SENDMAIL\n"
              "SOURCE TYPE: TEMPLATE_STRING\n"
              "SOURCE: \nSubject: S\n\nbody\n"
              "BIND DATA:\n"
              "    {{A}} : one\n"
              "SENDER: notify@example.com\n"
              "RECIPIENTS\n"
              "    admin@example.net\n"
              "SUBJECT: (null)\n"
              "HEADERS\n"
              "    NONE\n"
              "BODY: \n"
              "===========================================\n");
    free(buffer);
}

}  // namespace
