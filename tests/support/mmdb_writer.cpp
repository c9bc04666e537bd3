/*
 * Runs a perl script, held here as a string, that writes a country database. write_country_db
 * turns the networks into the script's arguments, starts perl with them and waits for it, so the
 * database is written by the time the call returns. A perl that cannot start, or ends in any way
 * but exit status 0, becomes an exception.
 */
#include "tests/support/mmdb_writer.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char **environ;

namespace qvtest {

namespace {

// Arguments: output path, type of iso_code, then one "network=code" per network (an empty code
// for a continent-only record).
constexpr const char kWriter[] = R"perl(
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;
my ($out, $type, @networks) = @ARGV;
my %types = (country => 'map', continent => 'map', code => 'utf8_string', iso_code => $type);
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version => 6,
    record_size => 24,
    database_type => 'GeoLite2-Country',
    languages => ['en'],
    description => { en => 'test country database' },
    map_key_type_callback => sub { $types{ $_[0] } },
    remove_reserved_networks => 0,
);
for my $entry (@networks) {
    my ($network, $code) = split /=/, $entry, 2;
    my %record = (continent => { code => 'EU' });
    if (length $code) {
        $record{country} = { iso_code => $type eq 'uint32' ? 0 + $code : $code };
    }
    $tree->insert_network($network, \%record);
}
open my $fh, '>:raw', $out or die "$out: $!";
$tree->write_tree($fh);
close $fh or die "$out: $!";
)perl";

}  // namespace

void write_country_db(const std::string &path, const std::vector<CountryNetwork> &networks,
                      IsoCodeType type) {
    std::vector<std::string> args = {"perl", "-e", kWriter, path,
                                     type == IsoCodeType::kUint32 ? "uint32" : "utf8_string"};
    for (const CountryNetwork &n : networks) {
        args.push_back(n.network + "=" + n.iso_code.value_or(""));
    }
    // These pointers lead into the strings of `args`, which must not change before the spawn.
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns its error number, hence strerror(rc) and not errno.
    const int rc = posix_spawn(&pid, "/usr/bin/perl", nullptr, nullptr, argv.data(), environ);
    if (rc != 0) throw std::runtime_error(std::string("cannot run perl: ") + strerror(rc));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the country database writer failed for " + path);
    }
}

}  // namespace qvtest
