// The GeoIP tool's download functions for the database archive, with real curl, md5sum and tar
// below a test installation root and a loopback mirror.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/mirror.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"
#include "tools/geoip/geoip_funcs.h"

namespace {

class GeoipDownloads : public testing::Test {
protected:
    void SetUp() override {
        root_.link_programs({"/usr/bin/curl", "/bin/tar", "/usr/bin/md5sum"});
        db_ = root_.mkdirs("/etc/quorvane/db");
    }

    // A gzip'd tar archive of the files (relative paths) under a scratch directory, each holding
    // "content of <path>" or, with `size`, that many zero bytes.
    std::string archive(const std::vector<std::string> &files, size_t size = 0) {
        const std::string scratch = root_.mkdirs("/scratch");
        std::vector<std::string> args = {"-czf", root_.path("/archive.tar.gz"), "-C", scratch};
        for (const std::string &f : files) {
            root_.write("/scratch/" + f, size > 0 ? std::string(size, '\0') : "content of " + f);
            args.push_back(f);
        }
        EXPECT_EQ(qvtest::run_program("/bin/tar", args).status, 0);
        std::filesystem::remove_all(scratch);
        return root_.path("/archive.tar.gz");
    }

    qvtest::TempRoot root_;
    qvtest::ScopedMirrorEnv env_;
    qvtest::LogCapture log_;
    std::string db_;
};

TEST_F(GeoipDownloads, DownloadReportsNewUnchangedAndFailed) {
    qvtest::Mirror mirror(qvtest::Mirror::Scheme::kHttps);
    const time_t now = time(nullptr);
    const std::string path = db_ + "/GeoLite2-Country.tar.gz";
    const std::string url = mirror.url("/download/geoip/database/GeoLite2-Country.tar.gz");
    mirror.put("/download/geoip/database/GeoLite2-Country.tar.gz", "first", now - 3600);
    EXPECT_EQ(download_url(url.c_str(), path.c_str()), 1) << log_.dump();
    EXPECT_EQ(qvtest::read_file(path), "first");
    EXPECT_EQ(download_url(url.c_str(), path.c_str()), 2);  // not modified
    mirror.put("/download/geoip/database/GeoLite2-Country.tar.gz", "second", now + 3600);
    EXPECT_EQ(download_url(url.c_str(), path.c_str()), 1);
    EXPECT_EQ(qvtest::read_file(path), "second");

    mirror.fault("/download/geoip/database/GeoLite2-Country.tar.gz",
                 qvtest::MirrorFault::kNotFound);
    EXPECT_EQ(download_url(url.c_str(), path.c_str()), 0);
    EXPECT_TRUE(log_.contains("curl failed with exit code [22]"));
    EXPECT_EQ(qvtest::read_file(path), "second");
    EXPECT_EQ(download_url("-o/tmp/x", path.c_str()), 0);

    EXPECT_EQ(get_md5sum(root_.write("/empty", "").c_str()), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(get_md5sum(root_.path("/missing").c_str()), "");
    EXPECT_TRUE(log_.contains("Cannot get md5sum of non-existent file [" + root_.path("/missing")));
}

// With the limit lowered to a megabyte: a download past it, announced or not, fails and leaves
// the file as it was and nothing beside it.
TEST_F(GeoipDownloads, ADownloadPastTheLimitLeavesTheFile) {
    setenv("QUORVANE_DOWNLOAD_MAX_SIZE", "1048576", 1);
    qvtest::Mirror mirror(qvtest::Mirror::Scheme::kHttps);
    const std::string path = root_.write("/etc/quorvane/db/GeoLite2-Country.tar.gz", "current");
    const std::string url = mirror.url("/GeoLite2-Country.tar.gz");
    for (const qvtest::Framing framing :
         {qvtest::Framing::kLength, qvtest::Framing::kChunked, qvtest::Framing::kClose}) {
        mirror.put("/GeoLite2-Country.tar.gz", std::string(3 << 20, 'x'), time(nullptr) + 3600,
                   framing);
        EXPECT_EQ(download_url(url.c_str(), path.c_str()), 0) << log_.dump();
        EXPECT_EQ(qvtest::read_file(path), "current");
        EXPECT_EQ(std::filesystem::directory_iterator(db_)->path(), path);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(db_),
                                std::filesystem::directory_iterator()),
                  1);
    }
    unsetenv("QUORVANE_DOWNLOAD_MAX_SIZE");
}

// With the limit lowered to a megabyte: an archive whose entries unpack to more, together or
// alone, or that lists more entries than a database archive has, is refused before anything is
// written, and deleted like a damaged one.
TEST_F(GeoipDownloads, AnArchiveThatUnpacksPastTheLimitIsRefused) {
    setenv("QUORVANE_DOWNLOAD_MAX_SIZE", "1048576", 1);
    std::vector<std::string> many;
    for (int i = 0; i < 400; ++i) many.push_back("d/file" + std::to_string(i));
    const struct {
        const char *name;
        std::string archive;
        const char *log;
    } cases[] = {
        {"one large entry", archive({"d/GeoLite2-Country.mmdb"}, 3 << 20), "unpacks to more than"},
        {"entries together", archive({"d/a", "d/b"}, 700 << 10), "unpacks to more than"},
        {"many entries", archive(many), "unpacks to more than"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root_.path("/download.tar.gz");
        std::filesystem::copy_file(c.archive, path);
        log_.clear();
        EXPECT_FALSE(extract_archive(path.c_str(), db_.c_str()));
        EXPECT_TRUE(log_.contains(c.log)) << log_.dump();
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_TRUE(std::filesystem::is_empty(db_));
    }
    // Within the limit it unpacks.
    EXPECT_TRUE(extract_archive(archive({"d/a", "d/b"}, 300 << 10).c_str(), db_.c_str()))
        << log_.dump();
    EXPECT_EQ(std::filesystem::file_size(db_ + "/d/b"), 300u << 10);
    unsetenv("QUORVANE_DOWNLOAD_MAX_SIZE");
}

TEST_F(GeoipDownloads, ArchivesAndDirectories) {
    const std::string good =
        archive({"GeoLite2-Country_20240102/GeoLite2-Country.mmdb",
                 "GeoLite2-Country_20240102/COPYRIGHT.txt"});
    EXPECT_EQ(get_extracted_directory_path(good.c_str()),
              root_.path("/etc/quorvane/db/GeoLite2-Country_20240102"));
    ASSERT_TRUE(extract_archive(good.c_str(), db_.c_str())) << log_.dump();
    const std::string extracted = db_ + "/GeoLite2-Country_20240102";
    EXPECT_EQ(qvtest::read_file(extracted + "/GeoLite2-Country.mmdb"),
              "content of GeoLite2-Country_20240102/GeoLite2-Country.mmdb");
    EXPECT_TRUE(remove_directory(extracted.c_str())) << log_.dump();
    EXPECT_FALSE(std::filesystem::exists(extracted));

    // A listing whose first entry is not one plain name is refused.
    EXPECT_EQ(get_extracted_directory_path(archive({"./lone"}).c_str()), "");
    EXPECT_TRUE(log_.contains("The curl list output is malformed"));

    // A damaged archive fails and is deleted.
    const std::string damaged = root_.write("/damaged.tar.gz", "not an archive");
    EXPECT_FALSE(extract_archive(damaged.c_str(), db_.c_str()));
    EXPECT_TRUE(log_.contains("tar failed with exit code ["));
    EXPECT_FALSE(std::filesystem::exists(damaged));
    EXPECT_FALSE(extract_archive(good.c_str(), root_.path("/no/dir").c_str()));
    EXPECT_EQ(get_extracted_directory_path(damaged.c_str()), "");

    // A subdirectory is not removed.
    root_.write("/etc/quorvane/db/x/file", "f");
    root_.mkdirs("/etc/quorvane/db/x/sub");
    EXPECT_FALSE(remove_directory((db_ + "/x").c_str()));
    EXPECT_TRUE(log_.contains("unexpected subdirectory"));
    EXPECT_TRUE(std::filesystem::exists(db_ + "/x/sub"));
    EXPECT_FALSE(remove_directory((db_ + "/none").c_str()));
}

}  // namespace
