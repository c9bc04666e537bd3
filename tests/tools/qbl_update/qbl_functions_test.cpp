// The block-list downloader's work against loopback mirrors over HTTP and HTTPS, with real curl,
// bzip2, md5sum and nice below a test installation root: what each mirror answer does to the
// archive and the live map, the input files, and a reader of the live map during installations.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "blockmaps/lookup.h"
#include "library/hf_list.h"
#include "tests/support/blockmap_writer.h"
#include "tests/support/mirror.h"
#include "tests/support/qv_test.h"
#include "tools/qbl_update/qbl_functions.h"

namespace {

using qvtest::Mirror;
using qvtest::MirrorFault;

// Owns a C list, so an assertion that leaves a test early still frees the entries. A holder starts
// with a null list, and a file reader fills it through the address of `list`.
struct list_holder {
    hf_list *list = nullptr;
    ~list_holder() { hf_destroy_list(&list, free); }
};

list_holder make_list(const std::vector<std::string> &entries) {
    list_holder holder;
    for (const std::string &e : entries) {
        // The size counts the terminating NUL, because entries() reads each entry as a C string:
        // "36" goes in as three bytes.
        hf_append_list_entry(&holder.list, e.c_str(), e.size() + 1, true);
    }
    return holder;
}

// Copies the text out, so the result outlives the list. A null list gives an empty vector, which
// is what an empty input file is compared with.
std::vector<std::string> entries(const hf_list *list) {
    std::vector<std::string> out;
    for (; list != nullptr; list = list->next) {
        out.emplace_back(static_cast<const char *>(list->data));
    }
    return out;
}

// Three maps that tell each other apart by the address they list.
const std::string kOldMap = qvtest::BlockMapWriter().add("192.0.2.1").bytes();
const std::string kNewMap =
    qvtest::BlockMapWriter().add("192.0.2.1").add("198.51.100.0/24").bytes();
const std::string kOtherMap = qvtest::BlockMapWriter().add("203.0.113.9").bytes();

// A map's name for the failure messages (the maps are binary).
std::string map_name(const std::string &bytes) {
    if (bytes == kOldMap) return "old map";
    if (bytes == kNewMap) return "new map";
    if (bytes == kOtherMap) return "other map";
    // The marker live_map() gives for an absent file passes through, so absence compares like a
    // map.
    if (bytes == "<none>") return bytes;
    return "unknown map of " + std::to_string(bytes.size()) + " bytes";
}

// Gives a test its own installation root and calls the downloader directly on it. List 36 is
// unpacked to /var/cache/qbl/36, and its archive lies in /var/cache/qbl/incoming/36.bz2, both
// below the root.
class Downloader : public testing::Test {
protected:
    void SetUp() override {
        root_.link_programs({"/usr/bin/curl", "/bin/bzip2", "/usr/bin/md5sum", "/usr/bin/nice"});
        // This path ends in a slash and the incoming directory's does not; live() and archive()
        // join names accordingly.
        options_.output_dir = root_.mkdirs("/var/cache/qbl") + "/";
        options_.incoming_dir = options_.output_dir + "incoming";
        root_.mkdirs("/var/cache/qbl/incoming");
        options_.unpack = true;
    }

    std::string live(const std::string &list = "36") const { return options_.output_dir + list; }
    std::string archive(const std::string &list = "36") const {
        return options_.incoming_dir + "/" + list + ".bz2";
    }
    // An absent file gives a marker instead of an empty string, so a map truncated to nothing is
    // not mistaken for a missing one.
    std::string live_map() const {
        return access(live().c_str(), F_OK) == 0 ? qvtest::read_file(live()) : "<none>";
    }
    // The holders live until processQbl returns, so both lists stay valid for the whole run.
    int process(const std::vector<std::string> &mirrors, const std::vector<std::string> &lists) {
        const list_holder m = make_list(mirrors);
        const list_holder l = make_list(lists);
        return processQbl(options_, m.list, l.list);
    }

    qvtest::TempRoot root_;
    qvtest::ScopedMirrorEnv env_;
    qvtest::LogCapture log_;
    qbl_options options_;
};

// What a mirror does with the archive of list 36.
struct Serves {
    enum Kind {
        kNew,       // the new map, modified after the local archive
        kArchived,  // the very bytes of the local archive, modified just now (a 200 answer)
        kOlder,     // the local archive's map, modified long ago (a 304 answer)
        kBadMap,    // a sound bzip2 archive whose content is no block map
        kDead,      // nothing listens
        kFault,     // fails as `fault` says
    } kind;
    MirrorFault fault = MirrorFault::kNone;
};
const Serves kNew{Serves::kNew};
const Serves kArchived{Serves::kArchived};
const Serves kOlder{Serves::kOlder};
const Serves kBadMap{Serves::kBadMap};
const Serves kDead{Serves::kDead};
Serves failing(MirrorFault fault) { return {Serves::kFault, fault}; }

// The maps are pointers so that null can mean "no file". check() also compares `after` by address,
// so a case that installs the new map must point at kNewMap itself, not at an equal copy.
struct Case {
    const char *name;
    std::vector<Serves> mirrors;
    const std::string *archived;  // the map of the archive in the incoming directory, or none
    const std::string *before;    // the live map before, or none
    const std::string *after;     // the live map after, or none
    const char *log;              // an error line the run must write, or ""
    bool transport;               // depends on the transfer: run over HTTPS as well
};

class MirrorAnswers : public Downloader, public testing::WithParamInterface<Mirror::Scheme> {
protected:
    // Plays the cases one after another in the same root: lays out the archive and the live map,
    // starts the mirrors, runs the downloader on list 36, then checks the map, the log, the
    // archive and the requests.
    void check(const std::vector<Case> &cases) {
        // Mirror dates are set around this moment. The local archive is written just after it, so
        // now + 60 counts as newer than the archive and now - 86400, a day back, as older.
        const time_t now = time(nullptr);
        for (const Case &c : cases) {
            if (GetParam() == Mirror::Scheme::kHttps && !c.transport) continue;
            SCOPED_TRACE(c.name);
            // What the previous case left would otherwise serve as this one's archive or live map.
            // Unlinking an absent file merely fails.
            unlink(live().c_str());
            unlink(archive().c_str());
            const std::string archived_bytes =
                c.archived != nullptr ? qvtest::bzip2_bytes(*c.archived) : "";
            if (c.archived != nullptr) qvtest::write_file(archive(), archived_bytes);
            if (c.before != nullptr) qvtest::write_file(live(), *c.before);

            std::vector<std::unique_ptr<Mirror>> servers;
            // Dead mirrors' ports stay refused until the case is done.
            std::vector<std::unique_ptr<qvtest::RefusedPort>> dead;
            std::vector<std::string> urls;
            for (const Serves &serves : c.mirrors) {
                // A dead mirror has no server to set up. Its URL is added here, before the
                // `continue`, so the mirrors keep the order of the case.
                if (serves.kind == Serves::kDead) {
                    dead.push_back(std::make_unique<qvtest::RefusedPort>());
                    urls.push_back(dead.back()->url("/qbl/"));
                    continue;
                }
                auto &mirror = servers.emplace_back(std::make_unique<Mirror>(GetParam()));
                switch (serves.kind) {
                case Serves::kNew:
                    mirror->put("/qbl/36.bz2", qvtest::bzip2_bytes(kNewMap), now + 60);
                    break;
                case Serves::kArchived:
                    mirror->put("/qbl/36.bz2", archived_bytes, now + 60);
                    break;
                case Serves::kOlder:
                    // The body is the new map, unlike the archive's, so an installation in spite
                    // of the old date would show in the live map.
                    mirror->put("/qbl/36.bz2", qvtest::bzip2_bytes(kNewMap), now - 86400);
                    break;
                case Serves::kBadMap:
                    mirror->put("/qbl/36.bz2", qvtest::bzip2_bytes("short"), now + 60);
                    break;
                case Serves::kFault:
                case Serves::kDead:
                    mirror->fault("/qbl/36.bz2", serves.fault);
                    break;
                }
                urls.push_back(mirror->url("/qbl/"));
            }
            log_.clear();
            // A failed mirror does not change the return value: a run whose one mirror is corrupt
            // returns 0 too, and the failure shows in the log.
            EXPECT_EQ(process(urls, {"36"}), 0) << log_.dump();
            EXPECT_EQ(map_name(live_map()), map_name(c.after != nullptr ? *c.after : "<none>"))
                << log_.dump();
            // An empty `log` means that nothing is checked, not that the log must be empty.
            if (*c.log != '\0') {
                EXPECT_TRUE(log_.contains(c.log)) << log_.dump();
            }
            // The archive is compared inside EXPECT_TRUE, which keeps its binary content out of a
            // failure message.
            if (c.after == &kNewMap) {
                // The archive stays as the baseline of the next run; nothing is left beside it.
                EXPECT_TRUE(qvtest::read_file(archive()) == qvtest::bzip2_bytes(kNewMap));
                EXPECT_EQ(access((options_.incoming_dir + "/36").c_str(), F_OK), -1);
            }
            // This limits what was asked, not how often: a mirror that received no request passes.
            for (const auto &mirror : servers) {
                for (const qvtest::HttpRequest &request : mirror->requests()) {
                    EXPECT_EQ(request.method, "GET");
                    EXPECT_EQ(request.target, "/qbl/36.bz2");
                }
            }
        }
    }
};

// In the last case the map afterwards is the old one, which the mirror does not serve, so it must
// come from the archive on disk.
TEST_P(MirrorAnswers, AnswersThatDeliver) {
    check({
        {"new map over the old one", {kNew}, &kOldMap, &kOldMap, &kNewMap, "", true},
        {"first install", {kNew}, nullptr, nullptr, &kNewMap, "", false},
        // The live map differs from the archive's on purpose: an unpack would show.
        {"not modified: no unpack", {kOlder}, &kOldMap, &kOtherMap, &kOtherMap, "", true},
        {"same content by MD5: no unpack", {kArchived}, &kOldMap, &kOtherMap, &kOtherMap,
         "", true},
        {"not modified but the live map is gone", {kOlder}, &kOldMap, nullptr, &kOldMap,
         "", false},
    });
}

// A bad mirror alone leaves the old map in place. Followed by kNew, it leaves its error in the log
// and the new map is installed all the same.
TEST_P(MirrorAnswers, FailingMirrorsKeepTheMapOrFallThrough) {
    check({
        {"404, then the next mirror", {failing(MirrorFault::kNotFound), kNew}, &kOldMap, &kOldMap,
         &kNewMap, "Failed to fetch entire file [36] from [", true},
        {"refused connection, then the next mirror", {kDead, kNew}, &kOldMap,
         &kOldMap, &kNewMap, "Failed to fetch entire file [36] from [", false},
        {"stalled mirror hits the time-out", {failing(MirrorFault::kStall), kNew}, &kOldMap, &kOldMap,
         &kNewMap, "Failed to fetch entire file [36] from [", true},
        {"connection closed in the body", {failing(MirrorFault::kCloseEarly), kNew}, &kOldMap, &kOldMap,
         &kNewMap, "Failed to fetch entire file [36] from [", true},
        {"corrupt archive keeps the old map", {failing(MirrorFault::kCorrupt)}, &kOldMap, &kOldMap, &kOldMap,
         "downloaded file is corrupt. Removed.", true},
        {"corrupt archive, then the next mirror", {failing(MirrorFault::kCorrupt), kNew}, nullptr,
         &kOldMap, &kNewMap, "downloaded file is corrupt. Removed.", false},
        {"an archive of no block map keeps the old map", {kBadMap}, &kOldMap, &kOldMap,
         &kOldMap, "error decompressing. Removed.", false},
    });
}

INSTANTIATE_TEST_SUITE_P(Schemes, MirrorAnswers,
                         testing::Values(Mirror::Scheme::kHttp, Mirror::Scheme::kHttps),
                         [](const auto &info) {
                             return info.param == Mirror::Scheme::kHttp ? "http" : "https";
                         });

TEST_F(Downloader, ListNamesAndMirrorsThatCannotBeUsed) {
    Mirror mirror;
    // A past date does no harm here, as there is no local archive to compare it with.
    mirror.put("/qbl/36.bz2", qvtest::bzip2_bytes(kNewMap), time(nullptr) - 60);
    const std::string planted = root_.path("/planted");
    // curl takes an argument that starts with -o as the name of an output file, so passing this
    // mirror on would create `planted`.
    EXPECT_EQ(process({"-o" + planted + " ", mirror.url("/qbl/")}, {"../36", "3 6", "36"}), 0);
    EXPECT_EQ(map_name(live_map()), "new map");
    EXPECT_TRUE(log_.contains("[../36]: a block list name must be a list number. Skipped."));
    EXPECT_TRUE(log_.contains("[3 6]: a block list name must be a list number. Skipped."));
    EXPECT_TRUE(log_.contains("Refusing mirror [-o" + planted));
    EXPECT_EQ(access(planted.c_str(), F_OK), -1);
    // One request for three list names: the two refused names were dropped before the mirror was
    // asked.
    EXPECT_EQ(mirror.requests().size(), 1u);
    // "../36" appended to the output directory would land here.
    EXPECT_EQ(access(root_.path("/var/cache/36").c_str(), F_OK), -1);

    // Empty inputs are refused.
    const list_holder some = make_list({"36"});
    EXPECT_EQ(processQbl(options_, nullptr, some.list), 1);
    EXPECT_EQ(processQbl(options_, some.list, nullptr), 1);
}

TEST_F(Downloader, FileMirrorsAndKeptArchives) {
    // A file:// mirror, letters of the scheme in capitals; without unpacking the archive lands in
    // the output directory and no map is made.
    const std::string served = root_.mkdirs("/srv/qbl");
    qvtest::write_file(served + "/37.bz2", qvtest::bzip2_bytes(kNewMap));
    options_.unpack = false;
    EXPECT_EQ(process({"FILE://" + served + "/"}, {"37"}), 0) << log_.dump();
    EXPECT_EQ(qvtest::read_file(options_.output_dir + "/37.bz2"), qvtest::bzip2_bytes(kNewMap));
    EXPECT_EQ(access(live("37").c_str(), F_OK), -1);
    EXPECT_EQ(access(archive("37").c_str(), F_OK), -1);
}

TEST_F(Downloader, MirrorTypes) {
    // The scheme is matched without regard to case. A URL without a scheme counts as web, while an
    // empty or null URL gives -1.
    const struct {
        const char *url;
        int type;
    } cases[] = {
        {"http://mirror.example/qbl/", QBL_MIRROR_WEB}, {"HTTPS://mirror.example/", QBL_MIRROR_WEB},
        {"FTP://mirror.example/", QBL_MIRROR_FTP},      {"ftp://mirror.example/", QBL_MIRROR_FTP},
        {"File:///srv/qbl/", QBL_MIRROR_FILE},          {"mirror.example/qbl/", QBL_MIRROR_WEB},
        {"", -1},
    };
    for (const auto &c : cases) EXPECT_EQ(__mirror_type(c.url), c.type) << c.url;
    EXPECT_EQ(__mirror_type(nullptr), -1);
}

TEST_F(Downloader, InputFiles) {
    // A line is cut at 1024 characters and the rest becomes the next entry, so 1030 sevens give
    // 1024 and then 6. The rest of a cut comment, by contrast, must not turn into an entry.
    const struct {
        const char *name;
        std::string text;
        std::vector<std::string> entries;
    } cases[] = {
        {"comments, CR and blanks", "4 # the first\r\n#only a comment\n\n  37\t\r\n41",
         {"4", "37", "41"}},
        {"empty file", "", {}},
        {"long line cut", std::string(1030, '7') + "\n5", {std::string(1024, '7'), "777777", "5"}},
        {"long comment", "5 #" + std::string(2000, 'x') + "\n\r6\r\n", {"5", "6"}},
        {"mirrors", "http://a.example/qbl/ # main\nftp://b.example/qbl/\n",
         {"http://a.example/qbl/", "ftp://b.example/qbl/"}},
    };
    for (const auto &c : cases) {
        const std::string path = root_.write("/input", c.text);
        list_holder list;
        EXPECT_TRUE(__read_list_file(path.c_str(), &list.list)) << c.name;
        EXPECT_EQ(entries(list.list), c.entries) << c.name;
    }
    list_holder list;
    const std::string missing = root_.path("/missing");
    EXPECT_FALSE(__read_list_file(missing.c_str(), &list.list));
    EXPECT_TRUE(log_.contains("file " + missing + " does not exist"));
    EXPECT_FALSE(__read_list_file(root_.dir().c_str(), &list.list));
}

// The live map has to be replaced in one step. Truncating and rewriting it in place would let a
// lookup meet a missing or partial file, which counts as a miss because both maps list the
// address.
TEST_F(Downloader, ReaderOfTheLiveMapNeverMissesItDuringInstallations) {
    const std::string maps[] = {qvtest::bzip2_bytes(kOldMap), qvtest::bzip2_bytes(kNewMap)};
    qvtest::write_file(live(), kOldMap);
    uint32_t address = 0;
    inet_pton(AF_INET, "192.0.2.1", &address);
    qvtest::RacingReader reader([&] { return lookupMapFile(live().c_str(), address); });
    for (int i = 0; i < 10; ++i) {
        // Even rounds install the old map and odd ones the new, so the last round, i = 9, leaves
        // the new map for the final check.
        qvtest::write_file(archive(), maps[i % 2]);
        ASSERT_TRUE(bunzip(archive().c_str(), live().c_str())) << log_.dump();
    }
    const qvtest::RacingReader::Count count = reader.stop();
    EXPECT_EQ(count.misses, 0) << "of " << count.reads << " reads";
    // Without a floor on the reads, zero misses could just mean that the reader hardly ran.
    EXPECT_GT(count.reads, 10);
    EXPECT_EQ(map_name(live_map()), "new map");
}

}  // namespace
