// The definitions updater's download loop against loopback mirrors over HTTP and HTTPS, with
// real curl and bzip2 below a test installation root: what each answer does to the installed
// files, the order and number of mirrors tried, the form, the write probe, and a reader of the
// installed file during installations.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "library/hf_fd.h"
#include "library/tiny_rex.h"
#include "library/tiny_rex_storage.h"
#include "tests/support/pattern_writer.h"
#include "tests/support/mirror.h"
#include "tests/support/qv_test.h"
#include "tools/definitions_refresh/known_sender_forgery_checker_funcs.h"
#include "tools/definitions_refresh/update_funcs.h"

namespace {

using qvtest::HttpAnswer;
using qvtest::HttpRequest;
using qvtest::Mirror;
using qvtest::MirrorFault;

// Downloads definitions from local mirrors with download_update() and compares what is left on
// disk: the installed file, its decompressed form and the names in its directory and in TMPDIR.
// The Definitions fixture builds the installation root, points TMPDIR into it and makes two
// pattern files with different content, one to stand for the old file and one for the new.
// DefinitionAnswers adds check(), which for each row installs the old content, starts the mirrors,
// writes their list, runs the download, compares and clears the directory for the next row. The
// remaining tests use the fixture directly and set up their own mirrors list or definition file.
constexpr const char *kDir = "/etc/quorvane/dynaregex";

// A compiled-pattern file of the given patterns, as the maker's tools write them.
std::string pattern_file(std::initializer_list<const char *> patterns, const std::string &scratch) {
    // The file is read back because the tests need its bytes, both to compress and to compare. It
    // stays on disk afterwards, so the caller can reuse the path and has to remove it in the end.
    qvtest::write_pattern_file(scratch, patterns);
    return qvtest::read_file(scratch);
}

HttpAnswer new_file(const std::string &body) { return {qvtest::http_response(200, "OK", body)}; }
// With a 400 the mirror says it has nothing newer: the download still counts as a success and the
// installed files stay as they are.
HttpAnswer no_update() { return {qvtest::http_response(400, "Bad Request", "no update\n")}; }
// Takes the request it ignores so that it can be handed to on_post() as it is. A 500 costs only
// that mirror, so a test using it sees the updater walk through its whole list.
HttpAnswer server_error(const HttpRequest &) {
    return {qvtest::http_response(500, "Internal Server Error", "")};
}

// Gives each test its own installation root, temporary directory and captured log. Nothing is
// installed beforehand except the directory itself; a test writes the mirrors file and any earlier
// definitions it needs.
class Definitions : public testing::Test {
protected:
    void SetUp() override {
        root_.link_programs({"/usr/bin/curl", "/bin/bzip2"});
        dir_ = root_.mkdirs(kDir);
        tmp_ = root_.mkdirs("/tmp");
        const char *old = getenv("TMPDIR");
        // Copied into a string before setenv() runs, since that call may invalidate the pointer
        // getenv() returned.
        old_tmpdir_ = old != nullptr ? old : "";
        // A directory of the test's own, so that a temporary file the updater forgets can be seen
        // by listing it.
        setenv("TMPDIR", tmp_.c_str(), 1);
        // The two files must differ, or a comparison could not tell a new installation from an
        // untouched old one. Both go through the same scratch path, one after the other.
        patterns_ = pattern_file({"^[0-9]+\\.dyn\\.", "dsl"}, tmp_ + "/scratch");
        other_patterns_ = pattern_file({"^mail\\."}, tmp_ + "/scratch");
        // The scratch file has to go, because check() expects TMPDIR to be empty after each run.
        unlink((tmp_ + "/scratch").c_str());
    }
    void TearDown() override {
        // A TMPDIR that was unset and one that was empty are both saved as an empty string, and
        // both end up unset.
        if (old_tmpdir_.empty()) {
            unsetenv("TMPDIR");
        } else {
            setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        }
    }

    // Writes the mirrors file so that the mirrors are tried in the given order (at most two:
    // with two, the second line comes first).
    void mirrors(const std::vector<std::string> &order) {
        // The first line of the list is never tried first, so with two lines the order is fixed.
        // For {A, B} the file holds B, then A, and A is asked first. The comment line, the leading
        // blanks and the trailing remark also make the updater's parser skip what is not a mirror.
        std::string text = "# update mirrors\n";
        if (order.size() == 2) {
            text += order[1] + "\n  " + order[0] + "  # the second line\n";
        } else {
            for (const std::string &m : order) text += m + "\n";
        }
        root_.write(std::string(kDir) + "/mirrors", text);
    }
    // The names in the directory of the installed files, and in TMPDIR.
    std::set<std::string> names(const std::string &dir) const {
        // A set makes the comparison independent of the order in which the directory is read.
        // Subdirectories are listed too, so a forgotten staging directory shows up as an extra
        // name.
        std::set<std::string> out;
        for (const auto &entry : std::filesystem::directory_iterator(dir)) {
            out.insert(entry.path().filename().string());
        }
        return out;
    }
    // Names the database's path without creating the file, so a test can look at the updater both
    // before and after one is installed.
    update_options geoip_options() const {
        update_options options;
        options.type = GEOIP;
        options.file = dir_ + "/GeoLite2-Country.mmdb";
        return options;
    }
    static std::string content(const std::string &path) {
        // A missing file becomes a text of its own, so that comparing it with the expected content
        // fails with a readable message.
        return access(path.c_str(), F_OK) == 0 ? qvtest::read_file(path) : "<none>";
    }

    // Declared first and so destroyed last, after the environment, the log capture and the strings
    // below.
    qvtest::TempRoot root_;
    qvtest::ScopedMirrorEnv env_;
    qvtest::LogCapture log_;
    std::string dir_;
    std::string tmp_;
    std::string old_tmpdir_;
    // Patterns the mirrors deliver in the tables; other_patterns_ is what was installed before,
    // and what must remain when a download is refused.
    std::string patterns_;
    std::string other_patterns_;
};

// How a mirror answers the form.
struct Answer {
    // With kFile the body is wrapped in a 200 response; with kRaw it is the whole response, status
    // line included. kDead starts no server and uses a port that refuses connections, and kFault
    // sets the given fault on a running one.
    enum Kind { kFile, kRaw, kDead, kFault } kind;
    std::string body;
    MirrorFault fault = MirrorFault::kNone;
};
Answer file(const std::string &body) { return {Answer::kFile, body}; }
Answer raw(const std::string &text) { return {Answer::kRaw, text}; }
Answer fault(MirrorFault f) { return {Answer::kFault, "", f}; }
const Answer kDeadMirror{Answer::kDead, ""};

// One row of check(). The expected contents are complete files, so a row for a refused download
// names the old content there. The answers are listed in the order in which the mirrors are to be
// tried, at most two of them.
struct Case {
    const char *name;
    uint8_t type;
    const char *file;  // in the dynaregex directory
    std::vector<Answer> answers;
    bool result;
    std::string installed;  // the -f file afterwards
    std::string unpacked;   // its decompressed form afterwards ("" for other types)
    const char *log;        // a line the run must log, or ""
    bool transport;         // run over HTTPS as well
};

// Runs each table once per scheme. The compressed forms are made once per test, since the rows use
// them both as answers and as expected content.
class DefinitionAnswers : public Definitions, public testing::WithParamInterface<Mirror::Scheme> {
protected:
    void SetUp() override {
        // Must come first: the base class makes the patterns that are compressed here.
        Definitions::SetUp();
        bz_patterns_ = qvtest::bzip2_bytes(patterns_);
        bz_other_ = qvtest::bzip2_bytes(other_patterns_);
    }

    // Runs the rows one after another in the same directory. Each starts from the state it sets up
    // itself, which is why the cleanup at the end of the loop matters as much as the setup.
    void check(const std::vector<Case> &cases) {
        for (const Case &c : cases) {
            // Rows without the transport flag test what happens to the data once it has arrived,
            // or a failure below HTTP, and run over plain HTTP alone.
            if (GetParam() == Mirror::Scheme::kHttps && !c.transport) continue;
            SCOPED_TRACE(c.name);
            const std::string target = dir_ + "/" + c.file;
            // Compressed types have two files to keep in step, the archive and its unpacked form.
            // KSF and DUL rows find no earlier file, so they cover a first installation.
            const bool compressed = definition_type_compressed(c.type);
            // What was installed before: the other patterns, or a placeholder.
            if (compressed) {
                qvtest::write_file(target, bz_other_);
                qvtest::write_file(decompressed_path(target), other_patterns_);
            } else if (c.type == GEOIP) {
                qvtest::write_file(target, "previous database");
            } else if (c.type == EXEMPT) {
                qvtest::write_file(target, "previous patterns");
            }
            std::vector<std::unique_ptr<Mirror>> servers;
            // Dead mirrors' ports stay refused until the case is done.
            std::vector<std::unique_ptr<qvtest::RefusedPort>> dead;
            std::vector<std::string> urls;
            for (const Answer &answer : c.answers) {
                if (answer.kind == Answer::kDead) {
                    dead.push_back(std::make_unique<qvtest::RefusedPort>());
                    urls.push_back(dead.back()->url("/update"));
                    continue;
                }
                // One server per answer, each giving the same reply to any POST, so the outcome
                // tells which mirror was used last.
                auto &mirror = servers.emplace_back(std::make_unique<Mirror>(GetParam()));
                if (answer.kind == Answer::kFault) mirror->fault("/update", answer.fault);
                const std::string raw_answer =
                    answer.kind == Answer::kFile ? new_file(answer.body).raw : answer.body;
                // The text is captured by value: the handler is called later, during the download,
                // when this loop's local string is gone.
                mirror->on_post([raw_answer](const HttpRequest &) { return HttpAnswer{raw_answer}; });
                urls.push_back(mirror->url("/update"));
            }
            mirrors(urls);
            // Taken after the old files and the mirrors list are written, so that whatever the run
            // itself adds stands out.
            const std::set<std::string> before = names(dir_);

            update_options options;
            options.type = c.type;
            options.file = target;
            // Drops the lines of earlier rows, which could otherwise satisfy this row's expected
            // log line.
            log_.clear();
            EXPECT_EQ(download_update(options), c.result) << log_.dump();
            EXPECT_EQ(content(target), c.installed);
            if (compressed) {
                EXPECT_EQ(content(decompressed_path(target)), c.unpacked);
            }
            if (*c.log != '\0') {
                EXPECT_TRUE(log_.contains(c.log)) << log_.dump();
            }
            // Nothing is left behind: no staging directory, no probe, no temporary file.
            std::set<std::string> expected = before;
            // Inserting a name that is already there changes nothing. It matters for the rows that
            // began with no file: both of them expect a successful installation, so the name must
            // be new.
            expected.insert(c.file);
            if (compressed) {
                expected.insert(std::filesystem::path(decompressed_path(target)).filename());
            }
            EXPECT_EQ(names(dir_), expected);
            EXPECT_TRUE(names(tmp_).empty());
            for (const auto &mirror : servers) {
                // A mirror the updater never reached has no requests and is passed over. Each
                // request that did arrive must be a form carrying the definition type as a number
                // in field c.
                for (const HttpRequest &request : mirror->requests()) {
                    EXPECT_EQ(request.method, "POST");
                    EXPECT_EQ(qvtest::form_field(request.body, "c"), std::to_string(c.type));
                    EXPECT_NE(request.headers.find("User-Agent: Quorvane Updater/2.2.3-1"),
                              std::string::npos);
                }
            }
            // The mirrors file may stay, as the next row overwrites it. The names come from a
            // finished copy, so unlinking during the loop does not disturb the listing.
            for (const std::string &name : names(dir_)) {
                if (name != "mirrors") unlink((dir_ + "/" + name).c_str());
            }
        }
    }

    std::string bz_patterns_;
    std::string bz_other_;
};

TEST_P(DefinitionAnswers, NewFilesAndNoUpdate) {
    // One domain with a network and a single address. The faulty file before it also begins with a
    // valid line, which shows that one bad line refuses the whole file and sends the updater to
    // the next mirror.
    const std::string ksf = "example.com:192.0.2.0/24,198.51.100.7\n";
    // In the first row the old archive and its unpacked form are on disk, the mirror sends the new
    // archive, and both files must change. The rows with a 400 expect success with both old files
    // unchanged. In the interim row the status that counts is the final 400, not the 100 before
    // it.
    check({
        {"compressed patterns installed", DULC, "dyna.cregexes.bz2", {file(bz_patterns_)}, true,
         bz_patterns_, patterns_, "download of ", true},
        {"no update (400)", DULC, "dyna.cregexes.bz2", {raw(no_update().raw)}, true, bz_other_,
         other_patterns_, "no updates for ", true},
        {"interim 100 before the 400", DULC, "dyna.cregexes.bz2",
         {raw("HTTP/1.1 100 Continue\r\n\r\n" + no_update().raw)}, true, bz_other_,
         other_patterns_, "no updates for ", false},
        {"forgery definitions with a bad line, then good ones", KSF, "valid_domain_ips",
         {file("example.com:192.0.2.0/24\nthis is no definition\n"), file(ksf)}, true, ksf, "",
         "Invalid data detected in KSF file", false},
        {"plain patterns copied", DUL, "dul.regexes", {file("^dyn\n")}, true, "^dyn\n", "", "",
         false},
    });
}

TEST_P(DefinitionAnswers, FailingMirrorsAndRefusedFiles) {
    // Where two answers are given and the second is good, the row expects both the first mirror's
    // error in the log and the second's file on disk. That works only because mirrors() fixes the
    // order: were the good mirror asked first, the error would never be logged. Rows without a
    // good answer expect false and the old content, even when the file arrived whole and failed
    // its check afterwards.
    check({
        {"404, then the next mirror", NONDULC, "spam.cregexes.bz2",
         {fault(MirrorFault::kNotFound), file(bz_patterns_)}, true, bz_patterns_, patterns_,
         "Unknown response from server", true},
        {"stalled mirror hits the time-out", EXEMPTC, "exempt.cregexes.bz2",
         {fault(MirrorFault::kStall), file(bz_patterns_)}, true, bz_patterns_, patterns_,
         "Error downloading update file", true},
        {"closed in the body, then the next mirror", CONFIRMED_DYNAC, "confirmed.cregexes.bz2",
         {fault(MirrorFault::kCloseEarly), file(bz_patterns_)}, true, bz_patterns_, patterns_,
         "Error downloading update file", true},
        {"refused connection, then the next mirror", DULC, "dyna.cregexes.bz2",
         {kDeadMirror, file(bz_patterns_)}, true, bz_patterns_, patterns_,
         "Error downloading update file", false},
        {"corrupt archive keeps the old files", DULC, "dyna.cregexes.bz2",
         {fault(MirrorFault::kCorrupt)}, false, bz_other_, other_patterns_,
         "Unable to decompress regex file", true},
        {"archive of no pattern file keeps the old files", DULC, "dyna.cregexes.bz2",
         {file(qvtest::bzip2_bytes("no patterns in here"))}, false, bz_other_, other_patterns_,
         "Invalid data detected in compiled regex file", false},
        {"500 from every mirror", DULC, "dyna.cregexes.bz2",
         {fault(MirrorFault::kServerError), fault(MirrorFault::kServerError)}, false, bz_other_,
         other_patterns_, "temporary server side error fetching", false},
        {"a country database that does not open", GEOIP, "GeoLite2-Country.mmdb",
         {file("not a database")}, false, "previous database", "",
         "Invalid data detected in GeoIP database", false},
        {"an empty plain file is refused", EXEMPT, "exempt.regexes", {file("")}, false,
         "previous patterns", "", "Empty definitions file received", false},
    });
}

// With the limits lowered to a megabyte: an answer past its type's limit, announced or not, or an
// archive that unpacks past it, costs that mirror; the installed files stay, nothing is left.
TEST_P(DefinitionAnswers, AnswersPastTheSizeLimit) {
    // Read from the environment, so it must be set before check() starts a download. The value is
    // 1024 * 1024 bytes.
    setenv("QUORVANE_DOWNLOAD_MAX_SIZE", "1048576", 1);
    // 3 << 20 is 3145728 bytes, three times the lowered limit.
    const std::string big(3 << 20, 'x');
    // Sends the same oversized body in the chosen framing. Only some framings state a length
    // beforehand; for the others the limit has to take effect while data is arriving.
    const auto past = [&](qvtest::Framing framing) {
        return raw(qvtest::framed_response(200, "OK", big, framing));
    };
    // The first row's archive passes the download limit and fails on unpacking, as its log line
    // shows; the others fail in the download itself. The database row still succeeds: its second
    // mirror answers 400, so there is nothing to install and the previous database stays.
    check({
        {"archive that unpacks past the limit keeps the old files", DULC, "dyna.cregexes.bz2",
         {file(qvtest::bzip2_bomb(3 << 20))}, false, bz_other_, other_patterns_,
         "Unable to decompress regex file", true},
        {"announced body, then the next mirror", NONDULC, "spam.cregexes.bz2",
         {past(qvtest::Framing::kLength), file(bz_patterns_)}, true, bz_patterns_, patterns_,
         "Error downloading update file", true},
        {"chunked database, then the next mirror", GEOIP, "GeoLite2-Country.mmdb",
         {past(qvtest::Framing::kChunked), raw(no_update().raw)}, true, "previous database", "",
         "Error downloading update file", true},
        {"plain patterns ended by closing", EXEMPT, "exempt.regexes",
         {past(qvtest::Framing::kClose)}, false, "previous patterns", "",
         "Error downloading update file", false},
    });
    // The environment belongs to the whole process, so a limit left behind would also apply to the
    // tests that run later.
    unsetenv("QUORVANE_DOWNLOAD_MAX_SIZE");
}

// Each type's limit: that of its kind of data.
TEST(DefinitionLimits, EachTypeHasItsKindsLimit) {
    EXPECT_EQ(definition_type_max_size(KSF), QV_MAX_FORGERY_DEFINITIONS_SIZE);
    EXPECT_EQ(definition_type_max_size(GEOIP), QV_MAX_COUNTRY_DATABASE_SIZE);
    // Plain and compressed pattern types share one limit.
    for (const uint8_t type : {DUL, NONDUL, DULC, NONDULC, EXEMPT, EXEMPTC, CONFIRMED_DYNA,
                               CONFIRMED_DYNAC}) {
        // The cast prints a number; a uint8_t would be printed as a character.
        EXPECT_EQ(definition_type_max_size(type), QV_MAX_PATTERN_FILE_SIZE) << int(type);
    }
}

INSTANTIATE_TEST_SUITE_P(Schemes, DefinitionAnswers,
                         testing::Values(Mirror::Scheme::kHttp, Mirror::Scheme::kHttps),
                         [](const auto &info) {
                             // Ends the test names in /http or /https, so that one scheme can be
                             // picked with a filter.
                             return info.param == Mirror::Scheme::kHttp ? "http" : "https";
                         });

TEST_F(Definitions, MirrorOrder) {
    Mirror mirror;
    // No mirror delivers anything, which makes the updater go through the complete list.
    mirror.on_post(server_error);
    const update_options options = geoip_options();

    // Three mirrors: the first line is never tried first, and each is tried once.
    root_.write(std::string(kDir) + "/mirrors",
                mirror.url("/1") + "\n" + mirror.url("/2") + "\n" + mirror.url("/3") + "\n");
    EXPECT_FALSE(download_update(options));
    std::vector<HttpRequest> asked = mirror.requests();
    // Stops the test here if the count is wrong, since the lines below index three elements.
    ASSERT_EQ(asked.size(), 3u);
    // The rest of the order is left to chance, so this is all that can be said about the first
    // request.
    EXPECT_NE(asked[0].target, "/1");
    // Three requests with three different targets: none was asked twice and none was left out.
    EXPECT_EQ(std::set<std::string>({asked[0].target, asked[1].target, asked[2].target}),
              std::set<std::string>({"/1", "/2", "/3"}));
}

TEST_F(Definitions, TwentyMirrorsAtMostAndNoneThatLooksLikeAnOption) {
    Mirror mirror;
    mirror.on_post(server_error);
    const update_options options = geoip_options();

    // Twenty-five mirrors: twenty are tried.
    std::string text;
    // One server plays all of them, told apart by the paths /many0 to /many24, so its request
    // count is the number of mirrors tried.
    for (int i = 0; i < 25; ++i) text += mirror.url("/many" + std::to_string(i)) + "\n";
    root_.write(std::string(kDir) + "/mirrors", text);
    EXPECT_FALSE(download_update(options));
    EXPECT_EQ(mirror.requests().size(), 20u);

    // A mirror that curl would take for an option is refused, not run.
    const std::string planted = root_.path("/planted");
    // Given to curl as an argument, -o followed by a path would name an output file. The path lies
    // in the test root, so the missing file afterwards confirms that the line was not used that
    // way.
    root_.write(std::string(kDir) + "/mirrors", "-o" + planted + "\n");
    EXPECT_FALSE(download_update(options));
    EXPECT_TRUE(log_.contains("Refusing mirror [-o" + planted + "]"));
    EXPECT_EQ(access(planted.c_str(), F_OK), -1);

    // Without a mirrors file the list is empty; it is not an error that stops the caller.
    unlink(root_.path(std::string(kDir) + "/mirrors").c_str());
    EXPECT_TRUE(randomized_mirror_list().empty());
}

TEST_F(Definitions, FormAndWriteProbe) {
    update_options options = geoip_options();
    // Nothing is installed yet, so the form carries the type alone.
    EXPECT_EQ(__generate_post(options), "c=9");
    qvtest::write_file(options.file, "db");
    struct stat st {};
    ASSERT_EQ(stat(options.file.c_str(), &st), 0);
    // Once the file exists, its modification time in seconds is added as field t.
    EXPECT_EQ(__generate_post(options), "c=9&t=" + std::to_string(st.st_mtime));

    // The probe neither follows nor leaves anything; a missing directory is refused.
    const std::string victim = root_.write("/victim", "keep me");
    // Occupies the name with .test added to the file's path. A probe that opened it for writing
    // through the link could change the victim's content.
    ASSERT_EQ(symlink(victim.c_str(), (options.file + ".test").c_str()), 0);
    EXPECT_TRUE(valid_options(&options));
    EXPECT_EQ(qvtest::read_file(victim), "keep me");
    // The link is still listed, so the probe did not remove or replace what it found under that
    // name either.
    EXPECT_EQ(names(dir_), std::set<std::string>({"GeoLite2-Country.mmdb",
                                                  "GeoLite2-Country.mmdb.test"}));
    options.file = root_.path("/no/such/dir/file");
    EXPECT_FALSE(valid_options(&options));
    EXPECT_TRUE(log_.contains("Unable to open file [" + options.file +
                              "] for writing. Please check path permissions."));
    // An empty file name is refused in a normal run but accepted once debug is set, as the next
    // checks show. A null pointer is refused as well.
    options.file.clear();
    EXPECT_FALSE(valid_options(&options));
    options.debug = 1;
    EXPECT_TRUE(valid_options(&options));
    EXPECT_FALSE(valid_options(nullptr));
}

TEST_F(Definitions, TypeNames) {
    // Names match in any letter case, but as a whole: DULCX is unknown although it begins with a
    // known name.
    const struct {
        const char *name;
        bool known;
        uint8_t type;
    } cases[] = {{"DUL", true, DUL},           {"dulc", true, DULC},
                 {"Geoip", true, GEOIP},       {"confirmed_dynac", true, CONFIRMED_DYNAC},
                 {"KSF", true, KSF},           {"DULCX", false, 0},
                 {"", false, 0}};
    for (const auto &c : cases) {
        // Preset so that a call which reports success without storing a type is noticed. For
        // unknown names the stored value is not looked at.
        uint8_t type = 255;
        EXPECT_EQ(definition_type_from_name(c.name, &type), c.known) << c.name;
        if (c.known) {
            EXPECT_EQ(type, c.type) << c.name;
        }
    }
}

TEST_F(Definitions, ForgeryDefinitionsCheck) {
    // Comments, blank lines and even an empty file are valid. A line without a colon spoils the
    // file despite the good line before it, and so does a domain with no address after the colon.
    const struct {
        const char *text;
        bool valid;
    } cases[] = {
        {"example.com:192.0.2.0/24\n# comment\n\nexample.org:198.51.100.7\n", true},
        {"", true},
        {"example.com:192.0.2.0/24\nno colon here\n", false},
        {"example.com:\n", false},
    };
    // The verdict must be the same whichever way the second argument is set.
    for (const auto &c : cases) {
        const std::string path = root_.write("/ksf", c.text);
        EXPECT_EQ(ksf_checker_check_file(path.c_str(), true), c.valid) << c.text;
        EXPECT_EQ(ksf_checker_check_file(path.c_str(), false), c.valid) << c.text;
    }
    log_.clear();
    const std::string path = root_.write("/ksf", "example.com:192.0.2.0/24,198.51.100.7\n");
    EXPECT_TRUE(ksf_checker_check_file(path.c_str(), false));
    // The address given without a prefix length is reported as /32, a network of that one address.
    EXPECT_EQ(log_.messages(6),
              std::vector<std::string>({"Found 1 domain(s) listed in the file.",
                                        "Found domain [example.com] with 2 CIDR(s).",
                                        "?CIDR: 192.0.2.0/24", "?CIDR: 198.51.100.7/32"}));
    // A file that cannot be read is a failure, unlike the empty file accepted above.
    EXPECT_FALSE(ksf_checker_check_file(root_.path("/missing").c_str(), false));
    EXPECT_TRUE(log_.contains("There was a critical error loading the list."));
}

TEST_F(Definitions, ReaderOfTheInstalledFileNeverMissesIt) {
    // The two archives take turns, so each download replaces the installed content with something
    // different.
    const std::string bodies[] = {qvtest::bzip2_bytes(patterns_),
                                  qvtest::bzip2_bytes(other_patterns_)};
    std::atomic<int> served{0};
    Mirror mirror;
    mirror.on_post([&](const HttpRequest &) { return new_file(bodies[served++ % 2]); });
    mirrors({mirror.url("/update")});
    update_options options;
    options.type = DULC;
    options.file = dir_ + "/dyna.cregexes.bz2";
    const std::string installed = decompressed_path(options.file);
    // Must be in place before the reader starts, or its first reads could miss for want of any
    // file.
    qvtest::write_file(installed, other_patterns_);

    // A read counts as good only if the file opens and passes the validity check, so both a gap
    // between removal and replacement and a half-written file would be misses.
    qvtest::RacingReader reader([&] {
        hf_unique_file stream(fopen(installed.c_str(), "rbe"));
        return stream && trs_valid_file(stream.get());
    });
    // The mirror serves bodies 0, 1, 0, 1 and so on; the eighth answer is number 1, which is why
    // other_patterns_ is expected at the end.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(download_update(options)) << log_.dump();
    const qvtest::RacingReader::Count count = reader.stop();
    EXPECT_EQ(count.misses, 0) << "of " << count.reads << " reads";
    // More reads than installations, so the count without misses is not the result of a reader
    // that hardly ran.
    EXPECT_GT(count.reads, 8);
    EXPECT_EQ(content(installed), other_patterns_);
}

}  // namespace
