// qbl_update run as root runs it by hand (it then works as the service account for good, as the
// periodic updater starts it), below a test installation root with real curl, bzip2, md5sum and
// nice and directories as on a server: its command line, the environment and input checks, whole
// runs against loopback mirrors over HTTP and HTTPS, its identity and that of the programs it
// runs, and mirrors that send more than a block map can be.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "blockmaps/lookup.h"
#include "tests/support/hosting.h"
#include "tests/support/blockmap_writer.h"
#include "tests/support/mirror.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"
#include "tests/support/stand_in.h"

namespace {

using qvtest::Framing;
using qvtest::Mirror;
using qvtest::ProgramOptions;
using qvtest::ProgramRun;

constexpr const char *kUsage =
    "Usage: %s [-f listsfile] [-m mirrorfile] [-u] <outdir>\n"
    "--------------------------------------------------\n";

class QblUpdate : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0 || qvtest::uid_of("quorvane") == static_cast<uid_t>(-1)) {
            GTEST_SKIP() << "run by root, the downloader becomes the service account quorvane";
        }
        qvtest::lay_out_installed_tree(root_);
        root_.link_programs({"/usr/bin/curl", "/bin/bzip2", "/usr/bin/md5sum", "/usr/bin/nice"});
        chmod(root_.mkdirs("/tmp").c_str(), 01777);
        out_ = root_.path("/var/cache/qbl/");
    }

    // A directory the service account writes, as the downloader's directories are on a server.
    std::string service_dir(const std::string &path) const {
        const std::string dir = root_.mkdirs(path);
        chown(dir.c_str(), qvtest::uid_of("quorvane"), 0);
        return dir;
    }

    ProgramRun qbl_update(const std::vector<std::string> &args,
                          const std::vector<std::string> &env = {}) {
        ProgramOptions options;
        options.env = qvtest::mirror_env();
        options.env.push_back(qvtest::kNoLeakCheck);
        options.env.insert(options.env.end(), env.begin(), env.end());
        return qvtest::run_program("qbl_update", args, options);
    }
    static std::string usage() {
        std::string text = kUsage;
        return text.replace(text.find("%s"), 2, qvtest::program_path("qbl_update"));
    }

    qvtest::TempRoot root_;
    std::string out_;
};

TEST_F(QblUpdate, CommandLineAndEnvironment) {
    root_.write("/etc/quorvane/qbl/mirror_info", "http://127.0.0.1:9/qbl/\n");
    root_.write("/etc/quorvane/qbl/lists_to_update", "36\n");
    const std::string elsewhere = service_dir("/elsewhere") + "/";
    const struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {"no output directory", {"-u"}, 1, usage(), ""},
        {"unknown option", {"-x", out_}, 1, usage(), "Unrecognized option: -x\n"},
        {"option without its argument", {out_, "-f"}, 1, usage(), ""},
        {"no incoming directory", {"-u", elsewhere}, 1,
         "incoming directory " + elsewhere + "incoming doesn't exist\nenvironment not sane..\n",
         ""},
        {"missing mirrors file", {"-m", root_.path("/none"), out_}, 1, "",
         "Error: file " + root_.path("/none") +
             " does not exist\nFatal Error: no valid mirrors found\n"},
        {"empty lists file", {"-f", root_.write("/empty", "# nothing\n\n"), out_}, 1, "",
         "Fatal Error: no lists to update"},
    };
    for (const auto &c : cases) {
        const ProgramRun run = qbl_update(c.args);
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(run.out, c.out) << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
    }
    unlink(root_.path("/usr/bin/md5sum").c_str());
    const ProgramRun run = qbl_update({"-u", out_});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Required utility " + root_.path("/usr/bin/md5sum") +
                           " not available or not executable\nenvironment not sane..\n");
}

// Runs over HTTPS; the answers of mirrors over HTTP and HTTPS are the downloader's module tests.
// A first mirror that fails every list (404, corrupt archive) and a good second one.
class QblUpdateRuns : public QblUpdate {
protected:
    void SetUp() override {
        QblUpdate::SetUp();
        broken_.fault("/qbl/36.bz2", qvtest::MirrorFault::kNotFound);
        broken_.fault("/qbl/37.bz2", qvtest::MirrorFault::kCorrupt);
        good_.put("/qbl/36.bz2", qvtest::bzip2_bytes(map36_), time(nullptr) - 60);
        good_.put("/qbl/37.bz2", qvtest::bzip2_bytes(map37_), time(nullptr) - 60);
        mirrors({&broken_, &good_});
        root_.write("/etc/quorvane/qbl/lists_to_update", "36\n37 # TARN-NOPTR\n");
    }
    void mirrors(const std::vector<const Mirror *> &order) {
        std::string text = "# the maker's mirrors\n";
        for (const Mirror *mirror : order) text += mirror->url("/qbl/") + "\n";
        root_.write("/etc/quorvane/qbl/mirror_info", text);
    }
    ino_t inode(const std::string &path) const {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    const std::string map36_ = qvtest::BlockMapWriter().add("192.0.2.0/24").bytes();
    const std::string map37_ = qvtest::BlockMapWriter().add("198.51.100.7").bytes();
    Mirror broken_{Mirror::Scheme::kHttps};
    Mirror good_{Mirror::Scheme::kHttps};
};

TEST_F(QblUpdateRuns, InstallTheListsFromTheFirstMirrorThatDelivers) {
    // The retired list leaves nothing behind.
    root_.write("/var/cache/qbl/13", "old map");
    root_.write("/var/cache/qbl/incoming/13.bz2", "old archive");

    const ProgramRun run = qbl_update({"-u", out_});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(qvtest::read_file(out_ + "36") == map36_);  // binary: reported briefly
    EXPECT_TRUE(qvtest::read_file(out_ + "37") == map37_);  // binary: reported briefly
    EXPECT_FALSE(std::filesystem::exists(out_ + "13"));
    EXPECT_FALSE(std::filesystem::exists(out_ + "incoming/13.bz2"));
    EXPECT_EQ(broken_.requests().size(), 2u);
    EXPECT_EQ(good_.requests().size(), 2u);

    // Without -u the archives land in the output directory and nothing is unpacked.
    const std::string plain = service_dir("/plain") + "/";
    EXPECT_EQ(qbl_update({plain}).status, 0);
    EXPECT_EQ(qvtest::read_file(plain + "36.bz2"), qvtest::bzip2_bytes(map36_));
    EXPECT_FALSE(std::filesystem::exists(plain + "36"));
}

TEST_F(QblUpdateRuns, UnchangedArchivesAreNotUnpackedAgain) {
    // What an earlier run left: the archives and their maps.
    for (const auto &[list, map] : {std::pair{"36", map36_}, std::pair{"37", map37_}}) {
        qvtest::write_file(out_ + "incoming/" + list + ".bz2", qvtest::bzip2_bytes(map));
        qvtest::write_file(out_ + list, map);
    }
    const ino_t live = inode(out_ + "36");

    // From the good mirror alone the archives are asked for conditionally.
    mirrors({&good_});
    EXPECT_EQ(qbl_update({"-u", out_}).status, 0);
    const std::vector<qvtest::HttpRequest> asked = good_.requests();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_NE(asked[0].headers.find("If-Modified-Since: "), std::string::npos);
    EXPECT_EQ(inode(out_ + "36"), live);

    // A failing first mirror removes the archive; the next mirror's full copy is still compared
    // with the one unpacked before.
    mirrors({&broken_, &good_});
    EXPECT_EQ(qbl_update({"-u", out_}).status, 0);
    EXPECT_EQ(good_.requests().size(), 4u);
    EXPECT_EQ(inode(out_ + "36"), live);
    EXPECT_TRUE(qvtest::read_file(out_ + "37") == map37_);  // binary: reported briefly
}

// The files in a directory, names only.
std::set<std::string> names_in(const std::string &dir) {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename());
    }
    return names;
}

// Curl and bzip2 wrapped: they record the identity they run with and the files of the output
// directory once they have ended.
class QblUpdateWatched : public QblUpdateRuns {
protected:
    void SetUp() override {
        QblUpdateRuns::SetUp();
        if (IsSkipped()) return;
        curl_ = qvtest::wrap_in_root(root_, "/usr/bin/curl", out_);
        bzip2_ = qvtest::wrap_in_root(root_, "/bin/bzip2", out_);
    }
    std::unique_ptr<qvtest::StandIn> curl_;
    std::unique_ptr<qvtest::StandIn> bzip2_;
};

// Started by root, the downloader and every program it runs are the service account for good;
// the maps it installs are the account's.
TEST_F(QblUpdateWatched, RootStartsItAndItWorksAsTheServiceAccountForGood) {
    const ProgramRun run = qbl_update({"-u", out_});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(qvtest::read_file(out_ + "36") == map36_);  // binary: reported briefly
    for (const qvtest::StandIn *program : {curl_.get(), bzip2_.get()}) {
        const auto identities = program->identities();
        EXPECT_FALSE(identities.empty());
        EXPECT_EQ(identities.size(), program->calls().size());
        for (const qvtest::ProcessIdentity &id : identities) {
            EXPECT_TRUE(qvtest::is_account_for_good(id, "quorvane")) << id.raw;
        }
    }
    for (const char *list : {"36", "37", "incoming/36.bz2"}) {
        EXPECT_TRUE(qvtest::is_owned_by_account(out_ + list, "quorvane")) << list;
    }
    EXPECT_TRUE(std::filesystem::is_empty(root_.path("/tmp")));
}

// With the limit lowered to a megabyte: an archive that unpacks to more, or a body of more
// (announced or not), is cut at the limit and fails that list or that mirror like any bad
// download; the live map stays, and nothing is left behind.
TEST_F(QblUpdateWatched, MoreThanABlockMapCanBeCostsThatMirror) {
    constexpr off_t kLimit = 1 << 20;
    const std::string old_map = qvtest::BlockMapWriter().add("203.0.113.9").bytes();
    const std::string body(4 << 20, 'x');
    struct Case {
        const char *name;
        std::function<void(Mirror &)> serve;
        bool next_mirror;  // the next mirror is tried and installs its map
        const qvtest::StandIn *cut;
    };
    const Case cases[] = {
        // The download is whole: the list is done, whatever its unpacking gave.
        {"archive that unpacks past the limit",
         [](Mirror &m) { m.put("/qbl/36.bz2", qvtest::bzip2_bomb(4 << 20), time(nullptr)); },
         false, bzip2_.get()},
        {"announced body", [&](Mirror &m) { m.put("/qbl/36.bz2", body, time(nullptr)); }, true,
         curl_.get()},
        {"chunked body",
         [&](Mirror &m) { m.put("/qbl/36.bz2", body, time(nullptr), Framing::kChunked); }, true,
         curl_.get()},
        {"body ended by closing",
         [&](Mirror &m) { m.put("/qbl/36.bz2", body, time(nullptr), Framing::kClose); }, true,
         curl_.get()},
    };
    root_.write("/etc/quorvane/qbl/lists_to_update", "36\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        curl_->forget();
        bzip2_->forget();
        qvtest::write_file(out_ + "36", old_map);
        Mirror bad;
        c.serve(bad);
        mirrors({&bad, &good_});
        const ProgramRun run =
            qbl_update({"-u", out_}, {std::string("QUORVANE_DOWNLOAD_MAX_SIZE=") +
                                      std::to_string(kLimit)});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(c.cut->largest_file(), kLimit);
        if (c.next_mirror) {
            EXPECT_TRUE(qvtest::read_file(out_ + "36") == map36_);  // binary: reported briefly
            EXPECT_EQ(names_in(out_ + "incoming"), std::set<std::string>{"36.bz2"});
            unlink((out_ + "incoming/36.bz2").c_str());
        } else {
            EXPECT_TRUE(qvtest::read_file(out_ + "36") == old_map);  // binary: reported briefly
            EXPECT_TRUE(std::filesystem::is_empty(out_ + "incoming"));
        }
        EXPECT_EQ(names_in(out_), (std::set<std::string>{"36", "incoming"}));
        EXPECT_TRUE(std::filesystem::is_empty(root_.path("/tmp")));
    }
}

}  // namespace
