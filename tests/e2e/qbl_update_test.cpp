// qbl_update run as the periodic updater runs it, below a test installation root with real curl,
// bzip2, md5sum and nice: its command line, the environment and input checks, and whole runs
// against loopback mirrors over HTTP and HTTPS.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "blockmaps/lookup.h"
#include "tests/support/blockmap_writer.h"
#include "tests/support/mirror.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::Mirror;
using qvtest::ProgramOptions;
using qvtest::ProgramRun;

constexpr const char *kUsage =
    "Usage: %s [-f listsfile] [-m mirrorfile] [-u] <outdir>\n"
    "--------------------------------------------------\n";

class QblUpdate : public testing::Test {
protected:
    void SetUp() override {
        root_.link_programs({"/usr/bin/curl", "/bin/bzip2", "/usr/bin/md5sum", "/usr/bin/nice"});
        root_.mkdirs("/tmp");
        out_ = root_.mkdirs("/var/cache/qbl") + "/";
        root_.mkdirs("/var/cache/qbl/incoming");
    }

    ProgramRun qbl_update(const std::vector<std::string> &args) {
        ProgramOptions options;
        options.env = qvtest::mirror_env();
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
    const std::string elsewhere = root_.mkdirs("/elsewhere") + "/";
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
    const std::string plain = root_.mkdirs("/plain") + "/";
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

}  // namespace
