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
        for (const char *program : {"/usr/bin/curl", "/bin/bzip2", "/usr/bin/md5sum", "/usr/bin/nice"}) {
            root_.mkdirs(std::filesystem::path(program).parent_path());
            ASSERT_EQ(symlink(program, root_.path(program).c_str()), 0);
        }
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

// Over HTTPS here; the answers of mirrors over HTTP and HTTPS are the downloader's module tests.
TEST_F(QblUpdate, InstallsTheListsFromTheFirstMirrorThatDelivers) {
    const std::string map36 = qvtest::BlockMapWriter().add("192.0.2.0/24").bytes();
    const std::string map37 = qvtest::BlockMapWriter().add("198.51.100.7").bytes();
    Mirror broken(Mirror::Scheme::kHttps);
    Mirror good(Mirror::Scheme::kHttps);
    broken.fault("/qbl/36.bz2", qvtest::MirrorFault::kNotFound);
    broken.fault("/qbl/37.bz2", qvtest::MirrorFault::kCorrupt);
    good.put("/qbl/36.bz2", qvtest::bzip2_bytes(map36), time(nullptr) - 60);
    good.put("/qbl/37.bz2", qvtest::bzip2_bytes(map37), time(nullptr) - 60);
    root_.write("/etc/quorvane/qbl/mirror_info",
                "# the maker's mirrors\n" + broken.url("/qbl/") + "\n" + good.url("/qbl/") + "\n");
    root_.write("/etc/quorvane/qbl/lists_to_update", "36\n37 # TARN-NOPTR\n");
    // The retired list leaves nothing behind.
    root_.write("/var/cache/qbl/13", "old map");
    root_.write("/var/cache/qbl/incoming/13.bz2", "old archive");

    const ProgramRun run = qbl_update({"-u", out_});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(qvtest::read_file(out_ + "36"), map36);
    EXPECT_EQ(qvtest::read_file(out_ + "37"), map37);
    EXPECT_FALSE(std::filesystem::exists(out_ + "13"));
    EXPECT_FALSE(std::filesystem::exists(out_ + "incoming/13.bz2"));
    EXPECT_EQ(broken.requests().size(), 2u);
    EXPECT_EQ(good.requests().size(), 2u);

    // Later runs unpack nothing unchanged: the maps stay the very same files. From the good
    // mirror alone the archives are asked for conditionally; after a failing first mirror has
    // removed an archive, the next mirror's full copy is compared with the one unpacked before.
    struct stat before {};
    stat((out_ + "36").c_str(), &before);
    root_.write("/etc/quorvane/qbl/mirror_info", good.url("/qbl/") + "\n");
    EXPECT_EQ(qbl_update({"-u", out_}).status, 0);
    const std::vector<qvtest::HttpRequest> asked = good.requests();
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_NE(asked[2].headers.find("If-Modified-Since: "), std::string::npos);
    root_.write("/etc/quorvane/qbl/mirror_info", broken.url("/qbl/") + "\n" + good.url("/qbl/"));
    EXPECT_EQ(qbl_update({"-u", out_}).status, 0);
    EXPECT_EQ(good.requests().size(), 6u);
    struct stat after {};
    stat((out_ + "36").c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);

    // Without -u the archives land in the output directory and nothing is unpacked.
    const std::string plain = root_.mkdirs("/plain") + "/";
    EXPECT_EQ(qbl_update({plain}).status, 0);
    EXPECT_EQ(qvtest::read_file(plain + "36.bz2"), qvtest::bzip2_bytes(map36));
    EXPECT_FALSE(std::filesystem::exists(plain + "36"));
}

}  // namespace
